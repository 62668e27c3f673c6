# glmnet's spellings. Our names are the documented ones (snake case, as
# the rest of the package); where glmnet spells an argument or a field
# another way, its spelling is accepted too, so that a glmnet user's code
# runs as it was written ("Coming from glmnet" in ?blasso_path).

# Arguments: glmnet's name = ours.
glmnet_arguments <- c(
  penalty.factor = "penalty_factor",
  lambda.min.ratio = "lambda_min_ratio",
  lower.limits = "lower_limits",
  upper.limits = "upper_limits",
  type.measure = "type_measure",
  sign.lambda = "sign_lambda",
  trace.it = "trace_it"
)

# The glmnet spellings among a call's `...`, by our names. allowed is the
# function's own names that glmnet spells otherwise; given says which of
# them the call also gave under our name. Anything else in `...` is not
# an argument of fun. The result has, as attribute "as", the name each
# value was given under, for the messages of its checks.
take_spellings <- function(dots, allowed, given, fun) {
  labels <- names(dots) %||% character(length(dots))
  out <- list()
  as <- stats::setNames(allowed, allowed)
  for (i in seq_along(dots)) {
    label <- labels[i]
    if (!nzchar(label)) {
      stop(sprintf("%s() takes no further unnamed arguments; argument %d is unnamed",
                   fun, i), call. = FALSE)
    }
    ours <- glmnet_arguments[label]
    if (is.na(ours) || !ours %in% allowed) abort_unknown(label, fun)
    if (isTRUE(given[ours]) || ours %in% names(out)) {
      abort_arg(ours, sprintf("be given once; `%s` is glmnet's name for it",
                              label))
    }
    out[ours] <- list(dots[[i]])
    as[[ours]] <- label
  }
  structure(out, as = as)
}

# Fields: glmnet's name = ours, and the glmnet fields that these objects
# hold under no name, with what to use instead.
glmnet_fields <- list(
  blasso_path = character(),
  cv_blasso = c(lambda.min = "lambda_min", lambda.1se = "lambda_1se",
                glmnet.fit = "fit", fit.preval = "fit_preval"),
  cv_blasso_relaxed = c(lambda.min = "lambda_min", lambda.1se = "lambda_1se",
                        gamma.min = "gamma_min", gamma.1se = "gamma_1se",
                        nzero.min = "nzero_min", nzero.1se = "nzero_1se"),
  cv_blasso_joint = c(lambda.min = "lambda_min", lambda.1se = "lambda_1se",
                      rho.min = "rho_min", rho.1se = "rho_1se",
                      glmnet.fit = "fit")
)
missing_fields <- list(
  blasso_path = c(
    jerr = paste("`converged` flags each penalty whose certificate did not",
                 "reach `thresh`, and a failure is an error")),
  cv_blasso = c(
    fit_preval = "the pre-validated fits are kept only with keep = TRUE"),
  cv_blasso_relaxed = character()
)

# The name under which field is stored in x of class cls, or an error
# when it is glmnet's or ours and x does not hold it.
field_name <- function(x, name, cls) {
  ours <- glmnet_fields[[cls]][name]
  if (!is.na(ours)) name <- ours
  why <- missing_fields[[cls]][name]
  if (!is.na(why) && !name %in% names(x)) {
    stop(sprintf("this %s object has no `%s`; %s", cls, name, why),
         call. = FALSE)
  }
  name
}

#' Fields of fits by glmnet's names
#'
#' \code{cv$lambda.min}, \code{cv$lambda.1se}, \code{cv$glmnet.fit} and
#' \code{cv$fit.preval} read the fields that \code{\link{cv_blasso}()}
#' stores as \code{lambda_min}, \code{lambda_1se}, \code{fit} and
#' \code{fit_preval}; for \code{\link{cv_blasso_joint}()},
#' \code{lambda.min}, \code{lambda.1se}, \code{rho.min}, \code{rho.1se}
#' and \code{glmnet.fit} read \code{lambda_min}, \code{lambda_1se},
#' \code{rho_min}, \code{rho_1se} and \code{fit}; both spellings work
#' with \code{$} and \code{[[}. A
#' field of glmnet's that a result does not hold (\code{fit_preval} without
#' \code{keep = TRUE}, a path's \code{jerr}) is an error that says what
#' to use, rather than \code{NULL}. Other names behave as for any list.
#' The choices of a relaxed cross-validation read the same way:
#' \code{cv$relaxed$lambda.min}, \code{$lambda.1se}, \code{$gamma.min},
#' \code{$gamma.1se}, \code{$nzero.min} and \code{$nzero.1se} are its
#' \code{lambda_min}, \code{lambda_1se}, \code{gamma_min},
#' \code{gamma_1se}, \code{nzero_min} and \code{nzero_1se}.
#'
#' @param x A \code{"blasso_path"}, \code{"cv_blasso"} or
#'   \code{"cv_blasso_joint"} result, or the \code{relaxed} part of a
#'   \code{"cv_blasso"} one.
#' @param name,i The field, by either spelling.
#' @param ... Passed on to \code{[[} for lists.
#' @return The field.
#' @name blasso-fields
NULL

#' @rdname blasso-fields
#' @export
`$.cv_blasso` <- function(x, name) {
  .subset2(x, field_name(x, name, "cv_blasso"), exact = FALSE)
}

#' @rdname blasso-fields
#' @export
`[[.cv_blasso` <- function(x, i, ...) {
  if (is.character(i) && length(i) == 1L) i <- field_name(x, i, "cv_blasso")
  .subset2(x, i, ...)
}

#' @rdname blasso-fields
#' @export
`$.cv_blasso_joint` <- function(x, name) {
  .subset2(x, field_name(x, name, "cv_blasso_joint"), exact = FALSE)
}

#' @rdname blasso-fields
#' @export
`[[.cv_blasso_joint` <- function(x, i, ...) {
  if (is.character(i) && length(i) == 1L) {
    i <- field_name(x, i, "cv_blasso_joint")
  }
  .subset2(x, i, ...)
}

#' @rdname blasso-fields
#' @export
`$.cv_blasso_relaxed` <- function(x, name) {
  .subset2(x, field_name(x, name, "cv_blasso_relaxed"), exact = FALSE)
}

#' @rdname blasso-fields
#' @export
`[[.cv_blasso_relaxed` <- function(x, i, ...) {
  if (is.character(i) && length(i) == 1L) {
    i <- field_name(x, i, "cv_blasso_relaxed")
  }
  .subset2(x, i, ...)
}

#' @rdname blasso-fields
#' @export
print.cv_blasso_relaxed <- function(x, ...) {
  print(unclass(x), ...)
  invisible(x)
}

#' @rdname blasso-fields
#' @export
`$.blasso_path` <- function(x, name) {
  .subset2(x, field_name(x, name, "blasso_path"), exact = FALSE)
}

#' @rdname blasso-fields
#' @export
`[[.blasso_path` <- function(x, i, ...) {
  if (is.character(i) && length(i) == 1L) {
    i <- field_name(x, i, "blasso_path")
  }
  .subset2(x, i, ...)
}
