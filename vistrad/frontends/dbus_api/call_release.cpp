#include "call_release.h"

#include <malloc.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/debug_output.h"

namespace
{

// Tasks run in their order; a null task trims the heap.
struct release_thread {
	std::mutex mu;
	std::condition_variable wake;
	std::deque<GVariant *> tasks;
	bool stopping = false;
	std::thread thread;
};

release_thread *worker;
// Handed over once the current dispatch is over; the main thread's own.
GPtrArray *waiting;
guint hand_over_source, trim_source;

void run_task(GVariant *task)
{
	if (task)
		g_variant_unref(task);
	else
		malloc_trim(0);
}

void run(release_thread *w)
{
	std::unique_lock<std::mutex> lk(w->mu);
	for (;;) {
		w->wake.wait(lk, [w] { return w->stopping || !w->tasks.empty(); });
		if (w->tasks.empty())
			return;
		GVariant *task = w->tasks.front();
		w->tasks.pop_front();
		lk.unlock();
		run_task(task);
		lk.lock();
	}
}

// Runs the task on the release thread, or here when there is none.
void push(GVariant *task)
{
	if (!worker) {
		release_thread *w = new release_thread;
		try {
			w->thread = std::thread(run, w);
			worker = w;
		} catch (const std::system_error &e) {
			debug_output(DEBUG_WARNING, 0, "DBus API: no release thread: %s\n", e.what());
			delete w;
		}
	}
	if (!worker) {
		run_task(task);
		return;
	}
	{
		std::lock_guard<std::mutex> lk(worker->mu);
		worker->tasks.push_back(task);
	}
	worker->wake.notify_one();
}

gboolean hand_over(gpointer)
{
	hand_over_source = 0;
	for (guint i = 0; i < waiting->len; i++)
		push(static_cast<GVariant *>(waiting->pdata[i]));
	g_ptr_array_set_size(waiting, 0);
	return G_SOURCE_REMOVE;
}

gboolean trim(gpointer)
{
	trim_source = 0;
	push(nullptr);
	return G_SOURCE_REMOVE;
}

} // namespace

void dbus_release_later(GVariant *value)
{
	if (!value)
		return;
	if (!waiting)
		waiting = g_ptr_array_new();
	g_ptr_array_add(waiting, g_variant_ref(value));
	// A source added while the main loop dispatches waits for its next
	// round, after GDBus has dropped the invocation.
	if (!hand_over_source)
		hand_over_source = g_idle_add_full(G_PRIORITY_DEFAULT, hand_over, nullptr, nullptr);
}

void dbus_trim_later(void)
{
	if (!trim_source)
		trim_source = g_timeout_add(200, trim, nullptr);
}

void dbus_release_stop(void)
{
	if (hand_over_source)
		g_source_remove(hand_over_source);
	if (trim_source)
		g_source_remove(trim_source);
	hand_over_source = trim_source = 0;
	if (waiting) {
		for (guint i = 0; i < waiting->len; i++)
			g_variant_unref(static_cast<GVariant *>(waiting->pdata[i]));
		g_ptr_array_free(waiting, TRUE);
		waiting = nullptr;
	}
	if (!worker)
		return;
	{
		std::lock_guard<std::mutex> lk(worker->mu);
		worker->stopping = true;
	}
	worker->wake.notify_one();
	worker->thread.join();
	delete worker;
	worker = nullptr;
}
