#include "common/exact_fp.h"

#include "path/sparse.h"

#include "path/constants.h"

#include <cmath>
#include <cstddef>

#include "common/lanes.h"

namespace kelvora {

namespace {

// sum over column j's stored entries of wvalue * r(row), in kSparseChains
// partial sums: entry c0 + t (c0 = colptr[j]) goes to sum t % 8, each sum
// serial from 0.0 in increasing t, then ((s0 + s1) + (s2 + s3)) + ((s4 +
// s5) + (s6 + s7)).  The eight chains run side by side in registers, so a
// column costs about an eighth of the add latencies of one chain.

// The eight partial sums' tree.
inline double tree8(const double *s) {
  const double a = (s[0] + s[1]) + (s[2] + s[3]);
  const double b = (s[4] + s[5]) + (s[6] + s[7]);
  return a + b;
}

// The split sum over column j of wvalue times get(m, row), for each m < R,
// with the column's entries read once for all R; with kUnit, a column whose
// every wvalue is 1.0, the products are left out, as 1.0 a is a.
template <int R, bool kUnit = false, class Get>
KELVORA_INLINE void split_dots(const SparseX &x, int j, Get get, double *out) {
  const int c0 = x.colptr[j], c1 = x.colptr[j + 1];
  const double *wv = x.wvalue;
  const int *row = x.row;
  double a0[R], a1[R], a2[R], a3[R], a4[R], a5[R], a6[R], a7[R];
  for (int m = 0; m < R; ++m) {
    a0[m] = a1[m] = a2[m] = a3[m] = a4[m] = a5[m] = a6[m] = a7[m] = 0.0;
  }
  int c = c0;
  for (; c + kSparseChains <= c1; c += kSparseChains) {
    const int i0 = row[c], i1 = row[c + 1], i2 = row[c + 2], i3 = row[c + 3];
    const int i4 = row[c + 4], i5 = row[c + 5], i6 = row[c + 6], i7 = row[c + 7];
    for (int m = 0; m < R; ++m) {
      double t0, t1, t2, t3, t4, t5, t6, t7;
      if (kUnit) {
        t0 = get(m, i0), t1 = get(m, i1), t2 = get(m, i2), t3 = get(m, i3);
        t4 = get(m, i4), t5 = get(m, i5), t6 = get(m, i6), t7 = get(m, i7);
      } else {
        t0 = wv[c] * get(m, i0), t1 = wv[c + 1] * get(m, i1);
        t2 = wv[c + 2] * get(m, i2), t3 = wv[c + 3] * get(m, i3);
        t4 = wv[c + 4] * get(m, i4), t5 = wv[c + 5] * get(m, i5);
        t6 = wv[c + 6] * get(m, i6), t7 = wv[c + 7] * get(m, i7);
      }
      a0[m] = a0[m] + t0;
      a1[m] = a1[m] + t1;
      a2[m] = a2[m] + t2;
      a3[m] = a3[m] + t3;
      a4[m] = a4[m] + t4;
      a5[m] = a5[m] + t5;
      a6[m] = a6[m] + t6;
      a7[m] = a7[m] + t7;
    }
  }
  for (int m = 0; m < R; ++m) {
    double s[kSparseChains] = {a0[m], a1[m], a2[m], a3[m],
                               a4[m], a5[m], a6[m], a7[m]};
    for (int t = 0, e = c; e < c1; ++e, ++t) {
      const double term = kUnit ? get(m, row[e]) : wv[e] * get(m, row[e]);
      s[t] = s[t] + term;
    }
    out[m] = tree8(s);
  }
}

inline double weight_of(const Gram *g, int i) {
  return g->obs != nullptr ? g->obs[i] : 1.0;
}

// V(m) for column j (path/sparse.h).
double spread(const Gram *g, const SparseX *x, int j, double m) {
  double s = 0.0, stored = 0.0;
  for (int e = x->colptr[j]; e < x->colptr[j + 1]; ++e) {
    const double w = weight_of(g, x->row[e]);
    const double d = x->value[e] - m;
    const double dd = d * d;
    const double term = w * dd;
    s = s + term;
    stored = stored + w;
  }
  // This is the weight of the unstored rows, and it relies on the weights summing to n. Unweighted
  // with n = 4, stored values 2 and 4 and m = 1.5: s = 6.5, z = 2, rest = 4.5, and the result is
  // 11 / 4 = 2.75.
  const double z = static_cast<double>(g->n) - stored;
  const double mm = m * m;
  const double rest = mm * z;
  const double total = s + rest;
  return total / static_cast<double>(g->n);
}

// Whether column j is constant over the rows of positive weight (all of
// them without weights), its unstored entries being zeros; *value is that
// constant.
bool constant_column(const Gram *g, const SparseX *x, int j, double *value) {
  const int n = g->n;
  const int e0 = x->colptr[j], e1 = x->colptr[j + 1];
  if (g->obs == nullptr) {
    // Without weights every row counts: a column with an unstored zero is
    // constant only if all its stored entries are zeros too.
    const double first = e1 - e0 == n ? x->value[e0] : 0.0;
    for (int e = e0; e < e1; ++e) {
      // Written as a negated equality so that a NaN entry makes the column count as not constant.
      if (!(x->value[e] == first)) {
        *value = first;
        return false;
      }
    }
    *value = first;
    return true;
  }
  bool seen = false;
  double first = 0.0;
  int next = e0;
  for (int i = 0; i < n; ++i) {
    double v = 0.0;
    // The cursor moves before the weight test below, so a stored entry in a zero-weight row is
    // still consumed and later rows stay matched.
    if (next < e1 && x->row[next] == i) {
      v = x->value[next];
      ++next;
    }
    if (!(weight_of(g, i) > 0.0)) continue;
    if (!seen) {
      first = v;
      seen = true;
    } else if (!(v == first)) {
      *value = first;
      return false;
    }
  }
  *value = first;
  return true;
}

}  // namespace

void sparse_fill(Gram *g, const SparseX *x, const double *y, bool intercept,
                 bool standardize, Poll poll, const double *obs) {
  g->sparse = x;
  g->y = y;
  gram_fill(g, nullptr, y, intercept, standardize, poll, obs);
  Pacer pace;
  pace.poll = poll;
  const int p = g->p, q = g->q, n = g->n;
  const double dn = static_cast<double>(n);
  for (int j = 0; j < p; ++j) {
    double value;
    const bool constant = constant_column(g, x, j, &value);
    const bool zeros = constant && value == 0.0;
    const bool drop = zeros || (constant && (intercept || standardize));
    g->dropped[j] = drop ? 1 : 0;
    double cs = 0.0;
    for (int e = x->colptr[j]; e < x->colptr[j + 1]; ++e) cs = cs + x->wvalue[e];
    g->colsum[j] = cs;
    unsigned char unit = kUnitValues | kUnitWeighted;
    for (int e = x->colptr[j]; e < x->colptr[j + 1]; ++e) {
      if (!(x->value[e] == 1.0)) unit &= ~kUnitValues;
      if (!(x->wvalue[e] == 1.0)) unit &= ~kUnitWeighted;
    }
    g->unit[j] = unit;
    const double mu = cs / dn;
    g->xmean[j] = intercept && !drop ? mu : 0.0;
    double scale = 1.0;
    if (standardize && !drop) scale = std::sqrt(spread(g, x, j, mu));
    g->xscale[j] = scale;
    if (drop) {
      g->diag[j] = 0.0;
    } else {
      const double v = spread(g, x, j, g->xmean[j]);
      const double ss = scale * scale;
      g->diag[j] = v / ss;
    }
    pace.charge(static_cast<long long>(n) + 3 * (x->colptr[j + 1] - x->colptr[j]));
  }
  // G at rho = y - ybar.
  for (int m = 0; m < q; ++m) {
    const double *ym = y + static_cast<std::size_t>(m) * n;
    const double ybar = g->ymean[m];
    double S = 0.0;
    for (int i = 0; i < n; ++i) {
      const double r = ym[i] - ybar;
      const double term = weight_of(g, i) * r;
      S = S + term;
    }
    for (int j = 0; j < p; ++j) {
      double gj = 0.0;
      if (!g->dropped[j]) {
        double d;
        split_dots<1>(*x, j, [ym, ybar](int, int i) { return ym[i] - ybar; },
                      &d);
        const double shift = g->xmean[j] * S;
        gj = (d - shift) / g->xscale[j];
      }
      g->G[j + static_cast<std::size_t>(m) * p] = gj;
      pace.charge(x->colptr[j + 1] - x->colptr[j] + 1);
    }
  }
}

double sparse_dot(const SparseX &x, int j, const double *r, bool unit) {
  double out;
  const auto get = [r](int, int i) { return r[i]; };
  if (unit) {
    split_dots<1, true>(x, j, get, &out);
  } else {
    split_dots<1>(x, j, get, &out);
  }
  return out;
}

void sparse_dot2(const SparseX &x, int j, const double *r1, const double *r2,
                 double *d1, double *d2, bool unit) {
  double out[2];
  const auto get = [r1, r2](int m, int i) { return m == 0 ? r1[i] : r2[i]; };
  if (unit) {
    split_dots<2, true>(x, j, get, out);
  } else {
    split_dots<2>(x, j, get, out);
  }
  *d1 = out[0];
  *d2 = out[1];
}

namespace {

// r[row] = r[row] - value a over column j's entries; with kUnit, a column
// whose every value is 1.0, r[row] - a.
template <bool kUnit>
KELVORA_INLINE void sub_column(const SparseX &x, int j, double a, double *r) {
  // A column's rows are distinct, so four entries may be read before any
  // is written.
  const int e1 = x.colptr[j + 1];
  const double *value = x.value;
  const int *row = x.row;
  int e = x.colptr[j];
  for (; e + 4 <= e1; e += 4) {
    const int i0 = row[e], i1 = row[e + 1], i2 = row[e + 2], i3 = row[e + 3];
    double t0 = a, t1 = a, t2 = a, t3 = a;
    if (!kUnit) {
      t0 = value[e] * a, t1 = value[e + 1] * a;
      t2 = value[e + 2] * a, t3 = value[e + 3] * a;
    }
    const double r0 = r[i0] - t0, r1 = r[i1] - t1;
    const double r2 = r[i2] - t2, r3 = r[i3] - t3;
    r[i0] = r0;
    r[i1] = r1;
    r[i2] = r2;
    r[i3] = r3;
  }
  for (; e < e1; ++e) {
    const double term = kUnit ? a : value[e] * a;
    r[row[e]] = r[row[e]] - term;
  }
}

}  // namespace

void sparse_sub(const SparseX &x, int j, double a, double *r, bool unit) {
  if (unit) {
    sub_column<true>(x, j, a, r);
  } else {
    sub_column<false>(x, j, a, r);
  }
}

void sparse_sub(const Gram *g, int j, double a, double *r) {
  sparse_sub(*g->sparse, j, a, r, (g->unit[j] & kUnitValues) != 0);
}

double sparse_gradient2(const Gram *g, int j, const double *r1, double S1,
                        const double *r2, double S2, double *second) {
  double d1, d2;
  sparse_dot2(*g->sparse, j, r1, r2, &d1, &d2,
              (g->unit[j] & kUnitWeighted) != 0);
  const double shift1 = g->xmean[j] * S1;
  const double shift2 = g->xmean[j] * S2;
  *second = (d2 - shift2) / g->xscale[j];
  return (d1 - shift1) / g->xscale[j];
}

double sparse_gradient(const Gram *g, int j, const double *r, double S) {
  const double d =
      sparse_dot(*g->sparse, j, r, (g->unit[j] & kUnitWeighted) != 0);
  const double shift = g->xmean[j] * S;
  return (d - shift) / g->xscale[j];
}

double sparse_cross(const Gram *g, int j, int l) {
  // Returns the stored diagonal, since the merge below could round differently.
  if (j == l) return g->diag[j];
  const SparseX &x = *g->sparse;
  double d = 0.0;
  int a = x.colptr[j], b = x.colptr[l];
  const int a1 = x.colptr[j + 1], b1 = x.colptr[l + 1];
  // Merges the two columns, which needs rows in increasing order. The weight comes from column j's
  // wvalue alone, so it counts once.
  while (a < a1 && b < b1) {
    if (x.row[a] < x.row[b]) {
      ++a;
    } else if (x.row[b] < x.row[a]) {
      ++b;
    } else {
      const double term = x.wvalue[a] * x.value[b];
      d = d + term;
      ++a;
      ++b;
    }
  }
  const double dn = static_cast<double>(g->n);
  const double t1 = g->xmean[j] * g->colsum[l];
  const double t2 = g->xmean[l] * g->colsum[j];
  const double t3 = (dn * g->xmean[j]) * g->xmean[l];
  // Expands the product of the centred columns. For 2, 4, 0, 0 and 0, 2, 2, 0 with an intercept: d
  // = 8, each of t1, t2 and t3 is 6, and num = 2.
  const double num = ((d - t1) - t2) + t3;
  const double den = g->xscale[j] * g->xscale[l];
  return (num / dn) / den;
}

double weighted_sum(const Gram *g, const double *r) {
  double s = 0.0;
  for (int i = 0; i < g->n; ++i) {
    const double term = weight_of(g, i) * r[i];
    s = s + term;
  }
  return s;
}

double weighted_dist(const Gram *g, const double *a, const double *b) {
  double s = 0.0;
  for (int i = 0; i < g->n; ++i) {
    const double d = a[i] - b[i];
    const double dd = d * d;
    const double term = weight_of(g, i) * dd;
    s = s + term;
  }
  return s;
}

double weighted_change(const Gram *g, const double *a, const double *b) {
  double s = 0.0;
  for (int i = 0; i < g->n; ++i) {
    const double d = a[i] - b[i];
    // Factoring a^2 - b^2 avoids subtracting two nearly equal sums; the result is negative when
    // the weighted squares shrink.
    const double t = a[i] + b[i];
    const double dt = d * t;
    const double term = weight_of(g, i) * dt;
    s = s + term;
  }
  return s;
}

}  // namespace kelvora
