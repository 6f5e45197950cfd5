// The power-control client against the stand-in power service on a private
// bus. The test owns com.tovi.ImageControl itself: its SetPower hands the
// grant and its sender to the client, as the daemon's front-end does.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frontends/dbus_api/power_control.h"
#include "log_capture.h"
#include "main_loop_pump.h"
#include "power_service.h"

namespace
{

const char image_control_xml[] =
    "<node>"
    " <interface name='com.tovi.ImageControl.Power'>"
    "  <method name='SetPower'><arg direction='in' type='d' name='watts'/></method>"
    " </interface>"
    "</node>";

void set_power_called(GDBusConnection *, const char *sender, const char *, const char *, const char *,
                      GVariant *params, GDBusMethodInvocation *inv, gpointer)
{
	double watts = 0;
	g_variant_get(params, "(d)", &watts);
	int done = power_control_set_power_from(sender, watts);
	if (done == POWER_CONTROL_REFUSED)
		g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied",
		                                           "not the power service");
	else if (done)
		g_dbus_method_invocation_return_value(inv, nullptr);
	else
		g_dbus_method_invocation_return_dbus_error(inv, "com.tovi.ImageControl.Error",
		                                           "nothing requested");
}

const GDBusInterfaceVTable image_control_vtable = {set_power_called, nullptr, nullptr, {0}};

struct Consumer {
	Consumer(const char *name, int32_t requested, uint32_t granted = 0, uint32_t delay = 0)
	{
		c.name = name;
		c.requested = requested;
		c.granted = granted;
		c.callback = [](void *data, uint32_t g) {
			static_cast<Consumer *>(data)->grants.push_back(g);
		};
		c.user_data = this;
		c.delay = delay;
	}
	power_consumer c = {};
	std::vector<uint32_t> grants;
};

class PowerControl : public ::testing::Test
{
      protected:
	static void SetUpTestSuite()
	{
		GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
		ASSERT_NE(nullptr, bus);
		GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(image_control_xml, nullptr);
		g_dbus_connection_register_object(bus, "/com/tovi/ImageControl", node->interfaces[0],
		                                  &image_control_vtable, nullptr, nullptr, nullptr);
		g_dbus_node_info_unref(node);
		static bool owned;
		g_bus_own_name_on_connection(
		    bus, "com.tovi.ImageControl", G_BUS_NAME_OWNER_FLAGS_NONE,
		    [](GDBusConnection *, const char *, gpointer) { owned = true; }, nullptr, nullptr,
		    nullptr);
		ASSERT_TRUE(pump_until([] { return owned; }));
	}

	void SetUp() override
	{
		service.start();
		EXPECT_EQ(1, power_control_init());
	}

	void TearDown() override
	{
		service.stop();
		power_control_deinit();
		power_control_set_answer_times(10000, 15000);
		// Nothing of this test may reach the next one's queue.
		GVariant *reply = bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
		                           "org.freedesktop.DBus", "GetId", nullptr);
		if (reply)
			g_variant_unref(reply);
		drain();
	}

	// Runs whatever the main context has ready (the client's idle pass).
	static void drain()
	{
		while (g_main_context_iteration(nullptr, FALSE))
			;
	}

	// Both registered and asking: the first request goes out, the second
	// waits behind it.
	void register_and_ask(Consumer &first, Consumer &second)
	{
		power_control_register_consumer(&first.c);
		power_control_register_consumer(&second.c);
		power_control_request(&first.c);
		power_control_request(&second.c);
	}

	// As register_and_ask, the service holding its answers.
	void queue_held(Consumer &first, Consumer &second)
	{
		service.set_mode("hold");
		register_and_ask(first, second);
	}

	// SetPower as a peer that does not own the service's name sends it:
	// the remote error's name, or "" for success.
	static std::string set_power_from_elsewhere(double watts)
	{
		GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
		std::string answer;
		bool done = false;
		auto finish = [](GObject *source, GAsyncResult *result, gpointer data) {
			auto *out = static_cast<std::pair<std::string *, bool *> *>(data);
			GError *error = nullptr;
			GVariant *reply =
			    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
			if (reply)
				g_variant_unref(reply);
			if (error) {
				gchar *remote = g_dbus_error_get_remote_error(error);
				*out->first = remote ? remote : error->message;
				g_free(remote);
				g_error_free(error);
			}
			*out->second = true;
		};
		std::pair<std::string *, bool *> out(&answer, &done);
		g_dbus_connection_call(bus, "com.tovi.ImageControl", "/com/tovi/ImageControl",
		                       "com.tovi.ImageControl.Power", "SetPower", g_variant_new("(d)", watts),
		                       nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, finish, &out);
		EXPECT_TRUE(pump_until([&] { return done; }));
		g_object_unref(bus);
		return answer;
	}

	// A SetPower from the service that answers no request.
	std::string unsolicited_set_power(const char *consumer, double watts)
	{
		std::string answer;
		bool done = false;
		service.send_set_power_async(consumer, watts, &answer, &done);
		EXPECT_TRUE(pump_until([&] { return done; }));
		return answer;
	}

	bool service_got(const std::string &call)
	{
		return pump_until([&] {
			std::vector<std::string> all = service.calls();
			return std::find(all.begin(), all.end(), call) != all.end();
		});
	}

	std::vector<std::string> calls_from(size_t first)
	{
		std::vector<std::string> all = service.calls();
		return std::vector<std::string>(all.begin() + (long)std::min(first, all.size()), all.end());
	}

	PowerService service;
	LogCapture log;
};

struct GrantCase {
	const char *what;
	int32_t requested;
	uint32_t granted;
	const char *mode;
	double watts;
	const char *sent; // the RequestPower arguments, or none
	uint32_t result;
	bool short_of_it; // the service's grant is more than 163 short: a warning
};

TEST_F(PowerControl, RequestsCompleteLocallyOrAtTheService)
{
	const GrantCase cases[] = {
	    {"short of nothing by less than 164", 100, 0, "grant", 0, nullptr, 0, false},
	    {"grant within 163 of the request", 16384, 16300, "grant", 0, nullptr, 16300, false},
	    {"1 W over nothing, half granted", 16384, 0, "fixed", 0.5, "'control', 1.0", 8192, true},
	    {"a grant below 0.01 W is none", 16384, 0, "fixed", 0.005, "'control', 1.0", 0, true},
	    {"164 short of the request", 16384, 16220, "grant", 0, "'control', 1.0", 16384, false},
	    {"granted as requested", 20000, 0, "grant", 0, "'control', 1.220703125", 20000, false},
	    {"granted 163 short", 16384, 0, "fixed", 16221 / 16384.0, "'control', 1.0", 16221, false},
	    {"granted 164 short", 16384, 0, "fixed", 16220 / 16384.0, "'control', 1.0", 16220, true},
	    {"nothing wanted while granted", 0, 8192, "grant", 0, "'off', 0.0", 0, false},
	    {"below nothing", -5, 0, "grant", 0, "'off', 0.0", 0, false},
	    {"nothing wanted, nothing granted", 0, 0, "grant", 0, nullptr, 0, false},
	    {"a grant no word can hold", 16384, 0, "fixed", 1e12, "'control', 1.0", 4294967295u, false},
	    {"a negative grant", 16384, 0, "fixed", -1.0, "'control', 1.0", 0, true},
	    {"a grant that is not a number", 16384, 0, "fixed", NAN, "'control', 1.0", 0, true},
	    // The edges: a grant exactly 163 short covers the request, a request
	    // of 164 over nothing goes to the service, and a grant that rounds to
	    // 164 is kept where one that rounds to 163 counts as none.
	    {"granted exactly 163 short", 16384, 16221, "grant", 0, nullptr, 16221, false},
	    {"163 over nothing", 163, 0, "grant", 0, nullptr, 0, false},
	    {"164 over nothing", 164, 0, "grant", 0, "'control', 0.010009765625", 164, false},
	    {"a grant rounding to 164", 16384, 0, "fixed", 163.5 / 16384, "'control', 1.0", 164, true},
	    {"a grant rounding to 163", 16384, 0, "fixed", 163.49 / 16384, "'control', 1.0", 0, true},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.what);
		service.set_mode(t.mode, t.watts);
		size_t first = service.calls().size();
		log.clear();
		Consumer irc("irc", t.requested, t.granted);
		EXPECT_EQ(0, power_control_register_consumer(&irc.c));
		EXPECT_EQ(1, power_control_request(&irc.c));
		ASSERT_TRUE(pump_until([&] { return !irc.grants.empty(); }));
		std::vector<std::string> expected = {register_call("irc")};
		if (t.sent)
			expected.push_back("RequestPower ('irc', " + std::string(t.sent) + ")");
		EXPECT_EQ(expected, calls_from(first));
		EXPECT_EQ(std::vector<uint32_t>{t.result}, irc.grants);
		EXPECT_EQ(t.result, irc.c.granted);
		EXPECT_EQ(t.short_of_it, log.text(DEBUG_WARNING).find("power control: irc asked for") == 0)
		    << log.text();
		EXPECT_EQ(0, power_control_unregister_consumer(&irc.c));
	}
}

TEST_F(PowerControl, OneRequestAtATimeInOrder)
{
	Consumer irc("irc", 16384), led("led", 8192);
	queue_held(irc, led);
	std::vector<std::string> expected = {register_call("irc"), register_call("led"),
	                                     request_call("irc", "control", "1.0")};
	EXPECT_EQ(expected, service.calls());

	service.answer_pending();
	ASSERT_TRUE(pump_until([&] { return !irc.grants.empty(); }));
	expected.push_back(request_call("led", "control", "0.5"));
	ASSERT_TRUE(pump_until([&] { return service.calls().size() == expected.size(); }));
	EXPECT_EQ(expected, service.calls());
	EXPECT_TRUE(led.grants.empty());

	service.answer_pending();
	ASSERT_TRUE(pump_until([&] { return !led.grants.empty(); }));
	EXPECT_EQ(std::vector<uint32_t>{16384}, irc.grants);
	EXPECT_EQ(std::vector<uint32_t>{8192}, led.grants);
	EXPECT_EQ(0, power_control_set_power(1.0)) << "nothing is left in the queue";
}

TEST_F(PowerControl, UnregisteringDropsTheConsumersRequests)
{
	auto *irc = new Consumer("irc", 16384);
	auto *led = new Consumer("led", 8192);
	queue_held(*irc, *led); // irc in flight, led queued behind it
	power_control_unregister_consumer(&irc->c);
	power_control_unregister_consumer(&led->c);
	// Unregistered records may go at once: nothing may reach them later.
	delete irc;
	delete led;

	service.answer_pending();
	std::vector<std::string> expected = {register_call("irc"), register_call("led"),
	                                     request_call("irc", "control", "1.0"), register_call("irc"),
	                                     register_call("led")};
	ASSERT_TRUE(pump_until([&] { return service.calls().size() == expected.size(); }));
	drain();
	EXPECT_EQ(expected, service.calls());
	EXPECT_EQ(0, power_control_set_power(1.0));
}

TEST_F(PowerControl, SmallRequestsWaitForTheirDelay)
{
	// Asked for less than 164 and granted some: the switch-off waits.
	Consumer irc("irc", 0, 8192, 30);
	power_control_register_consumer(&irc.c);
	power_control_request(&irc.c);
	EXPECT_EQ(std::vector<std::string>{register_call("irc")}, service.calls());
	ASSERT_TRUE(pump_until([&] { return !irc.grants.empty(); }));
	std::vector<std::string> expected = {register_call("irc"), request_call("irc", "off", "0.0")};
	EXPECT_EQ(expected, service.calls());

	// Larger requests go out at once, whatever the delay.
	Consumer led("led", 16384, 0, 1000000);
	power_control_register_consumer(&led.c);
	power_control_request(&led.c);
	expected.push_back(register_call("led"));
	expected.push_back(request_call("led", "control", "1.0"));
	EXPECT_EQ(expected, service.calls());
	ASSERT_TRUE(pump_until([&] { return !led.grants.empty(); }));
}

// A small request waits for its delay (here completing with nothing to
// switch off); from 164 on it goes to the service at once, whatever the delay.
TEST_F(PowerControl, RequestsAboveTheThresholdSkipTheirDelay)
{
	service.set_mode("grant");
	struct {
		const char *name;
		int32_t requested;
		uint32_t delay;
		uint32_t granted;
		bool sent;
	} cases[] = {{"irc", 163, 50, 0, false}, {"led", 164, 1000000, 164, true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.requested);
		Consumer consumer(c.name, c.requested, 0, c.delay);
		power_control_register_consumer(&consumer.c);
		power_control_request(&consumer.c);
		EXPECT_TRUE(consumer.grants.empty());
		ASSERT_TRUE(pump_until([&] { return !consumer.grants.empty(); }));
		EXPECT_EQ(std::vector<uint32_t>{c.granted}, consumer.grants);
		std::vector<std::string> calls = service.calls();
		EXPECT_EQ(c.sent,
		          std::find(calls.begin(), calls.end(),
		                    request_call(c.name, "control", "0.010009765625")) != calls.end());
		power_control_unregister_consumer(&consumer.c);
	}
}

// The service may call SetPower unasked: one that comes while the head still
// waits for its delay completes that head, whose timer must then send nothing.
TEST_F(PowerControl, UnsolicitedSetPowerDuringADelay)
{
	Consumer irc("irc", 0, 8192, 1000000), led("led", 16384);
	power_control_register_consumer(&irc.c);
	power_control_register_consumer(&led.c);
	power_control_request(&irc.c);
	power_control_request(&led.c);
	ASSERT_TRUE(service_got(register_call("led")));

	EXPECT_EQ("", unsolicited_set_power("irc", 0.25));
	ASSERT_TRUE(pump_until([&] { return !led.grants.empty(); }));
	EXPECT_EQ(std::vector<uint32_t>{4096}, irc.grants);
	EXPECT_EQ(std::vector<uint32_t>{16384}, led.grants);
	std::vector<std::string> expected = {register_call("irc"), register_call("led"),
	                                     request_call("led", "control", "1.0")};
	EXPECT_EQ(expected, service.calls());
}

// A request made after a SetPower, before the client's idle pass, goes out
// once: the idle pass must not send the head a second time.
TEST_F(PowerControl, TheHeadIsSentOnce)
{
	service.set_mode("hold");
	Consumer irc("irc", 16384), led("led", 8192);
	power_control_register_consumer(&irc.c);
	power_control_register_consumer(&led.c);
	power_control_request(&irc.c);
	EXPECT_EQ(1, power_control_set_power(0.5));
	power_control_request(&led.c);
	drain();
	std::vector<std::string> expected = {register_call("irc"), register_call("led"),
	                                     request_call("irc", "control", "1.0"),
	                                     request_call("led", "control", "0.5")};
	EXPECT_EQ(expected, service.calls());
	EXPECT_EQ(std::vector<uint32_t>{8192}, irc.grants);
}

TEST_F(PowerControl, ARestartedServiceLearnsEveryConsumerAndTheRequestInFlight)
{
	Consumer irc("irc", 16384), led("led", 8192);
	queue_held(irc, led);
	// Received and held: an error reply would complete it as a grant of
	// nothing instead.
	ASSERT_TRUE(service_got(request_call("irc", "control", "1.0")));

	service.stop();
	service.start(); // grants what is asked
	std::vector<std::string> expected = {register_call("led"), register_call("irc"),
	                                     request_call("irc", "control", "1.0"),
	                                     request_call("led", "control", "0.5")};
	ASSERT_TRUE(pump_until([&] { return !led.grants.empty(); }));
	EXPECT_EQ(expected, service.calls());
	EXPECT_EQ(std::vector<uint32_t>{16384}, irc.grants);
	EXPECT_EQ(std::vector<uint32_t>{8192}, led.grants);

	// The same process giving up its name and taking it again.
	service.call("ReleaseName");
	service.call("TakeName");
	expected.push_back(register_call("led"));
	expected.push_back(register_call("irc"));
	ASSERT_TRUE(pump_until([&] { return service.calls().size() == expected.size(); }));
	EXPECT_EQ(expected, service.calls());
}

size_t lines_with(const std::string &text, const std::string &part)
{
	size_t n = 0;
	for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
		n++;
	return n;
}

// A request the service refuses completes as a grant of nothing and the
// next one goes out; the consumer registers again, as a service that lost
// it refuses it until it does. A shortage is logged once when it begins and
// once when a grant ends it.
TEST_F(PowerControl, ARefusedRequestCompletesAsNothing)
{
	service.set_mode("refuse");
	Consumer irc("irc", 16384), led("led", 8192);
	register_and_ask(irc, led);
	ASSERT_TRUE(pump_until([&] { return !led.grants.empty(); }));
	EXPECT_EQ(std::vector<uint32_t>{0}, irc.grants);
	EXPECT_EQ(std::vector<uint32_t>{0}, led.grants);
	std::vector<std::string> expected = {register_call("irc"),
	                                     register_call("led"),
	                                     request_call("irc", "control", "1.0"),
	                                     register_call("irc"),
	                                     request_call("led", "control", "0.5"),
	                                     register_call("led")};
	ASSERT_TRUE(pump_until([&] { return service.calls().size() >= expected.size(); }));
	EXPECT_EQ(expected, service.calls());

	power_control_request(&irc.c); // refused again: still short, nothing more logged
	ASSERT_TRUE(pump_until([&] { return irc.grants.size() == 2; }));
	service.set_mode("grant");
	power_control_request(&irc.c);
	ASSERT_TRUE(pump_until([&] { return irc.grants.size() == 3; }));
	EXPECT_EQ(16384u, irc.grants.back());
	const std::string refused = "the power service refused it "
	                            "(GDBus.Error:com.tovi.PowerControl.Error.Refused: request refused), "
	                            "taken as 0 W\n";
	EXPECT_EQ("power control: irc asked for 1.00 W; " + refused +
	              "power control: led asked for 0.50 W; " + refused,
	          log.text(DEBUG_WARNING));
	EXPECT_EQ("power control: irc granted 1.00 W of 1.00 W asked, no longer short\n",
	          log.text(DEBUG_INFO));

	// A short grant starts a shortage of its own, ended by the next full one.
	log.clear();
	service.set_mode("fixed", 0.5);
	irc.c.granted = 0;
	for (int i = 0; i < 3; i++)
		power_control_request(&irc.c);
	ASSERT_TRUE(pump_until([&] { return irc.grants.size() == 6; }));
	service.set_mode("grant");
	power_control_request(&irc.c);
	ASSERT_TRUE(pump_until([&] { return irc.grants.size() == 7; }));
	EXPECT_EQ("power control: irc asked for 1.00 W; the power service granted 0.50 W\n",
	          log.text(DEBUG_WARNING));
	EXPECT_EQ("power control: irc granted 1.00 W of 1.00 W asked, no longer short\n",
	          log.text(DEBUG_INFO));
}

// A request the service never answers completes as a grant of nothing once
// its time is up. Nothing else goes out until its late answer has come or the
// late window has passed too.
TEST_F(PowerControl, AnUnansweredRequestTimesOut)
{
	power_control_set_answer_times(300, 600);
	Consumer irc("irc", 16384), led("led", 8192);
	gint64 start = g_get_monotonic_time();
	queue_held(irc, led);
	ASSERT_TRUE(pump_until([&] { return !irc.grants.empty(); }));
	EXPECT_GE(g_get_monotonic_time() - start, 300000);
	EXPECT_EQ(std::vector<uint32_t>{0}, irc.grants);
	std::vector<std::string> expected = {register_call("irc"), register_call("led"),
	                                     request_call("irc", "control", "1.0")};
	EXPECT_EQ(expected, service.calls());
	EXPECT_EQ("power control: irc asked for 1.00 W; no answer from the power service within 0.3 s, taken "
	          "as 0 W\n",
	          log.text(DEBUG_WARNING));

	service.set_mode("grant");
	ASSERT_TRUE(pump_until([&] { return !led.grants.empty(); }));
	EXPECT_GE(g_get_monotonic_time() - start, 900000);
	EXPECT_EQ(std::vector<uint32_t>{8192}, led.grants);
	expected.push_back(request_call("led", "control", "0.5"));
	EXPECT_EQ(expected, service.calls());
}

// SetPower names no request: the late answer of a request that timed out is
// dropped, and the next request, sent once it came, gets its own.
TEST_F(PowerControl, ALateAnswerDoesNotCompleteTheNextRequest)
{
	power_control_set_answer_times(300, 60000);
	Consumer irc("irc", 16384), led("led", 8192);
	queue_held(irc, led);
	ASSERT_TRUE(pump_until([&] { return !irc.grants.empty(); }));
	pump_for(100);
	EXPECT_EQ(3u, service.calls().size()) << "the next request waits for the late answer";

	service.answer_pending(0.75);
	ASSERT_TRUE(service_got(request_call("led", "control", "0.5")));
	EXPECT_TRUE(led.grants.empty());
	EXPECT_EQ(std::vector<uint32_t>{0}, irc.grants);
	EXPECT_EQ(0u, irc.c.granted);
	service.answer_pending();
	ASSERT_TRUE(pump_until([&] { return !led.grants.empty(); }));
	EXPECT_EQ(std::vector<uint32_t>{8192}, led.grants);
	EXPECT_EQ(std::vector<uint32_t>{0}, irc.grants);
}

// SetPower names no request, so a peer other than the service could complete
// any: it is refused whatever the queue holds and changes nothing, and the
// refusals of a minute make one log line.
TEST_F(PowerControl, OnlyThePowerServiceMaySetPower)
{
	const std::string denied = "org.freedesktop.DBus.Error.AccessDenied";
	service.set_mode("hold");
	Consumer irc("irc", 16384);
	power_control_register_consumer(&irc.c);
	EXPECT_EQ(denied, set_power_from_elsewhere(1.0));
	power_control_request(&irc.c);
	ASSERT_TRUE(service_got(request_call("irc", "control", "1.0")));
	for (int i = 0; i < 20; i++)
		EXPECT_EQ(denied, set_power_from_elsewhere(1.0));
	EXPECT_TRUE(irc.grants.empty());
	EXPECT_EQ(0u, irc.c.granted);

	service.answer_pending();
	ASSERT_TRUE(pump_until([&] { return !irc.grants.empty(); }));
	EXPECT_EQ(std::vector<uint32_t>{16384}, irc.grants);
	// The service itself with nothing queued: the front-end's own error.
	EXPECT_EQ("com.tovi.ImageControl.Error: nothing requested", unsolicited_set_power("irc", 1.0));

	GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
	std::string me = g_dbus_connection_get_unique_name(bus);
	g_object_unref(bus);
	EXPECT_EQ("power control: SetPower from " + me +
	              " refused, it does not own com.tovi.PowerControl.Consumer\n",
	          log.text(DEBUG_WARNING));

	// Nobody owns the name: nobody may set power.
	irc.c.granted = 0;
	power_control_request(&irc.c);
	ASSERT_TRUE(pump_until([&] { return service.calls().size() == 3; }));
	service.stop();
	pump_for(100);
	EXPECT_EQ(denied, set_power_from_elsewhere(1.0));
	EXPECT_EQ(1u, irc.grants.size());
	EXPECT_EQ(1u, lines_with(log.text(), "SetPower from "));
}

TEST_F(PowerControl, WithoutAClientNothingIsQueued)
{
	power_control_deinit();
	Consumer irc("irc", 16384);
	EXPECT_EQ(0, power_control_request(&irc.c));
	EXPECT_NE(std::string::npos, log.text().find("power control: no proxy\n")) << log.text();
	EXPECT_EQ(0, power_control_set_power(1.0));
	EXPECT_EQ(1, power_control_init());
}

} // namespace
