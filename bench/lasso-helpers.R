# Shared by lasso.R, sparse.R, cliffs.R and lasso-memory.R: the generated
# data (the sparse ones need Matrix), the settings
# that differ between the engine with `tol` and the one with `thresh`, the
# objective and the duality gap computed in R, and the timer.

# A script's name=value argument, or its default: `rounds=5 cases=copy`.
flag <- function(name, default, args = commandArgs(trailingOnly = TRUE)) {
  hit <- grep(paste0("^", name, "="), args, value = TRUE)
  if (length(hit)) sub("^[^=]*=", "", hit[1L]) else default
}

# The engine with the scale-free stopping rule takes `thresh` and `maxit`;
# the one before it `tol` and `max_sweeps` (per penalty).
new_engine <- function() {
  "thresh" %in% names(formals(kelvora::blasso_path))
}

# Arguments for blasso_path() and cv_blasso() at a given accuracy (NULL:
# the default). The bound on passes stays at its default even for the
# tight fits: a fit that reaches it says so in a warning, which lasso.R
# reports.
ours_args <- function(thresh = NULL) {
  if (is.null(thresh)) return(list())
  if (new_engine()) list(thresh = thresh) else list(tol = thresh)
}

# Runs expr, keeping its warnings for the report instead of printing them
# amid the progress lines.
fit_warnings <- new.env()
fit_warnings$list <- character()
collect <- function(expr, what) {
  withCallingHandlers(expr, warning = function(w) {
    fit_warnings$list <- c(fit_warnings$list,
                           paste0(what, ": ", conditionMessage(w)))
    invokeRestart("muffleWarning")
  })
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# ---------------------------------------------------------------- data

# Ten true non-zeros per response at random places, magnitudes 0.5 to 1.5
# with random signs; errors of unit variance (independent, or with
# covariance sigma across the responses).
sparse_truth <- function(p, q, nonzero = 10L) {
  b <- matrix(0, p, q)
  for (k in seq_len(q)) {
    at <- sample.int(p, nonzero)
    b[at, k] <- sample(c(-1, 1), nonzero, TRUE) * runif(nonzero, 0.5, 1.5)
  }
  b
}

# Gaussian columns, or AR(1) ones: x_j = rho x_{j-1} + sqrt(1 - rho^2) z_j,
# unit variance either way.
make_case_data <- function(n, p, q = 1L, rho = 0, dense_omega = FALSE,
                           seed = 1L) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  if (rho != 0) {
    w <- sqrt(1 - rho^2)
    for (j in seq_len(p)[-1L]) x[, j] <- rho * x[, j - 1L] + w * x[, j]
  }
  b <- sparse_truth(p, q)
  e <- matrix(rnorm(n * q), n, q)
  omega <- NULL
  if (dense_omega) {
    # A dense correlation matrix; the errors have it as covariance and
    # omega is its inverse, the true precision.
    a <- matrix(rnorm(q * q), q, q)
    s <- crossprod(a) + q * diag(q)
    sigma <- s / sqrt(outer(diag(s), diag(s)))
    e <- e %*% chol(sigma)
    omega <- solve(sigma)
    omega <- (omega + t(omega)) / 2
  }
  y <- x %*% b + e
  list(x = x, y = if (q == 1L) drop(y) else y, omega = omega)
}

# 100 x 200 standard normal, ten true non-zeros (sparse_truth()) and unit
# errors, from set.seed(1); then the same x with a copy of its most active
# column (the largest true coefficient) appended, exactly and as 2 x + 1.
copy_data <- function() {
  set.seed(1)
  n <- 100
  p <- 200
  x <- matrix(rnorm(n * p), n, p)
  b <- sparse_truth(p, 1L)
  y <- drop(x %*% b + rnorm(n))
  k <- which.max(abs(b))
  list(x = x, y = y, copy = cbind(x, x[, k]), affine = cbind(x, 2 * x[, k] + 1),
       copied = k)
}

# 20000 x 10000 with 0.5% of its entries standard normal at random places
# (Matrix::rsparsematrix()), ten true non-zeros and unit errors, from
# set.seed(1).
sparse_gauss <- function(n = 20000L, p = 10000L, density = 0.005) {
  set.seed(1)
  x <- Matrix::rsparsematrix(n, p, density)
  b <- sparse_truth(p, 1L)
  y <- as.vector(x %*% b) + rnorm(n)
  list(x = x, y = y)
}

# The same size and density with 0/1 entries: column j holds about
# c / (j + 10) ones (Zipf frequencies, from 13 000 of the 20 000 rows down
# to a few, at least one), the columns in random order and each column's
# rows at random, from set.seed(1); ten true non-zeros, unit errors.
sparse_binary <- function(n = 20000L, p = 10000L, density = 0.005) {
  set.seed(1)
  w <- 1 / (seq_len(p) + 10)
  cnt <- pmax(1L, pmin(n, round(w / sum(w) * density * n * p)))
  cnt <- sample(cnt)
  i <- unlist(lapply(cnt, function(k) sort(sample.int(n, k))))
  x <- Matrix::sparseMatrix(i = i, p = c(0L, cumsum(cnt)), x = 1,
                            dims = c(n, p))
  b <- sparse_truth(p, 1L)
  y <- as.vector(x %*% b) + rnorm(n)
  list(x = x, y = y)
}

# ---------------------------------------------------------------- fits

# Every fit as the same record: lambda (L), a0 (q x L) and beta
# (p x q x L), on the original scale.
fit_record <- function(lambda, a0, beta) {
  list(lambda = lambda, a0 = a0, beta = beta)
}

# coef() of one response: (p + 1) x L, intercept first.
stack_coefs <- function(coefs, lambda) {
  if (!is.list(coefs)) coefs <- list(coefs)
  coefs <- lapply(coefs, as.matrix)
  q <- length(coefs)
  p <- nrow(coefs[[1L]]) - 1L
  L <- ncol(coefs[[1L]])
  a0 <- matrix(0, q, L)
  beta <- array(0, c(p, q, L))
  for (k in seq_len(q)) {
    a0[k, ] <- coefs[[k]][1L, ]
    beta[, k, ] <- coefs[[k]][-1L, , drop = FALSE]
  }
  fit_record(lambda, a0, beta)
}

ours_record <- function(fit) stack_coefs(coef(fit), fit$lambda)

glmnet_record <- function(g) stack_coefs(coef(g), g$lambda)

# One-response records side by side as one record of q responses; they
# must share their penalties (glmnet and biglasso given ours).
bind_records <- function(recs) {
  L <- min(vapply(recs, function(r) length(r$lambda), 1L))
  p <- dim(recs[[1L]]$beta)[1L]
  q <- length(recs)
  a0 <- matrix(0, q, L)
  beta <- array(0, c(p, q, L))
  for (k in seq_len(q)) {
    a0[k, ] <- recs[[k]]$a0[1L, seq_len(L)]
    beta[, k, ] <- recs[[k]]$beta[, 1L, seq_len(L)]
  }
  fit_record(recs[[1L]]$lambda[seq_len(L)], a0, beta)
}

# The record's fits at the given penalties (a fit missing one of them,
# for example after an earlier stop, gives NA there).
align_record <- function(rec, lambda) {
  at <- vapply(lambda, function(l) {
    hit <- which(abs(rec$lambda - l) <= 1e-12 * l)
    if (length(hit)) hit[1L] else NA_integer_
  }, 1L)
  list(at = at, rec = rec)
}

# ------------------------------------------------ objective and gap

# What every contender minimises at one lambda, on the original scale:
#   tr(R Omega R') / (2 n) + lambda sum_jk s_j |beta_jk|,
# R = Y - 1 a0' - X beta, s_j the standard deviation with divisor n. The
# problem holds what is shared by every fit of one data set.
lasso_problem <- function(x, y, omega = NULL) {
  y <- as.matrix(y)
  n <- nrow(x)
  q <- ncol(y)
  xm <- colMeans(x)
  xc <- sweep(x, 2L, xm)
  s <- sqrt(colSums(xc^2) / n)
  yc <- sweep(y, 2L, colMeans(y))
  om <- if (is.null(omega)) diag(q) else omega
  list(x = x, y = y, n = n, q = q, s = s, xs = sweep(xc, 2L, s, "/"),
       omega = om, separable = is.null(omega),
       nullobj = sum((yc %*% om) * yc) / (2 * n))
}

residual <- function(pr, a0, beta) {
  nz <- which(rowSums(beta != 0) > 0)
  r <- pr$y - matrix(a0, pr$n, pr$q, byrow = TRUE)
  if (length(nz)) r <- r - pr$x[, nz, drop = FALSE] %*% beta[nz, , drop = FALSE]
  r
}

# f(fit) - f(reference) at one lambda, from the differences of the
# coefficients, so that two nearly equal objectives are not subtracted.
objective_difference <- function(pr, lambda, a1, b1, a0, b0) {
  db <- b1 - b0
  nz <- which(rowSums(db != 0) > 0)
  d <- matrix(a0 - a1, pr$n, pr$q, byrow = TRUE)
  if (length(nz)) d <- d - pr$x[, nz, drop = FALSE] %*% db[nz, , drop = FALSE]
  sum((d %*% pr$omega) * (residual(pr, a1, b1) + residual(pr, a0, b0))) /
    (2 * pr$n) + lambda * sum(pr$s * (abs(b1) - abs(b0)))
}

# The duality gap of one fit, on the standardised scale B = s_j beta_jk.
# With R the centred residual, G = X~' R Omega / n and t the largest
# scaling in (0, 1] that makes t G dual feasible (|t G_jk| <= lambda),
#   gap = (1 - t)^2 tr(R Omega R') / (2 n) + sum_jk (lambda |B_jk| - t G_jk B_jk),
# a sum of non-negative terms: a bound on the fit's excess that needs no
# optimum. Without omega the responses are separate problems, each with
# its own t.
duality_gap <- function(pr, lambda, beta) {
  b <- beta * pr$s
  nz <- which(rowSums(b != 0) > 0)
  yc <- sweep(pr$y, 2L, colMeans(pr$y))
  r <- yc
  if (length(nz)) r <- r - pr$xs[, nz, drop = FALSE] %*% b[nz, , drop = FALSE]
  ro <- r %*% pr$omega
  g <- crossprod(pr$xs, ro) / pr$n
  t <- if (pr$separable) pmin(1, lambda / apply(abs(g), 2L, max)) else
    min(1, lambda / max(abs(g)))
  tg <- g * matrix(t, nrow(g), ncol(g), byrow = TRUE)
  sum((1 - t)^2 * colSums(ro * r)) / (2 * pr$n) + sum(lambda * abs(b) - tg * b)
}

# The p x q coefficients of a record's j-th fit.
slice <- function(rec, j) {
  d <- dim(rec$beta)
  matrix(rec$beta[, , j], d[1L], d[2L])
}

# Per penalty of `lambda`, each record's objective less the reference
# record's (NA where the record has no fit there).
differences <- function(pr, lambda, ref, recs) {
  r0 <- align_record(ref, lambda)
  sapply(recs, function(rec) {
    a <- align_record(rec, lambda)
    vapply(seq_along(lambda), function(i) {
      j <- a$at[i]
      k <- r0$at[i]
      if (is.na(j) || is.na(k)) return(NA_real_)
      objective_difference(pr, lambda[i], rec$a0[, j], slice(rec, j),
                           ref$a0[, k], slice(ref, k))
    }, 0)
  })
}

# The worst relative duality gap along a record's path.
worst_gap <- function(pr, rec, lambda = rec$lambda) {
  a <- align_record(rec, lambda)
  g <- vapply(seq_along(lambda), function(i) {
    j <- a$at[i]
    if (is.na(j)) return(NA_real_)
    duality_gap(pr, lambda[i], slice(rec, j))
  }, 0)
  max(g, na.rm = TRUE) / pr$nullobj
}

# The engine's own certificate, where its fits carry one.
certificate <- function(fit, n) {
  if (is.null(fit$gap)) return(NA_real_)
  null <- if (!is.null(fit$nullobj)) fit$nullobj else fit$nulldev / (2 * n)
  max(fit$gap) / null
}

# ---------------------------------------------------------------- timing

now <- if (requireNamespace("bench", quietly = TRUE)) {
  function() as.double(bench::hires_time())
} else {
  function() proc.time()[["elapsed"]]
}

# Seconds per call of f, over `reps` calls after a collection.
time_call <- function(f, reps = 1L) {
  gc()
  t0 <- now()
  for (i in seq_len(reps)) f()
  (now() - t0) / reps
}

# The calls of `calls` (named functions of no arguments) in `rounds`
# rounds, alternating call by call, the order turned round every other
# round. With `pilot`, each call first runs once untimed, and a call
# faster than `min_time` is then repeated within its turn until the turn
# takes about that long. Returns rounds x calls, seconds per call.
time_rounds <- function(calls, rounds, pilot = TRUE, min_time = 0.2) {
  reps <- rep(1L, length(calls))
  if (pilot) {
    first <- vapply(calls, time_call, 0)
    reps <- pmax(1L, as.integer(ceiling(min_time / pmax(first, 1e-6))))
  }
  out <- matrix(NA_real_, rounds, length(calls),
                dimnames = list(NULL, names(calls)))
  for (r in seq_len(rounds)) {
    order <- seq_along(calls)
    if (r %% 2L == 0L) order <- rev(order)
    for (i in order) out[r, i] <- time_call(calls[[i]], reps[i])
  }
  out
}

# ---------------------------------------------------------------- memory

status_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# Lowers the peak to the present resident size where the kernel allows,
# so that what came before the call does not hide its peak.
reset_peak <- function() {
  ok <- tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  ok
}

# Runs bench/lasso-memory.R for one contender and case in a fresh Rscript
# (here is the folder of the scripts) and returns what it printed, named:
# base_mb, inputs_mb, peak_mb, reset, seconds and x_mb.
memory_run <- function(here, who, case = "wide") {
  out <- tryCatch(system2(file.path(R.home("bin"), "Rscript"),
                          c(file.path(here, "lasso-memory.R"), who, case),
                          stdout = TRUE, stderr = FALSE,
                          env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))),
                  error = function(e) character())
  kv <- strsplit(grep("^[a-z_]+ ", out, value = TRUE), " ")
  stats::setNames(as.numeric(vapply(kv, `[`, "", 2L)),
                  vapply(kv, `[`, "", 1L))
}
