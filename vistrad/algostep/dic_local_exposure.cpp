// Local exposure and contrast enhancement: the local-exposure gain curve from
// the RGB tone shares, and a contrast-enhancement strength stepped one unit
// per update to keep those shares inside their limits, with its output curve
// and coring table.

#include <math.h>
#include <string.h>

#include "core/debug_output.h"
#include "core/info_pool.h"
#include "core/param_db.h"
#include "dic.h"

namespace
{

// Returns lo for v below lo and hi for v above hi; NaN passes through unchanged, because both
// comparisons are false.
double clampd(double v, double lo, double hi)
{
	return v < lo ? lo : (v > hi ? hi : v);
}

int clampi(int v, int lo, int hi)
{
	return v < lo ? lo : (v > hi ? hi : v);
}

// Sends the whole ce record as raw bytes. Both the output-curve update and the strength update use
// it, so each send carries all fields currently in st->ce. Returns the library's result, where 0
// is success.
int send_ce(dic_state *st)
{
	return libcl_set_ce_config(st->channel, reinterpret_cast<const uint8_t *>(&st->ce));
}

// Step 14: the gain curve for an applied value A.
void le_curve(dic_state *st, int A)
{
	// The gain curve falls exponentially after index o and reaches exactly 1024 at o+156, because
	// floor_term cancels the exponential there. Beyond that point the values fall under 1024 and
	// are clamped up. Below o a linear ramp replaces the curve. For example, A=200, le_slope=1
	// (sigma 0.01) and o=10 give entry 10 = 200+1024-42.02 = 1181, and entry 0 = 1181-100 = 1081.
	double sigma = st->le_slope / 100.0;
	int o = clampi(st->le_offset, 0, 255);
	double floor_term = 1024.0 - A * exp(-156.0 * sigma);
	for (int k = 0; k < 256; k++) {
		double v = A * exp(-(k - o) * sigma) + floor_term;
		int e = (int)v;
		st->le.gain_curve[k] = (uint32_t)(e > 1024 ? e : 1024);
	}
	int top = (int)st->le.gain_curve[o];
	// Entries up to o drop by 10 per index from the value at o, with 1024 as their lowest value.
	for (int k = 0; k <= o; k++) {
		int e = top - 10 * (o - k);
		st->le.gain_curve[k] = (uint32_t)(e > 1024 ? e : 1024);
	}
}

enum ce_action { CE_NONE, CE_DECREASE, CE_INCREASE };

// low, mid, high and weight are the limits for the RGB tone-share averages. lo..hi is the allowed
// range for the target strength.
struct ce_limits {
	double low, mid, high, weight;
	int lo, hi;
};

void ce_decrease(dic_state *st, int n, const ce_limits *l)
{
	// Moves the target down by n, then clamps it into max(lo-2,0)..hi+2. With n=0 this only
	// clamps, and a target below the floor is lifted to it. For example, target 10, n=1, lo=5
	// gives 9.
	int floor_v = l->lo - 2 > 0 ? l->lo - 2 : 0;
	int t = st->ce_target - n;
	t = t > floor_v ? t : floor_v;
	st->ce_target = t < l->hi + 2 ? t : l->hi + 2;
}

void ce_increase(dic_state *st, const ce_limits *l)
{
	// Moves the target up by one, then clamps it into lo-2..hi+2.
	int t = st->ce_target + 1;
	t = t > l->lo - 2 ? t : l->lo - 2;
	st->ce_target = t < l->hi + 2 ? t : l->hi + 2;
}

// Step 7: which way the strength goes; the change flag.
int ce_decide(dic_state *st, const image_stats_record *stats, const ce_limits *l, int direction)
{
	const hist_analysis *rgb = &stats->rgb;
	double sL = rgb->low_share_avg, sM = rgb->mid_share_avg, sH = rgb->high_share_avg;
	double sW = rgb->weight_avg, iH = rgb->high_share;
	int action = CE_NONE, amount = 1, mid_check = 0;
	// When every share is more than 15 under its limit, the mid-share check decides. When the
	// shares are within their limits, a rising LocalContrast runs that check, a falling one
	// decreases and no change does nothing. Any share over its limit decreases.
	if (sH < l->high - 15 && sL < l->low - 15 && iH < l->high - 15)
		mid_check = 1;
	else if (sH <= l->high && sL <= l->low)
		mid_check = direction > 0, action = direction < 0 ? CE_DECREASE : CE_NONE;
	else
		action = CE_DECREASE;
	if (mid_check) {
		// A mid share over its limit decreases. A mid share within 1 under the limit holds. An
		// excess weight gives a decrease of 0, which only clamps. A weight at least 0.5 under its
		// limit increases.
		if (sM > l->mid)
			action = CE_DECREASE;
		else if (sM > l->mid - 1)
			action = CE_NONE;
		else if (sW > l->weight)
			action = CE_DECREASE, amount = 0;
		else if (sW <= l->weight - 0.5)
			action = CE_INCREASE;
		else
			action = CE_NONE;
	}
	int v = st->tone_value, vp = st->ce_last_tone;
	// A drop in tone value overrides the choice above with a decrease. n is the applied strength
	// scaled down in proportion to the drop, and the amount is min(n,1). For example, applied 40
	// with the tone going from 100 to 90 gives n=4, so the amount is 1; a drop too small to change
	// the integer gives 0.
	if (v < vp) {
		int applied = st->ce_applied;
		int n = applied - (int)((double)applied * v / vp);
		action = CE_DECREASE;
		amount = n < 1 ? n : 1;
	}
	// The tone is recorded on every call, so the next comparison is against this one.
	st->ce_last_tone = v;
	// Returns -1 for a decrease, 1 for an increase and 0 for no change. The caller uses this as
	// its change flag.
	if (action == CE_DECREASE) {
		ce_decrease(st, amount, l);
		return -1;
	}
	if (action == CE_INCREASE) {
		ce_increase(st, l);
		return 1;
	}
	return 0;
}

// Step 6: LocalContrast reshapes the limits.
void ce_reshape(int lc, ce_limits *l)
{
	// f runs from 1 at LocalContrast 0 to 0 at 50. Lower contrast pulls mid and weight toward
	// max(x-10,1) and high toward max(high-5,1), and pulls hi toward lo.
	if (lc < 50) {
		double f = (50 - lc) / 50.0;
		l->mid += (fmax(l->mid - 10, 1) - l->mid) * f;
		l->high += (fmax(l->high - 5, 1) - l->high) * f;
		l->weight += (fmax(l->weight - 10, 1) - l->weight) * f;
		l->hi = (int)(l->hi + (l->lo - l->hi) * f);
	} else if (lc > 50) {
		// Above 50, hi moves toward 255 and mid, high and weight rise by up to 10, 5 and 10. For
		// example, LocalContrast 75 with hi 120 gives 120+135·0.5, which truncates to 187.
		double f = (lc - 50) / 50.0;
		l->hi = (int)(l->hi + (255 - l->hi) * f);
		l->mid += 10 * f;
		l->high += 5 * f;
		l->weight += 10 * f;
	}
}

// by_gain looks the value up in the gain map at the long gain; otherwise it looks it up in the
// exposure-ratio map. def is the starting value.
double ce_output_input(const dic_state *st, const dic_list *y, int by_gain, double def)
{
	const dic_settings *s = st->settings;
	double out = def;
	if (by_gain)
		dic_map_lookup(&s->ce_output_gain_map, y, st->long_gain, &out);
	else
		dic_map_lookup(&s->ce_output_ef_map, y, dic_q14(st->exposure_ratio), &out);
	return out;
}

} // namespace

// Returns 0 when nothing is sent, 1 when a new curve is applied, and -1 when the library rejects
// it.
int dic_update_local_exposure(dic_state *st, const image_stats_record *stats)
{
	const dic_settings *s = st->settings;
	const hist_analysis *rgb = &stats->rgb;
	int lc = st->local_contrast;
	// A LocalContrast change clears stability. While stable, the update is skipped as long as the
	// mid and low shares stay within 1 of the values recorded then, or while the exposure is held.
	if (lc != st->le_last_lc) {
		st->le_last_lc = lc;
		st->le_stable = 0;
	} else if (st->le_stable) {
		if (fabs(rgb->mid_share_avg - st->le_stable_mid) <= 1.0 &&
		    fabs(rgb->low_share_avg - st->le_stable_low) <= 1.0)
			return 0;
		if (st->ae_hold)
			return 0;
		st->le_stable = 0;
	}
	// The strength is the smaller of the ratio-map strength (100 unless WDR) and the gain-map
	// maximum, clamped to 0..100.
	int32_t R = 100, X = 0;
	if (st->wdr)
		dic_map_lookup_int(&s->le_map_ratio, &s->le_map_strength, dic_q14(st->exposure_ratio), &R);
	dic_map_lookup_int(&s->le_map_gain, &s->le_map_max_strength, st->long_gain, &X);
	int strength = clampi(X < R ? X : R, 0, 100);
	st->le_strength = strength;
	// k is the weight of the new estimate against the previous one. le_smooth 0 gives k=1, so
	// there is no smoothing; le_smooth 80 gives k=0.2.
	double k = s->le_smooth >= 1 ? fmax(100.0 - s->le_smooth, 0.0) / 100.0 : 1.0;

	double l0 = s->le_lowtones.n >= 2 ? s->le_lowtones.v[0] : 20;
	double l1 = s->le_lowtones.n >= 2 ? s->le_lowtones.v[1] : 90;
	// slide is 6096 at LocalContrast 50 and scales linearly down to 0 at LocalContrast 0. Above 50
	// it grows toward 6096·le_max_slide_bar, and the low-tone range narrows. At 100 the defaults
	// 20..90 become 0..50.
	double slide = 6096.0;
	if (lc < 50) {
		slide = 6096.0 * lc / 50.0;
	} else if (lc > 50) {
		slide = 6096.0 + (lc - 50) * 6096.0 * (s->le_max_slide_bar - 1.0) / 50.0;
		double n0 = (int)(l0 - l0 * (lc - 50) / 50.0);
		double n1 = (int)(l1 + (fmin(l1, 50.0) - l1) * (lc - 50) / 50.0);
		l0 = n0;
		l1 = n1;
	}
	double B = 1.0;
	// B rises linearly with the exposure ratio from 1 at r0 to le_ratio_boost at r1, with 1 as its
	// lowest value. The later fmin caps it at le_ratio_boost even when there is no map.
	if (s->le_ratio_boost_map.n >= 2 && s->le_ratio_boost_map.v[0] != s->le_ratio_boost_map.v[1]) {
		double r0 = s->le_ratio_boost_map.v[0], r1 = s->le_ratio_boost_map.v[1];
		B = fmax(1.0 + (s->le_ratio_boost - 1.0) * (st->exposure_ratio - r0) / (r1 - r0), 1.0);
	}
	B = fmin(B, s->le_ratio_boost);
	// For example, aggressiveness 50, slide 6096, B 1 and strength 100 give le_max 3048.
	double le_max = s->le_aggressiveness * slide / 100.0 * B * strength / 100.0;

	double h = fmax(rgb->high_share_avg, 0.0);
	double hm = fmin(h, s->le_high2mid_shift), hl = fmin(h, s->le_high2low_shift);
	// d is how far the low-tone mean sits under its target, within 0..100.
	double d = clampd(s->le_low_weight_target - rgb->low_mean, 0.0, 100.0);
	double low = 0.0;
	// The low-tone share, plus the high share shifted into it, maps linearly from l0..l1 onto
	// 0..le_max. For example, 20..90 with a share of 55 and le_max 3048 gives 1524.
	if (l1 != l0)
		low = fmin(fmax((hl + rgb->low_share_avg - l0) * le_max / (l1 - l0), 0.0), le_max);
	double LE = fmin(fmax(k * low + (1.0 - k) * st->le_value, 0.0), le_max);
	st->le_value = LE;

	double smin = s->le_slope_min, smax = s->le_slope_max;
	double m0 = s->le_midtones.n >= 2 ? s->le_midtones.v[0] : 30;
	double m1 = s->le_midtones.n >= 2 ? s->le_midtones.v[1] : 60;
	// The slope is interpolated on a log scale between slope_min and slope_max as the mid share
	// (less the high shift) goes from m0 to m1. For example, 1..4 at the midpoint gives 2.
	double lns = m0 == m1
	                 ? log(smin)
	                 : log(smin) + (rgb->mid_share_avg - hm - m0) * (log(smax) - log(smin)) / (m1 - m0);
	double slope = clampd(exp(lns), smin, smax);
	double ss = clampd(k * slope + (1.0 - k) * st->le_slope, smin, smax);
	st->le_slope = ss;

	double boost = LE;
	// The low boost starts from the applied value when it is zero. It grows 3% per update while
	// the low tones are under target, and shrinks 5% once it exceeds LE by over 10%. It is capped
	// at le_low_boost_fator·LE·strength/100.
	if (s->le_low_weight_target <= 100.0) {
		double p = st->le_low_boost != 0.0 ? st->le_low_boost : st->le_applied;
		double cap = s->le_low_boost_fator * LE * strength / 100.0;
		if (d > 0.01)
			boost = p * 1.03;
		else if (LE * 1.1 < p)
			boost = p * 0.95;
		boost = clampd(boost, 0.0, fmax(cap, 0.0));
	}
	st->le_low_boost = boost;

	// The shape rises by d/10 while the low tones are dark; otherwise it eases 10% toward the
	// smoothed slope. It is never below that slope and stays within slope_min..slope_max.
	double v = st->le_shape != 0.0 ? st->le_shape : ss;
	if (d > 0.01)
		v = clampd(v + d / 10.0, 0.0, 10.0);
	else
		v = (9.0 * v + ss) / 10.0;
	v = fmin(fmax(fmax(v, ss), smin), smax);
	st->le_shape = v;

	int max_off = s->le_max_curve_offset;
	double dp = fmin(d, max_off);
	int off = st->le_offset;
	// The curve offset steps by one toward d, capped at le_max_curve_offset, only when more than 2
	// away and not held. It is then limited to 0..max_off.
	if (!st->ae_hold && fabs(dp - off) > 2.0)
		off += dp > off ? 1 : -1;
	off = off <= 0 ? (max_off < 1 ? max_off : 0) : (off < max_off ? off : max_off);
	st->le_offset = off;

	int A = st->le_applied;
	// Not held, a target within 20 of the applied value marks the state stable and sends nothing.
	// Held, the applied value is rebuilt and resent.
	double target = st->ae_hold ? A : (LE + boost) / 2.0;
	if (!st->ae_hold) {
		st->le_slope = (ss + v) / 2.0;
		if (abs((int)(target - A)) < 21) {
			st->le_stable = 1;
			st->le_stable_mid = rgb->mid_share_avg;
			st->le_stable_low = rgb->low_share_avg;
			return 0;
		}
	}
	// Each update moves at most 20. For example, applied 100 and target 300 give 120.
	int next = (int)clampd(target, A - 20, A + 20);
	le_curve(st, next);
	st->le.word[0] = 1;
	st->le.word[1] = (uint32_t)s->le_radius;
	st->le.word[2] = st->le.word[3] = st->le.word[4] = 16;
	st->le.word[5] = (uint32_t)s->le_shift;
	if (libcl_set_local_exposure(st->channel, &st->le) != 0) {
		debug_output(DEBUG_WARNING, 0, "%s: Setting local exposure failed!\n",
		             "dic_update_local_exposure");
		return -1;
	}
	st->le_applied = next;
	// The info pool stores the value multiplied by 16384. It is persistent while held and volatile
	// otherwise.
	info_pool_set_imfix(DIC_INFO_LE_APPLIED, st->stream_id,
	                    st->ae_hold ? INFO_POOL_PERSISTENT : INFO_POOL_VOLATILE, next * 16384);
	// Held, the same value comes at every update: only a change is
	// written to flash, paced.
	if (st->ae_hold)
		info_pool_write_changes();
	return 1;
}

void dic_update_coring_table(dic_state *st)
{
	const dic_settings *s = st->settings;
	int32_t strength = 0, xstart = 0, ystart = 0, midpoint = 0;
	dic_map_lookup_int(&s->ce_coring_gain, &s->ce_coring_strength, st->long_gain, &strength);
	dic_map_lookup_int(&s->ce_coring_gain, &s->ce_coring_xstart, st->long_gain, &xstart);
	dic_map_lookup_int(&s->ce_coring_gain, &s->ce_coring_ystart, st->long_gain, &ystart);
	dic_map_lookup_int(&s->ce_coring_gain, &s->ce_coring_midpoint, st->long_gain, &midpoint);
	// The entries are ystart below xstart, a linear ramp to strength up to midpoint, and strength
	// from midpoint on. For example, xstart 8, midpoint 24, ystart 10 and strength 50 give entry
	// 16 = 30.
	for (int i = 0; i < 64; i++) {
		int64_t v;
		if (i < xstart)
			v = ystart;
		else if (i < midpoint)
			v = midpoint == xstart
			        ? ystart
			        : ystart + (int64_t)(i - xstart) * (strength - ystart) / (midpoint - xstart);
		else
			v = strength;
		st->ce.coring_table[i] = (uint8_t)v;
	}
}

int dic_update_ce_output_curve(dic_state *st)
{
	const dic_settings *s = st->settings;
	st->ce.output_enable = 1;
	int by_gain = 0;
	uint32_t method = 0;
	// HDR method 4 adds a second pass that looks values up by gain, starting from the
	// exposure-ratio results.
	if (libcl_get_hdr_method(st->channel, &method) != 0)
		debug_output(DEBUG_WARNING, 0, "Libcl can not get hdr method \n");
	else
		by_gain = method == 4;
	double le = 0.0, me = 0.0, bl = 0.5, bm = 0.5, lcb = 0.5, mcb = 0.5, hcb = 0.5;
	for (int pass = 0; pass <= by_gain; pass++) {
		le = ce_output_input(st, &s->ce_output_low_tones_end_map, pass, le);
		me = ce_output_input(st, &s->ce_output_mid_tones_end_map, pass, me);
		bl = ce_output_input(st, &s->ce_output_brightness_low_map, pass, bl);
		bm = ce_output_input(st, &s->ce_output_brightness_mid_map, pass, bm);
		lcb = ce_output_input(st, &s->ce_output_low_contrast_boost_map, pass, lcb);
		mcb = ce_output_input(st, &s->ce_output_mid_contrast_boost_map, pass, mcb);
		hcb = ce_output_input(st, &s->ce_output_high_contrast_boost_map, pass, hcb);
	}
	le = clampd(le, 0.0, 0.5);
	me = clampd(me, le, 1.0);
	bl = clampd(bl, 0.0, 1.0);
	bm = clampd(bm, 0.0, 1.0);
	lcb = clampd(lcb, 0.0, 1.0);
	mcb = clampd(mcb, 0.0, 1.0);
	hcb = clampd(hcb, 0.0, 1.0);
	// A boost of 0..1 gives gammas of 0.01..1.99, 0.01..17.99 and 0.01..3.99 for the three
	// segments. L and M are the input breakpoints on 0..256; Yl and Ym are the output levels on
	// 0..16383.
	double g1 = 1.0 + 0.99 * (2 * lcb - 1), g2 = 9.0 + 8.99 * (2 * mcb - 1),
	       g3 = 2.0 + 1.99 * (2 * hcb - 1);
	double Yl = (0.05 + 0.05 * (2 * bl - 1)) * 16383.0, Ym = (0.6 + 0.39 * (2 * bm - 1)) * 16383.0;
	double L = 256.0 * le, M = 256.0 * me;
	// An end at 0, two ends together or the mid end at the top leave a
	// segment without width: no curve is made and the last one stays.
	if (!(L > 0.0) || !(M > L) || !(M < 256.0) || !(Ym > Yl) || !(Yl > 0.0) || !(Ym < 16383.0)) {
		debug_output(DEBUG_WARNING, 0, "%s: CE output curve has an empty segment, not sent\n",
		             "dic_update_ce_output_curve");
		return 0;
	}
	// The first segment reaches Yl at L. o2 and o3 offset the later power segments, and k2 and k3
	// scale each segment's rise to exactly Ym-Yl and 16383-Ym at its end.
	double c1 = pow(pow(L, g1) / Yl, 1.0 / g1);
	double s2 = pow(pow(M - L, g2) / (Ym - Yl), 1.0 / g2);
	double s3 = pow(pow(256.0 - M, g3) / (16383.0 - Ym), 1.0 / g3);
	double o2 = pow((s2 / c1) * (g1 / g2) * pow(L / c1, g1 - 1.0), 1.0 / (g2 - 1.0));
	double b = (M - L) / s2 + o2;
	double q = pow((M - L + o2) / s2, g2);
	double o3 = pow((s3 / s2) * (g2 / g3) * (Ym / q) * pow(b, g2 - 1.0), 1.0 / (g3 - 1.0));
	double k2 = (pow(b, g2) - pow(o2, g2)) / (Ym - Yl);
	double k3 = (pow((256.0 - M) / s3 + o3, g3) - pow(o3, g3)) / (16383.0 - Ym);
	if (!isfinite(c1) || !isfinite(o2) || !isfinite(o3) || !(k2 > 0.0) || !(k3 > 0.0) || !isfinite(k2) ||
	    !isfinite(k3)) {
		debug_output(DEBUG_WARNING, 0, "%s: CE output curve has an empty segment, not sent\n",
		             "dic_update_ce_output_curve");
		return 0;
	}
	int32_t T[256];
	int iL = (int)floor(L), iM = (int)floor(M);
	// T[iL] and T[iM] are always filled before they are read, since those indices come earlier.
	// Each entry is forced at least one above the previous one.
	for (int i = 0; i < 256; i++) {
		double v;
		if (i <= L)
			v = round(pow(i / c1, g1));
		else if (i <= M)
			v = T[iL] + round((pow((i - L) / s2 + o2, g2) - pow(o2, g2)) / k2);
		else
			v = T[iM] + round((pow((i - M) / s3 + o3, g3) - pow(o3, g3)) / k3);
		v = clampd(v, -32768.0, 32767.0);
		T[i] = (int32_t)v;
		if (i >= 1 && T[i] <= T[i - 1])
			T[i] = T[i - 1] + 1;
	}
	uint16_t out[256];
	// The table is normalised by T[255], which is at least 255. A backward pass then keeps each
	// output entry below the next one, with 0 as the lowest value.
	for (int i = 0; i < 256; i++)
		out[i] = (uint16_t)clampd(round((double)T[i] / T[255] * 16383.0), 0.0, 16383.0);
	for (int i = 254; i >= 0; i--)
		if (out[i] >= out[i + 1])
			out[i] = (uint16_t)(out[i + 1] > 0 ? out[i + 1] - 1 : 0);
	memcpy(st->ce.output_table, out, sizeof(out));
	int channel = clampi(st->channel, 0, DIC_CHANNELS - 1);
	int differs = 0;
	// While held, a table within 2 counts per entry of the last one sent for this channel is not
	// resent. The sent copy is updated only after a successful send.
	for (int i = 0; i < 256 && !differs; i++)
		differs = abs((int)out[i] - (int)dic_ce_output_sent[channel][i]) > 2;
	if (!differs && st->ae_hold)
		return 0;
	if (send_ce(st) != 0) {
		debug_output(DEBUG_WARNING, 0, "%s: Set ce config failed!\n", "dic_update_ce_output_curve");
		return -1;
	}
	memcpy(dic_ce_output_sent[channel], out, sizeof(out));
	return 0;
}

void dic_update_contrast_enhancement(dic_state *st, const image_stats_record *stats)
{
	const dic_settings *s = st->settings;
	if (!s->enable_dynamic_ce || st->ce_off || st->ce_skip != 0)
		return;
	ce_limits l = {};
	// The range defaults to 5..120. With ce_max_strength given, hi comes from that map at the long
	// gain, lowered by an offset that goes from 0 at ExposurePriorityNormal 50 up to
	// dic_max_db_offset at 100.
	l.lo = s->ce_range.n >= 2 ? s->ce_range.v[0] : 5;
	l.hi = s->ce_range.n >= 2 ? s->ce_range.v[1] : 120;
	if (dic_list_given(&s->ce_max_strength)) {
		int32_t epn = 0;
		double off = 0.0;
		if (param_get_int(DIC_PARAM_EXPOSURE_PRIORITY_NORMAL, st->stream_id, &epn) == 0)
			off = fmin(s->dic_max_db_offset,
			           ((epn > 50 ? epn : 50) - 50) * s->dic_max_db_offset / 50.0);
		int32_t at = st->long_gain - dic_q14(off);
		dic_map_lookup_int(&s->ce_gain_map, &s->ce_max_strength, at > 0 ? at : 0, &l.hi);
	}
	// ce_off makes every later call return at the first check.
	if (!dic_list_given(&s->ce_ratio_map) || !dic_list_given(&s->ce_rgb_low_limit)) {
		debug_output(DEBUG_WARNING, 0, "YAML file not configured for dynamic CE!");
		st->ce_off = 1;
		return;
	}
	int32_t ratio = dic_q14(st->exposure_ratio);
	dic_map_lookup(&s->ce_ratio_map, &s->ce_rgb_low_limit, ratio, &l.low);
	dic_map_lookup(&s->ce_ratio_map, &s->ce_rgb_mid_limit, ratio, &l.mid);
	dic_map_lookup(&s->ce_ratio_map, &s->ce_rgb_high_limit, ratio, &l.high);
	dic_map_lookup(&s->ce_ratio_map, &s->ce_rgb_weight_limit, ratio, &l.weight);
	// The low limit moves toward 90 as the tone value goes from 100 to 400. For example, low 60 at
	// tone 250 gives 75.
	l.low += (90.0 - l.low) * (clampi(st->tone_value, 100, 400) - 100) / 300.0;

	if (st->first_run || st->ce_applied == 0) {
		// The current config is the base for the fixed coring fields. A zero low strength leaves
		// the state uninitialised and waits ce_frame_skip before trying again; otherwise target
		// and applied both start from it.
		if (libcl_get_ce_config(st->channel, reinterpret_cast<uint8_t *>(&st->ce)) != 0) {
			debug_output(DEBUG_WARNING, 0, "%s: Get ce config failed!\n",
			             "dic_update_contrast_enhancement");
			return;
		}
		st->ce.enable = 1;
		st->ce.low_pass_radius = (uint32_t)s->ce_low_pass;
		st->ce.coring_index_shift = 6;
		st->ce.coring_gain_shift = (uint32_t)s->ce_coring_gain_shift;
		st->ce.coring_gain_low = 60;
		st->ce.coring_gain_high = 160;
		st->ce.coring_gain_low_delta = 3;
		st->ce.coring_gain_high_delta = 4;
		if (st->ce.coring_gain_low_strength == 0) {
			st->ce_skip = s->ce_frame_skip;
			return;
		}
		st->ce_applied = st->ce_target = (int32_t)st->ce.coring_gain_low_strength;
	}

	// While the exposure is held the strength applied when the hold began
	// is kept.
	int flag;
	if (st->ae_hold) {
		if (!st->ce_hold_recorded) {
			st->ce_held = st->ce_applied;
			st->ce_hold_recorded = 1;
		}
		if (st->ce_applied == st->ce_held) {
			st->ce_skip = s->ce_frame_skip;
			return;
		}
		st->ce_target = st->ce_held;
		flag = 1;
	} else {
		st->ce_hold_recorded = 0;
		int lc = st->local_contrast;
		int direction = lc == st->ce_lc ? 0 : (lc > st->ce_lc ? 1 : -1);
		st->ce_lc = lc;
		// The coring table is rebuilt only on the first run or when the long gain differs from
		// prev_long_gain.
		if (s->enable_dynamic_coring && (st->first_run || st->long_gain != st->prev_long_gain))
			dic_update_coring_table(st);
		ce_reshape(lc, &l);
		flag = ce_decide(st, stats, &l, direction);
		int32_t mn = 0;
		dic_map_lookup_int(&s->ce_gain_map, &s->ce_min_strength, st->long_gain, &mn);
		// The target is clamped to lo..hi and raised to the minimum strength, but hi wins over
		// that minimum. An unchanged target clears the flag after the first run.
		int t = clampi(st->ce_target, l.lo, l.hi);
		t = t > mn ? t : mn;
		st->ce_target = t < l.hi ? t : l.hi;
		if (st->ce_target == st->ce_applied && !st->first_run)
			flag = 0;
	}
	// A failed output-curve send stops the update before any strength is sent.
	if (s->ce_output_enabled && dic_update_ce_output_curve(st) != 0)
		return;
	double scale = 1.0;
	// The ef scaling is used only when its map has as many entries as the ratio map.
	if (dic_list_given(&s->ce_ratio_map) && s->ce_ratio_map.n == s->ce_ef_scaling_map.n)
		dic_map_lookup(&s->ce_ratio_map, &s->ce_ef_scaling_map, ratio, &scale);
	int scaled = (int)(st->ce_target * scale);
	if (flag != 0 && scaled != st->ce_applied) {
		int sv = clampi(scaled, 1, 255);
		st->ce.coring_gain_low_strength = (uint32_t)sv;
		st->ce.coring_gain_mid_strength = (uint32_t)(sv * s->ce_mid_tone_factor);
		st->ce.coring_gain_high_strength = (uint32_t)(sv * s->ce_high_tone_factor);
		if (send_ce(st) != 0) {
			debug_output(DEBUG_WARNING, 0, "%s: Set ce config failed!\n",
			             "dic_update_contrast_enhancement");
			return;
		}
		// applied keeps the scaled, clamped value that was sent.
		st->ce_applied = sv;
	}
	// ce_skip is reset to ce_frame_skip on every pass that reaches here, and also when a held
	// strength is already applied.
	st->ce_skip = s->ce_frame_skip;
}
