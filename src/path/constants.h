// The numbers that set the path engine's algorithm, in one place: the
// engine's own files and its literal form (tests/native/literal_engine.cpp)
// both read them from here, so that the two cannot drift apart.  What each
// governs is set out where it is used; the line beside each says where.
// No R header.
#ifndef KELVORA_PATH_CONSTANTS_H
#define KELVORA_PATH_CONSTANTS_H

namespace kelvora {

// ---- modes (storage.cpp) ---------------------------------------------------

// Covariance mode for at most this many kept variables (and at most n).
constexpr int kCovarianceLimit = 500;

// ---- the path (path.cpp) ---------------------------------------------------

// glmnet's rule for ending a generated path early: from the fifth penalty
// on, once the deviance explained grows by less than this share of itself,
// or passes this share of the null deviance.
constexpr int kMinPenalties = 5;
constexpr double kDevChange = 1e-5;
constexpr double kDevMax = 0.999;

// ---- the solve at one penalty (penalty.cpp)
// ---------------------------------

// The row passes' tolerance carried from the penalty before, loosened.
constexpr double kEpsLoosen = 4.0;
// The exact fit on the support waits until the sweeps since the last have
// cost this share of what it would; one that would cost more than
// kCheapFit sweeps waits until they have cost all of it.
constexpr double kSupportGate = 0.1;
constexpr double kCheapFit = 50.0;
// After the predictor, a residual check waits for a working set of at
// least 1 / kCheckShare of the variables.
constexpr double kCheckShare = 2.0;
// The most sweeps between two checks (or screens); the passes a
// certificate may go without falling before the sweeps restart; the
// restarts in a row without a fall after which a penalty ends.
constexpr int kSweeps = 16;
constexpr long long kStall = 40;
constexpr int kRestarts = 2;
// While the sweeps run loose, a residual check of the lasso is only a
// screen of the rows outside the working set where the fit's spread
// (penalty.cpp) puts the certificate beyond kFar times its target.
constexpr double kFar = 100.0;

// ---- sweeps and checks (point_covariance.cpp, point_residual.cpp) ---------

// Passes over a coupled row at its visit, at most.
constexpr int kRowPasses = 4;
// A residual check's bounds on |g| are rounded up by this factor, far more
// than the rounding of the few operations that form them.
constexpr double kInflate = 1.0 + 0x1p-26;

// ---- the extrapolation (extrapolate.cpp) -----------------------------------

// The iterates it combines, and the pivot share below which their
// differences count as dependent.
constexpr int kAnderson = 5;
constexpr double kSingular = 1e-12;
// The fewest snapshots a second dual point for the certificate is
// extrapolated from.
constexpr int kDualSnapshots = 3;

// ---- the exact fit on the support (support_fit.cpp) ------------------------

// The most coordinates it takes on; the pivot share below which a joining
// coordinate depends on the factor's; the solves whose steps stop short
// before it gives up.
constexpr int kNewtonMax = 2048;
constexpr double kPivot = 1e-12;
constexpr int kMaxSteps = 64;

// ---- the certificate (certificate.cpp) -------------------------------------

// A free coordinate whose pivot falls to this share of its diagonal entry
// depends on the ones before it.
constexpr double kDependent = 1e-10;

// ---- sums (kernels.h, sparse.cpp) ------------------------------------------

// The partial sums of a sparse column's sum over its stored entries.
constexpr int kSparseChains = 8;

}  // namespace kelvora

#endif
