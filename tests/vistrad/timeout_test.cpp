/*
 * Tests the engine's timeouts against a clock the test sets, covering typed timeouts made for an
 * algo_step, callback timeouts, deadline order, restart and stop, the wait until the next
 * deadline, and dispatch of an expired typed timeout to its step. Each test begins at 100.000000
 * on the fake clock set in SetUp, and a test makes timeouts fire by moving the clock with set_now
 * and then taking the expired ones. The wrappers around GLib's allocator let a test record the
 * blocks taken between count_blocks and blocks_held, so it can check that an engine's whole life
 * gives back all it took.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/control.h"
#include "core/control_timeout.h"
#include "log_capture.h"
#include "platform/platform_vorsalind.h"

// The blocks the daemon's code takes from GLib's allocator (linked with
// --wrap, so calls from this program's own objects come here; GLib's calls
// inside itself do not) and has not given back, while counting: what an
// engine's life leaves is its own, whatever the C library keeps in its
// caches.
namespace
{
// Guards counting and blocks, as the wrappers run on whichever thread allocates.
std::mutex blocks_lock;
bool counting;
// Each held block maps to its size in bytes; blocks_held sums these.
std::map<void *, size_t> blocks;

void *noted(void *block, size_t size)
{
	std::lock_guard<std::mutex> hold(blocks_lock);
	// A null block, as g_malloc gives for size 0, is not recorded.
	if (counting && block)
		blocks[block] = size;
	return block;
}
} // namespace

extern "C" {
void *__real_g_malloc(gsize size);
void *__real_g_malloc0(gsize size);
void *__real_g_malloc_n(gsize n, gsize size);
void *__real_g_malloc0_n(gsize n, gsize size);
void __real_g_free(void *block);

void *__wrap_g_malloc(gsize size)
{
	return noted(__real_g_malloc(size), size);
}
void *__wrap_g_malloc0(gsize size)
{
	return noted(__real_g_malloc0(size), size);
}
void *__wrap_g_malloc_n(gsize n, gsize size)
{
	// The product is recorded, so 4 elements of 8 bytes note 32.
	return noted(__real_g_malloc_n(n, size), n * size);
}
void *__wrap_g_malloc0_n(gsize n, gsize size)
{
	return noted(__real_g_malloc0_n(n, size), n * size);
}
void __wrap_g_free(void *block)
{
	{
		std::lock_guard<std::mutex> hold(blocks_lock);
		// Erased whether or not counting is on; a block taken before counting began is simply
		// absent, and the erase does nothing.
		blocks.erase(block);
	}
	__real_g_free(block);
}
} // extern "C"

namespace
{

// Starts counting the blocks taken from now on.
void count_blocks()
{
	std::lock_guard<std::mutex> hold(blocks_lock);
	// Drops whatever is left from an earlier count, so only blocks taken from now on are held
	// against the test.
	blocks.clear();
	counting = true;
}

// The bytes of the blocks taken since count_blocks and still held; stops
// counting.
size_t blocks_held()
{
	std::lock_guard<std::mutex> hold(blocks_lock);
	counting = false;
	size_t bytes = 0;
	for (const auto &b : blocks)
		bytes += b.second;
	// Cleared so the next count starts empty.
	blocks.clear();
	return bytes;
}

// Read by fake_clock, which SetUp installs, so deadlines and the expired jobs' timestamps follow
// set_now alone.
struct timespec fake_now;

void fake_clock(struct timespec *now)
{
	*now = fake_now;
}

void set_now(time_t sec, long usec)
{
	fake_now.tv_sec = sec;
	// Microseconds become nanoseconds: set_now(100, 250000) gives tv_nsec 250000000.
	fake_now.tv_nsec = usec * 1000;
}

std::vector<std::string> fired;

void note_callback(control *, void *argument, control_timeout *)
{
	// argument is the string given when the callback timeout was made, so fired keeps the order of
	// the callbacks.
	fired.push_back(static_cast<const char *>(argument));
}

struct prodconf_stub {
	int unused;
} conf_stub;

class Timeouts : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		fired.clear();
		// The clock goes in before the engine is made, and TearDown puts back the default with
		// nullptr.
		control_timeout_set_clock(fake_clock);
		set_now(100, 0);
		plat = platform_vorsalind_create(nullptr, reinterpret_cast<prodconf *>(&conf_stub), 1);
		engine = control_new(plat);
		// The step that typed timeouts are created for; TearDown destroys it before it stops the
		// engine.
		owner = algo_step_create(nullptr, nullptr, nullptr, nullptr);
	}
	void TearDown() override
	{
		algo_step_destroy(owner, engine);
		control_stop(engine);
		control_free(engine);
		platform_destroy(plat);
		control_timeout_set_clock(nullptr);
	}
	std::vector<uint32_t> expired_types()
	{
		// Callback timeouts run inside this call and never appear in the list; only typed
		// timeouts' jobs come back.
		GList *list = control_take_expired_timeouts(engine, nullptr);
		std::vector<uint32_t> types;
		for (GList *l = list; l; l = l->next)
			types.push_back(static_cast<control_job *>(l->data)->type);
		g_list_free(list);
		return types;
	}
	LogCapture log;
	struct platform *plat = nullptr;
	control *engine = nullptr;
	algo_step *owner = nullptr;
};

TEST_F(Timeouts, TwentyTypesThenRefusal)
{
	std::vector<control_timeout *> made;
	for (uint32_t i = 0; i < 20; i++) {
		control_timeout *t = control_create_timeout(engine, owner);
		ASSERT_NE(nullptr, t);
		// Types count up from 90, so the twentieth is 109 and a twenty-first is refused.
		EXPECT_EQ(90 + i, t->type);
		EXPECT_EQ(90 + i, t->job.type);
		EXPECT_EQ(0, t->job.stream_id);
		algo_input probe = {90 + i, 5, nullptr};
		// Making a typed timeout also adds its type to the owner step's inputs.
		EXPECT_TRUE(algo_step_has_input(owner, &probe));
		made.push_back(t);
	}
	log.clear();
	EXPECT_EQ(nullptr, control_create_timeout(engine, owner));
	EXPECT_EQ("No more timeout types!\n", log.text(DEBUG_ERROR));

	// This frees type 95, the only free type, so the next create must get it back.
	control_destroy_timeout(made[5], engine);
	EXPECT_EQ(19u, g_list_length(owner->timeouts));
	control_timeout *again = control_create_timeout(engine, owner);
	ASSERT_NE(nullptr, again);
	EXPECT_EQ(95u, again->type);
	// The first and the last type are given back like the others.
	for (size_t i : {0, 19}) {
		control_destroy_timeout(made[i], engine);
		again = control_create_timeout(engine, owner);
		ASSERT_NE(nullptr, again);
		EXPECT_EQ(90u + i, again->type);
	}
}

TEST_F(Timeouts, FireInDeadlineOrder)
{
	control_timeout *a = control_create_timeout(engine, owner);
	control_timeout *b = control_create_timeout(engine, owner);
	control_timeout *c = control_create_callback_timeout(engine, note_callback, (void *)"c");
	control_timestamp ms300 = {0, 300000}, ms100 = {0, 100000}, ms200 = {0, 200000};
	control_start_timeout(engine, a, &ms300);
	control_start_timeout(engine, b, &ms100);
	control_start_timeout(engine, c, &ms200);

	// Deadlines are 100.300000, 100.100000 and 100.200000; at 100.250000 b and c are due, c firing
	// as a callback and b coming back in the list.
	set_now(100, 50000);
	EXPECT_TRUE(expired_types().empty());
	set_now(100, 250000);
	EXPECT_EQ((std::vector<uint32_t>{b->type}), expired_types());
	EXPECT_EQ((std::vector<std::string>{"c"}), fired);
	// The taken job is stamped with the time it was taken, not with its deadline.
	EXPECT_EQ(100, b->job.timestamp.sec);
	EXPECT_EQ(250000, b->job.timestamp.usec);
	set_now(100, 300000);
	EXPECT_EQ((std::vector<uint32_t>{a->type}), expired_types());
	// One-shot: nothing fires again until started again.
	set_now(105, 0);
	EXPECT_TRUE(expired_types().empty());
	control_destroy_timeout(c, engine);
}

TEST_F(Timeouts, ExpiredInOnePassComeLatestDeadlineFirst)
{
	control_timeout *a = control_create_timeout(engine, owner);
	control_timeout *b = control_create_timeout(engine, owner);
	control_timestamp ms10 = {0, 10000}, ms20 = {0, 20000};
	control_start_timeout(engine, b, &ms20);
	control_start_timeout(engine, a, &ms10);
	set_now(101, 0);
	// At 101.000000 both are overdue, and the list puts b (due 100.020000) before a (due
	// 100.010000).
	EXPECT_EQ((std::vector<uint32_t>{b->type, a->type}), expired_types());
}

TEST_F(Timeouts, EqualDeadlinesLatestStartedFirst)
{
	control_timeout *x = control_create_callback_timeout(engine, note_callback, (void *)"x");
	control_timeout *y = control_create_callback_timeout(engine, note_callback, (void *)"y");
	control_timestamp ms5 = {0, 5000};
	control_start_timeout(engine, x, &ms5);
	control_start_timeout(engine, y, &ms5);
	// Both are due at 100.005000, and y, started second, fires first.
	set_now(100, 5000);
	expired_types();
	EXPECT_EQ((std::vector<std::string>{"y", "x"}), fired);
	control_destroy_timeout(x, engine);
	control_destroy_timeout(y, engine);
}

TEST_F(Timeouts, RestartMovesTheDeadlineAndFiresOnce)
{
	control_timeout *t = control_create_callback_timeout(engine, note_callback, (void *)"t");
	control_timestamp ms100 = {0, 100000};
	control_start_timeout(engine, t, &ms100);
	set_now(100, 90000);
	control_start_timeout(engine, t, nullptr); // keeps the interval: due at 100.190000
	set_now(100, 150000);
	expired_types();
	EXPECT_TRUE(fired.empty());
	set_now(100, 190000);
	expired_types();
	// A second take fires nothing, since the timeout is one-shot.
	expired_types();
	EXPECT_EQ(1u, fired.size());
	control_start_timeout(engine, t, nullptr);
	// Stopping a restarted timeout cancels it, so even at 200.000000 nothing fires.
	control_stop_timeout(engine, t);
	set_now(200, 0);
	expired_types();
	EXPECT_EQ(1u, fired.size());
	control_destroy_timeout(t, engine);
}

struct WaitCase {
	control_timestamp interval;
	long advance_usec;
	int result;
	control_timestamp wait;
};

TEST_F(Timeouts, NextTimeoutTable)
{
	control_timestamp wait = {};
	// With nothing pending the engine still reports a one-second wait.
	EXPECT_EQ(1, control_next_timeout(engine, &wait));
	EXPECT_EQ(1, wait.sec);
	EXPECT_EQ(0, wait.usec);

	// Each row starts an interval at 100.700000, advances the clock and expects the result and
	// wait; for example 0.9 s is due at 101.600000, and at 101.000000 the wait is 0.6 s.
	const WaitCase cases[] = {
	    {{0, 0}, 0, 0, {0, 0}},
	    {{0, 500000}, 0, 1, {0, 500000}},
	    {{0, 500000}, 200000, 1, {0, 300000}},
	    {{0, 900000}, 300000, 1, {0, 600000}}, // crosses a second boundary
	    {{1, 0}, 0, 1, {1, 0}},
	    {{1, 1}, 0, 1, {1, 0}}, // never more than a second
	    {{1, 500000}, 0, 1, {1, 0}},
	    {{2, 0}, 0, 1, {1, 0}},
	    {{3, 0}, 0, 1, {1, 0}},
	    {{0, 2500000}, 2000000, 1, {0, 500000}}, // a long interval in microseconds
	    {{0, 100}, 100, 0, {0, 0}},
	    {{0, 100}, 1000, 0, {0, 0}},
	};
	for (const auto &c : cases) {
		set_now(100, 700000);
		control_timeout *t = control_create_callback_timeout(engine, note_callback, (void *)"w");
		control_start_timeout(engine, t, &c.interval);
		long usec = 700000 + c.advance_usec;
		// Splits the microseconds, so 700000 + 2000000 gives 102.700000.
		set_now(100 + usec / 1000000, usec % 1000000);
		// Set to -1 so that a wait left unwritten cannot pass as a real value.
		wait = {-1, -1};
		EXPECT_EQ(c.result, control_next_timeout(engine, &wait))
		    << c.interval.sec << "." << c.interval.usec;
		if (c.result == 1) {
			EXPECT_EQ(c.wait.sec, wait.sec) << c.interval.sec << "." << c.interval.usec;
			EXPECT_EQ(c.wait.usec, wait.usec) << c.interval.sec << "." << c.interval.usec;
		}
		// Whatever the interval, the stored deadline keeps usec below a second.
		EXPECT_LT(t->deadline.usec, 1000000);
		control_destroy_timeout(t, engine);
	}
}

TEST_F(Timeouts, LongIntervalGivesANormalisedDeadline)
{
	control_timeout *t = control_create_callback_timeout(engine, note_callback, (void *)"n");
	set_now(100, 900000);
	control_timestamp iv = {1, 3250000};
	control_start_timeout(engine, t, &iv);
	// 100.900000 + 1 s + 3.25 s = 105.150000.
	EXPECT_EQ(105, t->deadline.sec);
	EXPECT_EQ(150000, t->deadline.usec);
	control_destroy_timeout(t, engine);
}

int note_typed(algo_step *, control *engine)
{
	// The job being dispatched, here the expired timeout's own job.
	control_job *job = control_get_input(engine);
	fired.push_back("typed:" + std::to_string(job->type) + "/" + std::to_string(job->stream_id));
	return 0;
}

TEST_F(Timeouts, TypedTimeoutReachesItsStepThroughDispatch)
{
	algo_step *s = algo_step_create_stream_id(256, nullptr, note_typed, nullptr, nullptr);
	control_timeout *t = control_create_timeout(engine, s);
	// The job carries the step's stream id 256, which note_typed records.
	t->job.stream_id = 256;
	algo_group *g = algo_group_create(nullptr);
	algo_group_insert(g, s);
	control_add_group(engine, g);
	control_timestamp ms1 = {0, 1000};
	control_start_timeout(engine, t, &ms1);
	set_now(100, 1000);
	GList *list = control_take_expired_timeouts(engine, nullptr);
	for (GList *l = list; l; l = l->next)
		control_queue_job(engine, static_cast<control_job *>(l->data));
	g_list_free(list);
	control_dispatch(engine, nullptr);
	EXPECT_EQ((std::vector<std::string>{"typed:" + std::to_string(t->type) + "/256"}), fired);
	// A pending callback timeout left at stop is destroyed with the engine:
	// a whole engine life with one gives back all it took.
	count_blocks();
	// Only this second engine's life is counted, since counting began after the first engine was
	// made.
	control *other = control_new(plat);
	control_timeout *left = control_create_callback_timeout(other, note_callback, (void *)"left");
	control_start_timeout(other, left, &ms1);
	control_stop(other);
	control_free(other);
	EXPECT_EQ(0u, blocks_held());
}

} // namespace

// Steps measure elapsed time with control_get_timestamp: it must read the
// same clock as the deadlines, or a stepped clock drifts from their view.
TEST_F(Timeouts, TimestampReadsTheInjectedClock)
{
	// A time far from SetUp's 100 s, so the read cannot match by chance.
	set_now(4242, 123456);
	control_timestamp ts = {};
	control_get_timestamp(&ts);
	EXPECT_EQ(4242, ts.sec);
	EXPECT_EQ(123456, ts.usec);
}
