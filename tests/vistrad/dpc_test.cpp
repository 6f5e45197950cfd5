// The defect-pixel map decompressor: streams built by a small encoder, the
// exact bytes of the map file, and damaged inputs that must leave the old map
// in place.
#include <gtest/gtest.h>

#include <glib.h>
#include <stdlib.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "core/dpc.h"
#include "log_capture.h"
#include "persist_fault.h"

namespace
{

// The largest single block asked of operator new while watched: what a
// section's map takes shows there whatever the allocator.
std::atomic<bool> watch_new{false};
// Only ever raised by operator new, and only while watch_new is set; a test zeroes it first, so
// afterwards it holds the largest request of that one run.
std::atomic<size_t> largest_new{0};

} // namespace

// Replaces the global allocator for the whole test binary, so it keeps the standard contract and
// throws std::bad_alloc rather than returning null.
void *operator new(size_t n)
{
	if (watch_new.load(std::memory_order_relaxed) && n > largest_new.load(std::memory_order_relaxed))
		largest_new.store(n, std::memory_order_relaxed);
	// A zero-byte request still has to yield a unique non-null pointer, so malloc is asked for one
	// byte.
	void *p = malloc(n ? n : 1);
	if (!p)
		throw std::bad_alloc();
	return p;
}

// The replacement pair is malloc and free underneath, which the compiler
// cannot see through the replaced operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *p) noexcept
{
	free(p);
}

// The sized form ignores the size; the block came from malloc, so free alone releases it.
void operator delete(void *p, size_t) noexcept
{
	free(p);
}
#pragma GCC diagnostic pop

namespace
{

// Writes compressed maps code by code.
struct Encoder {
	// The stream in file order; every multi-byte field goes in low byte first.
	std::vector<uint8_t> bytes;

	Encoder &u8(uint8_t v)
	{
		bytes.push_back(v);
		return *this;
	}
	Encoder &u16(uint16_t v)
	{
		return u8((uint8_t)v).u8((uint8_t)(v >> 8));
	}
	// Ten bytes: version, gain levels, then x start, x stop, y start and y stop as 16-bit fields,
	// with both starts 0; header(15, 7) gives 00 01 0000 0F00 0000 0700, as in the golden test.
	Encoder &header(uint16_t x_stop, uint16_t y_stop, uint8_t levels = 1, uint8_t version = 0)
	{
		return u8(version).u8(levels).u16(0).u16(x_stop).u16(0).u16(y_stop);
	}
	// Eight gain bytes counting up from gain and wrapping in uint8_t, then the section's count.
	// The decoder checks that count against the words the section writes, escape and terminator
	// included, so section(5) in ClustersRowsAndSections stands for four entries and the end word.
	Encoder &section(uint16_t defects, uint8_t gain = 0xA0)
	{
		for (int i = 0; i < 8; i++)
			u8((uint8_t)(gain + i));
		return u16(defects);
	}
	// A code whose top five bits are all set is a control, with c in bits 8 to 10 and e in the low
	// byte; end() is 0xFF00 and rows(1) is 0xFE00.
	Encoder &control(int c, int e)
	{
		return u16((uint16_t)(31 << 11 | c << 8 | e));
	}
	// The count is stored minus one in an 8-bit field, so one code moves 1 to 256 rows; the row
	// starts before row 0, so rows(1) reaches row 0.
	Encoder &rows(int count)
	{
		return control(6, count - 1);
	}
	// Adds e times 2048 to the next defect's x: high_x(1) followed by x 1 gives x 2049.
	Encoder &high_x(int e)
	{
		return control(5, e);
	}
	Encoder &end()
	{
		return control(7, 0);
	}
	// A defect code holds its type in the top five bits and x in the low eleven; the row steps
	// down by itself when x is not greater than the previous code's x.
	Encoder &defect(int type, int x)
	{
		return u16((uint16_t)(type << 11 | x));
	}
	// Single pixels are types 19 and up, while the map stores cls itself, so pixel(1, 3) appears
	// as 1 << 13 | 3.
	Encoder &pixel(int cls, int x)
	{
		return defect(cls + 19, x);
	}
};

// Map words are 32-bit little-endian values, so expected maps are built the same way.
std::vector<uint8_t> le32(std::initializer_list<uint32_t> words)
{
	std::vector<uint8_t> out;
	for (uint32_t w : words)
		for (int i = 0; i < 4; i++)
			out.push_back((uint8_t)(w >> (8 * i)));
	return out;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// Mirrors the gain bytes that Encoder::section writes; the map copies them unchanged after its
// header.
std::vector<uint8_t> gain_bytes(uint8_t gain = 0xA0)
{
	std::vector<uint8_t> out;
	for (int i = 0; i < 8; i++)
		out.push_back((uint8_t)(gain + i));
	return out;
}

class DpcTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// A fresh directory for each test. Through VISTRAD_ROOT the code under test finds its
		// fixed paths beneath it, which UnpackOnlyWhenTheMapIsMissing relies on.
		root = g_dir_make_tmp("vistrad-dpc-XXXXXX", nullptr);
		ASSERT_NE(nullptr, root);
		setenv("VISTRAD_ROOT", root, 1);
	}
	void TearDown() override
	{
		// Cleared here so that a test which fails while write faults are armed cannot pass them on
		// to the next test.
		persist_fault::fail_write = 0;
		std::string cmd = std::string("rm -rf '") + root + "'";
		EXPECT_EQ(0, system(cmd.c_str()));
		unsetenv("VISTRAD_ROOT");
		g_free(root);
	}
	std::string path(const std::string &rel) const
	{
		return std::string(root) + rel;
	}
	void write_file(const std::string &p, const std::vector<uint8_t> &bytes)
	{
		ASSERT_TRUE(g_file_set_contents(p.c_str(), reinterpret_cast<const char *>(bytes.data()),
		                                (gssize)bytes.size(), nullptr));
	}
	// A missing or unreadable file comes back empty, so a map that was never written compares
	// unequal to any expected bytes.
	std::vector<uint8_t> read_file(const std::string &p)
	{
		gchar *text = nullptr;
		gsize length = 0;
		if (!g_file_get_contents(p.c_str(), &text, &length, nullptr))
			return {};
		std::vector<uint8_t> out(text, text + length);
		g_free(text);
		return out;
	}
	// Decompresses the stream into "/map" and returns its bytes.
	bool run(const Encoder &e)
	{
		write_file(path("/in"), e.bytes);
		// True only when decompress_dpc succeeded; map() is what reads the written bytes back.
		return decompress_dpc(path("/in").c_str(), path("/map").c_str());
	}
	std::vector<uint8_t> map()
	{
		return read_file(path("/map"));
	}

	char *root = nullptr;
	// Collects what the code under test logs, so a test can match exact text or substrings and
	// clear it between cases.
	LogCapture log;
};

TEST_F(DpcTest, SinglePixelGolden)
{
	// A 15 x 7 map with one gain level, then the gains, count 2, rows(1), pixel(1, 3) and end,
	// written out byte by byte.
	std::vector<uint8_t> in = {0x00, 0x01, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x07, 0x00};
	in = cat(in, gain_bytes());
	in = cat(in, {0x02, 0x00, 0x00, 0xFE, 0x03, 0xA0, 0x00, 0xFF});
	write_file(path("/in"), in);
	ASSERT_TRUE(decompress_dpc(path("/in").c_str(), path("/map").c_str())) << log.text();
	// The output header widens each of the six input fields to 32 bits. Then come the gains, the
	// count, entry 1 << 13 | 3 on row 0 and the all-ones terminator: 24 + 8 + 12 = 44 bytes.
	std::vector<uint8_t> expected = le32({0, 1, 0, 15, 0, 7});
	expected = cat(expected, gain_bytes());
	expected = cat(expected, le32({2, 0x00002003, 0xFFFFFFFF}));
	EXPECT_EQ(expected.size(), 44u);
	EXPECT_EQ(map(), expected);
	EXPECT_EQ(log.text(), "");
}

TEST_F(DpcTest, ClustersRowsAndSections)
{
	// Section 1: a type-3 cluster at x 0 on row 2 keeps only its column 0;
	// the next code's x does not grow, so it is on row 3, and a type-0
	// cluster's centre at (y - 1, x - 1) falls off the map there. Section 2:
	// the same x moves to the next row; high x bits add 2048 each.
	Encoder good;
	good.header(4095, 20, 2)
	    .section(5)
	    .rows(3)
	    .defect(3, 0)
	    .defect(0, 0) // centre (2, -1): dropped
	    .defect(0, 5) // centre (2, 4)
	    .end()
	    .section(4, 0x10)
	    .rows(1)
	    .pixel(11, 7)
	    .pixel(2, 7) // row 1
	    .high_x(1)
	    .pixel(3, 1) // x 2049, row 1
	    .end();
	ASSERT_TRUE(run(good)) << log.text();
	std::vector<uint8_t> want = le32({0, 2, 0, 4095, 0, 20});
	want = cat(want, gain_bytes());
	// A type-3 cluster ending at (2, 0) covers rows 0 to 2 and columns -2 to 0. Only column 0
	// survives, as types 19, 22 and 25, one per row, and the row sits in bits 20 and up.
	want = cat(want, le32({5, 19 << 13 | 0, 22 << 13 | 1 << 20, 25 << 13 | 2 << 20, 8 << 13 | 4 | 2 << 20,
	                       0xFFFFFFFF}));
	want = cat(want, gain_bytes(0x10));
	want =
	    cat(want, le32({4, 11 << 13 | 7, 2 << 13 | 7 | 1 << 20, 3 << 13 | 2049 | 1 << 20, 0xFFFFFFFF}));
	EXPECT_EQ(map(), want);
}

TEST_F(DpcTest, RowsPast4095AreEscapedOnce)
{
	Encoder good;
	// rows(11) starts from before row 0 and lands on row 10.
	good.header(15, 4100).section(5).rows(11).pixel(1, 3); // row 10
	for (int i = 0; i < 15; i++)
		good.rows(256);                 // row 3850
	// 246 more rows reach 4096; pixel(4, 1) has a smaller x than 5, so it steps down to row 4097
	// by itself.
	good.rows(246).pixel(2, 5).pixel(4, 1); // row 4096, then 4097
	good.end();
	ASSERT_TRUE(run(good)) << log.text();
	std::vector<uint8_t> want = le32({0, 1, 0, 15, 0, 4100});
	want = cat(want, gain_bytes());
	// The row field holds 12 bits, so after the single escape word row 4096 is written as 0 and
	// 4097 as 1.
	want = cat(want, le32({5, 1 << 13 | 3 | 10 << 20, 0xFFFFDFFF, 2 << 13 | 5, 4 << 13 | 1 | 1 << 20,
	                       0xFFFFFFFF}));
	EXPECT_EQ(map(), want);
}

// The largest map a header may name (8192 x 4608) from a file of a few
// dozen bytes: the unpacking takes rows of the image, not its whole area
// (about 75 MB), and still reaches the map's last row and column.
// The escape word stands before the first pixel of a row past 4095, also
// when the pixel before it sat on row 4095 itself, and never before one on
// row 4095.
TEST_F(DpcTest, EscapeEdges)
{
	const uint32_t row_4095 = 1 << 13 | 3 | 4095u << 20, row_4096 = 2 << 13 | 5;
	const struct {
		const char *name;
		std::vector<int> rows; // the rows moved down before each pixel
		std::vector<uint32_t> words;
	} cases[] = {
	    {"4095 then 4096", {4096, 1}, {row_4095, 0xFFFFDFFF, row_4096}},
	    {"4095 alone", {4096}, {row_4095}},
	    {"4096 alone", {4097}, {0xFFFFDFFF, row_4096}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Encoder e;
		// The count is the expected words plus the terminator.
		e.header(15, 4100).section((uint16_t)(c.words.size() + 1));
		for (size_t i = 0; i < c.rows.size(); i++) {
			// One rows() code moves at most 256 rows, so each move is split into chunks.
			for (int left = c.rows[i]; left > 0; left -= 256)
				e.rows(left < 256 ? left : 256);
			// The last pixel of a case ending on row 4096 uses pixel(2, 5) to match row_4096;
			// every other pixel is pixel(1, 3), matching row_4095.
			if (c.words.back() == row_4096 && i + 1 == c.rows.size())
				e.pixel(2, 5);
			else
				e.pixel(1, 3);
		}
		e.end();
		ASSERT_TRUE(run(e)) << log.text();
		std::vector<uint8_t> want = cat(le32({0, 1, 0, 15, 0, 4100}), gain_bytes());
		want = cat(want, le32({(uint32_t)c.words.size() + 1}));
		for (uint32_t w : c.words)
			want = cat(want, le32({w}));
		EXPECT_EQ(map(), cat(want, le32({0xFFFFFFFF})));
	}
}

TEST_F(DpcTest, LargestMapTakesRowsNotItsArea)
{
	Encoder e;
	// Twelve words: one pixel, the escape, nine cluster cells and the terminator.
	e.header(8192, 4608).section(12).rows(1).pixel(1, 3); // row 0
	for (int i = 0; i < 18; i++)
		e.rows(256);                    // row 4608
	// rows(2) takes the row from 4608 to 4610 and high_x(4) adds 8192, so defect(3, 2) ends at x
	// 8194; in the 13-bit x field the cells' columns come out as 0 to 2.
	e.rows(2).high_x(4).defect(3, 2).end(); // a 3 x 3 cluster ending at (4610, 8194)
	largest_new = 0;
	watch_new = true;
	bool ok = run(e);
	watch_new = false;
	ASSERT_TRUE(ok) << log.text();
	// 1 MiB is far below the map's area, so passing shows that no single block was taken for the
	// whole image.
	EXPECT_LT(largest_new.load(), (size_t)1 << 20);
	std::vector<uint8_t> want = cat(le32({0, 1, 0, 8192, 0, 4608}), gain_bytes());
	want = cat(want, le32({12, 1 << 13 | 3, 0xFFFFDFFF}));
	// Rows 4608 to 4610 wrap to 512 to 514 in the row bits.
	for (uint32_t r = 0; r < 3; r++)
		for (uint32_t c = 0; c < 3; c++)
			want = cat(want, le32({(17 + 3 * r + c) << 13 | c | (512 + r) << 20}));
	want = cat(want, le32({0xFFFFFFFF}));
	EXPECT_EQ(map(), want);
}

struct Damaged {
	const char *name;
	Encoder stream;
	std::vector<std::string> messages;
};

TEST_F(DpcTest, DamagedInputsLeaveTheOldMap)
{
	// A valid header for a 15 x 7 map, the start of most damaged streams.
	auto base = [] { return Encoder().header(15, 7); };
	// Each stream breaks one rule. Faults in the header: short, unsupported version, zero gain
	// levels, x stop past 8192 or equal to its start. Faults in a section: a count of 0 or a wrong
	// count, no end code, a trailing half code, a defect before any row move or off the map, two
	// defects on one cell, an undefined control.
	const Damaged cases[] = {
	    {"short main header",
	     Encoder().u8(0).u8(1).u16(0),
	     {"dpc_a5_decompress: can't read compressed dpc main header\n",
	      "decompress_dpc_fd: handle_main_header failed, "}},
	    {"version 1",
	     Encoder().header(15, 7, 1, 1).section(2).rows(1).pixel(1, 3).end(),
	     {"dpc_a5_decompress: unsupported file version 1",
	      "decompress_dpc_fd: handle_main_header failed, "}},
	    {"no gain levels",
	     Encoder().header(15, 7, 0).section(2).rows(1).pixel(1, 3).end(),
	     {"dpc_a5_decompress: invalid number of gain levels (0, should be > 0 and < 16)"}},
	    {"x stop too far",
	     Encoder().header(8193, 7),
	     {"dpc_a5_decompress: invalid x/y start/stop (X:0x0000=>0x2001(2000), "
	      "Y:0x0000=>0x0007(1200))\n"}},
	    {"empty rows",
	     Encoder().u8(0).u8(1).u16(5).u16(5).u16(0).u16(7),
	     {"dpc_a5_decompress: invalid x/y start/stop (X:0x0005=>0x0005(2000), "
	      "Y:0x0000=>0x0007(1200))\n"}},
	    {"short section header",
	     base().u16(1).u16(2),
	     {"dpc_a5_decompress: can't read compressed dpc gain header\n",
	      "decompress_dpc_fd: handle_section_header failed, "}},
	    {"no defects", base().section(0).end(), {"dpc_section_header: invalid number of defects\n"}},
	    {"no end code",
	     base().section(2).rows(1).pixel(1, 3),
	     {"No DPC_COMP_FLOW_END before EOF", "decompress_dpc_fd: map_input failed, "}},
	    {"half a code",
	     base().section(2).rows(1).pixel(1, 3).u8(0xFF),
	     {"No DPC_COMP_FLOW_END before EOF"}},
	    {"defect before a row move",
	     base().section(2).pixel(1, 3).end(),
	     {"dpc_a5_decompress: bad (y,x)->type (65535,003)->20\n",
	      "decompress_dpc_fd: map_input failed, "}},
	    {"column off the map",
	     base().section(2).rows(1).pixel(1, 18).end(),
	     {"dpc_a5_decompress: bad (y,x)->type (000,018)->20\n"}},
	    {"row off the map",
	     base().section(2).rows(11).pixel(1, 3).end(),
	     {"dpc_a5_decompress: bad (y,x)->type (010,003)->20\n"}},
	    {"overwrite",
	     base().section(19).rows(3).defect(3, 2).rows(1).defect(3, 2).end(),
	     {"dpc_a5_decompress: map overwrite detected (y,x)=(1,0), type=20\n"}},
	    {"undefined control",
	     base().section(2).rows(1).control(2, 0x34).end(),
	     {"dpc_a5_decompress: Undefined FLOW defect 2 (data 0234)"}},
	    {"count too high",
	     base().section(3).rows(1).pixel(1, 3).end(),
	     {"dpc_a5_decompress: wrong number of defects in map. Found 2, header value 3.",
	      "decompress_dpc_fd: write_map failed, "}},
	    {"second section missing",
	     Encoder().header(15, 7, 2).section(2).rows(1).pixel(1, 3).end(),
	     {"dpc_a5_decompress: can't read compressed dpc gain header\n"}},
	};
	// Written before each case, so a failed run must neither replace nor remove it.
	const std::vector<uint8_t> old_map = {'o', 'l', 'd'};
	for (const Damaged &c : cases) {
		write_file(path("/map"), old_map);
		log.clear();
		EXPECT_FALSE(run(c.stream)) << c.name;
		EXPECT_EQ(map(), old_map) << c.name;
		// No partial output may stay behind next to the map either.
		EXPECT_FALSE(g_file_test(path("/map.tmp").c_str(), G_FILE_TEST_EXISTS)) << c.name;
		// Messages are matched as substrings, since the log may hold more text around them.
		for (const std::string &m : c.messages)
			EXPECT_NE(log.text().find(m), std::string::npos)
			    << c.name << ": " << m << "\nlog: " << log.text();
	}
}

TEST_F(DpcTest, FailedWritesAndMissingFiles)
{
	write_file(path("/map"), {'o', 'l', 'd'});
	// The armed fault makes an output write fail with ENOSPC, which the log reports under
	// handle_main_header.
	persist_fault::fail_write = 1;
	EXPECT_FALSE(run(Encoder().header(15, 7).section(2).rows(1).pixel(1, 3).end()));
	persist_fault::fail_write = 0;
	EXPECT_NE(log.text().find("dpc_a5_decompress: can't write dpc output file\n"
	                          "decompress_dpc_fd: handle_main_header failed, No space left on device\n"),
	          std::string::npos)
	    << log.text();
	EXPECT_EQ(map(), (std::vector<uint8_t>{'o', 'l', 'd'}));
	EXPECT_FALSE(g_file_test(path("/map.tmp").c_str(), G_FILE_TEST_EXISTS));

	log.clear();
	EXPECT_FALSE(decompress_dpc(path("/absent").c_str(), path("/map").c_str()));
	EXPECT_EQ(log.text(),
	          "decompress_dpc: Failed to open file " + path("/absent") + ": No such file or directory\n");
	// An output directory that does not exist makes the call fail too; /in still holds the stream
	// from the first run.
	EXPECT_FALSE(decompress_dpc(path("/in").c_str(), path("/no/dir/map").c_str()));
}

TEST_F(DpcTest, UnpackOnlyWhenTheMapIsMissing)
{
	ASSERT_EQ(g_mkdir_with_parents(path("/lib/persistent/usr/share/sensor_analysis").c_str(), 0755), 0);
	ASSERT_EQ(g_mkdir_with_parents(path("/var/run/vistrad").c_str(), 0755), 0);

	// With no compressed file present, the call only logs its failure and creates no map.
	unpack_dpc_data(); // nothing to unpack
	EXPECT_NE(log.text().find("unpack_dpc_data: Failed to unpack DPC file\n"), std::string::npos);
	EXPECT_FALSE(g_file_test(path(DPC_MAP_PATH).c_str(), G_FILE_TEST_EXISTS));

	write_file(path(DPC_COMPRESSED_PATH),
	           Encoder().header(15, 7).section(2).rows(1).pixel(1, 3).end().bytes);
	unpack_dpc_data();
	std::vector<uint8_t> want = cat(le32({0, 1, 0, 15, 0, 7}), gain_bytes());
	want = cat(want, le32({2, 1 << 13 | 3, 0xFFFFFFFF}));
	EXPECT_EQ(read_file(path(DPC_MAP_PATH)), want);

	// An existing map is left as it is, even one that is not a valid map, although the compressed
	// file is still there.
	write_file(path(DPC_MAP_PATH), {'k', 'e', 'p', 't'});
	unpack_dpc_data();
	EXPECT_EQ(read_file(path(DPC_MAP_PATH)), (std::vector<uint8_t>{'k', 'e', 'p', 't'}));
}

} // namespace
