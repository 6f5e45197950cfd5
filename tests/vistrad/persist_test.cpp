// Atomic file replacement and the info pool with its store ip.db.
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/control.h"
#include "core/flash_retry.h"
#include "core/flash_writer.h"
#include "core/info_pool.h"
#include "core/safe_flash.h"
#include "core/stream_map.h"
#include "flash_clock.h"
#include "flush_gate.h"
#include "log_capture.h"
#include "main_loop_pump.h"
#include "persist_fault.h"
#include "platform/platform_vorsalind.h"

namespace
{

std::string read_text(const std::string &path)
{
	gchar *text = nullptr;
	gsize length = 0;
	if (!g_file_get_contents(path.c_str(), &text, &length, nullptr))
		return "<missing>";
	std::string s(text, length);
	g_free(text);
	return s;
}

std::vector<uint8_t> read_bytes(const std::string &path)
{
	std::string s = read_text(path);
	return std::vector<uint8_t>(s.begin(), s.end());
}

void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
	ASSERT_TRUE(g_file_set_contents(path.c_str(), reinterpret_cast<const char *>(bytes.data()),
	                                (gssize)bytes.size(), nullptr));
}

std::vector<std::string> dir_entries(const std::string &dir)
{
	std::vector<std::string> names;
	GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
	if (!d)
		return names;
	while (const char *name = g_dir_read_name(d))
		names.push_back(name);
	g_dir_close(d);
	return names;
}

// A root directory standing in for "/", set as VISTRAD_ROOT.
class RootDir : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		root = g_dir_make_tmp("vistrad-persist-XXXXXX", nullptr);
		ASSERT_NE(nullptr, root);
		setenv("VISTRAD_ROOT", root, 1);
		persist_fault::fail_write = 0;
		persist_fault::fail_fsync = 0;
		// Retries at once unless a test times them.
		flash_retry_set_backoff(0, 0);
	}
	void TearDown() override
	{
		flash_retry_set_backoff(FLASH_RETRY_FIRST_MS, FLASH_RETRY_LONGEST_MS);
		persist_fault::fail_write = 0;
		persist_fault::fail_fsync = 0;
		std::string cmd = std::string("rm -rf '") + root + "'";
		EXPECT_EQ(0, system(cmd.c_str()));
		unsetenv("VISTRAD_ROOT");
		g_free(root);
	}
	std::string path(const std::string &rel) const
	{
		return std::string(root) + rel;
	}
	void make_dir(const std::string &rel) const
	{
		g_mkdir_with_parents(path(rel).c_str(), 0755);
	}
	char *root = nullptr;
	LogCapture log;
};

// ---- atomic replacement ----

using SafeFlash = RootDir;

TEST_F(SafeFlash, WriteReplacesTargetAndLeavesNoTemporary)
{
	make_dir("/d");
	write_bytes(path("/d/f"), {'o', 'l', 'd'});
	EXPECT_EQ(0, safe_write_string_to_flash(path("/d/f").c_str(), "abc"));
	EXPECT_EQ("abc", read_text(path("/d/f")));
	EXPECT_EQ(std::vector<std::string>{"f"}, dir_entries(path("/d")));
}

TEST_F(SafeFlash, MissingDirectoryLeavesNothingBehind)
{
	EXPECT_EQ(-1, safe_write_string_to_flash(path("/nowhere/f").c_str(), "abc"));
	EXPECT_TRUE(dir_entries(root).empty());
	EXPECT_NE(std::string::npos, log.text().find("safe_flashopen: could not open "));
	EXPECT_NE(std::string::npos,
	          log.text().find("safe_write_string_to_flash: Unable to open file for writing\n"));
}

// A write or flush that fails must leave the old target as it was and
// remove the temporary file.
TEST_F(SafeFlash, InjectedFailuresKeepTheOldFile)
{
	struct Case {
		const char *name;
		std::atomic<int> *flag;
		int result;
		const char *message;
	} cases[] = {
	    {"write", &persist_fault::fail_write, -2, "safe_write_string_to_flash: could not write to fd = "},
	    {"fsync", &persist_fault::fail_fsync, -3, "safe_flashclose: fsynch() of f.tmp failed, reason: "},
	};
	make_dir("/d");
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		write_bytes(path("/d/f"), {'o', 'l', 'd'});
		log.clear();
		*c.flag = 1;
		EXPECT_EQ(c.result, safe_write_string_to_flash(path("/d/f").c_str(), "new"));
		*c.flag = 0;
		EXPECT_EQ("old", read_text(path("/d/f")));
		EXPECT_EQ(std::vector<std::string>{"f"}, dir_entries(path("/d")));
		EXPECT_NE(std::string::npos, log.text().find(c.message)) << log.text();
	}
}

TEST_F(SafeFlash, DiscardKeepsTargetAndCloseCountsFailedSteps)
{
	make_dir("/d");
	write_bytes(path("/d/f"), {'o', 'l', 'd'});
	safe_flash_file *file = safe_flashopen(path("/d/f").c_str());
	ASSERT_NE(nullptr, file);
	EXPECT_STREQ("f", file->base_name);
	EXPECT_STREQ("f.tmp", file->tmp_name);
	ASSERT_EQ(3, write(file->fd, "new", 3));
	EXPECT_EQ(0, safe_flashclose(file, 1));
	EXPECT_EQ("old", read_text(path("/d/f")));
	EXPECT_EQ(std::vector<std::string>{"f"}, dir_entries(path("/d")));

	// The target's directory vanished under the open replacement: the rename
	// fails and the directory flush is skipped, one failed step.
	make_dir("/e");
	file = safe_flashopen(path("/e/g").c_str());
	ASSERT_NE(nullptr, file);
	std::string cmd = "rm -rf '" + path("/e") + "'";
	ASSERT_EQ(0, system(cmd.c_str()));
	EXPECT_EQ(-1, safe_flashclose(file, 0));
	EXPECT_NE(std::string::npos,
	          log.text().find("safe_flashclose: could not rename g.tmp to g, reason: "));
}

// A retry of a failure reported already logs nothing and gives the reason.
TEST_F(SafeFlash, QuietWritesGiveTheReasonAndLogNothing)
{
	struct Case {
		const char *name;
		std::string path;
		std::atomic<int> *fault;
		int result;
		int error;
	} cases[] = {
	    {"missing folder", path("/nowhere/f"), nullptr, -1, ENOENT},
	    {"full", path("/d/f"), &persist_fault::fail_write, -2, ENOSPC},
	    {"flush", path("/d/f"), &persist_fault::fail_fsync, -3, EIO},
	    {"written", path("/d/f"), nullptr, 0, 0},
	};
	make_dir("/d");
	write_bytes(path("/d/f"), {'o', 'l', 'd'});
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.fault)
			*c.fault = 1;
		int error = -1;
		EXPECT_EQ(c.result, safe_write_string_to_flash_ex(c.path.c_str(), "new", 1, &error));
		if (c.fault)
			*c.fault = 0;
		EXPECT_EQ(c.error, error) << strerror(error);
		EXPECT_EQ(c.result ? "old" : "new", read_text(path("/d/f")));
		EXPECT_EQ(std::vector<std::string>{"f"}, dir_entries(path("/d")));
	}
	EXPECT_EQ("", log.text());
	int error = -1;
	EXPECT_EQ(nullptr, safe_flashopen_ex(path("/nowhere/f").c_str(), 0, &error));
	EXPECT_EQ(ENOENT, error);
	EXPECT_NE(std::string::npos, log.text().find("safe_flashopen: could not open " + path("/nowhere") +
	                                             ", reason: No such file or directory\n"));
}

// ---- a store that fails for a while ----

std::atomic<int> test_tries;
std::atomic<int> test_error;
void test_write(void);
flash_retry test_store = {"test store", test_write, {}, 0, 0, 0, 0, 0};
flash_retry asked_store = {"asked store", nullptr, {}, 0, 0, 0, 0, 0};

// The store's write: a try that fails with the error set.
void test_write(void)
{
	int quiet = 0;
	if (!flash_retry_may_write(&test_store, &quiet))
		return;
	test_tries++;
	flash_retry_done(&test_store, "/x/store", test_error);
}

using FlashRetry = RootDir;

// However often a write is asked for, an outage costs only the tries of the
// back-off: one at once, then one each time the timer finds a wait over
// (20, then 40 ms); one line when it starts, one when the timer's try finds
// the store well again, and a new outage is reported anew and starts its
// back-off afresh.
TEST_F(FlashRetry, AnOutageIsLoggedOnceAndRetriedWithABackOffUntilItEnds)
{
	FlashClock clock;
	flash_retry_set_backoff(20, 80);
	const std::string started =
	    "test store: could not write /x/store: No space left on device; kept for a retry in 20 "
	    "ms, then at most every 80 ms\n";
	for (int outage = 1; outage <= 2; outage++) {
		SCOPED_TRACE(outage);
		test_tries = 0;
		test_error = ENOSPC;
		for (int frame = 0; frame < 1000; frame++)
			test_write();
		EXPECT_EQ(1, test_tries);
		EXPECT_TRUE(flash_retry_failing(&test_store));
		clock.advance_ms(20);
		EXPECT_TRUE(pump_until([] { return test_tries == 2; }));
		test_error = 0;
		clock.advance_ms(40);
		EXPECT_TRUE(pump_until([] { return !flash_retry_failing(&test_store); }));
		EXPECT_EQ(3, test_tries);
		EXPECT_EQ((size_t)outage, occurrences(log.text(), started)) << log.text();
		EXPECT_EQ(
		    (size_t)outage,
		    occurrences(log.text(), "test store: /x/store written again after 2 failed tries\n"));
		EXPECT_EQ(0u, test_store.timer); // no timer left behind
	}
	// A store written only when a caller asks is tried at every ask; only
	// its log is held to the outage.
	int quiet = -1;
	for (int ask = 0; ask < 3; ask++) {
		EXPECT_TRUE(flash_retry_may_write(&asked_store, &quiet));
		EXPECT_EQ(ask > 0, quiet != 0);
		flash_retry_done(&asked_store, "/x/asked", EROFS);
	}
	EXPECT_TRUE(flash_retry_may_write(&asked_store, &quiet));
	flash_retry_done(&asked_store, "/x/asked", 0);
	EXPECT_EQ(1u,
	          occurrences(log.text(), "asked store: could not write /x/asked: Read-only file system"));
	EXPECT_EQ(1u, occurrences(log.text(), "asked store: /x/asked written again after 3 failed tries\n"));
	flash_retry_cancel(&test_store);
}

// The waits of the back-off at their edges: a microsecond before each ends
// a write is refused, at its end one is tried. Each failure doubles the
// wait up to the longest, which then holds.
TEST_F(FlashRetry, TheBackOffDoublesUpToItsLongestWait)
{
	const struct {
		const char *name;
		unsigned first_ms, longest_ms;
		std::vector<int64_t> waits_ms;
	} cases[] = {
	    {"shortened", 20, 80, {20, 40, 80, 80, 80}},
	    {"the daemon's",
	     FLASH_RETRY_FIRST_MS,
	     FLASH_RETRY_LONGEST_MS,
	     {1000, 2000, 4000, 8000, 10000, 10000}},
	};
	FlashClock clock;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		flash_retry_set_backoff(c.first_ms, c.longest_ms);
		test_tries = 0;
		test_error = ENOSPC;
		test_write();
		ASSERT_EQ(1, test_tries);
		for (int64_t wait : c.waits_ms) {
			SCOPED_TRACE(wait);
			int tries = test_tries;
			clock.advance_us(wait * 1000 - 1);
			test_write();
			EXPECT_EQ(tries, test_tries);
			clock.advance_us(1);
			test_write();
			EXPECT_EQ(tries + 1, test_tries);
		}
		flash_retry_cancel(&test_store);
	}
}

// ---- the writer of a file ----

// Holds the jobs that reach it while closed.
class Gate
{
      public:
	void close()
	{
		std::lock_guard<std::mutex> guard(m_);
		open_ = false;
	}
	void open()
	{
		std::lock_guard<std::mutex> guard(m_);
		open_ = true;
		cv_.notify_all();
	}
	void pass()
	{
		std::unique_lock<std::mutex> guard(m_);
		held_++;
		cv_.notify_all();
		cv_.wait(guard, [this] { return open_; });
	}
	// Waits until that many have reached it.
	bool reached(int n)
	{
		std::unique_lock<std::mutex> guard(m_);
		return cv_.wait_for(guard, std::chrono::seconds(30), [&] { return held_ >= n; });
	}

      private:
	std::mutex m_;
	std::condition_variable cv_;
	bool open_ = true;
	int held_ = 0;
};

// What became of the test's jobs, and on which thread they were told.
struct Trace {
	std::mutex m;
	std::vector<std::string> written, told, freed;
	std::thread::id main = std::this_thread::get_id();
	bool told_elsewhere = false;

	std::vector<std::string> get(const std::vector<std::string> &list)
	{
		std::lock_guard<std::mutex> guard(m);
		return list;
	}
	size_t count(const std::vector<std::string> &list)
	{
		return get(list).size();
	}
};

struct TestJob {
	std::string name;
	int result;
	Gate *gate;
	Trace *trace;
};

int test_job_write(void *data, int quiet)
{
	auto *j = static_cast<TestJob *>(data);
	if (j->gate)
		j->gate->pass();
	std::lock_guard<std::mutex> guard(j->trace->m);
	j->trace->written.push_back(j->name + (quiet ? " quietly" : ""));
	return j->result;
}

void test_job_done(void *data, int result)
{
	auto *j = static_cast<TestJob *>(data);
	std::lock_guard<std::mutex> guard(j->trace->m);
	if (std::this_thread::get_id() != j->trace->main)
		j->trace->told_elsewhere = true;
	j->trace->told.push_back(j->name + "=" + std::to_string(result));
}

void test_job_free(void *data)
{
	auto *j = static_cast<TestJob *>(data);
	{
		std::lock_guard<std::mutex> guard(j->trace->m);
		j->trace->freed.push_back(j->name);
	}
	delete j;
}

void hand(flash_writer *w, Trace *trace, const char *name, int snapshot, int result = 0, Gate *gate = nullptr,
          int quiet = 0)
{
	flash_job job = {test_job_write, test_job_done, test_job_free, new TestJob{name, result, gate, trace},
	                 snapshot,       quiet};
	flash_writer_hand(w, &job);
}

bool eventually(const std::function<bool()> &done)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (!done() && std::chrono::steady_clock::now() < end)
		usleep(1000);
	return done();
}

using FlashWriter = RootDir;

// While a write is held, snapshots handed meanwhile replace one another
// (the newest wins) and jobs of another kind keep their place between them.
// What each write came to is told on the main loop only, in order.
TEST_F(FlashWriter, ASnapshotWaitingIsReplacedByTheNewestAndOtherJobsKeepTheirPlace)
{
	Trace t;
	Gate gate;
	gate.close();
	flash_writer *w = flash_writer_new("/x/file", nullptr);
	hand(w, &t, "s1", 1, 0, &gate);
	ASSERT_TRUE(gate.reached(1));
	hand(w, &t, "s2", 1);
	hand(w, &t, "s3", 1);
	hand(w, &t, "aside", 0);
	hand(w, &t, "s4", 1);
	hand(w, &t, "s5", 1);
	hand(w, &t, "remove", 0);
	EXPECT_EQ((std::vector<std::string>{"s2", "s4"}), t.get(t.freed));
	gate.open();
	ASSERT_TRUE(eventually([&] { return t.count(t.written) == 5; }));
	EXPECT_EQ((std::vector<std::string>{"s1", "s3", "aside", "s5", "remove"}), t.get(t.written));
	EXPECT_EQ(0u, t.count(t.told)); // the main loop has not run
	EXPECT_TRUE(pump_until([&] { return t.count(t.told) == 5; }));
	EXPECT_EQ((std::vector<std::string>{"s1=0", "s3=0", "aside=0", "s5=0", "remove=0"}), t.get(t.told));
	EXPECT_FALSE(t.told_elsewhere);
	flash_writer_free(w);
	EXPECT_EQ(7u, t.count(t.freed));
}

// A snapshot handed before the main loop heard that the write before it
// failed is not tried: its store's back-off decides when the next try
// comes, and the retry is quiet. Jobs of another kind are still done.
TEST_F(FlashWriter, SnapshotsHandedBeforeAFailureIsToldAreNotTried)
{
	Trace t;
	Gate gate;
	gate.close();
	flash_writer *w = flash_writer_new("/x/file", nullptr);
	hand(w, &t, "s1", 1, ENOSPC, &gate);
	ASSERT_TRUE(gate.reached(1));
	hand(w, &t, "s2", 1);
	hand(w, &t, "aside", 0);
	gate.open();
	EXPECT_TRUE(pump_until([&] { return t.count(t.told) == 3; }));
	EXPECT_EQ((std::vector<std::string>{"s1=28", "s2=-1", "aside=0"}), t.get(t.told));
	EXPECT_EQ((std::vector<std::string>{"s1", "aside"}), t.get(t.written));
	hand(w, &t, "s3", 1, 0, nullptr, 1);
	EXPECT_TRUE(flash_writers_settle(30000));
	EXPECT_EQ((std::vector<std::string>{"s1", "aside", "s3 quietly"}), t.get(t.written));
	EXPECT_EQ("s3=0", t.get(t.told).back());
	flash_writer_free(w);
}

// The stop: each store hands what it held back, and the writers together
// get the time given. One line names the files whose newest content is not
// on flash then: one still held by the flash, one whose write failed.
Trace *stop_trace;
flash_writer *failing_writer, *fine_writer;
void hand_failing(void)
{
	hand(failing_writer, stop_trace, "failing", 1, EIO);
}
void hand_fine(void)
{
	hand(fine_writer, stop_trace, "fine", 1);
}

TEST_F(FlashWriter, TheStopWaitsItsShareAndNamesWhatIsNotOnFlash)
{
	Trace t;
	stop_trace = &t;
	Gate gate;
	gate.close();
	flash_writer *held = flash_writer_new("/x/held", nullptr);
	failing_writer = flash_writer_new("/x/failing", hand_failing);
	fine_writer = flash_writer_new("/x/fine", hand_fine);
	hand(held, &t, "held", 1, 0, &gate);
	ASSERT_TRUE(gate.reached(1));
	// Time enough for the fine write on a loaded emulator (100 ms was not);
	// the held one still outlasts it.
	EXPECT_FALSE(flash_writers_stop(3000));
	EXPECT_EQ("flash: not written when stopping after 3000 ms: /x/held, /x/failing\n", log.text());
	EXPECT_EQ((std::vector<std::string>{"failing=5", "fine=0"}), t.get(t.told));
	// Past the stop's time nothing waits for the held one: it ends its
	// write alone, and nothing of it is told.
	flash_writer_free(fine_writer);
	flash_writer_free(failing_writer);
	flash_writer_free(held);
	gate.open();
	EXPECT_TRUE(eventually([&] { return t.count(t.freed) == 3; }));
	EXPECT_EQ(2u, t.count(t.told));

	// A stop with everything on flash says nothing. It gets the same time
	// as the first: a fine write on a loaded emulator took more than 100 ms.
	log.clear();
	fine_writer = flash_writer_new("/x/fine", hand_fine);
	EXPECT_TRUE(flash_writers_stop(3000));
	flash_writer_free(fine_writer);
	EXPECT_EQ("", log.text());
	EXPECT_EQ("fine=0", t.get(t.told).back());
	// A write given up on would end alone: none outlives the trace it writes.
	EXPECT_TRUE(eventually([&] { return t.count(t.freed) == 4; }));
}

// ---- the info pool ----

class InfoPool : public RootDir
{
      protected:
	void SetUp() override
	{
		RootDir::SetUp();
		ASSERT_EQ(0, info_pool_init());
		plat = platform_vorsalind_create(nullptr, reinterpret_cast<prodconf *>(&conf_stub), 1);
		engine = control_new(plat);
		ASSERT_NE(nullptr, engine);
		make_dir("/etc/dynamic/vistrad");
		db = path("/etc/dynamic/vistrad/ip.db");
	}
	void TearDown() override
	{
		info_pool_free();
		stream_map_free();
		control_stop(engine);
		control_free(engine);
		platform_destroy(plat);
		RootDir::TearDown();
	}
	// A write asked for, with the file on flash (or its failure told) once
	// it returns.
	int write_now()
	{
		int r = info_pool_write_entry();
		EXPECT_TRUE(flash_writers_settle(30000));
		return r;
	}
	int changes_now()
	{
		int r = info_pool_write_changes();
		EXPECT_TRUE(flash_writers_settle(30000));
		return r;
	}
	void restart()
	{
		info_pool_free();
		ASSERT_EQ(0, info_pool_init());
	}
	// The small pool of the golden image.
	void fill_small_pool()
	{
		ASSERT_EQ(0, info_pool_set_int(3, -1, 1, 42));
		ASSERT_EQ(0, info_pool_set_bool(5, 0, 1, 1));
		ASSERT_EQ(0, info_pool_set_float(5, 1, 1, 1.5f));
		ASSERT_EQ(0, info_pool_set_imfix(7, 2, 1, -16384));
		ASSERT_EQ(0, info_pool_set_int(8, -1, 0, 99));        // not persistent
		ASSERT_EQ(0, info_pool_set_blob(9, -1, 0, "xy", 2));  // blobs are never stored
		ASSERT_EQ(0, info_pool_set_pointer(10, -1, 0, this)); // nor pointers
	}
	struct prodconf_stub {
		int unused;
	} conf_stub = {};
	platform *plat = nullptr;
	control *engine = nullptr;
	std::string db;
};

void put32(std::vector<uint8_t> &out, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		out.push_back((uint8_t)(v >> (8 * i)));
}

// Bit by bit, as a cross-check of the store's table-driven CRC.
uint32_t reference_crc(const uint8_t *p, size_t n)
{
	uint32_t crc = 0;
	for (size_t i = 0; i < n; i++) {
		crc ^= p[i];
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
	}
	return crc;
}

void seal(std::vector<uint8_t> &file)
{
	uint32_t crc = reference_crc(file.data() + 8, file.size() - 8);
	for (int i = 0; i < 4; i++)
		file[4 + i] = (uint8_t)(crc >> (8 * i));
}

std::vector<uint8_t> record(uint32_t id, uint32_t type, int32_t stream, uint32_t value)
{
	std::vector<uint8_t> r;
	for (uint32_t w : {id, type, 1u, (uint32_t)stream, 0u, 0u, 0u, value, 0u})
		put32(r, w);
	return r;
}

std::vector<uint8_t> db_file(const std::vector<std::vector<uint8_t>> &records, uint32_t header_size = 20,
                             uint32_t major = 1)
{
	std::vector<uint8_t> f;
	for (uint32_t w : {0xc3a5001au, 0u, header_size, major, 0u})
		put32(f, w);
	for (const auto &r : records)
		f.insert(f.end(), r.begin(), r.end());
	seal(f);
	return f;
}

std::vector<uint8_t> golden()
{
	return db_file({
	    record(3, 2, -1, 42), record(5, 0, 1, 0x3fc00000), // 1.5f; the list holds the newest entry first
	    record(5, 4, 0, 1),                                // bool true is stored as 1
	    record(7, 1, 2, 0xffffc000),                       // -1.0 in Q14
	});
}

TEST_F(InfoPool, GoldenImage)
{
	fill_small_pool();
	ASSERT_EQ(0, write_now());
	std::vector<uint8_t> expected = golden();
	EXPECT_EQ(expected, read_bytes(db));
	EXPECT_EQ(std::vector<std::string>{"ip.db"}, dir_entries(path("/etc/dynamic/vistrad")));
}

TEST_F(InfoPool, PersistentValuesSurviveARestart)
{
	fill_small_pool();
	ASSERT_EQ(0, write_now());
	restart();
	ASSERT_EQ(0, info_pool_read_entry(engine));
	int32_t i = 0;
	float f = 0;
	uint8_t b = 0;
	EXPECT_EQ(0, info_pool_get_int(3, -1, &i));
	EXPECT_EQ(42, i);
	EXPECT_EQ(0, info_pool_get_float(5, 1, &f));
	EXPECT_EQ(1.5f, f);
	EXPECT_EQ(0, info_pool_get_bool(5, 0, &b));
	EXPECT_EQ(1, b);
	EXPECT_EQ(0, info_pool_get_imfix(7, 2, &i));
	EXPECT_EQ(-16384, i);
	EXPECT_EQ(-1, info_pool_get_int(8, -1, &i));
	void *blob = nullptr;
	uint32_t size = 0;
	EXPECT_EQ(-1, info_pool_get_blob(9, -1, &blob, &size));
	// What was loaded is persistent again. Loading puts each record at the
	// front of its id's list, so entries of one id come back newest-last.
	ASSERT_EQ(0, write_now());
	EXPECT_EQ(db_file({record(3, 2, -1, 42), record(5, 4, 0, 1), record(5, 0, 1, 0x3fc00000),
	                   record(7, 1, 2, 0xffffc000)}),
	          read_bytes(db));
}

TEST_F(InfoPool, NoPersistentValueRemovesTheStore)
{
	EXPECT_EQ(0, write_now()); // no file yet: fine
	ASSERT_EQ(0, info_pool_set_int(3, -1, 1, 1));
	ASSERT_EQ(0, write_now());
	EXPECT_EQ(std::vector<std::string>{"ip.db"}, dir_entries(path("/etc/dynamic/vistrad")));
	ASSERT_EQ(0, info_pool_set_int(3, -1, 0, 1));
	ASSERT_EQ(0, write_now());
	EXPECT_TRUE(dir_entries(path("/etc/dynamic/vistrad")).empty());
	EXPECT_EQ(-1, info_pool_read_entry(engine)); // missing store: silent
	EXPECT_EQ("", log.text());
	EXPECT_EQ(-1, info_pool_read_entry(nullptr));
}

TEST_F(InfoPool, FailedWriteKeepsTheOldStore)
{
	ASSERT_EQ(0, info_pool_set_int(3, -1, 1, 1));
	ASSERT_EQ(0, write_now());
	std::vector<uint8_t> before = read_bytes(db);
	ASSERT_EQ(0, info_pool_set_int(3, -1, 1, 2));
	for (std::atomic<int> *flag : {&persist_fault::fail_write, &persist_fault::fail_fsync}) {
		*flag = 1;
		EXPECT_EQ(0, write_now()); // handed; its writer's try fails
		*flag = 0;
		EXPECT_EQ(before, read_bytes(db));
		EXPECT_EQ(std::vector<std::string>{"ip.db"}, dir_entries(path("/etc/dynamic/vistrad")));
	}
	EXPECT_NE(std::string::npos, log.text().find("Failed to write header to info-pool db-file: "));
}

TEST_F(InfoPool, UnwritableDirectoryIsReported)
{
	std::string cmd = "rm -rf '" + path("/etc/dynamic/vistrad") + "'";
	ASSERT_EQ(0, system(cmd.c_str()));
	ASSERT_EQ(0, info_pool_set_int(3, -1, 1, 1));
	EXPECT_EQ(0, write_now());
	EXPECT_NE(std::string::npos, log.text().find("Failed to open info-pool db-file: " + db));
}

struct DamagedCase {
	const char *name;
	std::vector<uint8_t> bytes;
	const char *message;
};

std::vector<DamagedCase> damaged_files()
{
	std::vector<uint8_t> good = golden();
	auto with = [&](size_t offset, uint8_t value, bool reseal) {
		std::vector<uint8_t> f = good;
		f[offset] = value;
		if (reseal)
			seal(f);
		return f;
	};
	auto cut = [&](size_t length, bool reseal) {
		std::vector<uint8_t> f(good.begin(), good.begin() + (long)length);
		if (reseal)
			seal(f);
		return f;
	};
	const auto ok = record(3, 2, -1, 42);
	return {
	    {"empty", {}, "Failed to read magic of header of info-pool db-file.\n"},
	    {"three bytes", cut(3, false), "Failed to read magic of header of info-pool db-file.\n"},
	    {"wrong magic", with(0, 0x1b, false), "Wrong magic in info-pool db-file.\n"},
	    {"no crc", cut(6, false), "Failed to read crc in header of info-pool db-file.\n"},
	    {"no header size", cut(10, false), "Failed to read header size of info-pool db-file.\n"},
	    {"wrong crc", with(4, good[4] ^ 1, false), "Wrong CRC in info-pool db-file.\n"},
	    {"changed record", with(40, 0x77, false), "Wrong CRC in info-pool db-file.\n"},
	    {"cut without new crc", cut(good.size() - 5, false), "Wrong CRC in info-pool db-file.\n"},
	    {"short header", cut(16, true), "Failed to read header info-pool db-file.\n"},
	    {"header size 12", db_file({ok}, 12), "Failed to read header info-pool db-file.\n"},
	    {"header beyond end", db_file({ok}, 1000), "Failed when seeking data info-pool db-file.\n"},
	    {"version 2.0", db_file({ok}, 20, 2), "Can't handle file with version 2.0.\n"},
	    {"truncated record", cut(good.size() - 5, true),
	     "info_pool_read_entry: Failed to read from info-pool db-file: "},
	    {"blob record", db_file({ok, record(9, 3, -1, 0)}), "Unmanagable blob for persistent storage\n"},
	    {"pointer record", db_file({ok, record(9, 5, -1, 0)}),
	     "Unmanagable blob for persistent storage\n"},
	    {"unknown type", db_file({ok, record(9, 6, -1, 0)}),
	     "Unable to retrieve data from persistency\n"},
	    {"id out of range", db_file({ok, record(91, 2, -1, 0)}), "Info-pool id 91 out of range.\n"},
	    {"one id and stream with two types", db_file({ok, record(4, 2, -1, 1), record(3, 0, -1, 0)}),
	     "Can't set info-pool value with wrong type, found 2, requested 0.\n"},
	};
}

// Every damaged or foreign store is refused with its message, and the pool
// starts empty: not even the good records before the damage are kept.
TEST_F(InfoPool, DamagedStoresAreRefused)
{
	for (const auto &c : damaged_files()) {
		SCOPED_TRACE(c.name);
		write_bytes(db, c.bytes);
		log.clear();
		EXPECT_EQ(-1, info_pool_read_entry(engine));
		EXPECT_NE(std::string::npos, log.text().find(c.message)) << log.text();
		int32_t v = 0;
		EXPECT_EQ(-1, info_pool_get_int(3, -1, &v));
		EXPECT_EQ(-1, info_pool_get_int(4, -1, &v));
		EXPECT_EQ(-1, info_pool_get_imfix(7, 2, &v));
	}
}

// The store's sizes and numbers at their edges: the last of each that
// loads, the first refused. The largest store is the daemon's own bound.
TEST_F(InfoPool, StoreEdges)
{
	const auto ok = record(3, 2, -1, 42);
	auto padded_header = [&](uint32_t header_size, size_t records) {
		std::vector<uint8_t> f = db_file({}, header_size);
		f.resize(header_size, 0);
		for (size_t i = 0; i < records; i++)
			f.insert(f.end(), ok.begin(), ok.end());
		seal(f);
		return f;
	};
	std::vector<uint8_t> minor = db_file({ok});
	minor[16] = 7;
	seal(minor);
	// 4 MiB: a header of 52 bytes leaves room for whole records.
	const size_t largest = 4 * 1024 * 1024;
	std::vector<uint8_t> full = padded_header(52, (largest - 52) / 36);
	ASSERT_EQ(largest, full.size());
	std::vector<uint8_t> too_big = full;
	too_big.push_back(0);
	const struct {
		const char *name;
		std::vector<uint8_t> bytes;
		uint32_t id;         // holds 42 after a load
		const char *message; // null: loads
	} cases[] = {
	    {"header of 24 bytes", padded_header(24, 1), 3, nullptr},
	    {"header of 19 bytes", db_file({ok}, 19), 3, "Failed to read header info-pool db-file.\n"},
	    {"header ends the file", db_file({}, 20), 3, nullptr},
	    {"header a byte past the file", db_file({}, 21), 3,
	     "Failed when seeking data info-pool db-file.\n"},
	    {"version 1.7", minor, 3, nullptr},
	    {"version 0.0", db_file({ok}, 20, 0), 3, "Can't handle file with version 0.0.\n"},
	    {"record of id 90", db_file({record(90, 2, -1, 42)}), 90, nullptr},
	    {"4 MiB", full, 3, nullptr},
	    {"a byte more", too_big, 3,
	     "info_pool_read_entry: Failed to read from info-pool db-file: File too large.\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		restart();
		write_bytes(db, c.bytes);
		log.clear();
		int32_t v = 0;
		if (c.message) {
			EXPECT_EQ(-1, info_pool_read_entry(engine));
			EXPECT_NE(std::string::npos, log.text().find(c.message)) << log.text();
			EXPECT_EQ(-1, info_pool_get_int(c.id, -1, &v));
			continue;
		}
		EXPECT_EQ(0, info_pool_read_entry(engine)) << log.text();
		EXPECT_EQ("", log.text());
		if (c.bytes.size() > 20) {
			EXPECT_EQ(0, info_pool_get_int(c.id, -1, &v));
			EXPECT_EQ(42, v);
		}
	}
}

TEST_F(InfoPool, SixValueKinds)
{
	int marker = 0;
	ASSERT_EQ(0, info_pool_set_float(0, 0, 0, -2.25f));
	ASSERT_EQ(0, info_pool_set_imfix(1, 0, 0, 40960));
	ASSERT_EQ(0, info_pool_set_int(2, 0, 0, -7));
	ASSERT_EQ(0, info_pool_set_blob(3, 0, 0, "abc", 3));
	ASSERT_EQ(0, info_pool_set_bool(4, 0, 0, 1));
	ASSERT_EQ(0, info_pool_set_pointer(90, 0, 0, &marker));
	float f = 0;
	int32_t q = 0, i = 0;
	uint8_t b = 0;
	void *p = nullptr, *blob = nullptr;
	uint32_t size = 0;
	EXPECT_EQ(0, info_pool_get_float(0, 0, &f));
	EXPECT_EQ(-2.25f, f);
	EXPECT_EQ(0, info_pool_get_imfix(1, 0, &q));
	EXPECT_EQ(40960, q);
	EXPECT_EQ(0, info_pool_get_int(2, 0, &i));
	EXPECT_EQ(-7, i);
	EXPECT_EQ(0, info_pool_get_bool(4, 0, &b));
	EXPECT_EQ(1, b);
	EXPECT_EQ(0, info_pool_get_pointer(90, 0, &p));
	EXPECT_EQ(&marker, p);
	ASSERT_EQ(0, info_pool_get_blob(3, 0, &blob, &size));
	ASSERT_EQ(3u, size);
	EXPECT_EQ(0, memcmp(blob, "abc", 3));
	g_free(blob);
	// Nothing is stored for other streams or beyond the 91 ids.
	EXPECT_EQ(-1, info_pool_get_int(2, 1, &i));
	EXPECT_EQ(-1, info_pool_set_int(91, 0, 0, 1));
	EXPECT_EQ(-1, info_pool_get_int(91, 0, &i));
}

TEST_F(InfoPool, WrongTypeIsRefusedBothWays)
{
	ASSERT_EQ(0, info_pool_set_float(20, -1, 0, 1.0f));
	EXPECT_EQ(-1, info_pool_set_int(20, -1, 0, 1));
	EXPECT_NE(std::string::npos,
	          log.text().find("Can't set info-pool value with wrong type, found 0, requested 2.\n"));
	int32_t v = 0;
	EXPECT_EQ(-1, info_pool_get_imfix(20, -1, &v));
	EXPECT_NE(std::string::npos,
	          log.text().find("Can't get info-pool value with wrong type, found 0, requested 1.\n"));
	float f = 0;
	EXPECT_EQ(0, info_pool_get_float(20, -1, &f));
	EXPECT_EQ(1.0f, f);
}

TEST_F(InfoPool, PersistenceFlag)
{
	EXPECT_EQ(-1, info_pool_set_int(21, -1, 3, 1));
	EXPECT_NE(std::string::npos, log.text().find("Unknown persistent type 3.\n"));
	int32_t v = 0;
	EXPECT_EQ(-1, info_pool_get_int(21, -1, &v)); // the refused new entry was not made
	// 2 keeps whatever flag the entry has; a new entry starts volatile.
	ASSERT_EQ(0, info_pool_set_int(21, -1, 2, 1));
	ASSERT_EQ(0, info_pool_set_int(22, -1, 1, 1));
	ASSERT_EQ(0, info_pool_set_int(22, -1, 2, 5));
	ASSERT_EQ(0, write_now());
	EXPECT_EQ(db_file({record(22, 2, -1, 5)}), read_bytes(db));
}

// Ids 0 to 90 and persistence 0 to 2 are taken by every call, for a new
// entry and an existing one alike; 91 and 3 are refused and change nothing.
TEST_F(InfoPool, IdAndPersistenceEdges)
{
	const struct {
		uint32_t id;
		uint32_t persistent;
		int result;
	} cases[] = {{0, 0, 0}, {90, 2, 0}, {91, 0, -1}, {90, 3, -1}};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.id) + " persistent " + std::to_string(c.persistent));
		int32_t v = -7;
		for (int32_t value : {1, 2}) { // the first set makes the entry, the second finds it
			log.clear();
			EXPECT_EQ(c.result, info_pool_set_int(c.id, -1, c.persistent, value));
			if (c.persistent > 2) {
				EXPECT_EQ("Unknown persistent type 3.\n", log.text());
			}
			EXPECT_EQ(c.result, info_pool_get_int(c.id, -1, &v));
			EXPECT_EQ(c.result ? -7 : value, v);
		}
		EXPECT_EQ(c.result, info_pool_remove(c.id, -1, INFO_POOL_INT));
	}
	// A refused persistence leaves an existing entry's value and flag.
	ASSERT_EQ(0, info_pool_set_int(90, -1, 1, 5));
	EXPECT_EQ(-1, info_pool_set_int(90, -1, 3, 6));
	int32_t v = 0;
	EXPECT_EQ(0, info_pool_get_int(90, -1, &v));
	EXPECT_EQ(5, v);
	ASSERT_EQ(0, write_now());
	EXPECT_EQ(db_file({record(90, 2, -1, 5)}), read_bytes(db));
}

TEST_F(InfoPool, BlobsAreCopiedAndNeverPersistent)
{
	EXPECT_EQ(-1, info_pool_set_blob(30, -1, 1, "abc", 3));
	EXPECT_NE(std::string::npos, log.text().find("Persistent info-pool blobs are not supported!\n"));
	EXPECT_NE(std::string::npos, log.text().find("Can't set unsupported persistent type 3.\n"));
	EXPECT_EQ(-1, info_pool_set_pointer(31, -1, 1, this));
	EXPECT_NE(std::string::npos, log.text().find("Persistent info-pool pointers are not supported!\n"));
	EXPECT_NE(std::string::npos, log.text().find("Can't set unsupported persistent type 5.\n"));

	char source[] = "abc";
	ASSERT_EQ(0, info_pool_set_blob(30, -1, 0, source, 3));
	source[0] = 'z'; // the pool holds its own copy
	void *out = nullptr;
	uint32_t size = 0;
	ASSERT_EQ(0, info_pool_get_blob(30, -1, &out, &size));
	EXPECT_EQ(std::string("abc"), std::string(static_cast<char *>(out), size));
	static_cast<char *>(out)[1] = 'q'; // and so does the caller
	g_free(out);
	ASSERT_EQ(0, info_pool_set_blob(30, -1, 0, "12345", 5));
	ASSERT_EQ(0, info_pool_get_blob(30, -1, &out, &size));
	EXPECT_EQ(std::string("12345"), std::string(static_cast<char *>(out), size));
	g_free(out);
	EXPECT_EQ(-1, info_pool_remove(30, -1, INFO_POOL_INT));
	EXPECT_EQ(0, info_pool_remove(30, -1, INFO_POOL_BLOB));
	EXPECT_EQ(-1, info_pool_get_blob(30, -1, &out, &size));
}

TEST_F(InfoPool, SubStreamsOfAChannelShareEntries)
{
	stream_map_register(1, stream_map_new_dual_short_first);
	ASSERT_EQ(0, info_pool_set_int(40, 0x101, 0, 11));
	int32_t v = 0;
	EXPECT_EQ(0, info_pool_get_int(40, 0x100, &v));
	EXPECT_EQ(11, v);
	EXPECT_EQ(0, info_pool_get_int(40, 0x101, &v));
	EXPECT_EQ(-1, info_pool_get_int(40, 0x200, &v));
}

TEST_F(InfoPool, PublisherAndTimeStamp)
{
	ASSERT_EQ(0, info_pool_set_int_from(77, 50, -1, 1, 3));
	ASSERT_EQ(0, write_now());
	std::vector<uint8_t> f = read_bytes(db);
	ASSERT_EQ(20u + 36u, f.size());
	EXPECT_EQ(77u, f[20 + 16]);
	// Loading does not bring back the source or the time.
	restart();
	ASSERT_EQ(0, info_pool_read_entry(engine));
	ASSERT_EQ(0, write_now());
	EXPECT_EQ(db_file({record(50, 2, -1, 3)}), read_bytes(db));
}

// A full or missing folder: the first failure names the file and the
// reason, later writes (one a frame) wait for the back-off without a try or
// a line, and once the folder takes files again the timer writes the newest
// values without anyone asking.
TEST_F(InfoPool, AFailingStoreIsRetriedUntilItHoldsTheNewestValues)
{
	struct Case {
		const char *name;
		std::function<void()> fail, heal;
		const char *reason;
	} cases[] = {
	    {"full", [] { persist_fault::fail_write = 1; }, [] { persist_fault::fail_write = 0; },
	     "No space left on device"},
	    {"missing",
	     [&] {
		     std::string cmd = "rm -rf '" + path("/etc/dynamic/vistrad") + "'";
		     ASSERT_EQ(0, system(cmd.c_str()));
	     },
	     [&] { make_dir("/etc/dynamic/vistrad"); }, "No such file or directory"},
	};
	FlashClock clock;
	flash_retry_set_backoff(50, 200);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		log.clear();
		ASSERT_EQ(0, info_pool_set_int(3, -1, 1, 1));
		ASSERT_EQ(0, write_now());
		c.fail();
		ASSERT_EQ(0, info_pool_set_int(3, -1, 1, 2));
		EXPECT_EQ(0, write_now()); // handed; its writer's try fails
		std::string first = log.text();
		EXPECT_EQ(1u,
		          occurrences(first, "info pool: could not write " + db + ": " + c.reason +
		                                 "; kept for a retry in 50 ms, then at most every 200 ms\n"))
		    << first;
		int refused = persist_fault::refused;
		for (int frame = 0; frame < 100; frame++)
			EXPECT_EQ(-1, write_now());
		EXPECT_EQ(refused, persist_fault::refused);
		ASSERT_EQ(0, info_pool_set_int(3, -1, 1, 3));
		clock.advance_ms(50);
		EXPECT_EQ(0, write_now()); // the wait is over: a quiet try
		EXPECT_EQ(first, log.text());
		c.heal();
		clock.advance_ms(100);
		EXPECT_TRUE(pump_until([&] { return read_bytes(db) == db_file({record(3, 2, -1, 3)}); }))
		    << log.text();
		EXPECT_TRUE(flash_writers_settle(30000)); // the write's end is told
		EXPECT_EQ(
		    1u, occurrences(log.text(), "info pool: " + db + " written again after 2 failed tries\n"))
		    << log.text();
	}
}

// Values the file holds already are not written again, however often a
// write is asked for; each kind of change is. A stand-in file that any
// write would replace shows whether one came.
TEST_F(InfoPool, OnlyAChangeReachesTheFile)
{
	const std::vector<uint8_t> untouched = {'s', 't', 'a', 'n', 'd', '-', 'i', 'n'};
	ASSERT_EQ(0, info_pool_set_int(3, -1, 1, 1));
	ASSERT_EQ(0, write_now());
	write_bytes(db, untouched);
	for (int frame = 0; frame < 100; frame++) {
		ASSERT_EQ(0, info_pool_set_int(3, -1, 2, 1));     // the same value again
		ASSERT_EQ(0, info_pool_set_int(8, -1, 0, frame)); // a volatile one changes
		ASSERT_EQ(0, write_now());
		ASSERT_EQ(0, changes_now());
	}
	EXPECT_EQ(untouched, read_bytes(db));
	const std::string missing = "<missing>";
	const struct {
		const char *name;
		std::function<void()> change;
		std::vector<uint8_t> file;
	} cases[] = {
	    {"a value", [] { info_pool_set_int(3, -1, 1, 2); }, db_file({record(3, 2, -1, 2)})},
	    {"a new persistent value", [] { info_pool_set_int(4, -1, 1, 7); },
	     db_file({record(3, 2, -1, 2), record(4, 2, -1, 7)})},
	    {"a flag", [] { info_pool_set_int(4, -1, 0, 7); }, db_file({record(3, 2, -1, 2)})},
	    {"the last persistent value going", [] { info_pool_set_int(3, -1, 0, 2); },
	     std::vector<uint8_t>(missing.begin(), missing.end())},
	    {"a persistent value again", [] { info_pool_set_int(3, -1, 1, 2); },
	     db_file({record(3, 2, -1, 2)})},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		write_bytes(db, untouched);
		c.change();
		ASSERT_EQ(0, write_now());
		EXPECT_EQ(c.file, read_bytes(db));
		write_bytes(db, untouched);
		ASSERT_EQ(0, write_now());
		EXPECT_EQ(untouched, read_bytes(db));
	}
}

// A value that changes at every frame reaches the file at most once per
// pace (the back-off's longest wait: 10 s in the daemon): the first change
// at once, the next ones no sooner than the pace after the last write, and
// then the newest. A change left waiting is written by the timer when its
// turn comes, without a frame asking, or by a clean stop. A write asked for
// outright (the day flag's, at a filter move) is not paced.
TEST_F(InfoPool, ChangesAtEveryFrameAreWrittenOncePerPace)
{
	const std::vector<uint8_t> untouched = {'s', 't', 'a', 'n', 'd', '-', 'i', 'n'};
	FlashClock clock;
	for (unsigned pace_ms : {80u, FLASH_RETRY_LONGEST_MS}) {
		SCOPED_TRACE(pace_ms);
		flash_retry_set_backoff(pace_ms, pace_ms);
		const int64_t pace_us = (int64_t)pace_ms * 1000;
		restart();
		ASSERT_EQ(0, info_pool_set_int(3, -1, 1, 0));
		ASSERT_EQ(0, changes_now());
		EXPECT_EQ(db_file({record(3, 2, -1, 0)}), read_bytes(db));
		write_bytes(db, untouched);
		int32_t value = 0;
		for (int frame = 0; frame < 100; frame++) {
			ASSERT_EQ(0, info_pool_set_int(3, -1, 1, ++value));
			ASSERT_EQ(0, changes_now());
		}
		clock.advance_us(pace_us - 1);
		ASSERT_EQ(0, info_pool_set_int(3, -1, 1, ++value));
		ASSERT_EQ(0, changes_now());
		EXPECT_EQ(untouched, read_bytes(db));
		clock.advance_us(1);
		ASSERT_EQ(0, info_pool_set_int(3, -1, 1, ++value));
		ASSERT_EQ(0, changes_now());
		EXPECT_EQ(db_file({record(3, 2, -1, value)}), read_bytes(db));

		ASSERT_EQ(0, info_pool_set_int(3, -1, 1, ++value));
		ASSERT_EQ(0, write_now());
		EXPECT_EQ(db_file({record(3, 2, -1, value)}), read_bytes(db));

		write_bytes(db, untouched);
		ASSERT_EQ(0, info_pool_set_int(3, -1, 1, ++value));
		ASSERT_EQ(0, changes_now());
		EXPECT_EQ(untouched, read_bytes(db));
		if (pace_ms < 1000) { // the timer fires in real time
			clock.advance_us(pace_us);
			EXPECT_TRUE(
			    pump_until([&] { return read_bytes(db) == db_file({record(3, 2, -1, value)}); }));
			ASSERT_EQ(0, info_pool_set_int(3, -1, 1, ++value));
			ASSERT_EQ(0, changes_now());
			EXPECT_NE(db_file({record(3, 2, -1, value)}), read_bytes(db));
		}
		restart();
		EXPECT_EQ(db_file({record(3, 2, -1, value)}), read_bytes(db));
	}
}

// A change held back is written when the daemon stops: one the pace holds,
// and one the back-off of a failed write holds after the store has healed
// (the stop's try is the last, whatever the back-off says).
TEST_F(InfoPool, TheStopWritesAChangeThePaceHolds)
{
	const struct {
		const char *name;
		bool failed_once;
	} cases[] = {{"held by the pace", false}, {"held by the back-off of a healed store", true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		restart();
		log.clear();
		FlashClock clock;
		FlashBackOff pace(10000, 10000);
		ASSERT_EQ(0, info_pool_set_int(3, -1, 1, 1));
		ASSERT_EQ(0, changes_now());
		if (c.failed_once) {
			clock.advance_ms(10000); // the pace's turn: a change is tried at once
			persist_fault::fail_write = 1;
			ASSERT_EQ(0, info_pool_set_int(3, -1, 1, 2));
			ASSERT_EQ(0, changes_now()); // handed; its writer's try fails
			persist_fault::fail_write = 0;
		}
		ASSERT_EQ(0, info_pool_set_int(3, -1, 1, 3));
		changes_now();
		EXPECT_EQ(db_file({record(3, 2, -1, 1)}), read_bytes(db));
		EXPECT_TRUE(flash_writers_stop(5000));
		EXPECT_EQ(db_file({record(3, 2, -1, 3)}), read_bytes(db));
		EXPECT_EQ(0u, occurrences(log.text(), "flash: not written")) << log.text();
	}
}

// While a write of ip.db is held by the flash, what is handed meanwhile
// waits, the newest winning: values set and then none left persistent end
// in the file's removal, after the held write and in one more step.
TEST_F(InfoPool, WhatIsHandedDuringAHeldWriteEndsInOneMoreStepOfTheNewest)
{
	FlushGate gate;
	gate.close();
	ASSERT_EQ(0, info_pool_set_int(3, -1, 1, 1));
	ASSERT_EQ(0, info_pool_write_entry());
	ASSERT_TRUE(gate.reached(1));
	ASSERT_EQ(0, info_pool_set_int(3, -1, 1, 2));
	ASSERT_EQ(0, info_pool_write_entry());
	ASSERT_EQ(0, info_pool_set_int(3, -1, 0, 2));
	ASSERT_EQ(0, info_pool_write_entry());
	EXPECT_EQ("<missing>", read_text(db)); // not renamed yet
	gate.open();
	ASSERT_TRUE(flash_writers_settle(30000));
	EXPECT_EQ(1, gate.begun());
	EXPECT_TRUE(dir_entries(path("/etc/dynamic/vistrad")).empty());
	ASSERT_EQ(0, info_pool_set_int(3, -1, 1, 3));
	ASSERT_EQ(0, write_now());
	EXPECT_EQ(db_file({record(3, 2, -1, 3)}), read_bytes(db));
}

// Steps on two threads write while the store fails and heals, the main loop
// running the retries: the file ends with what each thread set last.
TEST_F(InfoPool, TwoThreadsWriteThroughAnOutage)
{
	flash_retry_set_backoff(5, 20);
	const int rounds = 300;
	std::atomic<int> done{0};
	auto step = [&](uint32_t id) {
		for (int i = 1; i <= rounds; i++) {
			info_pool_set_int(id, -1, 1, i);
			info_pool_write_entry();
		}
		done++;
	};
	std::thread a(step, 3), b(step, 4);
	persist_fault::fail_write = 1;
	pump_until([&] { return done == 2; }, 30000);
	persist_fault::fail_write = 0;
	a.join();
	b.join();
	std::vector<uint8_t> newest = db_file({record(3, 2, -1, rounds), record(4, 2, -1, rounds)});
	EXPECT_TRUE(pump_until([&] { return read_bytes(db) == newest; })) << log.text();
	EXPECT_EQ(std::vector<std::string>{"ip.db"}, dir_entries(path("/etc/dynamic/vistrad")));
}

TEST_F(InfoPool, InitTwiceAndUseWithoutPool)
{
	EXPECT_EQ(-1, info_pool_init());
	info_pool_free();
	int32_t v = 0;
	EXPECT_EQ(-1, info_pool_set_int(1, -1, 0, 1));
	EXPECT_EQ(-1, info_pool_get_int(1, -1, &v));
	ASSERT_EQ(0, info_pool_init());
}

} // namespace
