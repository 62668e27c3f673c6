# How late a solve stops after setTimeLimit(), on problems built to keep one
# part of it (set-up, the rebuild of the estimate, exact sums without
# certification, the shared sums of a dense row, the literal fallback) busy
# for long.  Each case runs in a child R of its own, calling the .C entry
# directly with tol = -1 so that it never ends by itself, once for each of
# four time limits, so that the limit falls in different parts of the
# solve; every limit falls well after .C's own copies of the arguments, which
# R makes before the entry starts and does not poll during (that time is
# printed as copies_s).  The worst of the four is reported, with the delay
# after the copies at which it came.  Run from the package root after
# installing kelvora:
#   R CMD INSTALL --clean --library=/tmp/benchlib .
#   R_LIBS=/tmp/benchlib Rscript bench/latency.R
# It needs about 3 GB of memory, for the p = 10000 case.
cases <- list(
  rebuild = c(
    "p <- q <- 2000L",
    "P <- diag(p) + 0.001; Q <- diag(q) + 0.001",
    "C <- matrix(1, p, q); lambda <- double(p * q); start <- rep(0.5, p * q)"
  ),
  uncertified = c(
    "p <- q <- 1000L",
    "P <- diag(p) + 0.001; P[2, 1] <- 1e-300; Q <- diag(q) + 0.001",
    "C <- matrix(1, p, q); lambda <- matrix(0, p, q)",
    "start <- matrix(0.5, p, q); lambda[1:20, ] <- 1e300; start[1:20, ] <- 0"
  ),
  setup = c(
    "p <- 10000L; q <- 1L",
    "P <- double(p * p); P[seq(1, p * p, p + 1)] <- 1",
    "Q <- 1; C <- rep(1, p); lambda <- rep(0.1, p); start <- double(p)"
  ),
  dense_rows = c(
    "p <- q <- 2000L",
    "P <- diag(p) + 0.001; P[2, 1] <- 1e-300; Q <- diag(q) + 0.001",
    "C <- matrix(1, p, q); lambda <- double(p * q); start <- rep(0.5, p * q)"
  ),
  wide_q = c(
    "p <- 1L; q <- 8000L",
    "P <- 1; Q <- diag(q) + 0.001",
    "C <- matrix(1, p, q); lambda <- double(p * q); start <- rep(0.5, p * q)"
  ),
  literal = c(
    "p <- q <- 1000L",
    "P <- diag(p) + 0.001; Q <- diag(q) + 0.001",
    "C <- matrix(1, p, q); C[1] <- NaN; lambda <- double(p * q)",
    "start <- rep(0.5, p * q)"
  )
)

child <- c(
  "library(kelvora)",
  "P <- as.double(P); Q <- as.double(Q); C <- as.double(C)",
  "lambda <- as.double(lambda); start <- as.double(start)",
  "solve <- function(p, q, tol) .C('blasso', P, C, Q, p, q, lambda, tol, 0L,",
  "  start, 1L, NAOK = TRUE, PACKAGE = 'kelvora')",
  # The same copies with a 1 x 1 problem that runs no sweep.
  "copies <- system.time(solve(1L, 1L, 1e300))[['elapsed']]",
  "limit <- 2 * copies + delay",
  "t0 <- proc.time()[['elapsed']]",
  "setTimeLimit(elapsed = limit)",
  "msg <- tryCatch({solve(p, q, -1); 'returned'}, error = conditionMessage)",
  "setTimeLimit()",
  "late <- proc.time()[['elapsed']] - t0 - limit",
  "cat(sprintf('%.3f %.3f %s\\n', copies, late, msg))"
)

delays <- c(0.1, 0.5, 1.5, 3)
rows <- list()
for (case in names(cases)) {
  worst <- NULL
  for (delay in delays) {
    script <- tempfile(fileext = ".R")
    writeLines(c(cases[[case]], sprintf("delay <- %g", delay), child), script)
    out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE,
                   stderr = FALSE)
    unlink(script)
    fields <- strsplit(utils::tail(out, 1), " ", fixed = TRUE)[[1]]
    row <- data.frame(case = case, copies_s = as.numeric(fields[1]),
                      delay_s = delay, late_s = as.numeric(fields[2]),
                      stopped_by = paste(fields[-(1:2)], collapse = " "))
    if (is.null(worst) || row$late_s > worst$late_s) worst <- row
  }
  rows[[case]] <- worst
}
cat("Seconds from the time limit to the caught error (late_s), the worst of",
    "limits set delay_s after the copies\n")
print(do.call(rbind, rows), row.names = FALSE)
