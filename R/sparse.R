# Predictors stored sparsely, as Matrix's "dgCMatrix": the engine reads
# their slots as they are and never densifies them (src/path/sparse.h has
# the data products it forms from them).

# Whether x is a sparse matrix of the one class the engine takes.
is_sparse_x <- function(x) {
  isS4(x) && methods::is(x, "dgCMatrix")
}

# x's slots checked in linear time: two dimensions, column pointers from 0
# to the number stored, rows 0-based, inside the matrix and increasing
# within each column, values double. Their finiteness is check_finite()'s.
check_sparse_x <- function(x, arg) {
  slot <- function(name) methods::slot(x, name)
  d <- slot("Dim")
  if (typeof(d) != "integer" || length(d) != 2L || anyNA(d) || any(d < 0L)) {
    abort_arg(arg, "be a sparse matrix with two non-negative dimensions")
  }
  p <- slot("p")
  i <- slot("i")
  v <- slot("x")
  nnz <- length(i)
  if (typeof(p) != "integer" || length(p) != d[2L] + 1L || anyNA(p) ||
      p[1L] != 0L || p[length(p)] != nnz || any(diff(p) < 0L)) {
    abort_arg(arg, "be a valid sparse matrix; its column pointers are not")
  }
  if (typeof(i) != "integer" || anyNA(i) || any(i < 0L) || any(i >= d[1L]) ||
      typeof(v) != "double" || length(v) != nnz) {
    abort_arg(arg, "be a valid sparse matrix; its rows or values are not")
  }
  # Within a column the rows increase; across a column boundary they may
  # start again.
  steps <- diff(i)
  starts <- p[-c(1L, length(p))]
  bad <- which(steps <= 0L)
  if (length(bad) > 0L && !all(bad %in% starts)) {
    abort_arg(arg, "be a valid sparse matrix; its rows are not sorted within columns")
  }
  x
}

# The column flags that check_finite() gives for a dense x, from the stored
# entries: all zero, or constant (its unstored entries being zeros).
sparse_columns <- function(x) {
  n <- nrow(x)
  p <- methods::slot(x, "p")
  v <- methods::slot(x, "x")
  counts <- diff(p)
  col <- rep.int(seq_along(counts), counts)
  nonzero <- tabulate(col[v != 0], length(counts))
  zero <- nonzero == 0L
  lo <- hi <- rep(0, length(counts))
  if (length(v) > 0L) {
    first <- v[p[-length(p)][counts > 0L] + 1L]
    lo[counts > 0L] <- first
    hi[counts > 0L] <- first
    differs <- tabulate(col[v != lo[col]], length(counts))
    full <- counts == n
    constant <- zero | (full & differs == 0L)
  } else {
    constant <- zero
  }
  list(constant = constant, zero = zero)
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
