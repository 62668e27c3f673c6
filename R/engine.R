# The path engine: a decreasing sequence of penalties solved from data x
# and y, each fit warm-started from the one before and stopped by its
# certificate, in one native call.
#
# engine_call() makes that call on arguments given one by one; run_engine()
# below unpacks a checked problem (validate.R) into it, and is what the
# fitting functions use. engine_call()'s arguments arrive validated and
# coerced by the caller: x (n x p, a bare double matrix or a checked
# "dgCMatrix") and y (n x q) bare double matrices, omega
# NULL or q x q symmetric positive definite, weights p x q with Inf for
# excluded entries and 0 for unpenalised ones, lambda NULL or a decreasing
# positive double vector, alpha in (0, 1], thresh > 0, maxit (the passes of
# the whole path) and maxit_lambda (those of any one penalty) whole numbers,
# start NULL or a p x q matrix on the solver's scale (the standardised one)
# to begin from instead of the unpenalised fit. progress, when not NULL, is
# called with no arguments after each penalty. mode says how the gradients
# are kept ("auto" lets the data's shape decide; the bits differ between
# the modes, not the optimum). stop, when not NULL, is the path of a file
# whose appearance stops the call with an error (src/r/poll.h): how
# cv_blasso() stops its folds' workers. obs_weights (NULL or n weights
# summing to n), offset (NULL or n x q, taken from y before anything else),
# lower and upper (NULL or p x q bounds on the original scale, lower <= 0 <=
# upper), dfmax and pmax (NULL or whole numbers) are glmnet's weights,
# offset, lower.limits, upper.limits, dfmax and pmax.
#
# It returns a list: lambda (the penalties fitted), the non-zero
# coefficients of every penalty as 1-based linear indices into p x q
# (column-major, increasing within a penalty) with their solver-scale
# values (value) and original-scale values (coef), start (0-based offsets
# of each penalty's run, length L + 1), a0 (q x L intercepts), passes,
# converged, gap (the certificate, on the objective's scale) and dev_ratio
# (per penalty), null_dev (the null deviance over n), null_objective (the
# objective of the zero fit), xmean, xscale, ymean, dropped, mode (1
# covariance, 2 residual) and pmax_reached (the path ended before a fit
# that would have brought more than pmax variables in).
#
# zero_start TRUE returns, unchecked, a generated sequence whose first
# penalty is 0 (no coefficient can leave 0, as when bounds pin them all),
# which is refused otherwise.
#
# products, when not NULL, is joint_products() of these x and y (R/joint.R):
# their data products and columns of P, formed once for many fits that
# differ only in omega, the penalties and the start, which then use them in
# place of their own, with the same bits. x and y are then as they were
# given to joint_products(), already at scale.
#
# scale, when not NULL, holds the powers of two (engine_scale()) by which
# the engine sees x's columns, y less its offset and omega, so that data at
# any scale reach it within the range its products hold; the arguments go
# in and the results come back in the caller's units, exactly (see "The
# scale of the data" below).
#
# The passes any one penalty may take unless told otherwise: with the
# default maxit and nlambda every penalty can take them all.
default_maxit_lambda <- 1000

engine_call <- function(x, y, omega, weights, lambda, nlambda,
                        lambda_min_ratio, alpha, intercept, standardize,
                        thresh, maxit, progress = NULL, start = NULL,
                        mode = c("auto", "covariance", "residual"),
                        stop = NULL, obs_weights = NULL, offset = NULL,
                        lower = NULL, upper = NULL, dfmax = NULL,
                        pmax = NULL, maxit_lambda = default_maxit_lambda,
                        scale = NULL, zero_start = FALSE,
                        products = NULL) {
  mode <- match(match.arg(mode), c("auto", "covariance", "residual")) - 1L
  if (!is.null(offset)) y <- y - offset
  if (xor(is.null(lower), is.null(upper))) {
    p <- ncol(x)
    q <- ncol(y)
    if (is.null(lower)) lower <- matrix(-Inf, p, q)
    if (is.null(upper)) upper <- matrix(Inf, p, q)
  }
  powers <- engine_powers(scale, standardize, ncol(x))
  if (!is.null(powers)) {
    if (is.null(products)) {
      x <- scaled_columns(x, scale$x)
      y <- times_pow2(y, scale$y)
    }
    if (!is.null(omega)) omega <- times_pow2(omega, scale$omega)
    if (!is.null(lambda) && powers$lambda != 0L) {
      given <- lambda
      lambda <- times_pow2(lambda, powers$lambda)
      bad <- !is.finite(lambda) | lambda < .Machine$double.xmin
      if (any(bad)) {
        at <- which(bad)[1L]
        abort_arg("lambda", sprintf(paste(
          "hold penalties a double can carry at the scale of the data,",
          "which the engine sees them at times 2^%d; lambda[%d] = %s",
          "is too %s"), powers$lambda, at, format(given[at], digits = 3),
          if (lambda[at] > 1) "large" else "small"))
      }
    }
    if (!is.null(start)) start <- times_pow2(start, powers$solver)
    if (!is.null(lower)) {
      lower <- times_pow2(lower, powers$coef_in)
      upper <- times_pow2(upper, powers$coef_in)
    }
  }
  if (is_sparse_x(x)) x <- sparse_slots(x)
  # One named list rather than two dozen positions, so that an argument
  # cannot land in another's place (src/r/fit_entry.cpp reads it by name).
  args <- list(
    x = x, y = y, omega = omega, weights = weights, lambda = lambda,
    nlambda = as.integer(nlambda),
    lambda_min_ratio = as.double(lambda_min_ratio), alpha = as.double(alpha),
    intercept = intercept, standardize = standardize,
    thresh = as.double(thresh), maxit = as.double(maxit),
    maxit_lambda = as.double(maxit_lambda), start = start,
    progress = progress, mode = mode, stop = stop, obs_weights = obs_weights,
    lower = lower, upper = upper, dfmax = as.integer(dfmax %||% int_max),
    pmax = as.integer(pmax %||% int_max), products = products)
  out <- .Call("kelvora_fit_path", args, PACKAGE = "kelvora")
  if (!all(is.finite(out$lambda))) abort_first_penalty(alpha, weights)
  if (is.null(lambda) && length(out$lambda) > 0L && out$lambda[1L] == 0) {
    # No coefficient can leave 0 at any penalty: the caller may know a
    # sequence to fit the zero fit along; without one there is none.
    if (zero_start) return(out)
    abort_arg("y", paste(
      "be correlated with a penalised column of `x` for a sequence of",
      "penalties to start: at the fit of the unpenalised variables every",
      "gradient is exactly 0; give `lambda`"))
  }
  check_engine_out(out, scale, powers, !is.null(lambda))
  if (is.null(powers)) out else engine_out_unscaled(out, scale, powers)
}

# The engine's results in the caller's units: each times the power of two
# that undoes the scale its inputs were seen at.
engine_out_unscaled <- function(out, scale, powers) {
  p <- length(scale$x)
  column <- (out$index - 1L) %% p + 1L
  out$lambda <- times_pow2(out$lambda, -powers$lambda)
  out$value <- times_pow2(out$value, -powers$solver)
  out$coef <- times_pow2(out$coef, -powers$coef_in[column])
  out$a0 <- times_pow2(out$a0, -scale$y)
  for (name in c("gap", "null_dev", "null_objective")) {
    out[[name]] <- times_pow2(out[[name]], -powers$objective)
  }
  out$xmean <- times_pow2(out$xmean, -scale$x)
  out$xscale <- times_pow2(out$xscale, -scale$x)
  out$ymean <- times_pow2(out$ymean, -scale$y)
  out
}

# Predictions n x q for one penalty's coefficients: yhat_ik = a0_k + s_ik,
# s_ik = 0; then s_ik = s_ik + newx_ij * beta_jk over the non-zero beta_jk
# of column k, j increasing. index and value are that penalty's 1-based
# linear indices into p x q and original-scale values.
predict_linear <- function(newx, index, value, a0, p, q) {
  if (is_sparse_x(newx)) {
    return(predict_sparse_x(newx, as.integer(index), as.double(value),
                            as.double(a0), p, q))
  }
  out <- predict_sparse(newx, as.integer(index), as.double(value),
                        c(0L, length(index)), as.double(a0), p, q)
  dim(out) <- dim(out)[1:2]
  out
}

# The engine on a checked problem: the path, one refit (lambda of length
# one with a warm start) or a fold's fit (x, y, obs_weights and offset for
# a subset of rows, stop its stop flag).
run_engine <- function(problem, lambda, nlambda = length(lambda),
                       lambda_min_ratio = 0.5, start = NULL,
                       progress = NULL, x = problem$x, y = problem$y,
                       obs_weights = problem$obs_weights,
                       offset = problem$offset, stop = NULL,
                       zero_start = FALSE) {
  engine_call(x, y, problem$omega, problem$weights, lambda = lambda,
              scale = problem$scale,
              nlambda = nlambda, lambda_min_ratio = lambda_min_ratio,
              alpha = problem$alpha, intercept = problem$intercept,
              standardize = problem$standardize, thresh = problem$thresh,
              maxit = problem$maxit, progress = progress, start = start,
              stop = stop, obs_weights = obs_weights, offset = offset,
              lower = problem$lower, upper = problem$upper,
              dfmax = problem$dfmax, pmax = problem$pmax,
              maxit_lambda = problem$maxit_lambda %||% default_maxit_lambda,
              zero_start = zero_start)
}

# One warning for all the penalties of a run whose certificate did not
# reach thresh within their passes.
warn_unconverged <- function(out, problem, where = "") {
  bad <- which(!out$converged)
  if (length(bad) == 0L) return(invisible())
  shown <- utils::head(bad, 5L)
  listed <- paste(sprintf("lambda[%d] = %s", shown,
                          format(out$lambda[shown], digits = 4)),
                  collapse = ", ")
  if (length(bad) > length(shown)) listed <- paste0(listed, ", ...")
  warning(sprintf(paste(
    "%d of %d penalties%s did not reach `thresh` = %s within `maxit` = %s",
    "passes for the path, `maxit_lambda` = %s for one penalty: %s"),
    length(bad), length(out$converged), where, format(problem$thresh),
    format(problem$maxit),
    format(problem$maxit_lambda %||% default_maxit_lambda), listed),
    call. = FALSE)
}

# ---- the scale of the data -------------------------------------------------
#
# The engine's products hold data whose entries lie within 2^+-scale_band
# (about 1.6e+-60) of 1, with room for n, q and omega: squares summed over
# billions of rows stay finite and above the subnormals. Data outside that
# band are scaled by a power of two 2^k, which is exact away from overflow
# and the subnormals, and the engine then sees:
#   x~ unchanged, since centring and scaling a column cancel its factor
#   (when standardising; otherwise every column shares one power a);
#   y - offset times 2^b; omega times 2^c (c even, since some of the
#   engine's quantities are square roots of the objective);
# and so, for the lasso, the same problem at lambda 2^(b + c + a0), a0 = a
# without standardising and 0 with: coefficients B 2^(b - a0) on the
# solver's scale and beta_j 2^(b - a_j) on the original one, intercepts
# 2^b, the objective 2^(2b + c). The engine's arithmetic is homogeneous, so
# the fit in the caller's units is the fit of data already in the band, bit
# for bit. The elastic net's ridge term scales otherwise, so for alpha < 1
# the response must need no power (b = a0). Data within the band are used
# as they are, with no copy: their fits keep their bits.
scale_band <- 200

# The band in words, for the messages that refuse data outside it.
scale_band_text <- function(what = "its largest entry") {
  sprintf("%s between 2^-%d and 2^%d in size (about %s and %s)", what,
          scale_band, scale_band, format(2^-scale_band, digits = 2),
          format(2^scale_band, digits = 2))
}

# The power of two k (a vector, one per entry of largest) that brings each
# largest absolute value into [1, 2), or into [1, 4) with an even k when
# even is TRUE; 0 for values within 2^+-scale_band, and for 0 and Inf.
power_of_two <- function(largest, even = FALSE) {
  k <- integer(length(largest))
  out <- is.finite(largest) & largest > 0 &
    (largest < 2^-scale_band | largest >= 2^scale_band)
  v <- largest[out]
  e <- floor(log2(v))
  # log2() may round across a power of two; 2^e is exact.
  e <- e - (2^e > v) + (2^(e + 1) <= v)
  if (even) e <- 2 * floor(e / 2)
  k[out] <- as.integer(-e)
  k
}

# v times 2^k, k an integer (one for all, or one per entry), in two exact
# halves so that 2^k itself never overflows or underflows.
times_pow2 <- function(v, k) {
  if (all(k == 0L)) return(v)
  h <- k %/% 2L
  (v * 2^h) * 2^(k - h)
}

# x's columns times 2^k[j], as the engine sees them: a copy of the columns
# that need it only.
scaled_columns <- function(x, k) {
  moved <- which(k != 0L)
  if (length(moved) == 0L) return(x)
  if (is_sparse_x(x)) {
    ptr <- methods::slot(x, "p")
    column <- rep.int(seq_along(k), diff(ptr))
    x@x <- times_pow2(x@x, k[column])
    return(x)
  }
  for (j in moved) x[, j] <- times_pow2(x[, j], k[j])
  x
}

# The powers of the engine's units that follow from scale (NULL when it
# holds none): lambda's, the solver-scale coefficients', the original-scale
# coefficients' by variable (coef_in, to take bounds in and coefficients
# out), and the objective's.
engine_powers <- function(scale, standardize, p) {
  if (is.null(scale)) return(NULL)
  common <- if (standardize) 0L else scale$x[1L]
  list(lambda = scale$y + scale$omega + common,
       solver = scale$y - common,
       coef_in = rep_len(scale$y - scale$x, p),
       objective = 2L * scale$y + scale$omega)
}

# The powers for a problem's data (NULL when every one is 0): x's columns
# from their largest absolute values (one power for all when not
# standardising), y's from the largest absolute value of y - offset, and
# omega's from its largest entry. Data the powers cannot bring within the
# band, or that the elastic net cannot take scaled, are refused here.
engine_scale <- function(x_largest, fitted, omega, standardize, alpha,
                         offset = NULL) {
  b <- power_of_two(max(abs_range(fitted)))
  if (standardize) {
    a <- power_of_two(x_largest)
  } else {
    a <- rep(power_of_two(max(x_largest)), length(x_largest))
    moved <- times_pow2(x_largest, a[1L])
    stranded <- x_largest > 0 &
      (moved < 2^-scale_band | moved >= 2^scale_band)
    if (any(stranded)) {
      j <- which(stranded)[1L]
      abort_arg("x", sprintf(paste(
        "have columns within 2^%d of one another in scale when `standardize`",
        "is FALSE; column %d reaches %s, column %d %s (standardize = TRUE",
        "rescales each column exactly)"), 2L * scale_band, j,
        format(x_largest[j], digits = 3), which.max(x_largest),
        format(max(x_largest), digits = 3)))
    }
  }
  c <- if (is.null(omega)) 0L else power_of_two(max(abs(omega)), even = TRUE)
  a0 <- if (standardize) 0L else a[1L]
  if (alpha < 1 && b != a0) {
    arg <- if (b != 0L) "y" else "x"
    blamed <- if (arg == "y" && !is.null(offset) &&
                  power_of_two(max(abs_range(fitted + offset))) == 0L) {
      "offset"
    } else arg
    abort_arg(blamed, sprintf(paste(
      "have %s for the elastic net (`alpha` < 1), whose ridge",
      "term does not scale with the lasso's; its largest is %s%s"),
      scale_band_text(),
      format(if (arg == "y") max(abs_range(fitted)) else max(x_largest),
             digits = 3),
      if (blamed == "offset") " in y - offset" else ""))
  }
  if (all(a == 0L) && b == 0L && c == 0L) return(NULL)
  # Which argument to name when y's scale takes a result beyond a double.
  response <- if (b != 0L && !is.null(offset) &&
                  power_of_two(max(abs_range(fitted + offset))) == 0L) {
    "offset"
  } else "y"
  list(x = as.integer(a), y = b, omega = c, response = response)
}

# The largest absolute values at either end of x, without a copy of x.
abs_range <- function(x) abs(range(x))

# A generated sequence starts at the largest gradient over alpha times a
# penalty weight; when that overflows, alpha or the penalty factors are too
# small for any penalty to be a double.
abort_first_penalty <- function(alpha, weights) {
  w <- weights[is.finite(weights) & weights > 0]
  smallest <- if (length(w) > 0L) min(w) else 1
  arg <- if (alpha <= smallest) "alpha" else "penalty_factor"
  abort_arg(arg, sprintf(paste(
    "be large enough that the first penalty is finite: the largest",
    "gradient over `alpha` (%s) times the smallest penalty weight (%s)",
    "overflows"), format(alpha, digits = 3), format(smallest, digits = 3)))
}

# The results, as the engine gives them, must come back in the caller's
# units (times 2^-power) as numbers a fit can hold: each penalty positive
# and finite, the coefficients and intercepts finite, the null deviance and
# the certificates finite and the null deviance normal. Otherwise the data
# are beyond what a double can carry, and the argument behind it is named
# with the size it would have taken.
check_engine_out <- function(out, scale, powers, lambda_given) {
  if (is.null(powers)) {
    # Unscaled, the engine's numbers are the caller's: the common case
    # needs no logarithms.
    tiny <- .Machine$double.xmin
    fine <- all(is.finite(out$coef)) && all(is.finite(out$a0)) &&
      is.finite(out$null_dev) && is.finite(out$null_objective) &&
      all(is.finite(out$gap)) && !(out$null_dev > 0 && out$null_dev < tiny) &&
      (lambda_given || all(is.finite(out$lambda) & out$lambda >= tiny))
    if (fine) return(invisible())
  }
  back <- function(v, power) log2(abs(v)) - power
  over <- function(v, power) {
    any(!is.finite(v) | (v != 0 & back(v, power) >= 1024))
  }
  # Zeros are left to the callers: a fold's response may be constant.
  under <- function(v, power) any(v != 0 & back(v, power) < -1022)
  none <- list(lambda = 0L, solver = 0L, coef_in = 0L, objective = 0L)
  powers <- powers %||% none
  # Given penalties were checked on their way in.
  if (!lambda_given && (over(out$lambda, powers$lambda) ||
                        any(back(out$lambda, powers$lambda) < -1022))) {
    abort_scale(scale, "penalties", out$lambda, powers$lambda)
  }
  p <- length(out$xscale)
  column <- (out$index - 1L) %% p + 1L
  coef_power <- rep_len(powers$coef_in, p)[column]
  if (over(out$coef, coef_power)) {
    at <- which(!is.finite(out$coef) | back(out$coef, coef_power) >= 1024)[1L]
    j <- column[at]
    sd <- times_pow2(out$xscale[j], -(scale$x[j] %||% 0L))
    abort_arg("x", sprintf(paste(
      "have columns whose coefficients a double can hold; column %d, of",
      "standard deviation %s next to the response's, takes a coefficient",
      "of %s, beyond the largest double; rescale it"), j,
      format(sd, digits = 3),
      magnitude_text(back(out$coef[at], coef_power[at]))))
  }
  y_power <- if (is.null(scale)) 0L else scale$y
  if (over(out$a0, y_power)) {
    abort_scale(scale, "intercepts", out$a0, y_power)
  }
  for (name in c("null_dev", "null_objective", "gap")) {
    if (over(out[[name]], powers$objective)) {
      abort_scale(scale, "null deviance", out[[name]], powers$objective)
    }
  }
  if (under(out$null_dev, powers$objective)) {
    abort_scale(scale, "null deviance", out$null_dev, powers$objective)
  }
}

# 2^e as text, for e beyond a double's exponents: "about 2.6e+400".
magnitude_text <- function(e) {
  d <- e * log10(2)
  whole <- floor(d)
  sprintf("about %.1fe%+.0f", 10^(d - whole), whole)
}

# The data whose scale took the results beyond a double, named by the
# power that went furthest (y's, or the offset's when y alone needed
# none, or omega's): what, values and power say which results, as the
# engine gave them, and the power that takes them back.
abort_scale <- function(scale, what, values, power) {
  arg <- if (!is.null(scale) && abs(scale$omega) > 2L * abs(scale$y)) {
    "omega"
  } else {
    scale$response %||% "y"
  }
  e <- log2(abs(values[values != 0])) - power
  big <- any(e >= 1024)
  extreme <- if (big) max(e) else min(e)
  abort_arg(arg, sprintf(paste(
    "be on a scale whose fit a double can hold: its %s reach%s %s, %s %s"),
    what, if (what == "null deviance") "es" else "", magnitude_text(extreme),
    if (big) "beyond the largest double," else
      "below the smallest normal double,",
    format(if (big) .Machine$double.xmax else .Machine$double.xmin,
           digits = 3)))
}
