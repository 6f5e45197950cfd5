// The built-in tuning rows, their lookup, the colour-correction files and
// the tool that writes neutral ones.
#include "awb_fixture.h"
#include "cl_log.h"
#include "cl_tuning.h"
#include "long_path.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Every message the library logged since the last clear, as priority and text. SetUp clears it,
// and tests that check one call at a time clear it again just before that call, so an empty list
// means that call logged nothing.
std::vector<std::pair<int, std::string>> logged;

// Installed by SetUp through cl_set_log_fn. The text is copied into a std::string at once, so the
// entry stays valid whatever the caller later does with its buffer.
void capture(int priority, const char *text)
{
	logged.emplace_back(priority, text);
}

// Matches the priority and the whole text, trailing newline included. Any one matching entry is
// enough, so a message logged twice still counts.
bool logged_line(int priority, const std::string &text)
{
	for (auto &l : logged)
		if (l.first == priority && l.second == text)
			return true;
	return false;
}

// Gives each test a fresh directory with lib/firmware inside and points VISTRAD_ROOT at it.
// Library paths such as "/lib/firmware/ten.bin" then resolve under that directory, as
// RootPrefixAtTheEdgeOfItsBuffer checks.
class TuningTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		logged.clear();
		cl_set_log_fn(capture);
		// mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array and not
		// a string literal.
		char tmpl[] = "/tmp/cl_tuning_XXXXXX";
		root = mkdtemp(tmpl);
		mkdir((root + "/lib").c_str(), 0755);
		mkdir((root + "/lib/firmware").c_str(), 0755);
		setenv("VISTRAD_ROOT", root.c_str(), 1);
	}
	void TearDown() override
	{
		// The hook is removed before the directory goes, so the next test starts with no logger
		// installed.
		cl_set_log_fn(nullptr);
		unsetenv("VISTRAD_ROOT");
		std::string cmd = "rm -rf '" + root + "'";
		EXPECT_EQ(0, system(cmd.c_str()));
	}
	std::string firmware(const std::string &name) const
	{
		return root + "/lib/firmware/" + name;
	}
	// Writes exactly size zero bytes. cl_read_file succeeds only on a request of the file's exact
	// length, so this can set up both a matching file and one that is a byte short.
	void write(const std::string &name, size_t size) const
	{
		std::vector<uint8_t> b(size, 0);
		FILE *f = fopen(firmware(name).c_str(), "wb");
		ASSERT_NE(nullptr, f);
		ASSERT_EQ(size, fwrite(b.data(), 1, size, f));
		fclose(f);
	}
	// Runs the tool named by CL_MAKE_CC_BINS with the firmware directory as its only argument. The
	// quotes keep the mkdtemp path as one word for the shell.
	void generate() const
	{
		std::string cmd = std::string(CL_MAKE_CC_BINS) + " '" + root + "/lib/firmware'";
		ASSERT_EQ(0, system(cmd.c_str()));
	}
	std::string root;
};

// Other tests name rows by index (Lookup expects rows 17 and 19, and this test compares rows 16
// and 17), so want must follow the table's order exactly.
TEST_F(TuningTest, TableRowsAndEnd)
{
	const struct {
		int32_t board;
		const char *sensor;
		int32_t a, b, c, mode;
	} want[CL_TUNING_ROWS] = {
	    {1024, "ar0521", 2, 0, 1, 9},       {1024, "ar0521", 2, 2, 2, 9},
	    {1024, "ar0521", 3, 0, 1, 9},       {1025, "ov2718", 2, 0, 1, 0},
	    {1025, "ov2718", 2, 0, 1, 4},       {1026, "ov2718", 2, 0, 1, 0},
	    {1026, "ov2718", 2, 0, 1, 4},       {1033, "kx21_ov2718", 2, 0, 1, 0},
	    {1030, "kx20_ov2718", 2, 0, 1, 0},  {1030, "kx20_ov2718", 2, 0, 1, 4},
	    {1027, "ar0521", 2, 0, 1, 9},       {1027, "ar0521", 2, 2, 2, 9},
	    {1028, "ar0521", 2, 0, 1, 9},       {1028, "ar0521", 2, 2, 2, 9},
	    {1032, "ar0521", 2, 0, 1, 9},       {1032, "ar0521", 2, 2, 2, 9},
	    {1029, "ov2718", 2, 0, 1, 0},       {1029, "ov2718", 2, 2, 2, 1},
	    {1031, "Malvo_ov2770", 2, 0, 1, 0}, {1031, "Malvo_ov2770", 2, 2, 2, 6},
	};
	for (int i = 0; i < CL_TUNING_ROWS; i++) {
		const tuning_row &r = cl_tuning_table[i];
		SCOPED_TRACE(i);
		EXPECT_EQ(want[i].board, r.board_id);
		EXPECT_STREQ(want[i].sensor, r.sensor_name);
		EXPECT_EQ(want[i].a, r.key_a);
		EXPECT_EQ(want[i].b, r.key_b);
		EXPECT_EQ(want[i].c, r.key_c);
		EXPECT_EQ(want[i].mode, r.mode);
		ASSERT_NE(nullptr, r.exposure_table);
		ASSERT_NE(nullptr, r.wb_table);
		ASSERT_NE(nullptr, r.stats_table);
		ASSERT_NE(nullptr, r.sensor_table);
		// The HDR table goes with the HDR methods and the HDR rows of 1029, 1031.
		bool hdr = r.mode == 4 || r.mode == 6 ||
		           (r.key_c == 2 && (r.board_id == 1029 || r.board_id == 1031));
		// For example, row 17 (board 1029, keys 2, 2, 2, mode 1) must have an HDR table although
		// mode 1 is not 4 or 6. Rows 0 and 1 of board 1024, with key_c 1 and 2 and mode 9, must
		// have none.
		EXPECT_EQ(hdr, r.hdr_table != nullptr);
	}
	// The table holds CL_TUNING_ROWS rows plus one terminator, whose board_id is CL_TUNING_END.
	EXPECT_EQ(CL_TUNING_END, cl_tuning_table[CL_TUNING_ROWS].board_id);
	// Linear and HDR rows of one board differ in their exposure tables.
	EXPECT_NE(cl_tuning_table[16].exposure_table, cl_tuning_table[17].exposure_table);
}

TEST_F(TuningTest, ExposureGainRisesByTheSensorStep)
{
	// Gains are read with memcpy in host byte order, one 32-bit word per step after
	// CL_EXPOSURE_GAIN_OFFSET.
	const uint8_t *t = cl_tuning_table[0].exposure_table;
	for (int i : {0, 1, 64, 320, 720}) {
		uint32_t g;
		memcpy(&g, t + CL_EXPOSURE_GAIN_OFFSET + 4 * i, 4);
		// Step i is i times 0.09375 dB above 16384. For example, i = 64 is 6 dB, about 32690, and
		// i = 320 is 30 dB, about 518108. The 0.5 tolerance asks for the nearest integer.
		EXPECT_NEAR(16384.0 * pow(10.0, i * 0.09375 / 20.0), g, 0.5) << i;
	}
}

// White balance on the built-in table finds a grey surface under every
// light from 2800 K to 7500 K (the sensor's raw grey there) and takes the
// gains that make it grey; a colour off the locus has no white point, and
// the first run falls back to the daylight preset.
TEST_F(TuningTest, WhiteBalanceFindsGreyAlongTheLocus)
{
	const struct {
		GainPoint grey, expected;
	} cases[] = {
	    {{1280, 2844}, {1280, 2844}}, // 2800 K
	    {{1337, 2653}, {1337, 2653}}, // 3000 K, between two points
	    {{1707, 1932}, {1707, 1932}}, // 4200 K
	    {{1896, 1707}, {1896, 1707}}, // 5000 K
	    {{2381, 1347}, {2381, 1347}}, // 7500 K
	    {{1024, 1024}, {1896, 1707}}, // raw grey: no white point
	    {{1896, 2300}, {1896, 1707}}, // off the locus, towards blue
	};
	// The AWB tuning record starts 24 bytes into the row's wb_table. It is copied into a zeroed
	// block of AWB_TUNING_STRIDE bytes, which is what awb_create_instances is given.
	std::vector<uint8_t> block(AWB_TUNING_STRIDE);
	memcpy(block.data(), cl_tuning_table[0].wb_table + 24, sizeof(awb_tuning));
	ASSERT_EQ(0, awb_set_instance_count(1));
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.grey));
		// Instances are created anew for each case so that every case is a first run. This is what
		// lets the daylight fallback apply to the last two cases.
		ASSERT_EQ(0, awb_create_instances(block.data()));
		awb_instance *inst = awb_get_instance(0);
		ASSERT_NE(nullptr, inst);
		ParseOut stats;
		// Every tile of the statistics carries the same grey, so the whole frame sees one colour.
		stats.fill(tile_for((uint32_t)c.grey.r, (uint32_t)c.grey.b));
		cl_aaa_block out{};
		ASSERT_EQ(0, inst->control(inst, &stats.chan(), &out));
		EXPECT_EQ(c.expected, (GainPoint{(int32_t)out.wb_r_gain, (int32_t)out.wb_b_gain}));
		EXPECT_EQ(1024u, out.wb_g_gain);
		EXPECT_EQ(0, awb_destroy_instances());
	}
}

// The board is module state set by cl_tuning_set_board, not a lookup argument. Board 1024 with
// keys 2, 0, 1 gives row 0 for modes 0, 1, 4, 6 and 9 alike. Board 1029 with keys 2, 2, 2 gives
// row 17 only for mode 1. Board 1025 in mode 4 picks row 4 over row 3.
TEST_F(TuningTest, Lookup)
{
	const struct {
		int32_t board, a, b, c, mode;
		int row; // -1: none
	} cases[] = {
	    {1029, 2, 2, 2, 1, 17}, {1029, 2, 2, 2, 0, -1}, {1024, 2, 0, 1, 0, 0}, {1024, 2, 0, 1, 1, 0},
	    {1024, 2, 0, 1, 4, 0},  {1024, 2, 0, 1, 6, 0},  {1024, 2, 0, 1, 9, 0}, {1025, 2, 0, 1, 4, 4},
	    {1031, 2, 2, 2, 6, 19}, {1031, 2, 2, 2, 9, -1}, {999, 2, 0, 1, 0, -1}, {-1, 0, 0, 0, 0, -1},
	};
	for (auto &c : cases) {
		// The trace is the board times ten plus the mode, e.g. 10291 for board 1029 in mode 1.
		SCOPED_TRACE(c.board * 10 + c.mode);
		logged.clear();
		cl_tuning_set_board(c.board);
		const tuning_row *r = cl_tuning_lookup(c.a, c.b, c.c, c.mode);
		if (c.row < 0) {
			EXPECT_EQ(nullptr, r);
			// The expected warning is built from the same five values, in board, a, b, c, mode
			// order.
			char want[128];
			snprintf(want, sizeof want, "WARNING: failed to lookup tuning: %d (%d, %d, %d, %d)\n",
			         c.board, c.a, c.b, c.c, c.mode);
			EXPECT_TRUE(logged_line(LOG_WARNING, want)) << want;
		} else {
			EXPECT_EQ(&cl_tuning_table[c.row], r);
			EXPECT_TRUE(logged.empty());
		}
	}
	// Resets the module-wide board so later tests don't inherit the last case's board.
	cl_tuning_set_board(-1);
}

// cl_read_file returns 1 on success and 0 on failure, and it takes its path relative to
// VISTRAD_ROOT.
TEST_F(TuningTest, ReadFileTakesExactlyItsLength)
{
	write("ten.bin", 10);
	uint8_t buf[16];
	EXPECT_EQ(1, cl_read_file("/lib/firmware/ten.bin", buf, 10));
	EXPECT_TRUE(logged.empty());
	// Asking for 11 bytes of a 10-byte file fails with EIO's message instead of returning a short
	// read.
	EXPECT_EQ(0, cl_read_file("/lib/firmware/ten.bin", buf, 11));
	EXPECT_TRUE(
	    logged_line(LOG_ERR, "ERROR: failed to read file /lib/firmware/ten.bin: Input/output error\n"));
	EXPECT_EQ(0, cl_read_file("/lib/firmware/none.bin", buf, 10));
	EXPECT_TRUE(logged_line(
	    LOG_ERR, "ERROR: failed to open file /lib/firmware/none.bin: No such file or directory\n"));
}

// The root prefix joined into the file reader's 512-byte buffer: a path
// that leaves just the terminating zero is read whole; one byte more is
// refused with the open message, never cut to "ten.bi", which exists and
// would be read instead.
TEST_F(TuningTest, RootPrefixAtTheEdgeOfItsBuffer)
{
	const std::string name = "/lib/firmware/ten.bin";
	const std::string joined = root + name;
	char out[512];
	// With joined 40 characters long, size 41 leaves room for the terminator and returns 0, while
	// size 40 returns -1.
	for (size_t size : {joined.size() + 1, joined.size()}) {
		SCOPED_TRACE(size);
		bool fits = size > joined.size();
		EXPECT_EQ(fits ? 0 : -1, cl_root_path(name.c_str(), out, size));
		if (fits) {
			EXPECT_EQ(joined, out);
		}
	}

	for (size_t length : {511u, 512u}) {
		SCOPED_TRACE(length);
		// The directory is asked for name.size() shorter than length, so that with name appended
		// the joined path is 511 or 512 characters.
		std::string deep = deep_dir(root, length - name.size());
		mkdir((deep + "/lib").c_str(), 0755);
		mkdir((deep + "/lib/firmware").c_str(), 0755);
		// Both names exist, so a path cut to "ten.bi" would be read successfully and the test
		// would catch it.
		for (const char *file : {"ten.bin", "ten.bi"}) {
			FILE *f = fopen((deep + "/lib/firmware/" + file).c_str(), "wb");
			ASSERT_NE(nullptr, f);
			fwrite("0123456789", 1, 10, f);
			fclose(f);
		}
		// The deep directory replaces the fixture's root for the reads that follow. TearDown
		// unsets the variable either way.
		setenv("VISTRAD_ROOT", deep.c_str(), 1);
		logged.clear();
		uint8_t buf[10];
		if (length == 511) {
			EXPECT_EQ(1, cl_read_file(name.c_str(), buf, sizeof buf));
			EXPECT_TRUE(logged.empty());
		} else {
			EXPECT_EQ(0, cl_read_file(name.c_str(), buf, sizeof buf));
			EXPECT_TRUE(logged_line(
			    LOG_ERR,
			    "ERROR: failed to open file /lib/firmware/ten.bin: File name too long\n"));
		}
	}
}

TEST_F(TuningTest, GeneratedFilesHaveTheirSizesAndIdentityCube)
{
	generate();
	struct stat st;
	ASSERT_EQ(0, stat(firmware("reg.bin").c_str(), &st));
	EXPECT_EQ(18752, st.st_size);
	// Five sensors, each with and without "_hdr", times four numbered tables: forty cube files
	// such as ov2718_03_3D_hdr.bin.
	for (const char *sensor : {"ar0521", "ov2718", "kx21_ov2718", "kx20_ov2718", "Malvo_ov2770"})
		for (const char *suffix : {"", "_hdr"})
			for (int k = 1; k <= 4; k++) {
				std::string name =
				    std::string(sensor) + "_0" + std::to_string(k) + "_3D" + suffix + ".bin";
				ASSERT_EQ(0, stat(firmware(name).c_str(), &st)) << name;
				EXPECT_EQ(17536, st.st_size) << name;
			}
	std::vector<uint8_t> cube(17536), reg(18752);
	ASSERT_EQ(1, cl_read_file("/lib/firmware/ov2718_03_3D_hdr.bin", cube.data(), cube.size()));
	ASSERT_EQ(1, cl_read_file("/lib/firmware/reg.bin", reg.data(), reg.size()));
	// reg.bin starts with three 32-bit words. The third is the file's own size, and the first two
	// must equal the first two words of each cube file.
	uint32_t w[3];
	memcpy(w, reg.data(), 12);
	EXPECT_EQ(18752u, w[2]);
	uint32_t v[2];
	memcpy(v, cube.data(), 8);
	EXPECT_EQ(w[0], v[0]);
	EXPECT_EQ(w[1], v[1]);
	// First and last cube points: black and white.
	uint32_t first, last;
	// Cube points are 32-bit words starting at byte 128. Point 4095 packs 10-bit values at bits
	// 20, 10 and 0, so white is 1023 in each field.
	memcpy(&first, cube.data() + 128, 4);
	memcpy(&last, cube.data() + 128 + 4 * 4095, 4);
	EXPECT_EQ(0u, first);
	EXPECT_EQ(1023u << 20 | 1023u << 10 | 1023u, last);
}

TEST_F(TuningTest, LoadBinsFailures)
{
	img_dsp_mode mode = {};
	// Before generate() there is no reg.bin, so loading stops at the register file.
	EXPECT_EQ(0, cl_load_bins(-1, "ov2718", 1, 0, &mode));
	EXPECT_TRUE(logged_line(LOG_ERR, "ERROR: failed to load reg file\n"));

	generate();
	// A third HDR table one byte short: the channel is named.
	write("ov2718_03_3D_hdr.bin", 17535);
	logged.clear();
	EXPECT_EQ(0, cl_load_bins(-1, "ov2718", 2, 1, &mode));
	EXPECT_TRUE(
	    logged_line(LOG_ERR, "ERROR: cl_load_bins: Channel 0 failed to load one or more CC bin files\n"));

	// A sensor without files.
	logged.clear();
	EXPECT_EQ(0, cl_load_bins(-1, "imx000", 1, 0, &mode));
	EXPECT_TRUE(
	    logged_line(LOG_ERR, "ERROR: cl_load_bins: Channel 0 failed to load one or more CC bin files\n"));
}

} // namespace
