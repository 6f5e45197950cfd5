#include "flash_retry.h"

#include <string.h>

#include <atomic>

#include "debug_output.h"

namespace
{

std::atomic<unsigned> first_ms{FLASH_RETRY_FIRST_MS};
std::atomic<unsigned> longest_ms{FLASH_RETRY_LONGEST_MS};

gboolean on_timer(gpointer data);

// Under the lock, while failing: one timer at a time, set for the next try.
void arm(flash_retry *r)
{
	if (r->timer)
		return;
	int64_t wait = r->next - g_get_monotonic_time();
	guint ms = wait > 0 ? (guint)((wait + 999) / 1000) : 0;
	r->timer = g_timeout_add(ms, on_timer, r);
}

gboolean on_timer(gpointer data)
{
	auto *r = static_cast<flash_retry *>(data);
	bool due;
	{
		std::lock_guard<std::mutex> guard(r->lock);
		r->timer = 0;
		due = r->failing && g_get_monotonic_time() >= r->next;
		if (r->failing && !due)
			arm(r);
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
	return !r->failing || !r->retry || g_get_monotonic_time() >= r->next;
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
		if (r->timer)
			g_source_remove(r->timer);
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
	r->next = g_get_monotonic_time() + r->delay;
	r->delay = MIN(r->delay * 2, (int64_t)longest_ms * 1000);
	if (r->retry)
		arm(r);
}

bool flash_retry_failing(struct flash_retry *r)
{
	std::lock_guard<std::mutex> guard(r->lock);
	return r->failing != 0;
}

void flash_retry_cancel(struct flash_retry *r)
{
	std::lock_guard<std::mutex> guard(r->lock);
	if (r->timer)
		g_source_remove(r->timer);
	r->timer = 0;
	r->failing = 0;
	r->failed_tries = 0;
}

void flash_retry_set_backoff(unsigned first, unsigned longest)
{
	first_ms = first;
	longest_ms = MAX(first, longest);
}
