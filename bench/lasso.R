# blasso_path() and cv_blasso() against glmnet (and biglasso where it is
# installed), both at their defaults and at matched accuracy, with the
# accuracy of every fit measured the same way for all. Run from the
# package root:
#   R CMD INSTALL --preclean --clean --library=/tmp/benchlib .
#   R_LIBS=/tmp/benchlib Rscript bench/lasso.R [quick] [rounds=N] [cases=a,b]
# `quick` (or KELVORA_BENCH_QUICK=1) times each call once; otherwise each
# call is timed in `rounds` (5) alternating rounds after one untimed call.
# `cases` (or KELVORA_BENCH_CASES) picks some of p1000, wide, tall, ar1,
# q10, cv, omega and memory. It needs glmnet; biglasso and bigmemory are
# optional. 4-7 minutes on this machine (2 with `quick`); bench/README.md
# says what each figure means.
suppressPackageStartupMessages(library(kelvora))
options(width = 200)
if (!requireNamespace("glmnet", quietly = TRUE)) {
  stop("the glmnet package is needed", call. = FALSE)
}
# The folds run one after another, as cv.glmnet's do without parallel.
if (requireNamespace("future", quietly = TRUE)) future::plan("sequential")

here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  if (length(file)) dirname(normalizePath(file[1L])) else "bench"
})
source(file.path(here, "lasso-helpers.R"))

args <- commandArgs(trailingOnly = TRUE)
quick <- "quick" %in% args || Sys.getenv("KELVORA_BENCH_QUICK") %in% c("1", "true")
rounds <- if (quick) 1L else as.integer(flag("rounds", "5"))
chosen <- strsplit(flag("cases", Sys.getenv("KELVORA_BENCH_CASES")), ",")[[1L]]
has_biglasso <- requireNamespace("biglasso", quietly = TRUE) &&
  requireNamespace("bigmemory", quietly = TRUE)

# The accuracy each side is asked for: its default, glmnet at 1e-12 for
# matched accuracy, and the tight fits that estimate the optimum. The
# engine with `tol` measures change, not a gap: at 1e-13 it takes minutes
# on the AR(1) case, so its tight fit stops at 1e-10.
default_thresh <- 1e-7
glmnet_matched <- 1e-12
glmnet_tight <- 1e-14
ours_tight <- if (new_engine()) 1e-13 else 1e-10
candidates <- 10^-(7:round(-log10(ours_tight)))

cases <- list(
  list(id = "p1000", label = "n=500 p=1000 q=1", kind = "path",
       data = list(n = 500, p = 1000), step = 1, stretch = 2),
  list(id = "wide", label = "n=200 p=20000 q=1", kind = "path",
       data = list(n = 200, p = 20000), step = 1, stretch = 2),
  list(id = "tall", label = "n=5000 p=100 q=1", kind = "path",
       data = list(n = 5000, p = 100), step = 1, stretch = 2),
  list(id = "ar1", label = "AR(1) 0.9 n=1000 p=500", kind = "path",
       data = list(n = 1000, p = 500, rho = 0.9), step = 1, stretch = 3),
  list(id = "q10", label = "n=500 p=200 q=10 vs 10 glmnet", kind = "path",
       data = list(n = 500, p = 200, q = 10), step = 1, stretch = 2),
  list(id = "cv", label = "cv n=500 p=1000 10 folds", kind = "cv",
       data = list(n = 500, p = 1000), step = 1, stretch = 2),
  list(id = "omega", label = "n=500 p=200 q=10 dense omega", kind = "omega",
       data = list(n = 500, p = 200, q = 10, dense_omega = TRUE)))
if (length(chosen)) {
  cases <- Filter(function(cs) cs$id %in% chosen, cases)
}

# ------------------------------------------------------------ the fits

blasso_fit <- function(x, y, omega = NULL, lambda = NULL, thresh = NULL) {
  a <- list(x = quote(x), y = quote(y))
  if (!is.null(omega)) a$omega <- quote(omega)
  if (!is.null(lambda)) a$lambda <- quote(lambda)
  collect(do.call(blasso_path, c(a, ours_args(thresh))),
          sprintf("blasso_path(thresh = %s)", format(thresh %||% default_thresh)))
}

columns <- function(y) if (is.matrix(y)) seq_len(ncol(y)) else 1L
column <- function(y, k) if (is.matrix(y)) y[, k] else y

glmnet_fits <- function(x, y, lambda = NULL, thresh = default_thresh,
                        maxit = 1e5) {
  lapply(columns(y), function(k) {
    collect(glmnet::glmnet(x, column(y, k), lambda = lambda, thresh = thresh,
                           maxit = maxit),
            sprintf("glmnet(thresh = %s)", format(thresh)))
  })
}

biglasso_fits <- function(xb, y, lambda) {
  lapply(columns(y), function(k) {
    collect(biglasso::biglasso(xb, column(y, k), lambda = lambda), "biglasso")
  })
}

biglasso_record <- function(f) stack_coefs(coef(f), f$lambda)

# Every fit of one data set on our default fit's penalties, the worst
# excess over the best objective any of them reaches at each penalty, the
# worst duality gap, and our matched thresh (with glmnet to match, that
# is without omega).
accuracy <- function(d) {
  pr <- lasso_problem(d$x, d$y, d$omega)
  fit <- blasso_fit(d$x, d$y, d$omega)
  lam <- fit$lambda
  recs <- list(ours = ours_record(fit))
  recs$ours_tight <- ours_record(
    blasso_fit(d$x, d$y, d$omega, lambda = lam, thresh = ours_tight))
  own <- NULL
  if (is.null(d$omega)) {
    recs$glmnet <- bind_records(lapply(glmnet_fits(d$x, d$y, lam),
                                       glmnet_record))
    recs$glmnet_1e12 <- bind_records(lapply(
      glmnet_fits(d$x, d$y, lam, glmnet_matched), glmnet_record))
    recs$glmnet_tight <- bind_records(lapply(
      glmnet_fits(d$x, d$y, lam, glmnet_tight, maxit = 1e8), glmnet_record))
    if (has_biglasso) {
      xb <- bigmemory::as.big.matrix(d$x)
      recs$biglasso <- bind_records(lapply(biglasso_fits(xb, d$y, lam),
                                           biglasso_record))
    }
    # glmnet's own sequence beside ours (with several responses each
    # glmnet call has its own, and ours is shared).
    if (!is.matrix(d$y)) own <- glmnet::glmnet(d$x, d$y)$lambda
  }
  ref <- recs$ours_tight
  diffs <- differences(pr, lam, ref, recs)
  best <- function() pmin(0, apply(diffs, 1L, min, na.rm = TRUE))
  excess <- function(name) max(diffs[, name] - best(), na.rm = TRUE) / pr$nullobj

  # Ours from the default down until no worse than glmnet at 1e-12.
  matched <- NA_real_
  fits <- list(`1e-07` = fit)
  if (!is.null(recs$glmnet_1e12)) {
    target <- excess("glmnet_1e12")
    for (t in candidates) {
      key <- format(t)
      if (is.null(fits[[key]])) {
        fits[[key]] <- blasso_fit(d$x, d$y, d$omega, thresh = t)
        rec <- ours_record(fits[[key]])
        diffs <- cbind(diffs, differences(pr, lam, ref, list(rec)))
        colnames(diffs)[ncol(diffs)] <- paste0("ours_", key)
        recs[[paste0("ours_", key)]] <- rec
      }
      name <- if (t == default_thresh) "ours" else paste0("ours_", key)
      if (excess(name) <= target) {
        matched <- t
        break
      }
    }
    if (is.na(matched)) matched <- tail(candidates, 1L)
  }
  mname <- if (is.na(matched) || matched == default_thresh) "ours" else
    paste0("ours_", format(matched))

  ex <- vapply(colnames(diffs), excess, 0)
  gaps <- vapply(recs, function(r) worst_gap(pr, r, lam), 0)
  worse <- if (is.null(recs$glmnet)) NA_real_ else
    max(diffs[, "ours"] - diffs[, "glmnet"], na.rm = TRUE) / pr$nullobj
  common <- if (is.null(own)) NA_real_ else {
    m <- min(length(own), length(lam))
    max(abs(own[seq_len(m)] / lam[seq_len(m)] - 1))
  }
  list(L = length(lam), glmnet_L = if (length(own)) length(own),
       lambda_diff = common,
       excess = ex, gap = gaps, matched = matched, matched_name = mname,
       certificate = certificate(fit, nrow(d$x)),
       matched_certificate = certificate(fits[[format(matched)]] %||% fit,
                                         nrow(d$x)),
       worse = worse, nullobj = pr$nullobj)
}

# ---------------------------------------------------------------- cases

data_cache <- list()
accuracy_cache <- list()
# A case's data, made once for all the cases that share its sizes: the
# arguments of make_case_data(), named, are the key.
case_data <- function(sizes) {
  key <- paste(names(sizes), unlist(sizes), collapse = " ")
  if (is.null(data_cache[[key]])) {
    data_cache[[key]] <<- do.call(make_case_data, sizes)
  }
  key
}
case_accuracy <- function(key) {
  if (is.null(accuracy_cache[[key]])) {
    accuracy_cache[[key]] <<- accuracy(data_cache[[key]])
  }
  accuracy_cache[[key]]
}

summarise <- function(times, num, den) {
  r <- times[, num] / times[, den]
  c(num_s = median(times[, num]), den_s = median(times[, den]),
    ratio = median(r), lo = min(r), hi = max(r))
}

run_case <- function(cs) {
  key <- case_data(cs$data)
  d <- data_cache[[key]]
  x <- d$x
  y <- d$y
  acc <- case_accuracy(key)
  xb <- if (has_biglasso && cs$kind != "omega") bigmemory::as.big.matrix(x)
  if (cs$kind == "omega") {
    omega <- d$omega
    calls <- list(
      omega = function() blasso_path(x, y, omega = omega),
      identity = function() blasso_path(x, y))
  } else if (cs$kind == "cv") {
    set.seed(10)
    foldid <- sample(rep(1:10, length.out = nrow(x)))
    a <- c(list(x = quote(x), y = quote(y), foldid = quote(foldid)),
           ours_args(acc$matched))
    calls <- list(
      ours = function() cv_blasso(x, y, foldid = foldid),
      glmnet = function() glmnet::cv.glmnet(x, y, foldid = foldid),
      ours_matched = function() do.call(cv_blasso, a),
      glmnet_1e12 = function() glmnet::cv.glmnet(x, y, foldid = foldid,
                                                 thresh = glmnet_matched))
    if (has_biglasso) {
      # One core for the full fit as for the folds (the default runs the
      # full fit on every core).
      calls$biglasso <- function() {
        biglasso::cv.biglasso(xb, y, cv.ind = foldid, nfolds = 10L,
                              ncores = 1L)
      }
    }
    # The error curves: cv.glmnet at its defaults fits each fold on the
    # fold's own penalties and interpolates, ours on the full fit's; given
    # our penalties at 1e-12 it fits the folds as we do.
    ours_cv <- collect(cv_blasso(x, y, foldid = foldid), "cv_blasso")
    rel <- function(a, b) {
      m <- min(length(a), length(b))
      max(abs(a[seq_len(m)] / b[seq_len(m)] - 1))
    }
    acc$cvm_diff <- rel(ours_cv$cvm,
                        glmnet::cv.glmnet(x, y, foldid = foldid)$cvm)
    acc$cvm_diff_given <- rel(ours_cv$cvm, glmnet::cv.glmnet(
      x, y, foldid = foldid, lambda = ours_cv$lambda,
      thresh = glmnet_matched)$cvm)
  } else {
    a <- c(list(x = quote(x), y = quote(y)), ours_args(acc$matched))
    q <- length(columns(y))
    calls <- list(
      ours = function() blasso_path(x, y),
      glmnet = if (q == 1L) function() glmnet::glmnet(x, y) else
        function() for (k in seq_len(q)) glmnet::glmnet(x, y[, k]),
      ours_matched = function() do.call(blasso_path, a),
      glmnet_1e12 = if (q == 1L) {
        function() glmnet::glmnet(x, y, thresh = glmnet_matched)
      } else {
        function() {
          for (k in seq_len(q)) glmnet::glmnet(x, y[, k], thresh = glmnet_matched)
        }
      })
    if (has_biglasso) {
      calls$biglasso <- if (q == 1L) function() biglasso::biglasso(xb, y) else
        function() for (k in seq_len(q)) biglasso::biglasso(xb, y[, k])
    }
  }
  # At matched accuracy the default may already be as accurate as glmnet
  # at 1e-12: the same call is then timed once.
  same <- !is.null(calls$ours_matched) && identical(acc$matched, default_thresh)
  if (same) calls$ours_matched <- NULL
  times <- time_rounds(calls, rounds, pilot = !quick)
  if (same) times <- cbind(times, ours_matched = times[, "ours"])
  list(case = cs, acc = acc, times = times)
}

# ---------------------------------------------------------------- report

machine <- function() {
  cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  cpu <- if (length(cpu)) trimws(sub(".*:", "", cpu[1L])) else "unknown"
  ver <- function(p) {
    if (requireNamespace(p, quietly = TRUE)) format(utils::packageVersion(p))
    else "not installed"
  }
  commit <- tryCatch(system2("git", c("-C", here, "rev-parse", "--short", "HEAD"),
                             stdout = TRUE, stderr = FALSE),
                     error = function(e) "", warning = function(w) "")
  sprintf(paste0("nproc %s; CPU %s; %s; BLAS %s\nkelvora %s (%s engine%s), ",
                 "glmnet %s, biglasso %s, bigmemory %s; load average %s"),
          system2("nproc", stdout = TRUE), cpu, R.version.string,
          basename(extSoftVersion()[["BLAS"]] %||% "?"), ver("kelvora"),
          if (new_engine()) "thresh" else "tol",
          if (length(commit) && nzchar(commit[1L])) paste0(", bench/ at ", commit[1L]) else "",
          ver("glmnet"), ver("biglasso"), ver("bigmemory"),
          paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE),
                collapse = " "))
}

memory_row <- function(who) {
  v <- memory_run(here, who, "wide")
  data.frame(call = who, before_data_mb = v["base_mb"], inputs_mb = v["inputs_mb"], peak_mb = v["peak_mb"],
             extra_mb = v["peak_mb"] - v["inputs_mb"],
             peak_reset = if (isTRUE(v["reset"] == 1)) "yes" else "no",
             seconds = v["seconds"], row.names = NULL)
}

sci <- function(v) ifelse(is.na(v), "-", formatC(v, format = "e", digits = 1))
secs <- function(v) ifelse(is.na(v), "-", formatC(v, format = "fg", digits = 3))
ratio_text <- function(s) sprintf("%.3g (%.3g-%.3g)", s[["ratio"]], s[["lo"]], s[["hi"]])

started <- now()
cat("Benchmark: blasso_path() and cv_blasso() against glmnet",
    if (has_biglasso) "and biglasso", "\n")
cat(machine(), "\n")
cat(sprintf("%s; %d round%s per call%s\n\n",
            format(Sys.time(), "%Y-%m-%d %H:%M"), rounds,
            if (rounds == 1L) "" else "s",
            if (quick) " (quick)" else ", after one untimed call"))

results <- lapply(cases, function(cs) {
  t0 <- now()
  r <- run_case(cs)
  cat(sprintf("  %-30s %6.1f s\n", cs$label, now() - t0))
  r
})

paths <- Filter(function(r) r$case$kind != "omega", results)
if (length(paths)) {
  cat("\nAt their defaults: seconds (medians), speed-up = glmnet / ours,",
      "median (min-max) over rounds\n")
  tab <- do.call(rbind, lapply(paths, function(r) {
    s <- summarise(r$times, "glmnet", "ours")
    b <- if (has_biglasso) summarise(r$times, "biglasso", "ours")
    data.frame(
      case = r$case$label, ours_s = secs(s[["den_s"]]),
      glmnet_s = secs(s[["num_s"]]), speedup = ratio_text(s),
      target = sprintf("%g / %g", r$case$step, r$case$stretch),
      met = if (s[["ratio"]] >= r$case$stretch) "stretch" else
        if (s[["ratio"]] >= r$case$step) "step" else "no",
      no_worse = if (is.na(r$acc$worse)) "-" else
        if (r$acc$worse <= 1e-15) "yes" else sprintf("no (%s)", sci(r$acc$worse)),
      biglasso_s = if (is.null(b)) "-" else secs(b[["num_s"]]),
      biglasso_over_ours = if (is.null(b)) "-" else ratio_text(b))
  }))
  print(tab, right = FALSE, row.names = FALSE)

  cat("\nAt matched accuracy: glmnet at thresh 1e-12, ours at the loosest",
      "thresh no less accurate\n")
  tab <- do.call(rbind, lapply(paths, function(r) {
    s <- summarise(r$times, "glmnet_1e12", "ours_matched")
    data.frame(
      case = r$case$label, ours_thresh = format(r$acc$matched),
      ours_s = secs(s[["den_s"]]), glmnet_s = secs(s[["num_s"]]),
      speedup = ratio_text(s), faster = if (s[["ratio"]] >= 1) "yes" else "no")
  }))
  print(tab, right = FALSE, row.names = FALSE)

  cat("\nAccuracy on our penalties: worst (objective - best found) / null",
      "objective along the path;\ngap = worst duality gap / null objective,",
      "computed in R for every fit; cert = the fit's own certificate\n")
  tab <- do.call(rbind, lapply(paths, function(r) {
    a <- r$acc
    g <- function(v, n) if (n %in% names(v)) sci(v[[n]]) else "-"
    data.frame(
      case = r$case$label, L = a$L, ours = g(a$excess, "ours"),
      glmnet = g(a$excess, "glmnet"), biglasso = g(a$excess, "biglasso"),
      ours_matched = g(a$excess, a$matched_name),
      glmnet_1e12 = g(a$excess, "glmnet_1e12"),
      gap_ours = g(a$gap, "ours"), gap_glmnet = g(a$gap, "glmnet"),
      gap_biglasso = g(a$gap, "biglasso"),
      gap_matched = g(a$gap, a$matched_name),
      gap_glmnet_1e12 = g(a$gap, "glmnet_1e12"),
      cert_ours = sci(a$certificate), cert_matched = sci(a$matched_certificate))
  }))
  print(tab, right = FALSE, row.names = FALSE)

  cat("\nReferences: worst excess of the tight fits (ours at thresh",
      format(ours_tight), "and glmnet at", format(glmnet_tight),
      "with maxit 1e8);\nglmnet's own sequence against ours (lengths,",
      "largest relative difference on the common part); the largest",
      "relative difference\nof cv_blasso()'s cvm from cv.glmnet()'s, both",
      "at their defaults and with cv.glmnet given our penalties at 1e-12\n")
  tab <- do.call(rbind, lapply(paths, function(r) {
    a <- r$acc
    data.frame(
      case = r$case$label, ours_tight = sci(a$excess[["ours_tight"]]),
      glmnet_tight = sci(a$excess[["glmnet_tight"]]),
      gap_ours_tight = sci(a$gap[["ours_tight"]]),
      gap_glmnet_tight = sci(a$gap[["glmnet_tight"]]),
      lambda = if (length(a$glmnet_L)) sprintf("%d / %d", a$L, a$glmnet_L) else "-",
      lambda_diff = sci(a$lambda_diff),
      cvm_diff = sci(a$cvm_diff %||% NA_real_),
      cvm_diff_given = sci(a$cvm_diff_given %||% NA_real_))
  }))
  print(tab, right = FALSE, row.names = FALSE)
}

for (r in Filter(function(r) r$case$kind == "omega", results)) {
  s <- summarise(r$times, "omega", "identity")
  cat(sprintf(paste0(
    "\n%s: %s s, without omega %s s on the same data: %s x ",
    "(median, min-max; target at most 3: %s)\n",
    "  %d penalties; worst excess %s, gap %s, certificate %s ",
    "(tight fit: excess %s, gap %s)\n"),
    r$case$label, secs(s[["num_s"]]), secs(s[["den_s"]]), ratio_text(s),
    if (s[["ratio"]] <= 3) "met" else "not met", r$acc$L,
    sci(r$acc$excess[["ours"]]), sci(r$acc$gap[["ours"]]),
    sci(r$acc$certificate), sci(r$acc$excess[["ours_tight"]]),
    sci(r$acc$gap[["ours_tight"]])))
}

if (!length(chosen) || "memory" %in% chosen || "wide" %in% chosen) {
  cat("\nMemory at n=200 p=20000, each call in a fresh Rscript: peak resident",
      "size (VmHWM) less the resident size after the data are made, MB\n")
  who <- c("kelvora", "glmnet", if (has_biglasso) "biglasso")
  tab <- do.call(rbind, lapply(who, memory_row))
  tab$extra_mb <- round(tab$extra_mb, 1)
  print(tab, right = FALSE, row.names = FALSE)
  k <- tab$extra_mb[tab$call == "kelvora"]
  cat(sprintf("kelvora under 200 MB above its inputs: %s\n",
              if (length(k) && !is.na(k) && k < 200) "yes" else "no"))
}
if (length(fit_warnings$list)) {
  cat("\nWarnings from the fits measured for accuracy:\n")
  w <- table(fit_warnings$list)
  cat(sprintf("  %s (%d)", names(w), as.integer(w)), sep = "\n")
}
cat(sprintf("\nWhole run: %.0f s; load average at the end %s\n",
            now() - started,
            paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE),
                  collapse = " ")))
