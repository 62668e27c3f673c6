# Sums of ours that must be the same bits on every machine. R's sum(),
# mean(), cumsum(), colSums() and var() accumulate in long double, whose
# width differs between platforms, and %*% and crossprod() go through
# whatever BLAS is installed. R's elementwise + on two double vectors is
# one rounding per element, so these sums add one term at a time, left to
# right, with one lane per entry of the result.

# The sum of the rows of matrix m, one lane per column: s = 0; then
# s = s + m[i, ] for i = 1, ..., nrow(m) in increasing order.
sum_rows <- function(m) {
  s <- double(ncol(m))
  for (i in seq_len(nrow(m))) s <- s + m[i, ]
  s
}

# The sum of the elements of x, left to right from 0.
sum_left <- function(x) {
  Reduce(`+`, as.double(x), 0)
}
