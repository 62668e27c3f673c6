#include "common/exact_fp.h"

// The lane loops below (one independent operation per lane, nothing
// reassociated) are worth vectorising at R's default -O2, whose cheapest
// cost model GCC otherwise applies.  Contraction stays off.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("vect-cost-model=dynamic")
#endif

#include "precision/glasso.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "precision/dense.h"

// The fit as glasso.h states it.  Its time goes to two kinds of loop: the
// updates v = v + W[, k] * e of a column's lasso, each over q independent
// entries, and the Cholesky factors of the gap.  Both run in vector lanes,
// and the whole fit is compiled twice, for the baseline instruction set and
// for 256-bit vectors, chosen at run time; each lane does what the scalar
// loop of literal.cpp does, in the same order, so the bits are the same.

namespace kelvora {

namespace {

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define KELVORA_GLASSO_WIDE 1
#else
#define KELVORA_GLASSO_WIDE 0
#endif

#if defined(__GNUC__) || defined(__clang__)
#define KELVORA_INLINE inline __attribute__((always_inline))
#else
#define KELVORA_INLINE inline
#endif

inline std::size_t at(int row, int col, int ld) {
  return static_cast<std::size_t>(col) * ld + row;
}

KELVORA_INLINE void add_scaled(double *v, const double *w, double e, int q) {
  for (int l = 0; l < q; ++l) {
    const double t = w[l] * e;
    v[l] = v[l] + t;
  }
}

// Column j's lasso, from B[, j]; leaves W B[, j] in v and returns the
// inner passes run.
KELVORA_INLINE int column_lasso(Precision *p, const double *S,
                                const double *rho, int j, double inner_tol,
                                Pacer *pace) {
  const int q = p->q;
  double *v = p->v;
  const double *W = p->W;
  double *b = p->B + at(0, j, q);
  const double *s = S + at(0, j, q);
  const double *r = rho + at(0, j, q);
  const double *d = p->d;
  for (int l = 0; l < q; ++l) v[l] = 0.0;
  long long work = q;
  for (int k = 0; k < q; ++k) {
    if (k == j || b[k] == 0.0) continue;
    add_scaled(v, W + at(0, k, q), b[k], q);
    work += q;
  }
  pace->charge(work);
  const double stop = inner_tol * d[j];
  int passes = 0;
  while (passes < kMaxInner) {
    ++passes;
    double m = 0.0;
    work = q;
    for (int k = 0; k < q; ++k) {
      if (k == j) continue;
      const double old = b[k];
      const double wkk = W[at(k, k, q)];
      const double a = wkk * old;
      const double g = v[k] - a;
      const double res = s[k] - g;
      const double t = std::fabs(res) - r[k];
      double nb = 0.0;
      if (t > 0.0) nb = (res < 0.0 ? -t : t) / wkk;
      if (nb != old) {
        const double e = nb - old;
        add_scaled(v, W + at(0, k, q), e, q);
        b[k] = nb;
        const double size = std::fabs(e) * d[k];
        if (size > m) m = size;
        work += q;
      }
    }
    pace->charge(work);
    if (m <= stop) break;
  }
  return passes;
}

// Omega from W and B (glasso.h); false when some h is not positive.
KELVORA_INLINE bool build_omega(Precision *p, Pacer *pace) {
  const int q = p->q;
  const double *W = p->W;
  double *O = p->Omega;
  bool positive = true;
  for (int j = 0; j < q; ++j) {
    const double *b = p->B + at(0, j, q);
    const double *w = W + at(0, j, q);
    double u = 0.0;
    for (int k = 0; k < q; ++k) {
      if (k == j || b[k] == 0.0) continue;
      const double t = w[k] * b[k];
      u = u + t;
    }
    const double h = w[j] - u;
    if (!(h > 0.0)) positive = false;
    const double ojj = 1.0 / h;
    double *o = O + at(0, j, q);
    for (int k = 0; k < q; ++k) {
      const double t = b[k] * ojj;
      o[k] = b[k] != 0.0 ? -t : 0.0;
    }
    o[j] = ojj;
  }
  for (int j = 0; j < q; ++j) {
    for (int k = j + 1; k < q; ++k) {
      const double sum = O[at(j, k, q)] + O[at(k, j, q)];
      const double mean = sum * 0.5;
      O[at(j, k, q)] = mean;
      O[at(k, j, q)] = mean;
    }
  }
  pace->charge(3LL * q * q);
  return positive;
}

// The gap of glasso.h at the state p holds, with Omega left in p->Omega.
KELVORA_INLINE double duality_gap(Precision *p, const double *S,
                                  const double *rho, double *primal,
                                  Pacer *pace) {
  const int q = p->q;
  const bool positive = build_omega(p, pace);
  const double *O = p->Omega;
  double sum_s = 0.0, sum_rho = 0.0;
  for (int k = 0; k < q; ++k) {
    for (int j = 0; j < q; ++j) {
      const double o = O[at(j, k, q)];
      if (o == 0.0) continue;
      const double ts = S[at(j, k, q)] * o;
      sum_s = sum_s + ts;
      const double tr = rho[at(j, k, q)] * std::fabs(o);
      sum_rho = sum_rho + tr;
    }
  }
  pace->charge(static_cast<long long>(q) * q);
  const double inf = HUGE_VAL;
  *primal = inf;
  if (!positive) return inf;
  if (!cholesky(O, q, p->L, p->allow_wide, pace)) return inf;
  const double fit = sum_s + sum_rho;
  *primal = fit - log_det(p->L, q);
  const double *W = p->W;
  double *V = p->V;
  for (int k = 0; k < q; ++k) {
    for (int j = 0; j < q; ++j) {
      const std::size_t e = at(j, k, q);
      if (j == k) {
        V[e] = W[e];
        continue;
      }
      const double lo = S[e] - rho[e];
      const double hi = S[e] + rho[e];
      double x = W[e];
      if (x < lo) x = lo;
      if (x > hi) x = hi;
      V[e] = x;
    }
  }
  pace->charge(static_cast<long long>(q) * q);
  if (!cholesky(V, q, p->L, p->allow_wide, pace)) return inf;
  const double dual = log_det(p->L, q) + static_cast<double>(q);
  return *primal - dual;
}

KELVORA_INLINE PrecisionOutcome fit_body(Precision *p, const double *S,
                                         const double *rho,
                                         const PrecisionSettings &s,
                                         Pacer *pace) {
  const int q = p->q;
  double *W = p->W;
  for (int j = 0; j < q; ++j) {
    const std::size_t e = at(j, j, q);
    W[e] = S[e] + rho[e];
    p->d[j] = std::sqrt(W[e]);
  }
  const double inner_tol =
      s.inner_tol >= 0.0 ? s.inner_tol : precision_inner_tol(s.tol);
  const double trigger = std::sqrt(s.tol);
  const double target = s.tol * static_cast<double>(q);
  PrecisionOutcome out;
  bool gap_current = false;
  bool testing = false;
  while (out.sweeps < s.max_sweeps) {
    double change = 0.0;
    for (int j = 0; j < q; ++j) {
      out.inner += column_lasso(p, S, rho, j, inner_tol, pace);
      const double *v = p->v;
      double *w = W + at(0, j, q);
      const double dj = p->d[j];
      for (int k = 0; k < q; ++k) {
        if (k == j) continue;
        const double diff = v[k] - w[k];
        const double den = p->d[k] * dj;
        const double c = std::fabs(diff) / den;
        if (c > change) change = c;
        w[k] = v[k];
        W[at(j, k, q)] = v[k];
      }
      pace->charge(2LL * q);
    }
    ++out.sweeps;
    gap_current = false;
    if (change <= trigger) testing = true;
    if (testing) {
      out.gap = duality_gap(p, S, rho, &out.primal, pace);
      ++out.gaps;
      gap_current = true;
      if (out.gap <= target) {
        out.converged = true;
        break;
      }
      if (change == 0.0) break;
    }
  }
  if (!gap_current) {
    out.gap = duality_gap(p, S, rho, &out.primal, pace);
    ++out.gaps;
  }
  return out;
}

PrecisionOutcome fit_plain(Precision *p, const double *S, const double *rho,
                           const PrecisionSettings &s, Pacer *pace) {
  return fit_body(p, S, rho, s, pace);
}

#if KELVORA_GLASSO_WIDE
__attribute__((target("avx2"))) PrecisionOutcome fit_wide(
    Precision *p, const double *S, const double *rho,
    const PrecisionSettings &s, Pacer *pace) {
  return fit_body(p, S, rho, s, pace);
}
#endif

}  // namespace

double precision_inner_tol(double tol) { return std::sqrt(tol) / 10.0; }

bool precision_make(Precision *p, int q) {
  *p = Precision();
  if (q < 1) return false;
  const std::size_t qq = static_cast<std::size_t>(q) * q;
  // 5 q^2 + 2 q doubles must be addressable.
  if (qq > (SIZE_MAX / sizeof(double) - 2 * static_cast<std::size_t>(q)) / 5)
    return false;
  const std::size_t total = 5 * qq + 2 * static_cast<std::size_t>(q);
  double *block = static_cast<double *>(std::malloc(total * sizeof(double)));
  if (block == nullptr) return false;
  p->block = block;
  p->q = q;
  p->W = block;
  p->B = block + qq;
  p->Omega = block + 2 * qq;
  p->V = block + 3 * qq;
  p->L = block + 4 * qq;
  p->v = block + 5 * qq;
  p->d = p->v + q;
  return true;
}

void precision_release(Precision *p) {
  std::free(p->block);
  *p = Precision();
}

void precision_start_cold(Precision *p, const double *S) {
  const std::size_t qq = static_cast<std::size_t>(p->q) * p->q;
  for (std::size_t e = 0; e < qq; ++e) {
    p->W[e] = S[e];
    p->B[e] = 0.0;
  }
}

void precision_start_from(Precision *p, const double *W0,
                          const double *Omega0) {
  const int q = p->q;
  for (int j = 0; j < q; ++j) {
    const double ojj = Omega0[at(j, j, q)];
    for (int k = 0; k < q; ++k) {
      const std::size_t e = at(k, j, q);
      p->W[e] = W0[e];
      const double o = Omega0[e];
      p->B[e] = (k == j || o == 0.0) ? 0.0 : -(o / ojj);
    }
  }
}

PrecisionOutcome precision_fit(Precision *p, const double *S,
                               const double *rho, const PrecisionSettings &s,
                               Poll poll) {
  Pacer pace;
  pace.poll = poll;
#if KELVORA_GLASSO_WIDE
  if (precision_wide(p->allow_wide)) return fit_wide(p, S, rho, s, &pace);
#endif
  return fit_plain(p, S, rho, s, &pace);
}

}  // namespace kelvora
