// The key file with many keys that name no parameter (written by a newer
// build, or grown by hand), in a temporary root on the local disk:
//  - Load: the start's read of the file, its apply and the bounded log of
//    what it names no parameter for (goal: linear in the keys, O(N)).
//  - Save: what a save after a change costs the main loop, with what is
//    carried (at most 64 KiB): the file's text handed to its writer, whose
//    thread writes it meanwhile. Once the bound is reached it costs the same
//    whatever the file held.
#include <benchmark/benchmark.h>

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "core/config.h"
#include "core/daemon.h"
#include "core/param_db.h"
#include "core/param_map.h"
#include "core/prodconf.h"

namespace
{

// A temporary root holding a key file of that many unknown keys, and the
// parameter database and daemon context the configuration works with.
struct Root {
	std::string dir;
	prodconf *conf = prodconf_new();
	daemon_context context = {};

	explicit Root(int64_t unknown_keys)
	{
		char *made = g_dir_make_tmp("bench-config-XXXXXX", nullptr);
		dir = made;
		g_free(made);
		setenv("VISTRAD_ROOT", dir.c_str(), 1);
		g_mkdir_with_parents((dir + "/etc/vistrad").c_str(), 0755);
		param_map_init();
		param_db_init();
		config_reset_unset_params(nullptr);
		context.conf = conf;
		std::string text = "[STREAM_ALL]\nBrightness=60\n";
		char line[64];
		for (int64_t i = 0; i < unknown_keys; i++) {
			snprintf(line, sizeof(line), "#kept by a newer build\nKey_%07lld=abcd\n",
			         (long long)i);
			text += line;
		}
		std::string path = dir + "/etc/vistrad/vistrad.conf";
		g_file_set_contents(path.c_str(), text.data(), (gssize)text.size(), nullptr);
	}
	~Root()
	{
		config_free();
		param_db_free();
		param_map_free();
		prodconf_free(conf);
		std::string cmd = "rm -rf '" + dir + "'";
		if (system(cmd.c_str()) != 0)
			fprintf(stderr, "could not remove %s\n", dir.c_str());
	}
};

void Load(benchmark::State &state)
{
	Root root(state.range(0));
	for (auto _ : state)
		benchmark::DoNotOptimize(config_load(&root.context));
	state.SetComplexityN(state.range(0));
}

void Save(benchmark::State &state)
{
	Root root(state.range(0));
	config_load(&root.context);
	int32_t value = 0;
	for (auto _ : state) {
		param_set_int(3, -1, value++ % 100);
		config_save_if_pending();
	}
}

} // namespace

BENCHMARK(Load)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(Save)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
