/* Test support for the image-DSP library: a simulated region, a recording
 * ioctl hook, standard-output capture and a fixture that brings it up. */
#ifndef TESTS_CAMLIB_IK_TEST_SUPPORT_H
#define TESTS_CAMLIB_IK_TEST_SUPPORT_H

#include "img_dsp.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

namespace iktest
{

/* A region below 4 GiB, as the driver maps it, with a fake physical base
 * that lies apart from the mapping so translation mistakes show. */
class SimRegion
{
      public:
	explicit SimRegion(uint32_t size);
	~SimRegion();
	SimRegion(const SimRegion &) = delete;
	SimRegion &operator=(const SimRegion &) = delete;
	uint8_t *user() const
	{
		return base_;
	}
	uint64_t user_addr() const
	{
		return (uint64_t)(uintptr_t)base_;
	}
	uint64_t phys_addr() const
	{
		return phys_;
	}
	uint32_t size() const
	{
		return size_;
	}
	uint32_t phys_of(const void *p) const
	{
		return (uint32_t)(phys_ + ((const uint8_t *)p - base_));
	}

      private:
	uint8_t *base_;
	uint32_t size_;
	uint64_t phys_;
};

/* Redirects file descriptor 1 while alive; text() ends the capture. */
class StdoutCapture
{
      public:
	StdoutCapture();
	~StdoutCapture();
	std::string text();

      private:
	int saved_ = -1;
	FILE *file_ = nullptr;
	std::string text_;
	bool done_ = false;
};

struct IoctlCall {
	int fd;
	unsigned long request;
	std::vector<uint8_t> payload;
	std::vector<uint8_t> snapshot; /* what `snapshot` copied at the call */
};

/* The ioctl hook records each call. Call i answers answers[i] when there is
 * one, else `result`; `reply` may write into the argument before the answer
 * and `snapshot` copies what the argument points at, as the driver would
 * read it at that moment. */
struct RecordingIoctl {
	static std::vector<IoctlCall> calls;
	static int result;
	static std::vector<int> answers;
	static size_t payload_size;
	static std::function<void(unsigned long, void *)> reply;
	static std::function<std::vector<uint8_t>(unsigned long, const void *)> snapshot;
	static int hook(int fd, unsigned long request, void *arg);
	static void reset();
};

void register_host_functions();

img_dsp_arch_info make_arch(std::vector<img_dsp_pipe_info> &pipes, uint32_t buf_num, uint8_t init_mode = 0);

/* Brings the image kernel's architecture up in a region of the size it
 * asks for and points arch at it; null (and nothing kept) when the kernel
 * refuses the architecture. The caller owns the region. */
SimRegion *init_arch_in_region(img_dsp_arch_info &arch);

/* Brings the library up over a simulated region sized by the library. */
class IkFixture : public ::testing::Test
{
      protected:
	void bring_up(std::vector<img_dsp_pipe_info> pipes, uint32_t buf_num = 1, uint8_t init_mode = 0);
	/* One video channel with context 0 and configuration 0 in the low-ISO
	 * layout at 1920x1080, ready to build and post; the post recorder is
	 * cleared and keeps a whole multi-channel request. */
	void bring_up_built_video();
	void TearDown() override;
	img_dsp_mode mode(uint32_t pipe, uint8_t ctx, uint8_t cfg = 0, uint32_t algo = 1) const;

	std::vector<img_dsp_pipe_info> pipes_;
	img_dsp_arch_info arch_{};
	SimRegion *region_ = nullptr;
};

} // namespace iktest

namespace iktest
{
/* True when `text` holds a message "<head><line number> <tail>", the
 * library's form "[IK][Error]func() 123 tail". */
bool has_msg(const std::string &text, const std::string &head, const std::string &tail);

/* A field of a caller's block: the name its warning prints, where it lies
 * and how wide and signed it is. */
struct Field {
	const char *name;
	size_t offset;
	size_t width;
	bool is_signed;
};
#define IK_FIELD_NAMED(type, member, name)                                                                   \
	iktest::Field                                                                                        \
	{                                                                                                    \
		name, offsetof(type, member), sizeof(((type *)nullptr)->member),                             \
		    std::is_signed<std::remove_reference_t<decltype(((type *)nullptr)->member)>>::value      \
	}
#define IK_FIELD(type, member) IK_FIELD_NAMED(type, member, #member)

/* One value at an edge of a setter's check: the value given in a field,
 * the value the field holds after the call and how the call reports it.
 * By default a value that changes was clamped (the clamp result and a
 * warning naming the field) and one that stays was taken as given (0, no
 * warning); checks that only report a value, or store a corrected one as
 * plain success, set `rc` (and `warns`). */
struct FieldEdge {
	static constexpr int kAuto = INT_MIN;
	Field field;
	int64_t given;
	int64_t kept;
	int rc = kAuto;
	int warns = -1; /* -1: when the value changes or the result is not 0 */
};

/* The edges of a clamp to lo..hi for each field: lo - 1 and hi + 1 become
 * lo and hi, lo and hi are taken as given (a bound at the end of the
 * field's own range has no value beyond it). */
std::vector<FieldEdge> clamp_edges(std::initializer_list<Field> fields, int64_t lo, int64_t hi);
/* The same for a check with an upper bound only: 0, hi and hi + 1. */
std::vector<FieldEdge> upper_edges(std::initializer_list<Field> fields, int64_t hi);
/* Appends `more` to `edges`. */
void add_edges(std::vector<FieldEdge> &edges, const std::vector<FieldEdge> &more);

int64_t read_field(const void *block, const Field &f);
void write_field(void *block, const Field &f, int64_t v);

/* Runs each edge on its own copy of `base` through `set`, which checks the
 * caller's block in place, and reads the stored block back through `get`
 * when given. `clamped` is what the setter returns for a clamp. */
template <class Block>
void expect_field_edges(const Block &base, const std::vector<FieldEdge> &edges,
                        const std::function<int(Block *)> &set,
                        const std::function<int(Block *)> &get = nullptr, int clamped = IMG_DSP_CLAMPED)
{
	for (const FieldEdge &e : edges) {
		SCOPED_TRACE(std::string(e.field.name) + " given " + std::to_string(e.given));
		Block b = base;
		write_field(&b, e.field, e.given);
		StdoutCapture out;
		int rc = set(&b);
		std::string text = out.text();
		int want = e.rc != FieldEdge::kAuto ? e.rc : e.kept != e.given ? clamped : 0;
		bool warns = e.warns >= 0 ? e.warns != 0 : want != 0 || e.kept != e.given;
		EXPECT_EQ(rc, want);
		EXPECT_EQ(read_field(&b, e.field), e.kept);
		if (warns) {
			EXPECT_NE(text.find("[IK][Warning]"), std::string::npos) << text;
			EXPECT_NE(text.find(e.field.name), std::string::npos) << text;
		} else {
			EXPECT_EQ(text.find("[IK][Warning]"), std::string::npos) << text;
		}
		if (get) {
			Block stored{};
			ASSERT_EQ(get(&stored), 0);
			EXPECT_EQ(read_field(&stored, e.field), e.kept);
		}
	}
}
} // namespace iktest

#endif
