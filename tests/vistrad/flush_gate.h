#pragma once
// A flash whose flushes the test holds: while the gate is closed, an fsync of
// the kind it holds (of a temporary ".tmp" file before its rename, or of the
// folder after it) waits for it to open. Flushes are counted by kind, so a
// test knows where a write is and how many were made.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/flash_writer.h"
#include "core/safe_flash.h"
#include "flash_temporary.h"

class FlushGate
{
      public:
	enum Kind { temporary = 0, folder = 1 };

	FlushGate()
	{
		instance() = this;
		safe_flash_set_fsync(flush);
	}
	~FlushGate()
	{
		open();
		flash_writers_settle(30000);
		safe_flash_set_fsync(nullptr);
		instance() = nullptr;
	}
	FlushGate(const FlushGate &) = delete;
	FlushGate &operator=(const FlushGate &) = delete;

	void close(Kind kind = temporary)
	{
		std::lock_guard<std::mutex> guard(m_);
		closed_[kind] = true;
	}
	void open()
	{
		std::lock_guard<std::mutex> guard(m_);
		closed_[temporary] = closed_[folder] = false;
		cv_.notify_all();
	}
	// Waits until that many flushes of the kind have begun.
	bool reached(int n, Kind kind = temporary)
	{
		std::unique_lock<std::mutex> guard(m_);
		return cv_.wait_for(guard, std::chrono::seconds(30), [&] { return begun_[kind] >= n; });
	}
	int begun(Kind kind = temporary)
	{
		std::lock_guard<std::mutex> guard(m_);
		return begun_[kind];
	}

      private:
	static FlushGate *&instance()
	{
		static FlushGate *gate;
		return gate;
	}
	static int flush(int fd)
	{
		FlushGate *g = instance();
		if (g) {
			int kind = is_flash_temporary(fd) ? temporary : folder;
			std::unique_lock<std::mutex> guard(g->m_);
			g->begun_[kind]++;
			g->cv_.notify_all();
			g->cv_.wait(guard, [&] { return !g->closed_[kind]; });
		}
		return fsync(fd);
	}

	std::mutex m_;
	std::condition_variable cv_;
	bool closed_[2] = {false, false};
	int begun_[2] = {0, 0};
};
