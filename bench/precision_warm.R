# Warm steps of the graphical lasso along rho: each case fits a path with
# sparse_precision() (every fit warm-started from the one before) and
# checks its last fit against a cold start at the same rho, against
# glasso at thr = 1e-10, and against the optimality conditions written
# out in plain R. The cases are steps of 5 to 20 times on a singular S
# (n < q), on the correlation of daily log-returns of the stocks in
# huge::stockdata (q = 452), and on plain Gaussian data (q = 40, n = 50);
# then 200 warm-started path fits on Gaussian data, as many draws of
# five-point paths. Run from the package root:
#   R CMD INSTALL --clean --library=/tmp/benchlib .
#   R_LIBS=/tmp/benchlib Rscript bench/precision_warm.R
library(kelvora)
for (pkg in c("glasso", "huge")) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    stop(sprintf("the %s package is needed", pkg), call. = FALSE)
  }
}

# The largest violation of the optimality conditions of f with the
# diagonal unpenalised: S - Omega^-1 + rho sign(Omega) = 0 where Omega is
# non-zero, |S - Omega^-1| <= rho where it is zero.
kkt <- function(S, omega, rho) {
  G <- S - solve(omega)
  R <- matrix(rho, nrow(S), ncol(S))
  diag(R) <- 0
  max(ifelse(omega != 0, abs(G + R * sign(omega)), pmax(abs(G) - R, 0)))
}
objective <- function(S, omega, rho) {
  pen <- rho * abs(omega)
  diag(pen) <- 0
  sum(S * omega) - as.numeric(determinant(omega)$modulus) + sum(pen)
}

set.seed(1)
singular <- cov(matrix(rnorm(20 * 40), 20, 40))
data(stockdata, package = "huge")
prices <- stockdata$data
stocks <- cor(log(prices[-1, ] / prices[-nrow(prices), ]))
set.seed(2)
gaussian <- cov(matrix(rnorm(50 * 40), 50, 40))
data <- list(singular = singular, stocks = stocks, gaussian = gaussian)
steps <- list(c(0.5, 0.1), c(0.8, 0.1), c(0.6, 0.03))

rows <- list()
for (name in names(data)) {
  S <- data[[name]]
  for (rho in steps) {
    last <- rho[length(rho)]
    warm <- sparse_precision(S, rho)
    cold <- sparse_precision(S, last)
    g <- glasso::glasso(S, last, penalize.diagonal = FALSE, thr = 1e-10)
    om <- warm$omega[[length(rho)]]
    rows[[length(rows) + 1L]] <- data.frame(
      S = name, q = nrow(S), path = paste(rho, collapse = " > "),
      sweeps = paste(warm$sweeps, collapse = ", "),
      restarts = sum(warm$restarts), converged = all(warm$converged),
      kkt_warm = kkt(S, om, last), kkt_cold = kkt(S, cold$omega, last),
      kkt_glasso = kkt(S, g$wi, last),
      f_warm_minus_glasso = objective(S, om, last) - objective(S, g$wi, last),
      to_glasso = max(abs(om - g$wi)), to_cold = max(abs(om - cold$omega)))
  }
}
cat("Warm steps: the path's last fit against a cold start and glasso (thr 1e-10)\n")
print(do.call(rbind, rows), row.names = FALSE, digits = 3)

# 200 warm-started fits: 40 draws of five-point paths down from the largest
# off-diagonal |S_jk| to a tenth of it.
worst <- 0
worst_kkt <- 0
failed <- 0L
restarts <- 0L
for (seed in 1:40) {
  set.seed(seed)
  S <- cov(matrix(rnorm(50 * 40), 50, 40))
  top <- max(abs(S[upper.tri(S)]))
  rho <- exp(seq(log(top), log(top / 10), length.out = 5))
  fit <- sparse_precision(S, rho)
  failed <- failed + sum(!fit$converged)
  restarts <- restarts + sum(fit$restarts)
  for (i in seq_along(rho)) {
    g <- glasso::glasso(S, rho[i], penalize.diagonal = FALSE, thr = 1e-10)
    worst <- max(worst, max(abs(fit$omega[[i]] - g$wi)))
    worst_kkt <- max(worst_kkt, kkt(S, fit$omega[[i]], rho[i]))
  }
}
cat(sprintf(paste(
  "\n200 warm-started fits (q = 40, n = 50): %d not converged, %d restarts,",
  "largest |Omega - Omega_glasso| %.2g, largest KKT violation %.2g\n"),
  failed, restarts, worst, worst_kkt))
