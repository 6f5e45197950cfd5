// The demo camera's exposure value moved over D-Bus while the scene holds
// the grey card with the lamp and its glow: at 100 (four times the target)
// the luminance has to come into smart exposure's band around the new
// target and stay, without a picture clipped whole; back at 50 the same.
// The frame clock is stepped once per handled frame by the demo plug-in,
// which prints the loop's numbers for every frame.
#include "bus_waits.h"
#include "daemon_process.h"
#include "power_service.h"

#include <stdio.h>
#include <string.h>

namespace
{

// The demo's scene: dark, then from frame 30 the grey card at 400 under
// 5000 K with the lamp (8 of 1024 cells far past saturation) and its glow;
// the demo moves the exposure value after its x4 step, which the second
// scene adds.
const char *lamp_scene =
    "0:uniform=40,ct=5000;30:uniform=400,highlights=0.009765625@1000000;30:highlights=0.001953125@1000";
// From the frame a new target shows, the loop has this many frames to come
// into the band and stay.
const unsigned settle_bound = 150;
// The exposure takes effect a few frames after it was set: the frames of
// the old exposure after a change are not held against the new one.
const unsigned clip_grace = 30;
// Smart exposure's default hysteresis, in percent of the target.
const double band = 0.05;
// The analysis's weight of a picture whose every pixel lies in the top bin.
const double clipped = 98.44;
const unsigned frames_per_target = 300;

struct Frame {
	unsigned n;
	double luma, target;
};

class ExposureValueProcess : public DaemonProcess
{
      protected:
	void SetUp() override
	{
		DaemonProcess::SetUp();
		install_demo_camera();
		power.start();
	}

	void TearDown() override
	{
		power.stop();
		DaemonProcess::TearDown();
	}

	void start_demo(const std::string &scene)
	{
		d->start(VISTRAD_BIN, {}, demo_camera_env(scene, "0"));
	}

	static std::string frame_text(unsigned n)
	{
		return "demo: ch 0 frame " + std::to_string(n) + " ";
	}

	// The frames the plug-in printed so far.
	std::vector<Frame> frames() const
	{
		std::vector<Frame> out;
		const std::string text = d->output();
		for (size_t p = text.find("demo: ch 0 frame "); p != std::string::npos;
		     p = text.find("demo: ch 0 frame ", p + 1)) {
			Frame f;
			if (sscanf(text.c_str() + p,
			           "demo: ch 0 frame %u exposure %*f us gain %*f dB luma %lf target %lf",
			           &f.n, &f.luma, &f.target) == 3)
				out.push_back(f);
		}
		return out;
	}

	// The first frame after `after` that shows the target, 0 when none
	// came within the time.
	unsigned wait_for_target(double target, unsigned after, int timeout_ms = 30000)
	{
		int64_t end = now_ms() + timeout_ms;
		do {
			for (const Frame &f : frames())
				if (f.n > after && std::abs(f.target - target) < 0.01)
					return f.n;
			usleep(20000);
		} while (now_ms() < end);
		return 0;
	}

	std::string lumas(unsigned from, unsigned to) const
	{
		std::string text;
		char one[32];
		for (const Frame &f : frames())
			if (f.n >= from && f.n <= to) {
				snprintf(one, sizeof one, "%u:%.2f ", f.n, f.luma);
				text += one;
			}
		return text;
	}

	// From frame `from` (the first of the new target) the luma comes into
	// the band within the bound and stays until `to`; after the grace no
	// frame is clipped whole.
	void expect_settled(unsigned from, unsigned to, double target)
	{
		unsigned settled = 0, clipped_frames = 0;
		for (const Frame &f : frames()) {
			if (f.n < from || f.n > to)
				continue;
			bool in = f.luma >= target * (1 - band) && f.luma <= target * (1 + band);
			if (!in)
				settled = 0;
			else if (!settled)
				settled = f.n;
			if (f.n >= from + clip_grace && f.luma >= clipped)
				clipped_frames++;
		}
		ASSERT_NE(0u, settled) << "out of the band at the end: " << lumas(from, to);
		EXPECT_LE(settled - from, settle_bound) << lumas(from, to);
		EXPECT_EQ(0u, clipped_frames) << lumas(from, to);
	}

	PowerService power;
};

TEST_F(ExposureValueProcess, FourTimesTheTargetAndBackSettleWithoutClipping)
{
	const struct {
		const char *name;
		std::string scene;
	} cases[] = {
	    {"the lamp scene", lamp_scene},
	    {"the lamp scene x4", std::string(lamp_scene) + ";100:step=4"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		d = std::make_unique<Daemon>();
		start_demo(c.scene);
		ASSERT_TRUE(d->wait_for(frame_text(200), 60000)) << d->output();
		ASSERT_TRUE(wait_for_bus_name("com.tovi.ImageControl")) << d->output();
		ASSERT_TRUE(set_exposure_value(100)) << d->output();
		unsigned up = wait_for_target(80, 200);
		ASSERT_NE(0u, up) << d->output();
		ASSERT_TRUE(d->wait_for(frame_text(up + frames_per_target), 60000)) << d->output();
		ASSERT_TRUE(set_exposure_value(50)) << d->output();
		unsigned down = wait_for_target(20, up);
		ASSERT_NE(0u, down) << d->output();
		ASSERT_TRUE(d->wait_for(frame_text(down + frames_per_target), 60000)) << d->output();
		ASSERT_EQ(0, d->stop());
		{
			SCOPED_TRACE("exposure value 100");
			expect_settled(up, down - 1, 80);
		}
		{
			SCOPED_TRACE("back to 50");
			expect_settled(down, down + frames_per_target, 20);
		}
	}
}

// A module section whose settings are a scalar in place of a mapping reads
// as the module's defaults, as before, but is named; the daemon starts and
// runs its frames all the same.
TEST_F(ExposureValueProcess, SettingsOfTheWrongKindAreNamedAndTheDaemonRuns)
{
	std::string yaml = read_file(root + "/usr/lib/vistrad/vistrad.yaml");
	size_t at = yaml.find("algo_smart_ae_cl:\n  config:\n");
	ASSERT_NE(std::string::npos, at) << yaml;
	size_t end = yaml.find("algo_dic_cl:", at);
	ASSERT_NE(std::string::npos, end);
	yaml.replace(at, end - at, "algo_smart_ae_cl:\n  config: 7\n");
	write_file(root + "/usr/lib/vistrad/vistrad.yaml", yaml);
	start_demo(lamp_scene);
	EXPECT_TRUE(d->wait_for(frame_text(10), 60000)) << d->output();
	ASSERT_EQ(0, d->stop());
	EXPECT_NE(std::string::npos,
	          d->output().find("Prodconf: module algo_smart_ae_cl key config has a value of "
	                           "the wrong kind, a mapping was expected"))
	    << d->output();
}

} // namespace
