#' kelvora: coupled lasso and scale-free network simulation
#'
#' Lasso regression for statisticians, exact to the bit on any compiler and
#' processor:
#' \itemize{
#'   \item \code{\link{blasso_path}()} fits a whole path of penalties from
#'     data, for one response or several, separately or coupled through the
#'     precision matrix of their errors, with glmnet's conventions; its
#'     \code{print()}, \code{coef()}, \code{predict()} and \code{plot()}
#'     methods read the fit.
#'   \item \code{\link{cv_blasso}()} chooses the penalty by
#'     cross-validation, with the folds spread over a
#'     \code{future::plan()} when future.apply is installed.
#'   \item \code{\link{blasso_joint}()} estimates the coefficients and
#'     the sparse precision matrix of the errors together, over a grid of
#'     two penalties, and \code{\link{cv_blasso_joint}()} chooses the pair
#'     by cross-validation.
#'   \item \code{\link{blasso}()} is the solver underneath: it fits a sparse
#'     coefficient matrix whose rows and columns are coupled through two
#'     matrices, by cyclic coordinate descent with one penalty weight per
#'     coefficient.
#'   \item \code{\link{sf_network}()} draws a scale-free network grown by
#'     preferential attachment from a ring, as an integer adjacency matrix
#'     or, up to a billion nodes, as an edge list, a sparse matrix or an
#'     igraph graph, reproducible from R's random seed.
#'   \item \code{\link{sf_precision}()} builds a precision matrix on such a
#'     network, and \code{\link{sample_responses}()} draws responses with
#'     errors of that precision.
#'   \item \code{\link{sparse_precision}()} estimates a sparse precision
#'     matrix from a covariance by the graphical lasso, certified by its
#'     duality gap.
#' }
#'
#' @section Exactness:
#' Every product, quotient, sum and difference in the native code is rounded
#' to double on its own, in a fixed order, with no fused multiply-add and no
#' wider intermediates, whatever compiler and flags the package was installed
#' with. The same inputs, and for \code{sf_network()} the same random seed,
#' give the same bits on every processor and platform.
#'
#' @section Getting started:
#' The vignette fits and cross-validates paths on real data (fuel use of the
#' cars in \code{MASS::Cars93}), couples two responses through their errors,
#' and runs a simulated study on predictors correlated along a scale-free
#' network:
#' \preformatted{vignette("network-regression", package = "kelvora")}
#' A shorter simulated study runs as a demo:
#' \preformatted{demo("network-regression", package = "kelvora")}
#'
#' @seealso \code{\link{blasso_path}}, \code{\link{cv_blasso}},
#'   \code{\link{blasso_joint}}, \code{\link{cv_blasso_joint}},
#'   \code{\link{blasso}}, \code{\link{sf_network}},
#'   \code{\link{sf_precision}}, \code{\link{sparse_precision}}
#' @useDynLib kelvora
#' @importFrom graphics abline axis matplot plot points segments text
#' @importFrom stats coef deviance predict setNames
#' @importFrom utils head
"_PACKAGE"
