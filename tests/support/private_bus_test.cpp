// Both D-Bus stacks in use (GDBus and sd-bus) must honour the private bus.
#include "private_bus.h"

#include <gio/gio.h>
#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Introspection data for a single interface whose Echo method takes a string and returns a string;
// the GDBus test registers the first (and only) interface parsed from it.
const char *const IFACE_XML = "<node><interface name='com.example.Echo'>"
                              "<method name='Echo'><arg type='s' direction='in'/>"
                              "<arg type='s' direction='out'/></method></interface></node>";

// Method-call handler for that interface; it does not look at the method name because Echo is the
// only method, and it replies with the string it received.
void on_echo(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *params,
             GDBusMethodInvocation *inv, gpointer)
{
	const gchar *text;
	// "&s" borrows the string from params instead of copying it; g_variant_new copies it into the
	// reply while params is still alive.
	g_variant_get(params, "(&s)", &text);
	g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", text));
}

TEST(PrivateBus, ExportsItsAddressForTheSystemBus)
{
	testsupport::PrivateBus bus;
	ASSERT_FALSE(bus.address().empty());
	EXPECT_STREQ(getenv("DBUS_SYSTEM_BUS_ADDRESS"), bus.address().c_str());
}

// The path of a "unix:path=PATH,guid=..." address.
std::string socket_path(const std::string &address)
{
	const std::string head = "unix:path=";
	if (address.compare(0, head.size(), head) != 0)
		return "";
	// For "unix:path=/tmp/private-bus-ab/bus,guid=1" the head is 10 characters, so this yields
	// "/tmp/private-bus-ab/bus"; with no comma, find gives npos and substr keeps the rest of the
	// string.
	return address.substr(head.size(), address.find(',') - head.size());
}

// The bus listens in a folder of its own, whatever the configuration's
// <listen> says, and the folder goes with the bus: dbus-daemon leaves its
// socket behind when it ends.
TEST(PrivateBus, ListensInAFolderOfItsOwnThatGoesWithIt)
{
	// Declared outside the inner block so the folder can still be checked after the bus's
	// destructor has run.
	std::string folder;
	{
		testsupport::PrivateBus bus;
		std::string path = socket_path(bus.address());
		ASSERT_EQ(0u, path.find("/tmp/private-bus-")) << bus.address();
		EXPECT_EQ("/bus", path.substr(path.rfind('/'))) << path;
		folder = path.substr(0, path.rfind('/'));
		struct stat st;
		ASSERT_EQ(0, stat(folder.c_str(), &st));
		// A daemon that dropped to its own user reaches the socket.
		EXPECT_EQ(0755u, st.st_mode & 07777);
		ASSERT_EQ(0, stat(path.c_str(), &st));
		EXPECT_TRUE(S_ISSOCK(st.st_mode));
	}
	// access returns -1 once the destructor has removed the folder, so a leftover folder fails
	// here.
	EXPECT_NE(0, access(folder.c_str(), F_OK)) << folder;
}

TEST(PrivateBus, GDBusOwnsANameAndCallsItself)
{
	testsupport::PrivateBus bus;
	GError *err = nullptr;
	// G_BUS_TYPE_SYSTEM follows DBUS_SYSTEM_BUS_ADDRESS, which the PrivateBus constructor has just
	// pointed at the private daemon.
	GDBusConnection *conn = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
	ASSERT_NE(conn, nullptr) << (err ? err->message : "");

	GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(IFACE_XML, nullptr);
	// Only method_call is set; the interface has no properties, so the getter and setter stay
	// null.
	GDBusInterfaceVTable vtable = {on_echo, nullptr, nullptr, {}};
	guint reg = g_dbus_connection_register_object(conn, "/com/example/Echo", info->interfaces[0], &vtable,
	                                              nullptr, nullptr, &err);
	ASSERT_GT(reg, 0u);

	// RequestName with flags 0; a reply of 1 means this connection became the primary owner.
	GVariant *owned = g_dbus_connection_call_sync(
	    conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
	    g_variant_new("(su)", "com.example.GTest", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
	    nullptr, &err);
	ASSERT_NE(owned, nullptr) << (err ? err->message : "");
	guint32 result;
	g_variant_get(owned, "(u)", &result);
	EXPECT_EQ(result, 1u); // primary owner
	g_variant_unref(owned);

	// A call to our own name must travel through the bus daemon, so it is
	// made asynchronously while the default context dispatches it.
	struct Reply {
		GVariant *value = nullptr;
		GMainLoop *loop;
	} reply{nullptr, g_main_loop_new(nullptr, FALSE)};
	g_dbus_connection_call(
	    conn, "com.example.GTest", "/com/example/Echo", "com.example.Echo", "Echo",
	    g_variant_new("(s)", "hello"), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
	    [](GObject *src, GAsyncResult *res, gpointer data) {
		    auto *r = static_cast<Reply *>(data);
		    // With no GError, a failed or timed-out call (5000 ms) leaves value null, which the
		    // ASSERT_NE below reports.
		    r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
		    g_main_loop_quit(r->loop);
	    },
	    &reply);
	g_main_loop_run(reply.loop);
	ASSERT_NE(reply.value, nullptr);
	const gchar *text;
	g_variant_get(reply.value, "(&s)", &text);
	EXPECT_STREQ(text, "hello");

	g_variant_unref(reply.value);
	g_main_loop_unref(reply.loop);
	g_dbus_connection_unregister_object(conn, reg);
	g_dbus_node_info_unref(info);
	g_dbus_connection_close_sync(conn, nullptr, nullptr);
	g_object_unref(conn);
}

// A negative result from reading the argument is returned as is, so sd-bus answers the caller with
// an error instead of a reply.
int sd_echo(sd_bus_message *m, void *, sd_bus_error *)
{
	const char *text;
	int r = sd_bus_message_read(m, "s", &text);
	if (r < 0)
		return r;
	return sd_bus_reply_method_return(m, "s", text);
}

const sd_bus_vtable echo_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "s", "s", sd_echo, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

TEST(PrivateBus, SdBusOwnsANameAndCallsItself)
{
	testsupport::PrivateBus bus;
	sd_bus *b = nullptr;
	// sd-bus also reads DBUS_SYSTEM_BUS_ADDRESS, so this connects to the private daemon.
	ASSERT_GE(sd_bus_open_system(&b), 0);
	sd_bus_slot *slot = nullptr;
	ASSERT_GE(
	    sd_bus_add_object_vtable(b, &slot, "/com/example/Echo", "com.example.Echo", echo_vtable, nullptr),
	    0);
	ASSERT_GE(sd_bus_request_name(b, "com.example.SdTest", 0), 0);

	struct Reply {
		std::string text;
		bool done = false;
	} reply;
	sd_bus_slot *call = nullptr;
	ASSERT_GE(sd_bus_call_method_async(
	              b, &call, "com.example.SdTest", "/com/example/Echo", "com.example.Echo", "Echo",
	              [](sd_bus_message *m, void *data, sd_bus_error *) {
		              auto *r = static_cast<Reply *>(data);
		              const char *text = nullptr;
		              // On an error reply text stays empty while done is still set, so the test
		              // fails on the text and not on a timeout.
		              if (!sd_bus_message_is_method_error(m, nullptr) &&
		                  sd_bus_message_read(m, "s", &text) >= 0)
			              r->text = text;
		              r->done = true;
		              return 0;
	              },
	              &reply, "s", "world"),
	          0);
	// sd_bus_process returns 0 when it has nothing to do; the loop then waits up to 100000 µs, so
	// an idle bus gives up after about 1000 × 100 ms.
	for (int i = 0; i < 1000 && !reply.done; i++) {
		int r = sd_bus_process(b, nullptr);
		ASSERT_GE(r, 0);
		if (r == 0)
			sd_bus_wait(b, 100000);
	}
	EXPECT_TRUE(reply.done);
	EXPECT_EQ(reply.text, "world");

	sd_bus_slot_unref(call);
	sd_bus_slot_unref(slot);
	sd_bus_flush_close_unref(b);
}

// The script's bus too listens in a folder of its own, which its stop
// removes.
TEST(PrivateBus, ShellHelperStartsAndStopsABus)
{
	// The start script's output is evaluated to set DBUS_SYSTEM_BUS_ADDRESS and PRIVATE_BUS_DIR;
	// set -e fails on a gdbus error, and exit codes 3 to 6 name the check that failed.
	std::string cmd =
	    std::string("set -e; eval \"$(") + SCRIPTS_DIR +
	    "/private-bus start)\"; "
	    "gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
	    "--method org.freedesktop.DBus.GetId >/dev/null; "
	    "case $DBUS_SYSTEM_BUS_ADDRESS in unix:path=$PRIVATE_BUS_DIR/bus,*) ;; *) exit 3;; esac; "
	    "case $PRIVATE_BUS_DIR in /tmp/private-bus-*) ;; *) exit 4;; esac; "
	    "test -S \"$PRIVATE_BUS_DIR/bus\" || exit 5; " +
	    SCRIPTS_DIR +
	    "/private-bus stop; "
	    "test ! -e \"$PRIVATE_BUS_DIR\" || exit 6";
	// The command is wrapped in single quotes for bash -c, so neither it nor SCRIPTS_DIR may
	// contain a single quote; system returns 0 only when bash exits 0.
	EXPECT_EQ(system(("bash -c '" + cmd + "'").c_str()), 0);
}

} // namespace
