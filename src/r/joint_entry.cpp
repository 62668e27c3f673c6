#include "common/exact_fp.h"

#include "path/gram.h"
#include "path/sparse.h"
#include "precision/joint.h"

#include <cstddef>
#include <cstdlib>

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include "kelvora.h"
#include "r/joint_products.h"
#include "r/poll.h"
#include "r/unwind.h"

// The .Call entries of the joint estimate of coefficients and precision.
// R/joint.R validates and coerces every argument first; these trust them.
//
// kelvora_joint_residuals(x, y, intercept, standardize, index, value, stop)
//   x: double n x p, or a sparse one as kelvora_fit_path() takes it
//   (list(colptr, row, value, dim), the slots of a checked "dgCMatrix");
//   y: double n x q; intercept, standardize: logical;
//   index: integer, 1-based increasing positions of a fit's non-zero
//   coefficients in the column-major p x q matrix; value: double, their
//   values on the solver's scale; stop: NULL or a stop flag (r/poll.h).
//   Returns S, the q x q covariance of the fit's residuals on the centred
//   and standardised data (gram.h's residual_covariance()).
// kelvora_joint_products(x, y, intercept, standardize, stop)
//   x, y, intercept, standardize, stop as above.  Returns an external
//   pointer to the data products of x and y as kelvora_fit_path() forms
//   them without observation weights (gram_fill() or sparse_fill(), then
//   gram_cross()) and an empty column store: kelvora_fit_path()'s
//   `products`.  Its protected value is list(x, y), which the products
//   point into.  Freed by kelvora_joint_products_release(), or by the
//   garbage collector when no one holds it.
// kelvora_joint_products_release(products)
//   Frees what the products hold now, rather than at the next collection;
//   the pointer is then empty.  Returns NULL.
// kelvora_joint_products_residuals(products, index, value, stop)
//   kelvora_joint_residuals() on the products' x~ and y~: the same bits.
// kelvora_joint_objective(S, omega, rho, weights, index, value, lambda)
//   S, omega, rho: double q x q; weights: double p x q; index, value as
//   above; lambda: double.  Returns c(value, trace, log_det, lasso, graph),
//   named, as joint.h sums them.

namespace {

struct Residuals {
  const double *x, *y, *value;
  const int *index;
  std::size_t count;
  int n, p, q;
  bool intercept, standardize;
  bool is_sparse;
  kelvora::SparseX sparse;
  kelvora::StopFlag stop;
  kelvora::Gram gram;
  double *R, *S;
};

void fail_memory(const Residuals *r) {
  Rf_errorcall(R_NilValue,
               "cannot allocate working storage for the residuals of a "
               "%d x %d fit",
               r->n, r->q);
}

SEXP run_residuals(Residuals *r) {
  kelvora::Gram *g = &r->gram;
  if (!kelvora::gram_make(g, r->n, r->p, r->q, !r->is_sparse)) fail_memory(r);
  const kelvora::Poll poll = kelvora::r_poll(&r->stop);
  r->R = static_cast<double *>(
      std::malloc(sizeof(double) * kelvora::residual_scratch(g->n, g->q)));
  if (r->R == nullptr) fail_memory(r);
  if (r->is_sparse) {
    kelvora::sparse_fill(g, &r->sparse, r->y, r->intercept, r->standardize,
                         poll, nullptr);
  } else {
    kelvora::gram_fill(g, r->x, r->y, r->intercept, r->standardize, poll);
  }
  kelvora::residual_covariance(g, r->index, r->value, r->count, r->R, r->S,
                               poll);
  return R_NilValue;
}

void release_residuals(Residuals *r) {
  kelvora::gram_release(&r->gram);
  std::free(r->R);
  r->R = nullptr;
}

// ---- the products of a fit ---------------------------------------------------
//
// The products are owned by their external pointer from the moment they
// are obtained, and its finalizer frees them: a jump out while they are
// filled (an error, an interrupt, a stop flag) leaves a pointer no one
// holds, collected with all it holds, and nothing with a destructor is
// ever on the stack.

void free_products(kelvora::JointProducts *jp) {
  if (jp == nullptr) return;
  kelvora::gram_release(&jp->gram);
  kelvora::column_store_release(&jp->columns);
  std::free(jp);
}

void finalize_products(SEXP handle) {
  free_products(
      static_cast<kelvora::JointProducts *>(R_ExternalPtrAddr(handle)));
  R_ClearExternalPtr(handle);
}

SEXP products_tag() { return Rf_install("kelvora_joint_products"); }

// 0-based positions from R's 1-based ones, in storage R owns.
SEXP zero_based(SEXP index) {
  const R_xlen_t count = Rf_xlength(index);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, count));
  const int *from = INTEGER(index);
  int *to = INTEGER(out);
  for (R_xlen_t e = 0; e < count; ++e) to[e] = from[e] - 1;
  UNPROTECT(1);
  return out;
}

}  // namespace

namespace kelvora {

JointProducts *joint_products(SEXP handle) {
  JointProducts *jp = nullptr;
  if (TYPEOF(handle) == EXTPTRSXP && R_ExternalPtrTag(handle) == products_tag())
    jp = static_cast<JointProducts *>(R_ExternalPtrAddr(handle));
  if (jp == nullptr || !jp->ready)
    Rf_errorcall(R_NilValue, "the joint fit's data products are gone");
  return jp;
}

}  // namespace kelvora

SEXP kelvora_joint_products(SEXP x, SEXP y, SEXP intercept, SEXP standardize,
                            SEXP stop) {
  SEXP keep = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(keep, 0, x);
  SET_VECTOR_ELT(keep, 1, y);
  SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, products_tag(), keep));
  R_RegisterCFinalizerEx(handle, finalize_products, TRUE);
  kelvora::JointProducts *jp = static_cast<kelvora::JointProducts *>(
      std::calloc(1, sizeof(kelvora::JointProducts)));
  if (jp == nullptr) {
    Rf_errorcall(R_NilValue,
                 "cannot allocate the data products of a joint fit");
  }
  *jp = kelvora::JointProducts();
  R_SetExternalPtrAddr(handle, jp);
  const bool is_sparse = TYPEOF(x) == VECSXP;
  int n, p;
  if (is_sparse) {
    jp->sparse.colptr = INTEGER(VECTOR_ELT(x, 0));
    jp->sparse.row = INTEGER(VECTOR_ELT(x, 1));
    jp->sparse.value = REAL(VECTOR_ELT(x, 2));
    jp->sparse.wvalue = jp->sparse.value;
    n = INTEGER(VECTOR_ELT(x, 3))[0];
    p = INTEGER(VECTOR_ELT(x, 3))[1];
  } else {
    n = Rf_nrows(x);
    p = Rf_ncols(x);
  }
  const int q = Rf_ncols(y);
  if (!kelvora::gram_make(&jp->gram, n, p, q, !is_sparse) ||
      !kelvora::column_store_make(&jp->columns, n, p)) {
    Rf_errorcall(R_NilValue,
                 "cannot allocate the data products of a joint fit of "
                 "%d x %d coefficients",
                 p, q);
  }
  kelvora::StopFlag flag = kelvora::stop_flag(stop);
  const kelvora::Poll poll = kelvora::r_poll(&flag);
  const bool with_intercept = Rf_asLogical(intercept) == TRUE;
  const bool standardise = Rf_asLogical(standardize) == TRUE;
  if (is_sparse) {
    kelvora::sparse_fill(&jp->gram, &jp->sparse, REAL(y), with_intercept,
                         standardise, poll, nullptr);
  } else {
    kelvora::gram_fill(&jp->gram, REAL(x), REAL(y), with_intercept,
                       standardise, poll);
  }
  kelvora::gram_cross(&jp->gram, poll);
  jp->ready = true;
  UNPROTECT(2);
  return handle;
}

SEXP kelvora_joint_products_release(SEXP products) {
  if (TYPEOF(products) == EXTPTRSXP &&
      R_ExternalPtrTag(products) == products_tag()) {
    finalize_products(products);
  }
  return R_NilValue;
}

SEXP kelvora_joint_products_residuals(SEXP products, SEXP index, SEXP value,
                                      SEXP stop) {
  kelvora::JointProducts *jp = kelvora::joint_products(products);
  const kelvora::Gram *g = &jp->gram;
  SEXP pos = PROTECT(zero_based(index));
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, g->q, g->q));
  // The scratch is R's own, so a jump out at a poll leaves nothing behind.
  SEXP scratch = PROTECT(Rf_allocVector(
      REALSXP, static_cast<R_xlen_t>(kelvora::residual_scratch(g->n, g->q))));
  kelvora::StopFlag flag = kelvora::stop_flag(stop);
  kelvora::residual_covariance(g, INTEGER(pos), REAL(value),
                               static_cast<std::size_t>(Rf_xlength(pos)),
                               REAL(scratch), REAL(out),
                               kelvora::r_poll(&flag));
  UNPROTECT(3);
  return out;
}

SEXP kelvora_joint_residuals(SEXP x, SEXP y, SEXP intercept, SEXP standardize,
                             SEXP index, SEXP value, SEXP stop) {
  // R's own storage, the positions and the result, is made first: an
  // allocation failing there leaves nothing behind.
  SEXP pos = PROTECT(zero_based(index));
  Residuals call;
  call.is_sparse = TYPEOF(x) == VECSXP;
  int n, p;
  if (call.is_sparse) {
    call.x = nullptr;
    call.sparse.colptr = INTEGER(VECTOR_ELT(x, 0));
    call.sparse.row = INTEGER(VECTOR_ELT(x, 1));
    call.sparse.value = REAL(VECTOR_ELT(x, 2));
    call.sparse.wvalue = call.sparse.value;
    n = INTEGER(VECTOR_ELT(x, 3))[0];
    p = INTEGER(VECTOR_ELT(x, 3))[1];
  } else {
    call.x = REAL(x);
    n = Rf_nrows(x);
    p = Rf_ncols(x);
  }
  const int q = Rf_ncols(y);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, q, q));
  call.y = REAL(y);
  call.index = INTEGER(pos);
  call.value = REAL(value);
  call.count = static_cast<std::size_t>(Rf_xlength(pos));
  call.intercept = Rf_asLogical(intercept) == TRUE;
  call.standardize = Rf_asLogical(standardize) == TRUE;
  call.stop = kelvora::stop_flag(stop);
  call.R = nullptr;
  call.S = REAL(out);
  call.n = n;
  call.p = p;
  call.q = q;
  kelvora::unwind_protect(&call, run_residuals, release_residuals);
  UNPROTECT(2);
  return out;
}

// The factor's storage is R's own, so an interrupt at a poll leaves nothing
// behind and needs no unwind protection.
SEXP kelvora_joint_objective(SEXP S, SEXP omega, SEXP rho, SEXP weights,
                             SEXP index, SEXP value, SEXP lambda) {
  const int q = Rf_nrows(S);
  SEXP pos = PROTECT(zero_based(index));
  SEXP L = PROTECT(Rf_allocMatrix(REALSXP, q, q));
  kelvora::Pacer pace;
  pace.poll = kelvora::r_poll();
  kelvora::JointTerms t;
  kelvora::joint_objective(REAL(S), REAL(omega), REAL(rho), q, REAL(weights),
                           INTEGER(pos), REAL(value),
                           static_cast<std::size_t>(Rf_xlength(pos)),
                           Rf_asReal(lambda), REAL(L), &pace, &t);
  const char *names[] = {"value", "trace", "log_det", "lasso", "graph", ""};
  SEXP out = PROTECT(Rf_mkNamed(REALSXP, names));
  double *o = REAL(out);
  o[0] = t.value;
  o[1] = t.trace;
  o[2] = t.log_det;
  o[3] = t.lasso;
  o[4] = t.graph;
  UNPROTECT(3);
  return out;
}
