#' Cross-validated joint estimate of coefficients and precision
#'
#' Fits \code{\link{blasso_joint}()} to all the data, then again with each
#' fold held out, on the full fit's grid of \eqn{(\lambda, \rho)}{(lambda,
#' rho)}, and measures each fold's prediction error on the observations
#' held out. The point of the grid with the smallest mean error is
#' \code{(lambda_min, rho_min)}; \code{lambda_1se} is the largest
#' \eqn{\lambda} whose mean error at \code{rho_1se = rho_min} is within one
#' standard error of that minimum, in the spirit of glmnet's
#' \code{cv.glmnet()}.
#'
#' @section The error:
#' The error is the one of \code{\link{cv_blasso}()}, on the responses as
#' the fit standardises them: the squared prediction error summed over the
#' responses, \eqn{e_i = \sum_m (y_{im} - \hat y_{im})^2 / d_m^2}{e_i =
#' sum_m (y_im - yhat_im)^2 / d_m^2}, with \eqn{d_m} the scale of response
#' \eqn{m} that \code{blasso_joint()} divides it by (1 with
#' \code{standardize_response = FALSE}, from all the data, the same for
#' every fold), averaged over the held-out observations of a fold and then
#' over the folds, with the same order of operations and the same standard
#' error (see \code{\link{cv_blasso}()}'s section on the error curve), at
#' every point of the grid. So each response counts alike whatever its
#' units, and the choice is the same for \code{y \%*\% diag(D)}. The
#' \eqn{\Omega}{Omega}-weighted error \eqn{(y_i - \hat y_i) \hat\Omega (y_i
#' - \hat y_i)^\top}{(y_i - yhat_i) Omega^ (y_i - yhat_i)'} was the other
#' candidate, and is not used: with the estimated \eqn{\hat\Omega}{Omega^}
#' of each point, every point would be measured on its own scale, and a
#' point whose \eqn{\hat\Omega}{Omega^} is smaller (errors believed larger)
#' would look better for that alone; with one fixed \eqn{\Omega}{Omega}
#' there is none to hand that the data did not also choose. The squared
#' error puts every point, and the separate and coupled lassos of
#' \code{cv_blasso()}, on one scale, and measures what the choice is for:
#' prediction. \eqn{\rho}{rho} then matters through what \eqn{\Omega}{Omega}
#' does to \eqn{B}; the error surface is often flat along \eqn{\rho}{rho},
#' and the sparsity of \eqn{\Omega}{Omega} that prediction chooses need not
#' be the one that recovers its graph best.
#'
#' @section The choice:
#' \code{(lambda_min, rho_min)} is the point of the smallest mean error; on
#' a tie, the one of the largest \eqn{\lambda}, then of the largest
#' \eqn{\rho}. The 1se point keeps \eqn{\rho_{min}}{rho_min}, and at it takes
#' the largest \eqn{\lambda} whose mean error is at most the minimum plus
#' its standard error: glmnet's rule along the \eqn{\lambda} sequence, at
#' the \eqn{\rho}{rho} the data chose. Taking the sparsest \eqn{B} over the
#' whole grid instead would reach the first \eqn{\lambda} at any
#' \eqn{\rho}{rho}, which is often the one whose small \eqn{\rho}{rho} lets
#' \eqn{\Omega}{Omega} explain most, the densest graph; the choice of
#' \eqn{\rho}{rho} is the minimum's, and the rule trades only \eqn{\lambda}
#' for simplicity. \code{coef()}, \code{predict()} and \code{$omega} read
#' the fit at the 1se point unless told otherwise.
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
#'       \code{1se}). glmnet's spellings \code{lambda.min},
#'       \code{lambda.1se} (and \code{rho.min}, \code{rho.1se},
#'       \code{glmnet.fit}) read the same fields, and \code{s} takes
#'       \code{"lambda.min"} and \code{"lambda.1se"} too.}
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
#' cv$omega    # at the 1se point: lambda_1se, at rho_1se = rho_min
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
  n <- count_rows(x, "x")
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
  if (any(late > 0L)) {
    reasons <- unlist(lapply(runs, function(r) r$reason[!r$converged]))
    counts <- table(factor(reasons,
                           c("alternation_maxit", "b_step", "omega_step")))
    warning(sprintf(paste(
      "%d points of the grid, in %d of %d folds, are not converged: %d at",
      "`alternation_maxit` = %d alternations, %d on a B-step short of",
      "`thresh`, %d on an Omega-step short of `omega_thresh`"),
      sum(late), sum(late > 0L), folds, counts[["alternation_maxit"]],
      fit$settings$alternation_maxit, counts[["b_step"]], counts[["omega_step"]]),
      call. = FALSE)
  }

  index <- joint_cv_choice(cv$cvm, cv$cvsd)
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

# The two choices on the grid (rows lambda, columns rho, both
# decreasing): the point of the smallest mean error (on a tie the largest
# lambda, then the largest rho), and at its rho the largest lambda whose
# mean error is within one standard error of that minimum. A 2 x 2 integer
# matrix, rows min and 1se, columns the positions in lambda and rho.
joint_cv_choice <- function(cvm, cvsd) {
  ok <- cvm <= min(cvm)
  i <- which(rowSums(ok) > 0)[1L]
  l <- which(ok[i, ])[1L]
  within <- which(cvm[, l] <= cvm[i, l] + cvsd[i, l])[1L]
  index <- rbind(min = c(i, l), `1se` = c(within, l))
  colnames(index) <- c("lambda", "rho")
  storage.mode(index) <- "integer"
  index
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
                       fit$settings, stop = stop)$points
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
       reason = vapply(points, `[[`, character(1), "reason"))
}
