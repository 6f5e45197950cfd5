// Model, job and tensor requests against the scriptable stand-in of the
// service: what the library sends, how it reads models out of answers, how a
// synchronous call gives up at its deadline, and the checks made before
// anything is sent.
#include "fake_kalun.h"
#include "model.h"
#include "simsoc_dmabuf.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <linux/dma-buf.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using fakekalun::FakeKalun;
using kalun_test::Err;

// Records the outcome of an asynchronous load. The callback fills it on the library's thread and
// the test reads it after wait, which gives up after five seconds and returns false.
struct LoadSeen {
	std::mutex lock;
	std::condition_variable cv;
	bool called = false;
	int code = 0;
	std::string msg;
	kalunModel *model = nullptr;

	bool wait()
	{
		std::unique_lock<std::mutex> g(lock);
		return cv.wait_for(g, std::chrono::seconds(5), [&] { return called; });
	}
};

// Load callback. A missing error counts as code 0, and the model pointer is kept as handed over,
// so the tests destroy it.
void on_load(kalunModel *model, void *ud, kalunError *err)
{
	auto *s = static_cast<LoadSeen *>(ud);
	std::lock_guard<std::mutex> g(s->lock);
	s->called = true;
	s->code = err ? err->code : 0;
	s->msg = err && err->msg ? err->msg : "";
	s->model = model;
	s->cv.notify_all();
}

// One tensor as the service writes it into a model. The defaults, one dimension of 4 in 16 bytes,
// are read without error, as the last load of the unreadable-model test shows.
struct TensorShape {
	int32_t type = 12, layout = 1;
	uint64_t byte_size = 16;
	std::vector<uint64_t> dims{4};
	std::vector<uint64_t> pitches{16};
	std::string name = "t";
};

// Writes an a(iitatats) array: each tensor's type, layout, byte size, dims, pitches and name. Dims
// and pitches are 64-bit arrays whose lengths are given in bytes, count × 8. A failed ASSERT
// returns from this helper only, not from the test.
void append_tensors(sd_bus_message *m, const std::vector<TensorShape> &tensors)
{
	ASSERT_GE(sd_bus_message_open_container(m, 'a', "(iitatats)"), 0);
	for (const auto &t : tensors) {
		ASSERT_GE(sd_bus_message_open_container(m, 'r', "iitatats"), 0);
		ASSERT_GE(sd_bus_message_append(m, "iit", t.type, t.layout, t.byte_size), 0);
		ASSERT_GE(sd_bus_message_append_array(m, 't', t.dims.data(), t.dims.size() * 8), 0);
		ASSERT_GE(sd_bus_message_append_array(m, 't', t.pitches.data(), t.pitches.size() * 8), 0);
		ASSERT_GE(sd_bus_message_append(m, "s", t.name.c_str()), 0);
		ASSERT_GE(sd_bus_message_close_container(m), 0);
	}
	ASSERT_GE(sd_bus_message_close_container(m), 0);
}

// The unit index a QueueLoadModel request names.
uint64_t load_unit(const fakekalun::Request &request)
{
	// Rewinds the recorded request and reads its first three arguments in order; only the third,
	// the unit, is returned.
	sd_bus_message *m = request.message.get();
	uint64_t size = 0, unit = 0;
	int fd = -1;
	EXPECT_GE(sd_bus_message_rewind(m, 1), 0);
	EXPECT_GE(sd_bus_message_read(m, "htt", &fd, &size, &unit), 0);
	return unit;
}

// A job of model 3 on the device with one input and one output, both on one
// memfd; the request keeps its own copy of the parameters.
struct SimpleJob {
	// Members are built in declaration order, so the tensors and the memory file exist before the
	// constructor uses them. req stays null if either fd cannot be set, which tests check.
	kalunModel model{};
	kalunTensor **in = kalunCreateTensors(1, nullptr);
	kalunTensor **out = kalunCreateTensors(1, nullptr);
	int fd = kalun_test::memfd_with(nullptr, 16);
	kalunJobRequest *req = nullptr;

	SimpleJob(const kalunDevice *device, const kalunMap *params)
	{
		model.id = 3;
		model.device = device;
		model.num_inputs = model.num_outputs = 1;
		if (kalunSetTensorFd(in[0], fd, nullptr) && kalunSetTensorFd(out[0], fd, nullptr))
			req = kalunCreateJobRequest(&model, in, 1, out, 1, params, nullptr);
	}
	~SimpleJob()
	{
		// The request goes before the tensors it was made from, and the memory file is closed
		// last.
		kalunDestroyJobRequest(&req);
		kalunDestroyTensors_API_VERSION_1(&in, 1);
		kalunDestroyTensors_API_VERSION_1(&out, 1);
		close(fd);
	}
};

class Requests : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		start({});
	}
	void start(const std::vector<fakekalun::Unit> &units)
	{
		// The service is made and scripted before connecting, because CreateSession copies the
		// script when the call arrives.
		fake_ = std::make_unique<FakeKalun>();
		if (!units.empty()) {
			fakekalun::Script script;
			script.units = units;
			fake_->set_script(script);
		}
		Err err;
		ASSERT_TRUE(kalunConnect(&conn_, err.loc())) << err.msg();
		// The first request, the Handshake, shows the session exists, so results sent from now on
		// reach it.
		fake_->wait_requests(1);
		size_t n = 0;
		devs_ = kalunListDevices(conn_, &n, nullptr);
		// Without units, the default script has to give two devices.
		ASSERT_EQ(n, units.empty() ? 2u : units.size());
	}

	void TearDown() override
	{
		// Disconnecting first ends the requests still pending, whose callbacks then run with -6,
		// before the service goes.
		kalunDisconnect(&conn_, nullptr);
		fake_.reset();
	}

	// Copies the tags of requests still waiting for an answer. The copy is taken under the
	// connection's lock, because its result thread changes the set.
	std::vector<uint64_t> pending_tags()
	{
		uint64_t *tags = nullptr;
		size_t n = 0;
		pthread_mutex_lock(&conn_->pending_lock);
		kalun_hashset_list(conn_->pending, &tags, &n);
		pthread_mutex_unlock(&conn_->pending_lock);
		std::vector<uint64_t> out(tags, tags + n);
		free(tags);
		return out;
	}

	// Loads asynchronously and answers with a model of these tensors.
	void load_answered(LoadSeen &seen, const std::vector<TensorShape> &inputs, int32_t code = 0)
	{
		int fd = kalun_test::memfd_with(nullptr, 8);
		Err err;
		ASSERT_TRUE(
		    kalunLoadModelAsync(conn_, fd, devs_[0], 1, "m", nullptr, on_load, &seen, err.loc()))
		    << err.msg();
		close(fd);
		// The load's tag is the only pending one, so the answer can name it.
		auto tags = pending_tags();
		ASSERT_EQ(tags.size(), 1u);
		// The answer is a struct of the model and a tail. The model has size 8, id 7, unit 1,
		// access 1, name "m", the given inputs and one default output. The tail has the tag, the
		// code and, on refusal, a message.
		fake_->send_raw("QueueLoadModel", [&](sd_bus_message *m) {
			ASSERT_GE(sd_bus_message_open_container(m, 'r', "(tttisa(iitatats)a(iitatats))tis"),
			          0);
			ASSERT_GE(sd_bus_message_open_container(m, 'r', "tttisa(iitatats)a(iitatats)"), 0);
			ASSERT_GE(
			    sd_bus_message_append(m, "tttis", UINT64_C(8), UINT64_C(7), UINT64_C(1), 1, "m"),
			    0);
			append_tensors(m, inputs);
			append_tensors(m, {TensorShape{}});
			ASSERT_GE(sd_bus_message_close_container(m), 0);
			ASSERT_GE(sd_bus_message_append(m, "tis", tags[0], code, code ? "refused" : ""), 0);
			ASSERT_GE(sd_bus_message_close_container(m), 0);
		});
		ASSERT_TRUE(seen.wait());
	}

	std::unique_ptr<FakeKalun> fake_;
	kalunConnection *conn_ = nullptr;
	const kalunDevice *const *devs_ = nullptr;
};

TEST_F(Requests, AModelIsReadWithItsDeviceAndTensors)
{
	// Twelve dims are accepted; thirteen are refused in the next test.
	TensorShape wide;
	wide.dims = std::vector<uint64_t>(12, 1);
	wide.pitches = std::vector<uint64_t>(12, 16);
	wide.name = "image";
	// The last codes and the largest byte size a tensor may have.
	TensorShape last;
	last.type = 13;
	last.layout = 4;
	last.byte_size = UINT64_MAX - 1;
	last.dims = {};
	last.pitches = {};
	LoadSeen seen;
	load_answered(seen, {wide, last});
	ASSERT_EQ(seen.code, 0) << seen.msg;
	ASSERT_NE(seen.model, nullptr);
	kalunModel *model = seen.model;
	EXPECT_EQ(kalunGetModelId(model, nullptr), 7u);
	EXPECT_EQ(kalunGetModelDevice(model, nullptr), devs_[1]);
	EXPECT_EQ(kalunGetModelChip(model, nullptr), 11);
	EXPECT_EQ(kalunGetModelSize(model, nullptr), 8u);
	EXPECT_STREQ(kalunGetModelName(model, nullptr), "m");
	EXPECT_EQ(kalunGetModelAccess(model, nullptr), 1);
	size_t n = 0;
	size_t *sizes = kalunGetModelInputByteSizes(model, &n, nullptr);
	ASSERT_EQ(n, 2u);
	EXPECT_EQ(sizes[0], 16u);
	// UINT64_MAX - 1 is accepted here, while UINT64_MAX is refused with EOVERFLOW in the next
	// test.
	EXPECT_EQ(sizes[1], UINT64_MAX - 1);
	free(sizes);
	kalunTensor **inputs = kalunCreateModelInputs(model, &n, nullptr);
	ASSERT_EQ(n, 2u);
	// The created array has a NULL slot after the last of its n tensors.
	EXPECT_EQ(inputs[2], nullptr);
	EXPECT_EQ(kalunGetTensorDims(inputs[0], nullptr)->len, 12u);
	EXPECT_STREQ(kalunGetTensorName(inputs[0], nullptr), "image");
	EXPECT_EQ(kalunGetTensorDataType(inputs[1], nullptr), 13);
	EXPECT_EQ(kalunGetTensorLayout(inputs[1], nullptr), 4);
	// Created inputs have no descriptor yet, and their fd properties read as 1.
	EXPECT_EQ(kalunGetTensorFd(inputs[0], nullptr), -1);
	uint32_t props = 0;
	ASSERT_TRUE(kalunGetTensorFdProps(inputs[0], &props, nullptr));
	EXPECT_EQ(props, 1u);
	kalunDestroyTensors_API_VERSION_1(&inputs, n);
	kalunDestroyModel(&model);
	EXPECT_EQ(model, nullptr);
}

// A model the library cannot read still completes its request, with the
// reader's error, rather than leaving the caller waiting.
TEST_F(Requests, AnUnreadableModelCompletesTheLoadWithTheReadersError)
{
	struct Case {
		const char *what;
		TensorShape tensor;
		int code;
		std::string msg;
	};
	TensorShape thirteen;
	thirteen.dims = std::vector<uint64_t>(13, 1);
	TensorShape invalid_type;
	invalid_type.type = 0;
	TensorShape huge;
	huge.byte_size = UINT64_MAX;
	TensorShape negative_type;
	negative_type.type = -3;
	TensorShape type_past_last;
	type_past_last.type = 14;
	TensorShape layout_past_last;
	layout_past_last.layout = 5;
	TensorShape negative_layout;
	negative_layout.layout = -1;
	TensorShape thirteen_pitches;
	thirteen_pitches.dims = {};
	thirteen_pitches.pitches = std::vector<uint64_t>(13, 16);
	const Case cases[] = {
	    {"data type -3", negative_type, EINVAL, "kalunTensorDataType enum value out of range"},
	    {"data type 14", type_past_last, EINVAL, "kalunTensorDataType enum value out of range"},
	    {"layout 5", layout_past_last, EINVAL, "kalunTensorLayout enum value out of range"},
	    {"layout -1", negative_layout, EINVAL, "kalunTensorLayout enum value out of range"},
	    {"13 dims", thirteen, ERANGE, "Too many dims in message when reading tensor"},
	    {"13 pitches", thirteen_pitches, ERANGE, "Too many pitches in message when reading tensor"},
	    {"data type 0", invalid_type, EINVAL,
	     "KALUN_TENSOR_DATA_TYPE_INVALID should not be set explicitly, it is reserved to "
	     "indicate errors"},
	    {"byte size UINT64_MAX", huge, EOVERFLOW,
	     std::string("Tensor byte size larger than SIZE_MAX: ") + strerror(EOVERFLOW)},
	};
	// Each case is its own load with its own record, and each must end with the reader's error and
	// no model.
	for (const auto &c : cases) {
		LoadSeen seen;
		load_answered(seen, {c.tensor});
		EXPECT_EQ(seen.code, c.code) << c.what;
		EXPECT_EQ(seen.msg, c.msg) << c.what;
		EXPECT_EQ(seen.model, nullptr) << c.what;
	}
	// Every failed read still removed its tag from the pending set.
	EXPECT_TRUE(pending_tags().empty());
	// Nothing else changed: the next answer is read as usual.
	LoadSeen good;
	load_answered(good, {TensorShape{}});
	EXPECT_EQ(good.code, 0) << good.msg;
	kalunDestroyModel(&good.model);
}

TEST_F(Requests, LoadRefusalsSendNothing)
{
	kalunMap *empty = kalunCreateMap(nullptr);
	// A zero-length memory file, refused as a model of size 0.
	int empty_file = kalun_test::memfd_with(nullptr, 0);
	LoadSeen seen;
	struct Case {
		const char *what;
		std::function<bool(kalunError **)> call;
		int code;
		std::string msg;
	};
	const Case cases[] = {
	    {"fd -1 without params",
	     [&](kalunError **e) {
		     return kalunLoadModelAsync(conn_, -1, devs_[1], 1, "", nullptr, on_load, &seen, e);
	     },
	     EBADF, "fd is negative while params is NULL"},
	    {"fd -1 with an empty map",
	     [&](kalunError **e) {
		     return kalunLoadModelAsync(conn_, -1, devs_[1], 1, "", empty, on_load, &seen, e);
	     },
	     EINVAL, "fd is negative while params is empty"},
	    {"empty file",
	     [&](kalunError **e) {
		     return kalunLoadModelAsync(conn_, empty_file, devs_[0], 1, "", nullptr, on_load, &seen,
		                                e);
	     },
	     EINVAL, "Model is of size 0"},
	    {"closed fd",
	     [&](kalunError **e) {
		     // 9999 is taken as a descriptor this process does not have open.
		     return kalunLoadModelAsync(conn_, 9999, devs_[0], 1, "", nullptr, on_load, &seen, e);
	     },
	     EBADF, std::string("Could not dup fd: ") + strerror(EBADF)},
	    {"no device",
	     [&](kalunError **e) {
		     return kalunLoadModelAsync(conn_, 0, nullptr, 1, "", nullptr, on_load, &seen, e);
	     },
	     EINVAL, "kalunDevice is NULL"},
	    {"no callback",
	     [&](kalunError **e) {
		     return kalunLoadModelAsync(conn_, 0, devs_[0], 1, "", nullptr, nullptr, &seen, e);
	     },
	     EINVAL, "Callback function pointer is NULL"},
	    {"a chip of no instance-0 device",
	     [&](kalunError **e) {
		     // Chip 7 matches no instance-0 device of the default script.
		     return kalunLoadModel_API_VERSION_2(conn_, 0, 7, 1, "", nullptr, e) != nullptr;
	     },
	     ENODEV, "Could not find chip"},
	    {"NULL connection, 2.0.0",
	     [&](kalunError **e) {
		     return kalunLoadModel_API_VERSION_2(nullptr, 0, 2, 1, "", nullptr, e) != nullptr;
	     },
	     EINVAL, "kalunConnection is NULL"},
	};
	for (const auto &c : cases) {
		Err err;
		// Every refusal returns false with its code and message before anything is queued.
		EXPECT_FALSE(c.call(err.loc())) << c.what;
		EXPECT_EQ(err.code(), c.code) << c.what;
		EXPECT_EQ(err.msg(), c.msg) << c.what;
	}
	EXPECT_TRUE(pending_tags().empty());
	// No callback ran for any refusal.
	EXPECT_FALSE(seen.called);
	close(empty_file);
	kalunDestroyMap(&empty);
}

TEST_F(Requests, ADeviceOfAnotherConnectionIsRefused)
{
	// A second connection to the same service gets its own device list, and conn_ refuses those
	// devices.
	kalunConnection *other = nullptr;
	ASSERT_TRUE(kalunConnect(&other, nullptr));
	size_t n = 0;
	const kalunDevice *const *theirs = kalunListDevices(other, &n, nullptr);
	int fd = kalun_test::memfd_with(nullptr, 8);
	Err err;
	EXPECT_EQ(kalunLoadModel(conn_, fd, theirs[0], 1, "", nullptr, err.loc()), nullptr);
	EXPECT_EQ(err.code(), ENODEV);
	EXPECT_EQ(err.msg(), "Device is not available for this connection");
	close(fd);
	kalunDisconnect(&other, nullptr);
}

TEST_F(Requests, AParameterOnlyLoadSendsAnEmptyMemoryFile)
{
	kalunMap *params = kalunCreateMap(nullptr);
	ASSERT_TRUE(kalunMapSetInt(params, "k", 1, nullptr));
	LoadSeen seen;
	Err err;
	// A negative fd is a valid load when the parameter map is not empty.
	ASSERT_TRUE(kalunLoadModelAsync(conn_, -1, devs_[1], 2, "p", params, on_load, &seen, err.loc()))
	    << err.msg();
	auto requests = fake_->wait_requests(2);
	ASSERT_EQ(requests.size(), 2u);
	EXPECT_EQ(requests[1].member, "QueueLoadModel");
	// The request still leads with a descriptor (h): the empty memory file sent because there is
	// no model file.
	EXPECT_EQ(requests[1].signature, "httista{sv}");
	// Left unanswered, the load stays pending.
	EXPECT_EQ(pending_tags().size(), 1u);
	kalunDestroyMap(&params);
	// The callback still pending runs with -6 now, while seen exists.
	kalunDisconnect(&conn_, nullptr);
	EXPECT_EQ(seen.code, -6);
}

// A synchronous call gives up at its deadline; the late answer then reaches
// nothing of the caller's.
TEST_F(Requests, ASyncJobPastItsDeadlineFailsWithEtimedoutAndIgnoresTheLateAnswer)
{
	// The call gives up after about one second; checking for 900 ms leaves some slack in the
	// measurement.
	conn_->sync_wait_seconds = 1;
	SimpleJob job(devs_[0], nullptr);
	kalunJobRequest *req = job.req;
	ASSERT_NE(req, nullptr);

	Err err;
	auto start = std::chrono::steady_clock::now();
	EXPECT_FALSE(kalunRunJob(conn_, req, err.loc()));
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
	EXPECT_EQ(err.code(), ETIMEDOUT);
	EXPECT_EQ(err.msg(), std::string("Could not run job: ") + strerror(ETIMEDOUT));

	// After the timeout, the job's tag is still pending, and the late answer names it.
	auto tags = pending_tags();
	ASSERT_EQ(tags.size(), 1u);
	fake_->send_tail("QueueJob", tags[0], -1, "late");
	// A release answered after the late result shows that one was handled.
	std::thread answer([&] {
		// Waits until the late result has removed the job's tag and the release's tag has taken
		// its place, then answers the release.
		ASSERT_TRUE(kalun_test::eventually_true([&] {
			const auto now = pending_tags();
			return now.size() == 1 && now[0] != tags[0];
		}));
		fake_->send_tail("DeallocTensors", pending_tags()[0], 0, "");
	});
	// Tracking the tensor turns its destruction into a release request that waits for an answer,
	// which the thread above gives.
	ASSERT_TRUE(kalunTrackTensor(conn_, job.in[0], nullptr));
	EXPECT_TRUE(kalunDestroyTensors(conn_, &job.in, 1, nullptr));
	answer.join();
	// The late answer left the caller's error as it was.
	EXPECT_EQ(err.msg(), std::string("Could not run job: ") + strerror(ETIMEDOUT));
	EXPECT_TRUE(pending_tags().empty());
}

TEST_F(Requests, AJobRequestWhoseOutputHasNoFdCannotBeQueued)
{
	kalunModel model{};
	model.device = devs_[0];
	model.num_inputs = model.num_outputs = 1;
	kalunTensor **in = kalunCreateTensors(1, nullptr);
	kalunTensor **out = kalunCreateTensors(1, nullptr);
	int fd = kalun_test::memfd_with(nullptr, 16);
	ASSERT_TRUE(kalunSetTensorFd(in[0], fd, nullptr));
	kalunJobRequest *req = kalunCreateJobRequest(&model, in, 1, out, 1, nullptr, nullptr);
	ASSERT_NE(req, nullptr);
	Err err;
	EXPECT_FALSE(kalunRunJobAsync(
	    conn_, req, [](void *, kalunError *) {}, nullptr, err.loc()));
	// rfind from position 0 checks that the message starts with this text.
	EXPECT_EQ(err.msg().rfind("Could not append output tensors to message: Could not append "
	                          "tensor fd details: ",
	                          0),
	          0u)
	    << err.msg();
	EXPECT_TRUE(pending_tags().empty());
	kalunDestroyJobRequest(&req);
	kalunDestroyTensors_API_VERSION_1(&in, 1);
	kalunDestroyTensors_API_VERSION_1(&out, 1);
	close(fd);
}

// Once the result channel is gone nothing could answer a new request, so it
// is refused at once instead of waiting out the deadline.
TEST_F(Requests, RequestsAfterTheResultChannelClosedFailAtOnce)
{
	// Closes only the service's result connection. The library notices and sets its closed flag,
	// which is polled here.
	fake_->close_results();
	ASSERT_TRUE(kalun_test::eventually_true([&] { return conn_->closed.load(); }));
	kalunModel model{};
	model.device = devs_[0];
	Err err;
	EXPECT_FALSE(kalunDeleteModel(conn_, &model, err.loc()));
	EXPECT_EQ(err.code(), -6);
	EXPECT_EQ(err.msg(), "Asynchronous connection has been closed");
	int fd = kalun_test::memfd_with(nullptr, 8);
	err.clear();
	EXPECT_EQ(kalunLoadModel(conn_, fd, devs_[0], 1, "", nullptr, err.loc()), nullptr);
	EXPECT_EQ(err.code(), -6);
	close(fd);
}

// The chip-based load calls take the chip's device of instance 0, wherever
// it stands in the list; the oldest ones take the current chip's.
class ChipLoads : public Requests
{
      protected:
	void SetUp() override
	{
		// Chip 2 at instance 1 is listed first and chip 2 at instance 0 second (unit 1); chip 11
		// at instance 0 is third (unit 2).
		start({{"cpu-tflite", 1, 2}, {"cpu-tflite", 0, 2}, {"cpu-proc", 0, 11}});
	}
};

TEST_F(ChipLoads, TakeTheInstanceZeroDeviceOfTheChip)
{
	int fd = kalun_test::memfd_with(nullptr, 8);
	LoadSeen first, second;
	Err err;
	ASSERT_TRUE(
	    kalunLoadModelAsync_API_VERSION_2(conn_, fd, 2, 1, "m", nullptr, on_load, &first, err.loc()))
	    << err.msg();
	// The older load takes no chip and uses the current one, set here to 11.
	ASSERT_TRUE(kalunSetChip(conn_, 11, nullptr));
	ASSERT_TRUE(kalunLoadModelAsync_API_VERSION_1(conn_, fd, 1, "m", on_load, &second, err.loc()))
	    << err.msg();
	auto requests = fake_->wait_requests(3);
	ASSERT_EQ(requests.size(), 3u);
	// requests[0] is the Handshake. The chip-2 load names unit 1, the instance-0 device, not the
	// first device listed.
	EXPECT_EQ(load_unit(requests[1]), 1u);
	EXPECT_EQ(load_unit(requests[2]), 2u);
	close(fd);
	// The loads stay unanswered: they complete while both records exist.
	kalunDisconnect(&conn_, nullptr);
	EXPECT_EQ(first.code, -6);
	EXPECT_EQ(second.code, -6);
}

TEST_F(Requests, AJobsParameterMapReachesTheService)
{
	kalunMap *params = kalunCreateMap(nullptr);
	ASSERT_TRUE(kalunMapSetInt(params, "image.rotation", 90, nullptr));
	ASSERT_TRUE(kalunMapSetStr(params, "image.input.format", "nv12", nullptr));
	SimpleJob job(devs_[1], params);
	// The request holds its own copy, so the map can go before the job is sent.
	kalunDestroyMap(&params);
	ASSERT_NE(job.req, nullptr);
	Err err;
	ASSERT_TRUE(kalunRunJobAsync(
	    conn_, job.req, [](void *, kalunError *) {}, nullptr, err.loc()))
	    << err.msg();
	auto requests = fake_->wait_requests(2);
	ASSERT_EQ(requests.size(), 2u);
	EXPECT_EQ(requests[1].member, "QueueJob");
	sd_bus_message *m = requests[1].message.get();
	ASSERT_GE(sd_bus_message_rewind(m, 1), 0);
	// Skips the arguments before the parameter map, so the next container is the a{sv}.
	ASSERT_GE(sd_bus_message_skip(m, "ttyta(iitatathtxtu)a(iitatathtxtu)"), 0);
	ASSERT_GT(sd_bus_message_enter_container(m, 'a', "{sv}"), 0);
	std::vector<std::string> seen;
	while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
		const char *key = nullptr;
		ASSERT_GE(sd_bus_message_read(m, "s", &key), 0);
		std::string entry = key;
		if (entry == "image.rotation") {
			int64_t value = 0;
			ASSERT_GE(sd_bus_message_read(m, "v", "x", &value), 0);
			entry += "=" + std::to_string(value);
		} else {
			const char *value = nullptr;
			ASSERT_GE(sd_bus_message_read(m, "v", "s", &value), 0);
			entry += "=" + std::string(value);
		}
		seen.push_back(entry);
		ASSERT_GE(sd_bus_message_exit_container(m), 0);
	}
	// Sorted so that the check does not depend on entry order.
	std::sort(seen.begin(), seen.end());
	EXPECT_EQ(seen, (std::vector<std::string>{"image.input.format=nv12", "image.rotation=90"}));
}

TEST_F(Requests, AnAllocationAnsweredWithTheWrongNumberOfBuffersFailsWithEproto)
{
	kalunModel model{};
	model.id = 3;
	model.device = devs_[0];
	model.num_inputs = 2;
	model.inputs = kalunCreateTensors(2, nullptr);
	// Requests the service has seen, starting with the Handshake.
	size_t requests = 1;
	// One buffer short and one too many for the two tensors.
	for (size_t buffers : {1, 3}) {
		SCOPED_TRACE(buffers);
		Err err;
		kalunTensor **got = nullptr;
		// The allocation call waits for its answer, so it runs on its own thread while this one
		// answers as the service.
		std::thread caller(
		    [&] { got = kalunAllocModelInputs(conn_, &model, 3, nullptr, nullptr, err.loc()); });
		ASSERT_TRUE(kalun_test::eventually_true([&] { return pending_tags().size() == 1; }));
		const uint64_t alloc = pending_tags()[0];
		// Every buffer gets size 64 and properties 3. Only the count matters: 1 or 3 against the
		// model's two inputs.
		fake_->send_alloc(alloc, 0, "", std::vector<uint64_t>(buffers, 64),
		                  std::vector<uint32_t>(buffers, 3), buffers);
		// The failed call hands back the ids it asked buffers for.
		ASSERT_TRUE(kalun_test::eventually_true([&] {
			auto tags = pending_tags();
			return tags.size() == 1 && tags[0] != alloc;
		}));
		// Answering the release lets the failed call return.
		fake_->send_tail("DeallocTensors", pending_tags()[0], 0, "");
		caller.join();
		EXPECT_EQ(got, nullptr);
		EXPECT_EQ(err.code(), EPROTO);
		EXPECT_EQ(err.msg(), "Could not allocate tensors: got " + std::to_string(buffers) +
		                         " buffers for 2 tensors");
		// Each round adds the allocation and its release, giving 3 requests after the first round
		// and 5 after the second.
		requests += 2;
		EXPECT_EQ(fake_->wait_requests(requests).back().member, "DeallocTensors");
	}
	kalunDestroyTensors_API_VERSION_1(&model.inputs, 2);
}

// A job is sent for every model id but the one that stands for none, and
// only with at least one input and one output.
TEST_F(Requests, AJobNeedsAModelIdAndTensorsOnBothSides)
{
	SimpleJob job(devs_[0], nullptr);
	ASSERT_NE(job.req, nullptr);
	struct Case {
		uint64_t modelId;
		size_t inputs;
		bool sent;
	};
	// The refusals first: the one request that is sent then follows the
	// handshake directly.
	const Case cases[] = {
	    {UINT64_MAX, 1, false},
	    {3, 0, false},
	    {UINT64_MAX - 1, 1, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.modelId);
		kalunModel model{};
		model.id = c.modelId;
		model.device = devs_[0];
		model.num_inputs = c.inputs;
		model.num_outputs = 1;
		kalunJobRequest *req =
		    kalunCreateJobRequest(&model, job.in, c.inputs, job.out, 1, nullptr, nullptr);
		ASSERT_NE(req, nullptr);
		Err err;
		const size_t pending = pending_tags().size();
		EXPECT_EQ(kalunRunJobAsync(
		              conn_, req, [](void *, kalunError *) {}, nullptr, err.loc()),
		          c.sent);
		kalunDestroyJobRequest(&req);
		if (!c.sent) {
			EXPECT_EQ(err.code(), EINVAL);
			EXPECT_EQ(err.msg(), "Job request contains invalid options");
			// A refusal leaves the pending set as it was.
			EXPECT_EQ(pending_tags().size(), pending);
			continue;
		}
		// The Handshake plus this job, the only request actually sent.
		auto seen = fake_->wait_requests(2);
		ASSERT_EQ(seen.size(), 2u);
		EXPECT_EQ(seen.back().member, "QueueJob");
		sd_bus_message *m = seen.back().message.get();
		uint64_t id = 0;
		ASSERT_GE(sd_bus_message_rewind(m, 1), 0);
		// The model id is the job's first argument.
		ASSERT_GE(sd_bus_message_read(m, "t", &id), 0);
		EXPECT_EQ(id, c.modelId);
	}
}

// A call made in a callback: one that would wait, or one that may be made
// there after all.
struct WaitingCall {
	const char *call;
	const char *what; // the refusal's first words; nullptr: the call is allowed
	// True when the call ended as the row expects: refused and nothing
	// changed, or (allowed) done.
	std::function<bool(kalunError **)> as_expected;
};

// What one call in the callback gave: whether it ended as its row expects, plus its error code and
// message.
struct CallSeen {
	bool as_expected;
	int code;
	std::string msg;
};

// Makes every call of the list from inside a job's callback.
struct CallsInCallback {
	const std::vector<WaitingCall> *calls;
	std::mutex lock;
	std::condition_variable cv;
	std::vector<CallSeen> seen;
	bool done = false;

	// Makes the calls in list order, collecting the results locally. They are published under the
	// lock only when all are done, so wait never sees a partial list.
	static void callback(void *ud, kalunError *)
	{
		auto *self = static_cast<CallsInCallback *>(ud);
		std::vector<CallSeen> seen;
		for (const WaitingCall &c : *self->calls) {
			Err err;
			const bool as_expected = c.as_expected(err.loc());
			seen.push_back({as_expected, err.code(), err.msg()});
		}
		std::lock_guard<std::mutex> g(self->lock);
		self->seen = seen;
		self->done = true;
		self->cv.notify_all();
	}
	bool wait()
	{
		// Twelve calls of at most two seconds each take 24 s at worst, well inside the 60 s
		// allowed.
		std::unique_lock<std::mutex> g(lock);
		return cv.wait_for(g, std::chrono::seconds(60), [&] { return done; });
	}
};

// A callback runs on the connection's result thread, the one thread that can
// deliver what a waiting call waits for: every such call made there is
// refused at once and sends nothing, while the application's threads go on
// waiting for their answers as before. Destroying tensors that the
// connection does not track waits for nothing and is allowed there.
TEST_F(Requests, CallsThatWaitAreRefusedInACallbackOfTheConnection)
{
	// Should a call wait after all, it ends here rather than after an hour.
	conn_->sync_wait_seconds = 2;
	SimpleJob job(devs_[0], nullptr);
	ASSERT_NE(job.req, nullptr);
	kalunModel model{};
	model.id = 3;
	model.device = devs_[0];
	model.num_inputs = model.num_outputs = 1;
	model.inputs = kalunCreateTensors(1, nullptr);
	model.outputs = kalunCreateTensors(1, nullptr);
	// The connection tracks this tensor, so destroying it is a release that the service must
	// answer.
	kalunTensor **tracked = kalunCreateTensors(1, nullptr);
	ASSERT_TRUE(kalunSetTensorFd(tracked[0], job.fd, nullptr));
	ASSERT_TRUE(kalunTrackTensor(conn_, tracked[0], nullptr));
	// The connection does not track these two tensors, so they are freed without a request.
	kalunTensor **untracked = kalunCreateTensors(2, nullptr);
	ASSERT_TRUE(kalunSetTensorFd(untracked[0], job.fd, nullptr));
	int model_fd = kalun_test::memfd_with(nullptr, 8);
	// The lambdas use this copy. The disconnect row passes a further copy and checks that it was
	// left unchanged.
	kalunConnection *conn = conn_;

	const std::vector<WaitingCall> calls = {
	    {"kalunLoadModel", "Could not load model",
	     [&](kalunError **e) { return !kalunLoadModel(conn, model_fd, devs_[0], 1, "m", nullptr, e); }},
	    {"kalunLoadModel 2.0.0", "Could not load model",
	     [&](kalunError **e) {
		     return !kalunLoadModel_API_VERSION_2(conn, model_fd, 2, 1, "m", nullptr, e);
	     }},
	    {"kalunLoadModel 1.0.0", "Could not load model",
	     [&](kalunError **e) { return !kalunLoadModel_API_VERSION_1(conn, model_fd, 1, "m", e); }},
	    {"kalunDeleteModel", "Could not delete model",
	     [&](kalunError **e) { return !kalunDeleteModel(conn, &model, e); }},
	    {"kalunRunJob", "Could not run job",
	     [&](kalunError **e) { return !kalunRunJob(conn, job.req, e); }},
	    {"kalunRunJob 2.0.0", "Could not run job",
	     [&](kalunError **e) { return !kalunRunJob_API_VERSION_2(conn, job.req, e); }},
	    {"kalunRunInference", "Could not run job",
	     [&](kalunError **e) { return !kalunRunInference(conn, job.req, e); }},
	    {"kalunAllocModelInputs", "Could not allocate tensors",
	     [&](kalunError **e) { return !kalunAllocModelInputs(conn, &model, 3, nullptr, nullptr, e); }},
	    {"kalunAllocModelOutputs", "Could not allocate tensors",
	     [&](kalunError **e) { return !kalunAllocModelOutputs(conn, &model, 3, nullptr, nullptr, e); }},
	    // Refused, the array is left whole for a release from elsewhere.
	    {"kalunDestroyTensors", "Could not destroy tensors",
	     [&](kalunError **e) { return !kalunDestroyTensors(conn, &tracked, 1, e) && tracked; }},
	    // Tensors the connection does not track are only freed: nothing to
	    // wait for, so the call is made.
	    {"kalunDestroyTensors untracked", nullptr,
	     [&](kalunError **e) { return kalunDestroyTensors(conn, &untracked, 2, e) && !untracked; }},
	    {"kalunDisconnect", "Could not disconnect",
	     [&](kalunError **e) {
		     kalunConnection *c = conn;
		     return !kalunDisconnect(&c, e) && c == conn;
	     }},
	};
	CallsInCallback in_callback;
	in_callback.calls = &calls;
	Err err;
	// This job's callback makes every call in the list.
	ASSERT_TRUE(kalunRunJobAsync(conn_, job.req, CallsInCallback::callback, &in_callback, err.loc()))
	    << err.msg();
	auto tags = pending_tags();
	ASSERT_EQ(tags.size(), 1u);
	// Answering the job runs the callback on the connection's result thread.
	fake_->send_tail("QueueJob", tags[0], 0, "");
	ASSERT_TRUE(in_callback.wait());

	ASSERT_EQ(in_callback.seen.size(), calls.size());
	for (size_t i = 0; i < calls.size(); i++) {
		const CallSeen &seen = in_callback.seen[i];
		EXPECT_TRUE(seen.as_expected) << calls[i].call << ": " << seen.msg;
		if (!calls[i].what) {
			EXPECT_EQ(seen.code, 0) << calls[i].call;
			continue;
		}
		EXPECT_EQ(seen.code, EDEADLK) << calls[i].call;
		EXPECT_EQ(seen.msg, std::string(calls[i].what) +
		                        ": a callback of this connection cannot wait for the connection: " +
		                        strerror(EDEADLK))
		    << calls[i].call;
	}
	// The refused calls queued nothing.
	EXPECT_TRUE(pending_tags().empty());

	// The connection goes on, and a call from this thread still waits for
	// its answer.
	auto answer_next = [&](const char *member) {
		return std::thread([this, member] {
			ASSERT_TRUE(kalun_test::eventually_true([&] { return pending_tags().size() == 1; }));
			fake_->send_tail(member, pending_tags()[0], 0, "");
		});
	};
	std::thread answer = answer_next("QueueJob");
	EXPECT_TRUE(kalunRunJob(conn_, job.req, err.loc())) << err.msg();
	answer.join();
	answer = answer_next("DeallocTensors");
	EXPECT_TRUE(kalunDestroyTensors(conn_, &tracked, 1, err.loc())) << err.msg();
	answer.join();
	EXPECT_EQ(tracked, nullptr);
	// The refused calls sent nothing.
	std::vector<std::string> members;
	for (const auto &request : fake_->wait_requests(4))
		members.push_back(request.member);
	// The Handshake, the job that ran the callback, this thread's job and its release; nothing
	// came from inside the callback.
	EXPECT_EQ(members, (std::vector<std::string>{"Handshake", "QueueJob", "QueueJob", "DeallocTensors"}));

	close(model_fd);
	kalunDestroyTensors_API_VERSION_1(&model.inputs, 1);
	kalunDestroyTensors_API_VERSION_1(&model.outputs, 1);
}

// The older job calls bracket every dma-buf of a job with a cache sync
// before it is sent; other buffers are left alone.
class DmaBufSyncs : public Requests
{
      protected:
	void SetUp() override
	{
		Requests::SetUp();
		// Clears the recorded syncs before this test's buffers are opened.
		simsoc_dmabuf_clear();
		dmabuf_in_ = open(SIMSOC_DMABUF_PATH, O_RDWR | O_CLOEXEC);
		dmabuf_out_ = open(SIMSOC_DMABUF_PATH, O_RDWR | O_CLOEXEC);
		plain_ = kalun_test::memfd_with(nullptr, SIMSOC_DMABUF_SIZE);
		ASSERT_GE(dmabuf_in_, 0);
		ASSERT_GE(dmabuf_out_, 0);
		model_.id = 3;
		model_.device = devs_[1];
		model_.num_inputs = 2;
		model_.num_outputs = 1;
		in_ = kalunCreateTensors(2, nullptr);
		out_ = kalunCreateTensors(1, nullptr);
		// The first dma-buf is input 0, the memory file is input 1 and the second dma-buf is the
		// output. Only the dma-bufs get the DMABUF property.
		const std::pair<kalunTensor *, int> fds[] = {
		    {in_[0], dmabuf_in_}, {in_[1], plain_}, {out_[0], dmabuf_out_}};
		for (const auto &[tensor, fd] : fds) {
			ASSERT_TRUE(kalunSetTensorFd(tensor, fd, nullptr));
			ASSERT_TRUE(kalunSetTensorFdProps(tensor,
			                                  fd == plain_ ? KALUN_FD_PROP_READWRITE
			                                               : KALUN_FD_PROP_READWRITE |
			                                                     KALUN_FD_PROP_DMABUF,
			                                  nullptr));
		}
		req_ = kalunCreateJobRequest(&model_, in_, 2, out_, 1, nullptr, nullptr);
		ASSERT_NE(req_, nullptr);
	}
	void TearDown() override
	{
		kalunDestroyJobRequest(&req_);
		kalunDestroyTensors_API_VERSION_1(&in_, 2);
		kalunDestroyTensors_API_VERSION_1(&out_, 1);
		for (int fd : {dmabuf_in_, dmabuf_out_, plain_})
			close(fd);
		Requests::TearDown();
	}
	std::vector<simsoc_dmabuf_sync> syncs()
	{
		std::vector<simsoc_dmabuf_sync> all(64);
		// The recorder returns how many syncs it holds, which may exceed the 64 it copied, so the
		// size is capped at 64.
		all.resize(std::min<size_t>(simsoc_dmabuf_syncs(all.data(), all.size()), 64));
		return all;
	}

	kalunModel model_{};
	kalunTensor **in_ = nullptr;
	kalunTensor **out_ = nullptr;
	kalunJobRequest *req_ = nullptr;
	int dmabuf_in_ = -1, dmabuf_out_ = -1, plain_ = -1;
};

TEST_F(DmaBufSyncs, InputsForWritingAndOutputsForReadingBeforeTheJobIsSent)
{
	Err err;
	ASSERT_TRUE(kalunRunInferenceAsync(
	    conn_, req_, [](void *, kalunError *) {}, nullptr, err.loc()))
	    << err.msg();
	// Unit 0 is the input, unit 1 the output; the plain input has none.
	const auto all = syncs();
	// Two syncs for each dma-buf, a start and an end; the plain memory file adds none.
	ASSERT_EQ(all.size(), 4u);
	const std::pair<int, uint64_t> expected[] = {{0, DMA_BUF_SYNC_START | DMA_BUF_SYNC_WRITE},
	                                             {0, DMA_BUF_SYNC_END | DMA_BUF_SYNC_WRITE},
	                                             {1, DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ},
	                                             {1, DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ}};
	for (size_t i = 0; i < all.size(); i++) {
		EXPECT_EQ(all[i].fd_unit, expected[i].first) << i;
		EXPECT_EQ(all[i].flags, expected[i].second) << i;
		EXPECT_EQ(all[i].result, 0) << i;
	}
	auto requests = fake_->wait_requests(2);
	ASSERT_EQ(requests.size(), 2u);
	EXPECT_EQ(requests[1].member, "QueueJob");
}

TEST_F(DmaBufSyncs, BusySyncsAreRetriedAfterDoublingPauses)
{
	// The first three sync attempts fail with EAGAIN.
	simsoc_dmabuf_fail_syncs(3, EAGAIN);
	Err err;
	ASSERT_TRUE(kalunRunInferenceAsync(
	    conn_, req_, [](void *, kalunError *) {}, nullptr, err.loc()))
	    << err.msg();
	const auto all = syncs();
	// Three failed attempts plus the four syncs that then succeed make seven.
	ASSERT_EQ(all.size(), 7u);
	for (size_t i = 0; i < 4; i++)
		EXPECT_EQ(all[i].flags, uint64_t{DMA_BUF_SYNC_START | DMA_BUF_SYNC_WRITE}) << i;
	EXPECT_EQ(all[2].result, -EAGAIN);
	EXPECT_EQ(all[3].result, 0);
	// At least 1, 2 and 4 ms between the attempts.
	for (size_t i = 1; i < 4; i++)
		EXPECT_GE(all[i].when_ns - all[i - 1].when_ns, (uint64_t{1} << (i - 1)) * 1000000u) << i;
}

TEST_F(DmaBufSyncs, ASyncThatNeverSucceedsSendsNothing)
{
	struct Case {
		int err;
		size_t attempts;
	};
	// EAGAIN is retried until the eighth failure ends the attempt, while EIO is not retried. Eight
	// failures are injected, so any ninth attempt would have succeeded and shown up as a ninth
	// record.
	for (const Case c : {Case{EAGAIN, 8}, Case{EIO, 1}}) {
		simsoc_dmabuf_clear();
		simsoc_dmabuf_fail_syncs(8, c.err);
		Err err;
		EXPECT_FALSE(kalunRunInferenceAsync(
		    conn_, req_, [](void *, kalunError *) {}, nullptr, err.loc()));
		EXPECT_EQ(err.code(), c.err);
		EXPECT_EQ(err.msg(), std::string("Failed dma buf cache sync: ") + strerror(c.err));
		EXPECT_EQ(syncs().size(), c.attempts);
		EXPECT_TRUE(pending_tags().empty());
	}
	// Only the Handshake ever arrived. This call waits its full five seconds for a second request
	// that never comes.
	EXPECT_EQ(fake_->wait_requests(2).size(), 1u);
}

} // namespace
