#include "common/exact_fp.h"

#include "path/path.h"

#include <cmath>
#include <cstdlib>

#include "path/exp_log.h"

namespace kelvora {

namespace {

// glmnet's rule for ending a generated path early: from the fifth penalty
// on, once the deviance explained grows by less than this share of itself,
// or passes this share of the null deviance.
constexpr int kMinPenalties = 5;
constexpr double kDevChange = 1e-5;
constexpr double kDevMax = 0.999;

// Lambda = lambda * W, one product each.  An infinite weight stays
// infinite whatever lambda is (0 * Inf would be NaN): it holds its
// coefficient at +0.0.
void set_penalties(Workspace *w, const double *weights, double lambda,
                   Pacer *pace) {
  const int p = w->p, q = w->q;
  for (int k = 0; k < q; ++k) {
    const double *wk = weights + static_cast<std::size_t>(k) * p;
    for (int j = 0; j < p; ++j)
      w->lambda[j][k] = std::isinf(wk[j]) ? wk[j] : lambda * wk[j];
    pace->charge(p);
  }
}

template <typename T>
bool regrow(T **data, long long capacity) {
  void *more =
      std::realloc(*data, sizeof(T) * static_cast<std::size_t>(capacity));
  if (more == nullptr) return false;
  *data = static_cast<T *>(more);
  return true;
}

// Appends the fit's non-zero coefficients, column by column.
bool record(const Workspace *w, PathResult *r, Pacer *pace) {
  const int p = w->p, q = w->q;
  for (int k = 0; k < q; ++k) {
    pace->charge(p);
    for (int j = 0; j < p; ++j) {
      const double b = w->coef[j][k];
      if (b == 0.0) continue;
      if (r->count == r->capacity) {
        const long long cap = r->capacity < 1024 ? 1024 : 2 * r->capacity;
        if (!regrow(&r->index, cap) || !regrow(&r->value, cap)) return false;
        r->capacity = cap;
      }
      r->index[r->count] = j + k * p;
      r->value[r->count] = b;
      ++r->count;
    }
  }
  return true;
}

// Lists the rows of B holding a non-zero; returns how many.
int nonzero_rows(const Workspace *w, int *rows) {
  int n = 0;
  for (int l = 0; l < w->p; ++l) {
    for (int m = 0; m < w->q; ++m) {
      if (w->coef[l][m] != 0.0) {
        rows[n++] = l;
        break;
      }
    }
  }
  return n;
}

// Whether lambda * W[j][k] >= |g[j][k]| for every penalised (j, k).
bool clears(const double *g, const double *weights, long long size,
            double lambda) {
  for (long long e = 0; e < size; ++e) {
    const double wt = weights[e];
    if (!(wt > 0.0) || std::isinf(wt)) continue;
    const double pen = lambda * wt;
    if (!(pen >= std::fabs(g[e]))) return false;
  }
  return true;
}

}  // namespace

bool path_make(PathResult *r, int p, int q, int nlambda, bool working) {
  *r = PathResult();
  const std::size_t n = static_cast<std::size_t>(nlambda);
  const std::size_t pq = static_cast<std::size_t>(p) * q;
  r->lambda = static_cast<double *>(std::malloc(sizeof(double) * n));
  r->sweeps = static_cast<double *>(std::malloc(sizeof(double) * n));
  r->dev_ratio = static_cast<double *>(std::malloc(sizeof(double) * n));
  r->converged = static_cast<int *>(std::malloc(sizeof(int) * n));
  r->start =
      static_cast<long long *>(std::malloc(sizeof(long long) * (n + 1)));
  if (working) {
    r->scratch = static_cast<double *>(std::malloc(sizeof(double) * pq));
    r->rows = static_cast<int *>(std::malloc(sizeof(int) * p));
  }
  if (r->lambda && r->sweeps && r->dev_ratio && r->converged && r->start &&
      (!working || (r->scratch && r->rows))) {
    r->start[0] = 0;
    return true;
  }
  path_release(r);
  return false;
}

void path_release(PathResult *r) {
  std::free(r->lambda);
  std::free(r->sweeps);
  std::free(r->dev_ratio);
  std::free(r->converged);
  std::free(r->start);
  std::free(r->index);
  std::free(r->value);
  std::free(r->scratch);
  std::free(r->rows);
  *r = PathResult();
}

double dev_ratio(const Workspace *w, const double *const *col,
                 double null_dev, PathResult *r, Poll poll) {
  const int p = w->p, q = w->q;
  Pacer meter;
  meter.poll = poll;
  double *u = r->scratch;  // u[l][k] at l * q + k, for the listed rows
  int *rows = r->rows;
  const int nrows = nonzero_rows(w, rows);
  for (int i = 0; i < nrows; ++i) {
    const int l = rows[i];
    double *ul = u + static_cast<std::size_t>(l) * q;
    for (int k = 0; k < q; ++k) ul[k] = 0.0;
    for (int m = 0; m < q; ++m) {
      const double b = w->coef[l][m];
      if (b == 0.0) continue;
      const double *qm = w->col[m];
      for (int k = 0; k < q; ++k) {
        const double term = b * qm[k];
        ul[k] = ul[k] + term;
      }
    }
    meter.charge(static_cast<long long>(q) * q);
  }
  double explained = 0.0;
  for (int k = 0; k < q; ++k) {
    for (int j = 0; j < p; ++j) {
      const double b = w->coef[j][k];
      if (b == 0.0) continue;
      double wjk = 0.0;
      for (int i = 0; i < nrows; ++i) {
        const int l = rows[i];
        const double term = col[l][j] * u[static_cast<std::size_t>(l) * q + k];
        wjk = wjk + term;
      }
      const double twice = 2.0 * w->lin[j][k];
      const double gap = twice - wjk;
      const double term = b * gap;
      explained = explained + term;
      meter.charge(nrows);
    }
  }
  return explained / null_dev;
}

double lambda_max(Workspace *w, const double *const *col,
                  const PathSettings &s, PathResult *r, Poll poll) {
  const int p = w->p, q = w->q;
  const long long size = static_cast<long long>(p) * q;
  Pacer meter;
  meter.poll = poll;
  for (int j = 0; j < p; ++j)
    for (int k = 0; k < q; ++k) w->coef[j][k] = 0.0;
  // The unpenalised coefficients alone: every other penalty infinite.
  bool free_any = false;
  for (long long e = 0; e < size; ++e)
    if (s.weights[e] == 0.0) free_any = true;
  if (free_any) {
    for (int k = 0; k < q; ++k)
      for (int j = 0; j < p; ++j)
        w->lambda[j][k] =
            s.weights[j + static_cast<std::size_t>(k) * p] == 0.0 ? 0.0
                                                                   : HUGE_VAL;
    solve(w, s.tol, s.min_sweeps, s.max_sweeps, poll);
  }
  // g = C - s, with s the literal sum of P B0 Q: the non-zero B0[l][m] in
  // row-major order, each adding (B0[l][m] * P[j][l]) * Q[m][k].
  double *g = r->scratch;  // column-major p x q
  const int nrows = free_any ? nonzero_rows(w, r->rows) : 0;
  for (int k = 0; k < q; ++k) {
    for (int j = 0; j < p; ++j) {
      double sum = 0.0;
      for (int i = 0; i < nrows; ++i) {
        const int l = r->rows[i];
        for (int m = 0; m < q; ++m) {
          const double b = w->coef[l][m];
          if (b == 0.0) continue;
          const double bp = b * col[l][j];
          const double term = bp * w->col[m][k];
          sum = sum + term;
        }
      }
      meter.charge(static_cast<long long>(nrows) * q + 1);
      g[j + static_cast<std::size_t>(k) * p] = w->lin[j][k] - sum;
    }
  }
  for (int j = 0; j < p; ++j)
    for (int k = 0; k < q; ++k) w->coef[j][k] = 0.0;

  // Start from the largest |g| / W, then move by ulps to the smallest
  // lambda that clears every coefficient: lambda * W is monotone in lambda.
  double top = 0.0;
  for (long long e = 0; e < size; ++e) {
    const double wt = s.weights[e];
    if (!(wt > 0.0) || std::isinf(wt)) continue;
    const double ratio = std::fabs(g[e]) / wt;
    if (ratio > top) top = ratio;
  }
  while (top > 0.0 && clears(g, s.weights, size, std::nextafter(top, 0.0))) {
    top = std::nextafter(top, 0.0);
    meter.charge(size);
  }
  while (!clears(g, s.weights, size, top)) {
    top = std::nextafter(top, HUGE_VAL);
    meter.charge(size);
  }
  return top;
}

bool run_path(Workspace *w, const double *const *col, const PathSettings &s,
              PathResult *r, Poll poll) {
  Pacer pace;
  pace.poll = poll;
  const bool generated = s.lambda == nullptr;
  int count = s.nlambda;
  if (generated) {
    const double top = lambda_max(w, col, s, r, poll);
    // Nothing to penalise away: one fit, at no penalty.
    if (!(top > 0.0)) count = 1;
    lambda_sequence(top, s.lambda_min_ratio, count, r->lambda, &poll);
  } else {
    for (int i = 0; i < count; ++i) r->lambda[i] = s.lambda[i];
  }
  for (int i = 0; i < count; ++i) {
    set_penalties(w, s.weights, r->lambda[i], &pace);
    const Outcome solved =
        solve(w, s.tol, s.min_sweeps, s.max_sweeps, poll);
    if (!record(w, r, &pace)) return false;
    r->sweeps[i] = static_cast<double>(solved.sweeps);
    r->converged[i] = solved.converged ? 1 : 0;
    r->dev_ratio[i] =
        s.deviance ? dev_ratio(w, col, s.null_dev, r, poll) : 0.0;
    r->start[i + 1] = r->count;
    r->fitted = i + 1;
    if (s.after_penalty) s.after_penalty(s.ctx, r->fitted);
    if (generated && s.deviance && r->fitted >= kMinPenalties) {
      const double dev = r->dev_ratio[i];
      const double grew = dev - r->dev_ratio[i - 1];
      const double enough = kDevChange * dev;
      if (grew < enough || dev > kDevMax) break;
    }
  }
  return true;
}

}  // namespace kelvora
