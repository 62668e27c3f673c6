# The joint estimate and its cross-validation keep their bits. Every number
# that decides a step, a stop or a choice is the package's own, in a fixed
# order; tests/run-all.sh runs this file again against a build at -O3
# -march=native, which must give the same bits, here under two future
# plans.

# The MD5 digest of x's bytes, little-endian whatever the platform: any
# bit of any value, the sign of a zero included, changes it.
bits_digest <- function(x) {
  path <- tempfile()
  on.exit(unlink(path))
  writeBin(as.double(x), path, endian = "little")
  unname(tools::md5sum(path))
}

joint_digests <- function(cv) {
  fit <- cv$fit
  c(index = bits_digest(fit$beta$index), scaled = bits_digest(fit$beta$scaled),
    coef = bits_digest(fit$beta$value), a0 = bits_digest(fit$a0),
    omega = bits_digest(fit$omega), trace = bits_digest(unlist(fit$trace)),
    iterations = bits_digest(fit$iterations), cvm = bits_digest(cv$cvm),
    cvsd = bits_digest(cv$cvsd), chosen = bits_digest(cv$index))
}

# Taken under R's default flags and plan(sequential).
stored <- c(
  index = "a785f4dd182090f60ab41b5d62dd369b",
  scaled = "3c589288ad797bef8a2c7b7d7b32403f",
  coef = "c77c43004ecc8f13fbdde0b13b4846ba",
  a0 = "6f30289cfeb3f4245033c69c029a7129",
  omega = "ce6bba0e370d645041aa44ba8dc035a9",
  trace = "bd4864a373250c4efd999d91b76d2e24",
  iterations = "16e4124b642405896600cb9f6a7dcb9f",
  cvm = "c9e8b88e4840dba71224dfb81f3bc990",
  cvsd = "933caceff9dfb72bcf31a45855d6fb04",
  chosen = "4e7930402061c80626d21ae04f5345c6"
)

fx <- joint_data(4, n = 50, p = 7, q = 4)
run_cv <- function() {
  cv_blasso_joint(fx$x, fx$y, foldid = rep(1:5, 10), nlambda = 4, nrho = 3)
}

test_that("a small joint fit and its cross-validation keep their bits", {
  expect_identical(joint_digests(run_cv()), stored)
})

test_that("they keep them on two worker processes", {
  skip_if_not_installed("future.apply")
  skip_on_cran()
  old <- future::plan("multisession", workers = 2)
  on.exit(future::plan(old))
  expect_identical(joint_digests(run_cv()), stored)
})

# A grid's B-steps and residual covariances share one set of data products
# (joint_products()): x~, y~, G, H and every column of P and x~ formed so
# far. Each step must give the bits of a step that forms its own, in each
# of the engine's modes and data forms, also after earlier steps have left
# columns behind (the second omega brings new variables in).
test_that("steps on shared data products keep the bits of steps on their own", {
  d <- joint_data(7, n = 40, p = 12, q = 3)
  wide <- joint_data(8, n = 20, p = 30, q = 3)
  cases <- list(
    covariance = list(x = d$x, y = d$y),
    no_intercept = list(x = d$x, y = d$y, intercept = FALSE),
    unstandardised = list(x = d$x, y = d$y, standardize = FALSE),
    residual_mode = list(x = wide$x, y = wide$y)
  )
  if (requireNamespace("Matrix", quietly = TRUE)) {
    cases$sparse <- list(x = Matrix::Matrix(d$x * (abs(d$x) > 1), sparse = TRUE),
                         y = d$y)
  }
  omegas <- list(diag(3), solve(cov(d$y - d$x %*% d$coef)))
  for (name in names(cases)) {
    case <- cases[[name]]
    problem <- kelvora:::joint_problem(case$x, case$y, 1,
                                       case$intercept %||% TRUE,
                                       case$standardize %||% TRUE, 1e-9, 1e5)
    problem <- kelvora:::joint_scale_responses(problem, TRUE)
    shared <- kelvora:::joint_products(problem, problem$x, problem$y)
    state <- list(index = integer(), scaled = double())
    for (t in seq_along(omegas)) {
      state$omega <- omegas[[t]]
      lambda <- 0.05 / t
      step <- function(products) {
        b <- kelvora:::joint_b_step(problem, problem$x, problem$y, state,
                                    lambda, NULL, products = products)
        list(b = b, S = kelvora:::joint_residuals(problem, problem$x,
                                                  problem$y, b,
                                                  products = products))
      }
      own <- step(NULL)
      expect_identical(step(shared), own,
                       label = sprintf("%s, step %d", name, t))
      state[c("index", "scaled")] <- own$b[c("index", "scaled")]
    }
    kelvora:::joint_release(shared)
    expect_error(step(shared), "data products are gone", label = name)
  }
})
