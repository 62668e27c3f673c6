#include "common/exact_fp.h"

// The row-wide loops below (one independent operation per lane, nothing
// reassociated) are worth vectorising at R's default -O2, whose cheapest
// cost model GCC otherwise applies.  Contraction stays off.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("vect-cost-model=dynamic")
#endif

#include "lasso/certify.h"

#include <cmath>
#include <cstdint>

namespace kelvora {

namespace {

double gamma(double n) { return n * kUnit / (1.0 - n * kUnit); }

bool all_tame(Fast *f, double **m, int rows, int cols) {
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j)
      if (!tame(m[i][j])) return false;
    charge(f, cols);
  }
  return true;
}

}  // namespace

void certify_set_up(Fast *f, bool pq_tame) {
  const int p = f->p, q = f->q;
  f->certify = pq_tame && all_tame(f, f->B, p, q);
  if (!f->certify) return;
  // A literal sum has at most p*q terms; BQ sums q products and an
  // estimate p.  zmax carries, per unit of |B||Q|, the chain's gamma_{pq+1},
  // BQ's gamma_q and the estimate's gamma_p; a change adds its new
  // magnitude to |B| and its own three roundings.  The factors 2 absorb
  // second-order terms and the rounding of the bound's own arithmetic.
  // Between a margin and its use, the literal sum moves by its exact change,
  // at most poff[j] and |P[j][j]| times the changes' shares of drift and
  // own, plus the chain's error on the terms those changes add: hence
  // drift_gain, which also covers the roundings of the margin's tests.
  const double terms = static_cast<double>(p) * q + 1.0;
  f->rebuild_gain = 2.0 * (gamma(terms) + gamma(q) + gamma(p) + 4.0 * kUnit);
  f->change_gain = 2.0 * (gamma(terms) + gamma(p) + 4.0 * kUnit);
  f->est_gain = 1.0 + 2.0 * gamma(p + 2.0);
  f->drift_gain = 1.0 + 2.0 * gamma(terms) + 0x1p-48;
  for (int j = 0; j < p; ++j) {
    double top = 0.0, total = 0.0;
    for (int l = 0; l < p; ++l) {
      const double a = std::fabs(f->P[j][l]);
      if (l != j) top = std::fmax(top, a);
      total = total + a;
    }
    f->poff[j] = top;
    f->pabs[j] = total * (1.0 + 2.0 * gamma(p + 1.0));
    charge(f, p);
  }
  for (int k = 0; k < q; ++k) f->drift[k] = 0.0;
  for (int j = 0; j < p; ++j) {
    for (int k = 0; k < q; ++k) f->margin[j][k] = -kInfinity;
    charge(f, q);
  }
  mark_all_stale(f);
}

// The order of these sums is free: only their error bound matters.
void rebuild(Fast *f) {
  const int p = f->p, q = f->q;
  double *zmax = f->zmax;
  for (int k = 0; k < q; ++k) zmax[k] = 0.0;
  // The row's |B| |Q|, for the moment: no row's shared sums are held
  // between sweeps.
  double *z = f->sums[0];
  for (int l = 0; l < p; ++l) {
    // A row of zeros adds nothing to zmax, and its row of BQ, once zeros,
    // stays so until a change of B's row l is folded into it.
    const std::uint64_t bit = std::uint64_t{1} << (l & 63);
    const bool holds = (f->rnz[l >> 6] & bit) != 0;
    if (!holds && (f->bq_rows[l >> 6] & bit) == 0) {
      charge(f, 1);
      continue;
    }
    if (holds)
      f->bq_rows[l >> 6] |= bit;
    else
      f->bq_rows[l >> 6] &= ~bit;
    double *bq = f->BQ[l];
    for (int k = 0; k < q; ++k) bq[k] = z[k] = 0.0;
    const std::uint64_t *row = nz_row(f->bnz, f->row_words, l);
    // A row costs q, and q more for each of its non-zero entries, charged
    // as they are added: one row of a wide B is itself up to q * q.
    charge(f, q);
    for (int word = 0; word < f->row_words; ++word) {
      for (std::uint64_t bits = row[word]; bits != 0; bits &= bits - 1) {
        const int m = word * 64 + lowest_bit(bits);
        charge(f, q);
        const double b = f->B[l][m];
        const double babs = std::fabs(b);
        const double *qm = f->Q[m];
        for (int k = 0; k < q; ++k) {
          const double prod = b * qm[k];
          bq[k] = bq[k] + prod;
          const double mag = babs * std::fabs(qm[k]);
          z[k] = z[k] + mag;
        }
      }
    }
    for (int k = 0; k < q; ++k) zmax[k] = std::fmax(zmax[k], z[k]);
  }
  for (int k = 0; k < q; ++k) {
    const double scaled = f->rebuild_gain * zmax[k];
    zmax[k] = scaled + kTiny;
  }
}

// Folds B[j][m]'s change from old to now into BQ, zmax, drift and own.
void record_change(Fast *f, int j, int m, double old, double now) {
  const int q = f->q;
  f->bq_rows[j >> 6] |= std::uint64_t{1} << (j & 63);
  const double delta = now - old;
  const double mag = std::fabs(now) + std::fabs(delta);
  const double moved = std::fabs(delta);
  const double *qm = f->Q[m];
  const double spread = f->change_gain * mag;
  double *bq = f->BQ[j];
  double *zmax = f->zmax;
  double *drift = f->drift;
  double *own = f->own;
  if (f->row_est_on) {
    // The row's early estimates move by the change's own terms: delta *
    // P[j][j] * Q[m][k], each with its error, which the product may make
    // up to an underflow that Q[m][k] then scales.
    const double pjj = f->P[j][j];
    const double row_shift = delta * pjj;
    const double row_spread = spread * std::fabs(pjj);
    double *s = f->row_est;
    double *r = f->row_bound;
    for (int k = 0; k < q; ++k) {
      const double qabs = std::fabs(qm[k]);
      const double row_term = row_shift * qm[k];
      s[k] = s[k] + row_term;
      const double row_err = row_spread * qabs;
      const double row_roundoff = 4.0 * kUnit * std::fabs(s[k]);
      const double row_floor = kTiny * (1.0 + qabs);
      r[k] = r[k] + (row_err + row_roundoff + row_floor);
    }
  }
  for (int k = 0; k < q; ++k) {
    const double qabs = std::fabs(qm[k]);
    const double term = delta * qm[k];
    bq[k] = bq[k] + term;
    const double err = spread * qabs;
    const double roundoff = 4.0 * kUnit * std::fabs(bq[k]);
    zmax[k] = zmax[k] + (err + roundoff + kTiny);
    // Rounded up at every step, so that drift never falls short of the
    // exact total, however small a change is beside it.
    const double step = moved * qabs;
    const double total = drift[k] + step;
    const double up = total * kRoundUp;
    drift[k] = up + kTiny;
    const double own_total = own[k] + step;
    const double own_up = own_total * kRoundUp;
    own[k] = own_up + kTiny;
  }
  charge(f, f->row_est_on ? 2 * q : q);
}

// Its order is free; four partial sums keep the additions from waiting on
// each other.
double estimate(Fast *f, int j, int k) {
  const int p = f->p;
  const double *pj = f->P[j];
  double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
  int l = 0;
  for (; l + 4 <= p; l += 4) {
    const double t0 = pj[l] * f->BQ[l][k];
    const double t1 = pj[l + 1] * f->BQ[l + 1][k];
    const double t2 = pj[l + 2] * f->BQ[l + 2][k];
    const double t3 = pj[l + 3] * f->BQ[l + 3][k];
    a0 = a0 + t0;
    a1 = a1 + t1;
    a2 = a2 + t2;
    a3 = a3 + t3;
  }
  for (; l < p; ++l) {
    const double t = pj[l] * f->BQ[l][k];
    a0 = a0 + t;
  }
  charge(f, p);
  const double lo = a0 + a1;
  const double hi = a2 + a3;
  return lo + hi;
}

void close_row(Fast *f, int j) {
  const double pjj = std::fabs(f->P[j][j]);
  for (int k = 0; k < f->q; ++k) {
    if (f->B[j][k] != 0.0 || !(f->own[k] > f->since[k])) continue;
    const double moved = f->own[k] - f->since[k];
    const double shift = pjj * moved;
    const double grown = shift * f->drift_gain;
    const double used = grown + kTiny;
    mark_stale(f, j);
    const double left = f->margin[j][k] - used;
    const double slack = std::fabs(left) * 0x1p-50;
    f->margin[j][k] = left - (slack + kTiny);
  }
  charge(f, f->q);
}

}  // namespace kelvora
