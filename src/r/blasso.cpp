#include "common/exact_fp.h"

#include "lasso/solver.h"

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include "r/poll.h"

#include "kelvora.h"

namespace {

struct Call {
  kelvora::Workspace work;
  const double *row_mat, *lin_mat, *col_mat, *lambda;
  double tol;
  int min_sweeps;
  int warm;
  double *coef;
};

SEXP run(void *data) {
  Call *call = static_cast<Call *>(data);
  const kelvora::Poll poll = kelvora::r_poll();
  // Filling the copies is polled too: at large p it alone takes seconds.
  kelvora::workspace_fill(&call->work, call->row_mat, call->lin_mat,
                          call->col_mat, call->lambda, call->coef, call->warm,
                          poll);
  kelvora::solve(&call->work, call->tol, call->min_sweeps,
                 kelvora::kNoSweepBound, poll);
  kelvora::workspace_store(&call->work, call->coef, poll);
  return R_NilValue;
}

// Runs on return and on every jump out of run(): an interrupt, or the error
// that setTimeLimit() raises.  R then carries its own condition on.
void release(void *data, Rboolean) {
  kelvora::workspace_release(&static_cast<Call *>(data)->work);
}

}  // namespace

void blasso(double *row_mat, double *lin_mat, double *col_mat, int *p, int *q,
            double *lambda, double *tol, int *min_sweeps, double *coef,
            int *warm) {
  // Made before any working storage, so that its own allocation failing
  // leaves nothing behind.
  SEXP cont = PROTECT(R_MakeUnwindCont());

  Call call;
  call.row_mat = row_mat;
  call.lin_mat = lin_mat;
  call.col_mat = col_mat;
  call.lambda = lambda;
  call.tol = *tol;
  call.min_sweeps = *min_sweeps;
  call.warm = *warm;
  call.coef = coef;
  if (!kelvora::workspace_make(&call.work, *p, *q)) {
    UNPROTECT(1);
    Rf_errorcall(R_NilValue,
                 "cannot allocate working storage for a %d x %d coefficient "
                 "matrix",
                 *p, *q);
  }
  R_UnwindProtect(run, &call, release, &call, cont);
  UNPROTECT(1);
}
