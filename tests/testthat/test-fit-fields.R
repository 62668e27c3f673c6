# Every field that a method of any fit class hands to native code, or that
# print() and plot() read, is checked against the fit's own dimensions
# first: an edited fit stops with "this fit has been modified or damaged:
# <field>", never inside native code or with an R-internal message. The
# path's own fields are tested in test-path-damage.R; this file holds the
# joint fits, the cross-validations and sparse_precision() fits, and what
# print() and plot() read of each class.

ff <- joint_data(8, n = 24, p = 4, q = 3)
ff_joint <- blasso_joint(ff$x, ff$y, lambda = c(1.5, 1, 0.7),
                         rho = c(0.3, 0.1))
ff_cvj <- cv_blasso_joint(ff$x, ff$y, foldid = rep(1:3, 8), nlambda = 2,
                          nrho = 2)
ff_path <- blasso_path(ff$x, ff$y[, 1], nlambda = 6)
ff_cv <- cv_blasso(ff$x, ff$y[, 1], foldid = rep(1:3, 8), nlambda = 6)
ff_prec <- sparse_precision(crossprod(ff$y) / 24, c(0.2, 0.1))

# The object with the field at path (a vector of names) replaced.
edit <- function(object, path, value) {
  cls <- class(object)
  object <- unclass(object)
  object[[path]] <- value
  structure(object, class = cls)
}

damaged <- function(field) {
  paste0("^this fit has been modified or damaged: `",
         gsub("$", "\\$", field, fixed = TRUE), "`")
}

test_that("every field a joint refit hands to native code is checked", {
  fit <- ff_joint
  # Off the grid: the refit reads the data, the settings and the point it
  # starts from. The first case is the issue's, which read past a buffer.
  refit <- function(f) coef(f, s = 0.6993, rho = 0.2997)
  flip <- fit$omega
  # The refit starts from the point (lambda = 0.7, rho = 0.3), whose
  # estimate then is no longer symmetric.
  flip[2, 1, 3, 1] <- flip[2, 1, 3, 1] + 0.5
  cases <- list(
    list(c("problem", "dims"), replace(fit$problem$dims, "p", 1L),
         "problem$dims"),
    list("omega", flip, "omega"),
    list(c("beta", "scaled"), fit$beta$scaled[-1], "beta$scaled"),
    list(c("problem", "y"), fit$problem$y * 0, "problem$y"),
    list(c("problem", "weights"), -fit$problem$weights, "problem$weights"),
    list(c("problem", "x"), fit$problem$x[, -1], "problem$x"),
    list(c("settings", "penalty"), fit$settings$penalty[-1, ],
         "settings$penalty"),
    list(c("settings", "omega_thresh"), -1, "settings$omega_thresh"),
    list(c("settings", "omega_maxit"), 0L, "settings$omega_maxit"),
    list(c("problem", "thresh"), NA_real_, "problem$thresh"),
    list(c("problem", "scale"), list(x = rep(1L, 4), y = 0L, omega = 0L,
                                     response = "y"), "problem$scale")
  )
  for (case in cases) {
    expect_error(refit(edit(fit, case[[1L]], case[[2L]])),
                 damaged(case[[3L]]), label = case[[3L]])
  }
  # The same fit, untouched, refits.
  expect_silent(refit(fit))
})

test_that("print() and plot() check every class before they read it", {
  pdf(NULL)
  on.exit(grDevices::dev.off())
  plot_joint <- function(f) plot(f, s = f$lambda[1], rho = f$rho[1])
  when <- structure(quote(f(x)), class = "Date")
  cases <- list(
    # the fit, the edit, the field named
    list(ff_path, "lambda", NULL, "lambda"),
    list(ff_path, "dev.ratio", NULL, "dev.ratio"),
    list(ff_path, "gap", "a", "gap"),
    list(ff_path, "converged", NULL, "converged"),
    list(ff_path, "call", 1, "call"),
    list(ff_cv, "cvup", replace(ff_cv$cvup, 1, Inf), "cvup"),
    list(ff_cv, "index", NULL, "index"),
    list(ff_cv, "name", NULL, "name"),
    list(ff_cv, "foldid", NULL, "foldid"),
    list(ff_joint, "converged", structure(ff_joint$converged, class = "Date"),
         "converged"),
    list(ff_joint, "df", as.vector(ff_joint$df), "df"),
    list(ff_cvj, "cvm", replace(ff_cvj$cvm, 1, Inf), "cvm"),
    list(ff_cvj, "nzero", NULL, "nzero"),
    list(ff_cvj, "edges", NULL, "edges"),
    list(ff_cvj, "call", when, "call"),
    list(ff_prec, "rho", NULL, "rho"),
    list(ff_prec, "omega", ff_prec$omega[1], "omega"),
    list(ff_prec, "df", NULL, "df"),
    list(ff_prec, "penalize_diagonal", NULL, "penalize_diagonal")
  )
  for (case in cases) {
    broken <- edit(case[[1L]], case[[2L]], case[[3L]])
    expect_error(print(broken), damaged(case[[4L]]), label = case[[4L]])
    if (!inherits(broken, "sparse_precision")) {
      draw <- if (inherits(broken, "blasso_joint")) plot_joint else plot
      expect_error(draw(broken), damaged(case[[4L]]), label = case[[4L]])
    }
  }
  # A damaged fit handed on as a warm start is named the same way.
  expect_error(sparse_precision(crossprod(ff$y) / 24, 0.05,
                                start = edit(ff_prec, "w", NULL)),
               damaged("w"))
})
