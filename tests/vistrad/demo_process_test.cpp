// The demo camera as a process: the configuration scripts/demo runs, on a
// scene scheduled by frame, with the frame clock stepped once per handled
// frame by the demo plug-in, which prints what the loop publishes for every
// frame. The daemon's timeouts go with the frames too: each handled frame is
// a frame's time of the camera (30 frames a second), however fast the
// machine steps them. The power service on the private bus grants what is
// asked.
#include "daemon_process.h"
#include "ip_db_records.h"
#include "power_service.h"

#include <pwd.h>
#include <stdio.h>
#include <string.h>

#include <math.h>

#include <functional>

namespace
{

// The schedule scripts/demo runs, by the simulator's frames: dark at first,
// then a grey card with a lamp and its glow in view, x4, 3000 K, night
// level. The plug-in counts only the frames the loop handled after the
// clock's free-running start, so its numbers lag by that start, which the
// tests find from the x4 step.
std::string demo_schedule()
{
	std::string text = read_file(DEMO_SCHEDULE);
	while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
		text.pop_back();
	return text;
}

// The frame of the schedule's entry that holds `action` (0: none).
unsigned frame_of(const std::string &schedule, const std::string &action)
{
	size_t at = schedule.find(action);
	if (at == std::string::npos)
		return 0;
	size_t entry = schedule.rfind(';', at);
	return (unsigned)strtoul(schedule.c_str() + (entry == std::string::npos ? 0 : entry + 1), nullptr,
	                         10);
}

const std::string schedule = demo_schedule();
const unsigned lights_frame = frame_of(schedule, "uniform=400"), step_frame = frame_of(schedule, "step=4"),
               colour_frame = frame_of(schedule, "ct=3000"), night_frame = frame_of(schedule, "uniform=2");
// A frame of the demo camera's capture mode (30 frames a second).
const char frame_ms[] = "33.333333";
// Within this many frames of a change the loop has settled again: the bound
// the demo configuration's exposure delays give (see the loop process test).
const unsigned settle_bound = 150;
// Smart exposure's hysteresis around its target: within it the loop does
// not act, so a settled luma stays there.
const double target_band = 0.05;
// The white balance that makes the grey card grey under 5000 K.
const double neutral_5000k_r = 1896 / 1024.0, neutral_5000k_b = 1707 / 1024.0;

struct Frame {
	unsigned n;
	double exposure, gain, luma, target, r, g, b;
	std::string state;
};

// The daemon's error and warning lines that the demo's scenario brings, each
// with why; any other line of that kind is a fault.
struct expected_line {
	const char *text;
	bool (*when)();
};
bool no_daemon_user()
{
	return getpwnam("vistrd") == nullptr;
}
const expected_line expected_lines[] = {
    // The privilege drop fails where the daemon's user does not exist, and
    // start-up goes on with the privileges the process has.
    {"Couldn't get uid for user \"vistrd\".", no_daemon_user},
    {"Failed setting uid and gid of the process.", no_daemon_user},
};
const char *const trouble_words[] = {"error",   "warn",      "fail",    "could not", "couldn't",
                                     "can't",   "cannot",    "unable",  "wrong",     "invalid",
                                     "ignored", "timed out", "no such", "not found"};

// The lines of the daemon's log that read as an error or a warning and that
// the scenario does not expect.
std::string unexpected_lines(const std::string &log)
{
	std::string found;
	size_t from = 0;
	while (from < log.size()) {
		size_t end = log.find('\n', from);
		if (end == std::string::npos)
			end = log.size();
		std::string line = log.substr(from, end - from);
		from = end + 1;
		while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
			line.pop_back();
		std::string lower = line;
		for (char &c : lower)
			c = (char)tolower((unsigned char)c);
		bool trouble = false;
		for (const char *w : trouble_words)
			trouble = trouble || lower.find(w) != std::string::npos;
		for (const expected_line &e : expected_lines)
			if (trouble && line == e.text && e.when())
				trouble = false;
		if (trouble)
			found += line + "\n";
	}
	return found;
}

std::string copy_tree(const std::string &from, const std::string &to)
{
	std::string cmd = "cp -R '" + from + "/.' '" + to + "/'";
	return system(cmd.c_str()) == 0 ? "" : "could not copy " + from;
}

class DemoProcess : public DaemonProcess
{
      protected:
	void SetUp() override
	{
		DaemonProcess::SetUp();
		ASSERT_TRUE(lights_frame && step_frame && colour_frame && night_frame) << schedule;
		ASSERT_EQ("", copy_tree(DEMO_DATA, root));
		write_file(root + "/etc/vistrad/libmoxel.so", read_file(MOXEL_DEMO));
		power.start();
	}

	void TearDown() override
	{
		power.stop();
		DaemonProcess::TearDown();
	}

	// Until frame `last` was printed (and, when given, a text after it);
	// then, before the stop, what the test waits for while the daemon runs.
	void run(unsigned last, const char *also = nullptr, int also_ms = 0,
	         const std::function<void()> &before_stop = nullptr)
	{
		std::map<std::string, std::string> env = demo_camera_env(schedule, "0");
		env["DEMO_FRAME_MS"] = frame_ms;
		env["SIMSOC_LOG"] = root + "/simsoc.log";
		d->start(VISTRAD_BIN, {}, env);
		ASSERT_TRUE(d->wait_for("demo: ch 0 frame " + std::to_string(last) + " ", 60000))
		    << d->output();
		if (also)
			d->wait_for(also, also_ms);
		if (before_stop)
			before_stop();
		ASSERT_EQ(0, d->stop());
		parse();
		EXPECT_EQ("", unexpected_lines(d->output()));
		// Every frame was reported on the terminal and none to the system
		// log, which has the daemon's own lines.
		const std::string logged = syslog_text();
		EXPECT_NE(std::string::npos, logged.find("6 Starting vistrad\n")) << logged;
		EXPECT_NE(std::string::npos, logged.find("6 Ending vistrad\n")) << logged;
		EXPECT_EQ(std::string::npos, logged.find("demo: ")) << logged;
	}

	void parse()
	{
		const std::string &out = d->output();
		for (size_t p = out.find("demo: ch 0 frame "); p != std::string::npos;
		     p = out.find("demo: ch 0 frame ", p + 1)) {
			Frame f;
			char state[16] = "";
			if (sscanf(out.c_str() + p,
			           "demo: ch 0 frame %u exposure %lf us gain %lf dB luma %lf target %lf wb "
			           "%lf %lf "
			           "%lf %15s",
			           &f.n, &f.exposure, &f.gain, &f.luma, &f.target, &f.r, &f.g, &f.b,
			           state) == 9) {
				// Another thread's output can land inside a line (the
				// daemon's stdout and stderr share the pipe): a line
				// whose state is cut is dropped, not read as a change.
				f.state = std::string(state).substr(
				    0, strspn(state, "abcdefghijklmnopqrstuvwxyz-"));
				if (f.state == "day" || f.state == "night" || f.state == "-")
					frames.push_back(f);
			}
		}
	}

	// The plug-in's frame on which a change (a schedule entry's text) showed;
	// 0 when none did.
	unsigned reached(const std::string &change) const
	{
		const std::string &out = d->output();
		for (size_t p = out.find("demo: ch 0 frame "); p != std::string::npos;
		     p = out.find("demo: ch 0 frame ", p + 1)) {
			unsigned n = 0;
			int at = 0;
			if (sscanf(out.c_str() + p, "demo: ch 0 frame %u: %n", &n, &at) == 1 && at > 0 &&
			    out.compare(p + (size_t)at, change.size(), change) == 0)
				return n;
		}
		return 0;
	}

	// What the plug-in's summary says of the scene change at a schedule's
	// frame: the rest of its line after "(TEXT): ".
	std::string summary_of(unsigned schedule_frame) const
	{
		const std::string &out = d->output();
		std::string head =
		    "demo: ch 0 scene change at frame " + std::to_string(schedule_frame) + " (";
		size_t p = out.find(head);
		if (p == std::string::npos)
			return "";
		size_t end = out.find('\n', p);
		std::string line = out.substr(p, end == std::string::npos ? end : end - p);
		while (!line.empty() && line.back() == '\r')
			line.pop_back();
		size_t rest = line.find("): ");
		return rest == std::string::npos ? "" : line.substr(rest + 3);
	}

	const Frame *frame(unsigned n) const
	{
		for (const Frame &f : frames)
			if (f.n == n)
				return &f;
		return nullptr;
	}

	// Every frame's luma, for a failure's message.
	std::string lumas() const
	{
		std::string text;
		char one[32];
		for (const Frame &f : frames) {
			snprintf(one, sizeof one, "%u:%.2f ", f.n, f.luma);
			text += one;
		}
		return text;
	}

	// Red over blue of the white-balance gains, averaged over [from, to).
	double red_over_blue(unsigned from, unsigned to) const
	{
		double sum = 0;
		int n = 0;
		for (const Frame &f : frames)
			if (f.n >= from && f.n < to && f.b > 0) {
				sum += f.r / f.b;
				n++;
			}
		return n ? sum / n : 0;
	}

	PowerService power;
	std::vector<Frame> frames;
};

// Every frame is handled once and in order, and SIGTERM mid-run ends the
// daemon cleanly: its last word, status 0, and no bus name left behind.
TEST_F(DemoProcess, EveryFrameOnceThenACleanEnd)
{
	run(60);
	ASSERT_GE(frames.size(), 60u) << d->output();
	for (size_t i = 0; i < 60; i++)
		EXPECT_EQ(i + 1, frames[i].n);
	EXPECT_NE(std::string::npos, d->output().find("Ending vistrad")) << d->output();
	EXPECT_FALSE(bus_has_owner("com.tovi.ImageControl"));
	// The configured target reaches the plug-in: 20 at the exposure value's 1.0.
	EXPECT_DOUBLE_EQ(20.0, frames.back().target);
}

// From the dark start the luma comes into smart exposure's band around its
// target within 150 frames and stays; after the x4 step it is back within
// 150 frames, overshooting the band at most once, and stays until the colour
// step. The lamp and its glow keep the near-saturation criterion from
// brightening a plain card past the band.
TEST_F(DemoProcess, ExposureConvergesAndRecoversFromTheStep)
{
	run(colour_frame);
	ASSERT_GE(frames.size(), (size_t)colour_frame) << d->output();
	const double target = frames.back().target;
	ASSERT_GT(target, 0);
	auto side_of_band = [target](double luma) {
		return luma < target * (1 - target_band) ? -1 : luma > target * (1 + target_band) ? 1 : 0;
	};
	// The x4 step as the plug-in saw it: from the frame the step reached
	// (the simulator's frames run ahead of the loop's by however many the
	// start took), the first frame twice as bright as the target.
	const unsigned shown = reached("step=4");
	ASSERT_NE(0u, shown) << d->output();
	unsigned step = 0;
	for (const Frame &f : frames)
		if (!step && f.n >= shown && f.luma > 2 * target)
			step = f.n;
	ASSERT_NE(0u, step) << "the x4 step never showed: " << lumas();
	const struct {
		const char *change;
		unsigned after, until; // frames: before the change, the last one judged
		int overshoots;        // at most; -1: not bounded
	} cases[] = {
	    {"dark start", 0, step - 1, -1},
	    {"scene x4", step - 1, step + (colour_frame - step_frame) - 1, 1},
	};
	unsigned settled_after_step = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.change);
		unsigned settled = 0;
		int runs = 0, last = 0;
		for (const Frame &f : frames) {
			if (f.n <= c.after || f.n > c.until)
				continue;
			int side = side_of_band(f.luma);
			if (side != 0 && side != last)
				runs++;
			last = side;
			if (side != 0)
				settled = 0;
			else if (!settled)
				settled = f.n;
		}
		ASSERT_NE(0u, settled) << "out of the band at the end: " << lumas();
		EXPECT_LE(settled - c.after, settle_bound) << lumas();
		if (c.overshoots >= 0) {
			EXPECT_LE(runs - 1, c.overshoots) << lumas();
		}
		settled_after_step = settled;
	}
	// The summary tells the exposure's settling from the white balance's,
	// which the x4 step does not move: the figure is the frames from the
	// one that showed the step to the first of those that stayed in the band.
	EXPECT_EQ("exposure: settled after " + std::to_string(settled_after_step - shown) +
	              " frames; white balance: did not move",
	          summary_of(step_frame));
}

// Under 5000 K the white balance makes the grey card grey; under 3000 K
// the raw image is redder and the balance answers with less red and more
// blue gain.
TEST_F(DemoProcess, WhiteBalanceFollowsTheColourStep)
{
	// The plug-in's frames lag the simulator's by the clock's start (a few
	// dozen frames at most): the run goes on for 100 frames after the step
	// to 3000 K showed, and ends before the night.
	ASSERT_LT(colour_frame + 100, night_frame);
	run(colour_frame + 100);
	const unsigned colour = reached("ct=3000");
	ASSERT_NE(0u, colour) << d->output();
	const unsigned before_from = colour - 60, before_to = colour - 30, after_from = colour + 70,
	               after_to = colour + 100;
	const Frame *settled = frame(before_to - 1);
	ASSERT_NE(nullptr, settled);
	EXPECT_NEAR(neutral_5000k_r, settled->r, 0.02);
	EXPECT_NEAR(1.0, settled->g, 0.001);
	EXPECT_NEAR(neutral_5000k_b, settled->b, 0.02);
	double before = red_over_blue(before_from, before_to);
	double after = red_over_blue(after_from, after_to);
	ASSERT_GT(before, 0);
	EXPECT_LT(after, before * 0.9);
	// The light's colour leaves the exposure where it was, while the white
	// balance is still on its way when the run ends (or the night comes,
	// in the frames the daemon handles while it stops).
	ASSERT_FALSE(frames.empty());
	const unsigned night = reached("uniform=2"), end = night ? night : frames.back().n + 1;
	const std::string summary = summary_of(colour_frame);
	EXPECT_EQ("exposure: stayed within its band; white balance: still moving " +
	              std::to_string(end - colour) + " frames later, when " +
	              (night ? "the next change came" : "the run ended"),
	          summary);
}

// At night level the camera switches to night once, without flapping: the
// IR-cut filter moved, after power was asked for and granted. Day/night
// decides on its own timer (a first evaluation after 5 s, then every second,
// 2 s of night verdicts), which the frames drive: night comes at least
// three evaluations (90 frames) after the first night verdict, however long
// the machine takes for them, and so after the exposure came to rest.
TEST_F(DemoProcess, NightComesOnceWithTheFilterAndPower)
{
	// The day flag goes to the info pool's store in the root's state
	// folder, written by the store's writer thread after the move.
	const std::string db = root + "/etc/dynamic/vistrad/ip.db";
	int stored = -1;
	run(night_frame, " night\n", 40000, [&] {
		for (int64_t end = now_ms() + 20000; now_ms() < end; usleep(20000))
			if ((stored = ip_db_day_flag(read_file(db))) == 0)
				break;
	});
	int switches = 0;
	for (size_t i = 1; i < frames.size(); i++)
		if (frames[i].state != frames[i - 1].state && frames[i - 1].state != "-")
			switches++;
	EXPECT_EQ(1, switches);
	ASSERT_FALSE(frames.empty());
	EXPECT_EQ("night", frames.back().state);
	std::string log = read_file(root + "/simsoc.log");
	EXPECT_NE(std::string::npos, log.find("ircut_dev: set 1")) << log;
	EXPECT_EQ(0, stored) << "the stored day flag (-1: none)";
	// The filter moves only once the grant came back through SetPower.
	std::string calls = testing::PrintToString(power.calls());
	EXPECT_NE(std::string::npos, calls.find("RequestPower")) << calls;

	// The night level is too dark for the longest shutter at the highest
	// gain: the exposure stops below its band a few dozen frames after the
	// change, and the summary counts the frames to there, not those the
	// run went on for.
	const unsigned shown = reached("uniform=2");
	ASSERT_NE(0u, shown) << d->output();
	const std::string summary = summary_of(night_frame);
	unsigned k = 0;
	double shutter = 0, gain = 0;
	ASSERT_EQ(
	    3,
	    sscanf(summary.c_str(),
	           "exposure: stopped below its band after %u frames (luma %*f, target %*f, %lf us, %lf dB)",
	           &k, &shutter, &gain))
	    << summary;
	EXPECT_LE(k, settle_bound) << summary;
	const Frame *stopped = frame(shown + k), *before = frame(shown + k - 1);
	ASSERT_NE(nullptr, stopped) << summary;
	EXPECT_LT(shown + k + 30, frames.back().n) << summary;
	for (const Frame &f : frames) {
		if (f.n < shown + k)
			continue;
		EXPECT_EQ(shutter, f.exposure) << "frame " << f.n << ": " << summary;
		EXPECT_EQ(gain, f.gain) << "frame " << f.n << ": " << summary;
	}
	if (before) {
		EXPECT_TRUE(before->exposure != shutter || before->gain != gain) << summary;
	}
}

} // namespace
