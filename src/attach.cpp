#include "exact_fp.h"

#include "attach.h"

#include <climits>
#include <cmath>
#include <cstddef>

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
