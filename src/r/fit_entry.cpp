#include "common/exact_fp.h"

#include "path/engine.h"
#include "path/gram.h"
#include "path/sparse.h"

#include <cstdlib>
#include <cstring>

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include "kelvora.h"
#include "r/joint_products.h"
#include "r/poll.h"
#include "r/unwind.h"

// kelvora_fit_path(args)
//   args: a named list, built by R/engine.R's engine_call(), which has
//   checked and coerced every element:
//   x: double n x p, or a sparse one as list(colptr = integer p + 1, row =
//   integer, value = double, dim = integer c(n, p)), rows 0-based and
//   increasing within each column; y: double n x q; omega: NULL or double
//   q x q symmetric; weights: double p x q, Inf for an excluded coefficient,
//   0 for a free one; lambda: NULL, or double decreasing penalties;
//   nlambda: integer, how many to generate when lambda is NULL;
//   lambda_min_ratio, alpha (in (0, 1]), thresh: double; intercept,
//   standardize: logical; maxit: double, whole, the passes of the whole
//   path; maxit_lambda: double, whole, the passes of one penalty; start:
//   NULL or double p x q on the solver's scale; progress: NULL or a function
//   called with no arguments after each penalty; mode: integer, 0
//   automatic, 1 covariance, 2 residual; stop: NULL, or the path of a stop
//   flag (r/poll.h) at whose appearance the call stops with an error;
//   obs_weights: NULL or double n, observation weights summing to n;
//   lower, upper: NULL or double p x q bounds on the original scale (lower
//   <= 0 <= upper; both or neither); dfmax, pmax: integers; products:
//   NULL, or kelvora_joint_products() of x and y (as the engine sees them,
//   with no observation weights), whose G, H and columns of P and x~ are
//   then used, and kept, in place of products of the call's own: the same
//   bits, as an entry of each is the same however and whenever formed.
//
// Returns list(lambda, index, value, coef, start, a0, passes, converged,
// gap, dev_ratio, null_dev, null_objective, xmean, xscale, ymean, dropped,
// mode, pmax_reached) as engine_call() documents them.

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
  kelvora::JointProducts *shared;  // products to use and keep, or null
  kelvora::Gram *g;                // &gram, or the shared products'
  double *C;
  double *bounds;  // 2 p q: the bounds on the solver's scale
  kelvora::SparseX sparse;
  bool is_sparse;
  double *wvalue;  // nnz: w_i x_ij, with weights and x sparse
  int *pos;
  kelvora::PathEngine *engine;
};

// The element of the argument list named name.  engine_call() names every
// one; a list without it is a fault of the package, said as such rather
// than read out of bounds.
SEXP arg(SEXP args, const char *name) {
  SEXP names = Rf_getAttrib(args, R_NamesSymbol);
  const R_xlen_t count = Rf_xlength(args);
  if (TYPEOF(names) == STRSXP)
    for (R_xlen_t i = 0; i < count; ++i)
      if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
        return VECTOR_ELT(args, i);
  Rf_errorcall(R_NilValue, "the path engine's arguments lack `%s`", name);
  return R_NilValue;
}

const double *real_or_null(SEXP v) { return Rf_isNull(v) ? nullptr : REAL(v); }

// The Fit of an argument list: pointers into R's objects, the counts and
// the settings, with no storage of its own yet.
void read_args(SEXP args, Fit *f) {
  SEXP x = arg(args, "x"), y = arg(args, "y"), lambda = arg(args, "lambda");
  f->is_sparse = TYPEOF(x) == VECSXP;
  if (f->is_sparse) {
    f->x = nullptr;
    f->sparse.colptr = INTEGER(VECTOR_ELT(x, 0));
    f->sparse.row = INTEGER(VECTOR_ELT(x, 1));
    f->sparse.value = REAL(VECTOR_ELT(x, 2));
    f->n = INTEGER(VECTOR_ELT(x, 3))[0];
    f->p = INTEGER(VECTOR_ELT(x, 3))[1];
  } else {
    f->x = REAL(x);
    f->n = Rf_nrows(x);
    f->p = Rf_ncols(x);
  }
  f->y = REAL(y);
  f->q = Rf_ncols(y);
  f->omega = real_or_null(arg(args, "omega"));
  f->weights = REAL(arg(args, "weights"));
  f->lambda = real_or_null(lambda);
  f->start = real_or_null(arg(args, "start"));
  f->nlambda = Rf_isNull(lambda) ? Rf_asInteger(arg(args, "nlambda"))
                                 : Rf_length(lambda);
  f->ratio = Rf_asReal(arg(args, "lambda_min_ratio"));
  f->alpha = Rf_asReal(arg(args, "alpha"));
  f->thresh = Rf_asReal(arg(args, "thresh"));
  f->maxit = static_cast<long long>(Rf_asReal(arg(args, "maxit")));
  f->penalty_maxit =
      static_cast<long long>(Rf_asReal(arg(args, "maxit_lambda")));
  f->intercept = Rf_asLogical(arg(args, "intercept")) == TRUE;
  f->standardize = Rf_asLogical(arg(args, "standardize")) == TRUE;
  f->progress = arg(args, "progress");
  f->mode = Rf_asInteger(arg(args, "mode"));
  f->stop = kelvora::stop_flag(arg(args, "stop"));
  f->obs = real_or_null(arg(args, "obs_weights"));
  f->lower = real_or_null(arg(args, "lower"));
  f->upper = real_or_null(arg(args, "upper"));
  f->dfmax = Rf_asInteger(arg(args, "dfmax"));
  f->pmax = Rf_asInteger(arg(args, "pmax"));
  f->wvalue = nullptr;
  f->bounds = nullptr;
  f->C = nullptr;
  f->pos = nullptr;
  f->engine = nullptr;
  SEXP products = arg(args, "products");
  f->shared = Rf_isNull(products) ? nullptr : kelvora::joint_products(products);
  f->g = f->shared ? &f->shared->gram : &f->gram;
}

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

// The data products (gram.h) and C, with x's weighted entries when x is
// sparse and there are observation weights.
void fill_products(Fit *f, const kelvora::Poll &poll) {
  const int n = f->n, p = f->p, q = f->q;
  const std::size_t pq = static_cast<std::size_t>(p) * q;
  f->C = static_cast<double *>(std::malloc(sizeof(double) * (pq > 0 ? pq : 1)));
  f->pos = static_cast<int *>(std::malloc(sizeof(int) * (pq > 0 ? pq : 1)));
  if (!f->C || !f->pos) fail_memory(f);
  if (f->shared != nullptr) {
    // Only C and D0 depend on omega.
    kelvora::gram_weighted(f->g, f->omega, f->C, poll);
    return;
  }
  if (!kelvora::gram_make(&f->gram, n, p, q, !f->is_sparse)) fail_memory(f);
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
}

// The bounds on the solver's scale: beta_jk = B_jk / s_j, so a bound on
// beta is that bound times s_j on B.
void solver_scale_bounds(Fit *f) {
  const int p = f->p;
  const std::size_t pq = static_cast<std::size_t>(p) * f->q;
  f->bounds = static_cast<double *>(std::malloc(sizeof(double) * 2 * pq));
  if (!f->bounds) fail_memory(f);
  for (std::size_t e = 0; e < pq; ++e) {
    const double s = f->standardize ? f->g->xscale[e % p] : 1.0;
    f->bounds[e] = f->lower[e] * s;
    f->bounds[pq + e] = f->upper[e] * s;
  }
}

// The engine for the filled products, made from the call's settings.
void make_engine(Fit *f) {
  const std::size_t pq = static_cast<std::size_t>(f->p) * f->q;
  kelvora::EngineProblem problem;
  problem.gram = f->g;
  if (f->shared != nullptr) problem.columns = &f->shared->columns;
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
}

// The path as R's list, each penalty's coefficients also on the original
// scale with their intercepts, polled as it is written.
SEXP path_result(Fit *f, const kelvora::Poll &poll) {
  const int p = f->p, q = f->q;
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
  SET_VECTOR_ELT(out, 10, Rf_ScalarReal(f->g->null_dev));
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
    kelvora::original_scale(f->g->xscale, f->standardize, p, f->pos,
                            r.value + from, len, REAL(coef) + from);
    kelvora::intercepts(f->g->xmean, f->g->ymean, f->intercept, p, q,
                        f->pos, REAL(coef) + from, len,
                        REAL(a0) + static_cast<std::size_t>(i) * q);
    pace.charge(4 * static_cast<long long>(len) + q);
  }
  for (int j = 0; j < p; ++j) {
    REAL(xmean)[j] = f->g->xmean[j];
    REAL(xscale)[j] = f->g->xscale[j];
    LOGICAL(dropped)[j] = f->g->dropped[j] ? 1 : 0;
  }
  for (int m = 0; m < q; ++m) REAL(ymean)[m] = f->g->ymean[m];
  UNPROTECT(1);
  return out;
}

SEXP run_fit(Fit *f) {
  const kelvora::Poll poll = kelvora::r_poll(&f->stop);
  fill_products(f, poll);
  if (f->lower != nullptr) solver_scale_bounds(f);
  make_engine(f);
  kelvora::engine_run(f->engine, poll);
  return path_result(f, poll);
}

void release_fit(Fit *f) {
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

SEXP kelvora_fit_path(SEXP args) {
  Fit f;
  read_args(args, &f);
  return kelvora::unwind_protect(&f, run_fit, release_fit);
}
