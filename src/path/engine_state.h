// What the path engine's files share: the engine's state, a subproblem's
// state, and the functions each file provides.  Only the engine's own files
// include it.
#ifndef KELVORA_PATH_ENGINE_STATE_H
#define KELVORA_PATH_ENGINE_STATE_H

#include <cmath>
#include <cstddef>

#include "path/constants.h"
#include "path/engine.h"

namespace kelvora {

// The penalty of one solve, as the coordinates see it.
struct Penalty {
  double lambda = 0.0;
  double l1 = 0.0;     // lambda * alpha: coordinate (j, k) is shrink at l1 W_jk
  double ridge = 0.0;  // lambda * (1 - alpha): its curvature adds ridge W_jk
  // A residual check clears a row by its bounds only below screen W_jk (at
  // most l1 W_jk): the strong rule at the next penalty, which reads only
  // fresh rows, then finds every row it would admit.
  double screen = 0.0;
};

// One independent problem: a response on its own, or all of them coupled
// through Omega.  Its columns are k0, ..., k0 + q - 1 of B; its own q x q
// Omega is [1] for a response on its own.
struct Subproblem {
  int k0 = 0, q = 1;
  bool coupled = false;
  double null_objective = 0.0;  // D0_u / 2
  double D0 = 0.0;              // D0_u
  const double *omega = nullptr;  // q x q, column-major (coupled only)
  // Omega's non-zero entries by column, rows increasing: column k's are
  // rows onz_row[onz_start[k]], ..., onz_row[onz_start[k + 1] - 1] (coupled
  // only).  The sums over m of a term times Omega_mk that a sweep forms
  // skip the others, with the same bits (point_covariance.cpp says why).
  int *onz_start = nullptr;  // q + 1
  int *onz_row = nullptr;    // the non-zero entries, at most q * q

  // The working set: variables at positions in the order they joined, and
  // the same positions in increasing order of variable, which is the order
  // of a sweep.
  int *set_var = nullptr;    // capacity entries
  int *order = nullptr;      // capacity entries
  int *set_pos = nullptr;    // p: a variable's position, or -1
  int size = 0, capacity = 0;
  double *coef = nullptr;  // capacity x q, row-major: B of the positions

  // The gradients g = C - P B Omega, p x q column-major (g[j + k p]): kept
  // up to date in covariance mode; in residual mode, as the last check left
  // them.  fresh[j] says whether row j's were computed at the last check or
  // only bounded (bound[j + k p] then holds the bound on |g|).
  double *grad = nullptr;
  unsigned char *fresh = nullptr;
  // Coupled subproblems in covariance mode keep S = P B (p x q) up to date
  // instead, and form a row's gradients from it at its visit.
  double *pb = nullptr;
  double *bound = nullptr;

  // Residual mode: the residuals Y~ - X~ B of the subproblem's columns, n x q
  // column-major; those at the last check; the residuals' travel since the
  // path began, per column; and, per row, |g| and the travel when it was
  // last computed (p x q each).
  double *resid = nullptr;
  double *resid_then = nullptr;
  double *travel = nullptr;  // q
  bool travelled = false;    // whether resid_then holds a check's residuals
  double *gref = nullptr;
  double *tref = nullptr;

  // Free coordinates (weight 0), in order of variable then column; the
  // Cholesky factor of their curvature (lower, row-major, nfree x nfree),
  // with the coordinates that depend on earlier ones marked; and a solve's
  // correction.
  int nfree = 0;
  int *free_var = nullptr, *free_col = nullptr;
  double *chol = nullptr;
  unsigned char *dependent = nullptr;
  double *delta = nullptr;   // nfree
  double *corr = nullptr;    // p x q: (P Delta Omega), the corrected rows

  // The last sweeps' coefficients (capacity x q each) and gradients
  // (covariance, p x q) or residuals (residual, n x q), kAnderson + 1 of
  // them, for the extrapolation; held says how many since it last ran.
  double *snap_coef = nullptr;
  // The fit at the penalty before the last (older_size positions of it), for
  // the predictor at a new penalty; older_lambda is its penalty, or 0.0
  // before there is one.
  double *older = nullptr;
  double *recent = nullptr;  // the fit a solve started from
  int older_size = 0;
  double older_lambda = 0.0;
  double *snap_state = nullptr;
  // A second dual point for the certificate (residual mode, the lasso with
  // neither bounds nor free coordinates, one response): the extrapolation
  // of the last snapshots' residuals (n, and with x sparse their sum S),
  // its gradients at the rows a check formed (p), its weighted distance
  // from the check's residuals, and whether a check formed it; with x
  // dense, the residuals and it side by side for the panel products (2 n).
  double *dual = nullptr;
  double *gdual = nullptr;
  double *pair = nullptr;
  double dual_dist = 0.0;
  bool has_dual = false;
  int held = 0;
  int ring = 0;   // where the oldest snapshot is
  int since = 0;  // sweeps since the last attempt

  // The exact fit on the support: its coordinates (j, k) in the order they
  // joined the factor, their positions (p x q, -1 when out), and the
  // Cholesky factor of their curvature, row-major with side fcap.
  int *fvar = nullptr, *fcol = nullptr;
  int *fpos = nullptr;
  double *factor = nullptr;
  double *fsol = nullptr;   // fcap: the right side, then the solution
  int *fmap = nullptr;      // 2 fcap: scratch for forming new rows
  int fsize = 0, fcap = 0;
  // The coordinates carried beside the factor, each dependent on the
  // factor's when last tried (fpos -2), in the order they were carried:
  // their rows (side fcap, the first cfill entries formed), csize of ccap.
  double *carry = nullptr;
  int *cvar = nullptr, *ccol = nullptr, *cfill = nullptr;
  int csize = 0, ccap = 0;

  // The inner tolerance on a sweep's largest (t delta) delta, the passes
  // spent so far, and the count at which the solve at this penalty ends.
  double eps = 0.0;
  long long passes = 0, limit = 0;
  double swept = 0.0;  // the work of the sweeps since the last exact fit
  // What the last solve left: its certificate and whether it was within
  // thresh.
  double gap = 0.0;
  bool converged = false;
  double explained = 0.0;  // E_u of the last certificate
};

struct PathEngine {
  EngineProblem problem;
  EngineSettings settings;
  EngineResult result;
  int n = 0, p = 0, q = 0;
  PathMode mode = PathMode::covariance;
  double alpha = 1.0, one_minus_alpha = 0.0;

  // Variables that no subproblem can use (dropped by the data products) are
  // not kept; kept[j] is 0 or 1.
  unsigned char *kept = nullptr;
  int kept_count = 0;
  unsigned char *ever = nullptr;  // p: a variable has been in a fit
  double *scale = nullptr;   // p: sqrt(P_jj / n), residual-mode bounds

  int subproblems = 0;
  Subproblem *subproblem = nullptr;

  // Shared by the subproblems: P's columns (covariance mode, and the free
  // variables' in both modes) and x~'s columns (residual mode), each formed
  // or copied when a variable first joins a working set, held in a column
  // store: the engine's own, or the caller's (EngineProblem::columns), which
  // outlives it.  pcol and xcol are the store's arrays.
  ColumnStore own_columns;
  ColumnStore *columns = nullptr;
  double **pcol = nullptr;   // p pointers, null until formed
  double **xcol = nullptr;   // p pointers, null until copied

  // Scratch: at least p doubles and kPanelBatch kPanel q of them, p ints,
  // and 4 q doubles.
  double *work_p = nullptr;
  std::size_t work_size = 0;
  int *work_rows = nullptr;
  int *work_panels = nullptr;  // p / kPanel + 1
  double *work_cols = nullptr; // 16 n: columns of x~ for P's columns
  // Columns of x~ for the exact fit's products, colptr_size of them.
  const double **work_colptr = nullptr;
  std::size_t colptr_size = 0;
  double *work_q = nullptr;
  // For the extrapolation: the fit's state (max(n, p) q doubles), and
  // kAnderson differences of the largest working set's coefficients.
  double *work_state = nullptr;
};

// The weight of a subproblem's coordinate (j, k), and whether it is penalised:
// positive and finite (0 frees it, +Inf leaves it out).
inline double weight(const PathEngine *e, const Subproblem *sp, int j, int k) {
  return e->problem.weights[j + static_cast<std::size_t>(sp->k0 + k) * e->p];
}
inline bool penalised(double w) { return w > 0.0 && !std::isinf(w); }
// Its bounds, -Inf and +Inf without any.
inline double lower_bound(const PathEngine *e, const Subproblem *sp, int j,
                          int k) {
  if (e->problem.lower == nullptr) return -HUGE_VAL;
  return e->problem.lower[j + static_cast<std::size_t>(sp->k0 + k) * e->p];
}
inline double upper_bound(const PathEngine *e, const Subproblem *sp, int j,
                          int k) {
  if (e->problem.upper == nullptr) return HUGE_VAL;
  return e->problem.upper[j + static_cast<std::size_t>(sp->k0 + k) * e->p];
}

// A coordinate's step: from z = h + t old, the new value soft-thresholded
// at shrink, (z < 0 ? -v : v) / (t + add) with v = |z| - shrink, or 0.0
// unless v > 0 (add = ridge W; the sweeps then hold it within its bounds).
inline double soft_step(double z, double t, double shrink, double add) {
  const double v = std::fabs(z) - shrink;
  if (!(v > 0.0)) return 0.0;
  const double den = t + add;
  const double num = z < 0.0 ? -v : v;
  return num / den;
}

// Whether a coordinate is free and unbounded, which the certificate's refit
// and the exact fit treat as unconstrained.
inline bool unconstrained(const PathEngine *e, const Subproblem *sp, int j,
                          int k) {
  return weight(e, sp, j, k) == 0.0 && std::isinf(lower_bound(e, sp, j, k)) &&
         std::isinf(upper_bound(e, sp, j, k));
}
// Whether a coefficient at zero with gradient g could move off zero against
// its shrinkage: g beyond the shrinkage towards a side the bounds leave open.
// Strict for the optimality check, not for the strong rule.
inline bool moves_off_zero(double g, double shrink, double lo, double hi,
                           bool strict) {
  if (hi > 0.0 && (strict ? g > shrink : g >= shrink)) return true;
  if (lo < 0.0 && (strict ? -g > shrink : -g >= shrink)) return true;
  return false;
}

// ---- storage.cpp -----------------------------------------------------------

// Storage that the engine holds until release: out_of_memory when none.
double *engine_doubles(PathEngine *e, std::size_t count);
// Grows an array of the engine's to hold count entries, keeping its
// contents; out_of_memory when there is no room.
void grow(PathEngine *e, void **data, std::size_t count, std::size_t size);

// ---- columns.cpp -----------------------------------------------------------

// Column j of P, formed if it is not yet.
const double *p_column(PathEngine *e, int j, Pacer *pace);
// The columns of P of the listed variables that are not yet formed, several
// to a pass over x~.
void p_columns(PathEngine *e, const int *list, int count, Pacer *pace);
// Column j of x~, copied from its panel if it is not yet.
const double *x_column(PathEngine *e, int j, Pacer *pace);
// The observations a column of x~ holds, n, or the mean stored per column
// of a sparse x (at least 1): what one product with a column costs.
double observations_per_column(const PathEngine *e);

// ---- working_set.cpp -------------------------------------------------------

// Adds variable j to a subproblem's working set (its position's coefficients
// zero).
void join(PathEngine *e, Subproblem *sp, int j, Pacer *pace);
// Adds to the working set the rows outside it whose fresh gradient reaches
// shrink * W for a penalised coordinate (beyond it when strict); returns how
// many joined.
int admit(PathEngine *e, Subproblem *sp, double shrink, bool strict,
          Pacer *pace);
// Whether a coefficient of the working set at zero has a fresh gradient
// beyond its shrinkage.
bool violated(const PathEngine *e, const Subproblem *sp, const Penalty &pen,
              Pacer *pace);
// The subproblems' start: the given coefficients, or the free ones fitted
// alone.
void start_subproblems(PathEngine *e, Pacer *pace);

// ---- penalty.cpp -----------------------------------------------------------

// Fresh gradients, as the subproblem's mode forms them (a pass); formed
// says that the residuals were just formed afresh from the coefficients
// they have (residual mode), so that the check need not form them again.
void check(PathEngine *e, Subproblem *sp, const Penalty &pen, bool formed,
           Pacer *pace);
// One subproblem at one penalty, from its fit at the penalty before; returns
// the passes it took.
long long solve_subproblem(PathEngine *e, Subproblem *sp, const Penalty &pen,
                           double lambda_prev, Pacer *pace);

// ---- point_covariance.cpp / point_residual.cpp -----------------------------

// Panels of x~ a residual check forms in one go.
constexpr int kPanelBatch = 64;

// The coordinate steps of one variable j of the working set, from its
// gradients h: updates coef and h in place, writes each column's delta
// (0.0 where unchanged) and returns whether any changed; *largest takes the
// largest (t delta) delta.
bool visit_row(const PathEngine *e, const Subproblem *sp, int j, double *coef,
               double *h, double *delta, const Penalty &pen, double *largest);

// One sweep over the working set: returns the largest (t delta) delta.
double sweep_covariance(PathEngine *e, Subproblem *sp, const Penalty &pen,
                        Pacer *pace);
double sweep_residual(PathEngine *e, Subproblem *sp, const Penalty &pen,
                      Pacer *pace);
// The residual sweep over the working set's rows whose coordinates are all
// penalised and at zero (those left out aside), alone; whether it changed
// any coefficient.
bool sweep_zeros(PathEngine *e, Subproblem *sp, const Penalty &pen,
                 Pacer *pace);
// Fresh gradients of every kept row (covariance), or of the working set and
// of the rows whose bounds do not clear the penalty (residual).
// The state's answer to row j's coefficients changing by delta (one per
// column, 0.0 where unchanged): g or S (covariance), the residuals
// (residual).
void shift_covariance(PathEngine *e, Subproblem *sp, int j, const double *delta,
                      Pacer *pace);
void shift_residual(PathEngine *e, Subproblem *sp, int j, const double *delta,
                    Pacer *pace);
void check_covariance(PathEngine *e, Subproblem *sp, const Penalty &pen,
                      Pacer *pace);
void check_residual(PathEngine *e, Subproblem *sp, const Penalty &pen,
                    bool formed, Pacer *pace);
// A residual check's screen: the travel at the residuals as the sweeps left
// them, and fresh gradients of the rows outside the working set that their
// bounds do not clear (with x dense, of the whole groups that hold one),
// for the admission of rows alone (a pass; no certificate follows).
void screen_residual(PathEngine *e, Subproblem *sp, const Penalty &pen,
                     Pacer *pace);
// The residuals formed afresh from y~, x~ and the coefficients (residual
// mode), as every check starts.
void reform_residual(PathEngine *e, Subproblem *sp, Pacer *pace);

// ---- extrapolate.cpp -------------------------------------------------------

// The size of one snapshot of a subproblem's state: p q gradients or n q
// residuals.
std::size_t state_size(const PathEngine *e, const Subproblem *sp);
// What the extrapolation combines besides the coefficients: S = P B for a
// coupled subproblem in covariance mode, the gradients for another, or the
// residuals.
double *sweep_state_of(const PathEngine *e, Subproblem *sp);
// Records the fit after a sweep, and every kAnderson + 1 sweeps replaces it
// by their extrapolation when that lowers the objective.  Returns whether it
// did.
bool extrapolate(PathEngine *e, Subproblem *sp, const Penalty &pen,
                 Pacer *pace);

// Forms the subproblem's second dual point from its last snapshots (at most
// kAnderson + 1, at least kDualSnapshots), when it keeps one; whether it did.
bool dual_point(PathEngine *e, Subproblem *sp, Pacer *pace);

// ---- support_fit.cpp
// ------------------------------------------------------------

// What support_fit() did: nothing (the support is too large or its
// curvature singular), or the exact fit.
enum class Fit { none, exact };

// Moves the fit to the exact minimiser of the objective over the
// coefficients with the fit's support and signs (its free coordinates
// included), by steps that stop where a sign would change and take that
// coefficient out, until every sign holds.
Fit support_fit(PathEngine *e, Subproblem *sp, const Penalty &pen, Pacer *pace);
// What support_fit() would cost, in products, so that the exact fit waits
// until the sweeps since the last have cost as much (the work they charged
// their Pacer); *size is the number of coordinates it would hold.
double support_cost(const PathEngine *e, const Subproblem *sp, int *size);

// ---- certificate.cpp -------------------------------------------------------

// Factors the free coordinates' curvature (once per subproblem).
void factor_free(PathEngine *e, Subproblem *sp, Pacer *pace);
// The unpenalised coefficients fitted alone, every other one at zero, into
// the working set.
void fit_free(PathEngine *e, Subproblem *sp, Pacer *pace);
// The certificate of the subproblem's fit after a check.
double certificate(PathEngine *e, Subproblem *sp, const Penalty &pen,
                   Pacer *pace);
// E_u, the deviance the fit explains (over n), as the last certificate
// summed it.
double explained(const PathEngine *e, const Subproblem *sp);

}  // namespace kelvora

#endif
