#include "common/exact_fp.h"

// The solve at one penalty where the gradients come from P's columns: every
// row's gradient is kept up to date as the coefficients change, so that a
// check only forms them afresh.  The order of every operation is the one
// engine.cpp sets out.

#include <cmath>
#include <cstddef>

#include "path/engine_state.h"
#include "path/kernels.h"

namespace kelvora {

namespace {

}  // namespace

namespace {

// One pass over a row's columns; returns its largest (t delta) delta.
double row_pass(const PathEngine *e, const Unit *u, int j, double *coef,
                double *h, const Penalty &pen) {
  const double dj = e->problem.gram->diag[j];
  const int q = u->q;
  double largest = 0.0;
  for (int k = 0; k < q; ++k) {
    const double w = weight(e, u, j, k);
    if (std::isinf(w)) continue;
    const double t = u->coupled ? dj * u->omega[k + static_cast<std::size_t>(k) * q] : dj;
    const double old = coef[k];
    const double pull = t * old;
    const double z = h[k] + pull;
    const double cut = pen.l1 * w;
    const double v = std::fabs(z) - cut;
    double next = 0.0;
    if (v > 0.0) {
      const double add = pen.ridge * w;
      const double den = t + add;
      const double num = z < 0.0 ? -v : v;
      next = num / den;
    }
    if (e->problem.lower != nullptr) {
      const double lo = lower_bound(e, u, j, k);
      const double hi = upper_bound(e, u, j, k);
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
    if (u->coupled) {
      const double *ok = u->omega + static_cast<std::size_t>(k) * q;
      for (int m = 0; m < q; ++m) {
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

bool visit_row(const PathEngine *e, const Unit *u, int j, double *coef,
               double *h, double *delta, const Penalty &pen,
               double *largest) {
  const int q = u->q;
  for (int k = 0; k < q; ++k) delta[k] = coef[k];
  // Coupled columns pull on each other within the row, so the row's own
  // problem is solved by passes over it until one moves no more than the
  // sweep may, or kRowPasses of them.
  const int passes = u->coupled ? kRowPasses : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const double moved = row_pass(e, u, j, coef, h, pen);
    if (moved > *largest) *largest = moved;
    if (!(moved > u->eps)) break;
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

// g_jk = C_jk - (sum from 0.0 over m of S_jm Omega_mk), for a coupled unit's
// row j from S = P B.
void coupled_row(const PathEngine *e, const Unit *u, int j, double *h) {
  const int q = u->q;
  const std::size_t pp = static_cast<std::size_t>(e->p);
  for (int k = 0; k < q; ++k) {
    const double *ok = u->omega + static_cast<std::size_t>(k) * q;
    double s = 0.0;
    for (int m = 0; m < q; ++m) {
      const double term = u->pb[j + m * pp] * ok[m];
      s = s + term;
    }
    h[k] = e->problem.C[j + static_cast<std::size_t>(u->k0 + k) * pp] - s;
  }
}

}  // namespace

double sweep_covariance(PathEngine *e, Unit *u, const Penalty &pen,
                        Pacer *pace) {
  const int q = u->q;
  double *h = e->work_q;
  double *delta = h + q;
  double largest = 0.0;
  for (int i = 0; i < u->size; ++i) {
    const int a = u->order[i];
    const int j = u->slot_var[a];
    double *coef = u->coef + static_cast<std::size_t>(a) * q;
    if (u->coupled) {
      coupled_row(e, u, j, h);
    } else {
      h[0] = u->grad[j];
    }
    const bool changed = visit_row(e, u, j, coef, h, delta, pen, &largest);
    pace->charge(static_cast<long long>(q) * q + q);
    if (!changed) continue;
    shift_covariance(e, u, j, delta, pace);
    if (!u->coupled) u->grad[j] = h[0];
  }
  return largest;
}

void shift_covariance(PathEngine *e, Unit *u, int j, const double *delta,
                      Pacer *pace) {
  const int p = e->p;
  const double *col = e->pcol[j];
  if (u->coupled) {
    for (int m = 0; m < u->q; ++m) {
      if (delta[m] == 0.0) continue;
      add_scaled(u->pb + static_cast<std::size_t>(m) * p, col, delta[m], p);
      pace->charge(p);
    }
  } else {
    sub_scaled(u->grad, col, delta[0], p);
    pace->charge(p);
  }
}

void check_covariance(PathEngine *e, Unit *u, const Penalty &, Pacer *pace) {
  const int p = e->p, q = u->q;
  const std::size_t pp = static_cast<std::size_t>(p);
  // S = P B, column by column, over the working set's rows in increasing
  // order.
  double *S = u->coupled ? u->pb : e->work_p;
  for (int m = 0; m < q; ++m) {
    double *sm = S + m * pp;
    for (int j = 0; j < p; ++j) sm[j] = 0.0;
    for (int i = 0; i < u->size; ++i) {
      const int a = u->order[i];
      const double b = u->coef[static_cast<std::size_t>(a) * q + m];
      if (b == 0.0) continue;
      add_scaled(sm, e->pcol[u->slot_var[a]], b, p);
      pace->charge(p);
    }
    if (!u->coupled) {
      const double *c = e->problem.C + static_cast<std::size_t>(u->k0) * pp;
      for (int j = 0; j < p; ++j) u->grad[j] = c[j] - sm[j];
    }
  }
  if (u->coupled) {
    double *h = e->work_q;
    for (int j = 0; j < p; ++j) {
      coupled_row(e, u, j, h);
      for (int k = 0; k < q; ++k) u->grad[j + k * pp] = h[k];
    }
    pace->charge(static_cast<long long>(p) * q * q);
  }
  for (int j = 0; j < p; ++j) u->fresh[j] = e->kept[j];
}

}  // namespace kelvora
