test_that("cv_blasso() picks cv.glmnet()'s lambda_min on the same folds", {
  skip_if_not_installed("glmnet")
  for (seed in checked_cases(31:33)) {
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

# The call is interrupted while both workers are inside the native fit of a
# fold: the problem is sized in the child until one fit of it, and so about
# one fold, takes a second or more of CPU time, and a watcher outside R sends
# the SIGINT once each worker has spent a quarter of that in the call,
# whatever the machine's speed or load. A worker checks the call's stop flag between
# folds too, so the test asks each worker's poll watch (helper-stops.R)
# whether its fold left through a native poll: the flag must be seen inside
# the fit, not only after it. The workers must then fall idle, and take the
# next call's folds. Linux only: CPU times come from /proc.
test_that("an interrupted cv_blasso() stops its workers inside their folds", {
  skip_if_not_installed("future.apply")
  skip_if(!file.exists("/proc/self/stat"), "needs /proc")
  expect_stops_promptly(
    "slow(cv_blasso, nfolds = 3)",
    setup = c(
      "future::plan(future::multisession, workers = 2)",
      "on_workers <- function(f) future.apply::future_lapply(1:2,",
      "  function(i) c(pid = Sys.getpid(), f()), future.seed = NULL,",
      "  future.packages = 'kelvora')",
      "pids <- unique(vapply(on_workers(function() NULL), `[[`, 0, 'pid'))",
      "ticks <- function(pid) {",
      "  f <- strsplit(readLines(sprintf('/proc/%d/stat', pid)), ' ')[[1]]",
      "  sum(as.numeric(f[14:15]))",
      "}",
      "cpu <- function() sum(vapply(pids, ticks, 0)) / 100",
      "make <- function(p) {",
      "  set.seed(1)",
      "  x <- matrix(rnorm(400 * p), 400, p)",
      "  x <- x + 0.9 * x[, c(1, 1:(p - 1))]",
      "  list(x = x, y = drop(x[, 1:20] %*% rnorm(20) + rnorm(400)))",
      "}",
      "slow <- function(f, ...) suppressWarnings(f(d$x, d$y, alpha = 0.05,",
      "  nlambda = 200, lambda_min_ratio = 1e-4, thresh = 1e-12, ...))",
      "p <- 2000",
      "d <- make(p)",
      "slow(blasso_path)",
      "repeat {",
      "  full <- system.time(slow(blasso_path))",
      "  if (full[['user.self']] >= 1 || p >= 32000) break",
      "  p <- min(32000, p * max(2, ceiling(1.2 / full[['user.self']])))",
      "  d <- make(p)",
      "}",
      "invisible(on_workers(function() watch()))",
      # In clock ticks of 1/100 s, as /proc counts them; the watcher gives up
      # after a minute, and stops if this R has gone.
      "busy <- round(100 * full[['user.self']] / 4)",
      "from <- vapply(pids, ticks, 0)",
      "watcher <- sprintf(paste(",
      "  '(n=0; while kill -0 %1$d 2>/dev/null; do',",
      "  'a=$(cut -d\" \" -f14,15 /proc/%2$d/stat | tr \" \" +);',",
      "  'b=$(cut -d\" \" -f14,15 /proc/%3$d/stat | tr \" \" +);',",
      "  'if [ $(($a - %4$d)) -ge %6$d ] && [ $(($b - %5$d)) -ge %6$d ] ||',",
      "  '[ $n -ge 6000 ]; then kill -INT %1$d; exit; fi;',",
      "  'n=$((n + 1)); sleep 0.01; done)'),",
      "  Sys.getpid(), as.integer(pids[1]), as.integer(pids[2]),",
      "  as.integer(from[1]), as.integer(from[2]), as.integer(busy))"
    ),
    by = "interrupt", start = "system(watcher, wait = FALSE)", limit = "NA",
    late = "NA", probe = FALSE, inside = FALSE,
    check = c(
      # Idle: under a twentieth of a second of CPU in half a second.
      "patience <- 2 + full[['elapsed']]",
      "t0 <- elapsed()",
      "repeat {",
      "  before <- cpu(); Sys.sleep(0.5)",
      "  if (cpu() - before < 0.05) break",
      "  if (elapsed() - t0 > patience) return(sprintf(",
      "    'the workers still ran %.1f s after the stop: they did not see its stop flag',",
      "    elapsed() - t0))",
      "}",
      "seen <- on_workers(function() unlist(watch(NA)))",
      "if (any(vapply(seen, `[[`, 0, 'polls') == 0)) return(",
      "  'the stop came before both workers were in the native fit of a fold')",
      "if (!all(vapply(seen, `[[`, 0, 'in_poll') == 1)) return(",
      "  'a worker saw the stop flag only after the native fit of its fold')",
      "NULL"
    ),
    # The workers take new folds, and the flag was that call's alone.
    after = "inherits(cv_blasso(d$x[, 1:5], d$y, nfolds = 3), 'cv_blasso')"
  )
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
