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
#' @param trace_it 0 for no bar, 1 (or \code{TRUE}) for a text bar of the
#'   progress. With progressr installed, each point of the grid is one step
#'   reported to the progress handlers in force, as for
#'   \code{\link{blasso_path}()}.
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
                         max_sweeps = 1e4, trace_it = 0) {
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
  trace_it <- check_trace_it(trace_it)
  if (is.null(lambda)) {
    lambda_min_ratio <- check_min_ratio(lambda_min_ratio, "lambda_min_ratio")
    check_ratio_spread(lambda_min_ratio, nlambda)
    check_penalised(problem)
  }
  if (is.null(rho)) {
    rho_min_ratio <- check_min_ratio(rho_min_ratio, "rho_min_ratio")
    check_ratio_spread(rho_min_ratio, nrho, "rho_min_ratio")
  }
  check_grid_size(lambda, rho, nlambda, nrho)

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
  points <- with_trace(trace_it, {
    progress <- new_progress(length(lambda) * length(rho), environment())
    joint_grid(problem, problem$x, problem$y, lambda, rho, null$state,
               settings, progress)
  })
  fit <- new_blasso_joint(problem, settings, lambda, rho, points,
                          match.call())
  warn_joint(fit)
  fit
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

