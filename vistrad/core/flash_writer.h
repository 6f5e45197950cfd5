#pragma once
// A writer of one file on flash: a thread of its own that writes what the
// main loop hands it, so that a slow flash (a worn part, or one busy with
// recording, may take seconds for an fsync) never holds the frames or the
// bus. The main loop hands a complete snapshot of the file; the writer
// writes it with the flash-safe steps (safe_flash.h), so every reader sees
// the old file or the new one whole. It is the only one that writes,
// renames or removes its file and the file's ".tmp": whatever else must
// touch them (setting a damaged file aside, removing it) is handed to it
// too, and done in the order handed.
//
// A snapshot handed while another waits replaces it: the newest wins, and
// the file is written at most once more after the write in progress. What
// a write came to is told on the default main context (an idle source), so
// that the stores' state stays on the main loop's thread: a value counts as
// written only once that word has come.

#include <stdint.h>

// The share of the daemon's 10 s stop bound that its files get to reach the
// flash.
#define FLASH_WRITERS_STOP_MS 5000u

// What a job came to when it was not tried: a snapshot handed before the
// main loop had heard that an earlier one failed. Its values stay pending
// for the store's back-off to write again.
#define FLASH_WRITER_SKIPPED (-1)

struct flash_writer;

struct flash_job {
	// On the writer's thread: 0, or the errno of the first step that failed.
	// quiet: a retry of a failure reported already logs nothing.
	int (*write)(void *data, int quiet);
	// On the main loop, with what write gave, or FLASH_WRITER_SKIPPED. Null
	// when nothing waits for it. Not called for a snapshot that a newer one
	// replaced before it was written.
	void (*done)(void *data, int result);
	void (*free)(void *data);
	void *data;
	// The file's whole content: a newer snapshot replaces it while it waits.
	int snapshot;
	int quiet;
};

// The writer of the file at path; its thread starts with the first job.
// flush, when set, is called on the main thread when the daemon stops: it
// hands over what the store holds back (a change waiting for its pace or
// for the back-off of an outage).
struct flash_writer *flash_writer_new(const char *path, void (*flush)(void));
// Takes the job (its data is the writer's from now on).
void flash_writer_hand(struct flash_writer *writer, const struct flash_job *job);
// Waits for the jobs handed (at most FLASH_WRITERS_STOP_MS, or until the
// stop's deadline while the daemon stops), tells what they came to, and
// frees the writer. A writer still held by the flash then is left to end
// its write alone, and nothing more of it is told or done.
void flash_writer_free(struct flash_writer *writer);

// True on a writer's thread once its writer was given up on at the end: the
// write under way logs nothing more, for the log ends with the process.
bool flash_writer_silenced(void);

// The daemon's stop: every writer's flush, then waiting at most that long
// for all of them together. One line names the files whose newest content
// is not on flash by then. False when any is not.
bool flash_writers_stop(unsigned ms);
// Waits until every writer has written what it was handed, telling on the
// calling (main) thread what each write came to; false when that took
// longer than timeout_ms. For tests and tools that check the files.
bool flash_writers_settle(int timeout_ms);
