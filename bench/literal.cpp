// The reference for bench/solver.R: a .C entry with blasso's ten arguments
// that runs kelvora::solve_literal() instead of kelvora::solve().  Built by
// the benchmark into a shared object of its own, with the package's R-free
// sources and R's default flags, so that the package exports nothing for the
// benchmark's sake.  It polls for no interrupt: a benchmark call is short.
#include "common/exact_fp.h"

#include "lasso/solver.h"

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R_ext/Error.h>

extern "C" void blasso_literal(double *row_mat, double *lin_mat,
                               double *col_mat, int *p, int *q, double *lambda,
                               double *tol, int *min_sweeps, double *coef,
                               int *warm);

void blasso_literal(double *row_mat, double *lin_mat, double *col_mat, int *p,
                    int *q, double *lambda, double *tol, int *min_sweeps,
                    double *coef, int *warm) {
  kelvora::Workspace work;
  // A failed make holds nothing, so the error may jump straight out.
  if (!kelvora::workspace_make(&work, *p, *q)) {
    Rf_error("cannot allocate working storage for a %d x %d coefficient "
             "matrix",
             *p, *q);
  }
  kelvora::workspace_fill(&work, row_mat, lin_mat, col_mat, lambda, coef,
                          *warm);
  kelvora::solve_literal(&work, *tol, *min_sweeps, kelvora::kNoSweepBound,
                         kelvora::Poll());
  kelvora::workspace_store(&work, coef);
  kelvora::workspace_release(&work);
}
