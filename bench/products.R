# Times the package's fixed-order data products against R's crossprod(),
# which goes through whatever BLAS R uses, at n = 1000, p = 1000, q = 10.
# Run from the package root after installing kelvora:
#   R CMD INSTALL --clean --library=/tmp/benchlib .
#   R_LIBS=/tmp/benchlib Rscript bench/products.R
# bench/columns.cpp times the single columns of P natively.
library(kelvora)
if (!requireNamespace("bench", quietly = TRUE)) {
  stop("the bench package is needed", call. = FALSE)
}
cat("BLAS:", extSoftVersion()[["BLAS"]], "\n")
cat("BLAS library:", La_library(), "\n\n")

set.seed(1)
n <- 1000L
p <- 1000L
q <- 10L
x <- matrix(rnorm(n * p), n, p)
y <- matrix(rnorm(n * q), n, q)
a <- matrix(rnorm(q * q), q, q)
omega <- crossprod(a) / q + diag(q)

# The BLAS route to the same numbers, to a tolerance: centre and scale as
# glmnet does, then crossprod.
blas_products <- function(x, y) {
  n <- nrow(x)
  xc <- sweep(x, 2, colMeans(x))
  xs <- sweep(xc, 2, sqrt(colSums(xc^2) / n), "/")
  yc <- sweep(y, 2, colMeans(y))
  list(P = crossprod(xs) / n, C = crossprod(xs, yc) / n)
}
got <- kelvora:::data_products(x, y)
ref <- blas_products(x, y)
stopifnot(isTRUE(all.equal(got$P, ref$P, tolerance = 1e-12)),
          isTRUE(all.equal(got$C, ref$C, tolerance = 1e-12)))

calls <- list(
  products = quote(kelvora:::data_products(x, y)),
  products_omega = quote(kelvora:::data_products(x, y, omega)),
  crossprod_x = quote(crossprod(x)),
  crossprod_xy = quote(crossprod(x, y)),
  blas_route = quote(blas_products(x, y))
)

# The machine is shared, so the calls are timed in alternating rounds and
# the medians taken over all of them.
rounds <- 6L
times <- setNames(vector("list", length(calls)), names(calls))
for (round in seq_len(rounds)) {
  marks <- bench::mark(exprs = calls, env = environment(), check = FALSE,
                       min_time = 0.5, min_iterations = 2L,
                       max_iterations = 100L, memory = FALSE,
                       filter_gc = FALSE)
  for (i in seq_along(calls)) {
    times[[i]] <- c(times[[i]], as.numeric(marks$time[[i]]))
  }
}
ms <- vapply(times, stats::median, numeric(1)) * 1000
runs <- lengths(times)
cat(sprintf("Medians in milliseconds over %d rounds, n = %d, p = %d, q = %d\n",
            rounds, n, p, q))
print(data.frame(call = names(ms), median_ms = round(ms, 1), runs = runs,
                 row.names = NULL), row.names = FALSE)
cat(sprintf("\ncrossprod(x) / products:                    %.2f\n",
            ms[["crossprod_x"]] / ms[["products"]]))
cat(sprintf("(crossprod(x) + crossprod(x, y)) / products: %.2f\n",
            (ms[["crossprod_x"]] + ms[["crossprod_xy"]]) / ms[["products"]]))
