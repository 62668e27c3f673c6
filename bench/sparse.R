# blasso_path() against glmnet on a sparse x (a "dgCMatrix", n = 10000,
# p = 5000, 1% non-zero), both at their defaults and at matched accuracy,
# and the peak memory of each call against the size of x. Run from the
# package root:
#   R CMD INSTALL --preclean --clean --library=/tmp/benchlib .
#   R_LIBS=/tmp/benchlib Rscript bench/sparse.R [rounds=N]
# It needs glmnet and Matrix. About 2 minutes here; bench/README.md says
# what each figure means. The memory rows come from bench/lasso-memory.R,
# each call in a fresh process.
args <- commandArgs(trailingOnly = TRUE)
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  if (length(file)) dirname(normalizePath(file[1L])) else "bench"
})
source(file.path(here, "lasso-helpers.R"))
for (pkg in c("glmnet", "Matrix")) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    stop(sprintf("the %s package is needed", pkg), call. = FALSE)
  }
}

suppressPackageStartupMessages(library(kelvora))
options(width = 200)
rounds <- as.integer(flag("rounds", "5"))
started <- now()
d <- sparse_gauss(10000L, 5000L, 0.01)
x <- d$x
y <- d$y
n <- nrow(x)
p <- ncol(x)

# The problem on the original scale with the centring kept implicit, as
# both sides keep it: X~ = (X - 1 m') / s, s the standard deviations with
# divisor n.
xm <- Matrix::colMeans(x)
xs <- sqrt(Matrix::colSums(x^2) / n - xm^2)
yc <- y - mean(y)
nullobj <- sum(yc^2) / (2 * n)
# The fit's beta (original scale) as the centred residual.
centred_residual <- function(beta) {
  nz <- which(beta != 0)
  if (!length(nz)) return(yc)
  xb <- as.vector(x[, nz, drop = FALSE] %*% beta[nz])
  yc - (xb - sum(xm[nz] * beta[nz]))
}
# The duality gap of lasso-helpers.R's duality_gap(), from sparse products.
gap_of <- function(lambda, beta) {
  r <- centred_residual(beta)
  g <- (as.vector(Matrix::crossprod(x, r)) - xm * sum(r)) / xs / n
  b <- beta * xs
  t <- min(1, lambda / max(abs(g)))
  (1 - t)^2 * sum(r^2) / (2 * n) + sum(lambda * abs(b) - t * g * b)
}
# f(fit) - f(ref) from the differences, as objective_difference() forms it
# (intercepts drop out: both residuals are centred).
excess_of <- function(lambda, beta, ref) {
  r1 <- centred_residual(beta)
  r0 <- centred_residual(ref)
  sum((r1 - r0) * (r1 + r0)) / (2 * n) +
    lambda * sum(xs * (abs(beta) - abs(ref)))
}
betas <- function(fit) as.matrix(coef(fit))[-1L, , drop = FALSE]

# Every fit on our default fit's penalties. The tight reference stops at
# thresh 1e-11: with some 5000 variables in the late fits, 1e-12 is below
# what their certificates reach in double precision here.
ours_tight <- 1e-11
fit <- blasso_path(x, y)
lam <- fit$lambda
fits <- list(
  ours = betas(fit),
  ours_tight = betas(blasso_path(x, y, lambda = lam, thresh = ours_tight)),
  glmnet = betas(glmnet::glmnet(x, y, lambda = lam)),
  glmnet_1e12 = betas(glmnet::glmnet(x, y, lambda = lam, thresh = 1e-12)),
  glmnet_tight = betas(glmnet::glmnet(x, y, lambda = lam, thresh = 1e-14,
                                      maxit = 1e8)))
candidates <- 10^-(7:11)
accuracy <- function(fits) {
  diffs <- sapply(fits, function(b) {
    vapply(seq_along(lam), function(i) {
      excess_of(lam[i], b[, i], fits$ours_tight[, i])
    }, 0)
  })
  best <- pmin(0, apply(diffs, 1L, min))
  list(excess = apply(diffs - best, 2L, max) / nullobj,
       gap = vapply(fits, function(b) {
         max(vapply(seq_along(lam), function(i) gap_of(lam[i], b[, i]), 0))
       }, 0) / nullobj)
}
acc <- accuracy(fits)
matched <- 1e-7
for (t in candidates) {
  matched <- t
  key <- if (t == 1e-7) "ours" else paste0("ours_", format(t))
  if (is.null(fits[[key]])) {
    fits[[key]] <- betas(blasso_path(x, y, thresh = t))
    acc <- accuracy(fits)
  }
  if (acc$excess[[key]] <= acc$excess[["glmnet_1e12"]]) break
}
mkey <- if (matched == 1e-7) "ours" else paste0("ours_", format(matched))

calls <- list(
  ours = function() blasso_path(x, y),
  glmnet = function() glmnet::glmnet(x, y),
  glmnet_1e12 = function() glmnet::glmnet(x, y, thresh = 1e-12))
if (matched != 1e-7) {
  calls$ours_matched <- function() blasso_path(x, y, thresh = matched)
}
times <- time_rounds(calls, rounds)
if (is.null(calls$ours_matched)) times <- cbind(times, ours_matched = times[, "ours"])
ratio <- function(num, den) {
  r <- times[, num] / times[, den]
  sprintf("%.3g (%.3g-%.3g)", median(r), min(r), max(r))
}
med <- function(who) sprintf("%.3g", median(times[, who]))

cat("Benchmark: blasso_path() against glmnet on a sparse x\n")
cat(sprintf("kelvora %s, glmnet %s, Matrix %s; %s; %d rounds after one untimed call\n",
            utils::packageVersion("kelvora"), utils::packageVersion("glmnet"),
            utils::packageVersion("Matrix"), R.version.string, rounds))
cat(sprintf("n = %d, p = %d, %d stored entries (%.2f%%); %d penalties (glmnet's own: %d)\n\n",
            n, p, length(x@x), 100 * length(x@x) / (n * p), length(lam),
            length(glmnet::glmnet(x, y)$lambda)))
cat("Seconds (medians) and speed-up = glmnet / ours, median (min-max) over rounds\n")
print(data.frame(
  comparison = c("at the defaults", "at matched accuracy"),
  ours_thresh = c("1e-07", format(matched)),
  glmnet_thresh = c("1e-07", "1e-12"),
  ours_s = c(med("ours"), med("ours_matched")),
  glmnet_s = c(med("glmnet"), med("glmnet_1e12")),
  speedup = c(ratio("glmnet", "ours"), ratio("glmnet_1e12", "ours_matched"))),
  right = FALSE, row.names = FALSE)
cat("\nAccuracy on our penalties: worst (objective - best found) / null objective,",
    "and worst duality gap / null objective\n")
sci <- function(v) formatC(v, format = "e", digits = 1)
print(data.frame(fit = names(acc$excess), excess = sci(acc$excess),
                 gap = sci(acc$gap)), right = FALSE, row.names = FALSE)
cat(sprintf("our certificate: worst %s of the null objective\n",
            sci(max(fit$gap) / fit$nullobj)))

memory_row <- function(who) {
  v <- memory_run(here, who, "sparse10k")
  data.frame(call = who, x_mb = v[["x_mb"]], inputs_mb = v[["inputs_mb"]],
             peak_mb = v[["peak_mb"]],
             extra_mb = round(v[["peak_mb"]] - v[["inputs_mb"]], 1),
             extra_over_x = round((v[["peak_mb"]] - v[["inputs_mb"]]) / v[["x_mb"]], 2),
             peak_reset = if (isTRUE(v[["reset"]] == 1)) "yes" else "no",
             seconds = v[["seconds"]])
}
cat("\nMemory, each call in a fresh Rscript: peak resident size (VmHWM) less",
    "the resident size once the data are made, MB, and over the size of x\n")
mem <- do.call(rbind, lapply(c("kelvora", "glmnet"), memory_row))
print(mem, right = FALSE, row.names = FALSE)
k <- mem$extra_over_x[mem$call == "kelvora"]
cat(sprintf("kelvora's peak under 3 x the size of x: %s\n",
            if (length(k) && !is.na(k) && k < 3) "yes" else "no"))
cat(sprintf("\nWhole run: %.0f s; load average at the end %s\n", now() - started,
            paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE),
                  collapse = " ")))
