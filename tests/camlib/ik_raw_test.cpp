/* The raw stage: black levels, bad pixels, the CFA filters, anti-aliasing and
 * leakage, local exposure, contrast enhancement and vignette compensation,
 * checked on their sections and on the bytes of a built configuration. */
#include "ik_arch.h"
#include "ik_context.h"
#include "ik_ctx.h"
#include "ik_liso_layout.h"
#include "ik_raw.h"
#include "ik_test_support.h"
#include "img_dsp_raw.h"
#include "qvd_ioctl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using iktest::has_msg;
using iktest::IkFixture;
using iktest::RecordingIoctl;
using iktest::StdoutCapture;

namespace
{

// Passed as the descriptor argument of every setter that takes one; the tests judge only return
// codes, logs and stored state, never this value.
constexpr int kFd = 5;
// Byte offsets into the built configuration's main part at which the tests read its common, color
// and LISO parts; kColor + 4, for instance, is where the four reordered static black levels are
// expected.
constexpr size_t kCommon = 56, kColor = 188, kLiso = 356;

// Copies n bytes into a vector so a stretch of section or built output can be compared with an
// expected list in one EXPECT_EQ, which also prints both sides when they differ.
std::vector<uint8_t> bytes_at(const void *p, size_t n)
{
	const uint8_t *b = (const uint8_t *)p;
	return std::vector<uint8_t>(b, b + n);
}

/* A library message "...() <line> <tail>" from any function. */
bool said(const std::string &text, const std::string &tail)
{
	// The head passed to has_msg is only "() ", so a line from any function matches; tests that
	// must pin the function, as MissingContextIsWordedContex does, call has_msg with the full
	// "[IK][...]name() " head instead.
	return has_msg(text, "() ", tail);
}

// Each tail is checked on its own and streamed as the failure note, so a report names exactly
// which expected line is absent.
void expect_said(const std::string &text, std::initializer_list<const char *> tails)
{
	for (const char *t : tails)
		EXPECT_TRUE(said(text, t)) << t;
}

// Every test starts from three pipes, each with context 0 set up, configuration 0 in the LISO mode
// and a 1920 by 1080 size on pipe 0. The tests use pipe 0 as the video pipe, 1 as the still pipe
// and 2 as a pipe the raw setters refuse.
class IkRaw : public IkFixture
{
      protected:
	void SetUp() override
	{
		bring_up({{0, 1, 1, 1, 0}, {1, 1, 1, 0, 0}, {2, 1, 0, 0, 0}});
		for (uint32_t pipe = 0; pipe < 3; pipe++) {
			img_dsp_ctx_id cid{pipe, 0, {}};
			// The same id is given as target and source, so each context is set up on its own
			// rather than copied from another one, unlike the clone test below.
			ASSERT_EQ(vors_img_dsp_init_ctx(0, &cid, &cid), 0);
		}
		img_dsp_cfg_id id{0, 0, {}};
		// Only configuration 0 is set up, so build() and table_block() always read that one.
		ASSERT_EQ(vors_img_dsp_init_cfg(&id, DSP_IMG_CORE_ALGO_MODE_LISO), 0);
		img_dsp_mode m = mode(0, 0);
		img_dsp_size_info si{};
		si.width_in = si.main_out_width = 1920;
		si.height_in = si.main_out_height = 1080;
		// A size has to be in place before anything is built; set_size_info is also what moves the
		// contrast-enhancement radius bounds later on.
		ASSERT_EQ(vors_img_dsp_set_size_info(&m, &si), 0);
		// Drops whatever ioctl traffic set-up produced so each test starts with an empty record,
		// and sizes every recorded payload as one qvd_multi_chan_cfg.
		RecordingIoctl::reset();
		RecordingIoctl::payload_size = sizeof(qvd_multi_chan_cfg);
	}
	// Looks up the live context of a pipe's context 0 through the library's own lookup; a failed
	// lookup is flagged by the EXPECT but the possibly null pointer is still returned.
	void *ctx(uint32_t pipe = 0)
	{
		img_dsp_ctx_id cid{pipe, 0, {}};
		void *c = nullptr;
		EXPECT_EQ(img_dsp_core_utility_get_context(&cid, &c), 0);
		return c;
	}
	ik_ctx_body *body(uint32_t pipe = 0)
	{
		// The body holds the sections, the stored blocks and the update flags that the tests
		// inspect directly.
		return ik_body(pipe, ctx(pipe));
	}
	uint8_t *sec(enum ik_section s, uint32_t pipe = 0)
	{
		// A byte view of one section; tests read fields from it at fixed offsets or at the
		// IK_SECB_ offsets.
		return ik_sec_bytes(body(pipe)->sec, s);
	}
	void pattern(uint32_t pipe, uint8_t p)
	{
		img_dsp_mode m = mode(pipe, 0);
		img_dsp_vin_sensor_info v{};
		v.FieldFormat = 1;
		v.Resolution = 14;
		v.Pattern = p;
		ASSERT_EQ(vors_img_dsp_set_vin_sensor_info(&m, &v), 0);
	}
	void black(uint32_t pipe, int16_t level)
	{
		img_dsp_mode m = mode(pipe, 0);
		img_dsp_static_black_level b{level, level, level, level};
		ASSERT_EQ(vors_img_dsp_set_static_black_level(kFd, &m, &b), 0);
	}
	void deferred(uint32_t pipe, uint8_t enb)
	{
		img_dsp_mode m = mode(pipe, 0);
		img_dsp_deferred_black_level d{enb, 0};
		ASSERT_EQ(vors_img_dsp_set_deferred_black_level(kFd, &m, &d), 0);
	}
	/* Builds and posts the video configuration; its main part's bytes. */
	const uint8_t *build()
	{
		// The third argument picks configuration 0, the one SetUp made. Each call posts again, so
		// a test may build several times and each result reflects every setting made up to that
		// point.
		img_dsp_mode m = mode(0, 0, 0);
		EXPECT_EQ(vors_img_dsp_post_exe_cfg(kFd, &m), 0);
		img_dsp_cfg_id cid{0, 0, {}};
		void *c = nullptr;
		EXPECT_EQ(img_dsp_core_utility_get_config(&cid, &c), 0);
		// The pointer is into the library's own configuration, so a later build rewrites the bytes
		// it points to.
		return ((img_dsp_iso_cfg *)c)->main.bytes;
	}
	const uint8_t *table_block()
	{
		// The separate table block of configuration 0; tests check that addresses in the built
		// part land at fixed offsets inside it.
		img_dsp_cfg_id cid{0, 0, {}};
		void *t = nullptr;
		EXPECT_EQ(img_dsp_core_utility_get_config_tbl(&cid, &t), 0);
		return (const uint8_t *)t;
	}
	bool flag(unsigned f, uint32_t pipe = 0)
	{
		// Tests a single update flag of a pipe's body; it is meaningful after clear_flags, when
		// only the calls since then can have raised it.
		return ik_flag_test(body(pipe)->update_flags, f) != 0;
	}
	void clear_flags(uint32_t pipe)
	{
		// Zeroes every update flag of the pipe so the next flag() check shows just what the
		// following calls raised.
		memset(body(pipe)->update_flags, 0, IK_UPDATE_FLAG_BYTES);
	}
	const uint16_t *dbp_table(unsigned word)
	{
		// The DBP section keeps each threshold table's address in a word; ik_user turns it back
		// into a pointer. The tables hold three curves of 128 entries, 384 in all.
		return (const uint16_t *)ik_user(body()->sec[IK_SEC_DBP].word[word]);
	}
};

/* ---- black levels ---- */

TEST_F(IkRaw, StaticBlackLevelFollowsTheBayerPattern)
{
	// Each row gives where the input {-100, -101, -102, -103} lands for one pattern: pattern 0
	// keeps the order, 1 reverses it, 2 swaps within each pair and 3 swaps the two pairs.
	const struct {
		uint8_t pattern;
		int32_t ee, eo, oe, oo;
	} cases[] = {
	    {0, -100, -101, -102, -103},
	    {1, -103, -102, -101, -100},
	    {2, -101, -100, -103, -102},
	    {3, -102, -103, -100, -101},
	};
	img_dsp_mode m = mode(0, 0);
	for (const auto &c : cases) {
		pattern(0, c.pattern);
		img_dsp_static_black_level b{-100, -101, -102, -103};
		// The same block is set under each pattern in turn, so only the pattern can account for
		// the differing order in the section.
		ASSERT_EQ(vors_img_dsp_set_static_black_level(kFd, &m, &b), 0) << (int)c.pattern;
		int32_t got[4];
		// The four 32-bit levels start four bytes into the black-level section.
		memcpy(got, sec(IK_SEC_BLACK_LEVEL) + 4, sizeof(got));
		EXPECT_EQ(got[0], c.ee) << (int)c.pattern;
		EXPECT_EQ(got[1], c.eo) << (int)c.pattern;
		EXPECT_EQ(got[2], c.oe) << (int)c.pattern;
		EXPECT_EQ(got[3], c.oo) << (int)c.pattern;
	}
	// Pattern 1 is set last, so the built bytes must show its reversed order rather than whatever
	// the loop left from pattern 3.
	pattern(0, 1);
	img_dsp_static_black_level b{-100, -101, -102, -103};
	ASSERT_EQ(vors_img_dsp_set_static_black_level(kFd, &m, &b), 0);
	const uint8_t *main = build();
	const std::vector<uint8_t> want = {0x99, 0xFF, 0xFF, 0xFF, 0x9A, 0xFF, 0xFF, 0xFF,
	                                   0x9B, 0xFF, 0xFF, 0xFF, 0x9C, 0xFF, 0xFF, 0xFF};
	EXPECT_EQ(bytes_at(main + kColor + 4, 16), want);
}

TEST_F(IkRaw, StaticBlackLevelRefusesAnUnknownPattern)
{
	// Pattern 4 is outside the four layouts the step knows.
	pattern(0, 4);
	// Flags are cleared first so the check below proves that the refused call raised none.
	clear_flags(0);
	img_dsp_mode m = mode(0, 0);
	img_dsp_static_black_level b{-100, -101, -102, -103};
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_set_static_black_level(kFd, &m, &b), -1);
	EXPECT_TRUE(said(out.text(), "Incorrect pattern 4\n"));
	// The refusal leaves the section levels as SetUp left them and raises no flag, yet the getter
	// below still returns the caller's block.
	EXPECT_EQ(bytes_at(sec(IK_SEC_BLACK_LEVEL) + 4, 16), std::vector<uint8_t>(16, 0));
	EXPECT_FALSE(flag(IK_UPD_BLACK_LEVEL));
	img_dsp_static_black_level got{};
	ASSERT_EQ(vors_img_dsp_get_static_black_level(&m, &got), 0);
	EXPECT_EQ(got.BlackGb, -102) << "the block stays stored";
}

TEST_F(IkRaw, StaticBlackLevelClampsAndRefreshesStatisticsOnlyWhenTakenAsGiven)
{
	img_dsp_mode m = mode(1, 0);
	// Pipe 1 with batch 0 is the case in which a fully accepted block raises the AAA statistics
	// flag in these tests.
	m.BatchId = 0;
	clear_flags(1);
	// 2048 and -2049 are each one past the range [-2048:2047]; the setter writes the clamped
	// values back into the caller's block as well as storing them.
	img_dsp_static_black_level b{2048, 0, 0, -2049};
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_set_static_black_level(kFd, &m, &b), IMG_DSP_CLAMPED);
	std::string text = out.text();
	EXPECT_TRUE(said(text, "BlackR 2048 should be within [-2048:2047] in "));
	EXPECT_TRUE(said(text, "BlackB -2049 should be within [-2048:2047] in "));
	EXPECT_EQ(b.BlackR, 2047);
	EXPECT_EQ(b.BlackB, -2048);
	img_dsp_static_black_level got{};
	ASSERT_EQ(vors_img_dsp_get_static_black_level(&m, &got), 0);
	EXPECT_EQ(got.BlackR, 2047);
	EXPECT_EQ(got.BlackB, -2048);
	EXPECT_FALSE(flag(IK_UPD_AAA_STATISTICS, 1)) << "a clamped block does not refresh";

	// An in-range block on the same pipe and batch does raise the refresh, which shows the clamp
	// alone held it back above.
	img_dsp_static_black_level ok{-16, -16, -16, -16};
	EXPECT_EQ(vors_img_dsp_set_static_black_level(kFd, &m, &ok), 0);
	EXPECT_TRUE(flag(IK_UPD_AAA_STATISTICS, 1));
	clear_flags(1);
	// The same accepted block with no batch raises nothing.
	m.BatchId = IMG_DSP_BATCH_NONE;
	EXPECT_EQ(vors_img_dsp_set_static_black_level(kFd, &m, &ok), 0);
	EXPECT_FALSE(flag(IK_UPD_AAA_STATISTICS, 1)) << "no batch, no refresh";
}

TEST_F(IkRaw, StaticBlackLevelOfAnHdrVideoChannelGoesToTheHdrRecords)
{
	pattern(0, 0);
	img_dsp_mode m = mode(0, 0);
	// With FuncMode set the block is copied into the HDR post records, while the section still
	// takes it as usual; pattern 0 keeps the first given level first.
	m.FuncMode = IMG_DSP_FUNC_NO_HDR;
	img_dsp_static_black_level b{-10, -11, -12, -13};
	ASSERT_EQ(vors_img_dsp_set_static_black_level(kFd, &m, &b), 0);
	EXPECT_EQ(memcmp(body()->blk.hdr.post_static_black_level, &b, sizeof(b)), 0);
	int32_t ee;
	memcpy(&ee, sec(IK_SEC_BLACK_LEVEL) + 4, 4);
	EXPECT_EQ(ee, -10);
}

TEST_F(IkRaw, RawSettersAndGettersRefuseOtherPipesAndNullBlocks)
{
	// mode(2, 0) is on the pipe the raw stage refuses; each setter and getter must answer -1 for
	// it, and each setter must answer -1 for a null block on pipe 0.
	img_dsp_mode dec = mode(2, 0);
	img_dsp_mode m = mode(0, 0);
	img_dsp_static_black_level b{};
	img_dsp_deferred_black_level d{};
	img_dsp_dgain_saturation_level s{};
	img_dsp_dbp_correction dbp{};
	img_dsp_demosaic dm{};
	img_dsp_cfa_noise_filter cn{};
	img_dsp_anti_aliasing aa{};
	img_dsp_local_exposure le{};
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_set_static_black_level(kFd, &dec, &b), -1);
	EXPECT_EQ(vors_img_dsp_get_static_black_level(&dec, &b), -1);
	EXPECT_EQ(vors_img_dsp_set_deferred_black_level(kFd, &dec, &d), -1);
	EXPECT_EQ(vors_img_dsp_get_deferred_black_level(&dec, &d), -1);
	EXPECT_EQ(vors_img_dsp_set_dgain_saturation_level(kFd, &dec, &s), -1);
	EXPECT_EQ(vors_img_dsp_get_dgain_saturation_level(&dec, &s), -1);
	EXPECT_EQ(vors_img_dsp_set_dynamic_bad_pixel_correction(kFd, &dec, &dbp), -1);
	EXPECT_EQ(vors_img_dsp_set_demosaic(kFd, &dec, &dm), -1);
	EXPECT_EQ(vors_img_dsp_set_cfa_noise_filter(kFd, &dec, &cn), -1);
	EXPECT_EQ(vors_img_dsp_set_anti_aliasing(kFd, &dec, &aa), -1);
	EXPECT_EQ(vors_img_dsp_set_local_exposure(kFd, &dec, &le), -1);
	EXPECT_EQ(vors_img_dsp_set_static_black_level(kFd, &m, nullptr), -1);
	EXPECT_EQ(vors_img_dsp_set_deferred_black_level(kFd, &m, nullptr), -1);
	EXPECT_EQ(vors_img_dsp_set_dgain_saturation_level(kFd, &m, nullptr), -1);
	EXPECT_EQ(vors_img_dsp_set_dynamic_bad_pixel_correction(kFd, &m, nullptr), -1);
	EXPECT_EQ(vors_img_dsp_set_cfa_noise_filter(kFd, &m, nullptr), -1);
	EXPECT_EQ(vors_img_dsp_set_local_exposure(kFd, &m, nullptr), -1);
	EXPECT_EQ(vors_img_dsp_set_demosaic(kFd, &m, nullptr), -1);
	EXPECT_EQ(vors_img_dsp_set_demosaic_internal(kFd, &m, nullptr), -1);
	EXPECT_EQ(vors_img_dsp_set_gbgr_mismatch(kFd, &m, nullptr), -1);
	EXPECT_EQ(vors_img_dsp_set_luma_processing_mode(kFd, &m, nullptr), -1);
	EXPECT_EQ(vors_img_dsp_set_anti_aliasing(kFd, &m, nullptr), -1);
	EXPECT_EQ(vors_img_dsp_set_cfa_leakage_filter(kFd, &m, nullptr), -1);
	EXPECT_EQ(vors_img_dsp_set_static_bad_pixel_correction(kFd, &m, nullptr), -1);
	EXPECT_EQ(vors_img_dsp_set_vignette_compensation_bypass(kFd, &m, nullptr), -1);
	EXPECT_EQ(vors_img_dsp_get_static_black_level(&m, nullptr), -1);
	std::string text = out.text();
	// Unlike the other pipe refusals, the saturation step's line stops after the word pipe with no
	// number, so it is checked separately.
	EXPECT_TRUE(said(text, "does not support pipe\n")) << "the saturation step's own wording";
	expect_said(text, {"does not support pipe 2\n", "p_black_corr is NULL in ", "p_dgain_sat is NULL in ",
	                   "p_black_corr is empty\n"});
}

/* Deferred on with unit gains and black levels of -256: every step that
 * reads the deferred table moves with it. */
TEST_F(IkRaw, DeferredBlackLevelReRunsEveryDependantStep)
{
	img_dsp_mode m = mode(0, 0);
	pattern(0, 0);
	// Saturation, local exposure and DBP are set before the black level, so their sections first
	// hold the values of a zero deferred table, which the checks just below record.
	img_dsp_dgain_saturation_level sat{16383, 16383, 16383, 16383};
	ASSERT_EQ(vors_img_dsp_set_dgain_saturation_level(kFd, &m, &sat), 0);
	img_dsp_local_exposure le{};
	le.Enb = 1;
	le.Radius = 6;
	le.LumaWeightRed = le.LumaWeightGreen = le.LumaWeightBlue = 8;
	ASSERT_EQ(vors_img_dsp_set_local_exposure(kFd, &m, &le), 0);
	img_dsp_dbp_correction dbp{1, 1, 1, 0};
	ASSERT_EQ(vors_img_dsp_set_dynamic_bad_pixel_correction(kFd, &m, &dbp), 0);
	black(0, -256);
	int16_t offset;
	memcpy(&offset, sec(IK_SEC_LOCAL_EXPOSURE) + 16, 2);
	EXPECT_EQ(offset, 0) << "a zero deferred table";
	// 172 is the strength-1 value at node 32 that DynamicThresholdLevels lists when no deferred
	// shift applies.
	EXPECT_EQ(dbp_table(IK_SECW_DBP_HOT)[32], 172);
	// The four saturation words follow word 0 of the section; before deferring they equal the
	// values set.
	const std::vector<uint16_t> before_sat(body()->sec[IK_SEC_DGAIN_SATURATION].word + 1,
	                                       body()->sec[IK_SEC_DGAIN_SATURATION].word + 5);
	EXPECT_EQ(before_sat, std::vector<uint16_t>(4, 16383));

	// Flags are cleared so the loop below sees only those the deferred switch raised.
	clear_flags(0);
	deferred(0, 1);
	// Black levels of -256 give each of the nine table entries 256.
	const int16_t want_table[9] = {256, 256, 256, 256, 256, 256, 256, 256, 256};
	EXPECT_EQ(memcmp(body()->blk.deferred_black_level_table, want_table, sizeof(want_table)), 0);
	// Each of these steps reads the deferred table, so switching it on must re-run all of them,
	// not just the deferred step itself.
	for (unsigned f : {IK_UPD_DEFERRED_BLACK_LEVEL, IK_UPD_BLACK_LEVEL, IK_UPD_DBP,
	                   IK_UPD_DGAIN_SATURATION, IK_UPD_LOCAL_EXPOSURE, IK_UPD_CFA_NOISE})
		EXPECT_TRUE(flag(f)) << f;
	EXPECT_NE(dbp_table(IK_SECW_DBP_HOT)[32], 172) << "the thresholds move with the black level";
	// The low two bits of the CFA noise enable byte hold its mode; 1 is the pass mode it is forced
	// into here.
	uint8_t cfa_enable = sec(IK_SEC_CFA_NOISE_FILTER)[IK_SECB_CFA_NOISE_ENABLE] & 3u;
	EXPECT_EQ(cfa_enable, 1) << "the CFA noise block runs in pass mode";

	// The built color part carries the table as nine identical two-byte entries at kColor + 20,
	// the raised saturation levels at kColor + 146 and the local-exposure offset at kColor + 76.
	const uint8_t *main = build();
	std::vector<uint8_t> nine;
	for (int i = 0; i < 9; i++) {
		nine.push_back(0x00);
		nine.push_back(0x01);
	}
	EXPECT_EQ(bytes_at(main + kColor + 20, 18), nine);
	std::vector<uint8_t> sat_bytes;
	for (int i = 0; i < 4; i++) {
		sat_bytes.push_back(0xFF);
		sat_bytes.push_back(0x40);
	}
	EXPECT_EQ(bytes_at(main + kColor + 146, 8), sat_bytes);
	EXPECT_EQ(bytes_at(main + kColor + 76, 2), (std::vector<uint8_t>{0x00, 0x80}));

	// Switching off zeroes the whole table and brings the local-exposure offset back to 0.
	deferred(0, 0);
	EXPECT_EQ(std::vector<int16_t>(body()->blk.deferred_black_level_table,
	                               body()->blk.deferred_black_level_table + 9),
	          std::vector<int16_t>(9, 0));
	memcpy(&offset, sec(IK_SEC_LOCAL_EXPOSURE) + 16, 2);
	EXPECT_EQ(offset, 0);
}

TEST_F(IkRaw, DeferredBlackLevelWithZeroGainsTakesTheWholeLevel)
{
	black(0, -300);
	// The gains are written straight into the stored block, past the setter, so no range check
	// applies to the zeros.
	body()->blk.wb_gain = img_dsp_wb_gain{0, 0, 0, 0, 0};
	deferred(0, 1);
	const int16_t *t = body()->blk.deferred_black_level_table;
	// With every gain zero the level is expected in full, 300, in entries 0 to 2 and 6, and 0 in
	// entries 3 to 5.
	EXPECT_EQ(t[0], 300);
	EXPECT_EQ(t[1], 300);
	EXPECT_EQ(t[2], 300);
	EXPECT_EQ(t[3], 0);
	EXPECT_EQ(t[4], 0);
	EXPECT_EQ(t[5], 0);
	EXPECT_EQ(t[6], 300);
}

TEST_F(IkRaw, DeferredBlackLevelClampsAndRefreshesStatisticsOnTheStillPipe)
{
	img_dsp_mode m = mode(1, 0);
	m.BatchId = 0;
	clear_flags(1);
	// An accepted deferred block on pipe 1 with batch 0 raises the statistics refresh, as the
	// static black level does.
	img_dsp_deferred_black_level d{1, 7};
	EXPECT_EQ(vors_img_dsp_set_deferred_black_level(kFd, &m, &d), 0);
	EXPECT_TRUE(flag(IK_UPD_AAA_STATISTICS, 1));
	img_dsp_deferred_black_level got{};
	ASSERT_EQ(vors_img_dsp_get_deferred_black_level(&m, &got), 0);
	EXPECT_EQ(got.Enb, 1);
	EXPECT_EQ(got.reserved, 7) << "the second byte is kept";

	clear_flags(1);
	// Enb 3 is clamped to 1 in the caller's block; a clamped block raises the deferred flag but no
	// statistics refresh.
	img_dsp_deferred_black_level big{3, 0};
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_set_deferred_black_level(kFd, &m, &big), IMG_DSP_CLAMPED);
	EXPECT_TRUE(said(out.text(), "Enable=3 should be within [0:1] in "));
	EXPECT_EQ(big.Enb, 1);
	EXPECT_FALSE(flag(IK_UPD_AAA_STATISTICS, 1));
	EXPECT_TRUE(flag(IK_UPD_DEFERRED_BLACK_LEVEL, 1));
}

TEST_F(IkRaw, SaturationLevelsClampAndRiseWithTheGainDependentOffsets)
{
	img_dsp_mode m = mode(0, 0);
	// Entries 3 and 5 of the deferred table are written by hand to give non-zero offsets without
	// switching the deferred level on.
	body()->blk.deferred_black_level_table[3] = 10;
	body()->blk.deferred_black_level_table[5] = -5;
	img_dsp_dgain_saturation_level s{32767, 40000, 100, 200};
	StdoutCapture out;
	// 40000 is above 32767 and draws the only warning; the return reports the clamp.
	EXPECT_EQ(vors_img_dsp_set_dgain_saturation_level(kFd, &m, &s), IMG_DSP_CLAMPED);
	EXPECT_TRUE(said(out.text(), "LevelGreenEven 40000 should be within [0:32767] in "));
	const uint32_t *w = body()->sec[IK_SEC_DGAIN_SATURATION].word;
	// The second word is 40000 clamped to 32767, the first stays at that ceiling, and 200 with the
	// -5 of entry 5 gives 195 in the fourth word.
	EXPECT_EQ(w[1], 32767u);
	EXPECT_EQ(w[2], 32767u);
	EXPECT_EQ(w[3], 100u);
	EXPECT_EQ(w[4], 195u);
	img_dsp_dgain_saturation_level got{};
	ASSERT_EQ(vors_img_dsp_get_dgain_saturation_level(&m, &got), 0);
	EXPECT_EQ(got.LevelGreenEven, 32767u);
}

/* ---- local exposure and contrast enhancement ---- */

TEST_F(IkRaw, LocalExposureLumaOffset)
{
	// Each row gives deferred on or off over black levels of -256, one luma weight for all three
	// colours, the radius and shift, and the two bytes expected at offset 16 of the local-exposure
	// section. With the deferred table off the offset stays zero whatever the weights.
	const struct {
		bool deferred;
		uint8_t weight, radius, shift;
		std::vector<uint8_t> want;
	} cases[] = {
	    {true, 8, 6, 0, {0x00, 0x80}},
	    {true, 16, 0, 4, {0x00, 0xFF}},
	    {false, 16, 0, 4, {0x00, 0x00}},
	    {true, 8, 6, 31, {0xFF, 0xFF}}, /* a shift past the word keeps the sign */
	};
	img_dsp_mode m = mode(0, 0);
	for (const auto &c : cases) {
		// Black level and deferred switch are redone on each pass so every row starts from the
		// same table.
		black(0, -256);
		deferred(0, c.deferred ? 1 : 0);
		img_dsp_local_exposure le{};
		le.Enb = 1;
		le.Radius = c.radius;
		le.LumaWeightRed = le.LumaWeightGreen = le.LumaWeightBlue = c.weight;
		le.LumaWeightShift = c.shift;
		// A gain curve of i times 3 makes its last entry 765, which the built table must hold.
		for (int i = 0; i < 256; i++)
			le.GainCurveTable[i] = (uint16_t)(i * 3);
		ASSERT_EQ(vors_img_dsp_set_local_exposure(kFd, &m, &le), 0);
		EXPECT_EQ(bytes_at(sec(IK_SEC_LOCAL_EXPOSURE) + 16, 2), c.want) << (int)c.weight;
	}
	const uint8_t *main = build();
	// Only the last row's block is in force when building, and it has the step enabled.
	EXPECT_EQ(main[kColor + offsetof(ik_liso_color, le_enable)], 1);
	uint32_t addr;
	memcpy(&addr, main + kColor + offsetof(ik_liso_color, gain_curve_table_addr), 4);
	// The built color part keeps the gain curve's address; ik_user maps it back so the table can
	// be read.
	const uint16_t *gain = (const uint16_t *)ik_user(addr);
	ASSERT_NE(gain, nullptr);
	EXPECT_EQ(gain[255], 765);
}

TEST_F(IkRaw, LocalExposureKeepsTheCfaNoiseBlockRunning)
{
	img_dsp_mode m = mode(0, 0);
	// A CFA noise block with Enb 0 leaves the filter off, mode bits 0, as the ASSERT below
	// confirms before local exposure is touched.
	img_dsp_cfa_noise_filter off{};
	off.NoiseLevel[0] = 1000;
	ASSERT_EQ(vors_img_dsp_set_cfa_noise_filter(kFd, &m, &off), 0);
	ASSERT_EQ(sec(IK_SEC_CFA_NOISE_FILTER)[IK_SECB_CFA_NOISE_ENABLE] & 3u, 0u);
	const struct {
		uint8_t enb, want;
	} cases[] = {{1, 1}, {0, 0}};
	// Enabling local exposure turns the off filter to pass mode with zero thresholds; disabling it
	// turns the filter back off, and each setting re-runs the CFA noise step.
	for (const auto &c : cases) {
		img_dsp_local_exposure le{};
		le.Enb = c.enb;
		clear_flags(0);
		ASSERT_EQ(vors_img_dsp_set_local_exposure(kFd, &m, &le), 0);
		ik_cfa_noise_filter_cmd cmd;
		memcpy(&cmd, sec(IK_SEC_CFA_NOISE_FILTER), sizeof(cmd));
		EXPECT_EQ(cmd.bits0 & 3u, c.want) << (int)c.enb;
		EXPECT_EQ(cmd.thresh_fine_red, 0) << (int)c.enb;
		EXPECT_TRUE(flag(IK_UPD_CFA_NOISE)) << "the CFA noise step re-ran";
	}
}

TEST_F(IkRaw, LocalExposureClampsAndGetterReturnsTheClampedBlock)
{
	img_dsp_mode m = mode(1, 0);
	img_dsp_local_exposure le{};
	// Each of the four fields is one or more past its range; the getter must return the clamped
	// values, 1, 6, 31 and 31.
	le.Enb = 2;
	le.Radius = 7;
	le.LumaWeightGreen = 32;
	le.LumaWeightShift = 40;
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_set_local_exposure(kFd, &m, &le), IMG_DSP_CLAMPED);
	std::string text = out.text();
	expect_said(text, {"enable 2 should be within [0:1] in ", "radius 7 should be within [0:6] in ",
	                   "LumaWeightGreen 32 should be within [0:31] in ",
	                   "LumaWeightShift 40 should be within [0:31] in "});
	img_dsp_local_exposure got{};
	ASSERT_EQ(vors_img_dsp_get_local_exposure(&m, &got), 0);
	EXPECT_EQ(got.Enb, 1);
	EXPECT_EQ(got.Radius, 6);
	EXPECT_EQ(got.LumaWeightGreen, 31);
	EXPECT_EQ(got.LumaWeightShift, 31);
}

TEST_F(IkRaw, ContrastEnhancementClampsRadiusAndServesOnlyTheVideoPipe)
{
	const struct {
		uint8_t radius, stored;
		int rc;
	} cases[] = {{40, 31, IMG_DSP_CLAMPED}, {0, 0, 0}, {1, 1, 0}};
	img_dsp_mode m = mode(0, 0);
	for (const auto &c : cases) {
		img_dsp_contrast_enhance ce{};
		ce.low_pass_radius = c.radius;
		StdoutCapture out;
		EXPECT_EQ(vors_img_dsp_set_contrast_enhance(kFd, &m, &ce), c.rc) << (int)c.radius;
		std::string text = out.text();
		EXPECT_EQ(said(text, "contrast_enhance.low_pass_radius 40 should be within [1:31] in "),
		          c.rc != 0);
		img_dsp_contrast_enhance got{};
		ASSERT_EQ(vors_img_dsp_get_contrast_enhance(&m, &got), 0);
		EXPECT_EQ(got.low_pass_radius, c.stored);
	}
	/* A radius other than 0 lies within the levels the size allows: 11 to
	 * 31 at a width of 4000. */
	img_dsp_size_info si{};
	si.width_in = si.main_out_width = 4000;
	si.height_in = si.main_out_height = 2000;
	ASSERT_EQ(vors_img_dsp_set_size_info(&m, &si), 0);
	// The bounds are read from the body right after the new size, before any radius is set against
	// them.
	const uint8_t lo = body()->size_level_low, hi = body()->size_level_high;
	ASSERT_EQ(lo, 11);
	ASSERT_EQ(hi, 31);
	const struct {
		uint8_t radius, stored;
	} edges[] = {{0, 0}, {10, 11}, {11, 11}, {31, 31}, {32, 31}};
	for (const auto &e : edges) {
		img_dsp_contrast_enhance c{};
		c.low_pass_radius = e.radius;
		StdoutCapture out;
		EXPECT_EQ(vors_img_dsp_set_contrast_enhance(kFd, &m, &c),
		          e.radius == e.stored ? 0 : IMG_DSP_CLAMPED)
		    << (int)e.radius;
		EXPECT_EQ(said(out.text(), "contrast_enhance.low_pass_radius " + std::to_string(e.radius) +
		                               " should be within [11:31] in "),
		          e.radius != e.stored)
		    << (int)e.radius;
		EXPECT_EQ(c.low_pass_radius, e.stored);
	}
	// Four more fields out of range: fir_coeff[1] and coring_gain_high_delta warn, the latter
	// under the name coring_gain_delta_t1, while the shifts 25 and 13 come back as 24 and 12.
	img_dsp_contrast_enhance ce{};
	ce.fir_coeff[1] = 65;
	ce.coring_index_shift = 25;
	ce.output_shift = 13;
	ce.coring_gain_high_delta = 8;
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_set_contrast_enhance(kFd, &m, &ce), IMG_DSP_CLAMPED);
	std::string text = out.text();
	EXPECT_TRUE(said(text, "contrast_enhance.fir_coeff[1] 65 should be within [0:64] in "));
	EXPECT_TRUE(said(text, "contrast_enhance.coring_gain_delta_t1 8 should be within [0:7] in "));
	EXPECT_EQ(ce.coring_index_shift, 24);
	EXPECT_EQ(ce.output_shift, 12);
	EXPECT_TRUE(flag(IK_UPD_CONTRAST_ENHANCE));

	// The still pipe accepts the set with 0 yet refuses the get.
	img_dsp_mode still = mode(1, 0);
	EXPECT_EQ(vors_img_dsp_set_contrast_enhance(kFd, &still, &ce), 0);
	img_dsp_contrast_enhance got{};
	EXPECT_EQ(vors_img_dsp_get_contrast_enhance(&still, &got), -1);
	EXPECT_EQ(vors_img_dsp_set_contrast_enhance(kFd, &m, nullptr), -1);
}

TEST_F(IkRaw, DecimationFactorIsWarnedAboutButKept)
{
	img_dsp_mode m = mode(0, 0);
	// Factor 9 is above [1:8]; the call still returns 0 and stores 9 unchanged, and factor[1] of 0
	// draws no line.
	img_dsp_contrast_enhance_decimation_factor f{{9, 0, 8}, {}};
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_set_contrast_enhance_internal_setting(kFd, &m, &f), 0);
	std::string text = out.text();
	EXPECT_TRUE(said(text, "contrast_enhance_decimation_factor.factor[0] 9 should be within [1:8] in "));
	EXPECT_FALSE(said(text, "contrast_enhance_decimation_factor.factor[1]"));
	EXPECT_EQ(body()->blk.contrast_enhance_decimation[0], 9);
	EXPECT_EQ(vors_img_dsp_set_contrast_enhance_internal_setting(kFd, &m, nullptr), -1);
}

/* ---- bad pixels ---- */

TEST_F(IkRaw, DynamicThresholdsShiftWithTheDeferredBlackLevel)
{
	img_dsp_mode m = mode(0, 0);
	pattern(0, 0);
	// Black level -16 with deferred on puts 16 in table entry 1, which moves the hot curve one
	// node: strength 1 lists 139 at node 31 in DynamicThresholdLevels, and that value now stands
	// at node 32.
	black(0, -16);
	deferred(0, 1);
	ASSERT_EQ(body()->blk.deferred_black_level_table[1], 16);
	img_dsp_dbp_correction dbp{1, 1, 0, 0};
	ASSERT_EQ(vors_img_dsp_set_dynamic_bad_pixel_correction(kFd, &m, &dbp), 0);
	const uint16_t *hot = dbp_table(IK_SECW_DBP_HOT);
	EXPECT_EQ(hot[32], 139) << "node 512 takes node 496";
	EXPECT_EQ(hot[48], 91) << "a tie goes to the lower node";
	// Enb 1 gives mode byte 1, and bit 1 of byte 6 marks dynamic correction on.
	EXPECT_EQ(sec(IK_SEC_DBP)[IK_SECB_DBP_MODE], 1);
	EXPECT_NE(sec(IK_SEC_DBP)[6] & 2u, 0u);
	const uint8_t *main = build();
	uint32_t addr;
	// The built LISO part names the hot table by address; it must point at offset 80428 of the
	// table block and hold the shifted values.
	memcpy(&addr, main + kLiso + offsetof(ik_liso_liso, hot_pixel_threshold), 4);
	const uint16_t *built = (const uint16_t *)ik_user(addr);
	ASSERT_NE(built, nullptr);
	EXPECT_EQ((const uint8_t *)built, table_block() + 80428);
	EXPECT_EQ(built[32], 139);
	EXPECT_EQ(built[48], 91);
}

TEST_F(IkRaw, DynamicThresholdLevels)
{
	// Pipe 1 has no deferred level set in this test, so its curves are the plain strength levels;
	// nodes lists the indexes checked in each 128-entry curve.
	img_dsp_mode m = mode(1, 0);
	const int nodes[12] = {0, 31, 32, 47, 48, 63, 64, 79, 80, 95, 96, 127};
	const struct {
		uint8_t strength;
		uint16_t want[12];
	} rows[] = {
	    {1, {128, 139, 172, 182, 134, 167, 172, 238, 158, 254, 130, 223}},
	    {2, {53, 63, 84, 92, 57, 69, 71, 110, 65, 98, 50, 87}},
	    {5, {23, 32, 48, 54, 27, 31, 33, 58, 29, 40, 20, 35}},
	    {9, {11, 12, 16, 18, 10, 12, 12, 20, 11, 16, 9, 14}},
	    {10, {}},
	};
	// Hot and dark strengths are equal, so both tables must show the row at those nodes in all
	// three curves; strength 10 gives zeros.
	for (const auto &r : rows) {
		img_dsp_dbp_correction dbp{1, r.strength, r.strength, 0};
		ASSERT_EQ(vors_img_dsp_set_dynamic_bad_pixel_correction(kFd, &m, &dbp), 0);
		const uint16_t *hot =
		    (const uint16_t *)ik_user(body(1)->sec[IK_SEC_DBP].word[IK_SECW_DBP_HOT]);
		const uint16_t *dark =
		    (const uint16_t *)ik_user(body(1)->sec[IK_SEC_DBP].word[IK_SECW_DBP_DARK]);
		for (int c = 0; c < 3; c++)
			for (int i = 0; i < 12; i++) {
				EXPECT_EQ(hot[c * 128 + nodes[i]], r.want[i])
				    << (int)r.strength << " curve " << c;
				EXPECT_EQ(dark[c * 128 + nodes[i]], r.want[i])
				    << (int)r.strength << " curve " << c;
			}
	}
	/* every level at or above the next, strength 0 as strength 1 */
	std::vector<std::vector<uint16_t>> level(11);
	// Only the hot strength varies here; strengths 0 to 10 are kept for the order checks below.
	for (uint8_t s = 0; s <= 10; s++) {
		img_dsp_dbp_correction dbp{1, s, 0, 0};
		ASSERT_EQ(vors_img_dsp_set_dynamic_bad_pixel_correction(kFd, &m, &dbp), 0);
		const uint16_t *hot =
		    (const uint16_t *)ik_user(body(1)->sec[IK_SEC_DBP].word[IK_SECW_DBP_HOT]);
		level[s].assign(hot, hot + 384);
	}
	// Strength 0 yields the same curve as 1, and each higher strength gives a level at or below
	// the one before at every node.
	EXPECT_EQ(level[0], level[1]);
	for (int s = 1; s < 10; s++)
		for (int k = 0; k < 384; k++)
			ASSERT_GE(level[s][k], level[s + 1][k]) << s << " node " << k;
}

TEST_F(IkRaw, DynamicCorrectionOffWithoutStrengthAndClamps)
{
	img_dsp_mode m = mode(0, 0);
	// Enb 3 with zero strengths and Enb 0 with strengths both leave mode 1 and dynamic correction
	// off; Enb 4 with a dark strength gives mode 4 with it on.
	const struct {
		img_dsp_dbp_correction b;
		uint8_t mode;
		bool dynamic;
	} cases[] = {
	    {{3, 0, 0, 0}, 1, false},
	    {{0, 5, 5, 0}, 1, false},
	    {{4, 0, 2, 1}, 4, true},
	};
	for (const auto &c : cases) {
		img_dsp_dbp_correction b = c.b;
		ASSERT_EQ(vors_img_dsp_set_dynamic_bad_pixel_correction(kFd, &m, &b), 0);
		EXPECT_EQ(sec(IK_SEC_DBP)[IK_SECB_DBP_MODE], c.mode);
		EXPECT_EQ((sec(IK_SEC_DBP)[6] & 2u) != 0, c.dynamic);
		EXPECT_EQ(sec(IK_SEC_DBP)[IK_SECB_DBP_METHOD], c.b.CorrectionMethod);
		// Words 4 and 5 hold the same constant whichever block was set.
		EXPECT_EQ(body()->sec[IK_SEC_DBP].word[4], 0x00043489u);
		EXPECT_EQ(body()->sec[IK_SEC_DBP].word[5], 0x00043489u);
	}
	// Every field is one past its range; the getter then shows Enb 4 and dark strength 10, and the
	// hot curve at strength 10 is all zeros.
	img_dsp_dbp_correction big{5, 11, 12, 2};
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_set_dynamic_bad_pixel_correction(kFd, &m, &big), IMG_DSP_CLAMPED);
	std::string text = out.text();
	expect_said(text,
	            {"Enb=5 should be within [0:4] in ", "CorrectionMethod=2 should be within [0:1] in ",
	             "HotPixelStrength=11 should be within [0:10] in ",
	             "DarkPixelStrength=12 should be within [0:10] in "});
	img_dsp_dbp_correction got{};
	ASSERT_EQ(vors_img_dsp_get_dynamic_bad_pixel_correction(&m, &got), 0);
	EXPECT_EQ(got.Enb, 4);
	EXPECT_EQ(got.DarkPixelStrength, 10);
	const uint16_t *hot = dbp_table(IK_SECW_DBP_HOT);
	EXPECT_EQ(std::vector<uint16_t>(hot, hot + 384), std::vector<uint16_t>(384, 0)) << "strength 10";
}

TEST_F(IkRaw, BypassMapChecksAndHighlightMode)
{
	img_dsp_mode m = mode(0, 0);
	uint8_t *map = ik_fpn_map(body());
	// The map area starts on a 32-byte physical boundary.
	EXPECT_EQ(ik_phys(map) % 32u, 0u);
	// A marker in the first byte shows whether a refused call touched the area.
	map[0] = 0xAB;
	std::vector<uint8_t> src(64 * 4, 0x5A), past(IMG_DSP_FPN_MAP_SIZE + 1, 0x5A);
	const struct {
		img_dsp_sbp_bypass b;
		const char *msg;
	} refused[] = {
	    {{3, 0, 1921, 4, 256, src.data()}, "Bypass FPN map width 1921 must be multiple of 32\n"},
	    {{3, 0, 1920, 4, 250, src.data()}, "Bypass FPN pitch 250 must be multiple of 32 byte\n"},
	    {{3, 0, 1920, 4, 256, nullptr}, "Bypass pMap is a NULL pointer\n"},
	    {{2, 0, 1920, 4, 256, src.data()}, "Not a valid FPN pixel mode\n"},
	    {{3, 0, 1920, 6033, 256, src.data()},
	     "Bypass FPN map of 1544448 bytes exceeds the map area of 1544192 bytes\n"},
	    {{0, 0, 1920, 6100, 256, src.data()},
	     "Bypass FPN map of 1561600 bytes exceeds the map area of 1544192 bytes\n"},
	    /* off, the pitch need not be aligned: 63 x 24511 is one byte past */
	    {{0, 0, 1920, 24511, 63, past.data()},
	     "Bypass FPN map of 1544193 bytes exceeds the map area of 1544192 bytes\n"},
	};
	// Each refusal returns IMG_DSP_FAIL, logs its reason and leaves the marker in place.
	for (const auto &r : refused) {
		img_dsp_sbp_bypass b = r.b;
		StdoutCapture out;
		int rc = vors_img_dsp_set_static_bad_pixel_correction_bypass(kFd, &m, &b);
		std::string text = out.text();
		EXPECT_EQ(rc, IMG_DSP_FAIL) << r.msg;
		EXPECT_TRUE(said(text, r.msg)) << text;
		EXPECT_EQ(map[0], 0xAB) << "the area is untouched";
	}
	uint8_t on = 1;
	// Highlight mode on makes the next bypass set write enable 2 instead of 1.
	ASSERT_EQ(vors_img_dsp_set_static_bad_pixel_correction_highlight_mode(&m, &on), 0);
	// 64 pixels wide, 4 lines, pitch 64: 256 bytes are copied into the area and the rest is
	// cleared.
	img_dsp_sbp_bypass b{3, 0, 64, 4, 64, src.data()};
	clear_flags(0);
	ASSERT_EQ(vors_img_dsp_set_static_bad_pixel_correction_bypass(kFd, &m, &b), 0);
	EXPECT_EQ(sec(IK_SEC_SBP)[IK_SECB_SBP_ENABLE], 2);
	EXPECT_EQ(body()->sec[IK_SEC_SBP].word[IK_SECW_SBP_MAP_ADDR], ik_phys(map));
	EXPECT_EQ(map[0], 0x5A);
	EXPECT_EQ(map[255], 0x5A);
	EXPECT_EQ(map[256], 0x00) << "the rest of the area is cleared";
	uint16_t geo[3];
	memcpy(geo, sec(IK_SEC_SBP) + IK_SECB_SBP_MAP, sizeof(geo));
	// The three geometry values are width, pitch and height in that order.
	EXPECT_EQ(geo[0], 64);
	EXPECT_EQ(geo[1], 64);
	EXPECT_EQ(geo[2], 4);
	EXPECT_TRUE(flag(IK_UPD_STATIC_BAD_PIXEL));
	// Bit 0 of DBP byte 6 is set along with the static map.
	EXPECT_NE(sec(IK_SEC_DBP)[6] & 1u, 0u);

	// Turning highlight mode off changes nothing until the next bypass set, which then writes
	// enable 1.
	on = 0;
	ASSERT_EQ(vors_img_dsp_set_static_bad_pixel_correction_highlight_mode(&m, &on), 0);
	EXPECT_EQ(sec(IK_SEC_SBP)[IK_SECB_SBP_ENABLE], 2) << "only the next set takes the mode";
	ASSERT_EQ(vors_img_dsp_set_static_bad_pixel_correction_bypass(kFd, &m, &b), 0);
	EXPECT_EQ(sec(IK_SEC_SBP)[IK_SECB_SBP_ENABLE], 1);
	// An all-zero block turns the static map off and clears the area.
	img_dsp_sbp_bypass off{0, 0, 0, 0, 0, nullptr};
	ASSERT_EQ(vors_img_dsp_set_static_bad_pixel_correction_bypass(kFd, &m, &off), 0);
	EXPECT_EQ(sec(IK_SEC_SBP)[IK_SECB_SBP_ENABLE], 0);
	EXPECT_EQ(map[0], 0x00);
	EXPECT_EQ(vors_img_dsp_set_static_bad_pixel_correction_highlight_mode(&m, nullptr), -1);
	EXPECT_EQ(vors_img_dsp_set_static_bad_pixel_correction_bypass(kFd, &m, nullptr), -1);

	/* A map that fills the area exactly is taken whole (one more line of
	 * this pitch is refused above). */
	std::vector<uint8_t> full(IMG_DSP_FPN_MAP_SIZE, 0x3C);
	// 2048 wide at a pitch of 256 bytes, with as many lines as fill the area exactly; the last
	// byte of the area must hold the map's data.
	img_dsp_sbp_bypass whole{3, 0, 2048, (uint16_t)(IMG_DSP_FPN_MAP_SIZE / 256), 256, full.data()};
	ASSERT_EQ(vors_img_dsp_set_static_bad_pixel_correction_bypass(kFd, &m, &whole), 0);
	EXPECT_EQ(map[IMG_DSP_FPN_MAP_SIZE - 1], 0x3C);
}

TEST_F(IkRaw, StaticCorrectionPointsIntoTheCallersMap)
{
	img_dsp_mode m = mode(1, 0);
	std::vector<uint8_t> fpn(4096);
	// Builds a block whose current window starts at cur_x, cur_y, against a 1920 by 1080
	// calibration window at 64, 32, with the caller's 4096-byte buffer as the map.
	auto block = [&](uint32_t cur_x, uint32_t cur_y) {
		vors_img_dsp_sbp_correction_t b{};
		b.Enb = 1;
		b.CurrentVinSensorGeo = img_dsp_vin_sensor_geo{cur_x, cur_y, 1280, 720, 1, 1, 1, 1};
		b.CalibSbpInfo.Vesrion = IMG_DSP_SBP_VERSION;
		b.CalibSbpInfo.SbpBuffer = fpn.data();
		b.CalibSbpInfo.VinSensorGeo = img_dsp_vin_sensor_geo{64, 32, 1920, 1080, 1, 1, 1, 1};
		return b;
	};
	// 128, 34 lies 64 pixels right and 2 lines down of the calibration corner, so the address
	// moves 64/8 bytes across and 2 pitches down.
	vors_img_dsp_sbp_correction_t b = block(128, 34);
	ASSERT_EQ(vors_img_dsp_set_static_bad_pixel_correction(kFd, &m, &b), 0);
	/* pitch: (1920 + 255) >> 3 = 271, down to a multiple of 32 */
	EXPECT_EQ(body(1)->sec[IK_SEC_SBP].word[IK_SECW_SBP_MAP_ADDR],
	          ik_phys(fpn.data()) + 64 / 8 + 2 * 256);
	EXPECT_EQ(sec(IK_SEC_SBP, 1)[IK_SECB_SBP_ENABLE], 1);
	uint16_t geo[3];
	memcpy(geo, sec(IK_SEC_SBP, 1) + IK_SECB_SBP_MAP, sizeof(geo));
	EXPECT_EQ(geo[0], 1280);
	// Width 1280, pitch 256 and height 720, in the section's order.
	EXPECT_EQ(geo[1], 256);
	EXPECT_EQ(geo[2], 720);

	// Offsets are current minus calibration: 56 gives -8, 68 gives 4 (not a multiple of 8), 30 and
	// 31 give -2 and -1. Each is refused with -1, yet the getter returns the refused block.
	const struct {
		vors_img_dsp_sbp_correction_t b;
		const char *msg;
		bool stored;
	} refused[] = {
	    {block(56, 34), "Sensor window OffsetX must be multiple of 8, OffsetX=-8\n", true},
	    {block(68, 34), "Sensor window OffsetX must be multiple of 8, OffsetX=4\n", true},
	    {block(128, 30), "Sensor window OffsetY must not be negative, OffsetY=-2\n", true},
	    {block(128, 31), "Sensor window OffsetY must not be negative, OffsetY=-1\n", true},
	};
	for (const auto &r : refused) {
		vors_img_dsp_sbp_correction_t c = r.b;
		StdoutCapture out;
		EXPECT_EQ(vors_img_dsp_set_static_bad_pixel_correction(kFd, &m, &c), -1) << r.msg;
		EXPECT_TRUE(said(out.text(), r.msg)) << r.msg;
		vors_img_dsp_sbp_correction_t got{};
		ASSERT_EQ(vors_img_dsp_get_static_bad_pixel_correction(&m, &got), 0);
		EXPECT_EQ(got.CurrentVinSensorGeo.StartX, c.CurrentVinSensorGeo.StartX)
		    << "the block is stored";
	}
	/* A window at the calibration's own corner: offsets 0 and 0. */
	vors_img_dsp_sbp_correction_t corner = block(64, 32);
	// Offsets 0 and 0 put the address at the start of the caller's buffer.
	ASSERT_EQ(vors_img_dsp_set_static_bad_pixel_correction(kFd, &m, &corner), 0);
	EXPECT_EQ(body(1)->sec[IK_SEC_SBP].word[IK_SECW_SBP_MAP_ADDR], ik_phys(fpn.data()));

	vors_img_dsp_sbp_correction_t bad = block(128, 34);
	// Version, a width of 1270 that is not a multiple of 32, and a null buffer are each refused.
	bad.CalibSbpInfo.Vesrion = 1;
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_set_static_bad_pixel_correction(kFd, &m, &bad), -1);
	bad = block(128, 34);
	bad.CurrentVinSensorGeo.Width = 1270;
	EXPECT_EQ(vors_img_dsp_set_static_bad_pixel_correction(kFd, &m, &bad), -1);
	bad = block(128, 34);
	bad.CalibSbpInfo.SbpBuffer = nullptr;
	EXPECT_EQ(vors_img_dsp_set_static_bad_pixel_correction(kFd, &m, &bad), -1);
	std::string text = out.text();
	expect_said(text, {"SBP Correction Version 0x1 != 0x20130218 in ",
	                   "Sensor window width 1270 must be multiple of 32 in ",
	                   "FPN buffer pointer is NULL in "});
	// Enb 0 with a calibration width still given clears both the address and the enable byte.
	vors_img_dsp_sbp_correction_t off{};
	off.CalibSbpInfo.VinSensorGeo.Width = 1920;
	ASSERT_EQ(vors_img_dsp_set_static_bad_pixel_correction(kFd, &m, &off), 0);
	EXPECT_EQ(body(1)->sec[IK_SEC_SBP].word[IK_SECW_SBP_MAP_ADDR], 0u);
	EXPECT_EQ(sec(IK_SEC_SBP, 1)[IK_SECB_SBP_ENABLE], 0);
}

TEST_F(IkRaw, CloneCarriesTheMapAndRepointsTheSection)
{
	/* a clone-mode layout clears every context: the source is prepared by
	 * hand as a bypass would have left it */
	TearDown();
	bring_up({{0, 2, 2, 0, 0}}, 1, IMG_DSP_INIT_MODE_CLONE);
	img_dsp_ctx_id a{0, 0, {}}, b{0, 1, {}};
	// The source is put into the INIT state and given a patterned map with an address naming it,
	// as a bypass set would leave it.
	ik_video_ctx *src = (ik_video_ctx *)ctx(0);
	src->head.state = IK_CTX_STATE_INIT;
	uint8_t *src_map = ik_fpn_map(&src->body);
	memset(src_map, 0x77, 128);
	src->body.sec[IK_SEC_SBP].word[IK_SECW_SBP_MAP_ADDR] = ik_phys(src_map);
	// b is cloned from a; the copy gets its own map area holding the copied data, and its section
	// is repointed at it.
	ASSERT_EQ(vors_img_dsp_init_ctx(0, &b, &a), 0);
	void *c1 = nullptr;
	ASSERT_EQ(img_dsp_core_utility_get_context(&b, &c1), 0);
	ik_ctx_body *dst = ik_body(0, c1);
	EXPECT_NE(ik_fpn_map(dst), src_map);
	EXPECT_EQ(dst->sec[IK_SEC_SBP].word[IK_SECW_SBP_MAP_ADDR], ik_phys(ik_fpn_map(dst)));
	EXPECT_EQ(ik_fpn_map(dst)[127], 0x77);

	/* a section that names the caller's own map keeps naming it */
	src->body.sec[IK_SEC_SBP].word[IK_SECW_SBP_MAP_ADDR] = 0x1234560u;
	ASSERT_EQ(vors_img_dsp_init_ctx(0, &b, &a), 0);
	EXPECT_EQ(dst->sec[IK_SEC_SBP].word[IK_SECW_SBP_MAP_ADDR], 0x1234560u);
}

/* ---- demosaic, GbGr, CFA noise, luma mode ---- */

TEST_F(IkRaw, CfaNoiseGoldenBytes)
{
	img_dsp_mode m = mode(0, 0);
	// Only the first entry of each per-colour field is set; the built LISO bytes at fixed offsets
	// are compared against expected values.
	img_dsp_cfa_noise_filter f{};
	f.Enb = 1;
	f.NoiseLevel[0] = 1000;
	f.StrengthFine[0] = 32;
	f.OriginalBlendStr[0] = 8;
	f.ExtentRegular[0] = 128;
	f.ExtentFine[0] = 100;
	f.SelectivityRegular = 100;
	f.SelectivityFine = 150;
	ASSERT_EQ(vors_img_dsp_set_cfa_noise_filter(kFd, &m, &f), 0);
	const uint8_t *l = build() + kLiso;
	EXPECT_EQ(bytes_at(l + 16, 3), (std::vector<uint8_t>{0x21, 0x15, 0x11}));
	EXPECT_EQ(l[19], 0x19);
	EXPECT_EQ(l[22], 0x20);
	EXPECT_EQ(l[25], 0x0A);
	EXPECT_EQ(bytes_at(l + 28, 2), (std::vector<uint8_t>{0xD0, 0x07}));
	EXPECT_EQ(bytes_at(l + 34, 2), (std::vector<uint8_t>{0xE8, 0x03}));
}

TEST_F(IkRaw, CfaNoiseFieldConversions)
{
	img_dsp_mode m = mode(1, 0);
	const struct {
		uint16_t blend, extent;
		uint8_t center, cutoff;
	} cases[] = {{7, 127, 0, 10}, {8, 128, 1, 10}, {256, 256, 5, 15}, {24, 12, 2, 1}};
	for (const auto &c : cases) {
		img_dsp_cfa_noise_filter f{};
		f.Enb = 1;
		f.OriginalBlendStr[1] = c.blend;
		f.ExtentRegular[1] = c.extent;
		ASSERT_EQ(vors_img_dsp_set_cfa_noise_filter(kFd, &m, &f), 0);
		ik_cfa_noise_filter_cmd cmd;
		memcpy(&cmd, sec(IK_SEC_CFA_NOISE_FILTER, 1), sizeof(cmd));
		EXPECT_EQ(cmd.bits2 & 15u, c.center) << c.blend;
		EXPECT_EQ(cmd.cutoff_green, c.cutoff) << c.extent;
	}
}

TEST_F(IkRaw, CfaNoiseSelectivityAndClamps)
{
	img_dsp_mode m = mode(0, 0);
	const struct {
		uint16_t in, out;
		const char *wording;
	} cases[] = {
	    {253, 250, "SelectivityFine = 253 should be within [0,50,100,150,200,250] in "},
	    {120, 100, "SelectivityFine = 120 should be within [0,50,100,150,200,250] in "},
	    {300, 250, "SelectivityFine = 300 should be [0,50,100,150,200,250] in "},
	};
	for (const auto &c : cases) {
		img_dsp_cfa_noise_filter f{};
		f.SelectivityFine = c.in;
		StdoutCapture out;
		EXPECT_EQ(vors_img_dsp_set_cfa_noise_filter(kFd, &m, &f), IMG_DSP_CLAMPED);
		EXPECT_TRUE(said(out.text(), c.wording)) << c.in;
		EXPECT_EQ(f.SelectivityFine, c.out);
	}
	// Four fields past their ranges; the getter shows NoiseLevel[2] at 8192 and SelectivityRegular
	// at 250.
	img_dsp_cfa_noise_filter f{};
	f.Enb = 2;
	f.NoiseLevel[2] = 9000;
	f.ExtentFine[0] = 257;
	f.SelectivityRegular = 260;
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_set_cfa_noise_filter(kFd, &m, &f), IMG_DSP_CLAMPED);
	std::string text = out.text();
	expect_said(text, {"Enb = 2 should be within [0:1] in ",
	                   "NoiseLevel[2] = 9000 should be within [0:8192] in ",
	                   "ExtentFine[0] = 257 should be within [0:256] in ",
	                   "SelectivityRegular = 260 should be within [0,50,100,150,200,250] in "});
	img_dsp_cfa_noise_filter got{};
	ASSERT_EQ(vors_img_dsp_get_cfa_noise_filter(&m, &got), 0);
	EXPECT_EQ(got.NoiseLevel[2], 8192);
	EXPECT_EQ(got.SelectivityRegular, 250);
}

TEST_F(IkRaw, CfaNoiseOffRunsInPassModeForTheGbGrCorrection)
{
	img_dsp_mode m = mode(0, 0);
	img_dsp_cfa_noise_filter f{};
	f.NoiseLevel[0] = 1000;
	ASSERT_EQ(vors_img_dsp_set_cfa_noise_filter(kFd, &m, &f), 0);
	EXPECT_EQ(sec(IK_SEC_CFA_NOISE_FILTER)[IK_SECB_CFA_NOISE_ENABLE] & 3u, 0u);
	// GbGr with its second enable set turns an off CFA noise filter to pass mode with zero fine
	// and coarse thresholds.
	img_dsp_gbgr_mismatch g{0, 1, 0, 0};
	ASSERT_EQ(vors_img_dsp_set_gbgr_mismatch(kFd, &m, &g), 0);
	ik_cfa_noise_filter_cmd cmd;
	memcpy(&cmd, sec(IK_SEC_CFA_NOISE_FILTER), sizeof(cmd));
	EXPECT_EQ(cmd.bits0 & 3u, 1u);
	EXPECT_EQ(cmd.thresh_fine_red, 0);
	EXPECT_EQ(cmd.thresh_coarse_red, 0);
}

TEST_F(IkRaw, DemosaicAndItsInternalSwitch)
{
	img_dsp_mode m = mode(0, 0);
	img_dsp_demosaic d{20, 1000, 2000, 3000};
	ASSERT_EQ(vors_img_dsp_set_demosaic(kFd, &m, &d), 0);
	const uint8_t *l = build() + kLiso;
	// Activity threshold 20 and the three gradient values appear in the built LISO bytes from 45
	// onward.
	EXPECT_EQ(l[45], 0x07);
	EXPECT_EQ(l[47], 0x14);
	EXPECT_EQ(bytes_at(l + 48, 6), (std::vector<uint8_t>{0xE8, 0x03, 0xD0, 0x07, 0xB8, 0x0B}));

	// Internal enable 0 holds section byte 5 at 0 even through a later demosaic set, and the built
	// byte 45 follows.
	img_dsp_demosaic_internal off{0, {}};
	ASSERT_EQ(vors_img_dsp_set_demosaic_internal(kFd, &m, &off), 0);
	EXPECT_EQ(sec(IK_SEC_DEMOSAIC)[5], 0);
	ASSERT_EQ(vors_img_dsp_set_demosaic(kFd, &m, &d), 0);
	EXPECT_EQ(sec(IK_SEC_DEMOSAIC)[5], 0) << "off until the switch is on again";
	EXPECT_EQ(build()[kLiso + 45], 0x00);
	// Enable 3 is warned about but returns 0, and byte 5 stays 0 until the next demosaic set
	// writes 7.
	img_dsp_demosaic_internal on{3, {}};
	StdoutCapture out;
	ASSERT_EQ(vors_img_dsp_set_demosaic_internal(kFd, &m, &on), 0);
	EXPECT_TRUE(said(out.text(), "demosaic.enable > 1\n"));
	EXPECT_EQ(sec(IK_SEC_DEMOSAIC)[5], 0);
	ASSERT_EQ(vors_img_dsp_set_demosaic(kFd, &m, &d), 0);
	EXPECT_EQ(sec(IK_SEC_DEMOSAIC)[5], 7);

	// Each field is one past its ceiling; the getter returns each ceiling.
	img_dsp_demosaic big{32, 16384, 4096, 32768};
	EXPECT_EQ(vors_img_dsp_set_demosaic(kFd, &m, &big), IMG_DSP_CLAMPED);
	img_dsp_demosaic got{};
	ASSERT_EQ(vors_img_dsp_get_demosaic(&m, &got), 0);
	EXPECT_EQ(got.ActivityThresh, 31);
	EXPECT_EQ(got.ActivityDifferenceThresh, 16383);
	EXPECT_EQ(got.GradClipThresh, 4095);
	EXPECT_EQ(got.GradNoiseThresh, 32767);
}

/* Clamps the other raw-stage tests leave out: each warns, stores the
 * clamped block and reports it with 0x10000000. */
TEST_F(IkRaw, ClampedBlocksAreStoredAndReported)
{
	img_dsp_mode m = mode(0, 0);
	std::vector<uint8_t> fpn(4096);
	// 545 words per colour plane for the vignette case below.
	std::vector<uint32_t> grid(545, 0x00400040u);
	struct {
		const char *what;
		std::function<int()> set;
		std::vector<const char *> msgs;
		std::function<bool()> stored;
	} cases[] = {
	    {"demosaic",
	     [&] {
		     img_dsp_demosaic d{32, 16384, 4096, 32768};
		     return vors_img_dsp_set_demosaic(kFd, &m, &d);
	     },
	     {"ActivityThresh=32 should be within [0:31] in img_dsp_core_check_set_demosaic\n\n",
	      "ActivityDifferenceThresh=16384 should be within [0:16383] in ",
	      "GradClipThresh=4096 should be within [0:4095] in ",
	      "GradNoiseThresh=32768 should be within [0:32767] in "},
	     [&] {
		     img_dsp_demosaic got{};
		     return vors_img_dsp_get_demosaic(&m, &got) == 0 && got.ActivityThresh == 31 &&
		            got.GradNoiseThresh == 32767;
	     }},
	    {"GbGr mismatch",
	     [&] {
		     // Both enables past 1 are clamped to 1; with both on the mode byte is 3 and both wide
		     // values are stored as 32767.
		     img_dsp_gbgr_mismatch g{2, 3, 300, 257};
		     return vors_img_dsp_set_gbgr_mismatch(kFd, &m, &g);
	     },
	     {"NarrowEnable 2 should be [0:1] in img_dsp_core_check_set_gbgr_mismatch\n",
	      "WideEnable 3 should be [0:1] in ", "WideSafety=300 should be within [0:256] in ",
	      "WideThresh=257 should be within [0:256] in "},
	     [&] {
		     img_dsp_gbgr_mismatch got{};
		     uint16_t wide[2];
		     memcpy(wide, sec(IK_SEC_GBGR_MISMATCH) + IK_SECB_GBGR_WIDE, sizeof(wide));
		     return vors_img_dsp_get_gbgr_mismatch(&m, &got) == 0 && got.NarrowEnable == 1 &&
		            got.WideEnable == 1 && got.WideSafety == 256 && got.WideThresh == 256 &&
		            wide[0] == 32767 && wide[1] == 32767 &&
		            sec(IK_SEC_GBGR_MISMATCH)[IK_SECB_GBGR_MODE] == 3;
	     }},
	    {"static bad pixels",
	     [&] {
		     vors_img_dsp_sbp_correction_t b{};
		     b.Enb = 2;
		     b.CurrentVinSensorGeo = img_dsp_vin_sensor_geo{64, 32, 1280, 720, 1, 1, 1, 1};
		     b.CalibSbpInfo.Vesrion = IMG_DSP_SBP_VERSION;
		     b.CalibSbpInfo.SbpBuffer = fpn.data();
		     b.CalibSbpInfo.VinSensorGeo = img_dsp_vin_sensor_geo{64, 32, 1920, 1080, 1, 1, 1, 1};
		     return vors_img_dsp_set_static_bad_pixel_correction(kFd, &m, &b);
	     },
	     {"enable 2 should be within [0:1] in img_dsp_check_set_static_bad_pixel_correction\n\n"},
	     [&] {
		     vors_img_dsp_sbp_correction_t got{};
		     return vors_img_dsp_get_static_bad_pixel_correction(&m, &got) == 0 && got.Enb == 1 &&
		            sec(IK_SEC_SBP)[IK_SECB_SBP_ENABLE] == 1;
	     }},
	    {"vignette bypass",
	     [&] {
		     // Enable 3 is clamped to 1; the gain shift of 2 is in range.
		     img_dsp_vignette_bypass b{3,           0,           2,           {},
		                               grid.data(), grid.data(), grid.data(), grid.data()};
		     return vors_img_dsp_set_vignette_compensation_bypass(kFd, &m, &b);
	     },
	     {"enable = 3 should be within [0:1] in img_dsp_core_check_vignette_compensation_bypass\n"},
	     [&] { return sec(IK_SEC_VIGNETTE)[IK_SECB_VIGNETTE_ENABLE] == 1; }},
	};
	// Each set must return IMG_DSP_CLAMPED, print every listed line and pass its stored check.
	for (auto &c : cases) {
		StdoutCapture out;
		EXPECT_EQ(c.set(), IMG_DSP_CLAMPED) << c.what;
		std::string text = out.text();
		for (const char *msg : c.msgs)
			EXPECT_TRUE(said(text, msg)) << c.what << ": " << msg;
		EXPECT_TRUE(c.stored()) << c.what;
	}
}

/* The deferred black level and the contrast enhancement word a failed
 * context lookup "contex", as their logs always have. */
TEST_F(IkRaw, MissingContextIsWordedContex)
{
	// Context 7 of pipe 0 is never set up, so every call fails its lookup and returns -1.
	img_dsp_mode m = mode(0, 7);
	img_dsp_deferred_black_level d{1, 0};
	img_dsp_contrast_enhance ce{};
	img_dsp_contrast_enhance_decimation_factor f{};
	img_dsp_static_black_level b{};
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_set_deferred_black_level(kFd, &m, &d), -1);
	EXPECT_EQ(vors_img_dsp_set_contrast_enhance(kFd, &m, &ce), -1);
	EXPECT_EQ(vors_img_dsp_set_contrast_enhance_internal_setting(kFd, &m, &f), -1);
	EXPECT_EQ(vors_img_dsp_get_contrast_enhance(&m, &ce), -1);
	EXPECT_EQ(vors_img_dsp_set_static_black_level(kFd, &m, &b), -1);
	std::string text = out.text();
	for (const char *fn :
	     {"vors_img_dsp_set_deferred_black_level", "vors_img_dsp_set_contrast_enhance",
	      "vors_img_dsp_set_contrast_enhance_internal_setting", "vors_img_dsp_get_contrast_enhance"})
		EXPECT_TRUE(
		    has_msg(text, std::string("[IK][Warning]") + fn + "() ", "Cannot get contex mutex\n"))
		    << fn;
	// The static black level words the same failure "context".
	EXPECT_TRUE(has_msg(text, "[IK][Warning]vors_img_dsp_set_static_black_level() ",
	                    "Cannot get context mutex\n"));
}

TEST_F(IkRaw, GbGrThresholdsAndLumaMode)
{
	img_dsp_mode m = mode(0, 0);
	// Both enables on give mode byte 3; the built LISO bytes at 132 carry the two thresholds.
	img_dsp_gbgr_mismatch g{1, 1, 256, 255};
	ASSERT_EQ(vors_img_dsp_set_gbgr_mismatch(kFd, &m, &g), 0);
	const uint8_t *l = build() + kLiso;
	EXPECT_EQ(bytes_at(l + 132, 4), (std::vector<uint8_t>{0x80, 0x7F, 0xFF, 0x7F}));
	EXPECT_EQ(sec(IK_SEC_GBGR_MISMATCH)[IK_SECB_GBGR_MODE], 3);

	// Select 3 and advanced features 5 are each refused by the luma check.
	img_dsp_liso_process_select sel{3, 4};
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_set_luma_processing_mode(kFd, &m, &sel), -1);
	img_dsp_liso_process_select adv{0, 5};
	EXPECT_EQ(vors_img_dsp_set_luma_processing_mode(kFd, &m, &adv), -1);
	// A HISO mode is refused by the sharpen mode check even with a valid block.
	img_dsp_mode hiso = mode(0, 0, 0, DSP_IMG_CORE_ALGO_MODE_HISO);
	img_dsp_liso_process_select fine{1, 4};
	EXPECT_EQ(vors_img_dsp_set_luma_processing_mode(kFd, &hiso, &fine), -1);
	std::string text = out.text();
	EXPECT_NE(text.find("img_dsp_core_check_set_luma_processing_mode() undefined Select 3\n"),
	          std::string::npos);
	EXPECT_NE(text.find("undefined advanced_features_enable 5\n"), std::string::npos);
	EXPECT_NE(text.find("img_dsp_core_check_set_sharpen_mode_cfg() not support current AlgoMode 2\n"),
	          std::string::npos);
	// The same valid block on the LISO mode is taken and returned whole.
	EXPECT_EQ(vors_img_dsp_set_luma_processing_mode(kFd, &m, &fine), 0);
	img_dsp_liso_process_select got{};
	ASSERT_EQ(vors_img_dsp_get_luma_processing_mode(&m, &got), 0);
	EXPECT_EQ(got.Select, 1);
	EXPECT_EQ(got.advanced_features_enable, 4);
}

/* ---- anti-aliasing and leakage ---- */

TEST_F(IkRaw, AntiAliasingKeepsTheLeakageBlockOn)
{
	img_dsp_mode m = mode(0, 0);
	// Leakage with Enb 0 leaves its enable word 0 until anti-aliasing changes it.
	img_dsp_cfa_leakage_filter leak{0, 5, -20, 7, 9, 1000, 0};
	ASSERT_EQ(vors_img_dsp_set_cfa_leakage_filter(kFd, &m, &leak), 0);
	uint32_t enable;
	memcpy(&enable, sec(IK_SEC_CFA_LEAKAGE) + IK_SECB_LEAKAGE_ENABLE, 4);
	EXPECT_EQ(enable, 0u);
	// Strength 2 with a threshold past its range draws no warning, and turns the leakage enable
	// word to 1.
	img_dsp_anti_aliasing aa{2, 20000, 0};
	StdoutCapture quiet;
	ASSERT_EQ(vors_img_dsp_set_anti_aliasing(kFd, &m, &aa), 0);
	EXPECT_EQ(quiet.text().find("Thresh"), std::string::npos)
	    << "the threshold counts for strength 4 only";
	const uint8_t *l = build() + kLiso;
	EXPECT_EQ(bytes_at(l + 130, 2), (std::vector<uint8_t>{0x80, 0x0C}));
	uint16_t use;
	memcpy(&use, l + offsetof(ik_liso_liso, use_flags), 2);
	// Bits 10 to 12 of the LISO use flags hold 3, and bits 4 and 5 are both set.
	EXPECT_EQ((use >> 10) & 7u, 3u);
	EXPECT_EQ(use & 0x30u, 0x30u);
	EXPECT_EQ(bytes_at(l + 124, 4), std::vector<uint8_t>(4, 0));
	memcpy(&enable, sec(IK_SEC_CFA_LEAKAGE) + IK_SECB_LEAKAGE_ENABLE, 4);
	EXPECT_EQ(enable, 1u);

	// Strength 0 turns the leakage enable word back to 0.
	aa.Strength = 0;
	ASSERT_EQ(vors_img_dsp_set_anti_aliasing(kFd, &m, &aa), 0);
	memcpy(&enable, sec(IK_SEC_CFA_LEAKAGE) + IK_SECB_LEAKAGE_ENABLE, 4);
	EXPECT_EQ(enable, 0u);

	// All three fields are out of range; they are clamped and warned about, yet the call returns
	// 0.
	img_dsp_anti_aliasing seven{7, 20000, 9};
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_set_anti_aliasing(kFd, &m, &seven), 0);
	std::string text = out.text();
	expect_said(text,
	            {"Strength=7 should be within [0:4] in ", "Thresh = 20000 should be within [0:16383] in ",
	             "LogFractionalCorrect = 9 should be within [0:7] in "});
	img_dsp_anti_aliasing got{};
	ASSERT_EQ(vors_img_dsp_get_anti_aliasing(&m, &got), 0);
	EXPECT_EQ(got.Strength, 4u);
	EXPECT_EQ(got.Thresh, 16383);
	EXPECT_EQ(sec(IK_SEC_ANTI_ALIASING)[IK_SECB_AA_SHIFT], 0);

	// At strength 4 the threshold 1000 is stored and the shift byte is 4.
	img_dsp_anti_aliasing four{4, 1000, 3};
	ASSERT_EQ(vors_img_dsp_set_anti_aliasing(kFd, &m, &four), 0);
	uint16_t threshold;
	memcpy(&threshold, sec(IK_SEC_ANTI_ALIASING) + IK_SECB_AA_THRESHOLD, 2);
	EXPECT_EQ(threshold, 1000);
	EXPECT_EQ(sec(IK_SEC_ANTI_ALIASING)[IK_SECB_AA_SHIFT], 4);
}

TEST_F(IkRaw, LeakageCoefficientsAndClamps)
{
	img_dsp_mode m = mode(1, 0);
	// Enb 3 and saturation 16384 are clamped with warnings but the call returns 0; AlphaRB -20 is
	// kept as one signed byte.
	img_dsp_cfa_leakage_filter leak{3, 5, -20, 7, 9, 16384, 0};
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_set_cfa_leakage_filter(kFd, &m, &leak), 0);
	std::string text = out.text();
	EXPECT_TRUE(said(text, "Enb=3 should be within [0:1] in "));
	EXPECT_TRUE(said(text, "SaturationLevel=16384 should be within [0:16383] in "));
	const uint8_t *s = sec(IK_SEC_CFA_LEAKAGE, 1);
	EXPECT_EQ(bytes_at(s + IK_SECB_LEAKAGE_ALPHA, 4), (std::vector<uint8_t>{5, 0xEC, 7, 9}));
	uint16_t level;
	memcpy(&level, s + IK_SECB_LEAKAGE_SATURATION, 2);
	EXPECT_EQ(level, 16383);
	EXPECT_TRUE(flag(IK_UPD_CFA_LEAKAGE, 1));
	EXPECT_TRUE(flag(IK_UPD_CFA_NOISE, 1)) << "the CFA noise step re-runs";
	img_dsp_cfa_leakage_filter got{};
	ASSERT_EQ(vors_img_dsp_get_cfa_leakage_filter(&m, &got), 0);
	EXPECT_EQ(got.Enb, 1u);
	EXPECT_EQ(got.AlphaRB, -20);
}

/* ---- vignette ---- */

TEST_F(IkRaw, VignetteBypassRepacksTheGrids)
{
	img_dsp_mode m = mode(0, 0);
	// Each word is repacked as ((w >> 6) & 0xFFC00) | (w & 0x3FF): 0x02000100 becomes 0x00080100
	// and 0x03FF03FF becomes 0x000FFFFF, while the last word keeps only its low ten bits.
	std::vector<uint32_t> grid(545, 0x02000100u);
	grid[1] = 0x03FF03FFu;
	grid[544] = 0xFFFFFFFFu;
	img_dsp_vignette_bypass b{1, 0, 12, {}, grid.data(), grid.data(), grid.data(), grid.data()};
	clear_flags(0);
	StdoutCapture out;
	// gain_shift 12 is clamped to 9 in the caller's block, and both the vignette and HDR vignette
	// flags rise.
	EXPECT_EQ(vors_img_dsp_set_vignette_compensation_bypass(kFd, &m, &b), IMG_DSP_CLAMPED);
	EXPECT_TRUE(said(out.text(), "gain_shift = 12 should be within [0:9] in "));
	EXPECT_EQ(b.gain_shift, 9);
	EXPECT_TRUE(flag(IK_UPD_VIGNETTE));
	EXPECT_TRUE(flag(IK_UPD_HDR_VIGNETTE));
	for (unsigned k = 0; k < 4; k++) {
		const uint32_t *t =
		    (const uint32_t *)ik_user(body()->sec[IK_SEC_VIGNETTE].word[IK_SECW_VIGNETTE_FIRST + k]);
		EXPECT_EQ(t[0], 0x00080100u);
		EXPECT_EQ(t[1], 0x000FFFFFu);
		EXPECT_EQ(t[544], 0x3FFu);
	}
	const uint8_t *main = build();
	uint32_t word0;
	memcpy(&word0, main + kCommon, 4);
	// The gain shift sits in bits 15 to 18 of common word 0.
	EXPECT_EQ((word0 >> 15) & 15u, 9u);
	EXPECT_NE(word0 & IK_COMMON_USE_VIGNETTE, 0u);
	// The four tables are expected 2180 bytes apart from offset 1280, 2180 being 545 four-byte
	// words.
	for (unsigned k = 0; k < 4; k++) {
		uint32_t w;
		memcpy(&w, table_block() + 1280 + 2180 * k, 4);
		EXPECT_EQ(w, 0x00080100u) << k;
	}

	// Enable 0 with null planes zeroes the stored tables.
	img_dsp_vignette_bypass off{0, 0, 3, {}, nullptr, nullptr, nullptr, nullptr};
	ASSERT_EQ(vors_img_dsp_set_vignette_compensation_bypass(kFd, &m, &off), 0);
	const uint32_t *t =
	    (const uint32_t *)ik_user(body()->sec[IK_SEC_VIGNETTE].word[IK_SECW_VIGNETTE_FIRST]);
	EXPECT_EQ(t[0], 0u);
	EXPECT_EQ(t[544], 0u);

	// A single null plane with enable on is refused with -1.
	b.p_green_odd_gain = nullptr;
	StdoutCapture refused;
	EXPECT_EQ(vors_img_dsp_set_vignette_compensation_bypass(kFd, &m, &b), -1);
	EXPECT_TRUE(said(refused.text(), "p_green_odd_gain is NULL in "));
	// The get is expected to return 0 and leave byte 0 of the caller's buffer as filled.
	uint8_t untouched[104];
	memset(untouched, 0x11, sizeof(untouched));
	EXPECT_EQ(vors_img_dsp_get_vignette_compensation(&m, untouched), 0);
	EXPECT_EQ(untouched[0], 0x11);
}

class IkVignetteCalc : public IkRaw
{
      protected:
	// Four colour planes of a 3 by 3 calibration grid, expanded to a 33 by 33 grid per plane by
	// the step.
	uint16_t grid[4][9];
	img_dsp_vignette_calc_info info{};
	img_dsp_update_list list{};
	void SetUp() override
	{
		IkRaw::SetUp();
		// Each entry is 1024 plus 100 per index plus the plane number, so every position and plane
		// is distinct.
		for (int g = 0; g < 4; g++)
			for (int i = 0; i < 9; i++)
				grid[g][i] = (uint16_t)(1024 + 100 * i + g);
		info.Enb = 1;
		info.GainShift = 10;
		info.Strength = 65536;
		info.Version = IMG_DSP_VIGNETTE_VERSION;
		info.GridColumns = info.GridRows = 3;
		// Calibration and current windows both start at 8, 8 and are 64 by 64, giving offsets of
		// zero.
		info.CalibGeo = img_dsp_vin_sensor_geo{8, 8, 64, 64, 1, 1, 1, 1};
		info.CurrentGeo = info.CalibGeo;
		for (int g = 0; g < 4; g++)
			info.pGrid[g] = grid[g];
	}
	int run()
	{
		// Calls the core step directly with the fixture's info and update list, past the public
		// setter.
		img_dsp_mode m = mode(0, 0);
		return img_dsp_core_process_calc_vignette_compensation(&m, &info, &list);
	}
	uint16_t out(int g, int r, int c)
	{
		// Row r, column c of plane g in the 33-wide output grid.
		return body()->blk.vignette_calc_grid[g][r * 33 + c];
	}
};

TEST_F(IkVignetteCalc, FullStrengthGivesTheCalibrationGains)
{
	ASSERT_EQ(run(), 0);
	for (int g = 0; g < 4; g++) {
		// The four corners take the grid corners and the centre, 16, 16, takes the middle entry.
		EXPECT_EQ(out(g, 0, 0), grid[g][0]);
		EXPECT_EQ(out(g, 0, 32), grid[g][2]);
		EXPECT_EQ(out(g, 16, 16), grid[g][4]);
		EXPECT_EQ(out(g, 32, 0), grid[g][6]);
		EXPECT_EQ(out(g, 32, 32), grid[g][8]);
	}
	EXPECT_EQ(list.entry[0].valid, 1u);
	EXPECT_TRUE(flag(IK_UPD_VIGNETTE));
	// With Flip set, output row 0 takes grid row 2.
	info.Flip = 1;
	ASSERT_EQ(run(), 0);
	EXPECT_EQ(out(0, 0, 0), grid[0][6]) << "flipped rows start at the bottom";
}

TEST_F(IkVignetteCalc, ZeroStrengthGivesUnityEverywhere)
{
	info.Strength = 0;
	ASSERT_EQ(run(), 0);
	// Strength 0 gives 1024 everywhere, which is 1 << GainShift with GainShift 10.
	for (int g = 0; g < 4; g++)
		for (int i = 0; i < 33 * 33; i++)
			ASSERT_EQ(body()->blk.vignette_calc_grid[g][i], 1024) << g << " " << i;
}

TEST_F(IkVignetteCalc, NormalisedFormulaOnEqualColours)
{
	/* equal colours: every t is 1 and k is the strength, so the gain is
	 * (65536 + 32767) >> 16 */
	for (int g = 0; g < 4; g++)
		for (int i = 0; i < 9; i++)
			grid[g][i] = 1500;
	info.Mode = 1;
	info.W = 65536;
	ASSERT_EQ(run(), 0);
	EXPECT_EQ(out(0, 0, 0), 1);
	EXPECT_EQ(out(3, 20, 7), 1);
	// With strength 0 and a shift of 40, k stays 0 and the gain is (0 + 32767) >> 16, which is 0.
	info.GainShift = 40;
	info.Strength = 0;
	ASSERT_EQ(run(), 0) << "a shift past the word leaves k at the strength";
	EXPECT_EQ(out(1, 5, 5), 0);
}

TEST_F(IkVignetteCalc, GeometryFaultsAreRefusedWithBothWindows)
{
	// The calibration window covers 8 to 72 each way: starting at 7 is past the left or top, at 9
	// the right or bottom edge reaches 73. A ratio field of 2 or 0 is refused.
	const struct {
		img_dsp_vin_sensor_geo cur;
		const char *msg;
	} cases[] = {
	    {{7, 8, 64, 64, 1, 1, 1, 1}, "Vignette Core Error: current win left < calibration win left\n"},
	    {{8, 7, 64, 64, 1, 1, 1, 1}, "Vignette Core Error: current win top < calibration win top\n"},
	    {{9, 8, 64, 64, 1, 1, 1, 1}, "Vignette Core Error: current win right > calibration win right\n"},
	    {{8, 9, 64, 64, 1, 1, 1, 1}, "Vignette Core Error: current win Bot > calibration win Bot\n"},
	    {{8, 8, 32, 32, 2, 1, 1, 1}, "Vignette Core Error: Requested downsample ratio is invalid\n"},
	    {{8, 8, 32, 32, 0, 1, 1, 1}, "Vignette Core Error: Requested downsample ratio is invalid\n"},
	};
	for (const auto &c : cases) {
		info.CurrentGeo = c.cur;
		// A marker in the stored info shows that a refused run stored nothing.
		body()->blk.vignette_calc_info[0] = 0x5A;
		StdoutCapture o;
		EXPECT_EQ(run(), -1) << c.msg;
		std::string text = o.text();
		EXPECT_TRUE(said(text, c.msg)) << text;
		// Every refusal also prints both windows, calibration first.
		EXPECT_NE(text.find("[IK]-- Full View  Geo info --\n[IK]\tstart_x    8\n"),
		          std::string::npos);
		EXPECT_NE(text.find("[IK]-- User Input Geo info --\n"), std::string::npos);
		EXPECT_NE(text.find("[IK]-------\n"), std::string::npos);
		EXPECT_EQ(body()->blk.vignette_calc_info[0], 0x5A) << "nothing is stored";
	}
	info.CurrentGeo = info.CalibGeo;
	// One past the expected version is refused with both values printed.
	info.Version = 0x20130219;
	StdoutCapture o;
	EXPECT_EQ(run(), -1);
	EXPECT_TRUE(said(o.text(), "Vignette Correction Version 0x20130219 != 0x20130218\n"));
	info.Version = IMG_DSP_VIGNETTE_VERSION;
	info.pGrid[2] = nullptr;
	EXPECT_EQ(run(), -1);
	// With Enb 0 the null grid is no obstacle, and the enable byte is 0.
	info.Enb = 0;
	EXPECT_EQ(run(), 0) << "off needs no grids";
	EXPECT_EQ(sec(IK_SEC_VIGNETTE)[IK_SECB_VIGNETTE_ENABLE], 0);
	// A null mode and info are refused with -1.
	EXPECT_EQ(img_dsp_core_process_calc_vignette_compensation(nullptr, nullptr, &list), -1);
}

/* ---- two contexts at once ---- */

TEST_F(IkRaw, TwoContextsSetTheRawStageAtOnce)
{
	// Forty rounds of five setters on one pipe; i = 39 ends with deferred on and anti-aliasing
	// strength 3, whose shift byte is 2.
	auto chain = [this](uint32_t pipe) {
		img_dsp_mode m = mode(pipe, 0);
		for (int i = 0; i < 40; i++) {
			img_dsp_static_black_level b{-256, -256, -256, -256};
			EXPECT_EQ(vors_img_dsp_set_static_black_level(kFd, &m, &b), 0);
			img_dsp_deferred_black_level d{(uint8_t)(i & 1), 0};
			EXPECT_EQ(vors_img_dsp_set_deferred_black_level(kFd, &m, &d), 0);
			img_dsp_local_exposure le{};
			le.Enb = 1;
			le.Radius = 6;
			le.LumaWeightRed = le.LumaWeightGreen = le.LumaWeightBlue = 8;
			EXPECT_EQ(vors_img_dsp_set_local_exposure(kFd, &m, &le), 0);
			img_dsp_dbp_correction dbp{1, 1, 2, 0};
			EXPECT_EQ(vors_img_dsp_set_dynamic_bad_pixel_correction(kFd, &m, &dbp), 0);
			img_dsp_anti_aliasing aa{(uint32_t)(i % 4), 0, 0};
			EXPECT_EQ(vors_img_dsp_set_anti_aliasing(kFd, &m, &aa), 0);
		}
	};
	// Pipes 0 and 1 run at once; each must end with its own chain's state.
	std::thread video(chain, 0), still(chain, 1);
	video.join();
	still.join();
	for (uint32_t pipe = 0; pipe < 2; pipe++) {
		EXPECT_EQ(body(pipe)->blk.deferred_black_level[0], 1);
		EXPECT_EQ(body(pipe)->blk.deferred_black_level_table[3], 256);
		EXPECT_EQ(bytes_at(sec(IK_SEC_LOCAL_EXPOSURE, pipe) + 16, 2),
		          (std::vector<uint8_t>{0x00, 0x80}));
		EXPECT_EQ(sec(IK_SEC_ANTI_ALIASING, pipe)[IK_SECB_AA_SHIFT], 2);
	}
}

} // namespace

/* The lens-shading planes come from a file, one after another: the second
 * starts two bytes past a word. The grids are read wherever they lie. */
TEST_F(IkRaw, VignetteGridsAreReadAtAnyAlignment)
{
	img_dsp_mode m = mode(0, 0);
	const size_t n = IMG_DSP_VIGNETTE_GRID_WORDS;
	// Distinct words so a read at the wrong offset shows in the table.
	std::vector<uint32_t> words(n);
	for (size_t i = 0; i < n; i++)
		words[i] = (uint32_t)(i * 0x00070003u + 0x00010001u);
	// Copies the grid shift bytes past an aligned start and passes it as all four planes,
	// returning the stored red table.
	auto red_table = [&](size_t shift) {
		std::vector<uint8_t> bytes(4 * n + shift);
		memcpy(bytes.data() + shift, words.data(), 4 * n);
		auto *grid = (uint32_t *)(void *)(bytes.data() + shift);
		img_dsp_vignette_bypass v{};
		v.enable = 1;
		v.gain_shift = 3;
		v.p_red_gain = v.p_green_even_gain = v.p_green_odd_gain = v.p_blue_gain = grid;
		EXPECT_EQ(vors_img_dsp_set_vignette_compensation_bypass(kFd, &m, &v), 0);
		std::vector<uint8_t> table(4 * n);
		memcpy(table.data(), ik_user(body()->sec[IK_SEC_VIGNETTE].word[IK_SECW_VIGNETTE_FIRST]),
		       table.size());
		return table;
	};
	const std::vector<uint8_t> aligned = red_table(0);
	uint32_t first;
	memcpy(&first, aligned.data() + 4, 4);
	// The repacked second word follows the same formula as VignetteBypassRepacksTheGrids.
	EXPECT_EQ(first, ((words[1] >> 6) & 0xFFC00u) | (words[1] & 0x3FFu));
	// Grids starting 1, 2 or 3 bytes past a word must give the same table as the aligned one.
	for (size_t shift : {1, 2, 3})
		EXPECT_EQ(red_table(shift), aligned) << "grid " << shift << " bytes past a word";
}
