// The sensor's compressed defect-pixel map as it lies on the device, through
// the decompressor that start-up runs on it: any file must unpack or be
// refused, and a refused one must leave the map that was there before.
//
// The decompressor walks every cell of a map of the header's size; maps
// above a million cells are left to the unit tests,
// so that fuzzing spends its time on the codes and not on clearing memory.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/dpc.h"
#include "fuzz_root.h"

namespace
{

fuzz::Root *root;

// The map an earlier start-up left; a refused input must not touch it.
const char kOldMap[] = "old map";

const uint64_t kMostCells = 1u << 20;

uint16_t le16(const uint8_t *at)
{
	return (uint16_t)(at[0] | at[1] << 8);
}

std::string contents(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	static fuzz::Root r("fuzz-dpc");
	root = &r;
	root->mkdirs("/in");
	root->mkdirs("/out");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size >= 10 && (uint64_t)(le16(data + 4) + 3) * (le16(data + 8) + 3) > kMostCells)
		return -1;
	const std::string in = root->at("/in/dpc.dat.comp");
	const std::string out = root->at("/out/dpc.dat");
	root->write("/in/dpc.dat.comp", data, size);
	root->write("/out/dpc.dat", kOldMap);
	if (!decompress_dpc(in.c_str(), out.c_str()) && contents(out) != kOldMap)
		abort();
	return 0;
}
