/* Contexts and configurations: defaults, init modes, clone, history,
 * configuration init, status, tags and size information. */
#include "ik_arch.h"
#include "ik_context.h"
#include "ik_ctx.h"
#include "ik_debug.h"
#include "ik_helpers.h"
#include "ik_hiso.h"
#include "ik_liso.h"
#include "ik_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using iktest::has_msg;
using iktest::IkFixture;
using iktest::StdoutCapture;

namespace
{

// Fixture helpers that wrap the core lookups and init calls by pipe and id. Each lookup checks its
// return code with EXPECT, not ASSERT, so a failed lookup records a failure but the test goes on
// with whatever the call left in the pointer, which starts as nullptr.
class IkCtx : public IkFixture
{
      protected:
	// Looks up a context by pipe and id; the third member of the id is value-initialised.
	void *ctx(uint32_t pipe, uint8_t id)
	{
		img_dsp_ctx_id cid{pipe, id, {}};
		void *c = nullptr;
		EXPECT_EQ(img_dsp_core_utility_get_context(&cid, &c), 0);
		return c;
	}
	// Looks up an ISO configuration the same way and casts it to img_dsp_iso_cfg.
	img_dsp_iso_cfg *cfg(uint32_t pipe, uint8_t id)
	{
		img_dsp_cfg_id cid{pipe, id, {}};
		void *c = nullptr;
		EXPECT_EQ(img_dsp_core_utility_get_config(&cid, &c), 0);
		return (img_dsp_iso_cfg *)c;
	}
	// Returns a configuration's table block as bytes, so tests can compare byte offsets into it
	// with the physical addresses the configuration records.
	uint8_t *cfg_tbl(uint32_t pipe, uint8_t id)
	{
		img_dsp_cfg_id cid{pipe, id, {}};
		void *c = nullptr;
		EXPECT_EQ(img_dsp_core_utility_get_config_tbl(&cid, &c), 0);
		return (uint8_t *)c;
	}
	// The target and the source ids are always on the same pipe. Only the clone-mode tests set
	// src; others leave it at 0. defblc goes in as the first argument: VideoContextDefaults passes
	// 5 and then reads back 1.
	int init_ctx(uint32_t pipe, uint8_t id, uint8_t defblc = 0, uint8_t src = 0)
	{
		img_dsp_ctx_id cid{pipe, id, {}};
		img_dsp_ctx_id sid{pipe, src, {}};
		return vors_img_dsp_init_ctx(defblc, &cid, &sid);
	}
	// algo is the AlgoMode. The refusal messages show that 1 means low ISO and 2 means high ISO; 3
	// is refused.
	int init_cfg(uint32_t pipe, uint8_t id, uint32_t algo)
	{
		img_dsp_cfg_id cid{pipe, id, {}};
		return vors_img_dsp_init_cfg(&cid, algo);
	}
	// Maps a pointer into the fixture's region to the physical address the core writes into its
	// records. Every address-word check compares against this.
	uint32_t phys(const void *p)
	{
		return region_->phys_of(p);
	}
};

// memcpy reads two bytes at any byte offset without alignment or aliasing trouble. The value comes
// back in native byte order.
template <typename T> uint16_t u16_at(const T *base, size_t off)
{
	uint16_t v;
	memcpy(&v, (const uint8_t *)base + off, 2);
	return v;
}

// A normal video init must leave the state INIT, no active configuration (255), every table-status
// slot at 0xFF and default filter blocks. Its section images must point at physical table
// addresses in its own buffer.
TEST_F(IkCtx, VideoContextDefaults)
{
	bring_up({{0, 1, 2, 1, 0}});
	// defblc is 5 here to show that any non-zero enable is stored as 1, not as the value passed.
	ASSERT_EQ(init_ctx(0, 0, 5), 0);
	ik_video_ctx *c = (ik_video_ctx *)ctx(0, 0);
	const ik_filter_blocks &b = c->body.blk;
	EXPECT_EQ(c->head.state, IK_CTX_STATE_INIT);
	EXPECT_EQ(c->head.active_iso_cfg, 255);
	EXPECT_EQ(c->head.active_hdr_cfg, 255);
	EXPECT_EQ(c->body.blk.deferred_black_level[0], 1) << "any non-zero enable is stored as 1";
	// Every slot starts at 0xFF. The configuration-init test later shows init_cfg writing 1 and 0
	// into the first slots.
	for (uint8_t s : c->body.cfg_tbl_status)
		ASSERT_EQ(s, 0xFF);
	for (uint8_t s : c->body.hdr_cfg_tbl_status)
		ASSERT_EQ(s, 0xFF);

	/* Statistics set-up: AWB 32 x 32 tiles of 128, AE and AF 12 x 8 of 340 x 512. */
	EXPECT_EQ(b.aaa.awb.num_col, 32);
	EXPECT_EQ(b.aaa.awb.active_height, 128);
	// 16383 is 2^14 - 1, and the AE and stat_info pixel maximums below are checked against the
	// same value.
	EXPECT_EQ(b.aaa.awb.pix_max_value, 16383u);
	EXPECT_EQ(b.aaa.ae.num_row, 8);
	EXPECT_EQ(b.aaa.ae.width, 340);
	EXPECT_EQ(b.aaa.ae.pix_max_value, 16383);
	EXPECT_EQ(b.aaa.af.active_width, 340);
	EXPECT_EQ(b.aaa.af.active_height, 512);
	EXPECT_EQ(b.aaa.stat_info.awb_pix_max_value, 16383);
	EXPECT_EQ(b.aaa.stat_info.ae.height, 512);

	// Only GainR, GlobalDGain and derived gain 3 are sampled; the still test adds GainB.
	EXPECT_EQ(b.wb_gain.GainR, 4096u);
	EXPECT_EQ(b.wb_gain.GlobalDGain, 4096u);
	EXPECT_EQ(b.wb_derived_gain[3], 4096u);
	EXPECT_EQ(b.dgain_saturation_level.LevelGreenOdd, 16383u);
	// memcmp over nine int16 values pins both the order and the sign of every coefficient, not
	// just their set.
	const int16_t mat[9] = {187, 629, 63, -103, -346, 450, 450, -409, -41};
	EXPECT_EQ(0, memcmp(b.rgb_to_yuv_matrix.MatrixValues, mat, sizeof(mat)));
	EXPECT_EQ(b.rgb_to_yuv_matrix.YOffset, 16);
	EXPECT_EQ(b.rgb_to_yuv_matrix.VOffset, 128);
	EXPECT_EQ(b.chroma_filter.Radius, 32);
	EXPECT_EQ(b.chroma_filter.Enable, 0);
	EXPECT_EQ(b.variable_range.max_chroma_radius, 128);
	EXPECT_EQ(b.variable_range.inside_fpn_flag, 0);

	// The seven bytes are compared from the start of each level structure. The check therefore
	// also depends on those fields being laid out in this order with no padding.
	const uint8_t level[7] = {10, 1, 16, 16, 20, 1, 16};
	EXPECT_EQ(0, memcmp(&b.first_sharpen.min_coring_result, level, 7));
	EXPECT_EQ(0, memcmp(&b.final_sharpen.coring_index_scale, level, 7));
	EXPECT_EQ(b.final_sharpen.coring_index_scale.method, 0);
	// Only the levels checked above carry the seven-byte default.
	EXPECT_EQ(b.first_sharpen.max_coring_result.low, 0) << "other levels stay zero";
	// Entries 0, 128 and 255 are sampled; the multiplier's fractional bits stay 0.
	EXPECT_EQ(b.first_sharpen.sharpen_coring.coring[0], 8);
	EXPECT_EQ(b.first_sharpen.sharpen_coring.coring[255], 8);
	EXPECT_EQ(b.first_sharpen.sharpen_coring.coring_mul_fractional_bits, 0);
	EXPECT_EQ(b.final_sharpen.sharpen_coring.coring[128], 8);
	EXPECT_EQ(b.demosaic_internal.enable, 1);
	// Every saturation threshold of every HDS entry must be 0xFFFF, while the plain HDR thresholds
	// stay 0.
	for (const auto &t : b.hdr.hds_thresh)
		for (uint16_t v : t.saturation_threshold)
			ASSERT_EQ(v, 0xFFFF);
	EXPECT_EQ(b.hdr.thresh[0].saturation_threshold[0], 0) << "only the HDS thresholds are unset";
	// These are the size levels before any set_size_info. TagDiagnosticIdAndSizeInformation shows
	// what a width changes.
	EXPECT_EQ(c->body.size_level_low, 1);
	EXPECT_EQ(c->body.size_level_high, 31);
	// The whole 144-byte table must equal the default. The two literal spot checks at 39 and 143
	// then also pin the default table's own content.
	EXPECT_EQ(0, memcmp(b.chroma_median_weight, img_dsp_chroma_median_weight_default, 144));
	EXPECT_EQ(b.chroma_median_weight[36 + 3], 5);
	EXPECT_EQ(b.chroma_median_weight[108 + 35], 31);

	/* The buffer block: cleared, then the strength table of level 32. */
	uint8_t *buf = (uint8_t *)(uintptr_t)c->head.buf[0];
	// head.buf[0] holds the buffer address as an integer, so it is cast back through uintptr_t.
	const uint8_t *alpha = buf + IK_VBUF_SHPA_ALPHA;
	// The samples put 32 at offsets 0, 252, 256 and 508, and 0 at offsets 1 and 512. That fits one
	// 32 every four bytes up to offset 508.
	EXPECT_EQ(alpha[0], 32);
	EXPECT_EQ(alpha[1], 0);
	EXPECT_EQ(alpha[252], 32);
	EXPECT_EQ(alpha[256], 32);
	EXPECT_EQ(alpha[508], 32);
	EXPECT_EQ(alpha[512], 0);

	/* Section images carry their codes and the physical table addresses. */
	EXPECT_EQ(c->body.sec[IK_SEC_BLACK_LEVEL].word[0], 0x09002001u);
	const ik_cmd_image &cm = c->body.sec[IK_SEC_CHROMA_MEDIAN];
	// Word 2 must be the physical address of the K table inside this context's buffer, not the
	// virtual pointer.
	EXPECT_EQ(cm.word[2], phys(buf + IK_VBUF_CHROMA_MEDIAN_K));
	// These are 16-bit fields at byte offsets 12 and 26 of the chroma-median image.
	EXPECT_EQ(u16_at(&cm, 12), 33);
	EXPECT_EQ(u16_at(&cm, 26), 130);
	const ik_cmd_image &cf = c->body.sec[IK_SEC_CHROMA_FILTER];
	// Byte 5 of the chroma-filter image matches the default Radius of 32.
	EXPECT_EQ(((const uint8_t *)cf.word)[5], 32);
	EXPECT_EQ(u16_at(&cf, 6), 2);
	EXPECT_EQ(u16_at(&cf, 22), 63);

	// The raw-unpack parameters are read without any context or pipe.
	img_dsp_raw_unpack_param p = img_dsp_core_get_raw_unpack_param();
	EXPECT_EQ(p.m, 6);
	EXPECT_EQ(p.base, 1);
	EXPECT_EQ(p.headroom, 8);
	EXPECT_EQ(p.g, 4);
	EXPECT_EQ(p.h, 2);
	EXPECT_EQ(p.B, 27);
}

// Still (pipe 1) and decode (pipe 2) contexts get the same shared defaults. Their tables sit at
// fixed offsets inside the context itself, so the expected addresses are phys of the context plus
// an offset, with no separate buffer.
TEST_F(IkCtx, StillAndDecodeContextDefaults)
{
	bring_up({{1, 1, 1, 0, 0}, {2, 1, 0, 0, 0}});
	ASSERT_EQ(init_ctx(1, 0), 0);
	ik_still_ctx *s = (ik_still_ctx *)ctx(1, 0);
	EXPECT_EQ(s->head.state, IK_CTX_STATE_INIT);
	EXPECT_EQ(s->head.active_iso_cfg, 255);
	// No defblc is passed, so the deferred black level stays 0.
	EXPECT_EQ(s->body.blk.deferred_black_level[0], 0);
	EXPECT_EQ(s->body.blk.demosaic_internal.enable, 0) << "stays zero on the still pipe";
	// Unlike the video context, the HDS thresholds are not set to 0xFFFF here.
	EXPECT_EQ(s->body.blk.hdr.hds_thresh[0].saturation_threshold[0], 0);
	EXPECT_EQ(s->body.blk.wb_gain.GainB, 4096u);
	EXPECT_EQ(((uint8_t *)s)[IK_STILL_SHPA_ALPHA + 4], 32);
	EXPECT_EQ(s->body.sec[IK_SEC_CHROMA_MEDIAN].word[2], phys((uint8_t *)s + IK_STILL_CHROMA_MEDIAN_K));

	ASSERT_EQ(init_ctx(2, 0), 0);
	ik_decode_ctx *d = (ik_decode_ctx *)ctx(2, 0);
	EXPECT_EQ(d->head.state, IK_CTX_STATE_INIT);
	EXPECT_EQ(d->body.rgb_to_yuv_matrix.MatrixValues[1], 629);
	EXPECT_EQ(d->body.chroma_filter.Radius, 32);
	EXPECT_EQ(d->body.first_sharpen.min_coring_result.high, 20);
	EXPECT_EQ(((uint8_t *)d)[IK_DEC_SHPA_ALPHA + 256], 32);
	EXPECT_EQ(d->body.sec[IK_SEC_CHROMA_MEDIAN].word[2], phys((uint8_t *)d + IK_DEC_CHROMA_MEDIAN_K));
}

TEST_F(IkCtx, InitModeRefusals)
{
	// Brought up in NORMAL_VIDEO mode, which the warning calls mode 3. Only video contexts accept
	// init in this mode.
	bring_up({{0, 1, 1, 0, 0}, {1, 1, 1, 0, 0}}, 1, IMG_DSP_INIT_MODE_NORMAL_VIDEO);
	EXPECT_EQ(init_ctx(0, 0), 0) << "mode 3 initialises video contexts normally";
	{
		StdoutCapture out;
		// The still pipe is refused with -1 and an "Unknown init mode" warning.
		EXPECT_EQ(init_ctx(1, 0), -1);
		EXPECT_TRUE(
		    has_msg(out.text(), "[IK][Warning]img_dsp_core_init_ctx() ", "Unknown init mode 3\n"));
	}
	// The refused context is left IDLE, not INIT.
	EXPECT_EQ(((ik_ctx_head *)ctx(1, 0))->state, IK_CTX_STATE_IDLE);
	StdoutCapture out;
	// The pipe has one context, so id 1 fails in the lookup, whose error names both the id and the
	// count.
	EXPECT_EQ(init_ctx(1, 1), -1);
	EXPECT_TRUE(has_msg(out.text(), "[IK][Error]img_dsp_core_utility_get_context() ",
	                    "context id 1 > context number 1 - 1\n"));
}

// In KEEP mode, re-initialising a context keeps its block values. It clears the update flags, sets
// keep_marker to 1 and puts the state back to INIT.
TEST_F(IkCtx, KeepModeClearsOnlyTheUpdateFlags)
{
	bring_up({{0, 1, 1, 0, 0}});
	ASSERT_EQ(init_ctx(0, 0), 0);
	ik_video_ctx *c = (ik_video_ctx *)ctx(0, 0);
	// Markers that a clearing init would wipe: a gain value and a non-zero update flag.
	c->body.blk.wb_gain.GainR = 1234;
	c->body.update_flags[3] = 0x81;
	// The arch is torn down and brought up again from the same arch_ struct, with only InitMode
	// changed to KEEP.
	vors_img_dsp_deinit_arch();
	arch_.InitMode = IMG_DSP_INIT_MODE_KEEP;
	ASSERT_EQ(vors_img_dsp_init_arch(&arch_), 0);
	ASSERT_EQ(init_ctx(0, 0), 0);
	// The context is looked up again instead of reusing the pointer from before the re-init.
	c = (ik_video_ctx *)ctx(0, 0);
	EXPECT_EQ(c->body.blk.wb_gain.GainR, 1234u);
	EXPECT_EQ(c->body.update_flags[3], 0);
	EXPECT_EQ(c->head.keep_marker, 1);
	EXPECT_EQ(c->head.state, IK_CTX_STATE_INIT);
	// init_cfg on the kept layout still answers 0.
	EXPECT_EQ(init_cfg(0, 0, 1), 0) << "a kept configuration is left as it is";
}

class IkClone : public IkCtx
{
      protected:
	/* A clone-mode layout clears every context, so the source is prepared
	 * by hand, as an earlier normal initialisation would have left it. */
	ik_video_ctx *prepare_source()
	{
		// One video pipe with two contexts, in clone mode. Context 0 serves as the source and
		// context 1 as the destination.
		bring_up({{0, 2, 2, 0, 0}}, 1, IMG_DSP_INIT_MODE_CLONE);
		ik_video_ctx *src = (ik_video_ctx *)ctx(0, 0);
		// The source must be INIT; the Refusals test shows an IDLE source being refused.
		src->head.state = IK_CTX_STATE_INIT;
		// Each marker has a distinct value (777, 999, 0x3C) so a copy from the wrong place is
		// caught. The address word points at the source's own K table, so the clone has to rewrite
		// it.
		src->body.blk.wb_gain.GainG = 777;
		src->body.sec[IK_SEC_WB_GAIN].word[1] = 999;
		uint8_t *k = (uint8_t *)(uintptr_t)src->head.buf[0] + IK_VBUF_CHROMA_MEDIAN_K;
		memset(k, 0x3C, IK_CHROMA_MEDIAN_K_SIZE);
		src->body.sec[IK_SEC_CHROMA_MEDIAN].word[2] = phys(k);
		return src;
	}
};

// A clone copies the blocks, the section images and the tables. Address words must then point into
// the destination's buffer.
TEST_F(IkClone, CopiesBlocksTablesAndRewritesAddresses)
{
	prepare_source();
	// The source id 0 selects context 0 as the clone source for context 1.
	ASSERT_EQ(init_ctx(0, 1, 0, 0), 0);
	ik_video_ctx *dst = (ik_video_ctx *)ctx(0, 1);
	uint8_t *dbuf = (uint8_t *)(uintptr_t)dst->head.buf[0];
	EXPECT_EQ(dst->body.blk.wb_gain.GainG, 777u);
	EXPECT_EQ(dst->body.sec[IK_SEC_WB_GAIN].word[1], 999u);
	// Byte 47 lies inside the IK_CHROMA_MEDIAN_K_SIZE bytes filled with 0x3C in the source.
	EXPECT_EQ(dbuf[IK_VBUF_CHROMA_MEDIAN_K + 47], 0x3C);
	EXPECT_EQ(dst->body.sec[IK_SEC_CHROMA_MEDIAN].word[2], phys(dbuf + IK_VBUF_CHROMA_MEDIAN_K));
	// prepare_source never writes the source's strength table, so this byte shows the
	// destination's table is filled on its own.
	EXPECT_EQ(dbuf[IK_VBUF_SHPA_ALPHA], 32) << "the destination's strength table";
	// The destination stays IDLE even though the source is INIT.
	EXPECT_EQ(dst->head.state, IK_CTX_STATE_IDLE) << "clone leaves the state as it was";
}

TEST_F(IkClone, EverySectionTableIsTheClonesOwn)
{
	// Each row gives a section, the word in its image that holds a table address, the table's
	// buffer offset and its size in bytes.
	struct Row {
		ik_section sec;
		uint32_t word, offset, size;
	} rows[] = {
	    {IK_SEC_LOCAL_EXPOSURE, IK_SECW_LOCAL_EXPOSURE_GAIN, IK_VBUF_LE_TONE_CURVE, 512},
	    {IK_SEC_CHROMA_SCALE, IK_SECW_CHROMA_SCALE_GAIN, IK_VBUF_CS_TONE_CURVE, 256},
	    {IK_SEC_CC, IK_SECW_CC_REG, IK_VBUF_CC_IN_LUT, 2304},
	    {IK_SEC_CC, IK_SECW_CC_3D, IK_VBUF_CC_3D_MATRIX, 16384},
	    {IK_SEC_CC, IK_SECW_CC_OUT, IK_VBUF_CC_OUT_LUT, 1024},
	    {IK_SEC_DBP, IK_SECW_DBP_HOT, IK_VBUF_HOT_PIXEL_THD, 768},
	    {IK_SEC_DBP, IK_SECW_DBP_DARK, IK_VBUF_DARK_PIXEL_THD, 768},
	    {IK_SEC_VIGNETTE, IK_SECW_VIGNETTE_FIRST + 3, IK_VBUF_VIG_BLUE, 2180},
	};
	ik_video_ctx *src = prepare_source();
	uint8_t *sbuf = (uint8_t *)(uintptr_t)src->head.buf[0];
	for (const auto &r : rows) {
		// Only the last byte of each table is marked, so a copy shorter than the table's size
		// misses it.
		sbuf[r.offset + r.size - 1] = 0x5A;
		src->body.sec[r.sec].word[r.word] = phys(sbuf + r.offset);
	}
	ASSERT_EQ(init_ctx(0, 1, 0, 0), 0);
	ik_video_ctx *dst = (ik_video_ctx *)ctx(0, 1);
	uint8_t *dbuf = (uint8_t *)(uintptr_t)dst->head.buf[0];
	for (const auto &r : rows) {
		// The offset is streamed so a failure names the row.
		EXPECT_EQ(dst->body.sec[r.sec].word[r.word], phys(dbuf + r.offset)) << r.offset;
		EXPECT_EQ(dbuf[r.offset + r.size - 1], 0x5A) << r.offset;
	}
}

// HDR alpha and amp-linearisation tables written into the source through the setters must come out
// as the clone's own copies. The records that point at them must name the destination's buffer.
TEST_F(IkClone, HdrTablesAreTheClonesOwn)
{
	ik_video_ctx *src = prepare_source();
	img_dsp_mode m = mode(0, 0);
	// The setters are called with FuncMode NO_HDR on context 0.
	m.FuncMode = IMG_DSP_FUNC_NO_HDR;
	img_dsp_hdr_blending_info info{2, {}};
	img_dsp_hdr_alpha_calc_cfg cfg{0, 0, 8, 0, 1, 1, 1, 1};
	// Each LUT entry is i * 100, so most entries are non-zero and a copy shows up.
	uint16_t lut[IMG_DSP_AMP_LINEAR_ENTRIES];
	for (unsigned i = 0; i < IMG_DSP_AMP_LINEAR_ENTRIES; i++)
		lut[i] = (uint16_t)(i * 100);
	// The user LUT is passed by address. The getter checks below show that the context ends up
	// pointing at its own copy instead.
	img_dsp_amp_linearization amp{1, 0, (uint64_t)(uintptr_t)lut};
	// The capture swallows whatever the setters print, and out.text() drains it before the clone.
	iktest::StdoutCapture out;
	ASSERT_EQ(vors_img_dsp_set_hdr_blending_info(1, &m, &info), 0);
	ASSERT_EQ(vors_img_dsp_set_hdr_alpha_calc_cfg(1, &m, &cfg, 1), 0);
	ASSERT_EQ(vors_img_dsp_set_amp_linearization(1, &m, &amp, 2), 0);
	ASSERT_EQ(vors_img_dsp_set_amp_linearization_hds(1, &m, &amp, 0), 0);
	out.text();
	ASSERT_EQ(init_ctx(0, 1, 0, 0), 0);
	ik_video_ctx *dst = (ik_video_ctx *)ctx(0, 1);
	const uint8_t *sbuf = (const uint8_t *)(uintptr_t)src->head.buf[0];
	const uint8_t *dbuf = (const uint8_t *)(uintptr_t)dst->head.buf[0];
	uint32_t a;
	// Bytes 8..11 of alpha record 1, the index passed to the alpha setter, hold the destination's
	// alpha table address at offset 64.
	memcpy(&a, dst->body.blk.hdr.preblend_alpha[1] + 8, 4);
	EXPECT_EQ(a, phys(dbuf + IK_VBUF_HDR_ALPHA_TABLE + 64));
	memcpy(&a, dst->body.blk.hdr.preblend_alpha[0] + 8, 4);
	// Record 0 was never set, so its address bytes stay 0.
	EXPECT_EQ(a, 0u) << "a record never written stays empty";
	// All 192 bytes of the alpha table area must match between source and destination.
	EXPECT_EQ(memcmp(dbuf + IK_VBUF_HDR_ALPHA_TABLE, sbuf + IK_VBUF_HDR_ALPHA_TABLE, 192), 0);
	EXPECT_EQ(dbuf[IK_VBUF_HDR_ALPHA_TABLE + 64], 0xFF) << "the all-15 table";
	const uint32_t amp_tables[2] = {IK_VBUF_AMPLINEAR_LUT + 2 * IK_AMP_LINEAR_STRIDE,
	                                IK_VBUF_AMPLINEAR_HDS_LUT};
	// The source table must be non-zero first, so an all-zero pair cannot pass by chance. The
	// destination must then hold the same IK_AMP_LINEAR_STRIDE bytes.
	for (uint32_t off : amp_tables) {
		EXPECT_NE(sbuf[off + 5], 0) << off;
		EXPECT_EQ(memcmp(dbuf + off, sbuf + off, IK_AMP_LINEAR_STRIDE), 0) << off;
	}
	// Same mode, but addressing context 1, the clone.
	img_dsp_mode dm = m;
	dm.ContextId = 1;
	img_dsp_amp_linearization got{};
	ASSERT_EQ(vors_img_dsp_get_amp_linearization(&dm, &got, 2), 0);
	// The getter returns the address of the clone's own LUT for index 2, not the user array.
	EXPECT_EQ(got.lut_addr, (uint64_t)(uintptr_t)dst->body.blk.hdr.amp_linearization_lut[2]);
	ASSERT_EQ(vors_img_dsp_get_amp_linearization_hds(&dm, &got, 0), 0);
	EXPECT_EQ(got.lut_addr, (uint64_t)(uintptr_t)dst->body.blk.hdr.amp_linearization_hds_lut[0]);
	ASSERT_EQ(vors_img_dsp_get_amp_linearization(&dm, &got, 1), 0);
	// Index 1 was never set, so its lut_addr is 0.
	EXPECT_EQ(got.lut_addr, 0u) << "a linearisation never set names no table";
}

TEST_F(IkClone, Refusals)
{
	ik_video_ctx *src = prepare_source();
	// The table count here is 1 (the message says TblNum 1), so index 1 is out of range and the
	// clone fails before copying.
	src->body.blk.section_tbl_idx[IK_STBL_CHROMA_MEDIAN_K] = 1;
	{
		StdoutCapture out;
		EXPECT_EQ(init_ctx(0, 1, 0, 0), -1);
		EXPECT_TRUE(
		    has_msg(out.text(), "[IK][Warning]clone_video() ", "one or more Idx exceeds TblNum 1\n"));
	}
	// The index is restored so the next call fails only on the source state.
	src->body.blk.section_tbl_idx[IK_STBL_CHROMA_MEDIAN_K] = 0;
	// An IDLE source is refused as not inited.
	src->head.state = IK_CTX_STATE_IDLE;
	{
		StdoutCapture out;
		EXPECT_EQ(init_ctx(0, 1, 0, 0), -1);
		EXPECT_TRUE(has_msg(out.text(), "[IK][Warning]clone_locked() ",
		                    "Src context state is IDLE. Not inited.\n"));
	}
	// The source sits on pipe 1 while the target is on pipe 0, which is refused.
	img_dsp_ctx_id d{0, 1, {}}, s{1, 0, {}};
	EXPECT_EQ(vors_img_dsp_init_ctx(0, &d, &s), -1) << "contexts of another pipe have another layout";
}

// Each configuration records physical addresses at fixed offsets inside its own table block. The
// owning context's table-status slots show which slots have been claimed.
TEST_F(IkCtx, ConfigurationInitPlacesTablesAlongTheRing)
{
	bring_up({{0, 1, 2, 0, 0}});
	ASSERT_EQ(init_ctx(0, 0), 0);
	ASSERT_EQ(init_cfg(0, 0, 1), 0);
	ASSERT_EQ(init_cfg(0, 1, 1), 0);
	// Both configurations are checked with the same offsets, so they share one table layout.
	for (uint8_t id = 0; id < 2; id++) {
		img_dsp_iso_cfg *c = cfg(0, id);
		uint8_t *tbl = cfg_tbl(0, id);
		const ik_liso_main_advanced &m = c->main.adv;
		EXPECT_EQ(c->state, DSP_IMG_CORE_CFG_STATE_INIT);
		EXPECT_EQ(c->AlgoMode, 1u);
		// An all-ones src_cfg_id and a prev_cfg of 0 mean no clone source and no history yet.
		EXPECT_EQ(c->src_cfg_id, 0xFFFFFFFFu);
		EXPECT_EQ(c->prev_cfg, 0u);
		EXPECT_EQ(m.common.vignette_gain, phys(tbl + 1280)) << (int)id;
		EXPECT_EQ(m.color.cc_3d, phys(tbl + 62252));
		EXPECT_EQ(m.liso.chroma_median_k_table, phys(tbl + 81196));
		EXPECT_EQ(m.liso.sharpen.fir1, phys(tbl + 82780))
		    << "luma processing Select 0: advance spatial filter tables";
		EXPECT_EQ(m.liso.sharpen.coring, phys(tbl + 83292));
		EXPECT_EQ(m.flow.video_mctf, phys(tbl + 83548));
		EXPECT_EQ(m.cliso.final_sharpen, phys(tbl + 164892));
		EXPECT_EQ(c->ce.contrast_enhancement_cmd_queue_daddr, phys(tbl + 177660));
	}
	/* CA-warp tables have no setter: their selector stays at the ring's base. */
	img_dsp_iso_cfg *second = cfg(0, 1);
	// The second configuration's CA-warp blue address points into the first configuration's table
	// block, not its own.
	EXPECT_EQ(second->main.adv.common.ca_warp_control.warp_vertical_table_addr_blue,
	          phys(cfg_tbl(0, 0) + 37676));
	ik_video_ctx *c = (ik_video_ctx *)ctx(0, 0);
	// After two inits, slot 0 reads 1 and slot 1 reads 0, while slot 10 stays 0xFF.
	EXPECT_EQ(c->body.cfg_tbl_status[0], 1);
	EXPECT_EQ(c->body.cfg_tbl_status[1], 0);
	EXPECT_EQ(c->body.cfg_tbl_status[10], 0xFF) << "first-sharpen slots are not placed with Select 0";
}

TEST_F(IkCtx, ConfigurationInitRefusals)
{
	// One context with one configuration, so configuration id 1 is out of range.
	bring_up({{0, 1, 1, 0, 0}});
	struct Case {
		const char *what;
		uint8_t id;
		uint32_t algo;
		const char *head;
		const char *tail;
	} cases[] = {
	    {"unknown AlgoMode", 0, 3, "[IK][Warning]img_dsp_core_init_cfg() ", "Incorrect AlgoMode 3\n"},
	    {"bad id", 1, 1, "[IK][Warning]img_dsp_core_init_cfg() ", "Cannot get config\n"},
	};
	// Each case gets its own capture so one case's messages cannot satisfy another's check.
	for (const auto &c : cases) {
		StdoutCapture out;
		EXPECT_EQ(init_cfg(0, c.id, c.algo), -1) << c.what;
		EXPECT_TRUE(has_msg(out.text(), c.head, c.tail)) << c.what;
	}
	StdoutCapture out;
	img_dsp_cfg_id id{0, 0, {}};
	// The low- and high-ISO inits are called directly with the other AlgoMode. Each one refuses
	// with its own error.
	EXPECT_EQ(img_dsp_core_low_iso_init_cfg(&id, 2), -1);
	EXPECT_EQ(img_dsp_core_high_iso_init_cfg(&id, 1), -1);
	std::string t = out.text();
	EXPECT_TRUE(has_msg(t, "[IK][Error]img_dsp_core_low_iso_init_cfg() ",
	                    "Incorrect AlgoMode 2 is not LowISO\n"));
	EXPECT_TRUE(has_msg(t, "[IK][Error]img_dsp_core_high_iso_init_cfg() ",
	                    "Incorrect AlgoMode 1 is not HighISO\n"));
}

/* A mode record whose AlgoMode is neither low- nor high-ISO: pre- and
 * post-execute report it, change nothing and answer 0 alike. */
TEST_F(IkCtx, UnknownAlgoModeIsReportedByPreAndPostExecute)
{
	bring_up({{0, 1, 1, 0, 0}});
	ASSERT_EQ(init_ctx(0, 0), 0);
	ASSERT_EQ(init_cfg(0, 0, 1), 0);
	img_dsp_iso_cfg *c = cfg(0, 0);
	const uint32_t state = c->state;
	// The fourth mode argument is the AlgoMode; 3 is neither 1 nor 2.
	const img_dsp_mode m = mode(0, 0, 0, 3);
	const struct {
		const char *fn;
		int (*call)(const img_dsp_mode *);
	} calls[] = {{"img_dsp_core_pre_exe_cfg", img_dsp_core_pre_exe_cfg},
	             {"img_dsp_core_post_exe_cfg", img_dsp_core_post_exe_cfg}};
	for (const auto &k : calls) {
		StdoutCapture out;
		// Both calls answer 0 despite the warning, and the state stays as init_cfg left it.
		EXPECT_EQ(k.call(&m), 0) << k.fn;
		EXPECT_TRUE(has_msg(out.text(), std::string("[IK][Warning]") + k.fn + "() ",
		                    "Incorrect AlgoMode 3\n"))
		    << k.fn;
		EXPECT_EQ(c->state, state) << k.fn;
	}
}

TEST_F(IkCtx, CloneConfigurationAndPreviousLookup)
{
	bring_up({{0, 1, 3, 0, 0}, {1, 1, 1, 0, 0}});
	ASSERT_EQ(init_ctx(0, 0), 0);
	for (uint8_t i = 0; i < 3; i++)
		ASSERT_EQ(init_cfg(0, i, 1), 0);
	img_dsp_cfg_id c0{0, 0, {}}, c1{0, 1, {}}, s0{1, 0, {}};
	void *prev = nullptr;
	{
		StdoutCapture out;
		// A configuration without a source has no previous configuration. The lookup answers -1
		// without printing.
		EXPECT_EQ(img_dsp_core_utility_get_prev_config(&c1, &prev), -1);
		EXPECT_EQ(out.text(), "") << "no message for a configuration without a source";
	}
	img_dsp_iso_cfg *src = cfg(0, 0);
	img_dsp_iso_cfg *dst = cfg(0, 1);
	// The whole main area of the source is filled with 0x11. A 0x77 marker is planted in the
	// destination just past IK_LISO_BASIC_SIZE to show where the copy stops.
	memset(src->main.bytes, 0x11, IK_LISO_MAIN_ROOM);
	src->AlgoMode = 1;
	dst->main.bytes[IK_LISO_BASIC_SIZE] = 0x77;
	ASSERT_EQ(vors_img_dsp_clone_iso_cfg(&c1, &c0), 0);
	EXPECT_EQ(dst->main.bytes[0], 0x11);
	EXPECT_EQ(dst->main.bytes[IK_LISO_BASIC_SIZE - 1], 0x11);
	EXPECT_EQ(dst->main.bytes[IK_LISO_BASIC_SIZE], 0x77) << "only the 616-byte settings block is copied";
	// The clone records source id 0, and the previous-configuration lookup then returns the source
	// configuration itself.
	EXPECT_EQ(dst->src_cfg_id, 0u);
	ASSERT_EQ(img_dsp_core_utility_get_prev_config(&c1, &prev), 0);
	EXPECT_EQ(prev, (void *)src);

	StdoutCapture out;
	// Three refusals: a source on another pipe, a null destination (the message prints the
	// p_cfg_dst pointer), and destination id 9, which the lookup rejects.
	EXPECT_EQ(vors_img_dsp_clone_iso_cfg(&c1, &s0), -1);
	EXPECT_EQ(vors_img_dsp_clone_iso_cfg(nullptr, &c0), -1);
	img_dsp_cfg_id bad{0, 9, {}};
	EXPECT_EQ(vors_img_dsp_clone_iso_cfg(&bad, &c0), -1);
	std::string t = out.text();
	EXPECT_TRUE(has_msg(t, "[IK][Warning]img_dsp_core_clone_iso_cfg() ",
	                    "src pipe: 1, dst pipe: 0 is invalid\n"));
	EXPECT_NE(t.find("p_cfg_dst: 0x"), std::string::npos);
	EXPECT_TRUE(has_msg(t, "[IK][Warning]img_dsp_core_clone_iso_cfg() ",
	                    "call img_dsp_core_utility_get_config() fail\n"));
}

TEST_F(IkCtx, StatusPreExecuteAndHighIso)
{
	bring_up({{0, 1, 2, 0, 0}});
	ASSERT_EQ(init_ctx(0, 0), 0);
	img_dsp_cfg_id c1{0, 1, {}};
	img_dsp_cfg_status st{};
	{
		StdoutCapture out;
		// An uninitialised configuration answers 0 but reports algo_mode 0, and update_mask stays
		// null.
		EXPECT_EQ(vors_img_dsp_get_cfg_status(&c1, &st), 0);
		EXPECT_TRUE(has_msg(out.text(), "[IK][Error]img_dsp_core_get_cfg_status() ",
		                    "Invalid algo_mode 0\n"));
		EXPECT_EQ(st.update_mask, nullptr);
	}
	{
		StdoutCapture out;
		// High-ISO init succeeds even though it prints a warning.
		ASSERT_EQ(init_cfg(0, 1, 2), 0);
		EXPECT_TRUE(
		    has_msg(out.text(), "[IK][Warning]img_dsp_core_high_iso_init_cfg() ", "FIXME:\n"));
	}
	img_dsp_iso_cfg *h = cfg(0, 1);
	EXPECT_EQ(h->state, 1u);
	EXPECT_EQ(h->AlgoMode, 2u);
	ASSERT_EQ(vors_img_dsp_get_cfg_status(&c1, &st), 0);
	// The status points straight at the configuration's settings bytes and update mask, not at
	// copies.
	EXPECT_EQ(st.settings, (void *)h->main.bytes);
	EXPECT_EQ(st.update_mask, &h->update_mask);
	EXPECT_EQ(st.state, 1u);
	EXPECT_EQ(st.AlgoMode, 2u);

	// Context 0 with configuration 1 and AlgoMode 2.
	img_dsp_mode m = mode(0, 0, 1, 2);
	EXPECT_EQ(vors_img_dsp_pre_exe_cfg(&m), 0);
	EXPECT_EQ(h->state, 1u) << "pre-execute changes nothing";

	ik_video_ctx *c = (ik_video_ctx *)ctx(0, 0);
	// Non-zero flags are planted, and the post-execute must clear every one of them.
	c->body.update_flags[2] = 0xFF;
	c->body.update_flags[19] = 0x01;
	{
		StdoutCapture out;
		EXPECT_EQ(img_dsp_core_post_exe_cfg(&m), 0);
		std::string t = out.text();
		EXPECT_TRUE(has_msg(t, "[IK][Debug]img_dsp_core_high_iso_post_exe() ",
		                    "Start Full Config Post Execute\n"));
		EXPECT_TRUE(has_msg(t, "[IK][Debug]img_dsp_core_high_iso_update_diag_case_id() ",
		                    "Pipe: 0,.diag_case_id 0\n"));
		EXPECT_TRUE(has_msg(t, "[IK][Debug]img_dsp_core_high_iso_cfg_share() ", "Start\n"));
		const char *steps[] = {"common", "color",  "mctf",   "step01", "step02", "step03",
		                       "step04", "step05", "step06", "step07", "step08", "step09",
		                       "step10", "step11", "step15", "step16", "vwarp",  "flow"};
		// Each step name is searched for from just after the previous match, so the warnings must
		// appear in this order.
		size_t pos = 0;
		for (const char *s : steps) {
			std::string head = std::string("[IK][Warning]img_dsp_core_high_iso_cfg_") + s + "() ";
			size_t at = t.find(head, pos);
			ASSERT_NE(at, std::string::npos) << s;
			pos = at + 1;
		}
	}
	// The full post-execute moves the state from 1 to 3.
	EXPECT_EQ(h->state, 3u);
	for (uint8_t f : c->body.update_flags)
		ASSERT_EQ(f, 0);

	/* With a profiler ring the full post-execute records its start, the
	 * mode and share stamps, each step's label and its end. */
	{
		// A zeroed 32-entry ring; reading stops at the first entry with a null name.
		img_dsp_profile_entry ring[32] = {};
		ASSERT_EQ(img_dsp_core_profile_init(ring, sizeof ring), 0);
		StdoutCapture out;
		EXPECT_EQ(img_dsp_core_post_exe_cfg(&m), 0);
		// The profiler is reset right after the call, before the ring is read.
		img_dsp_core_profile_reset();
		std::vector<std::string> names;
		std::vector<uint32_t> states;
		for (const auto &e : ring) {
			if (!e.name)
				break;
			names.push_back(e.name);
			states.push_back(e.state);
		}
		const std::vector<std::string> want = {"img_dsp_core_high_iso_post_exe",
		                                       "DBG_MODE",
		                                       "SHARE",
		                                       "COMMON",
		                                       "COLOR",
		                                       "MCTF",
		                                       "STEP1",
		                                       "STEP2",
		                                       "STEP3",
		                                       "STEP4",
		                                       "STEP5",
		                                       "STEP6",
		                                       "STEP7",
		                                       "STEP8",
		                                       "STEP9",
		                                       "STEP10",
		                                       "STEP11",
		                                       "STEP15",
		                                       "STEP16",
		                                       "VWARP",
		                                       "FLOW",
		                                       "img_dsp_core_high_iso_post_exe"};
		EXPECT_EQ(names, want);
		ASSERT_EQ(states.size(), want.size());
		// Only the first entry is START. Every later one is PROCESS, including the closing entry
		// that repeats the function name.
		EXPECT_EQ(states.front(), IK_PROFILE_START);
		for (size_t i = 1; i < states.size(); i++)
			EXPECT_EQ(states[i], IK_PROFILE_PROCESS) << names[i];
	}

	/* A low-ISO configuration is not for the high-ISO post-execute. */
	ASSERT_EQ(init_cfg(0, 0, 1), 0);
	// With state 3 and the low-ISO AlgoMode 1, the AlgoMode warning is expected. With state 0, the
	// state warning is expected instead. So the state is checked before the AlgoMode, and 3 passes
	// that check.
	cfg(0, 0)->state = 3;
	img_dsp_mode l = mode(0, 0, 0, 2);
	StdoutCapture out;
	EXPECT_EQ(img_dsp_core_high_iso_post_exe_cfg(&l), -1);
	cfg(0, 0)->state = 0;
	EXPECT_EQ(img_dsp_core_high_iso_post_exe_cfg(&l), -1);
	img_dsp_mode still = mode(1, 0, 0, 2);
	// The still pipe is refused too; no message is checked for it.
	EXPECT_EQ(img_dsp_core_high_iso_post_exe_cfg(&still), -1);
	std::string t = out.text();
	EXPECT_TRUE(has_msg(t, "[IK][Warning]img_dsp_core_high_iso_post_exe_cfg() ",
	                    "AlgoMode 1 != DSP_IMG_CORE_ALGO_MODE_HISO\n"));
	EXPECT_TRUE(has_msg(t, "[IK][Warning]img_dsp_core_high_iso_post_exe_cfg() ",
	                    "State 0 != DSP_IMG_CORE_CFG_STATE_INIT || DSP_IMG_CORE_CFG_STATE_PREEXE || "
	                    "DSP_IMG_CORE_CFG_STATE_POSTEXE\n"));
}

TEST_F(IkCtx, TagDiagnosticIdAndSizeInformation)
{
	bring_up({{0, 1, 1, 0, 0}, {1, 1, 1, 0, 0}});
	ASSERT_EQ(init_ctx(0, 0), 0);
	ASSERT_EQ(init_ctx(1, 0), 0);
	img_dsp_mode v = mode(0, 0), s = mode(1, 0), d = mode(2, 0);
	// The tag goes to the video pipe and the diagnostic id to the still pipe; each reads back as
	// written.
	EXPECT_EQ(vors_img_dsp_set_iso_cfg_tag(&v, 0xABCD), 0);
	uint32_t tag = 0;
	EXPECT_EQ(img_dsp_core_utility_get_iso_cfg_tag(&v, &tag), 0);
	EXPECT_EQ(tag, 0xABCDu);
	EXPECT_EQ(vors_img_dsp_set_diag_case_id(&s, 7), 0);
	uint8_t diag = 0;
	EXPECT_EQ(img_dsp_core_utility_get_diag_case_id(&s, &diag), 0);
	EXPECT_EQ(diag, 7);
	{
		StdoutCapture out;
		// The still pipe does not support tags. Pipe 2 was not brought up here, so the diag setter
		// cannot get its context mutex.
		EXPECT_EQ(vors_img_dsp_set_iso_cfg_tag(&s, 1), -1);
		EXPECT_EQ(img_dsp_core_utility_get_iso_cfg_tag(&s, &tag), -1);
		EXPECT_EQ(vors_img_dsp_set_diag_case_id(&d, 1), -1);
		std::string t = out.text();
		EXPECT_TRUE(has_msg(t, "[IK][Error]img_dsp_core_utility_set_iso_cfg_tag() ",
		                    "does not support pipe 1\n"));
		EXPECT_TRUE(has_msg(t, "[IK][Warning]vors_img_dsp_set_diag_case_id() ",
		                    "Cannot get context mutex\n"));
	}

	// Pairs an input width with the size levels it must give: low varies with the width, and high
	// is 31 for every width tried.
	struct {
		uint16_t width;
		uint8_t low, high;
	} cases[] = {
	    {200, 8, 31},
	    {640, 5, 31},
	    {5000, 23, 31},
	    {20, 1, 31},
	};
	for (const auto &c : cases) {
		// The context is re-initialised before each case so earlier levels cannot carry over.
		ASSERT_EQ(init_ctx(0, 0), 0);
		img_dsp_size_info info{};
		info.width_in = c.width;
		info.height_in = 1080;
		info.main_out_width = 1920;
		// A marker in the reserved area; the memcmp below shows the whole struct is stored as
		// passed.
		info.reserved[19] = 0x5E;
		ASSERT_EQ(vors_img_dsp_set_size_info(&v, &info), 0);
		ik_video_ctx *vc = (ik_video_ctx *)ctx(0, 0);
		EXPECT_EQ(vc->body.size_level_low, c.low) << c.width;
		EXPECT_EQ(vc->body.size_level_high, c.high) << c.width;
		EXPECT_EQ(0, memcmp(&vc->body.size_info, &info, sizeof(info)));
	}
}

// Every HDR test starts from one video context on pipe 0. The lookup warning in the refusal test
// reports 3 HDR configurations.
class IkHdr : public IkCtx
{
      protected:
	void SetUp() override
	{
		bring_up({{0, 1, 1, 3, 0}});
		ASSERT_EQ(init_ctx(0, 0), 0);
	}
	img_dsp_hdr_cfg *hdr(uint8_t id)
	{
		img_dsp_cfg_id cid{0, id, {}};
		void *h = nullptr;
		EXPECT_EQ(img_dsp_core_utility_get_hdr_config(&cid, &h), 0);
		return (img_dsp_hdr_cfg *)h;
	}
	uint8_t *hdr_tbl(uint8_t id)
	{
		img_dsp_cfg_id cid{0, id, {}};
		void *h = nullptr;
		EXPECT_EQ(img_dsp_core_utility_get_hdr_config_tbl(&cid, &h), 0);
		return (uint8_t *)h;
	}
};

// Posting HDR configurations 0, 1 and 2 in turn links them into a chain of physical prev/next
// addresses. The head records the last address and the active id 2.
TEST_F(IkHdr, HistoryLinksSuccessivePosts)
{
	for (uint8_t i = 0; i < 3; i++) {
		img_dsp_mode m = mode(0, 0, i);
		ASSERT_EQ(img_dsp_core_hdr_update_cfg_history(&m), 0);
	}
	EXPECT_EQ(hdr(0)->prev_cfg, 0u);
	EXPECT_EQ(hdr(0)->next_cfg, phys(hdr(1)));
	EXPECT_EQ(hdr(1)->prev_cfg, phys(hdr(0)));
	EXPECT_EQ(hdr(1)->next_cfg, phys(hdr(2)));
	EXPECT_EQ(hdr(2)->prev_cfg, phys(hdr(1)));
	EXPECT_EQ(hdr(2)->next_cfg, 0u);
	ik_ctx_head *h = (ik_ctx_head *)ctx(0, 0);
	EXPECT_EQ(h->last_hdr_cfg, phys(hdr(2)));
	EXPECT_EQ(h->active_hdr_cfg, 2);
	uint8_t active = 0;
	img_dsp_ctx_id cid{0, 0, {}};
	EXPECT_EQ(img_dsp_core_utility_get_active_hdr_config_id(&cid, &active), 0);
	// No ISO configuration has been posted, so the active ISO lookup answers -1.
	EXPECT_EQ(img_dsp_core_utility_get_active_iso_config_id(&cid, &active), -1)
	    << "no iso configuration yet";

	StdoutCapture out;
	img_dsp_mode m = mode(0, 0);
	// The print shows only the latest configuration and its predecessor.
	EXPECT_EQ(vors_img_dsp_print_config_update_history(&m), 0);
	char want[128];
	snprintf(want, sizeof(want), "[IK]hdrcfg addr: 0x%x\n[IK]prev hdrcfg addr: 0x%x\n", phys(hdr(2)),
	         phys(hdr(1)));
	EXPECT_EQ(out.text(), want);
}

TEST_F(IkHdr, HistoryRefusalsAndBrokenChain)
{
	StdoutCapture out;
	// Id 3 is one past the three HDR configurations.
	img_dsp_mode m = mode(0, 0, 3);
	EXPECT_EQ(img_dsp_core_hdr_update_cfg_history(&m), -1);
	img_dsp_mode still = mode(1, 0, 0);
	EXPECT_EQ(img_dsp_core_hdr_update_cfg_history(&still), -1);
	img_dsp_mode ok = mode(0, 0, 0);
	ASSERT_EQ(img_dsp_core_hdr_update_cfg_history(&ok), 0);
	// After posting 0, configuration 0 is the latest, so its next must be 0. Setting a non-zero
	// value makes the print report an error.
	hdr(0)->next_cfg = 0x1234;
	EXPECT_EQ(vors_img_dsp_print_config_update_history(&ok), 0);
	std::string t = out.text();
	EXPECT_TRUE(has_msg(t, "[IK][Warning]img_dsp_core_utility_get_hdr_config() ",
	                    "invalid cfg id: 3, hdr_config_num: 3\n"));
	EXPECT_TRUE(has_msg(t, "[IK][Warning]img_dsp_core_hdr_update_cfg_history() ",
	                    "call img_dsp_core_utility_get_hdr_config() Fail\n"));
	EXPECT_TRUE(has_msg(t, "[IK][Error]vors_img_dsp_print_config_update_history() ",
	                    "next hdr cfg should be null\n"));
	// After that error, no prev line is printed.
	EXPECT_EQ(t.find("prev hdrcfg"), std::string::npos);
}

TEST_F(IkHdr, TableAddressRewrite)
{
	img_dsp_hdr_cfg *h = hdr(0);
	uint8_t *tbl = hdr_tbl(0);
	uint8_t *target = hdr_tbl(1);
	// The virtual form of an address is the pointer truncated to 32 bits.
	auto user32 = [](const void *p) { return (uint32_t)(uintptr_t)p; };
	uint32_t *blend = (uint32_t *)tbl;
	// A blend command list: a command word followed by address words 10..17, where word 12 is left
	// 0. A vignette command starts at word 32 with addresses in words 2..5, and an end command
	// sits at word 64.
	blend[0] = 0x09001003;
	for (int w = 10; w <= 17; w++)
		blend[w] = w == 12 ? 0 : user32(target + 4 * w);
	uint32_t *vig = blend + 32;
	vig[0] = 0x09002016;
	for (int w = 2; w <= 5; w++)
		vig[w] = user32(target + 100 * w);
	blend[64] = 0x09006004;
	blend[64 + 10] = user32(target); /* beyond the end command: left alone */
	// The pre-blend list starts 1024 bytes in, with alpha commands at words 32 and 64.
	uint32_t *pre = (uint32_t *)(tbl + 1024);
	pre[0] = 0x0900500B;
	pre[32] = 0x0900500F;
	pre[34] = user32(target + 8);
	pre[64] = 0x0900500F;
	pre[66] = user32(target + 16); /* only the first alpha command is converted */
	h->blend_cmds_daddr[0][0] = phys(tbl);
	h->preblend_cmds_daddr[0][0] = phys(tbl + 1024);

	img_dsp_mode m = mode(0, 0, 0);
	// Converting twice must give the same result, so addresses already physical are not converted
	// again.
	for (int pass = 0; pass < 2; pass++) {
		ASSERT_EQ(vors_img_dsp_hdr_cfg_use_physical_tbl_addr(&m), 0);
		EXPECT_EQ(blend[10], phys(target + 40)) << pass;
		// A zero address word stays zero instead of being mapped.
		EXPECT_EQ(blend[12], 0u);
		EXPECT_EQ(blend[17], phys(target + 68));
		EXPECT_EQ(vig[2], phys(target + 200));
		EXPECT_EQ(vig[5], phys(target + 500));
		EXPECT_EQ(blend[74], user32(target));
		EXPECT_EQ(pre[34], phys(target + 8));
		EXPECT_EQ(pre[66], user32(target + 16));
	}
	// The virtual conversion restores the header addresses and every converted word to the pointer
	// form.
	ASSERT_EQ(vors_img_dsp_hdr_cfg_use_virtual_tbl_addr(&m), 0);
	EXPECT_EQ(h->blend_cmds_daddr[0][0], user32(tbl));
	EXPECT_EQ(h->preblend_cmds_daddr[0][0], user32(tbl + 1024));
	EXPECT_EQ(blend[10], user32(target + 40));
	EXPECT_EQ(vig[3], user32(target + 300));
	EXPECT_EQ(pre[34], user32(target + 8));

	StdoutCapture out;
	img_dsp_mode still = mode(1, 0, 0);
	// The still pipe is refused.
	EXPECT_EQ(vors_img_dsp_hdr_cfg_use_physical_tbl_addr(&still), -1);
	EXPECT_TRUE(has_msg(out.text(), "[IK][Warning]vors_img_dsp_hdr_cfg_use_physical_tbl_addr() ",
	                    "not support pipe 1\n"));
}

TEST_F(IkHdr, PrintHeader)
{
	img_dsp_hdr_cfg *h = hdr(1);
	// Bits 0 and 4 are set, and bits from 7 up carry 2. The print shows these as blend_0_updated
	// 1, exp_1_start_offset_updated 1 and number_of_exposure 2.
	h->flags = 0x1 | 0x10 | (2u << 7);
	h->blend_cmds_daddr[2][1] = 0xBEEF;
	h->raw_daddr_start_offset_y[3] = 12;
	img_dsp_cfg_id id{0, 1, {}};
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_print_hdr_cfg(&id), 0);
	std::string t = out.text();
	EXPECT_NE(t.find("[IK]blend_0_updated: 1\n[IK]blend_1_updated: 0\n"), std::string::npos);
	EXPECT_NE(t.find("[IK]exp_1_start_offset_updated: 1\n"), std::string::npos);
	EXPECT_NE(t.find("[IK]number_of_exposure: 2\n"), std::string::npos);
	// Addresses print in lowercase hex, and the unset first entry of row 2 shows as 0x0.
	EXPECT_NE(t.find("[IK]blend_cmds_daddr[2]: 0x0, 0xbeef\n"), std::string::npos);
	EXPECT_NE(t.find("[IK]raw_daddr_start_offset_y[3]: 12\n"), std::string::npos);
}

TEST_F(IkCtx, ConfigTableStatusAndRingStep)
{
	bring_up({{0, 2, 5, 4, 0}});
	img_dsp_mode m = mode(0, 1);
	uint8_t *status = nullptr;
	uint32_t count = 0;
	ASSERT_EQ(img_dsp_core_utility_get_config_tbl_status(&m, &status, &count), 0);
	EXPECT_EQ(status, ((ik_video_ctx *)ctx(0, 1))->body.cfg_tbl_status);
	// Context 1 gets the count 2 for both the ISO and the HDR status arrays.
	EXPECT_EQ(count, 2u) << "five configurations over two contexts";
	ASSERT_EQ(img_dsp_core_utility_get_hdr_config_tbl_status(&m, &status, &count), 0);
	EXPECT_EQ(count, 2u);
	img_dsp_mode s = mode(1, 0);
	StdoutCapture out;
	// The still pipe has no configuration-table status.
	EXPECT_EQ(img_dsp_core_utility_get_config_tbl_status(&s, &status, &count), -1);
	EXPECT_TRUE(has_msg(out.text(), "[IK][Error]img_dsp_core_utility_get_config_tbl_status() ",
	                    "not support pipe 1\n"));

	// Each row is advance flag, starting index, first slot, slot count and expected index. 255
	// jumps to first whatever the advance flag. Without advance, 2 stays 2. Advancing from 2 gives
	// 3, and advancing from 3 wraps back to first, 2, since slots 2 and 3 are the only ones.
	struct {
		uint8_t adv, idx, first, count, want;
	} steps[] = {
	    {0, 255, 2, 2, 2}, {1, 255, 2, 2, 2}, {0, 2, 2, 2, 2}, {1, 2, 2, 2, 3}, {1, 3, 2, 2, 2},
	};
	for (const auto &st : steps) {
		uint8_t i = st.idx;
		img_dsp_core_utility_step_index(st.adv, &i, st.first, st.count);
		EXPECT_EQ(i, st.want);
	}
	uint8_t a[4] = {1, 2, 3, 4}, b[4] = {1, 2, 3, 5};
	// Two nulls count as equal and a single null as different. Otherwise only the first n bytes
	// are compared, so a and b match over 3 bytes and differ over 4.
	EXPECT_EQ(img_dsp_core_utility_mem_differs(nullptr, nullptr, 4), 0);
	EXPECT_EQ(img_dsp_core_utility_mem_differs(a, nullptr, 4), 1);
	EXPECT_EQ(img_dsp_core_utility_mem_differs(a, b, 3), 0);
	EXPECT_EQ(img_dsp_core_utility_mem_differs(a, b, 4), 1);
}

} // namespace
