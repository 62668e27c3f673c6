#include "common/exact_fp.h"

#include "path/engine.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "path/engine_state.h"
#include "path/gram.h"

// The engine's storage, and its subproblems.
//
// Subproblems.  Without Omega, response k is a subproblem of its own, with
// Omega = [1] and null objective N = (H_kk / n) / 2; with Omega, the q
// responses are one subproblem, with N = D0 / 2.  A subproblem's
// coordinates are its (j, k) whose variable was kept by the data products
// and whose weight W_jk is finite; a weight of 0 makes the coordinate free.
// The subproblems never share a value that could change their bits, so a
// response's fits are the same whether it is fitted alone or with others,
// given the same penalties.
//
// Modes.  Covariance when the variables kept number at most n and at most
// kCovarianceLimit (500), residual otherwise (or as the caller says), and
// residual whatever is asked with x sparse.
//
// Every array is obtained here or grown by grow(), and released by
// engine_release() whatever way the run left; when memory runs out,
// out_of_memory is called and does not return.

namespace kelvora {

namespace {

// Columns per block of the column store.
constexpr int kBlockColumns = 32;

void fail(PathEngine *e) {
  if (e->settings.out_of_memory) e->settings.out_of_memory(e->settings.ctx);
  // A caller without a handler gets a crash rather than wrong numbers.
  __builtin_trap();
}

template <typename T>
T *take(std::size_t count) {
  return static_cast<T *>(std::calloc(count > 0 ? count : 1, sizeof(T)));
}

}  // namespace

double *engine_doubles(PathEngine *e, std::size_t count) {
  ColumnStore *c = e->columns;
  if (c->block_left < count) {
    if (c->nblocks == c->block_capacity) {
      const int cap = c->block_capacity < 8 ? 8 : 2 * c->block_capacity;
      grow(e, reinterpret_cast<void **>(&c->blocks), cap, sizeof(double *));
      c->block_capacity = cap;
    }
    const std::size_t side = static_cast<std::size_t>(c->n > c->p ? c->n : c->p);
    std::size_t size = side * kBlockColumns;
    if (size < count) size = count;
    double *block = take<double>(size);
    if (block == nullptr) fail(e);
    c->blocks[c->nblocks++] = block;
    c->block_free = block;
    c->block_left = size;
  }
  double *out = c->block_free;
  c->block_free += count;
  c->block_left -= count;
  return out;
}

bool column_store_make(ColumnStore *c, int n, int p) {
  *c = ColumnStore();
  c->n = n;
  c->p = p;
  const std::size_t pp = static_cast<std::size_t>(p > 0 ? p : 0);
  c->pcol = take<double *>(pp);
  c->xcol = take<double *>(pp);
  if (!c->pcol || !c->xcol) {
    column_store_release(c);
    return false;
  }
  return true;
}

void column_store_release(ColumnStore *c) {
  for (int b = 0; b < c->nblocks; ++b) std::free(c->blocks[b]);
  std::free(c->blocks);
  std::free(c->pcol);
  std::free(c->xcol);
  *c = ColumnStore();
}

void grow(PathEngine *e, void **data, std::size_t count, std::size_t size) {
  void *more = std::realloc(*data, (count > 0 ? count : 1) * size);
  if (more == nullptr) fail(e);
  *data = more;
}

namespace {

// The arrays every subproblem holds; false when memory runs out.
bool make_common(PathEngine *e, Subproblem *sp) {
  const std::size_t p = static_cast<std::size_t>(e->p);
  const std::size_t pq = p * sp->q;
  sp->set_pos = take<int>(p);
  sp->grad = take<double>(pq);
  sp->fresh = take<unsigned char>(p);
  sp->snap_state = take<double>(state_size(e, sp) * (kAnderson + 1));
  sp->fpos = take<int>(pq);
  if (sp->coupled && e->mode == PathMode::covariance) {
    sp->pb = take<double>(pq);
    if (!sp->pb) return false;
  }
  if (!sp->set_pos || !sp->grad || !sp->fresh || !sp->snap_state || !sp->fpos)
    return false;
  for (std::size_t j = 0; j < p; ++j) sp->set_pos[j] = -1;
  for (std::size_t c = 0; c < pq; ++c) sp->fpos[c] = -1;
  return true;
}

// The residual mode's arrays, and the second dual point's where the
// subproblem keeps one (the lasso, one response, no bounds or free
// coordinates).
bool make_residual(PathEngine *e, Subproblem *sp) {
  const std::size_t p = static_cast<std::size_t>(e->p);
  const std::size_t n = static_cast<std::size_t>(e->n);
  const std::size_t pq = p * sp->q;
  sp->bound = take<double>(pq);
  // With x sparse, each column's weighted sum follows its residuals.
  sp->resid = take<double>(n * sp->q + sp->q);
  sp->resid_then = take<double>(n * sp->q + sp->q);
  sp->travel = take<double>(static_cast<std::size_t>(sp->q));
  sp->gref = take<double>(pq);
  sp->tref = take<double>(pq);
  if (!sp->bound || !sp->resid || !sp->resid_then || !sp->travel || !sp->gref ||
      !sp->tref)
    return false;
  for (std::size_t c = 0; c < pq; ++c) sp->gref[c] = HUGE_VAL;
  if (sp->coupled || sp->nfree > 0 || e->alpha != 1.0 ||
      e->problem.lower != nullptr)
    return true;
  sp->dual = take<double>(n + 1);
  sp->gdual = take<double>(p);
  if (!sp->dual || !sp->gdual) return false;
  if (e->problem.gram->sparse == nullptr) {
    sp->pair = take<double>(2 * n);
    if (!sp->pair) return false;
  }
  return true;
}

// The free coordinates (weight 0, no bounds), by variable then column, and
// their arrays.
bool make_free(PathEngine *e, Subproblem *sp) {
  int nfree = 0;
  for (int j = 0; j < e->p; ++j) {
    if (!e->kept[j]) continue;
    for (int k = 0; k < sp->q; ++k)
      if (unconstrained(e, sp, j, k)) ++nfree;
  }
  sp->nfree = nfree;
  if (nfree == 0) return true;
  const std::size_t f = static_cast<std::size_t>(nfree);
  sp->free_var = take<int>(f);
  sp->free_col = take<int>(f);
  sp->chol = take<double>(f * f);
  sp->dependent = take<unsigned char>(f);
  sp->delta = take<double>(f);
  sp->corr = take<double>(static_cast<std::size_t>(e->p) * sp->q);
  if (!sp->free_var || !sp->free_col || !sp->chol || !sp->dependent ||
      !sp->delta || !sp->corr)
    return false;
  int c = 0;
  for (int j = 0; j < e->p; ++j) {
    if (!e->kept[j]) continue;
    for (int k = 0; k < sp->q; ++k) {
      if (!unconstrained(e, sp, j, k)) continue;
      sp->free_var[c] = j;
      sp->free_col[c] = k;
      ++c;
    }
  }
  return true;
}

// Omega's non-zero entries by column; false when memory runs out.
bool make_omega_rows(Subproblem *sp) {
  const int q = sp->q;
  int count = 0;
  const std::size_t qq = static_cast<std::size_t>(q) * q;
  for (std::size_t c = 0; c < qq; ++c) count += sp->omega[c] != 0.0;
  sp->onz_start = take<int>(static_cast<std::size_t>(q) + 1);
  sp->onz_row = take<int>(static_cast<std::size_t>(count));
  if (!sp->onz_start || !sp->onz_row) return false;
  int at = 0;
  for (int k = 0; k < q; ++k) {
    sp->onz_start[k] = at;
    const double *ok = sp->omega + static_cast<std::size_t>(k) * q;
    for (int m = 0; m < q; ++m)
      if (ok[m] != 0.0) sp->onz_row[at++] = m;
  }
  sp->onz_start[q] = at;
  return true;
}

bool make_subproblems(PathEngine *e) {
  const Gram *g = e->problem.gram;
  const bool coupled = e->problem.omega != nullptr;
  e->subproblems = coupled ? 1 : e->q;
  e->subproblem = take<Subproblem>(static_cast<std::size_t>(e->subproblems));
  if (e->subproblem == nullptr) return false;
  for (int v = 0; v < e->subproblems; ++v) {
    Subproblem *sp = &e->subproblem[v];
    *sp = Subproblem();
    sp->coupled = coupled;
    sp->k0 = coupled ? 0 : v;
    sp->q = coupled ? e->q : 1;
    sp->omega = coupled ? e->problem.omega : nullptr;
    sp->D0 = coupled ? g->null_dev
                     : g->H[static_cast<std::size_t>(v) * e->q + v] / g->n;
    sp->null_objective = sp->D0 * 0.5;
    sp->eps = e->settings.thresh * sp->null_objective;
    if (coupled && !make_omega_rows(sp)) return false;
    if (!make_common(e, sp) || !make_free(e, sp)) return false;
    if (e->mode == PathMode::residual && !make_residual(e, sp)) return false;
  }
  return true;
}

void release_subproblem(Subproblem *sp) {
  std::free(sp->onz_start);
  std::free(sp->onz_row);
  std::free(sp->set_var);
  std::free(sp->order);
  std::free(sp->set_pos);
  std::free(sp->coef);
  std::free(sp->snap_coef);
  std::free(sp->older);
  std::free(sp->recent);
  std::free(sp->snap_state);
  std::free(sp->dual);
  std::free(sp->gdual);
  std::free(sp->pair);
  std::free(sp->grad);
  std::free(sp->pb);
  std::free(sp->fresh);
  std::free(sp->bound);
  std::free(sp->resid);
  std::free(sp->resid_then);
  std::free(sp->travel);
  std::free(sp->gref);
  std::free(sp->tref);
  std::free(sp->fvar);
  std::free(sp->fcol);
  std::free(sp->fmap);
  std::free(sp->fpos);
  std::free(sp->factor);
  std::free(sp->fsol);
  std::free(sp->carry);
  std::free(sp->cvar);
  std::free(sp->ccol);
  std::free(sp->cfill);
  std::free(sp->free_var);
  std::free(sp->free_col);
  std::free(sp->chol);
  std::free(sp->dependent);
  std::free(sp->delta);
  std::free(sp->corr);
  *sp = Subproblem();
}

}  // namespace

PathEngine *engine_make(const EngineProblem &problem,
                        const EngineSettings &settings) {
  PathEngine *e = take<PathEngine>(1);
  if (e == nullptr) return nullptr;
  *e = PathEngine();
  e->problem = problem;
  e->settings = settings;
  const Gram *g = problem.gram;
  e->n = g->n;
  e->p = g->p;
  e->q = g->q;
  e->alpha = problem.alpha;
  e->one_minus_alpha = 1.0 - problem.alpha;
  const std::size_t p = static_cast<std::size_t>(e->p);
  e->kept = take<unsigned char>(p);
  e->ever = take<unsigned char>(p);
  e->scale = take<double>(p);
  if (problem.columns != nullptr) {
    e->columns = problem.columns;
  } else {
    e->columns = &e->own_columns;
    if (!column_store_make(e->columns, e->n, e->p)) {
      engine_release(e);
      return nullptr;
    }
  }
  e->pcol = e->columns->pcol;
  e->xcol = e->columns->xcol;
  const std::size_t batch = static_cast<std::size_t>(kPanelBatch) * kPanel *
                            (e->q > 16 ? e->q : 16);
  e->work_size = p > batch ? p : batch;
  e->work_p = take<double>(e->work_size);
  const std::size_t side =
      static_cast<std::size_t>(e->n > e->p ? e->n : e->p) * e->q;
  e->work_state = take<double>(3 * side);
  e->work_rows = take<int>(p);
  e->work_panels = take<int>(p / kPanel + 1);
  e->work_cols = take<double>(static_cast<std::size_t>(e->n) * 16);
  e->work_colptr = take<const double *>(p);
  e->colptr_size = p;
  e->work_q = take<double>(4 * static_cast<std::size_t>(e->q));
  const std::size_t L = static_cast<std::size_t>(settings.nlambda);
  EngineResult &r = e->result;
  r.lambda = take<double>(L);
  r.gap = take<double>(L);
  r.passes = take<double>(L);
  r.converged = take<int>(L);
  r.dev_ratio = take<double>(L);
  r.start = take<long long>(L + 1);
  if (!e->kept || !e->ever || !e->scale || !e->work_p ||
      !e->work_rows || !e->work_q || !e->work_state || !e->work_panels ||
      !e->work_cols || !e->work_colptr || !r.lambda || !r.gap ||
      !r.passes || !r.converged || !r.dev_ratio || !r.start) {
    engine_release(e);
    return nullptr;
  }
  int kept = 0;
  for (int j = 0; j < e->p; ++j) {
    e->kept[j] = g->dropped[j] ? 0 : 1;
    kept += e->kept[j];
    e->scale[j] = std::sqrt(g->diag[j] / g->n);
  }
  e->kept_count = kept;
  e->mode = settings.mode;
  if (g->sparse != nullptr) e->mode = PathMode::residual;
  if (e->mode == PathMode::automatic) {
    e->mode = kept <= e->n && kept <= kCovarianceLimit ? PathMode::covariance
                                                        : PathMode::residual;
  }
  r.mode = e->mode;
  if (!make_subproblems(e)) {
    engine_release(e);
    return nullptr;
  }
  return e;
}

const EngineResult &engine_result(const PathEngine *e) { return e->result; }

void engine_release(PathEngine *e) {
  if (e == nullptr) return;
  for (int v = 0; v < e->subproblems && e->subproblem; ++v)
    release_subproblem(&e->subproblem[v]);
  std::free(e->subproblem);
  // A caller's store is the caller's to free.
  column_store_release(&e->own_columns);
  std::free(e->kept);
  std::free(e->ever);
  std::free(e->scale);
  std::free(e->work_p);
  std::free(e->work_rows);
  std::free(e->work_panels);
  std::free(e->work_cols);
  std::free(e->work_colptr);
  std::free(e->work_state);
  std::free(e->work_q);
  EngineResult &r = e->result;
  std::free(r.lambda);
  std::free(r.gap);
  std::free(r.passes);
  std::free(r.converged);
  std::free(r.dev_ratio);
  std::free(r.start);
  std::free(r.index);
  std::free(r.value);
  std::free(e);
}

}  // namespace kelvora
