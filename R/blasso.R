#' Coupled lasso by cyclic coordinate descent
#'
#' Fits a sparse \eqn{p \times q}{p x q} coefficient matrix \eqn{B} whose rows
#' are coupled through \code{P} and whose columns through \code{Q}, with one
#' penalty weight per coefficient. For symmetric \code{P} and \code{Q} with
#' positive diagonals, each coordinate step is the exact minimiser, in that
#' coordinate, of
#' \deqn{F(B) = \frac{1}{2} \mathrm{tr}(B^\top P B Q) - \mathrm{tr}(C^\top B) +
#'   \sum_{j,k} \Lambda_{jk} |B_{jk}|.}{F(B) = 1/2 tr(B' P B Q) - tr(C' B) +
#'   sum_jk lambda_jk |B_jk|.}
#' A multivariate regression of \eqn{Y} on \eqn{X} with error precision
#' \eqn{\Omega} uses \code{P = crossprod(X) / n}, \code{Q = Omega} and
#' \code{C = crossprod(X, Y) \%*\% Omega / n}.
#'
#' Coefficients are updated one at a time, row by row, each from the current
#' values of all others (Gauss-Seidel). A sweep visits every coefficient once;
#' sweeping stops when the total absolute change of a sweep is at most
#' \code{tol} and at least \code{min_sweeps} sweeps have run.
#'
#' @section Exactness:
#' Every product, quotient, sum and difference is rounded to double on its
#' own, in a fixed order, with no fused multiply-add and no wider
#' intermediates, whatever compiler and flags the package was installed
#' with. The same inputs give the same bits on every processor and platform,
#' so a fit can be checked with \code{identical()} rather than to a
#' tolerance.
#'
#' @section Interrupts and time limits:
#' A solve has no sweep limit of its own: with \code{tol = 0}, or on a
#' problem that does not settle, it runs until interrupted. It honours the
#' user's interrupt and \code{\link{setTimeLimit}()} within a fraction of a
#' second, even in the middle of a long sweep. An interrupted solve releases
#' its memory and returns no value: the caller sees R's own interrupt or
#' time-limit error, never a partial answer.
#'
#' @section Errors:
#' Arguments are checked before any computation. A bad argument stops with a
#' message naming it, such as
#' \preformatted{Error: `P` must have a positive diagonal}
#' If memory for the working copies cannot be obtained, the call stops with
#' an error saying so, such as
#' \preformatted{Error: cannot allocate working storage for a 40000 x 40000 coefficient matrix}
#'
#' @param P Numeric \eqn{p \times p}{p x p} matrix coupling the rows of
#'   \eqn{B}, finite, with a positive diagonal. It need not be symmetric, but
#'   the objective above holds only when it is.
#' @param C Numeric \eqn{p \times q}{p x q} matrix of linear terms, finite.
#'   Its dimnames are carried over to the result.
#' @param Q Numeric \eqn{q \times q}{q x q} matrix coupling the columns of
#'   \eqn{B}, finite, with a positive diagonal; symmetric for the objective
#'   above to hold.
#' @param lambda Penalty weights: a single non-negative number used for every
#'   coefficient, or a non-negative \eqn{p \times q}{p x q} matrix of them.
#' @param tol Single finite number \eqn{\ge 0}{>= 0}: the largest total
#'   absolute change of a sweep at which sweeping may stop.
#' @param min_sweeps Single whole number \eqn{\ge 0}{>= 0}: the fewest sweeps
#'   to run whatever the change.
#' @param start \code{NULL} to start from zeros, or a finite numeric
#'   \eqn{p \times q}{p x q} matrix of starting coefficients (a warm start,
#'   for example the fit at a nearby \code{lambda}).
#'
#' @return The \eqn{p \times q}{p x q} numeric coefficient matrix, with the
#'   dimnames of \code{C}.
#'
#' @examples
#' set.seed(1)
#' n <- 100
#' X <- matrix(rnorm(n * 5), n, 5)
#' B <- rbind(c(1, 0), c(0, -2), c(0, 0), c(0.5, 0), c(0, 0))
#' Y <- X %*% B + matrix(rnorm(n * 2, sd = 0.1), n, 2)
#' fit <- blasso(P = crossprod(X) / n, C = crossprod(X, Y) / n, Q = diag(2),
#'               lambda = 0.05)
#' round(fit, 2)
#'
#' # A path of penalties, largest first, each fit starting from the last
#' P <- crossprod(X) / n
#' C <- crossprod(X, Y) / n
#' fit <- NULL
#' for (lambda in c(1, 0.4, 0.01, 0.001)) {
#'   fit <- blasso(P = P, C = C, Q = diag(2), lambda = lambda, start = fit)
#'   cat("lambda =", lambda, " non-zero:", sum(fit != 0), "\n")
#' }
#'
#' # A bad argument stops before any computation, naming the argument
#' try(blasso(P = diag(4), C = C, Q = diag(2), lambda = 0.05))
#' @seealso \code{\link{sf_network}()} to simulate the network behind a
#'   regression, and \code{vignette("network-regression", package =
#'   "kelvora")} for a worked example that fits a path of penalties with warm
#'   starts.
#' @export
blasso <- function(P, C, Q, lambda, tol = 1e-7, min_sweeps = 1L,
                   start = NULL) {
  if (!is_number_matrix(C) || nrow(C) < 1L || ncol(C) < 1L) {
    abort_arg("C", "be a numeric matrix with at least one row and one column")
  }
  p <- nrow(C)
  q <- ncol(C)
  # .C indexes P, C and Q with 32-bit integers; C's shape fixes all three,
  # so the limit is checked before P and Q are looked at.
  side <- floor(sqrt(int_max))
  if (p > side || q > side) {
    abort_arg("C", sprintf("have at most %d rows and %d columns", side, side))
  }
  check_finite(C, "C")
  check_coupling(P, "P", p, "rows")
  check_coupling(Q, "Q", q, "columns")

  if (is.numeric(lambda) && length(lambda) == 1L && is.null(dim(lambda))) {
    lambda <- rep(as.double(lambda), p * q)
  } else if (!is_number_matrix(lambda) || !identical(dim(lambda), dim(C))) {
    abort_arg("lambda",
              "be a single number or a matrix with the dimensions of `C`")
  }
  if (!all(is.finite(lambda)) || any(lambda < 0)) {
    abort_arg("lambda", "be finite and non-negative")
  }
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol < 0) {
    abort_arg("tol", "be a single finite number >= 0")
  }
  min_sweeps <- check_count(min_sweeps, "min_sweeps", 0, int_max)

  warm <- !is.null(start)
  if (warm) {
    if (!is_number_matrix(start) || !identical(dim(start), dim(C))) {
      abort_arg("start",
                "be NULL or a numeric matrix with the dimensions of `C`")
    }
    check_finite(start, "start")
    coef <- as.double(start)
  } else {
    coef <- double(p * q)
  }

  coef <- .C("blasso",
    row_mat = as.double(P),
    lin_mat = as.double(C),
    col_mat = as.double(Q),
    p = p,
    q = q,
    lambda = as.double(lambda),
    tol = as.double(tol),
    min_sweeps = min_sweeps,
    coef = coef,
    warm = as.integer(warm),
    PACKAGE = "kelvora"
  )$coef
  matrix(coef, p, q, dimnames = dimnames(C))
}

# P and Q: square, matching C, finite, with a positive diagonal.
check_coupling <- function(x, arg, size, side) {
  if (!is_number_matrix(x) || nrow(x) != size || ncol(x) != size) {
    abort_arg(arg, sprintf(
      "be a square numeric matrix with as many rows as `C` has %s", side))
  }
  check_finite(x, arg)
  if (any(diag(x) <= 0)) abort_arg(arg, "have a positive diagonal")
}
