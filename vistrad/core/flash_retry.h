#pragma once
// A store on flash that may fail for a while (full, missing, read-only). Its
// first failure is logged with the file's path and the reason, and so is its
// recovery; the tries in between log nothing. While it fails, its writes wait
// for a back-off that starts at 1 s and doubles up to 10 s, however often
// they are asked for, and a timer on the default main context tries again
// when nothing else asks: what was set meanwhile reaches the file as soon as
// the flash takes it again.
//
// A store whose values may change at every frame is also paced: a change is
// written at most once per longest wait (10 s) after the last write that
// reached the file, and the same timer writes what was held back once that
// time has come. Flash then wears no faster than during an outage, and the
// newest values are on it at most that long after they were set.

#include <glib.h>
#include <stdint.h>

#include <mutex>

#define FLASH_RETRY_FIRST_MS 1000u
#define FLASH_RETRY_LONGEST_MS 10000u

struct flash_retry {
	const char *name; // the store, first word of its log lines
	// Writes the store's current state through flash_retry_may_write and
	// flash_retry_done; called on the main loop once the back-off has passed.
	// Null for files written only when a caller asks, who learns of the
	// failure: they are tried at every ask, and only the logging holds.
	void (*retry)(void);
	std::mutex lock; // the fields below
	int failing;
	unsigned failed_tries; // of this outage
	int64_t delay;         // microseconds, the next wait
	int64_t next;          // clock microseconds: no try before
	guint timer;
	int has_written = 0; // the file was written since the store began
	int64_t written = 0; // clock microseconds of the last one
	int deferred = 0;    // a paced change waits for its turn
};

// May the store be written now? Always while it works; while it fails, once
// its back-off has passed. *quiet is set for a retry, which logs nothing.
bool flash_retry_may_write(struct flash_retry *r, int *quiet);
// The result of a write flash_retry_may_write allowed: error is 0 when it
// succeeded, else the errno of its first failed step. A success counts as
// the pace's last write too; a change deferred meanwhile still waits.
void flash_retry_done(struct flash_retry *r, const char *path, int error);
bool flash_retry_failing(struct flash_retry *r);
// For a paced store (needs retry): may a change be written now? While the
// store fails the back-off decides, so this says yes. Otherwise no sooner
// than the longest wait after the last write; until then the change is
// deferred and the timer calls retry when its turn comes.
bool flash_retry_pace(struct flash_retry *r);
// A paced store's writer has the values as they are now: the pace counts
// from here, and no change waits for its turn any more.
void flash_retry_handed(struct flash_retry *r);
// Whether a change waits for its turn.
bool flash_retry_deferred(struct flash_retry *r);
// Forgets an outage and a deferred change and stops the timer, for a store
// that goes away.
void flash_retry_cancel(struct flash_retry *r);
// The back-off's first and longest waits (the longest is also the pace);
// tests shorten them.
void flash_retry_set_backoff(unsigned first_ms, unsigned longest_ms);
// The clock of the back-off and the pace, in microseconds: the monotonic
// clock, or a test's own (null restores the monotonic clock).
int64_t flash_retry_now(void);
void flash_retry_set_clock(int64_t (*now)(void));
