#pragma once
// The clock of the flash stores' back-off and pace, moved by the test: a
// schedule is checked at the microsecond its waits end, however slowly the
// machine runs. The stores' timers still fire in real time; when one finds
// the test's clock short of its turn it waits again.

#include <stdint.h>

#include <atomic>

#include "core/flash_retry.h"

class FlashClock
{
      public:
	FlashClock()
	{
		now_us() = 1000000000;
		flash_retry_set_clock(read);
	}
	~FlashClock()
	{
		flash_retry_set_clock(nullptr);
	}
	FlashClock(const FlashClock &) = delete;
	FlashClock &operator=(const FlashClock &) = delete;
	void advance_us(int64_t us)
	{
		now_us() += us;
	}
	void advance_ms(int64_t ms)
	{
		advance_us(ms * 1000);
	}

      private:
	static std::atomic<int64_t> &now_us()
	{
		static std::atomic<int64_t> now;
		return now;
	}
	static int64_t read(void)
	{
		return now_us();
	}
};

// The back-off's waits (and so the pace) shortened for one test.
class FlashBackOff
{
      public:
	FlashBackOff(unsigned first_ms, unsigned longest_ms)
	{
		flash_retry_set_backoff(first_ms, longest_ms);
	}
	~FlashBackOff()
	{
		flash_retry_set_backoff(FLASH_RETRY_FIRST_MS, FLASH_RETRY_LONGEST_MS);
	}
	FlashBackOff(const FlashBackOff &) = delete;
	FlashBackOff &operator=(const FlashBackOff &) = delete;
};
