fx <- joint_data(2, n = 24, p = 3, q = 3)

joint_with <- function(...) {
  args <- utils::modifyList(list(x = fx$x, y = fx$y, nlambda = 2, nrho = 2),
                            list(...))
  do.call(blasso_joint, args)
}

test_that("blasso_joint() refuses bad arguments with one message shape", {
  expect_snapshot(error = TRUE, {
    blasso_joint(fx$x)
    joint_with(y = fx$y[, 1])
    joint_with(y = fx$y[-1, ])
    joint_with(lambda = c(0.1, 0))
    joint_with(rho = c(0.1, -1))
    joint_with(rho = c(0.1, 0.2, 0.1))
    joint_with(rho = "0.1")
    joint_with(nrho = 0)
    joint_with(nlambda = 1.5)
    joint_with(nlambda = 200, nrho = 100)
    joint_with(rho_min_ratio = 1)
    joint_with(lambda_min_ratio = 0)
    joint_with(alternation_thresh = 0)
    joint_with(alternation_maxit = 0)
    joint_with(omega_thresh = Inf)
    joint_with(omega_maxit = -1)
    joint_with(thresh = 1e-7, omega_tol = 1e-9, omega_thresh = 1e-9)
    joint_with(penalize_diagonal = NA)
    joint_with(variance_floor = -1)
    joint_with(standardize_response = NA)
    joint_with(penalty_factor = c(1, -1, 1))
    joint_with(y = cbind(fx$y[, 1], fx$y[, 1], 1))
    cv_blasso_joint(fx$x, fx$y, nfolds = 2)
    cv_blasso_joint(fx$x, fx$y, foldid = rep(1:2, 12))
  })
})

test_that("a fit that explains a response exactly is refused", {
  # The unpenalised x[, 1] is the first response.
  y <- cbind(fx$x[, 1], fx$y[, 2:3])
  expect_snapshot(error = TRUE,
                  blasso_joint(fx$x, y, penalty_factor = c(0, 1, 1),
                               intercept = FALSE, standardize = FALSE))
})

test_that("the methods refuse bad arguments and damaged fits", {
  fit <- joint_with()
  cv <- withr::with_seed(1, cv_blasso_joint(fx$x, fx$y, nfolds = 3,
                                            nlambda = 2, nrho = 2))
  damaged <- function(part, value) {
    fit[[part]] <- value
    fit
  }
  broken_beta <- fit
  broken_beta$beta$index[1] <- 100L
  expect_snapshot(error = TRUE, {
    coef(fit, s = 0.1)
    coef(fit, rho = 0.1)
    coef(fit, s = c(0.1, 0.2), rho = c(0.1, 0.2, 0.3))
    coef(fit, s = 0.1, rho = -1)
    coef(fit, omega = NA)
    predict(fit)
    predict(fit, fx$x[, 1:2], s = 0.1, rho = 0.1)
    predict(fit, fx$x, type = "link")
    plot(fit)
    plot(fit, s = c(0.1, 0.2), rho = 0.1)
    coef(cv, s = "lambda")
    plot(cv, type = "path")
    coef(structure(list(), class = "blasso_joint"))
    coef(broken_beta)
    predict(damaged("omega", 1), fx$x)
    print(damaged("lambda", -1))
    coef(structure(list(fit = 1), class = "cv_blasso_joint"))
  })
})

test_that("an edited joint fit is named by the field it breaks", {
  fit <- joint_with()
  cv <- withr::with_seed(1, cv_blasso_joint(fx$x, fx$y, nfolds = 3,
                                            nlambda = 2, nrho = 2))
  edit <- function(object, path, value) {
    cls <- class(object)
    object <- unclass(object)
    object[[path]] <- value
    structure(object, class = cls)
  }
  on_grid <- function(f) coef(f, s = fit$lambda[2], rho = fit$rho[2])
  off_grid <- function(f) coef(f, s = fit$lambda[2] * 0.9, rho = fit$rho[2])
  cases <- list(
    # the edit, the field named, and whether only a refit reads it
    list(edit(fit, "rho", rev(fit$rho)), "rho` must be strictly decreasing"),
    list(edit(fit, "a0", replace(fit$a0, 2, NaN)), "a0` must hold finite"),
    list(edit(fit, c("beta", "start"), fit$beta$start[-1]),
         "beta\\$start` must have length 5"),
    list(edit(fit, c("settings", "penalty"), diag(2)),
         "settings\\$penalty` must be a 3 x 3 double matrix"),
    list(edit(fit, c("settings", "alternation_maxit"), 0L),
         "settings\\$alternation_maxit` must be a whole number from 1"),
    list(edit(fit, c("problem", "weights"), fit$problem$weights[-1, ]),
         "problem\\$weights` must be a 3 x 3"),
    list(edit(fit, c("problem", "x"), replace(fit$problem$x, 5, Inf)),
         "problem\\$x` must hold finite numbers; entry 5 is Inf", "refit"),
    list(edit(cv, "rho_1se", cv$rho_1se * 2), "rho_1se` must be rho"),
    list(edit(cv, "index", cv$index[, 1]), "index` must be a 2 x 2"),
    list(edit(cv, "cvm", cv$cvm[, 1]), "cvm` must be a 2 x 2 double"),
    list(edit(cv, c("fit", "omega"), cv$fit$omega[-1]),
         "fit\\$omega` must be 36 double")
  )
  for (case in cases) {
    uses <- if (length(case) > 2L) list(off_grid) else
      if (inherits(case[[1]], "cv_blasso_joint")) list(coef) else
        list(on_grid, off_grid, print)
    for (use in uses) {
      expect_error(use(case[[1]]),
                   paste0("^this fit has been modified or damaged: `",
                          case[[2]]), label = case[[2]])
    }
  }
})

test_that("the old names of the control arguments still work, with a message once", {
  S <- crossprod(fx$y) / nrow(fx$y)
  cases <- list(
    list(fun = "sparse_precision", old = list(tol = 1e-9, max_sweeps = 50),
         new = list(thresh = 1e-9, maxit = 50),
         call = function(...) sparse_precision(S, c(0.2, 0.1), ...)),
    list(fun = "blasso_joint",
         old = list(tol = 1e-4, max_iter = 20, omega_tol = 1e-9,
                    max_sweeps = 100),
         new = list(alternation_thresh = 1e-4, alternation_maxit = 20,
                    omega_thresh = 1e-9, omega_maxit = 100),
         call = function(...) joint_with(...))
  )
  for (case in cases) {
    rm(list = ls(kelvora:::renamed_told), envir = kelvora:::renamed_told)
    want <- do.call(case$call, case$new)
    for (old in names(case$old)) {
      pattern <- sprintf("%s\\(\\): `%s` is now called", case$fun, old)
      expect_message(do.call(case$call, case$old[old]), pattern,
                     label = paste(case$fun, old))
      expect_no_message(do.call(case$call, case$old[old]),
                        message = pattern)
    }
    got <- suppressMessages(do.call(case$call, case$old))
    got$call <- want$call <- NULL
    expect_identical(got, want, label = case$fun)
  }
})
