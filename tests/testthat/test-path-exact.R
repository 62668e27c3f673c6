# The path engine's results have the same bits on every build: these
# digests of every returned number were taken under R's default flags, and
# tests/run-all.sh runs this file again against a build with
# -O3 -march=native, on a CPU with fused multiply-add.

# x as the engine takes a sparse matrix: its column pointers, 0-based rows
# and values, and its dimensions, from a dense x with most entries zeroed.
sparse_data <- function(d) {
  x <- d$x * (abs(d$x) > 1)
  keep <- x != 0
  counts <- vapply(seq_len(ncol(x)), function(j) sum(keep[, j]), 0L)
  d$x <- list(c(0L, cumsum(counts)), as.integer(row(x)[keep] - 1L),
              x[keep], dim(x))
  d
}

exact_cases <- function() {
  mk <- function(seed, n, p, q = 1, rho = 0) {
    withr::with_seed(seed, {
      x <- matrix(rnorm(n * p), n, p)
      if (rho > 0) for (j in 2:p) x[, j] <- rho * x[, j - 1] + sqrt(1 - rho^2) * x[, j]
      b <- matrix(rnorm(p * q) * (runif(p * q) < 0.2), p, q)
      y <- x %*% b + matrix(rnorm(n * q), n, q)
      list(x = x, y = y)
    })
  }
  list(
    list(name = "covariance", data = mk(1, 60, 20), args = list(mode = "covariance")),
    list(name = "residual", data = mk(2, 40, 90), args = list(mode = "residual")),
    list(name = "correlated", data = mk(3, 80, 30, rho = 0.9), args = list()),
    list(name = "separate", data = mk(4, 50, 25, 3), args = list()),
    list(name = "coupled", data = mk(5, 50, 25, 3),
         args = list(omega = solve(matrix(0.5, 3, 3) + diag(0.5, 3)))),
    list(name = "elastic net", data = mk(6, 50, 40), args = list(alpha = 0.4)),
    list(name = "weights and bounds", data = mk(7, 60, 15),
         args = list(obs_weights = rep(c(0.5, 1.5), 30),
                     lower = matrix(-0.5, 15, 1), upper = matrix(0.3, 15, 1))),
    list(name = "sparse", data = sparse_data(mk(8, 70, 40)), args = list())
  )
}
run_exact_case <- function(case) {
  d <- case$data
  p <- if (is.list(d$x)) d$x[[4]][2] else ncol(d$x)
  q <- ncol(d$y)
  args <- c(list(d$x, d$y, case$args$omega, matrix(1, p, q), NULL, 30L, 1e-3,
                 case$args$alpha %||% 1, TRUE, TRUE, 1e-7, 1e5),
            case$args[setdiff(names(case$args), c("omega", "alpha"))])
  out <- do.call(kelvora:::engine_call, args)
  out[c("lambda", "index", "value", "coef", "start", "a0", "passes",
        "converged", "gap", "dev_ratio")]
}
bits <- function(x) {
  f <- tempfile()
  on.exit(unlink(f))
  con <- file(f, "wb")
  for (part in x) writeBin(as.vector(if (is.logical(part)) as.integer(part) else part), con,
                           endian = "little")
  close(con)
  unname(tools::md5sum(f))
}

test_that("every result of the engine keeps its bits", {
  expected <- c(
    "covariance" = "8a848f5887149c09bef03f2dd12cb46a",
    "residual" = "55cc186bdec28ee5046dd9b7f6ff5f8c",
    "correlated" = "fdd5c049a362cfbe2d5d92c828d99df1",
    "separate" = "9268761079dc94e4880fb36e630b6567",
    "coupled" = "a116f969427cdaaf79d49d0cd0943c4f",
    "elastic net" = "b71d1ba4fc18bcadce6bba5eb811af31",
    "weights and bounds" = "3f2423d261a7fac4844eddb409b37cbc",
    "sparse" = "39449ecf090ce1565c3088fb15a5c467"
  )
  for (case in exact_cases()) {
    expect_identical(bits(run_exact_case(case)), expected[[case$name]],
                     label = case$name)
  }
})

# The relaxed refits (relax = TRUE) are engine runs too, and their blends
# and cross-validated curves are the package's own sums: digests taken the
# same way.
relaxed_cases <- function() {
  mk <- function(seed, n, p, q = 1) {
    withr::with_seed(seed, {
      x <- matrix(rnorm(n * p), n, p)
      b <- matrix(rnorm(p * q) * (runif(p * q) < 0.3), p, q)
      list(x = x, y = x %*% b + matrix(rnorm(n * q), n, q))
    })
  }
  list(
    list(name = "separate", data = mk(11, 50, 25, 3), args = list()),
    list(name = "coupled", data = mk(12, 50, 25, 3),
         args = list(omega = solve(matrix(0.5, 3, 3) + diag(0.5, 3)))),
    list(name = "weights and bounds", data = mk(13, 60, 15),
         args = list(weights = rep(c(0.5, 1.5), 30), lower_limits = -0.5,
                     upper_limits = 0.3)),
    list(name = "past the bound", data = mk(14, 15, 40),
         args = list(alpha = 0.3, lambda = 10^seq(1, -3, length.out = 20))),
    list(name = "sparse", data = mk(15, 70, 40), args = list(), sparse = TRUE)
  )
}
relaxed_bits <- function(fit, gamma = 0.4) {
  r <- fit$relaxed
  blend <- coef(fit, gamma = gamma)
  if (!is.list(blend)) blend <- list(blend)
  bits(c(r$sparse[c("index", "value", "scaled", "start")],
         list(r$a0, r$dev.ratio, r$gap, r$converged, r$from),
         lapply(blend, as.matrix)))
}

test_that("relaxed refits, their blends and their cross-validation keep their bits", {
  expected <- c(
    "separate" = "082a5e299de06cd0d06eb780ca181b8a",
    "coupled" = "15cc78146cf075ee5dd09293c14cfb98",
    "weights and bounds" = "a87f6efccc89d2af25b8c885923b86c2",
    "past the bound" = "2e29ddd6fb1e58941a75802170e35e40",
    "sparse" = "47c00a401406d1dac2c9e30f681ffa8d"
  )
  for (case in relaxed_cases()) {
    if (isTRUE(case$sparse)) {
      if (!requireNamespace("Matrix", quietly = TRUE)) next
      case$data$x <- Matrix::Matrix(case$data$x * (abs(case$data$x) > 1),
                                    sparse = TRUE)
    }
    fit <- do.call(blasso_path, c(list(case$data$x, case$data$y, relax = TRUE),
                                  case$args))
    expect_identical(relaxed_bits(fit), expected[[case$name]],
                     label = case$name)
  }
  d <- relaxed_cases()[[1L]]$data
  cv <- cv_blasso(d$x, d$y, foldid = rep(1:5, 10), relax = TRUE,
                  nlambda = 20)
  expect_identical(bits(unclass(cv$relaxed)[c("cvm", "cvsd", "index")]),
                   "9fdcec3a83639be0e96459049de5a4ad")
})
