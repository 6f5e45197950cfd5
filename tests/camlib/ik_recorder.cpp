/* The recording image kernel (see ik_recorder.h). */
#include "ik_recorder.h"

namespace ikrec
{

// Every call recorded since the last reset, in call order. Only record appends to it; calls, names
// and count only read it.
static std::vector<Call> log;
// The 1-based position in log of the call that answers -1. Record compares after its push, so log
// then holds at least one call and 0 never matches, meaning no failure.
static size_t fail_at;
// The block the contrast-enhance getter copies out. The contrast-enhance setter only logs and
// never writes it, so a test fills it through contrast_enhance().
static img_dsp_contrast_enhance ce;
// The final-sharpen coring and white-balance gains work the same way. Each setter stores into its
// block on success and the matching getter copies it out, so a set followed by a get round-trips.
static img_dsp_sharpen_coring coring;
static img_dsp_wb_gain wb;

// Empties the log, cancels any fail_nth request and zeroes all three answer blocks, so a test that
// never fills them gets all-zero answers from the getters.
void reset()
{
	log.clear();
	fail_at = 0;
	memset(&ce, 0, sizeof ce);
	memset(&coring, 0, sizeof coring);
	memset(&wb, 0, sizeof wb);
}

const std::vector<Call> &calls()
{
	return log;
}

// Copies the names in log order, so a whole call sequence can be compared at once.
std::vector<std::string> names()
{
	std::vector<std::string> n;
	for (const Call &c : log)
		n.push_back(c.name);
	return n;
}

// Adds each comparison's bool as 0 or 1. For a log of set_wb_gain, get_wb_gain, set_wb_gain,
// count("vors_img_dsp_set_wb_gain") is 2.
size_t count(const std::string &name)
{
	size_t n = 0;
	for (const Call &c : log)
		n += c.name == name;
	return n;
}

// Takes effect on the record call whose push makes the log n long; reset puts it back to 0.
void fail_nth(size_t n)
{
	fail_at = n;
}

// Returned by reference so a test can fill the block before the code under test reads it through
// the getter.
img_dsp_contrast_enhance &contrast_enhance()
{
	return ce;
}

img_dsp_sharpen_coring &sharpen_coring()
{
	return coring;
}
img_dsp_wb_gain &wb_gain()
{
	return wb;
}

// Logs one entry call and then decides its answer. It copies the mode record, size bytes of the
// block and table_size bytes at table_addr into a Call and appends it. It answers -1 if the log
// has just reached fail_at. With fail_nth(3) the first two calls answer 0, the third answers -1
// and is still logged, and later ones answer 0.
static int record(const char *name, int fd, const img_dsp_mode *mode, int index, const void *block,
                  size_t size, uint64_t table_addr = 0, size_t table_size = 0)
{
	Call c;
	c.name = name;
	c.fd = fd;
	// A null mode is logged as an all-zero record, not left unset.
	memset(&c.mode, 0, sizeof c.mode);
	if (mode)
		c.mode = *mode;
	c.index = index;
	// A null block is logged as an empty vector and size is then ignored.
	if (block)
		c.block.assign((const uint8_t *)block, (const uint8_t *)block + size);
	// The table address is a 64-bit integer field of the block turned back into a host pointer. A
	// zero address, which is what the wrappers pass for a null block, logs an empty table.
	if (table_addr) {
		const uint8_t *t = (const uint8_t *)(uintptr_t)table_addr;
		c.table.assign(t, t + table_size);
	}
	log.push_back(c);
	// The comparison comes after the push, so n counts the failing call itself.
	return log.size() == fail_at ? -1 : 0;
}

} // namespace ikrec

using ikrec::record;

// Defines __wrap_<entry> for entries that take a block and a blending or exposure index. Under the
// linker's --wrap option the library's call to <entry> resolves here. The logged name is the
// entry's own name, without the prefix.
#define INDEXED(entry, type)                                                                                 \
	extern "C" int __wrap_##entry(int fd, const img_dsp_mode *mode, type *b, int32_t index)              \
	{                                                                                                    \
		return record(#entry, fd, mode, index, b, sizeof *b);                                        \
	}

// Entries without an index log -1 in its place.
extern "C" int __wrap_vors_img_dsp_set_static_black_level(int fd, const img_dsp_mode *mode,
                                                          img_dsp_static_black_level *b)
{
	return record("vors_img_dsp_set_static_black_level", fd, mode, -1, b, sizeof *b);
}

INDEXED(vors_img_dsp_set_hdr_alpha_calc_cfg, img_dsp_hdr_alpha_calc_cfg)
INDEXED(vors_img_dsp_set_hdr_alpha_calc_thresh, img_dsp_hdr_alpha_calc_thresh)
INDEXED(vors_img_dsp_set_hds_alpha_calc_thresh, img_dsp_hdr_alpha_calc_thresh)
INDEXED(vors_img_dsp_set_amp_linearization_blend, img_dsp_amp_linearization_blend)
INDEXED(vors_img_dsp_set_front_end_wb_gain, img_dsp_front_end_wb_gain)
INDEXED(vors_img_dsp_set_hdr_dgain_saturation_level, img_dsp_hdr_dgain_saturation_level)

extern "C" int __wrap_vors_img_dsp_set_hdr_alpha_calc_alpha(int fd, const img_dsp_mode *mode,
                                                            img_dsp_hdr_alpha_calc_alpha *b, int32_t index)
{
	// The block carries the alpha table's address. IMG_DSP_HDR_ALPHA_TABLE_SIZE bytes behind it
	// are logged, and none for a null block.
	return record("vors_img_dsp_set_hdr_alpha_calc_alpha", fd, mode, index, b, sizeof *b,
	              b ? b->alpha_table_addr : 0, IMG_DSP_HDR_ALPHA_TABLE_SIZE);
}

extern "C" int __wrap_vors_img_dsp_set_amp_linearization(int fd, const img_dsp_mode *mode,
                                                         img_dsp_amp_linearization *b, int32_t index)
{
	// The LUT holds IMG_DSP_AMP_LINEAR_ENTRIES 16-bit values, hence twice that many bytes.
	// Call::table16 reads them back as values.
	return record("vors_img_dsp_set_amp_linearization", fd, mode, index, b, sizeof *b,
	              b ? b->lut_addr : 0, IMG_DSP_AMP_LINEAR_ENTRIES * 2);
}

extern "C" int __wrap_vors_img_dsp_set_amp_linearization_hds(int fd, const img_dsp_mode *mode,
                                                             img_dsp_amp_linearization *b, int32_t index)
{
	// Same LUT layout as the non-HDS entry, logged under its own name.
	return record("vors_img_dsp_set_amp_linearization_hds", fd, mode, index, b, sizeof *b,
	              b ? b->lut_addr : 0, IMG_DSP_AMP_LINEAR_ENTRIES * 2);
}

extern "C" int __wrap_vors_img_dsp_set_hdr_raw_offset(int fd, const img_dsp_mode *mode,
                                                      img_dsp_hdr_raw_offset *b)
{
	return record("vors_img_dsp_set_hdr_raw_offset", fd, mode, -1, b, sizeof *b);
}

extern "C" int __wrap_vors_img_dsp_set_hdr_blending_info(int fd, const img_dsp_mode *mode,
                                                         img_dsp_hdr_blending_info *b)
{
	return record("vors_img_dsp_set_hdr_blending_info", fd, mode, -1, b, sizeof *b);
}

extern "C" int __wrap_vors_img_dsp_set_hdr_video_post_proc(int fd, const img_dsp_mode *mode)
{
	// This entry takes no block, so only the fd and mode are logged.
	return record("vors_img_dsp_set_hdr_video_post_proc", fd, mode, -1, nullptr, 0);
}

extern "C" int __wrap_vors_img_dsp_get_contrast_enhance(const img_dsp_mode *mode,
                                                        img_dsp_contrast_enhance *out)
{
	// Getters have no fd, so -1 is logged. The stored block is copied out only when this call was
	// not made to fail, so an injected failure leaves out as the caller had it.
	int rc = record("vors_img_dsp_get_contrast_enhance", -1, mode, -1, nullptr, 0);
	if (rc == 0 && out)
		*out = ikrec::contrast_enhance();
	return rc;
}

extern "C" int __wrap_vors_img_dsp_set_contrast_enhance(int fd, const img_dsp_mode *mode,
                                                        img_dsp_contrast_enhance *b)
{
	// Logged only: the getter keeps answering whatever contrast_enhance() holds.
	return record("vors_img_dsp_set_contrast_enhance", fd, mode, -1, b, sizeof *b);
}

/* The camera library's frame thread: what it sets per channel. */
#define PLAIN(entry, type)                                                                                   \
	extern "C" int __wrap_##entry(int fd, const img_dsp_mode *mode, type *b)                             \
	{                                                                                                    \
		return record(#entry, fd, mode, -1, b, sizeof *b);                                           \
	}

extern "C" int __wrap_vors_img_dsp_set_wb_gain(int fd, const img_dsp_mode *mode, img_dsp_wb_gain *b)
{
	// Stored only on success, so a set made to fail leaves the getter answering the previous
	// gains.
	int rc = record("vors_img_dsp_set_wb_gain", fd, mode, -1, b, sizeof *b);
	if (rc == 0 && b)
		ikrec::wb_gain() = *b;
	return rc;
}

extern "C" int __wrap_vors_img_dsp_get_wb_gain(const img_dsp_mode *mode, img_dsp_wb_gain *out)
{
	int rc = record("vors_img_dsp_get_wb_gain", -1, mode, -1, nullptr, 0);
	if (rc == 0 && out)
		*out = ikrec::wb_gain();
	return rc;
}
PLAIN(vors_img_dsp_set_tone_curve, img_dsp_tone_curve)
PLAIN(vors_img_dsp_set_chroma_scale, img_dsp_chroma_scale)
PLAIN(vors_img_dsp_set_local_exposure, img_dsp_local_exposure)
INDEXED(vors_img_dsp_set_hdr_static_black_level, img_dsp_static_black_level)

extern "C" int __wrap_vors_img_dsp_get_final_sharpen_noise_sharpen_coring(const img_dsp_mode *mode,
                                                                          img_dsp_sharpen_coring *out)
{
	// Answers with what the last successful setter call stored, or with what a test wrote through
	// sharpen_coring() since then.
	int rc = record("vors_img_dsp_get_final_sharpen_noise_sharpen_coring", -1, mode, -1, nullptr, 0);
	if (rc == 0 && out)
		*out = ikrec::sharpen_coring();
	return rc;
}

extern "C" int __wrap_vors_img_dsp_set_final_sharpen_noise_sharpen_coring(int fd, const img_dsp_mode *mode,
                                                                          img_dsp_sharpen_coring *b)
{
	// As with the white-balance gains, a failed set stores nothing.
	int rc = record("vors_img_dsp_set_final_sharpen_noise_sharpen_coring", fd, mode, -1, b, sizeof *b);
	if (rc == 0 && b)
		ikrec::sharpen_coring() = *b;
	return rc;
}

/* The table is the four planes from the first one's address on. */
extern "C" int __wrap_vors_img_dsp_set_vignette_compensation_bypass(int fd, const img_dsp_mode *mode,
                                                                    img_dsp_vignette_bypass *b)
{
	// The vignette table is logged from p_red_gain on as one fixed 8712-byte span, covering the
	// four planes named above. Nothing is logged for a null block.
	return record("vors_img_dsp_set_vignette_compensation_bypass", fd, mode, -1, b, sizeof *b,
	              b ? (uint64_t)(uintptr_t)b->p_red_gain : 0, 8712);
}
