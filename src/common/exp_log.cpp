#include "common/exact_fp.h"

#include "common/exp_log.h"

#include "common/poll.h"

#include <cmath>
#include <limits>

// Both functions reduce their argument exactly by a power of two, evaluate a
// short series on what is left, and carry the leading terms as unevaluated
// sums of two doubles (hi + lo), so that the one rounding that matters is
// the last.  Every operation is a separate IEEE operation in a fixed order;
// frexp() and ldexp() only move the exponent, which is exact.

namespace kelvora {

namespace {

// ln 2 = kLn2Hi + kLn2Lo to about 2^-86; kLn2Hi has 33 significant bits, so
// k * kLn2Hi is exact for |k| < 2^20.
constexpr double kLn2Hi = 0x1.62e42feep-1;
constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;
constexpr double kInvLn2 = 0x1.71547652b82fep0;
constexpr double kSqrtHalf = 0x1.6a09e667f3bcdp-1;

// s + e == a + b exactly.
inline void two_sum(double a, double b, double *s, double *e) {
  const double sum = a + b;
  const double bb = sum - a;
  const double aa = sum - bb;
  const double db = b - bb;
  const double da = a - aa;
  *s = sum;
  *e = da + db;
}

// The same, when |a| >= |b| or a is zero.
inline void fast_two_sum(double a, double b, double *s, double *e) {
  const double sum = a + b;
  const double bb = sum - a;
  *s = sum;
  *e = b - bb;
}

// hi + lo == a exactly, each with at most 26 significant bits (Veltkamp).
inline void split(double a, double *hi, double *lo) {
  const double c = 0x1.0000002p27 * a;  // 2^27 + 1
  const double d = c - a;
  const double h = c - d;
  *hi = h;
  *lo = a - h;
}

// p + e == a * b exactly (Dekker), for |a|, |b| well inside the range.
inline void two_prod(double a, double b, double *p, double *e) {
  double ah, al, bh, bl;
  split(a, &ah, &al);
  split(b, &bh, &bl);
  const double prod = a * b;
  const double t1 = ah * bh;
  const double t2 = ah * bl;
  const double t3 = al * bh;
  const double t4 = al * bl;
  double err = t1 - prod;
  err = err + t2;
  err = err + t3;
  err = err + t4;
  *p = prod;
  *e = err;
}

// log(x) as hi + lo for finite x > 0, to about 2^-62 relative.
void log_parts(double x, double *hi, double *lo) {
  int e = 0;
  double m = std::frexp(x, &e);  // x = m 2^e, 1/2 <= m < 1
  if (m < kSqrtHalf) {
    m = m + m;
    e = e - 1;
  }
  // log(m) = 2 atanh(s) = 2 s + 2 s^3 / 3 + 2 s^5 / 5 + ..., s = f / (2 + f),
  // |s| < 0.172.  f is exact (Sterbenz).  s is carried as sh + sl.
  const double f = m - 1.0;
  double dh, dl;
  two_sum(2.0, f, &dh, &dl);
  const double sh = f / dh;
  double ph, pl;
  two_prod(sh, dh, &ph, &pl);
  double r = f - ph;  // exact
  r = r - pl;
  const double sdl = sh * dl;
  r = r - sdl;
  const double sl = r / dh;
  // The tail 2 s^3 (1/3 + z/5 + ...), z = s^2, below 2^-8 of the result:
  // its own rounding matters little.  Terms to z^10 leave less than 2^-70.
  const double z = sh * sh;
  double poly = 1.0 / 23.0;
  const double c[] = {1.0 / 21.0, 1.0 / 19.0, 1.0 / 17.0, 1.0 / 15.0,
                      1.0 / 13.0, 1.0 / 11.0, 1.0 / 9.0,  1.0 / 7.0,
                      1.0 / 5.0,  1.0 / 3.0};
  for (double ci : c) {
    poly = poly * z;
    poly = poly + ci;
  }
  double tail = 2.0 * sh;
  tail = tail * z;
  tail = tail * poly;
  // 2 sh + (2 sl + tail), then + e ln 2.
  const double lead = 2.0 * sh;
  double low = 2.0 * sl;
  low = low + tail;
  double th, tl;
  fast_two_sum(lead, low, &th, &tl);
  const double de = static_cast<double>(e);
  const double eh = de * kLn2Hi;  // exact
  const double el = de * kLn2Lo;
  double sum, err;
  two_sum(eh, th, &sum, &err);
  double rest = tl + el;
  rest = err + rest;
  fast_two_sum(sum, rest, hi, lo);
}

// exp(hi + lo) for |lo| <= ulp(hi), hi finite.
double exp_parts(double hi, double lo) {
  if (hi > 709.8) return std::numeric_limits<double>::infinity();
  if (hi < -745.2) return 0.0;
  // hi + lo = k ln 2 + r, |r| <= ln 2 / 2 (a little more from rounding).
  const double kf = hi * kInvLn2;
  const int k = static_cast<int>(kf < 0.0 ? kf - 0.5 : kf + 0.5);
  const double dk = static_cast<double>(k);
  const double kh = dk * kLn2Hi;  // exact
  const double rh = hi - kh;      // exact: same binade, or k = 0
  const double kl = dk * kLn2Lo;
  const double rl = lo - kl;
  double r, rr;
  two_sum(rh, rl, &r, &rr);
  // exp(r + rr) = 1 + r + r^2 (1/2 + r/6 + ...) + rr (1 + r), to r^14 / 14!
  // (what is left is below 2^-60).
  double poly = 1.0 / 87178291200.0;  // 1 / 14!
  const double c[] = {1.0 / 6227020800.0, 1.0 / 479001600.0,
                      1.0 / 39916800.0,   1.0 / 3628800.0,
                      1.0 / 362880.0,     1.0 / 40320.0,
                      1.0 / 5040.0,       1.0 / 720.0,
                      1.0 / 120.0,        1.0 / 24.0,
                      1.0 / 6.0,          1.0 / 2.0};
  for (double ci : c) {
    poly = poly * r;
    poly = poly + ci;
  }
  const double r2 = r * r;
  double small = r2 * poly;
  const double rrr = rr * r;
  double corr = rr + rrr;
  small = small + corr;
  double th, tl;
  two_sum(r, small, &th, &tl);
  double eh, el;
  fast_two_sum(1.0, th, &eh, &el);
  el = el + tl;
  const double e = eh + el;
  // The exponent is moved in two steps so that 2^k itself never overflows.
  const int k1 = k / 2;
  return std::ldexp(std::ldexp(e, k1), k - k1);
}

}  // namespace

double log_fixed(double x) {
  if (x != x) return x;
  if (x < 0.0) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0.0) return -std::numeric_limits<double>::infinity();
  if (x == std::numeric_limits<double>::infinity()) return x;
  double hi, lo;
  log_parts(x, &hi, &lo);
  return hi;
}

double exp_fixed(double x) {
  if (x != x) return x;
  return exp_parts(x, 0.0);
}

double pow_fixed(double r, double t) {
  if (t == 0.0) return 1.0;
  if (t == 1.0) return r;
  double lh, ll;
  log_parts(r, &lh, &ll);
  double ph, pl;
  two_prod(t, lh, &ph, &pl);
  const double tl = t * ll;
  pl = pl + tl;
  double uh, ul;
  fast_two_sum(ph, pl, &uh, &ul);
  return exp_parts(uh, ul);
}

void lambda_sequence(double lambda_max, double ratio, int count,
                     double *lambda, const Poll *poll) {
  if (count < 1) return;
  Pacer pace;
  if (poll) pace.poll = *poll;
  lambda[0] = lambda_max;
  const double last = static_cast<double>(count - 1);
  for (int i = 1; i < count; ++i) {
    const double t = static_cast<double>(i) / last;
    lambda[i] = lambda_max * pow_fixed(ratio, t);
    // A power costs about what a few hundred sums do.
    pace.charge(256);
  }
}

}  // namespace kelvora
