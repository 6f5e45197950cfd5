// The ImageControl and VideoControl objects in process, with the real object
// builders and parameter database: the product configuration's capture-mode
// operations are small test functions, and the sensor and stabilizer calls
// are wrapped so that test objects answer them.
#include <fcntl.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/control.h"
#include "core/prodconf_dbus_api_config.h"
#include "frontend_fixture.h"
#include "frontends/dbus_api/power_control.h"
#include "optics/iris.h"
#include "platform/platform.h"
#include "platform/sensor.h"
#include "platform/stabilizer.h"

namespace
{

const char *const kGlobal = "/com/tovi/ImageControl";
const char *const kStream0 = "/com/tovi/ImageControl/0/0";
const char *const kStream = "com.tovi.ImageControlStream";

// Test sensor: frame rates (Q14) by mode and frequency, and WDR modes.
std::map<std::pair<uint32_t, int>, int32_t> mode_fps;
std::set<uint32_t> wdr_modes;

// One wrapped stabilizer_set_pause call, with the arguments it was given, so a test can check
// which stabilizer and stream the front-end reached.
struct pause_call {
	struct stabilizer *stabilizer;
	int32_t stream_id;
	int pause;
};
// Filled by __wrap_stabilizer_set_pause and emptied in SetUp, so each test sees only its own
// calls.
std::vector<pause_call> pause_calls;

// What the product configuration's capture-mode operations answer.
std::vector<int> valid_modes;
// Flat pairs: element 2k is the 60 Hz mode and 2k+1 the 50 Hz mode of pair k, so {9, 10, 0, 0}
// holds two pairs. SetUp clears it, so a test that sets nothing gets no pairs.
std::vector<uint32_t> mode_pairs; // 60 Hz, 50 Hz, ...

// Builds a new GList of the current valid_modes, each int packed with GINT_TO_POINTER. An empty
// vector gives a null list, which the front-end answers the same way as a missing callback (see
// AvailableCaptureModesFromTheProduct).
GList *test_valid_values(prodconf *, int32_t)
{
	GList *list = nullptr;
	for (int m : valid_modes)
		list = g_list_append(list, GINT_TO_POINTER(m));
	return list;
}

// Reports the number of pairs, which is half the flat element count, and returns a fresh g_memdup2
// copy that the caller owns. With six elements the count is 3. With no elements the count is 0.
uint32_t *test_modes_by_frequency(prodconf *, int32_t, size_t *count)
{
	*count = mode_pairs.size() / 2;
	return static_cast<uint32_t *>(g_memdup2(mode_pairs.data(), mode_pairs.size() * sizeof(uint32_t)));
}

// CaptureMode 2 is the 1080p 30/25 mode pair.
uint32_t test_value_to_mode(prodconf *, int32_t, int value)
{
	// Only value 2 has a sensor mode (9, the first mode in CaptureModeInfoPerModePair's list).
	// Every other value maps to 0, which VideoCaptureMode reports as "auto".
	return value == 2 ? 9 : 0;
}

// Unpacks a reply of the form "(ad)" into a vector. It takes ownership of reply and unrefs it, so
// callers pass a call result straight in and must not use it afterwards.
std::vector<double> doubles(GVariant *reply)
{
	std::vector<double> out;
	GVariant *array = g_variant_get_child_value(reply, 0);
	gsize n = 0;
	const double *d = static_cast<const double *>(g_variant_get_fixed_array(array, &n, sizeof(double)));
	out.assign(d, d + n);
	g_variant_unref(array);
	g_variant_unref(reply);
	return out;
}

// Starts from an all-zero record so that only the ECM flag differs between configurations.
// record(false) is the plain variant that VideoCaptureModeComesFirstWithTheFlagOnly compares
// against.
dbus_api_config record(bool ecm = true)
{
	dbus_api_config c;
	memset(&c, 0, sizeof c);
	c.imagecontrol_stream_api_config.ecm_params = ecm ? 1 : 0;
	return c;
}

bool file_exists(const std::string &path)
{
	struct stat st;
	// stat succeeds for any existing path, so this says nothing about the file's type or contents;
	// the marker tests check mode and size separately.
	return stat(path.c_str(), &st) == 0;
}

} // namespace

extern "C" {
// Looks up the frame rate in mode_fps by (mode, frequency). The reply is -1 for a null sensor and
// for any pair not in the map, and the stored Q14 value otherwise: 30 * 16384 stands for 30.0 fps.
int32_t __wrap_sensor_get_mode_max_fps(struct sensor *sensor, uint32_t mode, uint32_t frequency)
{
	if (!sensor)
		return -1;
	auto it = mode_fps.find({mode, frequency});
	return it == mode_fps.end() ? -1 : it->second;
}

int __wrap_sensor_mode_is_wdr(struct sensor *sensor, uint32_t mode)
{
	// "&&" binds tighter than "?:", so the result is 1 only for a non-null sensor with the mode in
	// wdr_modes. Channels without a sensor never report WDR.
	return sensor && wdr_modes.count(mode) ? 1 : 0;
}

// Records the call and reports success without touching any real stabilizer, so the front-end
// always sees the pause as accepted.
int __wrap_stabilizer_set_pause(struct stabilizer *stabilizer, int32_t stream_id, int pause)
{
	pause_calls.push_back({stabilizer, stream_id, pause});
	return 0;
}
}

namespace
{

class ImageControl : public BusFrontEnd
{
      protected:
	// Runs once for the whole suite. The platform, its engine, the single sensor and the single
	// stabilizer are shared by every test. Both devices sit only on channel 0, so channel 1 serves
	// as the case without devices.
	static void SetUpTestSuite()
	{
		init_daemon_side(prodconf_new());
		plat = g_new0(platform, 1);
		daemon_get_context()->engine = control_new(plat);
		sensor0 = sensor_new();
		platform_add_sensor(plat, sensor0, 0);
		stabilizer0 = stabilizer_new();
		platform_add_stabilizer(plat, stabilizer0, 0);
	}

	void SetUp() override
	{
		BusFrontEnd::SetUp();
		// Creates a temporary daemon root for these stream ids; the lazy-mode tests write their
		// marker files under root.
		daemon_root.make({-1, 0, 0x0100, 0x0102});
		root = daemon_root.path;
		// The hooks are reinstalled for every test because some tests set them to null to exercise
		// the missing-callback paths.
		conf->capture_valid_values = test_valid_values;
		conf->capture_modes_by_frequency = test_modes_by_frequency;
		conf->capture_value_to_mode = test_value_to_mode;
		// AreasOfTheStreamsChannel changes area 0, so it is reset here to the 1920x1080 product
		// area that the other tests expect.
		conf->channel[0].area[0] = {0, 0, 1919, 1079};
		valid_modes = {1, 2, 3};
		mode_pairs.clear();
		pause_calls.clear();
	}

	void TearDown() override
	{
		BusFrontEnd::TearDown();
		daemon_root.remove();
	}

	// The front-end with stream 0 configured.
	void start(int mode = 0, dbus_api_config config = record())
	{
		// Starts the front-end first; stream 0 is configured only afterwards, so its objects
		// appear through the configuration hand-over path.
		start_api(mode);
		dbus_api_set_config(api, 0, &config);
	}

	// "error name: message" of a call, or its reply printed.
	std::string result(const char *path, const char *interface, const char *method, GVariant *args)
	{
		// An error text and a printed reply are both strings, so one EXPECT_EQ can compare either
		// outcome of a call.
		std::string error;
		GVariant *r = call(path, interface, method, args, &error);
		return r ? printed(r) : error;
	}

	std::string method(const char *path, const char *name, GVariant *args = nullptr)
	{
		return result(path, kStream, name, args);
	}

	static platform *plat;
	static sensor *sensor0;
	static stabilizer *stabilizer0;
	DaemonRoot daemon_root;
	std::string root;
};

platform *ImageControl::plat;
sensor *ImageControl::sensor0;
stabilizer *ImageControl::stabilizer0;

TEST_F(ImageControl, EveryReadablePropertySendsTheTypeItDeclares)
{
	start();
	int checked = 0;
	// Covers the global object and stream 0. Standard org.freedesktop interfaces are skipped so
	// that only the service's own tables are tested.
	for (const char *path : {kGlobal, kStream0}) {
		GDBusNodeInfo *node =
		    node_of(call(path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr));
		ASSERT_NE(nullptr, node) << path;
		for (GDBusInterfaceInfo **in = node->interfaces; *in; in++) {
			if (g_str_has_prefix((*in)->name, "org.freedesktop."))
				continue;
			for (GDBusPropertyInfo **p = (*in)->properties; p && *p; p++) {
				// Properties that are write-only are skipped here; check_access covers their
				// refusal.
				if (!((*p)->flags & G_DBUS_PROPERTY_INFO_FLAGS_READABLE))
					continue;
				std::string error;
				GVariant *r = call(path, "org.freedesktop.DBus.Properties", "Get",
				                   g_variant_new("(ss)", (*in)->name, (*p)->name), &error);
				ASSERT_NE(nullptr, r)
				    << path << " " << (*in)->name << "." << (*p)->name << " " << error;
				GVariant *v = nullptr;
				g_variant_get(r, "(v)", &v);
				EXPECT_STREQ((*p)->signature, g_variant_get_type_string(v))
				    << path << " " << (*in)->name << "." << (*p)->name;
				g_variant_unref(v);
				g_variant_unref(r);
				checked++;
			}
		}
		g_dbus_node_info_unref(node);
	}
	// The lower bound catches introspection that silently lists far fewer properties than the
	// tables define.
	EXPECT_GT(checked, 150);
}

// Every legacy group a record can choose, on both services' objects.
dbus_api_config full_record()
{
	dbus_api_config c = record();
	// Setting every byte to 1 makes each flag in the legacy group nonzero, so all of that group's
	// interfaces get built.
	memset(&c.qorex_legacy_api_config, 1, sizeof c.qorex_legacy_api_config);
	c.video_legacy_api_config.src_rot_param = 1;
	c.video_legacy_api_config.src_rot_param_180 = 1;
	return c;
}

// The arguments of a SetProperties call of one pair.
GVariant *batch_set(const char *interface, const char *name, GVariant *value)
{
	// The builder's value reference is taken or sunk by g_variant_builder_add, so a caller may
	// still use a value it holds itself.
	GVariantBuilder pairs;
	g_variant_builder_init(&pairs, G_VARIANT_TYPE("a(sv)"));
	g_variant_builder_add(&pairs, "(sv)", name, value);
	return g_variant_new("(sa(sv))", interface, &pairs);
}

struct declared_property {
	std::string path, interface, name, signature;
};

// A value of the property's signature other than the current one.
GVariant *other_value(const std::string &signature, GVariant *current)
{
	// For "i", "u", "b" and "d" the new value differs from the current one; with no current value
	// it falls back to 7, TRUE or 1. Any other signature gets a fixed text, which differs only
	// while the current value is not already "other".
	if (signature == "i")
		return g_variant_new_int32(current ? g_variant_get_int32(current) + 1 : 7);
	if (signature == "u")
		return g_variant_new_uint32(current ? g_variant_get_uint32(current) + 1 : 7);
	if (signature == "b")
		return g_variant_new_boolean(current ? !g_variant_get_boolean(current) : TRUE);
	if (signature == "d")
		return g_variant_new_double(current ? g_variant_get_double(current) + 1 : 1);
	if (signature == "ay")
		return g_variant_new_bytestring("other");
	return g_variant_new_string("other");
}

class ImageControlAccess : public ImageControl
{
      protected:
	// The properties of exactly these flags on the objects, as the objects
	// declare them: their introspection is made from the interface tables.
	std::vector<declared_property> declared(const std::vector<const char *> &paths, int flags)
	{
		// Returns a vector, so EXPECT is used instead of ASSERT (gtest's ASSERT works only in void
		// functions). An object that fails to introspect is recorded as a failure and skipped.
		std::vector<declared_property> out;
		for (const char *path : paths) {
			GDBusNodeInfo *node =
			    node_of(call(path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr));
			EXPECT_NE(nullptr, node) << path;
			for (GDBusInterfaceInfo **in = node ? node->interfaces : nullptr; in && *in; in++) {
				if (g_str_has_prefix((*in)->name, "org.freedesktop."))
					continue;
				for (GDBusPropertyInfo **p = (*in)->properties; p && *p; p++)
					if ((int)(*p)->flags == flags)
						out.push_back(
						    {path, (*in)->name, (*p)->name, (*p)->signature});
			}
			if (node)
				g_dbus_node_info_unref(node);
		}
		return out;
	}

	GVariant *value_of(const declared_property &p)
	{
		GVariant *r = call(p.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
		                   g_variant_new("(ss)", p.interface.c_str(), p.name.c_str()));
		// A failed Get gives null, which callers print as "(none)" rather than stopping.
		if (!r)
			return nullptr;
		GVariant *v = nullptr;
		g_variant_get(r, "(v)", &v);
		g_variant_unref(r);
		return v;
	}

	// Through both batch calls, every read-only property refuses a write and
	// every write-only one a read, exactly as the standard Set and Get do;
	// nothing is stored or announced.
	void check_access(const std::vector<const char *> &paths, const char *batch_interface,
	                  std::set<std::string> expected)
	{
		// The expected names are erased as they are found among the declared properties. Anything
		// left over was required by the test but is not declared read-only or write-only.
		auto read_only = declared(paths, G_DBUS_PROPERTY_INFO_FLAGS_READABLE);
		auto write_only = declared(paths, G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE);
		for (const auto *list : {&read_only, &write_only})
			for (const auto &p : *list)
				expected.erase(p.name);
		EXPECT_EQ(std::set<std::string>(), expected) << "expected but not declared";
		// Discards signals from earlier steps so that the final check sees only what these writes
		// and reads caused.
		bus->take_signals();
		for (const auto &p : read_only) {
			SCOPED_TRACE(p.path + " " + p.interface + "." + p.name);
			GVariant *before = value_of(p);
			std::string printed_before = before ? printed(g_variant_ref(before)) : "(none)";
			// Sinking gives the test its own reference, so the same value can go to both the
			// single Set and the batch call and is released once at the end.
			GVariant *value = g_variant_ref_sink(other_value(p.signature, before));
			std::string single = set(p.path.c_str(), p.interface.c_str(), p.name.c_str(), value);
			std::string batch = result(p.path.c_str(), batch_interface, "SetProperties",
			                           batch_set(p.interface.c_str(), p.name.c_str(), value));
			// The single and the batch paths must produce exactly the same error, not merely both
			// fail.
			EXPECT_EQ(single, batch);
			EXPECT_TRUE(contains(single, "org.freedesktop.DBus.Error.InvalidArgs: ")) << single;
			EXPECT_TRUE(contains(single, "is not writable")) << single;
			GVariant *after = value_of(p);
			// Comparing the printed value before and after shows that the refused write stored
			// nothing.
			EXPECT_EQ(printed_before, after ? printed(after) : "(none)");
			if (before)
				g_variant_unref(before);
			g_variant_unref(value);
		}
		for (const auto &p : write_only) {
			SCOPED_TRACE(p.path + " " + p.interface + "." + p.name);
			std::string single;
			get(p.path.c_str(), p.interface.c_str(), p.name.c_str(), &single);
			std::string batch =
			    result(p.path.c_str(), batch_interface, "GetProperties",
			           g_variant_new_parsed("(%s, [%s])", p.interface.c_str(), p.name.c_str()));
			EXPECT_EQ(single, batch);
			EXPECT_TRUE(contains(single, "org.freedesktop.DBus.Error.InvalidArgs: ")) << single;
			EXPECT_TRUE(contains(single, "is not readable")) << single;
		}
		// No PropertiesChanged may appear for any path, whether from a refused write or a refused
		// read.
		for (const auto &s : bus->take_signals())
			EXPECT_NE("PropertiesChanged", s.member) << s.path << " " << s.args;
	}
};

// One service a process: like the daemon, a process makes its front-end
// once, as freeing one closes the process's shared system-bus connection,
// which GLib keeps handing out while anything still holds it.
class ImageControlAccessByService : public ImageControlAccess, public ::testing::WithParamInterface<int>
{
};

// With every legacy group on both services' objects: what a read sends is
// what introspection declares.
TEST_P(ImageControlAccessByService, EveryLegacyAndVideoControlReadSendsTheTypeItDeclares)
{
	{
		// Parameter 0 selects ImageControl and 1 selects VideoControl. The service name must be
		// set before start() so the front-end claims the right name.
		int mode = GetParam();
		service = mode ? "com.tovi.VideoControl" : "com.tovi.ImageControl";
		start(mode, full_record());
		std::vector<const char *> paths = {kGlobal, kStream0};
		if (mode)
			paths = {"/com/tovi/VideoControl", "/com/tovi/VideoControl/1"};
		// Read-only and read-write properties are gathered in two calls because declared() matches
		// flags exactly.
		auto readable = declared(paths, G_DBUS_PROPERTY_INFO_FLAGS_READABLE);
		for (const auto &p : declared(paths, G_DBUS_PROPERTY_INFO_FLAGS_READABLE |
		                                         G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE))
			readable.push_back(p);
		// The service-specific lower bounds catch an object that introspects with most of its
		// tables missing.
		EXPECT_GT(readable.size(), mode ? 60u : 250u);
		for (const auto &p : readable) {
			GVariant *v = value_of(p);
			EXPECT_EQ(p.signature, v ? g_variant_get_type_string(v) : "(none)")
			    << p.path << " " << p.interface << "." << p.name;
			if (v)
				g_variant_unref(v);
		}
		// A boolean parameter's change goes out as a boolean too.
		bus->take_signals();
		// On VideoControl the flag is set on the global stream (-1); on ImageControl it is set on
		// stream 0.
		uint32_t flag = mode ? 144 : 162; // VideoStarted, VideoDisturbance
		int32_t stream = mode ? -1 : 0;
		ASSERT_EQ(0, param_set_int(flag, stream, 1));
		// Lets the pending change reach the bus before the signals are taken.
		flush();
		int announced = 0;
		for (const auto &signal : bus->take_signals()) {
			if (signal.member != "PropertiesChanged")
				continue;
			EXPECT_TRUE(
			    contains(signal.args, mode ? "'VideoStarted': <true>" : "'Disturbance': <true>"))
			    << signal.path << " " << signal.args;
			announced++;
		}
		// At least one PropertiesChanged must arrive, and every one must carry the value as a
		// boolean rather than an integer.
		EXPECT_GT(announced, 0);
		stop();
	}
}

// The name generator turns 0 and 1 into readable test names.
INSTANTIATE_TEST_SUITE_P(BothServices, ImageControlAccessByService, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &info) {
	                         return info.param ? std::string("VideoControl")
	                                           : std::string("ImageControl");
                         });

TEST_F(ImageControlAccess, BatchCallsKeepEveryImageControlPropertysAccess)
{
	start(0, full_record());
	// These names must all be declared read-only or write-only on the two objects. check_access
	// then drives every declared read-only and write-only property, not only these.
	check_access({kGlobal, kStream0}, "com.tovi.ImageControl.Properties",
	             {"SensorMaxGainDb", "SensorMaxExposureTime", "SensorLineTime", "IsDay", "Connected",
	              "VideoConnected", "Disturbance", "ZoneTemperatures", "IrCutFilterState", "StreamId",
	              "NbrOfSources", "CustomExposureWindowNbrOfConfigs", "SourceRotation"});

	// Within one call a refused pair stops nothing else and the first
	// refusal is the answer; only what was stored is announced.
	const char *props = "com.tovi.ImageControl.Properties";
	// SensorMaxGainDb comes first and is refused. TNF, written in the same call, is still stored,
	// as the check of parameter 161 right after shows.
	EXPECT_EQ(
	    "org.freedesktop.DBus.Error.InvalidArgs: Property \u201cSensorMaxGainDb\u201d is not writable",
	    result(kStream0, props, "SetProperties",
	           g_variant_new_parsed("(%s, [('SensorMaxGainDb', <7>), ('TNF', <33>)])", kStream)));
	EXPECT_EQ(33, stored(161));
	// TNF is on the stream, the deprecated and the legacy interfaces.
	auto signals = bus->take_signals();
	// The single stored TNF change produces exactly three signals, one per interface that carries
	// TNF, and each lists only TNF.
	EXPECT_EQ(3u, signals.size());
	for (const auto &signal : signals)
		EXPECT_TRUE(contains(signal.args, "{'TNF': <33>}, @as [])")) << signal.args;
	// Here the refused IsDay sits between two other pairs; TNF before it is stored and the reply
	// is IsDay's refusal.
	EXPECT_EQ(
	    "org.freedesktop.DBus.Error.InvalidArgs: Property \u201cIsDay\u201d is not writable",
	    result(kStream0, props, "SetProperties",
	           g_variant_new_parsed("(%s, [('TNF', <34>), ('IsDay', <0>), ('Snr', <1>)])", kStream)));
	EXPECT_EQ(34, stored(161));
	// A read that names a write-only property fails as a whole and returns no partial dictionary.
	EXPECT_EQ(
	    "org.freedesktop.DBus.Error.InvalidArgs: Property \u201cZoneTemperatures\u201d is not readable",
	    result(kStream0, props, "GetProperties",
	           g_variant_new_parsed("(%s, ['TNF', 'ZoneTemperatures'])", kStream)));
	// With only readable names, the reply is one dictionary holding both values.
	EXPECT_EQ("({'TNF': <34>, 'IsDay': <1>},)",
	          result(kStream0, props, "GetProperties",
	                 g_variant_new_parsed("(%s, ['TNF', 'IsDay'])", kStream)));
}

TEST_F(ImageControlAccess, BatchCallsKeepEveryVideoControlPropertysAccess)
{
	// Only the VideoControl service objects are checked here, with their own batch interface.
	service = "com.tovi.VideoControl";
	start(1, full_record());
	check_access({"/com/tovi/VideoControl", "/com/tovi/VideoControl/1"},
	             "com.tovi.VideoControl.Properties",
	             {"MaxFramerate", "Connected", "VideoType", "CaptureWidth", "NbrChannels", "DetectedType",
	              "Name", "SourceRotation", "NbrOfSources"});
}

TEST_F(ImageControl, VideoCaptureModeComesFirstWithTheFlagOnly)
{
	start();
	dbus_api_config plain = record(false);
	// Stream 0x0100 (object /1/0) gets the record with ECM off, while stream 0 keeps ECM on from
	// start().
	dbus_api_set_config(api, 0x0100, &plain);
	struct {
		const char *path, *first;
		int count;
	} objects[] = {{kStream0, "VideoCaptureMode", 82}, {"/com/tovi/ImageControl/1/0", "StreamId", 81}};
	for (const auto &o : objects) {
		GDBusNodeInfo *node =
		    node_of(call(o.path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr));
		ASSERT_NE(nullptr, node);
		GDBusInterfaceInfo *in = g_dbus_node_info_lookup_interface(node, kStream);
		ASSERT_NE(nullptr, in);
		int n = 0;
		while (in->properties[n])
			n++;
		EXPECT_EQ(o.count, n) << o.path;
		EXPECT_STREQ(o.first, in->properties[0]->name) << o.path;
		g_dbus_node_info_unref(node);
	}

	// The name of the frequency-matched video mode of CaptureMode 2.
	ASSERT_EQ(0, param_set_int(39, 0, 2));
	ASSERT_EQ(0, param_set_int(40, 0, 1));
	EXPECT_EQ("<'1080p25'>", get(kStream0, kStream, "VideoCaptureMode"));
	ASSERT_EQ(0, param_set_int(40, 0, 0));
	EXPECT_EQ("<'1080p30'>", get(kStream0, kStream, "VideoCaptureMode"));
	// A mode without a video name is "auto".
	ASSERT_EQ(0, param_set_int(39, 0, 1));
	// CaptureMode 1 maps to mode 0, which has no video name.
	EXPECT_EQ("<'auto'>", get(kStream0, kStream, "VideoCaptureMode"));
}

TEST_F(ImageControl, ExposureWindowsAsFractionsOfTheImage)
{
	start();
	struct {
		const char *window;
		std::vector<double> coordinates;
	} windows[] = {
	    {"auto", {0, 0, 1, 1}},
	    {"center", {0.25, 0.25, 0.75, 0.75}},
	    {"upper", {0, 0, 1, 0.3333}},
	    {"lower", {0, 0.6667, 1, 1}},
	    {"left", {0, 0, 0.3333, 1}},
	    {"right", {0.6667, 0, 1, 1}},
	    {"spot", {0.4375, 0.4375, 0.5625, 0.5625}},
	};
	// The reply is compared exactly, so thirds must come back as 0.3333 and 0.6667, rounded to
	// four places, and not as the full binary fractions.
	for (const auto &w : windows) {
		GVariant *r =
		    call(kStream0, kStream, "ExposureWindowCoordinates", g_variant_new("(s)", w.window));
		ASSERT_NE(nullptr, r) << w.window;
		EXPECT_EQ(w.coordinates, doubles(r)) << w.window;
	}
	// An unknown name fails with a parameter-error domain and is also logged by the handler.
	EXPECT_EQ("org.gtk.GDBus.UnmappedGError.Quark._Parameter_20error.Code0: unrecognized exposure window "
	          "custom\n",
	          method(kStream0, "ExposureWindowCoordinates", g_variant_new("(s)", "custom")));
	EXPECT_TRUE(contains(log.text(), "DBus API: got a call to unknown window custom\n"));

	// A name no parameter could hold is refused before the handler runs, in
	// one short log line; the daemon side goes on.
	log.clear();
	// 1 << 20 is 1048576 characters, far over the 1023 bound. The test requires the log to hold
	// exactly that one refusal line, which shows the handler never ran.
	std::string big(1 << 20, 'w');
	EXPECT_EQ("org.freedesktop.DBus.Error.InvalidArgs: ExposureWindowCoordinates refused: argument 0 has "
	          "1048576 characters (at most 1023)",
	          method(kStream0, "ExposureWindowCoordinates", g_variant_new("(s)", big.c_str())));
	EXPECT_EQ("DBus API: ExposureWindowCoordinates refused: argument 0 has 1048576 characters (at most "
	          "1023)\n",
	          log.text());
	// Within the bound the log takes only the start of the name.
	std::string long_name(1023, 'w');
	EXPECT_EQ(0u, method(kStream0, "ExposureWindowCoordinates", g_variant_new("(s)", long_name.c_str()))
	                  .find("org.gtk.GDBus.UnmappedGError.Quark._Parameter_20error.Code0: "));
	EXPECT_TRUE(contains(log.text(), "unknown window " + std::string(256, 'w') + "\n"));
	// A normal call afterwards still works, so neither refusal left the front-end in a bad state.
	EXPECT_EQ("([0.25, 0.25, 0.75, 0.75],)",
	          method(kStream0, "ExposureWindowCoordinates", g_variant_new("(s)", "center")));
}

TEST_F(ImageControl, AreasOfTheStreamsChannel)
{
	start();
	prodconf_channel_block &block = conf->channel[0];
	// Each area gets distinct values, {i, 10i, 100i, 1000i}, so the reply shows which index feeds
	// which key; index 0 keeps the product area from SetUp.
	for (int i = 1; i < 9; i++)
		block.area[i] = {i, 10 * i, 100 * i, 1000 * i};
	EXPECT_EQ("({'prod_area': [0, 0, 1919, 1079], 'usable_sensor_area': [1, 10, 100, 1000], "
	          "'full_sensor_area': [2, 20, 200, 2000], 'sensor_area': [3, 30, 300, 3000], "
	          "'dp_offset': [4, 40, 400, 4000], 'dp_area': [5, 50, 500, 5000], "
	          "'img_area': [6, 60, 600, 6000], 'full_frame_area': [7, 70, 700, 7000], "
	          "'max_stats_area': [8, 80, 800, 8000]},)",
	          method(kStream0, "GetProductAreaConfig"));

	struct {
		prodconf_area area;
		const char *reply;
	} ratios[] = {
	    {{0, 0, 1919, 1079}, "(1920, 1080, 16, 9)"},
	    {{0, 0, 1279, 1023}, "(1280, 1024, 5, 4)"},
	    {{100, 50, 739, 529}, "(640, 480, 4, 3)"},
	    {{0, 0, 0, 0}, "(1, 1, 1, 1)"},
	    {{10, 0, 9, -1}, "(0, 0, 0, 0)"},
	    {{0, 0, -1921, 1079}, "(-1920, 1080, -16, 9)"},
	};
	for (const auto &r : ratios) {
		block.area[0] = r.area;
		EXPECT_EQ(r.reply, method(kStream0, "GetSensorAspectRatio")) << r.reply;
	}

	// A channel above the eight the configuration knows has no areas.
	dbus_api_config c = record();
	// 0x0800 is stream 2048 on channel 8, beyond the channels the configuration has areas for. The
	// two methods fail with different domains and wording.
	dbus_api_set_config(api, 0x0800, &c);
	const char *path8 = "/com/tovi/ImageControl/8/0";
	EXPECT_EQ(
	    "org.gtk.GDBus.UnmappedGError.Quark._shared_2dapi_2derror_2dquark.Code0: No areas found for "
	    "stream_id 2048\n",
	    method(path8, "GetSensorAspectRatio"));
	EXPECT_TRUE(contains(log.text(), "DBus API: found no areas for channel 8 in prodconf\n"));
	EXPECT_EQ(
	    "org.gtk.GDBus.UnmappedGError.Quark._com_2etovi_2eImageControlStream.Code0: Stream id 2048 has "
	    "no area_config",
	    method(path8, "GetProductAreaConfig"));
}

TEST_F(ImageControl, IrisFNumbersFromThePercentage)
{
	start();
	// The platform is shared and channel 0 has no iris yet, so the first call fails.
	EXPECT_EQ(
	    "org.gtk.GDBus.UnmappedGError.Quark._com_2etovi_2eImageControlStream.Code0: Stream id 0 has no "
	    "iris",
	    method(kStream0, "IrisFValue", g_variant_new("(i)", 50)));

	iris *i = iris_new();
	platform_add_iris(plat, i, 0);
	// The three parameters hold f-numbers times 100: 1.4, 2.8 and 22.0 for positions 0, 50 and
	// 100. Position 75 gives 12.4, the midpoint of 2.8 and 22.0, so positions between these points
	// are interpolated linearly.
	ASSERT_EQ(0, param_set_int(62, 0, 140));
	ASSERT_EQ(0, param_set_int(64, 0, 280));
	ASSERT_EQ(0, param_set_int(63, 0, 2200));
	struct {
		int position;
		double f;
	} cases[] = {{0, 1.4}, {50, 2.8}, {100, 22.0}, {75, 12.4}};
	for (const auto &c : cases) {
		GVariant *r = call(kStream0, kStream, "IrisFValue", g_variant_new("(i)", c.position));
		ASSERT_NE(nullptr, r);
		double f = 0;
		g_variant_get(r, "(d)", &f);
		g_variant_unref(r);
		EXPECT_NEAR(c.f, f, 1e-3) << c.position;
	}
	// The deprecated per-stream ImageControl interface answers the same.
	EXPECT_EQ("(22.0,)",
	          result(kStream0, "com.tovi.ImageControl", "IrisFValue", g_variant_new("(i)", 100)));
	// The iris is removed so that later tests on the shared platform again see a channel without
	// one.
	platform_remove_all_iris(plat, 0);
}

TEST_F(ImageControl, AvailableCaptureModesFromTheProduct)
{
	start();
	// The count and the list both come from test_valid_values with SetUp's {1, 2, 3}.
	EXPECT_EQ("(uint32 3, [uint32 1, 2, 3], 1)", method(kStream0, "GetAvailableCaptureModes"));
	const char *none =
	    "org.gtk.GDBus.UnmappedGError.Quark._com_2etovi_2eImageControlStream.Code0: No function "
	    "for getting capture modes";
	// An empty list and a missing callback both get the "no function" error.
	valid_modes.clear();
	EXPECT_EQ(none, method(kStream0, "GetAvailableCaptureModes"));
	conf->capture_valid_values = nullptr;
	EXPECT_EQ(none, method(kStream0, "GetAvailableCaptureModes"));
}

TEST_F(ImageControl, LazyCaptureModeIsStoredAndMarkedOnlyWhenAccepted)
{
	start();
	dbus_api_config c = record();
	// Stream 0x0102 is 258 and its object is /1/2. Its lazy mode is written to parameter 168 and
	// to the two marker files.
	dbus_api_set_config(api, 0x0102, &c);
	const char *path = "/com/tovi/ImageControl/1/2";
	const std::string cml1 = root + "/etc/vistrad/cml1", marker = root + "/run/vistrad/cml";
	const char *domain = "org.gtk.GDBus.UnmappedGError.Quark._com_2etovi_2eImageControlStream.Code0: ";
	struct {
		std::vector<int> modes;
		int mode;
		std::string reply;
		int32_t stored;
	} cases[] = {
	    {{1, 2, 3},
	     5,
	     std::string(domain) + "dbus_set_capture_mode_lazy: Illegal CaptureMode 5 for stream_id 258\n",
	     -1},
	    // Without a list any mode goes to the database, which has the last word.
	    {{},
	     1000,
	     std::string(domain) +
	         "dbus_set_capture_mode_lazy: could not set CaptureMode 1000 for stream 258 to "
	         "param_db\n",
	     -1},
	    {{1, 2, 3}, 2, "()", 2},
	};
	for (const auto &k : cases) {
		valid_modes = k.modes;
		EXPECT_EQ(k.reply, method(path, "SetCaptureModeLazy", g_variant_new("(i)", k.mode)))
		    << k.mode;
		EXPECT_EQ(k.stored, stored(168, 0x0102)) << k.mode;
		bool accepted = k.reply == "()";
		EXPECT_EQ(accepted, file_exists(cml1)) << k.mode;
		EXPECT_EQ(accepted, file_exists(marker)) << k.mode;
	}
	struct stat st;
	ASSERT_EQ(0, stat(marker.c_str(), &st));
	// The run marker is an empty file with permissions 0700.
	EXPECT_EQ(0700u, st.st_mode & 0777u);
	EXPECT_EQ(0, st.st_size);
}

// A marker that cannot be made (its folder missing, full or read-only)
// answers the call with an error naming it, and the lazy mode goes back to
// what it was: the next start must not apply a mode without its markers.
// The log tells the outage once and its end once, however many calls.
TEST_F(ImageControl, LazyCaptureModeWithoutItsMarkersIsAnError)
{
	start();
	dbus_api_config c = record();
	dbus_api_set_config(api, 0x0102, &c);
	const char *path = "/com/tovi/ImageControl/1/2";
	const std::string domain =
	    "org.gtk.GDBus.UnmappedGError.Quark._com_2etovi_2eImageControlStream.Code0: ";
	struct {
		const char *folder;
		std::string marker;
		int32_t before; // -1: the default
	} cases[] = {
	    {"/etc/vistrad", root + "/etc/vistrad/cml1", 3},
	    {"/run/vistrad", root + "/run/vistrad/cml", -1},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.folder);
		log.clear();
		// The first case starts from a stored 3 and the second from the default, so both restore
		// paths are checked.
		if (k.before >= 0)
			param_set_int(168, 0x0102, k.before);
		else
			param_reset(168, 0x0102);
		std::string folder = root + k.folder;
		// Removing the folder makes its marker impossible to write. The /etc marker is written
		// before the /run marker, so in the first case /run is never reached.
		ASSERT_EQ(0, system(("rm -rf '" + folder + "'").c_str()));
		// Two failing calls give a single outage line, as the occurrence count below requires.
		for (int mode : {1, 2}) {
			EXPECT_EQ(domain + "dbus_set_capture_mode_lazy: could not write " + k.marker +
			              ": No such file or directory\n",
			          method(path, "SetCaptureModeLazy", g_variant_new("(i)", mode)));
			EXPECT_EQ(k.before, stored(168, 0x0102));
			// A failed call must also keep the default state when there was one, not just the
			// stored value of -1.
			EXPECT_EQ(k.before < 0, param_is_default(168, 0x0102) != 0);
			EXPECT_FALSE(file_exists(root + "/run/vistrad/cml"));
		}
		EXPECT_EQ(1u, occurrences(log.text(), "capture mode: could not write " + k.marker +
		                                          ": No such file or directory; "))
		    << log.text();
		ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
		EXPECT_EQ("()", method(path, "SetCaptureModeLazy", g_variant_new("(i)", 2)));
		EXPECT_EQ(2, stored(168, 0x0102));
		EXPECT_TRUE(file_exists(root + "/etc/vistrad/cml1"));
		EXPECT_TRUE(file_exists(root + "/run/vistrad/cml"));
		// Exactly two "capture mode: " lines appear in total, one for the outage and one for its
		// end, which reports the two failures before it.
		EXPECT_EQ(2u, occurrences(log.text(), "capture mode: "));
		EXPECT_EQ(1u, occurrences(log.text(), " written again after 2 failed tries\n")) << log.text();
		// The run marker is removed so the next case can check again that failed calls never
		// create it.
		unlink((root + "/run/vistrad/cml").c_str());
	}
}

TEST_F(ImageControl, StabilizerPauseReachesTheChannelsStabilizer)
{
	start();
	dbus_api_config c = record();
	dbus_api_set_config(api, 0x0100, &c);
	// Channel 0 holds the suite's stabilizer, so both calls reach the wrap with pause 1 and then
	// 0.
	EXPECT_EQ("()", method(kStream0, "SetStabilizerPause", g_variant_new("(b)", TRUE)));
	EXPECT_EQ("()", method(kStream0, "SetStabilizerPause", g_variant_new("(b)", FALSE)));
	// Channel 1 has none: nothing is called, and the reply is the same.
	EXPECT_EQ("()",
	          method("/com/tovi/ImageControl/1/0", "SetStabilizerPause", g_variant_new("(b)", TRUE)));
	// The call on channel 1 produced no record, so exactly two calls were seen.
	ASSERT_EQ(2u, pause_calls.size());
	EXPECT_EQ(stabilizer0, pause_calls[0].stabilizer);
	EXPECT_EQ(0, pause_calls[0].stream_id);
	EXPECT_EQ(1, pause_calls[0].pause);
	EXPECT_EQ(0, pause_calls[1].pause);
}

TEST_F(ImageControl, CaptureModeInfoPerModePair)
{
	start();
	dbus_api_config c = record();
	dbus_api_set_config(api, 0x0100, &c);
	// Three pairs: (9, 10), (0, 0) and (42, 0). Mode 9 at 60 Hz gives 30 * 16384, which is 30.0,
	// and mode 10 at 50 Hz gives 25.0. The 0 fps entry for mode 42 and the unknown modes do not
	// appear in the reply, and neither does the (0, 0) pair: only indexes 0 and 2 are listed.
	mode_pairs = {9, 10, 0, 0, 42, 0};
	mode_fps = {{{9, 0}, 30 * 16384}, {{10, 1}, 25 * 16384}, {{42, 0}, 0}};
	wdr_modes = {42};
	// CaptureMode 3 marks index 2 as current, with res_set_index 3, and parameter 40 set to 1
	// reports 50Hz.
	ASSERT_EQ(0, param_set_int(39, 0, 3));
	ASSERT_EQ(0, param_set_int(40, 0, 1));
	EXPECT_EQ(
	    "([{'index': <uint32 0>, 'current': <false>, 'res_set_index': <uint32 1>, 'res_set_name': <'1'>, "
	    "'max_fps_per_frequency': <{'50Hz': <25.0>, '60Hz': <30.0>}>, 'wdr_available': <false>}, "
	    "{'index': <uint32 2>, 'current': <true>, 'current_capture_frequency': <'50Hz'>, "
	    "'res_set_index': <uint32 3>, 'res_set_name': <'3'>, 'max_fps_per_frequency': <@a{sv} {}>, "
	    "'wdr_available': <true>}],)",
	    method(kStream0, "GetCaptureModeInfo"));

	// Without a sensor there is no WDR answer; the current mode is read
	// from the stream itself.
	ASSERT_EQ(0, param_set_int(39, 0x0100, 1));
	ASSERT_EQ(0, param_set_int(40, 0x0100, 0));
	EXPECT_EQ(
	    "([{'index': <uint32 0>, 'current': <true>, 'current_capture_frequency': <'60Hz'>, "
	    "'res_set_index': <uint32 1>, 'res_set_name': <'1'>, 'max_fps_per_frequency': <@a{sv} {}>}, "
	    "{'index': <uint32 2>, 'current': <false>, 'res_set_index': <uint32 3>, 'res_set_name': <'3'>, "
	    "'max_fps_per_frequency': <@a{sv} {}>}],)",
	    method("/com/tovi/ImageControl/1/0", "GetCaptureModeInfo"));

	// No pair list: an empty answer.
	conf->capture_modes_by_frequency = nullptr;
	// A missing pair callback gives an empty typed array rather than an error.
	EXPECT_EQ("(@aa{sv} [],)", method(kStream0, "GetCaptureModeInfo"));

	// No CaptureMode at all (the database emptied): an error, not a reply
	// without values.
	param_db_free();
	EXPECT_EQ("org.gtk.GDBus.UnmappedGError.Quark._com_2etovi_2eImageControlStream.Code0: "
	          "dbus_get_capture_mode_info: Could not read CaptureMode\n",
	          method(kStream0, "GetCaptureModeInfo"));
	std::string error;
	// With the database gone, the property read also fails, and the failed parameter read is
	// logged.
	EXPECT_EQ("(none)", get(kStream0, kStream, "VideoCaptureMode", &error));
	EXPECT_TRUE(contains(error, "No such property found VideoCaptureMode")) << error;
	EXPECT_TRUE(contains(log.text(), "GetCaptureMode: failed to read parameter\n"));
	param_db_init();
}

TEST_F(ImageControl, WdrAndFrequencyWritesResetExposureAtTheNextHandOver)
{
	// One channel a case: the pending resets are kept per channel.
	struct {
		const char *property;
		const char *value;
		int32_t wdr_type, fixed_available;
		bool reset, manual_off;
	} cases[] = {
	    {"WDR", "off", 0, 0, true, true},
	    {"WDR", "off", 0, 1, true, false},
	    {"CaptureFrequency", "50Hz", 0, 0, true, true},
	    // An unknown WDR type stores the value but leaves exposure alone.
	    {"WDR", "off", 1, 0, false, false},
	};
	start();
	dbus_api_config c = record();
	int32_t stream = 0;
	for (const auto &k : cases) {
		SCOPED_TRACE(std::string(k.property) + " on stream " + std::to_string(stream));
		char path[64];
		// The channel is the high byte of the stream id, so stream 0x0200 maps to object "/2/0".
		snprintf(path, sizeof path, "/com/tovi/ImageControl/%d/0", (int)(stream >> 8));
		dbus_api_set_config(api, stream, &c);
		for (uint32_t id : {40u, 41u})
			ASSERT_EQ(0, param_reset(id, stream));
		ASSERT_EQ(0, param_set_int(147, stream, k.wdr_type));
		ASSERT_EQ(0, param_set_int(141, stream, k.fixed_available));
		for (uint32_t id : {33u, 34u})
			ASSERT_EQ(0, param_set_int(id, stream, 1));
		ASSERT_EQ(0, param_set_int(37, stream, 70));
		EXPECT_EQ("ok", set(path, kStream, k.property, g_variant_new_string(k.value)));
		// The write alone changes nothing; parameter 37 keeps 70 until the next configuration
		// hand-over applies the pending reset.
		EXPECT_EQ(70, stored(37, stream)) << "before the hand-over";

		// Handing the same record over again is what applies the reset.
		dbus_api_set_config(api, stream, &c);
		EXPECT_EQ(k.reset ? 0 : 70, stored(37, stream));
		EXPECT_EQ(k.manual_off ? 0 : 1, stored(33, stream));
		EXPECT_EQ(k.manual_off ? 0 : 1, stored(34, stream));
		// "off" is stored even where the hook did nothing.
		EXPECT_EQ(strcmp(k.property, "WDR") == 0 ? 0 : 1, stored(41, stream));

		// Once: the next hand-over leaves the settings alone.
		ASSERT_EQ(0, param_set_int(37, stream, 70));
		dbus_api_set_config(api, stream, &c);
		EXPECT_EQ(70, stored(37, stream));
		stream += 0x0100;
	}
	EXPECT_TRUE(contains(log.text(), "dbus_set_wdr_property: unrecognized WDRType 1\n"));
}

// Only the connection that owns the power service's name may set power:
// while nobody owns it, and for any other peer, the call is refused; the
// owner with nothing requested gets the interface's own error.
TEST_F(ImageControl, OnlyThePowerServiceMaySetPower)
{
	start();
	// Power handling is started here and stopped at the end, so only this test has it active.
	ASSERT_EQ(1, power_control_init());
	const std::string denied =
	    "org.freedesktop.DBus.Error.AccessDenied: Only the power service may set power";
	const std::string nothing_asked =
	    "org.gtk.GDBus.UnmappedGError.Quark._com_2etovi_2eImageControl_2ePower."
	    "Code0: Could not set power to vistrad";
	// Each call builds a new request; it is used both for single checks and for polling.
	auto set_power = [&] {
		return result(kGlobal, "com.tovi.ImageControl.Power", "SetPower", g_variant_new("(d)", 1.0));
	};
	// The daemon side hears of a new owner a moment after the bus told it.
	auto comes_to = [&](const std::string &answer) {
		std::string last;
		// Polls up to 500 times with 2 ms between tries, about one second, and returns the last
		// answer so a timeout shows what was received.
		for (int i = 0; i < 500 && (last = set_power()) != answer; i++)
			g_usleep(2000);
		return last;
	};
	EXPECT_EQ(denied, set_power());

	// The test's own client connection takes the power service name.
	guint owner =
	    g_bus_own_name_on_connection(client, "com.tovi.PowerControl.Consumer",
	                                 G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
	EXPECT_EQ(nothing_asked, comes_to(nothing_asked));
	BusClient other;
	// The client connections are swapped so the same call comes from a peer that does not own the
	// name. They are then swapped back, so the name owner and the later calls use the original
	// connection.
	std::swap(client, other.connection);
	EXPECT_EQ(denied, set_power());
	std::swap(client, other.connection);

	g_bus_unown_name(owner);
	// Once the name is released, the refusal comes back after the daemon side notices the change.
	EXPECT_EQ(denied, comes_to(denied));
	power_control_deinit();
}

TEST_F(ImageControl, ProductConstantsAreAtLeastOne)
{
	start();
	// An image_sources value of 0 is reported as 1; other values pass through, and NbrChannels
	// follows the same constant.
	conf->constants[0].image_sources = 0;
	EXPECT_EQ("<1>", get(kGlobal, "com.tovi.ImageControl", "NbrOfSources"));
	conf->constants[0].image_sources = 3;
	EXPECT_EQ("<3>", get(kGlobal, "com.tovi.ImageControl", "NbrOfSources"));
	EXPECT_EQ("<3>", get(kGlobal, "com.tovi.ImageControl", "NbrChannels"));
	conf->constants[0].image_sources = 1;
	EXPECT_EQ("<1>", get(kGlobal, "com.tovi.ImageControl", "NbrChannels"));
}

TEST_F(ImageControl, SingleStreamProductGetsNoObjects)
{
	// With streams disabled and the default stream set to -1, configuring stream -1 logs the
	// unexpected-use error twice and creates no stream objects.
	conf->use_stream = 0;
	param_db_set_default_stream(-1);
	start_api();
	dbus_api_config c = record();
	dbus_api_set_config(api, -1, &c);
	EXPECT_EQ("Unexpected use_streams == false in use\nUnexpected use_streams == false in use\n",
	          log.text(DEBUG_ERROR));
	std::string error;
	// Reading any stream property fails, so no /0/0 object exists.
	EXPECT_EQ("(none)", get(kStream0, kStream, "StreamId", &error));
	EXPECT_FALSE(error.empty());
}

TEST_F(ImageControl, VideoControlObjectsTakeLazyModesByName)
{
	service = "com.tovi.VideoControl";
	start(1);
	dbus_api_config c = record();
	// Stream 0x0100 is configured, and its channel becomes object /2 because VideoControl channels
	// count from 1; its lazy marker is cml256.
	dbus_api_set_config(api, 0x0100, &c);
	// The global object and one per channel, numbered from 1.
	for (const char *path :
	     {"/com/tovi/VideoControl", "/com/tovi/VideoControl/1", "/com/tovi/VideoControl/2"})
		EXPECT_EQ("<1>", get(path, "com.tovi.VideoControl", "NbrChannels")) << path;
	const char *domain = "org.gtk.GDBus.UnmappedGError.Quark._VIDEOCONTROL_5fERROR.Code0: ";
	const std::string cml256 = root + "/etc/vistrad/cml256";
	struct {
		const char *name;
		std::string reply;
	} cases[] = {
	    {"auto", std::string(domain) +
	                 "set_capture_mode_lazy: could not convert auto to any known CaptureMode\n"},
	    {"bogus", std::string(domain) +
	                  "set_capture_mode_lazy: could not convert bogus to any known CaptureMode\n"},
	    {"720p25", "()"},
	};
	for (const auto &k : cases) {
		EXPECT_EQ(k.reply, result("/com/tovi/VideoControl/2", "com.tovi.VideoControl",
		                          "SetCaptureModeLazy", g_variant_new("(s)", k.name)))
		    << k.name;
		EXPECT_EQ(k.reply == "()", file_exists(cml256)) << k.name;
	}
	// The accepted name is stored as CaptureMode 1 on stream 0x0100.
	EXPECT_EQ(1, stored(168, 0x0100));
	EXPECT_TRUE(contains(log.text(),
	                     "set_capture_mode_lazy: could not convert auto to any known CaptureMode, sid "
	                     "256\n"));
	// GetCaptureModeInfo is ImageControl's, with the interface's own domain.
	EXPECT_EQ("(@aa{sv} [],)",
	          result("/com/tovi/VideoControl/1", "com.tovi.VideoControl", "GetCaptureModeInfo", nullptr));
}

} // namespace
