// Tensor records, their validation and job requests, without a service.
#include "model.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace
{

using kalun_test::Err;

// kalunCreateTensors(n) gives n tensors followed by a NULL entry, so t[2] is the terminator here.
// A fresh tensor has no fd (-1), fd props 1, data type and layout 1 (the UNSPECIFIED values, as
// the range test below shows) and an empty name. A count of 0 is refused with EINVAL and NULL.
TEST(Tensors, FreshTensorsAndTheirNullEnd)
{
	kalunTensor **t = kalunCreateTensors(2, nullptr);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t[2], nullptr);
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(kalunGetTensorFd(t[i], nullptr), -1);
		uint32_t props = 0;
		ASSERT_TRUE(kalunGetTensorFdProps(t[i], &props, nullptr));
		EXPECT_EQ(props, 1u);
		EXPECT_EQ(kalunGetTensorDataType(t[i], nullptr), 1);
		EXPECT_EQ(kalunGetTensorLayout(t[i], nullptr), 1);
		EXPECT_STREQ(kalunGetTensorName(t[i], nullptr), "");
	}
	kalunDestroyTensors_API_VERSION_1(&t, 2);
	EXPECT_EQ(t, nullptr);

	Err err;
	EXPECT_EQ(kalunCreateTensors(0, err.loc()), nullptr);
	EXPECT_EQ(err.code(), EINVAL);
	EXPECT_EQ(err.msg(), "numTensors is 0, please create 1 tensor or more");
}

// A fresh tensor, and dims and pitches to give it.
class TensorSetters : public ::testing::Test
{
      protected:
	void TearDown() override
	{
		kalunDestroyTensors_API_VERSION_1(&t_, 1);
	}
	// t_ is declared before x so it is initialised first; x reads t_[0], and reordering these
	// members would make x read an uninitialised pointer.
	kalunTensor **t_ = kalunCreateTensors(1, nullptr);
	kalunTensor *x = t_[0];
	// Zeroed; the tests set only len, so the entries themselves stay 0.
	kalunTensorDims dims{};
	kalunTensorPitches pitches{};
};

// Each rejected call must fail with EINVAL and its own message. dims and pitches get 13 entries,
// one past the largest accepted length of 12. The snapshot taken before the loop is compared byte
// for byte afterwards, so a setter that wrote a field before refusing would be caught.
TEST_F(TensorSetters, RefuseWithoutChangingTheTensor)
{
	dims.len = 13;
	pitches.len = 13;
	struct Case {
		const char *what;
		std::function<bool(kalunError **)> set;
		std::string msg;
	};
	const Case cases[] = {
	    {"fd INT_MIN", [&](kalunError **e) { return kalunSetTensorFd(x, INT_MIN, e); },
	     "KALUN_INVALID_FD should not be set explicitly, it is reserved to indicate errors"},
	    {"fd -1", [&](kalunError **e) { return kalunSetTensorFd(x, -1, e); }, "fd is negative"},
	    {"13 dims", [&](kalunError **e) { return kalunSetTensorDims(x, &dims, e); },
	     "dims len is too big (13 > 12)"},
	    {"13 pitches", [&](kalunError **e) { return kalunSetTensorPitches(x, &pitches, e); },
	     "pitches len is too big (13 > 12)"},
	    {"data type 0",
	     [&](kalunError **e) { return kalunSetTensorDataType(x, KALUN_TENSOR_DATA_TYPE_INVALID, e); },
	     "KALUN_TENSOR_DATA_TYPE_INVALID should not be set explicitly, it is reserved to "
	     "indicate errors"},
	    {"data type 14",
	     [&](kalunError **e) {
		     // 14 is one past the last accepted data type, 13. The -1 case below checks the low
		     // side as well, where 0 gets the reserved-value message instead.
		     return kalunSetTensorDataType(x, static_cast<kalunTensorDataType>(14), e);
	     },
	     "kalunTensorDataType enum value out of range"},
	    {"data type -1",
	     [&](kalunError **e) {
		     return kalunSetTensorDataType(x, static_cast<kalunTensorDataType>(-1), e);
	     },
	     "kalunTensorDataType enum value out of range"},
	    {"layout 0",
	     [&](kalunError **e) { return kalunSetTensorLayout(x, KALUN_TENSOR_LAYOUT_INVALID, e); },
	     "KALUN_TENSOR_LAYOUT_INVALID should not be set explicitly, it is reserved to indicate "
	     "errors"},
	    {"layout 5",
	     [&](kalunError **e) { return kalunSetTensorLayout(x, static_cast<kalunTensorLayout>(5), e); },
	     "kalunTensorLayout enum value out of range"},
	    {"negative offset", [&](kalunError **e) { return kalunSetTensorFdOffset(x, -1, e); },
	     "negative offset values are not allowed"},
	    {"fd props 0", [&](kalunError **e) { return kalunSetTensorFdProps(x, 0, e); },
	     "Invalid fd props: 0"},
	    {"fd props 8", [&](kalunError **e) { return kalunSetTensorFdProps(x, 8, e); },
	     "Invalid fd props: 8"},
	    {"NULL tensor", [&](kalunError **e) { return kalunSetTensorFd(nullptr, 3, e); },
	     "kalunTensor is NULL"},
	};
	const kalunTensor before = *x;
	for (const auto &c : cases) {
		Err err;
		EXPECT_FALSE(c.set(err.loc())) << c.what;
		EXPECT_EQ(err.code(), EINVAL) << c.what;
		EXPECT_EQ(err.msg(), c.msg) << c.what;
	}
	EXPECT_EQ(memcmp(&before, x, sizeof(before)), 0);
	// After all the refusals the tensor still takes a valid fd, and the getter on a NULL tensor
	// answers KALUN_INVALID_FD rather than failing.
	EXPECT_TRUE(kalunSetTensorFd(x, 3, nullptr));
	EXPECT_EQ(kalunGetTensorFd(x, nullptr), 3);
	EXPECT_EQ(kalunGetTensorFd(nullptr, nullptr), KALUN_INVALID_FD);
}

// The values at the edges of each setter's range are stored as given.
TEST_F(TensorSetters, TakeTheLastValuesOfTheirRanges)
{
	// 12 is the largest length accepted, one below the 13 refused above. The cases run in order on
	// the one tensor, each checked through its getter.
	dims.len = 12;
	pitches.len = 12;
	struct Case {
		const char *what;
		std::function<bool(kalunError **)> set;
		std::function<bool()> stored;
	};
	const Case cases[] = {
	    {"data type 1",
	     [&](kalunError **e) { return kalunSetTensorDataType(x, KALUN_TENSOR_DATA_TYPE_UNSPECIFIED, e); },
	     [&] { return kalunGetTensorDataType(x, nullptr) == 1; }},
	    {"data type 13",
	     [&](kalunError **e) {
		     return kalunSetTensorDataType(x, static_cast<kalunTensorDataType>(13), e);
	     },
	     [&] { return kalunGetTensorDataType(x, nullptr) == 13; }},
	    {"layout 1",
	     [&](kalunError **e) { return kalunSetTensorLayout(x, KALUN_TENSOR_LAYOUT_UNSPECIFIED, e); },
	     [&] { return kalunGetTensorLayout(x, nullptr) == 1; }},
	    {"layout 4",
	     [&](kalunError **e) { return kalunSetTensorLayout(x, static_cast<kalunTensorLayout>(4), e); },
	     [&] { return kalunGetTensorLayout(x, nullptr) == 4; }},
	    {"12 dims", [&](kalunError **e) { return kalunSetTensorDims(x, &dims, e); },
	     [&] { return kalunGetTensorDims(x, nullptr)->len == 12; }},
	    {"12 pitches", [&](kalunError **e) { return kalunSetTensorPitches(x, &pitches, e); },
	     [&] { return kalunGetTensorPitches(x, nullptr)->len == 12; }},
	    {"fd 0", [&](kalunError **e) { return kalunSetTensorFd(x, 0, e); },
	     [&] { return kalunGetTensorFd(x, nullptr) == 0; }},
	    {"offset 0",
	     [&](kalunError **e) {
		     // Setting 5 first means that reading 0 back proves the 0 was stored, not left over
		     // from the fresh tensor.
		     return kalunSetTensorFdOffset(x, 5, e) && kalunSetTensorFdOffset(x, 0, e);
	     },
	     [&] { return kalunGetTensorFdOffset(x, nullptr) == 0; }},
	    {"fd props 1", [&](kalunError **e) { return kalunSetTensorFdProps(x, 1, e); },
	     [&] {
		     uint32_t props = 0;
		     return kalunGetTensorFdProps(x, &props, nullptr) && props == 1;
	     }},
	    {"fd props 7", [&](kalunError **e) { return kalunSetTensorFdProps(x, 7, e); },
	     [&] {
		     uint32_t props = 0;
		     return kalunGetTensorFdProps(x, &props, nullptr) && props == 7;
	     }},
	};
	// Each setter must succeed, and its getter must then show the exact edge value.
	for (const auto &c : cases) {
		Err err;
		EXPECT_TRUE(c.set(err.loc())) << c.what << ": " << err.msg();
		EXPECT_TRUE(c.stored()) << c.what;
	}
}

// The connection is a zeroed local struct, never connected, with its tensor counter preset to 1,
// and tracking gives the tensor id 1 from it. A fresh tensor cannot be tracked because its fd is
// -1. Once a tensor is tracked, its fd, fd size, offset and props are frozen and a second track is
// refused, while its dims can still be set.
TEST(Tensors, ATrackedTensorKeepsItsBufferButNotItsShape)
{
	kalunTensor **t = kalunCreateTensors(1, nullptr);
	kalunTensor *x = t[0];
	kalunConnection conn{};
	conn.next_tensor_id.store(1);
	Err err;
	EXPECT_FALSE(kalunTrackTensor(&conn, x, err.loc()));
	EXPECT_EQ(err.msg(), "Tensor's fd is negative");
	ASSERT_TRUE(kalunSetTensorFd(x, 5, nullptr));
	ASSERT_TRUE(kalunTrackTensor(&conn, x, nullptr));
	EXPECT_EQ(x->tensor_id, 1u);

	const std::pair<std::function<bool(kalunError **)>, std::string> refused[] = {
	    {[&](kalunError **e) { return kalunSetTensorFd(x, 6, e); },
	     "fd to an already tracked tensor can not be changed"},
	    {[&](kalunError **e) { return kalunSetTensorFdSize(x, 6, e); },
	     "fd size to an already tracked tensor can not be changed"},
	    {[&](kalunError **e) { return kalunSetTensorFdOffset(x, 6, e); },
	     "offset to an already tracked tensor can not be changed"},
	    {[&](kalunError **e) { return kalunSetTensorFdProps(x, 3, e); },
	     "fd props to an already tracked tensor can not be changed"},
	    {[&](kalunError **e) { return kalunTrackTensor(&conn, x, e); }, "kalunTensor is already tracked"},
	};
	for (const auto &[set, msg] : refused) {
		Err e;
		EXPECT_FALSE(set(e.loc()));
		EXPECT_EQ(e.msg(), msg);
	}
	kalunTensorDims dims{{1, 2}, 2};
	EXPECT_TRUE(kalunSetTensorDims(x, &dims, nullptr));
	// Without tracked tensors nothing goes to the service.
	kalunTensor **plain = kalunCreateTensors(2, nullptr);
	EXPECT_TRUE(kalunDestroyTensors(&conn, &plain, 2, nullptr));
	EXPECT_EQ(plain, nullptr);
	// The tracked tensor is freed with the version-1 form, which takes no connection.
	kalunDestroyTensors_API_VERSION_1(&t, 1);
}

// Each case makes two tensors and writes its values straight into the fields of the second,
// bypassing the setters, so only kalun_tensors_validate judges them and its messages name index 1;
// the first tensor stays fresh and passes. Layouts 2 and 3 need 4 dims or none. With pitches,
// their count must equal the dims count and pitches[0] must equal byte_size. fd_offset may not
// pass fd_size, and byte_size plus the offset must fit in fd_size.
TEST(Tensors, ValidationOfArrays)
{
	struct Case {
		const char *what;
		int32_t layout;
		size_t dims;
		size_t pitches;
		uint64_t pitch0, byte_size, fd_size;
		int64_t offset;
		std::string msg; // empty: accepted
	};
	// In the last row byte_size + offset is 2^64 - 21 + 40, which wraps to 19 in 64 bits and would
	// fit in 100; the row expects a refusal that names the full byte size. Exact fits such as 60 +
	// 40 = 100 are accepted.
	const Case cases[] = {
	    {"NHWC with 3 dims", 2, 3, 0, 0, 0, 0, 0,
	     "Tensor 1 has layout NCHW and expects dimension length 4 or 0 (got 3)"},
	    {"NCHW with 3 dims", 3, 3, 0, 0, 0, 0, 0,
	     "Tensor 1 has layout NCHW and expects dimension length 4 or 0 (got 3)"},
	    {"NHWC with 0 dims", 2, 0, 0, 0, 0, 0, 0, ""},
	    {"NCHW with 4 dims", 3, 4, 0, 0, 0, 0, 0, ""},
	    {"dims and pitches of unequal length", 1, 3, 2, 600, 0, 0, 0,
	     "Tensor 1 has unequal number of dims (3) and pitches (2)"},
	    {"pitches[0] not the byte size", 1, 2, 2, 600, 601, 0, 0,
	     "Tensor 1 pitches values (pitches[0]=600) do not match byte size (601)"},
	    {"pitches[0] the byte size", 1, 2, 2, 600, 600, 0, 0, ""},
	    {"offset past the fd", 1, 0, 0, 0, 0, 100, 101,
	     "Tensor 1 fd offset (101) is greater than fd size (100)"},
	    {"offset at the end of the fd", 1, 0, 0, 0, 0, 100, 100, ""},
	    {"a byte at the end of the fd", 1, 0, 0, 0, 1, 100, 100,
	     "Tensor 1 fd size (100) is less than required byte size (1) plus offset (100)"},
	    {"data fits exactly", 1, 0, 0, 0, 60, 100, 40, ""},
	    {"data one byte too long", 1, 0, 0, 0, 61, 100, 40,
	     "Tensor 1 fd size (100) is less than required byte size (61) plus offset (40)"},
	    {"a byte size that would wrap", 1, 0, 0, 0, UINT64_MAX - 20, 100, 40,
	     "Tensor 1 fd size (100) is less than required byte size (18446744073709551595) plus "
	     "offset (40)"},
	};
	for (const auto &c : cases) {
		kalunTensor **t = kalunCreateTensors(2, nullptr);
		kalunTensor *x = t[1];
		x->layout = c.layout;
		x->dims.len = c.dims;
		x->pitches.len = c.pitches;
		x->pitches.pitches[0] = c.pitch0;
		x->byte_size = c.byte_size;
		x->fd_size = c.fd_size;
		x->fd_offset = c.offset;
		Err err;
		bool ok = kalun_tensors_validate(t, 2, err.loc());
		EXPECT_EQ(ok, c.msg.empty()) << c.what;
		if (!c.msg.empty()) {
			EXPECT_EQ(err.code(), EINVAL) << c.what;
			EXPECT_EQ(err.msg(), c.msg) << c.what;
		}
		kalunDestroyTensors_API_VERSION_1(&t, 2);
	}
	// An array of NULL tensors is refused at the first NULL, index 0.
	kalunTensor *holes[2] = {nullptr, nullptr};
	Err err;
	EXPECT_FALSE(kalun_tensors_validate(holes, 2, err.loc()));
	EXPECT_EQ(err.msg(), "Tensor 0 is null");
}

// A model on a device with chip 2 and id 4, expecting one input and one output. in_ holds two
// tensors so a test can pass a count one too many, and all three tensors share one 64-byte memory
// file.
class Requests : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		dev_.chip = 2;
		model_.device = &dev_;
		model_.id = 4;
		model_.num_inputs = model_.num_outputs = 1;
		in_ = kalunCreateTensors(2, nullptr);
		out_ = kalunCreateTensors(1, nullptr);
		fd_ = memfd_create("tensors-test", MFD_CLOEXEC);
		ASSERT_EQ(ftruncate(fd_, 64), 0);
		kalunSetTensorFd(in_[0], fd_, nullptr);
		kalunSetTensorFd(in_[1], fd_, nullptr);
		kalunSetTensorFd(out_[0], fd_, nullptr);
	}
	void TearDown() override
	{
		kalunDestroyTensors_API_VERSION_1(&in_, 2);
		kalunDestroyTensors_API_VERSION_1(&out_, 1);
		close(fd_);
	}
	// Builds a request the model accepts: one input and one output.
	kalunJobRequest *request(kalunError **error = nullptr)
	{
		return kalunCreateJobRequest(&model_, in_, 1, out_, 1, nullptr, error);
	}

	kalunDevice dev_{};
	kalunModel model_{};
	kalunTensor **in_ = nullptr, **out_ = nullptr;
	int fd_ = -1;
};

// bad fails validation through layout 2 with 3 dims; as an output, its message gets the output
// prefix and index 0. Each case must return NULL with EINVAL.
TEST_F(Requests, CreationRefusals)
{
	kalunTensor *null_in[1] = {nullptr};
	kalunTensor **bad = kalunCreateTensors(1, nullptr);
	bad[0]->layout = 2;
	bad[0]->dims.len = 3;
	struct Case {
		const char *what;
		std::function<kalunJobRequest *(kalunError **)> make;
		std::string msg;
	};
	const Case cases[] = {
	    {"two inputs for one",
	     [&](kalunError **e) { return kalunCreateJobRequest(&model_, in_, 2, out_, 1, nullptr, e); },
	     "Number of input tensors does not match model (got 2, expected 1)"},
	    {"no outputs",
	     [&](kalunError **e) { return kalunCreateJobRequest(&model_, in_, 1, out_, 0, nullptr, e); },
	     "Number of output tensors does not match model (got 0, expected 1)"},
	    {"a NULL input",
	     [&](kalunError **e) { return kalunCreateJobRequest(&model_, null_in, 1, out_, 1, nullptr, e); },
	     "Input tensor 0 is NULL"},
	    {"an invalid output",
	     [&](kalunError **e) { return kalunCreateJobRequest(&model_, in_, 1, bad, 1, nullptr, e); },
	     "Output tensors are invalid: Tensor 0 has layout NCHW and expects dimension length 4 "
	     "or 0 (got 3)"},
	    {"no model",
	     [&](kalunError **e) { return kalunCreateJobRequest(nullptr, in_, 1, out_, 1, nullptr, e); },
	     "Model pointer is NULL"},
	};
	for (const auto &c : cases) {
		Err err;
		EXPECT_EQ(c.make(err.loc()), nullptr) << c.what;
		EXPECT_EQ(err.code(), EINVAL) << c.what;
		EXPECT_EQ(err.msg(), c.msg) << c.what;
	}
	kalunDestroyTensors_API_VERSION_1(&bad, 1);
}

// Priority accepts 100 and refuses 101. err is cleared before its next use so the later check
// reads only the later call's error.
TEST_F(Requests, PriorityInputsAndTheCallersCopies)
{
	kalunJobRequest *req = request();
	ASSERT_NE(req, nullptr);
	Err err;
	EXPECT_TRUE(kalunSetJobRequestPriority(req, 100, nullptr));
	EXPECT_FALSE(kalunSetJobRequestPriority(req, 101, err.loc()));
	EXPECT_EQ(err.msg(), "Priority argument is too large (101 > 100)");
	// More inputs than the model has: the service judges that.
	kalunTensor **three = kalunCreateTensors(3, nullptr);
	EXPECT_TRUE(kalunSetJobRequestInputs(req, three, 3, nullptr));
	kalunDestroyTensors_API_VERSION_1(&three, 3);
	err.clear();
	// Zero outputs are refused by this setter with its own message, which differs from the one
	// creation gives for a count mismatch.
	EXPECT_FALSE(kalunSetJobRequestOutputs(req, out_, 0, err.loc()));
	EXPECT_EQ(err.msg(), "numTensors must be non-zero");
	kalunDestroyJobRequest(&req);
	EXPECT_EQ(req, nullptr);
}

// Only the 2.0.0 forms synchronise, and only dma-buf tensors; a memory file
// is no dma-buf, so the synchronisation itself is what fails.
TEST_F(Requests, TheOlderRunSynchronisesDmaBufTensorsFirst)
{
	// A callback with nothing to do; every call here is expected to fail.
	auto none = [](void *, kalunError *) {};
	kalunJobRequest *req = request();
	Err err;
	// With no dma-buf tensor, the 2.0 form reaches its connection check and fails on the NULL
	// connection.
	EXPECT_FALSE(kalunRunJobAsync_API_VERSION_2(nullptr, req, none, nullptr, err.loc()));
	EXPECT_EQ(err.msg(), "kalunConnection is NULL");
	kalunDestroyJobRequest(&req);

	// Marking input 0 as a dma-buf, then rebuilding the request, makes the 2.0 form try a cache
	// sync before it looks at the connection. The sync fails with ENOTTY on the memory file, and
	// that error is reported instead of the NULL connection. kalunRunJobAsync, given the same
	// request, reports the NULL connection, so it does no sync.
	in_[0]->fd_props = KALUN_FD_PROP_READWRITE | KALUN_FD_PROP_DMABUF;
	req = request();
	err.clear();
	EXPECT_FALSE(kalunRunJobAsync_API_VERSION_2(nullptr, req, none, nullptr, err.loc()));
	EXPECT_EQ(err.code(), ENOTTY);
	EXPECT_EQ(err.msg(), std::string("Failed dma buf cache sync: ") + strerror(ENOTTY));
	err.clear();
	EXPECT_FALSE(kalunRunJobAsync(nullptr, req, none, nullptr, err.loc()));
	EXPECT_EQ(err.msg(), "kalunConnection is NULL");
	kalunDestroyJobRequest(&req);
}

} // namespace
