one <- path_data(21, 40, 5)
two <- path_data(22, 40, 5, 2)
two$omega <- matrix(c(1, 0.6, 0.6, 1.5), 2)

test_that("fits, coefficients and predictions have glmnet's shapes", {
  for (d in list(one, two)) {
    fit <- blasso_path(d$x, d$y, omega = d$omega, nlambda = 20)
    q <- NCOL(d$y)
    L <- length(fit$lambda)
    label <- sprintf("q = %d", q)
    expect_identical(fit$dims, c(n = 40L, p = 5L, q = q), label = label)
    for (field in c("df", "dev.ratio", "gap", "passes", "converged")) {
      expect_length(fit[[field]], L)
    }
    expect_identical(dim(as.matrix(fit$a0)), if (q == 1L) c(L, 1L) else
      c(q, L))
    expect_output(print(fit), "Df +%Dev +Lambda")

    s <- c(fit$lambda[4], fit$lambda[4] / 2)
    cf <- coef(fit, s = s)
    cf <- if (q == 1L) list(cf) else cf
    expect_length(cf, q)
    for (m in cf) {
      expect_s4_class(m, "dgCMatrix")
      expect_identical(dimnames(m), list(c("(Intercept)", paste0("V", 1:5)),
                                         c("s1", "s2")), label = label)
    }
    cf <- lapply(cf, as.matrix)

    newx <- d$x[1:3, ]
    pred <- predict(fit, newx, s = s)
    expect_identical(dim(pred), if (q == 1L) c(3L, 2L) else c(3L, q, 2L))
    pred <- array(pred, c(3L, q, 2L))
    for (k in seq_len(q)) {
      expect_equal(pred[, k, ], cbind(1, newx) %*% cf[[k]],
                   tolerance = 1e-12, ignore_attr = TRUE, label = label)
    }
    nonzero <- predict(fit, s = s, type = "nonzero")
    used <- Reduce(`|`, lapply(cf, function(m) m[-1L, ] != 0))
    expect_identical(nonzero, list(s1 = unname(which(used[, 1])),
                                   s2 = unname(which(used[, 2]))),
                     label = label)
    expect_identical(fit$df[4], length(nonzero$s1))
  }
})

test_that("plots draw for either axis, by number or by name", {
  withr::local_pdf(NULL)
  fit <- blasso_path(two$x, two$y, omega = two$omega, nlambda = 10)
  expect_invisible(plot(fit))
  expect_invisible(plot(fit, response = "y2", xvar = "norm", label = TRUE))
  cv <- cv_blasso(one$x, one$y, nfolds = 4, nlambda = 10)
  expect_invisible(plot(cv))
})

test_that("a penalty that reaches its own bound does not starve the rest", {
  # At thresh 1e-12 the elastic net's sweeps need tens of passes a penalty;
  # three are too few, and every penalty gets its three all the same.
  d <- path_data(23, 40, 8)
  expect_warning(
    few <- blasso_path(d$x, d$y, nlambda = 8, thresh = 1e-12, alpha = 0.5,
                       maxit_lambda = 3),
    "`maxit_lambda` = 3 for one penalty")
  full <- blasso_path(d$x, d$y, nlambda = 8, thresh = 1e-12, alpha = 0.5)
  expect_true(all(full$converged))
  expect_false(all(few$converged))
  expect_identical(length(few$lambda), length(full$lambda))
  # The first penalty's passes hold the check before any penalty too.
  expect_true(all(few$passes <= 3 + (seq_along(few$passes) == 1)))
  expect_true(all(few$passes[-1] == 3 | few$converged[-1]))
})

test_that("one warning names the penalties that run out of passes", {
  d <- path_data(23, 40, 8)
  expect_snapshot(fit <- blasso_path(d$x, d$y, nlambda = 5, thresh = 1e-12,
                                     alpha = 0.5, maxit = 4))
  expect_false(all(fit$converged))
  expect_identical(fit$npasses, sum(fit$passes))
})

test_that("print() says what Df counts and gives each penalty its own digits, one format for any q", {
  for (d in list(one, two)) {
    q <- NCOL(d$y)
    fit <- blasso_path(d$x, d$y, omega = d$omega, nlambda = 40,
                       lambda = exp(seq(log(5), log(5e-7), length.out = 40)),
                       relax = TRUE)
    out <- utils::capture.output(print(fit, digits = 4))
    label <- sprintf("q = %d", q)
    rows <- out[grep("Lambda$", out) + seq_len(40L)]
    last <- strsplit(trimws(rows[40L]), " +")[[1L]]
    expect_identical(last[length(last)], "0.0000005", label = label)
    expect_false(any(grepl("e-", rows)), label = label)
    # Each penalty to its own 4 digits, not padded to another's width.
    expect_true(any(grepl(" 3\\.307$", rows)), label = label)
    expect_match(out, "Df +%Dev +%Dev R +Lambda", all = FALSE)
    expect_match(out, if (q == 1L) "^Df: the variables with a non-zero coefficient$"
                 else "^Df: .* for any of the 2 responses$", all = FALSE,
                 label = label)
  }
})

test_that("coef() stores glmnet's entries and names, and is dense without Matrix", {
  skip_if_not_installed("Matrix")
  for (intercept in c(TRUE, FALSE)) {
    fit <- blasso_path(one$x, one$y, nlambda = 8, intercept = intercept)
    cf <- coef(fit)
    label <- sprintf("intercept = %s", intercept)
    expect_identical(colnames(cf), paste0("s", seq_along(fit$lambda) - 1L),
                     label = label)
    expect_identical(cf@x, as.matrix(cf)[as.matrix(cf) != 0], label = label)
    expect_identical(coef(fit), predict(fit, type = "coefficients"))
    if (!intercept) expect_false(any(cf@i == 0L), label = label)
    env <- asNamespace("kelvora")$dense_coef_told
    rm(list = ls(env), envir = env)
    expect_message(dense <- kelvora:::path_coef(fit, NULL, has_matrix = FALSE),
                   "dense matrices: the Matrix package")
    expect_identical(dense, as.matrix(cf), label = label)
    expect_no_message(kelvora:::path_coef(fit, NULL, has_matrix = FALSE))
  }
  expect_output(print(summary(coef(fit))), "with [0-9]+ entries")
})
