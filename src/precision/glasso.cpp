#include "common/exact_fp.h"

// The lane loops below (one independent operation per lane, nothing
// reassociated) are worth vectorising at R's default -O2, whose cheapest
// cost model GCC otherwise applies.  Contraction stays off.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("vect-cost-model=dynamic")
#endif

#include "precision/glasso.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/lanes.h"
#include "precision/dense.h"

// The fit as glasso.h states it.  Its time goes to two kinds of loop: the
// updates v = v + W[, k] * e of a column's lasso, each over q independent
// entries, and the Cholesky factors of the gap.  Both run in vector lanes,
// and the whole fit is compiled twice, for the baseline instruction set and
// for 256-bit vectors, chosen at run time; each lane does what the scalar
// loop of tests/native/literal_precision.cpp does, in the same order, so
// the bits are the same.

namespace kelvora {

namespace {

KELVORA_INLINE void add_scaled(double *v, const double *w, double e, int q) {
  for (int l = 0; l < q; ++l) {
    const double t = w[l] * e;
    v[l] = v[l] + t;
  }
}

inline std::uint64_t bits_of(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// The maximum of glasso.h that keeps a NaN: once m is a NaN it stays one.
KELVORA_INLINE double keep_max(double m, double x) {
  return (x > m || x != x) ? x : m;
}

// The coordinate step of glasso.h at k, from v_k = g_in; returns b'.
KELVORA_INLINE double coordinate(double old, double wkk, double g_in,
                                 double s_k, double r_k) {
  const double a = wkk * old;
  const double g = g_in - a;
  const double res = s_k - g;
  const double t = std::fabs(res) - r_k;
  double nb = 0.0;
  if (t > 0.0) nb = (res < 0.0 ? -t : t) / wkk;
  return nb;
}

// The step at k from g_in = v_k, with its update x = x + w * e of the
// running vector it reads (len entries); true when b_k moved.
KELVORA_INLINE bool step_at(double *b, int k, double wkk, double g_in,
                            double s_k, double r_k, double d_k, double *x,
                            const double *w, int len, double *m) {
  const double old = b[k];
  const double nb = coordinate(old, wkk, g_in, s_k, r_k);
  if (nb == old) return false;
  const double e = nb - old;
  add_scaled(x, w, e, len);
  b[k] = nb;
  *m = keep_max(*m, std::fabs(e) * d_k);
  return true;
}

// The active set: the k != j with b_k != 0, increasing; returns their
// count.  Four at a time while they are all +0 (a -0 is looked at alone,
// and left out there, as b_k == 0 leaves it out).
KELVORA_INLINE int active_set(const double *b, int j, int q, int *A) {
  int na = 0;
  for (int k = 0; k < q; ++k) {
    if (k + 4 <= q &&
        (bits_of(b[k]) | bits_of(b[k + 1]) | bits_of(b[k + 2]) |
         bits_of(b[k + 3])) == 0) {
      k += 3;
      continue;
    }
    if (k != j && b[k] != 0.0) A[na++] = k;
  }
  return na;
}

// v = sum of W[, A_l] * b_(A_l) over the non-zero b_(A_l), l increasing.
KELVORA_INLINE long long whole_v(double *v, const double *W, const double *b,
                                 const int *A, int na, int q) {
  for (int l = 0; l < q; ++l) v[l] = 0.0;
  long long work = q;
  for (int i = 0; i < na; ++i) {
    const int k = A[i];
    if (b[k] == 0.0) continue;
    add_scaled(v, W + at(0, k, q), b[k], q);
    work += q;
  }
  return work;
}

// W on the active set A (na of them) packed into WA, column by column, and
// u = W_AA b_A from zeros on the column's first visit (first), else v on
// A; returns the work done.
KELVORA_INLINE long long pack_active(const double *W, const double *b,
                                     const double *v, const int *A, int na,
                                     int q, bool first, double *WA,
                                     double *u) {
  for (int l = 0; l < na; ++l) {
    const double *from = W + at(0, A[l], q);
    double *to = WA + at(0, l, na);
    for (int i = 0; i < na; ++i) to[i] = from[A[i]];
  }
  long long work = static_cast<long long>(na) * na;
  if (first) {
    for (int i = 0; i < na; ++i) u[i] = 0.0;
    for (int l = 0; l < na; ++l) {
      const double bl = b[A[l]];
      const double *wl = WA + at(0, l, na);
      for (int i = 0; i < na; ++i) {
        const double t = wl[i] * bl;
        u[i] = u[i] + t;
      }
    }
    work += static_cast<long long>(na) * na;
  } else {
    for (int i = 0; i < na; ++i) u[i] = v[A[i]];
  }
  return work;
}

// The passes over the active set until the largest step is at most stop
// (or is not finite, or kMaxInner passes have run in all), counted in
// *passes; returns the last pass's largest step.
KELVORA_INLINE double active_passes(double *b, const double *WA, double *u,
                                    const double *s, const double *r,
                                    const double *d, const int *A, int na,
                                    double stop, int *passes, Pacer *pace) {
  double m;
  int run = *passes;
  do {
    ++run;
    m = 0.0;
    long long work = na;
    for (int i = 0; i < na; ++i) {
      const int k = A[i];
      if (step_at(b, k, WA[at(i, i, na)], u[i], s[k], r[k], d[k], u,
                  WA + at(0, i, na), na, &m))
        work += na;
    }
    pace->charge(work);
  } while (!(m <= stop) && std::isfinite(m) && run < kMaxInner);
  *passes = run;
  return m;
}

// One pass over the zero coordinates of column j, stepping each in turn;
// returns its largest step and adds its work to *work.  In a full pass
// most coordinates stay at zero: blocks of four are passed over where
// every b_k is zero and no |r| = |S_kj - v_k| exceeds rho_kj, which is
// exactly when the steps of glasso.h would leave all four at zero and v as
// it is (with b_k = +-0, g is v_k up to the sign of a zero, which |r| does
// not see).
KELVORA_INLINE double full_pass(double *b, const double *W, double *v,
                                const double *s, const double *r,
                                const double *d, int j, int q,
                                long long *work) {
  double m = 0.0;
  long long stepped = 0;
  int k = 0;
  while (k < q) {
    if (k + 4 <= q) {
      // Without branches, so that the four lanes run as one.
      int loud = 0;
      for (int l = 0; l < 4; ++l) {
        const double res = s[k + l] - v[k + l];
        const double t = std::fabs(res) - r[k + l];
        loud |= static_cast<int>(b[k + l] != 0.0) | static_cast<int>(t > 0.0);
      }
      if (loud == 0) {
        k += 4;
        continue;
      }
    }
    if (k != j && b[k] == 0.0 &&
        step_at(b, k, W[at(k, k, q)], v[k], s[k], r[k], d[k], v,
                W + at(0, k, q), q, &m))
      stepped += q;
    ++k;
  }
  *work += stepped;
  return m;
}

// Column j's lasso, from B[, j], as glasso.h gives it: passes over the
// active set, then a full pass, until a full pass adds none and meets the
// tolerance.  Leaves W B[, j] in v, the column's active set in p->active
// (*count of them), and returns the passes run; *finite is false when a
// pass's largest step was a NaN or infinite (the lasso diverged).  W on
// the active set is packed into p->L, column by column, so that the active
// passes read it in order.
KELVORA_INLINE int column_lasso(Precision *p, const double *S,
                                const double *rho, int j, double column_tol,
                                Pacer *pace, int *count, bool *finite) {
  const int q = p->q;
  double *v = p->v;
  const double *W = p->W;
  double *b = p->B + at(0, j, q);
  const double *s = S + at(0, j, q);
  const double *r = rho + at(0, j, q);
  const double *d = p->d;
  int *A = p->active;
  double *u = p->u, *WA = p->L;
  int na = active_set(b, j, q, A);
  if (na == 0) {
    for (int l = 0; l < q; ++l) v[l] = 0.0;
  }
  long long work = q;
  bool first = true;
  const double stop = column_tol * d[j];
  int passes = 0;
  *finite = true;
  for (;;) {
    if (na > 0) {
      work += pack_active(W, b, v, A, na, q, first, WA, u);
      pace->charge(work);
      const double m =
          active_passes(b, WA, u, s, r, d, A, na, stop, &passes, pace);
      work = whole_v(v, W, b, A, na, q);
      for (int i = 0; i < na; ++i) v[A[i]] = u[i];
      pace->charge(work);
      if (!std::isfinite(m)) {
        *finite = false;
        break;
      }
      if (passes >= kMaxInner) break;
    }
    first = false;
    ++passes;
    work = q;
    const double m = full_pass(b, W, v, s, r, d, j, q, &work);
    na = active_set(b, j, q, A);
    pace->charge(work);
    if (!std::isfinite(m)) {
      *finite = false;
      break;
    }
    if (m <= stop || passes >= kMaxInner) break;
  }
  *count = na;
  return passes;
}

// c_j of glasso.h.  A maximum is exact, so four lanes of partial maxima
// give the bits of the one running maximum (no term is a -0: each is a
// product of magnitudes; a NaN is kept by every lane and then by the
// whole).
KELVORA_INLINE double largest_change(const double *v, const double *w,
                                     const double *s, int j, int q) {
  double part[4] = {0.0, 0.0, 0.0, 0.0};
  const double sj = s[j];
  for (int half = 0; half < 2; ++half) {
    const int from = half == 0 ? 0 : j + 1, to = half == 0 ? j : q;
    int k = from;
    for (; k + 4 <= to; k += 4) {
      for (int l = 0; l < 4; ++l) {
        const double diff = v[k + l] - w[k + l];
        const double a = std::fabs(diff) * s[k + l];
        const double c = a * sj;
        part[l] = keep_max(part[l], c);
      }
    }
    for (; k < to; ++k) {
      const double diff = v[k] - w[k];
      const double a = std::fabs(diff) * s[k];
      const double c = a * sj;
      part[0] = keep_max(part[0], c);
    }
  }
  double m = part[0];
  for (int l = 1; l < 4; ++l) m = keep_max(m, part[l]);
  return m;
}

// Omega from W and B (glasso.h); false when some h is not positive.
KELVORA_INLINE bool build_omega(Precision *p, Pacer *pace) {
  const int q = p->q;
  const double *W = p->W;
  double *O = p->Omega;
  bool positive = true;
  for (int j = 0; j < q; ++j) {
    const double *b = p->B + at(0, j, q);
    const double *w = W + at(0, j, q);
    double u = 0.0;
    for (int k = 0; k < q; ++k) {
      if (k == j || b[k] == 0.0) continue;
      const double t = w[k] * b[k];
      u = u + t;
    }
    const double h = w[j] - u;
    if (!(h > 0.0)) positive = false;
    const double ojj = 1.0 / h;
    double *o = O + at(0, j, q);
    for (int k = 0; k < q; ++k) {
      const double t = b[k] * ojj;
      o[k] = b[k] != 0.0 ? -t : 0.0;
    }
    o[j] = ojj;
  }
  for (int j = 0; j < q; ++j) {
    for (int k = j + 1; k < q; ++k) {
      const double sum = O[at(j, k, q)] + O[at(k, j, q)];
      const double mean = sum * 0.5;
      O[at(j, k, q)] = mean;
      O[at(k, j, q)] = mean;
    }
  }
  pace->charge(3LL * q * q);
  return positive;
}

// The gap of glasso.h at the state p holds, with Omega left in p->Omega.
KELVORA_INLINE double duality_gap(Precision *p, const double *S,
                                  const double *rho, double *primal,
                                  Pacer *pace) {
  const int q = p->q;
  const bool positive = build_omega(p, pace);
  const double *O = p->Omega;
  double sum_s = 0.0, sum_rho = 0.0;
  for (int k = 0; k < q; ++k) {
    for (int j = 0; j < q; ++j) {
      const double o = O[at(j, k, q)];
      if (o == 0.0) continue;
      const double ts = S[at(j, k, q)] * o;
      sum_s = sum_s + ts;
      const double tr = rho[at(j, k, q)] * std::fabs(o);
      sum_rho = sum_rho + tr;
    }
  }
  pace->charge(static_cast<long long>(q) * q);
  const double inf = HUGE_VAL;
  *primal = inf;
  if (!positive) return inf;
  minimum_degree(O, q, p->order, p->degree, p->pattern, pace);
  const int *order = p->order;
  for (int b = 0; b < q; ++b) {
    const double *from = O + at(0, order[b], q);
    double *to = p->V + at(0, b, q);
    for (int a = 0; a < q; ++a) to[a] = from[order[a]];
  }
  pace->charge(static_cast<long long>(q) * q);
  if (!cholesky(p->V, q, p->L, p->allow_wide, pace)) return inf;
  const double fit = sum_s + sum_rho;
  *primal = fit - log_det(p->L, q);
  const double *W = p->W;
  double *V = p->V;
  for (int k = 0; k < q; ++k) {
    for (int j = 0; j < q; ++j) {
      const std::size_t e = at(j, k, q);
      if (j == k) {
        V[e] = W[e];
        continue;
      }
      const double lo = S[e] - rho[e];
      const double hi = S[e] + rho[e];
      double x = W[e];
      if (x < lo) x = lo;
      if (x > hi) x = hi;
      V[e] = x;
    }
  }
  pace->charge(static_cast<long long>(q) * q);
  if (!cholesky(V, q, p->L, p->allow_wide, pace)) return inf;
  const double dual = log_det(p->L, q) + static_cast<double>(q);
  return *primal - dual;
}

// The start drawn into the box, as glasso.h gives it.
KELVORA_INLINE void shrink_start(Precision *p, const double *S,
                                 const double *rho, Pacer *pace) {
  const int q = p->q;
  double *W = p->W;
  double t = 1.0;
  for (int k = 0; k < q; ++k) {
    for (int j = 0; j < q; ++j) {
      const std::size_t e = at(j, k, q);
      const double bound = rho[e];
      double D;
      if (j == k) {
        if (!(bound > 0.0)) continue;
        D = W[e] - S[e];
      } else {
        if (!(bound > 0.0) || std::isinf(bound)) continue;
        const double a = W[e] - S[e];
        D = std::fabs(a);
      }
      if (D > bound) {
        const double ratio = bound / D;
        if (ratio < t) t = ratio;
      }
    }
  }
  pace->charge(static_cast<long long>(q) * q);
  if (!(t < 1.0)) return;
  for (int k = 0; k < q; ++k) {
    for (int j = 0; j < q; ++j) {
      if (j == k) continue;
      const std::size_t e = at(j, k, q);
      const double a = W[e] - S[e];
      const double m = t * a;
      W[e] = S[e] + m;
    }
  }
  pace->charge(static_cast<long long>(q) * q);
}

KELVORA_INLINE void set_diagonal(Precision *p, const double *S,
                                 const double *rho) {
  const int q = p->q;
  for (int j = 0; j < q; ++j) {
    const std::size_t e = at(j, j, q);
    p->W[e] = S[e] + rho[e];
    p->d[j] = std::sqrt(p->W[e]);
    p->s[j] = 1.0 / p->d[j];
  }
}

// h_j of glasso.h, from column j of W and B on its active set.
KELVORA_INLINE double schur(const Precision *p, int j, int count) {
  const int q = p->q;
  const double *w = p->W + at(0, j, q);
  const double *b = p->B + at(0, j, q);
  double u = 0.0;
  for (int i = 0; i < count; ++i) {
    const int k = p->active[i];
    if (b[k] == 0.0) continue;
    const double t = w[k] * b[k];
    u = u + t;
  }
  return w[j] - u;
}

// One sweep: each column's lasso in turn, then W's column and row j from
// it.  Adds the inner passes to *inner and leaves the sweep's largest
// change in *change; returns false, ending the sweep there, when a column
// diverged (a step or change not finite, or a Schur complement not
// positive).
KELVORA_INLINE bool sweep(Precision *p, const double *S, const double *rho,
                          double column_tol, Pacer *pace, double *change,
                          long long *inner) {
  const int q = p->q;
  double *W = p->W;
  *change = 0.0;
  for (int j = 0; j < q; ++j) {
    int count = 0;
    bool finite = true;
    *inner += column_lasso(p, S, rho, j, column_tol, pace, &count, &finite);
    const double *v = p->v;
    double *w = W + at(0, j, q);
    const double c = largest_change(v, w, p->s, j, q);
    *change = keep_max(*change, c);
    for (int k = 0; k < q; ++k) {
      if (k == j) continue;
      w[k] = v[k];
      W[at(j, k, q)] = v[k];
    }
    pace->charge(2LL * q);
    const double h = schur(p, j, count);
    if (!finite || !(c < HUGE_VAL) || !(h > 0.0)) return false;
  }
  return true;
}

KELVORA_INLINE PrecisionOutcome fit_body(Precision *p, const double *S,
                                         const double *rho,
                                         const PrecisionSettings &s,
                                         Pacer *pace) {
  const int q = p->q;
  shrink_start(p, S, rho, pace);
  set_diagonal(p, S, rho);
  const double inner_tol =
      s.inner_tol >= 0.0 ? s.inner_tol : precision_inner_tol(s.tol);
  const double trigger = std::sqrt(s.tol);
  const double target = s.tol * static_cast<double>(q);
  PrecisionOutcome out;
  bool gap_current = false;
  bool testing = false;
  double next = trigger;
  int quiet = 0;
  double last_change = 1.0;
  while (out.sweeps < s.max_sweeps) {
    double change = 0.0;
    const double ratio = kInnerRatio * last_change;
    const double column_tol = ratio > inner_tol ? ratio : inner_tol;
    const bool diverged =
        !sweep(p, S, rho, column_tol, pace, &change, &out.inner);
    ++out.sweeps;
    gap_current = false;
    if (diverged) {
      if (out.restarts > 0) {
        out.diverged = true;
        break;
      }
      ++out.restarts;
      precision_start_safe(p, S, rho);
      set_diagonal(p, S, rho);
      testing = false;
      next = trigger;
      last_change = 1.0;
      continue;
    }
    last_change = change;
    if (change <= next || (testing && quiet >= kGapQuiet)) {
      testing = true;
      quiet = 0;
      out.gap = duality_gap(p, S, rho, &out.primal, pace);
      ++out.gaps;
      gap_current = true;
      if (out.gap <= target && out.gap >= -target) {
        out.converged = true;
        break;
      }
      if (change == 0.0) break;
      next = HUGE_VAL;
      if (out.gap > target && out.gap < HUGE_VAL) {
        const double ratio = target / out.gap;
        const double root = std::sqrt(ratio);
        next = change * root;
      }
    } else if (testing) {
      ++quiet;
    }
  }
  if (!gap_current) {
    out.gap = duality_gap(p, S, rho, &out.primal, pace);
    ++out.gaps;
  }
  return out;
}

PrecisionOutcome fit_plain(Precision *p, const double *S, const double *rho,
                           const PrecisionSettings &s, Pacer *pace) {
  return fit_body(p, S, rho, s, pace);
}

#if KELVORA_WIDE
__attribute__((target("avx2"))) PrecisionOutcome fit_wide(
    Precision *p, const double *S, const double *rho,
    const PrecisionSettings &s, Pacer *pace) {
  return fit_body(p, S, rho, s, pace);
}
#endif

}  // namespace

double precision_inner_tol(double tol) {
  const double loose = std::sqrt(tol) / 10.0;
  const double tight = tol;
  return tight < loose ? tight : loose;
}

bool precision_make(Precision *p, int q) {
  *p = Precision();
  if (q < 1) return false;
  const std::size_t qq = static_cast<std::size_t>(q) * q;
  // 5 q^2 + 6 q doubles and q * words more must be addressable (q is
  // below 2^31, so q^2 and q * words are).
  const std::size_t words = static_cast<std::size_t>(q / 64 + (q % 64 != 0));
  const std::size_t extra = 6 * static_cast<std::size_t>(q) + q * words;
  if (qq > (SIZE_MAX / sizeof(double) - extra) / 5) return false;
  const std::size_t total = 5 * qq + extra;
  double *block = static_cast<double *>(std::malloc(total * sizeof(double)));
  if (block == nullptr) return false;
  p->block = block;
  p->q = q;
  p->W = block;
  p->B = block + qq;
  p->Omega = block + 2 * qq;
  p->V = block + 3 * qq;
  p->L = block + 4 * qq;
  p->v = block + 5 * qq;
  p->d = p->v + q;
  p->s = p->d + q;
  p->u = p->s + q;
  // Two ints to a double (three lots of q in two q doubles), and a 64-bit
  // word to each.
  p->order = reinterpret_cast<int *>(p->u + q);
  p->degree = p->order + q;
  p->active = p->degree + q;
  p->pattern = reinterpret_cast<std::uint64_t *>(p->u + 3 * q);
  return true;
}

void precision_release(Precision *p) {
  std::free(p->block);
  *p = Precision();
}

void precision_start_cold(Precision *p, const double *S) {
  const std::size_t qq = static_cast<std::size_t>(p->q) * p->q;
  for (std::size_t e = 0; e < qq; ++e) {
    p->W[e] = S[e];
    p->B[e] = 0.0;
  }
}

void precision_start_from(Precision *p, const double *W0,
                          const double *Omega0) {
  const int q = p->q;
  for (int j = 0; j < q; ++j) {
    const double ojj = Omega0[at(j, j, q)];
    for (int k = 0; k < q; ++k) {
      const std::size_t e = at(k, j, q);
      p->W[e] = W0[e];
      const double o = Omega0[e];
      p->B[e] = (k == j || o == 0.0) ? 0.0 : -(o / ojj);
    }
  }
}

void precision_start_safe(Precision *p, const double *S,
                          const double *rho) {
  const int q = p->q;
  double eps = 1.0;
  for (int k = 0; k < q; ++k) {
    for (int j = 0; j < q; ++j) {
      const std::size_t e = at(j, k, q);
      if (j == k || !(rho[e] > 0.0) || S[e] == 0.0) continue;
      const double ratio = rho[e] / std::fabs(S[e]);
      if (ratio < eps) eps = ratio;
    }
  }
  const double a = 1.0 - eps;
  for (int k = 0; k < q; ++k) {
    for (int j = 0; j < q; ++j) {
      const std::size_t e = at(j, k, q);
      p->B[e] = 0.0;
      if (j == k) {
        p->W[e] = S[e] + rho[e];
      } else {
        p->W[e] = rho[e] > 0.0 ? S[e] * a : S[e];
      }
    }
  }
}

bool precision_safe_start_definite(Precision *p, const double *S,
                                   const double *rho, Pacer *pace) {
  precision_start_safe(p, S, rho);
  pace->charge(2LL * p->q * p->q);
  return cholesky(p->W, p->q, p->L, p->allow_wide, pace);
}

PrecisionOutcome precision_fit(Precision *p, const double *S,
                               const double *rho, const PrecisionSettings &s,
                               Poll poll) {
  Pacer pace;
  pace.poll = poll;
#if KELVORA_WIDE
  if (use_wide(p->allow_wide)) return fit_wide(p, S, rho, s, &pace);
#endif
  return fit_plain(p, S, rho, s, &pace);
}

}  // namespace kelvora
