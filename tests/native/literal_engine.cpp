// First, as in the library: the literal form must not have its products and
// sums fused either.
#include "common/exact_fp.h"

#include "literal_engine.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "path/constants.h"
#include "common/exp_log.h"
#include "path/gram.h"

// Every line below is one rounding, in the order the engine's comments give;
// nothing is skipped that the algorithm does not itself skip, and nothing is
// kept that it does not keep, beyond what a plain reader needs.  The form of
// the gradients (covariance; residual from x~'s columns; residual from a
// sparse x's stored entries, path/sparse.h) enters in the functions of "the
// gradient forms" below only (visit_gradients, after_visit,
// check_gradients, sweep_state, smooth_change, support_p, visit_work,
// change_work), besides the choice of mode, P's entries, the cost of the
// exact fit, and which rows a certificate takes as fresh.

namespace literal {

namespace {

using kelvora::EngineProblem;
using kelvora::EngineSettings;
using kelvora::PathMode;
using Vec = std::vector<double>;

// The engine's constants, from the header its own files read.
using kelvora::kAnderson;
using kelvora::kCheapFit;
using kelvora::kCheckShare;
using kelvora::kCovarianceLimit;
using kelvora::kDependent;
using kelvora::kDevChange;
using kelvora::kDevMax;
using kelvora::kDualSnapshots;
using kelvora::kEpsLoosen;
using kelvora::kInflate;
using kelvora::kMaxSteps;
using kelvora::kMinPenalties;
using kelvora::kNewtonMax;
using kelvora::kPivot;
using kelvora::kRestarts;
using kelvora::kRowPasses;
using kelvora::kSingular;
using kelvora::kSparseChains;
using kelvora::kStall;
using kelvora::kSupportGate;
using kelvora::kSweeps;
using kelvora::kFar;
constexpr int kGroup = kelvora::kPanel;  // rows a residual check forms together

struct Penalty {
  double lambda = 0.0, l1 = 0.0, ridge = 0.0;
  double screen = 0.0;  // a residual check clears rows below screen W
};

struct Subproblem {
  int k0 = 0, q = 1;
  bool coupled = false;
  // D0 is the deviance of the zero fit and N half of it, the objective there; the gap's target and
  // the first eps are thresh * N.
  double D0 = 0.0, N = 0.0;
  Vec omega;  // q x q, column-major; [1] for a response alone

  // The working set: variables in the order they joined, each with its q
  // coefficients at coef[s * q + k] for position s.
  std::vector<int> set_var;
  std::vector<int> set_pos;  // p; -1 outside
  Vec coef;

  // Current during sweeps only for a lone response in the covariance form, where after_visit()
  // maintains it. Otherwise it dates from the last check, and in the residual forms a row's values
  // are of that check only if fresh[j] is set.
  Vec grad;                  // p x q
  std::vector<char> fresh;   // p
  Vec S;                     // P B, p x q: coupled covariance only
  // n x q: residual only; with x sparse, rho (path/sparse.h) and then its q
  // weighted sums S_m.
  Vec resid, resid_then;
  // For each response, the sum of the distances its residual moved between successive checks. It
  // does not fall, so the difference of two readings bounds how far the residual moved between
  // them.
  Vec travel;                // q
  // False until the first check, when resid_then holds zeros and not an earlier residual to
  // measure from.
  bool travelled = false;
  // gref is |g| when the row was last formed, tref the travel at that time, and bound the limit on
  // |g| worked out from both at the last check that did not find the row in the working set.
  Vec gref, tref, bound;     // p x q

  // Free coordinates (weight 0, no bounds), by variable then column.
  std::vector<int> free_var, free_col;
  std::vector<int> free_at;  // p x q: position among them, or -1
  std::vector<Vec> chol;     // rows, chol[a][b] for b <= a
  // Set where the pivot vanished beside the earlier coordinates; substitute() and factor_free()
  // skip these, whose diagonal is stored as 0.0.
  std::vector<char> dependent;
  Vec refit;                 // the certificate's refit of them
  // How far the refit of the free coordinates would move each gradient; certificate() subtracts
  // it.
  Vec corr;                  // p x q

  // The extrapolation's last snapshots, oldest first, and the sweeps
  // recorded since the history was emptied or since its last attempt.
  std::vector<Vec> hist_coef, hist_state;
  int since = 0;
  // The second dual point of the last check, when it formed one: the
  // snapshots' residuals extrapolated, its gradients at the rows formed,
  // and its distance from the check's residuals.
  bool has_dual = false;
  Vec dual, gdual;
  double dual_dist = 0.0;

  // The exact fit's factor: its coordinates in order, and rows of L; and
  // the coordinates carried beside it, dependent on its coordinates when
  // last tried, in the order they were carried, with their rows.
  std::vector<int> fvar, fcol;
  std::vector<Vec> L;
  std::vector<int> cvar, ccol;
  std::vector<Vec> carried;

  // The fit at the penalty before the last, its positions and its penalty (0.0
  // before there is one), for the predictor.
  Vec older;
  // Since slots are only appended, the first older_size slots of coef hold the same variables as
  // those of older.
  int older_size = 0;
  double older_lambda = 0.0;

  double eps = 0.0, swept = 0.0, gap = 0.0, explained = 0.0;
  long long passes = 0, limit = 0;
  bool converged = false;
};

// How the gradients are formed: the covariance mode, or the residual mode
// over x~'s columns (dense x) or over x's stored entries (sparse x, which
// the residual mode always takes).
enum class Form { covariance, residual, sparse };

struct Engine {
  const EngineProblem *pr = nullptr;
  const EngineSettings *st = nullptr;
  const kelvora::Gram *g = nullptr;
  int n = 0, p = 0, q = 0;
  PathMode mode = PathMode::covariance;
  Form form = Form::covariance;
  double alpha = 1.0, one_minus_alpha = 0.0;
  bool boxed = false;
  // p x p, column-major: gram_dense()'s, or with x sparse each entry (j, l)
  // from sparse_cross(j, l), which need not equal (l, j) in its bits.
  Vec P;
  std::vector<Vec> x, y;  // the columns of x~ and y~ (dense x only)
  const kelvora::SparseX *sx = nullptr;  // x itself, when sparse
  std::vector<char> kept;
  Vec scale;              // sqrt(P_jj / n)
  std::vector<Subproblem> subproblems;
  mutable Tally tally;
};

// ---- small readers ---------------------------------------------------------

double panel_entry(const double *panels, int n, int i, int j) {
  // Columns are grouped in panels of kPanel, each panel stored row by row. If kPanel were 4 and n
  // 10, row 2 of column 5 would lie at 1 * 10 * 4 + 2 * 4 + 1 = 49.
  return panels[static_cast<std::size_t>(j / kelvora::kPanel) * n *
                    kelvora::kPanel +
                static_cast<std::size_t>(i) * kelvora::kPanel +
                j % kelvora::kPanel];
}

double Pjl(const Engine &e, int j, int l) {
  return e.P[static_cast<std::size_t>(j) + static_cast<std::size_t>(l) * e.p];
}
double Cjk(const Engine &e, const Subproblem &sp, int j, int k) {
  return e.pr->C[j + static_cast<std::size_t>(sp.k0 + k) * e.p];
}
double omega(const Subproblem &sp, int row, int col) {
  return sp.omega[row + static_cast<std::size_t>(col) * sp.q];
}
double weight(const Engine &e, const Subproblem &sp, int j, int k) {
  return e.pr->weights[j + static_cast<std::size_t>(sp.k0 + k) * e.p];
}
double lower(const Engine &e, const Subproblem &sp, int j, int k) {
  if (e.pr->lower == nullptr) return -HUGE_VAL;
  return e.pr->lower[j + static_cast<std::size_t>(sp.k0 + k) * e.p];
}
double upper(const Engine &e, const Subproblem &sp, int j, int k) {
  if (e.pr->upper == nullptr) return HUGE_VAL;
  return e.pr->upper[j + static_cast<std::size_t>(sp.k0 + k) * e.p];
}
bool penalised(double w) { return w > 0.0 && !std::isinf(w); }
bool unconstrained(const Engine &e, const Subproblem &sp, int j, int k) {
  return weight(e, sp, j, k) == 0.0 && std::isinf(lower(e, sp, j, k)) &&
         std::isinf(upper(e, sp, j, k));
}
// g beyond the shrinkage towards a side the bounds leave open.
bool moves_off_zero(double g, double shrink, double lo, double hi,
                    bool strict) {
  const bool up = strict ? g > shrink : g >= shrink;
  const bool down = strict ? -g > shrink : -g >= shrink;
  return (hi > 0.0 && up) || (lo < 0.0 && down);
}

std::size_t at(const Engine &e, int j, int k) {
  return static_cast<std::size_t>(j) + static_cast<std::size_t>(k) * e.p;
}

bool in_set(const Subproblem &sp, int j) { return sp.set_pos[j] >= 0; }
double &B(Subproblem &sp, int j, int k) {
  return sp.coef[static_cast<std::size_t>(sp.set_pos[j]) * sp.q + k];
}
double B(const Subproblem &sp, int j, int k) {
  return sp.coef[static_cast<std::size_t>(sp.set_pos[j]) * sp.q + k];
}
// The working set's variables in increasing order: a sweep's order.
std::vector<int> sweep_order(const Engine &e, const Subproblem &sp) {
  std::vector<int> rows;
  for (int j = 0; j < e.p; ++j)
    if (in_set(sp, j)) rows.push_back(j);
  return rows;
}

// The sixteen partial sums, then the fixed tree over them.
double tree(const double *s) {
  // Floating-point addition is not associative, so the pairing is part of the result; regrouping
  // these sums would change the last bits.
  const double a = (s[0] + s[1]) + (s[2] + s[3]);
  const double b = (s[4] + s[5]) + (s[6] + s[7]);
  const double c = (s[8] + s[9]) + (s[10] + s[11]);
  const double d = (s[12] + s[13]) + (s[14] + s[15]);
  return (a + b) + (c + d);
}

void reset_history(Subproblem &sp) {
  sp.hist_coef.clear();
  sp.hist_state.clear();
  sp.since = 0;
}

// A row joins with its coefficients at zero; the snapshots held them at
// zero too, so they go on.
void join(Subproblem &sp, int j) {
  if (in_set(sp, j)) return;
  sp.set_pos[j] = static_cast<int>(sp.set_var.size());
  sp.set_var.push_back(j);
  for (int k = 0; k < sp.q; ++k) sp.coef.push_back(0.0);
  for (Vec &h : sp.hist_coef)
    for (int k = 0; k < sp.q; ++k) h.push_back(0.0);
}

// ---- x stored sparsely (path/sparse.h)
// ---------------------------------------

// The entries column j of a sparse x stores.
int stored(const Engine &e, int j) {
  return e.sx->colptr[j + 1] - e.sx->colptr[j];
}

// w_i, 1.0 without observation weights.
double obs_weight(const Engine &e, int i) {
  return e.g->obs != nullptr ? e.g->obs[i] : 1.0;
}

// x~_j' r's numerator, for rho and its weighted sum S: the sum over column
// j's stored entries of w_i x_ij rho_i, less xmean_j S, over xscale_j.  The
// sum is eight serial sums from 0.0, the entry t places after the column's
// first going to sum t % 8, then ((s0 + s1) + (s2 + s3)) + ((s4 + s5) +
// (s6 + s7)).
double sparse_gradient(const Engine &e, int j, const double *rho, double S) {
  const kelvora::SparseX &x = *e.sx;
  static_assert(kSparseChains == 8, "the tree below takes eight sums");
  double part[kSparseChains] = {};
  for (int c = x.colptr[j]; c < x.colptr[j + 1]; ++c) {
    const int t = (c - x.colptr[j]) % kSparseChains;
    const double term = x.wvalue[c] * rho[x.row[c]];
    part[t] = part[t] + term;
  }
  const double a = (part[0] + part[1]) + (part[2] + part[3]);
  const double b = (part[4] + part[5]) + (part[6] + part[7]);
  const double d = a + b;
  const double shift = e.g->xmean[j] * S;
  return (d - shift) / e.g->xscale[j];
}

// rho = rho - x_j a, entry by entry.
void sparse_subtract(const Engine &e, int j, double a, double *rho) {
  // Only the stored rows move. The column's mean would add the same amount to each row and is left
  // out, so rho differs from the true residual by a constant.
  const kelvora::SparseX &x = *e.sx;
  for (int c = x.colptr[j]; c < x.colptr[j + 1]; ++c) {
    const double term = x.value[c] * a;
    rho[x.row[c]] = rho[x.row[c]] - term;
  }
}

// P_jl from the stored entries: the rows stored in both columns in
// increasing order, then the means' and scales' corrections; d_j for j = l.
double sparse_cross(const Engine &e, int j, int l) {
  const kelvora::Gram *g = e.g;
  // The diagonal is read from the Gram data and not summed here, so both uses of it have the same
  // bits.
  if (j == l) return g->diag[j];
  const kelvora::SparseX &x = *e.sx;
  double d = 0.0;
  for (int a = x.colptr[j]; a < x.colptr[j + 1]; ++a) {
    // Each stored row of column j is sought through the whole of column l, and the products are
    // added in column j's order.
    for (int b = x.colptr[l]; b < x.colptr[l + 1]; ++b) {
      if (x.row[b] != x.row[a]) continue;
      const double term = x.wvalue[a] * x.value[b];
      d = d + term;
    }
  }
  const double dn = e.n;
  // Expands the product of two centred columns: sum(x_j x_l) - m_j sum(x_l) - m_l sum(x_j) + n m_j
  // m_l, the sums weighted. Swapping j and l swaps t1 and t2, so the two orders may round
  // differently.
  const double t1 = g->xmean[j] * g->colsum[l];
  const double t2 = g->xmean[l] * g->colsum[j];
  const double t3 = (dn * g->xmean[j]) * g->xmean[l];
  const double num = ((d - t1) - t2) + t3;
  const double den = g->xscale[j] * g->xscale[l];
  return (num / dn) / den;
}

// The weighted sum of r, and the weighted squared distance of a from b.
double weighted_sum(const Engine &e, const double *r) {
  double s = 0.0;
  for (int i = 0; i < e.n; ++i) {
    const double term = obs_weight(e, i) * r[i];
    s = s + term;
  }
  return s;
}
double weighted_dist(const Engine &e, const double *a, const double *b) {
  double s = 0.0;
  for (int i = 0; i < e.n; ++i) {
    const double d = a[i] - b[i];
    const double dd = d * d;
    const double term = obs_weight(e, i) * dd;
    s = s + term;
  }
  return s;
}

// ---- the gradient forms ----------------------------------------------------

// h_k = g_jk for working-set row j at its visit in a sweep (f: q doubles of
// scratch).
void visit_gradients(const Engine &e, const Subproblem &sp, int j, double *h,
                     double *f) {
  const int q = sp.q;
  const std::size_t nq = static_cast<std::size_t>(e.n) * q;
  switch (e.form) {
    case Form::covariance:
      if (!sp.coupled) {
        h[0] = sp.grad[j];
        return;
      }
      for (int k = 0; k < q; ++k) {
        double s = 0.0;
        for (int m = 0; m < q; ++m) {
          const double term = sp.S[at(e, j, m)] * omega(sp, m, k);
          s = s + term;
        }
        h[k] = Cjk(e, sp, j, k) - s;
      }
      return;
    case Form::residual:
    case Form::sparse: {
      for (int m = 0; m < q; ++m) {
        const double *r = sp.resid.data() + static_cast<std::size_t>(m) * e.n;
        f[m] = e.form == Form::sparse
                   ? sparse_gradient(e, j, r, sp.resid[nq + m])
                   : dot16(e.x[j].data(), r, e.n);
      }
      const double dn = e.n;
      if (!sp.coupled) {
        h[0] = f[0] / dn;
        return;
      }
      for (int k = 0; k < q; ++k) {
        double s = 0.0;
        for (int m = 0; m < q; ++m) {
          const double term = f[m] * omega(sp, m, k);
          s = s + term;
        }
        h[k] = s / dn;
      }
      return;
    }
  }
}

// What a visit that moved row j's coefficients by delta changes, h being its
// gradients after the visit (nullptr for the predictor, which has none).
void after_visit(const Engine &e, Subproblem &sp, int j, const double *delta,
                 const double *h) {
  const std::size_t nq = static_cast<std::size_t>(e.n) * sp.q;
  switch (e.form) {
    case Form::covariance:
      if (!sp.coupled) {
        for (int i = 0; i < e.p; ++i) {
          const double term = Pjl(e, i, j) * delta[0];
          sp.grad[i] = sp.grad[i] - term;
        }
        if (h != nullptr) sp.grad[j] = h[0];
        return;
      }
      for (int m = 0; m < sp.q; ++m) {
        if (delta[m] == 0.0) continue;
        for (int i = 0; i < e.p; ++i) {
          const double term = Pjl(e, i, j) * delta[m];
          sp.S[at(e, i, m)] = sp.S[at(e, i, m)] + term;
        }
      }
      return;
    case Form::residual:
      for (int m = 0; m < sp.q; ++m) {
        if (delta[m] == 0.0) continue;
        for (int i = 0; i < e.n; ++i) {
          const std::size_t c = i + static_cast<std::size_t>(m) * e.n;
          const double term = e.x[j][i] * delta[m];
          sp.resid[c] = sp.resid[c] - term;
        }
      }
      return;
    case Form::sparse:
      // beta_j moves by Delta / xscale_j: rho by x_j times that, and S by
      // x_j's weighted sum times it.
      for (int m = 0; m < sp.q; ++m) {
        if (delta[m] == 0.0) continue;
        const double step = delta[m] / e.g->xscale[j];
        sparse_subtract(e, j, step,
                        sp.resid.data() + static_cast<std::size_t>(m) * e.n);
        const double moved = e.g->colsum[j] * step;
        sp.resid[nq + m] = sp.resid[nq + m] - moved;
      }
      return;
  }
}

bool combine(const Subproblem &sp, int K, Vec *coef_x, Vec *state_x);

// Whether the subproblem keeps a second dual point for its certificate: in
// residual mode, for the lasso without bounds or free coordinates, one
// response.
bool keeps_dual(const Engine &e, const Subproblem &sp) {
  return e.mode == PathMode::residual && !sp.coupled && sp.free_var.empty() &&
         e.alpha == 1.0 && !e.boxed;
}

// Whether the subproblem has a finite coordinate in row j.
bool in_subproblem(const Engine &e, const Subproblem &sp, int j) {
  if (!e.kept[j]) return false;
  for (int k = 0; k < sp.q; ++k)
    if (!std::isinf(weight(e, sp, j, k))) return true;
  return false;
}

// The bound on |g_jk| of a row last formed at an earlier check.
double row_bound(const Engine &e, const Subproblem &sp, int j, int k) {
  double tau = 0.0;
  if (sp.coupled) {
    for (int m = 0; m < sp.q; ++m) {
      const double since = sp.travel[m] - sp.tref[at(e, j, m)];
      const double term = std::fabs(omega(sp, m, k)) * since;
      tau = tau + term;
    }
  } else {
    tau = sp.travel[0] - sp.tref[j];
  }
  const double moved = e.scale[j] * tau;
  const double b = sp.gref[at(e, j, k)] + moved;
  return b * kInflate;
}

void check_covariance(const Engine &e, Subproblem &sp) {
  const int p = e.p, q = sp.q;
  const std::vector<int> rows = sweep_order(e, sp);
  Vec S(static_cast<std::size_t>(p) * q, 0.0);
  for (int m = 0; m < q; ++m) {
    for (int l : rows) {
      const double b = B(sp, l, m);
      if (b == 0.0) continue;
      for (int j = 0; j < p; ++j) {
        const double term = Pjl(e, j, l) * b;
        S[at(e, j, m)] = S[at(e, j, m)] + term;
      }
    }
  }
  for (int j = 0; j < p; ++j) {
    for (int k = 0; k < q; ++k) {
      if (!sp.coupled) {
        sp.grad[j] = Cjk(e, sp, j, 0) - S[j];
        continue;
      }
      double s = 0.0;
      for (int m = 0; m < q; ++m) {
        const double term = S[at(e, j, m)] * omega(sp, m, k);
        s = s + term;
      }
      sp.grad[at(e, j, k)] = Cjk(e, sp, j, k) - s;
    }
    sp.fresh[j] = e.kept[j];
  }
  if (sp.coupled) sp.S = S;
}

// The residuals afresh from y~, x~ and B; with x sparse and an intercept,
// rho less its weighted mean, and S again.
void reform_residual(const Engine &e, Subproblem &sp) {
  const int n = e.n, q = sp.q;
  const bool sparse = e.form == Form::sparse;
  const std::size_t nq = static_cast<std::size_t>(n) * q;
  const std::vector<int> rows = sweep_order(e, sp);
  for (int m = 0; m < q; ++m) {
    double *r = sp.resid.data() + static_cast<std::size_t>(m) * n;
    if (sparse) {
      // rho = y - ybar, then less x_l beta_l, beta_l = B_l / xscale_l.
      const double *ym = e.g->y + static_cast<std::size_t>(sp.k0 + m) * n;
      const double ybar = e.g->ymean[sp.k0 + m];
      for (int i = 0; i < n; ++i) r[i] = ym[i] - ybar;
    } else {
      for (int i = 0; i < n; ++i) r[i] = e.y[sp.k0 + m][i];
    }
    for (int l : rows) {
      const double b = B(sp, l, m);
      if (b == 0.0) continue;
      if (sparse) {
        const double step = b / e.g->xscale[l];
        sparse_subtract(e, l, step, r);
        continue;
      }
      for (int i = 0; i < n; ++i) {
        const double term = e.x[l][i] * b;
        r[i] = r[i] - term;
      }
    }
    if (!sparse) continue;
    sp.resid[nq + m] = weighted_sum(e, r);
    if (!e.g->intercept) continue;
    const double shift = sp.resid[nq + m] / static_cast<double>(n);
    for (int i = 0; i < n; ++i) r[i] = r[i] - shift;
    sp.resid[nq + m] = weighted_sum(e, r);
  }
}

void form_residual_rows(const Engine &e, Subproblem &sp, const Penalty &pen,
                        bool screen);

// formed: the residuals were just formed afresh, with the coefficients as
// they are.
void check_residual(const Engine &e, Subproblem &sp, const Penalty &pen,
                    bool formed) {
  if (!formed) reform_residual(e, sp);
  form_residual_rows(e, sp, pen, false);
}

// The residual check's own work, from the residuals as they are: the
// travel, the second dual point (not for a screen), and the rows formed: of
// every group that holds a row of the working set (not for a screen) or one
// that its bounds do not clear.
void form_residual_rows(const Engine &e, Subproblem &sp, const Penalty &pen,
                        bool screen) {
  const int n = e.n, p = e.p, q = sp.q;
  const double dn = n;
  const bool sparse = e.form == Form::sparse;
  const std::size_t nq = static_cast<std::size_t>(n) * q;
  if (sp.travelled) {
    for (int m = 0; m < q; ++m) {
      const std::size_t c = static_cast<std::size_t>(m) * n;
      const double d =
          sparse
              ? weighted_dist(e, sp.resid.data() + c, sp.resid_then.data() + c)
              : dist16(sp.resid.data() + c, sp.resid_then.data() + c, n);
      sp.travel[m] = sp.travel[m] + std::sqrt(d);
    }
  }
  sp.resid_then = sp.resid;
  sp.travelled = true;
  // The second dual point, from the last snapshots (at most kAnderson + 1,
  // at least 3) where the subproblem keeps one.
  sp.has_dual = false;
  if (!screen && keeps_dual(e, sp)) {
    const int held = static_cast<int>(sp.hist_coef.size());
    const int K = (held <= kAnderson ? held : kAnderson + 1) - 1;
    if (K >= kDualSnapshots - 1)
      sp.has_dual = combine(sp, K, nullptr, &sp.dual);
  }
  if (sp.has_dual) {
    const double d = sparse ? weighted_dist(e, sp.dual.data(), sp.resid.data())
                            : dist16(sp.dual.data(), sp.resid.data(), n);
    sp.dual_dist = std::sqrt(d);
    sp.gdual.assign(p, 0.0);
  }

  // Which rows to form: those of every group (of 8 rows, or of one with x
  // sparse) that holds a row of the working set, or one that its bounds do
  // not clear.
  const int width = sparse ? 1 : kGroup;
  std::vector<char> form(p, 0);
  for (int t0 = 0; t0 < p; t0 += width) {
    const int t1 = t0 + width < p ? t0 + width : p;
    bool need = false;
    for (int j = t0; j < t1; ++j) {
      sp.fresh[j] = 0;
      if (!in_subproblem(e, sp, j)) continue;
      if (in_set(sp, j)) {
        if (!screen) need = true;
        continue;
      }
      for (int k = 0; k < q; ++k) {
        const double w = weight(e, sp, j, k);
        if (std::isinf(w)) continue;
        const double b = row_bound(e, sp, j, k);
        sp.bound[at(e, j, k)] = b;
        if (!penalised(w) || !(b <= pen.screen * w)) need = true;
      }
    }
    for (int j = t0; j < t1; ++j) form[j] = need && in_subproblem(e, sp, j);
    if (!need)
      for (int j = t0; j < t1; ++j) e.tally.cleared += in_subproblem(e, sp, j);
  }
  Vec F(q);
  for (int j = 0; j < p; ++j) {
    if (!form[j]) continue;
    if (sp.has_dual) {
      double fx = 0.0;
      if (sparse) {
        fx = sparse_gradient(e, j, sp.dual.data(), sp.dual[n]);
      } else {
        for (int i = 0; i < n; ++i) {
          const double term = e.x[j][i] * sp.dual[i];
          fx = fx + term;
        }
      }
      sp.gdual[j] = fx / dn;
    }
    for (int m = 0; m < q; ++m) {
      const double *r = sp.resid.data() + static_cast<std::size_t>(m) * n;
      if (sparse) {
        F[m] = sparse_gradient(e, j, r, sp.resid[nq + m]);
        continue;
      }
      double s = 0.0;
      for (int i = 0; i < n; ++i) {
        const double term = e.x[j][i] * r[i];
        s = s + term;
      }
      F[m] = s;
    }
    for (int k = 0; k < q; ++k) {
      double gk;
      if (sp.coupled) {
        double s = 0.0;
        for (int m = 0; m < q; ++m) {
          const double term = F[m] * omega(sp, m, k);
          s = s + term;
        }
        gk = s / dn;
      } else {
        gk = F[0] / dn;
      }
      sp.grad[at(e, j, k)] = gk;
      sp.gref[at(e, j, k)] = std::fabs(gk);
      sp.tref[at(e, j, k)] = sp.travel[k];
    }
    sp.fresh[j] = 1;
  }
}

// Fresh gradients of the subproblem's rows (the residual form: of those its
// bounds do not clear).
void check_gradients(const Engine &e, Subproblem &sp, const Penalty &pen,
                     bool formed = false) {
  switch (e.form) {
    case Form::covariance:
      check_covariance(e, sp);
      return;
    case Form::residual:
    case Form::sparse:
      check_residual(e, sp, pen, formed);
      return;
  }
}

// What the extrapolation combines besides the coefficients (with x sparse,
// the S sums after the residuals).
Vec &sweep_state(const Engine &e, Subproblem &sp) {
  if (e.form != Form::covariance) return sp.resid;
  return sp.coupled ? sp.S : sp.grad;
}

// dpen plus the quadratic part of F(B~) - F(B), from the coefficients in
// joining order and the states the sweeps keep.
double smooth_change(const Engine &e, const Subproblem &sp, const Vec &coef,
                     const Vec &st, const Vec &coef_x, const Vec &st_x,
                     double dpen) {
  const int q = sp.q, n = e.n;
  switch (e.form) {
    case Form::covariance: {
      double lin = 0.0;
      for (std::size_t s = 0; s < sp.set_var.size(); ++s) {
        const int j = sp.set_var[s];
        for (int k = 0; k < q; ++k) {
          const double d = coef_x[s * q + k] - coef[s * q + k];
          double both;
          if (!sp.coupled) {
            both = st[at(e, j, k)] + st_x[at(e, j, k)];
          } else {
            double mix = 0.0;
            for (int m = 0; m < q; ++m) {
              const double sum = st[at(e, j, m)] + st_x[at(e, j, m)];
              const double term = sum * omega(sp, m, k);
              mix = mix + term;
            }
            const double C = Cjk(e, sp, j, k);
            both = (C + C) - mix;
          }
          const double term = d * both;
          lin = lin + term;
        }
      }
      return dpen - lin / 2.0;
    }
    case Form::residual: {
      Vec diff(st.size()), sum(st.size());
      for (std::size_t i = 0; i < st.size(); ++i) {
        diff[i] = st_x[i] - st[i];
        sum[i] = st_x[i] + st[i];
      }
      double quad = 0.0;
      if (!sp.coupled) {
        quad = dot16(diff.data(), sum.data(), n);
      } else {
        for (int k = 0; k < q; ++k) {
          for (int m = 0; m < q; ++m) {
            const double d = dot16(diff.data() + static_cast<std::size_t>(m) * n,
                                   sum.data() + static_cast<std::size_t>(k) * n, n);
            const double term = omega(sp, m, k) * d;
            quad = quad + term;
          }
        }
      }
      return dpen + quad / (2.0 * static_cast<double>(n));
    }
    case Form::sparse: {
      // rho is the residual up to a shift, which with an intercept takes
      // ((S~_m - S_m)(S~_k + S_k)) / n off the weighted products.
      const double dn = n;
      const std::size_t nq = static_cast<std::size_t>(n) * q;
      double quad = 0.0;
      for (int k = 0; k < q; ++k) {
        for (int m = 0; m < q; ++m) {
          const std::size_t cm = static_cast<std::size_t>(m) * n;
          const std::size_t ck = static_cast<std::size_t>(k) * n;
          double d = 0.0;
          for (int i = 0; i < n; ++i) {
            const double diff = st_x[cm + i] - st[cm + i];
            const double both = st_x[ck + i] + st[ck + i];
            const double t = diff * both;
            const double term = obs_weight(e, i) * t;
            d = d + term;
          }
          if (e.g->intercept) {
            const double sd = st_x[nq + m] - st[nq + m];
            const double ss = st_x[nq + k] + st[nq + k];
            const double t = sd * ss;
            d = d - t / dn;
          }
          const double term = omega(sp, m, k) * d;
          quad = quad + term;
        }
      }
      return dpen + quad / (2.0 * dn);
    }
  }
  return 0.0;
}

// The work a sweep's visit of row j counts, the exact fit's gate being
// weighed in it: before its steps, and for each column it changed.
double visit_work(const Engine &e, const Subproblem &sp, int j) {
  switch (e.form) {
    case Form::covariance:
      return static_cast<double>(sp.q) * sp.q + sp.q;
    case Form::residual:
      return static_cast<double>(e.n) * sp.q;
    case Form::sparse:
      return static_cast<double>(sp.q) * stored(e, j);
  }
  return 0.0;
}
double change_work(const Engine &e, int j) {
  switch (e.form) {
    case Form::covariance:
      return e.p;
    case Form::residual:
      return e.n;
    case Form::sparse:
      return stored(e, j) + 1.0;
  }
  return 0.0;
}

// P_jl as the exact fit on the support reads it.
double support_p(const Engine &e, int j, int l) {
  switch (e.form) {
    case Form::covariance:
      return Pjl(e, j, l);
    case Form::residual: {
      const double d = dot4(e.x[j].data(), e.x[l].data(), e.n);
      return d / static_cast<double>(e.n);
    }
    case Form::sparse:
      return sparse_cross(e, j, l);
  }
  return 0.0;
}

// ---- sweeps ----------------------------------------------------------------

// One pass over row j's columns; returns its largest (t delta) delta.
double row_pass(const Engine &e, Subproblem &sp, int j, double *h,
                const Penalty &pen) {
  const double d = Pjl(e, j, j);
  double largest = 0.0;
  for (int k = 0; k < sp.q; ++k) {
    const double w = weight(e, sp, j, k);
    if (std::isinf(w)) continue;
    const double t = sp.coupled ? d * omega(sp, k, k) : d;
    const double old = B(sp, j, k);
    const double pull = t * old;
    const double z = h[k] + pull;
    const double shrink = pen.l1 * w;
    const double v = std::fabs(z) - shrink;
    double next = 0.0;
    if (v > 0.0) {
      const double rw = pen.ridge * w;
      const double den = t + rw;
      next = (z < 0.0 ? -v : v) / den;
    }
    if (next < lower(e, sp, j, k)) next = lower(e, sp, j, k);
    if (next > upper(e, sp, j, k)) next = upper(e, sp, j, k);
    if (next == old) continue;
    const double delta = next - old;
    B(sp, j, k) = next;
    const double td = t * delta;
    const double change = td * delta;
    if (change > largest) largest = change;
    const double push = d * delta;
    if (!sp.coupled) {
      h[0] = h[0] - push;
      continue;
    }
    for (int m = 0; m < sp.q; ++m) {
      const double term = push * omega(sp, m, k);
      h[m] = h[m] - term;
    }
  }
  return largest;
}

// Whether row j holds only penalised coordinates at zero, besides those
// left out.
bool row_at_zero(const Engine &e, const Subproblem &sp, int j) {
  for (int k = 0; k < sp.q; ++k) {
    const double w = weight(e, sp, j, k);
    if (std::isinf(w)) continue;
    if (B(sp, j, k) != 0.0 || !penalised(w)) return false;
  }
  return true;
}

// One sweep, or with zeros one over the rows at zero alone; *work is what it
// counts (visit_work(), change_work()), *changed_any whether a coefficient
// changed.
double sweep(const Engine &e, Subproblem &sp, const Penalty &pen,
             double *work, bool zeros = false, bool *changed_any = nullptr) {
  const int q = sp.q;
  double largest = 0.0;
  *work = 0.0;
  if (changed_any != nullptr) *changed_any = false;
  Vec h(q), before(q), delta(q), f(q);
  for (int j : sweep_order(e, sp)) {
    if (zeros && !row_at_zero(e, sp, j)) continue;
    visit_gradients(e, sp, j, h.data(), f.data());
    *work = *work + visit_work(e, sp, j);
    for (int k = 0; k < q; ++k) before[k] = B(sp, j, k);
    const int passes = sp.coupled ? kRowPasses : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const double moved = row_pass(e, sp, j, h.data(), pen);
      if (moved > largest) largest = moved;
      if (!(moved > sp.eps)) break;
    }
    bool changed = false;
    for (int k = 0; k < q; ++k) {
      if (B(sp, j, k) == before[k]) {
        delta[k] = 0.0;
      } else {
        delta[k] = B(sp, j, k) - before[k];
        changed = true;
      }
    }
    if (!changed) continue;
    if (changed_any != nullptr) *changed_any = true;
    after_visit(e, sp, j, delta.data(), h.data());
    // One response's gradients move once for the row, coupled S or the
    // residuals once for each changed column.
    for (int k = 0; k < q; ++k) {
      if (delta[k] == 0.0) continue;
      *work = *work + change_work(e, j);
      if (e.mode == PathMode::covariance && !sp.coupled) break;
    }
  }
  return largest;
}

// ---- the extrapolation -----------------------------------------------------

// F(B~) - F(B) from the differences: the penalty's part here, the
// quadratic's from the states (smooth_change()).
double objective_change(const Engine &e, const Subproblem &sp, const Vec &coef,
                        const Vec &st, const Vec &coef_x, const Vec &st_x,
                        const Penalty &pen) {
  double dpen = 0.0;
  for (std::size_t s = 0; s < sp.set_var.size(); ++s) {
    const int j = sp.set_var[s];
    for (int k = 0; k < sp.q; ++k) {
      const double w = weight(e, sp, j, k);
      if (!penalised(w)) continue;
      const double b = coef[s * sp.q + k], bx = coef_x[s * sp.q + k];
      const double shrink = pen.l1 * w;
      double dh = shrink * std::fabs(bx) - shrink * std::fabs(b);
      if (pen.ridge > 0.0) {
        const double rw = pen.ridge * w;
        const double qx = ((rw * bx) * bx) / 2.0;
        const double q0 = ((rw * b) * b) / 2.0;
        dh = dh + (qx - q0);
      }
      dpen = dpen + dh;
    }
  }
  return smooth_change(e, sp, coef, st, coef_x, st_x, dpen);
}

// The combination of the last K + 1 snapshots held: the weights c from
// their coefficients' differences (M z = 1 by Cholesky, c = z / sum z),
// then the coefficients (when coef_x is given) and the states; false where
// a pivot or the sum fails.
bool combine(const Subproblem &sp, int K, Vec *coef_x, Vec *state_x) {
  const int first = static_cast<int>(sp.hist_coef.size()) - (K + 1);
  const std::size_t cs = sp.coef.size();
  auto snap = [&](int k) -> const Vec & { return sp.hist_coef[first + k]; };
  std::vector<Vec> U(K + 1);  // U[1..K]
  for (int k = 1; k <= K; ++k) {
    U[k].resize(cs);
    for (std::size_t i = 0; i < cs; ++i) U[k][i] = snap(k)[i] - snap(k - 1)[i];
  }
  std::vector<Vec> M(K, Vec(K)), Lm(K, Vec(K, 0.0));
  for (int a = 0; a < K; ++a)
    for (int b = 0; b < K; ++b)
      M[a][b] = dot16(U[a + 1].data(), U[b + 1].data(), static_cast<int>(cs));
  double top = 0.0;
  for (int k = 0; k < K; ++k)
    if (M[k][k] > top) top = M[k][k];
  const double floor = kSingular * top;
  for (int a = 0; a < K; ++a) {
    for (int b = 0; b <= a; ++b) {
      double s = M[a][b];
      for (int c = 0; c < b; ++c) {
        const double term = Lm[a][c] * Lm[b][c];
        s = s - term;
      }
      if (b < a) {
        Lm[a][b] = s / Lm[b][b];
      } else {
        if (!(s > floor)) return false;
        Lm[a][a] = std::sqrt(s);
      }
    }
  }
  Vec z(K);
  for (int a = 0; a < K; ++a) {
    double s = 1.0;
    for (int c = 0; c < a; ++c) {
      const double term = Lm[a][c] * z[c];
      s = s - term;
    }
    z[a] = s / Lm[a][a];
  }
  for (int a = K - 1; a >= 0; --a) {
    double s = z[a];
    for (int c = a + 1; c < K; ++c) {
      const double term = Lm[c][a] * z[c];
      s = s - term;
    }
    z[a] = s / Lm[a][a];
  }
  double sum = 0.0;
  for (int k = 0; k < K; ++k) sum = sum + z[k];
  if (!std::isfinite(sum) || sum == 0.0) return false;
  const std::size_t ss = sp.hist_state[first].size();
  if (coef_x != nullptr) coef_x->assign(cs, 0.0);
  state_x->assign(ss, 0.0);
  for (int k = 1; k <= K; ++k) {
    const double c = z[k - 1] / sum;
    if (coef_x != nullptr) {
      for (std::size_t i = 0; i < cs; ++i) {
        const double term = snap(k)[i] * c;
        (*coef_x)[i] = (*coef_x)[i] + term;
      }
    }
    const Vec &st = sp.hist_state[first + k];
    for (std::size_t i = 0; i < ss; ++i) {
      const double term = st[i] * c;
      (*state_x)[i] = (*state_x)[i] + term;
    }
  }
  return true;
}

// Records the fit after a sweep; every kAnderson + 1 sweeps, once kAnderson +
// 1 are held, replaces it by their extrapolation where that lowers F.
void extrapolate(const Engine &e, Subproblem &sp, const Penalty &pen) {
  constexpr int K = kAnderson;
  Vec &state = sweep_state(e, sp);
  sp.hist_coef.push_back(sp.coef);
  sp.hist_state.push_back(state);
  if (static_cast<int>(sp.hist_coef.size()) > K + 1) {
    sp.hist_coef.erase(sp.hist_coef.begin());
    sp.hist_state.erase(sp.hist_state.begin());
  }
  ++sp.since;
  if (static_cast<int>(sp.hist_coef.size()) < K + 1 || sp.since <= K) return;
  sp.since = 0;
  Vec coef_x, state_x;
  if (!combine(sp, K, &coef_x, &state_x)) return;
  for (std::size_t s = 0; s < sp.set_var.size(); ++s) {
    for (int k = 0; k < sp.q; ++k) {
      const double b = coef_x[s * sp.q + k];
      if (b < lower(e, sp, sp.set_var[s], k) ||
          b > upper(e, sp, sp.set_var[s], k))
        return;
    }
  }
  if (!(objective_change(e, sp, sp.coef, state, coef_x, state_x, pen) < 0.0))
    return;
  sp.coef = coef_x;
  state = state_x;
  ++e.tally.extrapolated;
  sp.hist_coef.clear();
  sp.hist_state.clear();
}

// ---- the exact fit on the support ------------------------------------------

double support_h(const Engine &e, const Subproblem &sp, int j, int k, int l,
                 int m) {
  const double pjl = support_p(e, j, l);
  if (!sp.coupled) return pjl;
  return pjl * omega(sp, k, m);
}

int factor_pos(const Subproblem &sp, int j, int k) {
  for (std::size_t a = 0; a < sp.fvar.size(); ++a)
    if (sp.fvar[a] == j && sp.fcol[a] == k) return static_cast<int>(a);
  return -1;
}

bool wanted(const Engine &e, const Subproblem &sp, int j, int k) {
  if (std::isinf(weight(e, sp, j, k))) return false;
  return unconstrained(e, sp, j, k) || B(sp, j, k) != 0.0;
}

int carried_pos(const Subproblem &sp, int j, int k) {
  for (std::size_t a = 0; a < sp.cvar.size(); ++a)
    if (sp.cvar[a] == j && sp.ccol[a] == k) return static_cast<int>(a);
  return -1;
}

// L_ab for a row La against the factor's rows b in [from, to).
void fill_row(const Engine &e, const Subproblem &sp, int j, int k, Vec &La,
              int from, int to) {
  for (int b = from; b < to; ++b) {
    const double h = support_h(e, sp, j, k, sp.fvar[b], sp.fcol[b]);
    const double d = dot4(La.data(), sp.L[b].data(), b);
    La[b] = (h - d) / sp.L[b][b];
  }
}

// A new last row, or, when its pivot shows it dependent, a carried one.
void append(const Engine &e, Subproblem &sp, int j, int k) {
  const int a = static_cast<int>(sp.L.size());
  Vec La(a + 1, 0.0);
  fill_row(e, sp, j, k, La, 0, a);
  const double h = support_h(e, sp, j, k, j, k);
  const double s = h - dot4(La.data(), La.data(), a);
  if (!(s > kPivot * h)) {
    ++e.tally.refused;
    La.resize(a);
    sp.cvar.push_back(j);
    sp.ccol.push_back(k);
    sp.carried.push_back(La);
    return;
  }
  La[a] = std::sqrt(s);
  sp.L.push_back(La);
  sp.fvar.push_back(j);
  sp.fcol.push_back(k);
}

// Each carried row brought up to the factor, and made its last row once its
// pivot clears; over again until none joins.
void settle_carried(const Engine &e, Subproblem &sp) {
  for (bool joined = true; joined;) {
    joined = false;
    for (std::size_t i = 0; i < sp.cvar.size(); ++i) {
      const int j = sp.cvar[i], k = sp.ccol[i];
      Vec &La = sp.carried[i];
      const int from = static_cast<int>(La.size());
      const int m = static_cast<int>(sp.L.size());
      La.resize(m, 0.0);
      fill_row(e, sp, j, k, La, from, m);
      const double h = support_h(e, sp, j, k, j, k);
      const double s = h - dot4(La.data(), La.data(), m);
      if (!(s > kPivot * h)) continue;
      ++e.tally.promoted;
      Vec row = La;
      row.push_back(std::sqrt(s));
      sp.L.push_back(row);
      sp.fvar.push_back(j);
      sp.fcol.push_back(k);
      sp.cvar.erase(sp.cvar.begin() + i);
      sp.ccol.erase(sp.ccol.begin() + i);
      sp.carried.erase(sp.carried.begin() + i);
      joined = true;
      --i;
    }
  }
}

// Takes position i out of the factor: its column below the diagonal folded
// into the rows below, and into the carried rows, by the rank-one update,
// column by column.
void remove_at(const Engine &e, Subproblem &sp, int i) {
  ++e.tally.removals;
  const int m = static_cast<int>(sp.L.size());
  const int nc = static_cast<int>(sp.carried.size());
  Vec v(m, 0.0), cv(nc, 0.0);
  for (int j = i + 1; j < m; ++j) v[j] = sp.L[j][i];
  for (int t = 0; t < nc; ++t) cv[t] = sp.carried[t][i];
  for (int k = i + 1; k < m; ++k) {
    const double lkk = sp.L[k][k];
    const double r = std::sqrt(lkk * lkk + v[k] * v[k]);
    const double c = r / lkk;
    const double d = lkk / r;
    const double s = v[k] / lkk;
    sp.L[k][k] = r;
    for (int j = k + 1; j < m; ++j) {
      sp.L[j][k] = (sp.L[j][k] + s * v[j]) * d;
      v[j] = c * v[j] - s * sp.L[j][k];
    }
    for (int t = 0; t < nc; ++t) {
      Vec &Lt = sp.carried[t];
      Lt[k] = (Lt[k] + s * cv[t]) * d;
      cv[t] = c * cv[t] - s * Lt[k];
    }
  }
  sp.L.erase(sp.L.begin() + i);
  for (int a = i; a < m - 1; ++a) sp.L[a].erase(sp.L[a].begin() + i);
  for (Vec &Lt : sp.carried) Lt.erase(Lt.begin() + i);
  sp.fvar.erase(sp.fvar.begin() + i);
  sp.fcol.erase(sp.fcol.begin() + i);
}

void drop_unwanted(const Engine &e, Subproblem &sp) {
  for (int i = static_cast<int>(sp.cvar.size()) - 1; i >= 0; --i) {
    const int j = sp.cvar[i], k = sp.ccol[i];
    if (in_set(sp, j) && wanted(e, sp, j, k)) continue;
    sp.cvar.erase(sp.cvar.begin() + i);
    sp.ccol.erase(sp.ccol.begin() + i);
    sp.carried.erase(sp.carried.begin() + i);
  }
  for (int i = static_cast<int>(sp.fvar.size()) - 1; i >= 0; --i) {
    const int j = sp.fvar[i], k = sp.fcol[i];
    if (!in_set(sp, j) || !wanted(e, sp, j, k)) remove_at(e, sp, i);
  }
  settle_carried(e, sp);
}

double support_cost(const Engine &e, const Subproblem &sp, int *size) {
  double want = 0.0, joins = 0.0;
  for (int j : sweep_order(e, sp)) {
    for (int k = 0; k < sp.q; ++k) {
      if (!wanted(e, sp, j, k)) continue;
      want = want + 1.0;
      if (factor_pos(sp, j, k) < 0 && carried_pos(sp, j, k) < 0)
        joins = joins + 1.0;
    }
  }
  *size = static_cast<int>(want);
  const double held = static_cast<double>(sp.fvar.size() + sp.cvar.size());
  const double leaves = held - (want - joins);
  // A curvature entry's cost: 1, n, or twice the mean stored per column (at
  // least 1) with x sparse.
  double per = 1.0;
  if (e.form == Form::residual) per = static_cast<double>(e.n);
  if (e.form == Form::sparse) {
    const double all = static_cast<double>(e.sx->colptr[e.p]) / e.p;
    per = 2.0 * (all > 1.0 ? all : 1.0);
  }
  return (joins * want * (want / 2.0 + per) + leaves * want * want) +
         2.0 * want * want;
}

// False when the fit is not the exact one (none made, or a bound stopped it).
bool support_fit(const Engine &e, Subproblem &sp, const Penalty &pen) {
  const int q = sp.q;
  const std::vector<int> rows = sweep_order(e, sp);
  int want = 0;
  for (int j : rows)
    for (int k = 0; k < q; ++k) want += wanted(e, sp, j, k) ? 1 : 0;
  if (want == 0 || want > kNewtonMax) return false;
  if (e.boxed) {
    for (int j : rows) {
      for (int k = 0; k < q; ++k) {
        const double b = B(sp, j, k);
        if (b != 0.0 && (b == lower(e, sp, j, k) || b == upper(e, sp, j, k)))
          return false;
      }
    }
  }
  drop_unwanted(e, sp);
  for (int j : rows) {
    for (int k = 0; k < q; ++k) {
      if (!wanted(e, sp, j, k) || factor_pos(sp, j, k) >= 0 ||
          carried_pos(sp, j, k) >= 0)
        continue;
      append(e, sp, j, k);
    }
  }
  settle_carried(e, sp);
  for (int steps = 0;; ++steps) {
    if (steps == kMaxSteps) {
      reset_history(sp);
      return false;
    }
    const int m = static_cast<int>(sp.fvar.size());
    if (m == 0) break;
    Vec x(m);
    for (int a = 0; a < m; ++a) {
      const int j = sp.fvar[a], k = sp.fcol[a];
      const double C = Cjk(e, sp, j, k);
      if (unconstrained(e, sp, j, k)) {
        x[a] = C;
      } else {
        const double shrink = pen.l1 * weight(e, sp, j, k);
        x[a] = B(sp, j, k) > 0.0 ? C - shrink : C + shrink;
      }
    }
    for (int a = 0; a < m; ++a) {
      const double d = dot16(sp.L[a].data(), x.data(), a);
      x[a] = (x[a] - d) / sp.L[a][a];
    }
    // The carried coefficients held: their part of the right side out.
    for (std::size_t t = 0; t < sp.cvar.size(); ++t) {
      const double b = B(sp, sp.cvar[t], sp.ccol[t]);
      if (b == 0.0) continue;
      for (int a = 0; a < m; ++a) x[a] = x[a] - sp.carried[t][a] * b;
    }
    for (int c = m - 1; c >= 0; --c) {
      x[c] = x[c] / sp.L[c][c];
      for (int a = 0; a < c; ++a) x[a] = x[a] - sp.L[c][a] * x[c];
    }
    double step = 1.0, held_at = 0.0;
    int first = -1;
    for (int a = 0; a < m; ++a) {
      const int j = sp.fvar[a], k = sp.fcol[a];
      if (unconstrained(e, sp, j, k)) continue;
      const double b = B(sp, j, k);
      if (e.boxed) {
        const double lo = lower(e, sp, j, k), hi = upper(e, sp, j, k);
        const double edge = x[a] > hi ? hi : (x[a] < lo ? lo : 0.0);
        if (edge != 0.0) {
          const double t = (edge - b) / (x[a] - b);
          if (t < step) {
            step = t;
            first = a;
            held_at = edge;
          }
        }
      }
      if (b > 0.0 ? x[a] > 0.0 : x[a] < 0.0) continue;
      const double t = b / (b - x[a]);
      if (t < step) {
        step = t;
        first = a;
        held_at = 0.0;
      }
    }
    if (first < 0) {
      for (int a = 0; a < m; ++a) B(sp, sp.fvar[a], sp.fcol[a]) = x[a];
      break;
    }
    for (int a = 0; a < m; ++a) {
      double &b = B(sp, sp.fvar[a], sp.fcol[a]);
      b = a == first ? held_at : b + step * (x[a] - b);
    }
    if (held_at != 0.0) {
      ++e.tally.bound_stops;
      reset_history(sp);
      return false;
    }
    ++e.tally.sign_stops;
    drop_unwanted(e, sp);
  }
  ++e.tally.exact_fits;
  reset_history(sp);
  return true;
}

// ---- the certificate -------------------------------------------------------

double free_h(const Engine &e, const Subproblem &sp, int a, int b) {
  const double pjl = Pjl(e, sp.free_var[a], sp.free_var[b]);
  if (!sp.coupled) return pjl;
  return pjl * omega(sp, sp.free_col[b], sp.free_col[a]);
}

void factor_free(const Engine &e, Subproblem &sp) {
  const int f = static_cast<int>(sp.free_var.size());
  sp.chol.assign(f, Vec());
  sp.dependent.assign(f, 0);
  for (int a = 0; a < f; ++a) {
    sp.chol[a].assign(a + 1, 0.0);
    for (int b = 0; b <= a; ++b) {
      double s = free_h(e, sp, a, b);
      for (int c = 0; c < b; ++c) {
        if (sp.dependent[c]) continue;
        const double term = sp.chol[a][c] * sp.chol[b][c];
        s = s - term;
      }
      if (b < a) {
        sp.chol[a][b] = sp.dependent[b] ? 0.0 : s / sp.chol[b][b];
      } else if (!(s > kDependent * free_h(e, sp, a, a))) {
        sp.dependent[a] = 1;
        ++e.tally.dependent;
        sp.chol[a][a] = 0.0;
      } else {
        sp.chol[a][a] = std::sqrt(s);
      }
    }
  }
}

// L L' x = rhs in place, the dependent coordinates left at zero.
void substitute(const Subproblem &sp, Vec &x) {
  const int f = static_cast<int>(x.size());
  for (int a = 0; a < f; ++a) {
    if (sp.dependent[a]) {
      x[a] = 0.0;
      continue;
    }
    double s = x[a];
    for (int c = 0; c < a; ++c) {
      if (sp.dependent[c]) continue;
      const double term = sp.chol[a][c] * x[c];
      s = s - term;
    }
    x[a] = s / sp.chol[a][a];
  }
  for (int a = f - 1; a >= 0; --a) {
    if (sp.dependent[a]) continue;
    double s = x[a];
    for (int c = a + 1; c < f; ++c) {
      if (sp.dependent[c]) continue;
      const double term = sp.chol[c][a] * x[c];
      s = s - term;
    }
    x[a] = s / sp.chol[a][a];
  }
}

void fit_free(const Engine &e, Subproblem &sp) {
  const int f = static_cast<int>(sp.free_var.size());
  if (f == 0) return;
  Vec x(f);
  for (int a = 0; a < f; ++a) x[a] = Cjk(e, sp, sp.free_var[a], sp.free_col[a]);
  substitute(sp, x);
  for (int a = 0; a < f; ++a) B(sp, sp.free_var[a], sp.free_col[a]) = x[a];
}

// A coordinate's |g| for the dual point, and the bound it points at.
void dual_share(const Engine &e, const Subproblem &sp, int j, int k,
                bool corrected, double *v, double *side) {
  const std::size_t c = at(e, j, k);
  const double corr = corrected ? sp.corr[c] : 0.0;
  if (e.mode != PathMode::residual || sp.fresh[j]) {
    const double gv = corrected ? sp.grad[c] - corr : sp.grad[c];
    *v = std::fabs(gv);
    *side = gv > 0.0 ? upper(e, sp, j, k) : -lower(e, sp, j, k);
  } else {
    *v = corrected ? sp.bound[c] + std::fabs(corr) : sp.bound[c];
    const double hi = upper(e, sp, j, k), lo = -lower(e, sp, j, k);
    *side = hi > lo ? hi : lo;
  }
  if (!e.boxed) *side = HUGE_VAL;
}

// The gap at the second dual point rho: ||r - s rho||^2 / (2n) + (pen -
// s Bx), Bx the sum over the working set (sweep order, B != 0) of B g~, s
// the least of (r'rho + n Bx) / rho'rho and the scale that keeps every
// penalised coordinate within its shrinkage (|g~| where formed, else (bound +
// c_j dist) (1 + 2^-26)), and 0.0 unless positive; with x sparse the sums are
// weighted, and with an intercept S's parts come off: r'rho - S_r S_rho /
// n, rho'rho - S_rho S_rho / n, ||.||^2 - (S_r - s S_rho)^2 / n.
double dual_gap(const Engine &e, const Subproblem &sp, const Penalty &pen,
                double pen_sum) {
  const int n = e.n;
  const double dn = n;
  const bool sparse = e.form == Form::sparse;
  const bool shifted = sparse && e.g->intercept;
  const Vec &r = sp.resid, &rho = sp.dual;
  double Bx = 0.0;
  for (int j : sweep_order(e, sp)) {
    const double b = B(sp, j, 0);
    if (b != 0.0) Bx = Bx + b * sp.gdual[j];
  }
  double xs = HUGE_VAL;
  for (int j = 0; j < e.p; ++j) {
    const double w = weight(e, sp, j, 0);
    if (!e.kept[j] || !penalised(w)) continue;
    const double v = sp.fresh[j]
                         ? std::fabs(sp.gdual[j])
                         : (sp.bound[j] + e.scale[j] * sp.dual_dist) * kInflate;
    if (v > 0.0 && (pen.l1 * w) / v < xs) xs = (pen.l1 * w) / v;
  }
  double rp = 0.0, pp = 0.0;
  for (int i = 0; i < n; ++i) {
    const double wi = sparse ? obs_weight(e, i) : 1.0;
    const double a = r[i] * rho[i], b = rho[i] * rho[i];
    rp = rp + (sparse && e.g->obs ? wi * a : a);
    pp = pp + (sparse && e.g->obs ? wi * b : b);
  }
  if (shifted) {
    rp = rp - (r[n] * rho[n]) / dn;
    pp = pp - (rho[n] * rho[n]) / dn;
  }
  if (!(pp > 0.0)) return HUGE_VAL;
  double s = (rp + dn * Bx) / pp;
  if (s > xs) s = xs;
  if (!(s > 0.0)) s = 0.0;
  double d2 = 0.0;
  for (int i = 0; i < n; ++i) {
    const double d = r[i] - s * rho[i];
    const double dd = d * d;
    d2 = d2 + (sparse && e.g->obs ? obs_weight(e, i) * dd : dd);
  }
  if (shifted) {
    const double dS = r[n] - s * rho[n];
    d2 = d2 - (dS * dS) / dn;
  }
  return d2 / (2.0 * dn) + (pen_sum - s * Bx);
}

double certificate(const Engine &e, Subproblem &sp, const Penalty &pen) {
  const int p = e.p, q = sp.q;
  const int nfree = static_cast<int>(sp.free_var.size());
  const bool corrected = nfree > 0;
  double refit = 0.0;
  if (corrected) {
    sp.refit.assign(nfree, 0.0);
    for (int a = 0; a < nfree; ++a)
      sp.refit[a] = sp.grad[at(e, sp.free_var[a], sp.free_col[a])];
    substitute(sp, sp.refit);
    double s = 0.0;
    for (int a = 0; a < nfree; ++a) {
      const double term =
          sp.grad[at(e, sp.free_var[a], sp.free_col[a])] * sp.refit[a];
      s = s + term;
    }
    refit = s / 2.0;
    sp.corr.assign(static_cast<std::size_t>(p) * q, 0.0);
    for (int a = 0; a < nfree; ++a) {
      if (sp.refit[a] == 0.0) continue;
      const int l = sp.free_var[a], m = sp.free_col[a];
      for (int k = 0; k < q; ++k) {
        const double w =
            sp.coupled ? sp.refit[a] * omega(sp, m, k) : sp.refit[a];
        for (int j = 0; j < p; ++j) {
          const double term = Pjl(e, j, l) * w;
          sp.corr[at(e, j, k)] = sp.corr[at(e, j, k)] + term;
        }
      }
    }
  }

  double pen_sum = 0.0, BC = 0.0, Bg = 0.0, E = 0.0;
  for (int j : sweep_order(e, sp)) {
    for (int k = 0; k < q; ++k) {
      const std::size_t c = at(e, j, k);
      const double b = B(sp, j, k);
      const double w = weight(e, sp, j, k);
      const int a = sp.free_at[c];
      const double bp = a >= 0 ? b + sp.refit[a] : b;
      const double C = Cjk(e, sp, j, k);
      const double g = sp.grad[c];
      if (b != 0.0) {
        E = E + b * (C + g);
        if (penalised(w)) {
          pen_sum = pen_sum + (pen.l1 * w) * std::fabs(b);
          if (pen.ridge > 0.0) pen_sum = pen_sum + (((pen.ridge * w) * b) * b) / 2.0;
        }
      }
      if (bp != 0.0) {
        const double gp = corrected ? g - sp.corr[c] : g;
        BC = BC + bp * C;
        Bg = Bg + bp * gp;
      }
    }
  }
  sp.explained = E;
  const double b = sp.D0 - BC;

  double x = HUGE_VAL, conj = 0.0;
  for (int j = 0; j < p; ++j) {
    if (!e.kept[j]) continue;
    for (int k = 0; k < q; ++k) {
      const double w = weight(e, sp, j, k);
      if (std::isinf(w)) continue;
      if (!penalised(w) && (!e.boxed || unconstrained(e, sp, j, k))) continue;
      double v, side;
      dual_share(e, sp, j, k, corrected, &v, &side);
      const double shrink = pen.l1 * w;
      if (e.alpha == 1.0) {
        if (v > 0.0 && std::isinf(side) && shrink / v < x) x = shrink / v;
      } else if (v > shrink) {
        const double d = v - shrink;
        const double rw = pen.ridge * w;
        if (!(d / rw > side)) {
          conj = conj + (d * d) / (2.0 * rw);
        } else {
          conj = conj + (d * side - ((rw * side) * side) / 2.0);
        }
      }
    }
  }
  // x's cap by the quadratic's own best scale, and its floor at 0.
  auto capped = [&](double s) {
    const double a = b - Bg;
    if (a > 0.0) {
      if (b / a < s) s = b / a;
    } else if (s > 1.0) {
      s = 1.0;
    }
    return s > 0.0 ? s : 0.0;
  };
  // With bounds, the gap at the capped scale and at min(x, 1), the smaller.
  double box = 0.0, box1 = 0.0;
  double x1 = x < 1.0 ? x : 1.0;
  x1 = x1 > 0.0 ? x1 : 0.0;
  if (e.boxed && e.alpha == 1.0) {
    const double xs = capped(x);
    for (int j = 0; j < p; ++j) {
      if (!e.kept[j]) continue;
      for (int k = 0; k < q; ++k) {
        const double w = weight(e, sp, j, k);
        if (std::isinf(w) || unconstrained(e, sp, j, k)) continue;
        double v, side;
        dual_share(e, sp, j, k, corrected, &v, &side);
        if (std::isinf(side)) continue;
        const double shrink = pen.l1 * w;
        if (xs * v > shrink) box = box + (xs * v - shrink) * side;
        if (x1 * v > shrink) box1 = box1 + (x1 * v - shrink) * side;
      }
    }
  }
  auto lasso_gap = [&](double s) {
    const double c1 = (1.0 + s * s) / 2.0;
    const double c2 = ((1.0 - s) * (1.0 - s)) / 2.0;
    return (pen_sum - c1 * Bg) + c2 * b;
  };
  double gap;
  if (e.alpha == 1.0) {
    x = capped(x);
    gap = lasso_gap(x);
    if (e.boxed) {
      const double gs = gap + box;
      const double g1 = lasso_gap(x1) + box1;
      gap = g1 < gs ? g1 : gs;
    }
  } else {
    gap = (pen_sum - Bg) + conj;
  }
  gap = gap + refit;
  if (sp.has_dual) {
    const double other = dual_gap(e, sp, pen, pen_sum);
    if (other < gap) {
      gap = other;
      ++e.tally.dual_won;
    }
  }
  return gap > 0.0 ? gap : 0.0;
}

// ---- the solve at one penalty, and the path
// ----------------------------------

int admit(const Engine &e, Subproblem &sp, double shrink, bool strict) {
  std::vector<int> list;
  for (int j = 0; j < e.p; ++j) {
    if (!e.kept[j] || in_set(sp, j) || !sp.fresh[j]) continue;
    for (int k = 0; k < sp.q; ++k) {
      const double w = weight(e, sp, j, k);
      if (!penalised(w)) continue;
      if (moves_off_zero(sp.grad[at(e, j, k)], shrink * w, lower(e, sp, j, k),
                         upper(e, sp, j, k), strict)) {
        list.push_back(j);
        break;
      }
    }
  }
  for (int j : list) join(sp, j);
  return static_cast<int>(list.size());
}

bool violated(const Engine &e, const Subproblem &sp, const Penalty &pen) {
  for (int j : sweep_order(e, sp)) {
    for (int k = 0; k < sp.q; ++k) {
      if (B(sp, j, k) != 0.0) continue;
      const double w = weight(e, sp, j, k);
      if (std::isinf(w) || unconstrained(e, sp, j, k)) continue;
      if (moves_off_zero(sp.grad[at(e, j, k)], pen.l1 * w, lower(e, sp, j, k),
                         upper(e, sp, j, k), true))
        return true;
    }
  }
  return false;
}

bool fit_due(const Engine &e, const Subproblem &sp, bool exact_tried,
             double last_sweep) {
  if (e.alpha != 1.0 || exact_tried || sp.passes >= sp.limit - 1) return false;
  int size = 0;
  const double cost = support_cost(e, sp, &size);
  if (size == 0 || size > kNewtonMax) return false;
  const double gate = cost > kCheapFit * last_sweep ? 1.0 : kSupportGate;
  return sp.swept >= gate * cost;
}

// Moves each coefficient of the positions at the penalty before the last,
// non-zero with one sign at both, along the line through the two fits;
// whether any moved.
bool predict(const Engine &e, Subproblem &sp, double lambda,
             double lambda_prev) {
  if (!(sp.older_lambda > lambda_prev)) return false;
  const double t = (lambda_prev - lambda) / (sp.older_lambda - lambda_prev);
  const int q = sp.q;
  bool moved = false;
  Vec delta(q);
  for (int s = 0; s < sp.older_size; ++s) {
    const int j = sp.set_var[s];
    bool row = false;
    for (int k = 0; k < q; ++k) {
      delta[k] = 0.0;
      const double b1 = sp.coef[s * q + k], b0 = sp.older[s * q + k];
      if (b1 == 0.0 || b0 == 0.0 || (b1 > 0.0) != (b0 > 0.0)) continue;
      double b = b1 + t * (b1 - b0);
      if ((b > 0.0) != (b1 > 0.0)) b = 0.0;
      if (b < lower(e, sp, j, k)) b = lower(e, sp, j, k);
      if (b > upper(e, sp, j, k)) b = upper(e, sp, j, k);
      if (b == b1) continue;
      delta[k] = b - b1;
      sp.coef[s * q + k] = b;
      row = true;
    }
    if (!row) continue;
    moved = true;
    // In residual mode the residuals are formed afresh after it.
    if (e.mode == PathMode::covariance)
      after_visit(e, sp, j, delta.data(), nullptr);
  }
  return moved;
}

long long solve_subproblem(const Engine &e, Subproblem &sp, const Penalty &pen,
                           double lambda_prev) {
  const double target = e.st->thresh * sp.N;
  const long long before = sp.passes;
  // This penalty's passes end at its own bound or at the path's.
  sp.limit = e.st->maxit - before < e.st->penalty_maxit
                 ? e.st->maxit
                 : before + e.st->penalty_maxit;
  const Vec recent = sp.coef;
  const int keep = static_cast<int>(sp.set_var.size());
  const bool moved = predict(e, sp, pen.lambda, lambda_prev);
  if (moved) reset_history(sp);
  if (e.mode == PathMode::residual) {
    int kept = 0;
    for (int j = 0; j < e.p; ++j) kept += e.kept[j] ? 1 : 0;
    // A check before the strong rule where the working set holds half the
    // variables; else the residuals formed afresh.
    if (moved && sp.limit - sp.passes >= 2 && kCheckShare * keep >= kept) {
      check_gradients(e, sp, pen);
      ++sp.passes;
    } else {
      reform_residual(e, sp);
    }
  }
  admit(e, sp, e.alpha * (2.0 * pen.lambda - lambda_prev), false);
  const double loose = kEpsLoosen * sp.eps;
  const double start_eps = loose < target ? loose : target;
  sp.eps = start_eps;
  double eps = target;  // the sweeps' own, sp.eps the row passes'
  double last_sweep = 0.0;
  bool exact_tried = false;
  double best = HUGE_VAL;  // the lowest certificate at this penalty
  long long best_at = sp.passes;
  int restarts = 0;
  bool refit = false;  // the exact fit again, with no sweep before it
  for (;;) {
    int swept = 0;
    double change = -1.0;  // the last sweep's, none run
    // The sweeps leave room for the check that ends the penalty.
    while (!refit && !sp.set_var.empty() && sp.passes < sp.limit - 1) {
      change = sweep(e, sp, pen, &last_sweep);
      ++sp.passes;
      sp.swept = sp.swept + last_sweep;
      extrapolate(e, sp, pen);
      if (change <= eps) break;
      if (fit_due(e, sp, exact_tried, last_sweep)) break;
      if (++swept == kSweeps) break;
    }
    bool exact = false;
    const bool tried =
        refit ? sp.passes < sp.limit - 1 : fit_due(e, sp, exact_tried, last_sweep);
    if (tried) {
      exact = support_fit(e, sp, pen);
      ++sp.passes;
      sp.swept = 0.0;
    }
    // The lasso's loose sweeps with no exact fit tried, and a certificate
    // that the fit's spread puts far above its target: a screen of the rows outside
    // the working set instead of a check, then the sweeps tighten unless a
    // row joins.
    if (!tried && e.alpha == 1.0 && e.mode == PathMode::residual &&
        eps > sp.eps && change >= 0.0 && sp.passes < sp.limit - 1) {
      double spread = 0.0;
      for (int j : sweep_order(e, sp)) {
        for (int k = 0; k < sp.q; ++k) {
          const double b = B(sp, j, k);
          if (b == 0.0) continue;
          const double t =
              sp.coupled ? Pjl(e, j, j) * omega(sp, k, k) : Pjl(e, j, j);
          const double term = std::fabs(b) * std::sqrt(t);
          spread = spread + term;
        }
      }
      if (spread * std::sqrt(change) > kFar * target) {
        ++e.tally.screens;
        form_residual_rows(e, sp, pen, true);
        ++sp.passes;
        if (admit(e, sp, pen.l1, true) == 0) eps = sp.eps;
        continue;
      }
    }
    // After an exact fit that sweeps led to, in residual mode: the
    // residuals afresh, and the rows at zero swept; if any moved, the exact
    // fit again at once, else the check on these residuals.
    bool formed = false;
    const bool after_sweeps = !refit;
    refit = false;
    if (after_sweeps && exact && e.mode == PathMode::residual &&
        sp.passes < sp.limit - 1) {
      reform_residual(e, sp);
      bool moved = false;
      double ignored = 0.0;
      sweep(e, sp, pen, &ignored, true, &moved);
      if (moved) {
        ++e.tally.zeros_moved;
        ++sp.passes;
        refit = true;
        continue;
      }
      formed = true;
    }
    check_gradients(e, sp, pen, formed);
    ++sp.passes;
    sp.gap = certificate(e, sp, pen);
    if (sp.gap <= target) {
      sp.converged = true;
      break;
    }
    if (sp.passes >= sp.limit) {
      ++e.tally.maxit_reached;
      sp.converged = false;
      break;
    }
    if (sp.gap < best) {
      best = sp.gap;
      best_at = sp.passes;
      restarts = 0;
    } else if (sp.passes - best_at >= kStall) {
      // No lower certificate for kStall passes: start the sweeps again
      // from this check's residuals, or give up after kRestarts.
      if (restarts == kRestarts) {
        ++e.tally.given_up;
        sp.converged = false;
        break;
      }
      ++e.tally.restarts;
      ++restarts;
      best_at = sp.passes;
      sp.eps = start_eps;
      eps = target;
      reset_history(sp);
      exact_tried = false;
      continue;
    }
    const int joined = admit(e, sp, pen.l1, true);
    exact_tried = exact && joined == 0 && !violated(e, sp, pen);
    if (joined > 0) continue;
    if (eps > sp.eps) {
      eps = sp.eps;
      continue;
    }
    const double want = 0.5 * target / sp.gap;
    double f = want * want;
    if (!(f >= 1e-4)) f = 1e-4;
    if (f > 0.25) f = 0.25;
    eps = eps * f;
    sp.eps = eps;
  }
  sp.older = recent;
  sp.older_size = keep;
  sp.older_lambda = lambda_prev;
  return sp.passes - before;
}

bool clears(const Engine &e, double lambda) {
  const double l1 = lambda * e.alpha;
  for (const Subproblem &sp : e.subproblems)
    for (int k = 0; k < sp.q; ++k)
      for (int j = 0; j < e.p; ++j) {
        const double w = weight(e, sp, j, k);
        if (!e.kept[j] || !penalised(w)) continue;
        if (moves_off_zero(sp.grad[at(e, j, k)], l1 * w, lower(e, sp, j, k),
                           upper(e, sp, j, k), true))
          return false;
      }
  return true;
}

double lambda_max(const Engine &e) {
  double top = 0.0;
  for (const Subproblem &sp : e.subproblems)
    for (int k = 0; k < sp.q; ++k)
      for (int j = 0; j < e.p; ++j) {
        const double w = weight(e, sp, j, k);
        if (!e.kept[j] || !penalised(w)) continue;
        const double g = sp.grad[at(e, j, k)];
        const double up = upper(e, sp, j, k) > 0.0 && g > 0.0 ? g : 0.0;
        const double down = lower(e, sp, j, k) < 0.0 && g < 0.0 ? -g : 0.0;
        const double r = ((up > down ? up : down) / w) / e.alpha;
        if (r > top) top = r;
      }
  while (top > 0.0 && clears(e, std::nextafter(top, 0.0)))
    top = std::nextafter(top, 0.0);
  while (!clears(e, top)) top = std::nextafter(top, HUGE_VAL);
  return top;
}

void make_subproblems(Engine &e) {
  const kelvora::Gram *g = e.g;
  const bool coupled = e.pr->omega != nullptr;
  const int subproblems = coupled ? 1 : e.q;
  const std::size_t p = e.p, n = e.n;
  for (int v = 0; v < subproblems; ++v) {
    Subproblem sp;
    sp.coupled = coupled;
    sp.k0 = coupled ? 0 : v;
    sp.q = coupled ? e.q : 1;
    if (coupled) {
      sp.omega.assign(e.pr->omega,
                      e.pr->omega + static_cast<std::size_t>(e.q) * e.q);
      sp.D0 = g->null_dev;
    } else {
      sp.omega.assign(1, 1.0);
      sp.D0 = g->H[static_cast<std::size_t>(v) * e.q + v] / g->n;
    }
    sp.N = sp.D0 * 0.5;
    sp.eps = e.st->thresh * sp.N;
    const std::size_t pq = p * sp.q;
    sp.set_pos.assign(p, -1);
    sp.grad.assign(pq, 0.0);
    sp.fresh.assign(p, 0);
    if (coupled && e.mode == PathMode::covariance) sp.S.assign(pq, 0.0);
    if (e.mode == PathMode::residual) {
      const std::size_t sums = e.form == Form::sparse ? sp.q : 0;
      sp.resid.assign(n * sp.q + sums, 0.0);
      sp.resid_then.assign(n * sp.q + sums, 0.0);
      sp.travel.assign(sp.q, 0.0);
      sp.gref.assign(pq, HUGE_VAL);
      sp.tref.assign(pq, 0.0);
      sp.bound.assign(pq, 0.0);
    }
    sp.free_at.assign(pq, -1);
    for (int j = 0; j < e.p; ++j) {
      if (!e.kept[j]) continue;
      for (int k = 0; k < sp.q; ++k) {
        if (!unconstrained(e, sp, j, k)) continue;
        sp.free_at[at(e, j, k)] = static_cast<int>(sp.free_var.size());
        sp.free_var.push_back(j);
        sp.free_col.push_back(k);
      }
    }
    e.subproblems.push_back(sp);
  }
}

void start_subproblems(Engine &e) {
  for (Subproblem &sp : e.subproblems) {
    for (int j = 0; j < e.p; ++j) {
      if (!e.kept[j]) continue;
      for (int k = 0; k < sp.q; ++k) {
        if (weight(e, sp, j, k) == 0.0) {
          join(sp, j);
          break;
        }
      }
    }
    if (e.pr->start == nullptr) {
      fit_free(e, sp);
      continue;
    }
    for (int j = 0; j < e.p; ++j) {
      if (!e.kept[j]) continue;
      for (int k = 0; k < sp.q; ++k) {
        const double b =
            e.pr->start[j + static_cast<std::size_t>(sp.k0 + k) * e.p];
        if (b == 0.0 || std::isinf(weight(e, sp, j, k))) continue;
        join(sp, j);
        B(sp, j, k) = b;
      }
    }
  }
}

}  // namespace

double dot4(const double *a, const double *b, int n) {
  double s[4] = {};
  for (int i = 0; i < n; ++i) {
    const double term = a[i] * b[i];
    s[i % 4] = s[i % 4] + term;
  }
  return (s[0] + s[1]) + (s[2] + s[3]);
}

// Term i goes to partial sum i % 16: with n = 20, sums 0 to 3 hold two terms each and the rest
// one. This fixes the order of the additions, and with it the last bit.
double dot16(const double *a, const double *b, int n) {
  double s[16] = {};
  for (int i = 0; i < n; ++i) {
    const double term = a[i] * b[i];
    s[i % 16] = s[i % 16] + term;
  }
  return tree(s);
}

double dist16(const double *a, const double *b, int n) {
  double s[16] = {};
  for (int i = 0; i < n; ++i) {
    const double d = a[i] - b[i];
    const double term = d * d;
    s[i % 16] = s[i % 16] + term;
  }
  return tree(s);
}

namespace {

template <class T>
bool same_bits(const T &a, const T &b) {
  // Compares bytes and not values, so 0.0 and -0.0 differ while two NaNs of the same bits agree.
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

std::string bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  char buf[64];
  // Seventeen digits identify a finite double, and the hexadecimal form also tells NaNs apart.
  std::snprintf(buf, sizeof buf, "%.17g (0x%016llx)", v,
                static_cast<unsigned long long>(u));
  return buf;
}

}  // namespace

// Returns the first difference found, or an empty string for none. The lengths are compared before
// the entries, so the loops do not run past the literal's vectors.
std::string difference(const kelvora::EngineResult &r, const PathOutput &w) {
  auto two = [](const std::string &what, double a, double b) {
    return what + ": " + bits(a) + " against the literal's " + bits(b);
  };
  if (r.mode != w.mode) return "mode";
  if (r.fitted != w.fitted)
    return "fitted " + std::to_string(r.fitted) + " against the literal's " +
           std::to_string(w.fitted);
  if (r.pmax_reached != w.pmax_reached) return "pmax_reached";
  if (!same_bits(r.null_objective, w.null_objective))
    return two("null_objective", r.null_objective, w.null_objective);
  for (int i = 0; i < r.fitted; ++i) {
    const std::string at = " at penalty " + std::to_string(i);
    if (!same_bits(r.lambda[i], w.lambda[i]))
      return two("lambda" + at, r.lambda[i], w.lambda[i]);
    if (!same_bits(r.passes[i], w.passes[i]))
      return two("passes" + at, r.passes[i], w.passes[i]);
    if (r.converged[i] != w.converged[i]) return "converged" + at;
    if (!same_bits(r.gap[i], w.gap[i]))
      return two("gap" + at, r.gap[i], w.gap[i]);
    if (!same_bits(r.dev_ratio[i], w.dev_ratio[i]))
      return two("dev_ratio" + at, r.dev_ratio[i], w.dev_ratio[i]);
  }
  // One more than fitted: start[i] and start[i + 1] enclose the entries of penalty i.
  for (int i = 0; i <= r.fitted; ++i)
    if (r.start[i] != w.start[i]) return "start " + std::to_string(i);
  if (r.count != static_cast<long long>(w.index.size())) return "count";
  for (long long c = 0; c < r.count; ++c) {
    const std::string at = "entry " + std::to_string(c);
    if (r.index[c] != w.index[c]) return "index of " + at;
    if (!same_bits(r.value[c], w.value[c]))
      return two("value of " + at + " (index " + std::to_string(r.index[c]) + ")",
                 r.value[c], w.value[c]);
  }
  return "";
}

PathOutput run_literal(const EngineProblem &problem,
                       const EngineSettings &settings) {
  PathOutput out;
  Engine e;
  e.pr = &problem;
  e.st = &settings;
  e.g = problem.gram;
  e.n = e.g->n;
  e.p = e.g->p;
  e.q = e.g->q;
  e.alpha = problem.alpha;
  e.one_minus_alpha = 1.0 - problem.alpha;
  e.boxed = problem.lower != nullptr;
  e.sx = e.g->sparse;
  int kept = 0;
  for (int j = 0; j < e.p; ++j) {
    e.kept.push_back(e.g->dropped[j] ? 0 : 1);
    kept += e.kept[j];
  }
  e.P.assign(static_cast<std::size_t>(e.p) * e.p, 0.0);
  if (e.sx == nullptr) {
    kelvora::gram_dense(e.g, e.P.data(), kelvora::Poll());
    e.x.assign(e.p, Vec(e.n));
    for (int j = 0; j < e.p; ++j)
      for (int i = 0; i < e.n; ++i) e.x[j][i] = panel_entry(e.g->xt, e.n, i, j);
    e.y.assign(e.q, Vec(e.n));
    for (int m = 0; m < e.q; ++m)
      for (int i = 0; i < e.n; ++i) e.y[m][i] = panel_entry(e.g->yt, e.n, i, m);
  } else {
    // The entries of the kept rows and columns; the dropped ones' are 0.0,
    // as a dense x~'s are.
    for (int l = 0; l < e.p; ++l)
      for (int j = 0; j < e.p; ++j)
        if (e.kept[j] && e.kept[l]) e.P[at(e, j, l)] = sparse_cross(e, j, l);
  }
  for (int j = 0; j < e.p; ++j) e.scale.push_back(std::sqrt(Pjl(e, j, j) / e.n));
  e.mode = settings.mode;
  if (e.sx != nullptr) e.mode = PathMode::residual;
  if (e.mode == PathMode::automatic)
    e.mode = kept <= e.n && kept <= kCovarianceLimit ? PathMode::covariance
                                                     : PathMode::residual;
  e.form = e.mode == PathMode::covariance ? Form::covariance
           : e.sx != nullptr              ? Form::sparse
                                          : Form::residual;
  make_subproblems(e);

  out.mode = e.mode;
  out.start.push_back(0);
  for (Subproblem &sp : e.subproblems) factor_free(e, sp);
  start_subproblems(e);
  for (Subproblem &sp : e.subproblems) {
    check_gradients(e, sp, Penalty());
    ++sp.passes;
  }
  for (const Subproblem &sp : e.subproblems)
    out.null_objective = out.null_objective + sp.N;

  const bool generated = settings.lambda == nullptr;
  int count = settings.nlambda;
  Vec lambda(count > 0 ? count : 1);
  if (generated) {
    const double top = lambda_max(e);
    if (!(top > 0.0)) count = 1;
    kelvora::lambda_sequence(top, settings.lambda_min_ratio, count, lambda.data());
  } else {
    for (int i = 0; i < count; ++i) lambda[i] = settings.lambda[i];
  }
  double lambda_prev = lambda[0];
  std::vector<char> ever(e.p, 0);
  for (int i = 0; i < count; ++i) {
    Penalty pen;
    pen.lambda = lambda[i];
    pen.l1 = pen.lambda * e.alpha;
    pen.ridge = pen.lambda * e.one_minus_alpha;
    // With x sparse, rows clear only below the next penalty's strong rule.
    pen.screen = pen.l1;
    if (e.form == Form::sparse) {
      const double next = i + 1 < count ? lambda[i + 1] : pen.lambda;
      const double strong = e.alpha * (2.0 * next - pen.lambda);
      if (strong < pen.l1) pen.screen = strong;
    }
    long long passes = 0;
    bool all = true;
    double gap = 0.0, E = 0.0;
    for (Subproblem &sp : e.subproblems) {
      passes += solve_subproblem(e, sp, pen, lambda_prev);
      if (i == 0) passes += 1;  // the first check
      all = all && sp.converged;
      gap = gap + sp.gap;
      E = E + sp.explained;
    }
    int in_fit = 0, ever_count = 0;
    for (int j = 0; j < e.p; ++j) {
      bool here = false;
      for (const Subproblem &sp : e.subproblems)
        for (int k = 0; k < sp.q; ++k)
          here = here || (in_set(sp, j) && B(sp, j, k) != 0.0);
      if (here) {
        ++in_fit;
        ever[j] = 1;
      }
      ever_count += ever[j];
    }
    if (ever_count > settings.pmax) {
      out.pmax_reached = true;
      break;
    }
    for (const Subproblem &sp : e.subproblems) {
      for (int k = 0; k < sp.q; ++k) {
        for (int j : sweep_order(e, sp)) {
          if (B(sp, j, k) == 0.0) continue;
          out.index.push_back(j + (sp.k0 + k) * e.p);
          out.value.push_back(B(sp, j, k));
        }
      }
    }
    out.lambda.push_back(pen.lambda);
    out.gap.push_back(gap);
    out.passes.push_back(static_cast<double>(passes));
    out.converged.push_back(all ? 1 : 0);
    out.dev_ratio.push_back(E / e.g->null_dev);
    out.start.push_back(static_cast<long long>(out.index.size()));
    out.fitted = i + 1;
    lambda_prev = pen.lambda;
    if (in_fit > settings.dfmax) break;
    if (generated && out.fitted >= kMinPenalties) {
      const double dev = out.dev_ratio[i];
      const double grew = dev - out.dev_ratio[i - 1];
      if (grew < kDevChange * dev || dev > kDevMax) break;
    }
  }
  out.tally = e.tally;
  return out;
}

}  // namespace literal
