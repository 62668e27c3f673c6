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
#' The error of observation \eqn{i} at one penalty is the squared error
#' summed over the responses, \eqn{e_i = \sum_m (y_{im} - \hat
#' y_{im})^2}{e_i = sum_m (y_im - yhat_im)^2}, \eqn{m} increasing (glmnet's
#' convention for several responses). With \eqn{n_f} observations in fold
#' \eqn{f} of \eqn{K}, every sum left to right from 0, one rounding per
#' operation:
#' \itemize{
#'   \item \eqn{E_f = (\sum_{i \in f} e_i) / n_f}{E_f = (sum_{i in f} e_i) /
#'     n_f}, \eqn{i} increasing;
#'   \item \code{cvm} \eqn{= (\sum_f n_f E_f) / n}{= (sum_f n_f E_f) / n},
#'     \eqn{f = 1, \ldots, K};
#'   \item \code{cvsd} \eqn{= \sqrt{((\sum_f ((E_f - \mathrm{cvm})^2) n_f) /
#'     n) / (K - 1)}}{= sqrt(((sum_f ((E_f - cvm)^2) n_f) / n) / (K - 1))};
#'   \item \code{cvup} \eqn{=} \code{cvm + cvsd}, \code{cvlo} \eqn{=}
#'     \code{cvm - cvsd}.
#' }
#' So the curve has the same bits on every machine, and whatever runs the
#' folds.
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
#' reported as one step (after the steps of the full path); wrap the call
#' in \code{progressr::with_progress()} to see them.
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
#' @param x,y The data, as for \code{\link{blasso_path}()}.
#' @param ... Further arguments for \code{\link{blasso_path}()}, such as
#'   \code{omega}, \code{lambda} or \code{penalty_factor}; they apply to the
#'   full fit and to every fold.
#' @param nfolds Number of folds, from 3 to the number of observations;
#'   ignored when \code{foldid} is given.
#' @param foldid \code{NULL} to draw the folds, or a vector giving each
#'   observation's fold by a label: whole numbers, at least 3 distinct. The
#'   \eqn{K} distinct labels are the folds, numbered \eqn{1, \ldots, K} in
#'   increasing order of label (so \code{c(10, 20, 30)} are folds 1, 2 and
#'   3), and the result's \code{foldid} holds those numbers.
#' @param object A \code{"cv_blasso"} result.
#' @param s The penalty to report: \code{"lambda_1se"}, \code{"lambda_min"}
#'   or numbers, as for \code{\link[=coef.blasso_path]{coef}()}.
#' @param newx New observations, as for
#'   \code{\link[=predict.blasso_path]{predict}()}.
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
#'     \item{\code{name}}{What the error measures.}
#'     \item{\code{fit}}{The \code{"blasso_path"} fit to all the data.}
#'     \item{\code{foldid}}{The fold of each observation, from 1 to
#'       \eqn{K}.}
#'     \item{\code{call}}{The call.}
#'   }
#'   \code{coef()} and \code{predict()} read \code{fit} at \code{s};
#'   \code{plot()} draws the curve with error bars, the two chosen
#'   penalties dotted and the number of non-zero variables on the top axis.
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
#' @seealso \code{\link{blasso_path}()} for the arguments of the fits.
#' @export
cv_blasso <- function(x, y, ..., nfolds = 10, foldid = NULL) {
  if (missing(x)) abort_missing("x")
  if (missing(y)) abort_missing("y")
  # The folds are checked, or drawn, before anything is fitted.
  n <- nrow(as_number_matrix(x, "x"))
  foldid <- if (is.null(foldid)) {
    nfolds <- check_count(nfolds, "nfolds", 3, n,
                          sprintf("%d, the number of rows of `x`", n))
    sample(rep(seq_len(nfolds), length.out = n))
  } else {
    check_foldid(foldid, n)
  }
  folds <- max(foldid)
  fit <- blasso_path(x, y, ...)
  fit$call <- match.call()
  fit$call[[1L]] <- quote(blasso_path)
  fit$call$nfolds <- fit$call$foldid <- NULL
  problem <- fit$problem

  progress <- path_progressor(folds)
  # Folds running elsewhere do not hear this call's interrupt or time
  # limit: they watch a flag that it raises if it leaves before they end.
  flag <- new_stop_flag()
  finished <- FALSE
  on.exit(if (!finished) raise_stop_flag(flag), add = TRUE)
  runs <- map_folds(seq_len(folds), fold_error, problem = problem,
                    foldid = foldid, lambda = fit$lambda,
                    progress = progress, stop = flag)
  finished <- TRUE
  bad <- vapply(runs, function(r) sum(!r$converged), integer(1))
  if (any(bad > 0L)) {
    warning(sprintf(paste(
      "%d penalties, in %d of %d folds, did not reach `thresh` = %s within",
      "`maxit` = %s passes"),
      sum(bad), sum(bad > 0L), folds, format(problem$thresh),
      format(problem$maxit)), call. = FALSE)
  }

  sizes <- as.double(tabulate(foldid, folds))
  errors <- lapply(runs, `[[`, "error")
  total <- double(length(fit$lambda))
  for (f in seq_len(folds)) total <- total + sizes[f] * errors[[f]]
  cvm <- total / n
  spread <- double(length(fit$lambda))
  for (f in seq_len(folds)) {
    d <- errors[[f]] - cvm
    spread <- spread + (d * d) * sizes[f]
  }
  cvsd <- sqrt((spread / n) / (folds - 1))

  # glmnet's choice: the largest penalty at the smallest mean error, then
  # the largest whose mean error is within one standard error of it.
  best <- match(max(fit$lambda[cvm <= min(cvm)]), fit$lambda)
  within <- match(max(fit$lambda[cvm <= cvm[best] + cvsd[best]]), fit$lambda)
  structure(list(
    lambda = fit$lambda, cvm = cvm, cvsd = cvsd, cvup = cvm + cvsd,
    cvlo = cvm - cvsd, nzero = fit$df, name = "Mean squared error",
    lambda_min = fit$lambda[best], lambda_1se = fit$lambda[within],
    index = c(min = best, `1se` = within), fit = fit, foldid = foldid,
    call = match.call()
  ), class = "cv_blasso")
}

# foldid as labels: whole numbers, any, recoded to 1..K in increasing
# order, so that the cost follows n and not the size of the labels.
check_foldid <- function(foldid, n) {
  if (!is_plain_numbers(foldid) || !is.null(attr(foldid, "dim")) ||
      length(foldid) != n) {
    abort_arg("foldid", sprintf(
      "be NULL or a numeric vector with one fold per row of `x` (%d), not %s",
      n, describe(foldid)))
  }
  ok <- is.finite(foldid) & foldid == trunc(foldid)
  if (!all(ok)) {
    at <- which(!ok)[1L]
    abort_arg("foldid", sprintf("hold whole numbers; foldid[%d] is %s",
                                at, value_text(foldid[at])))
  }
  labels <- sort(unique(as.vector(foldid)))
  if (length(labels) < 3L) {
    abort_arg("foldid", sprintf("give at least 3 folds, not %d",
                                length(labels)))
  }
  match(foldid, labels)
}

# lapply, or future_lapply when future.apply is installed, so that the
# user's plan decides where the folds run. Nothing random runs in a fold.
map_folds <- function(folds, fun, ...) {
  if (requireNamespace("future.apply", quietly = TRUE)) {
    return(future.apply::future_lapply(folds, fun, ..., future.seed = FALSE))
  }
  lapply(folds, fun, ...)
}

# Fold k held out: the path on the other rows at the given penalties, and
# E_k, the mean over the held-out rows of the squared error summed over the
# responses, at each penalty (order in the help page).
fold_error <- function(k, problem, foldid, lambda, progress, stop = NULL) {
  check_stop_flag(stop)
  out <- run_engine(problem, lambda, x = problem$x[foldid != k, , drop = FALSE],
                    y = problem$y[foldid != k, , drop = FALSE], stop = stop)
  check_stop_flag(stop)
  held <- foldid == k
  newx <- problem$x[held, , drop = FALSE]
  y <- problem$y[held, , drop = FALSE]
  p <- problem$dims[["p"]]
  q <- problem$dims[["q"]]
  error <- vapply(seq_along(lambda), function(i) {
    run <- seq_len(out$start[i + 1L] - out$start[i]) + out$start[i]
    fitted <- predict_linear(newx, out$index[run], out$coef[run],
                             out$a0[, i], p, q)
    e <- double(nrow(y))
    for (m in seq_len(q)) {
      d <- y[, m] - fitted[, m]
      e <- e + d * d
    }
    sum_left(e) / nrow(y)
  }, double(1))
  if (!is.null(progress)) progress()
  list(error = error, converged = out$converged)
}

#' @rdname cv_blasso
#' @export
coef.cv_blasso <- function(object, s = c("lambda_1se", "lambda_min"), ...) {
  stats::coef(object$fit, s = cv_penalty(object, s))
}

#' @rdname cv_blasso
#' @export
predict.cv_blasso <- function(object, newx, s = c("lambda_1se", "lambda_min"),
                              ...) {
  stats::predict(object$fit, newx, s = cv_penalty(object, s), ...)
}

cv_penalty <- function(object, s) {
  if (is.character(s)) {
    s <- check_choice(s, "s", c("lambda_1se", "lambda_min"))
    return(object[[s]])
  }
  s
}

#' @rdname cv_blasso
#' @export
print.cv_blasso <- function(x, digits = max(3L, getOption("digits") - 3L),
                            ...) {
  digits <- check_digits(digits)
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("Measure: %s, over %d folds\n\n", x$name, max(x$foldid)))
  i <- x$index
  print(data.frame(Lambda = signif(x$lambda[i], digits), Index = i,
                   Measure = signif(x$cvm[i], digits),
                   SE = signif(x$cvsd[i], digits), Nonzero = x$nzero[i],
                   row.names = c("min", "1se")))
  invisible(x)
}

#' @rdname cv_blasso
#' @export
plot.cv_blasso <- function(x, ...) {
  at <- log(x$lambda)
  graphics::plot(at, x$cvm, ylim = range(x$cvup, x$cvlo),
                 xlab = expression(log(lambda)), ylab = x$name, type = "n",
                 ...)
  graphics::segments(at, x$cvlo, at, x$cvup, col = "grey60")
  graphics::points(at, x$cvm, pch = 20, col = "red")
  graphics::abline(v = log(c(x$lambda_min, x$lambda_1se)), lty = 3)
  ticks <- unique(round(seq(1, length(at), length.out = 8L)))
  graphics::axis(3, at = at[ticks], labels = x$nzero[ticks], tcl = NA)
  invisible(x)
}
