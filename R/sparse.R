# Predictors stored sparsely, as Matrix's "dgCMatrix": the engine reads
# their slots as they are and never densifies them (src/path/sparse.h has
# the data products it forms from them).

# Whether x is a sparse matrix of the one class the engine takes.
is_sparse_x <- function(x) {
  isS4(x) && methods::is(x, "dgCMatrix")
}

# x's slots checked in one native pass (src/r/scan_entry.cpp), without
# copies or temporaries of their size: two dimensions, column pointers from
# 0 to the number stored, rows 0-based, inside the matrix and increasing
# within each column, values double. With values, their finiteness and the
# column flags that check_finite() gives for a dense x too: all zero, or
# constant (its unstored entries being zeros).
scan_sparse <- function(x, values = FALSE) {
  slot <- function(name) methods::slot(x, name)
  .Call("kelvora_scan_sparse", slot("p"), slot("i"), slot("x"), slot("Dim"),
        values, PACKAGE = "kelvora")
}

check_sparse_x <- function(x, arg) {
  problem <- scan_sparse(x)$problem
  if (problem == 1L) {
    abort_arg(arg, "be a sparse matrix with two non-negative dimensions")
  }
  if (problem == 2L) {
    abort_arg(arg, "be a valid sparse matrix; its column pointers are not")
  }
  if (problem == 3L) {
    abort_arg(arg, "be a valid sparse matrix; its rows or values are not")
  }
  if (problem == 4L) {
    abort_arg(arg, "be a valid sparse matrix; its rows are not sorted within columns")
  }
  x
}

# The slots as the engine's entry takes them.
sparse_slots <- function(x) {
  list(methods::slot(x, "p"), methods::slot(x, "i"), methods::slot(x, "x"),
       methods::slot(x, "Dim"))
}

# Predictions from sparse newx, with the bits of the dense ones (each term
# newx_ij beta_jk over the non-zero beta_jk of column k, j increasing, added
# to a sum from 0.0, then the intercept added): the zeros left out add
# nothing to a sum. R's +, * are IEEE double operations, one rounding each.
predict_sparse_x <- function(newx, index, value, a0, p, q) {
  n <- nrow(newx)
  ptr <- methods::slot(newx, "p")
  rows <- methods::slot(newx, "i") + 1L
  v <- methods::slot(newx, "x")
  out <- matrix(0, n, q)
  j <- (index - 1L) %% p + 1L
  k <- (index - 1L) %/% p + 1L
  for (e in seq_along(index)) {
    if (value[e] == 0) next
    at <- seq_len(ptr[j[e] + 1L] - ptr[j[e]]) + ptr[j[e]]
    r <- rows[at]
    term <- v[at] * value[e]
    out[r, k[e]] <- out[r, k[e]] + term
  }
  for (m in seq_len(q)) out[, m] <- a0[m] + out[, m]
  out
}

# x without its dimnames, a sparse x without the message Matrix prints when
# unname() clears them.
bare <- function(x) {
  if (is_sparse_x(x)) {
    x@Dimnames <- list(NULL, NULL)
    return(x)
  }
  unname(x)
}
