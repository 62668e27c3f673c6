# The joint estimate and its cross-validation keep their bits. Every number
# that decides a step, a stop or a choice is the package's own, in a fixed
# order; tests/run-all.sh runs this file again against a build at -O3
# -march=native, which must give the same bits.

test_that("a small joint fit and its cross-validation keep their bits", {
  # Fingerprints of results taken under R's default flags: any build that
  # rounds differently changes them. The sum is the package's own, left to
  # right, not R's long double one.
  fingerprint <- function(x) {
    sprintf("%a", kelvora:::sum_left(as.double(x) * (seq_along(x) %% 1009)))
  }
  fx <- joint_data(4, n = 50, p = 7, q = 4)
  cv <- cv_blasso_joint(fx$x, fx$y, foldid = rep(1:5, 10), nlambda = 4,
                        nrho = 3)
  fit <- cv$fit
  expect_identical(fit$iterations, matrix(c(1L, 5L, 2L, 2L, 2L, 3L, 3L, 2L,
                                            2L, 4L, 2L, 2L), 4, 3))
  got <- vapply(list(
    scaled = fit$beta$scaled, coef = fit$beta$value, a0 = fit$a0,
    omega = fit$omega, objective = fit$objective, trace = unlist(fit$trace),
    cvm = cv$cvm, cvsd = cv$cvsd), fingerprint, "")
  expect_identical(got, c(
    scaled = "0x1.0dc8d6f66ae8p-1", coef = "0x1.a60a6ae3784e9p+7",
    a0 = "0x1.06b11b60bec7cp+10", omega = "0x1.69a63236b88dep+12",
    objective = "0x1.49a1d3b9c7844p+8", trace = "0x1.5925fc8eccebap+13",
    cvm = "0x1.15bec015b6cb9p+9", cvsd = "0x1.2bab65e6c48acp+6"))
})
