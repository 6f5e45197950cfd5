// The WDR loop as a process: the daemon's histogram analyser, smart auto
// exposure with its HDR LUT builder and dynamic image control drive a
// two-exposure sensor on the simulated SoC; a plug-in steps the frame clock
// and logs, with every HDR-threshold record, what the camera library and the
// video driver hold.
#include "daemon_process.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <set>

namespace
{

// One simulated sensor in its two-exposure mode.
const std::string wdr_yaml = loop_camera(2591, 1943, "on") + R"(CAPTURE_MODES:
  CAPTURE_FREQUENCY_60HZ:
    MODES: [1944P_30FPS]
  CAPTURE_FREQUENCY_50HZ:
    MODES: [1944P_25FPS]
HARDWARE_SETUP:
  HWID_1:
    SENSOR: [sensor_vorsalind_ar0521]
# The board's tuning in the camera library's table has the two-exposure row.
sensor_vorsalind_ar0521:
  sensor_vorsalind_ar0521:
    tuning_id: 1024
    min_ratio: 2.0
    max_ratio: 16.0
# One exposure loop: the steps on the merged stream, which carries both
# exposures' analyses, and none on the short exposure's own stream.
ALGO_CREATE:
  CHANNEL0:
    DUAL_EXPOSURE_STREAM_MERGED: [algo_hist_analyzer_cl, algo_smart_ae_cl, algo_dic_cl]
algo_hist_analyzer_cl:
  config:
    enable_hist_datacache: false
algo_smart_ae_cl:
  config:
    ae_gain_map: [0, 36]
    ae_target_map: [20, 20]
    ae_saturation_map: [1, 1]
    ae_short_target_map: [10, 10]
    ae_enable_dynamic_lut: true
    lut_enable_adaptive_threshold: true
    lut_ef_map: [1, 32]
    lut_gain_map: [0, 36]
    lut_long_fill_map: [0.8, 0.3]
    lut_long_gamma_map: [1.0, 2.0]
    lut_long_gamma_scale_map: [100, 100]
    lut_log_map: [6.5, 6.5]
    lut_DRC_map: [100, 300]
algo_dic_cl:
  config:
    enable_tone_curve: true
    tc_gain_map: [0, 48]
    tc_alpha_mid: [0.5, 0.5]
    tc_alpha_low: [0.3, 0.3]
    tc_alpha_high: [0.3, 0.3]
    tc_max_change: [0.2, 0.2]
    tc_max_grad: [12, 12]
    tc_frame_skip: 1
    enable_dynamic_alpha: true
    hdr_gain_map: [0, 36]
    hdr_alpha_max_map: [200, 200]
    hdr_alpha_min: 100
    hdr_alpha_short_weight: [10, 20]
    hdr_thresh_min_map: [9000, 9000]
    hdr_thresh_short_weight: [10, 20]
)";

// One logged HDR-threshold record with what the library and the driver held.
struct Frame {
	unsigned frame;
	int stream;
	unsigned long long tick;
	double threshold;
	unsigned lut_top[2];
	std::string lut, curve;
	unsigned alpha[2], hdr_threshold[2];
	unsigned shutter[2], again[2], dgain[2];
	int lut_ok, curve_ok;
	unsigned fewb[3];
	double grey[2];

	// How far the scene's grey, balanced by the long exposure's front-end
	// gains, is from grey: the larger of red and blue over green, less 1.
	double grey_error() const
	{
		double g = fewb[1] ? fewb[1] : 1;
		return std::max(fabs(fewb[0] / g * grey[0] - 1), fabs(fewb[2] / g * grey[1] - 1));
	}

	// Lines times the gain of the long exposure (an index step is 0.09375 dB).
	double long_exposure() const
	{
		return shutter[0] * pow(10.0, again[0] * 0.09375 / 20.0);
	}

	// What the loop drives: the exposure and everything the library holds.
	bool same_as(const Frame &o) const
	{
		return lut == o.lut && curve == o.curve && alpha[0] == o.alpha[0] &&
		       hdr_threshold[0] == o.hdr_threshold[0] && shutter[0] == o.shutter[0] &&
		       shutter[1] == o.shutter[1] && again[0] == o.again[0] && again[1] == o.again[1];
	}
};

// The sensor's bounds of the long-to-short ratio, as configured below.
const double min_ratio = 2.0, max_ratio = 16.0;
// A scene whose dark half the long exposure and whose bright half the short
// one can both reach within the sensor's limits.
const char wide_scene[] = "2000:30000";
// Where a steady scene has settled and the frames it is watched for.
const unsigned settled_by = 60, watched = 20;

class WdrLoopProcess : public DaemonProcess
{
      protected:
	void SetUp() override
	{
		DaemonProcess::SetUp();
		configure();
		write_file(root + "/usr/lib/vistrad/vistrad.yaml", wdr_yaml);
		write_file(root + "/etc/vistrad/libmoxel.so", read_file(MOXEL_WDR));
	}

	void run(std::map<std::string, std::string> env, unsigned frames)
	{
		env.emplace("SIMSOC_VIN_FRAMERATE", "0");
		env.emplace("WDR_SCENE", wide_scene);
		env["VISTRAD_ROOT"] = root;
		d->start(VISTRAD_BIN, {}, env);
		std::string last = "wdr: frame " + std::to_string(frames) + " ";
		bool reached = d->wait_for(last, 60000);
		EXPECT_EQ(0, d->stop());
		ASSERT_TRUE(reached) << d->output();
		parse();
		ASSERT_GE(log.size(), frames);
	}

	void parse()
	{
		const std::string &out = d->output();
		for (size_t p = out.find("wdr: frame "); p != std::string::npos;
		     p = out.find("wdr: frame ", p + 1)) {
			Frame f;
			char lut[16] = "", curve[16] = "";
			if (sscanf(
			        out.c_str() + p,
			        "wdr: frame %u stream %d tick %llu threshold %lf lut %u %u %15s alpha %u %u "
			        "hdrth %u %u tc %15s shutter %u %u again %u %u dgain %u %u lutok %d tcok %d "
			        "fewb %u %u %u grey %lf %lf",
			        &f.frame, &f.stream, &f.tick, &f.threshold, &f.lut_top[0], &f.lut_top[1], lut,
			        &f.alpha[0], &f.alpha[1], &f.hdr_threshold[0], &f.hdr_threshold[1], curve,
			        &f.shutter[0], &f.shutter[1], &f.again[0], &f.again[1], &f.dgain[0],
			        &f.dgain[1], &f.lut_ok, &f.curve_ok, &f.fewb[0], &f.fewb[1], &f.fewb[2],
			        &f.grey[0], &f.grey[1]) == 25) {
				f.lut = lut;
				f.curve = curve;
				log.push_back(f);
			}
		}
	}

	size_t count(const std::string &text) const
	{
		size_t n = 0;
		for (size_t p = d->output().find(text); p != std::string::npos;
		     p = d->output().find(text, p + 1))
			n++;
		return n;
	}

	// The last frame whose exposure or library state differs from the one
	// before, from frame `from` on (0: none).
	unsigned last_change(unsigned from, unsigned to) const
	{
		unsigned last = 0;
		for (unsigned i = from; i < to && i < log.size(); i++)
			if (!log[i].same_as(log[i - 1]))
				last = log[i].frame;
		return last;
	}

	std::vector<Frame> log;
};

// Smart exposure on the merged stream drives both exposures of the sensor:
// the long-to-short line ratio stays within the sensor's bounds, every frame
// gives one analysis and one HDR-threshold record (consecutive records one
// tick apart once the plug-in steps the clock), and the record's value is
// the LUT builder's: the long table's top over 65535 of the block the
// library holds.
TEST_F(WdrLoopProcess, RatioWithinTheSensorsBoundsAndOneThresholdRecordPerFrame)
{
	ASSERT_NO_FATAL_FAILURE(run({}, 60));
	for (size_t i = 0; i < log.size(); i++) {
		const Frame &f = log[i];
		SCOPED_TRACE("frame " + std::to_string(f.frame));
		EXPECT_EQ(i + 1, f.frame);
		EXPECT_EQ(0, f.stream);
		EXPECT_NEAR(f.lut_top[0] / 65535.0, f.threshold, 1e-6);
		EXPECT_LT(f.threshold, 1.0);
		if (f.frame <= 5)
			continue;
		EXPECT_EQ(log[i - 1].tick + 1, f.tick);
		// The sensor rounds the short exposure's bounds to whole lines.
		EXPECT_GE(f.shutter[1] + 0.5, f.shutter[0] / max_ratio);
		EXPECT_LE(f.shutter[1] - 0.5, f.shutter[0] / min_ratio);
	}
	// The short exposure's stream runs no steps of its own; shutdown may
	// leave the last frame's analysis without its record.
	size_t analyses = count("wdr: analysis ");
	EXPECT_EQ(0u, count(" stream 1\n"));
	EXPECT_GE(analyses, log.size());
	EXPECT_LE(analyses, log.size() + 1);
}

// Dynamic image control and the LUT builder reach the camera library: the
// LUT block it holds is the one built (enabled, well formed, changing with
// the exposure); DIC's alpha moves there from 128 by one a frame; its HDR
// threshold moves by at most 125 a frame within 8000..16200 and settles
// within the dead band of its top, hdr_thresh_max scaled by the threshold
// record's value (the short exposure's weight lies below the weight map);
// its tone curve, well formed, follows the scene.
TEST_F(WdrLoopProcess, LibraryReceivesTheBuiltTablesAndDynamicImageControl)
{
	ASSERT_NO_FATAL_FAILURE(run({}, settled_by));
	std::set<std::string> luts, curves;
	for (size_t i = 0; i < log.size(); i++) {
		const Frame &f = log[i];
		SCOPED_TRACE("frame " + std::to_string(f.frame));
		EXPECT_EQ(1, f.lut_ok);
		EXPECT_EQ(1, f.curve_ok);
		EXPECT_EQ(f.alpha[0], f.alpha[1]);
		EXPECT_EQ(f.hdr_threshold[0], f.hdr_threshold[1]);
		EXPECT_GE(f.hdr_threshold[0], 8000u);
		EXPECT_LE(f.hdr_threshold[0], 16200u);
		luts.insert(f.lut);
		curves.insert(f.curve);
		unsigned alpha_before = i == 0 ? 128 : log[i - 1].alpha[0];
		EXPECT_LE(abs((int)f.alpha[0] - (int)alpha_before), 1);
		if (i == 0)
			continue;
		const Frame &p = log[i - 1];
		EXPECT_LE(abs((int)f.hdr_threshold[0] - (int)p.hdr_threshold[0]), 125);
		// A new exposure gives a new block with a new fraction.
		if (f.threshold != p.threshold) {
			EXPECT_NE(f.lut, p.lut);
		}
	}
	EXPECT_GT(luts.size(), 5u);
	EXPECT_GT(curves.size(), 5u);
	EXPECT_LT(log.back().alpha[0], 128u);
	const Frame &last = log.back();
	int top = std::min(std::max((int)(16200 * last.threshold), 8000), 16200);
	EXPECT_LE(abs((int)last.hdr_threshold[0] - top), 75) << "top " << top;
}

// A steady scene settles: from some frame on nothing the loop drives changes
// (the exposure at the driver, the library's LUT block, alpha, threshold and
// tone curve), so nothing is sent again. A x1/4 scene step restarts it: the
// long exposure rises, a new LUT block follows, and the loop settles again.
TEST_F(WdrLoopProcess, SteadySceneSettlesAndASceneStepRestartsTheLoop)
{
	// Frames 1 to 80 see the first scene, the next a quarter of its light.
	const unsigned step = 80, frames = 170;
	ASSERT_NO_FATAL_FAILURE(run({{"WDR_SCENE_STEP", std::to_string(step) + ":0.25"}}, frames));
	EXPECT_EQ(0u, last_change(settled_by, step)) << "settled before the step";
	unsigned restarted = last_change(step, step + 3);
	EXPECT_NE(0u, restarted) << "no change within three frames of the step";
	const Frame &before = log[step - 1];
	const Frame &after = log[frames - 1];
	EXPECT_NE(before.lut, after.lut);
	// A quarter of the light: the long exposure at least doubles.
	EXPECT_GT(after.long_exposure(), 2 * before.long_exposure());
	EXPECT_EQ(0u, last_change(frames - watched, frames)) << "settled again at the end";
}

// A dark scene (a fiftieth of the light from frame 30) needs the longest
// long shutter the sensor gives, its first exposure limit less the short
// exposure's room: 1823 - 121 = 1702 rows, below what the loop may ask for
// (33333 us less the short limit, 1823 rows). The gain that makes up the
// rest holds steady all the same: over the last 30 frames it moves by at
// most one step.
TEST_F(WdrLoopProcess, DarkSceneHoldsTheGainSteady)
{
	const unsigned frames = 150, held = 30;
	ASSERT_NO_FATAL_FAILURE(run({{"WDR_SCENE_STEP", "30:0.02"}}, frames));
	unsigned low = ~0u, high = 0;
	for (unsigned i = frames - held; i < frames; i++) {
		SCOPED_TRACE("frame " + std::to_string(log[i].frame));
		EXPECT_EQ(1702u, log[i].shutter[0]);
		low = std::min(low, log[i].again[0]);
		high = std::max(high, log[i].again[0]);
	}
	EXPECT_GT(low, 0u) << "the gain makes up for the shutter";
	EXPECT_LE(high - low, 1u) << "from " << low << " to " << high;
}

// White balance in the two-exposure mode: under a 3000 K light, from the
// daylight preset it starts with, the gains the DSP merges the long
// exposure with come to the neutral of the light and stay there. The
// library linearises the merged, compressed statistics by green's gain, so
// a colour left over looks smaller to it than it is and it stops a little
// short: within 3 %, where a linear loop comes within 2 %.
TEST_F(WdrLoopProcess, WhiteBalanceComesToTheNeutralOfTheLight)
{
	const unsigned frames = 150;
	ASSERT_NO_FATAL_FAILURE(run({{"WDR_SCENE_KELVIN", "3000"}}, frames));
	const double tolerance = 0.03;
	EXPECT_GT(log[9].grey_error(), 3 * tolerance) << "no way to go";
	for (unsigned i = frames - watched; i < frames; i++) {
		SCOPED_TRACE("frame " + std::to_string(log[i].frame));
		EXPECT_LT(log[i].grey_error(), tolerance)
		    << log[i].fewb[0] << " " << log[i].fewb[1] << " " << log[i].fewb[2];
	}
}

} // namespace
