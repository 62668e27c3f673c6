#include "common/exact_fp.h"

#include <climits>
#include <cstdlib>

#include "lasso/row_matrix.h"

double **make_mat(int rows, int cols) {
  if (rows < 1 || cols < 0) return nullptr;
  // The element count is formed in 64 bits so that an oversized request is
  // refused instead of wrapping into a small allocation.
  const long long count = static_cast<long long>(rows) * cols;
  if (count > INT_MAX) return nullptr;

  double **m = static_cast<double **>(std::malloc(sizeof(double *) * rows));
  if (m == nullptr) return nullptr;
  // An empty block still needs a unique address for the row pointers.
  const std::size_t bytes = count > 0 ? sizeof(double) * count : 1;
  double *block = static_cast<double *>(std::malloc(bytes));
  if (block == nullptr) {
    std::free(m);
    return nullptr;
  }
  m[0] = block;
  for (int i = 1; i < rows; ++i) m[i] = m[i - 1] + cols;
  return m;
}

void delete_mat(double **m) {
  if (m == nullptr) return;
  std::free(m[0]);
  std::free(m);
}
