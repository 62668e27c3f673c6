/*
 * Runs cyclic coordinate descent for a penalised p x q coefficient matrix on private row-pointer
 * copies of the inputs. A workspace must be made first, then filled, solved on and stored, and
 * released last. The sweeps update coef in place and only read the other matrices, so a further
 * solve without refilling continues from the previous answer.
 */
#include "exact_fp.h"

#include "solver.h"

#include <cmath>
#include <cstdlib>

#include "fast_state.h"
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
  // All five matrices are requested before the test, so some may be held when another failed.
  workspace_release(w);
  return false;
}

void workspace_release(Workspace *w) {
  delete_mat(w->lambda);
  delete_mat(w->row);
  delete_mat(w->lin);
  delete_mat(w->col);
  delete_mat(w->coef);
  // Cleared so that a second release does not see freed pointers.
  w->lambda = w->row = w->lin = w->col = w->coef = nullptr;
  scratch_release(&w->scratch);
}

void workspace_fill(Workspace *w, const double *row_mat, const double *lin_mat,
                    const double *col_mat, const double *lambda,
                    const double *start, int warm) {
  const int p = w->p, q = w->q;
  // With p = 3, entry (1, 2) is read from lambda[1 + 2 * 3], that is lambda[7].
  for (int j = 0; j < p; ++j)
    for (int k = 0; k < q; ++k) w->lambda[j][k] = lambda[j + k * p];
  for (int j = 0; j < p; ++j) {
    for (int k = 0; k < q; ++k) {
      w->coef[j][k] = warm == 1 ? start[j + k * p] : 0.0;
      w->lin[j][k] = lin_mat[j + k * p];
    }
  }
  for (int j = 0; j < p; ++j)
    for (int l = 0; l < p; ++l) w->row[j][l] = row_mat[j + l * p];
  for (int m = 0; m < q; ++m)
    for (int k = 0; k < q; ++k) w->col[m][k] = col_mat[m + k * q];
}

void workspace_store(const Workspace *w, double *coef) {
  const int p = w->p, q = w->q;
  for (int k = 0; k < q; ++k)
    for (int j = 0; j < p; ++j) coef[j + k * p] = w->coef[j][k];
}

long long solve_literal(Workspace *w, double tol, int min_sweeps, Poll poll) {
  const int p = w->p, q = w->q;
  double **const P = w->row;
  double **const C = w->lin;
  double **const Q = w->col;
  double **const L = w->lambda;
  double **const B = w->coef;
  const long long work_per_coef = static_cast<long long>(p) * q;

  long long sweeps = 0;
  long long work = 0;
  // Starts above any ordinary tol, so a sweep runs even when min_sweeps is 0.
  double change = 1.0 + tol;
  while (change > tol || sweeps < min_sweeps) {
    ++sweeps;
    change = 0.0;
    for (int j = 0; j < p; ++j) {
      for (int k = 0; k < q; ++k) {
        // Element (j, k) of P B Q over the current B, summed from scratch
        // in row-major order of B; exact zeros add nothing and are skipped.
        double s = 0.0;
        // The sum includes B[j][k]'s own term, which soft_update offsets by adding old back. With
        // p = q = 1, P = Q = 1, C = 3 and L = 1, B goes from 0 to 2, then stays there: s = 2, u =
        // 1 + 2, v = 2.
        for (int l = 0; l < p; ++l) {
          for (int m = 0; m < q; ++m) {
            if (B[l][m] != 0.0) {
              const double bp = B[l][m] * P[j][l];
              const double term = bp * Q[m][k];
              s = s + term;
            }
          }
        }
        const double t = Q[k][k] * P[j][j];
        const double old = B[j][k];
        const double updated = soft_update(C[j][k], s, t, old, L[j][k]);
        // Stored at once, so later coefficients in this sweep already use it.
        B[j][k] = updated;
        const double diff = old - updated;
        change = change + std::fabs(diff);

        // Charges the full p * q even when zeros were skipped.
        work += work_per_coef;
        if (work >= poll.every) {
          work = 0;
          if (poll.fn) poll.fn(poll.ctx);
        }
      }
    }
  }
  return sweeps;
}

}  // namespace kelvora
