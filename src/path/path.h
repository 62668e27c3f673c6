// A path of penalties lambda_1 > ... > lambda_L over one workspace, each
// solve warm-started from the fit before it, the first from the workspace's
// own start.  Penalty i solves with Lambda = lambda_i * W (Inf where W is
// Inf), so that a path gives bit for bit what a loop of single solves
// gives.  No R header: the R entry supplies the poll and the progress
// report, and the native tests drive it directly.
#ifndef KELVORA_PATH_H
#define KELVORA_PATH_H

#include "lasso/solver.h"

namespace kelvora {

struct PathSettings {
  const double *weights = nullptr;  // W, p x q column-major; Inf excludes
  // The penalties, decreasing; or null, to generate nlambda of them from
  // lambda_max down to lambda_max * lambda_min_ratio, and end early once the
  // deviance explained stops growing.
  const double *lambda = nullptr;
  int nlambda = 0;
  double lambda_min_ratio = 0.0;
  double tol = 0.0;
  int min_sweeps = 1;
  long long max_sweeps = kNoSweepBound;  // per penalty
  double null_dev = 0.0;  // D0, the deviance over n of the zero fit
  // Whether to compute each fit's deviance explained (a path of given
  // penalties that ends nowhere early, on a P that may not be a Gram
  // matrix, has no use for it, and then reads no column of P).
  bool deviance = true;
  // Called after each penalty's fit with the number fitted so far.  It may
  // leave by a long jump, as the poll may.
  void (*after_penalty)(void *ctx, int fitted) = nullptr;
  void *ctx = nullptr;
};

// The fits, their non-zero coefficients only, and what each solve did.
// Heap storage, grown as the path goes; path_release() frees it all, on
// every way out.
struct PathResult {
  int fitted = 0;              // penalties fitted so far
  double *lambda = nullptr;    // each of these holds nlambda entries
  double *sweeps = nullptr;
  int *converged = nullptr;
  double *dev_ratio = nullptr;
  long long *start = nullptr;  // nlambda + 1 offsets into index and value
  int *index = nullptr;        // j + k * p of each non-zero coefficient
  double *value = nullptr;
  long long count = 0, capacity = 0;
  // p q doubles and p ints, for lambda_max() and dev_ratio(); null when
  // the path was made without them.
  double *scratch = nullptr;
  int *rows = nullptr;
};

// Obtains the per-penalty storage for a p x q problem and, when working,
// the scratch that a generated path or the deviance needs, all or none:
// false means nothing is held.
bool path_make(PathResult *r, int p, int q, int nlambda, bool working);
void path_release(PathResult *r);

// Runs the path on w, whose coef holds the start, reading P's columns as
// col[l][j] = P[j][l].  A path made without its working scratch must have
// its penalties given and the deviance off.  False when memory for the results ran out; the fits
// made by then are kept.
bool run_path(Workspace *w, const double *const *col, const PathSettings &s,
              PathResult *r, Poll poll);

// The smallest lambda at which every penalised coefficient of a fit from
// the fit of the unpenalised ones alone stays at zero: with g = C - P B0 Q
// for that fit B0 (zero when every coefficient is penalised), the smallest
// double lambda with lambda * W[j][k] >= |g[j][k]| for every (j, k) whose
// weight is positive and finite.  Solves for B0 in w, and leaves w's
// coefficients at zero.
double lambda_max(Workspace *w, const double *const *col, const PathSettings &s,
                  PathResult *r, Poll poll);

// The fraction of the null deviance that the fit in w explains,
// E / null_dev with
//   u[l][k] = sum over m of B[l][m] * Q[m][k], m increasing,
//   w[j][k] = sum over the rows l holding a non-zero, l increasing, of
//             P[j][l] * u[l][k],
//   E       = sum over the non-zero B[j][k], column by column, of
//             B[j][k] * (2 C[j][k] - w[j][k]),
// every sum starting at 0.0 (its zero terms, which add nothing, skipped).
double dev_ratio(const Workspace *w, const double *const *col,
                 double null_dev, PathResult *r, Poll poll);

}  // namespace kelvora

#endif
