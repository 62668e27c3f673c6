#' kelvora: coupled lasso and scale-free network simulation
#'
#' Two jobs for statisticians, both exact to the bit on any compiler and
#' processor:
#' \itemize{
#'   \item \code{\link{blasso}()} fits a sparse coefficient matrix whose rows
#'     and columns are coupled through two matrices, by cyclic coordinate
#'     descent with one penalty weight per coefficient.
#'   \item \code{\link{sf_network}()} draws a scale-free network grown by
#'     preferential attachment from a ring, as an integer adjacency matrix,
#'     reproducible from R's random seed.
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
#' The vignette walks through a whole study: it draws a network, builds from
#' it a precision matrix for correlated predictors, simulates responses that
#' depend on a few of them, fits \code{blasso()} along a path of penalties
#' with warm starts and judges how well the true coefficients were found:
#' \preformatted{vignette("network-regression", package = "kelvora")}
#' A shorter version of the same study runs as a demo:
#' \preformatted{demo("network-regression", package = "kelvora")}
#'
#' @seealso \code{\link{blasso}}, \code{\link{sf_network}}
#' @useDynLib kelvora
#' @importFrom graphics abline axis matplot plot points segments text
#' @importFrom stats coef predict setNames
#' @importFrom utils head
"_PACKAGE"
