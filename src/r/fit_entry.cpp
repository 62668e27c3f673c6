#include "common/exact_fp.h"

#include "path/engine.h"
#include "path/gram.h"
#include "path/sparse.h"

#include <cstdlib>

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include "kelvora.h"
#include "r/poll.h"

// kelvora_fit_path(x, y, omega, weights, lambda, nlambda, lambda_min_ratio,
//                  alpha, intercept, standardize, thresh, maxit, start,
//                  progress, mode, stop, obs, lower, upper, dfmax, pmax,
//                  penalty_maxit)
//   x: double n x p, or a sparse one as list(colptr = integer p + 1, row =
//   integer, value = double, dim = integer c(n, p)), rows 0-based and
//   increasing within each column; y: double n x q; omega: NULL or double q x q
//   symmetric; weights: double p x q, Inf for an excluded coefficient, 0
//   for a free one; lambda: NULL, or double decreasing penalties; nlambda:
//   integer, how many to generate when lambda is NULL; lambda_min_ratio,
//   alpha (in (0, 1]), thresh: double; intercept, standardize: logical;
//   maxit: double, whole; start: NULL or double p x q on the solver's
//   scale; progress: NULL or a function called with no arguments after each
//   penalty; mode: integer, 0 automatic, 1 covariance, 2 residual; stop:
//   NULL, or the path of a stop flag (r/poll.h) at whose appearance the
//   call stops with an error; obs: NULL or double n, observation weights
//   summing to n; lower, upper: NULL or double p x q bounds on the
//   original scale (lower <= 0 <= upper; both or neither); dfmax, pmax:
//   integers; penalty_maxit: double, whole, the passes of one penalty.
//   The R function path_engine() has checked and
//   coerced every one of them.
//
// Returns list(lambda, index, value, coef, start, a0, passes, converged,
// gap, dev_ratio, null_dev, null_objective, xmean, xscale, ymean, dropped,
// mode, pmax_reached) as path_engine() documents them.

namespace {

struct Fit {
  const double *x, *y, *omega, *weights, *lambda, *start, *obs, *lower,
      *upper;
  int n, p, q, nlambda, mode, dfmax, pmax;
  double ratio, alpha, thresh;
  long long maxit, penalty_maxit;
  bool intercept, standardize;
  SEXP progress;
  kelvora::StopFlag stop;
  kelvora::Gram gram;
  double *C;
  double *bounds;  // 2 p q: the bounds on the solver's scale
  kelvora::SparseX sparse;
  bool is_sparse;
  double *wvalue;  // nnz: w_i x_ij, with weights and x sparse
  int *pos;
  kelvora::PathEngine *engine;
};

void after_penalty(void *ctx, int) {
  Fit *f = static_cast<Fit *>(ctx);
  SEXP call = PROTECT(Rf_lang1(f->progress));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
}

void fail_memory(void *ctx) {
  const Fit *f = static_cast<const Fit *>(ctx);
  Rf_errorcall(R_NilValue,
               "cannot allocate working storage for a path of %d x %d "
               "coefficients",
               f->p, f->q);
}

SEXP run_fit(void *data) {
  Fit *f = static_cast<Fit *>(data);
  const kelvora::Poll poll = kelvora::r_poll(&f->stop);
  const int n = f->n, p = f->p, q = f->q;
  const std::size_t pq = static_cast<std::size_t>(p) * q;

  if (!kelvora::gram_make(&f->gram, n, p, q, !f->is_sparse)) fail_memory(f);
  f->C = static_cast<double *>(std::malloc(sizeof(double) * (pq > 0 ? pq : 1)));
  f->pos = static_cast<int *>(std::malloc(sizeof(int) * (pq > 0 ? pq : 1)));
  if (!f->C || !f->pos) fail_memory(f);
  if (f->is_sparse) {
    const long long nnz = f->sparse.colptr[p];
    f->sparse.wvalue = f->sparse.value;
    if (f->obs != nullptr) {
      f->wvalue = static_cast<double *>(
          std::malloc(sizeof(double) * static_cast<std::size_t>(nnz > 0 ? nnz : 1)));
      if (!f->wvalue) fail_memory(f);
      for (long long e = 0; e < nnz; ++e)
        f->wvalue[e] = f->obs[f->sparse.row[e]] * f->sparse.value[e];
      f->sparse.wvalue = f->wvalue;
    }
    kelvora::sparse_fill(&f->gram, &f->sparse, f->y, f->intercept,
                         f->standardize, poll, f->obs);
  } else {
    kelvora::gram_fill(&f->gram, f->x, f->y, f->intercept, f->standardize,
                       poll, f->obs);
  }
  kelvora::gram_linear(&f->gram, f->omega, f->C, poll);
  if (f->lower != nullptr) {
    // On the solver's scale, beta_jk = B_jk / s_j, so a bound on beta is
    // that bound times s_j on B.
    f->bounds = static_cast<double *>(std::malloc(sizeof(double) * 2 * pq));
    if (!f->bounds) fail_memory(f);
    for (std::size_t e = 0; e < pq; ++e) {
      const double s = f->standardize ? f->gram.xscale[e % p] : 1.0;
      f->bounds[e] = f->lower[e] * s;
      f->bounds[pq + e] = f->upper[e] * s;
    }
  }

  kelvora::EngineProblem problem;
  problem.gram = &f->gram;
  problem.C = f->C;
  problem.omega = f->omega;
  problem.weights = f->weights;
  problem.start = f->start;
  problem.alpha = f->alpha;
  if (f->bounds != nullptr) {
    problem.lower = f->bounds;
    problem.upper = f->bounds + pq;
  }
  kelvora::EngineSettings s;
  s.lambda = f->lambda;
  s.nlambda = f->nlambda;
  s.lambda_min_ratio = f->ratio;
  s.thresh = f->thresh;
  s.maxit = f->maxit;
  s.penalty_maxit = f->penalty_maxit;
  s.mode = static_cast<kelvora::PathMode>(f->mode);
  s.dfmax = f->dfmax;
  s.pmax = f->pmax;
  if (!Rf_isNull(f->progress)) s.after_penalty = after_penalty;
  s.out_of_memory = fail_memory;
  s.ctx = f;
  f->engine = kelvora::engine_make(problem, s);
  if (f->engine == nullptr) fail_memory(f);
  kelvora::engine_run(f->engine, poll);
  const kelvora::EngineResult &r = kelvora::engine_result(f->engine);
  const int fitted = r.fitted;

  const char *names[] = {"lambda",    "index",     "value",          "coef",
                         "start",     "a0",        "passes",         "converged",
                         "gap",       "dev_ratio", "null_dev",       "null_objective",
                         "xmean",     "xscale",    "ymean",          "dropped",
                         "mode",      "pmax_reached", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP lambda = SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, fitted));
  SEXP index = SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, r.count));
  SEXP value = SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, r.count));
  SEXP coef = SET_VECTOR_ELT(out, 3, Rf_allocVector(REALSXP, r.count));
  SEXP start = SET_VECTOR_ELT(out, 4, Rf_allocVector(INTSXP, fitted + 1));
  SEXP a0 = SET_VECTOR_ELT(out, 5, Rf_allocMatrix(REALSXP, q, fitted));
  SEXP passes = SET_VECTOR_ELT(out, 6, Rf_allocVector(REALSXP, fitted));
  SEXP converged = SET_VECTOR_ELT(out, 7, Rf_allocVector(LGLSXP, fitted));
  SEXP gap = SET_VECTOR_ELT(out, 8, Rf_allocVector(REALSXP, fitted));
  SEXP dev = SET_VECTOR_ELT(out, 9, Rf_allocVector(REALSXP, fitted));
  SET_VECTOR_ELT(out, 10, Rf_ScalarReal(f->gram.null_dev));
  SET_VECTOR_ELT(out, 11, Rf_ScalarReal(r.null_objective));
  SEXP xmean = SET_VECTOR_ELT(out, 12, Rf_allocVector(REALSXP, p));
  SEXP xscale = SET_VECTOR_ELT(out, 13, Rf_allocVector(REALSXP, p));
  SEXP ymean = SET_VECTOR_ELT(out, 14, Rf_allocVector(REALSXP, q));
  SEXP dropped = SET_VECTOR_ELT(out, 15, Rf_allocVector(LGLSXP, p));
  SET_VECTOR_ELT(out, 16, Rf_ScalarInteger(static_cast<int>(r.mode)));
  SET_VECTOR_ELT(out, 17, Rf_ScalarLogical(r.pmax_reached ? TRUE : FALSE));

  kelvora::Pacer pace;
  pace.poll = poll;
  INTEGER(start)[0] = 0;
  for (int i = 0; i < fitted; ++i) {
    REAL(lambda)[i] = r.lambda[i];
    REAL(passes)[i] = r.passes[i];
    LOGICAL(converged)[i] = r.converged[i];
    REAL(gap)[i] = r.gap[i];
    REAL(dev)[i] = r.dev_ratio[i];
    const long long from = r.start[i], to = r.start[i + 1];
    INTEGER(start)[i + 1] = static_cast<int>(to);
    for (long long c = from; c < to; ++c) {
      f->pos[c - from] = r.index[c];
      INTEGER(index)[c] = r.index[c] + 1;
      REAL(value)[c] = r.value[c];
    }
    const std::size_t len = static_cast<std::size_t>(to - from);
    kelvora::original_scale(f->gram.xscale, f->standardize, p, f->pos,
                            r.value + from, len, REAL(coef) + from);
    kelvora::intercepts(f->gram.xmean, f->gram.ymean, f->intercept, p, q,
                        f->pos, REAL(coef) + from, len,
                        REAL(a0) + static_cast<std::size_t>(i) * q);
    pace.charge(4 * static_cast<long long>(len) + q);
  }
  for (int j = 0; j < p; ++j) {
    REAL(xmean)[j] = f->gram.xmean[j];
    REAL(xscale)[j] = f->gram.xscale[j];
    LOGICAL(dropped)[j] = f->gram.dropped[j] ? 1 : 0;
  }
  for (int m = 0; m < q; ++m) REAL(ymean)[m] = f->gram.ymean[m];
  UNPROTECT(1);
  return out;
}

// Runs on return and on every jump out of run_fit(); R then carries its own
// condition on.
void release_fit(void *data, Rboolean) {
  Fit *f = static_cast<Fit *>(data);
  kelvora::engine_release(f->engine);
  f->engine = nullptr;
  kelvora::gram_release(&f->gram);
  std::free(f->C);
  std::free(f->pos);
  std::free(f->bounds);
  std::free(f->wvalue);
  f->bounds = nullptr;
  f->wvalue = nullptr;
  f->C = nullptr;
  f->pos = nullptr;
}

}  // namespace

SEXP kelvora_fit_path(SEXP x, SEXP y, SEXP omega, SEXP weights, SEXP lambda,
                      SEXP nlambda, SEXP lambda_min_ratio, SEXP alpha,
                      SEXP intercept, SEXP standardize, SEXP thresh,
                      SEXP maxit, SEXP start, SEXP progress, SEXP mode,
                      SEXP stop, SEXP obs, SEXP lower, SEXP upper,
                      SEXP dfmax, SEXP pmax, SEXP penalty_maxit) {
  SEXP cont = PROTECT(R_MakeUnwindCont());
  Fit f;
  f.is_sparse = TYPEOF(x) == VECSXP;
  if (f.is_sparse) {
    f.x = nullptr;
    f.sparse.colptr = INTEGER(VECTOR_ELT(x, 0));
    f.sparse.row = INTEGER(VECTOR_ELT(x, 1));
    f.sparse.value = REAL(VECTOR_ELT(x, 2));
    f.n = INTEGER(VECTOR_ELT(x, 3))[0];
    f.p = INTEGER(VECTOR_ELT(x, 3))[1];
  } else {
    f.x = REAL(x);
    f.n = Rf_nrows(x);
    f.p = Rf_ncols(x);
  }
  f.wvalue = nullptr;
  f.y = REAL(y);
  f.omega = Rf_isNull(omega) ? nullptr : REAL(omega);
  f.weights = REAL(weights);
  f.lambda = Rf_isNull(lambda) ? nullptr : REAL(lambda);
  f.start = Rf_isNull(start) ? nullptr : REAL(start);
  f.q = Rf_ncols(y);
  f.nlambda = Rf_isNull(lambda) ? Rf_asInteger(nlambda) : Rf_length(lambda);
  f.ratio = Rf_asReal(lambda_min_ratio);
  f.alpha = Rf_asReal(alpha);
  f.thresh = Rf_asReal(thresh);
  f.maxit = static_cast<long long>(Rf_asReal(maxit));
  f.penalty_maxit = static_cast<long long>(Rf_asReal(penalty_maxit));
  f.intercept = Rf_asLogical(intercept) == TRUE;
  f.standardize = Rf_asLogical(standardize) == TRUE;
  f.progress = progress;
  f.mode = Rf_asInteger(mode);
  f.stop = kelvora::stop_flag(stop);
  f.obs = Rf_isNull(obs) ? nullptr : REAL(obs);
  f.lower = Rf_isNull(lower) ? nullptr : REAL(lower);
  f.upper = Rf_isNull(upper) ? nullptr : REAL(upper);
  f.dfmax = Rf_asInteger(dfmax);
  f.pmax = Rf_asInteger(pmax);
  f.bounds = nullptr;
  f.C = nullptr;
  f.pos = nullptr;
  f.engine = nullptr;
  SEXP out = PROTECT(R_UnwindProtect(run_fit, &f, release_fit, &f, cont));
  UNPROTECT(2);
  return out;
}
