#include "demo_summary.h"

#include <math.h>
#include <stdio.h>

namespace
{

// In the band for this many frames: the exposure has settled.
const unsigned settle_frames = 5;
// Shutter and gain unchanged for a second of frames: the exposure stopped.
const size_t hold_frames = 30;
// The white balance has settled when its gains stay within wb_share of
// where they end, for a second of frames during which none is further off
// than still_share.
const double wb_share = 0.02, still_share = 0.005;

bool in_band(const demo_frame &f, double band)
{
	return f.target > 0 && fabs(f.luma - f.target) <= band * f.target;
}

// Shutter and gain as the plug-in's lines show them: a difference that the
// lines do not show is no move.
bool same_exposure(const demo_frame &a, const demo_frame &b)
{
	return lround(a.shutter_us) == lround(b.shutter_us) &&
	       lround(a.gain_db * 10) == lround(b.gain_db * 10);
}

double off_by(float value, float end)
{
	return end > 0 ? fabs(value - end) / end : 0;
}

double wb_off_by(const demo_frame &f, const demo_frame &end)
{
	return fmax(off_by(f.r, end.r), fmax(off_by(f.g, end.g), off_by(f.b, end.b)));
}

bool same_white_balance(const demo_frame &a, const demo_frame &b)
{
	return a.r == b.r && a.g == b.g && a.b == b.b;
}

std::string still_moving(const char *what, const demo_window &w)
{
	char text[128];
	snprintf(text, sizeof text, "%s: still moving %u frames later, when %s", what,
	         (unsigned)(w.to - w.from), w.ended ? "the run ended" : "the next change came");
	return text;
}

} // namespace

std::string demo_exposure_verdict(const demo_window &w, double band)
{
	const std::vector<demo_frame> &rows = *w.rows;
	const demo_frame &first = rows[w.from], &end = rows[w.to - 1];
	const demo_frame *last_out = nullptr;
	for (size_t i = w.from; i < w.to; i++)
		if (!in_band(rows[i], band))
			last_out = &rows[i];
	if (!last_out)
		return "exposure: stayed within its band";
	char text[160];
	if (end.n - last_out->n >= settle_frames) {
		snprintf(text, sizeof text, "exposure: settled after %u frames", last_out->n + 1 - first.n);
		return text;
	}
	// Out of its band at the end: still on its way, or stopped where it can
	// go no further; then the frames until its last move.
	size_t rest = w.to - 1;
	while (rest > w.from && same_exposure(rows[rest - 1], end))
		rest--;
	if (w.to - rest < hold_frames)
		return still_moving("exposure", w);
	const char *side = end.luma < end.target ? "below" : "above";
	if (rest == w.from)
		snprintf(text, sizeof text,
		         "exposure: %s its band and did not move (luma %.2f, target %.2f, %.0f us, %.1f dB)",
		         side, end.luma, end.target, end.shutter_us, end.gain_db);
	else
		snprintf(text, sizeof text,
		         "exposure: stopped %s its band after %u frames (luma %.2f, target %.2f, %.0f us, "
		         "%.1f dB)",
		         side, rows[rest].n - first.n, end.luma, end.target, end.shutter_us, end.gain_db);
	return text;
}

std::string demo_white_balance_verdict(const demo_window &w)
{
	const std::vector<demo_frame> &rows = *w.rows;
	const demo_frame &first = rows[w.from], &end = rows[w.to - 1];
	const demo_frame *last_out = nullptr;
	bool moved = false;
	for (size_t i = w.from; i < w.to; i++) {
		moved = moved || !same_white_balance(rows[i], first);
		if (wb_off_by(rows[i], end) > wb_share)
			last_out = &rows[i];
	}
	if (!moved)
		return "white balance: did not move";
	if (!last_out)
		return "white balance: moved, but stayed within 2 % of where it ended";
	bool still = end.n - last_out->n >= hold_frames;
	for (size_t i = w.to - hold_frames; still && i < w.to; i++)
		still = wb_off_by(rows[i], end) <= still_share;
	if (!still)
		return still_moving("white balance", w);
	char text[96];
	snprintf(text, sizeof text, "white balance: settled after %u frames", last_out->n + 1 - first.n);
	return text;
}
