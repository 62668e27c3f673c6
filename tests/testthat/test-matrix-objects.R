# Matrix package objects as arguments: every layout the slot check knows
# gives the matrix that Matrix's own as.matrix() gives, and a broken slot
# is refused by name before anything reads through it. Under the sanitizer
# run of CI a read past a slot fails.

matrix_forms <- function() {
  A <- matrix(c(4, 1, 0, 0.5, 1, 3, 0, 0, 0, 0, 2, -1, 0.5, 0, -1, 5), 4,
              dimnames = list(letters[1:4], letters[1:4]))
  C <- methods::as(A, "CsparseMatrix")
  general <- methods::as(C, "generalMatrix")
  symmetric <- methods::as(C, "symmetricMatrix")
  list(
    dgC = general, dsC = symmetric,
    dgT = methods::as(general, "TsparseMatrix"),
    dsT = methods::as(symmetric, "TsparseMatrix"),
    dgR = methods::as(general, "RsparseMatrix"),
    dsR = methods::as(symmetric, "RsparseMatrix"),
    dsy = Matrix::Matrix(A, sparse = FALSE),
    dge = methods::as(Matrix::Matrix(A, sparse = FALSE), "generalMatrix"),
    dsp = Matrix::pack(Matrix::Matrix(A, sparse = FALSE)),
    dtC = Matrix::triu(C), dtr = Matrix::tril(Matrix::Matrix(A, sparse = FALSE)),
    dtp = Matrix::pack(Matrix::triu(Matrix::Matrix(A, sparse = FALSE))),
    dtCunit = methods::new("dtCMatrix", Dim = c(2L, 2L), p = c(0L, 0L, 1L),
                           i = 0L, x = 3, uplo = "U", diag = "U"),
    lsC = symmetric != 0,
    nsC = methods::as(symmetric, "nMatrix"),
    ddi = Matrix::Diagonal(3, c(1, 2, 3)), ddiUnit = Matrix::Diagonal(3),
    dpo = Matrix::nearPD(A)$mat,
    repeated = methods::new("dgTMatrix", Dim = c(2L, 2L), i = c(0L, 0L, 1L),
                            j = c(0L, 0L, 1L), x = c(1, 2, 5))
  )
}

test_that("every layout gives the matrix and the names Matrix gives", {
  skip_if_not_installed("Matrix")
  for (name in names(forms <- matrix_forms())) {
    m <- forms[[name]]
    want <- as.matrix(m)
    storage.mode(want) <- "double"
    expect_identical(kelvora:::as_plain_matrix(m, "m"), want, label = name)
  }
})

# The object with one slot replaced, as a saved object edited by hand or
# one built with check = FALSE holds it.
broken <- function(m, ...) {
  for (slot in names(list(...))) attr(m, slot) <- list(...)[[slot]]
  m
}

test_that("a broken slot is refused before anything reads through it", {
  skip_if_not_installed("Matrix")
  f <- matrix_forms()
  cases <- list(
    "row far outside" = broken(f$dsC, i = c(0L, 50000000L, 1L, 2L, 3L, 2L, 3L)),
    "negative row" = broken(f$dgC, i = replace(f$dgC@i, 2, -1L)),
    "unsorted rows" = broken(f$dgC, i = replace(f$dgC@i, 1:2, 1:0)),
    "pointers decrease" = broken(f$dgC, p = c(0L, 3L, 2L, 7L, 10L)),
    "pointers past the entries" = broken(f$dgC, p = c(0L, 3L, 5L, 7L, 99L)),
    "double pointers" = broken(f$dgC, p = as.double(f$dgC@p)),
    "short x" = broken(f$dgC, x = 1),
    "integer x" = broken(f$dgC, x = seq_along(f$dgC@x)),
    "off the triangle" = broken(f$dsC, uplo = "L"),
    "bad uplo" = broken(f$dsC, uplo = "X"),
    "missing uplo" = broken(f$dsC, uplo = NULL),
    "unit diagonal stored" = broken(f$dtC, diag = "U"),
    "NA Dim" = broken(f$dgC, Dim = c(NA, 4L)),
    "non-square symmetric" = broken(f$dsy, Dim = c(4L, 2L)),
    "dense x too short" = broken(f$dsy, x = 1:3 / 3),
    "triplet column outside" = broken(f$dgT, j = replace(f$dgT@j, 1, 4L)),
    "triplet lengths differ" = broken(f$dgT, j = f$dgT@j[-1]),
    "row-compressed columns" = broken(f$dgR, j = replace(f$dgR@j, 1, 9L)),
    "diagonal too long" = broken(f$ddi, x = 1:4 + 0),
    "bad Dimnames" = broken(f$dgC, Dimnames = list("a", NULL))
  )
  errors <- vapply(cases, function(m) {
    tryCatch({
      kelvora:::as_plain_matrix(m, "omega")
      "accepted"
    }, error = conditionMessage)
  }, "")
  for (name in names(cases)) {
    expect_match(errors[[name]], "^`omega` must be a valid [A-Za-z]+Matrix; ",
                 label = name)
  }
  expect_snapshot(writeLines(paste0(names(errors), ": ", errors)))
  # A row index matrix holds no values of its own.
  expect_snapshot(error = TRUE,
    kelvora:::as_plain_matrix(methods::as(c(2L, 1L), "indMatrix"), "omega"))
})

test_that("the functions that take a Matrix object check it first", {
  skip_if_not_installed("Matrix")
  omega <- sf_precision(4, 4, format = "sparse")
  far <- broken(omega, i = replace(omega@i, 2, 50000000L))
  S <- diag(4) + 0.25
  x <- matrix(1:8 / 8, 2)
  coef <- matrix(0, 4, 4)
  expect_snapshot(error = TRUE, {
    sample_responses(x, coef, far)
    sparse_precision(S, 0.1, start = list(omega = far))
    sparse_precision(S, 0.1, start = list(omega = diag(4), w = far))
    sparse_precision(far, 0.1)
    sparse_precision(S, far)
    sparse_precision(S, 0.1, penalty_factor = far)
  })
  # The same objects, whole, are taken as the dense matrices they stand for.
  set.seed(5)
  dense <- sample_responses(x, coef, as.matrix(omega))
  set.seed(5)
  expect_identical(sample_responses(x, coef, omega), dense)
  warm <- function(start) {
    fit <- sparse_precision(S, 0.1, start = list(omega = start))
    fit[c("omega", "w", "gap")]
  }
  expect_identical(warm(omega), warm(as.matrix(omega)))
  expect_equal(sparse_precision(Matrix::Matrix(S), 0.1)$omega,
               sparse_precision(S, 0.1)$omega)
})

test_that("the path, CV and joint functions check their Matrix arguments", {
  skip_if_not_installed("Matrix")
  d <- path_data(12, 20, 3, q = 2)
  omega <- Matrix::Matrix(matrix(c(2, 0.5, 0.5, 1), 2), sparse = TRUE)
  far <- broken(omega, i = replace(omega@i, 2, 50000000L))
  offset <- Matrix::Matrix(d$y / 3)
  triplets <- methods::as(Matrix::Matrix(d$x, sparse = TRUE), "TsparseMatrix")
  expect_snapshot(error = TRUE, {
    blasso_path(d$x, d$y, omega = far)
    blasso_path(d$x, d$y, offset = broken(offset, x = offset@x[-1]))
    blasso_path(broken(Matrix::Matrix(d$x, sparse = TRUE), p = c(0L, 5L, 2L, 20L)),
                d$y)
    cv_blasso(broken(triplets, x = 1:3), d$y)
  })
  # Whole, each is taken as the matrix it stands for; a sparse x other
  # than a dgCMatrix is made one.
  dense <- blasso_path(d$x, d$y, omega = as.matrix(omega),
                       offset = as.matrix(offset), nlambda = 5)
  taken <- blasso_path(triplets, Matrix::Matrix(d$y), omega = omega,
                       offset = offset, nlambda = 5)
  expect_equal(taken$sparse$value, dense$sparse$value, tolerance = 1e-10)
  expect_identical(blasso_path(Matrix::Matrix(d$x), d$y, nlambda = 5)$sparse,
                   blasso_path(d$x, d$y, nlambda = 5)$sparse)
  expect_identical(
    blasso_path(d$x, d$y, penalty_factor = Matrix::Matrix(1, 3, 2),
                lower_limits = Matrix::Matrix(-1, 3, 2), nlambda = 5)$sparse,
    blasso_path(d$x, d$y, penalty_factor = matrix(1, 3, 2),
                lower_limits = matrix(-1, 3, 2), nlambda = 5)$sparse)
})
