/*
 * Drives the TensorFlow Lite CPU backend unit through its request queues. A FakeSession records
 * every answer, and each helper notes the result count before queueing so that it can wait for
 * exactly one more. Job tensors sit in memfds. Their props decide whether the unit maps them,
 * which CountingBuffer counts, or reads and writes them, which copied() detects from the file
 * position. GatedBuffer holds a running job so that a delete can race it. Further tests run the
 * out-of-process model check program, its digest, the error reporter, and the destruction of a
 * unit with loads still queued.
 */
#include "kalun/backendunit/tflite_cpu.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_session.h"
#include "test_util.h"
#include "tflite_models.h"

namespace
{

using kalun::Buffer;
using kalun::JobRequest;
using kalun::KALUN_FD_PROP_DMABUF;
using kalun::KALUN_FD_PROP_MAP;
using kalun::KALUN_FD_PROP_READWRITE;
using kalun::ParameterMap;
using kalun::Tensor;
using kalun::TensorMetadata;
using kalun::backendunit::TFLiteCPU;
using kalun::test::ContainerSpec;
using kalun::test::FakeSession;
using kalun::test::LogCapture;
using kalun::test::Result;
using Contained = kalun::container::ContainedModel;

// Counts the times the unit asked to map it.
class CountingBuffer : public Buffer
{
      public:
	using Buffer::Buffer;
	// Counts every mapping request before delegating. BindingTable expects one per job for a
	// mapped buffer and none for a read/write one.
	CpuAccess cpuAccess(uint64_t size, int prot) override
	{
		++accesses;
		return Buffer::cpuAccess(size, prot);
	}
	int accesses = 0;
};

// A memfd holding the floats at the offset, with zeros before and a few
// bytes after, so that a read or write of the tensor leaves the file
// position short of the end.
std::shared_ptr<CountingBuffer> floatBuffer(const std::vector<float> &values, uint32_t props,
                                            int64_t offset = 0)
{
	const int fd = memfd_create("tflite-test", MFD_CLOEXEC);
	const size_t bytes = values.size() * sizeof(float);
	// The file is sized to offset + bytes + 16 so the tensor never reaches the end. For 48 floats
	// at offset 12 that is 12 + 192 + 16 = 220 bytes.
	EXPECT_EQ(ftruncate(fd, offset + static_cast<off_t>(bytes) + 16), 0);
	// pwrite leaves the file position at 0, so any later movement comes from the unit.
	EXPECT_EQ(pwrite(fd, values.data(), bytes, offset), static_cast<ssize_t>(bytes));
	return std::make_shared<CountingBuffer>(kalun::FileDescriptor(fd), 0, offset, props);
}

// True when the buffer's tensor bytes went through read or write.
bool copied(const Buffer &buffer, size_t bytes)
{
	// A read or write of the whole tensor from its offset leaves the position at offset + bytes.
	// For offset 100 and 192 bytes that is 292. A mapped buffer stays at 0, and floatsOf uses
	// pread, which leaves the position alone.
	return lseek(buffer.getFd(), 0, SEEK_CUR) == buffer.getOffset() + static_cast<off_t>(bytes);
}

std::vector<float> floatsOf(const Buffer &buffer, size_t count)
{
	std::vector<float> values(count);
	const size_t bytes = count * sizeof(float);
	EXPECT_EQ(pread(buffer.getFd(), values.data(), bytes, buffer.getOffset()),
	          static_cast<ssize_t>(bytes));
	return values;
}

// A job tensor that leaves the description to the model.
Tensor anyTensor(std::shared_ptr<Buffer> buffer)
{
	// These are the wildcard values that checkMatch accepts against any model description, so only
	// the buffer matters.
	return Tensor(1, 1, {}, {}, 0, "", std::move(buffer));
}

std::vector<float> ramp(size_t n, float start, float step)
{
	std::vector<float> values(n);
	for (size_t i = 0; i < n; ++i)
		values[i] = start + step * static_cast<float>(i);
	return values;
}

// Holds up the job that maps it until the test lets it go.
class GatedBuffer : public Buffer
{
      public:
	// dup gives this buffer a descriptor of its own on the same file. It still shares the file
	// position with the source.
	GatedBuffer(std::shared_ptr<Buffer> source, kalun::test::Gate &gate)
	    : Buffer(kalun::FileDescriptor(dup(source->getFd())), source->getFdSize(), source->getOffset(),
	             source->getFdProps()),
	      gate_(gate)
	{
	}
	CpuAccess cpuAccess(uint64_t size, int prot) override
	{
		// The gate is passed before mapping. DeleteWhileJobsAreUnderway uses waitEntered() to know
		// that a job has reached this point, and open() to let it go on.
		gate_.pass();
		return Buffer::cpuAccess(size, prot);
	}

      private:
	kalun::test::Gate &gate_;
};

void expectDescription(const TensorMetadata &d, int32_t type, std::vector<size_t> dims,
                       std::vector<size_t> pitches, uint64_t bytes, const std::string &name)
{
	EXPECT_EQ(d.getDataType(), type) << name;
	// Every model tensor is expected with layout 1.
	EXPECT_EQ(d.getLayout(), 1) << name;
	EXPECT_EQ(d.getDims(), dims) << name;
	EXPECT_EQ(d.getPitches(), pitches) << name;
	EXPECT_EQ(d.getByteSize(), bytes) << name;
	EXPECT_EQ(d.getName(), name);
}

// Compares the lengths first, then every field of each pair in turn.
bool sameDescriptions(const std::vector<TensorMetadata> &a, const std::vector<TensorMetadata> &b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); ++i) {
		if (a[i].getDataType() != b[i].getDataType() || a[i].getLayout() != b[i].getLayout() ||
		    a[i].getDims() != b[i].getDims() || a[i].getPitches() != b[i].getPitches() ||
		    a[i].getByteSize() != b[i].getByteSize() || a[i].getName() != b[i].getName())
			return false;
	}
	return true;
}

class TFLiteUnitTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// Every request in the fixture goes through the unit's queues, which are started before
		// each test body.
		unit.startProcessingQueues();
	}

	// The load's result; the model id is in it either way.
	Result load(const std::vector<uint8_t> &bytes, ParameterMap params = {})
	{
		// Waiting for before + 1 results and taking the last one holds only while no other request
		// of this test is outstanding.
		const size_t before = session->results().size();
		unit.queueLoadModel(std::make_shared<kalun::LoadModelRequest>(
		    session, unit, session->getId(), 0, bytes, kalun::kModelAccessPrivate, "m", 0,
		    std::move(params)));
		return session->waitForResults(before + 1).back();
	}

	uint64_t loadOk(const std::vector<uint8_t> &bytes)
	{
		const Result r = load(bytes);
		EXPECT_EQ(r.error, "");
		return r.modelId;
	}

	void queueJob(uint64_t model, std::vector<Tensor> inputs, std::vector<Tensor> outputs,
	              ParameterMap params = {})
	{
		FakeSession::queueJob(session, unit, 0,
		                      std::make_shared<JobRequest>(session, model, std::move(inputs),
		                                                   std::move(outputs), 0, 7,
		                                                   std::move(params)));
	}

	Result runJob(uint64_t model, std::vector<Tensor> inputs, std::vector<Tensor> outputs,
	              ParameterMap params = {})
	{
		const size_t before = session->results().size();
		queueJob(model, std::move(inputs), std::move(outputs), std::move(params));
		return session->waitForResults(before + 1).back();
	}

	Result deleteModel(uint64_t model)
	{
		const size_t before = session->results().size();
		unit.queueDeleteModel(std::make_shared<kalun::DeleteModelRequest>(
		    session, unit, session->getId(), model, 0, 9));
		return session->waitForResults(before + 1).back();
	}

	// The fake session's id is 1, and the requests read it back through getId().
	std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>(1);
	TFLiteCPU unit;
};

// A queued load keeps the one buffer its request brought: the interpreter's
// model reads those bytes in place, a container's included, and they go
// when the model is deleted.
TEST_F(TFLiteUnitTest, AQueuedModelKeepsItsRequestsBytesWithoutACopy)
{
	// One pass with raw model bytes and one with the same bytes in a container, so the no-copy
	// rule covers both.
	for (const auto &bytes :
	     {kalun::test::mulModel(), kalun::test::wrapModel(kalun::test::mulModel(), {})}) {
		const size_t before = session->results().size();
		auto request = std::make_shared<kalun::LoadModelRequest>(session, unit, session->getId(), 0,
		                                                         bytes, kalun::kModelAccessPrivate,
		                                                         "m", 0, ParameterMap{});
		// A weak_ptr lets the test watch the bytes without keeping them alive itself.
		const std::weak_ptr<const std::vector<uint8_t>> brought = request->getSharedModelData();
		unit.queueLoadModel(request);
		// The id is read before the request is released, because the request is the only handle
		// the test has.
		const uint64_t id = request->getModelId();
		request.reset();
		ASSERT_EQ(session->waitForResults(before + 1).back().error, "");
		// The unit hands back the very vector that the request brought, so no copy was made.
		EXPECT_EQ(unit.modelBytes(id), brought.lock());
		EXPECT_EQ(*unit.modelBytes(id), bytes);
		EXPECT_EQ(deleteModel(id).error, "");
		// The load worker may not have let its request go yet; the model has.
		if (auto last = brought.lock()) {
			EXPECT_TRUE(kalun::test::waitSoleOwner(last));
		}
	}
}

TEST_F(TFLiteUnitTest, IdentifiesItself)
{
	// The minimum format version 1 is the bound named in ContainerTable's refusal messages.
	EXPECT_EQ(unit.getNameAndChipId(), std::make_pair(std::string("cpu-tflite"), 2));
	EXPECT_EQ(unit.getMinModelFormatVersion(), 1);
}

TEST_F(TFLiteUnitTest, DescribesTensorsInInterpreterOrder)
{
	const kalun::Model add = unit.getModel(loadOk(kalun::test::addModel()));
	ASSERT_EQ(add.getInputs().size(), 2u);
	ASSERT_EQ(add.getOutputs().size(), 1u);
	// Float32 tensors of {1, 4, 4, 3} give pitches of 3 * 4 = 12, then 4 * 12 = 48, 4 * 48 = 192
	// and 1 * 192 = 192. The byte size equals pitches[0].
	expectDescription(add.getInputs()[0], 12, {1, 4, 4, 3}, {192, 192, 48, 12}, 192, "a");
	expectDescription(add.getInputs()[1], 12, {1, 4, 4, 3}, {192, 192, 48, 12}, 192, "b");
	expectDescription(add.getOutputs()[0], 12, {1, 4, 4, 3}, {192, 192, 48, 12}, 192, "sum");

	const kalun::Model conv = unit.getModel(loadOk(kalun::test::convModel()));
	// For {1, 3, 3, 1} the pitches are 4, 3 * 4 = 12, 3 * 12 = 36 and 36.
	expectDescription(conv.getInputs().at(0), 12, {1, 3, 3, 1}, {36, 36, 12, 4}, 36, "image");
	expectDescription(conv.getOutputs().at(0), 12, {1, 2, 2, 1}, {16, 16, 8, 4}, 16, "feature");
}

// A model that hands one tensor of the given type straight through.
std::vector<uint8_t> passThrough(tflite::TensorType type, std::vector<int32_t> shape)
{
	// One tensor serves as both input 0 and output 0, with no operators, so its description comes
	// straight from its type and shape.
	return kalun::test::buildModel({{{std::move(shape), type, "t"}}, {0}, {0}, {}});
}

TEST_F(TFLiteUnitTest, DataTypeTable)
{
	struct Case {
		tflite::TensorType type;
		int32_t dataType;
		size_t elementSize;
	};
	const Case cases[] = {
	    {tflite::TensorType_FLOAT32, 12, 4},
	    {tflite::TensorType_INT32, 8, 4},
	    {tflite::TensorType_UINT8, 3, 1},
	    {tflite::TensorType_INT64, 10, 8},
	    {tflite::TensorType_BOOL, 2, 1},
	    {tflite::TensorType_INT16, 6, 2},
	    {tflite::TensorType_INT8, 4, 1},
	    {tflite::TensorType_FLOAT16, 11, 2},
	    // Sized types outside the table are described as unspecified.
	    {tflite::TensorType_FLOAT64, 1, 8},
	    {tflite::TensorType_UINT64, 1, 8},
	    {tflite::TensorType_COMPLEX64, 1, 8},
	};
	// For shape {2, 3} the pitches are {6 * size, 3 * size}. INT64, for example, gives {48, 24}
	// and a byte size of 48.
	for (const Case &c : cases) {
		SCOPED_TRACE(tflite::EnumNameTensorType(c.type));
		const Result r = load(passThrough(c.type, {2, 3}));
		ASSERT_EQ(r.error, "");
		const kalun::Model model = unit.getModel(r.modelId);
		expectDescription(model.getInputs().at(0), c.dataType, {2, 3},
		                  {6 * c.elementSize, 3 * c.elementSize}, 6 * c.elementSize, "t");
	}
	// A string tensor has no fixed element size here, and the load is refused with the error type
	// "other".
	const Result text = load(passThrough(tflite::TensorType_STRING, {2}));
	EXPECT_EQ(text.errorType, "other");
	EXPECT_EQ(text.error, "Invalid tensor type.");
}

TEST_F(TFLiteUnitTest, ScalarTensorHasNoPitches)
{
	// A scalar has neither dims nor pitches, yet its byte size is still one element, 4 bytes for
	// INT32.
	const kalun::Model model = unit.getModel(loadOk(passThrough(tflite::TensorType_INT32, {})));
	expectDescription(model.getInputs().at(0), 8, {}, {}, 4, "t");
}

TEST_F(TFLiteUnitTest, ContainerTable)
{
	const std::vector<uint8_t> raw = kalun::test::fullyConnectedModel();
	// The descriptions of the bare model are the reference that every accepted container must
	// reproduce.
	const kalun::Model plain = unit.getModel(loadOk(raw));
	struct Case {
		const char *what;
		ContainerSpec spec;
		std::string error;
	};
	// A missing version is reported as 0 and a negative one as it stands, and both fail the >= 1
	// bound. A contained member other than a TensorFlow Lite model gets the generic verification
	// error.
	const Case cases[] = {
	    {"version 1", {true, 1, Contained::TFLiteModel, true}, ""},
	    {"version 7", {true, 7, Contained::TFLiteModel, true}, ""},
	    {"version 0",
	     {true, 0, Contained::TFLiteModel, true},
	     "Model has format version 0 but chip requires >= 1"},
	    {"no version",
	     {false, 0, Contained::TFLiteModel, true},
	     "Model has format version 0 but chip requires >= 1"},
	    {"negative version",
	     {true, -1, Contained::TFLiteModel, true},
	     "Model has format version -1 but chip requires >= 1"},
	    {"empty model",
	     {true, 1, Contained::EmptyModel, true},
	     "Could not verify and build model from buffer"},
	    {"blob", {true, 1, Contained::BlobModel, true}, "Could not verify and build model from buffer"},
	    {"no member", {true, 1, Contained::NONE, true}, "Could not verify and build model from buffer"},
	    {"model without data",
	     {true, 1, Contained::TFLiteModel, false},
	     "Model container holds no TensorFlow Lite model data"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const Result r = load(kalun::test::wrapModel(raw, c.spec));
		EXPECT_EQ(r.error, c.error);
		// A refused load leaves no model to describe.
		if (!c.error.empty())
			continue;
		const kalun::Model wrapped = unit.getModel(r.modelId);
		EXPECT_TRUE(sameDescriptions(wrapped.getInputs(), plain.getInputs()));
		EXPECT_TRUE(sameDescriptions(wrapped.getOutputs(), plain.getOutputs()));
	}
}

// Verifies as a model, but there is nothing to interpret.
std::vector<uint8_t> withoutSubgraph()
{
	// The flatbuffer carries one empty buffer, no operator codes and no subgraphs. It passes
	// verification, but building the interpreter fails.
	flatbuffers::FlatBufferBuilder fb;
	std::vector<flatbuffers::Offset<tflite::Buffer>> buffers = {tflite::CreateBuffer(fb)};
	std::vector<flatbuffers::Offset<tflite::OperatorCode>> codes;
	std::vector<flatbuffers::Offset<tflite::SubGraph>> subgraphs;
	tflite::FinishModelBuffer(fb,
	                          tflite::CreateModelDirect(fb, 3, &codes, &subgraphs, "empty", &buffers));
	return std::vector<uint8_t>(fb.GetBufferPointer(), fb.GetBufferPointer() + fb.GetSize());
}

TEST_F(TFLiteUnitTest, LoadFailures)
{
	using kalun::test::OpSpec;
	const std::vector<int32_t> shape = {1, 4};
	OpSpec custom{tflite::BuiltinOperator_CUSTOM, {0}, {1}};
	custom.customName = "NoSuchOperator";
	OpSpec add{tflite::BuiltinOperator_ADD, {0, 1}, {2}};
	std::vector<uint8_t> truncated = kalun::test::addModel();
	// Cutting the model in half makes verification fail.
	truncated.resize(truncated.size() / 2);
	struct Case {
		const char *what;
		std::vector<uint8_t> bytes;
		ParameterMap params;
		std::string error;
	};
	// Any parameter is refused, whatever its value type. The remaining cases fail at verification,
	// interpreter building or tensor allocation, and each stage has its own message.
	const Case cases[] = {
	    {"integer parameter",
	     kalun::test::addModel(),
	     {{"threads", int64_t(4)}},
	     "Additional parameters are not supported"},
	    {"string parameter",
	     kalun::test::addModel(),
	     {{"k", std::string("v")}},
	     "Additional parameters are not supported"},
	    {"list parameter",
	     kalun::test::addModel(),
	     {{"k", std::vector<int64_t>{}}},
	     "Additional parameters are not supported"},
	    {"truncated", truncated, {}, "Could not verify and build model from buffer"},
	    {"garbage", std::vector<uint8_t>(64, 0xab), {}, "Could not verify and build model from buffer"},
	    {"unknown operator",
	     kalun::test::buildModel(
	         {{{shape, tflite::TensorType_FLOAT32, "in"}, {shape, tflite::TensorType_FLOAT32, "out"}},
	          {0},
	          {1},
	          {custom}}),
	     {},
	     "Could not allocate tensors"},
	    {"no subgraph", withoutSubgraph(), {}, "Could not build an interpreter of the model"},
	    {"shapes that do not broadcast",
	     kalun::test::buildModel({{{{1, 4}, tflite::TensorType_FLOAT32, "a"},
	                               {{1, 3}, tflite::TensorType_FLOAT32, "b"},
	                               {{1, 4}, tflite::TensorType_FLOAT32, "sum"}},
	                              {0, 1},
	                              {2},
	                              {add}}),
	     {},
	     "Could not allocate tensors"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// A fresh capture for each case keeps each case's log lines apart. Its destructor clears
		// the sink again at the end of the iteration.
		LogCapture logs;
		const Result r = load(c.bytes, c.params);
		EXPECT_EQ(r.error, c.error);
		// A failed load registers nothing under the id it reported, so both lookups throw
		// ModelNotFound.
		EXPECT_THROW(unit.getModel(r.modelId), kalun::BackEndUnit::ModelNotFound);
		EXPECT_THROW(unit.deleteModelVirtual(r.modelId), kalun::BackEndUnit::ModelNotFound);
		// Whatever the runtime itself complained about went to the error log.
		if (c.params.empty()) {
			EXPECT_FALSE(logs.lines().empty());
		}
	}
	// The unit carries on.
	EXPECT_EQ(load(kalun::test::addModel()).error, "");
}

TEST_F(TFLiteUnitTest, HandComputedResults)
{
	const uint64_t mul = loadOk(kalun::test::mulModel());
	const uint64_t conv = loadOk(kalun::test::convModel());
	const uint64_t fc = loadOk(kalun::test::fullyConnectedModel());
	const uint64_t add = loadOk(kalun::test::addModel());
	struct Case {
		const char *what;
		uint64_t model;
		std::vector<std::vector<float>> inputs;
		std::vector<float> expected;
	};
	// Each sum is 1.5i + 100 - 2i = 100 - 0.5i. For i = 2 that is 3 + 96 = 99.
	std::vector<float> sum(48);
	for (size_t i = 0; i < sum.size(); ++i)
		sum[i] = 1.5f * i + (100.0f - 2.0f * i);
	// The mul model multiplies element-wise by {2, -1, 0.5, 10}, so {1, 2, 3, -4} gives {2, -2,
	// 1.5, -40}. The first conv window is 1*1 + 2*2 + 4*3 + 5*4 = 37, plus 0.5.
	const Case cases[] = {
	    {"mul", mul, {{1.0f, 2.0f, 3.0f, -4.0f}}, {2.0f, -2.0f, 1.5f, -40.0f}},
	    // 1 2 3 / 4 5 6 / 7 8 9 under [[1, 2], [3, 4]] plus 0.5.
	    {"conv", conv, {ramp(9, 1.0f, 1.0f)}, {37.5f, 47.5f, 67.5f, 77.5f}},
	    // [1 + 4 + 9 + 10, -1 + 3 + 20]
	    {"fully connected", fc, {{1.0f, 2.0f, 3.0f}}, {24.0f, 22.0f}},
	    {"add", add, {ramp(48, 0.0f, 1.5f), ramp(48, 100.0f, -2.0f)}, sum},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<Tensor> inputs;
		for (const auto &values : c.inputs)
			inputs.push_back(anyTensor(floatBuffer(values, KALUN_FD_PROP_MAP)));
		// Outputs start at -7 so that an output the job never wrote would show in the comparison.
		auto out = floatBuffer(std::vector<float>(c.expected.size(), -7.0f), KALUN_FD_PROP_MAP);
		EXPECT_EQ(runJob(c.model, std::move(inputs), {anyTensor(out)}).error, "");
		EXPECT_EQ(floatsOf(*out, c.expected.size()), c.expected);
	}
}

// Every way of handing over input and output, one job after the other on
// the same model and each with inputs of its own: whatever the earlier
// jobs bound or left in scratch memory must not leak into a later result.
TEST_F(TFLiteUnitTest, BindingTable)
{
	const uint64_t model = loadOk(kalun::test::addModel());
	const uint32_t rw = KALUN_FD_PROP_READWRITE, map = KALUN_FD_PROP_MAP, both = rw | map;
	struct Case {
		uint32_t input;
		int64_t inputOffset;
		uint32_t output;
		int64_t outputOffset;
	};
	// Mapped offsets 0, 64, 128 and 4096 pass here, while JobRefusals shows 4, 16 and 32 refused.
	// Read/write offsets such as 12, 100 and 8 may be anything. The last round repeats the first
	// one.
	const Case cases[] = {
	    {rw, 0, rw, 0},  {rw, 12, rw, 100},  {map, 0, map, 0},   {map, 64, map, 4096}, {rw, 0, map, 0},
	    {map, 0, rw, 8}, {both, 0, both, 0}, {both, 128, rw, 0}, {rw, 0, rw, 0},
	};
	int round = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(::testing::Message()
		             << "round " << round << ": in " << c.input << "@" << c.inputOffset << ", out "
		             << c.output << "@" << c.outputOffset);
		// Both inputs depend on the round, so values left over from an earlier round would give a
		// wrong sum. In round 2, for example, a[0] = 2 and b[0] = 2000, so the expected sum is
		// 2002.
		const std::vector<float> a = ramp(48, static_cast<float>(round), 1.0f);
		const std::vector<float> b = ramp(48, 1000.0f * round, -0.5f);
		auto bufA = floatBuffer(a, c.input, c.inputOffset);
		auto bufB = floatBuffer(b, c.input, c.inputOffset);
		auto out = floatBuffer(std::vector<float>(48, -1.0f), c.output, c.outputOffset);
		const Result r = runJob(model, {anyTensor(bufA), anyTensor(bufB)}, {anyTensor(out)});
		ASSERT_EQ(r.error, "");
		std::vector<float> expected(48);
		for (size_t i = 0; i < 48; ++i)
			expected[i] = a[i] + b[i];
		EXPECT_EQ(floatsOf(*out, 48), expected);
		// Mappable buffers are used in place, never copied.
		const bool inputMapped = (c.input & map) != 0, outputMapped = (c.output & map) != 0;
		// A buffer with both props counts as mapped: one mapping and no file I/O.
		EXPECT_EQ(bufA->accesses, inputMapped ? 1 : 0);
		EXPECT_EQ(out->accesses, outputMapped ? 1 : 0);
		// Only bufA is checked, and bufB has the same props and offset.
		EXPECT_EQ(copied(*bufA, 192), !inputMapped);
		EXPECT_EQ(copied(*out, 192), !outputMapped);
		++round;
	}
}

TEST_F(TFLiteUnitTest, JobRefusals)
{
	const uint64_t model = loadOk(kalun::test::mulModel());
	const std::vector<float> x = {1, 2, 3, 4};
	auto good = [&] { return anyTensor(floatBuffer(x, KALUN_FD_PROP_MAP)); };
	const std::string supported = "supported: KALUN_FD_PROP_READWRITE, KALUN_FD_PROP_MAP";
	struct Case {
		const char *what;
		std::vector<Tensor> inputs, outputs;
		ParameterMap params;
		std::string error;
	};
	// Kept by name so that its file position can be checked after the jobs have run.
	auto dmaOnly = floatBuffer(x, KALUN_FD_PROP_DMABUF);
	std::vector<Case> cases;
	cases.push_back({"parameter",
	                 {good()},
	                 {good()},
	                 {{"k", int64_t(0)}},
	                 "Additional parameters are not supported"});
	cases.push_back({"dma-buf input",
	                 {anyTensor(dmaOnly)},
	                 {good()},
	                 {},
	                 "Input tensor fd property not supported by this chip; " + supported});
	// Inputs are looked at before outputs.
	cases.push_back({"no props anywhere",
	                 {anyTensor(floatBuffer(x, 0))},
	                 {anyTensor(floatBuffer(x, 0))},
	                 {},
	                 "Input tensor fd property not supported by this chip; " + supported});
	cases.push_back({"dma-buf output",
	                 {good()},
	                 {anyTensor(floatBuffer(x, 4))},
	                 {},
	                 "Output tensor fd property not supported by this chip; " + supported});
	// A mapped input at offset 32 is refused. The next case refuses a map and read/write output at
	// offset 4, because such a buffer is mapped whenever MAP is set.
	cases.push_back({"misaligned mapped input",
	                 {anyTensor(floatBuffer(x, KALUN_FD_PROP_MAP, 32))},
	                 {good()},
	                 {},
	                 "Mapped buffer is not aligned properly"});
	cases.push_back({"misaligned mapped output",
	                 {good()},
	                 {anyTensor(floatBuffer(x, KALUN_FD_PROP_MAP | KALUN_FD_PROP_READWRITE, 4))},
	                 {},
	                 "Mapped buffer is not aligned properly"});
	// The loop uses mutable references so that each case's tensors can be moved into their single
	// job.
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		const Result r =
		    runJob(model, std::move(c.inputs), std::move(c.outputs), std::move(c.params));
		EXPECT_EQ(r.error, c.error);
	}
	// Nothing was read from the refused dma-buf input.
	EXPECT_FALSE(copied(*dmaOnly, 16));
	// A misaligned read/write buffer is fine: it goes through scratch memory.
	auto out = floatBuffer({0, 0, 0, 0}, KALUN_FD_PROP_MAP);
	// Offset 3 works for a read/write buffer, and the mul of {1, 2, 3, 4} gives {2, -2, 1.5, 40}.
	EXPECT_EQ(
	    runJob(model, {anyTensor(floatBuffer(x, KALUN_FD_PROP_READWRITE, 3))}, {anyTensor(out)}).error,
	    "");
	EXPECT_EQ(floatsOf(*out, 4), (std::vector<float>{2, -2, 1.5, 40}));
}

TEST_F(TFLiteUnitTest, DeleteWhileJobsAreUnderway)
{
	const uint64_t model = loadOk(kalun::test::mulModel());
	kalun::test::Gate gate;
	auto input = std::make_shared<GatedBuffer>(floatBuffer({1, 1, 1, 1}, KALUN_FD_PROP_MAP), gate);
	auto first = floatBuffer({0, 0, 0, 0}, KALUN_FD_PROP_MAP);
	auto second = floatBuffer({0, 0, 0, 0}, KALUN_FD_PROP_MAP);
	queueJob(model, {anyTensor(input)}, {anyTensor(first)});
	// The first job now holds the model while it is stopped at the gate in its input mapping.
	ASSERT_TRUE(gate.waitEntered());
	// Queued while the first job runs, deleted before it gets its turn.
	queueJob(model, {anyTensor(floatBuffer({1, 1, 1, 1}, KALUN_FD_PROP_MAP))}, {anyTensor(second)});
	const size_t before = session->results().size();
	// The delete is answered while the first job is still held, so it does not wait behind the job
	// queue.
	unit.queueDeleteModel(
	    std::make_shared<kalun::DeleteModelRequest>(session, unit, session->getId(), model, 0, 9));
	const Result deleted = session->waitForResults(before + 1).back();
	EXPECT_EQ(deleted.kind, "delete");
	EXPECT_EQ(deleted.error, "");
	gate.open();
	// The results arrive as the delete at before, the first job at before + 1 and the second job
	// at before + 2.
	const auto results = session->waitForResults(before + 3);
	ASSERT_EQ(results.size(), before + 3);
	// The running job kept the model alive to its end.
	EXPECT_EQ(results[before + 1].error, "");
	// The input of ones times {2, -1, 0.5, 10} shows that the first job ran the deleted model to
	// its end.
	EXPECT_EQ(floatsOf(*first, 4), (std::vector<float>{2, -1, 0.5, 10}));
	EXPECT_EQ(results[before + 2].errorType, "ModelNotFound");
	EXPECT_EQ(results[before + 2].error, "Model " + std::to_string(model) + " not found");
	// The second job was queued before the delete but found the model gone when it ran, and it
	// left its output untouched.
	EXPECT_EQ(floatsOf(*second, 4), (std::vector<float>{0, 0, 0, 0}));
	// The unit's own lookups agree.
	EXPECT_THROW(unit.runJobVirtual(model, {}, {}, {}), kalun::BackEndUnit::ModelNotFound);
	EXPECT_THROW(unit.deleteModelVirtual(model), kalun::BackEndUnit::ModelNotFound);
}

TEST_F(TFLiteUnitTest, FailedJobLeavesModelUsable)
{
	const uint64_t model = loadOk(kalun::test::mulModel());
	const std::vector<float> x = {1, 2, 3, 4};
	// The misaligned mapped input fails the job but leaves the model in place for the next one.
	EXPECT_EQ(runJob(model, {anyTensor(floatBuffer(x, KALUN_FD_PROP_MAP, 16))},
	                 {anyTensor(floatBuffer(x, KALUN_FD_PROP_MAP))})
	              .error,
	          "Mapped buffer is not aligned properly");
	auto out = floatBuffer({0, 0, 0, 0}, KALUN_FD_PROP_READWRITE);
	EXPECT_EQ(runJob(model, {anyTensor(floatBuffer(x, KALUN_FD_PROP_READWRITE))}, {anyTensor(out)}).error,
	          "");
	EXPECT_EQ(floatsOf(*out, 4), (std::vector<float>{2, -2, 1.5, 40}));
	EXPECT_EQ(deleteModel(model).error, "");
}

std::vector<uint8_t> fixture(const std::string &name)
{
	// A missing file reads as an empty vector, which the caller's ASSERT_FALSE catches.
	std::ifstream in(std::string(KALUN_TEST_DATA) + "/" + name, std::ios::binary);
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Models that crash TensorFlow Lite, one while the interpreter is built and
// one while it runs: their trial, in a process of its own, is what dies.
TEST_F(TFLiteUnitTest, ModelsThatCrashTheirTrialAreRefusedAndTriedOnce)
{
	// Other tests share the unit's check, so the trial count is taken relative to this start.
	const uint64_t trialsBefore = unit.modelCheck().trials();
	for (const char *name : {"segv-on-build.tflite", "divide-by-zero-on-invoke.tflite"}) {
		SCOPED_TRACE(name);
		const std::vector<uint8_t> bytes = fixture(name);
		ASSERT_FALSE(bytes.empty());
		// Each crashing model is loaded twice, and both attempts must be refused.
		for (int attempt = 0; attempt < 2; ++attempt) {
			const Result r = load(bytes);
			EXPECT_THAT(r.error,
			            ::testing::StartsWith("Model refused: its trial run failed: ended "));
			EXPECT_THROW(unit.getModel(r.modelId), kalun::BackEndUnit::ModelNotFound);
		}
	}
	// A sound model passes, and its reload is not tried again.
	const uint64_t first = loadOk(kalun::test::mulModel());
	const uint64_t second = loadOk(kalun::test::mulModel());
	// The count rises by 3: one trial for each crashing model despite two loads each, and one for
	// mulModel, whose second load is not retried.
	EXPECT_EQ(unit.modelCheck().trials(), trialsBefore + 3);
	auto out = floatBuffer({0, 0, 0, 0}, KALUN_FD_PROP_READWRITE);
	EXPECT_EQ(
	    runJob(second, {anyTensor(floatBuffer({1, 2, 3, 4}, KALUN_FD_PROP_READWRITE))}, {anyTensor(out)})
	        .error,
	    "");
	EXPECT_EQ(floatsOf(*out, 4), (std::vector<float>{2, -2, 1.5, 40}));
	EXPECT_EQ(deleteModel(first).error, "");
}

TEST(TFLiteModelCheck, AMissingProgramRefusesEveryModel)
{
	// Starting a program that does not exist throws a runtime_error naming the path and the system
	// error text.
	kalun::backendunit::ModelCheck check("/nonexistent/kalun-model-check");
	const std::vector<uint8_t> bytes = kalun::test::mulModel();
	EXPECT_EQ(kalun::test::thrownText<std::runtime_error>(
	              [&] { check.check(kalun::ConstByteSpan(bytes.data(), bytes.size())); }),
	          "Could not start the model check /nonexistent/kalun-model-check: No such file or "
	          "directory");
}

// Run by hand: with any argument it says how it is used and ends at once
// with 64; without, it reads the model from standard input as kalun gives
// it, and an empty one is refused cleanly with 2.
TEST(TFLiteModelCheck, ArgumentsGetAUsageLineAndStatus64)
{
	const std::string program = kalun::backendunit::ModelCheck::installedProgram();
	struct Case {
		std::vector<std::string> args;
		int status;
		bool usage;
	};
	// With an argument the program prints the usage line and returns 64. With empty input it
	// returns 2, and its output is not checked.
	const Case cases[] = {{{"--help"}, 64, true}, {{"model.tflite"}, 64, true}, {{}, 2, false}};
	// In a sanitizer build the leak checker would follow the usage line with
	// its count of the inference runtime's suppressed bytes.
	std::vector<std::string> env;
	// The 13 is the length of "LSAN_OPTIONS=". Any inherited value is dropped so that only the
	// value appended below applies.
	for (char **e = environ; *e; ++e)
		if (std::strncmp(*e, "LSAN_OPTIONS=", 13) != 0)
			env.emplace_back(*e);
	env.emplace_back("LSAN_OPTIONS=print_suppressions=0");
	// The pointers are built before fork, so the child only redirects descriptors and calls
	// execve. The strings in env must outlive envp.
	std::vector<char *> envp;
	for (std::string &e : env)
		envp.push_back(e.data());
	envp.push_back(nullptr);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0]);
		int err[2];
		ASSERT_EQ(pipe(err), 0);
		const pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			// Standard input is empty, as from a caller with nothing to give.
			const int null = open("/dev/null", O_RDONLY);
			dup2(null, 0);
			// The child's stderr goes to the pipe, which lets the parent compare the usage text
			// exactly.
			dup2(err[1], 2);
			std::vector<char *> argv{const_cast<char *>(program.c_str())};
			for (const std::string &a : c.args)
				argv.push_back(const_cast<char *>(a.c_str()));
			argv.push_back(nullptr);
			execve(argv[0], argv.data(), envp.data());
			// Reached only if execve fails. Status 127 then fails the status check.
			_exit(127);
		}
		// Closing the parent's write end lets read see end of file once the child exits.
		close(err[1]);
		std::string text;
		char chunk[256];
		// The pipe is drained before waitpid, so a child with a lot to say cannot block on a full
		// pipe.
		for (ssize_t n; (n = read(err[0], chunk, sizeof chunk)) > 0;)
			text.append(chunk, static_cast<size_t>(n));
		close(err[0]);
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFEXITED(status));
		EXPECT_EQ(WEXITSTATUS(status), c.status);
		if (c.usage) {
			EXPECT_EQ(text, "Usage: " + program + " < MODEL\n");
		}
	}
}

TEST(TFLiteModelCheck, DigestIsSha256)
{
	const std::string abc = "abc";
	const auto digest = kalun::backendunit::ModelCheck::digest(
	    kalun::ConstByteSpan(reinterpret_cast<const uint8_t *>(abc.data()), abc.size()));
	std::string hex;
	// Each byte becomes two hex digits, high nibble first. 0xba, for example, becomes "ba".
	for (uint8_t b : digest) {
		static const char *digits = "0123456789abcdef";
		hex += digits[b >> 4];
		hex += digits[b & 15];
	}
	EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(TFLiteErrorReporter, FormatsIntoTheErrorLog)
{
	LogCapture logs;
	// The printf-style arguments are formatted into a single error-log line.
	kalun::backendunit::TFLite::errorReporter.Report("Tensor %d has %s", 3, "no data");
	EXPECT_EQ(logs.lines(), std::vector<std::string>{"Tensor 3 has no data"});
}

TEST(TFLiteUnitLifetime, DestroyedWithModelsAndQueuedWork)
{
	auto session = std::make_shared<FakeSession>(1);
	auto unit = std::make_unique<TFLiteCPU>();
	unit->startProcessingQueues();
	// Four loads of the same model, tagged 0 to 3 through the loop index.
	for (int i = 0; i < 4; ++i)
		unit->queueLoadModel(std::make_shared<kalun::LoadModelRequest>(
		    session, *unit, 1, 0, kalun::test::convModel(), kalun::kModelAccessPublic, "c", i,
		    ParameterMap{}));
	// The unit is destroyed once at least one load has been answered, while others may still be
	// queued.
	session->waitForResults(1);
	unit.reset();
	// Loads finished before the end were answered as usual; the rest were
	// dropped unanswered, never half done.
	const auto results = session->results();
	EXPECT_GE(results.size(), 1u);
	EXPECT_LE(results.size(), 4u);
	for (size_t i = 0; i < results.size(); ++i) {
		EXPECT_EQ(results[i].kind, "load");
		// Comparing tags with indexes shows that the answered loads are a prefix of the queue, in
		// order, and each of them succeeded.
		EXPECT_EQ(results[i].tag, i);
		EXPECT_EQ(results[i].error, "");
	}
}

} // namespace
