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
// the term would be inf * 0 = NaN instead).  For the coefficients of a row
// that take the exact path, the part of each sum that covers the rows above
// it (final for the whole row) is run side by side, each sum still adding
// its own terms in the literal order, and in the same pass as the next
// row's non-zero coefficients.  Only the rest of each sum, from the
// coefficient's own row on, waits for the coefficient before it.
//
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
// Margins.  Once a zero coefficient is known to stay zero with room to
// spare, the room is kept.  Later changes of B can move its sum by at most
// |P[j][l]| times |change| * |Q[m][k]| for each change of a B[l][m] since:
// running totals per column of B, of all changes and of the row's own,
// bound that with the largest |P[j][l]| off the diagonal and with
// |P[j][j]|.  While it stays within the room, the coefficient costs O(1).
// A zero coefficient whose room is used up is estimated when its row
// starts; one that the estimate shows leaving zero joins the shared sums.

namespace kelvora {

namespace {

constexpr double kUnit = DBL_EPSILON / 2;  // unit roundoff, 2^-53

// Whether the shared sums may use 256-bit vectors where the CPU has them.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define KELVORA_WIDE 1
#else
#define KELVORA_WIDE 0
#endif

// A body compiled into each of its callers, under the caller's target.
#if defined(__GNUC__) || defined(__clang__)
#define KELVORA_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define KELVORA_ALWAYS_INLINE inline
#endif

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
// One term of an exact sum, a step of a serial chain, costs about as much
// as this many terms of an estimate.
constexpr long long kExactTermCost = 4;

double gamma(double n) { return n * kUnit / (1.0 - n * kUnit); }

inline int lowest_bit(std::uint64_t x) {
  return __builtin_ctzll(x);
}

// BQ estimates B Q.  zmax[k] bounds, for every row l and per unit of
// |P[j][l]|, what row l contributes to the distance between an estimate of
// element (j, k) of P B Q and the literal sum: the chain's error on its
// terms, BQ's own error, and the rounding of the estimate.  drift[k] is a
// running upper bound on the sum of |change| * |Q[m][k]| over every change
// of a coefficient B[l][m], and own[k] the same over the changes of the
// current row's pass so far.  room[j][k] holds a zero coefficient's margin,
// plus poff[j] * drift[k] as it stood when the margin was taken (-inf for
// none), less |P[j][j]| times the own-row changes since then up to the end
// of row j's last pass; since[k] is own[k] when the current row took the
// margin of its coefficient k (0 if it did not).  poff[j] is the largest
// |P[j][l]| with l != j, and pabs[j] bounds sum_l |P[j][l]| from above.
struct Fast {
  int p, q, words, cwords;
  double **P, **C, **Q, **L, **B, **BQ, **room;
  std::uint64_t *bnz;   // B's non-zero entries, by row
  std::uint64_t *cnz;   // the same, by column
  std::uint64_t *qpat;  // Q's non-zero entries, by column
  std::uint64_t *ones;  // every column
  int *counts;          // non-zero entries in each column of B
  double *zmax, *drift, *own, *since, *poff, *pabs;
  double *qsub;   // up to 2 kGroup columns of Q, row by row
  double *early;  // the row's early estimates, and as they stand:
  double *row_est, *row_bound;
  bool row_est_on;
  // Two lists of a row's non-zero columns, and of those estimated to leave
  // zero, and their sums over the rows above (see solve()).
  int *ks[2];
  double *sums[2];
  // While every B[l][m] * P[j][l] is finite, a term whose Q[m][k] is zero
  // is a zero, and a sum that starts at +0.0 is left unchanged by adding
  // one: such terms are skipped.  Off for good once that is not certain.
  bool skip_q_zeros;
  bool q_dense;  // most of Q non-zero: sharing across a row pays
  bool wide;     // the shared sums use 256-bit vectors
  double rebuild_gain;  // zmax per unit of |B| |Q| after a rebuild
  double change_gain;   // zmax per unit of (|new| + |delta|) |Q| on a change
  double est_gain;      // an estimate's bound per unit of pabs[j] zmax[k]
  double drift_gain;    // margin used per unit of moved sum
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

// Whether the exact sum of a coefficient in column k, which adds about as
// many terms as the columns that count for k hold non-zero entries, costs
// less than an estimate of it (about p).
bool exact_is_cheap(const Fast *f, int k) {
  const std::uint64_t *qk = terms_mask(f, k);
  long long cost = 0;
  for (int word = 0; word < f->words; ++word) {
    for (std::uint64_t bits = qk[word]; bits != 0; bits &= bits - 1) {
      cost += kExactTermCost * f->counts[word * 64 + lowest_bit(bits)];
      if (cost >= f->p) return false;
    }
  }
  return true;
}

// While both factors are at most this in magnitude, B[l][m] * P[j][l] is
// finite.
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

// BQ = B Q and zmax from |B| |Q|, from scratch.  The order of these sums
// is free: only their error bound matters.
void rebuild(Fast *f) {
  const int p = f->p, q = f->q;
  double *zmax = f->zmax;
  for (int k = 0; k < q; ++k) zmax[k] = 0.0;
  // The row's |B| |Q|, for the moment: no row's shared sums are held
  // between sweeps.
  double *z = f->sums[0];
  for (int l = 0; l < p; ++l) {
    double *bq = f->BQ[l];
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
    for (int k = 0; k < q; ++k) zmax[k] = std::fmax(zmax[k], z[k]);
  }
  for (int k = 0; k < q; ++k) {
    const double scaled = f->rebuild_gain * zmax[k];
    zmax[k] = scaled + kTiny;
  }
  charge(f, static_cast<long long>(p) * q);
}

// Folds B[j][m]'s change from old to now into BQ, zmax, drift and own.
void record_change(Fast *f, int j, int m, double old, double now) {
  const int q = f->q;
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
  charge(f, q);
}

// An estimate of element (j, k) of P B Q from BQ, in O(p).  Its order is
// free; four partial sums keep the additions from waiting on each other.
double estimate(const Fast *f, int j, int k) {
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
  const double lo = a0 + a1;
  const double hi = a2 + a3;
  return lo + hi;
}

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

// Sets room[j][k] for a zero coefficient whose |C - s| is at most need now.
inline void take_room(Fast *f, int j, int k, double need) {
  f->since[k] = f->own[k];
  if (!(need <= f->L[j][k])) {
    f->room[j][k] = -kInfinity;
    return;
  }
  const double spare = f->L[j][k] - need;
  const double base = f->poff[j] * f->drift[k];
  const double sum = spare + base;
  const double lowered = sum * kRoundDown;
  f->room[j][k] = lowered - kTiny;
}

// Whether the margin kept for zero coefficient (j, k) still proves that it
// stays zero: the other rows' changes since it was taken move the sum by
// at most poff[j] times their share of drift[k], and this pass's own
// changes so far by |P[j][j]| * own[k].
inline bool room_holds(const Fast *f, int j, int k) {
  const double others = f->poff[j] * f->drift[k];
  const double mine = std::fabs(f->P[j][j]) * f->own[k];
  const double both = others + mine;
  const double used = both * f->drift_gain;
  const double need = used + kTiny;
  return need <= f->room[j][k];
}

// At the end of row j's pass, takes the pass's own changes since each zero
// coefficient's margin was taken (or since the pass began) off the margin,
// rounding down.
void close_row(Fast *f, int j) {
  const double pjj = std::fabs(f->P[j][j]);
  for (int k = 0; k < f->q; ++k) {
    if (f->B[j][k] != 0.0 || !(f->own[k] > f->since[k])) continue;
    const double moved = f->own[k] - f->since[k];
    const double shift = pjj * moved;
    const double grown = shift * f->drift_gain;
    const double used = grown + kTiny;
    const double left = f->room[j][k] - used;
    const double slack = std::fabs(left) * 0x1p-50;
    f->room[j][k] = left - (slack + kTiny);
  }
}

// Adds the terms of rows first .. p-1 to s, in the literal order.  Only the
// rows that hold a non-zero B[l][m] in one of the columns m that count for
// column k are visited: the union of those columns' bitmaps.
double sum_rows(const Fast *f, int j, int k, int first, double s) {
  const std::uint64_t *qk = terms_mask(f, k);
  const double *pj = f->P[j];
  if (f->words == 1 && qk[0] == f->ones[0]) {
    // Every column counts and a row's bits fit one word: the common dense
    // case, walked without the union of columns.
    const std::uint64_t *bits_of = f->bnz;
    for (int l = first; l < f->p; ++l) {
      std::uint64_t bits = bits_of[l];
      if (bits == 0) continue;
      const double pjl = pj[l];
      const double *bl = f->B[l];
      do {
        const int m = lowest_bit(bits);
        bits &= bits - 1;
        const double bp = bl[m] * pjl;
        const double term = bp * f->Q[m][k];
        s = s + term;
      } while (bits != 0);
    }
    return s;
  }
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

// Lists row j's non-zero columns in ks; returns how many.
int list_nonzero(const Fast *f, int j, int *ks) {
  const std::uint64_t *brow = nz_row(f->bnz, f->words, j);
  int n = 0;
  for (int word = 0; word < f->words; ++word)
    for (std::uint64_t bits = brow[word]; bits != 0; bits &= bits - 1)
      ks[n++] = word * 64 + lowest_bit(bits);
  return n;
}

// Some coefficients of one row whose shared sums over rows above it are
// being formed: their columns, and their partial sums by column.
struct Chains {
  int row = 0;
  const int *ks = nullptr;
  int n = 0;
  double *acc = nullptr;
};

// Adds the terms of rows from .. upto-1 to the partial sums of G1 chains of
// row a.row and G2 of row b.row, side by side in registers so that the
// chains overlap; each still adds its own terms in the literal order.
// B[l][m] * P[row][l] is formed once for all of a row's chains.
template <int G1, int G2>
KELVORA_ALWAYS_INLINE void add_chains_body(
    const Fast *f, const Chains &a, const Chains &b, int from, int upto) {
  constexpr int G = G1 + G2;
  double s[G];
  for (int g = 0; g < G1; ++g) s[g] = a.acc[a.ks[g]];
  for (int g = 0; g < G2; ++g) s[G1 + g] = b.acc[b.ks[g]];
  // The G columns of Q side by side, so that the products of a term are
  // formed from contiguous loads.
  double *qs = f->qsub;
  for (int m = 0; m < f->q; ++m) {
    for (int g = 0; g < G1; ++g) qs[m * G + g] = f->Q[m][a.ks[g]];
    for (int g = 0; g < G2; ++g) qs[m * G + G1 + g] = f->Q[m][b.ks[g]];
  }
  const double *pa = f->P[a.row];
  const double *pb = f->P[G2 > 0 ? b.row : a.row];
  for (int l = from; l < upto; ++l) {
    const std::uint64_t *row = nz_row(f->bnz, f->words, l);
    const double pal = pa[l];
    const double pbl = pb[l];
    const double *bl = f->B[l];
    for (int word = 0; word < f->words; ++word) {
      std::uint64_t bits = row[word];
      if (bits == 0) continue;
      do {
        const int m = word * 64 + lowest_bit(bits);
        bits &= bits - 1;
        const double bpa = bl[m] * pal;
        const double bpb = bl[m] * pbl;
        const double *qm = qs + m * G;
        for (int g = 0; g < G1; ++g) {
          const double term = bpa * qm[g];
          s[g] = s[g] + term;
        }
        for (int g = 0; g < G2; ++g) {
          const double term = bpb * qm[G1 + g];
          s[G1 + g] = s[G1 + g] + term;
        }
      } while (bits != 0);
    }
  }
  for (int g = 0; g < G1; ++g) a.acc[a.ks[g]] = s[g];
  for (int g = 0; g < G2; ++g) b.acc[b.ks[g]] = s[G1 + g];
}

template <int G1, int G2>
void add_chains_plain(const Fast *f, const Chains &a, const Chains &b,
                      int from, int upto) {
  add_chains_body<G1, G2>(f, a, b, from, upto);
}

#if KELVORA_WIDE
// The same code for CPUs with 256-bit vectors, chosen at run time: the
// same operations on the same lanes, in the same order, so the same bits.
// (The instruction set named has no fused multiply-add, and contraction is
// off in any case.)
template <int G1, int G2>
__attribute__((target("avx2"))) void add_chains_wide(
    const Fast *f, const Chains &a, const Chains &b, int from, int upto) {
  add_chains_body<G1, G2>(f, a, b, from, upto);
}
#endif

template <int G1, int G2>
void add_chains(const Fast *f, const Chains &a, const Chains &b, int from,
                int upto) {
#if KELVORA_WIDE
  if (f->wide) {
    add_chains_wide<G1, G2>(f, a, b, from, upto);
    return;
  }
#endif
  add_chains_plain<G1, G2>(f, a, b, from, upto);
}

// The most chains of each of two rows that add_chains() takes together.
constexpr int kGroup = 8;

template <int G1>
void add_chains_with(const Fast *f, const Chains &a, const Chains &b,
                     int from, int upto) {
  switch (b.n) {
    case 0: add_chains<G1, 0>(f, a, b, from, upto); break;
    case 1: add_chains<G1, 1>(f, a, b, from, upto); break;
    case 2: add_chains<G1, 2>(f, a, b, from, upto); break;
    case 3: add_chains<G1, 3>(f, a, b, from, upto); break;
    case 4: add_chains<G1, 4>(f, a, b, from, upto); break;
    case 5: add_chains<G1, 5>(f, a, b, from, upto); break;
    case 6: add_chains<G1, 6>(f, a, b, from, upto); break;
    case 7: add_chains<G1, 7>(f, a, b, from, upto); break;
    default: add_chains<G1, 8>(f, a, b, from, upto); break;
  }
}

// a.n from 1 to kGroup chains of one row and b.n from 0 to kGroup of
// another, over rows from .. upto-1.
void run_chains(const Fast *f, const Chains &a, const Chains &b, int from,
                int upto) {
  switch (a.n) {
    case 1: add_chains_with<1>(f, a, b, from, upto); break;
    case 2: add_chains_with<2>(f, a, b, from, upto); break;
    case 3: add_chains_with<3>(f, a, b, from, upto); break;
    case 4: add_chains_with<4>(f, a, b, from, upto); break;
    case 5: add_chains_with<5>(f, a, b, from, upto); break;
    case 6: add_chains_with<6>(f, a, b, from, upto); break;
    case 7: add_chains_with<7>(f, a, b, from, upto); break;
    default: add_chains_with<8>(f, a, b, from, upto); break;
  }
}

// Any number of chains of one row, over rows from .. upto-1, up to twice
// kGroup at a time.
void run_row_chains(const Fast *f, const Chains &a, int from, int upto) {
  const Chains none;
  for (int i = 0; i < a.n; i += 2 * kGroup) {
    Chains part = a;
    part.ks = a.ks + i;
    part.n = a.n - i < 2 * kGroup ? a.n - i : 2 * kGroup;
    switch (part.n) {
      case 9: add_chains<9, 0>(f, part, none, from, upto); break;
      case 10: add_chains<10, 0>(f, part, none, from, upto); break;
      case 11: add_chains<11, 0>(f, part, none, from, upto); break;
      case 12: add_chains<12, 0>(f, part, none, from, upto); break;
      case 13: add_chains<13, 0>(f, part, none, from, upto); break;
      case 14: add_chains<14, 0>(f, part, none, from, upto); break;
      case 15: add_chains<15, 0>(f, part, none, from, upto); break;
      case 16: add_chains<16, 0>(f, part, none, from, upto); break;
      default: run_chains(f, part, none, from, upto); break;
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
  f.room = w->bound;
  f.bnz = w->coef_nz;
  f.ks[0] = w->columns;
  f.ks[1] = w->columns + w->q;
  f.sums[0] = w->acc;
  f.zmax = w->acc + w->q;
  f.drift = w->acc + 2 * static_cast<std::size_t>(w->q);
  f.own = w->acc + 3 * static_cast<std::size_t>(w->q);
  f.since = w->acc + 4 * static_cast<std::size_t>(w->q);
  f.poff = w->acc + 5 * static_cast<std::size_t>(w->q);
  f.pabs = f.poff + w->p;
  f.qsub = f.pabs + w->p;
  f.early = f.qsub + 16 * static_cast<std::size_t>(w->q);
  f.row_est = f.early + w->q;
  f.row_bound = f.row_est + w->q;
  f.sums[1] = f.row_bound + w->q;
  f.row_est_on = false;
  f.work = 0;
  f.poll = poll;
  const int p = f.p, q = f.q;
  // Once off, certification stays off for the rest of the solve: the exact
  // path alone is always right.
  bool certify = all_tame(f.P, p, p) && all_tame(f.Q, q, q) &&
                 all_tame(f.B, p, q);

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
  f.rebuild_gain = 2.0 * (gamma(terms) + gamma(q) + gamma(p) + 4.0 * kUnit);
  f.change_gain = 2.0 * (gamma(terms) + gamma(p) + 4.0 * kUnit);
  f.est_gain = 1.0 + 2.0 * gamma(p + 2.0);
  f.drift_gain = 1.0 + 2.0 * gamma(terms) + 0x1p-48;
  for (int j = 0; j < p; ++j) {
    double top = 0.0, total = 0.0;
    for (int l = 0; l < p; ++l) {
      const double a = std::fabs(f.P[j][l]);
      if (l != j) top = std::fmax(top, a);
      total = total + a;
    }
    f.poff[j] = top;
    f.pabs[j] = total * (1.0 + 2.0 * gamma(p + 1.0));
  }
  for (int k = 0; k < q; ++k) f.drift[k] = 0.0;
  for (int j = 0; j < p; ++j)
    for (int k = 0; k < q; ++k) f.room[j][k] = -kInfinity;

  for (int i = 0; i < p * f.words; ++i) f.bnz[i] = 0;
  for (int i = 0; i < q * f.cwords; ++i) f.cnz[i] = 0;
  for (int k = 0; k < q; ++k) f.counts[k] = 0;
  if (f.qpat != nullptr)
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
        if (f.qpat != nullptr) set_bit(nz_row(f.qpat, f.words, k), m, true);
        ++q_nonzero;
      }
    }
  }
  // Without Q's pattern (q far above p), every term is added.
  f.skip_q_zeros = finite_products && f.qpat != nullptr;
#if KELVORA_WIDE
  f.wide = w->allow_wide && __builtin_cpu_supports("avx2");
#else
  f.wide = false;
#endif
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
    // Rows above j are final for the whole of row j.  Its non-zero
    // coefficients always take the exact path, so their share of the sums
    // over those rows is run at once, side by side, and where it pays
    // together with the next row's non-zero coefficients (row j + 1 does
    // not change before its turn), which then need only row j added.
    // Two lists and sums take turns: the current row's, and the next's.
    int mine = 0;
    bool next_started = false;
    int next_listed = 0;
    for (int j = 0; j < p; ++j) {
      const bool started = next_started;
      if (started) mine ^= 1;
      next_started = false;
      int *ks = f.ks[mine];
      double *acc = f.sums[mine];
      int nk = 0;
      if (started) {
        nk = next_listed;
      } else {
        nk = list_nonzero(&f, j, ks);
      }
      const int listed = nk;
      // The zero coefficients whose margins no longer hold are estimated
      // now, before the row changes.  One that the estimate shows leaving
      // zero takes the exact path, so it joins the shared sums; one shown
      // to stay zero needs no second estimate: the row's own changes keep
      // it current.  early[k] is that
      // estimate's first bound on |C - s|, or -1 for none; row_est and
      // row_bound the estimate and its bound as they stand.
      double *early = f.early;
      for (int k = 0; k < q; ++k) early[k] = -1.0;
      for (int k = 0; k < q; ++k) f.own[k] = f.since[k] = 0.0;
      f.row_est_on = false;
      if (certify) {
        for (int k = 0; k < q; ++k) {
          f.row_est[k] = f.row_bound[k] = 0.0;
          if (f.B[j][k] != 0.0 || room_holds(&f, j, k) ||
              exact_is_cheap(&f, k))
            continue;
          f.row_est[k] = estimate(&f, j, k);
          f.row_bound[k] = estimate_bound(&f, j, k);
          early[k] = needed(f.C[j][k], f.row_est[k], f.row_bound[k]);
          charge(&f, p);
          f.row_est_on = true;
          if (early[k] > f.L[j][k]) ks[nk++] = k;
        }
      }
      // Whether coefficient k was estimated to leave zero.  (A negative
      // weight is below every early[k], the -1 of none included.)
      auto leaving = [&](int k) {
        return early[k] >= 0.0 && early[k] > f.L[j][k];
      };
      // Where Q is mostly zero, a coefficient's own sum is short and sharing
      // across the row would add the skipped terms back.
      const bool batch = nk >= 1 && (f.q_dense || !f.skip_q_zeros);
      if (batch) {
        charge(&f, static_cast<long long>(j) * nk);
        // A started row's listed coefficients hold rows 0 .. j-2 already;
        // the rest start afresh.
        const int first_fresh = started ? listed : 0;
        const Chains fresh{j, ks + first_fresh, nk - first_fresh, acc};
        for (int i = 0; i < fresh.n; ++i) acc[fresh.ks[i]] = 0.0;
        if (started) {
          run_row_chains(&f, Chains{j, ks, listed, acc}, j - 1, j);
          run_row_chains(&f, fresh, 0, j);
        } else if (j + 1 < p && nk <= kGroup) {
          int *next_ks = f.ks[mine ^ 1];
          double *next_acc = f.sums[mine ^ 1];
          const int nn = list_nonzero(&f, j + 1, next_ks);
          if (nn > 0 && nn <= kGroup) {
            for (int i = 0; i < nn; ++i) next_acc[next_ks[i]] = 0.0;
            run_chains(&f, fresh, Chains{j + 1, next_ks, nn, next_acc}, 0, j);
            charge(&f, static_cast<long long>(j) * nn);
            next_started = true;
            next_listed = nn;
          } else {
            run_row_chains(&f, fresh, 0, j);
          }
        } else {
          run_row_chains(&f, fresh, 0, j);
        }
      }
      const double pjj = f.P[j][j];
      for (int k = 0; k < q; ++k) {
        const double old = f.B[j][k];
        if (certify && old == 0.0) {
          // A -0.0 start leaves as +0.0, as it would literally.
          if (room_holds(&f, j, k)) {
            f.B[j][k] = 0.0;
            charge(&f, 1);
            continue;
          }
          // An estimate costs about p; where the exact sum costs less
          // (few terms reach column k), it is simply computed.
          if (!leaving(k) && (early[k] >= 0.0 || !exact_is_cheap(&f, k))) {
            double need;
            if (early[k] >= 0.0) {
              need = needed(f.C[j][k], f.row_est[k], f.row_bound[k]);
            } else {
              need = needed(f.C[j][k], estimate(&f, j, k),
                            estimate_bound(&f, j, k));
              charge(&f, p);
            }
            if (need <= f.L[j][k]) {
              take_room(&f, j, k, need);
              f.B[j][k] = 0.0;
              continue;
            }
          }
        }

        // The batched share is there for the coefficients that were
        // non-zero when the row began and for those estimated to leave zero.
        const bool from_above = batch && (old != 0.0 || leaving(k));
        const double s = from_above ? sum_rows(&f, j, k, j, acc[k])
                                    : sum_rows(&f, j, k, 0, 0.0);
        charge(&f, p + static_cast<long long>(nk) * p);

        const double t = f.Q[k][k] * pjj;
        const double updated = soft_update(f.C[j][k], s, t, old, f.L[j][k]);
        f.B[j][k] = updated;
        // s is the literal sum itself, so its distance from the next one is
        // the estimate's bound twice over (its own error and, for the
        // terms as they stand, the next sum's), plus the drift until then.
        if (certify && updated == 0.0) {
          const double bound = estimate_bound(&f, j, k);
          take_room(&f, j, k, needed(f.C[j][k], s, 2.0 * bound));
        }
        const double diff = old - updated;
        change = change + std::fabs(diff);
        if (diff != 0.0) {
          if ((old != 0.0) != (updated != 0.0)) mark(&f, j, k, updated != 0.0);
          if (!(std::fabs(updated) <= kFiniteProducts)) f.skip_q_zeros = false;
          if (certify && !tame(updated)) certify = false;
          if (certify) record_change(&f, j, k, old, updated);
        }
      }
      if (certify) close_row(&f, j);
    }
  }
  return sweeps;
}

}  // namespace kelvora
