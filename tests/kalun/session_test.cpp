// Sessions over their private buses: a client that speaks the wire protocol
// against the debug units.
#include <sys/mman.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "session_client.h"
#include "test_util.h"

namespace
{

using kalun::ModelTuple;
using kalun::ParameterMap;
using kalun::ParameterValue;
using kalun::Session;
using kalun::TensorMetadataTuple;
using kalun::sdbus::UnixFd;
using kalun::test::Answer;
using kalun::test::eventually;
using kalun::test::LoadAnswer;
using kalun::test::LogCapture;
using kalun::test::SessionFixture;
using kalun::test::tensorOn;
using kalun::test::TensorTuple;
using kalun::test::TestClient;

// Unit indices: the gated unit is at 0 and the debug unit at 1. With two units, index 2 is one
// past the end.
constexpr uint64_t kGated = 0;
constexpr uint64_t kDebug = 1;
// A model id the tests never load.
constexpr uint64_t kNoModel = 999999;
using Tensors = std::vector<TensorTuple>;

// Descriptors for a job's tensors, closed with the fixture object.
struct JobFds {
	// Two 4096-byte memfds, one for inputs and one for outputs, both closed by the destructor.
	JobFds() : in(TestClient::memfdWith(4096)), out(TestClient::memfdWith(4096)) {}
	~JobFds()
	{
		::close(in);
		::close(out);
	}
	// Passing an id other than the default 0, as the debug-unit test does with 3 and 4, makes the
	// session save the buffer under that id.
	Tensors inputs(uint64_t id = 0) const
	{
		return {tensorOn(in, 4096, id)};
	}
	Tensors outputs(uint64_t id = 0) const
	{
		return {tensorOn(out, 4096, id)};
	}
	int in, out;
};

class SessionTest : public SessionFixture
{
};

TEST_F(SessionTest, HandshakeAnswersTheIdAndReleasesTheClientEnds)
{
	// getNextId only reads the counter; constructing the session is what takes the value.
	const uint64_t expectedId = Session::getNextId();
	auto session = makeSession();
	EXPECT_EQ(session->getId(), expectedId);
	EXPECT_EQ(Session::getNextId(), expectedId + 1);
	const auto fds = session->getClientFds();
	// Two distinct descriptors for the client's ends of the private bus.
	EXPECT_GE(fds.first, 0);
	EXPECT_GE(fds.second, 0);
	EXPECT_NE(fds.first, fds.second);
	// The session's bus thread is named after its id and may take a moment to appear.
	EXPECT_TRUE(eventually([&] {
		return kalun::test::threadNames().count("sesbusproc" + std::to_string(expectedId)) == 1;
	}));

	TestClient client(fds, session->getId());
	client.send("Handshake", std::string(":1.42"));
	kalun::sdbus::Message answer = client.expect("Handshake");
	ASSERT_TRUE(answer);
	// The answer goes to path "/" of the Kalun interface, expects no reply, and carries one
	// uint64: the session id.
	EXPECT_STREQ(sd_bus_message_get_path(answer.get()), "/");
	EXPECT_STREQ(sd_bus_message_get_interface(answer.get()), "com.tovi.Kalun1");
	EXPECT_STREQ(sd_bus_message_get_destination(answer.get()), "com.tovi.Kalun1");
	EXPECT_EQ(sd_bus_message_get_expect_reply(answer.get()), 0);
	EXPECT_EQ(answer.signature(), "t");
	EXPECT_EQ(answer.read<uint64_t>(), expectedId);
	// The session lets go of them right after its answer.
	EXPECT_TRUE(eventually([&] { return session->getClientFds() == std::make_pair(-1, -1); }));
}

TEST_F(SessionTest, AFailedConstructionDoesNotUseUpItsId)
{
	const uint64_t next = Session::getNextId();
	// A path that is not a valid object path makes the constructor throw, and the id counter does
	// not advance.
	EXPECT_THROW(std::make_shared<Session>(systemBus_, "no object path", units_), std::runtime_error);
	EXPECT_EQ(Session::getNextId(), next);
	EXPECT_EQ(makeSession()->getId(), next);
}

TEST(SessionThreadNameTest, LongIdsShareOneName)
{
	// sesbusproc followed by up to five digits is at most 15 characters. From 100000 on, every
	// session shares the name sesbusprocX.
	EXPECT_EQ(Session::busThreadName(0), "sesbusproc0");
	EXPECT_EQ(Session::busThreadName(99999), "sesbusproc99999");
	EXPECT_EQ(Session::busThreadName(100000), "sesbusprocX");
}

TEST_F(SessionTest, RequestsBeforeTheHandshakeAreRefusedAndASecondHandshakeIgnored)
{
	LogCapture log;
	auto session = makeSession();
	TestClient client(session->getClientFds(), session->getId());
	const std::string id = std::to_string(session->getId());
	JobFds fds;

	// The refusal echoes the request's tag 5 with code -1 and is logged, and the gated unit never
	// sees the job.
	client.send("QueueJob", uint64_t{0}, kDebug, uint8_t{0}, uint64_t{5}, fds.inputs(), fds.outputs());
	Answer refused = client.expectAnswer("QueueJob");
	EXPECT_EQ(refused.tag, 5u);
	EXPECT_EQ(refused.code, -1);
	EXPECT_EQ(refused.message, "Invalid message QueueJob: the session has not been handshaked");
	EXPECT_TRUE(log.contains("Session " + id + ": Invalid message QueueJob from client"));
	EXPECT_EQ(gated_->params().size(), 0u);

	client.handshake();
	// After the handshake, the same kind of request succeeds and is answered with tag 6.
	const uint64_t model = client.load(kDebug, kalun::kModelAccessPrivate, "m", 1);
	client.send("QueueJob", model, kDebug, uint8_t{0}, uint64_t{6}, fds.inputs(), fds.outputs());
	Answer served = client.expectAnswer("QueueJob");
	EXPECT_EQ(served.tag, 6u);
	EXPECT_EQ(served.code, 0) << served.message;

	// A second handshake and an unknown member get no answer: the next
	// answer is that of the request after them.
	client.send("Handshake", std::string(":1.42"));
	// Neither this nor the second handshake gets an answer. The DeallocTensors request serves as a
	// marker: answers come back in request order, so its tag 77 arriving first shows the two were
	// dropped.
	client.send("Frobnicate", uint64_t{1});
	client.send("DeallocTensors", std::vector<uint64_t>{}, uint64_t{77});
	EXPECT_EQ(client.expectAnswer("DeallocTensors").tag, 77u);
	EXPECT_TRUE(log.contains("Session " + id + ": Invalid message Handshake from client"));
	EXPECT_TRUE(log.contains("Session " + id + ": Invalid message Frobnicate from client"));
}

TEST_F(SessionTest, LoadRunAndDeleteOnTheDebugUnit)
{
	auto [session, client] = connect();
	client->queueLoad(kDebug, kalun::kModelAccessPublic, "debug model", 11, 100);
	// The answer holds the model tuple, the tag 11, code 0 and an empty message.
	const LoadAnswer loaded = client->expectLoad();
	const ModelTuple &model = std::get<0>(loaded);
	EXPECT_EQ(std::get<1>(loaded), 11u);
	EXPECT_EQ(std::get<2>(loaded), 0);
	EXPECT_EQ(std::get<3>(loaded), "");
	// The fifth queueLoad argument, 100, comes back as the tuple's first element. The model id is
	// element 1.
	EXPECT_EQ(std::get<0>(model), 100u);
	EXPECT_EQ(std::get<2>(model), kDebug);
	EXPECT_EQ(std::get<3>(model), kalun::kModelAccessPublic);
	EXPECT_EQ(std::get<4>(model), "debug model");
	const std::vector<TensorMetadataTuple> inputs{
	    {3, 1, 1, {1, 1, 1, 1}, {1, 1, 1, 1}, "DebugChipInput"}};
	const std::vector<TensorMetadataTuple> outputs{
	    {3, 1, 4096, {4096, 1, 1, 1}, {4096, 1, 1, 1}, "DebugChipOutput"}};
	EXPECT_EQ(std::get<5>(model), inputs);
	EXPECT_EQ(std::get<6>(model), outputs);
	EXPECT_EQ(session->getModels(), std::vector<ModelTuple>{model});

	JobFds fds;
	// Tensor ids 3 and 4 make the session save both buffers, as the count of 2 below shows.
	client->send("QueueJob", std::get<1>(model), kDebug, uint8_t{50}, uint64_t{12}, fds.inputs(3),
	             fds.outputs(4));
	const Answer job = client->expectAnswer("QueueJob");
	EXPECT_EQ(job.tag, 12u);
	EXPECT_EQ(job.code, 0) << job.message;
	// The output's byte i holds i mod 256, checked at 0, 255 and 4095.
	auto *out = static_cast<uint8_t *>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fds.out, 0));
	ASSERT_NE(out, MAP_FAILED);
	EXPECT_EQ(out[0], 0);
	EXPECT_EQ(out[255], 255);
	EXPECT_EQ(out[4095], 4095 % 256);
	munmap(out, 4096);
	EXPECT_EQ(session->savedBufferCount(), 2u);
	ASSERT_TRUE(session->savedBuffer(3));
	EXPECT_TRUE(session->savedBuffer(3)->isTracked());

	// Deallocating both ids, under tag 13, empties the saved set.
	client->send("DeallocTensors", std::vector<uint64_t>{3, 4}, uint64_t{13});
	EXPECT_EQ(client->expectAnswer("DeallocTensors").code, 0);
	EXPECT_EQ(session->savedBufferCount(), 0u);

	client->send("DeleteModel", std::get<1>(model), kDebug, uint64_t{14});
	const Answer deleted = client->expectAnswer("DeleteModel");
	EXPECT_EQ(deleted.tag, 14u);
	EXPECT_EQ(deleted.code, 0) << deleted.message;
	EXPECT_TRUE(session->getModels().empty());
}

TEST_F(SessionTest, AllocTensorsHandsOutBuffersTheSessionKeeps)
{
	auto [session, client] = connect();
	const uint64_t model = client->load(kDebug, kalun::kModelAccessPrivate, "m", 1);
	// Specifier 1 asks for output buffers, and the properties READWRITE | MAP come back as 3.
	client->send("AllocTensors", model, kDebug, std::vector<uint64_t>{21}, uint8_t{1},
	             uint32_t{kalun::KALUN_FD_PROP_READWRITE | kalun::KALUN_FD_PROP_MAP}, uint64_t{2});
	kalun::sdbus::Message answer = client->expect("AllocTensors");
	ASSERT_TRUE(answer);
	// The answer is arrays of descriptors, sizes and properties, followed by the usual tag, code
	// and message.
	EXPECT_EQ(answer.signature(), "ahatautis");
	std::vector<UnixFd> fds;
	std::vector<uint64_t> sizes;
	std::vector<uint32_t> props;
	Answer tail;
	answer.read(fds, sizes, props, tail.tag, tail.code, tail.message);
	EXPECT_EQ(tail.code, 0) << tail.message;
	ASSERT_EQ(fds.size(), 1u);
	// One buffer of 4096 bytes, the debug model's output size.
	EXPECT_EQ(sizes, std::vector<uint64_t>{4096});
	EXPECT_EQ(props, std::vector<uint32_t>{3});
	ASSERT_TRUE(session->savedBuffer(21));

	// The client's copy and the saved buffer are one memory.
	auto *shared =
	    static_cast<uint8_t *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0].fd, 0));
	ASSERT_NE(shared, MAP_FAILED);
	JobFds in;
	// The output tensor names the allocated descriptor with id 21, so the session takes its saved
	// buffer, and the job's writes land in memory the client has mapped.
	client->send("QueueJob", model, kDebug, uint8_t{0}, uint64_t{3}, in.inputs(),
	             Tensors{tensorOn(fds[0].fd, 4096, 21)});
	EXPECT_EQ(client->expectAnswer("QueueJob").code, 0);
	// Byte 200 holds 200 from the debug unit's output pattern.
	EXPECT_EQ(shared[200], 200);
	munmap(shared, 4096);
}

TEST_F(SessionTest, JobsRunByPriorityThenAge)
{
	auto [session, client] = connect();
	const uint64_t model = client->load(kGated, kalun::kModelAccessPrivate, "m", 1);
	JobFds fds;
	const ParameterMap hold{{"hold", int64_t{1}}};
	// The hold parameter keeps this first job inside the gated unit until the gate opens, so the
	// later jobs pile up behind it.
	client->send("QueueJob", model, kGated, uint8_t{0}, uint64_t{1}, fds.inputs(), fds.outputs(), hold);
	ASSERT_TRUE(gated_->gate.waitEntered());
	const std::vector<std::pair<uint8_t, uint64_t>> queued{{10, 10},  {90, 11},  {90, 12},
	                                                       {200, 13}, {100, 14}, {10, 15}};
	for (const auto &[priority, tag] : queued)
		client->send("QueueJob", model, kGated, priority, tag, fds.inputs(), fds.outputs());
	// Every job is in the session's heap once the debug unit answers.
	client->send("DeallocTensors", std::vector<uint64_t>{}, uint64_t{99});
	EXPECT_EQ(client->expectAnswer("DeallocTensors").tag, 99u);
	gated_->gate.open();

	std::vector<uint64_t> order;
	for (size_t i = 0; i < queued.size() + 1; ++i) {
		const Answer a = client->expectAnswer("QueueJob");
		EXPECT_EQ(a.code, 0) << a.message;
		order.push_back(a.tag);
	}
	// Tag 1 was already running. After it, 200 gives 13, 100 gives 14, the two 90s give 11 and 12,
	// and the two 10s give 10 and 15.
	EXPECT_EQ(order, (std::vector<uint64_t>{1, 13, 14, 11, 12, 10, 15}));
}

// Each queued job holds duplicates of its untracked tensors' descriptors
// until its answer: past the session's bound the session stops reading the
// client's requests, and takes them up again as jobs end; nothing is lost.
TEST_F(SessionTest, QueuedJobsHoldABoundedNumberOfDescriptors)
{
	auto [session, client] = connect();
	const uint64_t model = client->load(kGated, kalun::kModelAccessPrivate, "m", 1);
	JobFds fds;
	// The load's answer may come before the session has let its request
	// go; an answer of the session's own thread comes after.
	const auto settle = [&client = client] {
		client->send("DeallocTensors", std::vector<uint64_t>{}, uint64_t{99});
		EXPECT_EQ(client->expectAnswer("DeallocTensors").tag, 99u);
	};
	// Settling before the baseline keeps the load request's descriptors out of the count.
	settle();
	const size_t before = kalun::test::countOpenFds();
	client->send("QueueJob", model, kGated, uint8_t{0}, uint64_t{0}, fds.inputs(), fds.outputs(),
	             ParameterMap{{"hold", int64_t{1}}});
	ASSERT_TRUE(gated_->gate.waitEntered());
	// Two descriptors a job: without the bound these would hold 400.
	constexpr uint64_t kJobs = 200;
	// With the first job held, each of these 200 jobs would keep two duplicated descriptors if the
	// session read them all.
	for (uint64_t tag = 1; tag <= kJobs; ++tag)
		client->send("QueueJob", model, kGated, uint8_t{0}, tag, fds.inputs(), fds.outputs());
	const auto held = [&] { return kalun::test::countOpenFds() - before; };
	// The session reads until it holds at least kMaxJobDescriptors, then stops. After a pause, the
	// count has not grown past the bound plus one.
	EXPECT_TRUE(eventually([&] { return held() >= Session::kMaxJobDescriptors; })) << held();
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_LE(held(), Session::kMaxJobDescriptors + 1);

	gated_->gate.open();
	// All jobs have priority 0, so the answers come in tag order, 0 through 200, and none is lost.
	for (uint64_t tag = 0; tag <= kJobs; ++tag) {
		const Answer a = client->expectAnswer("QueueJob");
		EXPECT_EQ(a.tag, tag);
		EXPECT_EQ(a.code, 0) << a.message;
	}
	settle();
	// Once every job has ended, all the duplicates are closed again.
	EXPECT_TRUE(eventually([&] { return held() == 0; })) << held();
}

TEST_F(SessionTest, ParameterMapsKeepTheirValuesAndZeroOtherTypes)
{
	auto [session, client] = connect();
	const uint64_t model = client->load(kGated, kalun::kModelAccessPrivate, "m", 1);
	JobFds fds;
	// A double does not fit ParameterMap; the session keeps its key with 0.
	client->send("QueueJob", model, kGated, uint8_t{0}, uint64_t{2}, fds.inputs(), fds.outputs(),
	             std::map<std::string, std::variant<int64_t, std::string, std::vector<int64_t>, double>>{
	                 {"n", int64_t{-5}},
	                 {"s", std::string("text")},
	                 {"list", std::vector<int64_t>{1, 2}},
	                 {"d", 2.5}});
	EXPECT_EQ(client->expectAnswer("QueueJob").code, 0);
	// params() records the parameter map of each job the gated unit ran.
	ASSERT_EQ(gated_->params().size(), 1u);
	const ParameterMap expected{{"n", int64_t{-5}},
	                            {"s", std::string("text")},
	                            {"list", std::vector<int64_t>{1, 2}},
	                            {"d", int64_t{0}}};
	EXPECT_EQ(gated_->params()[0], expected);

	// Of two entries with one key, the first counts.
	client->sendThen(
	    "QueueJob",
	    [](sd_bus_message *m) {
		    // The map is appended by hand so it can hold the key "n" twice; "x" is the D-Bus
		    // signature of a 64-bit signed integer in each variant.
		    ASSERT_GE(
		        sd_bus_message_append(m, "a{sv}", 2, "n", "x", int64_t{1}, "n", "x", int64_t{2}), 0);
	    },
	    model, kGated, uint8_t{0}, uint64_t{3}, fds.inputs(), fds.outputs());
	EXPECT_EQ(client->expectAnswer("QueueJob").code, 0);
	ASSERT_EQ(gated_->params().size(), 2u);
	EXPECT_EQ(gated_->params()[1], (ParameterMap{{"n", int64_t{1}}}));
}

// Every answer the protocol defines for a failure, with its exact text.
TEST_F(SessionTest, FailuresAreAnsweredWithTheirCodesAndMessages)
{
	// Two connected clients. The second owns a private and a public model on the debug unit, used
	// to test access from the first.
	auto mineConnection = connect();
	auto otherConnection = connect();
	const std::shared_ptr<Session> session = mineConnection.first;
	TestClient *const client = mineConnection.second.get();
	TestClient *const otherClient = otherConnection.second.get();
	const uint64_t mine = client->load(kGated, kalun::kModelAccessPrivate, "mine", 1);
	const uint64_t foreign = otherClient->load(kDebug, kalun::kModelAccessPrivate, "theirs", 1);
	const uint64_t shared = otherClient->load(kDebug, kalun::kModelAccessPublic, "shared", 2);
	const std::string me = std::to_string(session->getId());
	const std::string foreignText = "Caller " + me + " does not have permissions for model " +
	                                std::to_string(foreign) + " theirs 64 private";
	JobFds fds;
	// A 16-byte memfd, too small for the 4096-byte output the job needs.
	const int small = TestClient::memfdWith(16);
	// Saves tensor id 5 with fd size 8192 for the mismatch below.
	const int big = TestClient::memfdWith(8192);
	// Id 5 is saved with size 8192, so a later tensor 5 of 4096 mismatches.
	client->send("QueueJob", mine, kGated, uint8_t{0}, uint64_t{1}, Tensors{tensorOn(big, 8192, 5)},
	             fds.outputs());
	ASSERT_EQ(client->expectAnswer("QueueJob").code, 0);

	// One case: a label, the action that sends it, the member whose answer is awaited, and the
	// expected code and message.
	struct Row {
		const char *what;
		std::function<void()> send;
		const char *member;
		int32_t code;
		std::string message;
	};
	const ParameterMap params{{"x", int64_t{1}}};
	// These builders return lambdas that send one request with tag 42, capturing their arguments
	// and the client pointer by value.
	auto job = [&](uint64_t model, uint64_t unit, Tensors in, Tensors out) {
		return
		    [=, c = client] { c->send("QueueJob", model, unit, uint8_t{0}, uint64_t{42}, in, out); };
	};
	auto alloc = [&](uint64_t model, uint64_t unit, std::vector<uint64_t> ids, uint8_t specifier,
	                 uint32_t props) {
		return [=, c = client] {
			c->send("AllocTensors", model, unit, ids, specifier, props, uint64_t{42});
		};
	};
	auto del = [&](uint64_t model, uint64_t unit) {
		return [=, c = client] { c->send("DeleteModel", model, unit, uint64_t{42}); };
	};
	auto load = [&](uint64_t unit, int32_t access, size_t size, uint64_t announced) {
		return [=, c = client] { c->queueLoad(unit, access, "x", 42, size, announced); };
	};
	// Unit 3 is past both units and gets -9 for every member. Unit 2, equal to the count, gets a
	// member-specific code from load, delete and job, while AllocTensors answers -9 for it.
	const std::vector<Row> rows{
	    {"load: unit beyond the list", load(3, 1, 16, 16), "QueueLoadModel", -9,
	     "Chip ID is larger than number of units"},
	    {"load: unit index = count", load(2, 1, 16, 16), "QueueLoadModel", -2, "Invalid chip ID"},
	    {"load: access 3", load(kDebug, 3, 16, 16), "QueueLoadModel", -2,
	     "Invalid model access specifier"},
	    {"load: short file", load(kDebug, 1, 10, 16), "QueueLoadModel", -2,
	     "Model file is shorter than its announced size (10 < 16 bytes)"},
	    {"load: unit refuses",
	     [&] {
		     // An 8-byte model sent with a parameter map. The debug unit refuses parameters, and
		     // the load is answered with -2.
		     const int fd = TestClient::memfdWith(8);
		     client->send("QueueLoadModel", UnixFd{fd}, uint64_t{8}, kDebug, int32_t{1},
		                  std::string("p"), uint64_t{42}, params);
		     ::close(fd);
	     },
	     "QueueLoadModel", -2, "Additional parameters are not supported"},
	    {"delete: unit beyond the list", del(mine, 3), "DeleteModel", -9,
	     "Chip ID is larger than number of units"},
	    {"delete: unit index = count", del(mine, 2), "DeleteModel", -11,
	     "Could not delete model: Invalid chip ID"},
	    {"delete: unknown model", del(kNoModel, kDebug), "DeleteModel", -4,
	     "Could not delete model: Model 999999 not found"},
	    {"delete: another session's model", del(foreign, kDebug), "DeleteModel", -5,
	     "Could not delete model: " + foreignText},
	    {"delete: unit fails",
	     [&] {
		     // Makes the gated unit's delete fail; the flag is cleared after the loop.
		     gated_->failDelete = true;
		     client->send("DeleteModel", mine, kGated, uint64_t{42});
	     },
	     "DeleteModel", -11, "Could not delete model: cannot delete"},
	    {"job: unit beyond the list", job(mine, 3, fds.inputs(), fds.outputs()), "QueueJob", -9,
	     "Chip ID is larger than number of units"},
	    {"job: unit index = count", job(mine, 2, fds.inputs(), fds.outputs()), "QueueJob", -1,
	     "Could not queue job: Could not find chip with index 2"},
	    {"job: no inputs", job(mine, kGated, {}, fds.outputs()), "QueueJob", -1,
	     "Could not queue job: No input tensors provided"},
	    {"job: no outputs", job(mine, kGated, fds.inputs(), {}), "QueueJob", -1,
	     "Could not queue job: No output tensors provided"},
	    {"job: bad tensor", job(mine, kGated, {tensorOn(fds.in, 4096, 0, 3, 0)}, fds.outputs()),
	     "QueueJob", -1,
	     "Could not queue job: Could not parse input tensors: Tensor has invalid data type"},
	    {"job: bad fd properties", job(mine, kGated, fds.inputs(), {tensorOn(fds.out, 4096, 0, 8)}),
	     "QueueJob", -1,
	     "Could not queue job: Could not parse output tensors: Fd properties flag (8) is invalid"},
	    {"job: saved size differs", job(mine, kGated, {tensorOn(fds.in, 4096, 5)}, fds.outputs()),
	     "QueueJob", -1,
	     "Could not queue job: Could not parse input tensors: Buffer with ID 5 has size (4096) "
	     "unequal to saved counterpart (8192)"},
	    {"job: unknown model", job(kNoModel, kGated, fds.inputs(), fds.outputs()), "QueueJob", -4,
	     "Could not run job: Model 999999 not found"},
	    {"job: another session's model", job(foreign, kDebug, fds.inputs(), fds.outputs()), "QueueJob",
	     -5, "Could not run job: " + foreignText},
	    {"job: fd too small", job(mine, kGated, fds.inputs(), {tensorOn(small, 16)}), "QueueJob", -3,
	     "Could not run job: Output tensor 0 has fd size (16) less than required byte size "
	     "(4096) plus fd offset (0)"},
	    {"job: unit refuses",
	     [&] {
		     // The other session's public model may be run, so the refusal here comes from the
		     // debug unit rejecting the parameters.
		     client->send("QueueJob", shared, kDebug, uint8_t{0}, uint64_t{42}, fds.inputs(),
		                  fds.outputs(), params);
	     },
	     "QueueJob", -1, "Could not run job: Additional parameters are not supported"},
	    {"alloc: unit index = count", alloc(mine, 2, {1}, 0, 3), "AllocTensors", -9,
	     "Chip ID is larger than number of units"},
	    {"alloc: unknown model", alloc(kNoModel, kGated, {1}, 0, 3), "AllocTensors", -4,
	     "Could not get model: Model 999999 not found"},
	    {"alloc: specifier 2", alloc(mine, kGated, {1}, 2, 3), "AllocTensors", -14,
	     "Could not allocate tensor buffers: Invalid input/output specifier (2)"},
	    {"alloc: id count", alloc(mine, kGated, {1, 2}, 0, 3), "AllocTensors", -14,
	     "Could not allocate tensor buffers: Number of IDs (2) doesn't match number of input "
	     "tensors (1)"},
	    {"alloc: dma-buf", alloc(mine, kGated, {1}, 1, kalun::KALUN_FD_PROP_DMABUF), "AllocTensors", -14,
	     "Could not allocate tensor buffers: DMA buffer is not supported"},
	    {"dealloc: unknown id",
	     [&] { client->send("DeallocTensors", std::vector<uint64_t>{12345}, uint64_t{42}); },
	     "DeallocTensors", 0, ""},
	    {"unreadable job with a tag",
	     [&] { client->send("QueueJob", mine, kGated, uint32_t{0}, uint64_t{42}); }, "QueueJob", -1,
	     "Could not read message: "},
	    {"unreadable delete with a tag",
	     [&] { client->send("DeleteModel", std::string("one"), kGated, uint64_t{42}); }, "DeleteModel",
	     -1, "Could not read message: "},
	};
	// Each row is sent and its answer read before the next row is sent.
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		row.send();
		kalun::sdbus::Message answer = client->expect(row.member);
		if (!answer)
			continue;
		Answer a;
		// Load answers carry a zeroed model tuple before the tag, code and message.
		if (std::string(row.member) == "QueueLoadModel") {
			LoadAnswer load;
			answer.read(load);
			EXPECT_EQ(std::get<0>(load), (ModelTuple{0, 0, 0, 0, "", {}, {}}));
			a = {std::get<1>(load), std::get<2>(load), std::get<3>(load)};
		} else if (std::string(row.member) == "AllocTensors") {
			std::vector<UnixFd> allocated;
			std::vector<uint64_t> sizes;
			std::vector<uint32_t> props;
			answer.read(allocated, sizes, props, a.tag, a.code, a.message);
			EXPECT_TRUE(allocated.empty() && sizes.empty() && props.empty());
		} else {
			answer.read(a.tag, a.code, a.message);
		}
		EXPECT_EQ(a.tag, 42u);
		EXPECT_EQ(a.code, row.code);
		// Read failures end with text from the message parser, so only the prefix is compared.
		if (row.message == "Could not read message: ")
			EXPECT_EQ(a.message.rfind(row.message, 0), 0u) << a.message;
		else
			EXPECT_EQ(a.message, row.message);
	}
	gated_->failDelete = false;
	::close(small);
	::close(big);
}

TEST_F(SessionTest, AnUnattributableRequestIsDroppedAndLogged)
{
	LogCapture log;
	auto [session, client] = connect();
	// A DeleteModel without its tag gets no answer. The DeallocTensors marker's answer arriving
	// shows it was dropped and only logged.
	client->send("DeleteModel", uint64_t{1}, uint64_t{2});
	client->send("DeallocTensors", std::vector<uint64_t>{}, uint64_t{7});
	EXPECT_EQ(client->expectAnswer("DeallocTensors").tag, 7u);
	const std::string prefix =
	    "Session " + std::to_string(session->getId()) + ": Could not read message: ";
	bool logged = false;
	// Any log line that starts with the prefix counts.
	for (const std::string &line : log.lines())
		logged = logged || line.rfind(prefix, 0) == 0;
	EXPECT_TRUE(logged);
}

TEST_F(SessionTest, DestroyingASessionDeletesItsPrivateModelsOnly)
{
	LogCapture log;
	auto [session, client] = connect();
	const uint64_t priv = client->load(kDebug, kalun::kModelAccessPrivate, "private", 1);
	const uint64_t pub = client->load(kDebug, kalun::kModelAccessPublic, "public", 2);
	// privateModels lists only the private model, not the public one.
	EXPECT_EQ(session->privateModels(kDebug), std::unordered_set<uint64_t>{priv});
	std::weak_ptr<Session> weak = session;
	release(session);
	// A worker may still hold the session for the moment it takes to finish
	// sending the last load result; dropped once it is ours alone, the
	// session has queued its deletes when reset() returns.
	ASSERT_TRUE(kalun::test::waitSoleOwner(session));
	session.reset();
	EXPECT_TRUE(weak.expired());
	// The delete worker takes its requests in order: once a later one is
	// answered, every delete the session queued has been handled.
	auto marker = std::make_shared<kalun::test::FakeSession>(~uint64_t(0));
	// The marker's request names a model that does not exist; only the fact that it gets answered
	// matters.
	units_[kDebug]->queueDeleteModel(std::make_shared<kalun::DeleteModelRequest>(
	    marker, *units_[kDebug], marker->getId(), ~uint64_t(0), kDebug, 1));
	ASSERT_EQ(marker->waitForResults(1).size(), 1u);
	EXPECT_EQ(units_[kDebug]->getModels().count(priv), 0u);
	EXPECT_EQ(units_[kDebug]->getModels().count(pub), 1u);
	long deletes = 0;
	for (const std::string &line : log.lines())
		deletes += line == "Could not send delete model result: Session has expired";
	EXPECT_EQ(deletes, 1);
}

TEST_F(SessionTest, AClientClosingMidJobLeavesNothingBehind)
{
	LogCapture log;
	// The baseline, taken before any session or job descriptor exists.
	const size_t before = kalun::test::countOpenFds();
	{
		auto [session, client] = connect();
		const uint64_t model = client->load(kGated, kalun::kModelAccessPrivate, "m", 1);
		{
			JobFds fds;
			client->send("QueueJob", model, kGated, uint8_t{0}, uint64_t{1}, fds.inputs(1),
			             fds.outputs(2), ParameterMap{{"hold", int64_t{1}}});
			ASSERT_TRUE(gated_->gate.waitEntered());
		}
		// Closes the client's end while the job is still held inside the gated unit.
		client->close();
		const std::string thread = "sesbusproc" + std::to_string(session->getId());
		// The session's bus thread ends on its own once the client is gone.
		EXPECT_TRUE(eventually([&] { return kalun::test::threadNames().count(thread) == 0; }));
		gated_->gate.open();
		std::weak_ptr<Session> weak = session;
		release(session);
		session.reset();
		EXPECT_TRUE(eventually([&] { return weak.expired(); }));
		// The session's private model is deleted when the session goes away.
		EXPECT_TRUE(eventually([&] { return units_[kGated]->getModels().empty(); }));
	}
	// Every descriptor that the session, the job and the client held is closed again.
	EXPECT_TRUE(eventually([&] { return kalun::test::countOpenFds() == before; }))
	    << kalun::test::countOpenFds() << " descriptors open, " << before << " before";
	// The lost client's result is dropped without a word.
	for (const std::string &line : log.lines())
		EXPECT_EQ(line.find(" answer: "), std::string::npos) << line;

	// The unit goes on serving others.
	auto [next, client] = connect();
	// A new session on the same gated unit loads and runs a job normally.
	const uint64_t model = client->load(kGated, kalun::kModelAccessPrivate, "m", 1);
	JobFds fds;
	client->send("QueueJob", model, kGated, uint8_t{0}, uint64_t{2}, fds.inputs(), fds.outputs());
	EXPECT_EQ(client->expectAnswer("QueueJob").code, 0);
}

TEST_F(SessionTest, StoppingIsIdempotent)
{
	auto session = makeSession();
	const std::string thread = "sesbusproc" + std::to_string(session->getId());
	EXPECT_TRUE(eventually([&] { return kalun::test::threadNames().count(thread) == 1; }));
	// Stopping ends the thread and releases the client descriptors; the second call below must not
	// fail.
	session->stopBusProcessing();
	// A joined thread can linger in /proc for a moment.
	EXPECT_TRUE(eventually([&] { return kalun::test::threadNames().count(thread) == 0; }));
	EXPECT_EQ(session->getClientFds(), std::make_pair(-1, -1));
	session->stopBusProcessing();
}

TEST_F(SessionTest, ASessionDroppedWithoutStoppingStillEndsItsThread)
{
	LogCapture log;
	// Made directly rather than through makeSession, and dropped without calling
	// stopBusProcessing.
	auto session = std::make_shared<Session>(
	    systemBus_, "/com/tovi/Kalun1/Session/" + std::to_string(Session::getNextId()), units_);
	const std::string thread = Session::busThreadName(session->getId());
	EXPECT_TRUE(eventually([&] { return kalun::test::threadNames().count(thread) == 1; }));
	session.reset();
	// The destructor logs the missing stop and still ends the thread.
	EXPECT_TRUE(log.contains("Session is destructing without stopping the bus processing"));
	EXPECT_TRUE(eventually([&] { return kalun::test::threadNames().count(thread) == 0; }));
}

// The Session object's properties, read over the system bus by another
// connection while a helper thread serves the service's connection.
TEST_F(SessionTest, SessionObjectServesItsProperties)
{
	auto [session, client] = connect();
	const uint64_t model = client->load(kDebug, kalun::kModelAccessPublic, "listed", 1);
	std::atomic<bool> serving{true};
	// Processes systemBus_ so the session object answers. The loop drains all pending messages,
	// then waits up to 20000 microseconds (20 ms) before checking serving again.
	std::thread server([&] {
		while (serving) {
			while (sd_bus_process(systemBus_, nullptr) > 0) {
			}
			sd_bus_wait(systemBus_, 20000);
		}
	});
	sd_bus *reader = nullptr;
	// A separate system-bus connection acts as the reader, while the service's own connection is
	// served by the thread above.
	ASSERT_GE(sd_bus_open_system(&reader), 0);
	const char *unique = uniqueName_.c_str();
	const std::string path = "/com/tovi/Kalun1/Session/" + std::to_string(session->getId());
	sd_bus_error error = SD_BUS_ERROR_NULL;
	uint64_t id = ~uint64_t(0);
	EXPECT_GE(sd_bus_get_property_trivial(reader, unique, path.c_str(), "com.tovi.Kalun1.Session",
	                                      "SessionId", &error, 't', &id),
	          0)
	    << (error.message ? error.message : "");
	sd_bus_error_free(&error);
	EXPECT_EQ(id, session->getId());
	sd_bus_message *raw = nullptr;
	// Models is read with its full signature; the model loaded above is the only entry.
	EXPECT_GE(sd_bus_get_property(reader, unique, path.c_str(), "com.tovi.Kalun1.Session", "Models",
	                              &error, &raw, "a(tttisa(iitatats)a(iitatats))"),
	          0);
	sd_bus_error_free(&error);
	if (raw) {
		kalun::sdbus::Message reply(raw, true);
		auto models = reply.read<std::vector<ModelTuple>>();
		ASSERT_EQ(models.size(), 1u);
		EXPECT_EQ(std::get<1>(models[0]), model);
		EXPECT_EQ(std::get<4>(models[0]), "listed");
	}

	// Stopping takes the object off the bus.
	serving = false;
	// The serving thread is joined before stopBusProcessing, so no other thread is processing
	// systemBus_ while the session stops.
	server.join();
	session->stopBusProcessing();
	serving = true;
	// Serving resumes so that the property request below gets an error answer for the removed
	// object.
	std::thread again([&] {
		while (serving) {
			while (sd_bus_process(systemBus_, nullptr) > 0) {
			}
			sd_bus_wait(systemBus_, 20000);
		}
	});
	EXPECT_LT(sd_bus_get_property_trivial(reader, unique, path.c_str(), "com.tovi.Kalun1.Session",
	                                      "SessionId", &error, 't', &id),
	          0);
	// UnknownObject shows the object path is gone once the session has stopped.
	EXPECT_TRUE(sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_OBJECT)) << error.name;
	sd_bus_error_free(&error);
	sd_bus_flush_close_unref(reader);
	serving = false;
	again.join();
}

} // namespace
