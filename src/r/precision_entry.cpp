#include "common/exact_fp.h"

#include "precision/dense.h"
#include "precision/glasso.h"
#include "precision/spectrum.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include "r/poll.h"
#include "r/unwind.h"

#include "kelvora.h"

// The R entries of sparse precision matrices.  R/precision.R has checked
// and coerced every argument: matrices are bare doubles of the right
// shapes, S and the penalties symmetric.
//
// kelvora_sparse_precision(S, penalty, rho, start_w, start_omega, thresh,
//                          maxit, inner_tol)
//   S: double q x q; penalty: double q x q, non-negative, its diagonal
//   finite (zero when unpenalised); rho: double, the path's multipliers
//   (fit i has rho_jk = rho[i] * penalty_jk, or Inf where penalty_jk is);
//   start_w, start_omega: both NULL (start from S) or both double q x q;
//   thresh: double, the gap per variable (glasso.h's tol); maxit: double,
//   whole, the sweeps (its max_sweeps); inner_tol: double, negative for
//   the default of glasso.h.  Before any sweep, the safe start of
//   glasso.h at the smallest rho (the one least likely to be positive
//   definite: its eps and diagonal grow with rho) is factored; when that
//   fails, the result is list(definite = FALSE) and nothing is fitted.
//   Else list(omega, w, gap, primal, sweeps, inner, converged, gaps, df,
//   restarts, diverged, definite = TRUE): omega and w lists of q x q
//   matrices, one per fit; df the non-zero entries of omega above the
//   diagonal; the rest numbers per fit, as PrecisionOutcome has them.
// kelvora_precision_inverse(omega): omega^-1, or NULL when omega's factor
//   fails.
// kelvora_precision_noise(omega, z): z (n x q) times the inverse of
//   omega's factor (each row e solving L' e' = z'), or NULL when the factor
//   fails.
// kelvora_sf_smallest_eigenvalue(edges, weight, n, n_init): spectrum.h's
//   value for sf_network()'s edge list (integer m x 2) and one weight per
//   row.

namespace {

template <typename T>
T *take(std::size_t count) {
  return static_cast<T *>(std::malloc(sizeof(T) * (count > 0 ? count : 1)));
}

// ---- the graphical lasso along a path --------------------------------------

struct Path {
  const double *S, *penalty, *rho, *start_w, *start_omega;
  int q, count;
  kelvora::PrecisionSettings settings;
  kelvora::Precision state;
  double *level;  // q x q: the penalty of the fit at hand
};

// The penalty of multiplier r: r * penalty_jk, or Inf where penalty_jk is.
void set_level(Path *e, double r) {
  const std::size_t qq = static_cast<std::size_t>(e->q) * e->q;
  for (std::size_t x = 0; x < qq; ++x) {
    const double f = e->penalty[x];
    e->level[x] = std::isinf(f) ? f : r * f;
  }
}

SEXP run_path(Path *e) {
  const int q = e->q;
  const std::size_t qq = static_cast<std::size_t>(q) * q;
  if (!kelvora::precision_make(&e->state, q) ||
      (e->level = take<double>(qq)) == nullptr)
    Rf_errorcall(R_NilValue,
                 "cannot allocate working storage for a %d x %d precision "
                 "matrix",
                 q, q);
  const kelvora::Poll poll = kelvora::r_poll();
  {
    double least = e->rho[0];
    for (int i = 1; i < e->count; ++i)
      if (e->rho[i] < least) least = e->rho[i];
    set_level(e, least);
    kelvora::Pacer pace;
    pace.poll = poll;
    if (!kelvora::precision_safe_start_definite(&e->state, e->S, e->level,
                                                &pace)) {
      const char *names[] = {"definite", ""};
      SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
      SET_VECTOR_ELT(out, 0, Rf_ScalarLogical(FALSE));
      UNPROTECT(1);
      return out;
    }
  }
  if (e->start_w != nullptr) {
    kelvora::precision_start_from(&e->state, e->start_w, e->start_omega);
  } else {
    kelvora::precision_start_cold(&e->state, e->S);
  }
  const char *names[] = {"omega",    "w",        "gap",      "primal",
                         "sweeps",   "inner",    "converged", "gaps",
                         "df",       "restarts", "diverged", "definite",
                         ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP omega = SET_VECTOR_ELT(out, 0, Rf_allocVector(VECSXP, e->count));
  SEXP w = SET_VECTOR_ELT(out, 1, Rf_allocVector(VECSXP, e->count));
  SEXP gap = SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, e->count));
  SEXP primal = SET_VECTOR_ELT(out, 3, Rf_allocVector(REALSXP, e->count));
  SEXP sweeps = SET_VECTOR_ELT(out, 4, Rf_allocVector(REALSXP, e->count));
  SEXP inner = SET_VECTOR_ELT(out, 5, Rf_allocVector(REALSXP, e->count));
  SEXP converged = SET_VECTOR_ELT(out, 6, Rf_allocVector(LGLSXP, e->count));
  SEXP gaps = SET_VECTOR_ELT(out, 7, Rf_allocVector(REALSXP, e->count));
  SEXP df = SET_VECTOR_ELT(out, 8, Rf_allocVector(REALSXP, e->count));
  SEXP restarts = SET_VECTOR_ELT(out, 9, Rf_allocVector(REALSXP, e->count));
  SEXP diverged = SET_VECTOR_ELT(out, 10, Rf_allocVector(LGLSXP, e->count));
  SET_VECTOR_ELT(out, 11, Rf_ScalarLogical(TRUE));
  for (int i = 0; i < e->count; ++i) {
    set_level(e, e->rho[i]);
    const kelvora::PrecisionOutcome o =
        kelvora::precision_fit(&e->state, e->S, e->level, e->settings, poll);
    SEXP om = SET_VECTOR_ELT(omega, i, Rf_allocMatrix(REALSXP, q, q));
    SEXP wm = SET_VECTOR_ELT(w, i, Rf_allocMatrix(REALSXP, q, q));
    double *po = REAL(om), *pw = REAL(wm);
    for (std::size_t x = 0; x < qq; ++x) {
      po[x] = e->state.Omega[x];
      pw[x] = e->state.W[x];
    }
    double edges = 0.0;
    for (int k = 1; k < q; ++k)
      for (int j = 0; j < k; ++j)
        if (po[static_cast<std::size_t>(k) * q + j] != 0.0) edges = edges + 1.0;
    REAL(gap)[i] = o.gap;
    REAL(primal)[i] = o.primal;
    REAL(sweeps)[i] = static_cast<double>(o.sweeps);
    REAL(inner)[i] = static_cast<double>(o.inner);
    LOGICAL(converged)[i] = o.converged ? 1 : 0;
    REAL(gaps)[i] = o.gaps;
    REAL(df)[i] = edges;
    REAL(restarts)[i] = o.restarts;
    LOGICAL(diverged)[i] = o.diverged ? 1 : 0;
  }
  UNPROTECT(1);
  return out;
}

void release_path(Path *e) {
  kelvora::precision_release(&e->state);
  std::free(e->level);
  e->level = nullptr;
}

// ---- the factor and what is made from it -----------------------------------

struct Factor {
  const double *A;
  double *Z;  // the noise, for kelvora_precision_noise
  int q, n;
  double *L, *y;
};

// False, with nothing to release but what release_factor() frees, when the
// matrix is not positive definite: the R side names it.
bool factor(Factor *f) {
  const std::size_t qq = static_cast<std::size_t>(f->q) * f->q;
  f->L = take<double>(qq);
  f->y = take<double>(f->q);
  if (f->L == nullptr || f->y == nullptr)
    Rf_errorcall(R_NilValue,
                 "cannot allocate working storage for a %d x %d factor",
                 f->q, f->q);
  kelvora::Pacer pace;
  pace.poll = kelvora::r_poll();
  return kelvora::cholesky(f->A, f->q, f->L, true, &pace);
}

SEXP run_inverse(Factor *f) {
  if (!factor(f)) return R_NilValue;
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, f->q, f->q));
  kelvora::Pacer pace;
  pace.poll = kelvora::r_poll();
  kelvora::inverse_from_factor(f->L, f->q, REAL(out), f->y, &pace);
  UNPROTECT(1);
  return out;
}

SEXP run_noise(Factor *f) {
  if (!factor(f)) return R_NilValue;
  kelvora::Pacer pace;
  pace.poll = kelvora::r_poll();
  kelvora::solve_transpose(f->L, f->q, f->Z, f->n, true, &pace);
  return Rf_ScalarLogical(TRUE);
}

void release_factor(Factor *f) {
  std::free(f->L);
  std::free(f->y);
  f->L = f->y = nullptr;
}

SEXP with_factor(SEXP (*run)(Factor *), Factor *f) {
  f->L = f->y = nullptr;
  return kelvora::unwind_protect(f, run, release_factor);
}

// ---- the smallest eigenvalue of a network ---------------------------------

struct Spectrum {
  const int *edges;
  const double *weight;
  int n, n_init, m;
  double *u, *f, *pw;
  int *parent;
};

SEXP run_spectrum(Spectrum *s) {
  s->u = take<double>(s->n);
  s->f = take<double>(s->n);
  s->pw = take<double>(s->n);
  s->parent = take<int>(s->n);
  if (!s->u || !s->f || !s->pw || !s->parent)
    Rf_errorcall(R_NilValue,
                 "cannot allocate working storage for a network of %d nodes",
                 s->n);
  return Rf_ScalarReal(kelvora::sf_smallest_eigenvalue(
      s->n, s->n_init, s->edges, s->m, s->weight, s->u, s->f, s->parent,
      s->pw));
}

void release_spectrum(Spectrum *s) {
  std::free(s->u);
  std::free(s->f);
  std::free(s->pw);
  std::free(s->parent);
  s->u = s->f = s->pw = nullptr;
  s->parent = nullptr;
}

// ---- a precision matrix on a network, rescaled, and its inverse ------------

struct Network {
  const int *edges;
  const double *weight;
  double diagonal;
  int n, n_init, m;
  bool covariance, sigma, dense;
  int *parent;
  double *pw, *u, *l, *g, *f, *z, *z0;
};

// Obtains the network's working vectors, or fails with R's error.
void take_network_storage(Network *e) {
  const std::size_t N = static_cast<std::size_t>(e->n);
  e->parent = take<int>(N);
  double **blocks[] = {&e->pw, &e->u, &e->l, &e->g, &e->f, &e->z, &e->z0};
  bool held = e->parent != nullptr;
  for (double **b : blocks) {
    *b = take<double>(N);
    held = held && *b != nullptr;
  }
  if (!held)
    Rf_errorcall(R_NilValue,
                 "cannot allocate working storage for a network of %d nodes",
                 e->n);
}

// Sigma's diagonal in e->z, and with sigma the whole of Sigma in Z (n x n),
// from the factor; then d_j = sqrt(Sigma_jj) in e->z0 when rescaling.  d_j
// makes Omega_jk (d_j d_k) and Sigma_jk / (d_j d_k) the matrices whose
// inverse has a unit diagonal.
void covariance_scales(Network *e, double *Z, kelvora::Pacer *pace) {
  const int n = e->n;
  const std::size_t N = static_cast<std::size_t>(n);
  if (Z != nullptr) {
    kelvora::sf_inverse(n, e->n_init, e->parent, e->u, e->l, e->g, Z, pace);
    for (std::size_t j = 0; j < N; ++j) e->z[j] = Z[j + j * N];
  } else if (e->covariance) {
    kelvora::sf_inverse_diagonal(n, e->n_init, e->parent, e->u, e->l, e->g,
                                 e->z, e->z0, pace);
  }
  if (e->covariance)
    for (std::size_t j = 0; j < N; ++j) e->z0[j] = std::sqrt(e->z[j]);
}

// Omega's entries per edge row (off) and per node (diag), rescaled by d
// with covariance, each product d_j * d_k taken first; and Sigma, when
// there is one, rescaled to Sigma_jk / (d_j d_k) with a unit diagonal.
void rescaled_entries(const Network *e, const double *d, double *off,
                      double *diag, double *Z, kelvora::Pacer *pace) {
  const int n = e->n;
  const std::size_t N = static_cast<std::size_t>(n);
  const R_xlen_t m = e->m;
  for (R_xlen_t r = 0; r < m; ++r) {
    const int a = e->edges[r] - 1, b = e->edges[r + m] - 1;
    off[r] = e->weight[r];
    if (e->covariance && a != b) {
      const double dd = d[a] * d[b];
      off[r] = off[r] * dd;
    }
  }
  for (std::size_t j = 0; j < N; ++j) {
    diag[j] = e->diagonal;
    if (e->covariance) {
      const double dd = d[j] * d[j];
      diag[j] = diag[j] * dd;
    }
  }
  pace->charge(m + n);
  if (e->covariance && Z != nullptr) {
    for (std::size_t k = 0; k < N; ++k) {
      double *col = Z + k * N;
      for (std::size_t j = 0; j < N; ++j) {
        const double dd = d[j] * d[k];
        col[j] = col[j] / dd;
      }
      col[k] = 1.0;
      pace->charge(n);
    }
  }
}

// The dense n x n Omega, o, from its entries per edge row and per node.
void dense_omega(const Network *e, const double *off, const double *diag,
                 double *o, R_xlen_t size, kelvora::Pacer *pace) {
  const std::size_t N = static_cast<std::size_t>(e->n);
  const R_xlen_t m = e->m;
  kelvora::zero_fill(o, size, pace);
  for (R_xlen_t r = 0; r < m; ++r) {
    const std::size_t a = e->edges[r] - 1, b = e->edges[r + m] - 1;
    if (a == b) continue;
    o[a + b * N] = off[r];
    o[b + a * N] = off[r];
  }
  for (std::size_t j = 0; j < N; ++j) o[j + j * N] = diag[j];
  pace->charge(m + e->n);
}

SEXP run_network(Network *e) {
  const int n = e->n;
  take_network_storage(e);
  kelvora::Pacer pace;
  pace.poll = kelvora::r_poll();
  double closing = 0.0;
  kelvora::read_network(n, e->n_init, e->edges, e->m, e->weight, e->parent,
                        e->pw, &closing, nullptr);
  if (!kelvora::sf_factor(n, e->n_init, e->parent, e->pw, closing,
                          e->diagonal, e->u, e->l, e->g, e->f, &pace))
    return R_NilValue;
  const char *names[] = {"off", "diag", "omega", "sigma", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  double *Z = nullptr;
  if (e->sigma)
    Z = REAL(SET_VECTOR_ELT(out, 3, Rf_allocMatrix(REALSXP, n, n)));
  covariance_scales(e, Z, &pace);
  double *off = REAL(SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, e->m)));
  double *diag = REAL(SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, n)));
  rescaled_entries(e, e->z0, off, diag, Z, &pace);
  if (e->dense) {
    SEXP omega = SET_VECTOR_ELT(out, 2, Rf_allocMatrix(REALSXP, n, n));
    dense_omega(e, off, diag, REAL(omega), XLENGTH(omega), &pace);
  }
  UNPROTECT(1);
  return out;
}

void release_network(Network *e) {
  std::free(e->parent);
  double **blocks[] = {&e->pw, &e->u, &e->l, &e->g, &e->f, &e->z, &e->z0};
  for (double **b : blocks) {
    std::free(*b);
    *b = nullptr;
  }
  e->parent = nullptr;
}

}  // namespace

// kelvora_sf_network_precision(edges, weight, diagonal, n, n_init,
//                              covariance, sigma, dense)
//   edges: sf_network()'s edge list (integer m x 2); weight: double, one
//   off-diagonal entry per row (a self-loop row's is ignored); diagonal:
//   the one diagonal entry; n, n_init: integers; covariance, sigma, dense:
//   logical.  Omega = A + diagonal I is factored as spectrum.h says; with
//   covariance it is rescaled to Omega_jk (d_j d_k), d_j = sqrt(Sigma_jj),
//   each product d_j * d_k taken first.  Returns list(off, diag, omega,
//   sigma): off the entries per row and diag per node, as rescaled;
//   omega the dense matrix when dense, else NULL; sigma, when asked for,
//   Omega^-1, rescaled with covariance to Sigma_jk / (d_j d_k) and a unit
//   diagonal.  NULL when Omega's factor fails.
SEXP kelvora_sf_network_precision(SEXP edges, SEXP weight, SEXP diagonal,
                                  SEXP n, SEXP n_init, SEXP covariance,
                                  SEXP sigma, SEXP dense) {
  Network e;
  e.edges = INTEGER(edges);
  e.weight = REAL(weight);
  e.diagonal = Rf_asReal(diagonal);
  e.n = Rf_asInteger(n);
  e.n_init = Rf_asInteger(n_init);
  e.m = Rf_nrows(edges);
  e.covariance = Rf_asLogical(covariance) == TRUE;
  e.sigma = Rf_asLogical(sigma) == TRUE;
  e.dense = Rf_asLogical(dense) == TRUE;
  e.parent = nullptr;
  e.pw = e.u = e.l = e.g = e.f = e.z = e.z0 = nullptr;
  return kelvora::unwind_protect(&e, run_network, release_network);
}

SEXP kelvora_sparse_precision(SEXP S, SEXP penalty, SEXP rho, SEXP start_w,
                              SEXP start_omega, SEXP thresh, SEXP maxit,
                              SEXP inner_tol) {
  Path e;
  e.S = REAL(S);
  e.penalty = REAL(penalty);
  e.rho = REAL(rho);
  e.start_w = Rf_isNull(start_w) ? nullptr : REAL(start_w);
  e.start_omega = Rf_isNull(start_omega) ? nullptr : REAL(start_omega);
  e.q = Rf_nrows(S);
  e.count = Rf_length(rho);
  e.settings.tol = Rf_asReal(thresh);
  e.settings.max_sweeps = static_cast<long long>(Rf_asReal(maxit));
  e.settings.inner_tol = Rf_asReal(inner_tol);
  e.level = nullptr;
  return kelvora::unwind_protect(&e, run_path, release_path);
}

SEXP kelvora_precision_inverse(SEXP omega) {
  Factor f;
  f.A = REAL(omega);
  f.Z = nullptr;
  f.q = Rf_nrows(omega);
  f.n = 0;
  return with_factor(run_inverse, &f);
}

SEXP kelvora_precision_noise(SEXP omega, SEXP z) {
  SEXP out = PROTECT(Rf_duplicate(z));
  Factor f;
  f.A = REAL(omega);
  f.Z = REAL(out);
  f.q = Rf_nrows(omega);
  f.n = Rf_nrows(out);
  const bool done = !Rf_isNull(with_factor(run_noise, &f));
  UNPROTECT(1);
  return done ? out : R_NilValue;
}

SEXP kelvora_sf_smallest_eigenvalue(SEXP edges, SEXP weight, SEXP n,
                                    SEXP n_init) {
  Spectrum s;
  s.edges = INTEGER(edges);
  s.weight = REAL(weight);
  s.n = Rf_asInteger(n);
  s.n_init = Rf_asInteger(n_init);
  s.m = Rf_nrows(edges);
  s.u = s.f = s.pw = nullptr;
  s.parent = nullptr;
  return kelvora::unwind_protect(&s, run_spectrum, release_spectrum);
}
