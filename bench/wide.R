# A path with far more variables than observations: n = 200, p = 20000,
# q = 1, 100 penalties, where the Gram matrix is formed column by column
# as the path needs it.  Reports our time, the peak memory the call adds
# (the process's peak resident size after the call less its size before),
# and glmnet's time on our penalties at the loosest thresh that leaves its
# objective no worse than ours at every penalty.  Run from the package
# root, each part in a fresh R so that one's peak does not hide the
# other's:
#   R CMD INSTALL --clean --library=/tmp/benchlib .
#   R_LIBS=/tmp/benchlib Rscript bench/wide.R
# It needs glmnet; about five minutes on this machine.
library(kelvora)
if (!requireNamespace("glmnet", quietly = TRUE)) {
  stop("the glmnet package is needed", call. = FALSE)
}

n <- as.integer(Sys.getenv("WIDE_N", "200"))
p <- as.integer(Sys.getenv("WIDE_P", "20000"))
set.seed(1)
x <- matrix(rnorm(n * p), n, p)
beta <- rnorm(p) * (runif(p) < 0.002)
y <- drop(x %*% beta + rnorm(n))

resident_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

sd_n <- function(x) sqrt(colMeans(sweep(x, 2L, colMeans(x))^2))
objective <- function(b, a0, lambda) {
  s <- sd_n(x)
  vapply(seq_along(lambda), function(i) {
    r <- y - a0[i] - drop(x %*% b[, i])
    sum(r^2) / (2 * n) + lambda[i] * sum(s * abs(b[, i]))
  }, 0)
}

invisible(gc())
before <- resident_mb("VmRSS")
ours <- system.time(fit <- blasso_path(x, y))[["elapsed"]]
peak <- resident_mb("VmHWM") - before
b <- as.matrix(coef(fit))
mine <- objective(b[-1, , drop = FALSE], b[1, ], fit$lambda)

# If no thresh down to 1e-16 matches us, glmnet's time at 1e-16 is shown,
# with its (larger) objective excess.
for (thresh in 10^-(7:16)) {
  t <- system.time(g <- glmnet::glmnet(x, y, lambda = fit$lambda,
                                       thresh = thresh, maxit = 1e7))
  gb <- as.matrix(coef(g, s = fit$lambda, exact = FALSE))
  other <- objective(gb[-1, , drop = FALSE], gb[1, ], fit$lambda)
  theirs <- t[["elapsed"]]
  if (all(other <= mine)) break
}
loose <- system.time(glmnet::glmnet(x, y))[["elapsed"]]
cat(sprintf(paste0("n = %d, p = %d: %d penalties, %.0f sweeps, at most %d ",
                   "non-zero\nkelvora %.2f s, peak extra memory %.0f MB\n",
                   "glmnet at thresh %g: %.2f s (%.1fx); at its defaults: ",
                   "%.2f s\nlargest objective excess: ours %.1e, ",
                   "theirs %.1e\n"),
            n, p, length(fit$lambda), sum(fit$sweeps), max(fit$df), ours,
            peak, thresh, theirs, ours / theirs, loose,
            max(mine - pmin(mine, other)), max(other - pmin(mine, other))))
