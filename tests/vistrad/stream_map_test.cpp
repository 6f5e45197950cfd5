/*
 * Checks how the stream map translates stream ids for a channel once a layout constructor is
 * registered for it. An id holds its sub-stream in the low byte and its channel above that, so 256
 * is channel 1, sub-stream 0. With no layout registered, every lookup returns the id unchanged.
 * TearDown frees the registrations, so each test starts without any.
 */
#include <gtest/gtest.h>

#include "core/stream_map.h"

namespace
{

class StreamMap : public ::testing::Test
{
      protected:
	void TearDown() override
	{
		stream_map_free();
	}
};

TEST_F(StreamMap, WithoutMapsEveryIdComesBack)
{
	for (int32_t id : {-1, 0, 1, 256, 257, 0x0701}) {
		EXPECT_EQ(id, stream_map_param_stream(id, 3));
		EXPECT_EQ(id, stream_map_substream_by_id(id, 0));
		EXPECT_EQ(id, stream_map_substream(id, 0, 1));
		EXPECT_EQ(id, stream_map_stream_id(id, DUAL_EXPOSURE_STREAM_LONG));
	}
}

TEST_F(StreamMap, ChannelOfAStreamId)
{
	EXPECT_EQ(0, stream_id_channel(-1));
	EXPECT_EQ(0, stream_id_channel(0x00ff));
	EXPECT_EQ(1, stream_id_channel(0x0100));
	EXPECT_EQ(255, stream_id_channel(0xff01));
}

struct LayoutCase {
	const char *name;
	stream_map_constructor constructor;
	int channel;
	int32_t roles[3]; // short, long, merged
};

TEST_F(StreamMap, LayoutRoles)
{
	// roles is {short, long, merged}. The paired layout gives channels 2 and 3 the same answers:
	// short is 769 (channel 3, sub-stream 1), while long and merged are 512.
	const LayoutCase cases[] = {
	    {"single", stream_map_new_single, 1, {256, 256, 256}},
	    {"short first", stream_map_new_dual_short_first, 1, {257, 256, 256}},
	    {"long first", stream_map_new_dual_long_first, 1, {256, 257, 256}},
	    {"paired even", stream_map_new_dual_paired, 2, {3 * 256 + 1, 512, 512}},
	    {"paired odd", stream_map_new_dual_paired, 3, {3 * 256 + 1, 512, 512}},
	};
	for (const auto &c : cases) {
		stream_map_register(c.channel, c.constructor);
		int32_t base = c.channel * 256;
		for (int role = 0; role < 3; role++)
			EXPECT_EQ(c.roles[role], stream_map_stream_id(base, role))
			    << c.name << " role " << role;
		// A stream-id setting may name any constant: a role the table lacks
		// leaves the stream as it is.
		for (int role : {-1, 3})
			EXPECT_EQ(base, stream_map_stream_id(base, role)) << c.name << " role " << role;
		// param_stream maps sub-stream 1 back to the channel's base id and leaves the base
		// unchanged.
		EXPECT_EQ(base, stream_map_param_stream(base + 1, 12)) << c.name;
		EXPECT_EQ(base, stream_map_param_stream(base, 12)) << c.name;
	}
}

TEST_F(StreamMap, SubstreamsAndReplacement)
{
	// Short first makes 257 the short exposure and leaves 256 as the long one;
	// substream_by_id(257, 0) returns sub-stream 0, which is 256.
	stream_map_register(1, stream_map_new_dual_short_first);
	EXPECT_EQ(256, stream_map_param_stream(257, 3));
	EXPECT_EQ(257, stream_map_stream_id(256, DUAL_EXPOSURE_STREAM_SHORT));
	EXPECT_EQ(256, stream_map_stream_id(256, DUAL_EXPOSURE_STREAM_LONG));
	EXPECT_EQ(256, stream_map_substream_by_id(257, 0));
	EXPECT_EQ(258, stream_map_substream_by_id(258, 0)); // no third sub-stream
	// The sub-stream is the whole low byte: 128 and 255 are no first one.
	EXPECT_EQ(0x180, stream_map_substream_by_id(0x180, 0));
	EXPECT_EQ(0x1ff, stream_map_substream_by_id(0x1ff, 0));
	// Registering again replaces the channel's layout, and registering null removes it, so ids
	// then come back unchanged.
	stream_map_register(1, stream_map_new_single);
	EXPECT_EQ(257, stream_map_substream_by_id(257, 0)); // the single layout has one sub-stream
	EXPECT_EQ(256, stream_map_stream_id(256, DUAL_EXPOSURE_STREAM_SHORT));
	stream_map_register(1, nullptr);
	EXPECT_EQ(256, stream_map_stream_id(256, DUAL_EXPOSURE_STREAM_SHORT));
	stream_map_register(0, stream_map_new_single);
	EXPECT_EQ(0, stream_map_substream_by_id(-1, 0)); // -1 maps as channel 0, sub-stream 0
}

} // namespace
