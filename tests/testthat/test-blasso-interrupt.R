# A solve that never ends (a negative tol, past the R function's checks) is
# run in a child R process, so that a solver which ignored interrupts would
# fail this test on the timeout instead of hanging the suite.
run_child <- function(code, signal_after = NULL, limit = 60) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "library(kelvora)",
    "p <- 160L; q <- 160L",
    "P <- diag(p) + 0.001; Q <- diag(q) + 0.001",
    "C <- matrix(seq_len(p * q) / (p * q), p, q)",
    "forever <- function() .C('blasso', as.double(P), as.double(C),",
    "  as.double(Q), p, q, double(p * q), -1, 0L, double(p * q), 0L,",
    "  PACKAGE = 'kelvora')",
    code,
    # R stays usable afterwards.
    "cat('after:', blasso(matrix(2), matrix(12), matrix(3), 6), '\\n')"
  ), script)
  # With signal_after, SIGINT goes at that time and SIGKILL at the limit.
  timeout <- if (is.null(signal_after)) limit else
    c("-s", "INT", "-k", limit, signal_after)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  out <- suppressWarnings(system2(
    "timeout", c(timeout, file.path(R.home("bin"), "Rscript"), script),
    stdout = TRUE, stderr = TRUE, env = paste0("R_LIBS=", libs)))
  paste(out, collapse = "\n")
}

test_that("a time limit stops a solve mid-sweep and leaves R usable", {
  skip_on_cran()
  skip_if(!nzchar(Sys.which("timeout")), "needs timeout(1)")
  # One sweep of this problem takes far longer than the limit.
  out <- run_child(c(
    "setTimeLimit(elapsed = 0.5)",
    "t0 <- proc.time()[['elapsed']]",
    "msg <- tryCatch(forever(), error = conditionMessage)",
    "setTimeLimit()",
    "cat('caught:', msg, '\\n')",
    "cat('within:', proc.time()[['elapsed']] - t0 < 5, '\\n')"
  ))
  expect_match(out, "caught: reached elapsed time limit")
  expect_match(out, "within: TRUE")
  expect_match(out, "after: 1")
})

test_that("a user interrupt stops a solve and reaches the caller", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("timeout")), "needs timeout(1)")
  out <- run_child(c(
    "got <- tryCatch(forever(), interrupt = function(e) 'interrupt')",
    "cat('caught:', got, '\\n')"
  ), signal_after = 2)
  expect_match(out, "caught: interrupt")
  expect_match(out, "after: 1")
})
