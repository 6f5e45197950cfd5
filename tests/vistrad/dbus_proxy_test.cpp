// The client proxy against the stand-in temperature service on a private bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frontends/dbus_api/dbus_proxy.h"
#include "log_capture.h"
#include "temperature_service.h"

namespace
{

const char *const kName = "com.tovi.TemperatureController";

class DbusProxy : public ::testing::Test
{
      protected:
	// The process's bus connection is taken in the background: these tests
	// start once it is there (those of the time before it forget it).
	void SetUp() override
	{
		ASSERT_TRUE(dbus_proxy_wait_for_bus(30000));
	}
	void TearDown() override
	{
		if (proxy)
			dbus_proxy_free(proxy);
	}
	// The stand-in's steering interface: its calls have replies to look at.
	dbus_proxy *control_proxy()
	{
		proxy = dbus_proxy_new(kName, "/sim/Temperature", "sim.Temperature.Control");
		return proxy;
	}
	size_t registrations_via_proxy()
	{
		GVariant *reply = dbus_proxy_call_sync(proxy, "GetRegistrations", nullptr);
		if (!reply)
			return SIZE_MAX;
		GVariant *list = g_variant_get_child_value(reply, 0);
		size_t n = g_variant_n_children(list);
		g_variant_unref(list);
		g_variant_unref(reply);
		return n;
	}
	dbus_proxy *proxy = nullptr;
	TemperatureService service;
	LogCapture log;
};

TEST_F(DbusProxy, AbsentServiceGivesAWrapperThatKeepsTrying)
{
	ASSERT_NE(nullptr, control_proxy());
	EXPECT_EQ(nullptr, dbus_proxy_call_sync(proxy, "GetRegistrations", nullptr));
	EXPECT_NE(
	    std::string::npos,
	    log.text().find(
	        "DBus proxy call to bus com.tovi.TemperatureController, object /sim/Temperature failed "))
	    << log.text();
	EXPECT_FALSE(dbus_proxy_is_connected(proxy));
	EXPECT_EQ(nullptr, dbus_proxy_get_property(proxy, "Anything"));

	service.start();
	EXPECT_EQ(0u, registrations_via_proxy());
	// The proxy is made again in the background.
	EXPECT_TRUE(pump_until([&] { return dbus_proxy_is_connected(proxy); }));
}

TEST_F(DbusProxy, FailedCallOnlyMarksItDisconnected)
{
	service.start();
	control_proxy();
	EXPECT_TRUE(pump_until([&] { return dbus_proxy_is_connected(proxy); }));
	EXPECT_EQ(nullptr, dbus_proxy_call_sync(proxy, "NoSuchMethod", nullptr));
	EXPECT_FALSE(dbus_proxy_is_connected(proxy));
	EXPECT_EQ(0u, registrations_via_proxy());
	EXPECT_TRUE(pump_until([&] { return dbus_proxy_is_connected(proxy); }));
}

TEST_F(DbusProxy, WatcherRunsWhenTheServiceComesBack)
{
	service.start();
	control_proxy();
	// The first owner the wrapper finds is no news: it must have found this
	// instance before it goes, or the next one would be the first it finds.
	ASSERT_TRUE(pump_until([&] { return dbus_proxy_is_connected(proxy); }));
	int appeared = 0;
	EXPECT_EQ(1, dbus_proxy_watch_name_owner(
	                 proxy, [](dbus_proxy *, void *data) { ++*static_cast<int *>(data); }, &appeared));
	service.call("SetMode", g_variant_new("(s)", "refuse")); // state only the first instance has
	service.stop();
	pump_for(20);
	EXPECT_EQ(0, appeared); // losing the owner tells nobody
	service.start();
	ASSERT_TRUE(pump_until([&] { return appeared == 1; }));
	pump_for(20);
	EXPECT_EQ(1, appeared);
	// The wrapper now talks to the new instance.
	EXPECT_EQ(0u, registrations_via_proxy());
	EXPECT_TRUE(dbus_proxy_is_connected(proxy));

	// A second restart is announced as well.
	service.stop();
	service.start();
	ASSERT_TRUE(pump_until([&] { return appeared == 2; }));
}

struct Reply {
	int calls = 0;
	size_t count = 0;
};

TEST_F(DbusProxy, AsyncCalls)
{
	service.start();
	control_proxy();
	Reply reply;
	dbus_proxy_call(
	    proxy, "GetRegistrations", nullptr,
	    [](void *data, GVariant *r) {
		    auto *rep = static_cast<Reply *>(data);
		    rep->calls++;
		    GVariant *list = g_variant_get_child_value(r, 0);
		    rep->count = g_variant_n_children(list);
		    g_variant_unref(list);
		    g_variant_unref(r);
	    },
	    &reply);
	ASSERT_TRUE(pump_until([&] { return reply.calls == 1; }));
	EXPECT_EQ(0u, reply.count);

	// A failing call calls nobody and marks the wrapper disconnected.
	dbus_proxy_call(
	    proxy, "NoSuchMethod", nullptr,
	    [](void *data, GVariant *) { static_cast<Reply *>(data)->calls++; }, &reply);
	ASSERT_TRUE(pump_until([&] { return !dbus_proxy_is_connected(proxy); }));
	EXPECT_EQ(1, reply.calls);
	EXPECT_NE(std::string::npos,
	          log.text().find("DBus proxy async call to bus com.tovi.TemperatureController"));
}

// A reporting call hands its user the reply or the failure, and leaves the
// failure's log to it.
TEST_F(DbusProxy, ReportingCallsTellOfFailures)
{
	service.start();
	control_proxy();
	std::vector<std::string> results;
	auto note = [](void *data, GVariant *reply, const GError *error) {
		auto *out = static_cast<std::vector<std::string> *>(data);
		out->push_back(reply ? "reply" : error ? "error" : "none");
		if (reply)
			g_variant_unref(reply);
	};
	EXPECT_EQ(1,
	          dbus_proxy_call_reporting(proxy, "GetRegistrations", nullptr, -1, note, nullptr, &results));
	EXPECT_EQ(1, dbus_proxy_call_reporting(proxy, "NoSuchMethod", nullptr, -1, note, nullptr, &results));
	ASSERT_TRUE(pump_until([&] { return results.size() == 2; }));
	std::sort(results.begin(), results.end());
	EXPECT_EQ((std::vector<std::string>{"error", "reply"}), results);
	EXPECT_FALSE(dbus_proxy_is_connected(proxy));
	EXPECT_EQ("", log.text(DEBUG_WARNING));

	// The owner as last heard, without a call: gone once the service is.
	char *owner = dbus_proxy_get_name_owner(proxy);
	ASSERT_NE(nullptr, owner);
	EXPECT_EQ(':', owner[0]);
	g_free(owner);
	service.stop();
	EXPECT_TRUE(pump_until([&] {
		char *now = dbus_proxy_get_name_owner(proxy);
		g_free(now);
		return now == nullptr;
	}));
}

// The proxy's construction, held back until the test lets it go on.
struct HeldBuild {
	GDBusProxyFlags flags;
	std::string bus_name, path, interface_name;
	GAsyncReadyCallback done = nullptr;
	gpointer data = nullptr;
};
HeldBuild held_build;

void hold_build(GDBusProxyFlags flags, const char *bus_name, const char *path, const char *interface_name,
                GAsyncReadyCallback done, gpointer data)
{
	held_build = {flags, bus_name, path, interface_name, done, data};
}

void release_build()
{
	dbus_proxy_default_ops()->new_for_bus(held_build.flags, held_build.bus_name.c_str(),
	                                      held_build.path.c_str(), held_build.interface_name.c_str(),
	                                      held_build.done, held_build.data);
	held_build = HeldBuild();
}

// Freed with a call that waits for the proxy, or with one whose reply is on
// its way: nothing is called after the free, whatever comes back.
TEST_F(DbusProxy, FreedWithACallOutstanding)
{
	service.start();
	for (bool in_flight : {false, true}) {
		SCOPED_TRACE(in_flight ? "in flight" : "waiting for the proxy");
		held_build = HeldBuild();
		dbus_proxy_ops saved = *dbus_proxy_default_ops();
		if (!in_flight)
			dbus_proxy_default_ops()->new_for_bus = hold_build;
		control_proxy();
		*dbus_proxy_default_ops() = saved;
		if (in_flight)
			ASSERT_TRUE(pump_until([&] { return dbus_proxy_is_connected(proxy); }));
		else
			ASSERT_TRUE(pump_until([] { return held_build.done != nullptr; }));
		int calls = 0;
		dbus_proxy_call(
		    proxy, "SetMode", g_variant_new("(s)", "normal"),
		    [](void *data, GVariant *reply) {
			    ++*static_cast<int *>(data);
			    g_variant_unref(reply);
		    },
		    &calls);
		std::vector<std::string> results;
		dbus_proxy_call_reporting(
		    proxy, "SetMode", g_variant_new("(s)", "normal"), -1,
		    [](void *data, GVariant *reply, const GError *) {
			    static_cast<std::vector<std::string> *>(data)->push_back("called");
			    if (reply)
				    g_variant_unref(reply);
		    },
		    nullptr, &results);
		dbus_proxy_free(proxy);
		proxy = nullptr;
		if (!in_flight)
			release_build();
		// A round trip after the calls: their replies have come back by then.
		EXPECT_EQ(0u, service.registrations());
		pump_for(50);
		EXPECT_EQ(0, calls);
		EXPECT_TRUE(results.empty());
	}
}

// The owner an answer found before the first proxy, which then finds the
// name without an owner, is news when it takes the name back: it may have
// missed anything meanwhile.
TEST_F(DbusProxy, AnOwnerFoundBeforeTheFirstProxyIsNewsWhenItComesBack)
{
	service.start(1, 25.0);
	held_build = HeldBuild();
	dbus_proxy_ops saved = *dbus_proxy_default_ops();
	dbus_proxy_default_ops()->new_for_bus = hold_build;
	proxy = dbus_proxy_new(kName, "/com/tovi/TemperatureController", kName);
	*dbus_proxy_default_ops() = saved;
	int appeared = 0;
	dbus_proxy_watch_name_owner(
	    proxy, [](dbus_proxy *, void *data) { ++*static_cast<int *>(data); }, &appeared);
	ASSERT_TRUE(pump_until([] { return held_build.done != nullptr; }));
	int64_t deadline = dbus_proxy_deadline(proxy);
	EXPECT_EQ(1, dbus_proxy_call_waiting(
	                 proxy, "RegisterForTemperatureSignal", g_variant_new("(idb)", 1, 50.0, FALSE),
	                 &deadline,
	                 [](void *, GVariant *reply, const GError *, const char *) {
		                 if (reply)
			                 g_variant_unref(reply);
	                 },
	                 nullptr));
	char *owner = dbus_proxy_get_name_owner(proxy);
	EXPECT_EQ(service.unique_name(), owner ? owner : "");
	g_free(owner);

	service.call("ReleaseName", nullptr);
	release_build();
	ASSERT_TRUE(pump_until([&] { return dbus_proxy_is_connected(proxy); }));
	owner = dbus_proxy_get_name_owner(proxy);
	EXPECT_EQ(nullptr, owner);
	g_free(owner);
	EXPECT_EQ(0, appeared);
	service.call("TakeName", nullptr);
	ASSERT_TRUE(pump_until([&] { return appeared == 1; }));
}

// No answer within GDBus's time (the service hangs) says nothing about the
// proxy: it stays, and the next call leaves on it at once.
TEST_F(DbusProxy, NoReplyLeavesTheProxyAsItWas)
{
	service.start();
	control_proxy();
	ASSERT_TRUE(pump_until([&] { return dbus_proxy_is_connected(proxy); }));
	service.pause();
	std::vector<std::string> results;
	auto note = [](void *data, GVariant *reply, const GError *error) {
		static_cast<std::vector<std::string> *>(data)->push_back(reply ? "reply"
		                                                         : dbus_proxy_no_reply(error)
		                                                             ? "no reply"
		                                                             : error->message);
		if (reply)
			g_variant_unref(reply);
	};
	dbus_proxy_call_reporting(proxy, "GetRegistrations", nullptr, 100, note, nullptr, &results);
	ASSERT_TRUE(pump_until([&] { return !results.empty(); }));
	EXPECT_EQ(std::vector<std::string>{"no reply"}, results);
	EXPECT_TRUE(dbus_proxy_is_connected(proxy));
	// Nor does a waited call that got no answer in its time.
	EXPECT_EQ(nullptr, dbus_proxy_call_sync(proxy, "GetRegistrations", nullptr));
	EXPECT_TRUE(dbus_proxy_is_connected(proxy));

	service.resume();
	held_build = HeldBuild();
	dbus_proxy_get_ops(proxy)->new_for_bus = hold_build;
	dbus_proxy_call_reporting(proxy, "GetRegistrations", nullptr, -1, note, nullptr, &results);
	ASSERT_TRUE(pump_until([&] { return results.size() == 2; }));
	EXPECT_EQ("reply", results[1]);
	EXPECT_EQ(nullptr, held_build.done) << "the call waited for a new proxy";
}

// A call the caller waits for, whose service hangs: the caller has its
// failure within the wait, and the answer when the service runs again, with
// who gave it; the main loop's other work does not run meanwhile. A wrapper
// freed first hears nothing.
TEST_F(DbusProxy, AWaitedCallTakesItsAnswerLate)
{
	service.start();
	control_proxy();
	ASSERT_TRUE(pump_until([&] { return dbus_proxy_is_connected(proxy); }));
	char *owner = dbus_proxy_get_name_owner(proxy);
	ASSERT_NE(nullptr, owner);
	struct Answer {
		int calls = 0;
		std::string what, sender;
	};
	auto take = [](void *data, GVariant *reply, const GError *error, const char *sender) {
		auto *a = static_cast<Answer *>(data);
		a->calls++;
		a->what = reply ? g_variant_get_type_string(reply) : error->message;
		a->sender = sender ? sender : "";
		if (reply)
			g_variant_unref(reply);
	};
	for (bool freed : {false, true}) {
		SCOPED_TRACE(freed ? "freed before the answer" : "kept");
		if (!proxy)
			control_proxy();
		ASSERT_TRUE(pump_until([&] { return dbus_proxy_is_connected(proxy); }));
		Answer answer;
		service.pause();
		bool idle_ran = false;
		guint idle = g_idle_add(
		    [](gpointer data) {
			    *static_cast<bool *>(data) = true;
			    return G_SOURCE_REMOVE;
		    },
		    &idle_ran);
		int64_t deadline = dbus_proxy_deadline(proxy);
		EXPECT_EQ(
		    0, dbus_proxy_call_waiting(proxy, "GetRegistrations", nullptr, &deadline, take, &answer));
		EXPECT_FALSE(idle_ran);
		EXPECT_EQ(0, answer.calls);
		if (freed) {
			dbus_proxy_free(proxy);
			proxy = nullptr;
		}
		service.resume();
		if (freed) {
			EXPECT_EQ(0u, service.registrations());
			pump_for(50);
			EXPECT_EQ(0, answer.calls);
		} else {
			ASSERT_TRUE(pump_until([&] { return answer.calls == 1; }));
			EXPECT_EQ("(a(iidb))", answer.what);
			EXPECT_EQ(owner, answer.sender);
		}
		g_source_remove(idle);
	}
	g_free(owner);
}

// A waited call whose answer is owed went to the unique name that owned the
// service's name, as the bus named it within the wait while the wrapper knew
// none. Once another owner takes the name, that answer is not waited for:
// done hears so, the answer is ignored when the old owner gives it after
// all, and the new owner never got the call.
TEST_F(DbusProxy, AnOwedAnswerIsDroppedOnceTheNameChangesHands)
{
	service.start(1, 25.0, "hold");
	proxy = dbus_proxy_new(kName, "/com/tovi/TemperatureController", kName);
	struct Answer {
		int calls = 0;
		bool dropped = false;
	} answer;
	auto take = [](void *data, GVariant *reply, const GError *error, const char *) {
		auto *a = static_cast<Answer *>(data);
		a->calls++;
		a->dropped = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
		if (reply)
			g_variant_unref(reply);
	};
	int64_t deadline = dbus_proxy_deadline(proxy);
	char *to = nullptr;
	EXPECT_EQ(0, dbus_proxy_call_waiting(proxy, "RegisterForTemperatureSignal",
	                                     g_variant_new("(idb)", 1, 50.0, FALSE), &deadline, take, &answer,
	                                     &to));
	ASSERT_NE(nullptr, to);
	EXPECT_EQ(service.unique_name(), to);
	g_free(to);
	EXPECT_EQ(1u, service.held());

	service.call("ReleaseName", nullptr);
	TemperatureService successor;
	successor.start();
	ASSERT_TRUE(pump_until([&] { return answer.calls == 1; }));
	EXPECT_TRUE(answer.dropped);
	service.call("AnswerHeld", nullptr);
	EXPECT_EQ(1u, service.registrations());
	pump_for(50);
	EXPECT_EQ(1, answer.calls);
	EXPECT_EQ(0u, successor.registrations());
}

// What done heard of each owed answer, in order: "reply", "cancelled", or
// the D-Bus error's name.
void note_answer(void *data, GVariant *reply, const GError *error, const char *)
{
	auto *out = static_cast<std::vector<std::string> *>(data);
	char *remote = error ? g_dbus_error_get_remote_error(error) : nullptr;
	out->push_back(reply                                                      ? "reply"
	               : g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ? "cancelled"
	               : remote                                                   ? remote
	                                                                          : error->message);
	g_free(remote);
	if (reply)
		g_variant_unref(reply);
}

// The bus's word on an owner, held back until the test lets it go on.
struct HeldAsk {
	GDBusConnection *bus = nullptr;
	std::string method;
	GVariant *parameters = nullptr;
	const GVariantType *reply_type = nullptr;
	int timeout_ms = 0;
	GAsyncReadyCallback done = nullptr;
	gpointer data = nullptr;
};
HeldAsk held_ask;

void hold_ask(GDBusConnection *bus, const char *method, GVariant *parameters, const GVariantType *reply_type,
              int timeout_ms, GAsyncReadyCallback done, gpointer data)
{
	held_ask = {bus, method, g_variant_ref_sink(parameters), reply_type, timeout_ms, done, data};
}

// method: another question in its place (null: the one asked).
void release_ask(const char *method = nullptr)
{
	dbus_proxy_default_ops()->ask_bus(held_ask.bus, method ? method : held_ask.method.c_str(),
	                                  held_ask.parameters, held_ask.reply_type, held_ask.timeout_ms,
	                                  held_ask.done, held_ask.data);
	g_variant_unref(held_ask.parameters);
	held_ask = HeldAsk();
}

void owner_unheard(GObject *, GParamSpec *, gpointer) {}

// A wrapper that never hears the name change hands, as one does whose
// notice is still on its way.
gulong watch_nothing(GDBusProxy *proxy, GCallback, gpointer)
{
	return g_signal_connect(proxy, "notify::g-name-owner", G_CALLBACK(owner_unheard), nullptr);
}

// An error for an owed answer while the wrapper still counts the owner asked
// as the name's: the bus is asked whether it is. An owner that died with the
// call owed (the bus answers NoReply for it) holds the name no more, whether
// none or a successor has it when the bus answers: done hears CANCELLED. One
// that holds it still, or a bus that cannot say, leaves the error as it
// came.
TEST_F(DbusProxy, AnErrorFromAnOwnerStillCountedAsTheNamesIsWeighedByTheBus)
{
	struct Row {
		const char *what;
		const char *mode; // the service's
		bool dies, successor;
		const char *question; // in place of the wrapper's (null: as asked)
		const char *heard;
	} rows[] = {
	    {"died, the bus names no owner", "hold", true, false, nullptr, "cancelled"},
	    {"died, the bus names a successor", "hold", true, true, nullptr, "cancelled"},
	    {"died, the bus cannot say", "hold", true, false, "NoSuchQuestion",
	     "org.freedesktop.DBus.Error.NoReply"},
	    {"holds the name, and refuses", "refuse", false, false, nullptr,
	     "com.tovi.TemperatureController.Error.Refused"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		service.start(1, 25.0, row.mode);
		proxy = dbus_proxy_new(kName, "/com/tovi/TemperatureController", kName);
		dbus_proxy_get_ops(proxy)->watch_owner = watch_nothing;
		dbus_proxy_get_ops(proxy)->ask_bus = hold_ask;
		ASSERT_TRUE(pump_until([&] { return dbus_proxy_is_connected(proxy); }));
		std::vector<std::string> heard;
		int64_t past = 0;
		// Stopped, the service answers after the call's wait however quick
		// it is and however slow this thread.
		service.pause();
		EXPECT_EQ(0, dbus_proxy_call_waiting(proxy, "RegisterForTemperatureSignal",
		                                     g_variant_new("(idb)", 1, 50.0, FALSE), &past,
		                                     note_answer, &heard));
		service.resume();
		if (row.dies) {
			ASSERT_EQ(1u, service.held());
			service.crash();
		}
		ASSERT_TRUE(pump_until([] { return held_ask.done != nullptr; }));
		EXPECT_EQ("GetNameOwner", held_ask.method);
		EXPECT_TRUE(heard.empty());
		TemperatureService successor;
		if (row.successor)
			successor.start();
		release_ask(row.question);
		ASSERT_TRUE(pump_until([&] { return !heard.empty(); }));
		EXPECT_EQ(std::vector<std::string>{row.heard}, heard);
		dbus_proxy_free(proxy);
		proxy = nullptr;
		service.stop();
	}
}

// Owed answers reach done in the order they came: a reply after an error
// that waits for the bus's word on its owner waits with it. A wrapper freed
// meanwhile hears neither.
TEST_F(DbusProxy, AnAnswerAfterAnErrorTheBusIsAskedAboutWaitsForIt)
{
	service.start();
	for (bool freed : {false, true}) {
		SCOPED_TRACE(freed ? "freed before the bus's word" : "kept");
		control_proxy();
		dbus_proxy_get_ops(proxy)->ask_bus = hold_ask;
		ASSERT_TRUE(pump_until([&] { return dbus_proxy_is_connected(proxy); }));
		std::vector<std::string> heard;
		int64_t past = 0;
		// Stopped, the service answers after the calls' waits however quick
		// it is and however slow this thread.
		service.pause();
		EXPECT_EQ(
		    0, dbus_proxy_call_waiting(proxy, "NoSuchMethod", nullptr, &past, note_answer, &heard));
		EXPECT_EQ(0, dbus_proxy_call_waiting(proxy, "GetRegistrations", nullptr, &past, note_answer,
		                                     &heard));
		service.resume();
		// A round trip after both answers: they have reached this
		// connection, and are handled once the ready sources ran.
		EXPECT_EQ(0u, service.registrations());
		while (g_main_context_iteration(nullptr, FALSE))
			;
		ASSERT_EQ("GetNameOwner", held_ask.method);
		EXPECT_TRUE(heard.empty());
		if (freed) {
			dbus_proxy_free(proxy);
			proxy = nullptr;
		}
		release_ask();
		if (freed) {
			// A round trip to the bus after its word: that has reached this
			// connection, and is handled once the ready sources ran.
			EXPECT_TRUE(bus_has_owner(kName));
			while (g_main_context_iteration(nullptr, FALSE))
				;
			EXPECT_TRUE(heard.empty());
		} else {
			ASSERT_TRUE(pump_until([&] { return heard.size() == 2; }));
			EXPECT_EQ(
			    (std::vector<std::string>{"org.freedesktop.DBus.Error.UnknownMethod", "reply"}),
			    heard);
			dbus_proxy_free(proxy);
			proxy = nullptr;
		}
	}
}

// With no owner known, an asynchronous call asks the bus to start the
// service; a bus that cannot says so (ServiceUnknown), and the call never
// left. The calls the caller waits for never start it.
TEST_F(DbusProxy, AnAsyncCallWithNoOwnerAsksTheBusToStartTheService)
{
	control_proxy();
	struct Outcome {
		std::string failure;
		int sent = 0;
	} outcome;
	dbus_proxy_call_reporting(
	    proxy, "GetRegistrations", nullptr, -1,
	    [](void *data, GVariant *, const GError *error) {
		    char *remote = g_dbus_error_get_remote_error(error);
		    static_cast<Outcome *>(data)->failure = remote ? remote : error->message;
		    g_free(remote);
	    },
	    [](void *data, const char *) { static_cast<Outcome *>(data)->sent++; }, &outcome);
	ASSERT_TRUE(pump_until([&] { return !outcome.failure.empty(); }));
	EXPECT_EQ("org.freedesktop.DBus.Error.ServiceUnknown", outcome.failure);
	EXPECT_EQ(0, outcome.sent);

	GError *error = nullptr;
	int64_t deadline = dbus_proxy_deadline(proxy);
	EXPECT_EQ(nullptr, dbus_proxy_call_sync_until(proxy, "GetRegistrations", nullptr, &deadline, &error));
	ASSERT_NE(nullptr, error);
	char *remote = g_dbus_error_get_remote_error(error);
	EXPECT_STREQ("org.freedesktop.DBus.Error.NameHasNoOwner", remote);
	g_free(remote);
	g_error_free(error);
}

// A call goes to the owner the wrapper knows, or to the unique name its
// caller chose whatever owner the wrapper knows; either way the call slot is
// handed the name the caller is told the call went to. A failure of a call
// to a name that is not the proxy's owner leaves the proxy as it was.
std::vector<std::string> handed;
dbus_proxy_ops unhooked;

TEST_F(DbusProxy, ACallGoesWhereTheCallerIsTold)
{
	service.start();
	control_proxy();
	ASSERT_TRUE(pump_until([&] { return dbus_proxy_is_connected(proxy); }));
	handed.clear();
	unhooked = *dbus_proxy_get_ops(proxy);
	dbus_proxy_get_ops(proxy)->call = [](GDBusProxy *p, const char *destination, const char *method,
	                                     GVariant *parameters, GDBusCallFlags flags, int timeout_ms,
	                                     GAsyncReadyCallback done, gpointer data) {
		handed.push_back(destination);
		unhooked.call(p, destination, method, parameters, flags, timeout_ms, done, data);
	};
	struct Outcome {
		std::vector<std::string> sent, results;
	} out;
	auto note = [](void *data, GVariant *reply, const GError *error) {
		char *remote = error ? g_dbus_error_get_remote_error(error) : nullptr;
		static_cast<Outcome *>(data)->results.push_back(reply    ? "reply"
		                                                : remote ? remote
		                                                         : error->message);
		g_free(remote);
		if (reply)
			g_variant_unref(reply);
	};
	auto sent = [](void *data, const char *owner) {
		static_cast<Outcome *>(data)->sent.push_back(owner);
	};
	char *owner = dbus_proxy_get_name_owner(proxy);
	ASSERT_NE(nullptr, owner);
	const char elsewhere[] = ":1.999999";
	EXPECT_EQ(1, dbus_proxy_call_reporting(proxy, "GetRegistrations", nullptr, -1, note, sent, &out));
	EXPECT_EQ(1, dbus_proxy_call_reporting_to(proxy, elsewhere, "GetRegistrations", nullptr, -1, note,
	                                          sent, &out));
	ASSERT_TRUE(pump_until([&] { return out.results.size() == 2; }));
	EXPECT_EQ((std::vector<std::string>{owner, elsewhere}), out.sent);
	EXPECT_EQ(out.sent, handed);
	// The bus may answer for a name nobody has before the service answers.
	std::sort(out.results.begin(), out.results.end());
	EXPECT_EQ((std::vector<std::string>{"org.freedesktop.DBus.Error.ServiceUnknown", "reply"}),
	          out.results);
	EXPECT_TRUE(dbus_proxy_is_connected(proxy));
	g_free(owner);
}

std::vector<std::string> heard;

void hear(const char *, GVariant *parameters, void *data)
{
	gint32 id = 0;
	gboolean state = FALSE;
	g_variant_get(parameters, "(ib)", &id, &state);
	heard.push_back(std::string(static_cast<const char *>(data)) + ":" + std::to_string(id));
}

TEST_F(DbusProxy, SignalSubscriptions)
{
	heard.clear();
	service.start();
	proxy = dbus_proxy_new(kName, "/com/tovi/TemperatureController", kName);
	EXPECT_EQ(0, dbus_proxy_signal_unsubscribe(proxy, "TemperatureSignal"));
	EXPECT_NE(
	    std::string::npos,
	    log.text().find("DBus proxy: cannot unregister signal_name TemperatureSignal (nonexisting)\n"));

	// Two subscriptions of one name: each hears every signal once.
	ASSERT_TRUE(dbus_proxy_signal_subscribe(proxy, "TemperatureSignal", hear, g_strdup("first")));
	ASSERT_TRUE(dbus_proxy_signal_subscribe(proxy, "TemperatureSignal", hear, g_strdup("second")));
	service.emit(7);
	ASSERT_TRUE(pump_until([] { return heard.size() == 2; }));
	pump_for(20);
	std::sort(heard.begin(), heard.end());
	EXPECT_EQ((std::vector<std::string>{"first:7", "second:7"}), heard);

	// Unsubscribing removes the most recent one.
	heard.clear();
	EXPECT_EQ(1, dbus_proxy_signal_unsubscribe(proxy, "TemperatureSignal"));
	service.emit(8);
	ASSERT_TRUE(pump_until([] { return heard.size() == 1; }));
	pump_for(20);
	EXPECT_EQ((std::vector<std::string>{"first:8"}), heard);

	// Subscriptions outlive a restart of the service.
	service.stop();
	service.start();
	service.emit(9);
	ASSERT_TRUE(pump_until([] { return heard.size() == 2; }));
	EXPECT_EQ("first:9", heard[1]);
}

void get_temperature(dbus_proxy *proxy, int sensor, int *replies)
{
	dbus_proxy_call(
	    proxy, "GetTemperature", g_variant_new("(is)", sensor, "Celsius"),
	    [](void *data, GVariant *reply) {
		    ++*static_cast<int *>(data);
		    g_variant_unref(reply);
	    },
	    replies);
}

// The service gets a new owner while a call waits for a proxy being made
// again: what the owner callback sends goes to the new owner before the call
// that waited, and the new proxy, which finds the same owner, tells nobody
// again.
TEST_F(DbusProxy, WhatTheOwnerCallbackSendsLeavesFirst)
{
	service.start();
	proxy = dbus_proxy_new(kName, "/com/tovi/TemperatureController", kName);
	ASSERT_TRUE(pump_until([&] { return dbus_proxy_is_connected(proxy); }));
	struct Seen {
		int appeared = 0, replies = 0;
	} seen;
	dbus_proxy_watch_name_owner(
	    proxy,
	    [](dbus_proxy *p, void *data) {
		    auto *s = static_cast<Seen *>(data);
		    s->appeared++;
		    get_temperature(p, 2, &s->replies);
	    },
	    &seen);
	dbus_proxy_get_ops(proxy)->new_for_bus = hold_build;
	dbus_proxy_call(proxy, "NoSuchMethod", nullptr, nullptr, nullptr);
	ASSERT_TRUE(pump_until([&] { return !dbus_proxy_is_connected(proxy); }));
	get_temperature(proxy, 1, &seen.replies);
	ASSERT_NE(nullptr, held_build.done) << "the call did not wait for a new proxy";

	service.stop();
	service.start();
	ASSERT_TRUE(pump_until([&] { return seen.appeared == 1; }));
	release_build();
	ASSERT_TRUE(pump_until([&] { return seen.replies == 2; }));
	EXPECT_EQ("2,Celsius,1,Celsius",
	          bus_call_strings(kName, "/sim/Temperature", "sim.Temperature.Control", "GetCalls"));
	EXPECT_EQ(1, seen.appeared);
}

// Before the process has its bus connection: a call the caller waits for
// fails at once and breaks nothing, a subscription waits for the connection
// and is made when it comes, and an asynchronous call leaves with the proxy.
TEST_F(DbusProxy, BeforeTheBusConnection)
{
	heard.clear();
	service.start();
	dbus_proxy_forget_bus();
	proxy = dbus_proxy_new(kName, "/com/tovi/TemperatureController", kName);
	GError *error = nullptr;
	int64_t deadline = dbus_proxy_deadline(proxy);
	EXPECT_EQ(nullptr, dbus_proxy_call_sync_until(proxy, "RegisterForTemperatureSignal", nullptr,
	                                              &deadline, &error));
	ASSERT_NE(nullptr, error);
	EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED)) << error->message;
	EXPECT_STREQ("not connected yet", error->message);
	g_clear_error(&error);
	EXPECT_NE(std::string::npos,
	          log.text().find("DBus proxy call to bus com.tovi.TemperatureController, object "
	                          "/com/tovi/TemperatureController failed not connected yet\n"));
	ASSERT_TRUE(dbus_proxy_signal_subscribe(proxy, "TemperatureSignal", hear, g_strdup("early")));
	int replies = 0;
	get_temperature(proxy, 5, &replies);

	ASSERT_TRUE(pump_until([&] { return dbus_proxy_is_connected(proxy) && replies == 1; }));
	EXPECT_EQ("5,Celsius",
	          bus_call_strings(kName, "/sim/Temperature", "sim.Temperature.Control", "GetCalls"));
	// The subscription is made with the connection, before the proxy.
	service.emit(4);
	ASSERT_TRUE(pump_until([] { return !heard.empty(); }));
	EXPECT_EQ("early:4", heard[0]);
	EXPECT_EQ("", log.text(DEBUG_ERROR));
}

// A proxy made in the background that could not be made: what waited for it
// fails, and says why.
TEST_F(DbusProxy, WhatWaitedForAProxyThatCannotBeMadeFails)
{
	dbus_proxy_ops saved = *dbus_proxy_default_ops();
	dbus_proxy_ops *ops = dbus_proxy_default_ops();
	ops->new_for_bus = [](GDBusProxyFlags, const char *, const char *, const char *,
	                      GAsyncReadyCallback done, gpointer data) {
		GTask *task = g_task_new(nullptr, nullptr, done, data);
		g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED, "no bus");
		g_object_unref(task);
	};
	ops->new_finish = [](GAsyncResult *result, GError **error) {
		return static_cast<GDBusProxy *>(g_task_propagate_pointer(G_TASK(result), error));
	};
	proxy = dbus_proxy_new(kName, "/com/tovi/TemperatureController", kName);
	*dbus_proxy_default_ops() = saved;
	std::vector<std::string> results;
	EXPECT_EQ(1, dbus_proxy_call_reporting(
	                 proxy, "RegisterForTemperatureSignal", nullptr, -1,
	                 [](void *data, GVariant *, const GError *error) {
		                 static_cast<std::vector<std::string> *>(data)->push_back(
		                     error ? error->message : "reply");
	                 },
	                 nullptr, &results));
	ASSERT_TRUE(pump_until([&] { return !results.empty(); }));
	EXPECT_EQ(std::vector<std::string>{"no connection to service com.tovi.TemperatureController"},
	          results);
	EXPECT_NE(std::string::npos,
	          log.text().find(
	              "real_dbus_proxy_new_async_callback, DBus API: could not create proxy "
	              "connection to com.tovi.TemperatureController: /com/tovi/TemperatureController\n"));
	EXPECT_NE(
	    std::string::npos,
	    log.text().find("DBus proxy: connection to service com.tovi.TemperatureController is down\n"));
	EXPECT_FALSE(dbus_proxy_is_connected(proxy));
}

} // namespace
