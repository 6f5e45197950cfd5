/*
 * Tests the control engine: how inputs match by type and stream id, how steps and groups are
 * built, and how queued jobs reach their steps' run functions and are then released. The Engine
 * fixture makes a platform and an engine for each test, then stops and frees them. Its helpers
 * build labelled steps, groups with an optional owner, and jobs whose release is recorded. Run and
 * release callbacks append to the shared trace, so each test checks call order by comparing trace
 * with an expected list. Some tests queue, enable or read the head from a second thread while the
 * main thread dispatches.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/control.h"
#include "heap_in_use.h"
#include "log_capture.h"
#include "platform/platform_vorsalind.h"

namespace
{

// Shared by every callback and cleared in SetUp. Runs append "label:type/stream" and releases
// append "release:type", so a whole dispatch reads as one list.
std::vector<std::string> trace;
// Labels used in trace. record_run reads this with operator[], so a step that was never labelled
// logs an empty name instead of failing.
std::map<const algo_step *, std::string> names;

// The default run function. It reads the job under dispatch through control_get_input and logs it,
// e.g. "a3:42/256" for step a3 and job 42/256. It always returns 0.
int record_run(algo_step *step, control *engine)
{
	control_job *job = control_get_input(engine);
	trace.push_back(names[step] + ":" + std::to_string(job->type) + "/" + std::to_string(job->stream_id));
	return 0;
}

// Every fixture job releases through this, so trace shows where each job's dispatch ends relative
// to its steps' runs.
void record_release(control_job *job)
{
	trace.push_back("release:" + std::to_string(job->type));
}

struct prodconf_stub {
	int unused;
} conf_stub;

class Engine : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// Clearing both globals keeps one test's trace and labels out of the next test.
		trace.clear();
		names.clear();
		plat = platform_vorsalind_create(nullptr, reinterpret_cast<prodconf *>(&conf_stub), 1);
		engine = control_new(plat);
		ASSERT_NE(nullptr, engine);
	}
	void TearDown() override
	{
		// The engine is stopped before it is freed, and the platform it was created from is
		// destroyed last. InitOnceAndStopDestroysSteps shows that the stop is where step destroy
		// functions run.
		control_stop(engine);
		control_free(engine);
		platform_destroy(plat);
	}
	// Creates a step with only a run function, then adds each (type, stream id) pair. A pair that
	// matches an input already on the step is not added again, and type 173 is refused with a log
	// line.
	algo_step *step(const std::string &name, std::vector<std::pair<uint32_t, int32_t>> inputs,
	                algo_step_fn run = record_run)
	{
		algo_step *s = algo_step_create(nullptr, run, nullptr, nullptr);
		for (auto &in : inputs)
			algo_step_add_input_stream_id(s, in.first, in.second);
		names[s] = name;
		return s;
	}
	algo_group *group(std::vector<algo_step *> steps, uint32_t owner = 0)
	{
		// Owner 0 means no owner record, so the group gets nullptr. Any other owner goes into a
		// heap-allocated uint32_t that is handed to algo_group_create.
		uint32_t *owner_record = nullptr;
		if (owner) {
			owner_record = g_new(uint32_t, 1);
			*owner_record = owner;
		}
		algo_group *g = algo_group_create(owner_record);
		for (algo_step *s : steps)
			algo_group_insert(g, s);
		return g;
	}
	control_job job(uint32_t type, int32_t stream_id)
	{
		// Zero-initialised so that queued starts at 0. Setting release makes every dispatched or
		// refused-but-released job visible in trace.
		control_job j = {};
		j.type = type;
		j.stream_id = stream_id;
		j.release = record_release;
		return j;
	}
	LogCapture log;
	struct platform *plat = nullptr;
	control *engine = nullptr;
};

// A stream id of -1 on either side matches any stream of the same type. Otherwise type and stream
// id must both be equal, so 42/256 vs 42/0 fails, and 42/-1 vs 43/-1 fails on type.
TEST(AlgoInput, MatchingRule)
{
	struct {
		algo_input input, probe;
		int match;
	} cases[] = {
	    {{42, -1, nullptr}, {42, 256, nullptr}, 1},  {{42, 256, nullptr}, {42, -1, nullptr}, 1},
	    {{42, 256, nullptr}, {42, 256, nullptr}, 1}, {{42, 256, nullptr}, {42, 0, nullptr}, 0},
	    {{42, -1, nullptr}, {43, -1, nullptr}, 0},   {{42, 0, nullptr}, {42, 1, nullptr}, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.match, algo_input_match(&c.input, &c.probe))
		    << c.input.type << "/" << c.input.stream_id << " vs " << c.probe.type << "/"
		    << c.probe.stream_id;
}

TEST(AlgoInput, AddingAMatchingInputAddsNothing)
{
	algo_step *a = algo_step_create(nullptr, nullptr, nullptr, nullptr);
	algo_step_add_input_stream_id(a, 42, -1);
	algo_step_add_input_stream_id(a, 42, 256);
	EXPECT_EQ(1u, g_list_length(a->inputs));
	// For b: 42/256 is added. 42/-1 matches it through the -1, so it is dropped. 42/0 matches
	// neither, so it is added, giving two inputs.
	algo_step *b = algo_step_create(nullptr, nullptr, nullptr, nullptr);
	algo_step_add_input_stream_id(b, 42, 256);
	algo_step_add_input_stream_id(b, 42, -1);
	algo_step_add_input_stream_id(b, 42, 0);
	EXPECT_EQ(2u, g_list_length(b->inputs));
	// Outputs are not deduplicated: adding 154 twice gives a list of two.
	algo_step_add_output(b, 154);
	algo_step_add_output(b, 154);
	EXPECT_EQ(2u, g_list_length(b->outputs));
	// Each created step takes a larger global_id than the one created before it.
	EXPECT_GT(b->global_id, a->global_id);
	algo_step_destroy(a, nullptr);
	algo_step_destroy(b, nullptr);
}

TEST(AlgoInput, FindGivesTheFirstMatchingInputInListOrder)
{
	algo_step *s = algo_step_create(nullptr, nullptr, nullptr, nullptr);
	algo_step_add_input_stream_id(s, 42, 0);
	algo_step_add_input_stream_id(s, 154, -1);
	algo_step_add_input_stream_id(s, 42, 256);
	// A record added this way is returned as given and appended, so it sits at index 3 of the
	// list.
	algo_input *record = g_new(algo_input, 1);
	*record = {43, 5, nullptr};
	ASSERT_EQ(record, algo_step_add_input_record(s, record));
	auto input = [&](int i) { return static_cast<algo_input *>(g_list_nth_data(s->inputs, i)); };
	// Lookup returns the first match in list order. Probe 42/-1 hits input(0), 42/0, before
	// input(2). Probe 154/7 hits input(1) through its -1 stream id.
	const struct {
		algo_input probe;
		algo_input *found;
	} cases[] = {
	    {{42, 0, nullptr}, input(0)}, {{42, 256, nullptr}, input(2)}, {{42, -1, nullptr}, input(0)},
	    {{42, 1, nullptr}, nullptr},  {{154, 7, nullptr}, input(1)},  {{43, 5, nullptr}, record},
	    {{43, -1, nullptr}, record},  {{43, 6, nullptr}, nullptr},    {{99, -1, nullptr}, nullptr},
	    {{0, -1, nullptr}, nullptr},  {{173, -1, nullptr}, nullptr},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.found, algo_step_find_input(s, &c.probe))
		    << c.probe.type << "/" << c.probe.stream_id;
	const algo_input any = {42, -1, nullptr};
	// A null step or a step with no inputs both give nullptr.
	EXPECT_EQ(nullptr, algo_step_find_input(nullptr, &any));
	algo_step *none = algo_step_create(nullptr, nullptr, nullptr, nullptr);
	EXPECT_EQ(nullptr, algo_step_find_input(none, &any));
	algo_step_destroy(s, nullptr);
	algo_step_destroy(none, nullptr);
}

TEST(AlgoStep, SharedLocalDataFreedWithTheLastStep)
{
	// The block's first word counts the steps sharing it: three creates give 3, two destroys leave
	// 1. The heap shrinks by at least the block's size only after the last destroy.
	const size_t size = 64 * 1024; // well above a step record, below the mmap threshold
	uint32_t *block = static_cast<uint32_t *>(g_malloc0(size));
	algo_step *s[3];
	for (auto &p : s)
		p = algo_step_create(nullptr, nullptr, nullptr, block);
	EXPECT_EQ(3u, *block);
	size_t before = heap_in_use();
	algo_step_destroy(s[0], nullptr);
	algo_step_destroy(s[1], nullptr);
	EXPECT_EQ(1u, *block);
	EXPECT_LT(before - heap_in_use(), size); // the block is still there
	EXPECT_EQ(block, algo_step_get_local_data(s[2]));
	algo_step_destroy(s[2], nullptr);
	EXPECT_GE(before - heap_in_use(), size);
}

// Job 42/-1 matches a3, a2 and a1 (last inserted first) and then b1; step other listens only to
// 154. Job 42/256 skips a2, whose stream is 0. Job 154/0 runs other before b1 for the same
// reverse-insertion reason.
TEST_F(Engine, DispatchOrderAcrossGroupsAndSteps)
{
	algo_step *a1 = step("a1", {{42, -1}});
	algo_step *a2 = step("a2", {{42, 0}});
	algo_step *a3 = step("a3", {{42, 256}});
	algo_step *b1 = step("b1", {{42, -1}, {154, -1}});
	algo_step *other = step("other", {{154, -1}});
	control_add_group(engine, group({a1, a2, a3}));
	control_add_group(engine, group({b1, other}));

	control_job all = job(42, -1);
	control_job ch1 = job(42, 256);
	control_job stats = job(154, 0);
	EXPECT_EQ(0, control_dispatch(engine, &all));
	EXPECT_EQ(0, control_dispatch(engine, &ch1));
	EXPECT_EQ(0, control_dispatch(engine, &stats));
	std::vector<std::string> expected = {
	    // The last inserted step of a group runs first; groups in the order added.
	    "a3:42/-1",  "a2:42/-1",  "a1:42/-1",   "b1:42/-1",    "release:42", "a3:42/256",
	    "a1:42/256", "b1:42/256", "release:42", "other:154/0", "b1:154/0",   "release:154",
	};
	EXPECT_EQ(expected, trace);
	// After dispatch the job's queued flag is back to 0.
	EXPECT_EQ(0u, all.queued);
}

// A disabled step and a step with no run function are both skipped, but the job is still released.
// Re-enabling the step makes it run on the next dispatch.
TEST_F(Engine, SkippedStepsAndTypeZero)
{
	algo_step *disabled = step("disabled", {{42, -1}});
	algo_step *no_run = step("norun", {{42, -1}}, nullptr);
	algo_step *zero = step("zero", {{0, -1}});
	algo_step_set_enabled(disabled, 0);
	control_add_group(engine, group({disabled, no_run, zero}));
	control_job j = job(42, -1);
	control_job nothing = job(0, -1);
	control_dispatch(engine, &j);
	// Queueing a type-0 job returns 0 but releases it at once: trace gains "release:0" with no
	// dispatch call, and step zero never runs.
	EXPECT_EQ(0, control_queue_job(engine, &nothing));
	EXPECT_EQ(nullptr, control_get_input(engine));
	EXPECT_EQ((std::vector<std::string>{"release:42", "release:0"}), trace);

	algo_step_set_enabled(disabled, 1);
	trace.clear();
	control_dispatch(engine, &j);
	EXPECT_EQ((std::vector<std::string>{"disabled:42/-1", "release:42"}), trace);
}

TEST_F(Engine, StepWithTwoInputsOfOneTypeRunsTwice)
{
	// Both inputs, 42/0 and 42/256, match job 42/-1, so the step runs once for each input before
	// the single release.
	control_add_group(engine, group({step("twice", {{42, 0}, {42, 256}})}));
	control_job j = job(42, -1);
	control_dispatch(engine, &j);
	EXPECT_EQ((std::vector<std::string>{"twice:42/-1", "twice:42/-1", "release:42"}), trace);
}

TEST_F(Engine, AStepOnTwoStreamsOfOneTypeRunsForEachListing)
{
	// Listed once per input: each listing runs when any input matches.
	const std::pair<int32_t, int> cases[] = {{-1, 2}, {0, 2}, {256, 2}, {7, 0}};
	control_add_group(engine, group({step("pair", {{42, 0}, {42, 256}})}));
	// Streams -1, 0 and 256 each match one of the step's inputs and give two runs plus a release.
	// Stream 7 matches neither input and yields only the release.
	for (const auto &[stream, runs] : cases) {
		trace.clear();
		control_job j = job(42, stream);
		control_dispatch(engine, &j);
		EXPECT_EQ(static_cast<size_t>(runs) + 1, trace.size()) << stream;
	}
}

// The record being dispatched, as another thread sees it from a step.
control_job *seen_elsewhere;

// Reads the head from a freshly started thread while the step runs. The record under dispatch must
// be visible there, not just on the dispatching thread.
int look_from_another_thread(algo_step *step, control *engine)
{
	record_run(step, engine);
	std::thread([engine] { seen_elsewhere = control_get_input(engine); }).join();
	return 0;
}

TEST_F(Engine, OtherThreadsSeeTheRecordBeingDispatchedAsTheHead)
{
	control_add_group(engine, group({step("look", {{42, -1}}, look_from_another_thread)}));
	control_job j = job(42, -1);
	control_dispatch(engine, &j);
	EXPECT_EQ(&j, seen_elsewhere);
	EXPECT_EQ(nullptr, control_get_input(engine));
	// Queued from another thread while the main thread dispatches: every
	// record is dispatched once, and the head read elsewhere is always
	// one of them.
	std::vector<control_job> records(200);
	for (control_job &r : records)
		r = job(43, -1);
	std::atomic<bool> done{false};
	// Type 43 has no listener in the group, so each of the 200 records shows up only as
	// "release:43". Between queueing calls the head is either null or one of these records.
	std::thread producer([&] {
		for (control_job &r : records) {
			control_queue_job(engine, &r);
			control_job *head = control_get_input(engine);
			EXPECT_TRUE(head == nullptr || (head >= &records.front() && head <= &records.back()));
		}
		done = true;
	});
	size_t released = 0;
	// Dispatching with nullptr only drains the queue. The loop keeps going until the producer has
	// finished and all 200 releases are counted, so a record queued late is still picked up.
	while (!done || released < records.size()) {
		control_dispatch(engine, nullptr);
		released = static_cast<size_t>(std::count(trace.begin(), trace.end(), "release:43"));
	}
	producer.join();
	EXPECT_EQ(records.size(), released);
}

control_job follow_up;

// Queues the global follow_up from inside a run. It is global because the queue keeps the record's
// address after this call returns.
int queue_follow_up(algo_step *step, control *engine)
{
	record_run(step, engine);
	follow_up = {};
	follow_up.type = 154;
	follow_up.stream_id = 3;
	follow_up.release = record_release;
	control_queue_job(engine, &follow_up);
	return 0;
}

// producer runs first (last inserted) and queues 154/3. That job is dispatched to consumer within
// the same control_dispatch call, after 42's release.
TEST_F(Engine, RecordsQueuedDuringDispatchFollowInTheSameCall)
{
	control_add_group(
	    engine, group({step("consumer", {{154, -1}}), step("producer", {{42, -1}}, queue_follow_up)}));
	control_job j = job(42, -1);
	control_dispatch(engine, &j);
	EXPECT_EQ((std::vector<std::string>{"producer:42/-1", "release:42", "consumer:154/3", "release:154"}),
	          trace);
}

// Null engines and jobs give -1 or nullptr. Type 173 is refused by the queue without setting
// queued, and as an input it leaves the step with no inputs.
TEST_F(Engine, NullArgumentsAndUnknownTypes)
{
	EXPECT_EQ(nullptr, control_new(nullptr));
	EXPECT_EQ(-1, control_queue_job(nullptr, nullptr));
	EXPECT_EQ(-1, control_queue_job(engine, nullptr));
	EXPECT_EQ(-1, control_dispatch(nullptr, nullptr));
	EXPECT_EQ(-1, control_add_group(engine, nullptr));
	EXPECT_EQ(nullptr, control_get_input(nullptr));
	EXPECT_EQ(nullptr, control_get_platform(nullptr));
	EXPECT_EQ(plat, control_get_platform(engine));
	control_job bad = job(173, -1);
	EXPECT_EQ(-1, control_queue_job(engine, &bad));
	EXPECT_EQ(0u, bad.queued);
	algo_step *s = step("s", {{173, -1}});
	EXPECT_EQ(nullptr, s->inputs);
	algo_step_destroy(s, engine);
}

// Data types are 0 to 172: the last one is indexed, counted, queued and
// dispatched like any other; 173 is refused wherever a caller names it.
TEST_F(Engine, DataTypeEdges)
{
	// Each pass builds its own consumer and producer for the type. For 173 both additions are
	// refused, so the consumer has nothing to need and nothing is queued.
	for (uint32_t type : {172u, 173u}) {
		SCOPED_TRACE(type);
		const bool valid = type == 172;
		trace.clear();
		log.clear();
		algo_step *consumer = step("c", {{type, -1}});
		algo_step *producer = step("p", {});
		algo_step_add_output(producer, type);
		EXPECT_EQ(valid, consumer->inputs != nullptr);
		EXPECT_EQ(valid, producer->outputs != nullptr);
		const std::string refused = " data type 173 does not exist\n";
		EXPECT_EQ(valid ? "" : "algo_step_add_input:" + refused + "algo_step_add_output:" + refused,
		          log.text());
		// The group's owner is the type itself, so control_remove_groups_of_owner at the end of
		// the pass removes this pass's group before the next pass.
		control_add_group(engine, group({consumer}, type));
		// Counts the needed types that nothing produces: 1 for 172 before it is marked, and 0 for
		// 173 because its input was never added.
		EXPECT_EQ(valid ? 1 : 0, control_check_produced(engine));
		EXPECT_EQ(0, control_mark_produced(engine, type));
		EXPECT_EQ(0, control_check_produced(engine));
		control_job j = job(type, 5);
		EXPECT_EQ(valid ? 0 : -1, control_queue_job(engine, &j));
		EXPECT_EQ(0, control_dispatch(engine, nullptr));
		const std::vector<std::string> dispatched = {"c:172/5", "release:172"};
		EXPECT_EQ(valid ? dispatched : std::vector<std::string>(), trace);
		control_remove_groups_of_owner(engine, type);
		algo_step_destroy(producer, engine);
	}
}

TEST_F(Engine, ProducerAccounting)
{
	algo_step *consumer = step("c", {{154, -1}, {162, -1}, {42, -1}});
	algo_step *producer = step("p", {});
	algo_step_add_output(producer, 162);
	control_add_group(engine, group({consumer, producer}));
	log.clear();
	// Consumer needs 154, 162 and 42, and only 162 is produced. That leaves 2 missing, logged in
	// ascending type order.
	EXPECT_EQ(2, control_check_produced(engine));
	std::string expected = "Data type 42 is needed by AS " + std::to_string(consumer->global_id) +
	                       ", but not produced\nData type 154 is needed by AS " +
	                       std::to_string(consumer->global_id) + ", but not produced\n";
	EXPECT_EQ(expected, log.text());
	// The first argument is the count of types that follow: 42 and 0.
	control_mark_produced_list(engine, 2, 42u, 0u);
	control_mark_produced(engine, 154);
	EXPECT_EQ(0, control_check_produced(engine));
	EXPECT_EQ(-1, control_check_produced(nullptr));
}

TEST_F(Engine, GroupsOfOwner)
{
	algo_step *kept = step("kept", {{42, -1}});
	algo_step *gone = step("gone", {{42, -1}});
	algo_group *g1 = group({kept}, 7);
	algo_group *g2 = group({gone}, 9);
	// g3's step listens only to stream 0, so it would not run for job 42/-1 even if its group
	// stayed.
	algo_group *g3 = group({step("gone2", {{42, 0}})}, 9);
	control_add_group(engine, g1);
	control_add_group(engine, g2);
	control_add_group(engine, g3);
	EXPECT_EQ(g2, control_find_group(engine, g2->global_id));
	GList *owned = control_get_groups_of_owner(engine, 9);
	EXPECT_EQ(2u, g_list_length(owned));
	g_list_free(owned);
	EXPECT_EQ(nullptr, control_get_groups_of_owner(engine, 8));
	EXPECT_EQ(1, control_has_group_of_owner(engine, 9));

	control_remove_groups_of_owner(engine, 9);
	EXPECT_EQ(0, control_has_group_of_owner(engine, 9));
	EXPECT_EQ(1, control_has_group_of_owner(engine, 7));
	// Removed before initialisation: nothing of them is initialised or run.
	control_init_groups(engine);
	control_job j = job(42, -1);
	control_dispatch(engine, &j);
	EXPECT_EQ((std::vector<std::string>{"kept:42/-1", "release:42"}), trace);

	// Disabling g1 by id returns 0, and an unknown id returns -1. The disabled group's step then
	// skips the job, which is still released.
	EXPECT_EQ(0, control_enable_group_by_id(engine, g1->global_id, 0));
	EXPECT_EQ(-1, control_enable_group_by_id(engine, 12345, 0));
	trace.clear();
	control_dispatch(engine, &j);
	EXPECT_EQ((std::vector<std::string>{"release:42"}), trace);
}

// A group looked up by id on one thread while another removes it: the
// look-up and the change happen under one lock, so the removed group is never
// touched (the sanitizer build sees any access to a freed group).
TEST_F(Engine, EnableByIdWhileTheGroupIsRemoved)
{
	std::atomic<uint32_t> current{0};
	std::atomic<bool> done{false};
	// Loops on the latest id until done. Each id names a group that the main loop may already have
	// removed.
	std::thread enabler([&] {
		while (!done.load())
			control_enable_group_by_id(engine, current.load(), 0);
	});
	// Each round adds a group of two steps with owner 5, publishes its id to the enabler, and
	// removes it.
	for (int i = 0; i < 3000; i++) {
		algo_group *g = group({step("s", {{42, -1}}), step("t", {{43, -1}})}, 5);
		control_add_group(engine, g);
		current = g->global_id;
		control_remove_groups_of_owner(engine, 5);
	}
	done = true;
	enabler.join();
	EXPECT_EQ(0, control_has_group_of_owner(engine, 5));
}

// Returns -1, yet the trace shows init also runs for the other step: one step's failing init does
// not stop the rest.
int count_init(algo_step *step, control *)
{
	trace.push_back("init:" + names[step]);
	return -1;
}

int note_destroy(algo_step *step, control *)
{
	trace.push_back("destroy:" + names[step]);
	return 0;
}

TEST_F(Engine, InitOnceAndStopDestroysSteps)
{
	algo_step *a = algo_step_create(count_init, nullptr, note_destroy, nullptr);
	algo_step *b = algo_step_create(count_init, nullptr, note_destroy, nullptr);
	names[a] = "a";
	names[b] = "b";
	control_add_group(engine, group({a, b}));
	// The second call adds no init lines, so each step is initialised once. Inits run in reverse
	// insertion order, as dispatch does.
	control_init_groups(engine);
	control_init_groups(engine);
	control_stop_groups(engine);
	// control_stop_groups sets stopped but destroys nothing. The destroy lines come only from
	// control_stop, again last inserted first.
	EXPECT_EQ(1, a->stopped);
	control_stop(engine);
	EXPECT_EQ((std::vector<std::string>{"init:b", "init:a", "destroy:b", "destroy:a"}), trace);
}

TEST_F(Engine, ActivateInput)
{
	algo_step *s = step("s", {{42, -1}, {153, -1}});
	control_add_group(engine, group({s}));
	log.clear();
	EXPECT_EQ(0, control_activate_input(engine, s, 42));
	// Input 153 registered with stream -1 gives -3 when asked for stream 0. Type 154 is not on the
	// step, so it gives -1 and a log line naming the step's global_id.
	EXPECT_EQ(-3, control_activate_input_stream_id(engine, s, 153, 0, nullptr));
	EXPECT_EQ(-1, control_activate_input(engine, s, 154));
	EXPECT_EQ("Tried to activate input 154 not registered for the step " + std::to_string(s->global_id) +
	              "\n",
	          log.text());
}

TEST_F(Engine, QueueingAQueuedRecordAborts)
{
	control_job j = job(42, -1);
	// Inside the death test, stdout is pointed at stderr and debug output is reset to send errors
	// to fd 2. That puts the abort message on stderr, where EXPECT_DEATH matches it. The second
	// queueing of the same record aborts.
	EXPECT_DEATH(
	    {
		    dup2(2, 1);
		    debug_output_free();
		    debug_output_set_sinks(DEBUG_ERROR, DEBUG_OUTPUT_SINK_FD, 2);
		    control_queue_job(engine, &j);
		    control_queue_job(engine, &j);
	    },
	    "Data of type 42 enqueued twice!\nCRASH!!!");
}

TEST_F(Engine, FramesCount)
{
	// Counts accumulate, 3 + 2 = 5. The timestamp fields, preset to -1, must be overwritten with a
	// non-negative second and a microsecond below one million.
	control_count_frames(engine, 3);
	control_count_frames(engine, 2);
	EXPECT_EQ(5u, control_get_frame_count(engine));
	control_timestamp ts = {-1, -1};
	control_get_timestamp(&ts);
	EXPECT_GE(ts.sec, 0);
	EXPECT_GE(ts.usec, 0);
	EXPECT_LT(ts.usec, 1000000);
}

} // namespace
