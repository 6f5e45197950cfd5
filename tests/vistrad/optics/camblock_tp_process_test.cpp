// The lens tracepoints recorded by a real LTTng session: a session daemon of
// our own under a private LTTNG_HOME, a session enabling vistrad_camblock:*,
// a program firing the events, and babeltrace2 reading the trace back.
//
// The session daemon runs as the user the test runs as; a root test runs the
// whole session as nobody, since a root session daemon would take the
// machine's global one's place. nobody may not be able to reach the build
// tree (a checkout in root's home, or below any folder of mode 0700), so
// then the program that fires the events runs as a copy in the session's
// own folder, with the libraries it takes from outside the system's
// library folders copied beside it.

#include <ctype.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace
{

#define NOBODY 65534

class LttngSession : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		for (const char *tool : {"lttng", "lttng-sessiond", "babeltrace2"}) {
			char *path = g_find_program_in_path(tool);
			if (!path)
				GTEST_SKIP() << tool << " is not installed";
			g_free(path);
		}
		char tmpl[] = "/tmp/camblock-tp-XXXXXX";
		ASSERT_NE(nullptr, g_mkdtemp(tmpl));
		home_ = tmpl;
		if (getuid() == 0) {
			ASSERT_EQ(0, chown(tmpl, NOBODY, NOBODY));
			char *setpriv = g_find_program_in_path("setpriv");
			if (!setpriv)
				GTEST_SKIP() << "running as root without setpriv";
			as_user_ = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
			g_free(setpriv);
			ASSERT_EQ("", copy_fire());
		}
		ASSERT_TRUE(run({"lttng-sessiond", "--daemonize", "--no-kernel"})) << output_;
		started_ = true;
	}
	void TearDown() override
	{
		if (started_) {
			std::string pid_text;
			gchar *text = nullptr;
			if (g_file_get_contents((home_ + "/.lttng/lttng-sessiond.pid").c_str(), &text,
			                        nullptr, nullptr))
				pid_text = text;
			g_free(text);
			pid_t pid = (pid_t)atoi(pid_text.c_str());
			if (pid > 0)
				kill(pid, SIGTERM);
		}
		if (!home_.empty()) {
			std::string cmd = "rm -rf '" + home_ + "'";
			EXPECT_EQ(0, system(cmd.c_str()));
		}
	}
	// Copies what the program that fires the events needs, from where the
	// loader finds it, into the session's folder: "" or what failed.
	std::string copy_fire()
	{
		gchar *out = nullptr, *err = nullptr;
		gint status = -1;
		char *argv[] = {(char *)"ldd", (char *)CAMBLOCK_TP_FIRE, nullptr};
		if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err,
		                  &status, nullptr) ||
		    !g_spawn_check_wait_status(status, nullptr)) {
			std::string said = std::string("ldd: ") + (out ? out : "") + (err ? err : "");
			g_free(out);
			g_free(err);
			return said;
		}
		std::string libs = home_ + "/lib";
		std::string failed;
		if (g_mkdir(libs.c_str(), 0755) != 0)
			failed = "mkdir " + libs;
		// "\tlibname.so => /path/to/libname.so (0x...)"
		std::istringstream lines(out);
		for (std::string line; failed.empty() && std::getline(lines, line);) {
			std::istringstream words(line);
			std::string name, arrow, path;
			if (!(words >> name >> arrow >> path) || arrow != "=>" || path[0] != '/')
				continue;
			bool system = false;
			for (const char *dir : {"/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/"})
				system = system || path.rfind(dir, 0) == 0;
			if (!system && !copy(path, libs + "/" + name))
				failed = "copy " + path;
		}
		g_free(out);
		g_free(err);
		fire_ = home_ + "/camblock_tp_fire";
		if (failed.empty() && !copy(CAMBLOCK_TP_FIRE, fire_))
			failed = "copy " CAMBLOCK_TP_FIRE;
		fire_env_ = {
		    {"LD_LIBRARY_PATH",
		     libs + (getenv("LD_LIBRARY_PATH") ? std::string(":") + getenv("LD_LIBRARY_PATH") : "")}};
		return failed;
	}
	static bool copy(const std::string &from, const std::string &to)
	{
		gchar *bytes = nullptr;
		gsize size = 0;
		bool ok = g_file_get_contents(from.c_str(), &bytes, &size, nullptr) &&
		          g_file_set_contents(to.c_str(), bytes, (gssize)size, nullptr) &&
		          g_chmod(to.c_str(), 0755) == 0;
		g_free(bytes);
		return ok;
	}
	// Runs a program of the session (as nobody when root) with the
	// private LTTNG_HOME and the given variables; its output is kept in
	// output_.
	bool run(std::vector<std::string> argv,
	         const std::vector<std::pair<std::string, std::string>> &vars = {})
	{
		argv.insert(argv.begin(), as_user_.begin(), as_user_.end());
		std::vector<char *> args;
		for (std::string &a : argv)
			args.push_back(&a[0]);
		args.push_back(nullptr);
		gchar **env = g_get_environ();
		env = g_environ_setenv(env, "LTTNG_HOME", home_.c_str(), TRUE);
		env = g_environ_setenv(env, "HOME", home_.c_str(), TRUE);
		for (const auto &v : vars)
			env = g_environ_setenv(env, v.first.c_str(), v.second.c_str(), TRUE);
		gchar *out = nullptr, *err = nullptr;
		gint status = -1;
		GError *error = nullptr;
		gboolean ok = g_spawn_sync(home_.c_str(), args.data(), env, G_SPAWN_SEARCH_PATH, nullptr,
		                           nullptr, &out, &err, &status, &error);
		output_ = std::string(out ? out : "") + (err ? err : "") + (error ? error->message : "");
		g_free(out);
		g_free(err);
		g_clear_error(&error);
		g_strfreev(env);
		return ok && g_spawn_check_wait_status(status, nullptr);
	}
	std::string home_;
	std::vector<std::string> as_user_;
	// The program that fires the events, and what it runs with.
	std::string fire_ = CAMBLOCK_TP_FIRE;
	std::vector<std::pair<std::string, std::string>> fire_env_;
	std::string output_;
	bool started_ = false;
};

TEST_F(LttngSession, TheLensEventsAreRecordedWithTheirFields)
{
	std::string trace = home_ + "/trace";
	ASSERT_TRUE(run({"lttng", "create", "lens", "--output=" + trace})) << output_;
	ASSERT_TRUE(run({"lttng", "enable-event", "--userspace", "vistrad_camblock:*"})) << output_;
	ASSERT_TRUE(run({"lttng", "start"})) << output_;
	// What fires before the session daemon has registered the program is
	// not recorded, and a busy machine can take longer than liblttng-ust's
	// default 3 s wait to register it: wait a minute for it (the program
	// checks that the registration came) before it fires. lttng stop and
	// destroy then wait until the trace holds everything fired.
	std::vector<std::pair<std::string, std::string>> env = fire_env_;
	env.emplace_back("LTTNG_UST_REGISTER_TIMEOUT", "60000");
	ASSERT_TRUE(run({fire_}, env)) << output_;
	ASSERT_TRUE(run({"lttng", "stop"})) << output_;
	ASSERT_TRUE(run({"lttng", "destroy"})) << output_;
	ASSERT_TRUE(run({"babeltrace2", trace})) << output_;

	// "... vistrad_camblock:i2c_done: { cpu_id = 1 }, { register_address = 770, register_value = 2 }"
	// Read with plain string searches: GCC 12 warns inside <regex> when
	// built with the sanitizers, and the build treats warnings as errors.
	std::vector<std::string> events;
	size_t at = 0;
	while (at < output_.size()) {
		size_t end = output_.find('\n', at);
		if (end == std::string::npos)
			end = output_.size();
		std::string l = output_.substr(at, end - at);
		at = end + 1;
		const std::string provider = "vistrad_camblock:";
		size_t name = l.find(provider);
		if (name == std::string::npos)
			continue;
		name += provider.size();
		size_t name_end = name;
		while (name_end < l.size() && (isalnum((unsigned char)l[name_end]) || l[name_end] == '_'))
			name_end++;
		if (name_end == name || l.compare(name_end, 2, ": ") != 0)
			continue;
		// The last "{ ... }" of the line with its own fields between "{ " and
		// " }"; an event without fields ends in "{ }", and then the context's.
		std::string fields;
		bool found = false;
		size_t open = l.size();
		while (!found && open > name_end) {
			open = l.rfind("{ ", open - 1);
			if (open == std::string::npos || open < name_end)
				break;
			size_t close = l.find(" }", open + 1);
			if (close == std::string::npos || close < open + 2)
				continue;
			fields = l.substr(open + 2, close - open - 2);
			found = fields.find_first_of("{}") == std::string::npos;
		}
		if (!found)
			continue;
		if (fields.compare(0, 9, "cpu_id = ") == 0)
			fields.clear(); // an event without fields shows only its context
		events.push_back(l.substr(name, name_end - name) + " " + fields);
	}
	EXPECT_EQ((std::vector<std::string>{
	              "i2c_done register_address = 770, register_value = 2",
	              "focus_move_abs position = 1000, speed = 0",
	              "i2c_done register_address = 513, register_value = 1000",
	              "i2c_done register_address = 771, register_value = 7",
	              "focus_move_abs position = 2000, speed = 0",
	              "motor_blocked ",
	          }),
	          events)
	    << output_;
}

} // namespace
