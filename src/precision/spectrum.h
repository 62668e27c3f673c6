// The smallest eigenvalue of a scale-free network's weighted adjacency
// matrix, in a fixed order of operations.  No R header.
//
// The network is the one sf_network() grows: nodes 0, ..., n - 1 (0-based
// here), a ring on nodes 0, ..., n_init - 1, and every later node j joined
// to one earlier node, its parent.  Eliminating the nodes from the newest
// down, each tree node meets only its parent, and the ring fills in only
// the entries of its first node: so a symmetric LDL' factorisation of
// A - sigma I costs O(n), and by Sylvester's law of inertia its negative
// pivots count the eigenvalues of A below sigma.  Bisection on that count
// finds the smallest eigenvalue.
//
// count(sigma): pivots u_j = -sigma; then for j = n - 1 down to n_init,
// with a = A[j][parent j]:
//   u_j is counted if it is not positive (a zero pivot is replaced by
//   -DBL_MIN first, as if sigma were a hair larger);
//   t = a * a; t = t / u_j; u_parent = u_parent - t.
// The ring (n_init >= 2), with f_i the entry (i, 0): f_1 = A[1][0],
// f_{n_init - 1} = A[n_init - 1][0] (the closing edge; for n_init == 2 the
// ring's one edge), 0 otherwise; for i = n_init - 1 down to 2, with r =
// A[i][i - 1]: u_i counted (and replaced if zero) as above; then
//   t = r * r; t = t / u_i; u_{i-1} = u_{i-1} - t;
//   t = f_i * f_i; t = t / u_i; u_0 = u_0 - t;
//   t = r * f_i; t = t / u_i; f_{i-1} = f_{i-1} - t;
// then node 1 (t = f_1 * f_1; t = t / u_1; u_0 = u_0 - t) and node 0.
//
// Bisection: lo = -g, hi = g with g = max over nodes of the sum of |a|
// over its edges (Gershgorin's bound, the sums in the order of the edge
// list); mid = (lo + hi) * 0.5; hi = mid if count(mid) >= 1, else lo =
// mid; until mid equals lo or hi, or hi - lo <= g * 2^-52, or 200 steps.
// The result is lo: no eigenvalue lies below it, to within the count's
// rounding, so that A + (e - lo) I has its smallest eigenvalue at e or
// just above.  A network without edges gives 0.
//
// The same elimination order factors a precision matrix on the network,
// Omega = A + diagonal I (A now its off-diagonal entries), as L D L' with
// no fill but the ring's, in O(n); its inverse Z = Omega^-1 follows by the
// recurrence Z = D^-1 L^-1 + (I - L') Z, taken node by node from node 0
// up, which needs Z only on the factor's pattern for the diagonal (O(n)),
// and costs O(n^2) for the whole of Z.
//
// Factor: pivots u_j = diagonal; for j = n - 1 down to n_init, with a the
// weight of the edge to the parent p: l_j = a / u_j; t = l_j * a;
// u_p = u_p - t.  The ring, with f as for the count above: for i =
// n_init - 1 down to 2, with r the weight of edge (i, i - 1): l_i = r / u_i;
// g_i = f_i / u_i; t = l_i * r; u_{i-1} = u_{i-1} - t; t = g_i * f_i;
// u_0 = u_0 - t; t = l_i * f_i; f_{i-1} = f_{i-1} - t; then node 1:
// l_1 = f_1 / u_1; t = l_1 * f_1; u_0 = u_0 - t.  Every pivot must be
// positive and finite when it is used (else the matrix is not positive
// definite, or not by enough to survive rounding).
//
// Inverse, for j = 0, 1, ..., n - 1 and a_j its first later-eliminated
// neighbour (the parent of a tree node, node i - 1 of ring node i >= 1):
// Z_00 = 1 / u_0; Z_jk = -s for k < j, s = l_j * Z_{a_j k}, and for ring
// nodes 2 <= j < n_init, s = s + g_j * Z_{0 k} (the product first); then
// Z_jj = 1 / u_j - s with s the same sum over Z_{a_j j} and Z_{0 j}.  The
// diagonal alone takes the same chains at k = a_j and k = 0 only, so it
// has the bits of the whole inverse's diagonal.
#ifndef KELVORA_PRECISION_SPECTRUM_H
#define KELVORA_PRECISION_SPECTRUM_H

#include "common/poll.h"

namespace kelvora {

// edges: m rows, column-major m x 2, 1-based node numbers, as sf_network()
// returns them (rows n_init + 1, ... naming a node and its parent, the
// ring first); weight: m values, one per row.  A self-loop row (n_init ==
// 1) is skipped.  u and f hold n doubles of scratch each, parent and
// parent_weight n entries.
double sf_smallest_eigenvalue(int n, int n_init, const int *edges, int m,
                              const double *weight, double *u, double *f,
                              int *parent, double *parent_weight);

// The network of the edge list as parents, their edges' weights and the
// ring's closing edge (parent and parent_weight n entries); with sums
// (n, or null), each node's sum of |a|.  False when there is no edge.
bool read_network(int n, int n_init, const int *edges, int m,
                  const double *weight, int *parent, double *parent_weight,
                  double *closing, double *sums);

// The L D L' factor above of A + diagonal I: u the pivots, l and g the
// multipliers (n each), f n doubles of scratch.  False when a pivot is not
// positive and finite.
bool sf_factor(int n, int n_init, const int *parent,
               const double *parent_weight, double closing, double diagonal,
               double *u, double *l, double *g, double *f, Pacer *pace);
// The diagonal of the inverse into z (n), with z0 (n) of scratch.
void sf_inverse_diagonal(int n, int n_init, const int *parent, const double *u,
                         const double *l, const double *g, double *z,
                         double *z0, Pacer *pace);
// The whole inverse into Z (n x n, column-major), symmetric bit for bit.
void sf_inverse(int n, int n_init, const int *parent, const double *u,
                const double *l, const double *g, double *Z, Pacer *pace);

}  // namespace kelvora

#endif
