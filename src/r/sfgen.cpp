#include "common/exact_fp.h"

#include "network/attach.h"

#include <climits>
#include <cstddef>

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R_ext/RS.h>
#include <R_ext/Random.h>
#include <Rinternals.h>

#include "kelvora.h"

namespace {

struct Growth {
  kelvora::Weights weights;
  int *block;
  int *adj;
  int n_init;
  int n;
};

// Nodes n_init .. n - 1 join one by one, each to one earlier node chosen
// with probability proportional to its weight.  Each draw fetches and stores
// R's random state on its own, so that the state R holds between draws is
// always current; GetRNGstate() may raise an R error on a damaged seed.
SEXP grow(void *data) {
  Growth *g = static_cast<Growth *>(data);
  int total = 2 * g->n_init;
  for (int j = g->n_init; j < g->n; ++j) {
    GetRNGstate();
    const double u = unif_rand();
    PutRNGstate();
    const double r = static_cast<double>(total) * u;
    // R's own generators give 0 < u < 1, so 0 < r < total; a user-supplied
    // one may give 0, NaN or more than 1, and the walk's rule still picks a
    // node present: node 0 when r <= 0, node j - 1 when r is NaN or above
    // total.
    const int k = kelvora::pick(&g->weights, j, r);
    kelvora::link(g->adj, g->n, k, j);
    kelvora::weights_add(&g->weights, k, 1);
    kelvora::weights_add(&g->weights, j, 1);
    total += 2;
  }
  return R_NilValue;
}

// Runs on return and on every jump out of grow(); R then carries its own
// condition on.
void release(void *data, Rboolean) {
  Growth *g = static_cast<Growth *>(data);
  R_chk_free(g->block);
  g->block = nullptr;
}

}  // namespace

void SFGen(int *n_init, int *n_nodes, int *adj) {
  const int m = *n_init;
  const int n = *n_nodes;
  // Checked before anything is written: the ring and the weights would
  // otherwise run outside adj and outside the weights.
  if (m < 1 || m > n) {
    Rf_errorcall(R_NilValue,
                 "`n_init` must be from 1 to `n_nodes` (%d), not %d", n, m);
  }
  if (static_cast<long long>(n) * n > INT_MAX) {
    Rf_errorcall(R_NilValue,
                 "`n_nodes` must be at most 46340, so that the adjacency "
                 "matrix has at most 2147483647 entries, not %d",
                 n);
  }

  // Made before the weights, so that its own allocation failing leaves
  // nothing behind.  R_chk_calloc raises R's error rather than returning
  // without memory.
  SEXP cont = PROTECT(R_MakeUnwindCont());
  Growth g;
  g.block = static_cast<int *>(R_chk_calloc(
      static_cast<std::size_t>(kelvora::weights_ints(n)), sizeof(int)));
  kelvora::weights_init(&g.weights, g.block, n);
  g.adj = adj;
  g.n_init = m;
  g.n = n;

  kelvora::ring(adj, n, m);
  // Every ring node weighs 2, even the lone node of a one-node ring (its
  // self-loop) and the two nodes of a two-node ring (one edge, counted from
  // both sides of the ring).
  for (int i = 0; i < m; ++i) kelvora::weights_add(&g.weights, i, 2);

  // With n_init == n_nodes grow() draws nothing and R's random state is
  // neither fetched nor stored.
  R_UnwindProtect(grow, &g, release, &g, cont);
  UNPROTECT(1);
}
