#pragma once
// A frame clock stepped by a test plug-in inside the daemon, for process
// tests that start the daemon with VIN 0's own clock stopped
// (SIMSOC_VIN_FRAMERATE=0) so that the loop sees every frame whatever the
// machine's load.
//
// The clock has its own thread: the capture-mode start waits on the main
// loop for frames, so ticks cannot come from there. Until the first frame
// was handled it ticks every 5 ms; afterwards once per ask() (step_frame), and
// again only when a frame is overdue (one whose statistics could not be
// fetched), which step_clock_stop() counts.
//
// A plug-in whose frames must each see what the last one's steps sent steps
// from the main loop instead (step_clock::ask_from_main_loop): the clock's
// thread then only stands by, and a frame counts as overdue only when
// nothing of it is left anywhere (overdue_check), never because it took long:
// a loaded machine can hold the whole daemon back for seconds.
#include <glib.h>
#include <time.h>

#include <atomic>

#include "core/control_timeout.h"
#include "seen_lock.h"

#include "simsoc_qvd.h"
#include "simsoc_vin.h"

namespace step_clock
{

inline std::mutex lock;
inline std::condition_variable_any wanted;
inline bool pending, stopping, handled_one, main_loop_steps;
inline GThread *thread;
inline unsigned resent;
// Frames asked for from the main loop so far.
inline unsigned asks;

// Polls cond every 100 us for at most two seconds.
template <typename Cond> bool wait_until(Cond cond)
{
	gint64 until = g_get_monotonic_time() + 2 * G_TIME_SPAN_SECOND;
	while (!cond()) {
		if (g_get_monotonic_time() > until)
			return false;
		g_usleep(100);
	}
	return true;
}

// One frame through the camera library's frame thread: tick() once that
// thread is back waiting for statistics (it has sent what the last frame's
// steps asked for), then wait until it has taken the new frame and waits
// again. Without this the frame thread falls behind on a loaded machine and
// exposures reach the sensor frames late. False when a wait ran out.
template <typename Tick> bool frame_thread_step(Tick tick)
{
	bool ok = wait_until([] { return simsoc_qvd_stat_waiting() > 0; });
	uint64_t handed = simsoc_qvd_stat_handed();
	tick();
	return wait_until(
	           [handed] { return simsoc_qvd_stat_handed() > handed && simsoc_qvd_stat_waiting() > 0; }) &&
	       ok;
}

inline void step_frame()
{
	frame_thread_step([] { simsoc_vin_tick(0); });
}

inline gboolean step_from_main_loop(gpointer);

// Whether the frame last asked for (`seen` asks so far) gave no record: none
// was asked for since, and the frame thread has taken every tick and waits
// for the next.
inline bool frame_lost(unsigned seen)
{
	lock.lock();
	bool moved = asks != seen;
	lock.unlock();
	return !moved && simsoc_qvd_stat_waiting() > 0;
}

inline gboolean overdue_second_look(gpointer seen)
{
	if (!frame_lost(GPOINTER_TO_UINT(seen)))
		return G_SOURCE_REMOVE;
	lock.lock();
	resent++;
	lock.unlock();
	return step_from_main_loop(nullptr);
}

// The main loop looks, so that a record on its way is dispatched first, and
// looks again one idle later, so that a record the frame thread sent just as
// the first look began is dispatched in between; only then is the frame
// lost, and the clock stepped from there.
inline gboolean overdue_check(gpointer seen)
{
	if (frame_lost(GPOINTER_TO_UINT(seen)))
		g_idle_add(overdue_second_look, seen);
	return G_SOURCE_REMOVE;
}

// Called with the lock held.
inline void post_overdue_check()
{
	g_idle_add(overdue_check, GUINT_TO_POINTER(asks));
}

inline gpointer run(gpointer)
{
	lock.lock();
	while (!stopping) {
		gint64 wait = !handled_one      ? 5 * G_TIME_SPAN_MILLISECOND
		              : main_loop_steps ? 5 * G_TIME_SPAN_SECOND
		                                : 500 * G_TIME_SPAN_MILLISECOND;
		gint64 until = g_get_monotonic_time() + wait;
		bool asked = true;
		while (!pending && !stopping)
			if (!seen_cond_wait_until(wanted, lock, until)) {
				asked = false;
				break;
			}
		if (stopping)
			break;
		pending = false;
		if (main_loop_steps) {
			if (!asked)
				post_overdue_check();
			continue;
		}
		if (!asked && handled_one)
			resent++;
		bool stepping = asked && handled_one;
		lock.unlock();
		if (stepping)
			step_frame();
		else
			simsoc_vin_tick(0);
		lock.lock();
	}
	lock.unlock();
	return nullptr;
}

inline void start()
{
	if (!thread)
		thread = g_thread_new("step-clock", run, nullptr);
}

inline gboolean ask_now(gpointer)
{
	lock.lock();
	handled_one = true;
	pending = true;
	wanted.notify_one();
	lock.unlock();
	return G_SOURCE_REMOVE;
}

// A frame is being handled: the next one may come once the main loop has
// run the rest of its steps.
inline void ask()
{
	g_idle_add(ask_now, nullptr);
}

// One frame, stepped from the main loop once the record's whole dispatch is
// done: the tick waits until the camera library's frame thread is back
// waiting for statistics (it has sent what the last record's steps asked
// for), and returns once that thread has taken the new frame. A frame that
// did not come in time counts as overdue.
inline gboolean step_from_main_loop(gpointer)
{
	bool ok = frame_thread_step([] {
		lock.lock();
		simsoc_vin_tick(0);
		lock.unlock();
	});
	if (!ok) {
		lock.lock();
		resent++;
		lock.unlock();
	}
	return G_SOURCE_REMOVE;
}

// A frame was handled: the main loop steps the next one when it is idle.
inline void ask_from_main_loop()
{
	lock.lock();
	handled_one = main_loop_steps = true;
	pending = true;
	asks++;
	wanted.notify_one();
	lock.unlock();
	g_idle_add(step_from_main_loop, nullptr);
}

// At a stop the daemon shuts its plug-ins down before it destroys the
// platform, and the camera library's frame thread, which the platform stops,
// still waits for the next frame's statistics then. On a clock that only a
// plug-in steps none would come: the wait would end at the driver's idle
// time-out, seconds later, as a failed fetch ("QVD_IOC_IMG_GET_STATISTICS:
// Connection timed out"). So a stepping plug-in ends its shutdown, once its
// own clock has stopped and it has reported, by giving VIN 0 back its
// free-running clock (100 frames a second) for the teardown, and the stop
// ends at once.
//
// What that drops: the frame thread's failed last fetch and its two error
// lines, nothing else. The frames it adds come after the main loop has quit
// and after the plug-in's last report: no step, record, count, CSV row or
// summary sees them; the frame thread takes one and ends.
inline void run_free_for_the_stop()
{
	simsoc_vin_set_framerate(0, 100);
}

// Stops the thread; false when it was not running.
inline bool stop()
{
	if (!thread)
		return false;
	lock.lock();
	stopping = true;
	wanted.notify_one();
	lock.unlock();
	g_thread_join(thread);
	thread = nullptr;
	return true;
}

} // namespace step_clock

// The engine's timeouts on the frames' own time: a clock that stands where
// the real one stood at start() and moves only by advance(), once per frame
// the loop handled, so that every frame is the same span of the daemon's
// time whatever the machine's load.
namespace frame_time
{

inline struct timespec base;
inline std::atomic<int64_t> offset_ns{0};

inline void now(struct timespec *t)
{
	int64_t ns = (int64_t)base.tv_nsec + offset_ns.load();
	t->tv_sec = base.tv_sec + (time_t)(ns / 1000000000);
	t->tv_nsec = (long)(ns % 1000000000);
}

inline void start()
{
	clock_gettime(CLOCK_MONOTONIC, &base);
	control_timeout_set_clock(now);
}

inline void advance(int64_t ns)
{
	offset_ns += ns;
}

// The real clock again.
inline void stop()
{
	control_timeout_set_clock(nullptr);
}

} // namespace frame_time
