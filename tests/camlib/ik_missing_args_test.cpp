/* Every public setter and getter of the image kernel, as its headers declare
 * them (ik_public_calls.inc is made from the headers at configure time), is
 * called with a missing mode record and with missing blocks: each answers -1
 * with a log line, the mode record's refusal the common "mode is empty" one
 * (a missing block keeps the line its step gives). */
#include "ik_test_support.h"
#include "img_dsp.h"
#include "img_dsp_mctf.h"
#include "img_dsp_raw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

using iktest::has_msg;
using iktest::IkFixture;
using iktest::StdoutCapture;

namespace
{

/* Room for any block, zeroed before each call. */
alignas(16) uint8_t scratch[1 << 18];

struct Args {
	const img_dsp_mode *mode;
	bool null_blocks;
};

template <typename T> constexpr bool is_mode = std::is_same_v<T, const img_dsp_mode *>;

template <typename T> T make_arg(const Args &a)
{
	if constexpr (is_mode<T>)
		return a.mode;
	else if constexpr (std::is_pointer_v<T>)
		return a.null_blocks ? nullptr : (T)(void *)scratch;
	else
		return T{};
}

struct Call {
	const char *name;
	bool takes_mode;
	bool takes_block;
	int (*run)(const Args &);
};

template <auto F> struct Entry;
template <typename... A, int (*F)(A...)> struct Entry<F> {
	static int run(const Args &a)
	{
		memset(scratch, 0, sizeof scratch);
		return F(make_arg<A>(a)...);
	}
	static constexpr bool takes_mode = (is_mode<A> || ...);
	static constexpr bool takes_block = ((std::is_pointer_v<A> && !is_mode<A>) || ...);
};

#define IK_PUBLIC_CALL(fn) {#fn, Entry<fn>::takes_mode, Entry<fn>::takes_block, Entry<fn>::run},
const Call calls[] = {
#include "ik_public_calls.inc"
};
#undef IK_PUBLIC_CALL

class IkMissingArgs : public IkFixture, public ::testing::WithParamInterface<Call>
{
      protected:
	void SetUp() override
	{
		bring_up_built_video();
	}
};

TEST(IkPublicCalls, TheHeadersCallsWereFound)
{
	EXPECT_GT(sizeof calls / sizeof calls[0], 100u);
}

TEST_P(IkMissingArgs, RefusedWithALogLine)
{
	const Call &c = GetParam();
	const std::string head = std::string("[IK][Error]") + c.name + "() ";
	if (c.takes_mode) {
		StdoutCapture out;
		EXPECT_EQ(c.run({nullptr, false}), -1) << "without a mode record";
		EXPECT_TRUE(has_msg(out.text(), head, "mode is empty\n"));
	}
	if (c.takes_block) {
		const img_dsp_mode m = mode(0, 0);
		StdoutCapture out;
		EXPECT_EQ(c.run({&m, true}), -1) << "without its block";
		const std::string t = out.text();
		EXPECT_TRUE(t.find("[IK][Error]") != std::string::npos ||
		            t.find("[IK][Warning]") != std::string::npos)
		    << "says why";
	}
}

INSTANTIATE_TEST_SUITE_P(PublicHeaders, IkMissingArgs, ::testing::ValuesIn(calls),
                         [](const ::testing::TestParamInfo<Call> &info) {
	                         return std::string(info.param.name);
                         });

} // namespace
