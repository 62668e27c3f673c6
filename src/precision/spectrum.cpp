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

// The parents, their edges' weights and the ring's closing edge from the
// edge list; with sums, each node's sum of |a| over its edges, in the
// order of the rows.  False when the list holds no edge but a self-loop.
bool read_network(int n, int n_init, const int *edges, int m,
                  const double *weight, int *parent, double *parent_weight,
                  double *closing, double *sums) {
  *closing = 0.0;
  for (int j = 0; j < n; ++j) {
    parent[j] = j > 0 ? j - 1 : 0;
    parent_weight[j] = 0.0;
    if (sums != nullptr) sums[j] = 0.0;
  }
  bool any = false;
  for (int r = 0; r < m; ++r) {
    const int a = edges[r] - 1, b = edges[r + static_cast<std::size_t>(m)] - 1;
    if (a == b) continue;
    any = true;
    const double w = weight[r];
    if (a < n_init && b != a - 1) {
      *closing = w;
    } else {
      parent[a] = b;
      parent_weight[a] = w;
    }
    if (sums != nullptr) {
      const double s = std::fabs(w);
      sums[a] = sums[a] + s;
      sums[b] = sums[b] + s;
    }
  }
  return any;
}

double sf_smallest_eigenvalue(int n, int n_init, const int *edges, int m,
                              const double *weight, double *u, double *f,
                              int *parent, double *parent_weight) {
  Network g;
  g.n = n;
  g.n_init = n_init;
  if (!read_network(n, n_init, edges, m, weight, parent, parent_weight,
                    &g.closing, u))
    return 0.0;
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
    if (count_below(g, mid, u, f) >= 1) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return lo;
}

bool sf_factor(int n, int n_init, const int *parent,
               const double *parent_weight, double closing, double diagonal,
               double *u, double *l, double *g, double *f, Pacer *pace) {
  for (int j = 0; j < n; ++j) {
    u[j] = diagonal;
    l[j] = g[j] = 0.0;
  }
  auto pivot_ok = [](double v) { return v > 0.0 && v <= DBL_MAX; };
  for (int j = n - 1; j >= n_init; --j) {
    if (!pivot_ok(u[j])) return false;
    const double a = parent_weight[j];
    l[j] = a / u[j];
    const double t = l[j] * a;
    u[parent[j]] = u[parent[j]] - t;
    if ((j & 4095) == 0) pace->charge(4096);
  }
  const int m = n_init;
  if (m >= 2) {
    for (int i = 0; i < m; ++i) f[i] = 0.0;
    f[1] = parent_weight[1];
    if (m >= 3) f[m - 1] = closing;
    for (int i = m - 1; i >= 2; --i) {
      if (!pivot_ok(u[i])) return false;
      const double r = parent_weight[i];
      l[i] = r / u[i];
      g[i] = f[i] / u[i];
      double t = l[i] * r;
      u[i - 1] = u[i - 1] - t;
      t = g[i] * f[i];
      u[0] = u[0] - t;
      t = l[i] * f[i];
      f[i - 1] = f[i - 1] - t;
    }
    if (!pivot_ok(u[1])) return false;
    l[1] = f[1] / u[1];
    const double t = l[1] * f[1];
    u[0] = u[0] - t;
  }
  pace->charge(n);
  return pivot_ok(u[0]);
}

namespace {

// Node j's first neighbour eliminated after it: the parent of a tree node,
// the ring's previous node, or node 0 for node 1.
inline int first_of(int j, int n_init, const int *parent) {
  if (j >= n_init) return parent[j];
  return j - 1;
}

}  // namespace

void sf_inverse_diagonal(int n, int n_init, const int *parent, const double *u,
                         const double *l, const double *g, double *z,
                         double *z0, Pacer *pace) {
  // z0[j] = Z_{0, j}, wanted for the ring only; za = Z_{first, j}.
  z[0] = 1.0 / u[0];
  z0[0] = z[0];
  for (int j = 1; j < n; ++j) {
    const int a = first_of(j, n_init, parent);
    const double r = 1.0 / u[j];
    if (j >= 2 && j < n_init) {
      double s = l[j] * z[a];
      double t = g[j] * z0[a];
      s = s + t;
      const double za = -s;
      s = l[j] * z0[a];
      t = g[j] * z[0];
      s = s + t;
      z0[j] = -s;
      s = l[j] * za;
      t = g[j] * z0[j];
      s = s + t;
      z[j] = r - s;
    } else {
      const double s = l[j] * z[a];
      const double za = -s;
      if (a == 0) z0[j] = za;
      const double t = l[j] * za;
      z[j] = r - t;
    }
    if ((j & 4095) == 0) pace->charge(4096);
  }
  pace->charge(n);
}

void sf_inverse(int n, int n_init, const int *parent, const double *u,
                const double *l, const double *g, double *Z, Pacer *pace) {
  const std::size_t N = static_cast<std::size_t>(n);
  // Z_{i, k} for i, k < j, read from the upper triangle written so far.
  auto at = [&](int i, int k) {
    return i <= k ? Z[i + k * N] : Z[k + i * N];
  };
  Z[0] = 1.0 / u[0];
  for (int j = 1; j < n; ++j) {
    const int a = first_of(j, n_init, parent);
    const bool two = j >= 2 && j < n_init;
    double *col = Z + j * N;
    for (int k = 0; k < j; ++k) {
      double s = l[j] * at(a, k);
      if (two) {
        const double t = g[j] * at(0, k);
        s = s + t;
      }
      col[k] = -s;
    }
    const double r = 1.0 / u[j];
    double s = l[j] * col[a];
    if (two) {
      const double t = g[j] * col[0];
      s = s + t;
    }
    col[j] = r - s;
    pace->charge(2 * static_cast<long long>(j) + 1);
  }
  // The lower triangle mirrors the upper, in blocks that stay in cache.
  constexpr int kBlock = 64;
  for (int jb = 0; jb < n; jb += kBlock) {
    for (int kb = 0; kb <= jb; kb += kBlock) {
      for (int j = jb; j < n && j < jb + kBlock; ++j)
        for (int k = kb; k < j && k < kb + kBlock; ++k) Z[j + k * N] = Z[k + j * N];
    }
    pace->charge(kBlock * static_cast<long long>(jb + kBlock));
  }
}

}  // namespace kelvora
