# The path engine: a decreasing sequence of penalties solved from data x
# and y, each fit warm-started from the one before and stopped by its
# certificate, in one native call. Its arguments arrive validated and
# coerced by the caller: x (n x p, a bare double matrix or a checked
# "dgCMatrix") and y (n x q) bare double matrices, omega
# NULL or q x q symmetric positive definite, weights p x q with Inf for
# excluded entries and 0 for unpenalised ones, lambda NULL or a decreasing
# positive double vector, alpha in (0, 1], thresh > 0, maxit (the passes of
# the whole path) and maxit_lambda (those of any one penalty) whole numbers,
# start NULL or a p x q matrix on the solver's scale (the standardised one)
# to begin from instead of the unpenalised fit. progress, when not NULL, is
# called with no arguments after each penalty. mode says how the gradients
# are kept ("auto" lets the data's shape decide; the bits differ between
# the modes, not the optimum). stop, when not NULL, is the path of a file
# whose appearance stops the call with an error (src/r/poll.h): how
# cv_blasso() stops its folds' workers. obs_weights (NULL or n weights
# summing to n), offset (NULL or n x q, taken from y before anything else),
# lower and upper (NULL or p x q bounds on the original scale, lower <= 0 <=
# upper), dfmax and pmax (NULL or whole numbers) are glmnet's weights,
# offset, lower.limits, upper.limits, dfmax and pmax.
#
# It returns a list: lambda (the penalties fitted), the non-zero
# coefficients of every penalty as 1-based linear indices into p x q
# (column-major, increasing within a penalty) with their solver-scale
# values (value) and original-scale values (coef), start (0-based offsets
# of each penalty's run, length L + 1), a0 (q x L intercepts), passes,
# converged, gap (the certificate, on the objective's scale) and dev_ratio
# (per penalty), null_dev (the null deviance over n), null_objective (the
# objective of the zero fit), xmean, xscale, ymean, dropped, mode (1
# covariance, 2 residual) and pmax_reached (the path ended before a fit
# that would have brought more than pmax variables in).
# The passes any one penalty may take unless told otherwise: with the
# default maxit and nlambda every penalty can take them all.
default_maxit_lambda <- 1000

path_engine <- function(x, y, omega, weights, lambda, nlambda,
                        lambda_min_ratio, alpha, intercept, standardize,
                        thresh, maxit, progress = NULL, start = NULL,
                        mode = c("auto", "covariance", "residual"),
                        stop = NULL, obs_weights = NULL, offset = NULL,
                        lower = NULL, upper = NULL, dfmax = NULL,
                        pmax = NULL, maxit_lambda = default_maxit_lambda) {
  mode <- match(match.arg(mode), c("auto", "covariance", "residual")) - 1L
  if (!is.null(offset)) y <- y - offset
  if (xor(is.null(lower), is.null(upper))) {
    p <- ncol(x)
    q <- ncol(y)
    if (is.null(lower)) lower <- matrix(-Inf, p, q)
    if (is.null(upper)) upper <- matrix(Inf, p, q)
  }
  if (is_sparse_x(x)) x <- sparse_slots(x)
  .Call("kelvora_fit_path", x, y, omega, weights, lambda,
        as.integer(nlambda), as.double(lambda_min_ratio), as.double(alpha),
        intercept, standardize, as.double(thresh), as.double(maxit), start,
        progress, mode, stop, obs_weights, lower, upper,
        as.integer(dfmax %||% int_max), as.integer(pmax %||% int_max),
        as.double(maxit_lambda), PACKAGE = "kelvora")
}

# Predictions n x q for one penalty's coefficients: yhat_ik = a0_k + s_ik,
# s_ik = 0; then s_ik = s_ik + newx_ij * beta_jk over the non-zero beta_jk
# of column k, j increasing. index and value are that penalty's 1-based
# linear indices into p x q and original-scale values.
predict_linear <- function(newx, index, value, a0, p, q) {
  if (is_sparse_x(newx)) {
    return(predict_sparse_x(newx, as.integer(index), as.double(value),
                            as.double(a0), p, q))
  }
  out <- predict_sparse(newx, as.integer(index), as.double(value),
                        c(0L, length(index)), as.double(a0), p, q)
  dim(out) <- dim(out)[1:2]
  out
}

# The engine on a checked problem: the path, one refit (lambda of length
# one with a warm start) or a fold's fit (x, y, obs_weights and offset for
# a subset of rows, stop its stop flag).
run_engine <- function(problem, lambda, nlambda = length(lambda),
                       lambda_min_ratio = 0.5, start = NULL,
                       progress = NULL, x = problem$x, y = problem$y,
                       obs_weights = problem$obs_weights,
                       offset = problem$offset, stop = NULL) {
  path_engine(x, y, problem$omega, problem$weights, lambda = lambda,
              nlambda = nlambda, lambda_min_ratio = lambda_min_ratio,
              alpha = problem$alpha, intercept = problem$intercept,
              standardize = problem$standardize, thresh = problem$thresh,
              maxit = problem$maxit, progress = progress, start = start,
              stop = stop, obs_weights = obs_weights, offset = offset,
              lower = problem$lower, upper = problem$upper,
              dfmax = problem$dfmax, pmax = problem$pmax,
              maxit_lambda = problem$maxit_lambda %||% default_maxit_lambda)
}

# One warning for all the penalties of a run whose certificate did not
# reach thresh within their passes.
warn_unconverged <- function(out, problem, where = "") {
  bad <- which(!out$converged)
  if (length(bad) == 0L) return(invisible())
  shown <- utils::head(bad, 5L)
  listed <- paste(sprintf("lambda[%d] = %s", shown,
                          format(out$lambda[shown], digits = 4)),
                  collapse = ", ")
  if (length(bad) > length(shown)) listed <- paste0(listed, ", ...")
  warning(sprintf(paste(
    "%d of %d penalties%s did not reach `thresh` = %s within `maxit` = %s",
    "passes for the path, `maxit_lambda` = %s for one penalty: %s"),
    length(bad), length(out$converged), where, format(problem$thresh),
    format(problem$maxit),
    format(problem$maxit_lambda %||% default_maxit_lambda), listed),
    call. = FALSE)
}
