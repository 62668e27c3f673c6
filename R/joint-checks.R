# The argument checks of blasso_joint() that blasso_path() does not make:
# the second response, the settings of the alternation and of the
# graphical lasso, rho and the size of the grid.

# The most points of a grid of (lambda, rho).
max_grid <- 1e4

# The problem as blasso_path() checks it, with at least two responses.
joint_problem <- function(x, y, penalty_factor, intercept, standardize,
                          thresh, maxit) {
  problem <- path_problem(x, y, NULL, 1, penalty_factor, intercept,
                          standardize, thresh, maxit)
  if (problem$dims[["q"]] < 2L) {
    abort_arg("y", sprintf(
      "have at least two columns, whose errors' precision to estimate; it has %d",
      problem$dims[["q"]]))
  }
  problem
}

# The settings of the alternation and of the graphical lasso.
joint_settings <- function(q, tol, max_iter, omega_tol, max_sweeps,
                           penalize_diagonal) {
  penalize_diagonal <- check_flag(penalize_diagonal, "penalize_diagonal")
  penalty <- matrix(1, q, q)
  if (!penalize_diagonal) diag(penalty) <- 0
  positive <- function(v) is.finite(v) && v > 0
  list(
    tol = check_number(tol, "tol", "a single positive finite number",
                       positive),
    max_iter = check_count(max_iter, "max_iter", 1, int_max),
    omega_tol = check_number(omega_tol, "omega_tol",
                             "a single positive finite number", positive),
    max_sweeps = check_count(max_sweeps, "max_sweeps", 1, int_max),
    penalize_diagonal = penalize_diagonal, penalty = penalty)
}

check_rho_values <- function(rho) {
  if (!is_plain_numbers(rho) || !is.null(attr(rho, "dim")) ||
      length(rho) < 1L) {
    abort_arg("rho", sprintf("be NULL or a numeric vector, not %s",
                             describe(rho)))
  }
  rho <- as.double(rho)
  ok <- is.finite(rho) & rho >= 0
  if (!all(ok)) {
    at <- which(!ok)[1L]
    abort_arg("rho", sprintf("be non-negative and finite; rho[%d] is %s", at,
                             value_text(rho[at])))
  }
  rho
}

# A grid's rho: its values, distinct, largest first.
check_rho <- function(rho) {
  if (is.null(rho)) return(NULL)
  rho <- check_rho_values(rho)
  if (anyDuplicated(rho)) {
    at <- anyDuplicated(rho)
    abort_arg("rho", sprintf("hold distinct values; rho[%d] repeats rho[%d]",
                             at, match(rho[at], rho)))
  }
  sort(rho, decreasing = TRUE)
}

# A grid of at most max_grid points, counted before anything is fitted.
check_grid_size <- function(lambda, rho, nlambda, nrho) {
  size <- as.double(if (is.null(lambda)) nlambda else length(lambda)) *
    (if (is.null(rho)) nrho else length(rho))
  if (size > max_grid) {
    abort_arg(if (is.null(rho)) "nrho" else "rho", sprintf(
      "leave at most %d points in the grid of (lambda, rho), not %s",
      max_grid, format(size)))
  }
}
