// The demo camera while its power service hangs (SIGSTOP: alive, owning its
// name, answering nothing) for longer than GDBus's 25 s default wait: the
// frames go on, the daemon answers its bus, takes its names and stops as
// usual, and night comes once the service runs again. The frames run free
// (30 a second); the demo plug-in prints every one.
#include "bus_waits.h"
#include "daemon_process.h"
#include "power_service.h"

#include <stdio.h>

#include <algorithm>

namespace
{

// Longer than GDBus's default reply time-out, which a call waited for. A hang
// that begins with a request sent to the service lasts past the moment that
// call would fail and the next would wait again (10 s back-off, 25 s).
const int64_t hang_ms = 30000, long_hang_ms = 45000;
// A frame gap or an answer this long would be a wait on the power service;
// the frames come every 33 ms and an answer in milliseconds.
const int64_t frame_gap_bound_ms = 8000;
const int ask_bound_ms = 5000;
// How long the daemon takes to stop at SIGTERM: its own teardown, not a wait
// on the service.
const int stop_bound_ms = 10000;
// How long the daemon takes to its names while the service hangs: less than
// a wait on the service for GDBus's default reply time (25 s). A start
// took up to 9 s beside three busy loops a core (see bus_waits.h), so a
// tighter bound would measure the machine.
const int64_t names_bound_ms = 25000;

class PowerHangProcess : public DaemonProcess
{
      protected:
	void SetUp() override
	{
		DaemonProcess::SetUp();
		install_demo_camera();
	}

	void TearDown() override
	{
		power.stop();
		DaemonProcess::TearDown();
	}

	// The demo camera in the dark: the IR-cut filter wants to move out, and
	// asks the power service first.
	void start_camera()
	{
		d->start(VISTRAD_BIN, {}, demo_camera_env("0:uniform=2,ct=5000", "30"));
	}

	// The last frame the plug-in printed, and its day state.
	unsigned last_frame(std::string *state = nullptr)
	{
		std::string text = d->output();
		size_t p = text.rfind("demo: ch 0 frame ");
		unsigned n = 0;
		char word[8] = "";
		if (p != std::string::npos)
			sscanf(text.c_str() + p,
			       "demo: ch 0 frame %u exposure %*f us gain %*f dB luma %*f target %*f wb "
			       "%*f %*f %*f %7s",
			       &n, word);
		if (state)
			*state = word;
		return n;
	}

	// A Get of ExposureValue: how long it took, or -1 when it got no answer.
	int64_t ask_exposure_value()
	{
		GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
		int64_t start = now_ms();
		GError *error = nullptr;
		GVariant *reply = g_dbus_connection_call_sync(
		    bus, "com.tovi.ImageControl", "/com/tovi/ImageControl/0/0",
		    "org.freedesktop.DBus.Properties", "Get",
		    g_variant_new("(ss)", "com.tovi.ImageControlStream", "ExposureValue"), nullptr,
		    G_DBUS_CALL_FLAGS_NONE, ask_bound_ms, nullptr, &error);
		int64_t took = now_ms() - start;
		if (!reply) {
			// What the daemon said last, for a Get that got no answer.
			std::string text = d->output();
			ADD_FAILURE() << "Get of ExposureValue: " << (error ? error->message : "no reply")
			              << " after " << took << " ms; the daemon's last lines:\n"
			              << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
		}
		g_clear_error(&error);
		if (reply)
			g_variant_unref(reply);
		g_object_unref(bus);
		return reply ? took : -1;
	}

	// Watches the daemon for that long: the longest stretch without a new
	// frame, and a Get every two seconds, each answered within its bound.
	void frames_and_answers_go_on(int64_t duration_ms)
	{
		int64_t start = now_ms(), last_new = start, longest_gap = 0, slowest = 0, next_ask = start;
		unsigned frame = last_frame(), asks = 0;
		while (now_ms() - start < duration_ms) {
			unsigned now_frame = last_frame();
			int64_t t = now_ms();
			if (now_frame != frame) {
				frame = now_frame;
				last_new = t;
			}
			longest_gap = std::max(longest_gap, t - last_new);
			if (t >= next_ask) {
				slowest = std::max(slowest, ask_exposure_value());
				asks++;
				next_ask = t + 2000;
			}
			usleep(50000);
		}
		EXPECT_LT(longest_gap, frame_gap_bound_ms) << d->output();
		EXPECT_GE(slowest, 0);
		EXPECT_GT(asks, 0u);
		RecordProperty("longest_frame_gap_ms", (int)longest_gap);
		RecordProperty("slowest_get_ms", (int)slowest);
	}

	PowerService power;
};

// Stopped while the daemon runs, for longer than 25 s, with a request of the
// filter's waiting for it: nothing stops. Night comes once it runs again
// and grants.
TEST_F(PowerHangProcess, FramesAndAnswersGoOnAndNightComesAfter)
{
	power.start();
	power.set_mode("deny");
	start_camera();
	// The filter's first request, refused power: its next one comes 10 s
	// later, into the hang.
	ASSERT_TRUE(
	    d->wait_for("power control: irc asked for 1.50 W; the power service granted 0.00 W", 60000))
	    << d->output();
	ASSERT_TRUE(wait_for_bus_name("com.tovi.ImageControl")) << d->output();
	power.set_mode("hold");
	power.pause();
	frames_and_answers_go_on(long_hang_ms);
	std::string state;
	last_frame(&state);
	EXPECT_NE("night", state);

	power.resume();
	power.set_mode("grant");
	power.answer_pending();
	int64_t resumed = now_ms();
	while (last_frame(&state), state != "night" && now_ms() - resumed < 60000)
		usleep(50000);
	EXPECT_EQ("night", state) << d->output();
	RecordProperty("night_after_ms", (int)(now_ms() - resumed));
	EXPECT_EQ(0, d->stop());
}

// Stopped before the daemon starts: the names come as usual, the frames and
// answers go on, and SIGTERM in the middle of the hang ends the daemon.
TEST_F(PowerHangProcess, StoppedBeforeTheStartAndSigtermInTheHang)
{
	power.start();
	power.pause();
	int64_t started = now_ms();
	start_camera();
	ASSERT_TRUE(wait_for_bus_name("com.tovi.ImageControl") && wait_for_bus_name("com.tovi.Vistrad"))
	    << d->output();
	int64_t names_ms = now_ms() - started;
	RecordProperty("names_ms", (int)names_ms);
	EXPECT_LT(names_ms, names_bound_ms) << d->output();
	ASSERT_TRUE(d->wait_for("demo: ch 0 frame ", 30000)) << d->output();
	frames_and_answers_go_on(hang_ms);
	// A request of the filter's waits for the service all this time.
	EXPECT_NE(std::string::npos, d->output().find("power control: irc asked for 1.50 W; no answer"))
	    << d->output();

	int64_t stopping = now_ms();
	d->signal(SIGTERM);
	EXPECT_EQ(0, d->finish(stop_bound_ms)) << d->output();
	RecordProperty("stop_ms", (int)(now_ms() - stopping));
}

} // namespace
