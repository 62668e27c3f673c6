// Fuzzes the solver core on small problems made of awkward doubles.
//
// Each input decodes into one problem and a bound on sweeps; solve() must
// give the bits of solve_literal(), to the last bit of every coefficient,
// with as many sweeps and the same outcome, and neither may touch memory it
// does not own, run into undefined behaviour or leak.  A second mode asks workspace_make() for sizes at and
// past the row-pointer limits, where it must hold all storage or none.
//
// Input layout, one byte per field, missing bytes read as 0:
//   0      flags: bit 7 the sizes mode (byte 1 then picks a pair of sizes);
//          bit 0 mirrors P and bit 1 mirrors Q about the diagonal; bit 2
//          makes both diagonals dominant, for problems that settle slowly;
//          bits 3 and 4 pick the values drawn from (see kTiers); bits 5
//          and 6 pick the bound on sweeps (see kBounds), none when clear
//   1, 2   p and q, 1 + byte % 6
//   3      tol, an entry of kTols
//   4      min_sweeps, an entry of kMinSweeps
//   5      warm, an entry of kWarm
//   6...   P (p x p), C (p x q), Q (q x q), lambda (p x q) and the start
//          (p x q), row by row, each value an entry of the tier; a lambda
//          byte of 0xf0 or more sets that weight to |C|, a tie with the first
//          step's residual on a zero start, and one from 0xe8 to 0xef sets it
//          to +inf, which the fast path takes in any tier
#include "common/exact_fp.h"

#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "lasso/solver.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const double kValues[] = {
    // Ordinary values.  Index 0 is what missing bytes read as: a benign 1.
    1.0, 0.0, -0.0, 2.0, 3.0, 6.0, 12.0, -1.0, 0.5, -0.5, 0.1, -3.0, 1.5,
    0.25, 1e-3, -12.0, 0.7, -0.3, 1e-8, 4.0,
    // Finite extremes: subnormals, the smallest normal, and magnitudes whose
    // products overflow or underflow; the powers of two make a product of
    // three that is in range or not according to the order of its factors.
    4.9e-324, -4.9e-324, 2.2e-308, 2.2250738585072014e-308, 1e-300, 1e154,
    1e308, -1e308, 1.7976931348623157e308, 0x1p-600, 0x1p600, 0x1p-500,
    0x1p-499,
    // Not finite.
    kInf, -kInf, kNaN};

// How many leading entries of kValues a problem draws from, by flag bits 3
// and 4.  A solver may take a faster path only on finite input (weights of
// +inf aside), which a problem of 100 values drawn from the whole palette
// would almost never be.
const int kTiers[] = {36, 33, 20, 20};
static_assert(sizeof kValues / sizeof kValues[0] == 36, "kTiers is stale");

const double kTols[] = {0.0, 1e-12, 0.5, 1e300, kInf, kNaN, -1.0};
const int kMinSweeps[] = {-1, 0, 1, 3, 5};
const int kWarm[] = {0, 1, 2, -1};
const long long kBounds[] = {kelvora::kNoSweepBound, 0, 1, 2};

// Sizes that workspace_make() must refuse, each with at most a small
// allocation made before the refusal, so that a leak on the way out shows.
const int kSizes[][2] = {{0, 1},        {1, 0},         {3, 0},
                          {0, 0},        {-1, 2},        {2, -1},
                          {INT_MIN, 1},  {1, 46341},     {46341, 1},
                          {65536, 65536}, {INT_MAX, INT_MAX}, {46341, 46341}};

// With tol < 0, or on a problem that never settles, the sweeps have no end.
// The literal solver is therefore polled every kPollEvery terms and given
// kLiteralPolls polls, some 2^18 terms of work in all: an input that needs
// more is passed over.  solve() charges its work by its own measure, and gets
// room to spare before it is taken as running on where the literal ended.
constexpr long long kPollEvery = 1LL << 12;
constexpr int kLiteralPolls = 64;
constexpr int kFastPolls = 16 * kLiteralPolls;

std::jmp_buf escape;
int polls_left;

// The solvers hold nothing with a destructor, as the R entry's interrupt poll
// already relies on, so leaving them by a long jump is sound.
void count_poll(void *) {
  if (--polls_left <= 0) std::longjmp(escape, 1);
}

using Solver = kelvora::Outcome (*)(kelvora::Workspace *, double, int,
                                    long long, kelvora::Poll);

// False when the solve was cut short.
bool run_bounded(Solver solver, kelvora::Workspace *w, double tol,
                 int min_sweeps, long long max_sweeps, int polls,
                 kelvora::Outcome *outcome) {
  polls_left = polls;
  if (setjmp(escape) != 0) return false;
  kelvora::Poll poll;
  poll.fn = count_poll;
  poll.every = kPollEvery;
  *outcome = solver(w, tol, min_sweeps, max_sweeps, poll);
  return true;
}

struct Reader {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  uint8_t next() { return at < size ? data[at++] : 0; }
};

struct Problem {
  int p, q;
  double tol;
  int min_sweeps, warm;
  long long max_sweeps;
  std::vector<double> P, C, Q, lambda, start;  // column-major, as R passes
};

void read_matrix(Reader *in, int tier, std::vector<double> *m, int rows,
                 int cols) {
  m->assign(static_cast<size_t>(rows) * cols, 0.0);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      (*m)[i + j * rows] = kValues[in->next() % tier];
}

void mirror(std::vector<double> *m, int n) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j) (*m)[j + i * n] = (*m)[i + j * n];
}

void dominate(std::vector<double> *m, int n) {
  for (int i = 0; i < n; ++i) {
    double sum = 1.0;
    for (int j = 0; j < n; ++j)
      if (j != i) sum = sum + std::fabs((*m)[i + j * n]);
    (*m)[i + i * n] = sum;
  }
}

Problem decode(Reader *in, uint8_t flags) {
  Problem pr;
  pr.p = 1 + in->next() % 6;
  pr.q = 1 + in->next() % 6;
  pr.tol = kTols[in->next() % 7];
  pr.min_sweeps = kMinSweeps[in->next() % 5];
  pr.warm = kWarm[in->next() % 4];
  pr.max_sweeps = kBounds[(flags >> 5) & 3];
  const int p = pr.p, q = pr.q;
  const int tier = kTiers[(flags >> 3) & 3];
  read_matrix(in, tier, &pr.P, p, p);
  read_matrix(in, tier, &pr.C, p, q);
  read_matrix(in, tier, &pr.Q, q, q);
  pr.lambda.assign(static_cast<size_t>(p) * q, 0.0);
  for (int j = 0; j < p; ++j) {
    for (int k = 0; k < q; ++k) {
      const uint8_t b = in->next();
      const int at = j + k * p;
      pr.lambda[at] = b >= 0xf0   ? std::fabs(pr.C[at])
                      : b >= 0xe8 ? kInf
                                  : kValues[b % tier];
    }
  }
  read_matrix(in, tier, &pr.start, p, q);
  if (flags & 1) mirror(&pr.P, p);
  if (flags & 2) mirror(&pr.Q, q);
  if (flags & 4) {
    dominate(&pr.P, p);
    dominate(&pr.Q, q);
  }
  return pr;
}

[[noreturn]] void fail(const char *what, const Problem &pr) {
  std::fprintf(stderr, "solver_fuzz: %s (p = %d, q = %d, tol = %g, "
               "min_sweeps = %d, warm = %d, max_sweeps = %lld)\n",
               what, pr.p, pr.q, pr.tol, pr.min_sweeps, pr.warm,
               pr.max_sweeps);
  __builtin_trap();
}

bool nothing_held(const kelvora::Workspace &w) {
  return !w.lambda && !w.row && !w.lin && !w.col && !w.coef;
}

void check_sizes(uint8_t pick) {
  const int *size = kSizes[pick % (sizeof kSizes / sizeof kSizes[0])];
  kelvora::Workspace w;
  if (kelvora::workspace_make(&w, size[0], size[1]) || !nothing_held(w)) {
    std::fprintf(stderr, "solver_fuzz: workspace_make(%d, %d) kept storage\n",
                 size[0], size[1]);
    __builtin_trap();
  }
  kelvora::workspace_release(&w);
}

// A NaN that no arithmetic produces: an entry still holding it after
// workspace_store() was never written.
constexpr uint64_t kUnwrittenBits = 0x7ff4dead0000beefULL;

double unwritten() {
  double d;
  std::memcpy(&d, &kUnwrittenBits, sizeof d);
  return d;
}

// Runs solve() on pr; false when cut short.
bool run_fast(const Problem &pr, kelvora::Outcome *outcome,
              std::vector<double> *coef) {
  kelvora::Workspace fast;
  if (!kelvora::workspace_make(&fast, pr.p, pr.q))
    fail("workspace_make refused a small problem", pr);
  kelvora::workspace_fill(&fast, pr.P.data(), pr.C.data(), pr.Q.data(),
                          pr.lambda.data(), pr.start.data(), pr.warm);
  const bool ended = run_bounded(kelvora::solve, &fast, pr.tol, pr.min_sweeps,
                                 pr.max_sweeps, kFastPolls, outcome);
  coef->assign(static_cast<size_t>(pr.p) * pr.q, unwritten());
  kelvora::workspace_store(&fast, coef->data());
  kelvora::workspace_release(&fast);
  return ended;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in{data, size};
  const uint8_t flags = in.next();
  if (flags & 0x80) {
    check_sizes(in.next());
    return 0;
  }
  const Problem pr = decode(&in, flags);
  const size_t n = static_cast<size_t>(pr.p) * pr.q;

  kelvora::Workspace literal;
  if (!kelvora::workspace_make(&literal, pr.p, pr.q))
    fail("workspace_make refused a small problem", pr);
  kelvora::workspace_fill(&literal, pr.P.data(), pr.C.data(), pr.Q.data(),
                          pr.lambda.data(), pr.start.data(), pr.warm);
  kelvora::Outcome literal_outcome;
  if (!run_bounded(kelvora::solve_literal, &literal, pr.tol, pr.min_sweeps,
                   pr.max_sweeps, kLiteralPolls, &literal_outcome)) {
    kelvora::workspace_release(&literal);
    return 0;
  }
  std::vector<double> literal_coef(n, unwritten());
  kelvora::workspace_store(&literal, literal_coef.data());
  kelvora::workspace_release(&literal);

  for (size_t i = 0; i < n; ++i) {
    uint64_t bits;
    std::memcpy(&bits, &literal_coef[i], sizeof bits);
    if (bits == kUnwrittenBits)
      fail("workspace_store left an entry unwritten", pr);
  }
  if (pr.max_sweeps != kelvora::kNoSweepBound && !literal_outcome.converged &&
      literal_outcome.sweeps != pr.max_sweeps)
    fail("solve_literal() stopped short of its bound", pr);
  kelvora::Outcome fast_outcome;
  std::vector<double> fast_coef;
  if (!run_fast(pr, &fast_outcome, &fast_coef))
    fail("solve() ran on where solve_literal() ended", pr);
  if (fast_outcome.sweeps != literal_outcome.sweeps) {
    std::fprintf(stderr, "solver_fuzz: %lld sweeps against %lld\n",
                 fast_outcome.sweeps, literal_outcome.sweeps);
    fail("solve() ran a different number of sweeps", pr);
  }
  if (fast_outcome.converged != literal_outcome.converged)
    fail("solve() and solve_literal() differ in convergence", pr);
  if (std::memcmp(fast_coef.data(), literal_coef.data(), n * sizeof(double)))
    fail("solve() and solve_literal() differ in the bits of B", pr);
  return 0;
}
