// The plain forms of the graphical lasso (src/precision/glasso.h) and of
// its dense factor and solve (src/precision/dense.h): one scalar loop per
// formula, written from the orders those headers set out.  The package does
// not compile them; the native tests hold the fast forms to them bit for
// bit.  They read the fit's constants (kMaxInner, kInnerRatio, kGapQuiet)
// from glasso.h, the one place they are written.
#ifndef KELVORA_LITERAL_PRECISION_H
#define KELVORA_LITERAL_PRECISION_H

#include "precision/glasso.h"

namespace kelvora {

// L from the lower triangle of A; false when a pivot is not positive.
bool cholesky_literal(const double *A, int q, double *L);
// E = Z L^-1 in place in Z (n x q), row by row.
void solve_transpose_literal(const double *L, int q, double *Z, int n);
// The fit of precision_fit(), with its bits, sweeps and outcome.
PrecisionOutcome precision_fit_literal(Precision *p, const double *S,
                                       const double *rho,
                                       const PrecisionSettings &s);

}  // namespace kelvora

#endif
