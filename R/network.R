#' Simulate a scale-free network by preferential attachment
#'
#' Grows an undirected network on \code{n_nodes} nodes from a ring of
#' \code{n_init} nodes: every further node joins one existing node, chosen
#' with probability proportional to that node's weight, and then both weigh
#' one more. The ring nodes start with weight 2 each, and every other node
#' with weight 1 when it joins, so a node's weight is its degree, a self-loop
#' counting twice; only in a two-node ring, whose single edge stands for both
#' sides of the ring, do the two ring nodes weigh one more than their
#' degree.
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
#' @section Reproducibility:
#' The network depends on R's random-number state and nothing else: after
#' \code{set.seed()} the same call returns the same matrix, bit for bit, on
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
#' \code{.Random.seed}), whatever the number of cores; with prescheduling
#' each worker has one stream and its jobs follow each other on it, so the
#' list depends on \code{mc.cores}. A cluster's workers each keep the one
#' stream they were given, so there the list is reproducible for the same
#' number of workers.
#' The generator itself holds no state, so calls in different processes do
#' not interact.
#'
#' @section Interrupts and memory:
#' The native generator does not poll for interrupts or
#' \code{\link{setTimeLimit}()}: its draws and choices of nodes take a few
#' milliseconds even at 46340 nodes. The time of a call goes to the
#' \code{n_nodes^2} result, which R allocates, zeroes and copies in and out
#' of the native code: about 0.3 seconds at 6000 nodes, growing with the
#' square of \code{n_nodes} to seconds at 20000. An interrupt that arrives
#' while the generator runs is acted on as soon as it returns. All memory is
#' allocated by R: the result as an ordinary R matrix, and the generator's
#' table of node weights (\code{2 * n_nodes + 1} integers) by R's checked
#' allocator, released before the call returns, after an error too.
#'
#' @section Errors:
#' Arguments are checked before anything is drawn. A bad argument stops with
#' a message naming it, such as
#' \preformatted{Error: `n_init` must be a single whole number from 1 to `n_nodes`}
#' An error that R raises while drawing, for example on a damaged
#' \code{.Random.seed}, reaches the caller as R's own error; the call then
#' returns nothing and holds no memory.
#'
#' @param n_nodes Single whole number from 1 to 46340: the number of nodes.
#'   An adjacency matrix of \code{n_nodes^2} integers is allocated, so the
#'   bound keeps it within R's 2147483647 entries for \code{.C}.
#' @param n_init Single whole number from 1 to \code{n_nodes}: the number of
#'   nodes in the starting ring.
#'
#' @return The \code{n_nodes} \eqn{\times}{x} \code{n_nodes} symmetric
#'   integer adjacency matrix, with 1 where two nodes are joined and 0
#'   elsewhere. It has \code{2 * n_nodes} ones when \code{n_init >= 3},
#'   \code{2 * n_nodes - 2} when \code{n_init == 2}, and \code{2 * n_nodes -
#'   1}, one of them the self-loop \code{[1, 1]}, when \code{n_init == 1}.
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
#' # Independent, reproducible networks in forked workers
#' if (.Platform$OS.type != "windows") {
#'   old <- RNGkind("L'Ecuyer-CMRG")
#'   set.seed(7)
#'   nets <- parallel::mclapply(1:2, function(i) sf_network(100),
#'                              mc.cores = 2, mc.set.seed = TRUE,
#'                              mc.preschedule = FALSE)
#'   identical(nets[[1]], nets[[2]])
#'   RNGkind(old[1])
#' }
#'
#' # A bad argument stops before anything is drawn, naming the argument
#' try(sf_network(10, n_init = 20))
#' @seealso \code{\link{blasso}()}, and \code{vignette("network-regression",
#'   package = "kelvora")} for a regression on predictors coupled through such
#'   a network.
#' @export
sf_network <- function(n_nodes, n_init = 3L) {
  n_nodes <- check_count(n_nodes, "n_nodes", 1, max_nodes)
  n_init <- check_count(n_init, "n_init", 1, n_nodes, "`n_nodes`")
  # .C copies its arguments once in and once out; the zero matrix is made
  # here as the result's own shape, so that no further copy of the n^2
  # entries is needed to give it its dim.
  .C("SFGen",
    n_init = n_init,
    n_nodes = n_nodes,
    adj = matrix(0L, n_nodes, n_nodes),
    PACKAGE = "kelvora"
  )$adj
}

# The most nodes whose adjacency matrix .C can address with 32-bit offsets:
# 46340^2 <= 2147483647 < 46341^2.
max_nodes <- 46340L
