# ---- the alternation --------------------------------------------------------
#
# A state is what one point of the grid leaves and the next starts from:
# the coefficients as the engine returns them (index, 1-based positions in
# p x q; scaled, their solver-scale values; coef, original-scale values; a0,
# the intercepts), omega and w (the graphical lasso's precision and
# covariance estimates) and S, the covariance of the coefficients'
# residuals.

# S of a fit's residuals, on the centred and standardised data (native:
# src/path/gram.h, residual_covariance()).
joint_residuals <- function(problem, x, y, state, stop = NULL) {
  .Call("kelvora_joint_residuals", x, y, problem$intercept,
        problem$standardize, as.integer(state$index),
        as.double(state$scaled), stop, PACKAGE = "kelvora")
}

# The joint objective's value and terms (src/precision/joint.h).
joint_objective <- function(S, omega, level, weights, state, lambda) {
  .Call("kelvora_joint_objective", S, omega, level, weights,
        as.integer(state$index), as.double(state$scaled), as.double(lambda),
        PACKAGE = "kelvora")
}

# F's terms other than its log determinant, every one non-negative: the
# scale of the relative decrease that stops an alternation.
joint_scale <- function(terms, lambda) {
  (terms[["trace"]] + lambda * terms[["lasso"]]) + terms[["graph"]]
}

# A residual covariance the graphical lasso can take: a response that a
# fit explains exactly leaves the objective unbounded below. where says
# which fit.
check_residual_variance <- function(S, where) {
  flat <- which(!(diag(S) > 0))
  if (length(flat) > 0L) {
    stop(sprintf(paste(
      "the residuals of response %d are all zero %s, where the joint",
      "objective is unbounded below"), flat[1L], where), call. = FALSE)
  }
}

# Given Omega, the coefficients: the engine's lasso with omega = Omega at
# lambda / 2, whose objective is half of F's terms in B (see ?blasso_joint),
# warm-started from the state's coefficients on the solver's scale.
joint_b_step <- function(problem, x, y, state, lambda, stop) {
  p <- problem$dims[["p"]]
  start <- matrix(0, p, problem$dims[["q"]])
  start[state$index] <- state$scaled
  out <- path_engine(x, y, state$omega, problem$weights, lambda = lambda / 2,
                     nlambda = 1L, lambda_min_ratio = 0.5, alpha = 1,
                     intercept = problem$intercept,
                     standardize = problem$standardize,
                     thresh = problem$thresh, maxit = problem$maxit,
                     start = start, stop = stop)
  list(index = out$index, scaled = out$value, coef = out$coef,
       a0 = out$a0[, 1L], converged = out$converged[1L])
}

# Given the coefficients, Omega: the graphical lasso of sparse_precision()
# on their residual covariance, warm-started from the state's estimates
# rescaled to S's variances: W_jk d_j d_k and Omega_jk / (d_j d_k), d_j =
# sqrt((S_jj + rho_jj) / W_jj). A B-step can shrink the residuals a lot, and
# the old W with the new diagonal, all the glasso would change, need not be
# positive definite; the rescaled pair is, and is the old fit in the new
# units.
joint_omega_step <- function(S, rho, state, settings) {
  q <- nrow(S)
  d <- sqrt((diag(S) + rho * diag(settings$penalty)) / diag(state$w))
  # d_j d_k is d_k d_j, bit for bit, so both stay symmetric.
  dd <- d * rep(d, each = q)
  res <- .Call("kelvora_sparse_precision", S, settings$penalty, rho,
               state$w * dd, state$omega / dd, settings$omega_tol,
               as.double(settings$max_sweeps), -1, PACKAGE = "kelvora")
  list(omega = res$omega[[1L]], w = res$w[[1L]],
       converged = res$converged[1L])
}

# The alternation at one (lambda, rho) from a state: B-step, then
# Omega-step, each kept only when F does not rise, until an alternation
# lowers F by at most tol times joint_scale(), or max_iter alternations.
# trace holds F at the start and after every step (kept or not).
joint_point <- function(problem, x, y, lambda, rho, state, settings,
                        stop = NULL) {
  level <- rho * settings$penalty
  weights <- problem$weights
  current <- joint_objective(state$S, state$omega, level, weights, state,
                             lambda)
  trace <- current[["value"]]
  rejected <- 0L
  settled <- TRUE
  converged <- FALSE
  iterations <- 0L
  while (iterations < settings$max_iter) {
    check_stop_flag(stop)
    iterations <- iterations + 1L
    before <- current[["value"]]

    b <- joint_b_step(problem, x, y, state, lambda, stop)
    settled <- settled && b$converged
    S <- joint_residuals(problem, x, y, b, stop)
    check_residual_variance(S, sprintf(
      "at lambda = %s; use larger penalties", format(lambda, digits = 4)))
    after <- joint_objective(S, state$omega, level, weights, b, lambda)
    if (after[["value"]] <= current[["value"]]) {
      state[c("index", "scaled", "coef", "a0")] <- b[c("index", "scaled",
                                                        "coef", "a0")]
      state$S <- S
      current <- after
    } else {
      rejected <- rejected + 1L
    }
    trace <- c(trace, current[["value"]])

    check_stop_flag(stop)
    o <- joint_omega_step(state$S, rho, state, settings)
    settled <- settled && o$converged
    after <- joint_objective(state$S, o$omega, level, weights, state, lambda)
    if (after[["value"]] <= current[["value"]]) {
      state$omega <- o$omega
      state$w <- o$w
      current <- after
    } else {
      rejected <- rejected + 1L
    }
    trace <- c(trace, current[["value"]])

    if (before - current[["value"]] <=
        settings$tol * joint_scale(current, lambda)) {
      converged <- TRUE
      break
    }
  }
  list(state = state, objective = current[["value"]], trace = trace,
       iterations = iterations, converged = converged, settled = settled,
       rejected = rejected)
}

# The null model: the fit of the unpenalised variables alone (none, unless
# penalty_factor has zeros) with the residual covariance S0 it leaves, and
# the graphical lasso's answer to S0 at any rho at or above the largest
# off-diagonal |S0_jk|: Omega0 = diag(1 / (S0_kk + d)), d = rho_max with a
# penalised diagonal and 0 otherwise, W0 = S0 with that diagonal. With
# lambda_max = TRUE, also the smallest lambda at which the coefficients
# given Omega0 stay there: twice the engine's own lambda_max with omega =
# Omega0.
joint_null <- function(problem, x, y, settings, lambda_max = FALSE,
                       stop = NULL) {
  q <- problem$dims[["q"]]
  engine <- function(omega, lambda) {
    path_engine(x, y, omega, problem$weights, lambda = lambda,
                nlambda = 2L, lambda_min_ratio = 0.99, alpha = 1,
                intercept = problem$intercept,
                standardize = problem$standardize, thresh = problem$thresh,
                maxit = problem$maxit, stop = stop)
  }
  # With nothing penalised the fit is the same at every penalty.
  free <- !joint_penalised(problem, x)
  first <- function(out) {
    run <- seq_len(out$start[2L])
    list(index = out$index[run], scaled = out$value[run],
         coef = out$coef[run], a0 = out$a0[, 1L])
  }
  state <- first(engine(NULL, if (free) 1 else NULL))
  S0 <- joint_residuals(problem, x, y, state, stop)
  check_residual_variance(S0, "in the fit of the unpenalised variables")
  off <- abs(S0)
  diag(off) <- 0
  rho_max <- max(off)
  d <- if (settings$penalize_diagonal) rho_max else 0
  w <- S0
  diag(w) <- diag(S0) + d
  omega <- matrix(0, q, q)
  diag(omega) <- 1 / diag(w)
  out <- list(state = c(state, list(omega = omega, w = w, S = S0)),
              rho_max = rho_max, lambda_max = NULL)
  if (lambda_max && !free) {
    top <- engine(omega, NULL)
    out$lambda_max <- 2 * top$lambda[1L]
    out$state[c("index", "scaled", "coef", "a0")] <- first(top)
    out$state$S <- joint_residuals(problem, x, y, out$state, stop)
  }
  out
}

# Whether some penalised variable can enter the fit on the rows x (a
# fold's, perhaps), whose own constant columns are left out.
joint_penalised <- function(problem, x) {
  columns <- scan_numbers(x, "x", columns = TRUE)
  dropped <- dropped_columns(columns, problem$intercept, problem$standardize)
  w <- problem$weights[!dropped, , drop = FALSE]
  any(w > 0 & is.finite(w))
}

# The grid: lambda (decreasing, L) by rho (decreasing, R), point (i, l) at
# position i + (l - 1) L, lambda varying fastest. Each point starts from
# the state of its neighbour at the previous lambda (same rho) or at the
# previous rho (same lambda), whichever has the lower F at this point's
# penalties, the previous lambda on a tie; point (1, 1) from the null
# model.
joint_grid <- function(problem, x, y, lambda, rho, null, settings,
                       progress = NULL, stop = NULL) {
  L <- length(lambda)
  R <- length(rho)
  points <- vector("list", L * R)
  for (l in seq_len(R)) {
    for (i in seq_len(L)) {
      g <- i + (l - 1L) * L
      start <- if (i == 1L && l == 1L) null else
        if (l == 1L) points[[g - 1L]]$state else
        if (i == 1L) points[[g - L]]$state else
        joint_better(points[[g - 1L]]$state, points[[g - L]]$state,
                     problem, lambda[i], rho[l], settings)
      points[[g]] <- joint_point(problem, x, y, lambda[i], rho[l], start,
                                 settings, stop)
      if (!is.null(progress)) progress()
    }
  }
  points
}

joint_better <- function(a, b, problem, lambda, rho, settings) {
  level <- rho * settings$penalty
  fa <- joint_objective(a$S, a$omega, level, problem$weights, a, lambda)
  fb <- joint_objective(b$S, b$omega, level, problem$weights, b, lambda)
  if (fb[["value"]] < fa[["value"]]) b else a
}

# The settings of the alternation and of the graphical lasso.
joint_settings <- function(q, tol, max_iter, omega_tol, max_sweeps,
                           penalize_diagonal) {
  penalize_diagonal <- check_flag(penalize_diagonal, "penalize_diagonal")
  penalty <- matrix(1, q, q)
  if (!penalize_diagonal) diag(penalty) <- 0
  positive <- function(v) is.finite(v) && v > 0
  list(
    tol = check_number(tol, "tol", "a single positive finite number",
                       positive),
    max_iter = check_count(max_iter, "max_iter", 1, int_max),
    omega_tol = check_number(omega_tol, "omega_tol",
                             "a single positive finite number", positive),
    max_sweeps = check_count(max_sweeps, "max_sweeps", 1, int_max),
    penalize_diagonal = penalize_diagonal, penalty = penalty)
}

# ---- the fit ----------------------------------------------------------------

#' Joint estimate of a regression's coefficients and its errors' precision
#'
#' Estimates the sparse coefficients \eqn{B} of a regression of several
#' responses on \code{x} together with the sparse precision matrix
#' \eqn{\Omega}{Omega} of their errors, over a grid of penalties
#' \eqn{(\lambda, \rho)}{(lambda, rho)}. At each point of the grid it
#' minimises the penalised negative Gaussian log-likelihood
#' \deqn{F(B, \Omega) = \frac1n \mathrm{tr}\left((\tilde Y - \tilde X B)\,
#'   \Omega\, (\tilde Y - \tilde X B)^\top\right) - \log\det\Omega +
#'   \lambda \sum_{j,k} W_{jk} |B_{jk}| + \rho \sum_{j \ne k}
#'   |\Omega_{jk}|}{F(B, Omega) = tr((Y~ - X~B) Omega (Y~ - X~B)')/n - log
#'   det Omega + lambda sum_jk W_jk |B_jk| + rho sum_{j != k} |Omega_jk|}
#' by alternating the coupled lasso in \eqn{B} given \eqn{\Omega}{Omega}
#' with the graphical lasso in \eqn{\Omega}{Omega} given the residuals, each
#' warm-started, until \eqn{F} stops falling. \eqn{\tilde X}{X~} and
#' \eqn{\tilde Y}{Y~} are the data centred and standardised exactly as
#' \code{\link{blasso_path}()} does (see its section on the data products):
#' \eqn{B} is on the standardised scale of \code{x}, \eqn{\Omega}{Omega} on
#' the scale of \code{y}, and the coefficients are reported on the original
#' scale with intercepts, as \code{blasso_path()} reports them.
#' \eqn{W} is \code{penalty_factor} rescaled as \code{blasso_path()}
#' rescales it.
#'
#' @section The two steps:
#' Write \eqn{R = \tilde Y - \tilde X B}{R = Y~ - X~B} and \eqn{S = R^\top R
#' / n}{S = R'R / n}, so that the first term of \eqn{F} is
#' \eqn{\mathrm{tr}(S \Omega)}{tr(S Omega)}.
#' \describe{
#'   \item{The B-step}{Given \eqn{\Omega}{Omega}, \eqn{F} is twice the
#'     objective of \code{\link{blasso_path}(x, y, omega = Omega, lambda =
#'     lambda / 2)}, \eqn{\frac{1}{2n} \mathrm{tr}(R \Omega R^\top) +
#'     \frac{\lambda}{2} \sum W |B|}{1/(2n) tr(R Omega R') + (lambda / 2) sum
#'     W |B|}, plus terms free of \eqn{B}: the step is that fit, by the same
#'     engine, at \eqn{\lambda / 2}{lambda / 2} (an exact halving), started
#'     from the current \eqn{B} and stopped by its certificate at
#'     \code{thresh} within \code{maxit} passes.}
#'   \item{The Omega-step}{Given \eqn{B}, \eqn{F} is the objective of
#'     \code{\link{sparse_precision}(S, rho, penalize_diagonal =
#'     penalize_diagonal)} plus terms free of \eqn{\Omega}{Omega}: the step
#'     is that fit, started from the current \eqn{\Omega}{Omega} and its
#'     covariance estimate \eqn{W} rescaled to the new variances
#'     (\eqn{W_{jk} d_j d_k}{W_jk d_j d_k} and \eqn{\Omega_{jk} / (d_j
#'     d_k)}{Omega_jk / (d_j d_k)}, \eqn{d_j = \sqrt{(S_{jj} + \rho_{jj}) /
#'     W_{jj}}}{d_j = sqrt((S_jj + rho_jj) / W_jj)}, which keeps both
#'     positive definite however much the B-step shrank the residuals), and
#'     stopped at its duality gap \code{omega_tol} per response within
#'     \code{max_sweeps} sweeps. The diagonal is
#'     unpenalised unless \code{penalize_diagonal = TRUE}, which adds
#'     \eqn{\rho \sum_k \Omega_{kk}}{rho sum_k Omega_kk} to \eqn{F}.}
#' }
#' Each step is certified only to within its tolerance, and neither
#' solver's iterates need fall monotonically from the start it is given
#' (the engine extrapolates and solves Newton systems; the graphical
#' lasso works on the dual), so a step's result is kept only when \eqn{F}
#' at it is no larger than \eqn{F} before it; otherwise the state before
#' the step is kept, and the step counts as rejected. \eqn{F} therefore
#' never increases from one step to the next, as every fit's \code{trace}
#' shows. One alternation is a B-step followed by an Omega-step; the
#' alternations stop once one of them lowers \eqn{F} by at most
#' \code{tol} times \eqn{(\mathrm{tr}(S\Omega) + \lambda \sum W|B|) +
#' \rho \sum |\Omega_{jk}|}{(tr(S Omega) + lambda sum W|B|) + rho sum
#' |Omega_jk|}, the terms of \eqn{F} other than its log determinant, all
#' non-negative (at the optimum in \eqn{\Omega}{Omega} the trace and its
#' penalty add up to \eqn{q}), or after \code{max_iter} alternations, when
#' the point is flagged in \code{converged} and a warning names it.
#'
#' A response that \eqn{B} fits exactly leaves \eqn{S} singular and \eqn{F}
#' unbounded below (its precision may grow without limit); the call stops
#' with an error naming the penalty if that happens.
#'
#' @section The grid:
#' When \code{lambda} and \code{rho} are \code{NULL} the grid starts at the
#' null model: \eqn{B_0}, the fit of the unpenalised variables alone (none
#' unless \code{penalty_factor} has zeros), with residual covariance
#' \eqn{S_0}, and \eqn{\Omega_0 = \mathrm{diag}(1 / S_{0,kk})}{Omega0 =
#' diag(1 / S0_kk)}, the graphical lasso's estimate from \eqn{S_0} at any
#' \eqn{\rho \ge \rho_{max} = \max_{j \ne k} |S_{0,jk}|}{rho >= rho_max =
#' max_{j != k} |S0_jk|} (with a penalised diagonal, \eqn{1 / (S_{0,kk} +
#' \rho_{max})}{1 / (S0_kk + rho_max)}). \eqn{\lambda_{max}}{lambda_max} is
#' twice \code{blasso_path()}'s own \eqn{\lambda_{max}}{lambda_max} with
#' \code{omega} \eqn{= \Omega_0}{= Omega0}: the smallest \eqn{\lambda}
#' at which \eqn{B_0} is the B-step's answer to \eqn{\Omega_0}{Omega0}, so
#' that \eqn{(B_0, \Omega_0)}{(B0, Omega0)} is the fit at
#' \eqn{(\lambda_{max}, \rho_{max})}{(lambda_max, rho_max)}, the grid's
#' first point, as glmnet's path starts from the null model. Both
#' sequences then fall on a log scale, \code{nlambda} values to
#' \code{lambda_min_ratio} \eqn{\lambda_{max}}{lambda_max} and \code{nrho}
#' values to \code{rho_min_ratio} \eqn{\rho_{max}}{rho_max}, with the bits
#' of \code{blasso_path()}'s sequence. Given \code{lambda} or \code{rho},
#' they are sorted into decreasing order and used whole.
#'
#' Point \eqn{(i, l)}, at \eqn{(\lambda_i, \rho_l)}{(lambda_i, rho_l)},
#' starts from the fit of one of its two neighbours that come before it: at
#' \eqn{(i - 1, l)}, the previous \eqn{\lambda} and the same \eqn{\rho}, or
#' at \eqn{(i, l - 1)}, the same \eqn{\lambda} and the previous \eqn{\rho},
#' whichever has the lower \eqn{F} at \eqn{(\lambda_i, \rho_l)}{(lambda_i,
#' rho_l)} (the previous \eqn{\lambda} on a tie); point \eqn{(1, 1)} starts
#' from the null model. So the grid is warm-started along both directions,
#' and each point's fit depends on the grid before it, not on the order in
#' which the points are visited (columns of \eqn{\rho} in turn, each down
#' the \eqn{\lambda} sequence). The defaults, a \eqn{10 \times 5}{10 x 5}
#' grid, keep \code{\link{cv_blasso_joint}()} to seconds on data of
#' hundreds of observations and tens of variables and responses.
#'
#' @section Exactness:
#' Every number that decides the result is computed by the package's own
#' code in a fixed order, so a fit has the same bits on every machine,
#' build and \code{future::plan()}: \eqn{\tilde X}{X~} and \eqn{\tilde
#' Y}{Y~} as \code{blasso_path()} forms them; \eqn{r_{ik}}{r_ik} starts at
#' \eqn{\tilde y_{ik}}{y~_ik} and subtracts \eqn{\tilde x_{ij}
#' B_{jk}}{x~_ij B_jk} over the non-zero \eqn{B_{jk}}{B_jk}, \eqn{j}
#' increasing; \eqn{S_{mk} = (\sum_i r_{im} r_{ik}) / n}{S_mk = (sum_i r_im
#' r_ik) / n}, \eqn{i} increasing. \eqn{F} is \eqn{((t - d) + \lambda a) +
#' g}, where \eqn{t = \sum S_{mk} \Omega_{mk}}{t = sum S_mk Omega_mk} and
#' \eqn{g = \sum \rho_{mk} |\Omega_{mk}|}{g = sum rho_mk |Omega_mk|} run
#' over the non-zero \eqn{\Omega_{mk}}{Omega_mk}, \eqn{k} outer and \eqn{m}
#' inner (\eqn{\rho_{mk}}{rho_mk} is \eqn{\rho}{rho} off the diagonal and
#' on it 0, or \eqn{\rho}{rho} when it is penalised); \eqn{a = \sum W_{jk}
#' |B_{jk}|}{a = sum W_jk |B_jk|} over the non-zero \eqn{B_{jk}}{B_jk}
#' column by column, \eqn{j} increasing; and \eqn{d = \log\det\Omega}{d =
#' log det Omega} from the Cholesky factor of \code{\link{sparse_precision}()},
#' rows in their own order. A factor that fails makes \eqn{F} infinite,
#' and the step that led there is rejected. Every sum starts at 0 and adds
#' one term at a time, one rounding per operation.
#'
#' @param x,y The data, as for \code{\link{blasso_path}()}; \code{y} has at
#'   least two columns.
#' @param lambda \code{NULL} for the sequence described under "The grid",
#'   or positive finite penalties on \eqn{B}.
#' @param rho \code{NULL} for the sequence described under "The grid", or
#'   non-negative finite penalties on \eqn{\Omega}{Omega}.
#' @param nlambda,nrho The lengths of the generated sequences, each at
#'   least 1; the grid has at most 10000 points.
#' @param lambda_min_ratio,rho_min_ratio The smallest generated penalty of
#'   each sequence as a fraction of its first, strictly between 0 and 1.
#' @param penalty_factor,intercept,standardize As for
#'   \code{\link{blasso_path}()}.
#' @param penalize_diagonal \code{TRUE} to penalise the diagonal of
#'   \eqn{\Omega}{Omega} too; \code{FALSE}, the default, as for
#'   \code{\link{sparse_precision}()}.
#' @param tol The relative decrease of \eqn{F} over one alternation at
#'   which a point stops: a single positive finite number.
#' @param max_iter The most alternations at one point: a single whole
#'   number \eqn{\ge 1}{>= 1}.
#' @param thresh,maxit The B-step's certificate and its bound on passes,
#'   as for \code{\link{blasso_path}()}.
#' @param omega_tol,max_sweeps The Omega-step's duality gap per response
#'   and its bound on sweeps: \code{tol} and \code{max_sweeps} of
#'   \code{\link{sparse_precision}()}.
#'
#' @return An object of class \code{"blasso_joint"}, a list with
#'   \describe{
#'     \item{\code{lambda}, \code{rho}}{The \eqn{L} and \eqn{R} penalties
#'       of the grid, decreasing.}
#'     \item{\code{beta}, \code{a0}}{The coefficients of every point,
#'       stored as \code{\link{blasso_path}()} stores a path's (with
#'       \code{start} of length \eqn{LR + 1}), the points in the order
#'       \eqn{(1, 1), (2, 1), \ldots, (L, 1), (1, 2), \ldots}: \eqn{\lambda}
#'       varying fastest; \code{a0} the \eqn{q \times L \times R}{q x L x
#'       R} intercepts. \code{coef()} turns them into matrices.}
#'     \item{\code{omega}}{The \eqn{q \times q \times L \times R}{q x q x L
#'       x R} array of the estimates of \eqn{\Omega}{Omega}:
#'       \code{omega[, , i, l]} at \eqn{(\lambda_i, \rho_l)}{(lambda_i,
#'       rho_l)}.}
#'     \item{\code{df}, \code{edges}}{\eqn{L \times R}{L x R}: the variables
#'       with a non-zero coefficient for some response, and the non-zero
#'       entries of \eqn{\Omega}{Omega} above its diagonal.}
#'     \item{\code{objective}, \code{iterations}, \code{converged},
#'       \code{settled}, \code{rejected}}{\eqn{L \times R}{L x R}: \eqn{F}
#'       at the fit; its alternations; whether they met \code{tol} before
#'       \code{max_iter}; whether every step met its own tolerance; the
#'       steps rejected.}
#'     \item{\code{trace}}{Per point, in the order of \code{beta}: \eqn{F}
#'       at the start and after every step, never increasing.}
#'     \item{\code{call}, \code{dims}, \code{names}}{As for
#'       \code{blasso_path()}.}
#'     \item{\code{settings}, \code{problem}}{The checked settings and data,
#'       from which \code{coef()} and \code{predict()} refit off the grid.}
#'   }
#'
#' @examples
#' set.seed(1)
#' omega <- sf_precision(6, signed = TRUE, unit_diagonal = "covariance")
#' x <- matrix(rnorm(100 * 10), 100, 10)
#' coef <- matrix(0, 10, 6)
#' coef[cbind(1:6, 1:6)] <- 1
#' y <- sample_responses(x, coef, omega)
#' fit <- blasso_joint(x, y, nlambda = 5, nrho = 3)
#' fit
#' coef(fit, s = fit$lambda[3], rho = fit$rho[3], omega = TRUE)
#' # F never increases along a point's steps
#' all(diff(fit$trace[[15]]) <= 0)
#'
#' @seealso \code{\link{cv_blasso_joint}()} to choose \eqn{(\lambda,
#'   \rho)}{(lambda, rho)} by cross-validation;
#'   \code{\link[=coef.blasso_joint]{coef}()} and the other methods;
#'   \code{\link{blasso_path}()} and \code{\link{sparse_precision}()}, the
#'   two steps.
#' @export
blasso_joint <- function(x, y, lambda = NULL, rho = NULL, nlambda = 10,
                         nrho = 5,
                         lambda_min_ratio = if (n >= p) 0.01 else 0.05,
                         rho_min_ratio = 0.01, penalty_factor = 1,
                         penalize_diagonal = FALSE, intercept = TRUE,
                         standardize = TRUE, tol = 1e-5, max_iter = 500,
                         thresh = 1e-7, maxit = 1e5, omega_tol = 1e-10,
                         max_sweeps = 1e4) {
  if (missing(x)) abort_missing("x")
  if (missing(y)) abort_missing("y")
  problem <- joint_problem(x, y, penalty_factor, intercept, standardize,
                           thresh, maxit)
  n <- problem$dims[["n"]]
  p <- problem$dims[["p"]]
  q <- problem$dims[["q"]]
  settings <- joint_settings(q, tol, max_iter, omega_tol, max_sweeps,
                             penalize_diagonal)
  lambda <- check_lambda(lambda)
  rho <- check_rho(rho)
  nlambda <- check_count(nlambda, "nlambda", 1, max_grid)
  nrho <- check_count(nrho, "nrho", 1, max_grid)
  if (is.null(lambda)) {
    lambda_min_ratio <- check_number(
      lambda_min_ratio, "lambda_min_ratio",
      "a single number strictly between 0 and 1",
      function(v) is.finite(v) && v > 0 && v < 1)
    check_ratio_spread(lambda_min_ratio, nlambda)
    check_penalised(problem)
  }
  if (is.null(rho)) {
    rho_min_ratio <- check_number(
      rho_min_ratio, "rho_min_ratio",
      "a single number strictly between 0 and 1",
      function(v) is.finite(v) && v > 0 && v < 1)
    highest <- exp(-1e-12 * (nrho - 1))
    if (rho_min_ratio > highest) {
      abort_arg("rho_min_ratio", sprintf(
        "be far enough below 1 for %d distinct penalties: at most %s, not %s",
        nrho, format(highest, digits = 15),
        format(rho_min_ratio, digits = 17)))
    }
  }
  size <- as.double(if (is.null(lambda)) nlambda else length(lambda)) *
    (if (is.null(rho)) nrho else length(rho))
  if (size > max_grid) {
    abort_arg(if (is.null(rho)) "nrho" else "rho", sprintf(
      "leave at most %d points in the grid of (lambda, rho), not %s",
      max_grid, format(size)))
  }

  null <- joint_null(problem, problem$x, problem$y, settings,
                     lambda_max = is.null(lambda))
  if (is.null(lambda)) {
    lambda <- lambda_sequence(null$lambda_max, lambda_min_ratio, nlambda)
  }
  if (is.null(rho)) {
    if (!(null$rho_max > 0)) {
      abort_arg("rho", paste(
        "be given: the residuals of the null model are uncorrelated, so no",
        "sequence can start from their largest covariance"))
    }
    rho <- lambda_sequence(null$rho_max, rho_min_ratio, nrho)
  }
  progress <- path_progressor(length(lambda) * length(rho))
  points <- joint_grid(problem, problem$x, problem$y, lambda, rho,
                       null$state, settings, progress)
  fit <- new_blasso_joint(problem, settings, lambda, rho, points,
                          match.call())
  warn_joint(fit)
  fit
}

# The most points of a grid of (lambda, rho).
max_grid <- 1e4

# The problem as blasso_path() checks it, with at least two responses.
joint_problem <- function(x, y, penalty_factor, intercept, standardize,
                          thresh, maxit) {
  problem <- path_problem(x, y, NULL, 1, penalty_factor, intercept,
                          standardize, thresh, maxit)
  if (problem$dims[["q"]] < 2L) {
    abort_arg("y", sprintf(
      "have at least two columns, whose errors' precision to estimate; it has %d",
      problem$dims[["q"]]))
  }
  problem
}

check_rho_values <- function(rho) {
  if (!is_plain_numbers(rho) || !is.null(attr(rho, "dim")) ||
      length(rho) < 1L) {
    abort_arg("rho", sprintf("be NULL or a numeric vector, not %s",
                             describe(rho)))
  }
  rho <- as.double(rho)
  ok <- is.finite(rho) & rho >= 0
  if (!all(ok)) {
    at <- which(!ok)[1L]
    abort_arg("rho", sprintf("be non-negative and finite; rho[%d] is %s", at,
                             value_text(rho[at])))
  }
  rho
}

# A grid's rho: its values, distinct, largest first.
check_rho <- function(rho) {
  if (is.null(rho)) return(NULL)
  rho <- check_rho_values(rho)
  if (anyDuplicated(rho)) {
    at <- anyDuplicated(rho)
    abort_arg("rho", sprintf("hold distinct values; rho[%d] repeats rho[%d]",
                             at, match(rho[at], rho)))
  }
  sort(rho, decreasing = TRUE)
}

new_blasso_joint <- function(problem, settings, lambda, rho, points, call) {
  p <- problem$dims[["p"]]
  q <- problem$dims[["q"]]
  L <- length(lambda)
  R <- length(rho)
  grid <- function(f, type) matrix(vapply(points, f, type), L, R)
  index <- unlist(lapply(points, function(t) t$state$index))
  responses <- problem$names$responses
  omega <- array(unlist(lapply(points, function(t) t$state$omega)),
                 c(q, q, L, R), dimnames = list(responses, responses, NULL,
                                                NULL))
  structure(list(
    a0 = array(unlist(lapply(points, function(t) t$state$a0)), c(q, L, R),
               dimnames = list(responses, NULL, NULL)),
    beta = list(
      index = as.integer(index),
      value = as.double(unlist(lapply(points, function(t) t$state$coef))),
      scaled = as.double(unlist(lapply(points, function(t) t$state$scaled))),
      start = c(0L, cumsum(vapply(points, function(t) length(t$state$index),
                                  integer(1))))),
    omega = omega,
    lambda = lambda,
    rho = rho,
    df = grid(function(t) {
      length(unique((t$state$index - 1L) %% p))
    }, integer(1)),
    edges = grid(function(t) {
      o <- t$state$omega
      as.integer(sum(o[upper.tri(o)] != 0))
    }, integer(1)),
    objective = grid(function(t) t$objective, double(1)),
    iterations = grid(function(t) t$iterations, integer(1)),
    converged = grid(function(t) t$converged, logical(1)),
    settled = grid(function(t) t$settled, logical(1)),
    rejected = grid(function(t) t$rejected, integer(1)),
    trace = lapply(points, `[[`, "trace"),
    call = call,
    dims = problem$dims,
    names = problem$names,
    settings = settings,
    problem = problem
  ), class = "blasso_joint")
}

# One warning for the points that met their bound of alternations, one for
# those whose steps did not all reach their own tolerance.
warn_joint <- function(fit, where = "") {
  L <- length(fit$lambda)
  name <- function(g) {
    i <- (g - 1L) %% L + 1L
    l <- (g - 1L) %/% L + 1L
    sprintf("(lambda[%d] = %s, rho[%d] = %s)", i,
            format(fit$lambda[i], digits = 4), l,
            format(fit$rho[l], digits = 4))
  }
  listed <- function(bad) {
    shown <- utils::head(bad, 5L)
    text <- paste(vapply(shown, name, ""), collapse = ", ")
    if (length(bad) > length(shown)) text <- paste0(text, ", ...")
    text
  }
  bad <- which(!fit$converged)
  if (length(bad) > 0L) {
    warning(sprintf(paste(
      "%d of %d points of the grid%s stopped at `max_iter` = %d alternations",
      "before the objective settled to `tol` = %s: %s"),
      length(bad), length(fit$converged), where, fit$settings$max_iter,
      format(fit$settings$tol), listed(bad)), call. = FALSE)
  }
  bad <- which(!fit$settled)
  if (length(bad) > 0L) {
    warning(sprintf(paste(
      "%d of %d points of the grid%s had steps that did not reach their",
      "tolerance (`thresh` within `maxit` passes, or `omega_tol` within",
      "`max_sweeps` sweeps): %s"),
      length(bad), length(fit$settled), where, listed(bad)), call. = FALSE)
  }
}

# ---- cross-validation ---------------------------------------------------------

#' Cross-validated joint estimate of coefficients and precision
#'
#' Fits \code{\link{blasso_joint}()} to all the data, then again with each
#' fold held out, on the full fit's grid of \eqn{(\lambda, \rho)}{(lambda,
#' rho)}, and measures each fold's prediction error on the observations
#' held out. The point of the grid with the smallest mean error is
#' \code{(lambda_min, rho_min)}; \code{(lambda_1se, rho_1se)} is the most
#' penalised point whose mean error is within one standard error of that
#' minimum, in the spirit of glmnet's \code{cv.glmnet()}.
#'
#' @section The error:
#' The error is the one of \code{\link{cv_blasso}()}: the squared
#' prediction error summed over the responses, \eqn{e_i = \sum_m (y_{im} -
#' \hat y_{im})^2}{e_i = sum_m (y_im - yhat_im)^2}, averaged over the
#' held-out observations of a fold and then over the folds, with the same
#' order of operations and the same standard error (see
#' \code{\link{cv_blasso}()}'s section on the error curve), at every point
#' of the grid. The \eqn{\Omega}{Omega}-weighted error \eqn{(y_i - \hat
#' y_i) \hat\Omega (y_i - \hat y_i)^\top}{(y_i - yhat_i) Omega^ (y_i -
#' yhat_i)'} was the other candidate, and is not used: with the estimated
#' \eqn{\hat\Omega}{Omega^} of each point, every point would be measured
#' on its own scale, and a point whose \eqn{\hat\Omega}{Omega^} is smaller
#' (errors believed larger) would look better for that alone; with one
#' fixed \eqn{\Omega}{Omega} there is none to hand that the data did not
#' also choose. The plain squared error puts every point, and the separate
#' and coupled lassos of \code{cv_blasso()}, on one scale, and measures
#' what the choice is for: prediction. \eqn{\rho}{rho} then matters
#' through what \eqn{\Omega}{Omega} does to \eqn{B}; the error surface is
#' often flat along \eqn{\rho}{rho}, and the sparsity of
#' \eqn{\Omega}{Omega} that prediction chooses need not be the one that
#' recovers its graph best.
#'
#' @section The choice:
#' \code{(lambda_min, rho_min)} is the point of the smallest mean error; on
#' a tie, the one of the largest \eqn{\lambda}, then of the largest
#' \eqn{\rho}. \code{(lambda_1se, rho_1se)} is, among the points whose mean
#' error is at most the minimum plus its standard error, the one of the
#' largest \eqn{\lambda}, and at that \eqn{\lambda} the largest
#' \eqn{\rho}: the sparsest \eqn{B} first, as glmnet takes the largest
#' \eqn{\lambda}, then the sparsest \eqn{\Omega}{Omega}. \code{coef()},
#' \code{predict()} and \code{$omega} read the fit at the 1se point unless
#' told otherwise.
#'
#' @section Parallel folds and stopping:
#' As for \code{\link{cv_blasso}()}: the folds are drawn once, up front,
#' from R's random numbers (so \code{set.seed()} reproduces them), or given
#' by \code{foldid} as labels; with future.apply installed they run
#' through \code{future.apply::future_lapply()} under the
#' \code{future::plan()} in force, with the same bits under any plan; with
#' progressr installed each point of the full grid and each fold is
#' reported as a step. An interrupt or a time limit raises the call's stop
#' flag, which the folds' B-steps look for as they run and the folds
#' themselves between steps.
#'
#' @param x,y The data, as for \code{\link{blasso_joint}()}.
#' @param ... Further arguments for \code{\link{blasso_joint}()}, such as
#'   \code{nlambda}, \code{rho} or \code{penalty_factor}; they apply to the
#'   full fit and to every fold.
#' @param nfolds,foldid As for \code{\link{cv_blasso}()}.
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
#'       \code{1se}).}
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
#' cv$omega
#' coef(cv, s = "lambda_min")
#' plot(cv)
#' plot(cv, type = "graph")
#' @seealso \code{\link{blasso_joint}()} for the fits,
#'   \code{\link{cv_blasso}()} for the separate and coupled lassos.
#' @export
cv_blasso_joint <- function(x, y, ..., nfolds = 10, foldid = NULL) {
  if (missing(x)) abort_missing("x")
  if (missing(y)) abort_missing("y")
  n <- nrow(as_number_matrix(x, "x"))
  foldid <- fold_labels(nfolds, foldid, n)
  folds <- max(foldid)
  fit <- blasso_joint(x, y, ...)
  fit$call <- match.call()
  fit$call[[1L]] <- quote(blasso_joint)
  fit$call$nfolds <- fit$call$foldid <- NULL

  progress <- path_progressor(folds)
  flag <- new_stop_flag()
  finished <- FALSE
  on.exit(if (!finished) raise_stop_flag(flag), add = TRUE)
  runs <- map_folds(seq_len(folds), joint_fold_error, fit = fit,
                    foldid = foldid, progress = progress, stop = flag)
  finished <- TRUE
  late <- vapply(runs, function(r) sum(!r$converged), integer(1))
  unsettled <- vapply(runs, function(r) sum(!r$settled), integer(1))
  if (any(late > 0L)) {
    warning(sprintf(paste(
      "%d points of the grid, in %d of %d folds, stopped at `max_iter` = %d",
      "alternations before the objective settled to `tol` = %s"),
      sum(late), sum(late > 0L), folds, fit$settings$max_iter,
      format(fit$settings$tol)), call. = FALSE)
  }
  if (any(unsettled > 0L)) {
    warning(sprintf(paste(
      "%d points of the grid, in %d of %d folds, had steps that did not",
      "reach their tolerance"),
      sum(unsettled), sum(unsettled > 0L), folds), call. = FALSE)
  }

  L <- length(fit$lambda)
  R <- length(fit$rho)
  sizes <- as.double(tabulate(foldid, folds))
  total <- matrix(0, L, R)
  for (f in seq_len(folds)) total <- total + sizes[f] * runs[[f]]$error
  cvm <- total / n
  spread <- matrix(0, L, R)
  for (f in seq_len(folds)) {
    d <- runs[[f]]$error - cvm
    spread <- spread + (d * d) * sizes[f]
  }
  cvsd <- sqrt((spread / n) / (folds - 1))

  best <- joint_choice(cvm <= min(cvm))
  within <- joint_choice(cvm <= cvm[best[1L], best[2L]] +
                           cvsd[best[1L], best[2L]])
  index <- rbind(min = best, `1se` = within)
  colnames(index) <- c("lambda", "rho")
  structure(list(
    lambda = fit$lambda, rho = fit$rho, cvm = cvm, cvsd = cvsd,
    cvup = cvm + cvsd, cvlo = cvm - cvsd, nzero = fit$df, edges = fit$edges,
    name = "Mean squared error",
    lambda_min = fit$lambda[best[1L]], rho_min = fit$rho[best[2L]],
    lambda_1se = fit$lambda[within[1L]], rho_1se = fit$rho[within[2L]],
    index = index, omega = fit$omega[, , within[1L], within[2L]],
    fit = fit, foldid = foldid, call = match.call()
  ), class = "cv_blasso_joint")
}

# Among the points of the grid that `ok` marks (an L x R logical matrix),
# the one of the largest lambda, and at that lambda the largest rho: the
# most penalised, as glmnet takes the largest lambda. Returns c(i, l).
joint_choice <- function(ok) {
  i <- which(apply(ok, 1L, any))[1L]
  c(i, which(ok[i, ])[1L])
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
                       fit$settings, stop = stop)
  held <- foldid == k
  newx <- problem$x[held, , drop = FALSE]
  y <- problem$y[held, , drop = FALSE]
  p <- problem$dims[["p"]]
  q <- problem$dims[["q"]]
  error <- vapply(points, function(t) {
    fitted <- predict_linear(newx, t$state$index, t$state$coef, t$state$a0,
                             p, q)
    e <- double(nrow(y))
    for (m in seq_len(q)) {
      d <- y[, m] - fitted[, m]
      e <- e + d * d
    }
    sum_left(e) / nrow(y)
  }, double(1))
  if (!is.null(progress)) progress()
  L <- length(fit$lambda)
  list(error = matrix(error, L),
       converged = vapply(points, `[[`, logical(1), "converged"),
       settled = vapply(points, `[[`, logical(1), "settled"))
}

# ---- methods ------------------------------------------------------------------

#' Coefficients, precision, predictions and plots of a joint fit
#'
#' Read a \code{\link{blasso_joint}()} fit, or a
#' \code{\link{cv_blasso_joint}()} result, the way glmnet's fits are read.
#' The coefficients come back on the original scale, the intercept first.
#'
#' A pair \code{(s, rho)} on the grid (equal to one of \code{lambda} and one
#' of \code{rho}) is read from the fit. Any other pair is fitted anew by
#' the alternation of \code{blasso_joint()}, from the fit at the grid point
#' of the smallest \eqn{\lambda} at or above \code{s} and the smallest
#' \eqn{\rho} at or above \code{rho} (the grid's largest when there is
#' none): no interpolation.
#'
#' @param object,x A \code{"blasso_joint"} fit, or for the methods of
#'   \code{"cv_blasso_joint"} a result of \code{cv_blasso_joint()}.
#' @param s,rho The points at which to report the fit, as pairs: both
#'   \code{NULL} for every point of the grid, in the order of
#'   \code{object$beta}; otherwise positive finite \code{s} and non-negative
#'   finite \code{rho}, of the same length or one of them of length 1. For
#'   a \code{"cv_blasso_joint"} result, \code{s} is \code{"lambda_1se"} or
#'   \code{"lambda_min"} and names both penalties.
#' @param omega \code{TRUE} for the estimates of \eqn{\Omega}{Omega} in
#'   place of the coefficients.
#' @param newx Numeric matrix of new observations, one column per column of
#'   the \code{x} the fit was made on, finite.
#' @param type For \code{predict()}: \code{"response"} for fitted values,
#'   \code{"coefficients"} for what \code{coef()} gives. For the plot of a
#'   \code{"cv_blasso_joint"} result: \code{"surface"} for the
#'   cross-validated error over the grid, \code{"graph"} for the graph of
#'   \eqn{\Omega}{Omega} at the point \code{s}.
#' @param digits Significant digits printed.
#' @param ... Further graphical parameters for the plots; unused
#'   otherwise.
#'
#' @return \code{coef()}: a list with one \eqn{(p + 1) \times S}{(p + 1) x
#'   S} matrix per response, one column per point (\code{s1}, \code{s2},
#'   ...), as \code{\link[=coef.blasso_path]{coef}()} gives for several
#'   responses; with \code{omega = TRUE}, the \eqn{q \times q}{q x q}
#'   estimate of \eqn{\Omega}{Omega} for one point and a \eqn{q \times q
#'   \times S}{q x q x S} array for several.
#'
#'   \code{predict()}: the \eqn{n \times q \times S}{n x q x S} array of
#'   fitted values, which add the coefficients in the order of
#'   \code{\link[=predict.blasso_path]{predict}()}.
#'
#'   \code{plot()}: for a fit, or with \code{type = "graph"}, the graph of
#'   \eqn{\Omega}{Omega} at one point, an edge for each non-zero entry off
#'   the diagonal, its width growing with the partial correlation
#'   \eqn{-\Omega_{jk} / \sqrt{\Omega_{jj} \Omega_{kk}}}{-Omega_jk /
#'   sqrt(Omega_jj Omega_kk)}, red when positive and blue when negative,
#'   the responses on a circle (drawn by igraph when it is installed, by
#'   base graphics otherwise); with \code{type = "surface"}, the
#'   cross-validated error as an image with contours over \eqn{\log
#'   \lambda}{log(lambda)} and \eqn{\log \rho}{log(rho)}, the two chosen
#'   points marked (a curve with error bars when the grid has one row or
#'   column). Each returns its argument invisibly.
#'
#' @examples
#' set.seed(2)
#' omega <- sf_precision(5, signed = TRUE, unit_diagonal = "covariance")
#' x <- matrix(rnorm(80 * 8), 80, 8)
#' coef <- matrix(0, 8, 5)
#' coef[cbind(1:5, 1:5)] <- 1
#' y <- sample_responses(x, coef, omega)
#' fit <- blasso_joint(x, y, nlambda = 4, nrho = 3)
#' coef(fit, s = fit$lambda[4], rho = fit$rho[2])$y1
#' coef(fit, s = 0.05, rho = 0.1, omega = TRUE)   # refitted off the grid
#' predict(fit, x[1:2, ], s = fit$lambda[4], rho = fit$rho[3])
#' plot(fit, s = fit$lambda[4], rho = fit$rho[3])
#' @name blasso_joint-methods
NULL

#' @rdname blasso_joint-methods
#' @export
coef.blasso_joint <- function(object, s = NULL, rho = NULL, omega = FALSE,
                              ...) {
  check_joint_fit(object)
  omega <- check_flag(omega, "omega")
  fits <- joint_fits_at(object, s, rho)
  labels <- paste0("s", seq_along(fits))
  q <- object$dims[["q"]]
  if (omega) {
    responses <- object$names$responses
    if (length(fits) == 1L) {
      out <- fits[[1L]]$omega
      dimnames(out) <- list(responses, responses)
      return(out)
    }
    return(array(unlist(lapply(fits, `[[`, "omega")), c(q, q, length(fits)),
                 dimnames = list(responses, responses, labels)))
  }
  stats::setNames(coef_columns(fits, object$dims[["p"]], q,
                               object$names$variables),
                  object$names$responses)
}

#' @rdname blasso_joint-methods
#' @export
predict.blasso_joint <- function(object, newx, s = NULL, rho = NULL,
                                 type = c("response", "coefficients"), ...) {
  check_joint_fit(object)
  type <- check_choice(type, "type", c("response", "coefficients"))
  if (type == "coefficients") return(stats::coef(object, s = s, rho = rho))
  if (missing(newx)) abort_missing("newx")
  p <- object$dims[["p"]]
  q <- object$dims[["q"]]
  newx <- check_newx(as_number_matrix(newx, "newx"), p)
  fits <- joint_fits_at(object, s, rho)
  out <- array(0, c(nrow(newx), q, length(fits)),
               dimnames = list(rownames(newx), object$names$responses,
                               paste0("s", seq_along(fits))))
  for (t in seq_along(fits)) {
    f <- fits[[t]]
    out[, , t] <- predict_linear(unname(newx), f$index, f$value, f$a0, p, q)
  }
  out
}

# The fits at the pairs (s[t], rho[t]), each a list of index, value
# (original scale), scaled, a0 and omega: read from the grid when the pair
# is on it, refitted otherwise. Both NULL: every point of the grid, in its
# order (lambda varying fastest).
joint_fits_at <- function(object, s, rho) {
  L <- length(object$lambda)
  if (is.null(s) && is.null(rho)) {
    return(lapply(seq_len(L * length(object$rho)), joint_stored,
                  object = object))
  }
  if (is.null(s)) abort_arg("s", "be given with `rho`")
  if (is.null(rho)) abort_arg("rho", "be given with `s`")
  s <- check_s(s)
  rho <- check_rho_values(rho)
  if (length(s) != length(rho) && length(s) != 1L && length(rho) != 1L) {
    abort_arg("rho", sprintf(
      "have one value, or one per value of `s` (%d), not %d", length(s),
      length(rho)))
  }
  size <- max(length(s), length(rho))
  s <- rep_len(s, size)
  rho <- rep_len(rho, size)
  lapply(seq_len(size), function(t) {
    i <- match(s[t], object$lambda)
    l <- match(rho[t], object$rho)
    if (is.na(i) || is.na(l)) joint_refit(object, s[t], rho[t]) else
      joint_stored(object, i + (l - 1L) * L)
  })
}


joint_stored <- function(object, g) {
  b <- object$beta
  run <- seq_len(b$start[g + 1L] - b$start[g]) + b$start[g]
  q <- object$dims[["q"]]
  list(index = b$index[run], value = b$value[run], scaled = b$scaled[run],
       a0 = object$a0[(g - 1L) * q + seq_len(q)],
       omega = matrix(object$omega[(g - 1L) * q * q + seq_len(q * q)], q, q))
}

# The fit at a pair off the grid, by the alternation from the grid point of
# the smallest lambda at or above s and the smallest rho at or above rho
# (the largest of each when there is none).
joint_refit <- function(object, s, rho) {
  above <- function(v, grid) {
    at <- which(grid >= v)
    if (length(at) == 0L) 1L else max(at)
  }
  L <- length(object$lambda)
  g <- above(s, object$lambda) + (above(rho, object$rho) - 1L) * L
  from <- joint_stored(object, g)
  problem <- object$problem
  state <- list(index = from$index, scaled = from$scaled, coef = from$value,
                a0 = from$a0, omega = from$omega,
                w = precision_inverse(from$omega, "object"))
  state$S <- joint_residuals(problem, problem$x, problem$y, state)
  out <- joint_point(problem, problem$x, problem$y, s, rho, state,
                     object$settings)
  one <- list(lambda = s, rho = rho, converged = matrix(out$converged),
              settled = matrix(out$settled), settings = object$settings)
  warn_joint(one, " refitted at `s` and `rho`")
  t <- out$state
  list(index = t$index, value = t$coef, scaled = t$scaled, a0 = t$a0,
       omega = t$omega)
}

# What the methods read, checked before any of it reaches native code.
check_joint_fit <- function(object, arg = "object") {
  if (!inherits(object, "blasso_joint") || !is.list(object)) {
    abort_arg(arg, sprintf("be a fit from blasso_joint(), not %s",
                           describe(object)))
  }
  damaged <- function(part) {
    abort_arg(arg, sprintf(
      "be a fit from blasso_joint() as it returned it; its `%s` is damaged",
      part))
  }
  whole <- function(v, len) {
    is_plain_numbers(v) && length(v) == len && all(is.finite(v)) &&
      all(v == trunc(v))
  }
  d <- object$dims
  if (!whole(d, 3L) || any(d < c(2, 1, 2)) || prod(as.double(d[2:3])) > int_max) {
    damaged("dims")
  }
  n <- d[[1L]]
  p <- d[[2L]]
  q <- d[[3L]]
  lambda <- object$lambda
  rho <- object$rho
  if (!is.double(lambda) || length(lambda) < 1L || !all(is.finite(lambda)) ||
      !all(lambda > 0)) {
    damaged("lambda")
  }
  if (!is.double(rho) || length(rho) < 1L || !all(is.finite(rho)) ||
      !all(rho >= 0)) {
    damaged("rho")
  }
  G <- length(lambda) * length(rho)
  matrix_of <- function(v, rows, cols) {
    is.double(v) && !is.object(v) && identical(dim(v), as.integer(c(rows, cols))) &&
      all(is.finite(v))
  }
  pr <- object$problem
  flag <- function(v) is.logical(v) && length(v) == 1L && !is.na(v)
  if (!is.list(pr) || !matrix_of(pr$x, n, p) || !matrix_of(pr$y, n, q) ||
      !is.double(pr$weights) || !identical(dim(pr$weights), as.integer(c(p, q))) ||
      anyNA(pr$weights) || any(pr$weights < 0) || !flag(pr$intercept) ||
      !flag(pr$standardize) || !is.logical(pr$dropped) ||
      length(pr$dropped) != p || anyNA(pr$dropped) ||
      !is.double(pr$thresh) || length(pr$thresh) != 1L ||
      !isTRUE(pr$thresh > 0) || !whole(pr$maxit, 1L) || pr$maxit < 1) {
    damaged("problem")
  }
  b <- object$beta
  if (!is.list(b) || !is.integer(b$index) || anyNA(b$index) ||
      any(b$index < 1L) || any(b$index > p * q) ||
      !is.double(b$value) || length(b$value) != length(b$index) ||
      !is.double(b$scaled) || length(b$scaled) != length(b$index) ||
      !is.integer(b$start) || length(b$start) != G + 1L || anyNA(b$start) ||
      b$start[1L] != 0L || any(diff(b$start) < 0L) ||
      b$start[G + 1L] != length(b$index)) {
    damaged("beta")
  }
  # Within each point the positions increase.
  step <- diff(b$index)
  first <- b$start[-c(1L, G + 1L)]
  if (length(step) > 0L && any(step[setdiff(seq_along(step), first)] <= 0L)) {
    damaged("beta")
  }
  if (!is.double(object$a0) || length(object$a0) != q * G) damaged("a0")
  if (!is.double(object$omega) || length(object$omega) != q * q * G) {
    damaged("omega")
  }
  st <- object$settings
  if (!is.list(st) || !matrix_of(st$penalty, q, q) ||
      !is.double(st$tol) || length(st$tol) != 1L || !isTRUE(st$tol > 0) ||
      !whole(st$max_iter, 1L) || st$max_iter < 1 ||
      !is.double(st$omega_tol) || length(st$omega_tol) != 1L ||
      !isTRUE(st$omega_tol > 0) || !whole(st$max_sweeps, 1L) ||
      st$max_sweeps < 1) {
    damaged("settings")
  }
  if (!is.list(object$names) ||
      length(object$names$variables) != p ||
      length(object$names$responses) != q) {
    damaged("names")
  }
  invisible(object)
}

#' @rdname blasso_joint-methods
#' @export
print.blasso_joint <- function(x, digits = max(3L, getOption("digits") - 3L),
                               ...) {
  check_joint_fit(x, "x")
  digits <- check_digits(digits)
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("%d x %d grid of (lambda, rho); %d variables, %d responses\n\n",
              length(x$lambda), length(x$rho), x$dims[["p"]], x$dims[["q"]]))
  L <- length(x$lambda)
  G <- L * length(x$rho)
  print(data.frame(
    Lambda = signif(rep(x$lambda, length(x$rho)), digits),
    Rho = signif(rep(x$rho, each = L), digits),
    Df = as.vector(x$df), Edges = as.vector(x$edges),
    Objective = signif(as.vector(x$objective), digits),
    Iterations = as.vector(x$iterations), row.names = seq_len(G)))
  late <- sum(!x$converged)
  if (late > 0L) {
    cat(sprintf("\n%d points stopped at `max_iter` = %d alternations\n",
                late, x$settings$max_iter))
  }
  invisible(x)
}

#' @rdname blasso_joint-methods
#' @export
plot.blasso_joint <- function(x, s = NULL, rho = NULL, ...) {
  check_joint_fit(x, "x")
  if (is.null(s) && is.null(rho)) {
    if (length(x$lambda) * length(x$rho) > 1L) {
      abort_arg("s", "be given, with `rho`, when the fit has several points")
    }
    s <- x$lambda
    rho <- x$rho
  }
  if (length(s) != 1L || length(rho) != 1L) {
    abort_arg("s", "name one point, with one value of `rho`")
  }
  omega <- stats::coef(x, s = s, rho = rho, omega = TRUE)
  joint_graph(omega, sprintf("lambda = %s, rho = %s", format(s, digits = 3),
                             format(rho, digits = 3)), ...)
  invisible(x)
}

# The graph of a precision matrix: an edge for each non-zero off-diagonal
# entry, its width growing with the partial correlation -omega_jk /
# sqrt(omega_jj omega_kk), red when that is positive and blue when
# negative, the nodes on a circle (no random layout).
joint_graph <- function(omega, main, ...) {
  q <- nrow(omega)
  labels <- rownames(omega) %||% paste0("y", seq_len(q))
  d <- sqrt(diag(omega))
  pc <- -omega / (d * rep(d, each = q))
  pairs <- which(omega != 0 & upper.tri(omega), arr.ind = TRUE)
  strength <- pc[pairs]
  width <- 1 + 6 * abs(strength)
  colour <- ifelse(strength > 0, "firebrick", "steelblue")
  if (requireNamespace("igraph", quietly = TRUE)) {
    g <- igraph::make_empty_graph(q, directed = FALSE)
    g <- igraph::add_edges(g, as.vector(t(pairs)))
    graphics::plot(g, layout = igraph::layout_in_circle(g),
                   vertex.label = labels, vertex.color = "grey92",
                   vertex.frame.color = "grey40", vertex.label.color = "black",
                   vertex.label.family = "sans", vertex.size = 22,
                   edge.width = width, edge.color = colour, main = main, ...)
    return(invisible())
  }
  angle <- pi / 2 - 2 * pi * (seq_len(q) - 1) / q
  at <- cbind(cos(angle), sin(angle))
  graphics::plot.new()
  graphics::plot.window(c(-1.2, 1.2), c(-1.2, 1.2), asp = 1)
  graphics::segments(at[pairs[, 1L], 1L], at[pairs[, 1L], 2L],
                     at[pairs[, 2L], 1L], at[pairs[, 2L], 2L], lwd = width,
                     col = colour)
  graphics::points(at, pch = 21, cex = 3.5, bg = "grey92", col = "grey40")
  graphics::text(at, labels, cex = 0.7)
  graphics::title(main = main, ...)
  invisible()
}

#' @rdname blasso_joint-methods
#' @export
coef.cv_blasso_joint <- function(object, s = c("lambda_1se", "lambda_min"),
                                 omega = FALSE, ...) {
  check_cv_joint(object)
  at <- joint_cv_point(object, s)
  stats::coef(object$fit, s = at[["lambda"]], rho = at[["rho"]],
              omega = omega)
}

#' @rdname blasso_joint-methods
#' @export
predict.cv_blasso_joint <- function(object, newx,
                                    s = c("lambda_1se", "lambda_min"), ...) {
  check_cv_joint(object)
  at <- joint_cv_point(object, s)
  stats::predict(object$fit, newx, s = at[["lambda"]], rho = at[["rho"]],
                 ...)
}

joint_cv_point <- function(object, s) {
  s <- check_choice(s, "s", c("lambda_1se", "lambda_min"))
  chosen <- sub("lambda_", "", s)
  c(lambda = object[[s]], rho = object[[paste0("rho_", chosen)]])
}

check_cv_joint <- function(object, arg = "object") {
  if (!inherits(object, "cv_blasso_joint") || !is.list(object)) {
    abort_arg(arg, sprintf("be a result of cv_blasso_joint(), not %s",
                           describe(object)))
  }
  check_joint_fit(object$fit, sprintf("%s$fit", arg))
  fit <- object$fit
  shape <- c(length(fit$lambda), length(fit$rho))
  fine <- function(v) is.double(v) && identical(dim(v), shape)
  chosen <- c(object$lambda_min, object$rho_min, object$lambda_1se,
              object$rho_1se)
  if (!fine(object$cvm) || !fine(object$cvsd) || !is.double(chosen) ||
      length(chosen) != 4L || !all(is.finite(chosen))) {
    abort_arg(arg, paste(
      "be a result of cv_blasso_joint() as it returned it; its error",
      "surface or chosen penalties are damaged"))
  }
  invisible(object)
}

#' @rdname blasso_joint-methods
#' @export
print.cv_blasso_joint <- function(x, digits = max(3L, getOption("digits") - 3L),
                                  ...) {
  check_cv_joint(x, "x")
  digits <- check_digits(digits)
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("Measure: %s, over %d folds, on a %d x %d grid of (lambda, rho)\n\n",
              x$name, max(x$foldid), length(x$lambda), length(x$rho)))
  i <- x$index
  at <- cbind(i[, 1L], i[, 2L])
  print(data.frame(Lambda = signif(x$lambda[i[, 1L]], digits),
                   Rho = signif(x$rho[i[, 2L]], digits),
                   Measure = signif(x$cvm[at], digits),
                   SE = signif(x$cvsd[at], digits), Nonzero = x$nzero[at],
                   Edges = x$edges[at], row.names = c("min", "1se")))
  invisible(x)
}

#' @rdname blasso_joint-methods
#' @export
plot.cv_blasso_joint <- function(x, type = c("surface", "graph"),
                                 s = c("lambda_1se", "lambda_min"), ...) {
  check_cv_joint(x, "x")
  type <- check_choice(type, "type", c("surface", "graph"))
  if (type == "graph") {
    at <- joint_cv_point(x, s)
    omega <- stats::coef(x, s = s, omega = TRUE)
    joint_graph(omega, sprintf("lambda = %s, rho = %s",
                               format(at[["lambda"]], digits = 3),
                               format(at[["rho"]], digits = 3)), ...)
    return(invisible(x))
  }
  L <- length(x$lambda)
  R <- length(x$rho)
  ylog <- all(x$rho > 0)
  ly <- if (ylog) log(x$rho) else x$rho
  ylab <- if (ylog) expression(log(rho)) else expression(rho)
  lx <- log(x$lambda)
  chosen <- x$index
  if (L == 1L || R == 1L) {
    along <- if (R == 1L) lx else ly
    graphics::plot(along, x$cvm, ylim = range(x$cvup, x$cvlo), type = "n",
                   xlab = if (R == 1L) expression(log(lambda)) else ylab,
                   ylab = x$name, ...)
    graphics::segments(along, x$cvlo, along, x$cvup, col = "grey60")
    graphics::points(along, x$cvm, pch = 20, col = "red")
    graphics::abline(v = along[chosen[, if (R == 1L) 1L else 2L]], lty = 3)
    return(invisible(x))
  }
  z <- x$cvm[L:1, R:1, drop = FALSE]
  # The error spans orders of magnitude between the null model and the
  # minimum: colours and contours at its quantiles resolve both.
  levels <- unique(stats::quantile(z, seq(0, 1, length.out = 13L),
                                   names = FALSE))
  if (length(levels) < 2L) levels <- range(z) + c(-0.5, 0.5)
  graphics::image(rev(lx), rev(ly), z, breaks = levels,
                  col = grDevices::hcl.colors(length(levels) - 1L, "YlOrRd",
                                              rev = TRUE),
                  xlab = expression(log(lambda)), ylab = ylab, ...)
  graphics::contour(rev(lx), rev(ly), z, levels = levels,
                    labels = signif(levels, 3), add = TRUE, col = "grey30",
                    labcex = 0.6)
  graphics::points(lx[chosen[, 1L]], ly[chosen[, 2L]], pch = c(19, 1),
                   cex = 1.4)
  graphics::legend("bottomright", c("min", "1se"), pch = c(19, 1),
                   bg = grDevices::adjustcolor("white", 0.8), cex = 0.8)
  graphics::title(main = x$name, font.main = 1, cex.main = 1)
  invisible(x)
}
