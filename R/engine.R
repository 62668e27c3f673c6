# The path engine: a decreasing sequence of penalties solved from data x
# and y, each fit warm-started from the one before. Its arguments arrive
# validated and coerced by the caller: x (n x p) and y (n x q) bare double
# matrices, omega NULL or q x q symmetric positive definite, weights p x q
# with Inf for excluded entries, lambda NULL or a decreasing positive double
# vector, start NULL or a p x q matrix on the solver's scale (the
# standardised one) to begin the first penalty from instead of zeros.
# progress, when not NULL, is called with no arguments after each penalty.
#
# It returns a list: lambda (the penalties fitted), the non-zero
# coefficients of every penalty as 1-based linear indices into p x q
# (column-major, increasing within a penalty) with their solver-scale
# values (value) and original-scale values (coef), start (0-based offsets
# of each penalty's run, length L + 1), a0 (q x L intercepts), sweeps,
# converged, dev_ratio (per penalty), null_dev (the null deviance over n)
# and xmean, xscale, ymean, dropped.
#
# INTERIM BODY, to be replaced by the native entry: plain R with the same
# signature and result, a loop of blasso() calls with warm starts. It forms
# the data products with crossprod() and cannot see blasso()'s sweep count,
# so it reports sweeps as NA, every penalty as converged, and honours no
# max_sweeps.
path_engine <- function(x, y, omega, weights, lambda, nlambda,
                        lambda_min_ratio, intercept, standardize, tol,
                        max_sweeps, min_sweeps = 1L, progress = NULL,
                        start = NULL) {
  n <- nrow(x)
  p <- ncol(x)
  q <- ncol(y)
  omega <- if (is.null(omega)) diag(q) else omega
  first <- matrix(x[1L, ], n, p, byrow = TRUE)
  constant <- colSums(x != first) == 0
  dropped <- (constant & (intercept || standardize)) | colSums(x != 0) == 0
  centre <- colSums(x) / n
  xmean <- if (intercept) centre else double(p)
  xscale <- sqrt(colSums(sweep(x, 2L, centre)^2) / n)
  xscale[!standardize | dropped] <- 1
  xt <- sweep(sweep(x, 2L, xmean), 2L, xscale, "/")
  xt[, dropped] <- 0
  ymean <- if (intercept) colSums(y) / n else double(q)
  yt <- sweep(y, 2L, ymean)
  P <- crossprod(xt) / n
  C <- crossprod(xt, yt) %*% omega / n
  null_dev <- sum(omega * crossprod(yt)) / n

  kept <- which(!dropped & rowSums(is.finite(weights)) > 0)
  Pk <- P[kept, kept, drop = FALSE]
  Ck <- C[kept, , drop = FALSE]
  Wk <- weights[kept, , drop = FALSE]
  # blasso() takes finite penalties only; the largest double keeps an
  # excluded coefficient at zero all the same.
  penalties <- function(l) {
    pen <- l * Wk
    pen[!is.finite(Wk)] <- .Machine$double.xmax
    pen
  }
  solve_at <- function(pen, from) {
    if (length(kept) == 0L) return(from)
    blasso(Pk, Ck, omega, pen, tol = tol, min_sweeps = min_sweeps,
           start = from)
  }

  generated <- is.null(lambda)
  if (generated) {
    free <- Wk == 0
    b0 <- matrix(0, length(kept), q)
    if (any(free)) {
      b0 <- solve_at(ifelse(free, 0, .Machine$double.xmax), b0)
    }
    grad <- abs(Ck - Pk %*% b0 %*% omega)
    pen <- Wk > 0 & is.finite(Wk)
    top <- if (any(pen)) max(grad[pen] / Wk[pen]) else 0
    while (any(top * Wk[pen] < grad[pen])) {
      top <- top * (1 + .Machine$double.eps)
    }
    steps <- (seq_len(nlambda) - 1) / (nlambda - 1)
    lambda <- top * exp(log(lambda_min_ratio) * steps)
  }

  B <- if (is.null(start)) matrix(0, length(kept), q) else
    start[kept, , drop = FALSE]
  fits <- list()
  dev <- double(0)
  for (i in seq_along(lambda)) {
    B <- solve_at(penalties(lambda[i]), B)
    fits[[i]] <- B
    dev[i] <- sum(B * (2 * Ck - Pk %*% B %*% omega)) / null_dev
    if (!is.null(progress)) progress()
    if (generated && i >= 5L &&
        (dev[i] - dev[i - 1L] < 1e-5 * dev[i] || dev[i] > 0.999)) {
      break
    }
  }

  L <- length(fits)
  index <- value <- coef <- vector("list", L)
  a0 <- matrix(0, q, L)
  for (i in seq_len(L)) {
    full <- matrix(0, p, q)
    full[kept, ] <- fits[[i]]
    index[[i]] <- which(full != 0)
    value[[i]] <- full[index[[i]]]
    beta <- full / xscale
    coef[[i]] <- beta[index[[i]]]
    a0[, i] <- ymean - colSums(xmean * beta)
  }
  list(lambda = lambda[seq_len(L)], index = unlist(index),
       value = unlist(value), coef = unlist(coef),
       start = c(0L, cumsum(lengths(index))), a0 = a0,
       sweeps = rep(NA_real_, L), converged = rep(TRUE, L),
       dev_ratio = dev, null_dev = null_dev, xmean = xmean,
       xscale = xscale, ymean = ymean, dropped = dropped)
}

# Predictions n x q for one penalty's coefficients: yhat_ik = a0_k + s_ik,
# s_ik = 0; then s_ik = s_ik + newx_ij * beta_jk over the non-zero beta_jk
# of column k, j increasing. index and value are that penalty's 1-based
# linear indices into p x q and original-scale values.
#
# INTERIM BODY, to be replaced by the native entry: the same order in R,
# one lane per observation.
predict_linear <- function(newx, index, value, a0, p, q) {
  s <- matrix(0, nrow(newx), q)
  rows <- (index - 1L) %% p + 1L
  cols <- (index - 1L) %/% p + 1L
  for (t in seq_along(index)) {
    k <- cols[t]
    s[, k] <- s[, k] + newx[, rows[t]] * value[t]
  }
  s + rep(a0, each = nrow(newx))
}
