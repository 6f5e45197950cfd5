// The capture ring's hand-over between its two threads, stepped: the other
// side acts exactly when a side has found it must wait, which is where a
// wake-up gets lost if the check and the wait are not one step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "trelvox_ring.h"

namespace
{

constexpr uint32_t kSize = 64;
constexpr uint32_t kNeed = 16;

struct Stepped {
	trelvox_ring ring;
	uint8_t buf[kSize] = {};
	std::function<void(trelvox_ring *)> step; // run once, on a thread of its own
	int waits[2] = {};
	std::thread other;

	Stepped()
	{
		trelvox_ring_init(&ring, buf, kSize);
		ring.before_wait = [](trelvox_ring *r, int for_data, void *arg) {
			auto *s = static_cast<Stepped *>(arg);
			if (s->waits[for_data]++ == 0)
				s->other = std::thread(s->step, r);
		};
		ring.before_wait_arg = this;
	}
	~Stepped()
	{
		if (other.joinable())
			other.join();
	}
};

TEST(TrelvoxRing, ConsumerWokenByDataPublishedAsItChecks)
{
	Stepped s;
	s.step = [](trelvox_ring *r) { trelvox_ring_produced(r, 0, 5); };
	uint32_t at = 99;
	bool end = true;
	EXPECT_EQ(trelvox_ring_wait_data(&s.ring, &at, &end), 5u);
	EXPECT_EQ(at, 0u);
	EXPECT_FALSE(end);
	EXPECT_EQ(s.waits[1], 1);
}

TEST(TrelvoxRing, ConsumerWokenByTheEndAsItChecks)
{
	Stepped s;
	s.step = [](trelvox_ring *r) { trelvox_ring_finish(r); };
	uint32_t at;
	bool end = false;
	EXPECT_EQ(trelvox_ring_wait_data(&s.ring, &at, &end), 0u);
	EXPECT_TRUE(end);
}

TEST(TrelvoxRing, ProducerWokenBySpaceFreedAsItChecks)
{
	Stepped s;
	// Nearly full: 60 of 64 bytes used, the producer needs more than 16 free.
	s.ring.w = 60;
	s.step = [](trelvox_ring *r) { trelvox_ring_consumed(r, 40, kNeed); };
	EXPECT_EQ(trelvox_ring_wait_space(&s.ring, kNeed), 60u);
	EXPECT_EQ(s.waits[0], 1);
	pthread_mutex_lock(&s.ring.lock);
	EXPECT_EQ(trelvox_ring_used_locked(&s.ring), 20u);
	pthread_mutex_unlock(&s.ring.lock);
}

// Freeing too little to go on does not wake the producer for nothing; the
// next release that does is seen.
TEST(TrelvoxRing, ProducerWaitsUntilEnoughIsFree)
{
	Stepped s;
	s.ring.w = 60;
	s.step = [](trelvox_ring *r) {
		trelvox_ring_consumed(r, 8, kNeed);  // 52 used, 12 free
		trelvox_ring_consumed(r, 50, kNeed); // 10 used
	};
	EXPECT_EQ(trelvox_ring_wait_space(&s.ring, kNeed), 60u);
}

// The producer goes on only with more than `need` bytes free: a read of
// `need` bytes into exactly that much room would fill the ring, and a full
// ring reads as empty.
TEST(TrelvoxRing, ProducerNeedsMoreThanItsReadFree)
{
	struct Case {
		uint32_t w;
		int waits;
	} cases[] = {{kSize - kNeed - 1, 0}, {kSize - kNeed, 1}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.w);
		Stepped s;
		s.ring.w = c.w;
		s.step = [](trelvox_ring *r) { trelvox_ring_consumed(r, kNeed, kNeed); };
		EXPECT_EQ(trelvox_ring_wait_space(&s.ring, kNeed), c.w);
		EXPECT_EQ(s.waits[0], c.waits);
	}
}

// Giving back enough for one more read wakes the producer: one byte more
// than `need` free is enough. A producer left waiting is woken after 10 s
// and the test fails rather than hangs.
TEST(TrelvoxRing, ProducerWokenAtTheFirstReadThatFits)
{
	Stepped s;
	std::atomic<bool> returned{false}, rescued{false};
	s.ring.w = 60;
	s.step = [&](trelvox_ring *r) {
		trelvox_ring_consumed(r, 60 - (kSize - kNeed - 1), kNeed);
		for (int i = 0; i < 1000 && !returned; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		if (returned)
			return;
		rescued = true;
		pthread_mutex_lock(&r->lock);
		pthread_cond_signal(&r->space);
		pthread_mutex_unlock(&r->lock);
	};
	EXPECT_EQ(trelvox_ring_wait_space(&s.ring, kNeed), 60u);
	returned = true;
	s.other.join();
	EXPECT_FALSE(rescued) << "the producer was not woken";
	pthread_mutex_lock(&s.ring.lock);
	EXPECT_EQ(kSize - trelvox_ring_used_locked(&s.ring), kNeed + 1);
	pthread_mutex_unlock(&s.ring.lock);
}

TEST(TrelvoxRing, PositionsWrap)
{
	Stepped s;
	s.ring.w = 60;
	s.ring.r = 60;
	trelvox_ring_produced(&s.ring, 60, 10);
	uint32_t at;
	bool end;
	EXPECT_EQ(trelvox_ring_wait_data(&s.ring, &at, &end), 10u);
	EXPECT_EQ(at, 60u);
	EXPECT_EQ(s.ring.w, 6u);
}

} // namespace
