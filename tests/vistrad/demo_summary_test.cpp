// What the demo plug-in's summary says of a change, on frames made up: every
// count of frames runs from the change to where the value came to rest, not
// to the end of the change's frames, and gains that never moved say so.
#include "demo_summary.h"

#include <gtest/gtest.h>

namespace
{

// The frames before a change's window and after it (when the next change
// came) differ from those inside, so that a verdict that looks past its
// window shows.
const size_t lead = 10, trail = 10;
const double band = 0.05;

demo_frame settled_frame(unsigned n)
{
	return demo_frame{n, 20, 20, 33333, 12.7f, 1.852f, 1, 1.667f, 1};
}

struct Case {
	const char *name;
	size_t frames;
	void (*shape)(size_t i, demo_frame &f); // frame i of the window
	bool ended;
	const char *exposure, *white_balance;
};

void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

void nothing(size_t, demo_frame &) {}

// Out of the band with the gain on its way until frame k of the window,
// then in the band.
void in_band_from(size_t i, demo_frame &f, size_t k)
{
	if (i < k) {
		f.luma = 80;
		f.gain_db = 40 - 0.5f * (float)i;
	}
}

// Above the band all along, with the gain on its way until frame k.
void gain_stops_at(size_t i, demo_frame &f, size_t k)
{
	f.luma = 30;
	f.gain_db = 20 - 0.5f * (float)(i < k ? i : k);
}

const Case cases[] = {
    {"NothingToDo", 60, nothing, true, "exposure: stayed within its band", "white balance: did not move"},
    {"ExposureSettles", 60,
     [](size_t i, demo_frame &f) {
	     if (i < 20) {
		     f.luma = 80;
		     f.gain_db = 30 - (float)i;
	     }
     },
     false, "exposure: settled after 20 frames", "white balance: did not move"},
    // Too dark for the longest shutter at the highest gain: the exposure
    // stops 19 frames into 100, and the white balance drifts to the end.
    {"ExposureStopsBelowItsBandAtFrameKOfN", 100,
     [](size_t i, demo_frame &f) {
	     f.luma = i < 15 ? 0 : 10.94f;
	     f.gain_db = i < 19 ? 2.0f * (float)i : 41.9f;
	     f.r = 1.852f - 0.001f * (float)i;
     },
     true, "exposure: stopped below its band after 19 frames (luma 10.94, target 20.00, 33333 us, 41.9 dB)",
     "white balance: still moving 100 frames later, when the run ended"},
    {"ExposureBelowItsBandFromTheStart", 60, [](size_t, demo_frame &f) { f.luma = 10; }, false,
     "exposure: below its band and did not move (luma 10.00, target 20.00, 33333 us, 12.7 dB)",
     "white balance: did not move"},
    // A difference that the lines do not show (12.70 and 12.72 dB) is no move.
    {"GainMovesBelowTheLinesPrecision", 60,
     [](size_t i, demo_frame &f) {
	     f.luma = 10;
	     f.gain_db = 12.7f + 0.02f * (float)(i % 2);
     },
     false, "exposure: below its band and did not move (luma 10.00, target 20.00, 33333 us, 12.7 dB)",
     "white balance: did not move"},
    // Stopped: the same shutter and gain for the last 30 frames; 29 are not
    // enough.
    {"ExposureStopsAboveItsBandForTheLast30Frames", 60,
     [](size_t i, demo_frame &f) { gain_stops_at(i, f, 30); }, false,
     "exposure: stopped above its band after 30 frames (luma 30.00, target 20.00, 33333 us, 5.0 dB)",
     "white balance: did not move"},
    {"ExposureStillForOnly29Frames", 60, [](size_t i, demo_frame &f) { gain_stops_at(i, f, 31); }, false,
     "exposure: still moving 60 frames later, when the next change came", "white balance: did not move"},
    // Settled: five frames in the band at the end; four are not enough.
    {"ExposureInItsBandForTheLast5Frames", 60, [](size_t i, demo_frame &f) { in_band_from(i, f, 55); }, false,
     "exposure: settled after 55 frames", "white balance: did not move"},
    {"ExposureInItsBandForOnly4Frames", 60, [](size_t i, demo_frame &f) { in_band_from(i, f, 56); }, true,
     "exposure: still moving 60 frames later, when the run ended", "white balance: did not move"},
    // Small steps from the gains of 5000 K toward those of 3000 K: within
    // 2 % of the end from frame 35 on.
    {"WhiteBalanceSettles", 100,
     [](size_t i, demo_frame &f) {
	     f.r = i < 40 ? 1.852f - 0.00625f * (float)i : 1.602f;
	     f.b = i < 40 ? 1.667f + 0.00625f * (float)i : 1.917f;
     },
     true, "exposure: stayed within its band", "white balance: settled after 35 frames"},
    {"WhiteBalanceMovesLessThan2Percent", 60, [](size_t i, demo_frame &f) { f.r = i < 20 ? 1.86f : 1.852f; },
     false, "exposure: stayed within its band",
     "white balance: moved, but stayed within 2 % of where it ended"},
    // Settled: within 2 % of the end and still for the last 30 frames; 29
    // are not enough.
    {"WhiteBalanceStillForTheLast30Frames", 60, [](size_t i, demo_frame &f) { f.r = i < 30 ? 1.7f : 1.6f; },
     false, "exposure: stayed within its band", "white balance: settled after 30 frames"},
    {"WhiteBalanceStillForOnly29Frames", 60, [](size_t i, demo_frame &f) { f.r = i < 31 ? 1.7f : 1.6f; },
     false, "exposure: stayed within its band",
     "white balance: still moving 60 frames later, when the next change came"},
};

class DemoSummary : public ::testing::TestWithParam<Case>
{
};

TEST_P(DemoSummary, SaysWhatTheChangeMoved)
{
	const Case &c = GetParam();
	std::vector<demo_frame> rows;
	unsigned n = 1000;
	for (size_t i = 0; i < lead; i++) {
		demo_frame f = settled_frame(n++);
		f.luma = 80;
		f.gain_db = 3;
		f.r = f.b = 1;
		rows.push_back(f);
	}
	for (size_t i = 0; i < c.frames; i++) {
		demo_frame f = settled_frame(n++);
		c.shape(i, f);
		rows.push_back(f);
	}
	for (size_t i = 0; !c.ended && i < trail; i++) {
		demo_frame f = settled_frame(n++);
		f.luma = 0;
		f.shutter_us = 1000;
		f.r = f.b = 2;
		rows.push_back(f);
	}
	const demo_window w = {&rows, lead, lead + c.frames, c.ended};
	EXPECT_EQ(c.exposure, demo_exposure_verdict(w, band));
	EXPECT_EQ(c.white_balance, demo_white_balance_verdict(w));
}

INSTANTIATE_TEST_SUITE_P(Windows, DemoSummary, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) { return info.param.name; });

} // namespace
