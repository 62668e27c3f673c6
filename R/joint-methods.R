# Methods of joint fits and their cross-validation: coef(), predict(),
# print() and plot(), and the refit off the grid that coef() and predict()
# make.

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
#' @param newx New observations, one column per column of the \code{x} the
#'   fit was made on, finite: a numeric matrix, a data.frame of numeric
#'   columns or a sparse matrix, as for
#'   \code{\link[=predict.blasso_path]{predict}()} of a path.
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
#'   \code{print()} of a fit: a summary of its grid, not every point: the
#'   range of each penalty, and for each \eqn{\rho}{rho} the range over
#'   \eqn{\lambda}{lambda} of \code{df} (the variables with a non-zero
#'   coefficient for any response) and of \code{edges}, and the
#'   alternations its points took; read \code{fit$df} and the other fields
#'   for each point.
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
  labels <- joint_point_names(fits)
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
                               object$names$variables, labels),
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
  newx <- check_newx(as_predictors(newx, "newx"), p)
  fits <- joint_fits_at(object, s, rho)
  out <- array(0, c(nrow(newx), q, length(fits)),
               dimnames = list(rownames(newx), object$names$responses,
                               joint_point_names(fits)))
  for (t in seq_along(fits)) {
    f <- fits[[t]]
    out[, , t] <- predict_linear(without_dimnames(newx), f$index, f$value,
                                 f$a0, p, q)
  }
  out
}

# The labels of points, naming both penalties: "lambda=0.0123,rho=0.0456"
# (4 significant digits each).
joint_point_names <- function(fits) {
  vapply(fits, function(f) {
    sprintf("lambda=%s,rho=%s", format(f$lambda, digits = 4),
            format(f$rho, digits = 4))
  }, character(1))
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
  if (is.data.frame(s)) abort_arg("s", "be numbers, not a data.frame")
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
  L <- length(object$lambda)
  list(index = b$index[run], value = b$value[run], scaled = b$scaled[run],
       a0 = object$a0[(g - 1L) * q + seq_len(q)],
       omega = matrix(object$omega[(g - 1L) * q * q + seq_len(q * q)], q, q),
       lambda = object$lambda[(g - 1L) %% L + 1L],
       rho = object$rho[(g - 1L) %/% L + 1L])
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
  # Only a refit reads the data: they are checked here.
  check_fit_data(object)
  from <- joint_stored(object, g)
  problem <- object$problem
  d <- problem$yscale
  p <- object$dims[["p"]]
  # The fit works on the standardised responses.
  omega <- from$omega * joint_scale_pairs(d)
  # Both steps take the point's estimate as symmetric and positive
  # definite, as the alternation leaves every one of them.
  w <- NULL
  if (.Call("kelvora_scan_symmetric", omega, PACKAGE = "kelvora") == 0) {
    w <- .Call("kelvora_precision_inverse", omega, PACKAGE = "kelvora")
  }
  if (is.null(w)) {
    abort_damaged("omega", sprintf(paste(
      "must hold symmetric positive-definite estimates; the one at",
      "omega[, , %d, %d] is not"), (g - 1L) %% L + 1L, (g - 1L) %/% L + 1L))
  }
  state <- list(index = from$index, scaled = from$scaled,
                coef = from$value / d[(from$index - 1L) %/% p + 1L],
                a0 = from$a0 / d, omega = omega, w = w)
  state$S <- joint_residuals(problem, problem$x, problem$y, state)
  out <- joint_point(problem, problem$x, problem$y, s, rho, state,
                     object$settings)
  one <- list(lambda = s, rho = rho, converged = matrix(out$converged),
              reason = matrix(out$reason), settings = object$settings)
  warn_joint(one, " refitted at `s` and `rho`")
  t <- out$state
  back <- joint_original_scale(t, d, p)
  list(index = t$index, value = back$coef, scaled = t$scaled, a0 = back$a0,
       omega = back$omega, lambda = s, rho = rho)
}

#' @rdname blasso_joint-methods
#' @export
print.blasso_joint <- function(x, digits = max(3L, getOption("digits") - 3L),
                               ...) {
  check_joint_fit(x)
  digits <- check_digits(digits)
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  L <- length(x$lambda)
  R <- length(x$rho)
  q <- x$dims[["q"]]
  cat(sprintf("%d x %d grid of (lambda, rho); %d variables, %d responses\n",
              L, R, x$dims[["p"]], q))
  span <- function(v) {
    if (length(v) == 1L) return(penalty_text(v, digits))
    sprintf("%s to %s", penalty_text(v[1L], digits),
            penalty_text(v[length(v)], digits))
  }
  cat(sprintf("lambda: %s; rho: %s\n\n", span(x$lambda), span(x$rho)))
  # One row per rho: what its fits along lambda range over.
  range_text <- function(v) {
    if (min(v) == max(v)) format(min(v)) else
      sprintf("%d-%d", min(v), max(v))
  }
  by_rho <- function(m, f) vapply(seq_len(R), function(l) f(m[, l]), "")
  df <- matrix(x$df, L, R)
  edges <- matrix(x$edges, L, R)
  iterations <- matrix(x$iterations, L, R)
  print(data.frame(Rho = penalty_text(x$rho, digits),
                   Df = by_rho(df, range_text),
                   Edges = by_rho(edges, range_text),
                   Alternations = by_rho(iterations,
                                         function(v) format(sum(v))),
                   row.names = seq_len(R)))
  cat("\n", count_legend("Df", q), ", over the lambda of each rho\n",
      "Edges: the pairs of responses with a non-zero entry of omega\n",
      sep = "")
  late <- !x$converged
  if (any(late)) {
    why <- table(factor(x$reason[late],
                        c("alternation_maxit", "b_step", "omega_step")))
    cat(sprintf(paste(
      "%d points not converged: %d at `alternation_maxit` = %d alternations,",
      "%d on a B-step short of `thresh`, %d on an Omega-step short of",
      "`omega_thresh`\n"), sum(late), why[["alternation_maxit"]],
      x$settings$alternation_maxit, why[["b_step"]], why[["omega_step"]]))
  }
  invisible(x)
}

#' @rdname blasso_joint-methods
#' @export
plot.blasso_joint <- function(x, s = NULL, rho = NULL, ...) {
  check_joint_fit(x)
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
  joint_graph(omega, point_label(s, rho), ...)
  invisible(x)
}

# A point of the grid, as a plot's title names it.
point_label <- function(lambda, rho) {
  sprintf("lambda = %s, rho = %s", format(lambda, digits = 3),
          format(rho, digits = 3))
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
    joint_graph_legend()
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
  joint_graph_legend()
  invisible()
}

# What an edge's colour and width say: the sign and size of the partial
# correlation.
joint_graph_legend <- function() {
  graphics::legend("bottomleft", title = "partial correlation",
                   legend = c("positive", "negative", "0.2", "0.8"),
                   col = c("firebrick", "steelblue", "grey40", "grey40"),
                   lwd = c(2.5, 2.5, 1 + 6 * 0.2, 1 + 6 * 0.8), cex = 0.75,
                   bty = "n", xpd = TRUE)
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

# The point a cross-validation chose, named by s in our spelling or
# glmnet's ("lambda.1se", "lambda.min").
joint_cv_point <- function(object, s) {
  if (identical(s, cv_choices) || identical(s, cv_glmnet_choices)) s <- s[1L]
  s <- check_choice(s, "s", c(cv_choices, cv_glmnet_choices))
  chosen <- if (grepl("1se", s, fixed = TRUE)) "1se" else "min"
  c(lambda = .subset2(object, paste0("lambda_", chosen)),
    rho = .subset2(object, paste0("rho_", chosen)))
}

#' @rdname blasso_joint-methods
#' @export
print.cv_blasso_joint <- function(x, digits = max(3L, getOption("digits") - 3L),
                                  ...) {
  check_cv_joint(x)
  digits <- check_digits(digits)
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("Measure: %s, over %d folds, on a %d x %d grid of (lambda, rho)\n\n",
              x$name, max(x$foldid), length(x$lambda), length(x$rho)))
  i <- x$index
  at <- cbind(i[, 1L], i[, 2L])
  text <- function(v) penalty_text(v, digits)
  print(data.frame(Lambda = text(x$lambda[i[, 1L]]),
                   Rho = text(x$rho[i[, 2L]]),
                   Measure = text(x$cvm[at]), SE = text(x$cvsd[at]),
                   Nonzero = x$nzero[at], Edges = x$edges[at],
                   row.names = c("min", "1se")))
  cat("\n", count_legend("Nonzero", x$fit$dims[["q"]]), "\n", sep = "")
  invisible(x)
}

#' @rdname blasso_joint-methods
#' @export
plot.cv_blasso_joint <- function(x, type = c("surface", "graph"),
                                 s = c("lambda_1se", "lambda_min"), ...) {
  check_cv_joint(x)
  type <- check_choice(type, "type", c("surface", "graph"))
  if (type == "graph") {
    at <- joint_cv_point(x, s)
    omega <- stats::coef(x, s = s, omega = TRUE)
    joint_graph(omega, point_label(at[["lambda"]], at[["rho"]]), ...)
    return(invisible(x))
  }
  if (length(x$lambda) == 1L || length(x$rho) == 1L) {
    joint_cv_curve(x, ...)
  } else {
    joint_cv_surface(x, ...)
  }
  invisible(x)
}

# The axes of a joint cross-validation's plots: log lambda, and log rho
# (rho itself when the grid holds rho = 0).
joint_cv_axes <- function(x) {
  ylog <- all(x$rho > 0)
  list(lx = log(x$lambda), ly = if (ylog) log(x$rho) else x$rho,
       ylab = if (ylog) expression(log(rho)) else expression(rho))
}

# A grid of one row or one column: the error curve along the other
# penalty, with error bars and the chosen points dotted.
joint_cv_curve <- function(x, ...) {
  axes <- joint_cv_axes(x)
  by_lambda <- length(x$rho) == 1L
  along <- if (by_lambda) axes$lx else axes$ly
  graphics::plot(along, x$cvm, ylim = range(x$cvup, x$cvlo), type = "n",
                 xlab = if (by_lambda) expression(log(lambda)) else axes$ylab,
                 ylab = x$name, ...)
  graphics::segments(along, x$cvlo, along, x$cvup, col = "grey60")
  graphics::points(along, x$cvm, pch = 20, col = "red")
  graphics::abline(v = along[x$index[, if (by_lambda) 1L else 2L]], lty = 3)
}

# The error over the grid as an image with contours, the chosen points
# marked.
joint_cv_surface <- function(x, ...) {
  axes <- joint_cv_axes(x)
  lx <- axes$lx
  ly <- axes$ly
  z <- x$cvm[length(lx):1, length(ly):1, drop = FALSE]
  # The error spans orders of magnitude between the null model and the
  # minimum: colours and contours at its quantiles resolve both.
  levels <- unique(stats::quantile(z, seq(0, 1, length.out = 13L),
                                   names = FALSE))
  if (length(levels) < 2L) levels <- range(z) + c(-0.5, 0.5)
  graphics::image(rev(lx), rev(ly), z, breaks = levels,
                  col = grDevices::hcl.colors(length(levels) - 1L, "YlOrRd",
                                              rev = TRUE),
                  xlab = expression(log(lambda)), ylab = axes$ylab, ...)
  # Every other level carries a line, labelled large enough to read.
  at <- seq_along(levels)
  lines <- levels[at %% 2L == 0L & at < length(levels)]
  if (length(lines) > 0L) {
    graphics::contour(rev(lx), rev(ly), z, levels = lines,
                      labels = signif(lines, 3), add = TRUE, col = "grey30",
                      labcex = 0.9, vfont = NULL)
  }
  chosen <- x$index
  graphics::points(lx[chosen[, 1L]], ly[chosen[, 2L]], pch = c(19, 1),
                   cex = 1.4)
  graphics::legend("bottomright", c("min", "1se"), pch = c(19, 1),
                   bg = grDevices::adjustcolor("white", 0.8), cex = 0.8)
  graphics::title(main = x$name, font.main = 1, cex.main = 1)
}
