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

inline double weight(const PathEngine *e, const Unit *u, int j, int k) {
  return e->problem.weights[j + static_cast<std::size_t>(u->k0 + k) * e->p];
}

}  // namespace

bool visit_row(const PathEngine *e, const Unit *u, int j, double *coef,
               double *h, double *delta, const Penalty &pen,
               double *largest) {
  const double dj = e->problem.gram->diag[j];
  const int q = u->q;
  bool changed = false;
  for (int k = 0; k < q; ++k) {
    delta[k] = 0.0;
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
    if (next == old) continue;
    const double d = next - old;
    coef[k] = next;
    delta[k] = d;
    changed = true;
    const double td = t * d;
    const double change = td * d;
    if (change > *largest) *largest = change;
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
  return changed;
}

namespace {

// w_k = sum from 0.0 over the changed m of Delta_m Omega_mk (w = Delta
// without Omega).
void mix_deltas(const Unit *u, const double *delta, double *w) {
  if (!u->coupled) {
    w[0] = delta[0];
    return;
  }
  const int q = u->q;
  for (int k = 0; k < q; ++k) {
    const double *ok = u->omega + static_cast<std::size_t>(k) * q;
    double s = 0.0;
    for (int m = 0; m < q; ++m) {
      if (delta[m] == 0.0) continue;
      const double term = delta[m] * ok[m];
      s = s + term;
    }
    w[k] = s;
  }
}

}  // namespace

double sweep_covariance(PathEngine *e, Unit *u, const Penalty &pen,
                        Pacer *pace) {
  const int p = e->p, q = u->q;
  double *h = e->work_q;
  double *delta = h + q;
  double *w = delta + q;
  double largest = 0.0;
  for (int i = 0; i < u->size; ++i) {
    const int a = u->order[i];
    const int j = u->slot_var[a];
    double *coef = u->coef + static_cast<std::size_t>(a) * q;
    for (int k = 0; k < q; ++k) h[k] = u->grad[j + static_cast<std::size_t>(k) * p];
    const bool changed = visit_row(e, u, j, coef, h, delta, pen, &largest);
    pace->charge(4LL * q);
    if (!changed) continue;
    mix_deltas(u, delta, w);
    const double *col = e->pcol[j];
    for (int k = 0; k < q; ++k) {
      if (w[k] == 0.0) continue;
      sub_scaled(u->grad + static_cast<std::size_t>(k) * p, col, w[k], p);
      pace->charge(p);
    }
    for (int k = 0; k < q; ++k) u->grad[j + static_cast<std::size_t>(k) * p] = h[k];
  }
  return largest;
}

void check_covariance(PathEngine *e, Unit *u, const Penalty &, Pacer *pace) {
  const int p = e->p, q = u->q;
  double *s = e->work_p;
  for (int k = 0; k < q; ++k) {
    for (int j = 0; j < p; ++j) s[j] = 0.0;
    for (int i = 0; i < u->size; ++i) {
      const int a = u->order[i];
      const double *b = u->coef + static_cast<std::size_t>(a) * q;
      double v;
      if (u->coupled) {
        const double *ok = u->omega + static_cast<std::size_t>(k) * q;
        v = 0.0;
        for (int m = 0; m < q; ++m) {
          if (b[m] == 0.0) continue;
          const double term = b[m] * ok[m];
          v = v + term;
        }
      } else {
        v = b[0];
      }
      if (v == 0.0) continue;
      add_scaled(s, e->pcol[u->slot_var[a]], v, p);
      pace->charge(p);
    }
    const double *c = e->problem.C + static_cast<std::size_t>(u->k0 + k) * p;
    double *g = u->grad + static_cast<std::size_t>(k) * p;
    for (int j = 0; j < p; ++j) g[j] = c[j] - s[j];
    pace->charge(p);
  }
  for (int j = 0; j < p; ++j) u->fresh[j] = e->kept[j];
}

}  // namespace kelvora
