// User settings against a small parameter map, in a temporary root.
#include <gtest/gtest.h>

#include <glib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/daemon.h"
#include "core/flash_retry.h"
#include "core/flash_writer.h"
#include "core/param_db.h"
#include "core/param_map.h"
#include "core/prodconf.h"
#include "core/stream_map.h"
#include "flash_clock.h"
#include "flush_gate.h"
#include "log_capture.h"
#include "main_loop_pump.h"
#include "persist_fault.h"

namespace
{

// Each name list ends in a null entry, and a value's position in it is the integer stored for it:
// Exposure=hold reads back as 1 and Exposure=flickerfree50 as 2, as the apply and legacy cases
// expect.
const char *const exposure_names[] = {"auto", "hold", "flickerfree50", nullptr};
const char *const bool_names[] = {"false", "true", nullptr};
const char *const window_names[] = {"include", "exclude", "disabled", nullptr};

// The group shared by the five rows of the window; the legacy window cases build their section
// headers and expected messages from it, so changing it changes what those tests look for.
#define WINDOW_GROUP "ImageSource.I0.Sensor.CustomExposureWindow.C0"

// clang-format off
const struct param_def test_map[] = {
	{1, "VistradPause", "VistradPause", "VistradPause", PARAM_TYPE_INT, false, nullptr, nullptr, 0, 1, 0, nullptr, false},
	{3, "Brightness", "ImageSource.I0.Sensor", "Brightness", PARAM_TYPE_INT, false, nullptr, nullptr, 0, 100, 50, nullptr, true},
	{12, "Exposure", "ImageSource.I0.Sensor", "Exposure", PARAM_TYPE_ENUM, false, nullptr, exposure_names, 0, 2, 0, nullptr, true},
	{39, "CaptureMode", "ImageSource.I0.Sensor", "CaptureMode", PARAM_TYPE_INT, true, nullptr, nullptr, 1, 6, 1, nullptr, true},
	{48, "CustomExposureWindow.C0.Left", WINDOW_GROUP, "Left", PARAM_TYPE_INT, false, nullptr, nullptr, 0, 9999, 2499, nullptr, true},
	{49, "CustomExposureWindow.C0.Right", WINDOW_GROUP, "Right", PARAM_TYPE_INT, false, nullptr, nullptr, 0, 9999, 7497, nullptr, true},
	{50, "CustomExposureWindow.C0.Top", WINDOW_GROUP, "Top", PARAM_TYPE_INT, false, nullptr, nullptr, 0, 9999, 2499, nullptr, true},
	{51, "CustomExposureWindow.C0.Bottom", WINDOW_GROUP, "Bottom", PARAM_TYPE_INT, false, nullptr, nullptr, 0, 9999, 7497, nullptr, true},
	{52, "CustomExposureWindow.C0.WindowType", WINDOW_GROUP, "WindowType", PARAM_TYPE_ENUM, false, nullptr, window_names, 0, 2, 2, nullptr, true},
	{79, "IrisApertureOpen", "ImageSource.I0.Imaging", "IrisApertureOpen", PARAM_TYPE_FIX, false, nullptr, nullptr, 0, 1638400, 29491, nullptr, true},
	{123, "AntialiasingEnabled", "ImageSource", "AntialiasingEnabled", PARAM_TYPE_BOOL, false, nullptr, bool_names, 0, 1, 0, nullptr, true},
	{164, "CameraName", "ImageSource.I0", "Name", PARAM_TYPE_STRING, false, nullptr, nullptr, 0, 0, 0, "Camera", true},
	{0, nullptr, nullptr, nullptr, 0, false, nullptr, nullptr, 0, 0, 0, nullptr, false},
};
// clang-format on

enum : uint32_t {
	// Each value is the first field of a row in the table, so these names stand for the rows' ids
	// in the calls below. The table ends in an all-null row, and only VistradPause has its last
	// field false; the backup test shows that parameter is not written.
	pause_id = 1,
	brightness = 3,
	exposure = 12,
	capture_mode = 39,
	left = 48,
	right = 49,
	window_type = 52,
	iris = 79,
	antialiasing = 123,
	camera_name = 164,
};

// Each test gets its own temporary root holding the settings folder and the older files, a
// parameter database built from the table, a capture of the log, and writes that fail only while a
// test sets the fault counters.
class Config : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// A fresh folder for every test, so files left by one test cannot be read by the next;
		// TearDown removes it with rm -rf.
		root = g_dir_make_tmp("vistrad-config-XXXXXX", nullptr);
		ASSERT_NE(nullptr, root);
		// Every path below, the key file and the older files alike, is resolved under this root:
		// the tests check /etc/vistrad/vistrad.conf by joining it to root.
		setenv("VISTRAD_ROOT", root, 1);
		make_dir("/etc/vistrad");
		// The fault counters outlive a test, so one that failed while a fault was set must not
		// make the next test's writes fail.
		persist_fault::fail_write = 0;
		persist_fault::fail_fsync = 0;
		// Retries at once unless a test times them.
		flash_retry_set_backoff(0, 0);
		// A zeroed product configuration with use_stream off, which makes the legacy readers map
		// groups to stream -1 unless a test turns it on.
		conf = g_new0(prodconf, 1);
		context.conf = conf;
		// The camera's stream list holds only -1; tests that need the product's streams swap the
		// list in and put this one back before TearDown frees it.
		context.streams = g_list_append(nullptr, GINT_TO_POINTER(-1));
		param_map_use_table(test_map);
		fresh_db();
		// Nothing carried over from an earlier test's file.
		GKeyFile *empty = g_key_file_new();
		config_apply_keyfile(empty, test_map);
		g_key_file_free(empty);
	}
	void TearDown() override
	{
		persist_fault::fail_write = 0;
		persist_fault::fail_fsync = 0;
		config_free();
		// Sets the back-off back to the library's bounds, which SetUp had set to zero, so the
		// setting does not carry into other test binaries or suites.
		flash_retry_set_backoff(FLASH_RETRY_FIRST_MS, FLASH_RETRY_LONGEST_MS);
		param_db_free();
		param_map_free();
		param_map_use_table(nullptr);
		stream_map_free();
		g_list_free(context.streams);
		g_free(conf);
		std::string cmd = std::string("rm -rf '") + root + "'";
		EXPECT_EQ(0, system(cmd.c_str()));
		unsetenv("VISTRAD_ROOT");
		g_free(root);
	}

	// A database as the daemon has it before the configuration: every
	// parameter on its default, nothing left to save.
	void fresh_db()
	{
		// Frees and rebuilds the database from the table; the legacy and apply cases call this
		// between rows so that a row's expected default is not a value left by the row before it.
		param_db_free();
		param_map_init();
		param_db_init();
		// Sets every parameter to its default before the changes are cleared, so a later get of an
		// untouched parameter sees the table's default, 50 for Brightness.
		config_reset_unset_params(nullptr);
		param_clear_changes();
		param_set_save_pending(0);
		log.clear();
	}

	// A round's save, with the file on flash (or its failure told) once it
	// returns.
	void save()
	{
		// The writer works on its own; without the settle the file could still hold the old text
		// when the test reads it, and a failure's log line could come after the check.
		config_save_if_pending();
		ASSERT_TRUE(flash_writers_settle(30000));
	}
	int load()
	{
		// Loading can also write, as when an older import or a damaged file leads to a save, so
		// this waits for those writes before the result is returned.
		int r = config_load(&context);
		EXPECT_TRUE(flash_writers_settle(30000));
		return r;
	}

	std::string path(const std::string &rel) const
	{
		return std::string(root) + rel;
	}
	void make_dir(const std::string &rel) const
	{
		g_mkdir_with_parents(path(rel).c_str(), 0755);
	}
	void write(const std::string &rel, const std::string &text) const
	{
		std::string full = path(rel);
		// Creates the parent folders first, so a test can write an older file under /etc/sysconfig
		// or /etc/dynamic without making the folder itself.
		g_mkdir_with_parents(std::string(full, 0, full.rfind('/')).c_str(), 0755);
		ASSERT_TRUE(g_file_set_contents(full.c_str(), text.data(), (gssize)text.size(), nullptr));
	}
	bool exists(const std::string &rel) const
	{
		return g_file_test(path(rel).c_str(), G_FILE_TEST_EXISTS);
	}
	std::string read(const std::string &rel) const
	{
		gchar *text = nullptr;
		gsize length = 0;
		// A missing or unreadable file reads as "(missing)", which the damaged cases use as the
		// expected text when no save happens.
		if (!g_file_get_contents(path(rel).c_str(), &text, &length, nullptr))
			return "(missing)";
		std::string s(text, length);
		g_free(text);
		return s;
	}
	int32_t get(uint32_t id, int32_t stream_id = -1)
	{
		// INT32_MIN stays when the get fails, so a failure shows both as the EXPECT on the return
		// code and as a value no row expects.
		int32_t v = INT32_MIN;
		EXPECT_EQ(0, param_get_int(id, stream_id, &v));
		return v;
	}
	std::string text(uint32_t id, int32_t stream_id = -1)
	{
		char *t = nullptr;
		EXPECT_EQ(0, param_get_string(id, stream_id, &t, nullptr));
		// A null string reads as "(null)", so a missing name compares unequal to every expected
		// text instead of crashing the std::string constructor.
		std::string s = t ? t : "(null)";
		g_free(t);
		return s;
	}
	size_t count(const std::string &needle)
	{
		// Counts in everything captured since the last clear; fresh_db clears the capture, so
		// counts only cover the current row.
		return occurrences(log.text(), needle);
	}

	char *root = nullptr;
	prodconf *conf = nullptr;
	daemon_context context = {};
	LogCapture log;
};

// The expected output of the backup test: groups in the order STREAM_ALL then StreamID256, keys in
// table order, each preceded by a comment giving the group, name and id. Exposure is missing from
// StreamID256 because that stream was reset, and VistradPause is missing because it is not saved.
const char golden[] = "[STREAM_ALL]\n"
                      "#ImageSource.I0.Sensor.Brightness, id = 3\n"
                      "Brightness=70\n"
                      "#ImageSource.I0.Sensor.Exposure, id = 12\n"
                      "Exposure=flickerfree50\n"
                      "#ImageSource.I0.Imaging.IrisApertureOpen, id = 79\n"
                      "IrisApertureOpen=1.5\n"
                      "#ImageSource.AntialiasingEnabled, id = 123\n"
                      "AntialiasingEnabled=true\n"
                      "#ImageSource.I0.Name, id = 164\n"
                      "CameraName=Front door\n"
                      "\n"
                      "[StreamID256]\n"
                      "#ImageSource.I0.Sensor.Brightness, id = 3\n"
                      "Brightness=20\n";

TEST_F(Config, BackupWritesEachSavedTypeWithItsComment)
{
	param_set_int(brightness, -1, 70);
	param_set_int(brightness, 256, 20);
	param_set_int(exposure, -1, 2);
	// Fixed-point input: 24576 is written as 1.5 and the later test writes 16384 as 1, so 16384 is
	// one unit.
	param_set_fix(iris, -1, 24576);
	param_set_int(antialiasing, -1, 1);
	param_set_string(camera_name, -1, "Front door");
	param_set_int(pause_id, -1, 1); // not a saved parameter
	// A stream whose value came from the default is left out.
	param_reset(exposure, 256);

	GKeyFile *backup = config_backup(test_map);
	ASSERT_EQ(0, config_write_keyfile(backup, nullptr));
	g_key_file_free(backup);
	EXPECT_EQ(golden, read("/etc/vistrad/vistrad.conf"));

	// A value that cannot be read (the global one was never set) is left
	// out, not written as garbage.
	param_db_free();
	param_db_init();
	param_set_int(brightness, 256, 20);
	backup = config_backup(test_map);
	gchar *text = g_key_file_to_data(backup, nullptr, nullptr);
	EXPECT_STREQ("[StreamID256]\n#ImageSource.I0.Sensor.Brightness, id = 3\nBrightness=20\n", text);
	g_free(text);
	g_key_file_free(backup);
	EXPECT_NE(std::string::npos,
	          log.text().find("config_backup: could not get param Brightness for stream_id -1\n"));
}

TEST_F(Config, SavedValuesOfEachTypeSurviveARestart)
{
	param_set_int(brightness, -1, 70);
	param_set_int(brightness, 256, 20);
	param_set_int(exposure, 0, 1);
	param_set_int(antialiasing, -1, 1);
	// Quotes, a backslash, an equals sign and a hash are all in one value, so the key file's
	// escaping must round-trip each of them for the comparison after the reload to hold.
	param_set_string(camera_name, -1, "Hall = \"A\" \\ # 1");
	param_set_int(window_type, -1, 0);
	// Any set of a saved parameter raises the pending flag; save() must lower it, since a raised
	// flag would make every later round write again.
	ASSERT_EQ(1, param_get_save_pending());
	save();
	EXPECT_EQ(0, param_get_save_pending());

	fresh_db();
	EXPECT_EQ(1, config_load(&context));
	EXPECT_EQ(70, get(brightness));
	EXPECT_EQ(20, get(brightness, 256));
	EXPECT_EQ(1, get(exposure, 0));
	// Only stream 0 was set, so the global Exposure keeps its default of 0 after the reload.
	EXPECT_EQ(0, get(exposure));
	EXPECT_EQ(1, get(antialiasing));
	EXPECT_EQ("Hall = \"A\" \\ # 1", text(camera_name));
	EXPECT_EQ(0, get(window_type));
	// An empty log means none of these values was skipped or changed on the way back in.
	EXPECT_EQ("", log.text());
}

struct ApplyCase {
	const char *group;
	const char *line;
	uint32_t id;
	int32_t stream_id;
	// When a row's line is rejected, the expected value is the table's default, for example 50 for
	// Brightness=101, whose range in the table is 0 to 100.
	int32_t expected; // the default when the line is skipped
	const char *message;
};

TEST_F(Config, ApplyStoresGoodValuesAndNamesWhatItSkips)
{
	// Group names decide the stream: STREAM_ALL and StreamID-1 both mean -1, StreamID256 means
	// 256. Any other name, including StreamID with no number, a number too large for the type, or
	// -2, is reported once and kept as it is rather than applied.
	const ApplyCase cases[] = {
	    {"STREAM_ALL", "Brightness=70", brightness, -1, 70, ""},
	    {"StreamID256", "Brightness=20", brightness, 256, 20, ""},
	    {"StreamID0", "Exposure=hold", exposure, 0, 1, ""},
	    {"StreamID-1", "Brightness=71", brightness, -1, 71, ""},
	    {"STREAM_ALL", "AntialiasingEnabled=true", antialiasing, -1, 1, ""},
	    {"STREAM_ALL", "Brightness=101", brightness, -1, 50,
	     "config: skipping invalid value \"101\" of Brightness in group STREAM_ALL\n"},
	    {"STREAM_ALL", "Brightness=7x", brightness, -1, 50,
	     "config: skipping invalid value \"7x\" of Brightness in group STREAM_ALL\n"},
	    {"STREAM_ALL", "Exposure=sometimes", exposure, -1, 0,
	     "config: skipping invalid value \"sometimes\" of Exposure in group STREAM_ALL\n"},
	    {"STREAM_ALL", "AntialiasingEnabled=maybe", antialiasing, -1, 0,
	     "config: skipping invalid value \"maybe\" of AntialiasingEnabled in group STREAM_ALL\n"},
	    {"STREAM_ALL", "IrisApertureOpen=1.5", iris, -1, 29491, "Unknown parameter type 3\n"},
	    {"STREAM_ALL", "Contrast=3", brightness, -1, 50,
	     "config: no param_map exists for name Contrast\n"},
	    {"StreamIDx", "Brightness=10", brightness, 0, 50,
	     "config: group StreamIDx names no stream, kept as it is\n"},
	    {"StreamID", "Brightness=10", brightness, 0, 50,
	     "config: group StreamID names no stream, kept as it is\n"},
	    {"StreamID99999999999", "Brightness=10", brightness, -1, 50,
	     "config: group StreamID99999999999 names no stream, kept as it is\n"},
	    {"StreamID-2", "Brightness=10", brightness, -1, 50,
	     "config: group StreamID-2 names no stream, kept as it is\n"},
	    {"Foo", "Brightness=10", brightness, -1, 50,
	     "config: group Foo names no stream, kept as it is\n"},
	};
	for (const ApplyCase &c : cases) {
		SCOPED_TRACE(std::string(c.group) + " " + c.line);
		fresh_db();
		// Each row is a one-line file under its own group, parsed by GLib first; the ASSERT
		// ensures a failure below comes from applying the values and not from parsing.
		std::string file = std::string("[") + c.group + "]\n" + c.line + "\n";
		GKeyFile *key_file = g_key_file_new();
		ASSERT_TRUE(
		    g_key_file_load_from_data(key_file, file.c_str(), file.size(), G_KEY_FILE_NONE, nullptr));
		config_apply_keyfile(key_file, test_map);
		g_key_file_free(key_file);
		// For the rejected group rows the check reads stream 0 or -1 and expects 50, showing that
		// the line went to no stream.
		EXPECT_EQ(c.expected, get(c.id, c.stream_id));
		EXPECT_EQ(c.message, log.text());
	}
}

// What the file holds that names nothing here goes back into every write,
// with its comment; a parameter the database now holds wins.
TEST_F(Config, UnknownGroupsAndKeysAreCarriedIntoLaterWrites)
{
	write("/etc/vistrad/vistrad.conf", "[STREAM_ALL]\n"
	                                   "#kept by a newer build\n"
	                                   "Sharpness=12\n"
	                                   "IrisApertureOpen=1.25\n"
	                                   "Brightness=60\n"
	                                   "\n"
	                                   "[Overlay]\n"
	                                   "Text=hello\n");
	ASSERT_EQ(1, config_load(&context));
	EXPECT_EQ(60, get(brightness));
	param_set_int(brightness, -1, 61);
	save();
	// The database's Brightness comes first with its generated comment; the carried lines follow
	// in the file's own order with their own comment, and the unknown group comes after the known
	// one.
	EXPECT_EQ("[STREAM_ALL]\n"
	          "#ImageSource.I0.Sensor.Brightness, id = 3\n"
	          "Brightness=61\n"
	          "#kept by a newer build\n"
	          "Sharpness=12\n"
	          "IrisApertureOpen=1.25\n"
	          "\n"
	          "[Overlay]\n"
	          "Text=hello\n",
	          read("/etc/vistrad/vistrad.conf"));

	// Once the database holds IrisApertureOpen, its value 1 replaces the carried 1.25, so the key
	// is written once and not twice.
	param_set_fix(iris, -1, 16384);
	save();
	EXPECT_NE(std::string::npos, read("/etc/vistrad/vistrad.conf").find("IrisApertureOpen=1\n"));
	EXPECT_EQ(std::string::npos, read("/etc/vistrad/vistrad.conf").find("IrisApertureOpen=1.25"));
}

// At most 64 KiB of what names nothing here is carried: with keys of 16
// bytes a line, the 4096th is the last written and the 4097th the first
// dropped, with one warning. A hundred thousand such keys make a dozen log
// lines, not a hundred thousand.
TEST_F(Config, CarriedKeysAreBoundedAndNamedInFewLines)
{
	// Every carried line is 16 bytes ("Key_" plus six digits, "=abcd", the line end), so 65536
	// bytes hold exactly 4096 of them: Key_000000 to Key_004095.
	std::string text = "[STREAM_ALL]\nBrightness=60\n";
	char line[32];
	for (int i = 0; i < 100000; i++) {
		snprintf(line, sizeof(line), "Key_%06d=abcd\n", i);
		text += line;
	}
	text += "[Overlay]\nText=hello\n";
	write("/etc/vistrad/vistrad.conf", text);
	ASSERT_EQ(1, config_load(&context));
	EXPECT_EQ(60, get(brightness));
	std::string logged = log.text();
	// Twelve lines in all: ten naming a key, one counting the rest, and one telling how much is
	// dropped.
	EXPECT_EQ(12u, count("\n")) << logged.substr(0, 4000);
	EXPECT_EQ(10u, count("config: no param_map exists for name Key_0000"));
	// Unknown keys total 100001, the hundred thousand plus Overlay's Text; ten are named, which
	// leaves 99991.
	EXPECT_EQ(1u, count("config: 99991 more keys or groups that name nothing here are not listed\n"));
	// 100001 minus the 4096 kept is 95905; their size is 95904 lines of 16 bytes plus the 11 of
	// "Text=hello\n", which gives 1534475.
	EXPECT_EQ(1u, count("config: 95905 keys that name nothing here (1534475 bytes) are beyond the "
	                    "65536 bytes kept and will not be written again\n"));

	param_set_int(brightness, -1, 61);
	save();
	std::string written = read("/etc/vistrad/vistrad.conf");
	const std::string head = "[STREAM_ALL]\n#ImageSource.I0.Sensor.Brightness, id = 3\nBrightness=61\n";
	EXPECT_EQ(head, written.substr(0, head.size()));
	// Exactly the 4096 kept lines follow the generated head; Overlay's Text comes after the cut,
	// so its group is not written either.
	EXPECT_EQ(head.size() + 65536, written.size());
	EXPECT_NE(std::string::npos, written.find("\nKey_004095=abcd\n"));
	EXPECT_EQ(std::string::npos, written.find("Key_004096"));
	EXPECT_EQ(std::string::npos, written.find("Overlay"));
}

// A SIGHUP's reread keeps a value acknowledged since the last successful
// save over what the file says, also while the flash fails, and applies a
// hand edit of the other keys; the change still reaches its callback. After
// a successful save the file's word holds again.
int32_t delivered;
// The callback records only the value it was given, and the test checks it after the change is
// handed out.
int on_brightness(void *, void *, struct param_value *value, struct param_callback *)
{
	delivered = value->value;
	return 0;
}

TEST_F(Config, ARereadKeepsWhatChangedSinceTheLastSave)
{
	write("/etc/vistrad/vistrad.conf", "[STREAM_ALL]\nBrightness=60\nExposure=hold\n");
	ASSERT_EQ(1, config_load(&context));
	// Registered after the load, so that only the changes made by the steps below reach it.
	param_register_callback(brightness, -1, on_brightness, PARAM_NOTIFY_ON_CHANGE, nullptr, nullptr);
	// Clears the change caused by the load, so the first step's distribute hands over that step's
	// own set.
	param_clear_changes();
	// Steps run in order and depend on each other. 61 set and not yet saved beats the edit's 10,
	// and the edit's Exposure is applied. Once 61 is saved, the edit's 12 wins. 63 set during an
	// outage, with its save failed, beats 14 and, still unsaved, 15 and 16. Only after the save at
	// the end of step five does 17 win.
	struct Step {
		const char *name;
		int32_t set; // -1: nothing set
		bool outage;
		const char *edit;
		int32_t brightness, exposure;
	} steps[] = {
	    {"set, then reread", 61, false, "[STREAM_ALL]\nBrightness=10\nExposure=flickerfree50\n", 61, 2},
	    {"saved, then edited", -1, false, "[STREAM_ALL]\nBrightness=12\nExposure=flickerfree50\n", 12, 2},
	    {"set during an outage", 63, true, "[STREAM_ALL]\nBrightness=14\nExposure=auto\n", 63, 0},
	    {"reread again in it", -1, true, "[STREAM_ALL]\nBrightness=15\nExposure=hold\n", 63, 1},
	    {"the flash is back", -1, false, "[STREAM_ALL]\nBrightness=16\nExposure=hold\n", 63, 1},
	    {"saved, then edited again", -1, false, "[STREAM_ALL]\nBrightness=17\nExposure=auto\n", 17, 0},
	};
	for (const Step &step : steps) {
		SCOPED_TRACE(step.name);
		// A failing save leaves the value unsaved, which is why the rereads of the outage steps
		// keep 63 over the edit.
		persist_fault::fail_write = step.outage;
		delivered = -1;
		if (step.set >= 0) {
			param_set_int(brightness, -1, step.set);
			// In an outage a round has tried to save it before the SIGHUP.
			if (step.outage)
				save();
		}
		// The hand edit, made in place as an editor would.
		write("/etc/vistrad/vistrad.conf", step.edit);
		config_reread(&context);
		EXPECT_EQ(step.brightness, get(brightness));
		EXPECT_EQ(step.exposure, get(exposure));
		// The reread must not swallow the set: the value is still handed to the callback after the
		// reread has run.
		param_distribute_callback_one_change();
		if (step.set >= 0) {
			EXPECT_EQ(step.set, delivered);
		}
		// In an outage this save fails, and because SetUp set the back-off to zero, the next
		// step's save tries again at once.
		save();
		if (step.outage)
			continue;
		std::string file = read("/etc/vistrad/vistrad.conf");
		EXPECT_NE(std::string::npos,
		          file.find("Brightness=" + std::to_string(step.brightness) + "\n"))
		    << file;
		EXPECT_NE(std::string::npos,
		          file.find(std::string("Exposure=") + exposure_names[step.exposure]))
		    << file;
	}
	persist_fault::fail_write = 0;
}

// Rows differ in whether anything can be applied: loaded is config_load's result, and set_aside
// says whether the file was moved to vistrad.conf.bad instead of being left in place.
struct DamagedCase {
	const char *name;
	std::string file;
	int loaded;
	int32_t brightness_all, brightness_256;
	bool set_aside;
	const char *logged;
	const char *written; // the default path after the next save
};

TEST_F(Config, DamagedFilesAreSetAsideAndTheirSoundLinesApplied)
{
	// A damaged file is set aside whole, and only the lines before the damage or in sound groups
	// are applied. A stream with no value of its own reads as the global one, as stream 256's 70
	// shows. The key before any group is dropped, so the global stays at 50.
	const DamagedCase cases[] = {
	    {"cut mid-line", "[STREAM_ALL]\nBrightness=70\n[StreamID256]\nBrightness=20\nExpo", 1, 70, 20,
	     true, "which is not a key-value pair, group, or comment",
	     "[STREAM_ALL]\n#ImageSource.I0.Sensor.Brightness, id = 3\nBrightness=70\n\n"
	     "[StreamID256]\n#ImageSource.I0.Sensor.Brightness, id = 3\nBrightness=20\n"},
	    {"cut mid-value", "[STREAM_ALL]\nBrightness=70\nCameraName=Fro", 1, 70, 70, true,
	     "the last line has no line end",
	     "[STREAM_ALL]\n#ImageSource.I0.Sensor.Brightness, id = 3\nBrightness=70\n"},
	    {"cut header", "[STREAM_ALL]\nBrightness=70\n[StreamID2", 1, 70, 70, true, "is damaged",
	     "[STREAM_ALL]\n#ImageSource.I0.Sensor.Brightness, id = 3\nBrightness=70\n"},
	    {"broken header", "[STREAM_ALL]\nBrightness=70\n[StreamID256\nBrightness=20\n", 1, 70, 70, true,
	     "is damaged", "[STREAM_ALL]\n#ImageSource.I0.Sensor.Brightness, id = 3\nBrightness=70\n"},
	    {"garbage line",
	     std::string("[STREAM_ALL]\nBrightness=70\n") + std::string("\x01\xff\0zz\n", 6) +
	         "#note\nSharpness=3\n",
	     1, 70, 70, true, "is damaged",
	     "[STREAM_ALL]\n#ImageSource.I0.Sensor.Brightness, id = 3\nBrightness=70\n#note\nSharpness=3\n"},
	    {"key before any group", "Brightness=70\n[StreamID256]\nBrightness=20\n", 1, 50, 20, true,
	     "is damaged", "[StreamID256]\n#ImageSource.I0.Sensor.Brightness, id = 3\nBrightness=20\n"},
	    {"all garbage",
	     std::string("\x7f"
	                 "ELF\x02\x01\x01\0\0\0\n\x03\0>\0",
	                 15),
	     0, 50, 50, true, "is damaged", "(missing)"},
	    {"empty", "", 1, 50, 50, false, "", "(missing)"},
	    {"unknown group and key", "[StreamIDx]\nBrightness=10\n[STREAM_ALL]\nFoo=1\nBrightness=70\n", 1,
	     70, 70, false, "config: no param_map exists for name Foo\n",
	     "[STREAM_ALL]\n#ImageSource.I0.Sensor.Brightness, id = 3\nBrightness=70\nFoo=1\n\n"
	     "[StreamIDx]\nBrightness=10\n"},
	};
	for (const DamagedCase &c : cases) {
		SCOPED_TRACE(c.name);
		fresh_db();
		unlink(path("/etc/vistrad/vistrad.conf.bad").c_str());
		unlink(path("/etc/vistrad/vistrad.conf").c_str());
		write("/etc/vistrad/vistrad.conf", c.file);
		EXPECT_EQ(c.loaded, load());
		EXPECT_EQ(c.brightness_all, get(brightness));
		EXPECT_EQ(c.brightness_256, get(brightness, 256));
		EXPECT_NE(std::string::npos, log.text().find(c.logged)) << log.text();
		if (c.set_aside) {
			// The set-aside copy is byte for byte the damaged text, including the embedded null in
			// the garbage row, and nothing is left under the old name until a save writes it.
			EXPECT_EQ(c.file, read("/etc/vistrad/vistrad.conf.bad"));
			EXPECT_FALSE(exists("/etc/vistrad/vistrad.conf"));
		} else {
			EXPECT_FALSE(exists("/etc/vistrad/vistrad.conf.bad"));
		}
		// Rows that applied nothing leave the database on its defaults; they skip the save, so
		// their written field is not checked.
		if (c.brightness_all == 50 && c.brightness_256 == 50)
			continue;
		param_set_save_pending(1);
		save();
		EXPECT_EQ(c.written, read("/etc/vistrad/vistrad.conf"));
	}
}

// A full, failing or missing folder: the old file stays, the first failure
// names the file and the reason, the rounds that follow (one a frame) wait
// for the back-off without a try or a line, and once the folder takes the
// file again the timer writes the newest values without a round asking.
TEST_F(Config, AFailingWriteIsRetriedWithABackOffUntilTheFileHoldsTheNewestValues)
{
	// Three ways a write fails: fail_write gives "No space left on device", fail_fsync fails the
	// flush of the .tmp, and removing the folder makes the open fail. Each is undone by heal.
	struct Case {
		const char *name;
		std::function<void()> fail, heal;
		const char *first_line; // the writer's own, once
		const char *reason;
	} cases[] = {
	    {"full", [] { persist_fault::fail_write = 1; }, [] { persist_fault::fail_write = 0; },
	     "safe_write_string_to_flash: could not write to fd = ", "No space left on device"},
	    {"flush", [] { persist_fault::fail_fsync = 1; }, [] { persist_fault::fail_fsync = 0; },
	     "safe_flashclose: fsynch() of vistrad.conf.tmp failed, reason: Input/output error\n",
	     "Input/output error"},
	    {"missing folder",
	     [&] {
		     std::string cmd = "rm -rf '" + path("/etc/vistrad") + "'";
		     ASSERT_EQ(0, system(cmd.c_str()));
	     },
	     [&] { make_dir("/etc/vistrad"); },
	     "safe_write_string_to_flash: Unable to open file for writing\n", "No such file or directory"},
	};
	const std::string file = path("/etc/vistrad/vistrad.conf");
	FlashClock clock;
	// First wait 50 ms, longest 200 ms; the FlashClock made above sets the time the back-off sees,
	// so these waits pass only when the test advances it.
	flash_retry_set_backoff(50, 200);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		write("/etc/vistrad/vistrad.conf", "[STREAM_ALL]\nBrightness=60\n");
		ASSERT_EQ(1, config_load(&context));
		log.clear();
		c.fail();
		param_set_int(brightness, -1, 61);
		save();
		std::string first = log.text();
		EXPECT_EQ(1u, count(c.first_line)) << first;
		EXPECT_EQ(1u, count("config: could not write " + file + ": " + c.reason +
		                    "; kept for a retry in 50 ms, then at most every 200 ms\n"))
		    << first;
		// Snapshot of the refused tries; the hundred rounds that follow come before the clock
		// moves, so they must add none, and the equality below checks it.
		int refused = persist_fault::refused;
		for (int round = 0; round < 100; round++)
			save();
		EXPECT_EQ(refused, persist_fault::refused);
		param_set_int(brightness, -1, 62);
		// The first wait of 50 ms is over, so this round tries again; the try fails without a new
		// log line and leaves the save pending.
		clock.advance_ms(50);
		save(); // the wait is over: a quiet try
		EXPECT_EQ(first, log.text());
		EXPECT_EQ(1, param_get_save_pending());
		// In the missing-folder case there is no old file to compare, so the check that the file
		// is unchanged runs only where the folder still exists.
		if (exists("/etc/vistrad")) {
			EXPECT_EQ("[STREAM_ALL]\nBrightness=60\n", read("/etc/vistrad/vistrad.conf"));
		}
		c.heal();
		// After the heal no round is run: moving the clock past the next wait lets the back-off's
		// timer write 62 while the main loop is pumped.
		clock.advance_ms(100);
		EXPECT_TRUE(pump_until([&] {
			return read("/etc/vistrad/vistrad.conf").find("Brightness=62\n") != std::string::npos;
		})) << log.text();
		EXPECT_TRUE(flash_writers_settle(30000)); // the write's end is told
		EXPECT_EQ(0, param_get_save_pending());
		// Two failed tries: the round that set 61 and the quiet one at 50 ms; the healed try is
		// the one that succeeds.
		EXPECT_EQ(1u, count("config: " + file + " written again after 2 failed tries\n"))
		    << log.text();
		EXPECT_FALSE(exists("/etc/vistrad/vistrad.conf.tmp"));
	}
}

// ---- a slow flash ----

// Sets made while a save is held by the flash are handed as they come, the
// newest replacing the one that waits: they end in one more save, which
// holds the newest value. Until a file that holds a value is on flash the
// value counts as unsaved.
TEST_F(Config, SetsDuringAHeldSaveEndInOneMoreSaveOfTheNewest)
{
	// The gate holds the flush of the .tmp, so the first save stays between writing and renaming
	// while the sets below arrive.
	FlushGate gate;
	gate.close();
	param_set_int(brightness, -1, 61);
	config_save_if_pending();
	ASSERT_TRUE(gate.reached(1));
	for (int32_t value = 62; value <= 65; value++) {
		param_set_int(brightness, -1, value);
		config_save_if_pending();
	}
	// Every set was handed to the writer, so nothing is pending, yet Brightness counts as unsaved,
	// and the file is missing because the held save has not been renamed into place.
	EXPECT_EQ(0, param_get_save_pending());
	EXPECT_EQ(1, param_is_unsaved(brightness, -1));
	EXPECT_EQ("(missing)", read("/etc/vistrad/vistrad.conf"));
	gate.open();
	ASSERT_TRUE(flash_writers_settle(30000));
	// Two saves begun: the held one with 61, then a single one with the newest value 65 and not
	// one per set.
	EXPECT_EQ(2, gate.begun());
	EXPECT_NE(std::string::npos, read("/etc/vistrad/vistrad.conf").find("Brightness=65\n"));
	EXPECT_EQ(0, param_is_unsaved(brightness, -1));
	EXPECT_EQ(0, param_get_save_pending());
	EXPECT_FALSE(exists("/etc/vistrad/vistrad.conf.tmp"));
}

// A start saves what it has just read: when that is the file's own text,
// nothing is written (on a slow flash the save would land over a hand edit
// made after the start). A change made since, even one set back, is.
TEST_F(Config, ASaveOfWhatTheFileHoldsWritesNothing)
{
	FlushGate gate;
	param_set_int(brightness, -1, 61);
	save();
	// The gate is left open here and only counts saves; one has begun by now, and each later count
	// shows whether a save wrote.
	ASSERT_EQ(1, gate.begun());
	fresh_db();
	ASSERT_EQ(1, load());
	// The pending flag is raised by hand with the database equal to the file, so the count staying
	// at 1 shows the save compared the text and wrote nothing.
	param_set_save_pending(1);
	save();
	EXPECT_EQ(1, gate.begun());
	// 62 then 61 ends where the file already is, yet the count below rises to 2: a set counts as a
	// change even when it is set back.
	param_set_int(brightness, -1, 62);
	param_set_int(brightness, -1, 61);
	save();
	EXPECT_EQ(2, gate.begun());
	param_set_int(brightness, -1, 63);
	save();
	EXPECT_EQ(3, gate.begun());
	EXPECT_NE(std::string::npos, read("/etc/vistrad/vistrad.conf").find("Brightness=63\n"));
}

// A SIGHUP while a save is held, before its rename (the file on flash is
// the old one) and after it (the new one is there, its end not yet told):
// the value acknowledged stays, and once the save has ended it counts as
// saved, so a hand edit made then is applied by the next reread.
TEST_F(Config, ARereadDuringAHeldSaveKeepsTheValueOnItsWay)
{
	// The map starts at 60, matching the file, so the first set of 70 is a change that needs a
	// save.
	write("/etc/vistrad/vistrad.conf", "[STREAM_ALL]\nBrightness=60\n");
	ASSERT_EQ(1, load());
	const struct {
		const char *name;
		FlushGate::Kind held;
		const char *on_flash; // while held
	} cases[] = {
	    {"before the rename", FlushGate::temporary, "Brightness=60\n"},
	    {"after the rename", FlushGate::folder, "Brightness=70\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		write("/etc/vistrad/vistrad.conf", "[STREAM_ALL]\nBrightness=60\n");
		FlushGate gate;
		// temporary holds the save before the rename, so the file still says 60; folder holds it
		// after the rename, so the file says 70 while the save has not ended.
		gate.close(c.held);
		param_set_int(brightness, -1, 70);
		config_save_if_pending();
		ASSERT_TRUE(gate.reached(1, c.held));
		EXPECT_NE(std::string::npos, read("/etc/vistrad/vistrad.conf").find(c.on_flash));
		// At either step, the reread keeps 70 over whatever the file holds, since that save has
		// not ended.
		config_reread(&context);
		EXPECT_EQ(70, get(brightness));
		gate.open();
		ASSERT_TRUE(flash_writers_settle(30000));
		save();
		EXPECT_NE(std::string::npos, read("/etc/vistrad/vistrad.conf").find("Brightness=70\n"));
		write("/etc/vistrad/vistrad.conf", "[STREAM_ALL]\nBrightness=12\n");
		config_reread(&context);
		EXPECT_EQ(12, get(brightness));
		// Puts the database and the file back at 60, so the next case's 70 is again a change from
		// what is on flash.
		param_set_int(brightness, -1, 60);
		save();
	}
}

// A damaged file read while a save of the daemon's own is held: the save
// renames a whole file over it before the writer gets to setting it aside,
// and the daemon's file is not the one set aside.
TEST_F(Config, ADamagedFileThatAHeldSaveReplacesIsNotSetAside)
{
	write("/etc/vistrad/vistrad.conf", "[STREAM_ALL]\nBrightness=60\n");
	ASSERT_EQ(1, load());
	FlushGate gate;
	gate.close();
	param_set_int(brightness, -1, 61);
	config_save_if_pending();
	ASSERT_TRUE(gate.reached(1));
	// A damaged file written while the save of 61 waits on the gate; the reread below reads it,
	// but 61 on its way is kept over its 70.
	write("/etc/vistrad/vistrad.conf", "[STREAM_ALL]\nBrightness=70\nExposure=hol");
	config_reread(&context);
	EXPECT_EQ(61, get(brightness));
	gate.open();
	ASSERT_TRUE(flash_writers_settle(30000));
	const std::string file = path("/etc/vistrad/vistrad.conf");
	// The held save renames a whole file over the damaged one before the writer sets it aside, so
	// the log says it was replaced and no .bad file appears.
	EXPECT_EQ(1u, count("config: " + file +
	                    " is damaged (the last line has no line end), replaced before it was kept as " +
	                    file + ".bad\n"))
	    << log.text();
	EXPECT_FALSE(exists("/etc/vistrad/vistrad.conf.bad"));
	save();
	EXPECT_NE(std::string::npos, read("/etc/vistrad/vistrad.conf").find("Brightness=61\n"));
}

// The daemon's stop hands what the back-off of an outage holds, and waits
// for it; a file still not written then is named in one line.
TEST_F(Config, TheStopWritesWhatTheBackOffHoldsOrNamesTheFile)
{
	// A back-off of ten seconds, first and longest, so no timer retry comes within the test and
	// only the stop can write the held value.
	FlashBackOff back_off(10000, 10000);
	write("/etc/vistrad/vistrad.conf", "[STREAM_ALL]\nBrightness=60\n");
	ASSERT_EQ(1, load());
	persist_fault::fail_write = 1;
	param_set_int(brightness, -1, 61);
	save();
	param_set_int(brightness, -1, 62);
	save(); // the back-off holds it
	EXPECT_EQ(1, param_get_save_pending());
	persist_fault::fail_write = 0;
	log.clear();
	// The stop hands over 62, held by the back-off, and waits for it; with the fault cleared, it
	// is written and nothing "flash: " is logged.
	EXPECT_TRUE(flash_writers_stop(5000));
	EXPECT_NE(std::string::npos, read("/etc/vistrad/vistrad.conf").find("Brightness=62\n"));
	EXPECT_EQ(0u, count("flash: "));

	persist_fault::fail_write = 1;
	param_set_int(brightness, -1, 63);
	save();
	// With writes still failing, the stop gives up after its 5000 ms and returns false; the file
	// keeps the 62 written before.
	EXPECT_FALSE(flash_writers_stop(5000));
	persist_fault::fail_write = 0;
	EXPECT_EQ(1u, count("flash: not written when stopping after 5000 ms: " +
	                    path("/etc/vistrad/vistrad.conf") + "\n"))
	    << log.text();
	// The failed stop's partial write did not replace the file, and 62 is still there.
	EXPECT_NE(std::string::npos, read("/etc/vistrad/vistrad.conf").find("Brightness=62\n"));
}

// ---- the older configuration ----

struct LegacyGroupCase {
	const char *group;
	bool per_stream;
	int32_t stream_id; // INT32_MIN: the group gives no stream
	const char *message;
};

// Every message in the table below starts with this prefix; each row is one group, so the count is
// always 1.
#define SKIPPED "config: skipped 1 groups of the older files for streams this camera does not have: "

// The product's streams: 0, 2, 255, 256 and 259 with per-stream
// configuration, else -1 alone. A sub-stream number of 256 or more would
// name a stream of the next channel.
TEST_F(Config, LegacyGroupsMapToStreams)
{
	// Channel n adds 256 times n: ImageSource.I1.Sensor.StreamID3 is stream 259. Per-stream rows
	// land only on the product's streams; StreamID256 on I0 would be channel 1's stream 0, so it
	// is skipped. Without per-stream setup the only target is stream -1, and sub-stream groups are
	// skipped.
	const LegacyGroupCase cases[] = {
	    {"ImageSource.I0.Sensor", true, 0, ""},
	    {"ImageSource.I1.Sensor", true, 256, ""},
	    {"ImageSource.I0.Sensor.StreamID2", true, 2, ""},
	    {"ImageSource.I1.Sensor.StreamID3", true, 259, ""},
	    {"ImageSource.I1.Sensor.StreamID0", true, 256, ""},
	    {"ImageSource.I0.Sensor.StreamID255", true, 255, ""},
	    {"ImageSource.I0.Sensor.StreamID256", true, INT32_MIN,
	     SKIPPED "ImageSource.I0.Sensor.StreamID256\n"},
	    {"ImageSource.I1.Sensor.StreamID1", true, INT32_MIN, SKIPPED "ImageSource.I1.Sensor.StreamID1\n"},
	    {"ImageSource.I2.Sensor", true, INT32_MIN, SKIPPED "ImageSource.I2.Sensor\n"},
	    {"ImageSource.I0.Sensor", false, -1, ""},
	    {"ImageSource.I0.Sensor.StreamID2", false, INT32_MIN,
	     SKIPPED "ImageSource.I0.Sensor.StreamID2\n"},
	    {"ImageSource.I1.Sensor", false, INT32_MIN, ""},
	    {"ImageSource.I9.Sensor", true, INT32_MIN, SKIPPED "ImageSource.I9.Sensor\n"},
	    {"ImageSource.I10.Sensor", true, INT32_MIN, "config: channel: 10 >= 10\n"},
	    {"ImageSource.I12.Sensor", true, INT32_MIN, "config: channel: 12 >= 10\n"},
	    {"ImageSource.IX.Sensor", true, INT32_MIN, "Illegal channel in: ImageSource.IX.Sensor.\n"},
	    {"ImageSource.I0.Sensor.StreamIDx", true, INT32_MIN,
	     "Illegal streamid in: ImageSource.I0.Sensor.StreamIDx.\n"},
	    {"ImageSource.I9.Sensor.StreamID2147483647", true, INT32_MIN,
	     "Illegal streamid in: ImageSource.I9.Sensor.StreamID2147483647.\n"},
	};
	// The product's stream list for per-stream rows; rows without per-stream setup use the single
	// -1 list instead.
	GList *product = nullptr;
	for (int32_t id : {0, 2, 255, 256, 259})
		product = g_list_append(product, GINT_TO_POINTER(id));
	// Saved so the fixture's list can be put back after the loop; TearDown frees that list, and
	// the loop's own list is freed here.
	GList *single = context.streams;
	for (const LegacyGroupCase &c : cases) {
		SCOPED_TRACE(c.group);
		fresh_db();
		conf->use_stream = c.per_stream;
		context.streams = c.per_stream ? product : single;
		write("/old.conf", std::string("[") + c.group + "]\nBrightness=42\n");
		std::string file = path("/old.conf");
		const config_file files[] = {{file.c_str(), 1}, {nullptr, 0}};
		// 99 is no result the reader gives, so an EXPECT on the result also shows that the reader
		// set it.
		int result = 99;
		GList *streams = config_read_legacy_params(&context, files, test_map, &result);
		// When the group reaches no stream, the result is -1 and the returned list holds only -1.
		if (c.stream_id == INT32_MIN) {
			EXPECT_EQ(-1, result);
			ASSERT_EQ(1u, g_list_length(streams));
			EXPECT_EQ(-1, GPOINTER_TO_INT(streams->data));
		} else {
			EXPECT_EQ(0, result);
			ASSERT_NE(nullptr, g_list_find(streams, GINT_TO_POINTER(c.stream_id)));
			EXPECT_EQ(42, get(brightness, c.stream_id));
		}
		// Once, however many rows of the map look at the group.
		EXPECT_EQ(c.message, log.text());
		g_list_free(streams);
	}
	context.streams = single;
	g_list_free(product);
}

// An older file naming twenty thousand sub-streams: only the product's
// streams are taken, the rest named in one line; the key file then holds
// the product's groups alone.
TEST_F(Config, LegacyImportTakesOnlyTheProductsStreams)
{
	conf->use_stream = 1;
	GList *single = context.streams;
	// Two product streams, 0 and 1; StreamID2 to StreamID19999 are the 19998 groups that are
	// skipped.
	context.streams = g_list_append(g_list_append(nullptr, GINT_TO_POINTER(0)), GINT_TO_POINTER(1));
	std::string text;
	for (int m = 0; m < 20000; m++)
		text += "[ImageSource.I0.Sensor.StreamID" + std::to_string(m) +
		        "]\nBrightness=" + std::to_string(m % 100) + "\n";
	write("/etc/sysconfig/image_source.conf", text);
	EXPECT_EQ(1, load());
	// Stream 1's group has Brightness 1, since the file uses m mod 100.
	EXPECT_EQ(1, get(brightness, 1));
	// The skipped groups are named once, the first five followed by "...", not in one line each.
	EXPECT_EQ(1u, count("config: skipped 19998 groups of the older files for streams this camera "
	                    "does not have: ImageSource.I0.Sensor.StreamID2, "
	                    "ImageSource.I0.Sensor.StreamID3, ImageSource.I0.Sensor.StreamID4, "
	                    "ImageSource.I0.Sensor.StreamID5, ImageSource.I0.Sensor.StreamID6, ...\n"))
	    << log.text().substr(0, 2000);
	GList *entries = param_get_streams(brightness);
	// Stream -1 from the map's default, and 0 and 1 from the import; none of the skipped groups
	// adds an entry.
	EXPECT_EQ(3u, g_list_length(entries)); // -1, 0 and 1
	g_list_free(entries);
	EXPECT_EQ("[StreamID0]\n#ImageSource.I0.Sensor.Brightness, id = 3\nBrightness=0\n\n"
	          "[StreamID1]\n#ImageSource.I0.Sensor.Brightness, id = 3\nBrightness=1\n",
	          read("/etc/vistrad/vistrad.conf"));
	// After the key file is written, the older file is removed.
	EXPECT_FALSE(exists("/etc/sysconfig/image_source.conf"));
	g_list_free(context.streams);
	context.streams = single;
}

struct LegacyValueCase {
	const char *group;
	const char *line;
	uint32_t id;
	int32_t expected; // the default when refused
	const char *message;
};

TEST_F(Config, LegacyValuesAreReadByType)
{
	// Every rejected value's log also contains this text, somewhere after the row's own message.
	const char *const error_in = "Error in ";
	const LegacyValueCase cases[] = {
	    {"ImageSource.I0.Sensor", "Brightness=42", brightness, 42, ""},
	    {"ImageSource.I0.Sensor", "Brightness=\"42\"", brightness, 42, ""},
	    {"ImageSource.I0.Sensor", "Brightness=\"0\"", brightness, 0, ""},
	    {"ImageSource.I0.Sensor", "Brightness=\"abc\"", brightness, 50,
	     "Type check error ImageSource.I0.Sensor;Brightness: "},
	    {"ImageSource.I0.Sensor", "Brightness=abc", brightness, 50,
	     "Type check error ImageSource.I0.Sensor;Brightness: "},
	    {"ImageSource.I0.Sensor", "Brightness=\"100\"", brightness, 100, ""},
	    {"ImageSource.I0.Sensor", "Brightness=\"101\"", brightness, 50,
	     "Error in Brightness in section 'ImageSource.I0.Sensor'\n"},
	    {"ImageSource.I0.Sensor", "Brightness=-1", brightness, 50,
	     "Error in Brightness in section 'ImageSource.I0.Sensor'\n"},
	    {"ImageSource.I0.Sensor", "Exposure=hold", exposure, 1, ""},
	    {"ImageSource.I0.Sensor", "Exposure='hold'", exposure, 1, ""},
	    {"ImageSource.I0.Sensor", "Exposure=\"flickerfree50\"", exposure, 2, ""},
	    {"ImageSource.I0.Sensor", "Exposure='hold", exposure, 0,
	     "Missing quote in value for key Exposure, group ImageSource.I0.Sensor.\n"},
	    {"ImageSource.I0.Sensor", "Exposure=\"hold'", exposure, 0,
	     "Missing quote in value for key Exposure, group ImageSource.I0.Sensor.\n"},
	    {"ImageSource.I0.Sensor", "Exposure=sometimes", exposure, 0,
	     "Error in Exposure in section 'ImageSource.I0.Sensor'\n"},
	    {"ImageSource", "AntialiasingEnabled=yes", antialiasing, 1, ""},
	    {"ImageSource", "AntialiasingEnabled=\"on\"", antialiasing, 1, ""},
	    {"ImageSource", "AntialiasingEnabled=enabled", antialiasing, 1, ""},
	    {"ImageSource", "AntialiasingEnabled=no", antialiasing, 0, ""},
	    {"ImageSource.I0", "Name=\"Front door\"", camera_name, 0, ""},
	};
	for (const LegacyValueCase &c : cases) {
		SCOPED_TRACE(c.line);
		fresh_db();
		// Antialiasing starts on the opposite of the expected value, so a reading of false is seen
		// only if it was stored and not left at a default that happens to match.
		if (c.id == antialiasing)
			param_set_int(antialiasing, -1, 1 - c.expected); // a false reading must be stored
		log.clear();
		write("/old.conf", std::string("[") + c.group + "]\n" + c.line + "\n");
		std::string file = path("/old.conf");
		const config_file files[] = {{file.c_str(), 0}, {nullptr, 0}};
		int result = 99;
		g_list_free(config_read_legacy_params(&context, files, test_map, &result));
		if (c.id == camera_name)
			EXPECT_EQ("Front door", text(camera_name));
		else
			EXPECT_EQ(c.expected, get(c.id));
		std::string logged = log.text();
		// Only the start of the log is compared, since the type check message goes on with text
		// the rows do not give.
		EXPECT_EQ(c.message, logged.substr(0, strlen(c.message)));
		if (*c.message)
			EXPECT_NE(std::string::npos, logged.find(error_in));
		else
			EXPECT_EQ("", logged);
	}
}

struct WindowCase {
	const char *name;
	const char *file;
	int result;
	int32_t left, right, window;
	const char *message;
};

TEST_F(Config, CustomExposureWindowFallsBackToItsDefaultType)
{
	// A window whose values fail, or that lacks a side, gets WindowType 2 (disabled) and still
	// returns 0; one without WindowType returns -1. The sides read before the failure stay set,
	// such as Left 10.
	const WindowCase cases[] = {
	    {"whole", "Left=10\nRight=20\nTop=30\nBottom=40\nWindowType=include\n", 0, 10, 20, 0, ""},
	    {"bad value", "Left=10\nRight=99999\nTop=30\nBottom=40\nWindowType=include\n", 0, 10, 7497, 2,
	     "Error in Right in section '" WINDOW_GROUP "'\n"
	     "Failure in " WINDOW_GROUP " section, disabling custom exposure window.\n"},
	    {"missing side", "Left=10\nRight=20\nTop=30\nWindowType=include\n", 0, 10, 20, 2,
	     "Failure in " WINDOW_GROUP " section, disabling custom exposure window.\n"},
	    {"no type", "Left=10\nRight=20\nTop=30\nBottom=40\n", -1, 10, 20, 2,
	     "Failure to set WindowType parameter for Custom Exposure Window.\n"},
	};
	for (const WindowCase &c : cases) {
		SCOPED_TRACE(c.name);
		fresh_db();
		write("/window.conf", std::string("[" WINDOW_GROUP "]\n") + c.file);
		std::string file = path("/window.conf");
		// The missing file comes first with a flag of 0, which the list failure test shows means
		// not required, so it is passed over and the window file is still read.
		const config_file files[] = {
		    {"/nonexistent/optional.conf", 0}, {file.c_str(), 0}, {nullptr, 0}};
		EXPECT_EQ(c.result, config_setup_custom_exposure_window(&context, files, -1));
		EXPECT_EQ(c.left, get(left));
		EXPECT_EQ(c.right, get(right));
		EXPECT_EQ(c.window, get(window_type));
		EXPECT_EQ(c.message, log.text());
	}
	// The window of channel 1 is read for a stream of channel 1.
	fresh_db();
	conf->use_stream = 1;
	write("/window.conf",
	      "[ImageSource.I1.Sensor.CustomExposureWindow.C0]\nLeft=1\nRight=2\nTop=3\nBottom=4\n"
	      "WindowType=exclude\n");
	std::string file = path("/window.conf");
	const config_file files[] = {{file.c_str(), 1}, {nullptr, 0}};
	// Stream 257 is on channel 1, so the I1 group is read; its values go to stream 257 only, and
	// the global Left keeps its default of 2499.
	EXPECT_EQ(0, config_setup_custom_exposure_window(&context, files, 257));
	EXPECT_EQ(1, get(left, 257));
	EXPECT_EQ(1, get(window_type, 257));
	EXPECT_EQ(2499, get(left));
	// No context gives -255, as a null file list does for the legacy reader.
	EXPECT_EQ(-255, config_setup_custom_exposure_window(nullptr, files, 0));
}

TEST_F(Config, LegacyFileListFailures)
{
	std::string present = path("/present.conf");
	write("/present.conf", "[ImageSource.I0.Sensor]\nBrightness=42\n");
	make_dir("/a-directory.conf");
	std::string directory = path("/a-directory.conf");
	int result = 0;
	// The flag 1 marks the missing file as required, so the whole read fails with -1 and returns
	// no list.
	const config_file required[] = {{"/nonexistent.conf", 1}, {present.c_str(), 0}, {nullptr, 0}};
	EXPECT_EQ(nullptr, config_read_legacy_params(&context, required, test_map, &result));
	EXPECT_EQ(-1, result);
	EXPECT_NE(std::string::npos, log.text().find("Required config-file failure '/nonexistent.conf': "));
	EXPECT_NE(std::string::npos, log.text().find("Configuration file(s) failed.\n"));

	// A folder in the list cannot be read as a file, and that gives -2, after the present file
	// before it in the list.
	const config_file unreadable[] = {{present.c_str(), 0}, {directory.c_str(), 0}, {nullptr, 0}};
	EXPECT_EQ(nullptr, config_read_legacy_params(&context, unreadable, test_map, &result));
	EXPECT_EQ(-2, result);
	EXPECT_NE(std::string::npos, log.text().find("Failure for file '" + directory + "': "));

	// None of the three calls leaves the present file's 42 in the database.
	EXPECT_EQ(nullptr, config_read_legacy_params(&context, nullptr, test_map, &result));
	EXPECT_EQ(-255, result);
	EXPECT_EQ(50, get(brightness));
}

// The older files read at load, under the root or below /etc/vistrad/legacy_config. The last two
// hold no settings, yet a successful import is expected to remove every one of them.
const char *const legacy_tree[] = {
    "/etc/sysconfig/image_source.conf",
    "/etc/sysconfig/lens.conf",
    "/etc/dynamic/imagesource_i0_sensor_customexposurewindow.conf",
    "/etc/dynamic/imagesource_i5_sensor_temperaturezone.conf",
    "/test.conf",
};

// fault points at the counter to raise before the load, or is null; loaded is config_load's
// result, and removed says whether the older files must be gone at the end.
struct ImportCase {
	const char *name;
	const char *prefix;
	const char *image_source;
	std::atomic<int> *fault;
	int loaded;
	bool removed;
	int32_t brightness;
	const char *message;
};

TEST_F(Config, LegacyImportRemovesTheFilesOnlyOnceTheSettingsAreSafe)
{
	// Only a parse failure keeps the older files. Files holding nothing that counts (Name and
	// CaptureMode only) load as 0 and are still removed, and a failed write keeps them until the
	// retry below succeeds.
	const ImportCase cases[] = {
	    {"at the root", "", "[ImageSource.I0.Sensor]\nBrightness=42\nExposure=hold\n", nullptr, 1, true,
	     42, ""},
	    {"below legacy_config", "/etc/vistrad/legacy_config",
	     "[ImageSource.I0.Sensor]\nBrightness=42\nExposure=hold\n", nullptr, 1, true, 42, ""},
	    {"nothing that counts", "",
	     "[ImageSource.I0]\nName=Hall\n[ImageSource.I0.Sensor]\nCaptureMode=2\n", nullptr, 0, true, 50,
	     "Config unavailable, resetting\n"},
	    {"parse failure", "", "[ImageSource.I0.Sensor\nBrightness=42\n", nullptr, 0, false, 50,
	     "Could not load settings\n"},
	    {"write failure", "", "[ImageSource.I0.Sensor]\nBrightness=42\nExposure=hold\n",
	     &persist_fault::fail_write, 1, true, 42, "config: could not write "},
	};
	for (const ImportCase &c : cases) {
		SCOPED_TRACE(c.name);
		fresh_db();
		std::string prefix = c.prefix;
		write(prefix + legacy_tree[0], c.image_source);
		write(prefix + legacy_tree[1], "[ImageSource.I0.Sensor]\nCaptureMode=3\n");
		write(prefix + legacy_tree[2], "[" WINDOW_GROUP "]\nLeft=10\nRight=20\nTop=30\nBottom=40\n"
		                               "WindowType=include\n");
		write(prefix + legacy_tree[3], "zone\n");
		write(prefix + legacy_tree[4], "");
		// Raised before the load, so the first write of the imported values fails and the files
		// must stay.
		if (c.fault)
			*c.fault = 1;
		EXPECT_EQ(c.loaded, load());
		if (c.fault) {
			// Until a save holds what they gave, they are its only copy.
			for (const char *file : legacy_tree)
				EXPECT_TRUE(exists(prefix + file)) << file;
			*c.fault = 0;
			save(); // the retry
		}
		EXPECT_EQ(c.brightness, get(brightness));
		EXPECT_NE(std::string::npos, log.text().find(c.message)) << log.text();
		// The older files and, below, the legacy_config folder must be gone exactly when the row
		// says so.
		for (const char *file : legacy_tree)
			EXPECT_EQ(!c.removed, exists(prefix + file)) << file;
		if (*c.prefix) {
			// Under legacy_config the folder itself goes too, not only the files in it.
			EXPECT_EQ(!c.removed, exists(c.prefix));
		}
		if (c.removed && c.loaded) {
			EXPECT_EQ(1, get(exposure));
			EXPECT_EQ(10, get(left));
			EXPECT_NE(std::string::npos,
			          read("/etc/vistrad/vistrad.conf").find("Brightness=42\n"));
		}
		// Removes the older trees and the key file, so the next row's load reads only the files it
		// writes.
		std::string cmd = std::string("rm -rf '") + root + "/etc/sysconfig' '" + root +
		                  "/etc/dynamic' '" + root + "/etc/vistrad/legacy_config' '" + root +
		                  "/test.conf' '" + root + "/etc/vistrad/vistrad.conf'";
		ASSERT_EQ(0, system(cmd.c_str()));
	}
}

} // namespace
