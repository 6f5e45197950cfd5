// User settings across the daemon's life: saved after the round that changed
// them, read at start and on SIGHUP, a damaged file set aside; values set
// over the bus right before a SIGHUP, and folders that are full or missing
// for a while.
#include <gio/gio.h>

#include <functional>

#include "bus_waits.h"
#include "daemon_process.h"
#include "occurrences.h"
#include "tsan_runtime.h"

namespace
{

class SettingsProcess : public DaemonProcess
{
      protected:
	void SetUp() override
	{
		DaemonProcess::SetUp();
		configure();
		install_plugin();
		settings = root + "/etc/vistrad/vistrad.conf";
	}

	// The daemon writes the file after a round: waits until it holds the text.
	bool file_holds(const std::string &text, int timeout_ms = 10000)
	{
		return eventually([&] { return read_file(settings).find(text) != std::string::npos; },
		                  timeout_ms);
	}

	static bool eventually(const std::function<bool()> &done, int timeout_ms = 20000)
	{
		int64_t end = now_ms() + timeout_ms;
		while (!done()) {
			if (now_ms() >= end)
				return false;
			usleep(10000);
		}
		return true;
	}

	std::string settings;
};

TEST_F(SettingsProcess, ASavedValueSurvivesARestartAndHangupAppliesAnEdit)
{
	start({}, {{"MOXEL_BRIGHTNESS", "77"}});
	ASSERT_TRUE(d->wait_for("moxel: Brightness 77\n")) << d->output();
	ASSERT_TRUE(file_holds("#ImageSource.I0.Sensor.Brightness, id = 3\nBrightness=77\n"))
	    << read_file(settings);
	EXPECT_EQ(0, d->stop());

	d = std::make_unique<Daemon>();
	start();
	ASSERT_TRUE(d->wait_for("moxel: Brightness 77\n")) << d->output();

	std::string edited = settings + ".edit";
	write_file(edited, "[STREAM_ALL]\nBrightness=33\n");
	ASSERT_EQ(0, rename(edited.c_str(), settings.c_str()));
	d->signal(SIGHUP);
	EXPECT_TRUE(d->wait_for("moxel: Brightness 33\n")) << d->output();
	EXPECT_TRUE(file_holds("#ImageSource.I0.Sensor.Brightness, id = 3\nBrightness=33\n"))
	    << read_file(settings);
	EXPECT_EQ(0, d->stop());
}

TEST_F(SettingsProcess, ADamagedFileIsSetAsideWithItsGoodLinesApplied)
{
	const std::string damaged = "[STREAM_ALL]\nBrightness=61\n[StreamID0]\nBrigh";
	write_file(settings, damaged);
	start();
	ASSERT_TRUE(d->wait_for("moxel: Brightness 61\n")) << d->output();
	EXPECT_TRUE(eventually([&] { return read_file(settings + ".bad") == damaged; }))
	    << read_file(settings + ".bad");
	EXPECT_TRUE(file_holds("[STREAM_ALL]\n#ImageSource.I0.Sensor.Brightness, id = 3\nBrightness=61\n"))
	    << read_file(settings);
	EXPECT_EQ(0, d->stop());
	EXPECT_NE(std::string::npos, d->output().find("config: " + settings + " is damaged ("))
	    << d->output();
}

// ---- over the bus ----

const char *const kService = "com.tovi.ImageControl";
const char *const kStream0 = "/com/tovi/ImageControl/0/0";
const char *const kStream = "com.tovi.ImageControlStream";
const char *const kLegacy = "com.tovi.Configuration.Legacy";

// The camera of the front-end's process tests: stream 0 has its objects,
// with ExposureValue on its stream interface and Brightness on its legacy
// one.
std::string bus_camera()
{
	camera_yaml_extra extra;
	extra.camera_mode = "CAMERA_MODE_SMART_LINEAR_VORSALIND";
	extra.legacy_api = "    tesmark7_sensor_params: true\n";
	return camera_yaml(extra);
}

class BusSettingsProcess : public SettingsProcess
{
      protected:
	void SetUp() override
	{
		SettingsProcess::SetUp();
		configure(bus_camera());
		write_file(root + "/run/vistrad/.keep", "");
		write_file(root + "/etc/legacyconfig/legacymappings.d/.keep", "");
		full_flag = root + "/full";
		refused_log = root + "/refused.log";
		bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
		ASSERT_NE(nullptr, bus);
	}
	void TearDown() override
	{
		g_object_unref(bus);
		SettingsProcess::TearDown();
	}

	// The daemon with the library that makes its folders full while the
	// flag file exists; up once stream 0 answers on the bus.
	void start_on_bus(std::map<std::string, std::string> env = {})
	{
		env.insert({
		    {"LD_PRELOAD", with_tsan_runtime(FULL_FLASH_PRELOAD)},
		    {"FULL_FLASH_WHEN", full_flag},
		    {"FULL_FLASH_LOG", refused_log},
		    // In sanitizer builds the preloaded library comes before the runtime.
		    {"ASAN_OPTIONS", std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") +
		                         ":verify_asan_link_order=0"},
		});
		start({}, env);
		ASSERT_TRUE(wait_for_bus_name(kService)) << d->output();
		ASSERT_LE(0, get(kStream, "ExposureValue")) << d->output();
	}

	// The value, or -1 when the call failed.
	int32_t get(const char *interface, const char *name)
	{
		GVariant *r = g_dbus_connection_call_sync(
		    bus, kService, kStream0, "org.freedesktop.DBus.Properties", "Get",
		    g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
		    bus_call_ms, nullptr, nullptr);
		if (!r)
			return -1;
		GVariant *v = nullptr;
		g_variant_get(r, "(v)", &v);
		int32_t value = g_variant_is_of_type(v, G_VARIANT_TYPE_INT32) ? g_variant_get_int32(v) : -1;
		g_variant_unref(v);
		g_variant_unref(r);
		return value;
	}

	// True once the daemon acknowledged the value.
	bool set(const char *interface, const char *name, int32_t value)
	{
		GError *error = nullptr;
		GVariant *r = g_dbus_connection_call_sync(
		    bus, kService, kStream0, "org.freedesktop.DBus.Properties", "Set",
		    g_variant_new("(ssv)", interface, name, g_variant_new_int32(value)), nullptr,
		    G_DBUS_CALL_FLAGS_NONE, bus_call_ms, nullptr, &error);
		EXPECT_NE(nullptr, r) << name << " " << value << ": " << (error ? error->message : "");
		g_clear_error(&error);
		if (r)
			g_variant_unref(r);
		return r != nullptr;
	}

	// Waits until the daemon has reread its settings this many times.
	bool rereads(size_t n, int timeout_ms = 20000)
	{
		int64_t end = now_ms() + timeout_ms;
		while (occurrences(d->output(), "Rereading config\n") < n) {
			if (now_ms() >= end)
				return false;
			usleep(5000);
		}
		return true;
	}

	// The settings file's tries that the full folder refused; the other
	// files' (the legacy mapping's, written at the start) are not counted.
	size_t refused()
	{
		return occurrences(read_file(refused_log), "refused vistrad.conf.tmp\n");
	}

	// The lines about the settings file's failures and its recovery.
	size_t storage_lines()
	{
		size_t n = 0;
		for (const char *part : {"safe_flash", "safe_write_string_to_flash",
		                         "config: could not write", " written again after "})
			n += occurrences(d->output(), part);
		return n;
	}

	GDBusConnection *bus = nullptr;
	std::string full_flag, refused_log;
};

// Twenty times: a value set over the bus and acknowledged, and a SIGHUP at
// once, in turns before and after the set. At five frames a second the
// reread mostly comes with the round that the set itself asks for, before
// that round's save. Each value survives the reread in the daemon, and the
// last one is in the key file and comes back after a restart. The same on a
// slow flash, where the rereads come while saves are on their way.
TEST_F(BusSettingsProcess, AValueSetRightBeforeAHangupSurvivesIt)
{
	for (const char *fsync_ms : {"0", "250"}) {
		SCOPED_TRACE(std::string("fsync ms ") + fsync_ms);
		d = std::make_unique<Daemon>();
		unlink(settings.c_str());
		start_on_bus({{"SIMSOC_VIN_FRAMERATE", "5"}, {"SLOW_FLASH_MS", fsync_ms}});
		for (int i = 0; i < 20; i++) {
			SCOPED_TRACE(i);
			int32_t value = 30 + i;
			if (i % 2)
				d->signal(SIGHUP);
			ASSERT_TRUE(set(kStream, "ExposureValue", value));
			if (i % 2 == 0)
				d->signal(SIGHUP);
			ASSERT_TRUE(rereads((size_t)i + 1)) << d->output();
			EXPECT_EQ(value, get(kStream, "ExposureValue"));
		}
		EXPECT_TRUE(file_holds("ExposureValue=49\n")) << read_file(settings);
		EXPECT_EQ(0, d->stop()) << d->output();
		d = std::make_unique<Daemon>();
		start_on_bus({{"SLOW_FLASH_MS", fsync_ms}});
		EXPECT_EQ(49, get(kStream, "ExposureValue"));
		EXPECT_EQ(0, d->stop()) << d->output();
	}
}

// ---- a slow flash ----

class SlowFlashProcess : public BusSettingsProcess
{
      protected:
	void SetUp() override
	{
		BusSettingsProcess::SetUp();
		flush_log = root + "/flush.log";
		hold = root + "/hold";
	}

	// The daemon on a flash whose flushes log their begin and end, and wait
	// while the hold file exists.
	void start_slow(std::map<std::string, std::string> env = {})
	{
		env.insert({{"SLOW_FLASH_LOG", flush_log}, {"SLOW_FLASH_HOLD", hold}});
		start_on_bus(env);
	}

	size_t flushes(const std::string &line)
	{
		return occurrences(read_file(flush_log), line);
	}

	// The newest frame the test plug-in counted.
	unsigned last_frame()
	{
		std::string text = d->output();
		size_t p = text.rfind("moxel: record ");
		return p == std::string::npos ? 0 : (unsigned)strtoul(text.c_str() + p + 14, nullptr, 10);
	}

	std::string flush_log, hold;
};

// A save held by the flash before its rename: the frames go on, a Get
// answers with the value on its way, and sets acknowledged meanwhile end in
// one more save, which holds the newest value.
TEST_F(SlowFlashProcess, AHeldSaveStopsNeitherFramesNorTheBusAndSetsMeanwhileEndInOneMoreSave)
{
	start_slow();
	ASSERT_TRUE(set(kStream, "ExposureValue", 60));
	ASSERT_TRUE(file_holds("ExposureValue=60\n", 30000)) << read_file(settings);
	size_t saves = flushes("begin vistrad.conf.tmp\n");
	write_file(hold, "vistrad.conf.tmp");
	ASSERT_TRUE(set(kStream, "ExposureValue", 61));
	ASSERT_TRUE(eventually([&] { return flushes("begin vistrad.conf.tmp\n") == saves + 1; }))
	    << read_file(flush_log);
	unsigned frame = last_frame();
	EXPECT_EQ(61, get(kStream, "ExposureValue"));
	EXPECT_TRUE(eventually([&] { return last_frame() >= frame + 30; })) << d->output();
	for (int32_t value = 62; value <= 65; value++)
		ASSERT_TRUE(set(kStream, "ExposureValue", value));
	EXPECT_EQ(65, get(kStream, "ExposureValue"));
	EXPECT_EQ(saves + 1, flushes("begin vistrad.conf.tmp\n"));
	EXPECT_EQ(saves, flushes("end vistrad.conf.tmp\n")); // still held
	EXPECT_NE(std::string::npos, read_file(settings).find("ExposureValue=60\n"));
	unlink(hold.c_str());
	EXPECT_TRUE(file_holds("ExposureValue=65\n", 30000)) << read_file(settings);
	EXPECT_EQ(0, d->stop()) << d->output();
	EXPECT_EQ(saves + 2, flushes("begin vistrad.conf.tmp\n")) << read_file(flush_log);
}

// Where the save after that many saves of the settings had come, as the
// flush log shows it: the flush of its ".tmp", the rename, the folder's
// flush. The folder of the settings is the only one named "vistrad" here.
enum SaveStep { not_flushed, in_first_flush, renaming, in_folder_flush, saved };
const char *const save_steps[] = {"before its first flush", "in its first flush", "between its flushes",
                                  "in the folder's flush", "after the folder's flush"};

size_t nth(const std::string &text, const std::string &part, size_t n)
{
	size_t p = std::string::npos;
	for (size_t i = 0; i < n; i++)
		if ((p = text.find(part, p + 1)) == std::string::npos)
			break;
	return p;
}

SaveStep save_step(const std::string &log, size_t saves)
{
	size_t tmp_end = nth(log, "end vistrad.conf.tmp\n", saves + 1);
	if (tmp_end == std::string::npos)
		return nth(log, "begin vistrad.conf.tmp\n", saves + 1) == std::string::npos ? not_flushed
		                                                                            : in_first_flush;
	if (log.find("begin vistrad\n", tmp_end) == std::string::npos)
		return renaming;
	return log.find("end vistrad\n", tmp_end) == std::string::npos ? in_folder_flush : saved;
}

// A kill -9 at each step of a slow save: held in the flush before the rename,
// held in the folder's flush after it, and on a flash whose flushes take
// 300 ms each, at once and once the flush log shows a step begun. The file
// is whole, and holds what the step the log shows at the kill implies: the
// old value while the ".tmp"'s flush has not ended, the new one once the
// folder's flush has begun; the next start reads it. A kill that a loaded
// machine sent after its row's step is tried again, a few times.
TEST_F(SlowFlashProcess, AKillAtAnyStepOfASlowSaveLeavesAWholeFileTheNextStartReads)
{
	const struct {
		const char *name;
		const char *held;  // the flush held, or null: every flush takes 300 ms
		SaveStep from, to; // the kill once the log shows `from`, landing by `to`
	} cases[] = {
	    {"before the rename", "vistrad.conf.tmp", in_first_flush, in_first_flush},
	    {"after the rename", "vistrad", in_folder_flush, in_folder_flush},
	    {"at once", nullptr, not_flushed, in_first_flush},
	    {"in the first flush", nullptr, in_first_flush, in_first_flush},
	    {"in the folder's flush", nullptr, in_folder_flush, in_folder_flush},
	    {"after it", nullptr, saved, saved},
	};
	const int tries = 5;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string landed_at;
		for (int attempt = 0; attempt < tries; attempt++) {
			d = std::make_unique<Daemon>();
			unlink(hold.c_str());
			unlink(flush_log.c_str());
			start_slow({{"SLOW_FLASH_MS", c.held ? "0" : "300"}});
			ASSERT_TRUE(set(kStream, "ExposureValue", 60));
			ASSERT_TRUE(file_holds("ExposureValue=60\n", 30000)) << read_file(settings);
			// The saves until 60 reached the file, each to its end: the
			// next is the one of 61.
			size_t saves = 0;
			ASSERT_TRUE(eventually([&] {
				std::string log = read_file(flush_log);
				saves = occurrences(log, "begin vistrad.conf.tmp\n");
				return saves == occurrences(log, "end vistrad.conf.tmp\n") &&
				       (saves == 0 || save_step(log, saves - 1) == saved);
			})) << read_file(flush_log);
			if (c.held)
				write_file(hold, c.held);
			ASSERT_TRUE(set(kStream, "ExposureValue", 61));
			ASSERT_TRUE(eventually(
			    [&] { return save_step(read_file(flush_log), saves) >= c.from; }, 30000))
			    << read_file(flush_log);
			d->signal(SIGKILL);
			d->finish();
			const SaveStep step = save_step(read_file(flush_log), saves);
			SCOPED_TRACE(std::string("killed ") + save_steps[step]);
			std::string text = read_file(settings);
			GKeyFile *key_file = g_key_file_new();
			EXPECT_TRUE(g_key_file_load_from_data(key_file, text.data(), text.size(),
			                                      G_KEY_FILE_NONE, nullptr))
			    << text;
			g_key_file_free(key_file);
			size_t at = text.find("ExposureValue=");
			int32_t on_flash = at == std::string::npos
			                       ? -1
			                       : (int32_t)strtol(text.c_str() + at + 14, nullptr, 10);
			EXPECT_EQ('\n', text.empty() ? 0 : text.back());
			if (step <= in_first_flush)
				EXPECT_EQ(60, on_flash) << text;
			else if (step >= in_folder_flush)
				EXPECT_EQ(61, on_flash) << text;
			else
				EXPECT_TRUE(on_flash == 60 || on_flash == 61) << text;
			unlink(hold.c_str());
			d = std::make_unique<Daemon>();
			start_slow();
			EXPECT_EQ(on_flash, get(kStream, "ExposureValue"));
			EXPECT_EQ(0, d->stop()) << d->output();
			if (step >= c.from && step <= c.to) {
				landed_at.clear();
				break;
			}
			landed_at += std::string(save_steps[step]) + "; ";
		}
		EXPECT_EQ("", landed_at) << "no kill of " << tries << " landed in its step";
	}
}

// A SIGTERM with a value pending: on a slow flash the stop writes it; on
// one that holds the save past the stop's share of its bound, the daemon
// ends in time all the same and names the file in one line.
TEST_F(SlowFlashProcess, AStopWritesWhatIsPendingOrNamesItAndEndsInTime)
{
	const struct {
		const char *name;
		const char *fsync_ms;
		bool held;
	} cases[] = {
	    {"slow", "1000", false},
	    {"held", "0", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		d = std::make_unique<Daemon>();
		unlink(hold.c_str());
		start_slow({{"SLOW_FLASH_MS", c.fsync_ms}});
		ASSERT_TRUE(set(kStream, "ExposureValue", 60));
		ASSERT_TRUE(file_holds("ExposureValue=60\n", 30000)) << read_file(settings);
		if (c.held)
			write_file(hold, "vistrad.conf.tmp");
		ASSERT_TRUE(set(kStream, "ExposureValue", 61));
		EXPECT_EQ(0, d->stop()) << d->output();
		const std::string line = "flash: not written when stopping after 5000 ms: " + settings + "\n";
		if (c.held) {
			EXPECT_EQ(1u, occurrences(d->output(), line)) << d->output();
			EXPECT_NE(std::string::npos, read_file(settings).find("ExposureValue=60\n"));
		} else {
			EXPECT_EQ(0u, occurrences(d->output(), "flash: not written")) << d->output();
			EXPECT_NE(std::string::npos, read_file(settings).find("ExposureValue=61\n"));
		}
	}
}

// The settings folder full, then missing: the rounds (a hundred a second)
// wait for the back-off, so that in four seconds the daemon tries three
// times and logs the outage in a few lines; once the folder takes files
// again the newest value reaches the file within the back-off's next wait.
TEST_F(BusSettingsProcess, AnOutageOfTheSettingsFolderIsLoggedOnceAndEndsWithTheNewestValue)
{
	const std::string folder = root + "/etc/vistrad";
	struct Case {
		const char *name;
		std::function<void()> fail, heal;
	} cases[] = {
	    {"full", [&] { write_file(full_flag, ""); }, [&] { unlink(full_flag.c_str()); }},
	    {"missing", [&] { ASSERT_EQ(0, rename(folder.c_str(), (folder + ".away").c_str())); },
	     [&] {
		     ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
		     ASSERT_EQ("", give_to_daemon_user(folder));
	     }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		d = std::make_unique<Daemon>();
		start_on_bus();
		ASSERT_TRUE(set(kStream, "ExposureValue", 60));
		ASSERT_TRUE(file_holds("ExposureValue=60\n", 30000)) << read_file(settings);
		c.fail();
		int64_t start = now_ms();
		for (int32_t value = 61; value <= 65; value++) {
			ASSERT_TRUE(set(kStream, "ExposureValue", value));
			usleep(800000);
		}
		EXPECT_EQ(65, get(kStream, "ExposureValue"));
		// The first failure is logged when the main loop's round gets to
		// it, which a loaded machine may delay past the sets.
		EXPECT_TRUE(d->wait_for("config: could not write " + settings + ": ")) << d->output();
		// A try at once, then after waits of 1, 2, 4, 8 and 10 s: three in
		// 4 s, one more for a slow clock; the full folder counts each. The
		// time is taken after the count, so a slow machine only widens it.
		size_t tries = refused();
		int64_t outage_ms = now_ms() - start;
		if (std::string(c.name) == "full") {
			EXPECT_GE(tries, 1u);
			EXPECT_LE(tries, 2 + (size_t)outage_ms / 1000 / 2);
		}
		EXPECT_LE(storage_lines(), 4u) << d->output();
		EXPECT_EQ(1u, occurrences(d->output(), "config: could not write " + settings + ": "))
		    << d->output();
		c.heal();
		EXPECT_TRUE(file_holds("ExposureValue=65\n", 15000)) << d->output();
		EXPECT_TRUE(d->wait_for("config: " + settings + " written again after ")) << d->output();
		EXPECT_EQ(0, d->stop()) << d->output();
		EXPECT_EQ(1u, occurrences(d->output(), "config: " + settings + " written again after "));
		unlink(refused_log.c_str());
	}
}

// Values set while the folder is full, each followed at once by a SIGHUP
// with a hand edit of another key in the file: the reread applies the
// edit and keeps every acknowledged value over the stale one the file
// still holds; once the folder takes files again, the file holds both.
TEST_F(BusSettingsProcess, HangupsDuringAnOutageKeepTheValuesAndApplyTheEdits)
{
	start_on_bus();
	ASSERT_TRUE(set(kStream, "ExposureValue", 40));
	ASSERT_TRUE(file_holds("ExposureValue=40\n")) << read_file(settings);
	write_file(full_flag, "");
	for (int i = 0; i < 10; i++) {
		SCOPED_TRACE(i);
		int32_t value = 70 + i, edited = 10 + i;
		ASSERT_TRUE(set(kStream, "ExposureValue", value));
		// The file on flash still says 40: edit another key in it, in place.
		std::string text = read_file(settings);
		EXPECT_NE(std::string::npos, text.find("ExposureValue=40\n")) << text;
		size_t at = text.find("Brightness=");
		if (at == std::string::npos)
			text += "[StreamID0]\nBrightness=0\n";
		at = text.find("Brightness=");
		text.replace(at, text.find('\n', at) - at, "Brightness=" + std::to_string(edited));
		write_file(settings, text);
		d->signal(SIGHUP);
		ASSERT_TRUE(rereads((size_t)i + 1)) << d->output();
		EXPECT_EQ(value, get(kStream, "ExposureValue"));
		EXPECT_EQ(edited, get(kLegacy, "Brightness"));
	}
	unlink(full_flag.c_str());
	// Both in one save: the newest value and the last edit.
	EXPECT_TRUE(eventually(
	    [&] {
		    std::string text = read_file(settings);
		    return text.find("ExposureValue=79\n") != std::string::npos &&
		           text.find("Brightness=19\n") != std::string::npos;
	    },
	    15000))
	    << read_file(settings) << d->output();
	EXPECT_EQ(0, d->stop()) << d->output();
}

} // namespace
