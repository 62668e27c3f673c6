# Runs testthat files against the installed kelvora and writes one line,
# "passed failed skipped", to a results file.  The memory-safety runs judge a
# run by that file and by their tools' logs rather than by R's exit status,
# which the tools may set themselves.
#
# Usage: R -f run_testthat.R --args TEST_DIR RESULTS_FILE [test-file.R ...]
# With no file names, every test file of TEST_DIR runs.
#
# The whole script is one expression that ends in quit(): R reads a script
# from a descriptor that processes forked by the tests (parallel::mclapply)
# share, and a child that exits can move it back, so that R would read part
# of the script again once the expression ran.
local({
  args <- commandArgs(trailingOnly = TRUE)
  test_dir <- args[[1]]
  results_file <- args[[2]]
  files <- args[-(1:2)]

  # test_dir() selects files by a pattern over their names without "test-"
  # and ".R".
  filter <- NULL
  if (length(files) > 0L) {
    stems <- sub("^test-?", "", sub("\\.[rR]$", "", files))
    stems <- gsub("([][{}()+*^$|\\\\?.])", "\\\\\\1", stems)
    filter <- paste0("^(", paste(stems, collapse = "|"), ")$")
  }

  results <- testthat::test_dir(
    test_dir,
    filter = filter,
    reporter = testthat::CheckReporter$new(),
    package = "kelvora",
    load_package = "installed",
    stop_on_failure = FALSE
  )
  df <- as.data.frame(results)

  # Time per file, so that a run that grows too slow shows where.
  secs <- tapply(df$real, df$file, sum)
  for (f in names(secs)) cat(sprintf("%8.1f s  %s\n", secs[[f]], f))

  writeLines(
    sprintf("%d %d %d", sum(df$passed), sum(df$failed) + sum(df$error),
            sum(df$skipped)),
    results_file
  )
  quit(save = "no", status = 0)
})
