# The path engine against glmnet and against the loop a user would write.
# Single-threaded; calls alternate between the contenders in each round
# and the median over the rounds is reported.  Run from the package root:
#   R CMD INSTALL --clean --library=/tmp/benchlib .
#   R_LIBS=/tmp/benchlib Rscript bench/engine.R
# It needs glmnet; about four minutes on this machine.
#
# Accuracy is matched, not tolerances: glmnet (standardize and intercept
# TRUE) gets the loosest thresh from 1e-7 down that leaves its objective
#   RSS / (2 n) + lambda * sum_j s_j |beta_j|
# (s_j the standard deviation with divisor n, glmnet's scale) no worse
# than ours at every penalty both paths fit, and both objectives' largest
# excess over the smaller of the two is printed.
library(kelvora)
if (!requireNamespace("glmnet", quietly = TRUE)) {
  stop("the glmnet package is needed", call. = FALSE)
}
if (requireNamespace("future", quietly = TRUE)) future::plan("sequential")

make_data <- function(n, p, q, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  b <- matrix(rnorm(p * q) * (runif(p * q) < 0.05), p, q)
  y <- x %*% b + matrix(rnorm(n * q), n, q)
  list(x = x, y = y)
}

elapsed <- function(expr) {
  gc()
  system.time(expr)[["elapsed"]]
}

sd_n <- function(x) sqrt(colMeans(sweep(x, 2L, colMeans(x))^2))

# The objective of one response's fits, one per penalty.
objective <- function(x, y, beta, a0, lambda) {
  s <- sd_n(x)
  vapply(seq_along(lambda), function(i) {
    r <- y - a0[i] - drop(x %*% beta[, i])
    sum(r^2) / (2 * length(y)) + lambda[i] * sum(s * abs(beta[, i]))
  }, 0)
}

ours_objective <- function(fit, d, k) {
  b <- coef(fit)
  if (is.list(b)) b <- b[[k]]
  b <- as.matrix(b)
  objective(d$x, d$y[, k], b[-1, , drop = FALSE], b[1, ], fit$lambda)
}

their_objective <- function(g, d, k, lambda) {
  b <- as.matrix(coef(g, s = lambda, exact = FALSE))
  objective(d$x, d$y[, k], b[-1, , drop = FALSE], b[1, ], lambda)
}

glmnet_fits <- function(d, lambda, thresh) {
  lapply(seq_len(ncol(d$y)), function(k) {
    glmnet::glmnet(d$x, d$y[, k], lambda = lambda, thresh = thresh,
                   maxit = 1e7)
  })
}

# The loosest thresh at which glmnet is no worse than us anywhere.
matched_thresh <- function(d, fit) {
  for (thresh in 10^-(7:16)) {
    gs <- glmnet_fits(d, fit$lambda, thresh)
    worse <- vapply(seq_along(gs), function(k) {
      max(their_objective(gs[[k]], d, k, fit$lambda) -
            ours_objective(fit, d, k))
    }, 0)
    if (all(worse <= 0)) return(list(thresh = thresh, fits = gs))
  }
  list(thresh = 1e-16, fits = gs)
}

excess <- function(d, fit, gs) {
  ours <- theirs <- NULL
  for (k in seq_along(gs)) {
    a <- ours_objective(fit, d, k)
    b <- their_objective(gs[[k]], d, k, fit$lambda)
    ours <- c(ours, a - pmin(a, b))
    theirs <- c(theirs, b - pmin(a, b))
  }
  c(ours = max(ours), theirs = max(theirs))
}

rows <- list()
add_row <- function(case, ours, peer, peer_name, note = "",
                    default_s = NA) {
  rows[[length(rows) + 1L]] <<- data.frame(
    case = case, kelvora_s = ours, peer = peer_name, peer_s = peer,
    ratio = ours / peer, peer_default_s = default_s, note = note)
}

# glmnet on our penalties, so that both fit the same path.
versus_glmnet <- function(case, n, p, q, rounds) {
  d <- make_data(n, p, q)
  y <- if (q == 1L) drop(d$y) else d$y
  fit <- blasso_path(d$x, y)
  m <- matched_thresh(d, fit)
  gap <- excess(d, fit, m$fits)
  ours <- theirs <- loose <- double(rounds)
  for (r in seq_len(rounds)) {
    ours[r] <- elapsed(blasso_path(d$x, y))
    theirs[r] <- elapsed(glmnet_fits(d, fit$lambda, m$thresh))
    loose[r] <- elapsed(glmnet_fits(d, fit$lambda, 1e-7))
  }
  add_row(case, median(ours), median(theirs), "glmnet",
          sprintf("%d lambda; thresh %g; objective excess ours %.1e, theirs %.1e",
                  length(fit$lambda), m$thresh, gap[["ours"]],
                  gap[["theirs"]]), default_s = median(loose))
  invisible(median(ours))
}

versus_glmnet("n=500 p=1000 q=1", 500, 1000, 1, 5)
identity_s <- versus_glmnet("n=500 p=200 q=10 Q=I", 500, 200, 10, 5)

# A dense Omega, and the same path as a loop of blasso() calls on the
# package's own P and C, warm-started, with the same bits.
d <- make_data(500, 200, 10)
set.seed(2)
a <- matrix(rnorm(100), 10)
omega <- crossprod(a) / 10 + diag(10)
fit <- blasso_path(d$x, d$y, omega = omega)
dp <- kelvora:::data_products(d$x, d$y, omega)
loop <- function() {
  b <- NULL
  for (l in fit$lambda) {
    b <- blasso(dp$P, dp$C, omega, l, start = b)
    attributes(b) <- list(dim = dim(b))
  }
  b
}
last <- length(fit$lambda)
at <- seq_len(fit$sparse$start[last + 1L] - fit$sparse$start[last]) +
  fit$sparse$start[last]
final <- matrix(0, 200, 10)
final[fit$sparse$index[at]] <- fit$sparse$scaled[at]
same <- identical(loop(), final)
# The loop as it ran before blasso() was served by the engine: the .C
# entry, which copies P in and out and scans it at every call.
loop_c <- function() {
  b <- double(200 * 10)
  P <- as.double(dp$P)
  C <- as.double(dp$C)
  Q <- as.double(omega)
  for (l in fit$lambda) {
    b <- .C("blasso", P, C, Q, 200L, 10L, rep(l, 2000), 1e-7, 1L,
            coef = b, 1L, PACKAGE = "kelvora")$coef
  }
  matrix(b, 200, 10)
}
same_c <- identical(loop_c(), final)
ours <- looped <- looped_c <- double(3)
for (r in 1:3) {
  ours[r] <- elapsed(blasso_path(d$x, d$y, omega = omega))
  looped[r] <- elapsed(loop())
  looped_c[r] <- elapsed(loop_c())
}
add_row("n=500 p=200 q=10 dense omega", median(ours), identity_s,
        "Q=I path")
add_row("the same as a blasso() loop", median(ours), median(looped),
        "loop", sprintf("%d lambda; same bits: %s", last, same))
add_row("the same as a .C loop", median(ours), median(looped_c),
        ".C loop", sprintf("same bits: %s", same_c))

out <- do.call(rbind, rows)
out$ratio <- signif(out$ratio, 3)
print(out, right = FALSE, row.names = FALSE)
