// The iris object's wrappers, tables, state parameters and detection, and
// the DC iris.

#include <gtest/gtest.h>
#include <simsoc_gpio.h>

#include "core/prodconf_modules.h"
#include "optics/iris.h"
#include "optics_fixture.h"

namespace
{

// Parameter ids that the state tests read back through param(), always at instance 0.
enum { PARAM_DCIRIS = 60, PARAM_POSITIONABLE = 61, PARAM_IRIS_STATE = 82 };

// Returns -100 when param_get_int fails, so an expectation of -100 means the parameter could not
// be read at all.
int32_t param(uint32_t id)
{
	int32_t v = -1;
	if (param_get_int(id, 0, &v) != 0)
		return -100;
	return v;
}

// Call counter shared by count_slot and failing_calibrate; each test zeroes it before the call it
// checks.
int slot_calls;
// Returns the count after incrementing it, so the first call after a reset gives 1. That is the
// value the is_moving wrapper passes back once a platform is attached.
int count_slot(struct iris *)
{
	return ++slot_calls;
}
// Counts the call like count_slot but reports failure with -1, so a pending calibration must stay
// pending.
int failing_calibrate(struct iris *)
{
	slot_calls++;
	return -1;
}
// Minimal slots that let the temperature-status path run: the position reads 0 and the status
// setter does nothing.
int32_t position_slot(struct iris *)
{
	return 0;
}
void temperature_slot(struct iris *, int) {}

class IrisTest : public OpticsTest
{
};

TEST_F(IrisTest, WrappersNeedObjectPlatformAndSlot)
{
	// A null object is refused with -2.
	EXPECT_EQ(-2, iris_move_to(nullptr, 3));
	struct iris *i = iris_new();
	// A fresh iris has no device (-1), and its first hook already answers -1.
	EXPECT_EQ(-1, i->device);
	EXPECT_EQ(-1, i->hooks[0](i));
	// Never added to a platform: nothing is called.
	i->is_moving = count_slot;
	slot_calls = 0;
	// Without a platform the wrapper returns -2 and never calls the assigned slot, which the
	// unchanged counter shows.
	EXPECT_EQ(-2, iris_is_moving(i));
	EXPECT_EQ(0, slot_calls);
	iris_add_platform(i, plat_);
	EXPECT_EQ(1, iris_is_moving(i));
	// None of these slots are assigned, so every wrapper returns -2 even with a platform attached.
	const int results[] = {iris_move_to(i, 1),
	                       iris_move_rel(i, 1, 2, 0),
	                       iris_get_position(i),
	                       iris_go_home(i),
	                       iris_set_reset_needed(i),
	                       iris_spare_one(i, 1),
	                       iris_spare_none(i),
	                       iris_calibrate(i),
	                       iris_get_temperature_sensor_id(i),
	                       iris_read_sensor(i),
	                       iris_set_temperature_status(i, 0)};
	for (int r : results)
		EXPECT_EQ(-2, r);
	int status = 0;
	// The temperature getters report the missing slot through status (-2) and return -16384 as the
	// value.
	EXPECT_EQ(-16384, iris_get_lowest_operating_temperature(i, &status));
	EXPECT_EQ(-2, status);
	status = 0;
	EXPECT_EQ(-16384, iris_get_lowest_startup_temperature(i, &status));
	EXPECT_EQ(-2, status);
	// These two return 0 rather than -2 when their slot is missing.
	EXPECT_EQ(0, iris_hall_calibrated(i));
	EXPECT_EQ(0, iris_update_position(i, 1, 0));
	EXPECT_NE(std::string::npos,
	          log_.text(DEBUG_WARNING).find("iris_hall_calibrated: Got null iris object.\n"));
	iris_destroy(i);
}

TEST_F(IrisTest, BackInRangeCalibratesWhenPending)
{
	struct iris *i = iris_new();
	iris_add_platform(i, plat_);
	i->set_temperature_status = temperature_slot;
	i->get_position = position_slot;
	i->calibrate = failing_calibrate;
	i->calibration_pending = 1;
	slot_calls = 0;
	// Status 1 counts as out of range, so calibration is not attempted even though one is pending.
	EXPECT_EQ(0, iris_set_temperature_status(i, 1));
	EXPECT_EQ(0, slot_calls); // still out of range
	// Coming back in range (0) with a calibration pending calls the calibrate slot exactly once.
	EXPECT_EQ(0, iris_set_temperature_status(i, 0));
	EXPECT_EQ(1, slot_calls);
	// A failed calibration keeps the request pending and logs a warning, so the next in-range
	// report tries again.
	EXPECT_EQ(1, i->calibration_pending);
	EXPECT_NE(std::string::npos, log_.text(DEBUG_WARNING).find("P-iris: failed to calibrate\n"));
	i->calibrate = count_slot;
	// The retry, now with a slot that succeeds, clears the pending flag.
	EXPECT_EQ(0, iris_set_temperature_status(i, 0));
	EXPECT_EQ(0, i->calibration_pending);
	iris_destroy(i);
}

TEST_F(IrisTest, PercentToFNumberFromTheLimits)
{
	struct iris *i = iris_new();
	// Without parameter 62 the conversion cannot start; it returns 0 and names the missing
	// minimum.
	EXPECT_EQ(0, iris_percent_to_F_number_for_stream(i, 50, 0));
	EXPECT_NE(std::string::npos, log_.text(DEBUG_ERROR)
	                                 .find("iris_percent_to_F_number_for_stream: Failed to get parameter "
	                                       "parid_dciris_min_F\n"));
	ASSERT_EQ(0, param_set_int(62, 0, 140));
	ASSERT_EQ(0, param_set_int(64, 0, 400));
	// With 62 and 64 written but 63 still missing, the log names the maximum instead.
	EXPECT_EQ(0, iris_percent_to_F_number_for_stream(i, 50, 0));
	EXPECT_NE(std::string::npos, log_.text(DEBUG_ERROR).find("parid_dciris_max_F\n"));
	ASSERT_EQ(0, param_set_int(63, 0, 1600));
	// The parameters hold F times 100, and results come as F times 16384. The curve runs linearly
	// from parameter 62 at 0% to 64 at 50% and on to 63 at 100%. At 0%, 1.4 x 16384 = 22937.6
	// rounds to 22938. At 75% the value is halfway from 400 to 1600, which is 1000, so the result
	// is 10 x 16384.
	const struct {
		int percent;
		int32_t F;
	} cases[] = {{0, 22938}, {50, 4 * 16384}, {75, 10 * 16384}, {100, 16 * 16384}};
	for (auto &c : cases)
		EXPECT_EQ(c.F, iris_percent_to_F_number_for_stream(i, c.percent, 0)) << c.percent;
	EXPECT_EQ(0, iris_percent_to_F_number_for_stream(nullptr, 50, 0));
	iris_destroy(i);
}

TEST_F(IrisTest, NearestTablePositionTakesTheLowerOnATie)
{
	struct iris *i = iris_new();
	// Without a table there is no position to find, so the result is -2.
	EXPECT_EQ(-2, iris_position_for_F_number(i, 100));
	int32_t F[] = {100, 200, 400, 800};
	// Both tables point at one local array; they are reset to null before iris_destroy so the
	// object holds no pointer into this stack frame.
	i->F_table = F;
	i->aperture_table = F;
	i->max_position = 3;
	i->table_length = 4;
	// The nearest F value wins, and an exact tie goes to the lower position. 150 is 50 from both
	// 100 and 200 and gives 0, while 151 gives 1. 700 is 100 from 800 and 300 from 400, so it
	// gives 3. Values past either end clamp to 0 or max_position.
	const struct {
		int32_t F;
		int32_t position;
	} cases[] = {{0, 0}, {150, 0}, {151, 1}, {300, 1}, {301, 2}, {600, 2}, {700, 3}, {5000, 3}};
	for (auto &c : cases)
		EXPECT_EQ(c.position, iris_position_for_F_number(i, c.F)) << c.F;
	EXPECT_EQ(3, iris_get_max_pos(i));
	EXPECT_EQ(400, iris_F_number_at_position(i, 2));
	i->F_table = nullptr;
	i->aperture_table = nullptr;
	iris_destroy(i);
}

TEST_F(IrisTest, PercentagesAroundTheBestPosition)
{
	struct iris *i = iris_new();
	// Position 26 is the 50% point, and the two halves scale separately.
	i->best_position = 26;
	i->max_position = 254;
	// Below the best position, percent = position x 50 / 26, truncated: 25 gives 48.07, so 48.
	// Above it, percent = 50 + (position - 26) x 50 / 228: 140 gives 75. Positions outside
	// 0..max_position give -2.
	const struct {
		int32_t position, percent;
	} to_percent[] = {{0, 0}, {13, 25}, {25, 48}, {26, 50}, {140, 75}, {254, 100}, {-1, -2}, {255, -2}};
	for (auto &c : to_percent)
		EXPECT_EQ(c.percent, iris_position_to_percent(i, c.position)) << c.position;
	// The inverse uses the same two halves: 75% gives 26 + 25 x 228 / 50 = 140. Percentages
	// outside 0..100 give -2.
	const struct {
		int32_t percent, position;
	} to_position[] = {{0, 0}, {25, 13}, {50, 26}, {75, 140}, {100, 254}, {-1, -2}, {101, -2}};
	for (auto &c : to_position)
		EXPECT_EQ(c.position, iris_percent_to_position(i, c.percent)) << c.percent;
	EXPECT_EQ(36864, iris_ratio_squared(3, 2)); // 1.5 squared is 2.25
	// The result is (a/b) squared, scaled by 16384, so a quarter is 4096.
	EXPECT_EQ(4096, iris_ratio_squared(1, 2));
	iris_destroy(i);
}

TEST_F(IrisTest, StateParameters)
{
	iris_set_positionable_param(0);
	EXPECT_EQ(-100, param(PARAM_POSITIONABLE));
	iris_set_positionable_param(1);
	EXPECT_EQ(1, param(PARAM_POSITIONABLE));
	// Arguments (1, 0) set the DC iris flag to 1 and the iris state to 2; (0, 1) then moves the
	// state to 1.
	iris_set_state_params(1, 0);
	EXPECT_EQ(1, param(PARAM_DCIRIS));
	EXPECT_EQ(2, param(PARAM_IRIS_STATE));
	iris_set_state_params(0, 1);
	EXPECT_EQ(1, param(PARAM_IRIS_STATE));
}

int gpio_calls;
int fail_on_call;
// Forwards to the sysfs write except on call number fail_on_call, which returns -4. A value of 0
// never matches because the count starts at 1.
int counting_gpio_set(struct platform *p, const char *pin, int value)
{
	if (++gpio_calls == fail_on_call)
		return -4;
	return platform_gpio_write_sysfs(p, pin, value);
}

class IrisDetectTest : public OpticsTest
{
      protected:
	void SetUp() override
	{
		OpticsTest::SetUp();
		prodconf_register_modules(conf_);
		for (const char *pin : {"sa", "sb", "da", "db"})
			simsoc_gpio_add(pin, 0);
		// Maps the select and detect roles to the four simulated pins and gives the module name
		// used when a stepper iris is found.
		section("iris_detection", {{"sel_a_pin", "sa"},
		                           {"sel_b_pin", "sb"},
		                           {"det_a_pin", "da"},
		                           {"det_b_pin", "db"},
		                           {"stepper_iris", "iris_stepper_pcc"}});
		gpio_calls = 0;
		fail_on_call = 0;
	}
	std::string selected()
	{
		// Only the first selected module of slot 0 is compared; an empty list reads as "".
		GList *l = conf_->selected_modules[0];
		return l ? static_cast<const char *>(l->data) : "";
	}
};

TEST_F(IrisDetectTest, PinsAndTypeIdDecide)
{
	// Every run first writes sa=0, sb=1, then reads da and db. Both low means shorted outputs:
	// result 0, no select. A 0/1 reading is a DC iris: result 1, select sa=0 sb=0, module iris_dc.
	// A 1/0 reading is a stepper: result 3, sa=1 sb=0, the module named by stepper_iris. Both high
	// depends on the type id: "10" gives 7 with no select write, and "1000" gives 6 with sa=1 sb=1
	// and no module.
	const struct {
		int det_a, det_b;
		const char *type_id;
		int result;
		const char *writes;
		const char *module;
		const char *message;
	} cases[] = {
	    {0, 0, "1000", 0, "sa=0\nsb=1\n", "", "Iris outputs shorted\n"},
	    {0, 1, "1000", 1, "sa=0\nsb=1\nsa=0\nsb=0\n", "iris_dc", "Detected a DC iris\n"},
	    {1, 0, "1000", 3, "sa=0\nsb=1\nsa=1\nsb=0\n", "iris_stepper_pcc", "Detected a stepper iris\n"},
	    {1, 1, "10", 7, "sa=0\nsb=1\n", "", "Iris not present, manual iris assumed\n"},
	    {1, 1, "1000", 6, "sa=0\nsb=1\nsa=1\nsb=1\n", "", "Detected a e-KT lens\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.message);
		write_file("var/lib/soloff/type_id", c.type_id);
		simsoc_gpio_clear_writes();
		// Clears the previous case's selection and log so each case is judged on its own.
		g_list_free_full(conf_->selected_modules[0], g_free);
		conf_->selected_modules[0] = nullptr;
		log_.clear();
		simsoc_gpio_set_input("da", c.det_a);
		simsoc_gpio_set_input("db", c.det_b);
		EXPECT_EQ(c.result, iris_detect(conf_, engine_, 0));
		EXPECT_EQ(c.writes, take_text(simsoc_gpio_writes()));
		EXPECT_EQ(c.module, selected());
		EXPECT_NE(std::string::npos, log_.text().find(c.message));
	}
	EXPECT_EQ(1, param(PARAM_IRIS_STATE)); // the manual iris: noautomatic
}

TEST_F(IrisDetectTest, FailuresGiveUnknownOrSelectNothing)
{
	simsoc_gpio_set_input("da", 0);
	simsoc_gpio_set_input("db", 1);
	// A failing select write: the result stands, no module is chosen.
	plat_->gpio_set = counting_gpio_set;
	// Calls 1 and 2 are the detect-mode writes, so call 3 is the first select write; the DC result
	// 1 still comes back but nothing is selected.
	fail_on_call = 3;
	EXPECT_EQ(1, iris_detect(conf_, engine_, 0));
	EXPECT_EQ("", selected());
	// A failing detect-mode write ends detection quietly.
	gpio_calls = 0;
	fail_on_call = 1;
	EXPECT_EQ(0, iris_detect(conf_, engine_, 0));
	// A detection pin that cannot be read.
	plat_->gpio_set = nullptr;
	// Re-creating the pins without db makes the detection read fail, which returns 0 and logs an
	// error.
	simsoc_gpio_reset();
	for (const char *pin : {"sa", "sb", "da"})
		simsoc_gpio_add(pin, 0);
	EXPECT_EQ(0, iris_detect(conf_, engine_, 0));
	EXPECT_NE(std::string::npos,
	          log_.text(DEBUG_ERROR).find("iris_detect: Failed to detect iris mode\n"));
}

TEST_F(IrisTest, DcIrisStateAndItsOneOperation)
{
	// Without the iris manager the type id is not consulted.
	write_file("var/lib/soloff/type_id", "200");
	// The DC constructor reports type 1, no automatic mode, state 0, the DC iris flag set and no
	// positionable parameter.
	struct iris *i = static_cast<struct iris *>(prodconf_iris_dc_create(conf_, engine_, 0));
	ASSERT_NE(nullptr, i);
	EXPECT_EQ(1u, i->type);
	EXPECT_EQ(0, i->automatic);
	EXPECT_EQ(0, param(PARAM_IRIS_STATE));
	EXPECT_EQ(1, param(PARAM_DCIRIS));
	EXPECT_EQ(-100, param(PARAM_POSITIONABLE));
	iris_add_platform(i, plat_);
	EXPECT_EQ(-255, iris_move_to(i, 50)); // the platform sends the empty request
	EXPECT_EQ(-2, iris_get_position(i));
	EXPECT_EQ(-2, iris_go_home(i));
	EXPECT_EQ(-2, iris_is_moving(i));
	iris_destroy(i);

	// With the manager flag file present the type id is checked. 200 is outside the DC range, so
	// the state becomes 2 and an error is logged; 199 is inside and gives 0.
	write_file("var/lib/soloff/irismgr", "1");
	i = iris_dc_new();
	ASSERT_NE(nullptr, i);
	EXPECT_EQ(2, param(PARAM_IRIS_STATE));
	EXPECT_NE(
	    std::string::npos,
	    log_.text(DEBUG_ERROR).find("Detected DC iris connected but iris TypeID 200 is not a DC iris\n"));
	iris_destroy(i);
	write_file("var/lib/soloff/type_id", "199");
	i = iris_dc_new();
	EXPECT_EQ(0, param(PARAM_IRIS_STATE));
	iris_destroy(i);
}

// With two positions the search still chooses between them; with one there
// is only position 0.
TEST_F(IrisTest, NearestPositionOfShortTables)
{
	struct iris *i = iris_new();
	int32_t F[] = {100, 200};
	i->F_table = F;
	i->aperture_table = F;
	i->table_length = 2;
	// With max_position 1 the tie at 150 still goes to 0 and 151 to 1. With max_position 0 every F
	// maps to 0, since no other position is allowed.
	const struct {
		int32_t max_position, F, position;
	} cases[] = {{1, 100, 0}, {1, 150, 0}, {1, 151, 1}, {1, 900, 1}, {0, 900, 0}};
	for (auto &c : cases) {
		i->max_position = c.max_position;
		EXPECT_EQ(c.position, iris_position_for_F_number(i, c.F)) << c.max_position << " " << c.F;
	}
	i->F_table = nullptr;
	i->aperture_table = nullptr;
	iris_destroy(i);
}

// The DC iris accepts the type ids 100..199 while the iris manager runs.
TEST_F(IrisTest, DcIrisTypeIdRange)
{
	write_file("var/lib/soloff/irismgr", "1");
	// 99 and 200 fall outside the range and give state 2; the two ends, 100 and 199, give 0.
	const std::pair<const char *, int32_t> cases[] = {{"99", 2}, {"100", 0}, {"199", 0}, {"200", 2}};
	for (auto &c : cases) {
		write_file("var/lib/soloff/type_id", c.first);
		struct iris *i = iris_dc_new();
		ASSERT_NE(nullptr, i);
		EXPECT_EQ(c.second, param(PARAM_IRIS_STATE)) << c.first;
		iris_destroy(i);
	}
}
} // namespace
