/*
 * Computes the linear, quadratic and penalty parts of the objective at a given M, pairing the
 * first two with the same sum over absolute values. Matrices are flat and column-major, so entry
 * (i, k) of a p x q one is at i + k * p. P M is formed first, G = M' P M is built from it, and the
 * quadratic part is then read off G and Q. Column curvatures are G's diagonal, while row
 * curvatures need their own pass over M and Q.
 */
#include "common/exact_fp.h"

#include "lasso/objective.h"

#include <cmath>
#include <cstddef>

// Each phase below is one formula of objective.h, in its order.

namespace kelvora {

namespace {

// PM = P M and PMa = |P| |M|, column by column (p x q each).
void p_times_m(const double *P, const double *M, std::size_t p,
               std::size_t q, double *PM, double *PMa, Pacer *pace) {
  for (std::size_t k = 0; k < q; ++k) {
    double *pm = PM + k * p, *pma = PMa + k * p;
    for (std::size_t i = 0; i < p; ++i) pm[i] = pma[i] = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
      const double m = M[j + k * p];
      // A zero entry would add only zeros while P is finite. With an infinity or NaN in that
      // column of P, the skip also keeps 0 * inf = NaN out of the sums.
      if (m == 0.0) continue;
      const double am = std::fabs(m);
      const double *col = P + j * p;
      for (std::size_t i = 0; i < p; ++i) {
        const double t = col[i] * m;
        pm[i] = pm[i] + t;
        const double ta = std::fabs(col[i]) * am;
        pma[i] = pma[i] + ta;
      }
      pace->charge(static_cast<long long>(p));
    }
    // Charged even when every entry was skipped, since clearing and scanning the column cost work
    // too.
    pace->charge(static_cast<long long>(p));
  }
}

// G = M' PM and Ga = |M|' PMa (q x q each).
void m_times_pm(const double *M, const double *PM, const double *PMa,
                std::size_t p, std::size_t q, double *G, double *Ga,
                Pacer *pace) {
  // Both (k, l) and (l, k) are computed, not mirrored: PM is already rounded, so the two can
  // differ in their last bits.
  for (std::size_t k = 0; k < q; ++k) {
    const double *mk = M + k * p;
    for (std::size_t l = 0; l < q; ++l) {
      const double *pm = PM + l * p, *pma = PMa + l * p;
      double g = 0.0, ga = 0.0;
      for (std::size_t i = 0; i < p; ++i) {
        if (mk[i] == 0.0) continue;
        const double t = mk[i] * pm[i];
        g = g + t;
        const double ta = std::fabs(mk[i]) * pma[i];
        ga = ga + ta;
      }
      G[k + l * q] = g;
      Ga[k + l * q] = ga;
      pace->charge(static_cast<long long>(p));
    }
  }
}

// quad = tr(G Q) and quad_abs, k then l increasing.
void quadratic_terms(const double *Q, const double *G, const double *Ga,
                     std::size_t q, CoupledTerms *out, Pacer *pace) {
  // Adds onto what out already holds. With q = 2 the terms come as Q00 G00, Q10 G01, Q01 G10, Q11
  // G11; another order could round differently.
  for (std::size_t k = 0; k < q; ++k) {
    for (std::size_t l = 0; l < q; ++l) {
      const double qlk = Q[l + k * q];
      const double t = qlk * G[k + l * q];
      out->quad = out->quad + t;
      const double ta = std::fabs(qlk) * Ga[k + l * q];
      out->quad_abs = out->quad_abs + ta;
    }
    pace->charge(static_cast<long long>(q));
  }
}

// lin, lin_abs and penalty over the non-zero entries of M.
void linear_terms(const double *C, const double *lambda, const double *M,
                  std::size_t size, CoupledTerms *out, Pacer *pace) {
  for (std::size_t x = 0; x < size; ++x) {
    const double m = M[x];
    // Also keeps an infinite weight on a zero coefficient from turning the penalty into NaN (inf *
    // 0).
    if (m == 0.0) continue;
    const double am = std::fabs(m);
    const double t = C[x] * m;
    out->lin = out->lin + t;
    const double ta = std::fabs(C[x]) * am;
    out->lin_abs = out->lin_abs + ta;
    const double r = lambda[x] * am;
    out->penalty = out->penalty + r;
  }
  pace->charge(static_cast<long long>(size));
}

// row_curv_j = M_j Q M_j' and row_abs_j, each row of M against Q.
void row_curvatures(const double *Q, const double *M, std::size_t p,
                    std::size_t q, double *row_curv, double *row_abs,
                    Pacer *pace) {
  // v is element k of Q M_j'. For the row (1, 2) and Q = [2 -1; -1 3], v is 0 then 5, so s = 1 * 0
  // + 2 * 5 = 10, while va is 4 then 7 and sa = 18.
  for (std::size_t j = 0; j < p; ++j) {
    double s = 0.0, sa = 0.0;
    for (std::size_t k = 0; k < q; ++k) {
      const double mk = M[j + k * p];
      if (mk == 0.0) continue;
      double v = 0.0, va = 0.0;
      for (std::size_t l = 0; l < q; ++l) {
        const double ml = M[j + l * p];
        if (ml == 0.0) continue;
        const double t = Q[k + l * q] * ml;
        v = v + t;
        const double ta = std::fabs(Q[k + l * q]) * std::fabs(ml);
        va = va + ta;
      }
      const double t = mk * v;
      s = s + t;
      const double ta = std::fabs(mk) * va;
      sa = sa + ta;
      pace->charge(static_cast<long long>(q));
    }
    row_curv[j] = s;
    row_abs[j] = sa;
    pace->charge(1);
  }
}

}  // namespace

// scratch must hold 2 * p * q + 2 * q * q doubles: for p = 3, q = 2 that is 20, with PMa at 6, G
// at 12 and Ga at 16. A null col_curv or row_curv skips that pair; otherwise its partner array
// must be given too.
CoupledTerms coupled_terms(const double *P, const double *C, const double *Q,
                           const double *lambda, const double *M, int p, int q,
                           double *scratch, double *col_curv, double *col_abs,
                           double *row_curv, double *row_abs, Pacer *pace) {
  // Widened before multiplying, so that p * q is not formed in int, where it could overflow.
  const std::size_t P_ = static_cast<std::size_t>(p);
  const std::size_t Q_ = static_cast<std::size_t>(q);
  double *PM = scratch, *PMa = scratch + P_ * Q_;
  double *G = PMa + P_ * Q_, *Ga = G + Q_ * Q_;
  p_times_m(P, M, P_, Q_, PM, PMa, pace);
  m_times_pm(M, PM, PMa, P_, Q_, G, Ga, pace);
  CoupledTerms out;
  quadratic_terms(Q, G, Ga, Q_, &out, pace);
  linear_terms(C, lambda, M, P_ * Q_, &out, pace);
  if (col_curv != nullptr) {
    for (std::size_t k = 0; k < Q_; ++k) {
      col_curv[k] = G[k + k * Q_];
      col_abs[k] = Ga[k + k * Q_];
    }
  }
  if (row_curv != nullptr) row_curvatures(Q, M, P_, Q_, row_curv, row_abs, pace);
  return out;
}

}  // namespace kelvora
