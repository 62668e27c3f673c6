#include "common/exact_fp.h"

// The lane loops below (one independent operation per lane, nothing
// reassociated) are worth vectorising at R's default -O2, whose cheapest
// cost model GCC otherwise applies.  Contraction stays off.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("vect-cost-model=dynamic")
#endif

#include "path/gram.h"

#include <cmath>
#include <cstddef>

#include "common/lanes.h"
#include "path/panels.h"
#include "path/products.h"

// gram_fill(): the columns of x and y into panels, their flags, means and
// scales, x~ and y~ in place, and the diagonal of P, as path/gram.h sets
// them out.  Each panel's lanes are its columns, each lane's sums a chain
// over the observations.

namespace kelvora {

namespace {

// ---- centring and scaling -------------------------------------------------

// Copies columns [j0, j0 + w) of the column-major n x cols matrix `from`
// into a panel, zeros in the unused lanes.
KELVORA_INLINE void to_panel(const double *from, int n, int j0, int w,
                             double *panel) {
  const double *col[kPanel];
  for (int c = 0; c < w; ++c) {
    col[c] = from + static_cast<std::size_t>(j0 + c) * n;
  }
  if (w == kPanel) {
    for (int i = 0; i < n; ++i) {
      double *row = panel + static_cast<std::size_t>(i) * kPanel;
      for (int c = 0; c < kPanel; ++c) row[c] = col[c][i];
    }
    return;
  }
  for (int i = 0; i < n; ++i) {
    double *row = panel + static_cast<std::size_t>(i) * kPanel;
    for (int c = 0; c < kPanel; ++c) row[c] = c < w ? col[c][i] : 0.0;
  }
}

// Whether column c of a panel holds one value throughout (over the rows of
// positive weight, with weights, when there are any);
// *first is that value.
inline bool constant_lane(const double *panel, int n, int c,
                          const double *obs, double *value) {
  int i = 0;
  if (obs != nullptr) {
    while (i < n && !(obs[i] > 0.0)) ++i;
    if (i == n) i = 0;
  }
  const double first = panel[static_cast<std::size_t>(i) * kPanel + c];
  *value = first;
  for (++i; i < n; ++i) {
    if (obs != nullptr && !(obs[i] > 0.0)) continue;
    if (!(panel[static_cast<std::size_t>(i) * kPanel + c] == first)) {
      return false;
    }
  }
  return true;
}

// Lane by lane, adds to sum (+0.0 to start with) the sum over i of a
// panel's rows, or with `center` of (row - mean) squared; with weights,
// each term times w_i.
template <class V>
KELVORA_INLINE void lane_sums(const double *panel, int n, bool center,
                              const V (&mean)[parts<V>()],
                              V (&sum)[parts<V>()], const double *obs) {
  for (int h = 0; h < parts<V>(); ++h) splat(sum[h], 0.0);
  for (int i = 0; i < n; ++i) {
    V v[parts<V>()];
    get_row(v, panel + static_cast<std::size_t>(i) * kPanel);
    V wi;
    if (obs != nullptr) splat(wi, obs[i]);
    for (int h = 0; h < parts<V>(); ++h) {
      V term;
      if (center) {
        const V d = v[h] - mean[h];
        term = d * d;
      } else {
        term = v[h];
      }
      if (obs != nullptr) term = wi * term;
      sum[h] = sum[h] + term;
    }
  }
}

// Each row of a panel times the square root of its weight.
template <class V>
KELVORA_INLINE void weigh_rows(double *panel, int n, const double *root) {
  for (int i = 0; i < n; ++i) {
    double *row = panel + static_cast<std::size_t>(i) * kPanel;
    V v[parts<V>()];
    get_row(v, row);
    V r;
    splat(r, root[i]);
    for (int h = 0; h < parts<V>(); ++h) v[h] = v[h] * r;
    put_row(row, v);
  }
}

// One panel of x: its flags, means and scales, then x~ in place.
template <class V>
KELVORA_INLINE void standardize_panel(Gram *g, int t, double *panel) {
  constexpr int W = lanes<V>();
  const int n = g->n;
  const int j0 = t * kPanel;
  const int w = g->p - j0 < kPanel ? g->p - j0 : kPanel;
  const double dn = static_cast<double>(n);
  bool drop[kPanel];
  bool any_drop = false;
  for (int c = 0; c < kPanel; ++c) {
    drop[c] = true;  // the padding
    if (c < w) {
      double first;
      const bool constant = constant_lane(panel, n, c, g->obs, &first);
      const bool zeros = constant && first == 0.0;
      drop[c] = zeros || (constant && (g->intercept || g->standardize));
    }
    any_drop = any_drop || drop[c];
  }
  V mean[parts<V>()] = {}, sum[parts<V>()] = {}, by;
  lane_sums(panel, n, false, mean, sum, g->obs);
  splat(by, dn);
  for (int h = 0; h < parts<V>(); ++h) mean[h] = sum[h] / by;
  V scale[parts<V>()];
  for (int h = 0; h < parts<V>(); ++h) splat(scale[h], 1.0);
  if (g->standardize) {
    V var[parts<V>()] = {};
    lane_sums(panel, n, true, mean, var, g->obs);
    for (int c = 0; c < kPanel; ++c) {
      if (!drop[c]) scale[c / W][c % W] = std::sqrt(var[c / W][c % W] / dn);
    }
  }
  for (int c = 0; c < w; ++c) {
    g->dropped[j0 + c] = drop[c] ? 1 : 0;
    g->xmean[j0 + c] = g->intercept ? mean[c / W][c % W] : 0.0;
    g->xscale[j0 + c] = scale[c / W][c % W];
  }
  if (g->intercept || g->standardize) {
    for (int i = 0; i < n; ++i) {
      double *row = panel + static_cast<std::size_t>(i) * kPanel;
      V v[parts<V>()];
      get_row(v, row);
      for (int h = 0; h < parts<V>(); ++h) {
        if (g->intercept) v[h] = v[h] - mean[h];
        if (g->standardize) v[h] = v[h] / scale[h];
      }
      put_row(row, v);
    }
  }
  if (g->obs != nullptr) weigh_rows<V>(panel, n, g->root);
  if (any_drop) {
    for (int c = 0; c < kPanel; ++c) {
      if (!drop[c]) continue;
      for (int i = 0; i < n; ++i) {
        panel[static_cast<std::size_t>(i) * kPanel + c] = 0.0;
      }
    }
  }
}

// One panel of y: its means, then y~ in place.
template <class V>
KELVORA_INLINE void center_panel(Gram *g, int t, double *panel) {
  constexpr int W = lanes<V>();
  const int n = g->n;
  const int m0 = t * kPanel;
  const int w = g->q - m0 < kPanel ? g->q - m0 : kPanel;
  V mean[parts<V>()] = {};
  if (g->intercept) {
    V sum[parts<V>()] = {}, by;
    lane_sums(panel, n, false, mean, sum, g->obs);
    splat(by, static_cast<double>(n));
    for (int h = 0; h < parts<V>(); ++h) mean[h] = sum[h] / by;
    for (int i = 0; i < n; ++i) {
      double *row = panel + static_cast<std::size_t>(i) * kPanel;
      V v[parts<V>()];
      get_row(v, row);
      for (int h = 0; h < parts<V>(); ++h) v[h] = v[h] - mean[h];
      put_row(row, v);
    }
  }
  if (g->obs != nullptr) weigh_rows<V>(panel, n, g->root);
  for (int c = 0; c < w; ++c) g->ymean[m0 + c] = mean[c / W][c % W];
}

template <class V>
KELVORA_INLINE void fill_body(Gram *g, const double *x, const double *y,
                              Meter *meter) {
  const int n = g->n;
  const std::size_t stride = panel_size(n);
  for (int t = 0; g->xt != nullptr && t < panel_count(g->p); ++t) {
    const int j0 = t * kPanel;
    double *panel = g->xt + t * stride;
    to_panel(x, n, j0, g->p - j0 < kPanel ? g->p - j0 : kPanel, panel);
    standardize_panel<V>(g, t, panel);
    meter->add(4LL * n * kPanel);
  }
  for (int t = 0; t < panel_count(g->q); ++t) {
    const int m0 = t * kPanel;
    double *panel = g->yt + t * stride;
    to_panel(y, n, m0, g->q - m0 < kPanel ? g->q - m0 : kPanel, panel);
    center_panel<V>(g, t, panel);
    meter->add(3LL * n * kPanel);
  }
}

void fill_plain(Gram *g, const double *x, const double *y, Meter *meter) {
  fill_body<Narrow>(g, x, y, meter);
}

#if KELVORA_WIDE
__attribute__((target("avx2"))) void fill_wide(Gram *g, const double *x,
                                               const double *y,
                                               Meter *meter) {
  fill_body<Wide>(g, x, y, meter);
}
#endif

}  // namespace

void gram_fill(Gram *g, const double *x, const double *y, bool intercept,
               bool standardize, Poll poll, const double *obs) {
  Meter meter(poll);
  g->intercept = intercept;
  g->standardize = standardize;
  g->obs = obs;
  if (obs != nullptr) {
    for (int i = 0; i < g->n; ++i) g->root[i] = std::sqrt(obs[i]);
  }
#if KELVORA_WIDE
  if (use_wide(g->wide)) {
    fill_wide(g, x, y, &meter);
  } else {
    fill_plain(g, x, y, &meter);
  }
#else
  fill_plain(g, x, y, &meter);
#endif
  if (g->xt != nullptr) squares(g->xt, g->n, g->p, true, g->diag, g->wide, &meter);
}

}  // namespace kelvora
