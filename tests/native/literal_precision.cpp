#include "common/exact_fp.h"

// The plain transcriptions of src/precision/glasso.h and dense.h: one scalar
// loop per formula, each entry's chain computed on its own, nothing kept
// between loops that the formulas do not name.  The tests hold the fast forms
// to these bit for bit; nothing here needs to be fast, and the package does
// not compile it.

#include <cmath>
#include <cstddef>

#include "literal_precision.h"

#include "common/exp_log.h"
#include "precision/dense.h"

namespace kelvora {

namespace {

// The literal form keeps a column's active set on the stack; the tests'
// problems are far smaller.
constexpr int kLiteralMaxQ = 512;

double log_det_literal(const double *L, int q) {
  double t = 0.0;
  for (int i = 0; i < q; ++i) t = t + log_fixed(L[at(i, i, q)]);
  return 2.0 * t;
}

}  // namespace

bool cholesky_literal(const double *A, int q, double *L) {
  for (int j = 0; j < q; ++j)
    for (int i = 0; i < q; ++i) L[at(j, i, q)] = 0.0;
  for (int i = 0; i < q; ++i) {
    for (int j = i; j < q; ++j) {
      double s = A[at(j, i, q)];
      for (int k = 0; k < i; ++k)
        if (L[at(i, k, q)] != 0.0) s = s - L[at(j, k, q)] * L[at(i, k, q)];
      if (j == i) {
        if (!(s > 0.0)) return false;
        L[at(i, i, q)] = std::sqrt(s);
      } else {
        L[at(j, i, q)] = s / L[at(i, i, q)];
      }
    }
  }
  for (int i = 0; i < q; ++i)
    for (int j = i + 1; j < q; ++j) L[at(i, j, q)] = L[at(j, i, q)];
  return true;
}

void solve_transpose_literal(const double *L, int q, double *Z, int n) {
  for (int i = 0; i < n; ++i) {
    for (int k = q - 1; k >= 0; --k) {
      double t = Z[at(i, k, n)];
      for (int m = q - 1; m > k; --m) t = t - L[at(m, k, q)] * Z[at(i, m, n)];
      Z[at(i, k, n)] = t / L[at(k, k, q)];
    }
  }
}

namespace {

// The start drawn into the box: W = S + t (W - S) off the diagonal, t the
// largest at most 1 that puts every entry within its penalty of S.
void draw_into_box_literal(Precision *p, const double *S, const double *rho) {
  const int q = p->q;
  double *W = p->W;
  double t = 1.0;
  for (int k = 0; k < q; ++k) {
    for (int j = 0; j < q; ++j) {
      const double r = rho[at(j, k, q)];
      if (!(r > 0.0) || (j != k && std::isinf(r))) continue;
      const double D = j == k ? W[at(j, k, q)] - S[at(j, k, q)]
                              : std::fabs(W[at(j, k, q)] - S[at(j, k, q)]);
      if (D > r && r / D < t) t = r / D;
    }
  }
  if (t < 1.0) {
    for (int k = 0; k < q; ++k)
      for (int j = 0; j < q; ++j)
        if (j != k)
          W[at(j, k, q)] = S[at(j, k, q)] + t * (W[at(j, k, q)] - S[at(j, k, q)]);
  }
}

// W's diagonal S_jj + rho_jj, with d = sqrt of it and s = 1 / d.
void set_diagonal_literal(Precision *p, const double *S, const double *rho) {
  const int q = p->q;
  double *W = p->W;
  for (int j = 0; j < q; ++j) {
    W[at(j, j, q)] = S[at(j, j, q)] + rho[at(j, j, q)];
    p->d[j] = std::sqrt(W[at(j, j, q)]);
    p->s[j] = 1.0 / p->d[j];
  }
}

// Omega from W and B, column by column, then made symmetric by averaging
// each entry with its mirror; false when a Schur complement is not
// positive.
bool omega_literal(Precision *p) {
  const int q = p->q;
  const double *W = p->W, *B = p->B;
  double *O = p->Omega;
  bool positive = true;
  for (int j = 0; j < q; ++j) {
    double u = 0.0;
    for (int k = 0; k < q; ++k)
      if (k != j && B[at(k, j, q)] != 0.0)
        u = u + W[at(k, j, q)] * B[at(k, j, q)];
    const double h = W[at(j, j, q)] - u;
    if (!(h > 0.0)) positive = false;
    O[at(j, j, q)] = 1.0 / h;
    for (int k = 0; k < q; ++k) {
      if (k == j) continue;
      O[at(k, j, q)] =
          B[at(k, j, q)] != 0.0 ? -(B[at(k, j, q)] * O[at(j, j, q)]) : 0.0;
    }
  }
  for (int j = 0; j < q; ++j) {
    for (int k = j + 1; k < q; ++k) {
      const double mean = (O[at(j, k, q)] + O[at(k, j, q)]) * 0.5;
      O[at(j, k, q)] = mean;
      O[at(k, j, q)] = mean;
    }
  }
  return positive;
}

// The gap of the state as it stands, with Omega left in p->Omega and
// f(Omega) in *primal.
double gap_literal(Precision *p, const double *S, const double *rho,
                   double *primal) {
  const int q = p->q;
  const double *W = p->W, *O = p->Omega;
  double *V = p->V;
  const bool positive = omega_literal(p);
  double sum_s = 0.0, sum_rho = 0.0;
  for (int k = 0; k < q; ++k) {
    for (int j = 0; j < q; ++j) {
      if (O[at(j, k, q)] == 0.0) continue;
      sum_s = sum_s + S[at(j, k, q)] * O[at(j, k, q)];
      sum_rho = sum_rho + rho[at(j, k, q)] * std::fabs(O[at(j, k, q)]);
    }
  }
  *primal = HUGE_VAL;
  if (!positive) return HUGE_VAL;
  Pacer none;
  minimum_degree(O, q, p->order, p->degree, p->pattern, &none);
  for (int b = 0; b < q; ++b)
    for (int a = 0; a < q; ++a)
      V[at(a, b, q)] = O[at(p->order[a], p->order[b], q)];
  if (!cholesky_literal(V, q, p->L)) return HUGE_VAL;
  *primal = (sum_s + sum_rho) - log_det_literal(p->L, q);
  for (int k = 0; k < q; ++k) {
    for (int j = 0; j < q; ++j) {
      if (j == k) {
        V[at(j, k, q)] = W[at(j, k, q)];
      } else {
        double x = W[at(j, k, q)];
        if (x < S[at(j, k, q)] - rho[at(j, k, q)])
          x = S[at(j, k, q)] - rho[at(j, k, q)];
        if (x > S[at(j, k, q)] + rho[at(j, k, q)])
          x = S[at(j, k, q)] + rho[at(j, k, q)];
        V[at(j, k, q)] = x;
      }
    }
  }
  if (!cholesky_literal(V, q, p->L)) return HUGE_VAL;
  return *primal - (log_det_literal(p->L, q) + static_cast<double>(q));
}

// The maximum that keeps a NaN.
double keep(double m, double x) { return (x > m || x != x) ? x : m; }

// Coordinate k of column j's lasso, given vk = (W B[, j])_k.
double step_literal(const Precision *p, const double *S, const double *rho,
                    int k, int j, double vk) {
  const int q = p->q;
  const double b = p->B[at(k, j, q)];
  const double r = S[at(k, j, q)] - (vk - p->W[at(k, k, q)] * b);
  const double t = std::fabs(r) - rho[at(k, j, q)];
  return t > 0.0 ? (r < 0.0 ? -t : t) / p->W[at(k, k, q)] : 0.0;
}

// The coordinates of column j with a non-zero coefficient, increasing.
int active_literal(const Precision *p, int j, int *A) {
  const int q = p->q;
  int na = 0;
  for (int k = 0; k < q; ++k)
    if (k != j && p->B[at(k, j, q)] != 0.0) A[na++] = k;
  return na;
}

// Column j's lasso: passes over the active set (u its part of W B[, j]),
// then a full pass over the zero coordinates, until a full pass meets
// stop; W B[, j] ends in p->v.  Returns the passes; *finite is false when
// a largest step was not finite.
int column_literal(Precision *p, const double *S, const double *rho, int j,
                   double column_tol, bool *finite) {
  const int q = p->q;
  const double *W = p->W, *d = p->d;
  double *B = p->B, *v = p->v;
  int A[kLiteralMaxQ];
  double u[kLiteralMaxQ];
  int na = active_literal(p, j, A);
  if (na == 0)
    for (int l = 0; l < q; ++l) v[l] = 0.0;
  const double stop = column_tol * d[j];
  bool first = true;
  int passes = 0;
  *finite = true;
  for (;;) {
    if (na > 0) {
      for (int i = 0; i < na; ++i) {
        if (first) {
          u[i] = 0.0;
          for (int l = 0; l < na; ++l)
            u[i] = u[i] + W[at(A[i], A[l], q)] * B[at(A[l], j, q)];
        } else {
          u[i] = v[A[i]];
        }
      }
      double m;
      do {
        ++passes;
        m = 0.0;
        for (int i = 0; i < na; ++i) {
          const int k = A[i];
          const double nb = step_literal(p, S, rho, k, j, u[i]);
          const double b = B[at(k, j, q)];
          if (nb != b) {
            const double e = nb - b;
            for (int l = 0; l < na; ++l) u[l] = u[l] + W[at(A[l], k, q)] * e;
            B[at(k, j, q)] = nb;
            m = keep(m, std::fabs(e) * d[k]);
          }
        }
      } while (!(m <= stop) && std::isfinite(m) && passes < kMaxInner);
      for (int l = 0; l < q; ++l) v[l] = 0.0;
      for (int i = 0; i < na; ++i) {
        const double b = B[at(A[i], j, q)];
        if (b != 0.0)
          for (int l = 0; l < q; ++l) v[l] = v[l] + W[at(l, A[i], q)] * b;
      }
      for (int i = 0; i < na; ++i) v[A[i]] = u[i];
      if (!std::isfinite(m)) {
        *finite = false;
        break;
      }
      if (passes >= kMaxInner) break;
    }
    first = false;
    ++passes;
    double m = 0.0;
    for (int k = 0; k < q; ++k) {
      if (k == j || B[at(k, j, q)] != 0.0) continue;
      const double nb = step_literal(p, S, rho, k, j, v[k]);
      const double b = B[at(k, j, q)];
      if (nb != b) {
        const double e = nb - b;
        for (int l = 0; l < q; ++l) v[l] = v[l] + W[at(l, k, q)] * e;
        B[at(k, j, q)] = nb;
        m = keep(m, std::fabs(e) * d[k]);
      }
    }
    na = active_literal(p, j, A);
    if (!std::isfinite(m)) {
      *finite = false;
      break;
    }
    if (m <= stop || passes >= kMaxInner) break;
  }
  return passes;
}

// One sweep over the columns, W's column and row j set from each column's
// lasso; the largest change in *change.  False, ending the sweep, when a
// column diverged.
bool sweep_literal(Precision *p, const double *S, const double *rho,
                   double column_tol, double *change, long long *inner) {
  const int q = p->q;
  double *W = p->W;
  const double *B = p->B, *v = p->v;
  *change = 0.0;
  for (int j = 0; j < q; ++j) {
    bool finite = true;
    *inner += column_literal(p, S, rho, j, column_tol, &finite);
    double cj = 0.0;
    for (int k = 0; k < q; ++k) {
      if (k == j) continue;
      cj = keep(cj, (std::fabs(v[k] - W[at(k, j, q)]) * p->s[k]) * p->s[j]);
      W[at(k, j, q)] = v[k];
      W[at(j, k, q)] = v[k];
    }
    *change = keep(*change, cj);
    double h = 0.0;
    for (int k = 0; k < q; ++k)
      if (k != j && B[at(k, j, q)] != 0.0) h = h + W[at(k, j, q)] * B[at(k, j, q)];
    h = W[at(j, j, q)] - h;
    if (!finite || !(cj < HUGE_VAL) || !(h > 0.0)) return false;
  }
  return true;
}

}  // namespace

PrecisionOutcome precision_fit_literal(Precision *p, const double *S,
                                       const double *rho,
                                       const PrecisionSettings &s) {
  const int q = p->q;
  if (q > kLiteralMaxQ) return PrecisionOutcome();
  draw_into_box_literal(p, S, rho);
  set_diagonal_literal(p, S, rho);
  const double inner_tol =
      s.inner_tol >= 0.0 ? s.inner_tol : precision_inner_tol(s.tol);

  PrecisionOutcome out;
  bool gap_current = false, testing = false;
  double next = std::sqrt(s.tol), last_change = 1.0;
  int quiet = 0;
  while (out.sweeps < s.max_sweeps) {
    double change = 0.0;
    const double column_tol =
        kInnerRatio * last_change > inner_tol ? kInnerRatio * last_change
                                              : inner_tol;
    const bool diverged =
        !sweep_literal(p, S, rho, column_tol, &change, &out.inner);
    ++out.sweeps;
    gap_current = false;
    if (diverged) {
      if (out.restarts > 0) {
        out.diverged = true;
        break;
      }
      ++out.restarts;
      precision_start_safe(p, S, rho);
      set_diagonal_literal(p, S, rho);
      testing = false;
      next = std::sqrt(s.tol);
      last_change = 1.0;
      continue;
    }
    last_change = change;
    if (change <= next || (testing && quiet >= kGapQuiet)) {
      testing = true;
      quiet = 0;
      out.gap = gap_literal(p, S, rho, &out.primal);
      ++out.gaps;
      gap_current = true;
      const double target = s.tol * static_cast<double>(q);
      if (out.gap <= target && out.gap >= -target) {
        out.converged = true;
        break;
      }
      if (change == 0.0) break;
      next = out.gap > target && out.gap < HUGE_VAL
                 ? change * std::sqrt(target / out.gap)
                 : HUGE_VAL;
    } else if (testing) {
      ++quiet;
    }
  }
  if (!gap_current) {
    out.gap = gap_literal(p, S, rho, &out.primal);
    ++out.gaps;
  }
  return out;
}

}  // namespace kelvora
