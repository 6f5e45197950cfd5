// The system log of the simulated device.
//
// The camera runs a system log behind /dev/log; the development machines
// and CI run none. There the C library sends the lines of a log opened with
// LOG_CONS to the machine's console instead, one synchronous write each, and
// that console is a serial port of about 50 KB/s: a daemon that logs every
// frame fills it, and a flooded port holds a CPU in its interrupt handler for
// seconds. So the programs of the simulation never log to the console:
// libsimsoc carries this stand-in (every program that links or preloads it),
// and libsimsyslog carries it alone for a program that wants nothing else of
// the simulation.
//
// With SIMSOC_SYSLOG naming a file, each line is appended to it as
// "<priority> <text>\n" (the text without its own final line breaks, cut at
// 4 KiB as a system log cuts its records), one write per line so that the
// lines of concurrent threads and processes do not mix; the process's mask
// (setlogmask) chooses the priorities logged, as the C library's does.
// Without it the lines go to the C library's syslog as usual, to the
// machine's system log where one runs, but openlog never passes LOG_CONS on:
// where none runs they are dropped, not written to the console.
//
// The C library's syslog(3) reaches its socket and the console with internal
// calls that no interposed open or connect sees: the stand-in takes the entry
// points themselves, the fortified ones included.
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "simsoc_syslog.h"

namespace
{

// The last openlog as the program called it.
struct opened_log {
	std::mutex lock;
	bool opened = false;
	char ident[256] = "";
	int options = 0;
	int facility = 0;
};

opened_log &last_opened()
{
	static opened_log *log = new opened_log; // never freed: a thread may log at exit
	return *log;
}

const size_t line_max = 4096;

// A log file the process cannot open (a daemon that dropped its privileges
// after it made the file) loses every line: said once on standard error.
void say_lost_once(const char *path)
{
	static std::atomic<bool> said{false};
	if (said.exchange(true))
		return;
	char text[512];
	int n = snprintf(text, sizeof text,
	                 "simsoc: the system log %s cannot be written (%s); its lines are lost\n", path,
	                 strerror(errno));
	if (n > 0 && write(2, text, n < (int)sizeof text ? (size_t)n : sizeof text - 1) < 0) {
	}
}

template <typename Fn> Fn next(const char *name)
{
	return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void log_line(int priority, const char *format, va_list args)
{
	using vsyslog_fn = void (*)(int, const char *, va_list);
	static const vsyslog_fn c_vsyslog = next<vsyslog_fn>("vsyslog");
	int saved_errno = errno;
	const char *path = getenv("SIMSOC_SYSLOG");
	if (!path || !*path) {
		if (c_vsyslog)
			c_vsyslog(priority, format, args);
		return;
	}
	if (!(setlogmask(0) & LOG_MASK(LOG_PRI(priority))))
		return;
	char line[line_max];
	int head = snprintf(line, sizeof line, "%d ", LOG_PRI(priority));
	// The longest text leaves one byte for the line break, where vsnprintf
	// puts its terminating zero.
	size_t longest = sizeof line - (size_t)head - 1;
	errno = saved_errno; // for %m
	int n = vsnprintf(line + head, longest + 1, format, args);
	size_t len = (size_t)head + (n < 0 ? 0 : (size_t)n < longest ? (size_t)n : longest);
	while (len > (size_t)head && line[len - 1] == '\n')
		len--;
	line[len++] = '\n';
	int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
	if (fd >= 0) {
		if (write(fd, line, len) < 0) {
			// A log that cannot be written loses the line, as a full one does.
		}
		close(fd);
	} else {
		say_lost_once(path);
	}
	errno = saved_errno;
}

} // namespace

extern "C" {

void openlog(const char *ident, int options, int facility)
{
	using openlog_fn = void (*)(const char *, int, int);
	static const openlog_fn c_openlog = next<openlog_fn>("openlog");
	{
		opened_log &last = last_opened();
		std::lock_guard<std::mutex> guard(last.lock);
		last.opened = true;
		snprintf(last.ident, sizeof last.ident, "%s", ident ? ident : "");
		last.options = options;
		last.facility = facility;
	}
	if (c_openlog)
		c_openlog(ident, options & ~LOG_CONS, facility);
}

int simsoc_syslog_opened(char *ident, size_t size, int *options, int *facility)
{
	opened_log &last = last_opened();
	std::lock_guard<std::mutex> guard(last.lock);
	if (!last.opened)
		return 0;
	if (ident && size)
		snprintf(ident, size, "%s", last.ident);
	if (options)
		*options = last.options;
	if (facility)
		*facility = last.facility;
	return 1;
}

void vsyslog(int priority, const char *format, va_list args)
{
	log_line(priority, format, args);
}

void syslog(int priority, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	log_line(priority, format, args);
	va_end(args);
}

void __vsyslog_chk(int priority, int, const char *format, va_list args)
{
	log_line(priority, format, args);
}

void __syslog_chk(int priority, int, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	log_line(priority, format, args);
	va_end(args);
}
}
