#include "common/exact_fp.h"

// The exact fit on the support.  Once coordinate descent has found which
// coefficients are non-zero and their signs, the lasso on them is a linear
// system: for the support S (the non-zero coordinates that are not free and
// unbounded, a free coordinate with a bound among them with a shrinkage of 0)
// and the free unbounded coordinates F, in the factor's order,
//   sum over c' in S and F of H_cc' b_c' = C_c - l1 W_c sign(B_c)  (c in S)
//                                        = C_c                     (c in F),
// H_(jk),(lm) = P_jl Omega_km (P_jl without Omega), where P_jl is read from
// P's columns (covariance), is dot4(x~_j, x~_l) / n (residual), or
// sparse_cross(j, l) (residual with x sparse, path/sparse.h), (j, k) being
// the coordinate that joins the factor and (l, m) one in it before.  Its
// solution, where it keeps every sign, is the minimiser over that face of
// the objective, and its gradients meet the shrinkages on S to within
// rounding, so that its certificate is small where coordinate descent's would
// need many more sweeps.  Only for the lasso (alpha = 1): the elastic net's
// ridge changes with lambda and would refactor every time.
//
// The factor H = L L' is kept from one solve to the next and only amended:
//   a coordinate that joins is a new last row, L_ab = (H_ab - dot4(L_a,
//   L_b over c < b)) / L_bb, then L_aa = sqrt(H_aa - dot4(L_a, L_a over c <
//   a)), unless that pivot is at most 1e-12 H_aa: the coordinate then
//   depends (to within rounding) on those in the factor, as an exact,
//   scaled or affine copy of a column does, or any column once the support
//   nears the rank of x~.  It is carried beside the factor instead: its row
//   L_a (the entries left of its pivot, as computed) is kept and amended
//   with the factor, and the exact fit holds its coefficient where the
//   sweeps left it;
//   a coordinate that leaves, at position i, takes its row and column out
//   and folds its column v (the entries below the diagonal, and the carried
//   rows' entries i) into the rows below, and into every carried row, by
//   the rank-one update, for k = i + 1, i + 2, ...:
//     r = sqrt(L_kk L_kk + v_k v_k); c_k = r / L_kk; d_k = L_kk / r; s_k =
//     v_k / L_kk; L_kk = r; and for each row j below k: L_jk = (L_jk + s_k
//     v_j) d_k, then v_j = c_k v_j - s_k L_jk;
//   leaving coordinates are taken out last position first, and joining ones
//   are added in the sweep's order;
//   after every change, each carried row in the order it was carried gets
//   the entries of the factor's rows added since (L_ab as for a joining
//   row), and joins the factor as its last row (L_aa = sqrt(H_aa -
//   dot4(L_a, L_a))) once that pivot exceeds 1e-12 H_aa, which only a
//   leaving coordinate can bring about; the rows are then gone over again
//   until none joins.
// A step that stops where a coefficient reaches zero takes it out, and the
// solve runs again, at most kMaxSteps times.
// The solve is L y = rhs, y_a = (rhs_a - dot16(L_a, y over c < a)) / L_aa
// in increasing a; then, for each carried coordinate d with B_d != 0 in the
// order they were carried, y_a = y_a - L_da B_d for every a (so that B_d
// stays fixed and its part H_ad B_d leaves the right side); then L' b = y by
// columns: for c from the last down, b_c = y_c / L_cc, and y_a = y_a - L_ca
// b_c for every a < c.  rhs_c is C_c for c in F, and C_c - shrink or C_c +
// shrink for B_c > 0 or < 0 (shrink = l1 W_c).  With dependent columns the
// lasso's solution is not unique; the fit is the one of the coefficients held,
// and the sweeps move those.
//
// A fit, support_fit():
//   nothing is done (the fit left as it is) when the working set holds no
//   coordinate of S or F, or more than kNewtonMax, or, with bounds, a
//   non-zero coefficient equal to its lower or upper bound;
//   the carried coordinates no longer in S or F are dropped, the factor's
//   coordinates no longer in S or F leave, then those of S and F neither in
//   it nor carried join, in the sweep's order (variable increasing, then
//   column);
//   then, until a solution b keeps every sign: with t_c = (edge - B_c) /
//   (b_c - B_c) for a coordinate of S whose b_c lies beyond a non-zero bound
//   (edge that bound, upper first), and t_c = B_c / (B_c - b_c) for one whose
//   b_c has left B_c's sign (is 0 or of the other sign), checked in that
//   order, the step is the smallest t below 1 (the first in the factor's order
//   on a tie); where there is none, B = b and the fit is exact; else every
//   other coordinate of the factor moves to B_c + t (b_c - B_c), the one that
//   set t is put at its edge or at 0.0, and a bound ends the fit there (not
//   exact), while a zero is followed by the leaving of the coordinates at
//   zero and another solve; after kMaxSteps (64) solves that stopped short,
//   their steps taken, the fit ends there, not exact.
// A fit that got past the first checks, exact or not, starts the
// extrapolation's history afresh.

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "path/engine_state.h"
#include "path/kernels.h"
#include "path/sparse.h"

namespace kelvora {

namespace {

// The coordinates that join the factor together.
constexpr int kJoinBatch = 16;
// fpos of a carried coordinate.
constexpr int kCarried = -2;

// H between coordinates (j, k) and (l, m).
double curvature(const PathEngine *e, const Subproblem *sp, int j, int k, int l,
                 int m) {
  double pjl;
  if (e->mode == PathMode::covariance) {
    pjl = e->pcol[l][j];
  } else if (e->problem.gram->sparse != nullptr) {
    pjl = sparse_cross(e->problem.gram, j, l);
  } else {
    const double d = dot4(e->xcol[j], e->xcol[l], e->n);
    pjl = d / static_cast<double>(e->n);
  }
  if (!sp->coupled) return pjl;
  return pjl * sp->omega[k + static_cast<std::size_t>(m) * sp->q];
}

double *row(Subproblem *sp, int a) {
  return sp->factor + static_cast<std::size_t>(a) * sp->fcap;
}
double *carried_row(Subproblem *sp, int i) {
  return sp->carry + static_cast<std::size_t>(i) * sp->fcap;
}

// Room in the factor for at least rows rows, and in each carried row for as
// many entries.
void make_room(PathEngine *e, Subproblem *sp, int rows) {
  if (rows <= sp->fcap) return;
  int cap = sp->fcap < 16 ? 16 : 2 * sp->fcap;
  while (cap < rows) cap = 2 * cap;
  double *next = nullptr;
  grow(e, reinterpret_cast<void **>(&next),
       static_cast<std::size_t>(cap) * cap, sizeof(double));
  for (int a = 0; a < sp->fsize; ++a) {
    std::memcpy(next + static_cast<std::size_t>(a) * cap, row(sp, a),
                sizeof(double) * (a + 1));
  }
  std::free(sp->factor);
  sp->factor = next;
  if (sp->ccap > 0) {
    double *carry = nullptr;
    grow(e, reinterpret_cast<void **>(&carry),
         static_cast<std::size_t>(sp->ccap) * cap, sizeof(double));
    for (int i = 0; i < sp->csize; ++i) {
      std::memcpy(carry + static_cast<std::size_t>(i) * cap, carried_row(sp, i),
                  sizeof(double) * sp->cfill[i]);
    }
    std::free(sp->carry);
    sp->carry = carry;
  }
  grow(e, reinterpret_cast<void **>(&sp->fvar), cap, sizeof(int));
  grow(e, reinterpret_cast<void **>(&sp->fcol), cap, sizeof(int));
  grow(e, reinterpret_cast<void **>(&sp->fsol), cap, sizeof(double));
  grow(e, reinterpret_cast<void **>(&sp->fmap),
       2 * static_cast<std::size_t>(cap), sizeof(int));
  sp->fcap = cap;
}

// Carries coordinate (j, k), whose row's first `fill` entries are L.
void carry(PathEngine *e, Subproblem *sp, int j, int k, const double *L,
           int fill) {
  if (sp->csize == sp->ccap) {
    const int cap = sp->ccap < 4 ? 4 : 2 * sp->ccap;
    grow(e, reinterpret_cast<void **>(&sp->carry),
         static_cast<std::size_t>(cap) * sp->fcap, sizeof(double));
    grow(e, reinterpret_cast<void **>(&sp->cvar), cap, sizeof(int));
    grow(e, reinterpret_cast<void **>(&sp->ccol), cap, sizeof(int));
    grow(e, reinterpret_cast<void **>(&sp->cfill), cap, sizeof(int));
    sp->ccap = cap;
  }
  const int i = sp->csize++;
  std::memcpy(carried_row(sp, i), L, sizeof(double) * fill);
  sp->cvar[i] = j;
  sp->ccol[i] = k;
  sp->cfill[i] = fill;
  sp->fpos[j + static_cast<std::size_t>(k) * e->p] = kCarried;
}

// Drops carried coordinate i (its row is not needed any more).
void uncarry(PathEngine *e, Subproblem *sp, int i) {
  sp->fpos[sp->cvar[i] + static_cast<std::size_t>(sp->ccol[i]) * e->p] = -1;
  for (int t = i + 1; t < sp->csize; ++t) {
    std::memcpy(carried_row(sp, t - 1), carried_row(sp, t),
                sizeof(double) * sp->cfill[t]);
    sp->cvar[t - 1] = sp->cvar[t];
    sp->ccol[t - 1] = sp->ccol[t];
    sp->cfill[t - 1] = sp->cfill[t];
  }
  --sp->csize;
}

// Makes (j, k), whose row L holds its entries left of the factor's last
// position, the factor's last row with pivot s.
void become_last(PathEngine *e, Subproblem *sp, int j, int k, double s) {
  const int a = sp->fsize;
  row(sp, a)[a] = std::sqrt(s);
  sp->fvar[a] = j;
  sp->fcol[a] = k;
  sp->fpos[j + static_cast<std::size_t>(k) * e->p] = a;
  sp->fsize = a + 1;
}

// The carried rows brought up to the factor (their entries of rows added
// since), and each that no longer depends on the factor made its last row.
void settle_carried(PathEngine *e, Subproblem *sp, Pacer *pace) {
  for (bool joined = true; joined;) {
    joined = false;
    for (int i = 0; i < sp->csize; ++i) {
      double *L = carried_row(sp, i);
      const int j = sp->cvar[i], k = sp->ccol[i];
      for (int b = sp->cfill[i]; b < sp->fsize; ++b) {
        const double *Lb = row(sp, b);
        const double h = curvature(e, sp, j, k, sp->fvar[b], sp->fcol[b]);
        const double d = dot4(L, Lb, b);
        L[b] = (h - d) / Lb[b];
      }
      pace->charge(static_cast<long long>(sp->fsize - sp->cfill[i]) *
                   (sp->fsize + observations_per_column(e)));
      sp->cfill[i] = sp->fsize;
      const double h = curvature(e, sp, j, k, j, k);
      const double d = dot4(L, L, sp->fsize);
      const double s = h - d;
      pace->charge(sp->fsize);
      if (!(s > kPivot * h)) continue;
      make_room(e, sp, sp->fsize + 1);
      std::memcpy(row(sp, sp->fsize), carried_row(sp, i),
                  sizeof(double) * sp->fsize);
      uncarry(e, sp, i);
      become_last(e, sp, j, k, s);
      joined = true;
      --i;
    }
  }
}

// The coordinates joining the factor together: (jj[c], kk[c]) for c <
// count (at most kJoinBatch), the factor's size a0 before them, and, once
// they are in, the new row at each factor position from a0 (taken).  With x
// dense in residual mode, prod[c * width + t] holds P between new row c's
// variable and variable t of the factor's and the new rows' variables, each
// once, in order; at[] maps a row (a0 + c for new row c) to its variable's
// place.
struct Joining {
  const int *jj = nullptr, *kk = nullptr;
  int count = 0, a0 = 0;
  bool dense = false;
  int width = 0;
  const int *at = nullptr;
  const double *prod = nullptr;
  int taken[kJoinBatch] = {};
};

// P's entries between the new rows' variables and every row's, from the
// products of x~'s columns, a tile of them at a time (dot4_many(), the
// same bits as dot4() each way round): four-way split sums leave room in
// the registers for a tile of three columns by four, which reads each
// column once for the tile.
void joining_products(PathEngine *e, Subproblem *sp, Joining *J, Pacer *pace) {
  const int n = e->n, a0 = J->a0, count = J->count;
  int *at = sp->fmap;
  int *vars = sp->fmap + sp->fcap;
  int width = 0;
  for (int r = 0; r < a0 + count; ++r) {
    const int v = r < a0 ? sp->fvar[r] : J->jj[r - a0];
    // Rows of one variable stand together in the factor; the new ones may
    // repeat a variable anywhere among themselves.
    int t = width;
    if (width > 0 && vars[width - 1] == v) {
      t = width - 1;
    } else if (r >= a0) {
      for (int w = 0; w < width; ++w) {
        if (vars[w] == v) {
          t = w;
          break;
        }
      }
    }
    if (t == width) vars[width++] = v;
    at[r] = t;
  }
  const std::size_t need = static_cast<std::size_t>(count) * width;
  if (need > e->work_size) {
    grow(e, reinterpret_cast<void **>(&e->work_p), need, sizeof(double));
    e->work_size = need;
  }
  double *prod = e->work_p;
  const double dn = static_cast<double>(n);
  // The columns of the rows' variables, then of the new rows'.
  if (static_cast<std::size_t>(width) > e->colptr_size) {
    grow(e, reinterpret_cast<void **>(&e->work_colptr), width,
         sizeof(const double *));
    e->colptr_size = width;
  }
  const double **cols = e->work_colptr;
  for (int t = 0; t < width; ++t) cols[t] = e->xcol[vars[t]];
  const double *joining[kJoinBatch];
  for (int c = 0; c < count; ++c) joining[c] = e->xcol[J->jj[c]];
  dot4_many(cols, width, joining, count, n, prod, width);
  for (std::size_t i = 0; i < need; ++i) prod[i] = prod[i] / dn;
  pace->charge(static_cast<long long>(width) * count * n);
  J->width = width;
  J->at = at;
  J->prod = prod;
}

// H between new row c and factor row b.
double joining_curvature(const PathEngine *e, const Subproblem *sp,
                         const Joining &J, int c, int b) {
  const int j = J.jj[c], k = J.kk[c];
  const int c2 = b < J.a0 ? -1 : J.taken[b - J.a0];
  const int l = b < J.a0 ? sp->fvar[b] : J.jj[c2];
  const int m = b < J.a0 ? sp->fcol[b] : J.kk[c2];
  if (!J.dense) return curvature(e, sp, j, k, l, m);
  const double pjl = J.prod[static_cast<std::size_t>(c) * J.width +
                            J.at[b < J.a0 ? b : J.a0 + c2]];
  if (!sp->coupled) return pjl;
  return pjl * sp->omega[k + static_cast<std::size_t>(m) * sp->q];
}

// The new rows' entries left of a0, by forward substitution: L's rows b in
// tiles of kTileRows, their four-way partial sums over the entries left of
// the tile's first row formed for all the new rows at once (dot4_parts()),
// then, row by row, the terms from there on added to them, which gives the
// bits of dot4() over all the entries left of b.
void entries_left(const PathEngine *e, Subproblem *sp, const Joining &J,
                  Pacer *pace) {
  constexpr int kTileRows = 3;
  const double *joining[kJoinBatch];
  for (int c = 0; c < J.count; ++c) joining[c] = row(sp, J.a0 + c);
  double parts[kTileRows * kJoinBatch * 4];
  for (int b0 = 0; b0 < J.a0; b0 += kTileRows) {
    const int rows = J.a0 - b0 < kTileRows ? J.a0 - b0 : kTileRows;
    const double *tile[kTileRows];
    for (int r = 0; r < rows; ++r) tile[r] = row(sp, b0 + r);
    dot4_parts(tile, rows, joining, J.count, b0, parts, rows);
    for (int r = 0; r < rows; ++r) {
      const int b = b0 + r;
      const double *Lb = tile[r];
      for (int c = 0; c < J.count; ++c) {
        double *La = row(sp, J.a0 + c);
        double *sum = parts + (static_cast<std::size_t>(c) * rows + r) * 4;
        for (int k = b0; k < b; ++k) {
          const double term = Lb[k] * La[k];
          sum[k % 4] = sum[k % 4] + term;
        }
        const double left = sum[0] + sum[1];
        const double right = sum[2] + sum[3];
        const double d = left + right;
        const double h = joining_curvature(e, sp, J, c, b);
        La[b] = (h - d) / Lb[b];
      }
    }
  }
  pace->charge(static_cast<long long>(J.a0) * J.a0 / 2 * J.count);
}

// Appends coordinates (jj[c], kk[c]), c < count <= kJoinBatch, in turn as
// the factor's last rows, carrying each whose pivot shows it dependent on
// the rows before it.  Row a's entries are those of the rows appended one
// by one, but the new rows are formed together: x~'s columns and L's rows,
// which lie far apart once the support is large, are then read once for all
// of them.
void append_rows(PathEngine *e, Subproblem *sp, const int *jj, const int *kk,
                 int count, Pacer *pace) {
  Joining J;
  J.jj = jj;
  J.kk = kk;
  J.count = count;
  J.a0 = sp->fsize;
  make_room(e, sp, J.a0 + count);
  J.dense = e->mode == PathMode::residual && e->problem.gram->sparse == nullptr;
  if (J.dense) joining_products(e, sp, &J, pace);
  entries_left(e, sp, J, pace);
  // Then each new row in turn, at the next free position: its entries among
  // the new rows that joined before it, and its pivot.
  for (int c = 0; c < count; ++c) {
    const int a = sp->fsize;
    double *La = row(sp, a);
    if (a != J.a0 + c)
      std::memcpy(La, row(sp, J.a0 + c), sizeof(double) * J.a0);
    for (int b = J.a0; b < a; ++b) {
      const double *Lb = row(sp, b);
      const double h = joining_curvature(e, sp, J, c, b);
      const double d = dot4(La, Lb, b);
      La[b] = (h - d) / Lb[b];
    }
    const double h = curvature(e, sp, jj[c], kk[c], jj[c], kk[c]);
    const double d = dot4(La, La, a);
    const double s = h - d;
    if (!(s > kPivot * h)) {
      carry(e, sp, jj[c], kk[c], La, a);
      continue;
    }
    J.taken[a - J.a0] = c;
    become_last(e, sp, jj[c], kk[c], s);
  }
}

// Takes position i out of the factor.
// Row j's part of the rank-one update for columns k in [from, to), v its
// running entry of the column taken out.
inline void fold_row(double *Lj, double *v, const double *c, const double *sn,
                     const double *inv, int from, int to) {
  double vj = *v;
  for (int k = from; k < to; ++k) {
    const double sv = sn[k] * vj;
    const double num = Lj[k] + sv;
    Lj[k] = num * inv[k];
    const double cv = c[k] * vj;
    const double sl = sn[k] * Lj[k];
    vj = cv - sl;
  }
  *v = vj;
}

// Four rows' parts for the columns in [from, to) together: their chains are
// independent, so they run side by side rather than one after another.
inline void fold_rows4(double *const *L, double *v, const double *c,
                       const double *sn, const double *inv, int from, int to) {
  double v0 = v[0], v1 = v[1], v2 = v[2], v3 = v[3];
  double *L0 = L[0], *L1 = L[1], *L2 = L[2], *L3 = L[3];
  for (int k = from; k < to; ++k) {
    const double s = sn[k], ck = c[k], ik = inv[k];
    const double n0 = L0[k] + s * v0, n1 = L1[k] + s * v1;
    const double n2 = L2[k] + s * v2, n3 = L3[k] + s * v3;
    L0[k] = n0 * ik;
    L1[k] = n1 * ik;
    L2[k] = n2 * ik;
    L3[k] = n3 * ik;
    v0 = ck * v0 - s * L0[k];
    v1 = ck * v1 - s * L1[k];
    v2 = ck * v2 - s * L2[k];
    v3 = ck * v3 - s * L3[k];
  }
  v[0] = v0;
  v[1] = v1;
  v[2] = v2;
  v[3] = v3;
}

// Rows L[0..count) folded over columns [from, to), four at a time.
void fold_many(double *const *L, double *v, int count, const double *c,
               const double *sn, const double *inv, int from, int to) {
  int r = 0;
  for (; r + 4 <= count; r += 4) fold_rows4(L + r, v + r, c, sn, inv, from, to);
  for (; r < count; ++r) fold_row(L[r], &v[r], c, sn, inv, from, to);
}

void remove_at(PathEngine *e, Subproblem *sp, int i, Pacer *pace) {
  const int m = sp->fsize;
  // The rank-one update runs row by row: each entry sees the same
  // operations in the same order as column by column, and a row's entries
  // lie together.  Rows go four at a time through the columns left of the
  // first of them.
  double *c = sp->fsol;  // c_k and s_k, for k > i
  double *sn = e->work_p;
  double *inv = e->work_p + sp->fsize;
  for (int j0 = i + 1; j0 < m; j0 += 4) {
    const int g = m - j0 < 4 ? m - j0 : 4;
    double *L[4];
    double v[4];
    for (int r = 0; r < g; ++r) {
      L[r] = row(sp, j0 + r);
      v[r] = L[r][i];
    }
    fold_many(L, v, g, c, sn, inv, i + 1, j0);
    for (int r = 0; r < g; ++r) {
      const int j = j0 + r;
      double *Lj = L[r];
      fold_row(Lj, &v[r], c, sn, inv, j0, j);
      const double ljj = Lj[j];
      const double t1 = ljj * ljj;
      const double t2 = v[r] * v[r];
      const double rr = std::sqrt(t1 + t2);
      c[j] = rr / ljj;
      inv[j] = ljj / rr;
      sn[j] = v[r] / ljj;
      Lj[j] = rr;
    }
  }
  // The carried rows, below every row of the factor, through all of its
  // columns right of i; then their entry i goes.
  for (int t0 = 0; t0 < sp->csize; t0 += 4) {
    const int g = sp->csize - t0 < 4 ? sp->csize - t0 : 4;
    double *L[4];
    double v[4];
    for (int r = 0; r < g; ++r) {
      L[r] = carried_row(sp, t0 + r);
      v[r] = L[r][i];
    }
    fold_many(L, v, g, c, sn, inv, i + 1, m);
    for (int r = 0; r < g; ++r) {
      for (int b = i + 1; b < m; ++b) L[r][b - 1] = L[r][b];
      sp->cfill[t0 + r] = m - 1;
    }
  }
  // Close the gap: rows below i move up, and their entries right of column
  // i move left.
  sp->fpos[sp->fvar[i] + static_cast<std::size_t>(sp->fcol[i]) * e->p] = -1;
  for (int a = i + 1; a < m; ++a) {
    const double *from = row(sp, a);
    double *to = row(sp, a - 1);
    for (int b = 0; b < i; ++b) to[b] = from[b];
    for (int b = i + 1; b <= a; ++b) to[b - 1] = from[b];
    sp->fvar[a - 1] = sp->fvar[a];
    sp->fcol[a - 1] = sp->fcol[a];
    sp->fpos[sp->fvar[a - 1] +
             static_cast<std::size_t>(sp->fcol[a - 1]) * e->p] = a - 1;
  }
  sp->fsize = m - 1;
  const long long rows = static_cast<long long>(m - i) + sp->csize;
  pace->charge(rows * (m - i) + static_cast<long long>(m) * (m - i));
}

// Whether the exact fit holds coordinate (j, k) of position a: a finite
// weight, and free without bounds or non-zero.
bool on_face(const PathEngine *e, const Subproblem *sp, int a, int j, int k) {
  if (std::isinf(weight(e, sp, j, k))) return false;
  return unconstrained(e, sp, j, k) ||
         sp->coef[static_cast<std::size_t>(a) * sp->q + k] != 0.0;
}

// Drops the carried coordinates the fit no longer holds, then takes out of
// the factor, last position first, those it no longer holds (penalised
// ones at zero, and rows outside the working set), then settles the
// carried rows.
void drop_unwanted(PathEngine *e, Subproblem *sp, Pacer *pace) {
  for (int i = sp->csize - 1; i >= 0; --i) {
    const int j = sp->cvar[i], k = sp->ccol[i];
    const int s = sp->set_pos[j];
    if (s < 0 || !on_face(e, sp, s, j, k)) uncarry(e, sp, i);
  }
  for (int i = sp->fsize - 1; i >= 0; --i) {
    const int j = sp->fvar[i], k = sp->fcol[i];
    const int s = sp->set_pos[j];
    if (s < 0 || !on_face(e, sp, s, j, k)) remove_at(e, sp, i, pace);
  }
  settle_carried(e, sp, pace);
}

// The solution x of the system for the factor's coordinates, with the
// signs the fit has now and the carried coefficients held.
void solve_support(const PathEngine *e, Subproblem *sp, const Penalty &pen,
                   double *x, Pacer *pace) {
  const int q = sp->q, m = sp->fsize;
  const std::size_t pp = static_cast<std::size_t>(e->p);
  for (int a = 0; a < m; ++a) {
    const int j = sp->fvar[a], k = sp->fcol[a];
    const double C =
        e->problem.C[j + static_cast<std::size_t>(sp->k0 + k) * pp];
    const double w = weight(e, sp, j, k);
    if (unconstrained(e, sp, j, k)) {
      x[a] = C;
    } else {
      const double b =
          sp->coef[static_cast<std::size_t>(sp->set_pos[j]) * q + k];
      const double shrink = pen.l1 * w;
      x[a] = b > 0.0 ? C - shrink : C + shrink;
    }
  }
  for (int a = 0; a < m; ++a) {
    const double *La = row(sp, a);
    const double d = dot16(La, x, a);
    x[a] = (x[a] - d) / La[a];
  }
  for (int i = 0; i < sp->csize; ++i) {
    const int j = sp->cvar[i], k = sp->ccol[i];
    const double b = sp->coef[static_cast<std::size_t>(sp->set_pos[j]) * q + k];
    if (b == 0.0) continue;
    sub_scaled(x, carried_row(sp, i), b, m);
  }
  for (int c = m - 1; c >= 0; --c) {
    const double *Lc = row(sp, c);
    x[c] = x[c] / Lc[c];
    sub_scaled(x, Lc, x[c], c);
  }
  pace->charge(static_cast<long long>(m) * (m + sp->csize));
}

}  // namespace

double support_cost(const PathEngine *e, const Subproblem *sp, int *size) {
  const int q = sp->q;
  const std::size_t pp = static_cast<std::size_t>(e->p);
  double join = 0.0, want = 0.0;
  for (int i = 0; i < sp->size; ++i) {
    const int a = sp->order[i];
    const int j = sp->set_var[a];
    for (int k = 0; k < q; ++k) {
      if (!on_face(e, sp, a, j, k)) continue;
      want = want + 1.0;
      if (sp->fpos[j + k * pp] == -1) join = join + 1.0;
    }
  }
  *size = static_cast<int>(want);
  const double held = static_cast<double>(sp->fsize + sp->csize);
  const double leave = held - (want - join);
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

namespace {

// Whether the exact fit may run: the working set holds 1 to kNewtonMax
// coordinates the fit would hold, and, with bounds, no non-zero coefficient
// held at a bound (not on the face the system describes: only sweeps move
// it).
bool fit_may_run(const PathEngine *e, const Subproblem *sp) {
  const int q = sp->q;
  int want = 0;
  for (int i = 0; i < sp->size; ++i) {
    const int a = sp->order[i];
    const int j = sp->set_var[a];
    for (int k = 0; k < q; ++k)
      if (on_face(e, sp, a, j, k)) ++want;
  }
  if (want == 0 || want > kNewtonMax) return false;
  if (e->problem.lower == nullptr) return true;
  for (int i = 0; i < sp->size; ++i) {
    const int a = sp->order[i];
    const int j = sp->set_var[a];
    for (int k = 0; k < q; ++k) {
      const double b = sp->coef[static_cast<std::size_t>(a) * q + k];
      if (b != 0.0 &&
          (b == lower_bound(e, sp, j, k) || b == upper_bound(e, sp, j, k)))
        return false;
    }
  }
  return true;
}

// The factor brought to the fit's face: the coordinates it no longer holds
// out, those it should hold in (in the sweep's order, kJoinBatch at a
// time), and the carried rows settled.
void factor_the_face(PathEngine *e, Subproblem *sp, Pacer *pace) {
  const int q = sp->q;
  const std::size_t pp = static_cast<std::size_t>(e->p);
  drop_unwanted(e, sp, pace);
  int jj[kJoinBatch], kk[kJoinBatch];
  int joining = 0;
  for (int i = 0; i < sp->size; ++i) {
    const int a = sp->order[i];
    const int j = sp->set_var[a];
    for (int k = 0; k < q; ++k) {
      if (!on_face(e, sp, a, j, k) || sp->fpos[j + k * pp] != -1) continue;
      jj[joining] = j;
      kk[joining] = k;
      if (++joining == kJoinBatch) {
        append_rows(e, sp, jj, kk, joining, pace);
        joining = 0;
      }
    }
  }
  if (joining > 0) append_rows(e, sp, jj, kk, joining, pace);
  settle_carried(e, sp, pace);
}

// Where the way from the fit to the solution x first stops: the smallest t
// below 1 at which a coordinate reaches a non-zero bound (*edge that bound)
// or zero (*edge 0.0), with *step that t; -1 when none stops it.
int first_stop(const PathEngine *e, const Subproblem *sp, const double *x,
               double *step, double *edge) {
  const int q = sp->q;
  const bool boxed = e->problem.lower != nullptr;
  *step = 1.0;
  *edge = 0.0;
  int first = -1;
  for (int a = 0; a < sp->fsize; ++a) {
    const int j = sp->fvar[a], k = sp->fcol[a];
    if (unconstrained(e, sp, j, k)) continue;
    const double b = sp->coef[static_cast<std::size_t>(sp->set_pos[j]) * q + k];
    if (boxed) {
      const double lo = lower_bound(e, sp, j, k), hi = upper_bound(e, sp, j, k);
      const double bound = x[a] > hi ? hi : (x[a] < lo ? lo : 0.0);
      if (bound != 0.0) {
        const double to = bound - b;
        const double span = x[a] - b;
        const double t = to / span;
        if (t < *step) {
          *step = t;
          first = a;
          *edge = bound;
        }
      }
    }
    if (b > 0.0 ? x[a] > 0.0 : x[a] < 0.0) continue;
    const double gap = b - x[a];
    const double t = b / gap;
    if (t < *step) {
      *step = t;
      first = a;
      *edge = 0.0;
    }
  }
  return first;
}

// The factor's coefficients moved a share step of the way to x, the one at
// position first put at edge.
void take_step(Subproblem *sp, const double *x, double step, int first,
               double edge) {
  const int q = sp->q;
  for (int a = 0; a < sp->fsize; ++a) {
    double *b = sp->coef +
                static_cast<std::size_t>(sp->set_pos[sp->fvar[a]]) * q +
                sp->fcol[a];
    if (a == first) {
      *b = edge;
      continue;
    }
    const double d = x[a] - *b;
    const double move = step * d;
    *b = *b + move;
  }
}

void forget_history(Subproblem *sp) {
  sp->held = 0;
  sp->ring = 0;
  sp->since = 0;
}

}  // namespace

Fit support_fit(PathEngine *e, Subproblem *sp, const Penalty &pen,
                Pacer *pace) {
  if (!fit_may_run(e, sp)) return Fit::none;
  factor_the_face(e, sp, pace);
  // Each step that stops short takes one coefficient out of the support.
  // Signs that keep changing mean that the support has not settled: after
  // kMaxSteps such steps the sweeps take over again.
  for (int steps = 0;; ++steps) {
    if (steps == kMaxSteps) {
      forget_history(sp);
      return Fit::none;
    }
    if (sp->fsize == 0) break;
    double *x = sp->fsol;
    solve_support(e, sp, pen, x, pace);
    // Where a sign would change, go from the fit towards the solution only
    // as far as the first coefficient that reaches zero, and set that one to
    // zero: the objective falls all along the way, since on the face it is a
    // convex quadratic least at the solution.  A bound reached first ends
    // the exact fit there, the coefficient held at it.
    double step, edge;
    const int first = first_stop(e, sp, x, &step, &edge);
    if (first < 0) {
      for (int a = 0; a < sp->fsize; ++a) {
        sp->coef[static_cast<std::size_t>(sp->set_pos[sp->fvar[a]]) * sp->q +
                 sp->fcol[a]] = x[a];
      }
      break;
    }
    take_step(sp, x, step, first, edge);
    if (edge != 0.0) {
      forget_history(sp);
      return Fit::none;
    }
    drop_unwanted(e, sp, pace);
  }
  forget_history(sp);
  return Fit::exact;
}

}  // namespace kelvora
