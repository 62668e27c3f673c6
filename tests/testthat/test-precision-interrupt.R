# A fit of many seconds, stopped by a time limit in a child R process, so
# that a fit which ignored it would fail on the timeout instead of hanging
# the suite.
test_that("a time limit stops a fit promptly and leaves R usable", {
  skip_on_cran()
  skip_if(!nzchar(Sys.which("timeout")), "needs timeout(1)")
  out <- run_in_child(c(
    "library(kelvora)",
    "q <- 1500L",
    "S <- diag(q) + 0.5",
    "setTimeLimit(elapsed = 0.5)",
    "t0 <- proc.time()[['elapsed']]",
    "msg <- tryCatch({sparse_precision(S, 1e-6, tol = 1e-14); 'returned'},",
    "  error = conditionMessage)",
    "setTimeLimit()",
    "cat('caught:', msg, '\\n')",
    "cat(sprintf('late: %.3f s\\n', proc.time()[['elapsed']] - t0 - 0.5))",
    "cat('prompt:', proc.time()[['elapsed']] - t0 < 1.5, '\\n')",
    "cat('after:', sparse_precision(matrix(4), 1)$omega, '\\n')"
  ))
  expect_match(out, "caught: reached elapsed time limit", info = out)
  expect_match(out, "prompt: TRUE", info = out)
  expect_match(out, "after: 0.25", info = out)
})

test_that("a user interrupt stops a fit and reaches the caller", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("timeout")), "needs timeout(1)")
  out <- run_in_child(c(
    "library(kelvora)",
    "S <- diag(1500) + 0.5",
    "got <- tryCatch(sparse_precision(S, 1e-6, tol = 1e-14, max_sweeps = 1e6),",
    "  interrupt = function(e) 'interrupt')",
    "cat('caught:', got, '\\n')",
    "cat('after:', sparse_precision(matrix(4), 1)$omega, '\\n')"
  ), timeout = c("-s", "INT", "-k", 60, 2))
  expect_match(out, "caught: interrupt", info = out)
  expect_match(out, "after: 0.25", info = out)
})
