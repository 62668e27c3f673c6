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
#' @keywords internal
#' @useDynLib kelvora
"_PACKAGE"
