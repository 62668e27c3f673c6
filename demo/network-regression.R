# Simulate a scale-free network, fit a cross-validated lasso path, and judge
# the recovery of the true coefficients.
#
# The network couples 30 predictors: their precision matrix has an entry for
# every edge, so neighbouring predictors are correlated.  Each of three
# responses depends on one hub and the hub's neighbours.  cv_blasso() fits
# the path of penalties and chooses one by cross-validation.
library(kelvora)
set.seed(2024)

p <- 30  # predictors, one per node
q <- 3   # responses
n <- 200 # observations

adj <- sf_network(p)
degree <- rowSums(adj)
cat("Network:", sum(adj) / 2, "edges; degrees range from", min(degree),
    "to", max(degree), "\n")

# Strictly diagonally dominant with a positive diagonal, hence positive
# definite: each diagonal entry exceeds the sum of its row's off-diagonal
# magnitudes by 1.
precision <- diag(1 + 0.3 * degree) - 0.3 * adj

# Rows with that precision: with precision = R'R, the rows of Z R^-T, Z
# standard normal, have covariance R^-1 R^-T = solve(precision).  (The rows
# of Z R^-1 would have precision R R', another matrix.)
draw_predictors <- function(n, precision) {
  p <- nrow(precision)
  matrix(rnorm(n * p), n, p) %*% t(solve(chol(precision)))
}
X <- draw_predictors(n, precision)
colnames(X) <- paste0("x", seq_len(p))

# A check of the draw: the precision estimated from a large sample of m rows
# is the precision, to within sampling error.  solve(cov()) overstates it by
# (m - 1) / (m - p - 2), and its (j, k) entry has a standard error of about
# sqrt((precision[j, k]^2 + precision[j, j] precision[k, k]) / m).
m <- 1e5
estimate <- (m - p - 2) / (m - 1) * solve(cov(draw_predictors(m, precision)))
z <- (estimate - precision) /
  sqrt((precision^2 + outer(diag(precision), diag(precision))) / m)
cat("Largest error of the estimated precision:", round(max(abs(z)), 1),
    "standard errors\n")
stopifnot(max(abs(z)) < 6)

# Response k depends on the k-th largest hub and its neighbours.
hubs <- order(degree, decreasing = TRUE)[seq_len(q)]
B <- matrix(0, p, q, dimnames = list(colnames(X), paste0("y", seq_len(q))))
for (k in seq_len(q)) {
  active <- c(hubs[k], which(adj[hubs[k], ] == 1L))
  B[active, k] <- sample(c(-1, 1), length(active), replace = TRUE) *
    runif(length(active), 0.5, 1)
}
Y <- X %*% B + matrix(rnorm(n * q, sd = 0.5), n, q)

# The whole path, and the penalty chosen by 10-fold cross-validation.
cv <- cv_blasso(X, Y)
print(cv)

# Recovery of the sparsity pattern at the two chosen penalties.
recovery <- function(s) {
  found <- sapply(coef(cv, s = s), function(m) m[-1, 1] != 0)
  truth <- B != 0
  c(true_pos = sum(truth & found), false_pos = sum(!truth & found),
    false_neg = sum(truth & !found), true_neg = sum(!truth & !found))
}
cat("\nSparsity pattern recovered, out of", sum(B != 0), "true non-zeros and",
    sum(B == 0), "true zeros:\n")
print(rbind(lambda_min = recovery("lambda_min"),
            lambda_1se = recovery("lambda_1se")))

# The fit at lambda_1se beside the truth, for the first response.
fit <- coef(cv)$y1[-1, 1]
shown <- which(B[, 1] != 0 | fit != 0)
cat("\nResponse y1: true and fitted coefficients where either is non-zero\n")
print(round(cbind(true = B[shown, 1], fitted = fit[shown]), 2))
