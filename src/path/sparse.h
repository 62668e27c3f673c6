// The data products, and the residual form of the gradients, for x stored
// sparsely by column: the centring and scaling stay implicit, so x~ is
// never formed and x's zeros cost nothing.  No R header.
//
// With w_i the observation weights (1 without them; they sum to n), and
// every sum serial over column j's stored entries in increasing row, from
// 0.0:
//   cs_j    = sum of w_i x_ij                         (Gram::colsum)
//   mu_j    = cs_j / n
//   V(m)    = (sum of w_i (x_ij - m)^2 + (m m) z_j) / n, z_j = n - (sum of
//             w_i over the stored rows), the weighted spread about m with
//             the unstored zeros counted through z_j
//   xmean_j = mu_j with an intercept, else 0.0
//   xscale_j = sqrt(V(mu_j)) when standardising, else 1.0
//   d_j     = V(xmean_j) / (xscale_j xscale_j)        (Gram::diag, P_jj)
// A column is dropped as in path/gram.h: all zero, or constant over the
// rows of positive weight (its unstored entries being zeros) with an
// intercept or standardisation.
//
// The residuals are kept as rho = y - ybar - sum over l of x_l beta_l,
// beta_l = B_l / xscale_l, with S = sum over i of w_i rho_i: the shift by
// the columns' means is left out, since x~_j is orthogonal to it.  So
//   x~_j' r = (sparse_dot(j, rho) - xmean_j S) / xscale_j,
// and G_jm is that at rho = y_m - ybar_m.  With an intercept the objective's
// residual sum of squares is sum of w_i rho_i^2 - S^2 / n; without, the
// first term alone.
#ifndef KELVORA_PATH_SPARSE_H
#define KELVORA_PATH_SPARSE_H

#include "path/gram.h"

namespace kelvora {

// The dropped flags, means, scales, diagonal and column sums from sparse x,
// y~ from y (as gram_fill() forms it), and G.  g must have been made with
// gram_make(..., false); x and y must stay valid while g is used.
void sparse_fill(Gram *g, const SparseX *x, const double *y, bool intercept,
                 bool standardize, Poll poll, const double *obs);

// sum over column j's stored entries of wvalue * r[row], in eight serial
// partial sums (sparse.cpp gives the split); and the same for two vectors
// at once, each with the bits of its own sparse_dot().  unit says that
// every wvalue of the column is 1.0, whose products are then left out,
// with the same bits.
double sparse_dot(const SparseX &x, int j, const double *r, bool unit);
void sparse_dot2(const SparseX &x, int j, const double *r1, const double *r2,
                 double *d1, double *d2, bool unit);
// r[row] = r[row] - value * a over column j's stored entries (unit: every
// value of the column is 1.0, and the products are left out); the second
// form reads unit from g's flags (Gram::unit).
void sparse_sub(const SparseX &x, int j, double a, double *r, bool unit);
void sparse_sub(const Gram *g, int j, double a, double *r);
// x~_j' r / n's numerator, (sparse_dot(j, r) - xmean_j S) / xscale_j.
double sparse_gradient(const Gram *g, int j, const double *r, double S);
// sparse_gradient() for (r1, S1), returned, and for (r2, S2), in *second,
// from one pass over column j.
double sparse_gradient2(const Gram *g, int j, const double *r1, double S1,
                        const double *r2, double S2, double *second);
// P_jl = ((((d - xmean_j cs_l) - xmean_l cs_j) + (n xmean_j) xmean_l) / n)
// / (xscale_j xscale_l), d = sum over the rows stored in both columns,
// increasing, of wvalue_ij value_il; d_j when j == l.
double sparse_cross(const Gram *g, int j, int l);
// S = sum over i of w_i r_i, serial.
double weighted_sum(const Gram *g, const double *r);
// sum over i of w_i (a_i - b_i)^2, serial.
double weighted_dist(const Gram *g, const double *a, const double *b);
// sum over i of w_i (a_i - b_i)(a_i + b_i), serial: the change of the
// weighted sum of squares from b to a.
double weighted_change(const Gram *g, const double *a, const double *b);

}  // namespace kelvora

#endif
