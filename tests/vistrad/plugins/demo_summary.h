// What the demo plug-in says at the end of a run about each change: how
// the exposure and the white balance answered it, each by itself, over the
// frames the change had before the next one (or the end of the run).
#ifndef DEMO_SUMMARY_H
#define DEMO_SUMMARY_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// One frame as the loop published it.
struct demo_frame {
	unsigned n;
	float luma, target, shutter_us, gain_db, r, g, b;
	int8_t day;
};

// The frames [from, to) of rows that a change had; ended: the run ended
// after them, rather than the next change came.
struct demo_window {
	const std::vector<demo_frame> *rows;
	size_t from, to;
	bool ended;
};

// "exposure: ...": within smart exposure's band (band: its hysteresis, a
// share of the target) from the change on; settled in it; stopped outside
// it; or still moving. Every count of frames runs from the change to where
// the exposure came to rest.
std::string demo_exposure_verdict(const demo_window &w, double band);
// "white balance: ...": did not move; stayed within 2 % of where it ended;
// settled there; or still moving.
std::string demo_white_balance_verdict(const demo_window &w);

#endif
