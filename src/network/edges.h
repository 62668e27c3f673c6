// The network as a list of edges rather than an adjacency matrix: the same
// growth as the dense generator, with the same attachment weights and the
// same choice of node for every draw (attach.h), in memory linear in the
// number of nodes.  It includes no R header: the uniform draws and the
// interrupt poll come in through callbacks, so native tests, the fuzz
// target and benchmarks drive it without an R session.  The R entry is
// edges_entry.cpp.
#ifndef KELVORA_EDGES_H
#define KELVORA_EDGES_H

#include "network/attach.h"

namespace kelvora {

// The most nodes a network may have here: the running total of the weights
// ends at 2 n, which must fit a 32-bit signed integer, 2 n <= 2147483647.
constexpr int kMaxEdgeNodes = 1073741823;

// Rows of the edge list of n nodes grown from a ring of n_init: one per
// distinct edge.  The closing edge of a two-node ring is its one edge again,
// so n - 1 rows there and n everywhere else.
int edge_rows(int n_init, int n);

// Where the draws come from, and how often the caller may look outside:
// poll(ctx) runs after every `every` draws (every >= 1), between the draws
// and never in the middle of one, and may leave by a long jump, so nothing
// here holds an object with a destructor.  Every uniform drawn by then has
// been used: none is drawn ahead of a poll.
struct EdgeDraws {
  double (*uniform)(void *ctx) = nullptr;
  void (*poll)(void *ctx) = nullptr;
  void *ctx = nullptr;
  int every = 1 << 13;
};

// The edge list is two columns of edge_rows(n_init, n) ints, newer[r] and
// older[r] for row r, holding 1-based node numbers (as R shows them), with
// newer[r] >= older[r], in the order the dense generator makes the edges:
// the ring's, then one row for each node that joins, in the order they
// join.  Past the ring, the rows are sorted by newer, one row per node.

// Writes the ring's rows: {i + 1, i} for i = 1 ... n_init - 1, then the
// closing edge {n_init, 1}, with no row twice: the self-loop {1, 1} alone
// for n_init = 1, and the single row {2, 1} for n_init = 2.  Returns the
// rows written.  Only draws.poll is used, every 2^22 rows.
int ring_edges(int *newer, int *older, int n_init, const EdgeDraws &draws);

// Grows nodes n_init ... n - 1 (1 <= n_init <= n <= kMaxEdgeNodes) in
// order and writes node j's row {j + 1, k + 1} after the ring's rows, with k
// = pick_literal(degree, j, 2 j u) for the next uniform u, and the weights
// kept as the dense generator keeps them.  t holds n nodes with the ring's
// weights (tiers_fill_ring) on entry, and their final weights on return.
void grow_edges(Tiers *t, int n_init, int n, int *newer, int *older,
                const EdgeDraws &draws);

}  // namespace kelvora

#endif
