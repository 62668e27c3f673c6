#include "common/exact_fp.h"

// The exact fit on the support.  Once coordinate descent has found which
// coefficients are non-zero and their signs, the lasso on them is a linear
// system: for the support S (the non-zero coordinates that are not free and
// unbounded, a free coordinate with a bound among them with a cut of 0) and
// the free unbounded coordinates F, in the factor's order,
//   sum over c' in S and F of H_cc' b_c' = C_c - l1 W_c sign(B_c)  (c in S)
//                                        = C_c                     (c in F),
// H_(jk),(lm) = P_jl Omega_km (P_jl without Omega), where P_jl is read from
// P's columns (covariance), is dot16(x~_j, x~_l) / n (residual), or
// sparse_cross(j, l) (residual with x sparse, path/sparse.h), (j, k) being
// the coordinate that joins the factor and (l, m) one in it before.  Its
// solution, where it keeps every sign, is the minimiser over that face of
// the objective, and its gradients meet the cuts on S to within rounding,
// so that its certificate is small where coordinate descent's would need
// many more sweeps.  Only for the lasso (alpha = 1): the elastic net's ridge
// changes with lambda and would refactor every time.
//
// The factor H = L L' is kept from one solve to the next and only amended:
//   a coordinate that joins is a new last row, L_ab = (H_ab - dot16(L_a,
//   L_b over c < b)) / L_bb, then L_aa = sqrt(H_aa - dot16(L_a, L_a over c <
//   a)), refused (and the solve given up) unless that pivot exceeds 1e-12
//   H_aa;
//   a coordinate that leaves, at position i, takes its row and column out
//   and folds its column v (the entries below the diagonal) into the rows
//   below by the rank-one update, for k = i + 1, i + 2, ...:
//     r = sqrt(L_kk L_kk + v_k v_k); c_k = r / L_kk; d_k = L_kk / r; s_k =
//     v_k / L_kk; L_kk = r; and for each row j below k: L_jk = (L_jk + s_k
//     v_j) d_k, then v_j = c_k v_j - s_k L_jk;
//   leaving coordinates are taken out last position first, and joining ones
//   are added in the sweep's order.
// A step that stops where a coefficient reaches zero takes it out, and the
// solve runs again, at most kMaxSteps times.
// The solve is L y = rhs, y_a = (rhs_a - dot16(L_a, y over c < a)) / L_aa
// in increasing a; then L' b = y by columns: for c from the last down, b_c =
// y_c / L_cc, and y_a = y_a - L_ca b_c for every a < c.  rhs_c is C_c for c
// in F, and C_c - cut or C_c + cut for B_c > 0 or < 0 (cut = l1 W_c).
//
// A fit, support_fit():
//   nothing is done (the fit left as it is) when the working set holds no
//   coordinate of S or F, or more than kNewtonMax, or, with bounds, a
//   non-zero coefficient equal to its lower or upper bound;
//   the factor's coordinates no longer in S or F leave, then those of S and
//   F not in it join, in the sweep's order (variable increasing, then
//   column); a join refused ends the fit there, the factor keeping what
//   left and joined before it, the coefficients unchanged;
//   then, until a solution b keeps every sign: with t_c = (edge - B_c) /
//   (b_c - B_c) for a coordinate of S whose b_c lies beyond a non-zero bound
//   (edge that bound, upper first), and t_c = B_c / (B_c - b_c) for one whose b_c
//   has left B_c's sign (is 0 or of the other sign), checked in that order,
//   the step is the smallest t below 1 (the first in the factor's order on a
//   tie); where there is none, B = b and the fit is exact; else every other
//   coordinate of the factor moves to B_c + t (b_c - B_c), the one that set
//   t is put at its edge or at 0.0, and a bound ends the fit there (not
//   exact), while a zero is followed by the leaving of the coordinates at
//   zero and another solve; after kMaxSteps (64) solves that stopped short,
//   their steps taken, the fit ends there, not exact.
// A fit that got past the refusals, exact or not, starts the extrapolation's
// history afresh.

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "path/engine_state.h"
#include "path/kernels.h"
#include "path/sparse.h"

namespace kelvora {

namespace {

constexpr double kPivot = 1e-12;
constexpr int kMaxSteps = 64;
// Columns of x~ whose products with a joining column are formed together.
constexpr int kProducts = 6;

// H between coordinates (j, k) and (l, m).
double curvature(const PathEngine *e, const Unit *u, int j, int k, int l,
                 int m) {
  double pjl;
  if (e->mode == PathMode::covariance) {
    pjl = e->pcol[l][j];
  } else if (e->problem.gram->sparse != nullptr) {
    pjl = sparse_cross(e->problem.gram, j, l);
  } else {
    const double d = dot16(e->xcol[j], e->xcol[l], e->n);
    pjl = d / static_cast<double>(e->n);
  }
  if (!u->coupled) return pjl;
  return pjl * u->omega[k + static_cast<std::size_t>(m) * u->q];
}

double *row(Unit *u, int a) {
  return u->factor + static_cast<std::size_t>(a) * u->fcap;
}

void make_room(PathEngine *e, Unit *u) {
  if (u->fsize < u->fcap) return;
  const int cap = u->fcap < 16 ? 16 : 2 * u->fcap;
  double *next = nullptr;
  grow(e, reinterpret_cast<void **>(&next),
       static_cast<std::size_t>(cap) * cap, sizeof(double));
  for (int a = 0; a < u->fsize; ++a) {
    std::memcpy(next + static_cast<std::size_t>(a) * cap, row(u, a),
                sizeof(double) * (a + 1));
  }
  std::free(u->factor);
  u->factor = next;
  grow(e, reinterpret_cast<void **>(&u->fvar), cap, sizeof(int));
  grow(e, reinterpret_cast<void **>(&u->fcol), cap, sizeof(int));
  grow(e, reinterpret_cast<void **>(&u->fsol), cap, sizeof(double));
  u->fcap = cap;
}

// Appends (j, k) as the factor's last row; false, leaving the factor as it
// was, when its pivot shows it dependent on the others.
bool append(PathEngine *e, Unit *u, int j, int k, Pacer *pace) {
  make_room(e, u);
  const int a = u->fsize;
  double *La = row(u, a);
  // The new row's products with the columns of x~ already in, kProducts to
  // a call (the same bits as one dot16() each), and once per
  // variable, whose coordinates stand together.
  double *pj = e->work_p;
  if (e->mode == PathMode::residual && e->problem.gram->sparse == nullptr) {
    const double dn = static_cast<double>(e->n);
    int b = 0;
    while (b < a) {
      const double *cols[kProducts];
      int first[kProducts], count = 0;
      while (b < a && count < kProducts) {
        first[count] = b;
        cols[count] = e->xcol[u->fvar[b]];
        while (b < a && u->fvar[b] == u->fvar[first[count]]) ++b;
        ++count;
      }
      double d[kProducts];
      dot16_many(e->xcol[j], cols, count, e->n, d);
      for (int c = 0; c < count; ++c) {
        const int end = c + 1 < count ? first[c + 1] : b;
        const double v = d[c] / dn;
        for (int t = first[c]; t < end; ++t) pj[t] = v;
      }
    }
  }
  for (int b = 0; b < a; ++b) {
    double h;
    if (e->mode == PathMode::residual && e->problem.gram->sparse == nullptr) {
      h = u->coupled ? pj[b] * u->omega[k + static_cast<std::size_t>(u->fcol[b]) * u->q]
                     : pj[b];
    } else {
      h = curvature(e, u, j, k, u->fvar[b], u->fcol[b]);
    }
    const double *Lb = row(u, b);
    const double d = dot16(La, Lb, b);
    La[b] = (h - d) / Lb[b];
  }
  const double h = curvature(e, u, j, k, j, k);
  const double d = dot16(La, La, a);
  const double s = h - d;
  pace->charge(static_cast<long long>(a) * a / 2 +
               static_cast<long long>(a) *
                   (e->mode == PathMode::residual ? e->n : 1));
  if (!(s > kPivot * h)) return false;
  La[a] = std::sqrt(s);
  u->fvar[a] = j;
  u->fcol[a] = k;
  u->fpos[j + static_cast<std::size_t>(k) * e->p] = a;
  u->fsize = a + 1;
  return true;
}

// Takes position i out of the factor.
void remove_at(PathEngine *e, Unit *u, int i, Pacer *pace) {
  const int m = u->fsize;
  // The rank-one update runs row by row: each entry sees the same
  // operations in the same order as column by column, and a row's entries
  // lie together.
  double *c = u->fsol;   // c_k and s_k, for k > i
  double *sn = e->work_p;
  double *inv = e->work_p + u->fsize;
  for (int j = i + 1; j < m; ++j) {
    double *Lj = row(u, j);
    double v = Lj[i];
    for (int k = i + 1; k < j; ++k) {
      const double sv = sn[k] * v;
      const double num = Lj[k] + sv;
      Lj[k] = num * inv[k];
      const double cv = c[k] * v;
      const double sl = sn[k] * Lj[k];
      v = cv - sl;
    }
    const double ljj = Lj[j];
    const double t1 = ljj * ljj;
    const double t2 = v * v;
    const double r = std::sqrt(t1 + t2);
    c[j] = r / ljj;
    inv[j] = ljj / r;
    sn[j] = v / ljj;
    Lj[j] = r;
  }
  // Close the gap: rows below i move up, and their entries right of column
  // i move left.
  u->fpos[u->fvar[i] + static_cast<std::size_t>(u->fcol[i]) * e->p] = -1;
  for (int a = i + 1; a < m; ++a) {
    const double *from = row(u, a);
    double *to = row(u, a - 1);
    for (int b = 0; b < i; ++b) to[b] = from[b];
    for (int b = i + 1; b <= a; ++b) to[b - 1] = from[b];
    u->fvar[a - 1] = u->fvar[a];
    u->fcol[a - 1] = u->fcol[a];
    u->fpos[u->fvar[a - 1] + static_cast<std::size_t>(u->fcol[a - 1]) * e->p] = a - 1;
  }
  u->fsize = m - 1;
  pace->charge(static_cast<long long>(m - i) * (m - i) + static_cast<long long>(m) * (m - i));
}

// Takes out of the factor, last position first, the coordinates the fit no
// longer holds: penalised ones at zero, and rows outside the working set.
void drop_unwanted(PathEngine *e, Unit *u, Pacer *pace) {
  const int q = u->q;
  for (int i = u->fsize - 1; i >= 0; --i) {
    const int j = u->fvar[i], k = u->fcol[i];
    const int s = u->slot_of[j];
    const bool keep =
        s >= 0 && (unconstrained(e, u, j, k) ||
                   u->coef[static_cast<std::size_t>(s) * q + k] != 0.0);
    if (!keep) remove_at(e, u, i, pace);
  }
}

// The solution x of the system for the factor's coordinates, with the
// signs the fit has now.
void solve_support(const PathEngine *e, Unit *u, const Penalty &pen,
                   double *x, Pacer *pace) {
  const int q = u->q, m = u->fsize;
  const std::size_t pp = static_cast<std::size_t>(e->p);
  for (int a = 0; a < m; ++a) {
    const int j = u->fvar[a], k = u->fcol[a];
    const double C = e->problem.C[j + static_cast<std::size_t>(u->k0 + k) * pp];
    const double w = weight(e, u, j, k);
    if (unconstrained(e, u, j, k)) {
      x[a] = C;
    } else {
      const double b = u->coef[static_cast<std::size_t>(u->slot_of[j]) * q + k];
      const double cut = pen.l1 * w;
      x[a] = b > 0.0 ? C - cut : C + cut;
    }
  }
  for (int a = 0; a < m; ++a) {
    const double *La = row(u, a);
    const double d = dot16(La, x, a);
    x[a] = (x[a] - d) / La[a];
  }
  for (int c = m - 1; c >= 0; --c) {
    const double *Lc = row(u, c);
    x[c] = x[c] / Lc[c];
    sub_scaled(x, Lc, x[c], c);
  }
  pace->charge(static_cast<long long>(m) * m);
}

}  // namespace

double support_cost(const PathEngine *e, const Unit *u, int *size) {
  const int q = u->q;
  const std::size_t pp = static_cast<std::size_t>(e->p);
  double join = 0.0, want = 0.0;
  for (int i = 0; i < u->size; ++i) {
    const int a = u->order[i];
    const int j = u->slot_var[a];
    for (int k = 0; k < q; ++k) {
      const double w = weight(e, u, j, k);
      if (std::isinf(w)) continue;
      if (!(unconstrained(e, u, j, k) ||
            u->coef[static_cast<std::size_t>(a) * q + k] != 0.0))
        continue;
      want = want + 1.0;
      if (u->fpos[j + k * pp] < 0) join = join + 1.0;
    }
  }
  *size = static_cast<int>(want);
  const double leave = static_cast<double>(u->fsize) - (want - join);
  // A curvature entry costs a product of two columns: a dense one's n, or
  // the merge of two sparse ones.
  double per = 1.0;
  if (e->mode == PathMode::residual) {
    per = observations_per_column(e);
    if (e->problem.gram->sparse != nullptr) per = 2.0 * per;
  }
  const double grown = join * want * (want / 2.0 + per);
  const double shrunk = leave * want * want;
  return grown + shrunk + 2.0 * want * want;
}

Fit support_fit(PathEngine *e, Unit *u, const Penalty &pen, Pacer *pace) {
  const int q = u->q;
  const std::size_t pp = static_cast<std::size_t>(e->p);
  // How many coordinates the fit should hold.
  int want = 0;
  for (int i = 0; i < u->size; ++i) {
    const int a = u->order[i];
    const int j = u->slot_var[a];
    for (int k = 0; k < q; ++k) {
      const double w = weight(e, u, j, k);
      if (std::isinf(w)) continue;
      if (unconstrained(e, u, j, k) ||
          u->coef[static_cast<std::size_t>(a) * q + k] != 0.0)
        ++want;
    }
  }
  if (want == 0 || want > kNewtonMax) return Fit::none;
  // A coefficient held at a bound other than zero is not on the face the
  // system describes: only sweeps move it.
  const bool boxed = e->problem.lower != nullptr;
  if (boxed) {
    for (int i = 0; i < u->size; ++i) {
      const int a = u->order[i];
      const int j = u->slot_var[a];
      for (int k = 0; k < q; ++k) {
        const double b = u->coef[static_cast<std::size_t>(a) * q + k];
        if (b != 0.0 && (b == lower_bound(e, u, j, k) || b == upper_bound(e, u, j, k)))
          return Fit::none;
      }
    }
  }
  drop_unwanted(e, u, pace);
  // In, in the sweep's order.
  for (int i = 0; i < u->size; ++i) {
    const int a = u->order[i];
    const int j = u->slot_var[a];
    for (int k = 0; k < q; ++k) {
      const double w = weight(e, u, j, k);
      if (std::isinf(w)) continue;
      if (!(unconstrained(e, u, j, k) ||
            u->coef[static_cast<std::size_t>(a) * q + k] != 0.0))
        continue;
      if (u->fpos[j + k * pp] >= 0) continue;
      if (!append(e, u, j, k, pace)) return Fit::none;
    }
  }
  // Each step that stops short takes one coefficient out of the support.
  // Signs that keep changing mean that the support has not settled: after
  // kMaxSteps such steps the sweeps take over again.
  for (int steps = 0;; ++steps) {
    if (steps == kMaxSteps) {
      u->held = 0;
      u->ring = 0;
      u->since = 0;
      return Fit::none;
    }
    const int m = u->fsize;
    if (m == 0) break;
    double *x = u->fsol;
    solve_support(e, u, pen, x, pace);
    // Where a sign would change, go from the fit towards the solution only
    // as far as the first coefficient that reaches zero, and set that one to
    // zero: the objective falls all along the way, since on the face it is a
    // convex quadratic least at the solution.
    // A bound reached first ends the exact fit there, the coefficient held
    // at it.
    double step = 1.0;
    int first = -1;
    double held_at = 0.0;
    for (int a = 0; a < m; ++a) {
      const int j = u->fvar[a], k = u->fcol[a];
      if (unconstrained(e, u, j, k)) continue;
      const double b = u->coef[static_cast<std::size_t>(u->slot_of[j]) * q + k];
      if (boxed) {
        const double lo = lower_bound(e, u, j, k), hi = upper_bound(e, u, j, k);
        const double edge = x[a] > hi ? hi : (x[a] < lo ? lo : 0.0);
        if (edge != 0.0) {
          const double to = edge - b;
          const double span = x[a] - b;
          const double t = to / span;
          if (t < step) {
            step = t;
            first = a;
            held_at = edge;
          }
        }
      }
      if (b > 0.0 ? x[a] > 0.0 : x[a] < 0.0) continue;
      const double gap = b - x[a];
      const double t = b / gap;
      if (t < step) {
        step = t;
        first = a;
        held_at = 0.0;
      }
    }
    if (first < 0) {
      for (int a = 0; a < m; ++a) {
        u->coef[static_cast<std::size_t>(u->slot_of[u->fvar[a]]) * q + u->fcol[a]] = x[a];
      }
      break;
    }
    for (int a = 0; a < m; ++a) {
      double *b = u->coef + static_cast<std::size_t>(u->slot_of[u->fvar[a]]) * q + u->fcol[a];
      if (a == first) {
        *b = held_at;
        continue;
      }
      const double d = x[a] - *b;
      const double move = step * d;
      *b = *b + move;
    }
    if (held_at != 0.0) {
      u->held = 0;
      u->ring = 0;
      u->since = 0;
      return Fit::none;
    }
    drop_unwanted(e, u, pace);
  }
  u->held = 0;
  u->ring = 0;
  u->since = 0;
  return Fit::exact;
}

}  // namespace kelvora
