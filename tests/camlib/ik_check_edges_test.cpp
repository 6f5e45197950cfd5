/* The image kernel's setters at the edges of their checks: for each field
 * the last value taken as given and the first one clamped (or refused),
 * with the result, the warning and the value stored that the caller then
 * sees. */
#include "ik_test_support.h"
#include "ik_video_still_fixture.h"
#include "img_dsp_mctf.h"
#include "img_dsp_raw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

using iktest::add_edges;
using iktest::clamp_edges;
using iktest::expect_field_edges;
using iktest::Field;
using iktest::FieldEdge;
using iktest::has_msg;
using iktest::StdoutCapture;
using iktest::upper_edges;

namespace
{

// Every setter call in this file passes kFd as its first argument, both through set() and in the
// hand-written cases; the getters take no such argument.
constexpr int kFd = 5;

// The fixture adds two adapters that bind a setter or getter to the fixture's context m_.
// expect_field_edges can then drive any block with nothing but a block pointer.
class IkEdges : public iktest::IkVideoStill
{
      protected:
	/* The setter and getter of a block on the video context. */
	template <class Block, class Fn> std::function<int(Block *)> set(Fn fn)
	{
		// The lambda captures this and reads m_ at each call. So within one test, every set acts
		// on the context that earlier sets left behind.
		return [this, fn](Block *b) { return fn(kFd, &m_, b); };
	}
	template <class Block, class Fn> std::function<int(Block *)> get(Fn fn)
	{
		// A getter takes only the context and the block to fill.
		return [this, fn](Block *b) { return fn(&m_, b); };
	}
};

// The four black levels are signed and share one range, so clamp_edges checks both ends, -2048 and
// 2047, and not just the upper one.
TEST_F(IkEdges, StaticBlackLevel)
{
	using B = img_dsp_static_black_level;
	// B{} is the starting block. Its zeros lie inside -2048..2047, so only the edited field can
	// trigger a clamp.
	expect_field_edges<B>(B{},
	                      clamp_edges({IK_FIELD(B, BlackR), IK_FIELD(B, BlackGr), IK_FIELD(B, BlackGb),
	                                   IK_FIELD(B, BlackB)},
	                                  -2048, 2047),
	                      set<B>(vors_img_dsp_set_static_black_level),
	                      get<B>(vors_img_dsp_get_static_black_level));
}

TEST_F(IkEdges, DeferredBlackLevelAndDigitalGainSaturation)
{
	using D = img_dsp_deferred_black_level;
	// The warning names this field "Enable", not Enb. IK_FIELD_NAMED supplies the text that the
	// message is expected to contain.
	expect_field_edges<D>(D{}, upper_edges({IK_FIELD_NAMED(D, Enb, "Enable")}, 1),
	                      set<D>(vors_img_dsp_set_deferred_black_level),
	                      get<D>(vors_img_dsp_get_deferred_black_level));
	using S = img_dsp_dgain_saturation_level;
	// The four saturation levels are only bounded above. 32767 is the last value kept and 32768
	// the first clamped.
	expect_field_edges<S>(S{},
	                      upper_edges({IK_FIELD(S, LevelRed), IK_FIELD(S, LevelGreenEven),
	                                   IK_FIELD(S, LevelGreenOdd), IK_FIELD(S, LevelBlue)},
	                                  32767),
	                      set<S>(vors_img_dsp_set_dgain_saturation_level),
	                      get<S>(vors_img_dsp_get_dgain_saturation_level));
}

/* ---- the raw stage -------------------------------------------------------- */

TEST_F(IkEdges, DynamicBadPixelCorrection)
{
	using B = img_dsp_dbp_correction;
	// Enb accepts up to 4 here, unlike the 0/1 enables elsewhere in this file.
	std::vector<FieldEdge> edges = upper_edges({IK_FIELD(B, Enb)}, 4);
	add_edges(edges, upper_edges({IK_FIELD(B, CorrectionMethod)}, 1));
	add_edges(edges, upper_edges({IK_FIELD(B, HotPixelStrength), IK_FIELD(B, DarkPixelStrength)}, 10));
	// The three ranges are collected into one list so that a single call checks every field
	// against the same setter and getter pair.
	expect_field_edges<B>(B{}, edges, set<B>(vors_img_dsp_set_dynamic_bad_pixel_correction),
	                      get<B>(vors_img_dsp_get_dynamic_bad_pixel_correction));
}

/* A selectivity is a multiple of 50 up to 250: others step down to one;
 * above 256 the warning reads differently. */
TEST_F(IkEdges, CfaNoiseSelectivities)
{
	using B = img_dsp_cfa_noise_filter;
	// Each selectivity gets seven given/kept pairs. 0, 50 and 250 stay. 49 steps down to 0, and
	// 251, 256 and 257 all step down to 250.
	std::vector<FieldEdge> edges;
	// Both selectivities share the same pairs, so the loop builds fourteen edges.
	for (Field f : {IK_FIELD(B, SelectivityFine), IK_FIELD(B, SelectivityRegular)})
		for (auto gk : {std::pair<int, int>{0, 0},
		                {49, 0},
		                {50, 50},
		                {250, 250},
		                {251, 250},
		                {256, 250},
		                {257, 250}})
			edges.push_back({f, gk.first, gk.second});
	expect_field_edges<B>(B{}, edges, set<B>(vors_img_dsp_set_cfa_noise_filter),
	                      get<B>(vors_img_dsp_get_cfa_noise_filter));

	// 256 and 257 are checked again by hand because the warning text changes between them. 256
	// prints "should be within [0,50", while 257 prints "should be [0,50".
	for (uint16_t v : {256, 257}) {
		// A fresh zeroed block each round keeps the earlier value from carrying into this set.
		B b{};
		b.SelectivityFine = v;
		// The capture is started before the call so that the warning printed to stdout shows up in
		// out.text().
		StdoutCapture out;
		EXPECT_EQ(vors_img_dsp_set_cfa_noise_filter(kFd, &m_, &b), IMG_DSP_CLAMPED);
		std::string want = "SelectivityFine = " + std::to_string(v) +
		                   (v == 256 ? " should be within [0,50" : " should be [0,50");
		EXPECT_NE(out.text().find(want), std::string::npos) << want;
	}
}

/* The luma processing mode refuses what it does not know instead of
 * clamping: Select 2 is the last taken, 3 keeps the stored block. */
TEST_F(IkEdges, LumaProcessingSelect)
{
	// Select 2 is the last value the mode takes, and the result 0 shows it was taken unchanged.
	img_dsp_liso_process_select b{2, 0};
	EXPECT_EQ(vors_img_dsp_set_luma_processing_mode(kFd, &m_, &b), 0);
	// 3 is the first unknown Select.
	b.Select = 3;
	StdoutCapture out;
	// An unknown mode is refused with -1 instead of IMG_DSP_CLAMPED.
	EXPECT_EQ(vors_img_dsp_set_luma_processing_mode(kFd, &m_, &b), -1);
	// has_msg gets the error prefix and the message body as two separate strings.
	EXPECT_TRUE(has_msg(out.text(), "[IK][Error]img_dsp_core_check_set_luma_processing_mode() ",
	                    "img_dsp_core_check_set_luma_processing_mode() undefined Select 3\n\n"))
	    << out.text();
	// Reading back after the refusal shows whether the context still holds the earlier block.
	img_dsp_liso_process_select got{};
	ASSERT_EQ(vors_img_dsp_get_luma_processing_mode(&m_, &got), 0);
	// Select is still 2, so the refused set left the stored mode untouched.
	EXPECT_EQ(got.Select, 2);
}

TEST_F(IkEdges, LocalExposure)
{
	using B = img_dsp_local_exposure;
	// The messages for this block use the lower-case names "enable" and "radius".
	std::vector<FieldEdge> edges = upper_edges({IK_FIELD_NAMED(B, Enb, "enable")}, 1);
	add_edges(edges, upper_edges({IK_FIELD_NAMED(B, Radius, "radius")}, 6));
	add_edges(edges, upper_edges({IK_FIELD(B, LumaWeightRed), IK_FIELD(B, LumaWeightGreen),
	                              IK_FIELD(B, LumaWeightBlue), IK_FIELD(B, LumaWeightShift)},
	                             31));
	// All three ranges go through one call, each starting from a zeroed block.
	expect_field_edges<B>(B{}, edges, set<B>(vors_img_dsp_set_local_exposure),
	                      get<B>(vors_img_dsp_get_local_exposure));
}

TEST_F(IkEdges, ContrastEnhancement)
{
	using B = img_dsp_contrast_enhance;
	// The four switches are 0/1 flags; 2 is the first value clamped.
	std::vector<FieldEdge> edges = upper_edges({IK_FIELD(B, enable), IK_FIELD(B, luma_avg_method),
	                                            IK_FIELD(B, fir_enable), IK_FIELD(B, output_enable)},
	                                           1);
	add_edges(edges, upper_edges({IK_FIELD(B, luma_avg_weight_r), IK_FIELD(B, luma_avg_weight_gr),
	                              IK_FIELD(B, luma_avg_weight_gb), IK_FIELD(B, luma_avg_weight_b)},
	                             31));
	// Only fir_coeff[0] and fir_coeff[2] are sampled, and both are bounded at 64.
	add_edges(edges, upper_edges({IK_FIELD(B, fir_coeff[0]), IK_FIELD(B, fir_coeff[2])}, 64));
	add_edges(edges, upper_edges({IK_FIELD(B, coring_index_shift)}, 24));
	// The struct's low/high names differ from the t0/t1 names the messages print, so each field
	// gets its message name.
	add_edges(edges, upper_edges(
	                     {IK_FIELD_NAMED(B, coring_index_scale_low_delta, "coring_index_scale_delta_t0"),
	                      IK_FIELD_NAMED(B, coring_index_scale_high_delta, "coring_index_scale_delta_t1"),
	                      IK_FIELD_NAMED(B, coring_gain_low_delta, "coring_gain_delta_t0"),
	                      IK_FIELD_NAMED(B, coring_gain_high_delta, "coring_gain_delta_t1")},
	                     7));
	add_edges(edges, upper_edges({IK_FIELD(B, coring_gain_shift)}, 20));
	add_edges(edges, upper_edges({IK_FIELD(B, output_shift)}, 12));
	expect_field_edges<B>(B{}, edges, set<B>(vors_img_dsp_set_contrast_enhance),
	                      get<B>(vors_img_dsp_get_contrast_enhance));
}

/* Two settings that are only reported: the demosaic internal enable is
 * corrected with a warning and no clamp result, the decimation factors are
 * warned about and kept. */
TEST_F(IkEdges, ReportedOnlySettings)
{
	using D = img_dsp_demosaic_internal;
	// The message contains "demosaic.enable > 1", not the bare field name.
	Field enable = IK_FIELD_NAMED(D, enable, "demosaic.enable > 1");
	// Given 2, enable is stored as 1. Yet the edge lists 0 and 1 in its last two places, so the
	// expected result is 0 with a warning, not IMG_DSP_CLAMPED.
	expect_field_edges<D>(D{}, {{enable, 1, 1}, {enable, 2, 1, 0, 1}},
	                      set<D>(vors_img_dsp_set_demosaic_internal),
	                      get<D>(vors_img_dsp_get_demosaic_internal));
	using F = img_dsp_contrast_enhance_decimation_factor;
	// The message prints the offending value, so the name "factor[1] 9" matches only the edge that
	// gives 9.
	Field factor = IK_FIELD_NAMED(F, factor[1], "factor[1] 9");
	F base{};
	// factor[1] is checked on a base whose three factors are all 1.
	base.factor[0] = base.factor[1] = base.factor[2] = 1;
	// 9 is kept as given with result 0 and a warning. No getter is passed for this block.
	expect_field_edges<F>(base, {{factor, 8, 8}, {factor, 9, 9, 0, 1}},
	                      set<F>(vors_img_dsp_set_contrast_enhance_internal_setting));
}

/* ---- colour and chroma ----------------------------------------------------- */

TEST_F(IkEdges, ChromaScaleGains)
{
	using B = img_dsp_chroma_scale;
	// Only the first entry and index 127 of GainCurve are sampled, both bounded at 4095.
	expect_field_edges<B>(B{},
	                      upper_edges({IK_FIELD(B, GainCurve[0]), IK_FIELD(B, GainCurve[127])}, 4095),
	                      set<B>(vors_img_dsp_set_chroma_scale), get<B>(vors_img_dsp_get_chroma_scale));
}

TEST_F(IkEdges, ChromaFilter)
{
	using B = img_dsp_chroma_filter;
	// Radius is bounded below by 32, so a zeroed base would clamp it on every edge. Starting at 32
	// keeps the other fields' edges free of that warning.
	B base{};
	base.Radius = 32;
	std::vector<FieldEdge> edges = upper_edges({IK_FIELD(B, Enable)}, 1);
	add_edges(
	    edges,
	    upper_edges({IK_FIELD(B, OriginalBlendStrengthCb), IK_FIELD(B, OriginalBlendStrengthCr)}, 256));
	// Radius is the one field here with a lower bound, so clamp_edges checks 31 as well as 193.
	add_edges(edges, clamp_edges({IK_FIELD(B, Radius)}, 32, 192));
	expect_field_edges<B>(base, edges, set<B>(vors_img_dsp_set_chroma_filter),
	                      get<B>(vors_img_dsp_get_chroma_filter));
}

TEST_F(IkEdges, RgbToYuvOffsets)
{
	using B = img_dsp_rgb_to_yuv_matrix;
	// YOffset has a range four times wider than U and V: -1024..1023 against -256..255.
	std::vector<FieldEdge> edges = clamp_edges({IK_FIELD(B, YOffset)}, -1024, 1023);
	add_edges(edges, clamp_edges({IK_FIELD(B, UOffset), IK_FIELD(B, VOffset)}, -256, 255));
	expect_field_edges<B>(B{}, edges, set<B>(vors_img_dsp_set_rgb_to_yuv_matrix),
	                      get<B>(vors_img_dsp_get_rgb_to_yuv_matrix));
}

/* The RGB-IR settings are only reported: the values stay as given. */
TEST_F(IkEdges, RgbIrReportsWithoutClamping)
{
	using B = img_dsp_rgb_ir;
	// "mode =" and "fractional_correct" are the texts the warnings are matched on.
	Field mode = IK_FIELD_NAMED(B, mode, "mode ="),
	      frac = IK_FIELD_NAMED(B, fractional_correct, "fractional_correct");
	// mode 1 turns the correction on, which the later call shows is needed before
	// fractional_correct is checked at all.
	B on{};
	on.mode = 1;
	// Mode 3 and fraction 513 come back as IMG_DSP_CLAMPED, yet the stored values stay as given.
	expect_field_edges<B>(on,
	                      {{mode, 2, 2},
	                       {mode, 3, 3, IMG_DSP_CLAMPED},
	                       {frac, 512, 512},
	                       {frac, 513, 513, IMG_DSP_CLAMPED}},
	                      set<B>(vors_img_dsp_set_rgb_ir), get<B>(vors_img_dsp_get_rgb_ir));
	/* With the correction off its fraction is not looked at. */
	expect_field_edges<B>(B{}, {{frac, 513, 513}}, set<B>(vors_img_dsp_set_rgb_ir),
	                      get<B>(vors_img_dsp_get_rgb_ir));
	using I = img_dsp_rgb_ir_internal;
	// saturation_cntrl is kept at 16384 with result 0 and only a warning, matching the
	// reported-only pattern above.
	Field sat = IK_FIELD(I, saturation_cntrl);
	expect_field_edges<I>(I{}, {{sat, 16383, 16383}, {sat, 16384, 16384, 0, 1}},
	                      set<I>(vors_img_dsp_set_rgb_ir_internal),
	                      get<I>(vors_img_dsp_get_rgb_ir_internal));
}

/* ---- motion-compensated temporal filter ------------------------------------ */

/* A main block whose level records are all valid (high 1..254). */
img_dsp_video_mctf valid_mctf()
{
	// The level records' high field is checked within 1..254, so a zeroed high would be clamped.
	// Each of the twelve records gets 128, which sits inside that range.
	img_dsp_video_mctf b{};
	for (img_dsp_mctf_level *l :
	     {&b.y_spat_smth_dir, &b.y_spat_smth_iso, &b.cb_spat_smth_dir, &b.cb_spat_smth_iso,
	      &b.cr_spat_smth_dir, &b.cr_spat_smth_iso, &b.y_overall_max_change, &b.cb_overall_max_change,
	      &b.cr_overall_max_change, &b.y_temporal_either_max_change_or_t0_t1_add,
	      &b.cb_temporal_either_max_change_or_t0_t1_add, &b.cr_temporal_either_max_change_or_t0_t1_add})
		l->high = 128;
	// The block is returned by value, so each test that uses it gets its own copy.
	return b;
}

TEST_F(IkEdges, VideoMctf)
{
	using B = img_dsp_video_mctf;
	// remap_enable is a 0/1 flag.
	std::vector<FieldEdge> edges = upper_edges({IK_FIELD(B, remap_enable)}, 1);
	add_edges(edges, upper_edges({IK_FIELD(B, y_strength_3d), IK_FIELD(B, cb_strength_3d),
	                              IK_FIELD(B, cr_strength_3d)},
	                             256));
	/* Only the upper ends are tested: a negative value passes. */
	add_edges(edges, upper_edges({IK_FIELD(B, y_spat_smth_wide_edge_detect),
	                              IK_FIELD(B, cb_spat_smth_wide_edge_detect),
	                              IK_FIELD(B, cr_spat_smth_wide_edge_detect)},
	                             8));
	// The edge thresholds share the 2047 limit used by EdgeThresh in the first sharpen block.
	add_edges(edges,
	          upper_edges({IK_FIELD(B, y_spat_smth_edge_thresh), IK_FIELD(B, cb_spat_smth_edge_thresh),
	                       IK_FIELD(B, cr_spat_smth_edge_thresh)},
	                      2047));
	// -1 is expected back unchanged, which shows the wide edge check has no lower end.
	edges.push_back({IK_FIELD(B, y_spat_smth_wide_edge_detect), -1, -1});
	/* The level records' own check and the curves' limits. */
	add_edges(edges, clamp_edges({IK_FIELD(B, y_spat_smth_iso.high)}, 1, 254));
	// low stops at 253, one below the largest high.
	add_edges(edges, upper_edges({IK_FIELD(B, y_spat_smth_iso.low)}, 253));
	add_edges(edges,
	          upper_edges(
	              {IK_FIELD(B, y_spat_smth_iso.low_delta), IK_FIELD(B, y_spat_smth_iso.high_delta)}, 7));
	// The first message name has a space before ".temporal_t0", and the matching is done on that
	// exact text.
	add_edges(edges, upper_edges({IK_FIELD_NAMED(B, cr_curve.temporal_t0, "cr .temporal_t0"),
	                              IK_FIELD_NAMED(B, cr_curve.temporal_t3, "cr temporal_t3")},
	                             63));
	// valid_mctf() supplies the base, so that edges on one level record are not mixed with
	// warnings from the eleven others.
	expect_field_edges<B>(valid_mctf(), edges, set<B>(vors_img_dsp_set_video_mctf),
	                      get<B>(vors_img_dsp_get_video_mctf));
}

TEST_F(IkEdges, MctfTemporalAdjust)
{
	using B = img_dsp_video_mctf_temporal_adjust;
	// The four edge adjustments all stop at 2047.
	std::vector<FieldEdge> edges = upper_edges({IK_FIELD(B, edge_adjust_b), IK_FIELD(B, edge_adjust_l),
	                                            IK_FIELD(B, edge_adjust_r), IK_FIELD(B, edge_adjust_t)},
	                                           2047);
	add_edges(edges, upper_edges({IK_FIELD(B, score_noise_robust)}, 1));
	// The level adjust deltas share the limit of 7 used by the level records' deltas.
	add_edges(edges,
	          upper_edges({IK_FIELD(B, lev_adjust_low_delta), IK_FIELD(B, lev_adjust_high_delta)}, 7));
	expect_field_edges<B>(B{}, edges, set<B>(vors_img_dsp_set_video_mctf_temporal_adjust),
	                      get<B>(vors_img_dsp_get_video_mctf_temporal_adjust));

	using Y = img_dsp_video_mctf_temporal_adjust_y;
	// Y edges: max and min at 15, noise_base and still_thresh at 4095, and motion_response at
	// 16383.
	std::vector<FieldEdge> y = upper_edges({IK_FIELD(Y, max), IK_FIELD(Y, min)}, 15);
	add_edges(y, upper_edges({IK_FIELD(Y, noise_base), IK_FIELD(Y, still_thresh)}, 4095));
	add_edges(y, upper_edges({IK_FIELD(Y, motion_response)}, 16383));
	expect_field_edges<Y>(Y{}, y, set<Y>(vors_img_dsp_set_video_mctf_temporal_adjust_y),
	                      get<Y>(vors_img_dsp_get_video_mctf_temporal_adjust_y));
	// The cr setter takes the same struct type as the y setter and is checked against the same
	// edges.
	expect_field_edges<Y>(Y{}, y, set<Y>(vors_img_dsp_set_video_mctf_temporal_adjust_cr),
	                      get<Y>(vors_img_dsp_get_video_mctf_temporal_adjust_cr));
}

TEST_F(IkEdges, MotionDetect)
{
	using B = img_dsp_motion_detect;
	// motion_response has a lower bound of 1 (0 is clamped), so the base starts at 1.
	B base{};
	base.motion_response = 1;
	// Its range is 1..1023, so both 0 and 1024 are expected to clamp.
	std::vector<FieldEdge> edges = clamp_edges({IK_FIELD(B, motion_response)}, 1, 1023);
	add_edges(edges, upper_edges({IK_FIELD(B, slow_mo_sensitivity)}, 9));
	add_edges(edges, upper_edges({IK_FIELD(B, smooth)}, 56));
	expect_field_edges<B>(base, edges, set<B>(vors_img_dsp_set_motion_detect),
	                      get<B>(vors_img_dsp_get_motion_detect));

	/* The internal block clamps without a message. */
	using I = img_dsp_internal_motion_detect;
	// slow_mo_sensitivity2 is bounded at 9, the same limit as slow_mo_sensitivity in the main
	// block.
	std::vector<FieldEdge> internal = upper_edges({IK_FIELD(I, slow_mo_sensitivity2)}, 9);
	// Clearing warns makes each edge expect no warning text, even on the clamped value.
	for (FieldEdge &e : internal)
		e.warns = 0;
	expect_field_edges<I>(I{}, internal, set<I>(vors_img_dsp_set_internal_motion_detect),
	                      get<I>(vors_img_dsp_get_internal_motion_detect));
}

/* ---- sharpen and noise ----------------------------------------------------- */

TEST_F(IkEdges, FirstSharpenFir)
{
	using B = img_dsp_fir;
	// specify goes up to 4, and its message spells it "Specify".
	std::vector<FieldEdge> edges = upper_edges({IK_FIELD_NAMED(B, specify, "Specify")}, 4);
	add_edges(edges,
	          upper_edges({IK_FIELD_NAMED(B, strength_iso, "StrengthIso"),
	                       IK_FIELD_NAMED(B, strength_dir, "StrengthDir"),
	                       IK_FIELD_NAMED(B, per_dir_fir_iso_strengths[0], "PerDirFirIsoStrengths[0]"),
	                       IK_FIELD_NAMED(B, per_dir_fir_dir_strengths[8], "PerDirFirDirStrengths[8]"),
	                       IK_FIELD_NAMED(B, per_dir_fir_dir_amounts[4], "PerDirFirDirAmounts[4]")},
	                      256));
	// Coefs[0][0] and Coefs[8][24] are the first and last taps sampled, both bounded at 1023.
	add_edges(edges, upper_edges({IK_FIELD_NAMED(B, coefs[0][0], "Coefs[0][0]"),
	                              IK_FIELD_NAMED(B, coefs[8][24], "Coefs[8][24]")},
	                             1023));
	/* Custom kernels need negative taps: nothing bounds them below. */
	edges.push_back({IK_FIELD(B, coefs[8][24]), -32768, -32768});
	// A single call covers the specify, strength, coefficient and negative-tap edges together.
	expect_field_edges<B>(B{}, edges, set<B>(vors_img_dsp_set_1st_sharpen_noise_sharpen_fir),
	                      get<B>(vors_img_dsp_get_1st_sharpen_noise_sharpen_fir));
}

/* A level record as a whole: its clamps, then the two curves it must
 * describe (High0 = high + 2^high_delta at most 255, Low0 = low +
 * 2^low_delta at most high); an impossible curve is refused and the stored
 * record kept. */
TEST_F(IkEdges, FirstSharpenLevel)
{
	// given is the record passed in, rc the expected result, and kept the record expected after
	// clamping. kept is left empty where the set is refused.
	struct Case {
		img_dsp_level given;
		int rc;
		img_dsp_level kept;
	} cases[] = {
	    {{0, 0, 0, 0, 128, 0, 0}, 0, {0, 0, 0, 0, 128, 0, 0}},
	    {{0, 0, 0, 0, 0, 0, 0}, IMG_DSP_CLAMPED, {0, 0, 0, 0, 1, 0, 0}},     /* high 0 */
	    {{0, 0, 0, 0, 254, 0, 0}, 0, {0, 0, 0, 0, 254, 0, 0}},               /* High0 255 */
	    {{0, 0, 0, 0, 255, 0, 0}, IMG_DSP_CLAMPED, {0, 0, 0, 0, 254, 0, 0}}, /* high 255 */
	    {{0, 0, 0, 0, 254, 1, 0}, -1, {}},                                   /* High0 256 */
	    {{253, 0, 0, 0, 254, 0, 0}, 0, {253, 0, 0, 0, 254, 0, 0}},
	    {{254, 0, 0, 0, 254, 0, 0}, IMG_DSP_CLAMPED, {253, 0, 0, 0, 254, 0, 0}},
	    {{0, 7, 0, 0, 128, 0, 0}, 0, {0, 7, 0, 0, 128, 0, 0}}, /* Low0 128, the high */
	    {{0, 8, 0, 0, 128, 0, 0}, IMG_DSP_CLAMPED, {0, 7, 0, 0, 128, 0, 0}},
	    {{0, 7, 0, 0, 127, 0, 0}, -1, {}}, /* Low0 128 above the high */
	    {{0, 0, 0, 0, 127, 7, 0}, 0, {0, 0, 0, 0, 127, 7, 0}},
	    {{0, 0, 0, 0, 127, 8, 0}, IMG_DSP_CLAMPED, {0, 0, 0, 0, 127, 7, 0}},
	};
	// stored mirrors what the getter should return. It changes only on accepted cases. For
	// example, {0,0,0,0,254,1,0} gives High0 = 254 + 2^1 = 256 and is refused with -1, so the
	// getter must still return the earlier {0,0,0,0,128,0,0}.
	img_dsp_level stored{0, 0, 0, 0, 128, 0, 0};
	for (const Case &c : cases) {
		// The trace prints the four curve fields, so a failure names the case.
		SCOPED_TRACE(testing::Message()
		             << "low " << (int)c.given.low << " low_delta " << (int)c.given.low_delta
		             << " high " << (int)c.given.high << " high_delta " << (int)c.given.high_delta);
		// The setter writes clamped values back into b, so the case table itself stays untouched.
		img_dsp_level b = c.given;
		StdoutCapture out;
		EXPECT_EQ(vors_img_dsp_set_1st_sharpen_noise_sharpen_min_coring_result(kFd, &m_, &b), c.rc);
		std::string text = out.text();
		if (c.rc >= 0) {
			// memcmp compares the whole record, including the three fields the cases leave at 0.
			EXPECT_EQ(memcmp(&b, &c.kept, sizeof b), 0);
			stored = c.kept;
		}
		// A warning is expected exactly when the result is IMG_DSP_CLAMPED, and an error exactly
		// when it is negative.
		EXPECT_EQ(text.find("[IK][Warning]") != std::string::npos, c.rc == IMG_DSP_CLAMPED) << text;
		EXPECT_EQ(text.find("[IK][Error]") != std::string::npos, c.rc < 0) << text;
		img_dsp_level got{};
		ASSERT_EQ(vors_img_dsp_get_1st_sharpen_noise_sharpen_min_coring_result(&m_, &got), 0);
		// This runs for refused cases too, checking that -1 leaves the context as it was.
		EXPECT_EQ(memcmp(&got, &stored, sizeof got), 0);
	}
}

TEST_F(IkEdges, SharpenCoring)
{
	using B = img_dsp_sharpen_coring;
	// coring_mul_fractional_bits given as 0 is clamped to 3, so the base uses 1 to keep the coring
	// edges free of that warning.
	B base{};
	base.coring_mul_fractional_bits = 1;
	// Each pair gives the coring array's message prefix and the name of the fractional bits field
	// for one stage. The first stage capitalises them.
	for (auto setter : {std::pair<const char *, const char *>{"Coring[", "CoringMulFractionalBits"},
	                    {"coring[", "coring_mul_fractional_bits"}}) {
		// The capital 'C' of "Coring[" selects the first-stage setter.
		bool first = setter.first[0] == 'C';
		SCOPED_TRACE(first ? "first stage" : "final stage");
		Field frac = IK_FIELD_NAMED(B, coring_mul_fractional_bits, setter.second);
		// 1..3 are kept, while 0 and 4 both end up as 3.
		std::vector<FieldEdge> edges = {{frac, 0, 3}, {frac, 1, 1}, {frac, 3, 3}, {frac, 4, 3}};
		Field lo = IK_FIELD_NAMED(B, coring[0], first ? "Coring[0]" : "coring[0]");
		Field hi = IK_FIELD_NAMED(B, coring[255], first ? "Coring[255]" : "coring[255]");
		// Only coring[0] and coring[255] are sampled, bounded at 31.
		add_edges(edges, upper_edges({lo, hi}, 31));
		if (first)
			expect_field_edges<B>(base, edges,
			                      set<B>(vors_img_dsp_set_1st_sharpen_noise_sharpen_coring),
			                      get<B>(vors_img_dsp_get_1st_sharpen_noise_sharpen_coring));
		else
			expect_field_edges<B>(base, edges,
			                      set<B>(vors_img_dsp_set_final_sharpen_noise_sharpen_coring),
			                      get<B>(vors_img_dsp_get_final_sharpen_noise_sharpen_coring));
	}
}

TEST_F(IkEdges, FirstSharpenBothAndNoise)
{
	using B = img_dsp_1st_sharpen_noise_both;
	Field mode = IK_FIELD_NAMED(B, Mode, "Mode =");
	// Only Mode 2 is kept. 1 and 3 both become 0.
	std::vector<FieldEdge> edges = {{mode, 1, 0}, {mode, 2, 2}, {mode, 3, 0}};
	add_edges(edges, upper_edges({IK_FIELD(B, Enable)}, 1));
	// EdgeThresh stops at 2047, and WideEdgeDetect on the next line at 8.
	add_edges(edges, upper_edges({IK_FIELD(B, EdgeThresh)}, 2047));
	add_edges(edges, upper_edges({IK_FIELD(B, WideEdgeDetect)}, 8));
	expect_field_edges<B>(B{}, edges, set<B>(vors_img_dsp_set_1st_sharpen_noise_both),
	                      get<B>(vors_img_dsp_get_1st_sharpen_noise_both));

	/* T0 at most T1 and at most 15 below it: T0 moves to T1 - 15. */
	using N = img_dsp_1st_sharpen_noise_noise;
	// level_str_adjust.high is set to 128 so the level record inside is valid and does not add its
	// own clamp.
	N noise{};
	noise.level_str_adjust.high = 128;
	noise.T1 = 16;
	Field t0 = IK_FIELD(N, T0);
	// With T1 16, T1 - 15 = 1. So 0 is raised to 1, 1 and 16 are kept, and 17, being above T1, is
	// moved to 1.
	expect_field_edges<N>(noise, {{t0, 0, 1}, {t0, 1, 1}, {t0, 16, 16}, {t0, 17, 1}},
	                      set<N>(vors_img_dsp_set_1st_sharpen_noise_noise),
	                      get<N>(vors_img_dsp_get_1st_sharpen_noise_noise));
}

/* The advance spatial filter: its FIR specifies 2 to 4 (0 and 1 are only
 * reported), its adaptation thresholds are even within their ranges (an
 * odd one steps down with a warning only) and T1 is not below T0. */
TEST_F(IkEdges, AdvanceSpatialFilter)
{
	using B = img_dsp_advance_spatial_filter;
	// The base starts at specify 2, T1 at 254 and both highs at 254. This lets the T0 edges up to
	// 252 stay at or below T1.
	B base{};
	base.Fir.specify = 2;
	base.Adapt.T1Up = base.Adapt.T1Down = 254;
	base.LevelStrAdjust.high = base.T0T1Div.high = 254;
	Field spec = IK_FIELD_NAMED(B, Fir.specify, "Fir.Specify");
	// specify 0 and 1 return IMG_DSP_CLAMPED but are stored as given. 5 is clamped to 4.
	std::vector<FieldEdge> edges = {{spec, 0, 0, IMG_DSP_CLAMPED},
	                                {spec, 1, 1, IMG_DSP_CLAMPED},
	                                {spec, 2, 2},
	                                {spec, 4, 4},
	                                {spec, 5, 4}};
	// T0 may reach 252. The odd 251 steps down to 250 with result 0 and only a warning.
	for (Field f : {IK_FIELD(B, Adapt.T0Up), IK_FIELD(B, Adapt.T0Down)}) {
		add_edges(edges, upper_edges({f}, 252));
		edges.push_back({f, 251, 250, 0, 1});
	}
	// T1 runs from 2 to 254, and the odd 3 steps down to 2 in the same way.
	for (Field f : {IK_FIELD(B, Adapt.T1Up), IK_FIELD(B, Adapt.T1Down)}) {
		add_edges(edges, clamp_edges({f}, 2, 254));
		edges.push_back({f, 3, 2, 0, 1});
	}
	add_edges(edges, upper_edges({IK_FIELD_NAMED(B, LevelStrAdjust.low, "level_str_adjust.low")}, 253));
	expect_field_edges<B>(base, edges, set<B>(vors_img_dsp_set_advance_spatial_filter),
	                      get<B>(vors_img_dsp_get_advance_spatial_filter));

	// With both T0 at 10, T1 8 is raised to 10. This checks that T1 is not below T0 while 10 is
	// kept.
	base.Adapt.T0Up = base.Adapt.T0Down = 10;
	// Their messages name them "T1_up" and "T1_Down".
	Field up = IK_FIELD_NAMED(B, Adapt.T1Up, "T1_up"), down = IK_FIELD_NAMED(B, Adapt.T1Down, "T1_Down");
	expect_field_edges<B>(base, {{up, 10, 10}, {up, 8, 10}, {down, 10, 10}, {down, 8, 10}},
	                      set<B>(vors_img_dsp_set_advance_spatial_filter),
	                      get<B>(vors_img_dsp_get_advance_spatial_filter));
}

} // namespace
