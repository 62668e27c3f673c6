#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "network/attach.h"
#include "network/edges.h"

namespace {

// Uniforms from a fixed generator, with the awkward values a user-supplied
// generator may give mixed in; it counts the draws and the polls, and at
// each poll how many draws had been made.
struct Source {
  std::mt19937_64 rng{20261222};
  std::uniform_real_distribution<double> unit{0.0, 1.0};
  int awkward_every = 0;  // 0: none
  long long drawn = 0;
  std::vector<long long> drawn_at_poll;
  std::vector<double> given;
};

double draw(void *ctx) {
  Source *s = static_cast<Source *>(ctx);
  static const double kAwkward[] = {0.0,
                                    -0.0,
                                    1.0,
                                    std::nextafter(1.0, 2.0),
                                    -1.0,
                                    1e300,
                                    std::numeric_limits<double>::quiet_NaN(),
                                    4.9e-324,
                                    std::numeric_limits<double>::infinity()};
  double u = s->unit(s->rng);
  if (s->awkward_every > 0 && s->drawn % s->awkward_every == 0) {
    u = kAwkward[(s->drawn / s->awkward_every) % 9];
  }
  ++s->drawn;
  s->given.push_back(u);
  return u;
}

void poll(void *ctx) {
  Source *s = static_cast<Source *>(ctx);
  s->drawn_at_poll.push_back(s->drawn);
}

struct Grown {
  std::vector<int> newer, older;
  std::vector<int> weights;
};

Grown grow(int n_init, int n, Source *source, int every) {
  kelvora::Tiers t;
  std::vector<int> block(kelvora::tiers_ints(n), 0);
  kelvora::tiers_init(&t, block.data(), n);
  const int rows = kelvora::edge_rows(n_init, n);
  Grown g;
  g.newer.assign(rows, -1);
  g.older.assign(rows, -1);
  kelvora::EdgeDraws draws;
  draws.uniform = draw;
  draws.poll = poll;
  draws.ctx = source;
  draws.every = every;
  const int ring =
      kelvora::ring_edges(g.newer.data(), g.older.data(), n_init, draws);
  EXPECT_EQ(ring, kelvora::edge_rows(n_init, n_init));
  kelvora::tiers_fill_ring(&t, n_init);
  kelvora::grow_edges(&t, n_init, n, g.newer.data(), g.older.data(), draws);
  for (int k = 0; k < n; ++k) g.weights.push_back(kelvora::tiers_weight(&t, k));
  return g;
}

// The batched lookups and their corrections give every node the node of the
// literal walk over the weights as they stand when it joins, from the same
// uniforms, awkward ones included; and the rows are the dense generator's
// matrix, one row per distinct edge, in the order the edges are made.
TEST(Edges, GrowTheNetworkOfTheLiteralWalk) {
  for (int n : {1, 2, 3, 5, 16, 17, 40, 257, 3000}) {
    for (int n_init : {1, 2, 3, 7}) {
      if (n_init > n) continue;
      // Polls every 3 draws cut the batches short; every 8192, not at all.
      for (int awkward : {0, 7}) {
        for (int every : {3, 8192}) {
          Source source;
          source.awkward_every = awkward;
          const Grown g = grow(n_init, n, &source, every);
          ASSERT_EQ(source.drawn, n - n_init);

          std::vector<int> degree(n, 0);
          for (int i = 0; i < n_init; ++i) degree[i] = 2;
          std::vector<int> adj(n <= 300 ? n * n : 0, 0);
          if (!adj.empty()) kelvora::ring(adj.data(), n, n_init);
          int total = 2 * n_init;
          const int first = kelvora::edge_rows(n_init, n_init);
          for (int j = n_init; j < n; ++j) {
            const double r =
                static_cast<double>(total) * source.given[j - n_init];
            const int k = kelvora::pick_literal(degree.data(), j, r);
            ASSERT_EQ(g.newer[first + j - n_init], j + 1) << "n = " << n;
            ASSERT_EQ(g.older[first + j - n_init], k + 1)
                << "n = " << n << ", n_init = " << n_init << ", j = " << j
                << ", r = " << r;
            if (!adj.empty()) kelvora::link(adj.data(), n, k, j);
            ++degree[k];
            ++degree[j];
            total += 2;
          }
          EXPECT_EQ(g.weights, degree);

          // The ring in the order it is made, then a row per joining node.
          std::vector<int> ring_newer, ring_older;
          for (int i = 1; i < n_init; ++i) {
            ring_newer.push_back(i + 1);
            ring_older.push_back(i);
          }
          if (n_init != 2) {
            ring_newer.push_back(n_init);
            ring_older.push_back(1);
          }
          ASSERT_EQ(std::vector<int>(g.newer.begin(), g.newer.begin() + first),
                    ring_newer);
          ASSERT_EQ(std::vector<int>(g.older.begin(), g.older.begin() + first),
                    ring_older);
          if (!adj.empty()) {
            std::vector<int> from_rows(n * n, 0);
            for (std::size_t row = 0; row < g.newer.size(); ++row) {
              ASSERT_GE(g.newer[row], g.older[row]);
              const int a = g.newer[row] - 1, b = g.older[row] - 1;
              from_rows[a + b * n] = 1;
              from_rows[b + a * n] = 1;
            }
            EXPECT_EQ(from_rows, adj) << "n = " << n << ", n_init = " << n_init;
          }
        }
      }
    }
  }
}

// A poll comes after every `every` draws and never finds a uniform drawn
// ahead of it, so a caller that stores the random state there stores the
// state of the draws made; the ring alone polls nothing and draws nothing.
TEST(Edges, PollsFallBetweenDrawsOnly) {
  for (int every : {1, 2, 5, 16, 17, 1000}) {
    for (int n_init : {1, 3}) {
      Source source;
      const int n = 500;
      grow(n_init, n, &source, every);
      const long long draws = n - n_init;
      ASSERT_EQ(static_cast<long long>(source.drawn_at_poll.size()),
                draws / every)
          << "every = " << every;
      for (std::size_t i = 0; i < source.drawn_at_poll.size(); ++i) {
        ASSERT_EQ(source.drawn_at_poll[i],
                  static_cast<long long>(i + 1) * every);
      }
    }
  }
  Source source;
  grow(9, 9, &source, 1);
  EXPECT_EQ(source.drawn, 0);
  EXPECT_TRUE(source.drawn_at_poll.empty());
}

}  // namespace
