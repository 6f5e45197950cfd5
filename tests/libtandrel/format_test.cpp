// What the overlay daemon is told: property names, positions, font sizes,
// composed text, change arguments and property conversion.
#include "log_capture.h"
#include "overlay_format.h"
#include "overlay_record.h"
#include "pairs.h"
#include "tandrel.h"
#include "vs_host.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace
{

// Takes ownership of a string returned by the code under test, copies it and frees it, so each
// call site can compare and release in one expression; a null result becomes "<null>" instead of
// building a std::string from a null pointer, which would be undefined.
std::string takeString(char *s)
{
	std::string out = s ? s : "<null>";
	g_free(s);
	return out;
}

// The pairs of a parameter tuple whose first member is the dictionary.
std::vector<Pair> paramPairs(GVariant *params)
{
	// g_variant_get_child_value returns a new reference to child 0, so it is released once pairsOf
	// has produced the vector.
	GVariant *dict = g_variant_get_child_value(params, 0);
	std::vector<Pair> out = pairsOf(dict);
	g_variant_unref(dict);
	return out;
}

// Gives every test a host with one channel and that channel's legacy overlay object; TearDown
// fails the test when any critical message was captured while it ran.
class TandrelSettings : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		host_ = vs_host_new(1);
		// Channels are indexed from 0 here; lo_ is read from host_, and only host_ is released in
		// TearDown.
		lo_ = G_OBJECT(vs_host_get_legacy_overlay(host_, 0));
	}
	void TearDown() override
	{
		g_object_unref(host_);
		// gtest evaluates the streamed message only when the expectation fails, so front() is
		// never called on an empty list.
		EXPECT_TRUE(log_.criticals().empty()) << log_.criticals().front();
	}

	VsHost *host_ = nullptr;
	GObject *lo_ = nullptr;
	LogCapture log_;
};

TEST(TandrelPropertyMap, MapsEveryVideoServicePropertyToItsOverlayName)
{
	const std::pair<const char *, const char *> expected[] = {
	    {"date-enabled", "DateEnabled"},
	    {"date-format", "DateFormat"},
	    {"overlay-enabled", "OverlayEnabled"},
	    {"overlay-path", "OverlayPath"},
	    {"overlay-x", "OverlayX"},
	    {"overlay-y", "OverlayY"},
	    {"own-date-format", "OwnDateFormat"},
	    {"own-time-format", "OwnTimeFormat"},
	    {"own-date-format-enabled", "OwnDateFormatEnabled"},
	    {"own-time-format-enabled", "OwnTimeFormatEnabled"},
	    {"text-enabled", "TextEnabled"},
	    {"text", "Text"},
	    {"text-background-color", "TextBackgroundColor"},
	    {"text-color", "TextColor"},
	    {"time-enabled", "TimeEnabled"},
	    {"time-format", "TimeFormat"},
	    {"text-position", "TextPosition"},
	    {"time-resolution", "TimeResolution"},
	    {"text-size", "TextSize"},
	};

	buildPropertyMap();
	buildPropertyMap(); // a second build keeps the one map
	// The table holds 19 names; a second build that appended entries would double the count and
	// fail here.
	EXPECT_EQ(propertyMapSize(), G_N_ELEMENTS(expected));
	for (const auto &e : expected)
		EXPECT_STREQ(overlayPropertyName(e.first), e.second) << e.first;
	// "max-width" is a setting of the overlay object (the position tests set it) but has no daemon
	// name, so the lookup yields null.
	EXPECT_EQ(overlayPropertyName("max-width"), nullptr);

	destroyPropertyMap();
	// After destroy, even a name that was mapped is unknown, and the size drops to 0.
	EXPECT_EQ(overlayPropertyName("text"), nullptr);
	EXPECT_EQ(propertyMapSize(), 0u);
}

// One pixel position (x, y) inside an area of w by h pixels, and the "x,y" string the daemon
// should get, each coordinate with five decimals.
struct PositionCase {
	int x, y, w, h;
	const char *expected;
};

class TandrelPosition : public TandrelSettings, public ::testing::WithParamInterface<PositionCase>
{
};

// The table follows 2*x/w - 1 and 2*y/h - 1 with no clamping: 480 of 1920 gives 960/1920 - 1 =
// -0.5, 810 of 1080 gives 0.5, and 1280 of 640 gives 3.0; success must leave the error null.
TEST_P(TandrelPosition, MapsPixelsOntoTheUnitSquare)
{
	const PositionCase &c = GetParam();
	GError *error = nullptr;

	g_object_set(lo_, "overlay-x", c.x, "overlay-y", c.y, "max-width", c.w, "max-height", c.h, NULL);
	EXPECT_EQ(takeString(positionString(lo_, &error)), c.expected);
	EXPECT_EQ(error, nullptr);
}

// In the last case 2 * 1200000000 = 2400000000 exceeds INT_MAX (2147483647), so a doubling done in
// int would go negative; the expected 1.00000 holds only if the arithmetic is wider.
INSTANTIATE_TEST_SUITE_P(Table, TandrelPosition,
                         ::testing::Values(PositionCase{0, 0, 1920, 1080, "-1.00000,-1.00000"},
                                           PositionCase{960, 540, 1920, 1080, "0.00000,0.00000"},
                                           PositionCase{1920, 1080, 1920, 1080, "1.00000,1.00000"},
                                           PositionCase{480, 810, 1920, 1080, "-0.50000,0.50000"},
                                           PositionCase{1, 3, 3, 7, "-0.33333,-0.14286"},
                                           PositionCase{1280, 0, 640, 480, "3.00000,-1.00000"},
                                           // The smallest area there is.
                                           PositionCase{1, 0, 1, 1, "1.00000,-1.00000"},
                                           // Doubling must not wrap around to a negative coordinate.
                                           PositionCase{1200000000, 0, 1200000000, 1, "1.00000,-1.00000"}));

TEST_F(TandrelSettings, PositionRefusesAnEmptyArea)
{
	// A zero width, a zero height, both, or a negative width each count as an empty area.
	const int areas[][2] = {{0, 1080}, {1920, 0}, {0, 0}, {-1920, 1080}};

	for (const auto &a : areas) {
		// Reset each round, because a GError out-parameter must point at NULL before a call that
		// may set it.
		GError *error = nullptr;

		g_object_set(lo_, "overlay-x", 10, "overlay-y", 10, "max-width", a[0], "max-height", a[1],
		             NULL);
		// Failure returns null and sets TANDREL_ERROR_FAILED; the area is streamed so that a
		// failing round can be told apart.
		EXPECT_EQ(positionString(lo_, &error), nullptr) << a[0] << "x" << a[1];
		ASSERT_NE(error, nullptr);
		EXPECT_TRUE(g_error_matches(error, TANDREL_ERROR, TANDREL_ERROR_FAILED));
		g_error_free(error);
	}
}

// Only the exact lower-case names map; anything else, including "Small" and the empty string,
// falls back to medium, 32, with one warning per call.
TEST_F(TandrelSettings, FontSizeFromTextSize)
{
	const std::pair<const char *, const char *> table[] = {
	    {"small", "16"},
	    {"medium", "32"},
	    {"large", "48"},
	};
	for (const auto &t : table)
		EXPECT_STREQ(textSizeToFontSize(t.first), t.second) << t.first;
	EXPECT_TRUE(log_.at(G_LOG_LEVEL_WARNING).empty());

	for (const char *odd : {"huge", "Small", ""}) {
		// Cleared each round so that exactly one warning is expected per odd name.
		log_.clear();
		EXPECT_STREQ(textSizeToFontSize(odd), "32") << odd;
		EXPECT_EQ(log_.at(G_LOG_LEVEL_WARNING),
		          std::vector<std::string>{
		              "Invalid text size from video-service, defaulting to medium/32"});
	}
}

// One compose case: which switches are on, the host's date and time formats, the time resolution,
// optional own formats and the expected format line.
struct TextCase {
	const char *name;
	bool text, date, time;
	const char *dateFormat;
	const char *timeFormat;
	// In the table, 1 keeps whole seconds, while 0 and 2 both add %f.
	int resolution;
	const char *ownDate; // enables the own date format when set
	const char *ownTime;
	const char *expected;
};

class TandrelCompose : public TandrelSettings, public ::testing::WithParamInterface<TextCase>
{
};

TEST_P(TandrelCompose, BuildsTheTextLine)
{
	const TextCase &c = GetParam();

	// The switches live on the channel's overlay object and the formats on the host; composeText
	// reads both.
	g_object_set(lo_, "text", "Cam", "text-enabled", c.text, "date-enabled", c.date, "time-enabled",
	             c.time, NULL);
	// The enable flag of each own format follows whether the case gives one; an empty string is
	// passed when it does not.
	g_object_set(host_, "date-format", c.dateFormat, "time-format", c.timeFormat, "time-resolution",
	             c.resolution, "own-date-format-enabled", c.ownDate != nullptr, "own-date-format",
	             c.ownDate ? c.ownDate : "", "own-time-format-enabled", c.ownTime != nullptr,
	             "own-time-format", c.ownTime ? c.ownTime : "", NULL);
	EXPECT_EQ(takeString(composeText(lo_, G_OBJECT(host_))), c.expected);
	// No case warns, not even the time formats "", "120" and "1", which fall back to "%T"
	// silently; only exactly "12" selects the twelve-hour forms.
	EXPECT_TRUE(log_.at(G_LOG_LEVEL_WARNING).empty());
}

// Parts come in the order text, date, time, joined by one space, with disabled parts left out and
// no stray spaces ("%T" alone, "" when all are off). An own date or time format replaces its part
// whole, even under "12" with resolution 2. Each date format maps as a whole string: DD becomes %e
// in "weekday" but %d in "comma".
INSTANTIATE_TEST_SUITE_P(
    Table, TandrelCompose,
    ::testing::Values(
        TextCase{"all", true, true, true, "YYYY-MM-DD", "24", 1, nullptr, nullptr, "Cam %F %T"},
        TextCase{"timeOnly", false, false, true, "YYYY-MM-DD", "24", 1, nullptr, nullptr, "%T"},
        TextCase{"textTime", true, false, true, "YYYY-MM-DD", "24", 1, nullptr, nullptr, "Cam %T"},
        TextCase{"textDate", true, true, false, "YYYY-MM-DD", "24", 1, nullptr, nullptr, "Cam %F"},
        TextCase{"dateTime", false, true, true, "YYYY-MM-DD", "24", 1, nullptr, nullptr, "%F %T"},
        TextCase{"textOnly", true, false, false, "YYYY-MM-DD", "24", 1, nullptr, nullptr, "Cam"},
        TextCase{"nothing", false, false, false, "YYYY-MM-DD", "24", 1, nullptr, nullptr, ""},
        TextCase{"weekday", false, true, false, "Www Mmm DD YYYY", "24", 1, nullptr, nullptr, "%a %b %e %Y"},
        TextCase{"us", false, true, false, "MM/DD/YYYY", "24", 1, nullptr, nullptr, "%m/%d/%Y"},
        TextCase{"eu", false, true, false, "DD/MM/YYYY", "24", 1, nullptr, nullptr, "%d/%m/%Y"},
        TextCase{"dotted", false, true, false, "YYYY.MM.DD Www", "24", 1, nullptr, nullptr, "%Y.%m.%d %a"},
        TextCase{"comma", false, true, false, "Www.Mmm DD, YYYY", "24", 1, nullptr, nullptr, "%a.%b %d, %Y"},
        TextCase{"dayFirst", false, true, false, "Www.DD.MM.YYYY", "24", 1, nullptr, nullptr, "%a.%d.%m.%Y"},
        TextCase{"twelve", false, false, true, "YYYY-MM-DD", "12", 1, nullptr, nullptr, "%r"},
        TextCase{"twelveFine", false, false, true, "YYYY-MM-DD", "12", 2, nullptr, nullptr, "%I:%M:%S.%f %p"},
        TextCase{"twentyFourFine", false, false, true, "YYYY-MM-DD", "24", 0, nullptr, nullptr, "%T.%f"},
        TextCase{"otherFormat", false, false, true, "YYYY-MM-DD", "", 1, nullptr, nullptr, "%T"},
        TextCase{"twelveAndMore", false, false, true, "YYYY-MM-DD", "120", 1, nullptr, nullptr, "%T"},
        TextCase{"twelveShort", false, false, true, "YYYY-MM-DD", "1", 1, nullptr, nullptr, "%T"},
        TextCase{"ownDate", true, true, true, "YYYY-MM-DD", "24", 1, "%d.%m.", nullptr, "Cam %d.%m. %T"},
        TextCase{"ownTime", false, true, true, "YYYY-MM-DD", "12", 2, nullptr, "%H h", "%F %H h"}),
    [](const ::testing::TestParamInfo<TextCase> &i) { return std::string(i.param.name); });

TEST_F(TandrelSettings, ComposeLeavesOutAnUnknownDateFormat)
{
	g_object_set(lo_, "text", "Cam", "text-enabled", TRUE, "date-enabled", TRUE, "time-enabled", TRUE,
	             NULL);
	// A date format outside the known set is dropped from the line instead of failing the compose,
	// and the warning quotes it.
	g_object_set(host_, "date-format", "DD-MM-YY", NULL);
	EXPECT_EQ(takeString(composeText(lo_, G_OBJECT(host_))), "Cam %T");
	EXPECT_EQ(log_.at(G_LOG_LEVEL_WARNING), std::vector<std::string>{"Invalid date format 'DD-MM-YY'"});

	// The unknown format stays set; the later composes show that the remaining parts still join
	// correctly around the missing date.
	g_object_set(lo_, "text-enabled", FALSE, NULL);
	EXPECT_EQ(takeString(composeText(lo_, G_OBJECT(host_))), "%T");
	g_object_set(lo_, "time-enabled", FALSE, NULL);
	EXPECT_EQ(takeString(composeText(lo_, G_OBJECT(host_))), "");
}

// Only booleans and strings convert: booleans become "true" or "false", strings pass unchanged,
// and anything else, such as an int32, yields null with a warning.
TEST_F(TandrelSettings, VariantToString)
{
	// ref_sink takes the floating references, so the unrefs at the end balance them.
	GVariant *t = g_variant_ref_sink(g_variant_new_boolean(TRUE));
	GVariant *f = g_variant_ref_sink(g_variant_new_boolean(FALSE));
	GVariant *s = g_variant_ref_sink(g_variant_new_string("blue"));
	GVariant *i = g_variant_ref_sink(g_variant_new_int32(5));

	EXPECT_EQ(takeString(variantToString(t)), "true");
	EXPECT_EQ(takeString(variantToString(f)), "false");
	EXPECT_EQ(takeString(variantToString(s)), "blue");
	EXPECT_TRUE(log_.at(G_LOG_LEVEL_WARNING).empty());
	EXPECT_EQ(variantToString(i), nullptr);
	EXPECT_EQ(log_.at(G_LOG_LEVEL_WARNING), std::vector<std::string>{"variant is of unknown type"});
	for (GVariant *v : {t, f, s, i})
		g_variant_unref(v);
}

// A host whose properties have other types than the stand-in's.
struct OddHost {
	// The GObject instance must come first, so that the pointer casts in the getter and in
	// G_OBJECT are valid.
	GObject parent;
	// The fields answer to names the plug-in knows, but with types other than those on the host:
	// uint, uint64, double and int64.
	guint x;
	guint64 resolution;
	gdouble size;
	gint64 y;
};
struct OddHostClass {
	GObjectClass parent;
};
// Declares odd_host_get_type and expects odd_host_class_init and odd_host_init, which are defined
// below.
G_DEFINE_TYPE(OddHost, odd_host, G_TYPE_OBJECT)

void odd_host_get(GObject *obj, guint id, GValue *v, GParamSpec *)
{
	OddHost *self = reinterpret_cast<OddHost *>(obj);
	// The ids follow the installation order in odd_host_class_init: 1 is overlay-x, 2 is
	// time-resolution, 3 is text-size, and every other id, here only 4, is overlay-y.
	if (id == 1)
		g_value_set_uint(v, self->x);
	else if (id == 2)
		g_value_set_uint64(v, self->resolution);
	else if (id == 3)
		g_value_set_double(v, self->size);
	else
		g_value_set_int64(v, self->y);
}

void odd_host_class_init(OddHostClass *klass)
{
	GObjectClass *oc = G_OBJECT_CLASS(klass);
	// Readable only, because these properties are read and never set.
	const GParamFlags ro = G_PARAM_READABLE;

	oc->get_property = odd_host_get;
	g_object_class_install_property(oc, 1,
	                                g_param_spec_uint("overlay-x", NULL, NULL, 0, G_MAXUINT, 0, ro));
	g_object_class_install_property(
	    oc, 2, g_param_spec_uint64("time-resolution", NULL, NULL, 0, G_MAXUINT64, 0, ro));
	g_object_class_install_property(oc, 3, g_param_spec_double("text-size", NULL, NULL, 0, 100, 0, ro));
	g_object_class_install_property(
	    oc, 4, g_param_spec_int64("overlay-y", NULL, NULL, G_MININT64, G_MAXINT64, 0, ro));
}

void odd_host_init(OddHost *self)
{
	self->x = 640;
	// 2^40 = 1099511627776 does not fit in 32 bits, so the conversion keeps it as "t" (uint64)
	// rather than "i".
	self->resolution = 1ull << 40;
	// 1.5 reaches the daemon as the string '1.500000'.
	self->size = 1.5;
	// A negative int64 that fits in 32 bits comes back as "i" with the value -7.
	self->y = -7;
}

// The conversion follows the GLib type of the property: gboolean to "b"; int, uint and int64 to
// "i"; uint64 to "t"; string to "s"; and double to "s" with six decimals.
TEST_F(TandrelSettings, ReadsAChangedPropertyAsItsOverlayValue)
{
	struct Case {
		GObject *obj;
		const char *property;
		const char *name;
		const char *type;
		const char *printed;
	};
	g_object_set(lo_, "text-enabled", TRUE, "overlay-x", 320, "text-color", "red", NULL);
	GObject *odd = G_OBJECT(g_object_new(odd_host_get_type(), NULL));
	const Case cases[] = {
	    {lo_, "text-enabled", "TextEnabled", "b", "true"},
	    {lo_, "overlay-x", "OverlayX", "i", "320"},
	    {lo_, "text-color", "TextColor", "s", "'red'"},
	    {G_OBJECT(host_), "time-resolution", "TimeResolution", "i", "1"},
	    {odd, "overlay-x", "OverlayX", "i", "640"},
	    {odd, "time-resolution", "TimeResolution", "t", "1099511627776"},
	    {odd, "text-size", "TextSize", "s", "'1.500000'"},
	    // the widest type below the unsigned 64-bit one is still an integer
	    {odd, "overlay-y", "OverlayY", "i", "-7"},
	};

	// Names come from the map, so it is built before any lookup and destroyed at the end, leaving
	// it empty as the first test expects.
	buildPropertyMap();
	for (const Case &c : cases) {
		const char *name = nullptr;
		GVariant *value = nullptr;

		// ASSERT stops the loop at the first failure, since name and value would be unset for the
		// checks after it.
		ASSERT_TRUE(getOverlayProperty(c.obj, c.property, &name, &value)) << c.property;
		EXPECT_STREQ(name, c.name);
		EXPECT_STREQ(g_variant_get_type_string(value), c.type) << c.property;
		EXPECT_EQ(takeString(g_variant_print(value, FALSE)), c.printed) << c.property;
		g_variant_unref(value);
	}
	EXPECT_TRUE(log_.at(G_LOG_LEVEL_WARNING).empty());

	const char *name = nullptr;
	GVariant *value = nullptr;
	// A property without a daemon name makes the call return false and warn.
	EXPECT_FALSE(getOverlayProperty(lo_, "max-width", &name, &value));
	EXPECT_EQ(log_.at(G_LOG_LEVEL_WARNING), std::vector<std::string>{"tandrel:failed to get dbus name"});
	g_object_unref(odd);
	destroyPropertyMap();
}

// Adds a text-overlay record for camera 2 whose object has the text "Cam" with text and time on,
// so any composed line is "Cam %T".
class TandrelParams : public TandrelSettings
{
      protected:
	void SetUp() override
	{
		TandrelSettings::SetUp();
		g_object_set(lo_, "text", "Cam", "text-enabled", TRUE, "time-enabled", TRUE, NULL);
		record_ = overlayRecordNew(OVERLAY_TEXT, 2, lo_, G_OBJECT(host_));
	}
	void TearDown() override
	{
		// The record is released before the base TearDown drops the host it was made with.
		overlayRecordUnref(record_);
		TandrelSettings::TearDown();
	}
	OverlayRecord *record_ = nullptr;
};

TEST_F(TandrelParams, OneChangeIsOnePair)
{
	const struct {
		const char *property;
		Pair sent;
	} table[] = {
	    {"DateEnabled", {"Text", "Cam %T"}},   {"Text", {"Text", "Cam %T"}},
	    {"TextEnabled", {"Text", "Cam %T"}},   {"TimeEnabled", {"Text", "Cam %T"}},
	    {"TextSize", {"FontSize", "v"}},       {"TextBackgroundColor", {"TextBGColor", "v"}},
	    {"TextPosition", {"Position", "v"}},   {"OverlayX", {"Position", "v"}},
	    {"OverlayY", {"Position", "v"}},       {"TextColor", {"TextColor", "v"}},
	    {"OverlayPath", {"OverlayPath", "v"}},
	};

	// The camera number is kept as the string the daemon receives.
	EXPECT_STREQ(record_->camera, "2");
	for (const auto &t : table) {
		// The value "v" is passed as given. The switches and Text ignore it and send the line
		// composed from the object; the other keys send it under the daemon's name, even TextSize
		// without the small/medium/large lookup, and three settings share Position.
		GVariant *params = buildParams(record_, t.property, "v", nullptr);

		ASSERT_NE(params, nullptr) << t.property;
		// Takes hold of the result before inspecting it; it is released at the end of the round.
		g_variant_ref_sink(params);
		EXPECT_STREQ(g_variant_get_type_string(params), "(a{ss})");
		EXPECT_EQ(paramPairs(params), std::vector<Pair>{t.sent}) << t.property;
		g_variant_unref(params);
	}
}

// Settings with no daemon key for a text overlay, and an unknown name, fail with
// TANDREL_ERROR_NO_PARAMETER and a message ending in the property name.
TEST_F(TandrelParams, ChangesWithoutAnOverlayKeyFail)
{
	for (const char *property : {"DateFormat", "TimeResolution", "OverlayEnabled", "Bogus"}) {
		GError *error = nullptr;

		EXPECT_EQ(buildParams(record_, property, "v", &error), nullptr);
		ASSERT_NE(error, nullptr);
		EXPECT_TRUE(g_error_matches(error, TANDREL_ERROR, TANDREL_ERROR_NO_PARAMETER));
		EXPECT_EQ(std::string(error->message),
		          std::string("Failed to create_parameter for property ") + property);
		g_error_free(error);
	}
}

// Before any create succeeded there is no overlay to talk to: these fail
// without reaching the bus (there is none in this program).
TEST_F(TandrelParams, ChangesOfAMissingOverlayFail)
{
	GError *error = nullptr;

	// No create has run for record_, so the change fails with a message naming the kind and the
	// camera.
	EXPECT_FALSE(setTextProperty(record_, "TextColor", "red", &error));
	ASSERT_NE(error, nullptr);
	EXPECT_STREQ(error->message, "No text overlay of camera 2 to change");
	g_clear_error(&error);

	// A second record, an image one for camera 1, built on the same overlay object.
	OverlayRecord *image = overlayRecordNew(OVERLAY_IMAGE, 1, lo_, G_OBJECT(host_));
	GVariant *x = g_variant_ref_sink(g_variant_new_int32(3));
	EXPECT_FALSE(setImageProperty(image, "OverlayX", x, &error));
	ASSERT_NE(error, nullptr);
	EXPECT_STREQ(error->message, "No image overlay of camera 1 to change");
	g_clear_error(&error);

	// A key that images do not take fails with NO_PARAMETER although no overlay exists, so the key
	// is checked before the overlay.
	EXPECT_FALSE(setImageProperty(image, "TextColor", x, &error));
	EXPECT_TRUE(g_error_matches(error, TANDREL_ERROR, TANDREL_ERROR_NO_PARAMETER));
	g_clear_error(&error);

	// OverlayPath with an int32 value fails with FAILED and the variantToString warning, so the
	// conversion also comes before the missing overlay is noticed.
	EXPECT_FALSE(setImageProperty(image, "OverlayPath", x, &error));
	EXPECT_TRUE(g_error_matches(error, TANDREL_ERROR, TANDREL_ERROR_FAILED));
	EXPECT_EQ(log_.at(G_LOG_LEVEL_WARNING), std::vector<std::string>{"variant is of unknown type"});
	g_clear_error(&error);

	// Nothing exists, so there is nothing to remove: not a failure.
	EXPECT_TRUE(removeOverlay(image, &error));
	// Success leaves the error untouched.
	EXPECT_EQ(error, nullptr);
	g_variant_unref(x);
	overlayRecordUnref(image);
}

} // namespace
