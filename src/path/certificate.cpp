#include "common/exact_fp.h"

// How far a fit is from the optimum: a duality gap at the fit with its free
// coefficients fitted exactly, plus what that refit gains.  "Free" here
// means weight 0 and no bounds (a free coordinate with a bound is treated as
// penalised with a shrinkage of 0); the subproblem's free coordinates are
// listed by variable, then column.  Each line is one rounding, in the order
// given; "sum from 0.0" and "in turn" mean one addition or subtraction after
// another, in the order given, as in penalty.cpp.
//
// Their curvature H_ab = P_(j_a, j_b), times Omega_(k_b, k_a) for a coupled
// subproblem, with P's entries the chains of path/gram.h in both modes (with x
// sparse, P_jl = sparse_cross(j, l) of path/sparse.h), is
// factored once: for a, then b <= a: s = H_ab, then s = s - L_ac L_bc in
// turn for each c < b that is not dependent; for b < a, L_ab = s / L_bb, or
// 0.0 where b is dependent; for b = a, a is dependent (L_aa = 0.0) unless s
// > 1e-10 H_aa, and otherwise L_aa = sqrt(s).  A solve of L L' x = r sets x_a
// = 0.0 for a dependent a and skips the dependent ones: x_a = (r_a - L_ac
// x_c in turn for c < a) / L_aa, a increasing, then x_a = (x_a - L_ca x_c in
// turn for c > a) / L_aa, a decreasing.  With no start, the free
// coefficients start at the solution for r = C_F, every other at zero.
//
// The certificate after a check, g being that check's gradients:
//   with free coordinates, d solves L L' d = g_F; refit = (sum from 0.0
//   over a of g_a d_a) / 2; and corr_jk = sum from 0.0 over the free a with
//   d_a != 0, in their order, of P_(j, j_a) w_ak, w_ak = d_a, or d_a
//   Omega_(k_a, k) for a coupled subproblem, for every row j; g' = g - corr
//   (without free coordinates refit = 0, corr is not formed and g' = g);
//   over the working set in the sweep's order, variable then column, with b
//   = B_jk and b' = b + d_a where (j, k) is free coordinate a (else b), and
//   E, pen, BC and Bg summed from 0.0:
//     where b != 0: E = E + b (C_jk + g_jk); for a penalised coordinate pen =
//     pen + shrink |b|, then, where ridge > 0, pen = pen + ((ridge W b) b) /
//     2; where b' != 0: BC = BC + b' C_jk, then Bg = Bg + b' g'_jk;
//   beta = D0_u - BC; E_u = E;
//   over the kept rows j increasing, then column, the penalised coordinates
//   and, with bounds, the free bounded ones: for a fresh row, v = |g'| and
//   side = upper where g' > 0, else -lower; for a row the residual check
//   only bounded, v = bound + |corr| (bound without free coordinates) and
//   side = the larger of upper and -lower; side = +Inf without bounds.  For
//   the lasso, the dual scale x (from +Inf) = min(x, shrink / v) where v > 0
//   and side is infinite; for the elastic net, where v > shrink: dv = v -
//   shrink, rw = ridge W, and conj (from 0.0) = conj + (dv dv) / (2 rw) unless
//   dv / rw > side, else conj = conj + (dv side - ((rw side) side) / 2);
//   lasso: x1 = min(x, 1), 0.0 unless x1 > 0; a = beta - Bg; x = min(x,
//   beta / a) where a > 0, else min(x, 1); x = 0.0 unless x > 0; with
//   bounds, box (for x) and box1 (for x1) = sum from 0.0 over the same
//   coordinates with a finite side, in the same order, of (s v - shrink) side
//   where s v > shrink, both in one pass;
//   G(s) = (pen - ((1 + s s) / 2) Bg) + (((1 - s) (1 - s)) / 2) beta;
//   lasso: gap = G(x), or with bounds the smaller of G(x) + box and G(x1) +
//   box1 (G(x) + box on a tie): the bounds' share grows with the scale, so
//   the scale best for the rest may be far from the optimum's own, 1;
//   elastic net: gap = (pen - Bg) + conj; then gap = gap + refit;
//   where the check formed a second dual point rho (extrapolate.cpp: the
//   lasso, one response, no bounds or free coordinates, residual mode), its
//   gap G~ replaces gap when smaller:
//     Bx = sum from 0.0 over the working set in the sweep's order, B != 0,
//     of B g~, g~ = x~' rho / n as a check forms g (with x sparse, the
//     sparse gradient at rho and its S); over the kept penalised rows in
//     increasing order, v = |g~| for a fresh row, else (bound + c_j dist)
//     (1 + 2^-26), c_j = sqrt(d_j / n), dist = sqrt(dist16(rho, r)) (the
//     weighted distance with x sparse), and x~ = min(x~, shrink / v) where v
//     > 0 (from +Inf); sums from 0.0 over i: rr = r_i rho_i and pp =
//     rho_i rho_i (each times w_i with x sparse); with x sparse and an
//     intercept, rr = rr - (S_r S_rho) / n and pp = pp - (S_rho S_rho) / n;
//     if pp > 0: s = (rr + n Bx) / pp, held at most x~ and 0.0 unless
//     positive; d2 = sum from 0.0 over i of (r_i - s rho_i)^2 (times w_i
//     with x sparse), less (S_r - s S_rho)^2 / n with an intercept; G~ =
//     d2 / (2 n) + (pen - s Bx), the gap of the fit at the dual point s rho
//     / n, ||r - s rho||^2 / (2n) + sum of (shrink |B| - s B g~), every term
//     of which is non-negative at a feasible s;
//   and 0.0 unless gap > 0.

#include <cmath>
#include <cstddef>

#include "path/engine_state.h"
#include "path/kernels.h"

namespace kelvora {

namespace {

// H_ab for free coordinates a and b.
double curvature(PathEngine *e, const Subproblem *sp, int a, int b,
                 Pacer *pace) {
  const double *col = p_column(e, sp->free_var[b], pace);
  const double pjl = col[sp->free_var[a]];
  if (!sp->coupled) return pjl;
  const double w = sp->omega[sp->free_col[b] +
                             static_cast<std::size_t>(sp->free_col[a]) * sp->q];
  return pjl * w;
}

// Solves L L' x = rhs in place, leaving out the dependent coordinates.
void substitute(const Subproblem *sp, double *x, Pacer *pace) {
  const int f = sp->nfree;
  const double *L = sp->chol;
  for (int a = 0; a < f; ++a) {
    if (sp->dependent[a]) {
      x[a] = 0.0;
      continue;
    }
    double s = x[a];
    for (int c = 0; c < a; ++c) {
      if (sp->dependent[c]) continue;
      const double term = L[static_cast<std::size_t>(a) * f + c] * x[c];
      s = s - term;
    }
    x[a] = s / L[static_cast<std::size_t>(a) * f + a];
  }
  for (int a = f - 1; a >= 0; --a) {
    if (sp->dependent[a]) continue;
    double s = x[a];
    for (int c = a + 1; c < f; ++c) {
      if (sp->dependent[c]) continue;
      const double term = L[static_cast<std::size_t>(c) * f + a] * x[c];
      s = s - term;
    }
    x[a] = s / L[static_cast<std::size_t>(a) * f + a];
  }
  pace->charge(2LL * f * f);
}

// The lasso's dual scale: the least of the limit x and b / (b - Bg), the
// scale that minimises the quadratic part, or 1 where that has no minimum;
// 0.0 unless positive.
double scale_for(double x, double b, double Bg) {
  const double a = b - Bg;
  if (a > 0.0) {
    const double best = b / a;
    if (best < x) x = best;
  } else if (x > 1.0) {
    x = 1.0;
  }
  if (!(x > 0.0)) x = 0.0;
  return x;
}

// The lasso's gap at scale x, less any bounds' share.
double lasso_gap(double x, double pen_sum, double Bg, double b) {
  const double xx = x * x;
  const double up = 1.0 + xx;
  const double c1 = up / 2.0;
  const double down = 1.0 - x;
  const double dd = down * down;
  const double c2 = dd / 2.0;
  const double t1 = c1 * Bg;
  const double t2 = c2 * b;
  const double lead = pen_sum - t1;
  return lead + t2;
}

// The gap at the second dual point (rho, from the extrapolation): sweeps
// converge linearly, and so the residuals' extrapolation lies far nearer
// the optimum's than the residuals do, while the scaled residuals' gap
// falls only as the square root of the fit's excess.
double dual_gap(const PathEngine *e, const Subproblem *sp, const Penalty &pen,
                double pen_sum, Pacer *pace) {
  const Gram *g = e->problem.gram;
  const int n = e->n, p = e->p;
  const double dn = static_cast<double>(n);
  const bool sparse = g->sparse != nullptr;
  const bool shifted = sparse && g->intercept;
  const double *r = sp->resid, *rho = sp->dual;
  double Bx = 0.0;
  for (int i = 0; i < sp->size; ++i) {
    const int a = sp->order[i];
    const double b = sp->coef[a];
    if (b == 0.0) continue;
    const double term = b * sp->gdual[sp->set_var[a]];
    Bx = Bx + term;
  }
  double xs = HUGE_VAL;
  for (int j = 0; j < p; ++j) {
    if (!e->kept[j]) continue;
    const double w = weight(e, sp, j, 0);
    if (!penalised(w)) continue;
    double v;
    if (sp->fresh[j]) {
      v = std::fabs(sp->gdual[j]);
    } else {
      const double moved = e->scale[j] * sp->dual_dist;
      const double b = sp->bound[j] + moved;
      v = b * kInflate;
    }
    if (!(v > 0.0)) continue;
    const double shrink = pen.l1 * w;
    const double ratio = shrink / v;
    if (ratio < xs) xs = ratio;
  }
  double rp = 0.0, pp = 0.0;
  for (int i = 0; i < n; ++i) {
    double a = r[i] * rho[i], b = rho[i] * rho[i];
    if (sparse && g->obs != nullptr) {
      a = g->obs[i] * a;
      b = g->obs[i] * b;
    }
    rp = rp + a;
    pp = pp + b;
  }
  if (shifted) {
    const double Sr = r[n], Sp = rho[n];
    const double a = Sr * Sp, b = Sp * Sp;
    rp = rp - a / dn;
    pp = pp - b / dn;
  }
  pace->charge(static_cast<long long>(p) + 3LL * n + sp->size);
  if (!(pp > 0.0)) return HUGE_VAL;
  const double nB = dn * Bx;
  double s = (rp + nB) / pp;
  if (s > xs) s = xs;
  if (!(s > 0.0)) s = 0.0;
  double d2 = 0.0;
  for (int i = 0; i < n; ++i) {
    const double sp = s * rho[i];
    const double d = r[i] - sp;
    double dd = d * d;
    if (sparse && g->obs != nullptr) dd = g->obs[i] * dd;
    d2 = d2 + dd;
  }
  if (shifted) {
    const double sS = s * rho[n];
    const double dS = r[n] - sS;
    const double dd = dS * dS;
    d2 = d2 - dd / dn;
  }
  const double twice = 2.0 * dn;
  const double sB = s * Bx;
  const double lead = pen_sum - sB;
  return d2 / twice + lead;
}

}  // namespace

void factor_free(PathEngine *e, Subproblem *sp, Pacer *pace) {
  const int f = sp->nfree;
  double *L = sp->chol;
  for (int a = 0; a < f; ++a) {
    sp->dependent[a] = 0;
    for (int b = 0; b <= a; ++b) {
      double s = curvature(e, sp, a, b, pace);
      for (int c = 0; c < b; ++c) {
        if (sp->dependent[c]) continue;
        const double term = L[static_cast<std::size_t>(a) * f + c] *
                            L[static_cast<std::size_t>(b) * f + c];
        s = s - term;
      }
      if (b < a) {
        L[static_cast<std::size_t>(a) * f + b] =
            sp->dependent[b] ? 0.0 : s / L[static_cast<std::size_t>(b) * f + b];
        continue;
      }
      const double floor = kDependent * curvature(e, sp, a, a, pace);
      if (!(s > floor)) {
        sp->dependent[a] = 1;
        L[static_cast<std::size_t>(a) * f + a] = 0.0;
      } else {
        L[static_cast<std::size_t>(a) * f + a] = std::sqrt(s);
      }
    }
    pace->charge(static_cast<long long>(a + 1) * (a + 1));
  }
}

void fit_free(PathEngine *e, Subproblem *sp, Pacer *pace) {
  const int f = sp->nfree;
  if (f == 0) return;
  double *x = sp->delta;
  for (int a = 0; a < f; ++a) {
    x[a] =
        e->problem.C[sp->free_var[a] +
                     static_cast<std::size_t>(sp->k0 + sp->free_col[a]) * e->p];
  }
  substitute(sp, x, pace);
  for (int a = 0; a < f; ++a) {
    const int s = sp->set_pos[sp->free_var[a]];
    sp->coef[static_cast<std::size_t>(s) * sp->q + sp->free_col[a]] = x[a];
  }
}

namespace {

// The free coefficients' refit: d in delta (L L' d = g_F), corr = P d (times
// Omega when coupled), and what the refit gains, which it returns.
double free_refit(PathEngine *e, Subproblem *sp, Pacer *pace) {
  const int p = e->p, q = sp->q;
  const std::size_t pp = static_cast<std::size_t>(p);
  double *d = sp->delta;
  for (int a = 0; a < sp->nfree; ++a) {
    d[a] = sp->grad[sp->free_var[a] + sp->free_col[a] * pp];
  }
  substitute(sp, d, pace);
  double s = 0.0;
  for (int a = 0; a < sp->nfree; ++a) {
    const double term = sp->grad[sp->free_var[a] + sp->free_col[a] * pp] * d[a];
    s = s + term;
  }
  for (std::size_t c = 0; c < pp * q; ++c) sp->corr[c] = 0.0;
  for (int a = 0; a < sp->nfree; ++a) {
    if (d[a] == 0.0) continue;
    const double *col = e->pcol[sp->free_var[a]];
    const int m = sp->free_col[a];
    for (int k = 0; k < q; ++k) {
      double w = d[a];
      if (sp->coupled)
        w = d[a] * sp->omega[m + static_cast<std::size_t>(k) * q];
      add_scaled(sp->corr + k * pp, col, w, p);
    }
    pace->charge(static_cast<long long>(p) * q);
  }
  return s / 2.0;
}

// The sums over the fit's non-zero coefficients.
struct FitSums {
  double pen = 0.0, BC = 0.0, Bg = 0.0, E = 0.0;
};

FitSums fit_sums(const PathEngine *e, const Subproblem *sp, const Penalty &pen,
                 bool corrected, Pacer *pace) {
  const int q = sp->q;
  const std::size_t pp = static_cast<std::size_t>(e->p);
  FitSums f;
  const bool ridge = pen.ridge > 0.0;
  int next_free = 0;
  for (int i = 0; i < sp->size; ++i) {
    const int a = sp->order[i];
    const int j = sp->set_var[a];
    const double *coef = sp->coef + static_cast<std::size_t>(a) * q;
    for (int k = 0; k < q; ++k) {
      const std::size_t c = j + k * pp;
      const double b = coef[k];
      const double w = weight(e, sp, j, k);
      double bp = b;
      // Free coordinates come in the sweep's order too.
      if (corrected && next_free < sp->nfree && sp->free_var[next_free] == j &&
          sp->free_col[next_free] == k) {
        bp = b + sp->delta[next_free];
        ++next_free;
      }
      const double C =
          e->problem.C[j + static_cast<std::size_t>(sp->k0 + k) * pp];
      const double g = sp->grad[c];
      if (b != 0.0) {
        const double both = C + g;
        const double term = b * both;
        f.E = f.E + term;
        if (penalised(w)) {
          const double shrink = pen.l1 * w;
          const double t1 = shrink * std::fabs(b);
          f.pen = f.pen + t1;
          if (ridge) {
            const double rw = pen.ridge * w;
            const double rb = rw * b;
            const double rbb = rb * b;
            const double t2 = rbb / 2.0;
            f.pen = f.pen + t2;
          }
        }
      }
      if (bp != 0.0) {
        const double gp = corrected ? g - sp->corr[c] : g;
        const double t3 = bp * C;
        f.BC = f.BC + t3;
        const double t4 = bp * gp;
        f.Bg = f.Bg + t4;
      }
    }
  }
  pace->charge(static_cast<long long>(sp->size) * q);
  return f;
}

// A coordinate's share of the dual point: its gradient v, |g'| where its row
// is fresh and its bound (plus |corr|) where only bounded; and side, the
// bound towards which v points (for a bounded row either: the larger), +Inf
// without bounds.
void dual_share(const PathEngine *e, const Subproblem *sp, int j, int k,
                bool corrected, double *v, double *side) {
  const std::size_t c = j + static_cast<std::size_t>(k) * e->p;
  const bool boxed = e->problem.lower != nullptr;
  *side = HUGE_VAL;
  if (e->mode != PathMode::residual || sp->fresh[j]) {
    const double gv = corrected ? sp->grad[c] - sp->corr[c] : sp->grad[c];
    *v = std::fabs(gv);
    if (boxed)
      *side = gv > 0.0 ? upper_bound(e, sp, j, k) : -lower_bound(e, sp, j, k);
  } else {
    *v = corrected ? sp->bound[c] + std::fabs(sp->corr[c]) : sp->bound[c];
    if (boxed) {
      const double hi = upper_bound(e, sp, j, k);
      const double lo = -lower_bound(e, sp, j, k);
      *side = hi > lo ? hi : lo;
    }
  }
}

// The lasso's dual scale x (from +Inf), or the elastic net's conjugate
// share conj, over the kept rows and their coordinates.
void scale_and_conjugate(const PathEngine *e, const Subproblem *sp,
                         const Penalty &pen, bool corrected, double *x,
                         double *conj, Pacer *pace) {
  const int q = sp->q;
  const bool boxed = e->problem.lower != nullptr;
  *x = HUGE_VAL;
  *conj = 0.0;
  for (int j = 0; j < e->p; ++j) {
    if (!e->kept[j]) continue;
    for (int k = 0; k < q; ++k) {
      const double w = weight(e, sp, j, k);
      if (std::isinf(w) ||
          (!penalised(w) && (!boxed || unconstrained(e, sp, j, k))))
        continue;
      double v, side;
      dual_share(e, sp, j, k, corrected, &v, &side);
      const double shrink = pen.l1 * w;
      if (e->alpha == 1.0) {
        if (v > 0.0 && std::isinf(side)) {
          const double ratio = shrink / v;
          if (ratio < *x) *x = ratio;
        }
      } else if (v > shrink) {
        const double d = v - shrink;
        const double rw = pen.ridge * w;
        // The maximiser of v b - shrink |b| - rw b^2 / 2, d / rw, held at the
        // side's bound.
        const double at = d / rw;
        if (!(at > side)) {
          const double dd = d * d;
          const double den = 2.0 * rw;
          const double term = dd / den;
          *conj = *conj + term;
        } else {
          const double lin = d * side;
          const double sq = ((rw * side) * side) / 2.0;
          const double term = lin - sq;
          *conj = *conj + term;
        }
      }
    }
    pace->charge(q);
  }
}

// With bounds, the lasso's coordinates that point at a finite bound add
// (x v - shrink) |bound| where x v exceeds the shrinkage, instead of
// limiting x: *box at scale xs, *box1 at scale x1, in one pass.
void bound_shares(const PathEngine *e, const Subproblem *sp, const Penalty &pen,
                  bool corrected, double xs, double x1, double *box,
                  double *box1, Pacer *pace) {
  const int q = sp->q;
  *box = 0.0;
  *box1 = 0.0;
  for (int j = 0; j < e->p; ++j) {
    if (!e->kept[j]) continue;
    for (int k = 0; k < q; ++k) {
      const double w = weight(e, sp, j, k);
      if (std::isinf(w) || (!penalised(w) && unconstrained(e, sp, j, k)))
        continue;
      double v, side;
      dual_share(e, sp, j, k, corrected, &v, &side);
      if (std::isinf(side)) continue;
      const double shrink = pen.l1 * w;
      const double xv = xs * v;
      if (xv > shrink) {
        const double over = xv - shrink;
        const double term = over * side;
        *box = *box + term;
      }
      const double xv1 = x1 * v;
      if (xv1 > shrink) {
        const double over = xv1 - shrink;
        const double term = over * side;
        *box1 = *box1 + term;
      }
    }
  }
  pace->charge(static_cast<long long>(e->p) * q);
}

}  // namespace

double certificate(PathEngine *e, Subproblem *sp, const Penalty &pen,
                   Pacer *pace) {
  const bool corrected = sp->nfree > 0;
  const double refit = corrected ? free_refit(e, sp, pace) : 0.0;
  const FitSums f = fit_sums(e, sp, pen, corrected, pace);
  sp->explained = f.E;
  const double b = sp->D0 - f.BC;
  double x, conj;
  scale_and_conjugate(e, sp, pen, corrected, &x, &conj, pace);
  double gap;
  if (e->alpha == 1.0) {
    const double xs = scale_for(x, b, f.Bg);
    gap = lasso_gap(xs, f.pen, f.Bg, b);
    // The bounds' share grows with the scale, so the scale that minimises
    // the rest may not be the best: the gap is also taken at x = 1 (held
    // below the limit), the optimum's own scale, and the smaller kept.
    if (e->problem.lower != nullptr) {
      double x1 = x < 1.0 ? x : 1.0;
      if (!(x1 > 0.0)) x1 = 0.0;
      double box, box1;
      bound_shares(e, sp, pen, corrected, xs, x1, &box, &box1, pace);
      const double gs = gap + box;
      const double g1 = lasso_gap(x1, f.pen, f.Bg, b) + box1;
      gap = g1 < gs ? g1 : gs;
    }
  } else {
    const double lead = f.pen - f.Bg;
    gap = lead + conj;
  }
  gap = gap + refit;
  if (sp->has_dual) {
    const double other = dual_gap(e, sp, pen, f.pen, pace);
    if (other < gap) gap = other;
  }
  if (!(gap > 0.0)) gap = 0.0;
  return gap;
}

double explained(const PathEngine *, const Subproblem *sp) {
  return sp->explained;
}

}  // namespace kelvora
