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
#' @param newoffset For a fit with an \code{offset}, required as in glmnet:
#'   the offsets of \code{newx}'s rows, one value per row for one response
#'   or a matrix with a column per response. It is added to each fitted
#'   value, last.
#' @param gamma For a fit made with \code{relax = TRUE}, the blend of the
#'   lasso fit and its relaxed refit to report, one number from 0 to 1:
#'   \code{gamma * lasso + (1 - gamma) * relaxed}, so 1 (the default) is the
#'   lasso and 0 the relaxed refit (see "The relaxed lasso" in
#'   \code{\link{blasso_path}()}). Any other fit takes only 1.
#' @param response The response whose paths to draw, by number or name.
#' @param xvar What the horizontal axis shows: \code{"norm"} (the default,
#'   as in glmnet), the L1 norm of the response's coefficients;
#'   \code{"lambda"}, \eqn{\log \lambda}{log(lambda)}; or \code{"dev"},
#'   the fraction of deviance explained, \code{dev.ratio} (for a blend,
#'   glmnet's \code{gamma * dev.ratio + (1 - gamma) * relaxed$dev.ratio}).
#' @param label Whether to name the variables at the ends of their paths,
#'   each label level with the end of its own line.
#' @param digits Significant digits of the penalties printed.
#' @param ... Further graphical parameters for \code{plot()}; unused
#'   otherwise. glmnet's \code{exact} (\code{TRUE} or \code{FALSE}) and
#'   its data arguments for an exact refit, such as \code{x} and \code{y},
#'   are accepted here and not needed: a penalty off the path is always
#'   refitted exactly from the data the fit keeps (see "Coming from glmnet"
#'   in \code{\link{blasso_path}()}).
#'
#' @return \code{coef()}: for one response, a \eqn{(p + 1) \times
#'   S}{(p + 1) x S} sparse matrix of Matrix's class \code{"dgCMatrix"}, as
#'   glmnet's \code{coef()} gives: rows \code{"(Intercept)"} and the
#'   variables' names, one column per penalty, named as glmnet names them
#'   (\code{s0}, \code{s1}, ... for the whole path, \code{s = NULL};
#'   \code{s1}, \code{s2}, ... for the penalties of \code{s}), with only
#'   the non-zero entries stored (an intercept of 0 included), so that
#'   \code{coef(fit)@i} and \code{summary(coef(fit))} read as glmnet's do.
#'   For several responses, a list of such matrices, one per response, as
#'   glmnet gives for \code{family = "mgaussian"}. Without the Matrix
#'   package installed, the same numbers come as dense base R matrices of
#'   the same shape and names, with a message once a session.
#'   (\code{summary()} of the sparse matrix is Matrix's own, the table of
#'   its entries, also when Matrix is loaded but not attached.)
#'
#'   \code{predict()}: with \code{type = "response"}, an \eqn{n \times S}{n x
#'   S} matrix for one response and an \eqn{n \times q \times S}{n x q x S}
#'   array for several, the columns named as \code{coef()}'s; with
#'   \code{type = "nonzero"}, a list with, for each penalty, the indices of
#'   the variables that have a non-zero coefficient for some response.
#'
#'   \code{deviance()}: per penalty, glmnet's deviance \code{(1 - dev.ratio)
#'   * nulldev}, the residual sum of squares (weighted, as \code{nulldev}
#'   is).
#'
#'   \code{print()} lists each penalty with \code{Df} (the variables with a
#'   non-zero coefficient, for any response), \code{\%Dev} (the percentage
#'   of the null deviance explained), for a relaxed fit \code{\%Dev R} (the
#'   same for its refits), and \code{Lambda}, each penalty to \code{digits}
#'   significant digits on its own.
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
#' plot(fit, label = TRUE)
#' plot(fit, xvar = "dev")
#' deviance(fit)[1:5]
#'
#' # The relaxed lasso: the lasso blended with its unpenalised refit
#' relaxed <- blasso_path(x, y, relax = TRUE)
#' coef(relaxed, s = relaxed$lambda[10], gamma = 0.5)
#' @name blasso_path-methods
NULL

#' @rdname blasso_path-methods
#' @export
coef.blasso_path <- function(object, s = NULL, gamma = 1, ...) {
  check_fit(object)
  check_glmnet_exact(...)
  gamma <- check_fit_gamma(object, gamma)
  path_coef(object, s, gamma)
}

# glmnet's exact, from a method's `...`: a penalty off the path is always
# refitted exactly here, which is glmnet's exact = TRUE, so the argument
# has nothing to choose. It is accepted, TRUE or FALSE, so that glmnet code
# runs as written; anything else is refused as glmnet would.
check_glmnet_exact <- function(...) {
  if ("exact" %in% ...names()) check_flag(list(...)[["exact"]], "exact")
  invisible()
}

# Per response, the (p + 1) x length(fits) coefficients, intercept first,
# of fits holding a0 and the non-zero (index, value) of B: dense matrices.
coef_columns <- function(fits, p, q, variables, labels = chosen_labels(length(fits))) {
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

# The same as sparse "dgCMatrix" matrices, as glmnet's coef() gives them:
# only the non-zero entries, an intercept of 0 included, are stored.
coef_sparse <- function(fits, p, q, variables, labels) {
  rows <- c("(Intercept)", variables)
  lapply(seq_len(q), function(k) {
    i <- x <- vector("list", length(fits))
    for (t in seq_along(fits)) {
      f <- fits[[t]]
      mine <- (f$index - 1L) %/% p + 1L == k & f$value != 0
      a <- f$a0[k]
      i[[t]] <- c(if (a != 0) 0L, (f$index[mine] - 1L) %% p + 1L)
      x[[t]] <- c(if (a != 0) a, f$value[mine])
    }
    # The slots are set on an empty matrix, as beta_matrices() sets them:
    # each column's rows increase by construction.
    m <- methods::new("dgCMatrix")
    m@Dim <- c(p + 1L, length(fits))
    m@Dimnames <- list(rows, labels)
    m@i <- as.integer(unlist(i))
    m@p <- c(0L, cumsum(lengths(i)))
    m@x <- as.double(unlist(x))
    m
  })
}

# summary() of a coef() matrix, as glmnet users read it: Matrix's own
# summary, the table of its non-zero entries. Matrix provides it as an S4
# method that base's summary() reaches only while Matrix is attached
# (glmnet attaches it); this passes it on whenever Matrix is loaded.
#' @rawNamespace S3method(summary, dgCMatrix)
summary.dgCMatrix <- function(object, ...) {
  Matrix::summary(object, ...)
}

# Whether this session has been told that coef() is dense without Matrix.
dense_coef_told <- new.env(parent = emptyenv())

# coef() of the fits at s: for each response a sparse (p + 1) x S matrix,
# or a dense one, with a message once a session, when Matrix is not
# installed; one matrix for one response, a list of them for several.
path_coef <- function(object, s, gamma = 1, has_matrix = matrix_installed()) {
  q <- object$dims[["q"]]
  fits <- fits_at(object, s, gamma)
  labels <- if (is.null(s)) path_labels(length(fits)) else
    chosen_labels(length(fits))
  args <- list(fits, object$dims[["p"]], q, object$names$variables, labels)
  if (has_matrix) {
    out <- do.call(coef_sparse, args)
  } else {
    if (is.null(dense_coef_told$done)) {
      dense_coef_told$done <- TRUE
      message("coef() gives dense matrices: the Matrix package, for ",
              "glmnet's sparse ones, is not installed")
    }
    out <- do.call(coef_columns, args)
  }
  if (q == 1L) return(out[[1L]])
  stats::setNames(out, object$names$responses)
}

#' @rdname blasso_path-methods
#' @export
predict.blasso_path <- function(object, newx, s = NULL,
                                type = c("response", "link", "coefficients",
                                         "nonzero"),
                                newoffset, gamma = 1, ...) {
  type <- check_choice(type, "type", c("response", "link", "coefficients",
                                       "nonzero"))
  check_fit(object)
  check_glmnet_exact(...)
  gamma <- check_fit_gamma(object, gamma)
  if (type == "coefficients") return(path_coef(object, s, gamma))
  p <- object$dims[["p"]]
  q <- object$dims[["q"]]
  labels <- function(S) if (is.null(s)) path_labels(S) else chosen_labels(S)
  if (type == "nonzero") {
    fits <- fits_at(object, s, gamma)
    out <- lapply(fits, function(f) sort(unique((f$index - 1L) %% p + 1L)))
    return(stats::setNames(out, labels(length(fits))))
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
  fits <- fits_at(object, s, gamma)
  out <- array(0, c(n, q, length(fits)),
               dimnames = list(rownames(newx), object$names$responses,
                               labels(length(fits))))
  for (t in seq_along(fits)) {
    f <- fits[[t]]
    fitted <- predict_linear(without_dimnames(newx), f$index, f$value,
                             f$a0, p, q)
    out[, , t] <- if (is.null(offset)) fitted else fitted + offset
  }
  if (q == 1L) {
    out <- matrix(out, n, length(fits), dimnames = dimnames(out)[c(1L, 3L)])
  }
  out
}

# gamma for a fit's methods: 1, the lasso, for any fit; from 0 to 1 for a
# fit with relaxed refits.
check_fit_gamma <- function(object, gamma) {
  gamma <- check_gamma(gamma)
  if (gamma != 1 && is.null(.subset2(object, "relaxed"))) {
    abort_arg("gamma", paste(
      "be 1 for a fit made without `relax = TRUE`, which has no relaxed",
      "refits to blend; fit it with `relax = TRUE`"))
  }
  gamma
}

# newoffset as the fit's offset is given: n values for one response, an
# n x q matrix for any.
check_new_offset <- function(newoffset, n, q) {
  what <- sprintf(
    "a row per row of `newx` and a column per response (%d x %d)", n, q)
  newoffset <- as_plain_shape(newoffset, "newoffset",
                              sprintf("a matrix of %s", what))
  d <- attr(newoffset, "dim", exact = TRUE)
  shaped <- is_plain_numbers(newoffset) &&
    (length(d) == 2L && d[1L] == n && d[2L] == q ||
       q == 1L && is.null(d) && length(newoffset) == n)
  if (!shaped) {
    abort_arg("newoffset", sprintf("have %s, not %s", what,
                                   describe(newoffset)))
  }
  check_finite(newoffset, "newoffset")
  matrix(as.double(newoffset), n, q)
}

# The fits at the penalties s, each a list of index, value (original
# scale), scaled (solver scale) and a0; with gamma below 1, the blends of
# the lasso's fits and the relaxed ones (no scaled values).
fits_at <- function(object, s, gamma = 1) {
  if (is.null(s)) {
    return(lapply(seq_along(object$lambda), function(i) {
      lasso <- stored_fit(object, i)
      if (gamma == 1) lasso else
        blend_fit(lasso, stored_relaxed(object, i), gamma)
    }))
  }
  s <- check_s(s)
  lapply(s, function(v) {
    i <- match(v, object$lambda)
    if (!is.na(i)) {
      lasso <- stored_fit(object, i)
      if (gamma == 1) return(lasso)
      return(blend_fit(lasso, stored_relaxed(object, i), gamma))
    }
    lasso <- refit_at(object, v)
    if (gamma == 1) lasso else
      blend_fit(lasso, relaxed_at(object, v, lasso), gamma)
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
  if (length(out$lambda) == 0L) {
    abort_arg("s", sprintf(paste(
      "be a penalty where the fit has at most `pmax` = %d variables",
      "non-zero, as along the path; at %s it has more"),
      object$problem$pmax, format(s, digits = 4)))
  }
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
  check_fit(x)
  digits <- check_digits(digits)
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  q <- x$dims[["q"]]
  relaxed <- x$relaxed
  cat(sprintf("%d penalties; %d variables, %d response%s%s%s\n\n",
              length(x$lambda), x$dims[["p"]], q, if (q == 1L) "" else "s",
              if (is.null(x$problem$omega)) "" else
                ", coupled through `omega`",
              if (is.null(relaxed)) "" else ", with relaxed refits"))
  table <- data.frame(Df = x$df, `%Dev` = round(100 * x$dev.ratio, 2),
                      check.names = FALSE)
  if (!is.null(relaxed)) table$`%Dev R` <- round(100 * relaxed$dev.ratio, 2)
  table$Lambda <- penalty_text(x$lambda, digits)
  print(table)
  cat("\n", count_legend("Df", q), "\n", sep = "")
  if (!is.null(relaxed)) {
    cat("%Dev R: the same share for the relaxed refits (gamma = 0)\n")
  }
  cat(sprintf("Largest certified distance from the optimum: %s of the null objective\n",
              format(max(x$gap) / x$nullobj, digits = 2)))
  late <- sum(!x$converged)
  if (late > 0L) {
    cat(sprintf("%d penalties did not reach `thresh` within `maxit` passes\n",
                late))
  }
  if (!is.null(relaxed) && any(!relaxed$converged)) {
    cat(sprintf("%d relaxed refits did not reach `thresh` within `maxit` passes\n",
                sum(!relaxed$converged)))
  }
  invisible(x)
}

# Penalties as print() shows them: each to `digits` significant digits on
# its own, in fixed notation, so that none is padded to the width of
# another and none turns scientific.
penalty_text <- function(lambda, digits) {
  formatC(signif(lambda, digits), digits = digits, format = "fg")
}

# What a column of counts of variables counts.
count_legend <- function(column, q) {
  sprintf("%s: the variables with a non-zero coefficient%s", column,
          if (q == 1L) "" else sprintf(" for any of the %d responses", q))
}

#' @rdname blasso_path-methods
#' @export
plot.blasso_path <- function(x, response = 1,
                             xvar = c("norm", "lambda", "dev"),
                             label = FALSE, gamma = 1, ...) {
  xvar <- check_choice(xvar, "xvar", c("norm", "lambda", "dev"))
  label <- check_flag(label, "label")
  check_fit(x)
  gamma <- check_fit_gamma(x, gamma)
  k <- check_response_choice(response, x$names$responses)
  p <- x$dims[["p"]]
  beta <- coef_columns(fits_at(x, NULL, gamma), p, x$dims[["q"]],
                       x$names$variables)[[k]]
  beta <- beta[-1L, , drop = FALSE]
  df <- colSums(beta != 0)  # counts, exact
  if (xvar == "lambda") {
    at <- log(x$lambda)
    xlab <- expression(log(lambda))
  } else if (xvar == "norm") {
    at <- sum_rows(abs(beta))
    xlab <- "L1 norm"
  } else {
    dev <- x$dev.ratio
    if (gamma != 1) {
      dev <- gamma * dev + (1 - gamma) * x$relaxed$dev.ratio
    }
    at <- dev
    xlab <- "Fraction of deviance explained"
  }
  shown <- which(apply(beta != 0, 1L, any))
  lines <- t(beta[shown, , drop = FALSE])
  if (length(shown) == 0L) lines <- matrix(0, length(at), 1L)
  # Each label goes at the end of its own line, where the path has the most
  # variables, in room made for the labels there.
  labelled <- label && length(shown) > 0L
  end <- if (xvar == "lambda") which.min(at) else which.max(at)
  xlim <- range(at)
  cex <- 0.7
  if (labelled) {
    # The widest label as a fraction of the plot's width, plus a margin.
    wide <- max(graphics::strwidth(rownames(beta)[shown], units = "inches",
                                   cex = cex)) + 0.1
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
    graphics::text(at[end], lines[end, ], rownames(beta)[shown], cex = cex,
                   pos = if (xvar == "lambda") 2 else 4)
  }
  invisible(x)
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
