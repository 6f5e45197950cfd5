// The DSP log tool run as a program under LD_PRELOAD=libsimsoc.so, with the
// simulated devices steered through SIMSOC_* variables.
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "receiver.h"
#include "tsan_runtime.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// The simulated ucode version and its 16 bytes as the driver returns them.
const char kVersionEnv[] = "2026,11,20,3,107,2";
const uint8_t kVersionBytes[16] = {0xEA, 0x07, 11, 20, 3, 0, 0, 0, 107, 0, 0, 0, 2, 0, 0, 0};

std::string slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

Bytes slurp_bytes(const std::string &path)
{
	std::string s = slurp(path);
	return Bytes(s.begin(), s.end());
}

void spit(const std::string &path, const Bytes &data)
{
	std::ofstream out(path, std::ios::binary);
	out.write(reinterpret_cast<const char *>(data.data()), (std::streamsize)data.size());
}

Bytes header(const uint8_t version[16])
{
	Bytes h(32, 0);
	memcpy(h.data(), "DLOG", 4);
	memcpy(h.data() + 4, version, 16);
	return h;
}

Bytes stream_bytes(size_t n)
{
	Bytes v(n);
	uint32_t x = 12345;
	for (size_t i = 0; i < n; i++) {
		x = x * 1103515245u + 12345u;
		v[i] = (uint8_t)(x >> 16);
	}
	return v;
}

// A command line and what its run shows.
struct OptionCase {
	std::vector<std::string> args;
	int status;
	std::vector<std::string> messages;
	bool usage;
	std::vector<std::string> absent = {};
};

class Trelvox : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/trelvox-test-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		env_["SIMSOC_LOG"] = dir_ + "/simsoc.log";
		env_["SIMSOC_UCODE_VERSION"] = kVersionEnv;
		env_["SIMSOC_VORAD_FLAG"] = "0x10";
		env_["VORS_DEBUG_LOG"] = dir_ + "/vors_debug.log";
		env_["VORS_DEBUG_OUT"] = dir_ + "/dspmem_dump.bin";
	}

	void TearDown() override
	{
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
		std::string cmd = "rm -rf '" + dir_ + "'";
		EXPECT_EQ(system(cmd.c_str()), 0);
	}

	// Each run has a device log and an output of its own: a run of an
	// earlier row must not answer for this one's waits.
	void start(const std::vector<std::string> &args)
	{
		std::string out = dir_ + "/output.txt";
		unlink((dir_ + "/simsoc.log").c_str());
		unlink(out.c_str());
		const std::string preload = with_tsan_runtime(SIMSOC_LIB);
		pid_ = fork();
		ASSERT_GE(pid_, 0);
		if (pid_ != 0)
			return;
		int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(fd, 1);
		dup2(fd, 2);
		setenv("LD_PRELOAD", preload.c_str(), 1);
		// In sanitizer builds the preloaded library comes before the runtime.
		std::string asan = std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") +
		                   ":verify_asan_link_order=0";
		setenv("ASAN_OPTIONS", asan.c_str(), 1);
		std::string path =
		    std::string(STANDIN_DIR) + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
		setenv("PATH", path.c_str(), 1);
		for (const auto &kv : env_)
			setenv(kv.first.c_str(), kv.second.c_str(), 1);
		std::vector<char *> argv;
		argv.push_back(const_cast<char *>(TRELVOX_BIN));
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execv(TRELVOX_BIN, argv.data());
		_exit(127);
	}

	int wait_exit(int timeout_s = 60)
	{
		auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
		int status = 0;
		while (waitpid(pid_, &status, WNOHANG) == 0) {
			if (std::chrono::steady_clock::now() > until) {
				// The next run must not leave this one behind.
				ADD_FAILURE() << "trelvox did not end";
				kill(pid_, SIGKILL);
				waitpid(pid_, nullptr, 0);
				pid_ = -1;
				return -1;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		pid_ = -1;
		if (!WIFEXITED(status)) {
			ADD_FAILURE() << "trelvox ended by signal " << WTERMSIG(status);
			return -1;
		}
		return WEXITSTATUS(status);
	}

	int run(const std::vector<std::string> &args)
	{
		start(args);
		return wait_exit();
	}

	std::string output()
	{
		return slurp(dir_ + "/output.txt");
	}
	std::string device_log()
	{
		return slurp(dir_ + "/simsoc.log");
	}

	static bool wait_for(const std::function<bool()> &done, int timeout_s = 60)
	{
		auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
		while (!done()) {
			if (std::chrono::steady_clock::now() > until)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		return true;
	}

	bool wait_for_log(const std::string &line, int timeout_s = 60)
	{
		return wait_for([&] { return device_log().find(line) != std::string::npos; }, timeout_s);
	}

	// Capture until the device has played all of its bytes, then Ctrl+C.
	int capture(const std::vector<std::string> &args, const Bytes &stream)
	{
		start_capture(args, stream);
		return stop_once_played(stream.size());
	}
	void start_capture(const std::vector<std::string> &args, const Bytes &stream)
	{
		spit(dir_ + "/stream.bin", stream);
		env_["SIMSOC_DSPLOG_DATA"] = dir_ + "/stream.bin";
		start(args);
	}
	int stop_once_played(size_t size)
	{
		char line[64];
		snprintf(line, sizeof line, "dsplog: played all %zu bytes", size);
		EXPECT_TRUE(wait_for_log(size == 0 ? "dsplog: start capture" : line)) << output();
		kill(pid_, SIGINT);
		return wait_exit();
	}

	// Each command line in a run of its own: the exit status, what it prints and
	// must not print, and whether the usage follows.
	void expect_options(const std::vector<OptionCase> &cases)
	{
		for (const OptionCase &c : cases) {
			std::string cmd;
			for (const std::string &a : c.args)
				cmd += a.substr(0, 24) + " ";
			SCOPED_TRACE(cmd);
			EXPECT_EQ(run(c.args), c.status);
			std::string out = output();
			for (const std::string &m : c.messages)
				EXPECT_NE(out.find(m), std::string::npos) << out;
			for (const std::string &m : c.absent)
				EXPECT_EQ(out.find(m), std::string::npos) << out;
			EXPECT_EQ(out.find("Usage:\n") != std::string::npos, c.usage) << out;
		}
	}

	std::string dir_;
	std::map<std::string, std::string> env_;
	pid_t pid_ = -1;
};

// ---- options ------------------------------------------------------------------

TEST_F(Trelvox, OptionTable)
{
	const std::vector<OptionCase> cases = {
	    {{"-o", "/tmp/a", "-i", "/tmp/b"},
	     255,
	     {"Cannot enable dsplog capture (output) and dsplog parse (parse_in) at same time!\n"},
	     true},
	    {{}, 255, {"\nPlease specify cmd to either capture or parse!\n"}, true},
	    {{"-l", "5", "-o", "x"}, 255, {"Invalid debug level.\n"}, true},
	    {{"-l", "two", "-o", "x"}, 255, {"Invalid debug level.\n"}, true},
	    {{"-r", "16", "-o", "x"},
	     255,
	     {"unsupported bit mask value in decimal 16 for this ARCH\n", "Invalid thread bit mask.\n"},
	     true},
	    {{"-r", "0x1G", "-o", "x"},
	     255,
	     {"get_thread_bitmask: error to get hex value from string 0x1G\n", "Invalid thread bit mask.\n"},
	     true},
	    {{"-m", "all",     "-m", "vcap",    "-m", "api", "-m", "idsp", "-m", "vout",
	      "-m", "encoder", "-m", "decoder", "-m", "all", "-m", "vcap", "-o", "x"},
	     255,
	     {"Too many modules to debug.\n"},
	     true},
	    {{"--module", "audio", "-o", "x"},
	     255,
	     {"DSP module audio not supported to debug for this ARCH \n", "Invalid dsp module id.\n"},
	     true},
	    {{"-b", "0xFFFFFFFFF", "-o", "x"},
	     255,
	     {"get_dsp_bitmask: error to get hex value from string 0xFFFFFFFFF\n"},
	     true},
	    {{"-o", ""}, 255, {"Invalid parse_out DSP log file name.\n"}, true},
	    {{"--parse-in="}, 255, {"Invalid parse_in DSP log file name.\n"}, true},
	    {{"-t", "-o", "/tmp/x.bin"},
	     255,
	     {"When tcp transfer mode specified, please do not use '/' in outputfilename, current name is "
	      "[/tmp/x.bin].\n"},
	     true},
	    {{"-t", "-i", "x.bin"}, 255, {"Do not support parse dsp log by -t option now.\n"}, true},
	    {{"-y", "/tmp/verify.bin"},
	     255,
	     {"Cannot run VERIFY function due to the non-fixed DSP log buffer start address.\n"},
	     false},
	    {{"-w"}, 0, {"dsplog tool version is 1.6.\n"}, false},
	    {{"--version", "-z", "-r", "0xF", "-m", "VCAP", "-l", "4"},
	     0,
	     {"dsplog tool version is 1.6.\n"},
	     false},
	    {{"-p", "1000", "-w"}, 0, {"Use pinpong buffer with default size 10 MB.\n"}, false},
	    {{"-V"}, 0, {"Current ucode version is 2026-11-20.num3-ver107.\n"}, false},
	};
	expect_options(cases);
}

// The last value each option takes and the first it refuses. "-w" ends an
// accepted command line before anything is captured.
TEST_F(Trelvox, OptionEdges)
{
	const std::string name511(511, 'n'), name512(512, 'n');
	const std::string dir447 = "/" + std::string(446, 'd'), dir448 = "/" + std::string(447, 'd');
	std::vector<std::string> eight_modules;
	for (int i = 0; i < 8; i++)
		eight_modules.insert(eight_modules.end(), {"-m", "vcap"});
	eight_modules.push_back("-w");
	const char pinpong_default[] = "Use pinpong buffer with default size 10 MB.\n";
	const std::vector<OptionCase> cases = {
	    {{"-l", "0", "-w"}, 0, {}, false},
	    {{"-l", "-1", "-w"}, 255, {"Invalid debug level.\n"}, true},
	    {{"-r", "15", "-w"}, 0, {}, false},
	    {{"-r", "0x10", "-w"},
	     255,
	     {"unsupported bit mask value in decimal 16 for this ARCH\n", "Invalid thread bit mask.\n"},
	     true},
	    {{"-r", "-1", "-w"}, 255, {"Invalid thread bit mask.\n"}, true},
	    {{"-b", "4294967296", "-w"},
	     255,
	     {"get_dsp_bitmask: error to get decimal value from string 4294967296\n"},
	     true},
	    {eight_modules, 0, {}, false, {"Too many modules"}},
	    {{"-p", "2097151", "-w"}, 0, {pinpong_default}, false},
	    {{"-p", "2097152", "-w"}, 0, {}, false, {pinpong_default}},
	    {{"-p", "4294967295", "-w"}, 0, {}, false, {pinpong_default}},
	    {{"-p", "4294967296", "-w"}, 0, {pinpong_default}, false},
	    {{"-o", name511, "-w"}, 0, {}, false},
	    {{"-o", name512, "-w"}, 255, {"Invalid parse_out DSP log file name.\n"}, true},
	    {{"-i", name511, "-w"}, 0, {}, false},
	    {{"-i", name512, "-w"}, 255, {"Invalid parse_in DSP log file name.\n"}, true},
	    {{"-f", name511, "-w"}, 0, {}, false},
	    {{"-f", name512, "-w"}, 255, {"Invalid parse text file name.\n"}, true},
	    {{"-y", name511}, 255, {"Cannot run VERIFY function"}, false},
	    {{"-y", name512}, 255, {"Invalid verify file name.\n"}, true},
	    {{"-d", dir447, "-w"}, 0, {}, false},
	    {{"-d", dir448, "-w"}, 255, {"Invalid ucode directory.\n"}, true},
	};
	expect_options(cases);
}

TEST_F(Trelvox, UsageListsEveryOption)
{
	EXPECT_EQ(run({}), 255);
	std::string out = output();
	EXPECT_NE(
	    out.find("\n\n############################################################\n trelvox ver 1.6.\n"),
	    std::string::npos);
	EXPECT_NE(out.find(" -m --module [string]\t\tvcap, vout, encoder, decoder, idsp, api, all\n"),
	          std::string::npos);
	EXPECT_NE(out.find(" -o --bin-out [filename]\tfilename of dsplog binary to capture (capture_out)\n"),
	          std::string::npos);
	EXPECT_NE(out.find(" -w --version\t\t\tshow trelvox tool version\n"), std::string::npos);
	EXPECT_NE(out.find("  # trelvox -i /tmp/dsplog1.bin -f /tmp/dsplog.txt \n\n"), std::string::npos);
	size_t lines = 0;
	for (const char *opt :
	     {"module", "level", "thread", "bitmask", "bin-out", "tcp", "current", "pinpong", "add",
	      "caponly", "ucode-dir", "parse-in", "logtext", "verify", "ucode-ver", "version", "verbose"})
		lines += out.find(std::string("--") + opt) != std::string::npos;
	EXPECT_EQ(lines, 17u);
}

TEST_F(Trelvox, UcodeVersionNeedsTheDevice)
{
	env_["SIMSOC_FAIL"] = "/dev/ucode:ioctl:EIO";
	EXPECT_EQ(run({"-V"}), 255);
	EXPECT_NE(output().find("QVD_IOC_GET_UCODE_VERSION"), std::string::npos);
	EXPECT_EQ(output().find("Current ucode version is"), std::string::npos);
	env_["SIMSOC_FAIL"] = "/dev/ucode:open:ENOENT";
	EXPECT_EQ(run({"-V"}), 255);
	EXPECT_NE(output().find("/dev/ucode: No such file or directory"), std::string::npos);
}

TEST_F(Trelvox, LogmemDumpRunsTheDebugTool)
{
	EXPECT_EQ(run({"-c"}), 0);
	EXPECT_EQ(slurp(dir_ + "/vors_debug.log"), "-r 0x80000 -s 0x20000 -f /tmp/dspmem_dump.bin\n");
	EXPECT_NE(output().find("log got and save to /tmp/dspmem_dump.bin, please check it.\n"),
	          std::string::npos);
	EXPECT_EQ(slurp(dir_ + "/dspmem_dump.bin").size(), 0x20000u);
	env_["VORS_DEBUG_EXIT"] = "3";
	EXPECT_EQ(run({"-c"}), 255);
	EXPECT_EQ(output().find("log got and save"), std::string::npos);
}

// ---- capture --------------------------------------------------------------------

TEST_F(Trelvox, ModuleMaskSentToTheDriver)
{
	struct Case {
		std::vector<std::string> args;
		std::string request;
	} cases[] = {
	    {{"-m", "all", "-m", "vcap", "-l", "3"}, "qvd: set dsp log cmd 1 mask 0x0fffc13f level 3"},
	    {{"-m", "vcap", "-m", "api"}, "qvd: set dsp log cmd 1 mask 0x0000003f level 0"},
	    {{"-m", "vcap", "-m", "all", "-l", "1"}, "qvd: set dsp log cmd 1 mask 0x0fffc13f level 1"},
	    {{"-m", "Encoder", "-m", "decoder", "-m", "idsp", "-m", "vout"},
	     "qvd: set dsp log cmd 1 mask 0x0fffc100 level 0"},
	    {{"-b", "0x0FFC003F", "-l", "3", "-r", "0"}, "qvd: set dsp log cmd 1 mask 0x0ffc003f level 3"},
	    {{"-b", "4096", "-l", "2"}, "qvd: set dsp log cmd 1 mask 0x00001000 level 2"},
	    // the widest masks there are, in both spellings
	    {{"-b", "0xFFFFFFFF", "-l", "4"}, "qvd: set dsp log cmd 1 mask 0xffffffff level 4"},
	    {{"-b", "4294967295"}, "qvd: set dsp log cmd 1 mask 0xffffffff level 0"},
	    // as many modules as the tool takes
	    {{"-m", "vcap", "-m", "api", "-m", "idsp", "-m", "vout", "-m", "encoder", "-m", "decoder", "-m",
	      "vcap", "-m", "api"},
	     "qvd: set dsp log cmd 1 mask 0x0fffc13f level 0"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.request);
		std::vector<std::string> args = c.args;
		args.push_back("-o");
		args.push_back(dir_ + "/out.bin");
		EXPECT_EQ(capture(args, {}), 0);
		std::string log = device_log();
		EXPECT_NE(log.find(c.request + "\n"), std::string::npos) << log;
		EXPECT_NE(log.find("vorad: set debug flag 0x12\n"), std::string::npos) << log;
	}
}

TEST_F(Trelvox, CaptureOnlyLeavesTheDspLogAlone)
{
	EXPECT_EQ(capture({"-s", "-m", "all", "-o", dir_ + "/out.bin"}, stream_bytes(1000)), 0);
	EXPECT_EQ(device_log().find("qvd:"), std::string::npos);
	EXPECT_NE(output().find("trelvox: capture only mode, do not send 'set debug level and bitmask' \n"),
	          std::string::npos);
	Bytes expect = header(kVersionBytes);
	Bytes s = stream_bytes(1000);
	expect.insert(expect.end(), s.begin(), s.end());
	EXPECT_EQ(slurp_bytes(dir_ + "/out.bin"), expect);
}

TEST_F(Trelvox, CaptureToFileKeepsEveryByte)
{
	// More than twice the 6 MB ring, in reads of varying size.
	Bytes stream = stream_bytes(13 * 1024 * 1024 + 12345);
	std::string out = dir_ + "/out.bin";
	EXPECT_EQ(capture({"-m", "all", "-l", "3", "-r", "0", "-o", out}, stream), 0);
	Bytes expect = header(kVersionBytes);
	expect.insert(expect.end(), stream.begin(), stream.end());
	Bytes got = slurp_bytes(out);
	ASSERT_EQ(got.size(), expect.size());
	EXPECT_TRUE(got == expect);
	std::string o = output();
	for (const char *line :
	     {"try to stop dsp log capture.\n", "dsp log capture stopped OK.\n",
	      "trelvox: capture thread finished.\n", "trelvox: transfer thread finished.\n",
	      "sig_thread exits!\n", "cap_thread exits!\n", "transfer_thread exits!\n",
	      "trelvox: capture done and main thread exit!\n"})
		EXPECT_NE(o.find(line), std::string::npos) << line;
	std::string log = device_log();
	EXPECT_LT(log.find("dsplog: start capture"), log.find("dsplog: stop capture"));
	struct stat st;
	ASSERT_EQ(stat(out.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST_F(Trelvox, CaptureOverTcp)
{
	Receiver rx;
	ASSERT_TRUE(rx.listen());
	env_["HOST_IP_ADDR"] = rx.address();
	Bytes stream = stream_bytes(7 * 1024 * 1024 + 3);
	EXPECT_EQ(capture({"-t", "-m", "idsp", "-o", "dsplog1.bin"}, stream), 0);
	Bytes got = rx.wait();
	Bytes expect(256, 0);
	memcpy(expect.data(), "dsplog1.bin", 11);
	Bytes h = header(kVersionBytes);
	expect.insert(expect.end(), h.begin(), h.end());
	expect.insert(expect.end(), stream.begin(), stream.end());
	ASSERT_EQ(got.size(), expect.size());
	EXPECT_TRUE(got == expect);
}

TEST_F(Trelvox, PinpongFilesRotate)
{
	const size_t limit = 3 * 1024 * 1024;
	Bytes stream = stream_bytes(13 * 1024 * 1024 + 777);
	std::string base = dir_ + "/pp.bin";
	EXPECT_EQ(capture({"-p", std::to_string(limit), "-o", base}, stream), 0);
	EXPECT_NE(access(base.c_str(), F_OK), 0);
	Bytes f1 = slurp_bytes(base + ".1"), f2 = slurp_bytes(base + ".2");
	Bytes h = header(kVersionBytes);
	ASSERT_GE(f1.size(), 32u);
	ASSERT_GE(f2.size(), 32u);
	EXPECT_TRUE(std::equal(h.begin(), h.end(), f1.begin()));
	EXPECT_TRUE(std::equal(h.begin(), h.end(), f2.begin()));
	// The stream ends in the file written last; the other one was closed once
	// it held the limit, and together they hold the stream's tail.
	Bytes p1(f1.begin() + 32, f1.end()), p2(f2.begin() + 32, f2.end());
	bool two_last = std::equal(p2.rbegin(), p2.rend(), stream.rbegin());
	const Bytes &last = two_last ? p2 : p1, &prev = two_last ? p1 : p2;
	ASSERT_TRUE(std::equal(last.rbegin(), last.rend(), stream.rbegin()));
	EXPECT_GE(prev.size(), limit);
	ASSERT_LE(prev.size() + last.size(), stream.size());
	size_t at = stream.size() - last.size() - prev.size();
	EXPECT_TRUE(std::equal(prev.begin(), prev.end(), stream.begin() + (long)at));
}

// The DSP pauses once the first file's byte count is just below or right at
// the limit, so that the rounds that follow are known: a file below the
// limit takes the next round whole; one at the limit is left for the other.
TEST_F(Trelvox, PinpongFileIsLeftOnceItHoldsTheLimit)
{
	const size_t limit = 2 * 1024 * 1024; // the smallest limit taken as given
	const size_t more = 1000;
	const struct {
		const char *name;
		size_t first;
		size_t in_first_file;
	} cases[] = {
	    {"one byte below the limit", limit - 1, limit - 1 + more},
	    {"at the limit", limit, limit},
	};
	const Bytes h = header(kVersionBytes);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string base = dir_ + "/pp.bin", go = dir_ + "/go";
		for (const std::string &f : {base + ".1", base + ".2", go})
			unlink(f.c_str());
		env_["SIMSOC_DSPLOG_HOLD"] = std::to_string(c.first) + ":" + go;
		Bytes stream = stream_bytes(c.first + more);
		start_capture({"-p", std::to_string(limit), "-o", base}, stream);
		ASSERT_TRUE(wait_for([&] {
			struct stat st;
			return stat((base + ".1").c_str(), &st) == 0 &&
			       (size_t)st.st_size == h.size() + c.first;
		})) << output();
		spit(go, {});
		EXPECT_EQ(stop_once_played(stream.size()), 0);
		Bytes f1 = h, f2 = h;
		f1.insert(f1.end(), stream.begin(), stream.begin() + (long)c.in_first_file);
		f2.insert(f2.end(), stream.begin() + (long)c.in_first_file, stream.end());
		Bytes got1 = slurp_bytes(base + ".1");
		EXPECT_EQ(got1.size(), f1.size());
		EXPECT_TRUE(got1 == f1);
		if (c.in_first_file == stream.size()) {
			EXPECT_NE(access((base + ".2").c_str(), F_OK), 0);
		} else {
			Bytes got2 = slurp_bytes(base + ".2");
			EXPECT_EQ(got2.size(), f2.size());
			EXPECT_TRUE(got2 == f2);
		}
	}
}

TEST_F(Trelvox, DeviceReadFailureEndsWithStatus1)
{
	env_["SIMSOC_FAIL"] = "/dev/dsplog:read:EIO";
	start({"-o", dir_ + "/out.bin"});
	EXPECT_EQ(wait_exit(), 1);
	EXPECT_NE(output().find("trelvox: capture failed. \n"), std::string::npos);
}

TEST_F(Trelvox, TcpWithoutReceiverEndsWithStatus1)
{
	env_["HOST_IP_ADDR"] = Receiver::unique_address();
	start({"-t", "-o", "x.bin"});
	EXPECT_EQ(wait_exit(), 1);
	EXPECT_NE(output().find("dsplog_get_transfer_fd failed for x.bin \n"), std::string::npos);
}

// ---- stopping while the receiver does not read --------------------------------

// More than the ring and the connection's buffers hold, so that the device
// is still playing when the receiver stops reading.
const size_t kStallStream = 16 * 1024 * 1024;
const size_t kRingFull = 4 * 1024 * 1024;

class TrelvoxStall : public Trelvox
{
      protected:
	// Capture over TCP to a receiver that reads nothing, until the ring is
	// full.
	void start_filled()
	{
		rx_ = std::make_unique<Receiver>();
		ASSERT_TRUE(rx_->listen(Receiver::Pace::Stall));
		env_["HOST_IP_ADDR"] = rx_->address();
		stream_ = stream_bytes(kStallStream);
		spit(dir_ + "/stream.bin", stream_);
		env_["SIMSOC_DSPLOG_DATA"] = dir_ + "/stream.bin";
		start({"-t", "-o", "dsplog.bin"});
		ASSERT_TRUE(wait_for_log("dsplog: start capture")) << output();
		ASSERT_TRUE(wait_for([&] { return rx_->streaming(); })) << output();
		// The ring takes 4 MiB before it waits for room; the connection,
		// with its small segments, holds less than 100 KB.
		ASSERT_TRUE(wait_for([&] { return played() >= kRingFull; })) << output();
	}

	// How much of its stream the device has handed over, by its log (whole
	// lines only: the tool may be writing the last).
	size_t played()
	{
		std::string log = device_log();
		const std::string mark = "dsplog: played ";
		log.erase(log.rfind('\n') == std::string::npos ? 0 : log.rfind('\n'));
		size_t at = log.rfind(mark);
		if (at == std::string::npos)
			return 0;
		at += mark.size();
		if (log.compare(at, 4, "all ") == 0)
			at += 4;
		return std::stoul(log.substr(at));
	}

	// What the receiver got is the name record, the header and the start of
	// the stream, nothing lost in between; gives how much of the stream.
	size_t expect_prefix(const Bytes &got)
	{
		Bytes expect(256, 0);
		memcpy(expect.data(), "dsplog.bin", 10);
		Bytes h = header(kVersionBytes);
		expect.insert(expect.end(), h.begin(), h.end());
		expect.insert(expect.end(), stream_.begin(), stream_.end());
		EXPECT_GE(got.size(), 256u + 32u);
		EXPECT_LT(got.size(), expect.size());
		EXPECT_TRUE(std::equal(got.begin(), got.end(), expect.begin()));
		return got.size() < 288 ? 0 : got.size() - 288;
	}

	// SIGINT, and wait until the tool has stopped the device.
	void stop_capture()
	{
		kill(pid_, SIGINT);
		ASSERT_TRUE(
		    wait_for([&] { return output().find("sig_thread exits!\n") != std::string::npos; }));
	}

	// The run ended with status 1 and the line, short of some captured bytes;
	// what the receiver got before is whole.
	void expect_given_up(const char *line)
	{
		EXPECT_EQ(wait_exit(60), 1) << output();
		EXPECT_NE(output().find(line), std::string::npos) << output();
		EXPECT_GT(unsent(), 0) << output();
		rx_->go_on();
		expect_prefix(rx_->wait());
	}

	// The count in "... N captured bytes not sent." of the output.
	long unsent()
	{
		std::string o = output();
		size_t at = o.rfind(" captured bytes not sent.\n");
		if (at == std::string::npos)
			return -1;
		size_t from = o.rfind(' ', at - 1);
		return std::stol(o.substr(from + 1, at - from - 1));
	}

	std::unique_ptr<Receiver> rx_;
	Bytes stream_;
};

// A receiver that takes nothing does not hold the stop up: the transfer
// has 20 s after it, far less than the write's bound, and the run ends with
// status 1 saying how much of the capture the receiver did not get; what it
// got is whole.
TEST_F(TrelvoxStall, StopEndsWhenTheReceiverTakesNothing)
{
	for (int sig : {SIGINT, SIGTERM}) {
		SCOPED_TRACE(sig);
		start_filled();
		kill(pid_, sig);
		expect_given_up("trelvox: transfer not finished 20 s after the stop, ");
		std::string o = output();
		for (const char *line : {"try to stop dsp log capture.\n", "dsp log capture stopped OK.\n"})
			EXPECT_NE(o.find(line), std::string::npos) << line << "\n" << o;
		EXPECT_EQ(o.find("write failed"), std::string::npos) << o;
		EXPECT_EQ(o.find("capture done"), std::string::npos) << o;
	}
}

// A write that fails ends the run with status 1, saying where and how much
// of the capture the receiver did not get.
TEST_F(TrelvoxStall, AFailedWriteEndsTheRunWithTheBytesNotSent)
{
	start_filled();
	rx_->reset();
	EXPECT_EQ(wait_exit(60), 1) << output();
	std::string o = output();
	for (const char *line : {"write: ", "]: write failed \n", "trelvox: transfer failed. \n"})
		EXPECT_NE(o.find(line), std::string::npos) << line << "\n" << o;
	EXPECT_GT(unsent(), 0) << o;
	EXPECT_EQ(o.find("capture done"), std::string::npos) << o;
}

// A second stop signal does not wait for the 20 s.
TEST_F(TrelvoxStall, ASecondStopSignalEndsAtOnce)
{
	start_filled();
	stop_capture();
	kill(pid_, SIGTERM);
	expect_given_up("trelvox: stopped again before the transfer finished, ");
	EXPECT_EQ(output().find("write failed"), std::string::npos) << output();
}

// A receiver that reads again within the 20 s after the stop gets all that
// was captured, and the run ends as usual.
TEST_F(TrelvoxStall, AReceiverThatGoesOnGetsEverythingCaptured)
{
	start_filled();
	stop_capture();
	rx_->go_on();
	EXPECT_EQ(wait_exit(60), 0) << output();
	size_t got = expect_prefix(rx_->wait());
	// The ring held at least 4 MB when the device stopped.
	EXPECT_GT(got, 4u * 1024 * 1024);
	EXPECT_NE(output().find("trelvox: capture done and main thread exit!\n"), std::string::npos);
	EXPECT_EQ(unsent(), -1);
}

// A receiver that reads, but too slowly to take the ring in 20 s: no write
// times out, as bytes keep going, and the stop still ends the run.
TEST_F(TrelvoxStall, ASlowReceiverIsLeftTwentySecondsAfterTheStop)
{
	start_filled();
	rx_->trickle();
	kill(pid_, SIGINT);
	expect_given_up("trelvox: transfer not finished 20 s after the stop, ");
	EXPECT_EQ(output().find("write failed"), std::string::npos) << output();
}

TEST_F(Trelvox, SetUpFailuresEndWith255)
{
	struct Case {
		const char *fail;
		const char *message;
	} cases[] = {
	    {"/dev/qvd:open:ENODEV", "/dev/qvd: No such device"},
	    {"/dev/qvd:ioctl:EINVAL", "trelvox: dsplog_setup failed \n"},
	    {"/dev/dsplog:open:ENOENT", "cannot open /dev/dsplog: No such file or directory"},
	    {"/dev/vorad:ioctl:EIO", "VORS_DEBUG_IOC_GET_DEBUG_FLAG"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.fail);
		env_["SIMSOC_FAIL"] = c.fail;
		EXPECT_EQ(run({"-o", dir_ + "/out.bin"}), 255);
		EXPECT_NE(output().find(c.message), std::string::npos) << output();
	}
}

// ---- parsing ----------------------------------------------------------------------

struct Record {
	uint32_t seq;
	uint8_t core;
	uint8_t id;
	uint32_t fmt;
	uint32_t args[5];
};

Bytes records(const std::vector<Record> &recs)
{
	Bytes b;
	for (const Record &r : recs) {
		uint8_t raw[32] = {};
		memcpy(raw, &r.seq, 4);
		raw[4] = r.core;
		raw[5] = r.id;
		memcpy(raw + 8, &r.fmt, 4);
		memcpy(raw + 12, r.args, 20);
		b.insert(b.end(), raw, raw + 32);
	}
	return b;
}

class TrelvoxParse : public Trelvox
{
      protected:
	void SetUp() override
	{
		Trelvox::SetUp();
		ucode_ = dir_ + "/ucode";
		mkdir(ucode_.c_str(), 0755);
		image("orccode.bin", 0x1000,
		      {{0x000, "at base %u\n"},
		       {0x100, "frame %d done, ae=%u\n"},
		       {0x200, "hex %08x %X %o 100%%\n"},
		       {0x300, "w %1000000d|%.99999999999u|%13x|%-12d|%#o"},
		       {0x400, "d=%d i=%i u=%u x=%x o=%o\n"},
		       {0xFFC, "tail"}});
		image("default_binary.bin", 0x400, {{0x40, "vout %d %s %n %f %c end\n"}});
		image("orcme.bin", 0x200, {{0x10, "%d %d %-4d|%+d %5.3d %d %lu\n"}});
	}

	void image(const char *name, size_t size, const std::vector<std::pair<size_t, std::string>> &strings)
	{
		Bytes b(size, 0xAA);
		for (const auto &s : strings) {
			memcpy(b.data() + s.first, s.second.c_str(),
			       std::min(s.second.size() + 1, size - s.first));
		}
		spit(ucode_ + "/" + name, b);
	}

	int parse(const Bytes &log, const std::vector<std::string> &extra = {})
	{
		spit(dir_ + "/log.bin", log);
		std::vector<std::string> args = {"-i",  dir_ + "/log.bin", "-f", dir_ + "/log.txt", "-d",
		                                 ucode_};
		args.insert(args.end(), extra.begin(), extra.end());
		return run(args);
	}

	std::string text()
	{
		return slurp(dir_ + "/log.txt");
	}
	std::string ucode_;
};

const std::vector<Record> kRecords = {
    {10, 0, 1, 0x900100, {5, 7, 0, 0, 0}},
    {11, 0, 2, 0x900200, {0xBEEF, 0xCAFE, 8, 0, 0}},
    {13, 1, 3, 0x600040, {-2u, 0x41414141, 0, 0, 0}},
    {14, 2, 0, 0x300010, {1, 2, 3, 4, 0xFFFFFFFF}},
    {15, 0, 0, 0, {1, 2, 3, 4, 5}},        // no text
    {16, 3, 0, 0x900100, {0, 0, 0, 0, 0}}, // no such core
    {17, 0, 0, 0x901000, {0, 0, 0, 0, 0}}, // beyond the image
    {18, 1, 0, 0x5FFFFF, {0, 0, 0, 0, 0}}, // below the image
    {19, 0, 9, 0x900FFC, {0, 0, 0, 0, 0}}, // runs to the image's end
};

const char kText[] = "[core:1:10] frame 5 done, ae=7\n"
                     "[core:2:11] hex 0000beef CAFE 10 100%\n"
                     "[core:3:13] vout -2 %s %n %f %c end\n"
                     "[core:0:14] 1 2 3   |+4  -001 %d %lu\n"
                     "[core:9:19] tail";

TEST_F(TrelvoxParse, TextAndSummary)
{
	Bytes log = header(kVersionBytes);
	Bytes r = records(kRecords);
	log.insert(log.end(), r.begin(), r.end());
	ASSERT_EQ(parse(log), 0);
	EXPECT_EQ(text(), std::string("Current ucode version is (V2) 2026/11/20 3.107\n") + kText);
	std::string out = output();
	EXPECT_NE(out.find("dsplog check version correct\n"), std::string::npos);
	EXPECT_NE(out.find("dsp_core = 3\n"), std::string::npos);
	EXPECT_NE(
	    out.find("\r first record : 10\n  last record : 19\ntotal records : 9\n lost records : 1\n"),
	    std::string::npos)
	    << out;
	EXPECT_EQ(out.find("record lost"), std::string::npos);
}

// Firmware strings cannot make a record longer than its values need: widths
// and precisions are cut to 12, the most a 32-bit value can need, and the
// text says so once.
TEST_F(TrelvoxParse, FieldWidthsAreBounded)
{
	ASSERT_EQ(parse(records({{1, 0, 0, 0x900300, {7, 8, 0xAB, 5, 0xFFFFFFFF}},
	                         {2, 0, 0, 0x900300, {-1u, 0, 0, 0, 0}}})),
	          0);
	EXPECT_EQ(text(), "[core:0:1] w            7|000000000008|          ab|5           |037777777777\n"
	                  "[trelvox: field widths and precisions over 12 are cut to 12]\n"
	                  "[core:0:2] w           -1|000000000000|           0|0           |0");
}

// %d and %i print their argument as a signed 32-bit value, the other
// conversions as an unsigned one.
TEST_F(TrelvoxParse, SignedAndUnsignedConversions)
{
	struct Case {
		uint32_t arg;
		const char *text;
	} cases[] = {
	    {0x7FFFFFFF, "d=2147483647 i=2147483647 u=2147483647 x=7fffffff o=17777777777\n"},
	    {0x80000000, "d=-2147483648 i=-2147483648 u=2147483648 x=80000000 o=20000000000\n"},
	    {0xFFFFFFFF, "d=-1 i=-1 u=4294967295 x=ffffffff o=37777777777\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		ASSERT_EQ(parse(records({{1, 0, 0, 0x900400, {c.arg, c.arg, c.arg, c.arg, c.arg}}})), 0);
		EXPECT_EQ(text(), std::string("[core:0:1] ") + c.text);
	}
}

// A format is looked up from its image's first byte to its last; a tail
// shorter than a record is no record.
TEST_F(TrelvoxParse, FormatAddressAndRecordEdges)
{
	Bytes log = records({
	    {1, 0, 0, 0x900000, {7, 0, 0, 0, 0}}, // the image's first byte
	    {2, 0, 0, 0x8FFFFF, {0, 0, 0, 0, 0}}, // the byte before it
	    {3, 0, 0, 0x900FFF, {0, 0, 0, 0, 0}}, // its last byte
	    {4, 0, 0, 0x901000, {0, 0, 0, 0, 0}}, // the byte after it
	});
	Bytes tail(31, 0x05);
	log.insert(log.end(), tail.begin(), tail.end());
	ASSERT_EQ(parse(log), 0);
	EXPECT_EQ(text(), "[core:0:1] at base 7\n[core:0:3] l");
	EXPECT_NE(
	    output().find(" first record : 1\n  last record : 4\ntotal records : 4\n lost records : 0\n"),
	    std::string::npos)
	    << output();
}

// The header is the four magic bytes, then the 16 version bytes that are
// compared whole; the 12 bytes after them are not compared.
TEST_F(TrelvoxParse, HeaderEdges)
{
	struct Case {
		const char *what;
		size_t byte;
		uint8_t value;
		bool header, same;
	} cases[] = {
	    {"magic's last byte", 3, 'X', false, false},
	    {"version's first byte", 4, 0xEB, true, false},
	    {"version's last byte", 19, 0x01, true, false},
	    {"first byte after the version", 20, 0x01, true, true},
	    {"header's last byte", 31, 0x01, true, true},
	};
	const std::string record = "[core:1:10] frame 5 done, ae=7\n";
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Bytes log = header(kVersionBytes);
		log[c.byte] = c.value;
		Bytes r = records({{10, 0, 1, 0x900100, {5, 7, 0, 0, 0}}});
		log.insert(log.end(), r.begin(), r.end());
		ASSERT_EQ(parse(log), 0);
		std::string out = output();
		EXPECT_EQ(out.find("There is no DSPLOG header found") == std::string::npos, c.header) << out;
		EXPECT_EQ(out.find("dsplog check version correct\n") != std::string::npos, c.same) << out;
		EXPECT_EQ(out.find("Parsed ucode version is mismatch with captured\n") != std::string::npos,
		          c.header && !c.same)
		    << out;
		EXPECT_EQ(text(),
		          (c.same ? "Current ucode version is (V2) 2026/11/20 3.107\n" : "") + record);
	}
}

// Chip codes 0 to 6 have names, 0xFFFF is unknown, any other is shown as
// its number.
TEST_F(TrelvoxParse, ChipNames)
{
	struct Case {
		uint32_t chip;
		const char *name;
	} cases[] = {
	    {0, "(V1)"},         {6, "(V5)"},           {7, "(7)"},
	    {0xFFFE, "(65534)"}, {0xFFFF, "(Unknown)"}, {0x10000, "(65536)"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		uint8_t version[16];
		memcpy(version, kVersionBytes, 16);
		memcpy(version + 12, &c.chip, 4);
		ASSERT_EQ(parse(header(version)), 0);
		EXPECT_NE(
		    output().find(std::string("Captured ucode version is ") + c.name + " 2026/11/20 3.107\n"),
		    std::string::npos)
		    << output();
	}
}

TEST_F(TrelvoxParse, WithoutHeaderFromTheStart)
{
	ASSERT_EQ(parse(records(kRecords)), 0);
	EXPECT_EQ(text(), kText);
	EXPECT_NE(output().find("There is no DSPLOG header found, start to parse LOG content.\n"),
	          std::string::npos);
}

TEST_F(TrelvoxParse, VersionMismatchGoesOn)
{
	uint8_t other[16];
	memcpy(other, kVersionBytes, 16);
	other[12] = 0xFF;
	other[13] = 0xFF;
	Bytes log = header(other);
	Bytes r = records(kRecords);
	log.insert(log.end(), r.begin(), r.end());
	ASSERT_EQ(parse(log), 0);
	EXPECT_EQ(text(), kText);
	std::string out = output();
	EXPECT_NE(out.find("Captured ucode version is (Unknown) 2026/11/20 3.107\n"
	                   "But parse ucode version is (V2) 2026/11/20 3.107\n"
	                   "Parsed ucode version is mismatch with captured\n"
	                   "NOTE: Continue parse dsplog although ucode version is mismatched!!\n"),
	          std::string::npos)
	    << out;
}

TEST_F(TrelvoxParse, LostRecordsAndTheLogmemDump)
{
	auto seqs = [](std::vector<uint32_t> s) {
		std::vector<Record> r;
		for (uint32_t q : s)
			r.push_back({q, 0, 0, 0, {0, 0, 0, 0, 0}});
		return records(r);
	};
	struct Case {
		std::vector<uint32_t> seqs;
		std::string summary;
	} cases[] = {
	    {{10, 11, 13}, " first record : 10\n  last record : 13\ntotal records : 3\n lost records : 1\n"},
	    {{5, 6, 7, 2, 3, 4},
	     " first record : 5\n  last record : 4\ntotal records : 6\n"
	     "this is a LOGMEM ring buf direct dump\n"},
	    {{}, " first record : 0\n  last record : 0\ntotal records : 0\n lost records : 0\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.summary);
		ASSERT_EQ(parse(seqs(c.seqs), {"-v"}), 0);
		EXPECT_NE(output().find(c.summary), std::string::npos) << output();
	}
	ASSERT_EQ(parse(seqs({10, 11, 13, 20}), {"-v"}), 0);
	EXPECT_NE(output().find("\nrecord lost: last = 11, cur = 13, cnt = 1\n"), std::string::npos);
	EXPECT_NE(output().find("\nrecord lost: last = 13, cur = 20, cnt = 6\n"), std::string::npos);
}

TEST_F(TrelvoxParse, MissingFiles)
{
	unlink((ucode_ + "/orcme.bin").c_str());
	EXPECT_EQ(parse(records(kRecords)), 255);
	EXPECT_NE(output().find("Cannot open ucode bin file [" + ucode_ + "/orcme.bin].\n"),
	          std::string::npos);
	EXPECT_NE(output().find("mmap ucode bin orcme.bin failed \n"), std::string::npos);

	// A fresh fixture, every image in place; the first one's folder goes
	// first (SetUp alone would make a new one and leave it in /tmp).
	TearDown();
	SetUp();
	EXPECT_EQ(run({"-i", dir_ + "/none.bin", "-f", dir_ + "/log.txt", "-d", ucode_}), 255);
	EXPECT_NE(output().find("Cannot open dsplog file " + dir_ +
	                        "/none.bin to parse, please use '-i' option to specify.\n"),
	          std::string::npos);
	EXPECT_NE(output().find("trelvox: parse dsp log failed \n"), std::string::npos);
	EXPECT_EQ(access((dir_ + "/log.txt").c_str(), F_OK), 0);
}

} // namespace
