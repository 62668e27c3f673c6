/*
 * Brackets the smallest eigenvalue of a weighted ring with trees attached and halves the bracket
 * by counting negative pivots. sf_smallest_eigenvalue() first turns the edge list into parent
 * links plus one closing edge. The scratch u holds the row sums first and the pivots later, so the
 * bound must be taken before the first count.
 */
#include "common/exact_fp.h"

#include "precision/spectrum.h"

#include <cfloat>
#include <cmath>
#include <cstddef>

namespace kelvora {

namespace {

struct Network {
  int n, n_init;
  const int *parent;          // tree nodes: the parent; ring nodes i >= 1: i - 1
  const double *weight;       // the edge to that node
  double closing;             // the ring's closing edge (n_init >= 3)
};

// The eigenvalues below sigma, from the pivots of spectrum.h.
int count_below(const Network &g, double sigma, double *u, double *f) {
  const int n = g.n, m = g.n_init;
  for (int j = 0; j < n; ++j) u[j] = -sigma;
  int count = 0;
  auto take = [&](int j) {
    // Must run once all eliminations into node j are done and before anything divides by u[j].
    if (u[j] == 0.0) u[j] = -DBL_MIN;
    if (!(u[j] > 0.0)) ++count;
  };
  for (int j = n - 1; j >= m; --j) {
    take(j);
    const double a = g.weight[j];
    double t = a * a;
    t = t / u[j];
    u[g.parent[j]] = u[g.parent[j]] - t;
  }
  if (m >= 2) {
    for (int i = 0; i < m; ++i) f[i] = 0.0;
    f[1] = g.weight[1];
    if (m >= 3) f[m - 1] = g.closing;
    for (int i = m - 1; i >= 2; --i) {
      take(i);
      const double r = g.weight[i];
      double t = r * r;
      t = t / u[i];
      u[i - 1] = u[i - 1] - t;
      t = f[i] * f[i];
      t = t / u[i];
      u[0] = u[0] - t;
      t = r * f[i];
      t = t / u[i];
      f[i - 1] = f[i - 1] - t;
    }
    take(1);
    double t = f[1] * f[1];
    t = t / u[1];
    u[0] = u[0] - t;
  }
  take(0);
  return count;
}

}  // namespace

double sf_smallest_eigenvalue(int n, int n_init, const int *edges, int m,
                              const double *weight, double *u, double *f,
                              int *parent, double *parent_weight) {
  Network g;
  g.n = n;
  g.n_init = n_init;
  g.closing = 0.0;
  for (int j = 0; j < n; ++j) {
    parent[j] = j > 0 ? j - 1 : 0;
    // A node that no edge row fills in keeps weight 0, so its elimination subtracts nothing.
    parent_weight[j] = 0.0;
    u[j] = 0.0;
  }
  bool any = false;
  for (int r = 0; r < m; ++r) {
    const int a = edges[r] - 1, b = edges[r + static_cast<std::size_t>(m)] - 1;
    if (a == b) continue;
    any = true;
    const double w = weight[r];
    // Ring edges otherwise join a node to its predecessor: with n_init = 4, 0-based edge (3, 2)
    // sets parent[3], while (3, 0) is the closing edge.
    if (a < n_init && b != a - 1) {
      g.closing = w;
    } else {
      parent[a] = b;
      parent_weight[a] = w;
    }
    const double s = std::fabs(w);
    u[a] = u[a] + s;
    u[b] = u[b] + s;
  }
  if (!any) return 0.0;
  double bound = 0.0;
  for (int j = 0; j < n; ++j)
    if (u[j] > bound) bound = u[j];
  g.parent = parent;
  g.weight = parent_weight;
  double lo = -bound, hi = bound;
  const double close = bound * 0x1p-52;
  for (int step = 0; step < 200; ++step) {
    const double sum = lo + hi;
    const double mid = sum * 0.5;
    if (mid == lo || mid == hi) break;
    const double width = hi - lo;
    if (width <= close) break;
    // Keeps the count at lo zero. For two nodes joined by weight 1 the bracket starts at -1 and 1,
    // hi moves to 0, then -0.5, and closes in on -1.
    if (count_below(g, mid, u, f) >= 1) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return lo;
}

}  // namespace kelvora
