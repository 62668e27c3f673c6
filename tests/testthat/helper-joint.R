# Responses with correlated errors and a sparse truth, fixed by its seed:
# q responses on p correlated predictors (each column the one before plus
# noise), errors of a signed scale-free precision with a unit diagonal.
joint_data <- function(seed, n = 60, p = 8, q = 4) {
  with_rng_restored({
    set.seed(seed)
    omega <- sf_precision(q, signed = TRUE, unit_diagonal = "covariance")
    x <- matrix(rnorm(n * p), n, p)
    for (j in seq_len(p)[-1]) x[, j] <- 0.6 * x[, j - 1] + x[, j]
    x <- x * rep(runif(p, 0.5, 2), each = n) + rep(runif(p, -1, 1), each = n)
    coef <- matrix(0, p, q)
    coef[cbind(sample(p, q, replace = TRUE), seq_len(q))] <- 1
    coef[cbind(sample(p, q, replace = TRUE), seq_len(q))] <- -0.7
    y <- sample_responses(x, coef, omega) + 1
    list(x = x, y = y, omega = omega, coef = coef)
  })
}

# F written out in R, on the data centred and standardised as blasso_path()
# does (the responses scaled to unit variance too, as blasso_joint() does
# by default), from the original-scale coefficients and the precision of a
# point.
joint_objective_in_r <- function(x, y, beta, omega, lambda, rho,
                                 standardize_response = TRUE) {
  n <- nrow(x)
  sd_n <- sqrt(colMeans(sweep(x, 2, colMeans(x))^2))
  xs <- sweep(sweep(x, 2, colMeans(x)), 2, sd_n, "/")
  ys <- sweep(y, 2, colMeans(y))
  d <- if (standardize_response) sqrt(colMeans(ys^2)) else rep(1, ncol(y))
  ys <- sweep(ys, 2, d, "/")
  b <- sweep(beta * sd_n, 2, d, "/")
  omega <- omega * (d %o% d)
  r <- ys - xs %*% b
  pen <- rho * abs(omega)
  diag(pen) <- 0
  sum(crossprod(r) / n * omega) -
    as.numeric(determinant(omega)$modulus) + lambda * sum(abs(b)) + sum(pen)
}

# B (p x q, original scale) and the intercepts of point t of what coef()
# returns for several responses.
joint_beta <- function(coefs, t = 1) {
  list(beta = vapply(coefs, function(m) m[-1L, t], numeric(nrow(coefs[[1]]) - 1L)),
       a0 = vapply(coefs, function(m) m[1L, t], 0))
}
