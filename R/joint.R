# ---- the alternation --------------------------------------------------------
#
# A state is what one point of the grid leaves and the next starts from:
# the coefficients as the engine returns them (index, 1-based positions in
# p x q; scaled, their solver-scale values; coef, original-scale values; a0,
# the intercepts), omega and w (the graphical lasso's precision and
# covariance estimates) and S, the covariance of the coefficients'
# residuals.

# S of a fit's residuals, on the centred and standardised data (native:
# src/path/gram.h, residual_covariance(), which keeps a sparse x sparse).
joint_residuals <- function(problem, x, y, state, stop = NULL,
                            products = NULL) {
  if (!is.null(products)) {
    return(.Call("kelvora_joint_products_residuals", products,
                 as.integer(state$index), as.double(state$scaled), stop,
                 PACKAGE = "kelvora"))
  }
  # x~ is the same for x's columns scaled as the engine sees them.
  if (!is.null(problem$scale)) x <- scaled_columns(x, problem$scale$x)
  if (is_sparse_x(x)) x <- sparse_slots(x)
  .Call("kelvora_joint_residuals", x, y, problem$intercept,
        problem$standardize, as.integer(state$index),
        as.double(state$scaled), stop, PACKAGE = "kelvora")
}

# The data products that every B-step and residual covariance of a grid on
# x and y share (src/r/joint_products.h): x~ and y~ as the engine and
# joint_residuals() form them, G, H and the columns of P and x~, each formed
# once instead of at every step, with the same bits. NULL, for each step to
# form its own, when the engine sees y at a power of two other than 1,
# where the residuals' y~ is not the engine's. joint_release() frees them.
joint_products <- function(problem, x, y, stop = NULL) {
  scale <- problem$scale
  if (!is.null(scale) && scale$y != 0L) return(NULL)
  if (!is.null(scale)) x <- scaled_columns(x, scale$x)
  if (is_sparse_x(x)) x <- sparse_slots(x)
  .Call("kelvora_joint_products", x, y, problem$intercept,
        problem$standardize, stop, PACKAGE = "kelvora")
}
joint_release <- function(products) {
  if (!is.null(products)) {
    .Call("kelvora_joint_products_release", products, PACKAGE = "kelvora")
  }
  invisible()
}

# The joint objective's value and terms (src/precision/joint.h).
joint_objective <- function(S, omega, level, weights, state, lambda) {
  .Call("kelvora_joint_objective", S, omega, level, weights,
        as.integer(state$index), as.double(state$scaled), as.double(lambda),
        PACKAGE = "kelvora")
}

# F's terms other than its log determinant, every one non-negative: the
# scale of the joint gap that stops an alternation.
joint_scale <- function(terms, lambda) {
  (terms[["trace"]] + lambda * terms[["lasso"]]) + terms[["graph"]]
}

# A residual covariance the graphical lasso can take: a response that a
# fit explains exactly, to rounding (its residual variance at most 1e-10 of
# the response's own, problem$yvar), leaves the objective unbounded below
# unless the variance floor bounds Omega's diagonal. where says which fit.
check_residual_variance <- function(S, problem, settings, where,
                                    hint = "") {
  if (settings$variance_floor > 0) return(invisible())
  flat <- which(!(diag(S) > joint_flat_share * problem$yvar))
  if (length(flat) > 0L) {
    stop(sprintf(paste(
      "the residuals of response %d are all zero, to rounding, %s, where",
      "the joint objective is unbounded below%s"), flat[1L], where, hint),
      call. = FALSE)
  }
}
joint_flat_share <- 1e-10

# Given Omega, the coefficients: the engine's lasso with omega = Omega at
# lambda / 2, whose objective is half of F's terms in B (see ?blasso_joint),
# warm-started from the state's coefficients on the solver's scale and
# stopped by its certificate at thresh. gap is that certificate on F's
# scale: twice the engine's.
joint_b_step <- function(problem, x, y, state, lambda, stop,
                         thresh = problem$thresh, products = NULL) {
  p <- problem$dims[["p"]]
  start <- matrix(0, p, problem$dims[["q"]])
  start[state$index] <- state$scaled
  out <- engine_call(x, y, state$omega, problem$weights, lambda = lambda / 2,
                     scale = problem$scale,
                     nlambda = 1L, lambda_min_ratio = 0.5, alpha = 1,
                     intercept = problem$intercept,
                     standardize = problem$standardize,
                     thresh = thresh, maxit = problem$maxit,
                     start = start, stop = stop, products = products)
  list(index = out$index, scaled = out$value, coef = out$coef,
       a0 = out$a0[, 1L], converged = out$converged[1L],
       gap = 2 * out$gap[1L], null = out$null_objective,
       certified = out$gap[1L] <= problem$thresh * out$null_objective)
}

# Given the coefficients, Omega: the graphical lasso of sparse_precision()
# on their residual covariance at tolerance thresh, warm-started from the
# state's estimates rescaled to S's variances: W_jk d_j d_k and Omega_jk /
# (d_j d_k), d_j = sqrt((S_jj + rho_jj) / W_jj), the old fit in the new
# units (which the graphical lasso then draws into its penalty's box); or
# with cold = TRUE from S itself. gap is its duality gap, on F's scale.
joint_omega_step <- function(S, rho, state, settings,
                             thresh = settings$omega_thresh, cold = FALSE) {
  q <- nrow(S)
  level <- joint_level(rho, settings)
  start_w <- start_omega <- NULL
  if (!cold) {
    d <- sqrt((diag(S) + diag(level)) / diag(state$w))
    # d_j d_k is d_k d_j, bit for bit, so both stay symmetric.
    dd <- d * rep(d, each = q)
    start_w <- state$w * dd
    start_omega <- state$omega / dd
  }
  res <- .Call("kelvora_sparse_precision", S, level, 1, start_w,
               start_omega, thresh, as.double(settings$omega_maxit), -1,
               PACKAGE = "kelvora")
  if (!res$definite) {
    return(list(omega = NULL, w = NULL, converged = FALSE, gap = Inf,
                certified = FALSE))
  }
  gap <- res$gap[1L]
  list(omega = res$omega[[1L]], w = res$w[[1L]],
       converged = res$converged[1L], gap = gap,
       certified = abs(gap) <= settings$omega_thresh * q)
}

# The penalty on Omega at rho: rho off the diagonal (and on it with
# penalize_diagonal), plus the variance floor on the diagonal, a matrix as
# the graphical lasso takes it (each entry one product, then one sum).
joint_level <- function(rho, settings) {
  level <- rho * settings$penalty
  diag(level) <- diag(level) + settings$variance_floor
  level
}

# The tolerances of an alternation: loose while the last one's joint gap
# (Inf before the first) is above alternation_thresh, so that the early steps, which the
# next alternation moves again, stop early; each then a tenth of that gap
# in its own certificate's units (the B-step's share of its null
# objective, the Omega-step's gap per response), never below the user's
# thresh and omega_thresh, and those once the gap is within
# alternation_thresh. last is the
# gap relative to scale; null is the B-step's null objective (NULL before
# the first).
joint_tolerances <- function(problem, settings, last, scale, null, q) {
  if (last <= settings$alternation_thresh) {
    return(c(b = problem$thresh, omega = settings$omega_thresh))
  }
  gap <- last * scale * joint_loose_ratio
  b <- if (is.null(null) || !(null > 0)) joint_loose_b else
    min(joint_loose_b, (gap / 2) / null)
  c(b = max(problem$thresh, b),
    omega = max(settings$omega_thresh, min(joint_loose_omega, gap / q)))
}
joint_loose_b <- 1e-4
joint_loose_omega <- 1e-7
joint_loose_ratio <- 0.1

# The alternation at one (lambda, rho) from a state: B-step, then
# Omega-step, each kept only when F does not rise. An Omega-step whose gap
# misses its tolerance is tried again from S (cold), and if that misses
# too, half of it is taken when that lowers F. An alternation bounds how
# far F is from a partial optimum, by its joint gap: what each step lowered
# F by plus its certificate (which holds for the state before a step it
# rejects, as F there is no larger). The point is converged once an
# alternation has both steps' certificates within thresh and omega_thresh
# and a joint gap of at most alternation_thresh times joint_scale(); else
# it stops after alternation_maxit alternations, converged = FALSE and
# reason saying what failed last.
# With omega_first (a start from the previous rho at this lambda, whose B
# answers this lambda already) the first alternation skips its B-step.
# trace holds F at the start and after every step (kept or not; a skipped
# one repeats it).
joint_point <- function(problem, x, y, lambda, rho, state, settings,
                        stop = NULL, omega_first = FALSE, products = NULL) {
  level <- joint_level(rho, settings)
  weights <- problem$weights
  current <- joint_objective(state$S, state$omega, level, weights, state,
                             lambda)
  trace <- current[["value"]]
  rejected <- 0L
  retried <- 0L
  settled <- TRUE
  converged <- FALSE
  reason <- "alternation_maxit"
  iterations <- 0L
  last <- Inf
  null <- NULL
  q <- problem$dims[["q"]]
  while (iterations < settings$alternation_maxit) {
    check_stop_flag(stop)
    iterations <- iterations + 1L
    tolerance <- joint_tolerances(problem, settings, last,
                                  joint_scale(current, lambda), null, q)
    bs <- joint_point_b_step(problem, x, y, lambda, state, current, level,
                             settings, tolerance[["b"]], stop, null,
                             skip = omega_first && iterations == 1L,
                             products = products)
    b <- bs$b
    null <- bs$null
    state <- bs$state
    current <- bs$current
    rejected <- rejected + bs$rejected
    trace <- c(trace, current[["value"]])

    check_stop_flag(stop)
    os <- joint_point_omega_step(state, current, rho, level, lambda,
                                 settings, tolerance[["omega"]], weights)
    o <- os$o
    state <- os$state
    current <- os$current
    rejected <- rejected + os$rejected
    retried <- retried + os$retried
    trace <- c(trace, current[["value"]])

    settled <- settled && b$converged && o$converged
    joint <- (bs$fell + b$gap) + (os$fell + abs(o$gap))
    last <- joint / joint_scale(current, lambda)
    if (!is.finite(last)) last <- Inf
    if (!b$converged) {
      reason <- "b_step"
    } else if (!o$converged) {
      reason <- "omega_step"
    } else if (b$certified && o$certified &&
               last <= settings$alternation_thresh) {
      converged <- TRUE
      reason <- "converged"
      break
    } else {
      reason <- "alternation_maxit"
    }
  }
  list(state = state, objective = current[["value"]], trace = trace,
       iterations = iterations, converged = converged, settled = settled,
       rejected = rejected, retried = retried, reason = reason, gap = last)
}

# The B-step of one alternation at a point, kept when F does not rise.
# Returns the step (b), the B-step's null objective (null, unchanged when
# skipped), the state and F after it, what F fell by and whether the step
# was rejected (1) or not (0). skip: B answers this lambda already (a
# start from the previous rho), so only Omega has to move.
joint_point_b_step <- function(problem, x, y, lambda, state, current, level,
                               settings, tolerance, stop, null, skip,
                               products = NULL) {
  out <- list(b = list(converged = TRUE, certified = FALSE, gap = Inf),
              null = null, state = state, current = current, fell = 0,
              rejected = 0L)
  if (skip) return(out)
  b <- joint_b_step(problem, x, y, state, lambda, stop, tolerance, products)
  out$b <- b
  out$null <- b$null
  S <- joint_residuals(problem, x, y, b, stop, products)
  check_residual_variance(
    S, problem, settings, sprintf("at lambda = %s", format(lambda,
                                                          digits = 4)),
    "; use larger penalties or a positive `variance_floor`")
  after <- joint_objective(S, state$omega, level, problem$weights, b, lambda)
  if (!(after[["value"]] <= current[["value"]])) {
    out$rejected <- 1L
    return(out)
  }
  out$fell <- current[["value"]] - after[["value"]]
  out$state[c("index", "scaled", "coef", "a0")] <- b[c("index", "scaled",
                                                        "coef", "a0")]
  out$state$S <- S
  out$current <- after
  out
}

# The Omega-step of one alternation at a point: warm, then cold when the
# warm one misses its tolerance, kept when F does not rise, else half of
# it when that lowers F. Returns the step (o), the state and F after it,
# what F fell by, and the rejections and cold retries (0 or 1 each).
joint_point_omega_step <- function(state, current, rho, level, lambda,
                                   settings, tolerance, weights) {
  o <- joint_omega_step(state$S, rho, state, settings, tolerance)
  retried <- 0L
  if (!o$converged) {
    retried <- 1L
    cold <- joint_omega_step(state$S, rho, state, settings, tolerance,
                             cold = TRUE)
    if (cold$converged || is.null(o$omega)) o <- cold
  }
  out <- list(o = o, state = state, current = current, fell = 0,
              rejected = 0L, retried = retried)
  after <- if (is.null(o$omega)) c(value = Inf) else
    joint_objective(state$S, o$omega, level, weights, state, lambda)
  if (after[["value"]] <= current[["value"]]) {
    out$fell <- current[["value"]] - after[["value"]]
    out$state$omega <- o$omega
    out$state$w <- o$w
    out$current <- after
    return(out)
  }
  out$rejected <- 1L
  if (!o$converged && !is.null(o$omega)) {
    half <- joint_half_step(state, o, current, level, weights, lambda)
    if (!is.null(half)) {
      out$fell <- current[["value"]] - half$terms[["value"]]
      out$state$omega <- half$omega
      out$state$w <- half$w
      out$current <- half$terms
    }
  }
  out
}

# Half of an Omega-step that missed its tolerance: Omega + (o - Omega) / 2,
# convex in F's terms in Omega, kept when its factor succeeds and F falls;
# NULL otherwise.
joint_half_step <- function(state, o, current, level, weights, lambda) {
  step <- (o$omega - state$omega) * 0.5
  omega <- state$omega + step
  w <- .Call("kelvora_precision_inverse", omega, PACKAGE = "kelvora")
  if (is.null(w)) return(NULL)
  terms <- joint_objective(state$S, omega, level, weights, state, lambda)
  if (!(terms[["value"]] < current[["value"]])) return(NULL)
  list(omega = omega, w = w, terms = terms)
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
    engine_call(x, y, omega, problem$weights, lambda = lambda,
                scale = problem$scale,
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
  check_residual_variance(S0, problem, settings,
                          "in the fit of the unpenalised variables")
  off <- abs(S0)
  diag(off) <- 0
  rho_max <- max(off)
  d <- (if (settings$penalize_diagonal) rho_max else 0) +
    settings$variance_floor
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
  columns <- check_finite(x, "x", columns = TRUE)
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
                       progress = NULL, stop = NULL, df_limit = Inf) {
  L <- length(lambda)
  R <- length(rho)
  points <- vector("list", L * R)
  # A fit with more than df_limit variables ends the lambda sequence before
  # it, at every rho (see "The grid" in ?blasso_joint).
  last <- L
  products <- joint_products(problem, x, y, stop)
  on.exit(joint_release(products), add = TRUE)
  for (l in seq_len(R)) {
    for (i in seq_len(last)) {
      g <- i + (l - 1L) * L
      # The previous rho's fit (at this lambda) or the previous lambda's.
      along_rho <- l > 1L && (i == 1L || joint_better(
        points[[g - 1L]]$state, points[[g - L]]$state, problem, lambda[i],
        rho[l], settings))
      start <- if (i == 1L && l == 1L) null else
        if (along_rho) points[[g - L]]$state else points[[g - 1L]]$state
      points[[g]] <- joint_point(problem, x, y, lambda[i], rho[l], start,
                                 settings, stop, omega_first = along_rho,
                                 products = products)
      if (!is.null(progress)) progress()
      if (l == 1L && i > 1L &&
          joint_df(points[[g]]$state, problem) > df_limit) {
        last <- i - 1L
        break
      }
    }
  }
  if (last < L) {
    # The points dropped count as done for the progress bar.
    if (!is.null(progress)) {
      for (g in seq_len(L * R - sum(!vapply(points, is.null, NA)))) progress()
    }
    keep <- rep(seq_len(last), R) + rep((seq_len(R) - 1L) * L, each = last)
    points <- points[keep]
  }
  list(points = points, lambda = lambda[seq_len(last)])
}

# The most variables with a non-zero coefficient for one response.
joint_df <- function(state, problem) {
  p <- problem$dims[["p"]]
  max(0L, tabulate((state$index - 1L) %/% p + 1L, problem$dims[["q"]]))
}

# Whether state b has a lower F than state a at (lambda, rho).
joint_better <- function(a, b, problem, lambda, rho, settings) {
  level <- joint_level(rho, settings)
  fa <- joint_objective(a$S, a$omega, level, problem$weights, a, lambda)
  fb <- joint_objective(b$S, b$omega, level, problem$weights, b, lambda)
  fb[["value"]] < fa[["value"]]
}

# ---- the responses' scales ---------------------------------------------------

# The problem with its responses standardised (y_ik / d_k) or not (d_k =
# 1), d in problem$yscale: d_k = sqrt((sum_i (y_ik - m_k)^2) / n), m_k the
# mean of response k with an intercept and 0 without, each sum left to
# right (sum_rows()). Everything is fitted on y / d; joint_original_scale()
# reports it on y's own scale.
joint_scale_responses <- function(problem, standardize_response) {
  y <- problem$y
  n <- nrow(y)
  q <- ncol(y)
  centre <- if (problem$intercept) sum_rows(y) / n else double(q)
  r <- y - rep(centre, each = n)
  variance <- sum_rows(r * r) / n
  d <- rep(1, q)
  if (standardize_response) {
    d <- sqrt(variance)
    y <- y / rep(d, each = n)
    r <- y - rep(centre / d, each = n)
    variance <- sum_rows(r * r) / n
    problem$y <- y
  }
  problem$yscale <- d
  problem$yvar <- variance
  problem
}

# A state's coefficients, intercepts and precision on the scale of y: B_jk
# d_k, a0_k d_k and Omega_jk / (d_j d_k) (the errors' covariance is D Sigma
# D).
joint_original_scale <- function(state, d, p) {
  k <- (state$index - 1L) %/% p + 1L
  list(coef = state$coef * d[k], a0 = state$a0 * d,
       omega = state$omega / joint_scale_pairs(d))
}

# d_j d_k in a q x q matrix, symmetric bit for bit (d_j d_k is d_k d_j).
joint_scale_pairs <- function(d) d * rep(d, each = length(d))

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
#'   |\Omega_{jk}| + v \sum_k \Omega_{kk}}{F(B, Omega) = tr((Y~ - X~B) Omega
#'   (Y~ - X~B)')/n - log det Omega + lambda sum_jk W_jk |B_jk| + rho
#'   sum_{j != k} |Omega_jk| + v sum_k Omega_kk}
#' by alternating the coupled lasso in \eqn{B} given \eqn{\Omega}{Omega}
#' with the graphical lasso in \eqn{\Omega}{Omega} given the residuals, each
#' warm-started and certified, until the alternation is certified to be
#' settled. \eqn{\tilde X}{X~} and \eqn{\tilde Y}{Y~} are the data centred
#' and standardised as \code{\link{blasso_path}()} does (see its section on
#' the data products), the responses also scaled to unit variance unless
#' \code{standardize_response = FALSE}: \eqn{B}, \eqn{\Omega}{Omega} and
#' \eqn{F} are on those scales inside the fit, and the coefficients (with
#' intercepts) and \eqn{\Omega}{Omega} are reported on the scales of
#' \code{x} and \code{y}. \eqn{W} is \code{penalty_factor} rescaled as
#' \code{blasso_path()} rescales it; \eqn{v} is \code{variance_floor}, 0
#' unless \eqn{p} is large (below), and with \code{penalize_diagonal =
#' TRUE} the diagonal takes \eqn{\rho}{rho} as well.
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
#'     from the current \eqn{B} and stopped by its certificate within
#'     \code{maxit} passes.}
#'   \item{The Omega-step}{Given \eqn{B}, \eqn{F} is the objective of
#'     \code{\link{sparse_precision}(S, rho)} with the penalty above (a
#'     matrix \code{rho}) plus terms free of \eqn{\Omega}{Omega}: the step
#'     is that fit, started from the current \eqn{\Omega}{Omega} and its
#'     covariance estimate \eqn{W} rescaled to the new variances
#'     (\eqn{W_{jk} d_j d_k}{W_jk d_j d_k} and \eqn{\Omega_{jk} / (d_j
#'     d_k)}{Omega_jk / (d_j d_k)}, \eqn{d_j = \sqrt{(S_{jj} + \rho_{jj}) /
#'     W_{jj}}}{d_j = sqrt((S_jj + rho_jj) / W_jj)}, the old fit in the new
#'     units, which the graphical lasso draws into its penalty's box), and
#'     stopped at its duality gap within \code{omega_maxit} sweeps. A step
#'     whose gap misses its tolerance is fitted again from \eqn{S} itself
#'     (a cold start); if that misses too and the step would raise
#'     \eqn{F}, half of it, \eqn{\Omega + (\Omega' - \Omega) / 2}{Omega +
#'     (Omega' - Omega) / 2}, is taken when it lowers \eqn{F}.}
#' }
#' Neither solver's iterates need fall monotonically from the start it is
#' given (the engine extrapolates and solves Newton systems; the graphical
#' lasso works on the dual), so a step's result is kept only when \eqn{F}
#' at it is no larger than \eqn{F} before it; otherwise the state before
#' the step is kept, and the step counts as rejected. \eqn{F} therefore
#' never increases from one step to the next, as every fit's \code{trace}
#' shows. A rejected step whose certificate met its tolerance leaves a
#' state as well certified as its own result, whose \eqn{F} is no smaller.
#'
#' @section When a point is converged:
#' One alternation is a B-step followed by an Omega-step. Each step's
#' certificate bounds how far it left \eqn{F} above the least \eqn{F} that
#' a change of its block alone could reach; so what the two steps lowered
#' \eqn{F} by, plus their certificates, bounds how far the state was from
#' a partial optimum, where neither block alone can lower \eqn{F}. This
#' joint gap, relative to \eqn{(\mathrm{tr}(S\Omega) + \lambda \sum W|B|) +
#' \rho \sum |\Omega_{jk}|}{(tr(S Omega) + lambda sum W|B|) + rho sum
#' |Omega_jk|} (the terms of \eqn{F} other than its log determinant, all
#' non-negative; the trace and its penalty add up to about \eqn{q} at the
#' optimum in \eqn{\Omega}{Omega}), stops the alternations once it is at
#' most \code{alternation_thresh}, with the B-step's certificate within \code{thresh} (of
#' its null objective, as for \code{blasso_path()}) and the Omega-step's
#' duality gap within \code{omega_thresh} per response: the point is then
#' \code{converged}. The steps of the early alternations, which the later
#' ones move again, are solved only as finely as the last joint gap
#' calls for (down to \code{thresh} and \code{omega_thresh}), each from the
#' state before. A point that does not get there within
#' \code{alternation_maxit} alternations is not converged, and
#' \code{reason} says why: the bound of alternations
#' (\code{"alternation_maxit"}), a B-step that missed its tolerance
#' within \code{maxit} passes (\code{"b_step"}), or an Omega-step that
#' missed its tolerance within \code{omega_maxit} sweeps from the warm and
#' from the cold start (\code{"omega_step"}); a warning names the points.
#'
#' A response that \eqn{B} fits exactly leaves \eqn{S} singular and, with
#' no variance floor, \eqn{F} unbounded below; the call stops with an
#' error naming the penalty if that happens.
#'
#' @section Scale-free responses:
#' With \code{standardize_response = TRUE}, the default (glmnet's
#' \code{standardize.response}), each response is divided by \eqn{d_k =
#' \sqrt{\sum_i (y_{ik} - \bar y_k)^2 / n}}{d_k = sqrt(sum_i (y_ik -
#' mean_k)^2 / n)} (about 0 without an intercept) before anything is
#' fitted, so that a response measured in other units gets the same fit:
#' the fit of \code{y \%*\% diag(D)} is, to rounding, that of \code{y} with
#' its coefficients and intercepts times \eqn{D}, its \eqn{\Omega}{Omega}
#' divided by \eqn{D_j D_k}{D_j D_k}, its predictions times \eqn{D} and the
#' same grid, objective and cross-validated choice. \eqn{\lambda},
#' \eqn{\rho}{rho} and \eqn{F} are those of the standardised responses;
#' \code{coef()}, \code{predict()} and \code{$omega} are on the scale of
#' \code{y}. With \code{standardize_response = FALSE} a response in large
#' units takes over the fit's loss, and with it the choice of
#' \eqn{(\lambda, \rho)}{(lambda, rho)}.
#'
#' @section Where p is large:
#' With \eqn{p \ge n - q}{p >= n - q} (\eqn{n - 1 - q} with an intercept)
#' some fit could leave the residuals fewer degrees of freedom than there
#' are responses, and a response that the coefficients can fit exactly
#' leaves \eqn{F} unbounded below: as \eqn{\Omega_{kk}}{Omega_kk} grows,
#' response \eqn{k}'s loss outweighs its penalty, its residuals shrink, and
#' the alternation runs away to \eqn{\Omega}{Omega} without bound and
#' \eqn{B} using every variable. There, by default,
#' \itemize{
#'   \item the diagonal of \eqn{\Omega}{Omega} is penalised by the variance
#'     floor \eqn{v} = 0.1 (\code{variance_floor = NULL}), which bounds
#'     \eqn{F} below and every error variance of the estimate from below:
#'     the graphical lasso's \eqn{W_{kk} = S_{kk} + v}{W_kk = S_kk + v},
#'     a tenth of a standardised response's variance or more, so that
#'     \eqn{\Omega_{kk} \le 1 / v}{Omega_kk <= 1 / v};
#'   \item the generated \eqn{\lambda}{lambda} sequence stops before the
#'     first \eqn{\lambda}{lambda} at which some point's fit uses more than
#'     \eqn{n - 1 - q}{n - 1 - q} variables (\eqn{n - q} without an
#'     intercept), at every \eqn{\rho}{rho}, so that the fit keeps more
#'     residual degrees of freedom than responses.
#' }
#' Every \eqn{\Omega}{Omega} returned is then positive definite with
#' bounded entries, and \eqn{F} bounded below on the whole grid. Set
#' \code{variance_floor = 0} to leave the diagonal unpenalised anyway.
#'
#' @section The grid:
#' When \code{lambda} and \code{rho} are \code{NULL} the grid starts at the
#' null model: \eqn{B_0}, the fit of the unpenalised variables alone (none
#' unless \code{penalty_factor} has zeros), with residual covariance
#' \eqn{S_0}, and \eqn{\Omega_0 = \mathrm{diag}(1 / (S_{0,kk} + v))}{Omega0
#' = diag(1 / (S0_kk + v))}, the graphical lasso's estimate from \eqn{S_0}
#' at any \eqn{\rho \ge \rho_{max} = \max_{j \ne k} |S_{0,jk}|}{rho >=
#' rho_max = max_{j != k} |S0_jk|} (with a penalised diagonal, \eqn{1 /
#' (S_{0,kk} + \rho_{max} + v)}{1 / (S0_kk + rho_max + v)}).
#' \eqn{\lambda_{max}}{lambda_max} is twice \code{blasso_path()}'s own
#' \eqn{\lambda_{max}}{lambda_max} with \code{omega} \eqn{=
#' \Omega_0}{= Omega0}: the smallest \eqn{\lambda} at which \eqn{B_0} is
#' the B-step's answer to \eqn{\Omega_0}{Omega0}, so that \eqn{(B_0,
#' \Omega_0)}{(B0, Omega0)} is the fit at \eqn{(\lambda_{max},
#' \rho_{max})}{(lambda_max, rho_max)}, the grid's first point, as glmnet's
#' path starts from the null model. Both sequences then fall on a log
#' scale, \code{nlambda} values to \code{lambda_min_ratio}
#' \eqn{\lambda_{max}}{lambda_max} and \code{nrho} values to
#' \code{rho_min_ratio} \eqn{\rho_{max}}{rho_max}, with the bits of
#' \code{blasso_path()}'s sequence. Given \code{lambda} or \code{rho},
#' they are sorted into decreasing order and used whole.
#'
#' Point \eqn{(i, l)}, at \eqn{(\lambda_i, \rho_l)}{(lambda_i, rho_l)},
#' starts from the fit of one of its two neighbours that come before it: at
#' \eqn{(i - 1, l)}, the previous \eqn{\lambda} and the same \eqn{\rho}, or
#' at \eqn{(i, l - 1)}, the same \eqn{\lambda} and the previous \eqn{\rho},
#' whichever has the lower \eqn{F} at \eqn{(\lambda_i, \rho_l)}{(lambda_i,
#' rho_l)} (the previous \eqn{\lambda} on a tie); point \eqn{(1, 1)} starts
#' from the null model; started from the previous \eqn{\rho}{rho}'s fit,
#' whose \eqn{B} answers this \eqn{\lambda} already, its first
#' alternation begins with the Omega-step (its B-step's place in
#' \code{trace} repeats \eqn{F}). So the grid is warm-started along both
#' directions,
#' and each point's fit depends on the grid before it, not on the order in
#' which the points are visited (columns of \eqn{\rho} in turn, each down
#' the \eqn{\lambda} sequence). The default grid, 20 values of
#' \eqn{\lambda}{lambda} by 5 of \eqn{\rho}{rho}, each \eqn{\lambda}{lambda}
#' about 0.78 of the one before (0.85 where \eqn{p > n}{p > n}) and each
#' \eqn{\rho}{rho} about 0.32, is fine enough in \eqn{\lambda}{lambda}
#' for the cross-validated error to be resolved near its minimum, where a
#' 10 by 5 grid's steps of 0.6 left the choice on two or three points.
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
#'   least two columns. A sparse \code{x} (a \code{"dgCMatrix"}) is never
#'   densified: the B-step is the engine's sparse form, and the residuals
#'   subtract \eqn{x_{ij} B_{jk} / s_j}{x_ij B_jk / s_j} over \code{x}'s
#'   stored entries and add the centring back last
#'   (\file{src/path/gram.h}), so the fits agree with the dense ones to
#'   within the tolerances rather than bit for bit.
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
#'   \eqn{\Omega}{Omega} by \eqn{\rho}{rho} too; \code{FALSE}, the
#'   default, as for \code{\link{sparse_precision}()}.
#' @param variance_floor \code{NULL} (the default) for 0.1 where \eqn{p
#'   \ge n - 1 - q}{p >= n - 1 - q} and 0 elsewhere (see "Where p is
#'   large"), or a single non-negative finite number \eqn{v}: the penalty
#'   \eqn{v \sum_k \Omega_{kk}}{v sum_k Omega_kk}, on the scale the fit
#'   works on (the standardised responses), which keeps every error
#'   variance of the estimate at least \eqn{v}.
#' @param standardize_response \code{TRUE} (the default) to fit the
#'   responses scaled to unit variance and report everything on their own
#'   scales (see "Scale-free responses"), as glmnet's
#'   \code{standardize.response}; \code{FALSE} to fit \code{y} as it is.
#' @param alternation_thresh The joint gap of the alternation, relative to
#'   the terms of \eqn{F} other than its log determinant, at which a point
#'   stops (see "When a point is converged"): a single positive finite
#'   number.
#' @param alternation_maxit The most alternations at one point: a single
#'   whole number \eqn{\ge 1}{>= 1}.
#' @param thresh,maxit The B-step's certificate and its bound on passes,
#'   as for \code{\link{blasso_path}()}.
#' @param omega_thresh,omega_maxit The Omega-step's duality gap per
#'   response and its bound on sweeps: \code{thresh} and \code{maxit} of
#'   \code{\link{sparse_precision}()}.
#' @param tol,max_iter,omega_tol,max_sweeps The old names of
#'   \code{alternation_thresh}, \code{alternation_maxit},
#'   \code{omega_thresh} and \code{omega_maxit}, which still work until the
#'   next release, with a message once a session.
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
#'       \code{reason}, \code{gap}, \code{settled}, \code{rejected},
#'       \code{retried}}{\eqn{L \times R}{L x R}: \eqn{F} at the fit (on
#'       the scale of the standardised responses); its alternations;
#'       whether it is certified (see "When a point is converged"), and
#'       \code{"converged"} or why not; its last relative joint gap;
#'       whether every step met its own tolerance; the steps rejected; the
#'       Omega-steps tried again from a cold start.}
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
blasso_joint <- function(x, y, lambda = NULL, rho = NULL, nlambda = 20,
                         nrho = 5,
                         lambda_min_ratio = if (n >= p) 0.01 else 0.05,
                         rho_min_ratio = 0.01, penalty_factor = 1,
                         penalize_diagonal = FALSE, variance_floor = NULL,
                         intercept = TRUE,
                         standardize = TRUE, standardize_response = TRUE,
                         alternation_thresh = 1e-5, alternation_maxit = 500,
                         thresh = 1e-7, maxit = 1e5, omega_thresh = 1e-10,
                         omega_maxit = 1e4, trace_it = 0, tol, max_iter,
                         omega_tol, max_sweeps) {
  if (missing(x)) abort_missing("x")
  if (missing(y)) abort_missing("y")
  take_renamed(c(alternation_thresh = "tol", alternation_maxit = "max_iter",
                 omega_thresh = "omega_tol", omega_maxit = "max_sweeps"),
               "blasso_joint")
  problem <- joint_problem(x, y, penalty_factor, intercept, standardize,
                           thresh, maxit)
  problem <- joint_scale_responses(problem, check_flag(
    standardize_response, "standardize_response"))
  n <- problem$dims[["n"]]
  p <- problem$dims[["p"]]
  q <- problem$dims[["q"]]
  # Some fit could leave the residuals fewer degrees of freedom than there
  # are responses, and a response's residuals could then vanish: see
  # "Where p is large" in the help.
  intercept <- problem$intercept
  wide <- p >= n - intercept - q
  settings <- joint_settings(q, alternation_thresh, alternation_maxit,
                             omega_thresh, omega_maxit,
                             penalize_diagonal, variance_floor, wide)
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
  df_limit <- Inf
  if (is.null(lambda)) {
    lambda <- lambda_sequence(null$lambda_max, lambda_min_ratio, nlambda)
    if (wide) df_limit <- n - intercept - q - 1L
  }
  if (is.null(rho)) {
    if (!(null$rho_max > 0)) {
      abort_arg("rho", paste(
        "be given: the residuals of the null model are uncorrelated, so no",
        "sequence can start from their largest covariance"))
    }
    rho <- lambda_sequence(null$rho_max, rho_min_ratio, nrho)
  }
  grid <- with_trace(trace_it, {
    progress <- new_progress(length(lambda) * length(rho), environment())
    joint_grid(problem, problem$x, problem$y, lambda, rho, null$state,
               settings, progress, df_limit = df_limit)
  })
  fit <- new_blasso_joint(problem, settings, grid$lambda, rho, grid$points,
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
  original <- lapply(points, function(t) {
    joint_original_scale(t$state, problem$yscale, p)
  })
  omega <- array(unlist(lapply(original, `[[`, "omega")),
                 c(q, q, L, R), dimnames = list(responses, responses, NULL,
                                                NULL))
  structure(list(
    a0 = array(unlist(lapply(original, `[[`, "a0")), c(q, L, R),
               dimnames = list(responses, NULL, NULL)),
    beta = list(
      index = as.integer(index),
      value = as.double(unlist(lapply(original, `[[`, "coef"))),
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
    reason = grid(function(t) t$reason, character(1)),
    gap = grid(function(t) t$gap, double(1)),
    settled = grid(function(t) t$settled, logical(1)),
    rejected = grid(function(t) t$rejected, integer(1)),
    retried = grid(function(t) t$retried, integer(1)),
    trace = lapply(points, `[[`, "trace"),
    call = call,
    dims = problem$dims,
    names = problem$names,
    settings = settings,
    problem = problem
  ), class = "blasso_joint")
}

# One warning per reason a point is not converged: its bound of
# alternations, a B-step that missed thresh within maxit passes, or an
# Omega-step that missed omega_thresh within omega_maxit sweeps even from
# a cold start.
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
  total <- length(fit$converged)
  why <- list(
    alternation_maxit = sprintf(paste(
      "stopped at `alternation_maxit` = %d alternations before their joint",
      "gap fell to `alternation_thresh` = %s"),
      fit$settings$alternation_maxit,
      format(fit$settings$alternation_thresh)),
    b_step = "ended on a B-step that missed `thresh` within `maxit` passes",
    omega_step = paste(
      "ended on an Omega-step that missed `omega_thresh` within",
      "`omega_maxit` sweeps, from a warm and from a cold start"))
  for (reason in names(why)) {
    bad <- which(!fit$converged & fit$reason == reason)
    if (length(bad) > 0L) {
      warning(sprintf("%d of %d points of the grid%s %s: %s", length(bad),
                      total, where, why[[reason]], listed(bad)),
              call. = FALSE)
    }
  }
}
