#pragma once
// What a test plug-in reports (its frames, its records, what it saw) is for
// whoever runs the demo or the test, not for the device's log: it goes to
// the terminal the daemon was started with, one write a line, and not
// through the daemon's log, whose information level also goes to the
// system log (a line a frame fills a console that stands in for it).
// Nothing is written when standard output is not a terminal, as the
// daemon's own terminal sink writes nothing then.
// Each plug-in starts its lines with a prefix of its own ("dn: ", ...):
// tests/vistrad/plugin_reports.h lists them, and the process tests find no
// line with one in the system log but at LOG_ERR (a plug-in's errors, which
// go through debug_output(DEBUG_ERROR, ...)). A new prefix goes there too.
#include <errno.h>
#include <glib.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

__attribute__((format(printf, 1, 2))) inline void plugin_report(const char *format, ...)
{
	static const bool terminal = isatty(1) == 1;
	if (!terminal)
		return;
	va_list args;
	va_start(args, format);
	char *text = g_strdup_vprintf(format, args);
	va_end(args);
	size_t len = strlen(text), done = 0;
	while (done < len) {
		ssize_t n = write(1, text + done, len - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		done += (size_t)n;
	}
	g_free(text);
}
