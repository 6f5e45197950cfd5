// The SoC layer of the platform on the simulated SoC and the capture
// library's stand-in: the mounting files, the channel configuration, the
// video mode, the video input's start with its frame sources, frame-rate
// changes, the per-channel values and what destruction releases. The camera
// library and the sensor modules' frame-rate update are replaced at link time
// (--wrap) by the recorders below.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "conf_root.h"
#include "core/debug_output.h"
#include "core/param_db.h"
#include "core/param_map.h"
#include "core/prodconf.h"
#include "core/stream_map.h"
#include "log_capture.h"
#include "platform/datacache.h"
#include "platform/frame_source.h"
#include "platform/input_source.h"
#include "platform/platform_vorsalind.h"
#include "platform/sensor.h"
#include "platform/serial_link.h"
#include "platform/stabilizer.h"
#include "platform/videoinput.h"
#include "simsoc.h"
#include "simsoc_datacache.h"
#include "simsoc_qvd.h"
#include "simsoc_video.h"
#include "simsoc_vin.h"
#include "tvx_sim.h"

namespace
{

// Copies a null-terminated array of C strings into a vector, so the recorders keep the arguments
// after the caller's arrays are gone; a null array, or one whose first entry is null, gives an
// empty vector.
std::vector<std::string> texts(char **list)
{
	std::vector<std::string> out;
	for (; list && *list; list++)
		out.push_back(*list);
	return out;
}

// State of the wrapped capture library, shared by the recorders below and reset in SetUp by
// assigning a fresh default. libcl_init returns init_result: the tests treat 1 as success and 0 as
// a failure of platform_set_tvx_mode.
struct FakeLibcl {
	int init_result = 1;
	int init_calls = 0;
	// Stays -1 until libcl_init is called, and then holds the board value the platform passed.
	int32_t board = -1;
	int32_t vins = -1;
	std::vector<std::string> dpc, vcm;
	int deinit_calls = 0;
	// Whether simulated video 0 was still running at the moment libcl_deinit was called, so the
	// destroy test can check that the input stops before the library goes down.
	bool video_at_deinit = false;
	// Reported by libcl_get_aaa_started. Set to 1, it makes a mode change take the library down
	// and up again, and it makes a sync start nothing.
	uint32_t started = 0;
} fake;

// One recorded frame-rate update. operator== compares the double exactly, which holds because
// every expected rate (25.0, 12.5, 0.0) is exactly representable.
struct Rate {
	sensor *s;
	int32_t stream_id;
	double framerate;
	bool operator==(const Rate &o) const
	{
		return s == o.s && stream_id == o.stream_id && framerate == o.framerate;
	}
};
// Every sensor frame-rate update in call order; cleared in SetUp and wherever a test wants only
// the updates that follow.
std::vector<Rate> rates;

} // namespace

// With --wrap, the platform's calls to libcl_init arrive here. The call is counted, board and vins
// are kept, the DPC and VCM path lists are copied, and init_result is returned.
extern "C" int __wrap_libcl_init(int32_t board, int32_t vins, char **dpc, char **vcm)
{
	fake.init_calls++;
	fake.board = board;
	fake.vins = vins;
	fake.dpc = texts(dpc);
	fake.vcm = texts(vcm);
	return fake.init_result;
}

// Counts the call and samples whether video 0 is running at this instant.
extern "C" void __wrap_libcl_deinit(void)
{
	fake.deinit_calls++;
	fake.video_at_deinit = simsoc_video_running(0);
}

// Reports fake.started and always succeeds.
extern "C" int __wrap_libcl_get_aaa_started(uint32_t *started)
{
	*started = fake.started;
	return 0;
}

// Records the update instead of passing it to the sensor module.
extern "C" void __wrap_sensor_update_framerate(sensor *s, int32_t stream_id, double framerate)
{
	rates.push_back({s, stream_id, framerate});
}

namespace
{

// Turns an owned GLib string into a std::string and frees it. A null string becomes "(none)",
// which the tests read as a setting that was never written.
std::string take(char *text)
{
	std::string s = text ? text : "(none)";
	g_free(text);
	return s;
}

// Reads a key from simulated device 0's settings as text such as "uint32 0" or "true".
std::string setting(const char *key)
{
	return take(tvx_sim_setting(0, key));
}

// The mode used by most tests: name, WDR mode 0, 30 frames a second.
const tvx_mode mode_2592 = {"2592x1944", 0, 30.0};

class SocPlatform : public ::testing::Test
{
      protected:
	// Resets every fake and simulator, including injected failures, before the parameter database
	// and the product configuration are made. Each input's frame rate is zeroed, so a rate that
	// reaches a sensor comes from the mode or from a test.
	void SetUp() override
	{
		fake = FakeLibcl();
		rates.clear();
		tvx_sim_reset();
		simsoc_video_reset();
		simsoc_qvd_reset();
		simsoc_vin_reset();
		simsoc_clear_failures();
		for (unsigned v = 0; v < SIMSOC_VIN_INPUTS; v++)
			simsoc_vin_set_framerate(v, 0);
		param_map_init();
		ASSERT_NE(nullptr, param_db_init());
		conf = prodconf_new();
	}
	void TearDown() override
	{
		// The platform is destroyed before the configuration and parameter database it may still
		// read are freed. platform_destroy accepts null, as the last test shows.
		platform_destroy(p);
		prodconf_free(conf);
		param_db_free();
		param_map_free();
		stream_map_free();
		simsoc_video_reset();
	}
	void write(const std::string &relative, const std::string &text)
	{
		root.write(relative, text);
	}
	void load(const std::string &yaml)
	{
		root.load(conf, yaml);
	}
	// Destroys any earlier platform, so each call starts fresh. The log and the capture library's
	// call log are then emptied, so later checks see only what happens after creation.
	platform *make(int channels)
	{
		platform_destroy(p);
		p = platform_vorsalind_create(nullptr, conf, channels);
		log.clear();
		g_free(tvx_sim_take_log());
		return p;
	}
	// Calls of the capture library since the last look.
	std::string calls()
	{
		// Empties the simulated library's call log and returns what it held.
		return take(tvx_sim_take_log());
	}
	sensor *add_sensor(int32_t stream_id)
	{
		sensor *s = sensor_new();
		platform_add_sensor(p, s, stream_id);
		return s;
	}

	// A configuration root; the platform reads its files below root.path, and the tests write and
	// unlink them there.
	ConfRoot root{"soc-platform"};
	prodconf *conf = nullptr;
	platform *p = nullptr;
	LogCapture log;
};

TEST_F(SocPlatform, CreationReadsTheFlipAndTheSensorOffset)
{
	// Without a product configuration no platform is made.
	EXPECT_EQ(nullptr, platform_vorsalind_create(nullptr, nullptr, 1));
	// Only the exact text "yes", with or without a trailing newline, gives a flip of 180. A
	// prefix, a longer word, other case or a missing file give 0.
	struct {
		const char *flip; // null: no file
		int32_t expected;
	} flips[] = {{"yes", 180}, {"yes\n", 180}, {"no", 0},   {"ye", 0},
	             {"yex", 0},   {"Yes", 0},     {nullptr, 0}};
	for (auto &c : flips) {
		SCOPED_TRACE(c.flip ? c.flip : "no file");
		// The file is removed before each case so that the previous case's text cannot leak in;
		// when the file is absent, unlink simply fails.
		unlink((root.path + "/lib/persistent/usr/share/prod_flip").c_str());
		if (c.flip)
			write("/lib/persistent/usr/share/prod_flip", c.flip);
		EXPECT_EQ(c.expected, make(1)->flip);
	}
	// An offset file of eight bytes or more is valid, and bytes past the eighth are ignored. A
	// shorter file, or none at all, leaves the offset invalid and zero.
	struct {
		std::string bytes; // empty: no file
		bool valid;
		uint32_t x, y;
	} offsets[] = {
	    {std::string("\x03\0\0\0\x05\0\0\0", 8), true, 2, 4},
	    {std::string("\xff\xff\xff\xff\x01\0\0\x80", 8), true, 0xfffffffe, 0x80000000},
	    {std::string("\x03\0\0\0\x05\0\0\0\x07", 9), true, 2, 4},
	    {std::string("\x03\0\0\0\x05\0\0", 7), false, 0, 0},
	    {std::string("\x03\0\0\0", 4), false, 0, 0},
	    {"", false, 0, 0},
	};
	for (auto &c : offsets) {
		SCOPED_TRACE(c.bytes.size());
		unlink((root.path + "/lib/persistent/usr/share/sensor_analysis/cfe.dat").c_str());
		if (!c.bytes.empty())
			write("/lib/persistent/usr/share/sensor_analysis/cfe.dat", c.bytes);
		make(1);
		EXPECT_EQ(c.valid, p->sensor_offset_valid);
		EXPECT_EQ(c.x, p->sensor_offset_x);
		EXPECT_EQ(c.y, p->sensor_offset_y);
	}
}

TEST_F(SocPlatform, ChannelConfigurationAndCalibrationPaths)
{
	// 121 characters, so each joined path is longer than the 99 kept.
	std::string long_dir = "/" + std::string(120, 'd');
	// Product constants give each channel its calibration directory and DPC file. The platform
	// section gives each channel its VCM file, raw capture and default rotation, and switches the
	// plug event on.
	load("PRODUCT_CONSTANTS:\n"
	     "  product_constants:\n"
	     "    channels: [0, 1]\n"
	     "    CHANNEL0:\n"
	     "      calibration_path: /cal\n"
	     "      dpc_file: dpc0.bin\n"
	     "    CHANNEL1:\n"
	     "      calibration_path: " +
	     long_dir +
	     "\n"
	     "      dpc_file: dpc1.bin\n"
	     "platform_vorsalind:\n"
	     "  plug_event_input_src: true\n"
	     "  CHANNEL0:\n"
	     "    enable_raw: true\n"
	     "    vcm_file: lens0.bin\n"
	     "    sensor_rotation_default: 180\n"
	     "  CHANNEL1:\n"
	     "    vcm_file: lens1.bin\n");
	make(2);
	// Channel 0's paths are its calibration directory, a slash and the file name.
	EXPECT_EQ(PLATFORM_OK, platform_vorsalind(p, conf, 0));
	EXPECT_EQ(1, p->raw_capture);
	EXPECT_EQ(180, p->sensor_rotation_default);
	EXPECT_EQ(1, p->plug_event_enabled);
	EXPECT_STREQ("/cal/dpc0.bin", p->dpc_paths[0]);
	EXPECT_STREQ("/cal/lens0.bin", p->vcm_paths[0]);
	// Paths are cut to 99 characters.
	EXPECT_EQ((long_dir + "/dpc1.bin").substr(0, 99), p->dpc_paths[1]);
	EXPECT_EQ((long_dir + "/lens1.bin").substr(0, 99), p->vcm_paths[1]);
	// Only two channels are configured, so the third slot stays null.
	EXPECT_EQ(nullptr, p->dpc_paths[2]);
	// Channel 1 reads its own block (its stream id); a rotation of 0 is not
	// stored.
	EXPECT_EQ(PLATFORM_OK, platform_vorsalind(p, conf, 1));
	EXPECT_EQ(0, p->raw_capture);
	EXPECT_EQ(180, p->sensor_rotation_default);
	EXPECT_EQ("", log.text(DEBUG_ERROR));
	// The SoC has channels 0 and 1: another index changes nothing.
	for (int channel : {-1, 2}) {
		// Preset to 1 so that any change made for an out-of-range channel would show.
		p->raw_capture = 1;
		EXPECT_EQ(PLATFORM_OK, platform_vorsalind(p, conf, channel)) << channel;
		EXPECT_EQ(1, p->raw_capture) << channel;
	}
}

TEST_F(SocPlatform, ChannelConfigurationWithoutTheItemChangesNothing)
{
	// Product constants without a channel list or CHANNEL blocks: no field is touched. A null
	// platform still returns PLATFORM_OK.
	load("PRODUCT_CONSTANTS:\n  product_constants:\n    calibration_path: /cal\n    dpc_file: dpc.bin\n");
	make(1);
	p->raw_capture = 1;
	EXPECT_EQ(PLATFORM_OK, platform_vorsalind(p, conf, 0));
	EXPECT_EQ(1, p->raw_capture);
	EXPECT_EQ(nullptr, p->dpc_paths[0]);
	EXPECT_EQ(PLATFORM_OK, platform_vorsalind(nullptr, conf, 0));
}

TEST_F(SocPlatform, ModeBringsTheLibraryUpAndAppliesTheMode)
{
	make(1);
	// No VCM path is set, so libcl_init receives an empty VCM list.
	p->dpc_paths[0] = g_strdup("/cal/dpc.bin");
	// The 1024 reaches libcl_init as the board; vins matches the single channel this platform was
	// made with.
	EXPECT_EQ(0, platform_set_tvx_mode(p, &mode_2592, 1024, 0));
	EXPECT_EQ(1, fake.init_calls);
	EXPECT_EQ(1024, fake.board);
	EXPECT_EQ(1, fake.vins);
	EXPECT_EQ(std::vector<std::string>{"/cal/dpc.bin"}, fake.dpc);
	EXPECT_TRUE(fake.vcm.empty());
	EXPECT_EQ(1, p->libcl_initialised);
	simsoc_qvd_board b;
	simsoc_qvd_get_board(&b);
	EXPECT_EQ(2592u, b.vin[0].width);
	EXPECT_EQ("30.0", setting("framerate"));
	EXPECT_EQ("uint32 0", setting("wdr_mode"));
	EXPECT_EQ("uint32 0", setting("sensor_rotation"));
	EXPECT_EQ("false", setting("raw_capture.enabled"));
	EXPECT_EQ("", log.text());

	// The same mode again, the library up: nothing at all.
	calls();
	// A writable copy of the name at another address, so the repeat is recognised by its text
	// rather than by its pointer.
	char name[] = "2592x1944";
	const tvx_mode same = {name, 0, 30.0};
	EXPECT_EQ(0, platform_set_tvx_mode(p, &same, 1024, 0));
	EXPECT_EQ("", calls());
	EXPECT_EQ(1, fake.init_calls);
	// Another frame rate, another WDR mode, or the library down: applied.
	const tvx_mode faster = {"2592x1944", 0, 60.0}, wdr = {"2592x1944", 1, 60.0};
	// Trace: init_calls is 1 before the loop and 2 after the faster mode. The first pass with wdr
	// sees 2, changes only the WDR mode and makes it 3. The second pass sees 3, marks the library
	// down, and so the same mode is applied again and init_calls reaches 4.
	for (const tvx_mode *m : {&faster, &wdr, &wdr}) {
		if (m == &wdr && fake.init_calls == 3)
			p->libcl_initialised = 0;
		int before = fake.init_calls;
		EXPECT_EQ(0, platform_set_tvx_mode(p, m, 1024, 0));
		EXPECT_EQ(before + 1, fake.init_calls);
	}
	EXPECT_EQ("uint32 1", setting("wdr_mode"));
	// None of these applications takes the library down, because no 3A is running.
	EXPECT_EQ(0, fake.deinit_calls);
}

TEST_F(SocPlatform, ChannelZeroAppliesTheModeForBoth)
{
	make(2);
	// With two channels, a call for channel 1 touches nothing. With one channel, the same call
	// applies the mode.
	EXPECT_EQ(0, platform_set_tvx_mode(p, &mode_2592, 1024, 1));
	EXPECT_EQ(0, fake.init_calls);
	EXPECT_EQ("", calls());
	make(1);
	EXPECT_EQ(0, platform_set_tvx_mode(p, &mode_2592, 1024, 1));
	EXPECT_EQ(1, fake.init_calls);
}

TEST_F(SocPlatform, ARunningThreeAIsTakenDownAndTheInputDropped)
{
	make(1);
	add_sensor(0);
	ASSERT_EQ(0, platform_set_tvx_mode(p, &mode_2592, 1024, 0));
	ASSERT_EQ(PLATFORM_OK, platform_sync_config_for_stream(p, 0));
	ASSERT_NE(nullptr, p->video_input);
	// A running 3A turns the next mode change into deinit, init and dropping the video input.
	fake.started = 1;
	const tvx_mode other = {"1920x1080", 0, 25.0};
	EXPECT_EQ(0, platform_set_tvx_mode(p, &other, 1024, 0));
	EXPECT_EQ(1, fake.deinit_calls);
	EXPECT_EQ(2, fake.init_calls);
	EXPECT_EQ(1, p->libcl_initialised);
	EXPECT_EQ(nullptr, p->video_input);
	// The dropped input no longer reaches the sensors.
	rates.clear();
	// A rate change on input 0 after the drop reaches no sensor.
	tvx_sim_emit_new_framerate(0, 12.5);
	EXPECT_TRUE(rates.empty());
}

TEST_F(SocPlatform, InputRotationFromTheDefaultAndTheFlip)
{
	// Only a default rotation of exactly 180 counts, and 90 acts like none. The default and a flip
	// of 180 each turn the input by half, so together they cancel: 180 and 180 give 0, while 180
	// and 0, or 0 and 180, give 180.
	struct {
		int32_t default_rotation, flip;
		const char *expected;
	} cases[] = {{180, 180, "uint32 0"},
	             {180, 0, "uint32 180"},
	             {90, 0, "uint32 0"},
	             {0, 180, "uint32 180"},
	             {90, 180, "uint32 180"}};
	for (auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.default_rotation) + "/" + std::to_string(c.flip));
		make(1);
		p->sensor_rotation_default = c.default_rotation;
		p->flip = c.flip;
		// Set so the mode's raw_capture.enabled setting reads "true".
		p->raw_capture = 1;
		EXPECT_EQ(0, platform_set_tvx_mode(p, &mode_2592, 1024, 0));
		EXPECT_EQ(c.expected, setting("sensor_rotation"));
		EXPECT_EQ("true", setting("raw_capture.enabled"));
	}
}

TEST_F(SocPlatform, SourceRotationFromTheStreamsParameters)
{
	make(2);
	// Without SourceRotation nothing is rotated.
	param_set_int(176, 0, 2);
	param_set_int(176, 0x100, 1);
	ASSERT_EQ(0, platform_set_tvx_mode(p, &mode_2592, 1024, 0));
	EXPECT_EQ("(none)", setting("rotation_input0"));
	// Rotation in quarter turns.
	param_set_int(175, 0, 1);
	// The same mode with the library up does nothing, so the library is marked down to force the
	// mode to be applied again.
	p->libcl_initialised = 0;
	ASSERT_EQ(0, platform_set_tvx_mode(p, &mode_2592, 1024, 0));
	// Stream 0's value of 2 gives 180 and stream 0x100's value of 1 gives 90.
	EXPECT_EQ("uint32 180", setting("rotation_input0"));
	EXPECT_EQ("uint32 90", setting("rotation_input1"));
	// Or in degrees when automatic; a channel without its value is skipped.
	param_set_int(165, 0, 1);
	param_set_int(166, 0, 270);
	p->libcl_initialised = 0;
	ASSERT_EQ(0, platform_set_tvx_mode(p, &mode_2592, 1024, 0));
	EXPECT_EQ("uint32 270", setting("rotation_input0"));
	EXPECT_EQ("uint32 90", setting("rotation_input1"));
}

TEST_F(SocPlatform, AFailedSourceRotationIsLoggedAndTheModeStands)
{
	make(2);
	param_set_int(175, 0, 1);
	param_set_int(176, 0, 1);
	param_set_int(176, 0x100, 3);
	// The input mode's write succeeds; channel 0's rotation fails.
	tvx_sim_fail_after("input_set_settings", 1, 1, TRUE);
	// The mode still returns 0 and the library stays up. Channel 1's 3 quarter turns still give
	// 270 after channel 0 fails.
	EXPECT_EQ(0, platform_set_tvx_mode(p, &mode_2592, 1024, 0));
	EXPECT_EQ(
	    "videoinput_input_set_source_rotation: Failed to set input settings: input_set_settings failed\n"
	    "platform_set_tvx_mode: Failed to set source rotation for channel 0\n",
	    log.text(DEBUG_ERROR));
	EXPECT_EQ("(none)", setting("rotation_input0"));
	EXPECT_EQ("uint32 270", setting("rotation_input1"));
	EXPECT_EQ(1, p->libcl_initialised);
}

// One way for platform_set_tvx_mode to fail, with the error log it leaves and how many times the
// library is deinitialised.
struct ModeFailure {
	const char *name;
	int init_result;
	const char *library_operation; // failing once, or null
	const char *message;
	int deinit_calls;
};

TEST_F(SocPlatform, ModeFailuresLeaveTheLibraryDown)
{
	const ModeFailure cases[] = {
	    {"library", 0, nullptr, "", 0},
	    {"mode", 1, "mode_apply",
	     "videoinput_mode_apply_mode: Failed to apply mode: mode_apply failed\n"
	     "platform_set_tvx_mode: Failed to apply mode\n",
	     1},
	    {"input mode", 1, "input_set_settings",
	     "videoinput_input_set_mode: Failed to set framerate/wdr_mode: input_set_settings failed\n"
	     "platform_set_tvx_mode: Failed to set input mode\n",
	     1},
	};
	// Each case uses a fresh platform and library fake. The call returns -1 and leaves the library
	// marked down; libcl_deinit runs only when libcl_init had succeeded. A second call then
	// applies the mode, so init_calls reaches 2.
	for (const ModeFailure &c : cases) {
		SCOPED_TRACE(c.name);
		make(1);
		fake = FakeLibcl();
		fake.init_result = c.init_result;
		if (c.library_operation)
			tvx_sim_fail(c.library_operation, 1, TRUE);
		EXPECT_EQ(-1, platform_set_tvx_mode(p, &mode_2592, 1024, 0));
		EXPECT_EQ(c.message, log.text(DEBUG_ERROR));
		EXPECT_EQ(0, p->libcl_initialised);
		EXPECT_EQ(c.deinit_calls, fake.deinit_calls);
		// Asked again, the mode is applied again.
		fake.init_result = 1;
		EXPECT_EQ(0, platform_set_tvx_mode(p, &mode_2592, 1024, 0));
		EXPECT_EQ(1, p->libcl_initialised);
		EXPECT_EQ(2, fake.init_calls);
	}
}

TEST_F(SocPlatform, SyncStartsTheInputAndTheFrameSources)
{
	make(2);
	sensor *s0 = add_sensor(0);
	sensor *s1 = add_sensor(0x100);
	const tvx_mode m = {"2592x1944", 0, 25.0};
	ASSERT_EQ(0, platform_set_tvx_mode(p, &m, 1024, 0));
	// Channel 1 returns 0 and makes no input source; only channel 0 starts the input.
	EXPECT_EQ(0, platform_sync_config_for_stream(p, 0x100));
	EXPECT_EQ(nullptr, p->input_sources);
	EXPECT_EQ(PLATFORM_OK, platform_sync_config_for_stream(p, 0));
	EXPECT_EQ(1, simsoc_video_running(0));
	ASSERT_NE(nullptr, p->video_input);
	input_source *tick = platform_find_input_source(p, "vsync_fd");
	ASSERT_NE(nullptr, tick);
	// The frame tick is read from input 0's device, through the descriptor the SoC input already
	// holds.
	EXPECT_STREQ("/proc/vorsalind/vin0_idsp", tick->descriptor->path);
	EXPECT_EQ(p->soc_input->vsync_fd, tick->descriptor->fd);
	EXPECT_EQ(nullptr, platform_find_input_source(p, "plug_event_fd"));
	EXPECT_EQ((void *)platform_dispatch_ready_fds, (void *)p->dispatch_ready_fds);
	// prepare returns false here.
	EXPECT_FALSE(p->prepare(p));
	// Starting the input gives the mode's 25 frames a second to each channel's sensor, in channel
	// order.
	EXPECT_EQ((std::vector<Rate>{{s0, 0, 25.0}, {s1, 0x100, 25.0}}), rates);
	// The input's frame-rate changes reach every channel's sensor.
	rates.clear();
	tvx_sim_emit_new_framerate(0, 12.5);
	EXPECT_EQ((std::vector<Rate>{{s0, 0, 12.5}, {s1, 0x100, 12.5}}), rates);
	EXPECT_EQ("", log.text());
}

TEST_F(SocPlatform, SyncWhileTheThreeARunsRestartsNothing)
{
	make(1);
	add_sensor(0);
	fake.started = 1;
	// With 3A running, the sync starts nothing: no sources, no library calls and no rate updates.
	EXPECT_EQ(PLATFORM_OK, platform_sync_config_for_stream(p, 0));
	EXPECT_EQ(nullptr, p->input_sources);
	EXPECT_EQ(nullptr, p->video_input);
	EXPECT_EQ(nullptr, p->dispatch_ready_fds);
	EXPECT_EQ("", calls());
	EXPECT_TRUE(rates.empty());
	EXPECT_EQ(0, simsoc_video_running(0));
}

TEST_F(SocPlatform, SyncTakesTheSensorOffsetAndAChannelWithoutSensorIsSkipped)
{
	// The same eight-byte offset file as in the creation test, here written to the device settings
	// as x 2 and y 4.
	write("/lib/persistent/usr/share/sensor_analysis/cfe.dat", std::string("\x03\0\0\0\x05\0\0\0", 8));
	make(2);
	sensor *s1 = add_sensor(0x100);
	EXPECT_EQ(PLATFORM_OK, platform_sync_config_for_stream(p, 0));
	EXPECT_EQ("uint32 2", setting("sensor_offset.x"));
	EXPECT_EQ("uint32 4", setting("sensor_offset.y"));
	// No mode is applied and the inputs' rates are zero, so only channel 1, the one with a sensor,
	// receives 0.0.
	EXPECT_EQ((std::vector<Rate>{{s1, 0x100, 0.0}}), rates);

	// A device that cannot take an offset.
	make(1);
	tvx_sim_set_info(0, "sensor_offset.possible", g_variant_new_boolean(FALSE));
	// A device reporting that an offset is not possible makes the sync return -3.
	EXPECT_EQ(-3, platform_sync_config_for_stream(p, 0));
	EXPECT_EQ("videoinput_set_sensor_offset: Not possible to set sensor offset\n"
	          "platform_sync_config_for_stream: unable to set sensor offset\n",
	          log.text(DEBUG_ERROR));
}

TEST_F(SocPlatform, SyncMakesThePlugEventSourceWhenAsked)
{
	make(1);
	p->plug_event_enabled = 1;
	EXPECT_EQ(PLATFORM_OK, platform_sync_config_for_stream(p, 0));
	EXPECT_EQ(p->soc_input->plug_event_fd, platform_get_input_source_fd(p, "plug_event_fd"));
	// One source for the frame tick and one for the plug event.
	EXPECT_EQ(2u, g_list_length(p->input_sources));
}

// A way for the sync to fail: what to arrange, the error log, and whether the library ends down.
struct SyncFailure {
	const char *name;
	std::function<void(platform *)> arrange;
	const char *message;
	bool library_down;
};

TEST_F(SocPlatform, SyncFailures)
{
	const SyncFailure cases[] = {
	    {"input start", [](platform *) { tvx_sim_fail("input_start", 1, TRUE); },
	     "videoinput_input_start: Failed to start input: input_start failed\n"
	     "platform_sync_config_for_stream: Failed to start input\n",
	     true},
	    {"no vsync path", [](platform *) { videoinput_set_current_vin(0, 2, "test"); },
	     "platform_sync_config_for_stream: Could not get vsync path\n", false},
	    {"current vin unreadable", [](platform *) { tvx_sim_fail("input_get_settings", 1, TRUE); },
	     "videoinput_input_get_current_vin: Failed to get settings: input_get_settings failed\n"
	     "platform_sync_config_for_stream: Could not get vsync path\n",
	     false},
	    {"frame tick",
	     [](platform *) {
		     simsoc_inject_failure("/proc/vorsalind/vin0_idsp", SIMSOC_OP_OPEN, ENODEV, 1);
	     },
	     "platform_open_local_fd open /proc/vorsalind/vin0_idsp failed: No such device\n", true},
	    {"plug event",
	     [](platform *pl) {
		     pl->plug_event_enabled = 1;
		     simsoc_inject_failure("/proc/vorsalind/plug_event", SIMSOC_OP_OPEN, ENODEV, 1);
	     },
	     "platform_open_local_fd open /proc/vorsalind/plug_event failed: No such device\n"
	     "Could not create plug_event_fd\n",
	     true},
	};
	// make does not reset the simulators, so each case resets them itself. The library is marked
	// up so that its being taken down shows. Every case returns -4; those that take the library
	// down also deinitialise it exactly once.
	for (const SyncFailure &c : cases) {
		SCOPED_TRACE(c.name);
		make(1);
		tvx_sim_reset();
		simsoc_video_reset();
		fake = FakeLibcl();
		p->libcl_initialised = 1;
		c.arrange(p);
		log.clear();
		EXPECT_EQ(-4, platform_sync_config_for_stream(p, 0));
		EXPECT_EQ(c.message, log.text(DEBUG_ERROR));
		EXPECT_EQ(c.library_down ? 0 : 1, p->libcl_initialised);
		EXPECT_EQ(c.library_down ? 1 : 0, fake.deinit_calls);
		EXPECT_TRUE(rates.empty());
	}
}

TEST_F(SocPlatform, ChannelValuesForTwoChannels)
{
	make(2);
	// With two channels, stream ids 0 to 0x1ff reach a slot: below 0x100 and -1 map to slot 0,
	// 0x100 to 0x1ff to slot 1. From 0x200 on, the call returns -1.
	struct {
		int32_t stream_id;
		int result;
		int slot;
	} cases[] = {{0, 0, 0},     {-1, 0, 0},      {0x0001, 0, 0}, {0x100, 0, 1},
	             {0x1ff, 0, 1}, {0x200, -1, -1}, {0x700, -1, -1}};
	int32_t v = 0;
	for (auto &c : cases) {
		SCOPED_TRACE(c.stream_id);
		p->channel_value[0] = p->channel_value[1] = 0;
		EXPECT_EQ(c.result, platform_set_channel_value(p, 400, c.stream_id));
		EXPECT_EQ(c.slot == 0 ? 400 : 0, p->channel_value[0]);
		EXPECT_EQ(c.slot == 1 ? 400 : 0, p->channel_value[1]);
		// Preset so that a failing get visibly leaves the output untouched.
		v = -5;
		EXPECT_EQ(c.result, platform_get_channel_value(p, &v, c.stream_id));
		EXPECT_EQ(c.result == 0 ? 400 : -5, v);
	}
	// A null platform or a null output pointer gives -1.
	EXPECT_EQ(-1, platform_set_channel_value(nullptr, 1, 0));
	EXPECT_EQ(-1, platform_get_channel_value(p, nullptr, 0));
}

// An ioctl hook that fails every request, so the hooks' error path can be seen.
int failing_ioctl(platform *, int, unsigned long, void *)
{
	return -1;
}

TEST_F(SocPlatform, EmptyHooksSendTheEmptyRequest)
{
	make(1);
	// These hooks send their request through p->ioctl: PLATFORM_OK with the default hook, -4 when
	// it fails, and -3 for a null platform.
	EXPECT_EQ(PLATFORM_OK, platform_dc_iris_set(p, nullptr, 50));
	EXPECT_EQ(PLATFORM_OK, p->daynight_switch(p, 1, 0));
	p->ioctl = failing_ioctl;
	EXPECT_EQ(-4, platform_dc_iris_set(p, nullptr, 50));
	EXPECT_EQ(-4, p->daynight_switch(p, 0, 0));
	EXPECT_EQ(-3, platform_dc_iris_set(nullptr, nullptr, 50));
	EXPECT_EQ(PLATFORM_OK, platform_stream_prepare(p, 0));
	EXPECT_EQ(PLATFORM_OK, platform_stream_stop(p, 0));
	EXPECT_EQ(PLATFORM_OK, platform_stream_start(p, 0));
}

// The stabiliser adds 1, a link on 0x100 adds 10 and a link elsewhere adds 100. A total of 11
// shows each was destroyed once and that the link went with stream 0x100.
int destroyed;

void count_stabilizer(stabilizer *)
{
	destroyed++;
}

void count_link(serial_link *, int32_t stream_id)
{
	destroyed += stream_id == 0x100 ? 10 : 100;
}

TEST_F(SocPlatform, DestroyStopsTheInputFirstAndReleasesEveryDevice)
{
	make(2);
	ASSERT_EQ(0, platform_set_tvx_mode(p, &mode_2592, 1024, 0));
	ASSERT_EQ(PLATFORM_OK, platform_sync_config_for_stream(p, 0));
	destroyed = 0;
	stabilizer *stab = stabilizer_new();
	stab->destroy = count_stabilizer;
	platform_add_stabilizer(p, stab, 0);
	auto *link = static_cast<serial_link *>(calloc(1, sizeof(serial_link)));
	link->destroy = count_link;
	platform_add_serial_link(p, link, 0x100);
	// A data cache whose writer source goes with the other sources first.
	auto *cache = static_cast<datacache *>(datacache_general(nullptr, nullptr, 0));
	platform_add_datacache(p, cache, 0);
	ASSERT_EQ(PLATFORM_OK, datacache_setup(cache, 0));
	// Counted after setup; destruction must close exactly two descriptors.
	int open_before = simsoc_open_files();
	platform_destroy(p);
	p = nullptr;
	EXPECT_EQ(1, fake.deinit_calls);
	// Video was no longer running when the library was deinitialised, so the input stopped first.
	EXPECT_FALSE(fake.video_at_deinit);
	EXPECT_EQ(11, destroyed);
	// The frame tick and the data cache's device are closed.
	EXPECT_EQ(open_before - 2, simsoc_open_files());
	EXPECT_EQ(0u, tvx_sim_live_objects());
	EXPECT_EQ("", log.text());
}

TEST_F(SocPlatform, DestroyGoesOnWhenTheInputWillNotStop)
{
	make(1);
	ASSERT_EQ(PLATFORM_OK, platform_sync_config_for_stream(p, 0));
	// The input refuses to stop once; destruction logs a warning, goes on and still deinitialises
	// the library.
	tvx_sim_fail("input_stop", 1, TRUE);
	platform_destroy(p);
	p = nullptr;
	EXPECT_EQ("platform_destroy: Failed to stop tvx input\n", log.text(DEBUG_WARNING));
	EXPECT_EQ(1, fake.deinit_calls);
	platform_destroy(nullptr);
}

} // namespace
