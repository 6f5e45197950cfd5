// The simulated device's system log: what a program sends to syslog(3) lands
// in the file SIMSOC_SYSLOG names, line by line, and otherwise passes to the
// C library without its console fallback.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "simsoc_syslog.h"

extern "C" void __syslog_chk(int priority, int flag, const char *format, ...);
// What openlog was last handed after the program's own copy of the stand-in
// and after libsimsoc's (openlog_recorder.cpp: the program loads one recorder
// before libsimsoc, the other after it).
extern "C" int openlog_recorded_first, openlog_recorded_last;

namespace
{

class SimSyslog : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		char name[] = "/tmp/simsoc-syslog-XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(name));
		dir_ = name;
		path_ = dir_ + "/syslog";
		setenv("SIMSOC_SYSLOG", path_.c_str(), 1);
		mask_ = setlogmask(LOG_UPTO(LOG_DEBUG));
	}
	void TearDown() override
	{
		setlogmask(mask_);
		unsetenv("SIMSOC_SYSLOG");
		unlink(path_.c_str());
		rmdir(dir_.c_str());
	}
	// What the log holds, and empties it.
	std::string take()
	{
		std::ifstream in(path_);
		std::stringstream text;
		text << in.rdbuf();
		unlink(path_.c_str());
		return text.str();
	}

	std::string dir_, path_;
	int mask_ = 0;
};

TEST_F(SimSyslog, EachCallIsOneLineOfItsPriorityAndText)
{
	const struct {
		const char *what;
		void (*log)();
		const char *line;
	} cases[] = {
	    {"plain", [] { syslog(LOG_WARNING, "frame %d", 7); }, "4 frame 7\n"},
	    {"the facility is not the priority",
	     [] { syslog(LOG_DAEMON | LOG_ERR, "Platform setup failed!"); }, "3 Platform setup failed!\n"},
	    {"the text's own line break ends the line", [] { syslog(LOG_INFO, "%s", "Starting vistrad\n"); },
	     "6 Starting vistrad\n"},
	    {"and so do several", [] { syslog(LOG_DEBUG, "%s", "vin_channel_num =1\n\n"); },
	     "7 vin_channel_num =1\n"},
	    {"a line break inside stays", [] { syslog(LOG_INFO, "%s", "one\ntwo"); }, "6 one\ntwo\n"},
	    {"an empty text", [] { syslog(LOG_NOTICE, "%s", ""); }, "5 \n"},
	    {"the fortified entry", [] { __syslog_chk(LOG_CRIT, 1, "%s and %u", "checked", 2u); },
	     "2 checked and 2\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		c.log();
		EXPECT_EQ(c.line, take());
	}
}

TEST_F(SimSyslog, ErrnoIsReadForPercentMAndKept)
{
	errno = EBADF;
	syslog(LOG_ERR, "close: %m");
	EXPECT_EQ(EBADF, errno);
	EXPECT_EQ("3 close: Bad file descriptor\n", take());
}

TEST_F(SimSyslog, TheMaskChoosesThePrioritiesLogged)
{
	setlogmask(LOG_UPTO(LOG_NOTICE));
	syslog(LOG_INFO, "dropped");
	syslog(LOG_NOTICE, "kept");
	syslog(LOG_DEBUG, "dropped too");
	EXPECT_EQ("5 kept\n", take());
}

// A record is cut at 4 KiB with its priority and line break: the longest
// text that fits is whole, a longer one loses its end.
TEST_F(SimSyslog, ALineIsCutAtFourKiB)
{
	const size_t longest = 4096 - 2 - 1;
	const std::string fits(longest, 'x');
	syslog(LOG_ERR, "%s", fits.c_str());
	EXPECT_EQ("3 " + fits + "\n", take());
	syslog(LOG_ERR, "%sy", fits.c_str());
	EXPECT_EQ("3 " + fits + "\n", take());
	syslog(LOG_ERR, "%s", std::string(1 << 20, 'z').c_str());
	EXPECT_EQ(4096u, take().size());
}

// A log the process cannot open (one a daemon can no longer reach after it
// dropped its privileges) loses its lines, and says so once.
TEST_F(SimSyslog, ALogThatCannotBeWrittenIsNamedOnceOnStandardError)
{
	const std::string unreachable = dir_ + "/missing/syslog";
	setenv("SIMSOC_SYSLOG", unreachable.c_str(), 1);
	testing::internal::CaptureStderr();
	syslog(LOG_ERR, "lost");
	syslog(LOG_ERR, "lost too");
	EXPECT_EQ("simsoc: the system log " + unreachable +
	              " cannot be written (No such file or directory); its lines are lost\n",
	          testing::internal::GetCapturedStderr());
}

// openlog passes every option on to the C library but LOG_CONS, whose
// fallback would write each line to the machine's console: the copy in every
// test program, and the one in libsimsoc that the daemon runs with. Each
// keeps what it was asked, LOG_CONS included, for the tests of the code that
// opens the log.
TEST_F(SimSyslog, OpenlogPassesEveryOptionButTheConsoleOn)
{
	using openlog_fn = void (*)(const char *, int, int);
	using opened_fn = int (*)(char *, size_t, int *, int *);
	void *simsoc = dlopen("libsimsoc.so", RTLD_LAZY | RTLD_NOLOAD);
	ASSERT_NE(nullptr, simsoc) << dlerror();
	const struct {
		const char *which;
		openlog_fn open;
		opened_fn opened;
		int *recorded; // what the copy passed on
	} copies[] = {
	    {"the program's", openlog, simsoc_syslog_opened, &openlog_recorded_first},
	    {"libsimsoc's", reinterpret_cast<openlog_fn>(dlsym(simsoc, "openlog")),
	     reinterpret_cast<opened_fn>(dlsym(simsoc, "simsoc_syslog_opened")), &openlog_recorded_last},
	};
	const struct {
		int given, passed;
	} options[] = {
	    {LOG_PID | LOG_CONS | LOG_NDELAY, LOG_PID | LOG_NDELAY},
	    {LOG_CONS, 0},
	    {LOG_PID | LOG_ODELAY | LOG_NOWAIT | LOG_PERROR, LOG_PID | LOG_ODELAY | LOG_NOWAIT | LOG_PERROR},
	};
	for (const auto &c : copies) {
		SCOPED_TRACE(c.which);
		ASSERT_NE(nullptr, c.open);
		for (const auto &o : options) {
			*c.recorded = -1;
			c.open("simsyslog-probe", o.given, LOG_DAEMON);
			EXPECT_EQ(o.passed, *c.recorded) << "given " << o.given;
			closelog();
			ASSERT_NE(nullptr, c.opened);
			char ident[8];
			int given = -1, facility = -1;
			ASSERT_EQ(1, c.opened(ident, sizeof ident, &given, &facility));
			EXPECT_STREQ("simsysl", ident); // cut to fit
			EXPECT_EQ(o.given, given);
			EXPECT_EQ(LOG_DAEMON, facility);
		}
	}
	dlclose(simsoc);
}

// Without a file the C library logs as it would, but never to the console:
// the options other than LOG_CONS still count (LOG_PERROR copies the line to
// standard error).
TEST_F(SimSyslog, WithoutAFileTheCLibraryLogsWithoutItsConsole)
{
	unsetenv("SIMSOC_SYSLOG");
	openlog("simsyslog-probe", LOG_CONS | LOG_PERROR, LOG_USER);
	testing::internal::CaptureStderr();
	syslog(LOG_ERR, "to standard error");
	std::string err = testing::internal::GetCapturedStderr();
	closelog();
	EXPECT_NE(std::string::npos, err.find("simsyslog-probe: to standard error")) << err;
	EXPECT_EQ("", take());
}

} // namespace
