# Times sf_network() against its floor, a .C call of a do-nothing entry given
# the same arguments, and against igraph's dense route to the same kind of
# network.  Run from the package root after installing kelvora:
#   Rscript bench/generator.R
library(kelvora)
if (!requireNamespace("bench", quietly = TRUE)) {
  stop("the bench package is needed", call. = FALSE)
}
has_igraph <- requireNamespace("igraph", quietly = TRUE)

# The do-nothing entry lives in a shared object of its own, built here, so
# that the package exports nothing for the benchmark's sake.
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- if (length(script) == 1L) dirname(script) else "bench"
build_dir <- tempfile("noop")
dir.create(build_dir)
invisible(file.copy(file.path(bench_dir, "noop.c"), build_dir))
noop_so <- file.path(build_dir, paste0("noop", .Platform$dynlib.ext))
status <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "SHLIB", "-o", shQuote(noop_so),
                    shQuote(file.path(build_dir, "noop.c"))),
                  stdout = FALSE)
if (status != 0L) stop("cannot build bench/noop.c", call. = FALSE)
dyn.load(noop_so)

# The same work as sf_network() around the native call: the zero matrix,
# .C's copies in and out, and taking $adj.
floor_call <- function(n) {
  .C("noop_sfgen", n_init = 3L, n_nodes = n, adj = matrix(0L, n, n),
     PACKAGE = "noop")$adj
}

igraph_dense <- function(n) {
  g <- igraph::sample_pa(n, m = 1, directed = FALSE)
  igraph::as_adjacency_matrix(g, sparse = FALSE)
}

# The timings of this machine drift over seconds, so the calls are timed in
# alternating rounds and the medians taken over all rounds: a slow spell
# then falls on every routine alike.  GC is part of the price of an n^2
# result, so no iteration is dropped for having collected.
time_medians <- function(exprs, rounds = 6L, per_round = 5L) {
  times <- setNames(vector("list", length(exprs)), names(exprs))
  for (round in seq_len(rounds)) {
    marks <- bench::mark(exprs = exprs, check = FALSE, iterations = per_round,
                         memory = FALSE, filter_gc = FALSE)
    for (i in seq_along(exprs)) {
      times[[i]] <- c(times[[i]], as.numeric(marks$time[[i]]))
    }
  }
  vapply(times, stats::median, numeric(1)) * 1000
}

set.seed(1)
rows <- list()
for (n in c(1000L, 3000L, 6000L)) {
  exprs <- list(
    sf_network = bquote(sf_network(.(n))),
    floor = bquote(floor_call(.(n)))
  )
  if (has_igraph) exprs$igraph <- bquote(igraph_dense(.(n)))
  med <- time_medians(exprs)
  rows[[length(rows) + 1L]] <- data.frame(
    n = n,
    sf_network_ms = med[["sf_network"]],
    floor_ms = med[["floor"]],
    igraph_ms = if (has_igraph) med[["igraph"]] else NA_real_,
    sf_over_floor = med[["sf_network"]] / med[["floor"]],
    igraph_over_sf = if (has_igraph) med[["igraph"]] / med[["sf_network"]]
                     else NA_real_
  )
}
table <- do.call(rbind, rows)
cat("Medians in milliseconds over 6 rounds of 5 calls; ratios of medians\n")
print(format(table, digits = 3), row.names = FALSE)
