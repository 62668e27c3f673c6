/*
 * Works on a sparse fit held as parallel arrays, where index[e] = k * p + j names column j of
 * response k. The coefficients that original_scale writes feed intercepts and predict, and predict
 * also takes the a0 that intercepts fills. Both walk the entries once with a cursor carried from
 * one response to the next, so entries must be grouped by ascending response.
 */
#include "common/exact_fp.h"

// The lane loops below (one independent operation per lane, nothing
// reassociated) are worth vectorising at R's default -O2, whose cheapest
// cost model GCC otherwise applies.  Contraction stays off.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("vect-cost-model=dynamic")
#endif

#include "path/gram.h"

#include <cstddef>

#include "common/lanes.h"
#include "path/panels.h"

// A fit back on the original scale, its intercepts, and predictions from
// it, in the orders path/gram.h sets out.

namespace kelvora {

void original_scale(const double *xscale, bool standardize, int p,
                    const int *index, const double *value, std::size_t count,
                    double *coef) {
  for (std::size_t e = 0; e < count; ++e) {
    // Responses share one scale per column, hence the % p; a listed column needs a nonzero scale.
    coef[e] = standardize ? value[e] / xscale[index[e] % p] : value[e];
  }
}

void intercepts(const double *xmean, const double *ymean, bool intercept,
                int p, int q, const int *index, const double *coef,
                std::size_t count, double *a0) {
  std::size_t e = 0;
  for (int k = 0; k < q; ++k) {
    double s = 0.0;
    // With p = 3, index 7 belongs to response 2, column 1. An entry whose response is below k
    // stops the cursor for good, and the rest go unread.
    for (; e < count && index[e] / p == k; ++e) {
      if (coef[e] == 0.0) continue;
      const double term = xmean[index[e] % p] * coef[e];
      s = s + term;
    }
    a0[k] = intercept ? ymean[k] - s : 0.0;
  }
}

namespace {

KELVORA_INLINE void predict_body(const double *newx, int m, int p, int q,
                                 const int *index, const double *coef,
                                 std::size_t count, const double *a0,
                                 double *yhat, Meter *meter) {
  const std::size_t mm = static_cast<std::size_t>(m);
  std::size_t e = 0;
  for (int k = 0; k < q; ++k) {
    double *y = yhat + k * mm;
    for (int i = 0; i < m; ++i) y[i] = 0.0;
    for (; e < count && index[e] / p == k; ++e) {
      const double b = coef[e];
      // Besides saving work, this keeps a NaN or infinity in an unused column of newx out of yhat.
      if (b == 0.0) continue;
      const double *x = newx + static_cast<std::size_t>(index[e] % p) * mm;
      for (int i = 0; i < m; ++i) {
        const double term = x[i] * b;
        y[i] = y[i] + term;
      }
      meter->add(m);
    }
    // The intercept joins the finished sum, as starting from it could round differently. A
    // response without entries predicts a0[k] throughout.
    for (int i = 0; i < m; ++i) y[i] = a0[k] + y[i];
  }
}

void predict_plain(const double *newx, int m, int p, int q, const int *index,
                   const double *coef, std::size_t count, const double *a0,
                   double *yhat, Meter *meter) {
  predict_body(newx, m, p, q, index, coef, count, a0, yhat, meter);
}

#if KELVORA_WIDE
// Call only after use_wide agrees: AVX2 instructions fault on a CPU lacking them.
__attribute__((target("avx2"))) void predict_wide(
    const double *newx, int m, int p, int q, const int *index,
    const double *coef, std::size_t count, const double *a0, double *yhat,
    Meter *meter) {
  predict_body(newx, m, p, q, index, coef, count, a0, yhat, meter);
}
#endif

}  // namespace

void predict(const double *newx, int m, int p, int q, const int *index,
             const double *coef, std::size_t count, const double *a0,
             double *yhat, Poll poll) {
  Meter meter(poll);
#if KELVORA_WIDE
  if (use_wide(true)) {
    predict_wide(newx, m, p, q, index, coef, count, a0, yhat, &meter);
    return;
  }
#endif
  predict_plain(newx, m, p, q, index, coef, count, a0, yhat, &meter);
}

}  // namespace kelvora
