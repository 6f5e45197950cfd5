/*
 * Replaces a file on flash by writing a temporary "<name>.tmp" in the target's directory, flushing
 * it, renaming it over the target and flushing the directory. safe_flashopen_ex opens that
 * directory and creates the temporary file, handing both descriptors and both names to the caller
 * in one safe_flash_file. safe_flashclose_ex then flushes, closes, either renames or unlinks, and
 * frees everything. Each step reports through safe_flash_failed into a safe_flash_report that
 * keeps only the first errno. Every flush goes through a function pointer that callers can
 * replace.
 */
#include "safe_flash.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "debug_output.h"
#include "flash_writer.h"

namespace
{

// Atomic so that safe_flash_set_fsync may swap it while another thread is flushing; it starts as
// fsync(2).
std::atomic<int (*)(int)> flush_fn{fsync};

int flush(int fd)
{
	// Loaded on each call, so a replacement takes effect from the next flush on.
	return flush_fn.load()(fd);
}

using step_report = safe_flash_report;

// Hands the report's first errno to the caller's optional error pointer.
void give(int *out, const step_report &report)
{
	if (out)
		*out = report.error;
}

int remove_temporary(struct safe_flash_file *file, step_report *report)
{
	if (unlinkat(file->dir_fd, file->tmp_name, 0) == 0)
		return 0;
	int e = errno;
	safe_flash_failed(report, DEBUG_WARNING, e, "%s: failed to unlink file %s reason %s\n",
	                  "safe_flashclose", file->tmp_name, strerror(e));
	return -1;
}

int move_into_place(struct safe_flash_file *file, step_report *report)
{
	// The rename and the directory flush both use the directory descriptor held since open, so the
	// temporary file and the target lie in one directory and rename(2) replaces the target in one
	// step. The directory flush makes the new name itself survive a power cut.
	if (renameat(file->dir_fd, file->tmp_name, file->dir_fd, file->base_name) != 0) {
		int e = errno;
		safe_flash_failed(report, DEBUG_WARNING, e, "%s: could not rename %s to %s, reason: %s\n",
		                  "safe_flashclose", file->tmp_name, file->base_name, strerror(e));
		return -1;
	}
	if (flush(file->dir_fd) != 0) {
		int e = errno;
		safe_flash_failed(report, DEBUG_WARNING, e,
		                  "%s: fsync() of of directory failed, reason: %s\n", "safe_flashclose",
		                  strerror(e));
		return -1;
	}
	return 0;
}

} // namespace

void safe_flash_failed(struct safe_flash_report *report, uint32_t level, int error, const char *format, ...)
{
	// Only the first failure's errno is kept, so later cleanup failures do not hide the cause. An
	// errno of 0 is recorded as EIO, so a failed step never reads as success. The error is
	// recorded even when logging is suppressed.
	if (!report->error)
		report->error = error ? error : EIO;
	if (report->quiet || flash_writer_silenced())
		return;
	va_list args;
	va_start(args, format);
	char *text = g_strdup_vprintf(format, args);
	va_end(args);
	debug_output(level, 0, "%s", text);
	g_free(text);
}

struct safe_flash_file *safe_flashopen_ex(const char *path, int quiet, int *error)
{
	step_report report = {quiet, 0};
	// A null path is refused with EINVAL and nothing is logged.
	if (!path) {
		report.error = EINVAL;
		give(error, report);
		return nullptr;
	}
	char *dir = g_path_get_dirname(path);
	int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir_fd < 0) {
		int e = errno;
		safe_flash_failed(&report, DEBUG_WARNING, e, "%s: could not open %s, reason: %s\n",
		                  "safe_flashopen", dir, strerror(e));
		g_free(dir);
		give(error, report);
		return nullptr;
	}
	g_free(dir);
	char *base = g_path_get_basename(path);
	char *tmp = g_strconcat(base, ".tmp", nullptr);
	// O_TRUNC drops anything an interrupted earlier write left in the temporary file. For the path
	// "conf/a.ini" this creates "a.ini.tmp" in "conf".
	int fd = openat(dir_fd, tmp, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0) {
		int e = errno;
		safe_flash_failed(&report, DEBUG_WARNING, e, "%s: could not open %s, reason: %s\n",
		                  "safe_flashopen", tmp, strerror(e));
		close(dir_fd);
		g_free(base);
		g_free(tmp);
		give(error, report);
		return nullptr;
	}
	// The returned struct owns both descriptors and both names until safe_flashclose_ex frees
	// them.
	safe_flash_file *file = g_new0(safe_flash_file, 1);
	file->fd = fd;
	file->base_name = base;
	file->tmp_name = tmp;
	file->dir_fd = dir_fd;
	file->quiet = quiet;
	give(error, report);
	return file;
}

struct safe_flash_file *safe_flashopen(const char *path)
{
	return safe_flashopen_ex(path, 0, nullptr);
}

int safe_flashclose_ex(struct safe_flash_file *file, int discard, int *error)
{
	if (!file) {
		if (error)
			*error = EINVAL;
		return -1;
	}
	step_report report = {file->quiet, 0};
	int result = 0;
	// A file that could not be flushed may not be complete on flash: it must
	// never replace the target, so it is dropped like a failed write.
	if (flush(file->fd) != 0) {
		int e = errno;
		result = -1;
		safe_flash_failed(&report, DEBUG_WARNING, e, "%s: fsynch() of %s failed, reason: %s\n",
		                  "safe_flashclose", file->tmp_name, strerror(e));
		discard = 1;
	}
	// When closing the temporary file fails, neither the rename nor the unlink is tried, and the
	// result drops by one.
	if (close(file->fd) != 0) {
		int e = errno;
		result--;
		safe_flash_failed(&report, DEBUG_WARNING, e,
		                  "%s: failed to close file %s (fd %d), reason %s\n", "safe_flashclose",
		                  file->tmp_name, file->fd, strerror(e));
	} else {
		// remove_temporary and move_into_place each add 0 or -1. Example: a failed flush (-1,
		// discard forced), then a failed unlink (-1) and a good directory close, gives -2.
		result += discard ? remove_temporary(file, &report) : move_into_place(file, &report);
	}
	// The directory is closed on every path, whatever happened before.
	if (close(file->dir_fd) != 0) {
		int e = errno;
		result--;
		safe_flash_failed(&report, DEBUG_WARNING, e, "%s: failed to close directory, reason %s\n",
		                  "safe_flashclose", strerror(e));
	}
	g_free(file->base_name);
	g_free(file->tmp_name);
	g_free(file);
	give(error, report);
	return result;
}

void safe_flash_set_fsync(int (*fn)(int fd))
{
	flush_fn = fn ? fn : fsync;
}

int safe_flashclose(struct safe_flash_file *file, int discard)
{
	return safe_flashclose_ex(file, discard, nullptr);
}

int safe_write_string_to_flash_ex(const char *path, const char *text, int quiet, int *error)
{
	step_report report = {quiet, 0};
	// The open's own errno lands in report.error, so the log call below keeps it rather than
	// recording a new one.
	safe_flash_file *file = safe_flashopen_ex(path, quiet, &report.error);
	if (!file) {
		safe_flash_failed(&report, DEBUG_WARNING, report.error,
		                  "%s: Unable to open file for writing\n", "safe_write_string_to_flash");
		give(error, report);
		return -1;
	}
	// A null text writes nothing, which still replaces the target with an empty file.
	size_t length = text ? strlen(text) : 0;
	// One write call is made; a partial count is treated as a failure, not retried.
	ssize_t written = write(file->fd, text ? text : "", length);
	if (written < 0 || (size_t)written != length) {
		// A regular file written short has run out of room.
		int e = written < 0 ? errno : ENOSPC;
		safe_flash_failed(&report, DEBUG_WARNING, e, "%s: could not write to fd = %d, reason %s\n",
		                  "safe_write_string_to_flash", file->fd,
		                  written < 0 ? strerror(e) : "short write");
		// The temporary file is discarded and the close's own errors are not collected, so the
		// reported errno stays the write's.
		safe_flashclose_ex(file, 1, nullptr);
		give(error, report);
		return -2;
	}
	int closing = 0;
	// The close's errno goes into the report, which is still empty here, so it becomes the
	// caller's error.
	if (safe_flashclose_ex(file, 0, &closing) != 0) {
		safe_flash_failed(&report, DEBUG_WARNING, closing, "%s: Unable to close file\n",
		                  "safe_write_string_to_flash");
		give(error, report);
		return -3;
	}
	give(error, report);
	return 0;
}

int safe_write_string_to_flash(const char *path, const char *text)
{
	return safe_write_string_to_flash_ex(path, text, 0, nullptr);
}
