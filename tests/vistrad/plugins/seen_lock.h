#pragma once
// The test plug-ins' clock threads lock with the standard library, which
// ThreadSanitizer sees taken: GLib's mutexes and conditions are futexes it
// cannot follow, so every hand-over under one looked like a race, and the
// report of it could stall the daemon.
#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

// g_cond_wait_until on a std::mutex held by the caller: until is on
// g_get_monotonic_time()'s clock; false once it has passed.
inline bool seen_cond_wait_until(std::condition_variable_any &cond, std::mutex &lock, gint64 until)
{
	auto deadline = std::chrono::steady_clock::time_point(std::chrono::microseconds(until));
	return cond.wait_until(lock, deadline) == std::cv_status::no_timeout;
}
