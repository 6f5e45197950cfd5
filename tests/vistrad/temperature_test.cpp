// Temperature limits against the stand-in temperature service on a private bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/control.h"
#include "core/control_private.h"
#include "core/control_temperature.h"
#include "core/daemon.h"
#include "frontends/dbus_api/dbus_proxy.h"
#include "log_capture.h"
#include "platform/platform_vorsalind.h"
#include "temperature_service.h"

namespace
{

dbus_proxy *client_of(control *engine)
{
	return static_cast<dbus_proxy *>(engine->temperature_client);
}

// Whether the engine's client has been told that service owns the name.
bool knows_owner(control *engine, TemperatureService &service)
{
	char *owner = dbus_proxy_get_name_owner(client_of(engine));
	bool told = owner && service.unique_name() == owner;
	g_free(owner);
	return told;
}

// Whether the engine's client has been told that nobody owns the name.
bool knows_no_owner(control *engine)
{
	char *owner = dbus_proxy_get_name_owner(client_of(engine));
	g_free(owner);
	return !owner;
}

// An engine of a case's own, stopped and freed however the case ends: one
// left behind by a failed assertion would register its limits with the
// services of the tests after it.
struct CaseEngine {
	explicit CaseEngine(platform *plat) : e(control_new(plat)) {}
	~CaseEngine()
	{
		end();
	}
	void end()
	{
		if (!e)
			return;
		control_stop(e);
		control_free(e);
		e = nullptr;
	}
	control *e;
};

std::vector<std::pair<int32_t, control_temperature_limit *>> signalled;
std::vector<int> reports;
int restarts;

void on_limit(control *, int32_t limit_id, control_temperature_limit *limit)
{
	signalled.emplace_back(limit_id, limit);
}

void on_set(control *, int32_t, control_temperature_limit_set *, int state)
{
	reports.push_back(state);
}

// What the service answered each limit after its registration returned: its
// id and state.
std::vector<std::pair<control_temperature_limit *, int>> answered;

void on_answer(control *, int32_t, control_temperature_limit *limit)
{
	answered.emplace_back(limit, limit->state);
}

class Temperature : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(dbus_proxy_wait_for_bus(30000));
		signalled.clear();
		reports.clear();
		answered.clear();
		restarts = 0;
		plat = platform_vorsalind_create(nullptr, reinterpret_cast<prodconf *>(&conf_stub), 1);
		engine = control_new(plat);
		ASSERT_NE(nullptr, engine);
	}
	void TearDown() override
	{
		for (auto *l : own)
			g_free(l);
		control_stop(engine);
		control_free(engine);
		platform_destroy(plat);
		daemon_set_stream_restart_hook(nullptr, nullptr);
	}
	control_temperature_limit *limit(uint32_t sensor, int32_t value, uint8_t direction)
	{
		auto *l =
		    control_register_temperature_limit(engine, sensor, value, direction, on_limit, nullptr);
		if (l)
			own.push_back(l);
		return l;
	}
	control_temperature_limit_set *set(uint32_t sensor, int *initial)
	{
		return control_register_temperature_limit_set(engine, sensor, -10, -5, 55, 60, on_set,
		                                              g_strdup("mine"), initial);
	}
	struct prodconf_stub {
		int unused;
	} conf_stub = {};
	platform *plat = nullptr;
	control *engine = nullptr;
	std::vector<control_temperature_limit *> own;
	TemperatureService service;
	LogCapture log;
};

// Register, signal, restart of the service and registration again under the
// ids the new service gives.
TEST_F(Temperature, LimitsFollowTheServiceThroughARestart)
{
	service.start(1);
	auto *hot = limit(3, 70, 0);
	auto *cold = limit(3, -10, 1);
	ASSERT_NE(nullptr, hot);
	ASSERT_NE(nullptr, cold);
	EXPECT_EQ(1, hot->limit_id);
	EXPECT_EQ(2, cold->limit_id);
	EXPECT_EQ(0, hot->state);
	EXPECT_EQ(cold, engine->temperature_limits->data); // most recent first

	service.set_temperature(3, 75);
	ASSERT_TRUE(pump_until([] { return !signalled.empty(); }));
	pump_for(20);
	ASSERT_EQ(1u, signalled.size());
	EXPECT_EQ(std::make_pair(1, hot), signalled[0]);

	service.stop();
	service.start(100);
	ASSERT_TRUE(pump_until([this] { return service.registrations() == 2; }));
	pump_until([&] { return hot->limit_id >= 100 && cold->limit_id >= 100; });
	// The list is walked most recent first.
	EXPECT_EQ(100, cold->limit_id);
	EXPECT_EQ(101, hot->limit_id);

	signalled.clear();
	service.emit(1); // an id nobody holds any more
	service.set_temperature(3, -20);
	ASSERT_TRUE(pump_until([] { return !signalled.empty(); }));
	pump_for(20);
	ASSERT_EQ(1u, signalled.size());
	EXPECT_EQ(std::make_pair(100, cold), signalled[0]);
}

// The service's restart reaches the client's proxy: the bus has announced the
// new owner, and the main loop has handed the news on.
void owner_change_arrived()
{
	GVariant *reply = bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
	                           "GetNameOwner", g_variant_new("(s)", "com.tovi.TemperatureController"));
	if (reply)
		g_variant_unref(reply);
	while (g_main_context_iteration(nullptr, FALSE))
		;
}

// A restart the client did not hear of (here its proxy's owner watch is
// cut): the next call makes the proxy again, which finds the new owner, and
// every limit is registered with it; its signals reach them.
TEST_F(Temperature, LimitsAreRegisteredWithANewOwnerFoundByANewProxy)
{
	dbus_proxy_ops saved = *dbus_proxy_default_ops();
	dbus_proxy_default_ops()->watch_owner = [](GDBusProxy *, GCallback, gpointer) -> gulong { return 0; };
	service.start(1);
	auto *hot = limit(3, 70, 0);
	*dbus_proxy_default_ops() = saved;
	auto *cold = limit(3, -10, 1);
	ASSERT_NE(nullptr, hot);
	ASSERT_NE(nullptr, cold);
	ASSERT_TRUE(pump_until([&] { return dbus_proxy_is_connected(client_of(engine)); }));

	service.stop();
	service.start(100);
	owner_change_arrived();
	auto *warm = limit(3, 40, 0);
	ASSERT_NE(nullptr, warm);
	EXPECT_EQ(100, warm->limit_id);
	ASSERT_TRUE(pump_until([&] { return hot->limit_id > 100 && cold->limit_id > 100; }))
	    << hot->limit_id << " " << cold->limit_id;

	service.set_temperature(3, -20);
	ASSERT_TRUE(pump_until([] { return !signalled.empty(); }));
	EXPECT_EQ(cold, signalled[0].second);
}

// After the service changes hands, an id means the limit its new owner gave
// it to. Limits a and b are held by the old owner with ids 1 and 2 (where it
// is cold enough for b to hold); the new owner's ids count from 2, and it
// holds their registrations until the test answers them. It answers a (id
// 2, b's old one) and signals 2: a fires and b, which still waits for its
// answer and holds nothing of the old owner's, does not; nor does the old
// owner's signal 2. Then b is answered (id 3) and its signal fires b alone.
TEST_F(Temperature, AnOldOwnersIdsMeanNothingAfterTheServiceChangesHands)
{
	struct Case {
		const char *name;
		const char *old_mode; // the old owner's: null for "normal"
		bool old_runs_on;     // and signals 2 once the successor gave 2 to a
		// Hands the service on to the successor (which holds every
		// registration) and returns once the engine has the old owner's
		// answers, if any, and has asked the successor.
		std::function<void(TemperatureService &old, TemperatureService &successor, control *)>
		    hand_on;
	} cases[] = {
	    {"restarted", nullptr, false,
	     [](TemperatureService &old, TemperatureService &successor, control *) {
		     old.stop();
		     successor.start(2, 25.0, "hold");
	     }},
	    // The old owner answers only once the engine was told of the new
	    // one: its ids come while the successor's are owed.
	    {"handed over while its answers were owed", "hold", true,
	     [](TemperatureService &old, TemperatureService &successor, control *e) {
		     old.call("ReleaseName", nullptr);
		     successor.start(2, 25.0, "hold");
		     ASSERT_TRUE(pump_until([&] { return knows_owner(e, successor); }));
		     old.call("AnswerHeld", nullptr);
		     EXPECT_EQ(2u, old.registrations()); // its late ids 1 and 2
	     }},
	    // The old owner gives up the name with both registrations held and
	    // runs on, answering nothing: the successor gets them all the same.
	    {"handed over, the old owner silent for good", "hold", true,
	     [](TemperatureService &old, TemperatureService &successor, control *) {
		     ASSERT_TRUE(pump_until([&] { return old.held() == 2; }));
		     old.call("ReleaseName", nullptr);
		     successor.start(2, 25.0, "hold");
	     }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		CaseEngine engine_of_case(plat);
		control *e = engine_of_case.e;
		signalled.clear();
		service.start(1, -20.0, c.old_mode);
		auto *a = g_new0(control_temperature_limit, 1);
		*a = {3, -1, 70, 0, 0, on_limit, nullptr, nullptr};
		auto *b = g_new0(control_temperature_limit, 1);
		*b = {3, -1, -10, 1, 0, on_limit, nullptr, nullptr};
		GList *both = g_list_append(g_list_append(nullptr, a), b);
		g_list_free(control_register_temperature_limits(e, both));
		g_list_free(both);
		if (!c.old_mode) {
			EXPECT_EQ(1, a->limit_id);
			EXPECT_EQ(2, b->limit_id);
			EXPECT_EQ(1, b->state);
		}
		TemperatureService successor;
		c.hand_on(service, successor, e);
		ASSERT_TRUE(pump_until([&] { return successor.held() == 2; }));
		pump_for(50);
		EXPECT_EQ(2u, successor.held()); // once each

		ASSERT_TRUE(successor.answer_held(70));
		ASSERT_TRUE(pump_until([&] { return a->limit_id == 2; }));
		EXPECT_EQ(-1, b->limit_id);
		EXPECT_EQ(0, b->state);
		if (c.old_runs_on)
			service.emit(2);
		successor.emit(2);
		ASSERT_TRUE(successor.answer_held(-10));
		ASSERT_TRUE(pump_until([&] { return b->limit_id == 3; }));
		successor.emit(3);
		// The signals come in the order sent, so 2's was handled by then.
		ASSERT_TRUE(pump_until([] { return !signalled.empty() && signalled.back().first == 3; }));
		EXPECT_EQ((std::vector<std::pair<int32_t, control_temperature_limit *>>{{2, a}, {3, b}}),
		          signalled);
		EXPECT_EQ(2u, successor.registrations());
		EXPECT_EQ(0u, successor.held());

		engine_of_case.end();
		g_free(a);
		g_free(b);
		service.stop();
	}
}

struct InitialCase {
	double temperature;
	int initial;
	uint32_t low, high;
};

// Limits -10 < -5 < 55 < 60; the service reports which conditions hold now.
TEST_F(Temperature, InitialStateOfASet)
{
	const InitialCase cases[] = {
	    {-20, 0, 0, 0}, // below limit 0: too cold
	    {70, 4, 2, 2},  // above limit 3: too hot
	    {57, 3, 2, 2},  // between limits 2 and 3: hot, on the way back
	    {-7, 1, 0, 0},  // between limits 0 and 1: cold, on the way back
	    {20, 2, 2, 0},  // normal
	};
	service.start();
	uint32_t sensor = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.temperature);
		service.set_temperature((int)++sensor, c.temperature);
		int initial = -1;
		control_temperature_limit_set *s = set(sensor, &initial);
		ASSERT_NE(nullptr, s);
		EXPECT_EQ(c.initial, initial);
		EXPECT_EQ(c.low, s->low);
		EXPECT_EQ(c.high, s->high);
		EXPECT_EQ(1, s->limits[0]->direction);
		EXPECT_EQ(0, s->limits[1]->direction);
		EXPECT_EQ(1, s->limits[2]->direction);
		EXPECT_EQ(0, s->limits[3]->direction);
		control_free_temperature_limit_set(engine, s);
	}
	EXPECT_EQ(nullptr, engine->temperature_limits);
}

struct MachineCase {
	const char *name;
	double temperature;       // gives the starting state
	std::vector<int> signals; // index of the limit that signals
	std::vector<int> expected;
};

TEST_F(Temperature, SetStateMachine)
{
	const MachineCase cases[] = {
	    {"hot, then back", 20, {3, 2}, {2, 1}},
	    {"cold, then back", 20, {0, 1}, {0, 1}},
	    {"normal stays normal", 20, {1, 2}, {1, 1}},
	    {"hot hysteresis: cools", 57, {2}, {1}},
	    {"hot hysteresis: heats", 57, {1}, {2}},
	    {"cold hysteresis: warms", -7, {1}, {1}},
	    {"cold hysteresis: cools", -7, {2}, {0}},
	    {"cold straight to hot", 20, {0, 3, 2, 1}, {0, 2, 1, 1}},
	};
	service.start();
	uint32_t sensor = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		service.set_temperature((int)++sensor, c.temperature);
		int initial = -1;
		control_temperature_limit_set *s = set(sensor, &initial);
		ASSERT_NE(nullptr, s);
		reports.clear();
		for (size_t i = 0; i < c.signals.size(); i++) {
			service.emit(s->limits[c.signals[i]]->limit_id);
			ASSERT_TRUE(pump_until([&] { return reports.size() == i + 1; }));
		}
		EXPECT_EQ(c.expected, reports);
		control_free_temperature_limit_set(engine, s);
	}
	// Signals of limits no longer registered reach nobody.
	reports.clear();
	service.emit(1);
	service.emit(999);
	pump_for(50);
	EXPECT_TRUE(reports.empty());
}

struct PairCase {
	double temperature;
	int state;
};

TEST_F(Temperature, PairState)
{
	const PairCase cases[] = {{20, 1}, {60, 2}, {-5, 0}};
	service.start();
	uint32_t sensor = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.temperature);
		service.set_temperature((int)++sensor, c.temperature);
		int state = -1;
		GList *pair =
		    control_register_temperature_limit_pair(engine, sensor, 0, 50, on_limit, &state);
		ASSERT_EQ(2u, g_list_length(pair));
		auto *upper = static_cast<control_temperature_limit *>(pair->data);
		auto *lower = static_cast<control_temperature_limit *>(pair->next->data);
		EXPECT_EQ(50, upper->limit);
		EXPECT_EQ(0, upper->direction);
		EXPECT_EQ(0, lower->limit);
		EXPECT_EQ(1, lower->direction);
		EXPECT_EQ(c.state, state);
		control_unregister_temperature_limits(engine, pair);
		g_list_free_full(pair, g_free);
	}
	// Only the high limit registered: the state falls back to normal, and
	// both are kept.
	service.call("RefuseAfter", g_variant_new("(i)", 1));
	int state = -1;
	GList *pair = control_register_temperature_limit_pair(engine, 9, 0, 50, on_limit, &state);
	EXPECT_EQ(2u, g_list_length(pair));
	EXPECT_EQ(1, state);
	control_unregister_temperature_limits(engine, pair);
	g_list_free_full(pair, g_free);
}

// A registration that fails is said, and the limit kept: the service's next
// owner gets it.
TEST_F(Temperature, RefusedAndWrongAnswersKeepTheLimit)
{
	struct Case {
		const char *mode; // null: no service at all
		const char *said;
	} cases[] = {
	    {nullptr, "Temperature: got no reply via DBus\n"},
	    {"refuse", "Temperature: got no reply via DBus\n"},
	    {"wrong", "Temperature: got wrong answer\n"},
	};
	std::vector<control_temperature_limit *> kept;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mode ? c.mode : "no service");
		if (c.mode) {
			service.start();
			service.set_mode(c.mode);
		}
		log.clear();
		control_temperature_limit *l = limit(1, 50 + (int)kept.size(), 0);
		ASSERT_NE(nullptr, l);
		EXPECT_EQ(-1, l->limit_id);
		EXPECT_NE(std::string::npos, log.text().find(c.said)) << log.text();
		kept.push_back(l);
		service.stop();
	}
	EXPECT_EQ(3u, g_list_length(engine->temperature_limits));

	service.start(40);
	ASSERT_TRUE(pump_until([&] { return service.registrations() == 3; }));
	pump_until([&] {
		for (auto *l : kept)
			if (l->limit_id < 40)
				return false;
		return true;
	});
	for (auto *l : kept)
		EXPECT_LE(40, l->limit_id);
}

// A limit taken out while its registration's answer is owed takes nothing of
// the answer when it comes (its owner may have freed it); the one registered
// after it takes its own.
TEST_F(Temperature, ALimitTakenOutTakesNothingOfItsLateAnswer)
{
	service.start(1, -20.0);
	service.pause();
	auto *gone = limit(3, -10, 1);
	auto *kept = limit(3, 70, 0);
	control_unregister_temperature_limit(engine, gone);
	service.resume();
	ASSERT_TRUE(pump_until([&] { return kept->limit_id == 2; }));
	EXPECT_EQ(-1, gone->limit_id);
	EXPECT_EQ(0, gone->state);
	EXPECT_EQ(2u, service.registrations());
}

// A set whose third limit is refused is kept whole, normal until every limit
// is answered; once a new owner has answered all four, the set reports the
// state they give.
TEST_F(Temperature, SetWithAFailingLimit)
{
	service.start(1, 70);
	service.call("RefuseAfter", g_variant_new("(i)", 2));
	int initial = -1;
	control_temperature_limit_set *s = set(1, &initial);
	ASSERT_NE(nullptr, s);
	EXPECT_EQ(2, initial);
	EXPECT_EQ(4u, g_list_length(engine->temperature_limits));
	EXPECT_TRUE(reports.empty());

	service.stop();
	service.start(100, 70);
	ASSERT_TRUE(pump_until([] { return !reports.empty(); }));
	EXPECT_EQ(std::vector<int>{2}, reports); // too hot
	EXPECT_EQ(4u, service.registrations());
	control_free_temperature_limit_set(engine, s);
	EXPECT_EQ(nullptr, engine->temperature_limits);
}

struct LateCase {
	const char *name;
	// The limits are registered after before; after may start a successor.
	std::function<void(TemperatureService &)> before;
	std::function<void(TemperatureService &, TemperatureService &successor, control *engine)> after;
	int32_t first_id; // of the service that holds the limits in the end
	bool handed_over; // the successor holds them
};

// A service that is late at boot, whichever way: each limit is registered
// with it once, its signals reach each limit's callback, and what the
// service answered reaches the limit's owner when the answer comes.
TEST_F(Temperature, EveryLimitIsRegisteredOnceWithALateService)
{
	const LateCase cases[] = {
	    {"started after the limits were", [](TemperatureService &) {},
	     [](TemperatureService &t, TemperatureService &, control *) { t.start(10, 75); }, 10, false},
	    {"stopped past the wait, then continued",
	     [](TemperatureService &t) {
		     t.start(10, 75);
		     t.pause();
	     },
	     [](TemperatureService &t, TemperatureService &, control *) { t.resume(); }, 10, false},
	    {"stopped past the wait, then replaced",
	     [](TemperatureService &t) {
		     t.start(10, 75);
		     t.pause();
	     },
	     [](TemperatureService &t, TemperatureService &, control *) {
		     t.stop();
		     t.start(100, 75);
	     },
	     100, false},
	    // A successor takes the name while the answers are owed, and the
	    // old owner answers after it: the successor is the one told of the
	    // limits, once.
	    {"handed over while its answers were owed",
	     [](TemperatureService &t) {
		     t.start(10, 75);
		     t.set_mode("hold");
	     },
	     [](TemperatureService &t, TemperatureService &successor, control *e) {
		     t.call("ReleaseName", nullptr);
		     successor.start(100, 75);
		     ASSERT_TRUE(pump_until([&] { return knows_owner(e, successor); }));
		     t.call("AnswerHeld", nullptr);
	     },
	     100, true},
	    // The same process gives the name up while it owes both answers
	    // and takes it back, the client's proxy hearing each: it answers
	    // as the owner it is again, and nothing is sent twice.
	    {"gave its name up while its answers were owed, then took it back",
	     [](TemperatureService &t) {
		     t.start(10, 75);
		     t.set_mode("hold");
	     },
	     [](TemperatureService &t, TemperatureService &, control *e) {
		     ASSERT_TRUE(pump_until([&] { return t.held() == 2; }));
		     ASSERT_TRUE(pump_until([&] { return dbus_proxy_is_connected(client_of(e)); }));
		     t.call("ReleaseName", nullptr);
		     ASSERT_TRUE(pump_until([&] { return knows_no_owner(e); }));
		     t.call("TakeName", nullptr);
		     ASSERT_TRUE(pump_until([&] { return knows_owner(e, t); }));
		     t.call("AnswerHeld", nullptr);
	     },
	     10, false},
	    {"no bus connection yet",
	     [](TemperatureService &t) {
		     t.start(10, 75);
		     dbus_proxy_forget_bus();
	     },
	     [](TemperatureService &, TemperatureService &, control *) {}, 10, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		CaseEngine engine_of_case(plat);
		control *e = engine_of_case.e;
		signalled.clear();
		answered.clear();
		c.before(service);
		auto *hot = control_register_temperature_limit(e, 3, 70, 0, on_limit, nullptr);
		hot->answered = on_answer;
		auto *cold = control_register_temperature_limit(e, 3, -10, 1, on_limit, nullptr);
		cold->answered = on_answer;
		EXPECT_EQ(-1, hot->limit_id);
		EXPECT_EQ(-1, cold->limit_id);
		TemperatureService successor;
		c.after(service, successor, e);
		TemperatureService &holder = c.handed_over ? successor : service;

		ASSERT_TRUE(pump_until([&] {
			return hot->limit_id >= c.first_id && cold->limit_id >= c.first_id &&
			       holder.registrations() == 2;
		}));
		std::vector<TemperatureRegistration> held = holder.registration_list();
		ASSERT_EQ(2u, held.size());
		std::vector<int32_t> ids = {held[0].id, held[1].id}, ours = {hot->limit_id, cold->limit_id};
		std::sort(ids.begin(), ids.end());
		std::sort(ours.begin(), ours.end());
		EXPECT_EQ(ids, ours);
		// The owner heard the states with the answers (a replaced service's
		// after those of the one it replaced, if that one answered).
		std::map<control_temperature_limit *, int> last;
		for (const auto &a : answered)
			last[a.first] = a.second;
		EXPECT_EQ((std::map<control_temperature_limit *, int>{{hot, 1}, {cold, 0}}), last);
		for (auto *l : {hot, cold})
			holder.emit(l->limit_id);
		ASSERT_TRUE(pump_until([] { return signalled.size() == 2; }));
		EXPECT_EQ(std::make_pair(hot->limit_id, hot), signalled[0]);
		EXPECT_EQ(std::make_pair(cold->limit_id, cold), signalled[1]);
		// Nothing more comes: no registration twice.
		pump_for(50);
		EXPECT_EQ(2u, holder.registrations());

		engine_of_case.end();
		g_free(hot);
		g_free(cold);
		service.stop();
	}
}

// The client's first proxy held back until the test lets it be made.
struct HeldBuild {
	GDBusProxyFlags flags;
	std::string bus_name, path, interface_name;
	GAsyncReadyCallback done = nullptr;
	gpointer data = nullptr;
} held_build;

void hold_build(GDBusProxyFlags flags, const char *bus_name, const char *path, const char *interface_name,
                GAsyncReadyCallback done, gpointer data)
{
	held_build = {flags, bus_name, path, interface_name, done, data};
}

void release_build()
{
	HeldBuild b = held_build;
	held_build = HeldBuild();
	dbus_proxy_default_ops()->new_for_bus(b.flags, b.bus_name.c_str(), b.path.c_str(),
	                                      b.interface_name.c_str(), b.done, b.data);
}

// Signals come only from the name's owner, so an owner that gave the name
// up may have said anything before it takes it back. The limits' first
// owner A gives them ids 1 and 2 at 25 degrees and gives the name up; it
// gets too hot while A does not own the name, A's signal reaching nobody;
// then A takes the name back, with another owner between or none. Every
// limit is registered with A again (ids 3 and 4) and takes its state from
// A's answer; A's first ids fire nothing, its new ones their own limit.
TEST_F(Temperature, AnOwnerThatTakesTheNameBackGetsEveryLimitAgain)
{
	struct Case {
		const char *name;
		// While A does not own the name; returns once nobody does.
		std::function<void(TemperatureService &other, control *, control_temperature_limit *hot,
		                   control_temperature_limit *cold)>
		    between;
		// The client's first proxy is made only once A has given the
		// name up: A was found by its answers alone.
		bool proxy_after = false;
	} cases[] = {
	    {"nobody between", [](TemperatureService &, control *, control_temperature_limit *,
	                          control_temperature_limit *) {}},
	    {"another owner between",
	     [](TemperatureService &other, control *e, control_temperature_limit *hot,
	        control_temperature_limit *cold) {
		     other.start(100, 25.0);
		     ASSERT_TRUE(pump_until([&] { return hot->limit_id >= 100 && cold->limit_id >= 100; }));
		     other.stop();
		     ASSERT_TRUE(pump_until([&] { return knows_no_owner(e); }));
	     }},
	    {"nobody between, A found by its answers before the first proxy",
	     [](TemperatureService &, control *, control_temperature_limit *, control_temperature_limit *) {},
	     true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		CaseEngine engine_of_case(plat);
		control *e = engine_of_case.e;
		answered.clear();
		service.start(1, 25.0);
		dbus_proxy_ops saved = *dbus_proxy_default_ops();
		if (c.proxy_after)
			dbus_proxy_default_ops()->new_for_bus = hold_build;
		auto *hot = control_register_temperature_limit(e, 3, 70, 0, on_limit, nullptr);
		hot->answered = on_answer;
		auto *cold = control_register_temperature_limit(e, 3, -10, 1, on_limit, nullptr);
		cold->answered = on_answer;
		*dbus_proxy_default_ops() = saved;
		ASSERT_TRUE(pump_until([&] {
			return hot->limit_id == 1 && cold->limit_id == 2 &&
			       (c.proxy_after || dbus_proxy_is_connected(client_of(e)));
		}));
		EXPECT_EQ(0, hot->state);

		service.call("ReleaseName", nullptr);
		if (c.proxy_after) {
			ASSERT_TRUE(pump_until([] { return held_build.done != nullptr; }));
			release_build();
			ASSERT_TRUE(pump_until([&] { return dbus_proxy_is_connected(client_of(e)); }));
		}
		ASSERT_TRUE(pump_until([&] { return knows_no_owner(e); }));
		service.set_temperature(3, 75);
		TemperatureService other;
		c.between(other, e, hot, cold);
		service.call("TakeName", nullptr);
		ASSERT_TRUE(pump_until([&] {
			return hot->limit_id > 2 && cold->limit_id > 2 && hot->limit_id < 100;
		})) << hot->limit_id
		    << " " << cold->limit_id;
		std::vector<TemperatureRegistration> held = service.registration_list();
		ASSERT_EQ(4u, held.size());
		for (auto *l : {hot, cold}) {
			auto given =
			    std::find_if(held.begin(), held.end(), [&](const TemperatureRegistration &r) {
				    return r.id == l->limit_id;
			    });
			ASSERT_NE(held.end(), given);
			EXPECT_EQ(l->limit, given->limit);
		}
		std::map<control_temperature_limit *, int> last;
		for (const auto &a : answered)
			last[a.first] = a.second;
		EXPECT_EQ((std::map<control_temperature_limit *, int>{{hot, 1}, {cold, 0}}), last);
		EXPECT_EQ(1, hot->state);

		signalled.clear();
		for (int32_t id : {1, 2, hot->limit_id, cold->limit_id})
			service.emit(id);
		ASSERT_TRUE(pump_until([] { return signalled.size() == 2; }));
		pump_for(50);
		EXPECT_EQ((std::vector<std::pair<int32_t, control_temperature_limit *>>{
		              {hot->limit_id, hot}, {cold->limit_id, cold}}),
		          signalled);
		EXPECT_EQ(4u, service.registrations());

		engine_of_case.end();
		g_free(hot);
		g_free(cold);
		service.stop();
	}
}

// The bus may name the service's owner to a registration before the client
// hears that the name has one: that news is the owner's first, no return,
// and the limit it answered is not registered with it again.
TEST_F(Temperature, TheFirstNewsOfAnOwnerALimitWentToIsNoReturn)
{
	auto *early = limit(3, 70, 0); // no service: the client's proxy finds no owner
	ASSERT_TRUE(pump_until([&] { return dbus_proxy_is_connected(client_of(engine)); }));
	EXPECT_EQ(-1, early->limit_id);
	service.start(1, 25.0); // the main loop does not run, and the news waits
	auto *late = limit(3, -10, 1);
	ASSERT_TRUE(pump_until([&] { return late->limit_id == 1 && early->limit_id == 2; }));
	pump_for(50);
	EXPECT_EQ(1, late->limit_id);
	EXPECT_EQ(2u, service.registrations());
}

TEST_F(Temperature, ListsWithBadEntries)
{
	service.start();
	auto make = [](int32_t value) {
		auto *l = g_new0(control_temperature_limit, 1);
		l->sensor_id = 1;
		l->limit = value;
		l->callback = on_limit;
		return l;
	};
	auto *a = make(10);
	auto *b = make(20);
	auto *c = make(30);
	GList *in = g_list_append(g_list_append(g_list_append(g_list_append(nullptr, a), b), nullptr), c);
	GList *done = control_register_temperature_limits(engine, in);
	EXPECT_NE(std::string::npos, log.text().find("Temperature: Bad limit in, ignoring!\n"));
	ASSERT_EQ(2u, g_list_length(done)); // registration ended at the null entry
	EXPECT_EQ(a, done->data);
	EXPECT_EQ(b, done->next->data);
	EXPECT_EQ(2u, g_list_length(engine->temperature_limits));

	log.clear();
	control_unregister_temperature_limits(engine, in); // skips the null, takes a and b out
	EXPECT_NE(std::string::npos, log.text().find("Temperature: Bad limit in, ignoring!\n"));
	EXPECT_EQ(nullptr, engine->temperature_limits);
	g_list_free(in);
	g_list_free(done);
	g_free(a);
	g_free(b);
	g_free(c);
}

TEST_F(Temperature, HaltOutsideTheNormalRange)
{
	service.start(1, 70);
	daemon_set_stream_restart_hook([](void *) { restarts++; }, nullptr);
	EXPECT_EQ(4, daemon_set_temperature_halt_limits(engine, 1, -10, -5, 55, 60));
	EXPECT_EQ(1u, daemon_get_temperature_halt());
	ASSERT_NE(nullptr, engine->temperature_halt_set);

	service.set_temperature(1, 50); // falls below limit 2
	ASSERT_TRUE(pump_until([] { return restarts == 1; }));
	EXPECT_EQ(0u, daemon_get_temperature_halt());

	service.set_temperature(1, 65); // rises above limit 3 again
	ASSERT_TRUE(pump_until([] { return restarts == 2; }));
	EXPECT_EQ(1u, daemon_get_temperature_halt());

	service.set_temperature(1, 20); // back to normal
	ASSERT_TRUE(pump_until([] { return restarts == 3; }));
	EXPECT_EQ(0u, daemon_get_temperature_halt());
}

} // namespace
