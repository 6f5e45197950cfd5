/*
 * High-ISO configurations: initialisation and the post-execute frame. The
 * processing steps themselves are not defined for this DSP yet; each one
 * reports that, so a high-ISO configuration carries no DSP settings.
 */
#include "ik_hiso.h"

#include "ik_arch.h"
#include "ik_context.h"
#include "ik_core.h"
#include "ik_ctx.h"
#include "ik_debug.h"
#include "ik_liso_layout.h"

#include <string.h>

// Accepts only the high-ISO algorithm mode: any other value is logged and returns -1 before the
// configuration is looked up. On success the record is tagged HISO, the first four bytes of its
// settings are zeroed and its state becomes INIT, which img_dsp_core_high_iso_post_exe_cfg later
// moves to POSTEXE.
int img_dsp_core_high_iso_init_cfg(const img_dsp_cfg_id *id, uint32_t algo_mode)
{
	if (algo_mode != DSP_IMG_CORE_ALGO_MODE_HISO) {
		IK_ERROR("Incorrect AlgoMode %d is not HighISO\n", algo_mode);
		return -1;
	}
	void *hdr;
	// A lookup failure returns the utility's own code and leaves the record untouched.
	int rc = img_dsp_core_utility_get_config(id, &hdr);
	if (rc != 0)
		return rc;
	img_dsp_iso_cfg *cfg = (img_dsp_iso_cfg *)hdr;
	cfg->AlgoMode = DSP_IMG_CORE_ALGO_MODE_HISO;
	ik_memset(cfg->main.bytes, 0, 4);
	IK_WARN("FIXME:\n");
	cfg->state = DSP_IMG_CORE_CFG_STATE_INIT;
	return 0;
}

// Fetches the diagnostic case id, and on the video pipe the ISO configuration tag, then logs the
// pipe and case id; it always returns 0.
static int img_dsp_core_high_iso_update_diag_case_id(const img_dsp_mode *mode)
{
	uint32_t tag = 0;
	uint8_t diag = 0;
	if (mode->Pipe == IMG_DSP_PIPE_VIDEO)
		img_dsp_core_utility_get_iso_cfg_tag(mode, &tag);
	img_dsp_core_utility_get_diag_case_id(mode, &diag);
	IK_DEBUG("Pipe: %d,.diag_case_id %d\n", mode->Pipe, diag);
	return 0;
}

static int img_dsp_core_high_iso_cfg_share(img_dsp_hiso_param *)
{
	IK_DEBUG("Start\n");
	return 0;
}

#define HISO_STEP(name)                                                                                      \
	static int name(img_dsp_hiso_param *)                                                                \
	{                                                                                                    \
		IK_WARN("FIXME:\n");                                                                         \
		return 0;                                                                                    \
	}

HISO_STEP(img_dsp_core_high_iso_cfg_common)
HISO_STEP(img_dsp_core_high_iso_cfg_color)
HISO_STEP(img_dsp_core_high_iso_cfg_mctf)
HISO_STEP(img_dsp_core_high_iso_cfg_step01)
HISO_STEP(img_dsp_core_high_iso_cfg_step02)
HISO_STEP(img_dsp_core_high_iso_cfg_step03)
HISO_STEP(img_dsp_core_high_iso_cfg_step04)
HISO_STEP(img_dsp_core_high_iso_cfg_step05)
HISO_STEP(img_dsp_core_high_iso_cfg_step06)
HISO_STEP(img_dsp_core_high_iso_cfg_step07)
HISO_STEP(img_dsp_core_high_iso_cfg_step08)
HISO_STEP(img_dsp_core_high_iso_cfg_step09)
HISO_STEP(img_dsp_core_high_iso_cfg_step10)
HISO_STEP(img_dsp_core_high_iso_cfg_step11)
HISO_STEP(img_dsp_core_high_iso_cfg_step15)
HISO_STEP(img_dsp_core_high_iso_cfg_step16)
HISO_STEP(img_dsp_core_high_iso_cfg_vwarp)
HISO_STEP(img_dsp_core_high_iso_cfg_flow)

/* The function's own stamps carry its name and the state; a step's stamp
 * carries the step's label in the name with the state Process, so the
 * ring shows which step ran. */
static void hiso_stamp(const char *name, uint32_t state)
{
	// Every stamp passes the same last two arguments, 0 and 1, so stamps differ only by name and
	// state.
	img_dsp_core_profile_stamp(name, state, 0, 1);
}

// Runs the diagnostic update, the share step, then each table step in order, stamping the profile
// ring after each call. It then clears the context's update flags and sets *done to 1. *done is
// cleared first, so it reads 1 only once the whole sequence has run.
int img_dsp_core_high_iso_post_exe(const img_dsp_mode *mode, img_dsp_hiso_param *param, uint32_t *done)
{
	typedef int (*step_fn)(img_dsp_hiso_param *);
	// The order of this table is both the order the steps run in and the order their labels appear
	// in the profile ring.
	static const struct {
		step_fn step;
		const char *label;
	} steps[] = {
	    {img_dsp_core_high_iso_cfg_common, "COMMON"}, {img_dsp_core_high_iso_cfg_color, "COLOR"},
	    {img_dsp_core_high_iso_cfg_mctf, "MCTF"},     {img_dsp_core_high_iso_cfg_step01, "STEP1"},
	    {img_dsp_core_high_iso_cfg_step02, "STEP2"},  {img_dsp_core_high_iso_cfg_step03, "STEP3"},
	    {img_dsp_core_high_iso_cfg_step04, "STEP4"},  {img_dsp_core_high_iso_cfg_step05, "STEP5"},
	    {img_dsp_core_high_iso_cfg_step06, "STEP6"},  {img_dsp_core_high_iso_cfg_step07, "STEP7"},
	    {img_dsp_core_high_iso_cfg_step08, "STEP8"},  {img_dsp_core_high_iso_cfg_step09, "STEP9"},
	    {img_dsp_core_high_iso_cfg_step10, "STEP10"}, {img_dsp_core_high_iso_cfg_step11, "STEP11"},
	    {img_dsp_core_high_iso_cfg_step15, "STEP15"}, {img_dsp_core_high_iso_cfg_step16, "STEP16"},
	    {img_dsp_core_high_iso_cfg_vwarp, "VWARP"},   {img_dsp_core_high_iso_cfg_flow, "FLOW"},
	};
	IK_DEBUG("Start Full Config Post Execute\n");
	*done = 0;
	hiso_stamp(__func__, IK_PROFILE_START);
	img_dsp_core_high_iso_update_diag_case_id(mode);
	// Each Process stamp follows the call it names, so its place in the ring marks that call as
	// finished.
	hiso_stamp("DBG_MODE", IK_PROFILE_PROCESS);
	img_dsp_core_high_iso_cfg_share(param);
	hiso_stamp("SHARE", IK_PROFILE_PROCESS);
	for (const auto &s : steps) {
		s.step(param);
		hiso_stamp(s.label, IK_PROFILE_PROCESS);
	}
	// The update flags are cleared only after all steps, so every step sees the same flags for
	// this frame.
	ik_memset(param->update_flags, 0, IK_UPDATE_FLAG_BYTES);
	*done = 1;
	hiso_stamp(__func__, IK_PROFILE_PROCESS);
	return 0;
}

// Refuses pipes other than video and still, then fills param from the pipe's context. The update
// flags, sections and filter blocks are pointers into the context body, not copies, and settings
// points at the configuration's main bytes. param is zeroed first, so any field not set here reads
// as zero.
static int img_dsp_core_high_iso_prepare_post_exe_param(const img_dsp_mode *mode, img_dsp_iso_cfg *cfg,
                                                        img_dsp_hiso_param *param)
{
	if (!ik_video_or_still(mode->Pipe)) {
		IK_ERROR("does not support pipe %d\n", mode->Pipe);
		return -1;
	}
	img_dsp_ctx_id cid = {mode->Pipe, mode->ContextId, {0, 0, 0}};
	void *ctx;
	int rc = img_dsp_core_utility_get_context(&cid, &ctx);
	if (rc != 0)
		return rc;
	ik_ctx_body *body = ik_body(mode->Pipe, ctx);
	memset(param, 0, sizeof(*param));
	param->ctx = ctx;
	param->update_flags = body->update_flags;
	param->sections = body->sec;
	param->filters = &body->blk;
	param->settings = cfg->main.bytes;
	// On video the table base is the context buffer entry picked by the batch id; idx stays 0 if
	// the lookup does not set it. Still uses the context itself as the base.
	if (mode->Pipe == IMG_DSP_PIPE_VIDEO) {
		uint32_t idx = 0;
		img_dsp_core_utility_get_context_tbl_idx(mode->BatchId, &cid, &idx);
		param->tables = (uint8_t *)(uintptr_t)((ik_ctx_head *)ctx)->buf[idx];
	} else {
		param->tables = (uint8_t *)ctx;
	}
	return 0;
}

static void img_dsp_core_high_iso_pre_post_exe(img_dsp_hiso_param *) {}

// Fetches the HISO configuration, builds param and runs the post-execute sequence, and only then
// marks the configuration POSTEXE. On any failure the state stays as it was and the error code is
// returned.
int img_dsp_core_high_iso_post_exe_cfg(const img_dsp_mode *mode)
{
	int rc;
	// A null result means the check failed, and rc then holds the code to return.
	img_dsp_iso_cfg *cfg = ik_post_exe_config(__func__, mode, DSP_IMG_CORE_ALGO_MODE_HISO, false, &rc);
	if (!cfg)
		return rc;
	img_dsp_hiso_param param;
	if (img_dsp_core_high_iso_prepare_post_exe_param(mode, cfg, &param) != 0) {
		IK_WARN("prepare post execute param fail\n");
		return -1;
	}
	img_dsp_core_high_iso_pre_post_exe(&param);
	uint32_t done = 0;
	rc = img_dsp_core_high_iso_post_exe(mode, &param, &done);
	if (rc != 0) {
		IK_WARN("post execute fail\n");
		return rc;
	}
	cfg->state = DSP_IMG_CORE_CFG_STATE_POSTEXE;
	return 0;
}
