# The argument checks of blasso_joint() that blasso_path() does not make:
# the second response, the settings of the alternation and of the
# graphical lasso, rho and the size of the grid.

# The variance floor where the residuals could lose rank, as a share of
# a standardised response's variance (see "Where p is large" in
# ?blasso_joint).
joint_wide_floor <- 0.1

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
  # A power of two on x's columns leaves x~, and so the whole alternation,
  # as it is; one on y would move the log determinant of the objective by
  # a constant, which rounds, so y must be in the engine's range already.
  scale <- problem$scale
  if (!is.null(scale) && scale$y != 0L) {
    abort_arg("y", sprintf(paste(
      "have %s for the joint estimate, whose objective does not",
      "scale exactly with y; its largest is %s; rescale y"),
      scale_band_text(),
      format(max(abs_range(problem$y)), digits = 3)))
  }
  if (!is.null(scale) && !problem$standardize && any(scale$x != 0L)) {
    bad <- which(scale$x != 0L)[1L]
    abort_arg("x", sprintf(paste(
      "have %s for the joint estimate when `standardize` is FALSE;",
      "column %d's is %s; rescale x, or standardise it"),
      scale_band_text("each column's largest entry"), bad,
      format(max(abs(problem$x[, bad])), digits = 3)))
  }
  problem
}

# The settings of the alternation and of the graphical lasso. wide says
# whether a fit could leave the residuals fewer degrees of freedom than
# responses, where variance_floor = NULL means joint_wide_floor.
joint_settings <- function(q, alternation_thresh, alternation_maxit,
                           omega_thresh, omega_maxit, penalize_diagonal,
                           variance_floor = 0, wide = FALSE) {
  penalize_diagonal <- check_flag(penalize_diagonal, "penalize_diagonal")
  penalty <- matrix(1, q, q)
  if (!penalize_diagonal) diag(penalty) <- 0
  positive <- function(v) is.finite(v) && v > 0
  if (is.null(variance_floor)) {
    variance_floor <- if (wide) joint_wide_floor else 0
  }
  variance_floor <- check_number(
    variance_floor, "variance_floor", "NULL or a single non-negative finite number",
    function(v) is.finite(v) && v >= 0)
  list(
    variance_floor = variance_floor,
    alternation_thresh = check_number(
      alternation_thresh, "alternation_thresh",
      "a single positive finite number", positive),
    alternation_maxit = check_count(alternation_maxit, "alternation_maxit", 1,
                                    int_max),
    omega_thresh = check_number(omega_thresh, "omega_thresh",
                                "a single positive finite number", positive),
    omega_maxit = check_count(omega_maxit, "omega_maxit", 1, int_max),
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
