/*
 * Computes dot products, squared distances, scaled vector updates and panel-by-column products so
 * that both vector widths give the same bits. The public functions at the end ask use_wide() which
 * build to run, and the plain and wide wrappers instantiate the same template bodies with a
 * different vector type. A body walks its observations, keeps its running sums in local vectors
 * and writes results only to the caller's buffer. Tile sizes differ between the builds, which
 * changes how many sums advance together but not the order of terms within one. The last two
 * functions do no arithmetic and gather a single column out of the panel layout.
 */
#include "common/exact_fp.h"

// Lane loops (one independent operation per lane, nothing reassociated) are
// worth vectorising at R's default -O2.  Contraction stays off.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("vect-cost-model=dynamic")
#endif

#include "path/kernels.h"

#include <cstddef>

#include "common/lanes.h"

namespace kelvora {

namespace {

// The sixteen partial sums of a split sum as vectors of V.
template <class V>
constexpr int split_parts() {
  // The lane count has to divide 16, or some partial sums would have no lane. Four lanes give 4
  // vectors.
  return kSplit / lanes<V>();
}

// The fixed tree over the sixteen partial sums.
inline double tree16(const double *s) {
  // Every level is rounded, so the pairing is part of the result: a running total over s would
  // give other last bits.
  double pair[8];
  for (int t = 0; t < 8; ++t) pair[t] = s[2 * t] + s[2 * t + 1];
  double quad[4];
  for (int t = 0; t < 4; ++t) quad[t] = pair[2 * t] + pair[2 * t + 1];
  const double half0 = quad[0] + quad[1];
  const double half1 = quad[2] + quad[3];
  return half0 + half1;
}

// Partial sum t takes i = t, t + 16, ...: whole blocks of 16 in vectors,
// then the last n % 16 terms, i = 16 b + t, one by one into sum t.
template <class V, bool kDiff>
KELVORA_INLINE double split_body(const double *a, const double *b, int n) {
  constexpr int P = split_parts<V>();
  constexpr int L = lanes<V>();
  V acc[P] = {};  // +0.0 in every lane
  // The division rounds down: n = 37 gives 2 blocks, base = 32 and five last terms, which go to
  // sums 0 to 4. With n below 16 there is no block and all terms take the scalar loop; with n = 0
  // the result is 0.0.
  const int blocks = n / kSplit;
  for (int blk = 0; blk < blocks; ++blk) {
    const double *pa = a + static_cast<std::size_t>(blk) * kSplit;
    const double *pb = b + static_cast<std::size_t>(blk) * kSplit;
    KELVORA_UNROLL
    for (int h = 0; h < P; ++h) {
      V x, y;
      load(x, pa + h * L);
      load(y, pb + h * L);
      if (kDiff) {
        const V d = x - y;
        // The term is rounded here and the sum on the next line. Fusing the two would round once
        // and break the agreement with the scalar loop below.
        const V term = d * d;
        acc[h] = acc[h] + term;
      } else {
        const V term = x * y;
        acc[h] = acc[h] + term;
      }
    }
  }
  double s[kSplit];
  // Lane l of vector h is partial sum h * L + l, as the loads at pa + h * L imply. With four
  // lanes, lane 1 of vector 2 becomes s[9], which holds the terms i = 9, 25, 41 and so on.
  for (int h = 0; h < P; ++h) store(s + h * L, acc[h]);
  const int base = blocks * kSplit;
  // Fewer than 16 terms remain, so t stays inside s. Each is added after the block terms of its
  // sum, which keeps i increasing within every sum.
  for (int t = 0; base + t < n; ++t) {
    if (kDiff) {
      const double d = a[base + t] - b[base + t];
      const double term = d * d;
      s[t] = s[t] + term;
    } else {
      const double term = a[base + t] * b[base + t];
      s[t] = s[t] + term;
    }
  }
  return tree16(s);
}

// dot16 of a with C columns at once, each with its own partial sums: a's
// vector h is loaded once for the C columns, and the C P sums stay in
// registers.
template <class V, int C>
KELVORA_INLINE void many_block(const double *a, const double *const *b,
                               std::size_t at, V (&acc)[C][split_parts<V>()]) {
  constexpr int P = split_parts<V>();
  constexpr int L = lanes<V>();
  KELVORA_UNROLL
  for (int h = 0; h < P; ++h) {
    // The block starts at observation at and reads 16 from there, so the caller must have at + 16
    // <= n. The sums are added to, not set, and must be cleared before the first block.
    V x;
    load(x, a + at + h * L);
    KELVORA_UNROLL
    for (int c = 0; c < C; ++c) {
      V y;
      load(y, b[c] + at + h * L);
      const V term = x * y;
      acc[c][h] = acc[c][h] + term;
    }
  }
}

// dot16 of a with C columns at once, each with its own partial sums: a's
// vector h is loaded once for the C columns, and the C P sums stay in
// registers.
template <class V, int C>
KELVORA_INLINE void many_body(const double *a, const double *const *b, int n,
                              double *out) {
  constexpr int P = split_parts<V>();
  constexpr int L = lanes<V>();
  V acc[C][P];
  KELVORA_UNROLL
  for (int c = 0; c < C; ++c) {
    KELVORA_UNROLL
    for (int h = 0; h < P; ++h) acc[c][h] = V{};
  }
  const int blocks = n / kSplit;
  for (int blk = 0; blk < blocks; ++blk) {
    many_block<V, C>(a, b, static_cast<std::size_t>(blk) * kSplit, acc);
  }
  const int base = blocks * kSplit;
  // Each column finishes on its own, with the tail and tree that split_body() uses, so its result
  // does not depend on which columns shared the pass.
  for (int c = 0; c < C; ++c) {
    double s[kSplit];
    for (int h = 0; h < P; ++h) store(s + h * L, acc[c][h]);
    for (int t = 0; base + t < n; ++t) {
      const double term = a[base + t] * b[c][base + t];
      s[t] = s[t] + term;
    }
    out[c] = tree16(s);
  }
}

// As many columns to a pass as the sums of V leave registers for (sixteen
// vector registers on x86-64).
template <class V>
constexpr int many_width() {
  // With four lanes a column needs 4 sum vectors, so three columns take 12 and leave 4 registers
  // for the loaded values and the product. With two lanes a column already needs 8, and three
  // would need 24.
  return split_parts<V>() <= 4 ? 3 : 1;
}

// Runs passes of W columns, then the leftover columns one at a time. With W = 3 and count = 7 the
// passes start at columns 0 and 3, and column 6 goes alone. A count of 0 writes nothing.
template <class V>
KELVORA_INLINE void many_upto(const double *a, const double *const *b,
                              int count, int n, double *out) {
  constexpr int W = many_width<V>();
  int c = 0;
  for (; c + W <= count; c += W) many_body<V, W>(a, b + c, n, out + c);
  for (; c < count; ++c) many_body<V, 1>(a, b + c, n, out + c);
}

// ---- four-way split sums --------------------------------------------------

// The four partial sums of a four-way split as vectors of V.
template <class V>
constexpr int quad_parts() {
  // The lane count must divide 4. Four lanes hold a pair's sums in one vector, two lanes in two.
  return 4 / lanes<V>();
}

// dot4(a[r], b[c], n) for r < R and c < C into out[c * ld + r]: a's and b's
// vectors for four observations loaded once for the whole tile, whose R C
// sums stay in registers.
// With kParts, the four partial sums of each pair instead, into
// out[(c * ld + r) * 4 + t].
template <class V, int R, int C, bool kParts>
KELVORA_INLINE void quad_tile(const double *const *a, const double *const *b,
                              int n, double *out, int ld) {
  constexpr int P = quad_parts<V>();
  constexpr int L = lanes<V>();
  const double *ar[R];
  const double *bc[C];
  KELVORA_UNROLL
  for (int r = 0; r < R; ++r) ar[r] = a[r];
  KELVORA_UNROLL
  for (int c = 0; c < C; ++c) bc[c] = b[c];
  // At four lanes a 3 x 4 tile has 12 sum vectors; with three vectors of a and one of b that makes
  // sixteen.
  V acc[R][C][P] = {};  // +0.0 in every lane
  const int blocks = n / 4;
  for (int blk = 0; blk < blocks; ++blk) {
    const std::size_t at = static_cast<std::size_t>(blk) * 4;
    KELVORA_UNROLL
    for (int h = 0; h < P; ++h) {
      V x[R];
      KELVORA_UNROLL
      for (int r = 0; r < R; ++r) load(x[r], ar[r] + at + h * L);
      KELVORA_UNROLL
      for (int c = 0; c < C; ++c) {
        V y;
        load(y, bc[c] + at + h * L);
        KELVORA_UNROLL
        for (int r = 0; r < R; ++r) {
          const V term = x[r] * y;
          acc[r][c][h] = acc[r][c][h] + term;
        }
      }
    }
  }
  const int base = blocks * 4;
  for (int r = 0; r < R; ++r) {
    for (int c = 0; c < C; ++c) {
      double s[4];
      for (int h = 0; h < P; ++h) store(s + h * L, acc[r][c][h]);
      for (int t = 0; base + t < n; ++t) {
        const double term = ar[r][base + t] * bc[c][base + t];
        s[t] = s[t] + term;
      }
      // ld is the distance between output columns, so it must be at least the number of rows or
      // columns would overwrite each other. With ld = 10, c = 2 and r = 1 the position is 21, or
      // doubles 84 to 87 with kParts.
      const std::size_t at = static_cast<std::size_t>(c) * ld + r;
      if (kParts) {
        // The tail terms are already in these sums, so a caller that continues must add term n to
        // sum n % 4: after n = 10 the next term belongs to s[2].
        for (int t = 0; t < 4; ++t) out[at * 4 + t] = s[t];
        continue;
      }
      const double left = s[0] + s[1];
      const double right = s[2] + s[3];
      out[at] = left + right;
    }
  }
}

// A tile of rr <= R rows and cc <= C columns.
template <class V, int R, int C, bool kParts>
KELVORA_INLINE void quad_tile_upto(const double *const *a, int rr,
                                   const double *const *b, int cc, int n,
                                   double *out, int ld) {
  // Turns the run-time size of an edge tile into template arguments by stepping down, rows first
  // and then columns: a 2 x 3 tile in the 3 x 4 build goes through 2 x 4 to 2 x 3. The constexpr
  // conditions end the recursion at 1. A size of 0 would match nothing and write nothing, but
  // quad_body() does not pass one.
  if (rr == R) {
    if (cc == C) {
      quad_tile<V, R, C, kParts>(a, b, n, out, ld);
    } else if constexpr (C > 1) {
      quad_tile_upto<V, R, C - 1, kParts>(a, rr, b, cc, n, out, ld);
    }
  } else if constexpr (R > 1) {
    quad_tile_upto<V, R - 1, C, kParts>(a, rr, b, cc, n, out, ld);
  }
}

// Cuts the na x nb pairs into tiles, with smaller ones at the edges: na = 7 and R = 3 give rows of
// 3, 3 and 1.
template <class V, int R, int C, bool kParts>
KELVORA_INLINE void quad_body(const double *const *a, int na,
                              const double *const *b, int nb, int n,
                              double *out, int ld) {
  const std::size_t step = kParts ? 4 : 1;
  for (int r0 = 0; r0 < na; r0 += R) {
    const int rr = na - r0 < R ? na - r0 : R;
    for (int c0 = 0; c0 < nb; c0 += C) {
      const int cc = nb - c0 < C ? nb - c0 : C;
      // The tile counts r and c from its own corner, so out is moved there first. ld stays that of
      // the whole output, and step scales the offset because a pair takes four doubles with
      // kParts.
      const std::size_t at = static_cast<std::size_t>(c0) * ld + r0;
      quad_tile_upto<V, R, C, kParts>(a + r0, rr, b + c0, cc, n,
                                      out + at * step, ld);
    }
  }
}

// y[i] = y[i] + x[i] * s (Add) or y[i] = y[i] - x[i] * s, lane by lane.
template <class V, bool Add>
KELVORA_INLINE void scaled_body(double *y, const double *x, double s, int n) {
  constexpr int L = lanes<V>();
  V sv;
  splat(sv, s);
  int i = 0;
  // No fixed block is needed here, as the elements never meet in a sum: the scalar loop gives the
  // same bits as a lane. With n = 10 and four lanes, vectors cover 0 to 7 and the loop below 8 and
  // 9. An x overlapping y at another offset would make the result depend on the lane count.
  for (; i + L <= n; i += L) {
    V xv, yv;
    load(xv, x + i);
    load(yv, y + i);
    const V term = xv * sv;
    if (Add) {
      yv = yv + term;
    } else {
      yv = yv - term;
    }
    store(y + i, yv);
  }
  for (; i < n; ++i) {
    const double term = x[i] * s;
    y[i] = Add ? y[i] + term : y[i] - term;
  }
}

// ---- panel products --------------------------------------------------------

template <class V>
constexpr int panel_parts() {
  return kPanel / lanes<V>();
}

// R listed panels times K columns of r, from column m0: the lanes of each
// panel hold its 8 chains, one product and one sum per observation.
template <class V, int R, int K>
KELVORA_INLINE void panel_tile(const Gram *g, const int *panels, int at,
                               const double *r, int rows, int m0,
                               double *out) {
  constexpr int H = panel_parts<V>();
  constexpr int L = lanes<V>();
  const int n = g->n;
  // Doubles in one panel, n rows of kPanel. The cast comes before the product, which could exceed
  // an int for large n.
  const std::size_t stride = static_cast<std::size_t>(n) * kPanel;
  const double *base[R];
  // The listed panels need not be adjacent or in order, so each gets its own start.
  KELVORA_UNROLL
  for (int s = 0; s < R; ++s) base[s] = g->xt + panels[at + s] * stride;
  const double *col[K];
  KELVORA_UNROLL
  for (int k = 0; k < K; ++k) col[k] = r + static_cast<std::size_t>(m0 + k) * n;
  V acc[R][K][H] = {};  // +0.0 in every lane
  // The lanes run across a panel's columns, not across observations. Each sum therefore takes its
  // terms at i = 0, 1, 2 and so on in one chain, and needs neither a tail loop nor a tree.
  for (int i = 0; i < n; ++i) {
    const std::size_t row = static_cast<std::size_t>(i) * kPanel;
    V x[R][H];
    KELVORA_UNROLL
    for (int s = 0; s < R; ++s)
      for (int h = 0; h < H; ++h) load(x[s][h], base[s] + row + h * L);
    KELVORA_UNROLL
    for (int k = 0; k < K; ++k) {
      V b;
      splat(b, col[k][i]);
      KELVORA_UNROLL
      for (int s = 0; s < R; ++s) {
        for (int h = 0; h < H; ++h) {
          const V term = x[s][h] * b;
          acc[s][k][h] = acc[s][k][h] + term;
        }
      }
    }
  }
  // Each tile's lanes go straight to their rows of the output's column.
  KELVORA_UNROLL
  for (int s = 0; s < R; ++s) {
    KELVORA_UNROLL
    for (int k = 0; k < K; ++k) {
      // The row comes from the panel's position in the list, not its number: for the list 5, 2 the
      // products of panel 2 land in rows 8 to 15 of each output column.
      double *o = out + static_cast<std::size_t>(m0 + k) * rows +
                  static_cast<std::size_t>(at + s) * kPanel;
      for (int h = 0; h < H; ++h) store(o + h * L, acc[s][k][h]);
    }
  }
}

// Steps down to the edge tile's size as quad_tile_upto() does. Here at and m0 stay positions in
// the whole problem, because panel_tile() works out its own offsets.
template <class V, int R, int K>
KELVORA_INLINE void panel_tile_upto(const Gram *g, const int *panels, int at,
                                    int rr, int kk, const double *r,
                                    int rows, int m0, double *out) {
  if (rr == R) {
    if (kk == K) {
      panel_tile<V, R, K>(g, panels, at, r, rows, m0, out);
    } else if constexpr (K > 1) {
      panel_tile_upto<V, R, K - 1>(g, panels, at, rr, kk, r, rows, m0, out);
    }
  } else if constexpr (R > 1) {
    panel_tile_upto<V, R - 1, K>(g, panels, at, rr, kk, r, rows, m0, out);
  }
}

template <class V, int R, int K>
KELVORA_INLINE void panel_body(const Gram *g, const int *panels, int count,
                               const double *r, int q, double *out,
                               Pacer *pace) {
  for (int at = 0; at < count; at += R) {
    const int rr = count - at < R ? count - at : R;
    for (int m0 = 0; m0 < q; m0 += K) {
      const int kk = q - m0 < K ? q - m0 : K;
      panel_tile_upto<V, R, K>(g, panels, at, rr, kk, r, count * kPanel, m0,
                               out);
      // Charges the tile's multiplications once it is stored: n = 1000 with 4 panels and 2 columns
      // counts 64000. The cast makes the whole product long long. pace is used after every tile,
      // so it must not be null.
      pace->charge(static_cast<long long>(g->n) * kPanel * rr * kk);
    }
  }
}

// ---- the two builds --------------------------------------------------------

double dot_plain(const double *a, const double *b, int n) {
  return split_body<Narrow, false>(a, b, n);
}
double dist_plain(const double *a, const double *b, int n) {
  return split_body<Narrow, true>(a, b, n);
}
void many_plain(const double *a, const double *const *b, int count, int n,
                double *out) {
  many_upto<Narrow>(a, b, count, n, out);
}
void sub_plain(double *y, const double *x, double s, int n) {
  scaled_body<Narrow, false>(y, x, s, n);
}
void add_plain(double *y, const double *x, double s, int n) {
  scaled_body<Narrow, true>(y, x, s, n);
}
// The 2 x 2 tile here and the 4 x 2 one in panel_wide() can differ because the chains over i are
// the same; only the size of each charge changes.
void panel_plain(const Gram *g, const int *panels, int count, const double *r,
                 int q, double *out, Pacer *pace) {
  panel_body<Narrow, 2, 2>(g, panels, count, r, q, out, pace);
}
void quad_plain(const double *const *a, int na, const double *const *b,
                int nb, int n, double *out, int ld) {
  quad_body<Narrow, 3, 2, false>(a, na, b, nb, n, out, ld);
}
void parts_plain(const double *const *a, int na, const double *const *b,
                 int nb, int n, double *out, int ld) {
  quad_body<Narrow, 3, 2, true>(a, na, b, nb, n, out, ld);
}

#if KELVORA_WIDE
// The target attribute covers this function alone, so the template body has to be inlined into it
// to be built for avx2. Calls to the wide functions belong behind use_wide(), since a processor
// lacking avx2 cannot run them.
__attribute__((target("avx2"))) double dot_wide(const double *a,
                                                const double *b, int n) {
  return split_body<Wide, false>(a, b, n);
}
__attribute__((target("avx2"))) double dist_wide(const double *a,
                                                 const double *b, int n) {
  return split_body<Wide, true>(a, b, n);
}
__attribute__((target("avx2"))) void many_wide(const double *a,
                                               const double *const *b,
                                               int count, int n,
                                               double *out) {
  many_upto<Wide>(a, b, count, n, out);
}
__attribute__((target("avx2"))) void sub_wide(double *y, const double *x,
                                              double s, int n) {
  scaled_body<Wide, false>(y, x, s, n);
}
__attribute__((target("avx2"))) void add_wide(double *y, const double *x,
                                              double s, int n) {
  scaled_body<Wide, true>(y, x, s, n);
}
__attribute__((target("avx2"))) void panel_wide(const Gram *g,
                                                const int *panels, int count,
                                                const double *r, int q,
                                                double *out, Pacer *pace) {
  panel_body<Wide, 4, 2>(g, panels, count, r, q, out, pace);
}
__attribute__((target("avx2"))) void quad_wide(const double *const *a, int na,
                                               const double *const *b, int nb,
                                               int n, double *out, int ld) {
  quad_body<Wide, 3, 4, false>(a, na, b, nb, n, out, ld);
}
__attribute__((target("avx2"))) void parts_wide(const double *const *a,
                                                int na, const double *const *b,
                                                int nb, int n, double *out,
                                                int ld) {
  quad_body<Wide, 3, 4, true>(a, na, b, nb, n, out, ld);
}
#endif

}  // namespace

double dot16(const double *a, const double *b, int n) {
#if KELVORA_WIDE
  // The build is chosen anew on every call. Either answer leads to the same terms in the same
  // sums, so callers need not keep to one.
  if (use_wide(true)) return dot_wide(a, b, n);
#endif
  return dot_plain(a, b, n);
}

void dot16_many(const double *a, const double *const *b, int count, int n,
                double *out) {
#if KELVORA_WIDE
  if (use_wide(true)) {
    many_wide(a, b, count, n, out);
    return;
  }
#endif
  many_plain(a, b, count, n, out);
}

// Runs the tiled code on a single pair, which keeps its bits equal to those of the same pair
// inside a larger dot4_many() call.
double dot4(const double *a, const double *b, int n) {
  double out;
  dot4_many(&a, 1, &b, 1, n, &out, 1);
  return out;
}

// Entries are overwritten, not added to. Where ld exceeds na, the rows from na to ld - 1 of each
// column are left untouched.
void dot4_many(const double *const *a, int na, const double *const *b, int nb,
               int n, double *out, int ld) {
#if KELVORA_WIDE
  if (use_wide(true)) {
    quad_wide(a, na, b, nb, n, out, ld);
    return;
  }
#endif
  quad_plain(a, na, b, nb, n, out, ld);
}

// For na and nb above 0, out needs 4 * ((nb - 1) * ld + na) doubles: 32 for na = 3, nb = 2 and ld
// = 5.
void dot4_parts(const double *const *a, int na, const double *const *b,
                int nb, int n, double *out, int ld) {
#if KELVORA_WIDE
  if (use_wide(true)) {
    parts_wide(a, na, b, nb, n, out, ld);
    return;
  }
#endif
  parts_plain(a, na, b, nb, n, out, ld);
}

double dist16(const double *a, const double *b, int n) {
#if KELVORA_WIDE
  if (use_wide(true)) return dist_wide(a, b, n);
#endif
  return dist_plain(a, b, n);
}

// s is taken by value, so it may come from y itself: solve_support() passes x[c] as s with n = c,
// which stops just before that entry.
void sub_scaled(double *y, const double *x, double s, int n) {
#if KELVORA_WIDE
  if (use_wide(true)) {
    sub_wide(y, x, s, n);
    return;
  }
#endif
  sub_plain(y, x, s, n);
}

void add_scaled(double *y, const double *x, double s, int n) {
#if KELVORA_WIDE
  if (use_wide(true)) {
    add_wide(y, x, s, n);
    return;
  }
#endif
  add_plain(y, x, s, n);
}

void panel_products(const Gram *g, const int *panels, int count,
                    const double *r, int q, double *out, Pacer *pace) {
#if KELVORA_WIDE
  // The Gram's own flag goes into the choice here, where the other kernels pass true.
  if (use_wide(g->wide)) {
    panel_wide(g, panels, count, r, q, out, pace);
    return;
  }
#endif
  panel_plain(g, panels, count, r, q, out, pace);
}

void y_column(const Gram *g, int m, double *out) {
  const int n = g->n;
  // Column m is lane m % kPanel of panel m / kPanel, and its entries lie kPanel doubles apart.
  // With panels of 8, m = 11 and n = 100 start at 1 * 100 * 8 + 3 = 803, followed by 811.
  const double *from = g->yt +
                       static_cast<std::size_t>(m / kPanel) * n * kPanel +
                       m % kPanel;
  for (int i = 0; i < n; ++i) out[i] = from[static_cast<std::size_t>(i) * kPanel];
}

// Gathers the column into adjacent doubles, the form dot16() and the other vector loads need; a
// pointer into the panel itself would read across variables.
void x_column_copy(const Gram *g, int j, double *out) {
  const int n = g->n;
  const double *from = g->xt +
                       static_cast<std::size_t>(j / kPanel) * n * kPanel +
                       j % kPanel;
  for (int i = 0; i < n; ++i) out[i] = from[static_cast<std::size_t>(i) * kPanel];
}

}  // namespace kelvora
