/*
 * Drives the literal lasso solver on small problems and checks its sweep counts and coefficients.
 * run() takes a Problem through the whole life of a workspace: make, fill, solve, store, release.
 * The later tests handle the workspace directly, to leave a solve by a long jump and to fail each
 * allocation in turn. The poll callback counts in a global, which has to be reset before the
 * solve.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <vector>

#include "fail_malloc.h"
#include "lasso/solver.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One problem in the column-major form the R entry receives.
struct Problem {
  // P is p x p, Q is q x q, and C, lambda and start are p x q with entry (i, j) at i + j * p.
  // start counts only when warm is exactly 1; otherwise the solve begins at zero.
  int p, q;
  std::vector<double> P, C, Q, lambda, start;
  int warm;
};

struct Result {
  std::vector<double> coef;
  long long sweeps;
};

using Solver = kelvora::Outcome (*)(kelvora::Workspace *, double, int,
                                    long long, kelvora::Poll);

Result run(const Problem &pr, double tol, int min_sweeps,
           Solver solver = kelvora::solve_literal) {
  kelvora::Workspace w;
  EXPECT_TRUE(kelvora::workspace_make(&w, pr.p, pr.q));
  kelvora::workspace_fill(&w, pr.P.data(), pr.C.data(), pr.Q.data(),
                          pr.lambda.data(), pr.start.data(), pr.warm);
  Result r;
  r.sweeps =
      solver(&w, tol, min_sweeps, kelvora::kNoSweepBound, kelvora::Poll())
          .sweeps;
  // Filled with -1 so that an entry workspace_store misses does not pass for a zero.
  r.coef.assign(static_cast<std::size_t>(pr.p) * pr.q, -1.0);
  kelvora::workspace_store(&w, r.coef.data());
  kelvora::workspace_release(&w);
  return r;
}

// With P and Q the identity the coefficients do not interact: each settles at C moved towards zero
// by lambda, or at 0 when lambda is larger. C = -3 with lambda = 1 gives -2.
Problem identity(int p, int q, std::vector<double> C, double lambda) {
  Problem pr{p, q, {}, C, {}, {}, {}, 0};
  pr.P.assign(static_cast<std::size_t>(p) * p, 0.0);
  pr.Q.assign(static_cast<std::size_t>(q) * q, 0.0);
  for (int i = 0; i < p; ++i) pr.P[i + i * p] = 1.0;
  for (int i = 0; i < q; ++i) pr.Q[i + i * q] = 1.0;
  pr.lambda.assign(C.size(), lambda);
  pr.start.assign(C.size(), 0.0);
  return pr;
}

// A 2 x 2 problem whose strong coupling keeps coefficients moving for many
// sweeps, every change finite.
Problem coupled() {
  Problem pr{2, 2, {1, 0.9, 0.9, 1}, {1, -1, 2, 0.5}, {1, 0.9, 0.9, 1},
             {0.01, 0.01, 0.01, 0.01}, {0, 0, 0, 0}, 0};
  return pr;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Solver, OneCoefficientSettlesInTwoSweeps) {
  // The first sweep gives (12 - 6) / (2 * 3) = 1, a change above the tol of 0.5; the second
  // changes nothing and ends the solve.
  Problem pr{1, 1, {2}, {12}, {3}, {6}, {0}, 0};
  Result r = run(pr, 0.5, 0);
  EXPECT_EQ(r.sweeps, 2);
  EXPECT_EQ(r.coef[0], 1.0);
}

TEST(Solver, StoppingRule) {
  struct Case {
    const char *label;
    Problem pr;
    double tol;
    int min_sweeps;
    long long sweeps;  // -1: more than min_sweeps
  };
  const Case cases[] = {
      {"all within their weights: one sweep", identity(2, 2, {1, -2, 0.5, 2}, 2),
       0.0, 1, 1},
      {"nothing changes after the first: min_sweeps rule",
       identity(2, 3, {1, 2, 3, 4, 5, 6}, 0), 0.0, 5, 5},
      {"change at most tol: one sweep", identity(1, 1, {0.25}, 0), 0.5, -3, 1},
      {"an enormous tol and no floor: no sweep", coupled(), 1e300, 0, 0},
      {"an enormous tol with a floor of three", coupled(), 1e300, 3, 3},
      {"tol = Inf", coupled(), kInf, 2, 2},
      {"tol = -Inf and no floor", coupled(), -kInf, 0, 0},
      {"tol = NaN", coupled(), kNaN, 4, 4},
      {"still moving after the floor", coupled(), 1e-12, 1, -1},
  };
  for (const Case &c : cases) {
    Result r = run(c.pr, c.tol, c.min_sweeps);
    if (c.sweeps >= 0)
      EXPECT_EQ(r.sweeps, c.sweeps) << c.label;
    else
      EXPECT_GT(r.sweeps, c.min_sweeps + 5) << c.label;
  }
}

// An ordered comparison with NaN is false, so a NaN change does not count as above tol and cannot
// carry the solve past the floor of three sweeps.
TEST(Solver, NanChangeEndsAtTheFloor) {
  Problem pr = identity(1, 2, {1, 2}, 0);
  pr.start = {kNaN, 1};
  pr.warm = 1;
  Result r = run(pr, 1e-9, 3);
  EXPECT_EQ(r.sweeps, 3);
}

TEST(Solver, NoSweepWritesTheStartBack) {
  Problem pr = identity(2, 1, {1, 2}, 0);
  pr.start = {-0.0, kNaN};
  for (int warm : {1, 0, 2, -1}) {
    pr.warm = warm;
    // An infinite tol with no floor means no sweep, so the output is exactly what workspace_fill
    // put in.
    Result r = run(pr, kInf, 0);
    EXPECT_EQ(r.sweeps, 0);
    if (warm == 1) {
      EXPECT_TRUE(same_bits(r.coef[0], -0.0));
      EXPECT_TRUE(std::isnan(r.coef[1]));
    } else {
      EXPECT_TRUE(same_bits(r.coef[0], 0.0)) << "warm = " << warm;
      EXPECT_TRUE(same_bits(r.coef[1], 0.0)) << "warm = " << warm;
    }
  }
}

TEST(Solver, ThresholdedCoefficientsAreExactPositiveZero) {
  // A -0.0 start that stays inside the threshold comes back as +0.0.
  Problem pr = identity(1, 2, {0.5, -3}, 1);
  pr.start = {-0.0, -0.0};
  pr.warm = 1;
  Result r = run(pr, 0.0, 1);
  EXPECT_TRUE(same_bits(r.coef[0], 0.0));
  EXPECT_EQ(r.coef[1], -2.0);
}

TEST(Solver, OutputIsColumnMajor) {
  Problem pr = identity(2, 3, {1, 2, 3, 4, 5, 6}, 0);
  Result r = run(pr, 0.0, 1);
  // C holds 1 to 6 by columns and lambda is 0, so the output repeats it; by rows it would read 1,
  // 3, 5, 2, 4, 6.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.coef[i], i + 1.0);
}

// The poll is where the R entry checks for interrupts, and it leaves the
// solve by a long jump; the workspace must still be releasable afterwards.
std::jmp_buf g_escape;
// Being static, the count stays defined after the jump; a non-volatile local changed after setjmp
// would not.
int g_polls = 0;
void escape_on_third(void *) {
  if (++g_polls == 3) std::longjmp(g_escape, 1);
}

TEST(Solver, PollRunsDuringALongSweepAndMayJumpOut) {
  const int n = 96;  // one coefficient is n*n terms; a sweep, n^4
  Problem pr = identity(n, n, std::vector<double>(n * n, 1.0), 0.0);
  pr.start.assign(n * n, 0.5);
  pr.warm = 1;
  kelvora::Workspace w;
  ASSERT_TRUE(kelvora::workspace_make(&w, n, n));
  kelvora::workspace_fill(&w, pr.P.data(), pr.C.data(), pr.Q.data(),
                          pr.lambda.data(), pr.start.data(), pr.warm);
  kelvora::Poll poll;
  poll.fn = escape_on_third;
  g_polls = 0;
  if (setjmp(g_escape) == 0) {
    // No size of change is as low as -1, so only the jump ends this call.
    kelvora::solve_literal(&w, -1.0, 0, kelvora::kNoSweepBound, poll);
    ADD_FAILURE() << "a negative tol never ends on its own";
  }
  EXPECT_EQ(g_polls, 3);
  kelvora::workspace_release(&w);
  kelvora::workspace_release(&w);  // twice is harmless
}

TEST(Workspace, FailureAtAnyAllocationKeepsNothing) {
  kelvora::Workspace w;
  fail_malloc::arm(-1);
  ASSERT_TRUE(kelvora::workspace_make(&w, 3, 2));
  // This pass, with no failure, counts the allocations, so the loop below still covers each one if
  // workspace_make gains another.
  const int allocations = fail_malloc::calls();
  kelvora::workspace_release(&w);
  EXPECT_EQ(fail_malloc::live(), 0);
  for (int nth = 1; nth <= allocations; ++nth) {
    fail_malloc::arm(nth);
    EXPECT_FALSE(kelvora::workspace_make(&w, 3, 2)) << "failing malloc " << nth;
    EXPECT_EQ(fail_malloc::live(), 0) << "failing malloc " << nth;
    EXPECT_EQ(w.coef, nullptr);
  }
  fail_malloc::disarm();
}

}  // namespace
