#include "common/exact_fp.h"

// The lane loops below (one independent operation per lane, nothing
// reassociated) are worth vectorising at R's default -O2, whose cheapest
// cost model GCC otherwise applies.  Contraction stays off.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("vect-cost-model=dynamic")
#endif

#include "path/products.h"

#include <cstddef>

#include "common/lanes.h"
#include "path/gram.h"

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

}  // namespace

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

namespace {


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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace kelvora
