// The daemon as a process: options, frames, pauses, rereads and restarts.
#include "bus_waits.h"
#include "closing_bus.h"
#include "daemon_process.h"
#include "occurrences.h"
#include "private_bus.h"

#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace
{

TEST_F(DaemonProcess, HelpListsTheOptions)
{
	start({"--help-all"});
	EXPECT_EQ(0, d->finish());
	for (const char *option :
	     {"--priority", "--nice", "--daemon", "--verbose", "--quiet", "--version", "--area", "--exposure",
	      "--whitebalance", "Set priority", "Run in quiet mode", "Dump all area settings",
	      "Run in exposure debug mode", "Run in whitebalance debug mode", "Debug-options:"})
		EXPECT_NE(std::string::npos, d->output().find(option)) << option;
}

TEST_F(DaemonProcess, VersionIsUnsupported)
{
	configure();
	start({"--version"});
	EXPECT_EQ(1, d->finish());
	at("vistrad version unsupported\n");
	EXPECT_EQ(std::string::npos, d->output().find("Starting vistrad"));
}

// How a case's daemon comes to its end.
enum class End {
	at_start, // start-up fails, the loop never runs
	sigterm,
	sigint,
	bus_killed, // the system bus it serves on, killed under it
	no_bus,     // started with no system bus to connect to: no socket
	deaf_bus,   // the bus's socket is there, but nobody listens on it
	bus_closes, // a bus that lets it in and goes when it asks for its name
};

struct StatusCase {
	const char *name;
	bool configured;
	std::vector<std::string> args;
	const char *fault;
	End end;
	int status;
	const char *message; // null: the line that says why the bus could not be had
};

// Why connecting to the bus failed at the start, as GLib says it; null when
// it did not.
const char *bus_failure(End end)
{
	switch (end) {
	case End::no_bus:
		return "Could not connect: No such file or directory";
	case End::deaf_bus:
		return "Could not connect: Connection refused";
	default:
		return nullptr;
	}
}

// The lines of a daemon's output, but the one that said it, that speak of a
// bus connection that failed: one naming the bus's address or the failure's
// reason, or a proxy or a connection (in any case), as a client of another
// service says that it could not reach it.
std::string more_about_the_failure(const std::string &out, const std::string &said,
                                   const std::string &address, const std::string &why)
{
	std::string more;
	size_t start = 0;
	while (start < out.size()) {
		size_t end = out.find('\n', start);
		if (end == std::string::npos)
			end = out.size();
		std::string line = out.substr(start, end - start);
		start = end + 1;
		if (line + "\n" == said)
			continue;
		std::string lower = line;
		for (char &ch : lower)
			ch = (char)g_ascii_tolower(ch);
		if (line.find(address) != std::string::npos || line.find(why) != std::string::npos ||
		    lower.find("proxy") != std::string::npos || lower.find("connect") != std::string::npos)
			more += line + "\n";
	}
	return more;
}

TEST_F(DaemonProcess, ExitStatuses)
{
	const char bogus[] = "vistrad: Unknown option --bogus\n";
	const char lost[] = "DBus connection: lost the system bus, ending vistrad\n";
	const StatusCase cases[] = {
	    {"orderly run", true, {}, nullptr, End::sigterm, 0, "Ending vistrad\n"},
	    {"stopped by SIGINT", true, {}, nullptr, End::sigint, 0, "Ending vistrad\n"},
	    // Without a configuration the one stream is -1, the product-wide one.
	    {"no product configuration", false, {}, nullptr, End::sigterm, 255, "hook: run, streams -1\n"},
	    {"unknown option", true, {"--bogus"}, nullptr, End::at_start, 1, bogus},
	    {"unknown option, no configuration", false, {"--bogus"}, nullptr, End::at_start, 1, bogus},
	    {"no platform", true, {}, "create", End::at_start, 0, "Platform initialization failed!\n"},
	    {"platform set-up fails", true, {}, "setup", End::at_start, 0, "Platform setup failed!\n"},
	    // A daemon that lost its bus, or never had one, serves no one: a
	    // failure its unit restarts, where a stop is an end with success.
	    {"system bus lost", true, {}, nullptr, End::bus_killed, 1, lost},
	    {"no system bus", true, {}, nullptr, End::no_bus, 1, nullptr},
	    {"nobody listens on the bus's socket", true, {}, nullptr, End::deaf_bus, 1, nullptr},
	    // GDBus then says the name is lost on a connection that is closed.
	    {"system bus lost while the name is asked for", true, {}, nullptr, End::bus_closes, 1, lost},
	};
	for (const StatusCase &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		if (c.configured)
			configure();
		std::map<std::string, std::string> env = {{"VISTRAD_TEST_HOOKS", "1"}};
		if (c.fault)
			env["VISTRAD_TEST_PLATFORM_FAULT"] = c.fault;
		std::string address = "unix:path=" + root + "/no-bus-here";
		if (c.end == End::no_bus || c.end == End::deaf_bus)
			env["DBUS_SYSTEM_BUS_ADDRESS"] = address;
		if (c.end == End::deaf_bus) {
			// Bound, then closed: the socket file stays, and connecting
			// to it is refused.
			int fd = socket(AF_UNIX, SOCK_STREAM, 0);
			ASSERT_LE(0, fd);
			sockaddr_un where = {};
			where.sun_family = AF_UNIX;
			std::string path = root + "/no-bus-here";
			ASSERT_LT(path.size(), sizeof where.sun_path);
			memcpy(where.sun_path, path.c_str(), path.size());
			ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&where), sizeof where));
			close(fd);
		}
		// A bus of the case's own, when it is to be killed.
		std::unique_ptr<testsupport::PrivateBus> bus;
		if (c.end == End::bus_killed)
			bus = std::make_unique<testsupport::PrivateBus>();
		std::unique_ptr<ClosingBus> closing;
		if (c.end == End::bus_closes) {
			closing = std::make_unique<ClosingBus>(root + "/closing-bus");
			ASSERT_TRUE(closing->listening());
			env["DBUS_SYSTEM_BUS_ADDRESS"] = closing->address();
		}
		d = std::make_unique<Daemon>();
		bool runs = c.end != End::at_start;
		if (runs)
			install_plugin();
		start(c.args, env, VISTRAD_HOOKED);
		if (runs) {
			// The plug-in loads after the signal handlers are in place.
			ASSERT_TRUE(d->wait_for("moxel: loaded")) << d->output();
		}
		if (c.end == End::bus_killed) {
			ASSERT_TRUE(
			    wait_for_bus_name("com.tovi.ImageControl", bus_name_wait_ms, bus->address()))
			    << d->output();
			ASSERT_EQ(0, kill(bus->pid(), SIGKILL));
		}
		bool stopped = c.end == End::sigterm || c.end == End::sigint;
		int status = stopped ? d->stop(c.end == End::sigterm ? SIGTERM : SIGINT) : d->finish(20000);
		EXPECT_EQ(c.status, status);
		// A connection that failed at the start is said once, with its
		// reason and what comes of it; none ran out of time.
		const char *why = bus_failure(c.end);
		std::string failed = std::string("DBus: connecting to the bus failed (") + address + ": " +
		                     (why ? why : "") + "); vistrad ends, and its unit starts it again\n";
		const std::string message = c.message ? c.message : failed;
		at(message);
		if (!c.configured && runs)
			at("No product configuration found!\n");
		if (closing) {
			// It was let in, and went at the name's request.
			EXPECT_GE(closing->hellos(), 1);
			EXPECT_GE(closing->dropped(), 1);
		}
		bool without_bus =
		    c.end == End::bus_killed || c.end == End::no_bus || c.end == End::deaf_bus || closing;
		// These paths skip the loop or leave it early but still end in order.
		if (c.fault || without_bus) {
			EXPECT_LT(at(message), at("Ending vistrad\n"));
		}
		std::string out = d->output();
		if (why) {
			EXPECT_EQ(1u, occurrences(out, failed)) << out;
			EXPECT_EQ("", more_about_the_failure(out, failed, address, why)) << out;
		} else {
			EXPECT_EQ(std::string::npos, out.find("DBus: connecting to the bus failed")) << out;
		}
		EXPECT_EQ(std::string::npos, out.find("no bus connection")) << out;
		// The bus is named only when it is gone, in one line: a stop closes
		// the connection too, and a lost bus is no name refused. One that
		// failed at the start was said then.
		size_t said = out.find("DBus connection:");
		if (without_bus && !why) {
			EXPECT_EQ(at(message), said) << out;
			said = out.find("DBus connection:", said + 1);
		}
		EXPECT_EQ(std::string::npos, said) << out;
	}
}

TEST_F(DaemonProcess, FramesReachThePluginAndTeardownRunsInOrder)
{
	configure();
	install_plugin();
	start({}, {{"VISTRAD_TEST_HOOKS", "1"}}, VISTRAD_HOOKED);
	ASSERT_TRUE(d->wait_for("moxel: record 20\n")) << d->output();
	EXPECT_EQ(0, d->stop());

	// Start order: the plug-in loads before the product's run hook.
	EXPECT_LT(at("Starting vistrad\n"), at("moxel: loaded, frame tick started\n"));
	EXPECT_LT(at("moxel: loaded"), at("hook: run, streams 0\n"));
	// The engine's timeouts fire from the main loop.
	at("moxel: timeout fired after ");
	// Teardown order: plug-in shutdown, the product's stop hook, the engine's
	// stop (which destroys the plug-in's step), then the end.
	EXPECT_LT(at("moxel: shutdown"), at("hook: stop\n"));
	EXPECT_LT(at("hook: stop\n"), at("moxel: step destroyed\n"));
	EXPECT_LT(at("moxel: step destroyed\n"), at("Ending vistrad\n"));

	// One record for every frame tick the platform read.
	unsigned records = 0;
	unsigned long long reads = 0;
	size_t p = at("moxel: shutdown, ");
	ASSERT_EQ(2, sscanf(d->output().c_str() + p, "moxel: shutdown, %u records for %llu frame reads",
	                    &records, &reads));
	EXPECT_GE(records, 20u);
	EXPECT_EQ(reads, records);
	// Streams built at start are not announced to the plug-in.
	EXPECT_EQ(std::string::npos, d->output().find("moxel: create"));
}

// The records carry the camera library's copy of what the simulated DSP
// measured of the scene: once the frame thread has parsed its first frame,
// every record's histograms are filled, and as the bins count the pixels
// of the statistics area, their totals do not change from frame to frame.
// The library starts its 3A before its first parse, so records may come
// before any statistics (on a busy machine, many): those are empty.
TEST_F(DaemonProcess, StatisticsRecordsCarryTheScenesHistograms)
{
	configure();
	install_plugin();
	start({}, {{"VISTRAD_TEST_HOOKS", "1"}, {"MOXEL_HISTOGRAMS", "1"}}, VISTRAD_HOOKED);

	struct Totals {
		unsigned long long cfa, rgb;
	};
	// Record k's totals, once the next record is reported (so its line is
	// whole: the output comes in pieces of any size).
	auto totals = [this](unsigned k, Totals *t) {
		std::string line = "moxel: histograms " + std::to_string(k) + " ";
		if (!d->wait_for("moxel: histograms " + std::to_string(k + 1) + " ", 60000))
			return false;
		std::string out = d->output();
		return sscanf(out.c_str() + out.find(line), "moxel: histograms %*u cfa %llu rgb %llu",
		              &t->cfa, &t->rgb) == 2;
	};
	// The first record with statistics, then nineteen more.
	unsigned first = 1;
	for (;; first++) {
		Totals t{};
		ASSERT_TRUE(totals(first, &t)) << d->output();
		if (t.cfa != 0)
			break;
	}
	Totals last{};
	ASSERT_TRUE(totals(first + 19, &last)) << d->output();
	EXPECT_EQ(0, d->stop());
	const std::string &out = d->output();

	std::vector<Totals> seen;
	for (size_t p = out.find("moxel: histograms "); p != std::string::npos;
	     p = out.find("moxel: histograms ", p + 1)) {
		unsigned record = 0;
		Totals t{};
		ASSERT_EQ(3, sscanf(out.c_str() + p, "moxel: histograms %u cfa %llu rgb %llu", &record,
		                    &t.cfa, &t.rgb));
		ASSERT_EQ(seen.size() + 1, record);
		seen.push_back(t);
	}
	ASSERT_GE(seen.size(), first + 19);
	for (size_t i = 0; i < seen.size(); i++) {
		SCOPED_TRACE(i + 1);
		if (i + 1 < first) {
			EXPECT_EQ(0u, seen[i].cfa);
			EXPECT_EQ(0u, seen[i].rgb);
			continue;
		}
		EXPECT_EQ(seen[first - 1].cfa, seen[i].cfa);
		EXPECT_EQ(seen[first - 1].rgb, seen[i].rgb);
		EXPECT_GT(seen[i].rgb, 0u);
	}
}

TEST_F(DaemonProcess, PauseReleasesRecordsWithoutDispatch)
{
	configure();
	install_plugin();
	start({}, {{"MOXEL_PAUSE_AFTER", "5"}});
	ASSERT_TRUE(d->wait_for("moxel: pause cleared")) << d->output();
	ASSERT_TRUE(d->wait_for("moxel: record 8\n")) << d->output();
	EXPECT_EQ(0, d->stop());

	const std::string &out = d->output();
	size_t set = at("moxel: pause set after ");
	size_t cleared = at("moxel: pause cleared after ");
	size_t first_after = out.find("moxel: record 6\n");
	EXPECT_GT(first_after, cleared);
	EXPECT_EQ(std::string::npos, out.substr(set, cleared - set).find("moxel: record"));
	unsigned long long reads_set = 0, reads_cleared = 0;
	sscanf(out.c_str() + set, "moxel: pause set after %llu", &reads_set);
	sscanf(out.c_str() + cleared, "moxel: pause cleared after %llu", &reads_cleared);
	// Frames kept coming while paused; none reached the step.
	EXPECT_GE(reads_cleared, reads_set + 5);
}

TEST_F(DaemonProcess, HangupRereadsTheConfiguration)
{
	configure();
	install_plugin();
	start();
	ASSERT_TRUE(d->wait_for("moxel: record 3\n")) << d->output();
	EXPECT_EQ(std::string::npos, d->output().find("Rereading config"));
	d->signal(SIGHUP);
	EXPECT_TRUE(d->wait_for("Rereading config\n")) << d->output();
	// The daemon goes on after a reread.
	size_t reread = at("Rereading config\n");
	std::string later = "moxel: record ";
	EXPECT_TRUE(d->wait_for("moxel: record 30\n")) << d->output();
	EXPECT_NE(std::string::npos, d->output().find(later, reread));
	EXPECT_EQ(0, d->stop(SIGINT));
}

TEST_F(DaemonProcess, StreamRestartRebuildsThroughHooksAndPlugin)
{
	configure();
	install_plugin();
	start({}, {{"VISTRAD_TEST_HOOKS", "1"}, {"MOXEL_RESTART_AFTER", "3"}}, VISTRAD_HOOKED);
	ASSERT_TRUE(d->wait_for("moxel: create 0\n")) << d->output();
	EXPECT_EQ(0, d->stop());
	EXPECT_LT(at("moxel: record 3\n"), at("moxel: destroy 0\n"));
	EXPECT_LT(at("moxel: destroy 0\n"), at("hook: destroy algos 0\n"));
	EXPECT_LT(at("hook: destroy algos 0\n"), at("hook: create algos 0\n"));
	EXPECT_LT(at("hook: create algos 0\n"), at("moxel: create 0\n"));
}

const char capture_yaml[] = R"(# One sensor whose capture mode follows the parameters.
PRODUCT_CONSTANTS:
  product_constants:
    channels: [0]
    image_sources: 1
CAMERA_MODE: [TEST_CAMERA_MODE]
HARDWARE_SETUP:
  HWID_1:
    SENSOR: [test_sensor]
  HWID_2:
    SENSOR: [no_such_sensor]
ALGO_CREATE:
  CHANNEL0: [test_algo]
  CHANNEL1: [no_such_algo]
REGISTER_CALLBACKS: [CAPTURE_FREQUENCY, CAPTURE_MODE, TEST_WDR]
CAPTURE_MODES:
  MODES: [1080P_30FPS, 720P_30FPS]
)";

// The product's own hooks: the HWID and channel blocks pick the modules, the
// first delivery of the parameters applies the capture mode, and a change of
// CaptureMode applies the new one; each application ends in a channel
// restart that creates the channel's algorithms again.
TEST_F(DaemonProcess, CaptureModeFollowsTheParameters)
{
	configure(capture_yaml);
	install_plugin();
	start({}, {{"VISTRAD_TEST_CAPTURE", "1"}, {"MOXEL_CAPTURE_MODE_AFTER", "5"}}, VISTRAD_HOOKED);
	ASSERT_TRUE(d->wait_for("hook: sensor mode 15,0,0\n")) << d->output();
	ASSERT_TRUE(d->wait_for("moxel: record 12\n")) << d->output();
	EXPECT_EQ(0, d->stop());

	const std::string &out = d->output();
	EXPECT_LT(at("hook: camera mode 0\n"), at("hook: sensor created 0\n"));
	EXPECT_EQ(std::string::npos, out.find("no_such"));
	EXPECT_EQ(std::string::npos, out.find("as a state"));
	size_t first = at("hook: platform 0\n");
	EXPECT_LT(at("hook: wdr "), first);
	EXPECT_LT(first, at("hook: sensor mode 9,0,0\n"));
	size_t restart = out.find("hook: channel restart 0\n", first);
	ASSERT_NE(std::string::npos, restart) << out;
	EXPECT_NE(std::string::npos, out.find("hook: algo created 0\n", restart)) << out;
	size_t change = at("moxel: CaptureMode 2\n");
	EXPECT_LT(change, out.find("hook: sensor mode 15,0,0\n", change));
}

} // namespace
