# Checks of fit objects before native code reads them. A fit is a list
# anyone can edit, and one read back with readRDS() may come from another
# version of the package or from someone else; the native routines trust
# their arguments. So every method that reaches native code first checks
# each field that those routines (and the R code shaping their arguments)
# read: type, length and range, against the fit's own dimensions, in time
# linear in the field's size. Fields are read with .subset2(), so that
# neither a missing field nor the objects' `$` methods stand in the way.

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

# A blasso_path fit: everything but the values of the data, which only a
# refit reads (check_fit_data()). Returns the fit.
check_fit <- function(object) {
  if (!is.list(object) || !inherits(object, "blasso_path")) {
    abort_damaged("object", sprintf("must be a list of class \"blasso_path\", not %s",
                                    describe(object)))
  }
  dims <- field(object, "dims", "dims")
  if (is.object(dims) || typeof(dims) != "integer" || length(dims) != 3L ||
      !identical(names(dims), c("n", "p", "q")) || anyNA(dims) ||
      dims[["n"]] < 2L || dims[["p"]] < 1L || dims[["q"]] < 1L ||
      as.double(dims[["p"]]) * dims[["q"]] > int_max) {
    abort_damaged("dims", sprintf(paste(
      "must be the integers c(n = , p = , q = ), n at least 2, p and q",
      "at least 1, p * q at most %d; it is %s"), int_max,
      paste(deparse(unclass(dims)), collapse = " ")))
  }
  n <- dims[["n"]]
  p <- dims[["p"]]
  q <- dims[["q"]]

  lambda <- want_vector(field(object, "lambda", "lambda"), "lambda",
                        "double")
  L <- length(lambda)
  if (L < 1L) abort_damaged("lambda", "must hold at least one penalty")
  want_all(is.finite(lambda) & lambda > 0, lambda, "lambda",
           "positive finite penalties")
  if (L > 1L && !all(lambda[-1L] < lambda[-L])) {
    abort_damaged("lambda", "must be strictly decreasing")
  }

  check_sparse(field(object, "sparse", "sparse"), p, q, L)
  a0 <- field(object, "a0", "a0")
  if (is.object(a0) || typeof(a0) != "double" || length(a0) != q * L) {
    abort_damaged("a0", sprintf("must be %d double intercepts (q x L), not %s",
                                q * L, describe(a0)))
  }
  want_all(is.finite(a0), a0, "a0", "finite intercepts")

  names <- field(object, "names", "names")
  if (!is.list(names) || is.object(names)) {
    abort_damaged("names", sprintf("must be a list, not %s", describe(names)))
  }
  want_vector(field(names, "variables", "names$variables"),
              "names$variables", "character", p)
  want_vector(field(names, "responses", "names$responses"),
              "names$responses", "character", q)

  for (name in c("dev.ratio", "gap", "passes")) {
    v <- want_vector(field(object, name, name), name, "double", L)
  }
  want_vector(field(object, "df", "df"), "df", "integer", L)
  want_vector(field(object, "converged", "converged"), "converged",
              "logical", L)
  want_scalar(field(object, "nulldev", "nulldev"), "nulldev", "double",
              function(v) is.finite(v) && v >= 0, "a non-negative number")
  want_scalar(field(object, "nullobj", "nullobj"), "nullobj", "double",
              function(v) is.finite(v) && v >= 0, "a non-negative number")

  check_problem(field(object, "problem", "problem"), dims)
  invisible(object)
}

# The non-zero coefficients: start (L + 1 offsets from 0, non-decreasing,
# ending at their number) and, run by run, index increasing within 1..p*q,
# with finite values on both scales.
check_sparse <- function(sparse, p, q, L) {
  if (!is.list(sparse) || is.object(sparse)) {
    abort_damaged("sparse", sprintf("must be a list, not %s",
                                    describe(sparse)))
  }
  start <- want_vector(field(sparse, "start", "sparse$start"),
                       "sparse$start", "integer", L + 1L)
  index <- want_vector(field(sparse, "index", "sparse$index"),
                       "sparse$index", "integer")
  count <- length(index)
  want_vector(field(sparse, "value", "sparse$value"), "sparse$value",
              "double", count)
  want_vector(field(sparse, "scaled", "sparse$scaled"), "sparse$scaled",
              "double", count)
  if (anyNA(start) || start[1L] != 0L || start[L + 1L] != count) {
    abort_damaged("sparse$start", sprintf(
      "must run from 0 to %.0f, the number of coefficients stored; it runs from %s to %s",
      as.double(count), value_text(start[1L]), value_text(start[L + 1L])))
  }
  if (L > 0L && any(start[-1L] < start[-(L + 1L)])) {
    at <- which(start[-1L] < start[-(L + 1L)])[1L]
    abort_damaged("sparse$start", sprintf(
      "must not decrease; entry %d is %d, entry %d %d", at + 1L,
      start[at + 1L], at, start[at]))
  }
  want_all(!is.na(index) & index >= 1L & index <= p * q, index,
           "sparse$index", sprintf("positions from 1 to %.0f (p * q)",
                                   as.double(p) * q))
  if (count > 1L) {
    rising <- index[-1L] > index[-count]
    # Where a penalty's run begins the positions start again.
    begins <- start[-c(1L, L + 1L)]
    rising[begins[begins > 0L & begins < count]] <- TRUE
    if (!all(rising)) {
      at <- which(!rising)[1L]
      abort_damaged("sparse$index", sprintf(
        "must increase within each penalty; entry %d is %d after %d",
        at + 1L, index[at + 1L], index[at]))
    }
  }
  want_all(is.finite(sparse$value), sparse$value, "sparse$value",
           "finite coefficients")
  want_all(is.finite(sparse$scaled), sparse$scaled, "sparse$scaled",
           "finite coefficients")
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
  if (!is.null(problem$lower)) {
    want_all(!is.na(problem$lower) & problem$lower <= 0, problem$lower,
             "problem$lower", "limits at most 0")
  }
  if (!is.null(problem$upper)) {
    want_all(!is.na(problem$upper) & problem$upper >= 0, problem$upper,
             "problem$upper", "limits at least 0")
  }
  invisible(object)
}

# A cv_blasso result: its own fields against its fit's, then the fit.
check_cv <- function(object) {
  if (!is.list(object) || !inherits(object, "cv_blasso")) {
    abort_damaged("object", sprintf("must be a list of class \"cv_blasso\", not %s",
                                    describe(object)))
  }
  fit <- field(object, "fit", "fit")
  if (!inherits(fit, "blasso_path")) {
    abort_damaged("fit", sprintf("must be a \"blasso_path\" fit, not %s",
                                 describe(fit)))
  }
  tryCatch(check_fit(fit), error = function(e) {
    stop(sub("damaged: `", "damaged: `fit$", conditionMessage(e),
             fixed = TRUE), call. = FALSE)
  })
  lambda <- .subset2(fit, "lambda")
  L <- length(lambda)
  if (!identical(field(object, "lambda", "lambda"), lambda)) {
    abort_damaged("lambda", "must be the penalties of `fit`")
  }
  for (name in c("cvm", "cvsd", "cvup", "cvlo")) {
    want_vector(field(object, name, name), name, "double", L)
  }
  want_vector(field(object, "nzero", "nzero"), "nzero", "integer", L)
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
  preval <- .subset2(object, "fit_preval")
  if (!is.null(preval)) {
    q <- .subset2(fit, "dims")[["q"]]
    d <- attr(preval, "dim", exact = TRUE)
    want <- if (q == 1L) c(n, L) else c(n, q, L)
    if (is.object(preval) || typeof(preval) != "double" ||
        !identical(as.integer(d), as.integer(want))) {
      abort_damaged("fit_preval", sprintf("must be a %s double array, not %s",
                                          paste(want, collapse = " x "),
                                          describe(preval)))
    }
  }
  invisible(object)
}
