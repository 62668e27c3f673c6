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
// and n + 1 entries of the tree, so that one allocation holds both.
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

// The same weights and the same choice of node once more, laid out for
// networks far larger than the processor's caches, where the Fenwick tree's
// descent is one cache and TLB miss per level: some 24 misses in a row at
// ten million nodes.  Here the nodes are grouped 16 to a block, the blocks
// 16 to a block of the tier above, and so on up to one block: a node is six
// tiers deep at ten million nodes, and only the two lowest tiers outgrow the
// caches.  Every block holds the running sums of its 16 children's weights,
// so a descent compares the whole block with the target at once, and each
// block is one 64-byte cache line.
constexpr int kTierFan = 16;
constexpr int kMaxTiers = 8;  // 16^8 = 2^32 nodes, more than any int counts

struct Tiers {
  int n = 0;
  int depth = 0;              // tier[depth - 1] is a single block
  int *tier[kMaxTiers] = {};  // tier[t]: the blocks of tier t, end to end
};

// Ints of zero-filled storage that tiers_init needs for n >= 1 nodes: the
// blocks of every tier, and room to align the first to 64 bytes.
long long tiers_ints(int n);

// Lays the tiers, all weights zero, over block.
void tiers_init(Tiers *t, int *block, int n);

// degree[k] += by; the weights must stay non-negative and their total at
// most INT_MAX, as for weights_add.
void tiers_add(Tiers *t, int k, int by);

// From all-zero weights, gives nodes 0 ... n_init - 1 weight 2 each: what
// n_init calls of tiers_add(t, i, 2) do, in one pass over the storage.
// poll(ctx), when given, runs after every kFillPoll sums written, and may
// leave by a long jump.
constexpr long long kFillPoll = 1LL << 22;
void tiers_fill_ring(Tiers *t, int n_init, void (*poll)(void *) = nullptr,
                     void *ctx = nullptr);

// Node k's weight, and the total weight of all nodes.
int tiers_weight(const Tiers *t, int k);
int tiers_total(const Tiers *t);

// For targets[i] from 1 to tiers_total(t): nodes[i] is the first node k
// whose cum (the sum of degree[0..k]) reaches targets[i], and rests[i] is
// targets[i] less the cum of the nodes before it, from 1 to degree[k].  The
// targets are looked up side by side, one tier at a time, so that the
// memory of one lookup is fetched while the others are compared.
void tiers_find(const Tiers *t, int count, const int *targets, int *nodes,
                int *rests);

// The same node as pick_literal(degree, j, r) for every r.
int tiers_pick(const Tiers *t, int j, double r);

// Sets adj(a, b) and adj(b, a) of the column-major n x n matrix to 1.
void link(int *adj, int n, int a, int b);

// The starting ring of n_init nodes (1 <= n_init <= n): edges {i, i + 1},
// then {n_init - 1, 0}.  One node gets a self-loop; two get one edge, written
// twice.
void ring(int *adj, int n, int n_init);

}  // namespace kelvora

#endif
