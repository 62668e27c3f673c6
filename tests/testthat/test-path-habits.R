# A glmnet user's code runs as written: glmnet's spellings of arguments,
# fields and choices reach the same fits as ours, and none of them quietly
# gives NULL.

habits <- path_data(51, 40, 6)

test_that("glmnet's argument spellings fit what ours fit", {
  pf <- c(0, 1, 2, 1, Inf, 1)
  cases <- list(
    list(ours = list(penalty_factor = pf), theirs = list(penalty.factor = pf)),
    list(ours = list(lambda_min_ratio = 0.05),
         theirs = list(lambda.min.ratio = 0.05)),
    list(ours = list(), theirs = list(family = "gaussian")),
    list(ours = list(), theirs = list(family = stats::gaussian())),
    list(ours = list(penalty_factor = replace(rep(1, 6), c(2, 4), Inf)),
         theirs = list(exclude = c(2, 4))),
    list(ours = list(penalty_factor = replace(rep(1, 6), 3, Inf)),
         theirs = list(exclude = "V3")),
    list(ours = list(penalty_factor = replace(rep(1, 6), 6, Inf)),
         theirs = list(exclude = function(x, y, weights) ncol(x)))
  )
  for (case in cases) {
    label <- paste(names(case$theirs), collapse = ", ")
    run <- function(args) do.call(blasso_path, c(list(habits$x, habits$y),
                                                 args))
    ours <- run(case$ours)
    theirs <- run(case$theirs)
    expect_identical(theirs$lambda, ours$lambda, label = label)
    expect_identical(coef(theirs), coef(ours), label = label)
  }
  foldid <- rep(1:4, 10)
  ours <- cv_blasso(habits$x, habits$y, foldid = foldid, type_measure = "mae",
                    penalty_factor = pf, nlambda = 10)
  theirs <- cv_blasso(habits$x, habits$y, foldid = foldid,
                      type.measure = "mae", penalty.factor = pf, nlambda = 10)
  expect_identical(theirs$cvm, ours$cvm)
  expect_identical(theirs$call$penalty.factor, quote(pf))
  for (measure in c("deviance", "default")) {
    same <- cv_blasso(habits$x, habits$y, foldid = foldid, nlambda = 10,
                      type.measure = measure, penalty.factor = pf)
    expect_identical(same$cvm, cv_blasso(habits$x, habits$y, foldid = foldid,
                                         nlambda = 10,
                                         penalty_factor = pf)$cvm,
                     label = measure)
  }
})

test_that("a cv result reads by glmnet's names, and never gives NULL for them", {
  cv <- cv_blasso(habits$x, habits$y, foldid = rep(1:4, 10), nlambda = 12)
  same <- list(lambda.min = "lambda_min", lambda.1se = "lambda_1se",
               glmnet.fit = "fit")
  for (theirs in names(same)) {
    ours <- same[[theirs]]
    expect_identical(cv[[theirs]], cv[[ours]], label = theirs)
    expect_identical(eval(call("$", quote(cv), as.name(theirs))),
                     unclass(cv)[[ours]], label = theirs)
  }
  expect_identical(cv$nzero, cv$fit$df)
  for (s in list("lambda.min", "lambda.1se", "lambda_min",
                 c("lambda.1se", "lambda.min"))) {
    ours <- if (grepl("min", s[1])) cv$lambda_min else cv$lambda_1se
    label <- paste(s, collapse = ", ")
    expect_identical(coef(cv, s = s), coef(cv$fit, s = ours), label = label)
    expect_identical(predict(cv, habits$x[1:3, ], s = s),
                     predict(cv$fit, habits$x[1:3, ], s = ours),
                     label = label)
  }
  # glmnet's exact = TRUE refits off the path; here every such s is
  # refitted, and glmnet's data arguments for the refit are not needed.
  s <- cv$lambda[3] * 0.9
  exact <- coef(cv$fit, s = s)
  expect_identical(coef(cv$fit, s = s, exact = TRUE, x = habits$x,
                        y = habits$y), exact)
  expect_identical(coef(cv$fit, s = s, exact = FALSE), exact)
  expect_identical(coef(cv, s = s, exact = TRUE), exact)
  expect_snapshot(error = TRUE, {
    coef(cv, s = NULL)
    predict(cv, habits$x, s = NULL)
    cv$fit.preval
    cv[["fit_preval"]]
    cv$fit$jerr
    coef(cv, s = "lambda")
    coef(cv$fit, exact = NA)
  })
  # Other names are as for any list.
  expect_null(cv$no_such_field)
})

test_that("glmnet's spellings are refused twice over, and unknown ones by name", {
  x <- habits$x
  y <- habits$y
  expect_snapshot(error = TRUE, {
    blasso_path(x, y, penalty_factor = 1, penalty.factor = 2)
    blasso_path(x, y, lambda.min.ratio = 2)
    blasso_path(x, y, penalty.factor = -1)
    blasso_path(x, y, penalty.factr = 1)
    blasso_path(x, y, NULL, 1, NULL, 100, 0.01, 1, TRUE, TRUE, 1e-7, 1e5,
                NULL, NULL, NULL, 7, 20, -Inf, Inf, "extra")
    blasso_path(x, y, family = "mgaussian")
    blasso_path(x, y, family = "binomial")
    blasso_path(x, y, family = stats::poisson())
    cv_blasso(x, y, type.measure = "auc")
    cv_blasso(x, y, type_measure = "mse", type.measure = "mae")
    cv_blasso(x, y, parallel = TRUE)
  })
})

test_that("fit$beta indexes as glmnet's: sparse p x L, a list for several", {
  skip_if_not_installed("Matrix")
  two <- path_data(52, 40, 6, 2)
  cases <- list(one = habits, two = two)
  for (case in names(cases)) {
    d <- cases[[case]]
    fit <- blasso_path(d$x, d$y, nlambda = 15)
    beta <- if (is.list(fit$beta)) fit$beta else list(fit$beta)
    cf <- coef(fit)
    if (!is.list(cf)) cf <- list(cf)
    cf <- lapply(cf, as.matrix)
    expect_length(beta, NCOL(d$y))
    for (k in seq_along(beta)) {
      label <- sprintf("%s, response %d", case, k)
      expect_s4_class(beta[[k]], "dgCMatrix")
      expect_identical(dim(beta[[k]]), c(6L, length(fit$lambda)))
      expect_identical(as.matrix(beta[[k]]), cf[[k]][-1L, ], label = label)
      # Without Matrix, the same numbers, dense.
      dense <- kelvora:::beta_matrices(fit$sparse, fit$names, 6L,
                                       NCOL(d$y), colnames(cf[[1L]]),
                                       has_matrix = FALSE)
      if (!is.list(dense)) dense <- list(dense)
      expect_identical(dense[[k]], cf[[k]][-1L, ], label = label)
    }
    if (case == "two") expect_named(fit$beta, c("y1", "y2"))
    expect_identical(fit$dim, c(6L, length(fit$lambda)))
    expect_identical(fit$nobs, 40L)
    expect_false(fit$offset)
  }
  skip_if_not_installed("glmnet")
  fit <- blasso_path(habits$x, habits$y, thresh = 1e-12)
  g <- glmnet::glmnet(habits$x, habits$y, lambda = fit$lambda,
                      thresh = 1e-24, maxit = 1e7)
  expect_lt(max(abs(fit$beta[, 20] - g$beta[, 20])), 1e-6)
  expect_identical(dim(fit$beta), dim(g$beta))
})

test_that("x may be a data.frame of numeric columns", {
  frame <- as.data.frame(habits$x)
  frame$V2 <- as.integer(round(frame$V2 * 10))
  x <- habits$x
  x[, 2] <- frame$V2
  fit <- blasso_path(frame, habits$y, nlambda = 10)
  expect_identical(coef(fit), coef(blasso_path(x, habits$y, nlambda = 10)))
  expect_identical(predict(fit, frame[1:3, ]), predict(fit, x[1:3, ]))
  cv <- cv_blasso(frame, habits$y, foldid = rep(1:4, 10), nlambda = 10)
  expect_s3_class(cv, "cv_blasso")
  expect_snapshot(error = TRUE, {
    blasso_path(data.frame(a = 1:4, b = letters[1:4]), 1:4)
    blasso_path(data.frame(a = 1:4, d = as.Date("2020-01-01") + 0:3), 1:4)
    predict(fit, frame[, 1:5])
  })
})
