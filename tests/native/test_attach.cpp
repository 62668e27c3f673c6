#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "attach.h"

namespace {

// Grows weights as the generator does and checks at every step that the
// tree's choice is the walk's, for draws that include the awkward ones.
TEST(Pick, TreeDescentMatchesTheWalk) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  std::mt19937_64 rng(20261222);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int n : {2, 3, 7, 64, 257}) {
    for (int n_init : {1, 2, 3}) {
      if (n_init > n) continue;
      kelvora::Weights w;
      std::vector<int> block(kelvora::weights_ints(n), 0);
      kelvora::weights_init(&w, block.data(), n);
      for (int i = 0; i < n_init; ++i) kelvora::weights_add(&w, i, 2);
      int total = 2 * n_init;
      for (int j = n_init; j < n; ++j) {
        const double u = unit(rng);
        std::vector<double> draws = {
            total * u, 0.0, -0.0, -1.0, kNaN, kInf, -kInf,
            static_cast<double>(total), total + 0.5, 1e300,
            static_cast<double>(INT_MAX) + 1.0, std::nextafter(2.0, 0.0)};
        // Every cumulative sum exactly, and just either side of it.
        int cum = 0;
        for (int k = 0; k < j; ++k) {
          cum += w.degree[k];
          draws.push_back(cum);
          draws.push_back(std::nextafter(cum, 0.0));
          draws.push_back(std::nextafter(cum, 1e9));
        }
        for (double r : draws) {
          ASSERT_EQ(kelvora::pick(&w, j, r),
                    kelvora::pick_literal(w.degree, j, r))
              << "n = " << n << ", j = " << j << ", r = " << r;
        }
        const int k = kelvora::pick(&w, j, total * u);
        kelvora::weights_add(&w, k, 1);
        kelvora::weights_add(&w, j, 1);
        total += 2;
      }
    }
  }
}

}  // namespace
