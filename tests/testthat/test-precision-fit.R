# sparse_precision(): the optimum, its certificate, warm starts and the
# penalties.

test_that("the fit is glasso's optimum, without and with the diagonal penalised", {
  skip_if_not_installed("glasso")
  fx <- precision_fixture()
  for (diagonal in c(FALSE, TRUE)) {
    rho <- c(0.3, 0.1, 0.03)
    fit <- sparse_precision(fx$S, rho, penalize_diagonal = diagonal,
                            thresh = 1e-13)
    for (i in seq_along(rho)) {
      g <- glasso::glasso(fx$S, rho[i], penalize.diagonal = diagonal,
                          thr = 1e-12)
      label <- sprintf("rho = %g, penalize_diagonal = %s", rho[i], diagonal)
      expect_lt(max(abs(fit$omega[[i]] - g$wi)), 1e-7, label = label)
      expect_lt(max(abs(fit$w[[i]] - g$w)), 1e-7, label = label)
    }
  }
})

test_that("the gap bounds the distance to the optimum and meets thresh", {
  fx <- precision_fixture(q = 25)
  tight <- sparse_precision(fx$S, 0.05, thresh = 1e-14)
  best <- precision_objective(fx$S, tight$omega, 0.05)
  for (tol in c(1e-4, 1e-7, 1e-10)) {
    fit <- sparse_precision(fx$S, 0.05, thresh = tol)
    label <- sprintf("thresh = %g", tol)
    expect_true(fit$converged, label = label)
    expect_lte(fit$gap, tol * 25, label = label)
    expect_gte(fit$gap, -1e-10, label = label)
    objective <- precision_objective(fx$S, fit$omega, 0.05)
    expect_equal(fit$objective, objective, tolerance = 1e-12, label = label)
    # f(Omega) - f(Omega*) <= gap, the optimum's own gap being tiny.
    expect_lte(objective - best, fit$gap + 1e-12, label = label)
  }
  # A gap that cannot be met stops at maxit, with a warning.
  expect_warning(
    stalled <- sparse_precision(fx$S, 0.05, thresh = 1e-4, maxit = 1),
    "1 of 1 fits stopped before their duality gap fell to `thresh` \\* q")
  expect_false(stalled$converged)
  expect_true(stalled$gap > 25e-4)
})

test_that("a path up, a path down and a warm start reach the same optimum", {
  fx <- precision_fixture(q = 15)
  rho <- c(0.2, 0.08, 0.02)
  down <- sparse_precision(fx$S, rho, thresh = 1e-13)
  up <- sparse_precision(fx$S, rev(rho), thresh = 1e-13)
  for (i in seq_along(rho)) {
    cold <- sparse_precision(fx$S, rho[i], thresh = 1e-13)
    expect_equal(down$omega[[i]], cold$omega, tolerance = 1e-7)
    expect_equal(up$omega[[4 - i]], cold$omega, tolerance = 1e-7)
  }
  # Warm from a fit, from its omega alone, and from omega and w.
  from_fit <- sparse_precision(fx$S, 0.02, start = down, thresh = 1e-13)
  expect_lte(from_fit$sweeps, cold$sweeps)
  expect_equal(from_fit$omega, cold$omega, tolerance = 1e-7)
  from_omega <- sparse_precision(fx$S, 0.05,
                                 start = list(omega = down$omega[[2]]))
  from_both <- sparse_precision(fx$S, 0.05, start = list(
    omega = down$omega[[2]], w = down$w[[2]]))
  expect_equal(from_omega$omega, from_both$omega, tolerance = 1e-5)
  # A warm start from the optimum itself has nothing left to do.
  again <- sparse_precision(fx$S, 0.02, start = from_fit, thresh = 1e-13)
  expect_identical(again$sweeps, 1)
})

test_that("penalties reach the entries they name", {
  fx <- precision_fixture(q = 10)
  # rho of 0 is the inverse of S.
  mle <- sparse_precision(fx$S, 0, thresh = 1e-14)
  expect_true(mle$converged)
  expect_equal(mle$omega, solve(fx$S), tolerance = 1e-7)
  # Inf holds an entry at zero; a factor scales the number rho.
  factor <- matrix(1, 10, 10)
  factor[1, 2] <- factor[2, 1] <- Inf
  factor[3, 4] <- factor[4, 3] <- 0
  held <- sparse_precision(fx$S, 0.05, penalty_factor = factor)
  expect_identical(held$omega[1, 2], 0)
  expect_true(held$converged)
  matrix_rho <- sparse_precision(fx$S, 0.05 * factor)
  expect_identical(matrix_rho$omega, held$omega)
  expect_identical(matrix_rho$rho, 1)
  # The diagonal of a penalty is read only when it is penalised.
  expect_identical(
    sparse_precision(fx$S, 0.05 * factor + diag(10))$omega, held$omega)
  # A huge penalty leaves the diagonal of S inverted.
  sure <- sparse_precision(fx$S, 10)
  expect_identical(sure$omega, diag(1 / diag(fx$S)))
  expect_identical(sure$df, 0)
  # One variable.
  expect_identical(sparse_precision(matrix(4), 1)$omega, matrix(0.25))
  expect_identical(
    sparse_precision(matrix(4), 1, penalize_diagonal = TRUE)$omega,
    matrix(0.2))
})

test_that("the result keeps S's names, and prints one row per penalty", {
  fx <- precision_fixture(q = 6)
  S <- fx$S
  dimnames(S) <- list(letters[1:6], letters[1:6])
  fit <- sparse_precision(S, c(0.2, 0.1))
  expect_identical(dimnames(fit$omega[[2]]), dimnames(S))
  expect_identical(dimnames(fit$w[[1]]), dimnames(S))
  expect_identical(fit$df, vapply(fit$omega, function(m)
    sum(m[upper.tri(m)] != 0), 0))
  out <- capture.output(print(fit))
  expect_length(grep("Precision of 6 variables, unpenalised diagonal", out,
                     fixed = TRUE), 1L)
  expect_length(grep("TRUE$", out), 2L)
  # Repeated calls give the same bits.
  expect_identical(sparse_precision(S, c(0.2, 0.1)), fit)
})

# The optimality conditions of f in plain R: S - Omega^-1 + rho sign(Omega)
# = 0 where Omega is non-zero, |S - Omega^-1| <= rho where it is zero, the
# diagonal unpenalised. The largest violation.
kkt_violation <- function(S, omega, rho) {
  G <- S - solve(omega)
  R <- matrix(rho, nrow(S), ncol(S))
  diag(R) <- 0
  max(ifelse(omega != 0, abs(G + R * sign(omega)), pmax(abs(G) - R, 0)))
}

test_that("warm steps of any size along rho reach the optimum", {
  # A singular S (n < q) and plain Gaussian data, each with steps down of
  # 5 to 20 times: a warm W from the larger rho lies outside the smaller
  # rho's box, where a column's lasso once made W indefinite.
  with_rng_restored({
    set.seed(1)
    singular <- cov(matrix(rnorm(20 * 40), 20, 40))
    set.seed(2)
    gaussian <- cov(matrix(rnorm(50 * 40), 50, 40))
  })
  cases <- list(
    list(S = singular, rho = c(0.5, 0.1), label = "singular, 0.5 to 0.1"),
    list(S = singular, rho = c(0.6, 0.03), label = "singular, 0.6 to 0.03"),
    list(S = gaussian, rho = c(0.8, 0.1), label = "Gaussian, 0.8 to 0.1"),
    list(S = gaussian, rho = c(0.6, 0.03), label = "Gaussian, 0.6 to 0.03"))
  for (case in cases) {
    warm <- sparse_precision(case$S, case$rho)
    cold <- sparse_precision(case$S, case$rho[2])
    expect_true(all(warm$converged), label = case$label)
    expect_lt(kkt_violation(case$S, warm$omega[[2]], case$rho[2]), 1e-6,
              label = case$label)
    expect_equal(warm$objective[2], cold$objective, tolerance = 1e-9,
                 label = case$label)
    if (requireNamespace("glasso", quietly = TRUE)) {
      g <- glasso::glasso(case$S, case$rho[2], penalize.diagonal = FALSE,
                          thr = 1e-10)
      expect_lt(max(abs(warm$omega[[2]] - g$wi)), 1e-6, label = case$label)
    }
  }
})

test_that("a start that diverges restarts from the safe start, once", {
  # W inside the box of rho = 2.5 about S = I but indefinite, and the
  # first column's coefficients (100, -100) along its negative curvature:
  # that column's lasso runs away.
  w <- matrix(c(1, 0, 0, 0, 1, 2, 0, 2, 1), 3)
  omega <- matrix(c(1, -100, 100, -100, 1, 0, 100, 0, 1), 3)
  fit <- sparse_precision(diag(3), 2.5, start = list(omega = omega, w = w))
  expect_identical(fit$restarts, 1)
  expect_true(fit$converged)
  expect_identical(fit$omega, diag(3))
  expect_length(grep("Restarts", capture.output(print(fit))), 1L)
  expect_identical(sparse_precision(diag(3), 2.5)$restarts, 0)
})

test_that("an S without a positive-definite estimate is refused before any sweep", {
  with_rng_restored({
    set.seed(4)
    singular <- cov(matrix(rnorm(5 * 12), 5, 12))
  })
  indefinite <- matrix(c(1, 0.9, 0.9, 0.9, 1, -0.9, 0.9, -0.9, 1), 3)
  expect_snapshot(error = TRUE, {
    sparse_precision(singular, 0)
    sparse_precision(singular, c(0.1, 0))
    sparse_precision(indefinite, 0.1)
    sparse_precision(indefinite, matrix(0.1, 3, 3))
  })
  # A singular S at a positive penalty, and an indefinite one at a penalty
  # past its off-diagonal entries, have estimates: the latter diagonal.
  fit <- sparse_precision(singular, 0.01)
  expect_true(fit$converged)
  expect_identical(sparse_precision(indefinite, 0.95)$omega, diag(3))
})
