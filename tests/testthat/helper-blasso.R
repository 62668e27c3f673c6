# The solver written out in plain R, one rounding per operation in the same
# order as the native code. sum() and cumsum() accumulate in long double, so
# the coordinate sums are taken with Reduce() instead.
ref_blasso <- function(P, C, Q, lambda, tol, min_sweeps, start = NULL,
                       warm = as.integer(!is.null(start))) {
  p <- nrow(C)
  q <- ncol(C)
  lambda <- matrix(as.double(lambda), p, q)
  B <- if (identical(warm, 1L)) matrix(as.double(start), p, q) else
    matrix(0, p, q)
  sweeps <- 0L
  change <- 1 + tol
  while (isTRUE(change > tol) || sweeps < min_sweeps) {
    sweeps <- sweeps + 1L
    change <- 0
    for (j in seq_len(p)) {
      for (k in seq_len(q)) {
        # Row-major walk over B; NaN counts as non-zero, +-0 as zero.
        Bt <- t(B)
        nz <- which(is.na(Bt) | Bt != 0) - 1L
        l <- nz %/% q + 1L
        m <- nz %% q + 1L
        terms <- (Bt[nz + 1L] * P[j, l]) * Q[cbind(m, k)]
        s <- Reduce(`+`, terms, 0)
        t <- Q[k, k] * P[j, j]
        old <- B[j, k]
        u <- (C[j, k] - s) / t + old
        v <- abs(u) - lambda[j, k] / t
        new <- 0
        if (isTRUE(v > 0)) {
          if (u < 0) new <- -v else if (u > 0) new <- v
        }
        B[j, k] <- new
        change <- change + abs(old - new)
      }
    }
  }
  list(coef = B, sweeps = sweeps)
}

# The native entry called directly, past the R function's checks, for the
# inputs the checks rightly refuse.
raw_blasso <- function(P, C, Q, lambda, tol, min_sweeps, start = NULL,
                       warm = as.integer(!is.null(start))) {
  p <- nrow(C)
  q <- ncol(C)
  coef <- if (is.null(start)) double(p * q) else as.double(start)
  out <- .C("blasso", as.double(P), as.double(C), as.double(Q), p, q,
            as.double(rep_len(lambda, p * q)), as.double(tol),
            as.integer(min_sweeps), coef = coef, as.integer(warm),
            NAOK = TRUE,
            PACKAGE = "kelvora")$coef
  matrix(out, p, q)
}

# The coefficients alone, without what blasso() says of its solve.
coef_only <- function(x) {
  attr(x, "sweeps") <- NULL
  attr(x, "converged") <- NULL
  x
}

# Bitwise equality of the coefficients: identical() alone treats -0 and +0
# as equal.
expect_same_bits <- function(object, expected, label = NULL) {
  expect_true(identical(unname(coef_only(object)), unname(coef_only(expected)),
                        num.eq = FALSE),
              label = label)
}

random_spd <- function(n, ridge = 0.1) {
  X <- matrix(rnorm(3 * n * n), 3 * n, n)
  crossprod(X) / (3 * n) + ridge * diag(n)
}

# A Gram-matrix problem with a known sparse truth, fixed by its seed.
random_problem <- function(seed, p, q, coupled = FALSE) {
  withr::with_seed(seed, {
    n <- 4L * p
    X <- matrix(rnorm(n * p), n, p)
    B <- matrix(rnorm(p * q) * (runif(p * q) < 0.4), p, q)
    Y <- X %*% B + matrix(rnorm(n * q, sd = 0.3), n, q)
    Q <- if (coupled) random_spd(q) else diag(q)
    list(P = crossprod(X) / n, C = crossprod(X, Y) %*% Q / n, Q = Q,
         lambda = matrix(runif(p * q, 0, 0.3), p, q),
         start = matrix(rnorm(p * q) * (runif(p * q) < 0.5), p, q))
  })
}
