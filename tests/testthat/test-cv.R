test_that("cv_blasso() picks cv.glmnet()'s lambda_min on the same folds", {
  skip_if_not_installed("glmnet")
  for (seed in 31:33) {
    d <- path_data(seed, 80, 12)
    foldid <- withr::with_seed(seed, sample(rep(1:5, length.out = 80)))
    cv <- cv_blasso(d$x, d$y, foldid = foldid, thresh = 1e-12)
    theirs <- glmnet::cv.glmnet(d$x, d$y, lambda = cv$lambda,
                                foldid = foldid, thresh = 1e-24,
                                maxit = 1e7)
    # glmnet hands back its copy of the sequence, which can differ from
    # ours in the last bit, so compare where on the sequence each choice is.
    at <- function(l, lambda) which.min(abs(lambda - l))
    expect_identical(at(cv$lambda_min, cv$lambda),
                     at(theirs$lambda.min, theirs$lambda))
    expect_identical(at(cv$lambda_1se, cv$lambda),
                     at(theirs$lambda.1se, theirs$lambda))
    expect_equal(cv$cvm, theirs$cvm, tolerance = 1e-8)
    expect_equal(cv$cvsd, theirs$cvsd, tolerance = 1e-8)
  }
})

test_that("the result has its documented fields and reads the full fit", {
  d <- path_data(34, 40, 4, 2)
  cv <- withr::with_seed(1, cv_blasso(d$x, d$y, nfolds = 4, nlambda = 15))
  L <- length(cv$lambda)
  for (field in c("cvm", "cvsd", "cvup", "cvlo", "nzero")) {
    expect_length(cv[[field]], L)
  }
  expect_identical(cv$lambda, cv$fit$lambda)
  expect_true(cv$lambda_1se >= cv$lambda_min)
  expect_identical(coef(cv), coef(cv$fit, s = cv$lambda_1se))
  expect_identical(predict(cv, d$x[1:2, ], s = "lambda_min"),
                   predict(cv$fit, d$x[1:2, ], s = cv$lambda_min))
  expect_output(print(cv), "1se")
})

test_that("the folds give the same bits on two worker processes", {
  skip_if_not_installed("future.apply")
  skip_on_cran()
  d <- path_data(35, 60, 6, 2)
  run <- function(...) {
    old <- future::plan(...)
    on.exit(future::plan(old))
    expect_no_warning(cv <- withr::with_seed(
      2, cv_blasso(d$x, d$y, omega = diag(c(1, 2)), nfolds = 5)))
    cv
  }
  sequential <- run("sequential")
  parallel <- run("multisession", workers = 2)
  expect_identical(parallel, sequential)
})

# The folds keep both workers busy for seconds; a time limit stops the call
# one second into them. A worker still using CPU a second after the stop
# has not seen the call's stop flag. Linux only: CPU times come from /proc.
test_that("a stopped cv_blasso() stops its workers within a second", {
  skip_if_not_installed("future.apply")
  skip_on_cran()
  skip_if(!file.exists("/proc/self/stat"), "needs /proc")
  skip_if(!nzchar(Sys.which("timeout")), "needs timeout(1)")
  out <- run_in_child(c(
    "library(kelvora)",
    "future::plan(future::multisession, workers = 2)",
    "pids <- unique(unlist(future.apply::future_lapply(1:2,",
    "  function(i) Sys.getpid())))",
    "cpu <- function() sum(vapply(pids, function(pid) {",
    "  f <- strsplit(readLines(sprintf('/proc/%d/stat', pid)), ' ')[[1]]",
    "  sum(as.numeric(f[14:15])) / 100",
    "}, 0))",
    "set.seed(1)",
    "x <- matrix(rnorm(400 * 4000), 400, 4000)",
    "x <- x + 0.9 * x[, c(1, 1:3999)]",
    "y <- drop(x[, 1:20] %*% rnorm(20) + rnorm(400))",
    "slow <- function(f, ...) f(x, y, alpha = 0.5, thresh = 1e-12, ...)",
    "full <- system.time(slow(blasso_path))[['elapsed']]",
    "setTimeLimit(elapsed = full + 1)",
    "msg <- tryCatch(slow(cv_blasso, nfolds = 40),",
    "  error = conditionMessage)",
    "setTimeLimit()",
    "cat('caught:', msg, '\\n')",
    "Sys.sleep(1)",
    "before <- cpu()",
    "Sys.sleep(0.5)",
    "cat(sprintf('cpu: %.2f\\n', cpu() - before))",
    "cat('idle:', cpu() - before < 0.05, '\\n')",
    # The workers take new folds at once, and the flag is this call's alone.
    "small <- system.time(cv <- cv_blasso(x[, 1:5], y, nfolds = 3))",
    "cat('next:', small[['elapsed']] < 5 && inherits(cv, 'cv_blasso'), '\\n')"
  ))
  expect_match(out, "caught: reached elapsed time limit", info = out)
  expect_match(out, "idle: TRUE", info = out)
  expect_match(out, "next: TRUE", info = out)
})

test_that("foldid is read as labels, recoded to 1..K in increasing order", {
  d <- path_data(36, 24, 3)
  folds <- rep(1:4, 6)
  reference <- cv_blasso(d$x, d$y, foldid = folds, nlambda = 8)
  cases <- list(
    shifted = folds + 10,
    huge = c(1e9, 2e9, .Machine$integer.max, 1e15)[folds],
    negative = c(-5, 0, 3, 2147483647)[folds],
    integer = as.integer(folds * 1000L)
  )
  for (case in names(cases)) {
    got <- cv_blasso(d$x, d$y, foldid = cases[[case]], nlambda = 8)
    expect_identical(got$foldid, folds, label = case)
    expect_identical(got$cvm, reference$cvm, label = case)
  }
})

test_that("a problem whose columns are all left out fits its intercepts alone", {
  set.seed(7)
  y <- rnorm(40) + 3
  one <- matrix(0, 40, 1)
  one[7] <- 2
  cases <- list(
    # Fold by fold: the folds without row 7 see an all-zero column.
    fold = list(x = one, lambda = NULL, intercept = TRUE),
    constant = list(x = matrix(5, 40, 3), lambda = c(0.2, 0.1),
                    intercept = TRUE),
    zero = list(x = matrix(0, 40, 2), lambda = 0.3, intercept = FALSE),
    excluded = list(x = cbind(rnorm(40)), lambda = c(0.5, 0.05),
                    intercept = TRUE, penalty_factor = Inf)
  )
  for (case in names(cases)) {
    k <- cases[[case]]
    args <- list(k$x, y, lambda = k$lambda, intercept = k$intercept,
                 penalty_factor = k$penalty_factor %||% 1)
    cv <- withr::with_seed(1, do.call(cv_blasso, c(args, nfolds = 5)))
    expect_true(all(is.finite(cv$cvm)), label = case)
    if (case == "fold") next
    fit <- cv$fit
    L <- length(k$lambda)
    a0 <- if (k$intercept) mean(y) else 0
    expect_identical(fit$lambda, sort(k$lambda, decreasing = TRUE),
                     label = case)
    expect_equal(unname(fit$a0), rep(a0, L), tolerance = 1e-15, label = case)
    expect_identical(fit$df, integer(L), label = case)
    beta <- coef(cv, s = "lambda_min")
    expect_identical(unname(beta[-1L, 1L]), double(ncol(k$x)), label = case)
    expect_identical(unname(predict(fit, k$x[1:2, , drop = FALSE],
                                    s = 0.25)[, 1L]),
                     rep(unname(coef(fit, s = 0.25)[1L, 1L]), 2),
                     label = case)
  }
})
