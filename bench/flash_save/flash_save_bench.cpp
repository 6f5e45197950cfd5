// The frames of vistrad (the demo camera, its frames running free at 30 a
// second, its plug-in printing each one) on a slow flash: every fsync takes
// the benchmark's argument in ms longer (the preloaded library of the
// settings' process tests, SLOW_FLASH_MS), as on a worn flash or one busy
// with recording. FramesWhileSaving: the frames the loop handles in 3 s with
// no client, against 3 s while a client sets ExposureValue of stream 0 every
// 100 ms, so that the settings file is saved over and over (each save
// flushes twice), in turns, their order turned every round (goal: busy/idle
// at least 0.95 at 500 ms). Counters: the medians of both rates, the median
// of the per-round ratios with its 10th and 90th percentiles, the saves the
// flash began a second while busy (from the library's log) and the longest
// Set while busy.
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_vistrad.h"
#include "paired.h"
#include "private_bus.h"

namespace
{

using Clock = std::chrono::steady_clock;

const char *const kService = "com.tovi.ImageControl";
const char *const kStreamPath = "/com/tovi/ImageControl/0/0";
const char *const kStreamInterface = "com.tovi.ImageControlStream";
constexpr int kWindowMs = 3000;
constexpr int kSetEveryMs = 100;

std::string root;
bench::DemoVistrad vistrad;

bool set_exposure_value(GDBusConnection *c, int32_t value)
{
	GVariant *r = g_dbus_connection_call_sync(
	    c, kService, kStreamPath, "org.freedesktop.DBus.Properties", "Set",
	    g_variant_new("(ssv)", kStreamInterface, "ExposureValue", g_variant_new_int32(value)), nullptr,
	    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
	if (r)
		g_variant_unref(r);
	return r != nullptr;
}

bool stream_ready(GDBusConnection *c)
{
	GVariant *r = g_dbus_connection_call_sync(
	    c, kService, kStreamPath, "org.freedesktop.DBus.Properties", "Get",
	    g_variant_new("(ss)", kStreamInterface, "ExposureValue"), G_VARIANT_TYPE("(v)"),
	    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
	if (r)
		g_variant_unref(r);
	return r != nullptr;
}

// The client's Set of ExposureValue, the value changing every time: how many
// failed and the longest it waited.
struct set_record {
	std::atomic<long> failed{0};
	std::atomic<double> longest_ms{0};
};

void set_changing_value(GDBusConnection *c, long k, set_record *record)
{
	Clock::time_point start = Clock::now();
	if (!set_exposure_value(c, k % 2 ? 41 : 40))
		record->failed++;
	double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
	if (ms > record->longest_ms)
		record->longest_ms = ms;
}

// Saves of the settings file the flash began so far.
size_t saves_begun()
{
	std::ifstream in(root + "/flush.log");
	std::string line;
	size_t n = 0;
	while (std::getline(in, line))
		n += line == "begin vistrad.conf.tmp";
	return n;
}

// Frames per second over one window.
double frames_per_second()
{
	unsigned first = vistrad.last_frame();
	Clock::time_point start = Clock::now();
	usleep((useconds_t)kWindowMs * 1000);
	double s = std::chrono::duration<double>(Clock::now() - start).count();
	return (vistrad.last_frame() - first) / s;
}

// One round per iteration: a window idle and one with the client setting,
// their order turned every round.
void BM_FramesWhileSaving(benchmark::State &state)
{
	const std::string log = root + "/flush.log";
	unlink(log.c_str());
	vistrad.start(root, {{"LD_PRELOAD", SLOW_FLASH_PRELOAD},
	                     {"SLOW_FLASH_MS", std::to_string(state.range(0))},
	                     {"SLOW_FLASH_LOG", log}});
	GDBusConnection *c = bench::private_connection();
	bool ready = false;
	for (int i = 0; c && !ready && i < 300; i++) {
		ready = stream_ready(c) && vistrad.last_frame() > 0;
		if (!ready)
			usleep(100000);
	}
	if (!ready) {
		if (c)
			g_object_unref(c);
		vistrad.stop();
		state.SkipWithError("vistrad's stream object or its frames did not appear");
		return;
	}
	g_object_unref(c);
	std::vector<double> idle, busy, ratios;
	double saves = 0, busy_s = 0;
	long round = 0;
	set_record record;
	{
		bench::looping_client client(
		    [&](GDBusConnection *c, long k) { set_changing_value(c, k, &record); },
		    std::chrono::milliseconds(kSetEveryMs));
		for (auto _ : state) {
			double q = 0, l = 0;
			for (int half = 0; half < 2; half++) {
				if ((half + round) % 2 == 0) {
					client.pause();
					q = frames_per_second();
				} else {
					size_t before = saves_begun();
					client.resume();
					l = frames_per_second();
					saves += (double)(saves_begun() - before);
					busy_s += kWindowMs / 1000.0;
				}
			}
			client.pause();
			round++;
			state.SetIterationTime(2 * kWindowMs * 1e-3);
			idle.push_back(q);
			busy.push_back(l);
			ratios.push_back(q > 0 ? l / q : 0);
		}
		state.counters["sets"] = (double)client.sent;
	}
	state.counters["failed_sets"] = (double)record.failed;
	state.counters["longest_set_ms"] = record.longest_ms.load();
	vistrad.stop();
	state.counters["idle_fps"] = bench::percentile(idle, 0.5);
	state.counters["busy_fps"] = bench::percentile(busy, 0.5);
	bench::setRatioCounters(state, "busy/idle", ratios);
	state.counters["saves_per_s"] = busy_s > 0 ? saves / busy_s : 0;
}

BENCHMARK(BM_FramesWhileSaving)
    ->ArgName("fsync_ms")
    ->Arg(500)
    ->Arg(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6);

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	testsupport::PrivateBus bus;
	root = bench::demo_root("bench-flash");
	if (root.empty())
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	std::string remove = "rm -rf '" + root + "'";
	return system(remove.c_str()) == 0 ? 0 : 1;
}
