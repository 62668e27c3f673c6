#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "lasso/solver.h"

// The fast solver against the literal one, bit for bit and sweep for sweep,
// on thousands of small random problems built to hit its edges: exact ties
// at the threshold, updates within ulps of it, signed-zero and mixed-sign
// warm starts, subnormal and huge magnitudes, zero weights, and NaN and
// infinities anywhere.

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Problem {
  int p = 0, q = 0;
  std::vector<double> P, C, Q, lambda, start;
  int warm = 0;
  double tol = 0;
  int min_sweeps = 0;
};

struct Solved {
  bool finished;
  kelvora::Outcome outcome;
  std::vector<double> coef;
};

// A solve that would not end is abandoned at a poll.
std::jmp_buf g_escape;
int g_polls_left = 0;
void give_up(void *) {
  if (--g_polls_left <= 0) std::longjmp(g_escape, 1);
}

using Solver = kelvora::Outcome (*)(kelvora::Workspace *, double, int,
                                    long long, kelvora::Poll);

// wide = false keeps the fast solver off the CPU's wider vectors, so that
// both of its code paths are compared.
Solved run(const Problem &pr, Solver solver, int polls = 1,
           bool wide = true, long long max_sweeps = kelvora::kNoSweepBound) {
  g_polls_left = polls;
  kelvora::Workspace w;
  Solved out{false, {}, {}};
  if (!kelvora::workspace_make(&w, pr.p, pr.q)) {
    ADD_FAILURE() << "no memory";
    return out;
  }
  w.allow_wide = wide;
  kelvora::workspace_fill(&w, pr.P.data(), pr.C.data(), pr.Q.data(),
                          pr.lambda.data(), pr.start.data(), pr.warm);
  kelvora::Poll poll;
  poll.fn = give_up;
  poll.every = 1 << 16;
  if (setjmp(g_escape) == 0) {
    out.outcome = solver(&w, pr.tol, pr.min_sweeps, max_sweeps, poll);
    out.finished = true;
    out.coef.resize(static_cast<std::size_t>(pr.p) * pr.q);
    kelvora::workspace_store(&w, out.coef.data());
  }
  kelvora::workspace_release(&w);
  return out;
}

class Maker {
 public:
  explicit Maker(unsigned seed) : rng_(seed) {}

  double unit() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  double normal() { return std::normal_distribution<double>(0, 1)(rng_); }
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(double x) { return unit() < x; }

  // A special value now and then, and an otherwise ordinary one.
  double value(double scale, double specials) {
    if (chance(specials)) {
      static const double palette[] = {
          kNaN, kInf, -kInf, 0.0, -0.0, 4.9e-324, -4.9e-324, 2.2e-308,
          1e308, -1e308, 1e-300, 1e300, 1.0, -1.0, 0.5};
      return palette[below(sizeof palette / sizeof palette[0])];
    }
    return scale * normal();
  }

  Problem make() {
    Problem pr;
    pr.p = 1 + below(chance(0.2) ? 16 : 6);
    pr.q = 1 + below(chance(0.2) ? 12 : 6);
    const int p = pr.p, q = pr.q;
    const double specials = chance(0.25) ? 0.04 : 0.0;
    const double scale = chance(0.1) ? (chance(0.5) ? 1e-160 : 1e150) : 1.0;
    pr.P = coupling(p, specials);
    pr.Q = coupling(q, specials);
    pr.C.resize(p * q);
    pr.lambda.resize(p * q);
    pr.start.resize(p * q);
    const double sparsity = unit();
    for (int i = 0; i < p * q; ++i) {
      pr.C[i] = value(scale, specials);
      const int kind = below(6);
      if (kind == 0)
        pr.lambda[i] = 0.0;  // zero weight
      else if (kind == 1)
        pr.lambda[i] = std::fabs(pr.C[i]);  // a tie at a zero start
      else if (kind == 2)  // within a few ulps of that tie
        pr.lambda[i] = std::nextafter(std::fabs(pr.C[i]),
                                      chance(0.5) ? 0.0 : kInf);
      else
        pr.lambda[i] = std::fabs(value(scale, specials)) * 0.5;
      if (chance(specials)) pr.lambda[i] = -pr.lambda[i];
      pr.start[i] = chance(sparsity) ? (chance(0.5) ? -0.0 : 0.0)
                                     : value(scale, specials);
    }
    static const int warms[] = {0, 1, 1, 1, 2, -1};
    pr.warm = warms[below(6)];
    // Zero and negative tolerances rarely end; they are drawn rarely.
    static const double tols[] = {1e-9, 1e-12, 1e-6, 0.5,  1e300, kInf,
                                  kNaN, 1e-9, 1e-6, 1e-3, 0.0,   -1.0};
    pr.tol = tols[chance(0.9) ? below(10) : 10 + below(2)];
    pr.min_sweeps = below(7) - 1;
    return pr;
  }

 private:
  // Mostly positive definite, or sparse, or with a zero diagonal.
  std::vector<double> coupling(int n, double specials) {
    std::vector<double> m(n * n, 0.0);
    const int kind = below(4);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j <= i; ++j) {
        double x = 0.0;
        if (kind == 0 || (kind == 1 && chance(0.3))) x = 0.3 * normal();
        if (kind == 2) x = value(1.0, specials);
        m[i + j * n] = x;
        m[j + i * n] = kind == 2 && chance(0.3) ? value(1.0, specials) : x;
      }
      m[i + i * n] = kind == 3 && chance(0.2) ? 0.0 : n * 0.3 + unit();
      if (chance(specials)) m[i + i * n] = value(1.0, 1.0);
    }
    return m;
  }

  std::mt19937_64 rng_;
};

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(FastSolver, MatchesTheLiteralSolverBitForBit) {
  Maker maker(20261222);
  int compared = 0;
  for (int i = 0; i < 20000; ++i) {
    const Problem pr = maker.make();
    const Solved literal = run(pr, kelvora::solve_literal);
    if (!literal.finished) continue;
    // The fast solver counts its work differently: it gets more polls.
    for (const bool wide : {true, false}) {
      const Solved fast = run(pr, kelvora::solve, 64, wide);
      ASSERT_TRUE(fast.finished) << "problem " << i << ", wide " << wide;
      ASSERT_EQ(fast.outcome.sweeps, literal.outcome.sweeps)
          << "problem " << i;
      ASSERT_TRUE(same_bits(fast.coef, literal.coef))
          << "problem " << i << ", wide " << wide;
    }
    ++compared;
  }
  EXPECT_GT(compared, 12000);
}

// The path driver of src/path solves one workspace again and again with
// new penalties, each solve warm from the last.  Whatever one solve leaves in the scratch
// (the rows of the estimate of B Q known to be zeros among it) must not
// reach the next: each solve must be the literal solve of a freshly filled
// workspace with those penalties and that start.
TEST(FastSolver, RepeatedSolvesOfOneWorkspaceMatchFreshOnes) {
  Maker maker(7091);
  int compared = 0;
  for (int i = 0; i < 3000; ++i) {
    Problem pr = maker.make();
    pr.warm = 1;
    kelvora::Workspace w;
    ASSERT_TRUE(kelvora::workspace_make(&w, pr.p, pr.q));
    kelvora::workspace_fill(&w, pr.P.data(), pr.C.data(), pr.Q.data(),
                            pr.lambda.data(), pr.start.data(), 1);
    kelvora::Poll poll;
    poll.fn = give_up;
    poll.every = 1 << 16;
    const std::size_t size = static_cast<std::size_t>(pr.p) * pr.q;
    for (int step = 0; step < 4; ++step) {
      // The literal reference from a fresh fill, with B as it now stands.
      Problem now = pr;
      kelvora::workspace_store(&w, now.start.data());
      const Solved literal = run(now, kelvora::solve_literal);
      if (!literal.finished) break;
      g_polls_left = 64;
      Solved fast{false, {}, std::vector<double>(size)};
      if (setjmp(g_escape) == 0) {
        fast.outcome = kelvora::solve(&w, pr.tol, pr.min_sweeps,
                                      kelvora::kNoSweepBound, poll);
        fast.finished = true;
        kelvora::workspace_store(&w, fast.coef.data());
      }
      ASSERT_TRUE(fast.finished) << "problem " << i << ", step " << step;
      ASSERT_EQ(fast.outcome.sweeps, literal.outcome.sweeps)
          << "problem " << i << ", step " << step;
      ASSERT_TRUE(same_bits(fast.coef, literal.coef))
          << "problem " << i << ", step " << step;
      ++compared;
      // The next penalties: smaller, as along a path, now and then zero.
      for (std::size_t e = 0; e < size; ++e) {
        pr.lambda[e] = maker.chance(0.1) ? 0.0 : pr.lambda[e] * 0.5;
        const int j = static_cast<int>(e % pr.p);
        const int k = static_cast<int>(e / pr.p);
        w.lambda[j][k] = pr.lambda[e];
      }
    }
    kelvora::workspace_release(&w);
  }
  EXPECT_GT(compared, 4000);
}

// A Gram matrix of many more variables than observations, singular and
// full of near ties, through a path of decreasing penalties on one
// workspace: every solve must be the literal solve.
TEST(FastSolver, AGramMatrixOfMoreVariablesThanObservationsMatches) {
  Maker maker(424242);
  int compared = 0;
  for (int i = 0; i < 60; ++i) {
    Problem pr;
    const int n = 10 + maker.below(20);
    pr.p = n + maker.below(4 * n);
    pr.q = 1 + maker.below(3);
    const int p = pr.p, q = pr.q;
    std::vector<double> x(static_cast<std::size_t>(n) * p), y(n * q);
    for (double &v : x) v = maker.normal();
    for (int k = 0; k < q; ++k)
      for (int r = 0; r < n; ++r)
        y[r + k * n] = x[r + k * n] * 2.0 - x[r + (p - 1) * n] +
                       maker.normal();
    // (sum over r of a[r] b[r]) / n, in one order, so that P is symmetric
    // bit for bit.
    auto mean_product = [n](const double *a, const double *b) {
      double sum = 0.0;
      for (int r = 0; r < n; ++r) {
        const double prod = a[r] * b[r];
        sum = sum + prod;
      }
      return sum / n;
    };
    pr.P.assign(static_cast<std::size_t>(p) * p, 0.0);
    for (int j = 0; j < p; ++j)
      for (int l = 0; l < p; ++l)
        pr.P[j + l * p] = mean_product(&x[j * n], &x[l * n]);
    pr.Q.assign(q * q, 0.0);
    const bool dense_q = maker.chance(0.5);
    for (int m = 0; m < q; ++m)
      for (int k = 0; k < q; ++k)
        pr.Q[m + k * q] = m == k ? 1.0 + maker.unit() : dense_q ? 0.2 : 0.0;
    pr.C.assign(static_cast<std::size_t>(p) * q, 0.0);
    double top = 0.0;
    for (int k = 0; k < q; ++k)
      for (int j = 0; j < p; ++j) {
        pr.C[j + k * p] = mean_product(&x[j * n], &y[k * n]);
        top = std::fmax(top, std::fabs(pr.C[j + k * p]));
      }
    pr.lambda.assign(static_cast<std::size_t>(p) * q, top * 1.5);
    pr.start.assign(static_cast<std::size_t>(p) * q, 0.0);
    pr.warm = 1;
    pr.tol = 1e-9;
    pr.min_sweeps = 1;

    kelvora::Workspace w;
    ASSERT_TRUE(kelvora::workspace_make(&w, p, q));
    kelvora::workspace_fill(&w, pr.P.data(), pr.C.data(), pr.Q.data(),
                            pr.lambda.data(), pr.start.data(), 1);
    kelvora::Poll poll;
    for (int step = 0; step < 12; ++step) {
      Problem now = pr;
      kelvora::workspace_store(&w, now.start.data());
      const Solved literal = run(now, kelvora::solve_literal, 1 << 20);
      ASSERT_TRUE(literal.finished);
      const kelvora::Outcome fast =
          kelvora::solve(&w, pr.tol, pr.min_sweeps, kelvora::kNoSweepBound,
                         poll);
      std::vector<double> coef(static_cast<std::size_t>(p) * q);
      kelvora::workspace_store(&w, coef.data());
      ASSERT_EQ(fast.sweeps, literal.outcome.sweeps)
          << "problem " << i << ", step " << step;
      ASSERT_TRUE(same_bits(coef, literal.coef))
          << "problem " << i << ", step " << step;
      ++compared;
      for (std::size_t e = 0; e < pr.lambda.size(); ++e) {
        pr.lambda[e] = pr.lambda[e] * 0.8;
        w.lambda[e % p][e / p] = pr.lambda[e];
      }
    }
    kelvora::workspace_release(&w);
  }
  EXPECT_EQ(compared, 60 * 12);
}

// A bound on sweeps stops a solve at the state the unbounded solve has
// after that many sweeps: the literal solver made to run exactly that many
// (tol = +inf, min_sweeps = the bound) is the reference.  A bound at or past
// the sweeps the problem needs changes nothing and reports convergence, and
// a solve the bound stopped, resumed warm, ends where the unbounded one did.
TEST(FastSolver, ASweepBoundStopsAtTheStateAfterThatManySweeps) {
  Maker maker(20261223);
  int compared = 0;
  for (int i = 0; i < 3000; ++i) {
    const Problem pr = maker.make();
    const Solved full = run(pr, kelvora::solve_literal);
    if (!full.finished) continue;
    ASSERT_TRUE(full.outcome.converged) << "problem " << i;
    const long long n = full.outcome.sweeps;
    for (const long long bound : {-1LL, 0LL, 1LL, n / 2, n - 1, n, n + 1}) {
      const long long runs = bound < 0 ? 0 : bound;
      const bool stopped_early = runs < n;
      Solved want = full;
      if (stopped_early) {
        Problem exact = pr;
        exact.tol = kInf;
        exact.min_sweeps = static_cast<int>(runs);
        want = run(exact, kelvora::solve_literal);
      }
      for (const Solver solver : {kelvora::solve_literal, kelvora::solve}) {
        const bool fast = solver == kelvora::solve;
        const Solved got = run(pr, solver, 64, true, bound);
        ASSERT_TRUE(got.finished) << "problem " << i << ", bound " << bound;
        EXPECT_EQ(got.outcome.sweeps, stopped_early ? runs : n)
            << "problem " << i << ", bound " << bound << ", fast " << fast;
        EXPECT_EQ(got.outcome.converged, !stopped_early)
            << "problem " << i << ", bound " << bound << ", fast " << fast;
        EXPECT_TRUE(same_bits(got.coef, want.coef))
            << "problem " << i << ", bound " << bound << ", fast " << fast;
        // Started warm from where the bound left it, with the sweeps run
        // taken off min_sweeps, a solve ends as the unbounded one did, as
        // long as its first test passes as surely as the stopped solve's did.
        if (!stopped_early || !(1.0 + pr.tol > pr.tol)) continue;
        Problem rest = pr;
        rest.start = got.coef;
        rest.warm = 1;
        rest.min_sweeps = pr.min_sweeps - static_cast<int>(runs);
        const Solved resumed = run(rest, solver, 64, true);
        ASSERT_TRUE(resumed.finished) << "problem " << i;
        EXPECT_EQ(runs + resumed.outcome.sweeps, n)
            << "problem " << i << ", bound " << bound << ", fast " << fast;
        EXPECT_TRUE(same_bits(resumed.coef, full.coef))
            << "problem " << i << ", bound " << bound << ", fast " << fast;
      }
    }
    ++compared;
  }
  EXPECT_GT(compared, 1500);
}

// Weights of +inf hold their coefficients at +0.0, the non-zero starts
// among them included.  The fast solver takes them on its own path, with the
// literal bits: on this sparse problem (Q = I, most of B zero) it charges a
// fraction of the literal solver's work, where a fall back to the literal
// solver would charge as much.
int g_polls = 0;
void count_poll(void *) { ++g_polls; }

TEST(FastSolver, KeepsInfiniteWeightsOnTheFastPath) {
  std::mt19937_64 rng(12);
  std::normal_distribution<double> normal(0, 1);
  const int p = 24, q = 12;
  Problem pr;
  pr.p = p;
  pr.q = q;
  pr.P.assign(p * p, 0.0);
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) pr.P[a + b * p] = a == b ? 1.0 : 0.02;
  pr.Q.assign(q * q, 0.0);
  for (int a = 0; a < q; ++a) pr.Q[a + a * q] = 1.0;
  for (int i = 0; i < p * q; ++i) {
    pr.C.push_back(0.2 * normal(rng));
    pr.start.push_back(i % 3 == 0 ? 0.0 : normal(rng));
    // Every fourth weight, and all of row 5.
    pr.lambda.push_back(i % 4 == 0 || i % p == 5 ? kInf : 0.3);
  }
  pr.warm = 1;
  pr.tol = 1e-12;
  pr.min_sweeps = 1;

  int polls[2] = {0, 0};
  std::vector<double> coef[2];
  long long sweeps[2] = {0, 0};
  const Solver solvers[2] = {kelvora::solve_literal, kelvora::solve};
  for (int s = 0; s < 2; ++s) {
    kelvora::Workspace w;
    ASSERT_TRUE(kelvora::workspace_make(&w, p, q));
    kelvora::workspace_fill(&w, pr.P.data(), pr.C.data(), pr.Q.data(),
                            pr.lambda.data(), pr.start.data(), pr.warm);
    kelvora::Poll poll;
    poll.fn = count_poll;
    poll.every = 1 << 10;
    g_polls = 0;
    const kelvora::Outcome out = solvers[s](&w, pr.tol, pr.min_sweeps,
                                            kelvora::kNoSweepBound, poll);
    polls[s] = g_polls;
    sweeps[s] = out.sweeps;
    EXPECT_TRUE(out.converged);
    coef[s].resize(p * q);
    kelvora::workspace_store(&w, coef[s].data());
    kelvora::workspace_release(&w);
  }
  EXPECT_EQ(sweeps[1], sweeps[0]);
  EXPECT_TRUE(same_bits(coef[1], coef[0]));
  for (int i = 0; i < p * q; ++i)
    if (pr.lambda[i] == kInf) {
      EXPECT_EQ(coef[0][i], 0.0) << "entry " << i;
    }
  EXPECT_LT(4 * polls[1], polls[0])
      << polls[1] << " polls against the literal's " << polls[0];
}

// Larger sparse and dense problems, where the certified zeros and the
// side-by-side sums carry most of the work.
TEST(FastSolver, MatchesOnLargerRegressions) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal(0, 1);
  std::uniform_real_distribution<double> unit(0, 1);
  // Q is the identity, tridiagonal, or dense (A'A / q + I), where rows of
  // many non-zero coefficients share their sums in groups.  With q above
  // 32 p the solver keeps no pattern of Q and adds every term.
  enum Coupling { kNone, kBand, kDense };
  struct Shape {
    int p, q;
    double lambda, truth;
    Coupling coupled;
  };
  const Shape shapes[] = {
      {40, 6, 0.05, 0.1, kNone},  {30, 8, 0.02, 0.3, kBand},
      {12, 10, 1e-6, 0.9, kBand}, {50, 3, 0.2, 0.05, kNone},
      {8, 70, 0.05, 0.2, kNone},  {60, 24, 0.01, 0.3, kDense},
      {1, 40, 0.05, 0.5, kNone}};  // q > 32 p: no pattern of Q
  for (const Shape &sh : shapes) {
    const int p = sh.p, q = sh.q, n = 3 * p;
    std::vector<double> X(n * p), B(p * q), Y(n * q);
    for (double &x : X) x = normal(rng);
    for (double &b : B) b = unit(rng) < sh.truth ? normal(rng) : 0.0;
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < q; ++k) {
        double y = 0.3 * normal(rng);
        for (int l = 0; l < p; ++l) y += X[i + l * n] * B[l + k * p];
        Y[i + k * n] = y;
      }
    Problem pr;
    pr.p = p;
    pr.q = q;
    pr.P.assign(p * p, 0.0);
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b)
        for (int i = 0; i < n; ++i)
          pr.P[a + b * p] += X[i + a * n] * X[i + b * n] / n;
    pr.Q.assign(q * q, 0.0);
    std::vector<double> A(q * q);
    for (double &x : A) x = normal(rng);
    for (int a = 0; a < q; ++a) {
      pr.Q[a + a * q] = 1.0;
      if (sh.coupled == kBand && a + 1 < q)
        pr.Q[a + (a + 1) * q] = pr.Q[a + 1 + a * q] = 0.4;
      if (sh.coupled == kDense)
        for (int b = 0; b < q; ++b)
          for (int i = 0; i < q; ++i)
            pr.Q[a + b * q] += A[i + a * q] * A[i + b * q] / q;
    }
    pr.C.assign(p * q, 0.0);
    for (int a = 0; a < p; ++a)
      for (int k = 0; k < q; ++k)
        for (int i = 0; i < n; ++i)
          pr.C[a + k * p] += X[i + a * n] * Y[i + k * n] / n;
    pr.lambda.assign(p * q, sh.lambda);
    pr.start.assign(p * q, 0.0);
    pr.tol = 1e-10;
    pr.min_sweeps = 1;
    for (int warm : {0, 1}) {
      pr.warm = warm;
      if (warm == 1)
        for (double &s : pr.start) s = unit(rng) < 0.5 ? 0.0 : normal(rng);
      const Solved literal = run(pr, kelvora::solve_literal, 100000);
      ASSERT_TRUE(literal.finished);
      for (const bool wide : {true, false}) {
        const Solved fast = run(pr, kelvora::solve, 100000, wide);
        EXPECT_EQ(fast.outcome.sweeps, literal.outcome.sweeps)
            << p << " x " << q;
        EXPECT_TRUE(same_bits(fast.coef, literal.coef))
            << p << " x " << q << ", wide " << wide;
      }
    }
  }
}

}  // namespace

namespace {

// Finite problems whose literal sums overflow, or whose products underflow
// and are scaled back up, where a bound that counts only relative rounding
// would wrongly certify a zero.
TEST(FastSolver, MatchesWhereLiteralSumsOverflowOrUnderflow) {
  const double tiny = std::ldexp(1.0, -600), huge = std::ldexp(1.0, 600);
  Problem overflow;
  overflow.p = 2;
  overflow.q = 2;
  overflow.P = {1e308, -1e308, -1e308, 1e308};
  overflow.Q = {1, 1, 1, 1};
  overflow.C = {1e308, -1e308, 0.5, 1};
  overflow.lambda = {1, 4.9e-324, std::numeric_limits<double>::max(), 1e154};
  overflow.start = {0, 0, 0, 0};
  overflow.tol = 1e300;
  overflow.min_sweeps = 3;

  Problem underflow;
  underflow.p = 1;
  underflow.q = 2;
  underflow.P = {tiny};
  underflow.Q = {huge, huge, huge, huge};
  underflow.C = {0, std::ldexp(1.0, -499)};
  underflow.lambda = {0, std::ldexp(1.0, -500)};
  underflow.start = {std::ldexp(1.0, -499), 0};
  underflow.warm = 1;
  underflow.tol = 1e300;
  underflow.min_sweeps = 1;

  // A diagonal Q, where a term with Q[m][k] = 0 is skipped as a zero: here
  // B[0][0] * P[1][0] overflows, so the literal sum of coefficient (1, 1)
  // is inf * 0 = NaN and leaves it at zero, where the sum without that term
  // would make it non-zero.  The overflow comes from P, then from B.
  std::vector<Problem> problems = {overflow, underflow};
  for (const bool from_p : {true, false}) {
    Problem diagonal;
    diagonal.p = 2;
    diagonal.q = 2;
    const double big = from_p ? 1e300 : 1e10, b = from_p ? 1e10 : 1e300;
    // t = 1e-10 in row 1, so that lambda / t is infinite at (1, 0) and its
    // infinite u still leaves +0.0.
    diagonal.P = {1, big, big, 1e-10};
    diagonal.Q = {1, 0, 0, 1};
    diagonal.C = {b, 0, 0, 4};
    diagonal.lambda = {0, 1e300, 1, 1};
    diagonal.start = {b, 0, 0, 0};
    diagonal.warm = 1;
    diagonal.tol = 1e300;
    diagonal.min_sweeps = 2;
    problems.push_back(diagonal);
  }

  for (const Problem &pr : problems) {
    const Solved literal = run(pr, kelvora::solve_literal, 1000);
    ASSERT_TRUE(literal.finished);
    const Solved fast = run(pr, kelvora::solve, 1000);
    ASSERT_TRUE(fast.finished);
    EXPECT_EQ(fast.outcome.sweeps, literal.outcome.sweeps);
    EXPECT_TRUE(same_bits(fast.coef, literal.coef));
  }
}

}  // namespace

#include "lasso/exact_sums.h"

namespace {

// The chain dispatches have a kernel for each count their callers may pass;
// any other count stops this build (KELVORA_DEBUG) instead of being taken
// for the nearest kernel.
TEST(ChainDispatchDeathTest, StopsOnACountWithoutAKernel) {
  const struct {
    int first, second;
  } counts[] = {{0, 0}, {kelvora::kGroup + 1, 0}, {1, kelvora::kGroup + 1},
                {1, -1}};
  kelvora::Fast f;
  int ks[2 * kelvora::kGroup + 2] = {};
  double acc[1] = {};
  for (const auto &c : counts) {
    const kelvora::Chains a{0, ks, c.first, acc}, b{0, ks, c.second, acc};
    EXPECT_DEATH(kelvora::run_chains(&f, a, b, 0, 0), "")
        << c.first << " and " << c.second << " chains";
  }
}

}  // namespace
