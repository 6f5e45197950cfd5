#pragma once
// Starts and stops the stand-in power-control service on the test's private
// bus and steers it. Steering goes to the process's unique name, which stays
// while the service's name is released and taken again. A service the bus
// started is taken over (adopt) and stopped by its process id.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main_loop_pump.h"
#include "stand_in_process.h"

class PowerService
{
      public:
	void start()
	{
		const char *argv[] = {POWERCONTROL_SIM, nullptr};
		process_.start(argv);
		unique_ = bus_name_owner("com.tovi.PowerControl.Consumer");
		ASSERT_FALSE(unique_.empty());
	}

	void stop()
	{
		process_.stop();
		if (adopted_ <= 0)
			return;
		// Unless it has ended already, and its pid is perhaps another's.
		const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
		if (signal_bus_started(adopted_, address ? address : "", SIGTERM))
			kill(adopted_, SIGCONT);
		adopted_ = -1;
		// Gone once its connection is; the main loop is left alone meanwhile,
		// as when a child is stopped.
		gint64 end = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
		while (bus_has_owner(unique_.c_str()) && g_get_monotonic_time() < end)
			g_usleep(5000);
		EXPECT_FALSE(bus_has_owner(unique_.c_str())) << "the service the bus started did not stop";
	}

	// The service the bus started for a call to its name: steered and
	// stopped from now on.
	void adopt()
	{
		unique_ = bus_name_owner("com.tovi.PowerControl.Consumer");
		ASSERT_FALSE(unique_.empty());
		GVariant *reply =
		    bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
		             "GetConnectionUnixProcessID", g_variant_new("(s)", unique_.c_str()));
		ASSERT_NE(nullptr, reply);
		guint32 pid = 0;
		g_variant_get(reply, "(u)", &pid);
		g_variant_unref(reply);
		adopted_ = (pid_t)pid;
	}
	void pause()
	{
		process_.pause();
	}
	void resume()
	{
		process_.resume();
	}

	void call(const char *method, GVariant *args = nullptr)
	{
		GVariant *reply =
		    bus_call(unique_.c_str(), "/sim/PowerControl", "sim.PowerControl.Control", method, args);
		if (reply)
			g_variant_unref(reply);
	}

	void set_mode(const char *mode, double watts = 0.0)
	{
		call("SetMode", g_variant_new("(sd)", mode, watts));
	}
	// How long the service takes to answer each request from now on.
	void set_delay(unsigned ms)
	{
		call("SetDelay", g_variant_new("(u)", ms));
	}
	// What the service's latest answer to the consumer granted (watts).
	double granted(const char *consumer)
	{
		GVariant *reply = bus_call(unique_.c_str(), "/sim/PowerControl", "sim.PowerControl.Control",
		                           "GetGranted", g_variant_new("(s)", consumer));
		double watts = -1;
		if (reply) {
			g_variant_get(reply, "(d)", &watts);
			g_variant_unref(reply);
		}
		return watts;
	}
	void answer_pending(double watts = -1.0)
	{
		call("AnswerPending", g_variant_new("(d)", watts));
	}
	// The oldest request the service keeps ("hold" or "mute"): refused
	// (its call's error reply), or dropped (never answered).
	void refuse_oldest()
	{
		call("RefuseOldest");
	}
	void drop_oldest()
	{
		call("DropOldest");
	}
	// Answers the oldest request kept, and says what the consumer replied
	// ("" or "error name: message"; "nothing held"); for a consumer in this
	// process, which waits for it in its own main loop.
	std::string answer_oldest(double watts = -1.0)
	{
		std::string answer;
		bool done = false;
		call_async("AnswerOldest", g_variant_new("(d)", watts), &answer, &done);
		EXPECT_TRUE(pump_until([&] { return done; }));
		return answer;
	}
	// A SetPower from the service that answers no request; what the
	// consumer's side replied: "" or "error name: message". The consumer's
	// side must be served meanwhile: a test in the same process waits in
	// its own main loop (send_set_power_async).
	std::string send_set_power(const char *consumer, double watts)
	{
		GVariant *reply = bus_call(unique_.c_str(), "/sim/PowerControl", "sim.PowerControl.Control",
		                           "SendSetPower", g_variant_new("(sd)", consumer, watts));
		return answer_text(reply);
	}
	void send_set_power_async(const char *consumer, double watts, std::string *answer, bool *done)
	{
		call_async("SendSetPower", g_variant_new("(sd)", consumer, watts), answer, done);
	}
	// A steering call answering "(s)", whose answer comes to the main loop.
	void call_async(const char *method, GVariant *args, std::string *answer, bool *done)
	{
		struct pending {
			std::string *answer;
			bool *done;
		};
		GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
		g_dbus_connection_call(
		    bus, unique_.c_str(), "/sim/PowerControl", "sim.PowerControl.Control", method, args,
		    nullptr, G_DBUS_CALL_FLAGS_NONE, bus_call_ms, nullptr,
		    [](GObject *source, GAsyncResult *result, gpointer data) {
			    auto *p = static_cast<pending *>(data);
			    *p->answer = answer_text(
			        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
			    *p->done = true;
			    delete p;
		    },
		    new pending{answer, done});
		g_object_unref(bus);
	}

	// Each call the service got, in order: "Method (arguments)".
	std::vector<std::string> calls()
	{
		std::vector<std::string> out;
		GVariant *reply = bus_call(unique_.c_str(), "/sim/PowerControl", "sim.PowerControl.Control",
		                           "GetCalls", nullptr);
		if (!reply)
			return out;
		GVariantIter *iter = nullptr;
		const char *method, *args;
		g_variant_get(reply, "(a(ss))", &iter);
		while (g_variant_iter_next(iter, "(&s&s)", &method, &args))
			out.push_back(std::string(method) + " " + args);
		g_variant_iter_free(iter);
		g_variant_unref(reply);
		return out;
	}
	// The last of them, empty while there is none.
	std::string last_call()
	{
		std::vector<std::string> c = calls();
		return c.empty() ? std::string() : c.back();
	}

      private:
	static std::string answer_text(GVariant *reply)
	{
		if (!reply)
			return "(no reply)";
		const char *text = nullptr;
		g_variant_get(reply, "(&s)", &text);
		std::string out = text;
		g_variant_unref(reply);
		return out;
	}

	StandInProcess process_;
	pid_t adopted_ = -1;
	std::string unique_;
};

// What the daemon's registration of a consumer looks like at the service.
inline std::string register_call(const std::string &name)
{
	return "Register ('" + name +
	       "', false, 'com.tovi.ImageControl', '/com/tovi/ImageControl', 'com.tovi.ImageControl.Power')";
}

// What the daemon's request for a consumer looks like at the service.
inline std::string request_call(const std::string &name, const char *mode, const char *watts)
{
	return "RequestPower ('" + name + "', '" + mode + "', " + watts + ")";
}
