// First, as in the library: the literal sums below must not be fused
// either.
#include "common/exact_fp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "literal_precision.h"
#include "precision/dense.h"
#include "precision/joint.h"

// The joint objective against its literal sums, bit for bit, and what it
// says of a precision matrix that is not positive definite.

namespace {

using Vec = std::vector<double>;

// Compares representations rather than values: 0.0 and -0.0 count as different, and a NaN matches
// another NaN with the same bits, which == would never allow.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A sparse symmetric positive definite q x q matrix: a tridiagonal band
// with a dominant diagonal, every third band entry zero.
Vec sparse_spd(int q, std::mt19937 *rng) {
  std::uniform_real_distribution<double> u(-0.4, 0.4);
  Vec O(static_cast<std::size_t>(q) * q, 0.0);
  // The diagonal is at least 1.1 and a row has at most two band entries below or equal to 0.4 in
  // size, so each row is strictly dominant and the factorization in literal() can succeed.
  for (int j = 0; j < q; ++j) O[static_cast<std::size_t>(j) * q + j] = 1.5 + u(*rng);
  for (int j = 0; j + 1 < q; ++j) {
    // Exact zeros fall at j = 2, 5, 8 and so on, which gives the zero-skipping branches work
    // inside the band as well as outside it.
    const double v = j % 3 == 2 ? 0.0 : u(*rng);
    O[static_cast<std::size_t>(j) * q + j + 1] = v;
    O[static_cast<std::size_t>(j + 1) * q + j] = v;
  }
  return O;
}

struct Literal {
  double trace = 0.0, lasso = 0.0, graph = 0.0, log_det = 0.0, value = 0.0;
};

// Adds the terms one at a time in storage order, because floating-point addition is not
// associative and another order could change the last bits.
Literal literal(const Vec &S, const Vec &O, const Vec &rho, int q,
                const Vec &W, const std::vector<int> &index, const Vec &B,
                double lambda) {
  Literal r;
  for (int k = 0; k < q; ++k) {
    for (int m = 0; m < q; ++m) {
      const std::size_t e = static_cast<std::size_t>(k) * q + m;
      // Skipping zeros also means an infinite penalty on a zero entry could not make the sum NaN
      // through 0 * inf.
      if (O[e] == 0.0) continue;
      r.trace = r.trace + S[e] * O[e];
      r.graph = r.graph + rho[e] * std::fabs(O[e]);
    }
  }
  for (std::size_t e = 0; e < index.size(); ++e) {
    if (B[e] == 0.0) continue;
    // B is packed alongside index, while W is full length: B[e] belongs to the weight at index[e].
    r.lasso = r.lasso + W[index[e]] * std::fabs(B[e]);
  }
  Vec L(O.size());
  // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void.
  EXPECT_TRUE(kelvora::cholesky_literal(O.data(), q, L.data()));
  r.log_det = kelvora::log_det(L.data(), q);
  // The grouping is part of the expected result; lambda scales the lasso sum only here, so r.lasso
  // stays unscaled.
  r.value = ((r.trace - r.log_det) + lambda * r.lasso) + r.graph;
  return r;
}

}  // namespace

TEST(JointObjective, MatchesTheLiteralSumsBitForBit) {
  std::mt19937 rng(7);
  std::normal_distribution<double> normal;
  for (int q : {1, 2, 5, 13, 40}) {
    const int p = 9;
    const Vec O = sparse_spd(q, &rng);
    // S is filled with independent draws and so is not symmetric beyond q = 1; reading it
    // transposed would change the trace.
    Vec S(static_cast<std::size_t>(q) * q), rho(S.size()), W(static_cast<std::size_t>(p) * q);
    for (double &v : S) v = normal(rng);
    for (int j = 0; j < q; ++j)
      for (int k = 0; k < q; ++k)
        rho[static_cast<std::size_t>(k) * q + j] = j == k ? 0.0 : 0.3;
    for (double &v : W) v = std::fabs(normal(rng));
    std::vector<int> index;
    Vec B;
    // Every second position is listed, with zero coefficients mixed in: for q = 1 the index is 0,
    // 2, 4, 6, 8 and B is zero at 0 and 6.
    for (int e = 0; e < p * q; e += 2) {
      index.push_back(e);
      B.push_back(e % 6 == 0 ? 0.0 : normal(rng));
    }
    const double lambda = 0.37;
    const Literal want = literal(S, O, rho, q, W, index, B, lambda);
    Vec L(O.size());
    kelvora::Pacer pace;
    kelvora::JointTerms got;
    ASSERT_TRUE(kelvora::joint_objective(S.data(), O.data(), rho.data(), q,
                                         W.data(), index.data(), B.data(),
                                         index.size(), lambda, L.data(),
                                         &pace, &got));
    const std::string at = "q = " + std::to_string(q);
    EXPECT_TRUE(same_bits(got.trace, want.trace)) << at;
    EXPECT_TRUE(same_bits(got.graph, want.graph)) << at;
    EXPECT_TRUE(same_bits(got.lasso, want.lasso)) << at;
    EXPECT_TRUE(same_bits(got.log_det, want.log_det)) << at;
    EXPECT_TRUE(same_bits(got.value, want.value)) << at;
  }
}

TEST(JointObjective, IsInfiniteWhereTheFactorFails) {
  // Eigenvalues 3 and -1.
  const Vec O = {1, 2, 2, 1};
  const Vec S = {1, 0, 0, 1}, rho = {0, 1, 1, 0}, W = {1, 1};
  const std::vector<int> index = {0};
  const Vec B = {2.0};
  Vec L(4);
  kelvora::Pacer pace;
  kelvora::JointTerms got;
  EXPECT_FALSE(kelvora::joint_objective(S.data(), O.data(), rho.data(), 2,
                                        W.data(), index.data(), B.data(), 1,
                                        0.5, L.data(), &pace, &got));
  EXPECT_EQ(got.value, INFINITY);
  EXPECT_TRUE(std::isnan(got.log_det));
  // The sums are still reported after the failure: trace 1*1 + 1*1 = 2, graph 1*2 + 1*2 = 4, and
  // lasso 1*|2| = 2, without the factor 0.5.
  EXPECT_EQ(got.trace, 2.0);
  EXPECT_EQ(got.graph, 4.0);
  EXPECT_EQ(got.lasso, 2.0);
}
