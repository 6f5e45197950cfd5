// The release of refused calls' arguments: the last reference goes on the
// release thread, never while the call's own dispatch still holds the value,
// while the main thread keeps handing more over; stopping drops what waits.
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <vector>

#include "frontends/dbus_api/call_release.h"

namespace
{

struct tally {
	std::atomic<int> freed{0}, on_main{0};
	GThread *main_thread = g_thread_self();
};

void bytes_freed(gpointer data)
{
	tally *t = static_cast<tally *>(data);
	if (g_thread_self() == t->main_thread)
		t->on_main++;
	t->freed++;
}

// A value whose release the tally sees, as an argument list of a call.
GVariant *argument(tally *t)
{
	static const char payload[64] = {};
	GBytes *bytes = g_bytes_new_with_free_func(payload, sizeof payload, bytes_freed, t);
	GVariant *value = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("ay"), bytes, TRUE));
	g_bytes_unref(bytes);
	return value;
}

struct call {
	tally *t;
	int count;
};

// One main-loop dispatch as GDBus's call: the invocation's reference goes
// after the handler handed the arguments over.
gboolean dispatch_calls(gpointer data)
{
	call *c = static_cast<call *>(data);
	for (int i = 0; i < c->count; i++) {
		GVariant *parameters = argument(c->t);
		dbus_release_later(parameters);
		dbus_trim_later();
		g_variant_unref(parameters);
	}
	EXPECT_EQ(0, c->t->freed.load());
	return G_SOURCE_REMOVE;
}

bool run_until(const std::atomic<int> &value, int wanted)
{
	gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
	while (value.load() < wanted && g_get_monotonic_time() < end)
		g_main_context_iteration(nullptr, FALSE);
	return value.load() == wanted;
}

TEST(CallRelease, TheLastReferenceGoesOnTheReleaseThread)
{
	const int rounds = 20, per_round = 200;
	std::vector<tally> tallies(rounds);
	std::vector<call> calls;
	for (tally &t : tallies)
		calls.push_back(call{&t, per_round});
	// The main thread hands over round after round while the release
	// thread still frees the earlier ones.
	for (int r = 0; r < rounds; r++) {
		g_idle_add(dispatch_calls, &calls[(size_t)r]);
		g_main_context_iteration(nullptr, FALSE);
	}
	for (tally &t : tallies)
		EXPECT_TRUE(run_until(t.freed, per_round)) << t.freed.load();
	dbus_release_stop();
	for (tally &t : tallies) {
		EXPECT_EQ(per_round, t.freed.load());
		EXPECT_EQ(0, t.on_main.load());
	}
}

TEST(CallRelease, StoppingDropsWhatWaits)
{
	tally t;
	call c{&t, 50};
	g_idle_add(dispatch_calls, &c);
	g_main_context_iteration(nullptr, FALSE);
	// Handed over but not yet passed to the thread: stop releases them.
	dbus_release_stop();
	EXPECT_EQ(50, t.freed.load());
	// And a later round starts anew.
	tally again;
	call d{&again, 3};
	g_idle_add(dispatch_calls, &d);
	g_main_context_iteration(nullptr, FALSE);
	EXPECT_TRUE(run_until(again.freed, 3));
	dbus_release_stop();
	EXPECT_EQ(0, again.on_main.load());
}

} // namespace
