# The path engine against the loop a user could write: blasso() on the
# package's own data products, each penalty warm-started from the fit
# before it. Fit for fit, on the solver's scale, the bits and the sweep
# counts must be the same.

# The engine's path as dense p x q solver-scale fits, one per penalty.
path_fits <- function(out, p, q) {
  lapply(seq_along(out$lambda), function(i) {
    at <- seq_len(out$start[i + 1L] - out$start[i]) + out$start[i]
    b <- matrix(0, p, q)
    b[out$index[at]] <- out$value[at]
    b
  })
}

# The same penalties as a loop of blasso() calls over the variables that
# the engine keeps: those not dropped, with a finite weight somewhere. An
# infinite weight on some responses only is an infinite penalty.
blasso_loop <- function(x, y, omega, weights, lambda, intercept, standardize,
                        tol, max_sweeps) {
  d <- kelvora:::data_products(x, y, omega, intercept, standardize)
  p <- ncol(x)
  q <- ncol(y)
  kept <- which(!d$dropped & rowSums(is.finite(weights)) > 0)
  Q <- if (is.null(omega)) diag(q) else omega
  W <- weights[kept, , drop = FALSE]
  b <- matrix(0, length(kept), q)
  fits <- vector("list", length(lambda))
  sweeps <- converged <- numeric(length(lambda))
  for (i in seq_along(lambda)) {
    pen <- lambda[i] * W
    b <- suppressWarnings(blasso(d$P[kept, kept, drop = FALSE],
                                 d$C[kept, , drop = FALSE], Q, pen,
                                 tol = tol, start = b,
                                 max_sweeps = max_sweeps))
    full <- matrix(0, p, q)
    full[kept, ] <- b
    fits[[i]] <- full
    sweeps[i] <- attr(b, "sweeps")
    converged[i] <- attr(b, "converged")
    attributes(b) <- list(dim = dim(b))
  }
  list(fits = fits, sweeps = sweeps, converged = as.logical(converged))
}

test_that("the path is bit for bit a loop of warm-started blasso() calls", {
  spd <- function(q, seed) {
    withr::with_seed(seed, {
      a <- matrix(rnorm(q * q), q)
      crossprod(a) / q + diag(q)
    })
  }
  cases <- list(
    list(name = "one response", n = 40, p = 12, q = 1),
    list(name = "separate responses", n = 50, p = 15, q = 3),
    list(name = "dense omega", n = 50, p = 15, q = 3, omega = spd(3, 5)),
    list(name = "zero and infinite weights", n = 40, p = 10, q = 2,
         weights = function(p, q) {
           w <- matrix(1, p, q)
           w[1, ] <- 0
           w[2, ] <- Inf
           w[3, 2] <- Inf
           w[4, 1] <- 0
           w
         }),
    list(name = "constant and duplicated columns", n = 30, p = 8, q = 2,
         edit = function(x) {
           x[, 3] <- 2
           x[, 5] <- x[, 4]
           x
         }),
    list(name = "no intercept or scaling", n = 30, p = 8, q = 2,
         intercept = FALSE, standardize = FALSE),
    list(name = "more variables than observations", n = 15, p = 40, q = 2,
         omega = spd(2, 6)),
    list(name = "far more variables than observations", n = 12, p = 90,
         q = 1),
    list(name = "a sweep bound that is hit", n = 40, p = 12, q = 2,
         tol = 0, max_sweeps = 3)
  )
  for (case in cases) {
    d <- path_data(nchar(case$name), case$n, case$p, case$q)
    x <- if (is.null(case$edit)) d$x else case$edit(d$x)
    y <- as.matrix(d$y)
    weights <- if (is.null(case$weights)) {
      matrix(1, case$p, case$q)
    } else {
      case$weights(case$p, case$q)
    }
    intercept <- case$intercept %||% TRUE
    standardize <- case$standardize %||% TRUE
    tol <- case$tol %||% 1e-9
    max_sweeps <- case$max_sweeps %||% 1e5
    out <- kelvora:::path_engine(x, y, case$omega, weights, lambda = NULL,
                                 nlambda = 20, lambda_min_ratio = 1e-3,
                                 intercept = intercept,
                                 standardize = standardize, tol = tol,
                                 max_sweeps = max_sweeps)
    loop <- blasso_loop(x, y, case$omega, weights, out$lambda, intercept,
                        standardize, tol, max_sweeps)
    expect_identical(path_fits(out, case$p, case$q), loop$fits,
                     label = case$name)
    expect_identical(out$sweeps, loop$sweeps, label = case$name)
    expect_identical(out$converged, loop$converged, label = case$name)
  }
})

test_that("the first penalty is the smallest that leaves the fit at zero", {
  # Unpenalised variables are fitted first; every penalised coefficient
  # must then stay at zero at lambda[1], and the penalty a step below it
  # must let one move.
  d <- path_data(7, 40, 10, 2)
  y <- as.matrix(d$y)
  weights <- matrix(1, 10, 2)
  weights[1:2, ] <- 0
  out <- kelvora:::path_engine(d$x, y, NULL, weights, lambda = NULL,
                               nlambda = 5, lambda_min_ratio = 0.1,
                               intercept = TRUE, standardize = TRUE,
                               tol = 1e-12, max_sweeps = 1e5)
  first <- path_fits(out, 10, 2)[[1]]
  expect_true(all(first[-(1:2), ] == 0))
  below <- kelvora:::path_engine(d$x, y, NULL, weights,
                                 lambda = out$lambda[1] * (1 - 1e-9),
                                 nlambda = 1, lambda_min_ratio = 0.1,
                                 intercept = TRUE, standardize = TRUE,
                                 tol = 1e-12, max_sweeps = 1e5)
  expect_true(any(path_fits(below, 10, 2)[[1]][-(1:2), ] != 0))
})
