#include "common/exact_fp.h"

// The lane loops below (one independent operation per lane, nothing
// reassociated) are worth vectorising at R's default -O2, whose cheapest
// cost model GCC otherwise applies.  Contraction stays off.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("vect-cost-model=dynamic")
#endif

#include "path/gram.h"

#include "common/lanes.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Every sum of the products is a chain s = s + term over the observations in
// increasing order, as gram.h states.  Speed comes from running many chains
// side by side, never from splitting one:
//
// - x~ lives in panels of 8 columns, observation after observation, so that
//   one observation of a panel is a few vectors.  A tile of the product
//   keeps R panels (8 R entries, one per lane) times K broadcast columns in
//   registers, and adds one observation's products to all of them at once.
//   The dense P also splits the observations into blocks, storing each
//   tile's partial sums between blocks: storing a double and loading it
//   back changes nothing, so the chains are the literal ones.
// - P[j][l] and P[l][j] add the same products in the same order, so only
//   the lower triangle is summed and the upper one is copied from it.
// - The same code is compiled twice, for 128-bit and for 256-bit vectors
//   (common/lanes.h), with the same bits.

namespace kelvora {

namespace {

// Vectors in a panel's row.
template <class V>
constexpr int parts() {
  return kPanel / lanes<V>();
}

// A panel's row, or 8 entries of a column of the output.
template <class V>
KELVORA_INLINE void get_row(V (&v)[parts<V>()], const double *from) {
  for (int h = 0; h < parts<V>(); ++h) load(v[h], from + h * lanes<V>());
}
template <class V>
KELVORA_INLINE void put_row(double *to, const V (&v)[parts<V>()]) {
  for (int h = 0; h < parts<V>(); ++h) store(to + h * lanes<V>(), v[h]);
}
// The same, where only the first `valid` entries exist.
template <class V>
KELVORA_INLINE void get8(V (&v)[parts<V>()], const double *from, int valid) {
  if (valid >= kPanel) {
    get_row(v, from);
    return;
  }
  double tmp[kPanel] = {0.0};
  for (int c = 0; c < valid; ++c) tmp[c] = from[c];
  get_row(v, tmp);
}
template <class V>
KELVORA_INLINE void put8(double *to, const V (&v)[parts<V>()], int valid) {
  if (valid >= kPanel) {
    put_row(to, v);
    return;
  }
  double tmp[kPanel];
  put_row(tmp, v);
  for (int c = 0; c < valid; ++c) to[c] = tmp[c];
}
template <class V>
KELVORA_INLINE void divide_row(V (&v)[parts<V>()], const V &by) {
  for (int h = 0; h < parts<V>(); ++h) v[h] = v[h] / by;
}

// Observations per block of the dense product: a tile's two panels of a
// block (2 * 8 KB) stay in the first-level cache.
constexpr int kBlockRows = 128;
// Panels per block of the dense product's lanes: a block of observations of
// them (128 KB) stays in the second-level cache while every broadcast
// column passes over it.
constexpr int kBlockPanels = 16;

inline std::size_t panel_size(int n) {
  return static_cast<std::size_t>(n) * kPanel;
}
inline int panel_count(int cols) { return cols / kPanel + (cols % kPanel != 0); }
// Column c of a panelled matrix, read with stride kPanel.
inline const double *panel_column(const double *data, int n, int c) {
  return data + (c / kPanel) * panel_size(n) + c % kPanel;
}

// Counts work and calls the poll after about poll.every terms of it.
struct Meter {
  Poll poll;
  long long work = 0;
  explicit Meter(Poll p) : poll(p) {}
  void add(long long terms) {
    work += terms;
    if (work >= poll.every) {
      work = 0;
      if (poll.fn != nullptr) poll.fn(poll.ctx);
    }
  }
};


// For observations i0 <= i < i1: acc[r][k] (a panel's 8 lanes) += lanes of
// panel r times column k's value, one product and one sum each.
template <class V, int R, int K>
KELVORA_INLINE void cross_rows(const double *panels, std::size_t stride,
                               const double *const *cols, int i0, int i1,
                               V (&acc)[R][K][parts<V>()]) {
  for (int i = i0; i < i1; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * kPanel;
    V x[R][parts<V>()];
    KELVORA_UNROLL
    for (int r = 0; r < R; ++r) get_row(x[r], panels + r * stride + at);
    KELVORA_UNROLL
    for (int k = 0; k < K; ++k) {
      V b;
      splat(b, cols[k][at]);
      KELVORA_UNROLL
      for (int r = 0; r < R; ++r) {
        for (int h = 0; h < parts<V>(); ++h) {
          const V term = x[r][h] * b;
          acc[r][k][h] = acc[r][k][h] + term;
        }
      }
    }
  }
}

// ---- the whole symmetric product ------------------------------------------

// What one call of the symmetric product works on: a panelled n x cols
// matrix A, and out = (A' A) / n (or A' A, without `divide`), column-major.
struct Symmetric {
  const double *data;
  int n, cols;
  bool divide;
  double *out;
};

// Entries (l, j0 + k) for l in panel t and k < K, over observations i0..i1,
// added to the partial sums stored in out (none when first); divided by n
// when last.
template <class V, int K>
KELVORA_INLINE void symmetric_tile(const Symmetric &s, int t, int j0, int i0,
                                   int i1, bool first, bool last) {
  const std::size_t stride = panel_size(s.n);
  const double *cols[K];
  double *dst[K];
  KELVORA_UNROLL
  for (int k = 0; k < K; ++k) {
    cols[k] = panel_column(s.data, s.n, j0 + k);
    dst[k] = s.out + static_cast<std::size_t>(j0 + k) * s.cols +
             static_cast<std::size_t>(t) * kPanel;
  }
  const int valid = s.cols - t * kPanel;
  V acc[1][K][parts<V>()] = {};  // +0.0 in every lane
  if (!first) {
    KELVORA_UNROLL
    for (int k = 0; k < K; ++k) get8(acc[0][k], dst[k], valid);
  }
  cross_rows<V, 1, K>(s.data + t * stride, stride, cols, i0, i1, acc);
  if (last && s.divide) {
    V dn;
    splat(dn, static_cast<double>(s.n));
    KELVORA_UNROLL
    for (int k = 0; k < K; ++k) divide_row(acc[0][k], dn);
  }
  KELVORA_UNROLL
  for (int k = 0; k < K; ++k) put8(dst[k], acc[0][k], valid);
}

template <class V, int K>
KELVORA_INLINE void symmetric_tile_upto(const Symmetric &s, int kk, int t,
                                        int j0, int i0, int i1, bool first,
                                        bool last) {
  if (kk == K) {
    symmetric_tile<V, K>(s, t, j0, i0, i1, first, last);
  } else if constexpr (K > 1) {
    symmetric_tile_upto<V, K - 1>(s, kk, t, j0, i0, i1, first, last);
  }
}

// The lower triangle, and the panel rows above the diagonal that share a
// panel with it (the same bits as their mirror images), block by block.
// K broadcast columns go with each tile; K divides kPanel, so the columns
// of a tile share one panel.
template <class V, int K>
KELVORA_INLINE void symmetric_body(const Symmetric &s, Meter *meter) {
  const int panels = panel_count(s.cols);
  for (int i0 = 0; i0 < s.n; i0 += kBlockRows) {
    const int i1 = s.n - i0 < kBlockRows ? s.n : i0 + kBlockRows;
    const bool first = i0 == 0;
    const bool last = i1 == s.n;
    for (int lb = 0; lb < panels; lb += kBlockPanels) {
      const int le = panels - lb < kBlockPanels ? panels : lb + kBlockPanels;
      const int jend = le * kPanel < s.cols ? le * kPanel : s.cols;
      for (int j0 = 0; j0 < jend; j0 += K) {
        const int kk = s.cols - j0 < K ? s.cols - j0 : K;
        const int tj = j0 / kPanel;
        for (int t = tj > lb ? tj : lb; t < le; ++t) {
          symmetric_tile_upto<V, K>(s, kk, t, j0, i0, i1, first, last);
          meter->add(static_cast<long long>(i1 - i0) * kPanel * kk);
        }
      }
    }
  }
}

// The tiles fill sixteen vector registers: 8 K sums and the operands.
void symmetric_plain(const Symmetric &s, Meter *meter) {
  symmetric_body<Narrow, 2>(s, meter);
}

#if KELVORA_WIDE
__attribute__((target("avx2"))) void symmetric_wide(const Symmetric &s,
                                                    Meter *meter) {
  symmetric_body<Wide, 4>(s, meter);
}
#endif

// out[l][j] = out[j][l] for l < j, from the lower triangle, in square blocks
// so that both sides stay in cache.
void mirror(double *out, int cols, Meter *meter) {
  constexpr int kSide = 64;
  const std::size_t ld = static_cast<std::size_t>(cols);
  for (int jb = 0; jb < cols; jb += kSide) {
    const int je = cols - jb < kSide ? cols : jb + kSide;
    for (int lb = jb; lb < cols; lb += kSide) {
      const int le = cols - lb < kSide ? cols : lb + kSide;
      for (int l = lb; l < le; ++l) {
        for (int j = jb; j < je && j < l; ++j) out[l * ld + j] = out[j * ld + l];
      }
      meter->add(static_cast<long long>(je - jb) * (le - lb));
    }
  }
}

void symmetric_product(const Symmetric &s, bool wide, Meter *meter) {
#if KELVORA_WIDE
  if (use_wide(wide)) {
    symmetric_wide(s, meter);
  } else {
    symmetric_plain(s, meter);
  }
#else
  (void)wide;
  symmetric_plain(s, meter);
#endif
  mirror(s.out, s.cols, meter);
}

// ---- chosen columns of a cross product ------------------------------------

// out[c * rows + j] = sum over i of A~[i][j] * B~[i][cols[c]] (divided by n
// when `divide`), for a panelled n x rows matrix A~ (the lanes) and a
// panelled matrix B~ (the broadcast columns).
struct Cross {
  const double *lanes;
  int n, rows;
  const double *bcast;
  const int *cols;
  int count;
  bool divide;
  double *out;
};

// R panels from panel t, times K columns from c0.
template <class V, int R, int K>
KELVORA_INLINE void cross_tile(const Cross &x, int t, int c0) {
  const std::size_t stride = panel_size(x.n);
  const double *cols[K];
  KELVORA_UNROLL
  for (int k = 0; k < K; ++k) {
    cols[k] = panel_column(x.bcast, x.n, x.cols[c0 + k]);
  }
  V acc[R][K][parts<V>()] = {};  // +0.0 in every lane
  cross_rows<V, R, K>(x.lanes + t * stride, stride, cols, 0, x.n, acc);
  V dn;
  splat(dn, static_cast<double>(x.n));
  KELVORA_UNROLL
  for (int r = 0; r < R; ++r) {
    const int valid = x.rows - (t + r) * kPanel;
    KELVORA_UNROLL
    for (int k = 0; k < K; ++k) {
      if (x.divide) divide_row(acc[r][k], dn);
      put8(x.out + static_cast<std::size_t>(c0 + k) * x.rows +
               static_cast<std::size_t>(t + r) * kPanel,
           acc[r][k], valid);
    }
  }
}

template <class V, int R>
KELVORA_INLINE void cross_one_upto(const Cross &x, int rr, int t, int c0) {
  if (rr == R) {
    cross_tile<V, R, 1>(x, t, c0);
  } else if constexpr (R > 1) {
    cross_one_upto<V, R - 1>(x, rr, t, c0);
  }
}

template <class V, int K>
KELVORA_INLINE void cross_many_upto(const Cross &x, int kk, int t, int c0) {
  if (kk == K) {
    cross_tile<V, 1, K>(x, t, c0);
  } else if constexpr (K > 1) {
    cross_many_upto<V, K - 1>(x, kk, t, c0);
  }
}

// One column at a time runs R panels side by side, so that enough chains
// are in flight.  Several columns run K of them at a time over each panel
// in turn, while the panel is in the first-level cache, so that x~ is read
// from memory once for all of them.
template <class V, int R, int K>
KELVORA_INLINE void cross_body(const Cross &x, Meter *meter) {
  const int panels = panel_count(x.rows);
  if (x.count == 1) {
    for (int t = 0; t < panels; t += R) {
      const int rr = panels - t < R ? panels - t : R;
      cross_one_upto<V, R>(x, rr, t, 0);
      meter->add(static_cast<long long>(x.n) * kPanel * rr);
    }
    return;
  }
  for (int t = 0; t < panels; ++t) {
    for (int c0 = 0; c0 < x.count; c0 += K) {
      const int kk = x.count - c0 < K ? x.count - c0 : K;
      cross_many_upto<V, K>(x, kk, t, c0);
    }
    meter->add(static_cast<long long>(x.n) * kPanel * x.count);
  }
}

void cross_plain(const Cross &x, Meter *meter) {
  cross_body<Narrow, 2, 2>(x, meter);
}

#if KELVORA_WIDE
__attribute__((target("avx2"))) void cross_wide(const Cross &x,
                                                Meter *meter) {
  cross_body<Wide, 4, 4>(x, meter);
}
#endif

void cross_product(const Cross &x, bool wide, Meter *meter) {
#if KELVORA_WIDE
  if (use_wide(wide)) {
    cross_wide(x, meter);
    return;
  }
#else
  (void)wide;
#endif
  cross_plain(x, meter);
}

// ---- the diagonal ---------------------------------------------------------

// out[j] = sum over i of A~[i][j] * A~[i][j] (divided by n when `divide`),
// R panels side by side.
template <class V, int R>
KELVORA_INLINE void squares_body(const double *data, int n, int cols,
                                 bool divide, double *out, Meter *meter) {
  const std::size_t stride = panel_size(n);
  const int panels = panel_count(cols);
  V dn;
  splat(dn, static_cast<double>(n));
  for (int t = 0; t < panels; t += R) {
    const int rr = panels - t < R ? panels - t : R;
    V acc[R][parts<V>()] = {};  // +0.0 in every lane
    const double *base = data + t * stride;
    for (int i = 0; i < n; ++i) {
      const std::size_t at = static_cast<std::size_t>(i) * kPanel;
      KELVORA_UNROLL
      for (int r = 0; r < R; ++r) {
        if (r >= rr) break;
        V v[parts<V>()];
        get_row(v, base + r * stride + at);
        for (int h = 0; h < parts<V>(); ++h) {
          const V term = v[h] * v[h];
          acc[r][h] = acc[r][h] + term;
        }
      }
    }
    for (int r = 0; r < rr; ++r) {
      if (divide) divide_row(acc[r], dn);
      put8(out + static_cast<std::size_t>(t + r) * kPanel, acc[r],
           cols - (t + r) * kPanel);
    }
    meter->add(static_cast<long long>(n) * kPanel * rr);
  }
}

void squares_plain(const double *data, int n, int cols, bool divide,
                   double *out, Meter *meter) {
  squares_body<Narrow, 2>(data, n, cols, divide, out, meter);
}

#if KELVORA_WIDE
__attribute__((target("avx2"))) void squares_wide(const double *data, int n,
                                                  int cols, bool divide,
                                                  double *out, Meter *meter) {
  squares_body<Wide, 4>(data, n, cols, divide, out, meter);
}
#endif

void squares(const double *data, int n, int cols, bool divide, double *out,
             bool wide, Meter *meter) {
#if KELVORA_WIDE
  if (use_wide(wide)) {
    squares_wide(data, n, cols, divide, out, meter);
    return;
  }
#else
  (void)wide;
#endif
  squares_plain(data, n, cols, divide, out, meter);
}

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

// Products of two sizes, or false when the product would not fit a size_t.
bool times(std::size_t a, std::size_t b, std::size_t *out) {
  if (a != 0 && b > SIZE_MAX / a) return false;
  *out = a * b;
  return true;
}

constexpr std::size_t kAlign = 64;

inline std::size_t round_up(std::size_t bytes) {
  return (bytes + kAlign - 1) / kAlign * kAlign;
}

}  // namespace

bool gram_make(Gram *g, int n, int p, int q, bool dense_x) {
  *g = Gram();
  // Column numbers up to a whole panel past p and q stay within an int.
  constexpr int kMaxCols = 2147483647 - kPanel;
  if (n < 1 || p < 1 || q < 1 || p > kMaxCols || q > kMaxCols) return false;
  const std::size_t nn = static_cast<std::size_t>(n);
  const std::size_t pp = static_cast<std::size_t>(panel_count(p)) * kPanel;
  const std::size_t qp = static_cast<std::size_t>(panel_count(q)) * kPanel;
  const std::size_t d = sizeof(double);
  std::size_t xt, yt, G, H;
  if (!times(nn * d, dense_x ? pp : 0, &xt) || !times(nn * d, qp, &yt) ||
      !times(static_cast<std::size_t>(p) * d, static_cast<std::size_t>(q),
             &G) ||
      !times(static_cast<std::size_t>(q) * d, static_cast<std::size_t>(q),
             &H))
    return false;
  // Each part starts on a cache line, in the order of sizes below.
  const std::size_t sizes[] = {xt, yt, G, H, 4 * pp * d, qp * d, pp, nn * d};
  std::size_t total = kAlign;
  for (std::size_t s : sizes) {
    const std::size_t r = round_up(s);
    if (r < s || total + r < total) return false;
    total += r;
  }
  void *block = std::malloc(total);
  if (block == nullptr) return false;
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(block);
  char *base = static_cast<char *>(block) + (kAlign - at % kAlign) % kAlign;
  char *part[8];
  for (int i = 0; i < 8; ++i) {
    part[i] = base;
    base += round_up(sizes[i]);
  }
  g->block = block;
  g->n = n;
  g->p = p;
  g->q = q;
  g->xt = dense_x ? reinterpret_cast<double *>(part[0]) : nullptr;
  g->yt = reinterpret_cast<double *>(part[1]);
  g->G = reinterpret_cast<double *>(part[2]);
  g->H = reinterpret_cast<double *>(part[3]);
  g->xmean = reinterpret_cast<double *>(part[4]);
  g->xscale = g->xmean + pp;
  g->diag = g->xscale + pp;
  g->colsum = g->diag + pp;
  g->ymean = reinterpret_cast<double *>(part[5]);
  g->dropped = reinterpret_cast<unsigned char *>(part[6]);
  g->root = reinterpret_cast<double *>(part[7]);
  return true;
}

void gram_release(Gram *g) {
  std::free(g->block);
  *g = Gram();
}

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

void gram_column(const Gram *g, int l, double *out, Poll poll) {
  gram_columns(g, &l, 1, out, poll);
}

void gram_columns(const Gram *g, const int *cols, int count, double *out,
                  Poll poll) {
  Meter meter(poll);
  const Cross x{g->xt, g->n, g->p, g->xt, cols, count, true, out};
  cross_product(x, g->wide, &meter);
}

void gram_dense(const Gram *g, double *P, Poll poll) {
  Meter meter(poll);
  const Symmetric s{g->xt, g->n, g->p, true, P};
  symmetric_product(s, g->wide, &meter);
}

void gram_linear(Gram *g, const double *omega, double *C, Poll poll) {
  Meter meter(poll);
  const int p = g->p;
  const int q = g->q;
  const double dn = static_cast<double>(g->n);
  // G, one column of it per column of y~.
  for (int m0 = 0; g->xt != nullptr && m0 < q; m0 += 64) {
    int cols[64];
    const int count = q - m0 < 64 ? q - m0 : 64;
    for (int c = 0; c < count; ++c) cols[c] = m0 + c;
    const Cross x{g->xt, g->n, p, g->yt, cols, count, false,
                  g->G + static_cast<std::size_t>(m0) * p};
    cross_product(x, g->wide, &meter);
  }
  const std::size_t pp = static_cast<std::size_t>(p);
  if (omega == nullptr) {
    for (std::size_t e = 0; e < pp * q; ++e) C[e] = g->G[e] / dn;
  } else {
    for (int k = 0; k < q; ++k) {
      double *c = C + k * pp;
      for (int j = 0; j < p; ++j) c[j] = 0.0;
      for (int m = 0; m < q; ++m) {
        const double w = omega[m + static_cast<std::size_t>(k) * q];
        const double *gm = g->G + m * pp;
        for (int j = 0; j < p; ++j) {
          const double term = gm[j] * w;
          c[j] = c[j] + term;
        }
        meter.add(p);
      }
      for (int j = 0; j < p; ++j) c[j] = c[j] / dn;
    }
  }
  const Symmetric s{g->yt, g->n, q, false, g->H};
  symmetric_product(s, g->wide, &meter);
  double d0 = 0.0;
  const std::size_t qq = static_cast<std::size_t>(q);
  for (int k = 0; k < q; ++k) {
    if (omega == nullptr) {
      d0 = d0 + g->H[k * qq + k];
    } else {
      for (int m = 0; m < q; ++m) {
        const double term = omega[m + k * qq] * g->H[m + k * qq];
        d0 = d0 + term;
      }
    }
  }
  g->null_dev = d0 / dn;
}

std::size_t residual_scratch(int n, int q) {
  return panel_size(n) * static_cast<std::size_t>(panel_count(q));
}

void residual_covariance(const Gram *g, const int *index, const double *value,
                         std::size_t count, double *R, double *S, Poll poll) {
  Meter meter(poll);
  const int n = g->n, p = g->p, q = g->q;
  // y~'s padding lanes are zeros, so R's are too.
  const std::size_t total = residual_scratch(n, q);
  for (std::size_t e = 0; e < total; ++e) R[e] = g->yt[e];
  meter.add(static_cast<long long>(total));
  std::size_t e = 0;
  for (int k = 0; k < q; ++k) {
    double *r = R + (k / kPanel) * panel_size(n) + k % kPanel;
    if (g->sparse != nullptr) {
      const SparseX &x = *g->sparse;
      double shift = 0.0;
      for (; e < count && index[e] / p == k; ++e) {
        if (value[e] == 0.0) continue;
        const int j = index[e] % p;
        const double b = g->standardize ? value[e] / g->xscale[j] : value[e];
        for (int c = x.colptr[j]; c < x.colptr[j + 1]; ++c) {
          const std::size_t at = static_cast<std::size_t>(x.row[c]) * kPanel;
          const double term = x.value[c] * b;
          r[at] = r[at] - term;
        }
        const double centre = g->xmean[j] * b;
        shift = shift + centre;
        meter.add(x.colptr[j + 1] - x.colptr[j] + 1);
      }
      for (int i = 0; g->intercept && i < n; ++i) {
        const std::size_t at = static_cast<std::size_t>(i) * kPanel;
        r[at] = r[at] + shift;
      }
      meter.add(n);
      continue;
    }
    for (; e < count && index[e] / p == k; ++e) {
      const double b = value[e];
      if (b == 0.0) continue;
      const double *x = panel_column(g->xt, n, index[e] % p);
      for (int i = 0; i < n; ++i) {
        const std::size_t at = static_cast<std::size_t>(i) * kPanel;
        const double term = x[at] * b;
        r[at] = r[at] - term;
      }
      meter.add(n);
    }
  }
  const Symmetric s{R, n, q, true, S};
  symmetric_product(s, g->wide, &meter);
}

void original_scale(const double *xscale, bool standardize, int p,
                    const int *index, const double *value, std::size_t count,
                    double *coef) {
  for (std::size_t e = 0; e < count; ++e) {
    coef[e] = standardize ? value[e] / xscale[index[e] % p] : value[e];
  }
}

void intercepts(const double *xmean, const double *ymean, bool intercept,
                int p, int q, const int *index, const double *coef,
                std::size_t count, double *a0) {
  std::size_t e = 0;
  for (int k = 0; k < q; ++k) {
    double s = 0.0;
    for (; e < count && index[e] / p == k; ++e) {
      if (coef[e] == 0.0) continue;
      const double term = xmean[index[e] % p] * coef[e];
      s = s + term;
    }
    a0[k] = intercept ? ymean[k] - s : 0.0;
  }
}

namespace {

KELVORA_INLINE void predict_body(const double *newx, int m, int p, int q,
                                 const int *index, const double *coef,
                                 std::size_t count, const double *a0,
                                 double *yhat, Meter *meter) {
  const std::size_t mm = static_cast<std::size_t>(m);
  std::size_t e = 0;
  for (int k = 0; k < q; ++k) {
    double *y = yhat + k * mm;
    for (int i = 0; i < m; ++i) y[i] = 0.0;
    for (; e < count && index[e] / p == k; ++e) {
      const double b = coef[e];
      if (b == 0.0) continue;
      const double *x = newx + static_cast<std::size_t>(index[e] % p) * mm;
      for (int i = 0; i < m; ++i) {
        const double term = x[i] * b;
        y[i] = y[i] + term;
      }
      meter->add(m);
    }
    for (int i = 0; i < m; ++i) y[i] = a0[k] + y[i];
  }
}

void predict_plain(const double *newx, int m, int p, int q, const int *index,
                   const double *coef, std::size_t count, const double *a0,
                   double *yhat, Meter *meter) {
  predict_body(newx, m, p, q, index, coef, count, a0, yhat, meter);
}

#if KELVORA_WIDE
__attribute__((target("avx2"))) void predict_wide(
    const double *newx, int m, int p, int q, const int *index,
    const double *coef, std::size_t count, const double *a0, double *yhat,
    Meter *meter) {
  predict_body(newx, m, p, q, index, coef, count, a0, yhat, meter);
}
#endif

}  // namespace

void predict(const double *newx, int m, int p, int q, const int *index,
             const double *coef, std::size_t count, const double *a0,
             double *yhat, Poll poll) {
  Meter meter(poll);
#if KELVORA_WIDE
  if (use_wide(true)) {
    predict_wide(newx, m, p, q, index, coef, count, a0, yhat, &meter);
    return;
  }
#endif
  predict_plain(newx, m, p, q, index, coef, count, a0, yhat, &meter);
}

}  // namespace kelvora
