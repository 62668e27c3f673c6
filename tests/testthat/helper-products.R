# The data products written out in plain R, one rounding per operation in
# the documented order. sum(), mean() and crossprod() accumulate in long
# double or go through BLAS, so every sum here is a Reduce() from 0.
sum_in_order <- function(v) Reduce(`+`, v, 0)

# The matrix of a[j] * b[l]: outer() would go through %*%.
each_product <- function(a, b) {
  matrix(rep(a, length(b)) * rep(b, each = length(a)), length(a), length(b))
}

ref_products <- function(x, y, omega = NULL, intercept = TRUE,
                         standardize = TRUE) {
  n <- nrow(x)
  p <- ncol(x)
  q <- ncol(y)
  xs <- matrix(0, n, p)
  xmean <- xscale <- numeric(p)
  dropped <- logical(p)
  for (j in seq_len(p)) {
    col <- x[, j]
    constant <- all(col == col[1])
    dropped[j] <- all(col == 0) || (constant && (intercept || standardize))
    mean <- sum_in_order(col) / n
    xmean[j] <- if (intercept) mean else 0
    xscale[j] <- 1
    if (standardize && !dropped[j]) {
      d <- col - mean
      xscale[j] <- sqrt(sum_in_order(d * d) / n)
    }
    v <- col
    if (intercept) v <- v - mean
    if (standardize) v <- v / xscale[j]
    if (!dropped[j]) xs[, j] <- v
  }
  ymean <- if (intercept) {
    vapply(seq_len(q), function(m) sum_in_order(y[, m]) / n, 0)
  } else {
    numeric(q)
  }
  ys <- if (intercept) sweep(y, 2, ymean) else y
  # Each entry's sum runs over the observations in order; whole matrices of
  # entries are added at once, as the native code adds lanes.
  P <- sum_in_order(lapply(seq_len(n), function(i) each_product(xs[i, ], xs[i, ]))) / n
  G <- sum_in_order(lapply(seq_len(n), function(i) each_product(xs[i, ], ys[i, ])))
  H <- sum_in_order(lapply(seq_len(n), function(i) each_product(ys[i, ], ys[i, ])))
  if (is.null(omega)) {
    C <- G / n
    null_dev <- sum_in_order(diag(H)) / n
  } else {
    C <- sum_in_order(lapply(seq_len(q), function(m) {
      each_product(G[, m], omega[m, ])
    })) / n
    # Column by column, k outer and m inner.
    null_dev <- sum_in_order(as.vector(omega * H)) / n
  }
  list(P = P, C = C, xmean = xmean, xscale = xscale, ymean = ymean,
       dropped = dropped, null_dev = null_dev, diag = diag(P))
}

# Columns that make rounding show: cancellation, tiny and huge scales,
# constants, zeros (some negative), copies, ties.
awkward_columns <- function(n, kinds, seed) {
  set.seed(seed)
  cols <- lapply(kinds, function(kind) switch(kind,
    normal = rnorm(n),
    offset = 1e8 + 1e-4 * rnorm(n),
    tiny = 1e-160 * rnorm(n),
    huge = 1e160 * rnorm(n),
    constant = rep(0.1, n),
    zero = rep(c(0, -0), length.out = n),
    ties = sample(-2:2, n, replace = TRUE) + 0
  ))
  x <- do.call(cbind, cols)
  dup <- which(kinds == "normal")
  if (length(dup) > 0) x <- cbind(x, x[, dup[1]])
  x
}
