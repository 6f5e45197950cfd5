// The start-up wait for the bus connection, in a process of its own: the
// process must not have connected to the bus before, and its bus is one the
// test can stop.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <gio/gio.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include "frontends/dbus_api/dbus_proxy.h"
#include "main_loop_pump.h"
#include "private_bus.h"

namespace
{

std::atomic<bool> watching{false};
std::thread::id watcher;
std::vector<GMainContext *> made; // on the watcher's thread while watching

} // namespace

// Every main context of the process is made through here (the program's own
// definition comes before GLib's), so that the test sees the ones a call
// makes. A context's memory is out of LeakSanitizer's sight: GLib lists every
// context until it is freed.
extern "C" GMainContext *g_main_context_new(void)
{
	using make_fn = GMainContext *(*)(void);
	static make_fn real = reinterpret_cast<make_fn>(dlsym(RTLD_NEXT, "g_main_context_new"));
	GMainContext *context = real();
	if (watching && std::this_thread::get_id() == watcher)
		made.push_back(context);
	return context;
}

namespace
{

// The bus hangs through the wait, which runs out; its request for the
// connection is still under way. Once the bus answers, the wait's context is
// freed: the request's answer was taken there, so its task let go of it too.
TEST(BusWait, AWaitThatRanOutIsFreedOnceTheBusComes)
{
	testsupport::PrivateBus bus;
	ASSERT_EQ(0, kill(bus.pid(), SIGSTOP));
	// A stopped bus would not end with the test.
	struct Resume {
		pid_t pid;
		~Resume()
		{
			kill(pid, SIGCONT);
		}
	} resume{bus.pid()};
	watcher = std::this_thread::get_id();
	watching = true;
	EXPECT_FALSE(dbus_proxy_wait_for_bus(200));
	watching = false;
	ASSERT_EQ(1u, made.size()); // the wait's own

	// Told when the context goes: a context destroys its sources then.
	static std::atomic<bool> freed{false};
	GSource *probe = g_timeout_source_new_seconds(3600);
	g_source_set_callback(
	    probe, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr,
	    [](gpointer) { freed = true; });
	g_source_attach(probe, made[0]);
	g_source_unref(probe);

	ASSERT_EQ(0, kill(bus.pid(), SIGCONT));
	EXPECT_TRUE(pump_until([] { return freed.load(); }));
	ASSERT_TRUE(dbus_proxy_wait_for_bus(30000));

	// The bus goes with the test: that is no reason to end the program.
	GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
	ASSERT_NE(nullptr, connection);
	g_dbus_connection_set_exit_on_close(connection, FALSE);
	g_object_unref(connection);
	dbus_proxy_forget_bus();
}

} // namespace
