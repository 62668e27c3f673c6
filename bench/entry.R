# Times the .C entry "blasso" on one sparse problem with Q = I: n = 350
# observations give P = X'X / n and C = X'Y / n, p = 260, q = 24, 5 % of the
# true B non-zero, lambda = 0.12 (family F of bench/solver.R).  Run from the
# package root.
#
# With no arguments it times the installed package: the median, over 9
# rounds, of the time per call of 10 calls in a row, with the fit's
# non-zero count and a checksum of its bits, so that two builds run one
# after the other can be seen to fit the same B.  To compare two builds
# that way, alternate them:
#   for i in 1 2 3 4; do
#     R_LIBS=/tmp/lib-a Rscript bench/entry.R
#     R_LIBS=/tmp/lib-b Rscript bench/entry.R
#   done
#
# Given the shared objects of several builds, it loads each under a name of
# its own in one R process and times them in turn, in a fresh random order
# in each of 40 rounds, so that the machine's drift falls on all of them
# alike; it stops unless every build returns the first one's bits:
#   Rscript bench/entry.R /tmp/lib-a/kelvora/libs/kelvora.so \
#     /tmp/lib-b/kelvora/libs/kelvora.so
objects <- commandArgs(TRUE)

# Family F of bench/solver.R, drawn in the same order from the same seed.
set.seed(4L)
n <- 350L
p <- 260L
q <- 24L
X <- matrix(rnorm(n * p), n, p)
B <- matrix(0, p, q)
B[sample(p * q, round(0.05 * p * q))] <- rnorm(round(0.05 * p * q))
Y <- X %*% B + matrix(rnorm(n * q), n, q)
Q <- diag(q)
P <- crossprod(X) / n
C <- crossprod(X, Y) %*% Q / n
lambda <- rep(0.12, p * q)

fit <- function(dll) {
  .C("blasso", row_mat = as.double(P), lin_mat = as.double(C),
     col_mat = as.double(Q), p = p, q = q, lambda = lambda, tol = 1e-7,
     min_sweeps = 1L, coef = double(p * q), warm = 0L, PACKAGE = dll)$coef
}
# Milliseconds a call, over `calls` calls in a row.
per_call <- function(dll, calls = 10L) {
  1000 * system.time(for (k in seq_len(calls)) fit(dll))[["elapsed"]] / calls
}

if (length(objects) == 0L) {
  library(kelvora)
  coef <- fit("kelvora")
  times <- vapply(seq_len(9L), function(i) per_call("kelvora"), numeric(1))
  # The bits as 16-bit pieces, weighted by place: an exact sum below 2^53.
  pieces <- readBin(writeBin(coef, raw()), "integer", n = 4L * p * q,
                    size = 2L, signed = FALSE)
  bits <- sum(as.double(pieces) * seq_along(pieces))
  cat(sprintf(paste("%s: %.2f ms a call (median of 9 x 10 calls; range",
                    "%.2f-%.2f); %d non-zero, checksum %.0f\n"),
              normalizePath(find.package("kelvora")), median(times),
              min(times), max(times), sum(coef != 0), bits))
} else {
  # R names a loaded object after its file, so each is copied under a name
  # of its own; without an init routine of that name, R finds "blasso" by
  # its exported symbol.
  dir <- tempfile("entry")
  dir.create(dir)
  dlls <- sprintf("build%d", seq_along(objects))
  for (i in seq_along(objects)) {
    copy <- file.path(dir, paste0(dlls[i], .Platform$dynlib.ext))
    if (!file.copy(objects[i], copy)) stop("cannot copy ", objects[i])
    dyn.load(copy)
  }
  first <- fit(dlls[1L])
  for (dll in dlls) {
    if (!identical(fit(dll), first, num.eq = FALSE)) {
      stop(objects[match(dll, dlls)], " fits other bits than ", objects[1L],
           call. = FALSE)
    }
  }
  rounds <- 40L
  times <- matrix(NA_real_, rounds, length(dlls))
  for (r in seq_len(rounds)) {
    for (i in sample(seq_along(dlls))) times[r, i] <- per_call(dlls[i])
  }
  cat(sprintf("Milliseconds a call (10 calls in a row), over %d rounds\n",
              rounds))
  quartiles <- t(apply(times, 2L, stats::quantile, c(0.1, 0.25, 0.5, 0.75)))
  rownames(quartiles) <- objects
  print(round(quartiles, 2))
}
