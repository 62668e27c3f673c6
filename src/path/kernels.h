// The path engine's inner loops over observations or variables.  Each says
// the order of its sums; none depends on the build, since the lanes of
// common/lanes.h round each lane on its own and every split of a sum is
// fixed here, for the plain fallback too.  No R header.
#ifndef KELVORA_PATH_KERNELS_H
#define KELVORA_PATH_KERNELS_H

#include "path/gram.h"

namespace kelvora {

// The number of partial sums a split sum keeps.
constexpr int kSplit = 16;

// sum over i of a[i] * b[i], split: partial sum t (t < 16) adds the terms of
// i = t, t + 16, t + 32, ... in that order, from 0.0; then the sixteen are
// added in pairs, ((s0 + s1) + (s2 + s3)) + ..., as a balanced tree:
//   ((((s0+s1)+(s2+s3))+((s4+s5)+(s6+s7)))+(((s8+s9)+(s10+s11))+((s12+s13)+(s14+s15)))).
double dot16(const double *a, const double *b, int n);
// dot16(a, b[c], n) for c < count, a few columns to a pass over a: the
// same bits as one call each.
void dot16_many(const double *a, const double *const *b, int count, int n,
                double *out);
// sum over i of a[i] * b[i] split four ways: partial sum t (t < 4) adds the
// terms of i = t, t + 4, t + 8, ... in that order, from 0.0; then (s0 + s1)
// + (s2 + s3).  The same bits whichever of a and b comes first.
double dot4(const double *a, const double *b, int n);
// out[c * ld + r] = dot4(a[r], b[c], n) for r < na and c < nb, with the
// same bits, a tile of them to a pass over their columns.
void dot4_many(const double *const *a, int na, const double *const *b, int nb,
               int n, double *out, int ld);
// dot4_many()'s four partial sums before the tree, into out[(c * ld + r) *
// 4 + t], so that a caller may go on adding terms to them.
void dot4_parts(const double *const *a, int na, const double *const *b,
                int nb, int n, double *out, int ld);
// The same split and tree as dot16 for sum over i of (a[i] - b[i])^2, each
// difference and square rounded on its own.
double dist16(const double *a, const double *b, int n);
// y[i] = y[i] - x[i] * s, and y[i] = y[i] + x[i] * s, for i < n.
void sub_scaled(double *y, const double *x, double s, int n);
void add_scaled(double *y, const double *x, double s, int n);

// Column products with x~ for whole panels (path/gram.h's layout): for each
// listed panel t and each of its 8 columns c, and each m < q,
//   out[m * count * kPanel + i_t * kPanel + c] = sum over i of x~[i][8 t + c]
//                                                * r[m][i],
// a plain chain over i = 0, 1, ..., n - 1 from 0.0 (the order of every entry
// of P and G), where i_t is t's position in the list and r is column-major
// n x q.  Columns past p in the last panel are zero.
void panel_products(const Gram *g, const int *panels, int count,
                    const double *r, int q, double *out, Pacer *pace);

// Column m of y~ (path/gram.h's layout) into out, n doubles.
void y_column(const Gram *g, int m, double *out);
// Column j of x~ into out, n doubles.
void x_column_copy(const Gram *g, int j, double *out);

}  // namespace kelvora

#endif
