#pragma once
// The front-end in process, on the private bus, with the real parameter
// database. The client is a connection of its own whose calls run on a
// helper thread while this thread runs the daemon side's main loop.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

#include "../../log_capture.h"
#include "bus_client.h"
#include "core/daemon.h"
#include "core/flash_writer.h"
#include "core/param_db.h"
#include "core/param_map.h"
#include "core/prodconf.h"
#include "frontends/dbus_api/dbus_api.h"

// How long a test's call waits for its answer: 20 s, which a small call
// meets beside three busy loops a core. A call whose work is large waits
// longer where it is made (one with 100000 pairs, megabytes to marshal,
// route and parse, took more than 20 s there).
constexpr int kCallTimeoutMs = 20000;

// A call's error as the tests compare it: "<remote error name>: <message>",
// the name empty for an error of the client's own (a time-out). The error
// loses its remote name.
inline std::string error_text(GError *error)
{
	gchar *remote = g_dbus_error_get_remote_error(error);
	g_dbus_error_strip_remote_error(error);
	std::string text = std::string(remote ? remote : "") + ": " + error->message;
	g_free(remote);
	return text;
}

// The answer of a call sent without waiting for it, taken in the main loop.
struct CallAnswer {
	bool in = false;
	GVariant *reply = nullptr;
	std::string error; // as error_text gives it

	CallAnswer() = default;
	CallAnswer(const CallAnswer &) = delete;
	CallAnswer &operator=(const CallAnswer &) = delete;
	~CallAnswer()
	{
		if (reply)
			g_variant_unref(reply);
	}

	static void take(GObject *source, GAsyncResult *result, gpointer data)
	{
		CallAnswer *a = static_cast<CallAnswer *>(data);
		GError *error = nullptr;
		a->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
		if (error) {
			a->error = error_text(error);
			g_error_free(error);
		}
		a->in = true;
	}
};

// Runs fn on a helper thread while the main loop serves the daemon side.
inline void off_loop(const std::function<void()> &fn)
{
	std::atomic<bool> done{false};
	std::thread t([&] {
		fn();
		done = true;
		g_main_context_wakeup(nullptr);
	});
	while (!done)
		g_main_context_iteration(nullptr, TRUE);
	t.join();
}

inline void drain()
{
	while (g_main_context_iteration(nullptr, FALSE))
		;
}

// A root prefix of one test's own, with the folders the object builders and
// method handlers write to, and every parameter at its default on the given
// streams, as the daemon starts them.
class DaemonRoot
{
      public:
	void make(std::initializer_list<int32_t> streams)
	{
		char tmpl[] = "/tmp/vistrad-frontend-XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		path = tmpl;
		setenv("VISTRAD_ROOT", path.c_str(), 1);
		for (const char *dir : {"/etc", "/etc/vistrad", "/run", "/run/vistrad", "/etc/legacyconfig",
		                        "/etc/legacyconfig/legacymappings.d"})
			ASSERT_EQ(0, mkdir((path + dir).c_str(), 0755)) << dir;
		for (uint32_t id = 1; id <= PARAM_ID_MAX; id++)
			for (int32_t stream : streams)
				param_reset(id, stream);
	}

	void remove()
	{
		// Nothing the files' writers were handed lands in a folder removed.
		flash_writers_settle(30000);
		unsetenv("VISTRAD_ROOT");
		std::string cmd = "rm -rf '" + path + "'";
		ASSERT_EQ(0, system(cmd.c_str()));
	}

	std::string path;
};

class BusFrontEnd : public ::testing::Test
{
      protected:
	// The daemon side once per program: parameters and a product
	// configuration in the daemon's context.
	static void init_daemon_side(prodconf *product)
	{
		// A GLib warning or critical on the daemon side fails the test.
		g_log_set_always_fatal(
		    (GLogLevelFlags)(G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
		param_map_init();
		param_db_init();
		conf = product;
		daemon_get_context()->conf = conf;
	}

	void SetUp() override
	{
		conf->use_stream = 1;
		param_db_set_default_stream(0);
		bus = std::make_unique<BusClient>();
		client = bus->connection;
		ASSERT_NE(nullptr, client);
	}

	void TearDown() override
	{
		stop();
		bus.reset();
		drain();
	}

	// The front-end on the bus, announcing its changes.
	void start_api(int mode = 0)
	{
		api = dbus_api_new(mode);
		param_db_set_dbus_api(api);
		wait_for_owner(mode == 1 ? "com.tovi.VideoControl" : "com.tovi.ImageControl");
	}

	void stop()
	{
		if (!api)
			return;
		param_db_set_dbus_api(nullptr);
		dbus_api_free(api);
		api = nullptr;
		drain();
	}

	// Runs the main loop until the name has an owner, a minute at most: a
	// front-end that never gets it fails the test rather than hanging it.
	void wait_for_owner(const char *name)
	{
		bool seen = false;
		bool late = false;
		guint watch = g_bus_watch_name_on_connection(
		    client, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
		    [](GDBusConnection *, const char *, const char *, gpointer data) {
			    *static_cast<bool *>(data) = true;
		    },
		    nullptr, &seen, nullptr);
		guint timer = g_timeout_add(
		    60000,
		    [](gpointer data) {
			    *static_cast<bool *>(data) = true;
			    return G_SOURCE_REMOVE;
		    },
		    &late);
		while (!seen && !late)
			g_main_context_iteration(nullptr, TRUE);
		if (!late)
			g_source_remove(timer);
		g_bus_unwatch_name(watch);
		EXPECT_TRUE(seen) << name << " got no owner within a minute";
	}

	// A call answered before this returns; signals emitted before the
	// answer have been delivered too. An error comes back as
	// "<remote error name>: <message>".
	GVariant *call(const char *path, const char *interface, const char *method, GVariant *parameters,
	               std::string *error_out = nullptr)
	{
		GVariant *reply = nullptr;
		GError *error = nullptr;
		if (parameters)
			g_variant_ref_sink(parameters);
		off_loop([&] {
			reply = g_dbus_connection_call_sync(client, service, path, interface, method,
			                                    parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
			                                    kCallTimeoutMs, nullptr, &error);
		});
		if (parameters)
			g_variant_unref(parameters);
		if (error) {
			if (error_out)
				*error_out = error_text(error);
			g_error_free(error);
		}
		flush();
		return reply;
	}

	// Sends a call without waiting for its answer, which the main loop takes
	// into the fixture's list: an answer still owed when the test ends comes
	// (failed) when the client's connection closes, while the list is there.
	// One connection's calls reach the daemon side in the order sent.
	CallAnswer &send(const char *path, const char *interface, const char *method, GVariant *parameters,
	                 int timeout_ms = kCallTimeoutMs)
	{
		sent.emplace_back();
		g_dbus_connection_call(client, service, path, interface, method, parameters, nullptr,
		                       G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, CallAnswer::take,
		                       &sent.back());
		return sent.back();
	}

	// Every signal the daemon side sent before a round trip through its own
	// connection has been delivered.
	void flush()
	{
		off_loop([&] {
			GVariant *r = g_dbus_connection_call_sync(
			    client, service, "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
			    G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
			if (r)
				g_variant_unref(r);
		});
		drain();
	}

	std::string get(const char *path, const char *interface, const char *name,
	                std::string *error = nullptr)
	{
		GVariant *r = call(path, "org.freedesktop.DBus.Properties", "Get",
		                   g_variant_new("(ss)", interface, name), error);
		if (!r)
			return "(none)";
		GVariant *value = g_variant_get_child_value(r, 0);
		g_variant_unref(r);
		return printed(value);
	}

	std::string set(const char *path, const char *interface, const char *name, GVariant *value)
	{
		std::string error;
		GVariant *r = call(path, "org.freedesktop.DBus.Properties", "Set",
		                   g_variant_new("(ssv)", interface, name, value), &error);
		if (r) {
			g_variant_unref(r);
			return "ok";
		}
		return error;
	}

	int32_t stored(uint32_t id, int32_t stream_id = 0)
	{
		int32_t v = -12345;
		param_get_int(id, stream_id, &v);
		return v;
	}

	static prodconf *conf;
	const char *service = "com.tovi.ImageControl";
	dbus_api *api = nullptr;
	std::unique_ptr<BusClient> bus;
	GDBusConnection *client = nullptr;
	std::deque<CallAnswer> sent;
	LogCapture log;
};

inline prodconf *BusFrontEnd::conf;
