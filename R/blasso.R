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
#' \code{\link{blasso_path}()} forms these products from the data itself,
#' in a fixed order, and fits whole paths of penalties; \code{blasso()} is
#' the low-level solver on \code{P}, \code{C} and \code{Q} underneath.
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
#' @section Sweep bound, interrupts and time limits:
#' A solve stops after \code{max_sweeps} sweeps whether or not it has
#' settled, and warns that it has: with \code{tol = 0}, or a \code{tol}
#' below what the arithmetic can reach, the change of a sweep may never
#' fall to \code{tol}. The fit is then returned as it stands after its last
#' sweep, with attribute \code{converged} \code{FALSE}. A solve honours the
#' user's interrupt and \code{\link{setTimeLimit}()} within a fraction of a
#' second, even in the middle of a long sweep. An interrupted solve releases
#' its memory and returns no value: the caller sees R's own interrupt or
#' time-limit error, never a partial answer.
#'
#' @section Divergence:
#' The sweeps settle only when the objective above is bounded below and
#' each step lowers it, so \code{blasso()} refuses what makes them
#' diverge, naming which of these it found:
#' \itemize{
#'   \item \code{P} or \code{Q} not symmetric, to the last bit (the
#'     message shows the two mirror entries with the digits where they
#'     differ; \code{(P + t(P)) / 2} is the nearest symmetric matrix);
#'   \item a diagonal entry that is not positive, or diagonals whose
#'     products \code{P[j, j] * Q[k, k]}, by which every step divides, are
#'     not normal numbers (from about \eqn{2.2 \times 10^{-308}}{2.2e-308}
#'     to \eqn{1.8 \times 10^{308}}{1.8e308});
#'   \item while solving: \code{P} or \code{Q} not positive semi-definite,
#'     shown by a change of the coefficients along which the objective's
#'     quadratic part curves downwards; a stretch of sweeps over which the
#'     objective rises; or coefficients that overflow.
#' }
#' The solve is watched only once it has run 64 sweeps without settling;
#' it then goes on in chunks, each as long as all the sweeps before it,
#' with the objective computed in a fixed order between them. The chunks
#' give the bits of one uninterrupted solve, so a solve that converges
#' returns the bits of the \code{.C} entry \code{"blasso"}, which checks
#' none of this and trusts its caller.
#'
#' @section Errors:
#' Arguments are checked before any computation. A bad argument stops with a
#' message naming it, what it must be and what was given, such as
#' \preformatted{Error: `P` must have a positive diagonal; P[2, 2] is 0}
#' Matrices must be plain numeric matrices (double or integer): a
#' data.frame, a Date, POSIXct or difftime matrix, or any other object with
#' a class of its own is refused, since its methods could report one shape
#' or value and hold another.
#' If memory for the working copies cannot be obtained, the call stops with
#' an error saying so, such as
#' \preformatted{Error: cannot allocate working storage for a 40000 x 40000 coefficient matrix}
#'
#' @param P Numeric \eqn{p \times p}{p x p} matrix coupling the rows of
#'   \eqn{B}: finite, symmetric bit for bit, with a positive diagonal and
#'   positive semi-definite (see Divergence).
#' @param C Numeric \eqn{p \times q}{p x q} matrix of linear terms, finite.
#'   Its dimnames are carried over to the result.
#' @param Q Numeric \eqn{q \times q}{q x q} matrix coupling the columns of
#'   \eqn{B}, with the same requirements as \code{P}. The default, the
#'   identity, fits the columns as separate lassos.
#' @param lambda Penalty weights: a single non-negative number used for every
#'   coefficient, or a non-negative \eqn{p \times q}{p x q} matrix of them.
#'   An entry of \code{Inf} holds its coefficient at zero.
#' @param tol Single finite number \eqn{\ge 0}{>= 0}: the largest total
#'   absolute change of a sweep at which sweeping may stop.
#' @param min_sweeps Single whole number \eqn{\ge 0}{>= 0}: the fewest sweeps
#'   to run whatever the change.
#' @param start \code{NULL} to start from zeros, or a finite numeric
#'   \eqn{p \times q}{p x q} matrix of starting coefficients (a warm start,
#'   for example the fit at a nearby \code{lambda}).
#' @param max_sweeps Single whole number \eqn{\ge 1}{>= 1}: the most sweeps
#'   to run. A solve that reaches it returns its fit as it stands, with a
#'   warning.
#'
#' @return The \eqn{p \times q}{p x q} numeric coefficient matrix, with the
#'   dimnames of \code{C} and two attributes: \code{sweeps}, the number of
#'   sweeps run, and \code{converged}, \code{FALSE} when the solve stopped
#'   at \code{max_sweeps} before its change fell to \code{tol}. The bits
#'   are those of the package's \code{.C} entry \code{"blasso"} on the same
#'   arguments whenever the solve converges.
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
#' @seealso \code{\link{blasso_path}()} and \code{\link{cv_blasso}()} to
#'   fit and cross-validate paths from data;
#'   \code{\link{sf_network}()} to simulate the network behind a
#'   regression, and \code{vignette("network-regression", package =
#'   "kelvora")} for worked examples on real and simulated data.
#' @export
blasso <- function(P, C, Q = diag(ncol(C)), lambda, tol = 1e-7,
                   min_sweeps = 1L, start = NULL, max_sweeps = 1e5) {
  if (missing(P)) abort_missing("P")
  if (missing(C)) abort_missing("C")
  if (missing(lambda)) abort_missing("lambda")
  C <- as_number_matrix(C, "C")
  p <- nrow(C)
  q <- ncol(C)
  if (p < 1L || q < 1L) {
    abort_arg("C", sprintf(
      "have at least one row and one column, not %d x %d", p, q))
  }
  # .C indexes P, C and Q with 32-bit integers; C's shape fixes all three,
  # so the limit is checked before P and Q are looked at.
  side <- floor(sqrt(int_max))
  if (p > side || q > side) {
    abort_arg("C", sprintf("have at most %d rows and %d columns, not %d x %d",
                           side, side, p, q))
  }
  check_finite(C, "C")
  P <- check_coupling(P, "P", p, "rows")
  Q <- check_coupling(Q, "Q", q, "columns")
  check_diagonal_products(P, Q)

  if (is_plain_numbers(lambda) && length(lambda) == 1L &&
      is.null(attr(lambda, "dim"))) {
    check_number(lambda, "lambda", "non-negative",
                 function(v) !is.na(v) && v >= 0)
    lambda <- matrix(as.double(lambda), p, q)
  } else {
    what <- sprintf("a single number or a %d x %d matrix like `C`", p, q)
    lambda <- as_number_matrix(lambda, "lambda", what)
    if (!identical(dim(lambda), c(p, q))) {
      abort_arg("lambda", sprintf("be %s, not %s", what, describe(lambda)))
    }
  }
  bad <- scan_numbers(lambda, "lambda", "non-negative")$bad
  if (bad > 0) {
    abort_arg("lambda", sprintf(
      "be non-negative; lambda%s is %s",
      matrix_position(lambda, bad), value_text(lambda[bad])))
  }
  tol <- check_number(tol, "tol", "a single finite number >= 0",
                      function(v) is.finite(v) && v >= 0)
  min_sweeps <- check_count(min_sweeps, "min_sweeps", 0, int_max)
  max_sweeps <- check_count(max_sweeps, "max_sweeps", 1, int_max)

  if (!is.null(start)) {
    what <- sprintf("NULL or a %d x %d numeric matrix like `C`", p, q)
    start <- as_number_matrix(start, "start", what)
    if (!identical(dim(start), c(p, q))) {
      abort_arg("start", sprintf("be %s, not %s", what, describe(start)))
    }
    check_finite(start, "start")
  }

  coef <- solve_watched(P, C, Q, lambda, tol, min_sweeps, max_sweeps, start)
  if (!attr(coef, "converged")) {
    warning(sprintf(paste(
      "the solve stopped at `max_sweeps` = %s before its change fell to",
      "`tol` = %s; the fit is returned as it stands"),
      format(max_sweeps), format(tol)), call. = FALSE)
  }
  dim(coef) <- c(p, q)
  dimnames(coef) <- dimnames(C)
  coef
}

# P and Q: square, matching C, finite, with a positive diagonal; returned
# as bare double matrices.
check_coupling <- function(x, arg, size, side) {
  what <- sprintf("a %d x %d numeric matrix, as `C` has %d %s",
                  size, size, size, side)
  x <- as_number_matrix(x, arg, what)
  if (nrow(x) != size || ncol(x) != size) {
    abort_arg(arg, sprintf("be %s, not %s", what, describe(x)))
  }
  check_finite(x, arg)
  d <- diag(x)
  if (any(d <= 0)) {
    at <- which(d <= 0)[1L]
    abort_arg(arg, sprintf("have a positive diagonal; %s[%d, %d] is %s",
                           arg, at, at, format(d[at])))
  }
  # Asymmetric coupling makes a coordinate step minimise nothing in
  # particular, and the sweeps may then climb without bound.
  check_symmetric(x, arg)
  x
}

# Every step divides by a product P[j, j] * Q[k, k], which must be a normal
# number: a subnormal or zero one makes the steps overflow, an infinite one
# makes them vanish.
check_diagonal_products <- function(P, Q) {
  dp <- diag(P)
  dq <- diag(Q)
  j <- which.min(dp)
  k <- which.min(dq)
  small <- dp[j] * dq[k]
  if (small < .Machine$double.xmin) {
    abort_products(j, k, small)
  }
  j <- which.max(dp)
  k <- which.max(dq)
  if (!is.finite(dp[j] * dq[k])) abort_products(j, k, dp[j] * dq[k])
}

abort_products <- function(j, k, value) {
  stop(sprintf(paste(
    "`P` and `Q` must have diagonals whose products P[j, j] * Q[k, k] are",
    "normal numbers, from %s to %s; P[%d, %d] * Q[%d, %d] is %s"),
    format(.Machine$double.xmin, digits = 3),
    format(.Machine$double.xmax, digits = 3), j, j, k, k, format(value)),
    call. = FALSE)
}

# Sweeps before the solve is first watched: a solve that settles within
# them is returned as the one solve it is.
watch_after <- 64

# The solve of the "blasso" entry without .C's copies, the same workspace,
# sweeps and bits, with a sweep bound, and watched for divergence. The
# matrices go as they are, bare doubles by now: an as.double() of a large P
# would be a copy that R cannot interrupt.
#
# A solve that has not settled after watch_after sweeps goes on in chunks,
# each as long as all the sweeps before it, warm-started from the last:
# kelvora_solve() resumes a solve exactly where its sweep bound stopped it
# (src/lasso/solver.h), so the chunks give the bits of one solve as long as
# 1 + tol > tol. Between chunks the objective's terms are computed
# (src/lasso/objective.h): a chunk along whose change the quadratic part
# curves downwards (P or Q is not positive semi-definite), or over which
# the objective rises, is refused, as are coefficients that overflow. The
# margins, 1e-8 of the terms' absolute sums, are far above their rounding.
solve_watched <- function(P, C, Q, lambda, tol, min_sweeps, max_sweeps,
                          start) {
  p <- nrow(C)
  q <- ncol(C)
  run <- function(from, sweeps, done) {
    .Call("kelvora_solve", P, C, Q, lambda, p, q, tol,
          as.integer(max(0, min_sweeps - done)), as.double(sweeps), from,
          PACKAGE = "kelvora")
  }
  whole <- tol >= 2^52
  coef <- run(start, if (whole) max_sweeps else min(watch_after, max_sweeps),
              0)
  finite <- scan_numbers(coef, "coef")$bad == 0
  if (finite && (attr(coef, "converged") || whole ||
                 attr(coef, "sweeps") >= max_sweeps)) {
    return(coef)
  }
  # Watched from the start when the first chunk overflowed, so that a
  # finite change shows why.
  if (!finite) {
    coef <- if (is.null(start)) matrix(0, p, q) else start
    attr(coef, "sweeps") <- 0
  }
  terms <- function(m, parts = FALSE) {
    .Call("kelvora_coupled_terms", P, C, Q, lambda, m, parts,
          PACKAGE = "kelvora")
  }
  objective <- function(t) t$quad * 0.5 - t$lin + t$penalty
  scale <- function(t) t$quad_abs * 0.5 + t$lin_abs + t$penalty
  before <- terms(coef)
  done <- attr(coef, "sweeps")
  repeat {
    chunk <- min(max(done, 1), max_sweeps - done)
    nxt <- run(as.vector(coef), chunk, done)
    now <- done + attr(nxt, "sweeps")
    bad <- scan_numbers(nxt, "coef")$bad
    if (bad > 0) abort_overflow(matrix_position(C, bad), nxt[bad], now)
    change <- as.vector(nxt) - as.vector(coef)
    dim(change) <- c(p, q)
    curve <- terms(change, parts = TRUE)
    if (curve$quad < -1e-8 * curve$quad_abs) {
      abort_indefinite(curve, done, now)
    }
    after <- terms(nxt)
    rise <- objective(after) - objective(before)
    if (rise > 1e-8 * max(scale(before), scale(after))) {
      abort_rising(objective(before), objective(after), done, now)
    }
    attr(nxt, "sweeps") <- now
    coef <- nxt
    before <- after
    done <- now
    if (attr(nxt, "converged") || done >= max_sweeps) return(coef)
  }
}

abort_indefinite <- function(curve, from, to) {
  over <- sprintf("sweeps %s to %s", format(from), format(to))
  # A column of the change curving down against P shows P indefinite, a
  # row against Q shows Q.
  sides <- list(list(arg = "P", part = "column", curv = curve$col_curv,
                     abs = curve$col_abs),
                list(arg = "Q", part = "row", curv = curve$row_curv,
                     abs = curve$row_abs))
  for (side in sides) {
    at <- which(side$curv < -1e-8 * side$abs)[1L]
    if (!is.na(at)) {
      abort_arg(side$arg, sprintf(paste(
        "be positive semi-definite for the coefficients to converge; %s",
        "%d of their change over %s has curvature %s against it, so they",
        "diverge"), side$part, at, over,
        format(side$curv[at], digits = 3)))
    }
  }
  stop(sprintf(paste(
    "`P` and `Q` must be positive semi-definite for the coefficients to",
    "converge; their change over %s has curvature %s, so they diverge"),
    over, format(curve$quad, digits = 3)), call. = FALSE)
}

abort_rising <- function(before, after, from, to) {
  stop(sprintf(paste(
    "`P` and `Q` must make every sweep lower the objective for the",
    "coefficients to converge; it rose from %s to %s over sweeps %s to %s"),
    format(before, digits = 7), format(after, digits = 7), format(from),
    format(to)), call. = FALSE)
}

abort_overflow <- function(where, value, sweeps) {
  stop(sprintf(paste(
    "`C` must be small enough against the diagonals of `P` and `Q` for the",
    "coefficients to stay finite; B%s is %s after %s sweeps"),
    where, value_text(value), format(sweeps)), call. = FALSE)
}
