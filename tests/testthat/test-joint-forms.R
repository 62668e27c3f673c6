# The joint functions take x in every form blasso_path() takes: a numeric
# matrix, a data.frame of numeric columns and a sparse "dgCMatrix", which
# is never densified.

forms <- joint_data(5, n = 30, p = 6, q = 3)

# x with about half its entries zero, its columns' means left apart from 0
# so that the centring the sparse residuals add back matters.
sparse_x <- function(x, seed) {
  withr::with_seed(seed, x[runif(length(x)) < 0.5] <- 0)
  x[, 2] <- x[, 2] + 3 * (x[, 2] != 0)
  x
}

test_that("a data.frame x gives the fit and the folds of the matrix", {
  frame <- as.data.frame(forms$x)
  foldid <- rep(1:3, 10)
  dense <- cv_blasso_joint(forms$x, forms$y, foldid = foldid, nlambda = 3,
                           nrho = 2)
  framed <- cv_blasso_joint(frame, forms$y, foldid = foldid, nlambda = 3,
                            nrho = 2)
  expect_identical(framed$cvm, dense$cvm)
  expect_identical(framed$fit$beta, dense$fit$beta)
  expect_identical(predict(framed, frame[1:4, ]), predict(dense, forms$x[1:4, ]))
})

test_that("a sparse x fits as the dense one, with its options", {
  skip_if_not_installed("Matrix")
  x <- sparse_x(forms$x, 6)
  cases <- list(list(), list(intercept = FALSE), list(standardize = FALSE),
                list(intercept = FALSE, standardize = FALSE))
  for (case in cases) {
    label <- paste(c("plain", names(case)), collapse = " ")
    fit <- function(x) {
      do.call(blasso_joint, c(list(x, forms$y, nlambda = 3, nrho = 2), case))
    }
    dense <- fit(x)
    sparse <- fit(Matrix::Matrix(x, sparse = TRUE))
    expect_equal(sparse$lambda, dense$lambda, tolerance = 1e-12, label = label)
    expect_equal(sparse$omega, dense$omega, tolerance = 1e-8, label = label)
    expect_equal(coef(sparse), coef(dense), tolerance = 1e-8, label = label)
    # Off the grid, a refit; and new observations in either form.
    at <- c(sparse$lambda[2] * 0.9, sparse$rho[1] * 0.8)
    expect_equal(coef(sparse, s = at[1], rho = at[2]),
                 coef(dense, s = at[1], rho = at[2]), tolerance = 1e-7,
                 label = label)
    expect_identical(predict(sparse, Matrix::Matrix(x[1:3, ], sparse = TRUE)),
                     predict(sparse, x[1:3, ]), label = label)
  }
  cv <- cv_blasso_joint(Matrix::Matrix(x, sparse = TRUE), forms$y,
                        foldid = rep(1:3, 10), nlambda = 3, nrho = 2)
  expect_equal(cv$cvm, cv_blasso_joint(x, forms$y, foldid = rep(1:3, 10),
                                       nlambda = 3, nrho = 2)$cvm,
               tolerance = 1e-8)
})

test_that("the sparse residual covariance follows its documented order", {
  skip_if_not_installed("Matrix")
  # r~ = y - ybar less x_ij b over the stored entries, b = B / s, plus the
  # sum of xbar_j b added back last; S = r~'r~ / n, every sum left to right.
  x <- sparse_x(forms$x, 7)
  sx <- Matrix::Matrix(x, sparse = TRUE)
  n <- nrow(x)
  fit <- blasso_joint(sx, forms$y, nlambda = 3, nrho = 2)
  g <- length(fit$beta$start) - 1L
  run <- seq_len(fit$beta$start[g + 1L] - fit$beta$start[g]) +
    fit$beta$start[g]
  state <- list(index = fit$beta$index[run], scaled = fit$beta$scaled[run])
  got <- kelvora:::joint_residuals(fit$problem, sx, fit$problem$y, state)
  engine <- kelvora:::engine_call(sx, fit$problem$y, NULL,
                                  fit$problem$weights, lambda = 1,
                                  nlambda = 1L, lambda_min_ratio = 0.5,
                                  alpha = 1, intercept = TRUE,
                                  standardize = TRUE, thresh = 1e-7,
                                  maxit = 1e5)
  sum_left <- function(v) Reduce(`+`, v, 0)
  r <- fit$problem$y
  for (k in seq_len(ncol(r))) r[, k] <- r[, k] - sum_left(r[, k]) / n
  p <- ncol(x)
  for (k in seq_len(ncol(r))) {
    shift <- 0
    for (e in which((state$index - 1L) %/% p + 1L == k)) {
      j <- (state$index[e] - 1L) %% p + 1L
      b <- state$scaled[e] / engine$xscale[j]
      rows <- which(x[, j] != 0)
      r[rows, k] <- r[rows, k] - x[rows, j] * b
      shift <- shift + engine$xmean[j] * b
    }
    r[, k] <- r[, k] + shift
  }
  want <- matrix(0, ncol(r), ncol(r))
  for (m in seq_len(ncol(r))) {
    for (k in seq_len(ncol(r))) want[m, k] <- sum_left(r[, m] * r[, k]) / n
  }
  expect_identical(got, want)
})
