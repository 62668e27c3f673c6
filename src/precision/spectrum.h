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
#ifndef KELVORA_PRECISION_SPECTRUM_H
#define KELVORA_PRECISION_SPECTRUM_H

namespace kelvora {

// edges: m rows, column-major m x 2, 1-based node numbers, as sf_network()
// returns them (rows n_init + 1, ... naming a node and its parent, the
// ring first); weight: m values, one per row.  A self-loop row (n_init ==
// 1) is skipped.  u and f hold n doubles of scratch each, parent and
// parent_weight n entries.
double sf_smallest_eigenvalue(int n, int n_init, const int *edges, int m,
                              const double *weight, double *u, double *f,
                              int *parent, double *parent_weight);

}  // namespace kelvora

#endif
