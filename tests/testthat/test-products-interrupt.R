# R's own time limit through the products' .Call entry and its unwinding
# (test-stops.R stops it at chosen polls). The limit falls at a twentieth
# of the products' whole time, measured first in the same child, so that
# they cannot finish before it on any machine.
test_that("a time limit stops the data products and leaves R usable", {
  expect_stops_promptly(
    "kelvora:::data_products(x, y)",
    setup = c(
      "set.seed(1)",
      "x <- matrix(rnorm(2000 * 3000), 2000)",
      "y <- matrix(rnorm(2000), 2000)",
      "full <- system.time(kelvora:::data_products(x, y))[['elapsed']]"
    ),
    limit = "full / 20", late = "full / 2",
    after = "identical(kelvora:::data_products(diag(2), matrix(1:2 + 0, 2))$xscale, c(0.5, 0.5))"
  )
})
