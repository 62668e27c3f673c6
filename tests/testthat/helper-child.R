# Runs lines of R in a child R process under timeout(1), with this
# session's libraries, and returns what it printed as one string: a call
# that ignored an interrupt or a time limit then fails the test on the
# timeout instead of hanging the suite. `timeout` is timeout(1)'s
# arguments before the command: the limit in seconds, or a signal plan.
run_in_child <- function(lines, timeout = 60) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(lines, script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  out <- suppressWarnings(system2(
    "timeout", c(timeout, file.path(R.home("bin"), "Rscript"), script),
    stdout = TRUE, stderr = TRUE, env = paste0("R_LIBS=", libs)))
  paste(out, collapse = "\n")
}
