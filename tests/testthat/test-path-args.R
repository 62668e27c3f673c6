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
    path_with(x = data.frame(a = x[, 1], b = factor(x[, 2] > 0), c = x[, 3]))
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
  # Named, since its literal deparses differently under valgrind.
  near_one <- 1 - 1e-16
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
    path_with(nlambda = .Machine$integer.max)
    path_with(lambda_min_ratio = 1)
    path_with(lambda_min_ratio = near_one)
    path_with(intercept = NA)
    path_with(standardize = "yes")
    path_with(alpha = 0)
    path_with(thresh = 0)
    path_with(maxit = 0)
    path_with(maxit_lambda = 2.5)
  })
})

test_that("cv_blasso() and the methods refuse bad arguments", {
  fit <- path_with(nlambda = 5)
  expect_snapshot(error = TRUE, {
    cv_blasso(fixture$x, fixture$y, nfolds = 2)
    cv_blasso(fixture$x, fixture$y, foldid = 1:3)
    cv_blasso(fixture$x, fixture$y, foldid = rep(c(1, NA, 4), 4))
    cv_blasso(fixture$x, fixture$y, foldid = rep(1:2, 6))
    cv_blasso(fixture$x, fixture$y, foldid = rep(1e9, 12))
    cv_blasso(fixture$x, fixture$y, foldid = rep(c(1, 2, 2.5), 4))
    predict(fit)
    predict(fit, fixture$x[, 1:2])
    predict(fit, fixture$x, type = "class")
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

test_that("an omega symmetric only to an estimate's threshold is symmetrised", {
  base <- matrix(c(2, 0.7, 0.3, 0.7, 1, 0.2, 0.3, 0.2, 1.5), 3)
  skew <- function(gap) base + gap * rbind(0, c(0, 0, 1), 0)
  cases <- list(
    list(omega = base, says = "nothing"),
    list(omega = solve(solve(base)), says = "nothing"),
    list(omega = skew(5.2e-6), says = "message"),
    list(omega = skew(1.9e-4), says = "message"),
    list(omega = skew(2.1e-4), says = "error"),
    list(omega = skew(0.1), says = "error")
  )
  if (requireNamespace("glasso", quietly = TRUE)) {
    s <- withr::with_seed(5, cov(matrix(rnorm(300), 100, 3)))
    cases <- c(cases, list(list(omega = glasso::glasso(s, rho = 0.01)$wi,
                                says = "message")))
  }
  y <- cbind(fixture$y, fixture$y[, 1] - fixture$y[, 2])
  for (i in seq_along(cases)) {
    omega <- cases[[i]]$omega
    fit <- function() blasso_path(fixture$x, y, omega = omega, nlambda = 5)
    label <- sprintf("case %d (%s)", i, cases[[i]]$says)
    switch(cases[[i]]$says,
      nothing = expect_silent(fit()),
      message = {
        expect_message(got <- fit(), "within 1e-04 of its largest entry",
                       label = label)
        expect_identical(got$problem$omega, (omega + t(omega)) / 2,
                         label = label)
      },
      error = expect_error(fit(), "`omega` must be symmetric; omega\\[3, 2\\]",
                           label = label))
  }
})

test_that("penalty factors too small to be normal doubles count as 0", {
  x <- fixture$x
  y <- fixture$y[, 1]
  tiny <- .Machine$double.xmin / 2
  cases <- list(
    list(given = c(1e-320, 1, 1), as = c(0, 1, 1)),
    list(given = c(1, 4.9e-324, 2), as = c(1, 0, 2)),
    list(given = c(tiny, tiny, 1), as = c(0, 0, 1)),
    list(given = cbind(c(1e-310, 1, 1)), as = cbind(c(0, 1, 1)))
  )
  for (case in cases) {
    label <- paste(format(case$given), collapse = ", ")
    got <- blasso_path(x, y, penalty_factor = case$given)
    expect_identical(got$lambda,
                     blasso_path(x, y, penalty_factor = case$as)$lambda,
                     label = label)
    expect_true(all(is.finite(got$lambda)), label = label)
  }
  cv <- withr::with_seed(3, cv_blasso(x, y, nfolds = 3,
                                      penalty_factor = c(1e-320, 1, 1)))
  expect_true(is.finite(cv$lambda_min))
  expect_identical(coef(cv, s = "lambda_min"), coef(cv$fit, s = cv$lambda_min))
})

test_that("the print methods refuse digits they cannot print with", {
  fit <- path_with(nlambda = 5)
  cv <- withr::with_seed(1, cv_blasso(fixture$x, fixture$y[, 1], nfolds = 3,
                                      nlambda = 5))
  for (digits in list(NA, NA_real_, 0, 23, 2.5, "3", c(3, 4), NULL)) {
    for (object in list(fit, cv)) {
      expect_error(print(object, digits = digits),
                   "^`digits` must be a single whole number from 1 to 22",
                   label = paste(class(object), deparse(digits)))
    }
  }
  expect_output(print(fit, digits = 2), "Lambda")
  expect_output(print(cv, digits = 22), "1se")
})

test_that("a generated sequence never repeats a penalty", {
  # At the highest ratio accepted the penalties still fall at every step,
  # from any lambda_max.
  for (nlambda in c(2, 100, 1e5)) {
    ratio <- exp(-1e-12 * (nlambda - 1))
    for (top in c(1, 0.37, 3e-300, 2e300)) {
      seq <- .Call("kelvora_lambda_sequence", top, ratio, as.integer(nlambda),
                   PACKAGE = "kelvora")
      expect_true(all(diff(seq) < 0),
                  label = sprintf("nlambda %g from %g", nlambda, top))
    }
  }
  fit <- path_with(nlambda = 100, lambda_min_ratio = exp(-1e-12 * 99))
  expect_false(anyDuplicated(fit$lambda) > 0)
})

test_that("arguments that once met R-internal errors are named", {
  x <- fixture$x
  y <- fixture$y[, 1]
  # A data.frame whose row names count 6 rows while its columns hold 12.
  short <- as.data.frame(x)
  attr(short, "row.names") <- 1:6
  capped <- path_with(y = y, pmax = 1)
  expect_snapshot(error = TRUE, {
    cv_blasso(x, y, pmax = 0, foldid = rep(1:3, 4))
    blasso_path(x, y, lambda = c(0.2, 0.1, 0.05), pmax = 0)
    coef(capped, s = min(capped$lambda) / 100)
    blasso_path(matrix(0, 12, 3), y)
    blasso_path(short, y)
    cv_blasso(short, y, nfolds = 3)
    cv_blasso_joint(short, fixture$y, nfolds = 3)
    blasso_path(x, y, offset = matrix_with_na_rows(12, 1))
    blasso_path(x, y, penalty_factor = matrix_with_na_rows(3, 1))
    blasso_path(x, y, lower_limits = matrix_with_na_rows(3, 1))
    predict(path_with(y = y, offset = y / 2, nlambda = 3), x,
            newoffset = matrix_with_na_rows(12, 1))
  })
})
