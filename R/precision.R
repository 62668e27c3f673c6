#' A sparse precision matrix on a scale-free network
#'
#' Builds a positive-definite precision matrix \eqn{\Omega}{Omega} whose
#' off-diagonal non-zeros are the edges of a network from
#' \code{\link{sf_network}()}, for simulation studies of sparse precision
#' estimation (\code{\link{sparse_precision}()}) and of regressions coupled
#' through their errors (\code{\link{blasso_path}()} with \code{omega}).
#'
#' @section The construction:
#' \enumerate{
#'   \item The network is drawn first, exactly as
#'     \code{sf_network(n_nodes, n_init)} draws it. A self-loop (the ring of
#'     one node) is left out: the pattern is off the diagonal.
#'   \item Each edge \eqn{\{j, k\}}{{j, k}} gets the weight \eqn{a_{jk} =
#'     } \code{weight}, or with \code{signed = TRUE}, \code{-weight} or
#'     \code{weight} with probability 1/2 each: one \code{runif(1)} per edge,
#'     in the order of \code{sf_network(format = "edges")}'s rows, after the
#'     network's draws, negative when it is below 1/2. \eqn{A} is the
#'     symmetric matrix of these weights, with a zero diagonal.
#'   \item \eqn{\lambda}{lambda}, the smallest eigenvalue of \eqn{A}, is
#'     found by bisection on the count of eigenvalues below a trial value
#'     \eqn{\sigma}{sigma}, which a network of this kind gives in time
#'     linear in the number of nodes (it is a tree on a ring): the negative
#'     pivots of \eqn{A - \sigma I}{A - sigma I} with the nodes eliminated
#'     from the newest down: eliminating node \eqn{c}, whose pivot is
#'     \eqn{u_c}{u_c}, subtracts \eqn{(a \times a) / u_c}{(a * a) / u_c}
#'     from its parent's pivot, \eqn{a} being the weight of their edge, in
#'     that order of operations (the ring's nodes last, from node
#'     \code{n_init} down to 1, \code{src/precision/spectrum.h} giving
#'     their few more terms). The bisection starts from
#'     \eqn{\pm g}{+-g}, \eqn{g} the largest sum of \eqn{|a|} over a
#'     node's edges, takes \eqn{(lo + hi) \times 0.5}{(lo + hi) * 0.5} as
#'     the trial value, and returns the last \eqn{lo} with no eigenvalue
#'     below it once the interval is as narrow as rounding allows. Then \eqn{\Omega = A + \delta I}{Omega
#'     = A + delta I} with \eqn{\delta = } \code{min_eigen} \eqn{-
#'     \lambda}{- lambda}, one subtraction, so that the smallest eigenvalue of
#'     \eqn{\Omega}{Omega} is \code{min_eigen}, to within rounding and
#'     never below it by more than that. Every diagonal entry is
#'     \eqn{\delta}{delta}.
#'   \item \code{unit_diagonal = "precision"} divides every entry by
#'     \eqn{\delta}{delta}: the diagonal becomes exactly 1, the off-diagonal
#'     entries \eqn{a_{jk} / \delta}{a_jk / delta}, and the smallest
#'     eigenvalue \code{min_eigen} \eqn{/ \delta}{/ delta}.
#'     \code{unit_diagonal = "covariance"} rescales instead so that
#'     \eqn{\Sigma = \Omega^{-1}}{Sigma = Omega^-1} has a unit diagonal
#'     (a correlation matrix): \eqn{\Omega_{jk} (d_j d_k)}{Omega_jk (d_j
#'     d_k)}, \eqn{d_j = \sqrt{\Sigma_{jj}}}{d_j =
#'     sqrt(Sigma_jj)}, which keeps the zeros exactly zero;
#'     \eqn{\Sigma}{Sigma} is rescaled to \eqn{\Sigma_{jk} / (d_j d_k)}{Sigma_jk
#'     / (d_j d_k)} with its diagonal set to 1.
#' }
#' \eqn{\Sigma}{Sigma} (for \code{sigma = TRUE}, and its diagonal for
#' \code{unit_diagonal = "covariance"}) comes from a factor \eqn{\Omega =
#' L D L^\top}{Omega = L D L'} taken in the order of the eigenvalue's
#' pivots, the newest node first, which fills in nothing but the ring's
#' entries of node 1: its diagonal then costs time linear in the number of
#' nodes (ten thousand nodes take a fraction of a second, the dense result
#' included), and the whole of \eqn{\Sigma}{Sigma} time in its
#' \code{n_nodes^2} entries. The inverse follows from the factor by the
#' recurrence \eqn{Z = D^{-1} L^{-1} + (I - L^\top) Z}{Z = D^-1 L^-1 + (I -
#' L') Z}, node by node from node 1 up; \code{src/precision/spectrum.h}
#' in the sources gives every operation in its order, so that
#' \eqn{\Sigma}{Sigma} too has the same bits on every machine and with any
#' BLAS, and its diagonal the same bits whether or not the rest is made.
#'
#' @section Random numbers:
#' After \code{set.seed(s)}, \code{sf_precision(n, n_init)} has the
#' off-diagonal pattern of \code{set.seed(s); sf_network(n, n_init)}: the
#' network is drawn first, with its \code{n - n_init} uniform numbers.
#' With \code{signed = FALSE} nothing else is drawn, so the call leaves
#' \code{.Random.seed} where \code{sf_network()} leaves it; with
#' \code{signed = TRUE} it draws one more uniform number per edge. An
#' unsigned ring alone (\code{n_init == n_nodes}) draws nothing and needs
#' no \code{.Random.seed}, as for \code{sf_network()}. Nothing else reads
#' or writes R's random state, and the result depends on it and the
#' arguments only.
#'
#' @section Comparing with huge:
#' \code{huge::huge.generator(graph = "scale-free")} builds
#' \eqn{\Omega}{Omega} the same way in outline, with \eqn{v = 0.3} on its
#' edges and a shift of \eqn{|\lambda| + 0.2}{|lambda| + 0.2}: the defaults
#' here (\code{weight = 0.3}, \code{min_eigen = 0.2}) give the same matrix
#' on the same network. It differs in that
#' \itemize{
#'   \item it grows its network with its own generator from its own random
#'     draws, so the same seed gives another network;
#'   \item it always rescales to a correlation matrix, by inverting twice
#'     (\code{omega = solve(cov2cor(solve(omega)))}), which leaves rounding
#'     noise where the zeros were; \code{unit_diagonal = "covariance"}
#'     rescales the factor directly and keeps the zeros;
#'   \item its weights are always positive;
#'   \item its eigenvalue, inverses and correlation go through LAPACK and
#'     the BLAS, whose last bits differ between machines;
#'   \item it also draws data; \code{\link{sample_responses}()} does so
#'     here, for a regression.
#' }
#'
#' @param n_nodes,n_init The network's size and starting ring, as for
#'   \code{\link{sf_network}()}. \code{n_nodes} is at most 46340 for
#'   \code{format = "matrix"} or \code{sigma = TRUE}.
#' @param weight Single number from \eqn{10^{-150}}{1e-150} to
#'   \eqn{10^{150}}{1e150}: the size of every edge's entry in \eqn{A}.
#'   Within that range, and with \code{min_eigen} in it too, every result
#'   is finite, its inverse's entries normal numbers and the edges of a
#'   rescaled matrix non-zero.
#' @param signed \code{TRUE} to give each edge a random sign, \code{FALSE}
#'   (the default) for all positive entries.
#' @param min_eigen Single number from \eqn{10^{-150}}{1e-150} to
#'   \eqn{10^{150}}{1e150}: the smallest eigenvalue of \eqn{\Omega}{Omega}
#'   before any rescaling.
#' @param unit_diagonal One of \code{"none"} (the default),
#'   \code{"precision"} or \code{"covariance"}: which matrix, if any, is
#'   rescaled to a unit diagonal.
#' @param format \code{"matrix"} (the default) for a dense numeric matrix,
#'   or \code{"sparse"} for a symmetric \code{"dsCMatrix"} of the Matrix
#'   package (which must then be installed).
#' @param sigma \code{TRUE} to return \eqn{\Sigma = \Omega^{-1}}{Sigma =
#'   Omega^-1} as well, a dense matrix.
#'
#' @return \eqn{\Omega}{Omega}, \code{n_nodes} \eqn{\times}{x}
#'   \code{n_nodes}; with \code{sigma = TRUE}, a list of \code{omega} and
#'   \code{sigma}.
#'
#' @examples
#' set.seed(1)
#' omega <- sf_precision(50)
#' set.seed(1)
#' adj <- sf_network(50)
#' identical(omega != 0 & row(omega) != col(omega), adj == 1)
#' min(eigen(omega, only.values = TRUE)$values)   # 0.2
#'
#' set.seed(1)
#' both <- sf_precision(50, signed = TRUE, unit_diagonal = "covariance",
#'                      sigma = TRUE)
#' range(diag(both$sigma))
#' max(abs(both$omega %*% both$sigma - diag(50)))
#' @seealso \code{\link{sample_responses}()} to draw a regression's
#'   responses with errors of this precision, \code{\link{sparse_precision}()}
#'   to estimate it back.
#' @export
sf_precision <- function(n_nodes, n_init = 3L, weight = 0.3, signed = FALSE,
                         min_eigen = 0.2,
                         unit_diagonal = c("none", "precision", "covariance"),
                         format = c("matrix", "sparse"), sigma = FALSE) {
  format <- check_choice(format, "format", c("matrix", "sparse"))
  unit_diagonal <- check_choice(unit_diagonal, "unit_diagonal",
                                c("none", "precision", "covariance"))
  sigma <- check_flag(sigma, "sigma")
  signed <- check_flag(signed, "signed")
  dense <- format == "matrix" || sigma
  n_nodes <- check_count(n_nodes, "n_nodes", 1,
                         if (dense) max_nodes else max_edge_nodes,
                         precision_upper_label(n_nodes, dense))
  n_init <- check_count(n_init, "n_init", 1, n_nodes,
                        sprintf("`n_nodes` (%d)", n_nodes))
  # Within these bounds the squares of the entries, by which the
  # eigenvalue and the factor go, and the inverse's entries are normal
  # numbers, and so every result is finite with its edges non-zero.
  scale <- sprintf("a single number from %s to %s", format(scale_range[1L]),
                   format(scale_range[2L]))
  in_scale <- function(v) {
    is.finite(v) && v >= scale_range[1L] && v <= scale_range[2L]
  }
  weight <- check_number(weight, "weight", scale, in_scale)
  min_eigen <- check_number(min_eigen, "min_eigen", scale, in_scale)
  if (format == "sparse" && !requireNamespace("Matrix", quietly = TRUE)) {
    abort_arg("format", paste(
      'be "matrix" while the Matrix package is not installed, not "sparse"'))
  }

  edges <- sf_network(n_nodes, n_init, format = "edges")
  loop <- edges[, 1L] == edges[, 2L]
  a <- edge_weights(loop, weight, signed)
  lambda <- .Call("kelvora_sf_smallest_eigenvalue", edges, a, n_nodes,
                  n_init, PACKAGE = "kelvora")
  delta <- min_eigen - lambda
  diagonal <- delta
  if (unit_diagonal == "precision") {
    a <- a / delta
    diagonal <- 1
  }
  covariance <- unit_diagonal == "covariance"
  built <- NULL
  # Omega's eigenvalues run from min_eigen to at most delta - lambda, so
  # its inverse loses about log2((delta - lambda) / min_eigen) of the 53
  # bits: 30 at most are given up, which leaves the inverse good to 1e-7
  # or better.
  floor_eigen <- (delta - lambda) * 2^-30
  if ((covariance || sigma) && min_eigen < floor_eigen) {
    abort_arg("min_eigen", sprintf(paste(
      "be at least %s, 2^-30 of the largest eigenvalue bound, for the",
      "inverse%s to be accurate; it is %s"), format(floor_eigen, digits = 3),
      if (covariance) " that rescales the matrix" else "",
      format(min_eigen)))
  }
  if (covariance || sigma) {
    # The factor of the network's own elimination order: no fill but the
    # ring's, so that the inverse's diagonal costs O(n_nodes) and the whole
    # inverse O(n_nodes^2) (src/precision/spectrum.h).
    built <- .Call("kelvora_sf_network_precision", edges, a, diagonal,
                   n_nodes, n_init, covariance, sigma, format == "matrix",
                   PACKAGE = "kelvora")
    if (is.null(built)) {
      abort_arg("min_eigen", sprintf(paste(
        "be large enough against `weight` for the matrix to stay positive",
        "definite after rounding; its factor fails at min_eigen = %s and",
        "weight = %s"), format(min_eigen), format(weight)))
    }
    a <- built$off
    diagonal <- built$diag
  }
  omega <- if (!is.null(built) && format == "matrix") built$omega else
    network_matrix(edges[!loop, , drop = FALSE], a[!loop], diagonal,
                   n_nodes, format)
  if (sigma) list(omega = omega, sigma = built$sigma) else omega
}

# The off-diagonal entry of each edge row (0 for a self-loop): weight, or
# with signed a fair coin's sign of it for each edge in turn.
edge_weights <- function(loop, weight, signed) {
  a <- rep(weight, length(loop))
  a[loop] <- 0
  if (signed) {
    flip <- stats::runif(sum(!loop)) < 0.5
    a[!loop][flip] <- -weight
  }
  a
}

# The n x n symmetric matrix with entries off on the edges (no self-loops)
# and diagonal on its diagonal, dense or Matrix's sparse symmetric form.
network_matrix <- function(edges, off, diagonal, n_nodes, format) {
  if (format == "sparse") {
    return(Matrix::sparseMatrix(
      i = c(edges[, 2L], seq_len(n_nodes)),
      j = c(edges[, 1L], seq_len(n_nodes)),
      x = c(off, rep_len(diagonal, n_nodes)),
      dims = c(n_nodes, n_nodes), symmetric = TRUE))
  }
  omega <- matrix(0, n_nodes, n_nodes)
  omega[edges] <- off
  omega[edges[, 2:1, drop = FALSE]] <- off
  diag(omega) <- diagonal
  omega
}

# The range of weight and min_eigen.
scale_range <- c(1e-150, 1e150)

# The bound of n_nodes as its message names it, with the way out for a
# whole number that only a sparse result can take.
precision_upper_label <- function(n_nodes, dense) {
  label <- nodes_upper_label(n_nodes, dense)
  if (!dense || label == format(max_nodes)) return(label)
  sprintf(paste(
    '%d for a dense result (format = "matrix", sigma = TRUE or',
    'unit_diagonal = "covariance"); format = "sparse" takes up to %d'),
    max_nodes, max_edge_nodes)
}

# Sigma = omega^-1 for a bare double matrix that is symmetric, through its
# Cholesky factor (src/precision/dense.h); arg names omega when the factor
# fails.
precision_inverse <- function(omega, arg = "omega") {
  out <- .Call("kelvora_precision_inverse", omega, PACKAGE = "kelvora")
  if (is.null(out)) abort_not_definite(arg)
  out
}

abort_not_definite <- function(arg) {
  abort_arg(arg, "be positive definite (its Cholesky factor fails)")
}

#' Draw responses of a regression with correlated errors
#'
#' Draws \eqn{Y = X B + E}, each row of \eqn{E} independent
#' \eqn{N(0, \Sigma)}{N(0, Sigma)} with \eqn{\Sigma = \Omega^{-1}}{Sigma =
#' Omega^-1}: the responses of a simulation study for
#' \code{\link{blasso_path}(x, y, omega = omega)} or for
#' \code{\link{sparse_precision}()} on the residuals.
#'
#' \eqn{Z}, \eqn{n \times q}{n x q}, is \code{rnorm(n * q)} filled column by
#' column (all observations of the first response first). With
#' \eqn{\Omega = L L^\top}{Omega = L L'} its Cholesky factor, each row
#' \eqn{e} of \eqn{E} solves \eqn{L^\top e^\top = z^\top}{L' e' = z'}, so
#' that \eqn{\mathrm{Cov}(e) = L^{-\top} L^{-1} = \Sigma}{Cov(e) = L^-T L^-1
#' = Sigma}: \eqn{\Sigma}{Sigma} is never formed, and a sparse
#' \eqn{\Omega}{Omega} gives a sparse-looking factor. \eqn{X B} sums
#' \eqn{x_{ij} B_{jk}}{x_ij B_jk} over the non-zero \eqn{B_{jk}}{B_jk},
#' \eqn{j} increasing, from 0, and \eqn{E} is then added entry by entry.
#' The factor and the solve are the native code's, in the order
#' \code{\link{sparse_precision}()} documents, so that the same seed gives
#' the same bits everywhere.
#'
#' @param x Numeric \eqn{n \times p}{n x p} matrix of predictors, finite.
#' @param coef Numeric \eqn{p \times q}{p x q} matrix of coefficients,
#'   finite.
#' @param omega The \eqn{q \times q}{q x q} error precision: a symmetric
#'   positive-definite numeric matrix, or a Matrix package matrix (such as
#'   \code{sf_precision(format = "sparse")} returns).
#' @return The \eqn{n \times q}{n x q} matrix \eqn{Y}, with the row names of
#'   \code{x} and the column names of \code{coef}.
#' @examples
#' set.seed(3)
#' omega <- sf_precision(5)
#' x <- matrix(rnorm(200 * 10), 200, 10)
#' coef <- matrix(0, 10, 5)
#' coef[1:3, ] <- 1
#' y <- sample_responses(x, coef, omega)
#' fit <- blasso_path(x, y, omega = omega)
#' # The precision of the errors drawn, estimated from 200 rows, beside omega
#' round(solve(cov(y - x %*% coef)), 1)
#' round(omega, 1)
#' @export
sample_responses <- function(x, coef, omega) {
  if (missing(x)) abort_missing("x")
  if (missing(coef)) abort_missing("coef")
  if (missing(omega)) abort_missing("omega")
  x <- as_number_matrix(x, "x")
  check_finite(x, "x")
  coef <- as_number_matrix(coef, "coef")
  check_finite(coef, "coef")
  if (nrow(coef) != ncol(x)) {
    abort_arg("coef", sprintf(
      "have as many rows as `x` has columns (%d), not %d", ncol(x),
      nrow(coef)))
  }
  q <- ncol(coef)
  omega <- check_precision(omega, "omega", q,
                           sprintf(", as `coef` has %d columns", q))
  n <- nrow(x)
  z <- matrix(stats::rnorm(as.double(n) * q), n, q)
  noise <- .Call("kelvora_precision_noise", omega, z, PACKAGE = "kelvora")
  if (is.null(noise)) abort_not_definite("omega")
  nz <- which(coef != 0)
  mean <- predict_sparse(x, as.integer(nz), as.double(coef[nz]),
                         c(0L, length(nz)), double(q), ncol(x), q)
  y <- matrix(mean, n, q) + noise
  dimnames(y) <- list(rownames(x), colnames(coef))
  y
}

# A q x q precision matrix as a bare symmetric double matrix with a
# positive diagonal, from a plain matrix or a Matrix package one; its
# positive definiteness is left to the native factor, which says so.
# why says where q comes from.
check_precision <- function(omega, arg, q, why) {
  omega <- as_plain_matrix(omega, arg)
  check_finite(omega, arg)
  if (nrow(omega) != q || ncol(omega) != q) {
    abort_arg(arg, sprintf("be a %d x %d matrix%s, not %s", q, q, why,
                           describe(omega)))
  }
  check_symmetric(omega, arg)
  ok <- diag(omega) > 0
  if (!all(ok)) {
    at <- which(!ok)[1L]
    abort_arg(arg, sprintf("have a positive diagonal; %s[%d, %d] is %s",
                           arg, at, at, value_text(omega[at, at])))
  }
  attributes(omega) <- list(dim = dim(omega))
  omega
}

#' Sparse precision matrix by the graphical lasso
#'
#' Estimates a sparse precision matrix \eqn{\Omega}{Omega} from a covariance
#' matrix \eqn{S} by minimising the penalised negative log-likelihood
#' \deqn{f(\Omega) = \mathrm{tr}(S \Omega) - \log\det \Omega + \sum_{j,k}
#'   \rho_{jk} |\Omega_{jk}|}{f(Omega) = tr(S Omega) - log det Omega +
#'   sum_jk rho_jk |Omega_jk|}
#' over positive-definite \eqn{\Omega}{Omega}, for one penalty or along a
#' path of them, each fit warm-started from the one before. Every fit is
#' certified by its duality gap, and has the same bits on every machine.
#'
#' @section The algorithm:
#' Block coordinate descent on the dual problem, \eqn{\max \log\det W + q}{max
#' log det W + q} over positive-definite \eqn{W} with \eqn{|W_{jk} - S_{jk}|
#' \le \rho_{jk}}{|W_jk - S_jk| <= rho_jk}: \eqn{W} starts as \eqn{S} (or
#' from \code{start}, or from the fit before on a path) with \eqn{W_{jj} =
#' S_{jj} + \rho_{jj}}{W_jj = S_jj + rho_jj}, and a sweep visits the columns
#' \eqn{j = 1, \ldots, q}{j = 1, ..., q} in turn. Column \eqn{j} is a lasso
#' whose Gram matrix is \eqn{W} without row and column \eqn{j},
#' \deqn{\min_\beta \frac12 \beta^\top W_{-j,-j} \beta - S_{-j,j}^\top \beta
#'   + \sum_k \rho_{kj} |\beta_k|,}{min_beta 1/2 beta' W_-j,-j beta -
#'   S_-j,j' beta + sum_k rho_kj |beta_k|,}
#' solved by cyclic coordinate descent from the column's previous
#' \eqn{\beta}{beta}, on its non-zero coefficients until they settle and
#' then over the others, until a pass over these adds none, after which
#' \eqn{W_{-j,j} = W_{-j,-j} \beta}{W_-j,j = W_-j,-j beta}. At the end
#' \eqn{\Omega_{jj} = 1 / (W_{jj} - W_{-j,j}^\top \beta)}{Omega_jj = 1 /
#' (W_jj - W_-j,j' beta)} and \eqn{\Omega_{-j,j} = -\beta
#' \Omega_{jj}}{Omega_-j,j = -beta Omega_jj}, made symmetric by averaging
#' each entry with its mirror. A column's lasso stops once a pass moves no
#' \eqn{\beta_k}{beta_k} by more than \eqn{\max(10^{-3} c, \min(\sqrt{thresh}
#' / 10, thresh))}{max(1e-3 c, min(sqrt(thresh) / 10, thresh))} in units of
#' \eqn{\sqrt{W_{jj} / W_{kk}}}{sqrt(W_jj / W_kk)}, \eqn{c} being the
#' largest change of the sweep before (below), so that the columns are
#' solved finely only once \eqn{W} has settled; or after 10000 passes.
#'
#' @section Warm starts and divergence:
#' The dual's box shrinks as \eqn{\rho}{rho} falls, and a \eqn{W} from a
#' larger penalty lies outside it: from there, a column's lasso can leave
#' \eqn{W} indefinite and the lassos after it diverge. So a fit first draws
#' its start towards \eqn{S}, \eqn{W = S + t (W_0 - S)}{W = S + t (W0 - S)}
#' off the diagonal with the largest \eqn{t \le 1}{t <= 1} that puts it
#' inside the box (\eqn{t} is the ratio of the new penalty to the old one
#' along a path down). When \eqn{S} is positive semi-definite this start is
#' positive definite, and each column's lasso keeps it so. A fit watches
#' for divergence all the same: after each column, the Schur complement
#' \eqn{W_{jj} - W_{-j,j}^\top \beta}{W_jj - W_-j,j' beta} must be positive
#' and every change finite. If not, it restarts once from a safe start,
#' \eqn{S} with its off-diagonal entries multiplied by \eqn{1 -
#' \epsilon}{1 - eps}, \eqn{\epsilon = \min(1, \min \rho_{jk} /
#' |S_{jk}|)}{eps = min(1, min rho_jk / |S_jk|)} (diagonal when
#' \eqn{\rho}{rho} is past every \eqn{|S_{jk}|}{|S_jk|}), and \eqn{\beta =
#' 0}{beta = 0}, counted in \code{restarts}; a fit that diverges again is
#' not converged.
#'
#' Before any sweep the safe start at the smallest penalty is factored: if
#' it is not positive definite, \eqn{S} has no positive-definite estimate
#' that the fit could certify there (an \eqn{S} that is not positive
#' semi-definite, or a singular one at \eqn{\rho = 0}{rho = 0}), and the
#' call is an error.
#'
#' @section The duality gap and the stopping rule:
#' Once a sweep moves no entry of \eqn{W} by more than
#' \eqn{\sqrt{thresh}}{sqrt(thresh)} in correlation units (\eqn{|\Delta W_{jk}| /
#' \sqrt{W_{jj} W_{kk}}}{|change of W_jk| / sqrt(W_jj W_kk)}), the fit
#' computes its duality gap
#' \deqn{\mathrm{gap} = f(\Omega) - (\log\det V + q),}{gap = f(Omega) -
#' (log det V + q),}
#' where \eqn{V} is \eqn{W} with each off-diagonal entry clipped into
#' \eqn{[S_{jk} - \rho_{jk}, S_{jk} + \rho_{jk}]}{[S_jk - rho_jk, S_jk +
#' rho_jk]}: a feasible dual point, so that \eqn{f(\Omega) - f(\Omega^*) \le
#' \mathrm{gap}}{f(Omega) - f(Omega*) <= gap}. It stops when
#' \deqn{|\mathrm{gap}| \le thresh \cdot q.}{|gap| <= thresh * q.}
#' A gap that misses computes the next one once the largest change
#' \eqn{c} has fallen by \eqn{\sqrt{thresh \cdot q / \mathrm{gap}}}{sqrt(thresh *
#' q / gap)} (the gap falls about as \eqn{c} does, so this is halfway, in
#' logarithms, to where it would be met), or after 4 sweeps, whichever
#' comes first.
#' Both sides are free of the data's scale: multiplying \eqn{S} and
#' \eqn{\rho}{rho} by the same factor leaves the gap unchanged, and
#' \eqn{q} is what \eqn{\mathrm{tr}(S \Omega) + \sum \rho |\Omega|}{tr(S
#' Omega) + sum rho |Omega|} equals at the optimum, so \code{thresh} is
#' the gap per variable. The gap is computed in floating point, each log
#' determinant from a Cholesky factor, and is exact only to within a few
#' units of \eqn{q^2} times the unit roundoff of those log determinants; it
#' may come out slightly negative, and a gap below \eqn{-thresh \cdot q}{-thresh
#' * q} is rounding larger than the tolerance, which certifies nothing. A
#' \code{thresh} below \eqn{10^{-14}}{1e-14} asks for more than that and is
#' refused. A gap of \code{Inf} means \eqn{\Omega} or \eqn{V} was not
#' positive definite. The default \code{thresh = 1e-10} is more accurate than
#' glasso's default \code{thr = 1e-4}: along the paths of
#' \code{bench/precision.R} (\eqn{q} = 100 to 500) its \eqn{\Omega}{Omega}
#' is within \eqn{2 \times 10^{-7}}{2e-7} to \eqn{3 \times 10^{-6}}{3e-6}
#' of glasso's at \code{thr = 1e-10}, where glasso's default is within
#' \eqn{8 \times 10^{-6}}{8e-6} to \eqn{3 \times 10^{-5}}{3e-5};
#' \code{thresh = 1e-12} is within \eqn{2 \times 10^{-7}}{2e-7}.
#'
#' A fit also stops after \code{maxit} sweeps, or after a sweep that
#' changed nothing without meeting the test (rounding then has the last
#' word), with \code{converged} \code{FALSE} and a warning.
#'
#' @section The order of the sums:
#' Every operation is rounded to double on its own, with no fused
#' multiply-add, so the same \eqn{S} and \eqn{\rho}{rho} give the same bits
#' on every compiler, processor and BLAS. Sums start at 0 and add one term
#' at a time, in the order given:
#' \itemize{
#'   \item column \eqn{j}'s running \eqn{v = W \beta}{v = W beta}, on the
#'     active set \eqn{A} of the non-zero \eqn{\beta_k}{beta_k} (\eqn{k}
#'     increasing): at the column's start \eqn{v_a = v_a + W_{ak}
#'     \beta_k}{v_a = v_a + W_ak beta_k} over \eqn{k} in \eqn{A} for each
#'     \eqn{a} in \eqn{A}, and whenever a step on \eqn{A} changes
#'     \eqn{\beta_k}{beta_k} by \eqn{e}, \eqn{v_a = v_a + W_{ak} e}{v_a = v_a
#'     + W_ak e} for each \eqn{a} in \eqn{A}; after the passes on \eqn{A},
#'     the other entries anew, \eqn{v_l = v_l + W_{lk} \beta_k}{v_l = v_l +
#'     W_lk beta_k} from 0 over the non-zero \eqn{\beta_k}{beta_k} in
#'     \eqn{A}; and when a pass over the others starts
#'     \eqn{\beta_k}{beta_k} at \eqn{e}, \eqn{v_l = v_l + W_{lk} e}{v_l =
#'     v_l + W_lk e} for every \eqn{l};
#'   \item the start of a fit drawn into the box: \eqn{t} the least
#'     \eqn{\rho_{jk} / D_{jk}}{rho_jk / D_jk} over the \eqn{D_{jk} =
#'     |W_{jk} - S_{jk}|}{D_jk = |W_jk - S_jk|} above a positive finite
#'     \eqn{\rho_{jk}}{rho_jk} (and \eqn{W_{jj} - S_{jj}}{W_jj - S_jj} on a
#'     penalised diagonal), then \eqn{W_{jk} = S_{jk} + t (W_{jk} -
#'     S_{jk})}{W_jk = S_jk + t (W_jk - S_jk)}; the safe start's
#'     \eqn{S_{jk} (1 - \epsilon)}{S_jk (1 - eps)};
#'   \item a coordinate step: \eqn{r = S_{kj} - (v_k - W_{kk}
#'     \beta_k)}{r = S_kj - (v_k - W_kk beta_k)}, then \eqn{\beta_k =
#'     \mathrm{sign}(r) (|r| - \rho_{kj}) / W_{kk}}{beta_k = sign(r) (|r| -
#'     rho_kj) / W_kk} when \eqn{|r| - \rho_{kj} > 0}{|r| - rho_kj > 0}, else
#'     0;
#'   \item the change of \eqn{W_{kj}}{W_kj} that decides when the gap is
#'     computed: \eqn{(|\Delta| \times (1 / \sqrt{W_{kk}})) \times (1 /
#'     \sqrt{W_{jj}})}{(|change| * (1 / sqrt(W_kk))) * (1 / sqrt(W_jj))};
#'     the dual point: \eqn{W_{jk}}{W_jk} raised to \eqn{S_{jk} -
#'     \rho_{jk}}{S_jk - rho_jk} if below it, then lowered to \eqn{S_{jk} +
#'     \rho_{jk}}{S_jk + rho_jk} if above it;
#'   \item \eqn{W_{-j,j}^\top \beta}{W_-j,j' beta} over the non-zero
#'     \eqn{\beta_k}{beta_k}, \eqn{k} increasing; the symmetric
#'     \eqn{\Omega_{jk} = (\Omega_{jk} + \Omega_{kj}) \times 0.5}{Omega_jk =
#'     (Omega_jk + Omega_kj) * 0.5};
#'   \item \eqn{\mathrm{tr}(S \Omega)}{tr(S Omega)} and \eqn{\sum \rho
#'     |\Omega|}{sum rho |Omega|} as two sums over the non-zero entries of
#'     \eqn{\Omega}{Omega}, column by column, each column top to bottom;
#'     \eqn{f(\Omega)}{f(Omega)} is their sum less the log determinant;
#'   \item the Cholesky factor \eqn{L} of a matrix \eqn{A}: for each column
#'     \eqn{i} in turn and each \eqn{j \ge i}{j >= i}, \eqn{s = A_{ji} -
#'     L_{j1} L_{i1} - \cdots - L_{j,i-1} L_{i,i-1}}{s = A_ji - L_j1 L_i1 -
#'     ... - L_j,i-1 L_i,i-1}, subtracted left to right, leaving out the
#'     terms whose \eqn{L_{ik}}{L_ik} is zero; \eqn{L_{ii} = \sqrt{s}}{L_ii
#'     = sqrt(s)} and \eqn{L_{ji} = s / L_{ii}}{L_ji = s / L_ii};
#'     \eqn{\log\det A = 2 \sum_i \log L_{ii}}{log det A = 2 sum_i log L_ii},
#'     \eqn{i} increasing, with the package's own logarithm. \eqn{\Omega}{Omega}
#'     is factored with its rows and columns in minimum degree order of its
#'     pattern (the variable with fewest neighbours first, the lowest
#'     numbered on a tie), which keeps the factor of a sparse estimate
#'     sparse; \eqn{V} in its own order;
#'   \item the inverse (for \code{\link{sf_precision}(sigma = TRUE)} and a
#'     \code{start} without \code{w}): forward substitution with the columns
#'     of the identity, \eqn{k} increasing, then back substitution,
#'     \eqn{k} decreasing, keeping the lower triangle and mirroring it;
#'     \code{\link{sample_responses}()}'s back substitution takes
#'     \eqn{k} decreasing too.
#' }
#' The native code runs independent sums side by side in vector lanes,
#' with wider vectors where the processor has them; no single sum is split
#' or reordered, so the bits are those of the plain loops above, which the
#' package's native tests keep as the reference.
#'
#' @section Coming from glasso:
#' \code{sparse_precision(S, rho)} solves the problem of
#' \code{glasso::glasso(S, rho, penalize.diagonal = FALSE)}; glasso
#' penalises the diagonal by default, and this function does not:
#' \code{penalize_diagonal = TRUE} is glasso's default. A path of
#' \code{rho} is \code{glasso::glassopath()}'s \code{rholist}, fitted in the
#' order given (glassopath sorts it increasing); \code{start} is
#' \code{w.init} and \code{wi.init} together. \code{$omega} is glasso's
#' \code{wi} and \code{$w} its \code{w}. glasso's \code{thr} bounds the
#' mean change of \eqn{W} over a sweep; \code{thresh} bounds the duality gap
#' instead, which bounds the distance to the optimum.
#'
#' @section Interrupts and memory:
#' A fit polls for interrupts and \code{\link{setTimeLimit}()} in proportion
#' to its work, so it stops within a fraction of a second at any size, and
#' then returns nothing and holds no memory. It takes about \eqn{5 q^2}{5
#' q^2} doubles of working storage, and the result two \eqn{q \times q}{q
#' x q} matrices per penalty.
#'
#' @param S Numeric \eqn{q \times q}{q x q} covariance matrix: symmetric,
#'   finite, with a positive diagonal (for example \code{cov(x)}). Its
#'   dimnames are carried over to the estimates.
#' @param rho The penalty: a non-negative number, a vector of them (a path,
#'   fitted in the order given, each fit warm-started from the one before;
#'   decreasing is the usual and cheapest order), or a non-negative
#'   symmetric \eqn{q \times q}{q x q} matrix \eqn{\rho}{rho} for one fit.
#'   \code{Inf} off the diagonal holds an entry of \eqn{\Omega}{Omega} at
#'   zero.
#' @param penalty_factor \code{NULL}, or a non-negative symmetric
#'   \eqn{q \times q}{q x q} matrix \eqn{F}: the penalty of a number
#'   \code{rho} is then \eqn{\rho_{jk} = \mathrm{rho} F_{jk}}{rho_jk = rho *
#'   F_jk} (one product; an infinite \eqn{F_{jk}}{F_jk} stays \code{Inf}).
#'   Not with a matrix \code{rho}.
#' @param penalize_diagonal \code{FALSE} (the default) to leave the diagonal
#'   unpenalised, whatever \code{rho} and \code{penalty_factor} hold there;
#'   \code{TRUE} to penalise it too, as glasso does by default.
#' @param start \code{NULL} to start from \eqn{S}; an earlier
#'   \code{sparse_precision} fit of the same size, to start from its last
#'   estimate; or a list with \code{omega}, a symmetric
#'   \eqn{q \times q}{q x q} matrix with a positive diagonal, and
#'   optionally \code{w}, the covariance estimate to go with it
#'   (\eqn{\Omega^{-1}}{Omega^-1} when left out).
#' @param thresh Single finite number of at least \eqn{10^{-14}}{1e-14}:
#'   the duality gap per variable at which a fit stops, as \code{thresh}
#'   bounds a certified gap everywhere in the package.
#' @param maxit Single whole number \eqn{\ge 1}{>= 1}: the most sweeps of
#'   a fit.
#' @param tol,max_sweeps The old names of \code{thresh} and \code{maxit},
#'   which still work until the next release, with a message once a
#'   session.
#'
#' @return An object of class \code{"sparse_precision"}, a list of
#'   \item{omega}{the estimate \eqn{\Omega}{Omega}: a matrix for one
#'     penalty, a list of them along a path;}
#'   \item{w}{the covariance estimate \eqn{W} (the dual iterate, the start
#'     of a later fit), in the same shape;}
#'   \item{rho}{the penalties, as numbers (1 for a matrix \code{rho});}
#'   \item{df}{the non-zero entries of each estimate above the diagonal;}
#'   \item{gap, objective}{each fit's duality gap and \eqn{f(\Omega)}{f(Omega)};}
#'   \item{sweeps, converged}{each fit's sweeps and whether its gap met
#'     \code{thresh};}
#'   \item{restarts}{each fit's restarts from the safe start after a
#'     divergence (0 or 1);}
#'   \item{penalize_diagonal, thresh, call}{as given.}
#'
#' @examples
#' set.seed(1)
#' truth <- sf_precision(30, sigma = TRUE)
#' x <- matrix(rnorm(300 * 30), 300, 30) %*% chol(truth$sigma)
#' S <- cov(x)
#' fit <- sparse_precision(S, c(0.2, 0.1, 0.05))
#' fit
#' # the edges found at the last penalty against the true ones
#' table(estimated = fit$omega[[3]] != 0, true = truth$omega != 0)
#'
#' # one penalty, warm-started from the path's end
#' one <- sparse_precision(S, 0.04, start = fit)
#' one$gap
#'
#' if (requireNamespace("glasso", quietly = TRUE)) {
#'   g <- glasso::glasso(S, 0.05, penalize.diagonal = FALSE, thr = 1e-10)
#'   max(abs(g$wi - fit$omega[[3]]))
#' }
#' @export
sparse_precision <- function(S, rho, penalty_factor = NULL,
                             penalize_diagonal = FALSE, start = NULL,
                             thresh = 1e-10, maxit = 1e4, tol, max_sweeps) {
  call <- match.call()
  take_renamed(c(thresh = "tol", maxit = "max_sweeps"), "sparse_precision")
  if (missing(S)) abort_missing("S")
  if (missing(rho)) abort_missing("rho")
  S <- check_covariance_matrix(S)
  q <- nrow(S)
  names <- attr(S, "names_given")
  attributes(S) <- list(dim = c(q, q))
  penalize_diagonal <- check_flag(penalize_diagonal, "penalize_diagonal")
  thresh <- check_number(thresh, "thresh", sprintf(paste(
    "a single finite number of at least %s, the finest gap double",
    "precision certifies"), format(min_precision_thresh)),
    function(v) is.finite(v) && v >= min_precision_thresh)
  maxit <- check_count(maxit, "maxit", 1, int_max)
  pen <- precision_penalty(rho, penalty_factor, q, penalize_diagonal)
  start <- check_start(start, q)

  res <- .Call("kelvora_sparse_precision", S, pen$penalty, pen$levels,
               start$w, start$omega, thresh, as.double(maxit), -1,
               PACKAGE = "kelvora")
  if (!res$definite) {
    abort_no_estimate(if (is.null(attr(rho, "dim", exact = TRUE)))
      min(pen$levels))
  }
  warn_precision_unconverged(res, thresh, q)
  one <- length(pen$levels) == 1L
  named <- function(m) {
    if (!is.null(names)) dimnames(m) <- names
    m
  }
  omega <- lapply(res$omega, named)
  w <- lapply(res$w, named)
  structure(list(
    omega = if (one) omega[[1L]] else omega,
    w = if (one) w[[1L]] else w,
    rho = pen$levels, df = res$df, gap = res$gap, objective = res$primal,
    sweeps = res$sweeps, restarts = res$restarts, converged = res$converged,
    penalize_diagonal = penalize_diagonal, thresh = thresh, call = call
  ), class = "sparse_precision")
}

# S as a plain double matrix: square, finite, symmetric, with a positive
# diagonal; its dimnames, for the estimates, in attribute "names_given".
check_covariance_matrix <- function(S) {
  S <- as_plain_matrix(S, "S")
  check_finite(S, "S")
  q <- nrow(S)
  if (ncol(S) != q || q < 1L) {
    abort_arg("S", sprintf("be a square matrix with at least one row, not %s",
                           describe(S)))
  }
  check_symmetric(S, "S")
  ok <- diag(S) > 0
  if (!all(ok)) {
    at <- which(!ok)[1L]
    abort_arg("S", sprintf("have a positive diagonal; S[%d, %d] is %s", at,
                           at, value_text(S[at, at])))
  }
  attr(S, "names_given") <- dimnames(S)
  S
}

# The penalty of sparse_precision(): a q x q matrix and the multipliers of
# the path's fits (1 for a matrix rho), from rho and penalty_factor.
precision_penalty <- function(rho, penalty_factor, q, penalize_diagonal) {
  if (!is.null(attr(rho, "dim", exact = TRUE)) || is_matrix_package(rho)) {
    if (!is.null(penalty_factor)) {
      abort_arg("penalty_factor", "be NULL when `rho` is a matrix")
    }
    return(list(penalty = check_penalty_matrix(rho, "rho", q,
                                               penalize_diagonal),
                levels = 1))
  }
  if (!is_plain_numbers(rho) || length(rho) < 1L) {
    abort_arg("rho", sprintf(
      "be a non-negative number, a vector of them or a %d x %d matrix, not %s",
      q, q, describe(rho)))
  }
  levels <- as.double(rho)
  ok <- is.finite(levels) & levels >= 0
  if (!all(ok)) {
    at <- which(!ok)[1L]
    abort_arg("rho", sprintf("be non-negative and finite; rho[%d] is %s",
                             at, value_text(levels[at])))
  }
  penalty <- if (is.null(penalty_factor)) matrix(1, q, q) else
    check_penalty_matrix(penalty_factor, "penalty_factor", q,
                         penalize_diagonal)
  if (!penalize_diagonal) diag(penalty) <- 0
  list(penalty = penalty, levels = levels)
}

# One warning for the fits of a path whose gap missed thresh * q.
warn_precision_unconverged <- function(res, thresh, q) {
  stalled <- sum(!res$converged)
  if (stalled == 0) return(invisible())
  diverged <- sum(res$diverged)
  warning(sprintf(paste(
    "%d of %d fits stopped before their duality gap fell to `thresh` * q",
    "(%s)%s; see their `gap`"), stalled, length(res$converged),
    format(thresh * q), if (diverged > 0) sprintf(
      ", %d of them diverging again after a restart", diverged) else ""),
    call. = FALSE)
}

# The smallest thresh whose gap double precision can still certify: the
# gap of a well-scaled problem is exact to a few units in 1e-16 per
# variable.
min_precision_thresh <- 1e-14

# The error of an S that the fit's safe start, at the smallest penalty
# least (NULL for a matrix rho), finds without a positive-definite
# estimate.
abort_no_estimate <- function(least) {
  if (identical(least, 0)) {
    abort_arg("S", paste(
      "be positive definite for `rho` = 0, where the estimate is its",
      "inverse (its Cholesky factor fails); use a positive `rho`"))
  }
  abort_arg("rho", sprintf(paste(
    "be large enough for `S` to have a positive-definite estimate; at %s,",
    "S shrunk within the penalty is not positive definite (S is",
    "indefinite, or too nearly singular for so small a penalty)"),
    if (is.null(least)) "the given `rho`" else
      sprintf("rho = %s", format(least))))
}

# A q x q penalty matrix: non-negative, symmetric, finite on the diagonal
# when it is penalised (Inf is allowed elsewhere), as a bare double matrix
# with its diagonal zeroed unless penalised.
check_penalty_matrix <- function(x, arg, q, penalize_diagonal) {
  x <- as_plain_matrix(x, arg)
  if (nrow(x) != q || ncol(x) != q) {
    abort_arg(arg, sprintf("be a %d x %d matrix like `S`, not %s", q, q,
                           describe(x)))
  }
  ok <- !is.na(x) & x >= 0
  if (!all(ok)) {
    abort_arg(arg, sprintf("be non-negative; %s%s is %s", arg,
                           matrix_position(x, which(!ok)[1L]),
                           value_text(x[which(!ok)[1L]])))
  }
  check_symmetric(x, arg)
  attributes(x) <- list(dim = c(q, q))
  if (penalize_diagonal) {
    ok <- is.finite(diag(x))
    if (!all(ok)) {
      at <- which(!ok)[1L]
      abort_arg(arg, sprintf(
        "be finite on the diagonal when it is penalised; %s[%d, %d] is Inf",
        arg, at, at))
    }
  } else {
    diag(x) <- 0
  }
  x
}

# start as the native entry takes it: list(w = NULL, omega = NULL) for a
# cold start, else both as bare q x q double matrices.
check_start <- function(start, q) {
  if (is.null(start)) return(list(w = NULL, omega = NULL))
  if (inherits(start, "sparse_precision")) {
    check_precision_fit(start)
    last <- function(x) if (is.list(x)) x[[length(x)]] else x
    start <- list(omega = last(start$omega), w = last(start$w))
  }
  if (!is.list(start) || is.object(start) || is.null(start$omega)) {
    abort_arg("start", sprintf(paste(
      "be NULL, a sparse_precision fit or a list with `omega` (and",
      "optionally `w`), not %s"), describe(start)))
  }
  omega <- check_precision(start$omega, "start$omega", q, " like `S`")
  if (is.null(start$w)) {
    w <- precision_inverse(omega, "start$omega")
  } else {
    w <- as_plain_matrix(start$w, "start$w")
    check_finite(w, "start$w")
    if (nrow(w) != q || ncol(w) != q) {
      abort_arg("start$w", sprintf("be a %d x %d matrix like `S`, not %s",
                                   q, q, describe(w)))
    }
    check_symmetric(w, "start$w")
    attributes(w) <- list(dim = c(q, q))
  }
  list(w = w, omega = omega)
}

#' @rdname sparse_precision
#' @param x A \code{"sparse_precision"} fit.
#' @param digits Significant digits to print.
#' @param ... Ignored.
#' @export
print.sparse_precision <- function(x, digits = max(3L, getOption("digits") - 3L),
                                   ...) {
  check_precision_fit(x)
  digits <- check_digits(digits)
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  q <- nrow(if (is.list(x$omega)) x$omega[[1L]] else x$omega)
  cat(sprintf("Precision of %d variables, %s diagonal; thresh = %s\n\n", q,
              if (x$penalize_diagonal) "penalised" else "unpenalised",
              format(x$thresh)))
  table <- data.frame(
    rho = signif(x$rho, digits), Edges = x$df,
    Gap = signif(x$gap, digits), Sweeps = x$sweeps,
    Converged = x$converged)
  if (any(x$restarts > 0)) table$Restarts <- x$restarts
  print(table, row.names = FALSE)
  invisible(x)
}
