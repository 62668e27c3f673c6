// Dense symmetric matrices in a fixed order of operations: the Cholesky
// factor, its log determinant, the inverse and a solve with many right-hand
// sides.  No R header; the native tests drive it directly.
//
// Matrices are column-major q x q; L is lower triangular, L[j + k q] =
// L_jk.  Every chain below starts from its first named value and takes one
// term at a time, one rounding per operation:
//
//   Cholesky, for i = 0, 1, ..., q - 1 and then j = i, ..., q - 1:
//     s = A_ji; s = s - L_jk * L_ik for the k = 0, ..., i - 1 (increasing)
//     with L_ik != 0; L_ii = sqrt(s) when j == i (the factor fails unless
//     s > 0), L_ji = s / L_ii otherwise.  The upper triangle of L's
//     storage holds L's transpose: entry (k, i) is L_ik.  Skipping the zero
//     L_ik is what makes a sparse matrix in a good order cheap to factor.
//   Minimum degree order of a symmetric pattern (the non-zero A_jk, j !=
//     k): repeatedly the node of fewest neighbours among those left, the
//     lowest-numbered on a tie, whose neighbours then become neighbours of
//     each other.  No arithmetic: it is a property of the pattern alone.
//   log det A = 2 * (t = 0; t = t + log_fixed(L_ii), i increasing).
//   Inverse, column c of X = A^-1 for c = 0, ..., q - 1:
//     forward:  y_i = 0 for i < c; y_c = 1 / L_cc; for i > c,
//               s = 0 (the unit vector's entry); s = s - L_ik * y_k for
//               k = c, ..., i - 1 (increasing); y_i = s / L_ii;
//     backward: for i = q - 1 down to 0, s = y_i; s = s - L_ki * x_k for
//               k = q - 1 down to i + 1 (decreasing); x_i = s / L_ii;
//     and then X_ij = X_ji = x of column min(i, j) at row max(i, j): the
//     lower triangle is mirrored, so that X is symmetric bit for bit.
//   Solve with the transpose, E = Z L^-1 for Z n x q (each row z of Z gives
//     the row e with L' e' = z'): for k = q - 1 down to 0, e_k = t_k / L_kk
//     where t_k = z_k; t_k = t_k - L_mk * e_m for m = q - 1 down to k + 1
//     (decreasing).
//
// The Cholesky factor and the solve run the chains of different entries
// side by side in vector lanes, with 256-bit vectors where the CPU has them (the same
// operations on the same lanes, so the same bits), and are tested against
// the plain loops of tests/native/literal_precision.cpp.
#ifndef KELVORA_PRECISION_DENSE_H
#define KELVORA_PRECISION_DENSE_H

#include <cstddef>
#include <cstdint>

#include "common/poll.h"

namespace kelvora {

// Element (row, col) of a column-major matrix with ld rows, as every
// matrix of precision/ is stored.
inline std::size_t at(int row, int col, int ld) {
  return static_cast<std::size_t>(col) * ld + row;
}

// L from the lower triangle of A (the upper one is not read); false when a
// pivot s is not positive (A is not positive definite, or not by enough
// to survive rounding), with L then partly written.  L may not alias A.
bool cholesky(const double *A, int q, double *L, bool wide, Pacer *pace);
// order (q): the nodes in minimum degree order; degree (q) and rows (q
// rows of ceil(q / 64) words) are scratch.
void minimum_degree(const double *A, int q, int *order, int *degree,
                    std::uint64_t *rows, Pacer *pace);
double log_det(const double *L, int q);
// X = A^-1 from A's factor L, by the scalar chains above (it is not on
// any hot path); y holds q doubles of scratch.
void inverse_from_factor(const double *L, int q, double *X, double *y,
                         Pacer *pace);
// E (n x q, column-major) = Z L^-1, each row solving L' e' = z', in
// place in Z.
void solve_transpose(const double *L, int q, double *Z, int n, bool wide,
                     Pacer *pace);

}  // namespace kelvora

#endif
