#include "common/exact_fp.h"

#include "network/edges.h"

#include <cmath>

namespace kelvora {

namespace {

// Nodes whose targets are looked up side by side: enough for the memory
// fetches of a large network to overlap, few enough that each node's
// correction for the picks before it in the batch stays cheap.
constexpr int kBatch = 16;
// Ring rows written between two polls.
constexpr int kRingPoll = 1 << 22;

}  // namespace

int edge_rows(int n_init, int n) { return n_init == 2 ? n - 1 : n; }

int ring_edges(int *newer, int *older, int n_init, const EdgeDraws &draws) {
  if (n_init == 1) {
    newer[0] = 1;
    older[0] = 1;
    return 1;
  }
  // {i + 1, i} for i = 1 ... n_init - 1, in the order the dense generator
  // makes them, then the closing edge {n_init, 1} when it is a distinct
  // edge.
  int rows = 0;
  int until_poll = kRingPoll;
  for (int i = 1; i < n_init; ++i) {
    newer[rows] = i + 1;
    older[rows] = i;
    ++rows;
    if (--until_poll == 0) {
      draws.poll(draws.ctx);
      until_poll = kRingPoll;
    }
  }
  if (n_init > 2) {
    newer[rows] = n_init;
    older[rows] = 1;
    ++rows;
  }
  return rows;
}

void grow_edges(Tiers *t, int n_init, int n, int *newer, int *older,
                const EdgeDraws &draws) {
  int rows = edge_rows(n_init, n_init);
  // The weights at the start of a batch answer its lookups side by side;
  // the picks of the batch's earlier nodes then correct each answer, in
  // node order, so that every node gets the node the literal walk would
  // give it over the weights as they stand when it joins.
  double r[kBatch];
  int lookup[kBatch];  // the draw's place among the lookups, or -1
  int targets[kBatch];
  int found[kBatch];
  int rests[kBatch];
  int picks[kBatch];
  int total = 2 * n_init;  // the weights' total before node j joins: 2 j
  int until_poll = draws.every;
  for (int first = n_init; first < n;) {
    int size = n - first < kBatch ? n - first : kBatch;
    if (size > until_poll) size = until_poll;

    // Drawn in node order, the product rounded on its own as in the dense
    // generator.
    for (int i = 0; i < size; ++i) {
      const double u = draws.uniform(draws.ctx);
      r[i] = static_cast<double>(total + 2 * i) * u;
    }
    // Only draws whose target lies within the weights present at the start
    // are looked up; the rest (a target among the batch's own new nodes, and
    // the awkward draws of a user-supplied generator) go to tiers_pick().
    int lookups = 0;
    for (int i = 0; i < size; ++i) {
      lookup[i] = -1;
      if (r[i] > 0 && r[i] <= static_cast<double>(total)) {
        targets[lookups] = static_cast<int>(std::ceil(r[i]));
        lookup[i] = lookups++;
      }
    }
    tiers_find(t, lookups, targets, found, rests);

    for (int i = 0; i < size; ++i) {
      const int j = first + i;
      int k;
      if (lookup[i] < 0) {
        k = tiers_pick(t, j, r[i]);
      } else {
        const int target = targets[lookup[i]];
        k = found[lookup[i]];
        // Since the lookup, each earlier pick of the batch has raised the
        // cum of its node and of every later one by 1; the batch's new
        // nodes all lie past k and raised nothing up to it.  So k's cum
        // still reaches the target, and the answer is k or an earlier node
        // whose cum now reaches it too, found by walking back.
        int cum_before = target - rests[lookup[i]];
        for (int p = 0; p < i; ++p) cum_before += picks[p] < k;
        while (cum_before >= target) {
          --k;
          cum_before -= tiers_weight(t, k);
        }
      }
      picks[i] = k;
      newer[rows] = j + 1;
      older[rows] = k + 1;
      ++rows;
      tiers_add(t, k, 1);
      tiers_add(t, j, 1);
    }
    total += 2 * size;
    first += size;
    until_poll -= size;
    if (until_poll == 0) {
      draws.poll(draws.ctx);
      until_poll = draws.every;
    }
  }
}

}  // namespace kelvora
