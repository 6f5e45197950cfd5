#pragma once
// The day/night settings the step tests start from: a short step rate and
// time limits are each test's own.

#include "algostep/daynight_vorsalind.h"

inline daynight_settings daynight_test_settings()
{
	daynight_settings d = {};
	d.hysteresis_factor = 3.0f;
	d.d2n_shift_exp_lvl_fraction = 98;
	d.slider_factor = 5;
	d.chroma_value_threshold = 4;
	d.ir_threshold = 10;
	d.chroma_quotient_threshold = 10 * 16384;
	d.oscillation_time = 10;
	d.oscillation_reduction_factor = 2.0f;
	d.threshold_reset_time = 3600;
	d.max_lin_gain = d.max_hdr_gain = 48;
	d.night_to_day_fraction = 6;
	d.night_to_day_min_threshold = 800;
	d.night_to_day_max_threshold = 3000;
	d.light_measure_delay = 5;
	d.max_light_measure_from_leds = 100;
	d.max_exposure_ratio = 16384;
	d.min_exposure_limit = 40000;
	d.forced_n2d_shift_ev_level = -1;
	return d;
}
