# Progress reaches a real progressr handler: every progressor a call makes
# starts, receives all its steps while it is listening, and finishes once,
# whether the folds run here or in other processes.

# A handler that records what it is told, per progressor.
counting_handler <- function() {
  log <- new.env()
  log$events <- list()
  note <- function(kind) {
    function(config, state, progression, ...) {
      log$events[[length(log$events) + 1L]] <- list(
        kind = kind, id = progression$progressor_uuid,
        steps = if (kind == "initiate") progression$steps else NA_real_,
        amount = if (kind == "update") progression$amount else 0)
    }
  }
  handler <- progressr::make_progression_handler(
    "counting", reporter = list(initiate = note("initiate"),
                                update = note("update"),
                                finish = note("finish")),
    intrusiveness = 0)
  # Per progressor, in the order they started: its steps, the steps it
  # was given, and the starts and finishes seen.
  tally <- function() {
    kinds <- vapply(log$events, `[[`, "", "kind")
    ids <- vapply(log$events, `[[`, "", "id")
    order <- unique(ids)
    data.frame(
      steps = vapply(order, function(i) {
        sum(vapply(log$events[ids == i & kinds == "initiate"], `[[`, 0,
                   "steps"))
      }, 0),
      given = vapply(order, function(i) {
        sum(vapply(log$events[ids == i], `[[`, 0, "amount"))
      }, 0),
      starts = vapply(order, function(i) sum(ids == i & kinds == "initiate"),
                      0),
      finishes = vapply(order, function(i) sum(ids == i & kinds == "finish"),
                        0),
      row.names = NULL)
  }
  list(handler = handler, tally = tally)
}

progress_data <- path_data(81, 60, 6, 2)

test_that("each call's steps reach a handler, here and in two workers", {
  skip_if_not_installed("progressr")
  skip_if_not_installed("future.apply")
  withr::local_options(progressr.enable = TRUE)
  x <- progress_data$x
  y <- progress_data$y
  # nlambda = 30 ends early on these data: the steps left are reported at
  # the end, so that a bar reaches its end.
  cases <- list(
    list(what = "path", steps = 30, run = function() {
      blasso_path(x, y[, 1], nlambda = 30)
    }),
    list(what = "cv", steps = c(30, 4), run = function() {
      cv_blasso(x, y[, 1], nlambda = 30, foldid = rep(1:4, 15))
    }),
    list(what = "joint", steps = 6, run = function() {
      blasso_joint(x, y, nlambda = 3, nrho = 2)
    }),
    list(what = "joint cv", steps = c(6, 3), run = function() {
      cv_blasso_joint(x, y, nlambda = 3, nrho = 2, foldid = rep(1:3, 20))
    })
  )
  for (plan in c("sequential", "multisession")) {
    if (plan == "multisession") {
      skip_on_cran()
      old <- future::plan(future::multisession, workers = 2)
    } else {
      old <- future::plan(future::sequential)
    }
    for (case in cases) {
      counter <- counting_handler()
      label <- paste(case$what, plan)
      expect_no_warning(progressr::with_progress(
        case$run(), handlers = counter$handler), message = label)
      seen <- counter$tally()
      expect_identical(seen$steps, case$steps, label = label)
      expect_identical(seen$given, case$steps, label = label)
      expect_true(all(seen$starts == 1 & seen$finishes == 1), label = label)
    }
    future::plan(old)
  }
})

test_that("global handlers hear every step and warn of none unheard", {
  skip_if_not_installed("progressr")
  skip_without_child()
  out <- run_in_child(c(
    "library(kelvora)",
    "options(progressr.enable = TRUE)",
    "progressr::handlers(global = TRUE)",
    "progressr::handlers(progressr::handler_txtprogressbar(file = stdout()))",
    "set.seed(1)",
    "x <- matrix(rnorm(60 * 6), 60, 6)",
    "y <- x[, 1] + rnorm(60)",
    # A global handler's warnings are its own, outside any call's
    # handlers: printed as they come, they show in the output.
    "options(warn = 1)",
    "cv <- cv_blasso(x, y, nfolds = 3, nlambda = 20)",
    "cat('\\ndone\\n')"
  ))$output
  expect_match(out, "done", info = out)
  expect_match(out, "100%", info = out)
  expect_no_match(out, "Warning", info = out)
})

test_that("trace_it = 1 draws a text bar and leaves the fit as it was", {
  skip_if_not_installed("progressr")
  x <- progress_data$x
  y <- progress_data$y[, 1]
  quiet <- blasso_path(x, y, nlambda = 10)
  for (spelling in list(list(trace_it = 1), list(trace.it = TRUE))) {
    bar <- capture.output(
      traced <- do.call(blasso_path, c(list(x, y, nlambda = 10), spelling)),
      type = "message")
    expect_match(paste(bar, collapse = "\n"), "100%", label = names(spelling))
    quiet$call <- traced$call
    expect_identical(traced, quiet, label = names(spelling))
  }
  bar <- capture.output(
    cv <- cv_blasso_joint(x, progress_data$y, nlambda = 2, nrho = 2,
                          foldid = rep(1:3, 20), trace_it = 1),
    type = "message")
  expect_match(paste(bar, collapse = "\n"), "100%")
  expect_snapshot(error = TRUE, {
    blasso_path(x, y, trace_it = 2)
    cv_blasso(x, y, trace_it = "yes")
    cv_blasso(x, y, trace_it = 1, trace.it = 1)
  })
})
