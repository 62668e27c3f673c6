#' Coefficients, predictions and plots of a penalty path
#'
#' Read a \code{\link{blasso_path}()} fit the way glmnet's fits are read.
#' The coefficients come back on the original scale, the intercept first.
#'
#' A penalty \code{s} that is on the path (equal to one of
#' \code{object$lambda}) is read from the fit. Any other \code{s} is fitted
#' anew, exactly, from the data kept in the object, warm-started from the
#' fit at the nearest larger \eqn{\lambda} on the path (from zeros above
#' the path): there is no interpolation between penalties, so the result is
#' the exact fit at \code{s} whatever the path around it.
#'
#' @param object,x A \code{"blasso_path"} fit.
#' @param s Penalties at which to report the fit: \code{NULL} for all of
#'   the path, or positive finite numbers.
#' @param newx Numeric matrix (or data.frame of numeric columns) of new
#'   observations, one column per column of the \code{x} the path was
#'   fitted on, finite.
#' @param type \code{"response"} for fitted values (\code{"link"}, glmnet's
#'   default, is the same for this Gaussian model), \code{"coefficients"}
#'   for what \code{coef()} gives, \code{"nonzero"} for the variables with a
#'   non-zero coefficient.
#' @param exact \code{TRUE} or \code{FALSE}, accepted as glmnet's: either
#'   way a penalty off the path is refitted exactly (see "Coming from
#'   glmnet" in \code{\link{blasso_path}()}).
#' @param newoffset For a fit with an \code{offset}, required as in glmnet:
#'   the offsets of \code{newx}'s rows, one value per row for one response
#'   or a matrix with a column per response. It is added to each fitted
#'   value, last.
#' @param response The response whose paths to draw, by number or name.
#' @param xvar What the horizontal axis shows: \code{"lambda"},
#'   \eqn{\log \lambda}{log(lambda)}; \code{"norm"}, the L1 norm of the
#'   response's coefficients; or \code{"dev"}, the fraction of deviance
#'   explained, \code{dev.ratio}.
#' @param label Whether to name the variables beside their paths.
#' @param digits Significant digits of the penalties printed.
#' @param ... Further graphical parameters for \code{plot()}; unused
#'   otherwise (glmnet's data arguments for an exact refit, such as
#'   \code{x} and \code{y}, are not needed: the fit keeps its data).
#'
#' @return \code{coef()}: for one response, a \eqn{(p + 1) \times
#'   S}{(p + 1) x S} numeric matrix, one column per penalty (\code{s1},
#'   \code{s2}, ...); for several, a list of such matrices, one per
#'   response, as glmnet gives for \code{family = "mgaussian"}. The matrices
#'   are dense base R matrices; the object itself stores only the non-zero
#'   coefficients.
#'
#'   \code{predict()}: with \code{type = "response"}, an \eqn{n \times S}{n x
#'   S} matrix for one response and an \eqn{n \times q \times S}{n x q x S}
#'   array for several; with \code{type = "nonzero"}, a list with, for each
#'   penalty, the indices of the variables that have a non-zero coefficient
#'   for some response.
#'
#'   \code{deviance()}: per penalty, glmnet's deviance \code{(1 - dev.ratio)
#'   * nulldev}, the residual sum of squares (weighted, as \code{nulldev}
#'   is).
#'
#'   \code{plot()} draws one line per variable and returns \code{x}
#'   invisibly. The top axis gives the number of non-zero coefficients of
#'   the response.
#'
#'   Each method first checks the fit (see \code{\link{blasso_path}()}'s
#'   value).
#'
#' @section Prediction:
#' A fitted value is \eqn{a_k + s_{ik}}{a_k + s_ik}, where \eqn{s_{ik}}{s_ik}
#' starts at 0 and adds \eqn{x_{ij} \beta_{jk}}{x_ij * beta_jk} over the
#' non-zero \eqn{\beta_{jk}}{beta_jk}, \eqn{j} increasing, one rounding per
#' operation: the same bits on every machine.
#'
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(100 * 6), 100, 6)
#' y <- x[, 1] - x[, 2] + rnorm(100)
#' fit <- blasso_path(x, y)
#' coef(fit, s = fit$lambda[10])
#' predict(fit, x[1:3, ], s = c(0.2, 0.05))
#' predict(fit, s = 0.2, type = "nonzero")
#' plot(fit, xvar = "norm", label = TRUE)
#' plot(fit, xvar = "dev")
#' deviance(fit)[1:5]
#' @name blasso_path-methods
NULL

#' @rdname blasso_path-methods
#' @export
coef.blasso_path <- function(object, s = NULL, exact = TRUE, ...) {
  check_fit(object)
  check_flag(exact, "exact")
  path_coef(object, s)
}

# Per response, the (p + 1) x length(fits) coefficients, intercept first,
# of fits holding a0 and the non-zero (index, value) of B.
coef_columns <- function(fits, p, q, variables,
                         labels = paste0("s", seq_along(fits))) {
  rows <- c("(Intercept)", variables)
  lapply(seq_len(q), function(k) {
    m <- matrix(0, p + 1L, length(fits), dimnames = list(rows, labels))
    for (t in seq_along(fits)) {
      f <- fits[[t]]
      mine <- (f$index - 1L) %/% p + 1L == k
      m[1L, t] <- f$a0[k]
      m[(f$index[mine] - 1L) %% p + 2L, t] <- f$value[mine]
    }
    m
  })
}

path_coef <- function(object, s) {
  q <- object$dims[["q"]]
  out <- coef_columns(fits_at(object, s), object$dims[["p"]], q,
                      object$names$variables)
  if (q == 1L) return(out[[1L]])
  stats::setNames(out, object$names$responses)
}

#' @rdname blasso_path-methods
#' @export
predict.blasso_path <- function(object, newx, s = NULL,
                                type = c("response", "link", "coefficients",
                                         "nonzero"),
                                exact = TRUE, newoffset, ...) {
  type <- check_choice(type, "type", c("response", "link", "coefficients",
                                       "nonzero"))
  check_fit(object)
  check_flag(exact, "exact")
  if (type == "coefficients") return(path_coef(object, s))
  p <- object$dims[["p"]]
  q <- object$dims[["q"]]
  if (type == "nonzero") {
    fits <- fits_at(object, s)
    out <- lapply(fits, function(f) sort(unique((f$index - 1L) %% p + 1L)))
    return(stats::setNames(out, paste0("s", seq_along(fits))))
  }
  if (missing(newx)) abort_missing("newx")
  newx <- check_newx(as_predictors(newx, "newx"), p)
  n <- nrow(newx)
  offset <- NULL
  if (!is.null(object$problem$offset)) {
    if (missing(newoffset)) {
      abort_arg("newoffset", "be given: this fit has an offset, so its predictions need one")
    }
    offset <- check_new_offset(newoffset, n, q)
  }
  fits <- fits_at(object, s)
  out <- array(0, c(n, q, length(fits)),
               dimnames = list(rownames(newx), object$names$responses,
                               paste0("s", seq_along(fits))))
  for (t in seq_along(fits)) {
    f <- fits[[t]]
    fitted <- predict_linear(bare(newx), f$index, f$value, f$a0, p, q)
    out[, , t] <- if (is.null(offset)) fitted else fitted + offset
  }
  if (q == 1L) {
    out <- matrix(out, n, length(fits), dimnames = dimnames(out)[c(1L, 3L)])
  }
  out
}

# newoffset as the fit's offset is given: n values for one response, an
# n x q matrix for any.
check_new_offset <- function(newoffset, n, q) {
  d <- attr(newoffset, "dim", exact = TRUE)
  shaped <- is_plain_numbers(newoffset) &&
    (length(d) == 2L && d[1L] == n && d[2L] == q ||
       q == 1L && is.null(d) && length(newoffset) == n)
  if (!shaped) {
    abort_arg("newoffset", sprintf(
      "have a row per row of `newx` and a column per response (%d x %d), not %s",
      n, q, describe(newoffset)))
  }
  check_finite(newoffset, "newoffset")
  matrix(as.double(newoffset), n, q)
}

# The fits at the penalties s, each a list of index, value (original
# scale), scaled (solver scale) and a0.
fits_at <- function(object, s) {
  if (is.null(s)) return(lapply(seq_along(object$lambda), stored_fit,
                                object = object))
  s <- check_s(s)
  lapply(s, function(v) {
    i <- match(v, object$lambda)
    if (is.na(i)) refit_at(object, v) else stored_fit(object, i)
  })
}

check_s <- function(s) {
  if (is.character(s) && !is.object(s)) {
    abort_arg("s", sprintf(paste(
      "be NULL or positive numbers for a path; \"%s\" names a penalty that",
      "cv_blasso() chooses"), s[1L]))
  }
  check_penalties(s, "s")
}

stored_fit <- function(object, i) {
  b <- object$sparse
  run <- seq_len(b$start[i + 1L] - b$start[i]) + b$start[i]
  list(index = b$index[run], value = b$value[run], scaled = b$scaled[run],
       a0 = matrix(object$a0, object$dims[["q"]])[, i])
}

# The exact fit at a penalty off the path, started from the fit at the
# nearest larger penalty on it. The data the engine reads are checked
# first, since only a refit reads them.
refit_at <- function(object, s) {
  check_fit_data(object)
  larger <- which(object$lambda > s)
  start <- NULL
  if (length(larger) > 0L) {
    from <- stored_fit(object, max(larger))
    start <- matrix(0, object$dims[["p"]], object$dims[["q"]])
    start[from$index] <- from$scaled
  }
  out <- run_engine(object$problem, s, start = start)
  warn_unconverged(out, object$problem, " refitted at `s`")
  list(index = out$index, value = out$coef, scaled = out$value,
       a0 = out$a0[, 1L])
}

#' @rdname blasso_path-methods
#' @export
deviance.blasso_path <- function(object, ...) {
  check_fit(object)
  (1 - object$dev.ratio) * object$nulldev
}

#' @rdname blasso_path-methods
#' @export
print.blasso_path <- function(x, digits = max(3L, getOption("digits") - 3L),
                              ...) {
  digits <- check_digits(digits)
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  q <- x$dims[["q"]]
  cat(sprintf("%d penalties; %d variables, %d response%s%s\n\n",
              length(x$lambda), x$dims[["p"]], q, if (q == 1L) "" else "s",
              if (is.null(x$problem$omega)) "" else
                ", coupled through `omega`"))
  print(data.frame(Df = x$df, `%Dev` = round(100 * x$dev.ratio, 2),
                   Lambda = signif(x$lambda, digits), check.names = FALSE))
  cat(sprintf("\nLargest certified distance from the optimum: %s of the null objective\n",
              format(max(x$gap) / x$nullobj, digits = 2)))
  late <- sum(!x$converged)
  if (late > 0L) {
    cat(sprintf("%d penalties did not reach `thresh` within `maxit` passes\n",
                late))
  }
  invisible(x)
}

#' @rdname blasso_path-methods
#' @export
plot.blasso_path <- function(x, response = 1,
                             xvar = c("lambda", "norm", "dev"),
                             label = FALSE, ...) {
  xvar <- check_choice(xvar, "xvar", c("lambda", "norm", "dev"))
  label <- check_flag(label, "label")
  check_fit(x)
  k <- check_response_choice(response, x$names$responses)
  beta <- path_coef(x, NULL)
  if (is.list(beta)) beta <- beta[[k]]
  beta <- beta[-1L, , drop = FALSE]
  df <- colSums(beta != 0)  # counts, exact
  if (xvar == "lambda") {
    at <- log(x$lambda)
    xlab <- expression(log(lambda))
  } else if (xvar == "norm") {
    at <- sum_rows(abs(beta))
    xlab <- "L1 norm"
  } else {
    at <- x$dev.ratio
    xlab <- "Fraction of deviance explained"
  }
  shown <- which(apply(beta != 0, 1L, any))
  lines <- t(beta[shown, , drop = FALSE])
  if (length(shown) == 0L) lines <- matrix(0, length(at), 1L)
  # Labels go beside the end of the path with the most variables, in room
  # made for them there.
  labelled <- label && length(shown) > 0L
  end <- if (xvar == "lambda") which.min(at) else which.max(at)
  xlim <- range(at)
  if (labelled) {
    # The widest label as a fraction of the plot's width, plus a margin.
    wide <- max(graphics::strwidth(rownames(beta)[shown], units = "inches",
                                   cex = 0.7)) + 0.1
    share <- min(wide / graphics::par("pin")[1L], 0.5)
    room <- diff(xlim) * share / (1 - share)
    xlim <- if (xvar == "lambda") xlim - c(room, 0) else xlim + c(0, room)
  }
  graphics::matplot(at, lines, type = "l", lty = 1, xlab = xlab,
                    ylab = "Coefficients", xlim = xlim, ...)
  graphics::abline(h = 0, col = "grey70", lty = 3)
  ticks <- unique(round(seq(1, length(at), length.out = 6L)))
  graphics::axis(3, at = at[ticks], labels = df[ticks], tcl = NA)
  if (labelled) {
    cex <- 0.7
    heights <- spread_out(lines[end, ], graphics::strheight("M", cex = cex))
    graphics::text(at[end], heights, rownames(beta)[shown], cex = cex,
                   pos = if (xvar == "lambda") 2 else 4)
  }
  invisible(x)
}

# Heights y moved apart, as little as possible, so that labels of height
# gap do not overlap: pushed up in order, then the block re-centred.
spread_out <- function(y, gap) {
  o <- order(y)
  z <- y[o]
  for (i in seq_along(z)[-1L]) z[i] <- max(z[i], z[i - 1L] + gap)
  z <- z - (max(z) - max(y[o])) / 2
  y[o] <- z
  y
}

check_response_choice <- function(response, responses) {
  q <- length(responses)
  if (is.character(response) && !is.object(response) &&
      length(response) == 1L && response %in% responses) {
    return(match(response, responses))
  }
  check_count(response, "response", 1, q,
              sprintf("%d, or a name of a column of `y`", q))
}
