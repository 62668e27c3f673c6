// The library's exported symbols, declared once so their signatures cannot
// drift between the definitions and the native tests.  No R header is needed:
// R's DllInfo is the struct _DllInfo declared here, and SEXP is R's own
// typedef, repeated.
#ifndef KELVORA_H
#define KELVORA_H

struct _DllInfo;
struct SEXPREC;
typedef struct SEXPREC *SEXP;

extern "C" {

void R_init_kelvora(struct _DllInfo *dll);

// .C entries: every argument points into an R vector; results are written
// back through the pointers.
void blasso(double *row_mat, double *lin_mat, double *col_mat, int *p, int *q,
            double *lambda, double *tol, int *min_sweeps, double *coef,
            int *warm);
void SFGen(int *n_init, int *n_nodes, int *adj);

// .Call entry: the network of SFGen as a two-column integer matrix of its
// edges, one row per distinct edge in the order SFGen makes them, polling
// for interrupts after every poll_every draws.
SEXP SFGenEdges(SEXP n_init, SEXP n_nodes, SEXP poll_every);
// .Call entry: the same network as SFGen's dense adjacency matrix, with the
// same draws, filled from the edge list of SFGenEdges in the one n x n
// result R allocates, polling while it zeroes and draws.
SEXP SFGenMatrix(SEXP n_init, SEXP n_nodes, SEXP poll_every);
// .Call entry: an edge list as the one vector igraph's constructor takes.
SEXP kelvora_edge_vector(SEXP edges);

// .Call entries of the data products (products_entry.cpp says what each
// takes and returns).
SEXP kelvora_products(SEXP x, SEXP y, SEXP omega, SEXP intercept,
                      SEXP standardize);
SEXP kelvora_predict(SEXP newx, SEXP index, SEXP coef, SEXP start, SEXP a0,
                     SEXP p, SEXP q);
SEXP kelvora_lambda_sequence(SEXP lambda_max, SEXP ratio, SEXP count);

// .Call entry of the path engine: one named list of arguments
// (fit_entry.cpp says what it holds and what is returned).
SEXP kelvora_fit_path(SEXP args);
// .Call entry of one solve with a sweep bound, as blasso() uses it
// (solve_entry.cpp says what it takes and returns).
SEXP kelvora_solve(SEXP P, SEXP C, SEXP Q, SEXP lambda, SEXP p, SEXP q,
                   SEXP tol, SEXP min_sweeps, SEXP max_sweeps, SEXP start);
// .Call entry of the objective's terms and curvature that blasso() checks
// between chunks of sweeps (solve_entry.cpp says what it takes and returns).
SEXP kelvora_coupled_terms(SEXP P, SEXP C, SEXP Q, SEXP lambda, SEXP M,
                           SEXP parts);
// .Call entry of the argument checks of large vectors and matrices, on the
// objects as they are (scan_entry.cpp says what it takes and returns).
SEXP kelvora_scan(SEXP x, SEXP arg, SEXP rule, SEXP columns);
SEXP kelvora_scan_sparse(SEXP p, SEXP i, SEXP x, SEXP dim, SEXP values);
SEXP kelvora_scan_symmetric(SEXP x);
// .Call entry of the checks of a Matrix package object, slot by slot, and
// its dense form (matrix_entry.cpp says what it takes and returns).
SEXP kelvora_scan_matrix(SEXP layout, SEXP shape, SEXP kind, SEXP dim, SEXP a,
                         SEXP b, SEXP x, SEXP uplo, SEXP diag, SEXP dense);

// .Call entries of sparse precision matrices (precision_entry.cpp says
// what each takes and returns): the graphical lasso along a path of
// penalties, the inverse and the noise of a precision matrix, and the
// smallest eigenvalue of a scale-free network's weighted adjacency.  The
// inverse and the noise are NULL when the matrix is not positive definite.
SEXP kelvora_sparse_precision(SEXP S, SEXP penalty, SEXP rho, SEXP start_w,
                              SEXP start_omega, SEXP thresh, SEXP maxit,
                              SEXP inner_tol);
SEXP kelvora_precision_inverse(SEXP omega);
SEXP kelvora_precision_noise(SEXP omega, SEXP z);
SEXP kelvora_sf_smallest_eigenvalue(SEXP edges, SEXP weight, SEXP n,
                                    SEXP n_init);
// .Call entry of a precision matrix on such a network from its sparse
// factor: rescaled to a unit-diagonal inverse, and that inverse.
SEXP kelvora_sf_network_precision(SEXP edges, SEXP weight, SEXP diagonal,
                                  SEXP n, SEXP n_init, SEXP covariance,
                                  SEXP sigma, SEXP dense);

// .Call entries of the joint estimate of coefficients and precision
// (joint_entry.cpp says what each takes and returns): the covariance of a
// fit's residuals, the data products a fit's steps share, and the joint
// objective.
SEXP kelvora_joint_residuals(SEXP x, SEXP y, SEXP intercept, SEXP standardize,
                             SEXP index, SEXP value, SEXP stop);
SEXP kelvora_joint_products(SEXP x, SEXP y, SEXP intercept, SEXP standardize,
                            SEXP stop);
SEXP kelvora_joint_products_release(SEXP products);
SEXP kelvora_joint_products_residuals(SEXP products, SEXP index, SEXP value,
                                      SEXP stop);
SEXP kelvora_joint_objective(SEXP S, SEXP omega, SEXP rho, SEXP weights,
                             SEXP index, SEXP value, SEXP lambda);

// .Call entry for the package's tests: a watch on every entry's interrupt
// polls that counts them and can make a chosen one stop the call
// (r/poll_watch.cpp says what it takes and returns).
SEXP kelvora_poll_watch(SEXP stop_at, SEXP interrupt, SEXP every);
}

// The row-pointer matrices for native callers, make_mat and delete_mat, are
// declared with the core that uses them.
#include "lasso/row_matrix.h"

#endif
