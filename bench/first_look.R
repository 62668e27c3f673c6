# blasso_path() and cv_blasso() against glmnet as a new user first meets
# them: each at its defaults, on small and middling data, timed in one
# process, alternating (bench/lasso-helpers.R's time_rounds(), 5 rounds).
# Run from the package root:
#   R CMD INSTALL --preclean --clean --library=/tmp/benchlib .
#   R_LIBS=/tmp/benchlib Rscript bench/first_look.R
# It needs glmnet and MASS; under a minute here.
suppressPackageStartupMessages(library(kelvora))
source("bench/lasso-helpers.R")
if (requireNamespace("future", quietly = TRUE)) future::plan("sequential")
set.seed(1)
cases <- list()
B <- MASS::Boston
cases$Boston <- list(x = as.matrix(B[, -14]), y = B$medv)
d <- make_case_data(5000, 100); cases[["n=5000 p=100"]] <- d[c("x", "y")]
d <- make_case_data(1000, 500, rho = 0.5); cases[["AR(1) 0.5 n=1000 p=500"]] <- d[c("x", "y")]
d <- make_case_data(200, 5000); cases[["n=200 p=5000"]] <- d[c("x", "y")]
out <- NULL
for (nm in names(cases)) {
  x <- cases[[nm]]$x; y <- cases[[nm]]$y
  set.seed(10); foldid <- sample(rep(1:10, length.out = nrow(x)))
  t <- time_rounds(list(
    ours = function() blasso_path(x, y), glmnet = function() glmnet::glmnet(x, y),
    cv_ours = function() cv_blasso(x, y, foldid = foldid),
    cv_glmnet = function() glmnet::cv.glmnet(x, y, foldid = foldid)), 5)
  r <- function(a, b) { v <- t[, a] / t[, b]; sprintf("%.3g (%.3g-%.3g)", median(v), min(v), max(v)) }
  out <- rbind(out, data.frame(case = nm, path = r("glmnet", "ours"), cv = r("cv_glmnet", "cv_ours"),
                               ours_s = signif(median(t[, "ours"]), 3), glmnet_s = signif(median(t[, "glmnet"]), 3)))
}
d <- make_case_data(500, 200, q = 3)
t <- time_rounds(list(joint = function() blasso_path(d$x, d$y),
                      apart = function() for (k in 1:3) blasso_path(d$x, d$y[, k])), 5)
print(out, row.names = FALSE)
cat(sprintf("three responses, no omega: one path %.3g s, three one at a time %.3g s\n",
            median(t[, "joint"]), median(t[, "apart"])))
