# Regression data with a sparse truth, fixed by its seed: columns with
# different means and spreads, so that centring and scaling matter, and
# responses with a non-zero mean, so that intercepts do.
path_data <- function(seed, n, p, q = 1L) {
  withr::with_seed(seed, {
    x <- matrix(rnorm(n * p), n, p) + rep(runif(p, -1, 1), each = n)
    x <- x * rep(runif(p, 0.5, 3), each = n)
    b <- matrix(rnorm(p * q) * (runif(p * q) < 0.3), p, q)
    y <- x %*% b + matrix(rnorm(n * q), n, q) + 2
    list(x = x, y = if (q == 1L) drop(y) else y)
  })
}

`%||%` <- function(a, b) if (is.null(a)) b else a
