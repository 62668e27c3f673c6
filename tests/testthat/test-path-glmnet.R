# With omega = NULL every response is a lasso that glmnet also fits, so
# glmnet, run to a far tighter threshold than its default, is the
# reference along the whole path. Its convergence test is on squared
# changes, so p > n near the end of the path needs thresh = 1e-24 to get
# within 1e-6.
skip_if_not_installed("glmnet")

glmnet_coef <- function(d, fit, k, pf, intercept, standardize, alpha = 1) {
  y <- if (is.matrix(d$y)) d$y[, k] else d$y
  pf <- if (is.matrix(pf)) pf[, k] else rep_len(pf, ncol(d$x))
  g <- glmnet::glmnet(d$x, y, lambda = fit$lambda, thresh = 1e-24,
                      maxit = 1e7, penalty.factor = pf, alpha = alpha,
                      intercept = intercept, standardize = standardize)
  as.matrix(stats::coef(g))
}

unit_y <- function(d) {
  d$y <- d$y / sqrt(mean((d$y - mean(d$y))^2))
  d
}

constant_column <- function(d) {
  d$x[, 4] <- 3
  d
}

cases <- list(
  list(label = "intercept, standardised, a constant column",
       data = constant_column(path_data(1, 60, 10))),
  list(label = "no intercept", data = path_data(2, 60, 10),
       intercept = FALSE),
  list(label = "not standardised", data = path_data(3, 60, 10),
       standardize = FALSE),
  list(label = "neither", data = path_data(4, 60, 10), intercept = FALSE,
       standardize = FALSE),
  list(label = "penalty factors with 0 and Inf", data = path_data(5, 60, 10),
       pf = c(0, 1, 2, Inf, 1, 1, 0.5, 1, Inf, 3)),
  list(label = "p > n", data = path_data(6, 30, 80)),
  # glmnet scales y to unit standard deviation inside, which changes the
  # weight of the ridge part; with such a y both solve the same problem.
  list(label = "the elastic net", data = unit_y(path_data(9, 60, 10)),
       alpha = 0.4, pf = c(0, rep(1, 9))),
  list(label = "three responses, a factor matrix",
       data = path_data(7, 60, 10, 3),
       pf = cbind(1, c(0, rep(1, 9)), c(Inf, rep(2, 9))))
)

test_that("the path agrees with glmnet's to 1e-6, intercepts included", {
  for (case in cases) {
    intercept <- case$intercept %||% TRUE
    standardize <- case$standardize %||% TRUE
    pf <- case$pf %||% 1
    d <- case$data
    fit <- blasso_path(d$x, d$y, penalty_factor = pf, intercept = intercept,
                       standardize = standardize, alpha = case$alpha %||% 1,
                       thresh = 1e-12)
    ours <- coef(fit)
    if (!is.list(ours)) ours <- list(ours)
    for (k in seq_along(ours)) {
      theirs <- glmnet_coef(d, fit, k, pf, intercept, standardize,
                            case$alpha %||% 1)
      expect_lt(max(abs(ours[[k]] - theirs)), 1e-6,
                label = sprintf("%s, response %d", case$label, k))
    }
  }
})

test_that("the generated sequence is glmnet's, early stop included", {
  for (case in cases[-6]) {
    if (is.matrix(case$data$y)) next
    alpha <- case$alpha %||% 1
    intercept <- case$intercept %||% TRUE
    standardize <- case$standardize %||% TRUE
    pf <- case$pf %||% 1
    fit <- blasso_path(case$data$x, case$data$y, penalty_factor = pf,
                       intercept = intercept, standardize = standardize,
                       alpha = alpha)
    g <- glmnet::glmnet(case$data$x, case$data$y,
                        penalty.factor = rep_len(pf, ncol(case$data$x)),
                        intercept = intercept, standardize = standardize,
                        alpha = alpha)
    expect_equal(fit$lambda, g$lambda, tolerance = 1e-12,
                 label = case$label)
  }
})

test_that("a penalty off the path is the exact fit there, as glmnet's", {
  d <- path_data(8, 50, 6)
  fit <- blasso_path(d$x, d$y, nlambda = 10, thresh = 1e-12)
  L <- length(fit$lambda)
  s <- c(fit$lambda[3], (fit$lambda[4] + fit$lambda[5]) / 2,
         2 * fit$lambda[1], fit$lambda[L] / 3)
  g <- glmnet::glmnet(d$x, d$y, lambda = sort(c(fit$lambda, s[-1]), TRUE),
                      thresh = 1e-24, maxit = 1e7)
  theirs <- as.matrix(stats::coef(g))[, match(s, g$lambda)]
  expect_lt(max(abs(coef(fit, s = s) - theirs)), 1e-6)
  expect_identical(unname(as.matrix(coef(fit, s = s[1]))),
                   unname(as.matrix(coef(fit))[, 3, drop = FALSE]))
})
