#include "common/exact_fp.h"

#include "lasso/objective.h"
#include "lasso/solver.h"

#include <cstddef>
#include <cstdlib>

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include "r/poll.h"
#include "r/unwind.h"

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

SEXP run_single(Single *s) {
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

void release_single(Single *s) { kelvora::workspace_release(&s->work); }

// ---- the objective, for blasso()'s checks between chunks of sweeps --------

struct Terms {
  const double *P, *C, *Q, *lambda, *M;
  int p, q;
  bool parts;
  double *scratch;
};

SEXP run_terms(Terms *t) {
  const std::size_t p = static_cast<std::size_t>(t->p);
  const std::size_t q = static_cast<std::size_t>(t->q);
  t->scratch = static_cast<double *>(std::malloc(sizeof(double) * (2 * p * q + 2 * q * q)));
  if (t->scratch == nullptr)
    Rf_errorcall(R_NilValue,
                 "cannot allocate working storage for a %d x %d coefficient "
                 "matrix",
                 t->p, t->q);
  const char *names[] = {"quad",     "quad_abs", "lin",      "lin_abs",
                         "penalty",  "col_curv", "col_abs",  "row_curv",
                         "row_abs",  ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  double *cc = nullptr, *ca = nullptr, *rc = nullptr, *ra = nullptr;
  if (t->parts) {
    cc = REAL(SET_VECTOR_ELT(out, 5, Rf_allocVector(REALSXP, t->q)));
    ca = REAL(SET_VECTOR_ELT(out, 6, Rf_allocVector(REALSXP, t->q)));
    rc = REAL(SET_VECTOR_ELT(out, 7, Rf_allocVector(REALSXP, t->p)));
    ra = REAL(SET_VECTOR_ELT(out, 8, Rf_allocVector(REALSXP, t->p)));
  }
  kelvora::Pacer pace;
  pace.poll = kelvora::r_poll();
  const kelvora::CoupledTerms c = kelvora::coupled_terms(
      t->P, t->C, t->Q, t->lambda, t->M, t->p, t->q, t->scratch, cc, ca, rc,
      ra, &pace);
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal(c.quad));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(c.quad_abs));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(c.lin));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(c.lin_abs));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal(c.penalty));
  UNPROTECT(1);
  return out;
}

void release_terms(Terms *t) {
  std::free(t->scratch);
  t->scratch = nullptr;
}

}  // namespace

// kelvora_coupled_terms(P, C, Q, lambda, M, parts)
//   P, C, Q, lambda as kelvora_solve takes them; M: double p x q; parts:
//   TRUE for the curvature of M's columns against P and of its rows
//   against Q as well.  Returns lasso/objective.h's terms as
//   list(quad, quad_abs, lin, lin_abs, penalty, col_curv, col_abs,
//   row_curv, row_abs), the last four NULL without parts.
SEXP kelvora_coupled_terms(SEXP P, SEXP C, SEXP Q, SEXP lambda, SEXP M,
                           SEXP parts) {
  Terms t;
  t.P = REAL(P);
  t.C = REAL(C);
  t.Q = REAL(Q);
  t.lambda = REAL(lambda);
  t.M = REAL(M);
  t.p = Rf_nrows(C);
  t.q = Rf_ncols(C);
  t.parts = Rf_asLogical(parts) == TRUE;
  t.scratch = nullptr;
  return kelvora::unwind_protect(&t, run_terms, release_terms);
}

SEXP kelvora_solve(SEXP P, SEXP C, SEXP Q, SEXP lambda, SEXP p, SEXP q,
                   SEXP tol, SEXP min_sweeps, SEXP max_sweeps, SEXP start) {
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
  return kelvora::unwind_protect(&s, run_single, release_single);
}
