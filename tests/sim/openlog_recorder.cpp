// Stands between a copy of the simulated system log and the C library in the
// system log's test: it keeps the options openlog was handed, in the
// variable RECORDED names, then passes them on.
#include <dlfcn.h>

extern "C" {

int RECORDED = -1;

void openlog(const char *ident, int options, int facility)
{
	using openlog_fn = void (*)(const char *, int, int);
	static const openlog_fn next_openlog = reinterpret_cast<openlog_fn>(dlsym(RTLD_NEXT, "openlog"));
	RECORDED = options;
	if (next_openlog)
		next_openlog(ident, options, facility);
}
}
