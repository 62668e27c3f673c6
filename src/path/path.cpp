#include "common/exact_fp.h"

#include "path/engine.h"

#include <cmath>
#include <cstddef>

#include "path/engine_state.h"
#include "common/exp_log.h"

// lambda, so this starts most coefficients at or near their solution.
//
// The path starts from the given coefficients, or from the free ones fitted
// alone (certificate.cpp), and checks each subproblem there at no penalty.  A
// generated sequence starts at lambda_max, the smallest double lambda with
// no |g_jk| beyond (lambda alpha) W_jk for every penalised coordinate of
// every subproblem, found from the largest (|g| / W) / alpha by ulps: down
// while the next double below still clears, then up until one does.  A
// lambda_max of 0 gives one fit, at lambda 0; otherwise lambda_sequence()
// of common/exp_log.h makes the sequence.
//
// The path ends after the first fit with more than dfmax variables in it,
// and before keeping the first whose variables, with those of the fits
// before, number more than pmax.  A generated path also ends after fit i
// (from the fifth on) when dev_ratio_i - dev_ratio_(i-1) < 1e-5 dev_ratio_i
// or dev_ratio_i > 0.999.  Each fit's gap is the sum from 0.0 of the
// subproblems' certificates, and its passes the sum of theirs.
//
// The deviance explained: E = sum from 0.0 over the subproblems of E_u, where
// E_u = sum from 0.0 over the non-zero B_jk of the subproblem, variable
// increasing and then column, of B_jk (C_jk + g_jk), with the g of its last
// check (see certificate.cpp); dev_ratio = E / D0, D0 of path/gram.h.  The fit
// is recorded column by column, variable increasing within a column.

namespace kelvora {

namespace {

// Whether lambda clears every penalised coordinate of every subproblem:
// (lambda alpha) W >= |g|.
bool clears(const PathEngine *e, double lambda) {
  const double l1 = lambda * e->alpha;
  for (int v = 0; v < e->subproblems; ++v) {
    const Subproblem *sp = &e->subproblem[v];
    for (int k = 0; k < sp->q; ++k) {
      for (int j = 0; j < e->p; ++j) {
        if (!e->kept[j]) continue;
        const double w = weight(e, sp, j, k);
        if (!penalised(w)) continue;
        const double shrink = l1 * w;
        const double g = sp->grad[j + static_cast<std::size_t>(k) * e->p];
        if (moves_off_zero(g, shrink, lower_bound(e, sp, j, k),
                           upper_bound(e, sp, j, k), true))
          return false;
      }
    }
  }
  return true;
}

// The smallest double lambda that leaves every penalised coefficient at zero
// from the fits the subproblems start from.
double lambda_max(PathEngine *e, Pacer *pace) {
  double top = 0.0;
  for (int v = 0; v < e->subproblems; ++v) {
    const Subproblem *sp = &e->subproblem[v];
    for (int k = 0; k < sp->q; ++k) {
      for (int j = 0; j < e->p; ++j) {
        if (!e->kept[j]) continue;
        const double w = weight(e, sp, j, k);
        if (!penalised(w)) continue;
        const double g = sp->grad[j + static_cast<std::size_t>(k) * e->p];
        const double up = upper_bound(e, sp, j, k) > 0.0 && g > 0.0 ? g : 0.0;
        const double down =
            lower_bound(e, sp, j, k) < 0.0 && g < 0.0 ? -g : 0.0;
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

// Appends the subproblems' non-zero coefficients, column by column.
void record(PathEngine *e, Pacer *pace) {
  EngineResult &r = e->result;
  for (int v = 0; v < e->subproblems; ++v) {
    const Subproblem *sp = &e->subproblem[v];
    for (int k = 0; k < sp->q; ++k) {
      for (int i = 0; i < sp->size; ++i) {
        const int a = sp->order[i];
        const double b = sp->coef[static_cast<std::size_t>(a) * sp->q + k];
        if (b == 0.0) continue;
        if (r.count == r.capacity) {
          const long long cap = r.capacity < 1024 ? 1024 : 2 * r.capacity;
          grow(e, reinterpret_cast<void **>(&r.index),
               static_cast<std::size_t>(cap), sizeof(int));
          grow(e, reinterpret_cast<void **>(&r.value),
               static_cast<std::size_t>(cap), sizeof(double));
          r.capacity = cap;
        }
        r.index[r.count] = sp->set_var[a] + (sp->k0 + k) * e->p;
        r.value[r.count] = b;
        ++r.count;
      }
      pace->charge(sp->size);
    }
  }
}

}  // namespace

namespace {

// Each subproblem's start, its first check (at no penalty, a pass), and the
// path's null objective.
void start_path(PathEngine *e, Pacer *pace) {
  for (int v = 0; v < e->subproblems; ++v) {
    factor_free(e, &e->subproblem[v], pace);
  }
  start_subproblems(e, pace);
  Penalty first;
  for (int v = 0; v < e->subproblems; ++v) {
    check(e, &e->subproblem[v], first, false, pace);
    ++e->subproblem[v].passes;
  }
  EngineResult &r = e->result;
  r.null_objective = 0.0;
  for (int v = 0; v < e->subproblems; ++v) {
    r.null_objective = r.null_objective + e->subproblem[v].null_objective;
  }
}

// The penalties into r.lambda: the caller's, or generated from lambda_max;
// returns how many.
int penalties(PathEngine *e, Pacer *pace) {
  const EngineSettings &s = e->settings;
  EngineResult &r = e->result;
  int count = s.nlambda;
  if (s.lambda == nullptr) {
    const double top = lambda_max(e, pace);
    // Nothing to penalise away: one fit, at no penalty.
    if (!(top > 0.0)) count = 1;
    lambda_sequence(top, s.lambda_min_ratio, count, r.lambda);
  } else {
    for (int i = 0; i < count; ++i) r.lambda[i] = s.lambda[i];
  }
  return count;
}

// Penalty i of count, as the coordinates see it.
Penalty penalty_at(const PathEngine *e, int i, int count) {
  const double *lambda = e->result.lambda;
  Penalty pen;
  pen.lambda = lambda[i];
  pen.l1 = pen.lambda * e->alpha;
  pen.ridge = pen.lambda * e->one_minus_alpha;
  // With x sparse, rows clear only below the next penalty's strong rule,
  // alpha (2 lambda_next - lambda).
  pen.screen = pen.l1;
  if (e->problem.gram->sparse != nullptr) {
    const double next = i + 1 < count ? lambda[i + 1] : pen.lambda;
    const double ahead = 2.0 * next - pen.lambda;
    const double strong = e->alpha * ahead;
    if (strong < pen.l1) pen.screen = strong;
  }
  return pen;
}

// The variables in the fits now, with those ever in one marked; returns how
// many are in the fits now.
int variables_in_fit(PathEngine *e, Pacer *pace) {
  int in_fit = 0;
  for (int j = 0; j < e->p; ++j) {
    bool here = false;
    for (int v = 0; v < e->subproblems && !here; ++v) {
      const Subproblem *sp = &e->subproblem[v];
      const int a = sp->set_pos[j];
      if (a < 0) continue;
      for (int k = 0; k < sp->q; ++k)
        here = here || sp->coef[static_cast<std::size_t>(a) * sp->q + k] != 0.0;
    }
    if (here) {
      ++in_fit;
      e->ever[j] = 1;
    }
  }
  pace->charge(static_cast<long long>(e->p) * e->q);
  return in_fit;
}

}  // namespace

void engine_run(PathEngine *e, Poll poll) {
  Pacer pace;
  pace.poll = poll;
  const EngineSettings &s = e->settings;
  EngineResult &r = e->result;
  r.start[0] = 0;
  r.fitted = 0;
  start_path(e, &pace);
  const int count = penalties(e, &pace);
  double lambda_prev = r.lambda[0];
  const double D0 = e->problem.gram->null_dev;
  for (int i = 0; i < count; ++i) {
    const Penalty pen = penalty_at(e, i, count);
    long long passes = 0;
    bool all = true;
    double gap = 0.0, E = 0.0;
    for (int v = 0; v < e->subproblems; ++v) {
      Subproblem *sp = &e->subproblem[v];
      passes += solve_subproblem(e, sp, pen, lambda_prev, &pace);
      // The first penalty's passes include each subproblem's first check.
      if (i == 0) passes += 1;
      all = all && sp->converged;
      gap = gap + sp->gap;
      E = E + explained(e, sp);
    }
    const int in_fit = variables_in_fit(e, &pace);
    int ever = 0;
    for (int j = 0; j < e->p; ++j) ever += e->ever[j];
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
    if (s.lambda == nullptr && r.fitted >= kMinPenalties) {
      const double dev = r.dev_ratio[i];
      const double grew = dev - r.dev_ratio[i - 1];
      const double enough = kDevChange * dev;
      if (grew < enough || dev > kDevMax) break;
    }
  }
}

}  // namespace kelvora
