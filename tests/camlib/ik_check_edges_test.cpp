/* The image kernel's setters at the edges of their checks: for each field
 * the last value taken as given and the first one clamped (or refused),
 * with the result, the warning and the value stored that the caller then
 * sees. */
#include "ik_test_support.h"
#include "img_dsp_raw.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using iktest::clamp_edges;
using iktest::expect_field_edges;
using iktest::FieldEdge;
using iktest::IkFixture;
using iktest::upper_edges;

namespace
{

constexpr int kFd = 5;

class IkEdges : public IkFixture
{
      protected:
	void SetUp() override
	{
		bring_up({{0, 1, 1, 1, 0}, {1, 1, 1, 0, 0}});
		for (uint32_t pipe = 0; pipe < 2; pipe++) {
			img_dsp_ctx_id cid{pipe, 0, {}};
			ASSERT_EQ(vors_img_dsp_init_ctx(0, &cid, &cid), 0);
		}
		m_ = mode(0, 0);
	}
	/* The setter and getter of a block on the video context. */
	template <class Block, class Fn> std::function<int(Block *)> set(Fn fn)
	{
		return [this, fn](Block *b) { return fn(kFd, &m_, b); };
	}
	template <class Block, class Fn> std::function<int(Block *)> get(Fn fn)
	{
		return [this, fn](Block *b) { return fn(&m_, b); };
	}
	img_dsp_mode m_{};
};

TEST_F(IkEdges, StaticBlackLevel)
{
	using B = img_dsp_static_black_level;
	expect_field_edges<B>(B{},
	                      clamp_edges({IK_FIELD(B, BlackR), IK_FIELD(B, BlackGr), IK_FIELD(B, BlackGb),
	                                   IK_FIELD(B, BlackB)},
	                                  -2048, 2047),
	                      set<B>(vors_img_dsp_set_static_black_level),
	                      get<B>(vors_img_dsp_get_static_black_level));
}

TEST_F(IkEdges, DeferredBlackLevelAndDigitalGainSaturation)
{
	using D = img_dsp_deferred_black_level;
	expect_field_edges<D>(D{}, upper_edges({IK_FIELD_NAMED(D, Enb, "Enable")}, 1),
	                      set<D>(vors_img_dsp_set_deferred_black_level),
	                      get<D>(vors_img_dsp_get_deferred_black_level));
	using S = img_dsp_dgain_saturation_level;
	expect_field_edges<S>(S{},
	                      upper_edges({IK_FIELD(S, LevelRed), IK_FIELD(S, LevelGreenEven),
	                                   IK_FIELD(S, LevelGreenOdd), IK_FIELD(S, LevelBlue)},
	                                  32767),
	                      set<S>(vors_img_dsp_set_dgain_saturation_level),
	                      get<S>(vors_img_dsp_get_dgain_saturation_level));
}

} // namespace
