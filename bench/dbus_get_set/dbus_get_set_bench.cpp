// Property reads and writes as another program on the camera makes them:
// TNF of stream 0 on com.tovi.ImageControlStream at
// "/com/tovi/ImageControl/0/0", through vistrad running the demo camera on
// a private bus, beside the one property of a bare GDBus service (stores,
// emits nothing; bare_service) on the same bus. The sides take turns call
// by call (bench/common/paired.h):
//  - Get: Properties.Get (goal: vistrad/bare at most 1.3).
//  - Set: Properties.Set of a changing value; vistrad also announces each
//    change with PropertiesChanged, counted as signals_per_set (goal:
//    vistrad/bare at most 2.0).
//  - SetUnsaved: the same with ZoomTraceMode, a parameter the daemon does
//    not keep in its settings file: TNF's writes also rewrite that file.
//  - GetUnderBatches: the Get of vistrad while another client of its own
//    sends oversized batches (SetProperties of 10,000 pairs, GetProperties
//    of a 1 MiB name) one after the other, against the same Get with that
//    client idle, in turns within one run (goal: loaded/quiet at most 2.0).
//  - GetUnderDeprecatedLoop: the Get of ExposureValue while another client
//    calls GetProductAreaConfig of the deprecated com.tovi.ImageControl
//    interface back to back, against the same Get with that client idle, in
//    turns (goal: loaded/quiet at most 1.5).
//  - FramesUnderDeprecatedLoop: the frames the daemon's loop handles in a
//    second with that client looping, against a second with it idle, in
//    turns (goal: loaded/quiet at least 0.9). The demo's plug-in prints
//    every frame the loop handled on the daemon's terminal, which the
//    benchmark reads all along.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "demo_vistrad.h"
#include "paired.h"
#include "private_bus.h"

namespace
{

const char *const kStreamPath = "/com/tovi/ImageControl/0/0";
const char *const kStreamInterface = "com.tovi.ImageControlStream";

GDBusConnection *client;
long signals_seen;

GVariant *get(const char *service, const char *path, const char *interface, const char *name)
{
	return g_dbus_connection_call_sync(client, service, path, "org.freedesktop.DBus.Properties", "Get",
	                                   g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
	                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

bool set(const char *service, const char *path, const char *interface, const char *name, int32_t value)
{
	GVariant *r =
	    g_dbus_connection_call_sync(client, service, path, "org.freedesktop.DBus.Properties", "Set",
	                                g_variant_new("(ssv)", interface, name, g_variant_new_int32(value)),
	                                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
	if (r)
		g_variant_unref(r);
	return r != nullptr;
}

void must(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "dbus_get_set: %s failed\n", what);
		exit(1);
	}
}

void get_tnf()
{
	GVariant *r = get("com.tovi.ImageControl", kStreamPath, kStreamInterface, "TNF");
	must(r, "Get TNF");
	g_variant_unref(r);
}

void get_bare()
{
	GVariant *r = get("bench.Bare", "/bench/Bare", "bench.Bare", "Value");
	must(r, "Get Value");
	g_variant_unref(r);
}

// Each set changes the value, so vistrad has a change to announce.
int32_t next_tnf = 40, next_bare = 40;

void set_tnf()
{
	next_tnf = next_tnf == 40 ? 41 : 40;
	must(set("com.tovi.ImageControl", kStreamPath, kStreamInterface, "TNF", next_tnf), "Set TNF");
}

void set_bare()
{
	next_bare = next_bare == 40 ? 41 : 40;
	must(set("bench.Bare", "/bench/Bare", "bench.Bare", "Value", next_bare), "Set Value");
}

// Delivers every signal vistrad sent before this round trip to it.
void flush_signals()
{
	GVariant *r = g_dbus_connection_call_sync(client, "com.tovi.ImageControl", "/",
	                                          "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
	                                          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
	if (r)
		g_variant_unref(r);
	while (g_main_context_iteration(nullptr, FALSE))
		;
}

void BM_Get(benchmark::State &state)
{
	bench::runPaired(state, {{"vistrad", get_tnf}, {"bare", get_bare}});
}

int32_t next_trace_mode = 1;

void set_trace_mode()
{
	next_trace_mode = next_trace_mode == 1 ? 2 : 1;
	must(set("com.tovi.ImageControl", kStreamPath, kStreamInterface, "ZoomTraceMode", next_trace_mode),
	     "Set ZoomTraceMode");
}

// A write paired with the bare one, counting vistrad's announcements.
void paired_sets(benchmark::State &state, void (*write)())
{
	long sets = 0;
	flush_signals();
	signals_seen = 0;
	bench::runPaired(state, {{"vistrad",
	                          [&] {
		                          write();
		                          sets++;
	                          }},
	                         {"bare", set_bare}});
	flush_signals();
	state.counters["signals_per_set"] = sets ? (double)signals_seen / (double)sets : 0.0;
}

void BM_Set(benchmark::State &state)
{
	paired_sets(state, set_tnf);
}

void BM_SetUnsaved(benchmark::State &state)
{
	paired_sets(state, set_trace_mode);
}

using bench::looping_client;

void call_vistrad(GDBusConnection *c, const char *interface, const char *method, GVariant *args)
{
	GVariant *r =
	    g_dbus_connection_call_sync(c, "com.tovi.ImageControl", kStreamPath, interface, method, args,
	                                nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
	if (r)
		g_variant_unref(r);
}

double timed_us(void (*fn)())
{
	auto start = std::chrono::steady_clock::now();
	fn();
	return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// One round per iteration: the Get with the other client idle, then with
// its calls arriving (one is on its way before the Get is sent).
void get_loaded_against_quiet(benchmark::State &state, looping_client &other, void (*get)())
{
	std::vector<double> quiet, loaded, ratios;
	for (auto _ : state) {
		other.pause();
		double q = timed_us(get);
		other.resume();
		usleep(1000);
		double l = timed_us(get);
		state.SetIterationTime(l * 1e-6);
		quiet.push_back(q);
		loaded.push_back(l);
		ratios.push_back(l / q);
	}
	other.pause();
	state.counters["quiet_us"] = bench::percentile(quiet, 0.5);
	state.counters["loaded_us"] = bench::percentile(loaded, 0.5);
	state.counters["loaded/quiet"] = bench::percentile(ratios, 0.5);
	state.counters["loaded/quiet_p10"] = bench::percentile(ratios, 0.1);
	state.counters["loaded/quiet_p90"] = bench::percentile(ratios, 0.9);
}

void BM_GetUnderBatches(benchmark::State &state)
{
	GVariantBuilder b;
	g_variant_builder_init(&b, G_VARIANT_TYPE("a(sv)"));
	for (int i = 0; i < 10000; i++)
		g_variant_builder_add(&b, "(sv)", "TNF", g_variant_new_int32(40));
	GVariant *pairs =
	    g_variant_ref_sink(g_variant_new("(s@a(sv))", kStreamInterface, g_variant_builder_end(&b)));
	std::string huge(1 << 20, 'n');
	const char *names[] = {huge.c_str(), nullptr};
	GVariant *name = g_variant_ref_sink(g_variant_new("(s^as)", kStreamInterface, names));
	{
		looping_client sender([&](GDBusConnection *c, long k) {
			call_vistrad(c, "com.tovi.ImageControl.Properties",
			             k % 2 ? "GetProperties" : "SetProperties", k % 2 ? name : pairs);
		});
		get_loaded_against_quiet(state, sender, get_tnf);
	}
	g_variant_unref(pairs);
	g_variant_unref(name);
}

void deprecated_call(GDBusConnection *c, long)
{
	call_vistrad(c, "com.tovi.ImageControl", "GetProductAreaConfig", nullptr);
}

void get_exposure_value()
{
	GVariant *r = get("com.tovi.ImageControl", kStreamPath, kStreamInterface, "ExposureValue");
	must(r, "Get ExposureValue");
	g_variant_unref(r);
}

void BM_GetUnderDeprecatedLoop(benchmark::State &state)
{
	looping_client caller(deprecated_call);
	get_loaded_against_quiet(state, caller, get_exposure_value);
}

bench::DemoVistrad vistrad;

// Frames the loop handled in that many ms.
double frames_per_second(int ms)
{
	unsigned first = vistrad.last_frame();
	auto start = std::chrono::steady_clock::now();
	usleep((useconds_t)ms * 1000);
	double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	return (vistrad.last_frame() - first) / s;
}

// One round per iteration: a second with the other client idle and one
// with it looping, their order turned every round.
void BM_FramesUnderDeprecatedLoop(benchmark::State &state)
{
	const int window_ms = 1000;
	looping_client caller(deprecated_call);
	std::vector<double> quiet, loaded, ratios;
	long round = 0;
	for (auto _ : state) {
		double q = 0, l = 0;
		for (int half = 0; half < 2; half++) {
			if ((half + round) % 2 == 0) {
				caller.pause();
				q = frames_per_second(window_ms);
			} else {
				caller.resume();
				l = frames_per_second(window_ms);
			}
		}
		caller.pause();
		round++;
		state.SetIterationTime(window_ms * 1e-3);
		quiet.push_back(q);
		loaded.push_back(l);
		ratios.push_back(q > 0 ? l / q : 0);
	}
	state.counters["quiet_fps"] = bench::percentile(quiet, 0.5);
	state.counters["loaded_fps"] = bench::percentile(loaded, 0.5);
	state.counters["loaded/quiet"] = bench::percentile(ratios, 0.5);
	state.counters["loaded/quiet_p10"] = bench::percentile(ratios, 0.1);
	state.counters["loaded/quiet_p90"] = bench::percentile(ratios, 0.9);
	state.counters["deprecated_calls"] = (double)caller.sent;
}

BENCHMARK(BM_Get)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_Set)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_SetUnsaved)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_GetUnderBatches)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_GetUnderDeprecatedLoop)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_FramesUnderDeprecatedLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

pid_t spawn(const char *program, const std::string &root, int out_fd)
{
	pid_t pid = fork();
	if (pid == 0) {
		setenv("VISTRAD_ROOT", root.c_str(), 1);
		dup2(out_fd, 1);
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 2);
		execl(program, program, (char *)nullptr);
		_exit(127);
	}
	return pid;
}

void stop(pid_t pid)
{
	if (pid <= 0)
		return;
	kill(pid, SIGTERM);
	waitpid(pid, nullptr, 0);
}

bool wait_for(bool (*ready)())
{
	for (int i = 0; i < 300; i++) {
		if (ready())
			return true;
		usleep(20000);
	}
	return false;
}

bool stream_ready()
{
	GVariant *r = get("com.tovi.ImageControl", kStreamPath, kStreamInterface, "TNF");
	if (r)
		g_variant_unref(r);
	return r != nullptr;
}

bool bare_ready()
{
	GVariant *r = get("bench.Bare", "/bench/Bare", "bench.Bare", "Value");
	if (r)
		g_variant_unref(r);
	return r != nullptr;
}

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	testsupport::PrivateBus bus;

	std::string root = bench::demo_root("bench-dbus");
	if (root.empty() || !vistrad.start(root))
		return 1;

	int pipe_fds[2];
	if (pipe(pipe_fds) != 0)
		return 1;
	pid_t bare = spawn(BARE_SERVICE, root, pipe_fds[1]);
	close(pipe_fds[1]);
	char ready[8] = {};
	if (read(pipe_fds[0], ready, 5) != 5)
		fprintf(stderr, "dbus_get_set: the bare service did not start\n");
	close(pipe_fds[0]);

	client = g_dbus_connection_new_for_address_sync(
	    bus.address().c_str(),
	    (GDBusConnectionFlags)(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
	                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
	    nullptr, nullptr, nullptr);
	int status = 1;
	if (client && wait_for(stream_ready) && wait_for(bare_ready)) {
		g_dbus_connection_signal_subscribe(
		    client, "com.tovi.ImageControl", "org.freedesktop.DBus.Properties", "PropertiesChanged",
		    kStreamPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
		    [](GDBusConnection *, const char *, const char *, const char *, const char *, GVariant *,
		       gpointer) { signals_seen++; },
		    nullptr, nullptr);
		benchmark::RunSpecifiedBenchmarks();
		status = 0;
	} else {
		fprintf(stderr, "dbus_get_set: vistrad's stream object or the bare service did not appear\n");
	}
	benchmark::Shutdown();
	if (client) {
		g_dbus_connection_close_sync(client, nullptr, nullptr);
		g_object_unref(client);
	}
	stop(bare);
	vistrad.stop();
	std::string remove = "rm -rf '" + root + "'";
	if (system(remove.c_str()) != 0)
		status = 1;
	return status;
}
