#include "common/exact_fp.h"

// The lane loops below (one independent chain per lane, nothing
// reassociated) are worth vectorising at R's default -O2, whose cheapest
// cost model GCC otherwise applies.  Contraction stays off.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("vect-cost-model=dynamic")
#endif

#include "precision/dense.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/exp_log.h"
#include "common/lanes.h"

// The factor and the solve are each written once, as an always-inlined
// body, and compiled twice: for the baseline instruction set and for CPUs
// with 256-bit vectors, chosen at run time.  The vectorised loops run over
// entries whose chains are independent (rows j of a column of L, or
// observations of a column of Z), each lane doing the scalar chain's
// operations in the scalar chain's order, so both builds give the bits of
// the plain loops in tests/native/literal_precision.cpp.

namespace kelvora {

namespace {

// Column i of L is its own accumulator: rows i..q-1 start as A's column
// and take the terms of the non-zero L_ik, four columns k per pass over
// them (in k order within the pass, so each chain is the literal one),
// which reads each accumulator a quarter as often.  Rows 0..i-1 of the
// column hold L_ik itself, written there as column k was finished, so
// that the non-zero ones are found by reading along the column.
KELVORA_INLINE void take_four(double *acc, const double *L, const int *k,
                              int i, int q) {
  const double *l0 = L + at(0, k[0], q), *l1 = L + at(0, k[1], q);
  const double *l2 = L + at(0, k[2], q), *l3 = L + at(0, k[3], q);
  const double c0 = acc[k[0]], c1 = acc[k[1]], c2 = acc[k[2]],
               c3 = acc[k[3]];
  for (int j = i; j < q; ++j) {
    double s = acc[j];
    const double t0 = l0[j] * c0;
    s = s - t0;
    const double t1 = l1[j] * c1;
    s = s - t1;
    const double t2 = l2[j] * c2;
    s = s - t2;
    const double t3 = l3[j] * c3;
    s = s - t3;
    acc[j] = s;
  }
}

KELVORA_INLINE void take_one(double *acc, const double *L, int k, int i,
                             int q) {
  const double *l0 = L + at(0, k, q);
  const double c0 = acc[k];
  for (int j = i; j < q; ++j) {
    const double t0 = l0[j] * c0;
    acc[j] = acc[j] - t0;
  }
}

KELVORA_INLINE bool cholesky_body(const double *A, int q, double *L,
                                  Pacer *pace) {
  for (int i = 0; i < q; ++i) {
    double *acc = L + at(0, i, q);
    const double *a = A + at(0, i, q);
    for (int j = i; j < q; ++j) acc[j] = a[j];
    int group[4];
    int g = 0, terms = 0;
    for (int k = 0; k < i; ++k) {
      if (acc[k] == 0.0) continue;
      group[g++] = k;
      ++terms;
      if (g == 4) {
        take_four(acc, L, group, i, q);
        g = 0;
      }
    }
    for (int h = 0; h < g; ++h) take_one(acc, L, group[h], i, q);
    const double s = acc[i];
    if (!(s > 0.0)) return false;
    const double r = std::sqrt(s);
    acc[i] = r;
    for (int j = i + 1; j < q; ++j) acc[j] = acc[j] / r;
    for (int j = i + 1; j < q; ++j) L[at(i, j, q)] = acc[j];
    pace->charge(static_cast<long long>(q - i) * (terms + 2) + i);
  }
  return true;
}

// For k from q - 1 down, column k of Z is divided by L_kk and then taken,
// times L_km, from every earlier column m: the chain of entry (i, m) takes
// its terms k = q - 1, ..., m + 1 in that order, as the literal solve does.
KELVORA_INLINE void solve_body(const double *L, int q, double *Z, int n,
                               Pacer *pace) {
  for (int k = q - 1; k >= 0; --k) {
    double *ek = Z + at(0, k, n);
    const double lkk = L[at(k, k, q)];
    for (int i = 0; i < n; ++i) ek[i] = ek[i] / lkk;
    for (int m = k - 1; m >= 0; --m) {
      const double c = L[at(k, m, q)];
      double *tm = Z + at(0, m, n);
      for (int i = 0; i < n; ++i) {
        const double t = c * ek[i];
        tm[i] = tm[i] - t;
      }
    }
    pace->charge(static_cast<long long>(n) * (k + 1));
  }
}

bool cholesky_plain(const double *A, int q, double *L, Pacer *pace) {
  return cholesky_body(A, q, L, pace);
}
void solve_plain(const double *L, int q, double *Z, int n, Pacer *pace) {
  solve_body(L, q, Z, n, pace);
}

#if KELVORA_WIDE
__attribute__((target("avx2"))) bool cholesky_wide(const double *A, int q,
                                                   double *L, Pacer *pace) {
  return cholesky_body(A, q, L, pace);
}
__attribute__((target("avx2"))) void solve_wide(const double *L, int q,
                                                double *Z, int n,
                                                Pacer *pace) {
  solve_body(L, q, Z, n, pace);
}
#endif

}  // namespace

bool cholesky(const double *A, int q, double *L, bool wide, Pacer *pace) {
#if KELVORA_WIDE
  if (use_wide(wide)) return cholesky_wide(A, q, L, pace);
#else
  (void)wide;
#endif
  return cholesky_plain(A, q, L, pace);
}

void solve_transpose(const double *L, int q, double *Z, int n, bool wide,
                     Pacer *pace) {
#if KELVORA_WIDE
  if (use_wide(wide)) {
    solve_wide(L, q, Z, n, pace);
    return;
  }
#else
  (void)wide;
#endif
  solve_plain(L, q, Z, n, pace);
}

void minimum_degree(const double *A, int q, int *order, int *degree,
                    std::uint64_t *rows, Pacer *pace) {
  const int words = q / 64 + (q % 64 != 0);
  const std::size_t stride = static_cast<std::size_t>(words);
  for (int u = 0; u < q; ++u) {
    std::uint64_t *r = rows + u * stride;
    for (int w = 0; w < words; ++w) r[w] = 0;
    int count = 0;
    for (int v = 0; v < q; ++v) {
      if (v == u || A[at(v, u, q)] == 0.0) continue;
      r[v / 64] |= std::uint64_t{1} << (v % 64);
      ++count;
    }
    degree[u] = count;
  }
  pace->charge(static_cast<long long>(q) * q);
  for (int step = 0; step < q; ++step) {
    int u = -1;
    for (int v = 0; v < q; ++v)
      if (degree[v] >= 0 && (u < 0 || degree[v] < degree[u])) u = v;
    order[step] = u;
    const int du = degree[u];
    degree[u] = -1;
    const std::uint64_t *ru = rows + u * stride;
    for (int w = 0; w < words; ++w) {
      std::uint64_t bits = ru[w];
      while (bits != 0) {
        const int v = w * 64 + __builtin_ctzll(bits);
        bits &= bits - 1;
        std::uint64_t *rv = rows + v * stride;
        int count = 0;
        for (int x = 0; x < words; ++x) {
          rv[x] |= ru[x];
          if (x == v / 64) rv[x] &= ~(std::uint64_t{1} << (v % 64));
          if (x == u / 64) rv[x] &= ~(std::uint64_t{1} << (u % 64));
          count += __builtin_popcountll(rv[x]);
        }
        degree[v] = count;
      }
    }
    pace->charge(static_cast<long long>(q) + words * (du + 2LL));
  }
}

double log_det(const double *L, int q) {
  double t = 0.0;
  for (int i = 0; i < q; ++i) t = t + log_fixed(L[at(i, i, q)]);
  return 2.0 * t;
}

void inverse_from_factor(const double *L, int q, double *X, double *y,
                         Pacer *pace) {
  for (int c = 0; c < q; ++c) {
    y[c] = 1.0 / L[at(c, c, q)];
    for (int i = c + 1; i < q; ++i) {
      double s = 0.0;
      for (int k = c; k < i; ++k) {
        const double t = L[at(i, k, q)] * y[k];
        s = s - t;
      }
      y[i] = s / L[at(i, i, q)];
    }
    // y_i becomes x_i once read: the x_k for k > i are in place by then.
    for (int i = q - 1; i >= c; --i) {
      double s = y[i];
      const double *li = L + at(0, i, q);
      for (int k = q - 1; k > i; --k) {
        const double t = li[k] * y[k];
        s = s - t;
      }
      y[i] = s / li[i];
    }
    for (int i = c; i < q; ++i) {
      X[at(i, c, q)] = y[i];
      X[at(c, i, q)] = y[i];
    }
    pace->charge(static_cast<long long>(q - c) * (q - c));
  }
}

}  // namespace kelvora
