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
#include "r/unwind.h"

namespace {

struct Growth {
  kelvora::Weights weights;
  int *block;
  int *adj;
  int n_init;
  int n;
};

// The ring of n_init nodes, then nodes n_init .. n - 1 join one by one,
// each to one earlier node chosen with probability proportional to its
// weight.  Each draw fetches and stores R's random state on its own, so that
// the state R holds between draws is always current; GetRNGstate() may raise
// an R error on a damaged seed.  With n_init == n_nodes nothing is drawn and
// R's random state is neither fetched nor stored.
SEXP grow(Growth *g) {
  // R_chk_calloc raises R's error rather than returning without memory.
  g->block = static_cast<int *>(R_chk_calloc(
      static_cast<std::size_t>(kelvora::weights_ints(g->n)), sizeof(int)));
  kelvora::weights_init(&g->weights, g->block, g->n);
  kelvora::ring(g->adj, g->n, g->n_init);
  // Every ring node weighs 2, even the lone node of a one-node ring (its
  // self-loop) and the two nodes of a two-node ring (one edge, counted from
  // both sides of the ring).
  for (int i = 0; i < g->n_init; ++i) kelvora::weights_add(&g->weights, i, 2);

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

void release(Growth *g) {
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

  Growth g;
  g.block = nullptr;
  g.adj = adj;
  g.n_init = m;
  g.n = n;
  kelvora::unwind_protect(&g, grow, release);
}
