# Times the formats past the dense matrix against igraph's generator of the
# same model, measures the peak memory of a ten-million-node edge list, and
# prints the degree law of a million-node network.  Run from the package
# root after installing kelvora (needs igraph; Matrix for the "sparse" row):
#   Rscript bench/edges.R
library(kelvora)
if (!requireNamespace("igraph", quietly = TRUE)) {
  stop("the igraph package is needed", call. = FALSE)
}
has_matrix <- requireNamespace("Matrix", quietly = TRUE)

# Calls are timed in alternating rounds and the medians taken, so that a
# slow spell of a shared machine falls on every routine alike.  Elapsed
# time, GC included.
time_medians <- function(exprs, rounds = 7L) {
  times <- matrix(NA_real_, rounds, length(exprs),
                  dimnames = list(NULL, names(exprs)))
  for (round in seq_len(rounds)) {
    for (name in names(exprs)) {
      times[round, name] <- system.time(eval(exprs[[name]]))[["elapsed"]]
    }
  }
  apply(times, 2L, stats::median)
}

# igraph's model with zero.appeal = 0 is ours: a node attracts in proportion
# to its degree, and a new node brings one edge.
pa <- function(n, zero_appeal = 0) {
  igraph::sample_pa(n, m = 1, directed = FALSE, zero.appeal = zero_appeal)
}

set.seed(1)
n <- 1e6
exprs <- list(
  edges = quote(sf_network(n, format = "edges")),
  igraph = quote(sf_network(n, format = "igraph")),
  sparse = quote(sf_network(n, format = "sparse")),
  sample_pa = quote(pa(n))
)
if (!has_matrix) exprs$sparse <- NULL
# One untimed call of each loads what it needs.
for (e in exprs) invisible(eval(e))
med <- time_medians(exprs)
cat("n = 1e6, medians of 7 rounds, seconds\n")
print(round(med, 3))
cat(sprintf("sample_pa / edges: %.2f   sample_pa / igraph: %.2f\n",
            med[["sample_pa"]] / med[["edges"]],
            med[["sample_pa"]] / med[["igraph"]]))

# Ten million nodes: time, and the peak resident memory the call adds, from
# the kernel's high-water mark, reset just before the call (Linux).
n <- 1e7
big <- time_medians(list(edges = quote(sf_network(n, format = "edges"))),
                    rounds = 3L)
cat(sprintf("\nn = 1e7 edges, median of 3: %.3f s\n", big[["edges"]]))
status <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}
if (file.exists("/proc/self/clear_refs")) {
  invisible(gc(full = TRUE))
  before <- status("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  edges <- sf_network(n, format = "edges")
  peak <- status("VmHWM") - before
  result <- as.numeric(object.size(edges))
  cat(sprintf(paste0("peak memory added: %.1f MB for a %.1f MB result",
                     " (%.2f x)\n"), peak / 2^20, result / 2^20,
              peak / result))
  rm(edges)
}

# The degree law: the share of nodes of degree k, against its limit.
set.seed(2)
n <- 1e6
degree <- tabulate(sf_network(n, format = "edges"), n)
k <- 1:10
law <- data.frame(k = k, measured = tabulate(degree, 10) / n,
                  law = 4 / (k * (k + 1) * (k + 2)))
law$ratio <- law$measured / law$law
cat("\nDegree law at n = 1e6 (n_init = 3): P(k) against 4 / (k (k + 1) (k + 2))\n")
print(format(law, digits = 4), row.names = FALSE)

# igraph's default, zero.appeal = 1, is another model: the share of degree 1
# and the growth of the largest degree, against ours, medians of 5 networks.
set.seed(3)
sizes <- c(1e4, 1e5, 1e6)
summary_of <- function(draw) {
  rows <- lapply(sizes, function(n) {
    stats <- replicate(5L, {
      d <- draw(n)
      c(p1 = mean(d == 1), max = max(d))
    })
    c(n = n, p1 = stats::median(stats["p1", ]),
      max_degree = stats::median(stats["max", ]))
  })
  out <- as.data.frame(do.call(rbind, rows))
  fit <- stats::lm(log(max_degree) ~ log(n), data = out)
  out$exponent <- unname(stats::coef(fit)[2L])
  out
}
ours <- summary_of(function(n) tabulate(sf_network(n, format = "edges"), n))
default <- summary_of(function(n) igraph::degree(pa(n, zero_appeal = 1)))
zero <- summary_of(function(n) igraph::degree(pa(n, zero_appeal = 0)))
cat("\nShare of degree 1 and largest degree (medians of 5); exponent of the",
    "largest degree's growth, fitted over n\n")
print(format(cbind(model = rep(c("sf_network", "sample_pa default",
                                 "sample_pa zero.appeal = 0"), each = 3),
                   rbind(ours, default, zero)), digits = 3),
      row.names = FALSE)
