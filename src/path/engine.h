// The path engine: the lasso (or elastic net) of y on x along a decreasing
// sequence of penalties, each fit warm-started from the one before, each
// stopped by a certificate of its distance from the optimum.  No R header:
// the R entry supplies the poll, the progress report and the error for
// memory that ran out, and the native tests drive it directly.
//
// The problem at penalty lambda, on the data products of path/gram.h
// (P = X~'X~ / n, C = X~'Y~ Omega / n, D0 the null deviance over n), is
//
//   F(B) = 1/2 tr(B' P B Omega) - tr(C' B) + D0 / 2
//          + sum over (j, k) of h_jk(B_jk),
//   h_jk(b) = lambda alpha W_jk |b| + lambda (1 - alpha) W_jk b^2 / 2,
//
// which is tr((Y~ - X~ B) Omega (Y~ - X~ B)') / (2n) plus the penalty.  A
// weight of +Inf holds its coefficient at zero; a weight of 0 leaves it
// unpenalised.  Without Omega the q responses are q separate problems (each
// its own subproblem, with Omega = [1]); with it they are one.
//
// The arithmetic, in the order the engine performs it, is set out file by
// file: storage.cpp (subproblems and modes), path.cpp (the walk along the
// penalties), penalty.cpp (the solve at one penalty), working_set.cpp,
// point_covariance.cpp and point_residual.cpp (sweeps and checks),
// extrapolate.cpp, support_fit.cpp (the exact fit on the support) and
// certificate.cpp; the help page of blasso_path() sums it up.
#ifndef KELVORA_PATH_ENGINE_H
#define KELVORA_PATH_ENGINE_H

#include <cstddef>

#include "common/poll.h"
#include "path/gram.h"

namespace kelvora {

// How the gradients are kept: from P's columns, updated with each change
// (covariance), or from the residuals Y~ - X~ B (residual).  The bits
// differ; automatic chooses from the data's shape alone (storage.cpp).
enum class PathMode { automatic = 0, covariance = 1, residual = 2 };

// P's columns and x~'s, each formed or copied once, when a variable first
// joins a working set (path/columns.cpp), and held in blocks.  An entry
// has the same bits however and whenever its column is formed, so one
// store can serve every fit on the same Gram: the joint estimate's
// B-steps, which differ only in Omega, the penalty and the start.
struct ColumnStore {
  int n = 0, p = 0;
  double **pcol = nullptr;   // p pointers, null until formed
  double **xcol = nullptr;   // p pointers, null until copied
  double **blocks = nullptr;
  int nblocks = 0, block_capacity = 0;
  double *block_free = nullptr;   // room left in the current block
  std::size_t block_left = 0;
};

// Obtains an empty store for n x p data; false, holding nothing, when
// memory runs out.
bool column_store_make(ColumnStore *c, int n, int p);
// Frees everything the store holds; safe to call twice.
void column_store_release(ColumnStore *c);

struct EngineProblem {
  const Gram *gram = nullptr;      // filled, gram_linear() done
  // The caller's store for the columns of this gram, kept after the engine
  // is released; or null for a store of the engine's own.
  ColumnStore *columns = nullptr;
  const double *C = nullptr;       // p x q, column-major
  const double *omega = nullptr;   // q x q, or null: separate responses
  const double *weights = nullptr; // p x q; +Inf excludes, 0 frees
  const double *start = nullptr;   // p x q start on the solver's scale
  // Bounds on the coefficients on the solver's scale, p x q each (lower <=
  // 0 <= upper, infinite where there is none), or null for none.
  const double *lower = nullptr;
  const double *upper = nullptr;
  double alpha = 1.0;              // in (0, 1]
};

struct EngineSettings {
  // The penalties, decreasing; or null, to generate nlambda of them from
  // lambda_max down to lambda_max * lambda_min_ratio and end early once the
  // deviance explained stops growing.
  const double *lambda = nullptr;
  int nlambda = 0;
  double lambda_min_ratio = 0.0;
  // A fit stops once its certificate is at most thresh times its null
  // objective D0 / 2 (each response's own when they are separate).
  double thresh = 1e-7;
  // Passes over the data each response (or the coupled problem) may take
  // along the whole path: sweeps over the working set, attempts at the exact
  // fit on the support and checks of every variable (the first, before any
  // penalty, too) count one each.
  long long maxit = 100000;
  // Passes each response (or the coupled problem) may take at any one
  // penalty (the first check before the first penalty aside): a penalty
  // that reaches it ends unconverged, and the path goes on.
  long long penalty_maxit = 1000;
  // The path ends after the first fit with more than dfmax variables in it,
  // and before the first that would bring the variables ever in it past
  // pmax (that fit is not kept).
  int dfmax = 2147483647;
  int pmax = 2147483647;
  PathMode mode = PathMode::automatic;
  // Called after each penalty with the number fitted so far.  It may leave
  // by a long jump, as the poll may.
  void (*after_penalty)(void *ctx, int fitted) = nullptr;
  // Called when memory runs out; it must not return (the R entry raises an
  // R error, and the caller's release frees everything).
  void (*out_of_memory)(void *ctx) = nullptr;
  void *ctx = nullptr;
};

// The fits, their non-zero coefficients only (solver scale), and what each
// solve did.  Grown as the path goes; held by the engine and freed by
// engine_release().
struct EngineResult {
  int fitted = 0;               // penalties fitted so far
  double *lambda = nullptr;     // each of these holds nlambda entries
  double *gap = nullptr;        // certificate, summed over the responses
  double *passes = nullptr;     // passes, summed over the responses
  int *converged = nullptr;     // every response within thresh
  double *dev_ratio = nullptr;  // fraction of the null deviance explained
  long long *start = nullptr;   // nlambda + 1 offsets into index and value
  int *index = nullptr;         // j + k * p of each non-zero coefficient
  double *value = nullptr;
  long long count = 0, capacity = 0;
  double null_objective = 0.0;  // the sum of the responses' D0 / 2
  PathMode mode = PathMode::automatic;  // the one that ran
  bool pmax_reached = false;  // the path ended at pmax
};

struct PathEngine;

// Obtains the engine's storage for a problem, or none: null when memory
// runs out.  problem and settings must outlive it.
PathEngine *engine_make(const EngineProblem &problem,
                    const EngineSettings &settings);
// Runs the path.  May leave by a long jump from the poll, the progress
// report or out_of_memory; engine_release() then still frees everything.
void engine_run(PathEngine *e, Poll poll);
// The results of engine_run(), owned by the engine.
const EngineResult &engine_result(const PathEngine *e);
// Frees everything the engine holds; safe on null.
void engine_release(PathEngine *e);

}  // namespace kelvora

#endif
