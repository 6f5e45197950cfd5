// The demo's plug-in: it only reads what the daemon publishes (the exposure
// analysis record of every frame, the info pool, the exposure value
// parameter, the camera library's white balance), and prints on the
// daemon's terminal, not to its log (terminal_report.h). At its first frame
// it says once what the numbers of its lines are; then it prints, once a
// second of frames per channel:
//   "demo: ch C frame N exposure E us gain G dB luma L target T wb R G B day|night|-\n"
// where luma is the exposure analysis's weight (in % of the histogram's full
// scale), target smart exposure's configured target at that gain times the
// exposure value's factor, and R G B the white balance in effect (1.0
// neutral). A change shows on the frame that it reached:
//   "demo: ch C frame N: TEXT\n"
// with the schedule's entry or "ExposureValue V". At the end it names, for
// every entry of the scene schedule (SIMSOC_SCENE_SCHEDULE) and every change
// of the exposure value, what the change moved, each by itself:
//   "demo: ch C scene change at frame F (TEXT): exposure: ...; white balance: ...\n"
//   "demo: ch C ExposureValue V at frame F: exposure: ...\n"
// The exposure has settled once the luma stays within smart exposure's band
// around its target ("settled after K frames"); the white balance once its
// gains stay within 2 % of where they end before the next scene change and
// have stopped moving. An exposure that stopped with the luma outside its
// band (the scene too dark for the longest shutter and the highest gain)
// says "stopped below its band after K frames" (or above); K counts from
// the change to the frame where it came to rest, never the frames after.
// What did not come to rest says "still moving N frames later, when the
// next change came" (or "when the run ended"); gains that never moved say
// so (demo_summary.h).
// Frames are counted by analysis records, one per frame the loop handled,
// so they lag the simulator's by the frames before the loop's start.
// DEMO_CSV=FILE writes every frame's record there as CSV, with the changes
// in its last column.
// For the process test:
//  - DEMO_EVERY_FRAME=1 prints the line for every frame;
//  - DEMO_STEP_TICKS=1 steps VIN 0's frame clock, one tick after each
//    handled frame (step_clock.h); the demo itself leaves the clock alone;
//  - DEMO_FRAME_MS=ms moves the engine's timeouts (day/night's evaluations
//    among them) by ms with each frame of the first channel, and by nothing
//    else (frame_time in step_clock.h): with stepped frames the daemon's
//    time then goes with its frames, not with the machine's load.
#include <errno.h>
#include <glib.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "algostep/hist_analyzer.h"
#include "algostep/smart_ae.h"
#include "core/control.h"
#include "core/info_pool.h"
#include "core/param_db.h"
#include "core/plugin.h"
#include "core/prodconf.h"
#include "demo_summary.h"
#include "libcl.h"
#include "platform/platform.h"
#include "simsoc_vin.h"
#include "step_clock.h"
#include "terminal_report.h"

namespace
{

const uint32_t analysis_record = 154;
const uint32_t info_gain = 14;            // Q14, linear
const uint32_t info_shutter = 70;         // blob: microseconds in Q14
const uint32_t info_day = 23;             // 1 day, 0 night
const uint32_t param_exposure_value = 14; // 50 is 1.0, each 25 a stop
// The camera library's white-balance record: 1024 is 1.0.
const double wb_unity = 1024.0;
const unsigned frames_per_line = 30;

struct change {
	unsigned frame;   // the simulator's for a scene change, else the loop's
	std::string text; // the schedule's entry, or the exposure value set
	bool scene;
	size_t row = 0; // the first frame (rows' index) it reached
};

struct channel_view {
	unsigned frames = 0;
	std::vector<change> changes; // by frame
	size_t next_scene = 0;       // the first scene change not yet reached
	std::vector<demo_frame> rows;
	std::vector<int32_t> gain_map, target_map; // Q14, from the configuration
	double band = 0.05;                        // smart exposure's hysteresis
	int32_t exposure_value = -1;
};

std::map<int32_t, channel_view> channels;
std::vector<change> schedule;
bool every_frame, step_ticks, legend_said;
int64_t frame_ns; // 0: the timeouts read the real clock
FILE *csv;

bool env_on(const char *name)
{
	const char *v = getenv(name);
	return v && strcmp(v, "1") == 0;
}

// Only the entries' frames and texts: the simulator checks the schedule.
void read_schedule()
{
	const char *text = getenv("SIMSOC_SCENE_SCHEDULE");
	if (!text)
		return;
	gchar **entries = g_strsplit(text, ";", -1);
	for (gchar **e = entries; *e; e++) {
		const char *colon = strchr(*e, ':');
		if (!colon)
			continue;
		change c{(unsigned)strtoul(*e, nullptr, 10), colon + 1, true, 0};
		// Entries of one frame are one change (the scene takes one set of
		// highlights an entry).
		bool merged = false;
		for (change &earlier : schedule)
			if (earlier.frame == c.frame) {
				earlier.text += ";" + c.text;
				merged = true;
			}
		if (!merged)
			schedule.push_back(c);
	}
	g_strfreev(entries);
	std::stable_sort(schedule.begin(), schedule.end(),
	                 [](const change &a, const change &b) { return a.frame < b.frame; });
}

std::vector<int32_t> list_of(const ae_q14_list &l)
{
	return std::vector<int32_t>(l.values, l.values + l.count);
}

// Smart exposure's target map at a gain in dB, as it interpolates it.
double base_target(const channel_view &v, double gain_db)
{
	if (v.target_map.empty())
		return 0;
	ae_q14_list x = {const_cast<int32_t *>(v.gain_map.data()), v.gain_map.size()};
	ae_q14_list y = {const_cast<int32_t *>(v.target_map.data()), v.target_map.size()};
	return smart_ae_map_value_q14(&x, &y, (int32_t)lround(gain_db * 16384));
}

int32_t exposure_value(int32_t stream_id)
{
	int32_t ev = 50;
	param_get_int(param_exposure_value, stream_id, &ev);
	return ev;
}

double exposure_factor(int32_t ev)
{
	double f = pow(2.0, ev * 4.0 / 100.0 - 2.0);
	return f < 0.25 ? 0.25 : f > 4.0 ? 4.0 : f;
}

double shutter_us(int32_t stream_id)
{
	void *blob = nullptr;
	uint32_t size = 0;
	int64_t q14 = 0;
	if (info_pool_get_blob(info_shutter, stream_id, &blob, &size) == 0 && blob && size >= sizeof q14)
		memcpy(&q14, blob, sizeof q14);
	g_free(blob);
	return q14 / 16384.0;
}

void say_legend(const channel_view &v)
{
	if (legend_said)
		return;
	legend_said = true;
	plugin_report("demo: once a second: the frame (counted as the loop handled them), the shutter "
	              "time, the sensor's gain,\n"
	              "demo:   luma: the exposure analysis's weighted mean level in %% of full scale (0 to "
	              "100),\n"
	              "demo:   target: smart exposure's target at that gain times ExposureValue's factor "
	              "(%.2f at 0 dB\n"
	              "demo:   and ExposureValue 50; each 25 more doubles it, so 100 gives 4 x), held within "
	              "+-%.0f %%,\n"
	              "demo:   wb: the red, green and blue white-balance gains (1.000 is neutral), then day, "
	              "night or - (not decided yet)\n",
	              base_target(v, 0), v.band * 100);
}

// Commas would split the CSV's last column.
std::string csv_text(std::string text)
{
	for (char &c : text)
		if (c == ',')
			c = ' ';
	return text;
}

int on_analysis(algo_step *, control *engine)
{
	control_job *job = control_get_input(engine);
	if (!job || job->type != analysis_record)
		return 0;
	const image_stats_record *r = reinterpret_cast<const image_stats_record *>(job);
	// Only the streams smart exposure runs on: other streams of a channel
	// carry analyses too.
	int32_t stream_id = job->stream_id;
	auto it = channels.find(stream_id);
	if (it == channels.end())
		return 0;
	channel_view &v = it->second;
	if (v.frames == 0) {
		v.changes = schedule;
		say_legend(v);
	}
	unsigned frame = ++v.frames;
	if (frame_ns > 0 && it == channels.begin())
		frame_time::advance(frame_ns);
	int channel = platform_stream_channel(stream_id);

	// What changed with this frame: the scene changes it reached (by the
	// simulator's frames, which run ahead of the loop's count by the frames
	// before the loop started) and a new exposure value (a D-Bus set).
	std::string events;
	uint64_t sim_frame = simsoc_vin_frames(0);
	for (; v.next_scene < v.changes.size() && v.changes[v.next_scene].frame <= sim_frame;
	     v.next_scene++) {
		v.changes[v.next_scene].row = v.rows.size();
		events += (events.empty() ? "" : ";") + v.changes[v.next_scene].text;
	}
	int32_t ev = exposure_value(stream_id);
	if (v.exposure_value >= 0 && ev != v.exposure_value) {
		std::string text = "ExposureValue " + std::to_string(ev);
		// Kept in the order they came: before the scene changes to come.
		v.changes.insert(v.changes.begin() + (long)v.next_scene,
		                 change{frame, text, false, v.rows.size()});
		v.next_scene++;
		events += (events.empty() ? "" : ";") + text;
	}
	v.exposure_value = ev;

	int32_t gain_q14 = 16384, day = -1;
	info_pool_get_imfix(info_gain, stream_id, &gain_q14);
	info_pool_get_int(info_day, stream_id, &day);
	libcl_wb_gains wb;
	memset(&wb, 0, sizeof wb);
	libcl_get_wb_gains(platform_stream_channel(stream_id), &wb);
	demo_frame f;
	f.n = frame;
	f.gain_db = (float)(gain_q14 > 0 ? 20 * log10(gain_q14 / 16384.0) : 0);
	f.luma = (float)r->long_frame.weight;
	f.target = (float)(base_target(v, f.gain_db) * exposure_factor(ev));
	f.shutter_us = (float)shutter_us(stream_id);
	f.r = (float)(wb.r_gain / wb_unity);
	f.g = (float)(wb.g_gain / wb_unity);
	f.b = (float)(wb.b_gain / wb_unity);
	f.day = (int8_t)(day == 1 || day == 0 ? day : -1);
	v.rows.push_back(f);
	const char *state = f.day == 1 ? "day" : f.day == 0 ? "night" : "-";

	if (!events.empty())
		plugin_report("demo: ch %d frame %u: %s\n", channel, frame, events.c_str());
	if (every_frame || frame % frames_per_line == 0)
		plugin_report("demo: ch %d frame %u exposure %.0f us gain %.1f dB luma %.2f target %.2f wb "
		              "%.3f %.3f %.3f %s\n",
		              channel, frame, f.shutter_us, f.gain_db, f.luma, f.target, f.r, f.g, f.b,
		              state);
	if (csv)
		fprintf(csv, "%d,%u,%.2f,%.2f,%.2f,%.2f,%.0f,%.1f,%.3f,%.3f,%.3f,%s,%s\n", channel, frame,
		        f.luma, f.target, f.target * (1 - v.band), f.target * (1 + v.band), f.shutter_us,
		        f.gain_db, f.r, f.g, f.b, state, csv_text(events).c_str());
	if (step_ticks)
		step_clock::ask();
	return 0;
}

// Each change's exposure until the next change of any kind, its white
// balance (scene changes only: the exposure value does not change the
// light's colour) until the next scene change.
void summarise(int32_t stream_id, const channel_view &v)
{
	int channel = platform_stream_channel(stream_id);
	size_t reached = v.next_scene;
	for (size_t i = 0; i < reached; i++) {
		const change &c = v.changes[i];
		// A change that the next one overtook before any frame showed it.
		if (i + 1 < reached && v.changes[i + 1].row == c.row)
			continue;
		size_t to_any = v.rows.size(), to_scene = v.rows.size();
		for (size_t j = i + 1; j < reached; j++) {
			if (v.changes[j].row <= c.row)
				continue;
			to_any = std::min(to_any, v.changes[j].row);
			if (v.changes[j].scene)
				to_scene = std::min(to_scene, v.changes[j].row);
		}
		if (c.row >= to_any)
			continue;
		const demo_window exposure_window = {&v.rows, c.row, to_any, to_any == v.rows.size()};
		const demo_window light_window = {&v.rows, c.row, to_scene, to_scene == v.rows.size()};
		std::string exposure = demo_exposure_verdict(exposure_window, v.band);
		if (c.scene)
			plugin_report("demo: ch %d scene change at frame %u (%s): %s; %s\n", channel, c.frame,
			              c.text.c_str(), exposure.c_str(),
			              demo_white_balance_verdict(light_window).c_str());
		else
			plugin_report("demo: ch %d %s at frame %u: %s\n", channel, c.text.c_str(), c.frame,
			              exposure.c_str());
	}
}

} // namespace

extern "C" uint8_t vistrad_plugin_entry(control *engine, const struct plugin_api *)
{
	every_frame = env_on("DEMO_EVERY_FRAME");
	step_ticks = env_on("DEMO_STEP_TICKS");
	if (const char *ms = getenv("DEMO_FRAME_MS"))
		frame_ns = (int64_t)(g_ascii_strtod(ms, nullptr) * 1e6);
	if (frame_ns > 0)
		frame_time::start();
	read_schedule();
	const char *csv_path = getenv("DEMO_CSV");
	if (csv_path && *csv_path) {
		csv = fopen(csv_path, "w");
		if (csv)
			fputs(
			    "channel,frame,luma,target,band_low,band_high,shutter_us,gain_db,wb_r,wb_g,wb_b,"
			    "day_night,change\n",
			    csv);
		else
			plugin_report("demo: could not write %s: %s\n", csv_path, strerror(errno));
	}
	algo_step *step = algo_step_create_stream_id(-1, nullptr, on_analysis, nullptr, nullptr);
	algo_step_add_input_stream_id(step, analysis_record, -1);
	algo_group *group = algo_group_create(nullptr);
	algo_group_insert(group, step);
	control_add_group(engine, group);
	if (step_ticks)
		step_clock::start();
	return 1;
}

// The configured target map and band of the stream's smart exposure.
extern "C" void vistrad_plugin_create(prodconf *conf, control *, int32_t stream_id)
{
	void *item = nullptr;
	if (!conf || !conf->read_item ||
	    !conf->read_item(conf, &smart_ae_settings_schema, "algo_smart_ae_cl", stream_id, &item) || !item)
		return;
	const smart_ae_settings *s = static_cast<const smart_ae_settings *>(item);
	channel_view &v = channels[stream_id];
	v.gain_map = list_of(s->ae_gain_map);
	v.target_map = list_of(s->ae_target_map);
	v.band = s->ae_hysteresis / 100.0;
	smart_ae_settings_free(item);
}

extern "C" void vistrad_plugin_destroy(prodconf *, control *, int32_t) {}

extern "C" void vistrad_plugin_shutdown(void)
{
	step_clock::stop();
	if (frame_ns > 0)
		frame_time::stop();
	for (const auto &ch : channels)
		summarise(ch.first, ch.second);
	if (csv) {
		fclose(csv);
		csv = nullptr;
	}
	if (step_ticks)
		step_clock::run_free_for_the_stop();
}
