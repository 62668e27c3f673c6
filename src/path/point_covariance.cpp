#include "common/exact_fp.h"

// The sweeps, in both modes, and the covariance mode's own parts: there the
// gradients come from P's columns, and every row's gradient is kept up to
// date as the coefficients change, so that a check only forms them afresh.
//
// A sweep visits the working set's variables in increasing order.  Variable
// j's gradients h_k = g_jk are read (covariance, one response), formed from
// S = P B (covariance, coupled: h_k = C_jk - sum from 0.0 over m of S_jm
// Omega_mk), or formed from the residuals (residual: f_m = dot16(x~_j,
// r_m) for the subproblem's columns m, h_k = (sum from 0.0 over m of f_m
// Omega_mk) / n, or f_0 / n for one response).  Then, in passes over the
// columns k in increasing order whose weight is finite:
//   z = h_k + t old;  v = |z| - shrink;  new = (z < 0 ? -v : v) / den if v >
//   0, else new = 0.0;  then new = lower if new < lower, and new = upper if
//   new > upper;
// and if new != old: delta = new - old, the change (t delta) delta, e = d_j
// delta, and h_m = h_m - e Omega_mk for every column m (h_k = h_k - e for
// one response).  One pass for one response; for a coupled subproblem, passes
// until one's largest change is at most eps, at most kRowPasses (4); the
// sweep's largest change is the largest over every pass.  Then, with
// Delta_m = the column's coefficient now - at the visit's start (0.0 where
// equal):
//   covariance, one response: g_i = g_i - P_ij Delta for every row i, then
//   g_j = h;
//   covariance, coupled: S_im = S_im + P_ij Delta_m for every row i and each
//   changed m;
//   residual: r_im = r_im - x~_ij Delta_m for every observation i and each
//   changed m.
// After every sweep the extrapolation may replace the fit.
//
// The sums over m of a term times Omega_mk above (h_k from S, and h_m
// after a change) skip the m whose Omega_mk is zero, which keeps every
// bit: such a term is a signed zero (its other factor is finite), and
// adding or subtracting a signed zero leaves any value but -0.0 as it was.
// None of these values is ever -0.0: each sum starts at +0.0, and in
// round-to-nearest a sum is -0.0 only when both of its terms are, and a
// difference only when its first operand is -0.0; C's entries, the
// gradients formed from C or from the residuals, and the h_m derived from
// them, start at +0.0 or at a non-zero value in the same way.
//
// A covariance check forms fresh gradients:
//   covariance: for each column m, S_jm = sum from 0.0 over the working
//   set's rows l in increasing order with B_lm != 0 of P_jl B_lm; then g_j =
//   C_j - S_j0 (one response) or g_jk = C_jk - sum from 0.0 over m of S_jm
//   Omega_mk, for every row j.

#include <cmath>
#include <cstddef>

#include "path/engine_state.h"
#include "path/kernels.h"

namespace kelvora {

namespace {

// One pass over a row's columns; returns its largest (t delta) delta.
double row_pass(const PathEngine *e, const Subproblem *sp, int j, double *coef,
                double *h, const Penalty &pen) {
  const double dj = e->problem.gram->diag[j];
  const int q = sp->q;
  double largest = 0.0;
  for (int k = 0; k < q; ++k) {
    const double w = weight(e, sp, j, k);
    if (std::isinf(w)) continue;
    const double t =
        sp->coupled ? dj * sp->omega[k + static_cast<std::size_t>(k) * q] : dj;
    const double old = coef[k];
    const double pull = t * old;
    const double z = h[k] + pull;
    const double shrink = pen.l1 * w;
    const double add = pen.ridge * w;
    double next = soft_step(z, t, shrink, add);
    if (e->problem.lower != nullptr) {
      const double lo = lower_bound(e, sp, j, k);
      const double hi = upper_bound(e, sp, j, k);
      if (next < lo) next = lo;
      if (next > hi) next = hi;
    }
    if (next == old) continue;
    const double d = next - old;
    coef[k] = next;
    const double td = t * d;
    const double change = td * d;
    if (change > largest) largest = change;
    const double push = dj * d;
    if (sp->coupled) {
      const double *ok = sp->omega + static_cast<std::size_t>(k) * q;
      for (int c = sp->onz_start[k]; c < sp->onz_start[k + 1]; ++c) {
        const int m = sp->onz_row[c];
        const double term = push * ok[m];
        h[m] = h[m] - term;
      }
    } else {
      h[0] = h[0] - push;
    }
  }
  return largest;
}

}  // namespace

bool visit_row(const PathEngine *e, const Subproblem *sp, int j, double *coef,
               double *h, double *delta, const Penalty &pen, double *largest) {
  const int q = sp->q;
  for (int k = 0; k < q; ++k) delta[k] = coef[k];
  // Coupled columns pull on each other within the row, so the row's own
  // problem is solved by passes over it until one moves no more than the
  // sweep may, or kRowPasses of them.
  const int passes = sp->coupled ? kRowPasses : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const double moved = row_pass(e, sp, j, coef, h, pen);
    if (moved > *largest) *largest = moved;
    if (!(moved > sp->eps)) break;
  }
  bool changed = false;
  for (int k = 0; k < q; ++k) {
    if (coef[k] == delta[k]) {
      delta[k] = 0.0;
      continue;
    }
    delta[k] = coef[k] - delta[k];
    changed = true;
  }
  return changed;
}

namespace {

// g_jk = C_jk - (sum from 0.0 over m of S_jm Omega_mk), for a coupled
// subproblem's row j from S = P B.
void coupled_row(const PathEngine *e, const Subproblem *sp, int j, double *h) {
  const int q = sp->q;
  const std::size_t pp = static_cast<std::size_t>(e->p);
  for (int k = 0; k < q; ++k) {
    const double *ok = sp->omega + static_cast<std::size_t>(k) * q;
    double s = 0.0;
    for (int c = sp->onz_start[k]; c < sp->onz_start[k + 1]; ++c) {
      const int m = sp->onz_row[c];
      const double term = sp->pb[j + m * pp] * ok[m];
      s = s + term;
    }
    h[k] = e->problem.C[j + static_cast<std::size_t>(sp->k0 + k) * pp] - s;
  }
}

}  // namespace

double sweep_covariance(PathEngine *e, Subproblem *sp, const Penalty &pen,
                        Pacer *pace) {
  const int q = sp->q;
  double *h = e->work_q;
  double *delta = h + q;
  double largest = 0.0;
  for (int i = 0; i < sp->size; ++i) {
    const int a = sp->order[i];
    const int j = sp->set_var[a];
    double *coef = sp->coef + static_cast<std::size_t>(a) * q;
    if (sp->coupled) {
      coupled_row(e, sp, j, h);
    } else {
      h[0] = sp->grad[j];
    }
    const bool changed = visit_row(e, sp, j, coef, h, delta, pen, &largest);
    pace->charge(static_cast<long long>(q) * q + q);
    if (!changed) continue;
    shift_covariance(e, sp, j, delta, pace);
    if (!sp->coupled) sp->grad[j] = h[0];
  }
  return largest;
}

void shift_covariance(PathEngine *e, Subproblem *sp, int j, const double *delta,
                      Pacer *pace) {
  const int p = e->p;
  const double *col = e->pcol[j];
  if (sp->coupled) {
    for (int m = 0; m < sp->q; ++m) {
      if (delta[m] == 0.0) continue;
      add_scaled(sp->pb + static_cast<std::size_t>(m) * p, col, delta[m], p);
      pace->charge(p);
    }
  } else {
    sub_scaled(sp->grad, col, delta[0], p);
    pace->charge(p);
  }
}

void check_covariance(PathEngine *e, Subproblem *sp, const Penalty &,
                      Pacer *pace) {
  const int p = e->p, q = sp->q;
  const std::size_t pp = static_cast<std::size_t>(p);
  // S = P B, column by column, over the working set's rows in increasing
  // order.
  double *S = sp->coupled ? sp->pb : e->work_p;
  for (int m = 0; m < q; ++m) {
    double *sm = S + m * pp;
    for (int j = 0; j < p; ++j) sm[j] = 0.0;
    for (int i = 0; i < sp->size; ++i) {
      const int a = sp->order[i];
      const double b = sp->coef[static_cast<std::size_t>(a) * q + m];
      if (b == 0.0) continue;
      add_scaled(sm, e->pcol[sp->set_var[a]], b, p);
      pace->charge(p);
    }
    if (!sp->coupled) {
      const double *c = e->problem.C + static_cast<std::size_t>(sp->k0) * pp;
      for (int j = 0; j < p; ++j) sp->grad[j] = c[j] - sm[j];
    }
  }
  if (sp->coupled) {
    double *h = e->work_q;
    for (int j = 0; j < p; ++j) {
      coupled_row(e, sp, j, h);
      for (int k = 0; k < q; ++k) sp->grad[j + k * pp] = h[k];
    }
    pace->charge(static_cast<long long>(p) * q * q);
  }
  for (int j = 0; j < p; ++j) sp->fresh[j] = e->kept[j];
}

}  // namespace kelvora
