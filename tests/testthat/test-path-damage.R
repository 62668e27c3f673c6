# A fit is a list anyone can edit, or read back with readRDS() from a file
# someone else wrote. Each method checks the fields that native code reads
# before it calls any, so an edited fit stops with one message instead of
# reading memory out of bounds or returning garbage.

damage <- path_data(71, 30, 5)
damage_fit <- blasso_path(damage$x, damage$y, nlambda = 10)
damage_cv <- cv_blasso(damage$x, damage$y, foldid = rep(1:3, 10),
                       nlambda = 10)
damage_coupled <- blasso_path(damage$x, cbind(damage$y, -damage$y + 1),
                              omega = matrix(c(2, 0.5, 0.5, 1), 2),
                              nlambda = 5)

edit <- function(object, path, value) {
  object <- unclass(object)
  cls <- if ("dims" %in% names(object)) "blasso_path" else "cv_blasso"
  object[[path]] <- value
  structure(object, class = cls)
}

# On the path, off it (a refit) and a prediction: together they reach
# every native routine a fit's methods call.
on_path <- damage_fit$lambda[4]
off_path <- damage_fit$lambda[4] * 0.9
uses <- list(
  coef = function(f) coef(f, s = on_path),
  predict = function(f) predict(f, damage$x[1:2, ], s = on_path),
  refit = function(f) coef(f, s = off_path)
)

test_that("the three edits that once read out of bounds are stopped", {
  # An index far past p * q, start offsets past the stored coefficients,
  # and the penalty weights of another problem's shape.
  cases <- list(
    list(edit = function(f) edit(f, c("sparse", "index"),
                                 f$sparse$index + 1000000L),
         says = "`sparse\\$index` must hold positions from 1 to 5"),
    list(edit = function(f) edit(f, c("sparse", "start"),
                                 f$sparse$start * 1000L),
         says = "`sparse\\$start` must run from 0 to"),
    list(edit = function(f) edit(f, c("problem", "weights"), matrix(1, 1, 1)),
         says = "`problem\\$weights` must be a 5 x 1 double matrix")
  )
  for (case in cases) {
    broken <- case$edit(damage_fit)
    for (use in names(uses)) {
      expect_error(uses[[use]](broken),
                   paste0("^this fit has been modified or damaged: ",
                          case$says), label = use)
    }
  }
})

test_that("one tampered field of each kind is named", {
  swap_run <- function(f) {
    i <- f$sparse$index
    L <- length(f$lambda)
    run <- (f$sparse$start[L] + 1L):f$sparse$start[L + 1L]
    i[run] <- rev(i[run])
    edit(f, c("sparse", "index"), i)
  }
  fit <- damage_fit
  cases <- list(
    # kind, the edit, the field named, and whether only a refit reads it
    list("missing", edit(fit, "sparse", NULL), "sparse` is missing"),
    list("old layout", edit(edit(fit, "sparse", NULL), "beta",
                            unclass(fit)$sparse), "sparse` is missing"),
    list("not a list", structure(1, class = "blasso_path"), "object` must"),
    list("type", edit(fit, c("sparse", "index"),
                      as.double(fit$sparse$index)), "sparse\\$index` must be a plain integer"),
    list("type", edit(fit, c("problem", "y"), as.integer(fit$problem$y)),
         "problem\\$y` must be a 30 x 1 double matrix"),
    list("class", edit(fit, c("problem", "x"),
                       structure(fit$problem$x, class = "Date")),
         "problem\\$x` must be a 30 x 5 double matrix, not an object of class"),
    list("length", edit(fit, "a0", fit$a0[-1]), "a0` must be \\d+ double"),
    list("length", edit(fit, c("names", "variables"), "V1"),
         "names\\$variables` must have length 5"),
    list("shape", edit(fit, c("problem", "x"), fit$problem$x[1:10, ]),
         "problem\\$x` must be a 30 x 5"),
    list("range", edit(fit, "lambda", -fit$lambda), "lambda` must hold positive"),
    list("range", edit(fit, c("problem", "alpha"), 2), "problem\\$alpha` must be"),
    list("range", edit(fit, c("problem", "maxit"), 0L), "problem\\$maxit` must be"),
    list("order", edit(fit, "lambda", rev(fit$lambda)), "lambda` must be strictly decreasing"),
    list("order", swap_run(fit), "sparse\\$index` must increase within each penalty"),
    list("offsets", edit(fit, c("sparse", "start"),
                         replace(fit$sparse$start, 5, fit$sparse$start[4] - 1L)),
         "sparse\\$start` must not decrease"),
    list("dims", edit(fit, "dims", replace(fit$dims, "p", 4L)),
         "(sparse\\$index|names\\$variables)` must"),
    list("dims", edit(fit, "dims", c(30, 5, 1)), "dims` must be the integers"),
    list("values", edit(fit, c("problem", "x"), replace(fit$problem$x, 7, NaN)),
         "problem\\$x` must hold finite numbers; entry 7 is NaN", "refit"),
    list("values", edit(fit, c("problem", "weights"), -fit$problem$weights),
         "problem\\$weights` must hold non-negative", "refit"),
    list("values", edit(damage_coupled, c("problem", "omega"),
                        matrix(c(2, 0.5, 0.4, 1), 2)),
         "problem\\$omega` must be symmetric", "refit"),
    list("values", edit(damage_coupled, c("problem", "omega"),
                        matrix(c(1, 2, 2, 1), 2)),
         "problem\\$omega` must be positive definite", "refit")
  )
  for (case in cases) {
    label <- paste(case[[1]], case[[3]])
    used <- if (length(case) > 3L) "refit" else names(uses)
    for (use in used) {
      expect_error(uses[[use]](case[[2]]),
                   paste0("^this fit has been modified or damaged: `",
                          case[[3]]), label = paste(label, use))
    }
  }
  # A fit saved and read back, or edited where no native code reads, works.
  file <- withr::local_tempfile(fileext = ".rds")
  saveRDS(damage_fit, file)
  expect_identical(coef(readRDS(file), s = off_path), coef(fit, s = off_path))
  expect_identical(coef(edit(fit, "call", NULL)), coef(fit))
})

test_that("a cross-validation's fields and its fit are checked", {
  cv <- damage_cv
  cases <- list(
    list(edit(cv, "lambda_min", 0.5), "lambda_min` must be lambda"),
    list(edit(cv, "lambda_1se", NULL), "lambda_1se` is missing"),
    list(edit(cv, "index", c(min = 0L, `1se` = 1L)), "index` must be"),
    list(edit(cv, "cvm", cv$cvm[-1]), "cvm` must have length \\d+, not"),
    list(edit(cv, "foldid", cv$foldid[-1]), "foldid` must have length 30"),
    list(edit(cv, c("fit", "sparse", "index"), cv$fit$sparse$index + 100L),
         "fit\\$sparse\\$index` must hold positions"),
    list(edit(cv, c("fit", "problem", "y"), cv$fit$problem$y[1:3, , drop = FALSE]),
         "fit\\$problem\\$y` must be a 30 x 1"),
    list(edit(cv, "fit", unclass(cv$fit)), "fit` must be a \"blasso_path\"")
  )
  for (case in cases) {
    for (use in list(function(f) coef(f), function(f) coef(f, s = off_path),
                     function(f) predict(f, damage$x[1:2, ], s = "lambda.min"))) {
      expect_error(use(case[[1]]),
                   paste0("^this fit has been modified or damaged: `",
                          case[[2]]), label = case[[2]])
    }
  }
  expect_error(plot(edit(cv, "cvsd", "a")), "`cvsd` must be a plain double")
  expect_error(deviance(edit(cv, c("fit", "dev.ratio"), 1)),
               "`fit\\$dev.ratio` must have length")
})
