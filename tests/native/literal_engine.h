// A plain, literal form of the path engine (src/path/engine.h), written from
// the order of operations that src/path's files set out (engine.h lists
// them), with kernels.h, sparse.h and gram.h: scalar loops, dense storage, P
// whole from gram_dense() (or, with x sparse, from the stored entries as
// path/sparse.h sets out).  The fast engine must give its bits, to the last
// one of every returned double, with the same counts, for a dense x and for a
// sparse one alike.
#ifndef KELVORA_LITERAL_ENGINE_H
#define KELVORA_LITERAL_ENGINE_H

#include <string>
#include <vector>

#include "path/engine.h"

namespace literal {

// How often the path took the branches that a test table should reach.
struct Tally {
  long long extrapolated = 0;  // extrapolations that replaced the fit
  long long exact_fits = 0;    // exact fits on the support that stood
  long long removals = 0;      // coordinates taken out of the factor
  long long sign_stops = 0;    // exact-fit steps stopped by a sign
  long long bound_stops = 0;   // exact-fit steps stopped by a bound
  long long refused = 0;       // coordinates the factor refused (carried)
  long long promoted = 0;      // carried coordinates that joined later
  long long dependent = 0;     // free coordinates found dependent
  long long cleared = 0;       // rows a residual check's bounds cleared
  long long maxit_reached = 0; // solves ended by a bound on passes
  long long restarts = 0;      // sweeps started again after a stall
  long long given_up = 0;      // solves ended after kRestarts restarts
  long long dual_won = 0;      // certificates at the second dual point
  long long zeros_moved = 0;   // exact fits run again for rows left at zero
  long long screens = 0;       // screens of the rows outside the working set
  void add(const Tally &t) {
    extrapolated += t.extrapolated;
    exact_fits += t.exact_fits;
    removals += t.removals;
    sign_stops += t.sign_stops;
    bound_stops += t.bound_stops;
    refused += t.refused;
    promoted += t.promoted;
    dependent += t.dependent;
    cleared += t.cleared;
    maxit_reached += t.maxit_reached;
    restarts += t.restarts;
    given_up += t.given_up;
    dual_won += t.dual_won;
    zeros_moved += t.zeros_moved;
    screens += t.screens;
  }
};

// What engine_result() holds, in plain storage: only the fitted entries of
// the per-penalty arrays.
struct PathOutput {
  int fitted = 0;
  std::vector<double> lambda, gap, passes, dev_ratio;
  std::vector<int> converged;
  std::vector<long long> start;
  std::vector<int> index;
  std::vector<double> value;
  double null_objective = 0.0;
  kelvora::PathMode mode = kelvora::PathMode::automatic;
  bool pmax_reached = false;
  Tally tally;  // not part of the engine's result
};

// The path of problem under settings (its callbacks are not called).
PathOutput run_literal(const kelvora::EngineProblem &problem,
                       const kelvora::EngineSettings &settings);

// The first place where the engine's result differs from the literal's, in
// its bits, counts or flags; empty when there is none.
std::string difference(const kelvora::EngineResult &result,
                       const PathOutput &want);

// The split sums of path/kernels.h, sixteen scalar partial sums and the
// fixed tree; and the four-way split.
double dot16(const double *a, const double *b, int n);
double dist16(const double *a, const double *b, int n);
double dot4(const double *a, const double *b, int n);

}  // namespace literal

#endif
