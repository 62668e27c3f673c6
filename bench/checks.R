# What the argument checks of large inputs cost: the peak memory that
# blasso_path()'s checks add at n = 200, p = 20000 (the process's peak
# resident size after the call less its size before, x itself, 32 MB, being
# the caller's), the whole path's, and how late blasso() at p = 9000 stops
# after a setTimeLimit() that falls at several points of its checks and
# set-up.  Each part runs in a fresh R, so that one's peak does not hide
# another's:
#   R CMD INSTALL --clean --library=/tmp/benchlib .
#   for part in checks path limits; do
#     R_LIBS=/tmp/benchlib Rscript bench/checks.R $part
#   done
library(kelvora)
part <- commandArgs(TRUE)[1]

resident_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# The peak is reset first (Linux's clear_refs), since making the inputs
# peaked higher than they hold.
peak_of <- function(expr) {
  invisible(gc())
  writeLines("5", "/proc/self/clear_refs")
  before <- resident_mb("VmRSS")
  took <- system.time(expr)[["elapsed"]]
  c(seconds = took, peak_mb = resident_mb("VmHWM") - before)
}

if (part %in% c("checks", "path")) {
  n <- 200L
  p <- 20000L
  set.seed(1)
  x <- matrix(rnorm(n * p), n, p)
  y <- drop(x[, 1:40] %*% rnorm(40) + rnorm(n))
  got <- if (part == "checks") {
    # What blasso_path() checks before its engine runs.
    peak_of(kelvora:::path_problem(x, y, NULL, 1, TRUE, TRUE, 1e-7, 1e5))
  } else {
    peak_of(blasso_path(x, y))
  }
  cat(sprintf("%s, n = %d, p = %d: %.2f s, peak extra memory %.0f MB\n",
              part, n, p, got[["seconds"]], got[["peak_mb"]]))
}

if (part == "limits") {
  p <- 9000L
  P <- matrix(0.5, p, p)
  diag(P) <- 1
  C <- matrix(seq_len(p) / p, p, 1)
  for (limit in c(0.01, 0.05, 0.1, 0.2, 0.3, 0.5, 1)) {
    t0 <- proc.time()[["elapsed"]]
    setTimeLimit(elapsed = limit)
    msg <- tryCatch({
      blasso(P, C, lambda = 0, tol = 0, max_sweeps = 1e9)
      "returned"
    }, error = conditionMessage)
    setTimeLimit()
    cat(sprintf("p = %d, limit %.2f s: %s, %.3f s late\n", p, limit, msg,
                proc.time()[["elapsed"]] - t0 - limit))
  }
}
