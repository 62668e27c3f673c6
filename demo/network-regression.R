# Simulate a scale-free network, fit blasso, and judge the recovery.
#
# The network couples 30 predictors: their precision matrix has an entry for
# every edge, so neighbouring predictors are correlated.  Each of three
# responses depends on one hub and the hub's neighbours.  blasso() then has
# to pick those predictors out from correlated company.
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
Omega <- diag(1 + 0.3 * degree) - 0.3 * adj
stopifnot(min(eigen(Omega, symmetric = TRUE, only.values = TRUE)$values) > 0)

# Rows of X drawn with precision Omega: with Omega = R'R, Z R^-1 has
# covariance solve(Omega).
X <- matrix(rnorm(n * p), n, p) %*% solve(chol(Omega))

# Response k depends on the k-th largest hub and its neighbours.
hubs <- order(degree, decreasing = TRUE)[seq_len(q)]
B <- matrix(0, p, q, dimnames = list(paste0("x", seq_len(p)),
                                     paste0("y", seq_len(q))))
for (k in seq_len(q)) {
  active <- c(hubs[k], which(adj[hubs[k], ] == 1L))
  B[active, k] <- sample(c(-1, 1), length(active), replace = TRUE) *
    runif(length(active), 0.5, 1)
}
Y <- X %*% B + matrix(rnorm(n * q, sd = 0.5), n, q)

P <- crossprod(X) / n
C <- crossprod(X, Y) / n

# Recovery of the sparsity pattern along a few penalties.
recovery <- function(lambda) {
  fit <- blasso(P = P, C = C, Q = diag(q), lambda = lambda)
  truth <- B != 0
  found <- fit != 0
  c(lambda = lambda,
    true_pos = sum(truth & found), false_pos = sum(!truth & found),
    false_neg = sum(truth & !found), true_neg = sum(!truth & !found))
}
cat("\nSparsity pattern recovered, out of", sum(B != 0), "true non-zeros and",
    sum(B == 0), "true zeros:\n")
print(t(sapply(c(0.01, 0.05, 0.1, 0.2), recovery)))

# The fit at one penalty, beside the truth, for the first response.
fit <- blasso(P = P, C = C, Q = diag(q), lambda = 0.05)
shown <- which(B[, 1] != 0 | fit[, 1] != 0)
cat("\nResponse y1: true and fitted coefficients where either is non-zero\n")
print(round(cbind(true = B[shown, 1], fitted = fit[shown, 1]), 2))
