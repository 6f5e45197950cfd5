// The day/night step on the stepped clock: the real engine, parameter store
// and info pool; the camera library, the power-control client and the event
// producer replaced by recorders; the platform's IR-cut operation recorded.
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "algostep/daynight_vorsalind.h"
#include "core/flash_writer.h"
#include "daynight_settings.h"
#include "frontends/dbus_api/power_control.h"
#include "libcl_fake.h"
#include "optics/light_sensor.h"
#include "platform/frame_source.h"
#include "step_fixture.h"

namespace
{

// Everything the step did outside itself, in order.
std::vector<std::string> seen;
int ircut_result = -255;
int power_answer = 1;
power_consumer *registered = nullptr;
// Requests the client would still hold: each grant completes the oldest.
int requests_owed = 0;

int record_ircut(platform *, int is_day, int32_t stream_id)
{
	seen.push_back("ircut " + std::to_string(is_day) + " " + std::to_string(stream_id));
	return ircut_result;
}

} // namespace

extern "C" {
int __wrap_power_control_register_consumer(power_consumer *c)
{
	registered = c;
	seen.push_back(std::string("register ") + c->name);
	return 0;
}

int __wrap_power_control_unregister_consumer(power_consumer *c)
{
	seen.push_back(std::string("unregister ") + c->name);
	registered = nullptr;
	return 0;
}

int __wrap_power_control_request(power_consumer *c)
{
	seen.push_back(std::string("request ") + c->name + " " + std::to_string(c->requested));
	if (power_answer)
		requests_owed++;
	return power_answer;
}

int __wrap_power_control_pending(const power_consumer *)
{
	return requests_owed > 0;
}

void __wrap_event_handler_ircut_property_changed(int32_t stream_id, uint32_t value)
{
	seen.push_back("DayNightVision " + std::to_string(stream_id) + " " + std::to_string(value));
}

void __wrap_event_handler_above_ill_level_changed(int32_t stream_id, uint32_t value)
{
	seen.push_back("AboveIlluminanceLevel " + std::to_string(stream_id) + " " + std::to_string(value));
}
}

namespace
{

const int64_t OFF = 2147483647;

class DayNight : public StepFixture
{
      protected:
	void SetUp() override
	{
		StepFixture::SetUp();
		char tmpl[] = "/tmp/daynight-XXXXXX";
		root = mkdtemp(tmpl);
		setenv("VISTRAD_ROOT", root.c_str(), 1);
		std::string dir = root + "/etc/dynamic/vistrad";
		ASSERT_EQ(0, system(("mkdir -p " + dir).c_str()));
		seen.clear();
		ircut_result = -255;
		power_answer = 1;
		registered = nullptr;
		requests_owed = 0;
		plat->daynight_switch = record_ircut;
		settings = defaults();
	}
	void TearDown() override
	{
		StepFixture::TearDown();
		unsetenv("VISTRAD_ROOT");
		ASSERT_EQ(0, system(("rm -rf " + root).c_str()));
	}
	static daynight_settings defaults()
	{
		daynight_settings d = daynight_test_settings();
		d.day_night_step_rate = 1;
		d.day_to_night_time_limit = 2;
		d.night_to_day_time_limit = 10;
		d.prevent_oscillations = 1;
		return d;
	}
	// The step on stream 0 as the module table makes it; the first timeout
	// (5 s) initialises, and the clock then stands at that moment.
	void start(int32_t max_exposure = 1000000)
	{
		info_pool_set_int(61, 0, INFO_POOL_VOLATILE, max_exposure);
		info_pool_set_int(48, 0, INFO_POOL_VOLATILE, 0);
		param_set_int(56, 0, 100);
		auto *data = g_new0(daynight_state, 1);
		data->settings_record = &settings;
		step = algo_step_create_stream_id(0, daynight_init, daynight_vorsalind_run, daynight_destroy,
		                                  data);
		algo_step_add_input_stream_id(step, PLATFORM_DATA_SOC_STATS, 0);
		daynight_specifics(nullptr, engine, 0, step, &settings);
		add_step(step);
		state = data;
		ASSERT_EQ(0, daynight_init(step, engine));
		StepClock::advance_ms(4999);
		fire_timeouts();
		ASSERT_FALSE(state->initialised);
		StepClock::advance_ms(1);
		fire_timeouts();
		ASSERT_TRUE(state->initialised);
		deliver();
	}
	// One evaluation per step of 1 / rate seconds.
	void evaluate(int times = 1)
	{
		for (int i = 0; i < times; i++) {
			StepClock::advance_ms(1000 / settings.day_night_step_rate);
			fire_timeouts();
			deliver();
		}
	}
	void exposure(int32_t e)
	{
		info_pool_set_int(48, 0, INFO_POOL_VOLATILE, e);
	}
	int32_t param(uint32_t id)
	{
		int32_t v = -1;
		EXPECT_EQ(0, param_get_int(id, 0, &v));
		return v;
	}
	int32_t day_flag()
	{
		int32_t v = -1;
		EXPECT_EQ(0, info_pool_get_int(23, 0, &v));
		return v;
	}
	// Runs from undecided into day (at once), then to night after its limit.
	void to_night()
	{
		exposure(0);
		evaluate();
		exposure(990000);
		evaluate(3);
		ASSERT_EQ(DAYNIGHT_DARK, state->ill_state);
	}
	void oscillate();
	std::string root;
	daynight_settings settings;
	algo_step *step = nullptr;
	daynight_state *state = nullptr;
};

struct ThresholdCase {
	int32_t level;
	int64_t night;
	int64_t day;
};

TEST_F(DayNight, ThresholdsFollowTheShiftLevel)
{
	const ThresholdCase cases[] = {{100, 980000, 326666}, {50, 513333, 171111}, {0, 46666, 15555}};
	start();
	for (const ThresholdCase &c : cases) {
		param_set_int(56, 0, c.level);
		deliver();
		EXPECT_EQ(c.night, state->night_threshold) << c.level;
		EXPECT_EQ(c.day, state->day_threshold) << c.level;
		EXPECT_EQ(c.day, state->base_day_threshold) << c.level;
	}
}

// The day threshold is the night one divided by the hysteresis factor: a
// factor of 0 or below is refused with a message naming the key, and the
// default (3) gives the thresholds of a camera configured without it.
class DayNightHysteresis : public DayNight, public ::testing::WithParamInterface<float>
{
};

TEST_P(DayNightHysteresis, NotAboveZeroKeepsTheDefault)
{
	settings.hysteresis_factor = GetParam();
	start();
	EXPECT_NE(std::string::npos,
	          log.text(DEBUG_WARNING).find("algo_daynight_vorsalind: config key hysteresis_factor"))
	    << log.text();
	EXPECT_FLOAT_EQ(3.0f, state->s.hysteresis_factor);
	param_set_int(56, 0, 100);
	deliver();
	EXPECT_EQ(980000, state->night_threshold);
	EXPECT_EQ(326666, state->day_threshold);
}

INSTANTIATE_TEST_SUITE_P(Refused, DayNightHysteresis, ::testing::Values(0.0f, -2.0f, NAN));

TEST_F(DayNight, GoodHysteresisFactorSaysNothing)
{
	settings.hysteresis_factor = 2.0f;
	start();
	EXPECT_EQ(std::string::npos, log.text().find("hysteresis_factor")) << log.text();
	EXPECT_FLOAT_EQ(2.0f, state->s.hysteresis_factor);
}

TEST_F(DayNight, MappedSliderSpansTheExposureRange)
{
	settings.map_slider_to_min_max_exposure = 1;
	info_pool_set_int(60, 0, INFO_POOL_VOLATILE, 10000);
	start(4000000);
	struct {
		int32_t level;
		double night, day;
	} cases[] = {{0, 120000, 40001}, {50, 692820, 230940}, {100, 4000000, 1333333}};
	for (const auto &c : cases) {
		param_set_int(56, 0, c.level);
		deliver();
		evaluate();
		EXPECT_NEAR(c.night, state->night_threshold, c.night * 1e-3) << c.level;
		EXPECT_NEAR(c.day, state->day_threshold, c.day * 1e-3) << c.level;
	}

	log.clear();
	info_pool_set_int(61, 0, INFO_POOL_VOLATILE, 90000);
	evaluate();
	EXPECT_EQ(OFF, state->night_threshold);
	EXPECT_EQ(OFF, state->day_threshold);
	EXPECT_EQ(OFF, state->base_day_threshold);
	EXPECT_EQ("Exposure range too small for automatic day/night transition\n", log.text(DEBUG_WARNING));
}

TEST_F(DayNight, MaximumGainLimitsTheMaximumExposure)
{
	settings.override_max_gain = 1;
	int32_t unity[2] = {1000, 0};
	info_pool_set_blob(67, 0, INFO_POOL_VOLATILE, unity, sizeof unity);
	start();
	// 48 dB is 251.19 x the exposure at unity gain.
	EXPECT_EQ(251189, daynight_limit_max_exposure(state, 1000000));
	EXPECT_EQ(200000, daynight_limit_max_exposure(state, 200000));
	EXPECT_EQ((int64_t)(0.98 * 251189), state->night_threshold);
}

TEST_F(DayNight, SwitchesAfterEachTimeLimit)
{
	start();
	// The initial state: day, from no stored flag.
	EXPECT_EQ((std::vector<std::string>{"ircut 1 0", "DayNightVision 0 1"}), seen);
	EXPECT_EQ(1, param(67));
	seen.clear();
	fake_cl.calls.clear();

	// From undecided at once; day is what the filter has already.
	exposure(0);
	evaluate();
	EXPECT_EQ(DAYNIGHT_LIT, state->ill_state);
	EXPECT_TRUE(seen.empty());
	EXPECT_EQ(1, param(107));

	// Night once night verdicts have held day_to_night_time_limit (2 s).
	exposure(980000);
	evaluate(2);
	EXPECT_TRUE(seen.empty());
	evaluate();
	EXPECT_EQ((std::vector<std::string>{"ircut 0 0", "DayNightVision 0 0"}), seen);
	EXPECT_EQ(std::vector<std::string>{"set_bw_mode(0,1)"}, fake_cl.lines());
	EXPECT_EQ(0, param(67));
	EXPECT_EQ(0, param(107));
	EXPECT_EQ(0, day_flag());
	EXPECT_EQ(DAYNIGHT_DARK, state->ill_state);
	struct stat st;
	ASSERT_TRUE(flash_writers_settle(30000));
	EXPECT_EQ(0, stat((root + "/etc/dynamic/vistrad/ip.db").c_str(), &st));

	// Day once below the day threshold for night_to_day_time_limit (10 s).
	seen.clear();
	exposure(326665);
	evaluate(10);
	EXPECT_TRUE(seen.empty());
	evaluate();
	EXPECT_EQ((std::vector<std::string>{"ircut 1 0", "DayNightVision 0 1"}), seen);
	EXPECT_EQ(1, param(67));
	EXPECT_EQ(1, day_flag());

	// A verdict that changes back stops the timer.
	seen.clear();
	exposure(980000);
	evaluate();
	exposure(0);
	evaluate();
	exposure(980000);
	evaluate();
	EXPECT_TRUE(seen.empty());
}

TEST_F(DayNight, StoredNightIsTheInitialState)
{
	info_pool_set_int(23, 0, INFO_POOL_PERSISTENT, 0);
	ASSERT_EQ(0, info_pool_write_entry());
	ASSERT_TRUE(flash_writers_settle(30000));
	info_pool_remove(23, 0, INFO_POOL_INT);
	start();
	EXPECT_EQ("ircut 0 0", seen.at(0));
	EXPECT_EQ(0, param(67));
}

TEST_F(DayNight, NightSoonAfterDayHalvesTheDayThresholdAndHoldsBlackAndWhite)
{
	start();
	to_night();
	exposure(0);
	evaluate(11); // day after 10 s
	ASSERT_EQ(DAYNIGHT_LIT, state->ill_state);
	exposure(990000);
	evaluate(3); // night again 2 s later
	ASSERT_EQ(DAYNIGHT_DARK, state->ill_state);
	log.clear();
	fake_cl.calls.clear();
	exposure(200000);
	evaluate();
	EXPECT_EQ(1, state->oscillations);
	EXPECT_EQ(326666 / 2, state->day_threshold);
	EXPECT_EQ(" 1 oscillations detected, adjusting darkness threshold  from 326666 to 163333!\n Last BR "
	          "ratio = 0\n"
	          "Oscillation reduction factor 2.000000\n",
	          log.text(DEBUG_INFO));

	// The next day keeps black-and-white for oscillation_time seconds.
	exposure(100000);
	evaluate(11);
	ASSERT_EQ(DAYNIGHT_LIT, state->ill_state);
	EXPECT_TRUE(fake_cl.lines("set_bw_mode").empty());
	evaluate(9);
	EXPECT_TRUE(fake_cl.lines("set_bw_mode").empty());
	evaluate();
	EXPECT_EQ(std::vector<std::string>{"set_bw_mode(0,0)"}, fake_cl.lines("set_bw_mode"));
}

TEST_F(DayNight, DampedThresholdReturnsAfterTheResetTime)
{
	settings.threshold_reset_time = 30;
	start();
	to_night();
	exposure(0);
	evaluate(11); // day
	exposure(990000);
	evaluate(4); // night again, and damped
	ASSERT_EQ(1, state->oscillations);
	ASSERT_EQ(326666 / 2, state->day_threshold);
	evaluate(25); // 29 s after the switch to day
	EXPECT_EQ(326666 / 2, state->day_threshold);
	evaluate(2);
	EXPECT_EQ(0, state->oscillations);
	EXPECT_EQ(326666, state->day_threshold);
}

struct ColourCase {
	uint32_t hdr;
	int32_t quotient;
	int32_t deviation;
	int32_t counter_before;
	int32_t counter_after;
	int verdict;
};

TEST_F(DayNight, ColourVerdict)
{
	const int32_t Q = 16384;
	const ColourCase cases[] = {
	    {0, 0, 100, 0, 1, 0},     {0, 0, 100, 4, 5, 1},     {0, 0, 100, 5, 5, 1},
	    {0, 20 * Q, 10, 3, 0, 0}, {0, 20 * Q, 11, 4, 5, 1}, {0, 10 * Q - 1, 0, 4, 5, 1},
	    {0, 10 * Q, 0, 4, 0, 0},  {1, 0, 10, 4, 0, 0},      {1, 0, 11, 4, 5, 1},
	};
	start();
	for (const ColourCase &c : cases) {
		state->hdr_mode = c.hdr;
		state->ir_counter = c.counter_before;
		EXPECT_EQ(c.verdict, daynight_colour_verdict(state, c.quotient, c.deviation))
		    << c.hdr << " " << c.quotient << " " << c.deviation;
		EXPECT_EQ(c.counter_after, state->ir_counter);
	}
}

TEST_F(DayNight, ColourDetectionHoldsNightForFiveEvaluations)
{
	settings.use_ir_light_detection = 1;
	start();
	to_night();
	platform_soc_stats *record = g_new0(platform_soc_stats, 1);
	record->header.type = PLATFORM_DATA_SOC_STATS;
	record->header.stream_id = -1;
	record->header.release = [](control_job *j) { g_free(j); };
	control_dispatch(engine, &record->header);
	ASSERT_TRUE(state->have_stats);
	seen.clear();
	exposure(0);
	evaluate(4);
	EXPECT_EQ(4, state->ir_counter);
	evaluate(10); // the verdict is day from the fifth, for 10 s
	EXPECT_TRUE(seen.empty());
	evaluate();
	EXPECT_EQ("ircut 1 0", seen.at(0));
}

TEST_F(DayNight, UserModeForcesTheFilter)
{
	start();
	exposure(0);
	evaluate();
	seen.clear();
	param_set_int(55, 0, 0); // "no": night at once
	deliver();
	EXPECT_EQ((std::vector<std::string>{"ircut 0 0", "DayNightVision 0 0"}), seen);
	seen.clear();
	evaluate(20);
	EXPECT_TRUE(seen.empty());
	param_set_int(55, 0, 1); // "yes"
	deliver();
	EXPECT_EQ((std::vector<std::string>{"ircut 1 0", "DayNightVision 0 1"}), seen);
	seen.clear();
	exposure(990000);
	evaluate(20);
	EXPECT_TRUE(seen.empty());
	param_set_int(55, 0, 2); // auto: decided again, at once from undecided
	deliver();
	evaluate();
	EXPECT_EQ((std::vector<std::string>{"ircut 0 0", "DayNightVision 0 0"}), seen);
}

// The light logic's state moves the filter in automatic mode, at start as
// later, unless the product ignores it.
TEST_F(DayNight, LightLogicStateMovesTheFilter)
{
	param_set_int(58, 0, 0);
	start();
	EXPECT_EQ(
	    (std::vector<std::string>{"ircut 1 0", "DayNightVision 0 1", "ircut 0 0", "DayNightVision 0 0"}),
	    seen);
	param_set_int(58, 0, 1);
	deliver();
	EXPECT_EQ(DAYNIGHT_DAY, state->applied);
}

TEST_F(DayNight, LightLogicStateIgnored)
{
	settings.ignore_lightlogic_switch = 1;
	param_set_int(58, 0, 0);
	start();
	EXPECT_EQ((std::vector<std::string>{"ircut 1 0", "DayNightVision 0 1"}), seen);
	param_set_int(58, 0, 1);
	deliver();
	param_set_int(58, 0, 0);
	deliver();
	EXPECT_EQ(DAYNIGHT_DAY, state->applied);
	EXPECT_EQ(2u, seen.size());
}

TEST_F(DayNight, ActionEngineShiftOnlyReports)
{
	settings.action_engine_triggered_shift = 1;
	start();
	seen.clear();
	exposure(0);
	evaluate();
	exposure(990000);
	evaluate(3);
	EXPECT_EQ((std::vector<std::string>{"AboveIlluminanceLevel 0 1", "AboveIlluminanceLevel 0 0"}), seen);
	EXPECT_EQ(0, param(107));
	EXPECT_EQ(1, param(67));
}

TEST_F(DayNight, FailedMoveStoresNothingAndIsRetried)
{
	start();
	exposure(0);
	evaluate();
	seen.clear();
	ircut_result = -4;
	exposure(990000);
	evaluate(3);
	EXPECT_EQ(std::vector<std::string>{"ircut 0 0"}, seen);
	EXPECT_EQ(1, day_flag());
	EXPECT_EQ(1, param(67));
	EXPECT_EQ(DAYNIGHT_LIT, state->ill_state);
	EXPECT_EQ(DAYNIGHT_DAY, state->applied);

	// Tried again once the verdict has held for the limit again.
	seen.clear();
	ircut_result = -255;
	evaluate();
	EXPECT_TRUE(seen.empty());
	evaluate();
	EXPECT_EQ("ircut 0 0", seen.at(0));
	EXPECT_EQ(0, day_flag());
}

TEST_F(DayNight, MoveStandsWhenTheStoreCannotBeWritten)
{
	start();
	exposure(0);
	evaluate();
	ASSERT_EQ(0, system(("rm -rf " + root + "/etc").c_str()));
	log.clear();
	exposure(990000);
	evaluate(3);
	EXPECT_EQ(DAYNIGHT_NIGHT, state->applied);
	EXPECT_EQ(0, param(67));
	// The store's writer says why, once.
	EXPECT_TRUE(flash_writers_settle(30000));
	EXPECT_EQ(1u, occurrences(log.text(DEBUG_ERROR), "info pool: could not write " + root +
	                                                     "/etc/dynamic/vistrad/ip.db: No such file or "
	                                                     "directory; kept for a retry in "))
	    << log.text();
}

class DayNightPower : public DayNight
{
      protected:
	void SetUp() override
	{
		DayNight::SetUp();
		settings.power_control_enabled = 1;
		settings.ir_cut_filter_power = 16384;
	}
	void grant(uint32_t q14)
	{
		ASSERT_NE(nullptr, registered);
		if (requests_owed > 0)
			requests_owed--;
		registered->granted = q14;
		registered->callback(registered->user_data, q14);
	}
	// A sufficient grant moves the filter out at the next evaluation, and the
	// power is given back.
	void night_comes_with(uint32_t q14)
	{
		grant(q14);
		seen.clear();
		evaluate();
		EXPECT_EQ((std::vector<std::string>{"ircut 0 0", "DayNightVision 0 0", "request irc 0"}),
		          seen);
		EXPECT_EQ(0, param(67));
	}
	// Night verdicts for the time limit: the filter's power is asked for.
	void night_asks_for_power()
	{
		seen.clear();
		exposure(990000);
		evaluate(3);
		EXPECT_EQ(std::vector<std::string>{"request irc 16384"}, seen);
		EXPECT_EQ(DAYNIGHT_DARK, state->ill_state);
	}
	// Day from undecided: its power asked for, granted and given back.
	void settle_in_day()
	{
		start();
		exposure(0);
		evaluate();
		grant(16384);
		evaluate();
		grant(0);
	}
};

TEST_F(DayNightPower, SwitchWaitsForASufficientGrant)
{
	start();
	EXPECT_EQ((std::vector<std::string>{"register irc", "ircut 1 0", "DayNightVision 0 1"}), seen);
	// Even the state the filter has is asked power for; the grant, once
	// it comes, is given back.
	seen.clear();
	exposure(0);
	evaluate();
	EXPECT_EQ(std::vector<std::string>{"request irc 16384"}, seen);
	grant(16384);
	evaluate();
	EXPECT_EQ((std::vector<std::string>{"request irc 16384", "request irc 0"}), seen);
	grant(0);

	night_asks_for_power();
	evaluate(3);
	EXPECT_EQ(1u, seen.size()); // one request while one is pending

	grant(16384 - 164);
	evaluate();
	EXPECT_EQ(1u, seen.size());
	// Asked again after the back-off; each grant answers its own request.
	evaluate(9);
	ASSERT_EQ(2u, seen.size());
	seen.clear();
	grant(16384 - 163);
	StepClock::advance_ms(999);
	fire_timeouts();
	EXPECT_TRUE(seen.empty());
	StepClock::advance_ms(1);
	fire_timeouts();
	EXPECT_EQ((std::vector<std::string>{"ircut 0 0", "DayNightVision 0 0", "request irc 0"}), seen);
	EXPECT_EQ(0, param(67));
}

// A grant of nothing (what a refused or unanswered request completes with
// too) or too little is asked for again once the back-off of 10 s has
// passed, not at every evaluation nor while an answer is owed; the filter
// moves with the first sufficient grant.
TEST_F(DayNightPower, AShortGrantIsAskedForAgainAfterTheBackOff)
{
	settle_in_day();

	night_asks_for_power();
	grant(0);
	evaluate(9);
	EXPECT_EQ(1u, seen.size());
	evaluate();
	EXPECT_EQ((std::vector<std::string>{"request irc 16384", "request irc 16384"}), seen);
	evaluate(12);
	EXPECT_EQ(2u, seen.size()) << "asked again while the answer is owed";
	grant(16384 - 164);
	evaluate(9);
	EXPECT_EQ(2u, seen.size());
	evaluate();
	EXPECT_EQ(3u, seen.size());
	EXPECT_EQ(DAYNIGHT_DAY, state->applied);
	night_comes_with(16384);
}

// The user's explicit choice asks the power service afresh at once, back-off
// or not; with an answer owed, as soon as that has come short.
TEST_F(DayNightPower, TheUsersChoiceAsksAfreshAtOnce)
{
	settle_in_day();

	seen.clear();
	param_set_int(55, 0, 0); // "no": night
	deliver();
	ASSERT_EQ(std::vector<std::string>{"request irc 16384"}, seen);
	grant(0);
	evaluate(2);
	EXPECT_EQ(1u, seen.size());
	auto choose_night_again = [&] {
		param_set_int(55, 0, 2);
		deliver();
		param_set_int(55, 0, 0);
		deliver();
	};
	choose_night_again();
	EXPECT_EQ(2u, seen.size());

	choose_night_again();
	EXPECT_EQ(2u, seen.size()) << "asked again while the answer is owed";
	grant(0);
	evaluate();
	EXPECT_EQ(3u, seen.size());
	night_comes_with(16384);
}

// The release after a move completes with nothing (the client keeps nothing
// for an "off", whatever the service said). The next move waits for a new
// request for the filter's power and its grant; so does a move whose grant
// the client learnt was taken back before the step acted.
TEST_F(DayNightPower, NoMoveFollowsTheReleaseWithoutANewGrant)
{
	settle_in_day();
	night_asks_for_power();
	night_comes_with(16384);
	grant(0); // completes "request irc 0"
	EXPECT_EQ(DAYNIGHT_NIGHT, state->applied);

	// Day verdicts past the time limit, and as long again.
	seen.clear();
	exposure(0);
	evaluate(2 * settings.night_to_day_time_limit + 2);
	EXPECT_EQ(std::vector<std::string>{"request irc 16384"}, seen) << "moved on the release's answer";
	EXPECT_EQ(DAYNIGHT_NIGHT, state->applied);

	// Granted, then lowered by a later answer before the next evaluation.
	grant(16384);
	registered->granted = 0;
	seen.clear();
	evaluate();
	EXPECT_EQ(std::vector<std::string>{"request irc 16384"}, seen);
	EXPECT_EQ(DAYNIGHT_NIGHT, state->applied);
	grant(16384);
	seen.clear();
	evaluate();
	EXPECT_EQ((std::vector<std::string>{"ircut 1 0", "DayNightVision 0 1", "request irc 0"}), seen);
}

TEST_F(DayNightPower, WithoutTheServiceTheSwitchIsRetried)
{
	power_answer = 0;
	start();
	exposure(0);
	evaluate();
	EXPECT_EQ(DAYNIGHT_LIT, state->ill_state); // nothing to move
	seen.clear();
	exposure(990000);
	evaluate(3);
	EXPECT_EQ(std::vector<std::string>{"request irc 16384"}, seen);
	EXPECT_EQ(DAYNIGHT_LIT, state->ill_state);
	EXPECT_EQ(1, param(107));
	evaluate();
	EXPECT_EQ(1u, seen.size());
	evaluate();
	EXPECT_EQ(2u, seen.size());
	EXPECT_EQ(DAYNIGHT_DAY, state->applied);
}

TEST_F(DayNightPower, DestroyUnregistersTheConsumer)
{
	start();
	seen.clear();
	control_remove_group(engine, last_group);
	EXPECT_EQ(std::vector<std::string>{"unregister irc"}, seen);
	// Gone from the parameter store too.
	param_set_int(55, 0, 0);
	deliver();
	EXPECT_EQ(1u, seen.size());
}

/* Edges of the decision ---------------------------------------------------------------- */

// At night the day threshold itself is still night; one below it is day.
TEST_F(DayNight, DayThresholdItselfIsNight)
{
	settings.prevent_oscillations = 0;
	start();
	to_night();
	const int64_t day = state->day_threshold;
	exposure((int32_t)day);
	evaluate(11);
	EXPECT_EQ(DAYNIGHT_DARK, state->ill_state);
	exposure((int32_t)day - 1);
	evaluate(11);
	EXPECT_EQ(DAYNIGHT_LIT, state->ill_state);
}

// With forced_n2d_shift_ev_level f >= 1 an exposure below f x the minimum
// exposure (info-pool 60) is day whatever the day threshold says; at it,
// night. f = 0 is off.
TEST_F(DayNight, ForcedShiftLevelFromOne)
{
	const struct {
		int32_t level;
		int32_t exposure;
		int ill_state;
	} cases[] = {{1, 400000, DAYNIGHT_DARK}, {1, 399999, DAYNIGHT_LIT}, {0, 399999, DAYNIGHT_DARK}};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.level << " " << c.exposure);
		TearDown();
		SetUp();
		settings.prevent_oscillations = 0;
		settings.forced_n2d_shift_ev_level = c.level;
		info_pool_set_int(60, 0, INFO_POOL_VOLATILE, 400000);
		start();
		to_night();
		exposure(c.exposure); // above the day threshold of 326666
		evaluate(11);
		EXPECT_EQ(c.ill_state, state->ill_state);
	}
}

// Day at 15 s, night again at 18 s: damped at the next evaluation.
void DayNight::oscillate()
{
	to_night();
	exposure(0);
	evaluate(11);
	exposure(990000);
	evaluate(4);
	ASSERT_EQ(1, state->oscillations);
}

// A damped day threshold that falls to the minimum exposure or below is
// raised to one above it.
TEST_F(DayNight, DampedDayThresholdStaysAboveTheMinimumExposure)
{
	const std::pair<int32_t, int64_t> cases[] = {{163333, 163334}, {163332, 163333}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.first);
		TearDown();
		SetUp();
		info_pool_set_int(60, 0, INFO_POOL_VOLATILE, c.first);
		start();
		oscillate();
		EXPECT_EQ(c.second, state->day_threshold); // 326666 / 2 at least
	}
}

// The damped threshold returns to the base only once more than
// threshold_reset_time seconds have passed since the switch to day.
TEST_F(DayNight, DampedThresholdReturnsOnlyAfterTheResetTime)
{
	settings.threshold_reset_time = 10;
	start();
	oscillate(); // at 19 s
	evaluate(6); // 25 s: 10 s since day
	EXPECT_EQ(163333, state->day_threshold);
	evaluate();
	EXPECT_EQ(326666, state->day_threshold);
}

// Mapped to the exposure range, shift level 0 puts night at the low limit
// times the hysteresis factor without max_exposure_ratio, level 100 at the
// high limit times that ratio.
TEST_F(DayNight, MappedSliderEndsAndTheExposureRatio)
{
	settings.map_slider_to_min_max_exposure = 1;
	settings.max_exposure_ratio = 8192; // 0.5
	info_pool_set_int(60, 0, INFO_POOL_VOLATILE, 10000);
	start(4000000);
	const struct {
		int32_t level;
		int64_t night, day;
	} cases[] = {{0, 120000, 40001}, {100, 2000000, 1333333}};
	for (const auto &c : cases) {
		param_set_int(56, 0, c.level);
		deliver();
		evaluate();
		EXPECT_EQ(c.night, state->night_threshold) << c.level;
		EXPECT_EQ(c.day, state->day_threshold) << c.level;
	}
}

// The maximum-gain limit needs a positive exposure at unity gain (the
// first word of info-pool blob 67); 0 or less leaves the maximum exposure.
TEST_F(DayNight, MaximumGainLimitNeedsAPositiveUnityExposure)
{
	settings.override_max_gain = 1;
	start();
	const std::pair<int32_t, int64_t> cases[] = {{0, 1000000}, {-5, 1000000}, {1, 251}};
	for (auto &c : cases) {
		int32_t unity[2] = {c.first, 0};
		info_pool_set_blob(67, 0, INFO_POOL_VOLATILE, unity, sizeof unity);
		EXPECT_EQ(c.second, daynight_limit_max_exposure(state, 1000000)) << c.first;
	}
}

/* The light sensor ------------------------------------------------------------------------ */

int lux_now = 0;

int read_lux(light_sensor *)
{
	return lux_now;
}

class DayNightLight : public DayNight
{
      protected:
	void SetUp() override
	{
		DayNight::SetUp();
		lux_now = 50;
		settings.use_light_sensor = 1;
		settings.prevent_oscillations = 0;
		light_sensor *sensor = light_sensor_new();
		sensor->read = read_lux;
		platform_add_light_sensor(plat, sensor, 0);
	}
	// Night, then the LED-off value at the second evaluation (60) and the
	// light threshold once more than light_measure_delay (5 s) have passed:
	// min(max(3000, 3000), min(lux, 60 + 100)) = 160.
	void measured_night()
	{
		start();
		to_night();
		lux_now = 40;
		evaluate();
		lux_now = 60;
		evaluate();
		lux_now = 1000;
		evaluate(3); // 5 s after the switch
		ASSERT_EQ(2147483647 / 7, state->light_threshold);
		evaluate();
		ASSERT_EQ(160, state->light_threshold);
	}
};

TEST_F(DayNightLight, LedOffValueAndMeasureDelay)
{
	measured_night();
	EXPECT_EQ(60, state->led_off);
}

// At night the light means day when it exceeds both night_to_day_fraction
// (6) x the light threshold (160) and night_to_day_min_threshold, whatever
// the exposure; equal to either is night.
TEST_F(DayNightLight, LightVerdictNeedsMoreThanBothBounds)
{
	const struct {
		int32_t min_threshold;
		int lux;
		int ill_state;
	} cases[] = {{800, 960, DAYNIGHT_DARK},
	             {800, 961, DAYNIGHT_LIT},
	             {2000, 2000, DAYNIGHT_DARK},
	             {2000, 2001, DAYNIGHT_LIT}};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.min_threshold << " " << c.lux);
		TearDown();
		SetUp();
		settings.night_to_day_min_threshold = c.min_threshold;
		measured_night();
		lux_now = c.lux;
		evaluate(11);
		EXPECT_EQ(c.ill_state, state->ill_state);
	}
}

// The tracked offset is the light above the value at the switch to night
// (50); below 1, or at max_dyn_offset (10) and above, it is 0.
TEST_F(DayNightLight, DynamicOffsetWithinItsBounds)
{
	settings.use_light_sensor_dyn_offset = 1;
	settings.max_dyn_offset = 10;
	start();
	to_night();
	const std::pair<int, int32_t> cases[] = {{51, 1}, {50, 0}, {49, 0}, {59, 9}, {60, 0}};
	for (auto &c : cases) {
		lux_now = c.first;
		evaluate();
		EXPECT_EQ(c.second, state->dyn_offset) << c.first;
	}
}

/* Power given back --------------------------------------------------------------------------- */

// With a sufficient grant a move to the state the filter has gives the
// power back when more than 0.01 W (163) was granted; 163 is not asked back.
TEST_F(DayNightPower, PowerIsGivenBackAbove163)
{
	settings.ir_cut_filter_power = 0;
	start();
	const std::pair<uint32_t, bool> cases[] = {{163, false}, {164, true}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.first);
		grant(c.first);
		param_set_int(55, 0, 2);
		deliver();
		seen.clear();
		param_set_int(55, 0, 1); // "yes": day, as the filter is
		deliver();
		EXPECT_EQ(c.second ? std::vector<std::string>{"request irc 0"} : std::vector<std::string>{},
		          seen);
	}
}

} // namespace
