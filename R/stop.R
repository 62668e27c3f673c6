# Stop flags: how a call stops the work it handed to other processes. An
# interrupt or a time limit reaches only this process; cv_blasso()'s folds
# may be running in workers that never hear of it. So each call that hands
# work out makes a fresh flag path and gives it to every piece of that work,
# and raises the flag, by creating the file, when it leaves without
# finishing. The native loops look for the file every few milliseconds
# (src/r/poll.h) and stop with an error; R code in a fold looks for it
# between its steps.
#
# A raised flag must outlive the workers' last look at it, which this
# process cannot see, so it is not removed at once: every new flag made
# sweeps away those raised more than stop_flag_keep seconds before, and the
# session's tempdir() goes at its end.

stop_flag_keep <- 60

stop_flag_dir <- function() file.path(tempdir(), "kelvora-stop")

# A fresh flag path, not yet raised.
new_stop_flag <- function() {
  dir <- stop_flag_dir()
  if (dir.exists(dir)) {
    raised <- list.files(dir, full.names = TRUE)
    age <- difftime(Sys.time(), file.mtime(raised), units = "secs")
    unlink(raised[!is.na(age) & age > stop_flag_keep])
  } else {
    dir.create(dir, showWarnings = FALSE)
  }
  tempfile("flag-", tmpdir = dir)
}

raise_stop_flag <- function(flag) {
  invisible(file.create(flag, showWarnings = FALSE))
}

# For R code running on the flag's behalf: stops as the native loops do.
check_stop_flag <- function(flag) {
  if (!is.null(flag) && file.exists(flag)) {
    stop("stopped: the caller raised this call's stop flag", call. = FALSE)
  }
}
