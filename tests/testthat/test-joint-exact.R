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
  scaled = "4a60af93a36b02a090806104933d9130",
  coef = "5fe37c1a783bd6b957879eb75644953e",
  a0 = "58b549f34ded439b732392ed5237d32d",
  omega = "5614ddc3d70563ef51be96035b3b5165",
  trace = "6858df4008d4d2968fef31f61cd95a46",
  iterations = "4aa60a22262156d8ac12c3ca7cfe5dd9",
  cvm = "735837698ba4352a45b080b691e00f24",
  cvsd = "7b6202578d3db935bf16b44b55976245",
  chosen = "b01eedf8726d93eed2ee88dd88dc01de"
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
