// The data products of a regression of y on x, computed by the package's
// own code in one fixed order, so that P, C and the rest have the same bits
// whatever BLAS, compiler or processor is used.  No R header: the native
// tests and benchmarks drive it directly, and the R entry supplies the poll.
//
// For data x (n x p) and y (n x q), both column-major, and "sum over i"
// meaning s = 0.0; s = s + term for i = 0, 1, ..., n - 1:
//
//   column j is constant when every x[i][j] == x[0][j], and dropped when it
//   is all zero, or constant with an intercept or standardisation; a dropped
//   column's x~ is 0.0 and its scale 1.
//   mean_j   = (sum over i of x[i][j]) / n
//   xmean_j  = mean_j with an intercept, else 0.0
//   xscale_j = sqrt((sum over i of d * d) / n), d = x[i][j] - mean_j, when
//              standardising (about the mean even without an intercept),
//              else 1.0
//   x~[i][j] = (x[i][j] - xmean_j) / xscale_j, the subtraction only with an
//              intercept and the division only when standardising
//   ymean_m  = (sum over i of y[i][m]) / n with an intercept, else 0.0
//   y~[i][m] = y[i][m] - ymean_m, the subtraction only with an intercept
//   P[j][l]  = (sum over i of x~[i][j] * x~[i][l]) / n
//   G[j][m]  = sum over i of x~[i][j] * y~[i][m]
//   C[j][k]  = (sum over m of G[j][m] * Omega[m][k]) / n, m increasing; with
//              no Omega, C[j][k] = G[j][k] / n
//   H[m][k]  = sum over i of y~[i][m] * y~[i][k]
//   D0       = (sum over k, then m, of Omega[m][k] * H[m][k]) / n; with no
//              Omega, (sum over k of H[k][k]) / n
//
// (With Omega the identity the added terms are zeros, so "no Omega" gives the
// same bits whenever the products are finite.)  P is exactly symmetric, since
// x~[i][j] * x~[i][l] and x~[i][l] * x~[i][j] are the same product, and a
// column of P formed alone has the bits of the same column of the dense P.
// Every loop below is vectorised across entries (different j or l in the
// lanes); no entry's own sum is ever reordered.
#ifndef KELVORA_GRAM_H
#define KELVORA_GRAM_H

#include <cstddef>

#include "common/poll.h"

namespace kelvora {

// x~ and y~ are stored in panels of this many adjacent columns, observation
// after observation: element (i, j) is at
//   (j / kPanel) * n * kPanel + i * kPanel + j % kPanel.
// The last panel is padded with zero columns.  A panel's row is two 256-bit
// vectors (four 128-bit ones), and one column of it is read with stride
// kPanel.
constexpr int kPanel = 8;

// x stored by column, without its zeros (a dgCMatrix's slots): column j's
// entries are row[e], value[e] for e from colptr[j] to colptr[j + 1] - 1,
// rows increasing.  wvalue is w_i value[e] with observation weights, else
// value itself.
struct SparseX {
  const int *colptr = nullptr;
  const int *row = nullptr;
  const double *value = nullptr;
  const double *wvalue = nullptr;
};

constexpr unsigned char kUnitValues = 1;
constexpr unsigned char kUnitWeighted = 2;

struct Gram {
  int n = 0, p = 0, q = 0;
  bool intercept = true;
  bool standardize = true;
  unsigned char *dropped = nullptr;  // p flags
  double *xmean = nullptr;           // p
  double *xscale = nullptr;          // p
  double *ymean = nullptr;           // q
  double *diag = nullptr;            // p: P[j][j]
  double *xt = nullptr;              // x~ in panels
  double *yt = nullptr;              // y~ in panels
  double *G = nullptr;               // p x q, column-major
  double *H = nullptr;               // q x q, column-major
  double null_dev = 0.0;             // D0, set by gram_linear()
  // Observation weights summing to n, or null; and their square roots.
  const double *obs = nullptr;
  double *root = nullptr;            // n
  // With x sparse (path/sparse.h): x itself, y itself, and per column the
  // sum of w_i x_ij over its entries; xt is then null.
  const SparseX *sparse = nullptr;
  const double *y = nullptr;
  double *colsum = nullptr;          // p
  // Per column of a sparse x: kUnitValues where every stored value is 1.0,
  // kUnitWeighted where every w_i x_ij is, so that products with them can
  // be left out (1.0 a is a, whatever a).
  unsigned char *unit = nullptr;     // p
  bool wide = true;  // may use the CPU's 256-bit vectors (same bits)
  void *block = nullptr;             // the one allocation behind all of it
};

// Obtains all storage, in one block, or none of it: false means nothing is
// held (n, p or q below 1, p or q above INT_MAX - 8, or no memory).  That
// is n * (p + q) doubles for x~ and y~ (each rounded up to whole panels),
// p * q for G, q * q for H and O(n + p + q) more.
bool gram_make(Gram *g, int n, int p, int q, bool dense_x = true);
// Releases whatever is held; safe to call twice.
void gram_release(Gram *g);

// From column-major x (n x p) and y (n x q): the dropped flags, means,
// scales, x~, y~ and the diagonal of P.  With observation weights w (n of
// them, summing to n), the sums over i of the means and the variance take
// each term times w_i (w_i x_ij, w_i d d), a column is constant when it is
// over the rows of positive weight, and x~ and y~ are then multiplied, row
// by row, by sqrt(w_i): so the products below are the weighted ones with no
// further change.  obs must stay valid while g is used.
void gram_fill(Gram *g, const double *x, const double *y, bool intercept,
               bool standardize, Poll poll, const double *obs = nullptr);

// Column l of P: out[j] = P[j][l] for every j < p.
void gram_column(const Gram *g, int l, double *out, Poll poll);
// Several columns in one pass over x~, cheaper than one at a time:
// out[c * p + j] = P[j][cols[c]] for c < count.
void gram_columns(const Gram *g, const int *cols, int count, double *out,
                  Poll poll);
// The whole of P, column-major p x p.
void gram_dense(const Gram *g, double *P, Poll poll);
// G (unless x is sparse, whose fill forms it), then C (column-major p x q)
// from G and omega (column-major q x q, or null for the identity), then H
// and D0.
void gram_linear(Gram *g, const double *omega, double *C, Poll poll);
// gram_linear() in its two parts, with the same bits: gram_cross() forms G
// (unless x is sparse) and H, which depend on the data alone;
// gram_weighted() then C and D0 for an omega, as often as omega changes.
void gram_cross(Gram *g, Poll poll);
void gram_weighted(Gram *g, const double *omega, double *C, Poll poll);

// The covariance of the residuals of a fit B on the solver's scale, given
// sparsely as below (0-based positions in the column-major p x q matrix,
// increasing, and their values): r~[i][k] = y~[i][k]; then r~[i][k] =
// r~[i][k] - x~[i][j] * B[j][k] over the entries of column k, j
// increasing, zero entries skipped; S[m][k] = (sum over i of r~[i][m] *
// r~[i][k]) / n, as H is summed, so S is exactly symmetric.  R is scratch
// for r~, residual_scratch(n, q) doubles; S is column-major q x q.  Needs g
// filled, by gram_fill() from a dense x, or by sparse_fill() from a sparse
// one without observation weights (path/sparse.h): x~ is then never
// formed, and with b = B[j][k] / xscale_j (B[j][k] without standardising)
// r~[i][k] = r~[i][k] - x[i][j] * b over the entries stored in column j,
// j increasing, while c_k = c_k + xmean_j * b sums from 0.0 what the
// centring adds back; then, with an intercept, r~[i][k] = r~[i][k] + c_k
// for every i.
std::size_t residual_scratch(int n, int q);
void residual_covariance(const Gram *g, const int *index, const double *value,
                         std::size_t count, double *R, double *S, Poll poll);

// Back on the original scale.  A fit is given sparsely, by the 0-based
// positions of its non-zero entries in the column-major p x q matrix, in
// increasing order, and their values.
//
// coef[e] = value[e] / xscale_j (the division only when standardising),
// j = index[e] % p.
void original_scale(const double *xscale, bool standardize, int p,
                    const int *index, const double *value, std::size_t count,
                    double *coef);
// a0[k] = ymean_k - (sum over the entries of column k, j increasing, of
// xmean_j * coef), the sum starting at 0.0; a0[k] = 0.0 without an
// intercept.  Entries whose coef is zero are skipped.
void intercepts(const double *xmean, const double *ymean, bool intercept,
                int p, int q, const int *index, const double *coef,
                std::size_t count, double *a0);
// yhat (column-major m x q) = a0[k] + (sum over the entries of column k, j
// increasing, of newx[i][j] * coef), the sum starting at 0.0, for newx
// column-major m x p.  Entries whose coef is zero are skipped.
void predict(const double *newx, int m, int p, int q, const int *index,
             const double *coef, std::size_t count, const double *a0,
             double *yhat, Poll poll);

}  // namespace kelvora

#endif
