#' Coupled lasso along a path of penalties, from data
#'
#' Fits the lasso (or elastic net) regression of one or more responses on
#' the columns of \code{x} for a decreasing sequence of penalties
#' \eqn{\lambda}, each fit warm-started from the one before and stopped
#' once its distance from the optimum is certified to be small. With
#' \code{omega = NULL} the responses are \eqn{q} separate lassos sharing
#' \eqn{\lambda}; given an error precision \eqn{\Omega}{Omega}, they are
#' fitted jointly. At each \eqn{\lambda} the coefficients minimise
#' \deqn{\frac{1}{2n} \mathrm{tr}\left((\tilde Y - \tilde X B)\,\Omega\,
#'   (\tilde Y - \tilde X B)^\top\right) + \lambda \sum_{j,k} W_{jk}
#'   \left(\alpha |B_{jk}| + \frac{1 - \alpha}{2} B_{jk}^2\right),}{1/(2n)
#'   tr((Y~ - X~ B) Omega (Y~ - X~ B)') + lambda sum_jk W_jk (alpha |B_jk|
#'   + (1 - alpha)/2 B_jk^2),}
#' on the centred and standardised data \eqn{\tilde X}{X~}, \eqn{\tilde
#' Y}{Y~} (\eqn{\Omega = I}{Omega = I} without \code{omega}), and are
#' returned on the original scale with intercepts. In terms of the data
#' products below this is \eqn{\frac12 \mathrm{tr}(B^\top P B \Omega) -
#' \mathrm{tr}(C^\top B) + D_0 / 2}{1/2 tr(B'PB Omega) - tr(C'B) + D0/2}
#' plus the penalty: the problem \code{\link{blasso}()} solves with \eqn{Q
#' = \Omega}{Q = Omega}, though by another algorithm, so that a path's fits
#' are not a loop of \code{blasso()} calls bit for bit (see "How a fit
#' differs from blasso()").
#'
#' @section The data products:
#' Every sum runs over the observations \eqn{i = 1, \ldots, n} in increasing
#' order, left to right, one rounding per operation, so the same data give
#' the same fit on any machine and with any BLAS:
#' \itemize{
#'   \item \eqn{\bar x_j = \sum_i x_{ij} / n}{xbar_j = sum_i x_ij / n} (0
#'     when \code{intercept = FALSE}) and \eqn{s_j = \sqrt{\sum_i (x_{ij} -
#'     m_j)^2 / n}}{s_j = sqrt(sum_i (x_ij - m_j)^2 / n)}, the standard
#'     deviation with divisor \eqn{n} about the column mean \eqn{m_j}, even
#'     without an intercept (1 when \code{standardize = FALSE});
#'   \item \eqn{\tilde x_{ij} = (x_{ij} - \bar x_j) / s_j}{x~_ij = (x_ij -
#'     xbar_j) / s_j} and \eqn{\tilde y_{ik} = y_{ik} - \bar y_k}{y~_ik =
#'     y_ik - ybar_k}, with the subtraction only when \code{intercept} and
#'     the division only when \code{standardize};
#'   \item \eqn{P_{jl} = (\sum_i \tilde x_{ij} \tilde x_{il}) / n}{P_jl =
#'     (sum_i x~_ij x~_il) / n}, \eqn{G_{jm} = \sum_i \tilde x_{ij} \tilde
#'     y_{im}}{G_jm = sum_i x~_ij y~_im} and \eqn{C_{jk} = (\sum_m G_{jm}
#'     \Omega_{mk}) / n}{C_jk = (sum_m G_jm Omega_mk) / n}, \eqn{m}
#'     increasing; \eqn{D_0 = (\sum_k \sum_m \Omega_{mk} H_{mk}) / n}{D0 =
#'     (sum_k sum_m Omega_mk H_mk) / n} with \eqn{H = \tilde Y^\top \tilde
#'     Y}{H = Y~'Y~};
#'   \item on the original scale, \eqn{\beta_{jk} = B_{jk} / s_j}{beta_jk =
#'     B_jk / s_j} and \eqn{a_k = \bar y_k - \sum_j \bar x_j
#'     \beta_{jk}}{a_k = ybar_k - sum_j xbar_j beta_jk}, \eqn{j} increasing
#'     over the non-zero coefficients.
#' }
#' A column of \code{x} that is constant (every value equal to the first)
#' and so cannot be centred or scaled, or that is all zero, is left out of
#' the problem: its coefficients are 0 at every \eqn{\lambda}. When every
#' column is left out so (or by \code{penalty_factor}), a given
#' \code{lambda} is fitted by the intercepts alone: no coefficient, each
#' intercept the mean of its response (0 without an intercept), and a
#' \code{dev.ratio} of 0. \code{cv_blasso()} fits its folds the same way,
#' dropping the columns that a fold's rows leave constant. \eqn{P} is
#' formed one column at a time, as variables first enter the fit, and only
#' where the engine keeps its gradients from it.
#'
#' @section The certificate:
#' A fit stops once its certificate, an upper bound on how far its objective
#' is above the optimum at its \eqn{\lambda}, is at most \code{thresh} times
#' the null objective \eqn{D_0 / 2}{D0 / 2}, the objective of \eqn{B = 0}
#' (each response's own, \eqn{H_{kk} / (2n)}{H_kk / (2n)}, when they are
#' separate). The bound does not depend on the scale of \code{y}. It is the
#' duality gap at the dual point \eqn{-x (\tilde Y - \tilde X B') \Omega /
#' n}{-x (Y~ - X~ B') Omega / n}, which needs no inverse of \eqn{\Omega}{Omega},
#' scaled by the largest \eqn{x} that keeps it feasible (the lasso; with
#' bounds on the coefficients, also at \eqn{\min(x, 1)}{min(x, 1)}, keeping
#' the smaller bound) or with \eqn{x = 1} (the elastic net); \eqn{B'} is \eqn{B} with its unpenalised
#' coefficients refitted exactly, and what that refit gains is added, so
#' that unpenalised variables are covered too. With the residuals formed
#' from the data (see "The engine"), for the lasso of one response without
#' bounds or unpenalised coefficients, the gap is also taken at a second
#' dual point, extrapolated from the residuals of the last sweeps, and the
#' smaller kept: sweeps converge linearly, so their residuals' limit lies
#' far nearer the optimum's than the residuals themselves, whose gap falls
#' only as the square root of the fit's excess. Before each certificate
#' the residuals are formed afresh from \eqn{\tilde X}{X~} and the
#' coefficients, so that no rounding carried along the path enters it. The engine computes the
#' bound in double precision, so it is exact up to rounding of order
#' \eqn{10^{-15}}{1e-15} of the null objective: a \code{thresh} below about
#' \eqn{10^{-13}}{1e-13} asks for more than double precision can certify.
#' \code{fit$gap} holds each fit's certificate (summed over separate
#' responses) and \code{print()} shows the largest, relative to the null
#' objective.
#'
#' @section The engine:
#' The algorithm is deterministic and its order of operations fixed, so the
#' same data give the same bits on any machine, compiler, flags and
#' \code{future::plan()}:
#' \itemize{
#'   \item Without \code{omega}, each response is solved on its own: a
#'     response's fits are the same, bit for bit, whether it is fitted alone
#'     or with others, given the same \code{lambda}.
#'   \item The gradients \eqn{g = C - P B \Omega}{g = C - P B Omega} are kept
#'     up to date from \eqn{P}'s columns as coefficients change when there
#'     are no more variables than observations and at most 500 of them, and
#'     formed from the residuals \eqn{\tilde Y - \tilde X B}{Y~ - X~ B}
#'     otherwise. The two forms differ in the last bits, not in the optimum.
#'   \item At each \eqn{\lambda} the sequential strong rule and then the
#'     optimality check over all variables grow a working set. From the
#'     third \eqn{\lambda}{lambda} on, a predictor first moves the fit
#'     along the line through the two fits before it, where that keeps
#'     their signs. Cyclic coordinate descent then sweeps the working set
#'     in increasing order of variable, with Anderson extrapolation of the
#'     sweeps; for the lasso, as soon as the signs of the non-zero
#'     coefficients have settled and the fit on them costs less than the
#'     sweeps it saves, that fit is solved exactly from a Cholesky factor
#'     kept along the path. A variable that depends on those in the factor
#'     (a copy of another column, exact, scaled or affine, or any once the
#'     support nears the rank of \eqn{\tilde X}{X~}) is carried beside the
#'     factor, held by the exact fit where the sweeps left it, and joins
#'     once a variable that leaves lets it. With the gradients formed from
#'     the residuals, an exact fit is followed by one sweep of the working
#'     set's variables at zero from residuals formed afresh; where one moves
#'     off zero, the exact fit runs again at once, and otherwise the check
#'     takes those residuals. A check forms the gradients of every variable
#'     afresh, passing over those whose bound (from the residuals' movement
#'     since they were last formed) shows them well inside their penalty.
#'     For the lasso, while the sweeps still run loose and the sum of
#'     \eqn{|B|} times the size of the last sweep's steps puts the
#'     certificate far above its target, the check only screens the
#'     variables outside the working set for ones to add.
#'   \item No penalty takes more than \code{maxit_lambda} passes, nor more
#'     than 16 sweeps between two checks or screens; one whose certificate
#'     has not fallen for 40 passes starts its sweeps again from residuals
#'     formed afresh, and after two such restarts in a row it is kept and flagged
#'     in \code{converged}, and the path goes on. The residuals are formed
#'     afresh at each penalty's start too.
#'   \item With \code{x} a sparse \code{dgCMatrix}, the gradients are
#'     always formed from the residuals, over the stored entries of each
#'     column only: the residuals are kept up to a shift by the column
#'     means, which is carried as one sum per response, so centring stays
#'     implicit and \code{x} is never densified.
#'   \item Inner sums over observations are split into 16 fixed partial
#'     sums combined in a fixed tree, on every build (8 over a sparse
#'     column's stored entries, 4 for the exact fit's products of two
#'     columns of \eqn{\tilde X}{X~} and of two rows of its factor); sums
#'     over the data for a check are plain chains over \eqn{i}, as above.
#' }
#' The source files of \file{src/path/}, listed in
#' \file{src/path/engine.h}, with \file{src/path/sparse.h} and
#' \file{src/path/kernels.h}, write out the order of every floating-point
#' operation; that order is part of the contract.
#'
#' @section How a fit differs from blasso():
#' \code{\link{blasso}()} runs full cyclic sweeps over every coefficient
#' until a sweep changes the coefficients by less than its \code{tol} in
#' total, which depends on the scale of the data and certifies nothing.
#' \code{blasso_path()} solves the same problem on the same data products,
#' with the stopping rule above, by the engine above; its fits agree with
#' \code{blasso()}'s to within both tolerances, not bit for bit.
#'
#' @section The penalties:
#' \code{penalty_factor} is rescaled as glmnet rescales its
#' \code{penalty.factor}: entries that are \code{Inf} are first set to 1;
#' then, for each response \eqn{k}, \eqn{S_k = \sum_j f_{jk}}{S_k = sum_j
#' f_jk} (\eqn{j} increasing, from 0) and \eqn{W_{jk} = (f_{jk} p) /
#' S_k}{W_jk = (f_jk * p) / S_k}; the entries that were \code{Inf} stay
#' \code{Inf}, which leaves the coefficient out. A factor of 0 leaves the
#' coefficient unpenalised.
#'
#' When \code{lambda} is \code{NULL} the sequence starts at
#' \eqn{\lambda_{max}}{lambda_max}, the smallest double \eqn{\lambda} with
#' \eqn{(\lambda \alpha) W_{jk} \ge |g_{jk}|}{(lambda alpha) W_jk >= |g_jk|}
#' for every penalised coefficient, \eqn{g} at the fit of the unpenalised
#' variables alone (glmnet's rule, \eqn{\max |g| / (\alpha W)}{max |g| /
#' (alpha W)}, made exact), and falls on a log scale to
#' \code{lambda_min_ratio} times that. As in glmnet, the path then stops
#' early, after the fifth \eqn{\lambda} or later, once the fraction of
#' deviance explained grows by less than \eqn{10^{-5}}{1e-5} of itself from
#' one \eqn{\lambda} to the next, or exceeds 0.999. A given \code{lambda}
#' is sorted into decreasing order and fitted whole.
#'
#' @section Deviance:
#' \code{nulldev} is \eqn{n D_0}{n * D0}, the residual sum of squares of the
#' intercept-only fit, weighted by \eqn{\Omega}{Omega}. \code{dev.ratio} is
#' the fraction of it that a fit \eqn{B} explains, \eqn{E / D_0}{E / D0}
#' with \eqn{E = \sum_{jk} B_{jk} (C_{jk} + g_{jk})}{E = sum_jk B_jk (C_jk +
#' g_jk)} over the non-zero \eqn{B_{jk}}{B_jk}, from the fresh gradients of
#' the fit's last check.
#'
#' @section Weights, offsets and limits:
#' These are glmnet's, for its Gaussian family.
#' \describe{
#'   \item{\code{weights}}{Observation weights \eqn{w_i}{w_i}. They are
#'     normalised to sum \eqn{n}, as glmnet normalises them: \eqn{S =
#'     \sum_i w_i}{S = sum_i w_i} (\eqn{i} increasing, from 0) and
#'     \eqn{w_i' = (w_i n) / S}{w_i' = (w_i * n) / S}, so that they weigh
#'     the rows of the least-squares part, and the means and standard
#'     deviations of the data products, without changing the scale of
#'     \eqn{\lambda}. A weight of 0 leaves its row out. \code{nulldev} is
#'     glmnet's, \eqn{\sum_i w_i (y_i - \bar y)^2}{sum_i w_i (y_i -
#'     ybar)^2} with the weights as given and the weighted mean.
#'     \code{cv_blasso()} gives each fold's fits the weights of its rows,
#'     normalised again, and weighs the error curve by them.}
#'   \item{\code{offset}}{A known part of each fitted value: the model fitted
#'     is \eqn{y - \mathrm{offset}}{y - offset}, and \code{predict()} then
#'     needs a \code{newoffset}, which it adds last to each fitted value.}
#'   \item{\code{lower_limits}, \code{upper_limits}}{Bounds on the
#'     coefficients on the original scale, at most and at least 0; each fit
#'     is the lasso's optimum within them.}
#'   \item{\code{dfmax}, \code{pmax}}{As in glmnet, the generated path ends at
#'     the first penalty, the fifth or later, whose fit has more than
#'     \code{dfmax} variables with a non-zero coefficient, that fit
#'     included; and any path ends before the first penalty at which more
#'     than \code{pmax} variables would have been non-zero somewhere along
#'     it. Their
#'     defaults, glmnet's, never end a path; \code{dfmax} does not end a
#'     given \code{lambda}. With several responses a variable counts once.
#'     A fold of \code{cv_blasso()} whose path ends early counts its last
#'     fit for the penalties after it, as \code{cv.glmnet()} does.}
#'   \item{\code{exclude}}{The variables left out, as by a penalty factor of
#'     \code{Inf} (which is how glmnet treats it too, rescaling included).}
#' }
#'
#' @section Extreme scales:
#' Data beyond the range the engine's products hold, entries past about
#' \eqn{10^{\pm 60}}{1e+-60} (\eqn{2^{\pm 200}}{2^+-200}), reach it
#' multiplied by powers of two: each column of \code{x} (one power for all
#' columns when \code{standardize = FALSE}), \code{y} less its
#' \code{offset}, and \code{omega} (an even power). That is exact, the
#' engine's arithmetic is homogeneous, and the results are multiplied back,
#' so the fit of \code{y * 2^k} is \code{2^k} times the fit of \code{y}, bit
#' for bit, at any scale a double can hold; data within the range are used
#' as they are. The elastic net's ridge term scales otherwise than its
#' lasso term, so with \code{alpha < 1} a \code{y} that would need a power
#' is refused. So is a fit whose numbers a double cannot hold at the scale
#' given, with the argument and the size named: a null deviance beyond
#' \code{.Machine$double.xmax} or below \code{.Machine$double.xmin} (from
#' \code{y}, \code{offset} or \code{omega}), or a coefficient beyond the
#' largest double (a column of \code{x} whose scale is tiny next to
#' \code{y}'s). \code{alpha} must be at least \code{.Machine$double.xmin}.
#' Limits that keep every coefficient at 0 whatever the penalty give the
#' zero fit along the sequence the same problem without limits generates,
#' as glmnet's does.
#'
#' @section Coming from glmnet:
#' With \code{omega = NULL} and one response, \code{blasso_path(x, y)} fits
#' the same model as \code{glmnet(x, y)}, and the tests check that both
#' agree along the whole path.
#'
#' \strong{Names.} The documented names are this package's, in snake case
#' like the rest of it (\code{penalty_factor}, \code{lambda_min_ratio},
#' \code{lower_limits}, \code{upper_limits}; \code{cv_blasso()}'s
#' \code{type_measure} and \code{lambda_min}, \code{lambda_1se},
#' \code{fit}, \code{fit_preval}; \code{plot()}'s \code{sign_lambda}).
#' glmnet's spellings are accepted wherever a glmnet user would type them,
#' and do the same: the arguments \code{penalty.factor},
#' \code{lambda.min.ratio}, \code{lower.limits}, \code{upper.limits},
#' \code{type.measure} and \code{sign.lambda}; \code{family = "gaussian"};
#' \code{s = "lambda.min"} and \code{s = "lambda.1se"}; the fields
#' \code{cv$lambda.min}, \code{cv$lambda.1se}, \code{cv$glmnet.fit} and
#' \code{cv$fit.preval} (see \code{\link{blasso-fields}}). Arguments that
#' are the same in both (\code{weights}, \code{offset}, \code{exclude},
#' \code{dfmax}, \code{pmax}, \code{nfolds}, \code{foldid}, \code{keep},
#' \code{newoffset}, \code{exact}, \code{nzero}, ...) have one name. A name
#' given twice (\code{penalty_factor} and \code{penalty.factor}), or one that
#' is neither ours nor glmnet's, is an error; so is a glmnet field that a
#' result does not hold, rather than \code{NULL}.
#' \describe{
#'   \item{\code{lambda}, \code{alpha}}{The same scale and the same elastic
#'     net: the least-squares part is the residual sum of squares over
#'     \eqn{2n}, the penalty \eqn{\lambda \sum_j W_j (\alpha |\beta_j| + (1
#'     - \alpha) \beta_j^2 / 2)}{lambda sum_j W_j (alpha |beta_j| + (1 -
#'     alpha) beta_j^2 / 2)} on the standardised coefficients.
#'     \code{lambda_min_ratio} is glmnet's \code{lambda.min.ratio}, with the
#'     same defaults. For \eqn{\alpha < 1}{alpha < 1} glmnet solves this
#'     objective for \eqn{y} scaled to unit standard deviation (divisor
#'     \eqn{n}) and scales back, which shifts the ridge term's weight
#'     against the fit; ours minimise the objective as written, so the
#'     two elastic nets agree when \eqn{y} has unit standard deviation and
#'     differ otherwise (the lasso, \eqn{\alpha = 1}{alpha = 1}, agrees at
#'     any scale).}
#'   \item{\code{penalty_factor}}{glmnet's \code{penalty.factor}, rescaled
#'     the same way; \code{Inf} does what glmnet's \code{exclude} does. A
#'     \eqn{p \times q}{p x q} matrix gives every response its own
#'     factors.}
#'   \item{\code{intercept}, \code{standardize}}{The same conventions,
#'     including standard deviations with divisor \eqn{n} and scaling about
#'     the mean without an intercept. The coefficients are always returned
#'     on the original scale.}
#'   \item{\code{fit$beta}}{As glmnet's: a sparse \eqn{p \times L}{p x L}
#'     matrix, \code{fit$beta[j, l]} the coefficient of variable \eqn{j} at
#'     \code{lambda[l]}, for one response; a list of them, named by
#'     response, for several. So are \code{a0}, \code{df}, \code{dim},
#'     \code{lambda}, \code{dev.ratio}, \code{nulldev}, \code{npasses},
#'     \code{offset}, \code{call} and \code{nobs}.}
#'   \item{Several responses}{\code{family = "mgaussian"} in glmnet is a
#'     group lasso that selects a variable for all responses at once;
#'     \code{blasso_path()} with \code{omega = NULL} is \eqn{q} separate
#'     lassos, like \eqn{q} calls of \code{glmnet()} with one
#'     \code{lambda}. \code{omega} couples them instead through their errors,
#'     which glmnet does not offer. \code{df} counts the variables with a
#'     non-zero coefficient for any response.}
#'   \item{\code{thresh}, \code{maxit}}{glmnet's \code{thresh} bounds the
#'     last change of the coefficients; ours bounds the objective itself,
#'     certified. At the defaults both are \eqn{10^{-7}}{1e-7}, and ours is
#'     the stricter: glmnet's fits there are typically \eqn{10^{-6}}{1e-6}
#'     to \eqn{10^{-3}}{1e-3} of the null objective above the optimum.
#'     \code{maxit} bounds the passes over the data, as glmnet's does, for
#'     each response when they are separate.}
#'   \item{\code{exact}}{Off the path, \code{coef()} and \code{predict()}
#'     always refit at the requested \code{s}, as glmnet's \code{exact =
#'     TRUE} does, without needing \code{x} and \code{y} again. So
#'     \code{exact} has nothing to choose and is not one of their
#'     arguments; glmnet code that passes it (\code{TRUE} or \code{FALSE}),
#'     or glmnet's data arguments for the refit, runs unchanged, the values
#'     unused. glmnet's default \code{exact = FALSE} interpolates between
#'     the fits on either side; here the coefficients are the exact fit
#'     there rather than glmnet's interpolation.}
#' }
#'
#' @section The relaxed lasso:
#' With \code{relax = TRUE}, as glmnet's \code{relax = TRUE}, each fit of
#' the path is refitted without its penalty on its active set, the
#' coefficients it made non-zero: the same least-squares objective (with
#' \code{omega}, \code{weights}, \code{offset} and the limits), with no
#' penalty, over those coefficients alone, the others held at 0. The
#' methods then report, for a \code{gamma} from 0 to 1, glmnet's blend
#' \eqn{\beta(\gamma) = \gamma \beta_{lasso} + (1 - \gamma)
#' \beta_{relaxed}}{beta(gamma) = gamma * beta_lasso + (1 - gamma) *
#' beta_relaxed}, coefficient by coefficient on the original scale and the
#' intercepts alike, each product and the sum rounded on their own in that
#' order; \code{gamma = 1} is the lasso fit and \code{gamma = 0} the
#' refit. (glmnet takes \code{gamma = 0} as \eqn{10^{-5}}{1e-5}, which
#' keeps the lasso's non-zero coefficients; here 0 is the refit itself.)
#' \itemize{
#'   \item A refit is a run of the engine above at a penalty whose weight
#'     is 0 on every active coefficient, on the active columns of \code{x}
#'     alone, so that it starts from the exact solve of the free
#'     coefficients and stops on the same certificate, at \code{thresh},
#'     as every fit of the path: it has the same bits on every machine,
#'     build and \code{future::plan()}. Without \code{omega} each response
#'     is refitted on its own active set; with it, the responses together.
#'     An active set that several penalties share is refitted once.
#'   \item A refit is unique only when its active columns are linearly
#'     independent on the rows with a positive weight. When a response has
#'     more active variables than those rows, less one for the intercept,
#'     no refit is made at that penalty: it takes the refit of the nearest
#'     larger penalty that has one, as glmnet does past its \code{maxp}
#'     (ours is the exact bound, glmnet's \code{n - 3} a margin below it);
#'     only the first penalties of a path, when already that large, are
#'     refitted all the same. Active columns that are collinear within that
#'     bound give a refit with the least-squares fitted values, at the
#'     certificate's precision, whose coefficients are one of the many that
#'     have them: the engine's exact solve leaves at 0 each column that
#'     depends (to \eqn{10^{-10}}{1e-10} of its own square) on those
#'     before it, and the certified refinement moves them by rounding only.
#'     \code{fit$relaxed$from} names, per response, the penalty whose
#'     active set each refit is of.
#'   \item A penalty off the path (\code{coef()} or \code{predict()} at an
#'     \code{s} not in \code{lambda}) is refitted exactly, then relaxed on
#'     its own active set.
#'   \item \code{\link{cv_blasso}(relax = TRUE)} cross-validates the
#'     blends over \code{gamma} and \eqn{\lambda}{lambda} together.
#' }
#'
#' @section Progress:
#' When the progressr package is installed, the path reports one step per
#' \eqn{\lambda} to the progress handlers in force: wrap the call in
#' \code{progressr::with_progress()}, or set
#' \code{progressr::handlers(global = TRUE)} once, to see them.
#' \code{trace_it = 1} (glmnet's \code{trace.it = 1}) draws a text bar of
#' them on its own.
#'
#' @param x Numeric matrix of predictors, \eqn{n \times p}{n x p}, finite,
#'   with at least two rows; or a data.frame whose columns are all plain
#'   numbers (factors and other classed columns are refused: use
#'   \code{model.matrix()}); or a sparse \code{"dgCMatrix"} (Matrix), which
#'   is never densified: its centring and scaling stay implicit, its zeros
#'   cost nothing, and the fits are those of the dense matrix to within the
#'   certificate (its data products follow their own fixed order, set out in
#'   \file{src/path/sparse.h}).
#' @param y Numeric vector of \eqn{n} responses, or an \eqn{n \times q}{n x
#'   q} matrix of them, finite; no column may be constant (all zero when
#'   \code{intercept = FALSE}).
#' @param omega \code{NULL} for separate lassos, or the \eqn{q \times q}{q x
#'   q} precision matrix of the errors: finite, symmetric and positive
#'   definite. A matrix symmetric to within \eqn{10^{-4}}{1e-4} of its
#'   largest entry, as an estimate such as \code{glasso::glasso()}'s
#'   \code{wi} is, is used as \code{(omega + t(omega)) / 2}, with a message
#'   naming its largest gap when that exceeds rounding (100 times the
#'   machine epsilon of the largest entry); a larger gap is refused.
#' @param alpha The elastic-net mixing, greater than 0 and at most 1: 1 is
#'   the lasso.
#' @param lambda \code{NULL} to generate the sequence, or distinct positive
#'   finite penalties.
#' @param nlambda Number of penalties to generate, from 2 to
#'   \eqn{10^5}{1e5}.
#' @param lambda_min_ratio The smallest generated penalty as a fraction of
#'   \eqn{\lambda_{max}}{lambda_max}, strictly between 0 and 1, and far
#'   enough below 1 that each generated penalty is at least \eqn{10^{-12}}{1e-12}
#'   of itself below the one before: at most \code{exp(-1e-12 * (nlambda -
#'   1))}, so that no penalty repeats (a ratio nearer 1 is refused).
#' @param penalty_factor Non-negative penalty factors: one number for all,
#'   one per variable (length \eqn{p}), or a \eqn{p \times q}{p x q} matrix;
#'   0 for unpenalised, \code{Inf} to leave a variable out. A factor below
#'   the smallest normal double (\code{.Machine$double.xmin}, about
#'   \eqn{2.2 \times 10^{-308}}{2.2e-308}) counts as 0, as it does in
#'   glmnet. Every column needs a positive entry.
#' @param intercept Whether to fit intercepts (centre \code{x} and
#'   \code{y}).
#' @param standardize Whether to scale the columns of \code{x} to unit
#'   standard deviation before fitting.
#' @param thresh A single positive number: each fit stops once its
#'   certified distance from the optimum is at most \code{thresh} times the
#'   null objective (see "The certificate").
#' @param maxit The most passes over the data along the whole path (per
#'   response when they are separate): a sweep over the working set, an
#'   exact fit and a check of every variable count one each. A fit that
#'   cannot reach \code{thresh} within it is kept as it stands, flagged in
#'   \code{converged}, and one warning names every such penalty.
#'
#' @param weights \code{NULL}, or one non-negative weight per observation,
#'   with a positive total (see "Weights, offsets and limits").
#' @param offset \code{NULL}, or a known part of each response: \eqn{n}
#'   values for one response, an \eqn{n \times q}{n x q} matrix for any.
#' @param exclude \code{NULL}, or variables to leave out: their positions,
#'   their names, or, as in glmnet, a function of \code{x}, \code{y} and
#'   \code{weights} that gives their positions.
#' @param maxit_lambda The most passes any one penalty may take, counted
#'   as for \code{maxit}. A penalty that reaches it is kept as it stands and
#'   flagged in \code{converged}, and the path goes on, so that one hard
#'   penalty cannot spend the passes of those after it. A penalty whose
#'   certificate has not fallen for 40 passes starts its sweeps again from
#'   residuals formed afresh, and after two such restarts in a row it is
#'   kept and flagged too.
#' @param dfmax,pmax Limits on the number of variables in a fit and ever
#'   non-zero along the path, single whole numbers (see "Weights, offsets
#'   and limits"); the defaults, glmnet's, never bind.
#' @param lower_limits,upper_limits Bounds on the coefficients, on the
#'   original scale: one number, one per variable or a \eqn{p \times q}{p x
#'   q} matrix; lower ones at most 0 (\code{-Inf}, the default, for none),
#'   upper ones at least 0 (\code{Inf} for none).
#' @param ... glmnet's spellings of the arguments above
#'   (\code{penalty.factor}, \code{lambda.min.ratio}, \code{lower.limits},
#'   \code{upper.limits}, \code{trace.it}) and \code{family = "gaussian"};
#'   anything else is an error.
#' @param relax \code{TRUE} to refit each penalty's active set without
#'   the penalty as well, for the relaxed lasso of glmnet's \code{relax =
#'   TRUE} (see "The relaxed lasso"); its refits count as one more step
#'   per penalty of the progress.
#' @param trace_it 0 for no bar, 1 (or \code{TRUE}) for a text bar of the
#'   progress, drawn on the standard error by progressr (see "Progress"),
#'   as glmnet's \code{trace.it} does.
#'
#' @return An object of class \code{"blasso_path"}, a list with
#'   \describe{
#'     \item{\code{a0}}{Intercepts: a vector of length \eqn{L}, one per
#'       penalty, for one response; a \eqn{q \times L}{q x L} matrix for
#'       several.}
#'     \item{\code{beta}}{The coefficients on the original scale, as
#'       glmnet's: for one response a \eqn{p \times L}{p x L} sparse matrix
#'       (a \code{"dgCMatrix"}), one column per penalty, named \code{s0},
#'       \code{s1}, ... as glmnet names them (\code{a0} too); for several, a list
#'       of them named by response. Without the Matrix package installed
#'       they are dense base R matrices of the same shape, which index the
#'       same way.}
#'     \item{\code{lambda}}{The \eqn{L} penalties fitted, decreasing.}
#'     \item{\code{df}}{Per penalty, the number of variables with a non-zero
#'       coefficient for any response.}
#'     \item{\code{dev.ratio}}{Per penalty, the fraction of the null
#'       deviance explained.}
#'     \item{\code{nulldev}}{The null deviance.}
#'     \item{\code{gap}, \code{nullobj}}{Per penalty, the certificate: a
#'       bound on the fit's objective above the optimum; and the null
#'       objective it is measured against.}
#'     \item{\code{passes}, \code{npasses}, \code{converged}}{Per penalty,
#'       the passes taken and whether the certificate reached
#'       \code{thresh}; \code{npasses} is their total.}
#'     \item{\code{dim}, \code{nobs}, \code{offset}}{As in glmnet:
#'       \code{c(p, L)}, \eqn{n}, and whether an \code{offset} was given.}
#'     \item{\code{call}}{The call.}
#'     \item{\code{dims}}{\code{c(n, p, q)}.}
#'     \item{\code{names}}{The names of the variables and responses.}
#'     \item{\code{sparse}}{The non-zero coefficients as the methods read
#'       them: a list of \code{index} (1-based positions in the \eqn{p
#'       \times q}{p x q} coefficient matrix, column-major, increasing
#'       within each penalty), \code{value} (on the original scale),
#'       \code{scaled} (on the standardised scale, for warm starts) and
#'       \code{start} (the 0-based offset of each penalty's run, length
#'       \eqn{L + 1}).}
#'     \item{\code{relaxed}}{With \code{relax = TRUE}, the refits, in
#'       glmnet's fields: \code{a0}, \code{beta}, \code{lambda},
#'       \code{df} and \code{dev.ratio} (for separate responses \eqn{(\sum_k
#'       d_k N_k) / \sum_k N_k}{(sum_k d_k N_k) / sum_k N_k} over each
#'       response's \code{dev.ratio} \eqn{d_k}{d_k} and null deviance
#'       \eqn{N_k}{N_k}, \eqn{k} increasing); then \code{gap},
#'       \code{passes} and \code{converged} of the refits each penalty
#'       uses, \code{from} (see "The relaxed lasso") and \code{sparse}, as
#'       the fit's own. \code{NULL} otherwise.}
#'     \item{\code{problem}}{The checked data and settings, from which
#'       \code{coef()} and \code{predict()} refit at a penalty off the
#'       path. It shares memory with the caller's \code{x} and \code{y}
#'       where R allows.}
#'   }
#'   The methods check every field they and the native routines behind them
#'   read (type, length and range, against the fit's own dimensions, in
#'   time linear in the field's size) before any native code runs, so that
#'   a fit that was edited, or read back with \code{readRDS()} from a file
#'   written elsewhere, stops with "this fit has been modified or damaged:
#'   <field> ..." rather than reading out of bounds. The data are checked
#'   again (finite, \code{omega} symmetric and positive definite) only when
#'   a penalty off the path is refitted, since only a refit reads them.
#'
#' @examples
#' set.seed(1)
#' n <- 100
#' x <- matrix(rnorm(n * 8), n, 8)
#' y <- x[, 1] - 2 * x[, 3] + rnorm(n)
#' fit <- blasso_path(x, y)
#' fit
#' coef(fit, s = 0.1)
#' plot(fit)
#'
#' # The elastic net, glmnet's alpha
#' enet <- blasso_path(x, y, alpha = 0.5)
#'
#' # Two responses whose errors correlate by 0.8 (rows of Z R, R'R their
#' # covariance), coupled through an estimate of the errors' precision
#' e <- matrix(rnorm(n * 2), n, 2) %*% chol(matrix(c(1, 0.8, 0.8, 1), 2))
#' Y <- cbind(y1 = x[, 1] + e[, 1], y2 = -x[, 2] + e[, 2])
#' separate <- blasso_path(x, Y)
#' omega <- solve(crossprod(Y - predict(separate, x, s = 0.05)[, , 1]) / n)
#' coupled <- blasso_path(x, Y, omega = omega)
#' coef(coupled, s = 0.05)
#'
#' @seealso \code{\link{cv_blasso}()} to choose \eqn{\lambda} by
#'   cross-validation; \code{\link[=coef.blasso_path]{coef}()},
#'   \code{\link[=predict.blasso_path]{predict}()} and
#'   \code{\link[=plot.blasso_path]{plot}()} for the fit;
#'   \code{\link{blasso}()}, the solver on \eqn{P}, \eqn{C} and \eqn{Q}.
#' @export
blasso_path <- function(x, y, omega = NULL, alpha = 1, lambda = NULL,
                        nlambda = 100,
                        lambda_min_ratio = if (n >= p) 1e-4 else 1e-2,
                        penalty_factor = 1, intercept = TRUE,
                        standardize = TRUE, thresh = 1e-7, maxit = 1e5,
                        weights = NULL, offset = NULL, exclude = NULL,
                        dfmax = p + 1, pmax = min(dfmax * 2 + 20, p),
                        lower_limits = -Inf, upper_limits = Inf, ...,
                        maxit_lambda = 1000, relax = FALSE, trace_it = 0) {
  if (missing(x)) abort_missing("x")
  if (missing(y)) abort_missing("y")
  dots <- list(...)
  if ("family" %in% names(dots)) {
    check_family(dots[["family"]])
    dots <- dots[names(dots) != "family"]
  }
  spelled <- take_spellings(
    dots, c("penalty_factor", "lambda_min_ratio", "lower_limits",
            "upper_limits", "trace_it"),
    c(penalty_factor = !missing(penalty_factor),
      lambda_min_ratio = !missing(lambda_min_ratio),
      lower_limits = !missing(lower_limits),
      upper_limits = !missing(upper_limits),
      trace_it = !missing(trace_it)), "blasso_path")
  for (arg in names(spelled)) assign(arg, spelled[[arg]])
  as <- attr(spelled, "as")
  problem <- path_problem(x, y, omega, alpha, penalty_factor, intercept,
                          standardize, thresh, maxit, weights = weights,
                          offset = offset, exclude = exclude,
                          lower_limits = lower_limits,
                          upper_limits = upper_limits, as = as,
                          maxit_lambda = maxit_lambda)
  n <- problem$dims[["n"]]
  p <- problem$dims[["p"]]
  sequence <- path_sequence(problem, lambda, nlambda, lambda_min_ratio,
                            dfmax, pmax, as)
  problem <- sequence$problem
  lambda <- sequence$lambda
  nlambda <- sequence$nlambda
  lambda_min_ratio <- sequence$lambda_min_ratio

  trace_it <- check_trace_it(trace_it, as[["trace_it"]])
  relax <- check_flag(relax, "relax")

  # One step per penalty, and with relax one more per penalty for its
  # refit.
  steps <- if (is.null(lambda)) nlambda else length(lambda)
  relaxed <- NULL
  out <- with_trace(trace_it, {
    progress <- new_progress(steps * (1L + relax), environment())
    out <- run_engine(problem, lambda, nlambda, lambda_min_ratio,
                      progress = progress,
                      zero_start = !is.null(problem$lower))
    reported <- length(out$lambda)
    if (is.null(lambda) && reported > 0L && out$lambda[1L] == 0) {
      out <- run_engine(problem, pinned_sequence(problem, nlambda,
                                                 lambda_min_ratio))
    }
    # An early stop leaves steps the progress bar still expects.
    short <- steps - reported
    if (!is.null(progress) && short > 0L) progress(amount = short)
    if (relax) {
      relaxed <- relaxed_fits(problem, out, progress = progress)
      short <- steps - length(out$lambda)
      if (!is.null(progress) && short > 0L) progress(amount = short)
    }
    out
  })
  if (length(out$lambda) == 0L) abort_pmax_first(lambda, problem$pmax)
  warn_unconverged(out, problem)
  if (relax) {
    warn_unconverged(list(converged = relaxed$converged, lambda = out$lambda),
                     problem, " of the relaxed refits")
  }
  new_blasso_path(problem, out, match.call(), relaxed)
}

# A path that pmax ended before its first fit.
abort_pmax_first <- function(lambda, pmax) {
  abort_arg("pmax", sprintf(paste(
    "allow the fit at the first penalty%s: it would have more than %d",
    "variables non-zero"),
    if (is.null(lambda)) "" else sprintf(", lambda = %s",
                                          format(lambda[1L], digits = 4)),
    pmax))
}

# The penalties of a path, checked: the given lambda or how to generate
# them, and the limits dfmax and pmax, which go into the problem (NULL when
# no fit can reach them, so that the engine runs as it does without them).
# as names the arguments as the caller spelled them.
path_sequence <- function(problem, lambda, nlambda, lambda_min_ratio, dfmax,
                          pmax, as) {
  p <- problem$dims[["p"]]
  lambda <- check_lambda(lambda)
  nlambda <- check_count(nlambda, "nlambda", 2, max_nlambda,
                         format(max_nlambda, scientific = FALSE))
  lambda_min_ratio <- check_min_ratio(lambda_min_ratio,
                                      as[["lambda_min_ratio"]])
  dfmax <- check_count(dfmax, "dfmax", 0, int_max)
  pmax <- check_count(pmax, "pmax", 0, int_max)
  problem$dfmax <- if (dfmax < p) dfmax
  problem$pmax <- if (pmax < p) pmax
  if (is.null(lambda)) {
    check_ratio_spread(lambda_min_ratio, nlambda, as[["lambda_min_ratio"]])
    check_penalised(problem, as[["penalty_factor"]])
  }
  list(problem = problem, lambda = lambda, nlambda = nlambda,
       lambda_min_ratio = lambda_min_ratio)
}

# The limits keep every coefficient at 0 whatever the penalty (they pin
# them there, or bar the side each would move to): the path is the zero
# fit throughout. Its penalties are then those the limits would not change,
# glmnet's: the sequence the same problem without limits generates.
pinned_sequence <- function(problem, nlambda, lambda_min_ratio) {
  free <- problem
  free$lower <- free$upper <- NULL
  first <- run_engine(free, NULL, 2L, 0.5)$lambda[1L]
  lambda_sequence(first, lambda_min_ratio, nlambda)
}

# glmnet's family = "gaussian" is what blasso_path() fits; the others are
# other models.
check_family <- function(family) {
  name <- if (inherits(family, "family")) {
    if (identical(family$family, "gaussian") &&
        identical(family$link, "identity")) "gaussian" else ""
  } else if (is.character(family) && length(family) == 1L &&
             !is.na(family)) {
    family
  } else ""
  if (identical(name, "gaussian")) return(invisible())
  if (identical(name, "mgaussian")) {
    abort_arg("family", paste(
      "be \"gaussian\": glmnet's \"mgaussian\" group lasso is not fitted",
      "here; a matrix `y` gives separate lassos, or coupled ones with `omega`"))
  }
  abort_arg("family", sprintf(
    "be \"gaussian\", the only family blasso_path() fits, not %s",
    if (inherits(family, "family")) sprintf("%s(link = \"%s\")",
                                            family$family, family$link)
    else describe_value(family)))
}

# Checks every argument that describes the problem rather than the
# penalties, and returns the problem as the engine takes it, with the
# names and sizes the methods need.
path_problem <- function(x, y, omega, alpha, penalty_factor, intercept,
                         standardize, thresh, maxit, weights = NULL,
                         offset = NULL, exclude = NULL, lower_limits = -Inf,
                         upper_limits = Inf, as = NULL,
                         maxit_lambda = default_maxit_lambda) {
  name <- function(arg) if (is.null(as)) arg else as[[arg]]
  x <- as_predictors(x, "x")
  n <- nrow(x)
  p <- ncol(x)
  if (n < 2L || p < 1L) {
    abort_arg("x", sprintf(
      "have at least two rows and one column, not %s", describe(x)))
  }
  columns <- check_finite(x, "x", columns = TRUE)
  y <- check_response(y, n)
  q <- ncol(y)
  if (as.double(p) * q > int_max) {
    abort_arg("y", sprintf(
      "have few enough columns that ncol(x) * ncol(y) is at most %d; it is %d * %d",
      int_max, p, q))
  }
  intercept <- check_flag(intercept, "intercept")
  standardize <- check_flag(standardize, "standardize")
  obs <- observation_weights(weights, n)
  offset <- check_offset(offset, n, q)
  check_response_varies(y, intercept, obs, offset)

  names <- list(
    variables = colnames(x) %||% paste0("V", seq_len(p)),
    responses = colnames(y) %||% paste0("y", seq_len(q)))
  if (is.function(exclude)) {
    exclude <- exclude(x = x, y = y, weights = weights %||% rep(1, n))
  }
  excluded <- check_exclude(exclude, names$variables)
  problem <- list(x = without_dimnames(x), y = unname(y),
                  omega = check_omega(omega, q),
                  weights = penalty_weights(penalty_factor, p, q, excluded,
                                            name("penalty_factor")),
                  alpha = check_alpha(alpha),
                  intercept = intercept, standardize = standardize,
                  thresh = check_number(thresh, "thresh",
                                        "a single positive finite number",
                                        function(v) is.finite(v) && v > 0),
                  maxit = check_count(maxit, "maxit", 1, int_max),
                  maxit_lambda = check_count(maxit_lambda, "maxit_lambda", 1,
                                             int_max),
                  dropped = dropped_columns(columns, intercept, standardize),
                  dims = c(n = n, p = p, q = q), names = names,
                  obs_weights = obs$weights, weight_total = obs$total,
                  offset = offset,
                  lower = coefficient_limits(lower_limits, p, q,
                                             name("lower_limits"),
                                             lower = TRUE),
                  upper = coefficient_limits(upper_limits, p, q,
                                             name("upper_limits"),
                                             lower = FALSE))
  # Data beyond the engine's range go to it scaled by powers of two (see
  # R/engine.R); for ordinary data the field stays out of the problem.
  problem$scale <- engine_scale(columns$largest,
                                if (is.null(offset)) y else y - offset,
                                problem$omega, standardize, problem$alpha,
                                offset)
  problem
}

# glmnet's elastic-net mixing. Below the smallest normal double the lasso
# part of the penalty is rounding's zero, and the first penalty of a
# sequence, the largest gradient over alpha, cannot be a double.
check_alpha <- function(alpha) {
  alpha <- check_number(alpha, "alpha",
                        "a single number greater than 0 and at most 1",
                        function(v) is.finite(v) && v > 0 && v <= 1)
  if (alpha < .Machine$double.xmin) {
    abort_arg("alpha", sprintf(paste(
      "be at least the smallest normal double, %s, not %s: below it the",
      "lasso's part of the penalty is rounding's zero"),
      format(.Machine$double.xmin, digits = 3), format(alpha, digits = 3)))
  }
  alpha
}

# y as an n x q matrix: a plain vector becomes one column.
check_response <- function(y, n) {
  if (is_plain_numbers(y) && is.null(attr(y, "dim", exact = TRUE))) {
    if (length(y) != n) {
      abort_arg("y", sprintf(
        "have one value per row of `x`; `y` has %d values but `x` has %d rows",
        length(y), n))
    }
    y <- matrix(as.double(y), n, 1L)
  } else {
    y <- as_plain_matrix(y, "y", "a numeric vector or matrix")
    if (nrow(y) != n) {
      abort_arg("y", sprintf(
        "have one row per row of `x`; `y` has %d rows but `x` has %d",
        nrow(y), n))
    }
    if (ncol(y) < 1L) abort_arg("y", "have at least one column, not 0")
  }
  check_finite(y, "y")
  y
}

# A response that does not vary (about its mean, or about zero without an
# intercept) has nothing to explain: its null deviance is zero.
check_response_varies <- function(y, intercept, obs = NULL, offset = NULL) {
  # What is fitted is y less its offset, over the rows that carry weight.
  about <- ""
  if (!is.null(offset)) {
    y <- y - offset
    about <- " once `offset` is taken off"
  }
  if (!is.null(obs$weights) && any(obs$weights == 0)) {
    y <- y[obs$weights > 0, , drop = FALSE]
    about <- paste0(about, if (nzchar(about)) "," else "",
                    " over the rows of positive `weights`")
  }
  columns <- scan_numbers(y, "y", columns = TRUE)
  flat <- if (intercept) columns$constant else columns$zero
  if (any(flat)) {
    what <- paste0(if (intercept) "constant" else "all zero", about)
    if (ncol(y) == 1L) abort_arg("y", sprintf("not be %s", what))
    abort_arg("y", sprintf("vary in every column; column %d of `y` is %s",
                           which(flat)[1L], what))
  }
}

# Observation weights as glmnet takes them: non-negative, finite, with a
# positive total S = sum_i w_i (i increasing, from 0), and normalised to
# sum n as w_i' = (w_i * n) / S. NULL stays NULL, which the engine reads as
# every weight 1.
observation_weights <- function(weights, n) {
  if (is.null(weights)) return(list(weights = NULL, total = NULL))
  if (!is_plain_numbers(weights) ||
      !is.null(attr(weights, "dim", exact = TRUE)) || length(weights) != n) {
    abort_arg("weights", sprintf(
      "be NULL or a numeric vector with one weight per row of `x` (%d), not %s",
      n, describe(weights)))
  }
  check_finite(weights, "weights")
  w <- as.double(weights)
  if (any(w < 0)) {
    at <- which(w < 0)[1L]
    abort_arg("weights", sprintf("be non-negative; weights[%d] is %s", at,
                                 value_text(w[at])))
  }
  total <- sum_left(w)
  if (!(total > 0)) abort_arg("weights", "have a positive entry")
  w <- (w * n) / total
  if (!all(is.finite(w))) {
    abort_arg("weights", "have entries small enough to normalise")
  }
  list(weights = w, total = total)
}

# An offset, added to every fit as glmnet adds it: NULL, n values for one
# response, or an n x q matrix. Returned as an n x q matrix.
check_offset <- function(offset, n, q) {
  if (is.null(offset)) return(NULL)
  what <- sprintf("NULL, %s",
    if (q == 1L) sprintf("%d numbers (one per row of `x`) or a %d x 1 matrix", n, n)
    else sprintf("a %d x %d matrix (a row per row of `x`, a column per response)", n, q))
  offset <- as_plain_shape(offset, "offset", what)
  d <- attr(offset, "dim", exact = TRUE)
  shaped <- is_plain_numbers(offset) &&
    (length(d) == 2L && d[1L] == n && d[2L] == q ||
       q == 1L && is.null(d) && length(offset) == n)
  if (!shaped) {
    abort_arg("offset", sprintf("be %s, not %s", what, describe(offset)))
  }
  check_finite(offset, "offset")
  matrix(as.double(offset), n, q)
}

# exclude as glmnet takes it, the positions of variables to leave out;
# names of columns of x do too. Returns the positions.
check_exclude <- function(exclude, variables) {
  if (is.null(exclude) || length(exclude) == 0L && !is.object(exclude)) {
    return(integer())
  }
  p <- length(variables)
  if (is.character(exclude) && !is.object(exclude)) {
    at <- match(exclude, variables)
    if (anyNA(at)) {
      abort_arg("exclude", sprintf(
        "name columns of `x`; \"%s\" is not one", exclude[is.na(at)][1L]))
    }
    return(unique(at))
  }
  if (!is_plain_numbers(exclude) || !is.null(attr(exclude, "dim"))) {
    abort_arg("exclude", sprintf(
      "be NULL, positions of columns of `x`, their names or a function giving them, not %s",
      describe(exclude)))
  }
  ok <- is.finite(exclude) & exclude == trunc(exclude) & exclude >= 1 &
    exclude <= p
  if (!all(ok)) {
    at <- which(!ok)[1L]
    abort_arg("exclude", sprintf(
      "hold positions of columns of `x`, from 1 to %d; exclude[%d] is %s",
      p, at, value_text(exclude[at])))
  }
  unique(as.integer(exclude))
}

# Limits on the coefficients, on the original scale, as glmnet's
# lower.limits and upper.limits: one number, one per variable or a p x q
# matrix; lower ones at most 0 (-Inf for none), upper ones at least 0 (Inf
# for none). NULL when none limits anything.
coefficient_limits <- function(limits, p, q, arg, lower) {
  what <- sprintf(
    "one number, %d numbers (one per column of `x`) or a %d x %d matrix",
    p, p, q)
  limits <- as_plain_shape(limits, arg, what)
  d <- attr(limits, "dim", exact = TRUE)
  if (!is_plain_numbers(limits) ||
      !(length(d) == 2L && d[1L] == p && d[2L] == q ||
        is.null(d) && length(limits) %in% c(1L, p))) {
    abort_arg(arg, sprintf("be %s, not %s", what, describe(limits)))
  }
  m <- matrix(as.double(limits), p, q)
  ok <- !is.na(m) & if (lower) m <= 0 else m >= 0
  if (!all(ok)) {
    at <- which(!ok)[1L]
    where <- if (is.null(d)) sprintf("[%d]", (at - 1L) %% p + 1L) else
      matrix_position(m, at)
    abort_arg(arg, sprintf(
      "be %s; %s%s is %s", if (lower) "at most 0 (-Inf for no limit)" else
        "at least 0 (Inf for no limit)", arg, where, value_text(m[at])))
  }
  if (all(m == if (lower) -Inf else Inf)) return(NULL)
  m
}

# The columns the engine leaves out: constant ones that centring or scaling
# would turn into zeros or 0/0, and all-zero ones. Comparisons are exact,
# made by the scan of x (check_finite()) in the same pass as its check.
dropped_columns <- function(columns, intercept, standardize) {
  (columns$constant & (intercept || standardize)) | columns$zero
}

# An estimated precision matrix (glasso's, for one) is symmetric only to
# its solver's convergence threshold; up to this share of its largest entry
# it is taken as meant to be symmetric.
omega_asymmetry <- 1e-4

check_omega <- function(omega, q) {
  if (is.null(omega)) return(NULL)
  what <- sprintf("NULL or a %d x %d numeric matrix, as `y` has %d column%s",
                  q, q, q, if (q == 1L) "" else "s")
  omega <- as_plain_matrix(omega, "omega", what)
  if (!identical(dim(omega), c(q, q))) {
    abort_arg("omega", sprintf("be %s, not %s", what, describe(omega)))
  }
  check_finite(omega, "omega")
  omega <- unname(omega)
  mirror <- t(omega)
  gap <- abs(omega - mirror)
  largest <- max(abs(omega))
  if (max(gap) > 100 * .Machine$double.eps * largest) {
    at <- which.max(gap) - 1L
    i <- at %% q + 1L
    j <- at %/% q + 1L
    where <- sprintf("omega[%d, %d] - omega[%d, %d] is %s", i, j, j, i,
                     format(omega[i, j] - omega[j, i], digits = 3))
    if (max(gap) > omega_asymmetry * largest) {
      abort_arg("omega", sprintf("be symmetric; %s", where))
    }
    message(sprintf(paste(
      "`omega` is not symmetric, but within %s of its largest entry (%s);",
      "its symmetric part (omega + t(omega)) / 2 is used"),
      format(omega_asymmetry), where))
  }
  if (any(omega != mirror)) omega <- (omega + mirror) / 2
  factored <- tryCatch(chol(omega), error = function(e) NULL)
  if (is.null(factored)) {
    low <- min(eigen(omega, symmetric = TRUE, only.values = TRUE)$values)
    abort_arg("omega", sprintf(
      "be positive definite; its smallest eigenvalue is %s",
      format(low, digits = 3)))
  }
  omega
}

# penalty_factor as the p x q weights W the engine takes (see the help
# page for the rescaling and its order).
penalty_weights <- function(penalty_factor, p, q, exclude = integer(),
                            arg = "penalty_factor") {
  what <- sprintf("one number, %d numbers (one per column of `x`) or a %d x %d matrix",
                  p, p, q)
  f <- as_plain_shape(penalty_factor, arg, what)
  d <- attr(f, "dim", exact = TRUE)
  if (!is_plain_numbers(f) ||
      !(length(d) == 2L && d[1L] == p && d[2L] == q ||
        is.null(d) && length(f) %in% c(1L, p))) {
    abort_arg(arg, sprintf("be %s, not %s", what, describe(f)))
  }
  f <- matrix(as.double(f), p, q)
  ok <- !is.na(f) & f >= 0
  if (!all(ok)) {
    at <- which(!ok)[1L]
    where <- if (is.null(d)) sprintf("[%d]", (at - 1L) %% p + 1L) else
      matrix_position(f, at)
    abort_arg(arg, sprintf("be non-negative numbers or Inf; %s%s is %s",
                           arg, where, value_text(f[at])))
  }
  # A factor too small to be a normal double is rounding's zero: rescaled
  # it would put Inf into every generated penalty.
  f[f < .Machine$double.xmin] <- 0
  # glmnet's exclude is an Inf factor.
  f[exclude, ] <- Inf
  excluded <- f == Inf
  f[excluded] <- 1
  total <- sum_rows(f)
  if (any(total == 0)) {
    abort_arg(arg, if (q == 1L || is.null(d)) {
      "have a positive entry"
    } else {
      sprintf("have a positive entry in every column; column %d has none",
              which(total == 0)[1L])
    })
  }
  w <- (f * p) / rep(total, each = p)
  if (!all(is.finite(w))) {
    abort_arg(arg, "have finite entries small enough to rescale")
  }
  w[excluded] <- Inf
  w
}

# The most penalties a generated sequence may have: far more than a path
# needs, and few enough that its storage stays small.
max_nlambda <- 1e5

# The smallest penalty of a generated sequence, as a share of its first.
check_min_ratio <- function(ratio, arg) {
  check_number(ratio, arg, "a single number strictly between 0 and 1",
               function(v) is.finite(v) && v > 0 && v < 1)
}

# A generated sequence falls by the factor ratio^(1 / (nlambda - 1)) from
# one penalty to the next. Each penalty is rounded (and its power is within
# an ulp), so a factor within a few ulps of 1 would repeat penalties, which
# a given `lambda` may not do either. A fall of at least 1e-12 of each
# penalty keeps them distinct with room to spare.
check_ratio_spread <- function(ratio, nlambda, arg = "lambda_min_ratio") {
  highest <- exp(-1e-12 * (nlambda - 1))
  if (ratio > highest) {
    abort_arg(arg, sprintf(
      "be far enough below 1 for %d distinct penalties: at most %s, not %s",
      nlambda, format(highest, digits = 15), format(ratio, digits = 17)))
  }
}

# A generated sequence needs a penalised variable that can enter:
# otherwise no penalty leaves every fit at zero to start from.
check_penalised <- function(problem, arg = "penalty_factor") {
  if (all(problem$dropped)) {
    abort_arg("x", paste0(
      "have a column that varies when `lambda` is NULL; every column is ",
      if (problem$intercept || problem$standardize) "constant" else "zero",
      ", so no penalty can bring one in; give `lambda` to fit the ",
      "intercepts alone"))
  }
  w <- problem$weights[!problem$dropped, , drop = FALSE]
  if (!any(w > 0 & is.finite(w))) {
    abort_arg(arg, paste0(
      "penalise at least one non-constant variable when `lambda` is NULL; ",
      "give `lambda` to fit the unpenalised variables alone"))
  }
}

check_lambda <- function(lambda) {
  if (is.null(lambda)) return(NULL)
  lambda <- check_penalties(lambda, "lambda")
  if (anyDuplicated(lambda)) {
    at <- anyDuplicated(lambda)
    abort_arg("lambda", sprintf("hold distinct values; lambda[%d] repeats lambda[%d]",
                                at, match(lambda[at], lambda)))
  }
  sort(lambda, decreasing = TRUE)
}

new_blasso_path <- function(problem, out, call, relaxed = NULL) {
  n <- problem$dims[["n"]]
  p <- problem$dims[["p"]]
  q <- problem$dims[["q"]]
  L <- length(out$lambda)
  labels <- path_labels(L)
  a0 <- matrix(out$a0, q, L, dimnames = list(problem$names$responses,
                                              labels))
  if (q == 1L) a0 <- stats::setNames(a0[1L, ], labels)
  sparse <- list(index = out$index, value = out$coef, scaled = out$value,
                 start = out$start)
  structure(list(
    a0 = a0,
    beta = beta_matrices(sparse, problem$names, p, q, labels),
    lambda = out$lambda,
    df = path_df(out$index, out$start, p),
    dim = c(p, L),
    dev.ratio = out$dev_ratio,
    # glmnet's null deviance weighs each row by its weight as given.
    nulldev = null_deviance(out, problem),
    gap = out$gap,
    nullobj = out$null_objective,
    passes = out$passes,
    npasses = sum(out$passes),
    converged = out$converged,
    offset = !is.null(problem$offset),
    nobs = n,
    call = call,
    dims = problem$dims,
    names = problem$names,
    sparse = sparse,
    problem = problem,
    relaxed = if (!is.null(relaxed)) relaxed_record(relaxed, problem, out,
                                                    labels)
  ), class = "blasso_path")
}

# glmnet's null deviance weighs each row by its weight as given, whose
# total may take it past a double where the engine's, over n, is not.
null_deviance <- function(out, problem) {
  nulldev <- out$null_dev * (problem$weight_total %||% problem$dims[["n"]])
  if (!is.finite(nulldev)) {
    abort_arg(if (is.null(problem$weight_total)) "y" else "weights", sprintf(
      "be on a scale whose null deviance a double can hold: it is %s times %s",
      format(out$null_dev, digits = 3),
      format(problem$weight_total %||% problem$dims[["n"]], digits = 3)))
  }
  nulldev
}

# A fit's relaxed refits as glmnet keeps them, in the fields of a fit: a0,
# beta, lambda, df and dev.ratio, with the certificates of the refits and
# their non-zero coefficients as the methods read them (see ?blasso_path).
relaxed_record <- function(relaxed, problem, out, labels) {
  p <- problem$dims[["p"]]
  q <- problem$dims[["q"]]
  a0 <- relaxed$a0
  dimnames(a0) <- list(problem$names$responses, labels)
  if (q == 1L) a0 <- a0[1L, ]
  sparse <- relaxed[c("index", "value", "scaled", "start")]
  from <- relaxed$from
  dimnames(from) <- list(problem$names$responses, labels)
  list(a0 = a0, beta = beta_matrices(sparse, problem$names, p, q, labels),
       lambda = out$lambda, df = path_df(sparse$index, sparse$start, p),
       dev.ratio = relaxed$dev_ratio, gap = relaxed$gap,
       passes = relaxed$passes, converged = relaxed$converged, from = from,
       sparse = sparse)
}

# glmnet's names for the columns of a whole path ("s0", "s1", ...), and
# for the penalties asked for by `s` ("s1", "s2", ...).
path_labels <- function(L) paste0("s", seq_len(L) - 1L)
chosen_labels <- function(S) paste0("s", seq_len(S))

# The coefficients as glmnet's beta: for each response a p x L matrix, one
# column per penalty, sparse (a "dgCMatrix") when Matrix is installed and
# dense otherwise; one matrix for one response, a list of them for several.
beta_matrices <- function(sparse, names, p, q, labels,
                          has_matrix = matrix_installed()) {
  L <- length(labels)
  runs <- rep.int(seq_len(L), diff(sparse$start))
  rows <- (sparse$index - 1L) %% p
  response <- (sparse$index - 1L) %/% p
  out <- lapply(seq_len(q), function(k) {
    mine <- response == k - 1L
    dimnames <- list(names$variables, labels)
    if (!has_matrix) {
      m <- matrix(0, p, L, dimnames = dimnames)
      m[cbind(rows[mine] + 1L, runs[mine])] <- sparse$value[mine]
      return(m)
    }
    # Within a penalty the entries of a response run in increasing row,
    # as a column of a "dgCMatrix" must. The slots are set one by one on an
    # empty matrix, which checks each slot's class but skips the validity
    # method's walk over the entries: they are valid by construction, and
    # that walk is most of the cost of a small path.
    counts <- tabulate(runs[mine], L)
    m <- methods::new("dgCMatrix")
    m@Dim <- c(as.integer(p), L)
    m@Dimnames <- dimnames
    m@i <- as.integer(rows[mine])
    m@p <- c(0L, cumsum(counts))
    m@x <- as.double(sparse$value[mine])
    m
  })
  if (q == 1L) return(out[[1L]])
  stats::setNames(out, names$responses)
}

# Whether Matrix is there to load. Only its absence means a dense beta;
# anything else that stops it loading (a time limit, an interrupt, a broken
# installation) reaches the caller as itself.
matrix_installed <- function() {
  isNamespaceLoaded("Matrix") ||
    !is.null(tryCatch(suppressPackageStartupMessages(loadNamespace("Matrix")),
                      packageNotFoundError = function(e) NULL))
}

# Per penalty, the variables (rows) with a non-zero coefficient for some
# response.
path_df <- function(index, start, p) {
  counts <- diff(start)
  # One response: a penalty's entries are distinct variables.
  if (!length(index) || max(index) <= p) return(as.integer(counts))
  L <- length(counts)
  runs <- rep.int(seq_len(L), counts)
  key <- (runs - 1) * p + (index - 1L) %% p
  tabulate(runs[!duplicated(key)], L)
}
