# What glmnet's Gaussian family offers, against glmnet itself where it
# has the same thing: observation weights, offsets, limits, dfmax and
# pmax, the error measures, pre-validated fits, deviance and the plots.

gauss <- path_data(61, 50, 8)
gauss_w <- withr::with_seed(61, runif(50, 0.2, 3))
gauss_w[c(4, 17)] <- 0
gauss_offset <- withr::with_seed(62, rnorm(50))

glmnet_fit <- function(d, lambda, ...) {
  glmnet::glmnet(d$x, d$y, lambda = lambda, thresh = 1e-24, maxit = 1e7, ...)
}

# One case per argument of glmnet's; ours names the argument as we do.
gaussian_cases <- list(
  list(label = "weights", ours = list(weights = gauss_w),
       theirs = list(weights = gauss_w)),
  list(label = "offset", ours = list(offset = gauss_offset),
       theirs = list(offset = gauss_offset), newoffset = TRUE),
  list(label = "weights and offset, no intercept",
       ours = list(weights = gauss_w, offset = gauss_offset,
                   intercept = FALSE),
       theirs = list(weights = gauss_w, offset = gauss_offset,
                     intercept = FALSE), newoffset = TRUE),
  list(label = "limits",
       ours = list(lower_limits = c(-0.5, rep(-Inf, 7)),
                   upper_limits = c(Inf, 0.2, rep(Inf, 6))),
       theirs = list(lower.limits = c(-0.5, rep(-Inf, 7)),
                     upper.limits = c(Inf, 0.2, rep(Inf, 6)))),
  list(label = "non-negative, unstandardised",
       ours = list(lower_limits = 0, standardize = FALSE),
       theirs = list(lower.limits = 0, standardize = FALSE))
)

test_that("weights, offsets and limits fit what glmnet fits", {
  skip_if_not_installed("glmnet")
  for (case in gaussian_cases) {
    fit <- do.call(blasso_path, c(list(gauss$x, gauss$y, thresh = 1e-12),
                                  case$ours))
    g <- do.call(glmnet_fit, c(list(gauss, fit$lambda), case$theirs))
    expect_lt(max(abs(coef(fit) - as.matrix(stats::coef(g)))), 1e-6,
              label = case$label)
    expect_equal(fit$nulldev, g$nulldev, tolerance = 1e-12,
                 label = case$label)
    expect_equal(fit$dev.ratio, g$dev.ratio, tolerance = 1e-6,
                 label = case$label)
    newx <- gauss$x[1:4, ]
    if (isTRUE(case$newoffset)) {
      ours <- predict(fit, newx, s = fit$lambda[9], newoffset = 1:4)
      theirs <- predict(g, newx, s = fit$lambda[9], newoffset = 1:4)
      expect_error(predict(fit, newx), "`newoffset` must be given")
    } else {
      ours <- predict(fit, newx, s = fit$lambda[9])
      theirs <- predict(g, newx, s = fit$lambda[9])
    }
    expect_lt(max(abs(ours - theirs)), 1e-6, label = case$label)
    # Off the path, the refit keeps them too.
    s <- fit$lambda[12] * 0.97
    g_s <- do.call(glmnet_fit, c(list(gauss, sort(c(fit$lambda, s), TRUE)),
                                 case$theirs))
    expect_lt(max(abs(coef(fit, s = s) -
                        as.matrix(stats::coef(g_s, s = s)))), 1e-6,
              label = case$label)
  }
})

test_that("weights count as copies of rows, and the folds weigh them", {
  # Whole weights fit the data with each row repeated that many times.
  times <- c(rep(1, 25), rep(2, 25))
  fit <- blasso_path(gauss$x, gauss$y, weights = times, thresh = 1e-12)
  rows <- rep(seq_len(50), times)
  copied <- blasso_path(gauss$x[rows, ], gauss$y[rows], lambda = fit$lambda,
                        thresh = 1e-12)
  expect_lt(max(abs(coef(fit) - coef(copied))), 1e-6)
  skip_if_not_installed("glmnet")
  foldid <- rep(1:5, 10)
  cv <- cv_blasso(gauss$x, gauss$y, weights = gauss_w, foldid = foldid,
                  thresh = 1e-12, keep = TRUE)
  g <- glmnet::cv.glmnet(gauss$x, gauss$y, weights = gauss_w,
                         lambda = cv$lambda, foldid = foldid,
                         thresh = 1e-24, maxit = 1e7, keep = TRUE)
  expect_equal(cv$cvm, g$cvm, tolerance = 1e-8)
  expect_equal(cv$cvsd, g$cvsd, tolerance = 1e-8)
  expect_lt(max(abs(cv$fit.preval - g$fit.preval)), 1e-6)
  cv <- cv_blasso(gauss$x, gauss$y, offset = gauss_offset, foldid = foldid,
                  thresh = 1e-12, keep = TRUE)
  g <- glmnet::cv.glmnet(gauss$x, gauss$y, offset = gauss_offset,
                         lambda = cv$lambda, foldid = foldid,
                         thresh = 1e-24, maxit = 1e7, keep = TRUE)
  expect_equal(cv$cvm, g$cvm, tolerance = 1e-8)
  expect_lt(max(abs(cv$fit.preval - g$fit.preval)), 1e-6)
})

test_that("dfmax and pmax end the path where glmnet's do", {
  skip_if_not_installed("glmnet")
  d <- path_data(63, 40, 30)
  for (case in list(list(dfmax = 3), list(pmax = 4), list(dfmax = 2, pmax = 5))) {
    label <- paste(names(case), unlist(case), collapse = ", ")
    fit <- do.call(blasso_path, c(list(d$x, d$y, thresh = 1e-12), case))
    g <- suppressWarnings(do.call(glmnet::glmnet,
                                  c(list(d$x, d$y), case)))
    expect_equal(fit$lambda, g$lambda, tolerance = 1e-12, label = label)
    expect_identical(fit$df, g$df, label = label)
  }
})

test_that("an excluded variable is left out, as an Inf penalty factor is", {
  skip_if_not_installed("glmnet")
  fit <- blasso_path(gauss$x, gauss$y, exclude = c(2, 5), thresh = 1e-12)
  g <- glmnet::glmnet(gauss$x, gauss$y, exclude = c(2, 5), thresh = 1e-24,
                      maxit = 1e7)
  expect_equal(fit$lambda, g$lambda, tolerance = 1e-12)
  expect_true(all(fit$beta[c(2, 5), ] == 0))
  expect_lt(max(abs(coef(fit) - as.matrix(stats::coef(g)))), 1e-6)
})

test_that("mean absolute error and the pre-validated fits are cv.glmnet's", {
  skip_if_not_installed("glmnet")
  foldid <- rep(1:5, 10)
  for (measure in c("mse", "mae")) {
    cv <- cv_blasso(gauss$x, gauss$y, foldid = foldid, thresh = 1e-12,
                    type_measure = measure, keep = TRUE)
    g <- glmnet::cv.glmnet(gauss$x, gauss$y, lambda = cv$lambda,
                           foldid = foldid, thresh = 1e-24, maxit = 1e7,
                           type.measure = measure, keep = TRUE)
    expect_equal(cv$cvm, g$cvm, tolerance = 1e-8, label = measure)
    expect_equal(cv$cvsd, g$cvsd, tolerance = 1e-8, label = measure)
    expect_identical(dim(cv$fit.preval), dim(g$fit.preval))
    expect_lt(max(abs(cv$fit_preval - g$fit.preval)), 1e-6, label = measure)
    expect_identical(cv$foldid, g$foldid)
  }
  expect_identical(cv$name, c(mae = "Mean absolute error"))
  # Several responses: the errors summed over them, the fits n x q x L.
  two <- path_data(64, 30, 5, 2)
  cv <- cv_blasso(two$x, two$y, foldid = rep(1:3, 10), nlambda = 8,
                  type_measure = "mae", keep = TRUE)
  expect_identical(dim(cv$fit_preval), c(30L, 2L, 8L))
  held <- cv$fit_preval[, , 5]
  # Each fold's mean, then weighed by the folds' sizes.
  by_fold <- tapply(rowSums(abs(two$y - held)), cv$foldid, mean)
  expect_equal(cv$cvm[5], sum(by_fold * 10) / 30, tolerance = 1e-14)
})

test_that("deviance() is glmnet's (1 - dev.ratio) * nulldev", {
  skip_if_not_installed("glmnet")
  fit <- blasso_path(gauss$x, gauss$y, thresh = 1e-12)
  g <- glmnet_fit(gauss, fit$lambda)
  expect_equal(deviance(fit), deviance(g), tolerance = 1e-6)
  expect_identical(deviance(fit), (1 - fit$dev.ratio) * fit$nulldev)
  cv <- cv_blasso(gauss$x, gauss$y, foldid = rep(1:5, 10), nlambda = 10)
  expect_identical(deviance(cv), deviance(cv$fit))
})

test_that("the link is the response, and the plots take glmnet's options", {
  fit <- blasso_path(gauss$x, gauss$y, nlambda = 10)
  expect_identical(predict(fit, gauss$x[1:3, ], type = "link"),
                   predict(fit, gauss$x[1:3, ]))
  withr::local_pdf(NULL)
  expect_invisible(plot(fit, xvar = "dev", label = TRUE))
  cv <- cv_blasso(gauss$x, gauss$y, foldid = rep(1:5, 10), nlambda = 10)
  for (sign in c(1, -1)) {
    expect_invisible(plot(cv, sign.lambda = sign))
    expect_invisible(plot(cv, sign_lambda = sign, main = "cv"))
    expect_equal(graphics::par("usr")[1:2],
                 range(sign * log(cv$lambda)) + c(-1, 1) *
                   0.04 * diff(range(log(cv$lambda))))
  }
  expect_snapshot(error = TRUE, {
    plot(cv, sign.lambda = 2)
    plot(cv, sign_lambda = 1, sign.lambda = -1)
    plot(fit, xvar = "deviance")
  })
})

test_that("weights, offsets, exclude, limits, dfmax and pmax are checked", {
  x <- gauss$x
  y <- gauss$y
  two <- cbind(y, -y)
  expect_snapshot(error = TRUE, {
    blasso_path(x, y, weights = rep(1, 49))
    blasso_path(x, y, weights = replace(gauss_w, 3, -1))
    blasso_path(x, y, weights = replace(gauss_w, 3, NA))
    blasso_path(x, y, weights = rep(0, 50))
    blasso_path(x, y, weights = c(1, rep(0, 49)))
    blasso_path(x, y, weights = matrix(1, 50, 1))
    blasso_path(x, y, offset = y)
    blasso_path(x, y, offset = 1:10)
    blasso_path(x, two, offset = 1:50)
    blasso_path(x, y, offset = replace(gauss_offset, 2, Inf))
    blasso_path(x, y, exclude = 9)
    blasso_path(x, y, exclude = "W1")
    blasso_path(x, y, exclude = list(1))
    blasso_path(x, y, exclude = 1:8)
    blasso_path(x, y, lower_limits = 0.1)
    blasso_path(x, y, lower.limits = c(-1, NA, rep(-1, 6)))
    blasso_path(x, y, upper.limits = -1)
    blasso_path(x, y, upper_limits = 1:3)
    blasso_path(x, y, dfmax = -1)
    blasso_path(x, y, pmax = 2.5)
    cv_blasso(x, y, weights = rep(c(1, 1, 1, 1, 0), 10), foldid = rep(1:5, 10))
  })
})
