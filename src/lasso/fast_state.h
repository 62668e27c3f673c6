// What the three parts of the fast solver share: the state of one solve,
// and the few helpers that every part uses.  The parts are
//
//   exact_sums   the literal sums, made cheaper: bitmaps of B's non-zero
//                entries, and the chains of several sums run side by side
//                (with a twin for CPUs with 256-bit vectors);
//   certify      zeros proved to stay zero without their sums: the estimate
//                of B Q, the bounds on its error, the margins kept between
//                sweeps, and the rebuild;
//   fast_solver  the sweep driver: set-up, the stopping test, the order in
//                which a row's sums are formed, and the coefficient update.
//
// None of it includes an R header.
#ifndef KELVORA_FAST_STATE_H
#define KELVORA_FAST_STATE_H

#include <cstddef>
#include <cstdint>

#include "common/lanes.h"
#include "lasso/solver.h"

namespace kelvora {

// The most chains of each of two rows that the shared sums run together; a
// row's own chains alone go twice as many at a time.  The scratch's copy of
// Q's columns (Scratch::qsub) is sized from it.
constexpr int kGroup = 8;

// While both factors are at most this in magnitude, B[l][m] * P[j][l] is
// finite.
constexpr double kFiniteProducts = 0x1p500;

// The state of one solve: the problem's matrices, the workspace's scratch
// (see Scratch in solver.h for what each array holds), and what the parts
// decide and count as it runs.
//
// Certification's part: BQ estimates B Q.  zmax[k]
// bounds, for every row l and per unit of |P[j][l]|, what row l contributes
// to the distance between an estimate of element (j, k) of P B Q and the
// literal sum: the chain's error on its terms, BQ's own error, and the
// rounding of the estimate.  drift[k] is a running upper bound on the sum of
// |change| * |Q[m][k]| over every change of a coefficient B[l][m], and
// own[k] the same over the changes of the current row's pass so far.
// margin[j][k] holds a zero coefficient's margin, plus poff[j] * drift[k] as
// it stood when the margin was taken (-inf for none), less |P[j][j]| times
// the own-row changes since then up to the end of row j's last pass;
// since[k] is own[k] when the current row took the margin of its
// coefficient k (0 if it did not).  poff[j] is the largest |P[j][l]| with
// l != j, and pabs[j] bounds sum_l |P[j][l]| from above.
struct Fast : Scratch {
  int p = 0, q = 0;
  double **P = nullptr, **C = nullptr, **Q = nullptr, **L = nullptr,
         **B = nullptr;
  bool row_est_on = false;  // row_est and row_bound are being kept
  // While every B[l][m] * P[j][l] is finite, a term whose Q[m][k] is zero
  // is a zero, and a sum that starts at +0.0 is left unchanged by adding
  // one: such terms are skipped.  Off for good once that is not certain.
  bool skip_q_zeros = false;
  bool q_dense = false;  // most of Q non-zero: sharing across a row pays
  bool q_diagonal = false;  // Q diagonal and q > 1: a row's sums are apart
  bool wide = false;     // the shared sums use 256-bit vectors
  // Certification in use.  Once off, it stays off for the rest of the
  // solve: the exact path alone is always right.
  bool certify = false;
  double rebuild_gain = 0;  // zmax per unit of |B| |Q| after a rebuild
  double change_gain = 0;   // zmax per unit of (|new| + |delta|) |Q|, a change
  double est_gain = 0;      // an estimate's bound per unit of pabs[j] zmax[k]
  double drift_gain = 0;    // margin used per unit of moved sum
  Pacer pace;
  int live_count = 0;  // the rows listed in live
  // With one column, each non-zero row's sum over the rows above it is
  // carried along the sweep in ahead (see carry_ahead() in fast_solver.cpp).
  bool carry = false;
};

// Every part charges the work it does, where it does it (see Pacer).
inline void charge(Fast *f, long long terms) { f->pace.charge(terms); }

inline int lowest_bit(std::uint64_t x) { return __builtin_ctzll(x); }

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

// Row l of B.  Its rows lie end to end in one block (make_mat), so a sum
// over B's scattered non-zero rows finds each without loading its pointer.
KELVORA_INLINE const double *b_row(const Fast *f, int l) {
  return f->B[0] + static_cast<std::size_t>(l) * f->q;
}

// The words of row l of B's bitmap.  With one column, a row that holds a
// non-zero holds it in column 0: its word is known without a load.
KELVORA_INLINE std::uint64_t b_word(const Fast *f, int l, int word) {
  return f->q == 1 ? 1 : nz_row(f->bnz, f->row_words, l)[word];
}

// Adds row j to the list of rows holding a non-zero, or takes it off, in
// its place.  The sums walk that list: a flat walk, where one over the
// bitmap's words mispredicted a branch about once a term on a sparse B.
void relist(Fast *f, int j, bool holds);

// Records that B[j][k] is now non-zero (or zero) in both bitmaps and the
// column's count.
inline void mark(Fast *f, int j, int k, bool nonzero) {
  std::uint64_t *row = nz_row(f->bnz, f->row_words, j);
  set_bit(row, k, nonzero);
  set_bit(nz_row(f->cnz, f->col_words, k), j, nonzero);
  f->counts[k] += nonzero ? 1 : -1;
  bool any = nonzero;
  for (int word = 0; word < f->row_words && !any; ++word)
    if (row[word] != 0) any = true;
  const bool was = ((f->rnz[j >> 6] >> (j & 63)) & 1) != 0;
  set_bit(f->rnz, j, any);
  if (any != was) relist(f, j, any);
}

// The first entry of live at or past row `from`.
KELVORA_INLINE int live_from(const Fast *f, int from) {
  int lo = 0, hi = f->live_count;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (f->live[mid] < from)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The columns m whose terms can change the sum of a coefficient in column
// k: those with Q[m][k] non-zero, or all of them.
inline const std::uint64_t *terms_mask(const Fast *f, int k) {
  return f->skip_q_zeros ? nz_row(f->qpat, f->row_words, k) : f->ones;
}

// Carves the fast solver's scratch for a p x q problem; false, holding
// nothing, when memory runs out.  Called by workspace_make() once p and q are
// known to be within make_mat's limits.
bool scratch_make(Scratch *s, int p, int q);
void scratch_release(Scratch *s);

}  // namespace kelvora

#endif
