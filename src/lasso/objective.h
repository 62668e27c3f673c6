// The coupled lasso's objective and the curvature of its quadratic part,
// in a fixed order of operations, for blasso()'s checks that a solve is
// settling rather than diverging.  No R header.
//
// For a p x q matrix M (column-major, like P, Q, C and lambda):
//   PM_ik = sum over j increasing with M_jk != 0 of P_ij * M_jk, from 0.0;
//     PMa_ik the same sum of |P_ij| * |M_jk|;
//   G_kl = sum over i increasing with M_ik != 0 of M_ik * PM_il, from 0.0
//     (G = M' P M); Ga_kl of |M_ik| * PMa_il;
//   quad = sum over k, then l, increasing, of Q_lk * G_kl, from 0.0
//     (tr(M' P M Q)); quad_abs of |Q_lk| * Ga_kl, which bounds |quad| and
//     scales its rounding error;
//   lin = sum over the non-zero M_jk, column by column, each top to
//     bottom, of C_jk * M_jk; lin_abs of |C_jk| * |M_jk|; penalty of
//     lambda_jk * |M_jk| (a zero M_jk adds nothing, so an infinite weight
//     on a zero coefficient adds nothing);
//   with parts: col_curv_k = G_kk and col_abs_k = Ga_kk, M's column k
//     against P; row_curv_j = sum over k increasing with M_jk != 0 of
//     M_jk * (sum over l increasing with M_jl != 0 of Q_kl * M_jl), M's
//     row j against Q, and row_abs_j the same with absolute values.
// The objective of blasso() is quad * 0.5 - lin + penalty.
#ifndef KELVORA_LASSO_OBJECTIVE_H
#define KELVORA_LASSO_OBJECTIVE_H

#include "lasso/solver.h"

namespace kelvora {

struct CoupledTerms {
  double quad = 0.0, quad_abs = 0.0, lin = 0.0, lin_abs = 0.0,
         penalty = 0.0;
};

// scratch: 2 p q + 2 q q doubles.  col_curv, col_abs (q) and row_curv,
// row_abs (p) are written when non-null.
CoupledTerms coupled_terms(const double *P, const double *C, const double *Q,
                           const double *lambda, const double *M, int p, int q,
                           double *scratch, double *col_curv, double *col_abs,
                           double *row_curv, double *row_abs, Pacer *pace);

}  // namespace kelvora

#endif
