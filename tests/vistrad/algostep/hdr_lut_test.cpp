// The table look-ups and the HDR LUT and DRC builder, on hand-made
// histograms with the camera library recorded.

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "../log_capture.h"
#include "algostep/dic_map.h"
#include "algostep/hdr_lut.h"
#include "algostep/hist_analyzer.h"
#include "libcl_fake.h"
#include "platform/platform.h"

namespace
{

// Converts to Q14 fixed point, rounding to nearest: q(1.5) is 24576 and q(2.2) is 36045.
int32_t q(double v)
{
	return (int32_t)lround(v * 16384.0);
}

// An empty vector becomes a null pointer with count 0, the "missing list" form that the lookups
// must tolerate.
dic_list L(std::vector<int32_t> &v)
{
	return {v.empty() ? nullptr : v.data(), v.size()};
}

ae_q14_list AL(std::vector<int32_t> &v)
{
	return {v.empty() ? nullptr : v.data(), v.size()};
}

// Here both x and y are Q14 and the result is a double. Below the first x the first y is held, not
// extrapolated. With unequal counts only the shorter length is used: x_short has two points, so
// 9.0 gives y[1] = 20.
TEST(DicMapLookup, Table)
{
	std::vector<int32_t> x = {q(1), q(2), q(4)}, y = {q(10), q(20), q(40)};
	std::vector<int32_t> x_short = {q(1), q(2)}, one_x = {q(3)}, one_y = {q(7)}, none;
	struct {
		dic_list xs, ys;
		double at;
		double expected;
	} cases[] = {
	    {L(x), L(y), 0.5, 10.0},       // held below the first x
	    {L(x), L(y), 1.0, 10.0},       // at the first x
	    {L(x), L(y), 1.5, 15.0},       // interpolated
	    {L(x), L(y), 3.0, 30.0},       // second segment
	    {L(x), L(y), 9.0, 40.0},       // beyond: last y
	    {L(x_short), L(y), 9.0, 20.0}, // unequal counts: the shorter
	    {L(one_x), L(one_y), 1.0, 7.0}, {L(one_x), L(one_y), 5.0, 7.0},
	};
	for (auto &c : cases) {
		double out = -1.0;
		dic_map_lookup(&c.xs, &c.ys, q(c.at), &out);
		EXPECT_DOUBLE_EQ(out, c.expected) << c.at;
	}
	// Rounded to the nearest Q14 step: 1/3 of the way from 0 to 1 in Q14.
	std::vector<int32_t> rx = {0, 3}, ry = {0, 1};
	double out = 0;
	dic_list a = L(rx), b = L(ry);
	dic_map_lookup(&a, &b, 1, &out);
	EXPECT_DOUBLE_EQ(out, 0.0);
	dic_map_lookup(&a, &b, 2, &out);
	EXPECT_DOUBLE_EQ(out, 1.0 / 16384.0);
	// A missing list leaves the result as it was.
	for (auto pair : {std::make_pair(L(none), L(y)), std::make_pair(L(x), L(none))}) {
		double kept = 42.0;
		dic_map_lookup(&pair.first, &pair.second, q(2), &kept);
		EXPECT_EQ(kept, 42.0);
	}
	// With both lists null the call only has to return; nothing is checked.
	dic_map_lookup(nullptr, nullptr, 0, &out);
}

// Here the x and y lists are plain integers while the position is still given in Q14. Unlike
// dic_map_lookup, values below the first x are extrapolated along the first segment: the line
// through (10, 100) and (20, 200) gives 0 at 0 and 50 at 5. 12.34 gives 123.4, which rounds to
// 123.
TEST(DicMapLookupInt, Table)
{
	std::vector<int32_t> x = {10, 20}, y = {100, 200}, one_x = {5}, one_y = {9}, none;
	struct {
		dic_list xs, ys;
		double at;
		int32_t expected;
	} cases[] = {
	    {L(x), L(y), 0.0, 0},  // extrapolated from the first two points
	    {L(x), L(y), 5.0, 50}, // ... not held
	    {L(x), L(y), 10.0, 100},      {L(x), L(y), 15.0, 150}, {L(x), L(y), 12.34, 123}, // rounded
	    {L(x), L(y), 25.0, 200},                                                         // beyond: last y
	    {L(one_x), L(one_y), 1.0, 9}, // one point: its y
	    {L(one_x), L(one_y), 8.0, 9},
	};
	for (auto &c : cases) {
		int32_t out = -1;
		dic_map_lookup_int(&c.xs, &c.ys, q(c.at), &out);
		EXPECT_EQ(out, c.expected) << c.at;
	}
	// Half a unit rounds up: ((v >> 13) + 1) >> 1.
	std::vector<int32_t> hx = {0, 2}, hy = {0, 1};
	dic_list ha = L(hx), hb = L(hy);
	int32_t half = -1;
	// At x = 1, halfway between 0 and 2, the value is 0.5, or 8192 in Q14: (8192 >> 13) + 1 = 2,
	// and 2 >> 1 = 1. At -1 the extrapolated value is -8192: -1 + 1 = 0, and 0 >> 1 = 0.
	dic_map_lookup_int(&ha, &hb, q(1.0), &half);
	EXPECT_EQ(half, 1);
	dic_map_lookup_int(&ha, &hb, q(-1.0), &half);
	EXPECT_EQ(half, 0); // -0.5 rounds up to 0
	int32_t kept = 77;
	dic_list a = L(none), b = L(y);
	dic_map_lookup_int(&a, &b, q(1), &kept);
	EXPECT_EQ(kept, 77);
}

TEST(HdrLutLookupDouble, EqualNeighboursGiveTheLowerY)
{
	// The two points at x = 10 make a step. At 10 the lower y, 5, is returned. At 15 the segment
	// from (10, 8) to (20, 18) gives 13. Outside the range the end values are held, and a count of
	// 0 gives 0.
	const double xs[] = {0, 10, 10, 20}, ys[] = {0, 5, 8, 18};
	EXPECT_DOUBLE_EQ(hdr_lut_lookup_double(xs, ys, 4, -1), 0);
	EXPECT_DOUBLE_EQ(hdr_lut_lookup_double(xs, ys, 4, 5), 2.5);
	EXPECT_DOUBLE_EQ(hdr_lut_lookup_double(xs, ys, 4, 10), 5);
	EXPECT_DOUBLE_EQ(hdr_lut_lookup_double(xs, ys, 4, 15), 13);
	EXPECT_DOUBLE_EQ(hdr_lut_lookup_double(xs, ys, 4, 30), 18);
	EXPECT_DOUBLE_EQ(hdr_lut_lookup_double(xs, ys, 0, 30), 0);
}

TEST(HdrLutGrid, Levels)
{
	uint16_t g[HDR_LUT_ENTRIES];
	// Method 0 is the standard level grid; method 6, filled next into the same array, is a finer
	// grid at the low end. Only the method 6 grid is checked to rise strictly.
	hdr_lut_grid(0, g);
	const struct {
		int i;
		uint16_t level;
	} standard[] = {{0, 0},      {1, 16},      {64, 1024},   {65, 1056},   {96, 2048},
	                {128, 4096}, {224, 16384}, {288, 32768}, {351, 65024}, {352, 65535}};
	for (auto &c : standard)
		EXPECT_EQ(g[c.i], c.level) << c.i;
	hdr_lut_grid(6, g);
	const struct {
		int i;
		uint16_t level;
	} fine[] = {{1, 2},      {64, 128},    {96, 256},    {128, 512},   {160, 1024}, {192, 2048},
	            {224, 4096}, {288, 12288}, {304, 16384}, {351, 64512}, {352, 65534}};
	for (auto &c : fine)
		EXPECT_EQ(g[c.i], c.level) << c.i;
	for (int i = 1; i < HDR_LUT_ENTRIES; i++)
		EXPECT_GT(g[i], g[i - 1]);
}

// Settings and histograms of one build.
struct LutCase : ::testing::Test {
	smart_ae_settings s = {};
	std::vector<int32_t> ef = {q(1), q(16)}, fill = {q(1.0), q(1.0)}, gamma = {q(2.2), q(2.2)};
	std::vector<int32_t> gain = {0, q(48)}, gamma_scale = {q(100), q(100)}, log_map = {q(1.0), q(1.0)};
	std::vector<int32_t> drc = {q(100), q(100)}, weight = {q(1.0), q(1.0)};
	image_stats_record stats = {};
	platform plat = {};
	hdr_lut_input in = {};
	hdr_lut_result out = {};
	LogCapture logs;

	void SetUp() override
	{
		// Method 1 is the default for every build. Tests that need the fine grid or a failing
		// method call change fake_cl after this.
		fake_cl.reset();
		fake_cl.hdr_method = 1;
		s.lut_IR_min_effective_ef = 3.0f;
		s.ae_dual_gain_max_factor = 2.0f;
		s.lut_ef_map = AL(ef);
		s.lut_ef_weight_map = AL(weight);
		s.lut_long_fill_map = AL(fill);
		s.lut_long_gamma_map = AL(gamma);
		s.lut_gain_map = AL(gain);
		s.lut_long_gamma_scale_map = AL(gamma_scale);
		s.lut_log_map = AL(log_map);
		s.lut_DRC_map = AL(drc);
		in.settings = &s;
		in.platform = &plat;
		in.exposure_factor = 8.0;
		in.long_gain_db = 6.0;
		in.short_gain_db = 6.0;
		in.max_gain_db = 42.0;
		histograms(1);
	}

	// Linear cumulative histograms of n bins with a given spread of levels.
	void histograms(unsigned seed)
	{
		std::mt19937 rng(seed);
		int n = 253;
		stats.long_frame.bin_count = n;
		stats.short_frame.bin_count = n;
		uint32_t a = 0, b = 0;
		for (int i = 0; i < HIST_LINEAR_BINS; i++) {
			stats.long_cumulative[i] = a;
			stats.short_cumulative[i] = b;
			a += rng() % 2000;
			b += rng() % (i < 128 ? 3000 : 200);
		}
	}

	// Recorded calls are cleared so that last() and count() refer to this build alone. Note that
	// the short frame is passed before the long one.
	int build()
	{
		fake_cl.calls.clear();
		return hdr_lut_build(&in, stats.long_cumulative, stats.short_cumulative, &stats.short_frame,
		                     &stats.long_frame, &out);
	}
};

// ASSERT here leaves only this helper at the first bad entry; the calling test goes on unless it
// checks for a fatal failure.
void expect_table_ok(const uint16_t *t, const char *what)
{
	for (int i = 1; i < HDR_LUT_ENTRIES; i++) {
		ASSERT_GE(t[i], t[i - 1]) << what << " entry " << i;
		ASSERT_LE(t[i], HDR_LUT_MAX) << what << " entry " << i;
	}
}

TEST_F(LutCase, SendsBothBlocksAndStoresTheDrcAmount)
{
	ASSERT_EQ(build(), 0);
	const fake_call *lut = fake_cl.last("set_hdr_extern_lut");
	const fake_call *drc = fake_cl.last("set_hdr_extern_drc");
	ASSERT_TRUE(lut && drc);
	// Each block is a 4-byte word holding 1, followed by two tables of 353 16-bit entries: 4 + 2 *
	// 706 = 1416 bytes, identical to out.lut and out.drc.
	ASSERT_EQ(lut->bytes.size(), 1416u);
	EXPECT_EQ(lut->as<uint32_t>(), 1u);
	EXPECT_EQ(drc->as<uint32_t>(), 1u);
	EXPECT_EQ(0, memcmp(lut->bytes.data(), &out.lut, 1416));
	EXPECT_EQ(0, memcmp(drc->bytes.data(), &out.drc, 1416));
	// Table 1 starts at byte 4 + 353 x 2.
	uint16_t t1_0;
	memcpy(&t1_0, lut->bytes.data() + 4 + 706, 2);
	EXPECT_EQ(t1_0, out.lut.table[1][0]);
	// The DRC map is q(100) at both points, so the stored amount is 100.
	EXPECT_EQ(plat.channel_value[0], 100);
	EXPECT_DOUBLE_EQ(out.threshold_scale, out.lut.table[0][352] / 65535.0);
}

TEST_F(LutCase, TablesRiseAndStayInRangeOverRandomHistogramsAndRatios)
{
	std::mt19937 rng(7);
	// Sixty rounds of random exposure ratios from 1 to 64.99, gains from 0 to 41.99 dB, a first
	// fill point from 0 to 0.99 and a DRC amount up to 499. Each round runs both builders, and the
	// stored amount must stay within 0..400 even when the map asks for more.
	for (int round = 0; round < 60; round++) {
		histograms(round + 3);
		in.exposure_factor = 1.0 + (rng() % 6400) / 100.0;
		in.long_gain_db = (rng() % 4200) / 100.0;
		in.short_gain_db = (rng() % 4200) / 100.0;
		fill[0] = q((rng() % 100) / 100.0);
		drc[0] = q(rng() % 500);
		for (int k = 0; k < 2; k++) {
			s.lut_3_segments = (uint8_t)k;
			int ret =
			    k ? hdr_lut_build_3_segments(&in, stats.long_cumulative, stats.short_cumulative,
			                                 &stats.short_frame, &stats.long_frame, &out)
			      : build();
			ASSERT_EQ(ret, 0);
			SCOPED_TRACE(testing::Message() << "round " << round << " builder " << k);
			expect_table_ok(out.lut.table[0], "lut 0");
			expect_table_ok(out.lut.table[1], "lut 1");
			expect_table_ok(out.drc.table[0], "drc 0");
			expect_table_ok(out.drc.table[1], "drc 1");
			ASSERT_GE(plat.channel_value[0], 0);
			ASSERT_LE(plat.channel_value[0], 400);
		}
	}
}

TEST_F(LutCase, RatioOneShortTopFollowsLongSlope)
{
	// An exposure factor of 0.5 makes the ratio 1. From entry 303 to 351, table 1 must climb by
	// the same steps as table 0 from its own previous entry, capped at 65534.
	in.exposure_factor = 0.5; // at or below the weight
	ASSERT_EQ(build(), 0);
	EXPECT_DOUBLE_EQ(out.ratio, 1.0);
	const uint16_t *T0 = out.lut.table[0], *T1 = out.lut.table[1];
	for (int i = 303; i <= 351; i++) {
		int want = T1[i - 1] + T0[i] - T0[i - 1];
		EXPECT_EQ(T1[i], want > 65534 ? 65534 : want) << i;
	}
}

TEST_F(LutCase, DrcAmountIsClampedWhenStored)
{
	const struct {
		double drc;
		int32_t stored;
	} cases[] = {{450.0, 400}, {-20.0, 0}, {250.7, 250}};
	for (auto &c : cases) {
		// The vector is assigned whole, which can move its data, so lut_DRC_map is pointed at it
		// again.
		drc = {q(c.drc), q(c.drc)};
		s.lut_DRC_map = AL(drc);
		ASSERT_EQ(build(), 0);
		EXPECT_EQ(plat.channel_value[0], c.stored) << c.drc;
		expect_table_ok(out.drc.table[0], "drc 0");
		expect_table_ok(out.drc.table[1], "drc 1");
	}
}

// Gamma 1 (no gamma map), fill 1 and ratio 1 make the long table
// K ln(A x^p) with the knee at 2500: worked here in double precision.
TEST_F(LutCase, EmptyLogMapUsesTheDefaultCompressionConstant)
{
	s.lut_log_map = {nullptr, 0};
	s.lut_long_gamma_map = {nullptr, 0};
	s.lut_DRC_map = {nullptr, 0};
	in.exposure_factor = 1.0;
	ASSERT_EQ(build(), 0);
	// K is 65534 / ln 65535. Entry 64 sits at grid level 1024, so v64 = A * (1024 / 2500)^2 *
	// 2500, about 419.4, and K * ln(v64) truncates to about 35684. The test takes p as 2.
	const double K = 5909.106680773761;
	EXPECT_NEAR(K, 65534.0 / log(65535.0), 1e-9);
	double A = 65534.0 / 65535.0;
	double x64 = 1024.0;
	double v64 = A * (x64 / 2500.0) * (x64 / 2500.0) * 2500.0;
	EXPECT_EQ(out.lut.table[0][64], (uint16_t)(K * log(v64)));
	EXPECT_EQ(out.lut.table[0][352], (uint16_t)(K * log(65534.0)));
	// With no DRC map the stored amount is 0.
	EXPECT_EQ(plat.channel_value[0], 0);
}

TEST_F(LutCase, MissingHdrMethodLogsAndUsesTheStandardGrid)
{
	// When the method cannot be read, the build warns and falls back to the standard grid, whose
	// top level is 65535. Method 6 selects the fine grid, whose top level is 65534, as in
	// HdrLutGrid.
	fake_cl.fail("get_hdr_method");
	ASSERT_EQ(build(), 0);
	EXPECT_NE(logs.text(DEBUG_WARNING).find("Libcl can not get hdr method \n"), std::string::npos);
	EXPECT_EQ(out.grid[352], 65535);
	fake_cl.failing.clear();
	fake_cl.hdr_method = 6;
	ASSERT_EQ(build(), 0);
	EXPECT_EQ(out.grid[352], 65534);
}

TEST_F(LutCase, FailedSendsAreWarnedAndTheRestStillHappens)
{
	// A failed table send is only warned about: the DRC block is still sent and the DRC amount is
	// still stored.
	fake_cl.fail("set_hdr_extern_lut");
	ASSERT_EQ(build(), 0);
	EXPECT_EQ(fake_cl.count("set_hdr_extern_drc"), 1u);
	EXPECT_EQ(plat.channel_value[0], 100);
	EXPECT_NE(logs.text(DEBUG_WARNING).find("external HDR LUT"), std::string::npos);
}

TEST_F(LutCase, UpdateLeavesTheThresholdFractionInTheState)
{
	// hdr_lut_update takes its inputs from the state rather than an hdr_lut_input. The threshold
	// fraction starts at 1.0 so that a value it writes can be told from the initial one.
	smart_ae_state ae = {};
	ae.settings = &s;
	ae.platform = &plat;
	ae.exposure_ratio = 8.0;
	ae.exp[0].gain_db = 6.0;
	ae.exp[1].gain_db = 6.0;
	ae.exp[0].max_gain_db = 42.0;
	ae.hdr_threshold_fraction = 1.0;
	hdr_lut_update(&ae, &stats);
	const fake_call *lut = fake_cl.last("set_hdr_extern_lut");
	ASSERT_TRUE(lut);
	uint16_t top;
	// The top entry of table 0 is at byte 4 + 352 * 2 of the sent block.
	memcpy(&top, lut->bytes.data() + 4 + 352 * 2, 2);
	EXPECT_DOUBLE_EQ(ae.hdr_threshold_fraction, top / 65535.0);
	EXPECT_LT(ae.hdr_threshold_fraction, 1.0);
}

// A regression golden of the three-segment construction: a few entries and
// a checksum of each table, for fixed histograms, maps and gains.
TEST_F(LutCase, ThreeSegmentsGolden)
{
	std::vector<int32_t> sens = {q(2.0), q(3.0)}, floor_fill = {q(0.2), q(0.3)}, x_low = {q(0.1), q(0.2)};
	std::vector<int32_t> y_low = {q(0.6), q(0.8)}, plateau = {q(0.05), q(0.05)};
	s.lut_long_fill_sat_sensitivity_map = AL(sens);
	s.minimum_long_fill_map = AL(floor_fill);
	s.lut_x_low_end_map = AL(x_low);
	s.lut_y_low_end_map = AL(y_low);
	s.lut_blend_plateau_map = AL(plateau);
	s.lut_dynamic_short_matching = 1;
	stats.long_frame.saturation = 12.5;
	// The checksum folds the 353 entries as sum * 31 + entry, wrapping modulo 2^32. The first two
	// checksums match across both modes, so these two switches change only the DRC tables.
	const uint32_t golden[2][4] = {{3298402685u, 3058266868u, 3766489274u, 3084676348u},
	                               {3298402685u, 3058266868u, 3959989702u, 925048729u}};
	const uint16_t golden_entries[2][4] = {{2171, 57956, 37756, 65534}, {2171, 57956, 6418, 65534}};
	const uint16_t *tables[4] = {out.lut.table[0], out.lut.table[1], out.drc.table[0], out.drc.table[1]};
	for (int drc_mode = 0; drc_mode < 2; drc_mode++) {
		s.lut_dynamic_drc = (uint8_t)drc_mode;
		s.lut_drc_smooth_blend = (uint8_t)drc_mode;
		ASSERT_EQ(hdr_lut_build_3_segments(&in, stats.long_cumulative, stats.short_cumulative,
		                                   &stats.short_frame, &stats.long_frame, &out),
		          0);
		for (int t = 0; t < 4; t++) {
			expect_table_ok(tables[t], "three segments");
			uint32_t sum = 0;
			for (int i = 0; i < HDR_LUT_ENTRIES; i++)
				sum = sum * 31u + tables[t][i];
			EXPECT_EQ(sum, golden[drc_mode][t]) << "table " << t << " drc mode " << drc_mode;
		}
		EXPECT_EQ(tables[0][40], golden_entries[drc_mode][0]);
		EXPECT_EQ(tables[1][200], golden_entries[drc_mode][1]);
		EXPECT_EQ(tables[2][100], golden_entries[drc_mode][2]);
		EXPECT_EQ(tables[3][352], golden_entries[drc_mode][3]);
	}
}

TEST_F(LutCase, MissingArgumentsBuildNothing)
{
	// A null input or a null long histogram makes the build return -1.
	EXPECT_EQ(hdr_lut_build(nullptr, stats.long_cumulative, stats.short_cumulative, &stats.short_frame,
	                        &stats.long_frame, &out),
	          -1);
	EXPECT_EQ(
	    hdr_lut_build(&in, nullptr, stats.short_cumulative, &stats.short_frame, &stats.long_frame, &out),
	    -1);
	// With only two bins the build still returns 0, sends its blocks, and yields a non-decreasing
	// table.
	stats.long_frame.bin_count = 2; // too few bins: the curve is one point
	EXPECT_EQ(build(), 0);
	expect_table_ok(out.lut.table[0], "lut 0");
	EXPECT_TRUE(fake_cl.calls.size() > 0);
}

// Settings beyond their range build the tables of the range's end: the
// long gamma is held to 1..6 and the effective-ratio floor to 1..64; one
// step inside an end builds other tables.
TEST_F(LutCase, SettingsBeyondTheirRangeBuildAsAtTheirEnds)
{
	// The fill falls over exposure factors up to 64, so that the floor shows.
	ef = {q(1), q(64)};
	s.lut_ef_map = AL(ef);
	fill = {q(1.0), q(0.2)};
	s.lut_long_fill_map = AL(fill);
	std::vector<int32_t> floor_map;
	// Each call rebuilds with the given gamma and floor and returns the raw bytes of out.lut, so
	// tables are compared byte for byte. The vectors are reassigned, which is why both maps are
	// pointed at them again.
	auto tables = [&](double gamma_value, double floor_value) {
		gamma = {q(gamma_value), q(gamma_value)};
		s.lut_long_gamma_map = AL(gamma);
		floor_map = {q(floor_value), q(floor_value)};
		s.lut_min_effective_ef = AL(floor_map);
		EXPECT_EQ(build(), 0);
		return std::vector<uint8_t>(reinterpret_cast<uint8_t *>(&out.lut),
		                            reinterpret_cast<uint8_t *>(&out.lut) + sizeof(out.lut));
	};
	const struct {
		const char *name;
		double gamma_a, floor_a, gamma_b, floor_b;
		bool same;
	} cases[] = {
	    {"gamma 7 is 6", 7.0, 1.0, 6.0, 1.0, true},
	    {"gamma 0.5 is 1", 0.5, 1.0, 1.0, 1.0, true},
	    {"gamma 5 is not 6", 5.0, 1.0, 6.0, 1.0, false},
	    {"floor 70 is 64", 2.2, 70.0, 2.2, 64.0, true},
	    {"floor 63 is not 64", 2.2, 63.0, 2.2, 64.0, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<uint8_t> a = tables(c.gamma_a, c.floor_a);
		std::vector<uint8_t> b = tables(c.gamma_b, c.floor_b);
		EXPECT_EQ(c.same, a == b);
	}
}
} // namespace
