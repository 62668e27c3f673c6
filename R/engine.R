# The path engine: a decreasing sequence of penalties solved from data x
# and y, each fit warm-started from the one before, in one native call. Its
# arguments arrive validated and coerced by the caller: x (n x p) and y
# (n x q) bare double matrices, omega NULL or q x q symmetric positive
# definite, weights p x q with Inf for excluded entries, lambda NULL or a
# decreasing positive double vector, start NULL or a p x q matrix on the
# solver's scale (the standardised one) to begin the first penalty from
# instead of zeros. progress, when not NULL, is called with no arguments
# after each penalty.
#
# It returns a list: lambda (the penalties fitted), the non-zero
# coefficients of every penalty as 1-based linear indices into p x q
# (column-major, increasing within a penalty) with their solver-scale
# values (value) and original-scale values (coef), start (0-based offsets
# of each penalty's run, length L + 1), a0 (q x L intercepts), sweeps,
# converged, dev_ratio (per penalty), null_dev (the null deviance over n)
# and xmean, xscale, ymean, dropped.
path_engine <- function(x, y, omega, weights, lambda, nlambda,
                        lambda_min_ratio, intercept, standardize, tol,
                        max_sweeps, min_sweeps = 1L, progress = NULL,
                        start = NULL) {
  .Call("kelvora_path", x, y, omega, weights, lambda, as.integer(nlambda),
        as.double(lambda_min_ratio), intercept, standardize, as.double(tol),
        as.integer(min_sweeps), as.double(max_sweeps), start, progress,
        PACKAGE = "kelvora")
}

# Predictions n x q for one penalty's coefficients: yhat_ik = a0_k + s_ik,
# s_ik = 0; then s_ik = s_ik + newx_ij * beta_jk over the non-zero beta_jk
# of column k, j increasing. index and value are that penalty's 1-based
# linear indices into p x q and original-scale values.
predict_linear <- function(newx, index, value, a0, p, q) {
  out <- predict_sparse(newx, as.integer(index), as.double(value),
                        c(0L, length(index)), as.double(a0), p, q)
  dim(out) <- dim(out)[1:2]
  out
}
