# sf_precision(): the network's pattern and random numbers, and the
# construction its help page documents.

test_that("the pattern is sf_network()'s after the same seed, and so is .Random.seed", {
  with_rng_restored({
    for (n_init in c(1, 2, 3, 7)) {
      set.seed(11)
      adj <- sf_network(40, n_init)
      after_network <- .Random.seed
      set.seed(11)
      omega <- sf_precision(40, n_init)
      label <- sprintf("n_init = %d", n_init)
      expect_identical(omega != 0 & row(omega) != col(omega),
                       adj == 1 & row(adj) != col(adj), label = label)
      expect_identical(.Random.seed, after_network, label = label)
    }
    # Signs take one uniform number per edge after the network's.
    set.seed(5)
    edges <- sf_network(30, format = "edges")
    flip <- runif(nrow(edges)) < 0.5
    after_signs <- .Random.seed
    set.seed(5)
    signed <- sf_precision(30, signed = TRUE)
    expect_identical(.Random.seed, after_signs)
    expect_identical(signed[edges] < 0, flip)
    # The ring alone draws nothing, and needs no seed.
    rm(".Random.seed", envir = globalenv())
    ring <- sf_precision(6, 6)
    expect_false(exists(".Random.seed", envir = globalenv()))
    expect_identical(sum(ring != 0), 6L + 12L)
  })
})

test_that("the shift puts the smallest eigenvalue at min_eigen", {
  with_rng_restored({
    cases <- list(
      list(n = 60, n_init = 3, signed = FALSE, min_eigen = 0.2),
      list(n = 60, n_init = 1, signed = TRUE, min_eigen = 1),
      list(n = 60, n_init = 2, signed = TRUE, min_eigen = 0.05),
      list(n = 25, n_init = 25, signed = TRUE, min_eigen = 3),
      list(n = 2, n_init = 2, signed = FALSE, min_eigen = 0.1),
      list(n = 1, n_init = 1, signed = FALSE, min_eigen = 0.7)
    )
    for (case in cases) {
      set.seed(3)
      omega <- sf_precision(case$n, case$n_init, weight = 0.4,
                            signed = case$signed, min_eigen = case$min_eigen)
      label <- paste(names(case), case, collapse = ", ")
      values <- eigen(omega, symmetric = TRUE, only.values = TRUE)$values
      expect_equal(min(values), case$min_eigen, tolerance = 1e-12,
                   label = label)
      # One diagonal value; the edges' entries are the weight exactly.
      expect_identical(length(unique(diag(omega))), 1L, label = label)
      off <- omega[row(omega) != col(omega) & omega != 0]
      expect_true(all(abs(off) == 0.4), label = label)
    }
  })
})

test_that("rescaling gives a unit diagonal to the matrix asked for", {
  with_rng_restored({
    set.seed(9)
    plain <- sf_precision(40, signed = TRUE, sigma = TRUE)
    set.seed(9)
    unit <- sf_precision(40, signed = TRUE, unit_diagonal = "precision")
    delta <- plain$omega[1, 1]
    expect_identical(unit, plain$omega / delta)
    expect_true(all(diag(unit) == 1))
    set.seed(9)
    cor <- sf_precision(40, signed = TRUE, unit_diagonal = "covariance",
                        sigma = TRUE)
    expect_true(all(diag(cor$sigma) == 1))
    expect_identical(cor$omega, t(cor$omega))
    expect_identical(cor$sigma, t(cor$sigma))
    expect_identical(cor$omega != 0, plain$omega != 0)
    expect_equal(cor$sigma, stats::cov2cor(plain$sigma), tolerance = 1e-13)
    expect_equal(cor$omega %*% cor$sigma, diag(40), tolerance = 1e-12)
    expect_equal(plain$sigma, solve(plain$omega), tolerance = 1e-12)
    expect_identical(plain$sigma, t(plain$sigma))
  })
})

test_that("the sparse format holds the dense matrix", {
  skip_if_not_installed("Matrix")
  with_rng_restored({
    set.seed(2)
    dense <- sf_precision(50, signed = TRUE)
    set.seed(2)
    sparse <- sf_precision(50, signed = TRUE, format = "sparse")
    expect_s4_class(sparse, "dsCMatrix")
    expect_identical(as.matrix(sparse), dense)
    set.seed(2)
    both <- sf_precision(50, signed = TRUE, format = "sparse", sigma = TRUE)
    expect_identical(as.matrix(both$omega), dense)
  })
})

test_that("sample_responses() draws X B + E with E ~ N(0, omega^-1)", {
  with_rng_restored({
    omega <- sf_precision(4, 4, signed = FALSE)
    x <- matrix(c(1, 2, -1, 0.5, 3, 0, 1, 1), 4, 2,
                dimnames = list(letters[1:4], NULL))
    coef <- matrix(c(1, 0, 0, 2, 0.5, 0, 0, 0), 2, 4,
                   dimnames = list(NULL, paste0("y", 1:4)))
    set.seed(8)
    y <- sample_responses(x, coef, omega)
    after <- .Random.seed
    set.seed(8)
    z <- matrix(rnorm(16), 4, 4)
    expect_identical(.Random.seed, after)
    expect_equal(unname(y), unname(x) %*% unname(coef) + z %*% t(solve(chol(omega))),
                 tolerance = 1e-14)
    expect_identical(dimnames(y), list(letters[1:4], paste0("y", 1:4)))
    # A sparse omega gives the same bits.
    if (requireNamespace("Matrix", quietly = TRUE)) {
      set.seed(8)
      expect_identical(
        sample_responses(x, coef, Matrix::Matrix(omega, sparse = TRUE)), y)
    }
    # The errors' precision, on many draws.
    set.seed(1)
    big <- sample_responses(matrix(0, 5000, 1), matrix(0, 1, 4), omega)
    expect_equal(solve(crossprod(big) / 5000), omega, tolerance = 0.05)
  })
})

test_that("sf_precision() and sample_responses() refuse bad arguments", {
  expect_snapshot(error = TRUE, {
    sf_precision(0)
    sf_precision(50000)
    sf_precision(10, 11)
    sf_precision(10, weight = 0)
    sf_precision(10, weight = Inf)
    sf_precision(10, min_eigen = -1)
    sf_precision(10, signed = NA)
    sf_precision(10, unit_diagonal = "both")
    sf_precision(10, format = "edges")
    sf_precision(50000, format = "sparse", sigma = TRUE)
    sf_precision(20, weight = 1e308)
    sf_precision(20, weight = 1e308, unit_diagonal = "precision")
    sf_precision(20, weight = 1e-200, unit_diagonal = "covariance")
    sf_precision(20, min_eigen = 1e300)
    sf_precision(20, 20, weight = 1e150, min_eigen = 1e-150, sigma = TRUE)
    sample_responses(diag(2), matrix(1, 3, 2), diag(2))
    sample_responses(diag(2), matrix(1, 2, 2), diag(3))
    sample_responses(diag(2), matrix(1, 2, 2), matrix(c(1, 0.5, 0.4, 1), 2))
    sample_responses(diag(2), matrix(1, 2, 2), matrix(c(1, 2, 2, 1), 2))
    sample_responses(diag(2), matrix(1, 2, 2), diag(c(1, 0)))
    sample_responses(diag(2), matrix(NA_real_, 2, 2), diag(2))
  })
})

test_that("the network's own factor gives the inverse in every mode", {
  with_rng_restored({
    for (n_init in c(1, 2, 3, 6)) {
      for (unit in c("none", "precision", "covariance")) {
        label <- sprintf("n_init = %d, unit_diagonal = %s", n_init, unit)
        draw <- function(...) {
          set.seed(21)
          sf_precision(30, n_init, signed = TRUE, unit_diagonal = unit, ...)
        }
        both <- draw(sigma = TRUE)
        expect_equal(both$sigma, solve(both$omega), tolerance = 1e-13,
                     label = label)
        expect_identical(both$sigma, t(both$sigma), label = label)
        # The diagonal alone has the bits of the whole inverse's, so the
        # rescaled matrix does not depend on whether sigma is asked for.
        expect_identical(draw(), both$omega, label = label)
        if (requireNamespace("Matrix", quietly = TRUE)) {
          expect_identical(as.matrix(draw(format = "sparse")), both$omega,
                           label = label)
        }
      }
    }
    # At the ends of the range every entry is finite and every edge non-zero.
    # The ends are the package's own numbers, read when it was installed:
    # under valgrind R reads a literal 1e-150 as a neighbouring double.
    for (weight in scale_range) {
      for (unit in c("none", "precision", "covariance")) {
        set.seed(3)
        both <- sf_precision(20, weight = weight, min_eigen = weight,
                             unit_diagonal = unit, sigma = TRUE)
        label <- sprintf("weight = %g, unit_diagonal = %s", weight, unit)
        off <- both$omega[row(both$omega) != col(both$omega)]
        expect_true(all(is.finite(c(both$omega, both$sigma))), label = label)
        expect_identical(sum(off != 0), 40L, label = label)
      }
    }
    set.seed(3)
    tiny <- sf_precision(20, weight = scale_range[1], min_eigen = scale_range[2],
                         unit_diagonal = "precision")
    expect_identical(sum(tiny != 0), 60L)
    # Without the dense result, the size is the sparse format's.
    skip_if_not_installed("Matrix")
    set.seed(4)
    big <- sf_precision(2e5, signed = TRUE, unit_diagonal = "covariance",
                        format = "sparse")
    expect_identical(dim(big), c(2e5L, 2e5L))
    expect_true(all(is.finite(big@x)) && all(Matrix::diag(big) > 1))
  })
})
