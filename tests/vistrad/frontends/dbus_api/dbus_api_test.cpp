// The D-Bus front-end in process, on a private bus, with the real parameter
// database and the test tables in place of the ImageControl builder. The
// client is a connection of its own whose calls run on a helper thread while
// this thread runs the daemon side's main loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <math.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../bus_waits.h"
#include "../../call_answers.h"
#include "../../main_loop_pump.h"
#include "../../occurrences.h"
#include "../../stopped_bus.h"
#include "core/daemon.h"
#include "core/param_db.h"
#include "core/param_map.h"
#include "core/prodconf.h"
#include "core/prodconf_dbus_api_config.h"
#include "frontend_fixture.h"
#include "frontends/dbus_api/dbus_api.h"
#include "frontends/dbus_api/dbus_interface.h"
#include "frontends/dbus_api/dbus_proxy.h"
#include "private_bus.h"
#include "test_tables.h"

namespace
{

const char *const kService = "com.tovi.ImageControl";
const char *const kStream0 = "/com/tovi/ImageControl/0/0";
const char *const kGlobal = "/com/tovi/ImageControl";
const char *const kStream = "com.tovi.Test.Stream";
const char *const kProps = "com.tovi.Test.Properties";
const char *const kLegacy = "com.tovi.Test.Legacy";

// The parameter map with two fixed-point rows widened, so that negative and
// saturated values can be stored.
std::vector<struct param_def> wide_table;

void use_wide_table()
{
	for (const struct param_def *d = param_map_table; d->id; d++)
		wide_table.push_back(*d);
	wide_table.push_back(std::remove_reference<decltype(wide_table[0])>::type{});
	for (struct param_def &d : wide_table) {
		if (d.id == 79)
			d.min = -1638400;
		if (d.id == 80) {
			d.min = INT32_MIN;
			d.max = INT32_MAX;
		}
	}
	param_map_use_table(wide_table.data());
}

dbus_api_config config_with(uint8_t first)
{
	dbus_api_config c;
	memset(&c, 0, sizeof c);
	c.unkeyed[0] = first;
	return c;
}

class FrontEnd : public BusFrontEnd
{
      protected:
	// Once a process: a repeated run (--gtest_repeat) keeps the table and
	// the daemon side the first one made.
	static void SetUpTestSuite()
	{
		if (conf)
			return;
		use_wide_table();
		init_daemon_side(static_cast<prodconf *>(g_malloc0(sizeof(prodconf))));
	}

	void SetUp() override
	{
		BusFrontEnd::SetUp();
		for (uint32_t id : {3u, 5u, 12u, 67u, 79u, 80u, 94u, 98u})
			ASSERT_EQ(0, param_reset(id, 0)) << id;
		test_tables_reset_counts();
	}

	// The front-end on the bus with stream 0 configured.
	void start(bool configure = true, int mode = 0)
	{
		api = dbus_api_new(mode);
		param_db_set_dbus_api(api);
		dbus_api_config c = config_with(1);
		if (configure)
			dbus_api_set_config(api, 0, &c);
		wait_for_owner(mode == 1 ? "com.tovi.VideoControl" : kService);
	}

	// The front-end with stream 0 configured, and two day-flag changes
	// made before the bus is there, whose signals wait for it.
	void start_with_two_day_flags()
	{
		api = dbus_api_new(0);
		param_db_set_dbus_api(api);
		dbus_api_config c = config_with(1);
		dbus_api_set_config(api, 0, &c);
		ASSERT_EQ(0, param_set_int(67, 0, 0));
		ASSERT_EQ(0, param_set_int(67, 0, 1));
	}

	std::string get(const char *interface, const char *name, const char *path = kStream0,
	                std::string *error = nullptr)
	{
		return BusFrontEnd::get(path, interface, name, error);
	}

	std::string set(const char *interface, const char *name, GVariant *value, const char *path = kStream0)
	{
		return BusFrontEnd::set(path, interface, name, value);
	}

	std::vector<BusSignal> take_signals()
	{
		return bus->take_signals();
	}

	// The client's calls still owed at the end are answered (failed) when its
	// connection closes, while the fixture is still there.
	CallAnswers answers;
};

TEST_F(FrontEnd, ObjectPathsAndRouting)
{
	struct PathCase {
		const char *base;
		int32_t stream_id;
		int channel_only, offset;
		const char *path;
	} paths[] = {
	    {"/com/tovi/ImageControl", -1, 0, 0, "/com/tovi/ImageControl"},
	    {"/com/tovi/ImageControl", 258, 0, 0, "/com/tovi/ImageControl/1/2"},
	    {"/com/tovi/ImageControl", -7, 0, 0, "/com/tovi/ImageControl/0/0"},
	    {"/com/tovi/ImageControl", 0xffff, 0, 0, "/com/tovi/ImageControl/255/255"},
	    {"/com/tovi/VideoControl", 0x0100, 1, 1, "/com/tovi/VideoControl/2"},
	    {"/com/tovi/VideoControl", 0, 1, 1, "/com/tovi/VideoControl/1"},
	};
	for (const PathCase &c : paths) {
		char *p = dbus_object_path_new(c.base, c.stream_id, c.channel_only, c.offset);
		EXPECT_STREQ(c.path, p) << c.stream_id;
		g_free(p);
	}

	struct RouteCase {
		bool multi;
		const char *base, *path;
		int offset;
		int32_t stream_id;
		const char *log;
	} routes[] = {
	    {true, "/com/tovi/ImageControl", "/com/tovi/ImageControl/1/2", 0, 258, nullptr},
	    {true, "/com/tovi/ImageControl", "/com/tovi/ImageControl", 0, -1, nullptr},
	    {true, "/com/tovi/ImageControl", "/com/tovi/ImageControl/0/0", 0, 0, nullptr},
	    {true, "/com/tovi/ImageControl", "/com/tovi/ImageControl/x", 0, 0,
	     "DBus API: cannot understand object string /com/tovi/ImageControl/x\n"},
	    {true, "/com/tovi/ImageControl", "/elsewhere/1/2", 0, -1,
	     "dbus_get_stream_id_from_object_path: invalid object_path /elsewhere/1/2\n"},
	    {false, "/com/tovi/VideoControl", "/com/tovi/VideoControl/1", 1, -1, nullptr},
	    {false, "/com/tovi/VideoControl", "/com/tovi/VideoControl/2", 1, 256, nullptr},
	    {true, "/com/tovi/VideoControl", "/com/tovi/VideoControl/1", 1, 0, nullptr},
	};
	for (const RouteCase &c : routes) {
		conf->use_stream = c.multi;
		log.clear();
		EXPECT_EQ(c.stream_id, dbus_get_stream_id_from_object_path(c.base, c.path, c.offset))
		    << c.path;
		EXPECT_EQ(c.log ? c.log : "", log.text()) << c.path;
	}
}

TEST_F(FrontEnd, ConfigurationRebuildsOnlyWhenItChanges)
{
	start(false);
	dbus_api_config a = config_with(1), b = config_with(1);
	b.unkeyed3[2] = 1; // the last of the 56 bytes
	int global = test_tables_builds(-1);
	EXPECT_EQ(1, global); // at bus acquisition

	dbus_api_set_config(api, 0, &a);
	dbus_api_set_config(api, 0, &a);
	EXPECT_EQ(1, test_tables_builds(0));
	dbus_api_set_config(api, 0, &b);
	EXPECT_EQ(2, test_tables_builds(0));
	EXPECT_EQ(0, memcmp(&b, test_tables_last_config(0), sizeof b));

	// The product-wide stream goes to stream 0 on a multi-stream product.
	log.clear();
	dbus_api_set_config(api, -1, &a);
	EXPECT_EQ(3, test_tables_builds(0));
	EXPECT_EQ(0, test_tables_builds(-1) - global);
	EXPECT_TRUE(contains(log.text(),
	                     "DBus API: got configuration for STREAM_ALL on a multi-streamproduct, going "
	                     "with STREAM_ID_DEFAULT\n"))
	    << log.text();

	// A removed stream added again with the same record gets its objects back.
	EXPECT_EQ("<0>", get(kStream, "StreamId"));
	dbus_api_remove_stream(api, 0);
	std::string error;
	get(kStream, "StreamId", kStream0, &error);
	EXPECT_TRUE(contains(error, "org.freedesktop.DBus.Error.UnknownMethod") ||
	            contains(error, "org.freedesktop.DBus.Error.UnknownObject"))
	    << error;
	dbus_api_set_config(api, 0, &a);
	EXPECT_EQ(4, test_tables_builds(0));
	EXPECT_EQ("<0>", get(kStream, "StreamId"));
}

TEST_F(FrontEnd, SingleStreamProductBuildsStreamZeroToo)
{
	conf->use_stream = 0;
	param_db_set_default_stream(-1);
	start(false);
	EXPECT_EQ(0, test_tables_builds(-1)); // no global object of its own
	dbus_api_config a = config_with(2);
	dbus_api_set_config(api, -1, &a);
	EXPECT_EQ(1, test_tables_builds(-1));
	EXPECT_EQ(1, test_tables_builds(0));
	// Stream 0's object answers as the product-wide stream.
	EXPECT_EQ("<-1>", get(kStream, "StreamId", kStream0));
	EXPECT_EQ("<-1>", get(kStream, "StreamId", kGlobal));
}

TEST_F(FrontEnd, ReadsGiveEachTypeItsForm)
{
	start();
	ASSERT_EQ(0, param_set_int(12, 0, 2));
	struct {
		const char *interface, *name, *value;
	} cases[] = {
	    {kStream, "Brightness", "<50>"},
	    {kStream, "Exposure", "<'flickerfree50'>"},
	    {kStream, "IrisApertureOpen", "<1.79998779296875>"},
	    {kStream, "FocusWindow", "<'0,0:1,0:0,1:1,1'>"},
	    {kStream, "StreamId", "<0>"},
	    {kStream, "IsDay", "<1>"},
	    {kLegacy, "Exposure", "<b'flickerfree50'>"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.value, get(c.interface, c.name)) << c.name;
	EXPECT_EQ("<-1>", get(kStream, "StreamId", kGlobal));

	// The first of two records of one name serves it.
	ASSERT_EQ(0, param_set_int(5, 0, 7));
	EXPECT_EQ("<50>", get(kStream, "Brightness"));

	// A getter that gives nothing answers an error and the daemon stays up.
	std::string error;
	EXPECT_EQ("(none)", get(kStream, "Broken", kStream0, &error));
	EXPECT_TRUE(contains(error, "dbus_interface_get_property: No such property found Broken (sid 0)\n"))
	    << error;
	EXPECT_EQ("<50>", get(kStream, "Brightness"));
}

TEST_F(FrontEnd, FixedPointWritesRoundAndSaturate)
{
	start();
	struct {
		uint32_t id;
		const char *name;
		double value;
		int32_t stored;
	} cases[] = {
	    {79, "IrisApertureOpen", 1.5, 24576},
	    {79, "IrisApertureOpen", -1.5, -24576},
	    {79, "IrisApertureOpen", 0.00003, 0},
	    {79, "IrisApertureOpen", 0.0001, 2},
	    {79, "IrisApertureOpen", -0.0001, -2},
	    {80, "IrisApertureBest", 1e10, INT32_MAX},
	    {80, "IrisApertureBest", -1e10, INT32_MIN},
	    // Half a step rounds away from zero; just below half, toward it.
	    {79, "IrisApertureOpen", 0.5 / 16384, 1},
	    {79, "IrisApertureOpen", -0.5 / 16384, -1},
	    {79, "IrisApertureOpen", 0.49 / 16384, 0},
	    {79, "IrisApertureOpen", -0.49 / 16384, 0},
	    // The largest value a word holds in single precision, and the first
	    // that saturates.
	    {80, "IrisApertureBest", 131071.984375, 2147483392},
	    {80, "IrisApertureBest", 131072.0, INT32_MAX},
	    {80, "IrisApertureBest", -131072.0, INT32_MIN},
	};
	static const dbus_interface_property best = {"IrisApertureBest",
	                                             nullptr,
	                                             nullptr,
	                                             0,
	                                             0,
	                                             80,
	                                             0,
	                                             nullptr,
	                                             nullptr,
	                                             nullptr,
	                                             nullptr,
	                                             nullptr,
	                                             nullptr};
	dbus_interface_builder b = {};
	dbus_interface_builder_add_properties(&b, &best, 1);
	dbus_interface *wide = dbus_interface_new("com.tovi.Test.Wide", &b);
	for (const auto &c : cases) {
		if (c.id == 79) {
			EXPECT_EQ("ok", set(kStream, c.name, g_variant_new_double(c.value))) << c.value;
		} else {
			GError *error = nullptr;
			EXPECT_TRUE(dbus_interface_set_property(wide, c.name, g_variant_new_double(c.value),
			                                        0, nullptr, &error))
			    << c.value;
			g_clear_error(&error);
		}
		EXPECT_EQ(c.stored, stored(c.id)) << c.value;
	}
	dbus_interface_free(wide);
	// Beyond the parameter's range: refused, unchanged.
	ASSERT_EQ(0, param_set_int(79, 0, 100));
	EXPECT_TRUE(
	    contains(set(kStream, "IrisApertureOpen", g_variant_new_double(1e10)),
	             "dbus_interface_set_property: given value invalid for property IrisApertureOpen\n"));
	EXPECT_EQ(100, stored(79));
}

TEST_F(FrontEnd, RefusedWritesChangeNothing)
{
	start();
	take_signals();
	const char *invalid = "org.gtk.GDBus.UnmappedGError.Quark._dbus_2dinterface_2derror_2dquark.Code1: "
	                      "dbus_interface_set_property: given value invalid for property ";
	struct {
		const char *name;
		GVariant *value;
		std::string error;
	} cases[] = {
	    {"Brightness", g_variant_new_int32(101), std::string(invalid) + "Brightness\n"},
	    {"Exposure", g_variant_new_string("bright"), std::string(invalid) + "Exposure\n"},
	    // Past what one call may carry: refused before any work.
	    {"FocusWindow", g_variant_new_string(std::string(1 << 20, 'x').c_str()),
	     "org.freedesktop.DBus.Error.InvalidArgs: Set of FocusWindow refused: a text of 1048576 "
	     "characters (at most 1023)"},
	    {"FocusWindow", g_variant_new_string(std::string(1024, 'x').c_str()),
	     "org.freedesktop.DBus.Error.InvalidArgs: Set of FocusWindow refused: a text of 1024 "
	     "characters (at most 1023)"},
	    {"IrisApertureOpen", g_variant_new_double(NAN), std::string(invalid) + "IrisApertureOpen\n"},
	    {"IrisApertureOpen", g_variant_new_double(INFINITY), std::string(invalid) + "IrisApertureOpen\n"},
	    {"NoSuchThing", g_variant_new_int32(1), "org.freedesktop.DBus.Error.InvalidArgs"},
	};
	for (auto &c : cases) {
		log.clear();
		std::string error = set(kStream, c.name, c.value);
		EXPECT_TRUE(contains(error, c.error)) << c.name << ": " << error;
		EXPECT_FALSE(contains(log.text(), "test tables: pre-set")) << c.name;
	}
	EXPECT_EQ(50, stored(3));
	EXPECT_EQ(0, stored(12));
	EXPECT_TRUE(take_signals().empty());
	// A wrong signature never reaches the property.
	EXPECT_TRUE(contains(set(kStream, "Brightness", g_variant_new_string("50")), "InvalidArgs"));
	// Accepted: the hook runs, then the value is stored and announced once.
	log.clear();
	EXPECT_EQ("ok", set(kStream, "Exposure", g_variant_new_string("hold")));
	EXPECT_TRUE(contains(log.text(), "test tables: pre-set Exposure on 0\n"));
	EXPECT_EQ(1, stored(12));
}

TEST_F(FrontEnd, SetPropertiesStoresWhatItCanAndAnswersTheFirstRefusal)
{
	start();
	take_signals();
	std::string error;
	GVariant *pairs =
	    g_variant_new_parsed("[('Brightness', <200>), ('Exposure', <'hold'>), ('SpotFocus', <'x'>)]");
	GVariant *r =
	    call(kStream0, kProps, "SetProperties", g_variant_new("(s@a(sv))", kStream, pairs), &error);
	EXPECT_EQ(nullptr, r);
	EXPECT_TRUE(contains(
	    error, "Code1: dbus_interface_set_property: given value invalid for property Brightness\n"))
	    << error;
	EXPECT_EQ(50, stored(3));
	EXPECT_EQ(1, stored(12));
	// One announcement on each interface that carries the property.
	std::vector<BusSignal> s = take_signals();
	ASSERT_EQ(2u, s.size());
	for (const BusSignal &x : s) {
		EXPECT_EQ("org.freedesktop.DBus.Properties", x.interface);
		EXPECT_EQ("PropertiesChanged", x.member);
	}
	EXPECT_EQ("('com.tovi.Test.Stream', {'Exposure': <'hold'>}, @as [])", s[0].args);
	EXPECT_EQ("('com.tovi.Test.Legacy', {'Exposure': <b'hold'>}, @as [])", s[1].args);

	// Each form for its type; text for a number or a double for an integer is refused.
	struct {
		const char *name;
		const char *value;
		bool ok;
		uint32_t id;
		int32_t stored;
	} cases[] = {
	    {"Brightness", "60", true, 3, 60},
	    {"Brightness", "'61'", false, 3, 60},
	    {"Brightness", "61.0", false, 3, 60},
	    {"SpotFocus", "true", true, 94, 1},
	    {"SpotFocus", "0", false, 94, 1},
	    {"IrisApertureOpen", "2", false, 79, 29491},
	    {"Exposure", "b'auto'", true, 12, 0},
	    {"Exposure", "b'au\\x00to'", false, 12, 0},
	    {"Exposure", "b'\\xff\\xfe'", false, 12, 0},
	};
	for (const auto &c : cases) {
		GVariantBuilder b;
		g_variant_builder_init(&b, G_VARIANT_TYPE("a(sv)"));
		g_variant_builder_add(&b, "(sv)", c.name, g_variant_new_parsed(c.value));
		GVariant *one = g_variant_builder_end(&b);
		std::string e;
		GVariant *reply =
		    call(kStream0, kProps, "SetProperties", g_variant_new("(s@a(sv))", kStream, one), &e);
		EXPECT_EQ(c.ok ? "((true,),)" : "(none)",
		          printed(reply ? g_variant_new("(@(b))", reply) : nullptr))
		    << c.name << " " << c.value << " " << e;
		EXPECT_EQ(c.stored, stored(c.id)) << c.name << " " << c.value;
	}
	// A name the interface lacks is code 0.
	std::string unknown;
	EXPECT_EQ(nullptr, call(kStream0, kProps, "SetProperties",
	                        g_variant_new_parsed("('com.tovi.Test.Stream', [('Nope', <1>)])"), &unknown));
	EXPECT_TRUE(
	    contains(unknown, "Code0: dbus_interface_set_property: No such property found Nope (sid 0)\n"))
	    << unknown;

	// The legacy interface takes enumeration names in either form.
	GVariant *both = g_variant_new_parsed("[('Exposure', <'hold'>)]");
	printed(call(kStream0, kProps, "SetProperties", g_variant_new("(s@a(sv))", kLegacy, both)));
	EXPECT_EQ(1, stored(12));
}

TEST_F(FrontEnd, DefaultsRangesAndRestores)
{
	start();
	ASSERT_EQ(0, param_set_int(3, 0, 70));
	std::string error;
	EXPECT_EQ("({'Brightness': <50>, 'Exposure': <'auto'>, 'FocusWindow': <'0,0:1,0:0,1:1,1'>},)",
	          printed(call(kStream0, kProps, "GetDefaultValues",
	                       g_variant_new_parsed("('com.tovi.Test.Stream', ['Brightness', 'Exposure', "
	                                            "'FocusWindow'])"))));
	EXPECT_EQ("(none)",
	          printed(call(kStream0, kProps, "GetDefaultValues",
	                       g_variant_new_parsed("('com.tovi.Test.Stream', ['StreamId'])"), &error)));
	EXPECT_TRUE(contains(
	    error, "Code2: dbus_interface_get_default_value: Property StreamId has no default value\n"))
	    << error;

	EXPECT_EQ(
	    "({'Brightness': <{'min': <0>, 'max': <100>}>, 'Exposure': <{'valid_values': <['auto', 'hold', "
	    "'flickerfree50', 'flickerfree60', 'flickerreduced50', 'flickerreduced60']>}>, "
	    "'IrisApertureOpen': "
	    "<{'min': <-100.0>, 'max': <100.0>}>, 'SpotFocus': <{'min': <0>, 'max': <1>}>, 'FocusWindow': "
	    "<@a{sv} {}>},)",
	    printed(call(kStream0, kProps, "GetRanges",
	                 g_variant_new_parsed("('com.tovi.Test.Stream', ['Brightness', 'Exposure', "
	                                      "'IrisApertureOpen', 'SpotFocus', 'FocusWindow'])"))));
	struct {
		const char *method, *names, *error;
	} errors[] = {
	    {"GetRanges", "['StreamId']",
	     "Code3: dbus_interface_get_range: property StreamId has no meaningful range\n"},
	    {"GetRanges", "['Nope']",
	     "Code0: dbus_interface_get_range: No such property found Nope (sid 0)\n"},
	    {"GetProperties", "['Brightness', 'Nope']",
	     "Code0: dbus_interface_get_property: No such property found Nope (sid 0)\n"},
	    {"RestoreToDefaultValues", "['Nope']",
	     "Code0: dbus_interface_restore_to_default: No such property found Nope (sid 0)\n"},
	};
	for (const auto &c : errors) {
		std::string e;
		std::string args = std::string("('com.tovi.Test.Stream', ") + c.names + ")";
		EXPECT_EQ("(none)",
		          printed(call(kStream0, kProps, c.method, g_variant_new_parsed(args.c_str()), &e)));
		EXPECT_TRUE(contains(e, c.error)) << c.method << ": " << e;
	}
	// Unknown interfaces answer for every method.
	for (const char *method :
	     {"GetProperties", "GetDefaultValues", "GetRanges", "RestoreToDefaultValues"}) {
		std::string e;
		EXPECT_EQ("(none)",
		          printed(call(kStream0, kProps, method,
		                       g_variant_new_parsed("('com.tovi.Nothing', ['Brightness'])"), &e)));
		EXPECT_TRUE(contains(e, "cannot get properties for unknown interface com.tovi.Nothing\n"))
		    << method;
	}
	EXPECT_EQ("((true,),)",
	          printed(g_variant_new("(@(b))", call(kStream0, kProps, "RestoreToDefaultValues",
	                                               g_variant_new_parsed("('com.tovi.Test.Stream', "
	                                                                    "['Brightness'])")))));
	EXPECT_EQ(50, stored(3));
	EXPECT_EQ(
	    "({'Brightness': <50>, 'StreamId': <0>},)",
	    printed(call(kStream0, kProps, "GetProperties",
	                 g_variant_new_parsed("('com.tovi.Test.Stream', ['Brightness', 'StreamId'])"))));
}

TEST_F(FrontEnd, ChangesInsideTheDaemonAreAnnounced)
{
	start();
	take_signals();
	// Contrast backs only the dropped duplicate record: nothing is announced.
	ASSERT_EQ(0, param_set_int(5, 0, 9));
	ASSERT_EQ(0, param_set_int(3, 0, 42));
	ASSERT_EQ(0, param_set_int(67, 0, 0));
	flush();
	std::vector<BusSignal> s = take_signals();
	std::vector<std::string> seen;
	for (const BusSignal &x : s)
		seen.push_back(x.path + " " + x.interface + "." + x.member + " " + x.args);
	std::vector<std::string> expected = {
	    "/com/tovi/ImageControl/0/0 org.freedesktop.DBus.Properties.PropertiesChanged "
	    "('com.tovi.Test.Stream', "
	    "{'Brightness': <42>}, @as [])",
	    "/com/tovi/ImageControl/0/0 com.tovi.Test.Stream.IsDay (0,)",
	    "/com/tovi/ImageControl/0/0 com.tovi.Test.Legacy.IsDay (0,)",
	    "/com/tovi/ImageControl com.tovi.Test.Stream.IsDay (0,)",
	    "/com/tovi/ImageControl com.tovi.Test.Legacy.IsDay (0,)",
	    "/com/tovi/ImageControl/0/0 org.freedesktop.DBus.Properties.PropertiesChanged "
	    "('com.tovi.Test.Stream', "
	    "{'IsDay': <0>}, @as [])",
	};
	std::sort(seen.begin(), seen.end());
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(expected, seen);
}

TEST_F(FrontEnd, SignalsBeforeTheBusGoOutAfterItOldestFirst)
{
	ASSERT_NO_FATAL_FAILURE(start_with_two_day_flags());
	wait_for_owner(kService);
	flush();
	std::vector<std::string> stream0;
	for (const BusSignal &x : take_signals())
		if (x.path == kStream0 && x.interface == kStream && x.member == "IsDay")
			stream0.push_back(x.args);
	EXPECT_EQ((std::vector<std::string>{"(0,)", "(1,)"}), stream0);
}

// Iterates the daemon side's loop until the log holds the text that many
// times, or 10 s have passed.
bool wait_for_log(const LogCapture &log, const std::string &text, size_t times = 1)
{
	gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
	for (;;) {
		std::string all = log.text();
		size_t n = 0;
		for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
			n++;
		if (n >= times)
			return true;
		if (g_get_monotonic_time() > end)
			return false;
		g_main_context_iteration(nullptr, FALSE);
		g_usleep(1000);
	}
}

size_t count_of(const std::string &text, const std::string &part)
{
	size_t n = 0;
	for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
		n++;
	return n;
}

// A connection that is closed when it is handed over (the bus went as the
// daemon connected) takes none of the signals waiting for it: they wait on
// rather than being tried again and again, and the bus counts as lost, not
// as refusing the name.
TEST_F(FrontEnd, SignalsWaitingForABusClosedAsItComesWaitOn)
{
	// GDBus hands out the shared connection it has while anything holds it,
	// closed or not.
	GDBusConnection *shared = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
	ASSERT_NE(nullptr, shared);
	g_dbus_connection_set_exit_on_close(shared, FALSE);
	ASSERT_TRUE(g_dbus_connection_close_sync(shared, nullptr, nullptr));
	log.clear();
	ASSERT_NO_FATAL_FAILURE(start_with_two_day_flags());
	const char lost[] = "DBus connection: lost the system bus, ending vistrad\n";
	EXPECT_TRUE(wait_for_log(log, lost)) << log.text();
	drain();
	EXPECT_EQ(1u, count_of(log.text(), "DBus connection:")) << log.text();
	stop();
	g_object_unref(shared);
}

GDBusConnection *connect_client()
{
	return g_dbus_connection_new_for_address_sync(
	    getenv("DBUS_SYSTEM_BUS_ADDRESS"),
	    (GDBusConnectionFlags)(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
	                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
	    nullptr, nullptr, nullptr);
}

// The first deprecated call of a caller logs its three warnings and, once
// the bus has named the process (the loop does not wait for it), one report
// of the caller; its later calls log nothing. Callers are held up to the
// bound, past it one line says so; a caller that leaves the bus is
// forgotten, which makes room for the next.
TEST_F(FrontEnd, DeprecatedCallsNameTheCallerOnce)
{
	start();
	log.clear();
	printed(call(kStream0, kLegacy, "OldCall", nullptr));
	char self[64], parent[64];
	{
		FILE *f = fopen("/proc/self/stat", "r");
		int ppid = 0;
		ASSERT_EQ(2, fscanf(f, "%*d %63s %*c %d", self, &ppid));
		fclose(f);
		std::string path = "/proc/" + std::to_string(ppid) + "/stat";
		f = fopen(path.c_str(), "r");
		ASSERT_EQ(1, fscanf(f, "%*d %63s", parent));
		fclose(f);
	}
	std::string report = std::string("Process ") + self + " (PID: " + std::to_string(getpid()) +
	                     ", from " + parent + ") is calling vistrad in an illegal manner\n";
	ASSERT_TRUE(wait_for_log(log, report)) << log.text();
	std::string text = log.text();
	size_t first =
	    text.find("Got call to deprecated method OldCall, interface com.tovi.Test.Legacy, object "
	              "/com/tovi/ImageControl/0/0\n");
	size_t second = text.find("must be rewritten (method OldCall marked for removal)\n");
	size_t third =
	    text.find("DBus interface com.tovi.Test.Legacy is deprecated in this service (method OldCall)\n");
	ASSERT_NE(std::string::npos, first) << text;
	EXPECT_LT(first, second);
	EXPECT_LT(second, third);
	EXPECT_LT(third, text.find(report));
	EXPECT_EQ(1u, count_of(text, report)) << text;
	EXPECT_EQ(1u, count_of(text, "test tables: old call ran\n")) << text;

	log.clear();
	for (int i = 0; i < 3; i++)
		printed(call(kStream0, kLegacy, "OldCall", nullptr));
	g_usleep(100000);
	drain();
	text = log.text();
	EXPECT_EQ(3u, count_of(text, "test tables: old call ran\n")) << text;
	EXPECT_EQ(0u, count_of(text, "deprecated")) << text;
	EXPECT_EQ(0u, count_of(text, "illegal manner")) << text;

	// Other callers: each reported once, up to the bound (the client above
	// is the first).
	auto old_call = [&](GDBusConnection *c) {
		off_loop([&] {
			GVariant *r = g_dbus_connection_call_sync(c, service, kStream0, kLegacy, "OldCall",
			                                          nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
			                                          kCallTimeoutMs, nullptr, nullptr);
			EXPECT_NE(nullptr, r);
			if (r)
				g_variant_unref(r);
		});
	};
	std::vector<GDBusConnection *> others;
	for (int i = 0; i < DBUS_DEPRECATED_CALLERS_MAX + 1; i++) {
		others.push_back(connect_client());
		ASSERT_NE(nullptr, others.back());
	}
	log.clear();
	for (int i = 0; i < DBUS_DEPRECATED_CALLERS_MAX - 1; i++)
		old_call(others[i]);
	ASSERT_TRUE(
	    wait_for_log(log, "is calling vistrad in an illegal manner\n", DBUS_DEPRECATED_CALLERS_MAX - 1))
	    << log.text();
	GDBusConnection *late = others.back();
	for (int i = 0; i < 3; i++)
		old_call(late);
	text = log.text();
	EXPECT_EQ((size_t)DBUS_DEPRECATED_CALLERS_MAX - 1, count_of(text, "Got call to deprecated method"));
	EXPECT_EQ(1u, count_of(text, "DBus API: deprecated calls of more than " +
	                                 std::to_string(DBUS_DEPRECATED_CALLERS_MAX) +
	                                 " callers; the others are not reported until one leaves the bus\n"))
	    << text;

	// One leaves: the late caller is reported on its next call.
	g_dbus_connection_close_sync(others.front(), nullptr, nullptr);
	ASSERT_TRUE(wait_for_log(log, "DBus API: deprecated calls are reported again\n")) << log.text();
	log.clear();
	old_call(late);
	ASSERT_TRUE(wait_for_log(log, "is calling vistrad in an illegal manner\n")) << log.text();
	EXPECT_EQ(1u, count_of(log.text(), "Got call to deprecated method OldCall")) << log.text();
	for (GDBusConnection *c : others) {
		g_dbus_connection_close_sync(c, nullptr, nullptr);
		g_object_unref(c);
	}
}

// A name the daemon cannot have (here another owner holds it; a bus whose
// policy refuses the daemon does the same) is said once in the log and the
// daemon carries on; its request stays queued, and the name comes once the
// other owner lets it go.
TEST_F(FrontEnd, ANameNotOwnedIsSaidAndTakenWhenFree)
{
	auto name_call = [&](const char *method) {
		GVariant *r = g_dbus_connection_call_sync(
		    client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
		    g_variant_new("(su)", kService, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, bus_call_ms,
		    nullptr, nullptr);
		std::string text = printed(r);
		return text;
	};
	ASSERT_EQ("(uint32 1,)", name_call("RequestName"));
	log.clear();
	api = dbus_api_new(0);
	param_db_set_dbus_api(api);
	ASSERT_TRUE(
	    wait_for_log(log, "DBus connection: could not take ownership of bus com.tovi.ImageControl\n"))
	    << log.text();
	wait_for_owner("com.tovi.Vistrad");
	EXPECT_EQ(std::string::npos, log.text().find("ownership of bus com.tovi.Vistrad")) << log.text();

	GVariant *r = g_dbus_connection_call_sync(
	    client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
	    g_variant_new("(s)", kService), nullptr, G_DBUS_CALL_FLAGS_NONE, bus_call_ms, nullptr, nullptr);
	EXPECT_EQ("(uint32 1,)", printed(r));
	ASSERT_TRUE(wait_for_log(log, "DBus connection: took ownership of bus com.tovi.ImageControl\n"))
	    << log.text();
	dbus_api_config c = config_with(1);
	dbus_api_set_config(api, 0, &c);
	EXPECT_EQ("('hello', 0)", printed(call(kStream0, kStream, "Echo", g_variant_new("(s)", "hello"))));
	EXPECT_EQ(1u, count_of(log.text(), "could not take ownership")) << log.text();
}

std::string read_text(uint32_t id)
{
	char *text = nullptr;
	param_get_string(id, 0, &text, nullptr);
	std::string s = text ? text : "(none)";
	g_free(text);
	return s;
}

// Arguments of a .Properties call: n copies of a name, or of a pair.
GVariant *names_args(const char *interface, const std::string &name, size_t n)
{
	GVariantBuilder names;
	g_variant_builder_init(&names, G_VARIANT_TYPE_STRING_ARRAY);
	for (size_t i = 0; i < n; i++)
		g_variant_builder_add(&names, "s", name.c_str());
	return g_variant_new("(sas)", interface, &names);
}

GVariant *pairs_args(const char *interface, const std::vector<std::pair<std::string, GVariant *>> &pairs,
                     size_t copies = 1)
{
	GVariantBuilder list;
	g_variant_builder_init(&list, G_VARIANT_TYPE("a(sv)"));
	for (size_t i = 0; i < copies; i++)
		for (const auto &p : pairs)
			g_variant_builder_add(&list, "(sv)", p.first.c_str(), p.second);
	for (const auto &p : pairs)
		g_variant_unref(g_variant_ref_sink(p.second));
	return g_variant_new("(sa(sv))", interface, &list);
}

TEST_F(FrontEnd, CallsPastTheBoundsAreRefusedBeforeAnyWork)
{
	start();
	const std::string huge(1 << 20, 'n');
	const char *bad_args = "org.freedesktop.DBus.Error.InvalidArgs: ";
	auto brightness = [] { return std::make_pair(std::string("Brightness"), g_variant_new_int32(60)); };
	struct {
		const char *method;
		GVariant *args;
		std::string refusal;
	} cases[] = {
	    // The test stream interface has 8 properties; the longest name has 16 characters.
	    {"SetProperties", pairs_args(kStream, {brightness()}, 9),
	     "SetProperties refused: 9 pairs for the 8 properties of com.tovi.Test.Stream"},
	    {"SetProperties", pairs_args(kStream, {brightness()}, 100000),
	     "SetProperties refused: 100000 pairs for the 8 properties of com.tovi.Test.Stream"},
	    {"SetProperties", pairs_args(std::string(256, 'i').c_str(), {brightness()}),
	     "SetProperties refused: an interface name of 256 characters (at most 255)"},
	    // No argument of any call is a text longer than a parameter holds.
	    {"SetProperties", pairs_args(huge.c_str(), {brightness()}),
	     "SetProperties refused: argument 0 has 1048576 characters (at most 1023)"},
	    {"SetProperties", pairs_args(kStream, {brightness(), {huge, g_variant_new_int32(1)}}),
	     "SetProperties refused: a property name of 1048576 characters (at most 16)"},
	    {"SetProperties",
	     pairs_args(kStream, {brightness(), {"IrisApertureOpen_", g_variant_new_int32(1)}}),
	     "SetProperties refused: a property name of 17 characters (at most 16)"},
	    {"SetProperties",
	     pairs_args(kStream,
	                {brightness(), {"Exposure", g_variant_new_variant(g_variant_new_string("hold"))}}),
	     "SetProperties refused: a value of type v (a basic value or a byte string only)"},
	    {"SetProperties",
	     pairs_args(kStream, {brightness(), {"Exposure", g_variant_new_parsed("{'hold': <1>}")}}),
	     "SetProperties refused: a value of type a{sv} (a basic value or a byte string only)"},
	    {"SetProperties",
	     pairs_args(kStream, {brightness(), {"Brightness", g_variant_new_parsed("[1, 2]")}}),
	     "SetProperties refused: a value of type ai (a basic value or a byte string only)"},
	    {"SetProperties",
	     pairs_args(kStream, {brightness(), {"FocusWindow", g_variant_new_string(huge.c_str())}}),
	     "SetProperties refused: a text of 1048576 characters (at most 1023)"},
	    {"SetProperties",
	     pairs_args(kStream, {brightness(),
	                          {"FocusWindow", g_variant_new_string(std::string(1024, 'x').c_str())}}),
	     "SetProperties refused: a text of 1024 characters (at most 1023)"},
	    {"SetProperties",
	     pairs_args(kStream, {brightness(),
	                          {"FocusWindow", g_variant_new_bytestring(std::string(1024, 'x').c_str())}}),
	     "SetProperties refused: a text of 1025 characters (at most 1023)"},
	    {"GetProperties", names_args(kStream, "Brightness", 9),
	     "GetProperties refused: 9 names for the 8 properties of com.tovi.Test.Stream"},
	    {"GetProperties", names_args(kStream, huge, 1),
	     "GetProperties refused: a property name of 1048576 characters (at most 16)"},
	    {"GetProperties", names_args(std::string(1023, 'i').c_str(), "Brightness", 1),
	     "GetProperties refused: an interface name of 1023 characters (at most 255)"},
	    {"GetDefaultValues", names_args(kStream, "Brightness", 100000),
	     "GetDefaultValues refused: 100000 names for the 8 properties of com.tovi.Test.Stream"},
	    {"GetRanges", names_args(kStream, huge, 1),
	     "GetRanges refused: a property name of 1048576 characters (at most 16)"},
	    {"RestoreToDefaultValues", names_args(kStream, "Brightness", 9),
	     "RestoreToDefaultValues refused: 9 names for the 8 properties of com.tovi.Test.Stream"},
	    // The legacy interface has two properties.
	    {"GetRanges", names_args(kLegacy, "Exposure", 3),
	     "GetRanges refused: 3 names for the 2 properties of com.tovi.Test.Legacy"},
	};
	// Neither the default (a restore's) nor a value of the table's.
	ASSERT_EQ(0, param_set_int(3, 0, 42));
	flush();
	take_signals();
	log.clear();
	// The calls go together on the one client connection, whose calls the
	// daemon side serves in the order sent, and their answers are awaited
	// together: two minutes for all, since the 100000-pair call alone took
	// more than 20 s beside three busy loops a core. A front-end that leaves
	// them unanswered fails when that time is up, naming each call.
	const int all_answered_ms = 120000;
	std::vector<CallAnswer *> answers;
	for (auto &c : cases)
		answers.push_back(&send(kStream0, kProps, c.method, c.args, G_MAXINT));
	pump_until(
	    [&] { return std::all_of(answers.begin(), answers.end(), [](CallAnswer *a) { return a->in; }); },
	    all_answered_ms);
	flush();
	// One line for each call, whatever it carried, in the order of the calls.
	std::vector<std::string> lines;
	std::istringstream text(log.text());
	for (std::string line; std::getline(text, line);)
		lines.push_back(line);
	for (size_t i = 0; i < answers.size(); i++) {
		SCOPED_TRACE(cases[i].refusal);
		if (!answers[i]->in) {
			ADD_FAILURE() << "no answer within " << all_answered_ms << " ms";
		} else {
			EXPECT_EQ(nullptr, answers[i]->reply);
			EXPECT_EQ(bad_args + cases[i].refusal, answers[i]->error);
		}
		EXPECT_EQ("DBus API: " + cases[i].refusal, i < lines.size() ? lines[i] : "(no line)");
	}
	EXPECT_EQ(answers.size(), lines.size()) << log.text();
	// Nothing was done.
	EXPECT_EQ(42, stored(3));
	EXPECT_TRUE(take_signals().empty());

	// At the bounds the calls are served as ever: every pair is tried and
	// the first refusal answered.
	log.clear();
	std::string iris_before =
	    printed(call(kStream0, kProps, "GetProperties", names_args(kStream, "IrisApertureOpen", 1)));
	std::string error;
	GVariant *r =
	    call(kStream0, kProps, "SetProperties",
	         pairs_args(kStream, {{"FocusWindow", g_variant_new_string(std::string(1023, 'c').c_str())},
	                              {"IrisApertureOpen", g_variant_new_uint32(1)},
	                              {"Brightness", g_variant_new_int32(61)},
	                              {"Brightness", g_variant_new_int32(62)},
	                              {"Brightness", g_variant_new_int32(63)},
	                              {"Brightness", g_variant_new_int32(64)},
	                              {"Brightness", g_variant_new_int32(65)},
	                              {"Brightness", g_variant_new_int32(66)}}),
	         &error);
	EXPECT_EQ(nullptr, r);
	EXPECT_TRUE(contains(error, "given value invalid for property IrisApertureOpen")) << error;
	EXPECT_EQ(66, stored(3));
	EXPECT_EQ(std::string(1023, 'c'), read_text(98));
	EXPECT_EQ(iris_before, printed(call(kStream0, kProps, "GetProperties",
	                                    names_args(kStream, "IrisApertureOpen", 1))));
}

TEST_F(FrontEnd, HostileCallersGetErrorsAndTheDaemonGoesOn)
{
	start();
	struct {
		const char *path, *interface, *method;
		const char *args; // parsed, or null for none
		const char *error;
	} cases[] = {
	    {kStream0, kStream, "Echo", "(42,)", "org.freedesktop.DBus.Error.InvalidArgs"},
	    {kStream0, kStream, "Echo", nullptr, "org.freedesktop.DBus.Error.InvalidArgs"},
	    {kStream0, kStream, "Missing", nullptr, "org.freedesktop.DBus.Error.UnknownMethod"},
	    {kStream0, "com.tovi.Nope", "Echo", "('x',)", "org.freedesktop.DBus.Error.UnknownMethod"},
	    {kStream0, kStream, "NoReply", nullptr, "org.freedesktop.DBus.Error.Failed"},
	    {kStream0, "org.freedesktop.DBus.Properties", "Get", "('com.tovi.Nope', 'Brightness')",
	     "org.freedesktop.DBus.Error.InvalidArgs"},
	    {kStream0, "org.freedesktop.DBus.Properties", "Set", "('com.tovi.Test.Stream', 'StreamId', <1>)",
	     "org.freedesktop.DBus.Error.InvalidArgs"},
	    {"/com/tovi/ImageControl/9/9", kStream, "Echo", "('x',)", "org.freedesktop.DBus.Error."},
	};
	for (const auto &c : cases) {
		std::string error;
		GVariant *args = c.args ? g_variant_new_parsed(c.args) : nullptr;
		GVariant *r = call(c.path, c.interface, c.method, args, &error);
		if (c.error) {
			EXPECT_EQ(nullptr, r) << c.method;
			EXPECT_TRUE(contains(error, c.error)) << c.method << ": " << error;
		}
		if (r)
			g_variant_unref(r);
	}
	std::string big(1 << 20, 'y');
	std::string error;
	log.clear();
	EXPECT_EQ(nullptr,
	          call(kStream0, kProps, "SetProperties",
	               g_variant_new_parsed("('com.tovi.Test.Stream', [('FocusWindow', <%s>)])", big.c_str()),
	               &error));
	EXPECT_EQ(
	    "org.freedesktop.DBus.Error.InvalidArgs: SetProperties refused: a text of 1048576 characters "
	    "(at most 1023)",
	    error);
	// One log line for the call, without the text.
	EXPECT_EQ("DBus API: SetProperties refused: a text of 1048576 characters (at most 1023)\n",
	          log.text(DEBUG_WARNING));
	EXPECT_EQ("('hi', 0)", printed(call(kStream0, kStream, "Echo", g_variant_new("(s)", "hi"))));
	EXPECT_FALSE(contains(log.text(), "CRITICAL"));
}

// A call the daemon side has taken in but not yet served when its stream is
// removed is answered all the same, and by the daemon side: GDBus finds the
// object withdrawn and answers the remote error UnknownMethod, the name that
// GLib 2.74 gives a call on an object withdrawn before the call ran, whether
// GDBus had queued the call for the object (as here) or the call came after
// (it gives neither UnknownObject nor UnknownInterface for it); or, should
// the object still serve, the echo. A call left unanswered ends in a
// time-out of the client's own, which fails the test.
TEST_F(FrontEnd, CallsInFlightToARemovedStreamAreAnswered)
{
	start();
	// One small call, answered in milliseconds: half a minute is only for
	// a loaded machine, and a call never answered fails in it.
	const int echo_wait_ms = 30000;
	gint64 sent_at = g_get_monotonic_time();
	CallAnswer &echo = send(kStream0, kStream, "Echo", g_variant_new("(s)", "x"), echo_wait_ms);
	// The daemon side has taken the call in once a Ping sent after it on the
	// same connection has come back from the daemon side: GDBus answers a
	// Ping on its worker thread, which takes one connection's messages in
	// order. The daemon side's main loop has not run since.
	GError *ping_error = nullptr;
	GVariant *pong =
	    g_dbus_connection_call_sync(client, kService, "/", "org.freedesktop.DBus.Peer", "Ping", nullptr,
	                                nullptr, G_DBUS_CALL_FLAGS_NONE, echo_wait_ms, nullptr, &ping_error);
	EXPECT_NE(nullptr, pong) << "the daemon side did not answer a Ping: " << ping_error->message;
	if (pong)
		g_variant_unref(pong);
	g_clear_error(&ping_error);
	dbus_api_remove_stream(api, 0);
	// The answer, or the call's own time-out, comes in the main loop.
	while (!echo.in)
		g_main_context_iteration(nullptr, TRUE);
	if (echo.reply)
		EXPECT_EQ("('x', 0)", printed(g_variant_ref(echo.reply)));
	else
		EXPECT_THAT(echo.error, ::testing::StartsWith("org.freedesktop.DBus.Error.UnknownMethod: "))
		    << "the call was not answered by the daemon side but ended here after "
		    << (g_get_monotonic_time() - sent_at) / 1000 << " ms: " << echo.error;
	EXPECT_EQ("('hi', -1)", printed(call(kGlobal, kStream, "Echo", g_variant_new("(s)", "hi"))));
}

// Lets go of the test's hold on a closed connection, then waits until
// nothing holds it, 20 s at most (false then). GDBus lets go of it a moment
// after the close (its worker thread, and the loop's word of the close);
// until then it would hand it out as the shared one.
bool let_go(GDBusConnection *closed)
{
	GWeakRef ref;
	g_weak_ref_init(&ref, closed);
	g_object_unref(closed);
	gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
	bool gone = false;
	for (;;) {
		GObject *held = static_cast<GObject *>(g_weak_ref_get(&ref));
		if (!held) {
			gone = true;
			break;
		}
		g_object_unref(held);
		if (g_get_monotonic_time() > end)
			break;
		g_main_context_iteration(nullptr, FALSE);
		g_usleep(1000);
	}
	g_weak_ref_clear(&ref);
	return gone;
}

TEST_F(FrontEnd, AfterFreeNothingIsSent)
{
	start();
	// The client proxies hold the same connection.
	ASSERT_TRUE(dbus_proxy_wait_for_bus(30000));
	GDBusConnection *shared = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
	stop();
	EXPECT_TRUE(g_dbus_connection_is_closed(shared));
	// Nothing of the front-end holds the closed one.
	ASSERT_TRUE(let_go(shared)) << "the closed connection is still held 20 s after the stop";
	// The process's next connection is a new one.
	GDBusConnection *next = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
	ASSERT_NE(nullptr, next);
	EXPECT_FALSE(g_dbus_connection_is_closed(next));
	g_object_unref(next);
	take_signals();
	ASSERT_EQ(0, param_set_int(67, 0, 0));
	flush();
	EXPECT_TRUE(take_signals().empty());
}

// Whether a name has an owner, as the bus says to the client.
bool has_owner(GDBusConnection *client, const std::string &name)
{
	GVariant *reply = g_dbus_connection_call_sync(
	    client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
	    g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, bus_call_ms,
	    nullptr, nullptr);
	gboolean owned = TRUE;
	if (reply) {
		g_variant_get(reply, "(b)", &owned);
		g_variant_unref(reply);
	}
	return owned;
}

// The connection's socket is not writable: the bus has stopped taking what
// the connection sends.
bool socket_full(GDBusConnection *connection)
{
	GIOStream *stream = g_dbus_connection_get_stream(connection);
	if (!G_IS_SOCKET_CONNECTION(stream))
		return false;
	pollfd p = {g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream))), POLLOUT, 0};
	return poll(&p, 1, 0) == 0;
}

// The bus hangs while the front-end owns its names and has more to send than
// its socket holds: GDBus's write waits for the bus, and the front-end goes
// all the same, asking nothing of it. What it had queued waits for the bus
// for the stop's bound, which is what a hung bus costs the stop, and is then
// dropped with a word, once. The stop then ends, waiting on the bus no more,
// and once the main loop has run nothing holds the closed connection: the
// process's next connection is a new one.
//
// Two waits of the bound take twice it, whatever the load. One takes the
// bound, the close's wait for GDBus's worker thread and at most a second for
// the flush's answer: 3.1 s idle, up to 4.3 s beside three busy loops a core
// and a build, and once 6.1 s there. So a stop under twice the bound waited
// once; one that took longer says nothing, and the test tries again, three
// times in all. (The time the stop's thread slept would tell in one try,
// but /proc/thread-self/schedstat here counts some sleeps as waits for a
// CPU, at times a whole second of one: a stop planted to wait twice showed
// 3.6 s of sleep beside busy loops.) A stop that waits for the bus to run
// again ends only once it does, which the test puts a minute after it
// stopped it (the changes before the stop took up to 12 s of that on a
// loaded machine), whether the stop slept or spun meanwhile.
TEST_F(FrontEnd, AFreeWhileTheBusHangsWithAWriteHeldEndsAtOnce)
{
	const int tries = 3;
	const int hung_ms = 60000;
	std::vector<int64_t> stops;
	while ((int)stops.size() < tries && !HasFailure()) {
		SCOPED_TRACE("try " + std::to_string(stops.size() + 1));
		start();
		log.clear();
		GDBusConnection *shared = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
		const std::string unique = g_dbus_connection_get_unique_name(shared);
		{
			// The bus runs again however the test ends, and a free that
			// waits for it ends once it does, rather than hanging the test.
			const int64_t hung_since = g_get_monotonic_time();
			StoppedBus hung(hung_ms);
			ASSERT_TRUE(hung.stopped());
			// Each change is announced in five signals of a few hundred
			// bytes: some megabytes in all, where the socket holds a few
			// hundred kilobytes.
			for (int i = 0; i < 5000; i++) {
				ASSERT_EQ(0, param_set_int(67, 0, i & 1));
				drain();
			}
			ASSERT_TRUE(pump_until([&] { return socket_full(shared); }));
			const int64_t started = g_get_monotonic_time();
			stop();
			const int64_t ended = g_get_monotonic_time();
			hung.go_on();
			stops.push_back((ended - started) / 1000);
			EXPECT_GE(stops.back(), DBUS_API_STOP_FLUSH_MS);
			EXPECT_LT((ended - hung_since) / 1000, hung_ms)
			    << "the stop ended only once the bus ran again, after " << stops.back() << " ms";
		}
		EXPECT_EQ(1u, occurrences(log.text(DEBUG_WARNING),
		                          "DBus connection: the bus did not take what was queued within 3000 "
		                          "ms of the stop; the rest is dropped\n"))
		    << log.text();
		EXPECT_TRUE(g_dbus_connection_is_closed(shared));
		// The bus takes what the connection sent before it closed, then its
		// end: nothing of it reaches the next try or the tests after this
		// one, which get a connection of their own (GDBus would hand out
		// the closed one while anything holds it).
		EXPECT_TRUE(pump_until([&] { return !has_owner(client, unique); }));
		drain();
		take_signals();
		ASSERT_TRUE(let_go(shared)) << "the closed connection is still held 20 s after the stop";
		if (stops.back() < 2 * DBUS_API_STOP_FLUSH_MS)
			break;
	}
	if (HasFailure())
		return;
	RecordProperty("stop_ms", (int)stops.back());
	RecordProperty("tries", (int)stops.size());
	std::string all;
	for (int64_t ms : stops)
		all += " " + std::to_string(ms);
	EXPECT_LT(stops.back(), 2 * DBUS_API_STOP_FLUSH_MS)
	    << "each stop took as long as two waits of the bound for the bus or longer (ms):" << all;
}

// Dropping it takes GDBus's worker thread 1.5 s.
void slow_to_drop(gpointer)
{
	g_usleep(1500 * G_TIME_SPAN_MILLISECOND);
}

// GDBus answers the stop's flush once its worker has dropped what was still
// queued at the close, which beside busy loops took more than the second the
// stop waits for that answer (here a signal takes 1.5 s to drop). The main
// loop takes the late answer, and with it the flush's hold on the closed
// connection, which GDBus would otherwise hand out to the process's next
// front-end, closed.
TEST_F(FrontEnd, AFlushAnsweredAfterTheStopLetsGoOfTheConnection)
{
	start();
	GDBusConnection *shared = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
	{
		StoppedBus hung(60000);
		ASSERT_TRUE(hung.stopped());
		// Some megabytes of signals (as above), where the socket holds a
		// few hundred kilobytes: the rest waits in GDBus's queue.
		for (int i = 0; i < 5000; i++)
			ASSERT_EQ(0, param_set_int(67, 0, i & 1));
		ASSERT_TRUE(pump_until([&] { return socket_full(shared); }));
		// The body in its serialised form, which GDBus keeps with the
		// queued signal until it drops it.
		GVariant *body =
		    g_variant_new_from_data(G_VARIANT_TYPE("(s)"), "x", 2, TRUE, slow_to_drop, nullptr);
		ASSERT_EQ("('x',)", printed(g_variant_ref(body)));
		ASSERT_TRUE(
		    g_dbus_connection_emit_signal(shared, nullptr, kGlobal, kStream, "Slow", body, nullptr));
		stop();
	}
	EXPECT_TRUE(g_dbus_connection_is_closed(shared));
	EXPECT_TRUE(let_go(shared)) << "the closed connection is still held 20 s after the stop";
	take_signals();
}

// The Set calls that reached a connection, counted on GDBus's worker thread
// (which may still run the filter after it was removed), only ever written
// atomically.
std::atomic<int> sets_received;

GDBusMessage *count_sets(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer)
{
	if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
	    g_strcmp0(g_dbus_message_get_member(message), "Set") == 0)
		sets_received++;
	return message;
}

// The bus stops reading for a second at the stop, while the front-end has
// more queued than its socket holds, the answers of Sets it has just applied
// and their PropertiesChanged last: the stop waits for the bus within its
// bound, and every answer and every signal reaches the client.
TEST_F(FrontEnd, AFreeWhileTheBusIsSlowDeliversWhatItAnswered)
{
	start();
	GDBusConnection *shared = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
	take_signals();
	// The Sets reach the daemon side's connection and wait there, unserved
	// while this thread runs nothing of the main loop.
	const int sets = 40;
	sets_received.store(0);
	guint filter = g_dbus_connection_add_filter(shared, count_sets, nullptr, nullptr);
	for (int i = 1; i <= sets; i++)
		g_dbus_connection_call(client, kService, kStream0, "org.freedesktop.DBus.Properties", "Set",
		                       g_variant_new("(ssv)", kStream, "Brightness", g_variant_new_int32(i)),
		                       nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, CallAnswers::count,
		                       &answers);
	gint64 end = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
	while (sets_received < sets && g_get_monotonic_time() < end)
		g_usleep(1000);
	g_dbus_connection_remove_filter(shared, filter);
	ASSERT_EQ(sets, sets_received.load());

	// The bus runs again a second after the stop began, or when the test
	// ends, whichever comes first.
	StoppedBus slow(60000);
	ASSERT_TRUE(slow.stopped());
	// More than the socket holds (each change five signals of a few hundred
	// bytes), then as much again, with the Sets' answers behind it.
	int changes = 0;
	for (int i = 0; i < 20000 && !socket_full(shared); i++) {
		changes += stored(67) != (i & 1);
		ASSERT_EQ(0, param_set_int(67, 0, i & 1));
	}
	ASSERT_TRUE(socket_full(shared));
	for (int i = 0, more = changes; i < more; i++) {
		changes += stored(67) != (i & 1);
		ASSERT_EQ(0, param_set_int(67, 0, i & 1));
	}
	drain();
	ASSERT_EQ(sets, stored(3));

	std::thread resume([&] {
		g_usleep(G_TIME_SPAN_SECOND);
		slow.go_on();
	});
	int64_t started = g_get_monotonic_time();
	stop();
	int64_t stop_ms = (g_get_monotonic_time() - started) / 1000;
	resume.join();
	RecordProperty("stop_ms", (int)stop_ms);
	EXPECT_LT(stop_ms, DBUS_API_STOP_FLUSH_MS);
	EXPECT_FALSE(contains(log.text(), "dropped")) << log.text();
	g_object_unref(shared);

	// Four IsDay signals and one PropertiesChanged for each change of the
	// day flag, one PropertiesChanged for each Set, in the order made.
	std::vector<int32_t> brightness;
	size_t is_day = 0, day_changed = 0;
	auto tally = [&] {
		for (const BusSignal &x : take_signals()) {
			int value = 0;
			if (x.member == "IsDay")
				is_day++;
			else if (contains(x.args, "'IsDay'"))
				day_changed++;
			else if (sscanf(x.args.c_str(), "('com.tovi.Test.Stream', {'Brightness': <%d>}",
			                &value) == 1)
				brightness.push_back(value);
		}
		return answers.all() == sets && brightness.size() == (size_t)sets &&
		       day_changed == (size_t)changes;
	};
	EXPECT_TRUE(pump_until(tally, 60000));
	EXPECT_EQ(sets, answers.ok);
	EXPECT_EQ((std::map<std::string, int>{}), answers.errors);
	std::vector<int32_t> made;
	for (int i = 1; i <= sets; i++)
		made.push_back(i);
	EXPECT_EQ(made, brightness);
	EXPECT_EQ((size_t)changes, day_changed);
	EXPECT_EQ(4 * (size_t)changes, is_day);
}

// A bus connection closed under the daemon (its bus daemon gone) must not
// end it by a SIGTERM of GDBus's own, which the daemon would take for a stop
// asked from outside and end with success.
TEST_F(FrontEnd, ABusConnectionClosedUnderTheDaemonRaisesNoSigterm)
{
	start();
	testsupport::PrivateBus gone;
	auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
	                                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
	GDBusConnection *connection =
	    g_dbus_connection_new_for_address_sync(gone.address().c_str(), flags, nullptr, nullptr, nullptr);
	ASSERT_NE(nullptr, connection);
	// As GDBus makes the shared system-bus connection.
	g_dbus_connection_set_exit_on_close(connection, TRUE);
	// GDBus raises it on the thread that runs the closing, so it is counted
	// before the emission ends.
	static volatile sig_atomic_t terms;
	terms = 0;
	struct sigaction count = {}, before = {};
	count.sa_handler = [](int) { terms = terms + 1; };
	ASSERT_EQ(0, sigaction(SIGTERM, &count, &before));
	bool closed = false;
	g_signal_connect(connection, "closed",
	                 G_CALLBACK(+[](GDBusConnection *, gboolean, GError *, gpointer seen) {
		                 *static_cast<bool *>(seen) = true;
	                 }),
	                 &closed);
	ASSERT_EQ(0, kill(gone.pid(), SIGKILL));
	EXPECT_TRUE(pump_until([&] { return closed; }));
	drain();
	EXPECT_EQ(0, terms);
	sigaction(SIGTERM, &before, nullptr);
	g_object_unref(connection);
}

} // namespace

namespace
{

// Signatures, access flags and annotation order; a duplicate name once, no
// empty argument lists.
const char stream_xml[] =
    "<interface name=\"com.tovi.Test.Stream\">\n"
    "    <method name=\"Echo\">\n"
    "      <annotation name=\"org.freedesktop.DBus.Description\" value=\"Answers the text\"/>\n"
    "      <arg type=\"s\" name=\"text\" direction=\"in\"/>\n"
    "      <arg type=\"s\" name=\"reply\" direction=\"out\"/>\n"
    "      <arg type=\"i\" name=\"stream\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"NoReply\">\n"
    "      <arg type=\"i\" name=\"value\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <signal name=\"IsDay\">\n"
    "      <annotation name=\"org.freedesktop.DBus.Description\" value=\"Day or night\"/>\n"
    "      <arg type=\"i\" name=\"IsDay\"/>\n"
    "    </signal>\n"
    "    <property type=\"i\" name=\"Brightness\" access=\"readwrite\">\n"
    "      <annotation name=\"org.freedesktop.DBus.Description\" value=\"Image brightness\"/>\n"
    "    </property>\n"
    "    <property type=\"s\" name=\"Exposure\" access=\"readwrite\"/>\n"
    "    <property type=\"d\" name=\"IrisApertureOpen\" access=\"readwrite\">\n"
    "      <annotation name=\"org.freedesktop.DBus.Deprecated\" value=\"Use the iris\"/>\n"
    "    </property>\n"
    "    <property type=\"b\" name=\"SpotFocus\" access=\"readwrite\"/>\n"
    "    <property type=\"s\" name=\"FocusWindow\" access=\"readwrite\"/>\n"
    "    <property type=\"i\" name=\"StreamId\" access=\"read\"/>\n"
    "    <property type=\"i\" name=\"Broken\" access=\"read\"/>\n"
    "    <property type=\"i\" name=\"IsDay\" access=\"read\"/>\n"
    "  </interface>";

const char legacy_xml[] =
    "<interface name=\"com.tovi.Test.Legacy\">\n"
    "    <method name=\"OldCall\">\n"
    "      <annotation name=\"org.freedesktop.DBus.Description\" value=\"Does nothing\"/>\n"
    "      <annotation name=\"org.freedesktop.DBus.Deprecated\" value=\"Use Echo\"/>\n"
    "    </method>\n"
    "    <signal name=\"IsDay\">\n"
    "      <annotation name=\"org.freedesktop.DBus.Description\" value=\"Day or night\"/>\n"
    "      <arg type=\"i\" name=\"IsDay\"/>\n"
    "    </signal>\n"
    "    <property type=\"ay\" name=\"Exposure\" access=\"readwrite\"/>\n"
    "    <property type=\"ay\" name=\"FocusWindow\" access=\"write\"/>\n"
    "  </interface>";

// The XML of one interface as introspection shows it.
std::string interface_xml(const std::string &xml, const std::string &name)
{
	size_t start = xml.find("<interface name=\"" + name + "\">");
	if (start == std::string::npos)
		return "";
	size_t end = xml.find("</interface>", start);
	return xml.substr(start, end + strlen("</interface>") - start);
}

TEST_F(FrontEnd, IntrospectionShowsTheTables)
{
	start();
	GVariant *r = call(kStream0, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
	ASSERT_NE(nullptr, r);
	const char *xml = nullptr;
	g_variant_get(r, "(&s)", &xml);
	EXPECT_EQ(stream_xml, interface_xml(xml, "com.tovi.Test.Stream"));
	EXPECT_EQ(legacy_xml, interface_xml(xml, "com.tovi.Test.Legacy"));
	g_variant_unref(r);
}

} // namespace
