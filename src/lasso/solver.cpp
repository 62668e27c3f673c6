#include "common/exact_fp.h"

#include "lasso/solver.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "lasso/certify.h"
#include "lasso/fast_state.h"
#include "common/invariants.h"
#include "kelvora.h"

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

bool workspace_make_columns(Workspace *w, int p, int q,
                            const ColumnSource &source) {
  *w = Workspace();
  w->p = p;
  w->q = q;
  w->columns.on = true;
  w->columns.source = source;
  w->lambda = make_mat(p, q);
  w->lin = make_mat(p, q);
  w->col = make_mat(q, q);
  w->coef = make_mat(p, q);
  // Checked by make_mat above: p * q fits an int, so p does.
  const std::size_t pp = p > 0 ? static_cast<std::size_t>(p) : 1;
  const std::size_t blocks = (pp + kColumnBlock - 1) / kColumnBlock;
  w->row = static_cast<double **>(std::malloc(sizeof(double *) * pp));
  w->columns.order = static_cast<int *>(std::malloc(sizeof(int) * pp));
  w->columns.slot = static_cast<int *>(std::malloc(sizeof(int) * pp));
  w->columns.sum_abs = static_cast<double *>(std::malloc(sizeof(double) * pp));
  w->columns.blocks =
      static_cast<double **>(std::malloc(sizeof(double *) * blocks));
  if (w->columns.blocks)
    for (std::size_t b = 0; b < blocks; ++b) w->columns.blocks[b] = nullptr;
  if (w->lambda && w->lin && w->col && w->coef && w->row &&
      w->columns.order && w->columns.slot && w->columns.sum_abs &&
      w->columns.blocks && scratch_make(&w->scratch, p, q)) {
    // No column is formed yet, so P's row bounds start at nothing.
    for (int j = 0; j < p; ++j) {
      w->row[j] = nullptr;
      w->scratch.poff[j] = w->scratch.pabs[j] = 0.0;
      w->columns.sum_abs[j] = 0.0;
      w->columns.slot[j] = -1;
    }
    return true;
  }
  workspace_release(w);
  return false;
}

namespace {

// Room for twice as many columns in the panel (at least kColumnBlock, at
// most p), the formed ones copied over.
void widen_panel(Workspace *w, Pacer *pace) {
  Workspace::Columns &c = w->columns;
  const int p = w->p;
  const int grown = c.width < kColumnBlock ? kColumnBlock : 2 * c.width;
  const int width = grown < p ? grown : p;
  double *panel = static_cast<double *>(std::malloc(
      sizeof(double) * static_cast<std::size_t>(width) * p));
  if (panel == nullptr) {
    if (c.source.out_of_memory) c.source.out_of_memory(c.source.ctx);
    KELVORA_INVARIANT(false);
  }
  // Held where workspace_release() finds it, since a poll during the copy
  // may leave by a long jump.
  c.next_panel = panel;
  for (int j = 0; j < p; ++j) {
    const double *from = c.panel + static_cast<std::size_t>(j) * c.width;
    double *to = panel + static_cast<std::size_t>(j) * width;
    for (int i = 0; i < c.formed; ++i) to[i] = from[i];
    pace->charge(c.formed + 1);
  }
  std::free(c.panel);
  c.panel = panel;
  c.next_panel = nullptr;
  c.width = width;
}

}  // namespace

void form_column(Workspace *w, int l, Pacer *pace) {
  Workspace::Columns &c = w->columns;
  KELVORA_INVARIANT(c.on);
  if (w->row[l] != nullptr) return;
  const int p = w->p;
  const int slot = c.formed;
  double *&block = c.blocks[slot / kColumnBlock];
  if (block == nullptr) {
    const int first = slot - slot % kColumnBlock;
    const int width = p - first < kColumnBlock ? p - first : kColumnBlock;
    block = static_cast<double *>(std::malloc(
        sizeof(double) * static_cast<std::size_t>(width) * p));
    if (block == nullptr) {
      if (c.source.out_of_memory) c.source.out_of_memory(c.source.ctx);
      KELVORA_INVARIANT(false);
    }
  }
  if (slot == c.width) widen_panel(w, pace);
  double *out = block + static_cast<std::size_t>(slot % kColumnBlock) * p;
  c.source.form(c.source.ctx, l, out);
  // The diagonal the solve has used all along is the column's own.
  KELVORA_INVARIANT(std::memcmp(out + l, c.source.diag + l, sizeof(double)) ==
                    0);
  w->row[l] = out;
  c.order[slot] = l;
  c.slot[l] = slot;
  c.formed = slot + 1;
  const std::size_t width = static_cast<std::size_t>(c.width);
  for (int j = 0; j < p; ++j) c.panel[j * width + slot] = out[j];
  add_column_bounds(w, l, out);
  pace->charge(3LL * p);
}

void form_all_columns(Workspace *w, Pacer *pace) {
  for (int l = 0; l < w->p; ++l) form_column(w, l, pace);
}

void workspace_release(Workspace *w) {
  delete_mat(w->lambda);
  if (w->columns.on) {
    if (w->columns.blocks != nullptr) {
      const std::size_t blocks =
          (static_cast<std::size_t>(w->p) + kColumnBlock - 1) / kColumnBlock;
      for (std::size_t b = 0; b < blocks; ++b) std::free(w->columns.blocks[b]);
    }
    std::free(w->columns.blocks);
    std::free(w->columns.order);
    std::free(w->columns.slot);
    std::free(w->columns.panel);
    std::free(w->columns.next_panel);
    std::free(w->columns.sum_abs);
    std::free(w->row);
    w->columns = Workspace::Columns();
  } else {
    delete_mat(w->row);
  }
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
// fresh working storage faults in a page at its first touch.  Charged at
// one unit, a large P ran some 60 ms between two polls, and R takes up to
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
  // A P formed column by column is not copied: its columns are its own.
  if (!w->columns.on) copy_in(w->row, row_mat, p, p, &pace);
  copy_in(w->col, col_mat, q, q, &pace);
  w->facts = Workspace::MatrixFacts();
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
  // The literal sums read every row of P.
  if (w->columns.on) form_all_columns(w, &pace);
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
