#pragma once
// A stand-in peer as a child process on the test's private bus: started and
// waited for until it prints READY, stopped with SIGTERM; and its steering
// calls.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "bus_waits.h"
#include "stoppable_child.h"

class StandInProcess
{
      public:
	~StandInProcess()
	{
		stop();
	}

	void start(const char *const argv[])
	{
		int out = -1;
		GError *error = nullptr;
		// Tests stop it (pause).
		ASSERT_TRUE(g_spawn_async_with_pipes(
		    nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
		    testsupport::stoppable_child_setup, nullptr, &pid_, nullptr, &out, nullptr, &error))
		    << (error ? error->message : "");
		// A stand-in built with a sanitizer may take seconds to come up on
		// a loaded machine: a minute for its READY.
		std::string line;
		char c;
		struct pollfd p = {out, POLLIN, 0};
		gint64 end = g_get_monotonic_time() + 60 * G_TIME_SPAN_SECOND;
		while (line.find("READY") == std::string::npos) {
			gint64 left_ms = (end - g_get_monotonic_time()) / 1000;
			if (left_ms <= 0 || poll(&p, 1, (int)left_ms) <= 0 || read(out, &c, 1) != 1)
				break;
			line += c;
		}
		close(out);
		ASSERT_NE(std::string::npos, line.find("READY")) << "stand-in did not come up";
	}

	void stop()
	{
		if (pid_ <= 0)
			return;
		// A peer that ended before its stop is said, with how it ended: a
		// test's failure may come from it.
		int status = 0;
		if (waitpid(pid_, &status, WNOHANG) == pid_) {
			if (WIFSIGNALED(status))
				fprintf(stderr, "stand-in %d had ended before its stop, by signal %d\n",
				        (int)pid_, WTERMSIG(status));
			else
				fprintf(stderr, "stand-in %d had ended before its stop, with status %d\n",
				        (int)pid_, WEXITSTATUS(status));
			g_spawn_close_pid(pid_);
			pid_ = -1;
			return;
		}
		kill(pid_, SIGTERM);
		// A stopped peer gets its SIGTERM once it runs again.
		kill(pid_, SIGCONT);
		waitpid(pid_, &status, 0);
		g_spawn_close_pid(pid_);
		pid_ = -1;
	}

	// A peer that crashes: gone at once, its names with it, having said
	// nothing to anyone.
	void crash()
	{
		if (pid_ <= 0)
			return;
		kill(pid_, SIGKILL);
		int status = 0;
		waitpid(pid_, &status, 0);
		g_spawn_close_pid(pid_);
		pid_ = -1;
	}

	// A hung peer: alive, owning its names, answering nothing. The signal
	// stops each thread as it next enters the kernel: the peer is taken as
	// hung once every thread of it is stopped, so that no call made after
	// this is answered.
	void pause()
	{
		if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0)
			return;
		gint64 end = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
		while (!all_stopped() && g_get_monotonic_time() < end)
			g_usleep(200);
		EXPECT_TRUE(all_stopped()) << "stand-in " << pid_ << " did not stop";
	}
	void resume()
	{
		if (pid_ > 0)
			kill(pid_, SIGCONT);
	}

      private:
	// Every thread of the process in the stopped state ('T' in its stat,
	// after the command's closing parenthesis).
	bool all_stopped() const
	{
		std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
		GDir *dir = g_dir_open(tasks.c_str(), 0, nullptr);
		if (!dir)
			return false;
		bool stopped = true;
		while (const char *tid = g_dir_read_name(dir)) {
			char *stat = nullptr;
			if (!g_file_get_contents((tasks + "/" + tid + "/stat").c_str(), &stat, nullptr,
			                         nullptr))
				continue; // a thread that has ended
			const char *close = strrchr(stat, ')');
			stopped = stopped && close && close[1] == ' ' && close[2] == 'T';
			g_free(stat);
		}
		g_dir_close(dir);
		return stopped;
	}

	GPid pid_ = -1;
};

// A method call on the system bus (the private one), with a test's deadline;
// the reply, or null with a test failure.
inline GVariant *bus_call(const char *destination, const char *path, const char *interface,
                          const char *method, GVariant *args)
{
	GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
	GError *error = nullptr;
	GVariant *reply =
	    g_dbus_connection_call_sync(bus, destination, path, interface, method, args, nullptr,
	                                G_DBUS_CALL_FLAGS_NONE, bus_call_ms, nullptr, &error);
	EXPECT_NE(nullptr, reply) << method << ": " << (error ? error->message : "");
	g_clear_error(&error);
	g_object_unref(bus);
	return reply;
}

// Sets stream 0's ExposureValue on the daemon over the bus: true once the
// daemon acknowledged it.
inline bool set_exposure_value(int32_t value)
{
	GVariant *reply = bus_call("com.tovi.ImageControl", "/com/tovi/ImageControl/0/0",
	                           "org.freedesktop.DBus.Properties", "Set",
	                           g_variant_new("(ssv)", "com.tovi.ImageControlStream", "ExposureValue",
	                                         g_variant_new_int32(value)));
	if (reply)
		g_variant_unref(reply);
	return reply != nullptr;
}

// Whether a name has an owner on the system bus (false when the bus did not
// answer).
inline bool bus_has_owner(const char *name)
{
	GVariant *reply = bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
	                           "NameHasOwner", g_variant_new("(s)", name));
	gboolean owned = FALSE;
	if (reply) {
		g_variant_get(reply, "(b)", &owned);
		g_variant_unref(reply);
	}
	return owned;
}

// The unique name that owns a name on the system bus; empty, with a test
// failure, when none does.
inline std::string bus_name_owner(const char *name)
{
	GVariant *reply = bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
	                           "GetNameOwner", g_variant_new("(s)", name));
	std::string owner;
	if (reply) {
		const char *s = nullptr;
		g_variant_get(reply, "(&s)", &s);
		owner = s;
		g_variant_unref(reply);
	}
	return owner;
}

// Signals a service that the bus at address started for a call to its name,
// while that process is still one: such a service is the bus's child, not
// the test's, so once it has ended its pid may already be another process's
// (another test's peer, on a busy machine). A process the bus started holds
// the bus's address in its environment as DBUS_STARTER_ADDRESS. False when
// the pid is no longer such a service.
inline bool signal_bus_started(pid_t pid, const std::string &address, int sig)
{
	if (pid <= 0 || address.empty())
		return false;
	gchar *environ_text = nullptr;
	gsize length = 0;
	std::string path = "/proc/" + std::to_string(pid) + "/environ";
	if (!g_file_get_contents(path.c_str(), &environ_text, &length, nullptr))
		return false;
	std::string env = std::string(1, '\0') + std::string(environ_text, length);
	g_free(environ_text);
	std::string entry = std::string(1, '\0') + "DBUS_STARTER_ADDRESS=" + address + std::string(1, '\0');
	bool ours = env.find(entry) != std::string::npos;
	return ours && kill(pid, sig) == 0;
}

// A call answering "(as)": its strings joined with ",", empty on failure.
inline std::string bus_call_strings(const char *destination, const char *path, const char *interface,
                                    const char *method)
{
	GVariant *reply = bus_call(destination, path, interface, method, nullptr);
	std::string out;
	if (!reply)
		return out;
	char **list = nullptr;
	g_variant_get(reply, "(^as)", &list);
	for (char **l = list; l && *l; l++)
		out += (out.empty() ? "" : ",") + std::string(*l);
	g_strfreev(list);
	g_variant_unref(reply);
	return out;
}

// A call answering "(u)": its number, 0 on failure.
inline uint32_t bus_call_count(const char *destination, const char *path, const char *interface,
                               const char *method)
{
	GVariant *reply = bus_call(destination, path, interface, method, nullptr);
	uint32_t n = 0;
	if (reply) {
		g_variant_get(reply, "(u)", &n);
		g_variant_unref(reply);
	}
	return n;
}
