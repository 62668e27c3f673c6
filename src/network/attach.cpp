#include "common/exact_fp.h"

#include "network/attach.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kelvora {

long long weights_ints(int n) { return 2LL * n + 1; }

void weights_init(Weights *w, int *block, int n) {
  w->n = n;
  w->degree = block;
  w->tree = block + n;
  w->top = 1;
  while (w->top <= n / 2) w->top *= 2;
}

void weights_add(Weights *w, int k, int by) {
  w->degree[k] += by;
  for (int i = k + 1; i <= w->n; i += i & -i) w->tree[i] += by;
}

int pick_literal(const int *degree, int j, double r) {
  int cum = 0;
  for (int k = 0;; ++k) {
    cum += degree[k];
    if (static_cast<double>(cum) >= r || k == j - 1) return k;
  }
}

int pick(const Weights *w, int j, double r) {
  // The walk stops at the first k whose cum reaches r, or at j - 1: that is
  // min(k*, j - 1) with k* the first node over all n whose cum reaches r,
  // since the prefix sums up to j - 1 do not depend on the later weights.
  if (std::isnan(r)) return j - 1;
  if (!(r > 0)) return 0;
  // Every cum is an int, so none reaches an r beyond INT_MAX.
  if (r > static_cast<double>(INT_MAX)) return j - 1;
  // For an integer cum and a finite r, cum >= r exactly when
  // cum >= ceil(r); ceil is exact and 1 <= ceil(r) <= INT_MAX here.
  int rest = static_cast<int>(std::ceil(r));
  // Descent: pos ends as the number of leading nodes whose cum stays below
  // the target, which is k* (or n when no cum reaches it).  It relies on the
  // weights being non-negative, so that the prefix sums never fall.
  int pos = 0;
  for (int step = w->top; step > 0; step /= 2) {
    const int next = pos + step;
    if (next <= w->n && w->tree[next] < rest) {
      pos = next;
      rest -= w->tree[next];
    }
  }
  return pos < j - 1 ? pos : j - 1;
}

namespace {

// Blocks in the tier above one of `blocks` blocks.
long long blocks_above(long long blocks) {
  return (blocks + kTierFan - 1) / kTierFan;
}

#if defined(__GNUC__) || defined(__clang__)
// Four ints side by side: every processor with vectors of 128 bits does
// each operation below in one instruction, and any other in four.
typedef int Quad __attribute__((vector_size(16), may_alias));

// Children of one block whose running sums stay below target: the index of
// the child that the target falls in.  The running sums never fall, so
// this is a count over the whole block with no early exit.
inline int below(const int *block, int target) {
  const Quad *q = reinterpret_cast<const Quad *>(block);
  const Quad at = {target, target, target, target};
  // Each comparison is -1 where true.
  const Quad lt = (q[0] < at) + (q[1] < at) + (q[2] < at) + (q[3] < at);
  return -(lt[0] + lt[1] + lt[2] + lt[3]);
}

// Adds by to the running sums from child `from` of the block on: the whole
// block is read and written, so that the next descent's loads meet stores
// as wide as themselves.
inline void add_from(int *block, int from, int by) {
  Quad *q = reinterpret_cast<Quad *>(block);
  const Quad f = {from, from, from, from};
  const Quad b = {by, by, by, by};
  const Quad c0 = {0, 1, 2, 3}, c1 = {4, 5, 6, 7}, c2 = {8, 9, 10, 11},
             c3 = {12, 13, 14, 15};
  q[0] += (c0 >= f) & b;
  q[1] += (c1 >= f) & b;
  q[2] += (c2 >= f) & b;
  q[3] += (c3 >= f) & b;
}
#else
inline int below(const int *block, int target) {
  int count = 0;
  for (int c = 0; c < kTierFan; ++c) count += block[c] < target;
  return count;
}

inline void add_from(int *block, int from, int by) {
  for (int c = from; c < kTierFan; ++c) block[c] += by;
}
#endif

// Asks for the block's cache line ahead of its use.
inline void prefetch(const int *block) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(block);
#else
  (void)block;
#endif
}

}  // namespace

long long tiers_ints(int n) {
  long long ints = 0;
  for (long long blocks = blocks_above(n);; blocks = blocks_above(blocks)) {
    ints += blocks * kTierFan;
    if (blocks == 1) break;
  }
  return ints + kTierFan - 1;
}

void tiers_init(Tiers *t, int *block, int n) {
  // 64-byte alignment puts every block of 16 ints in one cache line.
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(block);
  int *next = block + (64 - at % 64) % 64 / sizeof(int);
  t->n = n;
  t->depth = 0;
  for (long long blocks = blocks_above(n);; blocks = blocks_above(blocks)) {
    t->tier[t->depth++] = next;
    next += blocks * kTierFan;
    if (blocks == 1) break;
  }
}

void tiers_add(Tiers *t, int k, int by) {
  int child = k;
  for (int level = 0; level < t->depth; ++level) {
    add_from(t->tier[level] + child / kTierFan * kTierFan, child % kTierFan,
             by);
    child /= kTierFan;
  }
}

void tiers_fill_ring(Tiers *t, int n_init, void (*poll)(void *), void *ctx) {
  // A child of tier `level` spans `span` nodes; the ring covers the first
  // n_init of them, so child x holds min(span, n_init - x span) ring nodes,
  // weighing 2 each.
  long long span = 1;
  long long until_poll = kFillPoll;
  for (int level = 0; level < t->depth; ++level) {
    const long long children = (n_init + span - 1) / span;
    int *sums = t->tier[level];
    int running = 0;
    for (long long x = 0; x < children; ++x) {
      if (x % kTierFan == 0) running = 0;
      const long long left = n_init - x * span;
      running += static_cast<int>(2 * (left < span ? left : span));
      sums[x] = running;
      if (--until_poll == 0) {
        if (poll) poll(ctx);
        until_poll = kFillPoll;
      }
    }
    // The rest of the last block keeps its running sum.
    for (long long x = children; x % kTierFan != 0; ++x) sums[x] = running;
    span *= kTierFan;
  }
}

int tiers_weight(const Tiers *t, int k) {
  const int *block = t->tier[0] + k / kTierFan * kTierFan;
  const int c = k % kTierFan;
  return c == 0 ? block[0] : block[c] - block[c - 1];
}

int tiers_total(const Tiers *t) { return t->tier[t->depth - 1][kTierFan - 1]; }

void tiers_find(const Tiers *t, int count, const int *targets, int *nodes,
                int *rests) {
  for (int i = 0; i < count; ++i) {
    nodes[i] = 0;
    rests[i] = targets[i];
  }
  // nodes[i] holds the lookup's block in the tier being read, then the
  // child it falls in, which is the block to read in the tier below.
  for (int level = t->depth - 1; level >= 0; --level) {
    const int *blocks = t->tier[level];
    for (int i = 0; i < count; ++i) prefetch(blocks + nodes[i] * kTierFan);
    for (int i = 0; i < count; ++i) {
      const int *block = blocks + nodes[i] * kTierFan;
      const int c = below(block, rests[i]);
      if (c > 0) rests[i] -= block[c - 1];
      nodes[i] = nodes[i] * kTierFan + c;
      // A caller that corrects the answers for weights added since (as the
      // edge list's batches do) may end a few nodes earlier: in the block
      // before, when the target falls early in its own.
      if (level == 0 && c < kTierFan / 4 && nodes[i] >= kTierFan) {
        prefetch(block - kTierFan);
      }
    }
  }
}

int tiers_pick(const Tiers *t, int j, double r) {
  // As in pick(): the walk's answer is min(k*, j - 1), with k* the first
  // node over all n whose cum reaches ceil(r).
  if (std::isnan(r)) return j - 1;
  if (!(r > 0)) return 0;
  if (r > static_cast<double>(INT_MAX)) return j - 1;
  const int target = static_cast<int>(std::ceil(r));
  if (target > tiers_total(t)) return j - 1;
  int k = 0;
  int rest = 0;
  tiers_find(t, 1, &target, &k, &rest);
  return k < j - 1 ? k : j - 1;
}

void link(int *adj, int n, int a, int b) {
  // Formed in 64 bits: b * n stays below 2^31 only because the entry limits
  // n, and the offset should not lean on that.
  const std::ptrdiff_t rows = n;
  adj[a + b * rows] = 1;
  adj[b + a * rows] = 1;
}

void ring(int *adj, int n, int n_init) {
  for (int i = 0; i + 1 < n_init; ++i) link(adj, n, i + 1, i);
  link(adj, n, n_init - 1, 0);
}

}  // namespace kelvora
