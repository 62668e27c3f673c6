# How long cv_blasso()'s fold workers go on computing after the call is
# stopped by a time limit or an interrupt, under plan(multisession,
# workers = 2), and how long the next small cv_blasso() then takes.  Each
# worker's CPU time is read from /proc (Linux only) every 0.1 s for 3 s
# after the stop.  The folds (20 of a p = 400 path) keep both workers busy
# for several seconds.  An interrupt is sent by a forked helper to this
# process alone, as a user's Ctrl-C would reach it.
#   R CMD INSTALL --clean --library=/tmp/benchlib .
#   R_LIBS=/tmp/benchlib Rscript bench/cv_stop.R limit
#   R_LIBS=/tmp/benchlib Rscript bench/cv_stop.R interrupt
library(kelvora)
how <- commandArgs(TRUE)[1]
future::plan(future::multisession, workers = 2)
pids <- unique(unlist(future.apply::future_lapply(1:2, function(i) {
  Sys.getpid()
})))
cpu <- function() {
  vapply(pids, function(pid) {
    f <- strsplit(readLines(sprintf("/proc/%d/stat", pid)), " ")[[1]]
    sum(as.numeric(f[14:15])) / 100
  }, 0)
}

set.seed(1)
n <- 100
p <- 400
x <- matrix(rnorm(n * p), n, p)
y <- drop(x[, 1:20] %*% rnorm(20) + rnorm(n))
full <- system.time(blasso_path(x, y, tol = 1e-12))[["elapsed"]]
# One second into the folds.
after <- full + 1
run <- function() cv_blasso(x, y, nfolds = 20, tol = 1e-12)
if (how == "limit") {
  setTimeLimit(elapsed = after)
  msg <- tryCatch(run(), error = conditionMessage)
  setTimeLimit()
} else {
  me <- Sys.getpid()
  killer <- parallel::mcparallel({
    Sys.sleep(after)
    tools::pskill(me, tools::SIGINT)
  })
  msg <- tryCatch(run(), interrupt = function(e) "interrupt")
  invisible(parallel::mccollect(killer))
}
# The last 0.1 s step in which each worker used CPU, 3 meaning "to the end".
last <- cpu()
busy <- rep(0, length(pids))
for (i in 1:30) {
  Sys.sleep(0.1)
  now <- cpu()
  busy[now - last > 0.02] <- i / 10
  last <- now
}
cat(sprintf("stopped by %s (%s); workers busy for %s s after it\n", how, msg,
            paste(format(busy), collapse = " and ")))
small <- system.time(cv_blasso(x[, 1:5], y, nfolds = 3))[["elapsed"]]
cat(sprintf("the next small cv_blasso(): %.2f s\n", small))
