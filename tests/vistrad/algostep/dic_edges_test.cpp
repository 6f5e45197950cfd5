// Dynamic image control at the edges of its checks: the digital gain's
// clamp, the 128-entry tables, the HDR alpha and threshold limits, the
// chroma-scale boost and caps, the tone curve's base-curve count and cap,
// and the contrast-enhancement decision against its limits.

#include "dic_fixture.h"

namespace
{

std::string repeat(const std::string &value, int n)
{
	std::string out;
	for (int i = 0; i < n; i++)
		out += (i ? "," : "") + value;
	return out;
}

// 2000..8000 are sent as they are; one past either end is held to it.
TEST_F(DicTest, DigitalGainEdges)
{
	const std::pair<const char *, int32_t> cases[] = {
	    {"8000,8000", 8000}, {"8001,8001", 8000}, {"2000,2000", 2000}, {"1999,1999", 2000}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.first);
		TearDown();
		SetUp();
		log_.clear();
		make({{"dgain_gain_map", "0,10"}, {"dgain_map", c.first}});
		auto d = find(run(), "set_global_dgain");
		ASSERT_NE(nullptr, d);
		EXPECT_EQ(d->as<int32_t>(), c.second);
	}
}

// hdr_alpha_table and cs_table are taken with exactly 128 entries; one
// fewer or one more is reported and the table left unused.
TEST_F(DicTest, TablesNeedExactly128Entries)
{
	const struct {
		const char *key;
		int n;
		bool valid;
		const char *message;
	} cases[] = {
	    {"hdr_alpha_table", 127, false, "dic_cl_init: hdr_alpha_table_size in YAML is not correct!\n"},
	    {"hdr_alpha_table", 128, true, nullptr},
	    {"hdr_alpha_table", 129, false, "dic_cl_init: hdr_alpha_table_size in YAML is not correct!\n"},
	    {"cs_table", 127, false, "dic_cl_init: cs_table in YAML is not correct!\n"},
	    {"cs_table", 128, true, nullptr},
	    {"cs_table", 129, false, "dic_cl_init: cs_table in YAML is not correct!\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.key << " " << c.n);
		TearDown();
		SetUp();
		log_.clear();
		make({{c.key, repeat("100", c.n)}}, 1);
		bool valid = std::string(c.key) == "cs_table" ? st_->cs_table_valid : st_->alpha_table_valid;
		EXPECT_EQ(c.valid, valid);
		std::string text = log_.text(DEBUG_WARNING);
		if (c.message)
			EXPECT_NE(text.find(c.message), std::string::npos) << text;
		else
			EXPECT_EQ(text.find("not correct"), std::string::npos) << text;
	}
}

// The last value the record sent through a call, -1 when it made none.
int64_t sent_value(const std::vector<fake_call> &calls, const std::string &name)
{
	for (auto it = calls.rbegin(); it != calls.rend(); ++it)
		if (it->name == name)
			return it->as<uint32_t>();
	return -1;
}

/* HDR alpha and threshold ----------------------------------------------------------- */

const dic_keys alpha_keys = {{"enable_dynamic_alpha", "1"}, {"hdr_gain_map", "0,48"}};

dic_keys with(dic_keys keys, const dic_keys &more)
{
	for (auto &k : more)
		keys.push_back(k);
	return keys;
}

// The alpha ceiling from hdr_alpha_max_map is held to 0..256 and the floor
// hdr_alpha_min to 0..ceiling; the alpha steps by one when its target lies
// more than 2 away. The short weight at its upper point asks for the
// ceiling; without the weight points the target is the floor.
TEST_F(DicTest, AlphaLimitsAndDeadBand)
{
	const struct {
		const char *name;
		dic_keys keys;
		uint32_t current;
		double weight;
		int32_t sent; // -1: nothing sent
	} cases[] = {
	    {"ceiling 300 is 256",
	     {{"hdr_alpha_max_map", "300,300"}, {"hdr_alpha_short_weight", "10,20"}},
	     253,
	     20,
	     254},
	    {"ceiling 256",
	     {{"hdr_alpha_max_map", "256,256"}, {"hdr_alpha_short_weight", "10,20"}},
	     253,
	     20,
	     254},
	    {"ceiling 255",
	     {{"hdr_alpha_max_map", "255,255"}, {"hdr_alpha_short_weight", "10,20"}},
	     253,
	     20,
	     -1},
	    {"floor below 0 is 0", {{"hdr_alpha_max_map", "200,200"}, {"hdr_alpha_min", "-5"}}, 0, 20, -1},
	    {"floor above the ceiling is the ceiling",
	     {{"hdr_alpha_max_map", "200,200"}, {"hdr_alpha_min", "300"}},
	     150,
	     20,
	     200}, // the step is held to the floor as well
	    // floor 100, ceiling 200: weights 14.75 and 14.85 ask for 147 and 148
	    {"target three below",
	     {{"hdr_alpha_max_map", "200,200"},
	      {"hdr_alpha_min", "100"},
	      {"hdr_alpha_short_weight", "10,20"}},
	     150,
	     14.75,
	     149},
	    {"target two below",
	     {{"hdr_alpha_max_map", "200,200"},
	      {"hdr_alpha_min", "100"},
	      {"hdr_alpha_short_weight", "10,20"}},
	     150,
	     14.85,
	     -1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		log_.clear();
		make(with(alpha_keys, c.keys), 1);
		fake_cl.alpha = c.current;
		stats_.short_frame.weight_avg = c.weight;
		stats_.short_frame.saturation_raw = 1.0;
		EXPECT_EQ(c.sent, sent_value(run(), "set_hdr_alpha_value"));
	}
}

// The threshold's top is held to 8000..16200 and its low target L to at
// least 8000; L is the top while the short exposure shows less than 0.01 %
// at its top and its data ends at 80 % of its bins, the minimum from
// 0.01 % or from the data ending at the top, in between in proportion.
// Moves of more than 75 are made, by at most 125.
TEST_F(DicTest, ThresholdEdges)
{
	const struct {
		const char *name;
		dic_keys keys;
		uint32_t current;
		double saturation;
		double data_end; // of 100 bins
		int32_t sent;    // -1: nothing sent
	} cases[] = {
	    {"top 20000 is 16200", {{"hdr_thresh_max", "20000"}}, 16124, 1.0, 50, 16200},
	    {"top 16200", {{"hdr_thresh_max", "16200"}}, 16124, 1.0, 50, 16200},
	    {"75 below the top stays", {{"hdr_thresh_max", "16200"}}, 16125, 1.0, 50, -1},
	    {"no saturation, data at 80 %", {}, 10576, 0.0, 80, 10701},
	    {"saturation 0.01 %", {}, 10576, 0.01, 80, 10451},
	    {"saturation just below", {}, 10576, 0.0099, 80, 10701},
	    {"data at the top", {}, 10576, 0.0, 100, 10451},
	    {"data at 85 %", {}, 11326, 0.0, 85, 11250},
	    {"low target held at 8000", {{"hdr_thresh_min_map", "7000,7000"}}, 8076, 1.0, 50, 8000},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		log_.clear();
		dic_keys keys = with(alpha_keys, {{"hdr_alpha_max_map", "128,128"},
		                                  {"hdr_thresh_min_map", "9000,9000"},
		                                  {"hdr_thresh_max", "12000"}});
		bool topped = c.keys.size() == 1 && c.keys[0].first == "hdr_thresh_max";
		if (!topped)
			keys.push_back({"hdr_thresh_short_weight", "10,20"}); // the target is L
		for (auto &k : c.keys)
			for (auto &have : keys)
				if (have.first == k.first)
					have.second = k.second;
		make(keys, 1);
		fake_cl.threshold = c.current;
		stats_.short_frame.weight_avg = 20.0;
		stats_.short_frame.saturation_raw = c.saturation;
		stats_.short_frame.bin_count = 102;
		stats_.short_frame.data_end = c.data_end;
		EXPECT_EQ(c.sent, sent_value(run(), "set_hdr_threshold"));
	}
}

/* Chroma scale -------------------------------------------------------------------------- */

// The highlight boost falls with the gain to 0 at cs_max_gain_for_highlight_boost
// and no further; highlight entries are capped at 4095, table entries held
// to 0..4095. Entry 127 lies past the highlight end.
TEST_F(DicTest, ChromaScaleBoostAndCaps)
{
	const struct {
		const char *name;
		dic_keys keys;
		int32_t gain_index; // 0.5 dB each
		uint32_t entry127;
	} cases[] = {
	    {"boost gone past its gain", {{"cs_max_gain_for_highlight_boost", "6"}}, 24, 1000},
	    {"half the boost", {{"cs_max_gain_for_highlight_boost", "6"}}, 6, 1250},
	    {"capped at 4095", {{"cs_map_max_scale", "4000,4000"}}, 0, 4095},
	    {"table entry above 4095", {{"cs_table", repeat("5000", 128)}}, 0, 4095},
	    {"table entry 4095", {{"cs_table", repeat("4095", 128)}}, 0, 4095},
	    {"table entry below 0", {{"cs_table", repeat("-1", 128)}}, 0, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		log_.clear();
		dic_keys keys = {{"cs_map_gain", "0,48"},
		                 {"cs_map_max_scale", "1000,1000"},
		                 {"cs_map_desat_scale", "0,0"},
		                 {"cs_map_ratio", "1,64"},
		                 {"cs_map_start_scale", "500,500"},
		                 {"cs_highlight_boost", "50"},
		                 {"cs_highlight_start_point", "110"},
		                 {"cs_highlight_end_point", "120"},
		                 {"cs_max_gain_for_highlight_boost", "0"}};
		for (auto &k : c.keys) {
			bool replaced = false;
			for (auto &have : keys)
				if (have.first == k.first)
					have.second = k.second, replaced = true;
			if (!replaced)
				keys.push_back(k);
		}
		make(keys);
		test_sensor().gain_index[0] = c.gain_index;
		auto cs = find(run(), "set_chroma_scale");
		ASSERT_NE(nullptr, cs);
		EXPECT_EQ(cs->as<uint32_t>(1 + 127), c.entry127);
	}
}

// The curve's break points warn when the highlight start lies below the
// stationary point or above the highlight end; equal points are fine.
TEST_F(DicTest, ChromaScaleBreakPointOrder)
{
	const struct {
		const char *s, *h0, *h1;
		bool warns;
	} cases[] = {{"100", "100", "128", false},
	             {"100", "99", "128", true},
	             {"100", "128", "128", false},
	             {"100", "129", "128", true}};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.s << " " << c.h0 << " " << c.h1);
		TearDown();
		SetUp();
		log_.clear();
		make({{"cs_map_gain", "0,48"},
		      {"cs_map_max_scale", "1000,1000"},
		      {"cs_map_desat_scale", "0,0"},
		      {"cs_map_ratio", "1,64"},
		      {"cs_map_start_scale", "500,500"},
		      {"cs_stationary_point", c.s},
		      {"cs_highlight_start_point", c.h0},
		      {"cs_highlight_end_point", c.h1}});
		ASSERT_NE(nullptr, find(run(), "set_chroma_scale"));
		EXPECT_EQ(c.warns, log_.text(DEBUG_WARNING).find("not monotonic") != std::string::npos);
	}
}

/* Tone curve ---------------------------------------------------------------------------- */

const dic_keys tone_keys = {{"tc_gain_map", "0,48"},      {"tc_alpha_mid", "0.5,0.5"},
                            {"tc_alpha_low", "0.3,0.3"},  {"tc_alpha_high", "0.3,0.3"},
                            {"tc_max_change", "0.2,0.2"}, {"tc_max_grad", "12,12"}};

// The base curve is taken with exactly 256 entries (it then makes the
// first curve at gain 0 dB); an entry of 1024 is reported and stored as
// 1023, one of 1023 is not.
TEST_F(DicTest, ToneCurveBaseCurveCountAndCap)
{
	const struct {
		int n;
		const char *value;
		uint16_t entry0;
		const char *message;
	} cases[] = {
	    {255, "1000", 0, nullptr},
	    {256, "1000", 1000, nullptr},
	    {257, "1000", 0, nullptr},
	    {256, "1023", 1023, nullptr},
	    {256, "1024", 1023, "tc value at #0 is too big (1024)\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.n << " x " << c.value);
		TearDown();
		SetUp();
		log_.clear();
		make(with(tone_keys, {{"tc_base_curve", repeat(c.value, c.n)}}));
		auto sent = find(run(), "set_tone_curve");
		ASSERT_NE(nullptr, sent);
		EXPECT_EQ(sent->as<uint16_t>(0), c.entry0);
		std::string text = log_.text(DEBUG_WARNING);
		if (c.message)
			EXPECT_NE(text.find(c.message), std::string::npos) << text;
		else
			EXPECT_EQ(text.find("too big"), std::string::npos) << text;
	}
}

// The base curve's weight: 100 less 100 x (G - M0) / (M - M0) percent
// (integer), M0 = max(M, 6) - 6, then scaled by tc_base_range when it has
// exactly two points (0 when they are equal), then raised by 63 / 64 of the
// high point; the first curve's entry 0 is the weight x 10 (base 1000,
// base shape 0 there).
TEST_F(DicTest, ToneCurveBaseCurveWeight)
{
	const struct {
		const char *name;
		const char *max_gain;
		int32_t gain_index; // 0.5 dB each
		const char *range;  // nullptr: none
		uint16_t entry0;
	} cases[] = {
	    {"M 5, 3 dB", "5", 6, nullptr, 420},         {"M 6, 3 dB", "6", 6, nullptr, 520},
	    {"two range points", "12", 0, "0,100", 520}, {"three range points", "12", 0, "0,100,200", 1000},
	    {"equal range points", "12", 0, "60,60", 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		log_.clear();
		dic_keys keys = with(tone_keys, {{"tc_base_curve", repeat("1000", 256)},
		                                 {"tc_base_curve_max_gain", c.max_gain}});
		if (c.range)
			keys.push_back({"tc_base_range", c.range});
		make(keys);
		test_sensor().gain_index[0] = c.gain_index;
		stats_.rgb.mid_share_avg = 50.0;
		auto sent = find(run(), "set_tone_curve");
		ASSERT_NE(nullptr, sent);
		EXPECT_EQ(sent->as<uint16_t>(0), c.entry0);
	}
}

/* Contrast enhancement --------------------------------------------------------------------- */

// The decision against the limits low 30, mid 40, high 40 and weight 50
// from an applied strength of 60, LocalContrast unchanged: well inside
// (high and low shares 15 below their limits) the mid share decides; inside
// the limits nothing changes; above one the strength falls.
TEST_F(DicTest, ContrastEnhancementDecisionAtItsLimits)
{
	struct shares {
		double high_avg = 5, high = 5, low_avg = 5, mid_avg = 10, weight_avg = 20;
	};
	const struct {
		const char *name;
		shares s;
		uint32_t sent; // 0: none
	} cases[] = {
	    {"well inside, mid low", {}, 61},
	    {"high just under 25", {24.99}, 61},
	    {"high 25 is only inside", {25}, 0},
	    {"current high 25 is only inside", {5, 25}, 0},
	    {"low just under 15", {5, 5, 14.99}, 61},
	    {"low 15 is only inside", {5, 5, 15}, 0},
	    {"high at its limit", {40}, 0},
	    {"high above its limit", {40.01}, 59},
	    {"low at its limit", {5, 5, 30}, 0},
	    {"low above its limit", {5, 5, 30.01}, 59},
	    {"mid at its limit", {5, 5, 5, 40}, 0},
	    {"mid above its limit", {5, 5, 5, 40.01}, 59},
	    {"mid one below", {5, 5, 5, 39}, 61},
	    {"weight half below its limit", {5, 5, 5, 10, 49.5}, 61},
	    {"weight closer", {5, 5, 5, 10, 49.51}, 0},
	    {"weight above its limit", {5, 5, 5, 10, 50.01}, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		log_.clear();
		reinterpret_cast<dic_ce_record *>(fake_cl.ce)->coring_gain_low_strength = 60;
		make({{"ce_ratio_map", "1,64"},
		      {"ce_rgb_low_limit", "30,30"},
		      {"ce_rgb_mid_limit", "40,40"},
		      {"ce_rgb_high_limit", "40,40"},
		      {"ce_rgb_weight_limit", "50,50"},
		      {"ce_frame_skip", "1"}},
		     1);
		fake_cl.sg.shutter[0] = 400;
		fake_cl.sg.shutter[1] = 100;
		stats_.rgb.high_share_avg = c.s.high_avg;
		stats_.rgb.high_share = c.s.high;
		stats_.rgb.low_share_avg = c.s.low_avg;
		stats_.rgb.mid_share_avg = c.s.mid_avg;
		stats_.rgb.weight_avg = c.s.weight_avg;
		auto ce = find(run(), "set_ce_config");
		uint32_t sent =
		    ce ? reinterpret_cast<const dic_ce_record *>(ce->bytes.data())->coring_gain_low_strength
		       : 0;
		EXPECT_EQ(c.sent, sent);
	}
}

} // namespace
