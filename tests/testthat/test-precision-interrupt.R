# R's own time limit and a user's SIGINT through the graphical lasso's
# .Call entry and its unwinding (test-stops.R stops it at chosen polls).
# The fit cannot finish first: at so small a penalty and so tight a
# tolerance one sweep of it took 26 s on the machine this was written on,
# twenty times the limit there, and the fit takes sweep after sweep.
test_that("a time limit and a user's SIGINT stop a fit and leave R usable", {
  for (by in c("time limit", "interrupt")) {
    expect_stops_promptly(
      "sparse_precision(S, 1e-6, thresh = 1e-14, maxit = 1e6)",
      setup = "S <- diag(1500) + 0.5", by = by,
      after = "sparse_precision(matrix(4), 1)$omega == 0.25"
    )
  }
})
