/*
 * Estimates a sparse precision matrix one column at a time and judges the estimate by its duality
 * gap. precision_fit_literal() solves a lasso per column into B and writes the fitted covariances
 * back into W; its gap step builds Omega from both, then factors Omega and a clipped W with
 * cholesky_literal(). All state lives in the caller's Precision, whose B and off-diagonal W must
 * be set before the call.
 */
#include "common/exact_fp.h"

// The plain transcriptions of glasso.h and dense.h: one scalar loop per
// formula, each entry's chain computed on its own, nothing kept between
// loops that the formulas do not name.  The tests hold the fast forms to
// these bit for bit; nothing here needs to be fast.

#include <cmath>
#include <cstddef>

#include "path/exp_log.h"
#include "precision/dense.h"
#include "precision/glasso.h"

namespace kelvora {

namespace {

// Column-major offset, widened before the product so that it is not formed in int; at(1, 2, 3) is
// 2 * 3 + 1 = 7.
inline std::size_t at(int row, int col, int ld) {
  return static_cast<std::size_t>(col) * ld + row;
}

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
        // Written as a negation so that a NaN pivot fails too; L is then left partly filled.
        if (!(s > 0.0)) return false;
        L[at(i, i, q)] = std::sqrt(s);
      } else {
        L[at(j, i, q)] = s / L[at(i, i, q)];
      }
    }
  }
  // Mirrors the factor above the diagonal, so on success L holds its transpose there and not
  // zeros.
  for (int i = 0; i < q; ++i)
    for (int j = i + 1; j < q; ++j) L[at(i, j, q)] = L[at(j, i, q)];
  return true;
}

// Solves L' x = z in place for each of the n rows of Z. Going down from the last column means
// every Z entry with m > k is already solved when k needs it.
void solve_transpose_literal(const double *L, int q, double *Z, int n) {
  for (int i = 0; i < n; ++i) {
    for (int k = q - 1; k >= 0; --k) {
      double t = Z[at(i, k, n)];
      for (int m = q - 1; m > k; --m) t = t - L[at(m, k, q)] * Z[at(i, m, n)];
      Z[at(i, k, n)] = t / L[at(k, k, q)];
    }
  }
}

PrecisionOutcome precision_fit_literal(Precision *p, const double *S,
                                       const double *rho,
                                       const PrecisionSettings &s) {
  const int q = p->q;
  double *W = p->W, *B = p->B, *O = p->Omega, *V = p->V, *v = p->v,
         *d = p->d;
  for (int j = 0; j < q; ++j) {
    // The diagonal of W is fixed here for the whole fit; the sweeps write only off-diagonal
    // entries.
    W[at(j, j, q)] = S[at(j, j, q)] + rho[at(j, j, q)];
    d[j] = std::sqrt(W[at(j, j, q)]);
    p->s[j] = 1.0 / d[j];
  }
  const double inner_tol =
      s.inner_tol >= 0.0 ? s.inner_tol : precision_inner_tol(s.tol);

  // The gap of the state as it stands, with Omega left in O.
  auto gap_now = [&](double *primal) {
    // A failing column is only noted, so Omega is still filled and made symmetric before the early
    // return.
    bool positive = true;
    for (int j = 0; j < q; ++j) {
      double u = 0.0;
      for (int k = 0; k < q; ++k)
        if (k != j && B[at(k, j, q)] != 0.0)
          u = u + W[at(k, j, q)] * B[at(k, j, q)];
      // h is what column j's regression leaves of W_jj, and its inverse is Omega_jj. With W_jj =
      // 2, W_kj = 1 and B_kj = 0.5, h is 1.5, Omega_jj 2/3 and Omega_kj -1/3.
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
        // Columns j and k each give their own value for this entry, and the two need not agree
        // before convergence.
        const double mean = (O[at(j, k, q)] + O[at(k, j, q)]) * 0.5;
        O[at(j, k, q)] = mean;
        O[at(k, j, q)] = mean;
      }
    }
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
    // Reordering rows and columns alike leaves the determinant unchanged.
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
          // Clipping to within rho of S makes V feasible for the dual problem: S = 0.5, rho = 0.1
          // and W = 0.65 give 0.6.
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
    // The dual value is log det V + q. If V has no factor, the gap is infinite but primal keeps
    // its finite value.
    return *primal - (log_det_literal(p->L, q) + static_cast<double>(q));
  };

  PrecisionOutcome out;
  bool gap_current = false, testing = false;
  while (out.sweeps < s.max_sweeps) {
    double change = 0.0;
    for (int j = 0; j < q; ++j) {
      // v is W times column j of B, updated with each change to B below.
      for (int l = 0; l < q; ++l) v[l] = 0.0;
      for (int k = 0; k < q; ++k) {
        if (k == j || B[at(k, j, q)] == 0.0) continue;
        for (int l = 0; l < q; ++l) v[l] = v[l] + W[at(l, k, q)] * B[at(k, j, q)];
      }
      for (int pass = 1; pass <= kMaxInner; ++pass) {
        ++out.inner;
        double m = 0.0;
        for (int k = 0; k < q; ++k) {
          if (k == j) continue;
          const double b = B[at(k, j, q)];
          // Adds coordinate k's own share back to the residual. The soft threshold then gives, for
          // r = -0.5, rho = 0.2 and W_kk = 1, t = 0.3 and nb = -0.3.
          const double r = S[at(k, j, q)] - (v[k] - W[at(k, k, q)] * b);
          const double t = std::fabs(r) - rho[at(k, j, q)];
          const double nb = t > 0.0 ? (r < 0.0 ? -t : t) / W[at(k, k, q)] : 0.0;
          if (nb != b) {
            const double e = nb - b;
            for (int l = 0; l < q; ++l) v[l] = v[l] + W[at(l, k, q)] * e;
            B[at(k, j, q)] = nb;
            m = std::fmax(m, std::fabs(e) * d[k]);
          }
        }
        if (m <= inner_tol * d[j]) break;
      }
      for (int k = 0; k < q; ++k) {
        if (k == j) continue;
        // Divides by both standard deviations, so the change does not depend on the variables'
        // units.
        change = std::fmax(change, (std::fabs(v[k] - W[at(k, j, q)]) * p->s[k]) *
                                       p->s[j]);
        W[at(k, j, q)] = v[k];
        W[at(j, k, q)] = v[k];
      }
    }
    ++out.sweeps;
    gap_current = false;
    // Once on, testing stays on; with tol = 1e-8 it starts at a change of 1e-4.
    if (change <= std::sqrt(s.tol)) testing = true;
    if (testing) {
      out.gap = gap_now(&out.primal);
      ++out.gaps;
      gap_current = true;
      if (out.gap <= s.tol * static_cast<double>(q)) {
        out.converged = true;
        break;
      }
      if (change == 0.0) break;
    }
  }
  // Reached without a current gap when the sweep limit came before testing began; this call also
  // fills Omega.
  if (!gap_current) {
    out.gap = gap_now(&out.primal);
    ++out.gaps;
  }
  return out;
}

}  // namespace kelvora
