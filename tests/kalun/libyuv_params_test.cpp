// The pre-processing unit's image parameters: what a load describes and
// every refusal, word for word.
#include <gtest/gtest.h>

#include "kalun/backendunit/libyuv_unit.h"
#include "test_util.h"

namespace
{

using kalun::ParameterMap;
using kalun::TensorMetadata;
using kalun::backendunit::CropInfo;
using kalun::backendunit::ImageFormat;
using kalun::backendunit::LibYuv;
using kalun::backendunit::parseCrop;
using kalun::test::thrownText;
using Ints = std::vector<int64_t>;

// The refusal messages print this bound as text; it is excluded, since the accepted table takes
// 2147483646 and the refusals reject 2147483647.
const std::string kLimit = "2147483647";

std::string unrecognised(const std::string &key)
{
	// Builds the exact refusal for a key the unit does not know, with the key quoted, so each
	// table row can name the key it added.
	return "There are keys in the parameter map that this backend does not recognize (e.g. \"" + key +
	       "\"). Please refer to the documentation for this particular backend.";
}

// The load of the worked example: a 32x16 NV12 input, a 16x8 RGB output.
ParameterMap workedLoad()
{
	// The base of most cases below: the expected sizes in the first test are derived from these
	// four keys alone.
	return {{"image.input.size", Ints{32, 16}},
	        {"image.input.format", std::string("nv12")},
	        {"image.output.size", Ints{16, 8}},
	        {"image.output.format", std::string("rgb-interleaved")}};
}

// Both helpers take the map by value, so a shared base stays untouched and calls can be nested;
// operator[] replaces a key that is already there.
ParameterMap with(ParameterMap params, const std::string &key, kalun::ParameterValue value)
{
	params[key] = std::move(value);
	return params;
}

ParameterMap without(ParameterMap params, const std::string &key)
{
	params.erase(key);
	return params;
}

// Every image is expected with data type 3, whatever its format; the other five fields vary by
// case.
void expectDescription(const TensorMetadata &t, int32_t layout, std::vector<size_t> dims,
                       std::vector<size_t> pitches, uint64_t byteSize, const std::string &name)
{
	EXPECT_EQ(t.getDataType(), 3);
	EXPECT_EQ(t.getLayout(), layout);
	EXPECT_EQ(t.getDims(), dims);
	EXPECT_EQ(t.getPitches(), pitches);
	EXPECT_EQ(t.getByteSize(), byteSize);
	EXPECT_EQ(t.getName(), name);
}

// Each test gets its own unit, so model ids used in one test cannot clash with those of another.
class LibYuvLoad : public ::testing::Test
{
      protected:
	LibYuv unit;
};

TEST_F(LibYuvLoad, WorkedLoadDescribesBothImages)
{
	// An empty span stands for "no model data", which this unit requires.
	const auto [inputs, outputs] = unit.loadModelVirtual({}, 1, workedLoad());
	ASSERT_EQ(inputs.size(), 1u);
	ASSERT_EQ(outputs.size(), 1u);
	// NV12 at 32x16 with the natural row pitch of 32: one luma plane of 32*16 = 512 bytes plus
	// half that again for interleaved chroma gives 768.
	expectDescription(inputs[0], 4, {3, 16, 32}, {768, 512, 32}, 768, "YUV420SP");
	// Interleaved RGB at 16x8: one row is 16*3 = 48 bytes, and eight rows make 384, which is both
	// the outermost pitch and the byte size.
	expectDescription(outputs[0], 2, {1, 8, 16, 3}, {384, 384, 48, 3}, 384, "RGB_INTERLEAVED");
	EXPECT_EQ(unit.getNameAndChipId(), std::make_pair(std::string("cpu-proc"), 11));
	EXPECT_EQ(unit.getMinModelFormatVersion(), -1);
}

// A row pitch larger than the width pads every row, and the planar output puts the channel
// dimension ahead of height and width.
TEST_F(LibYuvLoad, PaddedPitchesAndPlanarOutput)
{
	ParameterMap params = workedLoad();
	params["image.input.row-pitch"] = int64_t{40};
	params["image.output.format"] = std::string("rgb-planar");
	params["image.output.row-pitch"] = int64_t{20};
	const auto [inputs, outputs] = unit.loadModelVirtual({}, 1, params);
	// With an input pitch of 40, the luma plane is 40*16 = 640 bytes, and 1.5 times that is 960.
	expectDescription(inputs[0], 4, {3, 16, 32}, {960, 640, 40}, 960, "YUV420SP");
	// With an output pitch of 20, each colour plane is 20*8 = 160 bytes, and three planes make
	// 480.
	expectDescription(outputs[0], 3, {1, 3, 8, 16}, {480, 480, 160, 20}, 480, "RGB_PLANAR");

	// validateImageParams is static, so the parsed context can be checked without loading. It
	// records that a pitch was given as well as the pitch itself.
	const LibYuv::Context c = LibYuv::validateImageParams(params);
	EXPECT_TRUE(c.input.rowPitchGiven);
	EXPECT_EQ(c.input.rowPitch, 40u);
	EXPECT_EQ(c.output.format, ImageFormat::RGB_PLANAR);
	EXPECT_EQ(c.output.byteSize(), 480u);
}

TEST_F(LibYuvLoad, RefusalsNameTheirCause)
{
	const ParameterMap base = workedLoad();
	// RGB-interleaved input converted to NV12 output; the planar cases below start from this map
	// or from planarIn.
	const ParameterMap rgbIn = with(with(base, "image.input.format", std::string("rgb-interleaved")),
	                                "image.output.format", std::string("nv12"));
	const ParameterMap planarIn = with(base, "image.input.format", std::string("rgb-planar"));
	struct Case {
		const char *what;
		ParameterMap params;
		std::string message;
	};
	const Case cases[] = {
	    {"crop at load", with(base, "image.input.crop", Ints{0, 0, 2, 2}),
	     unrecognised("image.input.crop")},
	    {"unknown key", with(base, "image.input.colour", std::string("x")),
	     unrecognised("image.input.colour")},
	    {"no input size", without(base, "image.input.size"),
	     "input image size key not found in the parameter map"},
	    {"size as text", with(base, "image.input.size", std::string("32x16")),
	     "input image size is not an int array"},
	    {"three sizes", with(base, "image.output.size", Ints{16, 8, 1}),
	     "output image size must be int array with size 2 (got 3)"},
	    {"zero width", with(base, "image.input.size", Ints{0, 16}),
	     "input image width must be positive integer smaller than " + kLimit + " (got 0)"},
	    {"negative width", with(base, "image.output.size", Ints{-2, 8}),
	     "output image width must be positive integer smaller than " + kLimit + " (got -2)"},
	    {"height at limit", with(base, "image.input.size", Ints{32, 2147483647}),
	     "input image height must be positive integer smaller than " + kLimit + " (got 2147483647)"},
	    {"no format", without(base, "image.output.format"),
	     "output image format key not found in parameter map"},
	    {"format as number", with(base, "image.input.format", int64_t{12}),
	     "input image format is not a string"},
	    {"format case", with(base, "image.input.format", std::string("NV12")),
	     "Unsupported img format (NV12)"},
	    {"pitch as array", with(base, "image.input.row-pitch", Ints{32}),
	     "input row-pitch is not an int"},
	    {"pitch one below width", with(base, "image.input.row-pitch", int64_t{31}),
	     "input image row pitch must be positive integer, larger than image width and smaller "
	     "than " +
	         kLimit + " (got 31)"},
	    {"pitch below width", with(base, "image.input.row-pitch", int64_t{30}),
	     "input image row pitch must be positive integer, larger than image width and smaller "
	     "than " +
	         kLimit + " (got 30)"},
	    {"zero pitch", with(base, "image.input.row-pitch", int64_t{0}),
	     "input image row pitch must be positive integer, larger than image width and smaller "
	     "than " +
	         kLimit + " (got 0)"},
	    {"pitch at limit", with(base, "image.input.row-pitch", int64_t{2147483647}),
	     "input image row pitch must be positive integer, larger than image width and smaller "
	     "than " +
	         kLimit + " (got 2147483647)"},
	    // A row of 16 RGB pixels needs 48 bytes.
	    {"rgb pitch of pixels", with(base, "image.output.row-pitch", int64_t{32}),
	     "output image row pitch must be positive integer, at least 3 times image width and "
	     "smaller than " +
	         kLimit + " (got 32)"},
	    {"rgb pitch one below its row", with(base, "image.output.row-pitch", int64_t{47}),
	     "output image row pitch must be positive integer, at least 3 times image width and "
	     "smaller than " +
	         kLimit + " (got 47)"},
	    {"rgb natural pitch past limit", with(base, "image.output.size", Ints{1000000000, 8}),
	     "output image row pitch must be positive integer, at least 3 times image width and "
	     "smaller than " +
	         kLimit + " (got 3000000000)"},
	    {"odd height first", with(base, "image.input.size", Ints{33, 17}),
	     "Input height is not a multiple of 2"},
	    {"odd width", with(base, "image.input.size", Ints{33, 16}), "Input width is not a multiple of 2"},
	    // One pixel is a positive size: only its oddness refuses it.
	    {"width 1", with(base, "image.input.size", Ints{1, 16}), "Input width is not a multiple of 2"},
	    {"height 1", with(base, "image.output.size", Ints{16, 1}),
	     "Output height is not a multiple of 2"},
	    {"odd input pitch", with(base, "image.input.row-pitch", int64_t{35}),
	     "Input row pitch is not a multiple of 2"},
	    {"odd output height", with(base, "image.output.size", Ints{16, 9}),
	     "Output height is not a multiple of 2"},
	    {"odd output width", with(base, "image.output.size", Ints{15, 8}),
	     "Output width is not a multiple of 2"},
	    {"odd output pitch", with(base, "image.output.row-pitch", int64_t{49}),
	     "Output row pitch is not a multiple of 2"},
	    {"rgb to planar", with(rgbIn, "image.output.format", std::string("rgb-planar")),
	     "rgb-planar is only supported as output format when nv12 is used as input format"},
	    {"planar to planar", with(planarIn, "image.output.format", std::string("rgb-planar")),
	     "rgb-planar is only supported as output format when nv12 is used as input format"},
	    {"planar resized", planarIn,
	     "rgb-planar to rgb-interleaved requires same input resolution as output resolution"},
	    {"planar, same width", with(planarIn, "image.output.size", Ints{32, 8}),
	     "rgb-planar to rgb-interleaved requires same input resolution as output resolution"},
	    {"planar, same height", with(planarIn, "image.output.size", Ints{16, 16}),
	     "rgb-planar to rgb-interleaved requires same input resolution as output resolution"},
	    {"planar to nv12", with(planarIn, "image.output.format", std::string("nv12")),
	     "Unknown color format in libyuv backend"},
	};
	// Each case loads under a new id from 101 upward, so the delete check looks for exactly the id
	// that was just refused.
	uint64_t id = 100;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		++id;
		// The refusal must be a std::invalid_argument whose text matches the expected message
		// character for character.
		EXPECT_EQ(thrownText<std::invalid_argument>([&] { unit.loadModelVirtual({}, id, c.params); }),
		          c.message);
		// A refused load keeps nothing.
		EXPECT_EQ(thrownText<LibYuv::ModelNotFound>([&] { unit.deleteModelVirtual(id); }),
		          "Model " + std::to_string(id) + " not found");
	}
}

TEST_F(LibYuvLoad, AcceptedPairings)
{
	const ParameterMap base = workedLoad();
	const ParameterMap same = with(base, "image.output.size", Ints{32, 16});
	// Each of these loads must succeed. Together they cover every format pairing that the refusal
	// table does not reject.
	const ParameterMap accepted[] = {
	    base,
	    with(base, "image.output.format", std::string("nv12")),
	    with(base, "image.output.format", std::string("rgb-planar")),
	    with(with(base, "image.input.format", std::string("rgb-interleaved")), "image.output.format",
	         std::string("nv12")),
	    with(with(base, "image.input.format", std::string("rgb-interleaved")), "image.input.row-pitch",
	         int64_t{96}),
	    with(same, "image.input.format", std::string("rgb-planar")),
	    // The last sizes and pitch below the limit, and a pitch of exactly
	    // one row.
	    with(with(with(base, "image.output.format", std::string("nv12")), "image.input.size",
	              Ints{2147483646, 2147483646}),
	         "image.output.size", Ints{2, 2}),
	    with(base, "image.input.row-pitch", int64_t{2147483646}),
	    with(base, "image.input.row-pitch", int64_t{32}),
	};
	// Each load gets its own id from 1 to 9 in the same unit, so no load is refused for reusing an
	// id.
	uint64_t id = 0;
	for (const ParameterMap &params : accepted)
		EXPECT_NO_THROW(unit.loadModelVirtual({}, ++id, params)) << id;
}

TEST_F(LibYuvLoad, ModelDataAndIdsAreRefused)
{
	const std::vector<uint8_t> data{1};
	// Any non-empty model data is refused, even a single byte with parameters that are otherwise
	// valid.
	EXPECT_EQ(thrownText<std::invalid_argument>(
	              [&] { unit.loadModelVirtual(kalun::ConstByteSpan(data), 1, workedLoad()); }),
	          "libyuv does not use model data");
	// A second load under an id that is still held fails with a different exception type than the
	// parameter refusals.
	unit.loadModelVirtual({}, 7, workedLoad());
	EXPECT_EQ(thrownText<std::runtime_error>([&] { unit.loadModelVirtual({}, 7, workedLoad()); }),
	          "Could not save context");
	// Once deleted, the id is gone, so a second delete reports it as not found.
	unit.deleteModelVirtual(7);
	EXPECT_EQ(thrownText<LibYuv::ModelNotFound>([&] { unit.deleteModelVirtual(7); }),
	          "Model 7 not found");
}

TEST(LibYuvCrop, TableOfRectangles)
{
	struct Case {
		ParameterMap params;
		std::string message; // "" when accepted
	};
	// parseCrop is called for a 32x16 image; x must be below 32 and y below 16, and the width and
	// height must fit from there.
	const std::string width = "Crop width must be within image boundary";
	const std::string height = "Crop height must be within image boundary";
	const std::string x = "Crop x coord must be less than image width and smaller than " + kLimit;
	const std::string y = "Crop y coord must be less than image height and smaller than " + kLimit;
	// Accepted crops include the whole image and the last single pixel at x 31, y 15. With x 1 and
	// width 32 the crop ends at 33, past 32. With y 15 and height 2 it ends at 17, past 16. An x
	// of 32 is reported as an x fault, not a width fault, so x and y are checked before the
	// extents. Any key other than the crop key is refused.
	const Case cases[] = {
	    {{{"image.input.crop", Ints{0, 0, 32, 16}}}, ""},
	    {{{"image.input.crop", Ints{31, 15, 1, 1}}}, ""},
	    {{{"image.input.crop", Ints{1, 0, 32, 16}}}, width},
	    {{{"image.input.crop", Ints{0, 0, 0, 16}}}, width},
	    {{{"image.input.crop", Ints{32, 0, 2, 2}}}, x},
	    {{{"image.input.crop", Ints{-1, 0, 2, 2}}}, x},
	    {{{"image.input.crop", Ints{0, 16, 2, 2}}}, y},
	    {{{"image.input.crop", Ints{0, 15, 2, 2}}}, height},
	    {{{"image.input.crop", Ints{0, 0, 2, -1}}}, height},
	    {{{"image.input.crop", Ints{0, -1, 2, 2}}}, y},
	    {{{"image.input.crop", Ints{0, 0, 2, 0}}}, height},
	    {{{"image.input.crop", Ints{0, 0, 2}}}, "Crop info must have 4 entries (x,y,w,h)"},
	    {{{"image.input.crop", Ints{0, 0, 2, 2, 0}}}, "Crop info must have 4 entries (x,y,w,h)"},
	    {{{"image.input.crop", std::string("0,0,2,2")}}, "Crop info is not an int array"},
	    {{{"image.input.crop", Ints{0, 0, 2, 2}}, {"image.input.size", Ints{32, 16}}},
	     unrecognised("image.input.size")},
	    {{{"image.output.format", std::string("nv12")}}, unrecognised("image.output.format")},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.message);
		// The table marks an accepted crop with "", so a call that throws nothing must match it.
		EXPECT_EQ(thrownText<std::invalid_argument>([&] { parseCrop(c.params, 32, 16); }), c.message);
	}

	// Without a crop key the result is not present and spans the whole 32x16 image.
	const CropInfo none = parseCrop({}, 32, 16);
	EXPECT_FALSE(none.present);
	EXPECT_EQ(std::make_tuple(none.x, none.y, none.width, none.height), std::make_tuple(0, 0, 32, 16));
	const CropInfo some = parseCrop({{"image.input.crop", Ints{2, 4, 6, 8}}}, 32, 16);
	EXPECT_TRUE(some.present);
	EXPECT_EQ(std::make_tuple(some.x, some.y, some.width, some.height), std::make_tuple(2, 4, 6, 8));
}

TEST(LibYuvFormats, NamesAndSizes)
{
	using kalun::backendunit::formatName;
	using kalun::backendunit::ImageInfo;
	EXPECT_EQ(formatName(ImageFormat::NV12), "nv12");
	EXPECT_EQ(formatName(ImageFormat::RGB_INTERLEAVED), "rgb-interleaved");
	EXPECT_EQ(formatName(ImageFormat::RGB_PLANAR), "rgb-planar");
	// A value that formatName has no name for comes back as a fixed text instead of throwing.
	EXPECT_EQ(formatName(static_cast<ImageFormat>(3)), "unknown format");
	// The fields are format, width, height, whether a pitch was given, and the pitch. Format 9
	// makes both byteSize and tensorMetadataOf refuse.
	const ImageInfo odd{static_cast<ImageFormat>(9), 4, 4, false, 4};
	EXPECT_EQ(thrownText<std::invalid_argument>([&] { odd.byteSize(); }), "Unknown image format");
	EXPECT_EQ(thrownText<std::invalid_argument>([&] { LibYuv::tensorMetadataOf(odd); }),
	          "unknown format is not supported by libyuv backend");
	// NV12 at 6x6 with a given pitch of 10: the luma plane is 10*6 = 60 bytes, and 1.5 times that
	// is 90.
	EXPECT_EQ((ImageInfo{ImageFormat::NV12, 6, 6, true, 10}.byteSize()), 90u);
}

} // namespace
