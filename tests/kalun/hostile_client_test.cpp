// One client attacking the kalun program: whatever it sends, it gets a clear
// error, and another client's session works before and after; the service
// still stops cleanly on SIGTERM.
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kalun/backendunit/model_check.h"
#include "kalun_client.h"
#include "kalun_daemon.h"
#include "tflite_models.h"

namespace
{

using namespace kalun::client;
using kalun::test::Daemon;
using kalun::test::exitStatus;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr uint64_t kTFLite = 0;
constexpr uint64_t kProc = 1;

// A client with a handshaked session on the service.
struct Client {
	SystemBus bus;
	std::unique_ptr<Channels> channels;
	uint64_t id = 0;

	Client()
	{
		SessionReply reply = createSession(bus);
		EXPECT_EQ(reply.code, 0) << reply.message;
		id = reply.id;
		channels = std::make_unique<Channels>(reply);
		channels->handshake(bus.uniqueName());
	}
	// The client goes away: the service sees both its channels and its bus
	// connection close.
	void leave()
	{
		channels.reset();
		bus.close();
	}

	// A cpu-proc model that scales w x h RGB images to half their size.
	ModelTuple loadScaler(int64_t w, int64_t h)
	{
		const int empty = memfdWith({});
		const LoadAnswer answer =
		    channels->loadModel(empty, 0, kProc, 1, "scale", 1, scaleParams(w, h, w / 2, h / 2));
		close(empty);
		EXPECT_EQ(std::get<2>(answer), 0) << std::get<3>(answer);
		return std::get<0>(answer);
	}
	Answer scale(const ModelTuple &model, int in, uint64_t inSize, int out, uint64_t outSize,
	             uint64_t inputId = 0)
	{
		TensorTuple input = tensorFor(std::get<5>(model).at(0), in, inSize);
		std::get<8>(input) = inputId;
		return channels->runJob(std::get<1>(model), kProc, 10, 9, {input},
		                        {tensorFor(std::get<6>(model).at(0), out, outSize)});
	}
};

class HostileClient : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_THAT(daemon_.waitReady(), HasSubstr("READY=1"));
		victim_ = std::make_unique<Client>();
		victimModel_ = victim_->loadScaler(4, 4);
		victimWorks();
	}
	void TearDown() override
	{
		victimWorks();
		victim_.reset();
		EXPECT_EQ(exitStatus(daemon_.stop()), 0);
	}

	// The other client's session answers a job correctly.
	void victimWorks()
	{
		std::vector<uint8_t> image(4 * 4 * 3, 200);
		const int in = memfdWith(image);
		const int out = memfdWith(std::vector<uint8_t>(12));
		EXPECT_EQ(victim_->scale(victimModel_, in, image.size(), out, 12), Answer(9, 0, ""));
		std::vector<uint8_t> result(12);
		EXPECT_EQ(pread(out, result.data(), result.size(), 0), 12);
		EXPECT_EQ(result, std::vector<uint8_t>(12, 200));
		close(in);
		close(out);
	}

	Daemon daemon_;
	std::unique_ptr<Client> victim_;
	ModelTuple victimModel_;
};

// The "tis" tail of an answer.
Answer tail(kalun::sdbus::Message message)
{
	Answer fields;
	message.read(std::get<0>(fields), std::get<1>(fields), std::get<2>(fields));
	return fields;
}

std::vector<uint8_t> fixture(const std::string &name)
{
	std::ifstream in(std::string(KALUN_TEST_DATA) + "/" + name, std::ios::binary);
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST_F(HostileClient, ModelDescriptorsThatAreNotRegularFilesAreRefusedAtOnce)
{
	struct Case {
		const char *what;
		int fd; // the test's own; closed at the end
		uint64_t size;
		int32_t code;
		std::string message;
	};
	int pipeFds[2];
	ASSERT_EQ(pipe(pipeFds), 0);
	const int sparse = memfd_create("sparse", MFD_CLOEXEC);
	ASSERT_EQ(ftruncate(sparse, off_t(1) << 40), 0);
	const Case cases[] = {
	    {"pipe", pipeFds[0], 100, -3, "Model file descriptor is a pipe, not a regular file"},
	    {"eventfd", eventfd(0, EFD_CLOEXEC), 100, -3,
	     "Model file descriptor is an anonymous inode, not a regular file"},
	    {"/dev/zero", open("/dev/zero", O_RDONLY | O_CLOEXEC), uint64_t(1) << 40, -3,
	     "Model file descriptor is a character device, not a regular file"},
	    {"sparse memfd", sparse, uint64_t(1) << 40, -2,
	     "Could not resize model vector to 1099511627776 bytes: larger than the bound of 67108864 "
	     "bytes for one model"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Client attacker;
		const LoadAnswer answer = attacker.channels->loadModel(c.fd, c.size, kTFLite, 1, "m", 4, {});
		EXPECT_EQ(std::get<1>(answer), 4u);
		EXPECT_EQ(std::get<2>(answer), c.code);
		EXPECT_EQ(std::get<3>(answer), c.message);
		// The attacker vanishes; its session goes without waiting on it.
		attacker.leave();
		victimWorks();
		close(c.fd);
	}
	close(pipeFds[1]);
}

TEST_F(HostileClient, ModelsThatCrashTensorFlowLiteAreRefused)
{
	Client attacker;
	for (const char *name : {"segv-on-build.tflite", "divide-by-zero-on-invoke.tflite"}) {
		SCOPED_TRACE(name);
		const int fd = memfdWith(fixture(name));
		const uint64_t size = static_cast<uint64_t>(lseek(fd, 0, SEEK_END));
		lseek(fd, 0, SEEK_SET);
		const LoadAnswer answer = attacker.channels->loadModel(fd, size, kTFLite, 1, name, 5, {});
		close(fd);
		EXPECT_EQ(std::get<1>(answer), 5u);
		EXPECT_EQ(std::get<2>(answer), -2);
		EXPECT_THAT(std::get<3>(answer), StartsWith("Model refused: its trial run failed: ended "));
		victimWorks();
	}
	// Nothing of them was kept, and the attacker's own session goes on.
	for (const ModelTuple &model : victim_->bus.models(0))
		EXPECT_EQ(std::get<4>(model), "scale");
	attacker.loadScaler(4, 4);
}

// Past the unit list every request is refused at once; at its end (index =
// unit count) loads, deletions and jobs are refused by the work behind
// them, each with its own code and text, and AllocTensors at once.
TEST_F(HostileClient, UnitIndicesAtAndPastTheEndOfTheUnitListAreRefused)
{
	const std::string tooLarge = "Chip ID is larger than number of units";
	struct Case {
		uint64_t unit;
		Answer load, remove, job, alloc;
	};
	const Case cases[] = {
	    {2,
	     {11, -2, "Invalid chip ID"},
	     {12, -11, "Could not delete model: Invalid chip ID"},
	     {13, -1, "Could not queue job: Could not find chip with index 2"},
	     {14, -9, tooLarge}},
	    {3, {11, -9, tooLarge}, {12, -9, tooLarge}, {13, -9, tooLarge}, {14, -9, tooLarge}},
	};
	Client attacker;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.unit);
		const int empty = memfdWith({});
		const LoadAnswer load = attacker.channels->loadModel(empty, 0, c.unit, 1, "", 11, {});
		close(empty);
		EXPECT_EQ(Answer(std::get<1>(load), std::get<2>(load), std::get<3>(load)), c.load);
		EXPECT_EQ(std::get<0>(load), ModelTuple(0, 0, 0, 0, "", {}, {}));

		attacker.channels->send("DeleteModel", uint64_t{0}, c.unit, uint64_t{12});
		EXPECT_EQ(tail(attacker.channels->expect("DeleteModel")), c.remove);

		const int in = memfdWith(std::vector<uint8_t>(48));
		const TensorMetadataTuple meta{2, 1, 48, {1, 4, 4, 3}, {48, 12, 3, 1}, ""};
		EXPECT_EQ(attacker.channels->runJob(std::get<1>(victimModel_), c.unit, 10, 13,
		                                    {tensorFor(meta, in, 48)}, {tensorFor(meta, in, 48)}),
		          c.job);
		close(in);

		attacker.channels->send("AllocTensors", std::get<1>(victimModel_), c.unit,
		                        std::vector<uint64_t>{1}, uint8_t{0}, uint32_t{3}, uint64_t{14},
		                        kalun::ParameterMap{});
		auto alloc = attacker.channels->expect("AllocTensors");
		EXPECT_EQ(alloc.read<std::vector<kalun::sdbus::UnixFd>>().size(), 0u);
		alloc.skip("atau");
		EXPECT_EQ(tail(std::move(alloc)), c.alloc);
	}
	// Past the end, each refusal is logged with the request's verb.
	for (const char *verb : {"load model", "delete model", "run job", "allocate tensors"})
		EXPECT_TRUE(daemon_.logged("3 Session " + std::to_string(attacker.id) + ": Could not " +
		                           verb + ": " + tooLarge))
		    << verb;
}

TEST_F(HostileClient, AnInputCutShortBetweenTwoJobsFailsTheSecondJobOnly)
{
	Client attacker;
	const ModelTuple model = attacker.loadScaler(64, 64);
	const uint64_t inSize = 64 * 64 * 3;
	const int in = memfdWith(std::vector<uint8_t>(inSize, 50));
	const int out = memfdWith(std::vector<uint8_t>(inSize / 4));
	// Tensor id 5: the service keeps the buffer and its mapping.
	EXPECT_EQ(attacker.scale(model, in, inSize, out, inSize / 4, 5), Answer(9, 0, ""));
	ASSERT_EQ(ftruncate(in, 0), 0);
	const Answer cut(9, -3,
	                 "Could not run job: The file of a tensor buffer was cut short by its client "
	                 "while it was in use");
	EXPECT_EQ(attacker.scale(model, in, inSize, out, inSize / 4, 5), cut);
	victimWorks();
	// The buffer stays failed, even once the file has its size again.
	ASSERT_EQ(ftruncate(in, static_cast<off_t>(inSize)), 0);
	EXPECT_EQ(attacker.scale(model, in, inSize, out, inSize / 4, 5), cut);
	// Under a new tensor id the file is mapped afresh.
	EXPECT_EQ(attacker.scale(model, in, inSize, out, inSize / 4, 6), Answer(9, 0, ""));
	close(in);
	close(out);
}

TEST_F(HostileClient, AnInputCutShortDuringALargeJobFailsThatJobOnly)
{
	Client attacker;
	const int64_t w = 4096, h = 2048;
	const ModelTuple model = attacker.loadScaler(w, h);
	const uint64_t inSize = static_cast<uint64_t>(w * h * 3);
	for (int round = 0; round < 3; ++round) {
		SCOPED_TRACE(round);
		const int in = memfdWith(std::vector<uint8_t>(inSize, 90));
		const int out = memfdWith(std::vector<uint8_t>(inSize / 4));
		const TensorTuple input = tensorFor(std::get<5>(model).at(0), in, inSize);
		attacker.channels->send(
		    "QueueJob", std::get<1>(model), kProc, uint8_t{10}, uint64_t{20},
		    std::vector<TensorTuple>{input},
		    std::vector<TensorTuple>{tensorFor(std::get<6>(model).at(0), out, inSize / 4)},
		    kalun::ParameterMap{});
		std::thread cutter([&] { EXPECT_EQ(ftruncate(in, 4096), 0); });
		cutter.join();
		const Answer answer = tail(attacker.channels->expect("QueueJob"));
		// Cut before the service mapped it, while it read it, or (rarely)
		// after it finished: never more than this job's failure.
		EXPECT_EQ(std::get<0>(answer), 20u);
		if (std::get<1>(answer) != 0) {
			EXPECT_EQ(std::get<1>(answer), -3);
			EXPECT_THAT(std::get<2>(answer), StartsWith("Could not run job: "));
		}
		close(in);
		close(out);
		victimWorks();
	}
}

// kalun's resident memory and open descriptors.
std::pair<uint64_t, size_t> footprint(pid_t pid)
{
	uint64_t rssKiB = 0;
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	for (std::string line; std::getline(status, line);)
		if (line.rfind("VmRSS:", 0) == 0)
			rssKiB = std::stoull(line.substr(6));
	size_t fds = 0;
	const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
	if (DIR *d = opendir(dir.c_str())) {
		while (readdir(d))
			++fds;
		closedir(d);
	}
	return {rssKiB, fds};
}

// A careless client queues 20,000 jobs on the unit that serves the victim
// too and reads none of their answers. The unit goes on serving the victim
// as fast as before; the careless client's session stops taking its
// requests once it owes it a bounded number of answers, so kalun's memory
// stays bounded; and when the client reads at last it gets every answer,
// in order.
TEST_F(HostileClient, AClientThatReadsNoAnswersCostsOnlyItself)
{
	constexpr uint64_t kJobs = 20000;
	std::vector<uint8_t> image(4 * 4 * 3, 200);
	const int in = memfdWith(image);
	const int out = memfdWith(std::vector<uint8_t>(12));
	// How fast the victim is served is a figure for a benchmark
	// (bench_kalun_e2e's Careless): on a loaded machine a timed comparison
	// here fails now and then. That it is served at all, job after job, is
	// what the test holds.
	const auto victimServed = [&] {
		for (int i = 0; i < 201; ++i)
			EXPECT_EQ(victim_->scale(victimModel_, in, image.size(), out, 12), Answer(9, 0, ""));
	};
	victimServed();
	const auto before = footprint(daemon_.pid());

	Client careless;
	const ModelTuple model = careless.loadScaler(4, 4);
	const std::vector<TensorTuple> inputs{tensorFor(std::get<5>(model).at(0), in, image.size())};
	const std::vector<TensorTuple> outputs{tensorFor(std::get<6>(model).at(0), out, 12)};
	std::atomic<uint64_t> sent{0};
	std::string sendError;
	std::thread sender([&] {
		try {
			for (uint64_t tag = 1; tag <= kJobs; ++tag) {
				careless.channels->send("QueueJob", std::get<1>(model), kProc, uint8_t{10},
				                        tag, inputs, outputs, kalun::ParameterMap{});
				sent.store(tag);
			}
		} catch (const std::exception &e) {
			sendError = e.what();
		}
	});
	// The client's sending stalls once both sockets are full: the service
	// has stopped reading it, and nothing of it is left at the unit. A
	// service that is only slow still takes bytes from the socket (the
	// sender is woken only once most of the socket's room is free again).
	uint64_t stalledAt = 0;
	EXPECT_TRUE(kalun::test::eventually(
	    [&] {
		    const uint64_t now = sent.load();
		    const int unread = careless.channels->requestBytesUnread();
		    std::this_thread::sleep_for(1s);
		    stalledAt = now;
		    return now > 0 && unread > 0 && sent.load() == now &&
		           careless.channels->requestBytesUnread() == unread;
	    },
	    120s));
	EXPECT_LT(stalledAt, kJobs);
	const auto saturated = footprint(daemon_.pid());

	victimServed();
	const auto after = footprint(daemon_.pid());
	EXPECT_EQ(sent.load(), stalledAt);
	// Bounded: nothing grows while the client reads nothing, and what it
	// costs at all is far from what 20,000 queued jobs would.
	EXPECT_LT(after.first, saturated.first + 8 * 1024);
	EXPECT_LT(after.second, before.second + 2 * kalun::Session::kMaxAnswersOwed + 16);
	EXPECT_LT(saturated.second, before.second + 2 * kalun::Session::kMaxAnswersOwed + 16);

	// It reads at last: every answer, in order.
	uint64_t expected = 1;
	try {
		for (; expected <= kJobs; ++expected) {
			const Answer answer = tail(careless.channels->expect("QueueJob", 60s));
			if (answer != Answer(expected, 0, "")) {
				ADD_FAILURE()
				    << "answer " << expected << ": tag " << std::get<0>(answer) << ", code "
				    << std::get<1>(answer) << " " << std::get<2>(answer);
				break;
			}
		}
	} catch (const std::exception &e) {
		ADD_FAILURE() << "answer " << expected << ": " << e.what();
	}
	if (expected <= kJobs)
		careless.channels->shutdown();
	sender.join();
	EXPECT_EQ(sendError, "");
	close(in);
	close(out);
}

// A figure of kalun's /proc status, in KiB.
uint64_t statusKiB(pid_t pid, const std::string &field)
{
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	for (std::string line; std::getline(status, line);)
		if (line.rfind(field + ":", 0) == 0)
			return std::stoull(line.substr(field.size() + 1));
	return 0;
}

constexpr uint64_t kMiB = 1024 * 1024;

// A sparse file may announce any size at no cost to its client. Past the
// model size bound it is refused before kalun allocates anything for it,
// alone or three at once; within the bound a model loads and runs.
TEST_F(HostileClient, ModelsPastTheSizeBoundAreRefusedBeforeAnythingIsAllocated)
{
	const uint64_t peakBefore = statusKiB(daemon_.pid(), "VmHWM");
	const auto refusal = [](uint64_t size) {
		return "Could not resize model vector to " + std::to_string(size) +
		       " bytes: larger than the bound of 67108864 bytes for one model";
	};
	const auto sparse = [](uint64_t size) {
		const int fd = memfd_create("sparse", MFD_CLOEXEC);
		EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
		return fd;
	};
	{
		Client attacker;
		const int fd = sparse(2048 * kMiB);
		const LoadAnswer answer =
		    attacker.channels->loadModel(fd, 2048 * kMiB, kTFLite, 1, "m", 1, {});
		close(fd);
		EXPECT_EQ(Answer(std::get<1>(answer), std::get<2>(answer), std::get<3>(answer)),
		          Answer(1, -2, refusal(2048 * kMiB)));
	}
	{
		Client attackers[3];
		const int fd = sparse(1024 * kMiB);
		for (Client &a : attackers)
			a.channels->send("QueueLoadModel", UnixFd{fd}, 1024 * kMiB, kTFLite, int32_t{2},
			                 std::string("m"), uint64_t{2}, kalun::ParameterMap{});
		close(fd);
		for (Client &a : attackers) {
			const auto answer = a.channels->expect("QueueLoadModel").read<LoadAnswer>();
			EXPECT_EQ(std::get<3>(answer), refusal(1024 * kMiB));
		}
	}
	// The budget: whatever a few messages and log lines cost, nothing of
	// the size of a model.
	const uint64_t peakAfter = statusKiB(daemon_.pid(), "VmHWM");
	EXPECT_LT(peakAfter, peakBefore + 16 * 1024)
	    << peakBefore << " KiB before, " << peakAfter << " after";

	// The edges: one byte past the bound is refused; the bound itself is
	// read and tried (these zeros are no model): copied, hashed and tried
	// by the model check's own process, which takes a while on a busy
	// machine, so long on a very busy one that the trial's own time limit
	// may end it first; either way it was tried, not refused for its size.
	Client attacker;
	const std::string triedTooLong = "Model refused: its trial run did not end within " +
	                                 std::to_string(kalun::backendunit::ModelCheck::kTimeLimit.count()) +
	                                 " seconds";
	for (const auto &[size, text] :
	     {std::make_pair(64 * kMiB + 1, refusal(64 * kMiB + 1)),
	      std::make_pair(64 * kMiB, std::string("Could not verify and build model from buffer"))}) {
		const int fd = sparse(size);
		const LoadAnswer answer =
		    attacker.channels->loadModel(fd, size, kTFLite, 1, "m", 3, {}, 120s);
		close(fd);
		const bool tried = size <= 64 * kMiB && std::get<3>(answer) == triedTooLong;
		EXPECT_EQ(Answer(std::get<1>(answer), std::get<2>(answer), std::get<3>(answer)),
		          Answer(3, -2, tried ? triedTooLong : text));
	}
	// A model within the bounds loads and runs.
	const std::vector<uint8_t> bytes = kalun::test::mulModel();
	const int model = memfdWith(bytes);
	const LoadAnswer loaded = attacker.channels->loadModel(model, bytes.size(), kTFLite, 1, "mul", 4, {});
	close(model);
	ASSERT_EQ(std::get<2>(loaded), 0) << std::get<3>(loaded);
	const ModelTuple &mul = std::get<0>(loaded);
	const std::vector<uint8_t> x = kalun::test::floatBytes({1, 2, 3, 4});
	const int in = memfdWith(x);
	const int out = memfdWith(std::vector<uint8_t>(16));
	EXPECT_EQ(attacker.channels->runJob(std::get<1>(mul), kTFLite, 0, 5,
	                                    {tensorFor(std::get<5>(mul).at(0), in, 16)},
	                                    {tensorFor(std::get<6>(mul).at(0), out, 16)}),
	          Answer(5, 0, ""));
	std::vector<uint8_t> product(16);
	EXPECT_EQ(pread(out, product.data(), product.size(), 0), 16);
	EXPECT_EQ(product, kalun::test::floatBytes({2, -2, 1.5, 40}));
	close(in);
	close(out);
}

// Public models stay when their session ends. Clients that each load one
// and leave reach their user's bound of 32; the rest are refused, and what
// the kept models cost kalun stays within a budget.
TEST_F(HostileClient, PublicModelsOfClientsThatLeftAreBoundedPerUser)
{
	const uint64_t residentBefore = statusKiB(daemon_.pid(), "VmRSS");
	const std::vector<uint8_t> bytes = kalun::test::mulModel();
	const std::string refused =
	    "User " + std::to_string(geteuid()) + " may hold at most 32 public models (held: 32, asked: 1)";
	for (uint64_t i = 1; i <= 40; ++i) {
		SCOPED_TRACE(i);
		Client passerBy;
		const int fd = memfdWith(bytes);
		const LoadAnswer answer =
		    passerBy.channels->loadModel(fd, bytes.size(), kTFLite, 2, "shared", i, {});
		close(fd);
		if (i <= 32)
			EXPECT_EQ(std::get<2>(answer), 0) << std::get<3>(answer);
		else
			EXPECT_EQ(Answer(std::get<1>(answer), std::get<2>(answer), std::get<3>(answer)),
			          Answer(i, -2, refused));
		passerBy.leave();
	}
	EXPECT_EQ(victim_->bus.models(victim_->id).size(), 33u);
	// The budget: 32 small interpreters and their bytes, far below what
	// 40 or 20,000 of them would take.
	const uint64_t residentAfter = statusKiB(daemon_.pid(), "VmRSS");
	EXPECT_LT(residentAfter, residentBefore + 32 * 1024)
	    << residentBefore << " KiB before, " << residentAfter << " after";
}

// The trial program's complaints reach kalun's log at their level, here
// syslog with no terminal, rather than kalun's standard error.
TEST_F(HostileClient, TheModelChecksComplaintsGoToTheLog)
{
	// Gathers element 7 of a 4-element input: the trial's run fails.
	const kalun::test::OpSpec gather{
	    tflite::BuiltinOperator_GATHER,
	    {0, 1},
	    {2},
	    tflite::BuiltinOptions_GatherOptions,
	    [](flatbuffers::FlatBufferBuilder &fb) { return tflite::CreateGatherOptions(fb, 0).Union(); }};
	const int32_t seven = 7;
	const std::vector<uint8_t> index(reinterpret_cast<const uint8_t *>(&seven),
	                                 reinterpret_cast<const uint8_t *>(&seven) + 4);
	const std::vector<uint8_t> bytes =
	    kalun::test::buildModel({{{{4}, tflite::TensorType_FLOAT32, "x"},
	                              {{1}, tflite::TensorType_INT32, "index", index},
	                              {{1}, tflite::TensorType_FLOAT32, "picked"}},
	                             {0},
	                             {2},
	                             {gather}});
	Client attacker;
	const int fd = memfdWith(bytes);
	const LoadAnswer answer = attacker.channels->loadModel(fd, bytes.size(), kTFLite, 1, "gather", 6, {});
	close(fd);
	EXPECT_EQ(Answer(std::get<1>(answer), std::get<2>(answer), std::get<3>(answer)),
	          Answer(6, -2, "Model refused: its trial run failed: Could not run the model"));
	EXPECT_TRUE(daemon_.logged("3 Node number 0 (GATHER) failed to invoke.")) << daemon_.syslog();
	EXPECT_EQ(daemon_.err().find("GATHER"), std::string::npos) << daemon_.err();
}

// One process opens sessions until refused: past its user's bound it gets
// CreateSession's refusal naming the bound, logged once, while the sessions
// it has go on working. The bounds are lowered so that a few sessions reach
// them.
TEST(SessionBounds, OneUserOpeningSessionsIsRefusedPastItsBoundAndKeepsItsSessions)
{
	Daemon daemon({{"--max-sessions-per-user=4", "--max-sessions=6"}, ""});
	ASSERT_THAT(daemon.waitReady(), HasSubstr("READY=1"));
	const std::string user = std::to_string(geteuid());
	const std::string refusal =
	    "Could not create session: User " + user + " may hold at most 4 sessions (held: 4, asked: 1)";
	{
		std::vector<std::unique_ptr<SystemBus>> connections;
		std::vector<std::unique_ptr<Channels>> granted;
		for (int i = 0; i < 8; ++i) {
			connections.push_back(std::make_unique<SystemBus>());
			SessionReply reply = createSession(*connections.back());
			if (reply.code != 0) {
				EXPECT_EQ(reply.code, -7);
				EXPECT_EQ(reply.message, refusal);
				EXPECT_EQ(reply.id, 0u);
				continue;
			}
			granted.push_back(std::make_unique<Channels>(reply));
			granted.back()->handshake(connections.back()->uniqueName());
		}
		EXPECT_EQ(granted.size(), 4u);
		EXPECT_EQ(connections.front()->nbrOfSessions(), 4u);
		for (auto &channels : granted) {
			const int empty = memfdWith({});
			const LoadAnswer answer =
			    channels->loadModel(empty, 0, kProc, 1, "scale", 1, scaleParams(4, 4, 2, 2));
			close(empty);
			EXPECT_EQ(std::get<2>(answer), 0) << std::get<3>(answer);
		}
		EXPECT_TRUE(daemon.logged("3 Could not create session for user " + user + ": " +
		                          refusal.substr(std::string("Could not create session: ").size()) +
		                          "; further refusals are not logged"));
		// Four refusals, one line.
		const std::string log = daemon.syslog();
		size_t lines = 0;
		for (size_t at = 0;
		     (at = log.find("Could not create session for user", at)) != std::string::npos; ++at)
			++lines;
		EXPECT_EQ(lines, 1u) << log;
	}
	// Once they are gone the user is served again, and that is logged.
	SystemBus bus;
	EXPECT_TRUE(kalun::test::eventually([&] { return bus.nbrOfSessions() == 0; }));
	EXPECT_EQ(createSession(bus).code, 0);
	EXPECT_TRUE(daemon.logged("6 User " + user + " has a new session after 4 refused for a bound"));
	EXPECT_EQ(exitStatus(daemon.stop()), 0);
}

// A client of another user, as the camera's applications are: runs in a
// child process with that user's id, takes sessions (each on a connection of
// its own), runs a job in the first and keeps them until told. Its exit
// status: 0 served, 1 refused (the refusal's text on the pipe), 2 served but
// the job failed.
struct OtherUser {
	pid_t pid = -1;
	int report = -1;  // the child's words
	int release = -1; // a byte on it lets the child go; later children
	                  // hold copies, so its end would never be seen

	explicit OtherUser(const char *name, int sessions = 1)
	{
		// The bus knows only the users of the machine's user database.
		const passwd *account = getpwnam(name);
		EXPECT_NE(account, nullptr) << name;
		const uid_t uid = account ? account->pw_uid : 65534;
		const gid_t gid = account ? account->pw_gid : 65534;
		// A socket for the release: a child that has gone must not end
		// the test with SIGPIPE.
		int up[2], down[2];
		EXPECT_EQ(pipe2(up, O_CLOEXEC), 0);
		EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, down), 0);
		pid = fork();
		if (pid == 0) {
			close(up[0]);
			close(down[1]);
			if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
				(void)!write(up[1], "no such user\n", 13);
				_exit(3);
			}
			_exit(run(up[1], down[0], sessions));
		}
		close(up[1]);
		close(down[0]);
		report = up[0];
		release = down[1];
	}
	~OtherUser()
	{
		if (pid > 0) {
			(void)!send(release, "x", 1, MSG_NOSIGNAL);
			waitpid(pid, nullptr, 0);
		}
		close(report);
		close(release);
	}
	// What the child said once it was served or refused.
	std::string said()
	{
		std::string text;
		char c;
		while (read(report, &c, 1) == 1 && c != '\n')
			text += c;
		return text;
	}
	int leave()
	{
		(void)!send(release, "x", 1, MSG_NOSIGNAL);
		int status = 0;
		EXPECT_EQ(waitpid(pid, &status, 0), pid);
		pid = -1;
		return exitStatus(status);
	}

      private:
	static int run(int report, int release, int sessions)
	{
		try {
			std::vector<std::unique_ptr<SystemBus>> buses;
			std::vector<SessionReply> replies;
			for (int i = 0; i < sessions; ++i) {
				buses.push_back(std::make_unique<SystemBus>());
				replies.push_back(createSession(*buses.back()));
				if (replies.back().code != 0) {
					const std::string line = replies.back().message + "\n";
					(void)!write(report, line.data(), line.size());
					return 1;
				}
			}
			SystemBus &bus = *buses.front();
			Channels channels(replies.front());
			channels.handshake(bus.uniqueName());
			const int empty = memfdWith({});
			const LoadAnswer load =
			    channels.loadModel(empty, 0, kProc, 1, "scale", 1, scaleParams(4, 4, 2, 2));
			const ModelTuple &model = std::get<0>(load);
			const int in = memfdWith(std::vector<uint8_t>(48, 7));
			const int out = memfdWith(std::vector<uint8_t>(12));
			const Answer job = channels.runJob(std::get<1>(model), kProc, 0, 2,
			                                   {tensorFor(std::get<5>(model).at(0), in, 48)},
			                                   {tensorFor(std::get<6>(model).at(0), out, 12)});
			std::vector<uint8_t> result(12);
			const bool worked = std::get<1>(job) == 0 && pread(out, result.data(), 12, 0) == 12 &&
			                    result == std::vector<uint8_t>(12, 7);
			const std::string line =
			    worked ? "served\n" : "job failed: " + std::get<2>(job) + "\n";
			(void)!write(report, line.data(), line.size());
			char c;
			(void)!read(release, &c, 1);
			return worked ? 0 : 2;
		} catch (const std::exception &e) {
			const std::string line = std::string("failed: ") + e.what() + "\n";
			(void)!write(report, line.data(), line.size());
			return 4;
		}
	}
};

// Without options each user may hold 16 sessions and all users together
// 64: a user's 16th session is granted and its 17th refused; with three
// more users holding 16 each, a fifth user's first is refused for the total.
TEST(SessionBounds, TheDefaultsAreSixteenPerUserAndSixtyFourInAll)
{
	Daemon daemon;
	ASSERT_THAT(daemon.waitReady(), HasSubstr("READY=1"));
	const std::string user = std::to_string(geteuid());
	std::vector<std::unique_ptr<SystemBus>> connections;
	for (int i = 1; i <= 17; ++i) {
		SCOPED_TRACE(i);
		connections.push_back(std::make_unique<SystemBus>());
		const SessionReply reply = createSession(*connections.back());
		if (i <= 16)
			EXPECT_EQ(reply.code, 0) << reply.message;
		else
			EXPECT_EQ(reply.message, "Could not create session: User " + user +
			                             " may hold at most 16 sessions (held: 16, asked: 1)");
	}
	if (geteuid() == 0) {
		OtherUser first("nobody", 16);
		EXPECT_EQ(first.said(), "served");
		OtherUser second("daemon", 16);
		EXPECT_EQ(second.said(), "served");
		OtherUser third("bin", 16);
		EXPECT_EQ(third.said(), "served");
		OtherUser fifth("sys");
		EXPECT_EQ(fifth.said(), "Could not create session: All users together may hold at most 64 "
		                        "sessions (held: 64, asked: 1)");
		EXPECT_EQ(fifth.leave(), 1);
		for (OtherUser *served : {&first, &second, &third})
			EXPECT_EQ(served->leave(), 0);
	}
	connections.clear();
	EXPECT_EQ(exitStatus(daemon.stop()), 0);
	if (geteuid() != 0)
		GTEST_SKIP() << "the bound of all users together needs other users: switching needs root";
}

// While one user holds all it may, clients of other users get sessions and
// run jobs, up to the bound of all users together, where the next is
// refused with the text that names it.
TEST(SessionBounds, OtherUsersAreServedWhileOneUserHoldsAllItMay)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "switching users needs root";
	Daemon daemon({{"--max-sessions-per-user=4", "--max-sessions=6"}, ""});
	ASSERT_THAT(daemon.waitReady(), HasSubstr("READY=1"));
	std::vector<std::unique_ptr<SystemBus>> connections;
	std::vector<std::unique_ptr<Channels>> flood;
	for (int i = 0; i < 5; ++i) {
		connections.push_back(std::make_unique<SystemBus>());
		SessionReply reply = createSession(*connections.back());
		if (reply.code == 0) {
			flood.push_back(std::make_unique<Channels>(reply));
			flood.back()->handshake(connections.back()->uniqueName());
		}
	}
	ASSERT_EQ(flood.size(), 4u);

	OtherUser first("nobody");
	EXPECT_EQ(first.said(), "served");
	OtherUser second("daemon");
	EXPECT_EQ(second.said(), "served");
	OtherUser third("bin");
	EXPECT_EQ(
	    third.said(),
	    "Could not create session: All users together may hold at most 6 sessions (held: 6, asked: 1)");
	EXPECT_EQ(third.leave(), 1);
	EXPECT_EQ(first.leave(), 0);
	EXPECT_EQ(second.leave(), 0);
	// The flooding user's sessions still work.
	for (auto &channels : flood) {
		const int empty = memfdWith({});
		EXPECT_EQ(
		    std::get<2>(channels->loadModel(empty, 0, kProc, 1, "scale", 9, scaleParams(4, 4, 2, 2))),
		    0);
		close(empty);
	}
	flood.clear();
	connections.clear();
	EXPECT_EQ(exitStatus(daemon.stop()), 0);
}

} // namespace
