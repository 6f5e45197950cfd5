#pragma once
// Makes write() or fsync() fail on the daemon's temporary ".tmp" files, the
// way a full or failing flash would, and counts the writes refused. The test
// program's own definitions take the place of the C library's for every
// caller in the program.

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "flash_temporary.h"

namespace persist_fault
{
inline std::atomic<int> fail_write;
inline std::atomic<int> fail_fsync;
inline std::atomic<int> refused; // writes and flushes that failed
} // namespace persist_fault

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
	if (persist_fault::fail_write && is_flash_temporary(fd)) {
		persist_fault::refused++;
		errno = ENOSPC;
		return -1;
	}
	return syscall(SYS_write, fd, buf, count);
}

extern "C" int fsync(int fd)
{
	if (persist_fault::fail_fsync && is_flash_temporary(fd)) {
		persist_fault::refused++;
		errno = EIO;
		return -1;
	}
	return (int)syscall(SYS_fsync, fd);
}
