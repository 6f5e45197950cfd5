// The frame road: the simulated frame tick through the platform's input
// sources and statistics pool to a step of the control engine. The camera
// library is replaced at link time (--wrap) by the fake below, so each test
// says whether the 3A runs and whether a statistics fetch succeeds; as in the
// camera, the 3A runs only while the video input's video does.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/control.h"
#include "log_capture.h"
#include "platform/frame_source.h"
#include "platform/input_source.h"
#include "platform/platform_vorsalind.h"
#include "platform/videoinput.h"
#include "simsoc.h"
#include "simsoc_video.h"
#include "simsoc_vin.h"

namespace
{

// The state the wrapped library calls read and count. Each FrameRoad start resets it and sets fill
// to 0x5a.
struct FakeLibcl {
	int started = 1;
	bool started_fails = false;
	bool stats_fail = false;
	int stats_calls = 0;
	int stats_all_calls = 0;
	int deinit_calls = 0;
	uint8_t fill = 0;
} fake;

} // namespace

// Reports the 3A as started only while fake.started is set and at least one simulated input's
// video is running.
extern "C" int __wrap_libcl_get_aaa_started(uint32_t *started)
{
	// A failed call's answer is not to be believed, whatever it wrote.
	if (fake.started_fails) {
		*started = 1;
		return -1;
	}
	bool video = false;
	for (unsigned v = 0; v < SIMSOC_VIN_INPUTS; v++)
		video = video || simsoc_video_running(v);
	*started = (uint32_t)(fake.started && video);
	return 0;
}

// Fills only the first LIBCL_STATS_WRITTEN bytes, so consume can check that the byte after them
// and the other channels' blocks stay zero.
static int fake_fill(libcl_stats *stats)
{
	if (fake.stats_fail)
		return -1;
	memset(stats, fake.fill, LIBCL_STATS_WRITTEN);
	return 0;
}

// The single-channel fetch: only channel 0 succeeds, and each call is counted whether it fails or
// not.
extern "C" int __wrap_libcl_get_stats(int channel, libcl_stats *stats, uint32_t)
{
	fake.stats_calls++;
	return channel == 0 ? fake_fill(stats) : -1;
}

// The all-channels fetch, chosen with two channels, as FailedFetchIsRecycled shows.
extern "C" int __wrap_libcl_get_stats_all(libcl_stats *stats, uint32_t)
{
	fake.stats_all_calls++;
	return fake_fill(stats);
}

// Counted so tests see when the platform shuts the library down after a failure or on destroy.
extern "C" void __wrap_libcl_deinit(void)
{
	fake.deinit_calls++;
}

namespace
{

const char vin0[] = "/proc/vorsalind/vin0_idsp";
const char vin1[] = "/proc/vorsalind/vin1_idsp";
const char plug_path[] = "/proc/vorsalind/plug_event";

struct prodconf_stub {
	int unused;
} conf_stub;

// Hands the platform this object's address, cast to prodconf.
prodconf *conf()
{
	return reinterpret_cast<prodconf *>(&conf_stub);
}

// What the consuming step saw.
struct Seen {
	// The type of each job in the order consumed.
	std::vector<uint32_t> types;
	// Job addresses, to show the same pool record comes back each tick.
	std::vector<const void *> records;
	// Copies of each header as it was when consumed.
	std::vector<control_job> headers;
	// Stats records whose channel 0 block carries the fill up to LIBCL_STATS_WRITTEN and whose
	// three later blocks are all zero.
	int blocks_ok = 0;
};
Seen seen;

// The only step in the engine. It records every job it gets and checks the stats blocks.
int consume(algo_step *, control *engine)
{
	control_job *job = control_get_input(engine);
	seen.types.push_back(job->type);
	seen.records.push_back(job);
	seen.headers.push_back(*job);
	if (job->type == PLATFORM_DATA_SOC_STATS) {
		auto *record = reinterpret_cast<platform_soc_stats *>(job);
		const uint8_t *block0 = reinterpret_cast<const uint8_t *>(&record->channel[0]);
		const uint8_t *rest = reinterpret_cast<const uint8_t *>(&record->channel[1]);
		bool ok = block0[0] == fake.fill && block0[LIBCL_STATS_WRITTEN - 1] == fake.fill &&
		          block0[LIBCL_STATS_WRITTEN] == 0;
		for (size_t i = 0; ok && i < 3 * sizeof(libcl_stats); i++)
			ok = rest[i] == 0;
		seen.blocks_ok += ok;
	}
	return 0;
}

// Free records plus those in use: it stays 1 while a single record is reused.
guint pool_records(platform *p)
{
	return p->stats_pool.free_records.length + p->stats_pool.in_use.length;
}

// The daemon's side of the input-source contract, over plain poll.
struct MainLoopContract {
	platform *p;
	control *engine;
	std::vector<pollfd> fds;
	int rebuilds = 0;

	// Rebuilds the poll list only when the platform flags a change. Writer sources poll for
	// output, the others for input. Clearing the flag afterwards means the next iteration reuses
	// the list, and rebuilds counts each rebuild.
	void prepare()
	{
		p->prepare(p);
		if (!p->sources_changed)
			return;
		int *list = nullptr, *writer = nullptr, count = 0;
		ASSERT_EQ(PLATFORM_OK, platform_get_input_fds(p, &list, &writer, &count));
		fds.clear();
		for (int i = 0; i < count; i++) {
			short events = (short)((writer[i] ? POLLOUT : POLLIN) | POLLERR | POLLHUP);
			fds.push_back({list[i], events, 0});
		}
		// The caller frees both arrays from platform_get_input_fds.
		g_free(list);
		g_free(writer);
		p->sources_changed = 0;
		rebuilds++;
	}

	// One iteration; the daemon polls without a timeout, a test bounds it.
	int iterate(int timeout_ms = 1000)
	{
		prepare();
		int n = p->poll(fds.data(), fds.size(), timeout_ms);
		if (n <= 0)
			return 0;
		std::vector<int> ready;
		// A hung-up descriptor also counts as ready, so its source is dispatched.
		for (const pollfd &f : fds)
			if (f.revents & (POLLIN | POLLPRI | POLLOUT | POLLHUP))
				ready.push_back(f.fd);
		GList *records = p->dispatch_ready_fds(p, ready.data(), (int)ready.size());
		int produced = 0;
		GList *stream_ids = nullptr;
		for (GList *l = records; l; l = l->next) {
			auto *job = static_cast<control_job *>(l->data);
			stream_ids = g_list_prepend(stream_ids, GINT_TO_POINTER(job->stream_id));
			// Each record is queued on the engine, and all of them are dispatched in one
			// control_dispatch.
			control_queue_job(engine, job);
			produced++;
		}
		control_dispatch(engine, nullptr);
		// Release comes only after control_dispatch has run the consuming step on the records. It
		// gets the stream ids of this iteration's records.
		platform_release_data(p, stream_ids);
		g_list_free(stream_ids);
		g_list_free(records);
		return produced;
	}
};

// Each test starts with a one-channel platform whose engine has one group of one step consuming
// stats and plug-event records.
class FrameRoad : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		start(1);
	}
	void TearDown() override
	{
		stop();
	}

	void start(int channels)
	{
		seen = Seen();
		fake = FakeLibcl();
		fake.fill = 0x5a;
		simsoc_vin_reset();
		// A rate of 0 stops the simulated clock, so frames come only from explicit ticks.
		for (unsigned v = 0; v < SIMSOC_VIN_INPUTS; v++)
			simsoc_vin_set_framerate(v, 0);
		simsoc_clear_failures();
		videoinput_set_current_vin(0, 0, "test");
		p = platform_vorsalind_create(nullptr, conf(), channels);
		// Marks the library initialised. VsyncSourceThatCannotOpen shows a failure clearing this
		// mark and calling deinit.
		p->libcl_initialised = 1;
		engine = control_new(p);
		algo_step *step = algo_step_create(nullptr, consume, nullptr, nullptr);
		algo_step_add_input(step, PLATFORM_DATA_SOC_STATS);
		algo_step_add_input(step, PLATFORM_DATA_PLUG_EVENT);
		algo_group *group = algo_group_create(nullptr);
		algo_group_insert(group, step);
		control_add_group(engine, group);
		// A fresh loop per platform, so the rebuild count starts from 0.
		loop = MainLoopContract{p, engine, {}, 0};
	}
	void stop()
	{
		// The engine is stopped and freed before the platform it was built on.
		control_stop(engine);
		control_free(engine);
		platform_destroy(p);
		p = nullptr;
	}
	void restart(int channels)
	{
		stop();
		start(channels);
	}
	// One frame on the given input, then one loop iteration. Returns the records it produced.
	int tick(unsigned vin = 0)
	{
		simsoc_vin_tick(vin);
		return loop.iterate();
	}

	LogCapture log;
	platform *p = nullptr;
	control *engine = nullptr;
	MainLoopContract loop{};
};

// The simulated frame file is non-blocking and reads an 8-byte frame count. Nothing is readable
// before a tick, and EAGAIN is returned meanwhile.
TEST(SimFrameTick, StepsReadsAndReadiness)
{
	simsoc_vin_reset();
	simsoc_vin_set_framerate(0, 0);
	int fd = open(vin0, O_RDONLY | O_NONBLOCK);
	ASSERT_GE(fd, 0);
	pollfd pfd = {fd, POLLIN, 0};
	uint64_t frame = 0;
	EXPECT_EQ(0, poll(&pfd, 1, 0));
	EXPECT_EQ(-1, read(fd, &frame, sizeof frame));
	EXPECT_EQ(EAGAIN, errno);

	simsoc_vin_tick(0);
	EXPECT_EQ(1, poll(&pfd, 1, 0));
	ASSERT_EQ(8, read(fd, &frame, sizeof frame));
	EXPECT_EQ(1u, frame);
	EXPECT_EQ(0, poll(&pfd, 1, 0));

	// A reader that fell behind gets the latest frame in one read.
	simsoc_vin_tick(0);
	simsoc_vin_tick(0);
	ASSERT_EQ(8, read(fd, &frame, sizeof frame));
	EXPECT_EQ(3u, frame);
	EXPECT_EQ(0, poll(&pfd, 1, 0));
	// Only the two reads that returned a count are counted, not the one that failed with EAGAIN.
	EXPECT_EQ(2u, simsoc_vin_reads(0));

	// A read shorter than 8 bytes is refused with EINVAL.
	uint32_t small;
	EXPECT_EQ(-1, read(fd, &small, sizeof small));
	EXPECT_EQ(EINVAL, errno);
	// The other input's ticks do not reach this file.
	simsoc_vin_tick(1);
	EXPECT_EQ(0, poll(&pfd, 1, 0));
	close(fd);

	EXPECT_EQ(-1, open("/proc/vorsalind/vin4_idsp", O_RDONLY));
	EXPECT_EQ(ENOENT, errno);
	EXPECT_EQ(-1, open(vin0, O_WRONLY));
	EXPECT_EQ(EACCES, errno);
	// Closing the file leaves no open frame files on input 0.
	EXPECT_EQ(0, simsoc_vin_open_files(0));
}

TEST(SimFrameTick, ClockTicksAtItsFrameRate)
{
	simsoc_vin_reset();
	// Reset gives each input 30 frames per second. At 500, frames arrive within the 2 s poll with
	// no ticks.
	EXPECT_EQ(30.0, simsoc_vin_framerate(0));
	simsoc_vin_set_framerate(0, 500);
	int fd = open(vin0, O_RDONLY);
	ASSERT_GE(fd, 0);
	uint64_t frames[2] = {0, 0};
	for (uint64_t &f : frames) {
		pollfd pfd = {fd, POLLIN, 0};
		ASSERT_EQ(1, poll(&pfd, 1, 2000));
		ASSERT_EQ(8, read(fd, &f, sizeof f));
	}
	EXPECT_GT(frames[1], frames[0]);
	close(fd);
	// Stops the clock again so later tests tick by hand.
	simsoc_vin_set_framerate(0, 0);
}

TEST(SimPlugEvent, OneByteAnEvent)
{
	int fd = open(plug_path, O_RDONLY | O_NONBLOCK);
	ASSERT_GE(fd, 0);
	pollfd pfd = {fd, POLLIN, 0};
	EXPECT_EQ(0, poll(&pfd, 1, 0));
	uint64_t before = simsoc_plug_event_reads();
	// Each raise queues one byte, read back in order: 1, then 0. After that nothing is readable
	// and EAGAIN is returned, and two reads are counted.
	simsoc_plug_event_raise(1);
	simsoc_plug_event_raise(0);
	uint8_t event = 9;
	ASSERT_EQ(1, poll(&pfd, 1, 0));
	ASSERT_EQ(1, read(fd, &event, 1));
	EXPECT_EQ(1, event);
	ASSERT_EQ(1, read(fd, &event, 1));
	EXPECT_EQ(0, event);
	EXPECT_EQ(0, poll(&pfd, 1, 0));
	EXPECT_EQ(-1, read(fd, &event, 1));
	EXPECT_EQ(EAGAIN, errno);
	EXPECT_EQ(before + 2, simsoc_plug_event_reads());
	close(fd);
}

TEST(RecordPool, ReusesRecordsWithoutClearing)
{
	record_pool pool = {};
	// A new record starts zeroed, as a[31] shows. in_use keeps a at its head after b is added.
	auto *a = static_cast<uint8_t *>(platform_pool_get(&pool, 32));
	EXPECT_EQ(0, a[31]);
	a[0] = 7;
	auto *b = static_cast<uint8_t *>(platform_pool_get(&pool, 32));
	EXPECT_NE(a, b);
	EXPECT_EQ(2u, pool.in_use.length);
	EXPECT_EQ(a, pool.in_use.head->data);
	// Recycling moves every record in use to the free list without clearing it: a comes back
	// holding 7.
	platform_pool_recycle(&pool);
	EXPECT_EQ(0u, pool.in_use.length);
	EXPECT_EQ(2u, pool.free_records.length);
	auto *again = static_cast<uint8_t *>(platform_pool_get(&pool, 32));
	EXPECT_EQ(a, again);
	EXPECT_EQ(7, again[0]);
	// With two records free, a third get allocates one more, so recycling and getting leaves three
	// records across both lists.
	platform_pool_get(&pool, 32);
	platform_pool_get(&pool, 32);
	EXPECT_EQ(3u, pool.in_use.length);
	EXPECT_EQ(0u, pool.free_records.length);
	platform_pool_recycle(&pool);
	platform_pool_get(&pool, 32);
	static int freed;
	freed = 0;
	// The lambda captures nothing so it converts to a plain function pointer, which is why the
	// counter is static. Every record in both lists is freed once.
	platform_pool_free(&pool, [](void *) { freed++; });
	EXPECT_EQ(3, freed);
	EXPECT_EQ(0u, pool.free_records.length + pool.in_use.length);
}

// Sources built on pipes, for the generic source operations.
struct Calls {
	// Each source callback appends an entry here, in call order.
	std::vector<std::string> log;
} calls;

// A path of "fail" returns -4 and opens nothing. Otherwise the pipe's read end is the source's
// descriptor, and its write end is kept in flags for poke.
int pipe_open(platform *, input_source *s)
{
	calls.log.push_back("open:" + std::string(s->name));
	if (g_strcmp0(s->descriptor->path, "fail") == 0)
		return -4;
	int fds[2];
	if (pipe(fds) != 0)
		return -4;
	s->descriptor->fd = fds[0];
	s->descriptor->flags = (uint32_t)fds[1]; // the write end, for the test
	return PLATFORM_OK;
}

int pipe_close(platform *, input_source *s)
{
	calls.log.push_back("close:" + std::string(s->name));
	// Close runs even after a failed open, where fd is still 0, so both ends are closed only when
	// one was opened.
	if (s->descriptor->fd > 0) {
		close(s->descriptor->fd);
		close((int)s->descriptor->flags);
	}
	return PLATFORM_OK;
}

// Consumes one byte if any and returns the source itself as the record, so tests can tell which
// sources were read.
GList *pipe_read(platform *, input_source *s, GList *records)
{
	char c;
	if (read(s->descriptor->fd, &c, 1) == 1)
		calls.log.push_back("read:" + std::string(s->name) + ":" + c);
	return g_list_append(records, s);
}

// Consumes the byte but adds no record: notify sources never appear in the returned list.
void pipe_notify(platform *, input_source *s)
{
	char c;
	if (read(s->descriptor->fd, &c, 1) == 1)
		calls.log.push_back("notify:" + std::string(s->name));
}

void pipe_destroy(platform *, input_source *s)
{
	calls.log.push_back("destroy:" + std::string(s->name));
}

// Writes one byte so the source polls readable.
void poke(input_source *s, char c)
{
	ASSERT_EQ(1, write((int)s->descriptor->flags, &c, 1));
}

class InputSources : public ::testing::Test
{
      protected:
	// A one-channel platform with no sync, so only the sources a test adds are present.
	void SetUp() override
	{
		calls = Calls();
		p = platform_vorsalind_create(nullptr, conf(), 1);
	}
	void TearDown() override
	{
		platform_destroy(p);
	}
	input_source *add(const char *name, uint32_t kind)
	{
		input_source *s =
		    input_source_new(p, name, kind, pipe_open, pipe_close, pipe_read, pipe_notify, name);
		EXPECT_NE(nullptr, s);
		platform_add_input_source(p, s);
		return s;
	}
	LogCapture log;
	platform *p = nullptr;
};

TEST_F(InputSources, FailedOpenFreesTheSource)
{
	// A failed open calls close and returns no source.
	EXPECT_EQ(nullptr, input_source_new(p, "x", 0, pipe_open, pipe_close, pipe_read, nullptr, "fail"));
	EXPECT_EQ((std::vector<std::string>{"open:x", "close:x"}), calls.log);

	auto *s = static_cast<input_source *>(g_malloc0(sizeof(input_source) + 16));
	// A source initialised in caller memory, here with 16 extra bytes, reports the failed open as
	// false. Freeing it runs the destroy callback.
	EXPECT_FALSE(
	    input_source_init(s, p, "y", 0, pipe_open, pipe_close, pipe_read, nullptr, pipe_destroy, "fail"));
	input_source_free(s);
	EXPECT_EQ("destroy:y", calls.log.back());

	s = static_cast<input_source *>(g_malloc0(sizeof(input_source)));
	// With no callbacks at all, initialising succeeds, leaving fd 0 and storing the path and the
	// platform.
	EXPECT_TRUE(input_source_init(s, p, "z", 0, nullptr, nullptr, nullptr, nullptr, nullptr, "/nowhere"));
	EXPECT_EQ(0, s->descriptor->fd);
	EXPECT_STREQ("/nowhere", s->descriptor->path);
	EXPECT_EQ(p, s->platform);
	input_source_free(s);
}

TEST_F(InputSources, AddRemoveAndLookup)
{
	input_source *a = add("a", INPUT_SOURCE_READER);
	input_source *w = add("w", INPUT_SOURCE_WRITER);
	// Adding sets sources_changed.
	EXPECT_EQ(1, p->sources_changed);
	EXPECT_EQ(a, platform_find_input_source(p, "a"));
	EXPECT_EQ(nullptr, platform_find_input_source(p, "b"));
	EXPECT_EQ(a->descriptor->fd, platform_get_input_source_fd(p, "a"));
	// An unknown name gives -4 instead of a descriptor.
	EXPECT_EQ(-4, platform_get_input_source_fd(p, "b"));

	int *fds = nullptr, *writer = nullptr, count = 0;
	ASSERT_EQ(PLATFORM_OK, platform_get_input_fds(p, &fds, &writer, &count));
	ASSERT_EQ(2, count);
	// Descriptors are listed in the order the sources were added, with 1 marking the writer.
	EXPECT_EQ(a->descriptor->fd, fds[0]);
	EXPECT_EQ(0, writer[0]);
	EXPECT_EQ(w->descriptor->fd, fds[1]);
	EXPECT_EQ(1, writer[1]);
	g_free(fds);
	g_free(writer);
	// Any null argument, the platform included, gives -3.
	EXPECT_EQ(-3, platform_get_input_fds(p, nullptr, &writer, &count));
	EXPECT_EQ(-3, platform_get_input_fds(p, &fds, nullptr, &count));
	EXPECT_EQ(-3, platform_get_input_fds(p, &fds, &writer, nullptr));
	EXPECT_EQ(-3, platform_get_input_fds(nullptr, &fds, &writer, &count));

	p->sources_changed = 0;
	EXPECT_EQ(PLATFORM_OK, platform_remove_input_source(p, w));
	EXPECT_EQ(1, p->sources_changed);
	p->sources_changed = 0;
	// Removing a source that is no longer there returns -4 but still sets sources_changed.
	EXPECT_EQ(-4, platform_remove_input_source(p, w));
	EXPECT_EQ(1, p->sources_changed);
	input_source_free(w);

	p->sources_changed = 0;
	// Closes the remaining source and empties the list.
	platform_remove_all_input_sources(p);
	EXPECT_EQ(1, p->sources_changed);
	EXPECT_EQ(nullptr, p->input_sources);
	EXPECT_EQ("close:a", calls.log.back());
}

TEST_F(InputSources, DispatchRunsReadyReadersInTheGivenOrder)
{
	input_source *a = add("a", INPUT_SOURCE_READER);
	input_source *b = add("b", INPUT_SOURCE_READER);
	input_source *n = add("n", INPUT_SOURCE_NOTIFY);
	poke(a, '1');
	poke(b, '2');
	poke(n, '3');
	calls.log.clear();
	// Dispatch follows the order of the ready array, skipping 9999, which no source owns. The
	// notify source is called in turn but adds no record.
	int ready[] = {b->descriptor->fd, 9999, n->descriptor->fd, a->descriptor->fd};
	GList *records = platform_dispatch_ready_fds(p, ready, 4);
	EXPECT_EQ((std::vector<std::string>{"read:b:2", "notify:n", "read:a:1"}), calls.log);
	ASSERT_EQ(2u, g_list_length(records));
	EXPECT_EQ(b, records->data);
	EXPECT_EQ(a, records->next->data);
	g_list_free(records);

	// A null platform, a null array or a count of 0 gives no records.
	EXPECT_EQ(nullptr, platform_dispatch_ready_fds(nullptr, ready, 4));
	EXPECT_EQ(nullptr, platform_dispatch_ready_fds(p, nullptr, 4));
	EXPECT_EQ(nullptr, platform_dispatch_input_sources(p, ready, 0));
}

TEST_F(FrameRoad, OneRecordPerTickFromAPoolOfOne)
{
	// Syncing stream 0 opens the vsync source from the frame file.
	ASSERT_EQ(PLATFORM_OK, platform_sync_config_for_stream(p, 0));
	EXPECT_EQ(p->soc_input->vsync_fd, platform_get_input_source_fd(p, "vsync_fd"));
	EXPECT_GT(p->soc_input->vsync_fd, 0);
	control_timestamp before;
	control_get_timestamp(&before);
	for (int i = 0; i < 50; i++)
		ASSERT_EQ(1, tick()) << i;
	ASSERT_EQ(50u, seen.types.size());
	EXPECT_EQ(50, seen.blocks_ok);
	EXPECT_EQ(1u, pool_records(p));
	for (size_t i = 0; i < seen.records.size(); i++) {
		// Every tick hands back the same pool record, so the pool never grows past one.
		EXPECT_EQ(seen.records[0], seen.records[i]);
		const control_job &h = seen.headers[i];
		EXPECT_EQ(42u, h.type);
		// Stats records carry stream_id -1 and no release function. Their timestamps are no
		// earlier than the test's start.
		EXPECT_EQ(-1, h.stream_id);
		EXPECT_EQ(1u, h.producer_word);
		EXPECT_EQ(nullptr, h.release);
		EXPECT_GE(h.timestamp.sec * 1000000 + h.timestamp.usec, before.sec * 1000000 + before.usec);
	}
	// One channel fetches per channel, once per tick.
	EXPECT_EQ(50, fake.stats_calls);
	EXPECT_EQ(0, fake.stats_all_calls);
	EXPECT_EQ(50u, simsoc_vin_reads(0));
	// The poll list is built once, on the first iteration.
	EXPECT_EQ(1, loop.rebuilds);
}

TEST_F(FrameRoad, NoRecordsUntilTheThreeARuns)
{
	ASSERT_EQ(PLATFORM_OK, platform_sync_config_for_stream(p, 0));
	// While the 3A is not started, or the query fails, no record is taken from the pool, though
	// each tick's frame is still read.
	fake.started = 0;
	EXPECT_EQ(0, tick());
	fake.started = 1;
	fake.started_fails = true;
	EXPECT_EQ(0, tick());
	EXPECT_EQ(2u, simsoc_vin_reads(0));
	EXPECT_EQ(0u, pool_records(p));
	EXPECT_TRUE(seen.types.empty());
	fake.started_fails = false;
	EXPECT_EQ(1, tick());
	EXPECT_EQ(1u, seen.types.size());
}

// A failed fetch produces no record and logs one line. Its record stays in use and is reused on
// the next tick. After five failures and one success, that is six fetches: one channel fetches per
// channel, two fetch all at once.
TEST_F(FrameRoad, FailedFetchIsRecycled)
{
	struct {
		int channels;
		const char *message;
	} cases[] = {{1, "platform_get_stat: Failed to get stats for channel 0\n"},
	             {2, "platform_get_stat: Failed to get stats for channel all\n"}};
	for (auto &c : cases) {
		restart(c.channels);
		ASSERT_EQ(PLATFORM_OK, platform_sync_config_for_stream(p, 0));
		log.clear();
		fake.stats_fail = true;
		for (int i = 0; i < 5; i++)
			EXPECT_EQ(0, tick());
		EXPECT_EQ(1u, pool_records(p)) << c.channels;
		EXPECT_EQ(1u, p->stats_pool.in_use.length);
		fake.stats_fail = false;
		EXPECT_EQ(1, tick());
		EXPECT_EQ(1u, pool_records(p));
		EXPECT_EQ(1, seen.blocks_ok);
		EXPECT_EQ(std::string(c.message).append(c.message).append(c.message).append(c.message).append(
		              c.message),
		          log.text());
		EXPECT_EQ(c.channels == 1 ? 6 : 0, fake.stats_calls);
		EXPECT_EQ(c.channels == 1 ? 0 : 6, fake.stats_all_calls);
	}
}

TEST_F(FrameRoad, PlugEventBecomesARecord)
{
	// The plug-event source is opened only when plug events are enabled before the sync.
	p->plug_event_enabled = 1;
	ASSERT_EQ(PLATFORM_OK, platform_sync_config_for_stream(p, 0));
	EXPECT_EQ(p->soc_input->plug_event_fd, platform_get_input_source_fd(p, "plug_event_fd"));
	simsoc_plug_event_raise(1);
	EXPECT_EQ(1, loop.iterate());
	ASSERT_EQ(1u, seen.headers.size());
	// The plug record has its own type and a release function, and producer_word 0, unlike the
	// stats record.
	EXPECT_EQ(153u, seen.headers[0].type);
	EXPECT_EQ(-1, seen.headers[0].stream_id);
	EXPECT_NE(nullptr, seen.headers[0].release);
	EXPECT_EQ(0u, seen.headers[0].producer_word);
	// A tick and an event in one iteration give both records.
	simsoc_plug_event_raise(0);
	simsoc_vin_tick(0);
	EXPECT_EQ(2, loop.iterate());
	// Both records come in one iteration, and the stats pool still holds one record, so the plug
	// record is not taken from it.
	EXPECT_EQ(1u, pool_records(p));
}

TEST_F(FrameRoad, UpdateVsyncSourceSwitchesInputs)
{
	ASSERT_EQ(PLATFORM_OK, platform_sync_config_for_stream(p, 0));
	EXPECT_EQ(1, tick(0));
	EXPECT_EQ(1, loop.rebuilds);

	// Switching to input 1 closes input 0's frame file, opens input 1's, and flags the sources, so
	// the next tick rebuilds the poll list.
	EXPECT_EQ(PLATFORM_OK, update_vsync_src(p, 1, "test"));
	EXPECT_EQ(1, p->sources_changed);
	EXPECT_EQ(1, simsoc_vin_open_files(1));
	EXPECT_EQ(0, simsoc_vin_open_files(0));
	EXPECT_EQ(1u, videoinput_input_get_current_vin());
	EXPECT_EQ(1, tick(1));
	EXPECT_EQ(2, loop.rebuilds);
	simsoc_vin_tick(0);
	// Ticks on the old input no longer produce anything: the short timeout ends the iteration
	// empty.
	EXPECT_EQ(0, loop.iterate(20));

	log.clear();
	// An input with no vsync path is logged, yet returns PLATFORM_OK and reopens input 0's frame
	// file.
	EXPECT_EQ(PLATFORM_OK, update_vsync_src(p, 2, "test"));
	EXPECT_EQ("update_vsync_src: Could not get vsync path\n", log.text());
	EXPECT_EQ(1, simsoc_vin_open_files(0));
	EXPECT_EQ(1, tick(0));
	EXPECT_EQ(1u, pool_records(p));

	p->libcl_initialised = 0;
	// With the library not marked initialised the switch returns -4, and deinit is not called.
	EXPECT_EQ(-4, update_vsync_src(p, 0, "test"));
	EXPECT_EQ(0, fake.deinit_calls);
}

TEST_F(FrameRoad, VsyncSourceThatCannotOpen)
{
	ASSERT_EQ(PLATFORM_OK, platform_sync_config_for_stream(p, 0));
	log.clear();
	// Makes opening input 1's frame file fail with ENODEV.
	simsoc_inject_failure(vin1, SIMSOC_OP_OPEN, ENODEV, 1);
	EXPECT_EQ(-4, update_vsync_src(p, 1, "test"));
	EXPECT_EQ(std::string("platform_open_local_fd open /proc/vorsalind/vin1_idsp failed: ") +
	              strerror(ENODEV) + "\nupdate_vsync_src: Could not create vsync_fd\n",
	          log.text());
	// The failure shuts the library down once, clears the initialised mark, sets vsync_fd to -4,
	// and leaves no sources or frame files open.
	EXPECT_EQ(1, fake.deinit_calls);
	EXPECT_EQ(0, p->libcl_initialised);
	EXPECT_EQ(-4, p->soc_input->vsync_fd);
	EXPECT_EQ(nullptr, p->input_sources);
	EXPECT_EQ(0, simsoc_vin_open_files(0) + simsoc_vin_open_files(1));

	// With the 3A stopped, a sync makes the frame tick again.
	simsoc_inject_failure(vin0, SIMSOC_OP_OPEN, ENODEV, 1);
	videoinput_set_current_vin(0, 0, "test");
	p->libcl_initialised = 1;
	fake.started = 0;
	// A sync whose frame file cannot open returns -4 and shuts the library down again.
	EXPECT_EQ(-4, platform_sync_config_for_stream(p, 0));
	EXPECT_EQ(0, p->libcl_initialised);
	EXPECT_EQ(2, fake.deinit_calls);
}

TEST_F(FrameRoad, SyncForASecondChannelDoesNothing)
{
	restart(2);
	// A sync for stream 0x0100 sets up nothing, not even the dispatch slot. Stream -1 adds the one
	// frame source, whose prepare reports nothing ready.
	EXPECT_EQ(0, platform_sync_config_for_stream(p, 0x0100));
	EXPECT_EQ(nullptr, p->input_sources);
	EXPECT_EQ(nullptr, p->dispatch_ready_fds);
	EXPECT_EQ(PLATFORM_OK, platform_sync_config_for_stream(p, -1));
	EXPECT_EQ(1u, g_list_length(p->input_sources));
	EXPECT_FALSE(p->prepare(p));
	// A second sync, the 3A running, keeps the frame tick it has (a tick
	// waiting is still read); with the 3A stopped it replaces the tick
	// instead of adding one.
	simsoc_vin_tick(0);
	// With the 3A running, a second sync keeps the source, so the waiting tick is still read.
	EXPECT_EQ(PLATFORM_OK, platform_sync_config_for_stream(p, 0));
	EXPECT_EQ(1, loop.iterate());
	fake.started = 0;
	EXPECT_EQ(PLATFORM_OK, platform_sync_config_for_stream(p, 0));
	// With the 3A stopped, the source is replaced rather than added, so there is still one source
	// and one open frame file.
	EXPECT_EQ(1u, g_list_length(p->input_sources));
	EXPECT_EQ(1, simsoc_vin_open_files(0));
}

TEST_F(FrameRoad, DestroyClosesTheFrameSources)
{
	p->plug_event_enabled = 1;
	ASSERT_EQ(PLATFORM_OK, platform_sync_config_for_stream(p, 0));
	EXPECT_EQ(1, tick());
	int open_before = simsoc_open_files();
	EXPECT_EQ(1, simsoc_vin_open_files(0));
	// Destroying closes the frame and plug-event files, two in all, and shuts the library down
	// once.
	stop();
	EXPECT_EQ(0, simsoc_vin_open_files(0));
	EXPECT_EQ(open_before - 2, simsoc_open_files());
	EXPECT_EQ(1, fake.deinit_calls);
	// Starts again so TearDown's stop has a live engine and platform to free.
	start(1);
}

// The same contract as a GLib source on a real main loop, polling through the
// platform's poll slot.
struct PlatformSource {
	// The GSource header comes first, so the pointers GLib passes can be cast to the whole struct.
	GSource base;
	platform *p;
	control *engine;
	// GPollFDs owned by the source and rebuilt when the platform flags a change.
	std::vector<GPollFD *> fds;
	// Records queued over the source's life.
	int records;
};

// A GPollFunc gets no user data, so the platform to poll through is kept here.
platform *polling_platform;

gint platform_poll(GPollFD *fds, guint count, gint timeout)
{
	// On Unix, GLib lays out GPollFD like struct pollfd, so the array is passed through as it
	// stands.
	return polling_platform->poll(reinterpret_cast<pollfd *>(fds), count, timeout);
}

gboolean source_prepare(GSource *base, gint *timeout)
{
	// A timeout of -1 lets the loop wait without bound. A platform whose prepare reports ready
	// skips the poll.
	auto *s = reinterpret_cast<PlatformSource *>(base);
	*timeout = -1;
	if (s->p->prepare(s->p))
		return TRUE;
	if (!s->p->sources_changed)
		return FALSE;
	for (GPollFD *f : s->fds) {
		g_source_remove_poll(base, f);
		g_free(f);
	}
	s->fds.clear();
	int *list = nullptr, *writer = nullptr, count = 0;
	platform_get_input_fds(s->p, &list, &writer, &count);
	for (int i = 0; i < count; i++) {
		GPollFD *f = g_new0(GPollFD, 1);
		f->fd = list[i];
		f->events = (gushort)((writer[i] ? G_IO_OUT : G_IO_IN) | G_IO_ERR | G_IO_HUP);
		g_source_add_poll(base, f);
		s->fds.push_back(f);
	}
	g_free(list);
	g_free(writer);
	s->p->sources_changed = 0;
	// Not ready yet: the poll decides, and check looks at its results.
	return FALSE;
}

gboolean source_check(GSource *base)
{
	auto *s = reinterpret_cast<PlatformSource *>(base);
	for (GPollFD *f : s->fds)
		if (f->revents & (G_IO_IN | G_IO_PRI | G_IO_OUT | G_IO_HUP))
			return TRUE;
	return FALSE;
}

gboolean source_dispatch(GSource *base, GSourceFunc, gpointer)
{
	auto *s = reinterpret_cast<PlatformSource *>(base);
	std::vector<int> ready;
	for (GPollFD *f : s->fds)
		if (f->revents & (G_IO_IN | G_IO_PRI | G_IO_OUT | G_IO_HUP))
			ready.push_back(f->fd);
	GList *records = s->p->dispatch_ready_fds(s->p, ready.data(), (int)ready.size());
	for (GList *l = records; l; l = l->next) {
		control_queue_job(s->engine, static_cast<control_job *>(l->data));
		s->records++;
	}
	control_dispatch(s->engine, nullptr);
	// Released with no stream ids, unlike MainLoopContract, after the step has run.
	platform_release_data(s->p, nullptr);
	g_list_free(records);
	return G_SOURCE_CONTINUE;
}

void source_finalize(GSource *base)
{
	auto *s = reinterpret_cast<PlatformSource *>(base);
	// The GPollFDs are freed here rather than removed from the source, which is being finalized.
	// The vector is destroyed by hand because GLib frees only the raw memory.
	for (GPollFD *f : s->fds)
		g_free(f);
	s->fds.~vector();
}

// No closure callbacks are needed.
GSourceFuncs platform_source_funcs = {source_prepare,  source_check, source_dispatch,
                                      source_finalize, nullptr,      nullptr};

TEST_F(FrameRoad, HundredTicksThroughAGLibMainLoop)
{
	ASSERT_EQ(PLATFORM_OK, platform_sync_config_for_stream(p, 0));
	GMainContext *context = g_main_context_new();
	polling_platform = p;
	g_main_context_set_poll_func(context, platform_poll);
	auto *s =
	    reinterpret_cast<PlatformSource *>(g_source_new(&platform_source_funcs, sizeof(PlatformSource)));
	// g_source_new allocates raw memory, so the vector is constructed in place. source_finalize
	// destroys it.
	new (&s->fds) std::vector<GPollFD *>();
	s->p = p;
	s->engine = engine;
	s->records = 0;
	g_source_attach(&s->base, context);

	std::vector<size_t> per_step;
	for (int i = 0; i < 100; i++) {
		size_t before = seen.types.size();
		simsoc_vin_tick(0);
		// A blocking iteration, which returns once the tick's frame file is ready and dispatched.
		// Each of the 100 ticks must give exactly one record.
		g_main_context_iteration(context, TRUE);
		per_step.push_back(seen.types.size() - before);
	}
	EXPECT_EQ(std::vector<size_t>(100, 1), per_step);
	EXPECT_EQ(100, s->records);
	EXPECT_EQ(100, seen.blocks_ok);
	EXPECT_EQ(1u, pool_records(p));
	EXPECT_EQ(100u, simsoc_vin_reads(0));

	g_source_destroy(&s->base);
	g_source_unref(&s->base);
	g_main_context_unref(context);
}

} // namespace
