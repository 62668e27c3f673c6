# The generator written out in plain R, one runif(1) per joining node and the
# roulette walk as a first match: the reference that the native code must
# match bit for bit, adjacency and random state alike.
sf_network_ref <- function(n_nodes, n_init) {
  adj <- matrix(0L, n_nodes, n_nodes)
  ring <- cbind(seq_len(n_init), seq_len(n_init) %% n_init + 1L)
  adj[ring] <- 1L
  adj[ring[, 2:1, drop = FALSE]] <- 1L
  degree <- c(rep(2L, n_init), integer(n_nodes - n_init))
  total <- 2L * n_init
  for (j in n_init + seq_len(n_nodes - n_init)) {
    r <- total * runif(1)
    # The first earlier node whose cumulative weight reaches r, and the
    # newest earlier one when none does.
    k <- match(TRUE, cumsum(degree[seq_len(j - 1L)]) >= r, nomatch = j - 1L)
    adj[k, j] <- 1L
    adj[j, k] <- 1L
    degree[k] <- degree[k] + 1L
    degree[j] <- degree[j] + 1L
    total <- total + 2L
  }
  adj
}

# Every kind of generator R offers, bar the user-supplied one. kelvora calls
# unif_rand() the same way whichever it is, so under valgrind the first
# stands for them all (helper-checkers.R).
rng_kinds <- checked_cases(c(
  "Mersenne-Twister", "Wichmann-Hill", "Marsaglia-Multicarry", "Super-Duper",
  "Knuth-TAOCP", "Knuth-TAOCP-2002", "L'Ecuyer-CMRG"))

# Evaluates code, then puts back the generator kinds and .Random.seed, or
# its absence, as they were.
with_rng_restored <- function(code) {
  kinds <- RNGkind()
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) seed <- get(".Random.seed", envir = globalenv())
  on.exit({
    # A state the code left damaged would make RNGkind() itself fail, as it
    # does when a skip unwinds a test midway; it is cleared first.
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
    RNGkind(kinds[1], kinds[2], kinds[3])
    if (had_seed) {
      assign(".Random.seed", seed, envir = globalenv())
    } else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  })
  code
}

# The dense adjacency matrix of a network given in one of the other
# formats, built from its edges alone, so that every format is compared
# with the dense generator's matrix entry by entry.
dense_from <- function(net, n_nodes) {
  edges <- if (inherits(net, "igraph")) {
    igraph::as_edgelist(net, names = FALSE)
  } else if (methods::is(net, "sparseMatrix")) {
    # The stored triangle, as (row, column) pairs counted from 0.
    triplets <- methods::as(net, "TsparseMatrix")
    cbind(triplets@i, triplets@j) + 1L
  } else {
    net
  }
  adj <- matrix(0L, n_nodes, n_nodes)
  adj[edges] <- 1L
  adj[edges[, 2:1, drop = FALSE]] <- 1L
  adj
}

# The edge list that a dense network's edges make, in the order they are
# made: the ring's {i + 1, i}, its closing edge {n_init, 1} unless that is
# {2, 1} again, then {j, k} for each joining node j and the one earlier node
# k it joined.
edges_in_order <- function(adj, n_init) {
  n_init <- as.integer(n_init)
  n_nodes <- nrow(adj)
  ring <- cbind(seq_len(n_init - 1L) + 1L, seq_len(n_init - 1L))
  if (n_init != 2L) ring <- rbind(ring, c(n_init, 1L))
  joined <- n_init + seq_len(n_nodes - n_init)
  older <- vapply(joined, function(j) which(adj[seq_len(j - 1L), j] == 1L),
                  integer(1))
  rbind(ring, cbind(joined, older, deparse.level = 0))
}
