# Times sparse_precision() against glasso and glassoFast along a 20-point
# path of penalties, at q = 100, 200 and 500, on sample covariances of
# data drawn with a scale-free precision from sf_precision(), and on real
# data: the correlation of the daily log-returns of the 452 stocks in
# huge::stockdata ("stocks"); and measures how far each one's Omega is
# from glasso's at a tight threshold.
#
# Each method is warm-started along the path as its users would: glasso
# through glassopath() (which fits the penalties in increasing order, each
# from the last), glassoFast by a loop passing w.init and wi.init, from the
# largest penalty down, and sparse_precision() given the path itself (from
# the largest down, and once more from the smallest up). The diagonal is
# unpenalised everywhere. Timed calls alternate between the methods in
# each round, in one R process; the median, least and largest of the
# rounds are reported; the references (glasso at thr 1e-6 and 1e-10) are
# timed once. Run from the package root:
#   R CMD INSTALL --clean --library=/tmp/benchlib .
#   R_LIBS=/tmp/benchlib Rscript bench/precision.R
library(kelvora)
for (pkg in c("glasso", "glassoFast", "huge")) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    stop(sprintf("the %s package is needed", pkg), call. = FALSE)
  }
}
# BENCH_ROUNDS rounds at the sizes BENCH_Q ("stocks" for the stock
# returns), the path ending at BENCH_END times the largest penalty (the
# estimates grow denser as it falls).
rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "3"))
sizes <- strsplit(Sys.getenv("BENCH_Q", "100,200,500,stocks"), ",")[[1]]
end <- as.double(Sys.getenv("BENCH_END", "0.1"))

make_problem <- function(size) {
  if (size == "stocks") {
    data(stockdata, package = "huge", envir = environment())
    prices <- stockdata$data
    S <- stats::cor(log(prices[-1, ] / prices[-nrow(prices), ]))
    dimnames(S) <- NULL
  } else {
    q <- as.integer(size)
    set.seed(q)
    omega <- sf_precision(q, signed = TRUE)
    n <- 4L * q
    e <- sample_responses(matrix(0, n, 1), matrix(0, 1, q), omega)
    S <- crossprod(e) / n
  }
  top <- max(abs(S[upper.tri(S)]))
  rho <- exp(seq(log(top), log(top * end), length.out = 20))
  list(S = S, rho = rho)
}

elapsed <- function(expr) {
  gc()
  system.time(expr)[["elapsed"]]
}

# Each returns the path's Omega estimates, largest penalty first.
ours <- function(d, tol = 1e-10, increasing = FALSE) {
  if (increasing) {
    rev(sparse_precision(d$S, rev(d$rho), thresh = tol)$omega)
  } else {
    sparse_precision(d$S, d$rho, thresh = tol)$omega
  }
}
with_glassopath <- function(d, thr = 1e-4) {
  fit <- glasso::glassopath(d$S, d$rho, thr = thr, penalize.diagonal = FALSE,
                            trace = 0)
  # glassopath sorts the penalties increasing.
  lapply(rev(seq_along(d$rho)), function(i) fit$wi[, , i])
}
with_glassofast <- function(d, thr = 1e-4) {
  q <- nrow(d$S)
  w <- wi <- NULL
  out <- vector("list", length(d$rho))
  for (i in seq_along(d$rho)) {
    fit <- if (is.null(w)) {
      glassoFast::glassoFast(d$S, d$rho[i] * (1 - diag(q)), thr = thr)
    } else {
      glassoFast::glassoFast(d$S, d$rho[i] * (1 - diag(q)), thr = thr,
                             start = "warm", w.init = w, wi.init = wi)
    }
    w <- fit$w
    wi <- fit$wi
    out[[i]] <- wi
  }
  out
}

largest_difference <- function(a, b) {
  max(vapply(seq_along(a), function(i) max(abs(a[[i]] - b[[i]])), 0))
}

methods <- list(
  kelvora = function(d) ours(d),
  kelvora_up = function(d) ours(d, increasing = TRUE),
  kelvora_1e_9 = function(d) ours(d, tol = 1e-9),
  kelvora_1e_12 = function(d) ours(d, tol = 1e-12),
  glasso = function(d) with_glassopath(d),
  glassoFast = function(d) with_glassofast(d)
)

results <- list()
accuracy <- list()
for (size in sizes) {
  d <- make_problem(size)
  q <- if (size == "stocks") "stocks" else nrow(d$S)
  times <- matrix(NA_real_, rounds, length(methods),
                  dimnames = list(NULL, names(methods)))
  fits <- list()
  for (r in seq_len(rounds)) {
    for (m in names(methods)) {
      times[r, m] <- elapsed(fits[[m]] <- methods[[m]](d))
    }
  }
  # The references, timed once each.
  t6 <- elapsed(ref6 <- with_glassopath(d, thr = 1e-6))
  t10 <- elapsed(ref10 <- with_glassopath(d, thr = 1e-10))
  gaps <- sparse_precision(d$S, d$rho)$gap
  tight_gaps <- sparse_precision(d$S, d$rho, thresh = 1e-12)$gap
  for (m in names(methods)) {
    results[[length(results) + 1L]] <- data.frame(
      q = q, method = m, median_s = stats::median(times[, m]),
      min_s = min(times[, m]), max_s = max(times[, m]),
      vs_glasso = stats::median(times[, m]) / stats::median(times[, "glasso"]))
    accuracy[[length(accuracy) + 1L]] <- data.frame(
      q = q, method = m,
      to_glasso_1e_10 = largest_difference(fits[[m]], ref10),
      to_glasso_1e_6 = largest_difference(fits[[m]], ref6))
  }
  results[[length(results) + 1L]] <- data.frame(
    q = q, method = c("glasso_1e_6", "glasso_1e_10"), median_s = c(t6, t10),
    min_s = c(t6, t10), max_s = c(t6, t10),
    vs_glasso = c(t6, t10) / stats::median(times[, "glasso"]))
  accuracy[[length(accuracy) + 1L]] <- data.frame(
    q = q, method = "glasso_1e_6",
    to_glasso_1e_10 = largest_difference(ref6, ref10), to_glasso_1e_6 = 0)
  cat(sprintf(paste(
    "q = %s: edges along the path %s; gaps / q at tol 1e-10 up to %.2g,",
    "at 1e-12 up to %.2g\n"), if (size == "stocks") "452 (stocks)" else q,
    paste(range(sparse_precision(d$S, d$rho)$df), collapse = " to "),
    max(gaps) / nrow(d$S), max(tight_gaps) / nrow(d$S)))
}
cat(sprintf("\nSeconds for the 20-point path over %d alternating rounds\n",
            rounds))
print(do.call(rbind, results), row.names = FALSE, digits = 3)
cat("\nLargest |Omega - Omega_glasso| over the path, glasso at thr 1e-10 and 1e-6\n")
print(do.call(rbind, accuracy), row.names = FALSE, digits = 3)
