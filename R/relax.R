# The relaxed lasso, glmnet's relax = TRUE: at each penalty, the fit of the
# same least-squares objective without its penalty, on the coefficients
# the lasso made non-zero there (its active set), and blends of the two.
# A refit is a path engine run in which every active coefficient has a
# penalty weight of 0 and every other is left out, on the active columns of
# x alone: the engine's exact solve on the free coefficients starts it, and
# its certificate stops it, so that a refit is as certified, and keeps its
# bits as well, as any fit of the path. Without omega each response is
# refitted on its own, as the path fits it; with omega, the responses
# together.

# The most active variables a response may have for its least-squares
# refit to be unique: as many as the rows with a positive weight, less one
# for the intercept.
relaxed_limit <- function(y, obs_weights, intercept) {
  rows <- if (is.null(obs_weights)) nrow(y) else sum(obs_weights > 0)
  rows - as.integer(intercept)
}

# The relaxed fits of an engine run `out` (index, coef, value, start, a0 and
# lambda as engine_call() returns them) on the rows given, one per penalty.
# A refit group (a response alone, or all of them together with omega,
# which couples them) whose active set has a
# response with more variables than relaxed_limit() takes the refit of the
# nearest larger penalty that had one, as glmnet does; at the penalties
# before any has one, it is refitted all the same, to one of its
# least-squares solutions. Each active set is refitted once, however many
# penalties share it. Returns list(index, value, scaled, start, a0 (q x L),
# dev_ratio, gap, converged, passes, from (q x L: the penalty whose active
# set each response's refit is of, 0 for one taken from before)). before,
# when given, is the relaxed fit of a larger penalty to take first, as
# stored_relaxed() gives it.
relaxed_fits <- function(problem, out, x = problem$x, y = problem$y,
                         obs_weights = problem$obs_weights,
                         offset = problem$offset, stop = NULL,
                         progress = NULL, before = NULL) {
  p <- problem$dims[["p"]]
  q <- ncol(y)
  L <- length(out$lambda)
  groups <- if (is.null(problem$omega)) as.list(seq_len(q)) else list(seq_len(q))
  limit <- relaxed_limit(y, obs_weights, problem$intercept)
  a0 <- matrix(out$a0, q, L)
  pieces <- lapply(seq_len(L), function(l) vector("list", length(groups)))
  from <- matrix(0L, q, L)
  seen <- lapply(groups, function(k) list())
  last <- vector("list", length(groups))
  if (!is.null(before)) {
    owner <- (before$index - 1L) %/% p + 1L
    for (u in seq_along(groups)) {
      k <- groups[[u]]
      mine <- owner %in% k
      last[[u]] <- list(index = before$index[mine], value = before$value[mine],
                        scaled = before$scaled[mine], a0 = before$a0[k],
                        gap = 0, converged = TRUE, passes = 0,
                        dev_ratio = NA_real_, null_dev = NA_real_, from = 0L)
    }
  }
  for (l in seq_len(L)) {
    run <- seq_len(out$start[l + 1L] - out$start[l]) + out$start[l]
    active <- out$index[run]
    owner <- (active - 1L) %/% p + 1L
    for (u in seq_along(groups)) {
      k <- groups[[u]]
      index <- active[owner %in% k]
      counts <- tabulate(owner, q)[k]
      if (!is.null(last[[u]]) && any(counts > limit)) {
        piece <- last[[u]]
      } else {
        key <- paste0("a", paste(index, collapse = " "))
        piece <- seen[[u]][[key]]
        if (is.null(piece)) {
          piece <- relaxed_refit(problem, index, k, out$lambda[l], a0[k, l],
                                 x, y, obs_weights, offset, stop)
          piece$from <- l
          seen[[u]][[key]] <- piece
        }
        last[[u]] <- piece
      }
      pieces[[l]][[u]] <- piece
      from[k, l] <- piece$from
    }
    if (!is.null(progress)) progress()
  }
  relaxed_assemble(pieces, groups, from, q)
}

# The refit of group k (the responses k) on its active coefficients index
# (1-based positions in p x q): the engine at the penalty lambda with the
# active coefficients free and the rest of x's columns left out, or, with
# nothing active, the intercepts alone (those of the lasso fit, a0).
relaxed_refit <- function(problem, index, k, lambda, a0, x, y, obs_weights,
                          offset, stop) {
  p <- problem$dims[["p"]]
  if (length(index) == 0L) {
    return(list(index = integer(), value = double(), scaled = double(),
                a0 = a0, gap = 0, converged = TRUE, passes = 0,
                dev_ratio = 0, null_dev = NA_real_))
  }
  rows <- (index - 1L) %% p + 1L
  columns <- (index - 1L) %/% p + 1L - k[1L] + 1L
  keep <- sort(unique(rows))
  free <- matrix(Inf, length(keep), length(k))
  free[cbind(match(rows, keep), columns)] <- 0
  sub <- problem
  sub$weights <- free
  # The powers the engine sees x's columns by, for the columns kept.
  if (!is.null(problem$scale)) sub$scale$x <- problem$scale$x[keep]
  sub$dfmax <- NULL
  sub$pmax <- NULL
  if (!is.null(problem$lower)) sub$lower <- problem$lower[keep, k, drop = FALSE]
  if (!is.null(problem$upper)) sub$upper <- problem$upper[keep, k, drop = FALSE]
  fit <- run_engine(sub, lambda, x = x[, keep, drop = FALSE],
                    y = y[, k, drop = FALSE], obs_weights = obs_weights,
                    offset = if (!is.null(offset)) offset[, k, drop = FALSE],
                    stop = stop)
  at <- fit$index - 1L
  list(index = as.integer(keep[at %% length(keep) + 1L] +
                            (at %/% length(keep) + k[1L] - 1L) * p),
       value = fit$coef, scaled = fit$value, a0 = fit$a0[, 1L],
       gap = fit$gap, converged = fit$converged, passes = fit$passes,
       dev_ratio = fit$dev_ratio, null_dev = fit$null_dev)
}

# The pieces of relaxed_fits(), one per penalty and group, as one record.
# The deviance explained by separate responses' refits is (sum_k d_k N_k) /
# (sum_k N_k), d_k and N_k each refit's dev_ratio and null deviance, k
# increasing, every sum from 0.
relaxed_assemble <- function(pieces, groups, from, q) {
  L <- length(pieces)
  index <- value <- scaled <- vector("list", L)
  a0 <- matrix(0, q, L)
  dev <- gap <- passes <- double(L)
  converged <- logical(L)
  for (l in seq_len(L)) {
    got <- pieces[[l]]
    index[[l]] <- unlist(lapply(got, `[[`, "index"))
    value[[l]] <- unlist(lapply(got, `[[`, "value"))
    scaled[[l]] <- unlist(lapply(got, `[[`, "scaled"))
    for (u in seq_along(groups)) a0[groups[[u]], l] <- got[[u]]$a0
    gap[l] <- sum_left(vapply(got, `[[`, 0, "gap"))
    passes[l] <- sum_left(vapply(got, `[[`, 0, "passes"))
    converged[l] <- all(vapply(got, `[[`, TRUE, "converged"))
    if (length(got) == 1L) {
      dev[l] <- got[[1L]]$dev_ratio
    } else {
      refitted <- vapply(got, function(g) !is.na(g$null_dev), TRUE)
      nulls <- vapply(got, `[[`, 0, "null_dev")
      share <- vapply(got, `[[`, 0, "dev_ratio") * nulls
      dev[l] <- if (!any(refitted)) 0 else
        sum_left(share[refitted]) / sum_left(nulls[refitted])
    }
  }
  counts <- lengths(index)
  list(index = as.integer(unlist(index)), value = as.double(unlist(value)),
       scaled = as.double(unlist(scaled)),
       start = as.integer(c(0L, cumsum(counts))), a0 = a0, dev_ratio = dev,
       gap = gap, converged = converged, passes = passes, from = from)
}

# The stored relaxed fit at penalty i of a fit, as stored_fit() gives the
# lasso's.
stored_relaxed <- function(object, i) {
  r <- object$relaxed
  b <- r$sparse
  run <- seq_len(b$start[i + 1L] - b$start[i]) + b$start[i]
  list(index = b$index[run], value = b$value[run], scaled = b$scaled[run],
       a0 = matrix(r$a0, object$dims[["q"]])[, i])
}

# The relaxed fit that goes with lasso, the lasso's fit at a penalty s off
# the path, with the stored relaxed fit of the nearest larger penalty to
# fall back on.
relaxed_at <- function(object, s, lasso) {
  out <- list(lambda = s, index = lasso$index,
              start = c(0L, length(lasso$index)), a0 = lasso$a0)
  larger <- which(object$lambda > s)
  before <- if (length(larger) > 0L) stored_relaxed(object, max(larger))
  r <- relaxed_fits(object$problem, out, before = before)
  warn_unconverged(list(converged = r$converged, lambda = s), object$problem,
                   " of the relaxed refit at `s`")
  list(index = r$index, value = r$value, scaled = r$scaled, a0 = r$a0[, 1L])
}

# The fit gamma * lasso + (1 - gamma) * relaxed of one penalty, on the
# original scale: coefficient by coefficient, over the union of the two
# fits' non-zero ones, b = (gamma * b_lasso) + ((1 - gamma) * b_relaxed),
# one rounding each, and the intercepts alike; exact zeros are dropped.
blend_fit <- function(lasso, relaxed, gamma) {
  if (gamma == 1) return(lasso)
  index <- sort(unique(c(lasso$index, relaxed$index)))
  b <- r <- double(length(index))
  b[match(lasso$index, index)] <- lasso$value
  r[match(relaxed$index, index)] <- relaxed$value
  rest <- 1 - gamma
  value <- gamma * b + rest * r
  keep <- value != 0
  list(index = index[keep], value = value[keep],
       a0 = gamma * lasso$a0 + rest * relaxed$a0)
}

# gamma for coef() and predict(): one number from 0 to 1.
check_gamma <- function(gamma, arg = "gamma") {
  check_number(gamma, arg, "a single number from 0 to 1",
               function(v) !is.na(v) && v >= 0 && v <= 1)
}

# cv_blasso()'s gamma: distinct numbers from 0 to 1, sorted increasing as
# glmnet sorts them.
check_gammas <- function(gamma) {
  ok <- is_plain_numbers(gamma) && is.null(attr(gamma, "dim", exact = TRUE)) &&
    length(gamma) >= 1L
  if (!ok) {
    abort_arg("gamma", sprintf(
      "be a numeric vector of numbers from 0 to 1, not %s", describe(gamma)))
  }
  bad <- which(is.na(gamma) | gamma < 0 | gamma > 1)
  if (length(bad) > 0L) {
    abort_arg("gamma", sprintf("hold numbers from 0 to 1; gamma[%d] is %s",
                               bad[1L], value_text(gamma[bad[1L]])))
  }
  if (anyDuplicated(gamma)) {
    at <- anyDuplicated(gamma)
    abort_arg("gamma", sprintf("hold distinct values; gamma[%d] repeats gamma[%d]",
                               at, match(gamma[at], gamma)))
  }
  sort(as.double(gamma))
}
