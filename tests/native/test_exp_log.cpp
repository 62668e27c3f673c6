#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/exp_log.h"

// The package's own exp, log and pow against the C library's long double
// versions (64-bit significands, far more accurate than the 1 ulp asked of
// ours), and on values whose answer is known exactly.

namespace {

// |got - want| in units in the last place of want as a double.
double ulps(double got, long double want) {
  const double w = static_cast<double>(want);
  const double ulp = std::nextafter(std::fabs(w), INFINITY) - std::fabs(w);
  return static_cast<double>(std::fabs(static_cast<long double>(got) - want) /
                             ulp);
}

TEST(ExpLog, WithinOneUlpOverTheirRanges) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  double worst_log = 0, worst_log1 = 0, worst_exp = 0, worst_pow = 0;
  for (int i = 0; i < 200000; ++i) {
    // Every binade of normal numbers, and next to 1, where log cancels.
    const double x = std::ldexp(0.5 + unit(rng), static_cast<int>(unit(rng) * 2040) - 1020);
    worst_log = std::fmax(worst_log, ulps(kelvora::log_fixed(x), logl(x)));
    const double near1 = 1.0 + (unit(rng) - 0.5) * 1e-6;
    worst_log1 = std::fmax(worst_log1, ulps(kelvora::log_fixed(near1), logl(near1)));
    // Every argument with a normal result.
    const double u = -708.0 + unit(rng) * (709.7 + 708.0);
    worst_exp = std::fmax(worst_exp, ulps(kelvora::exp_fixed(u), expl(u)));
    // Ratios and fractions of a penalty sequence.
    const double r = std::exp(-unit(rng) * 45.0);
    const double t = unit(rng);
    worst_pow = std::fmax(worst_pow, ulps(kelvora::pow_fixed(r, t), powl(r, t)));
  }
  EXPECT_LE(worst_log, 1.0);
  EXPECT_LE(worst_log1, 1.0);
  EXPECT_LE(worst_exp, 1.0);
  EXPECT_LE(worst_pow, 1.0);
}

TEST(ExpLog, KnownValuesAndEdges) {
  EXPECT_EQ(kelvora::exp_fixed(0.0), 1.0);
  EXPECT_EQ(kelvora::exp_fixed(-0.0), 1.0);
  EXPECT_EQ(kelvora::log_fixed(1.0), 0.0);
  EXPECT_EQ(kelvora::log_fixed(2.0), 0x1.62e42fefa39efp-1);  // ln 2, rounded
  EXPECT_EQ(kelvora::exp_fixed(1.0), 0x1.5bf0a8b145769p+1);  // e, rounded
  // Subnormal arguments are scaled exactly too.
  EXPECT_LE(ulps(kelvora::log_fixed(0x1p-1074), logl(0x1p-1074L)), 1.0);
  EXPECT_LE(ulps(kelvora::log_fixed(0x1.8p-1060), logl(0x1.8p-1060L)), 1.0);
  EXPECT_EQ(kelvora::log_fixed(0.0), -INFINITY);
  EXPECT_EQ(kelvora::log_fixed(INFINITY), INFINITY);
  EXPECT_TRUE(std::isnan(kelvora::log_fixed(-1.0)));
  EXPECT_TRUE(std::isnan(kelvora::exp_fixed(NAN)));
  EXPECT_EQ(kelvora::exp_fixed(710.0), INFINITY);
  EXPECT_EQ(kelvora::exp_fixed(-746.0), 0.0);
  EXPECT_EQ(kelvora::pow_fixed(1e-4, 0.0), 1.0);
  EXPECT_EQ(kelvora::pow_fixed(1e-4, 1.0), 1e-4);
  EXPECT_EQ(kelvora::pow_fixed(1.0, 0.3), 1.0);
  EXPECT_EQ(kelvora::pow_fixed(0.25, 0.5), 0.5);
}

TEST(ExpLog, PenaltySequenceRunsFromLambdaMaxToItsRatio) {
  struct Case {
    double lambda_max, ratio;
    int count;
  };
  const Case cases[] = {{3.7, 1e-4, 100}, {0.01, 1e-2, 7}, {5.0, 0.5, 2},
                        {2.0, 1e-4, 1}};
  for (const Case &c : cases) {
    std::vector<double> lambda(c.count);
    kelvora::lambda_sequence(c.lambda_max, c.ratio, c.count, lambda.data());
    EXPECT_EQ(lambda[0], c.lambda_max);
    if (c.count > 1) {
      EXPECT_EQ(lambda[c.count - 1], c.lambda_max * c.ratio);
    }
    for (int i = 1; i < c.count; ++i) {
      EXPECT_LT(lambda[i], lambda[i - 1]) << i;
      const double t = static_cast<double>(i) / (c.count - 1);
      EXPECT_EQ(lambda[i], c.lambda_max * kelvora::pow_fixed(c.ratio, t)) << i;
    }
  }
}

}  // namespace
