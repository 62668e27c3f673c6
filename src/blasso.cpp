#include "exact_fp.h"

#include "solver.h"

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include "kelvora.h"

namespace {

struct Call {
  kelvora::Workspace work;
  double tol;
  int min_sweeps;
  double *coef;
};

void check_interrupt(void *) { R_CheckUserInterrupt(); }

SEXP run(void *data) {
  Call *call = static_cast<Call *>(data);
  kelvora::Poll poll;
  poll.fn = check_interrupt;
  kelvora::solve(&call->work, call->tol, call->min_sweeps, poll);
  kelvora::workspace_store(&call->work, call->coef);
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
  call.tol = *tol;
  call.min_sweeps = *min_sweeps;
  call.coef = coef;
  if (!kelvora::workspace_make(&call.work, *p, *q)) {
    UNPROTECT(1);
    Rf_errorcall(R_NilValue,
                 "cannot allocate working storage for a %d x %d coefficient "
                 "matrix",
                 *p, *q);
  }
  kelvora::workspace_fill(&call.work, row_mat, lin_mat, col_mat, lambda, coef,
                          *warm);
  R_UnwindProtect(run, &call, release, &call, cont);
  UNPROTECT(1);
}
