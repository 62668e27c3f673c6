#include "common/exact_fp.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "path/engine_state.h"

// The working sets: which variables a subproblem's sweeps visit.
//
// A working set holds variables, each with its q coefficients, at positions
// in the order they joined (positions are never given up): at the start, the
// rows with a coordinate of weight 0 (variable increasing), then the rows of
// the start's non-zero finite-weight coordinates (variable increasing, B
// set to the start); later, those the strong rule and the checks admit
// (variable increasing).  The joining order is that of the extrapolation's
// sums; the sweeps visit the variables in increasing order.

namespace kelvora {

void join(PathEngine *e, Subproblem *sp, int j, Pacer *pace) {
  if (sp->set_pos[j] >= 0) return;
  if (e->mode == PathMode::covariance) {
    p_column(e, j, pace);
  } else if (e->problem.gram->sparse == nullptr) {
    x_column(e, j, pace);
  }
  if (sp->size == sp->capacity) {
    const int cap = sp->capacity < 16 ? 16 : 2 * sp->capacity;
    const std::size_t cq = static_cast<std::size_t>(cap) * sp->q;
    const std::size_t was = static_cast<std::size_t>(sp->capacity) * sp->q;
    grow(e, reinterpret_cast<void **>(&sp->set_var), cap, sizeof(int));
    grow(e, reinterpret_cast<void **>(&sp->order), cap, sizeof(int));
    grow(e, reinterpret_cast<void **>(&sp->coef), cq, sizeof(double));
    grow(e, reinterpret_cast<void **>(&sp->snap_coef), cq * (kAnderson + 1),
         sizeof(double));
    // The snapshots move to their new stride, the last first.
    for (int h = kAnderson; h > 0; --h) {
      std::memmove(sp->snap_coef + h * cq, sp->snap_coef + h * was,
                   was * sizeof(double));
    }
    grow(e, reinterpret_cast<void **>(&sp->older), cq, sizeof(double));
    grow(e, reinterpret_cast<void **>(&sp->recent), cq, sizeof(double));
    if (cq * kAnderson > e->work_size) {
      grow(e, reinterpret_cast<void **>(&e->work_p), cq * kAnderson,
           sizeof(double));
      e->work_size = cq * kAnderson;
    }
    sp->capacity = cap;
  }
  // The snapshots held the new row's coefficients at zero, and its state
  // as it is: they go on.
  const int s = sp->size++;
  const std::size_t stride = static_cast<std::size_t>(sp->capacity) * sp->q;
  for (int h = 0; h <= kAnderson; ++h) {
    double *at =
        sp->snap_coef + h * stride + static_cast<std::size_t>(s) * sp->q;
    for (int k = 0; k < sp->q; ++k) at[k] = 0.0;
  }
  sp->set_var[s] = j;
  sp->set_pos[j] = s;
  for (int k = 0; k < sp->q; ++k)
    sp->coef[static_cast<std::size_t>(s) * sp->q + k] = 0.0;
  // Into the sweep order, which stays increasing by variable.
  int at = s;
  while (at > 0 && sp->set_var[sp->order[at - 1]] > j) {
    sp->order[at] = sp->order[at - 1];
    --at;
  }
  sp->order[at] = s;
  pace->charge(s - at + 1);
}

// Adds to the working set the rows outside it whose fresh gradient reaches
// shrink * W for a penalised coordinate (every such row when shrink <= 0, as
// |g| >= shrink W then holds).  Returns how many joined.
int admit(PathEngine *e, Subproblem *sp, double shrink, bool strict,
          Pacer *pace) {
  int joined = 0;
  int *list = e->work_rows;
  for (int j = 0; j < e->p; ++j) {
    if (!e->kept[j] || sp->set_pos[j] >= 0 || !sp->fresh[j]) continue;
    for (int k = 0; k < sp->q; ++k) {
      const double w = weight(e, sp, j, k);
      if (!penalised(w)) continue;
      const double g = sp->grad[j + static_cast<std::size_t>(k) * e->p];
      if (moves_off_zero(g, shrink * w, lower_bound(e, sp, j, k),
                         upper_bound(e, sp, j, k), strict)) {
        list[joined++] = j;
        break;
      }
    }
  }
  pace->charge(static_cast<long long>(e->p) * sp->q);
  if (e->mode == PathMode::covariance) p_columns(e, list, joined, pace);
  for (int i = 0; i < joined; ++i) join(e, sp, list[i], pace);
  return joined;
}

// Whether a coefficient of the working set at zero has a fresh gradient
// beyond its shrinkage.
bool violated(const PathEngine *e, const Subproblem *sp, const Penalty &pen,
              Pacer *pace) {
  for (int i = 0; i < sp->size; ++i) {
    const int a = sp->order[i];
    const int j = sp->set_var[a];
    for (int k = 0; k < sp->q; ++k) {
      if (sp->coef[static_cast<std::size_t>(a) * sp->q + k] != 0.0) continue;
      const double w = weight(e, sp, j, k);
      if (std::isinf(w) || unconstrained(e, sp, j, k)) continue;
      const double g = sp->grad[j + static_cast<std::size_t>(k) * e->p];
      if (moves_off_zero(g, pen.l1 * w, lower_bound(e, sp, j, k),
                         upper_bound(e, sp, j, k), true))
        return true;
    }
  }
  pace->charge(static_cast<long long>(sp->size) * sp->q);
  return false;
}

// The subproblems' start: the given coefficients, or the free ones fitted
// alone; every row holding a non-zero or a free coordinate joins the working
// set.
void start_subproblems(PathEngine *e, Pacer *pace) {
  const double *start = e->problem.start;
  for (int v = 0; v < e->subproblems; ++v) {
    Subproblem *sp = &e->subproblem[v];
    for (int j = 0; j < e->p; ++j) {
      if (!e->kept[j]) continue;
      for (int k = 0; k < sp->q; ++k) {
        if (weight(e, sp, j, k) == 0.0) {
          join(e, sp, j, pace);
          break;
        }
      }
    }
    if (start == nullptr) {
      fit_free(e, sp, pace);
      continue;
    }
    for (int j = 0; j < e->p; ++j) {
      if (!e->kept[j]) continue;
      for (int k = 0; k < sp->q; ++k) {
        const double b = start[j + static_cast<std::size_t>(sp->k0 + k) * e->p];
        if (b != 0.0 && !std::isinf(weight(e, sp, j, k))) {
          join(e, sp, j, pace);
          sp->coef[static_cast<std::size_t>(sp->set_pos[j]) * sp->q + k] = b;
        }
      }
    }
    pace->charge(static_cast<long long>(e->p) * sp->q);
  }
}

}  // namespace kelvora
