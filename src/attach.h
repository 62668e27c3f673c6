// The preferential-attachment core: the nodes' attachment weights, the choice
// of the node that a newcomer joins, and the edges written into the
// adjacency matrix.  It includes no R header, so native tests and benchmarks
// can drive it without an R session; the R entry in sfgen.cpp supplies the
// uniform draws, the storage and the errors.
#ifndef KELVORA_ATTACH_H
#define KELVORA_ATTACH_H

namespace kelvora {

// Attachment weights of n nodes, with a Fenwick tree over them so that the
// node a draw selects is found in O(log n) instead of by a walk.
struct Weights {
  int n = 0;
  int *degree = nullptr;  // degree[i]: node i's weight
  int *tree = nullptr;    // tree[i], 1-based: sum of degree over (i - lowbit(i), i]
  int top = 0;            // the largest power of two <= n
};

// Ints of zero-filled storage that weights_init needs for n nodes: n weights
// and n + 1 tree slots, so that one allocation holds both.
long long weights_ints(int n);

// Lays the weights, all zero, over block; requires n >= 1.
void weights_init(Weights *w, int *block, int n);

// degree[k] += by, keeping the tree in step.  The weights must stay
// non-negative and their total below 2^31 for pick() to be exact.
void weights_add(Weights *w, int k, int by);

// The node that newcomer j (j >= 1) joins for the draw r: walking k = 0, 1,
// ... with cum the sum of degree[0..k], the first k whose cum >= r as
// doubles, and j - 1 in any case.  So r <= 0 selects node 0 (cum is never
// negative), a NaN r compares false everywhere and selects j - 1, and so does
// an r above every cum.  The walk is O(j): kept as the plain reference.
int pick_literal(const int *degree, int j, double r);

// The same node as pick_literal(w->degree, j, r) for every r, by descent in
// the tree.
int pick(const Weights *w, int j, double r);

// Sets adj(a, b) and adj(b, a) of the column-major n x n matrix to 1.
void link(int *adj, int n, int a, int b);

// The starting ring of n_init nodes (1 <= n_init <= n): edges {i, i + 1},
// then {n_init - 1, 0}.  One node gets a self-loop; two get one edge, written
// twice.
void ring(int *adj, int n, int n_init);

}  // namespace kelvora

#endif
