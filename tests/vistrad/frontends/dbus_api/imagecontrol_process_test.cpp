// The ImageControl and VideoControl objects of the daemon as a process, on
// the private bus: what the objects declare (against goldens), the method
// handlers, the exposure reset a frequency write leaves for the next
// configuration hand-over, and power granted through the stand-in power
// service.
#include <algorithm>

#include "../../bus_waits.h"
#include "../../daemon_process.h"
#include "../../main_loop_pump.h"
#include "../../power_service.h"

namespace
{

// Takes ownership of v: it is unreferenced once printed, so a caller such as call() must not touch
// the reply afterwards.
std::string printed(GVariant *v)
{
	// TRUE keeps type annotations in the text, which is why the expected replies read "uint32 2"
	// or "@a{sv} {}" rather than bare values.
	gchar *text = g_variant_print(v, TRUE);
	std::string s = text;
	g_free(text);
	g_variant_unref(v);
	return s;
}

bool contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

// Only whether stat succeeds; a path that cannot be stat'd for any reason counts as missing.
bool exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

// The camera mode chosen here is what makes FixedExposureAvailable answer 'no' in the frequency
// test, and the legacy and stream flags decide which properties the goldens list.
std::string camera_config()
{
	camera_yaml_extra extra;
	extra.camera_mode = "CAMERA_MODE_SMART_LINEAR_VORSALIND";
	extra.legacy_api = "    capture_frequency_param: true\n"
	                   "    wdr_param: true\n"
	                   "    cto_param: true\n"
	                   "    tesmark7_sensor_params: true\n";
	extra.dbus_api = "  imagecontrol_stream_api_config:\n"
	                 "    ecm_params: true\n";
	return camera_yaml(extra);
}

const char *const kGlobal = "/com/tovi/ImageControl";
const char *const kStream0 = "/com/tovi/ImageControl/0/0";
const char *const kStream = "com.tovi.ImageControlStream";
const char *const kLegacy = "com.tovi.Configuration.Legacy";

// An object's own interfaces as the goldens write them: by name, then each
// member in declaration order with its signature, access and annotations.
std::string declared(const char *xml)
{
	// XML GDBus cannot parse gives "(unparsable)", which no golden holds, so the comparison fails
	// instead of crashing on a null node.
	GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(xml, nullptr);
	if (!node)
		return "(unparsable)";
	std::vector<GDBusInterfaceInfo *> interfaces;
	// The org.freedesktop.* interfaces GDBus adds to every object (Properties, Introspectable,
	// Peer) are left out, so the goldens hold only the daemon's own.
	for (GDBusInterfaceInfo **in = node->interfaces; *in; in++)
		if (!g_str_has_prefix((*in)->name, "org.freedesktop."))
			interfaces.push_back(*in);
	// Interfaces are sorted by name so the golden does not depend on the order the daemon
	// registers them; members keep declaration order.
	std::sort(interfaces.begin(), interfaces.end(),
	          [](GDBusInterfaceInfo *a, GDBusInterfaceInfo *b) { return strcmp(a->name, b->name) < 0; });
	// Only two annotations show: Deprecated as a bare word, whatever its value, and Description
	// quoted in full.
	auto notes = [](GDBusAnnotationInfo **a) {
		std::string out;
		const char *deprecated = g_dbus_annotation_info_lookup(a, "org.freedesktop.DBus.Deprecated");
		const char *description =
		    g_dbus_annotation_info_lookup(a, "org.freedesktop.DBus.Description");
		if (deprecated)
			out += " deprecated";
		if (description)
			out += std::string(" \"") + description + "\"";
		return out;
	};
	// Methods pass "in" or "out" as direction and signals pass none; for example one in argument s
	// named a and one out argument ad named b print as "in s a" and "out ad b".
	auto args = [](GDBusArgInfo **list, const char *direction) {
		std::string out;
		for (GDBusArgInfo **a = list; a && *a; a++)
			out += std::string(out.empty() ? "" : ", ") +
			       (direction ? std::string(direction) + " " : "") + (*a)->signature + " " +
			       (*a)->name;
		return out;
	};
	std::string text;
	for (GDBusInterfaceInfo *in : interfaces) {
		text += std::string("interface ") + in->name + "\n";
		for (GDBusMethodInfo **m = in->methods; m && *m; m++) {
			std::string in_args = args((*m)->in_args, "in"),
			            out_args = args((*m)->out_args, "out");
			// The comma between the two lists appears only when both are non-empty, so a method
			// with only outputs prints "(out ...)" with no leading comma.
			text += std::string("  method ") + (*m)->name + "(" + in_args +
			        (in_args.empty() || out_args.empty() ? "" : ", ") + out_args + ")" +
			        notes((*m)->annotations) + "\n";
		}
		for (GDBusSignalInfo **s = in->signals; s && *s; s++)
			text += std::string("  signal ") + (*s)->name + "(" + args((*s)->args, nullptr) +
			        ")" + notes((*s)->annotations) + "\n";
		for (GDBusPropertyInfo **p = in->properties; p && *p; p++) {
			// Readable and writable prints readwrite, readable alone read, and anything else
			// write, including a property carrying neither flag.
			bool r = (*p)->flags & G_DBUS_PROPERTY_INFO_FLAGS_READABLE;
			bool w = (*p)->flags & G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE;
			text += std::string("  property ") + (*p)->name + " " + (*p)->signature + " " +
			        (r && w ? "readwrite"
			         : r    ? "read"
			                : "write") +
			        notes((*p)->annotations) + "\n";
		}
	}
	// The interface pointers belong to node, so it is released only after all the text is built.
	g_dbus_node_info_unref(node);
	return text;
}

class ImageControlProcess : public DaemonProcess
{
      protected:
	void SetUp() override
	{
		DaemonProcess::SetUp();
		configure(camera_config());
		write_file(root + "/run/vistrad/.keep", "");
		write_file(root + "/etc/legacyconfig/legacymappings.d/.keep", "");
		install_plugin();
		// g_bus_get_sync returns a shared connection to whatever DBUS_SYSTEM_BUS_ADDRESS names;
		// TearDown drops this fixture's reference to it.
		bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
		ASSERT_NE(nullptr, bus);
	}

	void TearDown() override
	{
		g_object_unref(bus);
		DaemonProcess::TearDown();
	}

	// The reply printed, or "<remote error name>: <message>".
	std::string call(const char *path, const char *interface, const char *method,
	                 GVariant *args = nullptr)
	{
		// The floating args are consumed by the call; on failure the remote name is stripped from
		// the message so the text comes out once, e.g. "org.freedesktop.DBus.Error.AccessDenied:
		// Only the power service may set power".
		GError *error = nullptr;
		GVariant *r =
		    g_dbus_connection_call_sync(bus, service, path, interface, method, args, nullptr,
		                                G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
		if (r)
			return printed(r);
		gchar *remote = g_dbus_error_get_remote_error(error);
		g_dbus_error_strip_remote_error(error);
		std::string text = std::string(remote ? remote : "") + ": " + error->message;
		g_free(remote);
		g_error_free(error);
		return text;
	}

	std::string get(const char *path, const char *interface, const char *name)
	{
		return call(path, "org.freedesktop.DBus.Properties", "Get",
		            g_variant_new("(ss)", interface, name));
	}

	std::string set(const char *path, const char *interface, const char *name, GVariant *value)
	{
		return call(path, "org.freedesktop.DBus.Properties", "Set",
		            g_variant_new("(ssv)", interface, name, value));
	}

	std::string introspection(const char *path)
	{
		// Any error or a reply not of type (s) gives "", which holds no interface line, so
		// wait_for_interface simply polls again.
		GVariant *r = g_dbus_connection_call_sync(
		    bus, service, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
		    G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
		if (!r)
			return "";
		const char *xml = nullptr;
		g_variant_get(r, "(&s)", &xml);
		std::string text = declared(xml);
		g_variant_unref(r);
		return text;
	}

	// Until the object carries the interface; the bound only keeps a
	// broken daemon from hanging the test.
	bool wait_for_interface(const char *path, const char *interface)
	{
		// The trailing newline makes the match exact: "interface com.tovi.ImageControl\n" cannot
		// match the line for com.tovi.ImageControl.Power.
		std::string line = std::string("interface ") + interface + "\n";
		return pump_until([&] { return contains(introspection(path), line); }, 30000);
	}

	const char *service = "com.tovi.ImageControl";
	GDBusConnection *bus = nullptr;
};

std::string golden(const char *name)
{
	return read_file(std::string(GOLDEN_DIR) + "/" + name);
}

// The stream object can appear after the bus name does, so both goldens are compared only once its
// interface is there.
TEST_F(ImageControlProcess, ObjectsDeclareWhatTheGoldensList)
{
	start();
	ASSERT_TRUE(wait_for_interface(kStream0, kStream)) << d->output();
	EXPECT_EQ(golden("imagecontrol_global.txt"), introspection(kGlobal));
	EXPECT_EQ(golden("imagecontrol_stream.txt"), introspection(kStream0));
	EXPECT_EQ(0, d->stop());
}

TEST_F(ImageControlProcess, HandlersAnswerForTheStream)
{
	start();
	ASSERT_TRUE(wait_for_interface(kStream0, kStream)) << d->output();
	// Errors in a domain GDBus has no mapping for travel as UnmappedGError names built from the
	// domain quark, with '.' escaped as _2e, plus the code.
	const char *stream_error =
	    "org.gtk.GDBus.UnmappedGError.Quark._com_2etovi_2eImageControlStream.Code0: ";
	struct {
		const char *method;
		GVariant *args;
		std::string reply;
	} cases[] = {
	    {"ExposureWindowCoordinates", g_variant_new("(s)", "center"), "([0.25, 0.25, 0.75, 0.75],)"},
	    {"ExposureWindowCoordinates", g_variant_new("(s)", "nowhere"),
	     "org.gtk.GDBus.UnmappedGError.Quark._Parameter_20error.Code0: unrecognized exposure window "
	     "nowhere\n"},
	    {"GetSensorAspectRatio", nullptr, "(1920, 1080, 16, 9)"},
	    {"IrisFValue", g_variant_new("(i)", 50), std::string(stream_error) + "Stream id 0 has no iris"},
	    {"GetAvailableCaptureModes", nullptr, "(uint32 2, [uint32 1, 2], 1)"},
	    {"GetCaptureModeInfo", nullptr,
	     "([{'index': <uint32 0>, 'current': <true>, 'current_capture_frequency': <'50Hz'>, "
	     "'res_set_index': "
	     "<uint32 1>, 'res_set_name': <'1'>, 'max_fps_per_frequency': <@a{sv} {}>}, {'index': <uint32 "
	     "1>, "
	     "'current': <false>, 'res_set_index': <uint32 2>, 'res_set_name': <'2'>, "
	     "'max_fps_per_frequency': "
	     "<@a{sv} {}>}],)"},
	    {"SetStabilizerPause", g_variant_new("(b)", TRUE), "()"},
	    {"SetCaptureModeLazy", g_variant_new("(i)", 7),
	     std::string(stream_error) +
	         "dbus_set_capture_mode_lazy: Illegal CaptureMode 7 for stream_id 0\n"},
	};
	// Each case's floating args are consumed by its call, so the table is good for one pass only.
	for (auto &c : cases)
		EXPECT_EQ(c.reply, call(kStream0, kStream, c.method, c.args)) << c.method;
	// The refused lazy mode 7 left no marker behind.
	EXPECT_FALSE(exists(root + "/etc/vistrad/cml0"));

	// A lazy mode is stored for the next start, which the markers tell.
	EXPECT_EQ("()", call(kStream0, kStream, "SetCaptureModeLazy", g_variant_new("(i)", 2)));
	// The accepted lazy mode 2 does not change the running CaptureMode, which stays 1; only the
	// marker files record it.
	EXPECT_EQ("(<1>,)", get(kStream0, kStream, "CaptureMode"));
	EXPECT_TRUE(exists(root + "/etc/vistrad/cml0"));
	EXPECT_TRUE(exists(root + "/run/vistrad/cml"));

	// Hostile arguments get errors; the daemon goes on serving. A text no
	// parameter could hold is refused before the handler runs.
	std::string big(1 << 20, 'x');
	EXPECT_TRUE(
	    contains(call(kStream0, kStream, "ExposureWindowCoordinates", g_variant_new("(s)", big.c_str())),
	             "org.freedesktop.DBus.Error.InvalidArgs"));
	// An s where the method takes i is refused with InvalidArgs by signature, whatever the text
	// holds.
	EXPECT_TRUE(contains(call(kStream0, kStream, "SetCaptureModeLazy", g_variant_new("(s)", "2")),
	                     "org.freedesktop.DBus.Error.InvalidArgs"));
	// After the refused calls the stream still answers its other properties unchanged.
	EXPECT_EQ("(<'1080p25'>,)", get(kStream0, kStream, "VideoCaptureMode"));

	// The .Properties methods over the stream's interfaces.
	GVariantBuilder names;
	// GetProperties takes the interface and a list of names and answers an a{sv} with one entry
	// per name asked.
	g_variant_builder_init(&names, G_VARIANT_TYPE_STRING_ARRAY);
	g_variant_builder_add(&names, "s", "TNF");
	g_variant_builder_add(&names, "s", "StreamId");
	EXPECT_EQ("({'TNF': <100>, 'StreamId': <0>},)",
	          call(kStream0, "com.tovi.ImageControl.Properties", "GetProperties",
	               g_variant_new("(s@as)", kStream, g_variant_builder_end(&names))));
	GVariantBuilder pairs;
	g_variant_builder_init(&pairs, G_VARIANT_TYPE("a(sv)"));
	g_variant_builder_add(&pairs, "(sv)", "TNF", g_variant_new_int32(40));
	// TNF is written through the stream interface and read back through the legacy one: 100
	// before, 40 after, so both interfaces reach the same stored value.
	EXPECT_EQ("(true,)", call(kStream0, "com.tovi.ImageControl.Properties", "SetProperties",
	                          g_variant_new("(s@a(sv))", kStream, g_variant_builder_end(&pairs))));
	EXPECT_EQ("(<40>,)", get(kStream0, kLegacy, "TNF"));
	EXPECT_EQ("(<b'Camera'>,)", get(kStream0, kLegacy, "CameraName"));

	EXPECT_EQ(0, d->stop());
}

TEST_F(ImageControlProcess, FrequencyAndWdrWritesResetExposureAtTheNextHandOver)
{
	start();
	ASSERT_TRUE(wait_for_interface(kStream0, kStream)) << d->output();
	// The product's smart-linear camera mode has no fixed exposure.
	EXPECT_EQ("(<'no'>,)", get(kStream0, kStream, "FixedExposureAvailable"));

	// Each write runs the capture-mode step, which hands the configuration
	// over again: the reset runs then.
	struct {
		const char *property, *value;
	} writes[] = {{"CaptureFrequency", "60Hz"}, {"WDR", "off"}};
	for (const auto &w : writes) {
		// Each round first sets exposure priority and both manual controls away from their reset
		// values, so the reset has something to undo every time.
		EXPECT_EQ("()", set(kStream0, kLegacy, "ExposurePriorityNormal", g_variant_new_int32(70)));
		EXPECT_EQ("()",
		          set(kStream0, kLegacy, "ManualShutterControl", g_variant_new_bytestring("yes")));
		EXPECT_EQ("()", set(kStream0, kLegacy, "ManualGainControl", g_variant_new_bytestring("yes")));
		EXPECT_EQ("()", set(kStream0, kStream, w.property, g_variant_new_string(w.value)));
		// The reset comes at the next hand-over, after Set has already answered, so the test polls
		// for it rather than reading once.
		EXPECT_TRUE(pump_until(
		    [&] { return get(kStream0, kLegacy, "ExposurePriorityNormal") == "(<0>,)"; }, 30000))
		    << w.property << "\n"
		    << d->output();
		EXPECT_EQ("(<b'no'>,)", get(kStream0, kLegacy, "ManualShutterControl")) << w.property;
		EXPECT_EQ("(<b'no'>,)", get(kStream0, kLegacy, "ManualGainControl")) << w.property;
	}
	EXPECT_EQ(0, d->stop());
}

// Power is granted by the power service alone: another client's SetPower is
// refused whether anything is queued or not and changes nothing, while the
// service's grant completes the request.
TEST_F(ImageControlProcess, PowerIsGrantedOnlyByThePowerService)
{
	const std::string denied =
	    "org.freedesktop.DBus.Error.AccessDenied: Only the power service may set power";
	auto set_power = [&] {
		return call(kGlobal, "com.tovi.ImageControl.Power", "SetPower", g_variant_new("(d)", 1.0));
	};
	start();
	ASSERT_TRUE(wait_for_interface(kGlobal, "com.tovi.ImageControl.Power")) << d->output();
	// With no power service running the name has no owner, and SetPower is still refused.
	EXPECT_EQ(denied, set_power()) << "nobody owns the service's name";
	EXPECT_EQ(0, d->stop());

	PowerService power;
	power.start();
	power.set_mode("hold");
	// A fresh Daemon is started for the second half, this time with the power service on the bus.
	d = std::make_unique<Daemon>();
	start({}, {{"MOXEL_POWER", "16384"}});
	ASSERT_TRUE(pump_until(
	    [&] {
		    return contains(testing::PrintToString(power.calls()),
		                    request_call("irc", "control", "1.0"));
	    },
	    30000))
	    << d->output();
	// The request went out on the daemon's connection, which may not own
	// the name yet.
	ASSERT_TRUE(wait_for_bus_name(service)) << d->output();
	// Ten refusals in a row; the count at the end expects the log to report them in a single line.
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(denied, set_power());
	// The request stays unanswered until answer_pending, so no grant may have been logged before
	// it.
	EXPECT_FALSE(contains(d->output(), "moxel: power granted")) << d->output();

	power.answer_pending();
	EXPECT_TRUE(d->wait_for("moxel: power granted 16384\n", 30000)) << d->output();
	// The service with nothing asked of it gets the interface's own error.
	EXPECT_EQ(
	    "org.gtk.GDBus.UnmappedGError.Quark._com_2etovi_2eImageControl_2ePower.Code0: Could not set "
	    "power to vistrad",
	    power.send_set_power("irc", 1.0));
	EXPECT_EQ(0, d->stop());
	// Eleven refusals in all, one line about them in a minute.
	std::string out = d->output();
	size_t lines = 0;
	// Searching again from p + 1 counts every occurrence, overlapping or not.
	for (size_t p = out.find("SetPower from "); p != std::string::npos;
	     p = out.find("SetPower from ", p + 1))
		lines++;
	EXPECT_EQ(1u, lines) << out;
}

TEST_F(ImageControlProcess, VideoControlObjectsInVideoMode)
{
	// Set before start so call, get and introspection all address the VideoControl name.
	service = "com.tovi.VideoControl";
	start({}, {{"VISTRAD_TEST_VIDEO_CONTROL", "1"}, {"VISTRAD_TEST_HOOKS", "1"}}, VISTRAD_HOOKED);
	const char *channel = "/com/tovi/VideoControl/1";
	ASSERT_TRUE(wait_for_interface(channel, "com.tovi.VideoControl")) << d->output();
	EXPECT_EQ(golden("videocontrol_global.txt"), introspection("/com/tovi/VideoControl"));
	EXPECT_EQ(golden("videocontrol_channel.txt"), introspection(channel));

	// "auto" is refused and leaves no cml0 marker, while "1080p25" is accepted and writes it.
	EXPECT_EQ("org.gtk.GDBus.UnmappedGError.Quark._VIDEOCONTROL_5fERROR.Code0: set_capture_mode_lazy: "
	          "could not "
	          "convert auto to any known CaptureMode\n",
	          call(channel, "com.tovi.VideoControl", "SetCaptureModeLazy", g_variant_new("(s)", "auto")));
	EXPECT_FALSE(exists(root + "/etc/vistrad/cml0"));
	EXPECT_EQ("()", call(channel, "com.tovi.VideoControl", "SetCaptureModeLazy",
	                     g_variant_new("(s)", "1080p25")));
	EXPECT_TRUE(exists(root + "/etc/vistrad/cml0"));
	EXPECT_EQ(0, d->stop());
}

} // namespace
