// Preloaded into the daemon by its process tests: while the file that
// FULL_FLASH_WHEN names exists, every write to one of the daemon's temporary
// ".tmp" files fails with ENOSPC, as in a full folder; everything else is
// written as ever. Each refused write adds a line to the file that
// FULL_FLASH_LOG names, so that a test can count the daemon's tries.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "flash_temporary.h"

namespace
{

using write_fn = ssize_t (*)(int, const void *, size_t);

// Both are found when the library is loaded, before a thread or a signal
// handler can ask (a constructor that writes before that finds them then).
write_fn next = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
const char *flag = getenv("FULL_FLASH_WHEN");

write_fn next_write()
{
	if (!next)
		next = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
	return next;
}

bool full()
{
	return flag && syscall(SYS_faccessat, AT_FDCWD, flag, F_OK, 0) == 0;
}

void note_refused()
{
	static const char *log = getenv("FULL_FLASH_LOG");
	if (!log)
		return;
	int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	if (next_write()(fd, "refused\n", 8) < 0) {
		// Nothing to do: the count is only short by this one.
	}
	close(fd);
}

} // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
	int saved = errno;
	if (is_flash_temporary(fd) && full()) {
		note_refused();
		errno = ENOSPC;
		return -1;
	}
	errno = saved;
	return next_write()(fd, buf, count);
}
