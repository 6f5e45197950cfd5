#pragma once
// The daemon as a process, in a temporary root on the simulated SoC. Its
// standard output is a terminal (a pseudo-terminal the test reads), so its
// information, warning and error levels are written there.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cc_firmware.h"
#include "daemon_user.h"
#include "plugin_reports.h"
#include "product_yaml.h"

inline int64_t now_ms()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

inline void write_file(const std::string &path, const std::string &text)
{
	std::string dir = path.substr(0, path.rfind('/'));
	for (size_t i = 1; i <= dir.size(); i++)
		if (i == dir.size() || dir[i] == '/')
			mkdir(dir.substr(0, i).c_str(), 0755);
	std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

// One daemon process with its terminal. A thread reads the terminal all the
// time, as a system's log reader would: a daemon whose terminal is not read
// blocks in its next write once the terminal's buffer is full, and a test
// that is busy on the bus must not stop it that way. What the daemon sends to
// the system log goes to the file "syslog" in its root (the simulated SoC's
// stand-in of the log, SIMSOC_SYSLOG), never to the machine's console. Once
// the daemon has ended (finish, stop, or killed when the object goes), that
// file must hold no report line of a test plug-in (plugin_reports.h): those
// go to the terminal only.
class Daemon
{
      public:
	~Daemon()
	{
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
			pid_ = -1;
			check_syslog();
		}
		stop_reader();
		if (master_ >= 0)
			close(master_);
	}

	void start(const char *program, const std::vector<std::string> &args,
	           const std::map<std::string, std::string> &env)
	{
		auto root = env.find("VISTRAD_ROOT");
		std::map<std::string, std::string> with_log = env;
		if (root != env.end()) {
			// Made before the root is handed over: the daemon's first line
			// comes before it drops to its own user.
			std::string log = root->second + "/syslog";
			int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
			ASSERT_GE(fd, 0) << log << ": " << strerror(errno);
			close(fd);
			with_log.emplace("SIMSOC_SYSLOG", log);
			// An earlier daemon in the same root had its lines checked when
			// it ended: this one's are those that come after them.
			struct stat st;
			if (syslog_checked_ || log != syslog_)
				syslog_from_ = stat(log.c_str(), &st) == 0 ? (size_t)st.st_size : 0;
			syslog_ = log;
			syslog_checked_ = false;
			ASSERT_EQ("", give_to_daemon_user(root->second));
		}
		// The child only calls exec: the test's own threads (the bus
		// connection's, the terminal reader) may hold the allocator's lock at
		// the fork, so everything the child needs is made before it.
		std::vector<char *> argv{const_cast<char *>(program)};
		for (const auto &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		std::vector<std::string> vars;
		for (char **e = environ; *e; e++) {
			std::string var = *e;
			if (!with_log.count(var.substr(0, var.find('='))))
				vars.push_back(var);
		}
		for (const auto &e : with_log)
			vars.push_back(e.first + "=" + e.second);
		std::vector<char *> envp;
		for (auto &v : vars)
			envp.push_back(&v[0]);
		envp.push_back(nullptr);
		// A daemon started again gets a new terminal, read by a new reader.
		stop_reader();
		if (master_ >= 0)
			close(master_);
		master_ = -1;
		pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
		ASSERT_GE(pid_, 0);
		if (pid_ == 0) {
			execve(program, argv.data(), envp.data());
			_exit(127);
		}
		stopping_ = false;
		eof_ = false;
		reader_ = std::thread([this] { read_loop(); });
	}

	// Waits until the text appears or the time is up.
	bool wait_for(const std::string &text, int timeout_ms = 10000)
	{
		std::unique_lock<std::mutex> lock(mutex_);
		cv_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms),
		               [&] { return out_.find(text) != std::string::npos || eof_; });
		return out_.find(text) != std::string::npos;
	}

	void signal(int sig)
	{
		kill(pid_, sig);
	}

	// Reads to the end and gives the exit status (-1 when it did not exit).
	int finish(int timeout_ms = 10000)
	{
		int64_t end = now_ms() + timeout_ms;
		{
			std::unique_lock<std::mutex> lock(mutex_);
			cv_.wait_until(
			    lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms),
			    [&] { return eof_; });
		}
		int status = 0;
		for (;;) {
			pid_t r = waitpid(pid_, &status, WNOHANG);
			if (r == pid_)
				break;
			if (now_ms() >= end)
				return -1;
			usleep(10000);
		}
		pid_ = -1;
		check_syslog();
		stop_reader();
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

	// A stop never waits out the driver's idle time-out: the camera
	// library's frame thread gets the frame it waits for and ends (a
	// plug-in that steps the clock lets it run free for the stop).
	int stop(int sig = SIGTERM)
	{
		size_t from = output().size();
		signal(sig);
		int status = finish();
		std::string since = output().substr(std::min(from, output().size()));
		EXPECT_EQ(std::string::npos, since.find("QVD_IOC_IMG_GET_STATISTICS: Connection timed out"))
		    << since;
		return status;
	}

	std::string output() const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return out_;
	}

      private:
	// What this daemon sent to the system log holds no report line of a
	// test plug-in; checked once, when the daemon has ended.
	void check_syslog()
	{
		if (syslog_.empty() || syslog_checked_)
			return;
		syslog_checked_ = true;
		std::string log = read_file(syslog_);
		std::string found = plugin_reports_in(log.substr(std::min(syslog_from_, log.size())));
		if (!found.empty())
			ADD_FAILURE() << plugin_reports_message(syslog_, found);
	}

	void read_loop()
	{
		char buf[4096];
		while (!stopping_) {
			pollfd p = {master_, POLLIN, 0};
			int r = poll(&p, 1, 50);
			if (r <= 0)
				continue;
			ssize_t n = read(master_, buf, sizeof buf);
			if (n <= 0) {
				if (n < 0 && errno == EINTR)
					continue;
				break; // EIO once the terminal's last writer is gone
			}
			std::lock_guard<std::mutex> lock(mutex_);
			for (ssize_t i = 0; i < n; i++)
				if (buf[i] != '\r')
					out_ += buf[i];
			cv_.notify_all();
		}
		std::lock_guard<std::mutex> lock(mutex_);
		eof_ = true;
		cv_.notify_all();
	}

	void stop_reader()
	{
		stopping_ = true;
		if (reader_.joinable())
			reader_.join();
	}

	pid_t pid_ = -1;
	int master_ = -1;
	std::string syslog_;
	size_t syslog_from_ = 0;
	bool syslog_checked_ = true;
	std::string out_;
	bool eof_ = false;
	std::atomic<bool> stopping_{false};
	mutable std::mutex mutex_;
	std::condition_variable cv_;
	std::thread reader_;
};

class DaemonProcess : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/vistrad-daemon-XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		root = tmpl;
		// The camera library's prepare reads its colour correction here.
		ASSERT_TRUE(install_cc_firmware(root));
	}
	void TearDown() override
	{
		// A daemon still running ends here, while its system log is there
		// for its check.
		d.reset();
		std::string cmd = "rm -rf '" + root + "'";
		ASSERT_EQ(0, system(cmd.c_str()));
	}

	void configure(const std::string &yaml = product_yaml)
	{
		write_file(root + "/usr/lib/vistrad/vistrad.enc", "");
		write_file(root + "/usr/lib/vistrad/vistrad.yaml", yaml);
		write_file(root + "/var/lib/keelstone/params", "HWID=1\n");
	}
	void install_plugin()
	{
		write_file(root + "/etc/vistrad/libmoxel.so", read_file(MOXEL_DAEMON));
	}
#if defined(DEMO_DATA) && defined(MOXEL_DEMO)
	// The demo's camera: its root (configuration, boot parameters, state
	// folders) and its plug-in.
	void install_demo_camera()
	{
		std::string cmd = "cp -R '" DEMO_DATA "/.' '" + root + "/'";
		ASSERT_EQ(0, system(cmd.c_str()));
		write_file(root + "/etc/vistrad/libmoxel.so", read_file(MOXEL_DEMO));
	}

	// What the demo's camera runs with: the scene schedule, the frame rate
	// ("0": frames stepped by the plug-in), every frame printed, the IR-cut
	// filter and a dim light sensor.
	std::map<std::string, std::string> demo_camera_env(const std::string &schedule,
	                                                   const std::string &framerate)
	{
		std::map<std::string, std::string> env = {
		    {"SIMSOC_VIN_FRAMERATE", framerate},
		    {"DEMO_EVERY_FRAME", "1"},
		    {"SIMSOC_SCENE_SCHEDULE", schedule},
		    {"SIMSOC_IRCUT_DEV", "/dev/ircut0"},
		    {"SIMSOC_ISL29033", root + "/dev/isl29033_0:50"},
		    {"VISTRAD_ROOT", root},
		};
		if (framerate == "0")
			env["DEMO_STEP_TICKS"] = "1";
		return env;
	}
#endif

	void start(const std::vector<std::string> &args = {}, std::map<std::string, std::string> env = {},
	           const char *program = VISTRAD_BIN)
	{
		env["VISTRAD_ROOT"] = root;
		env.emplace("SIMSOC_VIN_FRAMERATE", "100");
		// Without capture modes in the configuration the plug-in starts the
		// frame tick; a test with them says 0.
		env.emplace("MOXEL_START_TICK", "1");
		d->start(program, args, env);
	}

	// What the daemon sent to the system log: "<priority> <text>" lines.
	std::string syslog_text()
	{
		return read_file(root + "/syslog");
	}

	// Position of a text in the output; npos fails the test.
	size_t at(const std::string &text)
	{
		size_t p = d->output().find(text);
		EXPECT_NE(std::string::npos, p) << "missing \"" << text << "\" in:\n" << d->output();
		return p;
	}

	std::string root;
	std::unique_ptr<Daemon> d = std::make_unique<Daemon>();
};
