#include "call_release.h"

#include <malloc.h>

#include "core/debug_output.h"

namespace
{

GThreadPool *pool;
// Handed over once the current dispatch is over; the main thread's own.
GPtrArray *waiting;
guint hand_over_source, trim_source;
// The task that asks for a trim rather than a release.
char trim_task;

void run_task(gpointer data, gpointer)
{
	if (data == &trim_task)
		malloc_trim(0);
	else
		g_variant_unref(static_cast<GVariant *>(data));
}

bool push(gpointer data)
{
	if (!pool) {
		GError *error = nullptr;
		// One thread kept for the daemon's life: tasks run in their order.
		pool = g_thread_pool_new(run_task, nullptr, 1, TRUE, &error);
		if (!pool) {
			debug_output(DEBUG_WARNING, 0, "DBus API: no release thread: %s\n",
			             error ? error->message : "(unknown)");
			g_clear_error(&error);
			return false;
		}
	}
	return g_thread_pool_push(pool, data, nullptr) != FALSE;
}

gboolean hand_over(gpointer)
{
	hand_over_source = 0;
	for (guint i = 0; i < waiting->len; i++)
		if (!push(waiting->pdata[i]))
			g_variant_unref(static_cast<GVariant *>(waiting->pdata[i]));
	g_ptr_array_set_size(waiting, 0);
	return G_SOURCE_REMOVE;
}

gboolean trim(gpointer)
{
	trim_source = 0;
	if (!push(&trim_task))
		malloc_trim(0);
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
	if (pool)
		g_thread_pool_free(pool, FALSE, TRUE);
	pool = nullptr;
}
