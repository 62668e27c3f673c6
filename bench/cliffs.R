# The designs the path engine once fell off a cliff on, against glmnet:
# copies of an active column, n = 500 with p = 1000, and a sparse x of
# 20000 x 10000 at 0.5% (Gaussian values, and 0/1 values with Zipf column
# frequencies), each path at both sides' defaults and at matched accuracy
# (glmnet at thresh = 1e-12), cv_blasso() against cv.glmnet(), the sparse
# 0/1 path at thresh 1e-10, 1e-11 and 1e-12, the accuracy of every path
# (worst certificate, excess over the best objective found, and the excess
# over a polish of each fit by blasso()) and the memory above the inputs.
# Run from the package root:
#   R CMD INSTALL --preclean --clean --library=/tmp/benchlib .
#   R_LIBS=/tmp/benchlib Rscript bench/cliffs.R [rounds=N] [cases=a,b]
# `cases` picks some of copy, p1000, sparse, cv, tight and memory. It needs
# glmnet and Matrix; 5-8 minutes here. bench/README.md says what each
# figure means.
suppressPackageStartupMessages(library(kelvora))
options(width = 200)
for (pkg in c("glmnet", "Matrix")) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    stop(sprintf("the %s package is needed", pkg), call. = FALSE)
  }
}
if (requireNamespace("future", quietly = TRUE)) future::plan("sequential")
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  if (length(file)) dirname(normalizePath(file[1L])) else "bench"
})
source(file.path(here, "lasso-helpers.R"))

args <- commandArgs(trailingOnly = TRUE)
rounds <- as.integer(flag("rounds", "3"))
chosen <- strsplit(flag("cases", "copy,p1000,sparse,cv,tight,memory"), ",")[[1L]]
started <- now()
sci <- function(v) ifelse(is.na(v), "-", formatC(v, format = "e", digits = 1))
ratio <- function(times, num, den) {
  r <- times[, num] / times[, den]
  sprintf("%.3g (%.3g-%.3g)", median(r), min(r), max(r))
}
med <- function(times, who) sprintf("%.3g", median(times[, who]))

cat("Benchmark: the engine's former cliffs against glmnet\n")
cat(sprintf("kelvora %s, glmnet %s, Matrix %s; %s; nproc %s; load average %s\n",
            utils::packageVersion("kelvora"), utils::packageVersion("glmnet"),
            utils::packageVersion("Matrix"), R.version.string,
            system2("nproc", stdout = TRUE),
            paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE),
                  collapse = " ")))
cat(sprintf("%d rounds per call after one untimed call, alternating\n\n", rounds))

# ------------------------------------------------------------ accuracy

# A problem on the solver's scale: X~ (columns centred and scaled to unit
# variance with divisor n), y~ centred, as the engine and glmnet fit it.
scaled_problem <- function(x, y) {
  n <- nrow(x)
  xm <- Matrix::colMeans(x)
  xs <- sqrt(pmax(Matrix::colSums(x^2) / n - xm^2, 0))
  yc <- y - mean(y)
  list(x = x, n = n, xm = xm, xs = xs, yc = yc, nullobj = sum(yc^2) / (2 * n))
}
# The centred residual of original-scale coefficients beta.
centred_residual <- function(pr, beta) {
  nz <- which(beta != 0)
  if (!length(nz)) return(pr$yc)
  xb <- as.vector(pr$x[, nz, drop = FALSE] %*% beta[nz])
  pr$yc - (xb - sum(pr$xm[nz] * beta[nz]))
}
# f(beta) - f(ref) at lambda, from the differences.
excess_of <- function(pr, lambda, beta, ref) {
  r1 <- centred_residual(pr, beta)
  r0 <- centred_residual(pr, ref)
  sum((r1 - r0) * (r1 + r0)) / (2 * pr$n) +
    lambda * sum(pr$xs * (abs(beta) - abs(ref)))
}
betas <- function(fit) as.matrix(coef(fit))[-1L, , drop = FALSE]

# Each fit's worst excess over the best objective any of the fits reaches,
# over the null objective, on the penalties lam (the fits were given them).
excesses <- function(pr, lam, fits) {
  ref <- fits[[1L]]
  diffs <- sapply(fits, function(b) {
    vapply(seq_along(lam), function(i) excess_of(pr, lam[i], b[, i], ref[, i]), 0)
  })
  best <- pmin(0, apply(diffs, 1L, min))
  apply(diffs - best, 2L, max) / pr$nullobj
}

# The polished excess: each penalty's fit refitted by blasso() from itself
# (its sweeps' change down to 1e-14 of the fit's |B|_1), on the variables in
# the fit or within a tenth of the penalty, P and C formed in R on the
# solver's scale (at most `most` of them: penalties with more are passed
# over), and the fit's objective less the polished one's, over the null
# objective; the worst along the path, at every `every`-th penalty and the
# last, with the number of penalties polished.
polished_excess <- function(pr, lam, b, every = 1L, most = 3000L) {
  at <- unique(c(seq(1L, length(lam), by = every), length(lam)))
  worst <- -Inf
  done <- 0L
  for (i in at) {
    beta <- b[, i]
    r <- centred_residual(pr, beta)
    g <- (as.vector(Matrix::crossprod(pr$x, r)) - pr$xm * sum(r)) / pr$xs / pr$n
    g[!is.finite(g)] <- 0
    keep <- which(beta != 0 | abs(g) >= 0.9 * lam[i])
    if (!length(keep) || length(keep) > most) next
    xk <- pr$x[, keep, drop = FALSE]
    m <- pr$xm[keep]
    s <- pr$xs[keep]
    P <- (as.matrix(Matrix::crossprod(xk)) - pr$n * outer(m, m)) / pr$n /
      outer(s, s)
    C <- as.vector(Matrix::crossprod(xk, pr$yc)) / pr$n / s
    B <- beta[keep] * s
    polished <- suppressWarnings(blasso((P + t(P)) / 2, matrix(C),
                                        lambda = lam[i],
                                        tol = 1e-14 * max(1, sum(abs(B))),
                                        start = matrix(B), max_sweeps = 1e4))
    beta_p <- numeric(length(beta))
    beta_p[keep] <- as.vector(polished) / s
    worst <- max(worst, excess_of(pr, lam[i], beta, beta_p) / pr$nullobj)
    done <- done + 1L
  }
  c(worst = worst, polished = done)
}

# Our objective at each penalty less glmnet's (given our penalties), over
# the null objective: its largest, at most about 0 when ours is no worse.
worse_than <- function(pr, lam, ours, theirs) {
  max(vapply(seq_along(lam), function(i) {
    excess_of(pr, lam[i], ours[, i], theirs[, i])
  }, 0)) / pr$nullobj
}

certificate <- function(fit) max(fit$gap) / fit$nullobj

# ------------------------------------------------------------ path cases

path_case <- function(label, x, y, tight = 1e-13, every = 1L) {
  t0 <- now()
  fit <- blasso_path(x, y)
  lam <- fit$lambda
  g <- glmnet::glmnet(x, y)
  pr <- scaled_problem(x, y)
  fits <- list(
    ours_tight = betas(blasso_path(x, y, lambda = lam, thresh = tight)),
    ours = betas(fit),
    glmnet = betas(glmnet::glmnet(x, y, lambda = lam)),
    glmnet_1e12 = betas(glmnet::glmnet(x, y, lambda = lam, thresh = 1e-12)))
  ex <- excesses(pr, lam, fits)
  calls <- list(
    ours = function() blasso_path(x, y),
    glmnet = function() glmnet::glmnet(x, y),
    glmnet_1e12 = function() glmnet::glmnet(x, y, thresh = 1e-12))
  times <- time_rounds(calls, rounds)
  out <- data.frame(
    case = label, ours_s = med(times, "ours"), glmnet_s = med(times, "glmnet"),
    speedup = ratio(times, "glmnet", "ours"),
    glmnet_1e12_s = med(times, "glmnet_1e12"),
    matched = ratio(times, "glmnet_1e12", "ours"),
    passes = sprintf("%d / %d", sum(fit$passes), g$npasses),
    L = sprintf("%d / %d", length(lam), length(g$lambda)),
    no_worse = sci(worse_than(pr, lam, fits$ours, fits$glmnet)),
    cert = sci(certificate(fit)),
    polished = with(as.list(polished_excess(pr, lam, fits$ours, every)),
                    sprintf("%s (%d)", sci(worst), polished)),
    excess = sci(ex[["ours"]]), excess_glmnet = sci(ex[["glmnet"]]),
    excess_1e12 = sci(ex[["glmnet_1e12"]]))
  cat(sprintf("  %-28s %6.1f s\n", label, now() - t0))
  list(table = out, times = times)
}

results <- list()
if ("copy" %in% chosen) {
  d <- copy_data()
  results$nocopy <- path_case("100 x 200, no copy", d$x, d$y)
  results$copy <- path_case("100 x 201, exact copy", d$copy, d$y)
  results$affine <- path_case("100 x 201, affine copy", d$affine, d$y)
  # Ours with a copy against ours without, on the same rounds' footing.
  own <- time_rounds(list(
    nocopy = function() blasso_path(d$x, d$y),
    copy = function() blasso_path(d$copy, d$y),
    affine = function() blasso_path(d$affine, d$y)), rounds)
  results$own_copy <- own
}
if ("p1000" %in% chosen) {
  d <- make_case_data(500, 1000)
  results$p1000 <- path_case("n=500 p=1000", d$x, d$y)
}
if ("sparse" %in% chosen) {
  d <- sparse_gauss()
  results$gauss <- path_case("sparse 20000 x 10000 Gaussian", d$x, d$y,
                             tight = 1e-11, every = 10L)
  d <- sparse_binary()
  results$binary <- path_case("sparse 20000 x 10000 0/1", d$x, d$y,
                              tight = 1e-11, every = 10L)
}

paths <- Filter(function(r) is.list(r) && !is.null(r$table), results)
if (length(paths)) {
  cat("\nPaths: seconds (medians), speed-up = glmnet / ours, median (min-max)",
      "over rounds; matched = glmnet at thresh 1e-12 / ours at the default;",
      "passes and penalties ours / glmnet's\n")
  tab <- do.call(rbind, lapply(paths, `[[`, "table"))
  print(tab[, c("case", "ours_s", "glmnet_s", "speedup", "glmnet_1e12_s",
                "matched", "passes", "L")], right = FALSE, row.names = FALSE)
  cat("\nAccuracy on our penalties, over the null objective: no_worse = the",
      "largest (our objective - glmnet's) at its default; cert = our worst",
      "certificate;\npolished = the worst (our objective - its blasso() polish),",
      "(penalties polished);",
      "excess = the worst (objective - best found) of ours, glmnet and glmnet",
      "at 1e-12\n")
  print(tab[, c("case", "no_worse", "cert", "polished", "excess",
                "excess_glmnet", "excess_1e12")], right = FALSE,
        row.names = FALSE)
}
if (!is.null(results$own_copy)) {
  own <- results$own_copy
  cat(sprintf(paste0("\nOurs with a copy over ours without (medians, min-max):",
                     " exact %s, affine %s (target at most 1.5)\n"),
              ratio(own, "copy", "nocopy"), ratio(own, "affine", "nocopy")))
}

# ------------------------------------------------------------ cv

if ("cv" %in% chosen) {
  cv_case <- function(label, x, y) {
    t0 <- now()
    set.seed(10)
    foldid <- sample(rep(1:10, length.out = nrow(x)))
    times <- time_rounds(list(
      ours = function() cv_blasso(x, y, foldid = foldid),
      glmnet = function() glmnet::cv.glmnet(x, y, foldid = foldid)),
      max(2L, rounds - 1L))
    cat(sprintf("  %-28s %6.1f s\n", label, now() - t0))
    data.frame(case = label, ours_s = med(times, "ours"),
               glmnet_s = med(times, "glmnet"),
               speedup = ratio(times, "glmnet", "ours"))
  }
  d <- make_case_data(500, 1000)
  cv1 <- cv_case("cv n=500 p=1000", d$x, d$y)
  d <- sparse_gauss()
  cv2 <- cv_case("cv sparse 20000 x 10000", d$x, d$y)
  cat("\ncv_blasso() against cv.glmnet(), 10 folds, sequential: seconds",
      "(medians), speed-up = glmnet / ours\n")
  print(rbind(cv1, cv2), right = FALSE, row.names = FALSE)
}

# ------------------------------------------------------------ tight

if ("tight" %in% chosen) {
  d <- sparse_binary()
  x <- d$x
  y <- d$y
  ts <- c(1e-10, 1e-11, 1e-12)
  calls <- lapply(ts, function(t) function() blasso_path(x, y, thresh = t))
  names(calls) <- format(ts)
  times <- time_rounds(calls, 2L, pilot = FALSE)
  tab <- do.call(rbind, lapply(ts, function(t) {
    fit <- blasso_path(x, y, thresh = t)
    data.frame(thresh = format(t), seconds = med(times, format(t)),
               over_1e10 = sprintf("%.2f", median(times[, format(t)]) /
                                     median(times[, "1e-10"])),
               passes = sum(fit$passes), penalties = length(fit$lambda),
               converged = sum(fit$converged), cert = sci(certificate(fit)),
               most_passes = max(fit$passes))
  }))
  cat("\nSparse 0/1 20000 x 10000 at tight thresholds: seconds (medians of",
      "2), time over that at 1e-10 (target under 3), penalties converged\n")
  print(tab, right = FALSE, row.names = FALSE)
}

# ------------------------------------------------------------ memory

if ("memory" %in% chosen) {
  memory_row <- function(who, case) {
    v <- memory_run(here, who, case)
    data.frame(case = case, call = who, x_mb = v[["x_mb"]],
               extra_mb = round(v[["peak_mb"]] - v[["inputs_mb"]], 1),
               extra_over_x = round((v[["peak_mb"]] - v[["inputs_mb"]]) /
                                      v[["x_mb"]], 2),
               peak_reset = if (isTRUE(v[["reset"]] == 1)) "yes" else "no",
               seconds = v[["seconds"]])
  }
  mem <- do.call(rbind, lapply(c("wide50k", "sparse"), function(case) {
    do.call(rbind, lapply(c("kelvora", "glmnet"), memory_row, case = case))
  }))
  cat("\nMemory, each call in a fresh Rscript: peak resident size less the",
      "resident size once the data are made, MB, and over the size of x",
      "(wide50k: n=200 p=50000 dense; sparse: the Gaussian 20000 x 10000)\n")
  print(mem, right = FALSE, row.names = FALSE)
}

cat(sprintf("\nWhole run: %.0f s; load average at the end %s\n", now() - started,
            paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE),
                  collapse = " ")))
