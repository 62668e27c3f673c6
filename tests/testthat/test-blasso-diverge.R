# P and Q whose coefficients would diverge are refused, each for what it
# is; a solve that settles slowly, watched in chunks, keeps the bits of the
# .C entry.

test_that("couplings that make the sweeps diverge are refused by name", {
  indefinite <- matrix(-0.9, 4, 4)
  diag(indefinite) <- 1
  skew <- matrix(c(1, -0.9, 0.9, 1), 2)
  S <- matrix(c(1, -0.1340742, -0.13407420000000004, 1), 2)
  cases <- list(
    "indefinite P" = list(P = indefinite, C = matrix(1, 4, 1)),
    "indefinite Q" = list(P = diag(4), C = matrix(1, 4, 4), Q = indefinite),
    "non-symmetric Q" = list(P = diag(2), C = matrix(1, 2, 2), Q = skew),
    "nearly symmetric P" = list(P = S, C = matrix(1, 2, 1)),
    "subnormal diagonal" = list(P = diag(1e-310, 2), C = matrix(1, 2, 1)),
    "products underflow" = list(P = diag(1e-200, 2), C = matrix(1, 2, 1),
                                Q = diag(1e-200, 1)),
    "products overflow" = list(P = diag(1e200, 2), C = matrix(1, 2, 1),
                               Q = diag(1e200, 1)),
    "steps overflow" = list(P = diag(1e-150, 2), C = matrix(1e300, 2, 1),
                            lambda = 0)
  )
  errors <- vapply(cases, function(args) {
    if (is.null(args$lambda)) args$lambda <- 0.1
    tryCatch({
      do.call(blasso, args)
      "accepted"
    }, error = conditionMessage)
  }, "")
  expect_snapshot(writeLines(paste0(names(errors), ": ", errors)))
  for (name in names(errors)) {
    expect_match(errors[[name]], "^`[PQC]`( and `Q`)? must ", label = name)
  }
})

test_that("a solve watched in chunks keeps the bits of the .C entry", {
  set.seed(2)
  n <- 60
  p <- 30
  q <- 3
  x <- matrix(rnorm(n * p), n)
  for (j in 2:p) x[, j] <- 0.95 * x[, j - 1] + 0.3 * x[, j]
  y <- x %*% matrix(rnorm(p * q), p) + rnorm(n * q)
  P <- crossprod(x) / n
  C <- crossprod(x, y) / n
  Q <- diag(q) + 0.3
  for (tol in c(1e-7, 1e-11)) {
    fit <- blasso(P, C, Q, lambda = 1e-4, tol = tol)
    ref <- .C("blasso", P, C, Q, as.integer(p), as.integer(q),
              matrix(1e-4, p, q), tol, 1L, coef = double(p * q), 0L,
              PACKAGE = "kelvora")$coef
    label <- paste("tol", tol)
    expect_gt(attr(fit, "sweeps"), 128, label = label)
    expect_identical(as.vector(fit), ref, label = label)
  }
  # Stopped by its bound inside a chunk, it is where one bounded solve is.
  capped <- suppressWarnings(blasso(P, C, Q, lambda = 1e-4, tol = 1e-11,
                                    max_sweeps = 100))
  once <- .Call("kelvora_solve", P, C, Q, matrix(1e-4, p, q), p, q, 1e-11,
                1L, 100, NULL, PACKAGE = "kelvora")
  expect_identical(as.vector(capped), as.vector(once))
  expect_identical(attr(capped, "sweeps"), 100)
})
