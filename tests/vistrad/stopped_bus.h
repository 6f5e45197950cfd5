#pragma once
// The test program's private bus, stopped: alive and answering nothing, as
// a hung bus is.

#include <gio/gio.h>
#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bus_waits.h"

// The unix process id of a bus name's owner (the bus's own for
// "org.freedesktop.DBus"), on a connection; 0 when it has none.
inline uint32_t bus_pid_of(GDBusConnection *bus, const char *name)
{
	GVariant *reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
	                                              "org.freedesktop.DBus", "GetConnectionUnixProcessID",
	                                              g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
	                                              G_DBUS_CALL_FLAGS_NONE, bus_call_ms, nullptr, nullptr);
	uint32_t pid = 0;
	if (reply) {
		g_variant_get(reply, "(u)", &pid);
		g_variant_unref(reply);
	}
	return pid;
}

// The test program's bus, stopped for as long as this lives, and when
// resume_after_ms is set for that long at most: a step that waits for the
// bus then ends past the test's bound rather than hanging the test. Made
// with StoppedBus::later, it runs until stop().
class StoppedBus
{
      public:
	struct Later {
	};
	static constexpr Later later{};

	explicit StoppedBus(int resume_after_ms = 0)
	{
		stop(resume_after_ms);
	}
	explicit StoppedBus(Later) {}
	void stop(int resume_after_ms = 0)
	{
		if (pid_ > 0)
			return;
		GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
		pid_t pid = bus ? (pid_t)bus_pid_of(bus, "org.freedesktop.DBus") : 0;
		if (bus)
			g_object_unref(bus);
		if (pid <= 0 || kill(pid, SIGSTOP) != 0)
			return;
		pid_ = pid;
		if (resume_after_ms > 0)
			watchdog_ = std::thread([this, pid, resume_after_ms] {
				std::unique_lock<std::mutex> hold(lock_);
				resumed_.wait_for(hold, std::chrono::milliseconds(resume_after_ms),
				                  [this] { return done_; });
				kill(pid, SIGCONT);
			});
	}
	~StoppedBus()
	{
		go_on();
	}
	StoppedBus(const StoppedBus &) = delete;
	StoppedBus &operator=(const StoppedBus &) = delete;

	void go_on()
	{
		{
			std::lock_guard<std::mutex> hold(lock_);
			done_ = true;
		}
		resumed_.notify_all();
		if (watchdog_.joinable())
			watchdog_.join();
		if (pid_ > 0)
			kill(pid_, SIGCONT);
		pid_ = 0;
	}
	bool stopped() const
	{
		return pid_ > 0;
	}

      private:
	pid_t pid_ = 0;
	std::mutex lock_;
	std::condition_variable resumed_;
	bool done_ = false;
	std::thread watchdog_;
};
