/*
 * Tests for the debug_output module, which routes messages by a per-level bit mask to descriptor
 * or syslog sinks. Syslog output goes to fake_syslog, which records each call in syslogged.
 * Descriptor output goes to in-memory files (MemFile) whose text is read back. Each test runs
 * between debug_output_init and debug_output_free. Cases cover mask and level limits, duplicate
 * sinks, categories, hexdump line splitting and file sinks.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <syslog.h>

#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"

namespace
{

// One entry per fake syslog call, holding the priority and formatted text; SetUp empties it so
// each test sees only its own calls.
std::vector<std::pair<int, std::string>> syslogged;

// Formats into a 512-byte buffer, so longer messages are recorded cut short by vsnprintf.
void fake_syslog(int priority, const char *format, va_list args)
{
	char buf[512];
	vsnprintf(buf, sizeof(buf), format, args);
	syslogged.emplace_back(priority, buf);
}

class MemFile
{
      public:
	// Anonymous in-memory file; its contents are read back through memfd_text.
	MemFile() : fd_(memfd_create("sink", 0)) {}
	~MemFile()
	{
		close(fd_);
	}
	int fd() const
	{
		return fd_;
	}
	std::string text() const
	{
		return memfd_text(fd_);
	}

      private:
	int fd_;
};

class DebugOutput : public ::testing::Test
{
      protected:
	// The fake is installed after init and after clearing the record, so nothing from an earlier
	// test is counted.
	void SetUp() override
	{
		debug_output_init();
		syslogged.clear();
		debug_output_set_syslog(fake_syslog);
	}
	void TearDown() override
	{
		debug_output_free();
		// Clears the syslog hook after free so later tests cannot reach this fixture's fake.
		debug_output_set_syslog(nullptr);
	}
	MemFile a, b;
};

TEST_F(DebugOutput, WritesOncePerLevelNamedInTheMask)
{
	// Levels 0 and 1 share one descriptor, so one call writes the message once for each level; the
	// message already ends in a newline, so none is added.
	ASSERT_EQ(0, debug_output_set_sinks(1 | 2, DEBUG_OUTPUT_SINK_FD, a.fd()));
	EXPECT_EQ(0, debug_output(1 | 2, 0, "n=%d\n", 7));
	EXPECT_EQ("n=7\nn=7\n", a.text());
}

struct MaskCase {
	uint32_t mask;
	int result;
	const char *written;
};

TEST_F(DebugOutput, MaskTable)
{
	// Levels 0 and 2 have a sink; level 3 (mask 8) has none. The sink ends
	// each message's line.
	debug_output_set_sinks(1 | 4, DEBUG_OUTPUT_SINK_FD, a.fd());
	// Each case frees the configuration and rebuilds sinks for levels 0 and 2 on a fresh file, so
	// the earlier setup on a is never written. Bits 30 and 31 lie past the last level and fail the
	// call.
	const MaskCase cases[] = {
	    {1, 0, "m\n"},
	    {4, 0, "m\n"},
	    {1 | 4, 0, "m\nm\n"},
	    {1u << 30, -1, ""},
	    {1u << 31, -1, ""},
	    {8, -1, ""},
	    // Lower levels are written before the unconfigured one stops the call.
	    {1 | 8 | 4, -1, "m\nm\n"},
	    {0, 0, ""},
	};
	for (const auto &c : cases) {
		MemFile out;
		debug_output_free();
		debug_output_set_sinks(1 | 4, DEBUG_OUTPUT_SINK_FD, out.fd());
		EXPECT_EQ(c.result, debug_output(c.mask, 0, "m")) << "mask " << c.mask;
		EXPECT_EQ(c.written, out.text()) << "mask " << c.mask;
	}
}

// Later sinks of a kind already present are ignored: b gets nothing and syslog keeps LOG_WARNING.
// The text reaches syslog unchanged, trailing newline included.
TEST_F(DebugOutput, FirstSinkOfAKindStays)
{
	debug_output_set_sinks(2, DEBUG_OUTPUT_SINK_FD, a.fd());
	debug_output_set_sinks(2, DEBUG_OUTPUT_SINK_FD, b.fd());
	debug_output_set_sinks(2, DEBUG_OUTPUT_SINK_SYSLOG, LOG_WARNING);
	debug_output_set_sinks(2, DEBUG_OUTPUT_SINK_SYSLOG, LOG_ERR);
	EXPECT_EQ(0, debug_output(2, 0, "warn %s\n", "x"));
	EXPECT_EQ("warn x\n", a.text());
	EXPECT_EQ("", b.text());
	ASSERT_EQ(1u, syslogged.size());
	EXPECT_EQ(LOG_WARNING, syslogged[0].first);
	EXPECT_EQ("warn x\n", syslogged[0].second);
}

TEST_F(DebugOutput, SinkArgumentsCheckedAsSpecified)
{
	EXPECT_EQ(-1, debug_output_set_sinks(1u << 30, DEBUG_OUTPUT_SINK_FD, a.fd()));
	// An invalid mask configures nothing.
	EXPECT_EQ(-1, debug_output(1, 0, "x"));

	// Levels 30 and 31 take no sink; nothing reaches a afterwards.
	debug_output_add_sink(30, DEBUG_OUTPUT_SINK_FD, a.fd());
	debug_output_add_sink(31, DEBUG_OUTPUT_SINK_FD, a.fd());
	debug_output_set_sinks(1, DEBUG_OUTPUT_SINK_FD, -1); // a negative descriptor adds no sink
	debug_output_set_sinks(1, 3, a.fd());                // neither does an unknown kind
	// Returns 0 because set_sinks marked level 0 configured even though both sinks were refused;
	// an unknown kind also does not fall back to syslog.
	EXPECT_EQ(0, debug_output(1, 0, "x"));
	EXPECT_EQ("", a.text());
	EXPECT_TRUE(syslogged.empty());
}

// The last level and descriptor that take a sink and the first refused. A
// refused sink writes nowhere; level 30 lies past the table and has no mask
// bit to write through.
TEST_F(DebugOutput, SinkEdges)
{
	int saved_stdin = dup(0);
	ASSERT_GE(saved_stdin, 0);
	// Stdin is pointed at b so that a sink on descriptor 0 shows up in b; it is restored after the
	// loop.
	ASSERT_EQ(0, dup2(b.fd(), 0));
	const struct {
		const char *name;
		uint32_t level;
		int fd;
		const char *on_a, *on_b;
	} cases[] = {
	    {"level 29", 29, a.fd(), "m\n", ""},
	    {"level 30", 30, a.fd(), "", ""},
	    {"descriptor 0", 0, 0, "", "m\n"},
	    {"descriptor -1", 0, -1, "", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		debug_output_free();
		memfd_clear(a.fd());
		memfd_clear(b.fd());
		// Level 30 has no mask bit, so the mask is 0, the sink is added by level, and
		// debug_output(0, ...) returns 0 and writes nothing. Level 29 gives 1u << 29.
		uint32_t mask = c.level < 30 ? 1u << c.level : 0;
		if (mask)
			EXPECT_EQ(0, debug_output_set_sinks(mask, DEBUG_OUTPUT_SINK_FD, c.fd));
		else
			debug_output_add_sink(c.level, DEBUG_OUTPUT_SINK_FD, c.fd);
		EXPECT_EQ(0, debug_output(mask, 0, "m"));
		EXPECT_EQ(c.on_a, a.text());
		EXPECT_EQ(c.on_b, b.text());
	}
	dup2(saved_stdin, 0);
	close(saved_stdin);
}

// Category 1 is accepted and 2 refused, for both enable and disable.
TEST_F(DebugOutput, CategoryEdges)
{
	const struct {
		int (*call)(uint32_t);
		uint32_t category;
		int result;
	} cases[] = {
	    {debug_output_enable_category, 1, 0},
	    {debug_output_enable_category, 2, -1},
	    {debug_output_disable_category, 1, 0},
	    {debug_output_disable_category, 2, -1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.result, c.call(c.category))
		    << (c.call == debug_output_enable_category ? "enable " : "disable ") << c.category;
}

TEST_F(DebugOutput, CategoriesAndEmptyMessages)
{
	debug_output_set_sinks(1, DEBUG_OUTPUT_SINK_FD, a.fd());
	// Category 1 starts disabled: the call succeeds but writes nothing, while an out-of-range
	// category fails.
	EXPECT_EQ(0, debug_output(1, 1, "hidden"));
	EXPECT_EQ(-1, debug_output(1, 2, "bad category"));
	EXPECT_EQ(-1, debug_output_enable_category(2));
	EXPECT_EQ(0, debug_output_enable_category(1));
	EXPECT_EQ(0, debug_output(1, 1, "shown"));
	EXPECT_EQ(0, debug_output_disable_category(0));
	EXPECT_EQ(0, debug_output(1, 0, "hidden"));
	// Category 0 is enabled again so the empty message is tested where output is allowed; it adds
	// nothing to a.
	debug_output_enable_category(0);
	EXPECT_EQ(0, debug_output(1, 0, "%s", ""));
	EXPECT_EQ("shown\n", a.text());
}

TEST_F(DebugOutput, HexdumpLinesOf24Bytes)
{
	debug_output_set_sinks(16, DEBUG_OUTPUT_SINK_SYSLOG, LOG_DEBUG);
	// Byte i is i * 11 modulo 256, so byte 24 is 264 - 256 = 8, which the second line shows as "
	// 08".
	unsigned char bytes[25];
	for (int i = 0; i < 25; i++)
		bytes[i] = (unsigned char)(i * 11);
	debug_output_hexdump(16, bytes, 25);
	debug_output_hexdump(16, bytes, 0);
	// Only two lines are logged: 24 bytes, then the last byte; a length of 0 logs nothing.
	ASSERT_EQ(2u, syslogged.size());
	std::string first;
	for (int i = 0; i < 24; i++) {
		char cell[4];
		snprintf(cell, sizeof(cell), " %02x", bytes[i]);
		first += cell;
	}
	// Each byte takes three characters, " %02x", so a full line of 24 bytes is 72 characters with
	// no newline.
	EXPECT_EQ(72u, syslogged[0].second.size());
	EXPECT_EQ(first, syslogged[0].second);
	EXPECT_EQ(" 08", syslogged[1].second);
}

TEST_F(DebugOutput, HexdumpLengthEdges)
{
	debug_output_set_sinks(16, DEBUG_OUTPUT_SINK_SYSLOG, LOG_DEBUG);
	unsigned char bytes[25] = {};
	bytes[0] = 0xa5;
	const struct {
		int length;
		std::vector<size_t> lines; // characters a line
	} cases[] = {
	    {0, {}}, {1, {3}}, {24, {72}}, {25, {72, 3}}, {-1, {}},
	};
	for (const auto &c : cases) {
		syslogged.clear();
		debug_output_hexdump(16, bytes, c.length);
		std::vector<size_t> lines;
		for (const auto &s : syslogged)
			lines.push_back(s.second.size());
		EXPECT_EQ(c.lines, lines) << "length " << c.length;
		if (!syslogged.empty()) {
			EXPECT_EQ(" a5", syslogged[0].second.substr(0, 3)) << "length " << c.length;
		}
	}
}

TEST_F(DebugOutput, OpenFileAddsDescriptorSink)
{
	char path[] = "/tmp/debug_output_XXXXXX";
	// The file is created and closed so that debug_output_open_file reopens it by path.
	int tmp = mkstemp(path);
	close(tmp);
	EXPECT_EQ(-1, debug_output_open_file(nullptr, 1));
	EXPECT_EQ(-1, debug_output_open_file(path, 1u << 31));
	// Mask 128 is level 7; a null path and bit 31 were refused above.
	int fd = debug_output_open_file(path, 128);
	ASSERT_GE(fd, 0);
	debug_output_string(128, "area\n");
	debug_output_close(fd);
	FILE *f = fopen(path, "r");
	// Zeroed so the string comparison is well defined even if fgets reads nothing.
	char buf[32] = {};
	ASSERT_NE(nullptr, f);
	EXPECT_NE(nullptr, fgets(buf, sizeof(buf), f));
	fclose(f);
	unlink(path);
	EXPECT_STREQ("area\n", buf);
}

} // namespace
