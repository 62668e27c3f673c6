# x as a sparse "dgCMatrix": fitted without densifying it, to the dense
# fit's optimum, and predicted with the dense prediction's bits.
skip_if_not_installed("Matrix")

sparse_fixture <- function(seed, n, p, density = 0.1) {
  withr::with_seed(seed, {
    x <- Matrix::rsparsematrix(n, p, density)
    y <- drop(as.matrix(x[, 1:4]) %*% c(3, -2, 2, 1)) + rnorm(n)
    list(x = x, y = y)
  })
}

test_that("a sparse x fits as the dense one, with its options", {
  cases <- list(
    list(label = "plain"),
    list(label = "weights", weights = function(n) rep(c(0.5, 2), n / 2)),
    list(label = "no intercept", intercept = FALSE),
    list(label = "not standardised", standardize = FALSE),
    list(label = "free and excluded", penalty_factor = c(0, Inf, rep(1, 28)))
  )
  d <- sparse_fixture(1, 80, 30)
  for (case in cases) {
    args <- list(y = d$y, intercept = case$intercept %||% TRUE,
                 standardize = case$standardize %||% TRUE,
                 penalty_factor = case$penalty_factor %||% 1)
    if (!is.null(case$weights)) args$weights <- case$weights(80)
    sparse <- do.call(blasso_path, c(list(x = d$x), args))
    dense <- do.call(blasso_path, c(list(x = as.matrix(d$x)), args,
                                    list(lambda = sparse$lambda)))
    expect_true(all(sparse$converged), label = case$label)
    expect_equal(as.matrix(coef(sparse)), as.matrix(coef(dense)),
                 tolerance = 1e-8, label = case$label)
  }
})

test_that("predictions from a sparse newx have the dense ones' bits", {
  d <- sparse_fixture(2, 60, 20, density = 0.3)
  fit <- blasso_path(as.matrix(d$x), d$y, nlambda = 10)
  expect_identical(predict(fit, d$x[1:7, ]),
                   predict(fit, as.matrix(d$x[1:7, ])))
  cv <- withr::with_seed(3, cv_blasso(d$x, d$y, nfolds = 4, nlambda = 10))
  dense <- withr::with_seed(3, cv_blasso(as.matrix(d$x), d$y, nfolds = 4,
                                         lambda = cv$lambda))
  expect_equal(cv$cvm, dense$cvm, tolerance = 1e-8)
})

test_that("a damaged sparse matrix, or one with missing values, is refused", {
  d <- sparse_fixture(4, 20, 6)
  unsorted <- d$x
  at <- which(diff(unsorted@p) >= 2L)[1L]
  rows <- unsorted@p[at] + 1:2
  unsorted@i[rows] <- rev(unsorted@i[rows])
  outside <- d$x
  outside@i[1L] <- 20L
  missing <- d$x
  missing@x[3L] <- NA
  expect_snapshot(error = TRUE, {
    blasso_path(unsorted, d$y)
    blasso_path(outside, d$y)
    blasso_path(missing, d$y)
  })
})

test_that("every slot of a sparse x is checked before the engine reads it", {
  d <- sparse_fixture(4, 20, 6)
  damage <- list(
    list("pointers that fall", function(x) { x@p[3L] <- x@p[2L] - 1L; x },
         "pointers \\(`p`\\)"),
    list("a last pointer past the entries", function(x) {
      x@p[length(x@p)] <- x@p[length(x@p)] + 1L; x }, "pointers \\(`p`\\)"),
    list("a missing row", function(x) { x@i[2L] <- NA_integer_; x },
         "indices \\(`i`\\) are not integers inside"),
    list("a negative row", function(x) { x@i[2L] <- -1L; x },
         "indices \\(`i`\\) are not integers inside"),
    list("a row stored twice", function(x) {
      at <- which(diff(x@p) >= 2L)[1L]
      x@i[x@p[at] + 2L] <- x@i[x@p[at] + 1L]
      x
    }, "do not increase within each column"),
    list("values of another type", function(x) {
      x@x <- as.integer(round(x@x)); x }, "values \\(`x`\\) are not one double"),
    list("an infinite value", function(x) { x@x[5L] <- Inf; x },
         "missing or infinite"))
  for (case in damage) {
    # The class's own validity is bypassed, as readRDS() of a crafted
    # file would.
    x <- case[[2L]](d$x)
    expect_error(blasso_path(x, d$y), case[[3L]], info = case[[1L]])
  }
})

test_that("a sparse x flags the columns a dense one would", {
  n <- 6
  cols <- list(
    stored_zeros = Matrix::sparseMatrix(i = 1:3, j = rep(1L, 3), x = 0,
                                        dims = c(n, 1L)),
    empty = Matrix::sparseMatrix(i = integer(), j = integer(), x = double(),
                                 dims = c(n, 1L)),
    full_constant = Matrix::Matrix(rep(2, n), n, 1L, sparse = TRUE),
    part_constant = Matrix::sparseMatrix(i = 1:3, j = rep(1L, 3), x = 2,
                                         dims = c(n, 1L)),
    varying = Matrix::Matrix(as.double(1:n), n, 1L, sparse = TRUE))
  x <- do.call(cbind, cols)
  x <- methods::as(x, "CsparseMatrix")
  sparse <- kelvora:::check_finite(x, "x", columns = TRUE)
  dense <- kelvora:::check_finite(as.matrix(x), "x", columns = TRUE)
  expect_identical(sparse$constant, dense$constant)
  expect_identical(sparse$zero, dense$zero)
})
