#' Coupled lasso along a path of penalties, from data
#'
#' Fits the lasso regression of one or more responses on the columns of
#' \code{x} for a decreasing sequence of penalties \eqn{\lambda}, each fit
#' warm-started from the one before. With \code{omega = NULL} the responses
#' are \eqn{q} separate lassos sharing \eqn{\lambda}; given an error
#' precision \eqn{\Omega}{Omega}, they are fitted jointly. At each
#' \eqn{\lambda} the coefficients minimise
#' \deqn{\frac{1}{2n} \mathrm{tr}\left((\tilde Y - \tilde X B)\,\Omega\,
#'   (\tilde Y - \tilde X B)^\top\right) + \lambda \sum_{j,k} W_{jk}
#'   |B_{jk}|,}{1/(2n) tr((Y~ - X~ B) Omega (Y~ - X~ B)') + lambda sum_jk
#'   W_jk |B_jk|,}
#' on the centred and standardised data \eqn{\tilde X}{X~}, \eqn{\tilde
#' Y}{Y~}, and are returned on the original scale with intercepts. This is
#' \code{\link{blasso}()} with \eqn{P = \tilde X^\top \tilde X / n}{P = X~'X~
#' / n}, \eqn{C = \tilde X^\top \tilde Y \Omega / n}{C = X~'Y~ Omega / n},
#' \eqn{Q = \Omega}{Q = Omega} and \eqn{\Lambda = \lambda W}{Lambda = lambda
#' W}: each fit is, bit for bit, what \code{blasso()} gives on those
#' products started from the fit before.
#'
#' @section The data products:
#' Every sum runs over the observations \eqn{i = 1, \ldots, n} in increasing
#' order, left to right, one rounding per operation, so the same data give
#' the same fit on any machine and with any BLAS:
#' \itemize{
#'   \item \eqn{\bar x_j = \sum_i x_{ij} / n}{xbar_j = sum_i x_ij / n} (0
#'     when \code{intercept = FALSE}) and \eqn{s_j = \sqrt{\sum_i (x_{ij} -
#'     m_j)^2 / n}}{s_j = sqrt(sum_i (x_ij - m_j)^2 / n)}, the standard
#'     deviation with divisor \eqn{n} about the column mean \eqn{m_j}, even
#'     without an intercept (1 when \code{standardize = FALSE});
#'   \item \eqn{\tilde x_{ij} = (x_{ij} - \bar x_j) / s_j}{x~_ij = (x_ij -
#'     xbar_j) / s_j} and \eqn{\tilde y_{ik} = y_{ik} - \bar y_k}{y~_ik =
#'     y_ik - ybar_k}, with the subtraction only when \code{intercept} and
#'     the division only when \code{standardize};
#'   \item \eqn{P_{jl} = (\sum_i \tilde x_{ij} \tilde x_{il}) / n}{P_jl =
#'     (sum_i x~_ij x~_il) / n}, \eqn{G_{jm} = \sum_i \tilde x_{ij} \tilde
#'     y_{im}}{G_jm = sum_i x~_ij y~_im} and \eqn{C_{jk} = (\sum_m G_{jm}
#'     \Omega_{mk}) / n}{C_jk = (sum_m G_jm Omega_mk) / n}, \eqn{m}
#'     increasing;
#'   \item on the original scale, \eqn{\beta_{jk} = B_{jk} / s_j}{beta_jk =
#'     B_jk / s_j} and \eqn{a_k = \bar y_k - \sum_j \bar x_j
#'     \beta_{jk}}{a_k = ybar_k - sum_j xbar_j beta_jk}, \eqn{j} increasing
#'     over the non-zero coefficients.
#' }
#' A column of \code{x} that is constant (every value equal to the first)
#' and so cannot be centred or scaled, or that is all zero, is left out of
#' the problem: its coefficients are 0 at every \eqn{\lambda}.
#'
#' @section The penalties:
#' \code{penalty_factor} is rescaled as glmnet rescales its
#' \code{penalty.factor}: entries that are \code{Inf} are first set to 1;
#' then, for each response \eqn{k}, \eqn{S_k = \sum_j f_{jk}}{S_k = sum_j
#' f_jk} (\eqn{j} increasing, from 0) and \eqn{W_{jk} = (f_{jk} p) /
#' S_k}{W_jk = (f_jk * p) / S_k}; the entries that were \code{Inf} stay
#' \code{Inf}, which leaves the variable out of that response. A factor of 0
#' leaves the coefficient unpenalised. A variable that is \code{Inf} for
#' every response is left out of the problem altogether; one that is
#' \code{Inf} for some responses only has, for those, an infinite penalty
#' in the solve, which holds the coefficient at zero. Each fit is then, bit for bit and in the number of sweeps, what
#' \code{\link{blasso}()} returns on the kept variables' rows and columns
#' of \eqn{P} and \eqn{C} with \eqn{\Lambda = \lambda W}{Lambda = lambda
#' W}, started from the fit before (the first from zeros).
#'
#' When \code{lambda} is \code{NULL} the sequence starts at
#' \eqn{\lambda_{max}}{lambda_max}, the smallest \eqn{\lambda} whose fit
#' leaves every penalised coefficient at zero (the unpenalised variables
#' fitted alone), and falls on a log scale to \code{lambda_min_ratio} times
#' that. As in glmnet, the path then stops early, after the fifth
#' \eqn{\lambda} or later, once the fraction of deviance explained grows by
#' less than \eqn{10^{-5}}{1e-5} of itself from one \eqn{\lambda} to the
#' next, or exceeds 0.999. A given \code{lambda} is sorted into decreasing
#' order and fitted whole.
#'
#' @section Deviance:
#' \code{nulldev} is \eqn{n D_0}{n * D0}, one product, where \eqn{D_0 =
#' (\sum_k \sum_m \Omega_{mk} H_{mk}) / n}{D0 = (sum_k sum_m Omega_mk H_mk)
#' / n} with \eqn{H = \tilde Y^\top \tilde Y}{H = Y~'Y~} (\eqn{k} outer,
#' \eqn{m} inner): the residual sum of squares of the intercept-only fit,
#' weighted by \eqn{\Omega}{Omega}. \code{dev.ratio} is the fraction of it
#' that a fit \eqn{B} explains, \eqn{E / D_0}{E / D0} with \eqn{E =
#' \sum_{jk} B_{jk} (2 C_{jk} - (P B \Omega)_{jk})}{E = sum_jk B_jk (2 C_jk
#' - (P B Omega)_jk)} over the non-zero \eqn{B_{jk}}{B_jk}, on the
#' standardised scale, from the data products above.
#'
#' @section Coming from glmnet:
#' With \code{omega = NULL} and one response, \code{blasso_path(x, y)} fits
#' the same model as \code{glmnet(x, y)}, and the tests check that both
#' agree to \eqn{10^{-6}}{1e-6} along the whole path.
#' \describe{
#'   \item{\code{lambda}}{The same scale: the least-squares part is the
#'     residual sum of squares over \eqn{2n}, the penalty \eqn{\lambda
#'     \sum_j W_j |\beta_j|}{lambda sum_j W_j |beta_j|} on the standardised
#'     coefficients. glmnet's \code{lambda.min.ratio} is
#'     \code{lambda_min_ratio}, with the same defaults.}
#'   \item{\code{penalty_factor}}{glmnet's \code{penalty.factor}, rescaled
#'     the same way; \code{Inf} does what glmnet's \code{exclude} does. A
#'     \eqn{p \times q}{p x q} matrix gives every response its own
#'     factors.}
#'   \item{\code{intercept}, \code{standardize}}{The same conventions,
#'     including standard deviations with divisor \eqn{n} and scaling about
#'     the mean without an intercept. The coefficients are always returned
#'     on the original scale.}
#'   \item{Several responses}{\code{family = "mgaussian"} in glmnet is a
#'     group lasso that selects a variable for all responses at once;
#'     \code{blasso_path()} with \code{omega = NULL} is \eqn{q} separate
#'     lassos, like \eqn{q} calls of \code{glmnet()} with one
#'     \code{lambda}. \code{omega} couples them instead through their errors,
#'     which glmnet does not offer. \code{df} counts the variables with a
#'     non-zero coefficient for any response.}
#'   \item{\code{thresh}}{\code{tol} bounds the total absolute change of
#'     the standardised coefficients over a sweep; \code{max_sweeps} plays
#'     the part of \code{maxit}, per \eqn{\lambda}.}
#'   \item{\code{alpha}}{There is no elastic-net mixing here, but
#'     \code{\link{blasso}()} gives it on the data products: glmnet's penalty
#'     \eqn{\lambda((1 - \alpha) \|\beta\|_2^2 / 2 + \alpha
#'     \|\beta\|_1)}{lambda((1 - alpha) ||beta||^2 / 2 + alpha ||beta||_1)}
#'     is the lasso with \eqn{P + \lambda (1 - \alpha) I}{P + lambda (1 -
#'     alpha) I} for \eqn{P} and \eqn{\lambda \alpha}{lambda alpha} for the
#'     penalty (see the example).}
#' }
#' Off the path, \code{coef()} and \code{predict()} refit at the requested
#' \code{s} rather than interpolate, as glmnet's \code{exact = TRUE} does,
#' without needing \code{x} and \code{y} again.
#'
#' @section Progress:
#' When the progressr package is installed, the path reports one step per
#' \eqn{\lambda}; wrap the call in \code{progressr::with_progress()} to see
#' it.
#'
#' @param x Numeric matrix of predictors, \eqn{n \times p}{n x p}, finite,
#'   with at least two rows. A data.frame is refused: use
#'   \code{as.matrix()}.
#' @param y Numeric vector of \eqn{n} responses, or an \eqn{n \times q}{n x
#'   q} matrix of them, finite; no column may be constant (all zero when
#'   \code{intercept = FALSE}).
#' @param omega \code{NULL} for separate lassos, or the \eqn{q \times q}{q x
#'   q} precision matrix of the errors: finite, symmetric (to within 100
#'   times the machine epsilon of its largest entry; it is then used as
#'   \code{(omega + t(omega)) / 2}) and positive definite.
#' @param lambda \code{NULL} to generate the sequence, or distinct positive
#'   finite penalties.
#' @param nlambda Number of penalties to generate, at least 2.
#' @param lambda_min_ratio The smallest generated penalty as a fraction of
#'   \eqn{\lambda_{max}}{lambda_max}, strictly between 0 and 1.
#' @param penalty_factor Non-negative penalty factors: one number for all,
#'   one per variable (length \eqn{p}), or a \eqn{p \times q}{p x q} matrix;
#'   0 for unpenalised, \code{Inf} to leave a variable out. Every column
#'   needs a positive entry.
#' @param intercept Whether to fit intercepts (centre \code{x} and
#'   \code{y}).
#' @param standardize Whether to scale the columns of \code{x} to unit
#'   standard deviation before fitting.
#' @param tol Single finite number \eqn{\ge 0}{>= 0}: a fit has converged
#'   when the total absolute change of the standardised coefficients over a
#'   sweep is at most \code{tol}.
#' @param max_sweeps The most sweeps at one penalty. A penalty that reaches
#'   it keeps its fit as it stands, flagged in \code{converged}, and the
#'   path goes on; one warning names every such penalty.
#'
#' @return An object of class \code{"blasso_path"}, a list with
#'   \describe{
#'     \item{\code{a0}}{Intercepts: a vector of length \eqn{L}, one per
#'       penalty, for one response; a \eqn{q \times L}{q x L} matrix for
#'       several.}
#'     \item{\code{beta}}{The non-zero coefficients, stored sparsely: a list
#'       of \code{index} (1-based positions in the \eqn{p \times q}{p x q}
#'       coefficient matrix, column-major), \code{value} (on the original
#'       scale), \code{scaled} (on the standardised scale, for warm starts)
#'       and \code{start} (the 0-based offset of each penalty's run, length
#'       \eqn{L + 1}). \code{coef()} turns them into matrices.}
#'     \item{\code{lambda}}{The \eqn{L} penalties fitted, decreasing.}
#'     \item{\code{df}}{Per penalty, the number of variables with a non-zero
#'       coefficient for any response.}
#'     \item{\code{dev.ratio}}{Per penalty, the fraction of the null
#'       deviance explained.}
#'     \item{\code{nulldev}}{The null deviance.}
#'     \item{\code{sweeps}, \code{converged}}{Per penalty, the sweeps run
#'       and whether the fit converged within \code{max_sweeps}.}
#'     \item{\code{call}}{The call.}
#'     \item{\code{dims}}{\code{c(n, p, q)}.}
#'     \item{\code{names}}{The names of the variables and responses.}
#'     \item{\code{problem}}{The checked data and settings, from which
#'       \code{coef()} and \code{predict()} refit at a penalty off the
#'       path. It shares memory with the caller's \code{x} and \code{y}
#'       where R allows.}
#'   }
#'
#' @examples
#' set.seed(1)
#' n <- 100
#' x <- matrix(rnorm(n * 8), n, 8)
#' y <- x[, 1] - 2 * x[, 3] + rnorm(n)
#' fit <- blasso_path(x, y)
#' fit
#' coef(fit, s = 0.1)
#' plot(fit)
#'
#' # Two responses whose errors are correlated, fitted jointly
#' e <- matrix(rnorm(n * 2), n, 2) %*% chol(matrix(c(1, 0.8, 0.8, 1), 2))
#' Y <- cbind(y1 = x[, 1] + e[, 1], y2 = -x[, 2] + e[, 2])
#' separate <- blasso_path(x, Y)
#' omega <- solve(crossprod(Y - predict(separate, x, s = 0.05)[, , 1]) / n)
#' coupled <- blasso_path(x, Y, omega = omega)
#' coef(coupled, s = 0.05)
#'
#' # The elastic net (glmnet's alpha) at one lambda, through blasso() on
#' # the standardised data products
#' sd_n <- function(v) sqrt(mean((v - mean(v))^2))
#' xs <- scale(x, scale = apply(x, 2, sd_n))
#' P <- crossprod(xs) / n
#' C <- crossprod(xs, y - mean(y)) / n
#' lambda <- 0.1
#' alpha <- 0.5
#' b <- blasso(P + lambda * (1 - alpha) * diag(ncol(x)), C,
#'             lambda = lambda * alpha, tol = 1e-10)
#' drop(b) / attr(xs, "scaled:scale")
#'
#' @seealso \code{\link{cv_blasso}()} to choose \eqn{\lambda} by
#'   cross-validation; \code{\link[=coef.blasso_path]{coef}()},
#'   \code{\link[=predict.blasso_path]{predict}()} and
#'   \code{\link[=plot.blasso_path]{plot}()} for the fit;
#'   \code{\link{blasso}()}, the solver on \eqn{P}, \eqn{C} and \eqn{Q}
#'   underneath.
#' @export
blasso_path <- function(x, y, omega = NULL, lambda = NULL, nlambda = 100,
                        lambda_min_ratio = if (n > p) 1e-4 else 1e-2,
                        penalty_factor = 1, intercept = TRUE,
                        standardize = TRUE, tol = 1e-7, max_sweeps = 1e5) {
  if (missing(x)) abort_missing("x")
  if (missing(y)) abort_missing("y")
  problem <- path_problem(x, y, omega, penalty_factor, intercept,
                          standardize, tol, max_sweeps)
  n <- problem$dims[["n"]]
  p <- problem$dims[["p"]]
  lambda <- check_lambda(lambda)
  nlambda <- check_count(nlambda, "nlambda", 2, int_max)
  lambda_min_ratio <- check_number(
    lambda_min_ratio, "lambda_min_ratio",
    "a single number strictly between 0 and 1",
    function(v) is.finite(v) && v > 0 && v < 1)
  if (is.null(lambda)) check_penalised(problem)

  steps <- if (is.null(lambda)) nlambda else length(lambda)
  progress <- path_progressor(steps)
  out <- run_engine(problem, lambda, nlambda, lambda_min_ratio,
                    progress = progress)
  # An early stop leaves steps the progress bar still expects.
  if (!is.null(progress) && length(out$lambda) < steps) {
    progress(amount = steps - length(out$lambda))
  }
  warn_unconverged(out, problem$max_sweeps)
  new_blasso_path(problem, out, match.call())
}

# Checks every argument that describes the problem rather than the
# penalties, and returns the problem as the engine takes it, with the
# names and sizes the methods need.
path_problem <- function(x, y, omega, penalty_factor, intercept,
                         standardize, tol, max_sweeps) {
  x <- as_number_matrix(x, "x")
  n <- nrow(x)
  p <- ncol(x)
  if (n < 2L || p < 1L) {
    abort_arg("x", sprintf(
      "have at least two rows and one column, not %s", describe(x)))
  }
  check_finite(x, "x")
  y <- check_response(y, n)
  q <- ncol(y)
  if (as.double(p) * q > int_max) {
    abort_arg("y", sprintf(
      "have few enough columns that ncol(x) * ncol(y) is at most %d; it is %d * %d",
      int_max, p, q))
  }
  intercept <- check_flag(intercept, "intercept")
  standardize <- check_flag(standardize, "standardize")
  check_response_varies(y, intercept)

  names <- list(
    variables = colnames(x) %||% paste0("V", seq_len(p)),
    responses = colnames(y) %||% paste0("y", seq_len(q)))
  list(x = unname(x), y = unname(y), omega = check_omega(omega, q),
       weights = penalty_weights(penalty_factor, p, q),
       intercept = intercept, standardize = standardize,
       tol = check_number(tol, "tol", "a single finite number >= 0",
                          function(v) is.finite(v) && v >= 0),
       max_sweeps = check_count(max_sweeps, "max_sweeps", 1, int_max),
       dropped = dropped_columns(x, intercept, standardize),
       dims = c(n = n, p = p, q = q), names = names)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# y as an n x q matrix: a plain vector becomes one column.
check_response <- function(y, n) {
  if (is_plain_numbers(y) && is.null(attr(y, "dim", exact = TRUE))) {
    if (length(y) != n) {
      abort_arg("y", sprintf(
        "have one value per row of `x`; `y` has %d values but `x` has %d rows",
        length(y), n))
    }
    y <- matrix(as.double(y), n, 1L)
  } else {
    y <- as_number_matrix(y, "y", "a numeric vector or matrix")
    if (nrow(y) != n) {
      abort_arg("y", sprintf(
        "have one row per row of `x`; `y` has %d rows but `x` has %d",
        nrow(y), n))
    }
    if (ncol(y) < 1L) abort_arg("y", "have at least one column, not 0")
  }
  check_finite(y, "y")
  y
}

# A response that does not vary (about its mean, or about zero without an
# intercept) has nothing to explain: its null deviance is zero.
check_response_varies <- function(y, intercept) {
  flat <- if (intercept) {
    colSums(y != matrix(y[1L, ], nrow(y), ncol(y), byrow = TRUE)) == 0
  } else {
    colSums(y != 0) == 0
  }
  if (any(flat)) {
    what <- if (intercept) "constant" else "all zero"
    if (ncol(y) == 1L) abort_arg("y", sprintf("not be %s", what))
    abort_arg("y", sprintf("vary in every column; column %d of `y` is %s",
                           which(flat)[1L], what))
  }
}

# The columns the engine leaves out: constant ones that centring or scaling
# would turn into zeros or 0/0, and all-zero ones. Comparisons are exact.
dropped_columns <- function(x, intercept, standardize) {
  first <- matrix(x[1L, ], nrow(x), ncol(x), byrow = TRUE)
  constant <- colSums(x != first) == 0
  (constant & (intercept || standardize)) | colSums(x != 0) == 0
}

check_omega <- function(omega, q) {
  if (is.null(omega)) return(NULL)
  what <- sprintf("NULL or a %d x %d numeric matrix, as `y` has %d column%s",
                  q, q, q, if (q == 1L) "" else "s")
  omega <- as_number_matrix(omega, "omega", what)
  if (!identical(dim(omega), c(q, q))) {
    abort_arg("omega", sprintf("be %s, not %s", what, describe(omega)))
  }
  check_finite(omega, "omega")
  omega <- unname(omega)
  mirror <- t(omega)
  gap <- abs(omega - mirror)
  if (max(gap) > 100 * .Machine$double.eps * max(abs(omega))) {
    at <- which.max(gap) - 1L
    i <- at %% q + 1L
    j <- at %/% q + 1L
    abort_arg("omega", sprintf(
      "be symmetric; omega[%d, %d] - omega[%d, %d] is %s",
      i, j, j, i, format(omega[i, j] - omega[j, i], digits = 3)))
  }
  if (any(omega != mirror)) omega <- (omega + mirror) / 2
  factored <- tryCatch(chol(omega), error = function(e) NULL)
  if (is.null(factored)) {
    low <- min(eigen(omega, symmetric = TRUE, only.values = TRUE)$values)
    abort_arg("omega", sprintf(
      "be positive definite; its smallest eigenvalue is %s",
      format(low, digits = 3)))
  }
  omega
}

# penalty_factor as the p x q weights W the engine takes (see the help
# page for the rescaling and its order).
penalty_weights <- function(penalty_factor, p, q) {
  f <- penalty_factor
  what <- sprintf("one number, %d numbers (one per column of `x`) or a %d x %d matrix",
                  p, p, q)
  d <- attr(f, "dim", exact = TRUE)
  if (!is_plain_numbers(f) ||
      !(length(d) == 2L && d[1L] == p && d[2L] == q ||
        is.null(d) && length(f) %in% c(1L, p))) {
    abort_arg("penalty_factor", sprintf("be %s, not %s", what,
                                        describe(f)))
  }
  f <- matrix(as.double(f), p, q)
  ok <- !is.na(f) & f >= 0
  if (!all(ok)) {
    at <- which(!ok)[1L]
    where <- if (is.null(d)) sprintf("[%d]", (at - 1L) %% p + 1L) else
      matrix_position(f, ok)
    abort_arg("penalty_factor", sprintf(
      "be non-negative numbers or Inf; penalty_factor%s is %s",
      where, value_text(f[at])))
  }
  excluded <- f == Inf
  f[excluded] <- 1
  total <- sum_rows(f)
  if (any(total == 0)) {
    abort_arg("penalty_factor", if (q == 1L || is.null(d)) {
      "have a positive entry"
    } else {
      sprintf("have a positive entry in every column; column %d has none",
              which(total == 0)[1L])
    })
  }
  w <- (f * p) / rep(total, each = p)
  if (!all(is.finite(w))) {
    abort_arg("penalty_factor", "have finite entries small enough to rescale")
  }
  w[excluded] <- Inf
  w
}

# A generated sequence needs a penalised variable that can enter:
# otherwise no penalty leaves every fit at zero to start from.
check_penalised <- function(problem) {
  w <- problem$weights[!problem$dropped, , drop = FALSE]
  if (!any(w > 0 & is.finite(w))) {
    abort_arg("penalty_factor", paste0(
      "penalise at least one non-constant variable when `lambda` is NULL; ",
      "give `lambda` to fit the unpenalised variables alone"))
  }
}

check_lambda <- function(lambda) {
  if (is.null(lambda)) return(NULL)
  lambda <- check_penalties(lambda, "lambda")
  if (anyDuplicated(lambda)) {
    at <- anyDuplicated(lambda)
    abort_arg("lambda", sprintf("hold distinct values; lambda[%d] repeats lambda[%d]",
                                at, match(lambda[at], lambda)))
  }
  sort(lambda, decreasing = TRUE)
}

# The engine on a checked problem: the path, one refit (lambda of length
# one with a warm start) or a fold's fit (x and y a subset of rows).
run_engine <- function(problem, lambda, nlambda = length(lambda),
                       lambda_min_ratio = 0.5, start = NULL,
                       progress = NULL, x = problem$x, y = problem$y) {
  path_engine(x, y, problem$omega, problem$weights, lambda = lambda,
              nlambda = nlambda, lambda_min_ratio = lambda_min_ratio,
              intercept = problem$intercept,
              standardize = problem$standardize, tol = problem$tol,
              max_sweeps = problem$max_sweeps, progress = progress,
              start = start)
}

# One warning for all the penalties of a run that stopped at max_sweeps.
warn_unconverged <- function(out, max_sweeps, where = "") {
  bad <- which(!out$converged)
  if (length(bad) == 0L) return(invisible())
  shown <- utils::head(bad, 5L)
  listed <- paste(sprintf("lambda[%d] = %s", shown,
                          format(out$lambda[shown], digits = 4)),
                  collapse = ", ")
  if (length(bad) > length(shown)) listed <- paste0(listed, ", ...")
  warning(sprintf(
    "%d of %d penalties%s stopped at `max_sweeps` = %d before converging: %s",
    length(bad), length(out$converged), where, max_sweeps, listed),
    call. = FALSE)
}

# A progressor over steps when progressr is installed, else NULL.
path_progressor <- function(steps) {
  if (!requireNamespace("progressr", quietly = TRUE)) return(NULL)
  progressr::progressor(steps = steps)
}

new_blasso_path <- function(problem, out, call) {
  p <- problem$dims[["p"]]
  q <- problem$dims[["q"]]
  L <- length(out$lambda)
  labels <- paste0("s", seq_len(L))
  a0 <- matrix(out$a0, q, L, dimnames = list(problem$names$responses,
                                              labels))
  if (q == 1L) a0 <- stats::setNames(a0[1L, ], labels)
  structure(list(
    a0 = a0,
    beta = list(index = out$index, value = out$coef, scaled = out$value,
                start = out$start),
    lambda = out$lambda,
    df = path_df(out$index, out$start, p),
    dev.ratio = out$dev_ratio,
    nulldev = out$null_dev * problem$dims[["n"]],
    sweeps = out$sweeps,
    converged = out$converged,
    call = call,
    dims = problem$dims,
    names = problem$names,
    problem = problem
  ), class = "blasso_path")
}

# Per penalty, the variables (rows) with a non-zero coefficient for some
# response.
path_df <- function(index, start, p) {
  rows <- (index - 1L) %% p
  vapply(seq_len(length(start) - 1L), function(i) {
    run <- seq_len(start[i + 1L] - start[i]) + start[i]
    length(unique(rows[run]))
  }, integer(1))
}
