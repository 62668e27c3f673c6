# Progress reports. When progressr is installed, a long call reports its
# steps (the penalties of a path, the points of a grid, the folds of a
# cross-validation) to whatever handlers the user set up: a
# progressr::with_progress() around the call, or progressr::handlers(global
# = TRUE). A progressor is finished when the frame it is given returns, and
# a step reported after that goes unheard (with global handlers, each one
# warns that nothing listens). So it is made with the frame of the function
# the user called, never a helper's own, and lives until that call returns.

# A progressor of steps steps whose life is that of the frame envir, or
# NULL without progressr.
new_progress <- function(steps, envir) {
  if (!requireNamespace("progressr", quietly = TRUE)) return(NULL)
  progressr::progressor(steps = steps, envir = envir)
}

# glmnet's trace.it: 0 for no bar, 1 for a text bar; FALSE and TRUE too.
check_trace_it <- function(trace_it, arg = "trace_it") {
  if (is.logical(trace_it) && !is.object(trace_it) &&
      length(trace_it) == 1L && !is.na(trace_it)) {
    return(as.integer(trace_it))
  }
  as.integer(check_number(trace_it, arg, "0 or 1 (or FALSE or TRUE)",
                          function(v) v %in% c(0, 1)))
}

# expr, with a text bar for its steps when trace_it is 1, as glmnet's
# trace.it = 1 draws one: progressr's text bar, on the standard error,
# which also relays the steps of folds fitted in other processes. The
# progressors of expr must be made inside it, so that the bar sees them
# start.
with_trace <- function(trace_it, expr) {
  if (trace_it == 0L) return(expr)
  if (!requireNamespace("progressr", quietly = TRUE)) {
    message("`trace_it = 1` draws its bar with the progressr package, ",
            "which is not installed")
    return(expr)
  }
  progressr::with_progress(expr,
                           handlers = progressr::handler_txtprogressbar(enable = TRUE),
                           enable = TRUE)
}
