# A solve that never ends: a negative tol, past the R function's checks.
forever_setup <- c(
  "p <- 160L; q <- 160L",
  "P <- diag(p) + 0.001; Q <- diag(q) + 0.001",
  "C <- matrix(seq_len(p * q) / (p * q), p, q)",
  "forever <- function() .C('blasso', as.double(P), as.double(C),",
  "  as.double(Q), p, q, double(p * q), -1, 0L, double(p * q), 0L,",
  "  PACKAGE = 'kelvora')"
)
# R is usable after a stop when a small solve still gives its answer.
# (test-stops.R stops every entry, this one too, at chosen polls.)
usable <- "blasso(matrix(2), matrix(12), matrix(3), 6) == 1"

test_that("R's time limit and a user's SIGINT stop a solve mid-sweep", {
  for (by in c("time limit", "interrupt")) {
    expect_stops_promptly("forever()", setup = forever_setup, by = by,
                          after = usable)
  }
})

# Parts of a solve that once ran for seconds between two polls, each at the
# size where it did: the rebuild of the estimate of B Q, at about nnz(B) q;
# zero coefficients summing every non-zero of B while certification is off
# (one entry of P below its tame range); the set-up of a large P (copies and
# scans) before the first sweep; and blasso()'s own checks of a large P,
# which once copied and scanned it where R could not stop them. Each solve
# never ends, and is stopped by the poll watch after a count of polls that
# covers its first second or so of work here: a count, not a time, so that
# on any machine the stretch watched holds the same work. No stretch between
# two polls, nor before the first, may be a quarter of it. .C's own copy of
# the arguments is R's, before any poll: its time, as measured by a call
# that does nothing else, is left out.
test_that("every part of a solve polls: no stretch of it runs unpolled", {
  skip_without_child()
  by_c <- c(
    "P <- as.double(P); Q <- as.double(Q); C <- as.double(C)",
    "lambda <- as.double(lambda); start <- as.double(start)",
    "solve <- function(p, q, tol) .C('blasso', P, C, Q, p, q, lambda, tol,",
    "  0L, start, 1L, PACKAGE = 'kelvora')"
  )
  cases <- list(
    rebuild = list(polls = 600, setup = c(
      "p <- q <- 1400L",
      "P <- diag(p) + 0.001; Q <- diag(q) + 0.001",
      "C <- matrix(1, p, q); lambda <- double(p * q)",
      "start <- rep(0.5, p * q)",
      by_c
    )),
    uncertified = list(polls = 800, setup = c(
      "p <- q <- 500L",
      "P <- diag(p) + 0.001; P[2, 1] <- 1e-300; Q <- diag(q) + 0.001",
      "C <- matrix(1, p, q); lambda <- matrix(0, p, q)",
      "start <- matrix(0.5, p, q)",
      "lambda[1:20, ] <- 1e300; start[1:20, ] <- 0",
      by_c
    )),
    setup = list(polls = 160, setup = c(
      "p <- 8000L; q <- 1L",
      "P <- double(p * p); P[seq(1, p * p, p + 1)] <- 1",
      "Q <- 1; C <- rep(1, p); lambda <- rep(0.1, p); start <- double(p)",
      by_c
    )),
    checks = list(polls = 180, setup = c(
      "p <- 9000L; q <- 1L",
      "P <- matrix(0.5, p, p); diag(P) <- 1",
      "C <- matrix(seq_len(p) / p, p, 1)",
      # Equal correlations of 0.5 take thousands of sweeps to settle.
      "solve <- function(p, q, tol) if (p > 1L) blasso(P, C, lambda = 0,",
      "  tol = 0, max_sweeps = 1e9)"
    ))
  )
  for (case in names(cases)) {
    k <- cases[[case]]
    run <- run_in_child(c(
      k$setup,
      "copies <- system.time(solve(1L, 1L, 1e300))[['elapsed']]",
      sprintf("watch(%d)", k$polls),
      "t0 <- elapsed()",
      "got <- tryCatch({solve(p, q, -1); 'finished'},",
      "  error = conditionMessage)",
      "took <- elapsed() - t0 - copies",
      "seen <- watch(NA)",
      sprintf("result <- list(got = got, took = took, copies = copies,
               polls = seen$polls, first = seen$first - copies,
               longest = seen$longest, after = isTRUE(%s))", usable)
    ))
    r <- child_result(run, case)
    stretch <- max(r$first, r$longest)
    problem <- if (!grepl("by the poll watch", r$got)) {
      sprintf("%s: the solve, to stop at poll %d, ended otherwise: %s",
              case, k$polls, r$got)
    } else if (stretch > r$took / 4) {
      sprintf("%s: %.3f s of the %.3f s watched passed without a poll (%s)",
              case, stretch, r$took,
              if (r$first >= r$longest) "before the first" else "between two")
    } else if (!r$after) {
      sprintf("%s: R was not usable after the stop", case)
    }
    expect(is.null(problem), problem %||% "")
  }
})
