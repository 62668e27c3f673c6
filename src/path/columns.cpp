#include "common/exact_fp.h"

#include <cstddef>

#include "path/engine_state.h"
#include "path/gram.h"
#include "path/kernels.h"
#include "path/sparse.h"

// The columns of P and of x~ that the sweeps, checks and exact fits read,
// each formed or copied once, when its variable first needs it, and held
// in the engine's column store (path/engine.h): its own, until it is
// released, or its caller's, which later fits on the same data go on
// filling.  P's columns are formed as variables first
// join a working set (covariance mode), each entry the chain of
// path/gram.h, a new column copying the entries of rows whose columns exist
// (P is symmetric bit for bit).  With x sparse only the free variables'
// columns are formed, each entry P_jl = sparse_cross(j, l) of path/sparse.h
// for a kept j, else 0.0.

namespace kelvora {

// P is symmetric bit for bit, so a new column copies its entries in the
// rows whose columns are formed already, and sums only the panels of rows
// that are not: each entry is the chain of path/gram.h either way.
void p_columns(PathEngine *e, const int *list, int count, Pacer *pace) {
  constexpr int kBatch = 16;
  const Gram *g = e->problem.gram;
  if (g->sparse != nullptr) {
    // Only the free variables' columns are asked for, each entry by
    // path/sparse.h's product.
    for (int i = 0; i < count; ++i) {
      const int l = list[i];
      if (e->pcol[l] != nullptr) continue;
      double *out = engine_doubles(e, static_cast<std::size_t>(e->p));
      for (int j = 0; j < e->p; ++j) {
        out[j] = e->kept[j] ? sparse_cross(g, j, l) : 0.0;
        pace->charge(g->sparse->colptr[j + 1] - g->sparse->colptr[j] + 1);
      }
      e->pcol[l] = out;
    }
    return;
  }
  const int n = e->n, p = e->p;
  const std::size_t pp = static_cast<std::size_t>(p);
  const double dn = static_cast<double>(n);
  int batch[kBatch];
  int have = 0;
  for (int i = 0; i <= count; ++i) {
    if (i < count && e->pcol[list[i]] == nullptr) {
      bool dup = false;
      for (int c = 0; c < have; ++c) dup = dup || batch[c] == list[i];
      if (!dup) batch[have++] = list[i];
    }
    if (have < kBatch && !(i == count && have > 0)) continue;
    // The panels with a row still unformed.
    int *panels = e->work_panels;
    int np = 0;
    const int groups = p / kPanel + (p % kPanel != 0);
    for (int t = 0; t < groups; ++t) {
      const int j1 = (t + 1) * kPanel < p ? (t + 1) * kPanel : p;
      for (int j = t * kPanel; j < j1; ++j) {
        if (e->pcol[j] == nullptr) {
          panels[np++] = t;
          break;
        }
      }
    }
    double *cols = e->work_cols;  // n x have, the batch's columns of x~
    for (int c = 0; c < have; ++c) {
      x_column_copy(g, batch[c], cols + static_cast<std::size_t>(c) * n);
    }
    double *out = engine_doubles(e, pp * have);
    double *F = e->work_p;
    for (int b0 = 0; b0 < np; b0 += kPanelBatch) {
      const int size = np - b0 < kPanelBatch ? np - b0 : kPanelBatch;
      panel_products(g, panels + b0, size, cols, have, F, pace);
      for (int s2 = 0; s2 < size; ++s2) {
        const int j0 = panels[b0 + s2] * kPanel;
        for (int r = 0; r < kPanel && j0 + r < p; ++r) {
          const std::size_t row = static_cast<std::size_t>(s2) * kPanel + r;
          const std::size_t rows = static_cast<std::size_t>(size) * kPanel;
          for (int c = 0; c < have; ++c) {
            out[static_cast<std::size_t>(c) * pp + j0 + r] = F[c * rows + row] / dn;
          }
        }
      }
    }
    // The rows formed before, from their own columns.
    for (int j = 0; j < p; ++j) {
      if (e->pcol[j] == nullptr) continue;
      for (int c = 0; c < have; ++c) out[static_cast<std::size_t>(c) * pp + j] = e->pcol[j][batch[c]];
    }
    pace->charge(static_cast<long long>(p) * have);
    for (int c = 0; c < have; ++c) e->pcol[batch[c]] = out + c * pp;
    have = 0;
  }
}

const double *p_column(PathEngine *e, int j, Pacer *pace) {
  if (e->pcol[j] == nullptr) p_columns(e, &j, 1, pace);
  return e->pcol[j];
}

const double *x_column(PathEngine *e, int j, Pacer *pace) {
  if (e->xcol[j] == nullptr) {
    double *out = engine_doubles(e, static_cast<std::size_t>(e->n));
    x_column_copy(e->problem.gram, j, out);
    pace->charge(e->n);
    e->xcol[j] = out;
  }
  return e->xcol[j];
}

double observations_per_column(const PathEngine *e) {
  const SparseX *x = e->problem.gram->sparse;
  if (x == nullptr) return static_cast<double>(e->n);
  const double stored = static_cast<double>(x->colptr[e->p]);
  const double per = stored / static_cast<double>(e->p);
  return per > 1.0 ? per : 1.0;
}

}  // namespace kelvora
