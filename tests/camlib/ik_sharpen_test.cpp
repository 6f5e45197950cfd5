/* The shared FIR and level checks of the sharpen-noise families. */
#include "ik_context.h"
#include "ik_ctx.h"
#include "ik_sharpen.h"
#include "ik_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>

using iktest::has_msg;
using iktest::IkFixture;
using iktest::StdoutCapture;

namespace
{

// Runs the shared FIR and level checkers directly on local blocks, with no kernel context. The
// proc and block names passed in reappear in each message.
class IkSharpenCheck : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		iktest::register_host_functions();
	}
	// Every bounded field at its upper bound: specify 4, the strengths and per-direction values
	// 256, and all 9 x 25 coefficients 1023. A case pushes one field past its bound, and the clamp
	// brings it back to exactly this block.
	static img_dsp_fir fir_at_max()
	{
		img_dsp_fir f{};
		f.specify = 4;
		f.strength_iso = f.strength_dir = 256;
		for (int i = 0; i < 9; i++) {
			f.per_dir_fir_iso_strengths[i] = f.per_dir_fir_dir_strengths[i] =
			    f.per_dir_fir_dir_amounts[i] = 256;
			for (int k = 0; k < 25; k++)
				f.coefs[i][k] = 1023;
		}
		return f;
	}
};

// Each case moves one field out of range. The checker must answer IMG_DSP_CLAMPED, print that
// field's message and leave the block equal to want.
TEST_F(IkSharpenCheck, FirChecksClampAndReport)
{
	const char *fn = "[IK][Warning]img_dsp_core_check_sharpen_noise_sharpen_fir() ";
	struct {
		void (*edit)(img_dsp_fir *);
		void (*want)(img_dsp_fir *);
		const char *msg;
	} cases[] = {
	    {[](img_dsp_fir *f) { f->specify = 7; }, [](img_dsp_fir *f) { f->specify = 4; },
	     "fir.Specify=7 should be within [0:4] in proc\n"},
	    {[](img_dsp_fir *f) { f->strength_iso = 300; }, [](img_dsp_fir *) {},
	     "fir.StrengthIso=300 should be within [0:256] in proc\n"},
	    {[](img_dsp_fir *f) { f->strength_dir = 257; }, [](img_dsp_fir *) {},
	     "fir.StrengthDir=257 should be within [0:256] in proc\n"},
	    {[](img_dsp_fir *f) { f->per_dir_fir_iso_strengths[3] = 999; }, [](img_dsp_fir *) {},
	     "fir.PerDirFirIsoStrengths[3]=999 should be within [0:256] in proc\n"},
	    {[](img_dsp_fir *f) { f->per_dir_fir_dir_strengths[8] = 1000; }, [](img_dsp_fir *) {},
	     "fir.PerDirFirDirStrengths[8]=1000 should be within [0:256] in proc\n"},
	    {[](img_dsp_fir *f) { f->per_dir_fir_dir_amounts[0] = 512; }, [](img_dsp_fir *) {},
	     "fir.PerDirFirDirAmounts[0]=512 should be within [0:256] in proc\n"},
	    {[](img_dsp_fir *f) { f->coefs[2][7] = 1500; }, [](img_dsp_fir *) {},
	     "fir.Coefs[2][7]=1500 should be within [0:1023] in proc\n"},
	};
	// Each out-of-range value clamps to the bound fir_at_max already holds, so want is the
	// unedited maximum block in every case.
	for (const auto &c : cases) {
		img_dsp_fir f = fir_at_max(), want = fir_at_max();
		c.edit(&f);
		c.want(&want);
		StdoutCapture cap;
		EXPECT_EQ(img_dsp_core_check_sharpen_noise_sharpen_fir("proc", "fir", &f), IMG_DSP_CLAMPED)
		    << c.msg;
		EXPECT_TRUE(has_msg(cap.text(), fn, c.msg)) << c.msg;
		// Comparing the whole block also proves that no other field moved.
		EXPECT_EQ(0, memcmp(&f, &want, sizeof(f))) << c.msg;
	}

	/* Everything at its maximum passes silently; negative taps pass. */
	img_dsp_fir f = fir_at_max();
	// Coefficients are bounded only from above here: -2000 passes and is kept.
	f.coefs[0][0] = -2000;
	StdoutCapture cap;
	EXPECT_EQ(img_dsp_core_check_sharpen_noise_sharpen_fir("proc", "fir", &f), 0);
	EXPECT_EQ(cap.text(), "");
	EXPECT_EQ(f.coefs[0][0], -2000);

	img_dsp_fir g = fir_at_max();
	g.specify = 5;
	StdoutCapture cap2;
	// With a null block name, the message reads Param in place of the name.
	img_dsp_core_check_sharpen_noise_sharpen_fir("proc", nullptr, &g);
	EXPECT_TRUE(has_msg(cap2.text(), fn, "Param.Specify=5 should be within [0:4] in proc\n"));
}

// The ASF check wants specify in [2:4]. 0 and 1 are reported with IMG_DSP_CLAMPED but kept, 9
// drops to 4, and 2 and 4 pass silently.
TEST_F(IkSharpenCheck, AsfFirKeepsLowSpecify)
{
	const char *fn = "[IK][Warning]img_dsp_core_check_advance_spatial_filter_fir() ";
	struct {
		uint8_t in, out;
		int32_t rc;
	} cases[] = {
	    {0, 0, IMG_DSP_CLAMPED}, {1, 1, IMG_DSP_CLAMPED}, {2, 2, 0}, {4, 4, 0}, {9, 4, IMG_DSP_CLAMPED}};
	for (const auto &c : cases) {
		img_dsp_fir f = fir_at_max();
		f.specify = c.in;
		StdoutCapture cap;
		EXPECT_EQ(img_dsp_core_check_advance_spatial_filter_fir("proc", "Fir", &f), c.rc)
		    << (int)c.in;
		EXPECT_EQ(f.specify, c.out);
		std::string out = cap.text();
		if (c.rc)
			EXPECT_TRUE(has_msg(out, fn,
			                    "Fir.Specify=" + std::to_string(c.in) +
			                        " should be within [2:4] in proc\n"));
		else
			EXPECT_EQ(out, "");
	}
	// Coefficient bounds match the sharpen FIR check, up to the last one, [8][24].
	img_dsp_fir f = fir_at_max();
	f.coefs[8][24] = 2000;
	EXPECT_EQ(img_dsp_core_check_advance_spatial_filter_fir("proc", "Fir", &f), IMG_DSP_CLAMPED);
	EXPECT_EQ(f.coefs[8][24], 1023);
}

// A level block starts with low and low delta; high and high delta are its fifth and sixth fields.
// The messages' numbers fit Low0 = low + 2^LowDelta and High0 = high + 2^HighDelta. In the second
// case Low0 = 253 + 2 = 255 and High0 = 254 + 1 = 255, which still passes.
TEST_F(IkSharpenCheck, LevelCheck)
{
	const std::string w = "[IK][Warning]img_dsp_core_check_sharpen_noise_level() ";
	const std::string e = "[IK][Error]img_dsp_core_check_sharpen_noise_level() ";
	// Out-of-range fields are clamped first, with warnings. Low0 <= High0 and High0 <= 255 are
	// then checked on the clamped values, and a breach answers -1 with an error. Example: high 255
	// becomes 254, so High0 = 254 + 2 = 256 and the answer is -1. All zeros only lifts high to 1,
	// where Low0 = 1 <= High0 = 2, so the answer is IMG_DSP_CLAMPED.
	struct {
		img_dsp_level in, out;
		int32_t rc;
		std::vector<std::pair<std::string, std::string>> msgs;
	} cases[] = {
	    {{10, 1, 0, 0, 20, 1, 0}, {10, 1, 0, 0, 20, 1, 0}, 0, {}},
	    {{253, 0, 1, 2, 254, 0, 3}, {253, 0, 1, 2, 254, 0, 3}, 0, {}},
	    {{10, 1, 0, 0, 255, 1, 0},
	     {10, 1, 0, 0, 254, 1, 0},
	     -1,
	     {{w, "lv.high=255 should be within [1:254] in proc\n"},
	      {e, "lv.High = 254, HighDelta = 1, High0=256 should <= 255 in proc\n"}}},
	    {{0, 0, 0, 0, 0, 0, 0},
	     {0, 0, 0, 0, 1, 0, 0},
	     IMG_DSP_CLAMPED,
	     {{w, "lv.high=0 should be within [1:254] in proc\n"}}},
	    {{100, 7, 0, 0, 200, 0, 0},
	     {100, 7, 0, 0, 200, 0, 0},
	     -1,
	     {{e,
	       "lv.Low = 100, LowDelta = 7, High = 200, HighDelta = 0, Low0 = 228 should <= High0 = 201 in "
	       "proc\n"}}},
	    {{254, 9, 0, 0, 100, 8, 0},
	     {253, 7, 0, 0, 100, 7, 0},
	     -1,
	     {{w, "lv.low=254 should be within [0:253] in proc\n"},
	      {w, "lv.LowDelta=9 should be within [0:7] in proc\n"},
	      {w, "lv.HighDelta=8 should be within [0:7] in proc\n"},
	      {e,
	       "lv.Low = 253, LowDelta = 7, High = 100, HighDelta = 7, Low0 = 381 should <= High0 = 228 in "
	       "proc\n"}}},
	};
	for (auto &c : cases) {
		img_dsp_level lv = c.in;
		StdoutCapture cap;
		EXPECT_EQ(img_dsp_core_check_sharpen_noise_level("proc", "lv", &lv), c.rc) << (int)c.in.low;
		std::string out = cap.text();
		for (const auto &m : c.msgs)
			EXPECT_TRUE(has_msg(out, m.first, m.second)) << out;
		if (c.msgs.empty()) {
			EXPECT_EQ(out, "");
		}
		// The block must equal out, so the clamps stay even when the answer is -1.
		EXPECT_EQ(0, memcmp(&lv, &c.out, sizeof(lv))) << (int)c.in.low;
	}
}

// Fixture with pipes 0, 1 and 2 brought up and context 0 of each initialised. The sharpen entries
// accept mode(0, 0) and mode(1, 0); the tests below expect mode(2, 0) to be refused.
class IkFirstSharpen : public IkFixture
{
      protected:
	void SetUp() override
	{
		// The capture swallows bring-up output for the duration of SetUp.
		StdoutCapture quiet;
		bring_up({{0, 1, 2, 1, 0}, {1, 1, 1, 0, 0}, {2, 1, 0, 0, 0}});
		for (uint32_t pipe : {0u, 1u, 2u}) {
			img_dsp_ctx_id id{pipe, 0, {}};
			ASSERT_EQ(vors_img_dsp_init_ctx(0, &id, &id), 0);
		}
	}
	// Looks up context 0 of the pipe and returns its body. It uses EXPECT rather than ASSERT
	// because ASSERT cannot be used in a function that returns a value.
	ik_ctx_body *body(uint32_t pipe = 0)
	{
		img_dsp_ctx_id id{pipe, 0, {}};
		void *c = nullptr;
		EXPECT_EQ(img_dsp_core_utility_get_context(&id, &c), 0);
		return ik_body(pipe, c);
	}
	bool flag(unsigned f, uint32_t pipe = 0)
	{
		return ik_flag_test(body(pipe)->update_flags, f);
	}
	// Only pipes 0 and 1 are cleared, the two whose flags the tests read.
	void clear_flags()
	{
		memset(body(0)->update_flags, 0, IK_UPDATE_FLAG_BYTES);
		memset(body(1)->update_flags, 0, IK_UPDATE_FLAG_BYTES);
	}
};

// coring[200] = 40 clamps to 31, and coring[3] = 31 is within range and stays. A bit count of 0,
// below [1:3], becomes 3, not 1. The clamps are written back into the caller's block, and only the
// coring flag rises, not the FIR one.
TEST_F(IkFirstSharpen, CoringClampedStoredAndRead)
{
	img_dsp_mode m = mode(0, 0);
	img_dsp_sharpen_coring c{};
	c.coring[200] = 40;
	c.coring[3] = 31;
	c.coring_mul_fractional_bits = 0;
	clear_flags();
	StdoutCapture cap;
	EXPECT_EQ(vors_img_dsp_set_1st_sharpen_noise_sharpen_coring(0, &m, &c), IMG_DSP_CLAMPED);
	std::string out = cap.text();
	const char *fn = "[IK][Warning]img_dsp_core_check_set_1st_sharpen_noise_sharpen_coring() ";
	EXPECT_TRUE(has_msg(out, fn,
	                    "Coring[200]=40 should be within [0:31] in "
	                    "img_dsp_core_process_1st_sharpen_noise_sharpen_coring\n"));
	EXPECT_TRUE(has_msg(out, fn,
	                    "CoringMulFractionalBits=0 should be within [1:3] in "
	                    "img_dsp_core_process_1st_sharpen_noise_sharpen_coring\n"));
	EXPECT_EQ(c.coring[200], 31);
	EXPECT_EQ(c.coring_mul_fractional_bits, 3);
	EXPECT_TRUE(flag(IK_UPD_FIRST_SHP_SHARPEN_CORING));
	EXPECT_FALSE(flag(IK_UPD_FIRST_SHP_SHARPEN_FIR));
	img_dsp_sharpen_coring got{};
	EXPECT_EQ(vors_img_dsp_get_1st_sharpen_noise_sharpen_coring(&m, &got), 0);
	// The getter answers with the block as stored, clamps included.
	EXPECT_EQ(0, memcmp(&got, &c, sizeof(got)));
}

// From the cases: 100/90 ends with T0 at 75 and 10/40 at 25, both 15 under T1; 20/10 ends at 0;
// 30/45, already 15 apart, passes silently. Each outcome is also what the getter reads back.
TEST_F(IkFirstSharpen, NoiseThresholdsAndBoth)
{
	img_dsp_mode m = mode(1, 0);
	const char *fn = "[IK][Warning]img_dsp_core_check_set_1st_sharpen_noise_noise() ";
	const char *proc = " in img_dsp_core_process_1st_sharpen_noise_noise\n";
	struct {
		uint8_t t0, t1, want;
		std::string msg;
	} cases[] = {
	    {100, 90, 75, "T0=100  should not larger than T1=90"},
	    {10, 40, 25, "T1=40 should be larger then T0=10 at least 15"},
	    {20, 10, 0, "T0=20  should not larger than T1=10"},
	    {30, 45, 30, ""},
	};
	for (const auto &c : cases) {
		img_dsp_1st_sharpen_noise_noise n{};
		// high 100 keeps the level block in range, so the only messages come from T0 and T1.
		n.level_str_adjust.high = 100;
		n.T0 = c.t0;
		n.T1 = c.t1;
		StdoutCapture cap;
		int rc = vors_img_dsp_set_1st_sharpen_noise_noise(0, &m, &n);
		std::string out = cap.text();
		EXPECT_EQ(n.T0, c.want) << (int)c.t0;
		if (c.msg.empty()) {
			EXPECT_EQ(rc, 0);
			EXPECT_EQ(out, "");
		} else {
			EXPECT_EQ(rc, IMG_DSP_CLAMPED);
			EXPECT_TRUE(has_msg(out, fn, c.msg + proc)) << out;
		}
		img_dsp_1st_sharpen_noise_noise got{};
		EXPECT_EQ(vors_img_dsp_get_1st_sharpen_noise_noise(&m, &got), 0);
		EXPECT_EQ(got.T0, c.want);
	}
	// mode(1, 0) writes pipe 1, so the flag is read there.
	EXPECT_TRUE(flag(IK_UPD_FIRST_SHP_NOISE, 1));

	// Mode 1 is not allowed and becomes 0, and EdgeThresh 3000 clamps to 2047. The block stored on
	// pipe 1 shows Mode 0.
	img_dsp_1st_sharpen_noise_both b{};
	b.Mode = 1;
	b.EdgeThresh = 3000;
	StdoutCapture cap;
	EXPECT_EQ(vors_img_dsp_set_1st_sharpen_noise_both(0, &m, &b), IMG_DSP_CLAMPED);
	std::string out = cap.text();
	EXPECT_EQ(b.Mode, 0);
	EXPECT_EQ(b.EdgeThresh, 2047);
	EXPECT_TRUE(has_msg(out, "[IK][Warning]img_dsp_core_check_set_1st_sharpen_noise_both() ",
	                    "Mode = 1 should be 0 or 2 in img_dsp_core_process_1st_sharpen_noise_both\n"));
	EXPECT_EQ(body(1)->blk.first_sharpen.both.Mode, 0);
}

// Coefficient 5000 clamps to 1023, and pipe 0's stored FIR equals the clamped caller block.
TEST_F(IkFirstSharpen, FirCoefficientsClampedAndStored)
{
	img_dsp_mode m = mode(0, 0);
	img_dsp_fir f{};
	f.coefs[4][9] = 5000;
	StdoutCapture cap;
	EXPECT_EQ(vors_img_dsp_set_1st_sharpen_noise_sharpen_fir(0, &m, &f), IMG_DSP_CLAMPED);
	EXPECT_EQ(f.coefs[4][9], 1023);
	EXPECT_EQ(0, memcmp(&body()->blk.first_sharpen.sharpen_fir, &f, sizeof(f)));
}

// Low0 = 200 + 64 = 264 is above High0 = 240 + 1 = 241, so the set answers -1 and stores nothing.
// The getter still returns the earlier good block, and no update flag rises.
TEST_F(IkFirstSharpen, ImpossibleLevelStoresNothing)
{
	img_dsp_mode m = mode(0, 0);
	img_dsp_level good{10, 1, 2, 3, 40, 1, 4};
	EXPECT_EQ(vors_img_dsp_set_1st_sharpen_noise_sharpen_min_coring_result(0, &m, &good), 0);
	// Cleared after the good set, so the flag check sees only what the refused set did.
	clear_flags();
	img_dsp_level bad{200, 6, 0, 0, 240, 0, 0};
	StdoutCapture cap;
	EXPECT_EQ(vors_img_dsp_set_1st_sharpen_noise_sharpen_min_coring_result(0, &m, &bad), -1);
	EXPECT_TRUE(has_msg(
	    cap.text(), "[IK][Error]img_dsp_core_check_sharpen_noise_level() ",
	    "sharpen_min_coring_result.Low = 200, LowDelta = 6, High = 240, HighDelta = 0, Low0 = 264 "
	    "should <= High0 = 241 in img_dsp_core_process_1st_sharpen_noise_sharpen_min_coring_result\n"));
	img_dsp_level got{};
	EXPECT_EQ(vors_img_dsp_get_1st_sharpen_noise_sharpen_min_coring_result(&m, &got), 0);
	EXPECT_EQ(0, memcmp(&got, &good, sizeof(got)));
	EXPECT_EQ(std::vector<uint8_t>(body()->update_flags, body()->update_flags + IK_UPDATE_FLAG_BYTES),
	          std::vector<uint8_t>(IK_UPDATE_FLAG_BYTES, 0));
}

// Both set and get refuse pipe 2: the set's message names the process step, the get's names the
// public getter. The table then pairs each block's set and get with a null block. The parameter
// names in the messages differ between set and get and between blocks, so each spelling is listed.
TEST_F(IkFirstSharpen, RefusalsAndNullBlocks)
{
	img_dsp_mode m = mode(0, 0);
	img_dsp_mode decode = mode(2, 0);
	img_dsp_level lv{10, 1, 2, 3, 40, 1, 4};
	{
		StdoutCapture cap;
		EXPECT_EQ(vors_img_dsp_set_1st_sharpen_noise_sharpen_scale_coring(0, &decode, &lv), -1);
		EXPECT_TRUE(has_msg(
		    cap.text(), "[IK][Error]img_dsp_core_process_1st_sharpen_noise_sharpen_scale_coring() ",
		    "does not support pipe 2\n"));
	}
	{
		StdoutCapture cap;
		EXPECT_EQ(vors_img_dsp_get_1st_sharpen_noise_sharpen_scale_coring(&decode, &lv), -1);
		EXPECT_TRUE(has_msg(cap.text(),
		                    "[IK][Error]vors_img_dsp_get_1st_sharpen_noise_sharpen_scale_coring() ",
		                    "does not support pipe 2\n"));
	}
	struct {
		int (*set)(const img_dsp_mode *);
		int (*get)(const img_dsp_mode *);
		std::string step, set_msg, get_name, get_msg;
	} cases[] = {
	    {[](const img_dsp_mode *md) { return vors_img_dsp_set_1st_sharpen_noise_both(0, md, nullptr); },
	     [](const img_dsp_mode *md) { return vors_img_dsp_get_1st_sharpen_noise_both(md, nullptr); },
	     "both", "p_both", "both", "pBoth"},
	    {[](const img_dsp_mode *md) { return vors_img_dsp_set_1st_sharpen_noise_noise(0, md, nullptr); },
	     [](const img_dsp_mode *md) { return vors_img_dsp_get_1st_sharpen_noise_noise(md, nullptr); },
	     "noise", "p_noise", "noise", "p_sharpen_noise"},
	    {[](const img_dsp_mode *md) {
		     return vors_img_dsp_set_1st_sharpen_noise_sharpen_fir(0, md, nullptr);
	     },
	     [](const img_dsp_mode *md) {
		     return vors_img_dsp_get_1st_sharpen_noise_sharpen_fir(md, nullptr);
	     },
	     "sharpen_fir", "p_fir", "sharpen_fir", "pFir"},
	    {[](const img_dsp_mode *md) {
		     return vors_img_dsp_set_1st_sharpen_noise_sharpen_coring(0, md, nullptr);
	     },
	     [](const img_dsp_mode *md) {
		     return vors_img_dsp_get_1st_sharpen_noise_sharpen_coring(md, nullptr);
	     },
	     "sharpen_coring", "p_coring", "sharpen_coring", "p_coring"},
	    {[](const img_dsp_mode *md) {
		     return vors_img_dsp_set_1st_sharpen_noise_sharpen_max_coring_result(0, md, nullptr);
	     },
	     [](const img_dsp_mode *md) {
		     return vors_img_dsp_get_1st_sharpen_noise_sharpen_max_coring_result(md, nullptr);
	     },
	     "sharpen_max_coring_result", "p_level", "sharpen_max_coring_result", "p_level"},
	    {[](const img_dsp_mode *md) {
		     return vors_img_dsp_set_1st_sharpen_noise_sharpen_coring_index_scale(0, md, nullptr);
	     },
	     [](const img_dsp_mode *md) {
		     return vors_img_dsp_get_1st_sharpen_noise_sharpen_coring_index_scale(md, nullptr);
	     },
	     "sharpen_coring_index_scale", "p_level", "sharpen_coring_index_scale", "pLevel"},
	    {[](const img_dsp_mode *md) {
		     return vors_img_dsp_set_1st_sharpen_noise_sharpen_min_coring_result(0, md, nullptr);
	     },
	     [](const img_dsp_mode *md) {
		     return vors_img_dsp_get_1st_sharpen_noise_sharpen_min_coring_result(md, nullptr);
	     },
	     "sharpen_min_coring_result", "p_level", "sharpen_min_coring_result", "p_level"},
	    {[](const img_dsp_mode *md) {
		     return vors_img_dsp_set_1st_sharpen_noise_sharpen_scale_coring(0, md, nullptr);
	     },
	     [](const img_dsp_mode *md) {
		     return vors_img_dsp_get_1st_sharpen_noise_sharpen_scale_coring(md, nullptr);
	     },
	     "sharpen_scale_coring", "p_level", "sharpen_scale_coring", "pLevel"},
	};
	// Both calls share one capture, so both messages are searched in the same text.
	for (const auto &c : cases) {
		StdoutCapture cap;
		EXPECT_EQ(c.set(&m), -1) << c.step;
		EXPECT_EQ(c.get(&m), -1) << c.step;
		std::string out = cap.text();
		EXPECT_TRUE(has_msg(
		    out, "[IK][Error]img_dsp_core_check_set_1st_sharpen_noise_" + c.step + "() ",
		    c.set_msg + " is NULL in img_dsp_core_process_1st_sharpen_noise_" + c.step + "\n"))
		    << out;
		EXPECT_TRUE(has_msg(out,
		                    "[IK][Error]vors_img_dsp_get_1st_sharpen_noise_" + c.get_name + "() ",
		                    c.get_msg + " is empty\n"))
		    << out;
	}
}

} // namespace

namespace
{

// Of the four fields changed, the final-stage FIR check bounds only specify and strength_dir. 9
// becomes 4 and 300 becomes 256, each reported. Coefficient 5000 and per-direction strength 999
// pass and are stored as given.
TEST_F(IkFirstSharpen, FinalFirBoundsOnlyItsSelectorAndStrengths)
{
	img_dsp_mode m = mode(0, 0);
	img_dsp_fir f{};
	f.specify = 9;
	f.strength_dir = 300;
	f.coefs[1][2] = 5000;
	f.per_dir_fir_iso_strengths[0] = 999;
	clear_flags();
	StdoutCapture cap;
	EXPECT_EQ(vors_img_dsp_set_final_sharpen_noise_sharpen_fir(0, &m, &f), IMG_DSP_CLAMPED);
	std::string out = cap.text();
	const char *fn = "[IK][Warning]img_dsp_core_check_set_final_sharpen_noise_sharpen_fir() ";
	// This stage's messages end in a blank line, two newlines.
	EXPECT_TRUE(has_msg(out, fn,
	                    "specify = 9 should be within [0:4] in "
	                    "img_dsp_core_process_final_sharpen_noise_sharpen_fir\n\n"));
	EXPECT_TRUE(has_msg(out, fn,
	                    "strength_dir = 300 should be within [0:256] in "
	                    "img_dsp_core_process_final_sharpen_noise_sharpen_fir\n\n"));
	EXPECT_EQ(f.specify, 4);
	EXPECT_EQ(f.strength_dir, 256);
	EXPECT_EQ(f.coefs[1][2], 5000);
	EXPECT_EQ(f.per_dir_fir_iso_strengths[0], 999);
	EXPECT_TRUE(flag(IK_UPD_FINAL_SHP_SHARPEN_FIR));
	img_dsp_fir got{};
	EXPECT_EQ(vors_img_dsp_get_final_sharpen_noise_sharpen_fir(&m, &got), 0);
	EXPECT_EQ(0, memcmp(&got, &f, sizeof(f)));

	// A null block answers -1 on set and on get; the set's message says NULL and the get's says
	// empty.
	StdoutCapture nulls;
	EXPECT_EQ(vors_img_dsp_set_final_sharpen_noise_sharpen_fir(0, &m, nullptr), -1);
	EXPECT_EQ(vors_img_dsp_get_final_sharpen_noise_sharpen_fir(&m, nullptr), -1);
	out = nulls.text();
	EXPECT_TRUE(
	    has_msg(out, "[IK][Error]img_dsp_core_check_set_final_sharpen_noise_sharpen_fir() ",
	            "p_sharpen_fir is NULL in img_dsp_core_process_final_sharpen_noise_sharpen_fir\n\n"));
	EXPECT_TRUE(has_msg(out, "[IK][Error]vors_img_dsp_get_final_sharpen_noise_sharpen_fir() ",
	                    "p_sharpen_fir is empty\n"));
}

// This stage spells the field as coring[7] = 99, with spaces, and 99 clamps to 31. The clamped
// block lands in pipe 1's final group with its flag. Pipe 2 and null blocks are refused.
TEST_F(IkFirstSharpen, FinalCoringSpellsItsOwnMessages)
{
	img_dsp_mode m = mode(1, 0);
	img_dsp_sharpen_coring c{};
	c.coring[7] = 99;
	c.coring_mul_fractional_bits = 2;
	StdoutCapture cap;
	EXPECT_EQ(vors_img_dsp_set_final_sharpen_noise_sharpen_coring(0, &m, &c), IMG_DSP_CLAMPED);
	EXPECT_TRUE(has_msg(cap.text(),
	                    "[IK][Warning]img_dsp_core_check_set_final_sharpen_noise_sharpen_coring() ",
	                    "coring[7] = 99 should be within [0:31] in "
	                    "img_dsp_core_process_final_sharpen_noise_sharpen_coring\n"));
	EXPECT_EQ(c.coring[7], 31);
	EXPECT_EQ(0, memcmp(&body(1)->blk.final_sharpen.sharpen_coring, &c, sizeof(c)));
	EXPECT_TRUE(flag(IK_UPD_FINAL_SHP_SHARPEN_CORING, 1));
	img_dsp_mode decode = mode(2, 0);
	StdoutCapture refused;
	EXPECT_EQ(vors_img_dsp_set_final_sharpen_noise_sharpen_coring(0, &decode, &c), -1);
	EXPECT_TRUE(has_msg(refused.text(),
	                    "[IK][Error]img_dsp_core_process_final_sharpen_noise_sharpen_coring() ",
	                    "does not support pipe 2\n"));
	StdoutCapture nulls;
	EXPECT_EQ(vors_img_dsp_set_final_sharpen_noise_sharpen_coring(0, &m, nullptr), -1);
	EXPECT_EQ(vors_img_dsp_get_final_sharpen_noise_sharpen_coring(&m, nullptr), -1);
	std::string out = nulls.text();
	EXPECT_TRUE(has_msg(out, "[IK][Error]img_dsp_core_check_set_final_sharpen_noise_sharpen_coring() ",
	                    "p_coring is NULL in img_dsp_core_process_final_sharpen_noise_sharpen_coring\n"));
	EXPECT_TRUE(has_msg(out, "[IK][Error]vors_img_dsp_get_final_sharpen_noise_sharpen_coring() ",
	                    "p_coring is empty\n"));
}

} // namespace

namespace
{

/* ---- final stage: levels, both, noise ------------------------------------ */

using final_level_set = int (*)(int, const img_dsp_mode *, img_dsp_final_level *);
using final_level_get = int (*)(const img_dsp_mode *, img_dsp_final_level *);

// One row per final-stage level block: its name as used in messages, its set and get, its offset
// in ik_final_sharpen_group, its update flag and the parameter name in its null messages.
struct FinalLevelMember {
	const char *member;
	final_level_set set;
	final_level_get get;
	size_t offset;
	unsigned flag;
	const char *null_name;
};

const FinalLevelMember final_levels[] = {
    {"sharpen_min_coring_result", vors_img_dsp_set_final_sharpen_noise_sharpen_min_coring_result,
     vors_img_dsp_get_final_sharpen_noise_sharpen_min_coring_result,
     offsetof(ik_final_sharpen_group, min_coring_result), IK_UPD_FINAL_SHP_MIN_CORING_RESULT,
     "p_min_coring_result"},
    {"sharpen_max_coring_result", vors_img_dsp_set_final_sharpen_noise_sharpen_max_coring_result,
     vors_img_dsp_get_final_sharpen_noise_sharpen_max_coring_result,
     offsetof(ik_final_sharpen_group, max_coring_result), IK_UPD_FINAL_SHP_MAX_CORING_RESULT,
     "p_max_coring_result"},
    {"sharpen_coring_index_scale", vors_img_dsp_set_final_sharpen_noise_sharpen_coring_index_scale,
     vors_img_dsp_get_final_sharpen_noise_sharpen_coring_index_scale,
     offsetof(ik_final_sharpen_group, coring_index_scale), IK_UPD_FINAL_SHP_CORING_INDEX_SCALE,
     "p_coring_index_scale"},
    {"sharpen_scale_coring", vors_img_dsp_set_final_sharpen_noise_sharpen_scale_coring,
     vors_img_dsp_get_final_sharpen_noise_sharpen_scale_coring,
     offsetof(ik_final_sharpen_group, scale_coring), IK_UPD_FINAL_SHP_SCALE_CORING, "p_scale_coring"},
};

// The methods allowed depend on the pipe and on pipe 0's liso_process_select[1]. On pipe 0 with it
// at 4 they are 0, 3 and 6. On pipe 0 with it at 0, and on pipe 1 even with pipe 0's at 4, they
// are 0, 1 and 6. A method not allowed becomes 0 and the set answers IMG_DSP_CLAMPED.
TEST_F(IkFirstSharpen, FinalLevelMethodFollowsTheClisoMode)
{
	struct {
		uint32_t pipe;
		uint8_t advanced;
		uint8_t in, out;
		std::string msg;
	} cases[] = {
	    {0, 4, 3, 3, ""},
	    {0, 4, 6, 6, ""},
	    {0, 4, 1, 0, "CLISO method = 1 should be 0, 3, 6"},
	    {0, 0, 3, 0, "method = 3 should be 0, 1, 6"},
	    {0, 0, 1, 1, ""},
	    {1, 4, 3, 0, "method = 3 should be 0, 1, 6"},
	    {1, 0, 6, 6, ""},
	};
	for (const auto &lm : final_levels)
		for (const auto &c : cases) {
			// Written on pipe 0's body in every case, including the pipe 1 cases.
			body(0)->blk.liso_process_select[1] = c.advanced;
			img_dsp_mode m = mode(c.pipe, 0);
			// Low0 = 10 + 2 = 12 and High0 = 20 + 2 = 22 keep the level itself valid, so only the
			// method can be reported.
			img_dsp_final_level lv{10, 1, 200, 200, 20, 1, 200, c.in};
			clear_flags();
			StdoutCapture cap;
			int rc = lm.set(0, &m, &lv);
			std::string out = cap.text();
			std::string what = std::string(lm.member) + " pipe " + std::to_string(c.pipe) +
			                   " method " + std::to_string(c.in);
			EXPECT_EQ(lv.method, c.out) << what;
			if (c.msg.empty()) {
				EXPECT_EQ(rc, 0) << what;
				EXPECT_EQ(out, "") << what;
			} else {
				EXPECT_EQ(rc, IMG_DSP_CLAMPED) << what;
				EXPECT_TRUE(has_msg(
				    out,
				    std::string("[IK][Warning]img_dsp_core_check_set_final_sharpen_noise_") +
				        lm.member + "() ",
				    c.msg + " in img_dsp_core_process_final_sharpen_noise_" + lm.member +
				        "\n\n"))
				    << out;
			}
			// The flag rises even when the method was corrected.
			EXPECT_TRUE(flag(lm.flag, c.pipe)) << what;
			img_dsp_final_level got{};
			EXPECT_EQ(lm.get(&m, &got), 0);
			EXPECT_EQ(0, memcmp(&got, &lv, sizeof(got))) << what;
		}
	body(0)->blk.liso_process_select[1] = 0;
}

// On pipe 1, high 0 becomes 1 and high 255 becomes 254. Low 254 becomes 253, and deltas 8 and 9
// become 7. Each change is reported with IMG_DSP_CLAMPED and stored clamped, while the in-range
// 200/7/250/7 passes silently and is stored as given.
TEST_F(IkFirstSharpen, FinalLevelBoundsNeverRefuse)
{
	const char *proc = " in img_dsp_core_process_final_sharpen_noise_sharpen_scale_coring\n\n";
	struct {
		img_dsp_final_level in, out;
		std::vector<std::string> msgs;
	} cases[] = {
	    {{10, 1, 0, 0, 0, 1, 0, 0}, {10, 1, 0, 0, 1, 1, 0, 0}, {"high = 0 should be within [1:254]"}},
	    {{254, 8, 0, 0, 255, 9, 0, 0},
	     {253, 7, 0, 0, 254, 7, 0, 0},
	     {"high = 255 should be within [1:254]", "low = 254 should be within [0:253]",
	      "low_delta = 8 should be within [0:7]", "high_delta = 9 should be within [0:7]"}},
	    /* Low0 above high and High0 above 255 are not tested here. */
	    {{200, 7, 0, 0, 250, 7, 0, 0}, {200, 7, 0, 0, 250, 7, 0, 0}, {}},
	};
	img_dsp_mode m = mode(1, 0);
	for (const auto &c : cases) {
		img_dsp_final_level lv = c.in;
		StdoutCapture cap;
		int rc = vors_img_dsp_set_final_sharpen_noise_sharpen_scale_coring(0, &m, &lv);
		std::string out = cap.text();
		EXPECT_EQ(rc, c.msgs.empty() ? 0 : IMG_DSP_CLAMPED) << (int)c.in.low;
		for (const auto &msg : c.msgs)
			EXPECT_TRUE(has_msg(
			    out,
			    "[IK][Warning]img_dsp_core_check_set_final_sharpen_noise_sharpen_scale_coring() ",
			    msg + proc))
			    << out;
		EXPECT_EQ(0, memcmp(&lv, &c.out, sizeof(lv)));
		EXPECT_EQ(0, memcmp(&body(1)->blk.final_sharpen.scale_coring, &c.out, sizeof(lv)));
	}
}

// With pipe 2 and a null block, the set reports the pipe and says nothing of NULL, so the pipe is
// tested first. On an accepted pipe, null set and null get both answer -1, and these getters say
// is NULL rather than is empty.
TEST_F(IkFirstSharpen, FinalLevelPipeIsTestedBeforeTheBlock)
{
	img_dsp_mode decode = mode(2, 0), m = mode(0, 0);
	for (const auto &lm : final_levels) {
		StdoutCapture cap;
		EXPECT_EQ(lm.set(0, &decode, nullptr), -1);
		std::string out = cap.text();
		std::string step =
		    std::string("img_dsp_core_check_set_final_sharpen_noise_") + lm.member + "() ";
		EXPECT_TRUE(has_msg(out, "[IK][Error]" + step, "does not support pipe 2\n")) << out;
		EXPECT_EQ(out.find("is NULL"), std::string::npos) << out;
		StdoutCapture nulls;
		EXPECT_EQ(lm.set(0, &m, nullptr), -1);
		EXPECT_EQ(lm.get(&m, nullptr), -1);
		out = nulls.text();
		EXPECT_TRUE(has_msg(out, "[IK][Error]" + step,
		                    std::string(lm.null_name) +
		                        " is NULL in img_dsp_core_process_final_sharpen_noise_" + lm.member +
		                        "\n"))
		    << out;
		EXPECT_TRUE(has_msg(
		    out, std::string("[IK][Error]vors_img_dsp_get_final_sharpen_noise_") + lm.member + "() ",
		    std::string(lm.null_name) + " is NULL\n"))
		    << out;
	}
}

// Every checked field of the final both block at its upper bound, with mode 2, so a case that
// pushes one field past its bound expects the clamp to give back this block. The table address is
// the caller's pointer as an integer.
img_dsp_final_sharpen_noise_both valid_final_both(const uint8_t *table)
{
	img_dsp_final_sharpen_noise_both b{};
	b.enable = 1;
	b.mode = 2;
	b.edge_thresh = 2047;
	b.wide_edge_detect = 8;
	b.three_d_u_bits = b.three_d_v_bits = 8;
	b.three_d_u_shift = b.three_d_v_shift = b.three_d_y_shift = 7;
	b.max_change_up = 200;
	b.three_d_table = (uint64_t)(uintptr_t)table;
	return b;
}

// The set copies 4096 bytes from the caller's table into the group's own three_d_table and leaves
// the caller's block pointing at the caller's table. The getter answers with the address of the
// group's copy.
TEST_F(IkFirstSharpen, FinalBothKeepsItsOwnTableCopy)
{
	img_dsp_mode m = mode(0, 0);
	std::vector<uint8_t> table(4096);
	// Byte i is i * 7 + 1 modulo 256, so neighbouring bytes differ and a shifted or partial copy
	// would not match.
	for (size_t i = 0; i < table.size(); i++)
		table[i] = (uint8_t)(i * 7 + 1);
	ik_final_sharpen_group &g = body(0)->blk.final_sharpen;

	img_dsp_final_sharpen_noise_both b = valid_final_both(table.data());
	clear_flags();
	EXPECT_EQ(vors_img_dsp_set_final_sharpen_noise_both(0, &m, &b), 0);
	EXPECT_EQ(std::vector<uint8_t>(g.three_d_table, g.three_d_table + 4096), table);
	EXPECT_EQ(b.three_d_table, (uint64_t)(uintptr_t)table.data()) << "the caller keeps its pointer";
	EXPECT_TRUE(flag(IK_UPD_FINAL_SHP_BOTH));
	img_dsp_final_sharpen_noise_both got{};
	EXPECT_EQ(vors_img_dsp_get_final_sharpen_noise_both(&m, &got), 0);
	EXPECT_EQ(got.three_d_table, (uint64_t)(uintptr_t)g.three_d_table);
	EXPECT_EQ(got.max_change_up, 200);

	/* A NULL table is stored as zeros and reported. */
	b = valid_final_both(nullptr);
	// A null table answers IMG_DSP_CLAMPED without printing anything and leaves the 4096-byte copy
	// all zero. The getter still names the copy.
	StdoutCapture cap;
	EXPECT_EQ(vors_img_dsp_set_final_sharpen_noise_both(0, &m, &b), IMG_DSP_CLAMPED);
	EXPECT_EQ(cap.text(), "");
	EXPECT_EQ(std::vector<uint8_t>(g.three_d_table, g.three_d_table + 4096),
	          std::vector<uint8_t>(4096, 0));
	// The caller's block keeps its zero address.
	EXPECT_EQ(b.three_d_table, 0u);
	EXPECT_EQ(vors_img_dsp_get_final_sharpen_noise_both(&m, &got), 0);
	EXPECT_EQ(got.three_d_table, (uint64_t)(uintptr_t)g.three_d_table);

	/* Handing back what the getter gave keeps the copy. */
	memset(g.three_d_table, 0x33, 4096);
	// The getter's block names the copy itself, so setting it back copies the table onto itself
	// and the 0x33 bytes stay.
	EXPECT_EQ(vors_img_dsp_set_final_sharpen_noise_both(0, &m, &got), 0);
	EXPECT_EQ(g.three_d_table[4095], 0x33);
}

// Each case moves one field out of range. Mode 1 becomes 0, the other fields take their upper
// bound, and the block then equals want. Only the mode message lacks the extra blank line.
TEST_F(IkFirstSharpen, FinalBothClamps)
{
	const char *fn = "[IK][Warning]img_dsp_core_check_set_final_sharpen_noise_both() ";
	const std::string proc = " in img_dsp_core_process_final_sharpen_noise_both\n";
	std::vector<uint8_t> table(4096, 1);
	struct {
		void (*edit)(img_dsp_final_sharpen_noise_both *);
		std::string msg;
		void (*want)(img_dsp_final_sharpen_noise_both *);
	} cases[] = {
	    {[](img_dsp_final_sharpen_noise_both *b) { b->mode = 1; }, "mode = 1 should be 0 or 2" + proc,
	     [](img_dsp_final_sharpen_noise_both *b) { b->mode = 0; }},
	    {[](img_dsp_final_sharpen_noise_both *b) { b->enable = 3; },
	     "enable = 3 should be within [0:1]" + proc + "\n",
	     [](img_dsp_final_sharpen_noise_both *b) { b->enable = 1; }},
	    {[](img_dsp_final_sharpen_noise_both *b) { b->edge_thresh = 4000; },
	     "edge_thresh = 4000 should be within [0:2047]" + proc + "\n",
	     [](img_dsp_final_sharpen_noise_both *b) { b->edge_thresh = 2047; }},
	    {[](img_dsp_final_sharpen_noise_both *b) { b->wide_edge_detect = 9; },
	     "wide_edge_detect = 9 should be within [0:8]" + proc + "\n",
	     [](img_dsp_final_sharpen_noise_both *b) { b->wide_edge_detect = 8; }},
	    {[](img_dsp_final_sharpen_noise_both *b) { b->three_d_u_bits = 9; },
	     "three_d_u_bits = 9 should be within [0:8]" + proc + "\n",
	     [](img_dsp_final_sharpen_noise_both *b) { b->three_d_u_bits = 8; }},
	    {[](img_dsp_final_sharpen_noise_both *b) { b->three_d_u_shift = 8; },
	     "three_d_u_shift = 8 should be within [0:7]" + proc + "\n",
	     [](img_dsp_final_sharpen_noise_both *b) { b->three_d_u_shift = 7; }},
	    {[](img_dsp_final_sharpen_noise_both *b) { b->three_d_v_bits = 200; },
	     "three_d_v_bits = 200 should be within [0:8]" + proc + "\n",
	     [](img_dsp_final_sharpen_noise_both *b) { b->three_d_v_bits = 8; }},
	    {[](img_dsp_final_sharpen_noise_both *b) { b->three_d_v_shift = 9; },
	     "three_d_v_shift = 9 should be within [0:7]" + proc + "\n",
	     [](img_dsp_final_sharpen_noise_both *b) { b->three_d_v_shift = 7; }},
	    {[](img_dsp_final_sharpen_noise_both *b) { b->three_d_y_shift = 255; },
	     "three_d_y_shift = 255 should be within [0:7]" + proc + "\n",
	     [](img_dsp_final_sharpen_noise_both *b) { b->three_d_y_shift = 7; }},
	};
	img_dsp_mode m = mode(1, 0);
	for (const auto &c : cases) {
		img_dsp_final_sharpen_noise_both b = valid_final_both(table.data()), want = b;
		c.edit(&b);
		c.want(&want);
		StdoutCapture cap;
		EXPECT_EQ(vors_img_dsp_set_final_sharpen_noise_both(0, &m, &b), IMG_DSP_CLAMPED) << c.msg;
		EXPECT_TRUE(has_msg(cap.text(), fn, c.msg)) << cap.text();
		EXPECT_EQ(0, memcmp(&b, &want, sizeof(b))) << c.msg;
	}
	// Pipe 2 is refused, and a null block answers -1 on set and on get. This getter's message ends
	// with a full stop.
	img_dsp_mode decode = mode(2, 0);
	img_dsp_final_sharpen_noise_both b = valid_final_both(table.data());
	StdoutCapture cap;
	EXPECT_EQ(vors_img_dsp_set_final_sharpen_noise_both(0, &decode, &b), -1);
	EXPECT_EQ(vors_img_dsp_set_final_sharpen_noise_both(0, &m, nullptr), -1);
	EXPECT_EQ(vors_img_dsp_get_final_sharpen_noise_both(&m, nullptr), -1);
	std::string out = cap.text();
	EXPECT_TRUE(has_msg(out, "[IK][Error]img_dsp_core_process_final_sharpen_noise_both() ",
	                    "does not support pipe 2\n"));
	EXPECT_TRUE(has_msg(out, "[IK][Error]img_dsp_core_check_set_final_sharpen_noise_both() ",
	                    "p_both is NULL in img_dsp_core_process_final_sharpen_noise_both\n"));
	EXPECT_TRUE(has_msg(out, "[IK][Error]vors_img_dsp_get_final_sharpen_noise_both() ",
	                    "p_final_sharpen_both is empty.\n"));
}

// Out-of-range noise fields clamp to their bound, and a method outside 0, 1 and 6 becomes 0. T0
// moves as in the first stage: 100/90 gives 75, 10/40 gives 25, 20/10 gives 0. The high and low
// messages are spelled with = and one newline, the rest with spaces and two newlines.
TEST_F(IkFirstSharpen, FinalNoiseClamps)
{
	const char *fn = "[IK][Warning]img_dsp_core_check_set_final_sharpen_noise_noise() ";
	const std::string proc = " in img_dsp_core_process_final_sharpen_noise_noise\n\n";
	using N = img_dsp_final_sharpen_noise_noise;
	struct {
		void (*edit)(N *);
		std::string msg;
		void (*want)(N *);
	} cases[] = {
	    {[](N *n) { n->fir.specify = 5; }, "fir_specify = 5 should be within [0:4]" + proc,
	     [](N *n) { n->fir.specify = 4; }},
	    {[](N *n) { n->fir.strength_iso = 300; },
	     "fir_strength_iso = 300 should be within [0:256]" + proc,
	     [](N *n) { n->fir.strength_iso = 256; }},
	    {[](N *n) { n->fir.strength_dir = 999; },
	     "fir_strength_dir = 999 should be within [0:256]" + proc,
	     [](N *n) { n->fir.strength_dir = 256; }},
	    {[](N *n) { n->level_str_adjust_not_t0_t1_level_based = 2; },
	     "level_str_adjust_not_t0_t1_level_based = 2 should be within [0:1]" + proc,
	     [](N *n) { n->level_str_adjust_not_t0_t1_level_based = 1; }},
	    {[](N *n) { n->t0 = 100, n->t1 = 90; }, "t0 = 100  should not larger than t1 = 90" + proc,
	     [](N *n) { n->t0 = 75, n->t1 = 90; }},
	    {[](N *n) { n->t0 = 10, n->t1 = 40; }, "t1 = 40 should be larger then t0 = 10 at least 15" + proc,
	     [](N *n) { n->t0 = 25, n->t1 = 40; }},
	    {[](N *n) { n->t0 = 20, n->t1 = 10; }, "t0 = 20  should not larger than t1 = 10" + proc,
	     [](N *n) { n->t0 = 0, n->t1 = 10; }},
	    {[](N *n) { n->alpha_min = 17; }, "alpha_min = 17 should be within [0:16]" + proc,
	     [](N *n) { n->alpha_min = 16; }},
	    {[](N *n) { n->alpha_max = 99; }, "alpha_max = 99 should be within [0:16]" + proc,
	     [](N *n) { n->alpha_max = 16; }},
	    {[](N *n) { n->level_str_adjust_method = 3; },
	     "level_str_adjust_method = 3 should be 0, 1, 6" + proc,
	     [](N *n) { n->level_str_adjust_method = 0; }},
	    {[](N *n) { n->level_str_adjust.high = 255; },
	     "level_str_adjust.high=255 should be within [1:254] in "
	     "img_dsp_core_process_final_sharpen_noise_noise\n",
	     [](N *n) { n->level_str_adjust.high = 254; }},
	    {[](N *n) { n->level_str_adjust.low = 254; },
	     "level_str_adjust.low=254 should be within [0:253] in "
	     "img_dsp_core_process_final_sharpen_noise_noise\n",
	     [](N *n) { n->level_str_adjust.low = 253; }},
	    {[](N *n) { n->level_str_adjust.low_delta = 8; },
	     "level_str_adjust.low_delta = 8 should be within [0:7]" + proc,
	     [](N *n) { n->level_str_adjust.low_delta = 7; }},
	    {[](N *n) { n->level_str_adjust.low_strength = 17; },
	     "level_str_adjust.low_strength = 17 should be within [0:16]" + proc,
	     [](N *n) { n->level_str_adjust.low_strength = 16; }},
	    {[](N *n) { n->level_str_adjust.high_delta = 8; },
	     "level_str_adjust.high_delta = 8 should be within [0:7]" + proc,
	     [](N *n) { n->level_str_adjust.high_delta = 7; }},
	    {[](N *n) { n->level_str_adjust.high_strength = 20; },
	     "level_str_adjust.high_strength = 20 should be within [0:16]" + proc,
	     [](N *n) { n->level_str_adjust.high_strength = 16; }},
	    {[](N *n) { n->level_str_adjust.mid_strength = 30; },
	     "level_str_adjust.mid_strength = 30 should be within [0:16]" + proc,
	     [](N *n) { n->level_str_adjust.mid_strength = 16; }},
	};
	img_dsp_mode m = mode(0, 0);
	for (const auto &c : cases) {
		N n{}, want;
		// high 100 keeps the level in range, so each case reports only its own field.
		n.level_str_adjust.high = 100;
		n.fir.coefs[3][3] = 5000;                 /* unchecked in this stage */
		n.fir.per_dir_fir_iso_strengths[2] = 999; /* read clamped by the calculation */
		// want is taken before the edit, so it also holds the two unchecked values.
		want = n;
		c.edit(&n);
		c.want(&want);
		StdoutCapture cap;
		EXPECT_EQ(vors_img_dsp_set_final_sharpen_noise_noise(0, &m, &n), IMG_DSP_CLAMPED) << c.msg;
		EXPECT_TRUE(has_msg(cap.text(), fn, c.msg)) << cap.text();
		EXPECT_EQ(0, memcmp(&n, &want, sizeof(n))) << c.msg;
		N got{};
		EXPECT_EQ(vors_img_dsp_get_final_sharpen_noise_noise(&m, &got), 0);
		// The getter returns the clamped block, unchecked fields included.
		EXPECT_EQ(0, memcmp(&got, &want, sizeof(got))) << c.msg;
	}
	StdoutCapture cap;
	EXPECT_EQ(vors_img_dsp_set_final_sharpen_noise_noise(0, &m, nullptr), -1);
	EXPECT_EQ(vors_img_dsp_get_final_sharpen_noise_noise(&m, nullptr), -1);
	std::string out = cap.text();
	EXPECT_TRUE(has_msg(out, "[IK][Error]img_dsp_core_check_set_final_sharpen_noise_noise() ",
	                    "p_noise is NULL in img_dsp_core_process_final_sharpen_noise_noise\n"));
	EXPECT_TRUE(has_msg(out, "[IK][Error]vors_img_dsp_get_final_sharpen_noise_noise() ",
	                    "p_final_sharpen_noise is empty\n"));
}

/* Two callers setting the same context: the stored copy is always one
 * caller's whole table, and the stored block names the copy. The kernel's
 * context lock does nothing: its callers serialise, as the camera library
 * does with its settings mutex, so the two threads here do too. */
TEST_F(IkFirstSharpen, FinalBothFromTwoThreads)
{
	// Two tables with different fills, so the final copy shows whose table it came from.
	std::vector<uint8_t> tables[2] = {std::vector<uint8_t>(4096, 0x11), std::vector<uint8_t>(4096, 0x22)};
	std::mutex callers;
	// Each thread runs 200 rounds, each set and get under the mutex. Every get must report the
	// same address the stored block holds.
	auto run = [&](int t) {
		img_dsp_mode m = mode(0, 0);
		img_dsp_final_sharpen_noise_both b = valid_final_both(tables[t].data());
		img_dsp_final_sharpen_noise_both got{};
		for (int i = 0; i < 200; i++) {
			std::lock_guard<std::mutex> lk(callers);
			EXPECT_EQ(vors_img_dsp_set_final_sharpen_noise_both(0, &m, &b), 0);
			EXPECT_EQ(vors_img_dsp_get_final_sharpen_noise_both(&m, &got), 0);
			EXPECT_EQ(got.three_d_table, body(0)->blk.final_sharpen.both.three_d_table);
		}
	};
	std::thread a(run, 0), b(run, 1);
	a.join();
	b.join();
	const ik_final_sharpen_group &g = body(0)->blk.final_sharpen;
	std::vector<uint8_t> copy(g.three_d_table, g.three_d_table + 4096);
	// The test expects the copy to be all 0x11 or all 0x22.
	EXPECT_TRUE(copy == tables[0] || copy == tables[1]);
	// After both threads, the stored block names the group's own copy.
	EXPECT_EQ(g.both.three_d_table, (uint64_t)(uintptr_t)g.three_d_table);
}

/* A cloned context's stored both block names the clone's own table. */
class IkFinalSharpenClone : public IkFixture
{
};

// For pipes 0 and 1, two contexts are brought up in clone mode and a final both block is stored in
// context 0, which is then cloned into context 1. The clone's stored block and its getter must
// name the clone's own table holding the copied bytes. The source must keep naming its own.
TEST_F(IkFinalSharpenClone, ClonePointsAtItsOwnCopy)
{
	for (uint32_t pipe : {0u, 1u}) {
		bring_up({{pipe, 2, 1, 0, 0}}, 1, IMG_DSP_INIT_MODE_CLONE);
		img_dsp_ctx_id src{pipe, 0, {}}, dst{pipe, 1, {}};
		void *s = nullptr, *d = nullptr;
		ASSERT_EQ(img_dsp_core_utility_get_context(&src, &s), 0);
		ASSERT_EQ(img_dsp_core_utility_get_context(&dst, &d), 0);
		((ik_ctx_head *)s)->state = IK_CTX_STATE_INIT;
		// The 0x6B fill lets byte 100 of the clone's table show that the bytes came through.
		std::vector<uint8_t> table(4096, 0x6B);
		img_dsp_final_sharpen_noise_both b = valid_final_both(table.data());
		img_dsp_mode m = mode(pipe, 0);
		ASSERT_EQ(vors_img_dsp_set_final_sharpen_noise_both(0, &m, &b), 0);
		// Clones src into dst.
		ASSERT_EQ(vors_img_dsp_init_ctx(0, &dst, &src), 0) << pipe;
		const ik_final_sharpen_group &g = ik_body(pipe, d)->blk.final_sharpen;
		EXPECT_EQ(g.both.three_d_table, (uint64_t)(uintptr_t)g.three_d_table) << pipe;
		EXPECT_EQ(g.three_d_table[100], 0x6B);
		img_dsp_mode m1 = mode(pipe, 1);
		img_dsp_final_sharpen_noise_both got{};
		EXPECT_EQ(vors_img_dsp_get_final_sharpen_noise_both(&m1, &got), 0);
		EXPECT_EQ(got.three_d_table, (uint64_t)(uintptr_t)g.three_d_table);
		EXPECT_EQ(ik_body(pipe, s)->blk.final_sharpen.both.three_d_table,
		          (uint64_t)(uintptr_t)ik_body(pipe, s)->blk.final_sharpen.three_d_table)
		    << "the source still names its own";
		// Torn down inside the loop, so the next pipe's bring_up starts afresh.
		TearDown();
	}
}

} // namespace
