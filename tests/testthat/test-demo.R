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
