fixture <- path_data(11, 12, 3, 2)

path_with <- function(...) {
  args <- utils::modifyList(list(x = fixture$x, y = fixture$y), list(...))
  do.call(blasso_path, args)
}

test_that("blasso_path() refuses bad data with one message shape", {
  x <- fixture$x
  y <- fixture$y
  expect_snapshot(error = TRUE, {
    blasso_path(x)
    blasso_path(y = y)
    path_with(x = as.data.frame(x))
    path_with(x = structure(x, class = "Date"))
    path_with(x = x[1, , drop = FALSE], y = y[1, , drop = FALSE])
    path_with(x = replace(x, 5, NA))
    path_with(y = y[-1, ])
    path_with(y = y[-1, 1])
    path_with(y = letters[1:12])
    path_with(y = replace(y, 3, Inf))
    path_with(y = cbind(y, 7))
    path_with(y = rep(7, 12))
    path_with(y = matrix(0, 12, 2), intercept = FALSE)
    path_with(omega = diag(3))
    path_with(omega = matrix(c(1, 0.5, 0.2, 1), 2))
    path_with(omega = matrix(c(1, 2, 2, 1), 2))
    path_with(omega = structure(diag(2), class = "difftime"))
  })
})

test_that("blasso_path() refuses bad penalties and settings", {
  expect_snapshot(error = TRUE, {
    path_with(penalty_factor = c(1, 1))
    path_with(penalty_factor = c(1, -1, 1))
    path_with(penalty_factor = matrix(c(1, 1, NA, 1, 1, 1), 3))
    path_with(penalty_factor = 0)
    path_with(penalty_factor = cbind(1, c(0, 0, 0)))
    path_with(penalty_factor = Inf)
    path_with(lambda = c(0.1, -1))
    path_with(lambda = c(0.2, 0.1, 0.2))
    path_with(lambda = "0.1")
    path_with(nlambda = 1)
    path_with(lambda_min_ratio = 1)
    path_with(intercept = NA)
    path_with(standardize = "yes")
    path_with(alpha = 0)
    path_with(thresh = 0)
    path_with(maxit = 0)
  })
})

test_that("cv_blasso() and the methods refuse bad arguments", {
  fit <- path_with(nlambda = 5)
  expect_snapshot(error = TRUE, {
    cv_blasso(fixture$x, fixture$y, nfolds = 2)
    cv_blasso(fixture$x, fixture$y, foldid = 1:3)
    cv_blasso(fixture$x, fixture$y, foldid = rep(c(1, 2, 4), 4))
    cv_blasso(fixture$x, fixture$y, foldid = rep(1:2, 6))
    cv_blasso(fixture$x, fixture$y, foldid = rep(c(1, 2, 2.5), 4))
    predict(fit)
    predict(fit, fixture$x[, 1:2])
    predict(fit, fixture$x, type = "link")
    coef(fit, s = c(0.1, 0))
    coef(fit, s = "lambda_min")
    plot(fit, response = 3)
  })
})

test_that("what the checks accept", {
  # An omega from solve() is symmetric only to rounding: it is accepted and
  # used as its symmetric part. Integer data, a constant column of x and a
  # constant y without intercept are all fine.
  omega <- solve(matrix(c(2, 0.7, 0.7, 1), 2))
  x <- fixture$x
  x[, 2] <- 4
  fit <- path_with(x = x, omega = omega, nlambda = 5)
  expect_true(all(coef(fit)[[1]]["V2", ] == 0))
  ints <- blasso_path(matrix(1:24 %% 7L, 12), rep(3, 12), intercept = FALSE,
                      lambda = 0.1)
  expect_s3_class(ints, "blasso_path")
})
