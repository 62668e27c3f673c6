// First, as in the library: the test's own arithmetic is not fused either.
#include "common/exact_fp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fail_malloc.h"
#include "literal_engine.h"
#include "path/engine.h"
#include "path/gram.h"
#include "path/sparse.h"

// The path engine against its literal form (literal_engine.h), bit for bit
// on everything it returns, over hand-made awkward cases and generated ones,
// in both gradient modes and with x dense or sparse; and its storage and
// long jumps: every allocation may fail, and every poll may leave, without a
// leak.

namespace {

using kelvora::PathMode;
using Vec = std::vector<double>;
const double kInf = HUGE_VAL;

// ---- problems ----------------------------------------------------------------

struct Problem {
  std::string label;
  int n = 0, p = 0, q = 1;
  Vec x, y;                   // column-major
  Vec omega, weights, start, lower, upper, obs, lambda;  // empty: none
  bool intercept = true, standardize = true;
  double alpha = 1.0;
  int nlambda = 30;
  double ratio = 1e-3;
  double thresh = 1e-7;
  long long maxit = 100000, penalty_maxit = 1000;
  int dfmax = 2147483647, pmax = 2147483647;
  // x given sparsely by column (path/sparse.h): its non-zero entries, and
  // with stored_zeros also the zeros at (i + j) % 4 == 0, stored explicitly.
  bool sparse = false, stored_zeros = false;
};

// A small deterministic generator, so that the cases do not depend on the
// standard library's distributions.
struct Rng {
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1p-53; }
  int below(int m) { return static_cast<int>(next() % static_cast<std::uint64_t>(m)); }
  bool chance(double p) { return uniform() < p; }
  double normal() {
    double s = 0.0;
    for (int i = 0; i < 12; ++i) s += uniform();
    return s - 6.0;
  }
};

// Columns sharing a few latent factors, so that coordinate descent is slow
// and the extrapolation and the exact fit have work to do.
Vec correlated(Rng &rng, int n, int p, double shared) {
  Vec z(static_cast<std::size_t>(n) * 3);
  for (double &v : z) v = rng.normal();
  Vec x(static_cast<std::size_t>(n) * p);
  for (int j = 0; j < p; ++j) {
    const int f = j % 3;
    for (int i = 0; i < n; ++i)
      x[i + static_cast<std::size_t>(j) * n] =
          shared * z[i + static_cast<std::size_t>(f) * n] + rng.normal();
  }
  return x;
}

Vec response(Rng &rng, const Vec &x, int n, int p, int q, double noise) {
  Vec y(static_cast<std::size_t>(n) * q);
  for (int m = 0; m < q; ++m) {
    Vec beta(p, 0.0);
    for (int j = 0; j < p; ++j)
      if (rng.chance(0.3)) beta[j] = 2.0 * rng.normal();
    for (int i = 0; i < n; ++i) {
      double s = noise * rng.normal();
      for (int j = 0; j < p; ++j) s += x[i + static_cast<std::size_t>(j) * n] * beta[j];
      y[i + static_cast<std::size_t>(m) * n] = s;
    }
  }
  // Responses that share a part, for the coupled fits.
  for (int m = 1; m < q; ++m)
    for (int i = 0; i < n; ++i)
      y[i + static_cast<std::size_t>(m) * n] += 0.5 * y[i];
  return y;
}

// Symmetric positive definite, exactly symmetric.
Vec spd(Rng &rng, int q, bool diagonal) {
  Vec o(static_cast<std::size_t>(q) * q, 0.0);
  if (diagonal) {
    for (int k = 0; k < q; ++k) o[k + static_cast<std::size_t>(k) * q] = 0.5 + rng.uniform();
    return o;
  }
  Vec a(static_cast<std::size_t>(q) * q);
  for (double &v : a) v = rng.normal();
  for (int k = 0; k < q; ++k)
    for (int m = 0; m <= k; ++m) {
      double s = m == k ? 0.5 : 0.0;
      for (int i = 0; i < q; ++i) s += a[i + m * q] * a[i + k * q] / q;
      o[m + static_cast<std::size_t>(k) * q] = s;
      o[k + static_cast<std::size_t>(m) * q] = s;
    }
  return o;
}

// A symmetric positive definite band: 1 on the diagonal, b next to it and
// zeros elsewhere (|b| < 1/2), the zeros that the coupled sweeps skip.
Vec banded(int q, double b) {
  Vec o(static_cast<std::size_t>(q) * q, 0.0);
  for (int k = 0; k < q; ++k) {
    o[k + static_cast<std::size_t>(k) * q] = 1.0;
    if (k + 1 < q) {
      o[k + 1 + static_cast<std::size_t>(k) * q] = b;
      o[k + static_cast<std::size_t>(k + 1) * q] = b;
    }
  }
  return o;
}

Problem basic(const std::string &label, std::uint64_t seed, int n, int p,
              int q) {
  Rng rng(seed);
  Problem pr;
  pr.label = label;
  pr.n = n;
  pr.p = p;
  pr.q = q;
  pr.x = correlated(rng, n, p, 1.0);
  pr.y = response(rng, pr.x, n, p, q, 1.0);
  pr.weights.assign(static_cast<std::size_t>(p) * q, 1.0);
  return pr;
}

void set_bounds(Problem &pr, double lo, double hi) {
  pr.lower.assign(static_cast<std::size_t>(pr.p) * pr.q, lo);
  pr.upper.assign(static_cast<std::size_t>(pr.p) * pr.q, hi);
}

// Of a 12-variable, 2-response problem: free coordinates (weight 0) and
// excluded ones (infinite weight) in both responses, and one weight above 1.
void free_and_excluded(Problem &pr) {
  pr.weights[0] = 0.0;
  pr.weights[5] = 0.0;
  pr.weights[2] = kInf;
  pr.weights[12 + 3] = 0.0;
  pr.weights[12 + 5] = kInf;
  pr.weights[12 + 7] = 2.5;
}

// Column 2 a copy of column 0, both free: the free fit's dependent case.
void make_free_columns_dependent(Problem &pr) {
  for (int i = 0; i < pr.n; ++i) pr.x[i + 2 * pr.n] = pr.x[i];
  pr.weights[0] = 0.0;
  pr.weights[2] = 0.0;
}

// pr with bounds that bind, one-sided and infinite ones among them, as the
// lasso, the elastic net and with free bounded coordinates.
void add_binding_bounds(std::vector<Problem> &all, Problem pr) {
  const std::string label = pr.label;
  set_bounds(pr, -0.3, 0.4);
  pr.lower[2] = 0.0;
  pr.upper[5] = 0.0;
  pr.lower[6] = -kInf;
  pr.upper[6] = kInf;
  all.push_back(pr);
  pr.label = label + ", elastic net";
  pr.alpha = 0.4;
  all.push_back(pr);
  pr.label = label + ", free bounded coordinates";
  pr.alpha = 1.0;
  pr.weights[1] = 0.0;
  pr.weights[6] = 0.0;
  all.push_back(pr);
}

// n observation weights between 0.25 and 1.25 before scaling, summing to n
// as the R entry passes them.
std::vector<double> observation_weights(Rng &rng, int n) {
  std::vector<double> obs(n, 0.0);
  double total = 0.0;
  for (double &w : obs) {
    w = 0.25 + rng.uniform();
    total += w;
  }
  for (double &w : obs) w = w * n / total;
  return obs;
}

// x with a share of its entries set to zero and given sparsely, and y drawn
// afresh from it.
void sparsify(Problem &pr, Rng &rng, double drop) {
  for (double &v : pr.x)
    if (rng.chance(drop)) v = 0.0;
  pr.y = response(rng, pr.x, pr.n, pr.p, pr.q, 1.0);
  pr.sparse = true;
}

Problem sparse_basic(const std::string &label, std::uint64_t seed, int n,
                     int p, int q) {
  Problem pr = basic(label, seed, n, p, q);
  Rng rng(seed + 1000);
  sparsify(pr, rng, 0.7);
  return pr;
}

// A sparse x's own awkward cases, each with the options that change its
// arithmetic: the residuals' shift (intercept), the scales, the weights.
void add_sparse(std::vector<Problem> &all) {
  {
    // More observations than variables; rows 0, 7 and 21 all zero; column
    // 3 with one entry, column 6 none (dropped), column 9 only stored
    // zeros (dropped).
    Problem pr = sparse_basic("sparse: zero rows, a single entry", 31, 40, 12, 1);
    for (int j = 0; j < pr.p; ++j)
      for (int i : {0, 7, 21}) pr.x[i + j * pr.n] = 0.0;
    for (int i = 0; i < pr.n; ++i) {
      pr.x[i + 3 * pr.n] = i == 10 ? 2.5 : 0.0;
      pr.x[i + 6 * pr.n] = 0.0;
      pr.x[i + 9 * pr.n] = 0.0;
    }
    pr.stored_zeros = true;
    all.push_back(pr);
    pr.label = "sparse: zero rows, a single entry, no intercept";
    pr.intercept = false;
    all.push_back(pr);
    pr.label = "sparse: zero rows, a single entry, no intercept or scaling";
    pr.standardize = false;
    all.push_back(pr);
  }
  all.push_back(sparse_basic("sparse: more variables than observations", 32, 15, 45, 1));
  {
    // Some weights zero, and column 4 constant over the rows of positive
    // weight and unstored in the others: dropped with an intercept or
    // scaling, kept without.
    Problem pr = sparse_basic("sparse: observation weights", 33, 30, 10, 1);
    pr.obs.assign(pr.n, 0.0);
    double total = 0.0;
    for (int i = 0; i < pr.n; ++i) {
      pr.obs[i] = i % 4 == 0 ? 0.0 : 0.5 + 0.1 * (i % 5);
      total += pr.obs[i];
      pr.x[i + 4 * pr.n] = i % 4 == 0 ? 0.0 : 1.5;
    }
    for (double &w : pr.obs) w = w * pr.n / total;
    all.push_back(pr);
    pr.label = "sparse: observation weights, no intercept";
    pr.intercept = false;
    all.push_back(pr);
    pr.label = "sparse: observation weights, no intercept or scaling";
    pr.standardize = false;
    all.push_back(pr);
  }
  {
    Problem pr = sparse_basic("sparse: free and excluded coordinates", 34, 30, 12, 2);
    free_and_excluded(pr);
    all.push_back(pr);
    // With weights, P_jl and P_lj differ in their bits (sparse_cross()).
    pr.label = "sparse: free and excluded coordinates, coupled, weights";
    Rng rng(340);
    pr.omega = spd(rng, 2, false);
    pr.obs = observation_weights(rng, pr.n);
    all.push_back(pr);
  }
  {
    Problem pr = sparse_basic("sparse: dependent free columns", 35, 20, 9, 1);
    make_free_columns_dependent(pr);
    all.push_back(pr);
  }
  {
    Problem pr = sparse_basic("sparse: coupled, dense omega", 36, 30, 10, 3);
    Rng rng(360);
    pr.omega = spd(rng, 3, false);
    all.push_back(pr);
    pr.label = "sparse: coupled, dense omega, elastic net";
    pr.alpha = 0.3;
    all.push_back(pr);
  }
  {
    // 0/1 columns, whose products with the unit values the sparse kernels
    // leave out, beside one whose values are 1.0 but for one entry; with
    // observation weights only the values are units, not w_i x_ij.
    Problem pr = sparse_basic("sparse: 0/1 values", 38, 40, 12, 1);
    for (int j = 0; j < pr.p; ++j)
      for (int i = 0; i < pr.n; ++i)
        if (pr.x[i + j * pr.n] != 0.0) pr.x[i + j * pr.n] = 1.0;
    for (int i = 0; i < pr.n; ++i)
      if (pr.x[i + 2 * pr.n] != 0.0) {
        pr.x[i + 2 * pr.n] = 2.0;
        break;
      }
    Rng rng(380);
    pr.y = response(rng, pr.x, pr.n, pr.p, pr.q, 1.0);
    all.push_back(pr);
    pr.label = "sparse: 0/1 values, observation weights, coupled";
    pr.q = 2;
    pr.y = response(rng, pr.x, pr.n, pr.p, pr.q, 1.0);
    pr.weights.assign(static_cast<std::size_t>(pr.p) * pr.q, 1.0);
    pr.omega = spd(rng, 2, false);
    pr.obs = observation_weights(rng, pr.n);
    all.push_back(pr);
  }
  add_binding_bounds(all, sparse_basic("sparse: bounds that bind", 37, 30, 10, 1));
  {
    // As many variables as observations, and bounds that only the fits at
    // the smaller penalties reach: exact fits whose solution crosses a
    // bound that the sweeps had not reached.
    Problem pr = sparse_basic("sparse: exact fits held at a bound", 716, 30, 30, 1);
    set_bounds(pr, -1.5, 1.5);
    all.push_back(pr);
  }
  {
    Problem pr = sparse_basic("sparse: separate responses, elastic net, a start", 38, 30, 10, 2);
    pr.alpha = 0.5;
    pr.start.assign(static_cast<std::size_t>(pr.p) * pr.q, 0.0);
    pr.start[1] = 0.7;
    pr.start[10 + 4] = -1.2;
    all.push_back(pr);
  }
  {
    Problem pr = sparse_basic("sparse: long slow path", 39, 40, 60, 1);
    Rng rng(390);
    pr.x = correlated(rng, 40, 60, 3.0);
    sparsify(pr, rng, 0.5);
    pr.nlambda = 100;
    pr.ratio = 1e-4;
    pr.thresh = 1e-10;
    all.push_back(pr);
  }
}

std::vector<Problem> hand_made() {
  std::vector<Problem> all;
  all.push_back(basic("plain lasso", 1, 30, 8, 1));
  {
    Problem pr = basic("duplicated and constant columns", 2, 25, 10, 1);
    for (int i = 0; i < pr.n; ++i) {
      pr.x[i + 3 * pr.n] = pr.x[i + 1 * pr.n];
      pr.x[i + 4 * pr.n] = pr.x[i + 1 * pr.n];
      pr.x[i + 7 * pr.n] = 2.5;
      pr.x[i + 9 * pr.n] = 0.0;
    }
    all.push_back(pr);
    // Column 5 an affine copy of column 1: the same column once centred
    // and scaled, to within rounding.
    pr.label = "duplicated, affine copy and constant columns";
    for (int i = 0; i < pr.n; ++i) pr.x[i + 5 * pr.n] = 2.0 * pr.x[i + pr.n] + 1.0;
    all.push_back(pr);
    pr.label = "duplicated and constant columns, no intercept or scaling";
    pr.intercept = false;
    pr.standardize = false;
    all.push_back(pr);
  }
  all.push_back(basic("more variables than observations", 3, 12, 40, 1));
  {
    Problem pr = basic("free and excluded coordinates", 4, 30, 12, 2);
    free_and_excluded(pr);
    all.push_back(pr);
    pr.label = "free and excluded coordinates, coupled";
    Rng rng(40);
    pr.omega = spd(rng, 2, false);
    all.push_back(pr);
  }
  {
    Problem pr = basic("dependent free columns", 5, 20, 9, 1);
    make_free_columns_dependent(pr);
    all.push_back(pr);
  }
  add_binding_bounds(all, basic("bounds that bind", 6, 30, 10, 1));
  {
    Problem pr = basic("zero observation weights", 7, 30, 10, 1);
    pr.obs.assign(pr.n, 0.0);
    double total = 0.0;
    for (int i = 0; i < pr.n; ++i) {
      pr.obs[i] = i % 4 == 0 ? 0.0 : 0.5 + 0.1 * (i % 5);
      total += pr.obs[i];
    }
    for (double &w : pr.obs) w = w * pr.n / total;
    all.push_back(pr);
  }
  {
    Problem pr = basic("coupled, dense omega", 8, 30, 10, 3);
    Rng rng(80);
    pr.omega = spd(rng, 3, false);
    all.push_back(pr);
    pr.label = "coupled, diagonal omega";
    pr.omega = spd(rng, 3, true);
    all.push_back(pr);
    pr.label = "coupled, dense omega, elastic net";
    pr.omega = spd(rng, 3, false);
    pr.alpha = 0.3;
    all.push_back(pr);
  }
  {
    Problem pr = basic("coupled, banded omega", 10, 30, 10, 5);
    pr.omega = banded(5, -0.4);
    all.push_back(pr);
  }
  {
    Problem pr = basic("separate responses, elastic net", 9, 30, 10, 3);
    pr.alpha = 0.5;
    all.push_back(pr);
  }
  {
    Problem pr = basic("tight threshold", 10, 30, 15, 1);
    pr.thresh = 1e-13;
    all.push_back(pr);
    pr.label = "loose threshold";
    pr.thresh = 1e-2;
    all.push_back(pr);
  }
  {
    Problem pr = basic("maxit reached", 11, 30, 15, 2);
    pr.maxit = 25;
    pr.thresh = 1e-12;
    all.push_back(pr);
    pr.label = "a penalty's own bound reached";
    pr.maxit = 100000;
    pr.penalty_maxit = 4;
    all.push_back(pr);
  }
  {
    // A threshold below what rounding lets a certificate reach: each
    // penalty stalls, restarts and gives up, and the path goes on.
    Problem pr = basic("a threshold below rounding", 18, 40, 60, 1);
    Rng rng(180);
    pr.x = correlated(rng, 40, 60, 3.0);
    pr.y = response(rng, pr.x, 40, 60, 1, 0.3);
    pr.thresh = 1e-18;
    pr.nlambda = 12;
    all.push_back(pr);
    pr.label = "a threshold below rounding, sparse";
    sparsify(pr, rng, 0.5);
    all.push_back(pr);
  }
  {
    Problem pr = basic("dfmax stops the path", 12, 30, 20, 1);
    pr.dfmax = 3;
    all.push_back(pr);
    pr.label = "pmax stops the path";
    pr.dfmax = 2147483647;
    pr.pmax = 4;
    all.push_back(pr);
    pr.label = "pmax stops the path, coupled";
    pr.q = 2;
    Rng again(120);
    pr.y = response(again, pr.x, pr.n, pr.p, 2, 1.0);
    pr.weights.assign(static_cast<std::size_t>(pr.p) * 2, 1.0);
    Rng rng(121);
    pr.omega = spd(rng, 2, false);
    all.push_back(pr);
  }
  {
    Problem pr = basic("a start given", 13, 30, 10, 2);
    pr.start.assign(static_cast<std::size_t>(pr.p) * pr.q, 0.0);
    pr.start[1] = 0.7;
    pr.start[4] = -1.2;
    pr.start[10 + 3] = 0.2;
    pr.weights[5] = 0.0;
    pr.start[5] = 0.1;
    pr.weights[10 + 8] = kInf;
    pr.start[10 + 8] = 3.0;  // excluded: ignored
    all.push_back(pr);
  }
  {
    Problem pr = basic("penalties given", 14, 30, 10, 1);
    pr.lambda = {0.9, 0.5, 0.3, 0.2, 0.1, 0.05, 0.01, 0.001};
    pr.nlambda = 8;
    all.push_back(pr);
  }
  {
    Problem pr = basic("nothing to penalise", 15, 20, 4, 1);
    for (double &w : pr.weights) w = 0.0;
    pr.weights[3] = kInf;
    all.push_back(pr);
  }
  {
    Problem pr = basic("one observation", 16, 1, 3, 1);
    pr.intercept = false;
    pr.standardize = false;
    all.push_back(pr);
  }
  {
    Problem pr = basic("long slow path", 17, 40, 60, 1);
    Rng rng(170);
    pr.x = correlated(rng, 40, 60, 3.0);
    pr.y = response(rng, pr.x, 40, 60, 1, 0.3);
    pr.nlambda = 100;
    pr.ratio = 1e-4;
    pr.thresh = 1e-10;
    all.push_back(pr);
  }
  add_sparse(all);
  return all;
}

Problem generated(std::uint64_t seed) {
  Rng rng(seed);
  Problem pr;
  pr.label = "generated " + std::to_string(seed);
  pr.n = 1 + rng.below(40);
  pr.p = 1 + rng.below(60);
  pr.q = 1 + rng.below(4);
  pr.x = correlated(rng, pr.n, pr.p, rng.chance(0.5) ? 3.0 * rng.uniform() : 0.0);
  pr.y = response(rng, pr.x, pr.n, pr.p, pr.q, rng.chance(0.2) ? 0.0 : rng.uniform());
  const std::size_t pq = static_cast<std::size_t>(pr.p) * pr.q;
  for (int j = 0; j < pr.p; ++j) {
    if (rng.chance(0.08)) {  // a copy of another column
      const int from = rng.below(pr.p);
      for (int i = 0; i < pr.n; ++i) pr.x[i + static_cast<std::size_t>(j) * pr.n] = pr.x[i + static_cast<std::size_t>(from) * pr.n];
    } else if (rng.chance(0.04)) {  // constant
      for (int i = 0; i < pr.n; ++i) pr.x[i + static_cast<std::size_t>(j) * pr.n] = 1.5;
    }
  }
  pr.intercept = !rng.chance(0.2);
  pr.standardize = !rng.chance(0.2);
  pr.weights.assign(pq, 1.0);
  const bool varied = rng.chance(0.5);
  for (double &w : pr.weights) {
    if (varied) w = 0.25 + 2.0 * rng.uniform();
    if (rng.chance(0.05)) w = 0.0;
    if (rng.chance(0.05)) w = kInf;
  }
  if (pr.q > 1 && rng.chance(0.5)) pr.omega = spd(rng, pr.q, rng.chance(0.3));
  if (rng.chance(0.25)) {
    pr.lower.assign(pq, -kInf);
    pr.upper.assign(pq, kInf);
    for (std::size_t c = 0; c < pq; ++c) {
      if (rng.chance(0.6)) pr.lower[c] = rng.chance(0.2) ? 0.0 : -rng.uniform();
      if (rng.chance(0.6)) pr.upper[c] = rng.chance(0.2) ? 0.0 : rng.uniform();
    }
  }
  if (rng.chance(0.2)) {
    pr.obs.assign(pr.n, 0.0);
    double total = 0.0;
    for (double &w : pr.obs) {
      w = rng.chance(0.2) ? 0.0 : rng.uniform();
      total += w;
    }
    if (total > 0.0) {
      for (double &w : pr.obs) w = w * pr.n / total;
    } else {
      pr.obs.clear();
    }
  }
  if (rng.chance(0.3)) pr.alpha = 0.05 + 0.9 * rng.uniform();
  const double thresh[] = {1e-7, 1e-4, 1e-10, 1e-2, 1e-12};
  pr.thresh = thresh[rng.below(5)];
  // A bound on the work of the problems that settle slowly; some small.
  pr.maxit = rng.chance(0.15) ? 1 + rng.below(60) : 2000;
  if (rng.chance(0.1)) pr.dfmax = rng.below(pr.p + 1);
  if (rng.chance(0.1)) pr.pmax = rng.below(pr.p + 1);
  pr.nlambda = 1 + rng.below(40);
  pr.ratio = rng.chance(0.5) ? 1e-2 : 1e-4;
  if (rng.chance(0.15)) {
    pr.lambda.resize(pr.nlambda);
    double l = 0.5 + rng.uniform();
    for (double &v : pr.lambda) {
      v = l;
      l = l * (0.3 + 0.6 * rng.uniform());
    }
  }
  if (rng.chance(0.2)) {
    pr.start.assign(pq, 0.0);
    for (double &b : pr.start)
      if (rng.chance(0.2)) b = rng.normal() * 0.5;
    if (!pr.lower.empty())
      for (std::size_t c = 0; c < pq; ++c) {
        if (pr.start[c] < pr.lower[c]) pr.start[c] = pr.lower[c];
        if (pr.start[c] > pr.upper[c]) pr.start[c] = pr.upper[c];
      }
  }
  // A third of the cases take x sparse, most of its entries dropped, and
  // some a small bound on each penalty's passes (drawn last, so that the
  // cases before stay as they were).
  if (rng.chance(1.0 / 3.0)) {
    sparsify(pr, rng, 0.5 + 0.4 * rng.uniform());
    pr.stored_zeros = rng.chance(0.2);
    for (int j = 0; j < pr.p; ++j) {
      if (!rng.chance(0.1)) continue;  // a copy of another column, again
      const std::size_t from = static_cast<std::size_t>(rng.below(pr.p)) * pr.n;
      const std::size_t to = static_cast<std::size_t>(j) * pr.n;
      for (int i = 0; i < pr.n; ++i) pr.x[to + i] = pr.x[from + i];
    }
  }
  if (rng.chance(0.15)) pr.penalty_maxit = 1 + rng.below(30);
  return pr;
}

// ---- running both -------------------------------------------------------------

const kelvora::Poll kNoPoll;

// The data products of a problem, and the engine's inputs over them.
struct Prepared {
  kelvora::Gram gram;
  Vec C;
  // A sparse x's slots, as the R entry passes them: wvalue is w_i x_ij.
  std::vector<int> colptr, rows;
  Vec value, wvalue;
  kelvora::SparseX sx;
  kelvora::EngineProblem problem;
  kelvora::EngineSettings settings;
  Prepared(const Problem &pr, PathMode mode, bool wide) {
    EXPECT_TRUE(kelvora::gram_make(&gram, pr.n, pr.p, pr.q, !pr.sparse));
    gram.wide = wide;
    const double *obs = pr.obs.empty() ? nullptr : pr.obs.data();
    if (pr.sparse) {
      colptr.push_back(0);
      for (int j = 0; j < pr.p; ++j) {
        for (int i = 0; i < pr.n; ++i) {
          const double v = pr.x[i + static_cast<std::size_t>(j) * pr.n];
          if (v == 0.0 && !(pr.stored_zeros && (i + j) % 4 == 0)) continue;
          rows.push_back(i);
          value.push_back(v);
          wvalue.push_back(obs ? obs[i] * v : v);
        }
        colptr.push_back(static_cast<int>(rows.size()));
      }
      sx.colptr = colptr.data();
      sx.row = rows.data();
      sx.value = value.data();
      sx.wvalue = wvalue.data();
      kelvora::sparse_fill(&gram, &sx, pr.y.data(), pr.intercept,
                           pr.standardize, kNoPoll, obs);
    } else {
      kelvora::gram_fill(&gram, pr.x.data(), pr.y.data(), pr.intercept,
                         pr.standardize, kNoPoll, obs);
    }
    C.assign(static_cast<std::size_t>(pr.p) * pr.q, 0.0);
    const double *omega = pr.omega.empty() ? nullptr : pr.omega.data();
    kelvora::gram_linear(&gram, omega, C.data(), kNoPoll);
    problem.gram = &gram;
    problem.C = C.data();
    problem.omega = omega;
    problem.weights = pr.weights.data();
    problem.start = pr.start.empty() ? nullptr : pr.start.data();
    problem.lower = pr.lower.empty() ? nullptr : pr.lower.data();
    problem.upper = pr.upper.empty() ? nullptr : pr.upper.data();
    problem.alpha = pr.alpha;
    settings.lambda = pr.lambda.empty() ? nullptr : pr.lambda.data();
    settings.nlambda = pr.nlambda;
    settings.lambda_min_ratio = pr.ratio;
    settings.thresh = pr.thresh;
    settings.maxit = pr.maxit;
    settings.penalty_maxit = pr.penalty_maxit;
    settings.dfmax = pr.dfmax;
    settings.pmax = pr.pmax;
    settings.mode = mode;
  }
  ~Prepared() { kelvora::gram_release(&gram); }
  Prepared(const Prepared &) = delete;
  Prepared &operator=(const Prepared &) = delete;
};

void no_memory(void *) { ADD_FAILURE() << "the engine ran out of memory"; }

std::string mode_name(PathMode m) {
  return m == PathMode::covariance ? "covariance"
         : m == PathMode::residual ? "residual"
                                   : "automatic";
}

void compare(const Problem &pr, PathMode mode, bool wide,
             literal::Tally *tally = nullptr) {
  SCOPED_TRACE(pr.label + ", " + mode_name(mode) + (wide ? "" : ", narrow") +
               (pr.sparse ? ", sparse x" : ""));
  Prepared in(pr, mode, wide);
  in.settings.out_of_memory = no_memory;
  const literal::PathOutput want = literal::run_literal(in.problem, in.settings);
  if (tally) tally->add(want.tally);
  kelvora::PathEngine *e = kelvora::engine_make(in.problem, in.settings);
  ASSERT_NE(e, nullptr);
  kelvora::engine_run(e, kNoPoll);
  EXPECT_EQ(literal::difference(kelvora::engine_result(e), want), "");
  kelvora::engine_release(e);
}

TEST(PathEngine, MatchesTheLiteralFormOnHandMadeCases) {
  literal::Tally dense, sparse;
  for (const Problem &pr : hand_made()) {
    // With x sparse the mode is residual whatever is asked.
    for (PathMode mode : {PathMode::covariance, PathMode::residual}) {
      compare(pr, mode, true, pr.sparse ? &sparse : &dense);
    }
    compare(pr, PathMode::automatic, false);
  }
  // The generated sparse cases seldom stop an exact fit at a bound; only
  // the threshold below rounding stalls, with x dense and sparse; and the
  // generated cases are too small for many certificates to come from the
  // second dual point, which the long paths here reach.
  EXPECT_GT(sparse.bound_stops, 0);
  for (const literal::Tally &tally : {dense, sparse}) {
    EXPECT_GT(tally.dual_won, 0);
    EXPECT_GT(tally.restarts, 0);
    EXPECT_GT(tally.given_up, 0);
  }
}

TEST(PathEngine, MatchesTheLiteralFormOnGeneratedCases) {
  literal::Tally dense, sparse;
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    const Problem pr = generated(seed);
    compare(pr, seed % 2 ? PathMode::covariance : PathMode::residual,
            seed % 3 != 0, pr.sparse ? &sparse : &dense);
    if (HasFatalFailure()) return;
  }
  // The cases reach every branch of the algorithm that changes the bits,
  // with x dense and with x sparse (whose stops at a bound the hand-made
  // table reaches).
  EXPECT_GT(dense.bound_stops, 0);
  for (const literal::Tally &tally : {dense, sparse}) {
    EXPECT_GT(tally.extrapolated, 0);
    EXPECT_GT(tally.exact_fits, 0);
    EXPECT_GT(tally.removals, 0);
    EXPECT_GT(tally.sign_stops, 0);
    EXPECT_GT(tally.refused, 0);
    EXPECT_GT(tally.promoted, 0);
    EXPECT_GT(tally.dependent, 0);
    EXPECT_GT(tally.cleared, 0);
    EXPECT_GT(tally.maxit_reached, 0);
  }
  EXPECT_GT(dense.zeros_moved, 0);
  EXPECT_GT(sparse.zeros_moved, 0);
  EXPECT_GT(dense.screens, 0);
  EXPECT_GT(sparse.screens, 0);
}

// Fits on the same data with another omega and penalty, as the joint
// estimate's B-steps are, may share one store of P's and x~'s columns: each
// keeps the literal form's bits whatever the fits before it left there.
TEST(PathEngine, FitsSharingAStoreOfColumnsKeepTheirBits) {
  Problem first = basic("shared store, first fit", 11, 30, 12, 3);
  first.omega = banded(3, 0.3);
  Problem second = first;
  second.label = "shared store, second fit";
  Rng rng(110);
  second.omega = spd(rng, 3, false);
  second.nlambda = 10;
  second.ratio = 0.05;
  for (PathMode mode : {PathMode::covariance, PathMode::residual}) {
    kelvora::ColumnStore store;
    ASSERT_TRUE(kelvora::column_store_make(&store, first.n, first.p));
    for (const Problem *pr : {&first, &second, &first}) {
      SCOPED_TRACE(pr->label + ", " + mode_name(mode));
      Prepared in(*pr, mode, true);
      in.settings.out_of_memory = no_memory;
      const literal::PathOutput want =
          literal::run_literal(in.problem, in.settings);
      in.problem.columns = &store;
      kelvora::PathEngine *e = kelvora::engine_make(in.problem, in.settings);
      ASSERT_NE(e, nullptr);
      kelvora::engine_run(e, kNoPoll);
      EXPECT_EQ(literal::difference(kelvora::engine_result(e), want), "");
      kelvora::engine_release(e);
    }
    column_store_release(&store);
  }
}

// ---- storage and long jumps ---------------------------------------------------

// Problems whose paths grow every store the engine keeps: working sets past
// their first capacity, P's columns past a block, the factor past its first
// room, the results past their first capacity; free coordinates, bounds and
// coupled responses for the rest.
std::vector<Problem> growing() {
  // Given penalties, so that no early stop cuts the paths short.
  Vec lambda(80);
  for (int i = 0; i < 80; ++i) lambda[i] = 4.0 * std::pow(0.92, i);
  std::vector<Problem> all;
  Problem pr = basic("growing", 21, 40, 60, 1);
  pr.lambda = lambda;
  pr.nlambda = 80;
  pr.weights[0] = 0.0;
  all.push_back(pr);
  Problem co = basic("growing, coupled with bounds", 22, 30, 24, 2);
  Rng rng(220);
  co.omega = spd(rng, 2, false);
  co.weights[3] = 0.0;
  co.weights[24 + 5] = kInf;
  set_bounds(co, -kInf, kInf);
  co.lower[1] = -0.2;
  co.upper[24 + 2] = 0.3;
  co.lambda = lambda;
  co.nlambda = 30;
  all.push_back(co);
  // x sparse: its residuals' sums and the free variables' columns of P.
  Problem sp = sparse_basic("growing, sparse, coupled", 23, 40, 40, 2);
  sp.omega = co.omega;
  sp.weights[0] = 0.0;
  sp.lambda = lambda;
  sp.nlambda = 60;
  all.push_back(sp);
  return all;
}

std::jmp_buf g_escape;
void escape(void *) { std::longjmp(g_escape, 1); }

long long g_polls = 0, g_leave_at = -1;
void count_poll(void *) {
  if (++g_polls == g_leave_at) std::longjmp(g_escape, 1);
}
int g_leave_after = -1;
void leave_after(void *, int fitted) {
  if (fitted == g_leave_after) std::longjmp(g_escape, 1);
}

// Runs the path to its end or to a long jump, and frees the engine; true
// when it left early.  The frames it leaves hold nothing with a destructor.
bool run_or_leave(const kelvora::EngineProblem &problem,
                  const kelvora::EngineSettings &settings, kelvora::Poll poll) {
  kelvora::PathEngine *volatile e = nullptr;
  volatile bool left = false;
  if (setjmp(g_escape) == 0) {
    e = kelvora::engine_make(problem, settings);
    if (e == nullptr) {
      left = true;
    } else {
      kelvora::engine_run(e, poll);
    }
  } else {
    left = true;
  }
  kelvora::engine_release(e);
  return left;
}

TEST(PathEngine, EveryAllocationMayFailCleanly) {
  for (const Problem &pr : growing()) {
    for (PathMode mode : {PathMode::covariance, PathMode::residual}) {
      if (pr.sparse && mode == PathMode::covariance) continue;  // residual
      SCOPED_TRACE(pr.label + ", " + mode_name(mode));
      Prepared in(pr, mode, true);
      in.settings.out_of_memory = escape;
      fail_malloc::arm(-1);
      EXPECT_FALSE(run_or_leave(in.problem, in.settings, kNoPoll));
      const int allocations = fail_malloc::calls();
      EXPECT_EQ(fail_malloc::live(), 0);
      fail_malloc::disarm();
      for (int nth = 1; nth <= allocations; ++nth) {
        fail_malloc::arm(nth);
        EXPECT_TRUE(run_or_leave(in.problem, in.settings, kNoPoll))
            << "failing allocation " << nth;
        EXPECT_EQ(fail_malloc::live(), 0) << "failing allocation " << nth;
        fail_malloc::disarm();
      }
    }
  }
}

TEST(PathEngine, APollOrAProgressReportMayLeaveMidPath) {
  for (const Problem &pr : growing()) {
    for (PathMode mode : {PathMode::covariance, PathMode::residual}) {
      if (pr.sparse && mode == PathMode::covariance) continue;  // residual
      SCOPED_TRACE(pr.label + ", " + mode_name(mode));
      Prepared in(pr, mode, true);
      kelvora::Poll poll;
      poll.fn = count_poll;
      poll.every = 1024;
      g_polls = 0;
      g_leave_at = -1;
      fail_malloc::arm(-1);
      EXPECT_FALSE(run_or_leave(in.problem, in.settings, poll));
      fail_malloc::disarm();
      const long long polls = g_polls;
      ASSERT_GT(polls, 20);
      for (long long k = 1; k <= polls; k += 1 + polls / 10) {
        g_polls = 0;
        g_leave_at = k;
        fail_malloc::arm(-1);
        EXPECT_TRUE(run_or_leave(in.problem, in.settings, poll)) << "poll " << k;
        EXPECT_EQ(fail_malloc::live(), 0) << "poll " << k;
        fail_malloc::disarm();
      }
      g_leave_at = -1;
      in.settings.after_penalty = leave_after;
      for (int after : {1, 2}) {
        g_leave_after = after;
        fail_malloc::arm(-1);
        EXPECT_TRUE(run_or_leave(in.problem, in.settings, kNoPoll));
        EXPECT_EQ(fail_malloc::live(), 0) << "after penalty " << after;
        fail_malloc::disarm();
      }
    }
  }
}

}  // namespace
