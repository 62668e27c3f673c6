# The data of bench/cliffs.R and bench/cliffs-memory.R, each from its own
# seed. Needs lasso-helpers.R (sparse_truth()) and Matrix.

# 100 x 200 standard normal, ten true non-zeros (sparse_truth()) and unit
# errors, from set.seed(1); then the same x with a copy of its most active
# column (the largest true coefficient) appended, exactly and as 2 x + 1.
copy_data <- function() {
  set.seed(1)
  n <- 100
  p <- 200
  x <- matrix(rnorm(n * p), n, p)
  b <- sparse_truth(p, 1L)
  y <- drop(x %*% b + rnorm(n))
  k <- which.max(abs(b))
  list(x = x, y = y, copy = cbind(x, x[, k]), affine = cbind(x, 2 * x[, k] + 1),
       copied = k)
}

# 20000 x 10000 with 0.5% of its entries standard normal at random places
# (Matrix::rsparsematrix()), ten true non-zeros and unit errors, from
# set.seed(1).
sparse_gauss <- function(n = 20000L, p = 10000L, density = 0.005) {
  set.seed(1)
  x <- Matrix::rsparsematrix(n, p, density)
  b <- sparse_truth(p, 1L)
  y <- as.vector(x %*% b) + rnorm(n)
  list(x = x, y = y)
}

# The same size and density with 0/1 entries: column j holds about
# c / (j + 10) ones (Zipf frequencies, from 13 000 of the 20 000 rows down
# to a few, at least one), the columns in random order and each column's
# rows at random, from set.seed(1); ten true non-zeros, unit errors.
sparse_binary <- function(n = 20000L, p = 10000L, density = 0.005) {
  set.seed(1)
  w <- 1 / (seq_len(p) + 10)
  cnt <- pmax(1L, pmin(n, round(w / sum(w) * density * n * p)))
  cnt <- sample(cnt)
  i <- unlist(lapply(cnt, function(k) sort(sample.int(n, k))))
  x <- Matrix::sparseMatrix(i = i, p = c(0L, cumsum(cnt)), x = 1,
                            dims = c(n, p))
  b <- sparse_truth(p, 1L)
  y <- as.vector(x %*% b) + rnorm(n)
  list(x = x, y = y)
}
