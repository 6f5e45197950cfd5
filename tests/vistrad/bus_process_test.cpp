// The daemon and its bus as processes: a bus that hangs (SIGSTOP) while the
// daemon starts, and a power service that the bus starts on demand and that
// crashes.
#include "bus_waits.h"
#include "call_answers.h"
#include "daemon_process.h"
#include "frontends/dbus_api/dbus_api.h"
#include "power_service.h"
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

/* A bus that hangs or is slow at the stop ---------------------------------------------------- */

// A camera whose stream 0 has its objects on the bus, ExposureValue among
// them, and whose settings are kept on flash; and a client of its own on the
// bus.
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
		ASSERT_NO_FATAL_FAILURE(connect_client());
	}
	void TearDown() override
	{
		d.reset();
		if (client) {
			g_dbus_connection_signal_unsubscribe(client, changes);
			// The calls still owed fail, and their answers are counted
			// before the counts go.
			g_dbus_connection_close_sync(client, nullptr, nullptr);
			while (g_main_context_iteration(nullptr, FALSE))
				;
			g_object_unref(client);
			client = nullptr;
		}
		DaemonProcess::TearDown();
	}

	// The client counts the PropertiesChanged of stream 0 that carry
	// ExposureValue.
	void connect_client()
	{
		client = g_dbus_connection_new_for_address_sync(
		    getenv("DBUS_SYSTEM_BUS_ADDRESS"),
		    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
		                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
		    nullptr, nullptr, nullptr);
		ASSERT_NE(nullptr, client);
		changes = g_dbus_connection_signal_subscribe(
		    client, "com.tovi.ImageControl", "org.freedesktop.DBus.Properties", "PropertiesChanged",
		    "/com/tovi/ImageControl/0/0", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
		    [](GDBusConnection *, const char *, const char *, const char *, const char *,
		       GVariant *parameters, gpointer data) {
			    GVariant *changed = g_variant_get_child_value(parameters, 1);
			    GVariant *value = g_variant_lookup_value(changed, "ExposureValue", nullptr);
			    if (value) {
				    ++*static_cast<int *>(data);
				    g_variant_unref(value);
			    }
			    g_variant_unref(changed);
		    },
		    &exposure_changes, nullptr);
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

	// A call of the client's to stream 0, whose answer is counted on the
	// main loop.
	void call(const char *interface, const char *method, GVariant *args, CallAnswers *answers)
	{
		g_dbus_connection_call(client, "com.tovi.ImageControl", "/com/tovi/ImageControl/0/0",
		                       interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, bus_call_ms,
		                       nullptr, CallAnswers::count, answers);
	}
	void set_exposure_value_later(int32_t value)
	{
		call("org.freedesktop.DBus.Properties", "Set",
		     g_variant_new("(ssv)", "com.tovi.ImageControlStream", "ExposureValue",
		                   g_variant_new_int32(value)),
		     &set);
	}

	// The client's introspections and the Sets from first + 1 on, queued in
	// the daemon with the bus stopped: the daemon is stopped while the bus
	// hands it the calls (done once the bus has answered a later call of the
	// client's), then the bus stops, and the daemon serves them. The answers
	// of the introspections are more than its socket holds, and the Sets'
	// answers and announcements are queued behind them once their values are
	// on flash.
	void queue_behind_stopped_bus(StoppedBus &bus, int introspections, int first, int sets)
	{
		d->signal(SIGSTOP);
		for (int i = 0; i < introspections; i++)
			call("org.freedesktop.DBus.Introspectable", "Introspect", nullptr, &introspected);
		for (int i = 1; i <= sets; i++)
			set_exposure_value_later(first + i);
		GVariant *id = g_dbus_connection_call_sync(
		    client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
		    nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, bus_call_ms, nullptr, nullptr);
		if (id)
			g_variant_unref(id);
		bus.stop();
		d->signal(SIGCONT);
		ASSERT_NE(nullptr, id);
		ASSERT_TRUE(bus.stopped());
		ASSERT_TRUE(settings_hold("ExposureValue=" + std::to_string(first + sets) + "\n"))
		    << read_file(settings());
	}

	GDBusConnection *client = nullptr;
	guint changes = 0;
	int exposure_changes = 0;
	CallAnswers introspected, set;
};

// The bus hangs once the daemon owns its names and has acknowledged a value,
// with more queued than its socket holds: a SIGTERM ends it within its stop
// bound (giving up each name with a call to the hung bus took GDBus's 25 s
// apiece), with the status of any stop and the value on flash. What the
// daemon had queued waits for the bus for the front-end's bound, which the
// hung bus costs the stop, and is dropped with a word. On a slow flash the
// value's save is under way at the stop, which finishes it. The bus runs
// again afterwards.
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
		int64_t stopping;
		{
			StoppedBus bus(StoppedBus::later);
			ASSERT_NO_FATAL_FAILURE(queue_behind_stopped_bus(bus, 60, 60, 1));
			stopping = now_ms();
			d->signal(SIGTERM);
			EXPECT_EQ(0, d->finish(stop_bound_ms)) << d->output();
		}
		int64_t stop_ms = now_ms() - stopping;
		RecordProperty(std::string("stop_ms_") + c.name, (int)stop_ms);
		EXPECT_GE(stop_ms, DBUS_API_STOP_FLUSH_MS);
		EXPECT_LT(stop_ms, stop_bound_ms) << d->output();
		EXPECT_NE(std::string::npos, read_file(settings()).find("ExposureValue=61\n"))
		    << read_file(settings());
		EXPECT_NE(std::string::npos, d->output().find("the rest is dropped\n")) << d->output();
		EXPECT_EQ(std::string::npos, d->output().find("Error releasing name")) << d->output();
		EXPECT_EQ(std::string::npos, d->output().find("flash: not written")) << d->output();
	}
}

// The demo camera, whose IR-cut filter is a consumer of the power service.
class BusSlowStopProcess : public BusStopProcess
{
      protected:
	void SetUp() override
	{
		DaemonProcess::SetUp();
		install_demo_camera();
		ASSERT_NO_FATAL_FAILURE(connect_client());
	}
	void TearDown() override
	{
		d.reset();
		power.stop();
		BusStopProcess::TearDown();
	}

	PowerService power;
};

// The bus stops reading for a second at the stop, while the daemon has more
// queued than its socket holds (answers a client asked for), the answers of
// Sets it has just applied and their PropertiesChanged behind it, and the
// IR-cut filter's unregister from the power service that the stop sends:
// every one of them reaches the bus within the stop's bound, and the
// settings are on flash.
TEST_F(BusSlowStopProcess, ASigtermWhileTheBusIsSlowDeliversWhatItAnswered)
{
	power.start();
	// A bright scene: the filter settles on day at the start, and asks for
	// nothing after.
	d->start(VISTRAD_BIN, {}, demo_camera_env("0:uniform=400,highlights=0.009765625@1000000", "30"));
	ASSERT_TRUE(wait_for_bus_name("com.tovi.ImageControl") && wait_for_bus_name("com.tovi.Vistrad"))
	    << d->output();
	const std::string off = request_call("irc", "off", "0.0");
	std::vector<std::string> asked;
	for (int64_t end = now_ms() + 30000; now_ms() < end; usleep(20000)) {
		asked = power.calls();
		if (!asked.empty() && asked.back() == off)
			break;
	}
	ASSERT_FALSE(asked.empty());
	ASSERT_EQ(off, asked.back()) << d->output();

	// Each Set of a new value is announced the same number of times, its
	// signals before its answer.
	set_exposure_value_later(49);
	ASSERT_TRUE(pump_until([&] { return set.all() == 1; }));
	ASSERT_EQ(1, set.ok) << d->output();
	const int per_set = exposure_changes;
	ASSERT_GE(per_set, 1);
	exposure_changes = 0;
	set = CallAnswers();

	const int introspections = 60, sets = 40;
	int64_t stopping;
	{
		StoppedBus slow(StoppedBus::later);
		ASSERT_NO_FATAL_FAILURE(queue_behind_stopped_bus(slow, introspections, 50, sets));
		stopping = now_ms();
		d->signal(SIGTERM);
		std::thread resume([&] {
			usleep(1000000);
			slow.go_on();
		});
		EXPECT_EQ(0, d->finish(stop_bound_ms)) << d->output();
		resume.join();
	}
	int64_t stop_ms = now_ms() - stopping;
	RecordProperty("stop_ms", (int)stop_ms);
	EXPECT_LT(stop_ms, stop_bound_ms);
	EXPECT_EQ(std::string::npos, d->output().find("the rest is dropped")) << d->output();

	EXPECT_TRUE(pump_until(
	    [&] {
		    return introspected.all() == introspections && set.all() == sets &&
		           exposure_changes == sets * per_set;
	    },
	    60000));
	EXPECT_EQ(introspections, introspected.ok);
	EXPECT_EQ(sets, set.ok);
	EXPECT_EQ((std::map<std::string, int>{}), set.errors);
	EXPECT_EQ(sets * per_set, exposure_changes);
	// The stop's unregister: the filter's registration sent again.
	asked.push_back(register_call("irc"));
	std::vector<std::string> now;
	for (int64_t end = now_ms() + 30000; now_ms() < end; usleep(20000))
		if ((now = power.calls()).size() >= asked.size())
			break;
	EXPECT_EQ(asked, now);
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
