// Golden pixels of the pre-processing unit: each conversion, crop and scale
// with and without padded rows, and the job road through mapped and
// read/write buffers.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "fake_session.h"
#include "kalun/backendunit/libyuv_unit.h"
#include "test_util.h"

namespace
{

using kalun::Buffer;
using kalun::ParameterMap;
using kalun::Tensor;
using kalun::backendunit::CropInfo;
using kalun::backendunit::ImageFormat;
using kalun::backendunit::ImageInfo;
using kalun::backendunit::LibYuv;
using kalun::test::thrownText;
using Bytes = std::vector<uint8_t>;
using Ints = std::vector<int64_t>;

// Every byte a helper does not fill as a pixel is set to this value, so a conversion that writes
// into row padding, or leaves a pixel unwritten, shows up as a byte that differs.
constexpr uint8_t kPad = 0xEE;

// Builds an ImageInfo whose pitch is the distance in bytes from one row to the next, which may
// exceed the bytes the row's pixels take; every image of these tests sets the fourth member to
// true.
ImageInfo image(ImageFormat format, uint64_t w, uint64_t h, uint64_t pitch)
{
	return {format, w, h, true, pitch};
}

// An NV12 image whose luma at (x, y) is luma(x, y) and whose chroma pair
// (cx, cy) is chroma(cx, cy); padding bytes are kPad.
template <typename L, typename C> Bytes nv12(uint64_t w, uint64_t h, uint64_t pitch, L luma, C chroma)
{
	// NV12 keeps h rows of luma followed by h/2 rows of interleaved U,V pairs, all at the same
	// pitch, so a 4x2 image at pitch 6 takes 2*6*3/2 = 18 bytes: luma at 0..11 and chroma at
	// 12..17.
	Bytes bytes(h * pitch * 3 / 2, kPad);
	for (uint64_t y = 0; y < h; ++y)
		for (uint64_t x = 0; x < w; ++x)
			bytes[y * pitch + x] = luma(x, y);
	// Each chroma pair covers a 2x2 block of luma, so w and h are taken as even; an odd last
	// column or row would get no chroma.
	for (uint64_t cy = 0; cy < h / 2; ++cy)
		for (uint64_t cx = 0; cx < w / 2; ++cx) {
			const auto [u, v] = chroma(cx, cy);
			// The chroma plane starts right after the h luma rows, and pair cx sits at byte 2*cx
			// of its row, U first and V second.
			bytes[h * pitch + cy * pitch + 2 * cx] = u;
			bytes[h * pitch + cy * pitch + 2 * cx + 1] = v;
		}
	return bytes;
}

// Channels are ints so that expectations built with std::make_tuple and the results of fullRange
// compare without narrowing.
struct Rgb {
	int r, g, b;
};

// Fills a packed three-byte-per-pixel image; the row of y starts at y*pitch and pixel x at 3*x
// within it, so a pitch larger than 3*w leaves kPad at the end of each row.
template <typename F> Bytes rgb(uint64_t w, uint64_t h, uint64_t pitch, F pixel)
{
	// The whole buffer starts as kPad, so only the pixel bytes are overwritten.
	Bytes bytes(h * pitch, kPad);
	for (uint64_t y = 0; y < h; ++y)
		for (uint64_t x = 0; x < w; ++x) {
			const Rgb p = pixel(x, y);
			uint8_t *at = &bytes[y * pitch + 3 * x];
			at[0] = static_cast<uint8_t>(p.r);
			at[1] = static_cast<uint8_t>(p.g);
			at[2] = static_cast<uint8_t>(p.b);
		}
	return bytes;
}

// Reads back the three bytes of pixel (x, y) in the same layout rgb() writes.
Rgb rgbAt(const Bytes &bytes, uint64_t pitch, uint64_t x, uint64_t y)
{
	const uint8_t *at = &bytes[y * pitch + 3 * x];
	return {at[0], at[1], at[2]};
}

// Every byte of the image's rows beyond its pixels still holds kPad.
void expectPadding(const Bytes &bytes, uint64_t rows, uint64_t pitch, uint64_t rowBytes)
{
	// ASSERT_EQ inside a void helper stops only this helper at the first bad byte; the calling
	// test goes on to its end.
	for (uint64_t y = 0; y < rows; ++y)
		for (uint64_t x = rowBytes; x < pitch; ++x)
			ASSERT_EQ(bytes[y * pitch + x], kPad) << "row " << y << " byte " << x;
}

// Full-range BT.601, the matrix NV12 is read with.
Rgb fullRange(double y, double u, double v)
{
	// Each channel is computed in double, clamped to 0..255 and rounded. For Y=128, U=90, V=200: R
	// = 128 + 1.402*72, about 229; G = 128 + 0.344136*38 - 0.714136*72, about 90; B = 128 -
	// 1.772*38, about 61.
	return {static_cast<int>(std::lround(std::clamp(y + 1.402 * (v - 128), 0.0, 255.0))),
	        static_cast<int>(
	            std::lround(std::clamp(y - 0.344136 * (u - 128) - 0.714136 * (v - 128), 0.0, 255.0))),
	        static_cast<int>(std::lround(std::clamp(y + 1.772 * (u - 128), 0.0, 255.0)))};
}

// EXPECT rather than ASSERT, so a miss in one channel still reports the other two.
void expectNear(const Rgb &got, const Rgb &want, int tolerance)
{
	EXPECT_NEAR(got.r, want.r, tolerance);
	EXPECT_NEAR(got.g, want.g, tolerance);
	EXPECT_NEAR(got.b, want.b, tolerance);
}

// Four flat quadrants of a 32x16 image.
const uint8_t kQuadLuma[4] = {20, 90, 160, 230};
// Indexed by quadrant() on the chroma grid: 0 top-left, 1 top-right, 2 bottom-left, 3
// bottom-right, the same order as kQuadLuma.
const std::pair<uint8_t, uint8_t> kQuadChroma[4] = {{40, 200}, {100, 150}, {170, 60}, {220, 30}};
// The colours quadRgb paints; they are given directly and are not conversions of the luma and
// chroma tables.
const Rgb kQuadRgb[4] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {128, 128, 128}};

int quadrant(uint64_t x, uint64_t y, uint64_t w, uint64_t h)
{
	// The x test adds 1 and the y test adds 2, so for a 32x16 image the point (20, 3) lies in
	// quadrant 1 and (5, 12) in quadrant 2.
	return (x >= w / 2 ? 1 : 0) + (y >= h / 2 ? 2 : 0);
}

// The 16x8 chroma grid is split at 8 and 4, so every chroma pair lies in the same quadrant as the
// 2x2 luma block it covers; pitch must be at least 32.
Bytes quadNv12(uint64_t pitch)
{
	// Both lambdas have no captures, so the global tables are read directly by each pixel call.
	return nv12(
	    32, 16, pitch, [](uint64_t x, uint64_t y) { return kQuadLuma[quadrant(x, y, 32, 16)]; },
	    [](uint64_t cx, uint64_t cy) { return kQuadChroma[quadrant(cx, cy, 16, 8)]; });
}

// Rows take 96 pixel bytes, so a pitch above 96 leaves padding at the end of each row.
Bytes quadRgb(uint64_t pitch)
{
	return rgb(32, 16, pitch, [](uint64_t x, uint64_t y) { return kQuadRgb[quadrant(x, y, 32, 16)]; });
}

// The 4x2 input has 2 padding bytes per row (pitch 6) and the output 2 per row (pitch 14 against
// 12 pixel bytes).
TEST(LibYuvConvert, Nv12ToRgbInterleaved)
{
	// Left half neutral, right half red-shifted, with padded rows on both sides.
	const auto chroma = [](uint64_t cx, uint64_t) {
		// Pair 0 covers columns 0 and 1, pair 1 covers columns 2 and 3.
		return cx == 0 ? std::make_pair(uint8_t{128}, uint8_t{128})
		               : std::make_pair(uint8_t{90}, uint8_t{200});
	};
	const Bytes in = nv12(
	    4, 2, 6, [](uint64_t, uint64_t) { return 128; }, chroma);
	// Two rows at pitch 14 give 28 bytes.
	Bytes out(2 * 14, kPad);
	LibYuv::convertFormat(in, out, image(ImageFormat::NV12, 4, 2, 6),
	                      image(ImageFormat::RGB_INTERLEAVED, 4, 2, 14));
	for (uint64_t y = 0; y < 2; ++y) {
		for (uint64_t x = 0; x < 2; ++x) {
			const Rgb gray = rgbAt(out, 14, x, y);
			// Y=128 with neutral chroma gives exactly 128 in each channel of the full-range
			// matrix, so the left half is checked exactly and not within a tolerance.
			EXPECT_EQ(std::make_tuple(gray.r, gray.g, gray.b), std::make_tuple(128, 128, 128));
		}
		for (uint64_t x = 2; x < 4; ++x)
			expectNear(rgbAt(out, 14, x, y), fullRange(128, 90, 200), 2);
	}
	// Each output row holds 4*3 = 12 pixel bytes; bytes 12 and 13 must still be kPad.
	expectPadding(out, 2, 14, 12);
}

// Columns 0 and 1 carry Y=128 with neutral chroma and come out exactly gray; columns 2 and 3 carry
// Y=50 with shifted chroma and come out within 2 of fullRange.
TEST(LibYuvConvert, Nv12ToRgbPlanar)
{
	const Bytes in = nv12(
	    4, 2, 4, [](uint64_t x, uint64_t) { return x < 2 ? 128 : 50; },
	    [](uint64_t cx, uint64_t) {
		    return cx == 0 ? std::make_pair(uint8_t{128}, uint8_t{128})
		                   : std::make_pair(uint8_t{90}, uint8_t{240});
	    });
	// Three planes of 2 rows at pitch 6: R at bytes 0..11, G at 12..23, B at 24..35.
	Bytes out(3 * 2 * 6, kPad);
	LibYuv::convertFormat(in, out, image(ImageFormat::NV12, 4, 2, 4),
	                      image(ImageFormat::RGB_PLANAR, 4, 2, 6));
	const Rgb want = fullRange(50, 90, 240);
	for (uint64_t y = 0; y < 2; ++y) {
		for (uint64_t x = 0; x < 4; ++x) {
			// Each channel of a pixel sits at the same row and column in its own plane, 12 bytes
			// apart.
			const Rgb got{out[y * 6 + x], out[12 + y * 6 + x], out[24 + y * 6 + x]};
			if (x < 2)
				EXPECT_EQ(std::make_tuple(got.r, got.g, got.b),
				          std::make_tuple(128, 128, 128));
			else
				expectNear(got, want, 2);
		}
	}
	// The three planes together give 6 rows of pitch 6, each with 4 pixel bytes and 2 bytes of
	// padding.
	expectPadding(out, 6, 6, 4);
}

// The expected Y, U and V are written down for each flat colour and checked within 1; gray maps to
// Y=126 and not 128 because of the limited range.
TEST(LibYuvConvert, RgbInterleavedToNv12)
{
	// Limited-range BT.601, libyuv's RGB to YUV matrix.
	struct Case {
		Rgb colour;
		int y, u, v;
	};
	// Each case paints every pixel in one colour, so every luma byte and every chroma pair of the
	// output should be equal.
	const Case cases[] = {
	    {{128, 128, 128}, 126, 128, 128},
	    {{255, 0, 0}, 82, 90, 240},
	    {{0, 255, 0}, 145, 54, 34},
	    {{0, 0, 255}, 41, 240, 110},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.y);
		// Input rows carry 2 bytes of padding after their 12 pixel bytes.
		const Bytes in = rgb(4, 2, 14, [&](uint64_t, uint64_t) { return c.colour; });
		// Two luma rows and one chroma row at pitch 6: 18 bytes, with chroma starting at 12.
		Bytes out(2 * 6 * 3 / 2, kPad);
		LibYuv::convertFormat(in, out, image(ImageFormat::RGB_INTERLEAVED, 4, 2, 14),
		                      image(ImageFormat::NV12, 4, 2, 6));
		for (uint64_t y = 0; y < 2; ++y)
			for (uint64_t x = 0; x < 4; ++x)
				EXPECT_NEAR(out[y * 6 + x], c.y, 1);
		// A 4-wide image has 2 chroma pairs per chroma row.
		for (uint64_t cx = 0; cx < 2; ++cx) {
			EXPECT_NEAR(out[12 + 2 * cx], c.u, 1);
			EXPECT_NEAR(out[12 + 2 * cx + 1], c.v, 1);
		}
		// All three rows, luma and chroma alike, keep their last 2 bytes as kPad.
		expectPadding(out, 3, 6, 4);
	}
}

// Planar to interleaved only moves bytes, so the result is compared exactly with no tolerance.
TEST(LibYuvConvert, RgbPlanarToInterleavedIsAnExactMerge)
{
	const uint64_t w = 6, h = 4, inPitch = 8, outPitch = 20;
	// Three planes of h rows at pitch 8, each row holding 6 pixel bytes and 2 bytes of padding.
	Bytes in(3 * h * inPitch, kPad);
	// Plane p holds p*80 plus the pixel index, which runs 0..23, so the planes take 0..23, 80..103
	// and 160..183 and a swapped or shifted plane cannot match by chance.
	for (uint64_t p = 0; p < 3; ++p)
		for (uint64_t y = 0; y < h; ++y)
			for (uint64_t x = 0; x < w; ++x)
				in[p * h * inPitch + y * inPitch + x] =
				    static_cast<uint8_t>(p * 80 + y * w + x);
	// The output pitch of 20 leaves 2 bytes of padding after the 18 bytes of each row.
	Bytes out(h * outPitch, kPad);
	LibYuv::convertFormat(in, out, image(ImageFormat::RGB_PLANAR, w, h, inPitch),
	                      image(ImageFormat::RGB_INTERLEAVED, w, h, outPitch));
	// Pixel (x, y) should gather its R, G and B from the same spot of each of the three planes.
	for (uint64_t y = 0; y < h; ++y)
		for (uint64_t x = 0; x < w; ++x) {
			const Rgb got = rgbAt(out, outPitch, x, y);
			const int base = static_cast<int>(y * w + x);
			EXPECT_EQ(std::make_tuple(got.r, got.g, got.b),
			          std::make_tuple(base, base + 80, base + 160));
		}
	// Each output row holds 3*w = 18 pixel bytes followed by 2 bytes of padding.
	expectPadding(out, h, outPitch, 3 * w);
}

// Only interleaved to planar has a message of its own; equal formats, planar to NV12 and a format
// value outside the enum all give the generic unknown-format text.
TEST(LibYuvConvert, UnsupportedPairings)
{
	// 192 bytes hold any 4x4 image at pitch 12 in either layout, so each refusal here comes from
	// the format pairing and not from a size check.
	Bytes in(64 * 3), out(64 * 3);
	struct Case {
		ImageFormat from, to;
		std::string message;
	};
	const std::string unknown = "Unknown color format in libyuv backend";
	// Each case reuses the same 4x4 size at pitch 12 and changes only the pair of formats.
	const Case cases[] = {
	    {ImageFormat::RGB_INTERLEAVED, ImageFormat::RGB_PLANAR,
	     "Conversion from rgb-interleaved to rgb-planar is not supported in libyuv backend"},
	    {ImageFormat::NV12, ImageFormat::NV12, unknown},
	    {ImageFormat::RGB_INTERLEAVED, ImageFormat::RGB_INTERLEAVED, unknown},
	    {ImageFormat::RGB_PLANAR, ImageFormat::NV12, unknown},
	    {ImageFormat::RGB_PLANAR, ImageFormat::RGB_PLANAR, unknown},
	    {static_cast<ImageFormat>(5), ImageFormat::NV12, unknown},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.message);
		EXPECT_EQ(thrownText<std::invalid_argument>([&] {
			          LibYuv::convertFormat(in, out, image(c.from, 4, 4, 12),
			                                image(c.to, 4, 4, 12));
		          }),
		          c.message);
	}
}

// Each size check is made against the buffer its image is read from or written to, before any
// pixel is touched.
TEST(LibYuvConvert, RefusesImagesLargerThanTheirBytes)
{
	// The 4x4 NV12 image at pitch 4 needs 4*4*3/2 = 24 bytes, more than the 10 that small holds.
	Bytes small(10), out(100);
	EXPECT_EQ(thrownText<std::invalid_argument>([&] {
		          LibYuv::convertFormat(small, out, image(ImageFormat::NV12, 4, 4, 4),
		                                image(ImageFormat::RGB_INTERLEAVED, 4, 4, 12));
	          }),
	          "Image of 24 bytes does not fit its buffer of 10 bytes");
	EXPECT_EQ(thrownText<std::invalid_argument>([&] {
		          // Here small is the output, so the check on the output buffer produces the same
		          // message as the one on the input.
		          LibYuv::cropScale(out, small, image(ImageFormat::NV12, 4, 4, 4),
		                            image(ImageFormat::NV12, 4, 4, 4), {false, 0, 0, 4, 4});
	          }),
	          "Image of 24 bytes does not fit its buffer of 10 bytes");
	// Rows shorter than the pixels they hold do not fit any buffer.
	EXPECT_EQ(thrownText<std::invalid_argument>([&] {
		          // Four packed pixels need 12 bytes per row but the pitch is 8; the size reported
		          // is 4 rows of 8 = 32 bytes, and the image is still refused against 100.
		          LibYuv::convertFormat(out, out, image(ImageFormat::RGB_INTERLEAVED, 4, 4, 8),
		                                image(ImageFormat::NV12, 4, 4, 4));
	          }),
	          "Image of 32 bytes does not fit its buffer of 100 bytes");
}

// A crop at the output's size is a copy: every luma byte and chroma pair of
// the rectangle arrives unchanged, read and written through padded rows.
TEST(LibYuvCropScale, Nv12CropIsExactWithAndWithoutPadding)
{
	// Over the crop's rows 2..7 and columns 4..11 the values run from 68 to 235 without wrapping,
	// so every luma byte copied is distinct and any shift would be seen.
	const auto luma = [](uint64_t x, uint64_t y) { return static_cast<uint8_t>(y * 32 + x); };
	const auto chroma = [](uint64_t cx, uint64_t cy) {
		return std::make_pair(static_cast<uint8_t>(cy * 16 + cx),
		                      static_cast<uint8_t>(255 - (cy * 16 + cx)));
	};
	// One pair is tight (32 in, 8 out) and one padded (40 in, 12 out), so both row-stride paths
	// are covered.
	for (const auto &[inPitch, outPitch] : {std::pair<uint64_t, uint64_t>{32, 8}, {40, 12}}) {
		SCOPED_TRACE(inPitch);
		const Bytes in = nv12(32, 16, inPitch, luma, chroma);
		Bytes out(6 * outPitch * 3 / 2, kPad);
		// The crop starts at (4, 2) and is 8x6, the output's own size, so no scaling takes place.
		LibYuv::cropScale(in, out, image(ImageFormat::NV12, 32, 16, inPitch),
		                  image(ImageFormat::NV12, 8, 6, outPitch), {true, 4, 2, 8, 6});
		for (uint64_t y = 0; y < 6; ++y)
			for (uint64_t x = 0; x < 8; ++x)
				ASSERT_EQ(out[y * outPitch + x], luma(4 + x, 2 + y)) << x << "," << y;
		// The chroma plane starts after six rows of the output pitch.
		for (uint64_t cy = 0; cy < 3; ++cy)
			for (uint64_t cx = 0; cx < 4; ++cx) {
				// A luma offset of (4, 2) is a chroma offset of (2, 1), because each pair covers
				// two columns and two rows.
				const auto [u, v] = chroma(2 + cx, 1 + cy);
				ASSERT_EQ(out[6 * outPitch + cy * outPitch + 2 * cx], u) << cx << "," << cy;
				ASSERT_EQ(out[6 * outPitch + cy * outPitch + 2 * cx + 1], v)
				    << cx << "," << cy;
			}
		// Six luma rows and three chroma rows, each with 8 bytes of pixels.
		expectPadding(out, 9, outPitch, 8);
	}
}

// The quadrant borders fall on even luma and chroma positions, so halving or doubling keeps the
// flat values exact and the bytes are compared without a tolerance.
TEST(LibYuvCropScale, Nv12ScalesQuadrants)
{
	struct Case {
		CropInfo crop;
		uint64_t w, h, pitch;
	};
	// The first two cases have no crop and halve the whole 32x16 image; the third crops the
	// bottom-right quadrant and doubles it to 32x16.
	const Case cases[] = {
	    {{false, 0, 0, 32, 16}, 16, 8, 16}, // halve the whole image
	    {{false, 0, 0, 32, 16}, 16, 8, 20}, // into padded rows
	    {{true, 16, 8, 16, 8}, 32, 16, 32}, // one quadrant blown up
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.pitch);
		// The source pitch of 36 adds 4 bytes of padding to each source row.
		const Bytes in = quadNv12(36);
		Bytes out(c.h * c.pitch * 3 / 2, kPad);
		LibYuv::cropScale(in, out, image(ImageFormat::NV12, 32, 16, 36),
		                  image(ImageFormat::NV12, c.w, c.h, c.pitch), c.crop);
		const auto quad = [&](uint64_t x, uint64_t y, uint64_t w, uint64_t h) {
			// The only crop used is quadrant 3, so every output pixel of that case must carry
			// quadrant 3's values.
			return c.crop.present ? 3 : quadrant(x, y, w, h);
		};
		for (uint64_t y = 0; y < c.h; ++y)
			for (uint64_t x = 0; x < c.w; ++x)
				ASSERT_EQ(out[y * c.pitch + x], kQuadLuma[quad(x, y, c.w, c.h)])
				    << x << "," << y;
		for (uint64_t cy = 0; cy < c.h / 2; ++cy)
			for (uint64_t cx = 0; cx < c.w / 2; ++cx) {
				const uint8_t *at = &out[c.h * c.pitch + cy * c.pitch + 2 * cx];
				const auto want = kQuadChroma[quad(cx, cy, c.w / 2, c.h / 2)];
				ASSERT_EQ(std::make_pair(at[0], at[1]), want) << cx << "," << cy;
			}
		// c.h luma rows plus c.h/2 chroma rows make c.h*3/2 rows of padding to check.
		expectPadding(out, c.h * 3 / 2, c.pitch, c.w);
	}
}

// RGB passes through 4:2:0 on the way, so flat colours come back within a
// few steps.
TEST(LibYuvCropScale, RgbCropsAndScalesQuadrants)
{
	// Tight pitches (96 in, 24 out) and padded ones (102 in, 30 out).
	for (const auto &[inPitch, outPitch] : {std::pair<uint64_t, uint64_t>{96, 24}, {102, 30}}) {
		SCOPED_TRACE(inPitch);
		const Bytes in = quadRgb(inPitch);
		for (int q = 0; q < 4; ++q) {
			// Bit 0 of q chooses x = 16 and bit 1 chooses y = 8, since (q&2)*4 is 8; for q=3 this
			// gives (16, 8), the bottom-right quadrant.
			const CropInfo crop{true, (q & 1) * 16, (q & 2) * 4, 16, 8};
			// Four output rows: each 16x8 quadrant is halved to 8x4.
			Bytes out(4 * outPitch, kPad);
			LibYuv::cropScale(in, out, image(ImageFormat::RGB_INTERLEAVED, 32, 16, inPitch),
			                  image(ImageFormat::RGB_INTERLEAVED, 8, 4, outPitch), crop);
			for (uint64_t y = 0; y < 4; ++y)
				for (uint64_t x = 0; x < 8; ++x)
					expectNear(rgbAt(out, outPitch, x, y), kQuadRgb[q], 4);
			// Each output row holds 8*3 = 24 pixel bytes.
			expectPadding(out, 4, outPitch, 24);
		}
	}
}

// The refusal comes even though the crop lies inside the image and both buffers fit.
TEST(LibYuvCropScale, PlanarIsNotSupported)
{
	Bytes in(3 * 16), out(3 * 16);
	EXPECT_EQ(thrownText<std::invalid_argument>([&] {
		          LibYuv::cropScale(in, out, image(ImageFormat::RGB_PLANAR, 4, 4, 4),
		                            image(ImageFormat::RGB_PLANAR, 4, 4, 4), {true, 0, 0, 2, 2});
	          }),
	          "Crop-scale for rgb-planar is not supported by libyuv backend");
}

// Jobs on the unit: buffers on memfds, mapped or read and written.
class LibYuvJob : public ::testing::Test
{
      protected:
	// The memfd is sized to offset plus contents and the contents are written at offset, so the
	// bytes before it are the zeros ftruncate adds; a job that ignores the offset reads those
	// zeros.
	static std::shared_ptr<Buffer> buffer(const Bytes &contents, uint32_t props, int64_t offset = 0)
	{
		const int fd = memfd_create("libyuv-test", MFD_CLOEXEC);
		// A failed call is reported but the helper carries on.
		EXPECT_EQ(ftruncate(fd, static_cast<off_t>(offset + contents.size())), 0);
		EXPECT_EQ(pwrite(fd, contents.data(), contents.size(), offset),
		          static_cast<ssize_t>(contents.size()));
		// The Buffer gets the memfd, the offset and the caller's props, with 0 as its second
		// argument.
		return std::make_shared<Buffer>(kalun::FileDescriptor(fd), 0, offset, props);
	}
	static std::shared_ptr<Buffer> blank(size_t size, uint32_t props, int64_t offset = 0)
	{
		return buffer(Bytes(size, kPad), props, offset);
	}
	// Reads size bytes from the buffer's own offset, so the result is what the job wrote past any
	// leading bytes.
	static Bytes contents(const Buffer &b, size_t size)
	{
		Bytes bytes(size);
		// pread leaves the file position alone, so the same buffer can be read again.
		EXPECT_EQ(pread(b.getFd(), bytes.data(), size, b.getOffset()), static_cast<ssize_t>(size));
		return bytes;
	}

	// Each load takes the next id, starting at 1, and returns it for run(); sizes are {width,
	// height}.
	uint64_t load(const std::string &inFormat, Ints inSize, const std::string &outFormat, Ints outSize)
	{
		// The four image keys are given when the model is loaded, not with the job.
		unit.loadModelVirtual({}, ++lastId,
		                      {{"image.input.size", inSize},
		                       {"image.input.format", inFormat},
		                       {"image.output.size", outSize},
		                       {"image.output.format", outFormat}});
		return lastId;
	}

	// Wraps each buffer in one tensor; params carries options such as a crop for this job only.
	void run(uint64_t model, std::shared_ptr<Buffer> in, std::shared_ptr<Buffer> out,
	         ParameterMap params = {})
	{
		unit.runJobVirtual(model, {Tensor(1, 1, {}, {}, 0, "", std::move(in))},
		                   {Tensor(1, 1, {}, {}, 0, "", std::move(out))}, params);
	}

	LibYuv unit;
	uint64_t lastId = 0;
};

// 3x3 combinations of props for input and output, with the input at offset 64 and the output at
// offset 100.
TEST_F(LibYuvJob, GrayNv12BecomesGrayRgbThroughEveryBufferKind)
{
	const uint64_t model = load("nv12", {32, 16}, "rgb-interleaved", {16, 8});
	const Bytes gray = nv12(
	    32, 16, 32, [](uint64_t, uint64_t) { return 128; },
	    [](uint64_t, uint64_t) { return std::make_pair(uint8_t{128}, uint8_t{128}); });
	// Props 1, 2 and 3 are each accepted on either side, unlike the 4 refused in RefusedJobs.
	for (uint32_t inProps : {1u, 2u, 3u})
		for (uint32_t outProps : {1u, 2u, 3u}) {
			SCOPED_TRACE(std::to_string(inProps) + "/" + std::to_string(outProps));
			// 16x8 packed RGB is 384 bytes; the buffer starts as kPad, so any byte left unwritten
			// fails the check.
			auto out = blank(384, outProps, 100);
			run(model, buffer(gray, inProps, 64), out);
			// Gray NV12 with neutral chroma converts to exactly 128 in every channel, even after
			// halving.
			EXPECT_EQ(contents(*out, 384), Bytes(384, 128));
		}
}

TEST_F(LibYuvJob, EachRoadProducesItsImage)
{
	// nv12 to rgb-planar at another size: scale, then split.
	const uint64_t toPlanar = load("nv12", {32, 16}, "rgb-planar", {16, 8});
	const Bytes gray = nv12(
	    32, 16, 32, [](uint64_t, uint64_t) { return 128; },
	    [](uint64_t, uint64_t) { return std::make_pair(uint8_t{128}, uint8_t{128}); });
	// 16x8 in three planes is 384 bytes.
	auto planar = blank(384, 3);
	run(toPlanar, buffer(gray, 3), planar);
	EXPECT_EQ(contents(*planar, 384), Bytes(384, 128));

	// rgb-interleaved to nv12 with a crop: one quadrant, scaled, converted.
	const uint64_t toNv12 = load("rgb-interleaved", {32, 16}, "nv12", {8, 4});
	// 8x4 NV12: 32 luma bytes and 16 chroma bytes.
	auto yuv = blank(48, 3);
	// The crop is the bottom-right quadrant of quadRgb, which is gray (128,128,128), halved from
	// 16x8 to 8x4.
	run(toNv12, buffer(quadRgb(96), 3), yuv, {{"image.input.crop", Ints{16, 8, 16, 8}}});
	const Bytes got = contents(*yuv, 48);
	// Gray through the limited-range matrix gives Y about 126, as in RgbInterleavedToNv12.
	for (size_t i = 0; i < 32; ++i)
		EXPECT_NEAR(got[i], 126, 2) << i;
	// Gray gives neutral chroma, about 128, in both U and V.
	for (size_t i = 32; i < 48; ++i)
		EXPECT_NEAR(got[i], 128, 2) << i;

	// Same format and size: only a crop gives the job something to do.
	const uint64_t same = load("nv12", {32, 16}, "nv12", {32, 16});
	// 32x16 NV12 is 768 bytes: 512 luma and 256 chroma.
	auto out = blank(768, 3);
	// Same format and same size with no crop leaves nothing to convert or scale, and the job is
	// refused.
	EXPECT_EQ(thrownText<std::invalid_argument>([&] { run(same, buffer(quadNv12(32), 3), out); }),
	          "No operation to be done");
	// The top-left quadrant, 16x8, is doubled to the full 32x16.
	run(same, buffer(quadNv12(32), 3), out, {{"image.input.crop", Ints{0, 0, 16, 8}}});
	const Bytes blown = contents(*out, 768);
	// The whole luma plane must take the top-left quadrant's flat value exactly.
	EXPECT_EQ(Bytes(blown.begin(), blown.begin() + 512), Bytes(512, kQuadLuma[0]));
	// Every chroma pair after the 512 luma bytes must equal the top-left quadrant's pair.
	for (size_t i = 512; i < 768; i += 2)
		EXPECT_EQ(std::make_pair(blown[i], blown[i + 1]), kQuadChroma[0]) << i;

	// Planar to interleaved at the same size merges; a crop would need a
	// planar crop-scale.
	const uint64_t merge = load("rgb-planar", {4, 2}, "rgb-interleaved", {4, 2});
	// A 4x2 planar image: R takes bytes 0..7, G 8..15 and B 16..23.
	Bytes planes(24);
	for (size_t i = 0; i < planes.size(); ++i)
		planes[i] = static_cast<uint8_t>(i);
	auto merged = blank(24, 3);
	run(merge, buffer(planes, 1), merged);
	// Pixel i gathers bytes i, i+8 and i+16, so pixel 0 is (0, 8, 16) and pixel 1 is (1, 9, 17).
	EXPECT_EQ(contents(*merged, 24), (Bytes{0, 8,  16, 1, 9,  17, 2, 10, 18, 3, 11, 19,
	                                        4, 12, 20, 5, 13, 21, 6, 14, 22, 7, 15, 23}));
	// The same model with a crop needs a planar crop-scale, which is refused.
	EXPECT_EQ(thrownText<std::invalid_argument>([&] {
		          run(merge, buffer(planes, 1), merged, {{"image.input.crop", Ints{0, 0, 2, 2}}});
	          }),
	          "Crop-scale for rgb-planar is not supported by libyuv backend");
}

// Two images are of one size only when both their widths and their heights
// agree. An output that keeps one side of the input and changes the other is
// scaled, in its own format or another: the job neither finds nothing to do
// nor converts rows that do not fit. Without a crop it gives what a crop of
// the whole input gives.
TEST_F(LibYuvJob, KeepingOneSideAndChangingTheOtherIsAScale)
{
	// All inputs are 32x16; each output keeps one side of the input and halves the other.
	struct Case {
		const char *in;
		const char *out;
		uint64_t w, h;
	};
	const Case cases[] = {
	    {"nv12", "nv12", 32, 8},
	    {"nv12", "nv12", 16, 16},
	    {"nv12", "rgb-interleaved", 32, 8},
	    {"nv12", "rgb-interleaved", 16, 16},
	    {"nv12", "rgb-planar", 32, 8},
	    {"rgb-interleaved", "rgb-interleaved", 32, 8},
	    {"rgb-interleaved", "nv12", 16, 16},
	};
	// Tight sizes: NV12 takes 1.5 bytes per pixel and both RGB layouts take 3.
	const auto sizeOf = [](const std::string &format, uint64_t w, uint64_t h) {
		return format == "nv12" ? w * h * 3 / 2 : w * h * 3;
	};
	for (const Case &c : cases) {
		const std::string in = c.in, out = c.out;
		SCOPED_TRACE(in + " to " + out + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
		const uint64_t model =
		    load(in, {32, 16}, out, {static_cast<int64_t>(c.w), static_cast<int64_t>(c.h)});
		// Tight quadrant images: 768 bytes of NV12 or 1536 bytes of RGB.
		const Bytes input = in == "nv12" ? quadNv12(32) : quadRgb(96);
		const size_t size = sizeOf(out, c.w, c.h);
		auto plain = blank(size, 3);
		// A failed run would leave plain as kPad, and the comparison below would only check that
		// both runs failed alike.
		ASSERT_NO_THROW(run(model, buffer(input, 3), plain));
		auto whole = blank(size, 3);
		// A crop of the whole 32x16 input must give the same bytes as no crop at all.
		run(model, buffer(input, 3), whole, {{"image.input.crop", Ints{0, 0, 32, 16}}});
		const Bytes got = contents(*plain, size);
		EXPECT_EQ(got, contents(*whole, size));

		// Each quadrant of the input fills its quarter of the output.
		const uint64_t plane = c.w * c.h;
		// The output is tight, so pixel (x, y) sits at y*w + x in each plane and at 3*(y*w + x)
		// when interleaved.
		for (uint64_t y = 0; y < c.h; ++y)
			for (uint64_t x = 0; x < c.w; ++x) {
				SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
				// The quadrant is taken from the output's own size, because scaling maps each
				// input quadrant onto the same quarter of the output.
				const int q = quadrant(x, y, c.w, c.h);
				const Rgb fromYuv =
				    fullRange(kQuadLuma[q], kQuadChroma[q].first, kQuadChroma[q].second);
				const uint64_t at = y * c.w + x;
				if (out == "nv12" && in == "nv12")
					ASSERT_EQ(got[at], kQuadLuma[q]);
				else if (out == "rgb-planar")
					expectNear({got[at], got[plane + at], got[2 * plane + at]}, fromYuv,
					           2);
				else if (out == "rgb-interleaved" && in == "nv12")
					expectNear(rgbAt(got, 3 * c.w, x, y), fromYuv, 2);
				else if (out == "rgb-interleaved")
					expectNear(rgbAt(got, 3 * c.w, x, y), kQuadRgb[q], 4);
			}
	}
}

// Fresh threads give each job a first run with nothing left behind; the mixed sequence then shows
// whether a job's bytes depend on the job before it.
TEST_F(LibYuvJob, JobsBackToBackGiveTheBytesOfEachAlone)
{
	// Odd crops and three roads of different sizes: whatever one job
	// leaves in the thread's scratch memory, the next must not use.
	struct Job {
		uint64_t model;
		Bytes input;
		size_t outSize;
		ParameterMap params;
	};
	// Each byte is the top byte of a linear congruential step; each seed gives its own pattern, so
	// every job reads different bytes.
	auto noise = [](size_t size, uint32_t seed) {
		Bytes bytes(size);
		for (uint8_t &b : bytes) {
			// Unsigned arithmetic wraps modulo 2^32 without overflow.
			seed = seed * 1664525u + 1013904223u;
			b = static_cast<uint8_t>(seed >> 24);
		}
		return bytes;
	};
	// Input sizes are the tight sizes of their formats: 64x32 NV12 is 3072, 32x16 RGB is 1536,
	// 32x16 NV12 is 768; outputs are 384, 432, 600 and 768.
	const std::vector<Job> jobs{
	    {load("nv12", {64, 32}, "rgb-interleaved", {16, 8}),
	     noise(3072, 1),
	     384,
	     {{"image.input.crop", Ints{3, 1, 51, 27}}}},
	    {load("rgb-interleaved", {32, 16}, "nv12", {24, 12}),
	     noise(1536, 2),
	     432,
	     {{"image.input.crop", Ints{1, 3, 29, 13}}}},
	    {load("nv12", {32, 16}, "rgb-planar", {20, 10}), noise(768, 3), 600, {}},
	    {load("nv12", {32, 16}, "nv12", {32, 16}),
	     noise(768, 4),
	     768,
	     {{"image.input.crop", Ints{5, 2, 7, 9}}}},
	};
	// A fresh kPad buffer for each run, so only what the job writes is compared.
	auto runOn = [&](const Job &job) {
		auto out = blank(job.outSize, 3);
		run(job.model, buffer(job.input, 3), out, job.params);
		return contents(*out, job.outSize);
	};
	// Alone: each on a thread of its own, with fresh scratch memory.
	std::vector<Bytes> alone;
	// Each thread is joined before the next is made, so alone[i] is always the result of jobs[i].
	for (const Job &job : jobs)
		std::thread([&] { alone.push_back(runOn(job)); }).join();
	// One thread runs every job more than once, in a changing order, and each must match its
	// result alone.
	std::thread([&] {
		// Each job follows a different one at least once, and job 0 also runs after 1 and after 3.
		for (size_t i : {0, 1, 2, 3, 0, 3, 2, 1, 0})
			EXPECT_EQ(runOn(jobs[i]), alone[i]) << "job " << i;
	}).join();
}

// Each refusal is checked by its exact message, apart from the last.
TEST_F(LibYuvJob, RefusedJobs)
{
	const uint64_t model = load("nv12", {32, 16}, "rgb-interleaved", {16, 8});
	const Bytes in(768, 128);
	// Prop 4 is refused for the input; the output is a valid buffer so only the input check can
	// fail.
	EXPECT_EQ(thrownText<std::invalid_argument>([&] { run(model, buffer(in, 4), blank(384, 3)); }),
	          "Input tensor fd property not supported by this chip; supported: "
	          "KALUN_FD_PROP_READWRITE, KALUN_FD_PROP_MAP");
	EXPECT_EQ(thrownText<std::invalid_argument>([&] { run(model, buffer(in, 3), blank(384, 4)); }),
	          "Output tensor fd property not supported by this chip; supported: "
	          "KALUN_FD_PROP_READWRITE, KALUN_FD_PROP_MAP");
	EXPECT_EQ(thrownText<std::invalid_argument>([&] {
		          run(model, buffer(in, 3), blank(384, 3), {{"image.input.size", Ints{32, 16}}});
	          }),
	          "There are keys in the parameter map that this backend does not recognize (e.g. "
	          "\"image.input.size\"). Please refer to the documentation for this particular "
	          "backend.");
	// x = 32 equals the width of 32, so the crop starts past the image.
	EXPECT_EQ(thrownText<std::invalid_argument>([&] {
		          run(model, buffer(in, 3), blank(384, 3), {{"image.input.crop", Ints{32, 0, 2, 2}}});
	          }),
	          "Crop x coord must be less than image width and smaller than 2147483647");
	// Model ids run from 1 and go up only with each load, so 99 was never loaded by this fixture.
	EXPECT_EQ(thrownText<LibYuv::ModelNotFound>([&] { run(99, buffer(in, 3), blank(384, 3)); }),
	          "Model 99 not found");
	// A mapped input shorter than its image is refused before libyuv reads.
	EXPECT_FALSE(thrownText<kalun::FileDescriptorError>([&] {
		             // 700 bytes are fewer than the 768 a 32x16 NV12 image needs; only a non-empty
		             // text is checked, not a particular message.
		             run(model, buffer(Bytes(700), 2), blank(384, 3));
	             }).empty());
}

// The whole road: load, job and delete through the unit's queues.
TEST(LibYuvQueues, LoadJobDelete)
{
	// Unlike the fixture, this unit is driven only through its queues and the session's results.
	LibYuv unit;
	// The queues are started before any request is queued.
	unit.startProcessingQueues();
	// Every result of this test comes back through this session, and the number asked of
	// waitForResults grows by one per request: 1, 2, then 3.
	auto session = std::make_shared<kalun::test::FakeSession>(5);
	unit.queueLoadModel(std::make_shared<kalun::LoadModelRequest>(
	    session, unit, 5, 1, Bytes{}, 1, "resize", 1,
	    ParameterMap{{"image.input.size", Ints{32, 16}},
	                 {"image.input.format", std::string("nv12")},
	                 {"image.output.size", Ints{16, 8}},
	                 {"image.output.format", std::string("nv12")}}));
	// The model id used by the job and the delete comes from the load result, not from an id
	// chosen here.
	const auto loaded = session->waitForResults(1).back();
	ASSERT_EQ(loaded.errorType, "") << loaded.error;
	// The loaded model's tensors carry byte sizes derived from the load parameters.
	const kalun::Model model = unit.getModel(loaded.modelId);
	// 32x16 NV12 is 32*16*3/2 = 768 bytes.
	EXPECT_EQ(model.getInputs().at(0).getByteSize(), 768u);
	EXPECT_EQ(model.getOutputs().at(0).getByteSize(), 192u);

	// The write leaves the file position at 768, but the buffer is read from offset 0.
	const int inFd = memfd_create("in", MFD_CLOEXEC);
	const Bytes quads = quadNv12(32);
	ASSERT_EQ(write(inFd, quads.data(), quads.size()), 768);
	// The buffer is given the memfd, 768, offset 0 and props 3.
	auto in = std::make_shared<Buffer>(kalun::FileDescriptor(inFd), 768, 0, 3);
	const int outFd = memfd_create("out", MFD_CLOEXEC);
	ASSERT_EQ(ftruncate(outFd, 192), 0);
	// ftruncate makes the output 192 bytes of zeros, the size of 16x8 NV12.
	auto out = std::make_shared<Buffer>(kalun::FileDescriptor(outFd), 192, 0, 3);
	// The job is queued as the session's second request, after the load.
	kalun::test::FakeSession::queueJob(
	    session, unit, 1,
	    std::make_shared<kalun::JobRequest>(
	        session, loaded.modelId,
	        std::vector<Tensor>{Tensor(3, 4, {3, 16, 32}, {768, 512, 32}, 768, "", in)},
	        std::vector<Tensor>{Tensor(3, 4, {}, {}, 192, "", out)}, 0, 2, ParameterMap{}));
	// The job result is the second one the session holds.
	const auto job = session->waitForResults(2).back();
	EXPECT_EQ(job.errorType, "") << job.error;
	Bytes halved(192);
	ASSERT_EQ(pread(outFd, halved.data(), 192, 0), 192);
	// Pixel (0, 0) of the halved image lies in the top-left quadrant.
	EXPECT_EQ(halved[0], kQuadLuma[0]);
	// Byte 15 is the last pixel of row 0, in the top-right quadrant.
	EXPECT_EQ(halved[15], kQuadLuma[1]);
	// Byte 112 starts row 7 of 8, in the bottom-left quadrant.
	EXPECT_EQ(halved[16 * 7], kQuadLuma[2]);
	// Byte 127 is the last luma pixel, in the bottom-right quadrant.
	EXPECT_EQ(halved[127], kQuadLuma[3]);
	// The chroma plane takes bytes 128..191, so bytes 190 and 191 are its last pair, in the
	// bottom-right quadrant.
	EXPECT_EQ(std::make_pair(halved[190], halved[191]), kQuadChroma[3]);

	// The delete names the model id returned by the load.
	unit.queueDeleteModel(
	    std::make_shared<kalun::DeleteModelRequest>(session, unit, 5, loaded.modelId, 1, 3));
	EXPECT_EQ(session->waitForResults(3).back().errorType, "");
	// Once the delete's result has arrived the unit holds no models.
	EXPECT_TRUE(unit.getModels().empty());
	// A second direct delete of the same id throws ModelNotFound.
	EXPECT_EQ(thrownText<LibYuv::ModelNotFound>([&] { unit.deleteModelVirtual(loaded.modelId); }),
	          "Model " + std::to_string(loaded.modelId) + " not found");
}

} // namespace
