# The data products, predictions and penalties against plain R, bit for bit.
# tests/run-all.sh runs this file again against a build at -O3
# -march=native, which must give the same bits.

all_kinds <- c("normal", "offset", "tiny", "huge", "constant", "zero", "ties")

product_cases <- list(
  list(label = "awkward columns", n = 12, xkinds = all_kinds,
       ykinds = c("normal", "offset")),
  list(label = "more columns than observations", n = 5,
       xkinds = rep(all_kinds, 2), ykinds = c("normal", "ties", "huge")),
  list(label = "one observation", n = 1, xkinds = all_kinds,
       ykinds = "normal"),
  list(label = "one response, many observations", n = 150,
       xkinds = c("normal", "offset", "ties"), ykinds = "offset")
)

test_that("data_products() matches the formulas bit for bit", {
  for (case in product_cases) {
    x <- awkward_columns(case$n, case$xkinds, seed = 1)
    y <- awkward_columns(case$n, case$ykinds, seed = 2)
    q <- ncol(y)
    a <- matrix(rnorm(q * q), q)
    omegas <- list(NULL, crossprod(a) / q + diag(q))
    for (intercept in c(TRUE, FALSE)) {
      for (standardize in c(TRUE, FALSE)) {
        for (omega in omegas) {
          label <- sprintf("%s, intercept = %s, standardize = %s, %s",
                           case$label, intercept, standardize,
                           if (is.null(omega)) "no omega" else "omega")
          got <- kelvora:::data_products(x, y, omega, intercept, standardize)
          want <- ref_products(x, y, omega, intercept, standardize)
          for (part in names(want)) {
            expect_same_bits(got[[part]], want[[part]],
                             label = paste(label, part))
          }
        }
      }
    }
  }
})

test_that("predictions add the coefficients in order, after the intercept", {
  set.seed(3)
  p <- 4
  q <- 2
  newx <- cbind(rnorm(6), 1e8 + rnorm(6), rnorm(6) * 1e-3, rnorm(6))
  # Two fits: the second has an entry in each column and an explicit zero.
  index <- c(2L, 4L, 1L, 3L, 4L, 6L, 8L)
  coef <- c(0.5, -2, 1e-8, 3, 0, 0.25, -1e8)
  start <- c(0L, 2L, 7L)
  a0 <- matrix(c(1, -1, 0.1, 1e8), q)
  got <- kelvora:::predict_sparse(newx, index, coef, start, a0, p, q)
  expect_identical(dim(got), c(6L, 2L, 2L))
  for (l in 1:2) {
    run <- seq(start[l] + 1, length.out = start[l + 1] - start[l])
    for (k in seq_len(q)) {
      at <- run[(index[run] - 1) %/% p + 1 == k & coef[run] != 0]
      j <- (index[at] - 1) %% p + 1
      for (i in 1:6) {
        s <- sum_in_order(newx[i, j] * coef[at])
        expect_same_bits(got[i, k, l], a0[k, l] + s,
                         label = sprintf("fit %d, row %d, column %d", l, i, k))
      }
    }
  }
})

test_that("the penalty sequence has the same bits everywhere", {
  lambda <- kelvora:::lambda_sequence(2.5, 1e-4, 7)
  # The bits of the reference build; any other build must give the same.
  expect_identical(sprintf("%a", lambda), c(
    "0x1.4p+1", "0x1.13c484138704fp-1", "0x1.db4c7760bcff4p-4",
    "0x1.999999999999ap-6", "0x1.60fb8a566f62ap-8", "0x1.3030f03de998fp-10",
    "0x1.0624dd2f1a9fcp-12"))
  expect_identical(lambda[7], 2.5 * 1e-4)
  expect_equal(lambda, 2.5 * 1e-4^(0:6 / 6), tolerance = 1e-15)
})
