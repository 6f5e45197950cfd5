// The plug-in loaded by the stand-in video service, talking to the stand-in
// overlay daemon on the private bus. Every test needs a process of its own
// (the plug-in keeps process-wide state): CTest gives it one, and a program
// run by hand re-runs itself for each case after the first.
#include "log_capture.h"
#include "pairs.h"
#include "stoppable_child.h"
#include "vs_host.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

struct Call {
	std::string member;
	std::string path;
	Pairs args;
	std::string outcome; // created path, "" or the D-Bus error name
};

struct Overlay {
	std::string path;
	std::string kind;
	Pairs props; // sorted by key
};

std::string propOf(const Pairs &pairs, const std::string &key)
{
	for (const Pair &p : pairs)
		if (p.key == key)
			return p.value;
	return "<none>";
}

// Keeps iterating the default main context (where the name watch reports)
// until the condition holds or five seconds passed.
bool spinUntil(const std::function<bool()> &done, int seconds = 5)
{
	const gint64 end = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;

	while (!done()) {
		if (g_get_monotonic_time() > end)
			return false;
		if (!g_main_context_iteration(nullptr, FALSE))
			g_usleep(1000);
	}
	return true;
}

// The state letter of /proc/<pid>/stat, after the command's closing bracket.
bool waitForState(pid_t pid, char state)
{
	char *path = g_strdup_printf("/proc/%d/stat", (int)pid);
	const gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
	bool reached = false;

	while (!reached && g_get_monotonic_time() < end) {
		char *stat = nullptr;
		if (g_file_get_contents(path, &stat, nullptr, nullptr)) {
			const char *close = strrchr(stat, ')');
			reached = close && close[1] == ' ' && close[2] == state;
		}
		g_free(stat);
		if (!reached)
			g_usleep(1000);
	}
	g_free(path);
	return reached;
}

void drainMainContext()
{
	while (g_main_context_iteration(nullptr, FALSE))
		;
}

// The stand-in overlay daemon as a child process, steered over its control name.
class OverlayDaemon
{
      public:
	OverlayDaemon()
	{
		start();
	}
	~OverlayDaemon()
	{
		stop();
		g_clear_object(&bus_);
	}

	void start()
	{
		GError *error = nullptr;
		if (!bus_)
			bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
		ASSERT_NE(bus_, nullptr) << error->message;
		// Tests stop it (hang).
		GSubprocessLauncher *launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
		g_subprocess_launcher_set_child_setup(launcher, testsupport::stoppable_child_setup, nullptr,
		                                      nullptr);
		proc_ = g_subprocess_launcher_spawn(launcher, &error, OVERLAYD_SIM, nullptr);
		g_object_unref(launcher);
		ASSERT_NE(proc_, nullptr) << error->message;
		GDataInputStream *out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(proc_));
		char *line = g_data_input_stream_read_line(out, nullptr, nullptr, &error);
		g_object_unref(out);
		ASSERT_STREQ(line, "READY");
		g_free(line);
	}

	void stop()
	{
		if (!proc_)
			return;
		goOn();
		g_subprocess_send_signal(proc_, SIGTERM);
		g_subprocess_wait(proc_, nullptr, nullptr);
		g_clear_object(&proc_);
	}

	std::vector<Call> calls()
	{
		std::vector<Call> out;
		GVariant *r = control("GetCalls", nullptr);
		GVariantIter *it = nullptr;
		const char *member;
		const char *path;
		GVariant *args;
		const char *outcome;

		g_variant_get(r, "(a(soa{ss}s))", &it);
		while (g_variant_iter_next(it, "(&s&o@a{ss}&s)", &member, &path, &args, &outcome)) {
			out.push_back({member, path, pairsOf(args), outcome});
			g_variant_unref(args);
		}
		g_variant_iter_free(it);
		g_variant_unref(r);
		return out;
	}

	std::vector<Call> callsOf(const std::string &member)
	{
		std::vector<Call> out;
		for (Call &c : calls())
			if (c.member == member)
				out.push_back(c);
		return out;
	}

	std::vector<Overlay> overlays()
	{
		std::vector<Overlay> out;
		GVariant *r = control("ListOverlays", nullptr);
		GVariantIter *it = nullptr;
		const char *path;
		const char *kind;
		GVariant *props;

		g_variant_get(r, "(a(osa{ss}))", &it);
		while (g_variant_iter_next(it, "(&o&s@a{ss})", &path, &kind, &props)) {
			out.push_back({path, kind, pairsOf(props)});
			g_variant_unref(props);
		}
		g_variant_iter_free(it);
		g_variant_unref(r);
		return out;
	}

	void clearCalls()
	{
		g_variant_unref(control("ClearCalls", nullptr));
	}
	void failNext(const char *member)
	{
		g_variant_unref(control("FailNext", g_variant_new("(s)", member)));
	}
	void releaseNames()
	{
		g_variant_unref(control("ReleaseNames", nullptr));
	}
	void takeNames()
	{
		g_variant_unref(control("TakeNames", nullptr));
	}
	// A daemon that hangs: there on the bus, answering nothing. Nothing may
	// be asked of it through control() until it goes on. (GSubprocess sends
	// its signals later, from GLib's worker thread: these are sent now, and
	// the hang waits until the daemon has stopped.)
	void hang()
	{
		pid_t pid = (pid_t)g_ascii_strtoll(g_subprocess_get_identifier(proc_), nullptr, 10);
		ASSERT_EQ(kill(pid, SIGSTOP), 0);
		ASSERT_TRUE(waitForState(pid, 'T'));
	}
	void goOn()
	{
		kill((pid_t)g_ascii_strtoll(g_subprocess_get_identifier(proc_), nullptr, 10), SIGCONT);
	}
	// A daemon killed where it stands, hung or not: what it owes is never
	// answered by it.
	void crash()
	{
		pid_t pid = (pid_t)g_ascii_strtoll(g_subprocess_get_identifier(proc_), nullptr, 10);
		ASSERT_EQ(kill(pid, SIGKILL), 0);
		g_subprocess_wait(proc_, nullptr, nullptr);
		g_clear_object(&proc_);
	}

      private:
	GVariant *control(const char *member, GVariant *params)
	{
		GError *error = nullptr;
		GVariant *r = g_dbus_connection_call_sync(bus_, "sim.Overlayd", "/sim/Overlayd",
		                                          "sim.Overlayd.Control", member, params, nullptr,
		                                          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
		if (!r) {
			ADD_FAILURE() << member << ": " << error->message;
			g_error_free(error);
			return g_variant_ref_sink(g_variant_new("()"));
		}
		return r;
	}

	GDBusConnection *bus_ = nullptr;
	GSubprocess *proc_ = nullptr;
};

const char *const textAppeared =
    "tandrel: connect to notifications from legacy-overlay text parameters on channel %u";

// Skips the body of a case that ran in a process of its own.
#define OWN_PROCESS()                                                                                        \
	do {                                                                                                 \
		if (ranElsewhere_)                                                                           \
			return;                                                                              \
	} while (0)

class TandrelPlugin : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		static bool used;
		if (used) {
			runInOwnProcess();
			return;
		}
		used = true;
		daemon_ = std::make_unique<OverlayDaemon>();
	}

	// This program again, for the current case alone; its result is this
	// case's. The case's body then does nothing here (OWN_PROCESS).
	void runInOwnProcess()
	{
		ranElsewhere_ = true;
		const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
		std::string filter = std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name();
		char *self = g_file_read_link("/proc/self/exe", nullptr);
		ASSERT_NE(self, nullptr);
		const char *argv[] = {self, filter.c_str(), nullptr};
		char *out = nullptr;
		int status = 0;
		GError *error = nullptr;
		gboolean spawned = g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_DEFAULT,
		                                nullptr, nullptr, &out, nullptr, &status, &error);
		g_free(self);
		ASSERT_TRUE(spawned) << error->message;
		EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << out;
		g_free(out);
	}
	bool ranElsewhere_ = false;

	void TearDown() override
	{
		if (!daemon_)
			return;
		EXPECT_TRUE(log_.criticals().empty()) << log_.criticals().front();
		daemon_.reset();
		g_clear_object(&host_);
	}

	GObject *lo(guint channel)
	{
		return G_OBJECT(vs_host_get_legacy_overlay(host_, channel - 1));
	}

	// Loads the plug-in and waits until it has connected every channel.
	void load()
	{
		GError *error = nullptr;
		ASSERT_TRUE(vs_host_load_plugin(host_, TANDREL_PLUGIN, &error)) << error->message;
		waitForAppearance(1);
	}

	void waitForAppearance(size_t times)
	{
		const std::string last = lineFor(textAppeared, vs_host_get_n_channels(host_));
		ASSERT_TRUE(spinUntil([&] { return countDebug(last) >= times; }))
		    << "plug-in never connected";
	}

	size_t countDebug(const std::string &message)
	{
		size_t n = 0;
		for (const std::string &m : log_.at(G_LOG_LEVEL_DEBUG))
			n += m == message;
		return n;
	}

	static std::string lineFor(const char *format, guint n)
	{
		char *s = g_strdup_printf(format, n);
		std::string out = s;
		g_free(s);
		return out;
	}

	// The one call made since the last check; forgets the log.
	Call onlyCall()
	{
		std::vector<Call> calls = daemon_->calls();
		daemon_->clearCalls();
		EXPECT_EQ(calls.size(), 1u);
		return calls.empty() ? Call{} : calls.front();
	}

	void expectNoCall()
	{
		std::vector<Call> calls = daemon_->calls();
		EXPECT_TRUE(calls.empty()) << calls.front().member << " " << calls.front().path;
		daemon_->clearCalls();
	}

	void expectChange(const std::string &path, const Pairs &sent)
	{
		Call c = onlyCall();
		EXPECT_EQ(c.member, "SetProperties");
		EXPECT_EQ(c.path, path);
		EXPECT_EQ(c.args, sent);
		EXPECT_EQ(c.outcome, "");
	}

	std::unique_ptr<OverlayDaemon> daemon_;
	VsHost *host_ = nullptr;
	LogCapture log_;
};

TEST(TandrelPluginWithoutDaemon, InitFailsWithTheBusError)
{
	LogCapture log;
	VsHost *host = vs_host_new(1);
	GError *error = nullptr;

	EXPECT_FALSE(vs_host_load_plugin(host, TANDREL_PLUGIN, &error));
	ASSERT_NE(error, nullptr);
	EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) << error->message;
	EXPECT_EQ(log.at(G_LOG_LEVEL_WARNING),
	          std::vector<std::string>{"failed to dbus-activate glimmord with Ping"});
	g_error_free(error);
	g_object_unref(host);
}

TEST_F(TandrelPlugin, StartCreatesTheOverlaysOfEnabledSettingsPerChannel)
{
	OWN_PROCESS();
	host_ = vs_host_new(3);
	g_object_set(lo(1), "overlay-enabled", TRUE, NULL);
	g_object_set(lo(2), "text", "Cam", "text-enabled", TRUE, "date-enabled", TRUE, "time-enabled", TRUE,
	             "text-color", "yellow", "text-background-color", "transparent", "text-position",
	             "bottomLeft", "text-size", "small", NULL);
	load();

	std::vector<Call> calls = daemon_->calls();
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[0].member, "CreateLegacyImageOverlay");
	EXPECT_EQ(calls[0].path, "/com/tovi/OverlayInternal1");
	EXPECT_EQ(calls[0].args, (Pairs{{"Camera", "1"},
	                                {"OverlayPath", "/usr/share/overlays/logo.bmp"},
	                                {"Position", "-1.00000,-1.00000"},
	                                {"ZIndex", "1"}}));
	EXPECT_EQ(calls[1].member, "CreateLegacyTextOverlay");
	EXPECT_EQ(calls[1].path, "/com/tovi/OverlayInternal1");
	EXPECT_EQ(calls[1].args, (Pairs{{"Camera", "2"},
	                                {"Text", "Cam %F %T"},
	                                {"FontSize", "16"},
	                                {"TextColor", "yellow"},
	                                {"TextBGColor", "transparent"},
	                                {"TextOLColor", "transparent"},
	                                {"Position", "bottomLeft"},
	                                {"ZIndex", "2"}}));
	EXPECT_EQ(daemon_->overlays().size(), 2u);
	for (guint n = 1; n <= 3; n++)
		EXPECT_EQ(countDebug(lineFor(
		              "tandrel: connect to notifications from legacy-image-overlay  parameters "
		              "on channel %u",
		              n)),
		          1u);
	EXPECT_TRUE(log_.at(G_LOG_LEVEL_WARNING).empty());
}

TEST_F(TandrelPlugin, TextSwitchesCreateChangeAndRemoveTheTextOverlay)
{
	OWN_PROCESS();
	host_ = vs_host_new(1);
	load();
	expectNoCall();

	g_object_set(lo(1), "text", "Cam", NULL);
	expectNoCall();
	EXPECT_EQ(countDebug("tandrel: overlay is not enabled, can not update overlay"), 1u);
	EXPECT_EQ(countDebug("tandrel: Received notification for 'text' property.\n"), 1u);

	g_object_set(lo(1), "date-enabled", TRUE, NULL);
	Call create = onlyCall();
	EXPECT_EQ(create.member, "CreateLegacyTextOverlay");
	EXPECT_EQ(propOf(create.args, "Text"), "%F");
	const std::string path = create.outcome;
	ASSERT_FALSE(path.empty());

	// Switching on what is on already must not make a second overlay.
	g_object_set(lo(1), "date-enabled", TRUE, NULL);
	expectNoCall();

	g_object_set(lo(1), "text-enabled", TRUE, NULL);
	expectChange(path, {{"Text", "Cam %F"}});
	g_object_set(lo(1), "time-enabled", TRUE, NULL);
	expectChange(path, {{"Text", "Cam %F %T"}});
	g_object_set(lo(1), "text", "Gate", NULL);
	expectChange(path, {{"Text", "Gate %F %T"}});
	g_object_set(lo(1), "text-size", "large", NULL);
	expectChange(path, {{"FontSize", "48"}});
	log_.clear();
	g_object_set(lo(1), "text-size", "huge", NULL);
	expectChange(path, {{"FontSize", "32"}});
	EXPECT_EQ(log_.at(G_LOG_LEVEL_WARNING),
	          std::vector<std::string>{"Invalid text size from video-service, defaulting to medium/32"});
	g_object_set(lo(1), "text-color", "red", NULL);
	expectChange(path, {{"TextColor", "red"}});
	g_object_set(lo(1), "text-background-color", "blue", NULL);
	expectChange(path, {{"TextBGColor", "blue"}});
	g_object_set(lo(1), "text-position", "bottom", NULL);
	expectChange(path, {{"Position", "bottom"}});

	// Turning one switch off while another stays on only changes the text.
	g_object_set(lo(1), "text-enabled", FALSE, NULL);
	expectChange(path, {{"Text", "%F %T"}});
	g_object_set(lo(1), "time-enabled", FALSE, NULL);
	expectChange(path, {{"Text", "%F"}});

	g_object_set(lo(1), "date-enabled", FALSE, NULL);
	Call remove = onlyCall();
	EXPECT_EQ(remove.member, "RemoveOverlay");
	EXPECT_EQ(remove.path, "/com/tovi/Overlay2");
	EXPECT_EQ(remove.args, (Pairs{{"overlay", path}}));
	EXPECT_EQ(remove.outcome, "");
	EXPECT_TRUE(daemon_->overlays().empty());

	g_object_set(lo(1), "text-color", "green", "date-enabled", FALSE, NULL);
	expectNoCall();

	// The one create after all that starts from the current settings.
	g_object_set(lo(1), "time-enabled", TRUE, NULL);
	Call again = onlyCall();
	EXPECT_EQ(again.member, "CreateLegacyTextOverlay");
	EXPECT_EQ(propOf(again.args, "Text"), "%T");
	EXPECT_EQ(propOf(again.args, "TextColor"), "green");
	EXPECT_EQ(propOf(again.args, "FontSize"), "32");
	EXPECT_NE(again.outcome, path);
	// The odd text size is still set: the create warns about it again.
	EXPECT_EQ(
	    log_.at(G_LOG_LEVEL_WARNING),
	    std::vector<std::string>(2, "Invalid text size from video-service, defaulting to medium/32"));
}

// A switch is the overlay's own only while neither of the other two is on:
// with exactly one other on, turning it on or off changes the text.
TEST_F(TandrelPlugin, ASwitchBesideExactlyOneOtherOnlyChangesTheText)
{
	OWN_PROCESS();
	struct Case {
		const char *flipped, *other;
		const char *otherText, *bothText;
	} cases[] = {
	    {"text-enabled", "date-enabled", "%F", "Cam %F"},
	    {"text-enabled", "time-enabled", "%T", "Cam %T"},
	    {"date-enabled", "text-enabled", "Cam", "Cam %F"},
	    {"date-enabled", "time-enabled", "%T", "%F %T"},
	    {"time-enabled", "text-enabled", "Cam", "Cam %T"},
	    {"time-enabled", "date-enabled", "%F", "%F %T"},
	};
	host_ = vs_host_new(1);
	g_object_set(lo(1), "text", "Cam", NULL);
	load();
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.flipped) + " beside " + c.other);
		g_object_set(lo(1), c.other, TRUE, NULL);
		Call create = onlyCall();
		EXPECT_EQ(create.member, "CreateLegacyTextOverlay");
		EXPECT_EQ(propOf(create.args, "Text"), c.otherText);
		g_object_set(lo(1), c.flipped, TRUE, NULL);
		expectChange(create.outcome, {{"Text", c.bothText}});
		g_object_set(lo(1), c.flipped, FALSE, NULL);
		expectChange(create.outcome, {{"Text", c.otherText}});
		g_object_set(lo(1), c.other, FALSE, NULL);
		EXPECT_EQ(onlyCall().member, "RemoveOverlay");
		EXPECT_TRUE(daemon_->overlays().empty());
	}
}

TEST_F(TandrelPlugin, ImageSwitchCreatesMovesAndRemovesTheImageOverlay)
{
	OWN_PROCESS();
	host_ = vs_host_new(1);
	load();

	g_object_set(lo(1), "overlay-x", 960, NULL);
	expectNoCall();
	EXPECT_EQ(countDebug("tandrel: overlay is not enabled, can not update overlay"), 1u);

	g_object_set(lo(1), "overlay-enabled", TRUE, NULL);
	Call create = onlyCall();
	EXPECT_EQ(create.member, "CreateLegacyImageOverlay");
	EXPECT_EQ(propOf(create.args, "Position"), "0.00000,-1.00000");
	const std::string path = create.outcome;

	g_object_set(lo(1), "overlay-enabled", TRUE, NULL);
	expectNoCall();

	// Either coordinate sends both.
	g_object_set(lo(1), "overlay-y", 540, NULL);
	expectChange(path, {{"Position", "0.00000,0.00000"}});
	g_object_set(lo(1), "overlay-x", 1920, NULL);
	expectChange(path, {{"Position", "1.00000,0.00000"}});

	// An empty area has no position: the overlay stays where it is.
	log_.clear();
	g_object_set(lo(1), "max-width", 0, NULL);
	g_object_set(lo(1), "overlay-x", 10, NULL);
	expectNoCall();
	EXPECT_EQ(log_.at(G_LOG_LEVEL_WARNING),
	          std::vector<std::string>{"tandrel: Refusing overlay position 10,540 in an area of 0x1080"});
	g_object_set(lo(1), "max-width", 1920, NULL);
	expectNoCall();

	g_object_set(host_, "overlay-path", "/tmp/other.bmp", NULL);
	expectChange(path, {{"OverlayPath", "/tmp/other.bmp"}});

	g_object_set(lo(1), "overlay-enabled", FALSE, NULL);
	Call remove = onlyCall();
	EXPECT_EQ(remove.member, "RemoveOverlay");
	EXPECT_EQ(remove.args, (Pairs{{"overlay", path}}));

	g_object_set(lo(1), "overlay-enabled", FALSE, NULL);
	g_object_set(host_, "overlay-path", "/tmp/third.bmp", NULL);
	g_object_set(lo(1), "overlay-y", 0, NULL);
	expectNoCall();
	EXPECT_TRUE(daemon_->overlays().empty());
}

TEST_F(TandrelPlugin, HostFormatChangesResendTheTextOfEveryTextOverlay)
{
	OWN_PROCESS();
	host_ = vs_host_new(2);
	g_object_set(lo(1), "text", "A", "text-enabled", TRUE, "time-enabled", TRUE, "overlay-enabled", TRUE,
	             NULL);
	g_object_set(lo(2), "text", "B", "text-enabled", TRUE, "time-enabled", TRUE, NULL);
	load();
	std::vector<Call> creates = daemon_->calls();
	ASSERT_EQ(creates.size(), 3u);
	const std::string image1 = creates[0].outcome, text1 = creates[1].outcome, text2 = creates[2].outcome;
	daemon_->clearCalls();

	auto expectTexts = [&](const std::string &t1, const std::string &t2) {
		std::vector<Call> calls = daemon_->calls();
		daemon_->clearCalls();
		ASSERT_EQ(calls.size(), 2u);
		EXPECT_EQ(calls[0].path, text1);
		EXPECT_EQ(calls[0].args, (Pairs{{"Text", t1}}));
		EXPECT_EQ(calls[1].path, text2);
		EXPECT_EQ(calls[1].args, (Pairs{{"Text", t2}}));
	};
	g_object_set(host_, "time-format", "12", NULL);
	expectTexts("A %r", "B %r");
	g_object_set(host_, "time-resolution", 2, NULL);
	expectTexts("A %I:%M:%S.%f %p", "B %I:%M:%S.%f %p");
	g_object_set(host_, "own-time-format", "%H h", "own-time-format-enabled", TRUE, NULL);
	daemon_->clearCalls();
	g_object_set(lo(2), "date-enabled", TRUE, NULL);
	expectChange(text2, {{"Text", "B %F %H h"}});
	g_object_set(host_, "date-format", "DD/MM/YYYY", NULL);
	expectTexts("A %H h", "B %d/%m/%Y %H h");

	// Only overlays that exist hear of host changes.
	g_object_set(lo(2), "text-enabled", FALSE, "time-enabled", FALSE, "date-enabled", FALSE, NULL);
	daemon_->clearCalls();
	g_object_set(host_, "time-format", "24", NULL);
	expectChange(text1, {{"Text", "A %H h"}});
	g_object_set(host_, "overlay-path", "/tmp/logo2.bmp", NULL);
	expectChange(image1, {{"OverlayPath", "/tmp/logo2.bmp"}});
	EXPECT_TRUE(log_.at(G_LOG_LEVEL_WARNING).empty());
}

TEST_F(TandrelPlugin, AFailedCreateCostsNoOtherChannelItsOverlays)
{
	OWN_PROCESS();
	host_ = vs_host_new(3);
	for (guint n = 1; n <= 3; n++)
		g_object_set(lo(n), "overlay-enabled", TRUE, NULL);
	g_object_set(lo(1), "time-enabled", TRUE, NULL);
	daemon_->failNext("CreateLegacyImageOverlay");
	load();

	std::vector<Call> calls = daemon_->calls();
	ASSERT_EQ(calls.size(), 4u);
	EXPECT_EQ(calls[0].outcome, "com.tovi.Overlay2.Error.Failed");
	std::vector<std::string> cameras;
	for (const Overlay &o : daemon_->overlays())
		cameras.push_back(o.kind + propOf(o.props, "Camera"));
	std::sort(cameras.begin(), cameras.end());
	EXPECT_EQ(cameras, (std::vector<std::string>{"image2", "image3", "text1"}));
	std::vector<std::string> warnings = log_.at(G_LOG_LEVEL_WARNING);
	ASSERT_EQ(warnings.size(), 3u);
	EXPECT_EQ(warnings[0], "tandrel: failed to recreate image-overlay for channel 1");
	EXPECT_EQ(warnings[1], "failed to connect to legacy-overlay notify");
	EXPECT_NE(warnings[2].find("injected failure"), std::string::npos) << warnings[2];
	daemon_->clearCalls();
	log_.clear();

	// Without an overlay there is nothing to move; switching on again creates it.
	g_object_set(lo(1), "overlay-x", 5, NULL);
	expectNoCall();
	EXPECT_EQ(log_.at(G_LOG_LEVEL_WARNING),
	          std::vector<std::string>{"tandrel: No image overlay of camera 1 to change"});
	g_object_set(lo(1), "overlay-enabled", FALSE, NULL);
	expectNoCall();
	g_object_set(lo(1), "overlay-enabled", TRUE, NULL);
	EXPECT_EQ(onlyCall().member, "CreateLegacyImageOverlay");
}

TEST_F(TandrelPlugin, AFailedTextCreateIsRetriedByTheNextChange)
{
	OWN_PROCESS();
	host_ = vs_host_new(1);
	load();
	daemon_->failNext("CreateLegacyTextOverlay");
	g_object_set(lo(1), "time-enabled", TRUE, NULL);
	EXPECT_EQ(onlyCall().outcome, "com.tovi.Overlay2.Error.Failed");
	EXPECT_TRUE(daemon_->overlays().empty());
	log_.clear();

	// Another switch on: the overlay is made, with both switches' text.
	g_object_set(lo(1), "date-enabled", TRUE, NULL);
	Call create = onlyCall();
	EXPECT_EQ(create.member, "CreateLegacyTextOverlay");
	EXPECT_EQ(propOf(create.args, "Text"), "%F %T");
	EXPECT_EQ(create.outcome.empty(), false);
	EXPECT_TRUE(log_.at(G_LOG_LEVEL_WARNING).empty());
	g_object_set(lo(1), "text-color", "red", NULL);
	expectChange(create.outcome, {{"TextColor", "red"}});
}

// Handlers on two threads switching on the first two switches at once make
// one overlay between them, never two.
TEST_F(TandrelPlugin, SwitchesOnTwoThreadsMakeOneOverlay)
{
	OWN_PROCESS();
	host_ = vs_host_new(1);
	load();
	for (int round = 0; round < 20; round++) {
		SCOPED_TRACE(round);
		std::atomic<bool> go{false};
		auto flip = [&](const char *property) {
			while (!go.load()) {
			}
			g_object_set(lo(1), property, TRUE, NULL);
		};
		std::thread a(flip, "text-enabled");
		std::thread b(flip, "date-enabled");
		go.store(true);
		a.join();
		b.join();
		EXPECT_EQ(daemon_->callsOf("CreateLegacyTextOverlay").size(), 1u);
		EXPECT_EQ(daemon_->overlays().size(), 1u);
		g_object_set(lo(1), "text-enabled", FALSE, "date-enabled", FALSE, NULL);
		EXPECT_TRUE(daemon_->overlays().empty());
		daemon_->clearCalls();
	}
}

TEST_F(TandrelPlugin, AFailedRemoveKeepsTheOverlay)
{
	OWN_PROCESS();
	host_ = vs_host_new(1);
	g_object_set(lo(1), "overlay-enabled", TRUE, NULL);
	load();
	const std::string path = daemon_->calls().at(0).outcome;
	daemon_->clearCalls();

	daemon_->failNext("RemoveOverlay");
	g_object_set(lo(1), "overlay-enabled", FALSE, NULL);
	EXPECT_EQ(onlyCall().outcome, "com.tovi.Overlay2.Error.Failed");
	ASSERT_EQ(log_.at(G_LOG_LEVEL_WARNING).size(), 1u);
	EXPECT_EQ(daemon_->overlays().size(), 1u);

	g_object_set(lo(1), "overlay-enabled", TRUE, NULL);
	expectNoCall();
	g_object_set(lo(1), "overlay-enabled", FALSE, NULL);
	Call remove = onlyCall();
	EXPECT_EQ(remove.args, (Pairs{{"overlay", path}}));
	EXPECT_EQ(remove.outcome, "");
	EXPECT_TRUE(daemon_->overlays().empty());
}

TEST_F(TandrelPlugin, AChannelWithoutLegacyOverlayIsSkipped)
{
	OWN_PROCESS();
	VsLegacyOverlay *second = vs_legacy_overlay_new();
	g_object_set(second, "overlay-enabled", TRUE, NULL);
	VsChannel *channels[] = {vs_channel_new(nullptr), vs_channel_new(second)};
	host_ = vs_host_new_with_channels(channels, 2);
	for (VsChannel *c : channels)
		g_object_unref(c);
	g_object_unref(second);
	load();

	EXPECT_EQ(
	    log_.at(G_LOG_LEVEL_WARNING),
	    std::vector<std::string>{"Could not connect to notifications from legacy-overlay on channel 1."});
	Call create = onlyCall();
	EXPECT_EQ(create.member, "CreateLegacyImageOverlay");
	EXPECT_EQ(propOf(create.args, "Camera"), "2");
}

TEST_F(TandrelPlugin, DaemonRestartRecreatesEveryOverlayOnce)
{
	OWN_PROCESS();
	host_ = vs_host_new(2);
	g_object_set(lo(1), "overlay-enabled", TRUE, "text", "One", "text-enabled", TRUE, NULL);
	g_object_set(lo(2), "date-enabled", TRUE, NULL);
	load();
	ASSERT_EQ(daemon_->callsOf("CreateLegacyImageOverlay").size() +
	              daemon_->callsOf("CreateLegacyTextOverlay").size(),
	          3u);

	bool owned = true;
	GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
	guint watch = g_bus_watch_name_on_connection(
	    bus, "com.tovi.Overlay2", G_BUS_NAME_WATCHER_FLAGS_NONE,
	    [](GDBusConnection *, const char *, const char *, gpointer d) { *static_cast<bool *>(d) = true; },
	    [](GDBusConnection *, const char *, gpointer d) { *static_cast<bool *>(d) = false; }, &owned,
	    nullptr);
	std::set<std::string> seen;
	for (const Overlay &o : daemon_->overlays())
		seen.insert(o.path);

	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		daemon_->clearCalls();
		daemon_->releaseNames();
		ASSERT_TRUE(spinUntil([&] { return !owned; }));
		drainMainContext();

		// While the daemon is away the plug-in listens to nothing.
		log_.clear();
		g_object_set(lo(1), "text", round ? "Three" : "Two", NULL);
		EXPECT_EQ(countDebug("tandrel: Received notification for 'text' property.\n"), 0u);

		daemon_->takeNames();
		waitForAppearance(1);
		std::vector<Call> calls = daemon_->calls();
		ASSERT_EQ(calls.size(), 3u);
		for (const Call &c : calls)
			EXPECT_NE(c.member, "RemoveOverlay");
		std::vector<Overlay> now = daemon_->overlays();
		ASSERT_EQ(now.size(), 3u);
		for (const Overlay &o : now) {
			EXPECT_TRUE(seen.insert(o.path).second) << "old path reused: " << o.path;
			if (o.kind == "text" && propOf(o.props, "Camera") == "1") {
				EXPECT_EQ(propOf(o.props, "Text"), round ? "Three" : "Two");
			}
		}

		// One notification, one call: no handler is left over from before.
		daemon_->clearCalls();
		g_object_set(lo(1), "overlay-x", 960, NULL);
		Call move = onlyCall();
		EXPECT_EQ(move.member, "SetProperties");
		EXPECT_EQ(move.outcome, "");
		g_object_set(host_, "date-format", round ? "YYYY-MM-DD" : "MM/DD/YYYY", NULL);
		std::vector<Call> texts = daemon_->calls();
		daemon_->clearCalls();
		ASSERT_EQ(texts.size(), 2u);
		for (const Call &c : texts) {
			EXPECT_EQ(c.member, "SetProperties");
			EXPECT_EQ(c.outcome, "");
		}
	}

	// A real restart: a new process with no memory of the old overlays.
	daemon_->stop();
	ASSERT_TRUE(spinUntil([&] { return !owned; }));
	log_.clear();
	daemon_->start();
	waitForAppearance(1);
	EXPECT_EQ(daemon_->calls().size(), 3u);
	EXPECT_EQ(daemon_->overlays().size(), 3u);
	daemon_->clearCalls();
	g_object_set(lo(2), "text-position", "top", NULL);
	EXPECT_EQ(onlyCall().outcome, "");

	g_bus_unwatch_name(watch);
	g_object_unref(bus);
	EXPECT_TRUE(log_.at(G_LOG_LEVEL_WARNING).empty());
}

// What the daemon shows of each overlay, by kind and camera ("text1").
std::map<std::string, Overlay> byCamera(const std::vector<Overlay> &all)
{
	std::map<std::string, Overlay> out;
	for (const Overlay &o : all)
		out[o.kind + propOf(o.props, "Camera")] = o;
	return out;
}

double secondsSince(gint64 start)
{
	return (double)(g_get_monotonic_time() - start) / G_USEC_PER_SEC;
}

// A daemon that hangs costs the host one wait of the plug-in's, at the most,
// for the first change; the changes after it cost nothing. Once the daemon
// goes on, every overlay ends as last asked, none made twice and none made
// anew.
TEST_F(TandrelPlugin, AHungDaemonCostsOneShortWaitAndGetsTheLastSettings)
{
	OWN_PROCESS();
	host_ = vs_host_new(2);
	g_object_set(lo(1), "overlay-enabled", TRUE, "text", "A", "text-enabled", TRUE, "time-enabled", TRUE,
	             NULL);
	g_object_set(lo(2), "time-enabled", TRUE, NULL);
	load();
	std::map<std::string, Overlay> before = byCamera(daemon_->overlays());
	ASSERT_EQ(before.size(), 3u);
	daemon_->clearCalls();
	log_.clear();

	daemon_->hang();
	const std::vector<std::function<void()>> changes = {
	    [&] { g_object_set(lo(1), "text", "B", NULL); },
	    [&] { g_object_set(lo(1), "text-size", "large", NULL); },
	    [&] { g_object_set(lo(1), "text-color", "red", NULL); },
	    [&] { g_object_set(lo(1), "text-position", "bottom", NULL); },
	    [&] { g_object_set(lo(1), "overlay-x", 960, NULL); },
	    [&] { g_object_set(lo(1), "overlay-y", 540, NULL); },
	    [&] { g_object_set(host_, "overlay-path", "/tmp/new.bmp", NULL); },
	    [&] { g_object_set(host_, "time-format", "12", NULL); },
	    // a remove, then another switch on: the overlay stays
	    [&] { g_object_set(lo(2), "time-enabled", FALSE, NULL); },
	    [&] { g_object_set(lo(2), "date-enabled", TRUE, NULL); },
	    // a create, then a move of what does not exist yet
	    [&] { g_object_set(lo(2), "overlay-enabled", TRUE, NULL); },
	    [&] { g_object_set(lo(2), "overlay-x", 100, NULL); },
	    [&] { g_object_set(lo(1), "overlay-enabled", FALSE, NULL); },
	    [&] { g_object_set(lo(1), "overlay-enabled", TRUE, NULL); },
	    [&] { g_object_set(lo(1), "text-background-color", "blue", NULL); },
	    [&] { g_object_set(lo(1), "text", "C", NULL); },
	};
	double longest = 0;
	const gint64 start = g_get_monotonic_time();
	for (const auto &change : changes) {
		const gint64 t = g_get_monotonic_time();
		change();
		longest = std::max(longest, secondsSince(t));
	}
	// Each change waiting its second would take 16 s; the old synchronous
	// calls took 50 s each.
	EXPECT_LT(longest, 5.0);
	EXPECT_LT(secondsSince(start), 8.0);

	daemon_->goOn();
	auto inStep = [&] {
		std::map<std::string, Overlay> now = byCamera(daemon_->overlays());
		return now.size() == 4 && propOf(now["text1"].props, "Text") == "C %r" &&
		       propOf(now["image2"].props, "Position") == "-0.89583,-1.00000" &&
		       propOf(now["text1"].props, "TextBGColor") == "blue";
	};
	ASSERT_TRUE(spinUntil(inStep, 20)) << [&] {
		std::string d;
		for (const Overlay &o : daemon_->overlays()) {
			d += o.kind + " " + o.path + ":";
			for (const Pair &p : o.props)
				d += " " + p.key + "=" + p.value;
			d += "\n";
		}
		for (const auto &l : log_.lines())
			d += l.message + "\n";
		return d;
	}();
	drainMainContext();
	std::vector<Overlay> all = daemon_->overlays();
	ASSERT_EQ(all.size(), 4u);
	std::map<std::string, Overlay> now = byCamera(all);
	const std::map<std::string, Pairs> want = {
	    {"image1", {{"OverlayPath", "/tmp/new.bmp"}, {"Position", "0.00000,0.00000"}}},
	    {"text1",
	     {{"Text", "C %r"},
	      {"FontSize", "48"},
	      {"TextColor", "red"},
	      {"TextBGColor", "blue"},
	      {"Position", "bottom"}}},
	    {"image2", {{"OverlayPath", "/tmp/new.bmp"}, {"Position", "-0.89583,-1.00000"}}},
	    {"text2", {{"Text", "%F"}}},
	};
	for (const auto &w : want) {
		SCOPED_TRACE(w.first);
		for (const Pair &p : w.second)
			EXPECT_EQ(propOf(now[w.first].props, p.key), p.value) << p.key;
	}
	for (const char *kept : {"image1", "text1", "text2"})
		EXPECT_EQ(now[kept].path, before[kept].path) << kept;
	EXPECT_TRUE(daemon_->callsOf("RemoveOverlay").empty());
	EXPECT_EQ(daemon_->callsOf("CreateLegacyImageOverlay").size(), 1u);
	EXPECT_EQ(log_.at(G_LOG_LEVEL_WARNING),
	          std::vector<std::string>{"tandrel: glimmord did not answer SetProperties within 1000 ms, "
	                                   "holding overlay changes until it does"});
	EXPECT_EQ(
	    log_.at(G_LOG_LEVEL_MESSAGE),
	    std::vector<std::string>{"tandrel: glimmord answers again, sending the overlay changes held"});

	// In step again: a change is one call, at once.
	daemon_->clearCalls();
	g_object_set(lo(2), "overlay-y", 1080, NULL);
	expectChange(now["image2"].path, {{"Position", "-0.89583,1.00000"}});
}

// Handlers on two threads while the daemon hangs: each waits once at the
// most, and what both asked for arrives, one overlay of each kind.
TEST_F(TandrelPlugin, ChangesFromTwoThreadsWhileTheDaemonHangs)
{
	OWN_PROCESS();
	host_ = vs_host_new(1);
	load();
	daemon_->hang();
	std::atomic<bool> go{false};
	auto run = [&](std::vector<std::pair<const char *, const char *>> sets) {
		while (!go.load()) {
		}
		for (const auto &p : sets) {
			const gint64 t = g_get_monotonic_time();
			if (g_str_equal(p.second, "on"))
				g_object_set(lo(1), p.first, TRUE, NULL);
			else
				g_object_set(lo(1), p.first, p.second, NULL);
			EXPECT_LT(secondsSince(t), 5.0) << p.first;
		}
	};
	std::thread a(run, std::vector<std::pair<const char *, const char *>>{
	                       {"text", "T"}, {"text-enabled", "on"}, {"text-color", "red"}});
	std::thread b(run, std::vector<std::pair<const char *, const char *>>{{"date-enabled", "on"},
	                                                                      {"overlay-enabled", "on"},
	                                                                      {"text-position", "bottom"}});
	go.store(true);
	a.join();
	b.join();

	daemon_->goOn();
	ASSERT_TRUE(spinUntil(
	    [&] {
		    std::map<std::string, Overlay> now = byCamera(daemon_->overlays());
		    return now.size() == 2 && propOf(now["text1"].props, "Text") == "T %F" &&
		           propOf(now["text1"].props, "TextColor") == "red" &&
		           propOf(now["text1"].props, "Position") == "bottom";
	    },
	    20));
	EXPECT_EQ(daemon_->callsOf("CreateLegacyTextOverlay").size(), 1u);
	EXPECT_EQ(daemon_->callsOf("CreateLegacyImageOverlay").size(), 1u);
}

// A daemon that hangs when the plug-in starts: the start does not fail, and
// the overlays follow once it goes on.
TEST_F(TandrelPlugin, AHungDaemonAtStartCatchesUpLater)
{
	OWN_PROCESS();
	host_ = vs_host_new(1);
	g_object_set(lo(1), "overlay-enabled", TRUE, "time-enabled", TRUE, NULL);
	daemon_->hang();
	GError *error = nullptr;
	const gint64 start = g_get_monotonic_time();
	ASSERT_TRUE(vs_host_load_plugin(host_, TANDREL_PLUGIN, &error)) << error->message;
	EXPECT_LT(secondsSince(start), 5.0);
	waitForAppearance(1);
	g_object_set(lo(1), "text", "Gate", "text-enabled", TRUE, NULL);
	EXPECT_LT(secondsSince(start), 8.0);

	daemon_->goOn();
	ASSERT_TRUE(spinUntil(
	    [&] {
		    std::map<std::string, Overlay> now = byCamera(daemon_->overlays());
		    return now.size() == 2 && propOf(now["text1"].props, "Text") == "Gate %T";
	    },
	    20));
	EXPECT_EQ(daemon_->callsOf("CreateLegacyImageOverlay").size(), 1u);
	EXPECT_EQ(daemon_->callsOf("CreateLegacyTextOverlay").size(), 1u);
	EXPECT_EQ(
	    log_.at(G_LOG_LEVEL_WARNING),
	    (std::vector<std::string>{"tandrel: glimmord did not answer Ping within 1000 ms",
	                              "tandrel: glimmord did not answer CreateLegacyImageOverlay within "
	                              "1000 ms, holding overlay changes until it does"}));
}

// A daemon killed while it owes an answer owes nothing once it is gone: its
// bus still answers in its place, which must count for none of the answers
// the next daemon owes. Each time the next daemon hangs, the change held
// meanwhile is sent once it goes on. (The bus's answer is taken at a time of
// its own, before the new daemon's: two stalls are sure to come after it.)
TEST_F(TandrelPlugin, AnswersOwedByAKilledDaemonCountForNoneOfTheNext)
{
	OWN_PROCESS();
	const std::vector<std::string> holding = {
	    "tandrel: glimmord did not answer SetProperties within 1000 ms, holding overlay changes until it "
	    "does"};
	// Every stall begun since the log was cleared has ended. On a busy
	// machine even a daemon that runs may answer too late, and stall the
	// plug-in for a while.
	auto inStep = [&] {
		size_t began = 0, ended = 0;
		for (const std::string &w : log_.at(G_LOG_LEVEL_WARNING))
			began += w.find("holding overlay changes") != std::string::npos;
		for (const std::string &m : log_.at(G_LOG_LEVEL_MESSAGE))
			ended += m == "tandrel: glimmord answers again, sending the overlay changes held";
		return began == ended;
	};
	host_ = vs_host_new(1);
	g_object_set(lo(1), "overlay-enabled", TRUE, NULL);
	log_.clear();
	load();
	ASSERT_TRUE(spinUntil(inStep, 20));
	log_.clear();
	daemon_->hang();
	g_object_set(lo(1), "overlay-x", 960, NULL);
	ASSERT_EQ(log_.at(G_LOG_LEVEL_WARNING), holding);

	daemon_->crash();
	log_.clear();
	ASSERT_NO_FATAL_FAILURE(daemon_->start());
	waitForAppearance(1);
	ASSERT_TRUE(spinUntil(inStep, 20));
	std::vector<Overlay> made = daemon_->overlays();
	ASSERT_EQ(made.size(), 1u);
	EXPECT_EQ(propOf(made[0].props, "Position"), "0.00000,-1.00000");
	auto position = [&] {
		std::vector<Overlay> now = daemon_->overlays();
		return now.size() == 1 ? propOf(now[0].props, "Position")
		                       : std::to_string(now.size()) + " overlays";
	};

	const struct {
		int x, y;
		const char *position;
	} stalls[] = {{100, 540, "-0.89583,0.00000"}, {1440, 270, "0.50000,-0.50000"}};
	for (const auto &stall : stalls) {
		SCOPED_TRACE(stall.position);
		log_.clear();
		daemon_->hang();
		// Made, its answer late; then held.
		g_object_set(lo(1), "overlay-x", stall.x, NULL);
		g_object_set(lo(1), "overlay-y", stall.y, NULL);
		EXPECT_EQ(log_.at(G_LOG_LEVEL_WARNING), holding);
		daemon_->goOn();
		ASSERT_TRUE(spinUntil([&] { return position() == stall.position && inStep(); }, 20))
		    << "overlay at " << position() << (inStep() ? "" : ", changes still held");
	}

	// In step again: a change is one call, at once.
	daemon_->clearCalls();
	g_object_set(lo(1), "overlay-y", 1080, NULL);
	expectChange(made[0].path, {{"Position", "0.50000,1.00000"}});
}

// The stand-in video service as a process, fed settings changes on its
// standard input; each answer line comes once the loop has applied one.
class HostProcess
{
      public:
	~HostProcess()
	{
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
		if (in_ >= 0)
			close(in_);
		if (out_ >= 0)
			close(out_);
	}

	void start(const std::vector<std::string> &args)
	{
		int in[2], out[2];
		ASSERT_EQ(pipe(in), 0);
		ASSERT_EQ(pipe(out), 0);
		// The child only calls exec: the bus connection's thread may hold the
		// allocator's lock at the fork.
		std::vector<char *> argv{const_cast<char *>(VIDEOSERVICE_SIM)};
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		pid_ = fork();
		ASSERT_GE(pid_, 0);
		if (pid_ == 0) {
			dup2(in[0], 0);
			dup2(out[1], 1);
			execv(VIDEOSERVICE_SIM, argv.data());
			_exit(127);
		}
		close(in[0]);
		close(out[1]);
		in_ = in[1];
		out_ = out[0];
	}

	// The answer to one change, or "" when none came within the time.
	std::string apply(const std::string &change, int seconds)
	{
		std::string line = change + "\n";
		if (write(in_, line.data(), line.size()) != (ssize_t)line.size())
			return "";
		std::string answer;
		const gint64 end = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
		char c = 0;
		while (c != '\n') {
			pollfd p = {out_, POLLIN, 0};
			int left = (int)((end - g_get_monotonic_time()) / 1000);
			if (left <= 0 || poll(&p, 1, left) != 1 || read(out_, &c, 1) != 1)
				return "";
			answer += c;
		}
		answer.pop_back();
		return answer;
	}

	// The exit status, or -1 when it did not end within the time.
	int terminate(int seconds)
	{
		kill(pid_, SIGTERM);
		const gint64 end = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
		int status = 0;
		while (waitpid(pid_, &status, WNOHANG) == 0) {
			if (g_get_monotonic_time() > end)
				return -1;
			g_usleep(10000);
		}
		pid_ = -1;
		return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	}

      private:
	pid_t pid_ = -1;
	int in_ = -1;
	int out_ = -1;
};

// The video service told to stop while the daemon hangs stops at once, and
// answers every change meanwhile without waiting on the daemon each time.
TEST_F(TandrelPlugin, AHostToldToStopWhileTheDaemonHangsStops)
{
	OWN_PROCESS();
	HostProcess vs;
	vs.start({"--channels", "1", "--plugin", TANDREL_PLUGIN});
	ASSERT_EQ(vs.apply("1 overlay-enabled true", 10), "ok");
	ASSERT_TRUE(spinUntil([&] { return daemon_->overlays().size() == 1; }));

	daemon_->hang();
	const gint64 start = g_get_monotonic_time();
	for (int k = 1; k <= 10; k++)
		ASSERT_EQ(vs.apply("1 overlay-x " + std::to_string(k * 10), 5), "ok") << k;
	EXPECT_EQ(vs.apply("1 no-such-setting 1", 5), "error: no writable property 'no-such-setting'");
	EXPECT_LT(secondsSince(start), 8.0);
	EXPECT_EQ(vs.terminate(5), 0);
	daemon_->goOn();
}

} // namespace
