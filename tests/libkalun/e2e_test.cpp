// Applications against the real service on a private bus: models loaded,
// listed and deleted, jobs run on both units synchronously and
// asynchronously with their own and with service-allocated tensors, the
// service's refusals as error records, and a client killed mid-job.
#include "model.h"
#include "test_util.h"
#include "tflite_models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using kalun_test::Err;
using kalun_test::memfd_with;
using namespace std::chrono_literals;

// NbrOfSessions straight from the bus, without a session of our own.
uint64_t sessions_on_bus()
{
	// Starts at UINT64_MAX and is returned unchanged when the bus cannot be opened. The property
	// call's result is not checked, so the callers treat UINT64_MAX as "no answer from the service
	// yet". A zero means that no client is connected.
	sd_bus *bus = nullptr;
	uint64_t n = UINT64_MAX;
	if (sd_bus_open_system(&bus) < 0)
		return n;
	sd_bus_get_property_trivial(bus, "com.tovi.Kalun1", "/com/tovi/Kalun1", "com.tovi.Kalun1.Service",
	                            "NbrOfSessions", nullptr, 't', &n);
	// Each call opens and closes its own system-bus connection. Polling from several places
	// therefore shares no state with the library's connection.
	sd_bus_flush_close_unref(bus);
	return n;
}

// Counts the open descriptors of another process by listing /proc/<pid>/fd. The "." and ".."
// entries are skipped because descriptor names are digits. An unreadable directory gives 0, which
// the killed-client test rejects before it relies on the count.
size_t fd_count(pid_t pid)
{
	size_t n = 0;
	DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
	if (!d)
		return 0;
	while (dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			n++;
	closedir(d);
	return n;
}

// Reads count values of T from offset 0 with pread, so the descriptor's file offset does not move.
// A short read or an error yields an empty vector, which callers detect by its size. For example,
// 48 floats need exactly 192 bytes.
template <typename T> std::vector<T> read_fd(int fd, size_t count)
{
	std::vector<T> values(count);
	if (pread(fd, values.data(), count * sizeof(T), 0) != static_cast<ssize_t>(count * sizeof(T)))
		values.clear();
	return values;
}

// Scales rgb-interleaved images on cpu-proc.
kalunMap *scale_params(int64_t in_w, int64_t in_h, int64_t out_w, int64_t out_h)
{
	// The caller owns the returned map and must free it with kalunDestroyMap once the model has
	// been loaded. The trailing nullptr arguments drop any error record.
	kalunMap *map = kalunCreateMap(nullptr);
	kalunMapSetIntArr2(map, "image.input.size", in_w, in_h, nullptr);
	kalunMapSetStr(map, "image.input.format", "rgb-interleaved", nullptr);
	kalunMapSetIntArr2(map, "image.output.size", out_w, out_h, nullptr);
	kalunMapSetStr(map, "image.output.format", "rgb-interleaved", nullptr);
	return map;
}

// The result of one asynchronous call.
struct Done {
	// Guards called, code and msg. The callback writes them on the library's callback thread while
	// the test thread waits on cv.
	std::mutex lock;
	std::condition_variable cv;
	bool called = false;
	int code = 0;
	std::string msg;

	// Matches the completion callback that kalunRunJobAsync takes, with ud being the Done passed
	// as user data. That Done must therefore outlive the job. A null err is recorded as success,
	// with code 0 and an empty message.
	static void callback(void *ud, kalunError *err)
	{
		auto *d = static_cast<Done *>(ud);
		std::lock_guard<std::mutex> g(d->lock);
		d->called = true;
		d->code = err ? err->code : 0;
		d->msg = err && err->msg ? err->msg : "";
		d->cv.notify_all();
	}
	// Returns false when limit passes without a callback. The predicate also covers a callback
	// that finished before wait was entered, and it covers spurious wakeups.
	bool wait(std::chrono::seconds limit = 10s)
	{
		std::unique_lock<std::mutex> g(lock);
		return cv.wait_for(g, limit, [&] { return called; });
	}
};

class EndToEnd : public ::testing::Test
{
      protected:
	// Starts one service process for the whole suite. The child execs the program with "-s", and
	// _exit(127) runs only if execl fails, so the child never runs the parent's test code. The
	// parent then polls the session-count property until it can be read, which shows that the
	// service has taken its bus name.
	static void SetUpTestSuite()
	{
		pid_ = fork();
		if (pid_ == 0) {
			execl(KALUN_PROGRAM, KALUN_PROGRAM, "-s", static_cast<char *>(nullptr));
			_exit(127);
		}
		ASSERT_GT(pid_, 0);
		ASSERT_TRUE(kalun_test::eventually_true([] { return sessions_on_bus() != UINT64_MAX; }))
		    << "kalun did not take its name";
	}
	// Sends SIGTERM and reaps the service. Any outcome other than a normal exit with status 0
	// fails the suite.
	static void TearDownTestSuite()
	{
		if (pid_ > 0) {
			kill(pid_, SIGTERM);
			// A sanitizer's report in the service shows only in its
			// exit status.
			int status = 0;
			EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
			EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
			    << "kalun ended with wait status " << status;
			pid_ = -1;
		}
	}
	// Runs after every test, including one ended early by a failed ASSERT. A test never leaves its
	// connection open for the next one.
	void TearDown() override
	{
		kalunDisconnect(&conn_, nullptr);
	}

	// Connects and looks up index 0 of both devices the tests use. An ASSERT failure here only
	// returns from this helper, so callers rely on the later null checks of models and devices.
	void connect()
	{
		Err err;
		ASSERT_TRUE(kalunConnect(&conn_, err.loc())) << err.msg();
		tflite_ = kalunGetDevice(conn_, "cpu-tflite", 0, nullptr);
		proc_ = kalunGetDevice(conn_, "cpu-proc", 0, nullptr);
		ASSERT_NE(tflite_, nullptr);
		ASSERT_NE(proc_, nullptr);
	}

	// Hands the model bytes over on a memory file and closes that descriptor as soon as the load
	// returns. access defaults to 1. A failed load is reported here with the error text, and the
	// null model is returned for the caller to ASSERT on.
	kalunModel *load_tflite(const std::vector<uint8_t> &bytes, int32_t access = 1)
	{
		int fd = memfd_with(bytes);
		Err err;
		kalunModel *model = kalunLoadModel(conn_, fd, tflite_, access, "tflite", nullptr, err.loc());
		close(fd);
		EXPECT_NE(model, nullptr) << err.msg();
		return model;
	}

	// Loads a "scale" model, which has no file, so fd is -1. The parameter map is freed right
	// after the load, and the model does not depend on it afterwards.
	kalunModel *load_scale(int64_t in_w, int64_t in_h, int64_t out_w, int64_t out_h, int32_t access = 1)
	{
		kalunMap *params = scale_params(in_w, in_h, out_w, out_h);
		Err err;
		kalunModel *model = kalunLoadModel(conn_, -1, proc_, access, "scale", params, err.loc());
		kalunDestroyMap(&params);
		EXPECT_NE(model, nullptr) << err.msg();
		return model;
	}

	// Pid of the service started for the suite, shared by all tests. It is -1 before setup and
	// after teardown.
	static pid_t pid_;
	kalunConnection *conn_ = nullptr;
	const kalunDevice *tflite_ = nullptr;
	const kalunDevice *proc_ = nullptr;
};

pid_t EndToEnd::pid_ = -1;

// Tensors of the model's shape on the caller's own memory files.
struct OwnTensors {
	kalunTensor **tensors = nullptr;
	size_t count = 0;
	std::vector<int> fds;

	// Takes ownership of the n tensors in t and gives each one a memory file with the matching
	// entry of contents. The file's size is set to that entry's length. contents needs at least n
	// entries.
	OwnTensors(kalunTensor **t, size_t n, const std::vector<std::vector<uint8_t>> &contents)
	    : tensors(t), count(n)
	{
		for (size_t i = 0; i < n; i++) {
			fds.push_back(memfd_with(contents[i]));
			kalunSetTensorFd(tensors[i], fds.back(), nullptr);
			kalunSetTensorFdSize(tensors[i], contents[i].size(), nullptr);
		}
	}
	// Frees the tensor records with the connection-less destroy call first, then closes the memory
	// files this object created.
	~OwnTensors()
	{
		kalunDestroyTensors_API_VERSION_1(&tensors, count);
		for (int fd : fds)
			close(fd);
	}
};

TEST_F(EndToEnd, TfliteRunsSynchronouslyOnTheCallersTensors)
{
	connect();
	kalunModel *model = load_tflite(kalun::test::addModel());
	ASSERT_NE(model, nullptr);
	// A TensorFlow Lite model reports chip 2. The scale models below report 11.
	EXPECT_EQ(kalunGetModelChip(model, nullptr), 2);
	EXPECT_EQ(kalunGetModelDevice(model, nullptr), tflite_);
	EXPECT_EQ(kalunGetModelAccess(model, nullptr), 1);
	EXPECT_STREQ(kalunGetModelName(model, nullptr), "tflite");
	ASSERT_EQ(kalunGetModelNumInputs(model, nullptr), 2u);
	ASSERT_EQ(kalunGetModelNumOutputs(model, nullptr), 1u);
	size_t n = 0;
	// The library hands back an array with one size per output, which the caller frees with free.
	// 48 floats make 192 bytes.
	size_t *sizes = kalunGetModelOutputByteSizes(model, &n, nullptr);
	ASSERT_EQ(n, 1u);
	EXPECT_EQ(sizes[0], 48 * sizeof(float));
	free(sizes);

	// Inputs chosen so the expected sum differs at every index. For example, i = 1 gives a = 1 and
	// b = 0.5 - 2 = -1.5, so the sum should be -0.5.
	std::vector<float> a(48), b(48);
	for (size_t i = 0; i < 48; i++) {
		a[i] = static_cast<float>(i);
		b[i] = 0.5f - static_cast<float>(2 * i);
	}
	auto bytes = [](const std::vector<float> &v) {
		return std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(v.data()),
		                            reinterpret_cast<const uint8_t *>(v.data() + v.size()));
	};
	// The tensors come from the model's own description, and OwnTensors backs them with the
	// caller's memory files. Each input file holds 192 bytes of float data.
	OwnTensors in(kalunCreateModelInputs(model, nullptr, nullptr), 2, {bytes(a), bytes(b)});
	OwnTensors out(kalunCreateModelOutputs(model, nullptr, nullptr), 1,
	               {std::vector<uint8_t>(48 * sizeof(float))});
	Err err;
	kalunJobRequest *req =
	    kalunCreateJobRequest(model, in.tensors, 2, out.tensors, 1, nullptr, err.loc());
	ASSERT_NE(req, nullptr) << err.msg();
	ASSERT_TRUE(kalunRunJob(conn_, req, err.loc())) << err.msg();
	// The service wrote into the caller's output file, so the result is read back from its
	// descriptor.
	auto sum = read_fd<float>(out.fds[0], 48);
	ASSERT_EQ(sum.size(), 48u);
	for (size_t i = 0; i < 48; i++)
		EXPECT_FLOAT_EQ(sum[i], a[i] + b[i]) << i;

	// The request is the caller's to run again, at another priority.
	ASSERT_TRUE(kalunSetJobRequestPriority(req, 100, nullptr));
	ASSERT_TRUE(kalunRunJob(conn_, req, err.loc())) << err.msg();
	kalunDestroyJobRequest(&req);
	kalunDestroyModel(&model);
}

TEST_F(EndToEnd, TfliteRunsAsynchronouslyOnServiceAllocatedTensors)
{
	connect();
	kalunModel *model = load_tflite(kalun::test::mulModel());
	ASSERT_NE(model, nullptr);
	// Counts this process's own descriptors before allocation. Each buffer the service allocates
	// adds one descriptor here.
	size_t before = kalun_test::open_fd_count();

	Err err;
	size_t nin = 0, nout = 0;
	// The service allocates the buffers and returns their descriptors. nin and nout receive the
	// tensor counts.
	kalunTensor **in = kalunAllocModelInputs(conn_, model, KALUN_FD_PROP_READWRITE | KALUN_FD_PROP_MAP,
	                                         &nin, nullptr, err.loc());
	ASSERT_NE(in, nullptr) << err.msg();
	kalunTensor **out = kalunAllocModelOutputs(conn_, model, KALUN_FD_PROP_READWRITE | KALUN_FD_PROP_MAP,
	                                           &nout, nullptr, err.loc());
	ASSERT_NE(out, nullptr) << err.msg();
	ASSERT_EQ(nin, 1u);
	ASSERT_EQ(nout, 1u);
	// The returned array holds nin tensors followed by a null entry.
	EXPECT_EQ(in[1], nullptr);
	// The bus thread may still hold the answer's own copies for a moment
	// after the call has returned.
	EXPECT_TRUE(kalun_test::eventually_true([&] { return kalun_test::open_fd_count() == before + 2; }))
	    << kalun_test::open_fd_count() << " descriptors, " << before << " + 2 expected";
	size_t fd_size = 0;
	ASSERT_TRUE(kalunGetTensorFdSize(in[0], &fd_size, nullptr));
	// At least 16 bytes, so the four floats written below fit.
	EXPECT_GE(fd_size, 16u);

	const float x[4] = {3.0f, 4.0f, -8.0f, 0.25f};
	// The input is written through the service buffer's descriptor at offset 0. The expected
	// product below depends on the constants inside mulModel.
	ASSERT_EQ(pwrite(kalunGetTensorFd(in[0], nullptr), x, sizeof(x), 0), static_cast<ssize_t>(sizeof(x)));
	kalunJobRequest *req = kalunCreateJobRequest(model, in, 1, out, 1, nullptr, err.loc());
	ASSERT_NE(req, nullptr) << err.msg();
	Done done;
	// done lives on this stack frame, so the test waits for the callback before leaving scope.
	ASSERT_TRUE(kalunRunJobAsync(conn_, req, Done::callback, &done, err.loc())) << err.msg();
	ASSERT_TRUE(done.wait());
	EXPECT_EQ(done.code, 0) << done.msg;
	auto product = read_fd<float>(kalunGetTensorFd(out[0], nullptr), 4);
	EXPECT_EQ(product, (std::vector<float>{6.0f, -4.0f, -4.0f, 2.5f}));

	kalunDestroyJobRequest(&req);
	// Destroying through the connection releases the service's buffers and sets the caller's
	// pointer to null.
	ASSERT_TRUE(kalunDestroyTensors(conn_, &in, nin, err.loc())) << err.msg();
	ASSERT_TRUE(kalunDestroyTensors(conn_, &out, nout, err.loc())) << err.msg();
	EXPECT_EQ(in, nullptr);
	// The descriptors duplicated for the service's buffers went with them.
	EXPECT_TRUE(kalun_test::eventually_true([&] { return kalun_test::open_fd_count() == before; }))
	    << kalun_test::open_fd_count() << " descriptors, " << before << " expected";
	kalunDestroyModel(&model);
}

// Two colours side by side, halved: each half keeps its colour.
std::vector<uint8_t> two_colours(int w, int h)
{
	// Builds a row-major, interleaved RGB image, three bytes per pixel. Columns x < w/2 take the
	// left colour and the rest take the right. A 16x8 image gives 384 bytes.
	std::vector<uint8_t> image;
	for (int y = 0; y < h; y++)
		for (int x = 0; x < w; x++) {
			const uint8_t left[3] = {200, 40, 40}, right[3] = {30, 60, 220};
			const uint8_t *c = x < w / 2 ? left : right;
			image.insert(image.end(), c, c + 3);
		}
	return image;
}

// Checks only the first and last pixel of each row, channel by channel, within 6 levels, so
// blending near the middle seam does not count. An 8x4 output must be exactly 96 bytes.
void expect_halves(const std::vector<uint8_t> &out, int w, int h)
{
	ASSERT_EQ(out.size(), static_cast<size_t>(w * h * 3));
	const int left[3] = {200, 40, 40}, right[3] = {30, 60, 220};
	for (int y = 0; y < h; y++)
		for (int c = 0; c < 3; c++) {
			EXPECT_NEAR(out[(y * w) * 3 + c], left[c], 6) << "row " << y;
			EXPECT_NEAR(out[(y * w + w - 1) * 3 + c], right[c], 6) << "row " << y;
		}
}

TEST_F(EndToEnd, CpuProcScalesSynchronouslyOnServiceTensorsAndAsynchronouslyOnOwn)
{
	connect();
	// Scales 16x8 down to 8x4. The model has no file, so its size is 0.
	kalunModel *model = load_scale(16, 8, 8, 4);
	ASSERT_NE(model, nullptr);
	EXPECT_EQ(kalunGetModelSize(model, nullptr), 0u);
	EXPECT_EQ(kalunGetModelChip(model, nullptr), 11);
	const auto image = two_colours(16, 8);

	Err err;
	// Passing nullptr for the counts is accepted, and the single input and output are used
	// directly.
	kalunTensor **in =
	    kalunAllocModelInputs(conn_, model, KALUN_FD_PROP_READWRITE, nullptr, nullptr, err.loc());
	ASSERT_NE(in, nullptr) << err.msg();
	kalunTensor **out =
	    kalunAllocModelOutputs(conn_, model, KALUN_FD_PROP_READWRITE, nullptr, nullptr, err.loc());
	ASSERT_NE(out, nullptr) << err.msg();
	ASSERT_EQ(pwrite(kalunGetTensorFd(in[0], nullptr), image.data(), image.size(), 0),
	          static_cast<ssize_t>(image.size()));
	kalunJobRequest *req = kalunCreateJobRequest(model, in, 1, out, 1, nullptr, err.loc());
	ASSERT_NE(req, nullptr) << err.msg();
	ASSERT_TRUE(kalunRunJob(conn_, req, err.loc())) << err.msg();
	// 8 x 4 x 3 bytes is the whole rgb-interleaved output.
	expect_halves(read_fd<uint8_t>(kalunGetTensorFd(out[0], nullptr), 8 * 4 * 3), 8, 4);
	kalunDestroyJobRequest(&req);
	// The service buffers are released before the same model is run again on the caller's own
	// files.
	ASSERT_TRUE(kalunDestroyTensors(conn_, &in, 1, nullptr));
	ASSERT_TRUE(kalunDestroyTensors(conn_, &out, 1, nullptr));

	// The same image now sits in the caller's own memory file for the asynchronous run.
	OwnTensors own_in(kalunCreateModelInputs(model, nullptr, nullptr), 1, {image});
	OwnTensors own_out(kalunCreateModelOutputs(model, nullptr, nullptr), 1,
	                   {std::vector<uint8_t>(8 * 4 * 3)});
	req = kalunCreateJobRequest(model, own_in.tensors, 1, own_out.tensors, 1, nullptr, err.loc());
	ASSERT_NE(req, nullptr) << err.msg();
	Done done;
	ASSERT_TRUE(kalunRunJobAsync(conn_, req, Done::callback, &done, err.loc())) << err.msg();
	ASSERT_TRUE(done.wait());
	EXPECT_EQ(done.code, 0) << done.msg;
	expect_halves(read_fd<uint8_t>(own_out.fds[0], 8 * 4 * 3), 8, 4);
	kalunDestroyJobRequest(&req);
	kalunDestroyModel(&model);
}

// A job run synchronously in the callback of another job of the same
// connection would wait for the thread that runs that callback: it is refused
// at once, and the connection serves the next job.
TEST_F(EndToEnd, AJobRunSynchronouslyInAJobCallbackIsRefusedAtOnce)
{
	connect();
	// Should the nested call wait after all, it ends here, not after an hour.
	conn_->sync_wait_seconds = 20;
	kalunModel *model = load_scale(16, 8, 8, 4);
	ASSERT_NE(model, nullptr);
	const auto image = two_colours(16, 8);
	OwnTensors in(kalunCreateModelInputs(model, nullptr, nullptr), 1, {image});
	OwnTensors out(kalunCreateModelOutputs(model, nullptr, nullptr), 1,
	               {std::vector<uint8_t>(8 * 4 * 3)});
	Err err;
	kalunJobRequest *req =
	    kalunCreateJobRequest(model, in.tensors, 1, out.tensors, 1, nullptr, err.loc());
	ASSERT_NE(req, nullptr) << err.msg();

	// Carries the connection and request into the callback and records the nested call's result
	// next to the outer job's result.
	struct Nested {
		kalunConnection *conn = nullptr;
		kalunJobRequest *req = nullptr;
		Done outer;
		bool ran = false;
		int code = 0;
		std::string msg;

		// Runs the nested synchronous job before signalling outer. Once outer.wait returns true,
		// ran, code and msg have already been written, and taking Done's lock makes them visible
		// to the test thread.
		static void callback(void *ud, kalunError *error)
		{
			auto *self = static_cast<Nested *>(ud);
			Err nested;
			self->ran = kalunRunJob(self->conn, self->req, nested.loc());
			self->code = nested.code();
			self->msg = nested.msg();
			Done::callback(&self->outer, error);
		}
	} nested;
	nested.conn = conn_;
	nested.req = req;
	ASSERT_TRUE(kalunRunJobAsync(conn_, req, Nested::callback, &nested, err.loc())) << err.msg();
	ASSERT_TRUE(nested.outer.wait(30s));
	EXPECT_EQ(nested.outer.code, 0) << nested.outer.msg;
	EXPECT_FALSE(nested.ran);
	// The refusal is the library's own EDEADLK, a positive errno value. The service's refusals
	// elsewhere are negative codes.
	EXPECT_EQ(nested.code, EDEADLK) << nested.msg;

	// clear the output, so that the second run's halves are its own
	ASSERT_EQ(pwrite(out.fds[0], std::vector<uint8_t>(8 * 4 * 3).data(), 8 * 4 * 3, 0), 8 * 4 * 3);
	// The same request is run synchronously from the test thread, outside any callback, and must
	// succeed.
	ASSERT_TRUE(kalunRunJob(conn_, req, err.loc())) << err.msg();
	expect_halves(read_fd<uint8_t>(out.fds[0], 8 * 4 * 3), 8, 4);
	kalunDestroyJobRequest(&req);
	kalunDestroyModel(&model);
}

// What the public header tells a client of the image pre-processing device.
struct Described {
	int32_t layout;
	std::vector<uint64_t> dims, pitches;
	uint64_t byte_size;
	std::string name;

	// Flattens every field into one string, so a single comparison checks the whole description
	// and prints both sides when they differ.
	std::string text() const
	{
		auto list = [](const std::vector<uint64_t> &v) {
			std::string t;
			for (uint64_t x : v)
				t += std::to_string(x) + " ";
			return t;
		};
		return "layout " + std::to_string(layout) + " dims " + list(dims) + "pitches " +
		       list(pitches) + "size " + std::to_string(byte_size) + " " + name;
	}
};

// The description the header gives for a format of width w, height h and row pitch p. For nv12
// with h = 16 and p = 40, the size is 16 x 40 x 3 / 2 = 960 bytes. Any format other than these two
// is described as rgb-planar.
Described as_the_header_says(const std::string &format, uint64_t w, uint64_t h, uint64_t p)
{
	if (format == "nv12") {
		const uint64_t s = h * p * 3 / 2;
		return {KALUN_TENSOR_LAYOUT_420SP, {3, h, w}, {s, h * p, p}, s, "YUV420SP"};
	}
	if (format == "rgb-interleaved") {
		// For example, h = 8 and p = 50 give 400 bytes, with the pixel step being 3 bytes.
		const uint64_t s = h * p;
		return {KALUN_TENSOR_LAYOUT_NHWC, {1, h, w, 3}, {s, h * p, p, 3}, s, "RGB_INTERLEAVED"};
	}
	// Three planes of h x p bytes each. For example, h = 8 and p = 16 give 384 bytes.
	const uint64_t s = 3 * h * p;
	return {KALUN_TENSOR_LAYOUT_NCHW, {1, 3, h, w}, {s, s, h * p, p}, s, "RGB_PLANAR"};
}

// Reads the same fields back from a tensor that the service described. It also requires every
// image tensor to hold uint8 data.
Described as_the_service_says(const kalunTensor *t)
{
	Described d{kalunGetTensorLayout(t, nullptr), {}, {}, 0, ""};
	const kalunTensorDims *dims = kalunGetTensorDims(t, nullptr);
	const kalunTensorPitches *pitches = kalunGetTensorPitches(t, nullptr);
	d.dims.assign(dims->dims, dims->dims + dims->len);
	d.pitches.assign(pitches->pitches, pitches->pitches + pitches->len);
	size_t size = 0;
	kalunGetTensorByteSize(t, &size, nullptr);
	d.byte_size = size;
	d.name = kalunGetTensorName(t, nullptr);
	EXPECT_EQ(kalunGetTensorDataType(t, nullptr), KALUN_TENSOR_DATA_TYPE_UINT8);
	return d;
}

struct ImageSide {
	const char *format;
	int64_t width, height;
	// With no row-pitch key, the expected pitch is derived by natural() in the test below.
	int64_t pitch; // 0: no row-pitch key
};

// Writes size and format under "image.input." and "image.output.". A row-pitch key is added only
// for a side with a nonzero pitch.
kalunMap *image_params(const ImageSide &in, const ImageSide &out)
{
	kalunMap *map = kalunCreateMap(nullptr);
	for (auto [prefix, side] : {std::pair{"image.input.", in}, std::pair{"image.output.", out}}) {
		const std::string p = prefix;
		kalunMapSetIntArr2(map, (p + "size").c_str(), side.width, side.height, nullptr);
		kalunMapSetStr(map, (p + "format").c_str(), side.format, nullptr);
		if (side.pitch)
			kalunMapSetInt(map, (p + "row-pitch").c_str(), side.pitch, nullptr);
	}
	return map;
}

// A client written from the header alone: the keys it names load models on
// cpu-proc, their tensors are described as it says, and its value and crop
// rules hold at their edges.
TEST_F(EndToEnd, CpuProcIsUsableAsTheHeaderDescribesIt)
{
	connect();
	// Loads a private, unnamed model on cpu-proc. The error goes to e, so each caller decides
	// whether a failure is expected.
	auto load = [&](const ImageSide &in, const ImageSide &out, kalunError **e) {
		kalunMap *params = image_params(in, out);
		kalunModel *model =
		    kalunLoadModel(conn_, -1, proc_, KALUN_MODEL_ACCESS_PRIVATE, "", params, e);
		kalunDestroyMap(&params);
		return model;
	};
	// The pitch the service should report. It is the given one, or without a key 3 x width for
	// rgb-interleaved and the width otherwise. For example, rgb-planar 16x8 with no key gives 16.
	auto natural = [](const ImageSide &side) {
		const int64_t row =
		    std::string(side.format) == "rgb-interleaved" ? 3 * side.width : side.width;
		return static_cast<uint64_t>(side.pitch ? side.pitch : row);
	};
	const std::pair<ImageSide, ImageSide> loads[] = {
	    {{"nv12", 32, 16, 40}, {"rgb-planar", 16, 8, 0}},
	    {{"rgb-interleaved", 16, 8, 50}, {"nv12", 8, 4, 0}},
	    {{"rgb-planar", 8, 4, 10}, {"rgb-interleaved", 8, 4, 0}},
	    {{"rgb-interleaved", 16, 8, 48}, {"rgb-interleaved", 6, 2, 20}},
	};
	// Keeps the first model, nv12 32x16 with pitch 40 to rgb-planar 16x8, for the crop cases.
	// Every later model is destroyed at once.
	kalunModel *first = nullptr;
	for (const auto &[in, out] : loads) {
		const std::string what = std::string(in.format) + " to " + out.format;
		Err err;
		kalunModel *model = load(in, out, err.loc());
		ASSERT_NE(model, nullptr) << what << ": " << err.msg();
		// Tensors are created from the model's description alone, without buffers, so only their
		// shape is compared.
		kalunTensor **ins = kalunCreateModelInputs(model, nullptr, nullptr);
		kalunTensor **outs = kalunCreateModelOutputs(model, nullptr, nullptr);
		EXPECT_EQ(as_the_service_says(ins[0]).text(),
		          as_the_header_says(in.format, in.width, in.height, natural(in)).text())
		    << what;
		EXPECT_EQ(as_the_service_says(outs[0]).text(),
		          as_the_header_says(out.format, out.width, out.height, natural(out)).text())
		    << what;
		kalunDestroyTensors(conn_, &ins, 1, nullptr);
		kalunDestroyTensors(conn_, &outs, 1, nullptr);
		if (!first)
			first = model;
		else
			kalunDestroyModel(&model);
	}

	// Loads the header says are refused, next to ones it allows.
	const std::pair<ImageSide, ImageSide> refused[] = {
	    {{"rgb-interleaved", 16, 8, 47}, {"nv12", 8, 4, 0}}, // below 3 x width
	    {{"nv12", 16, 8, 14}, {"rgb-interleaved", 8, 4, 0}}, // below the width
	    {{"nv12", 18, 7, 0}, {"rgb-interleaved", 8, 4, 0}},  // odd height
	    {{"rgb-interleaved", 16, 8, 0}, {"rgb-planar", 16, 8, 0}},
	    {{"rgb-planar", 16, 8, 0}, {"nv12", 16, 8, 0}},
	    {{"rgb-planar", 16, 8, 0}, {"rgb-interleaved", 8, 4, 0}},
	};
	// Each load must fail with code -2. Destroying the null model afterwards is a no-op request on
	// an empty pointer.
	for (const auto &[in, out] : refused) {
		Err err;
		kalunModel *model = load(in, out, err.loc());
		EXPECT_EQ(model, nullptr) << in.format << " " << in.width << "x" << in.height << " pitch "
		                          << in.pitch << " to " << out.format;
		EXPECT_EQ(err.code(), -2) << err.msg();
		kalunDestroyModel(&model);
	}

	// The crop rectangle must lie in the input, to its last pixel.
	ASSERT_NE(first, nullptr);
	// The input size matches the first model's nv12 side: 16 rows x 40 pitch x 3 / 2 = 960 bytes.
	// The output is 3 x 8 x 16 = 384 bytes of rgb-planar.
	OwnTensors in(kalunCreateModelInputs(first, nullptr, nullptr), 1,
	              {std::vector<uint8_t>(16 * 40 * 3 / 2)});
	OwnTensors out(kalunCreateModelOutputs(first, nullptr, nullptr), 1,
	               {std::vector<uint8_t>(3 * 8 * 16)});
	// Taking the four values as x, y, width and height of a 32x16 input, the full frame and its
	// last single pixel pass. Shifting the full frame by one column or row, starting at column 32,
	// or a zero width is refused.
	const std::pair<std::array<int64_t, 4>, bool> crops[] = {
	    {{0, 0, 32, 16}, true},  {{31, 15, 1, 1}, true}, {{1, 0, 32, 16}, false},
	    {{0, 1, 32, 16}, false}, {{32, 0, 1, 1}, false}, {{0, 0, 0, 16}, false},
	};
	for (const auto &[rect, accepted] : crops) {
		kalunMap *crop = kalunCreateMap(nullptr);
		kalunMapSetIntArr4(crop, "image.input.crop", rect[0], rect[1], rect[2], rect[3], nullptr);
		kalunJobRequest *req =
		    kalunCreateJobRequest(first, in.tensors, 1, out.tensors, 1, crop, nullptr);
		Err err;
		// A crop outside the input is refused when the job runs, not when the request is built.
		// The refusal code is -1, unlike the -2 of a refused load.
		EXPECT_EQ(kalunRunJob(conn_, req, err.loc()), accepted)
		    << rect[0] << "," << rect[1] << "," << rect[2] << "," << rect[3] << ": " << err.msg();
		if (!accepted) {
			EXPECT_EQ(err.code(), -1) << err.msg();
		}
		kalunDestroyJobRequest(&req);
		kalunDestroyMap(&crop);
	}
	kalunDestroyModel(&first);
}

TEST_F(EndToEnd, ModelsAreListedFoundAndDeleted)
{
	connect();
	// One public and one private model of this session.
	kalunModel *a = load_tflite(kalun::test::mulModel(), KALUN_MODEL_ACCESS_PUBLIC);
	kalunModel *b = load_scale(4, 4, 2, 2);
	ASSERT_TRUE(a && b);
	size_t n = 0;
	Err err;
	kalunModel **models = kalunGetModels(conn_, &n, err.loc());
	ASSERT_NE(models, nullptr) << err.msg();
	ASSERT_EQ(n, 2u);
	// The list holds n models followed by a null entry.
	EXPECT_EQ(models[2], nullptr);
	std::vector<uint64_t> ids = {kalunGetModelId(models[0], nullptr),
	                             kalunGetModelId(models[1], nullptr)};
	// The list's order is not relied on, so the ids are sorted. Comparing the sorted ids with {a,
	// b} requires a, which was loaded first, to have the smaller id.
	std::sort(ids.begin(), ids.end());
	EXPECT_EQ(ids, (std::vector<uint64_t>{kalunGetModelId(a, nullptr), kalunGetModelId(b, nullptr)}));
	kalunDestroyModels(&models, n);
	EXPECT_EQ(models, nullptr);

	kalunModel *found = kalunGetModel(conn_, kalunGetModelId(b, nullptr), err.loc());
	ASSERT_NE(found, nullptr) << err.msg();
	EXPECT_EQ(kalunGetModelDevice(found, nullptr), proc_);
	EXPECT_EQ(kalunGetModelNumInputs(found, nullptr), 1u);
	kalunDestroyModel(&found);

	// An id 1000 above b's, which no model of this test has.
	const uint64_t missing = kalunGetModelId(b, nullptr) + 1000;
	EXPECT_EQ(kalunGetModel(conn_, missing, err.loc()), nullptr);
	EXPECT_EQ(err.code(), -4);
	EXPECT_EQ(err.msg(), "Could not find model with ID " + std::to_string(missing));
	// Empties the record so the next call's error is its own.
	err.clear();

	ASSERT_TRUE(kalunDeleteModel(conn_, b, err.loc())) << err.msg();
	models = kalunGetModels(conn_, &n, err.loc());
	ASSERT_EQ(n, 1u);
	EXPECT_EQ(kalunGetModelId(models[0], nullptr), kalunGetModelId(a, nullptr));
	kalunDestroyModels(&models, n);
	// The record outlives the model in the service.
	EXPECT_FALSE(kalunDeleteModel(conn_, b, err.loc()));
	EXPECT_EQ(err.code(), -4);
	EXPECT_EQ(err.msg().rfind("Could not delete model: ", 0), 0u) << err.msg();
	// A public model would outlive the session.
	EXPECT_TRUE(kalunDeleteModel(conn_, a, nullptr));
	kalunDestroyModel(&a);
	kalunDestroyModel(&b);
}

// Each refusal of the service reaches the caller as its code and message.
TEST_F(EndToEnd, RefusalsOfTheServiceAreErrorRecords)
{
	connect();
	kalunConnection *other = nullptr;
	// A second session, whose private model this session must not run.
	ASSERT_TRUE(kalunConnect(&other, nullptr));
	kalunModel *scale = load_scale(4, 4, 2, 2);
	ASSERT_NE(scale, nullptr);
	// A private model of another session.
	kalunMap *params = scale_params(4, 4, 2, 2);
	kalunModel *theirs = kalunLoadModel(other, -1, kalunGetDevice(other, "cpu-proc", 0, nullptr), 1,
	                                    "theirs", params, nullptr);
	ASSERT_NE(theirs, nullptr);
	// The same parameters with an output format the unit does not accept.
	kalunMap *bad_params = scale_params(4, 4, 2, 2);
	kalunMapSetStr(bad_params, "image.output.format", "bmp", nullptr);

	// 48 bytes is a 4x4 rgb-interleaved input, and 12 bytes is the 2x2 output.
	std::vector<uint8_t> image(48), small(12);
	OwnTensors in(kalunCreateModelInputs(scale, nullptr, nullptr), 1, {image});
	OwnTensors out(kalunCreateModelOutputs(scale, nullptr, nullptr), 1, {small});
	// Loaded and deleted at once, so its id refers to a model the service has removed.
	kalunModel *gone = load_scale(4, 4, 2, 2);
	ASSERT_NE(gone, nullptr);
	ASSERT_TRUE(kalunDeleteModel(conn_, gone, nullptr));
	// A copy of the cpu-proc device record whose index is 5. The hand-made model beyond points at
	// it with scale's id, so only the unit index is out of range.
	kalunDevice far_unit = *proc_;
	far_unit.index = 5;
	kalunModel beyond{};
	beyond.id = kalunGetModelId(scale, nullptr);
	beyond.device = &far_unit;
	beyond.num_inputs = beyond.num_outputs = 1;
	kalunJobRequest *req = kalunCreateJobRequest(scale, in.tensors, 1, out.tensors, 1, nullptr, nullptr);
	ASSERT_NE(req, nullptr);
	// 64 bytes that do not form a TensorFlow Lite model.
	const std::vector<uint8_t> garbage(64, 0x5a);
	int garbage_fd = memfd_with(garbage);

	// call returns true on success and fills its error record on failure. code and prefix are what
	// the record must hold.
	struct Case {
		const char *what;
		std::function<bool(kalunError **)> call;
		int code;
		std::string prefix;
	};
	// The order matters, because two cases retarget the shared request to another model. It is
	// pointed back at scale after the loop.
	const Case cases[] = {
	    {"a TensorFlow Lite model that is none",
	     [&](kalunError **e) {
		     // The model is destroyed inside the call, so the returned flag carries only whether
		     // the load succeeded.
		     kalunModel *m = kalunLoadModel(conn_, garbage_fd, tflite_, 1, "", nullptr, e);
		     kalunDestroyModel(&m);
		     return m != nullptr;
	     },
	     -2, "Could not load model: "},
	    {"image parameters the unit refuses",
	     [&](kalunError **e) {
		     kalunModel *m = kalunLoadModel(conn_, -1, proc_, 1, "", bad_params, e);
		     kalunDestroyModel(&m);
		     return m != nullptr;
	     },
	     -2, "Could not load model: "},
	    {"a job on a model of another session",
	     [&](kalunError **e) {
		     kalunSetJobRequestModel(req, theirs, nullptr);
		     return kalunRunJob(conn_, req, e);
	     },
	     -5, "Could not run job: Caller "},
	    {"a job on a deleted model",
	     [&](kalunError **e) {
		     kalunSetJobRequestModel(req, gone, nullptr);
		     return kalunRunJob(conn_, req, e);
	     },
	     -4, "Could not run job: Model " + std::to_string(kalunGetModelId(gone, nullptr)) + " not found"},
	    {"a job on a unit beyond the list",
	     [&](kalunError **e) {
		     kalunJobRequest *far =
		         kalunCreateJobRequest(&beyond, in.tensors, 1, out.tensors, 1, nullptr, nullptr);
		     bool ok = kalunRunJob(conn_, far, e);
		     kalunDestroyJobRequest(&far);
		     return ok;
	     },
	     -9, "Chip ID is larger than number of units"},
	    {"buffers for a deleted model",
	     [&](kalunError **e) {
		     // A failed allocation leaves t null, so the returned flag reports failure.
		     kalunTensor **t = kalunAllocModelInputs(conn_, gone, 1, nullptr, nullptr, e);
		     kalunDestroyTensors(conn_, &t, 1, nullptr);
		     return t != nullptr;
	     },
	     -4, "Could not allocate tensors: Could not get model: "},
	};
	for (const auto &c : cases) {
		Err err;
		EXPECT_FALSE(c.call(err.loc())) << c.what;
		EXPECT_EQ(err.code(), c.code) << c.what << ": " << err.msg();
		// rfind with position 0 tests that the message starts with the prefix.
		EXPECT_EQ(err.msg().rfind(c.prefix, 0), 0u) << c.what << ": " << err.msg();
	}
	// After all of those the session still works.
	kalunSetJobRequestModel(req, scale, nullptr);
	Err err;
	EXPECT_TRUE(kalunRunJob(conn_, req, err.loc())) << err.msg();

	close(garbage_fd);
	kalunDestroyJobRequest(&req);
	kalunDestroyMap(&params);
	kalunDestroyMap(&bad_params);
	kalunDestroyModel(&scale);
	kalunDestroyModel(&theirs);
	kalunDestroyModel(&gone);
	kalunDisconnect(&other, nullptr);
}

// Several threads share one connection: their requests go out whole and
// each synchronous call wakes for its own answer.
TEST_F(EndToEnd, ThreadsShareOneConnection)
{
	connect();
	kalunModel *model = load_scale(16, 8, 8, 4);
	ASSERT_NE(model, nullptr);
	const auto image = two_colours(16, 8);
	std::vector<std::thread> threads;
	// Each thread counts only in its own slot, so no lock is needed. The vector is read only after
	// every join.
	std::vector<int> failures(4, 0);
	for (size_t t = 0; t < failures.size(); t++)
		threads.emplace_back([&, t] {
			// Every thread has its own tensors and request and shares only the connection and
			// model.
			OwnTensors in(kalunCreateModelInputs(model, nullptr, nullptr), 1, {image});
			OwnTensors out(kalunCreateModelOutputs(model, nullptr, nullptr), 1,
			               {std::vector<uint8_t>(8 * 4 * 3)});
			kalunJobRequest *req =
			    kalunCreateJobRequest(model, in.tensors, 1, out.tensors, 1, nullptr, nullptr);
			for (int i = 0; i < 20; i++) {
				// The first byte is the red channel of the left colour, 200, so a value below 190
				// means the job did not produce the expected result.
				if (!kalunRunJob(conn_, req, nullptr) ||
				    read_fd<uint8_t>(out.fds[0], 3)[0] < 190)
					failures[t]++;
				// Resets that byte to zero, so the next iteration's check sees only what that run
				// wrote.
				if (pwrite(out.fds[0], "\0", 1, 0) != 1)
					failures[t]++;
			}
			// A property read mixed with the job calls on the same connection.
			kalunModel *listed = kalunGetModel(conn_, kalunGetModelId(model, nullptr), nullptr);
			if (!listed)
				failures[t]++;
			kalunDestroyModel(&listed);
			kalunDestroyJobRequest(&req);
		});
	for (auto &thread : threads)
		thread.join();
	EXPECT_EQ(failures, std::vector<int>(4, 0));
	kalunDestroyModel(&model);
}

// The service's properties are read from several threads over the one
// system-bus connection: every answer arrives whole and the connection
// closes cleanly afterwards (the bus library counts its references without
// atomics, so each reply must be dropped under the connection's lock).
TEST_F(EndToEnd, ThreadsReadTheServicesPropertiesAtOnce)
{
	connect();
	// One loaded model gives every thread something to look up by id.
	kalunModel *model = load_scale(16, 8, 8, 4);
	ASSERT_NE(model, nullptr);
	const uint64_t id = kalunGetModelId(model, nullptr);
	std::vector<std::thread> threads;
	std::vector<int> failures(4, 0);
	for (size_t t = 0; t < failures.size(); t++)
		threads.emplace_back([&, t] {
			for (int i = 0; i < 400; i++) {
				uint64_t sessions = 0;
				// This test's own connection makes at least one session, so zero counts as a
				// failure.
				if (!kalunGetNumSessions(conn_, &sessions, nullptr) || sessions == 0)
					failures[t]++;
				kalunModel *listed = kalunGetModel(conn_, id, nullptr);
				if (!listed)
					failures[t]++;
				kalunDestroyModel(&listed);
			}
		});
	for (auto &thread : threads)
		thread.join();
	EXPECT_EQ(failures, std::vector<int>(4, 0));
	kalunDestroyModel(&model);
}

// The child: a session with a private model and service buffers, killed
// right after it queued a large job.
[[noreturn]] void doomed_client(int report)
{
	// Each early exit has its own status, from 2 to 6. The parent requires death by SIGKILL, so
	// any of these fails the test.
	kalunConnection *conn = nullptr;
	if (!kalunConnect(&conn, nullptr))
		_exit(2);
	// A full-size nv12 to rgb-interleaved scale, so the queued job has much work to do.
	kalunMap *params = kalunCreateMap(nullptr);
	kalunMapSetIntArr2(params, "image.input.size", 1920, 1080, nullptr);
	kalunMapSetStr(params, "image.input.format", "nv12", nullptr);
	kalunMapSetIntArr2(params, "image.output.size", 1280, 720, nullptr);
	kalunMapSetStr(params, "image.output.format", "rgb-interleaved", nullptr);
	kalunModel *model = kalunLoadModel(conn, -1, kalunGetDevice(conn, "cpu-proc", 0, nullptr),
	                                   KALUN_MODEL_ACCESS_PRIVATE, "doomed", params, nullptr);
	if (!model)
		_exit(3);
	kalunTensor **in = kalunAllocModelInputs(conn, model, 1, nullptr, nullptr, nullptr);
	kalunTensor **out = kalunAllocModelOutputs(conn, model, 1, nullptr, nullptr, nullptr);
	kalunJobRequest *req =
	    in && out ? kalunCreateJobRequest(model, in, 1, out, 1, nullptr, nullptr) : nullptr;
	// The job is queued with an empty callback. The process is killed before it could run.
	if (!req || !kalunRunJobAsync(
	                conn, req, [](void *, kalunError *) {}, nullptr, nullptr))
		_exit(4);
	uint64_t id = kalunGetModelId(model, nullptr);
	// Tells the parent the model's id before dying, so the parent can later ask the service for
	// it.
	if (write(report, &id, sizeof(id)) != sizeof(id))
		_exit(5);
	// SIGKILL leaves the library no chance to disconnect, so the service alone must clean up the
	// session. _exit(6) runs only if the signal does not end the process.
	raise(SIGKILL);
	_exit(6);
}

TEST_F(EndToEnd, AClientKilledMidJobLeavesNothingBehind)
{
	// Waits until the connections of earlier tests are gone, so the descriptor count taken next
	// belongs to an idle service.
	ASSERT_TRUE(kalun_test::eventually_true([] { return sessions_on_bus() == 0; }));
	const size_t fds_before = fd_count(pid_);
	ASSERT_GT(fds_before, 0u);

	int report[2];
	ASSERT_EQ(pipe(report), 0);
	pid_t child = fork();
	// The child never returns from doomed_client, so it does not go on into the test body.
	if (child == 0) {
		close(report[0]);
		doomed_client(report[1]);
	}
	// Closing the parent's write end means the read sees end-of-file if the child dies before
	// reporting. The read then fails instead of blocking.
	close(report[1]);
	uint64_t model_id = UINT64_MAX;
	ASSERT_EQ(read(report[0], &model_id, sizeof(model_id)), static_cast<ssize_t>(sizeof(model_id)));
	close(report[0]);
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

	// Both the session count and the service's descriptors must return to their values from before
	// the child.
	EXPECT_TRUE(kalun_test::eventually_true([] { return sessions_on_bus() == 0; }));
	EXPECT_TRUE(kalun_test::eventually_true([&] { return fd_count(pid_) == fds_before; }))
	    << fd_count(pid_) << " descriptors, " << fds_before << " before";

	// Another client is served, and the dead session's private model is
	// gone rather than merely forbidden.
	connect();
	kalunModel *scale = load_scale(4, 4, 2, 2);
	ASSERT_NE(scale, nullptr);
	OwnTensors in(kalunCreateModelInputs(scale, nullptr, nullptr), 1, {std::vector<uint8_t>(48, 9)});
	OwnTensors out(kalunCreateModelOutputs(scale, nullptr, nullptr), 1, {std::vector<uint8_t>(12)});
	kalunJobRequest *req = kalunCreateJobRequest(scale, in.tensors, 1, out.tensors, 1, nullptr, nullptr);
	Err err;
	EXPECT_TRUE(kalunRunJob(conn_, req, err.loc())) << err.msg();
	// A hand-made record with the dead session's model id on cpu-proc.
	kalunModel dead{};
	dead.id = model_id;
	dead.device = proc_;
	ASSERT_TRUE(kalunSetJobRequestModel(req, &dead, nullptr));
	// The unit deletes the session's private models on its own queue, a
	// little after the session itself has gone.
	EXPECT_TRUE(kalun_test::eventually_true([&] {
		err.clear();
		// Polls while the service still refuses with -5 because the model belongs to another
		// caller. Polling stops once the run fails with any other code, and that code must be -4.
		return !kalunRunJob(conn_, req, err.loc()) && err.code() != -5;
	}));
	EXPECT_EQ(err.code(), -4) << err.msg();
	kalunDestroyJobRequest(&req);
	kalunDestroyModel(&scale);
}

} // namespace
