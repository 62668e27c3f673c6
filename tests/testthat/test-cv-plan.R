# A plan whose workers future's own communication failed on (a call
# stopped while future wrote to one, "failed to call gassign()", or a
# worker that died) would hang the next call: cv_blasso() stops instead,
# saying how to reset the plan, and works again once it is reset. A worker
# that kills itself breaks the plan the same way on any machine, so the
# test does not depend on when a time limit lands.
test_that("a plan left broken is refused with how to reset it, never hung on", {
  skip_if_not_installed("future.apply")
  skip_without_child()
  out <- run_in_child(c(
    "library(kelvora)",
    "future::plan(future::multisession, workers = 2)",
    "set.seed(1)",
    "x <- matrix(rnorm(60 * 4), 60)",
    "y <- x[, 1] + rnorm(60)",
    "broken <- tryCatch(kelvora:::map_folds(1:2, function(k) {",
    "  if (k == 2) tools::pskill(Sys.getpid(), tools::SIGKILL)",
    "  k",
    "}), error = function(e) class(e)[1])",
    "cat('broken:', broken, '\\n')",
    "for (i in 1:2) {",
    "  msg <- tryCatch(cv_blasso(x, y, nfolds = 3), error = conditionMessage)",
    "  cat('refused:', grepl('future::plan(future::sequential)', msg,",
    "      fixed = TRUE), '\\n')",
    "}",
    "future::plan(future::sequential)",
    "future::plan(future::multisession, workers = 2)",
    "cv <- cv_blasso(x, y, nfolds = 3)",
    "cat('reset:', inherits(cv, 'cv_blasso'), '\\n')"
  ))$output
  expect_match(out, "broken: FutureError", info = out)
  expect_match(out, "refused: TRUE\\s+refused: TRUE", info = out)
  expect_match(out, "reset: TRUE", info = out)
})
