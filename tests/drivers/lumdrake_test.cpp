// The AR0521 sensor module against a simulated register file.
#include <gtest/gtest.h>

#include <memory>

#include <simkernel/chips.h>
#include <simkernel/sim.h>
#include <simkernel/vendor_sim.h>

#include "driver_tables.h"
#include "driver_test_util.h"

using simk::Access;
using simk::Trace;

namespace
{

// A >> 1 is 0x36, the 7-bit address the sensor model is attached at and the addr parameter's
// default.
constexpr uint8_t A = 0x6C; // the sensor's 8-bit address (parameter addr 0x36)
constexpr size_t kLinearWrites = driver_tables::kAr0521LinearWrites;
constexpr size_t kHdrWrites = driver_tables::kAr0521HdrWrites;
constexpr uint32_t kLinearCrc = driver_tables::kAr0521LinearCrc;
constexpr uint32_t kHdrCrc = driver_tables::kAr0521HdrCrc;

// Each test gets a freshly reset simulated kernel and one I2C adapter. A Reg16Device on it records
// every access into trace_. TearDown then checks that the module left no thread, device or
// allocation behind.
class LumdrakeTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		simk::reset();
		// The baseline is taken after the reset, so TearDown can require the module to free
		// exactly what it allocated.
		allocs_ = simk::kmalloc_live();
		adap_ = simk::i2c_adapter_new(0);
		sensor_ = std::make_unique<simk::Reg16Device>(A, &trace_);
		simk::i2c_attach(adap_, A >> 1, sensor_.get());
	}

	void TearDown() override
	{
		// Unloads only when a test reached a successful module init through load() or by setting
		// loaded_. VincIdEdges unloads its own cases.
		if (loaded_)
			sim_module_exit();
		EXPECT_TRUE(simk::kthread_names().empty());
		EXPECT_TRUE(simk::vin_devices().empty());
		EXPECT_EQ(0u, simk::vin_devices_created());
		EXPECT_EQ(allocs_, simk::kmalloc_live());
		if (board_) {
			// Unloading must give the board client back its original name.
			EXPECT_STREQ("vorvin", board_->name);
		}
	}

	// The board declares its video-input device; loading moves it to the
	// sensor's address and binds it.
	void load(bool marked = false)
	{
		device_node *np = simk::of_node_new("vorsalind,vorvin");
		// The "v2" flag changes one write of the bring-up lists; see MarkedBoardClearsBit12Of3EC2.
		if (marked)
			simk::of_set_flag(np, "v2");
		// The client starts at 0x10 under the board's name. ProbeRegistersTheDevice checks that
		// loading leaves it at 0x36 named "ar0521".
		board_ = simk::i2c_client_new(adap_, 0x10, "vorvin", np);
		ASSERT_EQ(0, sim_module_init());
		loaded_ = true;
		// Exactly one device must exist, and its ops table is cached for the tests that call the
		// driver directly.
		ASSERT_EQ(1u, simk::vin_devices().size());
		vdev_ = simk::vin_devices()[0];
		ops_ = vdev_->ops;
	}

	void set_format(u32 index)
	{
		ASSERT_EQ(0, simk::vin_set_format(vdev_, index));
		// Clears the trace so the caller sees only the accesses of what follows, not the bring-up
		// list.
		trace_.clear();
	}

	Trace writes()
	{
		return writes_of(trace_);
	}

	size_t allocs_ = 0;
	bool loaded_ = false;
	i2c_adapter *adap_ = nullptr;
	i2c_client *board_ = nullptr;
	Trace trace_;
	std::unique_ptr<simk::Reg16Device> sensor_;
	vorsalind_vin_device *vdev_ = nullptr;
	const vorsalind_vin_ops *ops_ = nullptr;
};

// ---- module and probe -----------------------------------------------------------

TEST_F(LumdrakeTest, ParametersAndModuleInfo)
{
	struct P {
		const char *name;
		long def;
		const char *desc;
	};
	// Each parameter is an int with mode 0644. The defaults are vinc_id 0, addr 0x36 and bus_id 0.
	for (const P &p : {P{"vinc_id", 0, "indicate which vin controller is bind to"},
	                   P{"addr", 0x36, "device address"}, P{"bus_id", 0, "device bus id"}}) {
		SCOPED_TRACE(p.name);
		EXPECT_EQ("int", simk::param_type(p.name));
		EXPECT_EQ(p.def, simk::param_get(p.name));
		EXPECT_EQ(p.desc, simk::param_desc(p.name));
		EXPECT_EQ(0644u, simk::param_perm(p.name));
	}
	EXPECT_EQ("AR0521 1/2.5-Inch, 2592x1944, 5-Megapixel CMOS Digital Image Sensor",
	          simk::modinfo("description"));
	EXPECT_EQ("Proprietary", simk::modinfo("license"));
}

TEST_F(LumdrakeTest, ProbeRegistersTheDevice)
{
	load();
	EXPECT_EQ(0x36, board_->addr);
	EXPECT_STREQ("ar0521", board_->name);
	EXPECT_EQ(11u, vdev_->sensor_id);
	EXPECT_EQ(176u, vdev_->priv_size);
	EXPECT_EQ(0u, vdev_->vinc_id);
	EXPECT_EQ(55u, vdev_->default_video_mode);
	EXPECT_EQ(0, vdev_->agc_db_min);
	// The AGC limits use 24 fraction bits: at most 42 dB in steps of 0.09375 dB. That is 448
	// steps, the highest index set_agc_index accepts.
	EXPECT_EQ(42 << 24, vdev_->agc_db_max);
	EXPECT_EQ((int)(0.09375 * (1 << 24)), vdev_->agc_db_step);
	ASSERT_EQ(2u, vdev_->num_plls);
	EXPECT_EQ(336000000u, vdev_->plls[0].pixel_clk);
	EXPECT_EQ(206841600u, vdev_->plls[1].pixel_clk);
	EXPECT_EQ(27000000u, vdev_->plls[0].ref_clk);
	// The FDOC thread's name carries the controller id in brackets: [0] here, [2] when vinc_id is
	// 0xF2.
	EXPECT_EQ(std::vector<std::string>{"AR0521-FDOC[0]"}, simk::kthread_names());

	struct F {
		u32 mode, dev_mode, pll, w, h, rh, bits, ratio, hdr;
	};
	// Every HDR format reads 288 rows more than it shows (1944 + 288 = 2232, 1440 + 288 = 1728).
	// That is the same 288 that get_aaa_info reports as max_short_rows in HDR.
	const F formats[14] = {
	    {55, 0, 0, 2592, 1944, 1944, 12, 1, 0}, {41, 1, 0, 1920, 1920, 1920, 12, 4, 0},
	    {33, 2, 0, 1600, 1600, 1600, 12, 4, 0}, {34, 3, 0, 1632, 1632, 1632, 12, 4, 0},
	    {53, 4, 0, 2560, 1440, 1440, 12, 2, 0}, {91, 0, 0, 2592, 1440, 1440, 12, 2, 0},
	    {71, 5, 0, 1792, 1792, 1792, 12, 4, 0}, {78, 6, 0, 1856, 1856, 1856, 12, 4, 0},
	    {55, 1, 1, 2592, 1944, 2232, 10, 1, 2}, {71, 1, 1, 1792, 1792, 2080, 10, 4, 2},
	    {78, 1, 1, 1856, 1856, 2144, 10, 4, 2}, {41, 1, 1, 1920, 1920, 2208, 10, 4, 2},
	    {53, 1, 1, 2560, 1440, 1728, 10, 2, 2}, {91, 1, 1, 2592, 1440, 1728, 10, 2, 2},
	};
	ASSERT_EQ(14u, vdev_->num_formats);
	for (int i = 0; i < 14; i++) {
		SCOPED_TRACE(i);
		const vorsalind_vin_format &f = vdev_->formats[i];
		EXPECT_EQ(formats[i].mode, f.video_mode);
		EXPECT_EQ(formats[i].dev_mode, f.device_mode);
		EXPECT_EQ(formats[i].pll, f.pll_index);
		EXPECT_EQ(formats[i].w, f.width);
		EXPECT_EQ(formats[i].h, f.height);
		EXPECT_EQ(formats[i].rh, f.read_height);
		EXPECT_EQ(formats[i].bits, f.bits);
		EXPECT_EQ(formats[i].ratio, f.ratio);
		EXPECT_EQ(formats[i].hdr, f.hdr_mode);
		EXPECT_EQ(17066667u, f.max_fps);
		EXPECT_EQ(17083733u, f.default_fps);
		EXPECT_EQ(8533333u, f.default_shutter);
	}
	EXPECT_EQ(4u, vdev_->formats[0].start_y);
	// Format 5 shows 1440 of 1944 rows, so its start moves down by (1944 - 1440) / 2 = 252 from
	// format 0's 4, giving 256.
	EXPECT_EQ(256u, vdev_->formats[5].start_y);
}

TEST_F(LumdrakeTest, ProbeThroughTheDeviceTreeWhenVincIdIsWide)
{
	// above 15 the driver binds by compatible and moves the client itself
	simk::param_set("vinc_id", 0xF2);
	board_ = simk::i2c_client_new(adap_, 0x10, "vorvin", simk::of_node_new("vorsalind,vorvin"));
	ASSERT_EQ(0, sim_module_init());
	loaded_ = true;
	ASSERT_EQ(1u, simk::vin_devices().size());
	// Only the low nibble of 0xF2, which is 2, becomes the controller id.
	EXPECT_EQ(2u, simk::vin_devices()[0]->vinc_id);
	EXPECT_EQ(0x36, board_->addr);
	EXPECT_STREQ("ar0521", board_->name);
	EXPECT_EQ(std::vector<std::string>{"AR0521-FDOC[2]"}, simk::kthread_names());
}

TEST_F(LumdrakeTest, UnusedControllerCreatesNoDevice)
{
	// A low nibble of 15 marks the controller as unused. The client is still bound, but no device
	// or thread is created.
	simk::param_set("vinc_id", 0xF);
	i2c_client *board =
	    simk::i2c_client_new(adap_, 0x10, "vorvin", simk::of_node_new("vorsalind,vorvin"));
	ASSERT_EQ(0, sim_module_init());
	loaded_ = true;
	EXPECT_TRUE(simk::i2c_client_bound(board));
	EXPECT_TRUE(simk::vin_devices().empty());
	EXPECT_TRUE(simk::kthread_names().empty());
}

// Up to 15 the board's predeclared device is moved to the sensor, from 16 on
// the driver binds by compatible and moves the client itself; nibble 15
// leaves the controller unused.
TEST_F(LumdrakeTest, VincIdEdges)
{
	struct Case {
		long vinc_id;
		bool board;
		int init;
		bool device;
		u32 vinc;
	} cases[] = {
	    {14, true, 0, true, 14},        {15, true, 0, false, 0},  {16, true, 0, true, 0},
	    {15, false, -ENODEV, false, 0}, {16, false, 0, false, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message()
		             << "vinc_id " << c.vinc_id << (c.board ? "" : " without a board"));
		// The loop runs inside one test, so each case rebuilds the simulated kernel and the
		// fixture's adapter and sensor by hand.
		simk::reset();
		SetUp();
		simk::param_set("vinc_id", c.vinc_id);
		i2c_client *board = nullptr;
		if (c.board)
			board = simk::i2c_client_new(adap_, 0x10, "vorvin",
			                             simk::of_node_new("vorsalind,vorvin"));
		ASSERT_EQ(c.init, sim_module_init());
		ASSERT_EQ(c.device ? 1u : 0u, simk::vin_devices().size());
		if (c.device) {
			EXPECT_EQ(c.vinc, simk::vin_devices()[0]->vinc_id);
			EXPECT_EQ(0x36, board->addr);
			EXPECT_STREQ("ar0521", board->name);
		}
		// Only a successful init is undone, since with -ENODEV the module never loaded. The case
		// of 16 without a board loads but finds nothing to bind.
		if (c.init == 0)
			sim_module_exit();
	}
}

TEST_F(LumdrakeTest, ProbeFailures)
{
	// nothing to move on the bus: the load fails
	EXPECT_EQ(-ENODEV, sim_module_init());

	// the framework cannot create the device
	board_ = simk::i2c_client_new(adap_, 0x10, "vorvin", simk::of_node_new("vorsalind,vorvin"));
	// Failing the first allocation still lets init return 0, but the client stays unbound and
	// keeps its board name.
	simk::kmalloc_fail_nth(1);
	ASSERT_EQ(0, sim_module_init());
	loaded_ = true;
	EXPECT_FALSE(simk::i2c_client_bound(board_));
	EXPECT_TRUE(simk::vin_devices().empty());
	EXPECT_STREQ("vorvin", board_->name);
}

// ---- formats --------------------------------------------------------------------

TEST_F(LumdrakeTest, LinearSequenceThenWindowSet)
{
	const auto &windows = driver_tables::kAr0521Windows;
	load();
	// Formats 0 through 7 are linear. Each writes the same bring-up list and differs only in the
	// window set its device_mode selects.
	for (u32 index = 0; index < 8; index++) {
		SCOPED_TRACE(index);
		trace_.clear();
		ASSERT_EQ(0, simk::vin_set_format(vdev_, index));
		Trace w = writes();
		ASSERT_EQ(kLinearWrites + 4 + 1, w.size());
		EXPECT_EQ(kLinearCrc, crc_of_writes(w, 0, kLinearWrites));
		EXPECT_EQ((Access{'W', A, 0x0103, 0x0001}), w[0]);
		// Write 255 is the register a marked board changes.
		EXPECT_EQ((Access{'W', A, 0x3EC2, 0x100B}), w[255]);
		EXPECT_EQ((Access{'W', A, 0x300A, 0x09C8}), w[kLinearWrites - 1]);
		const uint16_t *win = windows[vdev_->formats[index].device_mode];
		const Trace expected_tail = {
		    {'W', A, 0x3002, win[0]}, {'W', A, 0x3004, win[1]}, {'W', A, 0x3006, win[2]},
		    {'W', A, 0x3008, win[3]}, {'W', A, 0x301A, 0x021C}, // streaming on
		};
		EXPECT_EQ(expected_tail, Trace(w.begin() + kLinearWrites, w.end()));
		EXPECT_EQ(6814u, vdev_->line_time); // 4472 clocks at 336 MHz
		vorsalind_vin_config cfg;
		ASSERT_TRUE(simk::vin_last_config(vdev_, &cfg));
		EXPECT_EQ(12u, cfg.bits);
		EXPECT_EQ(vdev_->formats[index].width, cfg.width);
		EXPECT_EQ((u32)VORSALIND_VIN_IF_MIPI, cfg.interface_type);
	}
}

TEST_F(LumdrakeTest, HdrSequence)
{
	load();
	for (u32 index = 8; index < 14; index++) {
		SCOPED_TRACE(index);
		trace_.clear();
		ASSERT_EQ(0, simk::vin_set_format(vdev_, index));
		Trace w = writes();
		// The HDR list writes no window and itself ends with the streaming write, at index 367.
		// Exactly one write follows it.
		ASSERT_EQ(kHdrWrites + 1, w.size());
		EXPECT_EQ(kHdrCrc, crc_of_writes(w, 0, kHdrWrites));
		EXPECT_EQ((Access{'W', A, 0x301A, 0x021C}), w[kHdrWrites - 1]);
		EXPECT_EQ(7524u, vdev_->line_time); // 3040 clocks at 206.8416 MHz
		vorsalind_vin_aaa_info aaa;
		ASSERT_EQ(0, ops_->get_aaa_info(vdev_, &aaa));
		// 0x08DC - 4 = 2264 rows, the HDR frame length less four.
		EXPECT_EQ(0x08DCu - 4, aaa.max_shutter_rows);
		EXPECT_EQ(288u, aaa.max_short_rows);
		EXPECT_EQ(0u, aaa.reserved);
	}
	// back to a linear format: no short exposure any more
	set_format(0);
	vorsalind_vin_aaa_info aaa;
	ASSERT_EQ(0, ops_->get_aaa_info(vdev_, &aaa));
	// The linear limit is 0x09C8 - 4 = 2500 rows, and max_short_rows drops back to 0.
	EXPECT_EQ(0x09C8u - 4, aaa.max_shutter_rows);
	EXPECT_EQ(0u, aaa.max_short_rows);
}

TEST_F(LumdrakeTest, MarkedBoardClearsBit12Of3EC2)
{
	load(true);
	struct Case {
		u32 format;
		uint16_t plain, marked;
	};
	// The linear and HDR lists each write 0x3EC2 exactly once. With the flag, 0x1000 is cleared
	// from either value.
	for (const Case &c : {Case{0, 0x100B, 0x000B}, Case{8, 0x100A, 0x000A}}) {
		SCOPED_TRACE(c.format);
		trace_.clear();
		ASSERT_EQ(0, simk::vin_set_format(vdev_, c.format));
		int seen = 0;
		for (auto &a : writes()) {
			if (a.reg != 0x3EC2)
				continue;
			EXPECT_EQ(c.marked, a.val);
			seen++;
		}
		EXPECT_EQ(1, seen);
	}
}

TEST_F(LumdrakeTest, FormatErrors)
{
	load();
	// Scripting 0x300C to read 0 makes set_format fail with -EIO and log at level 3.
	sensor_->script(0x300C, {0});
	EXPECT_EQ(-EIO, simk::vin_set_format(vdev_, 0));
	EXPECT_TRUE(simk::log_contains("#qvd_error# ar0521_set_format(", 3));
	EXPECT_TRUE(simk::log_contains("): VIN: line length is 0!\n", 3));

	// A positive result from the framework's config call still counts as success, and a negative
	// one is returned as is. It is reset to 0 afterwards so later calls are unaffected.
	simk::vin_config_result(3);
	EXPECT_EQ(0, simk::vin_set_format(vdev_, 0));
	simk::vin_config_result(-EBUSY);
	EXPECT_EQ(-EBUSY, simk::vin_set_format(vdev_, 0));
	simk::vin_config_result(0);
}

// ---- gain and the FDOC thread ---------------------------------------------------

TEST_F(LumdrakeTest, AgcIndexWritesGainAndAnalogSetting)
{
	struct Case {
		u32 index;
		uint16_t gain, analog;
	};
	// The 0x3EC4 value steps up at indexes 128 and 192 and then stays at 0xFF00. The gain written
	// to 0x305E rises with the index up to 0xFFBF at 448.
	const Case cases[] = {
	    {0, 0x2000, 0x3300},   {64, 0x2010, 0x3300},  {128, 0x2020, 0x4400},
	    {192, 0x2030, 0xFF00}, {300, 0x353F, 0xFF00}, {448, 0xFFBF, 0xFF00},
	};
	load();
	set_format(0);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.index);
		trace_.clear();
		EXPECT_EQ(0, ops_->set_agc_index(vdev_, c.index));
		const Trace expected = {
		    {'W', A, 0x3EC4, c.analog}, {'W', A, 0x3180, 0xD434}, {'W', A, 0x305E, c.gain}};
		EXPECT_EQ(expected, trace_);
	}
	trace_.clear();
	// 449 is one past the top index. It is refused before any bus access, and an error is logged.
	EXPECT_EQ(-EINVAL, ops_->set_agc_index(vdev_, 449));
	EXPECT_TRUE(trace_.empty());
	EXPECT_TRUE(simk::log_contains("VIN: agc index 449 exceeds maximum 448\n", 3));
}

TEST_F(LumdrakeTest, FdocRestoresAnalogSetting16JiffiesLater)
{
	load();
	set_format(0);
	// The thread writes only while streaming is set, so the test sets it by hand.
	vdev_->streaming = 1;

	ASSERT_EQ(0, ops_->set_agc_index(vdev_, 448));
	// 150 ms is short of 16 jiffies, so 0x3180 still holds the 0xD434 that set_agc_index wrote.
	simk::advance_ms(150);
	simk::kthreads_settle();
	EXPECT_EQ(0xD434u, sensor_->reg(0x3180));

	// a new gain re-arms the timer
	ASSERT_EQ(0, ops_->set_agc_index(vdev_, 100));
	// Without re-arming, this would be 300 ms after the first gain, and 0x3180 would already have
	// been restored.
	simk::advance_ms(150);
	simk::kthreads_settle();
	EXPECT_EQ(0xD434u, sensor_->reg(0x3180));
	// 160 ms after the second gain, the thread writes 0x9434, and that is the last access.
	simk::advance_ms(10);
	simk::kthreads_settle();
	EXPECT_EQ(0x9434u, sensor_->reg(0x3180));
	EXPECT_EQ((Access{'W', A, 0x3180, 0x9434}), trace_.back());
}

TEST_F(LumdrakeTest, FdocStaysQuietWhenNotStreamingOrSuppressed)
{
	load();
	set_format(0);
	struct Case {
		int streaming, no_write;
	};
	for (const Case &c : {Case{0, 0}, Case{1, 1}}) {
		// Both flags are cleared first so that set_agc_index itself writes and arms the timer
		// before the case's flags take effect.
		vdev_->streaming = 0;
		vdev_->no_write = 0;
		ASSERT_EQ(0, ops_->set_agc_index(vdev_, 10));
		vdev_->streaming = c.streaming;
		vdev_->no_write = c.no_write;
		trace_.clear();
		simk::advance_ms(200);
		simk::kthreads_settle();
		// In both cases, with streaming off or with writes suppressed, 200 ms pass without a
		// single access.
		EXPECT_TRUE(trace_.empty());
		EXPECT_EQ(0xD434u, sensor_->reg(0x3180));
	}
}

TEST_F(LumdrakeTest, WdrGainGroup)
{
	load();
	// Format 8 is HDR, so gains for both exposures are written.
	set_format(8);
	vorsalind_vin_wdr_group g = {{100, 200, 0, 0}};
	ASSERT_EQ(0, ops_->set_wdr_again_idx_group(vdev_, &g));
	// 200 is the larger index: gain 0x2033, coarse bits 3
	const Trace expected = {
	    {'W', A, 0x3EC4, 0xFF00},
	    {'W', A, 0x3180, 0xD434},
	    {'W', A, 0x305E, 0x2419},
	    {'W', A, 0x340A, 0x2033},
	};
	EXPECT_EQ(expected, trace_);
	vorsalind_vin_wdr_group out = {};
	ASSERT_EQ(0, ops_->get_wdr_again_idx_group(vdev_, &out));
	// The getter returns the whole group as stored, including the two unused entries.
	EXPECT_EQ(0, memcmp(&g, &out, sizeof(g)));

	// an index past the table is refused and changes nothing
	for (vorsalind_vin_wdr_group bad :
	     {vorsalind_vin_wdr_group{{449, 0, 0, 0}}, vorsalind_vin_wdr_group{{0, 1000, 0, 0}},
	      vorsalind_vin_wdr_group{{-1, 0, 0, 0}}}) {
		// 449 and 1000 lie past the table and -1 lies below it. Each is refused before any write,
		// and the stored group stays the one set above.
		trace_.clear();
		EXPECT_EQ(-EINVAL, ops_->set_wdr_again_idx_group(vdev_, &bad));
		EXPECT_TRUE(trace_.empty());
	}
	ASSERT_EQ(0, ops_->get_wdr_again_idx_group(vdev_, &out));
	EXPECT_EQ(0, memcmp(&g, &out, sizeof(g)));

	// the last index of the table is taken for either exposure
	struct Edge {
		vorsalind_vin_wdr_group g;
		uint16_t long_gain, short_gain;
	};
	for (const Edge &e :
	     {Edge{{{448, 0, 0, 0}}, 0xFFBF, 0x2000}, Edge{{{0, 448, 0, 0}}, 0x2000, 0xFFBF}}) {
		SCOPED_TRACE(e.g.data[0]);
		trace_.clear();
		vorsalind_vin_wdr_group edge = e.g;
		ASSERT_EQ(0, ops_->set_wdr_again_idx_group(vdev_, &edge));
		const Trace expected = {
		    {'W', A, 0x3EC4, 0xFF00},
		    {'W', A, 0x3180, 0xD434},
		    {'W', A, 0x305E, e.long_gain},
		    {'W', A, 0x340A, e.short_gain},
		};
		EXPECT_EQ(expected, trace_);
	}

	// These calls are only required to return 0; no trace is checked.
	EXPECT_EQ(0, ops_->set_wdr_dgain_idx_group(vdev_, &g));
	EXPECT_EQ(0, ops_->get_wdr_dgain_idx_group(vdev_, &g));
	EXPECT_EQ(0, ops_->set_pll(vdev_, 1));
}

// ---- frame rate and shutter ---------------------------------------------------------

TEST_F(LumdrakeTest, FrameRateTable)
{
	struct Case {
		u64 frame_time;
		uint16_t v;
		int line_length; // written to 0x300C, -1: none
		u64 vb_ns;
	};
	// linear format 0: 336 MHz, 4472 clocks a line, 1944 active lines
	const Case cases[] = {
	    {17066667, 2504, -1, 7453333},
	    {17083733, 2507, -1, 7493262},
	    {34133333, 5009, -1, 40793690},
	    {8533333, 1252, -1, 0}, // shorter than the active lines
	    {512000000, 0xFFFF, 5127, 970330527},
	    {17066667, 2504, 0x1178, 7453333}, // back to the read line length
	    {5120000000ull, 0xFFFF, 51270, 9703305268ull},
	    {512000000000ull, 0xFFFF, 0xFFFF, 12403083884ull}, // longest line there is
	    {17066667, 2504, 0x1178, 7453333},
	    {17066667, 2504, -1, 7453333},
	    {446590104, 0xFFFF, -1, 846365929},   // V = 65535 still fits the register
	    {446590105, 0xFFFF, 4472, 846365929}, // one line more does not: the line is widened
	    {17066667, 2504, 0x1178, 7453333},
	};
	load();
	set_format(0);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.frame_time);
		trace_.clear();
		EXPECT_EQ(0, ops_->set_fps(vdev_, c.frame_time));
		Trace expected;
		if (c.line_length >= 0)
			expected.push_back({'W', A, 0x300C, (uint32_t)c.line_length});
		expected.push_back({'W', A, 0x300A, c.v});
		EXPECT_EQ(expected, trace_);
		EXPECT_EQ(c.vb_ns, vdev_->vb_time);
		vorsalind_vin_eis_info eis;
		ASSERT_EQ(0, ops_->get_eis_info(vdev_, &eis));
		EXPECT_EQ(c.vb_ns, eis.vb_time);
		EXPECT_EQ(220, eis.cell_width);
		EXPECT_EQ(220, eis.cell_height);
		EXPECT_EQ(1, eis.column_bin);
		EXPECT_EQ(1, eis.row_bin);
	}
}

TEST_F(LumdrakeTest, ShutterRows)
{
	load();
	set_format(0); // V = 2504
	struct Conv {
		u32 time, row;
	};
	// At about 6814 ns a line, 1000000 ns comes to 147 rows and 68 ns to none.
	for (const Conv &c : {Conv{8533333, 1252}, Conv{68, 0}, Conv{1000000, 147}, Conv{17066667, 2504}}) {
		u32 v = c.time;
		ASSERT_EQ(0, ops_->shutter2row(vdev_, &v));
		EXPECT_EQ(c.row, v) << c.time;
	}
	vorsalind_vin_wdr_group g = {{8533333, 1000000, 7, 9}};
	ASSERT_EQ(0, ops_->wdr_shutter2row(vdev_, &g));
	EXPECT_EQ(1252, g.data[0]);
	EXPECT_EQ(147, g.data[1]);

	struct Set {
		u32 row, written, time;
	};
	// Rows are clamped to 1 at the bottom and to V - 4 = 2500 at the top. shutter_time is the
	// written rows times the line time; for example, 100 rows give 681447 ns.
	for (const Set &s : {Set{0, 1, 6814}, Set{100, 100, 681447}, Set{2500, 2500, 17036190},
	                     Set{2501, 2500, 17036190}, Set{60000, 2500, 17036190}}) {
		SCOPED_TRACE(s.row);
		trace_.clear();
		ASSERT_EQ(0, ops_->set_shutter_row(vdev_, s.row));
		EXPECT_EQ((Trace{{'W', A, 0x3012, s.written}}), trace_);
		EXPECT_EQ(s.time, vdev_->shutter_time);
	}
}

TEST_F(LumdrakeTest, ShutterToRowReadsLineLengthFirst)
{
	// 0x1178 is 4472, the line length of the formats. Preloading it lets shutter2row work before
	// any format is set.
	sensor_->set_reg(0x300C, 0x1178);
	load();
	trace_.clear();
	u32 v = 8533333;
	ASSERT_EQ(0, ops_->shutter2row(vdev_, &v));
	EXPECT_EQ(1252u, v);
	// The conversion costs exactly one read of 0x300C.
	EXPECT_EQ((Trace{{'R', A, 0x300C, 0x1178}}), trace_);
}

TEST_F(LumdrakeTest, WdrShutterGroup)
{
	load();
	set_format(8); // V = 0x08DC = 2268, short exposure up to 288 rows
	// 1976 + 288 = 2264 = 2268 - 4, the most that the long and short exposures may add up to.
	vorsalind_vin_wdr_group g = {{1976, 288, 0, 0}};
	ASSERT_EQ(0, ops_->set_wdr_shutter_row_group(vdev_, &g));
	EXPECT_EQ((Trace{{'W', A, 0x3012, 1976}, {'W', A, 0x3088, 288}}), trace_);
	vorsalind_vin_wdr_group out = {};
	ASSERT_EQ(0, ops_->get_wdr_shutter_row_group(vdev_, &out));
	EXPECT_EQ(0, memcmp(&g, &out, sizeof(g)));

	trace_.clear();
	vorsalind_vin_wdr_group too_short = {{100, 289, 0, 0}};
	// A short exposure may not pass 288, and a long exposure of 1977 with the 288 limit passes
	// 2264. Each is refused with -1 and nothing written.
	EXPECT_EQ(-1, ops_->set_wdr_shutter_row_group(vdev_, &too_short));
	EXPECT_TRUE(simk::log_contains("VIN: middle shutter 289 exceeds limitation 288\n", 3));
	vorsalind_vin_wdr_group too_long = {{1977, 10, 0, 0}};
	EXPECT_EQ(-1, ops_->set_wdr_shutter_row_group(vdev_, &too_long));
	EXPECT_TRUE(
	    simk::log_contains("VIN: shutter exceeds limitation! long:1977, max_short:288, V:2268\n", 3));
	EXPECT_TRUE(trace_.empty());
}

// ---- mirror, stream, status ---------------------------------------------------------

TEST_F(LumdrakeTest, MirrorModes)
{
	struct Case {
		u32 mode;
		int ret;
		uint32_t reg3040;
		u32 pattern;
	};
	// Modes 0 to 3 set the 0x8000 and 0x4000 bits of 0x3040 over its 0x0041. Mode 255 returns 0
	// and leaves the register and pattern as they were. Mode 4 is refused and logged.
	const Case cases[] = {
	    {0, 0, 0x0041, 2}, {1, 0, 0x8041, 1},   {2, 0, 0x4041, 0},
	    {3, 0, 0xC041, 3}, {255, 0, 0xC041, 3}, {4, -EINVAL, 0xC041, 3},
	};
	load();
	set_format(0); // 0x3040 = 0x0041
	for (const Case &c : cases) {
		SCOPED_TRACE(c.mode);
		vorsalind_vin_mirror m = {c.mode, VORSALIND_VIN_BAYER_AUTO};
		EXPECT_EQ(c.ret, ops_->set_mirror_mode(vdev_, &m));
		EXPECT_EQ(c.reg3040, sensor_->reg(0x3040));
		EXPECT_EQ(c.pattern, vdev_->bayer_pattern);
	}
	EXPECT_TRUE(simk::log_contains("VIN: do not support cmd mirror mode\n", 3));

	// a pattern given by the caller is left alone
	vorsalind_vin_mirror m = {1, 0};
	EXPECT_EQ(0, ops_->set_mirror_mode(vdev_, &m));
	EXPECT_EQ(0x8041u, sensor_->reg(0x3040));
	// bayer_pattern keeps the 3 left by the last automatic case.
	EXPECT_EQ(3u, vdev_->bayer_pattern);
}

TEST_F(LumdrakeTest, StreamHoldAndInit)
{
	load();
	// Stream sets or clears 0x0004 and hold sets or clears 0x8000, each leaving the other bits of
	// this start value alone.
	sensor_->set_reg(0x301A, 0x0218);
	EXPECT_EQ(0, ops_->set_stream_mode(vdev_, 1));
	EXPECT_EQ(0x021Cu, sensor_->reg(0x301A));
	EXPECT_EQ(0, ops_->set_hold_mode(vdev_, 1));
	EXPECT_EQ(0x821Cu, sensor_->reg(0x301A));
	EXPECT_EQ(0, ops_->set_stream_mode(vdev_, 0));
	EXPECT_EQ(0x8218u, sensor_->reg(0x301A));
	EXPECT_EQ(0, ops_->set_hold_mode(vdev_, 0));
	EXPECT_EQ(0x0218u, sensor_->reg(0x301A));

	uint64_t t0 = simk::now_ns();
	trace_.clear();
	EXPECT_EQ(0, ops_->init_device(vdev_));
	EXPECT_EQ((Trace{{'W', A, 0x301A, 0x0001}}), trace_);
	// init_device writes 0x0001 to 0x301A and waits 1 ms of simulated time.
	EXPECT_EQ(1000000u, simk::now_ns() - t0);

	u32 v;
	EXPECT_EQ(0, ops_->write_reg(vdev_, 0x3012, 0x55));
	EXPECT_EQ(0, ops_->read_reg(vdev_, 0x3012, &v));
	EXPECT_EQ(0x55u, v);
}

TEST_F(LumdrakeTest, BusErrorsAndSuppressedWrites)
{
	load();
	// With the sensor detached, reads and ordinary writes fail with -ENXIO.
	simk::i2c_detach(adap_, A >> 1);
	// resets are sent without waiting for an acknowledge
	EXPECT_EQ(0, ops_->init_device(vdev_));
	EXPECT_EQ(0, ops_->write_reg(vdev_, 0x0103, 1));
	EXPECT_EQ(-ENXIO, ops_->write_reg(vdev_, 0x3012, 0x1));
	// Write failures log at level 4, read failures at level 3.
	EXPECT_TRUE(simk::log_contains("#qvd_warn# ar0521_write(", 4));
	EXPECT_TRUE(simk::log_contains("): VIN: failed(-6): [0x3012:0x1]\n", 4));
	u32 v = 7;
	EXPECT_EQ(-ENXIO, ops_->read_reg(vdev_, 0x3012, &v));
	EXPECT_TRUE(simk::log_contains("): VIN: failed(-6): [0x3012]\n", 3));

	// while the framework suppresses writes they count as done
	vdev_->no_write = 1;
	EXPECT_EQ(0, ops_->write_reg(vdev_, 0x3012, 0x1));
	EXPECT_EQ(0, ops_->set_agc_index(vdev_, 5));
	vdev_->no_write = 0;
	// The sensor is back on the bus, yet with no_write set, set_agc_index makes no access at all.
	simk::i2c_attach(adap_, A >> 1, sensor_.get());
	trace_.clear();
	vdev_->no_write = 1;
	EXPECT_EQ(0, ops_->set_agc_index(vdev_, 5));
	EXPECT_TRUE(trace_.empty());
}

TEST_F(LumdrakeTest, ChipTemperature)
{
	struct Case {
		uint16_t value, calib;
		int ret, celsius;
	};
	const Case cases[] = {
	    {100, 150, 0, 20}, {200, 150, 0, 90}, {150, 150, 0, 55}, {1, 1000, 0, -655}, {0, 150, -EAGAIN, 0},
	};
	load();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.value);
		// Presetting 0xFFFF in 0x3126 fixes the values of the read-modify-write sequence below.
		sensor_->set_reg(0x3126, 0xFFFF);
		sensor_->set_reg(0x3124, c.value);
		sensor_->set_reg(0x3128, c.calib);
		trace_.clear();
		uint64_t t0 = simk::now_ns();
		vorsalind_vin_chip_status st = {-999};
		EXPECT_EQ(c.ret, ops_->get_chip_status(vdev_, &st));
		// When the value register reads 0, the driver returns -EAGAIN and the temperature is not
		// checked. When value equals calib, the result is 55.
		if (c.ret == 0) {
			EXPECT_EQ(c.celsius, st.temperature);
		}
		// Each status read takes 5 ms of simulated time, whether or not it succeeds.
		EXPECT_EQ(5000000u, simk::now_ns() - t0);
		// One read of 0x3126 and four writes to it, then the value from 0x3124 and the calibration
		// from 0x3128.
		const Trace expected = {
		    {'R', A, 0x3126, 0xFFFF},  {'W', A, 0x3126, 0xFFC1}, {'W', A, 0x3126, 0xFFE1},
		    {'W', A, 0x3126, 0xFFC1},  {'W', A, 0x3126, 0xFFD1}, {'R', A, 0x3124, c.value},
		    {'R', A, 0x3128, c.calib},
		};
		EXPECT_EQ(expected, trace_);
	}
}

} // namespace
