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
// A fit first makes its start feasible.  The dual's box shrinks as rho
// falls, and a W from a larger rho lies outside it: a column's lasso then
// can leave W indefinite, and the lassos after it diverge.  So the start's
// off-diagonal is drawn towards S until it is inside the box, which keeps
// it positive definite whenever S is positive semi-definite (W_t = t W +
// (1 - t) S):
//   t = 1; over the j != k with 0 < rho_jk < inf, a = W_jk - S_jk and D =
//     |a|, and over the j with rho_jj > 0, D = W_jj - S_jj (k outer, j
//     inner, increasing): where D > rho_jk, u = rho_jk / D, and t = u if
//     u < t;
//   if t < 1: W_jk = S_jk + t * a for every j != k.
// A cold start (W = S) and a start inside the box have t = 1 and are left
// as they are; an entry held at S_jk (rho_jk = 0) or free (inf) asks
// nothing.  Then W_jj = S_jj + rho_jj.
//
// A sweep takes j = 0, ..., q - 1 in turn, each column a lasso from
// B[, j], alternating between passes over its active set A (the k != j
// with B_kj != 0, increasing) and passes over the rest:
//   the step at k: b = B_kj; a = W_kk * b; g = v_k - a; r = S_kj - g;
//     t = |r| - rho_kj;  b' = (r < 0 ? -t : t) / W_kk if t > 0, else 0;
//     if b' != b: e = b' - b, B_kj = b', m = max(m, |e| * d_k), and the
//     running v is updated as the pass says;
//   active passes, when A is not empty (first of all, if it is not
//     empty at the start): u_i = 0; u_i = u_i + W_(A_i)(A_l) * B_(A_l)j
//     for l increasing, the first time, and u_i = v_(A_i) after a full
//     pass; then passes of m = 0 and the step at each A_i in turn from
//     g = u_i, an update being u_i = u_i + W_(A_i)k * e for every i, until
//     m <= stop = column_tol * d_j (or the pass limit); then v = 0; v = v
//     + W[, k] * B_kj for each k in A with B_kj != 0, increasing, over all
//     q entries, and v_(A_i) = u_i;
//   a full pass: m = 0, the step at each k != j with B_kj == 0 (increasing:
//     whether it enters), an update being v = v + W[, k] * e over all q
//     entries; then A = the k != j with B_kj != 0.  The column is done
//     when m <= stop after a full pass, or after kMaxInner passes of both
//     kinds (v then made whole as above); else the active passes start
//     again.
// column_tol is the sweep's inner tolerance: max(inner_tol, kInnerRatio
// times the previous sweep's c, 1 before the first), so that the columns'
// lassos are solved only as finely as W is settled (more finely being
// wasted on a W still moving), and to inner_tol once it has settled.
// m is a maximum that keeps a NaN: m = size when size > m or size is a
// NaN.  Then W_kj = W_jk = v_k for k != j, and
//   c_j = max over k != j of (|v_k - W_kj| * s_k) * s_j with s_k = 1 / d_k
//   (W before the update), c = max of c_j over the sweep: the largest
//   change of W in correlation units, a NaN kept as in m;
//   h_j = W_jj - u, u = 0; u = u + W_kj * B_kj for k != j with B_kj != 0,
//   k increasing: the Schur complement of W_jj, which is positive exactly
//   when the new W is positive definite (the rest of it being so).
// A column whose m or c_j is a NaN or infinite, or whose h_j is not
// positive, has diverged: the fit then restarts once from the safe start
// below (a restart, counted in the outcome), and fails, not converged,
// if it diverges again.
//
// The safe start: eps = 1; for every j != k with rho_jk > 0 and S_jk !=
// 0, u = rho_jk / |S_jk| and eps = u if u < eps (k outer, j inner); a = 1
// - eps; W_jk = S_jk * a where rho_jk > 0, S_jk where rho_jk = 0; W_jj =
// S_jj + rho_jj; B = 0.  It is inside the box, and it is positive definite
// when S is positive semi-definite and eps > 0: (1 - eps) S + eps
// diag(S) with the diagonal penalty added.  At eps = 1 it is diagonal.
//
// The duality gap is computed after the first sweep with c <= sqrt(tol),
// and from then on after a sweep with c <= next, or after kGapQuiet
// sweeps without one: after a gap g at change c that does not meet the
// test, next = c * sqrt(target / g) (target = tol * q), a guess halfway,
// in logarithms, to where g would meet it as it falls with c; or +inf
// (the next sweep) when g is infinite, a NaN or below -target.  The gap:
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
// The fit has converged when -tol * q <= gap <= tol * q (a NaN meets
// neither).  q is what tr(S Omega) + sum rho |Omega| equals at the
// optimum, and the gap is unchanged when S and rho are scaled together,
// so the test is free of the data's scale; a gap below -tol * q is
// rounding larger than the tolerance, and certifies nothing.  A fit also
// ends, not converged, after max_sweeps sweeps, or after a sweep that
// changed nothing (c == 0) without meeting the test: the next sweep would
// repeat it bit for bit.  The gap then reported is computed on the final
// state.
//
// The gap is computed in floating point: with a factor's rounding it is
// exact to within about q^2 times the unit roundoff (relative to the sizes
// of the log determinants), and may come out a little below zero.
#ifndef KELVORA_PRECISION_GLASSO_H
#define KELVORA_PRECISION_GLASSO_H

#include <cstdint>

#include "common/poll.h"

namespace kelvora {

// Inner passes per column and sweep, at most: a bound that a well-posed
// problem does not reach, against a column whose lasso does not settle.
constexpr int kMaxInner = 10000;
// The sweep's inner tolerance over the previous sweep's largest change.
constexpr double kInnerRatio = 1e-3;
// Sweeps without a gap at most, once the gaps have started.
constexpr int kGapQuiet = 4;

// The state a fit leaves and the next one starts from.  W, B and Omega are
// q x q; the rest is scratch.
struct Precision {
  int q = 0;
  double *W = nullptr;      // the covariance estimate, the dual iterate
  double *B = nullptr;      // column j: the lasso coefficients of column j
  double *Omega = nullptr;  // the precision estimate of the last gap; unset
                            // until a fit has run
  double *V = nullptr;      // scratch: the dual point
  double *L = nullptr;      // scratch: a Cholesky factor, and during a
                            // column's lasso W on its active set, packed
  double *v = nullptr;      // q: the running W B[, j]
  double *d = nullptr;      // q: sqrt(W_kk)
  double *s = nullptr;      // q: 1 / d_k
  double *u = nullptr;      // q: v on the active set, during active passes
  int *active = nullptr;    // q: the active set of the column at hand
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
  int restarts = 0;     // restarts from the safe start after a divergence
  bool diverged = false;  // diverged again after the restart
  bool converged = false;
  double gap = 0.0;
  double primal = 0.0;  // f(Omega)
};

// inner_tol = min(sqrt(tol) / 10, tol): a column's lasso settled well
// within the change that starts the gap computations, and, for a tight
// tol, as finely as the gap asks of each column, so that the sweeps meet
// the gap soon after the first test rather than creep up on it, the gap
// held up by the columns' own error.
double precision_inner_tol(double tol);

// All storage in one block, or none: false means nothing is held (q below
// 1 or too large to address, or no memory): 5 q^2 + 6 q doubles, and q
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

// The safe start of the header at penalty rho, in W and B, whatever p held.
void precision_start_safe(Precision *p, const double *S, const double *rho);
// Whether the safe start at rho is positive definite (its Cholesky factor,
// dense.h's, succeeds): when it is not, S is indefinite or singular at a
// penalty too small to make up for it, and no fit at rho is attempted.
// Leaves the safe start in p, which a fit may start from, or be
// restarted as the caller likes.
bool precision_safe_start_definite(Precision *p, const double *S,
                                   const double *rho, Pacer *pace);

// One fit at penalty rho (q x q, symmetric, non-negative, +inf allowed off
// the diagonal to hold an entry at zero), from the state p holds.  The
// fast form, with the bits, sweeps and outcome of the plain form the native
// tests keep (tests/native/literal_precision.h).
PrecisionOutcome precision_fit(Precision *p, const double *S,
                               const double *rho,
                               const PrecisionSettings &s, Poll poll);
}  // namespace kelvora

#endif
