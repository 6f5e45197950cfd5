#pragma once
// Whether a descriptor is one of the daemon's temporary ".tmp" files, which
// the flash writer renames over their targets once they are complete.

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

inline bool is_flash_temporary(int fd)
{
	char link[64];
	char target[PATH_MAX];
	snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
	ssize_t n = readlink(link, target, sizeof(target) - 1);
	if (n < 4)
		return false;
	target[n] = '\0';
	return strcmp(target + n - 4, ".tmp") == 0;
}
