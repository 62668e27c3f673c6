# Data at extreme scales reach the engine multiplied by powers of two, and
# the results come back divided by them: exact, so a fit of y * 2^k is 2^k
# times the fit of y bit for bit. What a double cannot hold at the scale
# given is refused, naming the argument.

sc <- path_data(41, 30, 5, q = 2)
sc$omega <- matrix(c(2, 0.6, 0.6, 1), 2)
sc$y1 <- sc$y[, 1]

# k split in two halves, so that 2^k itself never overflows.
times2 <- function(v, k) (v * 2^(k %/% 2)) * 2^(k - k %/% 2)

test_that("a fit of data scaled by 2^k is the fit scaled by 2^k, bit for bit", {
  # label; the arguments of the reference fit, those of the scaled one; and
  # the powers of lambda, of the coefficients (original and solver scale),
  # of the intercepts and of the deviances between them.
  x <- sc$x
  wide <- x
  wide[, 2] <- times2(wide[, 2], 700)
  wide[, 4] <- times2(wide[, 4], -900)
  cases <- list(
    list("tiny y", list(x, sc$y1), list(x, times2(sc$y1, -450)),
         c(lambda = -450, coef = -450, scaled = -450, a0 = -450, dev = -900)),
    list("huge y, coupled", list(x, sc$y, omega = sc$omega),
         list(x, times2(sc$y, 480), omega = sc$omega),
         c(lambda = 480, coef = 480, scaled = 480, a0 = 480, dev = 960)),
    list("y and offset", list(x, sc$y1, offset = sc$y1 / 4),
         list(x, times2(sc$y1, 300), offset = times2(sc$y1 / 4, 300)),
         c(lambda = 300, coef = 300, scaled = 300, a0 = 300, dev = 600)),
    list("omega", list(x, sc$y, omega = sc$omega),
         list(x, sc$y, omega = times2(sc$omega, -900)),
         c(lambda = -900, coef = 0, scaled = 0, a0 = 0, dev = -900)),
    list("x without standardising", list(x, sc$y1, standardize = FALSE),
         list(times2(x, 600), sc$y1, standardize = FALSE),
         c(lambda = 600, coef = -600, scaled = -600, a0 = 0, dev = 0)),
    list("columns of x, limits with them",
         list(x, sc$y1, lower_limits = -0.5),
         list(wide, sc$y1, lower_limits = -0.5 * 2^c(0, -700, 0, 900, 0)),
         c(lambda = 0, coef = NA, scaled = 0, a0 = 0, dev = 0)),
    list("columns of x, elastic net", list(x, sc$y1, alpha = 0.3),
         list(wide, sc$y1, alpha = 0.3),
         c(lambda = 0, coef = NA, scaled = 0, a0 = 0, dev = 0))
  )
  for (case in cases) {
    label <- case[[1L]]
    ref <- do.call(blasso_path, case[[2L]])
    fit <- do.call(blasso_path, case[[3L]])
    k <- case[[4L]]
    expect_identical(fit$lambda, times2(ref$lambda, k[["lambda"]]),
                     label = label)
    expect_identical(fit$sparse$scaled,
                     times2(ref$sparse$scaled, k[["scaled"]]), label = label)
    if (!is.na(k[["coef"]])) {
      expect_identical(fit$sparse$value,
                       times2(ref$sparse$value, k[["coef"]]), label = label)
    }
    expect_identical(fit$a0, times2(ref$a0, k[["a0"]]), label = label)
    expect_identical(fit$dev.ratio, ref$dev.ratio, label = label)
    expect_identical(fit$nulldev, times2(ref$nulldev, k[["dev"]]),
                     label = label)
    expect_identical(fit$gap, times2(ref$gap, k[["dev"]]), label = label)
    # A refit off the path scales with them: its intercepts, and its
    # coefficients where they share one power.
    s <- fit$lambda[4] * 0.9
    got <- coef(fit, s = s)
    want <- coef(ref, s = times2(s, -k[["lambda"]]))
    if (!is.list(got)) {
      got <- list(got)
      want <- list(want)
    }
    for (m in seq_along(got)) {
      expect_identical(got[[m]][1L, ], times2(want[[m]][1L, ], k[["a0"]]),
                       label = label)
      if (!is.na(k[["coef"]])) {
        expect_identical(got[[m]][-1L, ], times2(want[[m]][-1L, ], k[["coef"]]),
                         label = label)
      }
    }
  }
  # The columns' coefficients scale by their own powers.
  ref <- blasso_path(x, sc$y1, alpha = 0.3)
  fit <- blasso_path(wide, sc$y1, alpha = 0.3)
  expect_identical(coef(fit)[-1L, ], coef(ref)[-1L, ] * 2^c(0, -700, 0, 900, 0))
  # The relaxed refits, on the active columns alone, scale the same way.
  ref <- blasso_path(x, sc$y1, relax = TRUE, nlambda = 8)
  fit <- blasso_path(wide, times2(sc$y1, -300), relax = TRUE, nlambda = 8)
  expect_identical(fit$relaxed$sparse$scaled,
                   times2(ref$relaxed$sparse$scaled, -300))
  expect_identical(fit$relaxed$a0, times2(ref$relaxed$a0, -300))
})

test_that("a sparse x at an extreme scale fits as at an ordinary one", {
  skip_if_not_installed("Matrix")
  x <- sc$x * (abs(sc$x) > 1)
  sparse <- Matrix::Matrix(x, sparse = TRUE)
  ref <- blasso_path(sparse, sc$y1)
  fit <- blasso_path(times2(sparse, 997), sc$y1)
  expect_identical(fit$lambda, ref$lambda)
  expect_identical(fit$sparse$scaled, ref$sparse$scaled)
  expect_identical(fit$sparse$value, times2(ref$sparse$value, -997))
  # 1e300 is no power of two, so its products round: the fit agrees to
  # within the certificate.
  near <- blasso_path(sparse * 1e300, sc$y1)
  expect_equal(near$sparse$value * 1e300, ref$sparse$value, tolerance = 1e-6)
})

test_that("the cross-validated curve scales with the data", {
  foldid <- rep(1:3, 10)
  ref <- cv_blasso(sc$x, sc$y1, foldid = foldid, nlambda = 12)
  small <- cv_blasso(sc$x, times2(sc$y1, -300), foldid = foldid,
                     nlambda = 12)
  big <- cv_blasso(sc$x, times2(sc$y1, 250), foldid = foldid, nlambda = 12)
  expect_identical(small$cvm, times2(ref$cvm, -600))
  expect_identical(small$cvsd, times2(ref$cvsd, -600))
  expect_identical(big$cvsd, times2(ref$cvsd, 500))
  expect_identical(small$index, ref$index)
  expect_identical(big$index, ref$index)
  joint <- cv_blasso_joint(times2(sc$x, 500), sc$y, foldid = foldid,
                           nlambda = 3, nrho = 2)
  expect_identical(joint$cvm, cv_blasso_joint(sc$x, sc$y, foldid = foldid,
                                              nlambda = 3, nrho = 2)$cvm)
})

test_that("the issue's extreme cases give a correct fit or name the argument", {
  x <- sc$x
  y <- sc$y1
  n <- nrow(x)
  tiny <- 1e-310
  denormal <- 5e-324
  # Limits that pin every coefficient: the zero fit along glmnet's sequence.
  pinned <- blasso_path(x, y, lower_limits = 0, upper_limits = 0)
  free <- blasso_path(x, y, nlambda = 100)
  expect_identical(pinned$lambda,
                   kelvora:::lambda_sequence(free$lambda[1], 1e-4, 100))
  expect_true(all(pinned$df == 0L) && all(pinned$dev.ratio == 0) &&
                all(pinned$converged))
  expect_identical(unname(coef(pinned, s = 0.01)[-1L, 1L]), rep(0, 5))
  # One side barred where every gradient points: the same.
  barred <- blasso_path(x, -x[, 1] + 0.1 * y, lower_limits = 0,
                        exclude = 2:5, nlambda = 10)
  expect_true(all(barred$lambda > 0) && all(barred$df == 0L))
  expect_snapshot(error = TRUE, {
    blasso_path(x * tiny, y)
    blasso_path(x, y, alpha = denormal)
    blasso_path(x, y, offset = c(1e308, rep(-1e308, n - 1)))
    blasso_path(x, sc$y, omega = diag(1e308, 2))
    blasso_path(x, y * 1e200)
    blasso_path(x, y * 1e-200)
    blasso_path(x, y * 1e100, alpha = 0.5)
    blasso_path(x, y, penalty_factor = c(1e-300, 1, 1, 1, 1), alpha = 1e-10)
    cv_blasso(x, y * 1e160, nfolds = 3)
    cv_blasso(x * tiny, y, nfolds = 3)
    blasso_joint(x * tiny, sc$y, nlambda = 2, nrho = 2)
    blasso_joint(x, sc$y * 1e200)
    blasso_joint(x, sc$y * 1e-200)
    blasso_joint(x * 1e100, sc$y, standardize = FALSE)
  })
})

test_that("a refit checks the powers the data are seen by", {
  fit <- blasso_path(times2(sc$x, 700), sc$y1, nlambda = 5)
  expect_false(is.null(fit$problem$scale))
  broken <- unclass(fit)
  broken$problem$scale$x[2] <- 0L
  broken <- structure(broken, class = "blasso_path")
  expect_error(coef(broken, s = 0.1),
               "damaged: `problem\\$scale` must be the powers of two")
  broken$problem$scale$y <- 5000L
  expect_error(coef(broken, s = 0.1),
               "damaged: `problem\\$scale\\$y` must be a power of two")
  # Ordinary data have none, so their fits are as before.
  expect_null(blasso_path(sc$x, sc$y1, nlambda = 5)$problem$scale)
})
