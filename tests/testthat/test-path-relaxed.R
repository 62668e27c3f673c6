# The relaxed lasso: each penalty's active set refitted without the
# penalty, blended with the lasso fit by gamma, and cross-validated over
# (lambda, gamma), as glmnet's relax = TRUE.

relax_data <- path_data(61, 50, 8, 2)

# The unpenalised least squares of tr((Y - a - X B) Omega (Y - a - X B)')
# over the coefficients in `active` (an 8 x q logical matrix), by its
# normal equations: the reference a refit is held to.
least_squares <- function(x, y, active, omega = diag(ncol(y))) {
  xc <- scale(x, scale = FALSE)
  yc <- scale(y, scale = FALSE)
  cols <- which(active)
  j <- (cols - 1L) %% ncol(x) + 1L
  k <- (cols - 1L) %/% ncol(x) + 1L
  lhs <- outer(seq_along(cols), seq_along(cols), Vectorize(function(a, b)
    omega[k[a], k[b]] * sum(xc[, j[a]] * xc[, j[b]])))
  rhs <- vapply(seq_along(cols), function(a)
    sum(xc[, j[a]] * (yc %*% omega[, k[a]])), 0)
  b <- matrix(0, ncol(x), ncol(y))
  b[cols] <- solve(lhs, rhs)
  list(b = b, a0 = colMeans(y) - colMeans(x) %*% b)
}

test_that("a refit is the least-squares fit on its active set, with or without omega", {
  omega <- matrix(c(1, 0.6, 0.6, 1.5), 2)
  for (coupled in c(FALSE, TRUE)) {
    label <- if (coupled) "coupled" else "separate"
    fit <- blasso_path(relax_data$x, relax_data$y,
                       omega = if (coupled) omega, nlambda = 20,
                       relax = TRUE, thresh = 1e-13)
    expect_true(all(fit$relaxed$converged), label = label)
    for (i in c(3, 8, 15)) {
      lasso <- lapply(coef(fit, s = fit$lambda[i]), as.matrix)
      relaxed <- lapply(coef(fit, s = fit$lambda[i], gamma = 0), as.matrix)
      active <- sapply(lasso, function(m) m[-1L, 1L] != 0)
      want <- least_squares(relax_data$x, relax_data$y, active,
                            if (coupled) omega else diag(2))
      for (k in 1:2) {
        expect_equal(unname(relaxed[[k]][, 1L]),
                     c(want$a0[k], want$b[, k]), tolerance = 1e-9,
                     label = sprintf("%s, penalty %d, response %d", label, i, k))
      }
    }
  }
})

test_that("gamma blends the two fits coefficient by coefficient, in the documented order", {
  fit <- blasso_path(relax_data$x, relax_data$y[, 1], nlambda = 15,
                     relax = TRUE)
  lasso <- as.matrix(coef(fit))
  relaxed <- as.matrix(coef(fit, gamma = 0))
  for (g in c(0.25, 0.6)) {
    expect_identical(as.matrix(coef(fit, gamma = g)),
                     g * lasso + (1 - g) * relaxed, label = format(g))
  }
  expect_identical(coef(fit, gamma = 1), coef(fit))
  newx <- relax_data$x[1:4, ]
  blend <- as.matrix(coef(fit, s = fit$lambda[6], gamma = 0.3))
  expect_equal(predict(fit, newx, s = fit$lambda[6], gamma = 0.3),
               cbind(1, newx) %*% blend, tolerance = 1e-14,
               ignore_attr = TRUE)
  # Off the path: the exact lasso fit there, relaxed on its own active set.
  s <- mean(fit$lambda[6:7])
  active <- as.matrix(coef(fit, s = s))[-1L, 1L] != 0
  want <- least_squares(relax_data$x, relax_data$y[, 1, drop = FALSE],
                        matrix(active))
  expect_equal(unname(as.matrix(coef(fit, s = s, gamma = 0))[, 1L]),
               c(want$a0, want$b), tolerance = 1e-9)
  expect_identical(predict(fit, s = s, gamma = 0, type = "nonzero")[[1L]],
                   unname(which(active)))
})

test_that("an active set too large for a unique refit takes the nearest larger penalty's", {
  # The lasso keeps at most n - 1 variables; the elastic net keeps more.
  d <- path_data(62, 12, 30)
  fit <- blasso_path(d$x, d$y, relax = TRUE, alpha = 0.3,
                     lambda = 10^seq(1.5, -3, length.out = 25))
  limit <- 12L - 1L
  too_many <- fit$df > limit
  expect_true(any(too_many) && !too_many[1L])
  from <- fit$relaxed$from[1L, ]
  refitted <- unname(from == seq_along(from))
  expect_identical(refitted[too_many], rep(FALSE, sum(too_many)))
  expect_true(all(fit$df[from] <= limit))
  relaxed <- as.matrix(coef(fit, gamma = 0))
  expect_identical(unname(relaxed[, too_many]),
                   unname(relaxed[, from[too_many]]))
  # Without an intercept one more variable fits.
  free <- blasso_path(d$x, d$y, relax = TRUE, intercept = FALSE,
                      alpha = 0.3, lambda = fit$lambda)
  expect_true(all(free$df[free$relaxed$from[1L, ]] <= limit + 1L))
  # Collinear active columns: the refit has the least-squares fitted values.
  x <- cbind(d$x[, 1:3], d$x[, 1] + d$x[, 2], d$x[, 4])
  twin <- blasso_path(x, d$y, relax = TRUE, penalty_factor = c(0, 0, 0, 0, 1),
                      lambda = 100)
  expect_true(twin$relaxed$converged)
  expect_equal(drop(predict(twin, x, gamma = 0)),
               unname(stats::fitted(stats::lm(d$y ~ x[, 1:4]))),
               tolerance = 1e-9)
})

test_that("relaxed fits agree with glmnet's, both converged tightly", {
  skip_if_not_installed("glmnet")
  worst <- 0
  for (seed in 63:65) {
    d <- path_data(seed, 60, 15)
    fit <- blasso_path(d$x, d$y, relax = TRUE, thresh = 1e-13)
    g <- glmnet::glmnet(d$x, d$y, lambda = fit$lambda, relax = TRUE,
                        thresh = 1e-24, maxit = 1e7)
    # glmnet's own lasso fit may differ from ours in its active set at a
    # penalty where a variable is on the edge (lambda_max, computed in its
    # own arithmetic): there the refits are of different sets.
    same <- colSums((as.matrix(g$beta) != 0) != (as.matrix(fit$beta) != 0)) == 0
    ours <- as.matrix(coef(fit, gamma = 0))[, same]
    theirs <- as.matrix(rbind(g$relaxed$a0, g$relaxed$beta))[, same]
    worst <- max(worst, abs(ours - theirs))
    worst <- max(worst, abs(as.matrix(coef(fit, gamma = 0.5))[, same] -
                              as.matrix(stats::coef(g, gamma = 0.5))[, same]))
    expect_equal(fit$relaxed$dev.ratio[same], g$relaxed$dev.ratio[same],
                 tolerance = 1e-10)
  }
  expect_lt(worst, 1e-9)
})

test_that("cv_blasso(relax = TRUE) chooses over (lambda, gamma) as cv.glmnet() does", {
  skip_if_not_installed("glmnet")
  d <- path_data(66, 60, 15)
  foldid <- withr::with_seed(66, sample(rep(1:5, length.out = 60)))
  cv <- cv_blasso(d$x, d$y, foldid = foldid, relax = TRUE, thresh = 1e-13)
  theirs <- glmnet::cv.glmnet(d$x, d$y, lambda = cv$lambda, foldid = foldid,
                              relax = TRUE, thresh = 1e-24, maxit = 1e7)
  cvm <- sapply(theirs$relaxed$statlist, `[[`, "cvm")
  # glmnet blends gamma = 0 as 1e-5, which moves its curve by about that.
  expect_equal(cv$relaxed$cvm[, -1L], cvm[, -1L], tolerance = 1e-9,
               ignore_attr = TRUE)
  expect_equal(cv$relaxed$cvm[, 1L], cvm[, 1L], tolerance = 1e-4)
  expect_identical(unname(cv$relaxed$index), unname(theirs$relaxed$index))
  for (name in c("lambda.min", "lambda.1se", "gamma.min", "gamma.1se")) {
    expect_equal(cv$relaxed[[name]], theirs$relaxed[[name]], label = name)
  }
})

test_that("a relaxed cv result reads by both spellings and its choices drive coef()", {
  d <- path_data(67, 40, 6, 2)
  cv <- cv_blasso(d$x, d$y, foldid = rep(1:4, 10), nlambda = 12,
                  relax = TRUE, gamma = c(1, 0, 0.5), keep = TRUE)
  r <- cv$relaxed
  expect_identical(r$gamma, c(0, 0.5, 1))
  # gamma = 1 is the lasso's curve, bit for bit.
  expect_identical(unname(r$cvm[, 3L]), cv$cvm)
  plain <- cv_blasso(d$x, d$y, foldid = rep(1:4, 10), nlambda = 12,
                     keep = TRUE)
  expect_identical(cv$cvm, plain$cvm)
  for (rule in c("min", "1se")) {
    ours <- paste0(c("lambda_", "gamma_", "nzero_"), rule)
    theirs <- paste0(c("lambda.", "gamma.", "nzero."), rule)
    for (i in 1:3) {
      expect_identical(r[[theirs[i]]], r[[ours[i]]], label = theirs[i])
      expect_identical(eval(call("$", quote(r), as.name(theirs[i]))),
                       unclass(r)[[ours[i]]], label = theirs[i])
    }
    at <- r$index[rule, ]
    expect_identical(r[[ours[1]]], cv$lambda[at[["lambda"]]])
    expect_identical(r[[ours[2]]], r$gamma[at[["gamma"]]])
    expect_identical(coef(cv, s = paste0("lambda.", rule)),
                     coef(cv$fit, s = r[[ours[1]]], gamma = r[[ours[2]]]),
                     label = rule)
  }
  expect_identical(predict(cv, d$x[1:3, ]),
                   predict(cv$fit, d$x[1:3, ], s = r$lambda_1se,
                           gamma = r$gamma_1se))
  expect_identical(coef(cv, s = cv$lambda[4], gamma = "gamma_min"),
                   coef(cv$fit, s = cv$lambda[4], gamma = r$gamma_min))
  expect_identical(coef(cv, s = "lambda_min", gamma = 0.5),
                   coef(cv$fit, s = r$lambda_min, gamma = 0.5))
  expect_named(cv$fit_preval, c("g:0", "g:0.5", "g:1"))
  expect_identical(cv$fit_preval[["g:1"]], plain$fit_preval)
  withr::local_pdf(NULL)
  expect_invisible(plot(cv))
  expect_invisible(plot(cv$fit, gamma = 0.5, label = TRUE))
})

test_that("relaxed folds give the same bits on two worker processes", {
  skip_if_not_installed("future.apply")
  skip_on_cran()
  d <- path_data(68, 50, 6, 2)
  run <- function(...) {
    old <- future::plan(...)
    on.exit(future::plan(old))
    withr::with_seed(3, cv_blasso(d$x, d$y, omega = diag(c(1, 2)),
                                  nfolds = 5, relax = TRUE))
  }
  expect_identical(run("multisession", workers = 2), run("sequential"))
})

test_that("gamma is refused where it has no meaning or no value", {
  d <- path_data(69, 30, 5)
  fit <- blasso_path(d$x, d$y, nlambda = 5)
  relaxed <- blasso_path(d$x, d$y, nlambda = 5, relax = TRUE)
  cv <- cv_blasso(d$x, d$y, nfolds = 3, nlambda = 5)
  expect_snapshot(error = TRUE, {
    coef(fit, gamma = 0.5)
    predict(fit, d$x, gamma = 0)
    coef(relaxed, gamma = 2)
    coef(relaxed, gamma = c(0, 1))
    blasso_path(d$x, d$y, relax = NA)
    cv_blasso(d$x, d$y, relax = TRUE, gamma = c(0.5, 1.5))
    cv_blasso(d$x, d$y, relax = TRUE, gamma = c(0.5, 0.5))
    cv_blasso(d$x, d$y, relax = TRUE, gamma = "all")
    coef(cv, gamma = "gamma_min")
    coef(cv, gamma = 0.5)
  })
})
