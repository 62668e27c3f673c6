# Times blasso() against the literal solver, the plain transcription that
# every faster form must match bit for bit, on four problem families, and
# against glmnet on the sparse one; then time per sweep against p * q for
# both solvers, plotted in bench/scaling.png.  Run from the package root
# after installing kelvora:
#   R CMD INSTALL --clean --library=/tmp/benchlib .
#   R_LIBS=/tmp/benchlib Rscript bench/solver.R
library(kelvora)
if (!requireNamespace("bench", quietly = TRUE)) {
  stop("the bench package is needed", call. = FALSE)
}
has_glmnet <- requireNamespace("glmnet", quietly = TRUE)

# The literal solver lives in a shared object of its own, built here from
# bench/literal.cpp and the package's R-free sources, so that the package
# exports nothing for the benchmark's sake.  The sources are copied into a
# temporary folder so that the objects land there and not in src/.
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- if (length(script) == 1L) dirname(script) else "bench"
src_dir <- normalizePath(file.path(bench_dir, "..", "src"))
r_free <- Filter(function(path) {
  !any(grepl("^\\s*#\\s*include\\s*[<\"](R\\.h|Rinternals\\.h|Rdefines\\.h|R_ext/)",
             readLines(path)))
}, list.files(src_dir, "\\.cpp$", recursive = TRUE, full.names = TRUE))
build_dir <- tempfile("literal")
dir.create(build_dir)
invisible(file.copy(c(file.path(bench_dir, "literal.cpp"), r_free), build_dir))
# The package's C++ standard, and its headers.  No other flag is set, so the
# object is compiled as R CMD INSTALL compiles the package.
writeLines(c(grep("^CXX_STD", readLines(file.path(src_dir, "Makevars")),
                  value = TRUE),
             paste0("PKG_CPPFLAGS = -I", src_dir)),
           file.path(build_dir, "Makevars"))
literal_so <- paste0("literal", .Platform$dynlib.ext)
owd <- setwd(build_dir)
status <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "SHLIB", "-o", literal_so, "literal.cpp",
                    basename(r_free)),
                  stdout = FALSE)
setwd(owd)
if (status != 0L) stop("cannot build bench/literal.cpp", call. = FALSE)
dyn.load(file.path(build_dir, literal_so))

# blasso() without its checks, on the literal solver: the same .C arguments
# and the same result shape, so that the two can be compared with
# identical().  Only inputs that blasso() has accepted are passed here.
literal_blasso <- function(P, C, Q, lambda, tol = 1e-7, min_sweeps = 1L) {
  p <- nrow(C)
  q <- ncol(C)
  coef <- .C("blasso_literal",
    row_mat = as.double(P),
    lin_mat = as.double(C),
    col_mat = as.double(Q),
    p = p,
    q = q,
    lambda = rep(as.double(lambda), p * q),
    tol = as.double(tol),
    min_sweeps = as.integer(min_sweeps),
    coef = double(p * q),
    warm = 0L,
    PACKAGE = "literal"
  )$coef
  matrix(coef, p, q, dimnames = dimnames(C))
}

# A multivariate regression Y = X B + E with n observations: X standard
# normal, 5 % of B non-zero, and E's rows of precision Omega (the identity
# unless coupled).  P, C and Q are the solver's inputs for it.
regression <- function(n, p, q, seed, coupled = FALSE) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  B <- matrix(0, p, q)
  B[sample(p * q, round(0.05 * p * q))] <- rnorm(round(0.05 * p * q))
  if (coupled) {
    A <- matrix(rnorm(q * q), q, q)
    Omega <- crossprod(A) / q + diag(q)
    E <- matrix(rnorm(n * q), n, q) %*% chol(solve(Omega))
  } else {
    Omega <- diag(q)
    E <- matrix(rnorm(n * q), n, q)
  }
  Y <- X %*% B + E
  list(X = X, Y = Y, P = crossprod(X) / n, C = crossprod(X, Y) %*% Omega / n,
       Q = Omega)
}

nonzero <- function(B) mean(B != 0)

# The lambda at which about `target` of the fitted B is non-zero, by
# bisection on log(lambda) below max|C|, where B stays zero.  Fits run at the
# benchmark's own tol, so the chosen lambda's fraction is the one timed.
choose_lambda <- function(prob, target, tol = 1e-7, steps = 12L) {
  lo <- log(max(abs(prob$C)) * 1e-4)
  hi <- log(max(abs(prob$C)))
  for (step in seq_len(steps)) {
    mid <- (lo + hi) / 2
    frac <- nonzero(blasso(prob$P, prob$C, prob$Q, exp(mid), tol = tol))
    if (abs(frac - target) <= 0.01) break
    if (frac > target) lo <- mid else hi <- mid
  }
  exp(mid)
}

# Stops the run unless the two solvers returned the same bits.  identical()
# alone would take -0 and +0 as equal.  blasso()'s attributes sweeps and
# converged have no counterpart in the literal solver's result.
check_same_bits <- function(a, b, what) {
  attr(a, "sweeps") <- attr(a, "converged") <- NULL
  if (!identical(a, b, num.eq = FALSE)) {
    stop("blasso() and the literal solver differ on ", what,
         ": the fast solver is wrong, no timing is reported", call. = FALSE)
  }
}

# glmnet's gaussian objective, (1/2n) ||y - X b||^2 + lambda |b|_1, is the
# k-th column of blasso's with Q = I, up to a constant, so the same lambda
# fits the same B one column at a time.
# Newer glmnet takes its convergence threshold through `control`.
glmnet_thresh <- if (has_glmnet &&
                     "control" %in% names(formals(glmnet::glmnet))) {
  list(control = list(thresh = 1e-12))
} else {
  list(thresh = 1e-12)
}
glmnet_columns <- function(X, Y, lambda) {
  vapply(seq_len(ncol(Y)), function(k) {
    fit <- do.call(glmnet::glmnet,
                   c(list(X, Y[, k], lambda = lambda,
                          type.gaussian = "covariance", standardize = FALSE,
                          intercept = FALSE), glmnet_thresh))
    as.numeric(fit$beta)
  }, numeric(ncol(X)))
}

# The timings of this machine drift over seconds, so the calls are timed in
# alternating rounds and the medians taken over all rounds.  Each round runs
# every call for at least min_time seconds and at least once: the literal
# solver takes about a second on the larger problems, a fast one far less.
time_medians <- function(exprs, env, rounds = 5L, min_time = 0.3) {
  times <- setNames(vector("list", length(exprs)), names(exprs))
  for (round in seq_len(rounds)) {
    marks <- bench::mark(exprs = exprs, env = env, check = FALSE,
                         min_time = min_time, min_iterations = 1L,
                         max_iterations = 1000L, memory = FALSE,
                         filter_gc = FALSE)
    for (i in seq_along(exprs)) {
      times[[i]] <- c(times[[i]], as.numeric(marks$time[[i]]))
    }
  }
  vapply(times, stats::median, numeric(1)) * 1000
}

solvers <- list(
  blasso = quote(blasso(P, C, Q, lambda, tol = tol, min_sweeps = min_sweeps)),
  literal = quote(literal_blasso(P, C, Q, lambda, tol = tol,
                                 min_sweeps = min_sweeps))
)

# The four families, fixed by their seeds.  F is the problem that
# bench/entry.R times through the .C entry.
problems <- list(
  S = regression(400L, 300L, 20L, seed = 1L),
  K = regression(400L, 300L, 20L, seed = 2L, coupled = TRUE),
  D = regression(400L, 60L, 30L, seed = 3L),
  F = regression(350L, 260L, 24L, seed = 4L)
)
problems$S$lambda <- choose_lambda(problems$S, 0.10)
problems$K$lambda <- choose_lambda(problems$K, 0.25)
problems$D$lambda <- max(abs(problems$D$C)) * 1e-4
problems$F$lambda <- 0.12
targets <- c(S = 30, K = 10, D = 2, F = 30)

# On S, glmnet is timed in the same rounds as the two solvers, so that its
# row and the literal's share one blasso() median.
peer_calls <- list(glmnet = quote(glmnet_columns(X, Y, lambda)))
rows <- list()
for (family in names(problems)) {
  prob <- problems[[family]]
  prob$tol <- 1e-7
  prob$min_sweeps <- 1L
  env <- list2env(prob)
  fast <- eval(solvers$blasso, env)
  check_same_bits(fast, eval(solvers$literal, env), paste("family", family))
  if (family == "D" && nonzero(fast) < 0.95) {
    stop("family D is not dense: ", format(nonzero(fast)), call. = FALSE)
  }
  calls <- solvers
  if (family == "S" && has_glmnet) {
    gap <- max(abs(eval(peer_calls$glmnet, env) - fast))
    cat(sprintf("S: max |glmnet - blasso| = %.2e at lambda = %.4g\n",
                gap, prob$lambda))
    if (gap > 1e-5) {
      stop("glmnet and blasso do not fit the same B on family S",
           call. = FALSE)
    }
    calls <- c(calls, peer_calls)
  }
  med <- time_medians(calls, env)
  for (reference in setdiff(names(calls), "blasso")) {
    rows[[length(rows) + 1L]] <- data.frame(
      family = family, p = nrow(prob$C), q = ncol(prob$C),
      nonzero = nonzero(fast), reference = reference,
      blasso_ms = med[["blasso"]], reference_ms = med[[reference]],
      ratio = med[[reference]] / med[["blasso"]],
      target = if (reference == "glmnet") 2 else targets[[family]]
    )
  }
}
table <- do.call(rbind, rows)
table$met <- ifelse(table$ratio >= table$target, "yes", "no")
cat("Medians in milliseconds over 5 rounds of at least 0.3 s;",
    "ratio = reference / blasso\n")
print(format(table, digits = 3), row.names = FALSE)

# Time per sweep against p * q: exactly five sweeps from zero (tol = 1e300
# never stops the loop by itself), on regressions like S at 3 % of the
# largest lambda.  The small sizes are dominated by .C's copies.
sizes <- data.frame(p = c(20L, 40L, 70L, 120L, 200L, 320L),
                    q = c(5L, 8L, 14L, 25L, 40L, 64L))
scale_rows <- list()
for (i in seq_len(nrow(sizes))) {
  prob <- regression(400L, sizes$p[i], sizes$q[i], seed = 10L + i)
  prob$lambda <- max(abs(prob$C)) * 0.03
  prob$tol <- 1e300
  prob$min_sweeps <- 5L
  env <- list2env(prob)
  fast <- eval(solvers$blasso, env)
  check_same_bits(fast, eval(solvers$literal, env),
                  sprintf("the %d x %d scaling problem", sizes$p[i],
                          sizes$q[i]))
  med <- time_medians(solvers, env, rounds = 2L, min_time = 0.2) / 5
  scale_rows[[i]] <- data.frame(
    p = sizes$p[i], q = sizes$q[i], pq = sizes$p[i] * sizes$q[i],
    nonzero = nonzero(fast), blasso_ms_per_sweep = med[["blasso"]],
    literal_ms_per_sweep = med[["literal"]],
    ratio = med[["literal"]] / med[["blasso"]]
  )
}
scaling <- do.call(rbind, scale_rows)
cat("\nMilliseconds per sweep (medians of 5-sweep calls over 2 rounds / 5)\n")
print(format(scaling, digits = 3), row.names = FALSE)

png(file.path(bench_dir, "scaling.png"), width = 640, height = 480)
matplot(scaling$pq,
        cbind(scaling$blasso_ms_per_sweep, scaling$literal_ms_per_sweep),
        log = "xy", type = "b", pch = c(19, 17), lty = 1,
        col = c("black", "firebrick"), xlab = "p * q",
        ylab = "milliseconds per sweep",
        main = "Time per sweep, 5 sweeps from zero")
legend("topleft", legend = c("blasso()", "literal"), pch = c(19, 17),
       lty = 1, col = c("black", "firebrick"), bty = "n")
invisible(dev.off())
