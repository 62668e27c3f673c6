#include "common/exact_fp.h"

#include "lasso/solver.h"

#include <cstddef>

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include "r/poll.h"

#include "kelvora.h"

// kelvora_solve(P, C, Q, lambda, p, q, tol, min_sweeps, max_sweeps, start)
//   P: double p x p; C: double p x q; Q: double q x q; lambda: double p x q
//   penalties; p, q: integer; tol: double; min_sweeps: integer;
//   max_sweeps: double, whole; start: NULL or double p x q.  blasso() has
//   checked every one.
//
// The workspace, the sweeps and so the bits are those of the .C entry
// "blasso"; only the sweep bound is new.  Returns the coefficients,
// column-major, with attributes sweeps (double) and converged (logical).

namespace {

struct Single {
  const double *P, *C, *Q, *lambda, *start;
  int p, q, min_sweeps;
  double tol;
  long long max_sweeps;
  kelvora::Workspace work;
};

SEXP run_single(void *data) {
  Single *s = static_cast<Single *>(data);
  const kelvora::Poll poll = kelvora::r_poll();
  if (!kelvora::workspace_make(&s->work, s->p, s->q))
    Rf_errorcall(R_NilValue,
                 "cannot allocate working storage for a %d x %d coefficient "
                 "matrix",
                 s->p, s->q);
  kelvora::workspace_fill(&s->work, s->P, s->C, s->Q, s->lambda, s->start,
                          s->start != nullptr ? 1 : 0, poll);
  const kelvora::Outcome solved = kelvora::solve(
      &s->work, s->tol, s->min_sweeps, s->max_sweeps, poll);

  const std::size_t size = static_cast<std::size_t>(s->p) * s->q;
  SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(size)));
  kelvora::workspace_store(&s->work, REAL(out), poll);
  SEXP sweeps = PROTECT(Rf_ScalarReal(static_cast<double>(solved.sweeps)));
  Rf_setAttrib(out, Rf_install("sweeps"), sweeps);
  SEXP converged = PROTECT(Rf_ScalarLogical(solved.converged ? 1 : 0));
  Rf_setAttrib(out, Rf_install("converged"), converged);
  UNPROTECT(3);
  return out;
}

void release_single(void *data, Rboolean) {
  Single *s = static_cast<Single *>(data);
  kelvora::workspace_release(&s->work);
}

}  // namespace

SEXP kelvora_solve(SEXP P, SEXP C, SEXP Q, SEXP lambda, SEXP p, SEXP q,
                   SEXP tol, SEXP min_sweeps, SEXP max_sweeps, SEXP start) {
  SEXP cont = PROTECT(R_MakeUnwindCont());
  Single s;
  s.P = REAL(P);
  s.C = REAL(C);
  s.Q = REAL(Q);
  s.lambda = REAL(lambda);
  s.start = Rf_isNull(start) ? nullptr : REAL(start);
  s.p = Rf_asInteger(p);
  s.q = Rf_asInteger(q);
  s.tol = Rf_asReal(tol);
  s.min_sweeps = Rf_asInteger(min_sweeps);
  s.max_sweeps = static_cast<long long>(Rf_asReal(max_sweeps));
  SEXP out = PROTECT(R_UnwindProtect(run_single, &s, release_single, &s, cont));
  UNPROTECT(2);
  return out;
}
