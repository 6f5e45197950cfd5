#pragma once
// Files on flash are replaced atomically: written as "<name>.tmp" beside the
// target, flushed, renamed over it and the directory flushed, so a power cut
// leaves either the old file or the complete new one.

#include <stdint.h>

struct safe_flash_file {
	int fd; // the temporary file
	char *base_name;
	char *tmp_name;
	int dir_fd;
	// A retry of a write whose failure was reported already: its steps log
	// nothing, so that an outage of the flash is logged once, not per try.
	int quiet;
};

// Null when the directory cannot be opened or the temporary file not created.
struct safe_flash_file *safe_flashopen(const char *path);
// Replaces the target with the temporary file, or removes the temporary file
// when discard is set or it could not be flushed. 0, or minus the number of
// steps that failed. Always frees the replacement.
int safe_flashclose(struct safe_flash_file *file, int discard);
// 0; -1 when the file could not be opened, -2 when writing failed, -3 when the
// replacement failed. The text is written without its terminator.
int safe_write_string_to_flash(const char *path, const char *text);

// The same three, logging nothing when quiet is set, and giving in *error
// (when not null) the errno of the first step that failed, 0 when none did.
struct safe_flash_file *safe_flashopen_ex(const char *path, int quiet, int *error);
int safe_flashclose_ex(struct safe_flash_file *file, int discard, int *error);
int safe_write_string_to_flash_ex(const char *path, const char *text, int quiet, int *error);

// What a write of several steps reports: the errno of its first failed step,
// and each failure's message, at the level given, unless the write is quiet.
struct safe_flash_report {
	int quiet;
	int error;
};
void safe_flash_failed(struct safe_flash_report *report, uint32_t level, int error, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// The flush of the temporary file and of its folder: fsync(2), or what a test
// or a benchmark puts in its place to stand for a slow or failing flash (null
// restores fsync). Any thread may flush while it is replaced.
void safe_flash_set_fsync(int (*flush)(int fd));
