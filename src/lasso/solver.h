// The coordinate-descent core of blasso().  It includes no R header, so the
// native tests and benchmarks drive it without an R session; its R entries
// (r/blasso.cpp, r/solve_entry.cpp) pass the interrupt poll of r/poll.h.
#ifndef KELVORA_SOLVER_H
#define KELVORA_SOLVER_H

#include <climits>
#include <cmath>
#include <cstdint>

#include "common/poll.h"

namespace kelvora {

// The fast solver's scratch, one typed layout carved by scratch_make() (in
// fast_solver.cpp) for a p x q problem.  Bitmaps are rows of 64-bit words:
// row_words = ceil(q / 64) words for a row of B's columns, col_words =
// ceil(p / 64) for a column of B's rows.
struct Scratch {
  double **BQ = nullptr;    // p x q, a running estimate of B Q
  double **margin = nullptr;  // p x q, the margins of zero coefficients
  int row_words = 0;
  int col_words = 0;
  std::uint64_t *bnz = nullptr;   // B's non-zero entries, row by row
  std::uint64_t *cnz = nullptr;   // the same, column by column
  std::uint64_t *rnz = nullptr;   // col_words: the rows holding a non-zero
  int *live = nullptr;            // p: the same rows, increasing
  // col_words: the rows of BQ that may hold a non-zero; the others are
  // zeros.  Every bit is set while BQ is not yet written.
  std::uint64_t *bq_rows = nullptr;
  std::uint64_t *ones = nullptr;  // one row of words, the first q bits set
  // For each column k of Q, the rows m where Q[m][k] is non-zero; kept
  // only while q <= 32 p (null otherwise), so that it stays well within
  // p * q.
  std::uint64_t *qpat = nullptr;
  // q: for each column k of Q, the row m of its one non-zero entry where it
  // has only one (as every column of a diagonal Q has), else negative.
  int *sole = nullptr;
  int *counts = nullptr;  // q: the non-zero entries of each column of B
  // Two lists of up to q column numbers, and two rows of q partial sums:
  // the current row's and the next's.
  int *ks[2] = {nullptr, nullptr};
  double *sums[2] = {nullptr, nullptr};
  // q each: bounds and running totals of the certification.
  double *zmax = nullptr, *drift = nullptr, *own = nullptr, *since = nullptr;
  // q each: the row's early estimates, and as they stand with their bounds.
  double *early = nullptr, *row_est = nullptr, *row_bound = nullptr;
  double *poff = nullptr, *pabs = nullptr;  // p each: bounds on rows of P
  double *ahead = nullptr;  // p: with one column, rows' sums begun early
  // col_words x q: for each block of 64 rows and column k, a drift[k] up to
  // which every margin of the block's column k holds before its row's pass;
  // and col_words flags, set where that is to be worked out afresh.
  double *quiet = nullptr;
  std::uint64_t *quiet_stale = nullptr;
  // q each: a row's sums where Q is diagonal, and Q's diagonal.
  double *lanes = nullptr, *qdiag = nullptr;
  double *qsub = nullptr;  // q rows of up to 2 kGroup columns of Q
};

// Working copies of one problem, as row-pointer matrices: P is p x p, Q is
// q x q, and lambda, C (lin) and B (coef) are p x q.  The fast solver's
// scratch is obtained with them, so that nothing is allocated while sweeping.
struct Workspace {
  int p = 0;
  int q = 0;
  double **lambda = nullptr;
  double **row = nullptr;
  double **lin = nullptr;
  double **col = nullptr;
  double **coef = nullptr;
  Scratch scratch;
  // Whether the fast solver may use the wider vectors of the CPU it runs on
  // (the bits are the same either way); the tests turn it off to cover the
  // other path too.
  bool allow_wide = true;
};

// Obtains all working storage or none of it: false means nothing is held.
bool workspace_make(Workspace *w, int p, int q);
// Releases whatever is held; safe to call twice.
void workspace_release(Workspace *w);

// Copies the column-major inputs in; a null one leaves zeros (so that a
// caller may write P's rows itself).  The start is zeros unless warm is
// exactly 1, in which case it is start's values.
void workspace_fill(Workspace *w, const double *row_mat, const double *lin_mat,
                    const double *col_mat, const double *lambda,
                    const double *start, int warm, Poll poll = Poll());
// Writes B out column-major, all p * q entries.
void workspace_store(const Workspace *w, double *coef, Poll poll = Poll());

// One coordinate's update from its sum s and t = Q[k][k] * P[j][j]: the
// soft-thresholded step, one rounding per operation in this order.  Both
// solvers call it, so their updates cannot drift apart.
inline double soft_update(double c, double s, double t, double old,
                          double lambda) {
  const double resid = c - s;
  const double step = resid / t;
  const double u = step + old;
  const double shrink = lambda / t;
  const double v = std::fabs(u) - shrink;
  // !(v > 0) rather than v <= 0, so that a NaN v yields +0.0.
  if (v > 0.0) {
    if (u < 0.0) return -v;
    if (u > 0.0) return v;
  }
  return 0.0;
}

// What a solve did: the sweeps it ran, and whether the stopping test ended
// it (converged) or the bound on sweeps did.  A solve that the stopping test
// ends exactly at the bound has converged.
struct Outcome {
  long long sweeps = 0;
  bool converged = false;
};

// A bound that no solve reaches: the stopping test alone ends the solve.
constexpr long long kNoSweepBound = LLONG_MAX;

// Both solvers run the stopping test before every sweep, the first
// included: a sweep runs while the last sweep's change is above tol (the
// change starts at 1 + tol) or fewer than min_sweeps have run.  When the
// test asks for a sweep and max_sweeps have already run, the solve stops
// there instead, with converged false: B is then as it stands after exactly
// max_sweeps full sweeps, the same bits as an unbounded solve has at that
// point.  A sweep depends on B alone, so a later solve started warm from
// that B, with min_sweeps less the sweeps already run, goes on as the
// unbounded solve would have, provided 1 + tol > tol (as for every finite
// tol below 2^53 in magnitude): otherwise its first test cannot stand in
// for the last change, which the bound discarded.  A max_sweeps of 0 or
// less runs no sweep.
// A poll that leaves by a long jump returns no outcome, and B is then
// part-way through a sweep.  The R entry passes kNoSweepBound.

// The plain transcription of the algorithm, kept as the reference that any
// faster form must match bit for bit.
Outcome solve_literal(Workspace *w, double tol, int min_sweeps,
                      long long max_sweeps, Poll poll);

// The solver that the R entry runs: the same bits, sweeps and outcome as
// solve_literal(), faster.  Falls back to solve_literal() on input it cannot
// vouch for (anything non-finite other than a weight of +inf, which holds
// its coefficient at +0.0, or a diagonal product t that is not positive and
// finite).
Outcome solve(Workspace *w, double tol, int min_sweeps, long long max_sweeps,
              Poll poll);

}  // namespace kelvora

#endif
