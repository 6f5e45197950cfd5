// The session's own queueing and buffer bookkeeping, called directly on a
// session whose client stays silent, and the result-code table.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kalun/allocator/memfd.h"
#include "session_client.h"
#include "test_util.h"

namespace
{

using kalun::Buffer;
using kalun::ErrorClass;
using kalun::FileDescriptor;
using kalun::ResultSite;
using kalun::Session;
using kalun::TensorMetadata;
using kalun::test::tensorOn;
using kalun::test::TensorTuple;
using kalun::test::TestClient;
using kalun::test::thrownText;

// Each row of the table pairs a result site with the codes expected for the five error classes, in
// the order of the classes array. For instance, JobQueue with TypeSizeOverflow must give 75, while
// DeleteQueue gives -11 whatever the class.
TEST(ResultCodeTest, EverySiteMapsEveryErrorClass)
{
	using E = ErrorClass;
	using S = ResultSite;
	// This order is the column order of every row below. Adding a class means adding a column to
	// each row and raising the loop bound of 5.
	const E classes[] = {E::FileDescriptor, E::TypeSizeOverflow, E::ModelNotFound, E::PermissionDenied,
	                     E::Other};
	const std::vector<std::pair<S, std::vector<int32_t>>> table{
	    {S::LoadQueue, {-3, 75, -2, -2, -2}},        {S::LoadResult, {-2, -2, -2, -2, -2}},
	    {S::DeleteQueue, {-11, -11, -11, -11, -11}}, {S::DeleteResult, {-11, -11, -4, -5, -11}},
	    {S::JobQueue, {-3, 75, -4, -1, -1}},         {S::JobResult, {-3, -1, -4, -5, -1}},
	    {S::AllocTensors, {-14, -14, -4, -14, -14}},
	};
	// c indexes both the classes array and the row's codes, so every row must hold exactly five
	// codes.
	for (const auto &[site, codes] : table)
		for (size_t c = 0; c < 5; ++c)
			EXPECT_EQ(kalun::resultCode(site, classes[c]), codes[c])
			    << "site " << static_cast<int>(site) << " class " << c;
}

// Each exception is wrapped in an exception_ptr and classified. The std::invalid_argument and the
// thrown int both land on Other, so only the listed kalun types get a class of their own.
TEST(ResultCodeTest, ErrorsAreClassifiedByTheirMostDerivedKnownType)
{
	// PermissionDenied is built from a caller id and a model, so a minimal model with one input
	// and one output description is made just to construct that exception.
	const kalun::Model model(1, "m", 1, 1, {TensorMetadata(3, 1, {}, {}, 1, "")},
	                         {TensorMetadata(3, 1, {}, {}, 1, "")});
	const std::vector<std::pair<std::exception_ptr, ErrorClass>> cases{
	    {std::make_exception_ptr(kalun::FileDescriptorError("fd")), ErrorClass::FileDescriptor},
	    {std::make_exception_ptr(Session::TypeSizeOverflow("big")), ErrorClass::TypeSizeOverflow},
	    {std::make_exception_ptr(kalun::BackEndUnit::ModelNotFound(3)), ErrorClass::ModelNotFound},
	    {std::make_exception_ptr(kalun::BackEndUnit::PermissionDenied(2, model)),
	     ErrorClass::PermissionDenied},
	    {std::make_exception_ptr(std::invalid_argument("bad")), ErrorClass::Other},
	    {std::make_exception_ptr(42), ErrorClass::Other},
	};
	for (const auto &[error, expected] : cases)
		EXPECT_EQ(kalun::classifyError(error), expected);
	// An exception_ptr that holds something other than an exception still yields a text: the fixed
	// "unknown error".
	EXPECT_EQ(kalun::errorText(std::make_exception_ptr(42)), "unknown error");
}

// A unit that is never started: queued orders stay queued, so the tests
// take the jobs themselves. Models are loaded synchronously with the
// descriptions the test sets.
class IdleUnit : public kalun::BackEndUnit
{
      public:
	// Both allocator arguments are the shared MemFd allocator, so buffers allocated for this unit
	// are memfd-backed.
	IdleUnit() : BackEndUnit(kalun::allocator::MemFd::getShared(), kalun::allocator::MemFd::getShared())
	{
	}
	// A test may start it after all.
	~IdleUnit() override
	{
		stopProcessingQueues();
	}
	std::pair<std::string, int32_t> getNameAndChipId() const override
	{
		return {"idle", 9};
	}
	// Ignores the model bytes and parameters and answers whatever addModel last put in inputs and
	// outputs. When nothing was set, both lists are empty, which is why loads this unit processes
	// in ModelBoundsTest fail.
	TensorMetadataLists loadModelVirtual(kalun::ConstByteSpan, uint64_t,
	                                     const kalun::ParameterMap &) override
	{
		return {inputs, outputs};
	}
	// Deleting and running do nothing, so a started IdleUnit works through its queues without
	// touching any buffer.
	void deleteModelVirtual(uint64_t) override {}
	void runJobVirtual(uint64_t, const std::vector<kalun::Tensor> &, const std::vector<kalun::Tensor> &,
	                   const kalun::ParameterMap &) override
	{
	}
	int32_t getMinModelFormatVersion() const override
	{
		return 0;
	}

	// Sets the descriptions first, since loadModel reaches loadModelVirtual, which returns them.
	// Each input is described with 64 and each output with 128 in the field that allocTensors
	// later reports as the fd size. The load is public and synchronous, and its model id is
	// returned.
	uint64_t addModel(size_t inputCount, size_t outputCount)
	{
		inputs.assign(inputCount, TensorMetadata(3, 1, {}, {}, 64, ""));
		outputs.assign(outputCount, TensorMetadata(3, 1, {}, {}, 128, ""));
		return loadModel(0, {}, kalun::kModelAccessPublic, "m", {}).getId();
	}

	// Read by loadModelVirtual on every load; empty until addModel fills them.
	std::vector<TensorMetadata> inputs;
	std::vector<TensorMetadata> outputs;
};

class SessionQueueTest : public kalun::test::SessionFixture
{
      protected:
	void SetUp() override
	{
		// The base SetUp runs first because it fills units_, which the push below extends and
		// makeSession uses.
		SessionFixture::SetUp();
		// Appended as a third unit, so that nothing runs its queues.
		auto idle = std::make_unique<IdleUnit>();
		// units_ takes ownership; idle_ is a borrowed pointer, valid for as long as units_ holds
		// the unit.
		idle_ = idle.get();
		// The fixture's two units are already at indices 0 and 1, so this one lands at index 2,
		// the value of kIdle.
		units_.push_back(std::move(idle));
		// The session is made only after the push, so its unit list includes the idle unit.
		session_ = makeSession();
		// One 8192-byte memfd backs every tensor and buffer these tests make; each use duplicates
		// it or refers to it by number.
		memfd_ = TestClient::memfdWith(8192);
	}
	void TearDown() override
	{
		::close(memfd_);
		session_.reset();
		SessionFixture::TearDown();
	}

	// Each Buffer gets its own duplicate of memfd_, so it can be dropped independently of the
	// fixture's descriptor. props defaults to 3 and offset to 0.
	std::shared_ptr<Buffer> buffer(uint64_t fdSize, int64_t offset = 0, uint32_t props = 3)
	{
		return std::make_shared<Buffer>(FileDescriptor(FileDescriptor::dup(memfd_)), fdSize, offset,
		                                props);
	}
	std::vector<kalun::Tensor> tensors()
	{
		// Parses a message with one 8192-byte input and one 8192-byte output on memfd_ and keeps
		// only the input list, which queue() passes as both inputs and outputs.
		return session_->readTensorMsg({tensorOn(memfd_, 8192)}, {tensorOn(memfd_, 8192)}).first;
	}
	void queue(uint8_t priority, uint64_t tag)
	{
		// Model id 0 is never looked up here: the idle unit does not run, so the job only waits in
		// the queue for that unit.
		session_->queueJob(0, kIdle, tensors(), tensors(), priority, tag, {});
	}
	void fillSavedBuffers(size_t n)
	{
		// Ids start at 1000 so they stay apart from the small ids the tests use directly; n = 64
		// fills ids 1000 to 1063.
		for (uint64_t id = 1000; id < 1000 + n; ++id)
			session_->saveBuffer(buffer(8192), id);
	}

	static constexpr uint64_t kIdle = 2;
	IdleUnit *idle_ = nullptr;
	std::shared_ptr<Session> session_;
	int memfd_ = -1;
};

// Trace: 255 gives tag 7, 200 gives 4, 100 gives 5, the two 90s give 2 then 3 in queue order, the
// two 10s give 1 then 8, and 0 gives 6. Higher priority comes first, and among equals the oldest
// comes first.
TEST_F(SessionQueueTest, PendingJobsComeOutByPriorityThenAge)
{
	const std::vector<std::pair<uint8_t, uint64_t>> queued{{10, 1},  {90, 2}, {90, 3},  {200, 4},
	                                                       {100, 5}, {0, 6},  {255, 7}, {10, 8}};
	for (const auto &[priority, tag] : queued)
		queue(priority, tag);
	// The unit reports all eight as queued before any is popped.
	EXPECT_EQ(idle_->jobQueueSize(), queued.size());
	std::vector<uint64_t> order;
	for (size_t i = 0; i < queued.size(); ++i)
		order.push_back(session_->popJobRequest(kIdle)->getClientTag());
	EXPECT_EQ(order, (std::vector<uint64_t>{7, 4, 5, 2, 3, 1, 8, 6}));
	// Popping an empty queue throws rather than returning null, and so does naming unit 7, which
	// does not exist.
	EXPECT_THROW(session_->popJobRequest(kIdle), std::out_of_range);
	EXPECT_THROW(session_->popJobRequest(7), std::out_of_range);
	// With three units, index 3 is one past the end, and queueJob refuses it with this text.
	EXPECT_EQ(
	    thrownText<std::runtime_error>([&] { session_->queueJob(0, 3, tensors(), tensors(), 0, 1, {}); }),
	    "Could not find chip with index 3");
}

TEST_F(SessionQueueTest, SavedBuffersAreReusedOnlyWhenTheyMatch)
{
	// Saving under id 5 marks the buffer tracked and returns the stored pointer.
	auto first = session_->saveBuffer(buffer(8192, 16, 3), 5);
	EXPECT_TRUE(first->isTracked());
	auto again = buffer(8192, 16, 3);
	// A second save under id 5 with equal size, offset and properties returns the first buffer and
	// leaves the candidate untracked.
	EXPECT_EQ(session_->saveBuffer(again, 5), first);
	EXPECT_FALSE(again->isTracked());
	// Each candidate differs from the saved buffer in exactly one of size, offset or properties,
	// and the message names that field with both values.
	const std::vector<std::pair<std::shared_ptr<Buffer>, std::string>> mismatches{
	    {buffer(4096, 16, 3), "Buffer with ID 5 has size (4096) unequal to saved counterpart (8192)"},
	    {buffer(8192, 32, 3), "Buffer with ID 5 has offset (32) unequal to saved counterpart (16)"},
	    {buffer(8192, 16, 1),
	     "Buffer with ID 5 has buffer properties (1) unequal to saved counterpart (3)"},
	};
	for (const auto &[candidate, text] : mismatches)
		EXPECT_EQ(thrownText<std::invalid_argument>([&] { session_->saveBuffer(candidate, 5); }),
		          text);
	// None of the refused candidates replaced or joined the saved entry.
	EXPECT_EQ(session_->savedBufferCount(), 1u);
}

TEST_F(SessionQueueTest, ASavedTensorIdTakesItsBufferWithoutANewDescriptor)
{
	// A non-zero third argument gives the input tensor id 5, so parsing saves its buffer.
	session_->readTensorMsg({tensorOn(memfd_, 8192, 5)}, {tensorOn(memfd_, 8192)});
	const auto saved = session_->savedBuffer(5);
	ASSERT_TRUE(saved);
	// The message's descriptor is not even duplicated: one that could not
	// be still names the saved buffer.
	const auto again = session_->readTensorMsg({tensorOn(-1, 8192, 5)}, {tensorOn(memfd_, 8192)});
	// The tensor points at the saved buffer itself, not at a new buffer with equal fields.
	EXPECT_EQ(again.first[0].getBuffer(), saved);
	// The fields are refused as a new buffer would refuse them, before the
	// comparison with the saved one.
	TensorTuple badOffset = tensorOn(memfd_, 4096, 5);
	// Element 7 of the tuple is the field the error reports as the offset, and element 9 the one
	// it reports as the fd properties flag.
	std::get<7>(badOffset) = -1;
	TensorTuple badProps = tensorOn(memfd_, 4096, 5);
	std::get<9>(badProps) = 8;
	// Both refusals carry the input-side prefix, because the bad tuple is the input.
	for (const auto &[tuple, text] : std::vector<std::pair<TensorTuple, std::string>>{
	         {badOffset, "Could not parse input tensors: Offset is negative"},
	         {badProps, "Could not parse input tensors: Fd properties flag (8) is invalid"}})
		EXPECT_EQ(thrownText<std::invalid_argument>(
		              [&] { session_->readTensorMsg({tuple}, {tensorOn(memfd_, 8192)}); }),
		          text);
	// The refused id 5 tensors leave the existing saved buffer as the only entry.
	EXPECT_EQ(session_->savedBufferCount(), 1u);
}

TEST_F(SessionQueueTest, TheSixtyFifthTensorIdIsRefused)
{
	// Ids 1000 to 1063 make 64 saved buffers, the limit.
	fillSavedBuffers(64);
	// Id 1 is new, so saving it would make the 65th entry.
	EXPECT_EQ(thrownText<std::runtime_error>([&] { session_->saveBuffer(buffer(8192), 1); }),
	          "Buffer limit reached");
	// Through a job's tensors the limit passes unwrapped; saved ids still work.
	EXPECT_EQ(thrownText<std::runtime_error>([&] {
		          // The same refusal, reached through a tensor, keeps its text without the "Could
		          // not parse input tensors" prefix that other parse errors get in the next test.
		          session_->readTensorMsg({tensorOn(memfd_, 8192, 1)}, {tensorOn(memfd_, 8192)});
	          }),
	          "Buffer limit reached");
	// 1000 and 1063 are both already saved, so this message adds nothing and succeeds at the
	// limit.
	auto lists = session_->readTensorMsg({tensorOn(memfd_, 8192, 1000)}, {tensorOn(memfd_, 8192, 1063)});
	EXPECT_EQ(lists.first[0].getBuffer(), session_->savedBuffer(1000));
	EXPECT_EQ(session_->savedBufferCount(), 64u);
}

TEST_F(SessionQueueTest, TensorReadingNamesTheSideThatFailed)
{
	session_->saveBuffer(buffer(8192), 5);
	EXPECT_EQ(thrownText<std::invalid_argument>([&] {
		          // Id 5 was saved with size 8192, so 4096 is a mismatch, reported with the
		          // input-side prefix.
		          session_->readTensorMsg({tensorOn(memfd_, 4096, 5)}, {tensorOn(memfd_, 8192)});
	          }),
	          "Could not parse input tensors: Buffer with ID 5 has size (4096) unequal to saved "
	          "counterpart (8192)");
	TensorTuple badOffset = tensorOn(memfd_, 8192);
	std::get<7>(badOffset) = -1;
	// A negative offset in the output list is named as an output failure.
	EXPECT_EQ(thrownText<std::invalid_argument>(
	              [&] { session_->readTensorMsg({tensorOn(memfd_, 8192)}, {badOffset}); }),
	          "Could not parse output tensors: Offset is negative");
	// A descriptor of -1 fails at duplication. The error carries the system error text with no
	// side prefix and is a FileDescriptorError rather than an invalid_argument.
	EXPECT_EQ(thrownText<kalun::FileDescriptorError>(
	              [&] { session_->readTensorMsg({tensorOn(-1, 8192)}, {tensorOn(memfd_, 8192)}); }),
	          "Could not duplicate file descriptor: Bad file descriptor");
	// An empty input list is refused with its own message.
	EXPECT_EQ(thrownText<std::invalid_argument>([&] { session_->readTensorMsg({}, {}); }),
	          "No input tensors provided");
}

TEST_F(SessionQueueTest, AllocationsRespectTheLimitAndRollBack)
{
	// Two inputs of 64 and three outputs of 128, loaded on the idle unit.
	const uint64_t model = idle_->addModel(2, 3);
	// 62 saved plus 3 outputs would make 65, over 64, so the whole allocation is refused and the
	// count stays at 62.
	fillSavedBuffers(62);
	EXPECT_EQ(thrownText<std::runtime_error>([&] {
		          // Specifier 1 allocates for the outputs and 0 for the inputs, as the count
		          // errors at the end of the test show.
		          session_->allocTensors(*idle_, 1, model, {1, 2, 3}, 3, {});
	          }),
	          "Buffer limit reached");
	EXPECT_EQ(session_->savedBufferCount(), 62u);

	// Id 7 twice: the first is inserted, the second collides, the first
	// is taken out again.
	const size_t fds = kalun::test::countOpenFds();
	// Two ids for the two inputs, both 7.
	EXPECT_EQ(thrownText<std::runtime_error>([&] {
		          session_->allocTensors(*idle_, 0, model, {7, 7}, 3, {});
	          }),
	          "Could not save allocated buffer with ID 7");
	EXPECT_EQ(session_->savedBufferCount(), 62u);
	EXPECT_FALSE(session_->savedBuffer(7));
	// The buffer allocated for the first 7 was released along with its entry, so no descriptor
	// stays open.
	EXPECT_EQ(kalun::test::countOpenFds(), fds);
	// A collision with an id saved earlier leaves that entry alone.
	EXPECT_EQ(thrownText<std::runtime_error>([&] {
		          // 8 is inserted, then 1000 collides with a buffer saved by fillSavedBuffers. The
		          // rollback removes only 8.
		          session_->allocTensors(*idle_, 0, model, {8, 1000}, 3, {});
	          }),
	          "Could not save allocated buffer with ID 1000");
	EXPECT_TRUE(session_->savedBuffer(1000));
	EXPECT_FALSE(session_->savedBuffer(8));

	session_->stopBusProcessing();
	auto smaller = makeSession();
	// 61 saved plus 3 outputs reaches exactly 64, which is allowed.
	for (uint64_t id = 1000; id < 1061; ++id)
		smaller->saveBuffer(buffer(8192), id);
	auto buffers = smaller->allocTensors(*idle_, 1, model, {1, 2, 3}, 3, {});
	ASSERT_EQ(buffers.size(), 3u);
	EXPECT_EQ(smaller->savedBufferCount(), 64u);
	// The third output's fd size is the 128 that addModel set for outputs.
	EXPECT_EQ(buffers[2]->getFdSize(), 128u);
	EXPECT_TRUE(buffers[2]->isTracked());
	// An allocated buffer is saved under the id given for it and is tracked.
	EXPECT_EQ(smaller->savedBuffer(3), buffers[2]);
	EXPECT_EQ(thrownText<std::invalid_argument>([&] {
		          // The id count must equal the tensor count of the chosen side: 3 ids against 2
		          // inputs here, then 2 ids against 3 outputs.
		          smaller->allocTensors(*idle_, 0, model, {1, 2, 3}, 3, {});
	          }),
	          "Number of IDs (3) doesn't match number of input tensors (2)");
	EXPECT_EQ(thrownText<std::invalid_argument>([&] {
		          smaller->allocTensors(*idle_, 1, model, {4, 5}, 3, {});
	          }),
	          "Number of IDs (2) doesn't match number of output tensors (3)");
}

TEST_F(SessionQueueTest, ModelFilesAreReadAsSentAndNoFurther)
{
	// Sizes are compared against this starting value, so loads queued before the test do not
	// matter.
	const uint64_t sizeBefore = idle_->loadModelQueueSize();
	// Size 0 never touches the descriptor: a write-only pipe end would fail.
	int pipeFds[2];
	ASSERT_EQ(pipe(pipeFds), 0);
	// Access 1 with size 0, given the write end of the pipe.
	session_->queueLoadModel(FileDescriptor(pipeFds[1]), 0, kIdle, 1, "", 1, {});
	::close(pipeFds[0]);
	// The zero-size load is queued nonetheless.
	EXPECT_EQ(idle_->loadModelQueueSize(), sizeBefore + 1);

	// The memfd holds 10 bytes; its position matters below, so it is rewound before each use.
	const int file = TestClient::memfdWith(10);
	// The refusal reports the 10 bytes found against the 16 announced.
	EXPECT_EQ(thrownText<std::invalid_argument>([&] {
		          session_->queueLoadModel(FileDescriptor(FileDescriptor::dup(file)), 16, kIdle, 1,
		                                   "", 2, {});
	          }),
	          "Model file is shorter than its announced size (10 < 16 bytes)");
	// An absurd announcement costs no more than the file's bytes.
	lseek(file, 0, SEEK_SET);
	EXPECT_EQ(thrownText<std::invalid_argument>([&] {
		          session_->queueLoadModel(FileDescriptor(FileDescriptor::dup(file)),
		                                   uint64_t(1) << 62, kIdle, 1, "", 3, {});
	          }),
	          "Model file is shorter than its announced size (10 < 4611686018427387904 bytes)");
	// A longer file is read up to the announced size; the position shows it.
	lseek(file, 0, SEEK_SET);
	// Announcing 4 of the 10 bytes succeeds and leaves the file position at 4, showing that the
	// rest was not read.
	session_->queueLoadModel(FileDescriptor(FileDescriptor::dup(file)), 4, kIdle, 2, "", 4, {});
	EXPECT_EQ(lseek(file, 0, SEEK_CUR), 4);
	EXPECT_EQ(idle_->loadModelQueueSize(), sizeBefore + 2);
	// Access 0 is refused here, and unit 3 is refused next with three units present.
	EXPECT_EQ(thrownText<std::invalid_argument>([&] {
		          session_->queueLoadModel(FileDescriptor(FileDescriptor::dup(file)), 4, kIdle, 0, "",
		                                   5, {});
	          }),
	          "Invalid model access specifier");
	EXPECT_EQ(thrownText<std::invalid_argument>([&] {
		          session_->queueLoadModel(FileDescriptor(FileDescriptor::dup(file)), 4, 3, 1, "", 6,
		                                   {});
	          }),
	          "Invalid chip ID");
	::close(file);
}

// The model bounds, lowered so that a few small loads reach them: each is
// checked before a byte of the file is read, refused at the first byte
// past it, and given back when the load ends or the public model goes.
class ModelBoundsTest : public SessionQueueTest
{
      protected:
	// The bounds: 1024 bytes per model; 1536 bytes in flight per session and 2048 in all; for
	// public models, 2 models and 1000 bytes per user, and 3 models and 1500 bytes in all.
	static kalun::Limits limits()
	{
		kalun::Limits l;
		l.modelSize = 1024;
		l.modelBytesInFlightPerSession = 1536;
		l.modelBytesInFlight = 2048;
		l.publicModelsPerUser = 2;
		l.publicModels = 3;
		l.publicModelBytesPerUser = 1000;
		l.publicModelBytes = 1500;
		return l;
	}

	// Queues a load of size bytes; the refusal's text, "" when queued. The
	// file's position tells whether anything was read.
	std::string load(Session &session, uint64_t unit, int32_t access, uint64_t size)
	{
		// 2048 bytes, so every size the tests announce is present in the file.
		const int file = TestClient::memfdWith(2048);
		std::string refusal;
		try {
			// The name "b" plus the size lets loaded() find the model later.
			session.queueLoadModel(FileDescriptor(FileDescriptor::dup(file)), size, unit, access,
			                       "b" + std::to_string(size), 1, {});
			// A queued load has read exactly the announced bytes, while a refusal has read none.
			EXPECT_EQ(lseek(file, 0, SEEK_CUR), static_cast<off_t>(size));
		} catch (const std::exception &e) {
			refusal = e.what();
			EXPECT_EQ(lseek(file, 0, SEEK_CUR), 0);
		}
		::close(file);
		return refusal;
	}
	// The id of the loaded model of that name on the debug unit, once its
	// load has been committed.
	uint64_t loaded(uint64_t size)
	{
		const std::string name = "b" + std::to_string(size);
		// All ones marks "not found yet" while polling.
		uint64_t id = ~uint64_t(0);
		// The debug unit commits loads on its own thread, so the lookup is retried until a model
		// of that name appears.
		EXPECT_TRUE(kalun::test::eventually([&] {
			for (const auto &[modelId, model] : units_[kDebug]->getModels())
				if (model.getName() == name)
					id = modelId;
			return id != ~uint64_t(0);
		}));
		return id;
	}

	static constexpr uint64_t kDebug = 1;
	// One Quotas object shared by every session the tests make with it, so the bounds apply across
	// those sessions.
	std::shared_ptr<kalun::Quotas> quotas_ = std::make_shared<kalun::Quotas>(limits());
};

TEST_F(ModelBoundsTest, ModelsAndTheirBytesInFlightAreBoundedPerSessionAndInAll)
{
	// a and b are both made with 10, so they differ as sessions while the in-flight bounds are
	// checked per session and in all.
	auto a = makeSession({10, quotas_});
	auto b = makeSession({10, quotas_});
	// The idle unit keeps every queued load in flight.
	EXPECT_EQ(load(*a, kIdle, 1, 1025),
	          "Could not resize model vector to 1025 bytes: larger than the bound of 1024 bytes for "
	          "one model");
	// 1025 was over the 1024 model bound. 1024 then 512 fill session a's 1536, so one more byte is
	// refused for a.
	EXPECT_EQ(load(*a, kIdle, 1, 1024), "");
	EXPECT_EQ(load(*a, kIdle, 1, 512), "");
	EXPECT_EQ(load(*a, kIdle, 1, 1),
	          "Session " + std::to_string(a->getId()) +
	              " may hold at most 1536 bytes of models being loaded (held: 1536, asked: 1)");
	// b's 512 brings the total to 1024 + 512 + 512 = 2048, so b's next byte hits the bound for all
	// sessions although b holds only 512.
	EXPECT_EQ(load(*b, kIdle, 1, 512), "");
	EXPECT_EQ(load(*b, kIdle, 1, 1),
	          "All sessions together may hold at most 2048 bytes of models being loaded (held: 2048, "
	          "asked: 1)");
	// Loads that end, however they end, give their bytes back: these fail
	// (the idle unit describes no tensors).
	idle_->startProcessingQueues();
	// Once the unit has processed and failed every load, all in-flight bytes are back to 0 and a
	// full 1024 fits again.
	EXPECT_TRUE(kalun::test::eventually([&] { return quotas_->modelBytesInFlight.heldByAll() == 0; }));
	EXPECT_EQ(load(*b, kIdle, 1, 1024), "");
}

TEST_F(ModelBoundsTest, PublicModelsAreBoundedPerLoadingUserAndInAllUntilTheyAreDeleted)
{
	// Sessions for users 10 and 11 on the same quotas.
	auto a = makeSession({10, quotas_});
	auto c = makeSession({11, quotas_});
	// Deletes the named model through the session and waits until the debug unit no longer lists
	// it.
	const auto remove = [&](Session &session, uint64_t size) {
		const uint64_t id = loaded(size);
		session.queueDeleteModel(id, kDebug, 2);
		EXPECT_TRUE(kalun::test::eventually([&] { return !units_[kDebug]->getModels().count(id); }));
	};
	// 600 + 400 = 1000 bytes, user 10's byte bound, and 2 models, its count bound.
	EXPECT_EQ(load(*a, kDebug, 2, 600), "");
	EXPECT_EQ(load(*a, kDebug, 2, 400), "");
	loaded(600);
	loaded(400);
	// Private models are no public model's concern.
	EXPECT_EQ(load(*a, kDebug, 1, 1024), "");
	loaded(1024);
	// Size 0 is refused too: the model count is checked, not only the bytes.
	EXPECT_EQ(load(*a, kDebug, 2, 0), "User 10 may hold at most 2 public models (held: 2, asked: 1)");
	remove(*a, 400);
	// With 400 deleted, user 10 holds 600, and 600 + 401 passes 1000.
	EXPECT_EQ(load(*a, kDebug, 2, 401),
	          "User 10 may hold at most 1000 bytes of public models (held: 600, asked: 401)");
	// 400 fits exactly.
	EXPECT_EQ(load(*a, kDebug, 2, 400), "");
	// The loading user's models stay, and count, when its session ends.
	loaded(400);
	// Session a ends here, yet user 10's public models are still counted afterwards.
	release(a);
	a.reset();
	EXPECT_EQ(quotas_->publicModels.held(10), 2u);
	EXPECT_EQ(quotas_->publicModelBytes.held(10), 1000u);

	// User 11's 500 brings all users to 3 models and 1500 bytes.
	EXPECT_EQ(load(*c, kDebug, 2, 500), "");
	loaded(500);
	EXPECT_EQ(load(*c, kDebug, 2, 0),
	          "All users together may hold at most 3 public models (held: 3, asked: 1)");
	remove(*c, 500);
	// After the 500 is deleted, 1000 bytes are held in all, and 1000 + 501 passes 1500 although
	// user 11 alone holds nothing.
	EXPECT_EQ(load(*c, kDebug, 2, 501),
	          "All users together may hold at most 1500 bytes of public models (held: 1000, asked: 501)");
	EXPECT_EQ(load(*c, kDebug, 2, 500), "");
	loaded(500);
	EXPECT_EQ(quotas_->publicModels.heldByAll(), 3u);
	EXPECT_EQ(quotas_->publicModelBytes.heldByAll(), 1500u);
}

} // namespace
