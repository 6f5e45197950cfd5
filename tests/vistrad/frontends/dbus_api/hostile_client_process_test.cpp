// vistrad on the demo camera (the configuration and plug-in scripts/demo
// runs, the stand-in power service beside it) while several clients on the
// same private bus call it the way careless or hostile programs on a camera
// would: writes of the wrong type or out of range, writes of read-only
// properties, calls with wrong or empty signatures, oversized batches, and
// clients that hang up before their answer, and one that calls deprecated
// methods back to back. Throughout, a well-behaved
// client keeps reading ExposureValue and the frame loop keeps its rate; the
// read-only facts keep their values, the memory stays within the bound
// stated below, and SIGTERM still ends the daemon cleanly.
#include "../../bus_waits.h"
#include "../../daemon_process.h"
#include "../../power_service.h"
#include "../../stopped_bus.h"

#include <gio/gio.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

const char *const kService = "com.tovi.ImageControl";
const char *const kPath = "/com/tovi/ImageControl/0/0";
const char *const kStream = "com.tovi.ImageControlStream";
const char *const kProps = "com.tovi.ImageControl.Properties";

// How long the clients go on, and what the daemon must keep to meanwhile.
const int quiet_ms = 3000, hostile_ms = 6000;
const double median_get_ms = 100, worst_get_ms = 1000;
// The frame loop keeps running under the attack: within 25 % of the quiet rate.
const double frame_rate_floor = 0.75;
// The client looping on the two deprecated methods of the deprecated
// ImageControl interface is reported once per method: three warnings and
// one line naming its process, each, however many calls it makes: it goes
// on past the attack until it has made this many, which a loaded machine
// may not fit in the attack's time.
const char *const deprecated_methods[] = {"GetProductAreaConfig", "IrisFValue"};
const size_t deprecation_lines_max = 2 * 4;
const long deprecated_calls_min = 100;
// Each hostile client keeps one call in flight: it waits for the answer,
// and the one that hangs up before its answer waits until the daemon has
// handled the batch it left. The largest call is a batch of 10,000 pairs,
// which GDBus takes apart into 5.4 MB of small blocks (GLib 2.74, measured)
// before the daemon sees it; the release thread may still be freeing a
// client's last batch while its next one is read. So while the batches
// arrive the daemon's resident memory may grow by two batches a client,
// with GDBus's read buffer, which stays at the size of the largest message
// it has read (3.2 MB for the 100,000 pairs), and the 10 % below.
// Once the last of them is answered it must come back within 10 % of where
// it was before (the release thread trims the heap; on a busy machine that
// may take a while, so the test waits up to settle_ms for it).
const int hostile_clients = 4, calls_in_flight = 1;
const long batch_kb = 5400;
const double settled_growth = 0.10;
const long read_buffer_kb = 4 * 1024;
const long peak_growth_kb = hostile_clients * (calls_in_flight + 1) * batch_kb + read_buffer_kb;
const int settle_ms = 30000;
// Under the sanitizers the daemon's resident memory says nothing of its
// own: ThreadSanitizer's shadow of every byte it touches stays resident
// (over 200 MB after the batches), and AddressSanitizer holds freed memory
// back in its quarantine (256 MB) and keeps the shadow of what was freed.
// Those builds check the rest; the memory bounds hold in the plain build.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
const bool memory_bounds_hold = false;
#else
const bool memory_bounds_hold = true;
#endif

// Facts of the sensor and the video input that only the daemon publishes.
const char *const read_only[] = {
    "SensorMaxGainDb", "SensorMaxExposureTime", "SensorLineTime", "SensorMinExposureTime", "SensorType",
    "Connected",       "VideoConnected",        "Disturbance"};

GDBusConnection *connect_bus()
{
	return g_dbus_connection_new_for_address_sync(
	    getenv("DBUS_SYSTEM_BUS_ADDRESS"),
	    (GDBusConnectionFlags)(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
	                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
	    nullptr, nullptr, nullptr);
}

void close_bus(GDBusConnection *c)
{
	if (!c)
		return;
	g_dbus_connection_close_sync(c, nullptr, nullptr);
	g_object_unref(c);
}

// The call's reply printed, or "error: <remote name>".
std::string call(GDBusConnection *c, const char *interface, const char *method, GVariant *args,
                 int timeout_ms = 10000)
{
	GError *error = nullptr;
	GVariant *r = g_dbus_connection_call_sync(c, kService, kPath, interface, method, args, nullptr,
	                                          G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
	if (!r) {
		gchar *remote = g_dbus_error_get_remote_error(error);
		std::string s = std::string("error: ") + (remote ? remote : error->message);
		g_free(remote);
		g_error_free(error);
		return s;
	}
	gchar *text = g_variant_print(r, TRUE);
	std::string s = text;
	g_free(text);
	g_variant_unref(r);
	return s;
}

std::string get(GDBusConnection *c, const char *name)
{
	return call(c, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kStream, name));
}

std::string set(GDBusConnection *c, const char *name, GVariant *value)
{
	return call(c, "org.freedesktop.DBus.Properties", "Set",
	            g_variant_new("(ssv)", kStream, name, value));
}

GVariant *pairs(const std::vector<std::pair<const char *, GVariant *>> &list, size_t copies = 1)
{
	GVariantBuilder b;
	g_variant_builder_init(&b, G_VARIANT_TYPE("a(sv)"));
	for (size_t i = 0; i < copies; i++)
		for (const auto &p : list)
			g_variant_builder_add(&b, "(sv)", p.first, p.second);
	for (const auto &p : list)
		g_variant_unref(g_variant_ref_sink(p.second));
	return g_variant_ref_sink(g_variant_new("(s@a(sv))", kStream, g_variant_builder_end(&b)));
}

// Waits until the bus no longer knows the connection's name.
bool left_the_bus(GDBusConnection *c, const std::string &name)
{
	for (int64_t end = now_ms() + bus_call_ms;; usleep(2000)) {
		GVariant *r = g_dbus_connection_call_sync(
		    c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
		    "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
		    G_DBUS_CALL_FLAGS_NONE, bus_call_ms, nullptr, nullptr);
		gboolean has_owner = TRUE;
		if (r) {
			g_variant_get(r, "(b)", &has_owner);
			g_variant_unref(r);
		}
		if (!has_owner)
			return true;
		if (now_ms() >= end)
			return false;
	}
}

long rss_kb(pid_t pid)
{
	std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
	size_t at = status.find("VmRSS:");
	return at == std::string::npos ? -1 : strtol(status.c_str() + at + 6, nullptr, 10);
}

// The resident memory once it is at most bound_kb, or as it is after
// settle_ms if it never comes down that far.
long settled_rss_kb(pid_t pid, long bound_kb)
{
	int64_t deadline = now_ms() + settle_ms;
	long kb = rss_kb(pid);
	while (kb > bound_kb && now_ms() < deadline) {
		usleep(100000);
		kb = rss_kb(pid);
	}
	return kb;
}

double percentile(std::vector<double> v, double f)
{
	if (v.empty())
		return 1e9;
	std::sort(v.begin(), v.end());
	return v[std::min(v.size() - 1, (size_t)(f * v.size()))];
}

class HostileClients : public DaemonProcess
{
      protected:
	void SetUp() override
	{
		DaemonProcess::SetUp();
		install_demo_camera();
		power.start();
		power.set_mode("grant");
		client = connect_bus();
		ASSERT_NE(nullptr, client);
	}

	void TearDown() override
	{
		close_bus(client);
		power.stop();
		DaemonProcess::TearDown();
	}

	// The newest frame the demo plug-in printed (one line a frame).
	unsigned last_frame()
	{
		std::string out = d->output();
		size_t at = out.rfind("demo: ch 0 frame ");
		return at == std::string::npos ? 0 : (unsigned)strtoul(out.c_str() + at + 17, nullptr, 10);
	}

	pid_t daemon_pid()
	{
		return (pid_t)bus_pid_of(client, kService);
	}

	// The well-behaved client: Get of ExposureValue every 20 ms for that
	// long, each answer's time in ms; the daemon's memory sampled alongside.
	std::vector<double> well_behaved(int ms, long *peak_kb)
	{
		std::vector<double> times;
		int64_t end = now_ms() + ms;
		while (now_ms() < end) {
			auto start = std::chrono::steady_clock::now();
			std::string v = get(client, "ExposureValue");
			times.push_back(std::chrono::duration<double, std::milli>(
			                    std::chrono::steady_clock::now() - start)
			                    .count());
			EXPECT_EQ("(<50>,)", v);
			*peak_kb = std::max(*peak_kb, rss_kb(pid));
			usleep(20000);
		}
		return times;
	}

	std::map<std::string, std::string> facts()
	{
		std::map<std::string, std::string> out;
		for (const char *name : read_only)
			out[name] = get(client, name);
		return out;
	}

	PowerService power;
	GDBusConnection *client = nullptr;
	pid_t pid = 0;
};

TEST_F(HostileClients, TheDaemonKeepsServingEveryoneElse)
{
	d->start(VISTRAD_BIN, {},
	         {{"VISTRAD_ROOT", root},
	          {"DEMO_EVERY_FRAME", "1"},
	          // GLib 2.74's slice allocator keeps what GDBus freed in caches
	          // of its own, out of reach of the daemon's heap trimming.
	          {"G_SLICE", "always-malloc"},
	          {"SIMSOC_IRCUT_DEV", "/dev/ircut0"},
	          {"SIMSOC_ISL29033", root + "/dev/isl29033_0:50"}});
	ASSERT_TRUE(d->wait_for("demo: ch 0 frame 30 ", 30000)) << d->output();
	ASSERT_TRUE(wait_for_bus_name(kService)) << d->output();
	ASSERT_EQ("(<50>,)", call(client, "org.freedesktop.DBus.Properties", "Get",
	                          g_variant_new("(ss)", kStream, "ExposureValue"), bus_call_ms))
	    << d->output();
	pid = daemon_pid();
	ASSERT_GT(pid, 0);
	const auto facts_before = facts();
	for (const auto &f : facts_before)
		ASSERT_EQ(0u, f.second.find("(<")) << f.first << ": " << f.second;

	// Quiet: the rates to keep.
	long rss_before = rss_kb(pid), quiet_peak = rss_before;
	unsigned frame0 = last_frame();
	int64_t t0 = now_ms();
	std::vector<double> quiet = well_behaved(quiet_ms, &quiet_peak);
	double quiet_rate = (last_frame() - frame0) * 1000.0 / (double)(now_ms() - t0);
	ASSERT_GT(quiet_rate, 5.0) << d->output();
	rss_before = rss_kb(pid);

	// A batch of 100,000 pairs: GDBus takes the whole message apart on the
	// daemon's bus thread before any of the daemon's code sees it (most of
	// a second here), so each one holds up the calls behind it whatever the
	// daemon then does. Its memory must go back once it is refused.
	GVariant *huge_batch = pairs({{"ExposureValue", g_variant_new_int32(75)}}, 100000);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ("error: org.freedesktop.DBus.Error.InvalidArgs",
		          call(client, kProps, "SetProperties", huge_batch));
	long rss_peak_batch = rss_kb(pid);
	const long settled_bound = (long)(rss_before * (1 + settled_growth)) + read_buffer_kb;
	if (memory_bounds_hold) {
		EXPECT_LE(settled_rss_kb(pid, settled_bound), settled_bound)
		    << "before " << rss_before << " kB, " << rss_peak_batch << " kB after the batches";
	}
	g_variant_unref(huge_batch);
	// The timed clients' batches: still far past the bounds.
	GVariant *big_batch = pairs({{"ExposureValue", g_variant_new_int32(75)}}, 10000);
	const std::string huge_name(1 << 20, 'n');
	// What the careless and hostile clients send, each a call of its own.
	std::vector<std::function<std::string(GDBusConnection *)>> attacks = {
	    [](GDBusConnection *c) { return set(c, "ExposureValue", g_variant_new_string("bright")); },
	    [](GDBusConnection *c) { return set(c, "ExposureValue", g_variant_new_int32(101)); },
	    [](GDBusConnection *c) { return set(c, "ExposureValue", g_variant_new_int32(INT32_MIN)); },
	    [](GDBusConnection *c) { return set(c, "SensorMaxGainDb", g_variant_new_int32(7)); },
	    [](GDBusConnection *c) {
		    GVariant *args =
		        pairs({{"SensorMaxGainDb", g_variant_new_int32(7)},
		               {"SensorMaxExposureTime", g_variant_new_int32(0)},
		               {"SensorLineTime", g_variant_new_int32(INT32_MAX)},
		               {"Connected", g_variant_new_int32(0)},
		               {"VideoConnected", g_variant_new_int32(0)},
		               {"Disturbance", g_variant_new_boolean(TRUE)},
		               {"SensorType", g_variant_new_string("other")},
		               {"ExposureValue", g_variant_new_variant(g_variant_new_int32(75))}});
		    std::string r = call(c, kProps, "SetProperties", args);
		    g_variant_unref(args);
		    return r;
	    },
	    [](GDBusConnection *c) {
		    return call(c, kStream, "ExposureWindowCoordinates", g_variant_new("(i)", 5));
	    },
	    [](GDBusConnection *c) { return call(c, kStream, "ExposureWindowCoordinates", nullptr); },
	    [](GDBusConnection *c) { return call(c, kProps, "GetProperties", nullptr); },
	    [](GDBusConnection *c) { return call(c, kStream, "NoSuchMethod", g_variant_new("(s)", "x")); },
	    [&](GDBusConnection *c) { return call(c, kProps, "SetProperties", big_batch); },
	    [&](GDBusConnection *c) {
		    GVariant *names[] = {g_variant_new_string(huge_name.c_str())};
		    return call(c, kProps, "GetProperties",
		                g_variant_new("(s@as)", kStream,
		                              g_variant_new_array(G_VARIANT_TYPE_STRING, names, 1)));
	    },
	    // Hangs up before its answer: the oversized batch, sent and left. The
	    // bus passes on what a connection sent before it lets the connection
	    // go, and what it passes to the daemon keeps its order there; so once
	    // the connection is gone from the bus, a call the client makes then
	    // is answered after the daemon has handled the batch.
	    [&](GDBusConnection *c) {
		    GDBusConnection *gone = connect_bus();
		    if (!gone)
			    return std::string("no connection");
		    const std::string name = g_dbus_connection_get_unique_name(gone);
		    g_dbus_connection_call(gone, kService, kPath, kProps, "SetProperties", big_batch, nullptr,
		                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
		    g_dbus_connection_flush_sync(gone, nullptr, nullptr);
		    close_bus(gone);
		    if (!left_the_bus(c, name))
			    return std::string("still on the bus");
		    get(c, "ExposureValue");
		    return std::string("hung up");
	    },
	};

	std::atomic<bool> stop{false};
	std::atomic<long> calls{0}, refused_batches{0}, deprecated_calls{0}, not_gone{0};
	std::vector<std::thread> threads;
	size_t log_before = d->output().size();
	threads.emplace_back([&] {
		GDBusConnection *c = connect_bus();
		const int64_t deadline = now_ms() + 60000;
		for (size_t k = 0;
		     c && (!stop || (deprecated_calls < deprecated_calls_min && now_ms() < deadline)); k++) {
			GVariant *args = k % 2 ? g_variant_new("(i)", 50) : nullptr;
			call(c, "com.tovi.ImageControl", deprecated_methods[k % 2], args);
			deprecated_calls++;
		}
		close_bus(c);
	});
	for (int i = 0; i < hostile_clients; i++)
		threads.emplace_back([&, i] {
			GDBusConnection *c = connect_bus();
			for (size_t k = (size_t)i; !stop && c; k++) {
				std::string r = attacks[k % attacks.size()](c);
				calls++;
				if (r == "error: org.freedesktop.DBus.Error.InvalidArgs")
					refused_batches++;
				if (r == "still on the bus")
					not_gone++;
			}
			close_bus(c);
		});
	long hostile_peak = rss_before;
	const long peak_bound = (long)(rss_before * (1 + settled_growth)) + peak_growth_kb;
	unsigned frame1 = last_frame();
	int64_t t1 = now_ms();
	std::vector<double> hostile = well_behaved(hostile_ms, &hostile_peak);
	double hostile_rate = (last_frame() - frame1) * 1000.0 / (double)(now_ms() - t1);
	stop = true;
	for (auto &t : threads)
		t.join();
	g_variant_unref(big_batch);

	EXPECT_GT(calls.load(), (long)attacks.size() * hostile_clients);
	EXPECT_GT(refused_batches.load(), 0);
	EXPECT_EQ(0, not_gone.load()) << "connections the bus kept after they hung up";
	EXPECT_GE(deprecated_calls.load(), deprecated_calls_min);
	size_t deprecation_lines = 0;
	{
		std::istringstream log(d->output().substr(log_before));
		for (std::string line; std::getline(log, line);)
			for (const char *part :
			     {"deprecated method", "must be rewritten", "is deprecated in this service",
			      "illegal manner", "Unable to get dbus remote PID"})
				if (line.find(part) != std::string::npos) {
					deprecation_lines++;
					break;
				}
	}
	EXPECT_LE(deprecation_lines, deprecation_lines_max) << deprecated_calls.load() << " deprecated calls";
	EXPECT_GE(deprecation_lines, (size_t)6) << "each method's warnings once";
	EXPECT_LE(percentile(hostile, 0.5), median_get_ms) << "quiet median " << percentile(quiet, 0.5);
	EXPECT_LE(percentile(hostile, 1.0), worst_get_ms);
	EXPECT_GE(hostile_rate, frame_rate_floor * quiet_rate) << "quiet " << quiet_rate;
	EXPECT_EQ(facts_before, facts());
	EXPECT_EQ("(<50>,)", get(client, "ExposureValue"));
	long rss_after = memory_bounds_hold ? settled_rss_kb(pid, settled_bound) : rss_kb(pid);
	if (memory_bounds_hold) {
		EXPECT_LE(hostile_peak, peak_bound);
		EXPECT_LE(rss_after, settled_bound) << "before " << rss_before << " kB";
	}
	fprintf(
	    stderr,
	    "hostile clients: %ld calls, %ld deprecated (%zu log lines); Get median %.1f ms (quiet %.1f), "
	    "worst %.1f ms; frames %.1f/s (quiet %.1f); RSS %ld kB before, peak %ld (bound %ld), %ld "
	    "settled\n",
	    calls.load(), deprecated_calls.load(), deprecation_lines, percentile(hostile, 0.5),
	    percentile(quiet, 0.5), percentile(hostile, 1.0), hostile_rate, quiet_rate, rss_before,
	    hostile_peak, peak_bound, rss_after);

	EXPECT_EQ(0, d->stop());
	EXPECT_NE(std::string::npos, d->output().find("Ending vistrad")) << d->output().substr(0, 4000);
}

} // namespace
