#pragma once
// A store on flash that may fail for a while (full, missing, read-only). Its
// first failure is logged with the file's path and the reason, and so is its
// recovery; the tries in between log nothing. While it fails, its writes wait
// for a back-off that starts at 1 s and doubles up to 10 s, however often
// they are asked for, and a timer on the default main context tries again
// when nothing else asks: what was set meanwhile reaches the file as soon as
// the flash takes it again.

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
	int64_t next;          // monotonic microseconds: no try before
	guint timer;
};

// May the store be written now? Always while it works; while it fails, once
// its back-off has passed. *quiet is set for a retry, which logs nothing.
bool flash_retry_may_write(struct flash_retry *r, int *quiet);
// The result of a write flash_retry_may_write allowed: error is 0 when it
// succeeded, else the errno of its first failed step.
void flash_retry_done(struct flash_retry *r, const char *path, int error);
bool flash_retry_failing(struct flash_retry *r);
// Forgets an outage and stops its timer, for a store that goes away.
void flash_retry_cancel(struct flash_retry *r);
// The back-off's first and longest waits; tests shorten them.
void flash_retry_set_backoff(unsigned first_ms, unsigned longest_ms);
