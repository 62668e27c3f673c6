# Small helpers that any file may use. The files of R/ call one another in
# one direction only: each uses only files listed on lines above its own,
# so that none needs a file that needs it back.
#
#   utils.R, sums.R, stop.R, products.R
#   checks.R                  the argument checks and their message
#   sparse.R, spellings.R     a sparse x; glmnet's names
#   matrix_objects.R          Matrix objects as arguments, slot by slot;
#                             the predictors x, in every form taken
#   progress.R                progress reports and the text bar
#   engine.R                  the path engine's native call
#   relax.R                   the relaxed lasso's refits and blends
#   validate.R                the checks of fits read back or edited
#   cv-core.R                 folds, their map, the error curve
#   network.R, blasso.R       sf_network(); blasso()
#   precision.R               sparse_precision(), sf_precision()
#   path.R                    blasso_path()
#   methods.R                 its coef(), predict(), plot()
#   cv.R                      cv_blasso()
#   joint-checks.R            blasso_joint()'s own argument checks
#   joint.R                   blasso_joint(): the alternation and the grid
#   joint-cv.R                cv_blasso_joint()
#   joint-methods.R           their coef(), predict(), print(), plot()
#
# When two files come to need each other, what they share moves up to a
# file above both.

`%||%` <- function(a, b) if (is.null(a)) b else a

# .C and .Call pass lengths and offsets as 32-bit integers.
int_max <- .Machine$integer.max
