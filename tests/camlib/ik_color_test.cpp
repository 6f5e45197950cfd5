/* The colour path: white balance, the colour-correction register file and
 * what a built configuration carries of them. */
#include "ik_color.h"
#include "ik_context.h"
#include "ik_ctx.h"
#include "ik_liso.h"
#include "ik_test_support.h"
#include "qvd_ioctl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using iktest::has_msg;
using iktest::IkFixture;
using iktest::RecordingIoctl;
using iktest::StdoutCapture;

namespace
{

// Tests for the colour path: white-balance gains, the deferred black-level table, the
// colour-correction register file and 3-D table, the tone curve, the chroma median filter, the
// variable range, the chroma filter and chroma scale. Each test brings up a video and a still
// context through the fixture and calls a public setter. It then checks three things: the section
// words and update flags in the context body, the values read back by the matching getter, and the
// bytes of a configuration built and posted with kFd. Refused calls are checked to leave sections,
// flags and stored copies as they were.
constexpr int kFd = 5;

class IkColor : public IkFixture
{
      protected:
	/* A video context with one configuration and a still context. */
	void up(uint8_t defblc = 0)
	{
		// Brings up two pipes. Pipe 0 is the video context that owns configuration 0, and pipe 1
		// is the still context.
		bring_up({{0, 1, 1, 1, 0}, {1, 1, 1, 0, 0}});
		for (uint32_t pipe = 0; pipe < 2; pipe++) {
			img_dsp_ctx_id cid{pipe, 0, {}};
			// Each context id is passed as both arguments, and defblc is passed to every context,
			// so up(1) turns the deferred black level on for both pipes.
			ASSERT_EQ(vors_img_dsp_init_ctx(defblc, &cid, &cid), 0);
		}
		img_dsp_cfg_id id{0, 0, {}};
		// The configuration must exist before size info is set on mode(0, 0) and before build()
		// posts it.
		ASSERT_EQ(vors_img_dsp_init_cfg(&id, DSP_IMG_CORE_ALGO_MODE_LISO), 0);
		img_dsp_mode m = mode(0, 0);
		img_dsp_size_info si{};
		si.width_in = si.main_out_width = 1920;
		si.height_in = si.main_out_height = 1080;
		// 1920x1080 is used as both input and main output, so nothing is scaled.
		ASSERT_EQ(vors_img_dsp_set_size_info(&m, &si), 0);
		// Clears ioctl calls recorded during bring-up so each test sees only its own traffic.
		RecordingIoctl::reset();
		// Restores the default reply size in case a test changed it.
		// ChromaFilterGoldenBytesOfABuiltConfiguration changes it to 36.
		RecordingIoctl::payload_size = sizeof(qvd_multi_chan_cfg);
	}
	// Returns the live context body, so writes through it take effect directly and bypass the
	// setters' checks.
	ik_ctx_body *body(uint32_t pipe = 0)
	{
		img_dsp_ctx_id cid{pipe, 0, {}};
		void *c = nullptr;
		// EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
		// returning void.
		EXPECT_EQ(img_dsp_core_utility_get_context(&cid, &c), 0);
		return ik_body(pipe, c);
	}
	/* Builds and posts the video configuration; its main part's bytes. */
	const uint8_t *build()
	{
		// Posting runs the build for the video pipe. The pointer returned below stays valid until
		// the next build and reflects only the last one.
		img_dsp_mode m = mode(0, 0, 0);
		EXPECT_EQ(vors_img_dsp_post_exe_cfg(kFd, &m), 0);
		img_dsp_cfg_id cid{0, 0, {}};
		void *c = nullptr;
		EXPECT_EQ(img_dsp_core_utility_get_config(&cid, &c), 0);
		return ((img_dsp_iso_cfg *)c)->main.bytes;
	}
	// The table block holds the configuration's large tables. The tests read the tone curve, 3-D
	// table, register table, chroma median coefficients and chroma gains at fixed offsets into it.
	const uint8_t *table_block()
	{
		img_dsp_cfg_id cid{0, 0, {}};
		void *t = nullptr;
		EXPECT_EQ(img_dsp_core_utility_get_config_tbl(&cid, &t), 0);
		return (const uint8_t *)t;
	}
	// Sets all four static black-level entries of a pipe to the same value, so the next
	// white-balance call computes its deferred level from them.
	void set_black(uint32_t pipe, int16_t level)
	{
		const int16_t b[4] = {level, level, level, level};
		memcpy(body(pipe)->blk.static_black_level, b, sizeof(b));
	}
	// Copies every section's bytes so a test can compare the whole set before and after a refused
	// call.
	std::vector<uint8_t> sections(uint32_t pipe)
	{
		const uint8_t *p = (const uint8_t *)body(pipe)->sec;
		return std::vector<uint8_t>(p, p + sizeof(body(pipe)->sec));
	}
};

// Reads word w of section s straight from the body; the setters write these words.
uint32_t word(const ik_ctx_body *b, enum ik_section s, unsigned w)
{
	return b->sec[s].word[w];
}

// Reads nine 16-bit values starting 20 bytes into the black-level section; 18 bytes is 9 * 2.
std::vector<uint16_t> black_offsets(const ik_ctx_body *b)
{
	std::vector<uint16_t> v(9);
	memcpy(v.data(), (const uint8_t *)b->sec[IK_SEC_BLACK_LEVEL].word + 20, 18);
	return v;
}

TEST_F(IkColor, WhiteBalanceGoldenBytesOfABuiltConfiguration)
{
	// The golden bytes below depend on the configuration built by up() with default settings, plus
	// these gains.
	up();
	img_dsp_mode m = mode(0, 0);
	img_dsp_wb_gain g{5001, 4096, 8191, 4096, 4096};
	ASSERT_EQ(vors_img_dsp_set_wb_gain(kFd, &m, &g), 0);
	// The setter marks the section dirty. build() is what copies it into the configuration.
	EXPECT_TRUE(ik_flag_test(body()->update_flags, IK_UPD_WB_GAIN));
	const uint8_t *main = build();
	const uint8_t want[16] = {0x80, 0x38, 0x01, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0xE0, 0xFF, 0x01, 0};
	// Offset 188 is where the colour block sits in the main part, as the offsetof on update_all
	// below shows; the 16 bytes start 44 bytes into it.
	EXPECT_EQ(memcmp(main + 188 + 44, want, 16), 0);
	uint32_t update_all;
	memcpy(&update_all, main + 188 + offsetof(ik_liso_color, update_all), 4);
	// Only the white-balance bit of update_all is checked, because other colour bits may also be
	// set by the first build.
	EXPECT_NE(update_all & IK_COLOR_UPDATE_WB_GAIN, 0u);
}

TEST_F(IkColor, WhiteBalanceSectionWords)
{
	// Each case gives an input block and FuncMode, and the expected words for red, green and blue.
	// Green is expected in two words.
	struct Case {
		const char *what;
		img_dsp_wb_gain g;
		uint32_t func;
		uint32_t r, gg, b;
	} cases[] = {
	    {"unit gains", {4096, 4096, 4096, 4096, 4096}, 0, 65536, 65536, 65536},
	    {"packing keeps 12 bits", {4095, 4097, 8191, 4096, 4096}, 0, 65520, 65536, 131040},
	    {"FuncMode 8 ignores the exposure gain",
	     {5001, 4096, 4096, 8192, 4096},
	     IMG_DSP_FUNC_NO_HDR,
	     80000,
	     65536,
	     65536},
	    {"exposure gain doubles", {4096, 4096, 4096, 8192, 4096}, 0, 131072, 131072, 131072},
	    /* 256x in total does not wrap to zero */
	    {"large total gain", {16384, 4096, 4096, 262144, 4096}, 0, 0x1000000, 0x400000, 0x400000},
	    {"product capped",
	     {0xFFFFFF, 4096, 4096, 0xFFFFFF, 0xFFFFFF},
	     0,
	     0xFFF00000u,
	     0xFFF00000u,
	     0xFFF00000u},
	};
	// The cases run in order on one context, so each setter call overwrites the previous case's
	// words.
	up();
	for (const auto &c : cases) {
		img_dsp_mode m = mode(0, 0);
		// With IMG_DSP_FUNC_NO_HDR the exposure gain in the fourth field has no effect (see the
		// third case); with 0 it multiplies every channel.
		m.FuncMode = c.func;
		img_dsp_wb_gain g = c.g;
		ASSERT_EQ(vors_img_dsp_set_wb_gain(kFd, &m, &g), 0) << c.what;
		const ik_ctx_body *b = body();
		// Words 1 to 4 hold R, G, G, B. Unit gain is 65536. In "large total gain" red is 4x
		// (16384) times 64x exposure (262144), so 256 * 65536 = 0x1000000, and green is 64 * 65536
		// = 0x400000.
		EXPECT_EQ(word(b, IK_SEC_WB_GAIN, 1), c.r) << c.what;
		EXPECT_EQ(word(b, IK_SEC_WB_GAIN, 2), c.gg) << c.what;
		EXPECT_EQ(word(b, IK_SEC_WB_GAIN, 3), c.gg) << c.what;
		EXPECT_EQ(word(b, IK_SEC_WB_GAIN, 4), c.b) << c.what;
	}
}

TEST_F(IkColor, WhiteBalanceClamps)
{
	// Each case puts exactly one of the five fields past 0xFFFFFF, so exactly one warning is
	// expected.
	struct Case {
		img_dsp_wb_gain in;
		const char *msg;
	} cases[] = {
	    {{0x1000000, 4096, 4096, 4096, 4096},
	     "GainR 0x1000000 is 12.12 format and should not exceed 0xFFFFFF in "},
	    {{4096, 0x2000000, 4096, 4096, 4096},
	     "GainG 0x2000000 is 12.12 format and should not exceed 0xFFFFFF in "},
	    {{4096, 4096, 0xFFFFFFFF, 4096, 4096},
	     "GainB 0xffffffff is 12.12 format and should not exceed 0xFFFFFF in "},
	    {{4096, 4096, 4096, 0x1000000, 4096},
	     "ae_gain 0x1000000 is 12.12 format and should not exceed 0xFFFFFF in "},
	    {{4096, 4096, 4096, 4096, 0x1000000},
	     "global_dgain 0x1000000 is 12.12 format and should not exceed 0xFFFFFF in "},
	};
	up();
	for (const auto &c : cases) {
		img_dsp_mode m = mode(0, 0);
		img_dsp_wb_gain g = c.in;
		StdoutCapture out;
		// A clamp is not a refusal: the call returns IMG_DSP_CLAMPED, stores the clamped block and
		// prints the warning.
		EXPECT_EQ(vors_img_dsp_set_wb_gain(kFd, &m, &g), IMG_DSP_CLAMPED) << c.msg;
		EXPECT_TRUE(has_msg(out.text(), "[IK][Warning]img_dsp_core_check_set_wb_gain() ", c.msg))
		    << c.msg;
		img_dsp_wb_gain got{};
		ASSERT_EQ(vors_img_dsp_get_wb_gain(&m, &got), 0);
		// Reads the five gains as consecutive uint32_t values from GainR, in the same order as the
		// brace initializers above.
		const uint32_t *f = &got.GainR;
		const uint32_t *in = &c.in.GainR;
		for (int i = 0; i < 5; i++)
			EXPECT_EQ(f[i], in[i] > 0xFFFFFFu ? 0xFFFFFFu : in[i]) << c.msg;
	}
}

TEST_F(IkColor, WhiteBalanceRefusals)
{
	up();
	img_dsp_mode m = mode(0, 0);
	img_dsp_wb_gain g{5001, 4096, 8191, 4096, 4096};
	ASSERT_EQ(vors_img_dsp_set_wb_gain(kFd, &m, &g), 0);
	// Clears every update flag after the good call, so the checks below see only what the refused
	// call sets.
	memset(body()->update_flags, 0, IK_UPDATE_FLAG_BYTES);
	std::vector<uint8_t> before = sections(0);

	img_dsp_wb_gain zero{4096, 4096, 0, 4096, 4096};
	{
		StdoutCapture out;
		// A zero gain is refused with -1 only after the range check has passed, so the warning
		// comes from the process step, not the check step.
		EXPECT_EQ(vors_img_dsp_set_wb_gain(kFd, &m, &zero), -1);
		EXPECT_TRUE(has_msg(out.text(), "[IK][Warning]img_dsp_core_process_wb_gain() ",
		                    "Gain 4096, 4096, 0. one or more are zeros\n"));
	}
	// The refused call leaves every section word and every update flag as it was.
	EXPECT_EQ(sections(0), before);
	EXPECT_FALSE(ik_flag_any(body()->update_flags, 0, IK_UPDATE_FLAG_BYTES * 8 - 1));
	img_dsp_wb_gain got{};
	ASSERT_EQ(vors_img_dsp_get_wb_gain(&m, &got), 0);
	// The getter still returns the refused block, so the stored input block is replaced even
	// though the sections are not.
	EXPECT_EQ(memcmp(&got, &zero, sizeof(got)), 0);

	// Only pipes 0 and 1 were brought up in up(), so pipe 2 is refused by both the setter and the
	// getter.
	img_dsp_mode decode = mode(2, 0);
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_set_wb_gain(kFd, &decode, &g), -1);
	EXPECT_EQ(vors_img_dsp_get_wb_gain(&decode, &got), -1);
	// A null output block is refused with the error message checked below.
	EXPECT_EQ(vors_img_dsp_get_wb_gain(&m, nullptr), -1);
	std::string t = out.text();
	EXPECT_TRUE(has_msg(t, "[IK][Error]vors_img_dsp_get_wb_gain() ", "p_wb_gains is empty\n"));
}

TEST_F(IkColor, DeferredBlackLevelOnTheStillPipeRefreshesStatistics)
{
	// up(1) turns the deferred black level on; pipe 1 is the still context.
	up(1);
	set_black(1, -256);
	img_dsp_mode m = mode(1, 0);
	// The statistics value is refreshed only when a batch id is set; compare the
	// IMG_DSP_BATCH_NONE call below.
	m.BatchId = 3;
	img_dsp_wb_gain g{4096, 4096, 4096, 4096, 4096};
	ASSERT_EQ(vors_img_dsp_set_wb_gain(kFd, &m, &g), 0);
	uint16_t ae_min = 0;
	vors_img_dsp_3a_get_aaa_stat_pix_value(&ae_min, nullptr, nullptr, nullptr);
	// With static black -256 and unit gains, the statistics minimum becomes 256, the negated black
	// level.
	EXPECT_EQ(ae_min, 256);
	const ik_ctx_body *b = body(1);
	const int16_t want_table[9] = {256, 256, 256, 256, 256, 256, 256, 256, 256};
	EXPECT_EQ(memcmp(b->blk.deferred_black_level_table, want_table, sizeof(want_table)), 0);
	// Word 0 of the black-level section holds the global-offset command once a deferred level is
	// active.
	EXPECT_EQ(word(b, IK_SEC_BLACK_LEVEL, 0), IK_CMD_BLACK_LEVEL_GLOBAL_OFFSET);
	EXPECT_EQ(black_offsets(b), std::vector<uint16_t>(9, 256));
	EXPECT_TRUE(ik_flag_test(b->update_flags, IK_UPD_BLACK_LEVEL));

	/* no batch, or a clamped block: the statistics set-up stays */
	set_black(1, -300);
	m.BatchId = IMG_DSP_BATCH_NONE;
	// Black is now -300, but with no batch the statistics value stays at the earlier 256.
	ASSERT_EQ(vors_img_dsp_set_wb_gain(kFd, &m, &g), 0);
	vors_img_dsp_3a_get_aaa_stat_pix_value(&ae_min, nullptr, nullptr, nullptr);
	EXPECT_EQ(ae_min, 256);
	m.BatchId = 3;
	img_dsp_wb_gain big{0x1000000, 4096, 4096, 4096, 4096};
	{
		StdoutCapture out;
		// A clamped block is stored but does not refresh the statistics either, so ae_min stays
		// 256.
		ASSERT_EQ(vors_img_dsp_set_wb_gain(kFd, &m, &big), IMG_DSP_CLAMPED);
	}
	vors_img_dsp_3a_get_aaa_stat_pix_value(&ae_min, nullptr, nullptr, nullptr);
	EXPECT_EQ(ae_min, 256);
	// A call with a batch id and in-range gains finally picks up the -300 level, giving 300.
	ASSERT_EQ(vors_img_dsp_set_wb_gain(kFd, &m, &g), 0);
	vors_img_dsp_3a_get_aaa_stat_pix_value(&ae_min, nullptr, nullptr, nullptr);
	EXPECT_EQ(ae_min, 300);
}

TEST_F(IkColor, DeferredBlackLevelTable)
{
	// Each case gives a static black level, a gain block and the nine-entry table expected from
	// img_dsp_core_deferred_black_level_table.
	struct Case {
		const char *what;
		int16_t black;
		img_dsp_wb_gain g;
		int16_t want[9];
	} cases[] = {
	    {"unit gains",
	     -256,
	     {4096, 4096, 4096, 4096, 4096},
	     {256, 256, 256, 256, 256, 256, 256, 256, 256}},
	    {"all gains zero", -1000, {0, 0, 0, 0, 0}, {1000, 1000, 1000, 0, 0, 0, 512, 512, 512}},
	    /* red 2x: limit 2^30 / 131072 = 8192 */
	    {"red doubled",
	     -100,
	     {8192, 4096, 6144, 4096, 4096},
	     {100, 100, 100, 200, 100, 150, 100, 100, 100}},
	    {"large gains limit",
	     -2000,
	     {0xFFFFFF, 4096, 4096, 0xFFFFFF, 0xFFFFFF},
	     {0, 0, 0, 0, 0, 0, 512, 512, 512}},
	    {"positive levels",
	     10,
	     {4096, 4096, 4096, 4096, 4096},
	     {-10, -10, -10, -10, -10, -10, -10, -10, -10}},
	    /* the black-level offsets stop at 512 */
	    {"offsets at 512",
	     -512,
	     {4096, 4096, 4096, 4096, 4096},
	     {512, 512, 512, 512, 512, 512, 512, 512, 512}},
	    {"offsets past 512",
	     -513,
	     {4096, 4096, 4096, 4096, 4096},
	     {513, 513, 513, 513, 513, 513, 512, 512, 512}},
	    /* red 64x: limit 2^30 / 4194304 = 256 */
	    {"def_blk1 at its limit",
	     -256,
	     {262144, 4096, 4096, 4096, 4096},
	     {256, 256, 256, 16384, 256, 256, 256, 256, 256}},
	    {"def_blk1 past its limit",
	     -257,
	     {262144, 4096, 4096, 4096, 4096},
	     {256, 256, 256, 16384, 256, 256, 257, 257, 257}},
	};
	// No fixture bring-up is needed, because the table function is called directly on plain
	// arrays.
	for (const auto &c : cases) {
		// Entry 0 is 0 and entries 2 and 3 are positive. Taking the minimum with a negative
		// c.black turns every entry into c.black; for example, with c.black = -256 all four become
		// -256.
		const int16_t black[4] = {0, c.black, 100, 200};
		int16_t black_min[4];
		for (int i = 0; i < 4; i++)
			black_min[i] = black[i] < c.black ? black[i] : c.black;
		// For a positive level the minimum would keep entry 0 at 0, so all four entries are forced
		// to c.black. The table then holds the negated value, -10 for 10.
		if (c.black > 0)
			for (auto &v : black_min)
				v = c.black;
		int16_t t[9];
		img_dsp_core_deferred_black_level_table(black_min, &c.g, t);
		EXPECT_EQ(std::vector<int16_t>(t, t + 9), std::vector<int16_t>(c.want, c.want + 9)) << c.what;
	}
}

TEST_F(IkColor, VideoPipeInHdrSwitchesTheDeferredLevelOff)
{
	// The deferred level is on, and the video pipe is used here rather than the still pipe.
	up(1);
	set_black(0, -256);
	img_dsp_mode m = mode(0, 0);
	img_dsp_wb_gain g{4096, 4096, 4096, 4096, 4096};
	ASSERT_EQ(vors_img_dsp_set_wb_gain(kFd, &m, &g), 0);
	// With FuncMode 0 the video pipe gets the same 256 offsets as the still pipe did.
	EXPECT_EQ(black_offsets(body()), std::vector<uint16_t>(9, 256));
	// In IMG_DSP_FUNC_NO_HDR mode the deferred level, its table and the section's offsets are all
	// cleared to zero.
	m.FuncMode = IMG_DSP_FUNC_NO_HDR;
	ASSERT_EQ(vors_img_dsp_set_wb_gain(kFd, &m, &g), 0);
	const ik_ctx_body *b = body();
	EXPECT_EQ(b->blk.deferred_black_level[0], 0);
	EXPECT_EQ(black_offsets(b), std::vector<uint16_t>(9, 0));
	EXPECT_EQ(
	    std::vector<int16_t>(b->blk.deferred_black_level_table, b->blk.deferred_black_level_table + 9),
	    std::vector<int16_t>(9, 0));
}

/* ---- colour-correction register file ---- */

std::vector<uint8_t> reg_file(uint32_t major, uint32_t minor, uint32_t size = IMG_DSP_CC_REG_SIZE)
{
	// The buffer is always IMG_DSP_CC_REG_SIZE bytes, whatever size the header claims. Bytes from
	// 12 on get an i * 7 pattern so a copy can be compared byte for byte.
	std::vector<uint8_t> f(IMG_DSP_CC_REG_SIZE);
	for (size_t i = 12; i < f.size(); i++)
		f[i] = (uint8_t)(i * 7);
	// The header holds three 32-bit words: major version, minor version and size. Only the size
	// word makes a file malformed, as RegisterFile shows with 18751.
	memcpy(&f[0], &major, 4);
	memcpy(&f[4], &minor, 4);
	memcpy(&f[8], &size, 4);
	return f;
}

TEST_F(IkColor, RegisterFile)
{
	up();
	img_dsp_mode m = mode(0, 0);
	ik_ctx_body *b = body();
	// cc_reg_copy is the context's own copy; the getter later returns this address, not the
	// caller's buffer.
	const uint64_t copy = (uint64_t)(uintptr_t)b->blk.cc_reg_copy;

	// A header size of 18751 is rejected as a format error, and nothing is loaded.
	std::vector<uint8_t> bad = reg_file(2, 1, 18751);
	img_dsp_color_correction_reg r{(uint64_t)(uintptr_t)bad.data()};
	{
		StdoutCapture out;
		EXPECT_EQ(vors_img_dsp_set_color_correction_reg(&m, &r), -1);
		EXPECT_TRUE(has_msg(out.text(), "[IK][Warning]img_dsp_core_process_color_correction_reg() ",
		                    "Color correction reg file format error!\n"));
	}
	EXPECT_EQ(b->blk.cc_reg_loaded, 0);
	EXPECT_FALSE(ik_flag_test(b->update_flags, IK_UPD_CC_REG));
	// The copy's first 16 bytes stay zero, so the header was not written into it.
	EXPECT_EQ(std::vector<uint8_t>(b->blk.cc_reg_copy, b->blk.cc_reg_copy + 16),
	          std::vector<uint8_t>(16, 0));

	/* a 3-D table of 2.0 is loaded */
	const uint32_t v20[2] = {2, 0};
	// Pretends a 3-D table of version 2.0 is loaded by writing its version words and flag directly
	// into the body.
	memcpy(b->blk.cc_table_copy, v20, sizeof(v20));
	b->blk.cc_3d_loaded = 1;
	std::vector<uint8_t> good = reg_file(2, 1);
	r.RegSettingAddr = (uint64_t)(uintptr_t)good.data();
	{
		StdoutCapture out;
		// A register file newer than the loaded 3-D table is still accepted with return 0. It only
		// warns that a new 3-D table is needed.
		EXPECT_EQ(vors_img_dsp_set_color_correction_reg(&m, &r), 0);
		std::string t = out.text();
		const char *head = "[IK][Warning]img_dsp_core_process_color_correction_reg() ";
		EXPECT_TRUE(has_msg(
		    t, head,
		    "Color correction reg file is programmed to Ver 2.1. Current CC_3D version is 2.0\n"));
		EXPECT_TRUE(has_msg(t, head, "         A New CC_3D table is required\n"));
	}
	// The whole file, header included, is copied into the context.
	EXPECT_EQ(memcmp(b->blk.cc_reg_copy, good.data(), good.size()), 0);
	EXPECT_EQ(b->blk.cc_reg_loaded, 1);
	EXPECT_TRUE(ik_flag_test(b->update_flags, IK_UPD_CC_REG));
	img_dsp_color_correction_reg got{};
	ASSERT_EQ(vors_img_dsp_get_color_correction_reg(&m, &got), 0);
	EXPECT_EQ(got.RegSettingAddr, copy);

	// Each case is a refused call: a null address on the video pipe, and a good file on a pipe
	// that was never brought up.
	struct Refusal {
		uint64_t addr;
		uint32_t pipe;
		const char *msg;
	} refusals[] = {
	    {0, 0, "reg_setting_addr is NULL in img_dsp_core_check_set_color_correction_reg\n\n"},
	    {(uint64_t)(uintptr_t)good.data(), 2, ""},
	};
	for (const auto &c : refusals) {
		img_dsp_mode pm = mode(c.pipe, 0);
		img_dsp_color_correction_reg rr{c.addr};
		StdoutCapture out;
		EXPECT_EQ(vors_img_dsp_set_color_correction_reg(&pm, &rr), -1) << c.msg;
		// For the pipe-2 case the message is empty, and find("") always returns 0, so only the -1
		// is checked there.
		EXPECT_NE(out.text().find(c.msg), std::string::npos) << c.msg;
	}
}

TEST_F(IkColor, RegisterFileAgainstTheHighIsoTable)
{
	up();
	img_dsp_mode m = mode(1, 0);
	ik_ctx_body *b = body(1);
	// A high-ISO 3-D table of version 3.0, with word 2 set to 1, is marked loaded on the still
	// pipe.
	const uint32_t hiso[3] = {3, 0, 1};
	memcpy(b->blk.cc_hiso_table, hiso, sizeof(hiso));
	b->blk.cc_hiso_3d_loaded = 1;
	struct Case {
		uint32_t minor;
		bool warned;
	} cases[] = {{0, false}, {1, true}};
	for (const auto &c : cases) {
		std::vector<uint8_t> f = reg_file(3, c.minor);
		img_dsp_color_correction_reg r{(uint64_t)(uintptr_t)f.data()};
		StdoutCapture out;
		EXPECT_EQ(vors_img_dsp_set_color_correction_reg(&m, &r), 0);
		EXPECT_EQ(out.text().find("A New HISO CC_3D table is required") != std::string::npos,
		          c.warned);
	}
}

/* ---- tone curve ---- */

uint32_t rd32(const uint8_t *p)
{
	// memcpy avoids an unaligned or type-punned read from the byte table.
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

TEST_F(IkColor, ToneCurvePackedIntoTheBuiltConfiguration)
{
	up();
	img_dsp_mode m = mode(0, 0);
	// Entry 0 stays all zero, so its packed word is expected to be 0.
	img_dsp_tone_curve t{};
	t.ToneCurveRed[1] = 1;
	t.ToneCurveGreen[1] = 2;
	t.ToneCurveBlue[1] = 3;
	t.ToneCurveRed[2] = 1023;
	t.ToneCurveGreen[2] = 0;
	t.ToneCurveBlue[2] = 1023;
	img_dsp_update_list list{};
	// The core check is called directly so the update list can be inspected.
	ASSERT_EQ(img_dsp_core_check_set_tone_curve(&m, &t, &list), 0);
	/* no 3-D table yet: the section is not complete */
	EXPECT_EQ(list.entry[0].valid, 0u);
	EXPECT_TRUE(ik_flag_test(body()->update_flags, IK_UPD_TONE_CURVE));
	build();
	// Each entry packs red in the low 10 bits, green at bit 10 and blue at bit 20. Entry 1 is 1 |
	// 2 << 10 | 3 << 20 = 0x00300801, and entry 2 is 1023 | 0 | 1023 << 20 = 0x3FF003FF.
	const uint8_t *slot6 = table_block() + 78636;
	EXPECT_EQ(rd32(slot6), 0u);
	EXPECT_EQ(rd32(slot6 + 4), 0x00300801u);
	EXPECT_EQ(rd32(slot6 + 8), 0x3FF003FFu);

	// Marking a 3-D table as loaded makes the same call complete the section. The entry then
	// points at the colour-correction section of the body.
	body()->blk.cc_3d_loaded = 1;
	ASSERT_EQ(img_dsp_core_check_set_tone_curve(&m, &t, &list), 0);
	EXPECT_EQ(list.entry[0].valid, 1u);
	EXPECT_EQ(list.entry[0].section, (void *)&body()->sec[IK_SEC_CC]);
}

TEST_F(IkColor, ToneCurveClampsAndRefusals)
{
	struct Case {
		// Each case puts one out-of-range value into one curve at one index; everything else stays
		// zero.
		unsigned curve; /* 0 red, 1 green, 2 blue */
		unsigned index;
		uint16_t value;
		const char *msg;
	} cases[] = {
	    {1, 7, 1024, "ToneCurveGreen[7] 1024 should be within [0:1023] in SetToneCurve\n\n"},
	    {0, 0, 0xFFFF, "ToneCurveRed[0] 65535 should be within [0:1023] in SetToneCurve\n\n"},
	    {2, 255, 2000, "ToneCurveBlue[255] 2000 should be within [0:1023] in SetToneCurve\n\n"},
	};
	up();
	for (const auto &c : cases) {
		// The clamp cases run on the still pipe; the null refusals below use the video pipe.
		img_dsp_mode m = mode(1, 0);
		img_dsp_tone_curve t{};
		uint16_t *curves[3] = {t.ToneCurveRed, t.ToneCurveGreen, t.ToneCurveBlue};
		curves[c.curve][c.index] = c.value;
		StdoutCapture out;
		EXPECT_EQ(vors_img_dsp_set_tone_curve(kFd, &m, &t), IMG_DSP_CLAMPED) << c.msg;
		EXPECT_TRUE(has_msg(out.text(), "[IK][Warning]img_dsp_core_check_set_tone_curve() ", c.msg))
		    << c.msg;
		img_dsp_tone_curve got{};
		ASSERT_EQ(vors_img_dsp_get_tone_curve(&m, &got), 0);
		uint16_t *got_curves[3] = {got.ToneCurveRed, got.ToneCurveGreen, got.ToneCurveBlue};
		// A value over 1023 is stored as 1023, including 65535.
		EXPECT_EQ(got_curves[c.curve][c.index], 1023) << c.msg;
	}

	img_dsp_mode m = mode(0, 0);
	// Clears the flags and snapshots the sections so the null calls can be shown to change
	// nothing.
	memset(body()->update_flags, 0, IK_UPDATE_FLAG_BYTES);
	std::vector<uint8_t> before = sections(0);
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_set_tone_curve(kFd, &m, nullptr), -1);
	EXPECT_EQ(vors_img_dsp_get_tone_curve(&m, nullptr), -1);
	std::string text = out.text();
	EXPECT_TRUE(has_msg(text, "[IK][Error]img_dsp_core_check_set_tone_curve() ",
	                    "p_tone_curve is NULL in img_dsp_core_check_set_tone_curve\n\n"));
	EXPECT_TRUE(has_msg(text, "[IK][Error]vors_img_dsp_get_tone_curve() ", "p_tone_curve is empty\n"));
	EXPECT_EQ(sections(0), before);
	EXPECT_FALSE(ik_flag_test(body()->update_flags, IK_UPD_TONE_CURVE));
}

/* ---- colour correction ---- */

std::vector<uint8_t> cc_table(uint32_t major, uint32_t minor, uint32_t word2 = 0)
{
	// The table is always IMG_DSP_CC_TABLE_SIZE bytes with a 12-byte header: major, minor and a
	// third word. The third word set to 1 sends a table to the still pipe's high-ISO store (see
	// ColorCorrectionSecondaryStoreOnTheStillPipe).
	std::vector<uint8_t> t(IMG_DSP_CC_TABLE_SIZE);
	for (size_t i = 12; i < t.size(); i++)
		t[i] = (uint8_t)(i * 13 + 5);
	memcpy(&t[0], &major, 4);
	memcpy(&t[4], &minor, 4);
	memcpy(&t[8], &word2, 4);
	return t;
}

TEST_F(IkColor, ColorCorrectionRefusalsChangeNothing)
{
	up();
	img_dsp_mode m = mode(0, 0);
	ik_ctx_body *b = body();
	std::vector<uint8_t> t12 = cc_table(1, 2);
	img_dsp_color_correction cc{(uint64_t)(uintptr_t)t12.data()};
	// reg_first loads a version 1.3 register file before the call. The case without one is listed
	// first, before any case loads a file.
	struct Case {
		bool reg_first;
		img_dsp_color_correction block;
		const char *msg;
	} cases[] = {
	    {false, cc, "Please input color correction reg file first!\n"},
	    {true, cc,
	     "Color correction reg file/3D file version mismatch! CC_reg ver 1.3 and CC_3D ver 1.2\n"},
	    {true, {0}, "matrix_threed_table_addr is NULL in img_dsp_core_check_set_color_correction\n\n"},
	};
	for (const auto &c : cases) {
		if (c.reg_first) {
			std::vector<uint8_t> f = reg_file(1, 3);
			img_dsp_color_correction_reg r{(uint64_t)(uintptr_t)f.data()};
			ASSERT_EQ(vors_img_dsp_set_color_correction_reg(&m, &r), 0);
		}
		memset(b->update_flags, 0, IK_UPDATE_FLAG_BYTES);
		std::vector<uint8_t> before = sections(0);
		// Snapshots the stored table copy to prove a refused call does not overwrite it.
		std::vector<uint8_t> copy(b->blk.cc_table_copy, b->blk.cc_table_copy + IMG_DSP_CC_TABLE_SIZE);
		img_dsp_color_correction block = c.block;
		StdoutCapture out;
		EXPECT_EQ(vors_img_dsp_set_color_correction(kFd, &m, &block), -1) << c.msg;
		EXPECT_NE(out.text().find(c.msg), std::string::npos) << c.msg;
		EXPECT_EQ(sections(0), before) << c.msg;
		EXPECT_EQ(
		    std::vector<uint8_t>(b->blk.cc_table_copy, b->blk.cc_table_copy + IMG_DSP_CC_TABLE_SIZE),
		    copy)
		    << c.msg;
		EXPECT_FALSE(ik_flag_test(b->update_flags, IK_UPD_COLOR_CORRECTION)) << c.msg;
		// No refusal marks a 3-D table as loaded.
		EXPECT_EQ(b->blk.cc_3d_loaded, 0) << c.msg;
	}
}

TEST_F(IkColor, ColorCorrectionGoldenTables)
{
	up();
	img_dsp_mode m = mode(0, 0);
	std::vector<uint8_t> f = reg_file(1, 3);
	img_dsp_color_correction_reg r{(uint64_t)(uintptr_t)f.data()};
	ASSERT_EQ(vors_img_dsp_set_color_correction_reg(&m, &r), 0);
	std::vector<uint8_t> t = cc_table(1, 3);
	img_dsp_color_correction cc{(uint64_t)(uintptr_t)t.data()};
	img_dsp_update_list list{};
	// Versions 1.3 match, so the table is accepted. The core check is called directly to inspect
	// the update list.
	ASSERT_EQ(img_dsp_core_check_set_color_correction(&m, &cc, &list), 0);
	/* no tone curve yet: the section is not complete */
	EXPECT_EQ(list.entry[0].valid, 0u);
	ik_ctx_body *b = body();
	EXPECT_TRUE(ik_flag_test(b->update_flags, IK_UPD_COLOR_CORRECTION));
	// The section's first five words after loading, as checked below.
	EXPECT_EQ(word(b, IK_SEC_CC, 0), 0u);
	EXPECT_EQ(word(b, IK_SEC_CC, 1), 1u);
	EXPECT_EQ(word(b, IK_SEC_CC, 2), 0x10000u);
	EXPECT_EQ(word(b, IK_SEC_CC, 3), 0x10000u);
	EXPECT_EQ(word(b, IK_SEC_CC, 4), 0x10000u);
	build();
	const uint8_t *blk = table_block();
	// The 3-D payload starts 128 bytes into the caller's table. The register payload starts after
	// the 12-byte header of the file.
	EXPECT_EQ(memcmp(blk + 62252, t.data() + 128, IK_CC_3D_TBL_SIZE), 0);
	EXPECT_EQ(memcmp(blk + 59948, f.data() + 12, IK_CC_REG_TBL_SIZE), 0);

	img_dsp_color_correction got{};
	ASSERT_EQ(vors_img_dsp_get_color_correction(&m, &got), 0);
	// As with the register file, the getter returns the context's copy, not the caller's buffer.
	EXPECT_EQ(got.MatrixThreeDTableAddr, (uint64_t)(uintptr_t)b->blk.cc_table_copy);
	EXPECT_EQ(memcmp(b->blk.cc_table_copy, t.data(), t.size()), 0);

	/* with the tone curve loaded the section is complete */
	img_dsp_tone_curve tc{};
	// An all-zero tone curve is enough to satisfy the section's second requirement.
	ASSERT_EQ(vors_img_dsp_set_tone_curve(kFd, &m, &tc), 0);
	ASSERT_EQ(img_dsp_core_check_set_color_correction(&m, &cc, &list), 0);
	EXPECT_EQ(list.entry[0].valid, 1u);

	/* the DSP's own 3-D table as input */
	uint8_t *own = (uint8_t *)(uintptr_t)region_->user() +
	               (word(b, IK_SEC_CC, IK_SECW_CC_3D) - region_->phys_addr());
	const uint32_t head[3] = {1, 3, 0};
	memcpy(own - 128, head, sizeof(head));
	uint8_t *reg_tbl = (uint8_t *)(uintptr_t)region_->user() +
	                   (word(b, IK_SEC_CC, IK_SECW_CC_REG) - region_->phys_addr());
	// Snapshots the DSP-side register table so the refusal can be shown to leave it untouched.
	std::vector<uint8_t> reg_before(reg_tbl, reg_tbl + IK_CC_REG_TBL_SIZE);
	img_dsp_color_correction inner{(uint64_t)(uintptr_t)(own - 128)};
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_set_color_correction(kFd, &m, &inner), -1);
	EXPECT_NE(out.text().find("Using IMGDSP interal memory as Color correction input is not allowed!\n"),
	          std::string::npos);
	// Neither the stored copy nor the DSP-side register table changes on this refusal.
	EXPECT_EQ(memcmp(b->blk.cc_table_copy, t.data(), t.size()), 0);
	EXPECT_EQ(std::vector<uint8_t>(reg_tbl, reg_tbl + IK_CC_REG_TBL_SIZE), reg_before);
}

TEST_F(IkColor, ColorCorrectionSecondaryStoreOnTheStillPipe)
{
	up();
	img_dsp_mode m = mode(1, 0);
	// Version 4.0 register file on the still pipe, matching the 4.0 table below.
	std::vector<uint8_t> f = reg_file(4, 0);
	img_dsp_color_correction_reg r{(uint64_t)(uintptr_t)f.data()};
	ASSERT_EQ(vors_img_dsp_set_color_correction_reg(&m, &r), 0);
	ik_ctx_body *b = body(1);
	memset(b->update_flags, 0, IK_UPDATE_FLAG_BYTES);
	std::vector<uint8_t> before = sections(1);
	// The third header word is set to 1, and the table goes to the high-ISO store.
	std::vector<uint8_t> t = cc_table(4, 0, 1);
	img_dsp_color_correction cc{(uint64_t)(uintptr_t)t.data()};
	ASSERT_EQ(vors_img_dsp_set_color_correction(kFd, &m, &cc), 0);
	// Storing to the high-ISO copy touches no section and raises no colour-correction flag.
	EXPECT_EQ(sections(1), before);
	EXPECT_FALSE(ik_flag_test(b->update_flags, IK_UPD_COLOR_CORRECTION));
	EXPECT_EQ(b->blk.cc_hiso_3d_loaded, 1);
	EXPECT_EQ(b->blk.cc_3d_loaded, 0);
	EXPECT_EQ(memcmp(b->blk.cc_hiso_table, t.data(), t.size()), 0);
}

/* ---- chroma median and variable range ---- */

TEST_F(IkColor, ChromaMedianTablesOfABuiltConfiguration)
{
	struct Case {
		const char *what;
		img_dsp_chroma_median_filter in;
		// Only the Cb words 0 to 2 are checked for every case; all also requires all 24 words to
		// equal word 0.
		std::vector<uint16_t> cb_words; /* words 0-2 */
		bool all;                       /* every word equals word 0 */
	} cases[] = {
	    {"rounded mean of rows 1 and 2",
	     {1, 128, 128, 0, 0, 256, 256, {}},
	     {0x7FBA, 0x7B4E, 0x760A},
	     false},
	    {"strongest", {1, 256, 256, 0, 0, 256, 256, {}}, {0x7FFF, 0x7FFF, 0x7FFF}, true},
	    {"fixed coefficients", {1, 200, 17, 5, 5, 0, 0, {}}, {0x14A5, 0x14A5, 0x14A5}, true},
	    {"adaptive zero", {1, 0, 0, 9, 9, 256, 256, {}}, {0, 0, 0}, true},
	    {"off", {0, 256, 256, 31, 31, 256, 256, {}}, {0, 0, 0}, true},
	};
	up();
	for (const auto &c : cases) {
		img_dsp_mode m = mode(0, 0);
		img_dsp_chroma_median_filter f = c.in;
		ASSERT_EQ(vors_img_dsp_set_chroma_median_filter(kFd, &m, &f), 0) << c.what;
		const uint8_t *main = build();
		// The video pipe's coefficient words are read from the built configuration's table block.
		const uint8_t *k = table_block() + 81196;
		uint16_t w[24];
		memcpy(w, k, sizeof(w));
		EXPECT_EQ(std::vector<uint16_t>(w, w + 3), c.cb_words) << c.what;
		if (c.all) {
			EXPECT_EQ(std::vector<uint16_t>(w, w + 24), std::vector<uint16_t>(24, w[0]))
			    << c.what;
		}
		uint16_t use;
		memcpy(&use, main + 356 + offsetof(ik_liso_liso, use_flags), 2);
		// Bit 9 of the use flags follows Enable.
		EXPECT_EQ((use >> 9) & 1u, c.in.Enable ? 1u : 0u) << c.what;
		const uint8_t *sec = (const uint8_t *)body()->sec[IK_SEC_CHROMA_MEDIAN].word;
		uint16_t head[2];
		memcpy(head, sec + 4, 4);
		EXPECT_EQ(head[0], 0u) << c.what;
		// The second 16-bit value in the section header is 2 when enabled and 0 when off; the
		// first is always 0.
		EXPECT_EQ(head[1], c.in.Enable ? 2u : 0u) << c.what;
		uint16_t consts[8];
		memcpy(consts, sec + 12, sizeof(consts));
		// Eight 16-bit constants that do not depend on the input block.
		const uint16_t want[8] = {33, 81, 33, 81, 40, 130, 40, 130};
		EXPECT_EQ(memcmp(consts, want, sizeof(want)), 0) << c.what;
	}
}

/* Each plane's coefficients come from its own strengths and amount: the
 * words of c[18g .. 18g+8] hold Cb's, those of c[18g+9 .. 18g+17] Cr's. */
TEST_F(IkColor, ChromaMedianEachPlaneFromItsOwnFields)
{
	struct Case {
		const char *what;
		img_dsp_chroma_median_filter in;
		uint32_t cb, cr; /* the coefficient of every position */
	} cases[] = {
	    {"fixed coefficients", {1, 0, 0, 3, 7, 0, 0, {}}, 3, 7},
	    /* S 256: v = 31; A 64: (192 * 3 + 64 * 31 + 128) >> 8 = 10;
	     * A 192: (64 * 7 + 192 * 31 + 128) >> 8 = 25 */
	    {"adaptive amounts", {1, 256, 256, 3, 7, 64, 192, {}}, 10, 25},
	    /* S 0 gives row 0, all 0; S 256 row 3, all 31 */
	    {"adaptive strengths", {1, 256, 0, 0, 0, 256, 256, {}}, 31, 0},
	};
	up();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The still pipe is used, so the coefficient words are read from the context rather than a
		// built configuration.
		img_dsp_mode m = mode(1, 0);
		img_dsp_chroma_median_filter f = c.in;
		ASSERT_EQ(vors_img_dsp_set_chroma_median_filter(kFd, &m, &f), 0);
		/* the still pipe's tables lie in its context */
		img_dsp_ctx_id cid{1, 0, {}};
		void *ctx = nullptr;
		ASSERT_EQ(img_dsp_core_utility_get_context(&cid, &ctx), 0);
		const uint8_t *k = (const uint8_t *)ctx + IK_STILL_CHROMA_MEDIAN_K;
		uint16_t w[24];
		memcpy(w, k, sizeof(w));
		for (uint32_t i = 0; i < 24; i++) {
			// Words are grouped by threes: words 0-2 are Cb, 3-5 Cr, 6-8 Cb and so on. So (i / 3)
			// % 2 picks the plane; word 4 gives 1, which is Cr.
			uint32_t v = (i / 3) % 2 ? c.cr : c.cb;
			// Each word repeats the 5-bit coefficient three times, at bits 0, 5 and 10.
			EXPECT_EQ(w[i], v | v << 5 | v << 10) << "word " << i;
		}
	}
}

TEST_F(IkColor, ChromaMedianClamps)
{
	struct Case {
		img_dsp_chroma_median_filter in;
		// stored is the whole block the getter should return after clamping just the one field.
		img_dsp_chroma_median_filter stored;
		const char *msg;
	} cases[] = {
	    {{2, 0, 0, 0, 0, 0, 0, {}}, {1, 0, 0, 0, 0, 0, 0, {}}, "enable=2 should be within [0:1] in "},
	    {{-1, 0, 0, 0, 0, 0, 0, {}}, {1, 0, 0, 0, 0, 0, 0, {}}, "enable=-1 should be within [0:1] in "},
	    {{1, 257, 0, 0, 0, 0, 0, {}},
	     {1, 256, 0, 0, 0, 0, 0, {}},
	     "CbAdaptiveStrength=257 should be within [0:256] in "},
	    {{1, 0, 300, 0, 0, 0, 0, {}},
	     {1, 0, 256, 0, 0, 0, 0, {}},
	     "CrAdaptiveStrength=300 should be within [0:256] in "},
	    {{1, 0, 0, 32, 0, 0, 0, {}},
	     {1, 0, 0, 31, 0, 0, 0, {}},
	     "CbNonAdaptiveStrength=32 should be within [0:31] in "},
	    {{1, 0, 0, 0, 255, 0, 0, {}},
	     {1, 0, 0, 0, 31, 0, 0, {}},
	     "CrNonAdaptiveStrength=255 should be within [0:31] in "},
	    {{1, 0, 0, 0, 0, 999, 0, {}},
	     {1, 0, 0, 0, 0, 256, 0, {}},
	     "CbAdaptiveAmount=999 should be within [0:256] in "},
	    {{1, 0, 0, 0, 0, 0, 257, {}},
	     {1, 0, 0, 0, 0, 0, 256, {}},
	     "CrAdaptiveAmount=257 should be within [0:256] in "},
	};
	up();
	for (const auto &c : cases) {
		img_dsp_mode m = mode(0, 0);
		img_dsp_chroma_median_filter f = c.in;
		StdoutCapture out;
		// Every case is clamped, not refused, so the call returns IMG_DSP_CLAMPED and the clamped
		// block is stored.
		EXPECT_EQ(vors_img_dsp_set_chroma_median_filter(kFd, &m, &f), IMG_DSP_CLAMPED) << c.msg;
		EXPECT_TRUE(
		    has_msg(out.text(), "[IK][Warning]img_dsp_core_check_set_chroma_median_filter() ", c.msg))
		    << c.msg;
		img_dsp_chroma_median_filter got{};
		ASSERT_EQ(vors_img_dsp_get_chroma_median_filter(&m, &got), 0);
		EXPECT_EQ(memcmp(&got, &c.stored, sizeof(got)), 0) << c.msg;
	}
}

TEST_F(IkColor, VariableRange)
{
	struct Case {
		// Each case gives an input block, the expected return and the expected message; a null
		// message marks a valid block.
		img_dsp_variable_range in;
		int rc;
		const char *msg;
	} cases[] = {
	    {{96, 0, {}}, -1, "[Error] max_chroma_radius = 96 should be equal to 32/64/128 in "},
	    {{64, 2, {}}, -1, "[Warning] inside_fpn_flag=2 should be equal to 0/1 in "},
	    {{0, 5, {}}, -1, "[Warning] inside_fpn_flag=5 should be equal to 0/1 in "},
	    {{64, 1, {7, 9}}, 0, nullptr},
	};
	up();
	for (const auto &c : cases) {
		img_dsp_mode m = mode(0, 0);
		// Clears the flags and saves the stored block so a refusal can be shown to leave both
		// untouched.
		memset(body()->update_flags, 0, IK_UPDATE_FLAG_BYTES);
		img_dsp_variable_range before = body()->blk.variable_range;
		img_dsp_variable_range v = c.in;
		StdoutCapture out;
		EXPECT_EQ(vors_img_dsp_set_variable_range(&m, &v), c.rc);
		const img_dsp_variable_range &now = body()->blk.variable_range;
		if (c.msg) {
			EXPECT_TRUE(
			    has_msg(out.text(), "[IK][Error]img_dsp_core_check_set_variable_range() ", c.msg))
			    << c.msg;
			EXPECT_EQ(memcmp(&now, &before, sizeof(now)), 0) << c.msg;
			EXPECT_FALSE(ik_flag_test(body()->update_flags, IK_UPD_VARIABLE_RANGE)) << c.msg;
		} else {
			// A valid block is stored whole, including the trailing {7, 9} fields.
			EXPECT_EQ(memcmp(&now, &c.in, sizeof(now)), 0);
			EXPECT_TRUE(ik_flag_test(body()->update_flags, IK_UPD_VARIABLE_RANGE));
		}
	}
	/* both wrong: both messages */
	img_dsp_mode m = mode(0, 0);
	img_dsp_variable_range v{100, 3, {}};
	StdoutCapture out;
	// Both fields are checked before returning, so both messages appear in one call.
	EXPECT_EQ(vors_img_dsp_set_variable_range(&m, &v), -1);
	std::string t = out.text();
	EXPECT_NE(t.find("max_chroma_radius = 100"), std::string::npos);
	EXPECT_NE(t.find("inside_fpn_flag=3"), std::string::npos);
}

/* ---- chroma filter ---- */

TEST_F(IkColor, ChromaFilterGoldenBytesOfABuiltConfiguration)
{
	up();
	img_dsp_mode m = mode(0, 0);
	// Sets a valid variable range before the chroma filter is configured.
	img_dsp_variable_range v{64, 0, {}};
	ASSERT_EQ(vors_img_dsp_set_variable_range(&m, &v), 0);
	// The fake ioctl writes 2 into the first reply byte for this one request. The test then checks
	// that it becomes the context's encode mode.
	RecordingIoctl::reply = [](unsigned long req, void *arg) {
		if (req == 0xC0085616ul)
			((uint8_t *)arg)[0] = 2;
	};
	// The reply payload is 36 bytes for this query. Both the reply hook and the size are restored
	// after the checks so build() sees the defaults.
	RecordingIoctl::payload_size = 36;
	img_dsp_chroma_filter f{1, 40, 50, 0, 24, 256, 192, {}};
	ASSERT_EQ(vors_img_dsp_set_chroma_filter(kFd, &m, &f), 0);
	ASSERT_EQ(RecordingIoctl::calls.size(), 1u);
	EXPECT_EQ(RecordingIoctl::calls[0].fd, kFd);
	EXPECT_EQ(RecordingIoctl::calls[0].request, 0xC0085616ul);
	std::vector<uint8_t> query(36, 0);
	// The query goes out as 36 bytes with 0xFF in the first byte and zeros in the rest.
	query[0] = 0xFF;
	EXPECT_EQ(RecordingIoctl::calls[0].payload, query);
	img_dsp_ctx_id cid{0, 0, {}};
	void *ctx = nullptr;
	ASSERT_EQ(img_dsp_core_utility_get_context(&cid, &ctx), 0);
	EXPECT_EQ(((ik_ctx_head *)ctx)->encode_mode, 2);
	RecordingIoctl::reply = nullptr;
	RecordingIoctl::payload_size = sizeof(qvd_multi_chan_cfg);
	RecordingIoctl::calls.clear();

	const uint8_t *main = build();
	const uint8_t want[8] = {0x40, 0x00, 0x28, 0x32, 0x18, 0x00, 0x00, 0x01};
	// The chroma filter's bytes lie 136 bytes into the block at offset 356 in main.
	EXPECT_EQ(memcmp(main + 356 + 136, want, 8), 0);
	const uint8_t *sec = (const uint8_t *)body()->sec[IK_SEC_CHROMA_FILTER].word;
	const uint8_t want_sec[20] = {1, 64, 2, 0, 40, 0, 50, 0, 2, 0, 5, 0, 0, 0, 0, 0, 63, 0, 63, 0};
	EXPECT_EQ(memcmp(sec + 4, want_sec, 20), 0);
}

TEST_F(IkColor, ChromaFilterClampsAndShifts)
{
	struct Case {
		img_dsp_chroma_filter in;
		int rc;
		const char *msg;
		// radius is the value the getter returns; sec_radius is byte 5 of the section, which
		// differs from it (192 is written as 128, and 100 as 32).
		uint16_t radius; /* stored */
		uint8_t sec_radius;
		// The two 16-bit values at byte 12 of the section for Cb and Cr. They are 0 for 0 and 7, 1
		// for 8, 15 and 16, 2 for 24, and 5 for 256 or a clamped 300.
		uint16_t shift_cb, shift_cr;
	} cases[] = {
	    {{1, 0, 0, 0, 7, 8, 16, {}},
	     IMG_DSP_CLAMPED,
	     "Radius=16 should be one of  [32:192] in ",
	     32,
	     32,
	     0,
	     1},
	    {{1, 0, 0, 0, 24, 256, 200, {}},
	     IMG_DSP_CLAMPED,
	     "Radius=200 should be one of  [32:192] in ",
	     192,
	     128,
	     2,
	     5},
	    {{3, 0, 0, 0, 0, 0, 64, {}},
	     IMG_DSP_CLAMPED,
	     "Enable=3 should be within [0:1] in ",
	     64,
	     64,
	     0,
	     0},
	    {{1, 0, 0, 0, 300, 0, 64, {}},
	     IMG_DSP_CLAMPED,
	     "OriginalBlendStrengthCb = 300 should be within [0:256] in ",
	     64,
	     64,
	     5,
	     0},
	    {{1, 0, 0, 0, 0, 257, 64, {}},
	     IMG_DSP_CLAMPED,
	     "OriginalBlendStrengthCr = 257 should be within [0:256] in ",
	     64,
	     64,
	     0,
	     5},
	    {{0, 9, 9, 0, 15, 16, 100, {}}, 0, nullptr, 100, 32, 1, 1},
	};
	up();
	for (const auto &c : cases) {
		img_dsp_mode m = mode(0, 0);
		img_dsp_chroma_filter f = c.in;
		StdoutCapture out;
		// Every case is accepted, clamped or not; there is no refusal among them.
		EXPECT_EQ(vors_img_dsp_set_chroma_filter(kFd, &m, &f), c.rc);
		std::string t = out.text();
		if (c.msg) {
			EXPECT_TRUE(has_msg(t, "[IK][Warning]img_dsp_core_process_chroma_filter() ", c.msg))
			    << c.msg;
		}
		img_dsp_chroma_filter got{};
		ASSERT_EQ(vors_img_dsp_get_chroma_filter(&m, &got), 0);
		EXPECT_EQ(got.Radius, c.radius);
		const uint8_t *sec = (const uint8_t *)body()->sec[IK_SEC_CHROMA_FILTER].word;
		EXPECT_EQ(sec[5], c.sec_radius);
		uint16_t shifts[2];
		memcpy(shifts, sec + 12, 4);
		EXPECT_EQ(shifts[0], c.shift_cb);
		EXPECT_EQ(shifts[1], c.shift_cr);
	}
	/* no block: refused after the query */
	img_dsp_mode m = mode(0, 0);
	StdoutCapture out;
	// A null block still sends the query first, then is refused with -1.
	EXPECT_EQ(vors_img_dsp_set_chroma_filter(kFd, &m, nullptr), -1);
	EXPECT_TRUE(has_msg(out.text(), "[IK][Error]img_dsp_core_process_chroma_filter() ",
	                    "p_chroma_filter is NULL in img_dsp_core_process_chroma_filter\n\n"));
}

/* ---- chroma scale ---- */

TEST_F(IkColor, ChromaScaleGoldenBytesOfABuiltConfiguration)
{
	struct Case {
		// enb is the enable to set; want is the 20 golden bytes expected for it.
		uint8_t enb;
		uint8_t want[20];
	} cases[] = {
	    {1, {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0xD4, 0xFF, 0xE3, 0, 0xB3, 0, 0xA5, 0xFF, 0, 0}},
	    {0, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0xD4, 0xFF, 0xE4, 0, 0xB4, 0, 0xA4, 0xFF, 0, 0}},
	};
	up();
	for (const auto &c : cases) {
		img_dsp_mode m = mode(0, 0);
		img_dsp_chroma_scale cs{};
		cs.Enb = c.enb;
		// Every gain is 32 * i, at most 32 * 127 = 4064, which stays inside [0:4095].
		for (uint16_t i = 0; i < 128; i++)
			cs.GainCurve[i] = (uint16_t)(32 * i);
		ASSERT_EQ(vors_img_dsp_set_chroma_scale(kFd, &m, &cs), 0);
		EXPECT_TRUE(ik_flag_test(body()->update_flags, IK_UPD_CHROMA_SCALE));
		const uint8_t *main = build();
		// The chroma-scale bytes lie 84 bytes into the colour block at offset 188; the two cases
		// differ in enable and in four of the coefficient bytes.
		EXPECT_EQ(memcmp(main + 188 + 84, c.want, 20), 0) << (int)c.enb;
		uint16_t gains[128];
		memcpy(gains, table_block() + 59692, sizeof(gains));
		// The whole gain curve is copied unchanged into the table block.
		for (uint16_t i = 0; i < 128; i++)
			EXPECT_EQ(gains[i], 32 * i);
	}
}

TEST_F(IkColor, ChromaScaleClamps)
{
	up();
	img_dsp_mode m = mode(1, 0);
	img_dsp_chroma_scale cs{};
	cs.Enb = 2;
	cs.GainCurve[5] = 4096;
	cs.GainCurve[127] = 0xFFFF;
	StdoutCapture out;
	// Three fields are out of range in one call; each gets its own warning, and the call returns
	// IMG_DSP_CLAMPED once.
	EXPECT_EQ(vors_img_dsp_set_chroma_scale(kFd, &m, &cs), IMG_DSP_CLAMPED);
	std::string t = out.text();
	const char *head = "[IK][Warning]img_dsp_core_check_set_chroma_scale() ";
	EXPECT_TRUE(has_msg(t, head, "Enb=2 should be within [0:1] in "));
	EXPECT_TRUE(has_msg(t, head, "GainCurve[5]=4096 should be within [0:4095] in "));
	EXPECT_TRUE(has_msg(t, head, "GainCurve[127]=65535 should be within [0:4095] in "));
	img_dsp_chroma_scale got{};
	ASSERT_EQ(vors_img_dsp_get_chroma_scale(&m, &got), 0);
	// An enable of 2 is stored as 1, and gains over 4095 are stored as 4095.
	EXPECT_EQ(got.Enb, 1);
	EXPECT_EQ(got.GainCurve[5], 4095);
	EXPECT_EQ(got.GainCurve[127], 4095);
	int16_t w[6];
	// The six 16-bit values 12 bytes into the still pipe's chroma-scale section, which the setter
	// writes.
	memcpy(w, (const uint8_t *)body(1)->sec[IK_SEC_CHROMA_SCALE].word + 12, sizeof(w));
	EXPECT_EQ(std::vector<int16_t>(w, w + 6), (std::vector<int16_t>{0, -44, 227, 179, -91, 0}));
	// A null block is refused with -1, and the messages are not checked.
	EXPECT_EQ(vors_img_dsp_set_chroma_scale(kFd, &m, nullptr), -1);
}

} // namespace
