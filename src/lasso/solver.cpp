#include "common/exact_fp.h"

#include "lasso/solver.h"

#include <cmath>
#include <cstddef>

#include "lasso/fast_state.h"
#include "lasso/row_matrix.h"

namespace kelvora {

bool workspace_make(Workspace *w, int p, int q) {
  *w = Workspace();
  w->p = p;
  w->q = q;
  w->lambda = make_mat(p, q);
  w->row = make_mat(p, p);
  w->lin = make_mat(p, q);
  w->col = make_mat(q, q);
  w->coef = make_mat(p, q);
  // The scratch is sized from p and q, so it is asked for only once the
  // matrices have shown them within make_mat's limits.
  if (w->lambda && w->row && w->lin && w->col && w->coef &&
      scratch_make(&w->scratch, p, q))
    return true;
  workspace_release(w);
  return false;
}

void workspace_release(Workspace *w) {
  delete_mat(w->lambda);
  delete_mat(w->row);
  delete_mat(w->lin);
  delete_mat(w->col);
  delete_mat(w->coef);
  w->lambda = w->row = w->lin = w->col = w->coef = nullptr;
  scratch_release(&w->scratch);
}

namespace {

// Column-major matrices are copied to and from row-pointer form tile by
// tile, so that neither side is walked with a stride of a whole row or
// column for long: at large p such a walk misses the address translation on
// almost every element, and a p x p copy took seconds.  A tile spans a page
// of a column (512 doubles) and a few cache lines of a row.
constexpr int kTileRows = 512;
constexpr int kTileCols = 16;
// Even so, an element copied costs about as much as eight terms of an
// estimate: the row side touches a new cache line every few elements, and
// fresh working storage faults in a page at its first touch.  Charged as
// one term, a large P ran some 60 ms between two polls, and R takes up to
// a few polls to notice a time limit that has passed.
constexpr long long kCopyCost = 8;

// Calls copy(i0, i1, j0, j1) over the tiles of a rows x cols matrix,
// charging each tile's elements.
template <typename Copy>
void by_tiles(int rows, int cols, Pacer *pace, Copy copy) {
  for (int i0 = 0; i0 < rows; i0 += kTileRows) {
    const int i1 = rows - i0 < kTileRows ? rows : i0 + kTileRows;
    for (int j0 = 0; j0 < cols; j0 += kTileCols) {
      const int j1 = cols - j0 < kTileCols ? cols : j0 + kTileCols;
      copy(i0, i1, j0, j1);
      pace->charge(kCopyCost * (i1 - i0) * (j1 - j0));
    }
  }
}

// dst[i][j] = src[i + j * rows], or 0.0 everywhere when src is null.
void copy_in(double **dst, const double *src, int rows, int cols,
             Pacer *pace) {
  const std::size_t stride = static_cast<std::size_t>(rows);
  by_tiles(rows, cols, pace, [&](int i0, int i1, int j0, int j1) {
    for (int j = j0; j < j1; ++j)
      for (int i = i0; i < i1; ++i)
        dst[i][j] = src ? src[i + j * stride] : 0.0;
  });
}

}  // namespace

void workspace_fill(Workspace *w, const double *row_mat, const double *lin_mat,
                    const double *col_mat, const double *lambda,
                    const double *start, int warm, Poll poll) {
  const int p = w->p, q = w->q;
  Pacer pace{poll};
  copy_in(w->lambda, lambda, p, q, &pace);
  copy_in(w->coef, warm == 1 ? start : nullptr, p, q, &pace);
  copy_in(w->lin, lin_mat, p, q, &pace);
  copy_in(w->row, row_mat, p, p, &pace);
  copy_in(w->col, col_mat, q, q, &pace);
}

void workspace_store(const Workspace *w, double *coef, Poll poll) {
  const int p = w->p, q = w->q;
  const std::size_t stride = static_cast<std::size_t>(p);
  double **const B = w->coef;
  Pacer pace{poll};
  by_tiles(p, q, &pace, [&](int j0, int j1, int k0, int k1) {
    for (int k = k0; k < k1; ++k)
      for (int j = j0; j < j1; ++j) coef[j + k * stride] = B[j][k];
  });
}

Outcome solve_literal(Workspace *w, double tol, int min_sweeps,
                      long long max_sweeps, Poll poll) {
  const int p = w->p, q = w->q;
  double **const P = w->row;
  double **const C = w->lin;
  double **const Q = w->col;
  double **const L = w->lambda;
  double **const B = w->coef;

  Pacer pace{poll};
  Outcome out;
  double change = 1.0 + tol;
  while (change > tol || out.sweeps < min_sweeps) {
    if (out.sweeps >= max_sweeps) return out;
    ++out.sweeps;
    change = 0.0;
    for (int j = 0; j < p; ++j) {
      for (int k = 0; k < q; ++k) {
        // Element (j, k) of P B Q over the current B, summed from scratch
        // in row-major order of B; exact zeros add nothing and are skipped.
        double s = 0.0;
        for (int l = 0; l < p; ++l) {
          for (int m = 0; m < q; ++m) {
            if (B[l][m] != 0.0) {
              const double bp = B[l][m] * P[j][l];
              const double term = bp * Q[m][k];
              s = s + term;
            }
          }
          // Charged by row of B: one coefficient alone is p * q terms.
          pace.charge(q);
        }
        const double t = Q[k][k] * P[j][j];
        const double old = B[j][k];
        const double updated = soft_update(C[j][k], s, t, old, L[j][k]);
        B[j][k] = updated;
        const double diff = old - updated;
        change = change + std::fabs(diff);
      }
    }
  }
  out.converged = true;
  return out;
}

}  // namespace kelvora
