#' kelvora: coupled lasso and scale-free network simulation
#'
#' Two jobs for statisticians, both exact to the bit on any compiler and
#' processor:
#' \itemize{
#'   \item \code{\link{blasso}()} fits a sparse coefficient matrix whose rows
#'     and columns are coupled through two matrices, by cyclic coordinate
#'     descent with one penalty weight per coefficient.
#' }
#'
#' @keywords internal
#' @useDynLib kelvora
"_PACKAGE"
