# The graphical lasso written out in plain R, one rounding per operation in
# the order ?sparse_precision gives: the fit's W, Omega and sweeps must be
# its bits, under R's flags and under -O3 -march=native alike. Only the gap
# takes R's own log and Cholesky here, so it is compared to a tolerance;
# it decides nothing but when to stop.
glasso_in_r <- function(S, rho, tol, W = S, B = 0 * S, max_sweeps = 1e4) {
  q <- nrow(S)
  # The start drawn into the box the penalty makes.
  D <- abs(W - S)
  diag(D) <- diag(W) - diag(S)
  bound <- rho
  diag(bound)[diag(rho) == 0] <- Inf
  bound[is.infinite(rho) | rho == 0] <- Inf
  over <- D > bound
  t <- min(1, (rho / D)[over])
  if (t < 1) {
    off <- row(W) != col(W)
    W[off] <- S[off] + t * (W[off] - S[off])
  }
  diag(W) <- diag(S) + diag(rho)
  d <- sqrt(diag(W))
  inner_tol <- min(sqrt(tol) / 10, tol)
  omega_of <- function() {
    O <- matrix(0, q, q)
    for (j in seq_len(q)) {
      u <- 0
      for (k in seq_len(q)[-j]) if (B[k, j] != 0) u <- u + W[k, j] * B[k, j]
      O[j, j] <- 1 / (W[j, j] - u)
      for (k in seq_len(q)[-j]) {
        if (B[k, j] != 0) O[k, j] <- -(B[k, j] * O[j, j])
      }
    }
    for (j in seq_len(q)) for (k in seq_len(q)) {
      if (j < k) O[j, k] <- O[k, j] <- (O[j, k] + O[k, j]) * 0.5
    }
    O
  }
  gap_of <- function(O) {
    V <- pmin(pmax(W, S - rho), S + rho)
    diag(V) <- diag(W)
    pen <- rho * abs(O)
    sum(S * O) + sum(pen[O != 0]) - 2 * sum(log(diag(chol(O)))) -
      2 * sum(log(diag(chol(V)))) - q
  }
  step <- function(k, j, vk) {
    b <- B[k, j]
    r <- S[k, j] - (vk - W[k, k] * b)
    t <- abs(r) - rho[k, j]
    if (t > 0) (if (r < 0) -t else t) / W[k, k] else 0
  }
  sweeps <- 0
  testing <- FALSE
  nxt <- sqrt(tol)
  quiet <- 0
  last <- 1
  repeat {
    change <- 0
    column_tol <- max(1e-3 * last, inner_tol)
    for (j in seq_len(q)) {
      stop_at <- column_tol * d[j]
      A <- setdiff(which(B[, j] != 0), j)
      v <- double(q)
      first <- TRUE
      repeat {
        if (length(A) > 0) {
          if (first) {
            u <- double(length(A))
            for (l in A) u <- u + W[A, l] * B[l, j]
          } else {
            u <- v[A]
          }
          repeat {
            m <- 0
            for (i in seq_along(A)) {
              k <- A[i]
              nb <- step(k, j, u[i])
              if (nb != B[k, j]) {
                e <- nb - B[k, j]
                u <- u + W[A, k] * e
                B[k, j] <- nb
                m <- max(m, abs(e) * d[k])
              }
            }
            if (m <= stop_at) break
          }
          v <- double(q)
          for (k in A) if (B[k, j] != 0) v <- v + W[, k] * B[k, j]
          v[A] <- u
        }
        first <- FALSE
        m <- 0
        for (k in seq_len(q)[-j]) {
          if (B[k, j] != 0) next
          nb <- step(k, j, v[k])
          if (nb != B[k, j]) {
            e <- nb - B[k, j]
            v <- v + W[, k] * e
            B[k, j] <- nb
            m <- max(m, abs(e) * d[k])
          }
        }
        A <- setdiff(which(B[, j] != 0), j)
        if (m <= stop_at) break
      }
      for (k in seq_len(q)[-j]) {
        change <- max(change, (abs(v[k] - W[k, j]) * (1 / d[k])) * (1 / d[j]))
        W[k, j] <- W[j, k] <- v[k]
      }
    }
    sweeps <- sweeps + 1
    last <- change
    if (change <= nxt || (testing && quiet >= 4)) {
      testing <- TRUE
      quiet <- 0
      gap <- gap_of(omega_of())
      if (abs(gap) <= tol * q || change == 0) break
      nxt <- if (gap > tol * q) change * sqrt((tol * q) / gap) else Inf
    } else if (testing) {
      quiet <- quiet + 1
    }
    if (sweeps >= max_sweeps) break
  }
  O <- omega_of()
  list(omega = O, w = W, B = B, sweeps = sweeps, gap = gap_of(O))
}

test_that("a path's fits are the plain transcription's bits", {
  fx <- precision_fixture(q = 9, n = 60, seed = 7)
  rho <- c(0.3, 0.1, 0.02)
  fit <- sparse_precision(fx$S, rho, thresh = 1e-10)
  W <- fx$S
  B <- 0 * fx$S
  for (i in seq_along(rho)) {
    R <- matrix(rho[i], 9, 9)
    diag(R) <- 0
    ref <- glasso_in_r(fx$S, R, 1e-10, W, B)
    label <- sprintf("rho = %g", rho[i])
    expect_identical(fit$omega[[i]], ref$omega, label = label)
    expect_identical(fit$w[[i]], ref$w, label = label)
    expect_identical(fit$sweeps[i], ref$sweeps, label = label)
    expect_equal(fit$gap[i], ref$gap, tolerance = 1e-6, label = label)
    W <- ref$w
    B <- ref$B
  }
})

test_that("the precision matrix, its inverse and the responses keep their bits", {
  # Fingerprints of results taken under R's default flags: any build that
  # rounds differently changes them. The sum is the package's own, left to
  # right, not R's long double one.
  fingerprint <- function(x) {
    kelvora:::sum_left(as.double(x) * (seq_along(x) %% 1009))
  }
  with_rng_restored({
    set.seed(2024)
    both <- sf_precision(40, signed = TRUE, unit_diagonal = "covariance",
                         sigma = TRUE)
    y <- sample_responses(matrix(rnorm(30 * 4), 30, 4),
                          matrix(c(1, 0, 0, -1), 4, 40), both$omega)
  })
  fit <- sparse_precision(both$sigma + diag(40) * 0.01, c(0.2, 0.05),
                          thresh = 1e-9)
  expect_identical(sprintf("%a", fingerprint(both$omega)),
                   "0x1.111d998f5eda3p+14")
  expect_identical(sprintf("%a", fingerprint(both$sigma)),
                   "0x1.265d913cfb6a8p+14")
  expect_identical(sprintf("%a", fingerprint(y)), "-0x1.4e703374ff9bbp+16")
  expect_identical(sprintf("%a", fingerprint(fit$omega[[2]])),
                   "0x1.0747e4a87a564p+14")
  expect_identical(sprintf("%a", fit$gap), c("0x1.00ap-36", "0x1.1dfap-32"))
})
