// Stepper P-irises on the simulated 'E' motor driver, with their data from
// the iris data library's files.

#include <errno.h>
#include <gtest/gtest.h>
#include <simsoc_motor.h>

#include <algorithm>

#include "optics/iris.h"
#include "optics/iris_stepper.h"
#include "optics_fixture.h"

namespace
{

// Tests the stepper P-iris on a simulated motor driver device, with its data files written into a
// simulated file tree under a type id directory. SetUp writes the type id and version range,
// writes one valid data file and registers the motor. It also fills the driver settings that
// make() hands first to the actuator constructor and then to iris_stepper_create. requests()
// drains the motor's request log, so each expectation sees only the requests made since the last
// drain. The tests cover calibration and backlash arithmetic, refused and failed moves, data file
// and type id choice, select pin detection, and both configuration modules.
#define MOTOR "/dev/iris_motor0"
// Parameter ids read through param(); the iris state parameter is checked after failed creation
// and after detection.
enum { PARAM_IRIS_STATE = 82, PARAM_APERTURE_OPEN = 79 };

// An ascending table of n entries from first by step.
std::string table(int n, double first, double step)
{
	// Each value goes through std::to_string, so table(3, 1.4, 0.1) gives
	// "1.400000;1.500000;1.600000", with no separator before the first entry.
	std::string out;
	for (int i = 0; i < n; i++)
		out += (i ? ";" : "") + std::to_string(first + step * i);
	return out;
}

class PirisTest : public OpticsTest
{
      protected:
	void SetUp() override
	{
		OpticsTest::SetUp();
		// The type id picks the data directory files/2000 that data_file writes into.
		write_file("var/lib/soloff/type_id", "2000");
		// The accepted version range that DataFileChoice checks against; file "a", with version
		// 2;3, lies inside it.
		write_file("var/lib/soloff/range", "2 0 2 3");
		// The default data file, with open F 1.4: 1.4 x 16384 = 22937.6, which the iris reports as
		// open_F 22938.
		data_file("a", "2;3", "2;1", 1.4);
		simsoc_iris_motor_add(MOTOR, 400, 1, 7, 150);
		// Zeroing first leaves every field not set below at 0, for example
		// temperature_out_of_range and the lower temperature limits.
		settings_ = {};
		settings_.tb6613ftg_dev = (char *)MOTOR;
		settings_.tb6613ftg_data_pin = (char *)"data";
		settings_.tb6613ftg_clk_pin = (char *)"clk";
		settings_.tb6613ftg_ld_pin = (char *)"latch";
		// The request log shows this pin as "pwm_a_l", so the name reaches the driver cut short.
		settings_.tb6613ftg_pwm_a_pin = (char *)"pwm_a_long";
		settings_.tb6613ftg_pwm_b_pin = (char *)"pwm_b";
		// Empty select and detect pins; the tests that detect or set a mode put real pin names
		// here.
		settings_.tb6613ftg_sel_a_pin = (char *)"";
		settings_.tb6613ftg_sel_b_pin = (char *)"";
		settings_.tb6613ftg_det_a_pin = (char *)"";
		settings_.tb6613ftg_det_b_pin = (char *)"";
		// Direction 1 opens: the calibration drives "move 1" towards the open stop at the fast
		// speed 300, and positioning moves use the normal speed 100.
		settings_.tb6613ftg_open_dir = 1;
		settings_.tb6613ftg_speed_normal = 100;
		settings_.tb6613ftg_speed_fast = 300;
		// Backout plus backlash gives the 17 steps of each calibration's move back, 10 + 7; the
		// 318 step opening run is (10 + 255) x 1.2.
		settings_.tb6613ftg_backout_steps = 10;
		settings_.tb6613ftg_backlash = 7;
		settings_.tb6613ftg_temperature_sensor_id = 3;
	}
	void TearDown() override
	{
		// Removes the motor added in SetUp, after each test has destroyed its iris.
		simsoc_motor_remove(MOTOR);
		OpticsTest::TearDown();
	}
	// A data file of 255 positions whose F-numbers start at open_F.
	void data_file(const char *name, const char *version, const char *revision, double open_F,
	               const std::string &more_values = "")
	{
		// A name such as "../4999/a" lands in another type id's directory. The F table of 255
		// entries puts best_F 4.0 at position 26 when open_F is 1.4, and more_values is appended
		// to the [values] section.
		write_file(std::string("var/lib/soloff/files/2000/") + name,
		           std::string("[header]\nversion=") + version + "\nrevision=" + revision +
		               "\n[tables]\nF=" + table(255, open_F, 0.1) + "\nA=" + table(255, 1.0, 0.5) +
		               "\n[values]\nopen_F=" + std::to_string(open_F) +
		               "\nbest_F=4.0\ndiffraction_F=11\n" + more_values);
	}
	struct iris *make()
	{
		iris_stepper_actuator *act = iris_stepper_actuator_tb6613ftg_create(&settings_);
		// A failed actuator never reaches iris_stepper_create.
		if (!act)
			return nullptr;
		struct iris *i = iris_stepper_create(engine_, act);
		if (!i) {
			// A refused iris leaves the actuator with the caller, so it is destroyed here; on
			// success it stays with the iris, whose destruction sends the final "stop".
			act->destroy(act);
			return nullptr;
		}
		iris_add_platform(i, plat_);
		return i;
	}
	std::string requests()
	{
		// Clearing after reading makes each call return only the requests made since the previous
		// call.
		std::string r = take_text(simsoc_motor_requests(MOTOR));
		simsoc_motor_clear_requests(MOTOR);
		return r;
	}
	int32_t param(uint32_t id)
	{
		// Starts at -100, a value no test expects.
		int32_t v = -100;
		param_get_int(id, 0, &v);
		return v;
	}
	iris_tb6613ftg_settings settings_;
};

TEST_F(PirisTest, CalibratesAgainstTheOpenStopAndBacksOut)
{
	struct iris *i = make();
	ASSERT_NE(nullptr, i);
	EXPECT_EQ(3u, i->type);
	// Positions run 0..254 over a table of 255 entries.
	EXPECT_EQ(254, i->max_position);
	EXPECT_EQ(255, i->table_length);
	EXPECT_EQ(22938, i->open_F);
	EXPECT_EQ(26, i->best_position); // 1.4 + 26 x 0.1 = 4.0
	EXPECT_EQ(1, i->automatic);
	EXPECT_EQ(0, param(PARAM_IRIS_STATE));
	// A move waits for the calibration, which holds the actuator.
	EXPECT_EQ(0, iris_move_to(i, 50));
	EXPECT_EQ(50, iris_get_position(i));
	// Creation opens the device, stops it and configures it; the calibration then runs to the open
	// stop and backs out, before the move to 50 at the normal speed.
	EXPECT_EQ("open 0x0\nstop\nserial_config data clk latch\nmotor_config pwm_a_l pwm_b\n"
	          "move 1 318 300\nmove 0 17 300\nmove 0 50 100\n",
	          requests());
	EXPECT_EQ(60, simsoc_motor_position(MOTOR)); // backout 10 plus 50
	// A reversal sends the backlash too, and both sides agree again.
	EXPECT_EQ(0, iris_move_to(i, 20));
	// Going from 50 to 20 reverses direction, so 30 steps plus the backlash of 7 are sent.
	EXPECT_EQ("move 1 37 100\n", requests());
	EXPECT_EQ(20, iris_get_position(i));
	// Position 20 lies 10 backout steps past the stop.
	EXPECT_EQ(30, simsoc_motor_position(MOTOR));
	EXPECT_EQ(-1, iris_move_to(i, 20));        // already there
	// The move continues in direction 1, so no backlash is added, only 20 steps; the last argument
	// 1 picks the fast speed 300.
	EXPECT_EQ(0, iris_move_rel(i, 0, 500, 1)); // clamped to position 0
	EXPECT_EQ("move 1 20 300\n", requests());
	EXPECT_EQ(0, iris_get_position(i));
	// Position 0 is the backout position, 10 steps from the open stop.
	EXPECT_EQ(10, simsoc_motor_position(MOTOR));
	iris_destroy(i);
	// Destruction stops the motor.
	EXPECT_EQ("stop\n", requests());
}

TEST_F(PirisTest, PositionDuringAMoveAndRefusedMoves)
{
	struct iris *i = make();
	ASSERT_NE(nullptr, i);
	EXPECT_EQ(0, iris_move_to(i, 20));
	// From here each position query lets the simulated motor run only 10 steps.
	simsoc_motor_set_step_per_query(MOTOR, 10);
	EXPECT_EQ(0, iris_move_to(i, 100));
	// Two queries of ten steps: 60 still to go towards 100.
	EXPECT_EQ(40, iris_get_position(i));
	// An unbounded step count lets the next query finish the move.
	simsoc_motor_set_step_per_query(MOTOR, UINT32_MAX);
	EXPECT_EQ(100, iris_get_position(i));
	requests();

	// Out of range: nothing moves, and the answer is not an error.
	EXPECT_EQ(0, iris_set_temperature_status(i, 1));
	EXPECT_EQ(1, i->get_temperature_status(i));
	// A refused move still answers 0 and only logs a warning, and no request reaches the motor.
	EXPECT_EQ(0, iris_move_rel(i, 1, 5, 0));
	EXPECT_EQ("", requests());
	EXPECT_NE(
	    std::string::npos,
	    log_.text(DEBUG_WARNING)
	        .find("tb_iris_move_rel: temperature is out of operating limit. P-iris will not move.\n"));
	EXPECT_EQ(0, iris_set_temperature_status(i, 0));

	// A failed move keeps the position and direction the iris had.
	int32_t before = i->position;
	uint32_t direction = i->last_direction;
	// One failing ioctl makes the next move fail.
	simsoc_inject_failure(MOTOR, SIMSOC_OP_IOCTL, EIO, 1);
	EXPECT_EQ(-1, iris_move_to(i, 3));
	EXPECT_EQ(before, i->position);
	EXPECT_EQ(direction, i->last_direction);
	int status = 0;
	// The sensor id comes straight from the settings.
	EXPECT_EQ(3, iris_get_temperature_sensor_id(i));
	// The lower stop limit was left 0 by the zeroed settings, so 0 comes back with status 1; the
	// pcc iris, which has no figures of its own, answers -16384 with status -2.
	EXPECT_EQ(0, iris_get_lowest_operating_temperature(i, &status));
	EXPECT_EQ(1, status);
	iris_destroy(i);
}

TEST_F(PirisTest, OutOfRangeAtCreationPutsCalibrationOff)
{
	settings_.tb6613ftg_temperature_out_of_range = 1;
	struct iris *i = make();
	ASSERT_NE(nullptr, i);
	// An out of range temperature at creation leaves the calibration pending instead of running
	// it.
	EXPECT_EQ(1, i->calibration_pending);
	EXPECT_EQ(0, iris_set_temperature_status(i, 0));
	// Clearing the status also clears the pending calibration, so the next move runs the full
	// calibration first.
	EXPECT_EQ(0, i->calibration_pending);
	EXPECT_EQ(0, iris_move_to(i, 5));
	EXPECT_EQ("open 0x0\nstop\nserial_config data clk latch\nmotor_config pwm_a_l pwm_b\n"
	          "move 1 318 300\nmove 0 17 300\nmove 0 5 100\n",
	          requests());
	iris_destroy(i);
}

TEST_F(PirisTest, DataFileChoice)
{
	// Of the files in range, c's revision 2;3 beats a's 2;1, and d's equal revision does not
	// replace it.
	data_file("b", "2;4", "9;9", 1.0);                                  // a minor version above the range
	data_file("c", "2;0", "2;3", 1.2);                                  // the highest accepted revision
	data_file("d", "2;3", "2;3", 1.3);                                  // not strictly higher
	write_file("var/lib/soloff/files/2000/e", "[header]\nversion=2\n"); // not valid
	struct iris *i = make();
	ASSERT_NE(nullptr, i);
	// 1.2 x 16384 = 19660.8, rounded to 19661.
	EXPECT_EQ(19661, i->open_F); // 1.2
	iris_destroy(i);
}

TEST_F(PirisTest, TypeIdsAndMissingData)
{
	write_file("var/lib/soloff/type_id", "4999");
	// The data goes to files/4999, next to the default type's directory.
	data_file("../4999/a", "2;3", "2;1", 1.4);
	struct iris *i = make();
	ASSERT_NE(nullptr, i); // a P-iris for the P-iris itself
	iris_destroy(i);
	// ... but not for the motor driver's configuration path.
	i = tb_iris_detect_mode(engine_, &settings_);
	EXPECT_EQ(nullptr, i);
	write_file("var/lib/soloff/type_id", "4998");
	data_file("../4998/a", "2;3", "2;1", 1.4);
	i = tb_iris_detect_mode(engine_, &settings_);
	ASSERT_NE(nullptr, i);
	EXPECT_EQ(3u, i->type);
	EXPECT_NE(std::string::npos, log_.text(DEBUG_INFO).find("Running with P-Iris from configuration\n"));
	iris_destroy(i);

	write_file("var/lib/soloff/type_id", "3000"); // no files for it
	log_.clear();
	EXPECT_EQ(nullptr, make());
	EXPECT_NE(std::string::npos,
	          log_.text(DEBUG_ERROR).find("Fatal error: Failed to setup iris type.\n"));
	// A failed creation sets the iris state parameter to 2.
	EXPECT_EQ(2, param(PARAM_IRIS_STATE));
	write_file("var/lib/soloff/type_id", "900");
	EXPECT_EQ(nullptr, make());
	write_file("var/lib/soloff/type_id", "2000");
	// Naming iris_lib_get_A_table in the fail file makes that library call fail, so creation stops
	// at the A table.
	write_file("var/lib/soloff/fail", "iris_lib_get_A_table\n");
	log_.clear();
	EXPECT_EQ(nullptr, make());
	EXPECT_NE(std::string::npos,
	          log_.text(DEBUG_ERROR).find("Failed to get A values from iris configuration.\n"));
}

TEST_F(PirisTest, DetectionByPins)
{
	for (const char *pin : {"sa", "sb", "da", "db"})
		simsoc_gpio_add(pin, 0);
	settings_.tb6613ftg_sel_a_pin = (char *)"sa";
	settings_.tb6613ftg_sel_b_pin = (char *)"sb";
	settings_.tb6613ftg_det_a_pin = (char *)"da";
	settings_.tb6613ftg_det_b_pin = (char *)"db";
	const struct {
		int det_a, det_b;
		const char *type_id;
		int type; // -1: none
		const char *selects;
	} cases[] = {
	    {0, 1, "2000", 1, "sb=1\nsa=0\nsb=0\nsa=0\n"},
	    {1, 0, "2000", 3, "sb=1\nsa=0\nsb=0\nsa=1\n"},
	    {1, 1, "2000", 6, "sb=1\nsa=0\nsb=1\nsa=1\n"},
	    {1, 1, "10", -1, "sb=1\nsa=0\n"},
	    {0, 0, "2000", -1, "sb=1\nsa=0\n"},
	};
	// Detection first writes sb=1, sa=0 in every case; the detect inputs then give type 1 (0,1), 3
	// (1,0) or 6 (1,1), and that type's select values are written: 0/0, 1/0 and 1/1 for sa/sb.
	for (auto &c : cases) {
		SCOPED_TRACE(c.selects);
		write_file("var/lib/soloff/type_id", c.type_id);
		simsoc_gpio_set_input("da", c.det_a);
		simsoc_gpio_set_input("db", c.det_b);
		// Clearing the GPIO writes and draining the requests lets each case see only its own.
		simsoc_gpio_clear_writes();
		requests();
		struct iris *i = tb_iris_detect_mode(engine_, &settings_);
		EXPECT_EQ(c.type, i ? (int)i->type : -1);
		EXPECT_EQ(c.selects, take_text(simsoc_gpio_writes()));
		std::string r = requests();
		// The three channel writes appear in every case, including those that make no iris.
		EXPECT_NE(std::string::npos,
		          r.find("set_channel 12 0x80\nset_channel 13 0x80\nset_channel 11 0xc0\n"))
		    << r;
		if (i)
			iris_destroy(i);
	}
}

TEST_F(PirisTest, ActuatorCreationFailures)
{
	// Two ioctl failures: the stop failing only warns, and the serial configuration failing ends
	// creation.
	simsoc_inject_failure(MOTOR, SIMSOC_OP_IOCTL, EIO, 2); // stop, then the serial configuration
	EXPECT_EQ(nullptr, iris_stepper_actuator_tb6613ftg_create(&settings_));
	EXPECT_NE(std::string::npos, log_.text(DEBUG_WARNING).find("Could not stop iris.\n"));
	EXPECT_NE(std::string::npos, log_.text(DEBUG_ERROR).find("Could not create iris actuator.\n"));
	// A missing device fails at open, and the log carries the system's error text.
	settings_.tb6613ftg_dev = (char *)"/dev/no_such_motor";
	EXPECT_EQ(nullptr, iris_stepper_actuator_tb6613ftg_create(&settings_));
	EXPECT_NE(std::string::npos,
	          log_.text(DEBUG_ERROR).find("Failed to open /dev/no_such_motor (No such file"));
}

// The main thread's moves wait while the calibration worker holds the
// actuator; destroying the iris stops and joins a worker still moving.
TEST_F(PirisTest, MovesWaitForTheCalibrationWorker)
{
	struct iris *i = make();
	ASSERT_NE(nullptr, i);
	std::string expected = "open 0x0\nstop\nserial_config data clk latch\nmotor_config pwm_a_l pwm_b\n"
	                       "move 1 318 300\nmove 0 17 300\n";
	for (int n = 1; n <= 20; n++) {
		// Each calibration runs on a worker; the move right after it waits for the worker to
		// release the actuator.
		ASSERT_EQ(0, iris_calibrate(i));
		EXPECT_EQ(0, iris_move_to(i, n));
		// The opening move reverses the backout, so it carries the backlash.
		expected += "move 1 325 300\nmove 0 17 300\nmove 0 " + std::to_string(n) + " 100\n";
	}
	EXPECT_EQ(20, iris_get_position(i));
	// Twenty moves of one step from 0 end at position 20, 10 + 20 motor steps from the stop.
	EXPECT_EQ(30, simsoc_motor_position(MOTOR));
	// This calibration is not waited for; iris_destroy has to stop and join its worker.
	ASSERT_EQ(0, iris_calibrate(i));
	iris_destroy(i);
	std::string r = requests();
	ASSERT_EQ(expected, r.substr(0, expected.size()));
	// The stop may come between the last calibration's two moves.
	std::vector<std::string> rest = lines_with(r.substr(expected.size()), "");
	// The stop can fall before, between or after the last calibration's moves, so only the set of
	// remaining lines is compared.
	std::sort(rest.begin(), rest.end());
	EXPECT_EQ((std::vector<std::string>{"move 0 17 300", "move 1 325 300", "stop"}), rest);
}

TEST_F(PirisTest, LibraryFiguresReplaceTheSettings)
{
	// Speeds, backout and backlash from the data file, all of which replace the settings' values.
	data_file("a", "2;3", "2;1", 1.4,
	          "nominal_speed=250\nlow_speed=100\nhigh_speed=400\nbackout=5\nbacklash=3\n");
	struct iris *i = make();
	ASSERT_NE(nullptr, i);
	EXPECT_EQ(0, iris_move_to(i, 4));
	// (5 + 255) x 1.2 = 312 steps, back 5 + 3, and the nominal speed for both.
	EXPECT_EQ("open 0x0\nstop\nserial_config data clk latch\nmotor_config pwm_a_l pwm_b\n"
	          "move 1 312 250\nmove 0 8 250\nmove 0 4 250\n",
	          requests());
	iris_destroy(i);
	requests();
	// Without all three speeds the settings' speeds stay.
	data_file("a", "2;3", "2;1", 1.4, "nominal_speed=250\nlow_speed=100\nbackout=5\n");
	i = make();
	ASSERT_NE(nullptr, i);
	EXPECT_EQ(0, iris_move_to(i, 4));
	EXPECT_EQ("open 0x0\nstop\nserial_config data clk latch\nmotor_config pwm_a_l pwm_b\n"
	          "move 1 312 300\nmove 0 12 300\nmove 0 4 100\n",
	          requests());
	iris_destroy(i);
}

TEST_F(PirisTest, SetModeWritesTheSelectPin)
{
	// Only "sa" exists, so the "no_pin" case fails at the pin with -4.
	simsoc_gpio_add("sa", 0);
	iris_stepper_actuator *act = iris_stepper_actuator_tb6613ftg_create(&settings_);
	ASSERT_NE(nullptr, act);
	const struct {
		int type;
		const char *pin;
		bool channel_fails;
		int result;
		const char *log; // GPIO writes and waits
		const char *message;
	} cases[] = {
	    {1, "sa", false, 0, "gpio: sa value 0\nsleep 100\n", nullptr},
	    {3, "sa", false, 0, "gpio: sa value 1\nsleep 100\n", nullptr},
	    {6, "sa", false, 0, "gpio: sa value 1\nsleep 100\n", nullptr},
	    {2, "sa", false, -2, "", "tb_iris_set_mode: Bad iris type 2\n"},
	    {0, "sa", false, -2, "", "tb_iris_set_mode: Bad iris type 0\n"},
	    {3, "sa", true, -1, "", "Failed to set channel 11 with value c0 mode for iris.\n"},
	    {3, "no_pin", false, -4, "", nullptr},
	};
	// Type 1 writes 0 and types 3 and 6 write 1 on the select pin, each followed by a 100 ms wait;
	// types 2 and 0 are refused with -2 before anything is written.
	for (auto &c : cases) {
		SCOPED_TRACE(c.type);
		simsoc_log_clear();
		log_.clear();
		requests();
		if (c.channel_fails)
			simsoc_motor_fail_after(MOTOR, 0, EIO);
		EXPECT_EQ(c.result, tb_iris_set_mode(plat_, act, c.type, c.pin));
		std::string log;
		// Only GPIO writes and sleeps are kept from the simulator's log.
		for (auto &l : lines_with(take_text(simsoc_log_dump()), ""))
			if (l.compare(0, 6, "gpio: ") == 0 || l.compare(0, 6, "sleep ") == 0)
				log += l + "\n";
		EXPECT_EQ(c.log, log);
		// The channel write is made for every accepted type, even when the pin is missing (-4).
		if (c.result != -2 && !c.channel_fails) {
			EXPECT_EQ("set_channel 11 0xc0\n", requests());
		}
		if (c.message) {
			EXPECT_NE(std::string::npos, log_.text(DEBUG_ERROR).find(c.message));
		}
	}
	act->destroy(act);
}

// With no detect pins the type id alone decides: 150 gives a DC iris, 2000 a P-iris, 199 is
// refused as bad type 0, and 10 makes none.
TEST_F(PirisTest, ModeFromTheConfigurationThroughTheSelectPins)
{
	for (const char *pin : {"sa", "sb"})
		simsoc_gpio_add(pin, 0);
	settings_.tb6613ftg_sel_a_pin = (char *)"sa";
	const struct {
		const char *type_id;
		bool sel_b;
		int type; // -1: none
		const char *writes;
		const char *message;
	} cases[] = {
	    {"150", false, 1, "sa=0\n", "Running with DC Iris from configuration\n"},
	    {"150", true, 1, "sb=0\nsa=0\n", "Running with DC Iris from configuration\n"},
	    {"2000", true, 3, "sb=0\nsa=1\n", "Running with P-Iris from configuration\n"},
	    {"199", false, -1, "", "tb_iris_set_mode: Bad iris type 0\n"},
	    {"10", false, -1, "", nullptr},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::string(c.type_id) + (c.sel_b ? " sel_b" : ""));
		write_file("var/lib/soloff/type_id", c.type_id);
		// When a second select pin is given, it is written 0 before the first one.
		settings_.tb6613ftg_sel_b_pin = (char *)(c.sel_b ? "sb" : "");
		simsoc_gpio_clear_writes();
		log_.clear();
		struct iris *i = tb_iris_detect_mode(engine_, &settings_);
		EXPECT_EQ(c.type, i ? (int)i->type : -1);
		EXPECT_EQ(c.writes, take_text(simsoc_gpio_writes()));
		if (c.message) {
			EXPECT_NE(std::string::npos, log_.text().find(c.message));
		}
		if (i)
			iris_destroy(i);
	}
	EXPECT_EQ(1, param(PARAM_IRIS_STATE)); // type id 10: noautomatic
}

TEST_F(PirisTest, Tb6613ftgModule)
{
	section("iris_tb6613ftg", {{"tb6613ftg_dev", MOTOR},
	                           {"tb6613ftg_data_pin", "data"},
	                           {"tb6613ftg_clk_pin", "clk"},
	                           {"tb6613ftg_ld_pin", "latch"},
	                           {"tb6613ftg_pwm_a_pin", "pa"},
	                           {"tb6613ftg_pwm_b_pin", "pb"},
	                           {"tb6613ftg_open_dir", "1"},
	                           {"tb6613ftg_speed_normal", "100"},
	                           {"tb6613ftg_speed_fast", "300"},
	                           {"tb6613ftg_backout_steps", "10"},
	                           {"tb6613ftg_backlash", "7"},
	                           {"tb6613ftg_temperature_lower_start", "-10.5"},
	                           {"tb6613ftg_temperature_lower_stop", "-20"},
	                           {"tb6613ftg_temperature_sensor_id", "4"}});
	auto *i = static_cast<struct iris *>(prodconf_iris_tb6613ftg_create(conf_, engine_, 0));
	ASSERT_NE(nullptr, i);
	iris_add_platform(i, plat_);
	EXPECT_EQ(3u, i->type);
	int status = 0;
	EXPECT_EQ(4, iris_get_temperature_sensor_id(i));
	// -20 x 16384 = -327680.
	EXPECT_EQ(-20 * 16384, iris_get_lowest_operating_temperature(i, &status));
	EXPECT_EQ(1, status);
	// -10.5 x 16384 = -172032.
	EXPECT_EQ(-172032, iris_get_lowest_startup_temperature(i, &status)); // -10.5
	iris_destroy(i);

	// A fresh configuration holding only a missing device; the module logs and returns no iris.
	prodconf_free(conf_);
	conf_ = prodconf_new();
	section("iris_tb6613ftg", {{"tb6613ftg_dev", "/dev/no_such_motor"}});
	EXPECT_EQ(nullptr, prodconf_iris_tb6613ftg_create(conf_, engine_, 0));
	EXPECT_NE(std::string::npos, log_.text(DEBUG_ERROR).find("Failed to create iris, continue anyway\n"));
}

TEST_F(PirisTest, PccModule)
{
	// Each call builds a new configuration, clears the log and drains the requests, so every check
	// sees only that creation.
	auto pcc = [&](const char *dev, const char *out_of_range) {
		prodconf_free(conf_);
		conf_ = prodconf_new();
		section("iris_stepper_pcc", {{"dev", dev},
		                             {"open_dir", "0"},
		                             {"speed_normal", "20"},
		                             {"speed_fast", "60"},
		                             {"backout_steps", "10"},
		                             {"backlash", "2"},
		                             {"temperature_out_of_range", out_of_range}});
		log_.clear();
		requests();
		auto *i = static_cast<struct iris *>(prodconf_iris_stepper_pcc_create(conf_, engine_, 0));
		if (i)
			iris_add_platform(i, plat_);
		return i;
	};
	// This driver's opening direction value is 0.
	simsoc_iris_motor_add(MOTOR, 400, 0, 2, 150);
	struct iris *i = pcc(MOTOR, "false");
	ASSERT_NE(nullptr, i);
	EXPECT_EQ(0, iris_move_rel(i, 1, 30, 0));
	// This driver sends neither a stop nor a serial configuration, and its motor_config names no
	// pins. Calibration opens in direction 0 at the fast speed 60 and backs out 10 + 2 steps; the
	// 30 step move then runs at 20.
	EXPECT_EQ("open 0x0\nmotor_config  \nmove 0 318 60\nmove 1 12 60\nmove 1 30 20\n", requests());
	EXPECT_EQ(30, iris_get_position(i)); // its query lets the model run the move
	// 10 backout steps plus the 30 moved.
	EXPECT_EQ(40, simsoc_motor_position(MOTOR));
	// No temperature figures of its own.
	int status = 0;
	EXPECT_EQ(-1, iris_get_temperature_sensor_id(i));
	EXPECT_EQ(-16384, iris_get_lowest_operating_temperature(i, &status));
	EXPECT_EQ(-2, status);
	// The next motor request fails, so the move returns -1 and the position stays 30.
	simsoc_motor_fail_after(MOTOR, 0, EIO);
	EXPECT_EQ(-1, iris_move_rel(i, 0, 5, 0));
	EXPECT_NE(std::string::npos, log_.text(DEBUG_ERROR).find("move_rel: Could not move iris\n"));
	EXPECT_EQ(30, i->position);
	// A failing query keeps the last known position and logs the error.
	simsoc_motor_fail_after(MOTOR, 0, EIO);
	EXPECT_EQ(30, iris_get_position(i));
	EXPECT_NE(std::string::npos,
	          log_.text(DEBUG_ERROR).find("is_moving: Could not find out if iris is moving\n"));
	iris_destroy(i);

	// Out of range from the settings: calibration waits, moves are refused.
	i = pcc(MOTOR, "true");
	ASSERT_NE(nullptr, i);
	EXPECT_EQ(1, i->calibration_pending);
	EXPECT_EQ(0, iris_move_rel(i, 1, 5, 0));
	EXPECT_NE(std::string::npos,
	          log_.text(DEBUG_WARNING)
	              .find("move_rel: temperature is out of operating limit. P-iris will not move.\n"));
	EXPECT_EQ("open 0x0\nmotor_config  \n", requests());
	iris_destroy(i);

	const struct {
		const char *dev;
		const char *type_id;
		bool config_fails;
		const char *messages[2];
	} failures[] = {
	    {"/dev/no_such_motor",
	     "2000",
	     false,
	     {"iris_stepper_actuator_pcc_create: Failed to open /dev/no_such_motor (No such file",
	      "prodconf_iris_stepper_pcc_create: Failed to create iris stepper actuator\n"}},
	    {MOTOR,
	     "2000",
	     true,
	     {"iris_stepper_actuator_pcc_create: Failed motor config (",
	      "prodconf_iris_stepper_pcc_create: Failed to create iris stepper actuator\n"}},
	    {MOTOR, "900", false, {"prodconf_iris_stepper_pcc_create: Failed to create iris stepper\n", ""}},
	};
	for (auto &f : failures) {
		SCOPED_TRACE(f.messages[0]);
		write_file("var/lib/soloff/type_id", f.type_id);
		if (f.config_fails)
			simsoc_inject_failure(MOTOR, SIMSOC_OP_IOCTL, EIO, 1);
		EXPECT_EQ(nullptr, pcc(f.dev, "false"));
		for (const char *m : f.messages)
			EXPECT_NE(std::string::npos, log_.text(DEBUG_ERROR).find(m)) << m;
	}
}

// The type ids a P-iris is built for (1000..4999), and those the motor
// driver's configuration path takes for a DC iris (100..198) and a P-iris
// (1000..4998); any other id makes none there.
TEST_F(PirisTest, TypeIdRangeEnds)
{
	const struct {
		const char *id;
		bool piris; // iris_stepper_create makes one
		int32_t tb; // the iris type of the configuration path, -1 none
	} cases[] = {{"99", false, -1},  {"100", false, 1},  {"198", false, 1},
	             {"199", false, -1}, {"999", false, -1}, {"1000", true, 3},
	             {"4998", true, 3},  {"4999", true, -1}, {"5000", false, -1}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.id);
		write_file("var/lib/soloff/type_id", c.id);
		// A data file is written for every id, so a refusal comes from the id itself and not from
		// missing data.
		data_file((std::string("../") + c.id + "/a").c_str(), "2;3", "2;1", 1.4);
		struct iris *i = make();
		EXPECT_EQ(c.piris, i != nullptr);
		if (i)
			iris_destroy(i);
		// The configuration path is checked on its own, independently of the P-iris result above.
		i = tb_iris_detect_mode(engine_, &settings_);
		if (c.tb < 0) {
			EXPECT_EQ(nullptr, i);
		} else {
			ASSERT_NE(nullptr, i);
			EXPECT_EQ((uint32_t)c.tb, i->type);
			iris_destroy(i);
		}
	}
}

// An F table of another length than the aperture table is refused.
TEST_F(PirisTest, TablesOfEqualLength)
{
	// Only an F table of the aperture table's 255 entries is accepted; one more or one less is
	// refused.
	const std::pair<int, bool> cases[] = {{255, true}, {256, false}, {254, false}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.first);
		write_file("var/lib/soloff/files/2000/a",
		           "[header]\nversion=2;3\nrevision=2;1\n[tables]\nF=" + table(c.first, 1.4, 0.1) +
		               "\nA=" + table(255, 1.0, 0.5) +
		               "\n[values]\nopen_F=1.4\nbest_F=4.0\ndiffraction_F=11\n");
		log_.clear();
		struct iris *i = make();
		EXPECT_EQ(c.second, i != nullptr);
		if (i)
			iris_destroy(i);
		else
			EXPECT_NE(std::string::npos,
			          log_.text(DEBUG_ERROR)
			              .find("Failed to fetch valid tables in iris configuration."));
	}
}

// Moves at the ends of the travel: the actuator sends nothing for 0 steps;
// the P-iris stops a relative move at its last position, and reports at
// most that position while a long move back is under way (the driver's
// remaining steps include the backlash).
TEST_F(PirisTest, MovesAtTheEndsOfTheTravel)
{
	iris_stepper_actuator *act = iris_stepper_actuator_tb6613ftg_create(&settings_);
	ASSERT_NE(nullptr, act);
	requests();
	// A move of 0 steps sends no request.
	EXPECT_EQ(0, act->move_rel(act, 1, 0, 0, 0));
	EXPECT_EQ("", requests());
	act->destroy(act);

	struct iris *i = make();
	ASSERT_NE(nullptr, i);
	ASSERT_EQ(0, iris_move_to(i, 250));
	// 250 + 10 stops at the last position, 254.
	EXPECT_EQ(0, iris_move_rel(i, 1, 10, 0));
	EXPECT_EQ(254, i->position);
	EXPECT_EQ(254, iris_get_position(i));
	simsoc_motor_set_step_per_query(MOTOR, 1);
	EXPECT_EQ(0, iris_move_to(i, 0)); // 254 steps and 7 of backlash
	// With one step per query, one query leaves 260 of the 261 steps, which would read as 260,
	// past the end; the report is held at 254.
	EXPECT_EQ(254, iris_get_position(i));
	simsoc_motor_set_step_per_query(MOTOR, UINT32_MAX);
	// Once the move is complete the iris reports 0.
	EXPECT_EQ(0, iris_get_position(i));
	iris_destroy(i);
}
} // namespace
