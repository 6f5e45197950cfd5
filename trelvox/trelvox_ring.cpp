/*
 * Implements the capture ring: w is where the producer writes next and r where the consumer reads
 * next, both wrapping at size, so w equal to r means empty. Every change of w, r or end happens
 * under the one mutex, and each side signals the other's condition after its update.
 */
#include "trelvox_ring.h"

void trelvox_ring_init(trelvox_ring *r, uint8_t *buf, uint32_t size)
{
	r->buf = buf;
	r->size = size;
	r->w = 0;
	r->r = 0;
	r->end = false;
	pthread_mutex_init(&r->lock, nullptr);
	pthread_cond_init(&r->space, nullptr);
	pthread_cond_init(&r->data, nullptr);
	r->before_wait = nullptr;
	r->before_wait_arg = nullptr;
}

uint32_t trelvox_ring_used_locked(const trelvox_ring *r)
{
	// Example: size 6, w = 1 and r = 5 give 1 + 6 - 5 = 2 used bytes.
	return r->w >= r->r ? r->w - r->r : r->w + r->size - r->r;
}

uint32_t trelvox_ring_used(trelvox_ring *r)
{
	pthread_mutex_lock(&r->lock);
	uint32_t used = trelvox_ring_used_locked(r);
	pthread_mutex_unlock(&r->lock);
	return used;
}

static uint32_t free_locked(const trelvox_ring *r)
{
	return r->size - trelvox_ring_used_locked(r);
}

static void wait_on(trelvox_ring *r, pthread_cond_t *cond, int waiting_for_data)
{
	if (r->before_wait)
		r->before_wait(r, waiting_for_data, r->before_wait_arg);
	pthread_cond_wait(cond, &r->lock);
}

uint32_t trelvox_ring_wait_space(trelvox_ring *r, uint32_t need)
{
	pthread_mutex_lock(&r->lock);
	// Waiting while free bytes only equal need keeps a full write from making w reach r, which
	// would read as empty.
	while (free_locked(r) <= need)
		wait_on(r, &r->space, 0);
	uint32_t w = r->w;
	pthread_mutex_unlock(&r->lock);
	return w;
}

void trelvox_ring_produced(trelvox_ring *r, uint32_t w, uint32_t n)
{
	pthread_mutex_lock(&r->lock);
	r->w = (w + n) % r->size;
	pthread_cond_signal(&r->data);
	pthread_mutex_unlock(&r->lock);
}

void trelvox_ring_finish(trelvox_ring *r)
{
	pthread_mutex_lock(&r->lock);
	r->end = true;
	pthread_cond_signal(&r->data);
	pthread_mutex_unlock(&r->lock);
}

uint32_t trelvox_ring_wait_data(trelvox_ring *r, uint32_t *at, bool *end)
{
	pthread_mutex_lock(&r->lock);
	while (trelvox_ring_used_locked(r) == 0 && !r->end)
		wait_on(r, &r->data, 1);
	uint32_t avail = trelvox_ring_used_locked(r);
	*at = r->r;
	*end = r->end;
	pthread_mutex_unlock(&r->lock);
	return avail;
}

void trelvox_ring_consumed(trelvox_ring *r, uint32_t at, uint32_t need)
{
	pthread_mutex_lock(&r->lock);
	r->r = at;
	if (free_locked(r) > need)
		pthread_cond_signal(&r->space);
	pthread_mutex_unlock(&r->lock);
}
