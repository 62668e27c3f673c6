// The data products' kernels, shared by the files that form x~, y~, P, G
// and H (path/gram.cpp, path/products.cpp, path/standardize.cpp): the
// symmetric product of a panelled matrix with itself, chosen columns of a
// cross product, and the diagonal.  Every entry is the chain of path/gram.h.
#ifndef KELVORA_PATH_PRODUCTS_H
#define KELVORA_PATH_PRODUCTS_H

#include "path/panels.h"

namespace kelvora {

// What one call of the symmetric product works on: a panelled n x cols
// matrix A, and out = (A' A) / n (or A' A, without `divide`), column-major.
struct Symmetric {
  const double *data;
  int n, cols;
  bool divide;
  double *out;
};

// out[c * rows + j] = sum over i of A~[i][j] * B~[i][cols[c]] (divided by n
// when `divide`), for a panelled n x rows matrix A~ (the lanes) and a
// panelled matrix B~ (the broadcast columns).
struct Cross {
  const double *lanes;
  int n, rows;
  const double *bcast;
  const int *cols;
  int count;
  bool divide;
  double *out;
};

// out = (A' A) / n, or A' A, whole and exactly symmetric.
void symmetric_product(const Symmetric &s, bool wide, Meter *meter);
// The chosen columns of A~' B~.
void cross_product(const Cross &x, bool wide, Meter *meter);
// out[j] = sum over i of A~[i][j] * A~[i][j] (divided by n when `divide`).
void squares(const double *data, int n, int cols, bool divide, double *out,
             bool wide, Meter *meter);

}  // namespace kelvora

#endif
