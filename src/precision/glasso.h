// The graphical lasso: a sparse precision matrix Omega from a covariance S,
// minimising
//
//   f(Omega) = tr(S Omega) - log det Omega + sum_jk rho_jk |Omega_jk|
//
// over positive definite Omega, by block coordinate descent on its dual,
//
//   max log det W + q  over positive definite W with |W_jk - S_jk| <= rho_jk,
//
// one column of W at a time, each column a lasso whose Gram matrix is the
// rest of W.  No R header: the R entry, the native tests and a future joint
// estimate of regression and precision drive it alike, the last with warm
// starts from native code (a Precision holds everything a fit leaves, and
// the next fit starts from it).
//
// Every operation is rounded on its own, in the order written here.  In
// what follows q is the order of S, all matrices are column-major q x q,
// B holds one lasso coefficient vector per column (B_jj = 0), and d_k =
// sqrt(W_kk).
//
// A fit first sets W_jj = S_jj + rho_jj.  A sweep then takes j = 0, ...,
// q - 1 in turn:
//   v = 0; v = v + W[, k] * B_kj for each k != j with B_kj != 0, k
//     increasing (v_l = v_l + W_lk * B_kj, lane by lane); then inner
//     passes, each taking k = 0, ..., q - 1, k != j:
//       b = B_kj; a = W_kk * b; g = v_k - a; r = S_kj - g;
//       t = |r| - rho_kj;  b' = (r < 0 ? -t : t) / W_kk if t > 0, else 0;
//       if b' != b: e = b' - b; v = v + W[, k] * e; B_kj = b';
//         m = max(m, |e| * d_k), m = 0 at the start of the pass;
//     until m <= inner_tol * d_j after a pass, or kMaxInner passes;
//   then W_kj = W_jk = v_k for k != j, and
//   c_j = max over k != j of (|v_k - W_kj| * s_k) * s_j with s_k = 1 / d_k
//   (W before the update), c = max of c_j over the sweep: the largest
//   change of W in correlation units.
// After a sweep with c <= sqrt(tol) (the first such sweep, and every one
// after it), the duality gap is computed:
//   Omega: u = 0; u = u + W_kj * B_kj for k != j with B_kj != 0, k
//     increasing; h = W_jj - u; Omega_jj = 1 / h; Omega_kj = -(B_kj *
//     Omega_jj) where B_kj != 0, else 0.  Then Omega_jk = Omega_kj =
//     (Omega_jk + Omega_kj) * 0.5 for j < k.
//   primal = (s_S + s_rho) - log det Omega, the objective f, where s_S =
//     0; s_S = s_S + S_jk * Omega_jk and s_rho = 0; s_rho = s_rho + rho_jk
//     * |Omega_jk|, each over the non-zero Omega_jk, k outer and j inner,
//     increasing;
//   the dual point V: V_jj = W_jj, and V_jk = W_jk raised to S_jk - rho_jk
//     if below it, then lowered to S_jk + rho_jk if above it: inside the
//     box by construction;
//   gap = primal - (log det V + q), with both log determinants from
//     dense.h's Cholesky factor, Omega's taken with its rows and columns
//     in dense.h's minimum degree order of its pattern (so that a sparse
//     Omega is cheap to factor); +inf when either factor fails.
// The fit has converged when gap <= tol * q.  q is what tr(S Omega) +
// sum rho |Omega| equals at the optimum, and the gap is unchanged when S
// and rho are scaled together, so the test is free of the data's scale.
// A fit also ends, not converged, after max_sweeps sweeps, or after a
// sweep that changed nothing (c == 0) without meeting the test: the next
// sweep would repeat it bit for bit.  The gap then reported is computed
// on the final state.
//
// The gap is computed in floating point: with a factor's rounding it is
// exact to within about q^2 times the unit roundoff (relative to the sizes
// of the log determinants), and may come out a little below zero.
#ifndef KELVORA_PRECISION_GLASSO_H
#define KELVORA_PRECISION_GLASSO_H

#include <cstdint>

#include "lasso/solver.h"

namespace kelvora {

// Inner passes per column and sweep, at most: a bound that a well-posed
// problem does not reach, against a column whose lasso does not settle.
constexpr int kMaxInner = 10000;

// The state a fit leaves and the next one starts from.  W, B and Omega are
// q x q; the rest is scratch.
struct Precision {
  int q = 0;
  double *W = nullptr;      // the covariance estimate, the dual iterate
  double *B = nullptr;      // column j: the lasso coefficients of column j
  double *Omega = nullptr;  // the precision estimate of the last gap; unset
                            // until a fit has run
  double *V = nullptr;      // scratch: the dual point
  double *L = nullptr;      // scratch: a Cholesky factor
  double *v = nullptr;      // q: the running W B[, j]
  double *d = nullptr;      // q: sqrt(W_kk)
  double *s = nullptr;      // q: 1 / d_k
  int *order = nullptr;     // q: scratch of the minimum degree order
  int *degree = nullptr;    // q
  std::uint64_t *pattern = nullptr;  // q rows of ceil(q / 64) words
  bool allow_wide = true;   // 256-bit kernels where the CPU has them
  void *block = nullptr;    // the one allocation behind all of it
};

struct PrecisionSettings {
  double tol = 1e-10;
  long long max_sweeps = 10000;
  // Ends a column's inner passes; its default follows tol (see
  // precision_inner_tol()).
  double inner_tol = -1.0;
};

struct PrecisionOutcome {
  long long sweeps = 0;
  long long inner = 0;  // inner passes, over all columns and sweeps
  int gaps = 0;         // gap computations
  bool converged = false;
  double gap = 0.0;
  double primal = 0.0;  // f(Omega)
};

// inner_tol = min(sqrt(tol) / 10, 100 tol): a column's lasso settled well
// within the change that starts the gap computations, and, for a tight
// tol, close enough that the sweeps meet the gap at the first test rather
// than creep up on it (which costs a gap per sweep).
double precision_inner_tol(double tol);

// All storage in one block, or none: false means nothing is held (q below
// 1 or too large to address, or no memory): 5 q^2 + 4 q doubles, and q
// rows of ceil(q / 64) 64-bit words.
bool precision_make(Precision *p, int q);
void precision_release(Precision *p);

// Starts from W = S (its diagonal is set by the fit) and B = 0.
void precision_start_cold(Precision *p, const double *S);
// Starts from a covariance estimate W0 and a precision estimate Omega0 of
// an earlier fit: W = W0, B_kj = -(Omega0_kj / Omega0_jj) (0 where
// Omega0_kj is 0).  Omega0's diagonal must be positive.
void precision_start_from(Precision *p, const double *W0,
                          const double *Omega0);

// One fit at penalty rho (q x q, symmetric, non-negative, +inf allowed off
// the diagonal to hold an entry at zero), from the state p holds.  The
// fast form, with the bits, sweeps and outcome of precision_fit_literal().
PrecisionOutcome precision_fit(Precision *p, const double *S,
                               const double *rho,
                               const PrecisionSettings &s, Poll poll);
// The plain transcription of the above, the reference the tests hold the
// fast form to.
PrecisionOutcome precision_fit_literal(Precision *p, const double *S,
                                       const double *rho,
                                       const PrecisionSettings &s);

}  // namespace kelvora

#endif
