// The objective of the joint estimate of a regression's coefficients B and
// its errors' precision Omega (R/joint.R alternates the two steps that
// lower it):
//
//   F(B, Omega) = tr(S Omega) - log det Omega + lambda sum_e W_e |B_e|
//                 + sum_jk rho_jk |Omega_jk|,
//
// with S the covariance of the residuals of B (path/gram.h's
// residual_covariance()).  The alternation keeps a step only when F does
// not rise and stops when F stops falling, so every bit of F decides
// something; it is summed here in one fixed order.  No R header.
//
// Every operation is rounded on its own, in this order, each sum starting
// at 0.0 and adding one term at a time:
//   trace = trace + S_mk * Omega_mk and graph = graph + rho_mk *
//     |Omega_mk|, over the non-zero Omega_mk, k outer and m inner,
//     increasing (the order of the graphical lasso's own objective,
//     glasso.h);
//   lasso = lasso + W_e * |B_e| over the non-zero B_e, e increasing (B
//     given sparsely by its 0-based positions e in the column-major p x q
//     matrix and their values, on the solver's scale);
//   log_det from dense.h's Cholesky factor of Omega, rows in their own
//     order;
//   value = ((trace - log_det) + lambda * lasso) + graph.
#ifndef KELVORA_PRECISION_JOINT_H
#define KELVORA_PRECISION_JOINT_H

#include <cstddef>

#include "common/poll.h"

namespace kelvora {

struct JointTerms {
  double trace = 0.0;
  double log_det = 0.0;
  double lasso = 0.0;  // sum W |B|, before lambda
  double graph = 0.0;  // sum rho |Omega|
  double value = 0.0;
};

// S, Omega and rho are column-major q x q; weights p x q, read only at the
// positions in index.  L is scratch of q * q doubles.  False when Omega's
// factor fails (Omega is not positive definite, or not by enough to survive
// rounding): log_det is then NaN and value +inf (outside F's domain), the
// other terms as summed.
bool joint_objective(const double *S, const double *Omega, const double *rho,
                     int q, const double *weights, const int *index,
                     const double *value, std::size_t count, double lambda,
                     double *L, Pacer *pace, JointTerms *out);

}  // namespace kelvora

#endif
