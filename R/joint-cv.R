#' Cross-validated joint estimate of coefficients and precision
#'
#' Fits \code{\link{blasso_joint}()} to all the data, then again with each
#' fold held out, on the full fit's grid of \eqn{(\lambda, \rho)}{(lambda,
#' rho)}, and measures each fold's prediction error on the observations
#' held out. The point of the grid with the smallest mean error is
#' \code{(lambda_min, rho_min)}; \code{(lambda_1se, rho_1se)} is the most
#' penalised point whose mean error is within one standard error of that
#' minimum, in the spirit of glmnet's \code{cv.glmnet()}.
#'
#' @section The error:
#' The error is the one of \code{\link{cv_blasso}()}: the squared
#' prediction error summed over the responses, \eqn{e_i = \sum_m (y_{im} -
#' \hat y_{im})^2}{e_i = sum_m (y_im - yhat_im)^2}, averaged over the
#' held-out observations of a fold and then over the folds, with the same
#' order of operations and the same standard error (see
#' \code{\link{cv_blasso}()}'s section on the error curve), at every point
#' of the grid. The \eqn{\Omega}{Omega}-weighted error \eqn{(y_i - \hat
#' y_i) \hat\Omega (y_i - \hat y_i)^\top}{(y_i - yhat_i) Omega^ (y_i -
#' yhat_i)'} was the other candidate, and is not used: with the estimated
#' \eqn{\hat\Omega}{Omega^} of each point, every point would be measured
#' on its own scale, and a point whose \eqn{\hat\Omega}{Omega^} is smaller
#' (errors believed larger) would look better for that alone; with one
#' fixed \eqn{\Omega}{Omega} there is none to hand that the data did not
#' also choose. The plain squared error puts every point, and the separate
#' and coupled lassos of \code{cv_blasso()}, on one scale, and measures
#' what the choice is for: prediction. \eqn{\rho}{rho} then matters
#' through what \eqn{\Omega}{Omega} does to \eqn{B}; the error surface is
#' often flat along \eqn{\rho}{rho}, and the sparsity of
#' \eqn{\Omega}{Omega} that prediction chooses need not be the one that
#' recovers its graph best.
#'
#' @section The choice:
#' \code{(lambda_min, rho_min)} is the point of the smallest mean error; on
#' a tie, the one of the largest \eqn{\lambda}, then of the largest
#' \eqn{\rho}. \code{(lambda_1se, rho_1se)} is, among the points whose mean
#' error is at most the minimum plus its standard error, the one of the
#' largest \eqn{\lambda}, and at that \eqn{\lambda} the largest
#' \eqn{\rho}: the sparsest \eqn{B} first, as glmnet takes the largest
#' \eqn{\lambda}, then the sparsest \eqn{\Omega}{Omega}. \code{coef()},
#' \code{predict()} and \code{$omega} read the fit at the 1se point unless
#' told otherwise.
#'
#' @section Parallel folds and stopping:
#' As for \code{\link{cv_blasso}()}: the folds are drawn once, up front,
#' from R's random numbers (so \code{set.seed()} reproduces them), or given
#' by \code{foldid} as labels; with future.apply installed they run
#' through \code{future.apply::future_lapply()} under the
#' \code{future::plan()} in force, with the same bits under any plan; with
#' progressr installed each point of the full grid and each fold is
#' reported as a step to the progress handlers in force (a text bar with
#' \code{trace_it = 1}). An interrupt or a time limit raises the call's stop
#' flag, which the folds' B-steps look for as they run and the folds
#' themselves between steps.
#'
#' @param x,y The data, as for \code{\link{blasso_joint}()}.
#' @param ... Further arguments for \code{\link{blasso_joint}()}, such as
#'   \code{nlambda}, \code{rho} or \code{penalty_factor}; they apply to the
#'   full fit and to every fold.
#' @param nfolds,foldid As for \code{\link{cv_blasso}()}.
#' @param trace_it 0 for no bar, 1 (or \code{TRUE}) for a text bar of the
#'   progress: the full grid, then the folds.
#'
#' @return An object of class \code{"cv_blasso_joint"}, a list with
#'   \describe{
#'     \item{\code{lambda}, \code{rho}}{The grid, that of \code{fit}.}
#'     \item{\code{cvm}, \code{cvsd}, \code{cvup}, \code{cvlo}}{\eqn{L
#'       \times R}{L x R} matrices: the mean cross-validated error at each
#'       point, its standard error, and the error plus and minus it.}
#'     \item{\code{lambda_min}, \code{rho_min}, \code{lambda_1se},
#'       \code{rho_1se}}{The chosen points, and \code{index}, their
#'       positions in \code{lambda} and \code{rho} (rows \code{min} and
#'       \code{1se}).}
#'     \item{\code{omega}}{The estimate of \eqn{\Omega}{Omega} at
#'       \code{(lambda_1se, rho_1se)}.}
#'     \item{\code{nzero}, \code{edges}}{The \code{df} and \code{edges} of
#'       \code{fit}.}
#'     \item{\code{name}}{What the error measures.}
#'     \item{\code{fit}}{The \code{"blasso_joint"} fit to all the data.}
#'     \item{\code{foldid}, \code{call}}{The fold of each observation, from
#'       1 to \eqn{K}, and the call.}
#'   }
#'
#' @examples
#' set.seed(1)
#' omega <- sf_precision(5, signed = TRUE, unit_diagonal = "covariance")
#' x <- matrix(rnorm(80 * 8), 80, 8)
#' coef <- matrix(0, 8, 5)
#' coef[cbind(1:5, 1:5)] <- 1
#' y <- sample_responses(x, coef, omega)
#' cv <- cv_blasso_joint(x, y, nfolds = 4, nlambda = 5, nrho = 3)
#' cv
#' cv$omega
#' coef(cv, s = "lambda_min")
#' plot(cv)
#' plot(cv, type = "graph")
#' @seealso \code{\link{blasso_joint}()} for the fits,
#'   \code{\link{cv_blasso}()} for the separate and coupled lassos.
#' @export
cv_blasso_joint <- function(x, y, ..., nfolds = 10, foldid = NULL,
                            trace_it = 0) {
  if (missing(x)) abort_missing("x")
  if (missing(y)) abort_missing("y")
  n <- nrow(as_number_matrix(x, "x"))
  foldid <- fold_labels(nfolds, foldid, n)
  folds <- max(foldid)
  trace_it <- check_trace_it(trace_it)
  fit <- blasso_joint(x, y, ..., trace_it = trace_it)
  fit$call <- match.call()
  fit$call[[1L]] <- quote(blasso_joint)
  fit$call$nfolds <- fit$call$foldid <- NULL

  cv <- cross_validate(folds, joint_fold_error, fit = fit, foldid = foldid,
                       sizes = fold_weights(NULL, foldid, folds),
                       trace_it = trace_it)
  runs <- cv$runs
  late <- vapply(runs, function(r) sum(!r$converged), integer(1))
  unsettled <- vapply(runs, function(r) sum(!r$settled), integer(1))
  if (any(late > 0L)) {
    warning(sprintf(paste(
      "%d points of the grid, in %d of %d folds, stopped at `max_iter` = %d",
      "alternations before the objective settled to `tol` = %s"),
      sum(late), sum(late > 0L), folds, fit$settings$max_iter,
      format(fit$settings$tol)), call. = FALSE)
  }
  if (any(unsettled > 0L)) {
    warning(sprintf(paste(
      "%d points of the grid, in %d of %d folds, had steps that did not",
      "reach their tolerance"),
      sum(unsettled), sum(unsettled > 0L), folds), call. = FALSE)
  }

  index <- cv$index
  best <- index["min", ]
  within <- index["1se", ]
  structure(list(
    lambda = fit$lambda, rho = fit$rho, cvm = cv$cvm, cvsd = cv$cvsd,
    cvup = cv$cvup, cvlo = cv$cvlo, nzero = fit$df, edges = fit$edges,
    name = "Mean squared error",
    lambda_min = fit$lambda[best[1L]], rho_min = fit$rho[best[2L]],
    lambda_1se = fit$lambda[within[1L]], rho_1se = fit$rho[within[2L]],
    index = index, omega = fit$omega[, , within[1L], within[2L]],
    fit = fit, foldid = foldid, call = match.call()
  ), class = "cv_blasso_joint")
}

# Fold k held out: the grid on the other rows, with the full fit's
# penalties, and at each point E_k, the mean over the held-out rows of the
# squared error summed over the responses (order in ?cv_blasso_joint).
joint_fold_error <- function(k, fit, foldid, progress, stop = NULL) {
  check_stop_flag(stop)
  problem <- fit$problem
  x <- problem$x[foldid != k, , drop = FALSE]
  y <- problem$y[foldid != k, , drop = FALSE]
  null <- joint_null(problem, x, y, fit$settings, stop = stop)
  points <- joint_grid(problem, x, y, fit$lambda, fit$rho, null$state,
                       fit$settings, stop = stop)
  held <- foldid == k
  newx <- problem$x[held, , drop = FALSE]
  y <- problem$y[held, , drop = FALSE]
  p <- problem$dims[["p"]]
  q <- problem$dims[["q"]]
  fitted <- vapply(points, function(t) {
    predict_linear(newx, t$state$index, t$state$coef, t$state$a0, p, q)
  }, matrix(0, nrow(y), q))
  error <- held_out_error(y, fitted)
  if (!is.null(progress)) progress()
  L <- length(fit$lambda)
  list(error = matrix(error, L),
       converged = vapply(points, `[[`, logical(1), "converged"),
       settled = vapply(points, `[[`, logical(1), "settled"))
}
