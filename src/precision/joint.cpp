/*
 * Sums the terms of a penalised Gaussian objective for one pair of coefficients and precision
 * matrix. The trace and both penalties come first, the Cholesky factor then gives the log
 * determinant, and the terms reach the caller whether or not the factor exists.
 */
#include "common/exact_fp.h"

#include "precision/joint.h"

#include <cmath>
#include <limits>

#include "precision/dense.h"

namespace kelvora {

bool joint_objective(const double *S, const double *Omega, const double *rho,
                     int q, const double *weights, const int *index,
                     const double *value, std::size_t count, double lambda,
                     double *L, Pacer *pace, JointTerms *out) {
  JointTerms t;
  const std::size_t qq = static_cast<std::size_t>(q) * q;
  for (std::size_t e = 0; e < qq; ++e) {
    const double o = Omega[e];
    if (o == 0.0) continue;
    const double a = S[e] * o;
    t.trace = t.trace + a;
    const double b = rho[e] * std::fabs(o);
    t.graph = t.graph + b;
  }
  pace->charge(static_cast<long long>(qq));
  for (std::size_t e = 0; e < count; ++e) {
    const double v = value[e];
    // An infinite weight times a zero coefficient would be NaN and spoil the whole sum.
    if (v == 0.0) continue;
    const double a = weights[index[e]] * std::fabs(v);
    t.lasso = t.lasso + a;
  }
  pace->charge(static_cast<long long>(count));
  const bool factored = cholesky(Omega, q, L, true, pace);
  if (factored) {
    t.log_det = log_det(L, q);
    const double fit = t.trace - t.log_det;
    const double pen = lambda * t.lasso;
    t.value = (fit + pen) + t.graph;
  } else {
    t.log_det = std::numeric_limits<double>::quiet_NaN();
    // Infinity compares above every finite value, so a caller that refuses a rise refuses this
    // Omega.
    t.value = std::numeric_limits<double>::infinity();
  }
  *out = t;
  return factored;
}

}  // namespace kelvora
