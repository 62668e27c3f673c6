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
