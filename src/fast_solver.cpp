#include "exact_fp.h"

// The row-wide loops below (one independent operation per lane, nothing
// reassociated) are worth vectorising at R's default -O2, whose cheapest
// cost model GCC otherwise applies.  Contraction stays off.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("vect-cost-model=dynamic")
#endif

#include "solver.h"

#include <cfloat>
#include <cmath>
#include <cstdint>

// The fast solver returns exactly the bits of solve_literal(), by two means.
//
// Exact sums, cheaper.  A coefficient's sum runs over the non-zero entries of
// B in row-major order; a bitmap of those entries, kept up to date as
// coefficients change, replaces the literal's test of every entry.  A term
// whose Q[m][k] is zero adds a zero to a sum that is never -0.0, which
// changes nothing, so where Q is sparse only the rows and columns that can
// reach column k are visited (while no B[l][m] * P[j][l] can overflow, when
// the term would be inf * 0 = NaN instead).  In a row
// with many non-zero coefficients, the part of every coefficient's sum that
// covers the rows above it (final for the whole row) is run for all of the
// row's coefficients side by side, each sum still adding its own terms in
// the literal order.
//
// Certified zeros.  For a coefficient that is zero before its update, with
// t = Q[k][k] * P[j][j] positive and finite, rounding is monotone: when
// |C[j][k] - s| <= lambda[j][k] for the sum s the literal order would
// compute, the update leaves +0.0 and adds nothing to the change.  A running
// estimate of B Q, kept up to date in O(q) per changed coefficient, gives at
// the start of each row j an estimate of row j of P B Q, which the row's own
// changes then keep current.  Beside each estimate runs a rigorous bound on
// its distance from s: the literal chain's own error (gamma_{n+1} times the
// sum of |terms|, with n at most p*q), the estimates' accumulated rounding,
// and slack for underflow.  Where the estimate proves the inequality with
// margin, the sum is skipped; in any doubt it is computed exactly.

namespace kelvora {

namespace {

constexpr double kUnit = DBL_EPSILON / 2;  // unit roundoff, 2^-53
// Absolute slack far above any accumulation of subnormal rounding errors
// (each at most 2^-1075; there are fewer than 2^40 of them).
constexpr double kTiny = 0x1p-1000;
// Covers the three roundings of the certification test itself.
constexpr double kGrow = 1.0 + 0x1p-50;
// The estimate of B Q is rebuilt from B every this many sweeps, so that its
// bound, which only grows between rebuilds, stays tight.
constexpr long long kRefreshSweeps = 16;
// One term of an exact sum, a step of a serial chain, costs about as much
// as this many elements of a row's estimate.
constexpr long long kExactTermCost = 4;

double gamma(double n) { return n * kUnit / (1.0 - n * kUnit); }

inline int lowest_bit(std::uint64_t x) {
  return __builtin_ctzll(x);
}

// BQ estimates B Q.  Z[l][k] bounds, per unit of |P[j][l]|, what row l
// contributes to the distance between row j's estimate and the literal sum:
// the chain's error on its terms, BQ's own error, and the rounding of the
// row's estimate.  srow and rrow are the current row's estimate of P B Q
// and its bound.
struct Fast {
  int p, q, words, cwords;
  double **P, **C, **Q, **L, **B, **BQ, **Z;
  std::uint64_t *bnz;   // B's non-zero entries, by row
  std::uint64_t *cnz;   // the same, by column
  std::uint64_t *qpat;  // Q's non-zero entries, by column
  std::uint64_t *ones;  // every column
  int *counts;          // non-zero entries in each column of B
  double *acc, *srow, *rrow;
  int *ks;  // the row's non-zero columns
  // While every B[l][m] * P[j][l] is finite, a term whose Q[m][k] is zero
  // is a zero, and a sum that starts at +0.0 is left unchanged by adding
  // one: such terms are skipped.  Off for good once that is not certain.
  bool skip_q_zeros;
  bool q_dense;  // most of Q non-zero: sharing across a row pays
  double rebuild_gain;  // Z per unit of |B| |Q| after a rebuild
  double change_gain;   // Z per unit of (|new| + |delta|) |Q| on a change
  double row_gain;      // rrow per unit of sum_l |P[j][l]| Z[l][k]
  long long work;
  Poll poll;
};

inline std::uint64_t *nz_row(std::uint64_t *bits, int words, int i) {
  return bits + static_cast<std::size_t>(i) * words;
}

inline void set_bit(std::uint64_t *row, int m, bool on) {
  const std::uint64_t mask = std::uint64_t{1} << (m & 63);
  if (on)
    row[m >> 6] |= mask;
  else
    row[m >> 6] &= ~mask;
}

// Records that B[j][k] is now non-zero (or zero) in both bitmaps and the
// column's count.
void mark(Fast *f, int j, int k, bool nonzero) {
  set_bit(nz_row(f->bnz, f->words, j), k, nonzero);
  set_bit(nz_row(f->cnz, f->cwords, k), j, nonzero);
  f->counts[k] += nonzero ? 1 : -1;
}

// The columns m whose terms can change the sum of a coefficient in column
// k: those with Q[m][k] non-zero, or all of them.
inline const std::uint64_t *terms_mask(const Fast *f, int k) {
  return f->skip_q_zeros ? nz_row(f->qpat, f->words, k) : f->ones;
}

// About how many terms the exact sum of a coefficient in column k adds.
long long chain_terms(const Fast *f, int k) {
  const std::uint64_t *qk = terms_mask(f, k);
  long long n = 0;
  for (int word = 0; word < f->words; ++word)
    for (std::uint64_t bits = qk[word]; bits != 0; bits &= bits - 1)
      n += f->counts[word * 64 + lowest_bit(bits)];
  return n;
}

// Above this, the magnitude of B[l][m] * P[j][l] cannot reach infinity.
constexpr double kFiniteProducts = 0x1p500;

void charge(Fast *f, long long units) {
  f->work += units;
  if (f->work >= f->poll.every) {
    f->work = 0;
    if (f->poll.fn) f->poll.fn(f->poll.ctx);
  }
}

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

bool all_tame(double **m, int rows, int cols) {
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      if (!tame(m[i][j])) return false;
  return true;
}

// Every input finite and every t positive and finite: the conditions under
// which the exact path may use the bitmap and est and bound can be kept.
bool exact_path_applies(const Workspace *w) {
  const int p = w->p, q = w->q;
  for (int j = 0; j < p; ++j)
    for (int l = 0; l < p; ++l)
      if (!std::isfinite(w->row[j][l])) return false;
  for (int m = 0; m < q; ++m)
    for (int k = 0; k < q; ++k)
      if (!std::isfinite(w->col[m][k])) return false;
  for (int j = 0; j < p; ++j) {
    for (int k = 0; k < q; ++k) {
      if (!std::isfinite(w->lin[j][k]) || !std::isfinite(w->coef[j][k]) ||
          !std::isfinite(w->lambda[j][k]))
        return false;
      const double t = w->col[k][k] * w->row[j][j];
      if (!(t > 0.0) || !std::isfinite(t)) return false;
    }
  }
  return true;
}

// BQ = B Q and Z from |B| |Q|, from scratch.  The order of these sums is
// free: only their error bound matters.
void rebuild(Fast *f) {
  const int p = f->p, q = f->q;
  for (int l = 0; l < p; ++l) {
    double *bq = f->BQ[l];
    double *z = f->Z[l];
    for (int k = 0; k < q; ++k) bq[k] = z[k] = 0.0;
    const std::uint64_t *row = nz_row(f->bnz, f->words, l);
    for (int word = 0; word < f->words; ++word) {
      for (std::uint64_t bits = row[word]; bits != 0; bits &= bits - 1) {
        const int m = word * 64 + lowest_bit(bits);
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
    for (int k = 0; k < q; ++k) {
      const double scaled = f->rebuild_gain * z[k];
      z[k] = scaled + kTiny;
    }
  }
  charge(f, static_cast<long long>(p) * q);
}

// srow and rrow for row j, from BQ and Z as they stand.
void start_row(Fast *f, int j) {
  const int p = f->p, q = f->q;
  double *__restrict s = f->srow;
  double *__restrict r = f->rrow;
  for (int k = 0; k < q; ++k) s[k] = r[k] = 0.0;
  const double *pj = f->P[j];
  for (int l = 0; l < p; ++l) {
    const double pjl = pj[l];
    if (pjl == 0.0) continue;
    const double pabs = std::fabs(pjl);
    const double *__restrict bq = f->BQ[l];
    const double *__restrict z = f->Z[l];
    for (int k = 0; k < q; ++k) {
      const double prod = pjl * bq[k];
      s[k] = s[k] + prod;
      const double mag = pabs * z[k];
      r[k] = r[k] + mag;
    }
  }
  for (int k = 0; k < q; ++k) {
    const double scaled = f->row_gain * r[k];
    r[k] = scaled + kTiny;
  }
  charge(f, static_cast<long long>(p) * q);
}

// Folds B[j][m]'s change from old to now into BQ and Z, and into the current
// row's estimate and bound.
void record_change(Fast *f, int j, int m, double old, double now) {
  const int q = f->q;
  const double delta = now - old;
  const double mag = std::fabs(now) + std::fabs(delta);
  const double *qm = f->Q[m];
  const double pjj = f->P[j][j];
  const double row_shift = delta * pjj;
  const double spread = f->change_gain * mag;
  const double row_spread = spread * std::fabs(pjj);
  double *bq = f->BQ[j];
  double *z = f->Z[j];
  double *s = f->srow;
  double *r = f->rrow;
  for (int k = 0; k < q; ++k) {
    const double qabs = std::fabs(qm[k]);
    const double term = delta * qm[k];
    bq[k] = bq[k] + term;
    const double err = spread * qabs;
    const double roundoff = 4.0 * kUnit * std::fabs(bq[k]);
    z[k] = z[k] + (err + roundoff + kTiny);
    const double row_term = row_shift * qm[k];
    s[k] = s[k] + row_term;
    const double row_err = row_spread * qabs;
    const double row_roundoff = 4.0 * kUnit * std::fabs(s[k]);
    // delta * P[j][j] may underflow; Q[m][k] then scales its error up.
    const double row_floor = kTiny * (1.0 + qabs);
    r[k] = r[k] + (row_err + row_roundoff + row_floor);
  }
  charge(f, q);
}

// Adds the terms of rows first .. p-1 to s, in the literal order.  Only the
// rows that hold a non-zero B[l][m] in one of the columns m that count for
// column k are visited: the union of those columns' bitmaps.
double sum_rows(const Fast *f, int j, int k, int first, double s) {
  const std::uint64_t *qk = terms_mask(f, k);
  const double *pj = f->P[j];
  for (int rw = first >> 6; rw < f->cwords; ++rw) {
    std::uint64_t rows = 0;
    for (int word = 0; word < f->words; ++word) {
      for (std::uint64_t bits = qk[word]; bits != 0; bits &= bits - 1) {
        const int m = word * 64 + lowest_bit(bits);
        rows |= nz_row(f->cnz, f->cwords, m)[rw];
      }
    }
    if (rw == first >> 6) rows &= ~std::uint64_t{0} << (first & 63);
    for (; rows != 0; rows &= rows - 1) {
      const int l = rw * 64 + lowest_bit(rows);
      const std::uint64_t *row = nz_row(f->bnz, f->words, l);
      const double pjl = pj[l];
      const double *bl = f->B[l];
      for (int word = 0; word < f->words; ++word) {
        for (std::uint64_t bits = row[word] & qk[word]; bits != 0;
             bits &= bits - 1) {
          const int m = word * 64 + lowest_bit(bits);
          const double bp = bl[m] * pjl;
          const double term = bp * f->Q[m][k];
          s = s + term;
        }
      }
    }
  }
  return s;
}

// acc[k] = the sum over rows 0 .. j-1, for the coefficients k of row j
// listed in ks (all of them when ks is null): the same chain for each k as
// sum_rows() would add, run side by side so that the chains overlap, with
// B[l][m] * P[j][l] formed once for all of them.
void sum_rows_above(Fast *f, int j, const int *ks, int nk) {
  const int q = f->q;
  double *acc = f->acc;
  for (int k = 0; k < q; ++k) acc[k] = 0.0;
  for (int l = 0; l < j; ++l) {
    const std::uint64_t *row = nz_row(f->bnz, f->words, l);
    const double pjl = f->P[j][l];
    const double *bl = f->B[l];
    for (int word = 0; word < f->words; ++word) {
      for (std::uint64_t bits = row[word]; bits != 0; bits &= bits - 1) {
        const int m = word * 64 + lowest_bit(bits);
        const double bp = bl[m] * pjl;
        const double *qm = f->Q[m];
        if (ks == nullptr) {
          for (int k = 0; k < q; ++k) {
            const double term = bp * qm[k];
            acc[k] = acc[k] + term;
          }
        } else {
          for (int i = 0; i < nk; ++i) {
            const int k = ks[i];
            const double term = bp * qm[k];
            acc[k] = acc[k] + term;
          }
        }
      }
    }
  }
}

}  // namespace

long long solve(Workspace *w, double tol, int min_sweeps, Poll poll) {
  if (!exact_path_applies(w)) return solve_literal(w, tol, min_sweeps, poll);

  Fast f;
  f.p = w->p;
  f.q = w->q;
  f.words = w->words_per_row;
  f.cwords = w->words_per_col;
  f.cnz = w->coef_nz_col;
  f.qpat = w->col_pattern;
  f.ones = w->all_columns;
  f.counts = w->column_counts;
  f.P = w->row;
  f.C = w->lin;
  f.Q = w->col;
  f.L = w->lambda;
  f.B = w->coef;
  f.BQ = w->est;
  f.Z = w->bound;
  f.bnz = w->coef_nz;
  f.acc = w->acc;
  f.ks = w->columns;
  f.srow = w->acc + w->q;
  f.rrow = w->acc + 2 * static_cast<std::size_t>(w->q);
  f.work = 0;
  f.poll = poll;
  const int p = f.p, q = f.q;
  // Once off, certification stays off for the rest of the solve: the exact
  // path alone is always right.
  bool certify = all_tame(f.P, p, p) && all_tame(f.Q, q, q) &&
                 all_tame(f.B, p, q);

  // A literal sum has at most p*q terms; BQ sums q products and a row's
  // estimate p.  Z carries, per unit of |B||Q|, the chain's gamma_{pq+1},
  // BQ's gamma_q and the row estimate's gamma_p; a change adds its new
  // magnitude to |B| and its own three roundings.  The factors 2 absorb
  // second-order terms and the rounding of the bound's own arithmetic.
  const double terms = static_cast<double>(p) * q + 1.0;
  f.rebuild_gain = 2.0 * (gamma(terms) + gamma(q) + gamma(p) + 4.0 * kUnit);
  f.change_gain = 2.0 * (gamma(terms) + gamma(p) + 4.0 * kUnit);
  f.row_gain = 1.0 + 2.0 * gamma(p + 2.0);

  for (int i = 0; i < p * f.words; ++i) f.bnz[i] = 0;
  for (int i = 0; i < q * f.cwords; ++i) f.cnz[i] = 0;
  for (int k = 0; k < q; ++k) f.counts[k] = 0;
  for (int i = 0; i < q * f.words; ++i) f.qpat[i] = 0;
  for (int i = 0; i < f.words; ++i) f.ones[i] = 0;
  for (int k = 0; k < q; ++k) set_bit(f.ones, k, true);
  bool finite_products = true;
  for (int j = 0; j < p; ++j)
    for (int l = 0; l < p; ++l)
      if (!(std::fabs(f.P[j][l]) <= kFiniteProducts)) finite_products = false;
  for (int j = 0; j < p; ++j) {
    for (int k = 0; k < q; ++k) {
      if (f.B[j][k] != 0.0) mark(&f, j, k, true);
      if (!(std::fabs(f.B[j][k]) <= kFiniteProducts)) finite_products = false;
    }
  }
  long long q_nonzero = 0;
  for (int m = 0; m < q; ++m) {
    for (int k = 0; k < q; ++k) {
      if (f.Q[m][k] != 0.0) {
        set_bit(nz_row(f.qpat, f.words, k), m, true);
        ++q_nonzero;
      }
    }
  }
  f.skip_q_zeros = finite_products;
  f.q_dense = 2 * q_nonzero >= static_cast<long long>(q) * q;

  long long sweeps = 0;
  long long rebuilt = 0;
  double change = 1.0 + tol;
  while (change > tol || sweeps < min_sweeps) {
    ++sweeps;
    change = 0.0;
    if (certify && (sweeps == 1 || sweeps - rebuilt >= kRefreshSweeps)) {
      rebuild(&f);
      rebuilt = sweeps;
    }
    for (int j = 0; j < p; ++j) {
      std::uint64_t *brow = nz_row(f.bnz, f.words, j);
      // The row's estimate costs about p * q; where the exact sums of its
      // zero coefficients cost less (few terms reach them), they are simply
      // computed.
      bool certify_row = false;
      if (certify) {
        const long long budget = static_cast<long long>(p) * q;
        long long cost = 0;
        for (int k = 0; k < q && cost <= budget; ++k)
          if (f.B[j][k] == 0.0) cost += kExactTermCost * chain_terms(&f, k);
        certify_row = cost > budget;
        if (certify_row) start_row(&f, j);
      }
      // Rows above j are final for the whole of row j.  Its non-zero
      // coefficients always take the exact path, so their share of the
      // sums over those rows is run at once, side by side; in a dense row,
      // for every coefficient.
      int nk = 0;
      for (int word = 0; word < f.words; ++word)
        for (std::uint64_t bits = brow[word]; bits != 0; bits &= bits - 1)
          f.ks[nk++] = word * 64 + lowest_bit(bits);
      const bool all = 2 * nk >= q;
      const bool batch = nk >= 2 && (f.q_dense || !f.skip_q_zeros);
      if (batch) {
        sum_rows_above(&f, j, all ? nullptr : f.ks, nk);
        charge(&f, static_cast<long long>(j) * (all ? q : nk));
      }
      const double pjj = f.P[j][j];
      for (int k = 0; k < q; ++k) {
        const double old = f.B[j][k];
        if (certify && certify_row && old == 0.0) {
          const double gap = f.C[j][k] - f.srow[k];
          const double reach = std::fabs(gap) + f.rrow[k];
          const double need = reach * kGrow + kTiny;
          if (need <= f.L[j][k]) {
            f.B[j][k] = 0.0;  // a -0.0 start leaves as +0.0, as literally
            charge(&f, 1);
            continue;
          }
        }

        // The batched share is there for every k of a dense row, and for
        // the coefficients that were non-zero when the row began.
        const bool from_above = batch && (all || old != 0.0);
        const double s = from_above ? sum_rows(&f, j, k, j, f.acc[k])
                                    : sum_rows(&f, j, k, 0, 0.0);
        charge(&f, p + static_cast<long long>(nk) * p);

        const double t = f.Q[k][k] * pjj;
        const double updated = soft_update(f.C[j][k], s, t, old, f.L[j][k]);
        f.B[j][k] = updated;
        const double diff = old - updated;
        change = change + std::fabs(diff);
        if (diff != 0.0) {
          if ((old != 0.0) != (updated != 0.0)) mark(&f, j, k, updated != 0.0);
          if (!(std::fabs(updated) <= kFiniteProducts)) f.skip_q_zeros = false;
          if (certify && !tame(updated)) certify = false;
          if (certify) record_change(&f, j, k, old, updated);
        }
      }
    }
  }
  return sweeps;
}

}  // namespace kelvora
