# The joint estimate against the two-stage fit and the oracle, on the four
# simulation settings of ../shared/joint-baseline.R, which defines both the
# settings and the two-stage fit (a cross-validated lasso per response,
# the graphical lasso on their residuals with rho by BIC, then
# cv_blasso(omega = )); this file only runs them. Per replicate and
# setting, on the same folds:
#   joint      cv_blasso_joint(x, y, foldid = ) at its defaults, read at
#              lambda_min (and lambda_1se);
#   two-stage  two_stage_fit(x, y, foldid), its cv_blasso() at lambda_min;
#   oracle     cv_blasso(x, y, omega = the true Omega, nlambda = 20), at
#              lambda_min;
# each scored by the excess test error of the baseline (summed over the
# responses, against the noiseless mean, on 10 000 test rows), then
# paired: joint - two-stage and joint - oracle, their mean and standard
# error over the replicates, and how often the joint fit is the better.
# Beside the scores, what the joint fit did: where its choice fell on the
# grid (an edge of lambda or rho), its points not converged or with
# rejected steps, and the smallest eigenvalue of its Omega over the grid.
# Then the timings at n = 500 (JOINT_PART = "time").
#
# The baseline is found at JOINT_BASELINE, by default
# ../shared/joint-baseline.R relative to the package root, which is where
# it sits beside the main checkout; run from the package root:
#   R CMD INSTALL --clean --library=/tmp/benchlib .
#   R_LIBS=/tmp/benchlib Rscript bench/joint.R
# JOINT_REPS replicates (12), JOINT_SETTINGS (all four, comma-separated),
# JOINT_WORKERS (1): replicates run on that many multisession workers,
# each with its folds sequential, so the timings are a replicate's own.
# JOINT_PART = "study" (the default), "time" or "both".
library(kelvora)
for (pkg in c("glmnet", "glasso")) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    stop(sprintf("the %s package is needed", pkg), call. = FALSE)
  }
}
baseline <- Sys.getenv("JOINT_BASELINE",
                       file.path("..", "shared", "joint-baseline.R"))
if (!file.exists(baseline)) {
  stop(sprintf(paste(
    "the two-stage baseline is not at %s; run from the package root beside",
    "../shared, or set JOINT_BASELINE"), baseline), call. = FALSE)
}
source(baseline)

reps <- as.integer(Sys.getenv("JOINT_REPS", "12"))
chosen <- strsplit(Sys.getenv("JOINT_SETTINGS",
                              paste(names(joint_settings), collapse = ",")),
                   ",")[[1]]
workers <- as.integer(Sys.getenv("JOINT_WORKERS", "1"))
part <- Sys.getenv("JOINT_PART", "study")

elapsed <- function(expr) system.time(expr)[["elapsed"]]

# One replicate of one setting: the three fits on the same folds and their
# scores, with what the joint fit did.
replicate_setting <- function(name, seed) {
  s <- joint_settings[[name]]
  d <- simulate_setting(s, seed)
  foldid <- sample(rep(1:10, length.out = s$n))
  t_joint <- elapsed(cv <- suppressWarnings(
    cv_blasso_joint(d$x, d$y, foldid = foldid)))
  t_two <- elapsed(two <- two_stage_fit(d$x, d$y, foldid))
  oracle <- cv_blasso(d$x, d$y, omega = d$omega, nlambda = 20,
                      foldid = foldid)
  score <- function(pred) excess_error(pred, d$mean_test)
  at <- function(fit, s) {
    p <- predict(fit, d$x_test, s = s)
    if (length(dim(p)) == 3L) p[, , 1L] else p
  }
  fit <- cv$fit
  eig <- apply(fit$omega, 3:4, function(o) min(eigen(o, TRUE, TRUE)$values))
  L <- length(fit$lambda)
  R <- length(fit$rho)
  best <- cv$index["min", ]
  data.frame(
    setting = name, seed = seed,
    joint = score(at(cv, "lambda_min")),
    joint_1se = score(at(cv, "lambda_1se")),
    two_stage = score(at(two$fit, "lambda_min")),
    oracle = score(at(oracle, "lambda_min")),
    t_joint = t_joint, t_two = t_two,
    lambda_at = best[[1L]], rho_at = best[[2L]], L = L, R = R,
    edge = best[[1L]] %in% c(1L, L) || best[[2L]] %in% c(1L, R),
    not_converged = sum(!fit$converged), unsettled = sum(!fit$settled),
    rejected_points = sum(fit$rejected > 0),
    min_eigen = min(eig), max_df = max(fit$df))
}

summarise <- function(runs) {
  paired <- function(a, b) {
    d <- a - b
    sprintf("%+.3f +- %.3f (better in %d of %d)", mean(d),
            stats::sd(d) / sqrt(length(d)), sum(d < 0), length(d))
  }
  out <- lapply(split(runs, runs$setting), function(r) data.frame(
    setting = r$setting[1L], reps = nrow(r),
    joint = mean(r$joint), two_stage = mean(r$two_stage),
    oracle = mean(r$oracle),
    joint_minus_two_stage = paired(r$joint, r$two_stage),
    joint_minus_oracle = paired(r$joint, r$oracle),
    joint_1se_minus_two_stage = paired(r$joint_1se, r$two_stage),
    time_joint = stats::median(r$t_joint), time_two = stats::median(r$t_two)))
  do.call(rbind, out[unique(runs$setting)])
}

map_reps <- function(jobs, fun) {
  if (workers > 1L && requireNamespace("future.apply", quietly = TRUE)) {
    old <- future::plan("multisession", workers = workers)
    on.exit(future::plan(old))
    # One future per replicate, so that the long ones spread over the
    # workers.
    return(future.apply::future_lapply(jobs, fun, future.seed = NULL,
                                       future.packages = "kelvora",
                                       future.scheduling = Inf))
  }
  lapply(jobs, fun)
}

if (part %in% c("study", "both")) {
  jobs <- expand.grid(seed = seq_len(reps), setting = chosen,
                      stringsAsFactors = FALSE)
  jobs <- split(jobs, seq_len(nrow(jobs)))
  runs <- do.call(rbind, map_reps(jobs, function(j) {
    # The baseline's functions reach a worker with this closure's
    # environment; kelvora is attached there.
    replicate_setting(j$setting, 1000L * match(j$setting, names(joint_settings)) +
                        j$seed)
  }))
  cat(sprintf("Excess test error, %d replicates (negative differences favour the joint fit)\n",
              reps))
  print(summarise(runs), row.names = FALSE, right = FALSE)
  cat("\nWhat the joint fit did, per setting: its choice on the grid and its points\n")
  diag_rows <- lapply(split(runs, runs$setting), function(r) data.frame(
    setting = r$setting[1L],
    choice_at_edge = sprintf("%d of %d", sum(r$edge), nrow(r)),
    lambda_index = paste(range(r$lambda_at), collapse = "-"),
    rho_index = paste(range(r$rho_at), collapse = "-"),
    grid = sprintf("%d x %d", r$L[1L], r$R[1L]),
    not_converged = sum(r$not_converged), unsettled = sum(r$unsettled),
    points_with_rejections = sum(r$rejected_points),
    smallest_eigen = signif(min(r$min_eigen), 3), max_df = max(r$max_df)))
  print(do.call(rbind, diag_rows[unique(runs$setting)]), row.names = FALSE)
  saveRDS(runs, Sys.getenv("JOINT_RUNS", tempfile("joint-runs", fileext = ".rds")))
}

# ---- timings at n = 500 ------------------------------------------------------
# cv_blasso_joint() at q = 10, p = 300 beside the two-stage fit with a
# 20-point path; cv_blasso_joint() at q = 100, p = 300; blasso_joint() at
# q = 100, p = 1000; each at the defaults, sequential, then again with the
# folds on 4 multisession workers.
time_case <- function(q, p, n = 500, seed = 1) {
  s <- list(n = n, p = p, q = q, weight = 0.35)
  simulate_setting(s, seed, n_test = 1)
}
if (part %in% c("time", "both")) {
  foldid <- function(n) {
    set.seed(99)
    sample(rep(1:10, length.out = n))
  }
  rows <- list()
  run <- function(label, expr_seq, plan_workers = 1L) {
    if (plan_workers > 1L) {
      old <- future::plan("multisession", workers = plan_workers)
      on.exit(future::plan(old))
    }
    t <- elapsed(expr_seq())
    rows[[length(rows) + 1L]] <<- data.frame(case = label,
                                             workers = plan_workers,
                                             seconds = t)
  }
  small <- time_case(10, 300)
  f <- foldid(500)
  for (w in c(1L, 4L)) {
    run("cv_blasso_joint q = 10, p = 300", function()
      suppressWarnings(cv_blasso_joint(small$x, small$y, foldid = f)), w)
    run("two-stage q = 10, p = 300", function()
      two_stage_fit(small$x, small$y, f), w)
  }
  middle <- time_case(100, 300)
  for (w in c(1L, 4L)) {
    run("cv_blasso_joint q = 100, p = 300", function()
      suppressWarnings(cv_blasso_joint(middle$x, middle$y, foldid = f)), w)
  }
  wide <- time_case(100, 1000)
  run("blasso_joint q = 100, p = 1000", function()
    suppressWarnings(blasso_joint(wide$x, wide$y)))
  cat("\nSeconds at n = 500, default grids\n")
  print(do.call(rbind, rows), row.names = FALSE)
}
