# An everyday glmnet script, with glmnet() replaced by blasso_path() and
# cv.glmnet() by cv_blasso() and nothing else changed, runs line by line.

# Runs one line as the console would (printing a visible value), keeping
# what it printed and the message of an error it raised.
run_line <- function(line, env) {
  error <- NULL
  output <- NULL
  utils::capture.output(type = "message", {
    output <- tryCatch(utils::capture.output({
      res <- withVisible(eval(str2lang(line), env))
      if (res$visible) print(res$value)
    }), error = function(e) {
      error <<- conditionMessage(e)
      NULL
    })
  })
  list(output = output, error = error)
}

run_script <- function(lines) {
  withr::local_pdf(NULL)
  withr::local_preserve_seed()
  # What the script attaches (glmnet, and Matrix with it) is detached
  # after, so that the other tests see the search path they had.
  attached <- search()
  on.exit(for (name in setdiff(search(), attached)) {
    detach(name, character.only = TRUE)
  }, add = TRUE)
  env <- new.env(parent = globalenv())
  results <- lapply(lines, run_line, env = env)
  list(env = env, results = results,
       failed = which(!vapply(results, function(r) is.null(r$error), TRUE)))
}

script <- readLines(test_path("fixtures", "glmnet-script.R"))

test_that("the script runs with blasso_path() and cv_blasso() in glmnet's place", {
  ours <- sub("library(glmnet)", "library(kelvora)", script, fixed = TRUE)
  ours <- gsub("cv.glmnet(", "cv_blasso(", ours, fixed = TRUE)
  ours <- gsub("glmnet(", "blasso_path(", ours, fixed = TRUE)
  run <- run_script(ours)
  env <- run$env
  # glmnet's parallel = TRUE needs a foreach backend; here folds run where
  # the future plan says, and the line says so.
  parallel <- grep("parallel = TRUE", ours)
  expect_identical(run$failed, parallel)
  expect_match(run$results[[parallel]]$error,
               "cv_blasso().*future::plan()", fixed = FALSE)
  # The lines that failed, or misled, before.
  output <- function(pattern) {
    run$results[[grep(pattern, ours, fixed = TRUE)]]$output
  }
  skip_if_not_installed("Matrix")
  expect_s4_class(coef(env$cv), "dgCMatrix")
  expect_identical(output("coef(cv)@i"),
                   utils::capture.output(print(coef(env$cv)@i)))
  expect_match(output("summary(coef(cv))")[1L],
               "sparse Matrix of class \"dgCMatrix\", with [0-9]+ entries")
  expect_identical(env$fit6$beta, env$fit$beta)
  expect_false(is.null(env$fitr$relaxed))
  expect_identical(coef(env$cvr, s = "lambda.min", gamma = "gamma.min"),
                   coef(env$cvr$fit, s = env$cvr$relaxed$lambda.min,
                        gamma = env$cvr$relaxed$gamma.min))
})

test_that("the script is glmnet's: it runs as written with glmnet", {
  skip_if_not_installed("glmnet")
  skip_on_cran()
  skip_if(under_valgrind(), "it runs no code of kelvora's")
  run <- suppressWarnings(run_script(script))
  expect_identical(run$failed, integer())
})
