// Times the lazy columns of P with the core alone, no R: forming x~ from x,
// then one column of P at a time, and batches of columns in one pass, at
// n = 200, p = 20 000, q = 1 (the shape of a wide lasso path), and the dense
// P at n = 1000, p = 1000.  Checks that every column has the bits of the
// dense product where that fits.  Build and run from the package root:
//   g++ -std=c++17 -O2 -Isrc bench/columns.cpp src/path/gram.cpp -o /tmp/columns
//   /tmp/columns
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "path/gram.h"

namespace {

double now() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run(int n, int p, bool dense) {
  std::mt19937 rng(1);
  std::normal_distribution<double> normal;
  std::vector<double> x(static_cast<std::size_t>(n) * p), y(n);
  for (double &v : x) v = normal(rng);
  for (double &v : y) v = normal(rng);
  kelvora::Gram g;
  if (!kelvora::gram_make(&g, n, p, 1)) {
    std::printf("no memory\n");
    return;
  }
  const kelvora::Poll poll;
  std::vector<double> fill, one, eight, dense_ms;
  std::vector<double> col(static_cast<std::size_t>(p) * 8), C(p);
  std::vector<double> P(dense ? static_cast<std::size_t>(p) * p : 0);
  int cols[8];
  for (int round = 0; round < 7; ++round) {
    double t = now();
    kelvora::gram_fill(&g, x.data(), y.data(), true, true, poll);
    kelvora::gram_linear(&g, nullptr, C.data(), poll);
    fill.push_back(now() - t);
    for (int r = 0; r < 10; ++r) {
      const int l = static_cast<int>(rng() % p);
      t = now();
      kelvora::gram_column(&g, l, col.data(), poll);
      one.push_back(now() - t);
    }
    for (int r = 0; r < 3; ++r) {
      for (int &c : cols) c = static_cast<int>(rng() % p);
      t = now();
      kelvora::gram_columns(&g, cols, 8, col.data(), poll);
      eight.push_back((now() - t) / 8);
    }
    if (dense) {
      t = now();
      kelvora::gram_dense(&g, P.data(), poll);
      dense_ms.push_back(now() - t);
      for (int c = 0; c < 8; ++c) {
        if (std::memcmp(&col[static_cast<std::size_t>(c) * p],
                        &P[static_cast<std::size_t>(cols[c]) * p],
                        sizeof(double) * p) != 0) {
          std::printf("a column differs from the dense P\n");
          return;
        }
      }
    }
  }
  const double held = (static_cast<double>(n) * ((p + 7) / 8 * 8) +
                       static_cast<double>(n) * 8 + 4.0 * p) *
                      sizeof(double) / 1048576.0;
  std::printf("n = %d, p = %d: x~ and the rest held %.1f MB\n", n, p, held);
  std::printf("  x~, y~, diag, C and D0:   %8.2f ms\n", median(fill) * 1e3);
  std::printf("  one column of P:          %8.3f ms\n", median(one) * 1e3);
  std::printf("  per column, 8 in a batch: %8.3f ms\n", median(eight) * 1e3);
  if (dense) {
    std::printf("  the dense P:              %8.2f ms\n",
                median(dense_ms) * 1e3);
  }
  kelvora::gram_release(&g);
}

}  // namespace

int main() {
  std::printf("medians over 7 rounds\n");
  run(200, 20000, false);
  run(1000, 1000, true);
  return 0;
}
