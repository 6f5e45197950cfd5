// What callers may send the ImageControl and VideoControl objects, at the
// edges of every check: each writable number at its minimum and maximum and
// one step past either, each enumeration from its first name to its last,
// each text at its longest, and the method arguments at the bounds of their
// checks. In process, with the real object builders and parameter database.
#include <string.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "core/prodconf_dbus_api_config.h"
#include "frontend_fixture.h"

namespace
{

const char *const kStream0 = "/com/tovi/ImageControl/0/0";
const char *const kVideo0 = "/com/tovi/VideoControl/1";
const char *const kStream = "com.tovi.ImageControlStream";
const char *const kStreamError =
    "org.gtk.GDBus.UnmappedGError.Quark._com_2etovi_2eImageControlStream.Code0: ";

// Every legacy group and the capture-mode property on the objects.
dbus_api_config full_record()
{
	dbus_api_config c;
	memset(&c, 0, sizeof c);
	memset(&c.qorex_legacy_api_config, 1, sizeof c.qorex_legacy_api_config);
	c.video_legacy_api_config.src_rot_param = 1;
	c.video_legacy_api_config.src_rot_param_180 = 1;
	c.imagecontrol_stream_api_config.ecm_params = 1;
	return c;
}

std::vector<int> valid_modes;

GList *test_valid_values(prodconf *, int32_t)
{
	GList *list = nullptr;
	for (int m : valid_modes)
		list = g_list_append(list, GINT_TO_POINTER(m));
	return list;
}

// A writable property as an object declares it.
struct writable {
	std::string path, interface, name, signature;
	bool readable;
};

std::string refused(const std::string &property)
{
	return "org.gtk.GDBus.UnmappedGError.Quark._dbus_2dinterface_2derror_2dquark.Code1: "
	       "dbus_interface_set_property: given value invalid for property " +
	       property + "\n";
}

class ValueEdges : public BusFrontEnd
{
      protected:
	// Once a process, for both suites.
	static void SetUpTestSuite()
	{
		if (!conf)
			init_daemon_side(prodconf_new());
	}

	void SetUp() override
	{
		BusFrontEnd::SetUp();
		daemon_root.make({-1, 0, 0x0700});
		conf->capture_valid_values = test_valid_values;
		valid_modes.clear();
	}

	void TearDown() override
	{
		BusFrontEnd::TearDown();
		daemon_root.remove();
	}

	// The front-end in the mode, stream 0 configured with every group.
	void start(int mode = 0)
	{
		if (mode)
			service = "com.tovi.VideoControl";
		start_api(mode);
		dbus_api_config c = full_record();
		dbus_api_set_config(api, 0, &c);
	}

	// "error name: message" of a call, or its reply printed.
	std::string result(const char *path, const char *interface, const char *method, GVariant *args)
	{
		std::string error;
		GVariant *r = call(path, interface, method, args, &error);
		return r ? printed(r) : error;
	}

	// The writable properties of the object whose signature is one of these.
	std::vector<writable> declared(const char *path, std::initializer_list<const char *> signatures)
	{
		std::vector<writable> out;
		GDBusNodeInfo *node =
		    node_of(call(path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr));
		EXPECT_NE(nullptr, node) << path;
		if (!node)
			return out;
		for (GDBusInterfaceInfo **in = node->interfaces; *in; in++) {
			for (GDBusPropertyInfo **p = (*in)->properties; p && *p; p++) {
				bool readable = ((*p)->flags & G_DBUS_PROPERTY_INFO_FLAGS_READABLE) != 0;
				for (const char *s : signatures)
					if (((*p)->flags & G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE) &&
					    strcmp(s, (*p)->signature) == 0)
						out.push_back({path, (*in)->name, (*p)->name, s, readable});
			}
		}
		g_dbus_node_info_unref(node);
		return out;
	}

	std::string set_value(const writable &p, GVariant *value)
	{
		return set(p.path.c_str(), p.interface.c_str(), p.name.c_str(), value);
	}

	std::string get_value(const writable &p)
	{
		return get(p.path.c_str(), p.interface.c_str(), p.name.c_str());
	}

	DaemonRoot daemon_root;
};

// The parameter map's ranges of the numbers the objects take, by property
// name (a fixed-point range in Q14).
struct number_range {
	const char *property;
	int32_t min, max;
};

const number_range number_ranges[] = {
    {"AFAdaptiveNearLimit", 0, 1638400},
    {"AFFarLimit", -163840000, 163840000},
    {"AFFarLimitMax", -163840000, 163840000},
    {"AFNearLimit", -163840000, 163840000},
    {"AFNearLimitMax", -163840000, 163840000},
    {"AFSpeed", 0, 255},
    {"ActiveAFStrength", 0, 16384},
    {"ActualExposure", 0, 9999},
    {"AssistedAutoFocus", 0, 1},
    {"AutoFocus", 0, 1},
    {"AutoIrCutFilterHysteresis", 0, 100},
    {"AutoIris", 0, 1},
    {"AutoRotation", 0, 360},
    {"BlueBalance", 0, 100},
    {"Brightness", 0, 100},
    {"CamBlockError", 0, INT32_MAX},
    {"Capabilities", 0, INT32_MAX},
    {"CaptureMode", 1, 6},
    {"ColorHue", 0, 100},
    {"ColorLevel", 0, 100},
    {"Contrast", 0, 100},
    {"CustomExposureWindowWeight", 0, 100},
    {"CustomExposureWindow_C0_Bottom", 0, 9999},
    {"CustomExposureWindow_C0_Left", 0, 9999},
    {"CustomExposureWindow_C0_Right", 0, 9999},
    {"CustomExposureWindow_C0_Top", 0, 9999},
    {"DayNightLevel", 0, 100},
    {"DefogEffect", 0, 100},
    {"DynamicContrastLevel", 0, 100},
    {"ExposurePriorityLowlight", 0, 100},
    {"ExposurePriorityNormal", 0, 100},
    {"ExposureResponsiveness", 0, 100},
    {"ExposureValue", 0, 100},
    {"ExtraCapabilities", 0, INT32_MAX},
    {"FocusPosition", -163840000, 16384000},
    {"FocusStop", 0, INT32_MAX},
    {"HLCMaskTone", 0, 100},
    {"HLCSensitivity", 0, 100},
    {"HighlightsRecovery", 0, 100},
    {"IrCutFilterState", 0, 1},
    {"IrisPosition", 0, 100},
    {"LocalContrast", 0, 100},
    {"ManualGain", 0, 100},
    {"ManualShutter", -60, 2000000},
    {"MaxAutoGainControlLowlight", 0, 100},
    {"MaxAutoGainControlNormal", 0, 100},
    {"MaxExposureTime", -60, 2000000},
    {"MaxFastShutter", -60, 2000000},
    {"MaxGain", 0, 100},
    {"MaxSlowShutter", -60, 2000000},
    {"MinExposureTime", -60, 2000000},
    {"MinGain", 0, 100},
    {"NoiseReduction", 0, 100},
    {"NoiseReductionTuning", 0, 100},
    {"OpticsMaxMag", 16384, 16384000},
    {"OpticsTeleHFoV", 0, 5898240},
    {"OpticsTeleVFoV", 0, 5898240},
    {"OpticsWideHFoV", 0, 5898240},
    {"OpticsWideVFoV", 0, 5898240},
    {"ProductAreaChanged", 0, 1},
    {"RedBalance", 0, 100},
    {"ResetOpticsMotorPos", 0, INT32_MAX},
    {"SNF", 0, 100},
    {"Saturation", 0, 100},
    {"SensorTemperature", INT32_MIN, INT32_MAX},
    {"ShadowsRecovery", 0, 100},
    {"Sharpening", 0, 100},
    {"Sharpness", 0, 100},
    {"ShiftLevel", 0, 100},
    {"SlaveTo", -1, 7},
    {"SpotFocus", 0, 1},
    {"StabilizerFocalLength", 0, INT32_MAX},
    {"StabilizerMargin", 0, 9999},
    {"TNF", 0, 100},
    {"TemperatureAnalyzerDelta", 0, 1638400},
    {"TemperatureAnalyzerInterval", 0, INT32_MAX},
    {"TemperatureAnalyzerUpdateRef", 0, INT32_MAX},
    {"TemperatureDeltaMillic", 100, 10000},
    {"TimeInterval", 0, 10000},
    {"ToneMapping", 0, 100},
    {"VistradPause", 0, 1},
    {"WBManualCoordX", 0, 9999},
    {"WBManualCoordY", 0, 9999},
    {"WDRLevel", 0, 100},
    {"WDRtype", 0, 2},
    {"WhiteBalanceXstart", 0, 9999},
    {"WhiteBalanceXstop", 0, 9999},
    {"WhiteBalanceYstart", 0, 9999},
    {"WhiteBalanceYstop", 0, 9999},
    {"XOffset", -4, 5},
    {"YCNoiseReduction", 0, 100},
    {"YOffset", -8, 8},
    {"ZoomPosition", 16384, 16384000},
    {"ZoomSpeed", 0, 16384},
    {"ZoomStop", 0, INT32_MAX},
    {"ZoomTraceMode", 0, INT32_MAX},
};

// The first and last names of the enumerations the objects take, by
// property name.
struct name_range {
	const char *property, *first, *last;
};

const name_range name_ranges[] = {
    {"AutoRotationEnabled", "no", "yes"},
    {"AutomaticGainControl", "equalization", "linear"},
    {"CalibrateImage", "none", "calibrate_with_shutter"},
    {"CamBlockType", "unknown", "cs"},
    {"CameraTiltOrientation", "90", "-90"},
    {"CaptureFrequency", "60Hz", "50Hz"},
    {"CaptureMode", "auto", "2160p30"},
    {"CustomExposureWindow_C0_WindowType", "include", "disabled"},
    {"DayNightEnabled", "no", "auto"},
    {"Defog", "off", "auto"},
    {"DeinterlaceMode", "none", "hw_dei_motion_adaptive"},
    {"DynamicContrastEnabled", "no", "yes"},
    {"Exposure", "auto", "flickerreduced60"},
    {"ExposurePriority", "0", "100"},
    {"ExposureWindow", "auto", "full"},
    {"FocusState", "continuous", "installation_focus"},
    {"FocusTemperatureCorrection", "off", "on"},
    {"FocusTraceCurve", "normal", "950nm"},
    {"IrCutFilter", "no", "auto"},
    {"IrisEnabled", "no", "yes"},
    {"IrisState", "ok", "disabled"},
    {"LowLatencyMode", "off", "on"},
    {"ManualGainControl", "no", "yes"},
    {"ManualShutterControl", "no", "yes"},
    {"MotionAdaptiveExposure", "off", "on"},
    {"NoiseReduction", "off", "on"},
    {"Rotation", "0", "270"},
    {"SceneProfile", "forensic", "backlit_entrance"},
    {"ShutterMode", "auto", "closed"},
    {"Stabilizer", "off", "demo"},
    {"TestPattern", "0", "1"},
    {"VideoTermination", "off", "75ohm"},
    {"WDR", "off", "on"},
    {"WDRavailable", "no", "yes"},
    {"WhiteBalance", "auto", "onepush"},
    {"WhiteBalanceWindow", "auto", "custom"},
};

// Properties whose value is a free text.
const std::set<std::string> texts = {"CameraName", "CustomFocusArea0", "FocusScan", "ZoneTemperatures"};

template <typename T, size_t N> const T *row_of(const T (&table)[N], const std::string &property)
{
	for (const T &row : table)
		if (property == row.property)
			return &row;
	return nullptr;
}

// A number in a property's own form: Q14 as a double for "d".
GVariant *number(const std::string &signature, int64_t value)
{
	if (signature == "d")
		return g_variant_new_double((double)value / 16384.0);
	return g_variant_new_int32((int32_t)value);
}

std::string printed_number(const std::string &signature, int64_t value)
{
	return "<" + printed(number(signature, value)) + ">";
}

GVariant *text(const std::string &signature, const std::string &value, bool nul = true)
{
	if (signature == "s")
		return g_variant_new_string(value.c_str());
	return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.c_str(), value.size() + (nul ? 1 : 0), 1);
}

std::string printed_text(const std::string &signature, const std::string &value)
{
	return "<" + printed(text(signature, value)) + ">";
}

class ValueEdgesByService : public ValueEdges, public ::testing::WithParamInterface<int>
{
      protected:
	// The stream object's, less the deprecated ImageControl interface: its
	// records, and the global object's, are the stream interface's.
	std::vector<writable> properties(std::initializer_list<const char *> signatures)
	{
		std::vector<writable> out;
		for (const writable &p : declared(GetParam() ? kVideo0 : kStream0, signatures))
			if (p.interface != "com.tovi.ImageControl")
				out.push_back(p);
		return out;
	}
};

// Each number at its maximum and minimum is stored; one step past either is
// refused and leaves the value last stored.
TEST_P(ValueEdgesByService, NumbersFromTheirMinimumToTheirMaximum)
{
	start(GetParam());
	std::vector<writable> numbers = properties({"i", "d"});
	EXPECT_GT(numbers.size(), GetParam() ? 10u : 80u);
	for (const writable &p : numbers) {
		SCOPED_TRACE(p.path + " " + p.interface + "." + p.name);
		const number_range *range = row_of(number_ranges, p.name);
		ASSERT_NE(nullptr, range) << "no range for " << p.name;
		struct {
			int64_t value;
			bool taken;
			int64_t stored;
		} steps[] = {
		    {range->max, true, range->max},
		    {(int64_t)range->max + 1, false, range->max},
		    {range->min, true, range->min},
		    {(int64_t)range->min - 1, false, range->min},
		};
		for (const auto &step : steps) {
			if (step.value > INT32_MAX || step.value < INT32_MIN)
				continue;
			EXPECT_EQ(step.taken ? "ok" : refused(p.name),
			          set_value(p, number(p.signature, step.value)))
			    << step.value;
			if (p.readable) {
				EXPECT_EQ(printed_number(p.signature, step.stored), get_value(p))
				    << step.value;
			}
		}
	}
}

// Each enumeration takes its first and its last name, and refuses a name
// just past the last.
TEST_P(ValueEdgesByService, EnumerationsFromTheirFirstNameToTheirLast)
{
	start(GetParam());
	std::vector<writable> enumerations;
	for (const writable &p : properties({"s", "ay"}))
		if (!texts.count(p.name))
			enumerations.push_back(p);
	EXPECT_GT(enumerations.size(), GetParam() ? 5u : 30u);
	for (const writable &p : enumerations) {
		SCOPED_TRACE(p.path + " " + p.interface + "." + p.name);
		const name_range *names = row_of(name_ranges, p.name);
		ASSERT_NE(nullptr, names) << "no names for " << p.name;
		std::string past = std::string(names->last) + "_";
		struct {
			std::string name;
			bool taken;
			std::string stored;
		} steps[] = {
		    {names->last, true, names->last},
		    {past, false, names->last},
		    {"", false, names->last},
		    {names->first, true, names->first},
		};
		for (const auto &step : steps) {
			EXPECT_EQ(step.taken ? "ok" : refused(p.name),
			          set_value(p, text(p.signature, step.name)))
			    << step.name;
			if (p.readable) {
				EXPECT_EQ(printed_text(p.signature, step.stored), get_value(p)) << step.name;
			}
		}
	}
}

// A text of 1023 characters is stored whole, a byte string's with or
// without a NUL of its own after it. One of 1024 is refused: before any work
// as a string or as a byte string with its NUL, by the parameter as a byte
// string without one.
TEST_F(ValueEdges, TextsUpToTheirLongest)
{
	start();
	std::vector<writable> free_texts;
	for (const writable &p : declared(kStream0, {"s", "ay"}))
		if (texts.count(p.name))
			free_texts.push_back(p);
	// On the stream, the deprecated and the legacy interface.
	EXPECT_EQ(7u, free_texts.size());
	const std::string longest(1023, 't'), past(1024, 'u');
	for (const writable &p : free_texts) {
		SCOPED_TRACE(p.path + " " + p.interface + "." + p.name);
		bool bytes = p.signature == "ay";
		struct {
			GVariant *value;
			std::string answer;
		} steps[] = {
		    {text(p.signature, longest), "ok"},
		    {text(p.signature, past, false),
		     bytes ? refused(p.name)
		           : "org.freedesktop.DBus.Error.InvalidArgs: Set of " + p.name +
		                 " refused: a text of 1024 characters (at most 1023)"},
		    {text(p.signature, past), "org.freedesktop.DBus.Error.InvalidArgs: Set of " + p.name +
		                                  " refused: a text of " + (bytes ? "1025" : "1024") +
		                                  " characters (at most 1023)"},
		    {text(p.signature, longest, false), "ok"},
		};
		for (const auto &step : steps) {
			EXPECT_EQ(step.answer, set_value(p, step.value));
			if (p.readable) {
				EXPECT_EQ(printed_text(p.signature, longest), get_value(p));
			}
		}
	}
}

INSTANTIATE_TEST_SUITE_P(BothServices, ValueEdgesByService, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &info) {
	                         return info.param ? std::string("VideoControl")
	                                           : std::string("ImageControl");
                         });

bool file_exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

// A lazy capture mode is taken from the first of the product's modes to the
// last; without a list, from the lowest the parameter holds to the highest.
// Only a mode taken is stored and marked.
TEST_F(ValueEdges, LazyCaptureModesWithinTheListOrTheRange)
{
	start();
	const std::string marker = daemon_root.path + "/run/vistrad/cml";
	const std::string illegal =
	    std::string(kStreamError) + "dbus_set_capture_mode_lazy: Illegal CaptureMode ";
	const std::string not_stored =
	    std::string(kStreamError) + "dbus_set_capture_mode_lazy: could not set CaptureMode ";
	struct {
		std::vector<int> modes;
		int mode;
		std::string reply;
	} cases[] = {
	    {{1, 2, 3}, 0, illegal + "0 for stream_id 0\n"},
	    {{1, 2, 3}, 1, "()"},
	    {{1, 2, 3}, 3, "()"},
	    {{1, 2, 3}, 4, illegal + "4 for stream_id 0\n"},
	    {{}, -2, not_stored + "-2 for stream 0 to param_db\n"},
	    {{}, -1, "()"},
	    {{}, 100, "()"},
	    {{}, 101, not_stored + "101 for stream 0 to param_db\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mode);
		valid_modes = c.modes;
		ASSERT_EQ(0, param_set_int(168, 0, 2));
		unlink(marker.c_str());
		EXPECT_EQ(c.reply,
		          result(kStream0, kStream, "SetCaptureModeLazy", g_variant_new("(i)", c.mode)));
		bool taken = c.reply == "()";
		EXPECT_EQ(taken ? c.mode : 2, stored(168));
		EXPECT_EQ(taken, file_exists(marker));
	}
}

// VideoControl takes a lazy mode by name, from the first after "auto" to the
// last of the enumeration.
TEST_F(ValueEdges, VideoControlLazyModesUpToTheLastName)
{
	start(1);
	const std::string unknown = "org.gtk.GDBus.UnmappedGError.Quark._VIDEOCONTROL_5fERROR.Code0: "
	                            "set_capture_mode_lazy: could not convert ";
	struct {
		const char *name;
		std::string reply;
		int32_t stored;
	} cases[] = {
	    {"auto", unknown + "auto to any known CaptureMode\n", -1},
	    {"720p25", "()", 1},
	    {"2160p30", "()", 18},
	    {"2160p30_", unknown + "2160p30_ to any known CaptureMode\n", 18},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.reply, result(kVideo0, "com.tovi.VideoControl", "SetCaptureModeLazy",
		                          g_variant_new("(s)", c.name)))
		    << c.name;
		EXPECT_EQ(c.stored, stored(168)) << c.name;
	}
}

// Exposure windows by their exact names only; a text argument of any method
// up to 1023 characters reaches the handler, a longer one is refused first.
TEST_F(ValueEdges, MethodTextsUpToTheirLongest)
{
	start();
	const std::string unknown = "org.gtk.GDBus.UnmappedGError.Quark._Parameter_20error.Code0: "
	                            "unrecognized exposure window ";
	const std::string refusal =
	    "org.freedesktop.DBus.Error.InvalidArgs: ExposureWindowCoordinates refused: "
	    "argument 0 has 1024 characters (at most 1023)";
	struct {
		std::string window, reply;
	} cases[] = {
	    {"spot", "([0.4375, 0.4375, 0.5625, 0.5625],)"},
	    {"spo", unknown + "spo\n"},
	    {"spots", unknown + "spots\n"},
	    {"Spot", unknown + "Spot\n"},
	    {"", unknown + "\n"},
	    {std::string(1023, 'w'), unknown + std::string(1023, 'w') + "\n"},
	    {std::string(1024, 'w'), refusal},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.reply, result(kStream0, kStream, "ExposureWindowCoordinates",
		                          g_variant_new("(s)", c.window.c_str())))
		    << c.window.size();
}

// The product configuration holds the areas of eight channels: the last of
// them answers, the one after has none.
TEST_F(ValueEdges, AreasUpToTheLastChannel)
{
	start();
	dbus_api_config c = full_record();
	for (int32_t stream_id : {0x0700, 0x0800})
		dbus_api_set_config(api, stream_id, &c);
	conf->channel[7].area[0] = {0, 0, 639, 479};
	EXPECT_EQ("(640, 480, 4, 3)",
	          result("/com/tovi/ImageControl/7/0", kStream, "GetSensorAspectRatio", nullptr));
	EXPECT_EQ(
	    "org.gtk.GDBus.UnmappedGError.Quark._shared_2dapi_2derror_2dquark.Code0: No areas found for "
	    "stream_id 2048\n",
	    result("/com/tovi/ImageControl/8/0", kStream, "GetSensorAspectRatio", nullptr));
}

// A batch call names its interface in at most a bus name's 255 characters:
// such a name is looked up (and here not found), a longer one refused.
TEST_F(ValueEdges, BatchInterfaceNamesUpToTheLongestBusName)
{
	start();
	struct {
		size_t length;
		std::string reply;
	} cases[] = {
	    {255, "org.gtk.GDBus.UnmappedGError.Quark._DBus_20API_20get_20properties.Code0: cannot get "
	          "properties for unknown interface " +
	              std::string(255, 'i') + "\n"},
	    {256, "org.freedesktop.DBus.Error.InvalidArgs: GetProperties refused: an interface name of 256 "
	          "characters (at most 255)"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.reply, result(kStream0, "com.tovi.ImageControl.Properties", "GetProperties",
		                          g_variant_new_parsed("(%s, ['Brightness'])",
		                                               std::string(c.length, 'i').c_str())))
		    << c.length;
}

} // namespace
