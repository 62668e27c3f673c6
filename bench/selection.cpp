// Times the two ways of choosing the node a newcomer joins, without R: the
// literal roulette walk and the Fenwick-tree descent, over whole networks
// grown with the same uniforms.  Build and run from the package root:
//   g++ -std=c++17 -O2 -Isrc bench/selection.cpp src/network/attach.cpp -o /tmp/sel
//   /tmp/sel
#include "common/exact_fp.h"

#include "network/attach.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace {

// Grows an n-node network from a ring of 3 and returns the seconds taken;
// *sum receives a checksum of the chosen nodes, equal for both ways.
double grow(int n, bool literal, long long *sum) {
  std::vector<int> block(kelvora::weights_ints(n), 0);
  kelvora::Weights w;
  kelvora::weights_init(&w, block.data(), n);
  for (int i = 0; i < 3; ++i) kelvora::weights_add(&w, i, 2);
  std::mt19937_64 gen(42);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  *sum = 0;
  const auto start = std::chrono::steady_clock::now();
  int total = 6;
  for (int j = 3; j < n; ++j) {
    const double r = static_cast<double>(total) * unif(gen);
    const int k = literal ? kelvora::pick_literal(w.degree, j, r)
                          : kelvora::pick(&w, j, r);
    kelvora::weights_add(&w, k, 1);
    kelvora::weights_add(&w, j, 1);
    total += 2;
    *sum += k;
  }
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - start;
  return took.count();
}

}  // namespace

int main() {
  std::puts("      n   walk_ms   tree_ms   same_nodes");
  for (int n : {1000, 6000, 20000, 46340}) {
    long long walk_sum = 0, tree_sum = 0;
    const double walk = grow(n, true, &walk_sum);
    const double tree = grow(n, false, &tree_sum);
    std::printf("%7d %9.3f %9.3f   %s\n", n, walk * 1e3, tree * 1e3,
                walk_sum == tree_sum ? "yes" : "NO");
  }
  return 0;
}
