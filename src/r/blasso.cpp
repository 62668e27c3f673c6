/*
 * Solves for a p x q coefficient matrix through plain pointer arguments: blasso() packs them into
 * a Call, and run() makes a workspace, fills it, solves, and stores the result back into coef.
 */
#include "common/exact_fp.h"

#include "lasso/solver.h"

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include "r/poll.h"
#include "r/unwind.h"

#include "kelvora.h"

namespace {

// The matrices, lambda and coef are borrowed from the caller; work is what release() gives back.
// coef goes both into the fill, beside warm, and out through the store.
struct Call {
  kelvora::Workspace work;
  const double *row_mat, *lin_mat, *col_mat, *lambda;
  int p, q;
  double tol;
  int min_sweeps;
  int warm;
  double *coef;
};

SEXP run(Call *call) {
  // Rf_errorcall() leaves by a long jump and does not return, so nothing below runs without a
  // workspace.
  if (!kelvora::workspace_make(&call->work, call->p, call->q)) {
    Rf_errorcall(R_NilValue,
                 "cannot allocate working storage for a %d x %d coefficient "
                 "matrix",
                 call->p, call->q);
  }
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

void release(Call *call) { kelvora::workspace_release(&call->work); }

}  // namespace

void blasso(double *row_mat, double *lin_mat, double *col_mat, int *p, int *q,
            double *lambda, double *tol, int *min_sweeps, double *coef,
            int *warm) {
  Call call;
  call.row_mat = row_mat;
  call.lin_mat = lin_mat;
  call.col_mat = col_mat;
  call.lambda = lambda;
  call.tol = *tol;
  call.min_sweeps = *min_sweeps;
  call.warm = *warm;
  call.coef = coef;
  call.p = *p;
  call.q = *q;
  // The release is passed separately because an R error or interrupt would jump past any cleanup
  // at the end of run().
  kelvora::unwind_protect(&call, run, release);
}
