// The IR-cut filter modules against the simulated devices: what each sends,
// in which order, and how failures come back.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <simsoc_i2c.h>
#include <simsoc_ircut.h>
#include <simsoc_motor.h>

#include <thread>

#include "optics/ircut.h"
#include "optics_fixture.h"
#include "platform/serial_link.h"

namespace
{

// Fixture for the IR-cut tests. Filters register on the platform from OpticsTest, and TearDown
// resets the simulated I2C buses so register files and faults end with each test.
class IrcutTest : public OpticsTest
{
      protected:
	void TearDown() override
	{
		simsoc_i2c_reset();
		OpticsTest::TearDown();
	}
	// Casts a factory's result and registers it for the given stream. A null result is handed back
	// unregistered so the caller's ASSERT_NE reports it.
	ircut *add(void *made, int32_t stream_id = 0)
	{
		auto *i = static_cast<ircut *>(made);
		if (i)
			platform_add_ircut(plat_, i, stream_id);
		return i;
	}
	// The GPIO writes and waits, in order, as "pin=level" and "sleep ms".
	std::string pulses()
	{
		std::string out;
		// Log lines are matched by prefix; lines that are neither GPIO writes nor sleeps are
		// dropped.
		for (auto &l : lines_with(take_text(simsoc_log_dump()), "")) {
			if (l.compare(0, 6, "gpio: ") == 0) {
				std::string rest = l.substr(6);
				size_t a = rest.find(' ');
				// A GPIO line reads "gpio: <pin> <attribute> <value>", and a and b are the spaces
				// around the attribute. So "gpio: d direction out" becomes "d:out" and a value
				// write becomes "d=1".
				size_t b = rest.find(' ', a + 1);
				std::string attr = rest.substr(a + 1, b - a - 1);
				out += rest.substr(0, a) + (attr == "value" ? "=" : ":") +
				       rest.substr(b + 1) + "\n";
			} else if (l.compare(0, 6, "sleep ") == 0) {
				out += l + "\n";
			}
		}
		return out;
	}
};

TEST_F(IrcutTest, SetNeedsPlatformAndOperation)
{
	ircut *i = ircut_new();
	// A filter without a platform refuses with -2, as does a null filter; with a platform but no
	// set operation it still refuses.
	EXPECT_EQ(-2, ircut_set(i, 1));
	EXPECT_EQ(-2, ircut_set(nullptr, 1));
	ircut_set_platform(i, plat_);
	EXPECT_EQ(-2, ircut_set(i, 1)); // no set operation
	ircut_destroy(i);
	ircut *lens = ircut_new_lens();
	// Lens filters carry type 18.
	EXPECT_EQ(18u, lens->type);
	ircut_destroy(lens);
}

TEST_F(IrcutTest, McuRegisterOverI2c)
{
	// The register file sits on bus 1 at address 0x43, where the factory's writes are expected.
	simsoc_i2c_add_register_file(1, 0x43);
	section("ircut_mcu_i2c_generic", {});
	ircut *i = add(prodconf_ircut_mcu_i2c_generic_create(conf_, engine_, 0));
	ASSERT_NE(nullptr, i);
	EXPECT_EQ(26u, i->type);
	EXPECT_EQ(PLATFORM_OK, plat_->daynight_switch(plat_, 1, 0));
	EXPECT_EQ(PLATFORM_OK, plat_->daynight_switch(plat_, 0, 0));
	// Day, then night, each write one message; the two differ only in the third data byte, which
	// follows the requested state.
	EXPECT_EQ("i2c-1: 0x43 w 00 07 01 00\ni2c-1: 0x43 w 00 07 00 00\n", take_text(simsoc_i2c_messages()));
	EXPECT_EQ(0, i->state);
	// A failed transfer is a failure now, and the state stays.
	simsoc_i2c_set_fault(1, 0x43, EIO, 0);
	// ircut_set gives some negative code, which the platform switch turns into -4. The recorded
	// state stays at night, and the errno text reaches the error log.
	EXPECT_GT(0, ircut_set(i, 1));
	EXPECT_EQ(-4, plat_->daynight_switch(plat_, 1, 0));
	EXPECT_EQ(0, i->state);
	EXPECT_NE(std::string::npos, log_.text(DEBUG_ERROR).find("Error: Input/output error"));
}

TEST_F(IrcutTest, GenericDeviceGetsTheValueItself)
{
	simsoc_ircut_dev_add("/dev/ircut0");
	section("ircut_generic_dev", {{"dev", "/dev/ircut0"}});
	ircut *i = add(prodconf_ircut_generic_dev_create(conf_, engine_, 0));
	ASSERT_NE(nullptr, i);
	// The device is opened read-only even though the filter is moved through it.
	EXPECT_EQ(O_RDONLY, simsoc_ircut_open_flags("/dev/ircut0") & O_ACCMODE);
	EXPECT_EQ(0, ircut_set(i, 1));
	// Setting 1 leaves the device at 0 and setting 0 leaves it at 1, while the state member
	// follows the request: 0 after night.
	EXPECT_EQ(0, simsoc_ircut_state("/dev/ircut0"));
	EXPECT_EQ(PLATFORM_OK, plat_->daynight_switch(plat_, 0, 0));
	EXPECT_EQ(1, simsoc_ircut_state("/dev/ircut0"));
	EXPECT_EQ(0, i->state);
	// One ioctl failure makes the switch fail with -4, keeps state 0 and logs the errno text as a
	// warning.
	simsoc_inject_failure("/dev/ircut0", SIMSOC_OP_IOCTL, EIO, 1);
	EXPECT_EQ(-4, plat_->daynight_switch(plat_, 1, 0));
	EXPECT_EQ(0, i->state);
	EXPECT_NE(std::string::npos,
	          log_.text(DEBUG_WARNING).find("Failed to move IR cut filter: Input/output error\n"));
	platform_remove_all_ircut(plat_, 0);
	// Removing the filter closes its device.
	EXPECT_EQ(0, simsoc_ircut_open_count("/dev/ircut0"));
	simsoc_ircut_remove("/dev/ircut0");
	// With the device gone, creation fails and logs the open error.
	EXPECT_EQ(nullptr, prodconf_ircut_generic_dev_create(conf_, engine_, 0));
	EXPECT_NE(std::string::npos,
	          log_.text(DEBUG_ERROR).find("Failed to open IR cut device '/dev/ircut0': "));
}

TEST_F(IrcutTest, HBridgePulses)
{
	// Each case is one day switch. With no hold pin the bridge drives day, waits and releases both
	// pins. With a hold pin it raises that pin for the wait and lowers only it, leaving d high and
	// n low. A wait of 0 gives no sleep line.
	const struct {
		const char *hold;
		int wait_ms;
		bool blocking;
		const char *expected;
	} cases[] = {
	    {nullptr, 20, false, "d:out\nn:out\nd=1\nn=0\nsleep 20\nd=0\nn=0\n"},
	    {nullptr, 0, true, "d:out\nn:out\nd=1\nn=0\nd=0\nn=0\n"},
	    {"h", 40, true, "d:out\nn:out\nh:out\nd=1\nn=0\nh=1\nsleep 40\nh=0\n"},
	    {"h", 0, false, "d:out\nn:out\nh:out\nd=1\nn=0\nh=1\nh=0\n"},
	};
	// The pins are created once, so their levels carry over between cases.
	for (const char *pin : {"d", "n", "h"})
		simsoc_gpio_add(pin, 0);
	for (auto &c : cases) {
		SCOPED_TRACE(c.expected);
		// A fresh configuration for each case, so one case's hold-pin key cannot remain in the
		// next.
		prodconf_free(conf_);
		conf_ = prodconf_new();
		std::vector<std::pair<std::string, std::string>> keys = {
		    {"wait_time", std::to_string(c.wait_ms)},
		    {"day_pin", "d"},
		    {"night_pin", "n"},
		    {"blocking", c.blocking ? "true" : "false"}};
		if (c.hold)
			keys.push_back({"inv_hold_pin", c.hold});
		section("ircut_h_bridge", keys);
		// Cleared for each case so pulses shows only this filter's setup and move.
		simsoc_log_clear();
		ircut *i = add(prodconf_ircut_h_bridge_create(conf_, engine_, 0));
		ASSERT_NE(nullptr, i);
		EXPECT_EQ(PLATFORM_OK, plat_->daynight_switch(plat_, 1, 0));
		platform_remove_all_ircut(plat_, 0); // joins the worker
		EXPECT_EQ(c.expected, pulses());
		// With a hold pin the bridge is still driving day after the hold ends.
		if (c.hold) {
			EXPECT_EQ(1, simsoc_gpio_level("d"));
			EXPECT_EQ(0, simsoc_gpio_level("n"));
		}
	}
}

TEST_F(IrcutTest, HBridgeGpioFailuresAreWarnings)
{
	// No pin exists: every write fails, and the move still ends normally.
	section("ircut_h_bridge", {{"wait_time", "0"},
	                           {"day_pin", "d"},
	                           {"night_pin", "n"},
	                           {"inv_hold_pin", "h"},
	                           {"blocking", "true"}});
	ircut *i = add(prodconf_ircut_h_bridge_create(conf_, engine_, 0));
	ASSERT_NE(nullptr, i);
	// Cleared after creation so only the move's warnings are checked.
	log_.clear();
	EXPECT_EQ(PLATFORM_OK, plat_->daynight_switch(plat_, 1, 0));
	std::string warnings = log_.text(DEBUG_WARNING);
	// Each failed write names its pin, role and level; both the high and the low write of the hold
	// pin fail.
	for (const char *text : {"Failed to set GPIO d (ir cut filter day) high\n",
	                         "Failed to set GPIO n (ir cut filter night) low\n",
	                         "Failed to set GPIO h (ir cut filter inv hold) high\n",
	                         "Failed to set GPIO h (ir cut filter inv hold) low\n"})
		EXPECT_NE(std::string::npos, warnings.find(text)) << text;
}

TEST_F(IrcutTest, HBridgeMovesInTurn)
{
	for (const char *pin : {"d", "n"})
		simsoc_gpio_add(pin, 0);
	section("ircut_h_bridge", {{"wait_time", "5"}, {"day_pin", "d"}, {"night_pin", "n"}});
	ircut *i = add(prodconf_ircut_h_bridge_create(conf_, engine_, 0));
	ASSERT_NE(nullptr, i);
	simsoc_log_clear();
	// Six sets alternate night and day and each returns 0. The log must show all six moves, whole
	// and in the order asked.
	for (int n = 0; n < 6; n++)
		EXPECT_EQ(0, ircut_set(i, n % 2));
	// Removal waits for the queued moves, so the log is complete before pulses reads it.
	platform_remove_all_ircut(plat_, 0);
	std::string one_night = "d=0\nn=1\nsleep 5\nd=0\nn=0\n";
	std::string one_day = "d=1\nn=0\nsleep 5\nd=0\nn=0\n";
	std::string expected;
	// Three night/day pairs, each with its 5 ms wait and release.
	for (int n = 0; n < 3; n++)
		expected += one_night + one_day;
	EXPECT_EQ(expected, pulses());
}

// Adds three pins for each of four bridges, the largest bridge count the factory accepts.
class MultiBridgeTest : public IrcutTest
{
      protected:
	void SetUp() override
	{
		IrcutTest::SetUp();
		for (int n = 0; n < 4; n++)
			for (const char *stem :
			     {"ircut_ctrl_h_", "ircut_ctrl_h_inv_", "ircut_ctrl_hold_current_on_"})
				simsoc_gpio_add((stem + std::to_string(n)).c_str(), 0);
	}
	// How many times bridge 0 was driven to day and to night.
	std::pair<int, int> drives()
	{
		// lines_with is used here as giving what follows the prefix on each matching line, so a
		// write of 1 compares equal to "1".
		std::string text = take_text(simsoc_gpio_writes());
		int day = 0;
		int night = 0;
		for (auto &l : lines_with(text, "ircut_ctrl_h_0=")) {
			day += l == "1";
		}
		for (auto &l : lines_with(text, "ircut_ctrl_h_inv_0=")) {
			night += l == "1";
		}
		// Writes are cleared, so each call counts only the drives since the previous call.
		simsoc_gpio_clear_writes();
		return {day, night};
	}
};

TEST_F(MultiBridgeTest, AnyChannelAtNightKeepsEveryBridgeAtNight)
{
	section("ircut_multi_h_bridge", {{"wait_time", "10"}, {"nbr_of_bridges", "2"}});
	// Channel 0 on stream 0 and channel 1 on stream 256 share the bridges of one section.
	ircut *c0 = add(prodconf_ircut_multi_h_bridge_create(conf_, engine_, 0), 0);
	ircut *c1 = add(prodconf_ircut_multi_h_bridge_create(conf_, engine_, 256), 256);
	ASSERT_NE(nullptr, c0);
	ASSERT_NE(nullptr, c1);
	EXPECT_EQ(std::make_pair(1, 0), drives()); // channel 0 drives to day at creation
	std::string pulse = take_text(simsoc_log_dump());
	// With two bridges, bridge 1 is set up as well, and bridge 2 is never touched.
	EXPECT_NE(std::string::npos, pulse.find("gpio: ircut_ctrl_h_1 direction out"));
	EXPECT_EQ(std::string::npos, pulse.find("ircut_ctrl_h_2"));

	EXPECT_EQ(PLATFORM_OK, plat_->daynight_switch(plat_, 0, 256)); // channel 1 night
	// Channel 1's night drives bridge 0 to night once.
	EXPECT_EQ(std::make_pair(0, 1), drives());
	EXPECT_EQ(PLATFORM_OK, plat_->daynight_switch(plat_, 1, 0)); // channel 0 day: still night
	EXPECT_EQ(std::make_pair(0, 0), drives());
	// Channel 0 asking for day while channel 1 is at night drives nothing, and h_0 stays low.
	EXPECT_EQ(0, simsoc_gpio_level("ircut_ctrl_h_0"));
	EXPECT_EQ(PLATFORM_OK, plat_->daynight_switch(plat_, 1, 256)); // both day: once
	EXPECT_EQ(std::make_pair(1, 0), drives());
	EXPECT_EQ(PLATFORM_OK, plat_->daynight_switch(plat_, 1, 256));
	// Asking for day again when both channels already are drives nothing.
	EXPECT_EQ(std::make_pair(0, 0), drives());
}

TEST_F(MultiBridgeTest, ADestroyedFilterRequestsNothing)
{
	// Channel 1 at night, then both filters made anew (a restart of the
	// streams): channel 0's day must leave the bridges at day.
	section("ircut_multi_h_bridge", {{"wait_time", "0"}, {"nbr_of_bridges", "2"}});
	ASSERT_NE(nullptr, add(prodconf_ircut_multi_h_bridge_create(conf_, engine_, 0), 0));
	ASSERT_NE(nullptr, add(prodconf_ircut_multi_h_bridge_create(conf_, engine_, 256), 256));
	EXPECT_EQ(PLATFORM_OK, plat_->daynight_switch(plat_, 0, 256));
	// Both filters are removed, channel 1's night request included, before new ones are made.
	platform_remove_all_ircut(plat_, 0);
	platform_remove_all_ircut(plat_, 256);
	ASSERT_NE(nullptr, add(prodconf_ircut_multi_h_bridge_create(conf_, engine_, 0), 0));
	ASSERT_NE(nullptr, add(prodconf_ircut_multi_h_bridge_create(conf_, engine_, 256), 256));
	// Discards the writes made while creating the new filters, so the next count covers only the
	// switch.
	drives();
	EXPECT_EQ(PLATFORM_OK, plat_->daynight_switch(plat_, 1, 0));
	EXPECT_EQ(std::make_pair(0, 0), drives());
	// Channel 0's day drives nothing and bridge 0's night pin stays low, so channel 1's earlier
	// night no longer counts.
	EXPECT_EQ(0, simsoc_gpio_level("ircut_ctrl_h_inv_0"));
}

TEST_F(MultiBridgeTest, OneDriveInOrder)
{
	section("ircut_multi_h_bridge", {{"wait_time", "15"}, {"nbr_of_bridges", "1"}});
	ircut *c0 = add(prodconf_ircut_multi_h_bridge_create(conf_, engine_, 0), 0);
	ASSERT_NE(nullptr, c0);
	// With one bridge, the three pins become outputs, the direction is driven, hold current stays
	// on for the 15 ms wait, then hold goes off before both drive pins are released.
	EXPECT_EQ("ircut_ctrl_h_0:out\nircut_ctrl_h_inv_0:out\nircut_ctrl_hold_current_on_0:out\n"
	          "ircut_ctrl_h_0=1\nircut_ctrl_h_inv_0=0\nircut_ctrl_hold_current_on_0=1\nsleep 15\n"
	          "ircut_ctrl_hold_current_on_0=0\nircut_ctrl_h_0=0\nircut_ctrl_h_inv_0=0\n",
	          pulses());
	simsoc_log_clear();
	EXPECT_EQ(0, ircut_set(c0, 0));
	// Night runs the same sequence with h_inv high instead of h.
	EXPECT_EQ("ircut_ctrl_h_0=0\nircut_ctrl_h_inv_0=1\nircut_ctrl_hold_current_on_0=1\nsleep 15\n"
	          "ircut_ctrl_hold_current_on_0=0\nircut_ctrl_h_0=0\nircut_ctrl_h_inv_0=0\n",
	          pulses());
	EXPECT_EQ(0, ircut_set(c0, 1));
}

TEST_F(MultiBridgeTest, TwoChannelsSwitchingAtOnce)
{
	section("ircut_multi_h_bridge", {{"wait_time", "1"}, {"nbr_of_bridges", "2"}});
	ircut *c0 = add(prodconf_ircut_multi_h_bridge_create(conf_, engine_, 0), 0);
	ircut *c1 = add(prodconf_ircut_multi_h_bridge_create(conf_, engine_, 256), 256);
	ASSERT_NE(nullptr, c1);
	simsoc_log_clear();
	// Two threads set the channels concurrently, 200 times each, with different patterns so the
	// combined state changes often.
	std::thread a([&] {
		for (int n = 0; n < 200; n++)
			ircut_set(c0, n % 2);
	});
	std::thread b([&] {
		for (int n = 0; n < 200; n++)
			ircut_set(c1, n % 3 != 0);
	});
	a.join();
	b.join();
	// Every drive is whole (two bridges, one after the other), never cut
	// by the other channel's, and the last one is the state both channels
	// end in: day (199 % 2, 199 % 3 != 0).
	std::string day, night;
	// The expected day and night blocks each drive bridge 0 and then bridge 1 in full.
	for (int n = 0; n < 2; n++) {
		std::string k = std::to_string(n);
		std::string tail = "ircut_ctrl_hold_current_on_" + k +
		                   "=1\nsleep 1\nircut_ctrl_hold_current_on_" + k + "=0\nircut_ctrl_h_" + k +
		                   "=0\nircut_ctrl_h_inv_" + k + "=0\n";
		day += "ircut_ctrl_h_" + k + "=1\nircut_ctrl_h_inv_" + k + "=0\n" + tail;
		night += "ircut_ctrl_h_" + k + "=0\nircut_ctrl_h_inv_" + k + "=1\n" + tail;
	}
	std::string text = pulses();
	std::string last;
	// Walks the log consuming whole blocks. FAIL returns from the test body, so an unmatched
	// position ends the loop rather than spinning.
	for (size_t at = 0; at < text.size();) {
		if (text.compare(at, day.size(), day) == 0)
			last = "day";
		else if (text.compare(at, night.size(), night) == 0)
			last = "night";
		else
			FAIL() << "a drive cut at " << at << " of:\n" << text;
		at += last == "day" ? day.size() : night.size();
	}
	EXPECT_EQ("day", last) << text;
	EXPECT_EQ(0, ircut_set(c0, 1));
	// After the threads, a further day leaves bridge 0's night pin low.
	EXPECT_EQ(0, simsoc_gpio_level("ircut_ctrl_h_inv_0"));
}

TEST_F(MultiBridgeTest, BridgeCountIsChecked)
{
	// Counts 1 through 4 are accepted; 0 and 5 are refused with an error naming the count.
	const std::pair<const char *, bool> cases[] = {{"0", false}, {"1", true}, {"4", true}, {"5", false}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.first);
		// Tearing down and setting up again gives each case a fresh configuration, log and set of
		// pins.
		TearDown();
		SetUp();
		section("ircut_multi_h_bridge", {{"wait_time", "10"}, {"nbr_of_bridges", c.first}});
		auto *made = static_cast<ircut *>(prodconf_ircut_multi_h_bridge_create(conf_, engine_, 0));
		EXPECT_EQ(c.second, made != nullptr);
		EXPECT_EQ(!c.second, log_.text(DEBUG_ERROR)
		                             .find(std::string("Illegal number of H bridges: ") + c.first +
		                                   "\n") != std::string::npos);
		// The filter was never added to the platform, so it is destroyed directly.
		if (made)
			ircut_destroy(made);
	}
}

TEST_F(IrcutTest, Stm32FileTakesOneByte)
{
	simsoc_stm32_add("/dev/stm32_ircut");
	section("ircut_mcu_stm32f030xx", {{"ircut_devname", "/dev/stm32_ircut"}});
	ircut *i = add(prodconf_ircut_mcu_stm32f030xx_create(conf_, engine_, 0));
	ASSERT_NE(nullptr, i);
	EXPECT_EQ(0, ircut_set(i, 1));
	// Unlike the generic device, the state the device reports equals the one requested.
	EXPECT_EQ(1, simsoc_ircut_state("/dev/stm32_ircut"));
	EXPECT_EQ(O_RDWR, simsoc_ircut_open_flags("/dev/stm32_ircut") & O_ACCMODE);
	// The device is opened read-write for each move and closed afterwards, leaving no descriptor
	// open.
	EXPECT_EQ(0, simsoc_ircut_open_count("/dev/stm32_ircut"));
	EXPECT_EQ(PLATFORM_OK, plat_->daynight_switch(plat_, 0, 0));
	EXPECT_EQ(0, simsoc_ircut_state("/dev/stm32_ircut"));
	// A failed write fails the move and keeps the state.
	simsoc_inject_failure("/dev/stm32_ircut", SIMSOC_OP_WRITE, EIO, 1);
	// A single failed write makes the set return -1 and keeps state 0. The test expects the close
	// message in the error log and the descriptor closed.
	EXPECT_EQ(-1, ircut_set(i, 1));
	EXPECT_EQ(0, i->state);
	EXPECT_NE(std::string::npos, log_.text(DEBUG_ERROR).find("Failed to close IR-cut filter : "));
	EXPECT_EQ(0, simsoc_ircut_open_count("/dev/stm32_ircut"));
	simsoc_inject_failure("/dev/stm32_ircut", SIMSOC_OP_OPEN, ENOENT, 1);
	// A failed open makes the platform switch fail with -4 and logs the device name.
	EXPECT_EQ(-4, plat_->daynight_switch(plat_, 1, 0));
	EXPECT_NE(std::string::npos, log_.text(DEBUG_ERROR).find("Failed open fd for '/dev/stm32_ircut' : "));
	simsoc_ircut_remove("/dev/stm32_ircut");
}

TEST_F(IrcutTest, SerialLinkNeedsItsLink)
{
	// With no serial link on the stream, creation fails with a warning.
	EXPECT_EQ(nullptr, prodconf_ircut_serial_link_create(conf_, engine_, 0));
	EXPECT_NE(std::string::npos, log_.text(DEBUG_WARNING)
	                                 .find("prodconf_ircut_serial_link_create called "
	                                       "before serial link is setup\n"));
	// A link whose library fills no IR-cut operation: the move fails and
	// the state stays.
	auto *link = static_cast<serial_link *>(calloc(1, sizeof(serial_link)));
	// The zeroed link is registered on stream 256, where the filter is then made.
	platform_add_serial_link(plat_, link, 256);
	ircut *i = add(prodconf_ircut_serial_link_create(conf_, engine_, 256), 256);
	ASSERT_NE(nullptr, i);
	EXPECT_EQ(25u, i->type);
	// The state is preset to day so the test can see the failed night switch leave it unchanged.
	i->state = 1;
	EXPECT_EQ(-4, plat_->daynight_switch(plat_, 0, 256));
	EXPECT_EQ(1, i->state);
	EXPECT_NE(std::string::npos, log_.text(DEBUG_ERROR).find("Failed to move IR cut filter: "));
	platform_remove_all_ircut(plat_, 256);
	// The filter is removed before the link it was made from.
	platform_remove_all_serial_link(plat_, 256);
}

int32_t q14(double v)
{
	// Rounds a positive voltage to Q14: 230.8 * 16384 = 3781427.2, and adding 0.5 then truncating
	// gives 3781427.
	return (int32_t)(v * 16384 + 0.5);
}

TEST(IrcutTb6613ftgVoltage, NearestTableEntry)
{
	const struct {
		double volts;
		int constant_current;
		uint32_t value;
	} cases[] = {{230.8, 0, 0xB1}, {230.8, 1, 0xF1}, {228.1, 0, 0xB0}, {228.6, 0, 0xB0},
	             {0.0, 0, 0x80},   {300.0, 0, 0xBF}, {400.0, 1, 0xFF}, {4.8, 0, 0x81}};
	// 228.1 V and 228.6 V both expect 0xB0, so a voltage between entries goes to a nearest entry.
	// 300 V and 400 V expect the highest value for their mode, so larger voltages clamp, and 0 V
	// expects the lowest.
	for (auto &c : cases)
		EXPECT_EQ(c.value, ircut_tb6613ftg_voltage_value(q14(c.volts), c.constant_current))
		    << c.volts;
}

#define TB_DEV "/dev/tb6613ftg_ircut"

class Tb6613ftgTest : public IrcutTest
{
      protected:
	void SetUp() override
	{
		IrcutTest::SetUp();
		simsoc_gpio_add("irpin", 0);
		// The filter pin is named in channel 0's constants, where the DC-mode filter looks for it.
		conf_->constants[0].ir_cut_filter_pin = g_strdup("irpin");
	}
	void TearDown() override
	{
		// Removed per test because each test adds its own motor device.
		simsoc_motor_remove(TB_DEV);
		IrcutTest::TearDown();
	}
	// use_hold decides whether a move ends by setting a hold voltage or by the short-brake
	// request, as the failure messages name them.
	void dc_section(bool use_hold)
	{
		section("ircut_tb6613ftg", {{"tb6613ftg_wait_time", "50"},
		                            {"tb6613ftg_dev", TB_DEV},
		                            {"tb6613ftg_data_pin", "data_pin_long"},
		                            {"tb6613ftg_clk_pin", "clk"},
		                            {"tb6613ftg_ld_pin", "ld"},
		                            {"tb6613ftg_pin_active_high", "false"},
		                            {"tb6613ftg_voltage", "230.8"},
		                            {"tb6613ftg_mck_pin", "mck_pin_x"},
		                            {"tb6613ftg_constant_current", "false"},
		                            {"tb6613ftg_hold_voltage", "100"},
		                            {"tb6613ftg_use_hold_current", use_hold ? "true" : "false"}});
	}
	std::string requests()
	{
		return take_text(simsoc_motor_requests(TB_DEV));
	}
};

TEST_F(Tb6613ftgTest, DcModeSetUpAndPulse)
{
	simsoc_tb6613ftg_add(TB_DEV, 0, 100, 0);
	dc_section(true);
	ircut *i = add(prodconf_ircut_tb6613ftg_create(conf_, engine_, 0));
	ASSERT_NE(nullptr, i);
	// Setup opens the device, passes the pin names cut to seven characters (data_pin_long arrives
	// as data_pi, mck_pin_x as mck_pin) and sets channels 8 and 10.
	EXPECT_EQ("open 0x2\nset_mck_pin mck_pin\nset_pins data_pi clk ld\nset_channel 8 0xb1\nset_channel "
	          "10 0xc0\n",
	          requests());
	// Cleared so only the move's requests and pulses are compared.
	simsoc_motor_clear_requests(TB_DEV);
	simsoc_log_clear();
	EXPECT_EQ(PLATFORM_OK,
	          plat_->daynight_switch(plat_, 1, 256)); // channel 0's filter whatever the stream
	// Removing the filter lets the move finish before the requests are read.
	platform_remove_all_ircut(plat_, 0);
	// Active low: day drives the filter pin low; 100 V is entry 21.
	EXPECT_EQ("set_channel 10 0x80\nset_channel 8 0xb1\nset_channel 8 0x95\n", requests());
	// The filter pin is set and held for the configured 50 ms wait.
	EXPECT_EQ("irpin=0\nsleep 50\n", pulses());

	// A fresh configuration drops both the section and the pin constant, so both are set again
	// before the second filter is made.
	prodconf_free(conf_);
	conf_ = prodconf_new();
	conf_->constants[0].ir_cut_filter_pin = g_strdup("irpin");
	dc_section(false);
	i = add(prodconf_ircut_tb6613ftg_create(conf_, engine_, 0));
	simsoc_motor_clear_requests(TB_DEV);
	EXPECT_EQ(PLATFORM_OK, plat_->daynight_switch(plat_, 0, 0));
	platform_remove_all_ircut(plat_, 0);
	// Without hold current the move ends by rewriting channel 10 instead of setting a hold
	// voltage, and night drives the active-low pin high.
	EXPECT_EQ("set_channel 10 0x80\nset_channel 10 0xc0\n", requests());
	EXPECT_EQ(1, simsoc_gpio_level("irpin"));
}

TEST_F(Tb6613ftgTest, DcModeWithoutDeviceKeepsTheSwitch)
{
	dc_section(false);
	EXPECT_EQ(nullptr, prodconf_ircut_tb6613ftg_create(conf_, engine_, 0));
	EXPECT_NE(std::string::npos,
	          log_.text(DEBUG_ERROR).find("ircut: Failed to open device " TB_DEV "\n"));
	EXPECT_NE(std::string::npos,
	          log_.text(DEBUG_ERROR).find("Failed to create ircut, continue anyway\n"));
	// The switch stays, but finds no filter of its own on channel 0.
	add(ircut_new());
	// A bare filter of default type, even on channel 0, makes the switch fail with -4.
	EXPECT_EQ(-4, plat_->daynight_switch(plat_, 1, 0));
	platform_remove_all_ircut(plat_, 0);
	// A filter of either TB6613FTG kind is its own.
	for (uint32_t type : {2u, 15u}) {
		ircut *i = add(ircut_new());
		i->type = type;
		i->set = [](ircut *, int) { return 0; };
		// With type 2 or 15 and a set that succeeds, the switch succeeds even though it is asked
		// for stream 512.
		EXPECT_EQ(PLATFORM_OK, plat_->daynight_switch(plat_, 1, 512)) << type;
		platform_remove_all_ircut(plat_, 0);
	}
}

TEST_F(Tb6613ftgTest, DcModeFailedRequestEndsTheMove)
{
	simsoc_tb6613ftg_add(TB_DEV, 0, 100, 0);
	const struct {
		bool use_hold;
		unsigned passing; // requests of the move that succeed first
		const char *sent;
		const char *message;
	} cases[] = {
	    {true, 0, "", "Failed to enable IR cut filter driver forward/reverse mode.\n"},
	    {true, 1, "set_channel 10 0x80\n", "Failed to set IR cut filter driver drive current.\n"},
	    {true, 2, "set_channel 10 0x80\nset_channel 8 0xb1\n",
	     "Failed to set IR cut filter hold voltage.\n"},
	    {false, 1, "set_channel 10 0x80\n", "Failed to set IR cut filter driver in short brake mode.\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.message);
		prodconf_free(conf_);
		conf_ = prodconf_new();
		conf_->constants[0].ir_cut_filter_pin = g_strdup("irpin");
		dc_section(c.use_hold);
		ircut *i = add(prodconf_ircut_tb6613ftg_create(conf_, engine_, 0));
		ASSERT_NE(nullptr, i);
		simsoc_motor_clear_requests(TB_DEV);
		// Lets passing requests through, then fails every later one with EIO.
		simsoc_motor_fail_after(TB_DEV, c.passing, EIO);
		log_.clear();
		// The set still returns 0; the failure shows only in the requests that went out and in the
		// error log.
		EXPECT_EQ(0, ircut_set(i, 1));
		platform_remove_all_ircut(plat_, 0);
		// The move stops at the first failed request, so the requests sent are exactly the ones
		// allowed to pass.
		EXPECT_EQ(c.sent, requests());
		EXPECT_NE(std::string::npos, log_.text(DEBUG_ERROR).find(c.message));
	}
}

class StepperTest : public Tb6613ftgTest
{
      protected:
	// Only the calibration interval and the timeout vary between the stepper tests.
	void stepper_section(const char *interval, const char *timeout_ms = "1000")
	{
		section("ircut_tb6613ftg_stepper",
		        {{"dev", TB_DEV},
		         {"steps_per_second", "500"},
		         {"steps", "200"},
		         {"calibration_steps", "300"},
		         {"calibration_backout", "20"},
		         {"calibration_enables_ircut", "true"},
		         {"calibration_interval", interval},
		         {"calibration_voltage_level", "voltage_level_0300"},
		         {"timeout_ms", timeout_ms},
		         {"motor_start_step", "5"},
		         {"motor_hold_voltage_level", "voltage_level_0075"},
		         {"motor_voltage_level", "voltage_level_0225"},
		         {"motor_exitation_mode", "exitation_mode_256_micro_steps"},
		         {"motor_divide_int_ck", "2"},
		         {"motor_pwm_turn_off", "pwm_turn_off_period_8"},
		         {"motor_fast_decay", "fast_decay_1"}});
	}
	// The filter travels between stops 0 (night) and 220 (day).
	ircut *make(const char *interval, const char *timeout_ms = "1000")
	{
		simsoc_tb6613ftg_add(TB_DEV, 0, 220, 100);
		stepper_section(interval, timeout_ms);
		ircut *i = add(prodconf_ircut_tb6613ftg_stepper_create(conf_, engine_, 0));
		// Setup requests are cleared so the tests compare only moves.
		simsoc_motor_clear_requests(TB_DEV);
		return i;
	}
};

// A calibration as the device receives it: a 300-step move, three 16-step moves, then 20 steps
// back, each move preceded by its voltages.
const char *const calibration = "set_voltages 0 3\nmove 500 300\n"
                                "set_voltages 0 2\nmove 500 16\n"
                                "set_voltages 0 2\nmove 500 16\n"
                                "set_voltages 0 2\nmove 500 16\n"
                                "set_voltages 0 2\nmove 500 -20\n";

TEST_F(StepperTest, SetUpRequests)
{
	simsoc_tb6613ftg_add(TB_DEV, 0, 220, 100);
	stepper_section("5");
	ircut *i = add(prodconf_ircut_tb6613ftg_stepper_create(conf_, engine_, 0));
	ASSERT_NE(nullptr, i);
	// Stepper filters carry type 15.
	EXPECT_EQ(15u, i->type);
	// The pin block goes out zeroed: the settings name no pins.
	EXPECT_EQ("open 0x2\nset_pins   \nconfig 0 0 0 0 1 2 3 1\nstart 5 0 2\n", requests());
	// One ioctl failure during setup makes creation fail and log.
	simsoc_inject_failure(TB_DEV, SIMSOC_OP_IOCTL, EIO, 1);
	EXPECT_EQ(nullptr, prodconf_ircut_tb6613ftg_stepper_create(conf_, engine_, 0));
	EXPECT_NE(std::string::npos,
	          log_.text(DEBUG_ERROR).find("Failed to init tb6613ftg_stepper IR cut filter driver.\n"));
}

TEST_F(StepperTest, CalibratesFirstAndAfterTheInterval)
{
	// With interval 2, the first move calibrates, and the next calibration comes after two moves.
	ircut *i = make("2");
	ASSERT_NE(nullptr, i);
	// Day: calibration leaves the filter at day, so nothing more moves.
	EXPECT_EQ(PLATFORM_OK, plat_->daynight_switch(plat_, 1, 0));
	EXPECT_EQ(0, ircut_set(i, 1)); // unchanged: nothing
	EXPECT_EQ(0, ircut_set(i, 0));
	EXPECT_EQ(0, ircut_set(i, 1));
	EXPECT_EQ(0, ircut_set(i, 0)); // two moves since: calibrates again
	platform_remove_all_ircut(plat_, 0);
	std::string move = "set_voltages 0 2\nmove 500 ";
	EXPECT_EQ(std::string(calibration) + move + "-200\n" + move + "200\n" + calibration + move + "-200\n",
	          requests());
	// 100 + 300 stalls at 220, back 20 to 200, then -200, +200, calibrate
	// again to 200, and -200.
	EXPECT_EQ(0, simsoc_motor_position(TB_DEV));
}

TEST_F(StepperTest, StuckDriverTimesOutAndCalibratesNext)
{
	ircut *i = make("10", "300");
	ASSERT_NE(nullptr, i);
	// Zero steps per poll means the motor never progresses, so the 300 ms timeout runs out.
	simsoc_motor_set_step_per_query(TB_DEV, 0);
	simsoc_log_clear();
	EXPECT_EQ(0, ircut_set(i, 0));
	platform_remove_all_ircut(plat_, 0);
	EXPECT_NE(std::string::npos,
	          log_.text(DEBUG_ERROR).find("Timeout while waiting for IR cut movement to finish.\n"));
	// 300 / 100 + 1 polls, each after its wait.
	EXPECT_EQ("sleep 100\nsleep 100\nsleep 100\nsleep 100\n", pulses());
	// Only the first calibration move goes out before the timeout ends the job.
	EXPECT_EQ("set_voltages 0 3\nmove 500 300\n", requests());

	// A failed job leaves the position unknown: the next set calibrates
	// (the voltages fail and go on, the move fails).
	i = make("10");
	simsoc_inject_failure(TB_DEV, SIMSOC_OP_IOCTL, EIO, 2);
	EXPECT_EQ(0, ircut_set(i, 1));
	EXPECT_EQ(0, ircut_set(i, 0));
	platform_remove_all_ircut(plat_, 0);
	EXPECT_EQ(std::string(calibration) + "set_voltages 0 2\nmove 500 -200\n", requests());
	// Calibrating to 200 and then moving -200 leaves the motor at 0.
	EXPECT_EQ(0, simsoc_motor_position(TB_DEV));
}

TEST_F(StepperTest, CountsDownPerPoll)
{
	ircut *i = make("10", "1000");
	// 100 steps per poll sets how many polls each move takes.
	simsoc_motor_set_step_per_query(TB_DEV, 100);
	simsoc_log_clear();
	EXPECT_EQ(0, ircut_set(i, 1));
	platform_remove_all_ircut(plat_, 0);
	// 300: three polls; 16: one each; 20: one.
	EXPECT_EQ(7u, lines_with(pulses(), "sleep 100").size());
	// The calibration leaves the filter at day, position 200, with no further move.
	EXPECT_EQ(200, simsoc_motor_position(TB_DEV));
}

} // namespace
