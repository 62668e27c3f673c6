# Arguments whose methods lie about their shape or their values, and numbers
# that carry a class, must be refused before anything reaches native code.
# Under the sanitizer run of CI a single byte read beyond a vector fails.

hostile_methods <- function() {
  # as.double() that returns fewer values than the matrix holds, and dim()
  # that claims far more rows than are stored.
  registerS3method("as.double", "short", function(x, ...) double(2),
                   envir = globalenv())
  registerS3method("dim", "tall", function(x) c(400L, 3L),
                   envir = globalenv())
}

test_that("lying methods and classed numbers are refused", {
  hostile_methods()
  p <- 2; q <- 3
  ok <- list(P = diag(p) + 0.5, C = matrix(1:6 / 6, p), Q = diag(q),
             lambda = 0.1, start = NULL)
  classed <- function(x, cls) structure(x, class = cls)
  when <- as.Date("2024-01-01") + 0:5
  cases <- list(
    list(arg = "start", value = classed(matrix(0, p, q), "short")),
    list(arg = "C", value = classed(matrix(0, p, q), "short")),
    list(arg = "P", value = classed(diag(p), "tall")),
    list(arg = "Q", value = classed(diag(q), "tall")),
    list(arg = "lambda", value = classed(matrix(0.1, p, q), "short")),
    list(arg = "lambda", value = classed(0.1, "short")),
    list(arg = "C", value = structure(when, dim = c(p, q))),
    list(arg = "C", value = structure(as.POSIXct(when), dim = c(p, q))),
    list(arg = "start", value = structure(as.difftime(1:6, units = "secs"),
                                          dim = c(p, q))),
    list(arg = "C", value = as.data.frame(matrix(1:6 / 6, p))),
    list(arg = "tol", value = as.difftime(1, units = "secs")),
    list(arg = "min_sweeps", value = as.Date("2024-01-01"))
  )
  for (case in cases) {
    args <- ok
    args[case$arg] <- list(case$value)
    label <- paste(case$arg, "of class", class(case$value)[1])
    err <- tryCatch(do.call(blasso, args), error = conditionMessage)
    expect_match(err, paste0("^`", case$arg, "` must "), label = label)
    expect_match(err, class(case$value)[1], fixed = TRUE, label = label)
  }
})

test_that("the sizes and the offending entry are named", {
  expect_snapshot(error = TRUE, {
    blasso(C = matrix(0, 2, 2), lambda = 0)
    blasso(diag(2), lambda = 0)
    blasso(diag(2), matrix(0, 2, 2))
    blasso(diag(3), matrix(0, 2, 2), lambda = 0)
    blasso(diag(c(1, 0)), matrix(0, 2, 2), lambda = 0)
    blasso(diag(2), matrix(c(0, NA, 0, 0), 2), lambda = 0)
    blasso(diag(2), matrix(0, 2, 2), lambda = matrix(c(0, 0, -1, 0), 2))
  })
})

test_that("Q defaults to the identity", {
  P <- diag(2) + 0.5
  C <- matrix(c(1, -2, 0.5, 3), 2)
  expect_identical(blasso(P, C, lambda = 0.1),
                   blasso(P, C, diag(2), lambda = 0.1))
})
