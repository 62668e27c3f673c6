# A covariance from data drawn with a scale-free precision: the fixture of
# the graphical lasso's tests.
precision_fixture <- function(q = 20, n = 200, seed = 1) {
  with_rng_restored({
    set.seed(seed)
    truth <- sf_precision(q, signed = TRUE, sigma = TRUE)
    x <- matrix(rnorm(n * q), n, q) %*% chol(truth$sigma)
    list(S = crossprod(scale(x, scale = FALSE)) / n, truth = truth$omega)
  })
}

# f(Omega) written out in R, the diagonal penalised or not.
precision_objective <- function(S, omega, rho, penalize_diagonal = FALSE) {
  pen <- rho * abs(omega)
  if (!penalize_diagonal) diag(pen) <- 0
  sum(S * omega) - as.numeric(determinant(omega)$modulus) + sum(pen)
}
