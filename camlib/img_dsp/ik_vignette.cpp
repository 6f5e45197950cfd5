/* Vignette compensation: the bypass of ready grids and the calculation
 * from calibration grids. */
#include "ik_arch.h"
#include "ik_ctx.h"
#include "ik_debug.h"
#include "ik_raw.h"

#include <stddef.h>

#include "unaligned.h"

// Points per axis of the calculated grids: map_axis fills 33 indices and weights per axis, and
// each colour's result is stored at r * IK_VIG_OUT + c, 33 × 33 values in all.
#define IK_VIG_OUT 33u
#define IK_VIG_LAST_WORD (IMG_DSP_VIGNETTE_GRID_WORDS - 1u)

/* ---- bypass ---- */

int img_dsp_core_process_vignette_compensation_bypass(const img_dsp_mode *mode,
                                                      const img_dsp_vignette_bypass *block,
                                                      img_dsp_update_list *list);

// Checks a bypass block, then always hands it to the process step. A disabled block skips the
// clamps and the grid checks, since processing writes zero tables and reads no grid, so its grid
// pointers may be NULL then. The IK_CLAMP results are or-ed into changed. The call gives
// IMG_DSP_CLAMPED when any of them reports, IMG_DSP_FAIL for a NULL block, a NULL grid or a failed
// process step, and 0 otherwise.
int img_dsp_core_check_vignette_compensation_bypass(const img_dsp_mode *mode, img_dsp_vignette_bypass *block,
                                                    img_dsp_update_list *list)
{
	if (!block) {
		IK_ERROR("p_bypass_vignette_info is NULL in %s\n\n", __func__);
		return IMG_DSP_FAIL;
	}
	int changed = 0;
	if (block->enable != 0) {
		changed = IK_CLAMP("enable = %d should be within [0:1] in %s\n", block->enable, 1);
		changed |= IK_CLAMP("gain_shift = %d should be within [0:9] in %s\n", block->gain_shift, 9);
		const struct {
			const char *name;
			const uint32_t *grid;
		} grids[] = {{"p_red_gain", block->p_red_gain},
		             {"p_green_even_gain", block->p_green_even_gain},
		             {"p_green_odd_gain", block->p_green_odd_gain},
		             {"p_blue_gain", block->p_blue_gain}};
		// An enabled block's four grids are each read whole by repack_grid, so the first NULL one
		// fails before any table is touched.
		for (const auto &g : grids) {
			if (!g.grid) {
				IK_ERROR("%s is NULL in %s\n", g.name, __func__);
				return IMG_DSP_FAIL;
			}
		}
	}
	int rc = img_dsp_core_process_vignette_compensation_bypass(mode, block, list);
	if (rc == IMG_DSP_FAIL)
		return rc;
	return changed ? IMG_DSP_CLAMPED : 0;
}

/* The caller's grid keeps its second gain in bits 16-25, the DSP's in bits
 * 10-19. The grids are planes of a lens-shading file, which need not start
 * on a word. */
static void repack_grid(const uint32_t *grid, uint32_t *table)
{
	// Example: a caller word 0x015500CD, with second gain 0x155 in bits 16-25 and first gain
	// 0x0CD, becomes 0x554CD. The shift by 6 moves 0x155 to bits 10-19, and the low 10 bits keep
	// 0x0CD.
	const uint8_t *bytes = (const uint8_t *)grid;
	for (uint32_t n = 0; n < IK_VIG_LAST_WORD; n++) {
		uint32_t w = load_u32(bytes + 4 * n);
		table[n] = ((w >> 6) & 0xFFC00u) | (w & 0x3FFu);
	}
	// The final word keeps only its first gain, so its bits 10 and up come out zero.
	table[IK_VIG_LAST_WORD] = load_u32(bytes + 4 * IK_VIG_LAST_WORD) & 0x3FFu;
}

// For each colour k, takes the mode's table from ik_color_table and fills it with the repacked
// grid, or with zeros for a disabled block. Only then is its ik_phys address stored in section
// word IK_SECW_VIGNETTE_FIRST + k. Both vignette update flags are raised, and the section is noted
// in entry 0 of the list.
int img_dsp_core_process_vignette_compensation_bypass(const img_dsp_mode *mode,
                                                      const img_dsp_vignette_bypass *block,
                                                      img_dsp_update_list *list)
{
	void *ctx = NULL;
	// ctx, filled here, is what the ik_color_table calls below need; a NULL body fails before
	// anything is written.
	ik_ctx_body *body = ik_color_body(__func__, mode, &ctx);
	if (!body)
		return IMG_DSP_FAIL;
	// Row k pairs with grids[k] and with section word FIRST + k. The order red, green even, green
	// odd, blue must therefore match in all three places.
	static const struct {
		enum ik_section_tbl tbl;
		uint32_t video, still;
	} tables[4] = {{IK_STBL_VIG_RED, IK_VBUF_VIG_RED, IK_STILL_VIG_RED},
	               {IK_STBL_VIG_GREEN_EVEN, IK_VBUF_VIG_GREEN_EVEN, IK_STILL_VIG_GREEN_EVEN},
	               {IK_STBL_VIG_GREEN_ODD, IK_VBUF_VIG_GREEN_ODD, IK_STILL_VIG_GREEN_ODD},
	               {IK_STBL_VIG_BLUE, IK_VBUF_VIG_BLUE, IK_STILL_VIG_BLUE}};
	const uint32_t *grids[4] = {block->p_red_gain, block->p_green_even_gain, block->p_green_odd_gain,
	                            block->p_blue_gain};
	uint8_t *sec = ik_sec_bytes(body->sec, IK_SEC_VIGNETTE);
	sec[IK_SECB_VIGNETTE_ENABLE] = block->enable;
	sec[IK_SECB_VIGNETTE_SHIFT] = (uint8_t)block->gain_shift;
	for (unsigned k = 0; k < 4; k++) {
		uint8_t *t = ik_color_table(mode, ctx, tables[k].tbl, tables[k].video, tables[k].still);
		uint32_t words[IMG_DSP_VIGNETTE_GRID_WORDS];
		if (block->enable != 0)
			repack_grid(grids[k], words);
		else
			memset(words, 0, sizeof(words));
		ik_memcpy(t, words, sizeof(words));
		body->sec[IK_SEC_VIGNETTE].word[IK_SECW_VIGNETTE_FIRST + k] = ik_phys(t);
	}
	ik_flag_set(body->update_flags, IK_UPD_VIGNETTE);
	ik_flag_set(body->update_flags, IK_UPD_HDR_VIGNETTE);
	ik_note(list, 0, &body->sec[IK_SEC_VIGNETTE]);
	return 0;
}

static void print_vignette_bypass(const void *p)
{
	const img_dsp_vignette_bypass *b = (const img_dsp_vignette_bypass *)p;
	ik_print("[IK]enable: %d\n", b->enable);
	ik_print("[IK]gain_shift: %d\n", b->gain_shift);
	ik_print("[IK]p_red_gain: 0x%x\n", (uint32_t)(uintptr_t)b->p_red_gain);
	ik_print("[IK]p_green_even_gain: 0x%x\n", (uint32_t)(uintptr_t)b->p_green_even_gain);
	ik_print("[IK]p_green_odd_gain: 0x%x\n", (uint32_t)(uintptr_t)b->p_green_odd_gain);
	ik_print("[IK]p_blue_gain: 0x%x\n", (uint32_t)(uintptr_t)b->p_blue_gain);
}

static const img_dsp_debug_hook vignette_hook = {
    LOG_VIGNETTE_COMPENSATION, IK_HOOK_PRINT_ONLY | IK_HOOK_EXACTLY_ONE, print_vignette_bypass};

// Adapter with the step signature the setter expects; its uint32_t argument is not used.
static int vignette_bypass_step(const img_dsp_mode *mode, void *block, uint32_t, img_dsp_update_list *list)
{
	return img_dsp_core_check_vignette_compensation_bypass(mode, (img_dsp_vignette_bypass *)block, list);
}

extern "C" int vors_img_dsp_set_vignette_compensation_bypass(int fd, const img_dsp_mode *mode,
                                                             img_dsp_vignette_bypass *block)
{
	static const img_dsp_setter setter = {
	    __func__, &vignette_hook, sizeof(*block), vignette_bypass_step, IK_PIPES_IN_CORE, NULL, NULL};
	return img_dsp_common_set(&setter, __builtin_return_address(0), fd, mode, block, 0);
}

/* The settings dump records zeros for the vignette: nothing is given back. */
extern "C" int vors_img_dsp_get_vignette_compensation(const img_dsp_mode *mode, void *out)
{
	if (!mode)
		return ik_refuse_empty(__func__, "mode");
	if (!out)
		return ik_refuse_empty(__func__, "out");
	return 0;
}

/* ---- calculation ---- */

static void print_window(const img_dsp_vin_sensor_geo *g)
{
	ik_print("[IK]\tstart_x    %d\n", g->StartX);
	ik_print("[IK]\tstart_y    %d\n", g->StartY);
	ik_print("[IK]\twidth      %d\n", g->Width);
	ik_print("[IK]\theight     %d\n", g->Height);
	ik_print("[IK]\tHSubSample %d/%d\n", g->HSubSampleNum, g->HSubSampleDen);
	ik_print("[IK]\tVSubSample %d/%d\n", g->VSubSampleNum, g->VSubSampleDen);
}

/* A length in sensor pixels at the window's own ratio. */
static uint32_t h_span(const img_dsp_vin_sensor_geo *g, uint32_t v)
{
	// Truncating integer arithmetic. Width 1920 at HSubSample 1/2 gives 1920 * 2 / 1 = 3840 sensor
	// pixels. ratio_valid must pass first, as a zero Num divides by zero.
	return v * g->HSubSampleDen / g->HSubSampleNum;
}
static uint32_t v_span(const img_dsp_vin_sensor_geo *g, uint32_t v)
{
	return v * g->VSubSampleDen / g->VSubSampleNum;
}

static bool ratio_valid(const img_dsp_vin_sensor_geo *cur, const img_dsp_vin_sensor_geo *cal)
{
	/* a zero term is no ratio at all and would divide by zero below */
	if (!cur->HSubSampleNum || !cur->HSubSampleDen || !cur->VSubSampleNum || !cur->VSubSampleDen ||
	    !cal->HSubSampleNum || !cal->HSubSampleDen || !cal->VSubSampleNum || !cal->VSubSampleDen)
		return false;
	// Cross-multiplies so that the current Num/Den may not exceed the calibration's, with no
	// division. Example: current 1/2 against calibration 1/1 passes, as 1 * 1 <= 1 * 2. Current
	// 1/1 against calibration 1/2 fails, as 1 * 2 > 1 * 1.
	return (uint32_t)cur->HSubSampleNum * cal->HSubSampleDen <=
	           (uint32_t)cal->HSubSampleNum * cur->HSubSampleDen &&
	       (uint32_t)cur->VSubSampleNum * cal->VSubSampleDen <=
	           (uint32_t)cal->VSubSampleNum * cur->VSubSampleDen;
}

/* The first geometry fault, or NULL when the window lies inside the
 * calibration window. */
static const char *geometry_fault(const img_dsp_vin_sensor_geo *cur, const img_dsp_vin_sensor_geo *cal)
{
	if (!ratio_valid(cur, cal))
		return "Requested downsample ratio is invalid";
	if (cur->StartX < cal->StartX)
		return "current win left < calibration win left";
	if (cur->StartY < cal->StartY)
		return "current win top < calibration win top";
	// The right edge compares full widths, while the bottom edge compares Height - 1. The checks
	// run in order, and only the first fault is reported.
	if (cal->StartX + h_span(cal, cal->Width) < cur->StartX + h_span(cur, cur->Width))
		return "current win right > calibration win right";
	if (cal->StartY + v_span(cal, cal->Height - 1) < cur->StartY + v_span(cur, cur->Height - 1))
		return "current win Bot > calibration win Bot";
	return NULL;
}

// Returns 0 for a disabled or a valid block and IMG_DSP_FAIL otherwise. A disabled block passes
// without its version, grids or geometry being looked at. On a geometry fault both windows are
// printed, the calibration window first.
int img_dsp_core_check_calc_vignette_compensation(const img_dsp_vignette_calc_info *info)
{
	if (!info) {
		IK_ERROR(": pVignetteCalcInfo is a null point\n");
		return IMG_DSP_FAIL;
	}
	if (info->Enb == 0) {
		IK_DEBUG("Test pVignetteCalcInfo->Enb == 0\n");
		return 0;
	}
	if (info->Version != IMG_DSP_VIGNETTE_VERSION) {
		IK_ERROR("Vignette Correction Version 0x%X != 0x%X\n", info->Version,
		         IMG_DSP_VIGNETTE_VERSION);
		return IMG_DSP_FAIL;
	}
	/* the grids are read whole: each must be there and have a node */
	if (info->GridColumns == 0 || info->GridRows == 0 || !info->pGrid[0] || !info->pGrid[1] ||
	    !info->pGrid[2] || !info->pGrid[3]) {
		IK_ERROR("Vignette calibration grid is missing\n");
		return IMG_DSP_FAIL;
	}
	const char *fault = geometry_fault(&info->CurrentGeo, &info->CalibGeo);
	if (!fault)
		return 0;
	IK_WARN("Vignette Core Error: %s\n", fault);
	ik_print("[IK]-- Full View  Geo info --\n");
	print_window(&info->CalibGeo);
	ik_print("[IK]-- User Input Geo info --\n");
	print_window(&info->CurrentGeo);
	ik_print("[IK]-------\n");
	return IMG_DSP_FAIL;
}

/* Grid index and weight (of 16) of each of the 33 output points along one
 * axis. */
static void map_axis(uint32_t offset, uint32_t span, uint32_t cal_span, uint32_t nodes, bool flip,
                     uint32_t *index, uint32_t *weight)
{
	// scale is grid nodes per sensor pixel in 14-bit fixed point, plus one. Example: 17 nodes over
	// a calibration span of 4096 give (16 << 14) / 4096 + 1 = 65. A zero span leaves scale at 1.
	uint32_t scale = (cal_span ? ((nodes - 1) << 14) / cal_span : 0) + 1;
	for (uint32_t k = 0; k < IK_VIG_OUT; k++) {
		// Places point k at k/32 of span, rounded, so k = 0 gives 0 and k = 32 gives span.
		// Example: with span 3840, k = 1 gives (16 + 3840) >> 5 = 120.
		uint32_t pos = (16 + k * span) >> 5;
		// The flip mirrors the position inside the span before the window offset is added.
		// Continuing with offset 0 and scale 65: p = 7800, so idx = 0 and frac = 7800.
		uint32_t p = (offset + (flip ? span - pos : pos)) * scale;
		uint32_t idx = p >> 14, frac = p & 0x3FFFu;
		/* a point past the last node stays on it */
		if (nodes == 0 || idx > nodes - 1)
			idx = nodes ? nodes - 1 : 0;
		index[k] = idx;
		// weight is node idx's share out of 16, and the rest goes to idx + 1. Example: frac 7800
		// gives 16 - ((7800 + 512) >> 10) = 8. The last node and exact node positions take the
		// whole 16.
		weight[k] = (frac != 0 && idx + 1 < nodes) ? 16 - ((frac + 512) >> 10) : 16;
	}
}

/* The grid's value at (i, j), 16 times finer than its unit; a weight of 16
 * takes node (i, j) alone, so its neighbour past the edge is never read. */
static int32_t interpolate(const uint16_t *g, uint32_t cols, uint32_t rows, uint32_t i, uint32_t j,
                           uint32_t wr, uint32_t wc)
{
	uint32_t j1 = j + 1 < cols ? j + 1 : j, i1 = i + 1 < rows ? i + 1 : i;
	// upper blends columns j and j1 with wc and 16 - wc, so it is 16 times a value, and lower does
	// the same one row down. The return blends the two rows with wr and shifts by 8. Example:
	// nodes 100 and 200 above, 300 and 400 below, wc = wr = 8 give upper 2400, lower 5600 and
	// (5600 * 16 - 3200 * 8) >> 8 = 250.
	int32_t upper =
	    ((int32_t)g[i * cols + j1] << 4) + ((int32_t)g[i * cols + j] - g[i * cols + j1]) * (int32_t)wc;
	int32_t lower =
	    ((int32_t)g[i1 * cols + j1] << 4) + ((int32_t)g[i1 * cols + j] - g[i1 * cols + j1]) * (int32_t)wc;
	return (lower * 16 + (upper - lower) * (int32_t)wr) >> 8;
}

/* A 32-bit left shift; a shift past the word leaves nothing. */
static uint32_t shl32(uint32_t v, uint32_t s)
{
	// A shift by 32 or more is undefined in C++, so such a GainShift yields 0 here.
	return s < 32 ? v << s : 0;
}

static void scale_point(const img_dsp_vignette_calc_info *info, const int32_t value[4], uint16_t out[4])
{
	uint32_t unity = shl32(1u, info->GainShift);
	// Any Mode other than 1 moves each colour toward unity (1 << GainShift) by Strength out of
	// 65536. Example: GainShift 10, value 1536 and Strength 32768 give 1024 + ((512 * 32768) >>
	// 16) = 1280. Strength 65536 keeps the value.
	if (info->Mode != 1) {
		for (int c = 0; c < 4; c++)
			out[c] = (uint16_t)(unity +
			                    ((((int64_t)value[c] - (int64_t)unity) * info->Strength) >> 16));
		return;
	}
	// Mode 1 works from the smallest of the four interpolated values, which is why the four
	// colours of a point are scaled together.
	int32_t m = value[0];
	for (int c = 1; c < 4; c++)
		if (value[c] < m)
			m = value[c];
	// A zero minimum would divide by zero, so k is then Strength alone.
	uint32_t k = m == 0
	                 ? info->Strength
	                 : (shl32(65536u - info->Strength, info->GainShift) / (uint32_t)m) + info->Strength;
	for (int c = 0; c < 4; c++) {
		uint32_t t = (((uint32_t)(m - value[c]) * info->W) + 65536u) >> 16;
		out[c] = (uint16_t)((t * k + 32767u) >> 16);
	}
}

int img_dsp_core_process_calc_vignette_compensation(const img_dsp_mode *mode,
                                                    const img_dsp_vignette_calc_info *info,
                                                    img_dsp_update_list *list)
{
	// After this check, an enabled block has the expected version and four grids, and its window
	// lies inside the calibration window. The start offsets given to map_axis below are therefore
	// not negative.
	if (img_dsp_core_check_calc_vignette_compensation(info) != 0)
		return IMG_DSP_FAIL;
	void *ctx = NULL;
	ik_ctx_body *body = ik_color_body(__func__, mode, &ctx);
	if (!body)
		return IMG_DSP_FAIL;
	ik_filter_blocks *b = &body->blk;
	ik_memcpy(b->vignette_calc_info, info, sizeof(*info));
	// Entry 0 starts invalid. A disabled block only points it at the section and returns with no
	// update flag raised. An enabled one hands the section to ik_note at the end and raises only
	// IK_UPD_VIGNETTE.
	list->entry[0].valid = 0;
	uint8_t *sec = ik_sec_bytes(body->sec, IK_SEC_VIGNETTE);
	if (info->Enb == 0) {
		sec[IK_SECB_VIGNETTE_ENABLE] = 0;
		list->entry[0].section = &body->sec[IK_SEC_VIGNETTE];
		return 0;
	}
	sec[IK_SECB_VIGNETTE_ENABLE] = info->Enb;
	sec[IK_SECB_VIGNETTE_SHIFT] = info->GainShift;
	const img_dsp_vin_sensor_geo *cur = &info->CurrentGeo, *cal = &info->CalibGeo;
	uint32_t cols = info->GridColumns, rows = info->GridRows;
	// Columns are never flipped; rows follow bit 0 of Flip. Both spans are converted to sensor
	// pixels, so the two windows are measured on one scale.
	map_axis(cur->StartX - cal->StartX, h_span(cur, cur->Width), h_span(cal, cal->Width), cols, false,
	         b->vignette_calc_col, b->vignette_calc_col_weight);
	map_axis(cur->StartY - cal->StartY, v_span(cur, cur->Height), v_span(cal, cal->Height), rows,
	         (info->Flip & 1u) != 0, b->vignette_calc_row, b->vignette_calc_row_weight);
	// Each of the 33 × 33 points interpolates all four colour grids with the same indices and
	// weights before scale_point sees the four together.
	for (uint32_t r = 0; r < IK_VIG_OUT; r++) {
		for (uint32_t c = 0; c < IK_VIG_OUT; c++) {
			int32_t value[4];
			for (int g = 0; g < 4; g++)
				value[g] =
				    interpolate(info->pGrid[g], cols, rows, b->vignette_calc_row[r],
				                b->vignette_calc_col[c], b->vignette_calc_row_weight[r],
				                b->vignette_calc_col_weight[c]);
			uint16_t out[4];
			scale_point(info, value, out);
			for (int g = 0; g < 4; g++)
				b->vignette_calc_grid[g][r * IK_VIG_OUT + c] = out[g];
		}
	}
	ik_flag_set(body->update_flags, IK_UPD_VIGNETTE);
	ik_note(list, 0, &body->sec[IK_SEC_VIGNETTE]);
	return 0;
}
