// The kalun program on a private bus: start-up and readiness, the
// system-bus API as clients see it, client loss, options and exit statuses.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kalun/service.h"
#include "kalun_client.h"
#include "kalun_daemon.h"
#include "private_bus.h"

namespace
{

using namespace kalun::client;
using kalun::test::Daemon;
using kalun::test::eventually;
using kalun::test::exitStatus;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A daemon that is ready and one client connection.
class KalunService : public ::testing::Test
{
      protected:
	// Every fixture test starts only after the daemon has sent its readiness notification.
	void SetUp() override
	{
		ASSERT_THAT(daemon_.waitReady(), HasSubstr("READY=1"));
	}
	// The daemon is stopped only if it still has a process id, and a clean stop must end with
	// status 0.
	void TearDown() override
	{
		if (daemon_.pid() > 0) {
			EXPECT_EQ(exitStatus(daemon_.stop()), 0);
		}
	}

	// daemon_ is declared first, so it is constructed before the client connection bus_ and
	// destroyed after it.
	Daemon daemon_;
	SystemBus bus_;
};

// The unit list that every accepted CreateSession returns, in this order.
const std::vector<UnitEntry> kUnits{{"cpu-tflite", 0, 2}, {"cpu-proc", 0, 11}};

// How the introspection data declares each property: the count is announced
// with its value (the default, so no annotation), the model list without
// it, the id never changes.
const std::string kNbrOfSessionsElement = "<property name=\"NbrOfSessions\" type=\"t\" access=\"read\">\n"
                                          "  </property>";
// The session id element carries the const annotation. The models element below is annotated
// "invalidates", so its value is not sent with the change.
const std::string kSessionIdElement =
    "<property name=\"SessionId\" type=\"t\" access=\"read\">\n"
    "   <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"const\"/>\n"
    "  </property>";
const std::string kModelsElement =
    "<property name=\"Models\" type=\"a(tttisa(iitatats)a(iitatats))\" access=\"read\">\n"
    "   <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"invalidates\"/>\n"
    "  </property>";

// Started with a watchdog setting, the daemon must announce readiness with its status text and
// then keep sending keep-alives.
TEST(KalunStart, ReportsReadinessWithItsStatusAndFeedsTheWatchdog)
{
	Daemon daemon({{}, "200000"});
	const std::string ready = daemon.waitReady();
	EXPECT_THAT(ready, HasSubstr("READY=1\nSTATUS=Daemon startup completed, processing events..."));
	int keepAlives = 0;
	// Reads notifications until three keep-alives have been counted, or until notification()
	// returns empty because none came in time.
	for (std::string text; keepAlives < 3 && !(text = daemon.notification()).empty();)
		keepAlives += text.find("WATCHDOG=1") != std::string::npos;
	EXPECT_EQ(keepAlives, 3);
	EXPECT_TRUE(daemon.logged("6 Service started"));
	EXPECT_EQ(exitStatus(daemon.stop()), 0);
	EXPECT_TRUE(daemon.logged("6 Service stopped"));
}

TEST(KalunStart, SendsNoKeepAliveWithoutAWatchdog)
{
	Daemon daemon;
	ASSERT_THAT(daemon.waitReady(), HasSubstr("READY=1"));
	// Without a watchdog setting, nothing may follow the readiness notification within 300 ms.
	EXPECT_EQ(daemon.notification(300ms), "");
	EXPECT_EQ(exitStatus(daemon.stop()), 0);
}

// Only library version 3.1.56 is accepted. Each case changes one part of it, or all of them, and
// every case is refused with code -13.
TEST_F(KalunService, RefusesEveryOtherLibraryVersionWithoutUsingUpTheId)
{
	struct Case {
		uint32_t major, minor, patch;
		const char *text;
	};
	// In order: patch one higher, major one lower, minor one lower, major one higher, and all
	// zero.
	for (const Case &c : {Case{3, 1, 57, "3.1.57"}, Case{2, 1, 56, "2.1.56"}, Case{3, 0, 56, "3.0.56"},
	                      Case{4, 1, 56, "4.1.56"}, Case{0, 0, 0, "0.0.0"}}) {
		SCOPED_TRACE(c.text);
		const SessionReply reply = createSession(bus_, "", c.major, c.minor, c.patch);
		const std::string reason =
		    std::string("version mismatch between library (") + c.text + ") and service (3.1.56)";
		EXPECT_EQ(reply.code, -13);
		EXPECT_EQ(reply.message, "Could not create session: " + reason);
		EXPECT_EQ(reply.id, 0u);
		EXPECT_TRUE(reply.units.empty());
		EXPECT_TRUE(daemon_.logged("3 Could not create session with ID 0: " + reason));
	}
	EXPECT_EQ(bus_.nbrOfSessions(), 0u);

	// After five refusals the first accepted session still gets id 0, so a refused call does not
	// use up an id.
	const SessionReply reply = createSession(bus_);
	EXPECT_EQ(reply.code, 0) << reply.message;
	EXPECT_EQ(reply.id, 0u);
}

TEST_F(KalunService, FirstSessionIsZeroWithItsObjectChannelsAndTheUnitList)
{
	EXPECT_EQ(bus_.nbrOfSessions(), 0u);
	const SessionReply reply = createSession(bus_);
	ASSERT_EQ(reply.code, 0) << reply.message;
	EXPECT_EQ(reply.message, "");
	EXPECT_EQ(reply.id, 0u);
	EXPECT_EQ(reply.units, kUnits);
	// Both descriptors in the reply must be open sockets in this process.
	for (int fd : {reply.resultFd, reply.requestFd}) {
		struct stat st {
		};
		ASSERT_EQ(fstat(fd, &st), 0);
		EXPECT_TRUE(S_ISSOCK(st.st_mode));
	}
	EXPECT_EQ(bus_.nbrOfSessions(), 1u);
	EXPECT_EQ(bus_.property<uint64_t>("/com/tovi/Kalun1/Session/0", kSessionInterface, "SessionId"), 0u);
	EXPECT_TRUE(bus_.models(0).empty());
	EXPECT_TRUE(daemon_.logged("6 Created a new session ID: 0, client: " + bus_.uniqueName()));
}

// The same client asking twice is refused with -7. The refusal names the client, and the session
// count stays at 1.
TEST_F(KalunService, RefusesASecondSessionOfOneClientAndKeepsTheFirst)
{
	SessionReply first = createSession(bus_);
	ASSERT_EQ(first.code, 0);
	const SessionReply second = createSession(bus_);
	EXPECT_EQ(second.code, -7);
	EXPECT_EQ(second.message,
	          "Could not create session: Client " + bus_.uniqueName() + " already exists");
	EXPECT_EQ(second.id, 0u);
	EXPECT_TRUE(second.units.empty());
	EXPECT_EQ(bus_.nbrOfSessions(), 1u);

	// The first session still serves its client.
	Channels channels(first);
	// The handshake on the first session's channels still returns that session's id, 0.
	EXPECT_EQ(channels.handshake(bus_.uniqueName()), 0u);
}

// The name argument must be the caller's own unique name. Another client's name, a unique name
// nobody holds, a well-known name and the empty string are all refused.
TEST_F(KalunService, RefusesASessionInAnyNameButTheCallersOwn)
{
	SystemBus other;
	for (const std::string &name : {other.uniqueName(), std::string(":1.9999"),
	                                std::string("org.example.Nobody"), std::string("")}) {
		SCOPED_TRACE(name);
		sd_bus_error error = SD_BUS_ERROR_NULL;
		sd_bus_message *raw = nullptr;
		// The call is made by hand because the client helper would pass the caller's own name.
		ASSERT_GE(sd_bus_call_method(bus_.get(), kBusName, kServicePath, kServiceInterface,
		                             "CreateSession", &error, &raw, "suuu", name.c_str(), 3, 1, 56),
		          0);
		kalun::sdbus::Message reply(raw, true);
		// A refused call still returns all six fields, so the reply reads as the normal tuple.
		auto fields = reply.read<
		    std::tuple<uint64_t, UnixFd, UnixFd, int32_t, std::string, std::vector<UnitEntry>>>();
		EXPECT_EQ(std::get<3>(fields), -7);
		EXPECT_EQ(std::get<4>(fields), "Could not create session: Client " + name +
		                                   " is not the caller's own bus name (" + bus_.uniqueName() +
		                                   ")");
	}
	EXPECT_EQ(bus_.nbrOfSessions(), 0u);
	// The other client's own call is not disturbed.
	EXPECT_EQ(createSession(other).code, 0);
}

// Twenty clients each send CreateSession and close their connection before any reply can arrive;
// the service must end up holding none of those sessions.
TEST_F(KalunService, AClientGoneBeforeItsReplyLeavesNoSession)
{
	for (int i = 0; i < 20; ++i) {
		SystemBus client;
		const std::string name = client.uniqueName();
		ASSERT_GE(sd_bus_call_method_async(client.get(), nullptr, kBusName, kServicePath,
		                                   kServiceInterface, "CreateSession", nullptr, nullptr,
		                                   "suuu", name.c_str(), 3, 1, 56),
		          0);
		// The flush sends the call before the connection is closed when the SystemBus is destroyed
		// at the end of the loop body.
		ASSERT_GE(sd_bus_flush(client.get()), 0);
	}
	EXPECT_TRUE(eventually([&] { return bus_.nbrOfSessions() == 0; }));
}

// Argument lists whose signature differs from "suuu" are refused with the bus's InvalidArgs error,
// and no session is made.
TEST_F(KalunService, ArgumentsOfOtherTypesGetTheInvalidArgumentsError)
{
	sd_bus_error error = SD_BUS_ERROR_NULL;
	EXPECT_LT(sd_bus_call_method(bus_.get(), kBusName, kServicePath, kServiceInterface, "CreateSession",
	                             &error, nullptr, "ssss", "a", "b", "c", "d"),
	          0);
	EXPECT_STREQ(error.name, SD_BUS_ERROR_INVALID_ARGS);
	sd_bus_error_free(&error);
	EXPECT_LT(sd_bus_call_method(bus_.get(), kBusName, kServicePath, kServiceInterface, "CreateSession",
	                             &error, nullptr, "su", "a", 3),
	          0);
	EXPECT_STREQ(error.name, SD_BUS_ERROR_INVALID_ARGS);
	sd_bus_error_free(&error);
	EXPECT_EQ(bus_.nbrOfSessions(), 0u);
}

TEST_F(KalunService, NewSessionsAreAnnouncedWithTheirOwnValues)
{
	// InterfacesAdded of the second session: its id is not the default 0.
	std::vector<uint64_t> announced;
	sd_bus_slot *slot = nullptr;
	// Walks the a{sa{sv}} body of InterfacesAdded and collects the SessionId value of the session
	// interface, skipping every other property.
	auto onAdded = [](sd_bus_message *m, void *userdata, sd_bus_error *) -> int {
		kalun::sdbus::Message message(m, false);
		message.skip("o");
		// a{sa{sv}}: find SessionId in com.tovi.Kalun1.Session.
		message.enterContainer('a', "{sa{sv}}");
		// enterContainer returns false at the end of the array, which ends the loop over
		// interfaces.
		while (message.enterContainer('e', "sa{sv}")) {
			const std::string interface = message.read<std::string>();
			message.enterContainer('a', "{sv}");
			while (message.enterContainer('e', "sv")) {
				const std::string property = message.read<std::string>();
				if (interface == kSessionInterface && property == "SessionId") {
					message.enterContainer('v', "t");
					static_cast<std::vector<uint64_t> *>(userdata)->push_back(
					    message.read<uint64_t>());
					message.exitContainer();
				} else {
					message.skip("v");
				}
				// Leaves the sv entry. The two exits below leave the property array and then the
				// interface's entry.
				message.exitContainer();
			}
			message.exitContainer();
			message.exitContainer();
		}
		return 0;
	};
	ASSERT_GE(sd_bus_match_signal(bus_.get(), &slot, kBusName, kServicePath,
	                              "org.freedesktop.DBus.ObjectManager", "InterfacesAdded", onAdded,
	                              &announced),
	          0);
	SystemBus second;
	ASSERT_EQ(createSession(bus_).code, 0);
	ASSERT_EQ(createSession(second).code, 0);
	// Nothing else processes bus_, so the test drives it here until both signals have been
	// handled.
	EXPECT_TRUE(eventually([&] {
		while (sd_bus_process(bus_.get(), nullptr) > 0) {
		}
		return announced.size() >= 2;
	}));
	// The ids are announced in creation order, and the second one carries its real value, 1.
	EXPECT_EQ(announced, (std::vector<uint64_t>{0, 1}));
	sd_bus_slot_unref(slot);
}

TEST_F(KalunService, SessionsAndModelsFollowLoadsJobsAndClientLoss)
{
	auto client = std::make_unique<SystemBus>();
	const std::string clientName = client->uniqueName();
	SessionReply reply = createSession(*client);
	ASSERT_EQ(reply.code, 0);
	Channels channels(reply);
	ASSERT_EQ(channels.handshake(clientName), 0u);

	// A private and a public cpu-proc model.
	const int empty = memfdWith({});
	// Both models come from empty model data. The private one scales 4x4 to 2x2, the public one
	// 2x2 to 4x4.
	const LoadAnswer priv = channels.loadModel(empty, 0, 1, 1, "private", 7, scaleParams(4, 4, 2, 2));
	const LoadAnswer pub = channels.loadModel(empty, 0, 1, 2, "public", 8, scaleParams(2, 2, 4, 4));
	close(empty);
	ASSERT_EQ(std::get<2>(priv), 0) << std::get<3>(priv);
	ASSERT_EQ(std::get<2>(pub), 0) << std::get<3>(pub);
	const ModelTuple &model = std::get<0>(priv);

	// One job halves a 4x4 image.
	std::vector<uint8_t> image(4 * 4 * 3);
	// The input is 4*4*3 = 48 bytes of non-zero pattern. Halved to 2x2 RGB, the output is 2*2*3 =
	// 12 bytes, which must not come back all zero.
	for (size_t i = 0; i < image.size(); ++i)
		image[i] = static_cast<uint8_t>(i * 10);
	const int in = memfdWith(image);
	const int out = memfdWith(std::vector<uint8_t>(12));
	const Answer job = channels.runJob(std::get<1>(model), 1, 10, 9,
	                                   {tensorFor(std::get<5>(model).at(0), in, image.size())},
	                                   {tensorFor(std::get<6>(model).at(0), out, 12)});
	EXPECT_EQ(job, Answer(9, 0, ""));
	std::vector<uint8_t> result(12);
	ASSERT_EQ(pread(out, result.data(), 12, 0), 12);
	EXPECT_NE(result, std::vector<uint8_t>(12, 0));
	close(in);
	close(out);

	// Every session lists every model.
	SessionReply watcherReply = createSession(bus_);
	ASSERT_EQ(watcherReply.code, 0);
	EXPECT_EQ(bus_.nbrOfSessions(), 2u);
	std::vector<std::string> names;
	for (const ModelTuple &m : bus_.models(1))
		names.push_back(std::get<4>(m));
	EXPECT_THAT(names, ::testing::UnorderedElementsAre("private", "public"));
	EXPECT_EQ(bus_.models(0).size(), 2u);

	// Closing the first client's connection makes the service kill session 0 and log why.
	client->close();
	EXPECT_TRUE(daemon_.logged("6 Session 0 killed since client's (" + clientName +
	                           ") connection has been lost"));
	EXPECT_EQ(bus_.nbrOfSessions(), 1u);
	// Session 0's object is gone, so reading its models raises a bus error.
	EXPECT_THROW(bus_.models(0), kalun::sdbus::Error);
	// The private model went with its session; the public one stays.
	EXPECT_TRUE(eventually([&] { return bus_.models(1).size() == 1; }));
	EXPECT_EQ(std::get<4>(bus_.models(1).at(0)), "public");
}

// The introspection data of an object, as a client reads it.
std::string introspect(const SystemBus &bus, const std::string &path)
{
	sd_bus_error error = SD_BUS_ERROR_NULL;
	sd_bus_message *raw = nullptr;
	const int r =
	    sd_bus_call_method(bus.get(), kBusName, path.c_str(), "org.freedesktop.DBus.Introspectable",
	                       "Introspect", &error, &raw, "");
	sd_bus_error_free(&error);
	if (r < 0)
		return "";
	kalun::sdbus::Message reply(raw, true);
	return reply.read<std::string>();
}

// The element that describes one property, "" when there is none.
std::string propertyElement(const std::string &xml, const std::string &name)
{
	// Cuts out the text from the opening tag of the named property through its closing tag, so
	// each element can be compared whole.
	const size_t start = xml.find("<property name=\"" + name + "\"");
	if (start == std::string::npos)
		return "";
	const std::string end = "</property>";
	const size_t stop = xml.find(end, start);
	return stop == std::string::npos ? "" : xml.substr(start, stop + end.size() - start);
}

// A client that caches properties learns from the introspection data which
// values it may keep: only the session id never changes.
TEST_F(KalunService, OnlyTheSessionIdIsDeclaredConstant)
{
	ASSERT_EQ(createSession(bus_).code, 0);
	const std::string service = introspect(bus_, kServicePath);
	const std::string session = introspect(bus_, sessionPath(0));
	EXPECT_EQ(propertyElement(service, "NbrOfSessions"), kNbrOfSessionsElement) << service;
	EXPECT_EQ(propertyElement(session, "SessionId"), kSessionIdElement) << session;
	EXPECT_EQ(propertyElement(session, "Models"), kModelsElement) << session;
}

// GDBus's proxy, a caching client as applications use it: it shows the
// session count as clients come and go, and forgets a session's model list
// whenever a model is loaded or deleted, so that a read asks the service.
TEST_F(KalunService, ACachingClientFollowsTheSessionCountAndForgetsChangedModels)
{
	// The context is pushed as this thread's default, so the GDBus proxies deliver their updates
	// here, and only when pump() iterates it.
	GMainContext *context = g_main_context_new();
	g_main_context_push_thread_default(context);
	GError *error = nullptr;
	gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
	ASSERT_NE(address, nullptr) << error->message;
	// Authenticates as a client and registers on the message bus, as a bus connection obtained
	// from GDBus itself would.
	GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
	    address,
	    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
	                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
	    nullptr, nullptr, &error);
	g_free(address);
	ASSERT_NE(connection, nullptr) << error->message;
	GDBusProxy *service = g_dbus_proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_NONE, nullptr, kBusName,
	                                            kServicePath, kServiceInterface, nullptr, &error);
	ASSERT_NE(service, nullptr) << error->message;
	// Dispatches everything pending without blocking, so the cached values reflect the signals
	// received so far.
	const auto pump = [&] {
		while (g_main_context_iteration(context, FALSE)) {
		}
	};
	// Returns -1 while the proxy holds no cached count.
	const auto cachedCount = [&]() -> int64_t {
		pump();
		GVariant *value = g_dbus_proxy_get_cached_property(service, "NbrOfSessions");
		if (!value)
			return -1;
		const int64_t n = static_cast<int64_t>(g_variant_get_uint64(value));
		g_variant_unref(value);
		return n;
	};
	EXPECT_EQ(cachedCount(), 0);

	const SessionReply watcher = createSession(bus_);
	ASSERT_EQ(watcher.code, 0);
	EXPECT_TRUE(eventually([&] { return cachedCount() == 1; })) << cachedCount();
	GDBusProxy *session =
	    g_dbus_proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_NONE, nullptr, kBusName,
	                          sessionPath(watcher.id).c_str(), kSessionInterface, nullptr, &error);
	ASSERT_NE(session, nullptr) << error->message;
	int modelsForgotten = 0;
	// The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
	// can cast. Only invalidations of Models are counted.
	auto onChanged = +[](GDBusProxy *, GVariant *, const gchar *const *invalidated, gpointer counter) {
		for (; *invalidated; ++invalidated)
			if (std::string(*invalidated) == "Models")
				++*static_cast<int *>(counter);
	};
	g_signal_connect(session, "g-properties-changed", G_CALLBACK(onChanged), &modelsForgotten);
	const auto cachedModels = [&] {
		pump();
		GVariant *value = g_dbus_proxy_get_cached_property(session, "Models");
		const bool cached = value != nullptr;
		if (value)
			g_variant_unref(value);
		return cached;
	};
	// The session proxy starts with the model list cached.
	EXPECT_TRUE(cachedModels());

	// Another client comes, loads a private model and goes; its model goes
	// with it.
	auto client = std::make_unique<SystemBus>();
	SessionReply reply = createSession(*client);
	ASSERT_EQ(reply.code, 0);
	EXPECT_TRUE(eventually([&] { return cachedCount() == 2; })) << cachedCount();
	{
		Channels channels(reply);
		ASSERT_EQ(channels.handshake(client->uniqueName()), reply.id);
		const int empty = memfdWith({});
		const LoadAnswer loaded =
		    channels.loadModel(empty, 0, 1, 1, "private", 7, scaleParams(4, 4, 2, 2));
		close(empty);
		ASSERT_EQ(std::get<2>(loaded), 0) << std::get<3>(loaded);
		// Loading a model must drop the watcher's cached list, through exactly one invalidation,
		// while a direct read still sees the model.
		EXPECT_TRUE(eventually([&] { return !cachedModels() && modelsForgotten == 1; }))
		    << modelsForgotten;
		EXPECT_EQ(bus_.models(watcher.id).size(), 1u);
	}
	client->close();
	// When the client leaves, the count falls back to 1, and removing its private model
	// invalidates the list a second time.
	EXPECT_TRUE(eventually([&] { return cachedCount() == 1; })) << cachedCount();
	EXPECT_TRUE(eventually([&] {
		pump();
		return modelsForgotten == 2;
	})) << modelsForgotten;
	EXPECT_TRUE(bus_.models(watcher.id).empty());

	// The proxies go before the connection is closed; a final pump dispatches what is left before
	// the context is popped and released.
	g_object_unref(session);
	g_object_unref(service);
	g_dbus_connection_close_sync(connection, nullptr, nullptr);
	g_object_unref(connection);
	pump();
	g_main_context_pop_thread_default(context);
	g_main_context_unref(context);
}

// The name is held by the first daemon, so the second one must log the bus's refusal and exit with
// 1 while the first stops cleanly.
TEST(KalunProcess, ASecondInstanceCannotOwnTheNameAndEndsWithOne)
{
	Daemon first;
	ASSERT_THAT(first.waitReady(), HasSubstr("READY=1"));
	Daemon second;
	EXPECT_EQ(exitStatus(second.wait()), 1);
	EXPECT_TRUE(second.logged("3 Could not request bus name: sd_bus_request_name: "
	                          "org.freedesktop.DBus.Error.FileExists: File exists"));
	EXPECT_EQ(exitStatus(first.stop()), 0);
}

TEST(KalunProcess, SigintAndSigtermStopCleanlyWithStatusZero)
{
	for (int signal : {SIGTERM, SIGINT}) {
		SCOPED_TRACE(strsignal(signal));
		Daemon daemon;
		ASSERT_THAT(daemon.waitReady(), HasSubstr("READY=1"));
		const int status = daemon.stop(signal);
		EXPECT_TRUE(WIFEXITED(status));
		EXPECT_EQ(exitStatus(status), 0);
		EXPECT_TRUE(daemon.logged("6 Service stopped"));
	}
}

// The bus daemon gone under the service, a client's session open: a failure
// its unit restarts, not a stop, and its log says why it ended.
TEST(KalunProcess, ALostSystemBusEndsItWithOneAndSaysWhy)
{
	// A bus of this test's own, with a process the test can kill.
	testsupport::PrivateBus bus;
	Daemon daemon;
	ASSERT_THAT(daemon.waitReady(), HasSubstr("READY=1"));
	{
		// The client's session is opened and the client closed before the bus dies.
		SystemBus client;
		ASSERT_EQ(createSession(client).code, 0);
	}
	ASSERT_EQ(kill(bus.pid(), SIGKILL), 0);
	const int status = daemon.wait();
	ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
	EXPECT_EQ(exitStatus(status), 1);
	EXPECT_TRUE(daemon.logged("3 Lost the connection to the system bus (Connection reset by peer): "
	                          "the service ends"))
	    << daemon.syslog();
	// No clean-stop line may appear, which sets a lost bus apart from a stop by signal.
	EXPECT_THAT(daemon.syslog(), Not(HasSubstr("Service stopped")));
}

TEST(KalunProcess, ASecondStopSignalEndsTheProcessAtOnce)
{
	Daemon daemon;
	ASSERT_THAT(daemon.waitReady(), HasSubstr("READY=1"));
	// Both arrive before the daemon can act on the first.
	kill(daemon.pid(), SIGSTOP);
	kill(daemon.pid(), SIGTERM);
	kill(daemon.pid(), SIGINT);
	kill(daemon.pid(), SIGCONT);
	const int status = daemon.wait();
	ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
	EXPECT_THAT(WTERMSIG(status), ::testing::AnyOf(SIGTERM, SIGINT));
}

TEST(KalunProcess, NoSyslogLogsNothingToSyslog)
{
	for (const char *option : {"-s", "--no-syslog"}) {
		SCOPED_TRACE(option);
		Daemon daemon({{option}, ""});
		ASSERT_THAT(daemon.waitReady(), HasSubstr("READY=1"));
		{
			SystemBus bus;
			EXPECT_EQ(createSession(bus).code, 0);
			// The refused version is included because refusals are otherwise logged, as the
			// version test shows.
			EXPECT_EQ(createSession(bus, "", 1, 2, 3).code, -13);
		}
		EXPECT_EQ(exitStatus(daemon.stop()), 0);
		EXPECT_EQ(daemon.syslog(), "");
	}
}

// The service object in this process, its bus never processed: what a
// caller gets back when the tables or the bus refuse.
class KalunServiceObject : public ::testing::Test
{
      protected:
	// The service runs in this process on a connection that is never processed, so its methods are
	// called directly and their results read from the returned tuples.
	void SetUp() override
	{
		ASSERT_GE(sd_bus_open_system(&bus_), 0);
		ASSERT_GE(sd_bus_add_object_manager(bus_, &manager_, kServicePath), 0);
		service_ = std::make_unique<kalun::Service>(kBusName, kServicePath, bus_);
	}
	void TearDown() override
	{
		// The service is released before the object manager slot and the connection it was built
		// on.
		service_.reset();
		sd_bus_slot_unref(manager_);
		sd_bus_flush_close_unref(bus_);
	}

	sd_bus *bus_ = nullptr;
	sd_bus_slot *manager_ = nullptr;
	std::unique_ptr<kalun::Service> service_;
};

TEST_F(KalunServiceObject, AFailedMatchTakesBackTheSessionItMade)
{
	// No match rule can name this client: the session made for it must go.
	const std::string name = "bad,name";
	// The arguments are the name, the version 3.1.56, the name again, and this process's user id.
	const auto reply = service_->createSession(name, 3, 1, 56, name, getuid());
	EXPECT_EQ(std::get<3>(reply), -7);
	EXPECT_THAT(std::get<4>(reply), HasSubstr("Could not create a D-Bus match rule: "));
	EXPECT_EQ(service_->nbrOfSessions(), 0u);

	const char *unique = nullptr;
	ASSERT_GE(sd_bus_get_unique_name(bus_, &unique), 0);
	const std::string good = unique;
	// A valid unique name is accepted next, and deleting that session brings the count back to
	// zero, so the failed attempt left nothing behind.
	const auto next = service_->createSession(good, 3, 1, 56, good, getuid());
	ASSERT_EQ(std::get<3>(next), 0) << std::get<4>(next);
	EXPECT_EQ(service_->nbrOfSessions(), 1u);
	service_->deleteSession(std::get<0>(next));
	EXPECT_EQ(service_->nbrOfSessions(), 0u);
}

TEST_F(KalunServiceObject, StopAndDeleteRefuseWhatDoesNotExist)
{
	try {
		service_->stop();
		FAIL() << "stop without a loop";
	} catch (const std::runtime_error &e) {
		EXPECT_STREQ(e.what(), "Service is not running");
	}
	try {
		service_->deleteSession(41);
		FAIL() << "delete of an unknown session";
	} catch (const std::runtime_error &e) {
		EXPECT_STREQ(e.what(), "Session with id 41 does not have a corresponding D-Bus client name");
	}
	// Neither refusal touches the two back-end units.
	EXPECT_EQ(service_->backEndUnits().size(), 2u);
}

struct OptionCase {
	std::vector<std::string> args;
	int status;
	std::string out; // expected within standard output
	std::string err; // expected within standard error
};

// Each option runs a daemon to its end. Usage faults exit with 64 and write to standard error, and
// the informational options exit with 0.
TEST(KalunOptions, ExitStatusAndOutputOfEveryOption)
{
	// The version text ends with the bold sequence that opens the banner.
	const std::string version = "kalun version 3.1.56\n\n\033[1m";
	for (const OptionCase &c : std::vector<OptionCase>{
	         {{"-v"}, 0, version, ""},
	         {{"--version"}, 0, version, ""},
	         {{"--usage"},
	          0,
	          "Usage: kalun [-shv] [--max-sessions=N] [--max-sessions-per-user=N]\n"
	          "            [--no-syslog] [--usage] [--help] [--version]\n",
	          ""},
	         {{"-h"}, 0, "Machine learning service", ""},
	         {{"--help"}, 0, "  -s, --no-syslog            Do not print to syslog.\n", ""},
	         {{"extra"}, 64, "", "kalun: too many arguments\n"},
	         {{"-s", "extra"}, 64, "", "too many arguments"},
	         {{"--bogus"}, 64, "", "unrecognized option"},
	         {{"-x"}, 64, "", "invalid option"},
	         // The session bounds at the edges of their range; -v ends the
	         // daemon once the bounds before it were taken.
	         {{"--max-sessions=1", "-v"}, 0, version, ""},
	         {{"--max-sessions=4096", "-v"}, 0, version, ""},
	         {{"--max-sessions-per-user=1", "-v"}, 0, version, ""},
	         {{"--max-sessions-per-user=4096", "-v"}, 0, version, ""},
	         {{"--max-sessions=0"},
	          64,
	          "",
	          "kalun: option --max-sessions: \"0\" is not a whole number from 1 to 4096\n"},
	         {{"--max-sessions=4097"}, 64, "", "\"4097\" is not a whole number from 1 to 4096"},
	         {{"--max-sessions-per-user=0"},
	          64,
	          "",
	          "kalun: option --max-sessions-per-user: \"0\" is not a whole number from 1 to 4096\n"},
	         {{"--max-sessions-per-user=4097"}, 64, "", "\"4097\" is not a whole number"},
	         {{"--max-sessions=-1"}, 64, "", "\"-1\" is not a whole number"},
	         {{"--max-sessions=8x"}, 64, "", "\"8x\" is not a whole number"},
	         {{"--max-sessions=18446744073709551617"}, 64, "", "is not a whole number"},
	     }) {
		SCOPED_TRACE(c.args.front());
		Daemon daemon({c.args, ""});
		EXPECT_EQ(exitStatus(daemon.wait()), c.status);
		// An empty expected text is a substring of any output, so it places no demand on that
		// stream.
		EXPECT_THAT(daemon.out(), HasSubstr(c.out));
		EXPECT_THAT(daemon.err(), HasSubstr(c.err));
		// None of them reaches the bus.
		EXPECT_EQ(daemon.notification(0ms), "");
	}
}

// The help names the range and the defaults of the session bounds that the
// daemon uses (argp wraps the lines where it likes).
TEST(KalunOptions, HelpNamesTheSessionBoundsRangeAndDefaults)
{
	Daemon daemon({{"--help"}, ""});
	EXPECT_EQ(exitStatus(daemon.wait()), 0);
	// Every run of whitespace is reduced to one space, so wherever argp wraps a line, the phrases
	// still match.
	std::string help;
	std::istringstream words(daemon.out());
	for (std::string word; words >> word;)
		help += word + " ";
	// The range and the defaults are taken from the same constants the daemon uses, so the help
	// must follow them.
	const std::string range = "(1 to " + std::to_string(kalun::kMaxSessionsBound) + "; default ";
	const kalun::Limits defaults;
	EXPECT_THAT(help, HasSubstr("--max-sessions-per-user=N Sessions one user may hold at once " + range +
	                            std::to_string(defaults.sessionsPerUser) + "). "));
	EXPECT_THAT(help, HasSubstr("--max-sessions=N Sessions all users together may hold at once " + range +
	                            std::to_string(defaults.sessions) + "). "));
}

TEST(KalunOptions, VersionTextEndsTheBannerWithAResetEvenOnAPipe)
{
	Daemon daemon({{"-v"}, ""});
	EXPECT_EQ(exitStatus(daemon.wait()), 0);
	const std::string out = daemon.out();
	ASSERT_GE(out.size(), 5u);
	// The output must end with the reset sequence and a newline even though it is captured, not
	// shown on a terminal.
	EXPECT_EQ(out.substr(out.size() - 5), "\033[0m\n");
	// Eight banner lines between the bold and the reset sequences.
	const size_t bold = out.find("\033[1m");
	ASSERT_NE(bold, std::string::npos);
	// The banner lies between the four characters of the bold sequence and the last five
	// characters (the reset plus the newline), and it must hold exactly eight newlines.
	const std::string banner = out.substr(bold + 4, out.size() - 5 - bold - 4);
	EXPECT_EQ(std::count(banner.begin(), banner.end(), '\n'), 8);
}

} // namespace
