# The data products of a regression of y on x, computed natively in one
# fixed order (src/path/gram.h spells it out), so that they have the same bits
# whatever BLAS R uses. Internal: the callers validate first.

# x: double n x p matrix; y: double n x q matrix; omega: NULL or a double
# q x q matrix; intercept, standardize: TRUE or FALSE. Returns
#   P         p x p, crossprod(xs) / n for the centred and scaled xs
#   C         p x q, crossprod(xs, ys) %*% omega / n for the centred ys
#   xmean     p means (0 without an intercept)
#   xscale    p standard deviations with divisor n (1 without
#             standardisation, and for dropped columns)
#   ymean     q means (0 without an intercept)
#   dropped   p flags: all-zero columns, and constant ones when there is an
#             intercept or standardisation; their rows of P and C are 0
#   null_dev  the null deviance over n, sum(omega * crossprod(ys)) / n
#   diag      diag(P)
#' @noRd
data_products <- function(x, y, omega = NULL, intercept = TRUE,
                          standardize = TRUE) {
  .Call("kelvora_products", x, y, omega, intercept, standardize,
        PACKAGE = "kelvora")
}

# Predictions of fits stored sparsely, as the path engine returns them:
# index (1-based positions in the p x q coefficient matrix, increasing
# within each fit), coef (original-scale values), start (0-based offsets of
# each fit's run, then the total), a0 (q x L intercepts). newx: double
# m x p matrix. Returns an m x q x L array.
#' @noRd
predict_sparse <- function(newx, index, coef, start, a0, p, q) {
  .Call("kelvora_predict", newx, index, coef, start, a0, as.integer(p),
        as.integer(q), PACKAGE = "kelvora")
}

# count penalties from lambda_max down to lambda_max * ratio, evenly spaced
# on the log scale, with the same bits on every platform.
#' @noRd
lambda_sequence <- function(lambda_max, ratio, count) {
  .Call("kelvora_lambda_sequence", as.double(lambda_max), as.double(ratio),
        as.integer(count), PACKAGE = "kelvora")
}
