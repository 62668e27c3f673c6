#include "common/exact_fp.h"

#include "network/edges.h"

#include <climits>
#include <cstddef>
#include <cstring>

#define R_NO_REMAP
#define STRICT_R_HEADERS
#include <R_ext/RS.h>
#include <R_ext/Random.h>
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include "r/poll.h"
#include "r/unwind.h"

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

SEXP grow(Growth *g) {
  // R_chk_calloc raises R's error rather than returning without memory.
  g->block = static_cast<int *>(R_chk_calloc(
      static_cast<std::size_t>(kelvora::tiers_ints(g->n)), sizeof(int)));
  kelvora::tiers_init(&g->tiers, g->block, g->n);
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

void release(Growth *g) {
  R_chk_free(g->block);
  g->block = nullptr;
}

// Checks the sizes as the R face has, and returns the edge list's rows.
int checked_rows(int m, int n, int every) {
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
  return kelvora::edge_rows(m, n);
}

// Writes the edge list into newer and older: the ring's, then
// the draws, polling after every `every` of them.
void draw_edges(int m, int n, int every, int *newer, int *older) {
  Growth g;
  g.block = nullptr;
  g.newer = newer;
  g.older = older;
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
    return;
  }

  kelvora::unwind_protect(&g, grow, release);
}

// Entries of the dense matrix written between two polls: a few
// milliseconds of stores.
constexpr std::size_t kZeroBlock = std::size_t(1) << 22;

}  // namespace

SEXP SFGenEdges(SEXP n_init, SEXP n_nodes, SEXP poll_every) {
  const int m = Rf_asInteger(n_init);
  const int n = Rf_asInteger(n_nodes);
  const int every = Rf_asInteger(poll_every);
  const int rows = checked_rows(m, n, every);
  SEXP edges = PROTECT(Rf_allocMatrix(INTSXP, rows, 2));
  draw_edges(m, n, every, INTEGER(edges), INTEGER(edges) + rows);
  UNPROTECT(1);
  return edges;
}

SEXP SFGenMatrix(SEXP n_init, SEXP n_nodes, SEXP poll_every) {
  const int m = Rf_asInteger(n_init);
  const int n = Rf_asInteger(n_nodes);
  const int every = Rf_asInteger(poll_every);
  const int rows = checked_rows(m, n, every);
  if (static_cast<long long>(n) * n > INT_MAX) {
    Rf_errorcall(R_NilValue,
                 "`n_nodes` must be at most 46340, so that the adjacency "
                 "matrix has at most 2147483647 entries, not %d",
                 n);
  }
  // The result is the one n x n block: zeroed here, polled, before anything
  // is drawn, so that a stop while zeroing leaves R's random state alone.
  SEXP adj = PROTECT(Rf_allocMatrix(INTSXP, n, n));
  int *cell = INTEGER(adj);
  const std::size_t size = static_cast<std::size_t>(n) * n;
  for (std::size_t at = 0; at < size; at += kZeroBlock) {
    const std::size_t len = size - at < kZeroBlock ? size - at : kZeroBlock;
    std::memset(cell + at, 0, len * sizeof(int));
    kelvora::poll_r(nullptr);
  }
  SEXP edges = PROTECT(Rf_allocVector(INTSXP, 2 * static_cast<R_xlen_t>(rows)));
  int *newer = INTEGER(edges), *older = newer + rows;
  draw_edges(m, n, every, newer, older);
  // adj[edges] <- 1L; adj[edges[, 2:1]] <- 1L, as the help page puts it.
  for (int r = 0; r < rows; ++r) {
    const std::size_t a = static_cast<std::size_t>(newer[r] - 1);
    const std::size_t b = static_cast<std::size_t>(older[r] - 1);
    cell[a + b * n] = 1;
    cell[b + a * n] = 1;
  }
  UNPROTECT(2);
  return adj;
}

// kelvora_edge_vector(edges)
//   edges: an integer m x 2 edge list, as SFGenEdges returns it.
//
// The edges as one double vector, c(edges[1, ], edges[2, ], ...), the form
// igraph's constructor takes: built in one polled pass, so that everything
// before the hand-over to igraph can be interrupted, and as doubles, which
// igraph would otherwise copy the integers into.
SEXP kelvora_edge_vector(SEXP edges) {
  const R_xlen_t m = Rf_nrows(edges);
  const int *from = INTEGER(edges);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 2 * m));
  double *v = REAL(out);
  kelvora::Pacer pace;
  pace.poll = kelvora::r_poll();
  pace.poll.every = kelvora::kPollWork / 64;
  for (R_xlen_t r = 0; r < m; ++r) {
    v[2 * r] = from[r];
    v[2 * r + 1] = from[r + m];
    pace.charge(1);
  }
  UNPROTECT(1);
  return out;
}
