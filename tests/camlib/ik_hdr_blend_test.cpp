/* HDR blending: the blending number, the per-step alpha calculation
 * setters, their pre-blend records in Bayer-pattern order and the packed
 * alpha tables. */
#include "ik_context.h"
#include "ik_ctx.h"
#include "ik_debug.h"
#include "ik_hdr.h"
#include "ik_test_support.h"
#include "ik_video_still_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using iktest::add_edges;
using iktest::clamp_edges;
using iktest::expect_field_edges;
using iktest::FieldEdge;
using iktest::has_msg;
using iktest::StdoutCapture;
using iktest::upper_edges;

namespace
{

// Byte vector that compares stored records and packed tables with literal expectations, so a
// failure prints every byte.
typedef std::vector<uint8_t> Bytes;

// Fixture that reaches into one video context: its body, its HDR blocks and the packed alpha area
// in the context's buffer. It also wraps the setters that most tests only need as setup, with
// their output captured.
class IkHdrBlend : public iktest::IkVideoStill
{
      protected:
	void *ctx()
	{
		return ctx_;
	}
	ik_ctx_body *body()
	{
		return body_;
	}
	ik_hdr_blocks &hdr()
	{
		return body()->blk.hdr;
	}
	// Clears every update flag, so a test can then check exactly which flags its own calls raised.
	void clear_flags()
	{
		memset(body()->update_flags, 0, IK_UPDATE_FLAG_BYTES);
	}
	// Sets only the Bayer pattern of the sensor info. The pattern decides the order in which
	// per-channel values are laid out in each pre-blend record.
	void pattern(uint8_t p)
	{
		img_dsp_vin_sensor_info v{};
		v.Pattern = p;
		ASSERT_EQ(vors_img_dsp_set_vin_sensor_info(&m_, &v), 0);
	}
	// Sets the blending number on pipe 1 with the output captured, and returns the setter's code.
	int blends(uint8_t n)
	{
		img_dsp_hdr_blending_info b{n, {}};
		StdoutCapture quiet;
		return vors_img_dsp_set_hdr_blending_info(1, &m_, &b);
	}
	// Sets the alpha calculation config of step i, which defaults to step 0, with the output
	// captured. c is taken by value, so any clamping is written back to this copy only, not to the
	// caller's.
	int cfg(img_dsp_hdr_alpha_calc_cfg c, int32_t i = 0)
	{
		StdoutCapture quiet;
		return vors_img_dsp_set_hdr_alpha_calc_cfg(1, &m_, &c, i);
	}
	// Address of step i's packed alpha table in the context's first buffer. Each step takes 64
	// bytes from IK_VBUF_HDR_ALPHA_TABLE, so step 1 starts 64 bytes in. A 128-entry table packed
	// into 64 bytes gives four bits per entry.
	uint8_t *packed(int i)
	{
		return (uint8_t *)(uintptr_t)((ik_ctx_head *)ctx())->buf[0] + IK_VBUF_HDR_ALPHA_TABLE +
		       64 * i;
	}
	// Reads word k of step i's pack through memcpy, so no aligned 16-bit access is needed. k runs
	// from 0 to 31.
	uint16_t packed_u16(int i, int k)
	{
		uint16_t v;
		memcpy(&v, packed(i) + 2 * k, 2);
		return v;
	}
};

Bytes bytes(const uint8_t *p, size_t n)
{
	return Bytes(p, p + n);
}

// Builds a config with avg_radius 2, avg_method 1, the given blend_control and luma weights 1, 2,
// 3 and 4 for R, Gr, Gb and B. All fields but blend_control are inside their ranges, so only
// blend_control can be clamped.
img_dsp_hdr_alpha_calc_cfg make_cfg(int8_t control)
{
	img_dsp_hdr_alpha_calc_cfg c{2, 1, control, 0, 1, 2, 3, 4};
	return c;
}

// An out-of-range blending number is corrected to 3 in the caller's struct, and the call returns
// IMG_DSP_CLAMPED with a warning. Inputs 0 and 4 both end as 3, while 1 and 3 are stored unchanged
// with code 0. The getter then reads back whatever was stored.
TEST_F(IkHdrBlend, BlendingNumber)
{
	struct {
		uint8_t in, stored;
		int rc;
	} cases[] = {{0, 3, IMG_DSP_CLAMPED}, {4, 3, IMG_DSP_CLAMPED}, {1, 1, 0}, {3, 3, 0}};
	for (const auto &c : cases) {
		img_dsp_hdr_blending_info b{c.in, {}};
		StdoutCapture out;
		EXPECT_EQ(vors_img_dsp_set_hdr_blending_info(1, &m_, &b), c.rc);
		std::string t = out.text();
		EXPECT_EQ(b.max_blending_number, c.stored);
		if (c.rc) {
			EXPECT_TRUE(
			    has_msg(t, "[IK][Warning]img_dsp_core_set_hdr_blending_info() ",
			            "max_blending_number " + std::to_string(c.in) +
			                " should be within [1 : 3] in img_dsp_check_set_hdr_blending_info\n"))
			    << t;
		}
		img_dsp_hdr_blending_info got{};
		EXPECT_EQ(vors_img_dsp_get_hdr_blending_info(&m_, &got), 0);
		EXPECT_EQ(got.max_blending_number, c.stored);
	}
	// Pipe 1 on the still mode and a null block both return -1. The captured text holds the pipe
	// error and the warning that the check failed.
	img_dsp_mode still = mode(1, 0);
	img_dsp_hdr_blending_info b{2, {}};
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_set_hdr_blending_info(1, &still, &b), -1);
	EXPECT_EQ(vors_img_dsp_set_hdr_blending_info(1, &m_, nullptr), -1);
	std::string t = out.text();
	EXPECT_TRUE(
	    has_msg(t, "[IK][Error]img_dsp_core_set_hdr_blending_info() ", "does not support pipe 1\n"));
	EXPECT_TRUE(has_msg(t, "[IK][Warning]img_dsp_core_set_hdr_blending_info() ",
	                    "call img_dsp_check_set_hdr_blending_info() fail\n"));
}

// With three blends, each per-step setter writes its step's pre-blend record with the channel
// values reordered by the pattern, then raises that step's own flag.
TEST_F(IkHdrBlend, RecordsInPatternOrder)
{
	ASSERT_EQ(blends(3), 0);
	pattern(1);
	clear_flags();
	// Under pattern 1, make_cfg(3) yields record bytes 4 to 11 as 2, 1, 4, 0, then 4, 3, 2, 1.
	// Pattern 1 reverses R, Gr, Gb, B, and byte 6 holds 4, the saturation_num_nei of the built
	// table.
	EXPECT_EQ(cfg(make_cfg(3)), 0);
	EXPECT_EQ(bytes(hdr().preblend_config[0], 12),
	          (Bytes{0x0B, 0x50, 0x00, 0x09, 0x02, 0x01, 0x04, 0x00, 0x04, 0x03, 0x02, 0x01}));
	EXPECT_TRUE(flag(IK_UPD_HDR_ALPHA_CALC_CFG(0)));
	// Blend control 3 also builds step 0's table and packs it; words 3 and 31 sample that pack.
	EXPECT_EQ(packed_u16(0, 3), 0x3300);
	EXPECT_EQ(packed_u16(0, 31), 0x00FF);
	// The alpha record points at the packed table. Bytes 8 to 11 hold the table's physical
	// address, little-endian, found through the test region's phys_of. Bytes 4 to 7 stay zero.
	uint32_t phys = region_->phys_of(packed(0));
	EXPECT_EQ(bytes(hdr().preblend_alpha[0], 12),
	          (Bytes{0x0F, 0x50, 0x00, 0x09, 0, 0, 0, 0, (uint8_t)phys, (uint8_t)(phys >> 8),
	                 (uint8_t)(phys >> 16), (uint8_t)(phys >> 24)}));
	EXPECT_TRUE(flag(IK_UPD_HDR_ALPHA_TABLE(0)));

	pattern(2);
	// Under pattern 2 (Gr, R, B, Gb), thresholds 1000, 2000, 3000 and 4000 for R, Gr, Gb and B
	// land as 2000, 1000, 4000 and 3000. In little-endian bytes that is D0 07, E8 03, A0 0F, B8
	// 0B.
	img_dsp_hdr_alpha_calc_thresh t{{1000, 2000, 3000, 4000}};
	EXPECT_EQ(vors_img_dsp_set_hds_alpha_calc_thresh(1, &m_, &t, 0), 0);
	EXPECT_EQ(bytes(hdr().hds_preblend_thresh[0], 12),
	          (Bytes{0x0C, 0x50, 0x00, 0x09, 0xD0, 0x07, 0xE8, 0x03, 0xA0, 0x0F, 0xB8, 0x0B}));
	EXPECT_TRUE(flag(IK_UPD_HDS_ALPHA_CALC_THRESH(0)));
	EXPECT_FALSE(flag(IK_UPD_HDR_ALPHA_CALC_THRESH(0))) << "the HDR set is separate";
	// The HDR threshold setter on step 2 gives the same payload in preblend_thresh[2] and raises
	// its own flag.
	EXPECT_EQ(vors_img_dsp_set_hdr_alpha_calc_thresh(1, &m_, &t, 2), 0);
	EXPECT_EQ(bytes(hdr().preblend_thresh[2] + 4, 8),
	          (Bytes{0xD0, 0x07, 0xE8, 0x03, 0xA0, 0x0F, 0xB8, 0x0B}));
	EXPECT_TRUE(flag(IK_UPD_HDR_ALPHA_CALC_THRESH(2)));

	pattern(3);
	// Under pattern 3, the values R -100, Gr -200, Gb 300 and B 400 are stored in the order Gb, B,
	// R, Gr. That is 2C 01, 90 01, 9C FF, 38 FF.
	img_dsp_hdr_alpha_calc_black_level bl{-100, -200, 300, 400};
	// Step 1 is set first. It writes its record but leaves the single black-level flag, which only
	// step 0 raises.
	EXPECT_EQ(vors_img_dsp_set_hdr_alpha_calc_black_level(1, &m_, &bl, 1), 0);
	EXPECT_FALSE(flag(IK_UPD_HDR_ALPHA_CALC_BLACK_LEVEL)) << "the flag belongs to step 0";
	EXPECT_EQ(vors_img_dsp_set_hdr_alpha_calc_black_level(1, &m_, &bl, 0), 0);
	EXPECT_EQ(bytes(hdr().preblend_black_level[0], 12),
	          (Bytes{0x0D, 0x50, 0x00, 0x09, 0x2C, 0x01, 0x90, 0x01, 0x9C, 0xFF, 0x38, 0xFF}));
	// Step 1 was given the same values as step 0, so its payload matches step 0's byte for byte.
	EXPECT_EQ(bytes(hdr().preblend_black_level[1] + 4, 8), bytes(hdr().preblend_black_level[0] + 4, 8));
	EXPECT_TRUE(flag(IK_UPD_HDR_ALPHA_CALC_BLACK_LEVEL));
}

// The config and the black level clamp the caller's fields in place yet return 0. The thresholds
// clamp and return IMG_DSP_CLAMPED. Each clamp prints a warning that names the field and its
// range.
TEST_F(IkHdrBlend, ClampsWarnAndWriteBack)
{
	ASSERT_EQ(blends(3), 0);
	pattern(0);
	img_dsp_hdr_alpha_calc_cfg c{9, 5, 0, 0, 16, 1, 1, 200};
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_set_hdr_alpha_calc_cfg(1, &m_, &c, 0), 0) << "stored: accepted";
	// 20000 and 16384 both become 16383, while 1 and 16383 are kept. Only the warning for the
	// first threshold out of range is checked.
	img_dsp_hdr_alpha_calc_thresh t{{20000, 1, 16383, 16384}};
	EXPECT_EQ(vors_img_dsp_set_hdr_alpha_calc_thresh(1, &m_, &t, 0), IMG_DSP_CLAMPED);
	// -3000 becomes -2048 and 2048 becomes 2047 in the caller's struct, with no error code.
	img_dsp_hdr_alpha_calc_black_level bl{-3000, 2048, 0, 2047};
	EXPECT_EQ(vors_img_dsp_set_hdr_alpha_calc_black_level(1, &m_, &bl, 0), 0);
	std::string s = out.text();
	const char *cfg_head = "[IK][Warning]img_dsp_core_process_hdr_alpha_calc_config() ";
	for (const char *w :
	     {"avg_radius 9 should be within [0:3] in img_dsp_check_set_hdr_alpha_calc_config \n",
	      "avg_method 5 should be within [0:1] in img_dsp_check_set_hdr_alpha_calc_config \n",
	      "luma_avg_weight_r 16 should be within [0:15] in img_dsp_check_set_hdr_alpha_calc_config \n",
	      "luma_avg_weight_b 200 should be within [0:15] in img_dsp_check_set_hdr_alpha_calc_config \n"})
		EXPECT_TRUE(has_msg(s, cfg_head, w)) << w << s;
	EXPECT_TRUE(has_msg(s, "[IK][Warning]img_dsp_core_process_hdr_alpha_calc_threshold() ",
	                    "saturation_threshold_r 20000 should be within [0:16383] in "
	                    "img_dsp_check_set_hdr_alpha_calc_threshold \n"));
	EXPECT_TRUE(has_msg(s, "[IK][Warning]img_dsp_core_process_hdr_alpha_calc_black_level() ",
	                    "BlackR -3000 should be within [-2048:2047] in "
	                    "img_dsp_check_set_hdr_alpha_calc_black_level \n"));
	// The config's eight bytes after clamping: avg_radius 9 becomes 3, avg_method 5 becomes 1,
	// weight r 16 becomes 15 and weight b 200 becomes 15.
	EXPECT_EQ(bytes((const uint8_t *)&c, 8), (Bytes{3, 1, 0, 0, 15, 1, 1, 15}));
	EXPECT_EQ(t.saturation_threshold[0], 16383);
	EXPECT_EQ(t.saturation_threshold[3], 16383);
	EXPECT_EQ(bl.BlackR, -2048);
	EXPECT_EQ(bl.BlackGr, 2047);
	// The getters return the corrected values, equal byte for byte to the structs the setters
	// wrote back.
	img_dsp_hdr_alpha_calc_cfg got{};
	EXPECT_EQ(vors_img_dsp_get_hdr_alpha_calc_cfg(&m_, &got, 0), 0);
	EXPECT_EQ(memcmp(&got, &c, sizeof(c)), 0);
	img_dsp_hdr_alpha_calc_thresh gt{};
	EXPECT_EQ(vors_img_dsp_get_hdr_alpha_calc_thresh(&m_, &gt, 0), 0);
	EXPECT_EQ(memcmp(&gt, &t, sizeof(t)), 0);
}

// Blend control is clamped to [-2:8], and every case here rebuilds step 1's pack. The values -1
// and 8 are kept, though the warning text calls them internal.
TEST_F(IkHdrBlend, BlendControlPicksTheAlphaTable)
{
	ASSERT_EQ(blends(3), 0);
	pattern(0);
	// Each case gives the blend_control expected after clamping and the expected words 0 and 31 of
	// the pack. -3 clamps to 0 and 9 clamps to 7. -1 packs all zeros, and 8 packs every entry as
	// 15.
	struct {
		int8_t in, stored;
		uint16_t u16_0, u16_31;
	} cases[] = {
	    {-3, 0, 0x3333, 0x00FF},  /* row of 0: column 0 is 3 */
	    {9, 7, 0x0000, 0x00BB},   /* row of 7: last column 11 */
	    {-1, -1, 0x0000, 0x0000}, /* all zeros */
	    {8, 8, 0xFFFF, 0x00FF},   /* all 15 */
	};
	for (const auto &c : cases) {
		// The pack is filled with 0xAA first, to show that each call rewrites the words checked.
		memset(packed(1), 0xAA, 64);
		img_dsp_hdr_alpha_calc_cfg b = make_cfg(c.in);
		StdoutCapture out;
		EXPECT_EQ(vors_img_dsp_set_hdr_alpha_calc_cfg(1, &m_, &b, 1), 0);
		std::string t = out.text();
		EXPECT_EQ(b.blend_control, c.stored);
		if (c.in != c.stored) {
			EXPECT_TRUE(has_msg(
			    t, "[IK][Warning]img_dsp_core_process_hdr_alpha_calc_config() ",
			    "blend_control " + std::to_string(c.in) +
			        " should be within [-2:8] in img_dsp_check_set_hdr_alpha_calc_config, -2, "
			        "-1 and 8 are internal setting\n"))
			    << t;
		}
		EXPECT_EQ(packed_u16(1, 0), c.u16_0) << (int)c.in;
		EXPECT_EQ(packed_u16(1, 31), c.u16_31) << (int)c.in;
		// Every built table sets byte 6 of the config record to 4.
		EXPECT_EQ(hdr().preblend_config[1][6], 4) << "saturation_num_nei of the built table";
	}

	/* a caller's table is refused until the step asks for one */
	uint8_t user[128] = {};
	user[0] = 0x10; /* above 15: must not reach row 1's bits */
	user[9] = 4;
	user[1] = 7; /* row 0, column 1: entry 14, u16 3 bits 8-11 */
	// The block holds pre_alpha_mode 1, the table address and saturation_num_nei 9. Step 1 still
	// has blend_control 8 from the last case, so the call is refused.
	img_dsp_hdr_alpha_calc_alpha a{1, {}, (uint64_t)(uintptr_t)user, 9, {}};
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_set_hdr_alpha_calc_alpha(1, &m_, &a, 1), -1);
	std::string t = out.text();
	EXPECT_TRUE(has_msg(t, "[IK][Warning]img_dsp_core_process_hdr_alpha_calc_alpha() ",
	                    "hdr_alpha_cfg->blend_control != -2, not support user alpha table\n"))
	    << t;
	EXPECT_EQ(t.find("saturation_num_nei"), std::string::npos) << "refused before the check";
	EXPECT_EQ(a.saturation_num_nei, 9) << "a refused call leaves the caller's block alone";
	EXPECT_EQ(packed_u16(1, 0), 0xFFFF) << "the previous table stays";

	// Switching step 1 to -2 does not rebuild the pack, so word 0 keeps the 0xFFFF left by blend
	// control 8.
	ASSERT_EQ(cfg(make_cfg(-2), 1), 0);
	EXPECT_EQ(packed_u16(1, 0), 0xFFFF) << "-2 keeps the table in use";
	{
		StdoutCapture q;
		// Now the call is accepted. saturation_num_nei 9 clamps to 7 in the caller's block and
		// goes to config byte 6. pre_alpha_mode 1 goes to alpha record byte 4. The 128 bytes are
		// copied into alpha_tables[1] and packed, and user[1] = 7 shows up in word 3.
		EXPECT_EQ(vors_img_dsp_set_hdr_alpha_calc_alpha(1, &m_, &a, 1), 0);
	}
	EXPECT_EQ(a.saturation_num_nei, 7);
	EXPECT_EQ(hdr().preblend_config[1][6], 7);
	EXPECT_EQ(hdr().preblend_alpha[1][4], 1);
	EXPECT_EQ(packed_u16(1, 0), 0x0040);
	EXPECT_EQ(packed_u16(1, 3), 0x0700);
	EXPECT_EQ(memcmp(hdr().alpha_tables[1], user, 128), 0);
	img_dsp_hdr_alpha_calc_alpha got{};
	// The getter returns the block as stored, including the clamped saturation_num_nei.
	EXPECT_EQ(vors_img_dsp_get_hdr_alpha_calc_alpha(&m_, &got, 1), 0);
	EXPECT_EQ(memcmp(&got, &a, sizeof(a)), 0);

	// A zero table address is accepted. It clears the whole pack and the stored copy.
	a.alpha_table_addr = 0;
	a.saturation_num_nei = 2;
	EXPECT_EQ(vors_img_dsp_set_hdr_alpha_calc_alpha(1, &m_, &a, 1), 0);
	for (int k = 0; k < 32; k++)
		EXPECT_EQ(packed_u16(1, k), 0) << k;
	EXPECT_EQ(hdr().alpha_tables[1][0], 0);
}

/* Every clamp of a step's alpha calculation at its edges. The
 * configuration, the caller's table and the black levels are stored
 * corrected as plain success; only the thresholds report the clamp. */
TEST_F(IkHdrBlend, AlphaCalculationAtTheEdgesOfItsClamps)
{
	ASSERT_EQ(blends(3), 0);
	pattern(0);
	// Turns every edge's expected code to 0, for the groups that correct a value without reporting
	// it.
	auto accepted = [](std::vector<FieldEdge> edges) {
		for (FieldEdge &e : edges)
			e.rc = 0;
		return edges;
	};
	using C = img_dsp_hdr_alpha_calc_cfg;
	// Upper limits checked on step 2, with make_cfg(3) as the base: avg_radius 3, avg_method 1 and
	// 15 for each luma weight.
	std::vector<FieldEdge> cfg_edges = upper_edges({IK_FIELD(C, avg_radius)}, 3);
	add_edges(cfg_edges, upper_edges({IK_FIELD(C, avg_method)}, 1));
	add_edges(cfg_edges, upper_edges({IK_FIELD(C, luma_avg_weight_r), IK_FIELD(C, luma_avg_weight_gr),
	                                  IK_FIELD(C, luma_avg_weight_gb), IK_FIELD(C, luma_avg_weight_b)},
	                                 15));
	expect_field_edges<C>(
	    make_cfg(3), accepted(cfg_edges),
	    [this](C *c) { return vors_img_dsp_set_hdr_alpha_calc_cfg(1, &m_, c, 2); },
	    [this](C *c) { return vors_img_dsp_get_hdr_alpha_calc_cfg(&m_, c, 2); });

	/* the caller's table is taken only once the step asks for one */
	ASSERT_EQ(cfg(make_cfg(-2), 1), 0);
	using A = img_dsp_hdr_alpha_calc_alpha;
	// These run on step 1, which -2 has just set, so the table is taken. pre_alpha_mode goes up to
	// 1 and saturation_num_nei up to 7. The A{} base has a zero table address.
	std::vector<FieldEdge> alpha_edges = upper_edges({IK_FIELD(A, pre_alpha_mode)}, 1);
	add_edges(alpha_edges, upper_edges({IK_FIELD(A, saturation_num_nei)}, 7));
	expect_field_edges<A>(
	    A{}, accepted(alpha_edges),
	    [this](A *a) { return vors_img_dsp_set_hdr_alpha_calc_alpha(1, &m_, a, 1); },
	    [this](A *a) { return vors_img_dsp_get_hdr_alpha_calc_alpha(&m_, a, 1); });

	using T = img_dsp_hdr_alpha_calc_thresh;
	// Threshold edges keep their IMG_DSP_CLAMPED codes. The named form gives each array slot the
	// name the warnings print.
	std::vector<FieldEdge> thresh_edges =
	    upper_edges({IK_FIELD_NAMED(T, saturation_threshold[0], "saturation_threshold_r"),
	                 IK_FIELD_NAMED(T, saturation_threshold[1], "saturation_threshold_gr"),
	                 IK_FIELD_NAMED(T, saturation_threshold[2], "saturation_threshold_gb"),
	                 IK_FIELD_NAMED(T, saturation_threshold[3], "saturation_threshold_b")},
	                16383);
	expect_field_edges<T>(
	    T{}, thresh_edges, [this](T *t) { return vors_img_dsp_set_hdr_alpha_calc_thresh(1, &m_, t, 2); },
	    [this](T *t) { return vors_img_dsp_get_hdr_alpha_calc_thresh(&m_, t, 2); });
	// The HDS threshold setter is checked against the same edges, with no getter to read back.
	expect_field_edges<T>(T{}, thresh_edges,
	                      [this](T *t) { return vors_img_dsp_set_hds_alpha_calc_thresh(1, &m_, t, 2); });

	using B = img_dsp_hdr_alpha_calc_black_level;
	// Black levels clamp to [-2048:2047] on step 0 and still return 0.
	expect_field_edges<B>(
	    B{},
	    accepted(clamp_edges(
	        {IK_FIELD(B, BlackR), IK_FIELD(B, BlackGr), IK_FIELD(B, BlackGb), IK_FIELD(B, BlackB)}, -2048,
	        2047)),
	    [this](B *b) { return vors_img_dsp_set_hdr_alpha_calc_black_level(1, &m_, b, 0); },
	    [this](B *b) { return vors_img_dsp_get_hdr_alpha_calc_black_level(&m_, b, 0); });
}

// Each refused setter call returns -1 and prints its refusal under its own function name. The HDR
// blocks, the packs of three steps and the flags all stay as they were.
TEST_F(IkHdrBlend, RefusalsStoreNothing)
{
	ASSERT_EQ(blends(3), 0);
	pattern(0);
	/* steps that take a caller's alpha table, so the alpha setter reaches
	 * the blending-number test */
	for (int32_t i = 0; i < 2; i++)
		ASSERT_EQ(cfg(make_cfg(-2), i), 0);
	// Lowering the blending number to 1 makes index 1 fail the blending-number test, even though
	// it lies inside [0:2].
	ASSERT_EQ(blends(1), 0);
	img_dsp_hdr_alpha_calc_cfg c = make_cfg(3);
	img_dsp_hdr_alpha_calc_thresh t{{1, 2, 3, 4}};
	img_dsp_hdr_alpha_calc_black_level bl{1, 2, 3, 4};
	img_dsp_hdr_alpha_calc_alpha a{0, {}, 0, 1, {}};
	img_dsp_mode still = mode(1, 0);
	// Wraps each setter so it takes only an index and a mode. The blocks are captured by
	// reference.
	typedef std::function<int(int32_t, const img_dsp_mode *)> Call;
	/* each step words its pipe refusal its own way */
	struct Setter {
		const char *name;
		Call call;
		const char *pipe_level, *pipe_tail;
	} setters[] = {
	    {"img_dsp_core_process_hdr_alpha_calc_config",
	     [&](int32_t i, const img_dsp_mode *m) {
		     return vors_img_dsp_set_hdr_alpha_calc_cfg(1, m, &c, i);
	     },
	     "[IK][Warning]", "does not support pipe 1\n"},
	    {"img_dsp_core_process_hdr_alpha_calc_threshold",
	     [&](int32_t i, const img_dsp_mode *m) {
		     return vors_img_dsp_set_hdr_alpha_calc_thresh(1, m, &t, i);
	     },
	     "[IK][Error]", "does not support pipe 1\n"},
	    {"img_dsp_core_process_hds_alpha_calc_threshold",
	     [&](int32_t i, const img_dsp_mode *m) {
		     return vors_img_dsp_set_hds_alpha_calc_thresh(1, m, &t, i);
	     },
	     "[IK][Error]", "does not support pipe 1\n"},
	    {"img_dsp_core_process_hdr_alpha_calc_black_level",
	     [&](int32_t i, const img_dsp_mode *m) {
		     return vors_img_dsp_set_hdr_alpha_calc_black_level(1, m, &bl, i);
	     },
	     "[IK][Warning]", "not support pipe 1\n"},
	    {"img_dsp_core_process_hdr_alpha_calc_alpha",
	     [&](int32_t i, const img_dsp_mode *m) {
		     return vors_img_dsp_set_hdr_alpha_calc_alpha(1, m, &a, i);
	     },
	     "[IK][Error]", "does not support pipe 1\n"},
	};
	clear_flags();
	// Snapshots of every HDR block and of the three steps' packs, compared once all refusals are
	// done.
	ik_hdr_blocks before = hdr();
	Bytes table_before = bytes(packed(0), 3 * 64);
	for (const auto &s : setters) {
		// Indexes 1, -1 and 3 on the video mode, and index 0 on the still mode. The tail is a
		// fragment that every setter's message contains.
		struct {
			int32_t index;
			const img_dsp_mode *m;
			std::string tail;
		} cases[] = {
		    {1, &m_, "blending_index: 1 >= max_blending_number 1\n"},
		    {-1, &m_, "blending_index -1 should be within [0:2] in "},
		    {3, &m_, "blending_index 3 should be within [0:2] in "},
		    {0, &still, "not support pipe 1\n"},
		};
		for (const auto &k : cases) {
			StdoutCapture out;
			EXPECT_EQ(s.call(k.index, k.m), -1) << s.name << " " << k.tail;
			std::string text = out.text();
			EXPECT_NE(text.find(std::string(s.name) + "() "), std::string::npos) << text;
			EXPECT_NE(text.find(k.tail), std::string::npos) << s.name << ": " << text;
			// For the still mode, the full message must also carry the setter's own log level.
			if (k.m == &still) {
				EXPECT_TRUE(
				    has_msg(text, std::string(s.pipe_level) + s.name + "() ", s.pipe_tail))
				    << s.name << ": " << text;
			}
		}
	}
	EXPECT_EQ(memcmp(&before, &hdr(), sizeof(before)), 0);
	EXPECT_EQ(bytes(packed(0), 3 * 64), table_before);
	// No flag from IK_FLAG(8, 0) up to, but not including, IK_FLAG(14, 0) is raised.
	for (unsigned f = IK_FLAG(8, 0); f < IK_FLAG(14, 0); f++)
		EXPECT_FALSE(flag(f)) << f;

	/* getters: NULL out, another pipe, a step outside the stored ones */
	StdoutCapture out;
	// The cfg getter refuses a null output and the still mode. The threshold getter refuses step
	// 3.
	EXPECT_EQ(vors_img_dsp_get_hdr_alpha_calc_cfg(&m_, nullptr, 0), -1);
	EXPECT_EQ(vors_img_dsp_get_hdr_alpha_calc_cfg(&still, &c, 0), -1);
	EXPECT_EQ(vors_img_dsp_get_hdr_alpha_calc_thresh(&m_, &t, 3), -1);
	std::string text = out.text();
	EXPECT_TRUE(
	    has_msg(text, "[IK][Error]vors_img_dsp_get_hdr_alpha_calc_cfg() ", "p_hdr_alpha_cfg is empty"));
	EXPECT_TRUE(
	    has_msg(text, "[IK][Error]vors_img_dsp_get_hdr_alpha_calc_cfg() ", "does not support pipe 1\n"));
}

// With pattern 4, the cfg, threshold and black-level setters each return -1 with an "Incorrect
// pattern 4" warning. No flag is raised and the payload bytes stay zero.
TEST_F(IkHdrBlend, UnknownPatternIsRefused)
{
	ASSERT_EQ(blends(2), 0);
	pattern(4);
	clear_flags();
	img_dsp_hdr_alpha_calc_cfg c = make_cfg(3);
	img_dsp_hdr_alpha_calc_thresh t{{1, 2, 3, 4}};
	img_dsp_hdr_alpha_calc_black_level bl{1, 2, 3, 4};
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_set_hdr_alpha_calc_cfg(1, &m_, &c, 0), -1);
	EXPECT_EQ(vors_img_dsp_set_hdr_alpha_calc_thresh(1, &m_, &t, 0), -1);
	EXPECT_EQ(vors_img_dsp_set_hdr_alpha_calc_black_level(1, &m_, &bl, 0), -1);
	std::string text = out.text();
	for (const char *f : {"img_dsp_core_process_hdr_alpha_calc_config() ",
	                      "img_dsp_core_process_hdr_alpha_calc_threshold() ",
	                      "img_dsp_core_process_hdr_alpha_calc_black_level() "})
		EXPECT_TRUE(has_msg(text, std::string("[IK][Warning]") + f, "Incorrect pattern 4\n"))
		    << f << text;
	EXPECT_FALSE(flag(IK_UPD_HDR_ALPHA_CALC_CFG(0)));
	EXPECT_FALSE(flag(IK_UPD_HDR_ALPHA_CALC_THRESH(0)));
	EXPECT_FALSE(flag(IK_UPD_HDR_ALPHA_CALC_BLACK_LEVEL));
	EXPECT_EQ(bytes(hdr().preblend_config[0] + 8, 4), (Bytes{0, 0, 0, 0}));
	EXPECT_EQ(bytes(hdr().preblend_thresh[0] + 4, 8), Bytes(8, 0));
}

/* With the print switch on, a per-step setter's parameter lines lead with
 * the index it was given. */
TEST_F(IkHdrBlend, ParameterPrintsNameTheIndex)
{
	ASSERT_EQ(blends(3), 0);
	{
		StdoutCapture quiet;
		// Dumping with IMG_DSP_DEBUG_PRINT_FIELDS turns field printing on. The dump's own output
		// is captured and dropped.
		img_dsp_debug_dump_all(&m_, IMG_DSP_DEBUG_PRINT_FIELDS);
	}
	// Both log ids are enabled, so each setter prints a mode line followed by its fields.
	vors_img_dsp_set_debug_log_id(LOG_VIDEO_HDR_ALPHA_CALC_CONFIG, 1);
	vors_img_dsp_set_debug_log_id(52, 1); /* the linearisation blend threshold */
	// The line printed before each setter's fields for this context's mode.
	const std::string mode_line = "[IK]     Pipe 0, Algo 1, Func 0, Ctx 0, Bch 255, Cfg 0 \n";
	img_dsp_hdr_alpha_calc_cfg c = make_cfg(3);
	img_dsp_amp_linearization_blend t{9, {}};
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_set_hdr_alpha_calc_cfg(1, &m_, &c, 2), 0);
	EXPECT_EQ(vors_img_dsp_set_amp_linearization_blend(1, &m_, &t, 1), 0);
	std::string text = out.text();
	{
		StdoutCapture quiet;
		// Printing is switched back off before the comparison, so the switches are reset whatever
		// the result.
		img_dsp_debug_dump_all(&m_, 0);
	}
	vors_img_dsp_set_debug_log_id(LOG_VIDEO_HDR_ALPHA_CALC_CONFIG, 0);
	vors_img_dsp_set_debug_log_id(52, 0);
	// The config setter prints "blending_index 2" and then one line per field in struct order. The
	// linearisation blend setter prints "blending_index: 1" with a colon.
	EXPECT_EQ(text, mode_line +
	                    "[IK]blending_index 2\n[IK]avg_radius 2\n[IK]avg_method 1\n[IK]blend_control 3\n"
	                    "[IK]luma_avg_weight_r 1\n[IK]luma_avg_weight_gr 2\n[IK]luma_avg_weight_gb 3\n"
	                    "[IK]luma_avg_weight_b 4\n" +
	                    mode_line + "[IK]blending_index: 1\n[IK]alpha_index_threshold = 9\n");
}

/* Two channels, each on its own thread, set the blending and the exposure
 * inputs of their own contexts: every record and table ends up the one its
 * channel asked for. */
class IkHdrTwoChannels : public iktest::IkFixture
{
      protected:
	// Brings up the channel, then initialises the contexts with ids {0, 0} and {0, 1}. Both must
	// succeed before a test runs.
	void SetUp() override
	{
		bring_up({{0, 2, 2, 2, 0}});
		for (uint8_t c = 0; c < 2; c++) {
			img_dsp_ctx_id cid{0, c, {}};
			ASSERT_EQ(vors_img_dsp_init_ctx(0, &cid, &cid), 0);
		}
	}
	// Looks up context c through the utility getter, optionally hands back its raw pointer, and
	// returns its body.
	ik_ctx_body *body(uint8_t c, void **ctx = nullptr)
	{
		img_dsp_ctx_id cid{0, c, {}};
		void *p = nullptr;
		EXPECT_EQ(img_dsp_core_utility_get_context(&cid, &p), 0);
		if (ctx)
			*ctx = p;
		return ik_body(0, p);
	}
};

TEST_F(IkHdrTwoChannels, EachThreadSetsItsOwnContext)
{
	// Each context gets its own linearisation table and alpha table, so a write to the wrong
	// context shows. Channel 0's alpha entries count up from 0 to 15, and channel 1's count down.
	std::vector<uint16_t> luts[2] = {std::vector<uint16_t>(IMG_DSP_AMP_LINEAR_ENTRIES),
	                                 std::vector<uint16_t>(IMG_DSP_AMP_LINEAR_ENTRIES)};
	uint8_t alpha[2][128];
	for (unsigned i = 0; i < IMG_DSP_AMP_LINEAR_ENTRIES; i++) {
		luts[0][i] = (uint16_t)(4 * ik_hdr_grid_code(i));
		luts[1][i] = (uint16_t)(i * 10);
	}
	for (unsigned k = 0; k < 128; k++) {
		alpha[0][k] = (uint8_t)(k % 16);
		alpha[1][k] = (uint8_t)(15 - k % 16);
	}
	// Each thread builds its own mode for context c, with the HDR function mode, pattern c and two
	// blends. It then repeats the full set of writes 100 times.
	auto channel = [&](uint8_t c) {
		img_dsp_mode m = mode(0, c);
		m.FuncMode = IMG_DSP_FUNC_NO_HDR;
		img_dsp_vin_sensor_info v{};
		v.Pattern = c ? 1 : 0;
		EXPECT_EQ(vors_img_dsp_set_vin_sensor_info(&m, &v), 0);
		img_dsp_hdr_blending_info b{2, {}};
		EXPECT_EQ(vors_img_dsp_set_hdr_blending_info(1, &m, &b), 0);
		for (int i = 0; i < 100; i++) {
			// Step 1 takes a caller's table (-2), so the alpha call that follows is accepted.
			// Weight b is 4 + c, to tell the contexts apart.
			img_dsp_hdr_alpha_calc_cfg cfg{c, 1, -2, 0, 1, 2, 3, (uint8_t)(4 + c)};
			EXPECT_EQ(vors_img_dsp_set_hdr_alpha_calc_cfg(1, &m, &cfg, 1), 0);
			img_dsp_hdr_alpha_calc_alpha a{
			    c, {}, (uint64_t)(uintptr_t)alpha[c], (uint8_t)(2 + c), {}};
			EXPECT_EQ(vors_img_dsp_set_hdr_alpha_calc_alpha(1, &m, &a, 1), 0);
			img_dsp_hdr_alpha_calc_thresh t{{(uint16_t)(100 + c), 200, 300, (uint16_t)(400 + c)}};
			EXPECT_EQ(vors_img_dsp_set_hdr_alpha_calc_thresh(1, &m, &t, 0), 0);
			// With two blends, the linearisation for exposure 2 and the gain for exposure 1 are
			// both allowed.
			img_dsp_amp_linearization lin{1, 0, (uint64_t)(uintptr_t)luts[c].data()};
			EXPECT_EQ(vors_img_dsp_set_amp_linearization(1, &m, &lin, 2), 0);
			img_dsp_front_end_wb_gain g{4096u + c, 4096, 4096};
			EXPECT_EQ(vors_img_dsp_set_front_end_wb_gain(1, &m, &g, 1), 0);
		}
	};
	{
		StdoutCapture quiet;
		std::thread a(channel, 0), b(channel, 1);
		a.join();
		b.join();
		// The threads' captured output is read and discarded.
		quiet.text();
	}
	for (uint8_t c = 0; c < 2; c++) {
		void *ctx = nullptr;
		ik_hdr_blocks &h = body(c, &ctx)->blk.hdr;
		const uint8_t *buf = (const uint8_t *)(uintptr_t)((ik_ctx_head *)ctx)->buf[0];
		/* pattern 0: R, Gr, Gb, B; pattern 1: B, Gb, Gr, R */
		const Bytes weights = c ? Bytes{5, 3, 2, 1} : Bytes{1, 2, 3, 4};
		// Channel 1's weights 1, 2, 3 and 5, reversed by pattern 1, give 5, 3, 2, 1. Byte 6 is
		// that channel's saturation_num_nei, 2 + c.
		EXPECT_EQ(Bytes(h.preblend_config[1] + 4, h.preblend_config[1] + 12),
		          (Bytes{c, 1, (uint8_t)(2 + c), 0, weights[0], weights[1], weights[2], weights[3]}))
		    << (int)c;
		EXPECT_EQ(memcmp(h.alpha_tables[1], alpha[c], 128), 0) << (int)c;
		uint16_t words[32];
		// The expected pack is rebuilt with ik_hdr_pack_alpha and compared with step 1's 64 bytes.
		ik_hdr_pack_alpha(alpha[c], words);
		EXPECT_EQ(memcmp(buf + IK_VBUF_HDR_ALPHA_TABLE + 64, words, 64), 0) << (int)c;
		// The first threshold slot holds R under pattern 0 but B under pattern 1. So it reads 100
		// for context 0 and 401 for context 1.
		uint16_t r = c ? 400 + c : 100 + c;
		EXPECT_EQ(memcmp(h.preblend_thresh[0] + 4, &r, 2), 0) << (int)c;
		// The stored copy is compared over 706 bytes. The packed area is 720 bytes, and
		// ik_hdr_pack_amp_linear writes its last 14 bytes separately at area + 706. Exposure 2
		// sits 2 × IK_AMP_LINEAR_STRIDE into the area.
		EXPECT_EQ(memcmp(h.amp_linearization_lut[2], luts[c].data(), 706), 0) << (int)c;
		uint8_t area[720] = {};
		ik_hdr_pack_amp_linear(luts[c].data(), area, area + 706);
		EXPECT_EQ(memcmp(buf + IK_VBUF_AMPLINEAR_LUT + 2 * IK_AMP_LINEAR_STRIDE, area, 720), 0)
		    << (int)c;
		// Red gain 4096 + c is 0x1000 + c, so its first stored byte is c.
		EXPECT_EQ(h.front_end_wb_gain[1][0], (uint8_t)c) << (int)c;
	}
}

} // namespace
