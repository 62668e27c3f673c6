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

void join(PathEngine *e, Unit *u, int j, Pacer *pace) {
  if (u->slot_of[j] >= 0) return;
  if (e->mode == PathMode::covariance) {
    p_column(e, j, pace);
  } else if (e->problem.gram->sparse == nullptr) {
    x_column(e, j, pace);
  }
  if (u->size == u->capacity) {
    const int cap = u->capacity < 16 ? 16 : 2 * u->capacity;
    const std::size_t cq = static_cast<std::size_t>(cap) * u->q;
    const std::size_t was = static_cast<std::size_t>(u->capacity) * u->q;
    grow(e, reinterpret_cast<void **>(&u->slot_var), cap, sizeof(int));
    grow(e, reinterpret_cast<void **>(&u->order), cap, sizeof(int));
    grow(e, reinterpret_cast<void **>(&u->coef), cq, sizeof(double));
    grow(e, reinterpret_cast<void **>(&u->snap_coef), cq * (kAnderson + 1),
         sizeof(double));
    // The snapshots move to their new stride, the last first.
    for (int h = kAnderson; h > 0; --h) {
      std::memmove(u->snap_coef + h * cq, u->snap_coef + h * was,
                   was * sizeof(double));
    }
    grow(e, reinterpret_cast<void **>(&u->older), cq, sizeof(double));
    grow(e, reinterpret_cast<void **>(&u->recent), cq, sizeof(double));
    if (cq * kAnderson > e->work_size) {
      grow(e, reinterpret_cast<void **>(&e->work_p), cq * kAnderson,
           sizeof(double));
      e->work_size = cq * kAnderson;
    }
    u->capacity = cap;
  }
  // The snapshots held the new row's coefficients at zero, and its state
  // as it is: they go on.
  const int s = u->size++;
  const std::size_t stride = static_cast<std::size_t>(u->capacity) * u->q;
  for (int h = 0; h <= kAnderson; ++h) {
    double *at = u->snap_coef + h * stride + static_cast<std::size_t>(s) * u->q;
    for (int k = 0; k < u->q; ++k) at[k] = 0.0;
  }
  u->slot_var[s] = j;
  u->slot_of[j] = s;
  for (int k = 0; k < u->q; ++k) u->coef[static_cast<std::size_t>(s) * u->q + k] = 0.0;
  // Into the sweep order, which stays increasing by variable.
  int at = s;
  while (at > 0 && u->slot_var[u->order[at - 1]] > j) {
    u->order[at] = u->order[at - 1];
    --at;
  }
  u->order[at] = s;
  pace->charge(s - at + 1);
}

// Adds to the working set the rows outside it whose fresh gradient reaches
// cut * W for a penalised coordinate (every such row when cut <= 0, as
// |g| >= cut W then holds).  Returns how many joined.
int admit(PathEngine *e, Unit *u, double cut, bool strict, Pacer *pace) {
  int joined = 0;
  int *list = e->work_rows;
  for (int j = 0; j < e->p; ++j) {
    if (!e->kept[j] || u->slot_of[j] >= 0 || !u->fresh[j]) continue;
    for (int k = 0; k < u->q; ++k) {
      const double w = weight(e, u, j, k);
      if (!penalised(w)) continue;
      const double g = u->grad[j + static_cast<std::size_t>(k) * e->p];
      if (pulls(g, cut * w, lower_bound(e, u, j, k), upper_bound(e, u, j, k),
                strict)) {
        list[joined++] = j;
        break;
      }
    }
  }
  pace->charge(static_cast<long long>(e->p) * u->q);
  if (e->mode == PathMode::covariance) p_columns(e, list, joined, pace);
  for (int i = 0; i < joined; ++i) join(e, u, list[i], pace);
  return joined;
}

// Whether a coefficient of the working set at zero has a fresh gradient
// beyond its cut.
bool violated(const PathEngine *e, const Unit *u, const Penalty &pen,
              Pacer *pace) {
  for (int i = 0; i < u->size; ++i) {
    const int a = u->order[i];
    const int j = u->slot_var[a];
    for (int k = 0; k < u->q; ++k) {
      if (u->coef[static_cast<std::size_t>(a) * u->q + k] != 0.0) continue;
      const double w = weight(e, u, j, k);
      if (std::isinf(w) || unconstrained(e, u, j, k)) continue;
      const double g = u->grad[j + static_cast<std::size_t>(k) * e->p];
      if (pulls(g, pen.l1 * w, lower_bound(e, u, j, k),
                upper_bound(e, u, j, k), true))
        return true;
    }
  }
  pace->charge(static_cast<long long>(u->size) * u->q);
  return false;
}

// The units' start: the given coefficients, or the free ones fitted alone;
// every row holding a non-zero or a free coordinate joins the working set.
void start_units(PathEngine *e, Pacer *pace) {
  const double *start = e->problem.start;
  for (int v = 0; v < e->units; ++v) {
    Unit *u = &e->unit[v];
    for (int j = 0; j < e->p; ++j) {
      if (!e->kept[j]) continue;
      for (int k = 0; k < u->q; ++k) {
        if (weight(e, u, j, k) == 0.0) {
          join(e, u, j, pace);
          break;
        }
      }
    }
    if (start == nullptr) {
      fit_free(e, u, pace);
      continue;
    }
    for (int j = 0; j < e->p; ++j) {
      if (!e->kept[j]) continue;
      for (int k = 0; k < u->q; ++k) {
        const double b = start[j + static_cast<std::size_t>(u->k0 + k) * e->p];
        if (b != 0.0 && !std::isinf(weight(e, u, j, k))) {
          join(e, u, j, pace);
          u->coef[static_cast<std::size_t>(u->slot_of[j]) * u->q + k] = b;
        }
      }
    }
    pace->charge(static_cast<long long>(e->p) * u->q);
  }
}

}  // namespace kelvora
