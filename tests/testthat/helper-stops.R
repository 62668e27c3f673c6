# Tests of stops (interrupts, time limits, stop flags) that do not race the
# clock.
#
# The poll watch (src/r/poll_watch.cpp, for the tests alone) counts the
# interrupt polls of every native entry, notes the longest stretch between
# two of them, and can make the k-th poll stop the call, with an R error or
# with a real SIGINT: a stop exactly where a time limit or a user's
# interrupt would land, chosen by poll rather than by the clock, so that it
# lands inside the call on any machine. expect_stop_at_poll() runs a call so
# stopped, in this R; under the memory checkers that makes every stopped
# path theirs to check too.
#
# Where the real mechanism is the point (R's time limit, a signal from
# outside, a stop flag seen by another process), expect_stops_promptly()
# runs the call in a child R process: a call that ignored its stop then
# fails on timeout(1)'s limit instead of hanging the suite. Its work is
# either endless or sized from a run measured in the same child, so that it
# cannot finish before the stop.

# Runs `code` with the watch set (stop_at: 0 counts only, k >= 1 stops at
# the k-th poll; every: NA, or the units of work between polls, fewer than
# the usual 2^23 to give a small problem many polls) and turned off again
# whatever happens. Returns list(value) or list(stop), the condition that
# ended it, with what the watch saw: polls, first and longest (seconds to
# the first poll and between two), and in_poll, whether a stop left through
# a native poll.
watch_polls <- function(code, stop_at = 0, interrupt = FALSE, every = NA) {
  set <- function(k) {
    seen <- .Call("kelvora_poll_watch", as.double(k), interrupt,
                  as.double(every), PACKAGE = "kelvora")
    list(polls = seen[[1]], first = seen[[2]], longest = seen[[3]],
         in_poll = seen[[4]] == 1)
  }
  set(stop_at)
  on.exit(set(NA))
  got <- tryCatch(list(value = code), error = function(e) list(stop = e),
                  interrupt = function(e) list(stop = e))
  c(got, set(NA))
}

# The polls of a call that runs to its end.
polls_of <- function(code, every = NA) {
  got <- watch_polls(code, every = every)
  if (!is.null(got$stop)) stop(got$stop)
  got$polls
}

# Expects `code` to stop at its `at`-th native poll, by the watch's error or
# (interrupt = TRUE) by an interrupt, and to go no further. Returns what the
# watch saw, invisibly.
expect_stop_at_poll <- function(code, at, interrupt = FALSE, every = NA,
                                label = NULL) {
  label <- label %||% deparse1(substitute(code))
  got <- watch_polls(code, at, interrupt, every)
  how <- if (interrupt) "an interrupt" else "an error"
  stop <- got$stop
  ours <- if (interrupt) inherits(stop, "interrupt") else
    inherits(stop, "error") && grepl("by the poll watch", conditionMessage(stop))
  problem <- if (is.null(stop)) {
    sprintf("%s finished after %g polls, before its stop at poll %g",
            label, got$polls, at)
  } else if (!ours) {
    sprintf("%s, to stop at poll %g by %s, stopped by something else: %s",
            label, at, how, conditionMessage(stop))
  } else if (got$polls != at) {
    sprintf("%s went on to poll %g after its stop at poll %g", label,
            got$polls, at)
  }
  expect(is.null(problem), problem %||% "")
  invisible(got)
}

# Runs lines of R in a child R process under timeout(1), with this
# session's libraries. The lines may use watch() and elapsed() (defined
# first, below) and set `result`, which comes back by saveRDS(). Returns
# list(result, output, status): result NULL when the child set none or did
# not finish.
run_in_child <- function(lines, timeout = 120) {
  script <- tempfile(fileext = ".R")
  saved <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, saved)))
  writeLines(c(child_prelude, lines,
               sprintf("saveRDS(result, %s)", deparse(saved))), script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  out <- suppressWarnings(system2(
    "timeout", c("-k", 10, timeout, file.path(R.home("bin"), "Rscript"),
                 script),
    stdout = TRUE, stderr = TRUE, env = paste0("R_LIBS=", libs)))
  list(result = if (file.exists(saved)) readRDS(saved),
       output = paste(out, collapse = "\n"),
       status = attr(out, "status") %||% 0L)
}

child_prelude <- c(
  "library(kelvora)",
  "result <- NULL",
  "elapsed <- function() proc.time()[['elapsed']]",
  "watch <- function(stop_at = 0, interrupt = FALSE, every = NA) {",
  "  s <- .Call('kelvora_poll_watch', as.double(stop_at), interrupt,",
  "             as.double(every), PACKAGE = 'kelvora')",
  "  invisible(list(polls = s[[1]], first = s[[2]], longest = s[[3]],",
  "                 in_poll = s[[4]] == 1))",
  "}"
)

# The result a child set, or a failure that shows what it printed.
child_result <- function(run, label) {
  if (is.null(run$result)) {
    fail(sprintf("%s: the child R process ended (status %s) without a result:\n%s",
                 label, run$status, run$output))
  }
  run$result
}

skip_without_child <- function() {
  skip_on_cran()
  skip_if(!nzchar(Sys.which("timeout")), "needs timeout(1)")
  skip_if(under_valgrind(), "a child R process runs outside valgrind")
}

# Stops `call` (R code, as a string) in a child R process by a real time
# limit, or by a SIGINT sent from outside the call (by = "interrupt"),
# `limit` seconds after it starts, and expects: the stop, not a value; the
# stop leaving through one of the call's native polls (unless inside is
# FALSE, for a call whose stop lands in R); the stop at most `late` seconds
# after the limit; and `after`, R code run next, to be TRUE, showing R
# usable. `setup` runs first and is not timed; `limit` and `late` are R
# code evaluated after it, so that they can come from a run it measured.
# With probe = TRUE the call first runs once to its 20th poll, where the
# poll watch stops it, and `.probe` holds what the watch saw: `first`, the
# seconds until the call's first poll (its R code and set-up), and
# `longest`, the longest seconds between two polls. The defaults size the
# limit and the lateness allowed from them, twenty times over, so that on a
# slow or loaded machine the stop still falls inside the native call and
# is not taken for late.
# `start`, R code run just before the call, may send the SIGINT in its own
# way; limit is then NA and not checked. `check`, lines of R run right
# after the stop (before `after`), may look further: their value is NULL,
# or a sentence that says what went wrong.
expect_stops_promptly <- function(call, setup = NULL,
                                  limit = "max(0.5, 20 * .probe$first)",
                                  late = "1 + 20 * .probe$longest",
                                  probe = TRUE,
                                  by = c("time limit", "interrupt"),
                                  start = NULL, inside = TRUE,
                                  after = "TRUE", check = "NULL",
                                  label = call) {
  by <- match.arg(by)
  skip_without_child()
  if (by == "interrupt") skip_on_os("windows")
  start <- start %||% if (by == "interrupt") {
    # The shell sends the signal from outside R, as a user's ^C comes.
    "system(sprintf('(sleep %.3f; kill -INT %d)', .limit, Sys.getpid()), wait = FALSE)"
  } else {
    "setTimeLimit(elapsed = .limit)"
  }
  probing <- if (probe) c(
    "watch(20)",
    sprintf("tryCatch(%s, error = function(e) NULL)", call),
    ".probe <- watch(NA)"
  )
  run <- run_in_child(c(
    setup,
    probing,
    sprintf(".limit <- %s", limit),
    sprintf(".late <- %s", late),
    "watch()",
    ".t0 <- elapsed()",
    ".got <- tryCatch({",
    start,
    call,
    "  setTimeLimit()",
    "  'finished'",
    "}, error = function(e) conditionMessage(e),",
    "   interrupt = function(e) 'interrupt')",
    ".took <- elapsed() - .t0",
    "setTimeLimit()",
    ".seen <- watch(NA)",
    # A call that finished first must not meet its signal later.
    if (by == "interrupt")
      "if (.got == 'finished') tryCatch(Sys.sleep(5 + max(0, .limit, na.rm = TRUE)), interrupt = function(e) NULL)",
    ".check <- local({", check, "})",
    sprintf(".after <- tryCatch(isTRUE(%s), error = conditionMessage)", after),
    "result <- list(got = .got, took = .took, limit = .limit, late = .late,",
    "  polls = .seen$polls, in_poll = .seen$in_poll, after = .after,",
    "  check = .check)"
  ))
  r <- child_result(run, label)
  want <- if (by == "interrupt") "interrupt" else "reached elapsed time limit"
  problem <- if (identical(r$got, "finished")) {
    sprintf("%s finished before its %s%s, in %.3g s", label, by,
            if (is.na(r$limit)) "" else sprintf(" of %.3g s", r$limit), r$took)
  } else if (!identical(r$got, want)) {
    sprintf("%s, to stop by its %s, stopped by something else: %s", label,
            by, r$got)
  } else if (inside && !r$in_poll) {
    sprintf("the %s of %s stopped R outside the call's native polls (%g polls)",
            by, label, r$polls)
  } else if (!is.na(r$limit) && r$took - r$limit > r$late) {
    sprintf("the %s of %s came %.3f s late (at most %.3f s allowed)", by,
            label, r$took - r$limit, r$late)
  } else if (!isTRUE(r$after)) {
    sprintf("R was not usable after the %s of %s: %s", by, label,
            format(r$after))
  } else {
    r$check
  }
  expect(is.null(problem), problem %||% "")
  invisible(r)
}
