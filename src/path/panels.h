// How the data products read and write x~ and y~, stored in panels of
// kPanel columns (path/gram.h): a panel's row as vectors of the build's
// lanes, the panels' sizes and columns, and the poll counter the products
// share.  Only path/gram.cpp, path/products.cpp, path/standardize.cpp and
// path/predict.cpp include it.
#ifndef KELVORA_PATH_PANELS_H
#define KELVORA_PATH_PANELS_H

#include <cstddef>

#include "common/lanes.h"
#include "path/gram.h"

namespace kelvora {

// Vectors in a panel's row.
template <class V>
constexpr int parts() {
  return kPanel / lanes<V>();
}

// A panel's row, or 8 entries of a column of the output.
template <class V>
KELVORA_INLINE void get_row(V (&v)[parts<V>()], const double *from) {
  for (int h = 0; h < parts<V>(); ++h) load(v[h], from + h * lanes<V>());
}
template <class V>
KELVORA_INLINE void put_row(double *to, const V (&v)[parts<V>()]) {
  for (int h = 0; h < parts<V>(); ++h) store(to + h * lanes<V>(), v[h]);
}
// The same, where only the first `valid` entries exist.
template <class V>
KELVORA_INLINE void get8(V (&v)[parts<V>()], const double *from, int valid) {
  if (valid >= kPanel) {
    get_row(v, from);
    return;
  }
  double tmp[kPanel] = {0.0};
  for (int c = 0; c < valid; ++c) tmp[c] = from[c];
  get_row(v, tmp);
}
template <class V>
KELVORA_INLINE void put8(double *to, const V (&v)[parts<V>()], int valid) {
  if (valid >= kPanel) {
    put_row(to, v);
    return;
  }
  double tmp[kPanel];
  put_row(tmp, v);
  for (int c = 0; c < valid; ++c) to[c] = tmp[c];
}
template <class V>
KELVORA_INLINE void divide_row(V (&v)[parts<V>()], const V &by) {
  for (int h = 0; h < parts<V>(); ++h) v[h] = v[h] / by;
}

// Observations per block of the dense product: a tile's two panels of a
// block (2 * 8 KB) stay in the first-level cache.
constexpr int kBlockRows = 128;
// Panels per block of the dense product's lanes: a block of observations of
// them (128 KB) stays in the second-level cache while every broadcast
// column passes over it.
constexpr int kBlockPanels = 16;

inline std::size_t panel_size(int n) {
  return static_cast<std::size_t>(n) * kPanel;
}
inline int panel_count(int cols) { return cols / kPanel + (cols % kPanel != 0); }
// Column c of a panelled matrix, read with stride kPanel.
inline const double *panel_column(const double *data, int n, int c) {
  return data + (c / kPanel) * panel_size(n) + c % kPanel;
}

// Counts work and calls the poll after about poll.every terms of it.
struct Meter {
  Poll poll;
  long long work = 0;
  explicit Meter(Poll p) : poll(p) {}
  void add(long long terms) {
    work += terms;
    if (work >= poll.every) {
      work = 0;
      if (poll.fn != nullptr) poll.fn(poll.ctx);
    }
  }
};


}  // namespace kelvora

#endif
