// IR-cut filters on a TB6613FTG motor driver: DC mode (a timed drive pulse)
// and stepper mode (counted steps, calibration against an end stop, and a
// heater mode that holds the filter with extra steps while it is cold).

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <math.h>
#include <pthread.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/control.h"
#include "core/control_temperature.h"
#include "core/control_timeout.h"
#include "core/debug_output.h"
#include "core/fixed_point.h"
#include "core/prodconf.h"
#include "core/prodconf_schema_build.h"
#include "ircut.h"
#include "ircut_motor_ioctl.h"
#include "ircut_private.h"
#include "optics_sleep.h"
#include "platform/platform.h"

namespace
{

// The table's size. Any index into it fits the low six bits, below the 0x40 and 0x80 flags that
// ircut_tb6613ftg_voltage_value adds.
#define VOLTAGE_ENTRIES 64
// motor_step checks the remaining steps once per this many milliseconds.
#define POLL_MS 100
// After the heater switches on, sets are queued for this many seconds and run when the delay
// fires.
#define HEATER_DELAY_S 30

// Entry i is i x 300 / 63 volts-tenths rounded to one decimal, but for entry
// 48, which the driver's table has at 228.1.
const int32_t *voltage_table()
{
	static int32_t table[VOLTAGE_ENTRIES];
	static gsize done = 0;
	// Built once under g_once_init_enter, so concurrent first callers all see a filled table.
	// Entries are in Q14: entry 1 is lround(47.6) = 48 tenths, and 48 × 16384 / 10 = 78643.2 is
	// stored as 78643.
	if (g_once_init_enter(&done)) {
		for (int i = 0; i < VOLTAGE_ENTRIES; i++) {
			int tenths = (int)lround(i * 3000.0 / 63.0);
			if (i == 48)
				tenths = 2281;
			table[i] = (int32_t)lround(tenths * 16384.0 / 10.0);
		}
		g_once_init_leave(&done, 1);
	}
	return table;
}

int send(int fd, unsigned long request, void *block)
{
	// Any ioctl failure becomes -1; none of the callers below reads errno.
	return ioctl(fd, request, block) < 0 ? -1 : 0;
}

int set_channel(int fd, uint32_t channel, uint32_t value)
{
	ircut_motor_channel c = {channel, value};
	return send(fd, IRCUT_MOTOR_SET_CHANNEL, &c);
}

int send_pins(int fd, const char *data, const char *clock, const char *load)
{
	// ircut_pin_name copies each name into the block's fixed buffer; stepper_init passes three
	// nulls.
	ircut_motor_pins pins;
	ircut_pin_name(pins.data, data);
	ircut_pin_name(pins.clock, clock);
	ircut_pin_name(pins.load, load);
	return send(fd, IRCUT_MOTOR_SET_PINS, &pins);
}

// Channel 0's first filter, whatever the stream, but only one of this
// driver's: a module whose create failed leaves its switch installed, and it
// must not move a filter of another kind.
int channel0_switch(struct platform *platform, int day, int32_t)
{
	// The day flag goes to ircut_switch_result for the filter found. -4 answers an empty channel 0
	// or a filter of another type, and the third argument is unused.
	ircut *i = platform_get_ircut(platform, 0);
	if (!i || (i->type != IRCUT_TYPE_TB6613FTG && i->type != IRCUT_TYPE_TB6613FTG_STEPPER))
		return -4;
	return ircut_switch_result(i, day);
}

// --- DC mode ---------------------------------------------------------------

struct dc_settings {
	// Filled by ircut_read_settings through the offsets in dc_fields. The five text fields belong
	// to this block and are freed with it in dc_settings_free.
	int32_t wait_time;
	char *dev;
	char *data_pin;
	char *clk_pin;
	char *ld_pin;
	uint8_t pin_active_high;
	int32_t voltage;
	char *mck_pin;
	uint8_t constant_current;
	int32_t hold_voltage;
	uint8_t use_hold_current;
};

// Every integer, bool and fixed field is required; only the text entries take their requirement as
// an argument.
#define DC_INT(key, field, kind)                                                                             \
	prodconf_field_i32(key, kind, PRODCONF_REQUIRED, offsetof(dc_settings, field), 0)
#define DC_TEXT(key, field, req) prodconf_field_text(key, req, offsetof(dc_settings, field), nullptr)
const prodconf_field dc_fields[] = {
    DC_INT("tb6613ftg_wait_time", wait_time, PRODCONF_INT),
    DC_TEXT("tb6613ftg_dev", dev, PRODCONF_REQUIRED),
    DC_TEXT("tb6613ftg_data_pin", data_pin, PRODCONF_REQUIRED),
    DC_TEXT("tb6613ftg_clk_pin", clk_pin, PRODCONF_REQUIRED),
    DC_TEXT("tb6613ftg_ld_pin", ld_pin, PRODCONF_REQUIRED),
    DC_INT("tb6613ftg_pin_active_high", pin_active_high, PRODCONF_BOOL),
    DC_INT("tb6613ftg_voltage", voltage, PRODCONF_FIXED),
    DC_TEXT("tb6613ftg_mck_pin", mck_pin, PRODCONF_OPTIONAL),
    DC_INT("tb6613ftg_constant_current", constant_current, PRODCONF_BOOL),
    DC_INT("tb6613ftg_hold_voltage", hold_voltage, PRODCONF_FIXED),
    DC_INT("tb6613ftg_use_hold_current", use_hold_current, PRODCONF_BOOL),
};
#undef DC_INT
#undef DC_TEXT
const prodconf_schema dc_schema = {"ircut_tb6613ftg", sizeof(dc_settings), dc_fields,
                                   G_N_ELEMENTS(dc_fields)};

void dc_settings_free(dc_settings *s)
{
	// Called right after dc_init, and dc keeps none of these strings; its filter_pin comes from
	// conf instead.
	g_free(s->dev);
	g_free(s->data_pin);
	g_free(s->clk_pin);
	g_free(s->ld_pin);
	g_free(s->mck_pin);
	g_free(s);
}

// drive and hold hold values encoded by ircut_tb6613ftg_voltage_value, and fd is -1 until dc_init
// opens the device. day is the target of the move under way and is written only between the join
// and the start in dc_set.
struct dc {
	GThread *worker;
	int fd;
	uint8_t pin_active_high;
	int32_t wait_time;
	uint32_t drive;
	uint32_t hold;
	uint8_t use_hold;
	char *filter_pin;
	struct ircut *ircut;
	int day;
};

void dc_move(dc *d)
{
	// The filter pin follows day when pin_active_high is set and is inverted otherwise, so
	// pin_active_high 0 with day 1 drives the pin low. A failed pin only warns, and the motor
	// still moves.
	int level = d->pin_active_high ? d->day : !d->day;
	if (platform_gpio_set(d->ircut->platform, d->filter_pin, level) != PLATFORM_OK)
		debug_output(DEBUG_WARNING, 0, "GPIO %s ir cut filter pin %s failed.\n",
		             d->filter_pin ? d->filter_pin : "(none)", level ? "high" : "low");
	// A failure here or when setting the drive current ends the move early, skipping both the wait
	// and the brake or hold step.
	if (set_channel(d->fd, IRCUT_MOTOR_CHANNEL_MODE, IRCUT_MOTOR_MODE_FORWARD_REVERSE) != 0) {
		debug_output(DEBUG_ERROR, 0, "Failed to enable IR cut filter driver forward/reverse mode.\n");
		return;
	}
	if (d->use_hold && set_channel(d->fd, IRCUT_MOTOR_CHANNEL_DRIVE, d->drive) != 0) {
		debug_output(DEBUG_ERROR, 0, "Failed to set IR cut filter driver drive current.\n");
		return;
	}
	// A negative wait_time counts as 0.
	optics_sleep_ms((uint32_t)(d->wait_time > 0 ? d->wait_time : 0));
	// With hold in use, the driver stays in forward/reverse mode at the hold value; otherwise it
	// goes into short brake.
	if (d->use_hold) {
		if (set_channel(d->fd, IRCUT_MOTOR_CHANNEL_DRIVE, d->hold) != 0)
			debug_output(DEBUG_ERROR, 0, "Failed to set IR cut filter hold voltage.\n");
	} else if (set_channel(d->fd, IRCUT_MOTOR_CHANNEL_MODE, IRCUT_MOTOR_MODE_SHORT_BRAKE) != 0) {
		debug_output(DEBUG_ERROR, 0, "Failed to set IR cut filter driver in short brake mode.\n");
	}
}

gpointer dc_thread(gpointer data)
{
	dc_move(static_cast<dc *>(data));
	return nullptr;
}

int dc_set(struct ircut *ircut, int day)
{
	auto *d = static_cast<dc *>(ircut->priv);
	// Waiting for the previous worker keeps moves from overlapping and keeps d->day from changing
	// under a running move. It also blocks the caller for up to wait_time.
	ircut_join_worker(&d->worker);
	d->day = day ? 1 : 0;
	return ircut_start_worker(&d->worker, dc_thread, d);
}

void dc_destroy(struct ircut *ircut)
{
	if (!ircut) {
		debug_output(DEBUG_ERROR, 0, "%s: Got null ircut struct.\n", "tb6613ftg_destroy");
		return;
	}
	auto *d = static_cast<dc *>(ircut->priv);
	if (d) {
		// The worker is joined before the descriptor closes, so a move under way finishes on an
		// open device.
		ircut_join_worker(&d->worker);
		if (d->fd >= 0)
			close(d->fd);
		g_free(d->filter_pin);
		g_free(d);
	}
	g_free(ircut);
}

int dc_init(dc *d, const dc_settings *s, struct platform *p)
{
	// Any -1 return leaves fd open for the caller to close, as prodconf_ircut_tb6613ftg_create
	// does.
	d->fd = ircut_open(p, s->dev, O_RDWR);
	if (d->fd < 0) {
		debug_output(DEBUG_ERROR, 0, "ircut: Failed to open device %s\n", s->dev);
		return -1;
	}
	// An absent or empty mck pin skips this request.
	if (s->mck_pin && *s->mck_pin) {
		char mck[IRCUT_MOTOR_PIN_NAME];
		ircut_pin_name(mck, s->mck_pin);
		if (send(d->fd, IRCUT_MOTOR_SET_MCK_PIN, mck) != 0)
			return -1;
	}
	// The pins are sent before any channel value, and the driver is left in short brake at the
	// drive value until the first set.
	if (send_pins(d->fd, s->data_pin, s->clk_pin, s->ld_pin) != 0 ||
	    set_channel(d->fd, IRCUT_MOTOR_CHANNEL_DRIVE, d->drive) != 0 ||
	    set_channel(d->fd, IRCUT_MOTOR_CHANNEL_MODE, IRCUT_MOTOR_MODE_SHORT_BRAKE) != 0)
		return -1;
	return 0;
}

// --- stepper mode ----------------------------------------------------------

struct stepper_settings {
	// Copied by value into stepper, whose s.dev is freed by stepper_destroy. The optional fields
	// default to -1, -100, -1 and 0, and a temp_sensor_id below 0 means no heater is registered.
	char *dev;
	int32_t steps_per_second;
	int32_t steps;
	int32_t calibration_steps;
	int32_t calibration_backout;
	uint8_t calibration_enables_ircut;
	int32_t calibration_interval;
	int32_t calibration_voltage_level;
	int32_t timeout_ms;
	int32_t motor_start_step;
	int32_t motor_hold_voltage_level;
	int32_t motor_voltage_level;
	int32_t motor_exitation_mode;
	int32_t motor_divide_int_ck;
	int32_t motor_pwm_turn_off;
	int32_t motor_fast_decay;
	int32_t temp_sensor_id;
	int32_t temp_sensor_heater_limit;
	int32_t heater_hold_voltage_level;
	int32_t heater_enable_steps;
};

// #key makes each config key the field's own name.
#define ST(key, kind) prodconf_field_i32(#key, kind, PRODCONF_REQUIRED, offsetof(stepper_settings, key), 0)
#define ST_OPT(key, kind, def)                                                                               \
	prodconf_field_i32(#key, kind, PRODCONF_OPTIONAL, offsetof(stepper_settings, key), def)
const prodconf_field stepper_fields[] = {
    prodconf_field_text("dev", PRODCONF_REQUIRED, offsetof(stepper_settings, dev), nullptr),
    ST(steps_per_second, PRODCONF_INT),
    ST(steps, PRODCONF_INT),
    ST(calibration_steps, PRODCONF_INT),
    ST(calibration_backout, PRODCONF_INT),
    ST(calibration_enables_ircut, PRODCONF_BOOL),
    ST(calibration_interval, PRODCONF_INT),
    ST(calibration_voltage_level, PRODCONF_ENUM),
    ST(timeout_ms, PRODCONF_INT),
    ST(motor_start_step, PRODCONF_INT),
    ST(motor_hold_voltage_level, PRODCONF_ENUM),
    ST(motor_voltage_level, PRODCONF_ENUM),
    ST(motor_exitation_mode, PRODCONF_ENUM),
    ST(motor_divide_int_ck, PRODCONF_INT),
    ST(motor_pwm_turn_off, PRODCONF_ENUM),
    ST(motor_fast_decay, PRODCONF_ENUM),
    ST_OPT(temp_sensor_id, PRODCONF_INT, -1),
    ST_OPT(temp_sensor_heater_limit, PRODCONF_INT, -100),
    ST_OPT(heater_hold_voltage_level, PRODCONF_ENUM, -1),
    ST_OPT(heater_enable_steps, PRODCONF_INT, 0),
};
#undef ST
#undef ST_OPT
const prodconf_schema stepper_schema = {"ircut_tb6613ftg_stepper", sizeof(stepper_settings), stepper_fields,
                                        G_N_ELEMENTS(stepper_fields)};

// Added to conf as named constants before the stepper settings are read. The enum-kind fields are
// cast to uint32_t and handed to the driver as they stand.
const struct {
	const char *name;
	intptr_t value;
} stepper_constants[] = {
    {"exitation_mode_1_2_phase", 0},
    {"exitation_mode_256_micro_steps", 1},
    {"voltage_level_0", -1},
    {"voltage_level_0075", 0},
    {"voltage_level_0150", 1},
    {"voltage_level_0225", 2},
    {"voltage_level_0300", 3},
    {"pwm_turn_off_period_2", 0},
    {"pwm_turn_off_period_4", 1},
    {"pwm_turn_off_period_6", 2},
    {"pwm_turn_off_period_8", 3},
    {"fast_decay_off", 0},
    {"fast_decay_1", 1},
    {"fast_decay_2", 2},
    {"fast_decay_3", 3},
};

// The mode picks motor_step's voltages: heater mode swaps in the heater hold level, calibration
// mode swaps in the calibration run level, and normal mode uses both motor levels.
enum { MODE_NORMAL = 0, MODE_HEATER = 1, MODE_CALIBRATION = 2 };

struct job {
	// target is 1 for day and 0 for night. heater adds the hold steps after the move, and
	// calibrate runs the end-stop sequence first.
	int target;
	int heater;
	int calibrate;
};

struct stepper {
	stepper_settings s;
	int fd;
	GThread *worker;
	struct control *engine;
	// limits[0] calls heater_on and limits[1] calls heater_off; both stay null without a sensor.
	struct control_temperature_limit *limits[2];
	bool delay;           // the heater delay runs: sets wait
	pthread_mutex_t lock; // what the worker and the main thread share (seen by the thread checker)
	int state;            // -1 unknown: calibration due
	int heater;           // heater mode
	int moves;            // since the last calibration
	bool queued;          // a set arrived while the heater delay runs
	job queued_job;
	job running;     // the worker's
	int position;    // where the worker left the filter
	int hold_active; // heater hold steps are in
	int cal_pending; // a job failed: the next one calibrates
};

int motor_step(stepper *m, int32_t steps, int mode)
{
	ircut_motor_voltages v = {
	    (uint32_t)(mode == MODE_HEATER ? m->s.heater_hold_voltage_level : m->s.motor_hold_voltage_level),
	    (uint32_t)(mode == MODE_CALIBRATION ? m->s.calibration_voltage_level : m->s.motor_voltage_level)};
	// A voltage failure is only logged, and the move is still sent.
	if (send(m->fd, IRCUT_MOTOR_SET_VOLTAGES, &v) != 0)
		debug_output(DEBUG_ERROR, 0, "Failed to set stepper voltage for ircut\n");
	ircut_motor_move mv = {(uint32_t)m->s.steps_per_second, steps};
	if (send(m->fd, IRCUT_MOTOR_MOVE, &mv) != 0) {
		debug_output(DEBUG_ERROR, 0, "Failed to send move command for IR cut filter.\n");
		return -1;
	}
	// Polls up to timeout_ms / 100 + 1 times, so 1000 ms gives 11 polls of about 1.1 s in all. A
	// remaining count of 0 or less ends the wait at once.
	int polls = m->s.timeout_ms / POLL_MS + 1;
	for (int i = 0; i < polls; i++) {
		optics_sleep_ms(POLL_MS);
		int32_t remaining = 0;
		if (send(m->fd, IRCUT_MOTOR_GET_REMAINING, &remaining) != 0) {
			debug_output(DEBUG_ERROR, 0, "Failed to get remaining steps for IR cut filter.\n");
			return -1;
		}
		if (remaining <= 0)
			return 0;
	}
	debug_output(DEBUG_ERROR, 0, "Timeout while waiting for IR cut movement to finish.\n");
	return -1;
}

int run_steps(stepper *m, const job &j)
{
	// A job's own flag or a failure in an earlier job (cal_pending) triggers calibration. It
	// drives calibration_steps at the calibration voltage, then three more 16-step moves and a
	// back-out of calibration_backout. The filter is then taken to rest at the state that
	// calibration_enables_ircut names, with no heater hold left.
	if (j.calibrate || m->cal_pending) {
		if (motor_step(m, m->s.calibration_steps, MODE_CALIBRATION) != 0)
			return -1;
		for (int i = 0; i < 3; i++)
			if (motor_step(m, 16, MODE_NORMAL) != 0)
				return -1;
		if (motor_step(m, -m->s.calibration_backout, MODE_NORMAL) != 0)
			return -1;
		m->position = m->s.calibration_enables_ircut ? 1 : 0;
		m->hold_active = 0;
		m->cal_pending = 0;
	} else if (m->hold_active && motor_step(m, -m->s.heater_enable_steps, MODE_NORMAL) != 0) {
		return -1;
	}
	// For example, going from night with the heater on, a day job moves +steps, then
	// +heater_enable_steps, and sets hold_active. A later night job without the heater undoes the
	// hold, moves -steps and clears hold_active.
	if (j.target != m->position) {
		if (motor_step(m, j.target ? m->s.steps : -m->s.steps, MODE_NORMAL) != 0)
			return -1;
		m->position = j.target;
	}
	if (!j.heater) {
		m->hold_active = 0;
		return 0;
	}
	if (motor_step(m, m->s.heater_enable_steps, MODE_HEATER) != 0)
		return -1;
	m->hold_active = 1;
	return 0;
}

gpointer stepper_thread(gpointer data)
{
	auto *m = static_cast<stepper *>(data);
	// Runs without the lock: position, hold_active and cal_pending are touched only by the worker,
	// and run_job writes running only after joining it.
	if (run_steps(m, m->running) != 0) {
		// Where the filter is now is not known: the next job calibrates.
		m->position = -1;
		m->cal_pending = 1;
		// A set that came in since already named a new state, and its
		// job will calibrate.
		pthread_mutex_lock(&m->lock);
		if (m->state == m->running.target)
			m->state = -1;
		pthread_mutex_unlock(&m->lock);
	}
	return nullptr;
}

int run_job(stepper *m, const job &j)
{
	// Joining first blocks the caller until the previous move ends and keeps running from changing
	// under a live worker.
	ircut_join_worker(&m->worker);
	m->running = j;
	if (ircut_start_worker(&m->worker, stepper_thread, m) == 0)
		return 0;
	// A worker that could not start leaves the state unknown, so the next set is not skipped as a
	// duplicate and it calibrates.
	pthread_mutex_lock(&m->lock);
	m->state = -1;
	pthread_mutex_unlock(&m->lock);
	return -1;
}

int stepper_set(struct ircut *ircut, int day)
{
	auto *m = static_cast<stepper *>(ircut->priv);
	int d = day ? 1 : 0;
	pthread_mutex_lock(&m->lock);
	// A set for the state already requested does nothing.
	if (m->state == d) {
		pthread_mutex_unlock(&m->lock);
		return 0;
	}
	// Calibration is due when the state is unknown or moves has reached calibration_interval. With
	// an interval of 10, a calibrating set is followed by ten plain ones before the next
	// calibrates; an interval of 0 calibrates on every set.
	job j = {d, m->heater, m->state < 0 || m->moves >= m->s.calibration_interval};
	m->moves = j.calibrate ? 0 : m->moves + 1;
	m->state = d;
	// ircut->state records the request at once, before the motor has moved.
	ircut->state = (uint8_t)d;
	// During the heater delay only the latest set is kept, replacing any queued job.
	if (m->delay) {
		m->queued = true;
		m->queued_job = j;
		pthread_mutex_unlock(&m->lock);
		return 0;
	}
	pthread_mutex_unlock(&m->lock);
	return run_job(m, j);
}

void delay_fired(struct control *engine, void *argument, control_timeout *timeout)
{
	auto *m = static_cast<stepper *>(argument);
	// The delay is cleared before the queued job runs, so later sets go straight to run_job. The
	// timeout is destroyed by its own callback.
	m->delay = false;
	if (m->queued) {
		m->queued = false;
		run_job(m, m->queued_job);
	}
	control_destroy_timeout(timeout, engine);
}

void heater_mode(stepper *m, int on)
{
	pthread_mutex_lock(&m->lock);
	if (m->heater == on) {
		pthread_mutex_unlock(&m->lock);
		return;
	}
	m->heater = on;
	// The job re-drives the current state with the new heater flag, so hold steps are added or
	// taken out.
	job j = {m->state, on, m->state < 0};
	// Unknown: the calibration puts the filter where it leaves it.
	if (j.calibrate) {
		j.target = m->s.calibration_enables_ircut ? 1 : 0;
		m->state = j.target;
	}
	pthread_mutex_unlock(&m->lock);
	// Switching off takes over a queued set's target and calibration flag, cancels the pending
	// delay and runs at once.
	if (!on) {
		if (m->queued) {
			j.target = m->queued_job.target;
			j.calibrate = m->queued_job.calibrate;
			m->queued = false;
		}
		if (m->delay)
			control_destroy_pending_callback_timeout(m->engine, delay_fired, m);
		m->delay = false;
		run_job(m, j);
		return;
	}
	// Switching on runs the hold job, then starts the delay during which stepper_set queues. If
	// the timeout cannot be made or started, delay stays false and sets run at once.
	run_job(m, j);
	control_timeout *delay = control_create_callback_timeout(m->engine, delay_fired, m);
	control_timestamp interval = {HEATER_DELAY_S, 0};
	m->delay = delay && control_start_timeout(m->engine, delay, &interval) == 0;
	if (delay && !m->delay)
		control_destroy_timeout(delay, m->engine);
}

void heater_on(struct control *, int32_t, struct control_temperature_limit *limit)
{
	// user_data is the ircut that register_heater passed at registration.
	heater_mode(static_cast<stepper *>(static_cast<ircut *>(limit->user_data)->priv), 1);
}

void heater_off(struct control *, int32_t, struct control_temperature_limit *limit)
{
	heater_mode(static_cast<stepper *>(static_cast<ircut *>(limit->user_data)->priv), 0);
}

// The heater-on limit's state, as the service said at its registration (or
// later, when it answered after the filter was made).
void heater_state(struct control *engine, int32_t limit_id, struct control_temperature_limit *limit)
{
	// A zero state does nothing, since m->heater starts at 0 from g_new0.
	if (limit->state)
		heater_on(engine, limit_id, limit);
}

void stepper_destroy(struct ircut *ircut)
{
	if (!ircut) {
		debug_output(DEBUG_ERROR, 0, "%s: Got null ircut struct.\n", "tb6613ftg_stepper_destroy");
		return;
	}
	auto *m = static_cast<stepper *>(ircut->priv);
	if (m) {
		// The worker is joined first so that no move runs against a closed descriptor or freed
		// state. Create's failure path also ends here, with both limits null and no delay running.
		ircut_join_worker(&m->worker);
		if (m->fd >= 0)
			close(m->fd);
		for (auto *&l : m->limits) {
			if (l) {
				control_unregister_temperature_limit(m->engine, l);
				g_free(l);
			}
			l = nullptr;
		}
		if (m->delay)
			control_destroy_pending_callback_timeout(m->engine, delay_fired, m);
		g_free(m->s.dev);
		pthread_mutex_destroy(&m->lock);
		g_free(m);
	}
	g_free(ircut);
}

// The stepper settings name no pins: the driver gets an empty pin block.
int stepper_init(stepper *m, struct platform *p)
{
	m->fd = ircut_open(p, m->s.dev, O_RDWR);
	if (m->fd < 0) {
		debug_output(DEBUG_ERROR, 0, "ircut: Failed to open device %s\n", m->s.dev);
		return -1;
	}
	// Zero-initialised, so any config field not set here goes to the driver as 0.
	ircut_motor_config config = {};
	config.excitation_mode = (uint32_t)m->s.motor_exitation_mode;
	config.divide_int_clock = (uint32_t)m->s.motor_divide_int_ck;
	config.pwm_turn_off = (uint32_t)m->s.motor_pwm_turn_off;
	config.fast_decay = (uint32_t)m->s.motor_fast_decay;
	ircut_motor_start start = {(uint32_t)m->s.motor_start_step, (uint32_t)m->s.motor_hold_voltage_level,
	                           (uint32_t)m->s.motor_voltage_level};
	// The order is the empty pin block, then the config, then the start with motor_start_step and
	// the two motor voltage levels. A failure leaves fd open for stepper_destroy to close.
	if (send_pins(m->fd, nullptr, nullptr, nullptr) != 0 ||
	    send(m->fd, IRCUT_MOTOR_CONFIG, &config) != 0 || send(m->fd, IRCUT_MOTOR_START, &start) != 0)
		return -1;
	return 0;
}

void register_heater(stepper *m, ircut *made)
{
	if (m->s.temp_sensor_id < 0)
		return;
	int32_t limit = m->s.temp_sensor_heater_limit; // degrees, as the service takes them
	// limits[0] is registered with 0 and heater_on, and limits[1] with 1 and heater_off, both on
	// the same sensor and limit. If the first registration fails, the second is not attempted.
	m->limits[0] = control_register_temperature_limit(m->engine, (uint32_t)m->s.temp_sensor_id, limit, 0,
	                                                  heater_on, made);
	if (!m->limits[0]) {
		debug_output(DEBUG_ERROR, 0, "%s: Got null for register temp_callback.\n",
		             "prodconf_ircut_tb6613ftg_stepper_create");
		return;
	}
	m->limits[1] = control_register_temperature_limit(m->engine, (uint32_t)m->s.temp_sensor_id, limit, 1,
	                                                  heater_off, made);
	// heater_state serves as the answered hook and is also called once now, so a state the service
	// already holds takes effect, and so does a later answer.
	m->limits[0]->answered = heater_state;
	heater_state(m->engine, m->limits[0]->limit_id, m->limits[0]);
}

} // namespace

uint32_t ircut_tb6613ftg_voltage_value(int32_t voltage, int constant_current)
{
	// OR-ing in 0x80, and 0x40 when constant_current is set, leaves the index intact, since
	// indexes run from 0 to 63.
	uint32_t index =
	    (uint32_t)fx_table_search(voltage, voltage_table(), VOLTAGE_ENTRIES, FX_SEARCH_NEAREST);
	return index | 0x80 | (constant_current ? 0x40 : 0);
}

void *prodconf_ircut_tb6613ftg_create(struct prodconf *conf, struct control *engine, int32_t stream_id)
{
	struct platform *p = control_get_platform(engine);
	// The switch is installed before the settings are read, so it stays in place even when this
	// create fails; channel0_switch then refuses any other filter type.
	if (p)
		p->daynight_switch = channel0_switch;
	auto *s = static_cast<dc_settings *>(ircut_read_settings(conf, &dc_schema, stream_id));
	if (!s)
		return nullptr;
	auto *d = g_new0(dc, 1);
	d->fd = -1;
	d->pin_active_high = s->pin_active_high;
	d->wait_time = s->wait_time;
	d->drive = ircut_tb6613ftg_voltage_value(s->voltage, s->constant_current);
	d->hold = ircut_tb6613ftg_voltage_value(s->hold_voltage, s->constant_current);
	d->use_hold = s->use_hold_current;
	int c = platform_stream_channel(stream_id);
	// The filter pin comes from conf's per-channel constants. A null conf or a channel at or past
	// PRODCONF_CHANNELS gives g_strdup(NULL), which is NULL, and dc_move then logs "(none)".
	d->filter_pin =
	    g_strdup(conf && c < PRODCONF_CHANNELS ? conf->constants[c].ir_cut_filter_pin : nullptr);
	int r = dc_init(d, s, p);
	dc_settings_free(s);
	// No ircut exists yet, so the partly built dc is freed here rather than by dc_destroy.
	if (r != 0) {
		debug_output(DEBUG_ERROR, 0, "Failed to init tb6613ftg IR cut filter driver.\n");
		debug_output(DEBUG_ERROR, 0, "Failed to create ircut, continue anyway\n");
		if (d->fd >= 0)
			close(d->fd);
		g_free(d->filter_pin);
		g_free(d);
		return nullptr;
	}
	ircut *made = ircut_make(IRCUT_TYPE_TB6613FTG, dc_set, dc_destroy, d);
	// d->ircut is set before any set can reach dc_move, which reads the platform through it.
	d->ircut = made;
	return made;
}

void *prodconf_ircut_tb6613ftg_stepper_create(struct prodconf *conf, struct control *engine,
                                              int32_t stream_id)
{
	// The constants are added before ircut_read_settings runs.
	for (const auto &k : stepper_constants)
		prodconf_add_constant(conf, k.name, k.value);
	struct platform *p = control_get_platform(engine);
	if (p)
		p->daynight_switch = channel0_switch;
	auto *s = static_cast<stepper_settings *>(ircut_read_settings(conf, &stepper_schema, stream_id));
	if (!s)
		return nullptr;
	auto *m = g_new0(stepper, 1);
	m->s = *s;
	g_free(s);
	m->fd = -1;
	// A state and position of -1 mark the filter as unknown, so the first set calibrates.
	m->state = -1;
	m->position = -1;
	m->engine = engine;
	pthread_mutex_init(&m->lock, nullptr);
	// The ircut is made before stepper_init so that stepper_destroy can undo a failed init.
	ircut *made = ircut_make(IRCUT_TYPE_TB6613FTG_STEPPER, stepper_set, stepper_destroy, m);
	if (stepper_init(m, p) != 0) {
		debug_output(DEBUG_ERROR, 0, "Failed to init tb6613ftg_stepper IR cut filter driver.\n");
		stepper_destroy(made);
		return nullptr;
	}
	// The heater is registered last, only after the driver has started.
	register_heater(m, made);
	return made;
}
