// The image kernel's amalgam files (a table of contents, then a
// configuration and its tables at the offsets it records) through the
// readers that split one into per-table files, in both layouts, and the
// readers of saved hardware blocks. Any file must be split or refused
// without reading past what was read.
//
// Input: byte 0 chooses the reader (0 basic split, 1 advanced split, 2 the
// advanced main part, 3 a video-MCTF block, 4 a final-sharpen block; the
// rest: the basic split); the rest is the file.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fuzz_root.h"
#include "img_dsp.h"

namespace
{

fuzz::Root *root;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	static fuzz::Root r("fuzz-amalgam");
	root = &r;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return -1;
	const std::string prefix = root->at("/am");
	const std::string file = prefix + "_isocfg.bin";
	root->write("/am_isocfg.bin", data + 1, size - 1);
	switch (data[0]) {
	case 1:
		vors_img_dsp_adv_low_iso_amalgam_data_separate(prefix.c_str());
		break;
	case 2:
		parse_adv_isocfg(file.c_str());
		break;
	case 3:
		parse_mctf(file.c_str());
		break;
	case 4:
		parse_final_sharp(file.c_str());
		break;
	default:
		vors_img_dsp_low_iso_amalgam_data_separate(prefix.c_str());
		break;
	}
	return 0;
}
