#include "common/exact_fp.h"

#include "network/edges.h"

#include <cstddef>

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R_ext/RS.h>
#include <R_ext/Random.h>
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include "r/poll.h"

#include "kelvora.h"

namespace {

struct Growth {
  kelvora::Tiers tiers;
  int *block;
  int *newer;
  int *older;
  int n_init;
  int n;
  int every;
  bool fetched;  // whether R's random state is held here rather than in R
};

double uniform(void *) { return unif_rand(); }

// R's random state is fetched once before the first draw and stored once
// after the last; between draws nothing else reads or writes it, so the
// draws, and the state left behind, are those of a fetch and a store
// around every draw.  A poll is where that could stop being true: R may
// run an event handler there, or leave by a long jump on an interrupt or a
// time limit.  So the state is stored before the poll and fetched again
// after it, and an interrupted call leaves R the state after the last draw
// made.
void poll(void *data) {
  const Growth *g = static_cast<const Growth *>(data);
  if (g->fetched) PutRNGstate();
  kelvora::poll_r(nullptr);
  if (g->fetched) GetRNGstate();
}

SEXP grow(void *data) {
  Growth *g = static_cast<Growth *>(data);
  kelvora::EdgeDraws draws;
  draws.uniform = uniform;
  draws.poll = poll;
  draws.ctx = g;
  draws.every = g->every;
  kelvora::ring_edges(g->newer, g->older, g->n_init, draws);
  kelvora::tiers_fill_ring(&g->tiers, g->n_init, poll, g);
  // GetRNGstate() may raise an R error, on a damaged .Random.seed; nothing
  // has been drawn then.
  GetRNGstate();
  g->fetched = true;
  kelvora::grow_edges(&g->tiers, g->n_init, g->n, g->newer, g->older, draws);
  PutRNGstate();
  g->fetched = false;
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

SEXP SFGenEdges(SEXP n_init, SEXP n_nodes, SEXP poll_every) {
  const int m = Rf_asInteger(n_init);
  const int n = Rf_asInteger(n_nodes);
  const int every = Rf_asInteger(poll_every);
  // asInteger gives NA_INTEGER, the smallest int, for anything it cannot
  // read, which these bounds refuse too.
  if (n < 1 || n > kelvora::kMaxEdgeNodes) {
    Rf_errorcall(R_NilValue,
                 "`n_nodes` must be from 1 to %d, so that the weights' "
                 "running total 2 n fits a 32-bit integer, not %d",
                 kelvora::kMaxEdgeNodes, n);
  }
  if (m < 1 || m > n) {
    Rf_errorcall(R_NilValue,
                 "`n_init` must be from 1 to `n_nodes` (%d), not %d", n, m);
  }
  if (every < 1) {
    Rf_errorcall(R_NilValue, "`poll_every` must be at least 1, not %d", every);
  }

  const int rows = kelvora::edge_rows(m, n);
  SEXP edges = PROTECT(Rf_allocMatrix(INTSXP, rows, 2));
  Growth g;
  g.block = nullptr;
  g.newer = INTEGER(edges);
  g.older = g.newer + rows;
  g.n_init = m;
  g.n = n;
  g.every = every;
  g.fetched = false;

  if (m == n) {
    // The ring alone: nothing is drawn, so R's random state is neither
    // fetched nor stored, and nothing is allocated that a jump would leave.
    kelvora::EdgeDraws draws;
    draws.poll = poll;
    draws.ctx = &g;
    kelvora::ring_edges(g.newer, g.older, m, draws);
    UNPROTECT(1);
    return edges;
  }

  // Made before the weights, so that its own allocation failing leaves
  // nothing behind.  R_chk_calloc raises R's error rather than returning
  // without memory.
  SEXP cont = PROTECT(R_MakeUnwindCont());
  g.block = static_cast<int *>(R_chk_calloc(
      static_cast<std::size_t>(kelvora::tiers_ints(n)), sizeof(int)));
  kelvora::tiers_init(&g.tiers, g.block, n);
  R_UnwindProtect(grow, &g, release, &g, cont);
  UNPROTECT(2);
  return edges;
}
