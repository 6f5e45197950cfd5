// The power-control client against the stand-in power service on a private
// bus, which starts the service when the client asks it to while a test puts the
// service's file in its folder. The test owns com.tovi.ImageControl itself:
// its SetPower hands the grant and its sender to the client, as the daemon's
// front-end does.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bus_waits.h"
#include "frontends/dbus_api/dbus_proxy.h"
#include "frontends/dbus_api/power_control.h"
#include "log_capture.h"
#include "main_loop_pump.h"
#include "power_service.h"
#include "private_bus.h"

namespace
{

// Where the bus looks for the services it may start: empty unless a test
// puts the power service's file there.
std::string service_folder;

class BusThatStartsServices : public ::testing::Environment
{
      public:
	void SetUp() override
	{
		char folder[] = "/tmp/power-control-bus-XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(folder));
		root_ = folder;
		service_folder = root_ + "/services";
		std::filesystem::create_directory(service_folder);
		// A stand-in built with a sanitizer, on a busy machine, may take far
		// longer to come up than the bus waits by default (25 s).
		std::ofstream(root_ + "/bus.conf")
		    << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
		    << " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
		    << "<busconfig>\n  <include>" << testsupport::private_bus_config() << "</include>\n"
		    << "  <servicedir>" << service_folder << "</servicedir>\n"
		    << "  <limit name=\"service_start_timeout\">120000</limit>\n</busconfig>\n";
		bus_ = std::make_unique<testsupport::PrivateBus>(root_ + "/bus.conf");
	}
	void TearDown() override
	{
		bus_.reset();
		std::error_code error;
		std::filesystem::remove_all(root_, error);
	}

      private:
	std::string root_;
	std::unique_ptr<testsupport::PrivateBus> bus_;
};

const char service_file_name[] = "/com.tovi.PowerControl.Consumer.service";

// The bus starts the stand-in, in that mode, for the next call to its name.
void let_bus_start_service(const char *mode)
{
	std::ofstream(service_folder + service_file_name)
	    << "[D-BUS Service]\nName=com.tovi.PowerControl.Consumer\nExec=" << POWERCONTROL_SIM << " "
	    << mode << "\n";
}

void let_no_service_start()
{
	std::error_code error;
	std::filesystem::remove(service_folder + service_file_name, error);
}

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
		init_client();
	}

	// The client, once its proxy is made (in the background): from then on
	// each call leaves when it is made, as on a camera that has run a while.
	static void init_client()
	{
		static GDBusProxy *(*real_finish)(GAsyncResult *, GError **);
		dbus_proxy_ops saved = *dbus_proxy_default_ops();
		real_finish = saved.new_finish;
		real_new_for_bus = saved.new_for_bus;
		proxies_made = 0;
		hold_proxy = false;
		held_proxy = {};
		// The client's proxy keeps these operations: every proxy it makes
		// again is counted too, and one a test holds back is made when the
		// test says.
		dbus_proxy_default_ops()->new_finish = [](GAsyncResult *result, GError **error) {
			proxies_made++;
			return real_finish(result, error);
		};
		dbus_proxy_default_ops()->new_for_bus = [](GDBusProxyFlags flags, const char *bus_name,
		                                           const char *path, const char *interface_name,
		                                           GAsyncReadyCallback done, gpointer data) {
			if (!hold_proxy) {
				real_new_for_bus(flags, bus_name, path, interface_name, done, data);
				return;
			}
			held_proxy = {flags, bus_name, path, interface_name, done, data};
		};
		EXPECT_EQ(1, power_control_init());
		*dbus_proxy_default_ops() = saved;
		EXPECT_TRUE(pump_until([] { return proxies_made > 0; }));
		drain();
	}
	static int proxies_made;

	// A proxy the client began to make while hold_proxy was set: until it is
	// made, what the client sends waits in the link, which still knows the
	// service's owner.
	struct ProxyArgs {
		GDBusProxyFlags flags;
		std::string bus_name, path, interface_name;
		GAsyncReadyCallback done;
		gpointer data;
	};
	static bool hold_proxy;
	static ProxyArgs held_proxy;
	static void (*real_new_for_bus)(GDBusProxyFlags, const char *, const char *, const char *,
	                                GAsyncReadyCallback, gpointer);

	static void make_held_proxy()
	{
		hold_proxy = false;
		ProxyArgs a = held_proxy;
		held_proxy = {};
		real_new_for_bus(a.flags, a.bus_name.c_str(), a.path.c_str(), a.interface_name.c_str(),
		                 a.done, a.data);
	}

	void TearDown() override
	{
		let_no_service_start();
		service.stop();
		power_control_deinit();
		power_control_set_answer_times(10000, 20000);
		// Nothing of this test may reach the next one's queue.
		heard_all();
	}

	// What the bus has sent the client so far (a name's new owner, say) has
	// been handled: a round trip on the same connection comes after it.
	static void heard_all()
	{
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
		                       nullptr, G_DBUS_CALL_FLAGS_NONE, bus_call_ms, nullptr, finish, &out);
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
int PowerControl::proxies_made;
bool PowerControl::hold_proxy;
PowerControl::ProxyArgs PowerControl::held_proxy;
void (*PowerControl::real_new_for_bus)(GDBusProxyFlags, const char *, const char *, const char *,
                                       GAsyncReadyCallback, gpointer);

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
// waits for its delay completes that head, whose timer must then send
// nothing. The head gives power back, and asked for none: it keeps nothing.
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
	EXPECT_EQ(std::vector<uint32_t>{0}, irc.grants);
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

	// irc's late window runs as it was set; the next answer may take its
	// time on a busy machine.
	power_control_set_answer_times(10000, 20000);
	service.set_mode("grant");
	ASSERT_TRUE(pump_until([&] { return !led.grants.empty(); }));
	EXPECT_GE(g_get_monotonic_time() - start, 900000);
	EXPECT_EQ(std::vector<uint32_t>{8192}, led.grants);
	expected.push_back(request_call("led", "control", "0.5"));
	EXPECT_EQ(expected, service.calls());
}

// SetPower names no request: the late answer of a request that timed out is
// its own, not the next request's: the consumer holds what the service was
// late in granting, and the next request, sent once it came, gets its own.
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
	EXPECT_EQ((std::vector<uint32_t>{0, 12288}), irc.grants);
	EXPECT_EQ(12288u, irc.c.granted);
	service.answer_pending();
	ASSERT_TRUE(pump_until([&] { return !led.grants.empty(); }));
	EXPECT_EQ(std::vector<uint32_t>{8192}, led.grants);
	EXPECT_EQ((std::vector<uint32_t>{0, 12288}), irc.grants);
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

/* The client's proxy ---------------------------------------------------------------------------- */

// What the client asked of GDBus: the proxy it held back from being made,
// and the reply time-outs of its RequestPower calls.
struct HeldProxy {
	GDBusProxyFlags flags = G_DBUS_PROXY_FLAGS_NONE;
	std::string bus_name, path, interface_name;
	GAsyncReadyCallback done = nullptr;
	gpointer data = nullptr;
	std::vector<int> request_timeouts;
};
HeldProxy held;
dbus_proxy_ops real_ops;

// The proxy is made without waiting on anyone (no properties, no start of
// the service): what the consumer asks meanwhile waits in it and leaves in
// order once it is there, and the wait for an answer starts only then. The
// owner watch asked for before the proxy existed holds. RequestPower gives
// GDBus a reply time-out past the answer time-out and the late window.
TEST_F(PowerControl, TheProxyIsMadeInTheBackgroundAndWhatWaitedLeavesInOrder)
{
	power_control_deinit();
	held = HeldProxy();
	real_ops = *dbus_proxy_default_ops();
	dbus_proxy_ops *ops = dbus_proxy_default_ops();
	ops->new_for_bus = [](GDBusProxyFlags flags, const char *bus_name, const char *path,
	                      const char *interface_name, GAsyncReadyCallback done, gpointer data) {
		held.flags = flags;
		held.bus_name = bus_name;
		held.path = path;
		held.interface_name = interface_name;
		held.done = done;
		held.data = data;
	};
	ops->call = [](GDBusProxy *proxy, const char *destination, const char *method, GVariant *parameters,
	               GDBusCallFlags flags, int timeout_ms, GAsyncReadyCallback done, gpointer data) {
		if (strcmp(method, "RequestPower") == 0)
			held.request_timeouts.push_back(timeout_ms);
		real_ops.call(proxy, destination, method, parameters, flags, timeout_ms, done, data);
	};
	EXPECT_EQ(1, power_control_init());
	*dbus_proxy_default_ops() = real_ops;
	power_control_set_answer_times(300, 600);
	Consumer irc("irc", 16384);
	power_control_register_consumer(&irc.c);
	EXPECT_EQ(1, power_control_request(&irc.c));
	// Longer than the answer time-out: had its wait begun, it would be over.
	pump_for(900);
	EXPECT_TRUE(service.calls().empty());
	EXPECT_TRUE(irc.grants.empty());
	ASSERT_NE(nullptr, held.done);
	EXPECT_TRUE(held.flags & G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES);
	EXPECT_TRUE(held.flags & G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START);

	// The answer's wait is set when the request leaves (GDBus's reply
	// time-out when it was asked): from here, the daemon's own.
	power_control_set_answer_times(10000, 20000);
	real_ops.new_for_bus(held.flags, held.bus_name.c_str(), held.path.c_str(),
	                     held.interface_name.c_str(), held.done, held.data);
	ASSERT_TRUE(pump_until([&] { return !irc.grants.empty(); }));
	EXPECT_EQ(std::vector<uint32_t>{16384}, irc.grants);
	std::vector<std::string> expected = {register_call("irc"), request_call("irc", "control", "1.0")};
	EXPECT_EQ(expected, service.calls());
	EXPECT_EQ(std::vector<int>{300 + 600}, held.request_timeouts);

	service.stop();
	service.start();
	EXPECT_TRUE(service_got(register_call("irc")));
}

// A service that came back under a new owner while the client did not hear
// of it (here the proxy's owner watch is cut): the next call finds the new
// owner with a proxy made again, and the consumer registers before its
// request reaches it. Granted, with nothing refused.
TEST_F(PowerControl, ANewOwnerFoundByANewProxyIsRegisteredWithFirst)
{
	power_control_deinit();
	dbus_proxy_ops saved = *dbus_proxy_default_ops();
	dbus_proxy_default_ops()->watch_owner = [](GDBusProxy *, GCallback, gpointer) -> gulong { return 0; };
	EXPECT_EQ(1, power_control_init());
	*dbus_proxy_default_ops() = saved;
	Consumer irc("irc", 16384);
	power_control_register_consumer(&irc.c);
	power_control_request(&irc.c);
	ASSERT_TRUE(pump_until([&] { return irc.grants.size() == 1; }));

	service.stop();
	service.start();
	// The owner's change reaches the proxy (not the client).
	drain();
	log.clear();
	irc.c.granted = 0;
	power_control_request(&irc.c);
	ASSERT_TRUE(pump_until([&] { return irc.grants.size() == 2; }));
	EXPECT_EQ(16384u, irc.grants.back());
	std::vector<std::string> expected = {register_call("irc"), request_call("irc", "control", "1.0")};
	EXPECT_EQ(expected, service.calls());
	EXPECT_EQ("", log.text(DEBUG_WARNING));
}

/* Answers that come late, never or all at once ------------------------------------------------ */

// One step of a timeline. The client's timers run only while the test runs
// the main loop, so each step happens where the row puts it.
enum class Op {
	Times,    // the client's answer time-out and late window from now on (ms)
	Ask,      // the consumer asks for 1.5 W
	Off,      // the consumer gives its power back
	Sent,     // wait: the service has got n RequestPowers
	Held,     // what is ready has run, and the service has still got only n
	TimedOut, // wait: the consumer's n-th request has completed (with nothing)
	Answer,   // the service answers the oldest request it keeps
	Refuse,   // the service refuses the oldest request it keeps (an error reply)
	Drop,     // the service never answers the oldest request it keeps
	Pass,     // at least n ms pass, the main loop running
	GiveBack, // wait: the service has got n RequestPowers, the last an "off" of the client's own
	Forgo,    // the consumer comes to want no power, and asks nothing
	Again,    // the service sends an answer again (a SetPower that answers no request)
	// Another process takes the service's name, in the row's mode, while the
	// client has not yet heard of it: what it sends meanwhile goes to the
	// old owner, which is gone.
	Replace,
	// The service goes, and the client hears of it; the bus starts a new
	// one, in the row's mode, when it is next asked to.
	Vanish,
	Started,    // wait: the bus has started the service; the test steers that one
	Registered, // wait: the service has got the consumer's Register
	// wait: as Registered, and nothing reached the service before it
	RegisteredFirst,
	// The proxy the client makes next (again, once a call failed on the one
	// it has) is held back: what the client sends meanwhile waits in the
	// link, which knows the service's owner all along.
	HoldProxy,
	Holding,   // wait: the client waits for the held-back proxy
	MakeProxy, // the held-back proxy is made: what waited in the link leaves
};

struct Step {
	Op op;
	unsigned n = 0;    // Times: answer ms; Sent, Held, TimedOut: the count; Pass: ms
	unsigned late = 0; // Times: late window ms
	double watts = -1; // Answer: the grant (negative: what was asked)
	unsigned completes =
	    0; // Answer: how many answers the consumer has had, this one included (0: it had none)
	uint32_t kept = 0;      // Answer: what the consumer believes it holds afterwards
	const char *reply = ""; // Answer: what the service's SetPower got back
};

Step times(unsigned answer_ms, unsigned late_ms)
{
	return {Op::Times, answer_ms, late_ms};
}
Step op(Op o, unsigned n = 0)
{
	return {o, n};
}
Step answer(double watts, unsigned completes, uint32_t kept, const char *reply = "")
{
	return {Op::Answer, 0, 0, watts, completes, kept, reply};
}
// Completes nothing (unless a request waits in the link: the reply is then
// ""), and leaves the consumer believing it holds kept.
Step again(double watts, uint32_t kept, const char *reply = "com.tovi.ImageControl.Error: nothing requested")
{
	return {Op::Again, 0, 0, watts, 0, kept, reply};
}

struct Timeline {
	const char *what;
	const char *mode; // the service's: "hold" acknowledges each request, "mute" nothing
	std::vector<Step> steps;
	// A request waits for a proxy made again (the name has no owner).
	bool proxy_again = false;
};

const uint32_t W15 = 24576; // 1.5 W
// Short enough to wait for, long enough never to end inside a step; a late
// window that must still be open at the next step's check is "owed" long.
const unsigned quick = 300, owed = 6000, never = 120000;

size_t count_of(const std::vector<std::string> &calls, const std::string &prefix)
{
	return (size_t)std::count_if(calls.begin(), calls.end(),
	                             [&](const std::string &c) { return c.rfind(prefix, 0) == 0; });
}

// SetPower names no request: which request each answer completes, and what
// the consumer keeps, when answers come late, never, or all at once. The
// rule: an "off" keeps nothing; a grant counts only when it cannot be the
// answer to a request sent before the last "off"; an answer that completes
// nothing is taken as the late answer of a request that timed out (and the
// consumer keeps no more than it grants). A reply GDBus gave up on is no
// refusal: the consumer registers once, nothing says "refused", and the
// client proxy made at the start serves on (a reply that did not come in
// GDBus's time says nothing of the proxy).
TEST_F(PowerControl, WhichRequestEachAnswerCompletes)
{
	const Timeline rows[] = {
	    {"answered in time",
	     "hold",
	     {times(never, never), op(Op::Ask), op(Op::Sent, 1), answer(1.5, 1, W15)}},
	    // Giving power back keeps nothing, whatever the answer says; what the
	    // service may hold goes back with an "off" of the client's own, once
	    // (its grant asks for no other). The next request is asked of the
	    // service.
	    {"an off answered with a grant",
	     "hold",
	     {times(never, never), op(Op::Ask), op(Op::Sent, 1), answer(1.5, 1, W15), op(Op::Off),
	      op(Op::Sent, 2), answer(1.5, 2, 0), op(Op::GiveBack, 3), answer(1.5, 0, 0), op(Op::Held, 3),
	      op(Op::Ask), op(Op::Sent, 4), answer(1.5, 3, W15)}},
	    // The first "control" answered after its late window, every later
	    // request after 6 s: the late answer completes the second request (the
	    // service granted the filter's power, and nothing gave it back since);
	    // the second's answer completes the "off" after the move and leaves
	    // nothing; the service may hold what that granted, so the client sends
	    // an "off" of its own, which the "off"'s answer completes; its own
	    // completes nothing; the next "control" is asked of the service.
	    {"28 s late, then 6 s each",
	     "hold",
	     {times(quick, owed), op(Op::Ask), op(Op::Sent, 1), op(Op::TimedOut, 1), times(never, never),
	      op(Op::Ask), op(Op::Held, 1), op(Op::Sent, 2), answer(1.5, 2, W15), op(Op::Off),
	      op(Op::Sent, 3), answer(1.5, 3, 0), op(Op::GiveBack, 4), answer(0, 0, 0), answer(0, 0, 0),
	      op(Op::Ask), op(Op::Sent, 5), answer(1.5, 4, W15)}},
	    // The rule's price for answers later than the late window: the
	    // start's "control" granted after it, the night's own request denied
	    // after it was sent. The late grant is taken for the night's request
	    // (the filter moves on it); the denial, which completes nothing, then
	    // leaves the filter holding nothing.
	    {"a late grant taken for the next control, whose own answer denies",
	     "hold",
	     {times(quick, owed), op(Op::Ask), op(Op::Sent, 1), op(Op::TimedOut, 1), times(never, never),
	      op(Op::Ask), op(Op::Held, 1), op(Op::Sent, 2), answer(1.5, 2, W15), answer(0, 0, 0),
	      op(Op::Held, 2)}},
	    // The rule's other price: one answer lost for good, the next request
	    // is granted. The first grant after the "off" counts for nothing, as
	    // it may be the "off"'s own answer (the "off"'s may have been the
	    // lost one's), until the lost answer is forgotten; the next request's
	    // counts.
	    {"lost once, then prompt",
	     "hold",
	     {times(quick, 2 * quick), op(Op::Ask), op(Op::Sent, 1), op(Op::TimedOut, 1), times(never, never),
	      op(Op::Ask), op(Op::Sent, 2), op(Op::Drop), answer(-1, 2, W15), op(Op::Off), op(Op::Sent, 3),
	      answer(0, 3, 0), op(Op::Ask), op(Op::Sent, 4), answer(-1, 4, 0), op(Op::Ask), op(Op::Sent, 5),
	      answer(-1, 5, W15)}},
	    // A service that hangs (neither replies nor answers) and then answers
	    // every request at once; GDBus gives up on the replies meanwhile.
	    {"a hang answered at once",
	     "mute",
	     {times(quick, 2 * quick), op(Op::Ask), op(Op::Sent, 1), op(Op::TimedOut, 1), op(Op::Ask),
	      op(Op::Sent, 2), op(Op::TimedOut, 2), times(never, never), op(Op::Ask), op(Op::Sent, 3),
	      answer(1.5, 3, W15), answer(1.5, 0, W15), answer(1.5, 0, W15), op(Op::Off), op(Op::Sent, 4),
	      answer(0, 4, 0)}},
	    // The answer to a request from before an "off" that timed out must not
	    // move the filter: the service may take the power back first.
	    {"a stale grant after an unanswered off",
	     "hold",
	     {times(quick, 2 * quick), op(Op::Ask),       op(Op::Sent, 1), op(Op::TimedOut, 1),
	      times(never, never),     op(Op::Ask),       op(Op::Sent, 2), answer(1.5, 2, W15),
	      times(quick, 2 * quick), op(Op::Off),       op(Op::Sent, 3), op(Op::TimedOut, 3),
	      times(never, never),     op(Op::Ask),       op(Op::Sent, 4), answer(1.5, 4, 0),
	      answer(0, 0, 0),         answer(1.5, 0, 0), op(Op::Ask),     op(Op::Sent, 5),
	      answer(1.5, 5, W15)}},
	    // The refusal of a request that timed out, while its answer is still
	    // owed: no answer will come, and the request queued meanwhile goes.
	    {"a late refusal while owed",
	     "mute",
	     {times(quick, never), op(Op::Ask), op(Op::Sent, 1), op(Op::TimedOut, 1), times(never, never),
	      op(Op::Ask), op(Op::Held, 1), op(Op::Refuse), op(Op::Sent, 2), answer(1.5, 2, W15)}},
	    // Two answers the service lost for good, then a request answered: the
	    // answer may be the first lost one's, so that request's own answer is
	    // owed in its place, as long as it would be had it got none (here
	    // long). The second is no longer waited for twelve times its answer
	    // time and late window (here 50 and 100 ms) after. After the next
	    // "off" the one answer still owed costs the first grant; the next
	    // moves the filter again.
	    {"answers lost for good are forgotten after a while",
	     "hold",
	     {times(50, 100),      op(Op::Ask),        op(Op::Sent, 1),     op(Op::TimedOut, 1),
	      op(Op::Ask),         op(Op::Sent, 2),    op(Op::TimedOut, 2), op(Op::Pass, 300),
	      times(never, never), op(Op::Ask),        op(Op::Sent, 3),     op(Op::Drop),
	      op(Op::Drop),        answer(-1, 3, W15), op(Op::Pass, 2000),  op(Op::Off),
	      op(Op::Sent, 4),     answer(0, 4, 0),    op(Op::Ask),         op(Op::Sent, 5),
	      answer(-1, 5, 0),    op(Op::Ask),        op(Op::Sent, 6),     answer(-1, 6, W15)}},
	    // A service that grants every "off" and sends each answer twice: the
	    // client's own "off" goes once, and no answer that comes while
	    // nothing waits sends another; the consumer asking again starts
	    // afresh.
	    {"an off granted, every answer sent twice",
	     "hold",
	     {times(never, never), op(Op::Ask), op(Op::Sent, 1), answer(1.5, 1, W15), again(1.5, W15),
	      op(Op::Off), op(Op::Sent, 2), answer(1.5, 2, 0), op(Op::GiveBack, 3), answer(1.5, 0, 0),
	      again(1.5, 0), op(Op::Held, 3), again(1.5, 0), op(Op::Held, 3), op(Op::Ask), op(Op::Sent, 4),
	      answer(1.5, 3, W15)}},
	    // A request sent while another process took the name, before the
	    // client heard of it, went to the old owner's unique name: the bus
	    // answers that it is gone, and the new owner, which never got it, gets
	    // it once, after the registration.
	    {"a request to an owner that has gone reaches the next one once",
	     "hold",
	     {times(never, never), op(Op::Replace), op(Op::Ask), op(Op::Sent, 1), op(Op::Registered),
	      answer(1.5, 1, W15), op(Op::Held, 1)}},
	    // The client's own "off" waits in the link (a late refusal broke the
	    // proxy, which is made again) when the owner sends a SetPower, which
	    // completes it; it leaves after, and its answer, owed by that owner,
	    // is the first to come: the next "control" keeps nothing of it, and
	    // that one's own answer, owed in its place, completes nothing.
	    {"an off completed while it waited for the link, answered after it left",
	     "mute",
	     {times(never, never), op(Op::Ask),       op(Op::Sent, 1),     answer(1.5, 1, W15),
	      times(quick, never), op(Op::Off),       op(Op::Sent, 2),     op(Op::TimedOut, 2),
	      op(Op::HoldProxy),   op(Op::Refuse),    op(Op::Holding),     again(1.5, 0, ""),
	      op(Op::Held, 2),     op(Op::MakeProxy), op(Op::GiveBack, 3), times(never, never),
	      op(Op::Ask),         op(Op::Sent, 4),   answer(1.5, 3, 0),   answer(1.5, 0, 0),
	      op(Op::Ask),         op(Op::Sent, 5),   answer(1.5, 4, W15)}},
	    // With no owner known, the client asks the bus to start the service
	    // and sends the request to the owner the bus names, after the
	    // registration that hearing of that owner sends: the new owner gets
	    // it once.
	    {"a request that started the service reaches it once",
	     "hold",
	     {times(never, never), op(Op::Vanish), op(Op::Ask), op(Op::Started), op(Op::Sent, 1),
	      op(Op::RegisteredFirst), answer(1.5, 1, W15), op(Op::Held, 1)},
	     true},
	};
	for (const Timeline &row : rows) {
		SCOPED_TRACE(row.what);
		service.stop();
		power_control_deinit();
		service.start();
		init_client();
		service.set_mode(row.mode);
		log.clear();
		Consumer irc("irc", W15);
		power_control_register_consumer(&irc.c);
		unsigned asked = 0;
		for (size_t i = 0; i < row.steps.size(); i++) {
			const Step &st = row.steps[i];
			SCOPED_TRACE("step " + std::to_string(i + 1));
			switch (st.op) {
			case Op::Times:
				power_control_set_answer_times(st.n, st.late);
				break;
			case Op::Ask:
			case Op::Off:
				irc.c.requested = st.op == Op::Ask ? (int32_t)W15 : 0;
				asked++;
				ASSERT_EQ(1, power_control_request(&irc.c));
				break;
			case Op::Sent:
				ASSERT_TRUE(pump_until([&] {
					return count_of(service.calls(), "RequestPower") == st.n;
				})) << service.calls().size();
				break;
			case Op::Held:
				drain();
				EXPECT_EQ(st.n, count_of(service.calls(), "RequestPower"));
				break;
			case Op::TimedOut:
				ASSERT_TRUE(pump_until([&] { return irc.grants.size() == st.n; }));
				EXPECT_EQ(0u, irc.grants.back());
				break;
			case Op::Answer: {
				size_t before = irc.grants.size();
				EXPECT_EQ(st.reply, service.answer_oldest(st.watts));
				drain();
				if (st.completes) {
					ASSERT_EQ(st.completes, irc.grants.size())
					    << "completed another request";
					EXPECT_EQ(st.kept, irc.grants.back());
				} else {
					EXPECT_EQ(before, irc.grants.size()) << "completed a request";
				}
				EXPECT_EQ(st.kept, irc.c.granted);
				break;
			}
			case Op::Refuse:
				service.refuse_oldest();
				break;
			case Op::Drop:
				service.drop_oldest();
				break;
			case Op::Pass:
				pump_for((int)st.n);
				break;
			case Op::GiveBack:
				asked++;
				ASSERT_TRUE(pump_until([&] {
					return count_of(service.calls(), "RequestPower") == st.n;
				})) << service.calls().size();
				EXPECT_EQ(request_call("irc", "off", "0.0"), service.last_call());
				break;
			case Op::Forgo:
				irc.c.requested = 0;
				break;
			case Op::Again:
				EXPECT_EQ(st.reply, unsolicited_set_power("irc", st.watts));
				drain();
				EXPECT_EQ(st.kept, irc.c.granted);
				break;
			case Op::Replace:
				service.stop();
				service.start();
				service.set_mode(row.mode);
				break;
			case Op::Vanish:
				service.stop();
				let_bus_start_service(row.mode);
				heard_all();
				break;
			case Op::Started:
				ASSERT_TRUE(pump_until(
				    [] { return bus_has_owner("com.tovi.PowerControl.Consumer"); }, 120000));
				service.adopt();
				let_no_service_start();
				break;
			case Op::Registered:
				ASSERT_TRUE(service_got(register_call("irc")));
				break;
			case Op::RegisteredFirst:
				ASSERT_TRUE(service_got(register_call("irc")));
				EXPECT_EQ(register_call("irc"), service.calls().front());
				break;
			case Op::HoldProxy:
				hold_proxy = true;
				break;
			case Op::Holding:
				ASSERT_TRUE(pump_until([] { return held_proxy.done != nullptr; }));
				break;
			case Op::MakeProxy:
				ASSERT_NE(nullptr, held_proxy.done);
				make_held_proxy();
				break;
			}
		}
		std::vector<std::string> calls = service.calls();
		EXPECT_EQ(asked, count_of(calls, "RequestPower"))
		    << "a request completed without the service";
		EXPECT_EQ(1u, count_of(calls, "Register")) << "registered again";
		EXPECT_EQ(std::string::npos, log.text().find("refused")) << log.text();
		bool refused = std::any_of(row.steps.begin(), row.steps.end(),
		                           [](const Step &st) { return st.op == Op::Refuse; });
		if (!refused && !row.proxy_again) {
			EXPECT_EQ(1, proxies_made) << "the client proxy was made again";
		}
		power_control_unregister_consumer(&irc.c);
		power_control_set_answer_times(10000, 20000);
	}
}

TEST_F(PowerControl, WithoutAClientNothingIsQueued)
{
	power_control_deinit();
	Consumer irc("irc", 16384);
	EXPECT_EQ(0, power_control_request(&irc.c));
	EXPECT_NE(std::string::npos, log.text().find("power control: no proxy\n")) << log.text();
	EXPECT_EQ(0, power_control_set_power(1.0));
	init_client();
}

/* The client on a clock of the test's, against a scripted link --------------------------------- */

// The client's operations, played by the test: a clock it moves, the
// client's main-loop sources run when it passes their time, and the calls
// kept for the test to answer.
struct Seam {
	int64_t now = 1000 * G_USEC_PER_SEC;
	std::map<guint, std::tuple<int64_t, GSourceFunc, gpointer>> sources;
	guint next = 1;
	struct Call {
		std::string what;
		power_control_result_fn result;
		void *data;
		std::string to; // the unique name it was handed for, "" for none
		power_control_sent_fn sent;
		bool left;
		std::string went; // where it went once it left
	};
	std::vector<Call> calls;
	std::string owner = ":1.7";
	// While set, a call waits in the link (as while the link makes its
	// proxy) until leave_all.
	bool hold = false;
	void (*owner_news)(void) = nullptr;

	// It goes where it was handed for, or to the owner there is now.
	void leave(size_t i)
	{
		Call &c = calls[i];
		c.left = true;
		c.went = c.to.empty() ? owner : c.to;
		std::string went = c.went;
		c.sent(c.data, went.empty() ? nullptr : went.c_str());
	}
	void leave_all()
	{
		for (size_t i = 0; i < calls.size(); i++)
			if (!calls[i].left)
				leave(i);
	}
	// The client is told that the name has that owner.
	void owner_is(const char *name)
	{
		owner = name;
		owner_news();
	}
	// Each call that left, and the owner it went to: "RequestPower (...) to :1.7".
	std::vector<std::string> sendings() const
	{
		std::vector<std::string> out;
		for (const Call &c : calls)
			if (c.left)
				out.push_back(c.what + " to " + c.went);
		return out;
	}

	// Runs what falls due up to that time, in the order it falls due.
	void advance_ms(int64_t ms)
	{
		int64_t until = now + ms * 1000;
		for (;;) {
			auto first = sources.end();
			for (auto s = sources.begin(); s != sources.end(); ++s)
				if (first == sources.end() ||
				    std::get<0>(s->second) < std::get<0>(first->second))
					first = s;
			if (first == sources.end() || std::get<0>(first->second) > until)
				break;
			auto [due, fn, data] = first->second;
			sources.erase(first);
			now = std::max(now, due);
			fn(data);
		}
		now = until;
	}
};
Seam seam;

guint seam_source(int64_t delay_us, GSourceFunc fn, gpointer data)
{
	seam.sources[seam.next] = {seam.now + delay_us, fn, data};
	return seam.next++;
}

const power_control_ops seam_ops = {
    [](void (*new_owner)(void)) -> void * {
	    seam.owner_news = new_owner;
	    return &seam;
    },
    [](void *) {},
    [](void *, const char *, GVariant *parameters) { g_variant_unref(g_variant_ref_sink(parameters)); },
    [](void *, const char *to, const char *method, GVariant *parameters, int, power_control_result_fn result,
       power_control_sent_fn sent, void *data) -> int {
	    g_variant_ref_sink(parameters);
	    char *printed = g_variant_print(parameters, FALSE);
	    seam.calls.push_back(
	        {std::string(method) + " " + printed, result, data, to ? to : "", sent, false, ""});
	    g_free(printed);
	    g_variant_unref(parameters);
	    if (!seam.hold)
		    seam.leave(seam.calls.size() - 1);
	    return 1;
    },
    [](void *) -> char * { return seam.owner.empty() ? nullptr : g_strdup(seam.owner.c_str()); },
    []() -> int64_t { return seam.now; },
    [](guint ms, GSourceFunc fn, gpointer data) { return seam_source((int64_t)ms * 1000, fn, data); },
    [](GSourceFunc fn, gpointer data) { return seam_source(0, fn, data); },
    [](guint id) { seam.sources.erase(id); },
};

class PowerControlSeam : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		seam = Seam();
		power_control_set_ops(&seam_ops);
		power_control_init();
	}
	void TearDown() override
	{
		power_control_deinit();
		power_control_set_ops(nullptr);
		power_control_set_answer_times(10000, 20000);
	}
	LogCapture log;
};

// The answers still waited for after their late window are at most 32: the
// 32nd is kept, the 33rd drops the oldest. Each is waited for 12 times the
// answer time and late window it had (here 30 s: 6 min), each forgotten 2 ms
// after the one before.
TEST_F(PowerControlSeam, AtMostThirtyTwoAnswersAreOwed)
{
	for (unsigned owed : {32u, 33u}) {
		SCOPED_TRACE(owed);
		TearDown();
		SetUp();
		Consumer irc("irc", 16384);
		power_control_register_consumer(&irc.c);
		int64_t first_forgotten = 0;
		for (unsigned i = 0; i < owed; i++) {
			power_control_set_answer_times(1, 1);
			power_control_request(&irc.c);
			seam.advance_ms(1); // no answer in its time
			power_control_set_answer_times(10000, 20000);
			seam.advance_ms(1); // nor in its late window
			if (i == 0)
				first_forgotten = seam.now + 360 * G_USEC_PER_SEC;
		}
		ASSERT_EQ(owed, seam.calls.size());
		ASSERT_EQ(owed, irc.grants.size());
		int64_t oldest = first_forgotten + (owed - 32) * 2000;
		EXPECT_EQ(oldest, power_control_owed_until());
		for (unsigned i = 0; i < 32; i++)
			EXPECT_EQ(1, power_control_set_power(1.5)) << i;
		EXPECT_EQ(0, power_control_set_power(1.5)) << "more answers owed than 32";
		EXPECT_EQ(0, power_control_owed_until());
	}
}

// Answers come in the order their requests left: one that comes while
// answers are owed is the oldest owed one's, whichever request it completes
// (the late one or the one waiting), and that request's own answer stays
// owed in its place, until the end of its late window plus 12 times its
// answer time and late window (here 30 s and 6 min), not until the clock of
// the answer that came.
TEST_F(PowerControlSeam, AnAnswerTakesTheOldestOwedPlace)
{
	const int64_t S = G_USEC_PER_SEC;
	const struct {
		const char *what;
		int64_t answer_after_ms; // the second request's answer, after it left
		std::vector<uint32_t> grants;
	} rows[] = {{"completing the request in its late window", 15000, {0, 0, 24576}},
	            {"completing the request that waits for its answer", 5000, {0, 24576}}};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		TearDown();
		SetUp();
		Consumer irc("irc", 24576);
		power_control_register_consumer(&irc.c);
		power_control_request(&irc.c);
		int64_t first = seam.now;
		seam.advance_ms(30000); // no answer in its time nor in its late window
		EXPECT_EQ(first + 390 * S, power_control_owed_until());
		power_control_request(&irc.c);
		int64_t second = seam.now;
		ASSERT_EQ(2u, seam.calls.size());
		seam.advance_ms(row.answer_after_ms);
		EXPECT_EQ(1, power_control_set_power(1.5));
		EXPECT_EQ(row.grants, irc.grants);
		EXPECT_EQ(second + 390 * S, power_control_owed_until());
		// Past the first request's clock, the answer still owed is waited for.
		seam.advance_ms((first + 390 * S - seam.now) / 1000 + 1);
		EXPECT_EQ(second + 390 * S, power_control_owed_until());
		EXPECT_EQ(1, power_control_set_power(1.5)) << "the owed answer was forgotten";
		EXPECT_EQ(0, power_control_owed_until());
		power_control_unregister_consumer(&irc.c);
	}
}

// Only the answers owed from before the last "off", and its own, keep no
// grant: once those are forgotten, a grant counts, however many answers to
// requests sent after the "off" are owed.
TEST_F(PowerControlSeam, AfterAnOffOnlyTheAnswersOwedUpToItKeepNothing)
{
	const int64_t S = G_USEC_PER_SEC;
	Consumer irc("irc", 24576);
	power_control_register_consumer(&irc.c);
	int64_t start = seam.now;
	for (int32_t asked : {24576, 0, 24576}) { // "control", "off", "control", none answered
		irc.c.requested = asked;
		power_control_request(&irc.c);
		seam.advance_ms(30000);
	}
	ASSERT_EQ(3u, seam.calls.size());
	EXPECT_EQ("RequestPower ('irc', 'off', 0.0)", seam.calls[1].what);
	// The "control" before the "off", and the "off", forgotten; the last
	// "control" still owed.
	seam.advance_ms((start + 30 * S + 390 * S - seam.now) / 1000);
	EXPECT_EQ(start + 60 * S + 390 * S, power_control_owed_until());
	power_control_request(&irc.c);
	ASSERT_EQ(4u, seam.calls.size());
	EXPECT_EQ(1, power_control_set_power(1.5));
	EXPECT_EQ(24576u, irc.grants.back());
	EXPECT_EQ(std::string::npos, log.text().find("may answer an earlier request")) << log.text();
	power_control_unregister_consumer(&irc.c);
}

// An "off" of the client's own for power the service may hold goes again when
// it was refused, in its answer time or after it (an answer time and late
// window later), or got no answer in its late window (then at once): only an
// answer keeps the client from sending another until the consumer asks.
TEST_F(PowerControlSeam, AGiveBackRefusedOrUnansweredGoesAgain)
{
	enum class End { RefusedInTime, RefusedLate, Unanswered };
	struct Row {
		const char *what;
		End end;
		int64_t again_ms; // after the give-back left
	};
	const Row rows[] = {
	    {"refused in its answer time", End::RefusedInTime, 30000},
	    {"refused in its late window", End::RefusedLate, 10000 + 30000},
	    {"not answered in its late window", End::Unanswered, 30000},
	};
	const std::string off = "RequestPower ('irc', 'off', 0.0)";
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		TearDown();
		SetUp();
		Consumer irc("irc", 16384);
		power_control_register_consumer(&irc.c);
		power_control_request(&irc.c);
		EXPECT_EQ(1, power_control_set_power(1.0));
		irc.c.requested = 0;
		power_control_request(&irc.c);
		// The "off" answered with a grant: the service may hold it still.
		EXPECT_EQ(1, power_control_set_power(1.0));
		seam.advance_ms(0);
		ASSERT_EQ(3u, seam.calls.size());
		EXPECT_EQ(off, seam.calls[2].what);
		int64_t left = seam.now;
		GError *refusal =
		    g_dbus_error_new_for_dbus_error("com.tovi.PowerControl.Error.Refused", "request refused");
		if (row.end == End::RefusedInTime)
			seam.calls[2].result(seam.calls[2].data, nullptr, refusal);
		if (row.end == End::RefusedLate) {
			seam.advance_ms(10000);
			seam.calls[2].result(seam.calls[2].data, nullptr, refusal);
		}
		g_error_free(refusal);
		seam.advance_ms(row.again_ms - 1 - (seam.now - left) / 1000);
		EXPECT_EQ(3u, seam.calls.size()) << "went again early";
		seam.advance_ms(1);
		ASSERT_EQ(4u, seam.calls.size()) << "did not go again";
		EXPECT_EQ(off, seam.calls[3].what);
		power_control_unregister_consumer(&irc.c);
	}
}

// A request that waited in the link when the client was told of a new owner
// leaves for the owner it was handed for all the same, which owes its answer
// should it take the name back: an "off" given up at the new owner (nothing
// is held there) makes that owner's first answer keep nothing, and a
// "control" sent to the new owner too is not sent to the old one again, its
// answer there completing it. So too when the old owner has the name back
// before either copy left: the copy on its way to it is owed from when it
// leaves, and the one on its way to the owner between goes there all the
// same. A copy the old owner refused counts as none: it gets the request
// again.
TEST_F(PowerControlSeam, ARequestThatLeftForAnOldOwnerIsOwedByIt)
{
	const int64_t S = G_USEC_PER_SEC;
	const struct {
		const char *what;
		int32_t asks;                  // while its request waits in the link
		bool back_before_leaving;      // the old owner's news before the copies leave
		bool old_refuses;              // its copy, before it has the name back
		std::vector<std::string> sent; // once the old owner has the name back
		std::vector<uint32_t> grants;  // once it answered, with 2 W
		bool owes;                     // the answer of a request of its own, after
	} rows[] = {
	    {"an off",
	     0,
	     false,
	     false,
	     {"RequestPower ('irc', 'control', 1.5) to :1.7", "RequestPower ('irc', 'off', 0.0) to :1.7"},
	     {24576, 0, 0},
	     true},
	    {"a control",
	     32768,
	     false,
	     false,
	     {"RequestPower ('irc', 'control', 1.5) to :1.7", "RequestPower ('irc', 'control', 2.0) to :1.7",
	      "RequestPower ('irc', 'control', 2.0) to :1.8"},
	     {24576, 32768},
	     false},
	    {"a control, the old owner back before either copy left",
	     32768,
	     true,
	     false,
	     {"RequestPower ('irc', 'control', 1.5) to :1.7", "RequestPower ('irc', 'control', 2.0) to :1.7",
	      "RequestPower ('irc', 'control', 2.0) to :1.8"},
	     {24576, 32768},
	     false},
	    {"a control the old owner refused",
	     32768,
	     false,
	     true,
	     {"RequestPower ('irc', 'control', 1.5) to :1.7", "RequestPower ('irc', 'control', 2.0) to :1.7",
	      "RequestPower ('irc', 'control', 2.0) to :1.8", "RequestPower ('irc', 'control', 2.0) to :1.7"},
	     {24576, 32768},
	     false},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		TearDown();
		SetUp();
		Consumer irc("irc", 24576);
		power_control_register_consumer(&irc.c);
		power_control_request(&irc.c);
		EXPECT_EQ(1, power_control_set_power(1.5));
		seam.hold = true;
		irc.c.requested = row.asks;
		power_control_request(&irc.c);
		seam.owner_is(":1.8");
		if (row.back_before_leaving)
			seam.owner_is(":1.7");
		seam.hold = false;
		seam.leave_all();
		if (row.old_refuses) {
			GError *refusal = g_dbus_error_new_for_dbus_error(
			    "com.tovi.PowerControl.Error.Refused", "request refused");
			seam.calls[1].result(seam.calls[1].data, nullptr, refusal);
			g_error_free(refusal);
		}
		if (!row.back_before_leaving)
			seam.owner_is(":1.7");
		EXPECT_EQ(row.sent, seam.sendings());
		if (!power_control_pending(&irc.c)) {
			irc.c.requested = 32768;
			power_control_request(&irc.c);
		}
		EXPECT_EQ(1, power_control_set_power(2.0));
		EXPECT_EQ(row.grants, irc.grants);
		EXPECT_EQ(row.owes ? seam.now + 390 * S : 0, power_control_owed_until());
		power_control_unregister_consumer(&irc.c);
	}
}

// "Refused" is said only of a refusal by the service; a call that found no
// service (none owns the name, or the owner it went to, or no way to the
// bus) says so. Either completes as nothing.
TEST_F(PowerControlSeam, ARequestThatFoundNoServiceIsNotRefused)
{
	struct Row {
		const char *what;
		GError *(*error)(void);
		const char *owner;
		const char *said;
	};
	const Row rows[] = {
	    {"service unknown",
	     [] { return g_error_new_literal(G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, "gone"); }, ":1.7",
	     "no power service was found (gone)"},
	    {"name without owner",
	     [] { return g_error_new_literal(G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER, "no owner"); },
	     ":1.7", "no power service was found (no owner)"},
	    {"no connection",
	     [] {
		     return g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
		                                "no connection to service x");
	     },
	     ":1.7", "no power service was found (no connection to service x)"},
	    {"a local failure while the service has an owner",
	     [] { return g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "Cannot invoke method"); },
	     ":1.7", "the power service refused it (Cannot invoke method)"},
	    {"a refusal",
	     [] {
		     return g_dbus_error_new_for_dbus_error("com.tovi.PowerControl.Error.Refused",
		                                            "request refused");
	     },
	     ":1.7",
	     "the power service refused it (GDBus.Error:com.tovi.PowerControl.Error.Refused: request "
	     "refused)"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		TearDown();
		SetUp();
		log.clear();
		seam.owner = row.owner;
		Consumer irc("irc", 16384);
		power_control_register_consumer(&irc.c);
		power_control_request(&irc.c);
		ASSERT_EQ(1u, seam.calls.size());
		GError *error = row.error();
		seam.calls[0].result(seam.calls[0].data, nullptr, error);
		g_error_free(error);
		EXPECT_EQ(std::vector<uint32_t>{0}, irc.grants);
		EXPECT_EQ("power control: irc asked for 1.00 W; " + std::string(row.said) +
		              ", taken as 0 W\n",
		          log.text(DEBUG_WARNING));
		power_control_unregister_consumer(&irc.c);
	}
}

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	::testing::AddGlobalTestEnvironment(new BusThatStartsServices);
	return RUN_ALL_TESTS();
}
