// The colour-correction files the camera library reads at prepare (the
// register table "/lib/firmware/reg.bin" and each VIN's four 3D tables),
// through the loader that hands them to the filter pipeline and the image
// kernel, and now and then a configuration built and posted from them.
// The image kernel runs over the simulated region and recording driver hook
// of its tests. The files start as the neutral ones of the project's tool.
//
// Input: a byte of flags (bit 0 HDR tables, bit 1 two VINs, bit 2 build
// and post), then patches, each: a file (byte: 0 the register table, 1-8
// VIN (f-1)/4's table (f-1)%4+1; bit 7 cuts the file at the offset instead),
// an offset (u32, wrapped to the file's size), a length (u16) and the
// bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cl_log.h"
#include "cl_tuning.h"
#include "fuzz_root.h"
#include "ik_test_support.h"
#include "img_adj_filter.h"
#include "img_dsp.h"
#include "qvd_ioctl.h"

namespace
{

const int fake_fd = 5;
fuzz::Root *root;
// One context: a second VIN's tables reach the filter pipeline and are
// refused by the image kernel, as on a board set up for one.
std::vector<img_dsp_pipe_info> pipes = {{0, 1, 1, 1, 0}};

const char *const sensor = "ov2718";

struct File {
	std::string name;
	std::vector<uint8_t> neutral[2]; // plain, HDR
};
std::vector<File> files;

std::vector<uint8_t> slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string table_name(int vin, int k, bool hdr)
{
	char name[128];
	snprintf(name, sizeof name, "%s_0%d_3D%s.bin", sensor, k, hdr ? "_hdr" : "");
	(void)vin;
	return name;
}

img_dsp_mode mode_of(uint32_t context)
{
	img_dsp_mode m{};
	m.Pipe = 0;
	m.AlgoMode = 1;
	m.ContextId = (uint8_t)context;
	m.BatchId = IMG_DSP_BATCH_NONE;
	m.ConfigId = 0;
	return m;
}

void quiet(int, const char *) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	static fuzz::Root r("fuzz-cc");
	root = &r;
	root->mkdirs("/lib/firmware");
	std::string command =
	    std::string(CL_MAKE_CC_BINS) + " '" + root->at("/lib/firmware") + "' >/dev/null";
	if (system(command.c_str()) != 0)
		abort();
	cl_set_log_fn(quiet);

	File reg;
	reg.name = "reg.bin";
	reg.neutral[0] = reg.neutral[1] = slurp(root->at("/lib/firmware/reg.bin"));
	files.push_back(reg);
	for (int vin = 0; vin < 2; vin++)
		for (int k = 1; k <= CL_CC_3D_TABLES; k++) {
			File t;
			t.name = table_name(vin, k, false);
			t.neutral[0] = slurp(root->at("/lib/firmware/" + table_name(vin, k, false)));
			t.neutral[1] = slurp(root->at("/lib/firmware/" + table_name(vin, k, true)));
			files.push_back(t);
		}

	iktest::RecordingIoctl::reset();
	iktest::register_host_functions();
	static img_dsp_arch_info arch = iktest::make_arch(pipes, 1);
	static iktest::SimRegion *region = iktest::init_arch_in_region(arch);
	if (!region)
		abort();
	img_dsp_ctx_id cid{0, 0, {}};
	if (vors_img_dsp_init_ctx(0, &cid, &cid) != 0)
		abort();
	img_dsp_cfg_id id{0, 0, {}};
	if (vors_img_dsp_init_cfg(&id, DSP_IMG_CORE_ALGO_MODE_LISO) != 0)
		abort();
	img_dsp_mode m = mode_of(0);
	img_dsp_size_info si{};
	si.width_in = si.main_out_width = 1920;
	si.height_in = si.main_out_height = 1080;
	if (vors_img_dsp_set_size_info(&m, &si) != 0)
		abort();
	iktest::RecordingIoctl::payload_size = sizeof(qvd_multi_chan_cfg);
	img_adj_set_channel_count(2);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return -1;
	const bool hdr = data[0] & 1;
	const int vins = (data[0] & 2) ? 2 : 1;
	// This input's files: the neutral ones, patched or cut.
	std::vector<std::vector<uint8_t>> bytes;
	for (const File &f : files)
		bytes.push_back(f.neutral[hdr ? 1 : 0]);
	const uint8_t *p = data + 1;
	size_t left = size - 1;
	while (left >= 7) {
		uint8_t which = p[0];
		uint32_t offset;
		uint16_t length;
		memcpy(&offset, p + 1, 4);
		memcpy(&length, p + 5, 2);
		p += 7;
		left -= 7;
		std::vector<uint8_t> &b = bytes[(which & 0x7F) % files.size()];
		if (b.empty())
			continue;
		offset %= b.size();
		if (which & 0x80) {
			b.resize(offset);
			continue;
		}
		size_t n = length < left ? length : left;
		if (n > b.size() - offset)
			n = b.size() - offset;
		memcpy(b.data() + offset, p, n);
		p += n;
		left -= n;
	}
	// The VINs' tables lie in one set of files; the second VIN reads the
	// same names, so both see what the input made of them.
	root->write("/lib/firmware/reg.bin", bytes[0].data(), bytes[0].size());
	for (int k = 1; k <= CL_CC_3D_TABLES; k++) {
		const std::vector<uint8_t> &b = bytes[k];
		root->write("/lib/firmware/" + table_name(0, k, hdr), b.data(), b.size());
	}
	img_dsp_mode mode = mode_of(0);
	if (cl_load_bins(fake_fd, sensor, vins, hdr, &mode) && (data[0] & 4)) {
		img_dsp_mode m = mode_of(0);
		vors_img_dsp_post_exe_cfg(fake_fd, &m);
	}
	return 0;
}
