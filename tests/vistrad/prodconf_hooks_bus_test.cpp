// The hooks that ask outside services: lens type from the stand-in optics
// service and the iris start temperature from the stand-in temperature
// service, both on the test's private bus. The iris's own answers and the
// daemon's rebuild request are replaced at link time (--wrap). And every
// user of the client proxy against a peer that hangs: the hooks, the
// temperature limits and the power client.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/control.h"
#include "core/control_temperature.h"
#include "core/param_db.h"
#include "core/param_map.h"
#include "core/prodconf.h"
#include "core/prodconf_modules.h"
#include "core/prodconf_tree.h"
#include "core/stream_map.h"
#include "frontends/dbus_api/dbus_proxy.h"
#include "frontends/dbus_api/power_control.h"
#include "log_capture.h"
#include "optics/iris.h"
#include "platform/platform.h"
#include "platform/platform_vorsalind.h"
#include "power_service.h"
#include "step_recorder.h"
#include "temperature_service.h"

extern "C" {
void __wrap_daemon_request_stream_restart(void)
{
	calls.push_back("stream_restart");
}
int32_t __wrap_iris_get_temperature_sensor_id(iris *)
{
	return answer("sensor_id", 4);
}
int32_t __wrap_iris_get_lowest_operating_temperature(iris *, int *status)
{
	*status = answer("operating_status", 0);
	return answer("operating", -20 * 16384);
}
int __wrap_iris_set_temperature_status(iris *, int out_of_range)
{
	calls.push_back("out_of_range=" + std::to_string(out_of_range));
	return 0;
}
} // extern "C"

namespace
{

// The stand-in optics service, started with the lens types given; held:
// it keeps every property read unanswered until answer_held.
class OpticsService
{
      public:
	~OpticsService()
	{
		stop();
	}
	void start(std::vector<std::string> types, bool held = false)
	{
		std::vector<const char *> argv = {OPTICS_SIM};
		for (auto &t : types) {
			argv.push_back("--type");
			argv.push_back(t.c_str());
		}
		if (held)
			argv.push_back("--hold");
		argv.push_back(nullptr);
		process_.start(argv.data());
		unique_ = bus_name_owner("com.tovi.Optics2");
		ASSERT_FALSE(unique_.empty());
	}
	void stop()
	{
		process_.stop();
	}
	// Steering goes to the process, which keeps its unique name when it
	// gives up the service's.
	GVariant *control(const char *method, GVariant *args)
	{
		return bus_call(unique_.c_str(), "/sim/Optics", "sim.Optics.Control", method, args);
	}
	void call(const char *method, GVariant *args)
	{
		GVariant *reply = control(method, args);
		if (reply)
			g_variant_unref(reply);
	}
	// Every property read so far, as "channel,channel".
	std::string reads()
	{
		return bus_call_strings(unique_.c_str(), "/sim/Optics", "sim.Optics.Control", "GetReads");
	}
	uint32_t held()
	{
		return bus_call_count(unique_.c_str(), "/sim/Optics", "sim.Optics.Control", "CountHeld");
	}
	void answer_held()
	{
		call("AnswerHeld", nullptr);
	}

	void pause()
	{
		process_.pause();
	}
	void resume()
	{
		process_.resume();
	}
	void crash()
	{
		process_.crash();
	}

      private:
	StandInProcess process_;
	std::string unique_;
};

// How the owner a lens-type read is owed by leaves the optics service.
enum class Leaving {
	gives_the_name_up, // to a successor, and goes on answering
	dies,              // at once: the bus answers the read for it
};

class HooksBus : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(dbus_proxy_wait_for_bus(30000));
		calls.clear();
		answers.clear();
		param_map_init();
		ASSERT_NE(nullptr, param_db_init());
		param_db_set_default_stream(0);
		conf = prodconf_new();
		prodconf_register_modules(conf);
		plat = platform_vorsalind_create(nullptr, conf, 2);
		ASSERT_NE(nullptr, plat);
		engine = control_new(plat);
		ASSERT_NE(nullptr, engine);
	}
	void TearDown() override
	{
		control_free(engine);
		platform_destroy(plat);
		prodconf_free(conf);
		param_db_free();
		param_map_free();
		stream_map_free();
	}
	void run(const char *name, int32_t argument)
	{
		gboolean found = FALSE;
		prodconf_func f = prodconf_lookup_function(conf, name, &found);
		ASSERT_TRUE(found) << name;
		reinterpret_cast<prodconf_list_fn>(f)(conf, engine, argument);
	}
	std::string selected(int c)
	{
		std::string out;
		for (GList *l = conf->selected_modules[c]; l; l = l->next)
			out += (out.empty() ? "" : " ") + std::string(static_cast<const char *>(l->data));
		g_list_free_full(conf->selected_modules[c], g_free);
		conf->selected_modules[c] = nullptr;
		return out;
	}
	int32_t camblock_type(int32_t s)
	{
		int32_t v = INT32_MIN;
		param_get_int(159, s, &v);
		return v;
	}
	bool logged(const std::string &text)
	{
		return log.text().find(text) != std::string::npos;
	}
	void lens_type_owed_when_the_owner(Leaving how);

	LogCapture log;
	prodconf *conf = nullptr;
	platform *plat = nullptr;
	control *engine = nullptr;
};

// Each answer of the optics service, for both the lens block and the lens-type parameter.
TEST_F(HooksBus, OpticsTypeAnswers)
{
	OpticsService optics;
	optics.start({"0=e-KT", "1=Backfocus"});
	struct Case {
		const char *type; // null: the integer 7
		const char *block;
		int32_t param;
	} cases[] = {
	    {"e-KT", "camblock_ekt", 2},     {"Camblock", "camblock_cs", 1}, {"Backfocus", "camblock_cs", 3},
	    {"something", "camblock_cs", 0}, {nullptr, "camblock_cs", 0},
	};
	for (const auto &c : cases) {
		std::string what = c.type ? c.type : "(integer)";
		if (c.type)
			optics.call("SetType", g_variant_new("(is)", 1, c.type));
		else
			optics.call("SetIntegerType", g_variant_new("(ii)", 1, 7));
		log.clear();
		run("OPTICS_DETECTION_VENDREL", 256);
		EXPECT_EQ(c.block, selected(1)) << what;
		run("OPTICS_PARAMDATA_VENDREL", 256);
		EXPECT_EQ(c.param, camblock_type(256)) << what;
		EXPECT_EQ(c.type == nullptr, logged("Could not read optics type from vendrel\n")) << what;
	}
	// Channel 0 has its own object.
	run("OPTICS_PARAMDATA_VENDREL", 0);
	EXPECT_EQ(2, camblock_type(0));
	EXPECT_NE(std::string::npos, optics.reads().find("0"));

	// A channel without a lens object, then no service at all.
	optics.call("Remove", g_variant_new("(i)", 1));
	for (int round = 0; round < 2; round++) {
		log.clear();
		run("OPTICS_DETECTION_VENDREL", 256);
		EXPECT_EQ("camblock_cs", selected(1)) << round;
		param_set_int(159, 256, 1);
		run("OPTICS_PARAMDATA_VENDREL", 256);
		EXPECT_EQ(0, camblock_type(256)) << round;
		EXPECT_TRUE(logged("Could not read optics type from vendrel\n")) << round;
		optics.stop();
	}
}

// The lens-type parameter follows the optics service: read again when it
// comes after the hook, when it comes back with another lens, and taken
// late from one that hung through the hook's wait.
TEST_F(HooksBus, TheLensTypeIsReadAgainWhenTheOpticsServiceAppears)
{
	OpticsService optics;
	run("OPTICS_PARAMDATA_VENDREL", 256);
	EXPECT_EQ(0, camblock_type(256));
	optics.start({"1=e-KT"});
	EXPECT_TRUE(pump_until([&] { return camblock_type(256) == 2; }));

	optics.stop();
	optics.start({"0=Camblock", "1=Backfocus"});
	EXPECT_TRUE(pump_until([&] { return camblock_type(256) == 3; }));

	optics.pause();
	run("OPTICS_PARAMDATA_VENDREL", 0);
	EXPECT_EQ(0, camblock_type(0));
	optics.resume();
	EXPECT_TRUE(pump_until([&] { return camblock_type(0) == 1; }));
	EXPECT_EQ(3, camblock_type(256));
}

// The optics service's owner leaves while the lens-type read is owed by it:
// that read is not waited for, and changes nothing (no word, the parameter as
// it was, however long the service takes to come back); the next owner is
// read, and its answer decides. An old owner's answer, when it comes after
// all, is ignored.
void HooksBus::lens_type_owed_when_the_owner(Leaving how)
{
	OpticsService old_owner;
	old_owner.start({"1=e-KT"}, true);
	// The hook's own read runs out of time; the watch's first read is owed.
	run("OPTICS_PARAMDATA_VENDREL", 256);
	ASSERT_TRUE(pump_until([&] { return old_owner.held() == 2; }));
	while (g_main_context_iteration(nullptr, FALSE))
		;
	param_set_int(159, 256, 1);
	log.clear();

	if (how == Leaving::dies) {
		old_owner.crash();
		// The bus's answer for the dead owner reached this connection before
		// its word that the name has no owner, and is handled once the ready
		// sources ran.
		ASSERT_TRUE(pump_until([] { return !bus_has_owner("com.tovi.Optics2"); }));
		while (g_main_context_iteration(nullptr, FALSE))
			;
		EXPECT_EQ(1, camblock_type(256));
		EXPECT_FALSE(logged("Could not read optics type")) << log.text();
	} else {
		old_owner.call("ReleaseName", nullptr);
	}
	OpticsService successor;
	successor.start({"1=Backfocus"}, true);
	ASSERT_TRUE(pump_until([&] { return successor.held() == 1; }));
	// The old owner's read was dropped before the successor's left; what
	// its drop does is done once the ready sources ran.
	while (g_main_context_iteration(nullptr, FALSE))
		;
	EXPECT_EQ(1, camblock_type(256));
	EXPECT_FALSE(logged("Could not read optics type")) << log.text();

	if (how == Leaving::gives_the_name_up) {
		// Its answers reach this connection before the reply to the call
		// that released them.
		old_owner.answer_held();
		while (g_main_context_iteration(nullptr, FALSE))
			;
		EXPECT_EQ(1, camblock_type(256));
	}

	successor.answer_held();
	EXPECT_TRUE(pump_until([&] { return camblock_type(256) == 3; }));
	while (g_main_context_iteration(nullptr, FALSE))
		;
	EXPECT_EQ(3, camblock_type(256));
	EXPECT_EQ("1", successor.reads());
	EXPECT_FALSE(logged("Could not read optics type")) << log.text();
}

TEST_F(HooksBus, AHandOverWhileTheLensTypeIsOwedLeavesItToTheNewOwner)
{
	lens_type_owed_when_the_owner(Leaving::gives_the_name_up);
}

TEST_F(HooksBus, AnOwnerThatDiesWhileTheLensTypeIsOwedLeavesItToTheNextOwner)
{
	lens_type_owed_when_the_owner(Leaving::dies);
}

// The iris start-temperature check against each answer of the temperature service.
TEST_F(HooksBus, IrisStartTemperature)
{
	TemperatureService service;
	service.start(1, -20.0);
	iris *i = iris_new();
	i->type = 3;
	control_add_iris(engine, i, 0);

	// At the lowest operating temperature: in range, and a rebuild.
	run("CHECK_IRIS_START_TEMP", 0);
	EXPECT_EQ("out_of_range=0 stream_restart", join(calls));
	GVariant *reply = service.control("GetCalls", nullptr);
	ASSERT_NE(nullptr, reply);
	char **list = nullptr;
	g_variant_get(reply, "(^as)", &list);
	ASSERT_NE(nullptr, list);
	ASSERT_NE(nullptr, list[0]);
	EXPECT_STREQ("4,Celsius", list[0]);
	g_strfreev(list);
	g_variant_unref(reply);

	// Just below: out of range.
	calls.clear();
	service.set_temperature(4, -20.001);
	run("CHECK_IRIS_START_TEMP", 0);
	EXPECT_EQ("out_of_range=1", join(calls));

	// Far beyond the 32-bit range still counts as warm enough.
	calls.clear();
	service.set_temperature(4, 1e12);
	run("CHECK_IRIS_START_TEMP", 0);
	EXPECT_EQ("out_of_range=0 stream_restart", join(calls));

	// Failures change nothing.
	const struct {
		const char *mode;
		const char *message;
	} failures[] = {
	    {"refuse",
	     "Failed to get temperature from sensor. Err: GDBus.Error:com.tovi.TemperatureController.Error."
	     "Refused: sensor not readable\n"},
	    {"wrong", "Failed to get temperature from sensor. Err: unexpected reply type '(i)'\n"},
	};
	for (const auto &f : failures) {
		service.set_mode(f.mode);
		calls.clear();
		log.clear();
		run("CHECK_IRIS_START_TEMP", 0);
		EXPECT_EQ("", join(calls)) << f.mode;
		EXPECT_TRUE(logged(f.message)) << f.mode << ": " << log.text();
	}
	service.set_mode("normal");

	calls.clear();
	log.clear();
	answers["operating_status"] = -2;
	run("CHECK_IRIS_START_TEMP", 0);
	EXPECT_TRUE(logged("Lowest operating temperature is not defined\n"));
	answers["sensor_id"] = -1;
	run("CHECK_IRIS_START_TEMP", 0);
	EXPECT_TRUE(logged("Sensor id measuring iris temperature is not defined.\n"));
	EXPECT_EQ("", join(calls));

	service.stop();
	answers.clear();
	log.clear();
	run("CHECK_IRIS_START_TEMP", 0);
	EXPECT_TRUE(logged("Failed to get temperature from sensor. Err: "));
	EXPECT_EQ("", join(calls));

	// Only a stepper iris is checked.
	i->type = 1;
	log.clear();
	run("CHECK_IRIS_START_TEMP", 0);
	EXPECT_EQ("", log.text());
}

/* A peer that hangs ------------------------------------------------------------------------------ */

// What the users of the client proxy asked of GDBus.
struct Asked {
	std::string what; // the method, or "proxy" for a proxy made
	int timeout_ms;   // how long GDBus may wait for the reply
	bool may_start;   // the bus could start the service for it
	bool loads;       // a proxy that waits for the service's properties
	bool waited;      // a call its caller may wait for
};
std::vector<Asked> asked;
dbus_proxy_ops real_ops;

void record_what_is_asked()
{
	real_ops = *dbus_proxy_default_ops();
	dbus_proxy_ops *ops = dbus_proxy_default_ops();
	ops->send = [](GDBusConnection *bus, GDBusMessage *message, int timeout_ms, GCancellable *cancellable,
	               guint32 *serial, GAsyncReadyCallback done, gpointer data) {
		asked.push_back({g_dbus_message_get_member(message), timeout_ms,
		                 !(g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_AUTO_START),
		                 false, true});
		real_ops.send(bus, message, timeout_ms, cancellable, serial, done, data);
	};
	ops->call = [](GDBusProxy *proxy, const char *destination, const char *method, GVariant *parameters,
	               GDBusCallFlags flags, int timeout_ms, GAsyncReadyCallback done, gpointer data) {
		asked.push_back(
		    {method, timeout_ms, !(flags & G_DBUS_CALL_FLAGS_NO_AUTO_START), false, false});
		real_ops.call(proxy, destination, method, parameters, flags, timeout_ms, done, data);
	};
	ops->new_for_bus = [](GDBusProxyFlags flags, const char *bus_name, const char *path,
	                      const char *interface_name, GAsyncReadyCallback done, gpointer data) {
		asked.push_back({"proxy", 0, !(flags & G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START),
		                 !(flags & G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES), false});
		real_ops.new_for_bus(flags, bus_name, path, interface_name, done, data);
	};
}

std::vector<std::string> methods_asked()
{
	std::vector<std::string> out;
	for (const Asked &a : asked)
		if (a.what != "proxy")
			out.push_back(a.what);
	return out;
}

struct PowerConsumer {
	power_consumer c = {"irc", 16384, 0, nullptr, nullptr, 0};
	std::vector<uint32_t> grants;
};

// Each user of the client proxy with its peer stopped (alive, owning its
// name, answering nothing): a call whose answer the user needs at once is
// let wait at most the client's bound (a batch shares one), and nothing else
// waits; the power client only hands its calls over. Nothing made or waited
// for may start a service, and no proxy waits for its service's properties;
// an asynchronous call may start its service. What each user makes of the
// silence: the limits are kept and take their answers when they come, the
// iris is left alone, the lens block is the CS one, the power request
// completes as nothing once its time is up.
TEST_F(HooksBus, EveryUserOfAStoppedPeerWaitsAtMostItsBound)
{
	TemperatureService temperature;
	temperature.start(1, -20.0);
	OpticsService optics;
	optics.start({"1=e-KT"});
	PowerService power;
	power.start();
	iris *i = iris_new();
	i->type = 3;
	control_add_iris(engine, i, 0);
	power_control_set_answer_times(300, 600);
	PowerConsumer irc;
	irc.c.callback = [](void *data, uint32_t g) {
		static_cast<PowerConsumer *>(data)->grants.push_back(g);
	};
	irc.c.user_data = &irc;
	std::vector<control_temperature_limit *> limits;
	control_temperature_limit_set *set = nullptr;

	struct Row {
		const char *user;
		std::function<void()> pause, resume;
		std::function<void()> use;
		std::vector<std::string> calls;
		int bounded; // how many went as calls a user may wait for (one bound for them all)
		std::function<void()> outcome;
	};
	auto pause_temperature = [&] { temperature.pause(); };
	auto resume_temperature = [&] { temperature.resume(); };
	const std::string reg = "RegisterForTemperatureSignal";
	const std::vector<Row> rows = {
	    {"temperature limits: a set of four",
	     pause_temperature,
	     resume_temperature,
	     [&] {
		     int initial = -1;
		     set = control_register_temperature_limit_set(engine, 3, -10, -5, 55, 60, nullptr,
		                                                  nullptr, &initial);
		     ASSERT_NE(nullptr, set);
		     EXPECT_EQ(2, initial);
	     },
	     // The client knows no owner yet: the bus names it within the
	     // same bound, and the registrations go to that owner.
	     {"GetNameOwner", reg, reg, reg, reg},
	     5,
	     [&] {
		     for (auto *l : set->limits)
			     EXPECT_EQ(-1, l->limit_id);
	     }},
	    {"temperature limits: every one again for a new owner",
	     [&] {
		     // The set's answers came once the service ran again.
		     ASSERT_TRUE(pump_until([&] {
			     for (auto *l : set->limits)
				     if (l->limit_id < 0)
					     return false;
			     return true;
		     }));
		     control_free_temperature_limit_set(engine, set);
		     for (int32_t degrees : {70, 60, -10})
			     limits.push_back(
			         control_register_temperature_limit(engine, 3, degrees, 0, nullptr, nullptr));
		     ASSERT_EQ(7u, temperature.registrations());
		     asked.clear();
		     temperature.stop();
		     temperature.start(100);
		     temperature.pause();
	     },
	     resume_temperature,
	     [&] { EXPECT_TRUE(pump_until([] { return asked.size() >= 3; })); },
	     {reg, reg, reg},
	     3,
	     [&] {
		     for (auto *l : limits)
			     EXPECT_GT(100, l->limit_id);
	     }},
	    {"the iris start temperature",
	     pause_temperature,
	     resume_temperature,
	     [&] { run("CHECK_IRIS_START_TEMP", 0); },
	     {"GetTemperature"},
	     1,
	     [&] {
		     EXPECT_EQ("", join(calls));
		     EXPECT_TRUE(logged("Failed to get temperature from sensor. Err: Timeout was reached\n"))
		         << log.text();
	     }},
	    {"the optics type",
	     [&] { optics.pause(); },
	     [&] { optics.resume(); },
	     [&] { run("OPTICS_DETECTION_VENDREL", 256); },
	     {"Get"},
	     1,
	     [&] {
		     EXPECT_EQ("camblock_cs", selected(1));
		     EXPECT_TRUE(logged("Could not read optics type from vendrel\n"));
	     }},
	    {"a power request",
	     [&] { power.pause(); },
	     [&] { power.resume(); },
	     [&] {
		     EXPECT_EQ(1, power_control_init());
		     power_control_register_consumer(&irc.c);
		     EXPECT_EQ(1, power_control_request(&irc.c));
		     EXPECT_TRUE(irc.grants.empty());
		     EXPECT_TRUE(pump_until([&] { return !irc.grants.empty(); }));
	     },
	     {"Register", "RequestPower"},
	     0,
	     [&] {
		     EXPECT_EQ(std::vector<uint32_t>{0}, irc.grants);
		     EXPECT_EQ(300 + 600, asked.back().timeout_ms);
	     }},
	};
	record_what_is_asked();
	for (const Row &row : rows) {
		SCOPED_TRACE(row.user);
		calls.clear();
		log.clear();
		row.pause();
		asked.clear();
		int64_t began = g_get_monotonic_time();
		row.use();
		int64_t took_ms = (g_get_monotonic_time() - began) / 1000;
		std::vector<std::string> made = methods_asked();
		EXPECT_EQ(row.calls, made);
		int waited = 0;
		for (const Asked &a : asked) {
			EXPECT_FALSE(a.loads) << a.what;
			if (a.what == "proxy") {
				EXPECT_FALSE(a.may_start) << a.what;
				continue;
			}
			// Only a call nobody waits for may start its service.
			EXPECT_EQ(!a.waited, a.may_start) << a.what;
			waited += a.waited;
			// An answer the user waits for is given up at the bound, unless
			// it is taken when it comes.
			if (a.waited && a.timeout_ms != G_MAXINT) {
				EXPECT_GT(a.timeout_ms, 0) << a.what;
				EXPECT_LE(a.timeout_ms, DBUS_PROXY_WAIT_MS) << a.what;
			}
		}
		EXPECT_EQ(row.bounded, waited);
		// The wait itself: at most one bound, with a generous allowance for
		// a busy machine (a wait on the peer would last until it is
		// resumed, after this).
		EXPECT_LT(took_ms, DBUS_PROXY_WAIT_MS + 10000);
		row.outcome();
		row.resume();
	}
	*dbus_proxy_default_ops() = real_ops;
	// The limits take their late answers.
	EXPECT_TRUE(pump_until([&] {
		for (auto *l : limits)
			if (l->limit_id < 100)
				return false;
		return true;
	}));
	power_control_deinit();
	power_control_set_answer_times(10000, 20000);
	for (auto *l : limits)
		g_free(l);
	control_stop(engine);
}

} // namespace
