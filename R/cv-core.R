# The cross-validation core that cv_blasso() and cv_blasso_joint() share:
# the folds, drawn or checked up front; the map that fits them, where the
# user's future::plan() says; the stop flag that reaches folds running
# elsewhere; one progress step per fold; and the error curve with its
# choices. Each caller supplies what is its own: the fit of one fold held
# out, returning list(error = , ...) with error a vector over the penalties
# (or an L x R matrix over a grid), and the fold weights.

# Fits every fold by fold_fit(k, ..., progress = , stop = ), k = 1, ...,
# folds, and returns the fits with the error curve over them (cv_curve())
# and the choices on it (cv_choice()). The progressor lives in envir, the
# frame of the function the user called, so that it listens until that
# call returns.
cross_validate <- function(folds, fold_fit, ..., sizes, trace_it = 0L,
                           envir = parent.frame()) {
  # Folds running elsewhere do not hear this call's interrupt or time
  # limit: they watch a flag that it raises if it leaves before they end.
  flag <- new_stop_flag()
  finished <- FALSE
  on.exit(if (!finished) raise_stop_flag(flag), add = TRUE)
  runs <- with_trace(trace_it, {
    progress <- new_progress(folds, envir)
    map_folds(seq_len(folds), fold_fit, ..., progress = progress,
              stop = flag)
  })
  finished <- TRUE
  curve <- cv_curve(lapply(runs, `[[`, "error"), sizes)
  if (!all(is.finite(unlist(curve)))) {
    abort_arg("y", paste(
      "be on a scale whose cross-validated error a double can hold: the",
      "held-out squared errors overflow; rescale y"))
  }
  c(list(runs = runs), curve,
    list(index = cv_choice(curve$cvm, curve$cvsd)))
}

# The mean error over the folds and its standard error, at each penalty:
# errors holds each fold's E_f (all of one shape), sizes each fold's
# weight W_f; the order of operations is in ?cv_blasso ("The error
# curve").
cv_curve <- function(errors, sizes) {
  # The spread squares the errors, themselves squares of the responses' own
  # scale: errors beyond the engine's band are taken to it by a power of
  # two, under which every step below is exact, and the curve back again.
  k <- power_of_two(max(vapply(errors, function(e) max(abs_range(e)), 0)))
  if (k != 0L) {
    curve <- cv_curve(lapply(errors, times_pow2, k), sizes)
    return(lapply(curve, times_pow2, -k))
  }
  folds <- length(errors)
  whole <- sum_left(sizes)
  total <- errors[[1L]]
  total[] <- 0
  for (f in seq_len(folds)) total <- total + sizes[f] * errors[[f]]
  cvm <- total / whole
  spread <- total
  spread[] <- 0
  for (f in seq_len(folds)) {
    d <- errors[[f]] - cvm
    spread <- spread + (d * d) * sizes[f]
  }
  cvsd <- sqrt((spread / whole) / (folds - 1))
  list(cvm = cvm, cvsd = cvsd, cvup = cvm + cvsd, cvlo = cvm - cvsd)
}

# glmnet's two choices on a curve over decreasing penalties, or on a grid
# (rows lambda, columns rho, both decreasing): the point of the smallest
# mean error, and the most penalised point whose mean error is within one
# standard error of that. "Most penalised" among several is the one of
# the largest lambda, and at that lambda the largest rho. Returns a 2 x 2
# integer matrix, rows min and 1se, columns the positions in lambda and
# rho (1 for a curve).
cv_choice <- function(cvm, cvsd) {
  L <- NROW(cvm)
  pick <- function(ok) {
    ok <- matrix(ok, L)
    i <- which(apply(ok, 1L, any))[1L]
    c(i, which(ok[i, ])[1L])
  }
  best <- pick(cvm <= min(cvm))
  at <- best[1L] + (best[2L] - 1L) * L
  within <- pick(cvm <= cvm[at] + cvsd[at])
  index <- rbind(min = best, `1se` = within)
  colnames(index) <- c("lambda", "rho")
  index
}

# E_f of one fold at each penalty (or point of a grid): each held-out
# row's error, its squared (or absolute) errors summed over the responses
# m in increasing order, then the mean of those over the rows i in
# increasing order, weighted by w when given (order in ?cv_blasso). y is
# rows x q, fitted rows x q x L.
held_out_error <- function(y, fitted, measure = "mse", w = NULL) {
  rows <- nrow(y)
  L <- dim(fitted)[3L]
  e <- matrix(0, rows, L)
  for (m in seq_len(ncol(y))) {
    d <- y[, m] - fitted[, m, ]
    e <- e + if (measure == "mse") d * d else abs(d)
  }
  total <- double(L)
  if (is.null(w)) {
    for (r in seq_len(rows)) total <- total + e[r, ]
    return(total / rows)
  }
  for (r in seq_len(rows)) total <- total + w[r] * e[r, ]
  total / sum_left(w)
}

# The fold of each of n rows: foldid checked, or nfolds folds drawn from
# R's random numbers, their sizes as equal as n allows.
fold_labels <- function(nfolds, foldid, n) {
  if (!is.null(foldid)) return(check_foldid(foldid, n))
  nfolds <- check_count(nfolds, "nfolds", 3, n,
                        sprintf("%d, the number of rows of `x`", n))
  sample(rep(seq_len(nfolds), length.out = n))
}

# foldid as labels: whole numbers, any, recoded to 1..K in increasing
# order, so that the cost follows n and not the size of the labels.
check_foldid <- function(foldid, n) {
  if (!is_plain_numbers(foldid) || !is.null(attr(foldid, "dim")) ||
      length(foldid) != n) {
    abort_arg("foldid", sprintf(
      "be NULL or a numeric vector with one fold per row of `x` (%d), not %s",
      n, describe(foldid)))
  }
  ok <- is.finite(foldid) & foldid == trunc(foldid)
  if (!all(ok)) {
    at <- which(!ok)[1L]
    abort_arg("foldid", sprintf("hold whole numbers; foldid[%d] is %s",
                                at, value_text(foldid[at])))
  }
  labels <- sort(unique(as.vector(foldid)))
  if (length(labels) < 3L) {
    abort_arg("foldid", sprintf("give at least 3 folds, not %d",
                                length(labels)))
  }
  match(foldid, labels)
}

# Each fold's weight in the curve: its number of rows, or with observation
# weights the sum of theirs (i increasing, from 0).
fold_weights <- function(obs_weights, foldid, folds) {
  if (is.null(obs_weights)) return(as.double(tabulate(foldid, folds)))
  check_fold_weights(obs_weights > 0, foldid, folds)
  vapply(seq_len(folds), function(f) sum_left(obs_weights[foldid == f]),
         double(1))
}

check_fold_weights <- function(positive, foldid, folds) {
  empty <- tabulate(foldid[positive %in% TRUE], folds) == 0L
  if (any(empty)) {
    abort_arg("weights", sprintf(
      "give every fold a positive total; the rows of fold %d all have weight 0",
      which(empty)[1L]))
  }
}

# lapply, or future_lapply when future.apply is installed, so that the
# user's plan decides where the folds run. Nothing random runs in a fold.
map_folds <- function(folds, fun, ...) {
  if (requireNamespace("future.apply", quietly = TRUE)) {
    plan <- future::plan("next")
    check_plan_usable(plan)
    # fun and the arguments in ... are all a fold needs, and future_lapply()
    # passes them itself: searching them for more globals costs more than
    # a small fold.
    return(withCallingHandlers(
      future.apply::future_lapply(folds, fun, ..., future.seed = FALSE,
                                  future.globals = FALSE,
                                  future.packages = "kelvora"),
      FutureError = function(e) note_plan_broken(plan, e)))
  }
  lapply(folds, fun, ...)
}

# Workers that live on between calls (plan(multisession), plan(cluster))
# talk to this session over one stream each. A call stopped while future
# was writing to one (a time limit or an interrupt during its "gassign()"),
# or a worker that died, leaves that stream broken, and the next message
# on it waits for an answer that never comes: no time limit reaches a read
# blocked there. future reports such failures as a FutureError; the plan
# that had one is remembered here, and a later call under that same plan
# stops at once with how to reset it, rather than hang. A new plan() is
# another object, so resetting clears it.
plan_state <- new.env(parent = emptyenv())

note_plan_broken <- function(plan, condition) {
  if (inherits(plan, "cluster")) {
    plan_state$broken <- plan
    plan_state$reason <- conditionMessage(condition)
  }
}

check_plan_usable <- function(plan) {
  if (!identical(plan, plan_state$broken)) return(invisible())
  reason <- strsplit(plan_state$reason, ". ", fixed = TRUE)[[1L]][1L]
  stop(sprintf(paste(
    "the workers of the future plan in force may no longer answer: an",
    "earlier call under it failed in future's own communication (%s);",
    "reset the plan with future::plan(future::sequential), then set the",
    "parallel one again, e.g. future::plan(future::multisession)"),
    reason), call. = FALSE)
}
