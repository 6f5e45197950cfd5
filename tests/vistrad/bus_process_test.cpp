// The daemon and its bus as processes: a bus that hangs (SIGSTOP) while the
// daemon starts, and a power service that the bus starts on demand and that
// crashes.
#include "bus_waits.h"
#include "daemon_process.h"
#include "private_bus.h"
#include "stopped_bus.h"
#include "temperature_service.h"
#include "tsan_runtime.h"

#include <stdio.h>

#include <algorithm>
#include <memory>

namespace
{

// How long the daemon takes to stop at SIGTERM, whatever the bus does.
const int stop_bound_ms = 10000;

// Two temperature limits of the product's, each with a callback that says
// when it runs.
const std::string limits_yaml = product_yaml + R"(REGISTER_TEMP_CALLBACKS: [HOT_LENS, COLD_LENS]
HOT_LENS:
  SENSOR_ID: 3
  LIMIT: 70
  ACTIVE_OVER: true
  CALLBACK_FUNC: camblock_tamron_temp_callback
COLD_LENS:
  SENSOR_ID: 3
  LIMIT: -10
  ACTIVE_OVER: false
  CALLBACK_FUNC: camblock_tamron_temp_callback
)";

// Who reaches the stopped bus first: the event library's connection and the
// client proxy's are both under way at the start; without a bus of its own
// for the event library, the client proxy's is the first.
struct Start {
	const char *name;
	std::map<std::string, std::string> env;
};
const Start starts[] = {
    {"the event library's connection and the client proxy's", {}},
    {"the client proxy's connection first", {{"SIM_TESSEL_BUS_ADDRESS", ""}}},
};

class BusStartProcess : public DaemonProcess
{
      protected:
	void SetUp() override
	{
		DaemonProcess::SetUp();
		configure(limits_yaml);
		install_plugin();
	}
	TemperatureService temperature;
};

// The bus hangs from before the start: the frames start all the same, and a
// SIGTERM ends the daemon within its stop bound.
TEST_F(BusStartProcess, SigtermEndsItWhileTheBusHangs)
{
	temperature.start(10, 75);
	for (const Start &s : starts) {
		SCOPED_TRACE(s.name);
		d = std::make_unique<Daemon>();
		StoppedBus bus;
		ASSERT_TRUE(bus.stopped());
		start({}, s.env);
		ASSERT_TRUE(d->wait_for("moxel: record ", 30000)) << d->output();
		int64_t stopping = now_ms();
		d->signal(SIGTERM);
		EXPECT_EQ(0, d->finish(stop_bound_ms)) << d->output();
		RecordProperty(std::string("stop_ms_") + (s.env.empty() ? "both" : "proxy_first"),
		               (int)(now_ms() - stopping));
		EXPECT_NE(std::string::npos,
		          d->output().find("DBus: no bus connection within 2000 ms, starting without it\n"))
		    << d->output();
	}
}

// The bus runs again after the start: the daemon takes its names, registers
// each temperature limit once, and the limits' signals reach their callbacks.
TEST_F(BusStartProcess, OnceTheBusRunsItTakesItsNamesAndLimits)
{
	for (const Start &s : starts) {
		SCOPED_TRACE(s.name);
		temperature.start(10, 75);
		d = std::make_unique<Daemon>();
		{
			StoppedBus bus;
			ASSERT_TRUE(bus.stopped());
			start({}, s.env);
			ASSERT_TRUE(d->wait_for("moxel: record ", 30000)) << d->output();
		}
		int64_t resumed = now_ms();
		EXPECT_TRUE(wait_for_bus_name("com.tovi.ImageControl") &&
		            wait_for_bus_name("com.tovi.Vistrad"))
		    << d->output();
		int64_t names_ms = now_ms() - resumed;
		std::vector<TemperatureRegistration> held;
		while ((held = temperature.registration_list()).size() < 2 && now_ms() - resumed < 30000)
			usleep(20000);
		int64_t limits_ms = now_ms() - resumed;
		ASSERT_EQ(2u, held.size()) << d->output();
		EXPECT_NE(held[0].limit, held[1].limit);
		const std::string tag = s.env.empty() ? "both" : "proxy_first";
		RecordProperty("names_ms_" + tag, (int)names_ms);
		RecordProperty("limits_ms_" + tag, (int)limits_ms);
		for (const auto &r : held) {
			temperature.emit(r.id);
			char line[128];
			snprintf(line, sizeof line,
			         "camblock_tamron_temp_callback: now running with limit %d, id %d\n",
			         (int)r.limit, r.id);
			EXPECT_TRUE(d->wait_for(line, 30000)) << line << d->output();
		}
		// Once each.
		EXPECT_EQ(2u, temperature.registrations());
		EXPECT_EQ(0, d->stop());
		temperature.stop();
	}
}

/* A bus that hangs at the stop ---------------------------------------------------------------- */

// A camera whose stream 0 has its objects on the bus, ExposureValue among
// them, and whose settings are kept on flash.
class BusStopProcess : public DaemonProcess
{
      protected:
	void SetUp() override
	{
		DaemonProcess::SetUp();
		camera_yaml_extra extra;
		extra.camera_mode = "CAMERA_MODE_SMART_LINEAR_VORSALIND";
		configure(camera_yaml(extra));
		install_plugin();
		write_file(root + "/run/vistrad/.keep", "");
		write_file(root + "/etc/legacyconfig/legacymappings.d/.keep", "");
	}

	// The daemon on a flash whose every flush takes fsync_ms more.
	void start_on_flash(const std::string &fsync_ms)
	{
		start({},
		      {
		          {"LD_PRELOAD", with_tsan_runtime(FULL_FLASH_PRELOAD)},
		          {"SLOW_FLASH_MS", fsync_ms},
		          // In sanitizer builds the preloaded library comes
		          // before the runtime.
		          {"ASAN_OPTIONS", std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") +
		                               ":verify_asan_link_order=0"},
		      });
	}

	std::string settings() const
	{
		return root + "/etc/vistrad/vistrad.conf";
	}
	// Waits until the daemon's settings file holds the text.
	bool settings_hold(const std::string &text)
	{
		int64_t end = now_ms() + 30000;
		while (read_file(settings()).find(text) == std::string::npos) {
			if (now_ms() >= end)
				return false;
			usleep(10000);
		}
		return true;
	}
};

// The bus hangs once the daemon owns its names and has acknowledged a value:
// a SIGTERM ends it within its stop bound (giving up each name with a call
// to the hung bus took GDBus's 25 s apiece), with the status of any stop and
// the value on flash. On a slow flash the value's save is under way at the
// stop, which finishes it. The bus runs again afterwards.
TEST_F(BusStopProcess, ASigtermWhileTheBusHangsEndsItWithItsSettingsWritten)
{
	const struct {
		const char *name;
		const char *fsync_ms;
	} cases[] = {
	    {"fast", "0"},
	    {"slow", "300"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		d = std::make_unique<Daemon>();
		start_on_flash(c.fsync_ms);
		ASSERT_TRUE(wait_for_bus_name("com.tovi.ImageControl") &&
		            wait_for_bus_name("com.tovi.Vistrad"))
		    << d->output();
		// The saves of the start are done once the first value is on flash.
		ASSERT_TRUE(set_exposure_value(60)) << d->output();
		ASSERT_TRUE(settings_hold("ExposureValue=60\n")) << read_file(settings());
		ASSERT_TRUE(set_exposure_value(61)) << d->output();
		int64_t stopping;
		{
			StoppedBus bus;
			ASSERT_TRUE(bus.stopped());
			stopping = now_ms();
			d->signal(SIGTERM);
			EXPECT_EQ(0, d->finish(stop_bound_ms)) << d->output();
		}
		int64_t stop_ms = now_ms() - stopping;
		RecordProperty(std::string("stop_ms_") + c.name, (int)stop_ms);
		EXPECT_LT(stop_ms, stop_bound_ms) << d->output();
		EXPECT_NE(std::string::npos, read_file(settings()).find("ExposureValue=61\n"))
		    << read_file(settings());
		EXPECT_EQ(std::string::npos, d->output().find("Error releasing name")) << d->output();
		EXPECT_EQ(std::string::npos, d->output().find("flash: not written")) << d->output();
	}
}

/* A power service the bus starts -------------------------------------------------------------- */

class PowerActivationProcess : public DaemonProcess
{
      protected:
	// A bus of the test's own, which starts the stand-in power service when
	// asked to (or a call is addressed to its name).
	void SetUp() override
	{
		DaemonProcess::SetUp();
		install_demo_camera();
		write_file(root + "/bus/services/com.tovi.PowerControl.Consumer.service",
		           std::string("[D-BUS Service]\nName=com.tovi.PowerControl.Consumer\nExec=") +
		               POWERCONTROL_SIM + "\n");
		write_file(
		    root + "/bus/bus.conf",
		    std::string("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
		                "1.0//EN\"\n \"http://www.freedesktop.org/standards/dbus/1.0/"
		                "busconfig.dtd\">\n<busconfig>\n  <include>") +
		        testsupport::private_bus_config() + "</include>\n  <servicedir>" + root +
		        "/bus/services</servicedir>\n</busconfig>\n");
		bus_ = std::make_unique<testsupport::PrivateBus>(root + "/bus/bus.conf");
		auto flags =
		    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
		                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
		connection_ = g_dbus_connection_new_for_address_sync(bus_->address().c_str(), flags, nullptr,
		                                                     nullptr, nullptr);
		ASSERT_NE(nullptr, connection_);
	}

	void TearDown() override
	{
		d.reset();
		// The first was killed by the test, and its pid may be another's
		// by now: only those still the bus's services are stopped.
		for (uint32_t pid : started_)
			signal_bus_started((pid_t)pid, bus_->address(), SIGKILL);
		if (connection_) {
			g_dbus_connection_close_sync(connection_, nullptr, nullptr);
			g_object_unref(connection_);
		}
		bus_.reset();
		DaemonProcess::TearDown();
	}

	GVariant *call(const char *destination, const char *path, const char *interface, const char *method,
	               GVariant *args)
	{
		GError *error = nullptr;
		GVariant *reply = g_dbus_connection_call_sync(connection_, destination, path, interface,
		                                              method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
		                                              bus_call_ms, nullptr, &error);
		EXPECT_NE(nullptr, reply) << method << ": " << (error ? error->message : "");
		g_clear_error(&error);
		return reply;
	}

	uint32_t power_pid()
	{
		uint32_t pid = bus_pid_of(connection_, "com.tovi.PowerControl.Consumer");
		if (pid && std::find(started_.begin(), started_.end(), pid) == started_.end())
			started_.push_back(pid);
		return pid;
	}

	// The last frame's day state, as the demo plug-in prints it.
	std::string day_state()
	{
		std::string text = d->output();
		size_t p = text.rfind("demo: ch 0 frame ");
		char word[8] = "";
		if (p != std::string::npos)
			sscanf(text.c_str() + p,
			       "demo: ch 0 frame %*u exposure %*f us gain %*f dB luma %*f target %*f wb "
			       "%*f %*f %*f %7s",
			       word);
		return word;
	}

	std::unique_ptr<testsupport::PrivateBus> bus_;
	GDBusConnection *connection_ = nullptr;
	std::vector<uint32_t> started_;
};

// The power service is started by the bus and refuses the IR-cut filter's
// power; it crashes. With no owner known, the filter's next request has the
// daemon ask the bus to start it again, and goes to the owner the bus names;
// night comes once it grants.
TEST_F(PowerActivationProcess, AServiceThatCrashedIsStartedByTheNextRequest)
{
	GVariant *reply =
	    call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
	         "StartServiceByName", g_variant_new("(su)", "com.tovi.PowerControl.Consumer", 0));
	ASSERT_NE(nullptr, reply);
	g_variant_unref(reply);
	uint32_t first = power_pid();
	ASSERT_NE(0u, first);
	reply = call("com.tovi.PowerControl.Consumer", "/sim/PowerControl", "sim.PowerControl.Control",
	             "SetMode", g_variant_new("(sd)", "deny", 0.0));
	ASSERT_NE(nullptr, reply);
	g_variant_unref(reply);

	// The demo camera in the dark: the filter wants night, and asks.
	d->start(VISTRAD_BIN, {}, demo_camera_env("0:uniform=2,ct=5000", "30"));
	ASSERT_TRUE(
	    d->wait_for("power control: irc asked for 1.50 W; the power service granted 0.00 W", 60000))
	    << d->output();
	kill((pid_t)first, SIGKILL);
	int64_t crashed = now_ms();

	while (day_state() != "night" && now_ms() - crashed < 120000)
		usleep(50000);
	EXPECT_EQ("night", day_state()) << d->output();
	RecordProperty("night_after_crash_ms", (int)(now_ms() - crashed));
	uint32_t second = power_pid();
	EXPECT_NE(0u, second);
	EXPECT_NE(first, second);
	EXPECT_EQ(0, d->stop());
}

} // namespace
