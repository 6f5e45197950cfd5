// Installs the build into a temporary prefix and uses it as a packager and
// the service manager would: the units are verified and rated, the users and
// state folders are made from the installed sysusers.d and tmpfiles.d files,
// the installed bus policy is loaded by a bus of its own, and the daemons
// start from the prefix with nothing of the build tree on their library path.
// Run as root, the daemons run as the users of their units, on that bus, and
// the accounts live in a private mount namespace: the machine's own user
// database is never touched.
#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../vistrad/product_yaml.h"

namespace
{

std::string g_prefix;
// What the suite's install said on standard error.
std::string g_install_errors;

// A user of the test's own in the group that may change the camera.
const char camera_client[] = "vistrad-client";

int64_t now_ms()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

void make_dirs(const std::string &dir, mode_t mode = 0755)
{
	for (size_t i = 1; i <= dir.size(); i++)
		if (i == dir.size() || dir[i] == '/')
			mkdir(dir.substr(0, i).c_str(), mode);
}

void write_file(const std::string &path, const std::string &text)
{
	make_dirs(path.substr(0, path.rfind('/')));
	std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

bool exists(const std::string &path)
{
	return access(path.c_str(), F_OK) == 0;
}

// Waits for the child's exit; its exit status, -1 when it did not end in
// time or ended by a signal.
int reap(pid_t pid, int timeout_ms = 20000)
{
	int64_t end = now_ms() + timeout_ms;
	int status = 0;
	while (waitpid(pid, &status, WNOHANG) != pid) {
		if (now_ms() > end) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			return -1;
		}
		usleep(10000);
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads from fd until text appears, the writer is gone or the time is up.
bool read_until(int fd, std::string *out, const std::string &text, int timeout_ms = 20000)
{
	int64_t end = now_ms() + timeout_ms;
	while (out->find(text) == std::string::npos) {
		int left = (int)(end - now_ms());
		pollfd p = {fd, POLLIN, 0};
		if (left <= 0 || poll(&p, 1, left) <= 0)
			return false;
		char buf[4096];
		ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			return false;
		for (ssize_t i = 0; i < n; i++)
			if (buf[i] != '\r') // a terminal ends lines with "\r\n"
				*out += buf[i];
	}
	return true;
}

// An account that sysusers.d made in the accounts root.
struct account {
	uid_t uid = 0;
	gid_t gid = 0;
	std::string shell;
	bool found = false;
};

// The machine's own user outside every service's group.
account nobody_account()
{
	account a;
	a.uid = 65534;
	a.gid = 65534;
	a.found = true;
	return a;
}

account find_account(const std::string &passwd, const std::string &name)
{
	std::istringstream in(passwd);
	std::string line;
	account a;
	while (std::getline(in, line)) {
		std::vector<std::string> f;
		std::istringstream fields(line);
		std::string field;
		while (std::getline(fields, field, ':'))
			f.push_back(field);
		if (f.size() >= 7 && f[0] == name) {
			a.uid = (uid_t)std::stoul(f[2]);
			a.gid = (gid_t)std::stoul(f[3]);
			a.shell = f[6];
			a.found = true;
		}
	}
	return a;
}

// Run as root where a mount namespace can be had (see_accounts), the
// daemons run as the users of their units; otherwise as the test's user.
bool g_service_users = false;

bool as_service_users()
{
	return g_service_users;
}

// The service users and the state folders exist only inside a root of the
// test's own: a child that needs them sees its passwd and group files over
// the machine's, in a mount namespace of its own.
std::string g_accounts;

void see_accounts()
{
	if (!g_service_users)
		return;
	if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		_exit(126);
	for (const char *file : {"/etc/passwd", "/etc/group"})
		if (mount((g_accounts + file).c_str(), file, nullptr, MS_BIND, nullptr) != 0)
			_exit(126);
}

// The user a unit starts its program as: groups, group, then user, as the
// service manager does it.
void become(const std::string &name, const account &a)
{
	if (initgroups(name.c_str(), a.gid) != 0 || setgid(a.gid) != 0 || setuid(a.uid) != 0)
		_exit(125);
}

// Runs a program to its end; its exit status and what it wrote on standard
// output and standard error.
int run(
    const std::vector<std::string> &argv, std::string *output, const std::function<void()> &in_child = [] {})
{
	int out[2];
	if (pipe2(out, O_CLOEXEC) != 0)
		return -1;
	pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (pid == 0) {
		dup2(out[1], 1);
		dup2(out[1], 2);
		in_child();
		std::vector<char *> args;
		for (const auto &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execvp(args[0], args.data());
		_exit(127);
	}
	close(out[1]);
	std::string text;
	read_until(out[0], &text, std::string(1, '\0'), 120000);
	close(out[0]);
	if (output)
		*output = text;
	return reap(pid, 120000);
}

// The child runs with the environment of the test minus anything that would
// find the build tree's libraries.
void exec_installed(const std::string &program)
{
	unsetenv("LD_LIBRARY_PATH");
	unsetenv("LD_PRELOAD");
	std::string asan =
	    std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") + ":detect_leaks=0";
	setenv("ASAN_OPTIONS", asan.c_str(), 1);
	execl(program.c_str(), program.c_str(), (char *)nullptr);
	_exit(127);
}

// Runs fn on a bus connection of its own as the given user (root when the
// name is empty), in a child; what fn answered, or "no bus".
std::string on_bus_as(const std::string &address, const std::string &user, const account &a,
                      const std::function<std::string(sd_bus *)> &fn)
{
	int answer[2];
	if (pipe2(answer, O_CLOEXEC) != 0)
		return "pipe";
	pid_t pid = fork();
	if (pid == 0) {
		see_accounts();
		if (!user.empty())
			become(user, a);
		sd_bus *bus = nullptr;
		std::string result = "no bus";
		if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 &&
		    sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0)
			result = fn(bus);
		(void)!write(answer[1], result.data(), result.size());
		_exit(0);
	}
	close(answer[1]);
	std::string result;
	read_until(answer[0], &result, std::string(1, '\0'), 10000);
	close(answer[0]);
	reap(pid);
	return result;
}

// An error as a test compares it: "refused by the bus" for the bus's own
// refusal of a send its policy denies, else the error's name.
std::string error_text(const sd_bus_error &error)
{
	if (sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.AccessDenied") && error.message &&
	    std::string(error.message).rfind("Rejected send message", 0) == 0)
		return "refused by the bus";
	return error.name ? error.name : "failed";
}

// Asks the bus for a name as the given user (root when name is empty);
// the answer of RequestName, or the error's name.
std::string request_name_as(const std::string &address, const std::string &user, const account &a,
                            const std::string &bus_name)
{
	return on_bus_as(address, user, a, [&](sd_bus *bus) {
		sd_bus_error error = SD_BUS_ERROR_NULL;
		sd_bus_message *reply = nullptr;
		uint32_t code = 0;
		std::string result;
		int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
		                           "org.freedesktop.DBus", "RequestName", &error, &reply, "su",
		                           bus_name.c_str(), 0u);
		if (r < 0)
			result = error.name ? error.name : "failed";
		else if (sd_bus_message_read(reply, "u", &code) >= 0)
			result = std::to_string(code);
		sd_bus_error_free(&error);
		sd_bus_message_unref(reply);
		return result;
	});
}

// Whether a name has an owner on the bus, asked as root.
bool has_owner(const std::string &address, const std::string &bus_name)
{
	sd_bus *bus = nullptr;
	bool owned = false;
	if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 &&
	    sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0) {
		sd_bus_message *reply = nullptr;
		int has = 0;
		if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
		                       "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
		                       bus_name.c_str()) >= 0 &&
		    sd_bus_message_read(reply, "b", &has) >= 0)
			owned = has;
		sd_bus_message_unref(reply);
	}
	sd_bus_flush_close_unref(bus);
	return owned;
}

// Until the name has an owner; only a failure waits out the minute. Beside
// three busy loops a core vistrad took up to 9 s to its names, and it
// answers on the bus only once it has them.
bool wait_for_owner(const std::string &address, const std::string &bus_name, int timeout_ms = 60000)
{
	for (int64_t end = now_ms() + timeout_ms; now_ms() < end; usleep(20000))
		if (has_owner(address, bus_name))
			return true;
	return false;
}

// A bus with the system bus's default policy (no one owns names, method
// calls only where a policy file allows them) and the installed policy
// files: the folder beside its configuration, as on the machine. It listens
// in a folder of its own (dir), which goes when it is stopped: the
// configuration's <listen> gives way to --address, so that no socket is
// left in /tmp. Stopped when it goes, if the test did not stop it.
struct policy_bus;
void stop_policy_bus(policy_bus *bus);
struct policy_bus {
	policy_bus() = default;
	policy_bus(const policy_bus &) = delete;
	policy_bus &operator=(const policy_bus &) = delete;
	~policy_bus()
	{
		stop_policy_bus(this);
	}
	pid_t pid = -1;
	std::string address;
	std::string errors;
	int err_fd = -1;
	std::string dir;
};

const char policy_bus_conf[] =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <includedir>system.d</includedir>
</busconfig>
)";

bool start_policy_bus(policy_bus *bus)
{
	std::string conf = g_prefix + "/share/dbus-1/policy-test.conf";
	write_file(conf, policy_bus_conf);
	char dir[] = "/tmp/private-bus-XXXXXX";
	if (!mkdtemp(dir))
		return false;
	bus->dir = dir;
	chmod(dir, 0755); // the service users connect to it
	const std::string config_arg = "--config-file=" + conf;
	const std::string address_arg = "--address=unix:path=" + bus->dir + "/bus";
	int out[2], err[2];
	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		return false;
	bus->pid = fork();
	if (bus->pid == 0) {
		prctl(PR_SET_PDEATHSIG, SIGTERM);
		dup2(out[1], 1);
		dup2(err[1], 2);
		see_accounts();
		execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), address_arg.c_str(), "--nofork",
		       "--nopidfile", "--print-address=1", (char *)nullptr);
		_exit(127);
	}
	close(out[1]);
	close(err[1]);
	bus->err_fd = err[0];
	read_until(out[0], &bus->address, "\n", 10000);
	close(out[0]);
	if (!bus->address.empty())
		bus->address.pop_back();
	return !bus->address.empty();
}

// Once only: what it said stays in errors.
void stop_policy_bus(policy_bus *bus)
{
	if (bus->pid > 0) {
		kill(bus->pid, SIGTERM);
		reap(bus->pid);
		bus->pid = -1;
	}
	if (bus->err_fd >= 0) {
		read_until(bus->err_fd, &bus->errors, std::string(1, '\0'), 100);
		close(bus->err_fd);
		bus->err_fd = -1;
	}
	if (!bus->dir.empty()) {
		unlink((bus->dir + "/bus").c_str());
		rmdir(bus->dir.c_str());
		bus->dir.clear();
	}
}

// vistrad from the prefix, as the given user on the given bus (with neither,
// as the test's own user on no bus of its own), on a terminal so that it
// writes its information level there. A thread reads the terminal all
// along: a daemon whose terminal is not read stops in its next write once
// the terminal's buffer is full.
class InstalledVistrad
{
      public:
	~InstalledVistrad()
	{
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			reap(pid_);
		}
		end_reader();
	}

	bool start(const std::string &root, const policy_bus *bus, const std::string &user, const account &a)
	{
		pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
		if (pid_ < 0)
			return false;
		if (pid_ == 0) {
			if (!user.empty()) {
				see_accounts();
				become(user, a);
			}
			if (bus)
				setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address.c_str(), 1);
			setenv("VISTRAD_ROOT", root.c_str(), 1);
			setenv("SIMSOC_VIN_FRAMERATE", "100", 1);
			exec_installed(g_prefix + "/" SBINDIR "/vistrad");
		}
		reader_ = std::thread([this] { read_loop(); });
		return true;
	}

	bool wait_for(const std::string &text, int timeout_ms = 20000)
	{
		std::unique_lock<std::mutex> lock(mutex_);
		cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
		             [&] { return out_.find(text) != std::string::npos || eof_; });
		return out_.find(text) != std::string::npos;
	}

	// Whether it handles SIGTERM (its main loop's signal source) in time:
	// only then does SIGTERM stop it cleanly.
	bool handles_term(int timeout_ms = 20000)
	{
		for (int64_t end = now_ms() + timeout_ms; now_ms() < end; usleep(10000)) {
			std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
			std::string line;
			while (std::getline(in, line))
				if (line.rfind("SigCgt:", 0) == 0 &&
				    (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))))
					return true;
		}
		return false;
	}

	// SIGTERM; its exit status (-1 when it did not end in time).
	int stop()
	{
		kill(pid_, SIGTERM);
		wait_for("Ending vistrad\n", 10000);
		int status = reap(pid_);
		pid_ = -1;
		end_reader();
		return status;
	}

	std::string output()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return out_;
	}

      private:
	void read_loop()
	{
		char buf[4096];
		while (!ending_) {
			pollfd p = {master_, POLLIN, 0};
			if (poll(&p, 1, 50) <= 0)
				continue;
			ssize_t n = read(master_, buf, sizeof buf);
			if (n <= 0 && errno == EINTR)
				continue;
			if (n <= 0)
				break; // EIO once the daemon is gone
			std::lock_guard<std::mutex> lock(mutex_);
			for (ssize_t i = 0; i < n; i++)
				if (buf[i] != '\r') // a terminal ends lines with "\r\n"
					out_ += buf[i];
			cv_.notify_all();
		}
		std::lock_guard<std::mutex> lock(mutex_);
		eof_ = true;
		cv_.notify_all();
	}

	void end_reader()
	{
		ending_ = true;
		if (reader_.joinable())
			reader_.join();
		if (master_ >= 0)
			close(master_);
		master_ = -1;
	}

	pid_t pid_ = -1;
	int master_ = -1;
	std::thread reader_;
	std::atomic<bool> ending_{false};
	std::mutex mutex_;
	std::condition_variable cv_;
	std::string out_;
	bool eof_ = false;
};

// Installs the build tree under prefix, staged below destdir when it is not
// empty; the status of the install, and what it said on standard error.
int install(const std::string &prefix, const std::string &destdir, std::string *errors)
{
	std::string said = prefix + ".install-errors";
	if (!destdir.empty())
		said = destdir + ".install-errors";
	std::string cmd = (destdir.empty() ? "" : "DESTDIR='" + destdir + "' ") + "'" + CMAKE_PROGRAM +
	                  "' --install '" + BUILD_TREE + "' --prefix '" + prefix + "' >/dev/null 2>'" + said +
	                  "'";
	// The tests of this suite run side by side as programs of their own
	// (ctest -j), and an install writes into the build tree too (the units
	// it makes for its prefix): one install at a time.
	int lock = open(BUILD_TREE "/install_test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	if (lock < 0)
		return -1;
	flock(lock, LOCK_EX);
	int installed = system(cmd.c_str());
	close(lock);
	*errors = read_file(said);
	unlink(said.c_str());
	return installed;
}

class Installed : public ::testing::Test
{
      protected:
	static void SetUpTestSuite()
	{
		char tmpl[] = "/tmp/camstack-install-XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		g_prefix = tmpl;
		// The service users run the installed programs.
		chmod(tmpl, 0755);
		ASSERT_EQ(0, install(g_prefix, "", &g_install_errors)) << g_install_errors;
		if (geteuid() == 0 && can_see_accounts())
			make_accounts();
		g_service_users = !g_accounts.empty();
	}
	static void TearDownTestSuite()
	{
		for (const std::string &dir : {g_prefix, g_accounts}) {
			std::string cmd = "rm -rf '" + dir + "'";
			if (!dir.empty())
				(void)!system(cmd.c_str());
		}
		g_accounts.clear();
		g_service_users = false;
	}
	// Whether a child may have a mount namespace of its own (a container
	// may refuse it even to root).
	static bool can_see_accounts()
	{
		pid_t pid = fork();
		if (pid == 0)
			_exit(unshare(CLONE_NEWNS) == 0 &&
			              mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
			          ? 0
			          : 1);
		return pid > 0 && reap(pid) == 0;
	}
	// The machine's own accounts plus those of the installed sysusers.d files.
	static void make_accounts()
	{
		char tmpl[] = "/tmp/camstack-accounts-XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		std::string root = tmpl;
		for (const char *file : {"/etc/passwd", "/etc/group"})
			write_file(root + file, read_file(file));
		// A program that may change the camera: a member of the group the
		// installed policy names.
		write_file(root + "/client.conf", std::string("u ") + camera_client +
		                                      " - \"Camera client\"\nm " + camera_client +
		                                      " vistrad-ctl\n");
		std::string out;
		ASSERT_EQ(
		    0, run({"systemd-sysusers", "--root=" + root, g_prefix + "/" SYSUSERSDIR "/vistrad.conf",
		            g_prefix + "/" SYSUSERSDIR "/kalun.conf", root + "/client.conf"},
		           &out))
		    << out;
		g_accounts = root;
	}
	void SetUp() override
	{
		ASSERT_FALSE(g_prefix.empty());
		char tmpl[] = "/tmp/camstack-run-XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		chmod(tmpl, 0755);
		scratch_ = tmpl;
	}
	void TearDown() override
	{
		std::string cmd = "rm -rf '" + scratch_ + "'";
		(void)!system(cmd.c_str());
	}
	// vistrad as the given user, in a root of its own, on a bus with the
	// installed policy.
	void start_on_policy_bus(policy_bus *bus, InstalledVistrad *vistrad, const std::string &name,
	                         const account &a)
	{
		std::string tmpfiles;
		std::string root = vistrad_root(&tmpfiles);
		ASSERT_TRUE(start_policy_bus(bus));
		ASSERT_TRUE(vistrad->start(root, bus, name, a));
	}
	static account user(const std::string &name)
	{
		return find_account(read_file(g_accounts + "/etc/passwd"), name);
	}
	// A root for vistrad (VISTRAD_ROOT) with a small product configuration
	// (one simulated sensor), its state folders made by the installed
	// tmpfiles.d file.
	std::string vistrad_root(std::string *tmpfiles_output)
	{
		std::string root = scratch_ + "/root";
		write_file(root + "/usr/lib/vistrad/vistrad.enc", "");
		// Its capture mode set up, the stream's objects appear on the bus.
		write_file(root + "/usr/lib/vistrad/vistrad.yaml", loop_camera_head + capture_modes_1080p);
		write_file(root + "/var/lib/keelstone/params", "HWID=1\n");
		// A camera that still has its legacy settings: imported once, then
		// removed.
		write_file(root + "/etc/sysconfig/image_source.conf",
		           "[ImageSource.I0.Sensor]\nBrightness=70\n");
		// The legacy configuration's own folder for the daemon's mapping file.
		make_dirs(root + "/etc/legacyconfig/legacymappings.d");
		// systemd-tmpfiles --root takes owners from the root's user database.
		for (const char *file : {"/etc/passwd", "/etc/group"})
			if (as_service_users())
				write_file(root + file, read_file(g_accounts + file));
		if (as_service_users())
			run({"systemd-tmpfiles", "--root=" + root, "--create",
			     g_prefix + "/" TMPFILESDIR "/vistrad.conf"},
			    tmpfiles_output, see_accounts);
		else
			for (const char *dir : {"/etc/vistrad", "/etc/dynamic/vistrad", "/run/vistrad"})
				make_dirs(root + dir);
		return root;
	}
	std::string scratch_;
};

std::string unit_path(const std::string &name)
{
	return g_prefix + "/" UNITDIR "/" + name;
}

TEST_F(Installed, UnitsStartTheInstalledProgramsAndPassVerification)
{
	struct {
		const char *unit;
		std::string program;
		const char *threshold; // exposure of systemd-analyze security, x10
	} units[] = {
	    {"kalun.service", g_prefix + "/" BINDIR "/kalun", "50"},
	    {"vistrad.service", g_prefix + "/" SBINDIR "/vistrad", "70"},
	};
	for (const auto &u : units) {
		SCOPED_TRACE(u.unit);
		std::string text = read_file(unit_path(u.unit));
		EXPECT_NE(std::string::npos, text.find("\nExecStart=" + u.program + "\n")) << text;
		std::string out;
		EXPECT_EQ(0, run({"systemd-analyze", "verify", "--man=no", unit_path(u.unit)}, &out)) << out;
		EXPECT_EQ(std::string::npos, out.find(u.unit)) << out;
		EXPECT_EQ(0, run({"systemd-analyze", "security", "--offline=true",
		                  std::string("--threshold=") + u.threshold, unit_path(u.unit)},
		                 &out))
		    << out;
	}
	// The program it starts is what verification checks: gone, it fails.
	std::string moved = g_prefix + "/" BINDIR "/kalun.moved";
	ASSERT_EQ(0, rename((g_prefix + "/" BINDIR "/kalun").c_str(), moved.c_str()));
	std::string out;
	EXPECT_NE(0, run({"systemd-analyze", "verify", "--man=no", unit_path("kalun.service")}, &out)) << out;
	rename(moved.c_str(), (g_prefix + "/" BINDIR "/kalun").c_str());
}

TEST_F(Installed, SysusersAndTmpfilesMakeTheUsersAndStateFolders)
{
	if (!as_service_users())
		GTEST_SKIP() << "needs root and a mount namespace of its own";
	for (const char *name : {"vistrd", "kalun"}) {
		SCOPED_TRACE(name);
		account a = user(name);
		ASSERT_TRUE(a.found) << read_file(g_accounts + "/etc/passwd");
		EXPECT_NE(0u, a.uid);
		EXPECT_NE(std::string::npos, a.shell.find("nologin"));
		EXPECT_NE(std::string::npos,
		          read_file(g_accounts + "/etc/group").find("\n" + std::string(name) + ":x:"));
	}
	// The group whose members may change the camera.
	EXPECT_NE(std::string::npos, read_file(g_accounts + "/etc/group").find("\nvistrad-ctl:x:"));
	std::string out;
	std::string root = vistrad_root(&out);
	account vistrd = user("vistrd");
	for (const char *dir : {"/etc/vistrad", "/etc/dynamic/vistrad", "/run/vistrad"}) {
		SCOPED_TRACE(dir);
		struct stat st;
		ASSERT_EQ(0, stat((root + dir).c_str(), &st)) << out;
		EXPECT_TRUE(S_ISDIR(st.st_mode));
		EXPECT_EQ(vistrd.uid, st.st_uid);
		EXPECT_EQ(vistrd.gid, st.st_gid);
		EXPECT_EQ(0755u, st.st_mode & 07777);
	}
	EXPECT_EQ(std::string::npos, out.find("Failed")) << out;
}

TEST_F(Installed, BusPolicyLetsEachServiceUserOwnItsNamesAndNoOneElse)
{
	if (!as_service_users())
		GTEST_SKIP() << "needs root and a mount namespace of its own";
	policy_bus bus;
	ASSERT_TRUE(start_policy_bus(&bus));
	account nobody = nobody_account();
	struct {
		const char *user;
		const char *name;
		const char *answer; // 1: primary owner
	} cases[] = {
	    {"kalun", "com.tovi.Kalun1", "1"},
	    {"vistrd", "com.tovi.Vistrad", "1"},
	    {"vistrd", "com.tovi.ImageControl", "1"},
	    {"vistrd", "com.tovi.VideoControl", "1"},
	    {"vistrd", "com.tovi.Kalun1", "org.freedesktop.DBus.Error.AccessDenied"},
	    {"kalun", "com.tovi.Vistrad", "org.freedesktop.DBus.Error.AccessDenied"},
	    {"nobody", "com.tovi.Kalun1", "org.freedesktop.DBus.Error.AccessDenied"},
	    {"nobody", "com.tovi.ImageControl", "org.freedesktop.DBus.Error.AccessDenied"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.user) + " " + c.name);
		account a = std::string(c.user) == "nobody" ? nobody : user(c.user);
		ASSERT_TRUE(std::string(c.user) == "nobody" || a.found);
		EXPECT_EQ(c.answer, request_name_as(bus.address, c.user, a, c.name));
	}
	stop_policy_bus(&bus);
	// Users the policy names must exist, or the bus drops their rules.
	EXPECT_EQ(std::string::npos, bus.errors.find("Unknown")) << bus.errors;
}

TEST_F(Installed, VistradRunsOnTheSimulatedSoc)
{
	std::string tmpfiles;
	std::string root = vistrad_root(&tmpfiles);
	policy_bus bus;
	if (as_service_users()) {
		ASSERT_TRUE(start_policy_bus(&bus));
	}
	account vistrd = as_service_users() ? user("vistrd") : account();
	InstalledVistrad vistrad;
	// As its unit starts it: as vistrd, on a bus with the installed policy.
	ASSERT_TRUE(vistrad.start(root, as_service_users() ? &bus : nullptr,
	                          as_service_users() ? "vistrd" : "", vistrd));
	bool started = vistrad.wait_for("Starting vistrad\n");
	EXPECT_TRUE(started && vistrad.handles_term()) << vistrad.output();
	// Ready as its unit (Type=dbus) waits for it: owning com.tovi.Vistrad.
	if (as_service_users()) {
		EXPECT_TRUE(wait_for_owner(bus.address, "com.tovi.Vistrad")) << vistrad.output();
	}
	EXPECT_EQ(0, vistrad.stop()) << vistrad.output();
	std::string out = vistrad.output();
	stop_policy_bus(&bus);
	EXPECT_TRUE(started) << out;
	EXPECT_NE(std::string::npos, out.find("Ending vistrad\n")) << out;
	EXPECT_EQ(std::string::npos, out.find("cannot open shared object file")) << out;
	if (!as_service_users())
		return;
	// Started as vistrd, it has nothing to drop and says nothing of it.
	EXPECT_EQ(std::string::npos, out.find("Failed setting uid and gid")) << out;
	// Its state folders are its own: the imported legacy settings are in
	// the key file (replaced by rename) and the legacy file is gone.
	std::string conf = root + "/etc/vistrad/vistrad.conf";
	EXPECT_NE(std::string::npos, read_file(conf).find("\nBrightness=70\n")) << out << tmpfiles;
	struct stat st;
	ASSERT_EQ(0, stat(conf.c_str(), &st));
	EXPECT_EQ(vistrd.uid, st.st_uid);
	EXPECT_FALSE(exists(root + "/etc/sysconfig/image_source.conf")) << out << tmpfiles;
	EXPECT_TRUE(exists(root + "/etc/legacyconfig/legacymappings.d/vistrad.xml")) << out << tmpfiles;
	EXPECT_EQ(std::string::npos, bus.errors.find("Unknown")) << bus.errors;
}

const char kImageControl[] = "com.tovi.ImageControl";
const char kStream0[] = "/com/tovi/ImageControl/0/0";
const char kStreamInterface[] = "com.tovi.ImageControlStream";

// A call to vistrad: "ok", or the error as error_text gives it.
template <typename... A>
std::string call(sd_bus *bus, const char *path, const char *interface, const char *member, const char *types,
                 A... args)
{
	sd_bus_error error = SD_BUS_ERROR_NULL;
	sd_bus_message *reply = nullptr;
	int r =
	    sd_bus_call_method(bus, kImageControl, path, interface, member, &error, &reply, types, args...);
	std::string result = r >= 0 ? "ok" : error_text(error);
	sd_bus_error_free(&error);
	sd_bus_message_unref(reply);
	return result;
}

std::string get_exposure(sd_bus *bus)
{
	sd_bus_error error = SD_BUS_ERROR_NULL;
	int32_t value = 0;
	int r = sd_bus_get_property_trivial(bus, kImageControl, kStream0, kStreamInterface, "ExposureValue",
	                                    &error, 'i', &value);
	std::string result = r >= 0 ? std::to_string(value) : error_text(error);
	sd_bus_error_free(&error);
	return result;
}

std::function<std::string(sd_bus *)> set_exposure(int32_t value)
{
	return [value](sd_bus *bus) {
		sd_bus_error error = SD_BUS_ERROR_NULL;
		int r = sd_bus_set_property(bus, kImageControl, kStream0, kStreamInterface, "ExposureValue",
		                            &error, "i", value);
		std::string result = r >= 0 ? "ok" : error_text(error);
		sd_bus_error_free(&error);
		return result;
	};
}

std::function<std::string(sd_bus *)> properties_call(const char *member)
{
	return [member](sd_bus *bus) {
		return call(bus, kStream0, "com.tovi.ImageControl.Properties", member, "sas",
		            kStreamInterface, 1, "ExposureValue");
	};
}

std::string set_properties(sd_bus *bus)
{
	return call(bus, kStream0, "com.tovi.ImageControl.Properties", "SetProperties", "sa(sv)",
	            kStreamInterface, 1, "ExposureValue", "i", 80);
}

std::string set_power(sd_bus *bus)
{
	return call(bus, "/com/tovi/ImageControl", "com.tovi.ImageControl.Power", "SetPower", "d", 1.5);
}

// The installed policy on a bus that denies by default: every user reads,
// the daemon's user, root and the members of vistrad-ctl change the
// camera, and only root sends the power grant. Each call is made by a
// process of its own as that user.
TEST_F(Installed, BusPolicyLetsEveryoneReadAndOnlyTrustedUsersChangeTheCamera)
{
	if (!as_service_users())
		GTEST_SKIP() << "needs root and a mount namespace of its own";
	policy_bus bus;
	InstalledVistrad vistrad;
	ASSERT_NO_FATAL_FAILURE(start_on_policy_bus(&bus, &vistrad, "vistrd", user("vistrd")));
	ASSERT_TRUE(vistrad.handles_term()) << vistrad.output();
	ASSERT_TRUE(wait_for_owner(bus.address, kImageControl)) << vistrad.output();
	// The stream's objects come with its capture mode, which may be after
	// the name.
	account as_root;
	int64_t end = now_ms() + 20000;
	while (on_bus_as(bus.address, "", as_root, get_exposure) != "50" && now_ms() < end)
		usleep(50000);

	account nobody = nobody_account();
	account client = user(camera_client);
	ASSERT_TRUE(client.found);
	// "answered": anything the daemon says, as long as the bus let it through.
	struct {
		const char *user;
		std::function<std::string(sd_bus *)> call;
		const char *expected;
	} steps[] = {
	    // Reads, by anyone.
	    {"nobody", get_exposure, "50"},
	    {"nobody", properties_call("GetProperties"), "ok"},
	    {"nobody", properties_call("GetDefaultValues"), "ok"},
	    {"nobody", properties_call("GetRanges"), "ok"},
	    {"nobody",
	     [](sd_bus *b) {
		     return call(b, kStream0, "org.freedesktop.DBus.Properties", "GetAll", "s",
		                 kStreamInterface);
	     },
	     "ok"},
	    {"nobody",
	     [](sd_bus *b) {
		     return call(b, kStream0, "org.freedesktop.DBus.Introspectable", "Introspect", "");
	     },
	     "ok"},
	    {"nobody", [](sd_bus *b) { return call(b, kStream0, "org.freedesktop.DBus.Peer", "Ping", ""); },
	     "ok"},
	    {"nobody",
	     [](sd_bus *b) {
		     return call(b, kStream0, kStreamInterface, "ExposureWindowCoordinates", "s", "center");
	     },
	     "ok"},
	    {"nobody",
	     [](sd_bus *b) { return call(b, kStream0, kStreamInterface, "GetCaptureModeInfo", ""); },
	     "answered"},
	    {"nobody",
	     [](sd_bus *b) { return call(b, kStream0, "com.tovi.ImageControl", "GetProductAreaConfig", ""); },
	     "answered"},
	    // Changes, refused to anyone outside the group.
	    {"nobody", set_exposure(70), "refused by the bus"},
	    {"nobody", set_properties, "refused by the bus"},
	    {"nobody", properties_call("RestoreToDefaultValues"), "refused by the bus"},
	    {"nobody",
	     [](sd_bus *b) { return call(b, kStream0, kStreamInterface, "SetCaptureModeLazy", "i", 1); },
	     "refused by the bus"},
	    {"nobody",
	     [](sd_bus *b) { return call(b, kStream0, kStreamInterface, "SetStabilizerPause", "b", 1); },
	     "refused by the bus"},
	    {"nobody", set_power, "refused by the bus"},
	    {"nobody", get_exposure, "50"},
	    // A member of the group changes the camera, for everyone to read.
	    {camera_client, set_exposure(70), "ok"},
	    {"nobody", get_exposure, "70"},
	    {camera_client, set_properties, "ok"},
	    {"nobody", get_exposure, "80"},
	    {camera_client, set_power, "refused by the bus"},
	    // The daemon's own user and root.
	    {"vistrd", set_exposure(60), "ok"},
	    {"vistrd", set_power, "refused by the bus"},
	    {"", set_exposure(50), "ok"},
	    {"", set_power, "answered"},
	    {"nobody", get_exposure, "50"},
	};
	for (const auto &step : steps) {
		std::string who = step.user;
		SCOPED_TRACE(who.empty() ? "root" : who);
		account a = who == "nobody" ? nobody : who.empty() ? as_root : user(who);
		std::string answer = on_bus_as(bus.address, who, a, step.call);
		if (std::string(step.expected) == "answered")
			EXPECT_TRUE(answer != "refused by the bus" && answer != "no bus") << answer;
		else
			EXPECT_EQ(step.expected, answer);
	}
	EXPECT_EQ(0, vistrad.stop()) << vistrad.output();
	stop_policy_bus(&bus);
	EXPECT_EQ(std::string::npos, bus.errors.find("Unknown")) << bus.errors;
}

// Started as a user the policy does not let own the daemon's names, it
// says so for each name and carries on; SIGTERM still ends it cleanly.
TEST_F(Installed, VistradRefusedItsNamesSaysSoAndRuns)
{
	if (!as_service_users())
		GTEST_SKIP() << "needs root and a mount namespace of its own";
	policy_bus bus;
	InstalledVistrad vistrad;
	ASSERT_NO_FATAL_FAILURE(start_on_policy_bus(&bus, &vistrad, "nobody", nobody_account()));
	for (const char *name : {"com.tovi.Vistrad", "com.tovi.ImageControl"})
		EXPECT_TRUE(vistrad.wait_for(
		    std::string("DBus connection: could not take ownership of bus ") + name + "\n"))
		    << vistrad.output();
	EXPECT_TRUE(vistrad.handles_term()) << vistrad.output();
	EXPECT_FALSE(has_owner(bus.address, "com.tovi.Vistrad"));
	EXPECT_EQ(0, vistrad.stop()) << vistrad.output();
	EXPECT_NE(std::string::npos, vistrad.output().find("Ending vistrad\n")) << vistrad.output();
	stop_policy_bus(&bus);
}

// The installed kalun started as its unit starts it: as the service user on
// a bus with the installed policy where the test may, else as the test's
// user on the test's bus; its notifications come to a socket of the test.
class installed_kalun
{
      public:
	// kalun: the service user's account when the daemons run as theirs.
	installed_kalun(const std::string &scratch, const account &kalun)
	{
		if (as_service_users())
			started_ = start_policy_bus(&bus_);
		std::string notify_path = scratch + "/notify";
		notify_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_un addr = {};
		addr.sun_family = AF_UNIX;
		snprintf(addr.sun_path, sizeof addr.sun_path, "%s", notify_path.c_str());
		started_ = started_ || !as_service_users();
		started_ = started_ && notify_ >= 0 && bind(notify_, (sockaddr *)&addr, sizeof addr) == 0;
		chmod(notify_path.c_str(), 0777); // the service manager's socket takes any sender
		int err[2];
		started_ = started_ && pipe2(err, O_CLOEXEC) == 0;
		if (!started_)
			return;
		pid_ = fork();
		if (pid_ == 0) {
			dup2(err[1], 2);
			if (as_service_users()) {
				see_accounts();
				become("kalun", kalun);
				setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address.c_str(), 1);
			}
			setenv("NOTIFY_SOCKET", notify_path.c_str(), 1);
			unsetenv("WATCHDOG_USEC");
			exec_installed(g_prefix + "/" BINDIR "/kalun");
		}
		close(err[1]);
		err_ = err[0];
		ready_ = read_until(notify_, &note_, "READY=1");
	}
	~installed_kalun()
	{
		if (pid_ > 0)
			stop();
		if (notify_ >= 0)
			close(notify_);
		stop_policy_bus(&bus_);
	}
	// Its exit status after SIGTERM; what it said on standard error.
	int stop()
	{
		kill(pid_, SIGTERM);
		int status = reap(pid_);
		pid_ = -1;
		read_until(err_, &errors_, "\n", 100);
		close(err_);
		err_ = -1;
		return status;
	}
	bool ready() const
	{
		return started_ && ready_;
	}
	// The bus it serves.
	std::string address() const
	{
		if (as_service_users())
			return bus_.address;
		const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
		return address ? address : "";
	}
	const std::string &note() const
	{
		return note_;
	}
	const std::string &errors() const
	{
		return errors_;
	}
	const std::string &bus_errors() const
	{
		return bus_.errors;
	}

      private:
	policy_bus bus_;
	bool started_ = false;
	bool ready_ = false;
	int notify_ = -1;
	int err_ = -1;
	pid_t pid_ = -1;
	std::string note_;
	std::string errors_;
};

TEST_F(Installed, KalunStartsAndTellsTheServiceManager)
{
	installed_kalun kalun(scratch_, as_service_users() ? user("kalun") : account());
	bool owner = !as_service_users() || has_owner(kalun.address(), "com.tovi.Kalun1");
	int status = kalun.stop();
	EXPECT_TRUE(kalun.ready()) << kalun.note() << kalun.errors();
	EXPECT_TRUE(owner) << kalun.errors();
	EXPECT_EQ(0, status) << kalun.errors();
	EXPECT_EQ(std::string::npos, kalun.errors().find("cannot open shared object file")) << kalun.errors();
	EXPECT_EQ(std::string::npos, kalun.bus_errors().find("Unknown")) << kalun.bus_errors();
}

// The model check is kalun's own program: it lies in kalun's libexec folder,
// not among the user's programs, and the installed kalun finds it there
// (every TensorFlow Lite model is tried by it before kalun builds it). An
// application built against the installed library runs a model.
TEST_F(Installed, KalunTriesModelsWithTheModelCheckInItsLibexecFolder)
{
	const std::string check = g_prefix + "/" LIBEXECDIR "/kalun/kalun-model-check";
	EXPECT_EQ(0, access(check.c_str(), X_OK)) << check;
	EXPECT_FALSE(exists(g_prefix + "/" BINDIR "/kalun-model-check"));

	std::string out;
	const std::string program = scratch_ + "/run-model";
	std::string cmd = std::string("'" C_COMPILER "' " SANITIZE_FLAGS " -o '") + program +
	                  "' '" SOURCE_TREE
	                  "/libkalun/examples/run_model.c' $(pkg-config --cflags --libs libkalun)"
	                  " -Wl,-rpath,'" +
	                  g_prefix + "/" LIBDIR "'";
	setenv("PKG_CONFIG_PATH", (g_prefix + "/" LIBDIR "/pkgconfig").c_str(), 1);
	ASSERT_EQ(0, run({"sh", "-c", cmd}, &out)) << cmd << "\n" << out;

	installed_kalun kalun(scratch_, as_service_users() ? user("kalun") : account());
	ASSERT_TRUE(kalun.ready()) << kalun.note() << kalun.errors();
	const std::string data = SOURCE_TREE "/libkalun/examples/data/";
	const std::string address = kalun.address();
	EXPECT_EQ(0, run({program, data + "scale4.tflite", data + "scale4-input.bin"}, &out,
	                 [&] {
		                 unsetenv("LD_LIBRARY_PATH");
		                 unsetenv("LD_PRELOAD");
		                 setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
	                 }))
	    << out;
	EXPECT_NE(std::string::npos, out.find("3 -2 -1.5 2.5")) << out;
	EXPECT_EQ(0, kalun.stop()) << kalun.errors();
}

// The line of a report that holds text ("" when none does).
std::string line_with(const std::string &report, const std::string &text)
{
	size_t at = report.find(text);
	if (at == std::string::npos)
		return "";
	size_t from = report.rfind('\n', at) + 1;
	return report.substr(from, report.find('\n', at) - from);
}

// The hardening of the build reaches the installed daemons, as a
// distribution's checker reads it from the files: position-independent,
// read-only relocations bound at start (full RELRO), the stack protector's
// failure call, and the C library's checked calls of _FORTIFY_SOURCE.
TEST_F(Installed, DaemonsCarryTheBuildsHardening)
{
	if (!HARDENED)
		GTEST_SKIP() << "a Debug build is not hardened";
	for (const std::string &program :
	     {g_prefix + "/" SBINDIR "/vistrad", g_prefix + "/" BINDIR "/kalun"}) {
		SCOPED_TRACE(program);
		std::string elf;
		ASSERT_EQ(0, run({"readelf", "-W", "-l", "-d", "--dyn-syms", program}, &elf)) << elf;
		EXPECT_NE("", line_with(elf, "GNU_RELRO")) << elf;
		std::string flags = line_with(elf, "(FLAGS)"), flags_1 = line_with(elf, "(FLAGS_1)");
		EXPECT_TRUE(flags.find("BIND_NOW") != std::string::npos ||
		            flags_1.find(" NOW") != std::string::npos)
		    << flags << "\n"
		    << flags_1;
		EXPECT_NE(std::string::npos, flags_1.find(" PIE")) << flags_1;
		EXPECT_NE("", line_with(elf, " __stack_chk_fail@")) << elf;
		// Sanitizer builds go without it: it would hide those calls from them.
		if (FORTIFIED) {
			bool checked_calls = false;
			std::istringstream lines(elf);
			for (std::string l; std::getline(lines, l);)
				checked_calls =
				    checked_calls || (l.find("_chk@") != std::string::npos &&
				                      l.find("__stack_chk_fail@") == std::string::npos);
			EXPECT_TRUE(checked_calls) << elf;
		}
	}
}

// The system bus reads its policies from /usr/share/dbus-1/system.d and
// /etc/dbus-1/system.d only: an install under any other prefix ends with one
// line that says where they must go, the folder named as the bus would find
// it. A prefix may carry "." and ".." as it was given; only the folder they
// come to counts. Each prefix is staged as a package is.
TEST_F(Installed, OutsideUsrTheInstallSaysWhereTheBusPoliciesMustGo)
{
	auto line = [](const std::string &prefix) {
		return "Bus policies: the system bus does not read " + prefix +
		       "/" DATADIR
		       "/dbus-1/system.d, so the services could not own their names; for a system install "
		       "use --prefix /usr, or copy com.tovi.Vistrad.conf and com.tovi.Kalun1.conf from there "
		       "to /etc/dbus-1/system.d\n";
	};
	EXPECT_EQ(line(g_prefix), g_install_errors);
	EXPECT_TRUE(exists(g_prefix + "/" DATADIR "/dbus-1/system.d/com.tovi.Vistrad.conf"));

	const struct {
		const char *prefix;
		const char *folder; // the prefix the path comes to
		bool read;          // whether the bus reads the policies there
	} cases[] = {
	    {"/usr", "/usr", true},
	    {"/usr/.", "/usr", true},
	    {"/usr/local/..", "/usr", true},
	    {"/usr/local", "/usr/local", false},
	    {"/usr/./local", "/usr/local", false},
	    {"/usr/../opt", "/opt", false},
	};
	int row = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.prefix);
		std::string stage = scratch_ + "/stage" + std::to_string(row++), errors;
		ASSERT_EQ(0, install(c.prefix, stage, &errors)) << errors;
		EXPECT_EQ(c.read ? "" : line(c.folder), errors);
		for (const char *policy : {"com.tovi.Vistrad.conf", "com.tovi.Kalun1.conf"})
			EXPECT_TRUE(exists(stage + c.folder + "/" DATADIR "/dbus-1/system.d/" + policy))
			    << policy;
	}
}

// The demo camera's product configuration comes as an example in the data
// folder, where the daemon does not read it.
TEST_F(Installed, TheDemoCamerasConfigurationIsAnExample)
{
	for (const char *file : {"vistrad.yaml", "vistrad.enc"}) {
		SCOPED_TRACE(file);
		std::string installed = g_prefix + "/" DATADIR "/vistrad/examples/" + file;
		ASSERT_TRUE(exists(installed));
		EXPECT_EQ(read_file(std::string(EXAMPLE_SOURCE) + "/" + file), read_file(installed));
	}
	EXPECT_FALSE(exists(g_prefix + "/" LIBDIR "/vistrad/vistrad.enc"));
}

// A bus socket with no bus behind it, as a bus daemon that was killed
// leaves it: the file is there, and nothing listens on it.
bool make_stale_socket(const std::string &path)
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
	bool bound = fd >= 0 && bind(fd, (sockaddr *)&addr, sizeof addr) == 0;
	if (fd >= 0)
		close(fd);
	return bound;
}

// A program outside the tree, built the way the users of the libraries
// build theirs: flags from the installed pkg-config files only, or from the
// build tree's own, which names the tree's header and library. A libkalun
// client without a service meets the errors that the header lists: no
// kalun on the test's bus, no bus at all at the address it is given, a
// socket there with no bus behind it.
TEST_F(Installed, ConsumersLinkTheLibrariesThroughPkgConfig)
{
	const char *kalun_client = "#include <libkalun.h>\n#include <stdio.h>\n"
	                           "int main(void) {\n"
	                           "  kalunConnection *c = NULL;\n  kalunError *e = NULL;\n"
	                           "  int ok = kalunConnect(&c, &e);\n"
	                           "  printf(\"%d %d %s\\n\", ok, e ? e->code : 0, e ? e->msg : \"\");\n"
	                           "  kalunClearError(&e);\n  return 0;\n}\n";
	const std::string installed = g_prefix + "/" LIBDIR "/pkgconfig";
	const std::string no_bus = "unix:path=" + scratch_ + "/no-bus";
	ASSERT_TRUE(make_stale_socket(scratch_ + "/stale-bus"));
	const std::string stale_bus = "unix:path=" + scratch_ + "/stale-bus";
	struct {
		const char *package;
		std::string pc_path;
		const char *source;
		const char *version_node; // what the program records that it needs
		std::string bus;          // DBUS_SYSTEM_BUS_ADDRESS, "" the test's
		const char *output;       // of running it
	} consumers[] = {
	    {"libquorra", installed,
	     "#include <quorra.h>\n#include <stdio.h>\n#include <string.h>\n"
	     "int main(void) {\n"
	     "  unsigned char m[80] = {0};\n"
	     "  m[0] = 9; m[8] = 2; m[12] = 1;\n"
	     "  printf(\"%llu %d\\n\", (unsigned long long)get_message_size((struct quorra_msg *)m),\n"
	     "         unpack_message(m, sizeof m) == (void *)m);\n"
	     "  return 0;\n}\n",
	     "LIBQUORRA_1.0.0", "", "80 1\n"},
	    {"libkalun", installed, kalun_client, "LIBKALUN_", "",
	     "0 113 Could not create session: The name com.tovi.Kalun1 was not provided by any .service "
	     "files\n"},
	    {"libkalun", BUILD_TREE "/libkalun", kalun_client, "LIBKALUN_", no_bus,
	     "0 2 Could not open bus: No such file or directory\n"},
	    {"libkalun", installed, kalun_client, "LIBKALUN_", stale_bus,
	     "0 111 Could not open bus: Connection refused\n"},
	};
	for (const auto &c : consumers) {
		SCOPED_TRACE(c.pc_path + (c.bus.empty() ? "" : " on " + c.bus));
		setenv("PKG_CONFIG_PATH", c.pc_path.c_str(), 1);
		std::string source = scratch_ + "/" + c.package + ".c";
		std::string program = scratch_ + "/" + c.package;
		write_file(source, c.source);
		std::string out;
		std::string pc = "pkg-config " + std::string(c.package);
		std::string cmd = std::string("'" C_COMPILER "' " SANITIZE_FLAGS " -o '") + program + "' '" +
		                  source + "' $(" + pc + " --cflags --libs) -Wl,-rpath,\"$(" + pc +
		                  " --variable=libdir)\"";
		ASSERT_EQ(0, run({"sh", "-c", cmd}, &out)) << cmd << "\n" << out;
		EXPECT_EQ(0, run({"readelf", "-V", program}, &out));
		EXPECT_NE(std::string::npos, out.find(c.version_node)) << out;
		std::string bus = c.bus;
		EXPECT_EQ(0, run({program}, &out, [bus] {
			          unsetenv("LD_LIBRARY_PATH");
			          unsetenv("LD_PRELOAD");
			          if (!bus.empty())
				          setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
		          }));
		EXPECT_EQ(c.output, out);
	}
}

} // namespace
