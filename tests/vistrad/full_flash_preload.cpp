// Preloaded into the daemon by its process tests, to stand for a flash that
// is full or slow:
//  - while the file that FULL_FLASH_WHEN names exists, every write to one of
//    the daemon's temporary ".tmp" files fails with ENOSPC, as in a full
//    folder; everything else is written as ever. Each refused write adds a
//    line "refused <name>" to the file that FULL_FLASH_LOG names (the ".tmp"
//    file by its last name), so that a test can count the daemon's tries of
//    each file.
//  - with SLOW_FLASH_MS=n every fsync takes n ms more, as on a worn flash or
//    one busy with recording; with SLOW_FLASH_LOG naming a file, each adds
//    "begin <name>" and "end <name>" lines to it (the file or folder flushed,
//    by its last name), so that a test knows when a save is under way.
//  - while the file that SLOW_FLASH_HOLD names exists, an fsync waits for
//    its removal: every fsync when the file is empty, else only those of
//    the name it holds. A test thus stops a save at the step it chooses.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "flash_temporary.h"

namespace
{

using write_fn = ssize_t (*)(int, const void *, size_t);

// Both are found when the library is loaded, before a thread or a signal
// handler can ask (a constructor that writes before that finds them then).
write_fn next = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
const char *flag = getenv("FULL_FLASH_WHEN");
const char *slow_ms = getenv("SLOW_FLASH_MS");
const char *slow_log = getenv("SLOW_FLASH_LOG");
const char *hold = getenv("SLOW_FLASH_HOLD");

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

void append(const char *log, const std::string &line)
{
	if (!log)
		return;
	int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	if (next_write()(fd, line.data(), line.size()) < 0) {
		// Nothing to do: the log is only short by this line.
	}
	close(fd);
}

// The last name of what the descriptor is open on.
std::string name_of(int fd)
{
	std::string link = "/proc/self/fd/" + std::to_string(fd);
	char target[PATH_MAX];
	ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
	if (n <= 0)
		return "?";
	std::string path(target, (size_t)n);
	return path.substr(path.rfind('/') + 1);
}

// Whether the hold file asks this flush to wait.
bool held(const std::string &name)
{
	if (!hold)
		return false;
	int fd = (int)syscall(SYS_openat, AT_FDCWD, hold, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char text[PATH_MAX];
	ssize_t n = syscall(SYS_read, fd, text, sizeof(text));
	close(fd);
	if (n < 0)
		return false;
	std::string wanted(text, (size_t)n);
	while (!wanted.empty() && wanted.back() == '\n')
		wanted.pop_back();
	return wanted.empty() || wanted == name;
}

void pause_ms(long ms)
{
	timespec wait = {ms / 1000, (ms % 1000) * 1000000};
	while (ms > 0 && nanosleep(&wait, &wait) != 0 && errno == EINTR) {
	}
}

void note_refused(int fd)
{
	static const char *log = getenv("FULL_FLASH_LOG");
	if (log)
		append(log, "refused " + name_of(fd) + "\n");
}

} // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
	int saved = errno;
	if (is_flash_temporary(fd) && full()) {
		note_refused(fd);
		errno = ENOSPC;
		return -1;
	}
	errno = saved;
	return next_write()(fd, buf, count);
}

extern "C" int fsync(int fd)
{
	std::string name = slow_log || hold ? name_of(fd) : "";
	append(slow_log, "begin " + name + "\n");
	pause_ms(slow_ms ? strtol(slow_ms, nullptr, 10) : 0);
	while (held(name))
		pause_ms(10);
	int r = (int)syscall(SYS_fsync, fd);
	int saved = errno;
	append(slow_log, "end " + name + "\n");
	errno = saved;
	return r;
}
