// vistrad as scripts/demo runs it, for benchmarks that watch its frames and
// call it: the demo camera's root with its plug-in (which prints every frame
// the loop handles), the daemon on a terminal that a thread reads all along
// (a daemon whose terminal is not read stops in its next write once the
// terminal's buffer is full), noting the newest frame printed, and other
// clients of its bus. The including program defines VISTRAD_BIN, MOXEL_DEMO
// and DEMO_ROOT, and links GIO and util.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "cc_firmware.h"

namespace bench
{

// A connection of the caller's own to the private bus.
inline GDBusConnection *private_connection()
{
	return g_dbus_connection_new_for_address_sync(
	    getenv("DBUS_SYSTEM_BUS_ADDRESS"),
	    (GDBusConnectionFlags)(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
	                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
	    nullptr, nullptr, nullptr);
}

// The demo camera's root in a new temporary folder, or empty on failure.
// The camera library starts its 3A, and so the frame loop, once it has read
// its colour correction.
inline std::string demo_root(const char *name)
{
	std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
	if (!mkdtemp(&tmpl[0]))
		return "";
	std::string copy = "cp -R '" DEMO_ROOT "/.' '" + tmpl + "/' && mkdir -p '" + tmpl +
	                   "/etc/vistrad' && cp '" MOXEL_DEMO "' '" + tmpl + "/etc/vistrad/libmoxel.so'";
	if (system(copy.c_str()) != 0 || !install_cc_firmware(tmpl))
		return "";
	return tmpl;
}

// Another client of the daemon, on a connection of its own: makes its call
// over and over while asked to, each answered before the next, and at most
// one a period when given one; `sent` counts those it has started.
struct looping_client {
	std::atomic<bool> on{false}, quit{false}, busy{false};
	std::atomic<long> sent{0};
	std::function<void(GDBusConnection *, long)> send;
	std::chrono::milliseconds period;
	std::thread thread;

	explicit looping_client(std::function<void(GDBusConnection *, long)> call,
	                        std::chrono::milliseconds every = std::chrono::milliseconds(0))
	    : send(std::move(call)), period(every)
	{
		thread = std::thread([this] { run(); });
	}

	~looping_client()
	{
		pause();
		quit = true;
		thread.join();
	}

	void pause()
	{
		on = false;
		while (busy)
			usleep(100);
	}

	// Returns once a call is on its way.
	void resume()
	{
		long before = sent;
		on = true;
		while (sent == before)
			usleep(100);
	}

	void run()
	{
		GDBusConnection *c = private_connection();
		auto next = std::chrono::steady_clock::now();
		for (long k = 0; c && !quit; k++) {
			if (!on) {
				usleep(100);
				next = std::chrono::steady_clock::now();
				continue;
			}
			busy = true;
			sent++;
			send(c, k);
			busy = false;
			if (period.count()) {
				next += period;
				std::this_thread::sleep_until(next);
			}
		}
		if (c) {
			g_dbus_connection_close_sync(c, nullptr, nullptr);
			g_object_unref(c);
		}
	}
};

class DemoVistrad
{
      public:
	~DemoVistrad()
	{
		stop();
	}

	// Starts the daemon in the root with the demo's environment and env.
	bool start(const std::string &root, const std::map<std::string, std::string> &env = {})
	{
		std::string isl = root + "/dev/isl29033_0:50";
		int master = -1;
		pid_ = forkpty(&master, nullptr, nullptr, nullptr);
		if (pid_ == 0) {
			setenv("VISTRAD_ROOT", root.c_str(), 1);
			setenv("DEMO_EVERY_FRAME", "1", 1);
			setenv("G_SLICE", "always-malloc", 1);
			setenv("SIMSOC_IRCUT_DEV", "/dev/ircut0", 1);
			setenv("SIMSOC_ISL29033", isl.c_str(), 1);
			for (const auto &e : env)
				setenv(e.first.c_str(), e.second.c_str(), 1);
			execl(VISTRAD_BIN, VISTRAD_BIN, (char *)nullptr);
			_exit(127);
		}
		if (pid_ < 0)
			return false;
		fcntl(master, F_SETFD, FD_CLOEXEC);
		reader_ = std::thread([this, master] { read_terminal(master); });
		return true;
	}

	void stop()
	{
		if (pid_ > 0) {
			kill(pid_, SIGTERM);
			waitpid(pid_, nullptr, 0);
		}
		pid_ = -1;
		if (reader_.joinable())
			reader_.join();
	}

	// The newest frame the plug-in printed (one line a frame).
	unsigned last_frame() const
	{
		return last_frame_;
	}

      private:
	void read_terminal(int master)
	{
		const std::string mark = "demo: ch 0 frame ";
		std::string pending;
		char buf[4096];
		for (;;) {
			ssize_t n = read(master, buf, sizeof buf);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				break; // EIO once the daemon is gone
			pending.append(buf, (size_t)n);
			size_t end = pending.rfind('\n');
			if (end == std::string::npos)
				continue;
			size_t at = pending.rfind(mark, end);
			if (at != std::string::npos)
				last_frame_ =
				    (unsigned)strtoul(pending.c_str() + at + mark.size(), nullptr, 10);
			pending.erase(0, end + 1);
		}
		close(master);
	}

	pid_t pid_ = -1;
	std::thread reader_;
	std::atomic<unsigned> last_frame_{0};
};

} // namespace bench
