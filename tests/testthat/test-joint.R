fx <- joint_data(1)

test_that("the objective never increases, and is the one documented", {
  fit <- blasso_joint(fx$x, fx$y, nlambda = 4, nrho = 3)
  L <- length(fit$lambda)
  for (g in seq_along(fit$trace)) {
    trace <- fit$trace[[g]]
    expect_true(all(diff(trace) <= 0), label = sprintf("point %d", g))
    expect_identical(trace[length(trace)], as.vector(fit$objective)[g])
    expect_length(trace, 1L + 2L * as.vector(fit$iterations)[g])
  }
  # F recomputed in R at every point of the last rho column.
  coefs <- coef(fit)
  for (i in seq_len(L)) {
    g <- i + 2L * L
    b <- joint_beta(coefs, g)
    want <- joint_objective_in_r(fx$x, fx$y, b$beta, fit$omega[, , i, 3],
                                 fit$lambda[i], fit$rho[3])
    expect_equal(fit$objective[i, 3], want, tolerance = 1e-10)
  }
  expect_true(all(fit$converged))
  # The first point is the null model, where one alternation suffices.
  expect_identical(fit$df[1, 1], 0L)
  expect_identical(fit$edges[1, 1], 0L)
  expect_identical(fit$iterations[1, 1], 1L)
})

test_that("a step that would raise the objective is rejected", {
  # One pass of the engine per B-step leaves it far from its optimum, and
  # some of those steps would raise F.
  fit <- suppressWarnings(blasso_joint(fx$x, fx$y, nlambda = 4, nrho = 3,
                                       maxit = 1))
  expect_gt(sum(fit$rejected), 0)
  expect_false(all(fit$settled))
  for (trace in fit$trace) expect_true(all(diff(trace) <= 0))
})

test_that("a converged point is the fixed point of both steps", {
  # On y's own scale, where blasso_path() and sparse_precision() see the
  # same problem.
  fit <- blasso_joint(fx$x, fx$y, nlambda = 4, nrho = 3,
                      alternation_thresh = 1e-9, thresh = 1e-12,
                      omega_thresh = 1e-13,
                      standardize_response = FALSE)
  expect_true(all(fit$converged))
  expect_true(all(fit$gap <= 1e-9))
  for (at in list(c(3, 2), c(4, 3))) {
    i <- at[1]
    l <- at[2]
    omega <- fit$omega[, , i, l]
    label <- sprintf("point (%d, %d)", i, l)
    got <- joint_beta(coef(fit, s = fit$lambda[i], rho = fit$rho[l]))
    # Given Omega: the coupled lasso at lambda / 2.
    path <- blasso_path(fx$x, fx$y, omega = omega, lambda = fit$lambda[i] / 2,
                        thresh = 1e-14)
    want <- joint_beta(coef(path))
    expect_equal(got$beta, want$beta, tolerance = 1e-6, ignore_attr = TRUE,
                 label = label)
    expect_equal(got$a0, want$a0, tolerance = 1e-6, label = label)
    # Given B: the graphical lasso on the residual covariance.
    res <- fx$y - predict(fit, fx$x, s = fit$lambda[i], rho = fit$rho[l])[, , 1]
    res <- sweep(res, 2, colMeans(res))
    S <- crossprod(res) / nrow(res)
    S <- (S + t(S)) / 2
    glasso <- sparse_precision(S, fit$rho[l], thresh = 1e-14)
    expect_equal(glasso$omega, omega, tolerance = 1e-6, ignore_attr = TRUE,
                 label = label)
  }
})

test_that("each step is the fit it is documented to be", {
  # From the same start, bit for bit: the B-step is blasso_path()'s fit at
  # lambda / 2, the Omega-step sparse_precision()'s.
  problem <- kelvora:::joint_problem(fx$x, fx$y, 1, TRUE, TRUE, 1e-7, 1e5)
  omega <- fx$omega
  state <- list(index = integer(), scaled = double(), omega = omega)
  b <- kelvora:::joint_b_step(problem, problem$x, problem$y, state, 0.3, NULL)
  path <- blasso_path(fx$x, fx$y, omega = omega, lambda = 0.15)
  expect_identical(b$coef, path$sparse$value)
  expect_identical(b$a0, unname(path$a0[, 1]))
  S <- kelvora:::joint_residuals(problem, problem$x, problem$y, b)
  w <- solve(omega)
  w <- (w + t(w)) / 2
  settings <- kelvora:::joint_settings(4, 1e-6, 10, 1e-10, 1e4, FALSE)
  o <- kelvora:::joint_omega_step(S, 0.1, list(omega = omega, w = w),
                                  settings)
  # The start rescaled to S's variances, as documented.
  d <- sqrt(diag(S) / diag(w))
  dd <- d * rep(d, each = 4)
  glasso <- sparse_precision(S, 0.1, start = list(omega = omega / dd,
                                                  w = w * dd))
  expect_identical(o$omega, glasso$omega)
  expect_identical(o$w, glasso$w)
})

test_that("a point that stops at its bound of alternations says so", {
  expect_warning(
    fit <- blasso_joint(fx$x, fx$y, nlambda = 3, nrho = 2,
                        alternation_maxit = 1),
    "stopped at `alternation_maxit` = 1 alternations.*\\(lambda\\[2\\] = ")
  expect_false(all(fit$converged))
  expect_true(fit$converged[1, 1])
  expect_true(all(fit$iterations == 1L))
  expect_identical(sum(fit$reason == "alternation_maxit"),
                   sum(!fit$converged))
  expect_output(print(fit),
                "points not converged: 5 at `alternation_maxit` = 1")
})

test_that("coef() and predict() read the grid, and refit off it", {
  fit <- blasso_joint(fx$x, fx$y, nlambda = 3, nrho = 2)
  all <- coef(fit)
  expect_named(all, colnames(fx$y) %||% paste0("y", 1:4))
  expect_identical(dim(all[[1]]), c(9L, 6L))
  # Point (2, 2) is the fifth, lambda varying fastest.
  one <- coef(fit, s = fit$lambda[2], rho = fit$rho[2])
  expect_identical(one[[3]][, 1], all[[3]][, 5])
  expect_identical(coef(fit, s = fit$lambda[2], rho = fit$rho[2], omega = TRUE),
                   fit$omega[, , 2, 2])
  b <- joint_beta(one)
  fitted <- predict(fit, fx$x[1:5, ], s = fit$lambda[2], rho = fit$rho[2])
  expect_equal(fitted[, , 1],
               sweep(fx$x[1:5, ] %*% b$beta, 2, b$a0, "+"),
               tolerance = 1e-14, ignore_attr = TRUE)
  # Off the grid: the alternation again, agreeing with a fit at that pair.
  s <- fit$lambda[2] * 0.7
  r <- fit$rho[2] * 1.3
  alone <- blasso_joint(fx$x, fx$y, lambda = s, rho = r,
                        alternation_thresh = 1e-10)
  refit <- coef(fit, s = c(s, fit$lambda[1]), rho = r, omega = TRUE)
  expect_identical(dim(refit), c(4L, 4L, 2L))
  expect_equal(refit[, , 1], alone$omega[, , 1, 1], tolerance = 1e-4,
               ignore_attr = TRUE)
})

test_that("cv_blasso_joint() picks its points by the documented rules", {
  cv <- withr::with_seed(3, cv_blasso_joint(fx$x, fx$y, nfolds = 4,
                                            nlambda = 4, nrho = 3))
  L <- length(cv$lambda)
  R <- length(cv$rho)
  for (field in c("cvm", "cvsd", "cvup", "cvlo", "nzero", "edges")) {
    expect_identical(dim(cv[[field]]), c(L, R), label = field)
  }
  # The minimum, the most penalised on a tie.
  best <- which(cv$cvm == min(cv$cvm), arr.ind = TRUE)
  best <- best[order(best[, 1], best[, 2]), , drop = FALSE][1, ]
  expect_identical(unname(cv$index["min", ]), unname(best))
  # The 1se point: at the minimum's rho, the largest lambda within a
  # standard error of the minimum.
  l <- best[2]
  i <- min(which(cv$cvm[, l] <= cv$cvm[best[1], l] + cv$cvsd[best[1], l]))
  expect_identical(unname(cv$index["1se", ]), unname(c(i, l)))
  expect_identical(c(cv$lambda_1se, cv$rho_1se), c(cv$lambda[i], cv$rho[l]))
  # glmnet's spellings read the same fields and name the same points.
  expect_identical(cv$lambda.min, cv$lambda_min)
  expect_identical(cv[["lambda.1se"]], cv$lambda_1se)
  expect_identical(cv$glmnet.fit, cv$fit)
  expect_identical(coef(cv, s = "lambda.min"), coef(cv, s = "lambda_min"))
  expect_identical(coef(cv), coef(cv$fit, s = cv$lambda_1se, rho = cv$rho_1se))
  expect_identical(cv$omega, coef(cv, omega = TRUE))
  expect_identical(predict(cv, fx$x[1:3, ], s = "lambda_min"),
                   predict(cv$fit, fx$x[1:3, ], s = cv$lambda_min,
                           rho = cv$rho_min))
  expect_output(print(cv), "1se")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(cv))
  expect_invisible(plot(cv, type = "graph", s = "lambda_min"))
  expect_invisible(plot(cv$fit, s = cv$lambda[L], rho = cv$rho[R]))
})

test_that("a fold stops at its caller's stop flag", {
  fit <- blasso_joint(fx$x, fx$y, nlambda = 2, nrho = 2)
  flag <- kelvora:::new_stop_flag()
  kelvora:::raise_stop_flag(flag)
  on.exit(unlink(flag))
  expect_error(kelvora:::joint_fold_error(1, fit, rep(1:3, 20), NULL, flag),
               "stop flag")
})

test_that("a fit of y times D is the fit of y, rescaled", {
  D <- c(1000, 0.001, 1, 7)
  scaled <- fx$y %*% diag(D)
  colnames(scaled) <- colnames(fx$y)
  folds <- rep(1:4, 15)
  a <- cv_blasso_joint(fx$x, fx$y, foldid = folds, nlambda = 6, nrho = 3)
  b <- cv_blasso_joint(fx$x, scaled, foldid = folds, nlambda = 6, nrho = 3)
  expect_equal(b$lambda, a$lambda, tolerance = 1e-12)
  expect_equal(b$rho, a$rho, tolerance = 1e-12)
  expect_equal(b$fit$objective, a$fit$objective, tolerance = 1e-10)
  expect_equal(b$cvm, a$cvm, tolerance = 1e-10)
  expect_identical(b$index, a$index)
  # The estimates differ by what rounding moves within the steps'
  # tolerances.
  ca <- coef(a$fit)
  cb <- coef(b$fit)
  for (k in 1:4) {
    expect_equal(cb[[k]] / D[k], ca[[k]], tolerance = 1e-7, label = k)
  }
  expect_equal(sweep(sweep(b$fit$omega, 1, D, "*"), 2, D, "*"), a$fit$omega,
               tolerance = 1e-7)
  expect_equal(sweep(predict(b, fx$x[1:5, ]), 2, D, "/"),
               predict(a, fx$x[1:5, ]), tolerance = 1e-7)
})

test_that("where p is large, a variance floor and a shorter sequence keep F bounded", {
  wide <- joint_data(5, n = 20, p = 30, q = 4)
  fit <- blasso_joint(wide$x, wide$y, nrho = 3)
  expect_identical(fit$settings$variance_floor, 0.1)
  # The sequence ends before a response uses more than n - 1 - q = 15
  # variables at the first rho.
  p <- 30
  most <- vapply(seq_along(fit$lambda), function(i) {
    b <- kelvora:::joint_stored(fit, i)
    max(tabulate((b$index - 1L) %/% p + 1L, 4))
  }, 0)
  expect_lt(length(fit$lambda), 20)
  expect_lte(max(most), 15)
  expect_true(all(fit$converged))
  # Every Omega positive definite, its diagonal on the fit's scale at most
  # 1 / floor.
  d <- fit$problem$yscale
  each <- matrix(fit$omega, 16)
  for (g in seq_len(ncol(each))) {
    o <- matrix(each[, g], 4) * (d %o% d)
    expect_gt(min(eigen(o, TRUE, TRUE)$values), 0)
    expect_lte(max(diag(o)), 10)
  }
  # Without the floor the alternation runs to a response fitted exactly.
  expect_snapshot(error = TRUE,
                  blasso_joint(wide$x, wide$y, nrho = 3, variance_floor = 0))
})

test_that("predict() takes a data.frame, and names points by both penalties", {
  fit <- blasso_joint(fx$x, fx$y, nlambda = 3, nrho = 2)
  frame <- as.data.frame(fx$x[1:4, ])
  at <- list(s = fit$lambda[2], rho = fit$rho[2])
  expect_identical(
    predict(fit, frame, s = at$s, rho = at$rho),
    predict(fit, fx$x[1:4, ], s = at$s, rho = at$rho))
  expect_identical(dimnames(coef(fit, s = at$s, rho = at$rho)[[1]])[[2]],
                   sprintf("lambda=%s,rho=%s", format(at$s, digits = 4),
                           format(at$rho, digits = 4)))
})

test_that("print() summarises the grid, one row per rho, rather than every point", {
  fit <- blasso_joint(fx$x, fx$y, nlambda = 6, nrho = 3)
  out <- utils::capture.output(print(fit))
  rows <- out[grep("Alternations$", out) + 1:4]
  expect_match(rows[1:3], "^[1-3] ")
  expect_identical(rows[4], "")
  expect_match(out, "^lambda: .* to .*; rho: .* to ", all = FALSE)
  expect_match(out, "^Df: .* for any of the [0-9]+ responses, over the lambda of each rho$",
               all = FALSE)
  df <- matrix(fit$df, 6)
  first <- strsplit(trimws(rows[1]), " +")[[1L]]
  expect_identical(first[3], if (min(df[, 1]) == max(df[, 1]))
    format(min(df[, 1])) else sprintf("%d-%d", min(df[, 1]), max(df[, 1])))
})
