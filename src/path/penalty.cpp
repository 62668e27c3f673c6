#include "common/exact_fp.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "path/engine_state.h"

// The solve of one subproblem at one penalty, from its fit at the penalty
// before; the order of every floating-point operation is set out below and
// in the files of its parts.
//
// At penalty lambda: l1 = lambda * alpha, ridge = lambda * (1 - alpha), and
// coordinate (j, k) has t = d_j Omega_kk (d_j = P_jj; t = d_j alone without
// Omega), shrinkage l1 W_jk and denominator t + ridge W_jk.  With bounds
// (lower <= 0 <= upper), "|g_jk| beyond its shrinkage" counts only a
// direction the bounds leave open: g_jk when upper > 0, -g_jk when lower <
// 0.
//
// The solve at one penalty, target = thresh N, may take passes up to its
// limit, the least of maxit (the subproblem's along the whole path) and its
// passes at the start plus penalty_maxit: the predictor (below) first;
// in residual mode the residuals formed afresh as a check forms them (or
// the check after the predictor, which forms them); then the strong rule
// adds to the working set every row outside it whose fresh gradient has
// |g_jk| >= (alpha (2 lambda - lambda_prev)) W_jk (the shrinkage (alpha reach)
// W, reach = 2 lambda - lambda_prev) for a penalised coordinate (lambda_prev
// is the penalty before, or lambda itself for the first).  Two tolerances:
// the subproblem's eps, carried from penalty to penalty (thresh N before the
// first) and here set to start = min(4 eps, target), which ends a coupled
// row's passes; and the sweeps' own, from target.  Then, until the
// certificate is at most target or the passes reach the limit: sweep (each
// sweep followed by the extrapolation) until a sweep's largest change is at
// most the sweeps' tolerance, the exact fit is due, kSweeps (16) sweeps
// have run, or the passes are one short of the limit (left for the check);
// then the exact fit on the support if due: for the lasso (alpha = 1),
// while the passes are two or more short of the limit, where it would hold
// 1 to kNewtonMax (2048) coordinates, unless
// the last one at this penalty was exact with no row joining and nothing
// out of place after it,
// or the work of the sweeps since the last attempt (summed along the path,
// not reset by a new penalty) is below gate times its cost (support_cost()),
// gate being 1 where that cost exceeds kCheapFit (50) times the last
// sweep's work at this penalty (0 before one), else kSupportGate (0.1);
// for the lasso in residual mode, where no exact fit was tried, a sweep
// ran, the sweeps' tolerance is above the subproblem's eps (they run loose)
// and the passes are two or more short of the limit, a screen instead of
// the check when
// spread sqrt(c) > kFar (100) target, c the last sweep's largest change
// and spread = sum from 0.0 over the working set in the sweep's order,
// then column, of |B| sqrt(t) where B != 0 (t = d_j, times Omega_kk when
// coupled): the screen (point_residual.cpp) counts one pass, the rows
// outside the working set whose fresh |g_jk| exceeds its shrinkage join,
// the sweeps' tolerance drops to the subproblem's eps when none joins, and
// the sweeps go on, with no certificate;
// in residual mode, after an exact fit (one that ended exact) that sweeps
// led to, while the passes are two or more short of the limit: the
// residuals formed afresh, and the zeros' sweep, a sweep (as below, its
// work not added to the sweeps') over only the working set's rows whose
// coordinates of finite weight are all penalised and at zero; if it
// changed a coefficient, it counts one pass and the exact fit is tried
// again at once (while the passes are two or more short of the limit,
// with no sweep before it and no zeros' sweep after it), and then comes
// the check; if it changed none, the check that follows takes the
// residuals it formed instead of forming them again;
// check; certify; unless done: when the certificate is below every earlier
// one at this penalty, it is the lowest, and else, once kStall (40) passes
// have gone since the lowest came (or since the last restart), the sweeps
// restart: the two tolerances back to start and target, the extrapolation
// afresh, the exact fit due again, the sweeps going on from the residuals
// the check formed; and the penalty ends, unconverged, when a stall comes
// after kRestarts (2) restarts without a lower certificate.  Otherwise add
// the rows outside the working set whose fresh |g_jk| exceeds its shrinkage.
// A sweep's work is q q + q for each row it
// visits plus p for each row it changes (one response) or for each column
// it changes (coupled) in covariance mode, n q for each row it visits plus
// n for each column it changes in residual mode, and with x sparse q s_j
// for each row j it visits plus s_j + 1 for each column it changes.
// support_cost() is (joins m (m / 2 + c) + leaves m m) + (2 m) m, each
// product and sum in that order, for the m coordinates of the working set
// that the exact fit would hold (finite weight, and free without bounds or
// non-zero), joins of them not in its factor, leaves = the factor's size -
// (m - joins), and c = n for the residual form, 1 for the covariance form,
// and 2 max(s / p, 1) with x sparse, s the entries x stores in all (s / p
// one division).  When no row was
// added, the sweeps' tolerance drops to the subproblem's eps if above it, and
// otherwise both become the sweeps' tolerance times f, f = want want with
// want = (0.5 target) / gap, held within [1e-4, 0.25].  "Out of place" is
// a coefficient of the working set at zero (finite weight, not free without
// bounds) with |g| beyond its shrinkage.  Sweeps over an empty working set do
// not happen; each sweep, each attempt at the exact fit (whatever it did),
// each zeros' sweep that changed a coefficient, each screen and each check
// count one pass, and so does every subproblem's first check,
// against maxit and in the first penalty's passes.
//
// The predictor, at each penalty after the second: with lambda_0 >
// lambda_1 the two penalties before and B0, B1 their fits, t = (lambda_1 -
// lambda) / (lambda_0 - lambda_1), and for each position that was in the
// working set at lambda_0, in joining order, each column in increasing order
// where B1 and B0 are non-zero with one sign: d = B1 - B0, b = B1 + (t d),
// b = 0.0 if its sign differs from B1's, then held within the bounds; the
// row's Delta = b - B1 (0.0 where unmoved) then changes g or S as a
// sweep's visit does (for one response in covariance mode, g_i = g_i -
// P_ij Delta for every row i, row j too); in residual mode the residuals
// are formed afresh after it instead.  If any moved, the extrapolation
// starts afresh, and in residual mode, where kCheckShare (2) times the
// working set's size is at least the number of kept variables and two
// passes or more remain, a check follows (one pass), so that the strong
// rule reads gradients at the prediction.  On a support whose signs hold, the
// lasso's fit is affine in

namespace kelvora {

void check(PathEngine *e, Subproblem *sp, const Penalty &pen, bool formed,
           Pacer *pace) {
  if (e->mode == PathMode::covariance) {
    check_covariance(e, sp, pen, pace);
  } else {
    check_residual(e, sp, pen, formed, pace);
  }
}

namespace {

double sweep(PathEngine *e, Subproblem *sp, const Penalty &pen, Pacer *pace) {
  return e->mode == PathMode::covariance ? sweep_covariance(e, sp, pen, pace)
                                         : sweep_residual(e, sp, pen, pace);
}

// The predictor: on a support whose signs hold, the lasso's coefficients
// are affine in lambda, so each coefficient non-zero with one sign at the
// two penalties before moves on along that line, b = b1 + t (b1 - b0),
// t = (lambda_prev - lambda) / (older - lambda_prev), to zero if it would
// cross it, and into its bounds; the state follows as in a sweep.  Returns
// whether any moved.
bool predict_fit(PathEngine *e, Subproblem *sp, double lambda,
                 double lambda_prev, Pacer *pace) {
  if (!(sp->older_lambda > lambda_prev)) return false;
  const double ahead = lambda_prev - lambda;
  const double behind = sp->older_lambda - lambda_prev;
  const double t = ahead / behind;
  bool moved = false;
  const int q = sp->q;
  double *delta = e->work_q;
  for (int a = 0; a < sp->older_size; ++a) {
    const int j = sp->set_var[a];
    bool row_moved = false;
    for (int k = 0; k < q; ++k) {
      const std::size_t at = static_cast<std::size_t>(a) * q + k;
      const double b1 = sp->coef[at], b0 = sp->older[at];
      delta[k] = 0.0;
      if (b1 == 0.0 || b0 == 0.0 || (b1 > 0.0) != (b0 > 0.0)) continue;
      const double d = b1 - b0;
      const double step = t * d;
      double b = b1 + step;
      if ((b > 0.0) != (b1 > 0.0)) b = 0.0;
      if (e->problem.lower != nullptr) {
        const double lo = lower_bound(e, sp, j, k),
                     hi = upper_bound(e, sp, j, k);
        if (b < lo) b = lo;
        if (b > hi) b = hi;
      }
      if (b != b1) {
        delta[k] = b - b1;
        sp->coef[at] = b;
        row_moved = true;
      }
    }
    if (!row_moved) continue;
    moved = true;
    // The residuals are formed afresh after the prediction.
    if (e->mode == PathMode::covariance)
      shift_covariance(e, sp, j, delta, pace);
  }
  pace->charge(static_cast<long long>(sp->older_size) * q);
  return moved;
}

// Whether the exact fit on the support is to be tried now: for the lasso,
// unless the last one at this penalty stood, while passes remain, for a
// support of at most kNewtonMax coordinates, once the sweeps' work since
// the last try reaches its share of what it would cost.
bool fit_due(const PathEngine *e, const Subproblem *sp, bool exact_tried,
             double last_sweep) {
  if (e->alpha != 1.0 || exact_tried || sp->passes >= sp->limit - 1)
    return false;
  int size = 0;
  const double cost = support_cost(e, sp, &size);
  if (size == 0 || size > kNewtonMax) return false;
  const double gate = cost > kCheapFit * last_sweep ? 1.0 : kSupportGate;
  return sp->swept >= gate * cost;
}

}  // namespace

// One subproblem at one penalty, from its fit at the penalty before.  Returns
// the passes it took.
namespace {

void forget_history(Subproblem *sp) {
  sp->held = 0;
  sp->ring = 0;
  sp->since = 0;
}

// The penalty's start: the predictor, the residuals formed afresh (by a
// check where one pays), and the strong rule.
void begin_penalty(PathEngine *e, Subproblem *sp, const Penalty &pen,
                   double lambda_prev, Pacer *pace) {
  const double twice = 2.0 * pen.lambda;
  const double reach = twice - lambda_prev;
  const bool moved = predict_fit(e, sp, pen.lambda, lambda_prev, pace);
  if (moved) forget_history(sp);
  if (e->mode == PathMode::residual) {
    // Fresh gradients at the prediction make a better strong rule, worth a
    // check where one costs little more than a sweep; a check forms the
    // residuals afresh, as the penalty's start does anyway.
    if (moved && sp->limit - sp->passes >= 2 &&
        kCheckShare * static_cast<double>(sp->size) >=
            static_cast<double>(e->kept_count)) {
      check(e, sp, pen, false, pace);
      ++sp->passes;
    } else {
      reform_residual(e, sp, pace);
    }
  }
  admit(e, sp, e->alpha * reach, false, pace);
}

// Sweeps, each followed by the extrapolation, until one's largest change is
// at most eps, the exact fit is due, kSweeps have run, or the passes are
// one short of the limit (left for the check that ends the penalty).
// *last_sweep is the last one's work, *change its largest change (left as
// it was when none ran).
void sweep_until(PathEngine *e, Subproblem *sp, const Penalty &pen, double eps,
                 bool exact_tried, double *last_sweep, double *change,
                 Pacer *pace) {
  for (int swept = 0; sp->size > 0 && sp->passes < sp->limit - 1;) {
    const long long work = pace->total;
    *change = sweep(e, sp, pen, pace);
    ++sp->passes;
    *last_sweep = static_cast<double>(pace->total - work);
    sp->swept = sp->swept + *last_sweep;
    extrapolate(e, sp, pen, pace);
    if (*change <= eps) break;
    if (fit_due(e, sp, exact_tried, *last_sweep)) break;
    if (++swept == kSweeps) break;
  }
}

// Whether a certificate now would lie far above its target, by the fit's
// spread: its first part is about the sum of |B| times the gradients'
// errors, and a sweep's steps, whose largest change is (t delta) delta,
// show those errors as they were, |t delta| = sqrt(t change) at most.
bool far_from(const PathEngine *e, const Subproblem *sp, double change,
              double target, Pacer *pace) {
  const int q = sp->q;
  const double *d = e->problem.gram->diag;
  double spread = 0.0;
  for (int i = 0; i < sp->size; ++i) {
    const int a = sp->order[i];
    const int j = sp->set_var[a];
    for (int k = 0; k < q; ++k) {
      const double b = sp->coef[static_cast<std::size_t>(a) * q + k];
      if (b == 0.0) continue;
      const double t =
          sp->coupled ? d[j] * sp->omega[k + static_cast<std::size_t>(k) * q]
                      : d[j];
      const double term = std::fabs(b) * std::sqrt(t);
      spread = spread + term;
    }
  }
  pace->charge(static_cast<long long>(sp->size) * q);
  const double error = std::sqrt(change);
  const double guess = spread * error;
  return guess > kFar * target;
}

// The lowest certificate at this penalty, the passes when it came (or the
// last restart), and the restarts since.
struct Progress {
  double best = HUGE_VAL;
  long long best_at = 0;
  int restarts = 0;
};

// What a certificate above the target means for the solve.
enum class Next { go_on, restart, give_up };

// A certificate that has not fallen for kStall passes: the sweeps start
// again from the residuals this check formed; after kRestarts restarts in a
// row without a lower certificate the penalty ends.
Next after_certificate(Progress *pr, double gap, long long passes) {
  if (gap < pr->best) {
    pr->best = gap;
    pr->best_at = passes;
    pr->restarts = 0;
    return Next::go_on;
  }
  if (passes - pr->best_at < kStall) return Next::go_on;
  if (pr->restarts == kRestarts) return Next::give_up;
  ++pr->restarts;
  pr->best_at = passes;
  return Next::restart;
}

// Once no row joins, the sweeps tighten: to the tolerance carried from the
// penalty before, then by the gap's excess, since the gap falls about as
// the gradients' error, whose square the sweep's change measures.
void tighten(Subproblem *sp, double target, double *eps) {
  if (*eps > sp->eps) {
    *eps = sp->eps;
    return;
  }
  const double want = 0.5 * target / sp->gap;
  double f = want * want;
  if (!(f >= 1e-4)) f = 1e-4;
  if (f > 0.25) f = 0.25;
  *eps = *eps * f;
  sp->eps = *eps;
}

}  // namespace

long long solve_subproblem(PathEngine *e, Subproblem *sp, const Penalty &pen,
                           double lambda_prev, Pacer *pace) {
  const EngineSettings &s = e->settings;
  const double target = s.thresh * sp->null_objective;
  const long long before = sp->passes;
  sp->limit =
      s.maxit - before < s.penalty_maxit ? s.maxit : before + s.penalty_maxit;
  // The fit at the penalty before, kept for the predictor at the next.
  const int keep = sp->size;
  const std::size_t kept_size = static_cast<std::size_t>(keep) * sp->q;
  if (kept_size > 0)
    std::memcpy(sp->recent, sp->coef, kept_size * sizeof(double));
  begin_penalty(e, sp, pen, lambda_prev, pace);
  // The sweeps first only find which coefficients move: a loose tolerance
  // until a check shows nothing out of place, then the one carried from
  // the penalty before, loosened a little.
  const double loose = kEpsLoosen * sp->eps;
  const double start_eps = loose < target ? loose : target;
  sp->eps = start_eps;
  double eps = target;
  double last_sweep = 0.0;
  bool exact_tried = false;
  Progress progress;
  progress.best_at = sp->passes;
  bool refit = false;
  for (;;) {
    double change = -1.0;
    if (!refit)
      sweep_until(e, sp, pen, eps, exact_tried, &last_sweep, &change, pace);
    Fit fit = Fit::none;
    const bool tried = refit ? sp->passes < sp->limit - 1
                             : fit_due(e, sp, exact_tried, last_sweep);
    if (tried) {
      fit = support_fit(e, sp, pen, pace);
      ++sp->passes;
      sp->swept = 0.0;
    }
    // While the sweeps run loose and no exact fit was tried, a check far
    // from certifying only admits rows: a screen of the rows outside the
    // working set, and the sweeps tighten if none joins.  Only for the
    // lasso: the elastic net's certificate, at the dual scale 1, falls as
    // the square of the gradients' errors, which the spread overstates.
    if (!tried && e->alpha == 1.0 && e->mode == PathMode::residual &&
        eps > sp->eps &&
        change >= 0.0 && sp->passes < sp->limit - 1 &&
        far_from(e, sp, change, target, pace)) {
      screen_residual(e, sp, pen, pace);
      ++sp->passes;
      if (admit(e, sp, pen.l1, true, pace) == 0) eps = sp->eps;
      continue;
    }
    // After an exact fit the sweeps led to, the rows of the working set at
    // zero whose gradients now pull them off it take their steps, and the
    // exact fit runs again at once; otherwise the residuals formed for them
    // are the check's.
    bool formed = false;
    const bool first_fit = !refit;
    refit = false;
    if (first_fit && fit == Fit::exact && e->mode == PathMode::residual &&
        sp->passes < sp->limit - 1) {
      reform_residual(e, sp, pace);
      if (sweep_zeros(e, sp, pen, pace)) {
        ++sp->passes;
        refit = true;
        continue;
      }
      formed = true;
    }
    check(e, sp, pen, formed, pace);
    ++sp->passes;
    sp->gap = certificate(e, sp, pen, pace);
    sp->converged = sp->gap <= target;
    if (sp->converged || sp->passes >= sp->limit) break;
    const Next next = after_certificate(&progress, sp->gap, sp->passes);
    if (next == Next::give_up) break;
    if (next == Next::restart) {
      sp->eps = start_eps;
      eps = target;
      forget_history(sp);
      exact_tried = false;
      continue;
    }
    // A coefficient of the working set at zero that should not be needs a
    // sweep to enter, after which the exact fit is tried again.
    const int joined = admit(e, sp, pen.l1, true, pace);
    exact_tried =
        fit == Fit::exact && joined == 0 && !violated(e, sp, pen, pace);
    if (joined == 0) tighten(sp, target, &eps);
  }
  if (kept_size > 0)
    std::memcpy(sp->older, sp->recent, kept_size * sizeof(double));
  sp->older_size = keep;
  sp->older_lambda = lambda_prev;
  return sp->passes - before;
}

}  // namespace kelvora
