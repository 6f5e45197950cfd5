// Functions a product configuration names but cannot contain: the camera-mode
// hooks that pick the HDR scheme, lens and light-sensor detection, the
// temperature reactions, and the HDR, IR and illuminance parameter callbacks.

#include "prodconf_hooks.h"

#include <fcntl.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <gio/gio.h>

#include <initializer_list>
#include <soloff.h>

#include "control.h"
#include "control_temperature.h"
#include "daemon.h"
#include "debug_output.h"
#include "frontends/dbus_api/dbus_proxy.h"
#include "frontends/dbus_api/event_handler.h"
#include "optics/camblock.h"
#include "optics/iris.h"
#include "param_db.h"
#include "platform/platform.h"
#include "platform/sensor.h"
#include "prodconf.h"
#include "prodconf_capture.h"
#include "prodconf_hwsetup.h"
#include "prodconf_schema_build.h"
#include "stream_map.h"
#include "vistrad_path.h"

namespace
{

// Parameter-database ids that the callbacks below either watch or write. prodconf_register_hooks
// binds PARAM_WDR, PARAM_IS_DAY and PARAM_ABOVE_ILL_LEVEL to callbacks; the other ids are only
// written.
enum {
	PARAM_WDR = 41,
	PARAM_DCIRIS = 60,
	PARAM_IS_DAY = 67,
	PARAM_ABOVE_ILL_LEVEL = 107,
	PARAM_WDR_AVAILABLE = 134,
	PARAM_FIXED_EXPOSURE_AVAILABLE = 141,
	PARAM_CAMBLOCK_TYPE = 159,
};

// The bus name also serves as the interface name. The object path gets the channel number
// appended, so channel 1 reads the object at OPTICS_PATH followed by "1".
#define OPTICS_SERVICE "com.tovi.Optics2"
#define OPTICS_PATH "/com/tovi/Optics"

// Returns the channel of a stream id, or channel 0 whenever stream_id_channel gives a value
// outside 0..PRODCONF_CHANNELS-1. This keeps every per-channel array index below in bounds; for
// example, a result of -1 becomes 0.
int channel_of(int32_t stream_id)
{
	int c = stream_id_channel(stream_id);
	return c >= 0 && c < PRODCONF_CHANNELS ? c : 0;
}

// A channel state counts as set only when it holds neither of the two "no value" markers.
// ir_led_callback relies on this so that the first value ever written is not taken as a change.
gboolean state_set(uint32_t value)
{
	return value != PRODCONF_STATE_UNSET && value != PRODCONF_STATE_NONE;
}

// A null engine gives a null platform, which is passed on to the platform getters unchanged.
platform *platform_of(control *engine)
{
	return engine ? control_get_platform(engine) : nullptr;
}

// Only the iris of stream 0 takes part in the temperature guard.
iris *first_iris(control *engine)
{
	return platform_get_iris(platform_of(engine), 0);
}

// Writes one typed value through a zeroed record, so any field not named here stays zero. It
// returns param_set's result, which the callers in this file ignore.
int set_param(uint32_t id, int32_t stream_id, uint32_t type, int32_t value)
{
	param_value rec = {};
	rec.id = id;
	rec.stream_id = stream_id;
	rec.type = type;
	rec.value = value;
	return param_set(&rec);
}

// Replaces the channel's sub-index list, which prodconf_create_algos walks in this order. The
// entries are plain ints packed into pointers, so only the list cells are freed.
void set_substreams(prodconf *conf, int c, std::initializer_list<int> indexes)
{
	g_list_free(conf->substreams[c]);
	conf->substreams[c] = nullptr;
	for (int i : indexes)
		conf->substreams[c] = g_list_append(conf->substreams[c], GINT_TO_POINTER(i));
}

// Registers the dual layout: the short-exposure-first stream map and sub-indexes 2, 1, 0 in that
// order, so prodconf_create_algos creates the items of sub-index 2 first. Setting the HDR mode is
// left to the caller.
void use_dual_layout(prodconf *conf, int c)
{
	stream_map_register(c, stream_map_new_dual_short_first);
	set_substreams(conf, c, {2, 1, 0});
}

// The single layout also forces HDR mode 0. As a result, both hdr_mode_none and the else branch of
// hdr_mode_vorsalind end with HDR off for the channel.
void use_single_layout(prodconf *conf, int c)
{
	stream_map_register(c, stream_map_new_single);
	prodconf_set_state(conf, c, PRODCONF_STATE_HDR_MODE, 0);
	set_substreams(conf, c, {0});
}

// Gives 1 when the stream's sensor reports the channel's current capture mode as a WDR mode, else
// 0. The result is written straight into the boolean PARAM_WDR_AVAILABLE.
int mode_is_wdr(prodconf *conf, control *engine, int32_t s)
{
	sensor *sens = platform_get_sensor_for_stream(platform_of(engine), s);
	return sensor_mode_is_wdr(sens, prodconf_get_state(conf, channel_of(s), PRODCONF_STATE_CAPTURE_MODE))
	           ? 1
	           : 0;
}

// What the two dual-exposure schemes do after their layout.
int finish_hdr_mode(prodconf *conf, control *engine, int32_t s)
{
	int c = channel_of(s);
	// An unset capture frequency becomes 0 before the capture mode is applied; a frequency that is
	// already set is kept.
	if (!state_set(prodconf_get_state(conf, c, PRODCONF_STATE_CAPTURE_FREQUENCY)))
		prodconf_set_state(conf, c, PRODCONF_STATE_CAPTURE_FREQUENCY, 0);
	iris *i = first_iris(engine);
	// With an automatic iris on stream 0, the DC-iris enum is set to 1 for this stream.
	if (i && i->automatic)
		set_param(PARAM_DCIRIS, s, PARAM_TYPE_ENUM, 1);
	// The capture mode is applied last so that it sees the layout, HDR state and frequency chosen
	// before it; its result becomes the callback's result.
	return prodconf_set_capture_mode(conf, engine, s);
}

// Reacts to a PARAM_WDR change for the first HDR scheme. Dual exposure is used only when the new
// value is nonzero and the sensor mode supports WDR. Example: value 1 with a non-WDR mode gives
// the single layout, HDR mode 0, WDR available 0 and fixed exposure available 1. Returns -1
// without a block or value.
int hdr_mode_vorsalind(void *user_data, void *data, param_value *value, param_callback *)
{
	auto *block = static_cast<prodconf_callback_block *>(data);
	if (!block || !value)
		return -1;
	auto *engine = static_cast<control *>(user_data);
	int32_t s = block->stream_id;
	int c = channel_of(s);
	int w = mode_is_wdr(block->conf, engine, s);
	int fixed;
	if (value->value && w) {
		use_dual_layout(block->conf, c);
		prodconf_set_state(block->conf, c, PRODCONF_STATE_HDR_MODE, 1);
		fixed = 0;
	} else {
		use_single_layout(block->conf, c);
		fixed = 1;
	}
	set_param(PARAM_WDR_AVAILABLE, s, PARAM_TYPE_BOOL, w);
	set_param(PARAM_FIXED_EXPOSURE_AVAILABLE, s, PARAM_TYPE_BOOL, fixed);
	return finish_hdr_mode(block->conf, engine, s);
}

// The second scheme always uses the dual layout. The parameter only picks HDR mode 1 (nonzero
// value) or 2 (zero value); WDR stays available and fixed exposure does not.
int hdr_mode_smart_linear(void *user_data, void *data, param_value *value, param_callback *)
{
	auto *block = static_cast<prodconf_callback_block *>(data);
	if (!block || !value)
		return -1;
	auto *engine = static_cast<control *>(user_data);
	int32_t s = block->stream_id;
	int c = channel_of(s);
	use_dual_layout(block->conf, c);
	prodconf_set_state(block->conf, c, PRODCONF_STATE_HDR_MODE, value->value ? 1 : 2);
	set_param(PARAM_WDR_AVAILABLE, s, PARAM_TYPE_BOOL, 1);
	set_param(PARAM_FIXED_EXPOSURE_AVAILABLE, s, PARAM_TYPE_BOOL, 0);
	return finish_hdr_mode(block->conf, engine, s);
}

// The value is ignored: any PARAM_WDR change puts the channel back on the single layout and
// reapplies the capture mode.
int hdr_mode_none(void *user_data, void *data, param_value *, param_callback *)
{
	auto *block = static_cast<prodconf_callback_block *>(data);
	if (!block)
		return -1;
	use_single_layout(block->conf, channel_of(block->stream_id));
	return prodconf_set_capture_mode(block->conf, static_cast<control *>(user_data), block->stream_id);
}

// Stores the day state from the parameter, and asks the daemon to restart streams only when an
// already set state really changes. Examples: unset then 1 stores 1 with no restart; 1 then 0
// restarts; 0 then 0 does not. Always returns 0.
int ir_led_callback(void *, void *data, param_value *value, param_callback *)
{
	auto *block = static_cast<prodconf_callback_block *>(data);
	if (!block || !value)
		return 0;
	int c = channel_of(block->stream_id);
	uint32_t before = prodconf_get_state(block->conf, c, PRODCONF_STATE_DAY);
	prodconf_set_state(block->conf, c, PRODCONF_STATE_DAY, (uint32_t)value->value);
	if (state_set(before) && before != (uint32_t)value->value)
		daemon_request_stream_restart();
	return 0;
}

// Writes the same day state as ir_led_callback but never restarts streaming.
int ir_filter_callback(void *, void *data, param_value *value, param_callback *)
{
	auto *block = static_cast<prodconf_callback_block *>(data);
	if (block && value)
		prodconf_set_state(block->conf, channel_of(block->stream_id), PRODCONF_STATE_DAY,
		                   (uint32_t)value->value);
	return 0;
}

int above_ill_level_callback(void *, void *data, param_value *value, param_callback *)
{
	auto *block = static_cast<prodconf_callback_block *>(data);
	// Hands the new level to the event handler under the block's stream id.
	if (block && value)
		event_handler_above_ill_level_changed(block->stream_id, value->value);
	return 0;
}

// Shared body of the two camera-mode hooks. It sets the initial HDR mode, then registers the named
// HDR callback and the two capture callbacks on the channel's first stream id, c*256; channel 1
// registers on 256. An out-of-range channel is treated as 0. Each name must already be a row added
// by prodconf_register_hooks, otherwise registration only logs a warning.
int camera_mode(prodconf *conf, control *engine, int32_t c, uint32_t hdr, const char *hdr_callback)
{
	if (c < 0 || c >= PRODCONF_CHANNELS)
		c = 0;
	prodconf_set_state(conf, c, PRODCONF_STATE_HDR_MODE, hdr);
	const char *names[] = {hdr_callback, "CAPTURE_FREQUENCY", "CAPTURE_MODE"};
	for (const char *name : names)
		prodconf_register_param_callback(conf, engine, name, c * 256);
	return 0;
}

int camera_mode_vorsalind(prodconf *conf, control *engine, int32_t c)
{
	return camera_mode(conf, engine, c, 0, "HDR_MODE_VORSALIND");
}

int camera_mode_smart_linear(prodconf *conf, control *engine, int32_t c)
{
	return camera_mode(conf, engine, c, 1, "HDR_MODE_SMART_LINEAR_VORSALIND");
}

int debug_overlay(prodconf *, control *, int32_t)
{
	return 0;
}

// prodconf_read_item fills this layout through prodconf_light_sensor_schema. The field table below
// gives each member's offset, so the members and the table must change together.
struct light_sensor_config {
	char *light_sensor_0_devname;
	char *light_sensor_1_devname;
	int32_t max_deviation;
};

// Only the first device name and max_deviation are required; both text fields default to null.
const prodconf_field light_sensor_fields[] = {
    prodconf_field_text("light_sensor_0_devname", PRODCONF_REQUIRED,
                        offsetof(light_sensor_config, light_sensor_0_devname), nullptr),
    prodconf_field_text("light_sensor_1_devname", PRODCONF_OPTIONAL,
                        offsetof(light_sensor_config, light_sensor_1_devname), nullptr),
    prodconf_field_i32("max_deviation", PRODCONF_INT, PRODCONF_REQUIRED,
                       offsetof(light_sensor_config, max_deviation), 0),
};

struct iris_detection_config {
	char *sel_a_pin;
	char *sel_b_pin;
	char *det_a_pin;
	char *det_b_pin;
	char *stepper_iris;
};

// PIN stringizes the member name, so each config key equals the member it fills; for example,
// PIN(det_a_pin) reads the key "det_a_pin". All five texts are required.
#define PIN(name)                                                                                            \
	prodconf_field_text(#name, PRODCONF_REQUIRED, offsetof(iris_detection_config, name), nullptr)
const prodconf_field iris_detection_fields[] = {
    PIN(sel_a_pin), PIN(sel_b_pin), PIN(det_a_pin), PIN(det_b_pin), PIN(stepper_iris),
};
#undef PIN

// Selects the light-sensor module for the stream's channel only when the configured first device
// node can be opened for reading. The descriptor serves only as a presence check and is closed at
// once. A missing config item returns 0 with nothing selected. Once read, the item and its texts
// are freed here whether or not the sensor was found.
int light_sensor_detection(prodconf *conf, control *, int32_t s)
{
	void *item = nullptr;
	if (!prodconf_read_item(conf, &prodconf_light_sensor_schema, "light_sensor_isl29033", s, &item) ||
	    !item)
		return 0;
	auto *cfg = static_cast<light_sensor_config *>(item);
	if (cfg->light_sensor_0_devname) {
		// vistrad_path builds the path to open from the configured device name.
		char *path = vistrad_path(cfg->light_sensor_0_devname);
		int fd = open(path, O_RDONLY | O_CLOEXEC);
		g_free(path);
		if (fd >= 0) {
			prodconf_select_module(conf, channel_of(s), PRODCONF_STATE_LIGHT_SENSOR,
			                       "light_sensor_isl29033");
			close(fd);
		}
	}
	g_free(cfg->light_sensor_0_devname);
	g_free(cfg->light_sensor_1_devname);
	g_free(cfg);
	return 0;
}

int optics_detection(prodconf *conf, control *engine, int32_t argument)
{
	// Plain forward for the OPTICS_DETECTION hook.
	return camblock_detect(conf, engine, argument);
}

void select_camblock(prodconf *conf, int c, const char *name)
{
	prodconf_select_module(conf, c, PRODCONF_STATE_CAMBLOCK, name);
}

// Picks the channel's camblock from the iris it finds. When the configured stepper name matches,
// an iris is created only to learn its type: an intelligent iris is destroyed again and selects
// camblock_ekt, while any other is handed to the engine and selects camblock_cs. For any other
// name, iris_detect decides between the same two modules.
int optics_detection_cs(prodconf *conf, control *engine, int32_t s)
{
	void *item = nullptr;
	if (!prodconf_read_item(conf, &prodconf_iris_detection_schema, "iris_detection", s, &item) || !item)
		return 0;
	auto *cfg = static_cast<iris_detection_config *>(item);
	int c = channel_of(s);
	if (cfg->stepper_iris && strcmp(cfg->stepper_iris, "iris_tb6613ftg") == 0) {
		auto *made = static_cast<iris *>(prodconf_iris_tb6613ftg_create(conf, engine, s));
		if (made && made->type == IRIS_TYPE_INTELLIGENT) {
			iris_destroy(made);
			select_camblock(conf, c, "camblock_ekt");
		} else {
			if (made)
				control_add_iris(engine, made, s);
			// When no iris was made, or it has type 0, and the iris library also reports no iris,
			// the iris state parameters are cleared to 0.
			if ((!made || made->type == 0) && iris_lib_get_type_id() == IRIS_LIB_NO_IRIS)
				iris_set_state_params(0, 0);
			select_camblock(conf, c, "camblock_cs");
		}
	} else {
		select_camblock(conf, c,
		                iris_detect(conf, engine, s) == IRIS_TYPE_INTELLIGENT ? "camblock_ekt"
		                                                                      : "camblock_cs");
	}
	// After a successful read, the item and its five texts are freed on every path.
	g_free(cfg->sel_a_pin);
	g_free(cfg->sel_b_pin);
	g_free(cfg->det_a_pin);
	g_free(cfg->det_b_pin);
	g_free(cfg->stepper_iris);
	g_free(cfg);
	return 0;
}

// The channel's lens type as the optics service names it; null when the
// service, the object or a text property is not there, or the service did
// not answer within the client's wait.
char *optics_type(int c)
{
	char *path = g_strdup_printf("%s%d", OPTICS_PATH, c);
	dbus_proxy *proxy = dbus_proxy_new(OPTICS_SERVICE, path, OPTICS_SERVICE);
	g_free(path);
	// This is a blocking read. The variant is released here after the string is copied out, so the
	// caller owns only the returned text and frees it with g_free.
	GVariant *value = dbus_proxy_get_property(proxy, "OpticsType");
	char *type = nullptr;
	if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
		type = g_variant_dup_string(value, nullptr);
	if (value)
		g_variant_unref(value);
	dbus_proxy_free(proxy);
	return type;
}

// One-shot synchronous read at detection time. Only the exact text "e-KT" selects camblock_ekt;
// any other text, or no answer (which is logged), selects camblock_cs.
int optics_detection_vendrel(prodconf *conf, control *, int32_t s)
{
	int c = channel_of(s);
	char *type = optics_type(c);
	if (!type)
		debug_output(DEBUG_ERROR, 0, "Could not read optics type from vendrel\n");
	select_camblock(conf, c, type && strcmp(type, "e-KT") == 0 ? "camblock_ekt" : "camblock_cs");
	g_free(type);
	return 0;
}

// CamBlockType from the lens type the optics service names (null: none).
void set_camblock_type(int32_t s, const char *type)
{
	// The mapping is "e-KT" to 2, "Camblock" to 1 and "Backfocus" to 3, using exact,
	// case-sensitive comparison. Null or any other text writes 0, so a later failed read replaces
	// an earlier known type with 0.
	int32_t value = 0;
	if (!type)
		debug_output(DEBUG_WARNING, 0, "Could not read optics type from vendrel\n");
	else if (strcmp(type, "e-KT") == 0)
		value = 2;
	else if (strcmp(type, "Camblock") == 0)
		value = 1;
	else if (strcmp(type, "Backfocus") == 0)
		value = 3;
	param_set_int(PARAM_CAMBLOCK_TYPE, s, value);
}

// A stream's lens-type parameter follows the optics service: read at the
// hook, and again each time the service appears (late at boot, or back
// after a restart), without waiting.
struct optics_watch {
	// This proxy both reads the property and watches the name owner; it is freed in
	// prodconf_optics_watches_free.
	dbus_proxy *proxy;
	// The stream whose CamBlockType each answer writes; it is also the key that keeps one watch
	// per stream.
	int32_t stream_id;
};

void optics_type_answered(void *data, GVariant *reply, const GError *error, const char *)
{
	// The owner asked holds the service no more (another took it, or it
	// died with the read owed): the next owner is read on appearing, and
	// its answer decides. Until it comes the parameter keeps what it had,
	// however long the service takes to come back.
	if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
		return;
	// Any other failure, or a reply that is not one boxed value, falls through with a null type
	// and writes 0.
	auto *watch = static_cast<optics_watch *>(data);
	GVariant *value = nullptr;
	if (reply && g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)")))
		g_variant_get(reply, "(v)", &value);
	const char *type = value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
	                       ? g_variant_get_string(value, nullptr)
	                       : nullptr;
	set_camblock_type(watch->stream_id, type);
	if (value)
		g_variant_unref(value);
	// The reply is released here; the error is not.
	if (reply)
		g_variant_unref(reply);
}

// Runs when the proxy is first made and again on each owner change. A read is queued only while
// the name has an owner, so a vanished service leaves the parameter unchanged. The watch is passed
// through as data to optics_type_answered.
void optics_appeared(dbus_proxy *proxy, void *data)
{
	char *owner = dbus_proxy_get_name_owner(proxy);
	if (owner)
		dbus_proxy_get_property_later(proxy, "OpticsType", optics_type_answered, data);
	g_free(owner);
}

// Returns the stream's watch and creates it on first use. A linear search keeps one watch per
// stream id, so running the hook again reuses the proxy instead of stacking callbacks. A new watch
// is prepended to conf's list and lives until prodconf_optics_watches_free.
optics_watch *watch_optics(prodconf *conf, int32_t s)
{
	for (GList *l = conf->optics_watches; l; l = l->next) {
		auto *watch = static_cast<optics_watch *>(l->data);
		if (watch->stream_id == s)
			return watch;
	}
	auto *watch = g_new0(optics_watch, 1);
	watch->stream_id = s;
	char *path = g_strdup_printf("%s%d", OPTICS_PATH, channel_of(s));
	// The first owner found counts as appearing too: one that is slow at
	// boot answers the read then.
	watch->proxy = dbus_proxy_new_async(OPTICS_SERVICE, path, OPTICS_SERVICE, optics_appeared, watch);
	g_free(path);
	dbus_proxy_watch_name_owner(watch->proxy, optics_appeared, watch);
	conf->optics_watches = g_list_prepend(conf->optics_watches, watch);
	return watch;
}

// With a conf, the read goes through the stream's watch, whose proxy is created asynchronously. If
// that read gets no string, 0 is written and the watch's later read replaces it. Without a conf, a
// one-shot proxy is used and nothing is watched.
int optics_paramdata_vendrel(prodconf *conf, control *, int32_t s)
{
	char *type = nullptr;
	if (conf) {
		GVariant *value = dbus_proxy_get_property(watch_optics(conf, s)->proxy, "OpticsType");
		if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
			type = g_variant_dup_string(value, nullptr);
		if (value)
			g_variant_unref(value);
	} else {
		type = optics_type(channel_of(s));
	}
	set_camblock_type(s, type);
	g_free(type);
	return 0;
}

// Degrees Celsius to 14 fraction bits, rounded half away from zero and kept
// inside the 32-bit range.
int32_t to_q14(double celsius)
{
	// The value passes through single precision before scaling. Examples: 25.5 gives 25.5 × 16384
	// = 417792, and -0.5 gives -8192.
	double scaled = round((double)(float)celsius * 16384.0);
	if (!(scaled > (double)G_MININT32)) // NaN too
		return G_MININT32;
	if (scaled > (double)G_MAXINT32)
		return G_MAXINT32;
	return (int32_t)scaled;
}

// The iris temperature sensor's reading; FALSE (logged) when the service
// fails, does not answer within the client's wait or answers anything but
// one double.
gboolean read_temperature(int32_t sensor_id, int32_t *q14)
{
	// The deadline taken from this proxy bounds the blocking call. The proxy is freed before the
	// reply is examined.
	dbus_proxy *proxy = dbus_proxy_new(TEMPERATURE_SERVICE, TEMPERATURE_PATH, TEMPERATURE_INTERFACE);
	GError *error = nullptr;
	int64_t deadline = dbus_proxy_deadline(proxy);
	GVariant *reply = dbus_proxy_call_sync_until(
	    proxy, "GetTemperature", g_variant_new("(is)", sensor_id, "Celsius"), &deadline, &error);
	dbus_proxy_free(proxy);
	// A reply of the wrong shape is turned into an error, so both kinds of failure reach the same
	// log line.
	if (reply && !g_variant_is_of_type(reply, G_VARIANT_TYPE("(d)"))) {
		g_set_error(&error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "unexpected reply type '%s'",
		            g_variant_get_type_string(reply));
		g_variant_unref(reply);
		reply = nullptr;
	}
	if (!reply) {
		debug_output(DEBUG_ERROR, 0, "Failed to get temperature from sensor. Err: %s\n",
		             error ? error->message : "(none)");
		g_clear_error(&error);
		return FALSE;
	}
	double celsius = 0;
	g_variant_get(reply, "(d)", &celsius);
	g_variant_unref(reply);
	*q14 = to_q14(celsius);
	return TRUE;
}

// Start-up guard for a stepper iris on stream 0 only. It reads the iris sensor in Q14 and compares
// it with the lowest operating temperature, the value iris_temp_callback matches against whole
// degrees times 16384. If the iris is warm enough, status becomes 0 and streams restart; if it is
// colder, status becomes 1. A missing sensor id, failed read or undefined limit leaves the status
// untouched. Always returns 0.
int check_iris_start_temp(prodconf *, control *engine, int32_t)
{
	iris *i = first_iris(engine);
	if (!i || i->type != IRIS_TYPE_STEPPER)
		return 0;
	int32_t sensor_id = iris_get_temperature_sensor_id(i);
	if (sensor_id < 0) {
		debug_output(DEBUG_WARNING, 0, "Sensor id measuring iris temperature is not defined.\n");
		return 0;
	}
	int32_t now = 0;
	if (!read_temperature(sensor_id, &now))
		return 0;
	int status = 0;
	int32_t lowest = iris_get_lowest_operating_temperature(i, &status);
	if (status < 0) {
		debug_output(DEBUG_ERROR, 0, "Lowest operating temperature is not defined\n");
		return 0;
	}
	if (now >= lowest) {
		iris_set_temperature_status(i, 0);
		daemon_request_stream_restart();
	} else {
		iris_set_temperature_status(i, 1);
	}
	return 0;
}

int camblock_tamron_temp_callback(control *, int32_t limit_id, control_temperature_limit *limit)
{
	// Only logs the limit and id it was called with; a null limit is logged as limit 0.
	debug_output(DEBUG_INFO, 0, "%s: now running with limit %d, id %d\n", "camblock_tamron_temp_callback",
	             limit ? (int)limit->limit : 0, (int)limit_id);
	return 0;
}

// Matches the crossed limit's whole degrees, scaled to Q14, against the iris's two thresholds.
// Example: limit -20 gives -327680. If that equals the operating threshold, status becomes 1; if
// it equals the startup threshold, status becomes 0 and streams restart. Any other limit, or an
// undefined threshold, returns -1.
int iris_temp_callback(control *engine, int32_t, control_temperature_limit *limit)
{
	iris *i = first_iris(engine);
	int status = 0;
	int32_t operating = iris_get_lowest_operating_temperature(i, &status);
	if (status < 0) {
		debug_output(DEBUG_ERROR, 0, "Lowest operating temperature is not defined\n");
		return -1;
	}
	int32_t startup = iris_get_lowest_startup_temperature(i, &status);
	if (status < 0) {
		debug_output(DEBUG_ERROR, 0, "Lowest startup temperature is not defined\n");
		return -1;
	}
	if (!limit)
		return -1;
	// A multiplication: shifting a negative limit left is undefined.
	int64_t l = (int64_t)limit->limit * 16384;
	if (l == operating) {
		iris_set_temperature_status(i, 1);
		return 0;
	}
	if (l == startup) {
		iris_set_temperature_status(i, 0);
		daemon_request_stream_restart();
		return 0;
	}
	return -1;
}

// One mark for the whole daemon: a sensor reset waits for the next limit
// crossed upwards.
gboolean sensor_reset_pending;

// A downward crossing (direction 0) only arms the shared mark. The next upward crossing of any
// limit using this callback disarms it, sets up the sensor of the stream in user_data again (0 if
// none), and reapplies the capture mode with the daemon's conf. Upward crossings without the mark
// do nothing. Returns -1 on a null limit or a failed sensor set-up, otherwise the capture-mode
// result.
int sensor_temp_callback(control *engine, int32_t, control_temperature_limit *limit)
{
	if (!limit)
		return -1;
	if (!limit->direction) {
		sensor_reset_pending = TRUE;
		return 0;
	}
	if (!sensor_reset_pending)
		return 0;
	sensor_reset_pending = FALSE;
	// user_data is the int32 stream copy that prodconf_register_temp_callback attaches to each
	// limit.
	int32_t s = limit->user_data ? *static_cast<int32_t *>(limit->user_data) : 0;
	int r = sensor_setup(platform_get_sensor_for_stream(platform_of(engine), s), 0);
	if (r != 0) {
		debug_output(DEBUG_ERROR, 0, "%s: Fail to reset the sensor: %d\n", "sensor_temp_callback", r);
		return -1;
	}
	daemon_context *context = daemon_get_context();
	r = prodconf_set_capture_mode(context ? context->conf : nullptr, engine, s);
	if (r != 0)
		debug_output(DEBUG_ERROR, 0, "%s: Fail to set capture mode: %d\n", "sensor_temp_callback", r);
	return r;
}

// The temperature service's callers expect no result.
template <int (*F)(control *, int32_t, control_temperature_limit *)>
void as_temperature_callback(control *engine, int32_t limit_id, control_temperature_limit *limit)
{
	F(engine, limit_id, limit);
}

// Name-to-function row for the registry. Functions of any signature are stored as prodconf_func;
// the temperature ones are cast back to control_temperature_fn in prodconf_register_temp_callback.
struct hook_row {
	const char *name;
	prodconf_func function;
};

} // namespace

// Each schema pairs an item name with the config struct's size and field table, so
// prodconf_read_item returns a struct of that layout.
const struct prodconf_schema prodconf_light_sensor_schema = {"light_sensor_isl29033",
                                                             sizeof(light_sensor_config), light_sensor_fields,
                                                             G_N_ELEMENTS(light_sensor_fields)};
const struct prodconf_schema prodconf_iris_detection_schema = {
    "iris_detection", sizeof(iris_detection_config), iris_detection_fields,
    G_N_ELEMENTS(iris_detection_fields)};

// Frees every watch's proxy and the watch itself, then empties the list, so a second call or a
// null conf does nothing. prodconf_stop calls this before removing the per-channel callbacks.
void prodconf_optics_watches_free(struct prodconf *conf)
{
	if (!conf)
		return;
	for (GList *l = conf->optics_watches; l; l = l->next) {
		auto *watch = static_cast<optics_watch *>(l->data);
		dbus_proxy_free(watch->proxy);
		g_free(watch);
	}
	g_list_free(conf->optics_watches);
	conf->optics_watches = nullptr;
}

// Names match exactly as written, lower-case rows included. The temperature entries are wrapped to
// the void signature the engine calls. IR_LED_CALLBACK and IR_FILTER_CALLBACK both watch
// PARAM_IS_DAY, and the three HDR rows all watch PARAM_WDR. These rows are only templates: nothing
// is bound to the database until prodconf_register_param_callback copies one for a stream.
void prodconf_register_hooks(struct prodconf *conf)
{
	const hook_row rows[] = {
	    {"CAMERA_MODE_VORSALIND", (prodconf_func)camera_mode_vorsalind},
	    {"CAMERA_MODE_SMART_LINEAR_VORSALIND", (prodconf_func)camera_mode_smart_linear},
	    {"LIGHT_SENSOR_DETECTION", (prodconf_func)light_sensor_detection},
	    {"DEBUG_OVERLAY", (prodconf_func)debug_overlay},
	    {"OPTICS_DETECTION", (prodconf_func)optics_detection},
	    {"OPTICS_DETECTION_CS", (prodconf_func)optics_detection_cs},
	    {"OPTICS_DETECTION_VENDREL", (prodconf_func)optics_detection_vendrel},
	    {"CHECK_IRIS_START_TEMP", (prodconf_func)check_iris_start_temp},
	    {"OPTICS_PARAMDATA_VENDREL", (prodconf_func)optics_paramdata_vendrel},
	    {"camblock_tamron_temp_callback",
	     (prodconf_func)as_temperature_callback<camblock_tamron_temp_callback>},
	    {"IRIS_TEMP_CALLBACK", (prodconf_func)as_temperature_callback<iris_temp_callback>},
	    {"sensor_temp_callback", (prodconf_func)as_temperature_callback<sensor_temp_callback>},
	};
	for (const hook_row &row : rows)
		prodconf_add_function(conf, row.name, row.function);
	// The callback table is keyed by name, so adding a row under an existing name replaces the
	// earlier row.
	prodconf_add_param_callback(conf, "IR_LED_CALLBACK", PARAM_IS_DAY, ir_led_callback);
	prodconf_add_param_callback(conf, "ABOVE_ILL_LEVEL_CALLBACK", PARAM_ABOVE_ILL_LEVEL,
	                            above_ill_level_callback);
	prodconf_add_param_callback(conf, "IR_FILTER_CALLBACK", PARAM_IS_DAY, ir_filter_callback);
	prodconf_add_param_callback(conf, "HDR_MODE_NONE", PARAM_WDR, hdr_mode_none);
	prodconf_add_param_callback(conf, "HDR_MODE_VORSALIND", PARAM_WDR, hdr_mode_vorsalind);
	prodconf_add_param_callback(conf, "HDR_MODE_SMART_LINEAR_VORSALIND", PARAM_WDR,
	                            hdr_mode_smart_linear);
}
