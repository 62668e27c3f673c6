// The coordinate-descent core.  It includes no R header, so the native tests
// and benchmarks drive it without an R session; the R entry in blasso.cpp
// supplies the interrupt poll.
#ifndef KELVORA_SOLVER_H
#define KELVORA_SOLVER_H

#include <cmath>
#include <cstdint>

namespace kelvora {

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

  // Fast solver only.  est is a running estimate of B Q and bound holds the
  // margins by which zero coefficients are known to stay zero.  One block
  // of bits holds, in turn: coef_nz, a row-major bitmap of the non-zero
  // entries of B (words_per_row 64-bit words a row); coef_nz_col, the same
  // by column (words_per_col words for each of the q columns);
  // all_columns, words_per_row words with the first q bits set; and, unless
  // q > 32 p, col_pattern: for each column k of Q the rows m where Q[m][k]
  // is non-zero (words_per_row words each; null when not kept).
  // acc holds nine rows of q sums and bounds, two of p and sixteen columns
  // of Q; columns holds two lists of up to q column numbers, and
  // column_counts counts the non-zero entries of each column of B.
  double **est = nullptr;
  double **bound = nullptr;
  std::uint64_t *coef_nz = nullptr;
  std::uint64_t *coef_nz_col = nullptr;
  std::uint64_t *col_pattern = nullptr;
  std::uint64_t *all_columns = nullptr;
  double *acc = nullptr;
  int *columns = nullptr;
  int *column_counts = nullptr;
  int words_per_row = 0;
  int words_per_col = 0;
  // Whether the fast solver may use the wider vectors of the CPU it runs on
  // (the bits are the same either way); the tests turn it off to cover the
  // other path too.
  bool allow_wide = true;
};

// Obtains all working storage or none of it: false means nothing is held.
bool workspace_make(Workspace *w, int p, int q);
// Releases whatever is held; safe to call twice.
void workspace_release(Workspace *w);

// Copies the column-major inputs in.  The start is zeros unless warm is
// exactly 1, in which case it is start's values.
void workspace_fill(Workspace *w, const double *row_mat, const double *lin_mat,
                    const double *col_mat, const double *lambda,
                    const double *start, int warm);
// Writes B out column-major, all p * q entries.
void workspace_store(const Workspace *w, double *coef);

// Called every so often during a solve: after about `every` terms of work.
// The R entry checks for interrupts here, which may leave the solve by a
// long jump, so the solvers hold nothing that needs a destructor.
// Terms of work between two polls by default: a few milliseconds of summing.
constexpr long long kPollWork = 1LL << 23;

struct Poll {
  void (*fn)(void *ctx) = nullptr;
  void *ctx = nullptr;
  long long every = kPollWork;
};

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

// The plain transcription of the algorithm, kept as the reference that any
// faster form must match bit for bit.  Returns the number of sweeps run.
long long solve_literal(Workspace *w, double tol, int min_sweeps, Poll poll);

// The solver that the R entry runs: the same bits and the same number of
// sweeps as solve_literal(), faster.  Falls back to solve_literal() on input
// it cannot vouch for (anything non-finite, or a diagonal product t that is
// not positive and finite).
long long solve(Workspace *w, double tol, int min_sweeps, Poll poll);

}  // namespace kelvora

#endif
