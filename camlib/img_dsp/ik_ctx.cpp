/*
 * Contexts and configurations: lookups, initialisation (normal, keep and
 * clone), configuration init, clone, pre- and post-execute, status, tags,
 * size information and the HDR history.
 */
#include "ik_ctx.h"

#include "ik_arch.h"
#include "ik_core.h"
#include "ik_helpers.h"
#include "ik_hiso.h"
#include "ik_liso.h"
#include "ik_math.h"
#include "ik_sharpen.h"

#include <string.h>

/* ---- lookups ---------------------------------------------------------- */

int img_dsp_core_utility_get_context(const img_dsp_ctx_id *ctx, void **out)
{
	// Null ids or a null output slot return -1 at once, with no log and without touching *out.
	if (!ctx || !out)
		return -1;
	// The pipe layouts live in the mapped region, so nothing is resolved until that region is set
	// up; this failure also leaves *out as it was.
	if (!ik_mem_initialised()) {
		IK_WARN("MemAddr %d, MemSize %d, CTX is not initialed\n", (int)ik_mem_base(),
		        (int)ik_mem_size());
		return -1;
	}
	// An unknown pipe stores IK_INVALID_PTR in *out so a caller that ignores the -1 does not go on
	// with a stale pointer.
	const ik_pipe_layout *pl = ik_pipe(ctx->Pipe);
	if (!pl) {
		IK_ERROR("Unknown pipe %d\n", ctx->Pipe);
		*out = IK_INVALID_PTR;
		return -1;
	}
	// Valid ids run from 0 to ctx_num - 1: with ctx_num 4, ids 0-3 resolve and id 4 is refused.
	if (ctx->Id >= pl->ctx_num) {
		IK_ERROR("context id %d > context number %d - 1\n", ctx->Id, pl->ctx_num);
		*out = IK_INVALID_PTR;
		return -1;
	}
	*out = pl->ctx[ctx->Id];
	return 0;
}

/* A context is its own mutex handle. */
int img_dsp_core_utility_get_context_mutex(const img_dsp_ctx_id *ctx, void **out)
{
	return img_dsp_core_utility_get_context(ctx, out);
}

// Shared by the config and config-table lookups; `fn` carries the public caller's name into the
// messages, and `table` picks cfg_tbl or cfg for the same Id. Unlike the context lookup, it does
// not check that the memory region is initialised.
static int cfg_lookup(const char *fn, const img_dsp_cfg_id *cfg, void **out, bool table)
{
	if (!cfg || !out)
		return -1;
	const ik_pipe_layout *pl = ik_pipe(cfg->Pipe);
	if (!pl) {
		ik_print("[IK][Error]%s() %d Unknown pipe %d\n", fn, __LINE__, cfg->Pipe);
		*out = IK_INVALID_PTR;
		return -1;
	}
	if (cfg->Id >= pl->cfg_num) {
		ik_print("[IK][Error]%s() %d config id %d > config number %d - 1\n", fn, __LINE__, cfg->Id,
		         pl->cfg_num);
		*out = IK_INVALID_PTR;
		return -1;
	}
	*out = table ? pl->cfg_tbl[cfg->Id] : pl->cfg[cfg->Id];
	return 0;
}

int img_dsp_core_utility_get_config(const img_dsp_cfg_id *cfg, void **out)
{
	return cfg_lookup(__func__, cfg, out, false);
}

int img_dsp_core_utility_get_config_tbl(const img_dsp_cfg_id *cfg, void **out)
{
	return cfg_lookup(__func__, cfg, out, true);
}

// Resolves the configuration, then follows its src_cfg_id, which img_dsp_core_clone_iso_cfg
// records, to the configuration it was cloned from in the same pipe.
int img_dsp_core_utility_get_prev_config(const img_dsp_cfg_id *cfg, void **out)
{
	void *hdr;
	int rc = cfg_lookup(__func__, cfg, &hdr, false);
	// cfg_lookup can return before writing *out, so the invalid marker is stored here whenever
	// there is a slot for it.
	if (rc != 0) {
		if (out)
			*out = IK_INVALID_PTR;
		return rc;
	}
	const ik_pipe_layout *pl = ik_pipe(cfg->Pipe);
	uint32_t src = ((const img_dsp_iso_cfg *)hdr)->src_cfg_id;
	// A configuration that was never a clone target has no previous one, as does a recorded id
	// outside this pipe's range.
	if (src == IK_CFG_NO_SOURCE || src >= pl->cfg_num) {
		*out = IK_INVALID_PTR;
		return -1;
	}
	*out = pl->cfg[src];
	return 0;
}

// HDR configurations exist only on the video pipe. Every refusal here leaves *out untouched,
// unlike cfg_lookup, which stores IK_INVALID_PTR.
static int hdr_lookup(const char *fn, const img_dsp_cfg_id *cfg, void **out, bool table)
{
	if (!cfg || !out)
		return -1;
	if (cfg->Pipe != IMG_DSP_PIPE_VIDEO) {
		ik_print("[IK][Warning]%s() %d invalid pipe: %d\n", fn, __LINE__, cfg->Pipe);
		return -1;
	}
	const ik_pipe_layout *pl = ik_pipe(IMG_DSP_PIPE_VIDEO);
	if (cfg->Id >= pl->hdr_num) {
		ik_print("[IK][Warning]%s() %d invalid cfg id: %d, hdr_config_num: %d\n", fn, __LINE__,
		         cfg->Id, pl->hdr_num);
		return -1;
	}
	*out = table ? pl->hdr_tbl[cfg->Id] : pl->hdr[cfg->Id];
	return 0;
}

int img_dsp_core_utility_get_hdr_config(const img_dsp_cfg_id *cfg, void **out)
{
	return hdr_lookup(__func__, cfg, out, false);
}

int img_dsp_core_utility_get_hdr_config_tbl(const img_dsp_cfg_id *cfg, void **out)
{
	return hdr_lookup(__func__, cfg, out, true);
}

int img_dsp_core_utility_get_active_iso_config_id(const img_dsp_ctx_id *ctx, uint8_t *out)
{
	if (!ik_video_or_still(ctx->Pipe)) {
		IK_ERROR("Incorrect pipe %d\n", ctx->Pipe);
		*out = 0;
		return -1;
	}
	void *c;
	int rc = img_dsp_core_utility_get_context(ctx, &c);
	if (rc != 0)
		return rc;
	*out = ((ik_ctx_head *)c)->active_iso_cfg;
	// After a normal video or still init the active index is IK_NO_CFG (255), so this returns -1
	// while *out still receives 255.
	return *out < IK_NO_CFG ? 0 : -1;
}

int img_dsp_core_utility_get_active_hdr_config_id(const img_dsp_ctx_id *ctx, uint8_t *out)
{
	if (ctx->Pipe != IMG_DSP_PIPE_VIDEO) {
		IK_ERROR("Incorrect pipe %d\n", ctx->Pipe);
		*out = 0;
		return -1;
	}
	void *c;
	int rc = img_dsp_core_utility_get_context(ctx, &c);
	if (rc != 0)
		return rc;
	*out = ((ik_ctx_head *)c)->active_hdr_cfg;
	return *out < IK_NO_CFG ? 0 : -1;
}

// Builds a context id from the mode's Pipe and ContextId with zeroed padding; it takes no lock.
static int mode_context(const img_dsp_mode *mode, void **out)
{
	img_dsp_ctx_id id = {mode->Pipe, mode->ContextId, {0, 0, 0}};
	return img_dsp_core_utility_get_context(&id, out);
}

// Returns -1 so a caller can write `return ik_refuse_empty(...)` in one line.
int ik_refuse_empty(const char *caller, const char *name)
{
	ik_print("[IK][Error]%s() %d %s is empty\n", caller, __LINE__, name);
	return -1;
}

// `failure` is printed exactly as given, with no newline added, so the caller's text must end with
// its own.
int ik_mode_ctx_mutex(const char *caller, const img_dsp_mode *mode, const char *failure, void **ctx)
{
	if (!mode)
		return ik_refuse_empty(caller, "mode");
	img_dsp_ctx_id id = {mode->Pipe, mode->ContextId, {0, 0, 0}};
	int rc = img_dsp_core_utility_get_context_mutex(&id, ctx);
	if (rc != 0)
		ik_print("[IK][Warning]%s() %d %s", caller, __LINE__, failure);
	return rc;
}

// On success the context comes back already locked and the caller must ik_unlock it. The pipe is
// checked only after locking, so the refusal path unlocks before it returns NULL with *rc set to
// -1.
void *ik_mode_lock_video_or_still(const char *caller, const img_dsp_mode *mode, const char *failure, int *rc)
{
	void *ctx;
	*rc = ik_mode_ctx_mutex(caller, mode, failure, &ctx);
	if (*rc != 0)
		return NULL;
	ik_lock(ctx);
	if (!ik_video_or_still(mode->Pipe)) {
		ik_print("[IK][Error]%s() %d does not support pipe %d\n", caller, __LINE__, mode->Pipe);
		ik_unlock(ctx);
		*rc = -1;
		return NULL;
	}
	return ctx;
}

// Returns the context's own cfg_tbl_status array, not a copy. The count is configurations per
// context: 16 configurations over 4 contexts give 4, and a ctx_num of 0 gives 0 instead of
// dividing by zero.
int img_dsp_core_utility_get_config_tbl_status(const img_dsp_mode *mode, uint8_t **out, uint32_t *count)
{
	if (mode->Pipe != IMG_DSP_PIPE_VIDEO) {
		IK_ERROR("not support pipe %d\n", mode->Pipe);
		return -1;
	}
	void *c;
	int rc = mode_context(mode, &c);
	if (rc != 0)
		return rc;
	const ik_pipe_layout *pl = ik_pipe(IMG_DSP_PIPE_VIDEO);
	*out = ((ik_video_ctx *)c)->body.cfg_tbl_status;
	*count = pl->ctx_num ? pl->cfg_num / pl->ctx_num : 0;
	return 0;
}

int img_dsp_core_utility_get_hdr_config_tbl_status(const img_dsp_mode *mode, uint8_t **out, uint32_t *count)
{
	if (mode->Pipe != IMG_DSP_PIPE_VIDEO) {
		IK_ERROR("Unknown pipe %d\n", mode->Pipe);
		return -1;
	}
	void *c;
	int rc = mode_context(mode, &c);
	if (rc != 0)
		return rc;
	const ik_pipe_layout *pl = ik_pipe(IMG_DSP_PIPE_VIDEO);
	*out = ((ik_video_ctx *)c)->body.hdr_cfg_tbl_status;
	*count = pl->ctx_num ? pl->hdr_num / pl->ctx_num : 0;
	return 0;
}

// Two null pointers compare equal and a single null differs. Otherwise the result is 0 or 1, never
// memcmp's signed value.
int img_dsp_core_utility_mem_differs(const void *a, const void *b, size_t n)
{
	if (!a && !b)
		return 0;
	if (!a || !b)
		return 1;
	return ik_fn()->memcmp(a, b, n) != 0 ? 1 : 0;
}

// Rotates *index through first .. first + count - 1. With first 4 and count 3 it goes 4, 5, 6, 4.
// An index of IK_NO_CFG jumps to `first` even when advance is 0. The sum is formed in 32 bits, so
// first + count above 255 does not wrap.
void img_dsp_core_utility_step_index(uint8_t advance, uint8_t *index, uint8_t first, uint8_t count)
{
	if (*index == IK_NO_CFG) {
		*index = first;
		return;
	}
	if (!advance)
		return;
	uint32_t next = (uint32_t)*index + 1;
	if (next >= (uint32_t)first + count)
		next = first;
	*index = (uint8_t)next;
}

// Decode contexts have no ik_ctx_body, so they, like any unknown pipe, get NULL.
ik_ctx_body *ik_body(uint32_t pipe, void *ctx)
{
	if (pipe == IMG_DSP_PIPE_VIDEO)
		return &((ik_video_ctx *)ctx)->body;
	if (pipe == IMG_DSP_PIPE_STILL)
		return &((ik_still_ctx *)ctx)->body;
	return NULL;
}

// Video tables lie in the first buffer block, reached through its user address in buf[0]. Every
// other pipe's tables lie inside the context, so a decode caller passes its decode offset as
// still_offset.
uint8_t *ik_ctx_table(uint32_t pipe, void *ctx, uint32_t video_offset, uint32_t still_offset)
{
	if (pipe == IMG_DSP_PIPE_VIDEO)
		return (uint8_t *)(uintptr_t)((ik_ctx_head *)ctx)->buf[0] + video_offset;
	return (uint8_t *)ctx + still_offset;
}

/* ---- context initialisation ----------------------------------------- */

/* Section images whose fields hold a table address, and where the table
 * lies for each pipe; clone rewrites them to the destination's tables. A
 * decode offset of 0: the decode context has no such table. Rows of
 * section IK_SEC_HDR are video buffer tables of the HDR setters: `word` is
 * the byte offset within the filter blocks of the record field that holds
 * the table's address, or IK_HDR_READ_IN_PLACE for tables the post-execute
 * reads where they lie. */
#define IK_SEC_HDR IK_SEC_COUNT
// All ones cannot be a byte offset inside ik_filter_blocks, so it marks rows that have no record
// field to rewrite.
#define IK_HDR_READ_IN_PLACE 0xFFFFFFFFu
// The address field sits 8 bytes into step b's 12-byte preblend_alpha record. Step b's packed
// table starts 64 * b bytes into the alpha area, so step 2 is at 116544 + 128 = 116672. The still
// and decode offsets stay 0.
#define HDR_ALPHA_ROW(b)                                                                                     \
	{                                                                                                    \
		IK_SEC_HDR, (uint32_t)offsetof(ik_filter_blocks, hdr.preblend_alpha[b]) + 8,                 \
		    IK_VBUF_HDR_ALPHA_TABLE + IK_HDR_ALPHA_PACKED_SIZE *(b), 0, 0, IK_HDR_ALPHA_PACKED_SIZE, \
		    (enum ik_section_tbl)(IK_STBL_HDR_ALPHA + (b))                                           \
	}
// Exposure e's table and header fill a 728-byte slot. For example, exposure 3 of the linear LUT
// starts at 113632 + 3 * 728 = 115816. These rows have no record field, so clone copies the table
// and leaves the addresses alone.
#define AMP_ROW(offset, tbl, e)                                                                              \
	{                                                                                                    \
		IK_SEC_HDR, IK_HDR_READ_IN_PLACE, (offset) + IK_AMP_LINEAR_STRIDE *(e), 0, 0,                \
		    IK_AMP_LINEAR_STRIDE, (enum ik_section_tbl)((tbl) + (e))                                 \
	}
// For ordinary rows `word` is a word index in the section slot. For IK_SEC_HDR rows it is a byte
// offset into the filter blocks, or IK_HDR_READ_IN_PLACE.
typedef struct ik_section_table {
	enum ik_section sec;
	uint32_t word;
	uint32_t video_offset;
	uint32_t still_offset;
	uint32_t decode_offset;
	uint32_t size;
	enum ik_section_tbl idx; /* the recorded buffer index */
} ik_section_table;

// Each row's idx picks the byte of section_tbl_idx that says which video buffer block holds that
// table. The assertion below checks only that there is one row per ik_section_tbl value.
static const ik_section_table section_tables[] = {
    {IK_SEC_CHROMA_MEDIAN, IK_SECW_CHROMA_MEDIAN_K, IK_VBUF_CHROMA_MEDIAN_K, IK_STILL_CHROMA_MEDIAN_K,
     IK_DEC_CHROMA_MEDIAN_K, IK_CHROMA_MEDIAN_K_SIZE, IK_STBL_CHROMA_MEDIAN_K},
    {IK_SEC_LOCAL_EXPOSURE, IK_SECW_LOCAL_EXPOSURE_GAIN, IK_VBUF_LE_TONE_CURVE, IK_STILL_LE_TONE_CURVE,
     IK_DEC_LE_TONE_CURVE, IK_LE_GAIN_SIZE, IK_STBL_LOCAL_EXPOSURE},
    {IK_SEC_CHROMA_SCALE, IK_SECW_CHROMA_SCALE_GAIN, IK_VBUF_CS_TONE_CURVE, IK_STILL_CS_TONE_CURVE,
     IK_DEC_CS_TONE_CURVE, IK_CS_GAIN_SIZE, IK_STBL_CHROMA_SCALE},
    {IK_SEC_CC, IK_SECW_CC_REG, IK_VBUF_CC_IN_LUT, IK_STILL_CC_IN_LUT, IK_DEC_CC_IN_LUT, IK_CC_REG_TBL_SIZE,
     IK_STBL_CC_REG},
    {IK_SEC_CC, IK_SECW_CC_3D, IK_VBUF_CC_3D_MATRIX, IK_STILL_CC_3D_MATRIX, IK_DEC_CC_3D_MATRIX,
     IK_CC_3D_TBL_SIZE, IK_STBL_CC_3D},
    {IK_SEC_CC, IK_SECW_CC_OUT, IK_VBUF_CC_OUT_LUT, IK_STILL_CC_OUT_LUT, IK_DEC_CC_OUT_LUT,
     IK_CC_OUT_TBL_SIZE, IK_STBL_CC_OUT},
    {IK_SEC_DBP, IK_SECW_DBP_HOT, IK_VBUF_HOT_PIXEL_THD, IK_STILL_HOT_PIXEL_THD, 0, IK_PIXEL_THRESH_SIZE,
     IK_STBL_DBP_HOT},
    {IK_SEC_DBP, IK_SECW_DBP_DARK, IK_VBUF_DARK_PIXEL_THD, IK_STILL_DARK_PIXEL_THD, 0, IK_PIXEL_THRESH_SIZE,
     IK_STBL_DBP_DARK},
    {IK_SEC_VIGNETTE, IK_SECW_VIGNETTE_FIRST + 0, IK_VBUF_VIG_RED, IK_STILL_VIG_RED, 0, IK_VIGNETTE_TBL_SIZE,
     IK_STBL_VIG_RED},
    {IK_SEC_VIGNETTE, IK_SECW_VIGNETTE_FIRST + 1, IK_VBUF_VIG_GREEN_EVEN, IK_STILL_VIG_GREEN_EVEN, 0,
     IK_VIGNETTE_TBL_SIZE, IK_STBL_VIG_GREEN_EVEN},
    {IK_SEC_VIGNETTE, IK_SECW_VIGNETTE_FIRST + 2, IK_VBUF_VIG_GREEN_ODD, IK_STILL_VIG_GREEN_ODD, 0,
     IK_VIGNETTE_TBL_SIZE, IK_STBL_VIG_GREEN_ODD},
    {IK_SEC_VIGNETTE, IK_SECW_VIGNETTE_FIRST + 3, IK_VBUF_VIG_BLUE, IK_STILL_VIG_BLUE, 0,
     IK_VIGNETTE_TBL_SIZE, IK_STBL_VIG_BLUE},
    HDR_ALPHA_ROW(0),
    HDR_ALPHA_ROW(1),
    HDR_ALPHA_ROW(2),
    AMP_ROW(IK_VBUF_AMPLINEAR_LUT, IK_STBL_AMPLINEAR, 0),
    AMP_ROW(IK_VBUF_AMPLINEAR_LUT, IK_STBL_AMPLINEAR, 1),
    AMP_ROW(IK_VBUF_AMPLINEAR_LUT, IK_STBL_AMPLINEAR, 2),
    AMP_ROW(IK_VBUF_AMPLINEAR_LUT, IK_STBL_AMPLINEAR, 3),
    AMP_ROW(IK_VBUF_AMPLINEAR_HDS_LUT, IK_STBL_AMPLINEAR_HDS, 0),
    AMP_ROW(IK_VBUF_AMPLINEAR_HDS_LUT, IK_STBL_AMPLINEAR_HDS, 1),
    AMP_ROW(IK_VBUF_AMPLINEAR_HDS_LUT, IK_STBL_AMPLINEAR_HDS, 2),
    AMP_ROW(IK_VBUF_AMPLINEAR_HDS_LUT, IK_STBL_AMPLINEAR_HDS, 3),
    /* offsets within the context for both pipes (see in_context) */
    {IK_SEC_SBP, IK_SECW_SBP_MAP_ADDR, (uint32_t)offsetof(ik_video_ctx, body.fpn_map_area),
     (uint32_t)offsetof(ik_still_ctx, body.fpn_map_area), 0, IK_FPN_MAP_AREA_SIZE, IK_STBL_SBP_MAP},
};
static_assert(sizeof(section_tables) / sizeof(section_tables[0]) == IK_SECTION_TBL_COUNT,
              "one row per section table");

/* The FPN map lies in the context, not in a buffer block. */
static bool in_context(const ik_section_table &t)
{
	// Only the SBP map row matches; its offsets are positions inside the context rather than
	// inside a table area.
	return t.idx == IK_STBL_SBP_MAP;
}

// Rounds up to the next 32-byte physical boundary: a physical address ending in 20 moves forward
// 12 bytes, and an aligned one moves 0 because of the final & 31. The area is 31 bytes larger than
// the map, so the aligned map always fits.
uint8_t *ik_fpn_map(ik_ctx_body *body)
{
	uint8_t *area = body->fpn_map_area;
	return area + ((32u - (ik_phys(area) & 31u)) & 31u);
}

/* A clone takes the source's map; the section follows it only when it
 * pointed at the source's own map (a caller's map stays the caller's). */
static void clone_fpn_map(ik_ctx_body *dst, ik_ctx_body *src)
{
	// The comparison must use the source's aligned map address, because the copied section word
	// still holds whatever the source held.
	ik_memcpy(ik_fpn_map(dst), ik_fpn_map(src), IMG_DSP_FPN_MAP_SIZE);
	uint32_t *w = &dst->sec[IK_SEC_SBP].word[IK_SECW_SBP_MAP_ADDR];
	if (*w == ik_phys(ik_fpn_map(src)))
		*w = ik_phys(ik_fpn_map(dst));
}

// Copies through memcpy so a 16-bit field can be written at any byte offset of the slot, in native
// byte order.
static void set_u16(ik_cmd_image *img, uint32_t byte, uint16_t v)
{
	memcpy((uint8_t *)img->word + byte, &v, 2);
}
static void set_u8(ik_cmd_image *img, uint32_t byte, uint8_t v)
{
	((uint8_t *)img->word)[byte] = v;
}

/* Points every section's table words at the context's own tables (the
 * first buffer block on the video pipe). */
static void point_section_tables(uint32_t pipe, void *ctx, ik_cmd_image *sec)
{
	for (const auto &t : section_tables) {
		// HDR rows name record fields, not section words, and are left to the HDR setters.
		if (t.sec == IK_SEC_HDR)
			continue; /* the HDR setters write their records */
		uint8_t *tbl;
		// The FPN map row applies to video and still contexts. Decode has no body, so that row is
		// skipped there.
		if (in_context(t) && ik_body(pipe, ctx))
			tbl = ik_fpn_map(ik_body(pipe, ctx));
		else if (in_context(t))
			continue;
		else if (pipe == IMG_DSP_PIPE_VIDEO)
			tbl = ik_ctx_table(pipe, ctx, t.video_offset, 0);
		else if (pipe == IMG_DSP_PIPE_STILL)
			tbl = (uint8_t *)ctx + t.still_offset;
		else if (t.decode_offset != 0)
			tbl = (uint8_t *)ctx + t.decode_offset;
		else
			continue;
		// Sections carry 32-bit physical addresses. On video this always names buffer block 0,
		// whatever block a setter later records.
		sec[t.sec].word[t.word] = ik_phys(tbl);
	}
}

// Nine matrix entries followed by the Y, U and V offsets (16, 128, 128). The section slot takes
// all twelve from word 1, and default_rgb2yuv takes the matrix and sets the offsets separately.
static const int16_t rgb2yuv_default[12] = {187, 629, 63, -103, -346, 450, 450, -409, -41, 16, 128, 128};

// Writes defaults into the section slots only. The filter blocks get their matching defaults
// elsewhere: WB 4096 here and in wb_gain, saturation 16383 here and in default_dgain, radius 32
// here and in chroma_filter.Radius.
static void default_sections(ik_cmd_image *sec, const uint8_t *chroma_median_k)
{
	sec[IK_SEC_BLACK_LEVEL].word[0] = IK_CMD_BLACK_LEVEL_GLOBAL_OFFSET;
	for (int i = 1; i <= 4; i++) {
		sec[IK_SEC_WB_GAIN].word[i] = 4096;
		sec[IK_SEC_DGAIN_SATURATION].word[i] = 16383;
	}
	memcpy(&sec[IK_SEC_RGB_TO_YUV].word[1], rgb2yuv_default, sizeof(rgb2yuv_default));
	static const uint16_t median_consts[8] = {33, 81, 33, 81, 40, 130, 40, 130};
	ik_cmd_image *cm = &sec[IK_SEC_CHROMA_MEDIAN];
	set_u16(cm, 4, 0);
	// Byte 6 is the chroma-median mode, and 0 leaves the median filter off until its setter runs.
	set_u16(cm, 6, 0);
	// Word 2 of the median slot holds the K table's physical address; point_section_tables later
	// writes the same word from its table row.
	cm->word[2] = ik_phys(chroma_median_k);
	for (int i = 0; i < 8; i++)
		set_u16(cm, 12 + 2 * i, median_consts[i]);
	ik_cmd_image *cf = &sec[IK_SEC_CHROMA_FILTER];
	// Byte 5 is the chroma radius; 32 matches the Radius the blocks are given, so block and
	// section agree before any setter runs.
	set_u8(cf, 4, 1);
	set_u8(cf, 5, 32);
	set_u16(cf, 6, 2);
	set_u16(cf, 20, 63);
	set_u16(cf, 22, 63);
}

static const img_dsp_level shp_level_default = {10, 1, 16, 16, 20, 1, 16};

static void default_luma(ik_first_sharpen_group *first, ik_final_sharpen_group *final)
{
	// Only the minimum coring result of the first group and the coring index scale of the final
	// group take this default.
	first->min_coring_result = shp_level_default;
	// The final group's field is img_dsp_final_level, a different type, so the bytes are copied
	// with the size taken from the default.
	memcpy(&final->coring_index_scale, &shp_level_default, sizeof(shp_level_default));
	memset(first->sharpen_coring.coring, 8, sizeof(first->sharpen_coring.coring));
	memset(final->sharpen_coring.coring, 8, sizeof(final->sharpen_coring.coring));
}

static void default_rgb2yuv(img_dsp_rgb_to_yuv_matrix *m)
{
	memcpy(m->MatrixValues, rgb2yuv_default, sizeof(m->MatrixValues));
	m->YOffset = 16;
	m->UOffset = 128;
	m->VOffset = 128;
}

static void default_dgain(img_dsp_dgain_saturation_level *d)
{
	d->LevelRed = d->LevelGreenEven = d->LevelGreenOdd = d->LevelBlue = 16383;
}

// stat_info's first 16 bytes mirror the AWB tile setup. Its pixel limits are narrowed to 16 bits,
// and the AE and AF setups are copied whole.
static void default_aaa(ik_aaa_blocks *aaa)
{
	aaa->awb = img_dsp_awb_tile_cfg{32, 32, 0, 0, 128, 128, 128, 128, 0, 16383};
	aaa->ae = img_dsp_ae_tile_cfg{12, 8, 0, 0, 340, 512, 0, 16383};
	aaa->af = img_dsp_af_tile_cfg{12, 8, 0, 0, 340, 512, 340, 512};
	img_dsp_aaa_stat_info *s = &aaa->stat_info;
	memcpy(s, &aaa->awb, 16);
	s->awb_pix_min_value = (uint16_t)aaa->awb.pix_min_value;
	s->awb_pix_max_value = (uint16_t)aaa->awb.pix_max_value;
	s->ae = aaa->ae;
	s->af = aaa->af;
}

static void default_blocks(ik_ctx_body *body, uint32_t pipe)
{
	ik_filter_blocks *b = &body->blk;
	default_aaa(&b->aaa);
	// All ones tells the batch queue to follow FuncMode bit 3 rather than a fixed early-WB mode.
	b->early_wb_mode = 0xFFFFFFFFu;
	b->wb_gain = img_dsp_wb_gain{4096, 4096, 4096, 4096, 4096};
	for (auto &g : b->wb_derived_gain)
		g = 4096;
	default_dgain(&b->dgain_saturation_level);
	default_rgb2yuv(&b->rgb_to_yuv_matrix);
	b->chroma_filter.Radius = 32;
	b->variable_range.max_chroma_radius = 128;
	b->variable_range.inside_fpn_flag = 0;
	default_luma(&b->first_sharpen, &b->final_sharpen);
	// Only video contexts get the demosaic internal enable, HDS saturation thresholds of all ones,
	// and the linearisation black-level records pre-stamped with their command code.
	if (pipe == IMG_DSP_PIPE_VIDEO) {
		b->demosaic_internal.enable = 1;
		for (auto &t : b->hdr.hds_thresh)
			memset(t.saturation_threshold, 0xFF, sizeof(t.saturation_threshold));
		/* the linearisation black-level setters write only their offsets */
		const uint32_t amplinear_code = 0x0900200Du;
		for (auto &r : b->hdr.black_level_amplinear_hdr)
			memcpy(r, &amplinear_code, 4);
	}
	// These are the widest levels, 1 and 31; img_dsp_core_set_size_info narrows them once it knows
	// the input width.
	body->size_level_low = 1;
	body->size_level_high = 31;
}

static void clear_body(ik_ctx_body *body)
{
	// cfg_tbl_status, the HDR status bytes and the FPN map area are not cleared here; the pipe's
	// own init sets what it needs.
	ik_memset(&body->blk, 0, sizeof(body->blk));
	ik_memset(body->sec, 0, sizeof(body->sec));
	ik_memset(&body->size_info, 0, sizeof(body->size_info));
	ik_memset(body->update_flags, 0, sizeof(body->update_flags));
}

/* Clears a buffer block and gives it the default strength table. */
static void reset_buffer_block(uint8_t *buf)
{
	// The whole 119648-byte block is zeroed first, so the strength table is the only nonzero
	// content of a fresh block.
	ik_memset(buf, 0, IK_VIDEO_BUF_SIZE);
	img_dsp_core_gen_strength_table(buf + IK_VBUF_SHPA_ALPHA, 32, 32, 0, 0, 0);
}

// The order matters. Blocks are cleared and defaulted, buffer blocks reset, then section defaults
// are written, and only then are table words pointed, so the addresses overwrite the defaults.
// buf_num and buf[] are kept from the head.
static void init_video_ctx(ik_video_ctx *ctx, uint8_t defblc)
{
	ik_ctx_head *h = &ctx->head;
	ik_ctx_body *body = &ctx->body;
	h->active_iso_cfg = IK_NO_CFG;
	h->active_hdr_cfg = IK_NO_CFG;
	ik_memset(body->cfg_tbl_status, 0xFF, sizeof(body->cfg_tbl_status));
	ik_memset(body->hdr_cfg_tbl_status, 0xFF, sizeof(body->hdr_cfg_tbl_status));
	h->last_iso_cfg = 0;
	h->last_hdr_cfg = 0;
	clear_body(body);
	default_blocks(body, IMG_DSP_PIPE_VIDEO);
	body->blk.deferred_black_level[0] = defblc ? 1 : 0;
	// Every one of buf_num blocks is reset, although section words only ever point into block 0
	// after init.
	for (uint32_t b = 0; b < h->buf_num; b++)
		reset_buffer_block((uint8_t *)(uintptr_t)h->buf[b]);
	default_sections(body->sec, ik_ctx_table(IMG_DSP_PIPE_VIDEO, ctx, IK_VBUF_CHROMA_MEDIAN_K, 0));
	point_section_tables(IMG_DSP_PIPE_VIDEO, ctx, body->sec);
	ik_memcpy(body->blk.chroma_median_weight, img_dsp_chroma_median_weight_default,
	          IK_CHROMA_MEDIAN_WEIGHT_SIZE);
	img_dsp_core_set_raw_unpack_param(14, 6, 4);
	// The state is set last; clone_locked refuses a source still in IK_CTX_STATE_IDLE.
	h->state = IK_CTX_STATE_INIT;
}

// A still context has no HDR configuration or table-slot status. Its tables lie inside the
// context, so they are zeroed in place and the strength table is written at the still alpha
// offset.
static void init_still_ctx(ik_still_ctx *ctx, uint8_t defblc)
{
	ik_ctx_head *h = &ctx->head;
	h->active_iso_cfg = IK_NO_CFG;
	h->last_iso_cfg = 0;
	clear_body(&ctx->body);
	default_blocks(&ctx->body, IMG_DSP_PIPE_STILL);
	ctx->body.blk.deferred_black_level[0] = defblc ? 1 : 0;
	ik_memset(ctx->tables, 0, sizeof(ctx->tables));
	img_dsp_core_gen_strength_table((uint8_t *)ctx + IK_STILL_SHPA_ALPHA, 32, 32, 0, 0, 0);
	default_sections(ctx->body.sec, (uint8_t *)ctx + IK_STILL_CHROMA_MEDIAN_K);
	point_section_tables(IMG_DSP_PIPE_STILL, ctx, ctx->body.sec);
	ik_memcpy(ctx->body.blk.chroma_median_weight, img_dsp_chroma_median_weight_default,
	          IK_CHROMA_MEDIAN_WEIGHT_SIZE);
	h->state = IK_CTX_STATE_INIT;
}

static void init_decode_ctx(ik_decode_ctx *ctx, uint8_t defblc)
{
	ik_decode_body *b = &ctx->body;
	// The whole decode body is zeroed, including its section slots, before any default is written.
	ik_memset(b, 0, sizeof(*b));
	b->deferred_black_level[0] = defblc ? 1 : 0;
	default_rgb2yuv(&b->rgb_to_yuv_matrix);
	default_dgain(&b->dgain_saturation_level);
	b->chroma_filter.Radius = 32;
	default_luma(&b->first_sharpen, &b->final_sharpen);
	default_sections(b->sec, (uint8_t *)ctx + IK_DEC_CHROMA_MEDIAN_K);
	// Only rows with a nonzero decode offset are pointed. DBP, vignette, HDR and FPN rows stay 0.
	point_section_tables(IMG_DSP_PIPE_DECODE, ctx, b->sec);
	ik_memcpy(b->chroma_median_weight, img_dsp_chroma_median_weight_default,
	          IK_CHROMA_MEDIAN_WEIGHT_SIZE);
	// Zeroing the tables after pointing is harmless, because the section words hold addresses, not
	// contents.
	ik_memset(ctx->tables, 0, sizeof(ctx->tables));
	img_dsp_core_gen_strength_table((uint8_t *)ctx + IK_DEC_SHPA_ALPHA, 32, 32, 0, 0, 0);
	ctx->head.state = IK_CTX_STATE_INIT;
}

// Any pipe other than video and still is treated as decode.
static int init_normal(uint32_t pipe, void *ctx, uint8_t defblc)
{
	ik_lock(ctx);
	if (pipe == IMG_DSP_PIPE_VIDEO)
		init_video_ctx((ik_video_ctx *)ctx, defblc);
	else if (pipe == IMG_DSP_PIPE_STILL)
		init_still_ctx((ik_still_ctx *)ctx, defblc);
	else
		init_decode_ctx((ik_decode_ctx *)ctx, defblc);
	ik_unlock(ctx);
	return 0;
}

// Keeps every block, section and state as they were. Only a video context's update flags are
// cleared, and keep_marker is set on every pipe.
static int init_keep(uint32_t pipe, void *ctx)
{
	ik_lock(ctx);
	if (pipe == IMG_DSP_PIPE_VIDEO)
		ik_memset(((ik_video_ctx *)ctx)->body.update_flags, 0, IK_UPDATE_FLAG_BYTES);
	((ik_ctx_head *)ctx)->keep_marker = 1;
	ik_unlock(ctx);
	return 0;
}

// The buffer block a setter last wrote table t into, as recorded in the blocks.
static uint8_t recorded_index(const ik_filter_blocks *blk, const ik_section_table *t)
{
	return blk->section_tbl_idx[t->idx];
}

/* An HDR record's table address, left 0 while the record was never
 * written. */
static void repoint_record(uint8_t *field, const uint8_t *table)
{
	// A zero field means the record was never written and it stays 0; otherwise it gets the
	// physical address of the destination's table.
	uint32_t a;
	memcpy(&a, field, 4);
	if (a == 0)
		return;
	a = ik_phys(table);
	memcpy(field, &a, 4);
}

// Byte 8 of a 16-byte linearisation block holds a 64-bit user address. It is left at 0 when unset,
// and otherwise aimed at the context's own copy of the 706-byte table.
static void repoint_lut(uint8_t *block, uint8_t *copy)
{
	uint64_t a;
	memcpy(&a, block + 8, 8);
	if (a == 0)
		return;
	a = (uint64_t)(uintptr_t)copy;
	memcpy(block + 8, &a, 8);
}

// Copies blocks and sections, then every table from the source's recorded buffer block into the
// same block and offset of the destination. The final-sharpen copy must be repointed because its
// stored block names the source's 3-D table.
static int clone_video(ik_video_ctx *dst, ik_video_ctx *src)
{
	uint32_t buf_num = dst->head.buf_num;
	ik_memcpy(&dst->body.blk, &src->body.blk, sizeof(dst->body.blk));
	ik_memcpy(dst->body.sec, src->body.sec, sizeof(dst->body.sec));
	ik_final_sharpen_repoint(&dst->body.blk.final_sharpen);
	for (uint32_t b = 0; b < buf_num; b++)
		reset_buffer_block((uint8_t *)(uintptr_t)dst->head.buf[b]);
	for (const auto &t : section_tables) {
		// All recorded indices are checked before any table is copied, including the FPN row's. On
		// -1 the destination already holds the source's blocks and freshly reset buffer blocks.
		if (recorded_index(&dst->body.blk, &t) >= buf_num) {
			IK_WARN("one or more Idx exceeds TblNum %d\n", buf_num);
			return -1;
		}
	}
	for (const auto &t : section_tables) {
		if (in_context(t))
			continue;
		uint8_t idx = recorded_index(&dst->body.blk, &t);
		// For example, with recorded index 1 the 3-D colour matrix goes from the source's buf[1] +
		// 5888 to the destination's buf[1] + 5888.
		uint8_t *to = (uint8_t *)(uintptr_t)dst->head.buf[idx] + t.video_offset;
		ik_memcpy(to, (const uint8_t *)(uintptr_t)src->head.buf[idx] + t.video_offset, t.size);
		if (t.sec != IK_SEC_HDR)
			dst->body.sec[t.sec].word[t.word] = ik_phys(to);
		else if (t.word != IK_HDR_READ_IN_PLACE)
			repoint_record((uint8_t *)&dst->body.blk + t.word, to);
	}
	/* a stored linearisation names the context's copy of its table */
	ik_hdr_blocks *h = &dst->body.blk.hdr;
	// After the block copy these fields name the source context's LUT copies, so they are moved to
	// the destination's own.
	for (uint32_t e = 0; e < IK_HDR_EXPOSURES; e++) {
		repoint_lut(h->amp_linearization[e], h->amp_linearization_lut[e]);
		repoint_lut(h->amp_linearization_hds[e], h->amp_linearization_hds_lut[e]);
	}
	clone_fpn_map(&dst->body, &src->body);
	return 0;
}

// Still tables lie inside the context, so the whole table area is copied and each section word is
// repointed at the destination plus still_offset.
static int clone_still(ik_still_ctx *dst, ik_still_ctx *src)
{
	ik_memcpy(&dst->body.blk, &src->body.blk, sizeof(dst->body.blk));
	ik_memcpy(dst->body.sec, src->body.sec, sizeof(dst->body.sec));
	ik_memcpy(dst->tables, src->tables, sizeof(dst->tables));
	ik_final_sharpen_repoint(&dst->body.blk.final_sharpen);
	for (const auto &t : section_tables)
		if (t.sec != IK_SEC_HDR && !in_context(t))
			dst->body.sec[t.sec].word[t.word] = ik_phys((uint8_t *)dst + t.still_offset);
	clone_fpn_map(&dst->body, &src->body);
	return 0;
}

static int clone_decode(ik_decode_ctx *dst, ik_decode_ctx *src)
{
	// The body copy includes the section slots. Only rows with a decode offset are repointed; the
	// decode context has no FPN map.
	ik_memcpy(&dst->body, &src->body, sizeof(dst->body));
	ik_memcpy(dst->tables, src->tables, sizeof(dst->tables));
	for (const auto &t : section_tables) {
		if (t.decode_offset != 0)
			dst->body.sec[t.sec].word[t.word] = ik_phys((uint8_t *)dst + t.decode_offset);
	}
	return 0;
}

static int clone_locked(uint32_t pipe, void *dst, void *src)
{
	const ik_ctx_head *sh = (const ik_ctx_head *)src;
	// Video tables are addressed by buffer index, so both contexts need the same number of buffer
	// blocks.
	if (pipe == IMG_DSP_PIPE_VIDEO && ((ik_ctx_head *)dst)->buf_num != sh->buf_num) {
		IK_WARN("Tbl number mismatches. Cannot copy context\n");
		return -1;
	}
	if (sh->state == IK_CTX_STATE_IDLE) {
		IK_WARN("Src context state is IDLE. Not inited.\n");
		return -1;
	}
	if (pipe == IMG_DSP_PIPE_VIDEO)
		return clone_video((ik_video_ctx *)dst, (ik_video_ctx *)src);
	if (pipe == IMG_DSP_PIPE_STILL)
		return clone_still((ik_still_ctx *)dst, (ik_still_ctx *)src);
	return clone_decode((ik_decode_ctx *)dst, (ik_decode_ctx *)src);
}

static int init_clone(const img_dsp_ctx_id *id, void *dst, const img_dsp_ctx_id *src_id)
{
	void *src;
	if (!src_id)
		return -1;
	/* Contexts of different pipes have different layouts. */
	if (src_id->Pipe != id->Pipe) {
		IK_WARN("src pipe: %d, dst pipe: %d is invalid\n", src_id->Pipe, id->Pipe);
		return -1;
	}
	int rc = img_dsp_core_utility_get_context_mutex(src_id, &src);
	if (rc != 0)
		return rc;
	// Cloning a context onto itself returns 0 and changes nothing.
	if (src == dst)
		return 0;
	// Both contexts stay locked for the whole copy: destination first, then source.
	ik_lock(dst);
	ik_lock(src);
	rc = clone_locked(id->Pipe, dst, src);
	ik_unlock(src);
	ik_unlock(dst);
	return rc;
}

int img_dsp_core_init_ctx(uint8_t defblc_enable, const img_dsp_ctx_id *ctx, const img_dsp_ctx_id *src)
{
	void *c;
	int rc = img_dsp_core_utility_get_context_mutex(ctx, &c);
	if (rc != 0)
		return rc;
	uint8_t mode = img_dsp_core_utility_get_init_mode();
	// In NORMAL_VIDEO mode a still or decode context matches no branch below, so it ends at the
	// unknown-mode warning with -1.
	if (mode == IMG_DSP_INIT_MODE_NORMAL ||
	    (mode == IMG_DSP_INIT_MODE_NORMAL_VIDEO && ctx->Pipe == IMG_DSP_PIPE_VIDEO))
		return init_normal(ctx->Pipe, c, defblc_enable);
	if (mode == IMG_DSP_INIT_MODE_KEEP)
		return init_keep(ctx->Pipe, c);
	if (mode == IMG_DSP_INIT_MODE_CLONE)
		return init_clone(ctx, c, src);
	IK_WARN("Unknown init mode %d\n", mode);
	/* The context was not initialised: say so. */
	return -1;
}

/* ---- configurations -------------------------------------------------- */

int img_dsp_core_init_cfg(const img_dsp_cfg_id *cfg, uint32_t algo_mode)
{
	void *hdr;
	int rc = img_dsp_core_utility_get_config(cfg, &hdr);
	if (rc != 0) {
		IK_WARN("Cannot get config\n");
		return rc;
	}
	ik_lock(hdr);
	// The configuration stays locked while the algorithm-specific init runs.
	if (algo_mode == DSP_IMG_CORE_ALGO_MODE_LISO) {
		rc = img_dsp_core_low_iso_init_cfg(cfg, algo_mode);
	} else if (algo_mode == DSP_IMG_CORE_ALGO_MODE_HISO) {
		rc = img_dsp_core_high_iso_init_cfg(cfg, algo_mode);
	} else {
		IK_WARN("Incorrect AlgoMode %d\n", algo_mode);
		rc = -1;
	}
	ik_unlock(hdr);
	return rc;
}

// Copies the algorithm mode and the IK_LISO_BASIC_SIZE bytes of settings, and records the source
// id for img_dsp_core_utility_get_prev_config; the state is not copied.
int img_dsp_core_clone_iso_cfg(const img_dsp_cfg_id *dst, const img_dsp_cfg_id *src)
{
	if (!dst || !src) {
		IK_ERROR("p_cfg_dst: 0x%p, p_cfg_src: 0x%p is invalid\n", (const void *)dst,
		         (const void *)src);
		return -1;
	}
	if (dst->Pipe != src->Pipe) {
		IK_WARN("src pipe: %d, dst pipe: %d is invalid\n", src->Pipe, dst->Pipe);
		return -1;
	}
	void *s;
	void *d;
	int rc = img_dsp_core_utility_get_config(src, &s);
	if (rc == 0)
		rc = img_dsp_core_utility_get_config(dst, &d);
	if (rc != 0) {
		IK_WARN("call img_dsp_core_utility_get_config() fail\n");
		return rc;
	}
	img_dsp_iso_cfg *dc = (img_dsp_iso_cfg *)d;
	const img_dsp_iso_cfg *sc = (const img_dsp_iso_cfg *)s;
	// Destination is locked before source, the same order as context clone.
	ik_lock(d);
	ik_lock(s);
	dc->AlgoMode = sc->AlgoMode;
	ik_memcpy(dc->main.bytes, sc->main.bytes, IK_LISO_BASIC_SIZE);
	dc->src_cfg_id = src->Id;
	ik_unlock(s);
	ik_unlock(d);
	return 0;
}

// Takes no lock; callers run it under run_locked. State must lie from INIT through POSTEXE and the
// stored AlgoMode must match, else NULL with *rc -1. as_error sets only these two messages'
// prefix, and a failed lookup always logs as a warning.
img_dsp_iso_cfg *ik_post_exe_config(const char *caller, const img_dsp_mode *mode, uint32_t algo_mode,
                                    bool as_error, int *rc)
{
	const char *kind = as_error ? "[IK][Error]" : "[IK][Warning]";
	img_dsp_cfg_id id = {mode->Pipe, mode->ConfigId, {0, 0, 0}};
	void *hdr;
	*rc = img_dsp_core_utility_get_config(&id, &hdr);
	if (*rc != 0) {
		ik_print("[IK][Warning]%s() %d call img_dsp_utility_get_config() Fail\n", caller, __LINE__);
		return NULL;
	}
	img_dsp_iso_cfg *cfg = (img_dsp_iso_cfg *)hdr;
	*rc = -1;
	if (cfg->state < DSP_IMG_CORE_CFG_STATE_INIT || cfg->state > DSP_IMG_CORE_CFG_STATE_POSTEXE) {
		ik_print(
		    "%s%s() %d State %d != DSP_IMG_CORE_CFG_STATE_INIT || DSP_IMG_CORE_CFG_STATE_PREEXE || "
		    "DSP_IMG_CORE_CFG_STATE_POSTEXE\n",
		    kind, caller, __LINE__, cfg->state);
		return NULL;
	}
	if (cfg->AlgoMode != algo_mode) {
		ik_print("%s%s() %d AlgoMode %d != %s\n", kind, caller, __LINE__, cfg->AlgoMode,
		         algo_mode == DSP_IMG_CORE_ALGO_MODE_LISO ? "DSP_IMG_CORE_ALGO_MODE_LISO"
		                                                  : "DSP_IMG_CORE_ALGO_MODE_HISO");
		return NULL;
	}
	*rc = 0;
	return cfg;
}

typedef int (*exe_fn)(const img_dsp_mode *mode);

static int exe_low_iso(const img_dsp_mode *mode)
{
	return img_dsp_core_low_iso_post_exe_cfg(mode);
}
static int exe_high_iso(const img_dsp_mode *mode)
{
	return img_dsp_core_high_iso_post_exe_cfg(mode);
}

/* Pre- and post-execute share their locking: configuration, then context. */
static int run_locked(const char *fn, const img_dsp_mode *mode, exe_fn liso, exe_fn hiso)
{
	img_dsp_cfg_id cid = {mode->Pipe, mode->ConfigId, {0, 0, 0}};
	void *cfg;
	void *ctx;
	int rc = img_dsp_core_utility_get_config(&cid, &cfg);
	if (rc != 0)
		return rc;
	ik_lock(cfg);
	rc = mode_context(mode, &ctx);
	if (rc != 0) {
		ik_print("[IK][Warning]%s() %d Cannot get context mutex\n", fn, __LINE__);
		ik_unlock(cfg);
		return rc;
	}
	ik_lock(ctx);
	if (mode->AlgoMode == DSP_IMG_CORE_ALGO_MODE_LISO) {
		rc = liso ? liso(mode) : 0;
	} else if (mode->AlgoMode == DSP_IMG_CORE_ALGO_MODE_HISO) {
		rc = hiso ? hiso(mode) : 0;
	} else {
		/* An unknown mode is reported and changes nothing, before as
		 * after the execute: both answer 0. */
		ik_print("[IK][Warning]%s() %d Incorrect AlgoMode %d\n", fn, __LINE__, mode->AlgoMode);
		rc = 0;
	}
	ik_unlock(ctx);
	ik_unlock(cfg);
	return rc;
}

int img_dsp_core_pre_exe_cfg(const img_dsp_mode *mode)
{
	return run_locked(__func__, mode, NULL, NULL);
}

int img_dsp_core_post_exe_cfg(const img_dsp_mode *mode)
{
	return run_locked(__func__, mode, exe_low_iso, exe_high_iso);
}

// settings and update_mask point into the configuration itself, so they stay live after the
// unlock. An unknown AlgoMode logs an error yet returns 0, leaving update_mask and zero unwritten.
int img_dsp_core_get_cfg_status(const img_dsp_cfg_id *cfg, img_dsp_cfg_status *out)
{
	void *hdr;
	if (!out)
		return -1;
	int rc = img_dsp_core_utility_get_config(cfg, &hdr);
	if (rc != 0)
		return rc;
	img_dsp_iso_cfg *c = (img_dsp_iso_cfg *)hdr;
	ik_lock(hdr);
	out->settings = c->main.bytes;
	out->state = c->state;
	out->AlgoMode = c->AlgoMode;
	if (c->AlgoMode != DSP_IMG_CORE_ALGO_MODE_LISO && c->AlgoMode != DSP_IMG_CORE_ALGO_MODE_HISO) {
		IK_ERROR("Invalid algo_mode %d\n", c->AlgoMode);
		ik_unlock(hdr);
		return 0;
	}
	out->update_mask = &c->update_mask;
	out->zero = 0;
	ik_unlock(hdr);
	return 0;
}

/* ---- tag, diagnostic case id, size information ------------------------ */

int img_dsp_core_utility_set_iso_cfg_tag(const img_dsp_mode *mode, uint32_t tag)
{
	// Only video contexts carry a tag. The setter writes without locking, while the getter below
	// locks.
	if (mode->Pipe != IMG_DSP_PIPE_VIDEO) {
		IK_ERROR("does not support pipe %d\n", mode->Pipe);
		return -1;
	}
	void *c;
	int rc = mode_context(mode, &c);
	if (rc != 0)
		return rc;
	((ik_ctx_head *)c)->iso_cfg_tag = tag;
	return 0;
}

int img_dsp_core_utility_get_iso_cfg_tag(const img_dsp_mode *mode, uint32_t *out)
{
	void *c;
	int rc = mode_context(mode, &c);
	if (rc != 0)
		return rc;
	ik_lock(c);
	// The pipe is checked after locking, so a refusal must unlock first.
	if (mode->Pipe != IMG_DSP_PIPE_VIDEO) {
		ik_unlock(c);
		return -1;
	}
	*out = ((ik_ctx_head *)c)->iso_cfg_tag;
	ik_unlock(c);
	return 0;
}

int img_dsp_core_utility_set_diag_case_id(const img_dsp_mode *mode, uint8_t id)
{
	if (!ik_video_or_still(mode->Pipe)) {
		IK_ERROR("does not support pipe %d\n", mode->Pipe);
		return -1;
	}
	void *c;
	int rc = mode_context(mode, &c);
	if (rc != 0)
		return rc;
	((ik_ctx_head *)c)->diag_case_id = id;
	return 0;
}

int img_dsp_core_utility_get_diag_case_id(const img_dsp_mode *mode, uint8_t *out)
{
	if (!ik_video_or_still(mode->Pipe)) {
		IK_ERROR("does not support pipe %d\n", mode->Pipe);
		return -1;
	}
	void *c;
	int rc = mode_context(mode, &c);
	if (rc != 0)
		return rc;
	*out = ((ik_ctx_head *)c)->diag_case_id;
	return 0;
}

/* A level k is usable when the decimation it gives leaves 33 to 99 units. */
static bool level_usable(uint16_t w, uint8_t k)
{
	uint8_t f[3];
	img_dsp_core_calc_decimation_factors(w, k, f);
	uint32_t p = (uint32_t)f[0] * f[1] * f[2];
	if (p == 0)
		return false;
	uint32_t units = (w + p - 1) / p;
	return units >= 33 && units <= 99;
}

// Copies the size info, then picks the lowest usable level from 1 upward and the highest from 31
// down to 2. If no level is usable, the previous bounds stay, which are 1 and 31 after init.
int img_dsp_core_set_size_info(const img_dsp_mode *mode, const img_dsp_size_info *info)
{
	if (!ik_video_or_still(mode->Pipe)) {
		IK_ERROR("does not support pipe %d\n", mode->Pipe);
		return -1;
	}
	if (!info)
		return -1;
	void *c;
	int rc = mode_context(mode, &c);
	if (rc != 0)
		return rc;
	ik_ctx_body *body = ik_body(mode->Pipe, c);
	ik_memcpy(&body->size_info, info, sizeof(*info));
	uint16_t w = info->width_in;
	for (uint8_t k = 1; k <= 31; k++) {
		if (level_usable(w, k)) {
			body->size_level_low = k;
			break;
		}
	}
	for (uint8_t k = 31; k >= 2; k--) {
		if (level_usable(w, k)) {
			body->size_level_high = k;
			break;
		}
	}
	return 0;
}

/* ---- HDR history and table addresses ---------------------------------- */

int img_dsp_core_hdr_update_cfg_history(const img_dsp_mode *mode)
{
	img_dsp_cfg_id cid = {mode->Pipe, mode->ConfigId, {0, 0, 0}};
	void *hdr;
	int rc = img_dsp_core_utility_get_hdr_config(&cid, &hdr);
	if (rc != 0) {
		IK_WARN("call img_dsp_core_utility_get_hdr_config() Fail\n");
		return rc;
	}
	if (mode->Pipe != IMG_DSP_PIPE_VIDEO) {
		IK_ERROR("does not support pipe %d\n", mode->Pipe);
		return -1;
	}
	void *c;
	rc = mode_context(mode, &c);
	if (rc != 0)
		return rc;
	ik_ctx_head *h = (ik_ctx_head *)c;
	img_dsp_hdr_cfg *cfg = (img_dsp_hdr_cfg *)hdr;
	uint32_t phys = ik_phys(cfg);
	h->active_hdr_cfg = mode->ConfigId;
	if (h->last_hdr_cfg == 0) {
		cfg->prev_cfg = 0;
	} else {
		img_dsp_hdr_cfg *last = (img_dsp_hdr_cfg *)ik_user(h->last_hdr_cfg);
		last->next_cfg = phys;
		cfg->prev_cfg = h->last_hdr_cfg;
	}
	cfg->next_cfg = 0;
	h->last_hdr_cfg = phys;
	return 0;
}

typedef uint32_t (*addr_conv)(uint32_t);

static uint32_t to_phys(uint32_t a)
{
	return ik_phys((const void *)(uintptr_t)a);
}
static uint32_t to_user(uint32_t a)
{
	return (uint32_t)(uintptr_t)ik_user(a);
}

// The range is inclusive, and zero words mean "no address", so they stay zero in both directions.
static void convert_words(uint32_t *cmd, unsigned first, unsigned last, addr_conv conv)
{
	for (unsigned w = first; w <= last; w++) {
		if (cmd[w] != 0)
			cmd[w] = conv(cmd[w]);
	}
}

// Amplifier linearisation carries table addresses in words 10-17 and vignette compensation in
// words 2-5; other commands are left as they are.
static int convert_blend_cmd(uint32_t *cmd, unsigned, void *arg)
{
	addr_conv conv = *(const addr_conv *)arg;
	if (cmd[0] == IK_CMD_AMPLIFIER_LINEARIZATION)
		convert_words(cmd, 10, 17, conv);
	else if (cmd[0] == IK_CMD_DGAIN_VIGNETTE_COMPENSATION)
		convert_words(cmd, 2, 5, conv);
	return 0;
}

static int convert_preblend_cmd(uint32_t *cmd, unsigned, void *arg)
{
	// Only the preblend alpha command has an address, in word 2. This returns 1 after converting
	// one and 0 for any other command.
	if (cmd[0] != IK_CMD_HDR_PREBLEND_ALPHA)
		return 0;
	convert_words(cmd, 2, 2, *(const addr_conv *)arg);
	return 1;
}

static int convert_blend_queue(const char *fn, uint32_t queue, addr_conv conv)
{
	return ik_walk_cmd_queue(fn, queue, IK_HDR_QUEUE_CMDS, convert_blend_cmd, &conv);
}

static int convert_preblend_queue(const char *fn, uint32_t queue, addr_conv conv)
{
	return ik_walk_cmd_queue(fn, queue, IK_HDR_QUEUE_CMDS, convert_preblend_cmd, &conv);
}

// For each of the three blend steps it walks the main and HDS queues of both kinds. The physical
// direction walks them at their stored addresses. The user direction first converts the main blend
// and preblend queue addresses and the HDS blend queue address in the header. Any failed walk
// makes the result -1, but the rest still convert.
static int hdr_tbl_addr(const char *fn, const img_dsp_mode *mode, addr_conv conv, bool rewrite_header)
{
	if (mode->Pipe != IMG_DSP_PIPE_VIDEO) {
		ik_print("[IK][Warning]%s() %d not support pipe %d\n", fn, __LINE__, mode->Pipe);
		return -1;
	}
	img_dsp_cfg_id cid = {mode->Pipe, mode->ConfigId, {0, 0, 0}};
	void *hdr;
	int rc = img_dsp_core_utility_get_hdr_config(&cid, &hdr);
	if (rc != 0)
		return rc;
	img_dsp_hdr_cfg *cfg = (img_dsp_hdr_cfg *)hdr;
	for (unsigned s = 0; s < 3; s++) {
		if (rewrite_header) {
			convert_words(cfg->blend_cmds_daddr[s], 0, 0, conv);
			convert_words(cfg->preblend_cmds_daddr[s], 0, 0, conv);
			convert_words(cfg->blend_cmds_daddr[s], 1, 1, conv);
		}
		/* A queue outside the region is skipped; the others still convert. */
		for (unsigned k = 0; k < 2; k++) {
			if (convert_blend_queue(fn, cfg->blend_cmds_daddr[s][k], conv) != 0)
				rc = -1;
			if (convert_preblend_queue(fn, cfg->preblend_cmds_daddr[s][k], conv) != 0)
				rc = -1;
		}
	}
	return rc;
}

// The header keeps its queue addresses; only the commands inside the queues turn physical.
extern "C" int vors_img_dsp_hdr_cfg_use_physical_tbl_addr(const img_dsp_mode *mode)
{
	return hdr_tbl_addr(__func__, mode, to_phys, false);
}

// The header's queue addresses are turned into user addresses before their queues are walked.
extern "C" int vors_img_dsp_hdr_cfg_use_virtual_tbl_addr(const img_dsp_mode *mode)
{
	return hdr_tbl_addr(__func__, mode, to_user, true);
}

// Only video contexts have a history; other pipes return 0 silently. A newest record whose next is
// set logs an error and returns early, which skips the HDR part when it is the ISO record.
extern "C" int vors_img_dsp_print_config_update_history(const img_dsp_mode *mode)
{
	if (mode->Pipe != IMG_DSP_PIPE_VIDEO)
		return 0;
	void *c;
	int rc = mode_context(mode, &c);
	if (rc != 0)
		return rc;
	const ik_ctx_head *h = (const ik_ctx_head *)c;
	if (h->last_iso_cfg != 0) {
		ik_print("[IK]isocfg addr: 0x%x\n", (unsigned)h->last_iso_cfg);
		const img_dsp_iso_cfg *cfg = (const img_dsp_iso_cfg *)ik_user(h->last_iso_cfg);
		if (cfg->next_cfg != 0) {
			IK_ERROR("next iso cfg should be null\n");
			return rc;
		}
		if (cfg->prev_cfg != 0)
			ik_print("[IK]prev isocfg addr: 0x%x\n", (unsigned)cfg->prev_cfg);
	}
	if (h->last_hdr_cfg != 0) {
		ik_print("[IK]hdrcfg addr: 0x%x\n", (unsigned)h->last_hdr_cfg);
		const img_dsp_hdr_cfg *cfg = (const img_dsp_hdr_cfg *)ik_user(h->last_hdr_cfg);
		if (cfg->next_cfg != 0) {
			IK_ERROR("next hdr cfg should be null\n");
			return rc;
		}
		if (cfg->prev_cfg != 0)
			ik_print("[IK]prev hdrcfg addr: 0x%x\n", (unsigned)cfg->prev_cfg);
	}
	return rc;
}
