/*
 * Integer fixed-point arithmetic in which q counts fraction bits, so 1.0 at q 14 is 16384. It
 * provides rounding shifts and divisions that do not trap, interpolation and table lookup,
 * statistics and line fits, a CORDIC arctangent, an integer square root, and a small matrix
 * library on 32- or 64-bit elements. Overflow wraps through the unsigned types, and the shared
 * division gives 0 for a zero divisor. Matrices are heap records made by fx_matrix_new32/64 and
 * released with the matching free; the operations write into a given result of exactly the right
 * size or allocate a new one, and give null for bad operands. fx_polyfit chains the pieces: it
 * normalizes its samples, builds a Vandermonde matrix, forms and augments the normal equations,
 * and solves them with fx_gauss_jordan64.
 */
#include "fixed_point.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "debug_output.h"
#include "fixmath.h"

// Wrapping arithmetic: overflow is defined to wrap, so it goes through the
// unsigned types.
static int64_t wadd(int64_t a, int64_t b)
{
	return (int64_t)((uint64_t)a + (uint64_t)b);
}

static int64_t wsub(int64_t a, int64_t b)
{
	return (int64_t)((uint64_t)a - (uint64_t)b);
}

static int64_t wmul(int64_t a, int64_t b)
{
	return (int64_t)((uint64_t)a * (uint64_t)b);
}

// Shifts of 64 bits or more (or negative ones) are undefined in C++; every
// bit has left by then.
static int64_t wshl(int64_t a, int s)
{
	if (s < 0 || s > 63)
		return 0;
	return (int64_t)((uint64_t)a << s);
}

static int32_t wadd32(int32_t a, int32_t b)
{
	return (int32_t)((uint32_t)a + (uint32_t)b);
}

static int32_t wsub32(int32_t a, int32_t b)
{
	return (int32_t)((uint32_t)a - (uint32_t)b);
}

// Divides by 2^q and rounds halves upward: 5 at q 1 gives 3, and -5 gives -2. A q past 64 has
// shifted every bit out, so it gives 0, and a q of 0 or less leaves m unchanged.
static int64_t round_shift(int64_t m, int q)
{
	if (q <= 0)
		return m;
	if (q > 64)
		return 0;
	return wadd(m >> (q - 1), 1) >> 1;
}

// Multiplies two values that have q fraction bits and brings the product back to q with rounding.
// The 64-bit product wraps first if it overflows.
static int64_t mul_q(int64_t a, int64_t b, int q)
{
	return round_shift(wmul(a, b), q);
}

// Truncating division that neither traps on a zero divisor (0) nor on the
// one quotient that does not fit (it wraps).
static int64_t tdiv(int64_t a, int64_t b)
{
	if (b == 0)
		return 0;
	if (b == -1)
		return wsub(0, a);
	return a / b;
}

// a / b with half of |b| added in the direction of a.
static int64_t rdiv(int64_t a, int64_t b)
{
	// Rounds the quotient half away from zero whatever the signs: 7/2 gives 4, -7/2 gives -4, and
	// 7/-2 gives -4. The magnitude of b is taken in unsigned so that INT64_MIN cannot overflow.
	int64_t h = (int64_t)((b < 0 ? 0 - (uint64_t)b : (uint64_t)b) >> 1);
	return tdiv(a < 0 ? wsub(a, h) : wadd(a, h), b);
}

static int64_t abs64(int64_t v)
{
	return v < 0 ? wsub(0, v) : v;
}

// Accepts a table ordered either way: lo_end and hi_end index its smaller and larger end, and a
// value at or past an end gives that end's index. Otherwise bisection keeps table[a] below value
// and table[b] at or above it, and an exact hit returns at once. The mode then picks b, a, or the
// nearer of the two, with ties going to a. For {0, 10, 20, 30} and 14, probe 1 sets a = 1 and
// probe 2 sets b = 2, so above gives 2, below gives 1 and nearest gives 1.
int fx_table_search(int32_t value, const int32_t *table, int n, int mode)
{
	if (!table || n <= 0)
		return 0;
	int lo_end = table[0] <= table[n - 1] ? 0 : n - 1;
	int hi_end = n - 1 - lo_end;
	if (value <= table[lo_end])
		return lo_end;
	if (value >= table[hi_end])
		return hi_end;
	int a = lo_end, b = hi_end;
	int probe = (n - 1) >> 1;
	while (abs(b - a) > 1) {
		if (table[probe] == value)
			return probe;
		if (table[probe] >= value)
			b = probe;
		else
			a = probe;
		probe = (a + b) >> 1;
	}
	if (mode == FX_SEARCH_ABOVE)
		return b;
	if (mode == FX_SEARCH_BELOW)
		return a;
	return abs64((int64_t)table[b] - value) < abs64((int64_t)table[a] - value) ? b : a;
}

// Interpolates on the line through (x0, y0) and (x1, y1). The 32-bit differences wrap, but their
// product is formed in 64 bits before the rounded division. x = 5 on (0, 0)–(10, 3) gives 15/10,
// which rounds to 2.
int32_t fx_lin_interp(int32_t x, int32_t x0, int32_t x1, int32_t y0, int32_t y1)
{
	if (x0 == x1)
		return y0;
	int32_t d = wsub32(x1, x0);
	int64_t p = (int64_t)wsub32(y1, y0) * wsub32(x, x0);
	return wadd32(y0, (int32_t)rdiv(p, d));
}

// Works as fx_lin_interp does, but the product and the rounding offset stay in 32 bits and wrap
// there. The results match only while (y1 - y0)(x - x0) fits an int32.
int32_t fx_lin_interp32(int32_t x, int32_t x0, int32_t x1, int32_t y0, int32_t y1)
{
	if (x0 == x1)
		return y0;
	int32_t d = wsub32(x1, x0);
	int32_t p = (int32_t)((uint32_t)wsub32(y1, y0) * (uint32_t)wsub32(x, x0));
	int32_t h = (int32_t)((d < 0 ? 0u - (uint32_t)d : (uint32_t)d) >> 1);
	int32_t quotient = (int32_t)tdiv(p < 0 ? wsub32(p, h) : wadd32(p, h), d);
	return wadd32(y0, quotient);
}

int64_t fx_lin_interp64(int64_t x, int64_t x0, int64_t x1, int64_t y0, int64_t y1)
{
	if (x0 == x1)
		return y0;
	return wadd(y0, rdiv(wmul(wsub(y1, y0), wsub(x, x0)), wsub(x1, x0)));
}

// Computes the slope once with s extra fraction bits, scales it by x - x0, and then rounds the s
// bits away. With y from 0 to 1 over x from 0 to 3 and s = 4, the slope is 16/3, rounded to 5; x =
// 2 gives 10, which rounds to 1.
int64_t fx_lin_interp64_shift(int64_t x, int64_t x0, int64_t x1, int64_t y0, int64_t y1, int s)
{
	if (x0 == x1)
		return y0;
	int64_t slope = rdiv(wshl(wsub(y1, y0), s), wsub(x1, x0));
	return wadd(y0, round_shift(wmul(slope, wsub(x, x0)), s));
}

// An x outside the table clamps to the first or last y, as if xs were ascending. Otherwise the
// above-search finds the first entry at or beyond x (or an exact hit), and the segment ending
// there is interpolated, so a hit returns its own y.
int32_t fx_table_interp(int32_t x, int n, const int32_t *xs, const int32_t *ys)
{
	if (!xs || !ys || n <= 0)
		return 0;
	if (x <= xs[0])
		return ys[0];
	if (x >= xs[n - 1])
		return ys[n - 1];
	int i = fx_table_search(x, xs, n, FX_SEARCH_ABOVE) - 1;
	return fx_lin_interp(x, xs[i], xs[i + 1], ys[i], ys[i + 1]);
}

// The inner points advance by one step, (end - start)/(n - 1) rounded to a whole number, and the
// last point is set to end, so any rounding shows in the final gap: 0 to 10 in 4 points gives 0,
// 3, 6, 10. With n = 1 the single point is end.
void fx_linspace(int32_t start, int32_t end, int32_t *out, int n)
{
	if (!out || n <= 0)
		return;
	out[0] = start;
	if (n > 2) {
		int64_t step = rdiv(wshl((int64_t)end - start, 14), wshl(n - 1, 14));
		for (int i = 1; i < n - 1; i++)
			out[i] = (int32_t)wadd(out[i - 1], step);
	}
	out[n - 1] = end;
}

// atan(2^-i) with 30 fraction bits for i < 10; 2^(30 - i) from there on.
static const int64_t atan_table[10] = {843314880, 497837824, 263043840, 133525160, 67021688,
                                       33543516,  16775852,  8388438,   4194283,   2097149};

// Runs CORDIC in vectoring mode. v becomes y with 30 fraction bits against x = 1.0, and each step
// rotates (x, y) toward y = 0 by atan(2^-i) while adding that angle; a negative y turns the other
// way. The gain the rotations put on x and y leaves their ratio alone, so angle ends as atan(v) in
// radians at 30 bits. For example, v = 16384 at q 14 comes out near 12868, which is π/4 at q 14.
int32_t fx_atan(int32_t v, int q)
{
	if (q < 0 || q > 61)
		return 0;
	// 64 bits: a value of 2.0 or more at q 14 no longer fits 32 bits at 30.
	int64_t y = q < 31 ? wshl(v, 30 - q) : round_shift(v, q - 30);
	int64_t x = (int64_t)1 << 30;
	int64_t angle = 0;
	for (int i = 0; i < 30; i++) {
		int64_t t = i < 10 ? atan_table[i] : (int64_t)1 << (30 - i);
		int64_t xi = x >> i, yi = y >> i;
		if (y < 0) {
			angle -= t;
			x = wsub(x, yi);
			y = wadd(y, xi);
		} else {
			angle += t;
			x = wadd(x, yi);
			y = wsub(y, xi);
		}
	}
	// Below 30 fraction bits the result is rounded back to q. At q 30 and above, the left shift is
	// done in 32 bits and the top bits are lost.
	if (q < 30)
		return (int32_t)round_shift(angle, 30 - q);
	return (int32_t)((uint32_t)angle << (q - 30));
}

float deg_to_rad(float degrees)
{
	return degrees / 360.0f * 6.2831855f;
}

// Evaluates by Horner's rule with fused multiply-adds. c[0] is the constant term and c[n - 1] the
// highest; an n of 0 or less gives 0.
float poly_eval_f(const float *c, int n, float x)
{
	float r = 0.0f;
	for (int i = n - 1; i >= 0; i--)
		r = fmaf(x, r, c[i]);
	return r;
}

// Scales each value to v·2^q / max with rounding, so the largest becomes 1.0 at q, and returns
// that maximum: {2, 4} at q 14 becomes {8192, 16384} and gives 4. The maximum starts at 0, so when
// no value is positive every entry becomes 0.
int32_t fx_normalize(int32_t *v, int n, int q)
{
	if (!v || n <= 0)
		return 0;
	int32_t m = 0;
	for (int i = 0; i < n; i++)
		m = std::max(m, v[i]);
	for (int i = 0; i < n; i++)
		v[i] = m == 0 ? 0 : (int32_t)rdiv(wshl(v[i], q), m);
	return m;
}

static int64_t *elements64(const fx_matrix *m)
{
	return static_cast<int64_t *>(m->data);
}

// Reduces m in place to reduced row echelon form, with entries at q; fx_polyfit uses it on [A |
// b]. For each column, the first row from r down with a nonzero entry becomes the pivot and is
// swapped up; a column with none is skipped without using up a row. The pivot row is scaled by
// 2^(2q)/p, which is 1/p with q fraction bits. The pivot row's multiple is then subtracted from
// every other row.
void fx_gauss_jordan64(fx_matrix *m, int q)
{
	if (!m || m->rows == 0 || m->columns == 0)
		return;
	int64_t one = wshl(1, 2 * q);
	int64_t *e = elements64(m);
	uint64_t cols = m->columns;
	for (uint64_t r = 0, c = 0; r < m->rows && c < cols; c++) {
		uint64_t pivot = r;
		while (pivot < m->rows && e[pivot * cols + c] == 0)
			pivot++;
		if (pivot == m->rows)
			continue;
		// The row operations get m itself as their result. Its size matches, and copy_for_rows
		// skips the copy when the data is shared, so they act in place.
		fx_matrix_swap_rows64(m, r, pivot, m);
		int64_t p = e[r * cols + c];
		if (p != 1)
			fx_matrix_scale_row64(m, r, rdiv(one, p), m);
		for (uint64_t i = 0; i < m->rows; i++) {
			int64_t f = e[i * cols + c];
			if (i == r || f == 0)
				continue;
			for (uint64_t j = c + 1; j < cols; j++)
				e[i * cols + j] = wsub(e[i * cols + j], mul_q(f, e[r * cols + j], q));
			// This entry is set to 0 directly rather than computed, so no rounding residue is left
			// in the pivot column.
			e[i * cols + c] = 0;
		}
		r++;
	}
}

// Fits a least-squares polynomial with order coefficients, lowest power first, at q. Once the
// arguments pass, fx_normalize overwrites x and y, so the caller's samples change even if the fit
// later fails. The normal equations VᵀV β = Vᵀy are built from the Vandermonde matrix of the
// normalized x, then augmented and solved, leaving β in the last column. It returns 0 with out
// filled, or -1 with out untouched.
int fx_polyfit(int32_t *x, int32_t *y, int32_t *out, int n, int order, int q)
{
	if (!x || !y || !out || n < 1 || order < 1)
		return -1;
	int64_t sx = fx_normalize(x, n, q);
	int64_t sy = fx_normalize(y, n, q);
	std::vector<int64_t> x64(x, x + n), y64(y, y + n);
	fx_matrix *v = fx_vandermonde64(x64.data(), n, order, q, nullptr);
	fx_matrix *vt = v ? fx_matrix_transpose64(v, nullptr) : nullptr;
	fx_matrix *ym = fx_matrix_new64(n, 1, q, y64.data());
	fx_matrix *a = vt ? fx_matrix_mul64(vt, v, nullptr) : nullptr;
	fx_matrix *b = vt && ym ? fx_matrix_mul64(vt, ym, nullptr) : nullptr;
	fx_matrix *ab = a && b ? fx_matrix_augment64(a, b, nullptr) : nullptr;
	// Each step treats a null input as failure and passes null on, so one failed allocation leaves
	// ab null; matrix_free returns at once on null.
	if (ab) {
		fx_gauss_jordan64(ab, q);
		// Undoes the normalization: with x' = x/sx and y' = y/sy, the coefficient of x^j is sy·β_j
		// / sx^j. sxj carries sx^j at q, starting from 1.0.
		int64_t sxj = wshl(1, q);
		for (int j = 0; j < order; j++) {
			int64_t beta = elements64(ab)[(uint64_t)j * ab->columns + (uint64_t)order];
			out[j] = (int32_t)mul_q(sy, rdiv(wshl(beta, q), sxj), q);
			sxj = mul_q(sxj, sx, q);
		}
	}
	fx_matrix_free64(v);
	fx_matrix_free64(vt);
	fx_matrix_free64(ym);
	fx_matrix_free64(a);
	fx_matrix_free64(b);
	fx_matrix_free64(ab);
	return ab ? 0 : -1;
}

// Uses Euclid's algorithm: 12 and 18 pass through (18, 12), (12, 6) and (6, 0) to give 6. A zero
// argument gives the other argument, and gcd(0, 0) is 0.
uint32_t fx_gcd(uint32_t a, uint32_t b)
{
	while (b != 0) {
		uint32_t r = a % b;
		a = b;
		b = r;
	}
	return a;
}

// The int32 terms cannot overflow a 64-bit sum for any int count.
static int64_t sum64(const int32_t *v, int n)
{
	int64_t s = 0;
	for (int i = 0; i < n; i++)
		s += v[i];
	return s;
}

// Rounds half away from zero through rdiv: {1, 2} gives 2, and {-1, -2} gives -2.
int32_t fx_mean(const int32_t *v, int n)
{
	if (!v || n <= 0)
		return 0;
	if (n == 1)
		return v[0];
	return (int32_t)rdiv(sum64(v, n), n);
}

// Computes the population variance (Σv² - (Σv)²/n)/n in unsigned 64 bits, then divides by 2^14
// with rounding, so values with 14 fraction bits give a result with 14. For {0, 16384}, Σv is
// 16384 and Σv² is 2^28; that leaves 2^26, then 4096, which is 0.25.
int32_t fx_variance(const int32_t *v, int n)
{
	if (!v || n <= 1)
		return 0;
	uint64_t s = 0, sq = 0;
	for (int i = 0; i < n; i++) {
		s += (uint64_t)(int64_t)v[i];
		sq += (uint64_t)((int64_t)v[i] * v[i]);
	}
	return (int32_t)(((sq - s * s / (uint64_t)n) / (uint64_t)n + 8192) >> 14);
}

// Sorts v in place, so the caller's order is lost. An even count takes the rounded mean of the two
// middle values.
int32_t fx_median(int32_t *v, int n)
{
	if (!v || n <= 0)
		return 0;
	std::sort(v, v + n);
	if (n & 1)
		return v[n / 2];
	return (int32_t)rdiv((int64_t)v[n / 2 - 1] + v[n / 2], 2);
}

// A count of 0 or 1 gives 1 without reading v.
int fx_all_equal(const int32_t *v, int n)
{
	for (int i = 1; i < n; i++)
		if (v[i] != v[0])
			return 0;
	return 1;
}

// Gives the sign (-1, 0 or 1) of the covariance of x and y, taken around their rounded means.
int fx_correlation_sign(const int32_t *x, const int32_t *y, int n)
{
	if (!x || !y || n < 1)
		return 0;
	// A product of two 33-bit deviations alone can pass 2^63, and a sign
	// taken from a wrapped sum is the opposite one: sum exactly in 128 bits
	// (n deviation products stay below 2^95).
	int64_t mx = fx_mean(x, n), my = fx_mean(y, n);
	__int128 s = 0;
	for (int i = 0; i < n; i++)
		s += (__int128)(x[i] - mx) * (y[i] - my);
	return (s > 0) - (s < 0);
}

// Performs ordinary least squares at q. num and den are n·Σxy - Σx·Σy and n·Σxx - (Σx)², with each
// product rounded back to q; the slope is num/den at q and the intercept is my - slope·mx. Points
// (0, 0) and (1, 2) at q 14 give num 32768 and den 16384, so the slope is 32768 (2.0) and the
// intercept 0. The return value is the mean of y, here 16384.
int32_t fx_linreg(const int32_t *x, const int32_t *y, int n, int32_t *intercept, int32_t *slope, int q)
{
	int64_t sx = 0, sy = 0, sxy = 0, sxx = 0;
	for (int i = 0; i < n; i++) {
		sx += x[i];
		sy += y[i];
		sxy = wadd(sxy, mul_q(x[i], y[i], q));
		sxx = wadd(sxx, mul_q(x[i], x[i], q));
	}
	int64_t num = wsub(wmul(n, sxy), mul_q(sx, sy, q));
	int64_t den = wsub(wmul(n, sxx), mul_q(sx, sx, q));
	// If every x is equal, or n is 0, the slope is 0 for a negative num and -1 otherwise, the
	// intercept is 0, and 0 is returned.
	if (den == 0) {
		*slope = num < 0 ? 0 : -1;
		*intercept = 0;
		return (int32_t)den;
	}
	int64_t k = rdiv(wshl(num, q), den);
	int32_t mx = fx_mean(x, n), my = fx_mean(y, n);
	*slope = (int32_t)k;
	*intercept = (int32_t)wsub(my, mul_q(k, mx, q));
	return my;
}

// Performs the same fit with x and y first centred on their means, so the products are smaller
// than in fx_linreg. A count below 1 sets the slope to -1; equal x values follow fx_linreg's rule
// and return 0.
int32_t fx_linreg_centered(const int32_t *x, const int32_t *y, int n, int32_t *intercept, int32_t *slope,
                           int q)
{
	if (n < 1) {
		*slope = -1;
		*intercept = 0;
		return 0;
	}
	int64_t mx = fx_mean(x, n), my = fx_mean(y, n), sxx = 0, sxy = 0;
	for (int i = 0; i < n; i++) {
		sxx = wadd(sxx, mul_q(x[i] - mx, x[i] - mx, q));
		sxy = wadd(sxy, mul_q(y[i] - my, x[i] - mx, q));
	}
	if (sxx == 0) {
		*slope = sxy < 0 ? 0 : -1;
		*intercept = 0;
		return 0;
	}
	int64_t k = rdiv(wshl(sxy, q), sxx);
	*slope = (int32_t)k;
	*intercept = (int32_t)wsub(my, mul_q(k, mx, q));
	return (int32_t)my;
}

// Gives weights at 14 fraction bits for blending the values that belong to a and b at x. An
// endpoint's weight is 1.0 when x sits on it and falls linearly to 0 at the other, clamped outside
// the span. For a = 100, b = 200 and x = 125, w_hi is 4096, so wa is 12288 and wb is 4096; the
// result is the lower endpoint's weight. Equal endpoints split evenly at 8192.
int32_t fx_crossfade_weights(int32_t x, int32_t a, int32_t b, int32_t *wa, int32_t *wb)
{
	if (a == b) {
		*wa = *wb = 8192;
		return 8192;
	}
	int64_t lo = std::min(a, b), hi = std::max(a, b);
	int64_t w_hi = std::clamp<int64_t>(rdiv(((int64_t)x - lo) * 16384, hi - lo), 0, 16384);
	int32_t w_lo = (int32_t)(16384 - w_hi);
	*wa = a == lo ? w_lo : (int32_t)w_hi;
	*wb = 16384 - *wa;
	return w_lo;
}

// Computes (b0 - b1)/(a0 - a1) with 14 fraction bits, rounded and clamped to [low, high]: a0 = 10,
// a1 = 8, b0 = 6, b1 = 2 gives 32768, which is 2.0. Equal a values give low when b0 - b1 is below
// 1 and high otherwise.
int32_t fx_slope(int32_t a0, int32_t a1, int32_t b0, int32_t b1)
{
	const int64_t low = INT32_MIN, high = 2147467264;
	int64_t db = (int64_t)b0 - b1;
	if (a0 == a1)
		return (int32_t)(db < 1 ? low : high);
	return (int32_t)std::clamp<int64_t>(rdiv(db * 16384, (int64_t)a0 - a1), low, high);
}

// Sums atan's Taylor series x - x³/3 + x⁵/5 - … with n terms after x, making each odd power from
// the previous one with two multiplications at q. The series converges only for |x| up to 1.0.
int32_t fx_atan_series(int32_t x, int n, int q)
{
	int64_t sum = x, power = x;
	for (int k = 1; k <= n; k++) {
		power = mul_q(mul_q(power, x, q), x, q);
		int64_t term = rdiv(power, 2 * k + 1);
		sum = k & 1 ? wsub(sum, term) : wadd(sum, term);
	}
	return (int32_t)sum;
}

// Takes the floored integer square root digit by digit. bit starts at the largest power of four
// not above v and drops two bits at a time, subtracting root + bit where it fits. For v = 10, bit
// 4 leaves v at 6 and root at 4, then bit 1 leaves root at 3. The root of any 64-bit value fits 32
// bits.
uint32_t fx_isqrt64(uint64_t v)
{
	uint64_t root = 0, bit = (uint64_t)1 << 62;
	while (bit > v)
		bit >>= 2;
	while (bit) {
		if (v >= root + bit) {
			v -= root + bit;
			root = (root >> 1) + bit;
		} else {
			root >>= 1;
		}
		bit >>= 2;
	}
	return (uint32_t)root;
}

// Gives the floored Euclidean length. Each square is at most 2^62, and the squares are summed in
// unsigned 64 bits.
uint32_t fx_vector_norm(const int32_t *v, int n)
{
	uint64_t s = 0;
	for (int i = 0; i < n; i++)
		s += (uint64_t)((int64_t)v[i] * v[i]);
	return fx_isqrt64(s);
}

// Shifts right with rounding until the magnitude is below 2^31 and at most 31 fraction bits
// remain, the range used to index fx_xtof_tab. A negative frac leaves an integer that ldexpf
// multiplies by 2^-frac.
static float fx_to_float(int64_t value, int q)
{
	// A float holds the value exactly only when it has few significant bits
	// and the table covers its fraction bits.
	uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
	int shift = 0;
	while ((magnitude >> shift) >= ((uint64_t)1 << 31) || q - shift > 31)
		shift++;
	int64_t reduced = round_shift(value, shift);
	int frac = q - shift;
	return frac >= 0 ? (float)reduced * fx_xtof_tab[frac] : ldexpf((float)reduced, -frac);
}

void fx_print(int64_t value, int q)
{
	debug_output(DEBUG_INFO, 0, "%f", (double)fx_to_float(value, q));
}

// --- Matrices ---

template <typename T> static T *elements(const fx_matrix *m)
{
	return static_cast<T *>(m->data);
}

// The element count of a rows x columns matrix, false when it or its size in
// bytes does not fit.
template <typename T> static bool element_count(uint64_t rows, uint64_t columns, uint64_t *count)
{
	if (__builtin_mul_overflow(rows, columns, count))
		return false;
	uint64_t bytes;
	// The byte count matters where size_t is narrower than 64 bits.
	return !__builtin_mul_overflow(*count, (uint64_t)sizeof(T), &bytes) && bytes <= SIZE_MAX;
}

static uint64_t count_of(const fx_matrix *m)
{
	return m->rows * m->columns;
}

// Allocates the record and its zeroed elements, copying count elements from data when data is
// given. An empty matrix still gets one element, so its data is not null. The caller owns the
// result and frees it with fx_matrix_free32 or fx_matrix_free64.
template <typename T> static fx_matrix *matrix_new(uint64_t rows, uint64_t columns, uint32_t q, const T *data)
{
	uint64_t count;
	if (!element_count<T>(rows, columns, &count))
		return nullptr;
	fx_matrix *m = static_cast<fx_matrix *>(calloc(1, sizeof(*m)));
	if (!m)
		return nullptr;
	m->data = calloc(count ? count : 1, sizeof(T));
	if (!m->data) {
		free(m);
		return nullptr;
	}
	m->rows = rows;
	m->columns = columns;
	m->q = q;
	if (data)
		memcpy(m->data, data, count * sizeof(T));
	return m;
}

static void matrix_free(fx_matrix *m)
{
	if (!m)
		return;
	free(m->data);
	free(m);
}

// Whether m can describe its elements at all: a matrix whose dimensions
// overflow is never accepted as an operand or result.
template <typename T> static bool valid(const fx_matrix *m)
{
	uint64_t count;
	return m && (m->data || m->rows == 0 || m->columns == 0) &&
	       element_count<T>(m->rows, m->columns, &count);
}

// The result matrix for an operation producing rows x columns: the given one
// when its dimensions fit (null otherwise), or a new one with q.
template <typename T>
static fx_matrix *result_for(fx_matrix *given, uint64_t rows, uint64_t columns, uint32_t q)
{
	if (!given)
		return matrix_new<T>(rows, columns, q, nullptr);
	// A given result keeps its own q; only a newly made one takes q.
	if (!valid<T>(given) || given->rows != rows || given->columns != columns)
		return nullptr;
	return given;
}

// Checks whether result would overwrite an operand that is still being read, either as the same
// record or through the same elements. Multiplication, transposition and augmentation refuse such
// a result. The element-wise maps accept it, since each element is read before its own slot is
// written.
static bool shares(const fx_matrix *result, const fx_matrix *operand)
{
	return result && (result == operand || (result->data && result->data == operand->data));
}

// Rounds through the 64-bit mul_q: two int32 factors multiply exactly before the result is cut to
// 32 bits, while int64 factors wrap.
template <typename T> static T mulq_t(T a, T b, uint32_t q)
{
	return (T)mul_q(a, b, (int)q);
}

template <typename T> static T add_t(T a, T b)
{
	typedef typename std::make_unsigned<T>::type U;
	return (T)((U)a + (U)b);
}

// Each product is rounded to a->q before it is added, so the sum carries one rounding per term.
template <typename T> static fx_matrix *matrix_mul(const fx_matrix *a, const fx_matrix *b, fx_matrix *result)
{
	if (!valid<T>(a) || !valid<T>(b) || a->columns != b->rows || shares(result, a) || shares(result, b))
		return nullptr;
	fx_matrix *r = result_for<T>(result, a->rows, b->columns, a->q);
	if (!r)
		return nullptr;
	const T *ea = elements<T>(a), *eb = elements<T>(b);
	T *er = elements<T>(r);
	for (uint64_t i = 0; i < a->rows; i++)
		for (uint64_t j = 0; j < b->columns; j++) {
			T sum = 0;
			for (uint64_t k = 0; k < a->columns; k++)
				sum = add_t<T>(
				    sum, mulq_t<T>(ea[i * a->columns + k], eb[k * b->columns + j], a->q));
			er[i * r->columns + j] = sum;
		}
	return r;
}

// Element-wise operation of a with b (same dimensions) or with a scalar.
template <typename T, typename Op>
static fx_matrix *matrix_map(const fx_matrix *a, const fx_matrix *b, fx_matrix *result, Op op)
{
	if (!valid<T>(a) || (b && (!valid<T>(b) || b->rows != a->rows || b->columns != a->columns)))
		return nullptr;
	fx_matrix *r = result_for<T>(result, a->rows, a->columns, a->q);
	if (!r)
		return nullptr;
	const T *ea = elements<T>(a), *eb = b ? elements<T>(b) : nullptr;
	T *er = elements<T>(r);
	for (uint64_t i = 0; i < count_of(a); i++)
		er[i] = op(ea[i], eb ? eb[i] : 0);
	return r;
}

template <typename T>
static fx_matrix *matrix_mul_elem(const fx_matrix *a, const fx_matrix *b, fx_matrix *result)
{
	if (!a || !b)
		return nullptr;
	uint32_t q = a->q;
	return matrix_map<T>(a, b, result, [q](T x, T y) { return mulq_t(x, y, q); });
}

template <typename T> static fx_matrix *matrix_scale(const fx_matrix *a, T s, fx_matrix *result)
{
	if (!a)
		return nullptr;
	uint32_t q = a->q;
	return matrix_map<T>(a, nullptr, result, [s, q](T e, T) { return mulq_t(e, s, q); });
}

// A copy of a in the result, for the operations on single rows.
template <typename T> static fx_matrix *copy_for_rows(const fx_matrix *a, fx_matrix *result)
{
	// Copies a into the result unless both use the same elements; that exception lets
	// fx_gauss_jordan64 work in place.
	if (!valid<T>(a))
		return nullptr;
	fx_matrix *r = result_for<T>(result, a->rows, a->columns, a->q);
	if (r && r->data != a->data)
		memcpy(r->data, a->data, count_of(a) * sizeof(T));
	return r;
}

template <typename T>
static fx_matrix *matrix_scale_row(const fx_matrix *a, uint64_t row, T s, fx_matrix *result)
{
	// A row past the end gives null and leaves any given result unchanged.
	if (!a || row >= a->rows)
		return nullptr;
	fx_matrix *r = copy_for_rows<T>(a, result);
	if (!r)
		return nullptr;
	T *e = elements<T>(r) + row * r->columns;
	for (uint64_t j = 0; j < r->columns; j++)
		e[j] = mulq_t<T>(e[j], s, a->q);
	return r;
}

template <typename T>
static fx_matrix *matrix_swap_rows(const fx_matrix *a, uint64_t row1, uint64_t row2, fx_matrix *result)
{
	if (!a || row1 >= a->rows || row2 >= a->rows)
		return nullptr;
	fx_matrix *r = copy_for_rows<T>(a, result);
	if (!r || row1 == row2)
		return r;
	T *e1 = elements<T>(r) + row1 * r->columns, *e2 = elements<T>(r) + row2 * r->columns;
	std::swap_ranges(e1, e1 + r->columns, e2);
	return r;
}

// Row i holds 1.0, x_i, x_i², … at q across columns, each power rounded from the one before.
// fx_polyfit passes its number of coefficients as columns.
template <typename T>
static fx_matrix *vandermonde(const T *x, uint64_t rows, uint64_t columns, uint32_t q, fx_matrix *result)
{
	if (!x && rows > 0)
		return nullptr;
	uint64_t count;
	if (!element_count<T>(rows, columns, &count))
		return nullptr;
	fx_matrix *r = result_for<T>(result, rows, columns, q);
	if (!r)
		return nullptr;
	T *e = elements<T>(r);
	for (uint64_t i = 0; i < rows; i++) {
		T power = (T)wshl(1, (int)q);
		for (uint64_t j = 0; j < columns; j++) {
			e[i * columns + j] = power;
			power = mulq_t<T>(power, x[i], q);
		}
	}
	return r;
}

template <typename T> static fx_matrix *matrix_transpose(const fx_matrix *a, fx_matrix *result)
{
	if (!valid<T>(a) || shares(result, a))
		return nullptr;
	fx_matrix *r = result_for<T>(result, a->columns, a->rows, a->q);
	if (!r)
		return nullptr;
	for (uint64_t i = 0; i < a->rows; i++)
		for (uint64_t j = 0; j < a->columns; j++)
			elements<T>(r)[j * a->rows + i] = elements<T>(a)[i * a->columns + j];
	return r;
}

// Builds [a | b] row by row, with b's columns after a's. The sum of the column counts is checked
// for overflow, and a new result takes a->q.
template <typename T>
static fx_matrix *matrix_augment(const fx_matrix *a, const fx_matrix *b, fx_matrix *result)
{
	uint64_t columns;
	if (!valid<T>(a) || !valid<T>(b) || a->rows != b->rows || shares(result, a) || shares(result, b) ||
	    __builtin_add_overflow(a->columns, b->columns, &columns))
		return nullptr;
	fx_matrix *r = result_for<T>(result, a->rows, columns, a->q);
	if (!r)
		return nullptr;
	for (uint64_t i = 0; i < a->rows; i++) {
		T *row = elements<T>(r) + i * columns;
		memcpy(row, elements<T>(a) + i * a->columns, a->columns * sizeof(T));
		memcpy(row + a->columns, elements<T>(b) + i * b->columns, b->columns * sizeof(T));
	}
	return r;
}

// Gives 1 when the shapes match and every pair of elements differs by at most tolerance, compared
// in 64 bits. Otherwise it gives 0, including for an invalid operand.
template <typename T> static int matrix_equal(const fx_matrix *a, const fx_matrix *b, T tolerance)
{
	if (!valid<T>(a) || !valid<T>(b) || a->rows != b->rows || a->columns != b->columns)
		return 0;
	for (uint64_t i = 0; i < count_of(a); i++) {
		int64_t d = (int64_t)elements<T>(a)[i] - (int64_t)elements<T>(b)[i];
		if (abs64(d) > tolerance)
			return 0;
	}
	return 1;
}

// Copies rows × columns elements from data. An invalid m or a null data does nothing.
template <typename T> static void matrix_load(fx_matrix *m, const T *data)
{
	if (valid<T>(m) && data)
		memcpy(m->data, data, count_of(m) * sizeof(T));
}

fx_matrix *fx_matrix_new32(uint64_t rows, uint64_t columns, uint32_t q, const int32_t *data)
{
	return matrix_new<int32_t>(rows, columns, q, data);
}

fx_matrix *fx_matrix_new64(uint64_t rows, uint64_t columns, uint32_t q, const int64_t *data)
{
	return matrix_new<int64_t>(rows, columns, q, data);
}

void fx_matrix_free32(fx_matrix *m)
{
	matrix_free(m);
}

void fx_matrix_free64(fx_matrix *m)
{
	matrix_free(m);
}

void fx_matrix_load32(fx_matrix *m, const int32_t *data)
{
	matrix_load<int32_t>(m, data);
}

void fx_matrix_load64(fx_matrix *m, const int64_t *data)
{
	matrix_load<int64_t>(m, data);
}

// Returns the raw element array, int32_t or int64_t depending on how the matrix was made, or null
// for a null matrix.
void *fx_matrix_data(const fx_matrix *m)
{
	return m ? m->data : nullptr;
}

fx_matrix *fx_matrix_mul32(const fx_matrix *a, const fx_matrix *b, fx_matrix *result)
{
	return matrix_mul<int32_t>(a, b, result);
}

fx_matrix *fx_matrix_mul64(const fx_matrix *a, const fx_matrix *b, fx_matrix *result)
{
	return matrix_mul<int64_t>(a, b, result);
}

fx_matrix *fx_matrix_add32(const fx_matrix *a, const fx_matrix *b, fx_matrix *result)
{
	// Without this check, a null b would reach matrix_map in its scalar form and return a plain
	// copy of a.
	if (!b)
		return nullptr;
	return matrix_map<int32_t>(a, b, result, add_t<int32_t>);
}

fx_matrix *fx_matrix_add64(const fx_matrix *a, const fx_matrix *b, fx_matrix *result)
{
	if (!b)
		return nullptr;
	return matrix_map<int64_t>(a, b, result, add_t<int64_t>);
}

fx_matrix *fx_matrix_add_scalar32(const fx_matrix *a, int32_t s, fx_matrix *result)
{
	return matrix_map<int32_t>(a, nullptr, result, [s](int32_t e, int32_t) { return add_t(e, s); });
}

fx_matrix *fx_matrix_add_scalar64(const fx_matrix *a, int64_t s, fx_matrix *result)
{
	return matrix_map<int64_t>(a, nullptr, result, [s](int64_t e, int64_t) { return add_t(e, s); });
}

fx_matrix *fx_matrix_mul_elem32(const fx_matrix *a, const fx_matrix *b, fx_matrix *result)
{
	return matrix_mul_elem<int32_t>(a, b, result);
}

fx_matrix *fx_matrix_mul_elem64(const fx_matrix *a, const fx_matrix *b, fx_matrix *result)
{
	return matrix_mul_elem<int64_t>(a, b, result);
}

fx_matrix *fx_matrix_scale32(const fx_matrix *a, int32_t s, fx_matrix *result)
{
	return matrix_scale<int32_t>(a, s, result);
}

fx_matrix *fx_matrix_scale64(const fx_matrix *a, int64_t s, fx_matrix *result)
{
	return matrix_scale<int64_t>(a, s, result);
}

fx_matrix *fx_matrix_scale_row32(const fx_matrix *a, uint64_t row, int32_t s, fx_matrix *result)
{
	return matrix_scale_row<int32_t>(a, row, s, result);
}

fx_matrix *fx_matrix_scale_row64(const fx_matrix *a, uint64_t row, int64_t s, fx_matrix *result)
{
	return matrix_scale_row<int64_t>(a, row, s, result);
}

fx_matrix *fx_matrix_swap_rows32(const fx_matrix *a, uint64_t row1, uint64_t row2, fx_matrix *result)
{
	return matrix_swap_rows<int32_t>(a, row1, row2, result);
}

fx_matrix *fx_matrix_swap_rows64(const fx_matrix *a, uint64_t row1, uint64_t row2, fx_matrix *result)
{
	return matrix_swap_rows<int64_t>(a, row1, row2, result);
}

fx_matrix *fx_vandermonde32(const int32_t *x, uint64_t rows, uint64_t columns, uint32_t q, fx_matrix *result)
{
	return vandermonde<int32_t>(x, rows, columns, q, result);
}

fx_matrix *fx_vandermonde64(const int64_t *x, uint64_t rows, uint64_t columns, uint32_t q, fx_matrix *result)
{
	return vandermonde<int64_t>(x, rows, columns, q, result);
}

fx_matrix *fx_matrix_transpose32(const fx_matrix *a, fx_matrix *result)
{
	return matrix_transpose<int32_t>(a, result);
}

fx_matrix *fx_matrix_transpose64(const fx_matrix *a, fx_matrix *result)
{
	return matrix_transpose<int64_t>(a, result);
}

fx_matrix *fx_matrix_augment32(const fx_matrix *a, const fx_matrix *b, fx_matrix *result)
{
	return matrix_augment<int32_t>(a, b, result);
}

fx_matrix *fx_matrix_augment64(const fx_matrix *a, const fx_matrix *b, fx_matrix *result)
{
	return matrix_augment<int64_t>(a, b, result);
}

int fx_matrix_equal32(const fx_matrix *a, const fx_matrix *b, int32_t tolerance)
{
	return matrix_equal<int32_t>(a, b, tolerance);
}

int fx_matrix_equal64(const fx_matrix *a, const fx_matrix *b, int64_t tolerance)
{
	return matrix_equal<int64_t>(a, b, tolerance);
}

// Logs each row as one message. Each element is converted through fx_xtof_tab[q] and printed as a
// double with format, two spaces apart; a q above 31 prints nothing.
void fx_matrix_print32(const fx_matrix *m, const char *format)
{
	if (!valid<int32_t>(m) || !format || m->q > 31)
		return;
	for (uint64_t i = 0; i < m->rows; i++) {
		std::string line;
		for (uint64_t j = 0; j < m->columns; j++) {
			float f = (float)elements<int32_t>(m)[i * m->columns + j] * fx_xtof_tab[m->q];
			char buf[64];
			snprintf(buf, sizeof(buf), format, (double)f);
			line += j ? "  " : "";
			line += buf;
		}
		debug_output(DEBUG_INFO, 0, "%s\n", line.c_str());
	}
}

// Converts elements through fx_to_float, so large values and large q still print with %f.
void fx_matrix_print64(const fx_matrix *m)
{
	if (!valid<int64_t>(m))
		return;
	// One message per row: the log ends every message's line.
	for (uint64_t i = 0; i < m->rows; i++) {
		std::string line;
		for (uint64_t j = 0; j < m->columns; j++) {
			char buf[64];
			snprintf(buf, sizeof(buf), "%f",
			         (double)fx_to_float(elements<int64_t>(m)[i * m->columns + j], (int)m->q));
			line += j ? "  " : "";
			line += buf;
		}
		debug_output(DEBUG_INFO, 0, "%s\n", line.c_str());
	}
}
