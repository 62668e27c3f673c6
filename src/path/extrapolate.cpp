#include "common/exact_fp.h"

// Coordinate descent converges linearly, and on correlated data slowly; the
// error of successive iterates then lies mostly along a few directions,
// which a combination of the last few iterates cancels (Anderson
// extrapolation).  After each sweep the fit is recorded: the working set's
// coefficients and the state the sweeps keep (the gradients, for one
// response in covariance mode; S = P B for a coupled subproblem in covariance
// mode; the residuals in residual mode, and with x sparse the q sums S after
// them, path/sparse.h), the last kAnderson + 1 of them held.
// Counting the sweeps since the history was last emptied or tried, a sweep
// tries once the count exceeds kAnderson with kAnderson + 1 held, and the
// count starts again at each try: the first try after a fresh start comes
// at the (kAnderson + 1)-th sweep, and the next kAnderson + 1 sweeps after
// it, whether it was taken or not.  A try:
//   U_k = S_k - S_(k-1), k = 1..K, for the snapshots S_0..S_K of the working
//   set's coefficients (oldest first, in joining order, columns within a
//   position); M_kl = dot16(U_k, U_l);  M z = 1 by Cholesky: for a, then b <=
//   a, s = M_ab, then s = s - L_ac L_bc for c = 0, 1, ..., b - 1 in turn; L_ab
//   = s / L_bb for b < a, and L_aa = sqrt(s), giving up unless s exceeds 1e-12
//   times the largest M_kk (the largest from 0.0); then z_a = (1 - L_ac z_c
//   for c < a in turn) / L_aa, a increasing, and z_a = (z_a - L_ca z_c for c
//   > a in turn) / L_aa, a decreasing, each subtraction in turn as for s;
//   giving up when sum from 0.0 over k of z_k is not finite or is 0, else
//   c_k = z_k / that sum;
//   B~ = sum from 0.0 over k = 1..K of c_k S_k, entry by entry (each term
//   S_k c_k), and the state likewise from theirs, which is what it is at B~
//   since each is affine in B and the c_k sum to 1;
//   giving up when a coefficient of B~ lies outside its bounds.
// B~ replaces the fit and its state when objective_change() below is
// negative.  The
// history starts afresh (nothing held, the count of sweeps at zero) when the
// exact fit on the support has moved the fit (support_fit.cpp), when the
// predictor has (penalty.cpp) and when a stalled penalty restarts; after a
// replacement, nothing is held.  A variable that joins the working set
// enters every snapshot held with its coefficients at zero, as they were,
// its state unchanged.
//
// In residual mode, for the lasso without bounds or free coordinates and
// one response, a check also forms a second dual point for the certificate
// (certificate.cpp): the same combination over the last K + 1 snapshots
// held, K = min(held, kAnderson + 1) - 1 and at least kDualSnapshots - 1
// (2), M K x K, of the states alone (the residuals, and with x sparse S
// after them).  It is formed whether or not the sweeps' own try was taken,
// since its residuals make a dual point far nearer the optimum's than the
// fit's own, even where the coefficients' combination raises the
// objective.

#include <cmath>
#include <cstddef>
#include <cstring>

#include "path/engine_state.h"
#include "path/kernels.h"

namespace kelvora {

namespace {

// F(B~) - F(B), formed from the differences so that it keeps its digits
// when both are close to the optimum:
//   covariance: dpen - (sum from 0.0 over the positions' coordinates of D (g +
//   g~)) / 2, with D = B~ - B, as F is quadratic and g - g~ = P D Omega
//   (for a coupled subproblem, whose state is S = P B, g + g~ = (C + C) - (sum
//   from 0.0 over m of (S_jm + S~_jm) Omega_mk));
//   residual: dpen + (sum from 0.0 over k, then m, of Omega_mk dot16(r~_m
//   - r_m, r~_k + r_k)) / (2n) (without Omega, dot16(r~ - r, r~ + r) /
//   (2n));
//   residual with x sparse, r = rho and S its sums: dpen + (sum from 0.0
//   over k, then m, of Omega_mk d_mk) / (2n) (Omega = [1] without Omega),
//   d_mk = sum from 0.0 over i of w_i ((rho~_im - rho_im) (rho~_ik +
//   rho_ik)), then with an intercept d_mk = d_mk - ((S~_m - S_m) (S~_k +
//   S_k)) / n, since the weighted sum of squares of the residuals is sum of
//   w_i rho_i^2 - S^2 / n;
// dpen = sum from 0.0 over the positions' penalised coordinates of dh =
// (shrink |b~| - shrink |b|) + (q~ - q), q = ((ridge W b) b) / 2, the second
// part only where ridge > 0 (shrink = l1 W); the sums over the positions'
// coordinates run in joining order, columns within a position.
// The penalty's part, dpen.
double penalty_change(const PathEngine *e, const Subproblem *sp,
                      const double *coef, const double *coef_x,
                      const Penalty &pen) {
  const int q = sp->q;
  const bool ridge = pen.ridge > 0.0;
  double dpen = 0.0;
  for (int a = 0; a < sp->size; ++a) {
    const int j = sp->set_var[a];
    for (int k = 0; k < q; ++k) {
      const std::size_t at = static_cast<std::size_t>(a) * q + k;
      const double b = coef[at], bx = coef_x[at];
      if (b == bx) continue;
      const double w = weight(e, sp, j, k);
      if (!penalised(w)) continue;
      const double shrink = pen.l1 * w;
      const double hx = shrink * std::fabs(bx);
      const double h0 = shrink * std::fabs(b);
      double dh = hx - h0;
      if (ridge) {
        const double rw = pen.ridge * w;
        const double qx = ((rw * bx) * bx) / 2.0;
        const double q0 = ((rw * b) * b) / 2.0;
        const double dq = qx - q0;
        dh = dh + dq;
      }
      dpen = dpen + dh;
    }
  }
  return dpen;
}

// The smooth part in covariance mode, from the gradients (or S = P B).
double covariance_change(const PathEngine *e, const Subproblem *sp,
                         const double *coef, const double *st,
                         const double *coef_x, const double *st_x) {
  const std::size_t pp = static_cast<std::size_t>(e->p);
  const int q = sp->q;
  double lin = 0.0;
  for (int a = 0; a < sp->size; ++a) {
    const int j = sp->set_var[a];
    for (int k = 0; k < q; ++k) {
      const std::size_t at = static_cast<std::size_t>(a) * q + k;
      const double b = coef[at], bx = coef_x[at];
      if (b == bx) continue;
      const double d = bx - b;
      double both;
      if (sp->pb == nullptr) {
        both = st[j + k * pp] + st_x[j + k * pp];
      } else {
        // The states are S = P B; g + g~ = 2 C - (S + S~) Omega.
        const double *ok = sp->omega + static_cast<std::size_t>(k) * q;
        double mix = 0.0;
        for (int m = 0; m < q; ++m) {
          const double sum = st[j + m * pp] + st_x[j + m * pp];
          const double term = sum * ok[m];
          mix = mix + term;
        }
        const double C =
            e->problem.C[j + static_cast<std::size_t>(sp->k0 + k) * pp];
        both = (C + C) - mix;
      }
      const double term = d * both;
      lin = lin + term;
    }
  }
  return -lin / 2.0;
}

// The smooth part with x sparse, from rho and S: they stand for the
// residuals up to a shift, and the weighted sum of squares is sum of w rho^2
// - S^2 / n with an intercept (path/sparse.h).
double sparse_change(const PathEngine *e, const Subproblem *sp,
                     const double *st, const double *st_x) {
  const Gram *g = e->problem.gram;
  const int n = e->n, q = sp->q;
  const std::size_t nn = static_cast<std::size_t>(n);
  const double dn = static_cast<double>(n);
  const double *S = st + nn * q, *Sx = st_x + nn * q;
  double quad = 0.0;
  for (int k = 0; k < q; ++k) {
    for (int m = 0; m < (sp->coupled ? q : 1); ++m) {
      const int mm = sp->coupled ? m : k;
      double d = 0.0;
      const double *am = st_x + mm * nn, *bm = st + mm * nn;
      const double *ak = st_x + k * nn, *bk = st + k * nn;
      for (int i = 0; i < n; ++i) {
        const double diff = am[i] - bm[i];
        const double both = ak[i] + bk[i];
        const double t = diff * both;
        const double w = g->obs != nullptr ? g->obs[i] : 1.0;
        const double term = w * t;
        d = d + term;
      }
      if (g->intercept) {
        const double sd = Sx[mm] - S[mm];
        const double ss = Sx[k] + S[k];
        const double t = sd * ss;
        const double shift = t / dn;
        d = d - shift;
      }
      const double weight_mk =
          sp->coupled ? sp->omega[mm + static_cast<std::size_t>(k) * q] : 1.0;
      const double term = weight_mk * d;
      quad = quad + term;
    }
  }
  const double twice = 2.0 * dn;
  return quad / twice;
}

// The smooth part from dense residuals (scratch: 2 n q doubles).
double residual_change(const PathEngine *e, const Subproblem *sp,
                       const double *st, const double *st_x, double *scratch) {
  const int n = e->n, q = sp->q;
  const std::size_t nn = static_cast<std::size_t>(n);
  double *diff = scratch;
  double *sum = scratch + nn * q;
  for (std::size_t i = 0; i < nn * q; ++i) {
    diff[i] = st_x[i] - st[i];
    sum[i] = st_x[i] + st[i];
  }
  double quad = 0.0;
  if (sp->coupled) {
    for (int k = 0; k < q; ++k) {
      for (int m = 0; m < q; ++m) {
        const double d = dot16(diff + m * nn, sum + k * nn, n);
        const double term = sp->omega[m + static_cast<std::size_t>(k) * q] * d;
        quad = quad + term;
      }
    }
  } else {
    quad = dot16(diff, sum, n);
  }
  const double twice = 2.0 * static_cast<double>(n);
  return quad / twice;
}

double objective_change(const PathEngine *e, const Subproblem *sp,
                        const double *coef, const double *st,
                        const double *coef_x, const double *st_x,
                        const Penalty &pen, double *scratch) {
  const double dpen = penalty_change(e, sp, coef, coef_x, pen);
  if (e->mode == PathMode::covariance)
    return dpen + covariance_change(e, sp, coef, st, coef_x, st_x);
  if (e->problem.gram->sparse != nullptr)
    return dpen + sparse_change(e, sp, st, st_x);
  return dpen + residual_change(e, sp, st, st_x, scratch);
}

// z with M z = 1, M K x K symmetric positive definite (K <= kAnderson,
// row-major with side K); false when a pivot shows it singular.
bool solve_ones(const double *M, int K, double *z) {
  double L[kAnderson * kAnderson];
  double top = 0.0;
  for (int k = 0; k < K; ++k)
    if (M[k * K + k] > top) top = M[k * K + k];
  const double floor = kSingular * top;
  for (int a = 0; a < K; ++a) {
    for (int b = 0; b <= a; ++b) {
      double s = M[a * K + b];
      for (int c = 0; c < b; ++c) {
        const double term = L[a * K + c] * L[b * K + c];
        s = s - term;
      }
      if (b < a) {
        L[a * K + b] = s / L[b * K + b];
      } else {
        if (!(s > floor)) return false;
        L[a * K + a] = std::sqrt(s);
      }
    }
  }
  for (int a = 0; a < K; ++a) {
    double s = 1.0;
    for (int c = 0; c < a; ++c) {
      const double term = L[a * K + c] * z[c];
      s = s - term;
    }
    z[a] = s / L[a * K + a];
  }
  for (int a = K - 1; a >= 0; --a) {
    double s = z[a];
    for (int c = a + 1; c < K; ++c) {
      const double term = L[c * K + a] * z[c];
      s = s - term;
    }
    z[a] = s / L[a * K + a];
  }
  return true;
}

}  // namespace

double *sweep_state_of(const PathEngine *, Subproblem *sp) {
  if (sp->pb != nullptr) return sp->pb;
  return sp->resid != nullptr ? sp->resid : sp->grad;
}

std::size_t state_size(const PathEngine *e, const Subproblem *sp) {
  if (e->mode == PathMode::covariance)
    return static_cast<std::size_t>(e->p) * sp->q;
  const std::size_t sums = e->problem.gram->sparse != nullptr ? sp->q : 0;
  return static_cast<std::size_t>(e->n) * sp->q + sums;
}

namespace {

// The combination of the last K + 1 snapshots held (K <= kAnderson), oldest
// first, into coef_x (joining order; skipped when null) and state_x; false
// when their differences are too close to dependent.
bool combination(PathEngine *e, Subproblem *sp, int K, double *coef_x,
                 double *state_x, Pacer *pace) {
  const std::size_t cs = static_cast<std::size_t>(sp->size) * sp->q;
  const std::size_t ss = state_size(e, sp);
  const std::size_t cstride = static_cast<std::size_t>(sp->capacity) * sp->q;
  const double *snap[kAnderson + 1];
  const double *st[kAnderson + 1];
  const int first = sp->ring + sp->held - 1 - K;
  for (int k = 0; k <= K; ++k) {
    const int at = (first + k) % (kAnderson + 1);
    snap[k] = sp->snap_coef + at * cstride;
    st[k] = sp->snap_state + at * ss;
  }
  double *U = e->work_p;
  for (int k = 0; k < K; ++k) {
    for (std::size_t i = 0; i < cs; ++i) U[k * cs + i] = snap[k + 1][i] - snap[k][i];
  }
  double M[kAnderson * kAnderson];
  for (int a = 0; a < K; ++a) {
    for (int b = 0; b <= a; ++b) {
      const double d = dot16(U + a * cs, U + b * cs, static_cast<int>(cs));
      M[a * K + b] = d;
      M[b * K + a] = d;
    }
  }
  pace->charge(static_cast<long long>(cs) * K * K);
  double z[kAnderson];
  if (!solve_ones(M, K, z)) return false;
  double sum = 0.0;
  for (int k = 0; k < K; ++k) sum = sum + z[k];
  if (!std::isfinite(sum) || sum == 0.0) return false;
  double c[kAnderson];
  for (int k = 0; k < K; ++k) c[k] = z[k] / sum;
  if (coef_x != nullptr) {
    for (std::size_t i = 0; i < cs; ++i) coef_x[i] = 0.0;
    for (int k = 1; k <= K; ++k) {
      add_scaled(coef_x, snap[k], c[k - 1], static_cast<int>(cs));
    }
  }
  for (std::size_t i = 0; i < ss; ++i) state_x[i] = 0.0;
  for (int k = 1; k <= K; ++k) {
    add_scaled(state_x, st[k], c[k - 1], static_cast<int>(ss));
  }
  pace->charge(static_cast<long long>(cs + ss) * K);
  return true;
}

}  // namespace

bool extrapolate(PathEngine *e, Subproblem *sp, const Penalty &pen,
                 Pacer *pace) {
  constexpr int K = kAnderson;
  const std::size_t cs = static_cast<std::size_t>(sp->size) * sp->q;
  const std::size_t ss = state_size(e, sp);
  const std::size_t cstride = static_cast<std::size_t>(sp->capacity) * sp->q;
  double *state = sweep_state_of(e, sp);
  // Into the ring: the oldest snapshot makes room once it is full.
  const int at = (sp->ring + sp->held) % (K + 1);
  std::memcpy(sp->snap_coef + at * cstride, sp->coef, cs * sizeof(double));
  std::memcpy(sp->snap_state + at * ss, state, ss * sizeof(double));
  pace->charge(static_cast<long long>(cs + ss));
  if (sp->held <= K) {
    ++sp->held;
  } else {
    sp->ring = (sp->ring + 1) % (K + 1);
  }
  ++sp->since;
  if (sp->held <= K || sp->since <= K) return false;
  sp->since = 0;
  double *coef_x = e->work_p;
  double *state_x = e->work_state;
  if (!combination(e, sp, K, coef_x, state_x, pace)) return false;
  // Bounds hold the coefficients inside a box the combination may leave.
  if (e->problem.lower != nullptr) {
    for (int a = 0; a < sp->size; ++a) {
      for (int k = 0; k < sp->q; ++k) {
        const double b = coef_x[static_cast<std::size_t>(a) * sp->q + k];
        const int j = sp->set_var[a];
        if (b < lower_bound(e, sp, j, k) || b > upper_bound(e, sp, j, k))
          return false;
      }
    }
  }
  const double moved = objective_change(e, sp, sp->coef, state, coef_x, state_x,
                                        pen, state_x + ss);
  pace->charge(static_cast<long long>(ss) * sp->q);
  if (!(moved < 0.0)) return false;
  std::memcpy(sp->coef, coef_x, cs * sizeof(double));
  std::memcpy(state, state_x, ss * sizeof(double));
  // The iterates before the jump no longer lie on one trajectory with it.
  sp->held = 0;
  sp->ring = 0;
  return true;
}

bool dual_point(PathEngine *e, Subproblem *sp, Pacer *pace) {
  sp->has_dual = false;
  if (sp->dual == nullptr) return false;
  const int K = (sp->held <= kAnderson ? sp->held : kAnderson + 1) - 1;
  if (K < kDualSnapshots - 1) return false;
  sp->has_dual = combination(e, sp, K, nullptr, sp->dual, pace);
  return sp->has_dual;
}

}  // namespace kelvora
