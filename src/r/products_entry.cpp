#include "common/exact_fp.h"

#include "common/exp_log.h"
#include "path/gram.h"

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include "r/poll.h"
#include "r/unwind.h"

#include "kelvora.h"

// The .Call entries of the data products, the prediction and the penalty
// sequence.  The R functions validate and coerce every argument first; these
// trust them.
//
// kelvora_products(x, y, omega, intercept, standardize)
//   x: double n x p matrix; y: double n x q matrix; omega: NULL or a double
//   q x q matrix; intercept, standardize: TRUE or FALSE.
//   Returns list(P = p x p, C = p x q, xmean = p, xscale = p, ymean = q,
//   dropped = logical p, null_dev = D0, diag = diag(P)), as gram.h defines
//   them.
// kelvora_predict(newx, index, coef, start, a0, p, q)
//   newx: double m x p matrix; index: integer, the 1-based positions in the
//   column-major p x q coefficient matrix of the non-zero coefficients,
//   increasing within each fit; coef: double, their values on the original
//   scale; start: integer L + 1, the 0-based offset of each fit's run in
//   index and coef, then their length; a0: double q x L intercepts; p, q:
//   integers.  Returns the m x q x L array of predictions.
// kelvora_lambda_sequence(lambda_max, ratio, count)
//   lambda_max, ratio: double, positive; count: integer >= 1.  Returns the
//   count penalties lambda_max * ratio^(i / (count - 1)), i = 0, 1, ...

namespace {

struct Products {
  kelvora::Gram gram;
  const double *x, *y, *omega;
  int n, p, q;
  bool intercept, standardize;
  double *P, *C, *xmean, *xscale, *ymean, *diag, *null_dev;
  int *dropped;
};

SEXP run_products(Products *c) {
  kelvora::Gram *g = &c->gram;
  if (!kelvora::gram_make(g, c->n, c->p, c->q)) {
    Rf_errorcall(R_NilValue,
                 "cannot allocate working storage for the products of a "
                 "%d x %d matrix",
                 c->n, c->p);
  }
  const kelvora::Poll poll = kelvora::r_poll();
  kelvora::gram_fill(g, c->x, c->y, c->intercept, c->standardize, poll);
  kelvora::gram_linear(g, c->omega, c->C, poll);
  kelvora::gram_dense(g, c->P, poll);
  for (int j = 0; j < g->p; ++j) {
    c->xmean[j] = g->xmean[j];
    c->xscale[j] = g->xscale[j];
    c->diag[j] = g->diag[j];
    c->dropped[j] = g->dropped[j] ? 1 : 0;
  }
  for (int m = 0; m < g->q; ++m) c->ymean[m] = g->ymean[m];
  *c->null_dev = g->null_dev;
  return R_NilValue;
}

void release_products(Products *c) { kelvora::gram_release(&c->gram); }

}  // namespace

SEXP kelvora_products(SEXP x, SEXP y, SEXP omega, SEXP intercept,
                      SEXP standardize) {
  // The results are R's own storage, made before any of ours.
  const int n = Rf_nrows(x);
  const int p = Rf_ncols(x);
  const int q = Rf_ncols(y);
  const char *names[] = {"P",       "C",       "xmean",    "xscale", "ymean",
                         "dropped", "null_dev", "diag",    ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_allocMatrix(REALSXP, p, p));
  SET_VECTOR_ELT(out, 1, Rf_allocMatrix(REALSXP, p, q));
  SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, p));
  SET_VECTOR_ELT(out, 3, Rf_allocVector(REALSXP, p));
  SET_VECTOR_ELT(out, 4, Rf_allocVector(REALSXP, q));
  SET_VECTOR_ELT(out, 5, Rf_allocVector(LGLSXP, p));
  SET_VECTOR_ELT(out, 6, Rf_allocVector(REALSXP, 1));
  SET_VECTOR_ELT(out, 7, Rf_allocVector(REALSXP, p));

  Products call;
  call.x = REAL(x);
  call.y = REAL(y);
  call.omega = Rf_isNull(omega) ? nullptr : REAL(omega);
  call.intercept = Rf_asLogical(intercept) == TRUE;
  call.standardize = Rf_asLogical(standardize) == TRUE;
  call.P = REAL(VECTOR_ELT(out, 0));
  call.C = REAL(VECTOR_ELT(out, 1));
  call.xmean = REAL(VECTOR_ELT(out, 2));
  call.xscale = REAL(VECTOR_ELT(out, 3));
  call.ymean = REAL(VECTOR_ELT(out, 4));
  call.dropped = LOGICAL(VECTOR_ELT(out, 5));
  call.null_dev = REAL(VECTOR_ELT(out, 6));
  call.diag = REAL(VECTOR_ELT(out, 7));
  call.n = n;
  call.p = p;
  call.q = q;
  kelvora::unwind_protect(&call, run_products, release_products);
  UNPROTECT(1);
  return out;
}

// Nothing is allocated outside R's heap here, so an interrupt at a poll
// leaves nothing behind and needs no unwind protection.
SEXP kelvora_predict(SEXP newx, SEXP index, SEXP coef, SEXP start, SEXP a0,
                     SEXP p_, SEXP q_) {
  const int m = Rf_nrows(newx);
  const int p = Rf_asInteger(p_);
  const int q = Rf_asInteger(q_);
  const int fits = Rf_length(start) - 1;
  const R_xlen_t count = Rf_xlength(index);
  SEXP pos = PROTECT(Rf_allocVector(INTSXP, count));
  SEXP out = PROTECT(Rf_alloc3DArray(REALSXP, m, q, fits));
  const int *from = INTEGER(index);
  int *to = INTEGER(pos);
  for (R_xlen_t e = 0; e < count; ++e) to[e] = from[e] - 1;
  const int *first = INTEGER(start);
  const std::size_t block = static_cast<std::size_t>(m) * q;
  for (int l = 0; l < fits; ++l) {
    const std::size_t at = static_cast<std::size_t>(first[l]);
    const std::size_t len = static_cast<std::size_t>(first[l + 1]) - at;
    kelvora::predict(REAL(newx), m, p, q, to + at, REAL(coef) + at, len,
                     REAL(a0) + static_cast<std::size_t>(l) * q,
                     REAL(out) + l * block, kelvora::r_poll());
  }
  UNPROTECT(2);
  return out;
}

SEXP kelvora_lambda_sequence(SEXP lambda_max, SEXP ratio, SEXP count) {
  const int L = Rf_asInteger(count);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, L));
  const kelvora::Poll poll = kelvora::r_poll();
  kelvora::lambda_sequence(Rf_asReal(lambda_max), Rf_asReal(ratio), L,
                           REAL(out), &poll);
  UNPROTECT(1);
  return out;
}
