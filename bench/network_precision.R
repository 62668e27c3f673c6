# Times sf_precision() where it factors its matrix (unit_diagonal =
# "covariance", sigma = TRUE) at growing sizes, against R's own dense route
# to the same numbers (solve(), then cov2cor's rescaling) where that is
# affordable, and sf_network(format = "igraph") against the edge list it is
# built from.  Run from the package root after installing kelvora (needs
# Matrix for the sparse rows, igraph for the graph rows):
#   Rscript bench/network_precision.R
library(kelvora)

# Alternating rounds, medians of elapsed time, GC included.
time_medians <- function(exprs, rounds = 5L) {
  times <- matrix(NA_real_, rounds, length(exprs),
                  dimnames = list(NULL, names(exprs)))
  for (round in seq_len(rounds)) {
    for (name in names(exprs)) {
      set.seed(round)
      times[round, name] <- system.time(eval(exprs[[name]]))[["elapsed"]]
    }
  }
  apply(times, 2L, stats::median)
}

cat("sf_precision(n, signed = TRUE, ...), seconds (median of 5)\n")
for (n in c(1000, 3000, 10000)) {
  exprs <- list(
    covariance = quote(sf_precision(n, signed = TRUE,
                                    unit_diagonal = "covariance")),
    sigma = quote(sf_precision(n, signed = TRUE, sigma = TRUE)),
    covariance_sparse = quote(sf_precision(n, signed = TRUE,
                                           unit_diagonal = "covariance",
                                           format = "sparse"))
  )
  if (n <= 3000) {
    exprs$dense_solve <- quote({
      o <- sf_precision(n, signed = TRUE)
      d <- sqrt(diag(solve(o)))
      o * tcrossprod(d)
    })
  }
  t <- time_medians(exprs)
  cat(sprintf("  n = %5d: %s\n", n,
              paste(sprintf("%s %.3f", names(t), t), collapse = ", ")))
}
for (n in c(1e5, 1e6)) {
  t <- time_medians(list(covariance_sparse = quote(sf_precision(
    n, signed = TRUE, unit_diagonal = "covariance", format = "sparse"))))
  cat(sprintf("  n = %7d: covariance_sparse %.3f\n", n, t))
}

if (requireNamespace("igraph", quietly = TRUE)) {
  cat("\nsf_network(n, format = ...), seconds (median of 5)\n")
  for (n in c(1e6, 1e7)) {
    t <- time_medians(list(
      edges = quote(sf_network(n, format = "edges")),
      igraph = quote(sf_network(n, format = "igraph"))))
    cat(sprintf("  n = %8d: %s; igraph's share per 10^6 edges %.3f\n", n,
                paste(sprintf("%s %.3f", names(t), t), collapse = ", "),
                (t[["igraph"]] - t[["edges"]]) / (n / 1e6)))
  }
}
