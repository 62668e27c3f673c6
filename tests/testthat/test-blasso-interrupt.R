# A solve that never ends (a negative tol, past the R function's checks) is
# run in a child R process, so that a solver which ignored interrupts would
# fail this test on the timeout instead of hanging the suite.
run_child <- function(code, signal_after = NULL, limit = 60,
                      setup = forever_setup) {
  # With signal_after, SIGINT goes at that time and SIGKILL at the limit.
  timeout <- if (is.null(signal_after)) limit else
    c("-s", "INT", "-k", limit, signal_after)
  run_in_child(c(
    "library(kelvora)",
    setup,
    code,
    # R stays usable afterwards.
    "cat('after:', blasso(matrix(2), matrix(12), matrix(3), 6), '\\n')"
  ), timeout)
}

forever_setup <- c(
  "p <- 160L; q <- 160L",
  "P <- diag(p) + 0.001; Q <- diag(q) + 0.001",
  "C <- matrix(seq_len(p * q) / (p * q), p, q)",
  "forever <- function() .C('blasso', as.double(P), as.double(C),",
  "  as.double(Q), p, q, double(p * q), -1, 0L, double(p * q), 0L,",
  "  PACKAGE = 'kelvora')"
)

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

# Problems where a part of the solve once ran for seconds between two polls,
# each scaled down to a few seconds of such work: the rebuild of the estimate
# of B Q, at about nnz(B) q; zero coefficients summing every non-zero of B
# while certification is off (one entry of P below its tame range); the
# set-up of a large P (copies and scans) before the first sweep; and
# blasso()'s own checks of a large P, which once copied and scanned it where
# R could not stop them. The goal is a stop within a second at any size, so
# these must stop well within it. .C's own copy of the arguments is not
# polled by R: the time limit is set to fall after it, as measured by a call
# that does nothing else. blasso() makes no such copy.
test_that("a time limit stops every part of a solve promptly", {
  skip_on_cran()
  skip_if(!nzchar(Sys.which("timeout")), "needs timeout(1)")
  by_c <- c(
    "P <- as.double(P); Q <- as.double(Q); C <- as.double(C)",
    "lambda <- as.double(lambda); start <- as.double(start)",
    "solve <- function(p, q, tol) .C('blasso', P, C, Q, p, q, lambda, tol,",
    "  0L, start, 1L, PACKAGE = 'kelvora')",
    "after <- 0.3"
  )
  cases <- list(
    rebuild = c(
      "p <- q <- 1400L",
      "P <- diag(p) + 0.001; Q <- diag(q) + 0.001",
      "C <- matrix(1, p, q); lambda <- double(p * q)",
      "start <- rep(0.5, p * q)",
      by_c
    ),
    uncertified = c(
      "p <- q <- 500L",
      "P <- diag(p) + 0.001; P[2, 1] <- 1e-300; Q <- diag(q) + 0.001",
      "C <- matrix(1, p, q); lambda <- matrix(0, p, q)",
      "start <- matrix(0.5, p, q)",
      "lambda[1:20, ] <- 1e300; start[1:20, ] <- 0",
      by_c
    ),
    setup = c(
      "p <- 8000L; q <- 1L",
      "P <- double(p * p); P[seq(1, p * p, p + 1)] <- 1",
      "Q <- 1; C <- rep(1, p); lambda <- rep(0.1, p); start <- double(p)",
      by_c
    ),
    checks = c(
      "p <- 9000L; q <- 1L",
      "P <- matrix(0.5, p, p); diag(P) <- 1",
      "C <- matrix(seq_len(p) / p, p, 1)",
      # Equal correlations of 0.5 take thousands of sweeps to settle.
      "solve <- function(p, q, tol) if (p > 1L) blasso(P, C, lambda = 0,",
      "  tol = 0, max_sweeps = 1e9)",
      # Early, so that the limit falls in the checks.
      "after <- 0.05"
    )
  )
  for (case in names(cases)) {
    out <- run_child(c(
      "copies <- system.time(solve(1L, 1L, 1e300))[['elapsed']]",
      "limit <- copies + after",
      "t0 <- proc.time()[['elapsed']]",
      "setTimeLimit(elapsed = limit)",
      "msg <- tryCatch({solve(p, q, -1); 'returned'},",
      "  error = conditionMessage)",
      "setTimeLimit()",
      "cat('caught:', msg, '\\n')",
      "late <- proc.time()[['elapsed']] - t0 - limit",
      "cat(sprintf('late: %.3f s\\n', late))",
      "cat('prompt:', late < 0.5, '\\n')"
    ), setup = cases[[case]])
    expect_match(out, "caught: reached elapsed time limit", label = case,
                 info = out)
    expect_match(out, "prompt: TRUE", label = case, info = out)
    expect_match(out, "after: 1", label = case, info = out)
  }
})
