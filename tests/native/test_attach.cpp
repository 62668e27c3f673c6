#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "network/attach.h"

namespace {

// Grows weights as the generator does and checks at every step that the
// Fenwick tree's choice and the tiers' choice are the walk's, for draws that
// include the awkward ones.  The sizes reach one, two and three tiers.
TEST(Pick, TreeDescentsMatchTheWalk) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  std::mt19937_64 rng(20261222);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int n : {2, 3, 7, 16, 17, 64, 257, 300}) {
    for (int n_init : {1, 2, 3}) {
      if (n_init > n) continue;
      kelvora::Weights w;
      std::vector<int> block(kelvora::weights_ints(n), 0);
      kelvora::weights_init(&w, block.data(), n);
      kelvora::Tiers t;
      std::vector<int> tiers_block(kelvora::tiers_ints(n), 0);
      kelvora::tiers_init(&t, tiers_block.data(), n);
      for (int i = 0; i < n_init; ++i) {
        kelvora::weights_add(&w, i, 2);
        kelvora::tiers_add(&t, i, 2);
      }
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
          const int literal = kelvora::pick_literal(w.degree, j, r);
          ASSERT_EQ(kelvora::pick(&w, j, r), literal)
              << "n = " << n << ", j = " << j << ", r = " << r;
          ASSERT_EQ(kelvora::tiers_pick(&t, j, r), literal)
              << "tiers, n = " << n << ", j = " << j << ", r = " << r;
        }
        const int k = kelvora::pick(&w, j, total * u);
        kelvora::weights_add(&w, k, 1);
        kelvora::weights_add(&w, j, 1);
        kelvora::tiers_add(&t, k, 1);
        kelvora::tiers_add(&t, j, 1);
        for (int i : {0, k, j}) {
          ASSERT_EQ(kelvora::tiers_weight(&t, i), w.degree[i]) << "node " << i;
        }
        total += 2;
      }
    }
  }
}

// The ring's weights written in one pass are, int for int, those of one
// tiers_add per ring node, around the edges of blocks and tiers.
TEST(Tiers, RingFillEqualsOneAddPerNode) {
  for (int n : {1, 15, 16, 17, 255, 256, 257, 4097, 5000}) {
    for (int n_init : {1, 2, 3, 15, 16, 17, 256, 257, 4096, 4097, n}) {
      if (n_init > n) continue;
      const long long ints = kelvora::tiers_ints(n);
      std::vector<int> added(ints, 0), filled(ints, 0);
      kelvora::Tiers a, f;
      kelvora::tiers_init(&a, added.data(), n);
      kelvora::tiers_init(&f, filled.data(), n);
      for (int i = 0; i < n_init; ++i) kelvora::tiers_add(&a, i, 2);
      kelvora::tiers_fill_ring(&f, n_init);
      // All tiers, from the first block of the lowest to the last of the top;
      // each layout is aligned within its own storage.
      const long long span = ints - (kelvora::kTierFan - 1);
      ASSERT_EQ(std::vector<int>(a.tier[0], a.tier[0] + span),
                std::vector<int>(f.tier[0], f.tier[0] + span))
          << "n = " << n << ", n_init = " << n_init;
      ASSERT_EQ(kelvora::tiers_total(&f), 2 * n_init);
    }
  }
}

}  // namespace
