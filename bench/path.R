# Times blasso_path() against glmnet() and cv_blasso() against cv.glmnet()
# on a few sizes, both with their default settings (tol = 1e-7 against
# thresh = 1e-7; the two tolerances measure different things, so accuracy is
# not matched), 100 generated penalties with the early stop, one response
# or q separate glmnet fits, 10 folds.  Calls alternate between the two in
# each round, and the median over the rounds is reported.  Run from the
# package root:
#   R CMD INSTALL --clean --library=/tmp/benchlib .
#   R_LIBS=/tmp/benchlib Rscript bench/path.R
library(kelvora)
if (!requireNamespace("glmnet", quietly = TRUE)) {
  stop("the glmnet package is needed", call. = FALSE)
}
# The folds run sequentially, as cv.glmnet's do without parallel = TRUE.
if (requireNamespace("future", quietly = TRUE)) future::plan("sequential")

make_data <- function(n, p, q, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  b <- matrix(rnorm(p * q) * (runif(p * q) < 0.05), p, q)
  y <- x %*% b + matrix(rnorm(n * q), n, q)
  list(x = x, y = if (q == 1L) drop(y) else y)
}

elapsed <- function(expr) {
  gc()
  system.time(expr)[["elapsed"]]
}

glmnet_path <- function(d) {
  if (is.matrix(d$y)) {
    lapply(seq_len(ncol(d$y)), function(k) glmnet::glmnet(d$x, d$y[, k]))
  } else {
    glmnet::glmnet(d$x, d$y)
  }
}

time_case <- function(kind, n, p, q, rounds) {
  d <- make_data(n, p, q)
  ours <- theirs <- double(rounds)
  for (r in seq_len(rounds)) {
    if (kind == "path") {
      ours[r] <- elapsed(blasso_path(d$x, d$y))
      theirs[r] <- elapsed(glmnet_path(d))
    } else {
      seed <- 100 + r
      ours[r] <- elapsed(withr::with_seed(seed, cv_blasso(d$x, d$y)))
      theirs[r] <- elapsed(withr::with_seed(seed, glmnet::cv.glmnet(d$x, d$y)))
    }
  }
  data.frame(kind = kind, n = n, p = p, q = q, rounds = rounds,
             kelvora_s = stats::median(ours), peer_s = stats::median(theirs),
             ratio = stats::median(ours) / stats::median(theirs))
}

cases <- list(
  list("path", 500, 100, 1, 5),
  list("path", 500, 1000, 1, 3),
  list("path", 500, 200, 10, 3),
  list("cv", 500, 100, 1, 3),
  list("cv", 500, 1000, 1, 1)
)
results <- do.call(rbind, lapply(cases, function(a) do.call(time_case, a)))
cat("Seconds, medians over alternating rounds; ratio = kelvora / peer\n")
print(results, row.names = FALSE, digits = 3)
