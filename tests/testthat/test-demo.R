# The demo is read as code: its simulated predictors must have the
# precision matrix it says they have, which its own check measures on a
# large sample drawn by the same function.
test_that("the demo runs and its predictors have the precision it states", {
  demo <- system.file("demo", "network-regression.R", package = "kelvora")
  skip_if(!nzchar(demo), "the demo is not installed")
  withr::local_preserve_seed()
  env <- new.env()
  utils::capture.output(sys.source(demo, envir = env))
  expect_lt(max(abs(env$z)), 6,
            label = "the largest standardised error of the precision")
})

# The README's joint example says that the estimated precision has the
# simulated network's edges and that cross-validation chose a small rho for
# it. The README is not installed, so this runs where the tests are run from
# the source tree.
test_that("the README's joint example finds the network it simulates", {
  readme <- testthat::test_path("..", "..", "README.md")
  skip_if(!file.exists(readme), "the README is not beside the tests")
  text <- readLines(readme, encoding = "UTF-8")
  from <- grep("^set.seed\\(1\\)$", text)
  from <- from[grepl("sf_precision", text[from + 1L])]
  to <- which(text == "```" & seq_along(text) > from[1L])[1L] - 1L
  expect_length(from, 1L)
  withr::local_preserve_seed()
  env <- new.env()
  eval(parse(text = text[from:to]), envir = env)
  truth <- env$omega != 0 & upper.tri(env$omega)
  found <- env$joint$omega != 0 & upper.tri(env$omega)
  expect_true(all(found[truth]), label = "every edge of the network found")
  expect_lt(env$joint$rho_min, max(env$joint$rho))
})
