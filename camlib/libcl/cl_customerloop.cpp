/*
 * Keeps one process-wide customerloop_state, reached through cl_state, and exposes the library's C
 * entry points over it. The lifecycle runs init, which opens /dev/qvd and copies the path lists,
 * then prepare, where start_aaa_init brings up the image kernel and ik_up is set. Start runs the
 * main loop, stop ends it and takes the kernel down, and deinit undoes whatever state it finds.
 * state_mu guards the lifecycle state, settings_mu the per-channel settings and ik_up, and
 * stats_mu the parse results; where two are held, state_mu is taken before settings_mu. Most
 * setters only store a value with a pending flag for the frame thread, while getters ask the image
 * kernel, the HDR module or the driver.
 */
#include "cl_customerloop.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "cl_log.h"
#include "hal_vin.h"
#include "img_dsp_raw.h"
#include "img_hdr_params.h"
#include "img_lib.h"
#include "qvd_ioctl.h"

// Created on first use, which C++ makes thread-safe, and never deleted, so the state stays valid
// during exit for any thread still calling in.
customerloop_state &cl_state(void)
{
	static customerloop_state *s = new customerloop_state;
	return *s;
}

// Frees and nulls every slot, not only the first vin_count, so a second call or an empty list does
// no harm; free(nullptr) does nothing.
static void free_paths(char **paths, int *present)
{
	for (int i = 0; i < CL_MAX_VINS; i++) {
		free(paths[i]);
		paths[i] = nullptr;
	}
	*present = 0;
}

// The caller's list ends at its first NULL; at most vin_count entries.
static void copy_paths(char **dst, int *present, char **src, int32_t count)
{
	// Earlier paths are freed first, so a second init replaces the lists. present becomes 1 once
	// any path is copied and stays 0 for a NULL or empty list. Example: count 2 with {"a", NULL}
	// copies one path.
	free_paths(dst, present);
	for (int i = 0; src && i < count && src[i]; i++) {
		dst[i] = strdup(src[i]);
		*present = 1;
	}
}

// Returns 1 on success and 0 on failure, and a failure leaves the state as it was. The vin count
// is checked before the device is opened, and the state becomes CL_STATE_INITIALISED whatever it
// was. The trailing uint32_t is not used.
int cl_customerloop_init(int32_t vin_count, char **dpc_paths, char **lens_shading_paths, uint32_t)
{
	customerloop_state &s = cl_state();
	if (vin_count < 1 || vin_count > CL_MAX_VINS) {
		cl_log(LOG_ERR, "ERROR: %s: number of vins %d, should be in range [1,%d]\n", __func__,
		       vin_count, CL_MAX_VINS);
		return 0;
	}
	int fd = open(QVD_DEVICE, O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		cl_log(LOG_ERR, "ERROR: %s: Failed to open /dev/qvd %d\n", __func__, errno);
		return 0;
	}
	s.vin_count = vin_count;
	copy_paths(s.dpc_paths, &s.dpc_present, dpc_paths, vin_count);
	copy_paths(s.lens_shading_paths, &s.lens_shading_present, lens_shading_paths, vin_count);
	s.qvd_fd = fd;
	std::lock_guard<std::mutex> lk(s.state_mu);
	s.state = CL_STATE_INITIALISED;
	return 1;
}

// The image kernel's memory goes while no getter reads it.
static int ik_take_down(void)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	// ik_up is cleared under settings_mu before img_lib_deinit runs. ik_read and
	// cl_customerloop_get_wb_gains hold the same mutex, so they see the kernel down and fail
	// rather than read it. The function returns img_lib_deinit's result, and its callers only log
	// a negative one.
	s.ik_up = false;
	return img_lib_deinit(nullptr);
}

void cl_customerloop_deinit(void)
{
	// Holds state_mu throughout, so no prepare, start or stop can interleave. The kernel is taken
	// down only from PREPARED or STARTED, since a stop has already done it. The descriptor is
	// closed and reset to -1 and both path lists are freed whatever the state.
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.state_mu);
	if (s.main_thread_running) {
		s.stop_request = 1;
		cl_main_loop_stop();
	}
	// A prepared or started 3A holds the image kernel's memory: left up,
	// the next init's prepare could not bring it up again.
	if ((s.state == CL_STATE_PREPARED || s.state == CL_STATE_STARTED) && ik_take_down() < 0)
		cl_log(LOG_ERR, "img_lib_deinit error!\n");
	if (s.qvd_fd >= 0 && close(s.qvd_fd) < 0)
		cl_log(LOG_ERR, "ERROR: %s: Failed to close /dev/qvd %d\n", __func__, errno);
	s.qvd_fd = -1;
	free_paths(s.dpc_paths, &s.dpc_present);
	free_paths(s.lens_shading_paths, &s.lens_shading_present);
	s.state = CL_STATE_NONE;
}

// Returns 0 so a lifecycle call can pass it straight back as its failure result.
static int wrong_state(const char *fn, uint32_t state)
{
	cl_log(LOG_WARNING, "WARNING: %s: Error: In wrong state %d\n\n", fn, (int)state);
	return 0;
}

// Returns 1 if already PREPARED, without a second bring-up, and 0 if STARTED. From any other
// state, start_aaa_init runs with settings_mu taken inside state_mu. A failure returns 0 with
// neither ik_up nor the state set.
int cl_customerloop_prepare_aaa(void)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.state_mu);
	if (s.state == CL_STATE_STARTED)
		return wrong_state(__func__, s.state);
	if (s.state == CL_STATE_PREPARED)
		return 1;
	{
		// The prepare rewrites what the getters read of every channel.
		std::lock_guard<std::mutex> settings(s.settings_mu);
		if (start_aaa_init() != 0)
			return 0;
		s.ik_up = true;
	}
	s.state = CL_STATE_PREPARED;
	return 1;
}

// Only PREPARED may start. stop_request is cleared before the loop starts, so a flag left by an
// earlier stop does not carry over.
int cl_customerloop_start_aaa(void)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.state_mu);
	if (s.state != CL_STATE_PREPARED)
		return wrong_state(__func__, s.state);
	s.stop_request = 0;
	cl_main_loop_start();
	s.state = CL_STATE_STARTED;
	return 1;
}

// Only STARTED may stop. The loop stops before the kernel goes down, and from STOPPED a prepare
// must run again before the next start.
int cl_customerloop_stop_aaa(void)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.state_mu);
	if (s.state != CL_STATE_STARTED)
		return wrong_state(__func__, s.state);
	s.stop_request = 1;
	cl_main_loop_stop();
	if (ik_take_down() < 0)
		cl_log(LOG_ERR, "img_lib_deinit error!\n");
	s.state = CL_STATE_STOPPED;
	return 1;
}

// Unlike the lifecycle calls, returns -1 for a NULL pointer and 0 on success.
int cl_customerloop_get_cl_state(uint32_t *state)
{
	if (!state) {
		cl_log(LOG_ERR, "ERROR: %s: state is null\n", __func__);
		return -1;
	}
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.state_mu);
	*state = s.state;
	return 0;
}

int cl_customerloop_aaa_started(void)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.state_mu);
	return s.state == CL_STATE_STARTED;
}

int cl_customerloop_do_warp(void)
{
	cl_log(LOG_ERR, "ERROR: %s: do warp not implemented\n", __func__);
	return -1;
}

int cl_customerloop_do_dptz(void)
{
	cl_log(LOG_ERR, "ERROR: %s: do dptz not implemented\n", __func__);
	return -1;
}

// The first CFA set of the channel's last parse, and the AF grid it was
// configured with.
int cl_customerloop_get_stats(int channel, libcl_stats *stats)
{
	// The AF grid is copied under settings_mu, which is released before stats_mu is taken, so the
	// two are never held together.
	customerloop_state &s = cl_state();
	const aaa_parse_result &p = s.parsed.chan[channel];
	img_dsp_af_tile_cfg af;
	{
		// A prepare writes the grid.
		std::lock_guard<std::mutex> settings(s.settings_mu);
		af = s.channel[channel].af_tile;
	}
	std::lock_guard<std::mutex> lk(s.stats_mu);
	static_assert(sizeof stats->cfa_hist == sizeof p.set.cfa_hist, "CFA histogram");
	static_assert(sizeof stats->cfa_hdr_hist[0] == sizeof p.prehist[0], "HDR histogram");
	memcpy(&stats->cfa_hist, &p.set.cfa_hist, sizeof stats->cfa_hist);
	memcpy(&stats->rgb_hist, &p.set.rgb_hist, sizeof stats->rgb_hist);
	memcpy(&stats->cfa_hdr_hist[0], p.prehist[0], sizeof stats->cfa_hdr_hist[0]);
	memcpy(&stats->cfa_hdr_hist[1], p.prehist[1], sizeof stats->cfa_hdr_hist[1]);
	// Every AF tile, so that a focus measure over a window of the grid
	// sums what the DSP measured.
	static_assert(sizeof p.set.cfa_af == LIBCL_AF_TILE_NUM * sizeof stats->af_tile0, "AF tiles");
	// The tiles go in as one block from af_tile0, so libcl_stats must keep its LIBCL_AF_TILE_NUM
	// tile fields back to back; the static_assert checks only the total size.
	memcpy((uint8_t *)stats + offsetof(libcl_stats, af_tile0), p.set.cfa_af, sizeof p.set.cfa_af);
	// af_grid order: columns, rows, height, width.
	uint32_t grid[4] = {af.num_col, af.num_row, af.height, af.width};
	memcpy(stats->af_grid, grid, sizeof grid);
	return 0;
}

// Asks the driver as the caller waits: no mutex, as the descriptor and the
// channel's source are the driver's own answers.
int cl_customerloop_get_vin_aaa_info(int channel, uint8_t *info)
{
	// The first ioctl finds the channel's source_id in the generic resource answer, and the second
	// asks for that source's AAA information. Either failure returns -1 with info unwritten. The
	// driver's structure is copied out as raw bytes, its size checked against vin_aaa_info.
	customerloop_state &s = cl_state();
	qvd_system_resource res;
	memset(&res, 0, sizeof res);
	res.query = QVD_RESOURCE_GENERIC;
	if (ioctl(s.qvd_fd, QVD_IOC_GET_SYSTEM_RESOURCE, &res) < 0) {
		cl_perror("QVD_IOC_GET_SYSTEM_RESOURCE_GENERIC\n");
		return -1;
	}
	qvd_vin_aaa_info a;
	memset(&a, 0, sizeof a);
	a.source_id = res.vin[channel].source_id;
	if (ioctl(s.qvd_fd, QVD_IOC_VIN_GET_AAAINFO, &a) < 0) {
		cl_log(LOG_ERR, "ERROR: %s: Failed reading aaa info %s\n\n", __func__, strerror(errno));
		return -1;
	}
	static_assert(sizeof a == sizeof(vin_aaa_info), "AAA information");
	memcpy(info, &a, sizeof a);
	return 0;
}

// A channel's block from the image kernel, the settings mutex held by the
// caller: -1 with the caller's failure line when the read fails.
template <typename Block>
static int ik_read(customerloop_state &s, int channel, int (*get)(const img_dsp_mode *, Block *), Block *out,
                   const char *fn, const char *failure)
{
	// Reads through a copy of main_mode with ContextId set to the channel, so main_mode is not
	// changed. A kernel that is down (ik_up false) fails the same way as a failing getter.
	img_dsp_mode m = s.main_mode;
	m.ContextId = (uint8_t)channel;
	if (!s.ik_up || get(&m, out) < 0) {
		cl_log(LOG_ERR, failure, fn);
		return -1;
	}
	return 0;
}

// The record holds two exposures after the linear words: a channel of more
// exposures fills those two.
int cl_customerloop_get_black_level(int channel, uint32_t *record)
{
	// Both reads must succeed before any word is written; word 0 is the deferred enable. Outside
	// hdr_mode 15 with one exposure, the four levels go to words 1-4. Otherwise they go to each of
	// n four-word slots from word 5, with n = 2 for hdr_mode 15 and otherwise expo_num capped at
	// 2. Example: expo_num 3 fills words 5-8 and 9-12, and words 9-12 are the slot the HDR setter
	// reads back.
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	img_dsp_static_black_level blc;
	img_dsp_deferred_black_level deferred;
	if (ik_read(s, channel, vors_img_dsp_get_static_black_level, &blc, __func__,
	            "ERROR: %s: get static blc failed\n") != 0 ||
	    ik_read(s, channel, vors_img_dsp_get_deferred_black_level, &deferred, __func__,
	            "ERROR: %s: get deferred blc failed\n") != 0)
		return -1;
	const int16_t v[4] = {blc.BlackR, blc.BlackGr, blc.BlackGb, blc.BlackB};
	record[0] = deferred.Enb;
	bool hdr15 = s.channel[channel].aaa_info.hdr_mode == 15;
	if (!hdr15 && s.expo_num == 1) {
		// The int32_t cast keeps the sign: a level of -5 is stored as 0xFFFFFFFB.
		for (int i = 0; i < 4; i++)
			record[1 + i] = (uint32_t)(int32_t)v[i];
		return 0;
	}
	uint32_t n = hdr15 ? 2 : s.expo_num > 2 ? 2 : s.expo_num;
	for (uint32_t e = 0; e < n; e++)
		for (int i = 0; i < 4; i++)
			record[5 + 4 * e + i] = (uint32_t)(int32_t)v[i];
	return 0;
}

// Word 0 answers the enable last stored here; the image kernel's block
// becomes the channel's copy.
int cl_customerloop_get_ce_config(int channel, uint8_t *record)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	cl_channel &ch = s.channel[channel];
	img_dsp_contrast_enhance ce;
	if (ik_read(s, channel, vors_img_dsp_get_contrast_enhance, &ce, __func__,
	            "ERROR: %s: get ce failed\n") != 0)
		return -1;
	static_assert(sizeof ce == CL_CE_BLOCK_SIZE, "contrast-enhancement block");
	cl_ce_block_to_record((const uint8_t *)&ce, record);
	// Order matters here. ch.ce_block[0], the enable from the last set or get, is read before the
	// kernel's block replaces ch.ce_block, and it then overwrites word 0 of the record built from
	// the kernel's block.
	uint32_t enable = ch.ce_block[0];
	memcpy(record, &enable, 4);
	memcpy(ch.ce_block, &ce, sizeof ch.ce_block);
	return 0;
}

int cl_customerloop_get_ce_log_config(int channel, uint8_t *record)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	uint64_t cfg;
	if (img_hdr_get_ce_log_config(&cfg, channel) < 0) {
		cl_log(LOG_ERR, "ERROR: %s: Failed to read CE log values!\n\n", __func__);
		return -1;
	}
	memcpy(record, &cfg, sizeof cfg);
	return 0;
}

int cl_customerloop_set_ce_log_config(int channel, const uint8_t *record)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	img_hdr_ce_log_config cfg;
	memcpy(&cfg, record, sizeof cfg);
	if (img_hdr_set_ce_log_config(&cfg, channel) < 0) {
		cl_log(LOG_ERR, "ERROR: %s: Failed to set CE log values!\n\n", __func__);
		return -1;
	}
	return 0;
}

int cl_customerloop_get_tc_curve(int channel, uint32_t *curve)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	img_dsp_tone_curve tc;
	if (ik_read(s, channel, vors_img_dsp_get_tone_curve, &tc, __func__, "ERROR: %s: get tc failed\n") !=
	    0)
		return -1;
	// 768 entries are three 256-entry curves; each 16-bit entry is widened to a record word.
	uint16_t v[768];
	static_assert(sizeof tc == sizeof v, "red, green, blue curves back to back");
	memcpy(v, &tc, sizeof v);
	for (int i = 0; i < 768; i++)
		curve[i] = v[i];
	return 0;
}

// ---------------------------------------------------------------------------
// Shutter and gain, the HDR shutter ratio and the adjustment index.
// ---------------------------------------------------------------------------
static bool split_exposure_method(uint32_t method)
{
	// Methods 4 and 6 keep the caller's first exposure in AAA slot 1, with slot 0 set apart; every
	// other method starts at slot 0.
	return method == 4 || method == 6;
}

static uint32_t clamp_gain(int64_t gain)
{
	// Negative gains become 0 and larger ones CL_GAIN_INDEX_MAX.
	return (uint32_t)(gain < 0 ? 0 : gain > CL_GAIN_INDEX_MAX ? CL_GAIN_INDEX_MAX : gain);
}

// A differing value replaces the stored one and raises its changed flag.
static void store_changed(uint32_t *stored, uint32_t *changed, uint32_t value)
{
	// Only a differing value raises the flag, and nothing here lowers it, so a raised flag stays
	// raised until its reader clears it.
	if (*stored == value)
		return;
	*stored = value;
	*changed = 1;
}

static uint32_t exposure_gain(const cl_channel &ch, uint32_t agc)
{
	uint32_t g;
	agc = clamp_gain(agc);
	// The cap at CL_GAIN_INDEX_MAX - 1 keeps the index below CL_GAIN_INDEX_MAX. memcpy reads the 4
	// bytes without assuming alignment.
	if (agc >= CL_GAIN_INDEX_MAX)
		agc = CL_GAIN_INDEX_MAX - 1;
	memcpy(&g, ch.exposure_table + CL_EXPOSURE_GAIN_OFFSET + 4 * agc, 4);
	return g;
}

// One channel's exposures against each other: the ratio the HDR blend uses
// and the digital gain that evens out what the shutters cannot.
static void update_channel_ratio(customerloop_state &s, int c, double *r, double *f)
{
	// r and f belong to the caller and carry over from one channel to the next. Method 4 uses 2
	// exposures, method 6 uses 3, and others use the low byte of expo_num, all capped at
	// CL_AAA_EXPOSURES. Methods 4 to 7 give slot 1 slot 0's shutter, and methods 1 and 2 take
	// every gain as 1 rather than reading the exposure table.
	cl_channel &ch = s.channel[c];
	uint32_t m = ch.info.hdr_method;
	uint32_t n = ch.info.expo_num & 0xff;
	uint32_t e = m == 4 ? 2 : m == 6 ? 3 : n;
	if (e > CL_AAA_EXPOSURES)
		e = CL_AAA_EXPOSURES;
	bool combined = m >= 4 && m <= 7;
	bool sensor_hdr = m == 1 || m == 2;
	cl_aaa_exposure *x = ch.aaa.expo;
	// Every exposure after the first is marked changed, whether or not its values move.
	for (uint32_t i = 1; i < e; i++) {
		x[i].shutter_changed = 1;
		x[i].agc_changed = 1;
	}
	if (e > 1 && combined)
		x[1].shutter = x[0].shutter;
	uint64_t g[CL_AAA_EXPOSURES] = {};
	for (uint32_t i = 0; i < e; i++)
		g[i] = sensor_hdr ? 1 : exposure_gain(ch, x[i].agc);
	if (s.shutter_correction_set)
		*f *= s.shutter_correction;
	uint64_t u = ch.aaa_gain_unit;
	uint32_t skipped = 0;
	for (uint32_t i = 0; i + 1 < e; i++) {
		// Each pair compares gains in the same unit. A zero later shutter or zero later gain skips
		// the pair, leaving r and that exposure's digital gain as they were.
		uint64_t num = (u * g[i]) / 6, den = (u * g[i + 1]) / 6;
		// Right after prepare these are 0: keep the ratio and digital gain.
		if (x[i + 1].shutter == 0 || den == 0) {
			skipped++;
			continue;
		}
		double gr = (float)num / (float)den;
		// Example: shutters 1600 and 100 with equal gains and f 1.0 give r = 16, written below as
		// a blend ratio of 256.
		double sr = *f * x[i].shutter / x[i + 1].shutter;
		*r = sr * gr;
		// For methods 1 and 2 a ratio below 1 is not kept. Slot 0 is raised to match slot 1,
		// through its shutter when the gain ratio is below 1, or else by copying slot 1's shutter
		// and gain, and r becomes 1.
		if (sensor_hdr && *r < 1) {
			if (gr < 1) {
				x[0].shutter = (uint32_t)(x[1].shutter / gr);
			} else {
				x[0].shutter = x[1].shutter;
				x[0].agc = x[1].agc;
			}
			x[i + 1].shutter_changed = 1;
			*r = 1;
		}
		// The later exposure's digital gain is the earlier one times slot 0's shutter over this
		// shutter times sr, then times f, truncated. Example: dgain 1024, shutters 1600 and 100,
		// sr 16: 1024 * 1600 / 1600 = 1024.
		double div = x[i + 1].shutter * sr;
		if (div != 0) {
			x[i + 1].dgain =
			    (uint32_t)((int64_t)((int64_t)(x[i].dgain * (double)x[0].shutter / div) * *f));
			x[i + 1].dgain_changed = 1;
		}
	}
	// When every pair was skipped, the HDR module is left as it was; a single exposure still
	// writes r.
	if (e > 1 && skipped == e - 1)
		return;
	// r goes out in sixteenths, truncated, together with the channel's boost factor.
	img_hdr_blend_config cfg = {(uint16_t)(int)(*r * 16), (uint16_t)ch.boost_factor};
	(void)img_hdr_set_shutter_ratio(&cfg, c);
}

static void update_shutter_ratio(customerloop_state &s)
{
	double r = 1.0, f = 1.0;
	for (int c = 0; c < s.vin_count && c < CL_MAX_VINS; c++) {
		uint32_t m = s.channel[c].info.hdr_method;
		// Methods 0, 3 and 8 leave the HDR ratio alone. The loop stops at vin_count or
		// CL_MAX_VINS, whichever is smaller.
		if (m != 0 && m != 3 && m != 8)
			update_channel_ratio(s, c, &r, &f);
	}
}

int cl_customerloop_get_shutter_and_gain(int channel, uint32_t *sg)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	const cl_channel &ch = s.channel[channel];
	shutter_gain out;
	// The caller's record is read first, so fields not written here keep the caller's values.
	memcpy(&out, sg, sizeof out);
	// Up to two exposures are reported, starting at slot 1 for methods 4 and 6, while dgain always
	// comes from slot 0.
	int first = split_exposure_method(ch.info.hdr_method) ? 1 : 0;
	for (uint32_t i = 0; i < 2 && i < s.expo_num; i++) {
		out.shutter[i] = ch.aaa.expo[first + i].shutter;
		out.gain[i] = ch.aaa.expo[first + i].agc;
	}
	out.extra_gain = ch.extra_gain;
	out.dgain = ch.aaa.expo[0].dgain;
	out.boost_factor = ch.boost_factor;
	memcpy(sg, &out, sizeof out);
	return 0;
}

int cl_customerloop_set_shutter_and_gain(int channel, const uint32_t *words)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	cl_channel &ch = s.channel[channel];
	// A nonzero aaa_state[0] makes the call return 0 without storing anything.
	if (ch.aaa_state[0])
		return 0;
	shutter_gain sg;
	memcpy(&sg, words, sizeof sg);
	cl_aaa_exposure *x = ch.aaa.expo;
	bool split = split_exposure_method(ch.info.hdr_method);
	int first = split ? 1 : 0;
	for (uint32_t i = 0; i < 2 && i < s.expo_num; i++) {
		store_changed(&x[first + i].shutter, &x[first + i].shutter_changed, sg.shutter[i]);
		store_changed(&x[first + i].agc, &x[first + i].agc_changed, clamp_gain((int32_t)sg.gain[i]));
	}
	// Slot 0 gets shutter 0 and gain 0 plus extra_gain, summed in 64 bits before the clamp so that
	// two large values cannot wrap.
	if (split) {
		store_changed(&x[0].shutter, &x[0].shutter_changed, sg.shutter[0]);
		store_changed(&x[0].agc, &x[0].agc_changed,
		              clamp_gain((int64_t)(int32_t)sg.gain[0] + (int32_t)sg.extra_gain));
	}
	store_changed(&x[0].dgain, &x[0].dgain_changed, sg.dgain);
	ch.extra_gain = sg.extra_gain;
	ch.boost_factor = sg.boost_factor;
	// All values are stored before the ratio is recomputed for every HDR channel.
	update_shutter_ratio(s);
	return 0;
}

int cl_customerloop_update_adj_index(int channel)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	cl_channel &ch = s.channel[channel];
	uint32_t agc = ch.aaa.expo[split_exposure_method(ch.info.hdr_method) ? 1 : 0].agc;
	// Integer division: a product of aaa_gain_unit and agc below 786432 leaves the index at 256.
	ch.adj_index = ch.aaa_gain_unit * agc / 786432u + 256u;
	return 0;
}

// The channel argument is ignored, so one factor serves every channel. It takes effect only at the
// next ratio update, as a set_shutter_and_gain call triggers.
int cl_customerloop_set_shutter_correction(int, double factor)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	s.shutter_correction = factor;
	s.shutter_correction_set = 1;
	return 0;
}

// ---------------------------------------------------------------------------
// Settings stored for the frame thread.
// ---------------------------------------------------------------------------
template <typename T>
static int store_pending(int channel, T cl_channel::*field, uint8_t cl_channel::*flag, T value)
{
	// Pointer-to-member parameters let one body serve each setting: value and flag are written
	// together under settings_mu. A second set before the flag is cleared replaces the value.
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	s.channel[channel].*field = value;
	s.channel[channel].*flag = 1;
	return 0;
}

int cl_customerloop_set_sharpness_coring(int channel, uint32_t coring)
{
	return store_pending(channel, &cl_channel::coring, &cl_channel::coring_pending, coring);
}

int cl_customerloop_enable_tone_curve(int channel, int32_t mode)
{
	return store_pending(channel, &cl_channel::tone_curve_mode, &cl_channel::tone_curve_mode_pending,
	                     mode);
}

int cl_customerloop_set_bw_mode(int channel, uint32_t mode)
{
	return store_pending(channel, &cl_channel::bw_mode, &cl_channel::bw_mode_pending, mode);
}

int cl_customerloop_set_brightness(int channel, int32_t value)
{
	return store_pending(channel, &cl_channel::brightness, &cl_channel::brightness_pending, value);
}

int cl_customerloop_set_saturation(int channel, int32_t value)
{
	return store_pending(channel, &cl_channel::saturation, &cl_channel::saturation_pending, value);
}

int cl_customerloop_set_sharpness_level(int channel, int32_t value)
{
	return store_pending(channel, &cl_channel::sharpness_level, &cl_channel::sharpness_level_pending,
	                     value);
}

int cl_customerloop_set_custom_hdr_luma_calc(int channel)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	s.channel[channel].custom_luma_pending = 1;
	return 0;
}

// One global value; the channel argument is ignored. cl_customerloop_get_wb_gains reports it while
// global_dgain_pending is set.
int cl_customerloop_set_global_dgain(int, int32_t dgain)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	s.global_dgain = dgain;
	s.global_dgain_pending = 1;
	return 0;
}

int cl_customerloop_get_bw_mode(int channel, uint32_t *mode)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	*mode = s.channel[channel].bw_mode;
	return 0;
}

int cl_customerloop_get_aaa_state(int channel, uint32_t *state)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	memcpy(state, s.channel[channel].aaa_state, sizeof s.channel[channel].aaa_state);
	return 0;
}

int cl_customerloop_set_aaa_state(int channel, const uint32_t *state)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	// Copies the whole array. A nonzero word 0 makes cl_customerloop_set_shutter_and_gain store
	// nothing.
	memcpy(s.channel[channel].aaa_state, state, sizeof s.channel[channel].aaa_state);
	return 0;
}

int cl_customerloop_get_hdr_mode(int channel, uint32_t *mode)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	*mode = s.channel[channel].aaa_info.hdr_mode;
	return 0;
}

int cl_customerloop_get_hdr_method(int channel, uint32_t *method)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	*method = s.channel[channel].info.hdr_method;
	return 0;
}

// ---------------------------------------------------------------------------
// HDR parameters: refused while the channel runs linear.
// ---------------------------------------------------------------------------
static int hdr_off(const char *fn)
{
	cl_log(LOG_WARNING, "WARNING: %s: HDR is off\n", fn);
	return -1;
}

// Copies expo_num words from `in` through the HDR module's call, and back
// into `out` for a getter.
static int hdr_words(const char *fn, int channel, const uint32_t *in, uint32_t *out,
                     int (*call)(uint32_t *, int), const char *failure)
{
	// A single-exposure setup is refused with -1. At most CL_AAA_EXPOSURES words move. v starts
	// zeroed, so a getter's call starts from zeros.
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	if (s.expo_num == 1)
		return hdr_off(fn);
	uint32_t v[CL_AAA_EXPOSURES] = {};
	uint32_t n = s.expo_num < CL_AAA_EXPOSURES ? s.expo_num : CL_AAA_EXPOSURES;
	if (in)
		memcpy(v, in, n * 4);
	if (call(v, channel) < 0) {
		cl_log(LOG_ERR, failure, fn);
		return -1;
	}
	if (out)
		memcpy(out, v, n * 4);
	return 0;
}

int cl_customerloop_set_hdr_threshold(int channel, const uint32_t *threshold)
{
	// The lambdas capture nothing, so each converts to the plain function pointer hdr_words takes.
	return hdr_words(
	    __func__, channel, threshold, nullptr,
	    [](uint32_t *v, int c) { return img_hdr_set_threshold(v, c); },
	    "ERROR: %s: set hdr threshold failed\n");
}

int cl_customerloop_get_hdr_threshold(int channel, uint32_t *threshold)
{
	return hdr_words(
	    __func__, channel, nullptr, threshold,
	    [](uint32_t *v, int c) { return img_hdr_get_threshold(v, c); },
	    "ERROR: %s: get hdr threshold failed\n");
}

int cl_customerloop_set_hdr_alpha_value(int channel, const uint32_t *alpha)
{
	return hdr_words(
	    __func__, channel, alpha, nullptr,
	    [](uint32_t *v, int c) { return img_hdr_set_alpha_value(v, c); },
	    "ERROR: %s: set hdr alpha failed\n");
}

int cl_customerloop_get_hdr_alpha_value(int channel, uint32_t *alpha)
{
	return hdr_words(
	    __func__, channel, nullptr, alpha,
	    [](uint32_t *v, int c) { return img_hdr_get_alpha_value(v, c); },
	    "ERROR: %s: get hdr alpha failed\n");
}

int cl_customerloop_set_hdr_boost_strength(int channel, const uint32_t *strength)
{
	return hdr_words(
	    __func__, channel, strength, nullptr,
	    [](uint32_t *v, int c) { return img_hdr_set_boost_strength(v, c); },
	    "ERROR: %s: set hdr boost failed\n");
}

int cl_customerloop_get_hdr_blend_config(int channel, uint16_t *blend)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	// A single-exposure setup fails here without the warning the other HDR calls log.
	if (s.expo_num == 1)
		return -1;
	uint32_t pair;
	if (img_hdr_get_blend_config(&pair, channel) < 0) {
		cl_log(LOG_ERR, "ERROR: %s: get hdr blend config failed\n", __func__);
		return -1;
	}
	// The module packs the ratio in the low 16 bits and the boost in the high 16. An expo_num of 0
	// leaves blend[0] and blend[1] unwritten.
	uint16_t ratio = (uint16_t)(pair & 0xffff), boost = (uint16_t)(pair >> 16);
	if (s.expo_num != 0) {
		blend[0] = ratio;
		blend[1] = ratio;
	}
	blend[2] = boost;
	return 0;
}

// ---------------------------------------------------------------------------
// White balance: the user's gains and flow, read every frame.
// ---------------------------------------------------------------------------
int cl_customerloop_set_wb_gains(int, const uint32_t *gains)
{
	// The channel argument is ignored: the user gains and flow are shared by every channel. sizeof
	// user_wb bytes are read from the caller.
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	memcpy(s.user_wb, gains, sizeof s.user_wb);
	return 0;
}

int cl_customerloop_set_awb_flow(int, int32_t flow)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	s.user_wb_flow = (uint32_t)flow;
	return 0;
}

// The image kernel's gains (4096 = 1.0) go back in the record's own scale
// (1024 = 1.0), so that a get followed by a set of the same record changes
// nothing; they go to the caller only, never into the user gains.
static uint32_t kernel_to_record_gain(uint32_t gain)
{
	// Adds 2 before dividing by 4 to round to nearest: 4096 gives 1024 and 4098 gives 1025. The
	// 64-bit sum cannot wrap near UINT32_MAX.
	return (uint32_t)(((uint64_t)gain + 2) / 4);
}

int cl_customerloop_get_wb_gains(int channel, uint32_t *gains)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	img_dsp_wb_gain wb = {};
	img_dsp_mode m = s.main_mode;
	m.ContextId = (uint8_t)channel;
	if (!s.ik_up || vors_img_dsp_get_wb_gain(&m, &wb) < 0) {
		cl_log(LOG_ERR, "ERROR: %s: get wb failed\n", __func__);
		return -1;
	}
	gains[0] = kernel_to_record_gain(wb.GainR);
	gains[1] = kernel_to_record_gain(wb.GainG);
	gains[2] = kernel_to_record_gain(wb.GainB);
	// Word 3 is always 0.
	gains[3] = 0;
	// The global digital gain in effect: the one set through the API, or
	// the one the last frame applied.
	gains[4] = s.global_dgain_pending ? (uint32_t)s.global_dgain : s.applied_dgain[channel];
	return 0;
}

int cl_customerloop_get_sensor_wb_gains(int channel, uint32_t *gains)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	uint32_t ratio[3];
	// The three ratios come from the HAL through the /dev/qvd descriptor and are copied out
	// unchanged.
	if (hal_get_dgain_ratio(s.qvd_fd, ratio, channel) < 0) {
		cl_log(LOG_ERR, "ERROR: %s: get sensor wb failed\n", __func__);
		return -1;
	}
	memcpy(gains, ratio, sizeof ratio);
	return 0;
}

// ---------------------------------------------------------------------------
// Contrast enhancement.
// ---------------------------------------------------------------------------
#define CE_WORDS 27

// Block byte of each record word.
static const uint8_t ce_word_byte[CE_WORDS] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 14, 15,
                                               18, 12, 16, 13, 17, 19, 22, 23, 26, 20, 24, 21, 25};

// ce_word_byte is a permutation of 0 to 26, so each of the first 27 block bytes comes from exactly
// one record word's low byte. Record bytes 108-171 become block bytes 27-90, and bytes 172-683
// become 94-605. The words at 684 and 688 become bytes 91 and 92, and block byte 93 is not
// written.
void cl_ce_record_to_block(const uint8_t *record, uint8_t *block)
{
	for (int w = 0; w < CE_WORDS; w++) {
		uint32_t v;
		memcpy(&v, record + 4 * w, 4);
		block[ce_word_byte[w]] = (uint8_t)v;
	}
	memcpy(block + 27, record + 108, 64);
	uint32_t v;
	memcpy(&v, record + 684, 4);
	block[91] = (uint8_t)v;
	memcpy(&v, record + 688, 4);
	block[92] = (uint8_t)v;
	memcpy(block + 94, record + 172, 512);
}

// Inverse of cl_ce_record_to_block: every record byte from 0 to 691 is written, each mapped byte
// zero-extended to its word. Block byte 93 is not read.
void cl_ce_block_to_record(const uint8_t *block, uint8_t *record)
{
	for (int w = 0; w < CE_WORDS; w++) {
		uint32_t v = block[ce_word_byte[w]];
		memcpy(record + 4 * w, &v, 4);
	}
	memcpy(record + 108, block + 27, 64);
	uint32_t v = block[91];
	memcpy(record + 684, &v, 4);
	v = block[92];
	memcpy(record + 688, &v, 4);
	memcpy(record + 172, block + 94, 512);
}

int cl_customerloop_set_ce_config(int channel, const uint8_t *record)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	// Word 0's low byte lands in block byte 0, which cl_customerloop_get_ce_config later reports
	// as the enable.
	cl_ce_record_to_block(record, s.channel[channel].ce_block);
	s.channel[channel].ce_pending = 1;
	return 0;
}

// ---------------------------------------------------------------------------
// Curves, scales and levels waiting for the frame thread.
// ---------------------------------------------------------------------------
int cl_customerloop_set_tone_curve(int channel, const uint16_t *curve)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	cl_channel &ch = s.channel[channel];
	// The same curve goes into every colour; the getter returns colour 1.
	for (auto &colour : ch.tone_curve)
		memcpy(colour, curve, sizeof colour);
	ch.tone_curve_pending = 1;
	return 0;
}

// Under the mutex, so that a caller racing a set reads the old curve or the
// new one, never half of each.
int cl_customerloop_get_tone_curve(int channel, uint16_t *curve)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	memcpy(curve, s.channel[channel].tone_curve[1], sizeof s.channel[channel].tone_curve[1]);
	return 0;
}

int cl_customerloop_set_tc_curve(int channel, const uint32_t *curve)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	cl_channel &ch = s.channel[channel];
	// 768 words are taken as three 256-entry curves, each word cut to 16 bits.
	for (int c = 0; c < 3; c++)
		for (int i = 0; i < 256; i++)
			ch.tone_curve[c][i] = (uint16_t)curve[c * 256 + i];
	ch.tone_curve_pending = 1;
	return 0;
}

int cl_customerloop_set_chroma_scale(int channel, const uint32_t *record)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	cl_channel &ch = s.channel[channel];
	ch.chroma_enable = record[0];
	// A zero enable keeps the previous gains but still raises the pending flag.
	if (record[0])
		for (int i = 0; i < 128; i++)
			ch.chroma_gain[i] = (uint16_t)record[1 + i];
	ch.chroma_pending = 1;
	return 0;
}

int cl_customerloop_set_local_exposure(int channel, const uint32_t *record)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	cl_channel &ch = s.channel[channel];
	// The flag and the enable byte are stored first. The five parameters and the 256-entry curve
	// are read only when enabled; otherwise the old ones stay.
	ch.le_pending = 1;
	ch.le_params[0] = (uint8_t)record[0];
	if (!record[0])
		return 0;
	for (int i = 1; i < 6; i++)
		ch.le_params[i] = (uint8_t)record[i];
	for (int i = 0; i < 256; i++)
		ch.le_curve[i] = (uint16_t)record[6 + i];
	return 0;
}

// Linear channels keep their levels in words 1 to 4, HDR ones in 9 to 12.
int cl_customerloop_set_black_level(int channel, const uint32_t *record)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	cl_channel &ch = s.channel[channel];
	ch.black_level_pending = 1;
	ch.black_level_hdr_pending = 1;
	// Mirrors the getter: words 1-4 for a single exposure outside hdr_mode 15, else words 9-12.
	// Both pending flags are raised in either case.
	int first = ch.aaa_info.hdr_mode != 15 && s.expo_num == 1 ? 1 : 9;
	for (int i = 0; i < 4; i++)
		ch.black_level[i] = (uint16_t)record[first + i];
	return 0;
}

int cl_customerloop_set_hdr_alpha_table(int channel, const uint32_t *record)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	// The table is shared by all channels, and only the pending flag is per channel. Record words
	// 0 and 1 are not read, and each of words 2-129 keeps its low byte.
	for (int i = 0; i < 128; i++)
		s.alpha_table[i] = (uint8_t)record[2 + i];
	s.channel[channel].alpha_table_pending = 1;
	return 0;
}

// ---------------------------------------------------------------------------
// External HDR tables, handed to the HDR module at once.
// ---------------------------------------------------------------------------
static int set_extern(const char *fn, int channel, const uint8_t *record, hdr_extern_table cl_channel::*slot,
                      int (*call)(const hdr_extern_table *, int), const char *failure)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	if (s.expo_num == 1)
		return hdr_off(fn);
	// The record is kept in the channel's slot before the module is called and stays even when the
	// call fails. cl_customerloop_get_hdr_extern_lut returns that stored copy rather than asking
	// the module.
	hdr_extern_table *t = &(s.channel[channel].*slot);
	memcpy(t, record, LIBCL_HDR_TABLE_RECORD_SIZE);
	if (call(t, channel) < 0) {
		cl_log(LOG_ERR, failure, fn);
		return -1;
	}
	return 0;
}

int cl_customerloop_set_hdr_extern_lut(int channel, const uint8_t *record)
{
	return set_extern(__func__, channel, record, &cl_channel::extern_lut, img_hdr_set_extern_lut,
	                  "ERROR: %s: Failed to set external LUT values!\n\n");
}

int cl_customerloop_set_hdr_extern_drc(int channel, const uint8_t *record)
{
	return set_extern(__func__, channel, record, &cl_channel::extern_drc, img_hdr_set_extern_drc,
	                  "ERROR: %s: Failed to set external DRC values!\n\n");
}

int cl_customerloop_get_hdr_extern_lut(int channel, uint8_t *record)
{
	customerloop_state &s = cl_state();
	std::lock_guard<std::mutex> lk(s.settings_mu);
	if (s.expo_num == 1)
		return hdr_off(__func__);
	memcpy(record, &s.channel[channel].extern_lut, LIBCL_HDR_TABLE_RECORD_SIZE);
	return 0;
}
