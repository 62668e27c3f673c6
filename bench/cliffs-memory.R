# One call, alone in this process, and its peak resident memory above the
# resident size once the data are made (bench/cliffs.R starts it):
#   Rscript bench/cliffs-memory.R kelvora|glmnet dense|sparse
# dense is n = 200, p = 50000 standard normal (make_case_data()), sparse
# the Gaussian 20000 x 10000 of cliffs-data.R. It prints base_mb,
# inputs_mb, peak_mb, reset (1 when the kernel's peak was lowered to the
# resident size just before the call), seconds and x_mb.
args <- commandArgs(trailingOnly = TRUE)
who <- args[1L]
case <- args[2L]
here <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  if (length(file)) dirname(normalizePath(file[1L])) else "bench"
})
source(file.path(here, "lasso-helpers.R"))
source(file.path(here, "cliffs-data.R"))
invisible(switch(who,
  kelvora = suppressPackageStartupMessages(library(kelvora)),
  glmnet = loadNamespace("glmnet"),
  stop("give kelvora or glmnet", call. = FALSE)))
invisible(loadNamespace("Matrix"))
invisible(gc())
base <- status_mb("VmRSS")
d <- switch(case, dense = make_case_data(200, 50000), sparse = sparse_gauss(),
            stop("give dense or sparse", call. = FALSE))
x <- d$x
y <- d$y
d <- NULL
invisible(gc())
inputs <- status_mb("VmRSS")
reset <- reset_peak()
t0 <- proc.time()[["elapsed"]]
fit <- switch(who, kelvora = kelvora::blasso_path(x, y),
              glmnet = glmnet::glmnet(x, y))
seconds <- proc.time()[["elapsed"]] - t0
peak <- status_mb("VmHWM")
cat(sprintf(paste0("base_mb %.1f\ninputs_mb %.1f\npeak_mb %.1f\nreset %d\n",
                   "seconds %.2f\nx_mb %.2f\n"),
            base, inputs, peak, as.integer(reset), seconds,
            as.numeric(utils::object.size(x)) / 2^20))
