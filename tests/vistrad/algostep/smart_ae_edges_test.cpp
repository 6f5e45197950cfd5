// Smart auto exposure at the edges of its checks: the user's shutter limits
// against the sensor's range, the sensor facts read at init, the criteria's
// bands and bounds, the delay limit and the minimum change, the required
// maps, the delays at a low frame rate and the exposure program where a
// limit meets a flicker shutter. The test sensor is that of the fixture:
// shutters 31 to 166667 us, 30 us lines, 30 frames a second.
#include "smart_ae_fixture.h"

namespace
{

using keys_t = std::vector<std::pair<std::string, std::vector<std::string>>>;

/* The user's shutter limits --------------------------------------------------------- */

struct LimitCase {
	const char *name;
	std::vector<std::pair<uint32_t, int32_t>> before; // parameters set first
	uint32_t id;
	int32_t value;
	bool read_fails;
	int32_t min_shutter;
	int32_t max_shutter;
	int32_t max_param; // MaxExposureTime as the parameter store then holds it
};

// MinExposureTime and ManualShutter are held to the sensor's 31..166667 us,
// MaxExposureTime to at most 166667 us; a failed read takes the fallback.
// The program's first breakpoint is the minimum shutter the loop then uses.
TEST_F(SmartAeTest, ShutterParametersAreHeldToTheSensorsRange)
{
	const int32_t top = 166667;
	// Init leaves the capture frequency's maximum: the frame time less
	// four lines and one microsecond.
	const int32_t idle_max = 33333 - (4 * line_us + 1);
	const LimitCase cases[] = {
	    {"min below the sensor", {}, 16, 30, false, 31, idle_max, -1},
	    {"min at the sensor minimum", {}, 16, 31, false, 31, idle_max, -1},
	    {"min one above", {}, 16, 32, false, 32, idle_max, -1},
	    // equal limits stand; one above the sensor is cut back to them
	    {"min at the sensor maximum", {{17, top}}, 16, top, false, top, top, top},
	    {"min past the sensor maximum", {{17, top}}, 16, top + 1, false, top, top, top},
	    {"min unreadable", {{16, 5000}}, 16, 5000, true, 31, idle_max, -1},
	    {"max at the sensor maximum", {}, 17, top, false, 31, top, top},
	    {"max past the sensor maximum", {}, 17, top + 1, false, 31, top, top + 1},
	    {"max -1 is the frame time", {{17, 20000}}, 17, -1, false, 31, 33333, -1},
	    {"max unreadable", {}, 17, 20000, true, 31, top, 20000},
	    {"manual below the sensor", {{33, 1}}, 29, 30, false, 31, 31, 31},
	    {"manual past the sensor maximum", {{33, 1}}, 29, top + 1, false, top, top, top},
	    {"manual unreadable", {{33, 1}}, 29, 5000, true, 31, 31, 31},
	};
	for (const LimitCase &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		ASSERT_EQ(0, create(base_keys()));
		for (auto &p : c.before)
			set_param(p.first, p.second);
		if (c.read_fails)
			ae_fake.failing_param = c.id;
		set_param(c.id, c.value);
		const smart_ae_exposure &l = state_->exp[AE_LONG];
		EXPECT_EQ(c.min_shutter, l.min_shutter);
		EXPECT_EQ(c.max_shutter, l.max_shutter);
		EXPECT_EQ(c.min_shutter, state_->program[0].shutter);
		int32_t v = 0;
		ASSERT_EQ(0, param_get_int(17, 0, &v));
		EXPECT_EQ(c.max_param, v);
	}
}

// Leaving a flicker-free mode, or any mode, drops a minimum shutter above
// the sensor's minimum back to it, one microsecond above included.
TEST_F(SmartAeTest, ExposureModeDropsAMinimumAboveTheSensorsMinimum)
{
	ASSERT_EQ(0, create(base_keys()));
	set_param(16, 32);
	ASSERT_EQ(32, state_->exp[AE_LONG].min_shutter);
	set_param(12, 0);
	EXPECT_EQ(31, state_->exp[AE_LONG].min_shutter);
	int32_t v = 0;
	ASSERT_EQ(0, param_get_int(16, 0, &v));
	EXPECT_EQ(31, v);
}

/* Sensor facts at init ---------------------------------------------------------------- */

class SmartAeWdrInit : public SmartAeTest
{
      protected:
	void wdr(uint32_t hdr_method)
	{
		ae_fake.wdr = 1;
		ae_fake.hdr_mode = 1;
		ae_fake.hdr_method = hdr_method;
		ae_fake.limits[0] = 33333;
		ae_fake.limits[1] = 4000;
	}
};

// On a WDR sensor a MaxExposureTime above the frame time becomes the frame
// time and the parameter -1; the frame time itself stands. A linear sensor
// keeps either.
TEST_F(SmartAeWdrInit, MaxExposureTimeAboveTheFrameTimeOnAWdrSensor)
{
	const struct {
		const char *name;
		bool wdr;
		int32_t value;
		int32_t param;
	} cases[] = {
	    {"wdr, the frame time", true, 33333, 33333},
	    {"wdr, one above", true, 33334, -1},
	    {"linear, one above", false, 33334, 33334},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		if (c.wdr)
			wdr(0);
		ASSERT_EQ(0, create(base_keys(), {{17, c.value}}));
		int32_t v = 0;
		ASSERT_EQ(0, param_get_int(17, 0, &v));
		EXPECT_EQ(c.param, v);
	}
}

// HDR methods 4 and 6 raise a sensor minimum gain below 18000 (Q14) by 2000
// and set the maximum to 70000; a minimum of 18000 stays. The adjustment is
// made once per process, so each case starts from a linear init, which
// undoes it.
TEST_F(SmartAeWdrInit, HdrMethodsRaiseOnlyAMinimumGainBelow18000)
{
	const struct {
		uint32_t method;
		int32_t min_gain;
		int32_t raised;
	} cases[] = {{4, 17999, 19999}, {4, 18000, 18000}, {6, 17999, 19999}, {6, 18000, 18000}};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "method " << c.method << ", minimum " << c.min_gain);
		TearDown();
		SetUp();
		ASSERT_EQ(0, create(base_keys()));
		TearDown();
		SetUp();
		wdr(c.method);
		sensor_->min_gain = c.min_gain;
		ASSERT_EQ(0, create(base_keys()));
		EXPECT_EQ(c.raised, sensor_->min_gain);
		EXPECT_EQ(70000, sensor_->max_gain);
	}
	TearDown();
	SetUp();
	ASSERT_EQ(0, create(base_keys())); // leaves the process as the other tests expect it
}

/* The criteria at their bands --------------------------------------------------------- */

// The weight criterion keeps the exposure inside t(1-h)..t(1+h), edges
// included; the target t is at most 80. Hysteresis 25 % makes the band
// 15..25 exactly.
TEST_F(SmartAeTest, WeightBandKeepsItsEdgesAndTheTargetStopsAt80)
{
	ASSERT_EQ(0, create(base_keys({{"ae_hysteresis", {"25"}}})));
	set_exposure(10000, 1.0);
	const struct {
		double target;
		double weight;
		double ev;
	} cases[] = {
	    {20, 15.0, 10000}, {20, 14.9, 20 / 14.9 * 10000},
	    {20, 25.0, 10000}, {20, 25.1, 20 / 25.1 * 10000},
	    {80, 40.0, 20000}, {100, 40.0, 20000},
	};
	for (const auto &c : cases) {
		hist_analysis a = analysis(c.weight);
		double out[4];
		smart_ae_calc_ev(&a, out, state_, AE_LONG, c.target);
		EXPECT_NEAR(c.ev, out[0], 1e-6) << "target " << c.target << ", weight " << c.weight;
	}
}

// The near-saturation criterion between lo = max(target - 0.05, 0.01) and
// hi = target + 0.05 keeps the exposure; at lo and below it brightens by a
// line more, at 0.01 and below (no dual gain) up to its forecast; above hi
// it darkens by the short minimum change of 1 %.
TEST_F(SmartAeTest, NearSaturationBoundsAreInclusive)
{
	ASSERT_EQ(0, create(base_keys()));
	set_exposure(10000, 1.0);
	const double lo = 0.5 - 0.05, hi = 0.5 + 0.05;
	const struct {
		const char *name;
		double target;
		double share;
		double ev;
	} cases[] = {
	    {"at lo", 0.5, lo, 10000 + line_us + 1},
	    {"above lo", 0.5, lo + 0.01, 10000},
	    {"at hi", 0.5, hi, 10000},
	    {"above hi", 0.5, hi + 0.01, 9900},
	    {"lo held at 0.01", 0.03, 0.01, 20000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		hist_analysis a = analysis(20.0, c.share);
		a.near_sat_target = c.target;
		a.near_sat_position = 31; // the forecast doubles the exposure
		double out[4];
		smart_ae_calc_ev(&a, out, state_, AE_LONG, 20.0);
		EXPECT_NEAR(c.ev, out[1], 1e-6);
	}
}

// The maximum-saturation criterion keeps the exposure for a top-bin share
// within k +- 0.05 (k the saturation target), edges included; just above it
// darkens towards 0.9 of the exposure (held by the near-saturation EV of
// 9900), just below it brightens by the level position k (at most level
// 10), from k = 11 on at least k / u of the exposure.
TEST_F(SmartAeTest, MaximumSaturationBandAndLevelIndex)
{
	ASSERT_EQ(0, create(base_keys()));
	set_exposure(10000, 1.0);
	const struct {
		const char *name;
		double k;
		double u;
		double ev;
	} cases[] = {
	    {"at the upper edge", 1.0, 1.0 + 0.05, 10000},
	    {"above it", 1.0, 1.06, 9900},
	    {"at the lower edge", 1.0, 1.0 - 0.05, 10000},
	    {"below it", 1.0, 0.94, 62 * 10000 / 11.0},
	    {"level 10", 10.4, 2.0, 62 * 10000 / 20.0},
	    {"k 11 uses level 10", 11.0, 10.0, 62 * 10000 / 20.0},
	    {"k 11 at least k / u", 11.0, 2.0, 10000 * 11 / 2.0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		state_->sat_target = c.k;
		hist_analysis a = analysis(20.0, c.u);
		for (int k = 0; k <= 10; k++)
			a.level_position[k] = 10 + k;
		double out[4];
		smart_ae_calc_ev(&a, out, state_, AE_LONG, 20.0);
		EXPECT_NEAR(c.ev, out[2], 1e-6);
	}
}

// A change of more than ae_delay_limit percent (100) forces the change at
// once; exactly 100 % does not.
TEST_F(SmartAeTest, DelayLimitForcesOnlyAChangeAboveIt)
{
	ASSERT_EQ(0, create(base_keys()));
	set_exposure(10000, 1.0);
	const std::pair<double, int> cases[] = {{20000, 0}, {20100, 1}, {0, 0}};
	for (auto &c : cases) {
		state_->force = 0;
		double ev = c.first;
		smart_ae_limit_change(&ev, nullptr, state_);
		EXPECT_EQ(c.second, state_->force) << c.first;
	}
}

/* Frames --------------------------------------------------------------------------------- */

class SmartAeEdgeLoop : public SmartAeTest
{
      protected:
	// Converged at 10000 us and unity gain, changes applied at once.
	void start(keys_t more = {})
	{
		more.push_back({"ae_smooth_adjust", {"false"}});
		more.push_back({"ae_delay", {"0"}});
		ASSERT_EQ(0, create(base_keys(more)));
		set_exposure(10000, 1.0);
		for (int i = 0; i < 20 && !state_->converged; i++)
			frame(analysis(20.0, 1.0));
		ASSERT_EQ(1, state_->converged);
		clear_records();
	}
};

// A change exactly the minimum change (25 % here) away is made; one just
// below it is not.
TEST_F(SmartAeEdgeLoop, MinimumChangeIsMadeAtItsSize)
{
	const std::pair<double, bool> cases[] = {{16.0, true}, {16.01, false}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.first);
		TearDown();
		SetUp();
		start({{"ae_min_ev_change", {"25"}}, {"ae_hysteresis", {"1"}}});
		frame(analysis(c.first));
		EXPECT_EQ(c.second, !ae_fake.lines.empty());
		EXPECT_EQ(c.second ? 1 : 0, state_->exp[AE_LONG].choice);
	}
}

// Without any of the three maps a frame is dropped; a WDR sensor needs the
// short target map as well, a linear one does not.
TEST_F(SmartAeEdgeLoop, EachRequiredMapIsNeeded)
{
	const struct {
		const char *missing;
		bool wdr;
		bool served;
	} cases[] = {
	    {"ae_gain_map", false, false},        {"ae_target_map", false, false},
	    {"ae_saturation_map", false, false},  {"ae_short_target_map", false, true},
	    {"ae_short_target_map", true, false}, {"none", true, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.missing << (c.wdr ? ", wdr" : ", linear"));
		TearDown();
		SetUp();
		if (c.wdr) {
			ae_fake.wdr = 1;
			ae_fake.hdr_mode = 1;
			ae_fake.limits[0] = 33333;
			ae_fake.limits[1] = 4000;
		}
		keys_t keys;
		for (auto &k : base_keys({{"ae_smooth_adjust", {"false"}}, {"ae_delay", {"0"}}}))
			if (k.first != c.missing)
				keys.push_back(k);
		ASSERT_EQ(0, create(keys));
		clear_records();
		hist_analysis a = analysis(5.0);
		a.kind = c.wdr ? HIST_KIND_LONG : HIST_KIND_CFA;
		hist_analysis sh = analysis(2.0);
		sh.kind = HIST_KIND_SHORT;
		frame(a, &sh);
		bool applied = !ae_fake.lines.empty() || !ae_fake.shutters.empty();
		EXPECT_EQ(c.served, applied);
	}
}

// Below the sensor's frame rate the reaction delay is at least 2 frames and
// the settle delay at least 4: at 100 ms shutters the frame rate is 10.
TEST_F(SmartAeTest, DelaysAtALowFrameRateKeepTheirFloors)
{
	const struct {
		const char *ae_delay;
		const char *sht_gain_delay;
		int32_t reaction;
		int32_t settle;
	} cases[] = {{"3", "6", 2, 4}, {"6", "12", 2, 4}, {"9", "15", 3, 5}};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.ae_delay << " " << c.sht_gain_delay);
		TearDown();
		SetUp();
		ASSERT_EQ(0, create(base_keys(
		                 {{"ae_delay", {c.ae_delay}}, {"sht_gain_delay", {c.sht_gain_delay}}})));
		set_exposure(100000, 1.0);
		frame(analysis(20.0, 1.0));
		EXPECT_EQ(c.reaction, state_->reaction_delay);
		EXPECT_EQ(c.settle, state_->settle_delay);
	}
}

// Motion 7 at a gain just under 4 lengthens the base shutter of 4000 us by
// a quarter of (10000 - 4000) x gain; from 4 on the gain's share of the
// frame time counts from 0. The new longest shutter is blended 1 to 99 with
// the frame time it had.
TEST_F(SmartAeEdgeLoop, MotionAtGainFour)
{
	const std::pair<double, int32_t> cases[] = {{3.99, ((4000 + 5985) * 10 + 33333 * 990) / 1000},
	                                            {4.0, (4000 * 10 + 33333 * 990) / 1000}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.first);
		TearDown();
		SetUp();
		start({{"ae_adjust_motion_blur", {"true"}}});
		set_exposure((int32_t)(10000 / c.first), c.first);
		state_->motion_avg = 7.0;
		frame(analysis(20.0, 1.0));
		EXPECT_EQ(c.second, state_->exp[AE_LONG].max_shutter);
	}
}

// ae_etr_max below 1 caps near-saturation brightening at a weight of 18
// (target 10 here: 36000 for a weight of 5); from 1 on at ae_etr_max times
// the weight EV (1.0: the weight EV itself, 20000, which then decides).
TEST_F(SmartAeTest, EtrBelowOneCapsAtEighteen)
{
	const struct {
		const char *etr;
		double ev;
		int32_t choice;
	} cases[] = {{"1.0", 20000, 1}, {"0.99", 36000, 2}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.etr);
		TearDown();
		SetUp();
		keys_t keys = base_keys(
		    {{"ae_smooth_adjust", {"false"}}, {"ae_delay", {"0"}}, {"ae_etr_max", {c.etr}}});
		for (auto &k : keys)
			if (k.first == "ae_target_map")
				k.second = {"10", "10"};
		ASSERT_EQ(0, create(keys));
		set_exposure(10000, 1.0);
		for (int i = 0; i < 20 && !state_->converged; i++)
			frame(analysis(10.0, 1.0));
		ASSERT_EQ(1, state_->converged);
		hist_analysis a = analysis(5.0, 0.0);
		a.near_sat_position = 10; // the data ends far below the top
		frame(a);
		EXPECT_EQ(c.choice, state_->exp[AE_LONG].choice);
		EXPECT_NEAR(c.ev, state_->exp[AE_LONG].want_ev, 1e-6);
	}
}

/* The exposure program where its limits meet ------------------------------------------- */

// flickerfree50 with a longest shutter of 10000 us, the first flicker
// shutter itself: the gain doubles there. A manual shutter with free gains
// still runs its gains up at that shutter; with the gain fixed as well the
// program is the one point.
TEST_F(SmartAeTest, ProgramWhereTheLimitsMeet)
{
	const struct {
		const char *name;
		std::vector<std::pair<uint32_t, int32_t>> params;
		std::vector<std::pair<int32_t, double>> program;
	} cases[] = {
	    {"flicker shutter is the longest", {{12, 2}, {17, 10000}}, {{10000, 1}, {10000, 2}, {10000, 64}}},
	    {"manual shutter", {{29, 5000}, {33, 1}}, {{5000, 1}, {5000, 1}, {5000, 64}}},
	    {"manual shutter and gain", {{29, 5000}, {33, 1}, {30, 0}, {34, 1}}, {{5000, 1}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		ASSERT_EQ(0, create(base_keys()));
		for (auto &p : c.params)
			set_param(p.first, p.second);
		ASSERT_EQ(c.program.size(), (size_t)state_->program_count);
		for (int32_t i = 0; i < state_->program_count; i++) {
			EXPECT_EQ(c.program[i].first, state_->program[i].shutter) << i;
			EXPECT_NEAR(c.program[i].second, state_->program[i].gain, 1e-9) << i;
		}
	}
}

/* Output ---------------------------------------------------------------------------------- */

// On a WDR sensor a MaxExposureTime of at most four lines (120 us) becomes
// the long shutter the sensor really gives when that lies within a line of
// the request; 121 us stays.
TEST_F(SmartAeWdrInit, AFewLinesMaximumFollowsTheSensor)
{
	const std::pair<int32_t, int32_t> cases[] = {{120, 90}, {121, 121}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.first);
		TearDown();
		SetUp();
		wdr(0);
		ASSERT_EQ(0, create(base_keys()));
		set_param(17, c.first);
		const int32_t shutters[2] = {100, 40};
		const double gains[2] = {1.0, 1.0};
		smart_ae_apply(shutters, gains, 0, state_, -1, nullptr);
		EXPECT_EQ(90, state_->exp[AE_LONG].shutter); // 3 lines of 30 us
		EXPECT_EQ(c.second, state_->exp[AE_LONG].max_shutter);
	}
}

// The statistics tables go out for show_ae_stats -1 (every channel) or the
// channel + 1; 2 names channel 1, not this one.
TEST_F(SmartAeTest, StatisticsTablesForTheirChannelOnly)
{
	const std::pair<const char *, bool> cases[] = {{"-1", true}, {"1", true}, {"2", false}, {"0", false}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.first);
		TearDown();
		SetUp();
		ASSERT_EQ(0, create(base_keys({{"show_ae_stats", {c.first}}})));
		state_->converged = 1;
		log_.clear();
		hist_analysis a = analysis(20.0);
		smart_ae_print_stats(&a, &a, state_);
		EXPECT_EQ(c.second, log_.text(DEBUG_INFO).find("EV Calculation") != std::string::npos);
	}
}

} // namespace

namespace
{

/* Settings read at init ------------------------------------------------------------------ */

// The responsiveness frame counts are the largest value of their list,
// rounded; without a list they stay 10.
TEST_F(SmartAeTest, ResponsivenessIsTheLargestRoundedValue)
{
	const struct {
		std::vector<std::string> list;
		int32_t frames;
	} cases[] = {{{"2.4", "1"}, 2}, {{"2.5", "1"}, 3}, {{"1", "2.6"}, 3}, {{}, 10}};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.list.size() << " values, " << c.frames);
		TearDown();
		SetUp();
		keys_t keys = base_keys();
		if (!c.list.empty()) {
			keys.push_back({"ae_responsiveness_long", c.list});
			keys.push_back({"ae_responsiveness_short", c.list});
		}
		ASSERT_EQ(0, create(keys));
		EXPECT_EQ(c.frames, state_->exp[AE_LONG].resp_max);
		EXPECT_EQ(c.frames, state_->exp[AE_SHORT].resp_max);
	}
}

// A frame is served from three bins up: the criteria divide by the bin
// count less two.
TEST_F(SmartAeEdgeLoop, AnalysesOfThreeBinsAreServed)
{
	const std::pair<int32_t, bool> cases[] = {{2, false}, {3, true}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.first);
		TearDown();
		SetUp();
		start();
		hist_analysis a = analysis(5.0);
		a.bin_count = c.first;
		frame(a);
		// An evaluated frame takes its weight.
		EXPECT_EQ(c.second, state_->exp[AE_LONG].weight == 5.0);
	}
}

/* One WDR evaluation ------------------------------------------------------------------------ */

// With ae_enable_dual_gain the short gain may rise once the short shutter
// lies within a line (30 us) of its longest, 4000 us.
TEST_F(SmartAeWdrFrame, DualGainFromOneLineBelowTheLongestShortShutter)
{
	const std::pair<int32_t, int> cases[] = {{4000 - line_us, 1}, {4000 - line_us - 1, 0}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.first);
		TearDown();
		SetUp();
		short_shutter = c.first;
		evaluate({{"ae_enable_dual_gain", {"true"}}}, 0.5);
		EXPECT_EQ(c.second, state_->dual_gain);
	}
}

// ae_target_secure: a short exposure with less than 0.01 % at its top
// follows its near-saturation EV (here the current one: no change); from
// 0.01 % on its weight EV.
TEST_F(SmartAeWdrFrame, TargetSecureBelowOneHundredthPercent)
{
	const std::pair<double, int32_t> cases[] = {{0.0099, 0}, {0.01, 1}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.first);
		TearDown();
		SetUp();
		target_secure = true;
		short_shutter = 2000;
		short_saturation = c.first;
		evaluate({}, 2.0);
		EXPECT_EQ(c.second, state_->exp[AE_SHORT].choice);
	}
}

// The long-to-short ratio moves by at most ae_max_ef_change a frame, and
// by no less than 0.5: 0.4 acts as 0.5, 0.6 does not. A dark short frame
// asks for the longest short shutter the window allows.
TEST_F(SmartAeWdrFrame, RatioChangeIsAtLeastHalf)
{
	std::vector<int32_t> shutters;
	for (const char *change : {"0.4", "0.5", "0.6"}) {
		SCOPED_TRACE(change);
		TearDown();
		SetUp();
		ae_fake.limits[1] = 8000; // room for the window to matter
		evaluate({{"ae_max_ef_change", {change}}}, 0.5);
		shutters.push_back(state_->exp[AE_SHORT].want_shutter);
	}
	EXPECT_EQ(shutters[0], shutters[1]);
	EXPECT_NE(shutters[1], shutters[2]);
}

} // namespace
