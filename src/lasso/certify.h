// Certified zeros.  For a coefficient that is zero before its update, with
// t = Q[k][k] * P[j][j] positive and finite, rounding is monotone: when
// |C[j][k] - s| <= lambda[j][k] for the sum s the literal order would
// compute, the update leaves +0.0 and adds nothing to the change.  A running
// estimate of B Q, kept up to date in O(q) per changed coefficient, gives an
// estimate of element (j, k) of P B Q in O(p).  Beside it runs a rigorous
// bound on its distance from s: the literal chain's own error (gamma_{n+1}
// times the sum of |terms|, with n at most p*q), the estimates' accumulated
// rounding, and slack for underflow.  Where the estimate proves the
// inequality with margin, the sum is skipped; in any doubt it is computed
// exactly.
//
// Margins.  Once a zero coefficient is known to stay zero with a margin to
// spare, the margin is kept.  Later changes of B can move its sum by at most
// |P[j][l]| times |change| * |Q[m][k]| for each change of a B[l][m] since:
// running totals per column of B, of all changes and of the row's own,
// bound that with the largest |P[j][l]| off the diagonal and with
// |P[j][j]|.  While it stays within its margin, the coefficient costs
// O(1).  A zero coefficient whose margin is used up is estimated when its row
// starts; one that the estimate shows leaving zero joins the shared sums.
//
// This part reads P, Q, C, lambda and B, and writes the estimate BQ, the
// margins and their running totals; it never changes B.
#ifndef KELVORA_CERTIFY_H
#define KELVORA_CERTIFY_H

#include <cfloat>
#include <cmath>

#include "lasso/fast_state.h"

namespace kelvora {

constexpr double kUnit = DBL_EPSILON / 2;  // unit roundoff, 2^-53
// Absolute slack far above any accumulation of subnormal rounding errors
// (each at most 2^-1075; there are fewer than 2^40 of them).
constexpr double kTiny = 0x1p-1000;
// Covers the three roundings of the certification test itself.
constexpr double kGrow = 1.0 + 0x1p-50;
// Factors that move a rounded result past the exact value it stands for:
// up (or down) by more than the rounding of the few operations before it.
constexpr double kRoundUp = 1.0 + 0x1p-50;
constexpr double kRoundDown = 1.0 - 0x1p-50;
constexpr double kInfinity = HUGE_VAL;
// The estimate of B Q is rebuilt from B every this many sweeps, so that its
// bound, which only grows between rebuilds, stays tight.
constexpr long long kRefreshSweeps = 16;

// The bound counts every rounding as relative, with a little absolute slack.
// That holds only while no literal term can overflow, and no product can
// underflow and then be scaled back up by the next factor.  Certification
// is therefore used only while every non-zero entry of P, Q and B lies
// within [2^-300, 2^300]: a term then lies within [2^-900, 2^900] and a sum
// of at most 2^31 of them stays finite.
constexpr double kTameLow = 0x1p-300;
constexpr double kTameHigh = 0x1p300;

inline bool tame(double x) {
  const double a = std::fabs(x);
  return x == 0.0 || (a >= kTameLow && a <= kTameHigh);
}

// Decides whether certification can be used (every entry of P, Q and B
// tame; pq_tame says whether those of P and Q are) and, if so, sets up its
// gains and bounds and clears every margin.
void certify_set_up(Fast *f, bool pq_tame);

// BQ = B Q and zmax from |B| |Q|, from scratch.
void rebuild(Fast *f);

// Folds B[j][m]'s change from old to now into BQ, zmax, drift and own.
void record_change(Fast *f, int j, int m, double old, double now);

// An estimate of element (j, k) of P B Q from BQ, in O(p).
double estimate(Fast *f, int j, int k);

// At the end of row j's pass, takes the pass's own changes since each zero
// coefficient's margin was taken (or since the pass began) off the margin,
// rounding down.
void close_row(Fast *f, int j);

// A bound on the distance between estimate(j, k) and the literal sum,
// which also bounds that sum's own rounding error.
inline double estimate_bound(const Fast *f, int j, int k) {
  const double reach = f->pabs[j] * f->zmax[k];
  const double scaled = f->est_gain * reach;
  return scaled + kTiny;
}

// An upper bound on |C[j][k] - s| for the literal sum s, from a value near
// s and a bound on their distance.
inline double needed(double c, double near, double bound) {
  const double gap = c - near;
  const double reach = std::fabs(gap) + bound;
  const double grown = reach * kGrow;
  return grown + kTiny;
}

// Row j's margins have changed (or, for every row, the solve begins): what
// the sweep knows of its block's quiet rows (Scratch::quiet) must be worked
// out afresh.
inline void mark_stale(Fast *f, int j) {
  const int b = j >> 6;
  f->quiet_stale[b >> 6] |= std::uint64_t{1} << (b & 63);
}
inline void mark_all_stale(Fast *f) {
  for (int i = 0; i < f->col_words; ++i) f->quiet_stale[i] = ~std::uint64_t{0};
  charge(f, f->col_words);
}

// Sets margin[j][k] for a zero coefficient whose |C - s| is at most need now.
inline void take_margin(Fast *f, int j, int k, double need) {
  f->since[k] = f->own[k];
  mark_stale(f, j);
  if (!(need <= f->L[j][k])) {
    f->margin[j][k] = -kInfinity;
    return;
  }
  const double spare = f->L[j][k] - need;
  const double base = f->poff[j] * f->drift[k];
  const double sum = spare + base;
  const double lowered = sum * kRoundDown;
  f->margin[j][k] = lowered - kTiny;
}

// Whether the margin kept for zero coefficient (j, k) still proves that it
// stays zero: the other rows' changes since it was taken move the sum by
// at most poff[j] times their share of drift[k], and this pass's own
// changes so far by |P[j][j]| * own[k].
inline bool margin_holds(const Fast *f, int j, int k) {
  const double others = f->poff[j] * f->drift[k];
  const double mine = std::fabs(f->P[j][j]) * f->own[k];
  const double both = others + mine;
  const double used = both * f->drift_gain;
  const double need = used + kTiny;
  return need <= f->margin[j][k];
}

// The same before row j's pass has changed anything (own[k] = 0: the test
// above with its second product a zero, which adds nothing), as it would
// stand at a drift of `drift` for column k.
inline bool margin_holds_at(const Fast *f, int j, int k, double drift) {
  const double others = f->poff[j] * drift;
  const double used = others * f->drift_gain;
  const double need = used + kTiny;
  return need <= f->margin[j][k];
}

inline bool margin_holds_before_row(const Fast *f, int j, int k) {
  return margin_holds_at(f, j, k, f->drift[k]);
}

}  // namespace kelvora

#endif
