good <- list(P = diag(2) + 0.5, C = matrix(1:6 / 6, 2), Q = diag(3),
             lambda = 0.1)

call_with <- function(...) {
  args <- utils::modifyList(good, list(...))
  do.call(blasso, args)
}

test_that("blasso() refuses bad arguments with one message shape", {
  expect_snapshot(error = TRUE, {
    call_with(C = 1:6)
    call_with(C = matrix(numeric(0), 0, 3))
    call_with(C = matrix(c("a", "b"), 1))
    call_with(C = matrix(c(1, NA, 3, 4, 5, 6), 2))
    call_with(P = diag(3))
    call_with(P = matrix(1:4, 1))
    call_with(P = matrix(c(1, Inf, 0, 1), 2))
    call_with(P = matrix(c(1, 0, 0, 0), 2))
    call_with(Q = diag(2))
    call_with(Q = diag(c(1, -1, 1)))
    call_with(Q = matrix(TRUE, 3, 3))
    call_with(lambda = c(0.1, 0.2))
    call_with(lambda = matrix(0.1, 3, 2))
    call_with(lambda = -1)
    call_with(lambda = matrix(c(0.1, NaN, 0, 0, 0, 0), 2))
    call_with(lambda = "0.1")
    call_with(tol = -1e-3)
    call_with(tol = Inf)
    call_with(tol = c(1, 2))
    call_with(min_sweeps = 1.5)
    call_with(min_sweeps = -1)
    call_with(min_sweeps = NA)
    call_with(min_sweeps = 2^31)
    call_with(start = matrix(0, 3, 2))
    call_with(start = matrix(c(0, 0, NaN, 0, 0, 0), 2))
  })
})

test_that("blasso() accepts what it documents", {
  args <- good
  args$P <- matrix(c(2L, 1L, 1L, 3L), 2)  # integer
  args$lambda <- matrix(c(0, 0.1, 0.2, 0, 0.3, 1), 2)
  args$start <- matrix(1:6, 2)
  args$min_sweeps <- 0
  fit <- do.call(blasso, args)
  expect_true(is.double(fit))
  expect_identical(dim(fit), c(2L, 3L))
})

test_that("the 32-bit size limits are read from C's shape", {
  # A 46341-row C would need a P of more entries than .C can index; no such
  # P has to exist for the check to fire.
  expect_snapshot(error = TRUE, {
    blasso(diag(1), matrix(0, 46341, 1), diag(1), 0)
    blasso(diag(1), matrix(0, 1, 46341), diag(1), 0)
  })
})
