# Checks of fit objects before native code reads them. A fit is a list
# anyone can edit, and one read back with readRDS() may come from another
# version of the package or from someone else; the native routines trust
# their arguments. So every method that reaches native code first checks
# each field that those routines (and the R code shaping their arguments)
# read: type, length and range, against the fit's own dimensions, in time
# linear in the field's size. Fields are read with .subset2(), so that
# neither a missing field nor the objects' `$` methods stand in the way.
#
# What each method hands to native code, and the check of each against the
# fit's own dims (n, p, q) and its L penalties (L x R points for a grid):
#
#   predict(), path and joint     kelvora_predict: sparse$index or
#                                 beta$index in 1..p*q, increasing per fit,
#                                 runs from start (L + 1 or LR + 1 offsets);
#                                 value per index; a0, q per fit
#   refit off a path              kelvora_fit_path: problem$x n x p (a
#   (coef(), predict() at s)      sparse one's slots), problem$y n x q,
#                                 omega q x q symmetric positive definite,
#                                 weights p x q non-negative, obs_weights n,
#                                 offset n x q, lower and upper p x q, the
#                                 warm start p x q from sparse$index and
#                                 $scaled, alpha, thresh, maxit, dfmax,
#                                 pmax, the flags; problem$scale, the powers
#                                 of the data themselves (check_fit_data())
#   refit off a grid              the same B-step on problem and the point's
#                                 omega (symmetric positive definite), then
#                                 kelvora_joint_residuals (problem$x, y,
#                                 beta$index, beta$scaled),
#                                 kelvora_joint_objective (settings$penalty
#                                 q x q, weights p x q) and
#                                 kelvora_sparse_precision (omega_thresh,
#                                 omega_maxit), and kelvora_precision_inverse
#                                 of the point's omega
#   print(), plot(), every class  no native code, but every field they read
#                                 is checked too, so that a damaged fit is
#                                 named rather than met by an R error
#
# problem$dims must equal the fit's dims, so that nothing is sized from an
# edited copy of them.

abort_damaged <- function(field, problem) {
  stop(sprintf("this fit has been modified or damaged: `%s` %s", field,
               problem), call. = FALSE)
}

# Field name of list x, which must be there.
field <- function(x, name, path) {
  if (!name %in% names(x)) abort_damaged(path, "is missing")
  .subset2(x, name)
}

# A plain vector (no class, no dim) of the given storage type and length.
want_vector <- function(v, path, type, length = NULL) {
  if (is.object(v) || typeof(v) != type ||
      !is.null(attr(v, "dim", exact = TRUE))) {
    abort_damaged(path, sprintf("must be a plain %s vector, not %s", type,
                                describe(v)))
  }
  if (!is.null(length) && length(v) != length) {
    abort_damaged(path, sprintf("must have length %.0f, not %.0f", length,
                                as.double(length(v))))
  }
  v
}

# A plain double matrix of exactly rows x cols.
want_matrix <- function(v, path, rows, cols) {
  d <- attr(v, "dim", exact = TRUE)
  if (is.object(v) || typeof(v) != "double" || typeof(d) != "integer" ||
      length(d) != 2L || anyNA(d) || d[1L] != rows || d[2L] != cols ||
      length(v) != as.double(rows) * cols) {
    abort_damaged(path, sprintf("must be a %d x %d double matrix, not %s",
                                rows, cols, describe(v)))
  }
  v
}

want_scalar <- function(v, path, type, ok, requirement) {
  want_vector(v, path, type, 1L)
  if (!isTRUE(ok(v))) {
    abort_damaged(path, sprintf("must be %s, not %s", requirement,
                                value_text(v)))
  }
  v
}

want_flag <- function(v, path) {
  want_scalar(v, path, "logical", function(v) !is.na(v), "TRUE or FALSE")
}

# The first position of v where ok is not TRUE, named in the message.
want_all <- function(ok, v, path, requirement) {
  if (!all(ok)) {
    at <- which(!ok)[1L]
    abort_damaged(path, sprintf("must hold %s; entry %.0f is %s",
                                requirement, as.double(at),
                                value_text(v[at])))
  }
}

# A plain vector of length L of finite doubles, at least lowest when given:
# the per-penalty numbers that print() and plot() show or draw.
want_finite <- function(v, path, L, lowest = -Inf) {
  want_vector(v, path, "double", L)
  want_all(is.finite(v) & v >= lowest, v, path,
           if (lowest > -Inf) sprintf("finite numbers of at least %s",
                                      format(lowest)) else "finite numbers")
  v
}

# A plain L x R matrix of the given storage type: what a joint fit keeps
# per point of its grid.
want_grid <- function(v, path, type, L, R) {
  d <- attr(v, "dim", exact = TRUE)
  if (is.object(v) || typeof(v) != type || typeof(d) != "integer" ||
      length(d) != 2L || anyNA(d) || d[1L] != L || d[2L] != R ||
      length(v) != as.double(L) * R) {
    abort_damaged(path, sprintf("must be a %d x %d %s matrix, not %s", L, R,
                                type, describe(v)))
  }
  v
}

# The call a fit records, which print() deparses: a call, or NULL (or
# left out).
want_call <- function(object) {
  v <- .subset2(object, "call")
  if (!is.null(v) && (is.object(v) || !is.call(v))) {
    abort_damaged("call", sprintf("must be a call or NULL, not %s",
                                  describe(v)))
  }
}

# What a result names its error curve by, which print() and plot() show.
want_name <- function(object) {
  v <- want_vector(field(object, "name", "name"), "name", "character", 1L)
  if (is.na(v)) abort_damaged("name", "must be a name, not NA")
}

# A blasso_path fit: everything but the values of the data, which only a
# refit reads (check_fit_data()). Returns the fit.
check_fit <- function(object) {
  check_class(object, "blasso_path")
  dims <- check_dims(field(object, "dims", "dims"), 1L)
  p <- dims[["p"]]
  q <- dims[["q"]]
  L <- length(check_penalty_field(object, "lambda", 1))
  check_sparse(field(object, "sparse", "sparse"), p, q, L)
  check_numbers(object, "a0", q * L, "intercepts (q x L)",
                "finite intercepts")
  check_names(object, p, q)
  want_finite(field(object, "dev.ratio", "dev.ratio"), "dev.ratio", L)
  for (name in c("gap", "passes")) {
    want_finite(field(object, name, name), name, L, 0)
  }
  want_vector(field(object, "df", "df"), "df", "integer", L)
  want_vector(field(object, "converged", "converged"), "converged",
              "logical", L)
  want_scalar(field(object, "nulldev", "nulldev"), "nulldev", "double",
              function(v) is.finite(v) && v >= 0, "a non-negative number")
  want_scalar(field(object, "nullobj", "nullobj"), "nullobj", "double",
              function(v) is.finite(v) && v >= 0, "a non-negative number")
  want_call(object)

  check_problem(field(object, "problem", "problem"), dims)
  relaxed <- .subset2(object, "relaxed")
  if (!is.null(relaxed)) check_relaxed(relaxed, p, q, L)
  invisible(object)
}

# A fit's relaxed refits (relax = TRUE): what the methods read of them.
check_relaxed <- function(relaxed, p, q, L) {
  if (!is.list(relaxed) || is.object(relaxed)) {
    abort_damaged("relaxed", sprintf("must be a list, not %s",
                                     describe(relaxed)))
  }
  check_sparse(field(relaxed, "sparse", "relaxed$sparse"), p, q, L,
               "relaxed$sparse")
  a0 <- field(relaxed, "a0", "relaxed$a0")
  if (is.object(a0) || typeof(a0) != "double" || length(a0) != q * L) {
    abort_damaged("relaxed$a0", sprintf(
      "must be %.0f double intercepts (q x L), not %s", as.double(q * L),
      describe(a0)))
  }
  want_all(is.finite(a0), a0, "relaxed$a0", "finite intercepts")
  want_vector(field(relaxed, "dev.ratio", "relaxed$dev.ratio"),
              "relaxed$dev.ratio", "double", L)
  want_vector(field(relaxed, "converged", "relaxed$converged"),
              "relaxed$converged", "logical", L)
}

# A blasso_joint fit, as check_fit() checks a path: its grid of L x R
# points in place of the path's L penalties, and the settings of its
# alternation. Returns the fit.
check_joint_fit <- function(object) {
  check_class(object, "blasso_joint")
  dims <- check_dims(field(object, "dims", "dims"), 2L)
  p <- dims[["p"]]
  q <- dims[["q"]]
  L <- length(check_penalty_field(object, "lambda", 1))
  R <- length(check_penalty_field(object, "rho", 0))
  G <- L * R
  check_sparse(field(object, "beta", "beta"), p, q, G, "beta")
  check_numbers(object, "a0", q * G, "intercepts (q x L x R)",
                "finite intercepts")
  check_numbers(object, "omega", q * q * G,
                "precision entries (q x q x L x R)", "finite entries")
  check_names(object, p, q)
  # What print() shows of every point.
  for (name in c("df", "edges", "iterations")) {
    want_grid(field(object, name, name), name, "integer", L, R)
  }
  want_grid(field(object, "objective", "objective"), "objective", "double",
            L, R)
  want_grid(field(object, "converged", "converged"), "converged", "logical",
            L, R)
  want_call(object)
  check_joint_settings(field(object, "settings", "settings"), q)
  problem <- field(object, "problem", "problem")
  check_problem(problem, dims)
  # The responses' scales and variances, which coef(), predict() and a
  # refit read.
  for (name in c("yscale", "yvar")) {
    path <- paste0("problem$", name)
    v <- want_vector(field(problem, name, path), path, "double", q)
    want_all(is.finite(v) & v > 0, v, path, "positive finite numbers")
  }
  invisible(object)
}

# An object of class cls, a list.
check_class <- function(object, cls) {
  if (!is.list(object) || !inherits(object, cls)) {
    abort_damaged("object", sprintf("must be a list of class \"%s\", not %s",
                                    cls, describe(object)))
  }
}

# A fit's dims: c(n = , p = , q = ), n at least 2, q at least q_min.
check_dims <- function(dims, q_min) {
  if (is.object(dims) || typeof(dims) != "integer" || length(dims) != 3L ||
      !identical(names(dims), c("n", "p", "q")) || anyNA(dims) ||
      dims[["n"]] < 2L || dims[["p"]] < 1L || dims[["q"]] < q_min ||
      as.double(dims[["p"]]) * dims[["q"]] > int_max) {
    abort_damaged("dims", sprintf(paste(
      "must be the integers c(n = , p = , q = ), n at least 2, p at least 1",
      "and q at least %d, p * q at most %d; it is %s"), q_min, int_max,
      paste(deparse(unclass(dims)), collapse = " ")))
  }
  dims
}

# A strictly decreasing sequence of finite penalties, each above lowest
# (lambda: positive; rho: non-negative, lowest 0 taken as allowed).
check_penalty_field <- function(object, name, lowest) {
  v <- want_vector(field(object, name, name), name, "double")
  L <- length(v)
  if (L < 1L) abort_damaged(name, "must hold at least one penalty")
  if (lowest > 0) {
    want_all(is.finite(v) & v > 0, v, name, "positive finite penalties")
  } else {
    want_all(is.finite(v) & v >= 0, v, name, "non-negative finite penalties")
  }
  if (L > 1L && !all(v[-1L] < v[-L])) {
    abort_damaged(name, "must be strictly decreasing")
  }
  v
}

# count finite doubles, of any shape, such as the intercepts; what and
# finite say what they are, for the messages.
check_numbers <- function(object, name, count, what, finite) {
  v <- field(object, name, name)
  if (is.object(v) || typeof(v) != "double" || length(v) != count) {
    abort_damaged(name, sprintf("must be %.0f double %s, not %s",
                                as.double(count), what, describe(v)))
  }
  want_all(is.finite(v), v, name, finite)
}

# The names of the p variables and q responses.
check_names <- function(object, p, q) {
  names <- field(object, "names", "names")
  if (!is.list(names) || is.object(names)) {
    abort_damaged("names", sprintf("must be a list, not %s", describe(names)))
  }
  want_vector(field(names, "variables", "names$variables"),
              "names$variables", "character", p)
  want_vector(field(names, "responses", "names$responses"),
              "names$responses", "character", q)
}

# A joint fit's settings, as joint_settings() makes them: the graphical
# lasso reads the penalty, both steps the bounds.
check_joint_settings <- function(settings, q) {
  if (!is.list(settings) || is.object(settings)) {
    abort_damaged("settings", sprintf("must be a list, not %s",
                                      describe(settings)))
  }
  path <- function(name) paste0("settings$", name)
  penalty <- want_matrix(field(settings, "penalty", path("penalty")),
                         path("penalty"), q, q)
  want_all(is.finite(penalty) & penalty >= 0, penalty, path("penalty"),
           "non-negative finite numbers")
  want_scalar(field(settings, "variance_floor", path("variance_floor")),
              path("variance_floor"), "double",
              function(v) is.finite(v) && v >= 0, "a non-negative finite number")
  for (name in c("alternation_thresh", "omega_thresh")) {
    want_scalar(field(settings, name, path(name)), path(name), "double",
                function(v) is.finite(v) && v > 0, "a positive finite number")
  }
  for (name in c("alternation_maxit", "omega_maxit")) {
    want_scalar(field(settings, name, path(name)), path(name), "integer",
                function(v) !is.na(v) && v >= 1L, "a whole number from 1")
  }
  want_flag(field(settings, "penalize_diagonal", path("penalize_diagonal")),
            path("penalize_diagonal"))
}

# The non-zero coefficients: start (L + 1 offsets from 0, non-decreasing,
# ending at their number) and, run by run, index increasing within 1..p*q,
# with finite values on both scales.
check_sparse <- function(sparse, p, q, L, name = "sparse") {
  if (!is.list(sparse) || is.object(sparse)) {
    abort_damaged(name, sprintf("must be a list, not %s", describe(sparse)))
  }
  path <- function(part) paste0(name, "$", part)
  start <- want_vector(field(sparse, "start", path("start")), path("start"),
                       "integer", L + 1L)
  index <- want_vector(field(sparse, "index", path("index")), path("index"),
                       "integer")
  count <- length(index)
  value <- want_vector(field(sparse, "value", path("value")), path("value"),
                       "double", count)
  scaled <- want_vector(field(sparse, "scaled", path("scaled")),
                        path("scaled"), "double", count)
  if (anyNA(start) || start[1L] != 0L || start[L + 1L] != count) {
    abort_damaged(path("start"), sprintf(
      "must run from 0 to %.0f, the number of coefficients stored; it runs from %s to %s",
      as.double(count), value_text(start[1L]), value_text(start[L + 1L])))
  }
  if (L > 0L && any(start[-1L] < start[-(L + 1L)])) {
    at <- which(start[-1L] < start[-(L + 1L)])[1L]
    abort_damaged(path("start"), sprintf(
      "must not decrease; entry %d is %d, entry %d %d", at + 1L,
      start[at + 1L], at, start[at]))
  }
  want_all(!is.na(index) & index >= 1L & index <= p * q, index,
           path("index"), sprintf("positions from 1 to %.0f (p * q)",
                                   as.double(p) * q))
  if (count > 1L) {
    rising <- index[-1L] > index[-count]
    # Where a penalty's run begins the positions start again.
    begins <- start[-c(1L, L + 1L)]
    rising[begins[begins > 0L & begins < count]] <- TRUE
    if (!all(rising)) {
      at <- which(!rising)[1L]
      abort_damaged(path("index"), sprintf(
        "must increase within each penalty; entry %d is %d after %d",
        at + 1L, index[at + 1L], index[at]))
    }
  }
  want_all(is.finite(value), value, path("value"), "finite coefficients")
  want_all(is.finite(scaled), scaled, path("scaled"), "finite coefficients")
}

# The problem's settings and the shapes of its data, in constant time.
check_problem <- function(problem, dims) {
  if (!is.list(problem) || is.object(problem)) {
    abort_damaged("problem", sprintf("must be a list, not %s",
                                     describe(problem)))
  }
  n <- dims[["n"]]
  p <- dims[["p"]]
  q <- dims[["q"]]
  if (!identical(field(problem, "dims", "problem$dims"), dims)) {
    abort_damaged("problem$dims", "must be the fit's `dims`")
  }
  x <- field(problem, "x", "problem$x")
  if (is_sparse_x(x)) {
    if (!identical(dim(x), c(n, p))) {
      abort_damaged("problem$x", sprintf("must be %d x %d", n, p))
    }
    tryCatch(check_sparse_x(x, "problem$x"), error = function(e) {
      abort_damaged("problem$x", "must be a valid sparse matrix")
    })
  } else {
    want_matrix(x, "problem$x", n, p)
  }
  want_matrix(field(problem, "y", "problem$y"), "problem$y", n, q)
  omega <- .subset2(problem, "omega")
  if (!is.null(omega)) want_matrix(omega, "problem$omega", q, q)
  want_matrix(field(problem, "weights", "problem$weights"),
              "problem$weights", p, q)
  want_scalar(field(problem, "alpha", "problem$alpha"), "problem$alpha",
              "double", function(v) is.finite(v) && v > 0 && v <= 1,
              "a number greater than 0 and at most 1")
  want_flag(field(problem, "intercept", "problem$intercept"),
            "problem$intercept")
  want_flag(field(problem, "standardize", "problem$standardize"),
            "problem$standardize")
  want_scalar(field(problem, "thresh", "problem$thresh"), "problem$thresh",
              "double", function(v) is.finite(v) && v > 0,
              "a positive finite number")
  want_scalar(field(problem, "maxit", "problem$maxit"), "problem$maxit",
              "integer", function(v) !is.na(v) && v >= 1L,
              "a whole number from 1")
  # Fits made before the bound per penalty existed do not carry one.
  if (!is.null(.subset2(problem, "maxit_lambda"))) {
    want_scalar(.subset2(problem, "maxit_lambda"), "problem$maxit_lambda",
                "integer", function(v) !is.na(v) && v >= 1L,
                "a whole number from 1")
  }
  want_vector(field(problem, "dropped", "problem$dropped"),
              "problem$dropped", "logical", p)
  obs <- .subset2(problem, "obs_weights")
  if (!is.null(obs)) {
    want_vector(obs, "problem$obs_weights", "double", n)
    want_scalar(field(problem, "weight_total", "problem$weight_total"),
                "problem$weight_total", "double",
                function(v) is.finite(v) && v > 0, "a positive number")
  }
  offset <- .subset2(problem, "offset")
  if (!is.null(offset)) want_matrix(offset, "problem$offset", n, q)
  for (name in c("lower", "upper")) {
    v <- .subset2(problem, name)
    if (!is.null(v)) want_matrix(v, paste0("problem$", name), p, q)
  }
  for (name in c("dfmax", "pmax")) {
    v <- .subset2(problem, name)
    if (!is.null(v)) {
      want_scalar(v, paste0("problem$", name), "integer",
                  function(v) !is.na(v) && v >= 0L, "a whole number from 0")
    }
  }
  scale <- .subset2(problem, "scale")
  if (!is.null(scale)) check_problem_scale(scale, p)
}

# A problem's scale, as engine_scale() makes it.
check_problem_scale <- function(scale, p) {
  if (!is.list(scale) || is.object(scale)) {
    abort_damaged("problem$scale", sprintf("must be a list, not %s",
                                           describe(scale)))
  }
  # Powers of two that keep 2^k and 2^-k within a double's exponents.
  power <- function(v) !is.na(v) & abs(v) <= 1100L
  path <- function(name) paste0("problem$scale$", name)
  k <- want_vector(field(scale, "x", path("x")), path("x"), "integer", p)
  want_all(power(k), k, path("x"), "powers of two from -1100 to 1100")
  for (name in c("y", "omega")) {
    want_scalar(field(scale, name, path(name)), path(name), "integer",
                power, "a power of two from -1100 to 1100")
  }
  want_scalar(field(scale, "response", path("response")),
              path("response"), "character",
              function(v) v %in% c("y", "offset"), "\"y\" or \"offset\"")
}

# The values of the data and settings a refit reads: one native pass over
# each large matrix as it is (as blasso_path() checks them), and plain R
# over the small ones. Run after check_fit().
check_fit_data <- function(object) {
  problem <- .subset2(object, "problem")
  q <- .subset2(object, "dims")[["q"]]
  scan_field <- function(v, path, rule = "finite") {
    bad <- scan_numbers(v, path, rule)$bad
    if (bad > 0) {
      abort_damaged(path, sprintf("must hold %s; entry %.0f is %s",
                                  if (rule == "finite") "finite numbers"
                                  else "non-negative numbers or Inf",
                                  bad, value_text(v[bad])))
    }
  }
  scan_field(if (is_sparse_x(problem$x)) methods::slot(problem$x, "x") else
    problem$x, "problem$x")
  scan_field(problem$y, "problem$y")
  scan_field(problem$weights, "problem$weights", "non-negative")
  omega <- problem$omega
  if (!is.null(omega)) {
    scan_field(omega, "problem$omega")
    if (any(omega != t(omega))) {
      abort_damaged("problem$omega", "must be symmetric")
    }
    if (is.null(tryCatch(chol(omega), error = function(e) NULL))) {
      abort_damaged("problem$omega", "must be positive definite")
    }
  }
  obs <- problem$obs_weights
  if (!is.null(obs)) {
    scan_field(obs, "problem$obs_weights", "non-negative")
    scan_field(obs, "problem$obs_weights")
    if (!any(obs > 0)) {
      abort_damaged("problem$obs_weights", "must have a positive entry")
    }
  }
  if (!is.null(problem$offset)) scan_field(problem$offset, "problem$offset")
  # blasso_path() refuses a response with nothing to fit; a refit of one
  # would certify nothing, and the joint objective is unbounded there.
  fitted <- problem$y
  if (!is.null(problem$offset)) fitted <- fitted - problem$offset
  if (!is.null(obs)) fitted <- fitted[obs > 0, , drop = FALSE]
  columns <- scan_numbers(fitted, "problem$y", columns = TRUE)
  flat <- if (problem$intercept) columns$constant else columns$zero
  if (any(flat)) {
    abort_damaged("problem$y", sprintf(
      "must vary in every column, less any offset; column %d does not",
      which(flat)[1L]))
  }
  if (!is.null(problem$lower)) {
    want_all(!is.na(problem$lower) & problem$lower <= 0, problem$lower,
             "problem$lower", "limits at most 0")
  }
  if (!is.null(problem$upper)) {
    want_all(!is.na(problem$upper) & problem$upper >= 0, problem$upper,
             "problem$upper", "limits at least 0")
  }
  # The powers the engine sees the data by are those of the data.
  fitted <- problem$y
  if (!is.null(problem$offset)) fitted <- fitted - problem$offset
  scale <- tryCatch(
    engine_scale(check_finite(problem$x, "problem$x", columns = TRUE)$largest,
                 fitted, problem$omega, problem$standardize, problem$alpha,
                 problem$offset),
    error = function(e) FALSE)
  if (!identical(scale, problem$scale)) {
    abort_damaged("problem$scale", "must be the powers of two of the data")
  }
  invisible(object)
}

# A cv_blasso result: its own fields against its fit's, then the fit.
check_cv <- function(object) {
  check_class(object, "cv_blasso")
  fit <- check_inner_fit(object, "blasso_path", check_fit)
  lambda <- .subset2(fit, "lambda")
  L <- length(lambda)
  if (!identical(field(object, "lambda", "lambda"), lambda)) {
    abort_damaged("lambda", "must be the penalties of `fit`")
  }
  for (name in c("cvm", "cvsd", "cvup", "cvlo")) {
    want_finite(field(object, name, name), name, L)
  }
  want_vector(field(object, "nzero", "nzero"), "nzero", "integer", L)
  want_name(object)
  want_call(object)
  index <- field(object, "index", "index")
  if (is.object(index) || typeof(index) != "integer" ||
      !identical(names(index), c("min", "1se")) || anyNA(index) ||
      any(index < 1L | index > L)) {
    abort_damaged("index", sprintf(
      "must be the integers c(min = , `1se` = ), positions from 1 to %d", L))
  }
  for (which in c("min", "1se")) {
    name <- paste0("lambda_", which)
    v <- want_vector(field(object, name, name), name, "double", 1L)
    if (!identical(v, lambda[index[[which]]])) {
      abort_damaged(name, sprintf("must be lambda[index[\"%s\"]]", which))
    }
  }
  n <- .subset2(fit, "dims")[["n"]]
  foldid <- want_vector(field(object, "foldid", "foldid"), "foldid",
                        "integer", n)
  want_all(!is.na(foldid) & foldid >= 1L, foldid, "foldid",
           "folds numbered from 1")
  relaxed <- .subset2(object, "relaxed")
  if (!is.null(relaxed)) check_cv_relaxed(relaxed, lambda)
  preval <- .subset2(object, "fit_preval")
  if (!is.null(preval)) {
    q <- .subset2(fit, "dims")[["q"]]
    want <- if (q == 1L) c(n, L) else c(n, q, L)
    # With relaxed fits, one array per gamma, as glmnet keeps them.
    arrays <- if (!is.null(relaxed) && is.list(preval) && !is.object(preval))
      preval else list(preval)
    for (a in arrays) {
      d <- attr(a, "dim", exact = TRUE)
      if (is.object(a) || typeof(a) != "double" ||
          !identical(as.integer(d), as.integer(want))) {
        abort_damaged("fit_preval", sprintf("must be a %s double array, not %s",
                                            paste(want, collapse = " x "),
                                            describe(a)))
      }
    }
  }
  invisible(object)
}

# The relaxed fits' curves over (lambda, gamma) and their choices, as
# print() and coef() read them.
check_cv_relaxed <- function(relaxed, lambda) {
  if (!is.list(relaxed) || !inherits(relaxed, "cv_blasso_relaxed")) {
    abort_damaged("relaxed", sprintf(
      "must be a list of class \"cv_blasso_relaxed\", not %s",
      describe(relaxed)))
  }
  relaxed <- unclass(relaxed)
  gamma <- want_vector(field(relaxed, "gamma", "relaxed$gamma"),
                       "relaxed$gamma", "double")
  want_all(!is.na(gamma) & gamma >= 0 & gamma <= 1, gamma, "relaxed$gamma",
           "numbers from 0 to 1")
  G <- length(gamma)
  L <- length(lambda)
  for (name in c("cvm", "cvsd", "cvup", "cvlo")) {
    v <- field(relaxed, name, paste0("relaxed$", name))
    if (typeof(v) != "double" || !identical(dim(v), c(L, G))) {
      abort_damaged(paste0("relaxed$", name), sprintf(
        "must be a %d x %d double matrix, not %s", L, G, describe(v)))
    }
  }
  index <- field(relaxed, "index", "relaxed$index")
  if (is.object(index) || typeof(index) != "integer" ||
      !identical(dim(index), c(2L, 2L)) || anyNA(index) ||
      any(index < 1L) || any(index[, 1L] > L) || any(index[, 2L] > G)) {
    abort_damaged("relaxed$index", sprintf(
      "must be a 2 x 2 integer matrix of positions in lambda (1 to %d) and gamma (1 to %d)",
      L, G))
  }
  for (which in c("min", "1se")) {
    at <- index[match(which, c("min", "1se")), ]
    for (name in c("lambda", "gamma")) {
      v <- field(relaxed, paste0(name, "_", which),
                 sprintf("relaxed$%s_%s", name, which))
      want <- if (name == "lambda") lambda[at[1L]] else gamma[at[2L]]
      if (!identical(v, want)) {
        abort_damaged(sprintf("relaxed$%s_%s", name, which), sprintf(
          "must be %s[index[\"%s\", \"%s\"]]", name, which, name))
      }
    }
  }
}

# The fit a cross-validation keeps, of class cls, checked by check, its
# fields named as the result's: fit$...
check_inner_fit <- function(object, cls, check) {
  fit <- field(object, "fit", "fit")
  if (!inherits(fit, cls)) {
    abort_damaged("fit", sprintf("must be a \"%s\" fit, not %s", cls,
                                 describe(fit)))
  }
  tryCatch(check(fit), error = function(e) {
    stop(sub("damaged: `", "damaged: `fit$", conditionMessage(e),
             fixed = TRUE), call. = FALSE)
  })
  fit
}

# A cv_blasso_joint result, as check_cv() checks a cv_blasso one: its own
# fields against its fit's, then the fit.
check_cv_joint <- function(object) {
  check_class(object, "cv_blasso_joint")
  fit <- check_inner_fit(object, "blasso_joint", check_joint_fit)
  lambda <- .subset2(fit, "lambda")
  rho <- .subset2(fit, "rho")
  L <- length(lambda)
  R <- length(rho)
  for (name in c("lambda", "rho")) {
    if (!identical(field(object, name, name), .subset2(fit, name))) {
      abort_damaged(name, sprintf("must be the penalties `%s` of `fit`", name))
    }
  }
  for (name in c("cvm", "cvsd", "cvup", "cvlo")) {
    v <- want_matrix(field(object, name, name), name, L, R)
    want_all(is.finite(v), v, name, "finite numbers")
  }
  for (name in c("nzero", "edges")) {
    want_grid(field(object, name, name), name, "integer", L, R)
  }
  want_name(object)
  want_call(object)
  index <- field(object, "index", "index")
  if (is.object(index) || typeof(index) != "integer" ||
      !identical(dim(index), c(2L, 2L)) ||
      !identical(dimnames(index), list(c("min", "1se"), c("lambda", "rho"))) ||
      anyNA(index) || any(index < 1L) || any(index[, 1L] > L) ||
      any(index[, 2L] > R)) {
    abort_damaged("index", sprintf(paste(
      "must be a 2 x 2 integer matrix, rows min and 1se, of positions in",
      "`lambda` (1 to %d) and `rho` (1 to %d)"), L, R))
  }
  for (which in c("min", "1se")) {
    chosen <- c(lambda = paste0("lambda_", which), rho = paste0("rho_", which))
    for (penalty in names(chosen)) {
      name <- chosen[[penalty]]
      v <- want_vector(field(object, name, name), name, "double", 1L)
      if (!identical(v, .subset2(fit, penalty)[index[which, penalty]])) {
        abort_damaged(name, sprintf("must be %s[index[\"%s\", \"%s\"]]",
                                    penalty, which, penalty))
      }
    }
  }
  n <- .subset2(fit, "dims")[["n"]]
  foldid <- want_vector(field(object, "foldid", "foldid"), "foldid",
                        "integer", n)
  want_all(!is.na(foldid) & foldid >= 1L, foldid, "foldid",
           "folds numbered from 1")
  invisible(object)
}

# A sparse_precision fit, as print() reads it and as a warm start hands
# its last estimates on: for each of its R penalties a q x q estimate of
# omega and of w (one matrix for one penalty, a list of R otherwise), and
# per penalty its numbers.
check_precision_fit <- function(object) {
  check_class(object, "sparse_precision")
  rho <- want_vector(field(object, "rho", "rho"), "rho", "double")
  R <- length(rho)
  if (R < 1L) abort_damaged("rho", "must hold at least one penalty")
  want_all(is.finite(rho) & rho >= 0, rho, "rho",
           "non-negative finite penalties")
  q <- NULL
  for (name in c("omega", "w")) {
    v <- field(object, name, name)
    each <- if (R == 1L) list(v) else v
    if (!is.list(each) || is.object(each) || length(each) != R) {
      abort_damaged(name, sprintf(
        "must be %s, one per penalty, not %s",
        if (R == 1L) "a matrix" else sprintf("a list of %d matrices", R),
        describe(v)))
    }
    for (r in seq_len(R)) {
      m <- each[[r]]
      path <- if (R == 1L) name else sprintf("%s[[%d]]", name, r)
      q <- q %||% (attr(m, "dim", exact = TRUE)[1L] %||% -1L)
      if (is.na(q) || q < 1L) {
        abort_damaged(path, sprintf("must be a square double matrix, not %s",
                                    describe(m)))
      }
      want_matrix(m, path, q, q)
      want_all(is.finite(m), m, path, "finite numbers")
    }
  }
  want_finite(field(object, "df", "df"), "df", R, 0)
  for (name in c("gap", "objective")) {
    want_finite(field(object, name, name), name, R)
  }
  want_finite(field(object, "sweeps", "sweeps"), "sweeps", R, 0)
  want_vector(field(object, "converged", "converged"), "converged",
              "logical", R)
  want_flag(field(object, "penalize_diagonal", "penalize_diagonal"),
            "penalize_diagonal")
  want_scalar(field(object, "thresh", "thresh"), "thresh", "double",
              function(v) is.finite(v) && v > 0, "a positive finite number")
  want_call(object)
  invisible(object)
}
