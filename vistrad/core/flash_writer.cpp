#include "flash_writer.h"

#include <glib.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "debug_output.h"

namespace
{

using steady = std::chrono::steady_clock;

struct queued_job {
	flash_job job;
	// The failures the main loop had been told of when it handed the job.
	unsigned failures_told;
};

struct finished_job {
	flash_job job;
	int result;
};

} // namespace

struct flash_writer {
	std::string path;
	void (*flush)(void);
	std::mutex lock;              // everything below
	std::condition_variable work; // for the thread: a job, or the end
	std::condition_variable went_idle;
	std::deque<queued_job> queue;
	std::deque<finished_job> finished;
	bool writing = false;
	bool ending = false;
	bool left = false; // given up on at the end: the thread frees what it finishes
	// Set with left: the process ends, and its log with it, so the write
	// under way says nothing more.
	std::atomic<bool> silenced{false};
	std::thread thread;
	unsigned failures = 0;      // snapshots that failed on the thread
	unsigned failures_told = 0; // of those, the ones the main loop has been told of
	bool newest_failed = false; // the last snapshot that ended is not on flash
	GSource *telling = nullptr;
	// Set when the daemon stops: the writer is not waited for past it.
	bool stopping = false;
	steady::time_point stop_deadline;
};

namespace
{

// The writer whose thread this is, on a writer's thread.
thread_local const flash_writer *own_writer;

std::mutex registry_lock;
std::vector<flash_writer *> &registry()
{
	static std::vector<flash_writer *> writers;
	return writers;
}
// Writers given up on while their thread still writes: kept, so that the
// thread's writer stays valid until the process ends (the list itself is
// never destroyed, as the thread may outlive the static destructors).
std::vector<flash_writer *> &given_up()
{
	static auto *writers = new std::vector<flash_writer *>;
	return *writers;
}
void drop(const flash_job &job)
{
	if (job.free)
		job.free(job.data);
}

gboolean tell_cb(gpointer data);

// Under the writer's lock, on its thread.
void schedule_telling(flash_writer *w)
{
	if (w->telling)
		return;
	w->telling = g_idle_source_new();
	g_source_set_priority(w->telling, G_PRIORITY_DEFAULT);
	g_source_set_callback(w->telling, tell_cb, w, nullptr);
	g_source_attach(w->telling, g_main_context_default());
}

// On the main thread: what the finished jobs came to. A job's done may hand
// new jobs; they are told at their own turn.
void tell(flash_writer *w)
{
	std::deque<finished_job> batch;
	{
		std::lock_guard<std::mutex> guard(w->lock);
		batch.swap(w->finished);
	}
	for (const finished_job &f : batch) {
		if (f.job.done)
			f.job.done(f.job.data, f.result);
		// Counted only once the store has taken the failure in: a snapshot
		// handed before that is not tried (its store would try it loudly
		// and before its back-off).
		if (f.job.snapshot && f.result != 0 && f.result != FLASH_WRITER_SKIPPED) {
			std::lock_guard<std::mutex> guard(w->lock);
			w->failures_told++;
		}
		drop(f.job);
	}
}

gboolean tell_cb(gpointer data)
{
	auto *w = static_cast<flash_writer *>(data);
	{
		std::lock_guard<std::mutex> guard(w->lock);
		if (w->telling)
			g_source_unref(w->telling);
		w->telling = nullptr;
	}
	tell(w);
	return G_SOURCE_REMOVE;
}

void name_thread(const std::string &path)
{
	std::string name = "flash " + path.substr(path.rfind('/') + 1);
	name.resize(std::min<size_t>(name.size(), 15));
	pthread_setname_np(pthread_self(), name.c_str());
}

void run(flash_writer *w)
{
	name_thread(w->path);
	own_writer = w;
	std::unique_lock<std::mutex> guard(w->lock);
	for (;;) {
		w->work.wait(guard, [w] { return w->ending || !w->queue.empty(); });
		if (w->queue.empty() || w->left)
			break;
		queued_job q = w->queue.front();
		w->queue.pop_front();
		int result = FLASH_WRITER_SKIPPED;
		if (!q.job.snapshot || q.failures_told >= w->failures) {
			w->writing = true;
			guard.unlock();
			result = q.job.write(q.job.data, q.job.quiet);
			guard.lock();
			w->writing = false;
		}
		if (q.job.snapshot) {
			w->newest_failed = result != 0;
			if (result != 0 && result != FLASH_WRITER_SKIPPED)
				w->failures++;
		}
		if (w->left) {
			drop(q.job);
			break;
		}
		w->finished.push_back({q.job, result});
		schedule_telling(w);
		w->went_idle.notify_all();
	}
	// Whatever waits when the writer was given up on is dropped unwritten.
	for (const queued_job &q : w->queue)
		drop(q.job);
	w->queue.clear();
}

bool idle(const flash_writer *w)
{
	return w->queue.empty() && !w->writing;
}

// Tells what finishes until the writer is idle or the deadline passes.
bool wait_idle(flash_writer *w, steady::time_point deadline)
{
	for (;;) {
		tell(w);
		std::unique_lock<std::mutex> guard(w->lock);
		if (idle(w) && w->finished.empty())
			return true;
		if (steady::now() >= deadline)
			return false;
		w->went_idle.wait_until(guard, deadline, [w] { return idle(w) || !w->finished.empty(); });
	}
}

steady::time_point deadline_after(flash_writer *w, unsigned ms)
{
	steady::time_point own = steady::now() + std::chrono::milliseconds(ms);
	std::lock_guard<std::mutex> guard(w->lock);
	return w->stopping ? std::min(own, w->stop_deadline) : own;
}

std::vector<flash_writer *> writers_now()
{
	std::lock_guard<std::mutex> guard(registry_lock);
	return registry();
}

} // namespace

struct flash_writer *flash_writer_new(const char *path, void (*flush)(void))
{
	auto *w = new flash_writer;
	w->path = path ? path : "";
	w->flush = flush;
	std::lock_guard<std::mutex> guard(registry_lock);
	registry().push_back(w);
	return w;
}

void flash_writer_hand(struct flash_writer *w, const struct flash_job *job)
{
	if (!w || !job)
		return;
	std::lock_guard<std::mutex> guard(w->lock);
	if (w->ending) {
		drop(*job);
		return;
	}
	if (!w->thread.joinable())
		w->thread = std::thread(run, w);
	if (job->snapshot && !w->queue.empty() && w->queue.back().job.snapshot) {
		drop(w->queue.back().job);
		w->queue.back() = {*job, w->failures_told};
	} else {
		w->queue.push_back({*job, w->failures_told});
	}
	w->work.notify_one();
}

void flash_writer_free(struct flash_writer *w)
{
	if (!w)
		return;
	bool done = wait_idle(w, deadline_after(w, FLASH_WRITERS_STOP_MS));
	GSource *telling;
	{
		std::lock_guard<std::mutex> guard(w->lock);
		w->ending = true;
		w->left = !done;
		w->silenced = !done;
		telling = w->telling;
		w->telling = nullptr;
		w->work.notify_all();
	}
	if (telling) {
		g_source_destroy(telling);
		g_source_unref(telling);
	}
	{
		std::lock_guard<std::mutex> guard(registry_lock);
		auto &all = registry();
		all.erase(std::remove(all.begin(), all.end(), w), all.end());
		if (!done)
			given_up().push_back(w);
	}
	if (!done) {
		w->thread.detach();
		return;
	}
	if (w->thread.joinable())
		w->thread.join();
	tell(w);
	delete w;
}

bool flash_writer_silenced(void)
{
	return own_writer && own_writer->silenced;
}

bool flash_writers_stop(unsigned ms)
{
	steady::time_point deadline = steady::now() + std::chrono::milliseconds(ms);
	std::vector<flash_writer *> writers = writers_now();
	for (flash_writer *w : writers) {
		std::lock_guard<std::mutex> guard(w->lock);
		w->stopping = true;
		w->stop_deadline = deadline;
	}
	for (flash_writer *w : writers)
		if (w->flush)
			w->flush();
	std::string unwritten;
	for (flash_writer *w : writers) {
		bool written = wait_idle(w, deadline);
		std::lock_guard<std::mutex> guard(w->lock);
		if (written && !w->newest_failed)
			continue;
		unwritten += (unwritten.empty() ? "" : ", ") + w->path;
	}
	if (unwritten.empty())
		return true;
	debug_output(DEBUG_ERROR, 0, "flash: not written when stopping after %u ms: %s\n", ms,
	             unwritten.c_str());
	return false;
}

bool flash_writers_settle(int timeout_ms)
{
	steady::time_point deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
	bool all = true;
	for (flash_writer *w : writers_now())
		all = wait_idle(w, deadline) && all;
	return all;
}
