#include "common/exact_fp.h"

#include "path/engine.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "path/engine_state.h"
#include "path/exp_log.h"
#include "path/kernels.h"
#include "path/sparse.h"

// The engine's algorithm, and the order of every floating-point operation
// in it.  Each line is one rounding unless it says otherwise; "sum from 0.0"
// means s = 0.0; s = s + term over the terms in the order given; dot16() is
// the split sum of path/kernels.h.  The extrapolation (extrapolate.cpp), the
// exact fit on the support (newton.cpp) and the certificate
// (certificate.cpp) set out their own.
//
// Units.  Without Omega, response k is a unit of its own, with Omega = [1]
// and null objective N = (H_kk / n) / 2; with Omega, the q responses are one
// unit, with N = D0 / 2.  A unit's coordinates are its (j, k) whose variable
// was kept by the data products and whose weight W_jk is finite; a weight of
// 0 makes the coordinate free.  With bounds (lower <= 0 <= upper), "|g_jk|
// beyond a cut" below counts only a direction the bounds leave open: g_jk
// when upper > 0, -g_jk when lower < 0.  The units never share a value that could
// change their bits, so a response's fits are the same whether it is fitted
// alone or with others, given the same penalties.
//
// Modes.  Covariance when the variables kept number at most n and at most
// kCovarianceLimit (500), residual otherwise (or as the caller says), and
// residual whatever is asked with x sparse.  P's columns are formed as
// variables first join a working set (covariance), each entry the chain of
// path/gram.h, a new column copying the entries of rows whose columns exist
// (P is symmetric bit for bit).
//
// At penalty lambda: l1 = lambda * alpha, ridge = lambda * (1 - alpha), and
// coordinate (j, k) has t = d_j Omega_kk (d_j = P_jj; t = d_j alone without
// Omega), cut l1 W_jk and denominator t + ridge W_jk.
//
// The working set holds variables, each with its q coefficients, in slots
// in the order they joined (slots are never given up): at the start, the rows with a coordinate of
// weight 0 (variable increasing), then the rows of the start's non-zero
// finite-weight coordinates (variable increasing, B set to the start);
// later, those the strong rule and the checks admit (variable increasing).
// The slot order is that of the extrapolation's sums.
//
// A sweep visits the working set's variables in increasing order.  Variable
// j's gradients h_k = g_jk are read (covariance, one response), formed from
// S = P B (covariance, coupled: h_k = C_jk - sum from 0.0 over m of S_jm
// Omega_mk), or formed from the residuals (residual: f_m = dot16(x~_j,
// r_m) for the unit's columns m, h_k = (sum from 0.0 over m of f_m
// Omega_mk) / n, or f_0 / n for one response).  Then, in passes over the
// columns k in increasing order whose weight is finite:
//   z = h_k + t old;  v = |z| - cut;  new = (z < 0 ? -v : v) / den if v > 0,
//   else new = 0.0;  then new = lower if new < lower, and new = upper if
//   new > upper;
// and if new != old: delta = new - old, the change (t delta) delta, e = d_j
// delta, and h_m = h_m - e Omega_mk for every column m (h_k = h_k - e for
// one response).  One pass for one response; for a coupled unit, passes
// until one's largest change is at most eps, at most kRowPasses (4); the
// sweep's largest change is the largest over every pass.  Then, with
// Delta_m = the column's coefficient now - at the visit's start (0.0 where
// equal):
//   covariance, one response: g_i = g_i - P_ij Delta for every row i, then
//   g_j = h;
//   covariance, coupled: S_im = S_im + P_ij Delta_m for every row i and each
//   changed m;
//   residual: r_im = r_im - x~_ij Delta_m for every observation i and each
//   changed m.
// After every sweep the extrapolation may replace the fit.
//
// A check forms fresh gradients:
//   covariance: for each column m, S_jm = sum from 0.0 over the working
//   set's rows l in increasing order with B_lm != 0 of P_jl B_lm; then g_j =
//   C_j - S_j0 (one response) or g_jk = C_jk - sum from 0.0 over m of S_jm
//   Omega_mk, for every row j;
//   residual: r_m = y~_m, then r_m = r_m - x~_l B_lm for the working set's
//   rows l in increasing order with B_lm != 0; F_jm = sum from 0.0 over i of
//   x~_ij r_im; g_jk = (sum from 0.0 over m of F_jm Omega_mk) / n (F_j0 / n
//   without Omega).  Rows are formed in groups of 8 (variables 8t to 8t +
//   7): a group is formed when one of its rows is in the working set or is
//   not cleared by its bound.  Row j outside the working set is cleared when
//   every penalised coordinate's bound
//     (|g| when last formed + c_j tau) (1 + 2^-26),
//     c_j = sqrt(d_j / n),
//     tau = sum from 0.0 over m of |Omega_mk| (T_m - T_m when last formed)
//     (T - T then, without Omega),
//   is at most screen W_jk, screen = l1 (0.0 for the check before the
//   first penalty).  T_m, the residuals' travel, starts at 0.0 and
//   at each check but the first grows by sqrt(dist16(r_m, r_m at the last
//   check)).  Since |x~_j'(r - r')| <= ||x~_j|| ||r - r'||, a cleared row
//   would not move at this penalty, and its bound stands in for |g|.  |g|
//   when last formed starts at +Inf, so the first check forms every row;
//   T_m - T_m when last formed is T_m less the T_m of the check that last
//   formed row j.  Only the unit's rows (kept, with a finite weight) are
//   bounded or formed.  At each check every one of them outside the working
//   set has the bounds of its finite-weight coordinates stored; the rows of
//   a group formed get their g, |g| and T's afresh whether their own bounds
//   cleared them or not, and only they count as fresh until the next check
//   (in covariance mode every kept row is fresh).
//
// With x sparse, the residual form reads x's stored entries (path/sparse.h;
// "column j's entries" are its stored rows i in increasing order, s_j of
// them, each with value v and wvalue wv, and w_i is 1.0 without observation
// weights).  For each column m of the unit it keeps rho_m, the residuals up
// to a shift by the means, and after the n q of them S_m:
//   a visit's f_m = (d - xmean_j S_m) / xscale_j, d the sum of wv rho_im
//   over column j's entries in eight partial sums (sparse_dot() in
//   path/sparse.cpp);
//   a change Delta_m of row j: step = Delta_m / xscale_j, rho_im = rho_im -
//   v step over column j's entries, then S_m = S_m - colsum_j step;
//   a check: rho_m = y_m - ybar_m (y itself, ybar_m 0.0 without an
//   intercept), then for the working set's rows l in increasing order with
//   B_lm != 0, step = B_lm / xscale_l and rho_im = rho_im - v step over
//   column l's entries; S_m = sum from 0.0 over i of w_i rho_im, and with an
//   intercept rho_im = rho_im - S_m / n for every i, then S_m summed again
//   (so that rho_m stays near the residual, whatever the shift by the
//   means, and a column's sum over it does not cancel); F_jm as a
//   visit's f_m; T_m grows by sqrt(sum from 0.0 over i of w_i (d d)), d =
//   rho_im - rho_im at the last check; rows are formed in groups of one,
//   and clear only below screen = min(l1, alpha (2 lambda_next - lambda)),
//   lambda_next the penalty after this one (lambda itself for the last):
//   below the next penalty's strong rule, so that the strong rule, which
//   reads only fresh rows, finds every row it would admit (with x dense, a
//   group of 8 formed for any one of its rows makes most of them fresh).
// The bound holds for rho as for the residuals: without an intercept rho is
// the residual, and with one x~_j is orthogonal to the shift, which only
// adds to the weighted distance.  P's entries,
// which the exact fit on the support and the free coordinates read, are
// P_jl = sparse_cross(j, l): formed afresh for each of the exact fit's, and
// as columns for the free variables only, column l's entry j being P_jl for
// a kept j, else 0.0.  With observation weights P_jl and P_lj may differ in
// their last bits (wv_ij v_il against wv_il v_ij), so which one is read is
// part of the order.
//
// The solve at one penalty, target = thresh N, may take passes up to its
// limit, the least of maxit (the unit's along the whole path) and its
// passes at the start plus penalty_maxit: the predictor (below) first;
// in residual mode the residuals formed afresh as a check forms them (or
// the check after the predictor, which forms them); then the strong rule
// adds to the working set every row outside it whose fresh gradient has
// |g_jk| >= (alpha (2 lambda - lambda_prev)) W_jk (the cut (alpha reach) W,
// reach = 2 lambda - lambda_prev) for a penalised coordinate (lambda_prev
// is the penalty before, or lambda itself for the first).  Two tolerances:
// the unit's eps, carried from penalty to penalty (thresh N before the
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
// check; certify; unless done: when the certificate is below every earlier
// one at this penalty, it is the lowest, and else, once kStall (40) passes
// have gone since the lowest came (or since the last restart), the sweeps
// restart: the two tolerances back to start and target, the extrapolation
// afresh, the exact fit due again, the sweeps going on from the residuals
// the check formed; and the penalty ends, unconverged, when a stall comes
// after kRestarts (2) restarts without a lower certificate.  Otherwise add
// the rows outside the working set whose fresh |g_jk| exceeds its cut.  A
// sweep's work is q q + q for each row it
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
// added, the sweeps' tolerance drops to the unit's eps if above it, and
// otherwise both become the sweeps' tolerance times f, f = want want with
// want = (0.5 target) / gap, held within [1e-4, 0.25].  "Out of place" is
// a coefficient of the working set at zero (finite weight, not free without
// bounds) with |g| beyond its cut.  Sweeps over an empty working set do not
// happen; each sweep, each attempt at the exact fit (whatever it did) and
// each check count one pass, and so does every unit's first check, against
// maxit and in the first penalty's passes.
//
// The predictor, at each penalty after the second: with lambda_0 >
// lambda_1 the two penalties before and B0, B1 their fits, t = (lambda_1 -
// lambda) / (lambda_0 - lambda_1), and for each slot that was in the
// working set at lambda_0, in slot order, each column in increasing order
// where B1 and B0 are non-zero with one sign: d = B1 - B0, b = B1 + (t d),
// b = 0.0 if its sign differs from B1's, then held within the bounds; the
// row's Delta = b - B1 (0.0 where unmoved) then changes g or S as a
// sweep's visit does (for one response in covariance mode, g_i = g_i -
// P_ij Delta for every row i, row j too); in residual mode the residuals
// are formed afresh after it instead.  If any moved, the extrapolation
// starts afresh, and in residual mode, where kCheckShare (2) times the
// working set's size is at least the number of kept variables and two
// passes or more remain, a check follows (one pass), so that the strong
// rule reads gradients at the prediction.  On a support whose signs hold, the lasso's fit is affine in
// lambda, so this starts most coefficients at or near their solution.
//
// The path starts from the given coefficients, or from the free ones fitted
// alone (certificate.cpp), and checks each unit there at no penalty.  A
// generated sequence starts at lambda_max, the smallest double lambda with
// no |g_jk| beyond (lambda alpha) W_jk for every penalised coordinate of
// every unit, found from the largest (|g| / W) / alpha by ulps: down while
// the next double below still clears, then up until one does.  A
// lambda_max of 0 gives one fit, at lambda 0; otherwise lambda_sequence()
// of path/exp_log.h makes the sequence.
//
// The path ends after the first fit with more than dfmax variables in it,
// and before keeping the first whose variables, with those of the fits
// before, number more than pmax.  A generated path also ends after fit i
// (from the fifth on) when dev_ratio_i - dev_ratio_(i-1) < 1e-5 dev_ratio_i
// or dev_ratio_i > 0.999.  Each fit's gap is the sum from 0.0 of the units'
// certificates, and its passes the sum of theirs.
//
// The deviance explained: E = sum from 0.0 over the units of E_u, where E_u
// = sum from 0.0 over the non-zero B_jk of the unit, variable increasing and
// then column, of B_jk (C_jk + g_jk), with the g of its last check (see
// certificate.cpp); dev_ratio = E / D0, D0 of path/gram.h.  The fit is
// recorded column by column, variable increasing within a column.

namespace kelvora {

namespace {

constexpr int kCovarianceLimit = 500;
// glmnet's rule for ending a generated path early: from the fifth penalty
// on, once the deviance explained grows by less than this share of itself,
// or passes this share of the null deviance.
constexpr int kMinPenalties = 5;
constexpr double kDevChange = 1e-5;
constexpr double kDevMax = 0.999;
constexpr double kEpsLoosen = 4.0;
// The exact fit on the support waits until the sweeps since the last have
// cost this share of what it would (support_cost()): it is worth far more
// than a sweep of the same cost once the signs have settled.  An exact fit
// that would cost more than kCheapFit sweeps waits until the sweeps have
// cost as much as it would, so that a large support is not refactored on a
// guess.
constexpr double kSupportGate = 0.1;
constexpr double kCheapFit = 50.0;
// After the predictor, a check in residual mode waits for a working set
// of at least 1 / kCheckShare of the variables.
constexpr double kCheckShare = 2.0;
// The most sweeps between two checks; the passes a certificate may go
// without falling before the sweeps restart; and the restarts in a row
// without a fall after which a penalty ends.
constexpr int kSweeps = 16;
constexpr long long kStall = 40;
constexpr int kRestarts = 2;
// Columns per block of the column store.
constexpr int kBlockColumns = 32;

void fail(PathEngine *e) {
  if (e->settings.out_of_memory) e->settings.out_of_memory(e->settings.ctx);
  // A caller without a handler gets a crash rather than wrong numbers.
  __builtin_trap();
}

template <typename T>
T *take(std::size_t count) {
  return static_cast<T *>(std::calloc(count > 0 ? count : 1, sizeof(T)));
}

}  // namespace

double *engine_doubles(PathEngine *e, std::size_t count) {
  if (e->block_left < count) {
    if (e->nblocks == e->block_capacity) {
      const int cap = e->block_capacity < 8 ? 8 : 2 * e->block_capacity;
      grow(e, reinterpret_cast<void **>(&e->blocks), cap, sizeof(double *));
      e->block_capacity = cap;
    }
    const std::size_t side = static_cast<std::size_t>(e->n > e->p ? e->n : e->p);
    std::size_t size = side * kBlockColumns;
    if (size < count) size = count;
    double *block = take<double>(size);
    if (block == nullptr) fail(e);
    e->blocks[e->nblocks++] = block;
    e->block_free = block;
    e->block_left = size;
  }
  double *out = e->block_free;
  e->block_free += count;
  e->block_left -= count;
  return out;
}

void grow(PathEngine *e, void **data, std::size_t count, std::size_t size) {
  void *more = std::realloc(*data, (count > 0 ? count : 1) * size);
  if (more == nullptr) fail(e);
  *data = more;
}

// P is symmetric bit for bit, so a new column copies its entries in the
// rows whose columns are formed already, and sums only the panels of rows
// that are not: each entry is the chain of path/gram.h either way.
void p_columns(PathEngine *e, const int *list, int count, Pacer *pace) {
  constexpr int kBatch = 16;
  const Gram *g = e->problem.gram;
  if (g->sparse != nullptr) {
    // Only the free variables' columns are asked for, each entry by
    // path/sparse.h's product.
    for (int i = 0; i < count; ++i) {
      const int l = list[i];
      if (e->pcol[l] != nullptr) continue;
      double *out = engine_doubles(e, static_cast<std::size_t>(e->p));
      for (int j = 0; j < e->p; ++j) {
        out[j] = e->kept[j] ? sparse_cross(g, j, l) : 0.0;
        pace->charge(g->sparse->colptr[j + 1] - g->sparse->colptr[j] + 1);
      }
      e->pcol[l] = out;
    }
    return;
  }
  const int n = e->n, p = e->p;
  const std::size_t pp = static_cast<std::size_t>(p);
  const double dn = static_cast<double>(n);
  int batch[kBatch];
  int have = 0;
  for (int i = 0; i <= count; ++i) {
    if (i < count && e->pcol[list[i]] == nullptr) {
      bool dup = false;
      for (int c = 0; c < have; ++c) dup = dup || batch[c] == list[i];
      if (!dup) batch[have++] = list[i];
    }
    if (have < kBatch && !(i == count && have > 0)) continue;
    // The panels with a row still unformed.
    int *panels = e->work_panels;
    int np = 0;
    const int groups = p / kPanel + (p % kPanel != 0);
    for (int t = 0; t < groups; ++t) {
      const int j1 = (t + 1) * kPanel < p ? (t + 1) * kPanel : p;
      for (int j = t * kPanel; j < j1; ++j) {
        if (e->pcol[j] == nullptr) {
          panels[np++] = t;
          break;
        }
      }
    }
    double *cols = e->work_cols;  // n x have, the batch's columns of x~
    for (int c = 0; c < have; ++c) {
      x_column_copy(g, batch[c], cols + static_cast<std::size_t>(c) * n);
    }
    double *out = engine_doubles(e, pp * have);
    double *F = e->work_p;
    for (int b0 = 0; b0 < np; b0 += kPanelBatch) {
      const int size = np - b0 < kPanelBatch ? np - b0 : kPanelBatch;
      panel_products(g, panels + b0, size, cols, have, F, pace);
      for (int s2 = 0; s2 < size; ++s2) {
        const int j0 = panels[b0 + s2] * kPanel;
        for (int r = 0; r < kPanel && j0 + r < p; ++r) {
          const std::size_t row = static_cast<std::size_t>(s2) * kPanel + r;
          const std::size_t rows = static_cast<std::size_t>(size) * kPanel;
          for (int c = 0; c < have; ++c) {
            out[static_cast<std::size_t>(c) * pp + j0 + r] = F[c * rows + row] / dn;
          }
        }
      }
    }
    // The rows formed before, from their own columns.
    for (int j = 0; j < p; ++j) {
      if (e->pcol[j] == nullptr) continue;
      for (int c = 0; c < have; ++c) out[static_cast<std::size_t>(c) * pp + j] = e->pcol[j][batch[c]];
    }
    pace->charge(static_cast<long long>(p) * have);
    for (int c = 0; c < have; ++c) e->pcol[batch[c]] = out + c * pp;
    have = 0;
  }
}

const double *p_column(PathEngine *e, int j, Pacer *pace) {
  if (e->pcol[j] == nullptr) p_columns(e, &j, 1, pace);
  return e->pcol[j];
}

const double *x_column(PathEngine *e, int j, Pacer *pace) {
  if (e->xcol[j] == nullptr) {
    double *out = engine_doubles(e, static_cast<std::size_t>(e->n));
    x_column_copy(e->problem.gram, j, out);
    pace->charge(e->n);
    e->xcol[j] = out;
  }
  return e->xcol[j];
}

void join(PathEngine *e, Unit *u, int j, Pacer *pace) {
  if (u->slot_of[j] >= 0) return;
  if (e->mode == PathMode::covariance) {
    p_column(e, j, pace);
  } else if (e->problem.gram->sparse == nullptr) {
    x_column(e, j, pace);
  }
  if (u->size == u->capacity) {
    const int cap = u->capacity < 16 ? 16 : 2 * u->capacity;
    const std::size_t cq = static_cast<std::size_t>(cap) * u->q;
    const std::size_t was = static_cast<std::size_t>(u->capacity) * u->q;
    grow(e, reinterpret_cast<void **>(&u->slot_var), cap, sizeof(int));
    grow(e, reinterpret_cast<void **>(&u->order), cap, sizeof(int));
    grow(e, reinterpret_cast<void **>(&u->coef), cq, sizeof(double));
    grow(e, reinterpret_cast<void **>(&u->snap_coef), cq * (kAnderson + 1),
         sizeof(double));
    // The snapshots move to their new stride, the last first.
    for (int h = kAnderson; h > 0; --h) {
      std::memmove(u->snap_coef + h * cq, u->snap_coef + h * was,
                   was * sizeof(double));
    }
    grow(e, reinterpret_cast<void **>(&u->older), cq, sizeof(double));
    grow(e, reinterpret_cast<void **>(&u->recent), cq, sizeof(double));
    if (cq * kAnderson > e->work_size) {
      grow(e, reinterpret_cast<void **>(&e->work_p), cq * kAnderson,
           sizeof(double));
      e->work_size = cq * kAnderson;
    }
    u->capacity = cap;
  }
  // The snapshots held the new row's coefficients at zero, and its state
  // as it is: they go on.
  const int s = u->size++;
  const std::size_t stride = static_cast<std::size_t>(u->capacity) * u->q;
  for (int h = 0; h <= kAnderson; ++h) {
    double *at = u->snap_coef + h * stride + static_cast<std::size_t>(s) * u->q;
    for (int k = 0; k < u->q; ++k) at[k] = 0.0;
  }
  u->slot_var[s] = j;
  u->slot_of[j] = s;
  for (int k = 0; k < u->q; ++k) u->coef[static_cast<std::size_t>(s) * u->q + k] = 0.0;
  // Into the sweep order, which stays increasing by variable.
  int at = s;
  while (at > 0 && u->slot_var[u->order[at - 1]] > j) {
    u->order[at] = u->order[at - 1];
    --at;
  }
  u->order[at] = s;
  pace->charge(s - at + 1);
}

namespace {

void check(PathEngine *e, Unit *u, const Penalty &pen, Pacer *pace) {
  if (e->mode == PathMode::covariance) {
    check_covariance(e, u, pen, pace);
  } else {
    check_residual(e, u, pen, pace);
  }
}

// Whether lambda clears every penalised coordinate of every unit:
// (lambda alpha) W >= |g|.
bool clears(const PathEngine *e, double lambda) {
  const double l1 = lambda * e->alpha;
  for (int v = 0; v < e->units; ++v) {
    const Unit *u = &e->unit[v];
    for (int k = 0; k < u->q; ++k) {
      for (int j = 0; j < e->p; ++j) {
        if (!e->kept[j]) continue;
        const double w = weight(e, u, j, k);
        if (!penalised(w)) continue;
        const double cut = l1 * w;
        const double g = u->grad[j + static_cast<std::size_t>(k) * e->p];
        if (pulls(g, cut, lower_bound(e, u, j, k), upper_bound(e, u, j, k),
                  true))
          return false;
      }
    }
  }
  return true;
}

// The smallest double lambda that leaves every penalised coefficient at zero
// from the fits the units start from.
double lambda_max(PathEngine *e, Pacer *pace) {
  double top = 0.0;
  for (int v = 0; v < e->units; ++v) {
    const Unit *u = &e->unit[v];
    for (int k = 0; k < u->q; ++k) {
      for (int j = 0; j < e->p; ++j) {
        if (!e->kept[j]) continue;
        const double w = weight(e, u, j, k);
        if (!penalised(w)) continue;
        const double g = u->grad[j + static_cast<std::size_t>(k) * e->p];
        const double up = upper_bound(e, u, j, k) > 0.0 && g > 0.0 ? g : 0.0;
        const double down = lower_bound(e, u, j, k) < 0.0 && g < 0.0 ? -g : 0.0;
        const double ratio = (up > down ? up : down) / w;
        const double r = ratio / e->alpha;
        if (r > top) top = r;
      }
      pace->charge(e->p);
    }
  }
  const long long size = static_cast<long long>(e->p) * e->q;
  while (top > 0.0 && clears(e, std::nextafter(top, 0.0))) {
    top = std::nextafter(top, 0.0);
    pace->charge(size);
  }
  while (!clears(e, top)) {
    top = std::nextafter(top, HUGE_VAL);
    pace->charge(size);
  }
  return top;
}

// Adds to the working set the rows outside it whose fresh gradient reaches
// cut * W for a penalised coordinate (every such row when cut <= 0, as
// |g| >= cut W then holds).  Returns how many joined.
int admit(PathEngine *e, Unit *u, double cut, bool strict, Pacer *pace) {
  int joined = 0;
  int *list = e->work_rows;
  for (int j = 0; j < e->p; ++j) {
    if (!e->kept[j] || u->slot_of[j] >= 0 || !u->fresh[j]) continue;
    for (int k = 0; k < u->q; ++k) {
      const double w = weight(e, u, j, k);
      if (!penalised(w)) continue;
      const double g = u->grad[j + static_cast<std::size_t>(k) * e->p];
      if (pulls(g, cut * w, lower_bound(e, u, j, k), upper_bound(e, u, j, k),
                strict)) {
        list[joined++] = j;
        break;
      }
    }
  }
  pace->charge(static_cast<long long>(e->p) * u->q);
  if (e->mode == PathMode::covariance) p_columns(e, list, joined, pace);
  for (int i = 0; i < joined; ++i) join(e, u, list[i], pace);
  return joined;
}

// Whether a coefficient of the working set at zero has a fresh gradient
// beyond its cut.
bool violated(const PathEngine *e, const Unit *u, const Penalty &pen,
              Pacer *pace) {
  for (int i = 0; i < u->size; ++i) {
    const int a = u->order[i];
    const int j = u->slot_var[a];
    for (int k = 0; k < u->q; ++k) {
      if (u->coef[static_cast<std::size_t>(a) * u->q + k] != 0.0) continue;
      const double w = weight(e, u, j, k);
      if (std::isinf(w) || unconstrained(e, u, j, k)) continue;
      const double g = u->grad[j + static_cast<std::size_t>(k) * e->p];
      if (pulls(g, pen.l1 * w, lower_bound(e, u, j, k),
                upper_bound(e, u, j, k), true))
        return true;
    }
  }
  pace->charge(static_cast<long long>(u->size) * u->q);
  return false;
}

}  // namespace

double observations_per_column(const PathEngine *e) {
  const SparseX *x = e->problem.gram->sparse;
  if (x == nullptr) return static_cast<double>(e->n);
  const double stored = static_cast<double>(x->colptr[e->p]);
  const double per = stored / static_cast<double>(e->p);
  return per > 1.0 ? per : 1.0;
}


namespace {

double sweep(PathEngine *e, Unit *u, const Penalty &pen, Pacer *pace) {
  return e->mode == PathMode::covariance ? sweep_covariance(e, u, pen, pace)
                                         : sweep_residual(e, u, pen, pace);
}

// The predictor: on a support whose signs hold, the lasso's coefficients
// are affine in lambda, so each coefficient non-zero with one sign at the
// two penalties before moves on along that line, b = b1 + t (b1 - b0),
// t = (lambda_prev - lambda) / (older - lambda_prev), to zero if it would
// cross it, and into its bounds; the state follows as in a sweep.  Returns
// whether any moved.
bool predict_fit(PathEngine *e, Unit *u, double lambda, double lambda_prev,
                 Pacer *pace) {
  if (!(u->older_lambda > lambda_prev)) return false;
  const double ahead = lambda_prev - lambda;
  const double behind = u->older_lambda - lambda_prev;
  const double t = ahead / behind;
  bool moved = false;
  const int q = u->q;
  double *delta = e->work_q;
  for (int a = 0; a < u->older_size; ++a) {
    const int j = u->slot_var[a];
    bool row_moved = false;
    for (int k = 0; k < q; ++k) {
      const std::size_t at = static_cast<std::size_t>(a) * q + k;
      const double b1 = u->coef[at], b0 = u->older[at];
      delta[k] = 0.0;
      if (b1 == 0.0 || b0 == 0.0 || (b1 > 0.0) != (b0 > 0.0)) continue;
      const double d = b1 - b0;
      const double step = t * d;
      double b = b1 + step;
      if ((b > 0.0) != (b1 > 0.0)) b = 0.0;
      if (e->problem.lower != nullptr) {
        const double lo = lower_bound(e, u, j, k), hi = upper_bound(e, u, j, k);
        if (b < lo) b = lo;
        if (b > hi) b = hi;
      }
      if (b != b1) {
        delta[k] = b - b1;
        u->coef[at] = b;
        row_moved = true;
      }
    }
    if (!row_moved) continue;
    moved = true;
    // The residuals are formed afresh after the prediction.
    if (e->mode == PathMode::covariance) shift_covariance(e, u, j, delta, pace);
  }
  pace->charge(static_cast<long long>(u->older_size) * q);
  return moved;
}

// Whether the exact fit on the support is to be tried now: for the lasso,
// unless the last one at this penalty stood, while passes remain, for a
// support of at most kNewtonMax coordinates, once the sweeps' work since
// the last try reaches its share of what it would cost.
bool fit_due(const PathEngine *e, const Unit *u, bool exact_tried,
             double last_sweep) {
  if (e->alpha != 1.0 || exact_tried || u->passes >= u->limit - 1) return false;
  int size = 0;
  const double cost = support_cost(e, u, &size);
  if (size == 0 || size > kNewtonMax) return false;
  const double gate = cost > kCheapFit * last_sweep ? 1.0 : kSupportGate;
  return u->swept >= gate * cost;
}

// One unit at one penalty, from its fit at the penalty before.  Returns the
// passes it took.
long long solve_unit(PathEngine *e, Unit *u, const Penalty &pen,
                     double lambda_prev, Pacer *pace) {
  const EngineSettings &s = e->settings;
  const double target = s.thresh * u->null_objective;
  const long long before = u->passes;
  u->limit = s.maxit - before < s.penalty_maxit ? s.maxit
                                                : before + s.penalty_maxit;
  // The fit at the penalty before, kept for the predictor at the next.
  const int keep = u->size;
  const std::size_t kept_size = static_cast<std::size_t>(keep) * u->q;
  if (kept_size > 0) std::memcpy(u->recent, u->coef, kept_size * sizeof(double));
  const double twice = 2.0 * pen.lambda;
  const double reach = twice - lambda_prev;
  const bool moved = predict_fit(e, u, pen.lambda, lambda_prev, pace);
  if (moved) {
    u->held = 0;
    u->ring = 0;
    u->since = 0;
  }
  if (e->mode == PathMode::residual) {
    // Fresh gradients at the prediction make a better strong rule, worth a
    // check where one costs little more than a sweep; a check forms the
    // residuals afresh, as the penalty's start does anyway.
    if (moved && u->limit - u->passes >= 2 &&
        kCheckShare * static_cast<double>(u->size) >=
            static_cast<double>(e->kept_count)) {
      check(e, u, pen, pace);
      ++u->passes;
    } else {
      reform_residual(e, u, pace);
    }
  }
  admit(e, u, e->alpha * reach, false, pace);
  // The sweeps first only find which coefficients move: a loose tolerance
  // until a check shows nothing out of place, then the one carried from
  // the penalty before, loosened a little.
  const double loose = kEpsLoosen * u->eps;
  const double start_eps = loose < target ? loose : target;
  u->eps = start_eps;
  double eps = target;
  double last_sweep = 0.0;
  bool exact_tried = false;
  // The lowest certificate so far at this penalty, the passes when it came,
  // and the restarts since.
  double best = HUGE_VAL;
  long long best_at = u->passes;
  int restarts = 0;
  for (;;) {
    // Room is left for the check that ends the penalty.
    for (int swept = 0; u->size > 0 && u->passes < u->limit - 1;) {
      const long long work = pace->total;
      const double change = sweep(e, u, pen, pace);
      ++u->passes;
      last_sweep = static_cast<double>(pace->total - work);
      u->swept = u->swept + last_sweep;
      extrapolate(e, u, pen, pace);
      if (change <= eps) break;
      // The exact fit finishes what the sweeps have started once it is due,
      // and a check comes after kSweeps sweeps at most.
      if (fit_due(e, u, exact_tried, last_sweep)) break;
      if (++swept == kSweeps) break;
    }
    Fit fit = Fit::none;
    if (fit_due(e, u, exact_tried, last_sweep)) {
      fit = support_fit(e, u, pen, pace);
      ++u->passes;
      u->swept = 0.0;
    }
    check(e, u, pen, pace);
    ++u->passes;
    u->gap = certificate(e, u, pen, pace);
    if (u->gap <= target) {
      u->converged = true;
      break;
    }
    if (u->passes >= u->limit) {
      u->converged = false;
      break;
    }
    // A certificate that has not fallen for kStall passes: the sweeps start
    // again from the residuals this check formed, with the tolerances and
    // the extrapolation's history of the penalty's start; after kRestarts
    // restarts in a row without a lower certificate the penalty ends.
    if (u->gap < best) {
      best = u->gap;
      best_at = u->passes;
      restarts = 0;
    } else if (u->passes - best_at >= kStall) {
      if (restarts == kRestarts) {
        u->converged = false;
        break;
      }
      ++restarts;
      best_at = u->passes;
      u->eps = start_eps;
      eps = target;
      u->held = 0;
      u->ring = 0;
      u->since = 0;
      exact_tried = false;
      continue;
    }
    const int joined = admit(e, u, pen.l1, true, pace);
    // A coefficient of the working set at zero that should not be needs a
    // sweep to enter, after which the exact fit is tried again.  Once no row
    // joins, the sweeps tighten: to the tolerance carried from the penalty
    // before, then by the gap's excess, since the gap falls about as the
    // gradients' error, whose square the sweep's change measures.
    exact_tried = fit == Fit::exact && joined == 0 && !violated(e, u, pen, pace);
    if (joined == 0) {
      if (eps > u->eps) {
        eps = u->eps;
      } else {
        const double want = 0.5 * target / u->gap;
        double f = want * want;
        if (!(f >= 1e-4)) f = 1e-4;
        if (f > 0.25) f = 0.25;
        eps = eps * f;
        u->eps = eps;
      }
    }
  }
  if (kept_size > 0) std::memcpy(u->older, u->recent, kept_size * sizeof(double));
  u->older_size = keep;
  u->older_lambda = lambda_prev;
  return u->passes - before;
}

// Appends the units' non-zero coefficients, column by column.
void record(PathEngine *e, Pacer *pace) {
  EngineResult &r = e->result;
  for (int v = 0; v < e->units; ++v) {
    const Unit *u = &e->unit[v];
    for (int k = 0; k < u->q; ++k) {
      for (int i = 0; i < u->size; ++i) {
        const int a = u->order[i];
        const double b = u->coef[static_cast<std::size_t>(a) * u->q + k];
        if (b == 0.0) continue;
        if (r.count == r.capacity) {
          const long long cap = r.capacity < 1024 ? 1024 : 2 * r.capacity;
          grow(e, reinterpret_cast<void **>(&r.index),
               static_cast<std::size_t>(cap), sizeof(int));
          grow(e, reinterpret_cast<void **>(&r.value),
               static_cast<std::size_t>(cap), sizeof(double));
          r.capacity = cap;
        }
        r.index[r.count] = u->slot_var[a] + (u->k0 + k) * e->p;
        r.value[r.count] = b;
        ++r.count;
      }
      pace->charge(u->size);
    }
  }
}

// The units' start: the given coefficients, or the free ones fitted alone;
// every row holding a non-zero or a free coordinate joins the working set.
void start_units(PathEngine *e, Pacer *pace) {
  const double *start = e->problem.start;
  for (int v = 0; v < e->units; ++v) {
    Unit *u = &e->unit[v];
    for (int j = 0; j < e->p; ++j) {
      if (!e->kept[j]) continue;
      for (int k = 0; k < u->q; ++k) {
        if (weight(e, u, j, k) == 0.0) {
          join(e, u, j, pace);
          break;
        }
      }
    }
    if (start == nullptr) {
      fit_free(e, u, pace);
      continue;
    }
    for (int j = 0; j < e->p; ++j) {
      if (!e->kept[j]) continue;
      for (int k = 0; k < u->q; ++k) {
        const double b = start[j + static_cast<std::size_t>(u->k0 + k) * e->p];
        if (b != 0.0 && !std::isinf(weight(e, u, j, k))) {
          join(e, u, j, pace);
          u->coef[static_cast<std::size_t>(u->slot_of[j]) * u->q + k] = b;
        }
      }
    }
    pace->charge(static_cast<long long>(e->p) * u->q);
  }
}

bool make_units(PathEngine *e) {
  const Gram *g = e->problem.gram;
  const bool coupled = e->problem.omega != nullptr;
  e->units = coupled ? 1 : e->q;
  e->unit = take<Unit>(static_cast<std::size_t>(e->units));
  if (e->unit == nullptr) return false;
  const std::size_t p = static_cast<std::size_t>(e->p);
  const std::size_t n = static_cast<std::size_t>(e->n);
  const bool residual = e->mode == PathMode::residual;
  for (int v = 0; v < e->units; ++v) {
    Unit *u = &e->unit[v];
    *u = Unit();
    u->coupled = coupled;
    u->k0 = coupled ? 0 : v;
    u->q = coupled ? e->q : 1;
    u->omega = coupled ? e->problem.omega : nullptr;
    u->D0 = coupled ? g->null_dev
                    : g->H[static_cast<std::size_t>(v) * e->q + v] / g->n;
    u->null_objective = u->D0 * 0.5;
    u->eps = e->settings.thresh * u->null_objective;
    const std::size_t pq = p * u->q;
    u->slot_of = take<int>(p);
    u->grad = take<double>(pq);
    u->fresh = take<unsigned char>(p);
    u->snap_state = take<double>(state_size(e, u) * (kAnderson + 1));
    u->fpos = take<int>(pq);
    if (coupled && e->mode == PathMode::covariance) {
      u->pb = take<double>(pq);
      if (!u->pb) return false;
    }
    if (!u->slot_of || !u->grad || !u->fresh || !u->snap_state || !u->fpos)
      return false;
    for (std::size_t j = 0; j < p; ++j) u->slot_of[j] = -1;
    for (std::size_t c = 0; c < pq; ++c) u->fpos[c] = -1;
    if (residual) {
      u->bound = take<double>(pq);
      // With x sparse, each column's weighted sum follows its residuals.
      u->resid = take<double>(n * u->q + u->q);
      u->resid_then = take<double>(n * u->q + u->q);
      u->travel = take<double>(static_cast<std::size_t>(u->q));
      u->gref = take<double>(pq);
      u->tref = take<double>(pq);
      if (!u->bound || !u->resid || !u->resid_then || !u->travel ||
          !u->gref || !u->tref)
        return false;
      for (std::size_t c = 0; c < pq; ++c) u->gref[c] = HUGE_VAL;
    }
    int nfree = 0;
    for (int j = 0; j < e->p; ++j) {
      if (!e->kept[j]) continue;
      for (int k = 0; k < u->q; ++k)
        if (unconstrained(e, u, j, k)) ++nfree;
    }
    u->nfree = nfree;
    if (residual && !coupled && nfree == 0 && e->alpha == 1.0 &&
        e->problem.lower == nullptr) {
      u->dual = take<double>(n + 1);
      u->gdual = take<double>(p);
      if (!u->dual || !u->gdual) return false;
      if (g->sparse == nullptr) {
        u->pair = take<double>(2 * n);
        if (!u->pair) return false;
      }
    }
    if (nfree > 0) {
      const std::size_t f = static_cast<std::size_t>(nfree);
      u->free_var = take<int>(f);
      u->free_col = take<int>(f);
      u->chol = take<double>(f * f);
      u->dependent = take<unsigned char>(f);
      u->delta = take<double>(f);
      u->corr = take<double>(pq);
      if (!u->free_var || !u->free_col || !u->chol || !u->dependent ||
          !u->delta || !u->corr)
        return false;
      int c = 0;
      for (int j = 0; j < e->p; ++j) {
        if (!e->kept[j]) continue;
        for (int k = 0; k < u->q; ++k) {
          if (!unconstrained(e, u, j, k)) continue;
          u->free_var[c] = j;
          u->free_col[c] = k;
          ++c;
        }
      }
    }
  }
  return true;
}

void release_unit(Unit *u) {
  std::free(u->slot_var);
  std::free(u->order);
  std::free(u->slot_of);
  std::free(u->coef);
  std::free(u->snap_coef);
  std::free(u->older);
  std::free(u->recent);
  std::free(u->snap_state);
  std::free(u->dual);
  std::free(u->gdual);
  std::free(u->pair);
  std::free(u->grad);
  std::free(u->pb);
  std::free(u->fresh);
  std::free(u->bound);
  std::free(u->resid);
  std::free(u->resid_then);
  std::free(u->travel);
  std::free(u->gref);
  std::free(u->tref);
  std::free(u->fvar);
  std::free(u->fcol);
  std::free(u->fmap);
  std::free(u->fpos);
  std::free(u->factor);
  std::free(u->fsol);
  std::free(u->carry);
  std::free(u->cvar);
  std::free(u->ccol);
  std::free(u->cfill);
  std::free(u->free_var);
  std::free(u->free_col);
  std::free(u->chol);
  std::free(u->dependent);
  std::free(u->delta);
  std::free(u->corr);
  *u = Unit();
}

}  // namespace

PathEngine *engine_make(const EngineProblem &problem,
                        const EngineSettings &settings) {
  PathEngine *e = take<PathEngine>(1);
  if (e == nullptr) return nullptr;
  *e = PathEngine();
  e->problem = problem;
  e->settings = settings;
  const Gram *g = problem.gram;
  e->n = g->n;
  e->p = g->p;
  e->q = g->q;
  e->alpha = problem.alpha;
  e->one_minus_alpha = 1.0 - problem.alpha;
  const std::size_t p = static_cast<std::size_t>(e->p);
  e->kept = take<unsigned char>(p);
  e->ever = take<unsigned char>(p);
  e->scale = take<double>(p);
  e->pcol = take<double *>(p);
  e->xcol = take<double *>(p);
  const std::size_t batch = static_cast<std::size_t>(kPanelBatch) * kPanel *
                            (e->q > 16 ? e->q : 16);
  e->work_size = p > batch ? p : batch;
  e->work_p = take<double>(e->work_size);
  const std::size_t side =
      static_cast<std::size_t>(e->n > e->p ? e->n : e->p) * e->q;
  e->work_state = take<double>(3 * side);
  e->work_rows = take<int>(p);
  e->work_panels = take<int>(p / kPanel + 1);
  e->work_cols = take<double>(static_cast<std::size_t>(e->n) * 16);
  e->work_q = take<double>(4 * static_cast<std::size_t>(e->q));
  const std::size_t L = static_cast<std::size_t>(settings.nlambda);
  EngineResult &r = e->result;
  r.lambda = take<double>(L);
  r.gap = take<double>(L);
  r.passes = take<double>(L);
  r.converged = take<int>(L);
  r.dev_ratio = take<double>(L);
  r.start = take<long long>(L + 1);
  if (!e->kept || !e->ever || !e->scale || !e->pcol || !e->xcol || !e->work_p ||
      !e->work_rows || !e->work_q || !e->work_state || !e->work_panels ||
      !e->work_cols || !r.lambda || !r.gap ||
      !r.passes || !r.converged || !r.dev_ratio || !r.start) {
    engine_release(e);
    return nullptr;
  }
  int kept = 0;
  for (int j = 0; j < e->p; ++j) {
    e->kept[j] = g->dropped[j] ? 0 : 1;
    kept += e->kept[j];
    e->scale[j] = std::sqrt(g->diag[j] / g->n);
  }
  e->kept_count = kept;
  e->mode = settings.mode;
  if (g->sparse != nullptr) e->mode = PathMode::residual;
  if (e->mode == PathMode::automatic) {
    e->mode = kept <= e->n && kept <= kCovarianceLimit ? PathMode::covariance
                                                        : PathMode::residual;
  }
  r.mode = e->mode;
  if (!make_units(e)) {
    engine_release(e);
    return nullptr;
  }
  return e;
}

const EngineResult &engine_result(const PathEngine *e) { return e->result; }

void engine_release(PathEngine *e) {
  if (e == nullptr) return;
  for (int v = 0; v < e->units && e->unit; ++v) release_unit(&e->unit[v]);
  std::free(e->unit);
  for (int b = 0; b < e->nblocks; ++b) std::free(e->blocks[b]);
  std::free(e->blocks);
  std::free(e->kept);
  std::free(e->ever);
  std::free(e->scale);
  std::free(e->pcol);
  std::free(e->xcol);
  std::free(e->work_p);
  std::free(e->work_rows);
  std::free(e->work_panels);
  std::free(e->work_cols);
  std::free(e->work_state);
  std::free(e->work_q);
  EngineResult &r = e->result;
  std::free(r.lambda);
  std::free(r.gap);
  std::free(r.passes);
  std::free(r.converged);
  std::free(r.dev_ratio);
  std::free(r.start);
  std::free(r.index);
  std::free(r.value);
  std::free(e);
}

void engine_run(PathEngine *e, Poll poll) {
  Pacer pace;
  pace.poll = poll;
  const EngineSettings &s = e->settings;
  EngineResult &r = e->result;
  r.start[0] = 0;
  r.fitted = 0;
  for (int v = 0; v < e->units; ++v) {
    Unit *u = &e->unit[v];
    factor_free(e, u, &pace);
  }
  start_units(e, &pace);
  Penalty first;
  for (int v = 0; v < e->units; ++v) {
    check(e, &e->unit[v], first, &pace);
    ++e->unit[v].passes;
  }
  r.null_objective = 0.0;
  for (int v = 0; v < e->units; ++v) {
    r.null_objective = r.null_objective + e->unit[v].null_objective;
  }

  const bool generated = s.lambda == nullptr;
  int count = s.nlambda;
  double lambda_prev;
  if (generated) {
    const double top = lambda_max(e, &pace);
    // Nothing to penalise away: one fit, at no penalty.
    if (!(top > 0.0)) count = 1;
    lambda_sequence(top, s.lambda_min_ratio, count, r.lambda);
    lambda_prev = r.lambda[0];
  } else {
    for (int i = 0; i < count; ++i) r.lambda[i] = s.lambda[i];
    lambda_prev = r.lambda[0];
  }
  const double D0 = e->problem.gram->null_dev;
  for (int i = 0; i < count; ++i) {
    Penalty pen;
    pen.lambda = r.lambda[i];
    pen.l1 = pen.lambda * e->alpha;
    pen.ridge = pen.lambda * e->one_minus_alpha;
    // With x sparse, rows clear only below the next penalty's strong rule,
    // alpha (2 lambda_next - lambda).
    pen.screen = pen.l1;
    if (e->problem.gram->sparse != nullptr) {
      const double next = i + 1 < count ? r.lambda[i + 1] : pen.lambda;
      const double ahead = 2.0 * next - pen.lambda;
      const double strong = e->alpha * ahead;
      if (strong < pen.l1) pen.screen = strong;
    }
    long long passes = 0;
    bool all = true;
    double gap = 0.0, E = 0.0;
    for (int v = 0; v < e->units; ++v) {
      Unit *u = &e->unit[v];
      passes += solve_unit(e, u, pen, lambda_prev, &pace);
      if (i == 0) {
        // The first penalty's passes include each unit's first check.
        passes += 1;
      }
      all = all && u->converged;
      gap = gap + u->gap;
      E = E + explained(e, u);
    }
    // The variables in the fit, and ever in one.
    int in_fit = 0;
    for (int j = 0; j < e->p; ++j) {
      bool here = false;
      for (int v = 0; v < e->units && !here; ++v) {
        const Unit *u = &e->unit[v];
        const int a = u->slot_of[j];
        if (a < 0) continue;
        for (int k = 0; k < u->q; ++k)
          here = here || u->coef[static_cast<std::size_t>(a) * u->q + k] != 0.0;
      }
      if (here) {
        ++in_fit;
        e->ever[j] = 1;
      }
    }
    int ever = 0;
    for (int j = 0; j < e->p; ++j) ever += e->ever[j];
    pace.charge(static_cast<long long>(e->p) * e->q);
    if (ever > s.pmax) {
      r.pmax_reached = true;
      break;
    }
    record(e, &pace);
    r.gap[i] = gap;
    r.passes[i] = static_cast<double>(passes);
    r.converged[i] = all ? 1 : 0;
    r.dev_ratio[i] = E / D0;
    r.start[i + 1] = r.count;
    r.fitted = i + 1;
    lambda_prev = pen.lambda;
    if (s.after_penalty) s.after_penalty(s.ctx, r.fitted);
    if (in_fit > s.dfmax) break;
    if (generated && r.fitted >= kMinPenalties) {
      const double dev = r.dev_ratio[i];
      const double grew = dev - r.dev_ratio[i - 1];
      const double enough = kDevChange * dev;
      if (grew < enough || dev > kDevMax) break;
    }
  }
}

}  // namespace kelvora
