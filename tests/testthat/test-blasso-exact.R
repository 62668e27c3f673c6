# The native solver against the plain R reference, bit for bit.

big <- 2^53

exact_cases <- c(
  # Random problems of every small shape, cold and warm, with and without
  # column coupling.
  unlist(lapply(seq_len(12), function(i) {
    p <- c(1, 2, 3, 5, 4, 1, 2, 3, 5, 4, 6, 2)[i]
    q <- c(1, 3, 2, 4, 1, 5, 2, 3, 2, 4, 3, 6)[i]
    pr <- random_problem(i, p, q, coupled = i %% 2 == 0)
    list(
      c(pr[c("P", "C", "Q", "lambda")],
        list(label = sprintf("random %dx%d cold", p, q), tol = 1e-10,
             min_sweeps = 1L, start = NULL)),
      c(pr[c("P", "C", "Q", "lambda", "start")],
        list(label = sprintf("random %dx%d warm", p, q), tol = 1e-10,
             min_sweeps = 3L))
    )
  }), recursive = FALSE),
  list(
    list(label = "one coefficient settles at 1 in two sweeps",
         P = matrix(2), C = matrix(12), Q = matrix(3), lambda = 6, tol = 0.5,
         min_sweeps = 0L, start = NULL, expect = matrix(1)),
    # Row-major summation: 2^53 + 1 rounds back to 2^53 and then cancels to 0,
    # where any other order keeps the 1.
    list(label = "summation order decides the rounding",
         P = matrix(1), C = matrix(c(0.5, 3, -1), 1), Q = matrix(1, 3, 3) +
           diag(3), lambda = 0, tol = 0, min_sweeps = 1L,
         start = matrix(c(big, 1, -big), 1)),
    list(label = "two-row summation order",
         P = matrix(c(1, 1, 1, 1), 2) + diag(2), C = matrix(c(1, 2, 3, 4), 2),
         Q = matrix(1, 2, 2) + diag(2), lambda = 0.25, tol = 0,
         min_sweeps = 2L, start = matrix(c(big, -big, 1, 3), 2)),
    list(label = "signed zeros in a warm start",
         P = diag(2) + 0.5, C = matrix(c(0.1, -2, 3, -0.1), 2),
         Q = diag(2) + 0.25, lambda = 0.5, tol = 1e-12, min_sweeps = 1L,
         start = matrix(c(-0, 1, -0, -1), 2)),
    list(label = "an infinite weight holds its coefficient at zero",
         P = diag(3) + 0.3, C = matrix(c(2, -1, 0.5, 1, 3, -2), 3),
         Q = diag(2) + 0.2, lambda = matrix(c(0.1, Inf, 0, Inf, 0.2, 0.1), 3),
         tol = 1e-12, min_sweeps = 1L, start = matrix(c(0, 1, 0, -1, 0, 0), 3)),
    list(label = "every |C| at its weight stays zero",
         P = diag(3) + 0.1, C = matrix(c(0.5, -0.25, 2), 3, 2),
         Q = diag(2), lambda = matrix(c(0.5, 0.25, 2), 3, 2), tol = 0,
         min_sweeps = 0L, start = NULL, expect = matrix(0, 3, 2)),
    list(label = "zero weights",
         P = random_spd(3), C = matrix(1:6 / 7, 3), Q = random_spd(2),
         lambda = 0, tol = 1e-13, min_sweeps = 1L, start = NULL),
    list(label = "no sweep for an enormous tol returns the start",
         P = diag(2), C = matrix(1, 2, 2), Q = diag(2), lambda = 0,
         tol = 1e300, min_sweeps = 0L, start = matrix(c(-0, 2, 3, -4), 2),
         expect = matrix(c(-0, 2, 3, -4), 2)),
    list(label = "an enormous tol still runs min_sweeps sweeps",
         P = diag(2) + 0.9, C = matrix(c(1, -1, 2, 0.5), 2), Q = diag(2) + 0.9,
         lambda = 0.1, tol = 1e300, min_sweeps = 3L, start = NULL)
  )
)

test_that("blasso() matches the reference bit for bit", {
  for (case in exact_cases) {
    ref <- ref_blasso(case$P, case$C, case$Q, case$lambda, case$tol,
                      case$min_sweeps, case$start)
    got <- blasso(case$P, case$C, case$Q, case$lambda, tol = case$tol,
                  min_sweeps = case$min_sweeps, start = case$start)
    expect_same_bits(got, ref$coef, label = case$label)
    expect_identical(attr(got, "sweeps"), as.double(ref$sweeps),
                     label = case$label)
    # blasso() goes through the engine's one-penalty solve; the .C entry
    # must give the same bits.
    expect_same_bits(got, raw_blasso(case$P, case$C, case$Q, case$lambda,
                                      case$tol, case$min_sweeps, case$start),
                     label = paste(case$label, "(.C)"))
    if (!is.null(case$expect)) {
      expect_same_bits(got, case$expect, label = paste(case$label, "(known)"))
    }
  }
})

# Inputs that blasso() refuses, straight into the native entry: IEEE
# specials, zero diagonals, negative weights, odd stopping values.
raw_cases <- list(
  list(label = "NaN in P", P = matrix(c(2, NaN, 0.5, 1), 2),
       C = matrix(c(1, 2, -3, 4), 2), Q = diag(2), lambda = 0.1, tol = 1e-9,
       min_sweeps = 4L),
  # An infinite coefficient keeps every change infinite: tol = Inf ends it.
  list(label = "Inf in C", P = diag(2) + 0.5, C = matrix(c(Inf, 1, 2, -1), 2),
       Q = diag(2), lambda = 0.1, tol = Inf, min_sweeps = 3L),
  list(label = "-Inf in Q off the diagonal", P = diag(2),
       C = matrix(c(1, 2, 3, 4), 2), Q = matrix(c(1, -Inf, 0, 1), 2),
       lambda = 0, tol = 1e-9, min_sweeps = 3L),
  list(label = "zero diagonal in P", P = matrix(c(0, 1, 1, 2), 2),
       C = matrix(c(1, 2, 3, 4), 2), Q = diag(2), lambda = 0.5, tol = 1e-9,
       min_sweeps = 3L),
  list(label = "zero diagonal in Q", P = diag(2),
       C = matrix(c(1, -2, 3, 4), 2), Q = matrix(c(2, 1, 1, 0), 2),
       lambda = 0, tol = 1e-9, min_sweeps = 3L),
  list(label = "negative weights make u = 0 a live case", P = diag(2),
       C = matrix(c(0, 1, -1, 0), 2), Q = diag(2), lambda = -0.5, tol = 1e-9,
       min_sweeps = 2L),
  list(label = "NaN and Inf in a warm start", P = diag(2) + 0.3,
       C = matrix(c(1, 2, 3, 4), 2), Q = diag(2) + 0.3, lambda = 0.1,
       tol = 1e-9, min_sweeps = 2L, start = matrix(c(NaN, Inf, -Inf, -0), 2)),
  list(label = "NaN weight", P = diag(2), C = matrix(c(1, 2, 3, 4), 2),
       Q = diag(2), lambda = c(NaN, 0.1, 0.2, 0.3), tol = 1e-9,
       min_sweeps = 1L),
  list(label = "subnormal and huge magnitudes", P = diag(2) * 1e300,
       C = matrix(c(4.9e-324, -1e308, 2.2e-308, 1e300), 2), Q = diag(2),
       lambda = 1e-320, tol = 0, min_sweeps = 1L),
  list(label = "tol = Inf runs only min_sweeps sweeps", P = diag(2) + 0.9,
       C = matrix(c(1, -1, 2, 0.5), 2), Q = diag(2) + 0.9, lambda = 0.1,
       tol = Inf, min_sweeps = 2L),
  list(label = "tol = NaN runs only min_sweeps sweeps", P = diag(2) + 0.9,
       C = matrix(c(1, -1, 2, 0.5), 2), Q = diag(2) + 0.9, lambda = 0.1,
       tol = NaN, min_sweeps = 3L),
  list(label = "tol = -Inf with no sweep keeps the start", P = diag(2),
       C = matrix(1, 2, 2), Q = diag(2), lambda = 0, tol = -Inf,
       min_sweeps = -1L, start = matrix(c(NaN, -0, 1, 2), 2))
)

test_that("the native entry follows IEEE arithmetic on any input", {
  for (case in raw_cases) {
    ref <- ref_blasso(case$P, case$C, case$Q, case$lambda, case$tol,
                      case$min_sweeps, case$start)
    got <- raw_blasso(case$P, case$C, case$Q, case$lambda, case$tol,
                      case$min_sweeps, case$start)
    expect_same_bits(got, ref$coef, label = case$label)
  }
})

test_that("only warm = 1 reads the incoming coefficients", {
  P <- diag(2) + 0.4
  C <- matrix(c(1, -2, 0.5, 3), 2)
  start <- matrix(c(5, -5, 5, -5), 2)
  cold <- raw_blasso(P, C, P, 0.1, tol = 1e-12, min_sweeps = 1L,
                     start = NULL)
  for (warm in c(0L, 2L, -1L)) {
    got <- raw_blasso(P, C, P, 0.1, tol = 1e-12, min_sweeps = 1L,
                      start = start, warm = warm)
    expect_same_bits(got, cold, label = sprintf("warm = %d", warm))
  }
  warm1 <- raw_blasso(P, C, P, 0.1, tol = 1e300, min_sweeps = 0L,
                      start = start, warm = 1L)
  expect_same_bits(warm1, start, label = "warm = 1")
})

test_that("coefficients come back column-major with C's dimnames", {
  C <- matrix(c(1, 2, 3, 4, 5, 6), 2,
              dimnames = list(c("x1", "x2"), c("y1", "y2", "y3")))
  # With identity couplings and no penalty, one sweep gives B = C.
  fit <- blasso(diag(2), C, diag(3), lambda = 0)
  expect_identical(coef_only(fit), C)
  expect_identical(as.vector(fit)[6], 6)
})

test_that("a solve stopped by max_sweeps is the solve after that many sweeps", {
  pr <- random_problem(3, 5, 3, coupled = TRUE)
  expect_warning(
    got <- blasso(pr$P, pr$C, pr$Q, pr$lambda, tol = 0, max_sweeps = 3),
    "stopped at `max_sweeps` = 3")
  ref <- ref_blasso(pr$P, pr$C, pr$Q, pr$lambda, tol = 1e300, min_sweeps = 3L)
  expect_same_bits(got, ref$coef)
  expect_identical(attr(got, "sweeps"), 3)
  expect_false(attr(got, "converged"))
})
