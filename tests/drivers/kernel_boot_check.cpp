// Judges the console log of the QEMU boot test (qemu/kernel_boot_test.sh):
// the drivers in Debian's arm64 kernel, probing the simulated chips through
// the device tree, held to the same register sequences as their user-space
// tests.  The log's path comes in KERNEL_BOOT_LOG.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "driver_tables.h"
#include "driver_test_util.h"

using simk::Access;
using simk::Trace;

namespace
{

// Module names in the order the init script loads them. ModulesLoadAndDriversRegister looks for a
// "loaded <name>" mark for each one, and ModulesUnloadInReverse expects "unloaded <name>" marks in
// exactly the opposite order.
const char *const kLoadOrder[] = {"vorsalind_stub", "sim_i2c_chips", "sim_spi_gyro", "corvelink",
                                  "lumdrake",       "spindrel",      "sim_eis"};

// The console split three ways. lines keeps every line. parts files the lines between "@@ begin X"
// and "@@ end X" under X. marks keeps the text after "@@ " of any other "@@" line outside a
// section. read is true only when at least one line was read.
struct BootLog {
	std::vector<std::string> lines;                        // the whole console
	std::vector<std::string> marks;                        // "@@" lines outside sections
	std::map<std::string, std::vector<std::string>> parts; // "@@ begin X" .. "@@ end X"
	bool read = false;
};

// Parses the file named by KERNEL_BOOT_LOG on the first call and hands every later caller the same
// object. A missing variable or an unreadable file leaves it empty with read false, and SetUp then
// skips each test.
const BootLog &boot_log()
{
	static BootLog log;
	static bool done = false;
	if (done)
		return log;
	// done is set before the variable is looked at, so a missing log is not searched for again by
	// every test.
	done = true;
	const char *path = getenv("KERNEL_BOOT_LOG");
	if (!path)
		return log;
	std::ifstream in(path);
	std::string line, part;
	while (std::getline(in, line)) {
		// Trailing carriage returns are stripped so that a console captured with CRLF endings
		// still equals the exact strings the tests compare.
		while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
			line.pop_back();
		log.lines.push_back(line);
		// The begin check must come before the plain "@@ " check, since a begin line also starts
		// with "@@ ". Indexing parts creates the entry, so an empty section still exists. A second
		// begin without an end switches to the new section.
		if (line.rfind("@@ begin ", 0) == 0) {
			part = line.substr(9);
			log.parts[part];
		} else if (line.rfind("@@ end ", 0) == 0) {
			part.clear();
		} else if (!part.empty()) {
			log.parts[part].push_back(line);
		} else if (line.rfind("@@ ", 0) == 0) {
			log.marks.push_back(line.substr(3));
		}
	}
	log.read = !log.lines.empty();
	return log;
}

class KernelBoot : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// Without a log there is nothing to judge, so every test is skipped rather than failed.
		if (!boot_log().read)
			GTEST_SKIP() << "no boot log: run through tests/drivers/qemu/kernel_boot_test.sh";
	}

	// A section that never appeared yields a shared empty vector, so callers can loop over it or
	// test empty() without a lookup of their own.
	static const std::vector<std::string> &part(const std::string &name)
	{
		static const std::vector<std::string> none;
		auto it = boot_log().parts.find(name);
		return it == boot_log().parts.end() ? none : it->second;
	}

	static bool has_mark(const std::string &m)
	{
		for (const std::string &l : boot_log().marks)
			if (l == m)
				return true;
		return false;
	}

	// Matches a substring in the "dmesg" section only, not in the whole console.
	static bool dmesg_has(const std::string &text)
	{
		for (const std::string &l : part("dmesg"))
			if (l.find(text) != std::string::npos)
				return true;
		return false;
	}

	// The kernel's own words about our modules, for a failure message.
	static std::string kernel_says()
	{
		const char *topics[] = {"vorsalind", "sim_",  "corvelink", "ar0521", "lumdrake", "gyro",
		                        "icm20600",  "probe", "qvd_",      "spi",    "i2c",      "insmod"};
		std::string out;
		for (const std::string &l : part("dmesg"))
			for (const char *t : topics)
				if (l.find(t) != std::string::npos) {
					out += l + "\n";
					break;
				}
		return out.empty() ? "(the kernel said nothing about them)\n" : out;
	}

	// "W|R AA RRRR VVVV" lines of a chip log as accesses.
	static Trace accesses(const std::string &name)
	{
		Trace t;
		for (const std::string &l : part(name)) {
			char op;
			unsigned addr, reg, val;
			// Lines that do not give all four fields, such as headers, are skipped. The address is
			// cut to 8 bits and the register to 16 bits.
			if (sscanf(l.c_str(), "%c %x %x %x", &op, &addr, &reg, &val) == 4)
				t.push_back({op, (uint8_t)addr, (uint16_t)reg, val});
		}
		return t;
	}
};

// Everything else reads what the init script printed up to its end.
TEST_F(KernelBoot, InitRanToTheEnd)
{
	// The init script prints the "done" mark last. Without it, the last 80 console lines, or all
	// of them if there are fewer, go into the failure message.
	if (has_mark("done"))
		return;
	std::string tail;
	const auto &lines = boot_log().lines;
	for (size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); i++)
		tail += lines[i] + "\n";
	FAIL() << "the boot did not reach the end of its script; last console lines:\n" << tail;
}

TEST_F(KernelBoot, ModulesLoadAndDriversRegister)
{
	for (const char *m : kLoadOrder) {
		// When a module has no "loaded" mark, the message adds its "load-failed" mark, or says the
		// script never tried it, then the kernel's own lines about the drivers.
		EXPECT_TRUE(has_mark(std::string("loaded ") + m)) << m << " did not load:\n"
		                                                  <<
		    [&] {
			    for (const std::string &l : boot_log().marks)
				    if (l.rfind(std::string("load-failed ") + m, 0) == 0)
					    return l + "\n";
			    return std::string("(not tried)\n");
		    }() << kernel_says();
	}
	// Any "probe of" text in dmesg counts as a failed probe.
	for (const std::string &l : part("dmesg"))
		EXPECT_EQ(std::string::npos, l.find("probe of")) << "a probe failed: " << l;
	EXPECT_TRUE(dmesg_has("vorsalind: vin 0: ar0521 registered (sensor 11, 14 formats, 2 plls)"))
	    << "the AR0521 driver did not register its device:\n"
	    << kernel_says();
	EXPECT_TRUE(dmesg_has("vorsalind: bridge 0: corvelink registered (vin 0, 1 inputs)"))
	    << "the bridge driver did not register its bridge:\n"
	    << kernel_says();
	EXPECT_TRUE(dmesg_has("sim_eis: gyro 250 dps at 131 counts, accel 2 g at 16384 counts, 500 Hz"))
	    << "the gyro driver did not take the EIS callback:\n"
	    << kernel_says();
	// probing only binds: the chips see no register access before the
	// framework asks for something
	EXPECT_TRUE(part("probe-i2c").empty());
}

TEST_F(KernelBoot, CaptureModeWritesTheLinearSequenceAndWindow)
{
	using namespace driver_tables;
	// The trace only means something if the control call succeeded, so a missing mark stops the
	// test before any trace is compared.
	ASSERT_TRUE(has_mark("ctl-ok mode 0 0")) << kernel_says();
	Trace w = writes_of(accesses("mode-i2c"));
	// 312 writes of the linear list, four window registers, then the streaming write: 317 in all.
	ASSERT_EQ(kAr0521LinearWrites + 4 + 1, w.size());
	EXPECT_EQ(kAr0521LinearCrc, crc_of_writes(w, 0, kAr0521LinearWrites));
	constexpr uint8_t A = 0x6C;
	EXPECT_EQ((Access{'W', A, 0x0103, 0x0001}), w[0]);
	EXPECT_EQ((Access{'W', A, 0x300A, 0x09C8}), w[kAr0521LinearWrites - 1]);
	// Row 0 of the shared table is the window set for device mode 0, which the user-space test
	// also checks for format 0.
	const uint16_t *win = kAr0521Windows[0];
	const Trace tail = {
	    {'W', A, 0x3002, win[0]}, {'W', A, 0x3004, win[1]}, {'W', A, 0x3006, win[2]},
	    {'W', A, 0x3008, win[3]}, {'W', A, 0x301A, 0x021C}, // streaming on
	};
	EXPECT_EQ(tail, Trace(w.begin() + kAr0521LinearWrites, w.end()));
	EXPECT_TRUE(
	    dmesg_has("vorsalind: ar0521 config: interface 3 lanes 4 bits 12 2592x1944 at 4,4 hdr 0"));
}

TEST_F(KernelBoot, BridgeLinkComesUp)
{
	// 8-bit addresses of the deserializer and of the two serializer aliases, handed to the shared
	// table builder.
	constexpr uint8_t D = 0x7A, S0 = 0x80, S1 = 0x8A;
	ASSERT_TRUE(has_mark("ctl-ok link 0 3 27000000 0x20 0x30")) << kernel_says();
	EXPECT_TRUE(dmesg_has("vorsalind: bridge 0: link up")) << kernel_says();
	const Trace t = accesses("link-i2c");
	const Trace init = driver_tables::corvelink_hw_init_two_ports(D, S0, S1);
	// The bring-up prefix must match exactly and come first. After it, writes are only looked for,
	// and the order is not checked except for the output sequence.
	ASSERT_GE(t.size(), init.size());
	EXPECT_EQ(init, Trace(t.begin(), t.begin() + init.size()));
	// then the serializers' 27 MHz sensor clock (M 155, N 250) and the CSI-2
	// output of both ports on four lanes
	const Trace w = writes_of(Trace(t.begin() + init.size(), t.end()));
	// Each serializer must get both divider writes somewhere after the prefix, in either order.
	for (uint8_t s : {S0, S1}) {
		EXPECT_NE(w.end(), std::find(w.begin(), w.end(), Access{'W', s, 0x06, 155}));
		EXPECT_NE(w.end(), std::find(w.begin(), w.end(), Access{'W', s, 0x07, 250}));
	}
	const Trace vout = {
	    {'W', D, 0x1F, 0x00}, {'W', D, 0x33, 0x03}, {'W', D, 0x21, 0x08},
	    {'W', D, 0x20, 0x00}, {'W', D, 0x7D, 0x3B}, // stream confirmation
	};
	// The five output writes must appear back to back and in this order.
	EXPECT_NE(w.end(), std::search(w.begin(), w.end(), vout.begin(), vout.end()));
}

TEST_F(KernelBoot, GyroSetUpAndSamplesReachTheCallback)
{
	// Each line is one SPI frame as the chip model prints it, and each is compared as a whole
	// string.
	const std::vector<std::string> &spi = part("gyro-spi");
	const auto &writes = driver_tables::kIcm20600InitWrites;
	// One identity read, the nine set-up writes, and at least one sample frame.
	ASSERT_GE(spi.size(), 1 + std::size(writes) + 1) << kernel_says();
	EXPECT_EQ("3 8 10000000 F5 1 11", spi[0]); // identity read
	for (size_t i = 0; i < std::size(writes); i++) {
		char want[64];
		// Each write frame carries the register and then the value as two-digit hex bytes. For
		// example, {0x6B, 0x09} becomes "6B09".
		snprintf(want, sizeof(want), "3 8 1000000 %02X%02X 0 -", writes[i][0], writes[i][1]);
		EXPECT_EQ(want, spi[1 + i]) << "write " << i;
	}
	// every later frame reads a sample: accel 1000 -2000 3000, temperature 0,
	// gyro 100 -200 -32768
	for (size_t i = 1 + std::size(writes); i < spi.size(); i++)
		EXPECT_EQ("3 8 10000000 BB 14 03E8F8300BB800000064FF388000", spi[i]) << "frame " << i;

	// the defaults map camera x, y, z to -z, -y, -x of the sensor; -(-32768)
	// stays -32768
	const std::vector<std::string> data = {"xg: -32768", "yg: 200",  "zg: -100",
	                                       "xa: -3000",  "ya: 2000", "za: -1000"};
	EXPECT_EQ(data, part("gyro-data"));
	unsigned samples = 0;
	// sscanf leaves samples untouched on marks that do not match. So the last "samples N" mark
	// wins, and samples stays 0 when there is none.
	for (const std::string &m : boot_log().marks)
		sscanf(m.c_str(), "samples %u", &samples);
	EXPECT_GT(samples, 10u) << "500 Hz for 0.3 s should hand the callback far more samples";
	bool last = false;
	// last is overwritten by each sim_eis summary line, so only the final one decides the result.
	for (const std::string &l : part("dmesg"))
		if (l.find("sim_eis: ") != std::string::npos &&
		    l.find(" samples, last id ") != std::string::npos)
			last = l.find(": xg -32768 yg 200 zg -100 xa -3000 ya 2000 za -1000") !=
			       std::string::npos;
	EXPECT_TRUE(last) << "the callback's last sample is not the remapped chip sample:\n" << kernel_says();
}

TEST_F(KernelBoot, ModulesUnloadInReverse)
{
	std::vector<std::string> unloads;
	// Every mark starting with "unload" is collected, so an unexpected one also shows up in the
	// mismatch.
	for (const std::string &m : boot_log().marks)
		if (m.rfind("unload", 0) == 0)
			unloads.push_back(m);
	std::vector<std::string> want;
	// Counting down with i-- > 0 visits indices 6 through 0 without the unsigned index wrapping.
	for (size_t i = std::size(kLoadOrder); i-- > 0;)
		want.push_back(std::string("unloaded ") + kLoadOrder[i]);
	EXPECT_EQ(want, unloads) << kernel_says();
	EXPECT_TRUE(dmesg_has("vorsalind: vin 0: ar0521 unregistered"));
	EXPECT_TRUE(dmesg_has("vorsalind: bridge 0: corvelink unregistered"));
}

TEST_F(KernelBoot, KernelLogIsClean)
{
	// Scans the whole console, marks and sections included, not just the dmesg section.
	for (const std::string &l : boot_log().lines)
		for (const char *bad : {"WARNING:", "BUG:", "Oops", "Call trace"})
			EXPECT_EQ(std::string::npos, l.find(bad)) << l;
}

} // namespace
