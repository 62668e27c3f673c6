/*
 * Sets up the per-column numbers of a sparse x and the products built on them, so centring and
 * scaling are applied as corrections and the stored entries stay as they are. sparse_fill() comes
 * first: it settles which columns drop out, stores sums, means, scales and diagonal in the Gram,
 * then forms G from them. The gradient and cross products read those numbers back. During a solve,
 * sparse_gradient() takes a residual with its weighted sum S, while sparse_sub() changes the
 * residual alone, so the caller has to move S to match.
 */
#include "common/exact_fp.h"

#include "path/sparse.h"

#include <cmath>
#include <cstddef>

namespace kelvora {

namespace {

// sum over column j's stored entries of wvalue * r(row), in kSplit partial
// sums: entry c0 + t (c0 = colptr[j]) goes to sum t % kSplit, each sum
// serial from 0.0 in increasing t, then (s0 + s1) + (s2 + s3).  The four
// chains run side by side, so a column costs about a quarter of the add
// latencies of one chain.
constexpr int kSplit = 4;

// r is a callable from row number to value, which lets sparse_fill() pass y - ybar without storing
// it and still add in the same order as sparse_dot().
template <class Value>
double split_dot(const SparseX &x, int j, Value r) {
  const int c0 = x.colptr[j], c1 = x.colptr[j + 1];
  double s[kSplit] = {0.0, 0.0, 0.0, 0.0};
  int c = c0;
  for (; c + kSplit <= c1; c += kSplit) {
    for (int t = 0; t < kSplit; ++t) {
      const double term = x.wvalue[c + t] * r(x.row[c + t]);
      s[t] = s[t] + term;
    }
  }
  // t restarts at 0 because the loop above consumed whole groups of kSplit, so the assignment to
  // sums holds: with 6 entries, the last two go to s[0] and s[1].
  for (int t = 0; c < c1; ++c, ++t) {
    const double term = x.wvalue[c] * r(x.row[c]);
    s[t] = s[t] + term;
  }
  const double a = s[0] + s[1];
  const double b = s[2] + s[3];
  return a + b;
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
    // A constant column has no spread about its mean, so standardising it would divide by a zero
    // scale. With neither option a non-zero constant stays in.
    const bool drop = zeros || (constant && (intercept || standardize));
    g->dropped[j] = drop ? 1 : 0;
    double cs = 0.0;
    for (int e = x->colptr[j]; e < x->colptr[j + 1]; ++e) cs = cs + x->wvalue[e];
    g->colsum[j] = cs;
    const double mu = cs / dn;
    g->xmean[j] = intercept && !drop ? mu : 0.0;
    double scale = 1.0;
    if (standardize && !drop) scale = std::sqrt(spread(g, x, j, mu));
    g->xscale[j] = scale;
    if (drop) {
      g->diag[j] = 0.0;
    } else {
      // The scale is taken about mu but the diagonal about xmean, which is 0.0 without an
      // intercept. The values 2, 4, 0, 0, standardised without one, give 5 / 2.75, not 1.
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
      // A dropped column has scale 1.0 and mean 0.0, so the formula could still give a non-zero
      // value; its gradient is set to exactly 0.0 instead.
      if (!g->dropped[j]) {
        const double d =
            split_dot(*x, j, [ym, ybar](int i) { return ym[i] - ybar; });
        const double shift = g->xmean[j] * S;
        gj = (d - shift) / g->xscale[j];
      }
      g->G[j + static_cast<std::size_t>(m) * p] = gj;
      pace.charge(x->colptr[j + 1] - x->colptr[j] + 1);
    }
  }
}

double sparse_dot(const SparseX &x, int j, const double *r) {
  return split_dot(x, j, [r](int i) { return r[i]; });
}

void sparse_sub(const SparseX &x, int j, double a, double *r) {
  for (int e = x.colptr[j]; e < x.colptr[j + 1]; ++e) {
    // Uses value, not wvalue: the residuals stay unweighted, and the weight enters once, in
    // sparse_dot().
    const double term = x.value[e] * a;
    r[x.row[e]] = r[x.row[e]] - term;
  }
}

double sparse_gradient(const Gram *g, int j, const double *r, double S) {
  const double d = sparse_dot(*g->sparse, j, r);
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
