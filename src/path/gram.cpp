/*
 * Allocates the storage behind a Gram and forms the cross-products of the standardised data held
 * in it. One heap block is sized with overflow checks and cut into aligned parts, and the struct's
 * pointers are set into it. Once the panels xt and yt are filled, gram_cross() reads them to write
 * G and H; gram_weighted() then works from G and H alone, so a new omega needs no further pass
 * over the observations.
 */
#include "common/exact_fp.h"

#include "path/gram.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "path/panels.h"
#include "path/products.h"

// The data products' storage, in one block, and the linear ones: G, C, H
// and D0.  The products themselves are path/products.cpp's, the centring
// and scaling path/standardize.cpp's.

namespace kelvora {

namespace {

// Products of two sizes, or false when the product would not fit a size_t.
bool times(std::size_t a, std::size_t b, std::size_t *out) {
  // The division finds the largest b that still fits without computing the product; a zero a skips
  // it and gives 0.
  if (a != 0 && b > SIZE_MAX / a) return false;
  *out = a * b;
  return true;
}

constexpr std::size_t kAlign = 64;

// 100 becomes 128 and 64 stays 64. A size within 63 bytes of SIZE_MAX wraps to a small result,
// which gram_make() detects as r < s.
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
  const std::size_t sizes[] = {xt, yt, G, H, 4 * pp * d, qp * d, pp, nn * d,
                               pp};
  // The extra kAlign bytes leave room to move the start up to a boundary, since malloc need not
  // return a multiple of 64.
  std::size_t total = kAlign;
  for (std::size_t s : sizes) {
    const std::size_t r = round_up(s);
    if (r < s || total + r < total) return false;
    total += r;
  }
  void *block = std::malloc(total);
  if (block == nullptr) return false;
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(block);
  // An address 16 past a boundary skips 48 bytes; the outer remainder turns a skip of 64 into 0
  // when the address is already aligned.
  char *base = static_cast<char *>(block) + (kAlign - at % kAlign) % kAlign;
  char *part[9];
  for (int i = 0; i < 9; ++i) {
    part[i] = base;
    base += round_up(sizes[i]);
  }
  // The pointer malloc returned is kept, not the aligned base, because free() accepts no other.
  g->block = block;
  g->n = n;
  g->p = p;
  g->q = q;
  g->xt = dense_x ? reinterpret_cast<double *>(part[0]) : nullptr;
  g->yt = reinterpret_cast<double *>(part[1]);
  g->G = reinterpret_cast<double *>(part[2]);
  g->H = reinterpret_cast<double *>(part[3]);
  // Four arrays of pp doubles share this part. As pp is a multiple of 8, each also starts on a
  // 64-byte boundary.
  g->xmean = reinterpret_cast<double *>(part[4]);
  g->xscale = g->xmean + pp;
  g->diag = g->xscale + pp;
  g->colsum = g->diag + pp;
  g->ymean = reinterpret_cast<double *>(part[5]);
  g->dropped = reinterpret_cast<unsigned char *>(part[6]);
  g->root = reinterpret_cast<double *>(part[7]);
  g->unit = reinterpret_cast<unsigned char *>(part[8]);
  for (std::size_t j = 0; j < pp; ++j) g->unit[j] = 0;
  return true;
}

void gram_release(Gram *g) {
  // The reset nulls block, so a repeated call frees a null pointer, which does nothing.
  std::free(g->block);
  *g = Gram();
}

void gram_cross(Gram *g, Poll poll) {
  Meter meter(poll);
  const int p = g->p;
  const int q = g->q;
  // G, one column of it per column of y~.
  for (int m0 = 0; g->xt != nullptr && m0 < q; m0 += 64) {
    int cols[64];
    // With q = 150 the batches hold 64, 64 and 22 columns.
    const int count = q - m0 < 64 ? q - m0 : 64;
    for (int c = 0; c < count; ++c) cols[c] = m0 + c;
    const Cross x{g->xt, g->n, p, g->yt, cols, count, false,
                  g->G + static_cast<std::size_t>(m0) * p};
    cross_product(x, g->wide, &meter);
  }
  const Symmetric s{g->yt, g->n, q, false, g->H};
  symmetric_product(s, g->wide, &meter);
}

void gram_weighted(Gram *g, const double *omega, double *C, Poll poll) {
  Meter meter(poll);
  const int p = g->p;
  const int q = g->q;
  const double dn = static_cast<double>(g->n);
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
      // Dividing once, after the whole sum, keeps the rounding the header specifies.
      for (int j = 0; j < p; ++j) c[j] = c[j] / dn;
    }
  }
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
  // Overwritten at each call, so it belongs to the omega passed last.
  g->null_dev = d0 / dn;
}

void gram_linear(Gram *g, const double *omega, double *C, Poll poll) {
  gram_cross(g, poll);
  gram_weighted(g, omega, C, poll);
}

}  // namespace kelvora
