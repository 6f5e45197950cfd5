/* White balance on parse results built here: zone matching, the
 * environment search, the grey worlds, calibration, warmth, the
 * convergence control, the per-frame run's paths and the store. */
#include "awb.h"
#include "awb_fixture.h"
#include "img_hdr_params.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>

namespace
{

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The mode-0 fallback: a search that finds nothing shows it.
constexpr GainPoint kFallback{7000, 7000};
// A channel mask with bits 0 to 3 set, one bit for each of the four channels the store holds; the
// tests pass it where every created instance should take its value.
constexpr uint32_t kAll = 0xf;

// The library keeps its instances and per-channel stores for the whole process, so each test
// starts by tearing them down. Tuning lives in t_ and reaches an instance only through create(); a
// case that edits t_ must destroy and create again before the edit shows.
class Awb : public ::testing::Test
{
      protected:
	// Destroying first matters because a test that fails part-way can leave instances behind, and
	// the next test's create() would then build on them.
	void SetUp() override
	{
		awb_destroy_instances();
		awb_set_debug_level(0);
		// Every channel starts following itself, so each takes its own result, and its block
		// starts at gains of 1024 on all three colours.
		for (int c = 0; c < 4; c++) {
			*awb_get_chan_store(c) = awb_chan_store{};
			info_[c] = channel_info{};
			info_[c].follow_chan = (uint32_t)c;
			blocks_[c] = cl_aaa_block{};
			blocks_[c].wb_r_gain = blocks_[c].wb_g_gain = blocks_[c].wb_b_gain = 1024;
		}
		// The ASSERT ends SetUp at once if the channel table is refused, so no test runs on a
		// half-built fixture.
		ASSERT_EQ(img_hdr_set_channel_info(info_), 0);
		// Preset 0 is the gain every zone-search case falls back to, so a failed match shows in
		// the output as kFallback.
		set_preset(&t_, 0, kFallback);
		// Every environment gets the range from zone 0 over all AWB_ZONES zones, so by default the
		// search reaches any zone a test places.
		set_all_envs(&t_, 0, AWB_ZONES);
	}
	// The debug level is reset here because a level left at 1 would add trace lines to the next
	// test's captured output.
	void TearDown() override
	{
		awb_destroy_instances();
		awb_set_debug_level(0);
	}
	// The order matters: the count first, then the channel table, then creation from tuning blocks
	// built from t_ as it is now. The blocks are destroyed when this returns, so tuning set on t_
	// afterwards needs another creation.
	void create(int count = 1)
	{
		ASSERT_EQ(awb_set_instance_count(count), 0);
		ASSERT_EQ(awb_set_channel_info(info_), 0);
		TuningBlocks tb(t_);
		ASSERT_EQ(awb_create_instances(tb.data()), 0);
	}
	awb_instance *inst(int c = 0)
	{
		return awb_get_instance(c);
	}
	// The instance's working data, which several tests set field by field before calling the
	// control directly.
	awb_data *data(int c = 0)
	{
		return awb_get_instance(c)->data;
	}
	// One frame: every instance reads its channel of po_ and writes its gains into blocks_.
	int run()
	{
		return awb_run_instances(po_.p.get(), blocks_);
	}
	// Only red and blue are compared; the tests check separately that green stays at 1024.
	GainPoint out(int c = 0) const
	{
		return GainPoint{(int32_t)blocks_[c].wb_r_gain, (int32_t)blocks_[c].wb_b_gain};
	}
	// Runs until the instance evaluates again.
	void evaluate()
	{
		// A zero countdown makes the next run evaluate at once instead of waiting out the frames
		// left after the last step.
		data()->countdown = 0;
		ASSERT_EQ(run(), 0);
	}
	// Edited before create(); SetUp gives it preset 0 and the environment ranges.
	awb_tuning t_{};
	channel_info info_[4]{};
	cl_aaa_block blocks_[4]{};
	// The parse output the runs read; fill() sets its tiles.
	ParseOut po_;
};

// ---- zones -----------------------------------------------------------------

struct ZoneCase {
	const char *what;
	awb_zone zone[2];
	int index[2]; // where each zone goes; -1: not used
	// The environment range given to set_all_envs: the first zone searched and how many.
	uint8_t first, count;
	// The red and blue that tile_for gives every tile of the frame.
	GainPoint tile;
	// True when the output should equal the tile, false when it should be kFallback.
	bool match;
};

// Starts from a box of weight 5 that holds every tile the cases use, so only the line at k can
// leave a tile out; a line is a slope and an offset.
awb_zone line_zone(int k, int16_t slope, int16_t offset)
{
	awb_zone z = box_zone(0, 4000, 0, 4000, 5);
	z.line[k] = {slope, offset};
	return z;
}

TEST_F(Awb, ZoneMatchTakesTheTileOnlyWhereNoNegativeZoneHoldsIt)
{
	// The inner box of weight -1 lies wholly inside the positive box, so only the exclusion
	// decides the (1000, 1000) cases.
	const awb_zone holds = box_zone(900, 1100, 900, 1100, 5),
	               excludes = box_zone(950, 1050, 950, 1050, -1);
	// far holds none of the tiles, and ignored covers the tile but carries weight 0.
	const awb_zone far = box_zone(3000, 3100, 3000, 3100, -1),
	               ignored = box_zone(900, 1100, 900, 1100, 0);
	// "a range past the 20 zones" starts at 5 and asks for 200 zones yet still matches zone 11, so
	// an overlong count is cut short, not refused; zone 12 sits beyond the zones that get a light
	// weight.
	const ZoneCase cases[] = {
	    {"a positive zone", {holds}, {0, -1}, 0, 20, {1000, 1000}, true},
	    {"box edges are inside", {holds}, {0, -1}, 0, 20, {1100, 900}, true},
	    {"one past the box", {holds}, {0, -1}, 0, 20, {1101, 1000}, false},
	    {"the other box edges are inside", {holds}, {0, -1}, 0, 20, {900, 1100}, true},
	    {"one before the box", {holds}, {0, -1}, 0, 20, {899, 1000}, false},
	    {"one below the box", {holds}, {0, -1}, 0, 20, {1000, 899}, false},
	    {"one above the box", {holds}, {0, -1}, 0, 20, {1000, 1101}, false},
	    {"weight 0 is ignored", {ignored}, {0, -1}, 0, 20, {1000, 1000}, false},
	    {"weight -1 after the positive zone", {holds, excludes}, {0, 1}, 0, 20, {1000, 1000}, false},
	    {"weight -1 before the positive zone", {excludes, holds}, {0, 1}, 0, 20, {1000, 1000}, false},
	    {"a negative zone elsewhere", {holds, far}, {0, 1}, 0, 20, {1000, 1000}, true},
	    {"a negative zone outside the range", {holds, excludes}, {0, 1}, 0, 1, {1000, 1000}, true},
	    // -1 x 1000 / 1024 truncates to 0: the edge is 500, not 499.
	    {"lower line, on the edge", {line_zone(0, -1, 500)}, {0, -1}, 0, 20, {1000, 500}, true},
	    {"lower line, one below", {line_zone(0, -1, 500)}, {0, -1}, 0, 20, {1000, 499}, false},
	    {"upper line, on the edge", {line_zone(1, 1, 500)}, {0, -1}, 0, 20, {1000, 500}, true},
	    {"upper line, one above", {line_zone(3, 1, 500)}, {0, -1}, 0, 20, {1000, 501}, false},
	    {"the zone lies past the range", {holds}, {5, -1}, 0, 5, {1000, 1000}, false},
	    {"a range past the 20 zones", {holds}, {11, -1}, 5, 200, {1000, 1000}, true},
	    {"zones past the 12th have no light weight", {holds}, {12, -1}, 5, 200, {1000, 1000}, false},
	};
	for (const ZoneCase &c : cases) {
		SCOPED_TRACE(c.what);
		// The tuning is rebuilt for each case so that the previous case's zones and ranges are
		// gone.
		t_ = awb_tuning{};
		set_preset(&t_, 0, kFallback);
		set_all_envs(&t_, c.first, c.count);
		// A case uses one or two zones; an index of -1 leaves that slot unused.
		for (int i = 0; i < 2; i++)
			if (c.index[i] >= 0)
				t_.zone[c.index[i]] = c.zone[i];
		create();
		// Every tile of the frame gets the same point, so the output is either that point or the
		// fallback, with no mean to muddy it.
		po_.fill(tile_for((uint32_t)c.tile.r, (uint32_t)c.tile.b));
		ASSERT_EQ(run(), 0);
		// On the first run after creation the found gains go straight to the output without
		// convergence, which is why an exact equality holds.
		EXPECT_EQ(out(), c.match ? c.tile : kFallback);
		EXPECT_EQ(blocks_[0].wb_update, 1);
		EXPECT_EQ(blocks_[0].wb_g_gain, 1024u);
		// Destroyed so the next case's create() reads its own tuning.
		awb_destroy_instances();
	}
}

// Two tiles at (1000, 1000) that both zones hold, one at (2000, 2000) that
// only the wide zone holds: which zone takes the pair shows in the mean,
// each zone counting its light weight x mean tile weight x tiles squared.
TEST_F(Awb, TheFirstZoneOfTheHighestWeightTakesTheTile)
{
	// want is both the red and the blue gain, since every tile used has r equal to b.
	struct {
		const char *what;
		int narrow_at, wide_at;
		int16_t narrow_weight;
		int32_t want;
	} cases[] = {
	    // narrow: 1000 x (5 x 5 x 4); wide: 2000 x (5 x 5 x 1)
	    {"equal weights, the narrow zone first", 0, 1, 5, (1000 * 100 + 2000 * 25) / 125},
	    // wide: (1000 x 5 x 2 + 2000 x 5) / 15 = 1333, alone
	    {"equal weights, the wide zone first", 1, 0, 5, 1333},
	    // narrow: 1000 x (6 x 5 x 4); wide: 2000 x (5 x 5 x 1)
	    {"the higher weight tested second", 1, 0, 6, (1000 * 120 + 2000 * 25) / 145},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The narrow box holds only the two tiles at 1000; the wide box holds all three.
		t_.zone[c.narrow_at] = box_zone(900, 1100, 900, 1100, c.narrow_weight);
		t_.zone[c.wide_at] = box_zone(900, 2100, 900, 2100, 5);
		create();
		// All other tiles are zeroed so that only the three set below carry the result, as the
		// expected means show.
		po_.fill(aaa_awb_tile{});
		po_.chan().set.awb[0] = po_.chan().set.awb[1] = tile_for(1000, 1000);
		po_.chan().set.awb[7] = tile_for(2000, 2000);
		ASSERT_EQ(run(), 0);
		EXPECT_EQ(out(), (GainPoint{c.want, c.want}));
		awb_destroy_instances();
	}
}

TEST_F(Awb, TileWeightsAndBrightnessLeaveTilesOut)
{
	t_.zone[0] = box_zone(900, 2100, 900, 2100, 5);
	create();
	po_.fill(tile_for(1000, 1000));
	// A brightness index of 0 gives the tile no weight.
	po_.chan().set.awb[0] = tile_for(2000, 2000, 0);  // brightness weight 0
	po_.chan().set.awb[1] = tile_for(2000, 2000, 63); // and at the top
	po_.chan().set.awb[2] = tile_for(2000, 2000, 64); // indices wrap at 64
	// A tile weight of 0 at index 3 leaves the fourth tile out, set through both the mask setter
	// and the instance method.
	std::vector<uint8_t> w(AWB_TILES, 1);
	w[3] = 0;
	po_.chan().set.awb[3] = tile_for(2000, 2000);
	ASSERT_EQ(awb_set_tile_weights_by_mask(w.data(), 1), 0);
	// The instance method returns how many tile weights it took, here all AWB_TILES.
	ASSERT_EQ(inst()->set_tile_weights(inst(), w.data()), AWB_TILES);
	ASSERT_EQ(run(), 0);
	// With tiles 0 to 3 all left out, only the tiles at (1000, 1000) remain, and the mean is
	// exactly theirs.
	EXPECT_EQ(out(), (GainPoint{1000, 1000}));
}

// A tile count beyond the 1024 tiles there are counts as 1024: what lies
// after them is no tile.
TEST_F(Awb, ATileCountAboveTheTilesCountsAsAllTiles)
{
	t_.zone[0] = box_zone(900, 2100, 900, 2100, 5);
	create();
	po_.fill(tile_for(1000, 1000));
	const aaa_awb_tile other = tile_for(2000, 2000);
	// The statistics that follow the AWB tiles are filled with (2000, 2000) tiles, so any read
	// past the 1024 tiles would pull the mean away from 1000.
	uint8_t *past = (uint8_t *)po_.chan().set.ae;
	for (size_t at = 0; at + sizeof other <= 32768 - 28800; at += sizeof other)
		memcpy(past + at, &other, sizeof other);
	// A count of 2000 claims more tiles than there are; the unchanged output shows the reading
	// stops at 1024.
	po_.chan().awb_tiles = 2000;
	ASSERT_EQ(run(), 0);
	EXPECT_EQ(out(), (GainPoint{1000, 1000}));
}

// ---- environments ------------------------------------------------------------

TEST_F(Awb, EnvironmentTwelveFallsThroughElevenAndZeroToTwo)
{
	const GainPoint x{1000, 1000}, y{2000, 2000};
	struct {
		const char *what;
		uint32_t env, mode;
		uint8_t ranges[3]; // the zone environments 11, 0 and 2 search
		uint8_t own;       // the zone of the fixed environment 5
		GainPoint want;
	} cases[] = {
	    {"eleven finds Y", 12, 0, {1, 2, 0}, 2, y},
	    {"eleven and zero find nothing, two finds X", 12, 0, {2, 2, 0}, 2, x},
	    {"zero comes before two", 12, 0, {2, 1, 0}, 2, y},
	    {"nothing anywhere", 12, 0, {2, 2, 2}, 2, kFallback},
	    {"a fixed environment searches only its own", 5, 0, {0, 0, 0}, 1, y},
	    {"a preset mode searches nothing", 12, 3, {0, 0, 0}, 0, {3000, 3000}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Zone 0 holds X and zone 1 holds Y; zone 2 lies where neither tile falls, so a search
		// that reaches only zone 2 finds nothing.
		t_.zone[0] = box_zone(900, 1100, 900, 1100, 5);
		t_.zone[1] = box_zone(1900, 2100, 1900, 2100, 5);
		t_.zone[2] = box_zone(3900, 4000, 3900, 4000, 5);
		// Preset 3 is the gain a preset mode shows, kept apart from every zone point so its case
		// cannot pass by chance.
		set_preset(&t_, 3, {3000, 3000});
		const int envs[3] = {11, 0, 2};
		// Each searched environment gets one zone, starting at the zone the case names.
		for (int i = 0; i < 3; i++) {
			t_.env[envs[i]][0] = c.ranges[i];
			t_.env[envs[i]][1] = 1;
		}
		t_.env[5][0] = c.own;
		t_.env[5][1] = 1;
		create();
		// For example "eleven and zero find nothing, two finds X": environments 11 and 0 search
		// zone 2 and find nothing, then environment 2 searches zone 0 and takes X.
		ASSERT_EQ(inst()->set_env(inst(), c.env), 0);
		ASSERT_EQ(inst()->set_mode(inst(), c.mode), 0);
		// Half the tiles at X and half at Y, so either zone holds 512 tiles and the result shows
		// only which zone the search reached first.
		for (int i = 0; i < AWB_TILES; i++)
			po_.chan().set.awb[i] = i < 512 ? tile_for(1000, 1000) : tile_for(2000, 2000);
		ASSERT_EQ(run(), 0);
		EXPECT_EQ(out(), c.want);
		awb_destroy_instances();
	}
}

// ---- convergence -------------------------------------------------------------

// Presets T1 to T5 with jump thresholds A = 1066 and B = 600, and warmth
// thresholds W3 = 1120, W0 = 1180, W9 = 2200, W6 = 2400.
void locus_presets(awb_tuning *t)
{
	// Preset indexes 1 to 5 take T1 to T5; index 0 stays the fallback.
	const GainPoint p[5] = {{1000, 3000}, {1300, 2400}, {1600, 2000}, {2000, 1600}, {2400, 1300}};
	for (int i = 0; i < 5; i++)
		set_preset(t, i + 1, p[i]);
}

TEST_F(Awb, ThresholdsComeFromThePresets)
{
	locus_presets(&t_);
	create();
	// Both jump thresholds and the twelve warmth thresholds come from the presets at creation; no
	// case here sets them directly.
	EXPECT_EQ(data()->jump_thr[0], 1066u);
	EXPECT_EQ(data()->jump_thr[1], 600u);
	const uint32_t want[12] = {1180, 1024, 2640, 1120, 1024, 2760, 2400, 1024, 1300, 2200, 1024, 1450};
	for (int i = 0; i < 12; i++)
		EXPECT_EQ(data()->warmth_thr[i], want[i]) << i;
}

// The awb_data fields a case sets before one call to awb_converge, and what it expects afterwards.
// p is the previous output and n the new gains; last is the remembered gain the change is measured
// from.
struct ConvergeCase {
	const char *what;
	uint32_t speed;
	uint8_t weight, stable, fast, slow, startup;
	uint32_t step, last_change, last_distance, equal;
	GainPoint last, p, n;
	uint8_t want_weight;
	int16_t want_countdown;
	uint8_t want_stable;
	uint32_t want_step;
};

TEST_F(Awb, ConvergenceControlSetsWeightCountdownAndStable)
{
	locus_presets(&t_);
	create();
	// Every case keeps red and blue of the previous output at this point, so the distance is set
	// by n alone.
	const GainPoint at{1500, 2000};
	const ConvergeCase cases[] = {
	    {"speed 128, distance 0 after convergence", 128, 1, 1, 0, 0, 12, 0, 0, 0, 0, at, at, at, 1, 5, 1,
	     0},
	    {"speed 164, distance 0", 164, 1, 1, 0, 0, 12, 0, 0, 0, 0, at, at, at, 1, 0, 1, 0},
	    // slow approach: w = 2 s / 128 = 2, then + (2 s + 65) / 128 = 2
	    {"dr 30 on a converged instance",
	     128,
	     1,
	     1,
	     0,
	     0,
	     12,
	     0,
	     0,
	     0,
	     0,
	     at,
	     at,
	     {1530, 2000},
	     4,
	     8,
	     0,
	     0},
	    {"converging: w at most dr and db grows by 3 s / 128",
	     128,
	     4,
	     0,
	     0,
	     1,
	     12,
	     0,
	     0,
	     0,
	     0,
	     {1520, 2020},
	     at,
	     {1520, 2020},
	     7,
	     5,
	     0,
	     0},
	    {"converging: a larger w grows by 16",
	     128,
	     25,
	     0,
	     0,
	     1,
	     12,
	     0,
	     0,
	     0,
	     0,
	     {1520, 2020},
	     at,
	     {1520, 2020},
	     41,
	     5,
	     0,
	     0},
	    {"converging at full weight is stable",
	     128,
	     128,
	     0,
	     0,
	     1,
	     12,
	     0,
	     0,
	     0,
	     0,
	     {1520, 2020},
	     at,
	     {1520, 2020},
	     128,
	     5,
	     1,
	     0},
	    {"a change above A starts fast",
	     128,
	     1,
	     0,
	     0,
	     0,
	     12,
	     0,
	     0,
	     0,
	     0,
	     at,
	     at,
	     {2300, 1500},
	     4,
	     2,
	     0,
	     100},
	    {"a fast approach under way keeps its weight",
	     128,
	     9,
	     0,
	     1,
	     0,
	     12,
	     50,
	     0,
	     0,
	     0,
	     at,
	     at,
	     {2300, 1500},
	     9,
	     2,
	     0,
	     0},
	    {"a change between B and A", 128, 1, 0, 0, 0, 12, 0, 0, 0, 0, at, at, {1900, 1700}, 3, 2, 0, 70},
	    {"a change between B / 2 and B",
	     128,
	     1,
	     0,
	     0,
	     0,
	     12,
	     0,
	     0,
	     0,
	     0,
	     at,
	     at,
	     {1700, 1800},
	     2,
	     2,
	     0,
	     40},
	    {"the first run after creation",
	     128,
	     1,
	     0,
	     1,
	     0,
	     0,
	     0,
	     0,
	     0,
	     0,
	     at,
	     at,
	     {2300, 1500},
	     32,
	     4,
	     0,
	     200},
	    // w = 4 as above, then 4 + (64 - 4) x (11 - 5) / 8
	    {"the sixth run after creation",
	     128,
	     1,
	     0,
	     0,
	     0,
	     5,
	     0,
	     0,
	     0,
	     0,
	     at,
	     at,
	     {1530, 2000},
	     49,
	     4,
	     0,
	     200},
	    // w = 2 x 164 / 128 = 2, + (328 + 65) / 128 = 3; 8 - 720 / 128
	    {"speed 164, a small step", 164, 1, 0, 0, 0, 12, 0, 0, 0, 0, at, at, {1530, 2000}, 5, 3, 0, 0},
	    // the eleventh unchanged distance adds 41 to the step: 141 > 120
	    {"a distance that stays",
	     128,
	     10,
	     0,
	     0,
	     1,
	     12,
	     100,
	     0,
	     30,
	     10,
	     {1530, 2000},
	     at,
	     {1530, 2000},
	     13,
	     8,
	     0,
	     100},
	};
	// The cases share one instance; each writes every field it lists, so nothing from the previous
	// case affects the next.
	for (const ConvergeCase &c : cases) {
		SCOPED_TRACE(c.what);
		awb_data *d = data();
		d->speed = c.speed;
		d->weight = c.weight;
		d->stable = c.stable;
		d->fast = c.fast;
		d->slow = c.slow;
		d->startup = c.startup;
		d->step = c.step;
		d->last_change = c.last_change;
		d->last_distance = c.last_distance;
		d->equal_count = c.equal;
		// With reset_last cleared, the change is measured from last_gain as the case sets it, not
		// from the output.
		d->reset_last = 0;
		d->last_gain[0] = (uint32_t)c.last.r;
		d->last_gain[2] = (uint32_t)c.last.b;
		const uint32_t p[3] = {(uint32_t)c.p.r, 1024, (uint32_t)c.p.b};
		uint32_t n[3] = {(uint32_t)c.n.r, 1024, (uint32_t)c.n.b};
		// n is both read and written: the control may scale it in place, as the warmth test shows.
		awb_converge(d, p, n);
		EXPECT_EQ(d->weight, c.want_weight);
		EXPECT_EQ(d->countdown, c.want_countdown);
		EXPECT_EQ(d->stable, c.want_stable);
		EXPECT_EQ(d->step, c.want_step);
		// In every case the stored distance is the absolute red and blue difference between p and
		// n.
		EXPECT_EQ(d->last_distance, absdiff(c.p, c.n));
	}
}

// A fresh instance has reset_last set, so its first call takes the change from n itself: |1530 -
// 1500| = 30, and last_gain becomes n's red of 1530.
TEST_F(Awb, ResetLastStartsTheChangeFromTheOutput)
{
	locus_presets(&t_);
	create();
	awb_data *d = data();
	ASSERT_EQ(d->reset_last, 1);
	d->last_change = 0;
	const uint32_t p[3] = {1500, 1024, 2000};
	uint32_t n[3] = {1530, 1024, 2000};
	awb_converge(d, p, n);
	EXPECT_EQ(d->reset_last, 0);
	EXPECT_EQ(d->last_change, 30u);
	EXPECT_EQ(d->last_gain[0], 1530u);
}

TEST_F(Awb, WarmthScalesTheNewGainsByTheirRedGain)
{
	locus_presets(&t_);
	create();
	struct {
		const char *what;
		uint8_t scale[6];
		GainPoint n, want;
	} cases[] = {
	    {"scales 128 leave warm gains", {128, 128, 128, 128, 128, 128}, {1000, 3000}, {1000, 3000}},
	    {"scales 128 leave cold gains", {128, 128, 128, 128, 128, 128}, {2300, 1400}, {2300, 1400}},
	    {"a red scale of 64 halves red", {64, 128, 64, 128, 64, 128}, {1500, 2000}, {750, 2000}},
	    {"at or below W3 the low scales", {64, 128, 128, 64, 128, 128}, {1120, 2000}, {560, 2000}},
	    // midway from W3 = 1120 to W0 = 1180: 96 each
	    {"between W3 and W0", {64, 128, 128, 64, 128, 128}, {1150, 2000}, {1150 * 96 / 128, 1500}},
	    {"between W0 and W9 the middle scales", {64, 64, 128, 96, 64, 64}, {2200, 2000}, {2200, 1500}},
	    {"above W6 the high scales", {128, 128, 128, 128, 192, 32}, {2500, 1200}, {3750, 300}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The first six bytes are the warmth scales; the last two are spare bytes, which the
		// setter test finds in warmth_spare.
		uint8_t block[8] = {0};
		memcpy(block, c.scale, 6);
		ASSERT_EQ(awb_set_warmth_channel(block, 0), 0);
		// A unit previous gain keeps convergence from mixing in another point, so the check sees
		// only what warmth does to n.
		const uint32_t p[3] = {1024, 1024, 1024};
		uint32_t n[3] = {(uint32_t)c.n.r, 1024, (uint32_t)c.n.b};
		// For example "above W6 the high scales": red 2500 x 192 / 128 = 3750 and blue 1200 x 32 /
		// 128 = 300.
		awb_converge(data(), p, n);
		EXPECT_EQ((GainPoint{(int32_t)n[0], (int32_t)n[2]}), c.want);
	}
}

// ---- the per-frame run ---------------------------------------------------------

class AwbRun : public Awb
{
      protected:
	// One zone wide enough for every tile the run tests use except (3500, 3500), which the
	// fail-remedy test relies on to find nothing.
	void SetUp() override
	{
		Awb::SetUp();
		locus_presets(&t_);
		t_.zone[0] = box_zone(900, 2500, 900, 3100, 5);
	}
};

TEST_F(AwbRun, AStepMovesTheOutputByTheWeightAndWaitsTheCountdown)
{
	create();
	// The first run after creation takes the found gains directly, which gives the later cases a
	// known output.
	po_.fill(tile_for(1500, 2000));
	ASSERT_EQ(run(), 0);
	ASSERT_EQ(out(), (GainPoint{1500, 2000}));
	// Cleared so that the next run shows whether it sets the flag.
	blocks_[0].wb_update = 0;
	po_.fill(tile_for(2300, 1500));
	ASSERT_EQ(run(), 0);
	// The first run after creation: weight 32, then four frames' wait.
	EXPECT_EQ(out(), (GainPoint{(96 * 1500 + 32 * 2300) / 128, (96 * 2000 + 32 * 1500) / 128}));
	EXPECT_EQ(blocks_[0].wb_update, 1);
	EXPECT_EQ(data()->countdown, 4);
	GainPoint before = out();
	// While the countdown runs, the output stays and the update flag stays clear.
	for (int i = 0; i < 4; i++) {
		blocks_[0].wb_update = 0;
		ASSERT_EQ(run(), 0);
		EXPECT_EQ(out(), before);
		EXPECT_EQ(blocks_[0].wb_update, 0);
	}
	// The fifth run after the step evaluates again and moves the output on.
	ASSERT_EQ(run(), 0);
	EXPECT_NE(out(), before);
}

TEST_F(AwbRun, APresetModeSendsItsGainsOnce)
{
	create();
	po_.fill(tile_for(1500, 2000));
	ASSERT_EQ(run(), 0);
	// Changing the mode resets the weight to 1 and sets reset_last, so the preset is not mixed
	// with the old output.
	ASSERT_EQ(inst()->set_mode(inst(), 3), 0);
	EXPECT_EQ(data()->weight, 1);
	EXPECT_EQ(data()->reset_last, 1);
	blocks_[0].wb_update = 0;
	evaluate();
	// Preset 3 is T3 of locus_presets.
	EXPECT_EQ(out(), (GainPoint{1600, 2000}));
	EXPECT_EQ(blocks_[0].wb_update, 1);
	// The same preset again is no change, so the update flag stays clear.
	evaluate();
	EXPECT_EQ(blocks_[0].wb_update, 0);
	// The custom preset is taken as it is, the others through calibration.
	const uint32_t unit[6] = {1000, 1024, 2000, 2000, 1024, 1000};
	const uint32_t golden[6] = {1100, 1024, 2200, 2100, 1024, 1050};
	ASSERT_EQ(awb_set_calibration_by_mask(unit, golden, 1), 0);
	const uint32_t custom[3] = {1111, 1024, 2222};
	ASSERT_EQ(awb_set_custom_gain_by_mask(custom, 1), 0);
	const uint32_t ten = 10;
	// Mode 10 takes the custom gain as it is, with no calibration applied.
	ASSERT_EQ(awb_set_mode_by_mask(&ten, 1), 0);
	evaluate();
	EXPECT_EQ(out(), (GainPoint{1111, 2222}));
	const uint32_t three = 3;
	ASSERT_EQ(awb_set_mode_by_mask(&three, 1), 0);
	evaluate();
	// red: the factor interpolated at 1600; blue: at or above the low
	// reference, the low factor
	EXPECT_EQ(out(), (GainPoint{(1600 << 10) / ((600 * 1075 + 400 * 1126) / 1000), (2000 << 10) / 1126}));
}

TEST_F(AwbRun, PreloadGainsAreTheFirstOutput)
{
	struct {
		const char *what;
		GainPoint preload, want;
		const char *trace;
	} cases[] = {
	    {"both differ from 1.0", {1500, 2500}, {1500, 2500}, "[AWB]>>>preload wb config\n"},
	    {"red at 1.0: the search", {1024, 2500}, {1000, 1000}, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Set before creation, the pending gains become the first output; creation clears pending.
		awb_set_pending_wb_gain(0, (uint32_t)c.preload.r, 1024, (uint32_t)c.preload.b);
		create();
		EXPECT_EQ(awb_get_chan_store(0)->pending, 0u);
		po_.fill(tile_for(1000, 1000));
		// Debug level 1 prints the trace of the first gains this run gives.
		awb_set_debug_level(1);
		CaptureStdout();
		ASSERT_EQ(run(), 0);
		std::string got = GetCapturedStdout();
		awb_set_debug_level(0);
		EXPECT_EQ(out(), c.want);
		// The second case has red at 1024, so the preload is passed over and the search result of
		// (1000, 1000) is the first output, with no preload line.
		EXPECT_EQ(got, std::string(c.trace) + "[AWB]>>>first r_gain " + std::to_string(c.want.r) +
		                   ", b_gain " + std::to_string(c.want.b) + "\n");
		awb_destroy_instances();
	}
}

TEST_F(AwbRun, TraceLinesFollowEachStepWithTheDebugLevel)
{
	create();
	// A first run makes the output (1500, 2000) before the traced evaluation.
	po_.fill(tile_for(1500, 2000));
	ASSERT_EQ(run(), 0);
	po_.fill(tile_for(2300, 1500));
	awb_set_debug_level(1);
	CaptureStdout();
	evaluate();
	std::string got = GetCapturedStdout();
	awb_set_debug_level(0);
	// The header of an evaluation at debug level 1 shows the instance's frame, method, mode,
	// environment, fail remedy and speed.
	EXPECT_NE(got.find(",frame =0,method =0,mode =0,env =12,fail_remedy =0,speed =128\n"),
	          std::string::npos)
	    << got;
	// STEP1 and STEP2 show the gains the search found; STEP3 is the converged output, the same
	// 1700 and 1875 the step test derives.
	EXPECT_NE(got.find("[AWB]>>>STEP1: r_gain =2300,b_gain =1500\n"
	                   "[AWB]>>>STEP2: r_gain =2300,b_gain =1500\n"
	                   "[AWB]>>>STEP3: r_gain =1700,b_gain =1875\n"),
	          std::string::npos)
	    << got;
	// Back at debug level 0 an evaluation prints nothing at all.
	CaptureStdout();
	evaluate();
	EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(AwbRun, WithoutWhitePointsTheOutputStaysUntilTheFailRemedy)
{
	for (uint32_t remedy : {0u, 1u}) {
		SCOPED_TRACE(remedy);
		create();
		po_.fill(tile_for(1500, 2000));
		ASSERT_EQ(run(), 0);
		const uint32_t r[1] = {remedy};
		ASSERT_EQ(awb_set_fail_remedy_by_mask(r, 1), 0);
		po_.fill(tile_for(3500, 3500)); // in no zone
		// Thirty evaluations without a white tile keep the output and the four-frame wait,
		// whatever the remedy.
		for (int fail = 1; fail <= 30; fail++) {
			blocks_[0].wb_update = 0;
			evaluate();
			ASSERT_EQ(out(), (GainPoint{1500, 2000})) << fail;
			ASSERT_EQ(data()->countdown, 4);
		}
		// The thirty-first failure is where the remedy acts: with remedy 1 the instance heads for
		// preset 3 and the fail count stays at 30; with 0 the output and the flag stay.
		evaluate();
		if (remedy) {
			EXPECT_EQ(blocks_[0].wb_update, 1);
			EXPECT_EQ(data()->last_gain[0], 1600u); // preset 3
			EXPECT_EQ(data()->last_gain[2], 2000u);
			EXPECT_EQ(data()->fail_count, 30);
		} else {
			EXPECT_EQ(out(), (GainPoint{1500, 2000}));
			EXPECT_EQ(blocks_[0].wb_update, 0);
		}
		// One frame that finds white points again resets the fail count.
		po_.fill(tile_for(1500, 2000));
		evaluate();
		EXPECT_EQ(data()->fail_count, 0);
		awb_destroy_instances();
	}
}

TEST_F(AwbRun, CentreGreyWorldTakesTheMiddleTiles)
{
	create();
	po_.fill(tile_for(1500, 2000));
	ASSERT_EQ(run(), 0);
	const uint32_t one = AWB_METHOD_CENTRE_GREY;
	ASSERT_EQ(awb_set_method_by_mask(&one, 1), 0);
	// The outer tiles are bright and neutral; had the method read them, the gains would stay near
	// unity.
	po_.fill(aaa_awb_tile{5000, 5000, 5000, 32, {}});
	// Rows and columns 12 to 19 of the 32-wide grid are the 64 middle tiles.
	for (int row = 12; row < 20; row++)
		for (int col = 12; col < 20; col++)
			po_.chan().set.awb[row * 32 + col] = aaa_awb_tile{1000, 2000, 500, 32, {}};
	evaluate();
	// The gains are green over each colour: 2000 / 1000 x 1024 = 2048 for red and 2000 / 500 x
	// 1024 = 4096 for blue.
	EXPECT_EQ(out(), (GainPoint{2048, 4096}));
	EXPECT_EQ(blocks_[0].wb_update, 1);
	EXPECT_EQ(data()->countdown, 4);
	uint32_t grey[12];
	// The grey gains come three words to a channel; channel 0 takes the first three.
	ASSERT_EQ(awb_get_gray_gain_all(grey), 0);
	EXPECT_EQ(grey[0], 2048u);
	EXPECT_EQ(grey[2], 4096u);

	// All-zero tiles are too dark, and the output falls back to unity.
	po_.fill(aaa_awb_tile{});
	CaptureStdout();
	evaluate();
	EXPECT_EQ(GetCapturedStdout(), "Image is too dark. Can't get correct WB gain.\n");
	EXPECT_EQ(out(), (GainPoint{1024, 1024}));

	/* The edge of too dark: a sum of 63 over the 64 tiles in any colour is
	 * too dark, sums of 64 are not. */
	for (int colour = 0; colour < 3; colour++) {
		SCOPED_TRACE(colour);
		po_.fill(aaa_awb_tile{1, 1, 1, 32, {}});
		aaa_awb_tile &last = po_.chan().set.awb[19 * 32 + 19];
		(colour == 0 ? last.r : colour == 1 ? last.g : last.b) = 0;
		CaptureStdout();
		evaluate();
		EXPECT_EQ(GetCapturedStdout(), "Image is too dark. Can't get correct WB gain.\n");
		EXPECT_EQ(out(), (GainPoint{1024, 1024}));
	}
	// Sums of 64 for red and blue and 128 for green are not too dark, and both gains are 2048.
	po_.fill(aaa_awb_tile{1, 2, 1, 32, {}});
	CaptureStdout();
	evaluate();
	EXPECT_EQ(GetCapturedStdout(), "");
	EXPECT_EQ(out(), (GainPoint{2048, 2048}));
}

TEST_F(AwbRun, WeightedGreyWorldCountsTheTilesOfTheLumaRange)
{
	// Every other tile is `in`, the rest `other`.
	struct {
		const char *what;
		aaa_awb_tile in, other;
		bool found;
		GainPoint want; // the new gains before convergence
	} cases[] = {
	    {"brightness 20 in, 60 out", {1000, 2000, 4000, 20, {}}, {1, 1, 1, 60, {}}, true, {2048, 512}},
	    {"brightness 14 in, 1 out", {1000, 2000, 4000, 14, {}}, {1, 1, 1, 1, {}}, true, {2048, 512}},
	    {"a dark red keeps the output", {0, 2000, 4000, 20, {}}, {1, 1, 1, 60, {}}, true, {1500, 2000}},
	    {"no tile in the range", {1000, 2000, 4000, 1, {}}, {1, 1, 1, 60, {}}, false, {0, 0}},
	    // The weights by brightness index at the edge of the two rules,
	    // against a redder tile of index 20 (weight 70 / 20 = 3): with
	    // weight w the red gain is 1024 (w + 3) / (w + 9).
	    {"index 13, weight 250 * 13 / 14 = 232",
	     {100, 100, 100, 13, {}},
	     {300, 100, 100, 20, {}},
	     true,
	     {998, 1024}},
	    {"index 14, weight 250 * 14 / 14 = 250",
	     {100, 100, 100, 14, {}},
	     {300, 100, 100, 20, {}},
	     true,
	     {1000, 1024}},
	    {"index 15, weight 70 / 15 = 4",
	     {100, 100, 100, 15, {}},
	     {300, 100, 100, 20, {}},
	     true,
	     {551, 1024}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		create();
		// The first run after creation sets the output to (1500, 2000), which the dark-red case
		// expects to keep.
		po_.fill(tile_for(1500, 2000));
		ASSERT_EQ(run(), 0);
		const uint32_t two = AWB_METHOD_WEIGHTED_GREY;
		ASSERT_EQ(awb_set_method_by_mask(&two, 1), 0);
		for (int i = 0; i < AWB_TILES; i++)
			po_.chan().set.awb[i] = i % 2 ? c.in : c.other;
		blocks_[0].wb_update = 0;
		evaluate();
		if (c.found) {
			// last_gain holds the new gains before convergence; with in at (1000, 2000, 4000) that
			// is 2048 for red and 512 for blue, the other tiles lying outside the default luma
			// range of 2 to 56.
			EXPECT_EQ(data()->last_gain[0], (uint32_t)c.want.r);
			EXPECT_EQ(data()->last_gain[2], (uint32_t)c.want.b);
		} else {
			// With no tile in the luma range, the instance writes nothing and waits the usual four
			// frames.
			EXPECT_EQ(blocks_[0].wb_update, 0);
			EXPECT_EQ(data()->countdown, 4);
		}
		awb_destroy_instances();
	}
}

// ---- calibration -------------------------------------------------------------

TEST_F(AwbRun, CalibrationFactorsMapTheUnitToTheGoldenUnit)
{
	create();
	// Each reference is an (r, g, b) triple: a low one and a high one.
	const uint32_t unit[6] = {1000, 1024, 2000, 2000, 1024, 1000};
	const uint32_t golden[6] = {1100, 1024, 2200, 2100, 1024, 1050};
	ASSERT_EQ(awb_set_calibration_by_mask(unit, golden, 1), 0);
	// The factors are golden over unit in 1024ths: 1100 / 1000 x 1024 = 1126 for the low red and
	// 2200 / 2000 for the low blue; 2100 / 2000 and 1050 / 1000 give 1075 for the high ones.
	EXPECT_EQ(data()->calib_factor[0][0], 1126u);
	EXPECT_EQ(data()->calib_factor[0][2], 1126u);
	EXPECT_EQ(data()->calib_factor[1][0], 1075u);
	EXPECT_EQ(data()->calib_factor[1][2], 1075u);
	struct {
		const char *what;
		uint32_t in[3], direction, want[3];
	} cases[] = {
	    {"below the low red, above the low blue",
	     {800, 1, 3000},
	     0,
	     {800 * 1126 >> 10, 1024, 3000 * 1126 >> 10}},
	    // 1100 midway in r from 1126 to 1075 and in b from 1075 to 1126
	    {"midway in r and b", {1500, 1024, 1500}, 0, {1500 * 1100 >> 10, 1024, 1500 * 1100 >> 10}},
	    {"midway, dividing", {1500, 1024, 1500}, 1, {(1500 << 10) / 1100, 1024, (1500 << 10) / 1100}},
	    {"above the high red, below the high blue",
	     {2500, 1024, 800},
	     0,
	     {2500 * 1075 >> 10, 1024, 800 * 1075 >> 10}},
	    {"a direction that is neither", {2500, 7, 800}, 2, {2500, 7, 800}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		uint32_t g[3] = {c.in[0], c.in[1], c.in[2]};
		// With one instance, the one triple is corrected in place: direction 0 multiplies by the
		// factor, 1 divides, and any other value leaves it as it is.
		awb_calib_correct_all(g, &c.direction);
		EXPECT_EQ(g[0], c.want[0]);
		EXPECT_EQ(g[1], c.want[1]);
		EXPECT_EQ(g[2], c.want[2]);
	}
}

TEST_F(AwbRun, UnsuitableCalibrationFallsBackToUnity)
{
	create();
	struct {
		const char *what;
		uint32_t unit[6], golden[6];
		const char *msg;
	} cases[] = {
	    {"a zero reference",
	     {1000, 1024, 2000, 2000, 1024, 1000},
	     {1100, 0, 2200, 2100, 1024, 1050},
	     "------ AWB calibration value invalid   ( 0 )------\n"},
	    {"red beyond its tolerance of 300",
	     {1000, 1024, 2000, 2000, 1024, 1000},
	     {1301, 1024, 2000, 2000, 1024, 1000},
	     "------ AWB calibration value invalid  ( unsuitable for calibration threshold ) ------\n"},
	    {"high blue beyond its tolerance of 500",
	     {1000, 1024, 2000, 2000, 1024, 1000},
	     {1000, 1024, 2000, 2000, 1024, 1501},
	     "------ AWB calibration value invalid  ( unsuitable for calibration threshold ) ------\n"},
	    {"low blue beyond its tolerance",
	     {1000, 1024, 2000, 2000, 1024, 1000},
	     {1000, 1024, 2501, 2000, 1024, 1000},
	     "------ AWB calibration value invalid  ( unsuitable for calibration threshold ) ------\n"},
	    {"high red beyond its tolerance",
	     {1000, 1024, 2000, 2000, 1024, 1000},
	     {1000, 1024, 2000, 2301, 1024, 1000},
	     "------ AWB calibration value invalid  ( unsuitable for calibration threshold ) ------\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// A good calibration goes in first so that the fall back to unity factors can be seen.
		const uint32_t good_unit[6] = {1000, 1024, 2000, 2000, 1024, 1000};
		const uint32_t good_golden[6] = {1100, 1024, 2200, 2100, 1024, 1050};
		ASSERT_EQ(awb_set_calibration_by_mask(good_unit, good_golden, 1), 0);
		CaptureStdout();
		ASSERT_EQ(awb_set_calibration_by_mask(c.unit, c.golden, 1), 0);
		EXPECT_EQ(GetCapturedStdout(), c.msg);
		// Every factor of both references becomes 1024.
		for (const auto &f : data()->calib_factor)
			EXPECT_TRUE(f[0] == 1024 && f[1] == 1024 && f[2] == 1024);
	}
	/* Every reference exactly at its tolerance still calibrates. */
	const uint32_t unit[6] = {1000, 1024, 2000, 2000, 1024, 1000};
	// Red differs by exactly 300 and blue by exactly 500, the default tolerances in calib_thr, so
	// the first value compared with the red difference and the second with the blue.
	const uint32_t golden[6] = {1300, 1024, 2500, 2300, 1024, 1500};
	CaptureStdout();
	ASSERT_EQ(awb_set_calibration_by_mask(unit, golden, 1), 0);
	EXPECT_EQ(GetCapturedStdout(), "");
	EXPECT_EQ(data()->calib_factor[0][0], (1300u << 10) / 1000);
	EXPECT_EQ(data()->calib_factor[1][2], (1500u << 10) / 1000);

	// A threshold above 600 on either side refuses the whole pair and keeps 300 and 500.
	for (const auto &t : {std::array<uint16_t, 2>{601, 100}, std::array<uint16_t, 2>{100, 601}}) {
		CaptureStdout();
		EXPECT_EQ(awb_set_calib_threshold_by_mask(t.data(), 1), -1) << t[0] << " " << t[1];
		EXPECT_EQ(GetCapturedStdout(),
		          "error: WB calibration threshold is not suggested to go beyond [0, 600]\n");
		EXPECT_EQ(data()->calib_thr[0], 300);
		EXPECT_EQ(data()->calib_thr[1], 500);
	}
	const uint16_t wide[2] = {600, 600};
	EXPECT_EQ(awb_set_calib_threshold_by_mask(wide, 1), 0);
	EXPECT_EQ(data()->calib_thr[1], 600);
}

// ---- the store ---------------------------------------------------------------

TEST_F(Awb, CreatedInstancesStartFromTheirDefaults)
{
	create(2);
	for (int c = 0; c < 2; c++) {
		SCOPED_TRACE(c);
		const awb_data *d = data(c);
		// Each instance is named after its channel.
		EXPECT_STREQ(d->name, ("awb_gain_" + std::to_string(c)).c_str());
		EXPECT_EQ(d->env_mode, 12u);
		EXPECT_EQ(d->speed, 128u);
		EXPECT_EQ(d->first_run, 1);
		EXPECT_EQ(d->luma_range[0], 2);
		EXPECT_EQ(d->luma_range[1], 56);
		EXPECT_EQ(d->last_distance, 120000u);
		// Tile weights start at 1, up to the last of the 1024 tiles.
		EXPECT_EQ(d->tile_weight[1023], 1);
		EXPECT_EQ(d->preset[0][0], (uint32_t)kFallback.r);
		EXPECT_EQ(awb_get_chan_store(c)->enable, 1u);
	}
	// Only the created channels are written; entry 2 keeps its 9.
	uint32_t enables[4] = {9, 9, 9, 9};
	ASSERT_EQ(awb_get_enables(enables), 0);
	EXPECT_EQ(enables[1], 1u);
	EXPECT_EQ(enables[2], 9u);

	// Zone light weights: the low byte of zones 1 to 12, none after.
	t_.zone[3].weight = 0x1234;
	t_.zone[12].weight = 7;
	awb_destroy_instances();
	create();
	// Only the low byte of the weight is kept, 0x34 of 0x1234, and zone 12 gets none.
	EXPECT_EQ(data()->light_weight[3], 0x34);
	EXPECT_EQ(data()->light_weight[12], 0);

	// Without tuning the defaults stay, zones empty.
	awb_destroy_instances();
	CaptureStdout();
	// Without tuning, creation still returns 0 but prints the failure; the defaults stay and the
	// zones are empty.
	ASSERT_EQ(awb_create_instances(nullptr), 0);
	EXPECT_EQ(GetCapturedStdout(), "init awb instance 0 fail\n");
	EXPECT_EQ(data()->speed, 128u);
	EXPECT_EQ(data()->zone[0].weight, 0);
}

TEST_F(Awb, CountsTheStoreHasNoRoomForAreRefused)
{
	uint32_t v[8] = {0};
	uint8_t speeds[8] = {0};
	// The count setter takes 5 and 8, but creation, running and the per-channel calls refuse them
	// because the store holds four channels.
	for (int count : {5, 8}) {
		SCOPED_TRACE(count);
		ASSERT_EQ(awb_set_instance_count(count), 0);
		CaptureStdout();
		EXPECT_EQ(awb_create_instances(TuningBlocks(t_).data()), -1);
		EXPECT_EQ(GetCapturedStdout(), "instances number should be less than 4\n");
		EXPECT_EQ(run(), -1);
		EXPECT_EQ(awb_set_speed_by_mask(speeds, 0xff), -1);
		EXPECT_EQ(awb_get_mode_all(v), -1);
		EXPECT_EQ(awb_set_channel_info(info_), 0); // copies the four there are
	}
	CaptureStdout();
	// 9 is refused and the count stays at 8.
	EXPECT_EQ(awb_set_instance_count(9), -1);
	EXPECT_EQ(GetCapturedStdout(), "awb instances number 8 out of range 1 - 8\n");
	EXPECT_EQ(awb_get_instance_count(), 8);

	// A count of 0 is taken, yet creation refuses it; with 2 and nothing created, the getters
	// still fail.
	ASSERT_EQ(awb_set_instance_count(0), 0);
	EXPECT_EQ(awb_create_instances(TuningBlocks(t_).data()), -1);
	EXPECT_EQ(awb_get_env_all(v), -1);
	ASSERT_EQ(awb_set_instance_count(2), 0);
	EXPECT_EQ(awb_get_env_all(v), -1); // no instances yet
	// Destroying when no instance exists returns -1.
	EXPECT_EQ(awb_destroy_instances(), -1);
}

TEST_F(Awb, SettersReachTheChannelsOfTheMaskAndRefuseBadValues)
{
	create(3);
	const uint32_t methods[3] = {1, 2, 2};
	// Values are indexed by channel, not packed: mask 0x6 gives channel 1 methods[1] and channel 2
	// methods[2], and channel 0 keeps 0.
	ASSERT_EQ(awb_set_method_by_mask(methods, 0x6), 0);
	uint32_t got[4] = {9, 9, 9, 9};
	ASSERT_EQ(awb_get_method_all(got), 0);
	EXPECT_EQ(got[0], 0u);
	EXPECT_EQ(got[1], 2u);
	EXPECT_EQ(got[2], 2u);
	// Only the three created channels are written; entry 3 keeps 9.
	EXPECT_EQ(got[3], 9u);

	const uint8_t speeds[3] = {164, 164, 190};
	ASSERT_EQ(awb_set_speed_by_mask(speeds, kAll), 0);
	EXPECT_EQ(data(2)->speed, 190u);

	const uint32_t envs[3] = {13, 3, 12};
	CaptureStdout();
	// Each channel is checked on its own: channel 0's 13 is refused and it keeps 12, while channel
	// 1 takes 3, and the call as a whole returns -1.
	EXPECT_EQ(awb_set_env_by_mask(envs, kAll), -1);
	EXPECT_EQ(GetCapturedStdout(), "invalid awb envirnment mode.\n");
	ASSERT_EQ(awb_get_env_all(got), 0);
	EXPECT_EQ(got[0], 12u);
	EXPECT_EQ(got[1], 3u);

	const uint32_t modes[3] = {12, 11, 0};
	CaptureStdout();
	EXPECT_EQ(awb_set_mode_by_mask(modes, kAll), -1);
	EXPECT_EQ(GetCapturedStdout(), "invalid awb mode.\n");
	ASSERT_EQ(awb_get_mode_all(got), 0);
	EXPECT_EQ(got[0], 0u);
	EXPECT_EQ(got[1], 11u);

	// A channel's high references follow the count's triples after its
	// low ones.
	uint32_t unit[18], golden[18];
	for (int i = 0; i < 18; i++)
		unit[i] = golden[i] = 1000 + (uint32_t)i;
	ASSERT_EQ(awb_set_calibration_by_mask(unit, golden, 0x2), 0);
	EXPECT_EQ(data(1)->calib_ref[0][0], 1003u);
	EXPECT_EQ(data(1)->calib_ref[1][0], 1012u);

	uint8_t warm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	// Only channel 2 changes; channel 1 keeps the default scale of 128.
	ASSERT_EQ(awb_set_warmth_channel(warm, 2), 0);
	EXPECT_EQ(data(2)->warmth_scale[5], 6);
	EXPECT_EQ(data(2)->warmth_spare[1], 8);
	EXPECT_EQ(data(1)->warmth_scale[5], 128);
	CaptureStdout();
	EXPECT_EQ(awb_set_warmth_channel(warm, 4), -1);
	EXPECT_EQ(GetCapturedStdout(), "error: illegal channel id [4].\n");
	EXPECT_EQ(awb_set_warmth_channel(nullptr, 0), -1);

	uint32_t enables[3] = {0, 0, 0};
	// Mask 0x1 reaches only channel 0, so channel 1 stays enabled.
	ASSERT_EQ(awb_set_enables(enables, 0x1), 0);
	ASSERT_EQ(awb_get_enables(got), 0);
	EXPECT_EQ(got[0], 0u);
	EXPECT_EQ(got[1], 1u);

	// Every null argument is refused with -1.
	EXPECT_EQ(awb_set_method_by_mask(nullptr, kAll), -1);
	EXPECT_EQ(awb_get_gray_gain_all(nullptr), -1);
	EXPECT_EQ(awb_calib_correct_all(got, nullptr), -1);
	EXPECT_EQ(awb_set_enables(nullptr, kAll), -1);
	EXPECT_EQ(awb_set_channel_info(nullptr), -1);
	EXPECT_EQ(awb_run_instances(nullptr, blocks_), -1);
	EXPECT_EQ(awb_run_instances(po_.p.get(), nullptr), -1);
	EXPECT_EQ(awb_check_flow_num(1), 0);
	CaptureStdout();
	// A flow number of 0 is refused with a message.
	EXPECT_EQ(awb_check_flow_num(0), -1);
	EXPECT_EQ(GetCapturedStdout(), "Error: awb_flow_vin_num =0\n");
}

TEST_F(Awb, OnlyEnabledChannelsWithValidRawStatisticsRun)
{
	t_.zone[0] = box_zone(900, 2100, 900, 2100, 5);
	struct {
		const char *what;
		uint32_t yuv, enable, valid;
		bool runs;
	} cases[] = {
	    {"all set", 0, 1, 1, true},
	    {"a YUV input", 1, 1, 1, false},
	    {"disabled", 0, 0, 1, false},
	    {"statistics not valid", 0, 1, 0, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		info_[0].yuv = c.yuv;
		create();
		ASSERT_EQ(awb_set_enables(&c.enable, 1), 0);
		po_.fill(tile_for(1000, 1000));
		po_.p->valid[0] = c.valid;
		// A sentinel of 7 stays when the instance does not run, and becomes 1 when it runs.
		blocks_[0].wb_update = 7;
		ASSERT_EQ(run(), 0);
		EXPECT_EQ(blocks_[0].wb_update, c.runs ? 1 : 7);
		awb_destroy_instances();
	}
}

TEST_F(Awb, AChannelTakesTheResultOfTheChannelItFollows)
{
	t_.zone[0] = box_zone(900, 2100, 900, 2100, 5);
	info_[1].follow_chan = 0x100; // only the low byte names the channel
	info_[2].follow_chan = 3;     // no white balance runs there
	create(3);
	// The three channels see different points, so whichever result a channel takes shows in its
	// output.
	po_.fill(tile_for(1000, 1000), 0);
	po_.fill(tile_for(2000, 2000), 1);
	po_.fill(tile_for(1500, 1500), 2);
	// The leader's extra bytes get a pattern, so a follower that copies them shows equal bytes.
	memset(blocks_[0].wb_extra, 0x5a, sizeof blocks_[0].wb_extra);
	CaptureStdout();
	ASSERT_EQ(run(), 0);
	// The notice comes once, though the run is repeated.
	ASSERT_EQ(run(), 0);
	EXPECT_EQ(GetCapturedStdout(),
	          "awb: channel 2 follows channel 3, which has no white balance; it keeps its own\n");
	// Channel 1 follows channel 0, since only the low byte of 0x100 counts, and its block matches
	// channel 0's over those bytes.
	EXPECT_EQ(memcmp((uint8_t *)&blocks_[1] + 128, (uint8_t *)&blocks_[0] + 128, 28), 0);
	EXPECT_EQ(out(2), (GainPoint{1500, 1500}));
	uint32_t g[3];
	// A follower's current gains are its leader's result, red 1000; once pending gains are set,
	// they are what the read returns.
	ASSERT_EQ(awb_get_current_gains(1, g), 0);
	EXPECT_EQ(g[0], 1000u);
	awb_set_pending_wb_gain(1, 1200, 1024, 900);
	ASSERT_EQ(awb_get_current_gains(1, g), 0);
	EXPECT_EQ(g[0], 1200u);
	// Channel 3 can be read because the store has four channels; channel 4 is refused.
	EXPECT_EQ(awb_get_current_gains(3, g), 0);
	EXPECT_EQ(awb_get_current_gains(4, g), -1);
}

// The gains a reader takes from another thread are one frame's three, never
// a mix of two (run under -DSANITIZE=thread as well).
TEST_F(Awb, CurrentGainsAreReadWholeWhileAnotherThreadWritesThem)
{
	create(2);
	// what the channel reads before any set: unity, or the last run's
	// gains when the library ran before in this process
	uint32_t before[3];
	ASSERT_EQ(awb_get_current_gains(1, before), 0);
	std::atomic<bool> done{false};
	// The writer sets only triples whose three values are equal, so any unequal read is a mix of
	// two writes.
	std::thread writer([&] {
		for (uint32_t v = 1; v <= 20000; v++)
			awb_set_pending_wb_gain(1, v, v, v);
		done = true;
	});
	int torn = 0;
	while (!done) {
		uint32_t g[3];
		ASSERT_EQ(awb_get_current_gains(1, g), 0);
		// A read counts as torn only if its values differ and it is not the triple read before the
		// writer started, which may itself be unequal.
		torn += (g[0] != g[1] || g[1] != g[2]) && memcmp(g, before, sizeof g) != 0;
	}
	writer.join();
	EXPECT_EQ(torn, 0);
}

} // namespace
