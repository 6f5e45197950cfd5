// Parts of the daemon body on their own: the log sinks its options wire up,
// the plug-in loader, the FPGA library loader, and the dispatch round with
// stream bookkeeping.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/control.h"
#include "core/control_timeout.h"
#include "core/daemon.h"
#include "core/daemon_options.h"
#include "core/daemon_sources.h"
#include "core/debug_output.h"
#include "core/fpga.h"
#include "core/plugin.h"
#include "core/prodconf.h"
#include "core/prodconf_startup.h"
#include "log_capture.h"
#include "platform/input_source.h"
#include "platform/platform.h"
#include "platform/platform_vorsalind.h"
#include "simsoc_syslog.h"

namespace
{

// ---- Log sinks of the options ----

std::vector<std::pair<int, std::string>> syslogged;

// Formats into a 256-byte buffer, so longer messages are cut off. It records priority and text in
// syslogged, which wire_and_log clears before each run.
void capture_syslog(int priority, const char *format, va_list args)
{
	char text[256];
	vsnprintf(text, sizeof text, format, args);
	syslogged.emplace_back(priority, text);
}

// Runs the sink wiring with descriptor 1 redirected to a memory file and
// sends one message of each level; gives what reached descriptor 1.
std::string wire_and_log(const daemon_options &options, int terminal)
{
	syslogged.clear();
	// Flushes stdout before descriptor 1 is swapped, so text buffered earlier reaches the real
	// output and not the memory file.
	fflush(stdout);
	int saved = dup(1);
	int mem = memfd_create("stdout", 0);
	// From here on, anything the descriptor sink writes to 1 lands in the memory file. That file
	// shares one offset with descriptor 1.
	dup2(mem, 1);
	// Sets the syslog hook before the sinks are wired, so messages for the system log end up in
	// syslogged.
	debug_output_set_syslog(capture_syslog);
	debug_output_init();
	daemon_options_add_sinks(&options, terminal);
	// Each level is a distinct bit. The table below shows those that reach a sink as 1, 2, 4, 32,
	// 64 and 128. Histogram and statistics reach no sink in any case.
	for (uint32_t level : {DEBUG_INFO, DEBUG_WARNING, DEBUG_ERROR, DEBUG_HISTOGRAM, DEBUG_STATISTICS,
	                       DEBUG_EXPOSURE, DEBUG_WHITEBALANCE, DEBUG_AREA})
		debug_output(level, 0, "L%u;", level);
	// Frees the sinks while descriptor 1 still points at the memory file, so output written on
	// teardown is captured too.
	debug_output_free();
	debug_output_set_syslog(nullptr);
	dup2(saved, 1);
	close(saved);
	std::string out(4096, '\0');
	// Reads from offset 0 with pread, because the shared offset sits at the end after the writes.
	// A failed read (n < 0) yields an empty string below.
	ssize_t n = pread(mem, &out[0], out.size(), 0);
	close(mem);
	out.resize(n > 0 ? (size_t)n : 0);
	return out;
}

// Joins entries as "priority:message" with no separator. Each message ends in ';', so for example
// two entries give "6:L1;4:L2;".
std::string syslog_text()
{
	std::string s;
	for (const auto &e : syslogged)
		s += std::to_string(e.first) + ":" + e.second;
	return s;
}

// One row of the wiring table. on_fd is the expected descriptor output before the newlines are
// added.
struct SinkCase {
	const char *name;
	int terminal;
	daemon_options options;
	const char *on_fd;
	const char *on_syslog; // priority:message
};

TEST(DaemonSinks, WiringTable)
{
	auto opts = [](int quiet, int verbose, int area = 0, int exposure = 0, int wb = 0) {
		daemon_options o = {};
		o.quiet = quiet;
		o.verbose = verbose;
		o.area = area;
		o.exposure = exposure;
		o.whitebalance = wb;
		return o;
	};
	// Priorities 6, 4 and 3 are LOG_INFO, LOG_WARNING and LOG_ERR. With a terminal, quiet leaves
	// only level 4 on the descriptor. Without verbose, quiet drops level 1 from the system log.
	// With verbose, quiet sends level 1 at error priority instead.
	const SinkCase cases[] = {
	    {"terminal", 1, opts(0, 0), "L1;L2;L4;", "6:L1;4:L2;3:L4;"},
	    {"terminal, quiet", 1, opts(1, 0), "L4;", "4:L2;3:L4;"},
	    {"no terminal", 0, opts(0, 0), "", "6:L1;4:L2;3:L4;"},
	    {"no terminal, quiet: level 1 reaches no sink", 0, opts(1, 0), "", "4:L2;3:L4;"},
	    {"verbose keeps the first syslog sinks", 0, opts(0, 1), "", "6:L1;4:L2;3:L4;"},
	    {"quiet and verbose: level 1 at error priority", 0, opts(1, 1), "", "3:L1;4:L2;3:L4;"},
	    {"debug levels to descriptor 1", 0, opts(0, 0, 1, 1, 1), "L32;L64;L128;", "6:L1;4:L2;3:L4;"},
	    {"debug levels with a terminal, quiet", 1, opts(1, 0, 1, 0, 0), "L4;L128;", "4:L2;3:L4;"},
	};
	for (const SinkCase &c : cases) {
		SCOPED_TRACE(c.name);
		// The descriptor sink ends each message's line.
		std::string on_fd = c.on_fd;
		// Inserts a newline after each ';' and resumes two characters on, past the inserted
		// newline. For example, "L1;L2;" becomes "L1;\nL2;\n".
		for (size_t at = on_fd.find(';'); at != std::string::npos; at = on_fd.find(';', at + 2))
			on_fd.insert(at + 1, "\n");
		EXPECT_EQ(on_fd, wire_and_log(c.options, c.terminal));
		EXPECT_EQ(c.on_syslog, syslog_text());
	}
}

// ---- The system log as the camera opens it ----

std::string opened_as(const char *ident, int options, int facility)
{
	return std::string(ident) + " " + std::to_string(options) + " " + std::to_string(facility);
}

// What the process last asked openlog for: "ident options facility". The
// simulated device's log passes every option but LOG_CONS on to the C
// library, so only its record shows what the camera's C library is asked.
std::string opened_log()
{
	// An ident longer than the buffer is cut to 255 characters.
	char ident[256];
	int options = 0, facility = 0;
	if (!simsoc_syslog_opened(ident, sizeof ident, &options, &facility))
		return "(not opened)";
	return opened_as(ident, options, facility);
}

// Points the simulated device's log at a file in a fresh temporary directory. logged() reads that
// file back, one "priority message" line per entry.
class SystemLog : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/vistrad-syslog-XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		dir = tmpl;
		setenv("SIMSOC_SYSLOG", (dir + "/syslog").c_str(), 1);
	}
	void TearDown() override
	{
		unsetenv("SIMSOC_SYSLOG");
		// The log file goes first, because rmdir only removes an empty directory.
		unlink((dir + "/syslog").c_str());
		rmdir(dir.c_str());
	}
	std::string logged()
	{
		std::ifstream in(dir + "/syslog", std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), {});
	}
	std::string dir;
};

// The start-up log opens its own identity for each message, and closes it.
TEST_F(SystemLog, TheStartUpLogOpensWithItsIdentityOptionsAndFacility)
{
	// With no hook set, the start-up messages reach the file named by SIMSOC_SYSLOG, as logged()
	// shows below.
	prodconf_startup_set_syslog(nullptr);
	prodconf_startup_warning("a warning %d", 1);
	// Unlike the daemon's own log, the start-up log also asks for LOG_NDELAY, and it uses
	// LOG_LOCAL1.
	EXPECT_EQ(opened_as("vistrad-startup", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_LOCAL1), opened_log());
	prodconf_startup_error("an error");
	// A warning is written at priority 4 and an error at priority 3.
	EXPECT_EQ("4 a warning 1\n3 an error\n", logged());
}

// The daemon opens the log as its program's base name before its first line
// (here the one that ends it for the version option).
TEST_F(SystemLog, TheDaemonOpensWithItsNameOptionsAndFacility)
{
	int report[2];
	ASSERT_EQ(0, pipe(report));
	// Flushes all stdio buffers before forking, so nothing buffered is written twice, once by each
	// process.
	fflush(nullptr);
	// Runs in a child because the version option ends the process that calls daemon_start.
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		// Static so the lambda passed to atexit can use it without a capture. atexit accepts only
		// a plain function pointer.
		static int to = report[1];
		close(report[0]);
		// The handler runs when daemon_start leaves through exit(). It sends the last openlog
		// record to the parent. _exit below skips it, so an empty report shows that the option did
		// not end the child.
		atexit([] {
			std::string opened = opened_log();
			(void)!write(to, opened.data(), opened.size());
		});
		const char *args[] = {"/usr/sbin/vistrad", "--version", nullptr};
		daemon_start(2, const_cast<char **>(args), nullptr);
		_exit(2); // the version option did not end it
	}
	close(report[1]);
	std::string opened;
	char buf[512];
	// Reads until end of file, which comes once the child has exited. Reads cut short by a signal
	// are retried, and any other error stops the loop.
	for (ssize_t n; (n = read(report[0], buf, sizeof buf)) != 0;) {
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			break;
		opened.append(buf, (size_t)n);
	}
	close(report[0]);
	int status = 0;
	ASSERT_EQ(child, waitpid(child, &status, 0));
	ASSERT_TRUE(WIFEXITED(status));
	// Exit status 1 for the version option. Status 2 would mean daemon_start returned.
	EXPECT_EQ(1, WEXITSTATUS(status));
	// The ident is the base name of argv[0], "/usr/sbin/vistrad". The facility is LOG_DAEMON, with
	// no LOG_NDELAY.
	EXPECT_EQ(opened_as("vistrad", LOG_PID | LOG_CONS, LOG_DAEMON), opened);
	EXPECT_EQ("3 vistrad version unsupported\n", logged());
}

TEST(DaemonOptions, ParseAndPriority)
{
	daemon_options o = {};
	GOptionContext *context = daemon_options_context_new(&o);
	ASSERT_NE(nullptr, context);
	const char *args[] = {"vistrad",        "-p", "5",  "-n", "-q",   "-e",
	                      "--whitebalance", "-A", "-v", "-d", nullptr};
	// Counts the ten arguments without the terminating null pointer.
	int argc = 10;
	char **argv = const_cast<char **>(args);
	ASSERT_TRUE(g_option_context_parse(context, &argc, &argv, nullptr));
	EXPECT_EQ(5, o.priority);
	EXPECT_EQ(1, o.nice);
	EXPECT_EQ(1, o.quiet);
	EXPECT_EQ(1, o.exposure);
	EXPECT_EQ(1, o.whitebalance);
	EXPECT_EQ(1, o.area);
	EXPECT_EQ(1, o.verbose);
	EXPECT_EQ(1, o.daemon);
	// No version option was given, so the field stays 0 from the zeroed struct.
	EXPECT_EQ(0, o.version);
	g_option_context_free(context);

	// A priority wins over "nice": only the given value is set. A priority
	// of 0 is none given, so "nice" then sets 10, and neither changes
	// nothing. Without privileges the niceness only rises: so do the cases.
	const struct {
		int priority, nice, expected;
	} cases[] = {{3, 1, 3}, {0, 1, 10}, {0, 0, 10}, {19, 1, 19}};
	daemon_options p = {};
	for (const auto &c : cases) {
		p.priority = c.priority;
		p.nice = c.nice;
		p.quiet = 1;
		ASSERT_EQ(0, daemon_options_set_priority(&p)) << c.priority << "/" << c.nice;
		EXPECT_EQ(c.expected, getpriority(PRIO_PROCESS, 0)) << c.priority << "/" << c.nice;
	}
	// Lowering the niceness needs privileges a test does not have, unless root.
	if (geteuid() != 0) {
		p.priority = -5;
		// Asking for -5 would lower the niceness from 19, and that failure is reported as -1.
		EXPECT_EQ(-1, daemon_options_set_priority(&p));
	}
}

// ---- Plug-in loader ----

struct prodconf_stub {
	int unused;
} conf_stub;

prodconf *fake_conf()
{
	return reinterpret_cast<prodconf *>(&conf_stub);
}

void copy_file(const std::string &from, const std::string &to)
{
	// Everything before the last slash is the directory, and it is created with all its parents.
	// Copying from "/dev/null" gives an empty file.
	std::string dir = to.substr(0, to.rfind('/'));
	g_mkdir_with_parents(dir.c_str(), 0755);
	std::ifstream in(from, std::ios::binary);
	std::ofstream(to, std::ios::binary) << in.rdbuf();
}

std::string read_text(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

class PluginLoader : public ::testing::Test
{
      protected:
	// VISTRAD_ROOT prefixes the etc/vistrad and usr/lib/vistrad search directories. MOXEL_TRACE
	// names the file where the test libraries write one line per call.
	void SetUp() override
	{
		char tmpl[] = "/tmp/vistrad-plugin-XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		root = tmpl;
		trace = root + "/trace";
		setenv("VISTRAD_ROOT", root.c_str(), 1);
		setenv("MOXEL_TRACE", trace.c_str(), 1);
		p = platform_vorsalind_create(nullptr, fake_conf(), 1);
		engine = control_new(p);
	}
	void TearDown() override
	{
		// Plug-ins were given the engine, so they are shut down while it still exists. The engine
		// goes next, and the platform it was made from goes last.
		plugin_shutdown_all();
		control_stop(engine);
		control_free(engine);
		platform_destroy(p);
		unsetenv("VISTRAD_ROOT");
		unsetenv("MOXEL_TRACE");
		std::string cmd = "rm -rf '" + root + "'";
		ASSERT_EQ(0, system(cmd.c_str()));
	}
	void install(const char *library, const std::string &where)
	{
		copy_file(library, root + where);
	}
	std::vector<std::string> loaded()
	{
		std::vector<std::string> out;
		// Only the list cells are freed below. Each path is copied into out before that.
		GList *paths = plugin_loaded();
		for (GList *l = paths; l; l = l->next)
			out.push_back(static_cast<const char *>(l->data));
		g_list_free(paths);
		return out;
	}
	std::string traced()
	{
		return read_text(trace);
	}

	LogCapture log;
	std::string root;
	std::string trace;
	platform *p = nullptr;
	control *engine = nullptr;
};

TEST_F(PluginLoader, EtcBeforeLibAndOnlyOnce)
{
	// Both directories hold libmoxel.so, but only the etc one is loaded. The lib copy would write
	// "other entry" to the trace.
	install(MOXEL_GOOD, "/etc/vistrad/libmoxel.so");
	install(MOXEL_OTHER, "/usr/lib/vistrad/libmoxel.so");
	plugin_load_all(engine);
	EXPECT_EQ(std::vector<std::string>{root + "/etc/vistrad/libmoxel.so"}, loaded());

	// Stream id 256 is passed through to the plug-in's create and destroy calls, as the trace
	// lines show.
	plugin_create_all(fake_conf(), engine, 256);
	plugin_destroy_all(fake_conf(), engine, 256);
	plugin_shutdown_all();
	EXPECT_EQ("good entry\ngood create 256\ngood destroy 256\ngood shutdown\n", traced());
	// After shutdown, nothing is listed as loaded any more.
	EXPECT_TRUE(loaded().empty());
	EXPECT_EQ("", log.text());
}

TEST_F(PluginLoader, FromLibWhenEtcHasNone)
{
	install(MOXEL_OTHER, "/usr/lib/vistrad/libmoxel.so");
	plugin_load_all(engine);
	EXPECT_EQ(std::vector<std::string>{root + "/usr/lib/vistrad/libmoxel.so"}, loaded());
	EXPECT_EQ("other entry\n", traced());
}

TEST_F(PluginLoader, OtherNamesAreNeverOpened)
{
	// Only the exact name libmoxel.so is looked for. A version suffix, another prefix or a missing
	// "lib" are all skipped.
	install(MOXEL_GOOD, "/etc/vistrad/libmoxel.so.1");
	install(MOXEL_GOOD, "/etc/vistrad/libother.so");
	install(MOXEL_GOOD, "/usr/lib/vistrad/moxel.so");
	plugin_load_all(engine);
	EXPECT_TRUE(loaded().empty());
	EXPECT_EQ("", traced());
	EXPECT_EQ("", log.text());
}

TEST_F(PluginLoader, MissingSymbolClosesWithoutCalls)
{
	// The library lacks its shutdown symbol. It is dropped before its entry runs, so the trace
	// stays empty and nothing is logged.
	install(MOXEL_NO_SHUTDOWN, "/etc/vistrad/libmoxel.so");
	plugin_load_all(engine);
	EXPECT_TRUE(loaded().empty());
	plugin_create_all(fake_conf(), engine, 0);
	plugin_shutdown_all();
	EXPECT_EQ("", traced());
	EXPECT_EQ("", log.text());
}

TEST_F(PluginLoader, UnloadableLibraryIsReported)
{
	// An empty file cannot be opened as a library, which produces the error line.
	copy_file("/dev/null", root + "/etc/vistrad/libmoxel.so");
	install(MOXEL_GOOD, "/usr/lib/vistrad/libmoxel.so");
	plugin_load_all(engine);
	EXPECT_NE(std::string::npos, log.text().find("Plugin library error: ")) << log.text();
	// The failed file was not loaded, so the second directory's is.
	EXPECT_EQ(std::vector<std::string>{root + "/usr/lib/vistrad/libmoxel.so"}, loaded());
}

TEST_F(PluginLoader, RefusingEntryLeavesNothingBehind)
{
	install(MOXEL_REFUSE, "/etc/vistrad/libmoxel.so");
	// A group added by the test itself, so it can be shown that only the plug-in's group is
	// removed.
	algo_group *own = algo_group_create(nullptr);
	control_add_group(engine, own);
	// A record queued before the plug-in loads is not its to take away.
	control_job earlier = {};
	earlier.type = 42;
	control_queue_job(engine, &earlier);
	plugin_load_all(engine);
	// The plug-in's records were released by its own code before the close;
	// only the earlier record is still queued.
	EXPECT_EQ("refuse entry\nrefuse release 2\n", traced());
	// The record queued before loading is still the first input.
	EXPECT_EQ(&earlier, control_get_input(engine));
	// Dispatching with no new record uses up the queued one, which leaves the queue empty.
	control_dispatch(engine, nullptr);
	EXPECT_EQ(nullptr, control_get_input(engine));
	std::string path = root + "/etc/vistrad/libmoxel.so";
	EXPECT_EQ("Plugin " + path + " entrypoint failed.\n", log.text(DEBUG_ERROR));
	// The entry-point failure is the only line logged, at any level.
	EXPECT_EQ(log.text(DEBUG_ERROR), log.text());
	EXPECT_TRUE(loaded().empty());

	// Only the group the plug-in added is gone; a record of the type its
	// step consumed runs nothing of the closed library.
	GList *groups = control_list_groups(engine);
	EXPECT_EQ(1u, g_list_length(groups));
	EXPECT_EQ(own, groups ? groups->data : nullptr);
	g_list_free(groups);
	// Re-initialises the groups and sends a type-42 record. The unchanged trace at the end shows
	// that no step of the closed library ran.
	control_init_groups(engine);
	control_job job = {};
	job.type = 42;
	job.stream_id = -1;
	control_dispatch(engine, &job);
	// Nor is its timeout pending any more.
	control_timestamp wait = {};
	// No timeout of the plug-in is left. The engine reports a one-second wait and hands out no
	// expired timeouts.
	EXPECT_EQ(1, control_next_timeout(engine, &wait));
	EXPECT_EQ(1, wait.sec);
	EXPECT_EQ(nullptr, control_take_expired_timeouts(engine, nullptr));
	// Create and shutdown reach nothing of the refused plug-in, so the trace keeps the same two
	// lines.
	plugin_create_all(fake_conf(), engine, 0);
	plugin_shutdown_all();
	EXPECT_EQ("refuse entry\nrefuse release 2\n", traced());
}

TEST_F(PluginLoader, MissingDirectoriesAreSkippedSilently)
{
	// The fresh root has neither search directory. Loading finds nothing and logs nothing.
	plugin_load_all(engine);
	EXPECT_TRUE(loaded().empty());
	EXPECT_EQ("", log.text());
}

// ---- FPGA library loader ----

TEST_F(PluginLoader, FpgaLibraryLoader)
{
	// The first name does not exist, so the loader falls back to FPGA_TEST_LIB. The 7 given as a
	// pointer comes back from fpga_op_query, so it reaches the object the library creates.
	void *handle =
	    fpga_lib_load(engine, reinterpret_cast<void *>(7), "libnone-such-fpga.so", FPGA_TEST_LIB);
	ASSERT_NE(nullptr, handle);
	fpga *object = platform_get_fpga(p);
	ASSERT_NE(nullptr, object);
	EXPECT_EQ(p, object->platform);
	EXPECT_EQ(7, fpga_op_query(object));
	EXPECT_EQ(-1, fpga_op_flag(object, 1));
	EXPECT_EQ(-1, fpga_op_value(object, 3));
	// A null object answers the query with 0.
	EXPECT_EQ(0, fpga_op_query(nullptr));
	EXPECT_EQ("", log.text());
	// The FPGA object is removed from the platform before the library whose code made it is
	// unloaded.
	platform_remove_all_fpga(p);
	fpga_lib_unload(handle);
	// Unloading a null handle is accepted.
	fpga_lib_unload(nullptr);

	// A library without the factory, and no library at all.
	EXPECT_EQ(nullptr, fpga_lib_load(engine, nullptr, MOXEL_GOOD, nullptr));
	EXPECT_EQ("Failed to find symbol lib_fpga_create\n", log.text());
	log.clear();
	EXPECT_EQ(nullptr, fpga_lib_load(engine, nullptr, "libnone-such-fpga.so", "libnone-either.so"));
	// When neither name loads, the log begins with the second, fallback name. A find result of 0
	// means the message is a prefix of the log.
	EXPECT_EQ(0u, log.text().find("Failed to load the FPGA lib: libnone-either.so")) << log.text();
	EXPECT_EQ(nullptr, platform_get_fpga(p));
}

// ---- Dispatch round and streams ----

std::vector<std::string> calls;

// Fails only for stream 512, which exercises the constructor-failure path of a restart.
int create_algos(prodconf *, control *, int32_t stream_id)
{
	calls.push_back("create " + std::to_string(stream_id));
	return stream_id == 512 ? -1 : 0;
}

int destroy_algos(prodconf *, control *, int32_t stream_id)
{
	calls.push_back("destroy " + std::to_string(stream_id));
	return 0;
}

int seen_records;

// Counts each record that reaches the step.
int count_step(algo_step *, control *)
{
	seen_records++;
	return 0;
}

class Dispatch : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		calls.clear();
		seen_records = 0;
		conf = prodconf_new();
		conf->create_algos = create_algos;
		conf->destroy_algos = destroy_algos;
		// The stream concept is on. daemon_add_stream and daemon_remove_stream refuse to work when
		// it is 0.
		conf->use_stream = 1;
		p = platform_vorsalind_create(nullptr, conf, 1);
		// Resets the daemon's own context to a default-constructed one. Each test then starts from
		// the same empty state with this conf and a new engine.
		ctx = daemon_get_context();
		*ctx = daemon_context();
		ctx->conf = conf;
		ctx->engine = control_new(p);
		algo_step *step = algo_step_create_stream_id(-1, nullptr, count_step, nullptr, nullptr);
		// The step takes type 42 with stream id -1. Records of stream 256 reach it as well, as
		// FramesCountForwardAcrossTheWrap counts.
		algo_step_add_input_stream_id(step, 42, -1);
		algo_group *group = algo_group_create(nullptr);
		algo_group_insert(group, step);
		control_add_group(ctx->engine, group);
		control_init_groups(ctx->engine);
	}
	void TearDown() override
	{
		control_stop(ctx->engine);
		control_free(ctx->engine);
		platform_destroy(p);
		// Stream ids are stored in the pointers themselves, so freeing the list cells is enough.
		g_list_free(ctx->streams);
		g_list_free(ctx->channel_restarts);
		*ctx = daemon_context();
		prodconf_free(conf);
	}
	void streams(std::initializer_list<int> ids)
	{
		for (int id : ids)
			ctx->streams = g_list_append(ctx->streams, GINT_TO_POINTER(id));
	}
	std::vector<int> stream_list()
	{
		std::vector<int> out;
		for (GList *l = ctx->streams; l; l = l->next)
			out.push_back(GPOINTER_TO_INT(l->data));
		return out;
	}

	LogCapture log;
	prodconf *conf = nullptr;
	platform *p = nullptr;
	daemon_context *ctx = nullptr;
};

TEST_F(Dispatch, FramesCountForwardAcrossTheWrap)
{
	// Frames are compared modulo 2^32. 0xffffffff is one after 0xfffffffe, and 1 is two after
	// that. 0xfffffff0 lies 15 frames behind 0xffffffff, so last_frame ends at 1.
	ctx->last_frame = 0xfffffffeu;
	control_job a = {}, b = {}, old = {};
	a.type = b.type = old.type = 42;
	a.stream_id = -1;
	b.stream_id = 256;
	old.stream_id = -1;
	a.frame = 0xffffffffu;
	b.frame = 1;
	old.frame = 0xfffffff0u; // older than the newest: not taken
	GList *records = g_list_append(nullptr, &a);
	// A null entry is skipped with a warning. It adds no frame and reaches no step.
	records = g_list_append(records, nullptr);
	records = g_list_append(records, &b);
	records = g_list_append(records, &old);
	GList *release = nullptr;
	uint32_t before = control_get_frame_count(ctx->engine);
	EXPECT_EQ(0, daemon_dispatch(ctx, records, &release));
	// The engine's frame count rises once per non-null record, three here, including the old one.
	EXPECT_EQ(3u, control_get_frame_count(ctx->engine) - before);
	EXPECT_EQ(1u, ctx->last_frame);
	EXPECT_EQ(3, seen_records);
	// Each stream once, most recent first.
	ASSERT_EQ(2u, g_list_length(release));
	EXPECT_EQ(256, GPOINTER_TO_INT(release->data));
	EXPECT_EQ(-1, GPOINTER_TO_INT(release->next->data));
	g_list_free(release);
	EXPECT_EQ("No input data in list entry!\n", log.text(DEBUG_WARNING));
	EXPECT_EQ(log.text(DEBUG_WARNING), log.text());
}

struct timespec fake_now;

// Installed with control_timeout_set_clock, so timeouts expire against fake_now instead of the
// real time. It is reset to nullptr at the end of the test.
void fake_clock(struct timespec *now)
{
	*now = fake_now;
}

std::vector<uint32_t> timeout_types;

// Records the type of the input record the step sees when a timeout fires.
int note_timeout(algo_step *, control *engine)
{
	timeout_types.push_back(control_get_input(engine)->type);
	return 0;
}

// The daemon's timer source in a real main loop: typed timeouts that expired
// in one pass reach their step latest deadline first.
TEST_F(Dispatch, TimerSourceQueuesLatestDeadlineFirst)
{
	timeout_types.clear();
	fake_now = {100, 0};
	control_timeout_set_clock(fake_clock);
	algo_step *step = algo_step_create_stream_id(-1, nullptr, note_timeout, nullptr, nullptr);
	control_timeout *early = control_create_timeout(ctx->engine, step);
	control_timeout *late = control_create_timeout(ctx->engine, step);
	algo_group *group = algo_group_create(nullptr);
	algo_group_insert(group, step);
	control_add_group(ctx->engine, group);
	control_init_groups(ctx->engine);
	// The second field counts microseconds: 10 ms and 20 ms. Started at 100.000, the timeouts are
	// due at 100.010 and 100.020.
	control_timestamp ms10 = {0, 10000}, ms20 = {0, 20000};
	control_start_timeout(ctx->engine, early, &ms10);
	control_start_timeout(ctx->engine, late, &ms20);

	GMainContext *main_context = g_main_context_new();
	GSource *timer = daemon_timer_source_new(ctx);
	g_source_attach(timer, main_context);
	// At 100.015, only the early timeout has expired. The late one is due at 100.020.
	fake_now = {100, 15000000};
	EXPECT_TRUE(g_main_context_iteration(main_context, FALSE));
	EXPECT_EQ(std::vector<uint32_t>{early->type}, timeout_types);
	control_start_timeout(ctx->engine, early, &ms10); // due at 100.025, after the late one
	// At 101.000, both have expired. Early (100.025) comes before late (100.020) because the later
	// deadline is queued first.
	fake_now = {101, 0};
	timeout_types.clear();
	EXPECT_TRUE(g_main_context_iteration(main_context, FALSE));
	EXPECT_EQ((std::vector<uint32_t>{early->type, late->type}), timeout_types);
	// Nothing pending: the source does not fire.
	timeout_types.clear();
	// Nothing is pending, so the iteration dispatches nothing and returns false.
	EXPECT_FALSE(g_main_context_iteration(main_context, FALSE));
	EXPECT_TRUE(timeout_types.empty());
	g_source_destroy(timer);
	g_source_unref(timer);
	g_main_context_unref(main_context);
	control_timeout_set_clock(nullptr);
}

// Reads one byte per call and turns it into a heap record that its release callback frees. If no
// byte is read, the list is returned unchanged.
GList *read_tick(platform *, input_source *source, GList *records)
{
	char byte;
	if (read(source->descriptor->fd, &byte, 1) != 1)
		return records;
	control_job *job = g_new0(control_job, 1);
	job->type = 42;
	job->stream_id = -1;
	job->release = [](control_job *done) { g_free(done); };
	return g_list_prepend(records, job);
}

// The daemon's input source in a real main loop: it polls the platform's
// descriptors and hands what a ready one produces to the dispatch.
TEST_F(Dispatch, InputSourceDispatchesWhatAReadyDescriptorGives)
{
	int ends[2];
	ASSERT_EQ(0, pipe(ends));
	input_source *tick =
	    input_source_new(p, "tick", INPUT_SOURCE_READER, nullptr, nullptr, read_tick, nullptr, nullptr);
	ASSERT_NE(nullptr, tick);
	tick->descriptor->fd = ends[0];
	platform_add_input_source(p, tick);
	// Assigns platform_dispatch_ready_fds as this platform's dispatch_ready_fds.
	p->dispatch_ready_fds = platform_dispatch_ready_fds;

	GMainContext *main_context = g_main_context_new();
	GSource *input = daemon_input_source_new(ctx, daemon_dispatch);
	g_source_attach(input, main_context);
	EXPECT_FALSE(g_main_context_iteration(main_context, FALSE)); // nothing to read yet
	EXPECT_EQ(0, seen_records);
	// Each iteration reads one byte, so "xy" takes two iterations. The third finds nothing and
	// returns false.
	ASSERT_EQ(2, write(ends[1], "xy", 2));
	EXPECT_TRUE(g_main_context_iteration(main_context, FALSE));
	EXPECT_EQ(1, seen_records);
	EXPECT_TRUE(g_main_context_iteration(main_context, FALSE));
	EXPECT_EQ(2, seen_records);
	EXPECT_FALSE(g_main_context_iteration(main_context, FALSE));

	// A source taken away leaves the poll set at the next iteration.
	platform_free_input_source_by_name(p, "tick");
	ASSERT_EQ(1, write(ends[1], "z", 1));
	EXPECT_FALSE(g_main_context_iteration(main_context, FALSE));
	EXPECT_EQ(2, seen_records);
	g_source_destroy(input);
	g_source_unref(input);
	g_main_context_unref(main_context);
	close(ends[0]);
	close(ends[1]);
}

TEST_F(Dispatch, TypeZeroIsReleasedWithoutAStep)
{
	static int released;
	released = 0;
	control_job job = {};
	job.type = 0;
	job.release = [](control_job *) { released++; };
	// A record of type 0 is released without reaching any step. The null release list is accepted.
	EXPECT_EQ(0, daemon_dispatch(ctx, g_list_append(nullptr, &job), nullptr));
	EXPECT_EQ(1, released);
	EXPECT_EQ(0, seen_records);
}

TEST_F(Dispatch, AddAndRemoveStreams)
{
	streams({0});
	// A new id is put at the head of the list and created once. Adding it again returns 0, logs a
	// line and calls no hook.
	EXPECT_EQ(1, daemon_add_stream(ctx, 256));
	EXPECT_EQ(0, daemon_add_stream(ctx, 256));
	EXPECT_EQ((std::vector<int>{256, 0}), stream_list());
	EXPECT_EQ(0, daemon_remove_stream(ctx, 512));
	// Stream -1 is refused with its own message, distinct from an unknown id such as 512.
	EXPECT_EQ(0, daemon_remove_stream(ctx, -1));
	EXPECT_EQ(1, daemon_remove_stream(ctx, 256));
	EXPECT_EQ((std::vector<int>{0}), stream_list());
	EXPECT_EQ((std::vector<std::string>{"create 256", "destroy 256"}), calls);
	EXPECT_EQ("DBus tried to add existing stream id 256\n"
	          "DBus tried to remove non-existing stream_id 512\n"
	          "Can't remove stream id -1!\n",
	          log.text());

	log.clear();
	conf->use_stream = 0;
	// With use_stream 0, both calls return 0 and log that the old concept is in use.
	EXPECT_EQ(0, daemon_add_stream(ctx, 768));
	EXPECT_EQ(0, daemon_remove_stream(ctx, 0));
	EXPECT_EQ("Add stream with old stream concept (use_stream = 0)                 is not correct\n"
	          "Remove stream with old stream concept (use_stream = 0)                 is not correct\n",
	          log.text());
}

TEST_F(Dispatch, StreamAndChannelRestarts)
{
	streams({0, 1, 256, 512});
	daemon_request_stream_restart();
	// A requested restart destroys every stream in list order, then creates them all in the same
	// order. Stream 512's create fails with a warning, and the request flag is cleared.
	daemon_dispatch(ctx, nullptr, nullptr);
	EXPECT_EQ((std::vector<std::string>{"destroy 0", "destroy 1", "destroy 256", "destroy 512",
	                                    "create 0", "create 1", "create 256", "create 512"}),
	          calls);
	EXPECT_EQ(0, ctx->stream_restart);
	EXPECT_EQ("Stream 512 constructor failed.\n", log.text(DEBUG_WARNING));
	EXPECT_EQ(log.text(DEBUG_WARNING), log.text());

	calls.clear();
	daemon_request_channel_restart(0);
	daemon_request_channel_restart(0);
	daemon_request_channel_restart(2);
	// The second request for channel 0 adds no entry. The channel is the stream id shifted right
	// by 8, so channel 0 holds 0 and 1, and channel 2 holds 512 (2 << 8). Stream 256 is channel 1
	// and is untouched.
	EXPECT_EQ(2u, g_list_length(ctx->channel_restarts));
	daemon_dispatch(ctx, nullptr, nullptr);
	// Channel 0's streams come back in the reverse order of the list.
	EXPECT_EQ((std::vector<std::string>{"destroy 0", "destroy 1", "create 1", "create 0", "destroy 512",
	                                    "create 512"}),
	          calls);
	EXPECT_EQ(nullptr, ctx->channel_restarts);

	calls.clear();
	// The restart list was used up, so a further round calls no hook.
	daemon_dispatch(ctx, nullptr, nullptr);
	EXPECT_TRUE(calls.empty());
}

} // namespace

namespace
{

TEST_F(Dispatch, ProductConstantsPerChannel)
{
	conf->constants[0].i2c_bus = 10;
	conf->constants[1].i2c_bus = 11;
	ctx->constants_conf = conf;
	// Stream -1 and stream 3 both fall under channel 0, and stream 258 under channel 1.
	EXPECT_EQ(10, prodconf_get_product_constants(-1)->i2c_bus);
	EXPECT_EQ(10, prodconf_get_product_constants(3)->i2c_bus);
	EXPECT_EQ(11, prodconf_get_product_constants(256 + 2)->i2c_bus);
	// Channels 0 to 7 have a record and an area each; a stream of channel 8
	// names neither.
	EXPECT_EQ(&conf->constants[7], prodconf_get_product_constants(7 << 8 | 0xff));
	EXPECT_EQ(nullptr, prodconf_get_product_constants(8 << 8));
	EXPECT_EQ(conf->channel[7].area, prodconf_get_channel_area(7 << 8));
	EXPECT_EQ(nullptr, prodconf_get_channel_area(8 << 8));

	// Stored records are copies: the caller keeps its own.
	int32_t channels[] = {0, 1};
	prodconf_product_constants mine = {};
	mine.i2c_bus = 5;
	mine.calibration_path = const_cast<char *>("/lib/persistent/cal");
	mine.channels = channels;
	mine.channel_count = 2;
	prodconf_set_product_constants(&mine);
	prodconf_product_constants *c0 = prodconf_get_product_constants(0);
	EXPECT_EQ(5, c0->i2c_bus);
	EXPECT_STREQ("/lib/persistent/cal", c0->calibration_path);
	// Different pointers with equal text show that the path was copied, and likewise the channel
	// array below.
	EXPECT_NE(mine.calibration_path, c0->calibration_path);
	ASSERT_EQ(2u, c0->channel_count);
	EXPECT_EQ(1, c0->channels[1]);
	EXPECT_NE(channels, c0->channels);

	GHashTable *table = g_hash_table_new(g_direct_hash, g_direct_equal);
	g_hash_table_insert(table, GINT_TO_POINTER(1), &mine);
	prodconf_set_product_constants_table(table);
	// The table is destroyed right after being set, yet the lookups below still work, so its
	// contents were copied out.
	g_hash_table_destroy(table);
	// Channel 0 has no entry in the table, so it gets a zeroed record with no calibration path.
	EXPECT_EQ(0, prodconf_get_product_constants(0)->i2c_bus);
	EXPECT_EQ(nullptr, prodconf_get_product_constants(0)->calibration_path);
	EXPECT_EQ(5, prodconf_get_product_constants(256)->i2c_bus);
	// A null table leaves the stored records as they were. Channel 1 still answers 5.
	prodconf_set_product_constants_table(nullptr);
	EXPECT_EQ(5, prodconf_get_product_constants(256)->i2c_bus);
}

} // namespace
