// Fuzzes the path engine on small regressions made of awkward values.
//
// Each input decodes into data x and y, the engine's settings and its
// options; engine_run() must give the bits of the literal form in
// tests/native/literal_engine.h, to the last bit of every returned double,
// with the same counts, indices and flags, and neither may touch memory it
// does not own, run into undefined behaviour or leak.  Only what the R
// entry would pass is made: finite data (x dense, or sparse as a
// dgCMatrix's slots, rows increasing), a symmetric positive definite
// Omega, bounds with lower <= 0 <= upper, observation weights summing to n,
// decreasing penalties.
//
// Input layout, one byte per field, missing bytes read as 0:
//   0      flags: bit 0 the residual mode (else covariance), bit 1 coupled
//          responses (Omega), bit 2 the elastic net, bit 3 bounds, bit 4
//          observation weights, bit 5 no intercept, bit 6 no
//          standardisation, bit 7 a start
//   1      more flags: bit 0 penalties given, bit 1 the narrow panel
//          products, bit 2 a diagonal Omega; bits 3-4 thresh (kThresh),
//          bits 5-7 maxit (kMaxit)
//   2-5    n = 1 + byte % 12, p = 1 + byte % 10, q = 1 + byte % 3,
//          nlambda = 1 + byte % 12
//   6, 7   dfmax and pmax: none from 0x40 up, else byte % (p + 1)
//   8      bits 0-1 alpha (kAlpha, with bit 2 of the flags), bits 2-3
//          lambda_min_ratio (kRatio), bit 4 x given sparsely by column
//          (path/sparse.h), bit 5 with it some zeros stored explicitly,
//          bits 6-7 the passes of one penalty (kPenaltyMaxit)
//   9...   x (n x p) and y (n x q) column by column from kValues (with x
//          sparse, an x byte from 0x80 up is a zero, stored only with bit 5
//          of byte 8 and bit 6 of the byte, as is a zero from kValues); weights
//          (p x q) from kWeights; with bit 1, Omega's factor (q x q); with
//          bit 3, lower and upper (p x q each) from kLower and kUpper; with
//          bit 4, the n observation weights from kObs; with bit 7, the
//          start (p x q) from kStart; with penalties given, the first from
//          kFirst and each next as the one before times kFactor
#include "common/exact_fp.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "literal_engine.h"
#include "path/engine.h"
#include "path/gram.h"
#include "path/sparse.h"

namespace {

constexpr double kInf = HUGE_VAL;

// Small integers repeat, so that columns come out equal, constant or zero;
// the extremes of scale test the gradients' bounds and the pivots.
const double kValues[] = {0.0,  1.0, -1.0, 2.0,  0.5,  -0.5, 3.0,  -2.0,
                          0.25, 1e-3, 1e3, 0.1, -0.1, 7.0,  1e-8, -3.0};
const double kWeights[] = {1.0, 1.0, 1.0, 0.5, 2.0, 0.0, kInf, 3.0};
const double kLower[] = {-kInf, -kInf, 0.0, -0.1, -0.5, -1.0, -kInf, -2.0};
const double kUpper[] = {kInf, kInf, 0.0, 0.1, 0.5, 1.0, kInf, 2.0};
const double kObs[] = {1.0, 0.0, 0.5, 2.0, 1.0, 3.0, 1.0, 0.25};
const double kStart[] = {0.0, 0.0, 0.0, 0.5, -0.5, 1.0, -1.0, 0.1};
const double kThresh[] = {1e-7, 1e-3, 1e-10, 1e-13};
const long long kMaxit[] = {1000, 300, 5, 20, 1, 2, 50, 100};
const long long kPenaltyMaxit[] = {1000, 3, 10, 40};
const double kAlpha[] = {0.5, 0.1, 0.9, 0.3};
const double kRatio[] = {1e-2, 1e-4, 0.5, 1e-3};
const double kFirst[] = {2.0, 1.0, 0.5, 0.1, 5.0, 0.01, 1e-4, 20.0};
const double kFactor[] = {0.9, 0.5, 0.2, 0.7, 0.99, 0.05, 0.8, 0.3};

struct Reader {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  uint8_t next() { return at < size ? data[at++] : 0; }
};

using Vec = std::vector<double>;

struct Problem {
  int n = 1, p = 1, q = 1, nlambda = 1, dfmax = INT_MAX, pmax = INT_MAX;
  bool residual = false, intercept = true, standardize = true, wide = true;
  bool sparse = false;
  double alpha = 1.0, ratio = 1e-2, thresh = 1e-7;
  long long maxit = 1000, penalty_maxit = 1000;
  Vec x, y, weights, omega, lower, upper, obs, start, lambda;
  std::vector<char> stored;  // n x p, with x sparse
};

template <size_t N>
void read(Reader *in, const double (&palette)[N], Vec *out, size_t count) {
  out->resize(count);
  for (double &v : *out) v = palette[in->next() % N];
}

Problem decode(Reader *in) {
  Problem pr;
  const uint8_t f0 = in->next(), f1 = in->next();
  pr.residual = f0 & 1;
  pr.intercept = !(f0 & 32);
  pr.standardize = !(f0 & 64);
  pr.wide = !(f1 & 2);
  pr.thresh = kThresh[(f1 >> 3) & 3];
  pr.maxit = kMaxit[(f1 >> 5) & 7];
  pr.n = 1 + in->next() % 12;
  pr.p = 1 + in->next() % 10;
  pr.q = 1 + in->next() % 3;
  pr.nlambda = 1 + in->next() % 12;
  const uint8_t df = in->next(), pm = in->next();
  if (df < 0x40) pr.dfmax = df % (pr.p + 1);
  if (pm < 0x40) pr.pmax = pm % (pr.p + 1);
  const uint8_t ab = in->next();
  if (f0 & 4) pr.alpha = kAlpha[ab & 3];
  pr.ratio = kRatio[(ab >> 2) & 3];
  pr.sparse = ab & 16;
  pr.penalty_maxit = kPenaltyMaxit[(ab >> 6) & 3];
  const int n = pr.n, p = pr.p, q = pr.q;
  const size_t pq = static_cast<size_t>(p) * q;
  if (pr.sparse) {
    const size_t np = static_cast<size_t>(n) * p;
    pr.x.resize(np);
    pr.stored.resize(np);
    for (size_t c = 0; c < np; ++c) {
      const uint8_t b = in->next();
      pr.x[c] = b >= 0x80 ? 0.0 : kValues[b % 16];
      pr.stored[c] = pr.x[c] != 0.0 || ((ab & 32) && (b & 64));
    }
  } else {
    read(in, kValues, &pr.x, static_cast<size_t>(n) * p);
  }
  read(in, kValues, &pr.y, static_cast<size_t>(n) * q);
  read(in, kWeights, &pr.weights, pq);
  if (f0 & 2) {
    // Omega = A'A / q + I / 2 (or its diagonal), symmetric by construction.
    Vec a;
    read(in, kValues, &a, static_cast<size_t>(q) * q);
    for (double &v : a)
      if (std::fabs(v) > 10.0 || (v != 0.0 && std::fabs(v) < 1e-2)) v = 1.0;
    pr.omega.assign(static_cast<size_t>(q) * q, 0.0);
    for (int k = 0; k < q; ++k) {
      for (int m = 0; m <= k; ++m) {
        double s = m == k ? 0.5 : 0.0;
        for (int i = 0; i < q; ++i) s = s + a[i + m * q] * a[i + k * q] / q;
        if ((f1 & 4) && m != k) s = 0.0;
        pr.omega[m + static_cast<size_t>(k) * q] = s;
        pr.omega[k + static_cast<size_t>(m) * q] = s;
      }
    }
  }
  if (f0 & 8) {
    read(in, kLower, &pr.lower, pq);
    read(in, kUpper, &pr.upper, pq);
  }
  if (f0 & 16) {
    read(in, kObs, &pr.obs, n);
    double total = 0.0;
    for (double w : pr.obs) total = total + w;
    if (total > 0.0) {
      for (double &w : pr.obs) w = w * n / total;
    } else {
      pr.obs.clear();
    }
  }
  if (f0 & 128) {
    read(in, kStart, &pr.start, pq);
    for (size_t c = 0; c < pq && !pr.lower.empty(); ++c) {
      if (pr.start[c] < pr.lower[c]) pr.start[c] = pr.lower[c];
      if (pr.start[c] > pr.upper[c]) pr.start[c] = pr.upper[c];
    }
  }
  if (f1 & 1) {
    pr.lambda.resize(pr.nlambda);
    double l = kFirst[in->next() % 8];
    for (double &v : pr.lambda) {
      v = l;
      l = l * kFactor[in->next() % 8];
    }
  }
  return pr;
}

[[noreturn]] void fail(const std::string &what, const Problem &pr) {
  std::fprintf(stderr,
               "engine_fuzz: %s (n = %d, p = %d, q = %d, %s, alpha = %g, "
               "thresh = %g, maxit = %lld, penalty_maxit = %lld, "
               "nlambda = %d%s)\n",
               what.c_str(), pr.n, pr.p, pr.q,
               pr.residual ? "residual" : "covariance", pr.alpha, pr.thresh,
               pr.maxit, pr.penalty_maxit, pr.nlambda,
               pr.sparse ? ", x sparse" : "");
  __builtin_trap();
}

void no_memory(void *) {
  std::fprintf(stderr, "engine_fuzz: out of memory on a small problem\n");
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in{data, size};
  const Problem pr = decode(&in);
  const kelvora::Poll poll;
  kelvora::Gram gram;
  if (!kelvora::gram_make(&gram, pr.n, pr.p, pr.q, !pr.sparse))
    fail("gram_make refused a small problem", pr);
  gram.wide = pr.wide;
  const double *obs = pr.obs.empty() ? nullptr : pr.obs.data();
  // A sparse x's slots, as the R entry passes them: wvalue is w_i x_ij.
  std::vector<int> colptr(1, 0), rows;
  Vec value, wvalue;
  kelvora::SparseX sx;
  if (pr.sparse) {
    for (int j = 0; j < pr.p; ++j) {
      for (int i = 0; i < pr.n; ++i) {
        const size_t c = i + static_cast<size_t>(j) * pr.n;
        if (!pr.stored[c]) continue;
        rows.push_back(i);
        value.push_back(pr.x[c]);
        wvalue.push_back(obs ? obs[i] * pr.x[c] : pr.x[c]);
      }
      colptr.push_back(static_cast<int>(rows.size()));
    }
    sx.colptr = colptr.data();
    sx.row = rows.data();
    sx.value = value.data();
    sx.wvalue = wvalue.data();
    kelvora::sparse_fill(&gram, &sx, pr.y.data(), pr.intercept,
                         pr.standardize, poll, obs);
  } else {
    kelvora::gram_fill(&gram, pr.x.data(), pr.y.data(), pr.intercept,
                       pr.standardize, poll, obs);
  }
  Vec C(static_cast<size_t>(pr.p) * pr.q);
  const double *omega = pr.omega.empty() ? nullptr : pr.omega.data();
  kelvora::gram_linear(&gram, omega, C.data(), poll);

  kelvora::EngineProblem problem;
  problem.gram = &gram;
  problem.C = C.data();
  problem.omega = omega;
  problem.weights = pr.weights.data();
  problem.start = pr.start.empty() ? nullptr : pr.start.data();
  problem.lower = pr.lower.empty() ? nullptr : pr.lower.data();
  problem.upper = pr.upper.empty() ? nullptr : pr.upper.data();
  problem.alpha = pr.alpha;
  kelvora::EngineSettings settings;
  settings.lambda = pr.lambda.empty() ? nullptr : pr.lambda.data();
  settings.nlambda = pr.nlambda;
  settings.lambda_min_ratio = pr.ratio;
  settings.thresh = pr.thresh;
  settings.maxit = pr.maxit;
  settings.penalty_maxit = pr.penalty_maxit;
  settings.dfmax = pr.dfmax;
  settings.pmax = pr.pmax;
  settings.mode = pr.residual ? kelvora::PathMode::residual
                              : kelvora::PathMode::covariance;
  settings.out_of_memory = no_memory;

  const literal::PathOutput want = literal::run_literal(problem, settings);
  kelvora::PathEngine *e = kelvora::engine_make(problem, settings);
  if (e == nullptr) fail("engine_make refused a small problem", pr);
  kelvora::engine_run(e, poll);
  const std::string diff = literal::difference(kelvora::engine_result(e), want);
  kelvora::engine_release(e);
  kelvora::gram_release(&gram);
  if (!diff.empty()) fail("the engine and its literal form differ: " + diff, pr);
  return 0;
}
