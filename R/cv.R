#' Cross-validated penalty path
#'
#' Fits \code{\link{blasso_path}()} to all the data, then again with each
#' fold held out, on the full fit's \eqn{\lambda} sequence, and measures
#' each fold's prediction error on the observations held out. The
#' penalty with the smallest mean error is \code{lambda_min}; the largest
#' penalty whose mean error is within one standard error of that minimum
#' is \code{lambda_1se}, as in glmnet's \code{cv.glmnet()}.
#'
#' @section The error curve:
#' The error of observation \eqn{i} at one penalty is, with
#' \code{type_measure = "mse"}, the squared error summed over the
#' responses, \eqn{e_i = \sum_m (y_{im} - \hat y_{im})^2}{e_i = sum_m (y_im
#' - yhat_im)^2}, and with \code{"mae"} the absolute error summed over
#' them, \eqn{e_i = \sum_m |y_{im} - \hat y_{im}|}{e_i = sum_m |y_im -
#' yhat_im|}, \eqn{m} increasing (glmnet's conventions for several
#' responses); \eqn{\hat y}{yhat} includes the \code{offset}. With
#' observation weights \eqn{w_i}{w_i} (normalised as
#' \code{\link{blasso_path}()} says; all 1 without \code{weights}) and
#' \eqn{W_f = \sum_{i \in f} w_i}{W_f = sum_{i in f} w_i}, the weight of
#' fold \eqn{f} of \eqn{K} (its number of observations without weights),
#' every sum left to right from 0, one rounding per operation:
#' \itemize{
#'   \item \eqn{E_f = (\sum_{i \in f} w_i e_i) / W_f}{E_f = (sum_{i in f}
#'     w_i e_i) / W_f}, \eqn{i} increasing (without weights, \eqn{(\sum_{i
#'     \in f} e_i) / n_f}{(sum_{i in f} e_i) / n_f});
#'   \item \code{cvm} \eqn{= (\sum_f W_f E_f) / W}{= (sum_f W_f E_f) / W},
#'     \eqn{W = \sum_f W_f}{W = sum_f W_f}, \eqn{f = 1, \ldots, K};
#'   \item \code{cvsd} \eqn{= \sqrt{((\sum_f ((E_f - \mathrm{cvm})^2) W_f) /
#'     W) / (K - 1)}}{= sqrt(((sum_f ((E_f - cvm)^2) W_f) / W) / (K - 1))};
#'   \item \code{cvup} \eqn{=} \code{cvm + cvsd}, \code{cvlo} \eqn{=}
#'     \code{cvm - cvsd}.
#' }
#' So the curve has the same bits on every machine, and whatever runs the
#' folds. Errors beyond \eqn{2^{\pm 200}}{2^+-200} go through these steps
#' multiplied by a power of two and come back divided by it, which changes
#' no bit but keeps their squares from overflowing or underflowing. These are \code{cv.glmnet()}'s formulas (its \code{grouped =
#' TRUE}). Each fold needs a positive total weight.
#'
#' @section Parallel folds:
#' The folds are drawn once, up front, from R's random numbers (so
#' \code{set.seed()} reproduces them, and with the same seed they are the
#' folds \code{cv.glmnet()} draws); nothing random happens afterwards. When
#' the future.apply package is installed, the folds are fitted through
#' \code{future.apply::future_lapply()}, so the \code{future::plan()} in
#' force spreads them over cores, machines or a cluster scheduler;
#' otherwise they run one after another. The result is identical, bit for
#' bit, whatever the plan. When progressr is installed, each fold fitted is
#' reported as one step, after the steps of the full path, to the progress
#' handlers in force, also from folds fitted in other processes; wrap the
#' call in \code{progressr::with_progress()}, or set
#' \code{progressr::handlers(global = TRUE)}, to see them, or give
#' \code{trace_it = 1} for a text bar.
#'
#' @section The relaxed lasso:
#' With \code{relax = TRUE}, as glmnet's \code{cv.glmnet(relax = TRUE)},
#' the full fit and every fold's fit are relaxed (see "The relaxed lasso"
#' in \code{\link{blasso_path}()}: each fold refits its own active sets on
#' its own rows), and the error curve above is formed for the blend of
#' each \code{gamma} at each penalty, from the same folds: \code{cvm} and
#' the rest stay the lasso's (\code{gamma = 1}), and \code{relaxed} holds
#' the curves over \eqn{(\lambda, \gamma)}{(lambda, gamma)} with glmnet's
#' two choices over them: the point of the smallest mean error, and the
#' most penalised point (the largest \eqn{\lambda}{lambda}, then the
#' largest \code{gamma}) whose mean error is within one standard error of
#' that minimum. \code{coef()} and \code{predict()} of such a result read
#' those choices, as glmnet's do: \code{s = "lambda_1se"} is the point of
#' \code{relaxed$lambda_1se} and \code{relaxed$gamma_1se}.
#'
#' @section Stopping:
#' An interrupt or a time limit stops the call and the folds it started
#' elsewhere: when the call leaves before its folds are done, it raises a
#' stop flag, a file in this session's \code{tempdir()}, that every fold
#' looks for every few milliseconds of its work; a fold that finds it stops
#' at once with an error and frees its worker for the next call. Workers
#' that see this machine's files (\code{plan(multisession)},
#' \code{plan(multicore)}, \code{plan(callr)}, a \code{plan(cluster)} of
#' workers on this machine) therefore stop within a few milliseconds.
#' Workers on other machines (a \code{plan(cluster)} of remote hosts, or a
#' batch scheduler's) see the flag only when \code{tempdir()} lies on a file
#' system they share; otherwise they run their folds to the end, since the
#' future API gives no way to signal a future once it runs, and their
#' results are discarded. Raised flags are removed by later calls, a minute
#' on, and with \code{tempdir()} at the end of the session.
#'
#' A stop that lands while future is writing to a worker that lives on
#' between calls (\code{plan(multisession)}, \code{plan(cluster)}) leaves
#' that worker's stream mid-message (future reports that it "failed to
#' call gassign()"), as does a worker that dies; a later call on it would
#' wait for an answer forever. After such a failure under a plan, the next
#' \code{cv_blasso()} or \code{cv_blasso_joint()} under the same plan stops
#' at once and says how to reset it: \code{future::plan(future::sequential)},
#' then the parallel plan again.
#'
#' @param x,y The data, as for \code{\link{blasso_path}()}.
#' @param ... Further arguments for \code{\link{blasso_path}()}, such as
#'   \code{omega}, \code{lambda}, \code{penalty_factor}, \code{weights} or
#'   \code{offset} (and glmnet's spellings of them); they apply to the full
#'   fit and to every fold, with each fold's rows of \code{weights} and
#'   \code{offset}. For the methods, as for the fit's methods; for
#'   \code{plot()}, graphical parameters.
#' @param nfolds Number of folds, from 3 to the number of observations;
#'   ignored when \code{foldid} is given.
#' @param foldid \code{NULL} to draw the folds, or a vector giving each
#'   observation's fold by a label: whole numbers, at least 3 distinct. The
#'   \eqn{K} distinct labels are the folds, numbered \eqn{1, \ldots, K} in
#'   increasing order of label (so \code{c(10, 20, 30)} are folds 1, 2 and
#'   3), and the result's \code{foldid} holds those numbers.
#' @param object A \code{"cv_blasso"} result.
#' @param type_measure The error measured: \code{"mse"}, the mean squared
#'   error, or \code{"mae"}, the mean absolute error. glmnet's
#'   \code{type.measure} works too, and its \code{"deviance"} and
#'   \code{"default"}, which for the Gaussian family are the mean squared
#'   error.
#' @param trace_it 0 for no bar, 1 (or \code{TRUE}) for a text bar of the
#'   full fit's progress and then the folds', as glmnet's \code{trace.it}
#'   (which works too).
#' @param keep Whether to keep the pre-validated fits, \code{fit_preval},
#'   as glmnet's \code{keep = TRUE} does.
#' @param relax \code{TRUE} to cross-validate the relaxed lasso over
#'   \eqn{\lambda}{lambda} and \code{gamma} (see "The relaxed lasso").
#'   glmnet's \code{parallel} is not needed: \code{parallel = FALSE} is
#'   accepted and changes nothing, and \code{parallel = TRUE} is an error
#'   that says to set a \code{future::plan()}, which is what spreads the
#'   folds here (see "Parallel folds").
#' @param gamma For \code{cv_blasso()} with \code{relax = TRUE}, the blends
#'   to cross-validate: distinct numbers from 0 to 1, glmnet's \code{c(0,
#'   0.25, 0.5, 0.75, 1)} by default, sorted increasing. For
#'   \code{coef()} and \code{predict()}, the blend to report:
#'   \code{"gamma_1se"} or \code{"gamma_min"} (glmnet's \code{"gamma.1se"},
#'   \code{"gamma.min"}), the relaxed choices, or one number; left out, the
#'   gamma of the rule that \code{s} names (\code{gamma_1se} for a number
#'   \code{s}), and 1 for a result without \code{relax = TRUE}.
#' @param s The penalty to report: \code{"lambda_1se"} or
#'   \code{"lambda_min"} (or glmnet's \code{"lambda.1se"},
#'   \code{"lambda.min"}), or positive numbers, as for
#'   \code{\link[=coef.blasso_path]{coef}()}. \code{NULL}, the whole path
#'   for a fit, is an error here: use \code{coef(cv$fit)}.
#' @param newx New observations, as for
#'   \code{\link[=predict.blasso_path]{predict}()}; further arguments such
#'   as \code{newoffset} and \code{type} go to it too.
#' @param sign_lambda 1 to plot against \eqn{\log \lambda}{log(lambda)}, -1
#'   against \eqn{-\log \lambda}{-log(lambda)} (glmnet's
#'   \code{sign.lambda}, which works too).
#' @param digits Significant digits printed.
#'
#' @return An object of class \code{"cv_blasso"}, a list with
#'   \describe{
#'     \item{\code{lambda}}{The penalties, those of \code{fit}.}
#'     \item{\code{cvm}, \code{cvsd}, \code{cvup}, \code{cvlo}}{The mean
#'       cross-validated error at each penalty, its standard error, and the
#'       curve plus and minus one standard error.}
#'     \item{\code{lambda_min}, \code{lambda_1se}}{The chosen penalties, and
#'       \code{index}, their positions in \code{lambda}.}
#'     \item{\code{nzero}}{The \code{df} of \code{fit} at each penalty.}
#'     \item{\code{name}}{What the error measures, named by
#'       \code{type_measure} as glmnet names it.}
#'     \item{\code{fit}}{The \code{"blasso_path"} fit to all the data.}
#'     \item{\code{foldid}}{The fold of each observation, from 1 to
#'       \eqn{K}.}
#'     \item{\code{fit_preval}}{With \code{keep = TRUE} only: each
#'       observation's fitted values by the fits of the fold that held it
#'       out, at every penalty (offset included): an \eqn{n \times L}{n x L}
#'       matrix for one response, an \eqn{n \times q \times L}{n x q x L}
#'       array for several.}
#'     \item{\code{call}}{The call.}
#'     \item{\code{relaxed}}{With \code{relax = TRUE}: \code{gamma}; the
#'       \eqn{L \times G}{L x G} matrices \code{cvm}, \code{cvsd},
#'       \code{cvup} and \code{cvlo}, a column per \code{gamma}; the
#'       choices \code{lambda_min}, \code{gamma_min}, \code{lambda_1se},
#'       \code{gamma_1se}, with \code{nzero_min} and \code{nzero_1se}
#'       (\code{nzero} at their penalties); and \code{index}, their
#'       positions in \code{lambda} and \code{gamma}, a \eqn{2 \times
#'       2}{2 x 2} matrix. glmnet's \code{lambda.min}, \code{gamma.min},
#'       \code{lambda.1se}, \code{gamma.1se}, \code{nzero.min} and
#'       \code{nzero.1se} read the same fields. With \code{keep = TRUE},
#'       \code{fit_preval} is then, as glmnet's, a list of such arrays
#'       named \code{"g:0"}, \code{"g:0.25"}, ..., one per \code{gamma},
#'       \code{gamma = 1} among them.}
#'   }
#'   glmnet's names \code{lambda.min}, \code{lambda.1se},
#'   \code{glmnet.fit} and \code{fit.preval} read the same fields (see
#'   \code{\link{blasso-fields}}). \code{coef()} and \code{predict()} read
#'   \code{fit} at \code{s}; \code{deviance()} is that of \code{fit};
#'   \code{plot()} draws the curve with error bars, the two chosen
#'   penalties dotted and the number of non-zero variables on the top axis.
#'   Each method first checks the result and its fit (see
#'   \code{\link{blasso_path}()}'s value).
#'
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(100 * 10), 100, 10)
#' y <- x[, 1] - 2 * x[, 2] + rnorm(100)
#' cv <- cv_blasso(x, y, nfolds = 5)
#' cv
#' coef(cv)
#' predict(cv, x[1:2, ], s = "lambda_min")
#' plot(cv)
#'
#' # The relaxed lasso, over (lambda, gamma)
#' relaxed <- cv_blasso(x, y, nfolds = 5, relax = TRUE)
#' relaxed
#' coef(relaxed)   # at relaxed$lambda_1se and relaxed$gamma_1se
#' @seealso \code{\link{blasso_path}()} for the arguments of the fits.
#' @export
cv_blasso <- function(x, y, ..., nfolds = 10, foldid = NULL,
                      type_measure = c("mse", "mae"), keep = FALSE,
                      trace_it = 0, relax = FALSE,
                      gamma = c(0, 0.25, 0.5, 0.75, 1)) {
  if (missing(x)) abort_missing("x")
  if (missing(y)) abort_missing("y")
  dots <- list(...)
  labels <- names(dots) %||% character(length(dots))
  check_glmnet_parallel(dots)
  mine <- labels %in% c("type.measure", "trace.it")
  spelled <- take_spellings(dots[mine], c("type_measure", "trace_it"),
                            c(type_measure = !missing(type_measure),
                              trace_it = !missing(trace_it)),
                            "cv_blasso")
  for (arg in names(spelled)) assign(arg, spelled[[arg]])
  as <- attr(spelled, "as")
  if (identical(type_measure, c("mse", "mae"))) type_measure <- "mse"
  type_measure <- check_choice(type_measure, as[["type_measure"]],
                               c("mse", "mae", "deviance", "default"))
  # glmnet's "deviance" and "default" are its mean squared error here.
  if (type_measure %in% c("deviance", "default")) type_measure <- "mse"
  keep <- check_flag(keep, "keep")
  trace_it <- check_trace_it(trace_it, as[["trace_it"]])
  relax <- check_flag(relax, "relax")
  gamma <- if (relax) check_gammas(gamma)
  # The folds are checked, or drawn, before anything is fitted.
  # blasso_path() checks x whole; here only its rows are counted.
  n <- count_rows(x, "x")
  foldid <- fold_labels(nfolds, foldid, n)
  folds <- max(foldid)
  # Weights that leave a fold empty are refused before the long fit; the
  # fit checks them otherwise.
  weights <- dots[["weights"]]
  if (is_plain_numbers(weights) && length(weights) == n) {
    check_fold_weights(weights > 0, foldid, folds)
  }
  # The rest of `...` is blasso_path()'s, glmnet's spellings included.
  full_path <- function(..., type.measure, trace.it, parallel) {
    blasso_path(x, y, ..., relax = relax, trace_it = trace_it)
  }
  fit <- full_path(...)
  fit$call <- match.call()
  fit$call[[1L]] <- quote(blasso_path)
  cv_args <- c("nfolds", "foldid", "type_measure", "type.measure", "keep",
               "gamma", "parallel")
  fit$call <- fit$call[!names(fit$call) %in% cv_args]
  problem <- fit$problem
  cv <- cross_validate(folds, fold_error, problem = problem, foldid = foldid,
                       lambda = fit$lambda, measure = type_measure,
                       keep = keep, gamma = gamma,
                       sizes = fold_weights(problem$obs_weights, foldid,
                                            folds),
                       trace_it = trace_it)
  warn_folds_unconverged(cv$runs, problem, folds)
  new_cv_blasso(fit, cv, foldid, type_measure, keep, gamma, match.call())
}

# glmnet's parallel = TRUE runs folds on a registered foreach backend;
# here the future::plan() in force decides, so FALSE changes nothing and
# TRUE says where to look.
check_glmnet_parallel <- function(dots) {
  if (!"parallel" %in% names(dots)) return(invisible())
  if (!identical(dots[["parallel"]], FALSE)) {
    abort_arg("parallel", paste(
      "be FALSE if given: cv_blasso() runs its folds where the",
      "future::plan() in force says, so set one, such as",
      "future::plan(future::multisession), in place of `parallel = TRUE`"))
  }
}

# One warning for the penalties of the folds' fits that did not converge.
warn_folds_unconverged <- function(runs, problem, folds) {
  bad <- vapply(runs, function(r) sum(!r$converged), integer(1))
  if (any(bad > 0L)) {
    warning(sprintf(paste(
      "%d penalties, in %d of %d folds, did not reach `thresh` = %s within",
      "`maxit` = %s passes"),
      sum(bad), sum(bad > 0L), folds, format(problem$thresh),
      format(problem$maxit)), call. = FALSE)
  }
}

# The "cv_blasso" object of a path fit and its cross-validation: glmnet's
# fields, the prevalidated fits with keep, the relaxed curve with gamma.
new_cv_blasso <- function(fit, cv, foldid, type_measure, keep, gamma, call) {
  problem <- fit$problem
  folds <- max(foldid)
  relax <- !is.null(gamma)
  index <- cv$index[, "lambda"]
  out <- c(
    list(lambda = fit$lambda), cv[c("cvm", "cvsd", "cvup", "cvlo")],
    list(nzero = fit$df,
         name = c(mse = "Mean squared error", mae = "Mean absolute error")[
           type_measure],
         lambda_min = fit$lambda[index[["min"]]],
         lambda_1se = fit$lambda[index[["1se"]]],
         index = index, fit = fit, foldid = foldid, call = call))
  L <- length(fit$lambda)
  if (keep) {
    out$fit_preval <- prevalidated(lapply(cv$runs, `[[`, "fitted"), foldid,
                                   problem$dims, L)
  }
  if (relax) {
    out$relaxed <- relaxed_cv(cv$runs, gamma, fit,
                              fold_weights(problem$obs_weights, foldid, folds))
    if (keep) {
      # As glmnet keeps them: one array per gamma, gamma = 1 among them.
      each <- c(gamma[gamma != 1], 1)
      out$fit_preval <- stats::setNames(lapply(seq_along(each), function(g) {
        if (each[g] == 1) return(out$fit_preval)
        prevalidated(lapply(cv$runs, function(r) r$relaxed_fitted[[g]]),
                     foldid, problem$dims, L)
      }), paste0("g:", each))
    }
  }
  structure(out, class = "cv_blasso")
}

# The cross-validation over (lambda, gamma) of relaxed fits: the error
# curve of each gamma (columns, gamma increasing) at each penalty (rows),
# by the same formulas as the lasso's, and glmnet's two choices over the
# grid: the point of the smallest mean error (the largest lambda among
# ties, then the largest gamma), and the most penalised point, by the same
# order, whose mean error is within one standard error of it.
relaxed_cv <- function(runs, gamma, fit, sizes) {
  curve <- cv_curve(lapply(runs, `[[`, "relaxed"), sizes)
  G <- length(gamma)
  labels <- list(NULL, paste0("g:", gamma))
  for (name in names(curve)) dimnames(curve[[name]]) <- labels
  # cv_choice() reads its columns as most penalised first.
  flip <- rev(seq_len(G))
  chosen <- cv_choice(curve$cvm[, flip, drop = FALSE],
                      curve$cvsd[, flip, drop = FALSE])
  index <- cbind(lambda = chosen[, "lambda"], gamma = flip[chosen[, "rho"]])
  rownames(index) <- c("min", "1se")
  structure(c(list(gamma = gamma), curve, list(
    lambda_min = fit$lambda[index[["min", "lambda"]]],
    lambda_1se = fit$lambda[index[["1se", "lambda"]]],
    gamma_min = gamma[index[["min", "gamma"]]],
    gamma_1se = gamma[index[["1se", "gamma"]]],
    nzero_min = fit$df[index[["min", "lambda"]]],
    nzero_1se = fit$df[index[["1se", "lambda"]]],
    index = index)), class = "cv_blasso_relaxed")
}

# The held-out predictions of every fold, fitted[[f]] rows x q x L, in
# the rows they came from: an n x L matrix for one response, n x q x L for
# several.
prevalidated <- function(fitted, foldid, dims, L) {
  n <- dims[["n"]]
  q <- dims[["q"]]
  out <- array(NA_real_, c(n, q, L),
               dimnames = list(NULL, NULL, path_labels(L)))
  for (f in seq_along(fitted)) out[foldid == f, , ] <- fitted[[f]]
  if (q == 1L) {
    out <- matrix(out, n, L, dimnames = list(NULL, dimnames(out)[[3L]]))
  }
  out
}

# Fold k held out: the path on the other rows at the given penalties, and
# E_k, the weighted mean over the held-out rows of each row's error (its
# squared or absolute errors summed over the responses), at each penalty
# (order in the help page). A fold whose path ends early (at dfmax or pmax)
# counts its last fit for the penalties after it, as glmnet does. With
# gamma (relax = TRUE), also the fold's relaxed refits and, in `relaxed`,
# E_k of their blends at each penalty (rows) and gamma (columns).
fold_error <- function(k, problem, foldid, lambda, measure = "mse",
                       keep = FALSE, gamma = NULL, progress = NULL,
                       stop = NULL) {
  check_stop_flag(stop)
  train <- foldid != k
  w <- problem$obs_weights
  train_w <- NULL
  if (!is.null(w)) {
    train_w <- w[train]
    train_w <- (train_w * length(train_w)) / sum_left(train_w)
  }
  offset <- problem$offset
  train_x <- problem$x[train, , drop = FALSE]
  train_y <- problem$y[train, , drop = FALSE]
  train_offset <- if (!is.null(offset)) offset[train, , drop = FALSE]
  out <- run_engine(problem, lambda, x = train_x, y = train_y,
                    obs_weights = train_w, offset = train_offset, stop = stop)
  check_stop_flag(stop)
  if (length(out$lambda) == 0L) {
    stop(sprintf(paste(
      "`pmax` must allow a fit at the first penalty, lambda = %s, in every",
      "fold; in fold %d that fit would have more than %d variables non-zero"),
      format(lambda[1L], digits = 4), k, problem$pmax), call. = FALSE)
  }
  held <- !train
  newx <- problem$x[held, , drop = FALSE]
  y <- problem$y[held, , drop = FALSE]
  held_w <- if (!is.null(w)) w[held]
  held_offset <- if (!is.null(offset)) offset[held, , drop = FALSE]
  L <- length(lambda)
  predicted <- function(fits) {
    fitted <- held_out_fitted(newx, fits, problem$dims, L)
    if (!is.null(held_offset)) {
      for (i in seq_len(L)) fitted[, , i] <- fitted[, , i] + held_offset
    }
    fitted
  }
  fitted <- predicted(out)
  error <- held_out_error(y, fitted, measure, held_w)
  result <- list(error = error, converged = out$converged,
                 fitted = if (keep) fitted)
  if (!is.null(gamma)) {
    relaxed <- relaxed_fits(problem, out, x = train_x, y = train_y,
                            obs_weights = train_w, offset = train_offset,
                            stop = stop)
    check_stop_flag(stop)
    errors <- matrix(0, L, length(gamma))
    blends <- vector("list", length(gamma))
    for (g in seq_along(gamma)) {
      blended <- if (gamma[g] == 1) fitted else
        predicted(blend_run(out, relaxed, gamma[g]))
      errors[, g] <- held_out_error(y, blended, measure, held_w)
      if (keep) blends[[g]] <- blended
    }
    result$relaxed <- errors
    result$converged <- out$converged & relaxed$converged
    result$relaxed_fitted <- if (keep) blends
  }
  if (!is.null(progress)) progress()
  result
}

# The fits of an engine run (index, coef, start, a0) predicted for newx: a
# rows x q x L array, the penalties past the run's last fit taking that
# fit's. Every fit in one native call where newx is dense.
held_out_fitted <- function(newx, run, dims, L) {
  p <- dims[["p"]]
  q <- dims[["q"]]
  fitted_at <- length(run$start) - 1L
  fitted <- if (is_sparse_x(newx)) {
    each <- lapply(seq_len(fitted_at), function(at) {
      part <- seq_len(run$start[at + 1L] - run$start[at]) + run$start[at]
      predict_linear(newx, run$index[part], run$coef[part], run$a0[, at],
                     p, q)
    })
    array(unlist(each), c(nrow(newx), q, fitted_at))
  } else {
    predict_sparse(newx, as.integer(run$index), as.double(run$coef),
                   as.integer(run$start), as.double(run$a0), p, q)
  }
  fitted[, , pmin(seq_len(L), fitted_at), drop = FALSE]
}

# The blends gamma * lasso + (1 - gamma) * relaxed of every fit of a run,
# in the run's form (index, coef, start, a0).
blend_run <- function(out, relaxed, gamma) {
  q <- nrow(relaxed$a0)
  L <- length(out$start) - 1L
  part <- function(b, i) seq_len(b$start[i + 1L] - b$start[i]) + b$start[i]
  fits <- lapply(seq_len(L), function(i) {
    a <- part(out, i)
    r <- part(relaxed, i)
    blend_fit(list(index = out$index[a], value = out$coef[a],
                   a0 = matrix(out$a0, q)[, i]),
              list(index = relaxed$index[r], value = relaxed$value[r],
                   a0 = relaxed$a0[, i]), gamma)
  })
  list(index = unlist(lapply(fits, `[[`, "index")),
       coef = unlist(lapply(fits, `[[`, "value")),
       start = c(0L, cumsum(vapply(fits, function(f) length(f$index), 0L))),
       a0 = matrix(unlist(lapply(fits, `[[`, "a0")), q, L))
}

#' @rdname cv_blasso
#' @export
coef.cv_blasso <- function(object, s = c("lambda_1se", "lambda_min"),
                           gamma = c("gamma_1se", "gamma_min"), ...) {
  check_cv(object)
  at <- cv_point(object, s, gamma, !missing(gamma))
  stats::coef(object$fit, s = at$s, gamma = at$gamma, ...)
}

#' @rdname cv_blasso
#' @export
predict.cv_blasso <- function(object, newx, s = c("lambda_1se", "lambda_min"),
                              gamma = c("gamma_1se", "gamma_min"), ...) {
  check_cv(object)
  at <- cv_point(object, s, gamma, !missing(gamma))
  stats::predict(object$fit, newx, s = at$s, gamma = at$gamma, ...)
}

#' @rdname cv_blasso
#' @export
deviance.cv_blasso <- function(object, ...) {
  check_cv(object)
  stats::deviance(object$fit)
}

cv_choices <- c("lambda_1se", "lambda_min")
cv_glmnet_choices <- c("lambda.1se", "lambda.min")
gamma_choices <- c("gamma_1se", "gamma_min")
gamma_glmnet_choices <- c("gamma.1se", "gamma.min")

# A choice by our name or glmnet's, as ours; either default vector whole
# means its first entry.
choice_name <- function(v, arg, ours, theirs) {
  if (identical(v, ours) || identical(v, theirs)) v <- v[1L]
  v <- check_choice(v, arg, c(ours, theirs))
  ours[(match(v, c(ours, theirs)) - 1L) %% 2L + 1L]
}

# s for a cv_blasso result: a chosen penalty by our name or glmnet's, or
# numbers. NULL (the whole path, for a fit) has no meaning here.
cv_penalty <- function(object, s) {
  if (is.null(s)) {
    abort_arg("s", paste(
      "be \"lambda_1se\" or \"lambda_min\" (glmnet's \"lambda.1se\",",
      "\"lambda.min\"), the fields of the chosen penalties, or positive",
      "numbers, not NULL; use `fit` for the whole path"))
  }
  if (is.character(s) && !is.object(s)) {
    return(.subset2(object, choice_name(s, "s", cv_choices,
                                        cv_glmnet_choices)))
  }
  s
}

# The (s, gamma) that coef() and predict() of a cv_blasso result read, as
# glmnet's: with relaxed fits, a chosen s names the point of the grid
# chosen by that rule, gamma included unless gamma is given, and a gamma
# by name is the one of that rule; without them gamma is 1 unless given.
cv_point <- function(object, s, gamma, gamma_given) {
  relaxed <- .subset2(object, "relaxed")
  if (is.null(relaxed)) {
    if (gamma_given && is.character(gamma) && !is.object(gamma)) {
      abort_arg("gamma", paste(
        "be a number for a result of cv_blasso() without `relax = TRUE`,",
        "which chose no gamma"))
    }
    return(list(s = cv_penalty(object, s), gamma = if (gamma_given) gamma else 1))
  }
  if (is.null(s)) cv_penalty(object, s)
  if (is.character(s) && !is.object(s)) {
    rule <- choice_name(s, "s", cv_choices, cv_glmnet_choices)
    s <- .subset2(relaxed, rule)
    if (!gamma_given) gamma <- sub("lambda", "gamma", rule)
  }
  if (is.character(gamma) && !is.object(gamma)) {
    gamma <- .subset2(relaxed, choice_name(gamma, "gamma", gamma_choices,
                                           gamma_glmnet_choices))
  }
  list(s = s, gamma = gamma)
}

#' @rdname cv_blasso
#' @export
print.cv_blasso <- function(x, digits = max(3L, getOption("digits") - 3L),
                            ...) {
  check_cv(x)
  digits <- check_digits(digits)
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  relaxed <- x$relaxed
  cat(sprintf("Measure: %s, over %d folds%s\n\n", x$name, max(x$foldid),
              if (is.null(relaxed)) "" else
                sprintf(", on a %d x %d grid of (lambda, gamma) for the relaxed fits",
                        length(x$lambda), length(relaxed$gamma))))
  text <- function(v) penalty_text(v, digits)
  if (is.null(relaxed)) {
    i <- x$index
    table <- data.frame(Lambda = text(x$lambda[i]), Index = i,
                        Measure = text(x$cvm[i]), SE = text(x$cvsd[i]),
                        Nonzero = x$nzero[i], row.names = c("min", "1se"))
  } else {
    # glmnet's table for a relaxed fit: the chosen points of the grid.
    i <- relaxed$index
    at <- cbind(i[, "lambda"], i[, "gamma"])
    table <- data.frame(Gamma = text(relaxed$gamma[i[, "gamma"]]),
                        Index = i[, "gamma"],
                        Lambda = text(x$lambda[i[, "lambda"]]),
                        Index = i[, "lambda"], Measure = text(relaxed$cvm[at]),
                        SE = text(relaxed$cvsd[at]),
                        Nonzero = x$nzero[i[, "lambda"]],
                        row.names = c("min", "1se"), check.names = FALSE)
  }
  print(table)
  cat("\n", count_legend("Nonzero", x$fit$dims[["q"]]), "\n", sep = "")
  invisible(x)
}

#' @rdname cv_blasso
#' @export
plot.cv_blasso <- function(x, sign_lambda = 1, ...) {
  check_cv(x)
  args <- list(...)
  glmnet_name <- (names(args) %||% character(length(args))) == "sign.lambda"
  spelled <- take_spellings(args[glmnet_name],
                            "sign_lambda",
                            c(sign_lambda = !missing(sign_lambda)),
                            "plot.cv_blasso")
  if (length(spelled) > 0L) sign_lambda <- spelled$sign_lambda
  sign_lambda <- check_number(sign_lambda, attr(spelled, "as")[[1L]],
                              "1 or -1", function(v) v %in% c(1, -1))
  graphics_args <- args[!glmnet_name]
  at <- sign_lambda * log(x$lambda)
  xlab <- if (sign_lambda < 0) expression(-log(lambda)) else
    expression(log(lambda))
  relaxed <- x$relaxed
  curves <- if (is.null(relaxed)) x else relaxed
  # As in glmnet, graphical parameters given replace the defaults.
  plot_args <- list(at, x$cvm, ylim = range(curves$cvup, curves$cvlo),
                    xlab = xlab, ylab = x$name, type = "n")
  named <- nzchar(names(graphics_args) %||% character(length(graphics_args)))
  plot_args[names(graphics_args)[named]] <- graphics_args[named]
  do.call(graphics::plot, c(plot_args, graphics_args[!named]))
  if (is.null(relaxed)) {
    graphics::segments(at, x$cvlo, at, x$cvup, col = "grey60")
    graphics::points(at, x$cvm, pch = 20, col = "red")
  } else {
    # As glmnet draws a relaxed fit's curves: one line per gamma, in a
    # ramp of colours, over the band of one standard error of each.
    G <- length(relaxed$gamma)
    colours <- grDevices::hcl.colors(G, "viridis")
    for (g in seq_len(G)) {
      graphics::polygon(c(at, rev(at)),
                        c(relaxed$cvup[, g], rev(relaxed$cvlo[, g])),
                        col = grDevices::adjustcolor(colours[g], 0.12),
                        border = NA)
    }
    for (g in seq_len(G)) {
      graphics::lines(at, relaxed$cvm[, g], col = colours[g], lwd = 2)
    }
    graphics::legend("topleft", legend = format(relaxed$gamma),
                     col = colours, lwd = 2, title = expression(gamma),
                     bty = "n", cex = 0.8)
  }
  graphics::abline(v = sign_lambda * log(c(curves$lambda_min,
                                           curves$lambda_1se)), lty = 3)
  ticks <- unique(round(seq(1, length(at), length.out = 8L)))
  graphics::axis(3, at = at[ticks], labels = x$nzero[ticks], tcl = NA)
  invisible(x)
}
