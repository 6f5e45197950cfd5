#pragma once
// Whether a descriptor is one of the daemon's temporary ".tmp" files, which
// the flash writer renames over their targets once they are complete. Safe
// in a signal handler, and past whatever a preloaded library puts in front
// of the C library: a write() that GLib makes from its signal handler asks
// it too.

#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

inline bool is_flash_temporary(int fd)
{
	char link[32] = "/proc/self/fd/";
	char digits[16];
	int n = 0;
	for (unsigned v = (unsigned)fd; n == 0 || v > 0; v /= 10)
		digits[n++] = (char)('0' + v % 10);
	size_t at = strlen(link);
	while (n > 0)
		link[at++] = digits[--n];
	link[at] = '\0';
	char target[PATH_MAX];
	long length = syscall(SYS_readlinkat, AT_FDCWD, link, target, sizeof(target) - 1);
	if (length < 4)
		return false;
	return memcmp(target + length - 4, ".tmp", 4) == 0;
}
