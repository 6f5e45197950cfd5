// Stepper P-irises: the actuators over the motor-driver device, the P-iris
// over an actuator, and the two configuration modules that build them.

#include "iris_stepper.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <soloff.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/control.h"
#include "core/debug_output.h"
#include "core/param_db.h"
#include "core/prodconf.h"
#include "core/prodconf_schema_build.h"
#include "iris.h"
#include "iris_motor_ioctl.h"
#include "optics_sleep.h"
#include "platform/platform.h"

namespace
{

// Drives a stepper P-iris through a motor-driver character device using ioctl requests. Each
// actuator owns a private driver block holding the device descriptor, move settings and a software
// step count. The piris_* functions sit on top of it: they clamp targets to the table range and
// restore their own position when the actuator reports failure. iris_stepper_create reads the
// accepted iris library data file with the highest revision, loads Q14 F and aperture tables and
// the default aperture params, then calibrates unless the temperature flag is set. Two prodconf
// modules build actuators, one from a device path alone and one from pins that can probe detection
// inputs to choose a stepper, DC or intelligent iris. Calibration runs on a worker thread that
// holds the recursive move lock, so any move asked for afterwards waits for it.
enum { PARAM_IRIS_APERTURE_OPEN = 79, PARAM_IRIS_APERTURE_BEST = 80, PARAM_IRIS_APERTURE_DIFFR = 81 };
// Fixed point with 14 fractional bits: 1.0 is 16384 and 2.8 is about 45875.
#define Q14_ONE 16384
// Wait after driving the select pin, before the caller reads or uses the new mode.
#define SET_MODE_SETTLE_MS 100

// The driver block; the TB6613FTG and the PCC driver differ only in the
// messages they log and the three temperature getters.
struct driver {
	// Picks the log texts and whether act_is_moving passes the driver's raw value through.
	bool pcc;
	int32_t position; // -1: not yet calibrated
	// -1 until the device is opened; act_destroy stops, joins and closes only when this is 0 or
	// more.
	int fd;
	// Only the value 1 matters: it swaps which hardware direction means "towards position 0".
	uint32_t open_dir;
	uint32_t speed_normal;
	uint32_t speed_fast;
	// Logical direction (0 or 1) of the last successful move. It starts at 0, is compared against
	// to add backlash, and tells act_get_position which way the remaining steps count.
	uint32_t last_direction;
	// Steps the calibration backs out from the end stop; that point becomes position 0.
	uint32_t backout_steps;
	// Extra steps sent, but not counted in position, whenever the direction changes.
	uint32_t backlash;
	// Handle of the last calibration worker, joined before a new one starts and on destroy.
	GThread *calibration;
	// POSIX locks, which the thread checker sees taken (GLib's are futexes
	// it cannot follow). Recursive: the worker moves under it.
	pthread_mutex_t lock;
	// The calibration worker has the lock: a move asked for after the
	// calibration started waits for its end.
	pthread_mutex_t start_lock;
	// Signalled once the worker holds lock; waited on under start_lock.
	pthread_cond_t started;
	// Guarded by start_lock; it makes the wait in act_calibrate immune to a signal sent before the
	// wait starts.
	bool worker_locked;
	// Nonzero makes every move a silent no-op that still reports success.
	uint8_t out_of_range;
	int32_t lowest_operating; // Q14
	int32_t lowest_startup;   // Q14
	int32_t sensor_id;
};

driver *drv(iris_stepper_actuator *act)
{
	return static_cast<driver *>(act->driver);
}

// Any negative ioctl return becomes -1, and errno is left as the ioctl set it.
int request(driver *d, unsigned long code, void *block)
{
	return ioctl(d->fd, code, block) < 0 ? -1 : 0;
}

int send_stop(driver *d)
{
	// The stop request carries no data, but the ioctl still needs a block to point at.
	uint32_t unused = 0;
	if (request(d, IRIS_MOTOR_STOP, &unused) == 0)
		return 0;
	if (d->pcc)
		debug_output(DEBUG_WARNING, 0, "%s: Could not stop iris\n", "stop");
	else
		debug_output(DEBUG_WARNING, 0, "Could not stop iris.\n");
	return -1;
}

int act_is_moving(iris_stepper_actuator *act)
{
	driver *d = drv(act);
	uint32_t moving = 0;
	if (request(d, IRIS_MOTOR_IS_MOVING, &moving) != 0) {
		if (d->pcc)
			debug_output(DEBUG_ERROR, 0, "%s: Could not find out if iris is moving\n",
			             "is_moving");
		else
			debug_output(DEBUG_ERROR, 0, "Could not find out if iris is moving.\n");
		return -1;
	}
	// A read failure gives -1. The PCC driver's value is passed through as is, while the other
	// driver's is reduced to 0 or 1, so 2 would stay 2 for PCC and become 1 otherwise.
	return d->pcc ? (int)moving : moving != 0;
}

// The last argument is ignored. It returns 0 without moving when the temperature flag is set or
// steps is 0 or less, so callers cannot tell a skipped move from a done one.
int act_move_rel(iris_stepper_actuator *act, int direction, int32_t steps, int fast, int32_t)
{
	driver *d = drv(act);
	if (d->out_of_range) {
		debug_output(DEBUG_WARNING, 0,
		             "%s: temperature is out of operating limit. P-iris will not move.\n",
		             d->pcc ? "move_rel" : "tb_iris_move_rel");
		return 0;
	}
	if (steps <= 0)
		return 0;
	// Recursive, because the calibration worker calls this while it already holds the lock.
	pthread_mutex_lock(&d->lock);
	iris_motor_move move;
	// With open_dir 1 a move towards position 0 sends 1.
	move.direction = (direction == 0) == (d->open_dir == 1) ? 1 : 0;
	// Example: last direction 1, new direction 0, 10 steps and backlash 4 send 14 steps, while
	// position changes by 10 only.
	move.steps = (uint32_t)steps + (d->last_direction != (uint32_t)direction ? d->backlash : 0);
	move.speed = fast ? d->speed_fast : d->speed_normal;
	int result = 0;
	if (request(d, IRIS_MOTOR_MOVE, &move) != 0) {
		if (d->pcc)
			debug_output(DEBUG_ERROR, 0, "%s: Could not move iris\n", "move_rel");
		else
			debug_output(DEBUG_ERROR, 0, "Could not move iris");
		result = -1;
	} else {
		// Updated as soon as the move is accepted, before the motor ends, so the stored value is
		// the move's target.
		d->position += direction ? steps : -steps;
		d->last_direction = (uint32_t)direction;
	}
	pthread_mutex_unlock(&d->lock);
	return result;
}

int act_move_to(iris_stepper_actuator *act, int32_t target, int32_t current, int fast)
{
	int32_t delta = target - current;
	// Example: target 3 from 7 moves 4 steps in direction 0. Equal values give 0 steps, which
	// act_move_rel treats as a successful no-op.
	return act_move_rel(act, delta >= 1 ? 1 : 0, delta < 0 ? -delta : delta, fast, current);
}

int32_t act_get_position(iris_stepper_actuator *act)
{
	driver *d = drv(act);
	// Before the first calibration the position reads as 0 rather than the internal -1.
	if (d->position < 0)
		return 0;
	// An is_moving error (-1) is nonzero, so the remaining-steps query is still tried.
	if (act_is_moving(act) == 0)
		return d->position;
	uint32_t remaining = 0;
	if (request(d, IRIS_MOTOR_REMAINING, &remaining) != 0) {
		if (d->pcc)
			debug_output(DEBUG_WARNING, 0, "%s: Could not get remaning steps from motor\n",
			             "get_pos");
		else
			debug_output(DEBUG_WARNING, 0, "Could not get remaning steps from motor.\n");
		return d->position;
	}
	// The stored position already holds the target.
	return d->last_direction ? d->position - (int32_t)remaining : d->position + (int32_t)remaining;
}

// Drives the blades well past the open end stop, then backs out.
gpointer calibration_worker(gpointer data)
{
	auto *act = static_cast<iris_stepper_actuator *>(data);
	driver *d = drv(act);
	// The move lock is taken before signalling, so once act_calibrate returns every other move
	// waits for the whole calibration.
	pthread_mutex_lock(&d->lock);
	pthread_mutex_lock(&d->start_lock);
	d->worker_locked = true;
	pthread_cond_signal(&d->started);
	pthread_mutex_unlock(&d->start_lock);
	// Overshoots by 20%. Example: backout 10 and 50 positions give 72 steps towards 0; the 64-bit
	// sum avoids overflow for large settings.
	int32_t steps = (int32_t)(((int64_t)d->backout_steps + act->positions) * 12 / 10);
	// The position before this is -1 or stale; it is overwritten below, so the count during these
	// moves does not matter.
	act_move_rel(act, 0, steps, 1, d->position);
	act_move_rel(act, 1, (int32_t)d->backout_steps, 1, d->position);
	// With the temperature flag set both moves are skipped, yet the position still becomes 0.
	d->position = 0;
	pthread_mutex_unlock(&d->lock);
	return nullptr;
}

int act_calibrate(iris_stepper_actuator *act)
{
	driver *d = drv(act);
	// A running move is stopped first, so the worker starts from a still motor.
	if (act_is_moving(act) != 0)
		send_stop(d);
	// Joining waits out a previous worker's whole calibration before starting another.
	if (d->calibration)
		g_thread_join(d->calibration);
	// Cleared before the spawn, because the loop below relies on the worker setting it.
	d->worker_locked = false;
	d->calibration = g_thread_try_new("Calibrate iris thread", calibration_worker, act, nullptr);
	if (d->calibration) {
		pthread_mutex_lock(&d->start_lock);
		while (!d->worker_locked)
			pthread_cond_wait(&d->started, &d->start_lock);
		pthread_mutex_unlock(&d->start_lock);
	} else {
		if (d->pcc)
			debug_output(DEBUG_ERROR, 0, "%s: Failed to launch thread for calibrating iris\n",
			             "calibrate");
		else
			debug_output(DEBUG_ERROR, 0, "Failed to launch thread for calibrating iris\n");
		// On failure calibration is null, so no later join is attempted.
		return -1;
	}
	return 0;
}

void act_set_temperature_status(iris_stepper_actuator *act, int out_of_range)
{
	// Normalised so the getter returns only 0 or 1.
	drv(act)->out_of_range = out_of_range ? 1 : 0;
}

int act_get_temperature_status(iris_stepper_actuator *act)
{
	return drv(act)->out_of_range;
}

int32_t act_sensor_id(iris_stepper_actuator *act)
{
	return drv(act)->sensor_id;
}

// The status pointer is ignored; the Q14 value comes straight from the settings.
int32_t act_lowest_operating(iris_stepper_actuator *act, int *)
{
	return drv(act)->lowest_operating;
}

int32_t act_lowest_startup(iris_stepper_actuator *act, int *)
{
	return drv(act)->lowest_startup;
}

// The worker holds the mutex for a whole calibration: stop the motor, join
// the worker, and only then clear the mutex.
void act_destroy(iris_stepper_actuator *act)
{
	if (!act) {
		debug_output(DEBUG_WARNING, 0, "Got null iris_stepper_actuator object.");
		return;
	}
	driver *d = drv(act);
	if (d) {
		// With no open device no worker can have been started, so only the locks and memory are
		// released.
		if (d->fd >= 0) {
			send_stop(d);
			if (d->calibration)
				g_thread_join(d->calibration);
			close(d->fd);
		}
		// The mutexes are destroyed only after the join, since the worker may still hold lock.
		pthread_mutex_destroy(&d->lock);
		pthread_mutex_destroy(&d->start_lock);
		pthread_cond_destroy(&d->started);
		g_free(d);
	}
	g_free(act);
}

// The PCC variant leaves the three temperature getters null, so the piris_* wrappers return -1 or
// -16384 for it.
iris_stepper_actuator *actuator_new(bool pcc)
{
	iris_stepper_actuator *act = iris_stepper_actuator_new();
	act->is_moving = act_is_moving;
	act->move_to = act_move_to;
	act->move_rel = act_move_rel;
	act->get_position = act_get_position;
	act->calibrate = act_calibrate;
	act->set_temperature_status = act_set_temperature_status;
	act->get_temperature_status = act_get_temperature_status;
	if (!pcc) {
		act->temperature_sensor_id = act_sensor_id;
		act->lowest_operating_temperature = act_lowest_operating;
		act->lowest_startup_temperature = act_lowest_startup;
	}
	act->destroy = act_destroy;
	// Zero-filled: speeds, backlash, backout and open_dir are 0 and no thread exists until
	// configured.
	auto *d = g_new0(driver, 1);
	d->pcc = pcc;
	// -1 marks "never calibrated" for act_get_position.
	d->position = -1;
	d->fd = -1;
	// The attribute is needed only at init time and can be destroyed right after.
	pthread_mutexattr_t recursive;
	pthread_mutexattr_init(&recursive);
	pthread_mutexattr_settype(&recursive, PTHREAD_MUTEX_RECURSIVE);
	pthread_mutex_init(&d->lock, &recursive);
	pthread_mutexattr_destroy(&recursive);
	pthread_mutex_init(&d->start_lock, nullptr);
	pthread_cond_init(&d->started, nullptr);
	act->driver = d;
	return act;
}

void copy_pin(char out[IRIS_MOTOR_PIN_NAME], const char *name)
{
	// Zero-fills first and copies at most one byte less than the field, so the name is always
	// terminated; a null name leaves it empty.
	memset(out, 0, IRIS_MOTOR_PIN_NAME);
	if (name)
		strncpy(out, name, IRIS_MOTOR_PIN_NAME - 1);
}

// --- the P-iris ------------------------------------------------------------

struct holder {
	// Reached through iris->priv; piris_destroy frees the holder after destroying the actuator.
	iris_stepper_actuator *act;
};

iris_stepper_actuator *actuator_of(struct iris *iris)
{
	auto *h = static_cast<holder *>(iris->priv);
	// A null priv gives a null actuator, and every piris_* wrapper then reports failure.
	return h ? h->act : nullptr;
}

int32_t to_q14(double v)
{
	// Rounds half away from zero in float precision. Example: 1.4 gives 22937.6 + 0.5, which
	// truncates to 22938, and -0.5 gives -8192.
	return (int32_t)((float)v * Q14_ONE + (v > 0 ? 0.5f : -0.5f));
}

int piris_result(struct iris *iris, int r, int32_t old_position, uint32_t old_direction)
{
	// The actuator updates its own count only on success, so the iris's optimistic update is
	// rolled back to match.
	if (r < 0) {
		iris->position = old_position;
		iris->last_direction = old_direction;
	}
	return r;
}

int piris_move_to(struct iris *iris, int32_t target, int fast)
{
	// Compared before clamping: a target equal to the current position fails, but one beyond the
	// range is clamped and may become a zero-step move that succeeds.
	if (target == iris->position)
		return -1;
	iris_stepper_actuator *act = actuator_of(iris);
	if (!act || !act->move_to)
		return -1;
	int32_t old = iris->position;
	uint32_t old_direction = iris->last_direction;
	int32_t position = CLAMP(target, iris->min_position, iris->max_position);
	// 1 when the clamped target is above the old position.
	iris->last_direction = old < position;
	iris->position = position;
	iris_set_reset_needed(iris);
	return piris_result(iris, act->move_to(act, position, old, fast), old, old_direction);
}

int piris_move_rel(struct iris *iris, int direction, int32_t steps, int fast)
{
	if (steps < 1)
		return -1;
	iris_stepper_actuator *act = actuator_of(iris);
	if (!act || !act->move_rel)
		return -1;
	int32_t old = iris->position;
	uint32_t old_direction = iris->last_direction;
	iris->last_direction = (uint32_t)direction;
	int32_t s;
	if (direction == 1) {
		// Clips so the position stays within 0..max_position. Example: at 18 with max 20, 5 steps
		// up move only 2. Any direction other than 1 counts as down.
		s = MIN(steps, iris->max_position - old);
		iris->position = old + s;
	} else {
		s = MIN(steps, old);
		iris->position = old - s;
	}
	// Also covers being already at an end, which fails rather than succeeding with 0 steps.
	if (iris->position == old)
		return -1;
	iris_set_reset_needed(iris);
	return piris_result(iris, act->move_rel(act, direction, s, fast, old), old, old_direction);
}

int32_t piris_get_position(struct iris *iris)
{
	iris_stepper_actuator *act = actuator_of(iris);
	if (!act || !act->get_position)
		return -1;
	// Asked once: every query counts the motor's remaining steps down.
	int32_t position = act->get_position(act);
	// Clamped so an out-of-table count from the driver still indexes the tables.
	return CLAMP(position, iris->min_position, iris->max_position);
}

int piris_go_home(struct iris *iris, int32_t, int fast)
{
	// Returns 0 without moving when no reset is pending.
	if (iris->reset_needed == 0)
		return 0;
	int r = piris_move_to(iris, 0, fast);
	// Cleared even when the move fails; at position 0 the move returns -1, and so does this.
	iris->reset_needed = 0;
	return r;
}

int piris_set_reset_needed(struct iris *iris)
{
	iris->reset_needed = 1;
	return 0;
}

int piris_calibrate(struct iris *iris)
{
	iris_stepper_actuator *act = actuator_of(iris);
	int r = act && act->calibrate ? act->calibrate(act) : -1;
	// Set to 0 whatever the result, matching where a successful worker leaves the actuator.
	iris->position = 0;
	return r;
}

void piris_set_temperature_status(struct iris *iris, int out_of_range)
{
	iris_stepper_actuator *act = actuator_of(iris);
	if (!act || !act->set_temperature_status) {
		debug_output(DEBUG_WARNING, 0, "%s: Error in setting temperature status\n",
		             "iris_stepper_set_temperature_status");
		return;
	}
	act->set_temperature_status(act, out_of_range);
}

int piris_get_temperature_status(struct iris *iris)
{
	iris_stepper_actuator *act = actuator_of(iris);
	return act && act->get_temperature_status ? act->get_temperature_status(act) : -1;
}

int piris_is_moving(struct iris *iris)
{
	iris_stepper_actuator *act = actuator_of(iris);
	return act && act->is_moving ? act->is_moving(act) : -1;
}

int32_t piris_sensor_id(struct iris *iris)
{
	iris_stepper_actuator *act = actuator_of(iris);
	return act && act->temperature_sensor_id ? act->temperature_sensor_id(act) : -1;
}

int32_t piris_temperature(struct iris *iris, int *status,
                          int32_t (*iris_stepper_actuator::*slot)(iris_stepper_actuator *, int *))
{
	iris_stepper_actuator *act = actuator_of(iris);
	// The pointer-to-member selects which getter to call. A missing one sets status to -2 and
	// returns -16384, which is -1.0 in Q14.
	if (!act || !(act->*slot)) {
		if (status)
			*status = -2;
		return -16384;
	}
	return (act->*slot)(act, status);
}

int32_t piris_lowest_operating(struct iris *iris, int *status)
{
	return piris_temperature(iris, status, &iris_stepper_actuator::lowest_operating_temperature);
}

int32_t piris_lowest_startup(struct iris *iris, int *status)
{
	return piris_temperature(iris, status, &iris_stepper_actuator::lowest_startup_temperature);
}

void piris_destroy(struct iris *iris)
{
	if (!iris) {
		debug_output(DEBUG_WARNING, 0, "Got null iris object.");
		return;
	}
	iris_stepper_actuator *act = actuator_of(iris);
	// The actuator is destroyed first, then the holder and both tables; g_free accepts null
	// tables.
	if (act && act->destroy)
		act->destroy(act);
	g_free(iris->priv);
	g_free(iris->F_table);
	g_free(iris->aperture_table);
	g_free(iris);
}

bool version_between(const iris_lib_header *h, const iris_lib_versioning_range &r)
{
	// Both bounds are inclusive and compare major first. Example: range 2.1..3.0 accepts 2.5 and
	// 3.0 but not 3.1 or 2.0.
	bool above_min = h->version_major > r.min_major ||
	                 (h->version_major == r.min_major && h->version_minor >= r.min_minor);
	bool below_max = h->version_major < r.max_major ||
	                 (h->version_major == r.max_major && h->version_minor <= r.max_minor);
	return above_min && below_max;
}

// The accepted data file with the highest revision; null when none.
char *choose_file(int type_id)
{
	iris_lib_versioning_range range;
	if (iris_lib_get_versioning_range(&range) < 0)
		return nullptr;
	iris_lib_id_iterator *it = iris_lib_id_iterator_start(type_id);
	if (!it)
		return nullptr;
	// Ownership: each name from the iterator is freed unless kept, and the caller frees the kept
	// one with free().
	char *kept = nullptr;
	// Starting at -1 means the first valid file with revision 0.0 or higher is taken.
	int best_major = -1;
	int best_minor = -1;
	for (char *name = iris_lib_id_iterator_next(it); name; name = iris_lib_id_iterator_next(it)) {
		iris_lib_header *h = nullptr;
		bool take = false;
		if (iris_lib_validate_file(name, &h) == 0 && h && version_between(h, range))
			take = h->revision_major > best_major ||
			       (h->revision_major == best_major && h->revision_minor > best_minor);
		if (take) {
			best_major = h->revision_major;
			best_minor = h->revision_minor;
			free(kept);
			kept = name;
		} else {
			free(name);
		}
		if (h)
			iris_lib_free_header(h);
	}
	iris_lib_id_iterator_stop(it);
	return kept;
}

int32_t *q14_table(iris_lib_table *t)
{
	// At least one slot is allocated, so an empty table still yields a buffer the caller can free.
	auto *out = g_new(int32_t, t->count > 0 ? t->count : 1);
	for (int i = 0; i < t->count; i++)
		out[i] = to_q14(t->values[i]);
	return out;
}

// The F and aperture tables; the failing step's message, or null.
const char *load_tables(struct iris *iris, const char *file)
{
	iris_lib_table *t = nullptr;
	if (iris_lib_get_F_table(file, &t) < 0 || !t)
		return "Failed to get F values from iris configuration.";
	// Stored at once, so on a later failure the caller's cleanup frees it through iris.
	iris->F_table = q14_table(t);
	int f_count = t->count;
	iris_lib_free_table(t);
	t = nullptr;
	if (iris_lib_get_A_table(file, &t) < 0 || !t)
		return "Failed to get A values from iris configuration.";
	iris->aperture_table = q14_table(t);
	// Set before the length check, so a mismatch is visible in the iris even though it fails.
	iris->table_length = t->count;
	iris_lib_free_table(t);
	if (f_count != iris->table_length || f_count < 1)
		return "Failed to fetch valid tables in iris configuration.";
	// Positions index the tables: 12 entries give positions 0..11.
	iris->max_position = f_count - 1;
	return nullptr;
}

int set_aperture_default(uint32_t id, double F)
{
	param_value v = {};
	v.id = id;
	// Stream -1 and the Q14 value are what param_set receives for each default.
	v.stream_id = -1;
	v.type = PARAM_TYPE_FIX;
	v.value = to_q14(F);
	return param_set(&v);
}

const char *load_apertures(const char *file, int32_t *best)
{
	// Each row gives a library getter, the param it sets, and the messages for a failed read or
	// set.
	static const struct {
		int (*get)(const char *, double *);
		uint32_t id;
		const char *get_failed;
		const char *set_failed;
	} rows[] = {
	    {iris_lib_get_open_F_value, PARAM_IRIS_APERTURE_OPEN,
	     "Failed to get iris configuration Open F Value.", "Failed to change default Open F Value"},
	    {iris_lib_get_best_F_value, PARAM_IRIS_APERTURE_BEST,
	     "Failed to get iris configuration Best F Value.", "Failed to change default Best F Value"},
	    {iris_lib_get_diffraction_F_value, PARAM_IRIS_APERTURE_DIFFR,
	     "Failed to get iris configuration Diffraction F Value.",
	     "Failed to change default Diffraction F Value"},
	};
	// Rows run in order and stop at the first failure, so later defaults stay untouched.
	for (const auto &row : rows) {
		double F = 0;
		if (row.get(file, &F) < 0)
			return row.get_failed;
		if (set_aperture_default(row.id, F) != 0)
			return row.set_failed;
		// best is written only after the Best row's param was set, and is left alone on any
		// earlier failure.
		if (row.id == PARAM_IRIS_APERTURE_BEST)
			*best = to_q14(F);
	}
	return nullptr;
}

void load_motor_figures(iris_stepper_actuator *act, const char *file)
{
	// The flag is set only when all three speeds read; a partial read may still have written some
	// fields.
	if (iris_lib_get_nominal_speed(file, &act->lib_nominal_speed) == 0 &&
	    iris_lib_get_low_speed(file, &act->lib_low_speed) == 0 &&
	    iris_lib_get_high_speed(file, &act->lib_high_speed) == 0)
		act->lib_flags |= IRIS_LIB_SPEEDS;
	if (iris_lib_get_backout(file, &act->lib_backout) == 0)
		act->lib_flags |= IRIS_LIB_BACKOUT;
	if (iris_lib_get_backlash(file, &act->lib_backlash) == 0)
		act->lib_flags |= IRIS_LIB_BACKLASH;
}

// Installs every iris operation at once, pointing at the piris_* wrappers.
void fill_slots(struct iris *iris)
{
	iris->is_moving = piris_is_moving;
	iris->move_to = piris_move_to;
	iris->move_rel = piris_move_rel;
	iris->get_position = piris_get_position;
	iris->go_home = piris_go_home;
	iris->set_reset_needed = piris_set_reset_needed;
	iris->calibrate = piris_calibrate;
	iris->set_temperature_status = piris_set_temperature_status;
	iris->get_temperature_status = piris_get_temperature_status;
	iris->destroy = piris_destroy;
	iris->temperature_sensor_id = piris_sensor_id;
	iris->lowest_operating_temperature = piris_lowest_operating;
	iris->lowest_startup_temperature = piris_lowest_startup;
}

void apply_library_figures(iris_stepper_actuator *act)
{
	driver *d = drv(act);
	if (act->lib_flags & IRIS_LIB_SPEEDS)
		d->speed_normal = d->speed_fast = (uint32_t)act->lib_nominal_speed;
	if (act->lib_flags & IRIS_LIB_BACKLASH)
		d->backlash = (uint32_t)act->lib_backlash;
	if (act->lib_flags & IRIS_LIB_BACKOUT)
		d->backout_steps = (uint32_t)act->lib_backout;
}

bool given(const char *pin)
{
	// A pin counts as given only when it is non-null and non-empty.
	return pin && *pin;
}

int set_channel(iris_stepper_actuator *act, uint32_t channel, uint32_t value)
{
	iris_motor_channel c = {channel, value};
	if (request(drv(act), IRIS_MOTOR_SET_CHANNEL, &c) == 0)
		return 0;
	debug_output(DEBUG_ERROR, 0, "Failed to set channel %d with value %x mode for iris.\n", (int)channel,
	             value);
	return -1;
}

// The hardware says which iris is fitted; the mode, or -1.
int mode_from_pins(struct platform *p, iris_stepper_actuator *act, const iris_tb6613ftg_settings *s,
                   int type_id)
{
	// Both channel writes are always tried, and a failure of either is remembered rather than
	// stopping here.
	bool error = set_channel(act, 12, 0x80) != 0;
	error = set_channel(act, 13, 0x80) != 0 || error;
	int r;
	// With a second select pin, that pin goes high and the first is driven for DC; with only one,
	// it is driven for a stepper.
	if (given(s->tb6613ftg_sel_b_pin)) {
		r = platform_gpio_set(p, s->tb6613ftg_sel_b_pin, 1);
		if (r == PLATFORM_OK)
			r = tb_iris_set_mode(p, act, IRIS_TYPE_DC, s->tb6613ftg_sel_a_pin);
	} else {
		r = tb_iris_set_mode(p, act, IRIS_TYPE_STEPPER, s->tb6613ftg_sel_a_pin);
	}
	if ((r < 0 && r != PLATFORM_OK) || error) {
		debug_output(DEBUG_ERROR, 0, "%s: Failed to set iris detection mode\n",
		             "tb_iris_detect_mode");
		return -1;
	}
	int det_a = -1;
	int det_b = -1;
	int ra = platform_gpio_get(p, s->tb6613ftg_det_a_pin, &det_a);
	int rb = platform_gpio_get(p, s->tb6613ftg_det_b_pin, &det_b);
	if (ra != PLATFORM_OK || rb != PLATFORM_OK) {
		debug_output(DEBUG_ERROR, 0, "%s: Failed to detect iris mode\n", "tb_iris_detect_mode");
		return -1;
	}
	// Both detect pins low means a short. A single low pin names the type, and both high means no
	// recognised iris, which is then sorted out by type id and wiring.
	if (det_a == 0 && det_b == 0) {
		debug_output(DEBUG_WARNING, 0, "Iris outputs shorted\n");
		return -1;
	}
	if (det_a == 0)
		return IRIS_TYPE_DC;
	if (det_b == 0)
		return IRIS_TYPE_STEPPER;
	// For the no-iris type, the state params are cleared instead of warning.
	if (type_id == IRIS_LIB_NO_IRIS) {
		iris_set_state_params(0, 0);
		return -1;
	}
	if (!given(s->tb6613ftg_sel_b_pin)) {
		debug_output(DEBUG_WARNING, 0, "Iris not present\n");
		return -1;
	}
	// Both detect pins are high and a second select pin exists, so an intelligent iris is assumed.
	return IRIS_TYPE_INTELLIGENT;
}

struct iris *create_for_mode(struct control *engine, iris_stepper_actuator *act, int mode)
{
	// Only the stepper iris takes the actuator; the caller frees it for the other types.
	if (mode == IRIS_TYPE_STEPPER)
		return iris_stepper_create(engine, act);
	if (mode == IRIS_TYPE_DC)
		return iris_dc_new();
	if (mode == IRIS_TYPE_INTELLIGENT) {
		// Nothing is installed on it apart from its type.
		struct iris *placeholder = iris_new();
		placeholder->type = IRIS_TYPE_INTELLIGENT;
		return placeholder;
	}
	return nullptr;
}

// --- module settings -------------------------------------------------------

#define TB_TEXT(key) prodconf_field_text(#key, PRODCONF_OPTIONAL, offsetof(iris_tb6613ftg_settings, key), "")
// Every field is optional: the text fields default to "" and the integers to 0.
#define TB_I32(key, kind)                                                                                    \
	prodconf_field_i32(#key, kind, PRODCONF_OPTIONAL, offsetof(iris_tb6613ftg_settings, key), 0)
const prodconf_field tb_fields[] = {
    TB_TEXT(tb6613ftg_dev),
    TB_TEXT(tb6613ftg_data_pin),
    TB_TEXT(tb6613ftg_clk_pin),
    TB_TEXT(tb6613ftg_ld_pin),
    TB_TEXT(tb6613ftg_pwm_a_pin),
    TB_TEXT(tb6613ftg_pwm_b_pin),
    TB_TEXT(tb6613ftg_sel_a_pin),
    TB_TEXT(tb6613ftg_sel_b_pin),
    TB_TEXT(tb6613ftg_det_a_pin),
    TB_TEXT(tb6613ftg_det_b_pin),
    TB_I32(tb6613ftg_open_dir, PRODCONF_INT),
    TB_I32(tb6613ftg_speed_normal, PRODCONF_INT),
    TB_I32(tb6613ftg_speed_fast, PRODCONF_INT),
    TB_I32(tb6613ftg_backout_steps, PRODCONF_INT),
    TB_I32(tb6613ftg_backlash, PRODCONF_INT),
    TB_I32(tb6613ftg_temperature_out_of_range, PRODCONF_BOOL),
    TB_I32(tb6613ftg_temperature_lower_start, PRODCONF_FIXED),
    TB_I32(tb6613ftg_temperature_lower_stop, PRODCONF_FIXED),
    TB_I32(tb6613ftg_temperature_sensor_id, PRODCONF_INT),
};
#undef TB_TEXT
#undef TB_I32
const prodconf_schema tb_schema = {"iris_tb6613ftg", sizeof(iris_tb6613ftg_settings), tb_fields,
                                   G_N_ELEMENTS(tb_fields)};

void tb_settings_free(iris_tb6613ftg_settings *s)
{
	// Only the ten text fields are heap strings; the rest live inside the block.
	char **texts[] = {&s->tb6613ftg_dev,       &s->tb6613ftg_data_pin,  &s->tb6613ftg_clk_pin,
	                  &s->tb6613ftg_ld_pin,    &s->tb6613ftg_pwm_a_pin, &s->tb6613ftg_pwm_b_pin,
	                  &s->tb6613ftg_sel_a_pin, &s->tb6613ftg_sel_b_pin, &s->tb6613ftg_det_a_pin,
	                  &s->tb6613ftg_det_b_pin};
	for (char **t : texts)
		g_free(*t);
	g_free(s);
}

// The PCC module's settings: a device path plus the same motion and temperature figures, without
// pins or temperature limits.
struct pcc_settings {
	char *dev;
	int32_t open_dir;
	int32_t speed_normal;
	int32_t speed_fast;
	int32_t backout_steps;
	int32_t backlash;
	uint8_t temperature_out_of_range;
};

#define PCC_I32(key, kind) prodconf_field_i32(#key, kind, PRODCONF_OPTIONAL, offsetof(pcc_settings, key), 0)
const prodconf_field pcc_fields[] = {
    prodconf_field_text("dev", PRODCONF_OPTIONAL, offsetof(pcc_settings, dev), ""),
    PCC_I32(open_dir, PRODCONF_INT),
    PCC_I32(speed_normal, PRODCONF_INT),
    PCC_I32(speed_fast, PRODCONF_INT),
    PCC_I32(backout_steps, PRODCONF_INT),
    PCC_I32(backlash, PRODCONF_INT),
    PCC_I32(temperature_out_of_range, PRODCONF_BOOL),
};
#undef PCC_I32
const prodconf_schema pcc_schema = {"iris_stepper_pcc", sizeof(pcc_settings), pcc_fields,
                                    G_N_ELEMENTS(pcc_fields)};

iris_stepper_actuator *pcc_actuator(const pcc_settings *s)
{
	iris_stepper_actuator *act = actuator_new(true);
	driver *d = drv(act);
	d->open_dir = (uint32_t)s->open_dir;
	d->speed_normal = (uint32_t)s->speed_normal;
	d->speed_fast = (uint32_t)s->speed_fast;
	d->backout_steps = (uint32_t)s->backout_steps;
	d->backlash = (uint32_t)s->backlash;
	d->out_of_range = s->temperature_out_of_range;
	// On failure fd stays negative, so act_destroy only releases memory.
	d->fd = open(s->dev, O_RDONLY | O_CLOEXEC);
	if (d->fd < 0) {
		debug_output(DEBUG_ERROR, 0, "%s: Failed to open %s (%s)\n",
		             "iris_stepper_actuator_pcc_create", s->dev, strerror(errno));
		act_destroy(act);
		return nullptr;
	}
	// The PCC driver's settings carry no pin names: an empty block.
	iris_motor_config config = {};
	if (request(d, IRIS_MOTOR_CONFIG, &config) != 0) {
		debug_output(DEBUG_ERROR, 0, "%s: Failed motor config (%d)\n",
		             "iris_stepper_actuator_pcc_create", -1);
		act_destroy(act);
		return nullptr;
	}
	return act;
}

} // namespace

struct iris_stepper_actuator *iris_stepper_actuator_new(void)
{
	auto *act = g_new0(iris_stepper_actuator, 1);
	// -1 until iris_stepper_create stores the table length; calibration uses it for the overshoot.
	act->positions = -1;
	return act;
}

struct iris_stepper_actuator *iris_stepper_actuator_tb6613ftg_create(const struct iris_tb6613ftg_settings *s)
{
	iris_stepper_actuator *act = actuator_new(false);
	driver *d = drv(act);
	d->open_dir = (uint32_t)s->tb6613ftg_open_dir;
	d->speed_normal = (uint32_t)s->tb6613ftg_speed_normal;
	d->speed_fast = (uint32_t)s->tb6613ftg_speed_fast;
	d->backout_steps = (uint32_t)s->tb6613ftg_backout_steps;
	d->backlash = (uint32_t)s->tb6613ftg_backlash;
	d->out_of_range = s->tb6613ftg_temperature_out_of_range;
	d->lowest_operating = s->tb6613ftg_temperature_lower_stop;
	d->lowest_startup = s->tb6613ftg_temperature_lower_start;
	d->sensor_id = s->tb6613ftg_temperature_sensor_id;
	d->fd = open(s->tb6613ftg_dev, O_RDONLY | O_CLOEXEC);
	if (d->fd < 0) {
		debug_output(DEBUG_ERROR, 0, "Failed to open %s (%s).\n", s->tb6613ftg_dev, strerror(errno));
		act_destroy(act);
		return nullptr;
	}
	// Halts any motion left running before the pins are configured.
	send_stop(d);
	iris_motor_serial_config serial;
	copy_pin(serial.data, s->tb6613ftg_data_pin);
	copy_pin(serial.clock, s->tb6613ftg_clk_pin);
	copy_pin(serial.latch, s->tb6613ftg_ld_pin);
	iris_motor_config motor = {};
	copy_pin(motor.pwm_a, s->tb6613ftg_pwm_a_pin);
	copy_pin(motor.pwm_b, s->tb6613ftg_pwm_b_pin);
	bool failed = false;
	// The motor config is sent only if the serial config succeeded; errno is logged in hex.
	if (request(d, IRIS_MOTOR_SERIAL_CONFIG, &serial) != 0) {
		debug_output(DEBUG_ERROR, 0, "Failed serial config: %x", (unsigned)errno);
		failed = true;
	} else if (request(d, IRIS_MOTOR_CONFIG, &motor) != 0) {
		debug_output(DEBUG_ERROR, 0, "Failed motor config: %x", (unsigned)errno);
		failed = true;
	}
	if (failed) {
		debug_output(DEBUG_ERROR, 0, "Could not create iris actuator.\n");
		act_destroy(act);
		return nullptr;
	}
	return act;
}

struct iris *iris_stepper_create(struct control *, struct iris_stepper_actuator *act)
{
	int type_id = iris_lib_get_type_id();
	// Outside this type-id range no stepper iris is built: the params are set and null is
	// returned, with the actuator left to the caller.
	if (type_id < 1000 || type_id > 4999) {
		iris_set_state_params(1, 0);
		iris_set_positionable_param(1);
		return nullptr;
	}
	struct iris *iris = iris_new();
	auto *h = g_new0(holder, 1);
	h->act = act;
	iris->priv = h;
	char *file = choose_file(type_id);
	const char *failure = nullptr;
	int32_t best_F = 0;
	// A null file skips all loading and goes straight to the failure path below.
	if (file) {
		failure = load_tables(iris, file);
		if (!failure) {
			const char *why = load_apertures(file, &best_F);
			if (why) {
				debug_output(DEBUG_ERROR, 0, "%s\n", why);
				failure = "Failed to set values from iris configuration.";
			}
		}
		// Before the first calibration, which runs with these figures.
		if (!failure && act) {
			load_motor_figures(act, file);
			apply_library_figures(act);
		}
	}
	bool have_file = file != nullptr;
	free(file);
	if (!have_file || failure) {
		if (failure)
			debug_output(DEBUG_ERROR, 0, "%s\n", failure);
		debug_output(DEBUG_ERROR, 0, "Fatal error: Failed to setup iris type.\n");
		iris_set_state_params(1, 0);
		iris_set_positionable_param(1);
		// The actuator stays the caller's.
		g_free(iris->F_table);
		g_free(iris->aperture_table);
		g_free(iris->priv);
		iris->priv = nullptr;
		g_free(iris);
		return nullptr;
	}
	iris->type = IRIS_TYPE_STEPPER;
	iris->min_position = 0;
	iris->position = IRIS_POSITION_UNKNOWN;
	// The open F number is taken from table position 0.
	iris->open_F = iris->F_table[0];
	iris->best_position = iris_position_for_F_number(iris, best_F);
	if (act)
		act->positions = iris->table_length;
	else
		debug_output(DEBUG_WARNING, 0, "Got null iris_stepper_actuator object.");
	fill_slots(iris);
	// Set so the first go_home drives to position 0.
	iris->reset_needed = 1;
	iris->automatic = 1;
	iris_set_positionable_param(1);
	iris_set_state_params(1, 1);
	// With the temperature flag set, calibration is deferred through the pending flag; otherwise
	// it runs now, on the worker thread.
	if (act && act->get_temperature_status && act->get_temperature_status(act) > 0)
		iris->calibration_pending = 1;
	else
		iris_calibrate(iris);
	return iris;
}

int tb_iris_set_mode(struct platform *platform, struct iris_stepper_actuator *act, int iris_type,
                     const char *select_pin)
{
	// An unknown type gives -2, a failed channel write -1, a GPIO failure the platform's code, and
	// success 0 after the settle wait.
	if (iris_type != IRIS_TYPE_DC && iris_type != IRIS_TYPE_STEPPER &&
	    iris_type != IRIS_TYPE_INTELLIGENT) {
		debug_output(DEBUG_ERROR, 0, "%s: Bad iris type %d\n", "tb_iris_set_mode", iris_type);
		return -2;
	}
	if (set_channel(act, 11, 0xC0) != 0)
		return -1;
	// The select pin goes low for DC and high for stepper and intelligent irises.
	int r = platform_gpio_set(platform, select_pin, iris_type == IRIS_TYPE_DC ? 0 : 1);
	if (r != PLATFORM_OK)
		return r;
	optics_sleep_ms(SET_MODE_SETTLE_MS);
	return 0;
}

struct iris *tb_iris_detect_mode(struct control *engine, const struct iris_tb6613ftg_settings *s)
{
	iris_stepper_actuator *act = iris_stepper_actuator_tb6613ftg_create(s);
	if (!act)
		return nullptr;
	struct platform *p = control_get_platform(engine);
	int type_id = iris_lib_get_type_id();
	int mode = -1;
	struct iris *made = nullptr;
	// Probing needs the first select pin and both detect pins; otherwise the type id decides.
	bool by_pins =
	    given(s->tb6613ftg_sel_a_pin) && given(s->tb6613ftg_det_a_pin) && given(s->tb6613ftg_det_b_pin);
	bool created = false;
	if (by_pins) {
		mode = mode_from_pins(p, act, s, type_id);
	} else if (type_id >= 100 && type_id <= 198) {
		debug_output(DEBUG_INFO, 0, "Running with DC Iris from configuration\n");
		mode = IRIS_TYPE_DC;
	} else if (type_id >= 1000 && type_id <= 4998) {
		debug_output(DEBUG_INFO, 0, "Running with P-Iris from configuration\n");
		mode = IRIS_TYPE_STEPPER;
	} else if (type_id == IRIS_LIB_NO_IRIS) {
		iris_set_state_params(0, 0);
	} else {
		mode = 0;
	}
	// Without a select pin there is nothing to drive, so the iris is built at once.
	if (mode >= 0 && !by_pins && !given(s->tb6613ftg_sel_a_pin)) {
		made = create_for_mode(engine, act, mode);
		created = true;
	} else if (mode >= 0) {
		int r;
		// The pins are driven again for the chosen mode, even when probing already set them; the
		// second select pin is high only for an intelligent iris.
		if (!given(s->tb6613ftg_sel_b_pin)) {
			r = tb_iris_set_mode(p, act, mode, s->tb6613ftg_sel_a_pin);
		} else {
			r = platform_gpio_set(p, s->tb6613ftg_sel_b_pin,
			                      mode == IRIS_TYPE_INTELLIGENT ? 1 : 0);
			if (r == PLATFORM_OK)
				r = tb_iris_set_mode(p, act, mode, s->tb6613ftg_sel_a_pin);
		}
		if (r < 0 && r != PLATFORM_OK)
			mode = -1;
	}
	if (mode >= 0 && !created)
		made = create_for_mode(engine, act, mode);
	// Any failure frees the actuator, since no iris took it.
	if (mode < 0 || (mode == IRIS_TYPE_STEPPER && !made)) {
		act_destroy(act);
		return nullptr;
	}
	// Only a stepper iris keeps the actuator, which piris_destroy later frees; in every other case
	// it is released here.
	if (!made || made->type == IRIS_TYPE_DC || made->type == IRIS_TYPE_INTELLIGENT)
		act_destroy(act);
	return made;
}

void *prodconf_iris_tb6613ftg_create(struct prodconf *conf, struct control *engine, int32_t stream_id)
{
	void *item = nullptr;
	// Returns null when the settings item cannot be read.
	if (!prodconf_read_item(conf, &tb_schema, "iris_tb6613ftg", stream_id, &item) || !item)
		return nullptr;
	auto *s = static_cast<iris_tb6613ftg_settings *>(item);
	struct iris *made = tb_iris_detect_mode(engine, s);
	if (!made)
		debug_output(DEBUG_ERROR, 0, "Failed to create iris, continue anyway\n");
	// The settings are needed only while building, so they are freed whatever the result.
	tb_settings_free(s);
	return made;
}

void *prodconf_iris_stepper_pcc_create(struct prodconf *conf, struct control *engine, int32_t stream_id)
{
	void *item = nullptr;
	if (!prodconf_read_item(conf, &pcc_schema, "iris_stepper_pcc", stream_id, &item) || !item)
		return nullptr;
	auto *s = static_cast<pcc_settings *>(item);
	iris_stepper_actuator *act = pcc_actuator(s);
	struct iris *made = nullptr;
	if (!act) {
		debug_output(DEBUG_ERROR, 0, "%s: Failed to create iris stepper actuator\n", __func__);
	} else {
		made = iris_stepper_create(engine, act);
		if (!made) {
			debug_output(DEBUG_ERROR, 0, "%s: Failed to create iris stepper\n", __func__);
			// iris_stepper_create never takes the actuator when it fails, so it is destroyed here.
			act_destroy(act);
		}
	}
	// dev is the block's only heap string.
	g_free(s->dev);
	g_free(s);
	return made;
}
