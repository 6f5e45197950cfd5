// scripts/demo as a newcomer runs it, on this build (DEMO_NO_BUILD: no setup,
// no build), in a session of its own as a terminal would start it: Ctrl-C
// (SIGINT to its whole process group) at each moment it may come, steps
// that fail, and bad input, which is refused before anything starts.
// Every process the demo starts carries a mark in its environment, so that
// whatever it left running is found, in whatever session it ended up.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugin_reports.h"

namespace
{

int64_t now_ms()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

// The processes whose environment holds the mark.
std::vector<pid_t> marked(const std::string &mark)
{
	std::vector<pid_t> found;
	DIR *proc = opendir("/proc");
	if (!proc)
		return found;
	while (dirent *e = readdir(proc)) {
		pid_t pid = (pid_t)atoi(e->d_name);
		if (pid <= 0)
			continue;
		std::string env = read_file("/proc/" + std::to_string(pid) + "/environ");
		if (env.find(std::string(1, '\0') + mark + std::string(1, '\0')) != std::string::npos ||
		    env.rfind(mark + std::string(1, '\0'), 0) == 0)
			found.push_back(pid);
	}
	closedir(proc);
	return found;
}

class DemoScript : public ::testing::Test
{
      protected:
	void TearDown() override
	{
		if (pid_ > 0) {
			kill(-pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
		if (out_ >= 0)
			close(out_);
		for (pid_t left : marked(mark_))
			kill(left, SIGKILL);
		if (!run_folder_.empty())
			(void)!system(("rm -rf '" + run_folder_ + "'").c_str());
		for (const std::string &b : builds_)
			(void)!system(("rm -rf '" + b + "'").c_str());
	}

	// The demo in a session and process group of its own, as a terminal's
	// shell starts a command; standard output and error in one pipe.
	void start(const std::vector<std::string> &args, const std::string &build = BUILD_TREE)
	{
		int out[2];
		ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
		std::vector<std::string> words = {"bash", DEMO_SCRIPT};
		words.insert(words.end(), args.begin(), args.end());
		std::vector<char *> argv;
		for (std::string &w : words)
			argv.push_back(&w[0]);
		argv.push_back(nullptr);
		pid_ = fork();
		ASSERT_GE(pid_, 0);
		if (pid_ == 0) {
			setsid();
			// As a terminal's shell starts a command, whatever started
			// this test: a SIGINT that is ignored on entry (a test run in
			// the background) a shell cannot trap.
			signal(SIGINT, SIG_DFL);
			signal(SIGQUIT, SIG_DFL);
			sigset_t none;
			sigemptyset(&none);
			sigprocmask(SIG_SETMASK, &none, nullptr);
			dup2(out[1], 1);
			dup2(out[1], 2);
			setenv("DEMO_NO_BUILD", "1", 1);
			setenv("BUILD_DIR", build.c_str(), 1);
			setenv("DEMO_TEST_MARK", mark_.substr(mark_.find('=') + 1).c_str(), 1);
			unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
			execvp(argv[0], argv.data());
			_exit(127);
		}
		close(out[1]);
		out_ = out[0];
	}

	// Reads the demo's output until text shows, it closes or time is up.
	bool wait_for(const std::string &text, int timeout_ms)
	{
		int64_t end = now_ms() + timeout_ms;
		while (output_.find(text) == std::string::npos) {
			int left = (int)(end - now_ms());
			pollfd p = {out_, POLLIN, 0};
			if (left <= 0 || poll(&p, 1, left) <= 0)
				return false;
			char buf[4096];
			ssize_t n = read(out_, buf, sizeof buf);
			if (n <= 0)
				return false;
			output_.append(buf, (size_t)n);
		}
		return true;
	}

	// Its exit status once the output closed (-1: killed, or not in time).
	int finish(int timeout_ms)
	{
		wait_for(std::string(1, '\0'), timeout_ms);
		int64_t end = now_ms() + 5000;
		int status = 0;
		while (waitpid(pid_, &status, WNOHANG) != pid_) {
			if (now_ms() > end)
				return -1;
			usleep(10000);
		}
		pid_ = -1;
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

	// What it started and left running, after a bounded wait for those
	// that were told to stop.
	std::vector<pid_t> left_running()
	{
		std::vector<pid_t> left = marked(mark_);
		for (int64_t end = now_ms() + 10000; !left.empty() && now_ms() < end; left = marked(mark_))
			usleep(50000);
		return left;
	}

	// A build folder of this build's programs (links to them) with one
	// program's text replaced ("" removes it); none replaced when program
	// is "". Removed at the end of the test.
	std::string build_with(const std::string &program, const std::string &text)
	{
		static const char *const programs[] = {"vistrad/vistrad",
		                                       "tests/vistrad/libmoxel_demo.so",
		                                       "sim/peers/powercontrol/powercontrol-sim",
		                                       "kalun/kalun",
		                                       "kalun/kalun-model-check",
		                                       "libkalun/kalun-halve-image",
		                                       "libkalun/kalun-run-model",
		                                       "camlib/libcl/cl-make-cc-bins"};
		if (program.empty())
			return BUILD_TREE;
		char dir[] = "/tmp/demo-build-XXXXXX";
		if (!mkdtemp(dir)) {
			ADD_FAILURE() << "mkdtemp";
			return BUILD_TREE;
		}
		builds_.push_back(dir);
		for (const std::string p : programs) {
			std::string path = builds_.back() + "/" + p;
			EXPECT_EQ(0, system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str()));
			if (p != program)
				EXPECT_EQ(0,
				          symlink((std::string(BUILD_TREE) + "/" + p).c_str(), path.c_str()));
			else if (!text.empty()) {
				std::ofstream(path) << text;
				EXPECT_EQ(0, chmod(path.c_str(), 0755));
			}
		}
		return builds_.back();
	}

	// The last line of the output, without its line break.
	std::string last_line() const
	{
		std::string text = output_;
		if (!text.empty() && text.back() == '\n')
			text.pop_back();
		return text.substr(text.rfind('\n') + 1);
	}

	// The last line is line, where the run's folder and the build folder
	// stand as mkdtemp's templates ("/tmp/vistrad-demo.XXXXXX").
	void expect_last_line(const std::string &line) const
	{
		std::string last = last_line();
		for (const char *folder : {"/tmp/vistrad-demo.", "/tmp/demo-build-"})
			for (size_t at = last.find(folder); at != std::string::npos;
			     at = last.find(folder, at + 1))
				last.replace(at + strlen(folder),
				             std::min<size_t>(6, last.size() - at - strlen(folder)),
				             "XXXXXX");
		EXPECT_EQ(line, last) << output_;
	}

	// The run's folder of the demo running now, from the environment of
	// what it started after it made the folder (VISTRAD_ROOT is its
	// "root"): a demo stopped by Ctrl-C keeps its folder without naming it.
	void note_run_folder()
	{
		const std::string key = std::string(1, '\0') + "VISTRAD_ROOT=/tmp/vistrad-demo.";
		for (pid_t pid : marked(mark_)) {
			std::string env =
			    std::string(1, '\0') + read_file("/proc/" + std::to_string(pid) + "/environ");
			size_t at = env.find(key);
			if (at != std::string::npos) {
				noted_folder_ = env.substr(at + 1 + strlen("VISTRAD_ROOT="), 24);
				return;
			}
		}
	}

	// A run's folder that the output names or that was noted, removed (a
	// failed run keeps it).
	void remove_run_folder()
	{
		size_t at = output_.find("/tmp/vistrad-demo.");
		if (at != std::string::npos)
			(void)!system(("rm -rf '" + output_.substr(at, 24) + "'").c_str());
		if (!noted_folder_.empty())
			(void)!system(("rm -rf '" + noted_folder_ + "'").c_str());
		noted_folder_.clear();
	}

	// The line that starts with head, without it.
	std::string line_after(const std::string &head) const
	{
		size_t at = output_.find(head);
		if (at == std::string::npos)
			return "";
		at += head.size();
		return output_.substr(at, output_.find('\n', at) - at);
	}

	std::string mark_ = "DEMO_TEST_MARK=" + std::to_string(getpid()) + "-" + std::to_string(now_ms());
	pid_t pid_ = -1;
	int out_ = -1;
	std::string output_, run_folder_, noted_folder_;
	std::vector<std::string> builds_;
};

// Ctrl-C at each moment it may come: the status, the last line, and nothing
// left running. In the camera part it ends that part, whose summary, record
// and picture are of the frames seen, and the demo goes on to its end with
// status 0; before the camera loop's first frame there is no loop to see
// (status 1, a last line that says so); at any other time, or a second time,
// it stops the demo there (130). Each Ctrl-C comes once a line shows. The
// moments before the first frame come with a build folder whose vistrad is a
// stand-in that prints a line and ends without taking its name (once the
// test, after its Ctrl-C, made the file "end" beside it), or whose plug-in
// cannot be loaded (a daemon that starts, serves the bus and ends well).
TEST_F(DemoScript, CtrlCAtEachMomentEndsAsItShould)
{
	const std::string see_log = " (see /tmp/vistrad-demo.XXXXXX/vistrad.log)";
	const std::string not_seen = "demo: Ctrl-C stopped the camera part before its loop was seen: ";
	const std::string stopping = "demo: interrupted; stopping";
	const struct {
		const char *name;
		std::string program, text; // the build folder's program replaced, and its new text
		std::string seconds;
		std::vector<std::string> ctrl_c_at; // a Ctrl-C once each shows, in turn
		int status;
		std::string last_line;
	} cases[] = {
	    {"during vistrad's start",
	     "vistrad/vistrad",
	     "#!/bin/sh\necho 'demo: a stand-in vistrad, which ends without taking its name'\n"
	     "while [ ! -e \"$(dirname \"$0\")/end\" ]; do sleep 0.05; done\n",
	     "60",
	     {"demo: a stand-in vistrad"},
	     1,
	     not_seen + "vistrad's start was cut short" + see_log},
	    {"before the camera's first frame",
	     "tests/vistrad/libmoxel_demo.so",
	     "not a shared object\n",
	     "60",
	     {"demo: over D-Bus"},
	     1,
	     not_seen + "vistrad was stopped before its plug-in saw a frame" + see_log},
	    // The first D-Bus read comes 5 s in, when the loop has settled once.
	    {"in the camera part",
	     "",
	     "",
	     "60",
	     {"demo: over D-Bus, ExposureValue"},
	     0,
	     "demo: done; the run's folder: /tmp/vistrad-demo.XXXXXX"},
	    {"in kalun's part", "", "", "3", {"== objects of com.tovi.Kalun1"}, 130, stopping},
	    {"a second time",
	     "",
	     "",
	     "60",
	     {"demo: over D-Bus, ExposureValue", "demo: Ctrl-C: the camera part ends here"},
	     130,
	     stopping},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string build = build_with(c.program, c.text);
		output_.clear();
		start({c.seconds}, build);
		for (const std::string &line : c.ctrl_c_at) {
			ASSERT_TRUE(wait_for(line, 60000)) << output_;
			if (noted_folder_.empty())
				note_run_folder();
			ASSERT_EQ(0, kill(-pid_, SIGINT));
		}
		if (c.program == "vistrad/vistrad")
			std::ofstream(build + "/vistrad/end");
		EXPECT_EQ(c.status, finish(180000)) << output_;
		close(out_);
		out_ = -1;
		expect_last_line(c.last_line);
		// Nor did a command of the script's own stumble over it.
		EXPECT_EQ(std::string::npos, output_.find("scripts/demo: line ")) << output_;
		EXPECT_EQ(std::vector<pid_t>(), left_running()) << output_;
		if (c.status == 0) {
			run_folder_ = line_after("demo: done; the run's folder: ");
			EXPECT_NE(std::string::npos, output_.find("demo: Ctrl-C: the camera part ends here"))
			    << output_;
			// The summary of the changes the frames reached, and what the
			// daemon and the power service (which Ctrl-C did not reach) said
			// at the end.
			EXPECT_NE(std::string::npos, output_.find("demo: ch 0 scene change at frame 30 ("))
			    << output_;
			EXPECT_NE(std::string::npos,
			          output_.find("demo: vistrad's last words (exit status 0)"))
			    << output_;
			EXPECT_NE(std::string::npos, output_.find("demo: what the power service was asked:"))
			    << output_;
			EXPECT_EQ(std::string::npos, output_.find("demo: failed")) << output_;
			// The record stops where Ctrl-C came, well short of the 60 s
			// asked for, and past the scene change at frame 30 (fewer
			// frames in the first 5 s on a busy machine or a sanitizer's
			// build).
			std::string csv = read_file(run_folder_ + "/loop.csv");
			size_t rows = 0;
			for (char ch : csv)
				rows += ch == '\n';
			EXPECT_GT(rows, 30u) << csv.substr(0, 400);
			EXPECT_LT(rows, 900u);
			EXPECT_EQ("\x89PNG", read_file(run_folder_ + "/loop.png").substr(0, 4));
			// The plug-in's lines went to the terminal only, not to the
			// system log.
			std::string reports = plugin_reports_in(read_file(run_folder_ + "/syslog"));
			if (!reports.empty())
				ADD_FAILURE() << plugin_reports_message(run_folder_ + "/syslog", reports);
			EXPECT_NE(std::string::npos, output_.find("kalun exited with status 0")) << output_;
		}
		remove_run_folder();
	}
}

// A schedule value out of range names the range it must lie in; nothing is
// started.
TEST_F(DemoScript, ScheduleValuesOutOfRangeNameTheirRange)
{
	const struct {
		const char *entry, *why;
	} cases[] = {
	    {"0:ct=9000", "\"ct=9000\" is out of range (2800 to 7500, or 0 for none)"},
	    {"0:ct=2799", "\"ct=2799\" is out of range (2800 to 7500, or 0 for none)"},
	    {"0:ct=7501", "\"ct=7501\" is out of range (2800 to 7500, or 0 for none)"},
	    {"0:uniform=-0.5", "\"uniform=-0.5\" is out of range (0 or more)"},
	    {"3:step=0", "\"step=0\" is out of range (more than 0)"},
	    {"0:highlights=1.5@100",
	     "\"highlights=1.5@100\" is out of range (share 0 to 1, brightness 0 or more)"},
	};
	char dir[] = "/tmp/demo-schedule-XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(dir));
	std::string file = std::string(dir) + "/schedule";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.entry);
		std::ofstream(file) << c.entry << "\n";
		output_.clear();
		start({"5", file});
		EXPECT_EQ(2, finish(30000)) << output_;
		close(out_);
		out_ = -1;
		EXPECT_EQ("demo: scene schedule \"" + file + "\": entry \"" + c.entry + "\": " + c.why + "\n",
		          output_);
		EXPECT_EQ(std::vector<pid_t>(), marked(mark_));
	}
	(void)!system(("rm -rf '" + std::string(dir) + "'").c_str());
}

// A file that is not a schedule, whatever it holds, gives one line that
// quotes at most 40 bytes of the entry or change at fault, escaped, and
// status 2; nothing is started. The file may hold 65536 bytes.
TEST_F(DemoScript, BadScheduleFilesGiveOneBoundedLine)
{
	using namespace std::string_literals;
	const std::string known = " (known: uniform, highlights, ct, step)";
	// A schedule of exactly n bytes whose last entry is out of range.
	auto sized = [](size_t n) {
		const std::string head = "0:uniform=", tail = "1;0:ct=9000\n";
		return head + std::string(n - head.size() - tail.size(), '0') + tail;
	};
	const struct {
		const char *name;
		std::string text, why;
	} cases[] = {
	    {"entries on lines of their own", "0:uniform=40,ct=5000\n30:uniform=400\n270:step=4\n",
	     "\"ct=5000\\n30:uniform=400\\n270:step=4\" is not ct=number"},
	    {"a password file",
	     "root:$y$j9T$abcdefghijklmnopqrstuvwxyz0123456789:19000:0:99999:7:::\nbin:*:19000::::::\n",
	     "entry \"root:$y$j9T$abcdefghijklmnopqrstuvwxyz01\"... does not start with a frame number and "
	     "\":\""},
	    {"NUL bytes", "0:ct=5000\0\0;30:step=2\n"s, "\"ct=5000\\x00\\x00\" is not ct=number"},
	    {"backslashes", "0:ct=5\\n000;30:s\\tep=2\n", "\"ct=5\\\\n000\" is not ct=number"},
	    {"a terminal escape", "0:\x1b[2J\x1b[31mct=5000\n",
	     "unknown key \"\\x1b[2J\\x1b[31mct\" in entry \"0:\\x1b[2J\\x1b[31mct=5000\"" + known},
	    {"a carriage return and a quote", "0:ct=5000\r\n2:\"=1\n",
	     "\"ct=5000\\r\\n2:\\\"=1\" is not ct=number"},
	    {"an empty file", "", "has no entry"},
	    {"only line breaks", "\n\n\n", "has no entry"},
	    {"the largest", sized(65536),
	     "entry \"0:ct=9000\": \"ct=9000\" is out of range (2800 to 7500, or 0 for none)"},
	    {"one byte more", sized(65537), "larger than 65536 bytes"},
	    // past what one argument or environment variable may hold
	    {"much more", sized(200000), "larger than 65536 bytes"},
	    {"no digit", "0:ct=\n", "\"ct=\" is not ct=number"},
	    {"only a point", "0:uniform=.\n", "\"uniform=.\" is not uniform=number"},
	    {"only a sign and an exponent", "0:step=-e5\n", "\"step=-e5\" is not step=number"},
	    {"a number no double holds", "0:uniform=1e400\n", "\"uniform=1e400\" is not uniform=number"},
	    // strtod calls a number an underflow when it rounds below 2^-1022
	    // (the smallest normal double) even with an exponent unbounded,
	    // that is below 2^-1022 - 2^-1076 = 2.22507385850720125957...e-308
	    {"too small for a double", "0:uniform=1e-400\n", "\"uniform=1e-400\" is not uniform=number"},
	    {"the smallest numbers, and 0 in any exponent",
	     "0:uniform=2.2250738585072012596e-308,uniform=0.000000000022250738585072012596e-297,"
	     "uniform=1e-307,uniform=0.000e-99999;0:ct=1\n",
	     "entry \"0:ct=1\": \"ct=1\" is out of range (2800 to 7500, or 0 for none)"},
	    {"a number smaller still", "0:uniform=2.2250738585072012595e-308\n",
	     "\"uniform=2.2250738585072012595e-308\" is not uniform=number"},
	    {"a subnormal one", "0:uniform=0.0099e-306\n", "\"uniform=0.0099e-306\" is not uniform=number"},
	    // the SoC counts frames in 64 bits: the largest frame number passes
	    {"the last frame", "18446744073709551615:ct=5000;0:ct=1\n",
	     "entry \"0:ct=1\": \"ct=1\" is out of range (2800 to 7500, or 0 for none)"},
	    {"one frame more", "18446744073709551616:ct=5000\n",
	     "entry \"18446744073709551616:ct=5000\" does not start with a frame number and \":\""},
	};
	char dir[] = "/tmp/demo-schedule-XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(dir));
	std::string file = std::string(dir) + "/schedule";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::ofstream(file, std::ios::binary) << c.text;
		output_.clear();
		start({"5", file});
		EXPECT_EQ(2, finish(30000)) << output_;
		close(out_);
		out_ = -1;
		EXPECT_EQ("demo: scene schedule \"" + file + "\": " + c.why + "\n", output_);
		EXPECT_EQ(std::vector<pid_t>(), marked(mark_));
	}
	(void)!system(("rm -rf '" + std::string(dir) + "'").c_str());
}

// A duration that is not a positive number of seconds, or a schedule file
// that is not there, gives one line, whatever the argument holds: quoted,
// escaped and cut short. Nothing is started. The duration's edges: 0.05
// rounds to a tenth of a second and 999999 is the longest; a missing
// schedule file's line shows that they passed; 999999.1 is past it.
TEST_F(DemoScript, BadArgumentsGiveOneEscapedLine)
{
	const std::string missing = "/nonexistent/schedule";
	const std::string refused =
	    "demo: the duration must be a positive number of seconds (at most 999999), not ";
	const std::string no_file = "demo: scene schedule \"" + missing + "\": no such file\n";
	const struct {
		std::vector<std::string> args;
		std::string line;
	} cases[] = {
	    {{"0", missing}, refused + "\"0\"\n"},
	    {{"0.04", missing}, refused + "\"0.04\"\n"},
	    {{"0.05", missing}, no_file},
	    {{"999999", missing}, no_file},
	    {{"999999.1", missing}, refused + "\"999999.1\"\n"},
	    {{"-1", missing}, refused + "\"-1\"\n"},
	    {{"1e3", missing}, refused + "\"1e3\"\n"},
	    {{"", missing}, refused + "\"\"\n"},
	    {{"5\n", missing}, refused + "\"5\\n\"\n"},
	    {{"\x1b[2J\x1b[31m5", missing}, refused + "\"\\x1b[2J\\x1b[31m5\"\n"},
	    {{std::string(41, '7'), missing}, refused + "\"" + std::string(40, '7') + "\"...\n"},
	    {{"5", "/nonexistent/\x1b[2J\nschedule"},
	     "demo: scene schedule \"/nonexistent/\\x1b[2J\\nschedule\": no such file\n"},
	    {{"5", "/" + std::string(300, 'a')},
	     "demo: scene schedule \"/" + std::string(199, 'a') + "\"...: no such file\n"},
	    {{"5", missing, "extra"},
	     "demo: too many arguments; usage: scripts/demo [seconds [schedule-file]]\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args[0] + " " + c.args[1]);
		output_.clear();
		start(c.args);
		EXPECT_EQ(2, finish(30000)) << output_;
		close(out_);
		out_ = -1;
		EXPECT_EQ(c.line, output_);
		EXPECT_EQ(std::vector<pid_t>(), marked(mark_));
	}
}

// A step that fails ends the demo with status 1 and a last line naming it,
// and leaves nothing running. The build folder is this build's programs
// with one of them spoilt; a plug-in that cannot be loaded leaves a daemon
// that starts, serves the bus and ends well, but no camera loop to see, and
// one that prints at its first frame but records its frames elsewhere leaves
// a record with its header only.
TEST_F(DemoScript, FailedStepsEndWithStatusOneAndALastLineNamingThem)
{
	const std::string see_log = " (see /tmp/vistrad-demo.XXXXXX/vistrad.log)";
	const struct {
		const char *name;
		std::string program, text; // the program's new text; "" removes it
		std::string line;
	} cases[] = {
	    {"a program not built", "kalun/kalun", "",
	     "demo: failed: /tmp/demo-build-XXXXXX/kalun/kalun is not built (DEMO_NO_BUILD=1 builds "
	     "nothing)"},
	    {"a plug-in that cannot be loaded", "tests/vistrad/libmoxel_demo.so", "not a shared object\n",
	     "demo: failed: the camera loop was not seen: the demo's plug-in printed nothing" + see_log},
	    {"a plug-in that records no frame", "vistrad/vistrad",
	     "#!/bin/sh\n"
	     "echo channel,frame,luma,target,band_low,band_high,shutter_us,gain_db,wb_r,wb_g,wb_b,"
	     "day_night,change >\"$DEMO_CSV\"\n"
	     "DEMO_CSV=/dev/null exec '" BUILD_TREE "/vistrad/vistrad'\n",
	     "demo: failed: the camera loop was not seen: /tmp/vistrad-demo.XXXXXX/loop.csv holds no frame" +
	         see_log},
	    {"kalun's job fails", "libkalun/kalun-halve-image", "#!/bin/sh\nexit 1\n",
	     "demo-kalun: failed: kalun's session and image pre-processing job (kalun-halve-image)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string build = build_with(c.program, c.text);
		output_.clear();
		start({"3"}, build);
		EXPECT_EQ(1, finish(180000)) << output_;
		close(out_);
		out_ = -1;
		expect_last_line(c.line);
		EXPECT_EQ(std::vector<pid_t>(), left_running()) << output_;
		remove_run_folder();
	}
}

} // namespace
