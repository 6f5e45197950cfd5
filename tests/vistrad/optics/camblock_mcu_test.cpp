// The common MCU camera block against the simulated lens controller: the
// register frames, the slots as (inputs, register writes, result), the
// initialisation and poll, and the temperature guard.

#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>

#include "core/control_temperature.h"
#include "core/daemon.h"
#include "core/info_pool.h"
#include "lens_mcu_fixture.h"
#include "optics/dome.h"
#include "optics/iris.h"
#include "optics/iris_hall.h"
#include "platform/sensor.h"

namespace
{

// Q14 fixed point: 16384 is 1.0, so 1638 is about 0.1 dioptre and 40 * ONE is 40 dioptres or
// degrees, depending on the call it is passed to.
const int32_t ONE = 16384;

// The frames put the register's high byte first, with 0x80 added for a read, then its low byte; a
// write appends the 16-bit value low byte first, so 0x1005 = 0xABCD goes out as 10 05 cd ab, and a
// read of 0x93D sends 89 3d and then reads two bytes.
TEST_F(LensMcuTest, RegistersTravelInTheLensFrames)
{
	// Counting from here leaves out the messages the fixture's own set-up already sent.
	size_t mark = i2c_message_count();
	simsoc_lens_mcu_set(mcu_, 0x100, 0x0201);
	simsoc_lens_mcu_set(mcu_, 0x93D, 0xFF7F);
	EXPECT_EQ(0, camblock_write_register(block_, 0x302, 2));
	EXPECT_EQ(0x0201, camblock_read_register(block_, 0x100));
	EXPECT_EQ(0, camblock_write_register(block_, 0x1005, 0xABCD));
	EXPECT_EQ(0xFF7F, camblock_read_register(block_, 0x93D));
	EXPECT_EQ("i2c-1: 0x43 w 03 02 02 00\n"
	          "i2c-1: 0x43 w 81 00\n"
	          "i2c-1: 0x43 r 2\n"
	          "i2c-1: 0x43 w 10 05 cd ab\n"
	          "i2c-1: 0x43 w 89 3d\n"
	          "i2c-1: 0x43 r 2\n",
	          i2c_messages(mark));
	// The controller's write log keeps values in decimal, so 0xABCD shows as 43981; the reads
	// leave no entry there.
	EXPECT_EQ("0x302=2\n0x1005=43981\n", writes());
	EXPECT_EQ("", protocol_errors());
	// Trace events come from the writes only; the two reads add none.
	EXPECT_EQ((std::vector<TraceEvent>{{"i2c_done", 0x302, 2}, {"i2c_done", 0x1005, 0xABCD}}), events_);
}

TEST_F(LensMcuTest, AFailedAccessIsLoggedAndAFailedWriteStillTraced)
{
	simsoc_lens_mcu_fail(mcu_, 0x302, SIMSOC_LENS_WRITE, EIO);
	// A failed write returns -4 and logs the errno's text, yet its trace event is still emitted
	// while the controller records no write.
	EXPECT_EQ(-4, camblock_write_register(block_, 0x302, 2));
	EXPECT_EQ("Error: Input/output error\n", log_.text(DEBUG_ERROR));
	EXPECT_EQ((std::vector<TraceEvent>{{"i2c_done", 0x302, 2}}), events_);
	EXPECT_EQ("", writes());

	log_.clear();
	// ENXIO's text in the log shows that the message follows the errno the access failed with.
	simsoc_lens_mcu_fail(mcu_, 0x100, SIMSOC_LENS_READ, ENXIO);
	EXPECT_EQ(-4, camblock_read_register(block_, 0x100));
	EXPECT_EQ("Error: No such device or address\n", log_.text(DEBUG_ERROR));
	// Only that register and direction fail.
	EXPECT_EQ(0, camblock_write_register(block_, 0x100, 1));
	EXPECT_EQ(0, camblock_read_register(block_, 0x200));
	EXPECT_EQ("", protocol_errors());
}

TEST_F(LensMcuTest, ADeviceThatDidNotOpenFailsEveryAccess)
{
	// Opening a path that does not exist still yields a device object with fd -1 and the path
	// kept, so the failure only surfaces at the first access.
	camblock_lens_device *dead = camblock_lens_device_open(plat_, "/nonexistent/i2c-1");
	EXPECT_EQ(-1, dead->fd);
	EXPECT_STREQ("/nonexistent/i2c-1", dead->path);
	camblock_lens_device *live = block_->mcu.device;
	// The dead device is swapped in for the two accesses and the live one put back, so the
	// fixture's tear-down closes the device it opened and the dead one is freed here.
	block_->mcu.device = dead;
	EXPECT_EQ(-4, camblock_read_register(block_, 0x00C));
	EXPECT_EQ(-4, camblock_write_register(block_, 0x105, 67));
	// Each access fails on its own with EBADF's text; the second is not skipped after the first
	// has failed.
	EXPECT_EQ("Error: Bad file descriptor\nError: Bad file descriptor\n", log_.text(DEBUG_ERROR));
	block_->mcu.device = live;
	camblock_lens_device_free(plat_, dead);
}

TEST_F(LensMcuTest, DistanceIndexesAndDioptres)
{
	// p = 1638: behind infinity by the index's bits, in front by the table;
	// beyond the last curve the last two extrapolate.
	const struct {
		int32_t index;
		int32_t dioptres;
	} to_dioptres[] = {{-16384, -52416}, {0, 0}, {256, 819}, {512, 1638}, {4608, 163840}, {4864, 218456}};
	for (auto &c : to_dioptres)
		EXPECT_EQ(c.dioptres, camblock_distance_index_to_dioptres(block_, c.index)) << c.index;
	const struct {
		int32_t dioptres;
		int32_t dome_index;
		int32_t index;
	} to_index[] = {{-52429, 0, -16388}, {0, 0, 0},      {0, 300, 300},
	                {819, 0, 256},       {1638, 0, 512}, {163840, 0, 4608}};
	// Going back, -52429 is a little more than 32 steps of 1638 and so gives -16388, not -16384;
	// with no dioptres requested the result is the dome index itself, here 300.
	for (auto &c : to_index)
		EXPECT_EQ(c.index, camblock_dioptres_to_distance_index(block_, c.dioptres, c.dome_index))
		    << c.dioptres;
}

TEST_F(LensMcuTest, AnActiveDomeAddsItsPowerAndHoldsItsIndexInTheController)
{
	// The dome is owned by the block and installed before it is enabled; enabling is what writes
	// its index to 0x306.
	dome *d = dome_quorval_create();
	dome_set_owner(d, block_);
	camblock_set_dome(block_, d);
	ASSERT_EQ(0, dome_set_enabled(d, 1));
	int32_t index = dome_get_index(d);
	EXPECT_GT(index, 0);
	EXPECT_EQ("0x306=" + std::to_string(index) + "\n", writes());
	int32_t power = dome_get_power(d);
	// A dome index shifts the conversion as if the dome's power were added to the requested
	// dioptres, and 0 dioptres with that index maps back onto the index.
	EXPECT_EQ(camblock_dioptres_to_distance_index(block_, 5000 + power, 0),
	          camblock_dioptres_to_distance_index(block_, 5000, index));
	EXPECT_EQ(index, camblock_dioptres_to_distance_index(block_, 0, index));
	// Seen through the dome, a focus position lies the dome's power nearer.
	add_units(CAMBLOCK_LENS_TAMRON_DF010NL);
	// Index 1536 is three steps of 512 from infinity, so its dioptres are lens_distances[3].
	int32_t p = trace_position(1200, 1536);
	EXPECT_EQ(lens_distances[3] - power, camblock_focus_position_to_dioptres(block_, 1200, p));
	// The block frees its dome when it goes.
}

TEST_F(LensMcuTest, FocusPositionsStayInTheMotorsTravelAndTheIndexBounds)
{
	// Before the focus unit is added no motor travel limits the result, so the curve's own
	// position comes back.
	EXPECT_EQ(trace_position(1200, 2560), camblock_distance_index_to_focus_position(block_, 1200, 2560));
	add_units(CAMBLOCK_LENS_TAMRON_DF010NL);
	// The travel is narrowed to the positions of indexes 1024 and 3584, so 0 and 4608 come out
	// held at those ends while the three inside pass unchanged.
	focus_->mech_min = trace_position(1200, 1024);
	focus_->mech_max = trace_position(1200, 3584);
	for (int32_t index : {0, 1024, 2560, 3584, 4608})
		EXPECT_EQ(std::clamp(trace_position(1200, index), focus_->mech_min, focus_->mech_max),
		          camblock_distance_index_to_focus_position(block_, 1200, index))
		    << index;
	// The full 16-bit travel is restored so the dioptre conversions below are not clamped.
	focus_->mech_min = 0;
	focus_->mech_max = 65535;
	// 24 dioptres lie beyond the nearest curve, 10 behind infinity beyond
	// the farthest index.
	EXPECT_EQ(trace_position(1200, 4608), camblock_dioptres_to_focus_position(block_, 1200, 24 * ONE));
	EXPECT_EQ(trace_position(1200, -16384), camblock_dioptres_to_focus_position(block_, 1200, -10 * ONE));
	// 1638 is 0.1 dioptre, which the index table above puts at 512.
	EXPECT_EQ(trace_position(1200, 512), camblock_dioptres_to_focus_position(block_, 1200, 1638));
	// And back: a curve's position is its index, its dioptres the table's.
	int32_t p = trace_position(800, 1536);
	EXPECT_EQ(1536, camblock_focus_position_to_distance_index(block_, 800, p));
	EXPECT_EQ(lens_distances[3], camblock_focus_position_to_dioptres(block_, 800, p));
}

TEST_F(LensMcuTest, FocusLimitsFollowTheZoomAndReportTheCurrentDistance)
{
	add_units(CAMBLOCK_LENS_TAMRON_DF010NL);
	zoom_->position = 900;
	focus_->value = 1536;
	// With value_is_position 0 the focus value is taken as a distance index, so 1536 reports
	// lens_distances[3].
	focus_->value_is_position = 0;
	// 2 and 0.2 dioptres; the far limit 20 dioptres behind infinity is
	// clamped to the lowest index.
	EXPECT_EQ(lens_distances[3], camblock_set_focus_limits(block_, 32768, 3277));
	// 2 dioptres map to index 3584 and 0.2 to 1024, seven and two steps of 512; the focus unit's
	// limits become those indexes' positions at zoom 900.
	EXPECT_EQ(3584, block_->mcu.near_index);
	EXPECT_EQ(1024, block_->mcu.far_index);
	EXPECT_EQ(trace_position(900, 3584), focus_->max_limit);
	EXPECT_EQ(trace_position(900, 1024), focus_->min_limit);
	// The comma expression sets the limits and then reads the far index: -20 dioptres land on the
	// lowest index, -16384.
	EXPECT_EQ(-16384, (camblock_set_focus_limits(block_, 32768, -20 * ONE), block_->mcu.far_index));

	// A focus value that is a position is read through the trace curves.
	focus_->value = trace_position(900, 2048);
	focus_->value_is_position = 1;
	EXPECT_EQ(lens_distances[4], camblock_set_focus_limits(block_, 32768, 0));
	// Once an index was requested, it is the current distance.
	EXPECT_EQ(0, camblock_set_distance_index(block_, 512));
	EXPECT_EQ(1638, camblock_set_focus_limits(block_, 32768, 0));
	// The index request is the test's only write; setting limits sends nothing to the controller.
	EXPECT_EQ("0x303=512\n", writes());
}

TEST_F(LensMcuTest, ATraceCurveSetMovesTheFocusRange)
{
	add_units(CAMBLOCK_LENS_TAMRON_DF010NL);
	zoom_->position = 1500;
	focus_->commanded = 1;
	// The curve goes to 0x305 and the focus unit's commanded flag is cleared.
	EXPECT_EQ(0, camblock_set_trace_curve(block_, 2));
	EXPECT_EQ("0x305=2\n", writes());
	EXPECT_EQ(0, focus_->commanded);
	// The new near limit is curve 2's position for the nearest index 4608 at zoom 1500, capped at
	// 7500.
	EXPECT_EQ(std::min(7500, (int32_t)camblock_trace_focus_position(block_->mcu.trace, 1500, 4608, 2, 0)),
	          focus_->max_limit);
	// A failed write changes nothing of that.
	simsoc_lens_mcu_fail(mcu_, 0x305, SIMSOC_LENS_WRITE, EIO);
	// Even with the write failing the call returns 0 and trace_set holds the newly requested curve
	// 1.
	EXPECT_EQ(0, camblock_set_trace_curve(block_, 1));
	EXPECT_EQ(1u, block_->mcu.trace_set);
}

TEST_F(LensMcuTest, TraceModesAboveThreeAreRefusedWithoutAWrite)
{
	// Mode 4 is answered -4 and warned about before anything reaches the controller.
	EXPECT_EQ(-4, camblock_set_trace_mode(block_, 4, 0, 0));
	EXPECT_EQ("camblock_mcu_common_set_trace_mode: trying to set invalid trace mode (4), ignore.\n",
	          log_.text(DEBUG_WARNING));
	EXPECT_EQ("", writes());
	EXPECT_EQ(4u, block_->mcu.trace_mode); // the dispatcher keeps the request
	// The two extra arguments do not show in the write; only the mode goes to 0x302.
	EXPECT_EQ(0, camblock_set_trace_mode(block_, 3, 7, 7));
	EXPECT_EQ("0x302=3\n", writes());
	simsoc_lens_mcu_fail(mcu_, 0x302, SIMSOC_LENS_WRITE, EIO);
	// A valid mode whose write fails passes the -4 on.
	EXPECT_EQ(-4, camblock_set_trace_mode(block_, 0, 0, 0));
}

TEST_F(LensMcuTest, MotorTimingFollowsFrameRateSyncAndSpeed)
{
	add_units(CAMBLOCK_LENS_TAMRON_DF010NL);
	int32_t rates[] = {15, 30};
	int32_t values[] = {40, 70};
	// The timing table maps 15 frames per second to 40 and 30 to 70; the block frees both copies
	// when it is destroyed.
	block_->mcu.timing_frame_rates = (int32_t *)g_memdup2(rates, sizeof(rates));
	block_->mcu.timing_values = (int32_t *)g_memdup2(values, sizeof(values));
	block_->mcu.timing_count = 2;
	const struct {
		int32_t frame_rate;
		int32_t sync_count;
		int32_t speed;
		const char *writes;
	} cases[] = {
	    // (128 f + 15) / 30 truncated, times the speed rounded half up
	    {30, 0, ONE, "0x103=128\n0x104=0\n0xe00=0\n0x304=70\n"},
	    {60, 0, ONE, "0x103=128\n0x104=0\n0xe00=0\n0x304=70\n"},
	    {10, 1, ONE, "0x103=64\n0x104=15\n0xe00=0\n0x304=40\n"},
	    {20, 0, ONE / 2, "0x103=43\n0x104=10\n0xe00=0\n0x304=50\n"},
	    {20, 0, 2 * ONE, "0x103=85\n0x104=10\n0xe00=0\n0x304=50\n"},
	    {20, 0, -ONE, "0x103=0\n0x104=10\n0xe00=0\n0x304=50\n"},
	    {25, 2, ONE, "0x103=107\n0x104=5\n0xe00=1\n0xe01=2\n0x304=96\n"},
	};
	// Worked: at 30 fps (128 * 30 + 15) / 30 = 128, and 60 fps gives the same 128 and 70 as 30. At
	// 20 fps the 85 is scaled by the speed: half speed gives 42.5, rounded up to 43, double speed
	// stays 85, a negative speed gives 0. 0x304 at 20 fps is 50, on the line from 40 at 15 to 70
	// at 30.
	for (auto &c : cases) {
		zoom_->speed = c.speed;
		EXPECT_EQ(0, camblock_set_motor_timing(block_, c.frame_rate, c.sync_count));
		EXPECT_EQ(c.writes, take_writes()) << c.frame_rate << " " << c.sync_count << " " << c.speed;
	}
	// A new speed goes out with the stored frame rate and sync count.
	EXPECT_EQ(0, camblock_set_motor_speed(block_, ONE / 4));
	EXPECT_EQ(ONE / 4, zoom_->speed);
	EXPECT_EQ("0x103=27\n0x104=5\n0xe00=1\n0xe01=2\n0x304=96\n", take_writes());
	// Failed writes do not stop the others.
	simsoc_lens_mcu_fail(mcu_, 0x103, SIMSOC_LENS_WRITE, EIO);
	EXPECT_EQ(0, camblock_set_motor_timing(block_, 30, 0));
	EXPECT_EQ("0x104=0\n0xe00=0\n0x304=70\n", take_writes());
}

TEST_F(LensMcuTest, FrameReportsCorrectTheSyncEveryThirtyFrames)
{
	const struct {
		int32_t sync_count;
		int32_t reports[30]; // repeated twice
		const char *writes;
	} cases[] = {
	    {0, {3, 3, 3}, ""},
	    {1, {3, 3, 3}, ""},
	    {1,
	     {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
	     ""},
	    // 45 / 30 rounds half away from zero to 2: 2 - 2
	    {2,
	     {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
	     "0xe03=0\n0xe03=0\n"},
	    {3,
	     {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
	     "0xe03=2\n0xe03=2\n"},
	    {2,
	     {-3, -3, -3, -3, -3, -3, -3, -3, -3, -3, -3, -3, -3, -3, -3},
	     "0xe03=4\n0xe03=4\n"}, // -45 / 30 -> -2
	    {2, {7, 7}, ""},        // the mean rounds to 0: nothing to correct
	};
	// Unset entries are 0, so each round is exactly 30 reports, after which the count starts again
	// at 0. The written value is the sync count minus the rounded mean, 3 - 1 = 2 and 2 - (-2) =
	// 4; with a sync count below 2 or a mean rounding to 0 nothing is written.
	for (auto &c : cases) {
		block_->mcu.sync_count = c.sync_count;
		// Both rounds run before the writes are taken, so a correction made in each shows twice.
		for (int round = 0; round < 2; round++)
			for (int32_t r : c.reports)
				EXPECT_EQ(0, camblock_frame_report(block_, r));
		EXPECT_EQ(c.writes, take_writes()) << c.sync_count << " " << c.reports[0];
		EXPECT_EQ(0, block_->mcu.frame_report_count);
	}
}

TEST_F(LensMcuTest, LensTemperatureFromTheThermistor)
{
	const int32_t readings[] = {900, 700, 500};
	const int32_t temperatures[] = {-20 * ONE, 20 * ONE, 60 * ONE};
	int t = 0;
	// Without a thermistor table the call still reports success and a temperature of 0.
	EXPECT_EQ(1, camblock_get_lens_temperature(block_, &t));
	EXPECT_EQ(0, t); // no table
	block_->mcu.thermistor_readings = readings;
	block_->mcu.temperatures = temperatures;
	block_->mcu.thermistor_count = 3;
	const struct {
		uint16_t reading;
		int32_t degrees;
	} cases[] = {{900, -20}, {800, 0}, {600, 40}, {500, 60}, {950, -30}, {400, 80}};
	// Between table points the reading is interpolated: 800 lies halfway from 900 to 700, hence 0
	// degrees. Past the ends the nearest segment extends: 950 is 50 counts beyond 900 at 40
	// degrees per 200 counts, hence -30, and 400 gives 80.
	for (auto &c : cases) {
		simsoc_lens_mcu_set(mcu_, 0x500, c.reading);
		EXPECT_EQ(1, camblock_get_lens_temperature(block_, &t));
		EXPECT_EQ(c.degrees * ONE, t) << c.reading;
	}
}

class LensOptics : public LensMcuTest
{
      protected:
	void SetUp() override
	{
		LensMcuTest::SetUp();
		add_units(CAMBLOCK_LENS_TAMRON_DF010NL);
		// Each optics test gets a sensor with a 5.76 by 3.24 mm active area in Q14 millimetres,
		// added on channel 0.
		sensor_ = sensor_new();
		sensor_->active_width = (int32_t)(5.76 * ONE);
		sensor_->active_height = (int32_t)(3.24 * ONE);
		platform_add_sensor(plat_, sensor_, 0);
	}
	sensor *sensor_ = nullptr;
};

double degrees(uint32_t q14)
{
	// The Q14 angle is read as signed before dividing, so a negative angle does not turn into a
	// huge positive one.
	return (int32_t)q14 / 16384.0;
}

TEST_F(LensOptics, FieldOfViewAndFocalLengthAtTheWideEnd)
{
	// At the first zoom point the lens is 4 mm: 2 atan(w / 2f).
	int32_t p = trace_position(20, 0);
	EXPECT_NEAR(4.0 * ONE, camblock_focal_length_at_focus_position(block_, 20, p), 2);
	uint32_t h = 0, v = 0;
	// The last argument scales the extent used: ONE / 2 halves the sensor width, so the horizontal
	// angle becomes 2 atan(2.88 / 8).
	EXPECT_EQ(0, camblock_get_fov_at_focus_position(block_, 20, p, &h, &v, ONE));
	EXPECT_NEAR(2 * atan(5.76 / 8) * 180 / M_PI, degrees(h), 0.01);
	EXPECT_NEAR(2 * atan(3.24 / 8) * 180 / M_PI, degrees(v), 0.01);
	EXPECT_EQ(0, camblock_get_fov_at_focus_position(block_, 20, p, &h, &v, ONE / 2));
	EXPECT_NEAR(2 * atan(2.88 / 8) * 180 / M_PI, degrees(h), 0.01);

	// The index forms go through the index's focus position.
	uint32_t hi = 0, vi = 0;
	EXPECT_EQ(0, camblock_get_fov_at_distance_index(block_, 20, 2560, &hi, &vi, ONE));
	EXPECT_EQ(0, camblock_get_fov_at_focus_position(block_, 20, trace_position(20, 2560), &h, &v, ONE));
	EXPECT_EQ(h, hi);
	EXPECT_EQ(camblock_focal_length_at_focus_position(block_, 20, trace_position(20, 2560)),
	          camblock_focal_length_at_distance_index(block_, 20, 2560));

	// The current ones read the units.
	zoom_->position = 20;
	focus_->value = p;
	focus_->value_is_position = 1;
	EXPECT_EQ(camblock_focal_length_at_focus_position(block_, 20, p),
	          camblock_get_current_focal_length(block_));
	EXPECT_EQ(0, camblock_get_current_fov(block_, &hi, &vi, ONE));
	EXPECT_EQ(0, camblock_get_fov_at_focus_position(block_, 20, p, &h, &v, ONE));
	EXPECT_EQ(h, hi);
	EXPECT_EQ(v, vi);
}

TEST_F(LensOptics, TheDistanceWhereAnObjectFillsTheImage)
{
	// 5.76 mm across at 4 mm: an object 1.44 m wide fills it at 1 m.
	EXPECT_NEAR(2560, camblock_distance_index_for_object_width(block_, 20, (int32_t)(1.44 * ONE)), 2);
	EXPECT_NEAR(512, camblock_distance_index_for_object_width(block_, 20, (int32_t)(14.4 * ONE)), 2);
	// A width of 0 gives the nearest index, 4608.
	EXPECT_EQ(4608, camblock_distance_index_for_object_width(block_, 20, 0));
}

TEST_F(LensOptics, DepthOfFieldFromTheIrisAndTheFocalLength)
{
	const int32_t f_numbers[] = {(int32_t)(1.4 * ONE), 2 * ONE, (int32_t)(2.8 * ONE), 4 * ONE};
	iris *ir = iris_hall_new(block_, CAMBLOCK_LENS_TAMRON_DF010NL, f_numbers, 4, 0);
	camblock_set_iris(block_, ir);
	control_add_iris(engine_, ir, 0);
	// K is 6.25 in Q14. Worked: at 4 mm the open F-number 1.4 gives 1.4 * 6.25 / 16, about 0.547;
	// position 3 uses F 4 for 1.5625.
	block_->mcu.depth_of_field_constant = (int32_t)(6.25 * ONE);
	zoom_->position = 20;
	focus_->value = 0;
	focus_->value_is_position = 0;
	// The iris's position is not known yet: the open F-number. N K / F^2.
	EXPECT_NEAR(1.4 * 6.25 / 16 * ONE, camblock_get_depth_of_field(block_), 3);
	ir->position = 3;
	EXPECT_NEAR(4 * 6.25 / 16 * ONE, camblock_get_depth_of_field(block_), 3);

	// In steps: nearer than the depth the range is [D - H, D + H] ...
	int32_t p = trace_position(20, 3584); // 2 dioptres
	int32_t h = camblock_get_depth_of_field(block_);
	// The index is clamped into -16384..4608 first, so a range past either end of the curves stops
	// at that end.
	auto position_of = [&](int32_t dioptres) {
		int32_t index =
		    std::clamp(camblock_dioptres_to_distance_index(block_, dioptres, 0), -16384, 4608);
		return camblock_distance_index_to_focus_position(block_, 20, index);
	};
	EXPECT_EQ(position_of(2 * ONE + h) - position_of(2 * ONE - h),
	          camblock_get_depth_of_field_steps(block_, 20, p));
	// ... within it, from infinity to twice the depth.
	p = trace_position(20, 512); // 0.1 dioptre
	// At F 4 the depth is 1.5625 dioptres, more than the 0.1 focused on, so the range runs from
	// infinity to twice the depth.
	EXPECT_EQ(position_of(2 * h) - position_of(0), camblock_get_depth_of_field_steps(block_, 20, p));
	// Without an iris there is no depth.
	camblock_set_iris(block_, nullptr);
	EXPECT_EQ(0, camblock_get_depth_of_field(block_));
}

TEST_F(LensMcuTest, TemperaturePairOfTheNearestTemperature)
{
	// The nearest temperature wins: 30 is 10 from 20 but 30 from 60; 0 lies as far from -20 as
	// from 20 and takes the first; outside the table the end entry applies.
	const int32_t temperatures[] = {-20 * ONE, 20 * ONE, 60 * ONE};
	const uint32_t pairs[3][2] = {{1, 2}, {3, 4}, {5, 6}};
	const uint32_t *table[] = {pairs[0], pairs[1], pairs[2]};
	uint32_t a = 99, b = 99;
	// Without a table the call still returns 0 and leaves both outputs as they were.
	EXPECT_EQ(0, camblock_get_temperature_pair(block_, 0, &a, &b));
	EXPECT_EQ(99u, a); // none: nothing to give
	block_->mcu.temperatures = temperatures;
	block_->mcu.temperature_pairs = table;
	block_->mcu.temperature_pair_count = 3;
	const struct {
		int32_t degrees;
		uint32_t first, second;
	} cases[] = {{-40, 1, 2}, {30, 3, 4}, {50, 5, 6}, {0, 1, 2}, {90, 5, 6}};
	for (auto &c : cases) {
		EXPECT_EQ(0, camblock_get_temperature_pair(block_, c.degrees * ONE, &a, &b));
		EXPECT_EQ(c.first, a) << c.degrees;
		EXPECT_EQ(c.second, b) << c.degrees;
	}
}

TEST_F(LensMcuTest, ErrorBitsAndTheFocusRegisters)
{
	simsoc_lens_mcu_set(mcu_, 0x002, 0x0102);
	// Register values are 16 bits: 0xFFFE reads back as -2 and 0x7FFF as 32767, while writing -5
	// goes out as 65531.
	simsoc_lens_mcu_set(mcu_, 0x20C, 0xFFFE);
	simsoc_lens_mcu_set(mcu_, 0x211, 0x7FFF);
	EXPECT_EQ(0x0102, camblock_get_error_code(block_));
	int v = 0;
	EXPECT_EQ(1, camblock_get_focus_reg12(block_, &v));
	EXPECT_EQ(-2, v);
	EXPECT_EQ(1, camblock_get_focus_reg17(block_, &v));
	EXPECT_EQ(32767, v);
	EXPECT_EQ(0, camblock_set_focus_reg17(block_, -5));
	EXPECT_EQ("0x211=65531\n", writes());
	simsoc_lens_mcu_fail(mcu_, 0x002, SIMSOC_LENS_READ, EIO);
	// A failed read makes the error-code getter itself return -4.
	EXPECT_EQ(-4, camblock_get_error_code(block_));
}

TEST_F(LensMcuTest, FocusInDioptresWritesTheIndexAndMovesAStillLens)
{
	add_units(CAMBLOCK_LENS_TAMRON_DF010NL);
	zoom_->position = zoom_->target = 1000;
	// The near limit of 2 dioptres is index 3584, the far limit of 0 is index 0.
	block_->mcu.near_limit = 32768; // 2 dioptres
	block_->mcu.far_limit = 0;
	const struct {
		uint32_t trace_mode;
		uint8_t zoom_pending;
		int32_t dioptres;
		const char *writes;
	} cases[] = {
	    {0, 0, 1638, "0x303=512\n0x201=%d\n"},
	    {0, 1, 1638, "0x303=512\n0x201=%d\n"},
	    {1, 0, 1638, "0x303=512\n0x201=%d\n"},
	    {1, 1, 1638, "0x303=512\n"},                // the controller follows the zoom itself
	    {0, 0, 40 * ONE, "0x303=3584\n0x201=%d\n"}, // limited to the near limit
	    {0, 0, -ONE, "0x303=0\n0x201=%d\n"},        // and to the far limit
	};
	// Worked: 1638 is index 512 in each mode; only trace mode 1 with a zoom move pending leaves
	// out the 0x201 focus move. 40 dioptres stop at the near limit's 3584, -1 dioptre at the far
	// limit's index 0.
	for (auto &c : cases) {
		block_->mcu.trace_mode = c.trace_mode;
		zoom_->pending = c.zoom_pending;
		EXPECT_EQ(0, camblock_set_focus_dioptres(block_, c.dioptres, 0));
		int32_t index = block_->mcu.requested_index;
		char expected[64];
		// The expected focus write is the curve position for the requested index at zoom 1000.
		snprintf(expected, sizeof(expected), c.writes, trace_position(1000, index));
		EXPECT_EQ(expected, take_writes())
		    << c.trace_mode << " " << (int)c.zoom_pending << " " << c.dioptres;
		EXPECT_EQ(1, block_->mcu.distance_index_mode);
	}
	simsoc_lens_mcu_fail(mcu_, 0x303, SIMSOC_LENS_WRITE, EIO);
	// A failed 0x303 write comes back as -4.
	EXPECT_EQ(-4, camblock_set_focus_dioptres(block_, 1638, 0));
}

TEST_F(LensMcuTest, InitialisationWaitsForTheControllerAndTheZoomsLowEnd)
{
	add_units(CAMBLOCK_LENS_CANON_C40X43); // zoom travel from 200
	// The controller reports itself busy for the first two reads of its initialisation state.
	simsoc_lens_mcu_set_init_reads(mcu_, 2);
	simsoc_lens_mcu_set(mcu_, 0x100, 100);
	// Set beforehand so the test shows that starting initialisation clears it.
	block_->mcu.initialised = 1;
	EXPECT_EQ(0, camblock_start_init(block_));
	// Starting writes 0x107=1, marks both units pending and leaves the zoom uncommanded.
	EXPECT_EQ("0x107=1\n", take_writes());
	EXPECT_EQ(0, block_->mcu.initialised);
	EXPECT_EQ(1, zoom_->pending);
	EXPECT_EQ(1, focus_->pending);
	EXPECT_EQ(0, zoom_->commanded);

	// Busy: nothing else is read.
	EXPECT_EQ(0, camblock_poll_init(block_));
	EXPECT_EQ(0, camblock_poll_init(block_));
	EXPECT_EQ(0u, simsoc_lens_mcu_reads(mcu_, 0x100));
	// Done, but the zoom lies below its travel: sent there first.
	EXPECT_EQ(0, camblock_poll_init(block_));
	// The zoom reads 100, below its travel's 200, so a move to 200 goes out and initialisation
	// stays open.
	EXPECT_EQ("0x101=200\n", take_writes());
	EXPECT_EQ(0, block_->mcu.initialised);
	// One tick lets the controller reach 200; the next poll finds it there and ends initialisation
	// with no further writes.
	simsoc_lens_mcu_tick(mcu_, 1);
	EXPECT_EQ(0, camblock_poll_init(block_));
	EXPECT_EQ(1, block_->mcu.initialised);
	EXPECT_EQ("", take_writes());
	EXPECT_EQ("", protocol_errors());
}

TEST_F(LensMcuTest, InitialisationEndsOnlyWithBothMotorsStillAndReady)
{
	add_units(CAMBLOCK_LENS_TAMRON_DF010NL);
	// The focus moves 10 steps per tick, so the move to 100 needs 10 ticks.
	simsoc_lens_mcu_set_step(mcu_, SIMSOC_LENS_FOCUS, 10);
	ASSERT_EQ(0, camblock_start_init(block_));
	ASSERT_EQ(0, camblock_write_register(block_, 0x201, 100));
	EXPECT_EQ(0, camblock_poll_init(block_));
	EXPECT_EQ(0, block_->mcu.initialised); // the focus still runs
	simsoc_lens_mcu_tick(mcu_, 10);
	// 0x108 at 3 keeps initialisation open and at 4 lets it finish; only these two values are
	// tried.
	simsoc_lens_mcu_set(mcu_, 0x108, 3);
	EXPECT_EQ(0, camblock_poll_init(block_));
	EXPECT_EQ(0, block_->mcu.initialised); // the zoom not ready
	simsoc_lens_mcu_set(mcu_, 0x108, 4);
	// An unreadable position moves nothing.
	simsoc_lens_mcu_fail(mcu_, 0x100, SIMSOC_LENS_READ, EIO);
	take_writes();
	// With the zoom position unreadable the poll still returns 0 and sends nothing; once the read
	// works again the next poll finishes.
	EXPECT_EQ(0, camblock_poll_init(block_));
	EXPECT_EQ("", take_writes());
	simsoc_lens_mcu_fail(mcu_, 0x100, SIMSOC_LENS_READ, 0);
	EXPECT_EQ(0, camblock_poll_init(block_));
	EXPECT_EQ(1, block_->mcu.initialised);
	EXPECT_EQ("", take_writes());
}

TEST_F(LensMcuTest, PollAndRefreshHandTheMotorsToTheUnits)
{
	add_units(CAMBLOCK_LENS_TAMRON_DF010NL);
	// Before initialisation the poll returns 0 and leaves the units as they were.
	optics_state state = {0, 1000, 0, 3000, 7, 0, 0};
	EXPECT_EQ(0, camblock_poll(block_, &state)); // not initialised: untouched
	EXPECT_EQ(0, zoom_->position);
	block_->mcu.initialised = 1;

	const struct {
		optics_state in;
		int result;
		int32_t zoom_position, focus_value;
		uint8_t focus_pending, value_is_position;
		int32_t focus_field, second_focus;
	} cases[] = {
	    {{0, 1000, 0, 3000, 7, 0, 0}, 0, 1000, 3000, 0, 1, 3000, -1},
	    {{0, 1100, 1, 3100, 7, 0, 0}, 0, 1100, 3100, 1, 1, 3100, -1},
	    // While the zoom runs the focus may be anywhere; its value is then a
	    // report of the curve, not a position.
	    {{1, 1200, 0, 9000, 7, 0, 0}, 0, 1200, 9000, 1, 0, -1, 9000},
	    {{0, 2469, 0, 3000, 7, 0, 0}, -2, 1200, 9000, 1, 0, 3000, 7}, // zoom beyond its travel
	    {{0, 1200, 0, 7501, 7, 0, 0}, -2, 1200, 9000, 1, 0, 7501, 7}, // focus beyond its travel
	    {{0, 1200, 0, 7500, 7, 0, 0}, 0, 1200, 7500, 0, 1, 7500, -1},
	    // Both ends of each travel are inside it.
	    {{0, 2468, 0, 0, 7, 0, 0}, 0, 2468, 0, 0, 1, 0, -1},
	    {{0, 0, 0, -1, 7, 0, 0}, -2, 2468, 0, 0, 1, -1, 7},
	    {{0, -1, 0, 0, 7, 0, 0}, -2, 2468, 0, 0, 1, 0, 7},
	};
	// A position outside a travel (zoom 0..2468, focus 0..7500) returns -2 with the units and the
	// state left as passed. After an accepted still zoom the second focus field is -1; while the
	// zoom runs the focus field is -1 and the second focus carries the reading.
	for (auto &c : cases) {
		optics_state s = c.in;
		EXPECT_EQ(c.result, camblock_poll(block_, &s))
		    << c.in.zoom_position << " " << c.in.focus_position;
		EXPECT_EQ(c.zoom_position, zoom_->position);
		EXPECT_EQ(c.focus_value, focus_->value);
		EXPECT_EQ(c.focus_pending, focus_->pending);
		EXPECT_EQ(c.value_is_position, focus_->value_is_position);
		EXPECT_EQ(c.focus_field, s.focus_position);
		EXPECT_EQ(c.second_focus, s.second_focus);
	}

	// Refresh reads the units first (reported units read the positions).
	simsoc_lens_mcu_set(mcu_, 0x100, 1300);
	simsoc_lens_mcu_set(mcu_, 0x200, 2500);
	optics_state s = {};
	// Refresh reads 0x100 and 0x200 and stores each in both the unit and the state.
	EXPECT_EQ(0, camblock_refresh(block_, &s));
	EXPECT_EQ(1300, s.zoom_position);
	EXPECT_EQ(2500, s.focus_position);
	EXPECT_EQ(1300, zoom_->position);
	EXPECT_EQ(2500, focus_->value);

	// The frame value goes to the frame report.
	block_->mcu.sync_count = 2;
	s.frame_value = 3;
	// Sync count 2 and 30 frame values of 3 give 2 - 3 = -1, written as the 16-bit 65535; the
	// state is reset for each call since the poll writes into it.
	for (int i = 0; i < 30; i++)
		camblock_poll(block_, &(s = {0, 1300, 0, 2500, 0, 0, 3}));
	EXPECT_EQ("0xe03=65535\n", take_writes());
}

TEST_F(LensMcuTest, DistortionScalesToTheImageWidthAndFollowsTheZoom)
{
	add_units(CAMBLOCK_LENS_TAMRON_DF010NL);
	info_pool_init();
	std::vector<int32_t> set0(21 * 4), set1(21 * 4);
	for (int row = 0; row < 21; row++)
		for (int k = 0; k < 4; k++) {
			set0[row * 4 + k] = 1000 * (k + 1) + row * 10;
			set1[row * 4 + k] = -(1000 * (k + 1)) + row * 30 - 3;
		}
	// Without a distortion table the call gives -3 without touching its outputs, which may then be
	// null.
	EXPECT_EQ(-3, camblock_get_lens_distortion(block_, 100, 0, 0, nullptr, nullptr, nullptr, nullptr));
	// 21 rows per set make 42 rows of four coefficients, base holding the originals and scaled the
	// results.
	block_->mcu.distortion = camblock_distortion_new(21, set0.data(), set1.data());
	camblock_distortion *d = block_->mcu.distortion;

	// The image width comes from the channel's window; without a pixel pitch
	// the half width is 0 mm and only k0 survives the scaling.
	daemon_get_context()->constants_conf = conf_;
	// The window 0..1919 is inclusive, 1920 pixels wide.
	conf_->channel[0].area[PRODCONF_AREA_SENSOR] = {0, 0, 1919, 1079};
	EXPECT_EQ(0, camblock_capture_mode_changed(block_, 0));
	EXPECT_EQ(1920, d->width);
	for (int i = 0; i < 42; i++) {
		EXPECT_EQ(d->base[i][0], d->scaled[i * 4]);
		EXPECT_EQ(0, d->scaled[i * 4 + 1]);
	}
	// The same width again rescales nothing.
	d->scaled[0] = 77;
	EXPECT_EQ(0, camblock_capture_mode_changed(block_, 0));
	EXPECT_EQ(77, d->scaled[0]);
	// A new digital zoom seen by the poll does.
	block_->mcu.initialised = 1;
	// A digital zoom of one half halves the width to 960 at the next poll.
	info_pool_set_imfix(82, 0, 0, ONE / 2);
	optics_state s = {0, 1000, 0, 3000, 0, 0, 0};
	EXPECT_EQ(0, camblock_poll(block_, &s));
	EXPECT_EQ(ONE / 2, d->scale);
	EXPECT_EQ(960, d->width);
	EXPECT_EQ(d->base[0][0], d->scaled[0]);

	// With a 2.5 um pitch the full window's half width is 2.4 mm: every
	// coefficient k of both sets is scaled by 2.4^k.
	sensor *sn = sensor_new();
	sn->pixel_pitch = (int32_t)(2.5 * ONE);
	platform_add_sensor(plat_, sn, 0);
	info_pool_set_imfix(82, 0, 0, ONE);
	EXPECT_EQ(0, camblock_poll(block_, &(s = {0, 1000, 0, 3000, 0, 0, 0})));
	EXPECT_EQ(1920, d->width);
	for (int i = 0; i < 42; i++)
		for (int k = 0; k < 4; k++)
			EXPECT_NEAR(d->base[i][k] * pow(2.4, k), d->scaled[i * 4 + k],
			            1 + fabs(d->base[i][k]) * 1e-3)
			    << i << " " << k;

	// k: the two sets' mean (half away from zero) at the bracketing rows,
	// interpolated over the zoom.
	for (int i = 0; i < 42 * 4; i++)
		d->scaled[i] = i < 84 ? set0[i] : set1[i - 84];
	// The scaled rows were overwritten with the raw sets, so the expected values below need no
	// scaling.
	uint32_t k[4];
	// Zoom table position 5 reads row 5 of each set.
	int32_t z = zoom_tables_.positions[5];
	EXPECT_EQ(0, camblock_get_lens_distortion(block_, z, 0, 0, &k[0], &k[1], &k[2], &k[3]));
	for (int j = 0; j < 4; j++) {
		int32_t sum = set0[5 * 4 + j] + set1[5 * 4 + j];
		EXPECT_EQ(sum / 2 + (sum % 2 ? (sum > 0 ? 1 : -1) : 0), (int32_t)k[j]) << j;
	}
	z = (zoom_tables_.positions[5] + zoom_tables_.positions[6]) / 2;
	EXPECT_EQ(0, camblock_get_lens_distortion(block_, z, 0, 0, &k[0], &k[1], &k[2], &k[3]));
	// Halfway between rows 5 and 6 the result is the mean of four k0 values, within 1 for
	// rounding; set0[20] and set0[24] are k0 of rows 5 and 6.
	EXPECT_NEAR((set0[20] + set1[20] + set0[24] + set1[24]) / 4.0, (int32_t)k[0], 1);
	// The borrowed configuration is dropped again before the info pool is freed.
	daemon_get_context()->constants_conf = nullptr;
	info_pool_free();
}

int setup_calls;
int32_t setup_stream;
// Counts calls, keeps the stream and writes 67 to 0x105 and 0x205, so a run shows in the
// controller's writes.
int count_setup(camblock *block, int32_t stream_id)
{
	setup_calls++;
	setup_stream = stream_id;
	camblock_write_register(block, 0x105, 67);
	camblock_write_register(block, 0x205, 67);
	return 0;
}

class GuardTest : public LensMcuTest
{
      protected:
	void SetUp() override
	{
		LensMcuTest::SetUp();
		add_units(CAMBLOCK_LENS_TAMRON_DF010NL);
		// Built by hand without registrations: limits[0] -17 is the start limit, limits[1] -24 the
		// stop; the block frees it when it is destroyed.
		guard_ = g_new0(camblock_temperature_guard, 1);
		guard_->setup = count_setup;
		guard_->limit_count = 2;
		guard_->limits[0] = -17;
		guard_->limits[1] = -24;
		guard_->engine = engine_;
		block_->temperature_guard = guard_;
		setup_calls = 0;
		setup_stream = -1;
		daemon_get_context()->stream_restart = 0;
		// Parameter 58 is 1 so a stop has a value to save and a start one to restore.
		ASSERT_EQ(0, param_set_int(58, 0, 1));
	}
	void signal(int32_t degrees)
	{
		// The guard holds no registrations here, so the limit's value alone decides what the
		// callback does; the id 5 plays no part.
		control_temperature_limit limit = {};
		limit.limit = degrees;
		camblock_temperature_callback(engine_, 5, &limit);
	}
	camblock_temperature_guard *guard_ = nullptr;
};

TEST_F(GuardTest, TheStopLimitHoldsTheMotorsWhereTheyAre)
{
	focus_->value = 1234;
	zoom_->position = 567;
	// -24 is limits[1], the stop limit.
	signal(-24);
	EXPECT_EQ(1, guard_->blocked);
	EXPECT_EQ(1, guard_->saved_ircut_state);
	EXPECT_FALSE(camblock_motor_allowed(block_));
	// A blocked move still returns 0 but holds the target at the current position without
	// commanding it.
	EXPECT_EQ(0, focus_move_abs(focus_, 2000, 0));
	EXPECT_EQ(1234, focus_->target);
	EXPECT_EQ(0, focus_->commanded);
	EXPECT_EQ(0, zoom_move_abs(zoom_, 1000));
	EXPECT_EQ(567, zoom_->target);
	EXPECT_EQ(0, zoom_->commanded);
	EXPECT_EQ("", writes());
	// One motor_blocked per check: the explicit motor_allowed call, then the focus move after its
	// own trace, then the zoom move.
	EXPECT_EQ((std::vector<TraceEvent>{{"motor_blocked", 0, 0},
	                                   {"focus_move_abs", 2000, 0},
	                                   {"motor_blocked", 0, 0},
	                                   {"motor_blocked", 0, 0}}),
	          events_);
	// A second stop keeps the state saved at the first.
	ASSERT_EQ(0, param_set_int(58, 0, 0));
	signal(-24);
	EXPECT_EQ(1, guard_->saved_ircut_state);
}

TEST_F(GuardTest, TheStartLimitSetsTheLensUpAgainAndRestartsTheStreams)
{
	signal(-17); // not blocked: nothing to do
	EXPECT_EQ(0, setup_calls);
	signal(-24);
	ASSERT_EQ(0, param_set_int(58, 0, 0)); // the filter moved meanwhile
	signal(-5);                            // not one of the guard's limits
	EXPECT_EQ(1, guard_->blocked);
	// -17 is limits[0]: the guard unblocks, runs setup for stream 0, restores parameter 58 to the
	// saved 1 and asks for a stream restart.
	signal(-17);
	EXPECT_EQ(0, guard_->blocked);
	EXPECT_EQ(1, setup_calls);
	EXPECT_EQ(0, setup_stream);
	EXPECT_EQ("0x105=67\n0x205=67\n", take_writes());
	int32_t state = -1;
	EXPECT_EQ(0, param_get_int(58, 0, &state));
	EXPECT_EQ(1, state);
	EXPECT_EQ(1, daemon_get_context()->stream_restart);
	EXPECT_TRUE(camblock_motor_allowed(block_));
	EXPECT_EQ(0, focus_move_abs(focus_, 2000, 0));
	EXPECT_EQ("0x201=2000\n", take_writes());
	// Cleared so the following tests start without a pending restart.
	daemon_get_context()->stream_restart = 0;
}

TEST_F(GuardTest, TheCallbackActsOnStreamZerosBlock)
{
	// A second block on stream 256 gets a plain copy of the guard, same limits and setup.
	camblock *other = make_block(256);
	camblock_temperature_guard *other_guard = g_new0(camblock_temperature_guard, 1);
	*other_guard = *guard_;
	other->temperature_guard = other_guard;
	signal(-24);
	EXPECT_EQ(1, guard_->blocked);
	EXPECT_EQ(0, other_guard->blocked);
	// Without a guard on stream 0's block nothing happens.
	block_->temperature_guard = nullptr;
	// Detached first, so the block no longer holds the guard this frees.
	g_free(guard_);
	signal(-17);
	EXPECT_EQ(0, setup_calls);
}

int close_calls;
int last_closed;
// Counts and then really closes, so the descriptor is not left open.
int counting_close(platform *, int fd)
{
	close_calls++;
	last_closed = fd;
	return close(fd);
}

TEST_F(LensMcuTest, DestroyClosesTheDeviceThroughThePlatformAndFreesWhatTheBlockOwns)
{
	camblock *other = make_block(256);
	int fd = other->mcu.device->fd;
	ASSERT_GE(fd, 0);
	int32_t rates[] = {15, 30};
	other->mcu.timing_frame_rates = (int32_t *)g_memdup2(rates, sizeof(rates));
	// Each field gets its own copy, so each free releases a separate allocation.
	other->mcu.timing_values = (int32_t *)g_memdup2(rates, sizeof(rates));
	other->mcu.apertures = (int32_t *)g_memdup2(rates, sizeof(rates));
	const int32_t base[4] = {1, 2, 3, 4};
	other->mcu.distortion = camblock_distortion_new(1, base, base);
	other->temperature_guard = g_new0(camblock_temperature_guard, 1);
	dome *d = dome_quorval_create();
	dome_set_owner(d, other);
	camblock_set_dome(other, d);
	close_calls = 0;
	// The hook is set after the block was made, so only the close made by its destruction is
	// counted.
	plat_->close = counting_close;
	platform_remove_all_camblock(plat_, 256);
	// Exactly one close, of the block's own descriptor.
	EXPECT_EQ(1, close_calls);
	EXPECT_EQ(fd, last_closed);
	// What the sanitizer build checks: nothing the block owned is left.
}

} // namespace
