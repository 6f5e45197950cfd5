/* Core maths: values worked out by hand from the rounding rules. */
#include "ik_math.h"
#include "ik_test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

namespace
{

// Each case checks a / b with halves rounded away from zero: 7 / 2 = 3.5 gives 4, -7 / 2 gives -4
// and 6 / 4 = 1.5 gives 2, while 5 / 4 = 1.25 gives 1. A divisor of 0 is expected to yield 0
// rather than trap.
TEST(IkMath, DivRoundRoundsHalvesAwayFromZero)
{
	struct {
		int32_t a, b, want;
	} cases[] = {
	    {7, 2, 4},   {-7, 2, -4}, {5, 0, 0},
	    {5, -1, -5}, {6, 4, 2},   {-6, 4, -2},
	    {0, 3, 0},   {5, 4, 1},   {INT32_MAX, 2, 1073741824},
	};
	// INT32_MAX / 2 = 1073741823.5 must come back as 1073741824, so the rounding step must not
	// wrap within 32 bits.
	for (const auto &c : cases)
		EXPECT_EQ(img_dsp_core_div_round(c.a, c.b), c.want) << c.a << "/" << c.b;
	// The quotient -4500000000 lies outside the int32 range, so the 64-bit form has to keep the
	// full width throughout.
	EXPECT_EQ(img_dsp_core_div_round64(-9000000000LL, 2), -4500000000LL);
}

TEST(IkMath, BasicArithmetic)
{
	EXPECT_EQ(img_dsp_core_abs(-5), 5);
	// INT32_MIN has no positive int32 counterpart, and the expected result is INT32_MIN itself,
	// the two's-complement wrap.
	EXPECT_EQ(img_dsp_core_abs(INT32_MIN), INT32_MIN);
	// round_double also rounds halves away from zero: 2.5 goes to 3 and -2.5 to -3.
	EXPECT_EQ(img_dsp_core_round_double(2.5), 3);
	EXPECT_EQ(img_dsp_core_round_double(-2.5), -3);
	EXPECT_EQ(img_dsp_core_round_double(2.4), 2);
	EXPECT_EQ(img_dsp_core_rounded_reciprocal(3, 4), 5);
	// An input of 0 is expected to give 0 rather than divide by zero.
	EXPECT_EQ(img_dsp_core_rounded_reciprocal(0, 4), 0);
	// In these cases the third argument acts as a lower bound: 10 rounds up to 12 with bound 0, 3
	// would round up to 4 but the bound 8 is returned, and a step of 0 returns the bound 5.
	EXPECT_EQ(img_dsp_core_round_up_multiple(10, 4, 0), 12);
	EXPECT_EQ(img_dsp_core_round_up_multiple(3, 4, 8), 8);
	EXPECT_EQ(img_dsp_core_round_up_multiple(10, 0, 5), 5);
}

TEST(IkMath, NormalizedReciprocal)
{
	// Every case fits r = 2^s / v rounded, with r between 128 and 255: 2^7 / 1 = 128, 2^9 / 3 =
	// 170.7 gives 171 and 2^15 / 256 = 128. An input of 0 yields both outputs 0.
	struct {
		int32_t v, s, r;
	} cases[] = {{1, 7, 128}, {3, 9, 171}, {0, 0, 0}, {256, 15, 128}};
	for (const auto &c : cases) {
		// Both outputs start at -1, so any output the call fails to write is caught.
		int32_t s = -1, r = -1;
		img_dsp_core_normalized_reciprocal(c.v, &s, &r);
		EXPECT_EQ(s, c.s) << c.v;
		EXPECT_EQ(r, c.r) << c.v;
	}
}

TEST(IkMath, Interpolation)
{
	const int32_t x[] = {0, 100, 200};
	const int32_t y[] = {0, 50, 200};
	// 150 lies halfway between x = 100 and x = 200, so y moves halfway from 50 to 200, giving 125.
	EXPECT_EQ(img_dsp_core_interp_table(3, x, y, 150), 125);
	// An input past the last x clamps to the last y.
	EXPECT_EQ(img_dsp_core_interp_table(3, x, y, 250), 200);
	EXPECT_EQ(img_dsp_core_interp_table(3, x, y, 50), 25);
	// With a single-entry table the result is that entry's y, 0.
	EXPECT_EQ(img_dsp_core_interp_table(1, x, y, 50), 0);
	EXPECT_EQ(img_dsp_core_linear_map(0, 100, 0, 1000, 50), 500);
	// An input past the top of the input range clamps to the top of the output range, 1000.
	EXPECT_EQ(img_dsp_core_linear_map(0, 100, 0, 1000, 150), 1000);
	// 10 / 3 = 3.33 rounds down to 3.
	EXPECT_EQ(img_dsp_core_linear_map(0, 3, 0, 10, 1), 3);
	// A zero-width input range returns the low end of the output range rather than dividing by
	// zero.
	EXPECT_EQ(img_dsp_core_linear_map(5, 5, 7, 9, 5), 7);
}

TEST(IkMath, CurveLookupTwoStages)
{
	// The first stage has 1024 entries of 64 j and the second has 256 entries of 256 i.
	std::vector<uint16_t> c1(1024), c2(256);
	for (int j = 0; j < 1024; j++)
		c1[j] = (uint16_t)(j * 64);
	for (int i = 0; i < 256; i++)
		c2[i] = (uint16_t)(i * 256);
	EXPECT_EQ(img_dsp_core_curve_lookup2(0, c1.data(), c2.data()), 0);
	EXPECT_EQ(img_dsp_core_curve_lookup2(128, c1.data(), c2.data()), 64);
	// An input of 1 << 22 is expected to give the same 0 as an input of 0.
	EXPECT_EQ(img_dsp_core_curve_lookup2(1 << 22, c1.data(), c2.data()), 0);
	/* The first stage saturates at the top of the second curve. */
	std::vector<uint16_t> top(256, 65535);
	EXPECT_EQ(img_dsp_core_curve_lookup2(0, c1.data(), top.data()), 4091);
}

TEST(IkMath, FillRamp)
{
	uint8_t out[128];
	// The 0xAA fill makes any byte the call leaves unwritten fail the all-zero check.
	memset(out, 0xAA, sizeof(out));
	img_dsp_core_fill_ramp(out, 5, 127, 127, 128, 9, 0);
	for (uint8_t v : out)
		ASSERT_EQ(v, 0);

	uint8_t ramp[8];
	memset(ramp, 0xAA, sizeof(ramp));
	// With breakpoints 2 and 5, top 30 and 8 entries, the output is 0 up to index 2, then rises by
	// 30 / 3 = 10 per step to index 5, then stays at 30 to the end.
	img_dsp_core_fill_ramp(ramp, 0, 2, 5, 8, 30, 0);
	const uint8_t want[8] = {0, 0, 0, 10, 20, 30, 30, 30};
	EXPECT_EQ(0, memcmp(ramp, want, 8));

	memset(ramp, 0xAA, sizeof(ramp));
	// With the last argument set to 1, breakpoints 4 and 10 give the same ramp that 2 and 5 give
	// with it set to 0.
	img_dsp_core_fill_ramp(ramp, 0, 4, 10, 8, 30, 1);
	EXPECT_EQ(0, memcmp(ramp, want, 8));
}

TEST(IkMath, Conv7x7)
{
	int32_t a[49] = {}, b[49], out[49];
	for (int i = 0; i < 49; i++)
		b[i] = i * 3 - 40;
	// A 1 at index 24, the centre of the 7 by 7 grid, with shift 0 must reproduce b exactly.
	a[24] = 1;
	img_dsp_core_conv7x7(a, b, out, 0);
	EXPECT_EQ(0, memcmp(out, b, sizeof(b)));

	int32_t c[49] = {};
	a[24] = 3;
	c[24] = 1;
	// A centre weight of 3 on a centre value of 1 with shift 1 gives 1.5, which is expected to
	// round up to 2. out[0] only sees zero products.
	img_dsp_core_conv7x7(a, c, out, 1);
	EXPECT_EQ(out[24], 2);
	EXPECT_EQ(out[0], 0);
}

TEST(IkMath, ChromaSize)
{
	EXPECT_EQ(img_dsp_core_best_divisor(8192, 64), 4096);
	int32_t w = 0, h = 0;
	// Equal input and output sizes of 1920x1080 give chroma of half the size in each direction,
	// and zero input sizes give zero.
	img_dsp_core_calc_chroma_size(1920, 1080, 1920, 1080, 64, &w, &h);
	EXPECT_EQ(w, 960);
	EXPECT_EQ(h, 540);
	img_dsp_core_calc_chroma_size(0, 0, 1920, 1080, 64, &w, &h);
	EXPECT_EQ(w, 0);
	EXPECT_EQ(h, 0);
}

TEST(IkMath, DecimationFactors)
{
	iktest::register_host_functions();
	img_dsp_arch_info none{};
	// A 65536-byte simulated region provides the memory handed to the architecture init. The
	// automatic factors are computed while the architecture is up.
	iktest::SimRegion region(65536);
	none.MemAddr = region.user_addr();
	none.MemSize = region.size();
	ASSERT_EQ(vors_img_dsp_init_arch(&none), 0); /* installs the sqrt slot */
	struct {
		uint16_t w;
		uint8_t k;
		uint8_t f0, f1, f2;
	} automatic[] = {
	    {1920, 0, 4, 4, 1}, {100, 0, 1, 1, 1}, {4096, 32, 6, 5, 2}, {4096, 64, 5, 4, 4}, {31, 9, 0, 1, 1},
	};
	for (const auto &c : automatic) {
		uint8_t f[3] = {};
		EXPECT_EQ(img_dsp_core_calc_decimation_factors(c.w, c.k, f), 0);
		EXPECT_EQ(f[0], c.f0) << c.w << "," << (int)c.k;
		EXPECT_EQ(f[1], c.f1) << c.w << "," << (int)c.k;
		EXPECT_EQ(f[2], c.f2) << c.w << "," << (int)c.k;
	}
	// The default factors are checked after deinit, so they need no architecture state.
	vors_img_dsp_deinit_arch();

	struct {
		uint16_t w;
		uint8_t f0, f1, f2;
	} defaults[] = {
	    {1920, 8, 4, 1}, {100, 2, 1, 1}, {4000, 8, 8, 1}, {5000, 8, 8, 2}, {64, 1, 1, 1}, {200, 4, 1, 1},
	};
	for (const auto &c : defaults) {
		uint8_t f[3] = {};
		EXPECT_EQ(img_dsp_core_default_decimation_factors(c.w, f), 0);
		EXPECT_EQ(f[0], c.f0) << c.w;
		EXPECT_EQ(f[1], c.f1) << c.w;
		EXPECT_EQ(f[2], c.f2) << c.w;
	}
}

TEST(IkMath, TableSelection)
{
	struct {
		int32_t i, table, want;
	} cases[] = {
	    {3, 2, 2}, {9, 2, -2}, {2, 0, -1}, {0, 7, -1}, {7, 5, 10}, {14, 6, 17}, {15, 6, -1}, {-1, 0, -1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(img_dsp_core_select_table_value(c.i, c.table), c.want) << c.i << "@" << c.table;
	// A table of -1 passes the value 42 through unchanged.
	EXPECT_EQ(img_dsp_core_select_table_value_ex(42, -1), 42);
	EXPECT_EQ(img_dsp_core_select_table_value_ex(2, 0), 4);
	EXPECT_EQ(img_dsp_core_select_table_value_ex(11, 3), 2);
	EXPECT_EQ(img_dsp_core_select_table_value_ex(0, 5), -1);
}

TEST(IkMath, RarelyUsedConverters)
{
	EXPECT_EQ(img_dsp_core_align16_calc(100, -1), 80);
	EXPECT_EQ(img_dsp_core_align16_calc(10, -2), 40960);
	EXPECT_EQ(img_dsp_core_align16_calc(0, 30), 32);
	EXPECT_EQ(img_dsp_core_align16_calc(0, 5), 0);

	// src holds 0 to 21, so each output byte shows which source byte it came from. The exception
	// is the last byte, 86, which is not a single source value.
	uint8_t src[22], dst[8];
	for (int i = 0; i < 22; i++)
		src[i] = (uint8_t)i;
	img_dsp_core_pack_record8(src, dst);
	const uint8_t want[8] = {12, 13, 15, 16, 17, 19, 20, 86};
	EXPECT_EQ(0, memcmp(dst, want, 8));

	/* v / d = 1.0 in 13 fraction bits and q = 2^26 make x = c = 2^13, whose
	 * scaled reciprocal 2^58 is a whole multiple of 2^32: inverse 2^26. */
	int32_t cand = 0;
	uint32_t inv = 0;
	img_dsp_core_search_ratio(3, 3, &cand, &inv, 1 << 26, 0);
	EXPECT_EQ(cand, 8192);
	EXPECT_EQ(inv, 67108864u);

	// Each word holds three 10-bit fields: 3 in bits 0-9, 5 in bits 10-19 and 7 in bits 20-29. out
	// receives them low field first, so out[0] is 3 and out[12287], the last of 3 x 4096 values,
	// is 7.
	std::vector<uint32_t> packed(4096, (7u << 20) | (5u << 10) | 3u);
	std::vector<uint16_t> out(3 * 4096);
	img_dsp_core_unpack_3d_lut(packed.data(), out.data());
	EXPECT_EQ(out[0], 3);
	EXPECT_EQ(out[1], 5);
	EXPECT_EQ(out[12287], 7);
}

} // namespace

/* Worked by hand: tables of 4 x i, so a value with 2 fractional bits comes
 * back as itself, 10-bit; the matrix rows mix, negate with an offset, and
 * double; the saturation curve halves the chroma at the first result's
 * index 221 / 8 = 27. */
TEST(IkMath, ColorMatrixLut)
{
	static uint16_t luts[3][256];
	for (auto &lut : luts)
		for (int i = 0; i < 256; i++)
			lut[i] = (uint16_t)(4 * i);
	std::vector<int16_t> in(3 * 4096, 0);
	// 10 and a half (40 + ((44 - 40) x 2 + 2) >> 2 = 42), 100, and past the
	// last entry (1020).
	in[0] = 4 * 10 + 2;
	in[1] = 4 * 100;
	in[2] = 4 * 255 + 3;
	in[3] = -5; // below the table: its first entry
	in[4] = 4 * 100;
	// out starts at 0xFFFF, so every slot that is checked proves a write.
	std::vector<uint16_t> out(3 * 4096, 0xFFFF);

	// 4096 is 1.0 in the 12 fraction bits that the row sums are shifted down by, so this matrix
	// passes each LUT result through unchanged.
	const img_dsp_color_lut_matrix identity = {{4096, 0, 0, 0, 4096, 0, 0, 0, 4096}, {0, 0, 0}};
	// With no saturation curve, chroma is left unscaled; compare the last call, which passes one.
	img_dsp_core_apply_color_matrix_lut(in.data(), out.data(), luts, &identity, nullptr);
	EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + 6),
	          (std::vector<uint16_t>{42, 400, 1020, 0, 400, 0}));

	// Row 0: (42 x 2048 + 400 x 2048 + 2048) >> 12 = 221 (221.5 down).
	// Row 1: (-400 x 4096 + (256 << 14) + 2048) >> 12 = 624.
	// Row 2: 1020 x 2 clamps to 1023; the second entry's row 1 is 0 - 400 +
	// 1024 = 624 and the zero entries' row 1 1024 clamps to 1023.
	const img_dsp_color_lut_matrix mix = {{2048, 2048, 0, 0, -4096, 0, 0, 0, 8192}, {0, 256, 0}};
	img_dsp_core_apply_color_matrix_lut(in.data(), out.data(), luts, &mix, nullptr);
	EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + 9),
	          (std::vector<uint16_t>{221, 624, 1023, 200, 624, 0, 0, 1023, 0}));

	// Halved chroma at index 27: row 1 (-819200 + 4194304 + 2048) >> 12 =
	// 824, row 2 (4177920 + 2048) >> 12 = 1020. The second entry's first
	// result 200 / 8 = 25 keeps 1.0.
	std::vector<uint16_t> saturation(128, 256);
	// 128 is half of the 256 that leaves chroma unchanged, so only entries whose first result
	// indexes 27 are affected.
	saturation[27] = 128;
	img_dsp_core_apply_color_matrix_lut(in.data(), out.data(), luts, &mix, saturation.data());
	EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + 6),
	          (std::vector<uint16_t>{221, 824, 1020, 200, 624, 0}));
}
