# R's own time limit through the products' .Call entry and its unwinding
# (test-stops.R stops it at chosen polls). The products are sized in the
# child until they take 0.4 s or more, and the limit falls at a twentieth
# of their measured time, so that they cannot finish before it on any
# machine.
test_that("a time limit stops the data products and leaves R usable", {
  expect_stops_promptly(
    "kelvora:::data_products(x, y)",
    setup = c(
      "set.seed(1)",
      "y <- matrix(rnorm(1000), 1000)",
      "p <- 500",
      "repeat {",
      "  x <- matrix(rnorm(1000 * p), 1000)",
      "  full <- system.time(kelvora:::data_products(x, y))[['elapsed']]",
      "  if (full >= 0.4 || p >= 8000) break",
      "  p <- 2 * p",
      "}"
    ),
    limit = "full / 20", late = "full / 2", probe = FALSE,
    after = "identical(kelvora:::data_products(diag(2), matrix(1:2 + 0, 2))$xscale, c(0.5, 0.5))"
  )
})
