#include "common/exact_fp.h"

#include "lasso/objective.h"

#include <cmath>
#include <cstddef>

namespace kelvora {

CoupledTerms coupled_terms(const double *P, const double *C, const double *Q,
                           const double *lambda, const double *M, int p, int q,
                           double *scratch, double *col_curv, double *col_abs,
                           double *row_curv, double *row_abs, Pacer *pace) {
  const std::size_t P_ = static_cast<std::size_t>(p);
  const std::size_t Q_ = static_cast<std::size_t>(q);
  double *PM = scratch, *PMa = scratch + P_ * Q_;
  double *G = PMa + P_ * Q_, *Ga = G + Q_ * Q_;
  for (std::size_t k = 0; k < Q_; ++k) {
    double *pm = PM + k * P_, *pma = PMa + k * P_;
    for (std::size_t i = 0; i < P_; ++i) pm[i] = pma[i] = 0.0;
    for (std::size_t j = 0; j < P_; ++j) {
      const double m = M[j + k * P_];
      if (m == 0.0) continue;
      const double am = std::fabs(m);
      const double *col = P + j * P_;
      for (std::size_t i = 0; i < P_; ++i) {
        const double t = col[i] * m;
        pm[i] = pm[i] + t;
        const double ta = std::fabs(col[i]) * am;
        pma[i] = pma[i] + ta;
      }
      pace->charge(p);
    }
    pace->charge(p);
  }
  for (std::size_t k = 0; k < Q_; ++k) {
    const double *mk = M + k * P_;
    for (std::size_t l = 0; l < Q_; ++l) {
      const double *pm = PM + l * P_, *pma = PMa + l * P_;
      double g = 0.0, ga = 0.0;
      for (std::size_t i = 0; i < P_; ++i) {
        if (mk[i] == 0.0) continue;
        const double t = mk[i] * pm[i];
        g = g + t;
        const double ta = std::fabs(mk[i]) * pma[i];
        ga = ga + ta;
      }
      G[k + l * Q_] = g;
      Ga[k + l * Q_] = ga;
      pace->charge(p);
    }
  }
  CoupledTerms out;
  for (std::size_t k = 0; k < Q_; ++k) {
    for (std::size_t l = 0; l < Q_; ++l) {
      const double qlk = Q[l + k * Q_];
      const double t = qlk * G[k + l * Q_];
      out.quad = out.quad + t;
      const double ta = std::fabs(qlk) * Ga[k + l * Q_];
      out.quad_abs = out.quad_abs + ta;
    }
    pace->charge(q);
  }
  for (std::size_t x = 0; x < P_ * Q_; ++x) {
    const double m = M[x];
    if (m == 0.0) continue;
    const double am = std::fabs(m);
    const double t = C[x] * m;
    out.lin = out.lin + t;
    const double ta = std::fabs(C[x]) * am;
    out.lin_abs = out.lin_abs + ta;
    const double r = lambda[x] * am;
    out.penalty = out.penalty + r;
  }
  pace->charge(p * static_cast<long long>(q));
  if (col_curv != nullptr) {
    for (std::size_t k = 0; k < Q_; ++k) {
      col_curv[k] = G[k + k * Q_];
      col_abs[k] = Ga[k + k * Q_];
    }
  }
  if (row_curv != nullptr) {
    for (std::size_t j = 0; j < P_; ++j) {
      double s = 0.0, sa = 0.0;
      for (std::size_t k = 0; k < Q_; ++k) {
        const double mk = M[j + k * P_];
        if (mk == 0.0) continue;
        double v = 0.0, va = 0.0;
        for (std::size_t l = 0; l < Q_; ++l) {
          const double ml = M[j + l * P_];
          if (ml == 0.0) continue;
          const double t = Q[k + l * Q_] * ml;
          v = v + t;
          const double ta = std::fabs(Q[k + l * Q_]) * std::fabs(ml);
          va = va + ta;
        }
        const double t = mk * v;
        s = s + t;
        const double ta = std::fabs(mk) * va;
        sa = sa + ta;
        pace->charge(q);
      }
      row_curv[j] = s;
      row_abs[j] = sa;
      pace->charge(1);
    }
  }
  return out;
}

}  // namespace kelvora
