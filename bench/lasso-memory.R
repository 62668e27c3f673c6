# One call, alone in this process, and its peak resident memory above the
# resident size once the data are made. lasso.R, sparse.R and cliffs.R
# start it once per contender:
#   Rscript bench/lasso-memory.R kelvora|glmnet|biglasso [case]
# case is wide (n = 200, p = 20000, lasso.R's, the default), wide50k (n =
# 200, p = 50000), sparse (cliffs.R's Gaussian 20000 x 10000 at 0.5%) or
# sparse10k (sparse.R's 10000 x 5000 at 1%). It prints `base_mb` (resident
# before the data), `inputs_mb`, `peak_mb`, `reset` (1 when the kernel's
# peak was lowered to the resident size just before the call, so that
# making the data does not count), `seconds` and `x_mb`.
args <- commandArgs(trailingOnly = TRUE)
who <- args[1L]
case <- if (length(args) > 1L) args[2L] else "wide"
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  if (length(file)) dirname(normalizePath(file[1L])) else "bench"
})
source(file.path(here, "lasso-helpers.R"))
# Everything the call needs is loaded before the baseline is taken.
invisible(switch(who,
  kelvora = suppressPackageStartupMessages(library(kelvora)),
  glmnet = loadNamespace("glmnet"),
  biglasso = {
    loadNamespace("biglasso")
    loadNamespace("bigmemory")
  },
  stop("give kelvora, glmnet or biglasso", call. = FALSE)))
# Matrix too, which glmnet's namespace loads and a fit's sparse beta needs,
# so that no contender's peak holds a package being loaded.
invisible(requireNamespace("Matrix", quietly = TRUE))
invisible(gc())
base <- status_mb("VmRSS")
d <- switch(case, wide = make_case_data(200, 20000),
            wide50k = make_case_data(200, 50000), sparse = sparse_gauss(),
            sparse10k = sparse_gauss(10000L, 5000L, 0.01),
            stop("give wide, wide50k, sparse or sparse10k", call. = FALSE))
x <- d$x
y <- d$y
# biglasso's input is the big.matrix, made outside the call.
if (who == "biglasso") x <- bigmemory::as.big.matrix(x)
d <- NULL
invisible(gc())
inputs <- status_mb("VmRSS")
reset <- reset_peak()
t0 <- proc.time()[["elapsed"]]
fit <- switch(who,
              kelvora = kelvora::blasso_path(x, y),
              glmnet = glmnet::glmnet(x, y),
              biglasso = biglasso::biglasso(x, y))
seconds <- proc.time()[["elapsed"]] - t0
peak <- status_mb("VmHWM")
cat(sprintf(paste0("base_mb %.1f\ninputs_mb %.1f\npeak_mb %.1f\nreset %d\n",
                   "seconds %.2f\nx_mb %.2f\n"),
            base, inputs, peak, as.integer(reset), seconds,
            as.numeric(utils::object.size(x)) / 2^20))
