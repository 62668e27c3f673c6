#' Simulate a scale-free network by preferential attachment
#'
#' Grows an undirected network on \code{n_nodes} nodes from a ring of
#' \code{n_init} nodes: every further node joins one existing node, chosen
#' with probability proportional to that node's weight, and then both weigh
#' one more. The ring nodes start with weight 2 each, and every other node
#' with weight 1 when it joins, so a node's weight is its degree, a self-loop
#' counting twice; only in a two-node ring, whose single edge stands for both
#' sides of the ring, do the two ring nodes weigh one more than their
#' degree. The network comes as a dense adjacency matrix, an edge list, a
#' sparse matrix or an igraph graph.
#'
#' Nodes are numbered \code{1, ..., n_nodes}; nodes \code{1, ...,
#' n_init} form the ring, with edges \eqn{\{i, i+1\}}{{i, i+1}} and
#' \eqn{\{n_{init}, 1\}}{{n_init, 1}}. A one-node ring is a self-loop on
#' node 1 and a two-node ring a single edge. Node
#' \eqn{j > n_{init}}{j > n_init} then draws \eqn{u} with
#' \code{\link{runif}()}'s generator, forms \eqn{r = T u} with \eqn{T} the
#' total weight of nodes \eqn{1, \ldots, j-1}{1, ..., j-1}, and joins the
#' first node whose cumulative weight reaches \eqn{r}.
#'
#' @section Formats:
#' All four formats hold the same network, drawn from the same uniform
#' numbers: with the same seed and generator kind, each gives the network
#' that \code{"matrix"} gives and leaves \code{.Random.seed} where
#' \code{"matrix"} leaves it.
#' \describe{
#'   \item{\code{"matrix"}}{The dense symmetric integer adjacency matrix,
#'     with 1 where two nodes are joined and 0 elsewhere. Its
#'     \code{n_nodes^2} entries limit it to 46340 nodes and make it slow
#'     past a few thousand.}
#'   \item{\code{"edges"}}{A two-column integer matrix, one row for each
#'     edge: row \code{r} joins nodes \code{edges[r, 1]} and
#'     \code{edges[r, 2]}, with \code{edges[r, 1] >= edges[r, 2]}. The
#'     edges come in the order they are made: the ring's first,
#'     \code{c(i + 1, i)} for \code{i = 1, ..., n_init - 1} and then the
#'     closing \code{c(n_init, 1)}; then one row \code{c(j, k)} for every
#'     node \code{j} that joins, in the order they join, \code{k} being the
#'     node it joined, so row \code{j} (\code{j > n_init}) is node
#'     \code{j}'s, when \code{n_init} is not 2. The dense matrix is
#'     \code{adj[edges] <- 1L; adj[edges[, 2:1]] <- 1L} on a zero matrix,
#'     and \code{tabulate(edges, n_nodes)} is \code{rowSums(adj)} but for a
#'     self-loop, which it counts twice.}
#'   \item{\code{"sparse"}}{A symmetric pattern matrix from the Matrix
#'     package, of class \code{"nsCMatrix"}, built straight from the edge
#'     list without sorting: it stores the upper triangle, the entries
#'     \code{[edges[r, 2], edges[r, 1]]}, column by column, which is the
#'     order of the rows but for the closing edge of the ring, stored first
#'     in its column. \code{as.matrix()} of it is \code{adj == 1}.}
#'   \item{\code{"igraph"}}{An undirected graph of the igraph package with
#'     \code{n_nodes} vertices and one edge for each row of \code{"edges"},
#'     in the same order: edge \code{r} of the graph is row \code{r}.}
#' }
#' Each format shows the small rings as the dense matrix does. A one-node
#' ring is a self-loop on node 1: the row \code{c(1, 1)}, the diagonal entry
#' \code{[1, 1]}, one loop edge of the graph (which
#' \code{igraph::degree()} counts twice, as the weights do, and
#' \code{rowSums(adj)} once). A two-node ring is the one edge
#' \eqn{\{1, 2\}}{{1, 2}}: one row, one pair of entries, one edge of the
#' graph. So \code{"edges"} has \code{n_nodes} rows, and \code{n_nodes - 1}
#' when \code{n_init == 2}.
#'
#' Only \code{"matrix"} has a cost that grows with \code{n_nodes^2}: it is
#' the edge list below, written into its zeroed \code{n_nodes^2} result.
#' The other formats are drawn in memory that grows
#' with \code{n_nodes}: the result's \code{2 * n_nodes} integers, and about
#' \code{1.07 * n_nodes} integers of working weights released before the
#' call returns. A million nodes take about 0.1 seconds and ten million
#' about 1.3 seconds as \code{"edges"} (\code{bench/README.md} in the
#' sources has the figures); \code{"sparse"} adds little, while
#' \code{"igraph"} adds the time igraph takes to build a graph. They take
#' up to 1073741823 (\eqn{2^{30} - 1}) nodes, the most for which the
#' running total of the weights, \code{2 * n_nodes} at the end, fits a
#' 32-bit integer; a larger \code{n_nodes} is refused before anything is
#' allocated or drawn.
#'
#' @section Comparing with igraph:
#' \code{igraph::sample_pa(n, m = 1, directed = FALSE)} with its default
#' \code{zero.appeal = 1} draws another model: a node attracts new edges in
#' proportion to its degree plus 1, so that leaves attract more than here.
#' Its share of nodes of degree 1 is about 0.60 (3/5 in the limit),
#' against 2/3 here, and its largest degree grows like
#' \eqn{n^{1/3}}{n^(1/3)} in the limit, and more slowly still at the sizes
#' one draws (an exponent near 0.3 fitted over \eqn{10^4}{10^4} to
#' \eqn{10^6}{10^6} nodes), against \eqn{n^{1/2}}{n^(1/2)} here: its hubs
#' are far smaller. Only \code{zero.appeal = 0} follows the
#' same degree law, \eqn{P(k) = 4 / (k (k + 1) (k + 2))}, though not the same
#' networks, since igraph grows from one node and draws its own numbers. A
#' comparison of the two should use it.
#'
#' @section Reproducibility:
#' The network depends on R's random-number state and nothing else: after
#' \code{set.seed()} the same call returns the same network, bit for bit, on
#' every platform and with any compiler flags, and leaves
#' \code{.Random.seed} where the same number of \code{runif(1)} calls would
#' have left it. Exactly \code{n_nodes - n_init} uniform numbers are drawn,
#' one per node that joins, in node order. With \code{n_init == n_nodes}
#' nothing is drawn: only the ring is returned, and R's random state is
#' neither read nor written (a session without \code{.Random.seed} still has
#' none afterwards).
#'
#' The one floating-point step, the product \eqn{T u}, is rounded to double
#' on its own; the weights and their cumulative sums are integers, compared
#' with it exactly, so no compiler or processor can change the node chosen.
#'
#' R's own generators never return 0 or 1. A user-supplied generator
#' (\code{RNGkind("user-supplied")}) that returns 0 or less makes the joining
#' node pick node 1; one that returns \code{NaN}, or a value large enough
#' that no cumulative weight reaches \eqn{r}, makes it pick node
#' \eqn{j-1}{j-1}, the newest node present. Either way it joins an earlier
#' node.
#'
#' @section Parallel workers:
#' To draw independent networks in parallel that are reproducible as a set,
#' use R's parallel streams: set \code{RNGkind("L'Ecuyer-CMRG")} and a seed
#' in the parent, then let every worker start from its own stream, with
#' \code{parallel::mclapply(..., mc.set.seed = TRUE)} (forked workers, not on
#' Windows) or \code{parallel::clusterSetRNGStream()} on a cluster:
#' \preformatted{
#' RNGkind("L'Ecuyer-CMRG")
#' set.seed(2024)
#' nets <- parallel::mclapply(1:4, function(i) sf_network(500),
#'                            mc.cores = 2, mc.set.seed = TRUE,
#'                            mc.preschedule = FALSE)
#'
#' cl <- parallel::makeCluster(2)
#' parallel::clusterSetRNGStream(cl, iseed = 2024)
#' parallel::clusterEvalQ(cl, library(kelvora))
#' nets <- parallel::parLapply(cl, 1:4, function(i) sf_network(500))
#' parallel::stopCluster(cl)
#' }
#' Running the same code again gives the same list. With
#' \code{mc.preschedule = FALSE} job \eqn{i} draws from stream \eqn{i}
#' (\code{parallel::nextRNGStream()} applied \eqn{i} times to the parent's
#' \code{.Random.seed}), whatever the number of cores from 2 up; with
#' prescheduling each worker has one stream and its jobs follow each other
#' on it, so the list depends on \code{mc.cores}. With \code{mc.cores = 1}
#' \code{mclapply()} forks nothing: the jobs run one after another in the
#' parent, on the parent's own stream, so they give other networks than with
#' more cores and advance the parent's \code{.Random.seed}. A cluster's
#' workers each keep the one stream they were given, so there the list is
#' reproducible for the same number of workers.
#' The generator itself holds no state, so calls in different processes do
#' not interact.
#'
#' @section Interrupts and memory:
#' \code{"matrix"} allocates its \code{n_nodes^2} result once, in R's
#' memory, and no copy of it is made: 1.6 GB and about 2 seconds at 20000
#' nodes, 8.6 GB and some 25 seconds at the largest, 46340, nearly all of
#' it the system's work of handing the process that much memory. It zeroes the result, a few
#' milliseconds at a time, before it draws anything, and polls for
#' interrupts and \code{\link{setTimeLimit}()} in between, so a call stopped
#' there has drawn nothing and leaves \code{.Random.seed} alone. Its draws
#' then poll as those of the other formats do.
#'
#' Every format polls after every 8192 draws (a few milliseconds) and
#' every few million nodes of a long ring, so an interrupt or a time limit
#' stops even the largest network within a fraction of a second. An
#' interrupted call returns nothing and releases its working storage. The
#' uniform numbers it drew are not given back: it stops only between draws,
#' and leaves \code{.Random.seed} where that many \code{runif(1)} calls
#' would have left it (a multiple of 8192, or none if it stopped in the
#' ring). Its network is lost, and the next call draws on from there, so it
#' does not reproduce the interrupted one; \code{set.seed()} again to do so.
#'
#' @section Errors:
#' Arguments are checked before anything is drawn. A bad argument stops with
#' a message naming it and what was given, such as
#' \preformatted{Error: `n_init` must be a single whole number from 1 to `n_nodes` (10), not 20}
#' Only plain numbers are accepted: a classed number such as a
#' \code{Date}, a \code{difftime} or a factor is refused with its class
#' named. \code{"sparse"} and \code{"igraph"} stop, before drawing, when
#' their package is not installed. An error that R raises while drawing,
#' for example on a damaged \code{.Random.seed}, reaches the caller as R's
#' own error; the call then returns nothing and holds no memory.
#'
#' @param n_nodes Single whole number: the number of nodes, from 1 to 46340
#'   for \code{"matrix"} (its \code{n_nodes^2} entries stay within
#'   2147483647, the most that the package's \code{.C} entry
#'   \code{"SFGen"} addresses, which draws the same matrix) and to
#'   1073741823 for the other formats.
#' @param n_init Single whole number from 1 to \code{n_nodes}: the number of
#'   nodes in the starting ring.
#' @param format One of \code{"matrix"} (the default), \code{"edges"},
#'   \code{"sparse"} (needs the Matrix package) or \code{"igraph"} (needs
#'   the igraph package): what the network is returned as. See Formats.
#'
#' @return For \code{"matrix"}, the \code{n_nodes} \eqn{\times}{x}
#'   \code{n_nodes} symmetric integer adjacency matrix, with 1 where two
#'   nodes are joined and 0 elsewhere. It has \code{2 * n_nodes} ones when
#'   \code{n_init >= 3}, \code{2 * n_nodes - 2} when \code{n_init == 2}, and
#'   \code{2 * n_nodes - 1}, one of them the self-loop \code{[1, 1]}, when
#'   \code{n_init == 1}. For \code{"edges"}, the two-column integer matrix
#'   of the edges; for \code{"sparse"}, an \code{"nsCMatrix"}; for
#'   \code{"igraph"}, an undirected \code{"igraph"} graph; see Formats.
#'
#' @examples
#' set.seed(42)
#' adj <- sf_network(200)
#' dim(adj)
#' sum(adj) / 2             # edges: one per node
#' table(rowSums(adj))      # a few hubs, many leaves
#'
#' set.seed(42)
#' identical(sf_network(200), adj)
#'
#' # The same network as an edge list, from the same seed
#' set.seed(42)
#' edges <- sf_network(200, format = "edges")
#' head(edges)
#' from_edges <- matrix(0L, 200, 200)
#' from_edges[edges] <- 1L
#' from_edges[edges[, 2:1]] <- 1L
#' identical(from_edges, adj)
#'
#' # A million nodes, and their degrees against the law 4 / (k (k + 1) (k + 2))
#' big <- sf_network(1e6, format = "edges")
#' degree <- tabulate(big, 1e6)
#' k <- 1:5
#' round(rbind(measured = tabulate(degree, 5) / 1e6,
#'             law = 4 / (k * (k + 1) * (k + 2))), 4)
#'
#' if (requireNamespace("Matrix", quietly = TRUE)) {
#'   set.seed(42)
#'   sp <- sf_network(200, format = "sparse")
#'   identical(as.matrix(sp) * 1L, unname(adj))
#' }
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   set.seed(42)
#'   g <- sf_network(200, format = "igraph")
#'   igraph::ecount(g)
#' }
#'
#' # Independent, reproducible networks in forked workers
#' if (.Platform$OS.type != "windows") {
#'   old <- RNGkind("L'Ecuyer-CMRG")
#'   draw <- function() {
#'     set.seed(7)
#'     parallel::mclapply(1:2, function(i) sf_network(100), mc.cores = 2,
#'                        mc.set.seed = TRUE, mc.preschedule = FALSE)
#'   }
#'   nets <- draw()
#'   print(identical(nets[[1]], nets[[2]]))  # FALSE: a stream per worker
#'   print(identical(draw(), nets))          # TRUE: the same seed again
#'   RNGkind(old[1])
#' }
#'
#' # A bad argument stops before anything is drawn, naming the argument
#' try(sf_network(10, n_init = 20))
#' try(sf_network(1e5))
#' @seealso \code{\link{blasso}()}, and \code{vignette("network-regression",
#'   package = "kelvora")} for a regression on predictors coupled through such
#'   a network.
#' @export
sf_network <- function(n_nodes, n_init = 3L,
                       format = c("matrix", "edges", "sparse", "igraph")) {
  format <- check_choice(format, "format", sf_formats)
  dense <- format == "matrix"
  n_nodes <- check_count(n_nodes, "n_nodes", 1,
                         if (dense) max_nodes else max_edge_nodes,
                         nodes_upper_label(n_nodes, dense))
  n_init <- check_count(n_init, "n_init", 1, n_nodes,
                        sprintf("`n_nodes` (%d)", n_nodes))
  # Before anything is drawn, so that no draw is spent on a result that
  # cannot be made.
  needs <- c(sparse = "Matrix", igraph = "igraph")[format]
  if (!is.na(needs)) load_suggested(needs, format)
  if (dense) {
    # The edge list's draws, written into the one n^2 result R allocates:
    # the bits and the random state of the "SFGen" entry, without .C's
    # copies in and out, and polled.
    return(.Call("SFGenMatrix", n_init, n_nodes, poll_draws,
                 PACKAGE = "kelvora"))
  }
  edges <- .Call("SFGenEdges", n_init, n_nodes, poll_draws,
                 PACKAGE = "kelvora")
  switch(format,
    edges = edges,
    sparse = sparse_from_edges(edges, n_init, n_nodes),
    igraph = graph_from_edges(edges, n_nodes)
  )
}

sf_formats <- c("matrix", "edges", "sparse", "igraph")

# The graph in one call of igraph's constructor, which cannot be
# interrupted; what comes before it, the edges laid end to end as the
# constructor takes them, is polled (src/r/edges_entry.cpp).
graph_from_edges <- function(edges, n_nodes) {
  ends <- .Call("kelvora_edge_vector", edges, PACKAGE = "kelvora")
  igraph::make_graph(ends, n = n_nodes, directed = FALSE)
}

# Loads the package a format needs. Only its absence is the caller's to
# mend by another format; anything else that stops it loading (a time
# limit, an interrupt, a broken installation) reaches the caller as itself.
load_suggested <- function(pkg, format) {
  loaded <- tryCatch(
    suppressPackageStartupMessages(loadNamespace(pkg)),
    packageNotFoundError = function(e) NULL)
  if (is.null(loaded)) {
    abort_arg("format", sprintf(
      'be "matrix" or "edges" while the %s package is not installed, not "%s"',
      pkg, format))
  }
  invisible()
}

# The most nodes whose adjacency matrix the "SFGen" .C entry can address
# with 32-bit offsets, kept for the dense format that draws its matrix:
# 46340^2 <= 2147483647 < 46341^2.
max_nodes <- 46340L
# The most nodes for the other formats: the weights' running total ends at
# 2 n_nodes, which must fit a 32-bit integer.
max_edge_nodes <- 1073741823L
# Draws between two polls for interrupts in the edge-list routine: a few
# milliseconds of work.
poll_draws <- 8192L

# The upper bound of n_nodes as its message names it: for a whole number
# too large for the dense matrix but not for the others, with the way out.
nodes_upper_label <- function(n_nodes, dense) {
  if (!dense) return(format(max_edge_nodes))
  too_many <- is_plain_numbers(n_nodes) && length(n_nodes) == 1L &&
    isTRUE(n_nodes > max_nodes && n_nodes <= max_edge_nodes)
  if (!too_many) return(format(max_nodes))
  sprintf('%d for format = "matrix" (the other formats take up to %d)',
          max_nodes, max_edge_nodes)
}

# The column-compressed upper triangle, with the older node of each edge the
# row and the newer the column.  Every column holds one entry, for the edge
# by which its node joined, except in the ring: column 1 none (unless it is
# a self-loop) and column n_init two, its edges to node 1 and to n_init - 1,
# which the edge list has the other way round.
sparse_from_edges <- function(edges, n_init, n_nodes) {
  rows <- edges[, 2L] - 1L
  starts <- seq.int(0L, n_nodes)
  if (n_init == 2L) {
    starts[-1L] <- starts[-1L] - 1L
  } else if (n_init >= 3L) {
    ring <- 2:n_init
    starts[ring] <- starts[ring] - 1L
    rows[c(n_init - 1L, n_init)] <- rows[c(n_init, n_init - 1L)]
  }
  methods::new("nsCMatrix", i = rows, p = starts,
               Dim = c(n_nodes, n_nodes), uplo = "U")
}
