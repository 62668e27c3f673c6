#include "common/exact_fp.h"

// The row-wide loops below (one independent operation per lane, nothing
// reassociated) are worth vectorising at R's default -O2, whose cheapest
// cost model GCC otherwise applies.  Contraction stays off.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("vect-cost-model=dynamic")
#endif

#include "lasso/solver.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lasso/certify.h"
#include "lasso/exact_sums.h"
#include "lasso/fast_state.h"
#include "lasso/row_matrix.h"

// The sweep driver of the fast solver, which returns exactly the bits of
// solve_literal() by two means: exact sums, made cheaper (exact_sums.h), and
// zeros certified to stay zero without their sums (certify.h).  The driver
// decides, coefficient by coefficient, which of the two to use, and in what
// order a row's sums are formed.
//
// Rows above j are final for the whole of row j.  Its non-zero coefficients
// always take the exact path, so their share of the sums over those rows is
// run at once, side by side, and where it pays together with the next row's
// non-zero coefficients (row j + 1 does not change before its turn), which
// then need only row j added.  Only the rest of each sum, from the
// coefficient's own row on, waits for the coefficient before it.

namespace kelvora {

namespace {

// Hands out the next n elements of a block.
template <typename T>
T *take(T **next, std::size_t n) {
  T *at = *next;
  *next += n;
  return at;
}

}  // namespace

bool scratch_make(Scratch *s, int p, int q) {
  *s = Scratch();
  s->BQ = make_mat(p, q);
  s->margin = make_mat(p, q);
  s->row_words = (q + 63) / 64;
  s->col_words = (p + 63) / 64;
  const std::size_t row_words = static_cast<std::size_t>(s->row_words);
  const std::size_t col_words = static_cast<std::size_t>(s->col_words);
  const std::size_t pp = static_cast<std::size_t>(p);
  const std::size_t qq = static_cast<std::size_t>(q);
  // Q's pattern takes q * q / 64 words; it is kept only while that stays
  // well within p * q, so that the scratch as a whole stays below p * q
  // doubles beyond BQ and margin, plus O(p + q).
  const bool pattern = qq <= 32 * pp;
  const std::size_t bits = row_words * pp + col_words * qq + row_words +
                           3 * col_words + (pattern ? row_words * qq : 0);
  const std::size_t doubles =
      (11 + 2 * kGroup) * qq + 3 * pp + col_words * qq;
  const std::size_t ints = 4 * qq + pp;
  auto *bit_block =
      static_cast<std::uint64_t *>(std::malloc(sizeof(std::uint64_t) * bits));
  auto *double_block =
      static_cast<double *>(std::malloc(sizeof(double) * doubles));
  auto *int_block = static_cast<int *>(std::malloc(sizeof(int) * ints));
  // The first piece of each block is the pointer that is freed.
  s->bnz = bit_block;
  s->sums[0] = double_block;
  s->ks[0] = int_block;
  if (!s->BQ || !s->margin || !bit_block || !double_block || !int_block) {
    scratch_release(s);
    return false;
  }

  std::uint64_t *next_bits = bit_block;
  take(&next_bits, row_words * pp);
  s->cnz = take(&next_bits, col_words * qq);
  s->ones = take(&next_bits, row_words);
  s->rnz = take(&next_bits, col_words);
  s->quiet_stale = take(&next_bits, col_words);
  s->bq_rows = take(&next_bits, col_words);
  for (std::size_t i = 0; i < col_words; ++i) s->bq_rows[i] = ~std::uint64_t{0};
  if (pattern) s->qpat = take(&next_bits, row_words * qq);

  double *next = double_block;
  take(&next, qq);
  s->sums[1] = take(&next, qq);
  s->zmax = take(&next, qq);
  s->drift = take(&next, qq);
  s->own = take(&next, qq);
  s->since = take(&next, qq);
  s->early = take(&next, qq);
  s->row_est = take(&next, qq);
  s->row_bound = take(&next, qq);
  s->qsub = take(&next, 2 * kGroup * qq);
  s->lanes = take(&next, qq);
  s->qdiag = take(&next, qq);
  s->quiet = take(&next, col_words * qq);
  s->poff = take(&next, pp);
  s->pabs = take(&next, pp);
  s->ahead = take(&next, pp);

  int *next_int = int_block;
  take(&next_int, qq);
  s->ks[1] = take(&next_int, qq);
  s->counts = take(&next_int, qq);
  s->sole = take(&next_int, qq);
  s->live = take(&next_int, pp);
  return true;
}

void scratch_release(Scratch *s) {
  delete_mat(s->BQ);
  delete_mat(s->margin);
  std::free(s->bnz);
  std::free(s->sums[0]);
  std::free(s->ks[0]);
  *s = Scratch();
}

namespace {

// A weight of +inf forces its coefficient to +0.0 at every update: |u| - inf
// is -inf for a finite u and NaN otherwise, never above 0.  It leaves B
// finite, and a margin or an estimate against it always holds, so the fast
// path takes it as it is.
inline bool weight_allowed(double lambda) {
  return std::isfinite(lambda) || lambda == HUGE_VAL;
}

// What one pass over P and Q shows: whether every entry is finite and
// every t = Q[k][k] * P[j][j] positive and finite (finite), whether every
// entry is within certification's range (tame), and whether every
// |P[j][l]| is at most kFiniteProducts (small).
struct MatrixFacts {
  bool finite = true;
  bool tame = true;
  bool small = true;
};

MatrixFacts matrix_facts(const Workspace *w, Pacer *pace) {
  const int p = w->p, q = w->q;
  MatrixFacts facts;
  for (int j = 0; j < p; ++j) {
    for (int l = 0; l < p; ++l) {
      const double a = w->row[j][l];
      if (!std::isfinite(a)) facts.finite = false;
      if (!tame(a)) facts.tame = false;
      if (!(std::fabs(a) <= kFiniteProducts)) facts.small = false;
    }
    pace->charge(p);
  }
  for (int m = 0; m < q; ++m) {
    for (int k = 0; k < q; ++k) {
      const double a = w->col[m][k];
      if (!std::isfinite(a)) facts.finite = false;
      if (!tame(a)) facts.tame = false;
    }
    pace->charge(q);
  }
  for (int j = 0; j < p && facts.finite; ++j) {
    for (int k = 0; k < q; ++k) {
      const double t = w->col[k][k] * w->row[j][j];
      if (!(t > 0.0) || !std::isfinite(t)) facts.finite = false;
    }
    pace->charge(q);
  }
  return facts;
}

// Every input finite (a weight may also be +inf) and every t positive and
// finite: the conditions under which the exact path may use the bitmap and
// certification can be kept.
bool exact_path_applies(const Workspace *w, const MatrixFacts &facts,
                        Pacer *pace) {
  if (!facts.finite) return false;
  const int p = w->p, q = w->q;
  for (int j = 0; j < p; ++j) {
    for (int k = 0; k < q; ++k) {
      if (!std::isfinite(w->lin[j][k]) || !std::isfinite(w->coef[j][k]) ||
          !weight_allowed(w->lambda[j][k]))
        return false;
    }
    pace->charge(3 * static_cast<long long>(q));
  }
  return true;
}

// The state of a solve over w: the bitmaps of B and Q, certification's
// set-up, and the choices that hold for the whole solve.
void set_up(Fast *f, Workspace *w, const MatrixFacts &facts,
            const Pacer &pace) {
  static_cast<Scratch &>(*f) = w->scratch;
  f->p = w->p;
  f->q = w->q;
  f->P = w->row;
  f->C = w->lin;
  f->Q = w->col;
  f->L = w->lambda;
  f->B = w->coef;
  f->pace = pace;
  const int p = f->p, q = f->q;
  certify_set_up(f, facts.tame);

  // The bitmaps: a unit of work per word cleared, and per entry scanned.
  for (int i = 0; i < p * f->row_words; ++i) f->bnz[i] = 0;
  for (int i = 0; i < q * f->col_words; ++i) f->cnz[i] = 0;
  for (int i = 0; i < f->col_words; ++i) f->rnz[i] = 0;
  f->live_count = 0;
  for (int k = 0; k < q; ++k) f->counts[k] = 0;
  if (f->qpat != nullptr)
    for (int i = 0; i < q * f->row_words; ++i) f->qpat[i] = 0;
  for (int i = 0; i < f->row_words; ++i) f->ones[i] = 0;
  for (int k = 0; k < q; ++k) set_bit(f->ones, k, true);
  charge(f, 2 * (static_cast<long long>(p) * f->row_words +
                 static_cast<long long>(q) * f->col_words));
  bool finite_products = facts.small;
  for (int j = 0; j < p; ++j) {
    for (int k = 0; k < q; ++k) {
      if (f->B[j][k] != 0.0) mark(f, j, k, true);
      if (!(std::fabs(f->B[j][k]) <= kFiniteProducts)) finite_products = false;
    }
    charge(f, q);
  }
  long long q_nonzero = 0;
  bool diagonal = true;
  // sole[k] is -2 while column k has shown no non-zero entry.
  for (int k = 0; k < q; ++k) f->sole[k] = -2;
  for (int m = 0; m < q; ++m) {
    f->qdiag[m] = f->Q[m][m];
    for (int k = 0; k < q; ++k) {
      if (f->Q[m][k] != 0.0) {
        if (m != k) diagonal = false;
        if (f->qpat != nullptr)
          set_bit(nz_row(f->qpat, f->row_words, k), m, true);
        f->sole[k] = f->sole[k] == -2 ? m : -1;
        ++q_nonzero;
      }
    }
    charge(f, q);
  }
  // Without Q's pattern (q far above p), every term is added.
  f->skip_q_zeros = finite_products && f->qpat != nullptr;
  f->wide = use_wide(w->allow_wide);
  f->q_dense = 2 * q_nonzero >= static_cast<long long>(q) * q;
  f->q_diagonal = diagonal && q > 1;
  f->carry = q == 1;
}

// Which of the two lists and sums is the current row's, and whether the
// next row's non-zero coefficients already hold their sums over the rows
// above the current one (and how many they are).
struct Schedule {
  int mine = 0;
  bool next_started = false;
  int next_listed = 0;
};

// One row's pass: its coefficients on the exact path that share their sums
// over the rows above (ks, nk of them, the first `listed` non-zero when the
// row began), their partial sums by column (acc), whether those were begun
// with the row before (started) and whether they are shared at all (batch).
struct Row {
  int j = 0;
  int *ks = nullptr;
  double *acc = nullptr;
  int nk = 0;
  int listed = 0;
  bool started = false;
  bool batch = false;
  bool lanes = false;  // the row's sums are in f->lanes (diagonal Q)
};

Row begin_row(Fast *f, int j, Schedule *sch) {
  Row row;
  row.j = j;
  row.started = sch->next_started;
  if (row.started) sch->mine ^= 1;
  sch->next_started = false;
  row.ks = f->ks[sch->mine];
  row.acc = f->sums[sch->mine];
  row.nk = row.started ? sch->next_listed : list_nonzero(f, j, row.ks);
  row.listed = row.nk;
  return row;
}

// The zero coefficients whose margins no longer hold are estimated before
// the row changes.  One that the estimate shows leaving zero takes the exact
// path, so it joins the shared sums; one shown to stay zero needs no second
// estimate: the row's own changes keep it current.  early[k] is that
// estimate's first bound on |C - s|, or -1 for none; row_est and row_bound
// the estimate and its bound as they stand.
void estimate_doubtful_zeros(Fast *f, Row *row) {
  const int j = row->j, q = f->q;
  double *early = f->early;
  for (int k = 0; k < q; ++k) early[k] = -1.0;
  for (int k = 0; k < q; ++k) f->own[k] = f->since[k] = 0.0;
  f->row_est_on = false;
  charge(f, q);
  if (!f->certify) return;
  for (int k = 0; k < q; ++k) {
    f->row_est[k] = f->row_bound[k] = 0.0;
    if (f->B[j][k] != 0.0 || margin_holds(f, j, k) || exact_is_cheap(f, k))
      continue;
    f->row_est[k] = estimate(f, j, k);
    f->row_bound[k] = estimate_bound(f, j, k);
    early[k] = needed(f->C[j][k], f->row_est[k], f->row_bound[k]);
    f->row_est_on = true;
    if (early[k] > f->L[j][k]) row->ks[row->nk++] = k;
  }
}

// Whether coefficient k of row j was estimated to leave zero.  (A negative
// weight is below every early[k], the -1 of none included.)
inline bool leaving(const Fast *f, int j, int k) {
  return f->early[k] >= 0.0 && f->early[k] > f->L[j][k];
}

// Runs the row's shared sums over the rows above it, and where it pays the
// next row's non-zero coefficients' share of them too.  Where Q is mostly
// zero, a coefficient's own sum is short and sharing across a row would add
// the skipped terms back.
void share_prefix(Fast *f, Row *row, Schedule *sch) {
  const int j = row->j;
  const int nk = row->nk;
  row->batch = nk >= 1 && (f->q_dense || !f->skip_q_zeros);
  if (!row->batch) return;
  if (f->carry && row->listed == 1) {
    // The sum over the rows above, carried along the sweep.
    row->acc[0] = f->ahead[j];
    return;
  }
  if (f->carry) {
    // A zero estimated to leave zero: its chain from the top.
    row->acc[0] = 0.0;
    run_row_chains(f, Chains{j, row->ks, 1, row->acc}, 0, j);
    return;
  }
  // A started row's listed coefficients hold rows 0 .. j-2 already; the
  // rest start afresh.
  int *ks = row->ks;
  double *acc = row->acc;
  const int first_fresh = row->started ? row->listed : 0;
  const Chains fresh{j, ks + first_fresh, nk - first_fresh, acc};
  for (int i = 0; i < fresh.n; ++i) acc[fresh.ks[i]] = 0.0;
  if (row->started) {
    run_row_chains(f, Chains{j, ks, row->listed, acc}, j - 1, j);
    run_row_chains(f, fresh, 0, j);
    return;
  }
  if (j + 1 < f->p && nk <= kGroup) {
    int *next_ks = f->ks[sch->mine ^ 1];
    double *next_acc = f->sums[sch->mine ^ 1];
    const int nn = list_nonzero(f, j + 1, next_ks);
    if (nn > 0 && nn <= kGroup) {
      for (int i = 0; i < nn; ++i) next_acc[next_ks[i]] = 0.0;
      run_chains(f, fresh, Chains{j + 1, next_ks, nn, next_acc}, 0, j);
      sch->next_started = true;
      sch->next_listed = nn;
      return;
    }
  }
  run_row_chains(f, fresh, 0, j);
}

// Where Q is diagonal and the row's exact sums are many, all q of them
// are formed at once in vector lanes, which overlap where one coefficient's
// chain would wait on each addition: worth it once the row's non-zero
// coefficients' terms, about nk * nnz(B) / q, outweigh the lanes' q per
// visited row several times over.
void diagonal_row(Fast *f, Row *row) {
  row->lanes = false;
  if (!f->q_diagonal || !f->skip_q_zeros || row->nk == 0) return;
  long long nnz = 0;
  for (int k = 0; k < f->q; ++k) nnz += f->counts[k];
  const long long q = f->q;
  const long long rows = nnz < f->p ? nnz : f->p;
  if (8 * row->nk * nnz < rows * q * q) return;
  diagonal_sums(f, row->j, f->lanes);
  row->lanes = true;
}

// Whether zero coefficient (j, k) is shown to stay zero without its exact
// sum: by its margin, or by an estimate (the row's early one, or a fresh one
// where the exact sum would cost more).
bool stays_zero(Fast *f, int j, int k) {
  if (margin_holds(f, j, k)) {
    charge(f, 1);
    return true;
  }
  if (leaving(f, j, k) || (!(f->early[k] >= 0.0) && exact_is_cheap(f, k)))
    return false;
  double need;
  if (f->early[k] >= 0.0) {
    need = needed(f->C[j][k], f->row_est[k], f->row_bound[k]);
  } else {
    need = needed(f->C[j][k], estimate(f, j, k), estimate_bound(f, j, k));
  }
  if (!(need <= f->L[j][k])) return false;
  take_margin(f, j, k, need);
  return true;
}

// Updates coefficient (j, k) and returns the sweep's change with its own
// added.
double update(Fast *f, const Row &row, int k, double change) {
  const int j = row.j;
  const double old = f->B[j][k];
  // A -0.0 start leaves as +0.0, as it would literally.
  if (f->certify && old == 0.0 && stays_zero(f, j, k)) {
    f->B[j][k] = 0.0;
    return change;
  }

  // The batched share is there for the coefficients that were non-zero when
  // the row began and for those estimated to leave zero.
  // The row's lanes hold the literal sums as the row began, which is what
  // they still are: with Q diagonal the row's earlier updates add nothing to
  // this column's sum, as long as zero terms are still skipped.
  const bool from_above = row.batch && (old != 0.0 || leaving(f, j, k));
  const double s = row.lanes && f->skip_q_zeros
                       ? f->lanes[k]
                       : from_above ? sum_rows(f, j, k, j, row.acc[k])
                                    : sum_rows(f, j, k, 0, 0.0);

  const double t = f->Q[k][k] * f->P[j][j];
  const double updated = soft_update(f->C[j][k], s, t, old, f->L[j][k]);
  f->B[j][k] = updated;
  // s is the literal sum itself, so its distance from the next one is the
  // estimate's bound twice over (its own error and, for the terms as they
  // stand, the next sum's), plus the drift until then.
  if (f->certify && updated == 0.0) {
    const double bound = estimate_bound(f, j, k);
    take_margin(f, j, k, needed(f->C[j][k], s, 2.0 * bound));
  }
  const double diff = old - updated;
  change = change + std::fabs(diff);
  if (diff != 0.0) {
    if ((old != 0.0) != (updated != 0.0)) mark(f, j, k, updated != 0.0);
    if (!(std::fabs(updated) <= kFiniteProducts)) f->skip_q_zeros = false;
    if (f->certify && !tame(updated)) f->certify = false;
    if (f->certify) record_change(f, j, k, old, updated);
  }
  return change;
}

// A row of zeros whose every margin still holds stays zero with nothing
// else done: the common row of a sparse fit, whose pass would only confirm
// each margin.  Its pass's own changes are none, so far and at its close.
bool quiet_row(Fast *f, int j) {
  if (!f->certify || ((f->rnz[j >> 6] >> (j & 63)) & 1) != 0) return false;
  const int q = f->q;
  charge(f, q);
  for (int k = 0; k < q; ++k)
    if (!margin_holds_before_row(f, j, k)) return false;
  // A -0.0 leaves as +0.0, as it would literally.
  double *bj = f->B[j];
  for (int k = 0; k < q; ++k) bj[k] = 0.0;
  return true;
}

// The largest drift, or a little less, at which zero coefficient (j, k)'s
// margin holds before its row's pass (margin_holds_before_row()), or -1 for
// none.  The test is monotone in the drift, so it holds at every drift up
// to the one returned, which is checked by the test's own arithmetic.
double quiet_limit(const Fast *f, int j, int k) {
  const double margin = f->margin[j][k], poff = f->poff[j];
  if (!(kTiny <= margin)) return -1.0;
  if (poff == 0.0) return kInfinity;
  const double spare = margin - kTiny;
  const double per_gain = spare / f->drift_gain;
  const double limit = per_gain / poff * (1.0 - 0x1p-40);
  if (!(limit >= 0.0)) return -1.0;
  return margin_holds_at(f, j, k, limit) ? limit : -1.0;
}

// Whether every row of block b (rows 64 b .. 64 b + 63) is a row of zeros
// whose every margin holds: then, as quiet_row() would show row by row, the
// block stays as it is, since no +0.0 of B needs writing once a sweep of
// the solve has written every zero as +0.0.
bool quiet_block(Fast *f, int b) {
  const int q = f->q;
  if (f->rnz[b] != 0) return false;
  double *limit = f->quiet + static_cast<std::size_t>(b) * q;
  if ((f->quiet_stale[b >> 6] >> (b & 63)) & 1) {
    for (int k = 0; k < q; ++k) limit[k] = kInfinity;
    const int last = 64 * b + 64 < f->p ? 64 * b + 64 : f->p;
    for (int j = 64 * b; j < last; ++j)
      for (int k = 0; k < q; ++k)
        limit[k] = std::fmin(limit[k], quiet_limit(f, j, k));
    charge(f, static_cast<long long>(last - 64 * b) * q);
    f->quiet_stale[b >> 6] &= ~(std::uint64_t{1} << (b & 63));
  }
  charge(f, q);
  for (int k = 0; k < q; ++k)
    if (!(f->drift[k] <= limit[k])) return false;
  return true;
}

// With one column, the sum of a non-zero row j runs over the rows above it
// (final once j's turn comes) and then over the rest.  Rather than wait for
// its turn, each non-zero row's sum takes a row's term as soon as that row
// is final: after row i's pass, every non-zero row below it adds
// (B[i][0] * P[j][i]) * Q[0][0] to its own sum, which starts the sweep at
// 0.0.  Each sum so gets the same terms in the same order as its chain
// would at its turn (rows below i do not change before their own turns, so
// the rows listed below i are those that were non-zero as the sweep
// began), but the sums of different rows now run side by side instead of
// one after another.
void carry_ahead(Fast *f, int i) {
  const double b = f->B[i][0];
  const double qk = f->Q[0][0];
  const int *live = f->live;
  double *ahead = f->ahead;
  const int first = live_from(f, i + 1);
  for (int t = first; t < f->live_count; ++t) {
    const int j = live[t];
    const double bp = b * f->P[j][i];
    const double term = bp * qk;
    ahead[j] = ahead[j] + term;
  }
  charge(f, 2LL * (f->live_count - first) + 64);
}

// One sweep over every row; returns its total change.  Blocks of quiet rows
// are passed over whole from the second sweep of a solve on.
double sweep(Fast *f, bool whole_blocks) {
  double change = 0.0;
  Schedule sch;
  if (f->carry) {
    for (int t = 0; t < f->live_count; ++t) f->ahead[f->live[t]] = 0.0;
    charge(f, f->live_count);
  }
  for (int j = 0; j < f->p; ++j) {
    if (whole_blocks && f->certify && (j & 63) == 0 &&
        quiet_block(f, j >> 6)) {
      j += 63;
      continue;
    }
    if (quiet_row(f, j)) continue;
    Row row = begin_row(f, j, &sch);
    estimate_doubtful_zeros(f, &row);
    share_prefix(f, &row, &sch);
    diagonal_row(f, &row);
    for (int k = 0; k < f->q; ++k) change = update(f, row, k, change);
    if (f->certify) close_row(f, j);
    if (f->carry && f->B[j][0] != 0.0) carry_ahead(f, j);
  }
  return change;
}

}  // namespace

void relist(Fast *f, int j, bool holds) {
  int *live = f->live;
  const int at = live_from(f, j);
  if (holds) {
    for (int i = f->live_count; i > at; --i) live[i] = live[i - 1];
    live[at] = j;
    ++f->live_count;
  } else {
    for (int i = at; i + 1 < f->live_count; ++i) live[i] = live[i + 1];
    --f->live_count;
  }
  charge(f, f->live_count - at + 1);
}

Outcome solve(Workspace *w, double tol, int min_sweeps, long long max_sweeps,
              Poll poll) {
  Pacer pace{poll};
  const MatrixFacts facts = matrix_facts(w, &pace);
  if (!exact_path_applies(w, facts, &pace))
    return solve_literal(w, tol, min_sweeps, max_sweeps, poll);
  Fast f;
  set_up(&f, w, facts, pace);
  Outcome out;
  long long rebuilt = 0;
  double change = 1.0 + tol;
  while (change > tol || out.sweeps < min_sweeps) {
    if (out.sweeps >= max_sweeps) return out;
    ++out.sweeps;
    if (f.certify &&
        (out.sweeps == 1 || out.sweeps - rebuilt >= kRefreshSweeps)) {
      rebuild(&f);
      rebuilt = out.sweeps;
    }
    change = sweep(&f, out.sweeps >= 2);
  }
  out.converged = true;
  return out;
}

}  // namespace kelvora
