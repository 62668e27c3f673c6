# One call at n = 200, p = 20000 (the wide case of lasso.R), alone in this
# process, and its peak resident memory above the resident size once the
# data are made. lasso.R starts it once per contender:
#   Rscript bench/lasso-memory.R kelvora|glmnet|biglasso
# It prints `base_mb` (resident before the data), `inputs_mb`, `peak_mb`, `reset` (1 when the kernel's peak was
# lowered to the resident size just before the call, so that making the
# data does not count) and `seconds`.
who <- commandArgs(trailingOnly = TRUE)[1L]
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
invisible(gc())
base <- status_mb("VmRSS")
d <- make_case_data(200, 20000)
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
cat(sprintf("base_mb %.1f\ninputs_mb %.1f\npeak_mb %.1f\nreset %d\nseconds %.2f\n",
            base, inputs, peak, as.integer(reset), seconds))
