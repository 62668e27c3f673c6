# The path engine's promises: each fit's certificate bounds how far its
# objective is above the optimum, both ways of keeping the gradients reach
# the same optimum, and separate responses do not touch each other's bits.

engine <- function(x, y, omega = NULL, weights = matrix(1, ncol(x), NCOL(y)),
                   lambda = NULL, alpha = 1, intercept = TRUE,
                   standardize = TRUE, thresh = 1e-7, maxit = 1e5,
                   mode = "auto", lower = NULL, upper = NULL) {
  kelvora:::engine_call(x, as.matrix(y), omega, weights, lambda = lambda,
                        nlambda = 20, lambda_min_ratio = 1e-3, alpha = alpha,
                        intercept = intercept, standardize = standardize,
                        thresh = thresh, maxit = maxit, mode = mode,
                        lower = lower, upper = upper)
}

dense_fits <- function(out, p, q) {
  lapply(seq_along(out$lambda), function(i) {
    at <- seq_len(out$start[i + 1L] - out$start[i]) + out$start[i]
    b <- matrix(0, p, q)
    b[out$index[at]] <- out$value[at]
    b
  })
}

# The objective on the solver's scale, in plain R from the data products.
objective <- function(d, B, lambda, omega, weights, alpha) {
  q <- ncol(B)
  Q <- if (is.null(omega)) diag(q) else omega
  w <- ifelse(is.finite(weights), weights, 0)
  smooth <- sum(B * (d$P %*% B %*% Q)) / 2 - sum(d$C * B) + d$null_dev / 2
  smooth + lambda * sum(w * (alpha * abs(B) + (1 - alpha) / 2 * B^2))
}

spd <- function(q, seed) {
  withr::with_seed(seed, {
    a <- matrix(rnorm(q * q), q)
    crossprod(a) / q + diag(q)
  })
}

test_that("each certificate bounds the fit's distance from the optimum", {
  free_and_out <- function(p, q) {
    w <- matrix(1, p, q)
    w[1, ] <- 0
    w[2, ] <- Inf
    w[3, q] <- Inf
    w[4, 1] <- 0
    w
  }
  cases <- list(
    list(name = "one response", n = 40, p = 12, q = 1),
    list(name = "separate responses", n = 50, p = 15, q = 3),
    list(name = "a dense omega", n = 50, p = 15, q = 3, omega = spd(3, 5)),
    list(name = "free and left-out coefficients", n = 40, p = 10, q = 2,
         weights = free_and_out),
    list(name = "omega with free coefficients", n = 40, p = 10, q = 2,
         omega = spd(2, 4), weights = free_and_out),
    list(name = "the elastic net", n = 40, p = 12, q = 2, alpha = 0.3,
         omega = spd(2, 3)),
    list(name = "constant and duplicated columns", n = 30, p = 8, q = 2,
         edit = function(x) {
           x[, 3] <- 2
           x[, 5] <- x[, 4]
           x
         }),
    list(name = "no intercept or scaling", n = 30, p = 8, q = 1,
         intercept = FALSE, standardize = FALSE),
    list(name = "more variables than observations", n = 15, p = 40, q = 2,
         omega = spd(2, 6)),
    list(name = "far more variables than observations", n = 12, p = 90,
         q = 1, weights = function(p, q) replace(matrix(1, p, q), 7, 0)),
    # The certificate must reach zero with coefficients held at a bound.
    list(name = "bounds that bind", n = 40, p = 12, q = 2, lower = -0.2,
         upper = 0.3, omega = spd(2, 7)),
    list(name = "one-sided bounds", n = 40, p = 12, q = 1, lower = 0,
         upper = Inf)
  )
  for (case in cases) {
    d <- path_data(nchar(case$name), case$n, case$p, case$q)
    x <- if (is.null(case$edit)) d$x else case$edit(d$x)
    w <- if (is.null(case$weights)) matrix(1, case$p, case$q) else
      case$weights(case$p, case$q)
    alpha <- case$alpha %||% 1
    intercept <- case$intercept %||% TRUE
    standardize <- case$standardize %||% TRUE
    prod <- kelvora:::data_products(x, as.matrix(d$y), case$omega, intercept,
                                    standardize)
    bound <- function(b) if (!is.null(b)) matrix(b, case$p, case$q)
    lower <- bound(case$lower)
    upper <- bound(case$upper)
    fits <- list()
    objectives <- list()
    gaps <- list()
    for (mode in c("covariance", "residual")) {
      label <- paste(case$name, mode, sep = ", ")
      out <- engine(x, d$y, case$omega, w, alpha = alpha,
                    intercept = intercept, standardize = standardize,
                    mode = mode, lower = lower, upper = upper)
      tight <- engine(x, d$y, case$omega, w, lambda = out$lambda,
                      alpha = alpha, intercept = intercept,
                      standardize = standardize, thresh = 1e-12, mode = mode,
                      lower = lower, upper = upper)
      expect_true(all(out$converged), label = label)
      expect_true(all(out$gap <= 1e-7 * out$null_objective), label = label)
      expect_true(all(tight$converged), label = label)
      b <- dense_fits(out, case$p, case$q)
      best <- dense_fits(tight, case$p, case$q)
      objectives[[mode]] <- numeric(length(b))
      gaps[[mode]] <- out$gap
      for (i in seq_along(b)) {
        f <- objective(prod, b[[i]], out$lambda[i], case$omega, w, alpha)
        objectives[[mode]][i] <- f
        f_best <- objective(prod, best[[i]], out$lambda[i], case$omega, w,
                            alpha)
        # The optimum is no higher than the tight fit, so the fit's excess
        # over the tight fit is at most its own bound.
        expect_lte(f - f_best, out$gap[i] + 1e-13 * out$null_objective,
                   label = sprintf("%s, lambda[%d]", label, i))
      }
      fits[[mode]] <- b
    }
    # Both forms of the gradients reach the same optimum: their objectives
    # lie within their certificates of each other, and where the objective
    # is strictly convex (P positive definite), so that a certified fit is
    # near the one minimiser, their coefficients agree.
    convex <- min(eigen(prod$P, symmetric = TRUE, only.values = TRUE)$values) >
      1e-8
    for (i in seq_along(fits[[1]])) {
      label <- sprintf("%s, lambda[%d] in both modes", case$name, i)
      apart <- abs(objectives[[1]][i] - objectives[[2]][i])
      expect_lte(apart, max(gaps[[1]][i], gaps[[2]][i]) +
                   1e-13 * out$null_objective, label = label)
      if (convex) {
        expect_lt(max(abs(fits[[1]][[i]] - fits[[2]][[i]])), 1e-5,
                  label = label)
      }
    }
  }
})

test_that("a response's fits are the same alone and with the others", {
  d <- path_data(41, 40, 30, 3)
  w <- matrix(c(0, rep(1, 29)), 30, 3)
  w[5, 2] <- Inf
  for (mode in c("covariance", "residual")) {
    all <- engine(d$x, d$y, weights = w, mode = mode)
    for (k in 1:3) {
      alone <- engine(d$x, d$y[, k], weights = w[, k, drop = FALSE],
                      lambda = all$lambda, mode = mode)
      mine <- lapply(dense_fits(all, 30, 3), function(b) b[, k, drop = FALSE])
      expect_identical(dense_fits(alone, 30, 1), mine,
                       label = sprintf("response %d, %s", k, mode))
    }
  }
})

test_that("the stopping rule does not depend on the scale of y", {
  d <- path_data(42, 50, 20)
  fit <- engine(d$x, d$y)
  small <- engine(d$x, d$y * 1e-4, lambda = fit$lambda * 1e-4)
  expect_true(all(small$converged))
  expect_true(all(small$gap <= 1e-7 * small$null_objective))
  for (i in seq_along(fit$lambda)) {
    expect_equal(dense_fits(small, 20, 1)[[i]] * 1e4, dense_fits(fit, 20, 1)[[i]],
                 tolerance = 1e-6, label = sprintf("lambda[%d]", i))
  }
})

test_that("the first penalty is the smallest that leaves the fit at zero", {
  # Unpenalised variables are fitted first; every penalised coefficient
  # must then stay at zero at lambda[1], and the penalty a step below it
  # must let one move.
  d <- path_data(7, 40, 10, 2)
  weights <- matrix(1, 10, 2)
  weights[1:2, ] <- 0
  for (alpha in c(1, 0.5)) {
    out <- engine(d$x, d$y, weights = weights, alpha = alpha)
    first <- dense_fits(out, 10, 2)[[1]]
    expect_true(all(first[-(1:2), ] == 0))
    below <- engine(d$x, d$y, weights = weights, alpha = alpha,
                    lambda = out$lambda[1] * (1 - 1e-9))
    expect_true(any(dense_fits(below, 10, 2)[[1]][-(1:2), ] != 0))
  }
})

test_that("a copy of an active column costs no extra passes", {
  # An exact copy, a scaled one and an affine one: after centring and
  # scaling each is the same column as the original, to within rounding, so
  # the exact fit on the support carries it beside its factor. The fits
  # split the coefficient between the two and keep their sum.
  d <- path_data(23, 60, 80)
  x <- d$x
  base <- engine(x, d$y, mode = "residual")
  copies <- list(exact = x[, 1], scaled = -3 * x[, 1],
                 affine = 2 * x[, 1] + 1)
  for (name in names(copies)) {
    xc <- cbind(x, copies[[name]])
    out <- engine(xc, d$y, lambda = base$lambda, mode = "residual")
    expect_true(all(out$converged), label = name)
    expect_lte(sum(out$passes), 1.1 * sum(base$passes), label = name)
    b <- dense_fits(out, 81, 1)
    b0 <- dense_fits(base, 80, 1)
    # On the solver's scale the copy's coefficient adds to the original's,
    # with its sign when the copy is negated.
    s <- sign(copies[[name]][2] - copies[[name]][1]) *
      sign(x[2, 1] - x[1, 1])
    for (i in seq_along(b)) {
      expect_equal(b[[i]][1] + s * b[[i]][81], b0[[i]][1], tolerance = 1e-6,
                   label = sprintf("%s copy, lambda[%d]", name, i))
      expect_equal(b[[i]][2:80], b0[[i]][2:80], tolerance = 1e-6,
                   label = sprintf("%s copy, lambda[%d], the rest", name, i))
    }
  }
})
