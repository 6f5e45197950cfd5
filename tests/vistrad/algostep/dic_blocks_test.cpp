// The tone curve, local exposure and contrast enhancement of dynamic image
// control, against values worked from their formulas here.

#include <random>

#include "../flash_clock.h"
#include "../ip_db_view.h"
#include "dic_fixture.h"

namespace
{

// The base shape of a linear stream at gain 0 dB (low point 0, high point
// 64, gamma 1, mid band 57.6..70.4), in double precision.
double base_shape(int x)
{
	// With gamma 1 the power part is P(v) = 4v, so P(16) = 64 and the blend's two parts nearly
	// coincide; the mid band only changes anything if gamma is not 1.
	double gamma = 1.0, h = 64.0, b0 = 57.6, b1 = 70.4;
	auto P = [&](double v) { return 256.0 * pow(v / 64.0, gamma); };
	// k and c are the line through (16, P(16)) and (4h, 1023) = (256, 1023); with gamma 1, k = 959
	// / 240 ≈ 3.996 and c ≈ 0.067.
	double k = (1023.0 - P(16)) / (4 * h - 16), c = P(16) - 16 * k;
	// x950 is where that line reaches 950: (950 - 0.067) / 3.996 ≈ 237.7.
	double x950 = (950.0 - c) / k;
	// The (int) cast makes entries 238..254 take the top ramp, which runs from 950 at x950 toward
	// 1023 at 256; entry 255 is pinned to exactly 1023.
	if (x > (int)x950)
		return x == 255 ? 1023.0 : 950.0 + (x - x950) * 73.0 / (256.0 - x950);
	// w is 1 below 57.6, 0 above 70.4 and linear between; at x = 64, w = 1 - 6.4 / 12.8 = 0.5.
	double w = std::min(std::max(1.0 - (x - b0) / (b1 - b0), 0.0), 1.0);
	// Blends the power part with the line, so at x = 64 the result is 0.5 x 256 + 0.5 x 255.8 ≈
	// 255.9.
	return w * P(x) + (1 - w) * (k * x + c);
}

// Reads the first 512 bytes of the recorded payload as 256 16-bit entries in host byte order.
std::vector<uint16_t> curve_of(const fake_call &c)
{
	std::vector<uint16_t> out(256);
	memcpy(out.data(), c.bytes.data(), 512);
	return out;
}

// tc_frame_skip is kept last because UpdatesEveryFrameSkipRecords overwrites keys.back() to change
// it.
const dic_keys tone_keys = {{"tc_gain_map", "0,48"},      {"tc_alpha_mid", "0.5,0.5"},
                            {"tc_alpha_low", "0.3,0.3"},  {"tc_alpha_high", "0.3,0.3"},
                            {"tc_max_change", "0.2,0.2"}, {"tc_max_grad", "12,12"},
                            {"tc_frame_skip", "1"}};

class DicToneTest : public DicTest
{
      protected:
	// The same seed always gives the same 64 bins, so each test's curves are repeatable; the total
	// counts only the RGB bins, not the CFA bins.
	void histogram(unsigned seed)
	{
		std::mt19937 rng(seed);
		double total = 0;
		for (int i = 0; i < 64; i++) {
			stats_.rgb_hist[i] = rng() % 100;
			stats_.cfa_hist[i] = rng() % 100;
			total += stats_.rgb_hist[i];
		}
		stats_.rgb.total = total;
	}
	void contrast(int value)
	{
		// Fails the test at once if the parameter is rejected, so no later curve is compared
		// against a contrast that was never applied.
		ASSERT_EQ(0, param_set_int(DIC_PARAM_CONTRAST, 0, value));
	}
};

// Contrast 50 must give the base shape to within 1 per entry, while 100 and 0 are checked at every
// 32nd entry against fixed knot tables.
TEST_F(DicToneTest, FirstRunSendsTheBaseShapeAndContrastPicksTheTables)
{
	const int high_knots[] = {0, 12, 34, 126, 519, 892, 981, 1007};
	const int low_knots[] = {1, 346, 453, 488, 516, 549, 597, 747};
	for (int c : {50, 100, 0}) {
		SCOPED_TRACE(c);
		// Each contrast starts from a fresh fixture so that its curve is a first-run curve, not a
		// step from the previous contrast's curve.
		TearDown();
		SetUp();
		make(tone_keys);
		contrast(c);
		histogram(1);
		auto sent = find(run(), "set_tone_curve");
		ASSERT_NE(nullptr, sent);
		auto curve = curve_of(*sent);
		const int *knots = c == 100 ? high_knots : low_knots;
		for (int x = 0; x < 256; x++) {
			if (c == 50) {
				ASSERT_NEAR(curve[x], base_shape(x), 1.0) << x;
			} else if (x % 32 == 0) {
				// x / 32 runs over 0..7 for x = 0, 32, ..., 224.
				ASSERT_EQ(curve[x], knots[x / 32]) << x;
			}
		}
		EXPECT_EQ(curve[255], 1023);
	}
}

TEST_F(DicToneTest, LaterCurvesRiseWithinTheirGradient)
{
	make(tone_keys);
	for (int round = 0; round < 12; round++) {
		histogram(round + 5);
		auto sent = find(run(), "set_tone_curve");
		ASSERT_NE(nullptr, sent) << round;
		// Round 0 is the first run, which sends the base shape and is checked in the test above,
		// so the rising-and-gradient rule is checked only from round 1.
		if (round == 0)
			continue;
		auto curve = curve_of(*sent);
		for (int x = 1; x < 256; x++) {
			// Once an entry has reached 1023 the curve may stay flat there; below 1023 each entry
			// must rise by at least 1 and, per tc_max_grad 12, by at most 12.
			if (curve[x - 1] < 1023) {
				ASSERT_GE(curve[x], curve[x - 1] + 1) << "round " << round << " entry " << x;
			}
			ASSERT_LE(curve[x], curve[x - 1] + 12) << "round " << round << " entry " << x;
		}
		ASSERT_EQ(curve[255], 1023);
	}
	// A linear stream keeps its low and high point.
	EXPECT_DOUBLE_EQ(st_->tc_low_point, 0.0);
	EXPECT_DOUBLE_EQ(st_->tc_high_point, 64.0);
}

TEST_F(DicToneTest, EntryAboveTheRangeIsReportedAndCapped)
{
	std::string base;
	for (int i = 0; i < 256; i++)
		base += (i ? "," : "") + std::string("2000");
	dic_keys keys = tone_keys;
	keys.push_back({"tc_base_curve", base});
	make(keys);
	auto sent = find(run(), "set_tone_curve");
	ASSERT_NE(nullptr, sent);
	EXPECT_EQ(curve_of(*sent)[0], 1023);
	EXPECT_NE(log_.text(DEBUG_WARNING).find("tc value at #0 is too big (2000)\n"), std::string::npos);
}

TEST_F(DicToneTest, UpdatesEveryFrameSkipRecords)
{
	dic_keys keys = tone_keys;
	// With a frame skip of 4, curves go out at records 0, 4 and 8 of the 9 run.
	keys.back().second = "4";
	make(keys);
	std::vector<int> sent;
	for (int i = 0; i < 9; i++)
		sent.push_back((int)count(run(), "set_tone_curve"));
	EXPECT_EQ(sent, (std::vector<int>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

TEST_F(DicToneTest, SettledCurveResumesOnAMoveOrAContrastChange)
{
	make(tone_keys);
	histogram(3);
	stats_.rgb.mid_share_avg = 40.0;
	stats_.rgb.low_share_avg = 20.0;
	int i = 0;
	// i is shared by both waiting loops, so 80 in the second loop bounds the total number of
	// records, not the records after the move.
	while (!st_->tc_stable && i++ < 40)
		run();
	ASSERT_TRUE(st_->tc_stable);
	for (int k = 0; k < 5; k++)
		EXPECT_EQ(count(run(), "set_tone_curve"), 0u);
	stats_.rgb.mid_share_avg = 41.0; // a move of 1.0 is not enough
	EXPECT_EQ(count(run(), "set_tone_curve"), 0u);
	// low_share_avg moves by 1.5 here, where the mid share's move of 1.0 above sent nothing, and
	// this one curve is sent.
	stats_.rgb.low_share_avg = 21.5;
	EXPECT_EQ(count(run(), "set_tone_curve"), 1u);
	while (!st_->tc_stable && i++ < 80)
		run();
	ASSERT_TRUE(st_->tc_stable);
	// A contrast change sends a curve even though the curve has settled.
	contrast(60);
	EXPECT_EQ(count(run(), "set_tone_curve"), 1u);
}

TEST_F(DicToneTest, GlobalCurveWithoutBaseCurveChangesNothing)
{
	std::vector<std::vector<uint16_t>> curves;
	for (const char *global : {"0", "1"}) {
		TearDown();
		SetUp();
		dic_keys keys = tone_keys;
		keys.push_back({"enable_global_tc", global});
		make(keys);
		histogram(9);
		run();
		histogram(10);
		// Only the second record's curve is compared, so each run has already stepped once from
		// its first-run curve.
		curves.push_back(curve_of(*find(run(), "set_tone_curve")));
	}
	EXPECT_EQ(curves[0], curves[1]);
}

const dic_keys le_keys = {
    {"le_map_gain", "0,48"}, {"le_map_max_strength", "100,100"}, {"le_frame_skip", "1"}, {"le_smooth", "0"}};

TEST_F(DicTest, LocalExposureWithoutListsSendsNothing)
{
	make({{"le_frame_skip", "1"}});
	stats_.rgb.low_share_avg = 80.0;
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(count(run(), "set_local_exposure"), 0u);
	int32_t v = -1;
	// A nonzero return means DIC_INFO_LE_APPLIED was never put in the pool.
	EXPECT_NE(0, info_pool_get_imfix(DIC_INFO_LE_APPLIED, 0, &v));
}

// Held, local exposure sends the same value at every update. The store is
// written when the value becomes persistent and not again over 100 held
// updates a second apart; a new held value is written at once when the
// last write is 10 s old or more, else at the first update 10 s after it.
TEST_F(DicTest, HeldLocalExposureReachesTheStoreOnlyWhenItChanges)
{
	FlashClock clock;
	// The store under root_ is written only if this directory exists.
	ASSERT_EQ(0, system(("mkdir -p '" + root_ + "/etc/dynamic/vistrad'").c_str()));
	make(le_keys);
	stats_.rgb.low_share_avg = 90.0;
	stats_.rgb.mid_share_avg = 40.0;
	stats_.rgb.low_mean = 50.0;
	auto stored = [&]() {
		auto values = ip_db_values(root_);
		auto it = values.find({DIC_INFO_LE_APPLIED, 0});
		// The store holds the applied value x 16384, as the pool does, so dividing recovers the
		// plain value; -1 means no entry.
		return it == values.end() ? -1 : it->second / 16384;
	};
	auto held_update = [&]() { return count(run(), "set_local_exposure") == 1; };
	auto held_a_while = [&]() {
		// The store is reset with ip_db_put_stand_in before the 100 held updates and checked with
		// ip_db_untouched after them, so any write in between fails the test.
		ip_db_put_stand_in(root_);
		for (int i = 0; i < 100; i++) {
			clock.advance_ms(1000);
			ASSERT_TRUE(held_update()) << i;
		}
		EXPECT_TRUE(ip_db_untouched(root_));
	};
	auto held_anew = [&]() { // moves the value by 20 outside the hold
		// One record without the hold lets the value step by 20 before the hold is set again.
		fake_cl.state.hold_ae = 0;
		run();
		fake_cl.state.hold_ae = 1;
		ip_db_put_stand_in(root_);
		return held_update();
	};
	// Three unheld records bring the applied value to 60, as in
	// LocalExposureMovesAtMostTwentyAndWalksBackToFlat, without writing the store.
	for (int i = 0; i < 3; i++)
		run();
	EXPECT_EQ("<missing>", ip_db_bytes(root_)); // not held: nothing kept
	fake_cl.state.hold_ae = 1;
	ASSERT_TRUE(held_update());
	EXPECT_EQ(60, stored());
	held_a_while();

	// The last write is 100 s old, so the new held value of 80 is written at once.
	ASSERT_TRUE(held_anew());
	EXPECT_EQ(80, stored());
	// This held value of 100 comes right after the write of 80, so it waits.
	ASSERT_TRUE(held_anew());
	EXPECT_TRUE(ip_db_untouched(root_));
	// 1 us short of 10 s after the last write: still not written.
	clock.advance_us(10 * 1000000 - 1);
	ASSERT_TRUE(held_update());
	EXPECT_TRUE(ip_db_untouched(root_));
	clock.advance_us(1);
	ASSERT_TRUE(held_update());
	EXPECT_EQ(100, stored());
	held_a_while();
	EXPECT_EQ(100, st_->le_applied);
}

// The applied value rises by 20 each update, from 20 to 120; call fields 0, 1, 2 and 5 stay the
// same throughout.
TEST_F(DicTest, LocalExposureMovesAtMostTwentyAndWalksBackToFlat)
{
	make(le_keys);
	stats_.rgb.low_share_avg = 90.0;
	stats_.rgb.mid_share_avg = 40.0;
	stats_.rgb.low_mean = 50.0; // no low deficit
	std::vector<int32_t> applied;
	for (int i = 0; i < 6; i++) {
		auto le = find(run(), "set_local_exposure");
		ASSERT_NE(nullptr, le) << i;
		EXPECT_EQ(le->as<uint32_t>(0), 1u);
		EXPECT_EQ(le->as<uint32_t>(1), 3u);
		EXPECT_EQ(le->as<uint32_t>(2), 16u);
		EXPECT_EQ(le->as<uint32_t>(5), 5u);
		applied.push_back(st_->le_applied);
	}
	EXPECT_EQ(applied, (std::vector<int32_t>{20, 40, 60, 80, 100, 120}));
	int32_t pooled = 0;
	ASSERT_EQ(0, info_pool_get_imfix(DIC_INFO_LE_APPLIED, 0, &pooled));
	EXPECT_EQ(pooled, 120 * 16384);

	// The strength falls to 0: down 20 an update, toward a flat curve, until
	// the target is within 20.
	settings_->le_map_max_strength.v[0] = settings_->le_map_max_strength.v[1] = 0;
	// With the strength at 0, the applied value steps down 100, 80, 60, 40, 20 over five updates;
	// the last curve has every entry between 1024 and 1044, close to flat.
	std::unique_ptr<fake_call> last;
	for (int i = 0; i < 5; i++) {
		last = find(run(), "set_local_exposure");
		ASSERT_NE(nullptr, last) << i << " applied " << st_->le_applied;
		EXPECT_EQ(st_->le_applied, 100 - 20 * i);
	}
	for (int k = 0; k < 256; k++) {
		ASSERT_GE(last->as<uint32_t>(6 + k), 1024u) << k;
		ASSERT_LE(last->as<uint32_t>(6 + k), 1044u) << k;
	}
	EXPECT_EQ(count(run(), "set_local_exposure"), 0u); // within 20 of the target: stable
	EXPECT_TRUE(st_->le_stable);
}

const dic_keys ce_keys = {{"ce_ratio_map", "1,64"},         {"ce_rgb_low_limit", "30,30"},
                          {"ce_rgb_mid_limit", "40,40"},    {"ce_rgb_high_limit", "40,40"},
                          {"ce_rgb_weight_limit", "50,50"}, {"ce_frame_skip", "1"}};

class DicCeTest : public DicTest
{
      protected:
	void start(dic_keys keys, uint32_t strength)
	{
		// The starting strength is put into the fake CE record before make, so the first step is
		// taken from it.
		reinterpret_cast<dic_ce_record *>(fake_cl.ce)->coring_gain_low_strength = strength;
		make(keys, 1);
		fake_cl.sg.shutter[0] = 400;
		fake_cl.sg.shutter[1] = 100;
	}
	void well_inside()
	{
		// High and low shares sit 35 and 25 below their limits of 40 and 30, and the mid share 30
		// below its 40, so the strength rises.
		stats_.rgb.high_share_avg = 5;
		stats_.rgb.high_share = 5;
		stats_.rgb.low_share_avg = 5;
		stats_.rgb.mid_share_avg = 10;
		stats_.rgb.weight_avg = 20;
	}
	void above()
	{
		// A high share of 60 is above its limit of 40, so the strength falls.
		stats_.rgb.high_share_avg = 60;
		stats_.rgb.low_share_avg = 5;
	}
	// The strengths sent by the next n records (0: none sent).
	std::vector<uint32_t> strengths(int n)
	{
		std::vector<uint32_t> out;
		for (int i = 0; i < n; i++) {
			auto ce = find(run(), "set_ce_config");
			out.push_back(ce ? reinterpret_cast<const dic_ce_record *>(ce->bytes.data())
			                       ->coring_gain_low_strength
			                 : 0);
		}
		return out;
	}
};

TEST_F(DicCeTest, StrengthStepsByOneWithinItsRange)
{
	start(ce_keys, 60);
	well_inside();
	EXPECT_EQ(strengths(3), (std::vector<uint32_t>{61, 62, 63}));
	auto sent = find(fake_cl.calls, "set_ce_config");
	ASSERT_NE(nullptr, sent);
	auto ce = reinterpret_cast<const dic_ce_record *>(sent->bytes.data());
	EXPECT_EQ(ce->enable, 1u);
	EXPECT_EQ(ce->low_pass_radius, 25u);
	EXPECT_EQ(ce->coring_index_shift, 6u);
	EXPECT_EQ(ce->coring_gain_shift, 12u);
	EXPECT_EQ(ce->coring_gain_low, 60u);
	EXPECT_EQ(ce->coring_gain_high, 160u);
	EXPECT_EQ(ce->coring_gain_low_delta, 3u);
	EXPECT_EQ(ce->coring_gain_high_delta, 4u);
	EXPECT_EQ(ce->coring_gain_mid_strength, 63u);
	above();
	EXPECT_EQ(strengths(2), (std::vector<uint32_t>{62, 61}));

	// At the range's ends.
	TearDown();
	SetUp();
	// With the default range, 119 rises to 120 and then nothing more is sent; 6 falls to 5 and
	// stops the same way.
	start(ce_keys, 119);
	well_inside();
	EXPECT_EQ(strengths(3), (std::vector<uint32_t>{120, 0, 0}));
	TearDown();
	SetUp();
	start(ce_keys, 6);
	above();
	EXPECT_EQ(strengths(3), (std::vector<uint32_t>{5, 0, 0}));
}

TEST_F(DicCeTest, StrengthZeroGoesAsOneAndAboveRangeAs255)
{
	dic_keys keys = ce_keys;
	keys.push_back({"ce_range", "0,300"});
	start(keys, 2);
	above();
	// With ce_range 0..300, 2 steps to 1 and then to 0, and 0 is sent as 1.
	EXPECT_EQ(strengths(2), (std::vector<uint32_t>{1, 1}));
	TearDown();
	SetUp();
	start(keys, 299);
	well_inside();
	// 299 steps to 300, above what the field takes, and is sent as 255.
	EXPECT_EQ(strengths(1), (std::vector<uint32_t>{255}));
}

TEST_F(DicCeTest, MissingLimitMapsSwitchItOffForGood)
{
	start({{"ce_ratio_map", "1,64"}, {"ce_frame_skip", "1"}}, 60);
	for (int i = 0; i < 4; i++) {
		// Without the limit maps no get or set call is made on any record, and the warning appears
		// only once across all four records.
		auto calls = run();
		EXPECT_EQ(count(calls, "get_ce_config") + count(calls, "set_ce_config"), 0u);
	}
	std::string text = log_.text(DEBUG_WARNING);
	size_t first = text.find("YAML file not configured for dynamic CE!");
	ASSERT_NE(first, std::string::npos);
	EXPECT_EQ(text.find("YAML file not configured for dynamic CE!", first + 1), std::string::npos);
}

TEST_F(DicCeTest, HeldExposureKeepsTheAppliedStrength)
{
	start(ce_keys, 60);
	well_inside();
	EXPECT_EQ(strengths(2), (std::vector<uint32_t>{61, 62}));
	fake_cl.state.hold_ae = 1;
	above();
	EXPECT_EQ(strengths(4), (std::vector<uint32_t>{0, 0, 0, 0}));
	// While the exposure is held nothing is sent, and the applied strength stays at the last value
	// sent.
	EXPECT_EQ(st_->ce_applied, 62);
}

TEST_F(DicCeTest, OutputCurveRisesToTheTopAndIsNotResentWhileHeld)
{
	dic_keys keys = ce_keys;
	keys.push_back({"ce_output_enabled", "1"});
	keys.push_back({"ce_output_ef_map", "1,64"});
	keys.push_back({"ce_output_low_tones_end_map", "0.2,0.2"});
	keys.push_back({"ce_output_mid_tones_end_map", "0.6,0.6"});
	start(keys, 60);
	stats_.rgb.high_share_avg = 30; // inside: no strength change
	stats_.rgb.low_share_avg = 20;
	auto ce = find(run(), "set_ce_config");
	ASSERT_NE(nullptr, ce);
	auto rec = reinterpret_cast<const dic_ce_record *>(ce->bytes.data());
	EXPECT_EQ(rec->output_enable, 1u);
	for (int i = 1; i < 256; i++)
		ASSERT_GT(rec->output_table[i], rec->output_table[i - 1]) << i;
	EXPECT_EQ(rec->output_table[255], 16383);
	EXPECT_EQ(rec->output_table[0], 0);
	EXPECT_EQ(count(run(), "set_ce_config"), 1u); // not held: sent each period
	fake_cl.state.hold_ae = 1;
	EXPECT_EQ(count(run(), "set_ce_config"), 0u);
}

TEST_F(DicCeTest, OutputCurveWithAnEmptySegmentIsNotSent)
{
	dic_keys keys = ce_keys;
	keys.push_back({"ce_output_enabled", "1"}); // low-tones end 0 by default
	start(keys, 60);
	stats_.rgb.high_share_avg = 30;
	stats_.rgb.low_share_avg = 20;
	EXPECT_EQ(count(run(), "set_ce_config"), 0u);
	EXPECT_NE(log_.text(DEBUG_WARNING).find("CE output curve has an empty segment, not sent"),
	          std::string::npos);
}

// The coring table is flat at ystart 20 up to xstart 8, rises linearly to the strength 200 at the
// midpoint 24, and stays at 200 from there on.
TEST_F(DicCeTest, CoringTableByGain)
{
	dic_keys keys = ce_keys;
	keys.push_back({"enable_dynamic_coring", "1"});
	keys.push_back({"ce_coring_gain", "0,48"});
	keys.push_back({"ce_coring_strength", "200,200"});
	keys.push_back({"ce_coring_xstart", "8,8"});
	keys.push_back({"ce_coring_ystart", "20,20"});
	keys.push_back({"ce_coring_midpoint", "24,24"});
	start(keys, 60);
	well_inside();
	auto ce = find(run(), "set_ce_config");
	ASSERT_NE(nullptr, ce);
	auto rec = reinterpret_cast<const dic_ce_record *>(ce->bytes.data());
	EXPECT_EQ(rec->coring_table[0], 20);
	EXPECT_EQ(rec->coring_table[7], 20);
	EXPECT_EQ(rec->coring_table[8], 20);
	EXPECT_EQ(rec->coring_table[16], 110); // 20 + 8 x 180 / 16
	EXPECT_EQ(rec->coring_table[24], 200);
	EXPECT_EQ(rec->coring_table[63], 200);
}

} // namespace
