#include "flash_retry.h"

#include <string.h>

#include <atomic>

#include "debug_output.h"

namespace
{

std::atomic<unsigned> first_ms{FLASH_RETRY_FIRST_MS};
std::atomic<unsigned> longest_ms{FLASH_RETRY_LONGEST_MS};

int64_t monotonic_now(void)
{
	return g_get_monotonic_time();
}

std::atomic<int64_t (*)(void)> clock_now{monotonic_now};

gboolean on_timer(gpointer data);

// Under the lock: when the store is to be written next, by the back-off
// while it fails, else by the pace.
int64_t due_at(const flash_retry *r)
{
	return r->failing ? r->next : r->written + (int64_t)longest_ms * 1000;
}

bool waiting(const flash_retry *r)
{
	return r->failing || r->deferred;
}

// Under the lock, while waiting: one timer at a time, set for the next try.
void arm(flash_retry *r)
{
	if (r->timer)
		return;
	int64_t wait = due_at(r) - flash_retry_now();
	guint ms = wait > 0 ? (guint)((wait + 999) / 1000) : 0;
	r->timer = g_timeout_add(ms, on_timer, r);
}

gboolean on_timer(gpointer data)
{
	auto *r = static_cast<flash_retry *>(data);
	bool due;
	{
		std::lock_guard<std::mutex> guard(r->lock);
		// Another thread may have put a timer in this one's place while it
		// waited for the lock (flash_retry_done): that one stays.
		if (r->timer == g_source_get_id(g_main_current_source()))
			r->timer = 0;
		due = waiting(r) && flash_retry_now() >= due_at(r);
		if (waiting(r) && !due)
			arm(r);
		if (due)
			r->deferred = 0; // the retry writes the values as they are now
	}
	if (!due)
		return G_SOURCE_REMOVE;
	r->retry();
	// A retry that found nothing to write leaves the outage as it was: it
	// is tried again after the same wait.
	std::lock_guard<std::mutex> guard(r->lock);
	if (r->failing)
		arm(r);
	return G_SOURCE_REMOVE;
}

} // namespace

bool flash_retry_may_write(struct flash_retry *r, int *quiet)
{
	std::lock_guard<std::mutex> guard(r->lock);
	*quiet = r->failing;
	return !r->failing || !r->retry || flash_retry_now() >= r->next;
}

void flash_retry_done(struct flash_retry *r, const char *path, int error)
{
	std::lock_guard<std::mutex> guard(r->lock);
	if (!error) {
		if (r->failing)
			debug_output(DEBUG_INFO, 0, "%s: %s written again after %u failed tries\n", r->name,
			             path, r->failed_tries);
		r->failing = 0;
		r->failed_tries = 0;
		r->has_written = 1;
		r->written = flash_retry_now();
		// A change made while the write was on its way waits for its turn.
		if (r->timer && !r->deferred)
			g_source_remove(r->timer);
		if (!r->deferred)
			r->timer = 0;
		return;
	}
	if (!r->failing) {
		r->delay = (int64_t)first_ms * 1000;
		debug_output(
		    DEBUG_ERROR, 0,
		    "%s: could not write %s: %s; kept for a retry in %u ms, then at most every %u ms\n",
		    r->name, path, strerror(error), first_ms.load(), longest_ms.load());
	}
	r->failing = 1;
	r->failed_tries++;
	r->next = flash_retry_now() + r->delay;
	r->delay = MIN(r->delay * 2, (int64_t)longest_ms * 1000);
	if (r->retry) {
		// A timer set for the pace would fire too late for the back-off.
		if (r->timer)
			g_source_remove(r->timer);
		r->timer = 0;
		arm(r);
	}
}

bool flash_retry_failing(struct flash_retry *r)
{
	std::lock_guard<std::mutex> guard(r->lock);
	return r->failing != 0;
}

bool flash_retry_pace(struct flash_retry *r)
{
	std::lock_guard<std::mutex> guard(r->lock);
	if (r->failing || !r->has_written || flash_retry_now() >= due_at(r))
		return true;
	r->deferred = 1;
	arm(r);
	return false;
}

void flash_retry_handed(struct flash_retry *r)
{
	std::lock_guard<std::mutex> guard(r->lock);
	r->has_written = 1;
	r->written = flash_retry_now();
	r->deferred = 0;
	if (r->timer && !r->failing)
		g_source_remove(r->timer);
	if (!r->failing)
		r->timer = 0;
}

bool flash_retry_deferred(struct flash_retry *r)
{
	std::lock_guard<std::mutex> guard(r->lock);
	return r->deferred != 0;
}

void flash_retry_cancel(struct flash_retry *r)
{
	std::lock_guard<std::mutex> guard(r->lock);
	if (r->timer)
		g_source_remove(r->timer);
	r->timer = 0;
	r->failing = 0;
	r->failed_tries = 0;
	r->has_written = 0;
	r->deferred = 0;
}

void flash_retry_set_backoff(unsigned first, unsigned longest)
{
	first_ms = first;
	longest_ms = MAX(first, longest);
}

int64_t flash_retry_now(void)
{
	return clock_now.load()();
}

void flash_retry_set_clock(int64_t (*now)(void))
{
	clock_now = now ? now : monotonic_now;
}
