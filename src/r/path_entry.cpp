#include "common/exact_fp.h"

#include "path/gram.h"
#include "path/path.h"
#include "lasso/solver.h"

#include <cmath>
#include <cstdlib>

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include "kelvora.h"

// kelvora_path(x, y, omega, weights, lambda, nlambda, lambda_min_ratio,
//              intercept, standardize, tol, min_sweeps, max_sweeps, start,
//              progress)
//   x: double n x p; y: double n x q; omega: NULL or double q x q; weights:
//   double p x q, Inf for an excluded coefficient; lambda: NULL, or double
//   decreasing penalties; nlambda: integer, how many to generate when
//   lambda is NULL; lambda_min_ratio: double; intercept, standardize:
//   logical; tol: double; min_sweeps: integer; max_sweeps: double, whole;
//   start: NULL or double p x q on the solver's scale; progress: NULL or a
//   function called with no arguments after each penalty.  The R function
//   path_engine() has checked and coerced every one of them.
//
// The variables the solve keeps are those not dropped by the data products
// with a finite weight somewhere; the others are left out and get zero.
// Returns list(lambda, index, value, coef, start, a0, sweeps, converged,
// dev_ratio, null_dev, xmean, xscale, ymean, dropped) as path_engine()
// documents them.

namespace {

void check_interrupt(void *) { R_CheckUserInterrupt(); }

struct Engine {
  // Inputs.
  const double *x, *y, *omega, *weights, *lambda, *start;
  int n, p, q, nlambda;
  double ratio, tol;
  int min_sweeps;
  long long max_sweeps;
  bool intercept, standardize;
  SEXP progress;
  // Storage, all released by release_engine().
  kelvora::Gram gram;
  kelvora::Workspace work;
  kelvora::PathResult path;
  int *kept;              // original index of each kept variable
  double *C;              // p x q, column-major, all variables
  double *Wk;             // pk x q weights of the kept variables
  double *Bk;             // pk x q start of the kept variables
  double *Ck;             // pk x q rows of C of the kept variables
  double *Q;              // q x q
  double *full;           // p: one column of P over every variable
  int *pos;
  int pk;
};

void after_penalty(void *ctx, int) {
  Engine *e = static_cast<Engine *>(ctx);
  SEXP call = PROTECT(Rf_lang1(e->progress));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
}

void fail_memory(const Engine *e) {
  Rf_errorcall(R_NilValue,
               "cannot allocate working storage for a path of %d x %d "
               "coefficients",
               e->p, e->q);
}

template <typename T>
T *take(std::size_t count) {
  return static_cast<T *>(std::malloc(sizeof(T) * (count > 0 ? count : 1)));
}

SEXP run_engine(void *data) {
  Engine *e = static_cast<Engine *>(data);
  kelvora::Poll poll;
  poll.fn = check_interrupt;
  const int n = e->n, p = e->p, q = e->q;
  const std::size_t pq = static_cast<std::size_t>(p) * q;

  if (!kelvora::gram_make(&e->gram, n, p, q)) fail_memory(e);
  e->C = take<double>(pq);
  e->kept = take<int>(p);
  if (!e->C || !e->kept) fail_memory(e);
  kelvora::gram_fill(&e->gram, e->x, e->y, e->intercept, e->standardize,
                     poll);
  kelvora::gram_linear(&e->gram, e->omega, e->C, poll);

  int pk = 0;
  for (int j = 0; j < p; ++j) {
    if (e->gram.dropped[j]) continue;
    bool weighed = false;
    for (int k = 0; k < q; ++k)
      if (std::isfinite(e->weights[j + static_cast<std::size_t>(k) * p]))
        weighed = true;
    if (weighed) e->kept[pk++] = j;
  }
  const int rows = pk > 0 ? pk : 1;
  const std::size_t kq = static_cast<std::size_t>(rows) * q;
  e->Wk = take<double>(kq);
  e->Bk = take<double>(kq);
  e->Q = take<double>(static_cast<std::size_t>(q) * q);
  e->Ck = take<double>(kq);
  e->full = take<double>(p);
  e->pos = take<int>(pq);
  if (!e->Wk || !e->Bk || !e->Ck || !e->Q || !e->full || !e->pos)
    fail_memory(e);
  e->pk = pk;
  if (!kelvora::path_make(&e->path, rows, q, e->nlambda, true))
    fail_memory(e);

  kelvora::Pacer pace;
  pace.poll = poll;
  for (int k = 0; k < q; ++k) {
    for (int a = 0; a < pk; ++a) {
      const std::size_t from = e->kept[a] + static_cast<std::size_t>(k) * p;
      const std::size_t to = a + static_cast<std::size_t>(k) * pk;
      e->Wk[to] = e->weights[from];
      e->Bk[to] = e->start ? e->start[from] : 0.0;
      e->Ck[to] = e->C[from];
    }
    pace.charge(pk);
  }
  for (int m = 0; m < q; ++m)
    for (int k = 0; k < q; ++k)
      e->Q[m + k * q] = e->omega ? e->omega[m + k * q] : (m == k ? 1.0 : 0.0);

  int fitted = 0;
  if (pk > 0) {
    // P is symmetric bit for bit (each entry is the same sum of the same
    // products), so row a is the kept variables' column a.  It goes
    // straight into the workspace's rows, one Gram column at a time, and no
    // second p x p copy is made (the fill leaves P's rows zero for that).
    if (!kelvora::workspace_make(&e->work, pk, q)) fail_memory(e);
    kelvora::workspace_fill(&e->work, nullptr, e->Ck, e->Q, e->Wk, e->Bk, 1,
                            poll);
    for (int a = 0; a < pk; ++a) {
      kelvora::gram_column(&e->gram, e->kept[a], e->full, poll);
      double *out = e->work.row[a];
      for (int b = 0; b < pk; ++b) out[b] = e->full[e->kept[b]];
      pace.charge(pk);
    }
    kelvora::PathSettings s;
    s.weights = e->Wk;
    s.lambda = e->lambda;
    s.nlambda = e->nlambda;
    s.lambda_min_ratio = e->ratio;
    s.tol = e->tol;
    s.min_sweeps = e->min_sweeps;
    s.max_sweeps = e->max_sweeps;
    s.null_dev = e->gram.null_dev;
    if (!Rf_isNull(e->progress)) {
      s.after_penalty = after_penalty;
      s.ctx = e;
    }
    // The columns of P, read where the fits have non-zero rows.
    if (!kelvora::run_path(&e->work, e->work.row, s, &e->path, poll))
      fail_memory(e);
    fitted = e->path.fitted;
  }

  // The results, on the original variables' numbering.
  const long long count = e->path.count;
  const char *names[] = {"lambda",   "index",     "value",    "coef",
                         "start",    "a0",        "sweeps",   "converged",
                         "dev_ratio", "null_dev", "xmean",    "xscale",
                         "ymean",    "dropped",   ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP lambda = SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, fitted));
  SEXP index = SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, count));
  SEXP value = SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, count));
  SEXP coef = SET_VECTOR_ELT(out, 3, Rf_allocVector(REALSXP, count));
  SEXP start = SET_VECTOR_ELT(out, 4, Rf_allocVector(INTSXP, fitted + 1));
  SEXP a0 = SET_VECTOR_ELT(out, 5, Rf_allocMatrix(REALSXP, q, fitted));
  SEXP sweeps = SET_VECTOR_ELT(out, 6, Rf_allocVector(REALSXP, fitted));
  SEXP converged = SET_VECTOR_ELT(out, 7, Rf_allocVector(LGLSXP, fitted));
  SEXP dev = SET_VECTOR_ELT(out, 8, Rf_allocVector(REALSXP, fitted));
  SET_VECTOR_ELT(out, 9, Rf_ScalarReal(e->gram.null_dev));
  SEXP xmean = SET_VECTOR_ELT(out, 10, Rf_allocVector(REALSXP, p));
  SEXP xscale = SET_VECTOR_ELT(out, 11, Rf_allocVector(REALSXP, p));
  SEXP ymean = SET_VECTOR_ELT(out, 12, Rf_allocVector(REALSXP, q));
  SEXP dropped = SET_VECTOR_ELT(out, 13, Rf_allocVector(LGLSXP, p));

  INTEGER(start)[0] = 0;
  for (int i = 0; i < fitted; ++i) {
    REAL(lambda)[i] = e->path.lambda[i];
    REAL(sweeps)[i] = e->path.sweeps[i];
    LOGICAL(converged)[i] = e->path.converged[i];
    REAL(dev)[i] = e->path.dev_ratio[i];
    const long long from = e->path.start[i], to = e->path.start[i + 1];
    INTEGER(start)[i + 1] = static_cast<int>(to);
    for (long long c = from; c < to; ++c) {
      const int at = e->path.index[c];
      const int a = at % pk, k = at / pk;
      e->pos[c - from] = e->kept[a] + k * p;
      INTEGER(index)[c] = e->pos[c - from] + 1;
      REAL(value)[c] = e->path.value[c];
    }
    const std::size_t len = static_cast<std::size_t>(to - from);
    kelvora::original_scale(e->gram.xscale, e->standardize, p, e->pos,
                            e->path.value + from, len, REAL(coef) + from);
    kelvora::intercepts(e->gram.xmean, e->gram.ymean, e->intercept, p, q,
                        e->pos, REAL(coef) + from, len,
                        REAL(a0) + static_cast<std::size_t>(i) * q);
    pace.charge(4 * static_cast<long long>(len) + q);
  }
  for (int j = 0; j < p; ++j) {
    REAL(xmean)[j] = e->gram.xmean[j];
    REAL(xscale)[j] = e->gram.xscale[j];
    LOGICAL(dropped)[j] = e->gram.dropped[j] ? 1 : 0;
  }
  for (int m = 0; m < q; ++m) REAL(ymean)[m] = e->gram.ymean[m];
  UNPROTECT(1);
  return out;
}

// Runs on return and on every jump out of run_engine(); R then carries its
// own condition on.
void release_engine(void *data, Rboolean) {
  Engine *e = static_cast<Engine *>(data);
  kelvora::gram_release(&e->gram);
  kelvora::workspace_release(&e->work);
  kelvora::path_release(&e->path);
  std::free(e->kept);
  std::free(e->C);
  std::free(e->Wk);
  std::free(e->Bk);
  std::free(e->Ck);
  std::free(e->Q);
  std::free(e->full);
  std::free(e->pos);
  e->kept = e->pos = nullptr;
  e->C = e->Wk = e->Bk = e->Ck = e->Q = e->full = nullptr;
}

}  // namespace

SEXP kelvora_path(SEXP x, SEXP y, SEXP omega, SEXP weights, SEXP lambda,
                  SEXP nlambda, SEXP lambda_min_ratio, SEXP intercept,
                  SEXP standardize, SEXP tol, SEXP min_sweeps,
                  SEXP max_sweeps, SEXP start, SEXP progress) {
  SEXP cont = PROTECT(R_MakeUnwindCont());
  Engine e;
  e.x = REAL(x);
  e.y = REAL(y);
  e.omega = Rf_isNull(omega) ? nullptr : REAL(omega);
  e.weights = REAL(weights);
  e.lambda = Rf_isNull(lambda) ? nullptr : REAL(lambda);
  e.start = Rf_isNull(start) ? nullptr : REAL(start);
  e.n = Rf_nrows(x);
  e.p = Rf_ncols(x);
  e.q = Rf_ncols(y);
  e.nlambda = Rf_isNull(lambda) ? Rf_asInteger(nlambda) : Rf_length(lambda);
  e.ratio = Rf_asReal(lambda_min_ratio);
  e.tol = Rf_asReal(tol);
  e.min_sweeps = Rf_asInteger(min_sweeps);
  e.max_sweeps = static_cast<long long>(Rf_asReal(max_sweeps));
  e.intercept = Rf_asLogical(intercept) == TRUE;
  e.standardize = Rf_asLogical(standardize) == TRUE;
  e.progress = progress;
  e.pk = 0;
  e.kept = e.pos = nullptr;
  e.C = e.Wk = e.Bk = e.Ck = e.Q = e.full = nullptr;
  SEXP out = PROTECT(
      R_UnwindProtect(run_engine, &e, release_engine, &e, cont));
  UNPROTECT(2);
  return out;
}
