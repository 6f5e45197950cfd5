// Values that callers send the daemon's D-Bus objects, through the cores
// that the bus handler runs for the .Properties batch calls (GetProperties,
// SetProperties, GetDefaultValues, RestoreToDefaultValues, GetRanges); each
// value set goes through the front-end's conversion into a parameter, the
// same that a plain property write takes. Values are built from the input
// as GDBus hands them over: of any type, in normal form.
//
// The objects are the ImageControl and VideoControl objects of stream 0,
// built from a configuration that offers every interface, over the real
// parameter map and database, with no bus (nothing is sent).
//
// Input: calls, each
//   byte    call (low 3 bits) and object (bit 3)
//   byte    interface, from the list below (the last: a name from the input)
//   byte    count of names or pairs (low 4 bits)
//   per name: a byte indexing the known property names (255: a name
//           of the input's: a length byte and the bytes)
//   per pair's value: a type (a byte indexing the list below; 255: a type
//           string of the input's) and the serialised value (a length
//           byte and the bytes)
#include <glib.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/daemon.h"
#include "core/param_db.h"
#include "core/param_map.h"
#include "core/prodconf.h"
#include "core/prodconf_dbus_api_config.h"
#include "frontends/dbus_api/dbus_api.h"
#include "frontends/dbus_api/imagecontrol.h"
#include "frontends/dbus_api/videocontrol.h"
#include "fuzz_cursor.h"
#include "fuzz_root.h"

namespace
{

const char *const interfaces[] = {
    "com.tovi.ImageControl",       "com.tovi.ImageControlStream",      "com.tovi.ImageControl.Properties",
    "com.tovi.ImageControl.Power", "com.tovi.Configuration",           "com.tovi.Configuration.Legacy",
    "com.tovi.VideoControl",       "com.tovi.VideoControl.Properties",
};
const size_t interface_count = sizeof(interfaces) / sizeof(interfaces[0]);

const char *const types[] = {"i",  "u",  "b", "d", "s", "y",    "n",     "q", "x",   "t", "ay",
                             "as", "ai", "o", "g", "v", "(ii)", "a{sv}", "h", "(s)", "ad"};
const size_t type_count = sizeof(types) / sizeof(types[0]);

// The properties the interface tables name; the others are named after
// their parameters, whose names and keys are added at start.
const char *const property_names[] = {"AFAdaptiveNearLimit",
                                      "AFFarLimit",
                                      "AFFarLimitMax",
                                      "AFNearLimit",
                                      "AFNearLimitMax",
                                      "AFSpeed",
                                      "ActiveAFStrength",
                                      "ActualExposure",
                                      "AntialiasingEnabled",
                                      "AssistedAutoFocus",
                                      "AutoFocus",
                                      "AutoIris",
                                      "CalibrateImage",
                                      "CamBlockError",
                                      "CamBlockType",
                                      "CameraTiltOrientation",
                                      "Capabilities",
                                      "CaptureFrequency",
                                      "CaptureHeight",
                                      "CaptureMode",
                                      "CaptureWidth",
                                      "Connected",
                                      "CustomFocusArea0",
                                      "DCIris",
                                      "Disturbance",
                                      "ExposureValue",
                                      "ExtraCapabilities",
                                      "FixedExposureAvailable",
                                      "FocusPosition",
                                      "FocusScan",
                                      "FocusState",
                                      "FocusStop",
                                      "FocusTraceCurve",
                                      "HeadId",
                                      "IrCutFilter",
                                      "IrCutFilterState",
                                      "IrCutParamInVendrel",
                                      "IrisEnabled",
                                      "IrisPosition",
                                      "IrisState",
                                      "IsAboveIlluminanceLevel",
                                      "IsDay",
                                      "MaxFramerate",
                                      "MaxGain",
                                      "MaxXOffset",
                                      "MaxYOffset",
                                      "MinXOffset",
                                      "MinYOffset",
                                      "NbrChannels",
                                      "NbrOfSources",
                                      "OpticsMaxMag",
                                      "OpticsTeleHFoV",
                                      "OpticsTeleVFoV",
                                      "OpticsWideHFoV",
                                      "OpticsWideVFoV",
                                      "PositionableIris",
                                      "ProductAreaChanged",
                                      "ResetOpticsMotorPos",
                                      "SNF",
                                      "SensorLineTime",
                                      "SensorMaxExposureTime",
                                      "SensorMaxFramerate",
                                      "SensorMaxGainDb",
                                      "SensorMinExposureTime",
                                      "SensorSerialNumber",
                                      "SensorTemperature",
                                      "SensorType",
                                      "Sharpening",
                                      "ShiftLevel",
                                      "ShutterMode",
                                      "SlaveTo",
                                      "Snr",
                                      "SpotFocus",
                                      "StreamId",
                                      "TNF",
                                      "TemperatureAnalyzerDelta",
                                      "TemperatureAnalyzerInterval",
                                      "TemperatureAnalyzerUpdateRef",
                                      "VideoCaptureMode",
                                      "VideoConnected",
                                      "VideoStarted",
                                      "VideoType",
                                      "VideoTypeString",
                                      "VistradPause",
                                      "WDR",
                                      "WDRavailable",
                                      "WDRtype",
                                      "YCNoiseReduction",
                                      "ZoneTemperatures",
                                      "ZoomPosition",
                                      "ZoomSpeed",
                                      "ZoomStop",
                                      "ZoomTraceMode"};

std::vector<std::string> names;
dbus_object *objects[2];

using fuzz::Cursor;

// A D-Bus string: UTF-8 without a nul, or nothing.
bool bus_string(const std::string &s)
{
	return s.find('\0') == std::string::npos && g_utf8_validate(s.data(), (gssize)s.size(), nullptr);
}

std::string name_from(Cursor &in)
{
	uint8_t i = in.byte();
	if (i != 255)
		return names.empty() ? std::string() : names[i % names.size()];
	std::string s = in.bytes();
	return bus_string(s) ? s : std::string();
}

// A value as a message from the bus would carry it, or null.
GVariant *value_from(Cursor &in)
{
	uint8_t t = in.byte();
	std::string type = t == 255 ? in.bytes() : types[t % type_count];
	std::string bytes = in.bytes();
	if (!g_variant_type_string_is_valid(type.c_str()) ||
	    !g_variant_type_is_definite(G_VARIANT_TYPE(type.c_str())))
		return nullptr;
	GBytes *data = g_bytes_new(bytes.data(), bytes.size());
	GVariant *raw = g_variant_new_from_bytes(G_VARIANT_TYPE(type.c_str()), data, FALSE);
	g_bytes_unref(data);
	GVariant *normal = g_variant_get_normal_form(raw);
	g_variant_unref(g_variant_ref_sink(raw));
	return normal;
}

void drop(GVariant *v)
{
	if (v)
		g_variant_unref(g_variant_ref_sink(v));
}

void call(Cursor &in)
{
	uint8_t head = in.byte();
	dbus_object *object = objects[(head >> 3) & 1];
	uint8_t which = in.byte();
	std::string interface = which < interface_count ? interfaces[which] : in.bytes();
	if (!bus_string(interface))
		return;
	size_t count = in.byte() & 15;
	const char *sender = ":1.42";
	GError *error = nullptr;
	if ((head & 7) == 1) {
		GVariantBuilder pairs;
		g_variant_builder_init(&pairs, G_VARIANT_TYPE("a(sv)"));
		for (size_t i = 0; i < count; i++) {
			std::string name = name_from(in);
			GVariant *value = value_from(in);
			if (!value)
				continue;
			g_variant_builder_add(&pairs, "(sv)", name.c_str(), value);
			g_variant_unref(value);
		}
		GVariant *v = g_variant_ref_sink(g_variant_builder_end(&pairs));
		dbus_object_set_properties(object, interface.c_str(), sender, v, &error);
		g_variant_unref(v);
	} else {
		GVariantBuilder list;
		g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
		for (size_t i = 0; i < count; i++)
			g_variant_builder_add(&list, "s", name_from(in).c_str());
		GVariant *v = g_variant_ref_sink(g_variant_builder_end(&list));
		switch (head & 7) {
		case 2:
			drop(dbus_object_get_default_values(object, interface.c_str(), v, &error));
			break;
		case 3:
			dbus_object_restore_to_default_values(object, interface.c_str(), v, &error);
			break;
		case 4:
			drop(dbus_object_get_ranges(object, interface.c_str(), v, &error));
			break;
		default:
			drop(dbus_object_get_properties(object, interface.c_str(), sender, v, &error));
			break;
		}
		g_variant_unref(v);
	}
	g_clear_error(&error);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	static fuzz::Root root("fuzz-dbus");
	root.mkdirs("/run/vistrad");
	root.mkdirs("/etc/legacyconfig/legacymappings.d");
	// Nothing here may reach a bus; a call that tries fails at once.
	setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
	if (param_map_init() != 0 || !param_db_init())
		abort();
	prodconf *conf = static_cast<prodconf *>(g_malloc0(sizeof(prodconf)));
	conf->use_stream = 1;
	daemon_get_context()->conf = conf;
	param_db_set_default_stream(0);
	for (const char *n : property_names)
		names.push_back(n);
	for (int i = 0; const struct param_def *d = param_def_by_index(i); i++) {
		if (!d->id)
			break;
		if (d->name)
			names.push_back(d->name);
		if (d->key && (!d->name || strcmp(d->key, d->name) != 0))
			names.push_back(d->key);
	}
	// Every interface the product may offer.
	static dbus_api_config config;
	memset(&config, 1, sizeof config);
	config.video_legacy_api_config.video_legacy_api_type = 1;
	static dbus_service *image =
	    dbus_service_new(DBUS_API_IMAGECONTROL_NAME, imagecontrol_build_objects, 0);
	static dbus_service *video =
	    dbus_service_new(DBUS_API_VIDEOCONTROL_NAME, videocontrol_build_objects, 1);
	imagecontrol_build_objects(image, 0, &config);
	videocontrol_build_objects(video, 0, &config);
	objects[0] = dbus_service_get_object(image, 0, 0, DBUS_API_IMAGECONTROL_PATH);
	objects[1] = dbus_service_get_object(video, 0, 1, DBUS_API_VIDEOCONTROL_PATH);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Cursor in{data, size};
	while (in.left)
		call(in);
	// The engine would take the changes noted; here they go.
	param_clear_changes();
	return 0;
}
