# Products large enough to take seconds, stopped by a time limit in a child
# R process, so that an entry which ignored it would fail on the timeout
# instead of hanging the suite.
test_that("a time limit stops the data products and leaves R usable", {
  skip_on_cran()
  skip_if(!nzchar(Sys.which("timeout")), "needs timeout(1)")
  out <- run_in_child(c(
    "library(kelvora)",
    # About 10^10 products: seconds even on a fast machine.
    "x <- matrix(rnorm(2000 * 3000), 2000)",
    "y <- matrix(rnorm(2000), 2000)",
    "setTimeLimit(elapsed = 0.5)",
    "t0 <- proc.time()[['elapsed']]",
    "msg <- tryCatch(kelvora:::data_products(x, y), error = conditionMessage)",
    "setTimeLimit()",
    "cat('caught:', msg, '\\n')",
    "cat('within:', proc.time()[['elapsed']] - t0 < 1.5, '\\n')",
    "small <- kelvora:::data_products(diag(2), matrix(1:2 + 0, 2))",
    "cat('after:', small$xscale, '\\n')"
  ))
  expect_match(out, "caught: reached elapsed time limit")
  expect_match(out, "within: TRUE")
  expect_match(out, "after: 0.5 0.5")
})
