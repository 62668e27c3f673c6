# Predictors stored sparsely, as Matrix's "dgCMatrix": the engine reads
# their slots as they are and never densifies them (src/path/sparse.h has
# the data products it forms from them).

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
without_dimnames <- function(x) {
  if (is_sparse_x(x)) {
    x@Dimnames <- list(NULL, NULL)
    return(x)
  }
  unname(x)
}
