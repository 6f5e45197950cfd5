#pragma once
// What a test waits for on the bus, with deadlines a loaded machine meets.
//
// A daemon asks for its names without waiting for them, and its frames and
// log lines run on meanwhile: a frame or a line says nothing of the name,
// which a busy machine may give it seconds later. A test calls the daemon
// on the bus only once the name it calls has an owner.

#include <gio/gio.h>

#include <string>

// How long a test waits for a daemon's name: only a failure waits it out.
// Beside three busy loops a core, on a machine already at three times its
// cores' load, vistrad took up to 9 s from its start to its names (its
// ThreadSanitizer build up to 6.5 s), with hundreds of frames before them.
const int bus_name_wait_ms = 60000;

// How long a test's own call on the bus waits for its answer (to the bus,
// to a stand-in it steers, to the daemon for what it then checks); a time
// the test measures is bounded by the test itself.
const int bus_call_ms = 30000;

// Waits until the name has an owner on the bus at the address (the system
// bus, the test's private one, when empty). False when the time ran out or
// the bus went away. The test's own main context is left alone: the wait
// runs one of its own.
inline bool wait_for_bus_name(const char *name, int timeout_ms = bus_name_wait_ms,
                              const std::string &address = "")
{
	struct Wait {
		bool owned = false, over = false, freed = false;
	} wait;
	GMainContext *context = g_main_context_new();
	g_main_context_push_thread_default(context);
	GDBusConnection *bus =
	    address.empty()
	        ? g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr)
	        : g_dbus_connection_new_for_address_sync(
	              address.c_str(),
	              static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
	                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
	              nullptr, nullptr, nullptr);
	if (bus) {
		guint watch = g_bus_watch_name_on_connection(
		    bus, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
		    [](GDBusConnection *, const char *, const char *, gpointer data) {
			    static_cast<Wait *>(data)->owned = true;
		    },
		    // No owner yet; or no bus any more, and no owner to come.
		    [](GDBusConnection *connection, const char *, gpointer data) {
			    if (!connection || g_dbus_connection_is_closed(connection))
				    static_cast<Wait *>(data)->over = true;
		    },
		    &wait, [](gpointer data) { static_cast<Wait *>(data)->freed = true; });
		GSource *timeout = g_timeout_source_new((guint)timeout_ms);
		g_source_set_callback(
		    timeout,
		    [](gpointer data) {
			    static_cast<Wait *>(data)->over = true;
			    return G_SOURCE_REMOVE;
		    },
		    &wait, nullptr);
		g_source_attach(timeout, context);
		while (!wait.owned && !wait.over)
			g_main_context_iteration(context, TRUE);
		g_source_destroy(timeout);
		g_source_unref(timeout);
		// The watch's last callbacks come to this context: it goes once
		// they have run.
		g_bus_unwatch_name(watch);
		while (!wait.freed)
			g_main_context_iteration(context, TRUE);
		if (!address.empty())
			g_dbus_connection_close_sync(bus, nullptr, nullptr);
		g_object_unref(bus);
	}
	g_main_context_pop_thread_default(context);
	g_main_context_unref(context);
	return wait.owned;
}
