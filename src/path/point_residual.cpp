#include "common/exact_fp.h"

// The residual mode's parts: a working-set variable's gradients are formed
// from the residuals at its visit (point_covariance.cpp sets out a sweep),
// and a check forms afresh only the rows that its bounds cannot clear.
//
// A residual check forms fresh gradients:
//   residual: r_m = y~_m, then r_m = r_m - x~_l B_lm for the working set's
//   rows l in increasing order with B_lm != 0; F_jm = sum from 0.0 over i of
//   x~_ij r_im; g_jk = (sum from 0.0 over m of F_jm Omega_mk) / n (F_j0 / n
//   without Omega).  Rows are formed in groups of 8 (variables 8t to 8t +
//   7): a group is formed when one of its rows is in the working set or is
//   not cleared by its bound.  Row j outside the working set is cleared when
//   every penalised coordinate's bound
//     (|g| when last formed + c_j tau) (1 + 2^-26),
//     c_j = sqrt(d_j / n),
//     tau = sum from 0.0 over m of |Omega_mk| (T_m - T_m when last formed)
//     (T - T then, without Omega),
//   is at most screen W_jk, screen = l1 (0.0 for the check before the
//   first penalty).  T_m, the residuals' travel, starts at 0.0 and
//   at each check but the first grows by sqrt(dist16(r_m, r_m at the last
//   check)).  Since |x~_j'(r - r')| <= ||x~_j|| ||r - r'||, a cleared row
//   would not move at this penalty, and its bound stands in for |g|.  |g|
//   when last formed starts at +Inf, so the first check forms every row;
//   T_m - T_m when last formed is T_m less the T_m of the check that last
//   formed row j.  Only the subproblem's rows (kept, with a finite weight) are
//   bounded or formed.  At each check every one of them outside the working
//   set has the bounds of its finite-weight coordinates stored; the rows of
//   a group formed get their g, |g| and T's afresh whether their own bounds
//   cleared them or not, and only they count as fresh until the next check
//   (in covariance mode every kept row is fresh).
// A screen (penalty.cpp says when) is a check without its first and last
// parts: the residuals are those the sweeps left, not formed afresh, T_m
// grows as at a check (from the residuals of the last check or screen), no
// second dual point is formed, and only the groups with a row outside the
// working set that its bounds do not clear are formed (every row of such a
// group, as at a check); no certificate follows it.
//
// With x sparse, the residual form reads x's stored entries (path/sparse.h;
// "column j's entries" are its stored rows i in increasing order, s_j of
// them, each with value v and wvalue wv, and w_i is 1.0 without observation
// weights).  For each column m of the subproblem it keeps rho_m, the residuals
// up to a shift by the means, and after the n q of them S_m:
//   a visit's f_m = (d - xmean_j S_m) / xscale_j, d the sum of wv rho_im
//   over column j's entries in eight partial sums (sparse_dot() in
//   path/sparse.cpp);
//   a change Delta_m of row j: step = Delta_m / xscale_j, rho_im = rho_im -
//   v step over column j's entries, then S_m = S_m - colsum_j step;
//   a check: rho_m = y_m - ybar_m (y itself, ybar_m 0.0 without an
//   intercept), then for the working set's rows l in increasing order with
//   B_lm != 0, step = B_lm / xscale_l and rho_im = rho_im - v step over
//   column l's entries; S_m = sum from 0.0 over i of w_i rho_im, and with an
//   intercept rho_im = rho_im - S_m / n for every i, then S_m summed again
//   (so that rho_m stays near the residual, whatever the shift by the
//   means, and a column's sum over it does not cancel); F_jm as a
//   visit's f_m; T_m grows by sqrt(sum from 0.0 over i of w_i (d d)), d =
//   rho_im - rho_im at the last check; rows are formed in groups of one,
//   and clear only below screen = min(l1, alpha (2 lambda_next - lambda)),
//   lambda_next the penalty after this one (lambda itself for the last):
//   below the next penalty's strong rule, so that the strong rule, which
//   reads only fresh rows, finds every row it would admit (with x dense, a
//   group of 8 formed for any one of its rows makes most of them fresh).
// The bound holds for rho as for the residuals: without an intercept rho is
// the residual, and with one x~_j is orthogonal to the shift, which only
// adds to the weighted distance.  P's entries,
// which the exact fit on the support and the free coordinates read, are
// P_jl = sparse_cross(j, l): formed afresh for each of the exact fit's, and
// as columns for the free variables only, column l's entry j being P_jl for
// a kept j, else 0.0.  With observation weights P_jl and P_lj may differ in
// their last bits (wv_ij v_il against wv_il v_ij), so which one is read is
// part of the order.

#include <cmath>
#include <cstddef>

#include "path/engine_state.h"
#include "path/kernels.h"
#include "path/sparse.h"

namespace kelvora {

namespace {

// The bound on |g_jk| of a row last formed earlier.
double row_bound(const PathEngine *e, const Subproblem *sp, int j, int k) {
  const std::size_t p = static_cast<std::size_t>(e->p);
  double tau;
  if (sp->coupled) {
    const double *ok = sp->omega + static_cast<std::size_t>(k) * sp->q;
    tau = 0.0;
    for (int m = 0; m < sp->q; ++m) {
      const double since = sp->travel[m] - sp->tref[j + m * p];
      const double term = std::fabs(ok[m]) * since;
      tau = tau + term;
    }
  } else {
    tau = sp->travel[0] - sp->tref[j];
  }
  const double moved = e->scale[j] * tau;
  const double b = sp->gref[j + k * p] + moved;
  return b * kInflate;
}

// Whether row j, outside the working set, must be formed afresh: some
// penalised coordinate's bound exceeds its shrinkage.  Its bounds are stored.
bool needs_row(const PathEngine *e, Subproblem *sp, int j, const Penalty &pen) {
  const std::size_t p = static_cast<std::size_t>(e->p);
  bool need = false;
  for (int k = 0; k < sp->q; ++k) {
    const double w = weight(e, sp, j, k);
    if (std::isinf(w)) continue;
    const double b = row_bound(e, sp, j, k);
    sp->bound[j + k * p] = b;
    if (!penalised(w)) {
      need = true;
      continue;
    }
    const double shrink = pen.screen * w;
    if (!(b <= shrink)) need = true;
  }
  return need;
}

// The entries stored in column j of a sparse x.
inline int stored(const Gram *g, int j) {
  return g->sparse->colptr[j + 1] - g->sparse->colptr[j];
}

// Whether the subproblem has any finite coordinate in row j.
bool in_subproblem(const PathEngine *e, const Subproblem *sp, int j) {
  if (!e->kept[j]) return false;
  for (int k = 0; k < sp->q; ++k)
    if (!std::isinf(weight(e, sp, j, k))) return true;
  return false;
}

}  // namespace

namespace {

// sweep_residual() for one response with x sparse, with visit_row()'s
// steps written out: the same operations in the same order, without the
// per-row bookkeeping that several responses need, which costs as much as
// a short column's sums.
double sweep_sparse_one(PathEngine *e, Subproblem *sp, const Penalty &pen,
                        Pacer *pace) {
  const Gram *g = e->problem.gram;
  const SparseX &x = *g->sparse;
  const double dn = static_cast<double>(e->n);
  double *r = sp->resid;
  double *S = sp->resid + e->n;
  const bool bounded = e->problem.lower != nullptr;
  double largest = 0.0;
  for (int i = 0; i < sp->size; ++i) {
    const int a = sp->order[i];
    const int j = sp->set_var[a];
    const int entries = x.colptr[j + 1] - x.colptr[j];
    pace->charge(entries);
    const double w = weight(e, sp, j, 0);
    if (std::isinf(w)) continue;
    const double f = sparse_gradient(g, j, r, *S);
    const double h = f / dn;
    const double t = g->diag[j];
    const double old = sp->coef[a];
    const double pull = t * old;
    const double z = h + pull;
    const double shrink = pen.l1 * w;
    const double add = pen.ridge * w;
    double next = soft_step(z, t, shrink, add);
    if (bounded) {
      const double lo = lower_bound(e, sp, j, 0);
      const double hi = upper_bound(e, sp, j, 0);
      if (next < lo) next = lo;
      if (next > hi) next = hi;
    }
    if (next == old) continue;
    const double d = next - old;
    sp->coef[a] = next;
    const double td = t * d;
    const double change = td * d;
    if (change > largest) largest = change;
    const double step = d / g->xscale[j];
    sparse_sub(g, j, step, r);
    const double moved = g->colsum[j] * step;
    *S = *S - moved;
    pace->charge(entries + 1);
  }
  return largest;
}

// Whether position a (variable j) holds only penalised coordinates at zero,
// besides those left out.
bool at_zero(const PathEngine *e, const Subproblem *sp, int a, int j) {
  const double *coef = sp->coef + static_cast<std::size_t>(a) * sp->q;
  for (int k = 0; k < sp->q; ++k) {
    const double w = weight(e, sp, j, k);
    if (std::isinf(w)) continue;
    if (coef[k] != 0.0 || !penalised(w)) return false;
  }
  return true;
}

// The sweep over the working set's rows, or over those at zero alone.
double sweep_rows(PathEngine *e, Subproblem *sp, const Penalty &pen,
                  bool zeros, bool *changed, Pacer *pace) {
  const int n = e->n, q = sp->q;
  const double dn = static_cast<double>(n);
  double *h = e->work_q;
  double *delta = h + q;
  double *f = delta + q;
  double largest = 0.0;
  for (int i = 0; i < sp->size; ++i) {
    const int a = sp->order[i];
    const int j = sp->set_var[a];
    if (zeros && !at_zero(e, sp, a, j)) continue;
    const double *x = e->xcol[j];
    const Gram *g = e->problem.gram;
    double *S = sp->resid + static_cast<std::size_t>(n) * q;
    for (int m = 0; m < q; ++m) {
      const double *r = sp->resid + static_cast<std::size_t>(m) * n;
      f[m] = g->sparse ? sparse_gradient(g, j, r, S[m]) : dot16(x, r, n);
    }
    pace->charge(g->sparse ? static_cast<long long>(q) * stored(g, j)
                           : static_cast<long long>(n) * q);
    if (sp->coupled) {
      // Omega's zeros skipped, with the same bits (point_covariance.cpp).
      for (int k = 0; k < q; ++k) {
        const double *ok = sp->omega + static_cast<std::size_t>(k) * q;
        double s = 0.0;
        for (int c = sp->onz_start[k]; c < sp->onz_start[k + 1]; ++c) {
          const int m = sp->onz_row[c];
          const double term = f[m] * ok[m];
          s = s + term;
        }
        h[k] = s / dn;
      }
    } else {
      h[0] = f[0] / dn;
    }
    double *coef = sp->coef + static_cast<std::size_t>(a) * q;
    if (!visit_row(e, sp, j, coef, h, delta, pen, &largest)) continue;
    *changed = true;
    shift_residual(e, sp, j, delta, pace);
  }
  return largest;
}

}  // namespace

double sweep_residual(PathEngine *e, Subproblem *sp, const Penalty &pen,
                      Pacer *pace) {
  if (!sp->coupled && e->problem.gram->sparse != nullptr)
    return sweep_sparse_one(e, sp, pen, pace);
  bool changed = false;
  return sweep_rows(e, sp, pen, false, &changed, pace);
}

bool sweep_zeros(PathEngine *e, Subproblem *sp, const Penalty &pen,
                 Pacer *pace) {
  // The rows passed over cost their test.
  pace->charge(sp->size);
  bool changed = false;
  sweep_rows(e, sp, pen, true, &changed, pace);
  return changed;
}

void shift_residual(PathEngine *e, Subproblem *sp, int j, const double *delta,
                    Pacer *pace) {
  const int n = e->n, q = sp->q;
  const Gram *g = e->problem.gram;
  double *S = sp->resid + static_cast<std::size_t>(n) * q;
  for (int m = 0; m < q; ++m) {
    if (delta[m] == 0.0) continue;
    double *r = sp->resid + static_cast<std::size_t>(m) * n;
    if (g->sparse) {
      const double step = delta[m] / g->xscale[j];
      sparse_sub(g, j, step, r);
      const double moved = g->colsum[j] * step;
      S[m] = S[m] - moved;
      pace->charge(stored(g, j) + 1);
    } else {
      sub_scaled(r, e->xcol[j], delta[m], n);
      pace->charge(n);
    }
  }
}

void reform_residual(PathEngine *e, Subproblem *sp, Pacer *pace) {
  const Gram *g = e->problem.gram;
  const int n = e->n, q = sp->q;
  const bool sparse = g->sparse != nullptr;
  double *S = sp->resid + static_cast<std::size_t>(n) * q;
  for (int m = 0; m < q; ++m) {
    double *r = sp->resid + static_cast<std::size_t>(m) * n;
    if (sparse) {
      const double *ym = g->y + static_cast<std::size_t>(sp->k0 + m) * n;
      const double ybar = g->ymean[sp->k0 + m];
      for (int i = 0; i < n; ++i) r[i] = ym[i] - ybar;
    } else {
      y_column(g, sp->k0 + m, r);
    }
    for (int i = 0; i < sp->size; ++i) {
      const int a = sp->order[i];
      const double b = sp->coef[static_cast<std::size_t>(a) * q + m];
      if (b == 0.0) continue;
      const int l = sp->set_var[a];
      if (sparse) {
        const double step = b / g->xscale[l];
        sparse_sub(g, l, step, r);
        pace->charge(stored(g, l));
      } else {
        sub_scaled(r, e->xcol[l], b, n);
        pace->charge(n);
      }
    }
    if (sparse) {
      S[m] = weighted_sum(g, r);
      // With an intercept rho may be shifted by any constant; kept near
      // the residual itself, its sums over a column do not cancel.
      if (g->intercept) {
        const double shift = S[m] / static_cast<double>(n);
        for (int i = 0; i < n; ++i) r[i] = r[i] - shift;
        S[m] = weighted_sum(g, r);
      }
    }
    pace->charge(n);
  }
}

namespace {

// The residuals' travel since the last check, and these residuals kept as
// the next check's start.
void add_travel(PathEngine *e, Subproblem *sp, Pacer *pace) {
  const Gram *g = e->problem.gram;
  const int n = e->n, q = sp->q;
  const bool sparse = g->sparse != nullptr;
  if (sp->travelled) {
    for (int m = 0; m < q; ++m) {
      const std::size_t at = static_cast<std::size_t>(m) * n;
      const double d =
          sparse ? weighted_dist(g, sp->resid + at, sp->resid_then + at)
                 : dist16(sp->resid + at, sp->resid_then + at, n);
      const double step = std::sqrt(d);
      sp->travel[m] = sp->travel[m] + step;
    }
  }
  const std::size_t held = static_cast<std::size_t>(n) * q + (sparse ? q : 0);
  for (std::size_t c = 0; c < held; ++c) sp->resid_then[c] = sp->resid[c];
  sp->travelled = true;
  pace->charge(2LL * n * q);
}

// The second dual point, its distance from these residuals, and with x
// dense the two side by side for the panel products; whether there is one.
bool prepare_dual(PathEngine *e, Subproblem *sp, Pacer *pace) {
  const Gram *g = e->problem.gram;
  const int n = e->n;
  const bool sparse = g->sparse != nullptr;
  if (!dual_point(e, sp, pace)) return false;
  const double d = sparse ? weighted_dist(g, sp->dual, sp->resid)
                          : dist16(sp->dual, sp->resid, n);
  sp->dual_dist = std::sqrt(d);
  if (!sparse) {
    for (int i = 0; i < n; ++i) sp->pair[i] = sp->resid[i];
    for (int i = 0; i < n; ++i) sp->pair[n + i] = sp->dual[i];
  }
  pace->charge(3LL * n);
  return true;
}

// The groups of rows to form (width to a group), into groups[], with every
// row's fresh flag cleared: those with a row of the working set (unless
// outside, for a screen) or a row its bounds do not clear; returns how many.
int groups_to_form(const PathEngine *e, Subproblem *sp, const Penalty &pen,
                   int width, bool outside, int *groups, Pacer *pace) {
  const int p = e->p;
  int count = 0;
  const int all = p / width + (p % width != 0);
  for (int t = 0; t < all; ++t) {
    const int j0 = t * width;
    const int j1 = j0 + width < p ? j0 + width : p;
    bool need = false;
    for (int j = j0; j < j1; ++j) {
      sp->fresh[j] = 0;
      if (!in_subproblem(e, sp, j)) continue;
      if (sp->set_pos[j] >= 0) {
        if (!outside) need = true;
      } else if (needs_row(e, sp, j, pen)) {
        need = true;
      }
    }
    if (need) groups[count++] = t;
    pace->charge(static_cast<long long>(j1 - j0) * sp->q);
  }
  return count;
}

// F, the products of the listed groups' columns of x~ with the residuals
// (and with the second dual point after them): column m's rows together,
// size * width of them.
void group_products(const PathEngine *e, const Subproblem *sp,
                    const int *groups, int size, bool dual, double *F,
                    Pacer *pace) {
  const Gram *g = e->problem.gram;
  const int n = e->n, q = sp->q;
  const double *S = sp->resid + static_cast<std::size_t>(n) * q;
  if (g->sparse != nullptr && dual) {
    for (int s = 0; s < size; ++s) {
      const int j = groups[s];
      F[s] = sparse_gradient2(g, j, sp->resid, S[0], sp->dual, sp->dual[n],
                              &F[size + s]);
      pace->charge(2LL * stored(g, j));
    }
  } else if (g->sparse != nullptr) {
    for (int s = 0; s < size; ++s) {
      const int j = groups[s];
      for (int m = 0; m < q; ++m) {
        F[static_cast<std::size_t>(m) * size + s] = sparse_gradient(
            g, j, sp->resid + static_cast<std::size_t>(m) * n, S[m]);
      }
      pace->charge(static_cast<long long>(stored(g, j)) * q);
    }
  } else if (dual) {
    panel_products(g, groups, size, sp->pair, 2, F, pace);
  } else {
    panel_products(g, groups, size, sp->resid, q, F, pace);
  }
}

// The gradients of the listed groups' rows from F: g, |g| and its travel,
// the second dual point's, and their fresh flags.
void store_gradients(const PathEngine *e, Subproblem *sp, const int *groups,
                     int size, int width, bool dual, const double *F,
                     Pacer *pace) {
  const int p = e->p, q = sp->q;
  const std::size_t pp = static_cast<std::size_t>(p);
  const double dn = static_cast<double>(e->n);
  for (int s = 0; s < size; ++s) {
    const int j0 = groups[s] * width;
    for (int c = 0; c < width && j0 + c < p; ++c) {
      const int j = j0 + c;
      if (!in_subproblem(e, sp, j)) continue;
      const std::size_t row = static_cast<std::size_t>(s) * width + c;
      const std::size_t rows = static_cast<std::size_t>(size) * width;
      for (int k = 0; k < q; ++k) {
        double gk;
        if (sp->coupled) {
          const double *ok = sp->omega + static_cast<std::size_t>(k) * q;
          double sum = 0.0;
          for (int m = 0; m < q; ++m) {
            const double term = F[m * rows + row] * ok[m];
            sum = sum + term;
          }
          gk = sum / dn;
        } else {
          gk = F[row] / dn;
        }
        sp->grad[j + k * pp] = gk;
        sp->gref[j + k * pp] = std::fabs(gk);
        sp->tref[j + k * pp] = sp->travel[k];
      }
      if (dual) sp->gdual[j] = F[rows + row] / dn;
      sp->fresh[j] = 1;
    }
    pace->charge(static_cast<long long>(kPanel) * q * q);
  }
}

}  // namespace

namespace {

// The rows of groups_to_form() formed: 8 to a panel of x~, one by one when
// x is sparse, a batch of kPanelBatch groups at a time.
void form_rows(PathEngine *e, Subproblem *sp, const Penalty &pen, bool dual,
               bool outside, Pacer *pace) {
  const int width = e->problem.gram->sparse != nullptr ? 1 : kPanel;
  int *groups = e->work_rows;
  const int count = groups_to_form(e, sp, pen, width, outside, groups, pace);
  double *F = e->work_p;
  for (int b0 = 0; b0 < count; b0 += kPanelBatch) {
    const int size = count - b0 < kPanelBatch ? count - b0 : kPanelBatch;
    group_products(e, sp, groups + b0, size, dual, F, pace);
    store_gradients(e, sp, groups + b0, size, width, dual, F, pace);
  }
}

}  // namespace

void check_residual(PathEngine *e, Subproblem *sp, const Penalty &pen,
                    bool formed, Pacer *pace) {
  if (!formed) reform_residual(e, sp, pace);
  add_travel(e, sp, pace);
  const bool dual = prepare_dual(e, sp, pace);
  form_rows(e, sp, pen, dual, false, pace);
}

void screen_residual(PathEngine *e, Subproblem *sp, const Penalty &pen,
                     Pacer *pace) {
  add_travel(e, sp, pace);
  sp->has_dual = false;
  form_rows(e, sp, pen, false, true, pace);
}

}  // namespace kelvora
