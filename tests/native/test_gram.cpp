// First, as in the library: the literal transcription below must not have
// its products and sums fused either.
#include "common/exact_fp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fail_malloc.h"
#include "path/gram.h"
#include "path/sparse.h"

// The data products against a literal transcription of the formulas in
// gram.h, bit for bit, on data built to be awkward: cancellation, tiny and
// huge scales, constant, all-zero and duplicated columns, one observation,
// more columns than observations.

namespace {

using Vec = std::vector<double>;

// ---- the literal transcription --------------------------------------------

struct Products {
  std::vector<unsigned char> dropped;
  // xt (n x p), yt (n x q), P (p x p) and C (p x q) are all column-major, so entry (i, j) of xt
  // sits at j * n + i. xmean and ymean hold what was subtracted from each column, which is 0.0
  // when there is no intercept, not the mean itself.
  Vec xmean, xscale, ymean, xt, yt, P, C, diag;
  double null_dev = 0.0;
};

// Forms each product by plain loops whose order of additions is the reference: comparisons are by
// bits, so adding the same terms in another order would count as a different answer. x and y are
// column-major with n rows. A null omega stands for the identity; otherwise it is q x q.
Products literal(int n, int p, int q, const Vec &x, const Vec &y,
                 const Vec *omega, bool intercept, bool standardize) {
  Products r;
  const double dn = n;
  r.xt.assign(static_cast<std::size_t>(n) * p, 0.0);
  for (int j = 0; j < p; ++j) {
    const double *col = &x[static_cast<std::size_t>(j) * n];
    bool constant = true, zeros = true;
    for (int i = 0; i < n; ++i) {
      // Written as a negated equality so that a NaN makes the column count as not constant. Since
      // -0.0 == 0.0, a column of zeros of either sign is both constant and all zero.
      if (!(col[i] == col[0])) constant = false;
      if (!(col[i] == 0.0)) zeros = false;
    }
    // An all-zero column carries nothing and goes under any flags. A constant one goes when
    // centring would cancel it or its spread is to be the divisor. The decision rests on equality
    // of the entries, not on a zero variance, because the rounded mean of equal values such as 0.1
    // need not be exactly that value.
    const bool drop = zeros || (constant && (intercept || standardize));
    double s = 0.0;
    for (int i = 0; i < n; ++i) s = s + col[i];
    const double mean = s / dn;
    double scale = 1.0;
    // The spread is taken about the mean even when there is no intercept, and divided by n, not n
    // - 1. For the column 1, 2, 3, 5 the mean is 2.75, the squares sum to 8.75, and scale is
    // sqrt(2.1875), about 1.479. A dropped column keeps scale 1.0, so that later divisions by it
    // change nothing.
    if (standardize && !drop) {
      double v = 0.0;
      for (int i = 0; i < n; ++i) {
        const double d = col[i] - mean;
        v = v + d * d;
      }
      scale = std::sqrt(v / dn);
    }
    r.dropped.push_back(drop ? 1 : 0);
    r.xmean.push_back(intercept ? mean : 0.0);
    r.xscale.push_back(scale);
    for (int i = 0; i < n; ++i) {
      double v = col[i];
      // Centre first, then divide, each step rounded on its own. Dividing x and the mean
      // separately, or multiplying by 1 / scale, can differ in the last bit.
      if (intercept) v = v - mean;
      if (standardize) v = v / scale;
      // A dropped column keeps its place as +0.0 throughout, so the indices of the other columns
      // do not move and its rows of P and C come out as zeros.
      r.xt[static_cast<std::size_t>(j) * n + i] = drop ? 0.0 : v;
    }
  }
  r.yt.assign(static_cast<std::size_t>(n) * q, 0.0);
  // The responses are centred but never scaled. Without an intercept they are copied as they are
  // instead of having 0.0 subtracted.
  for (int m = 0; m < q; ++m) {
    const double *col = &y[static_cast<std::size_t>(m) * n];
    double mean = 0.0;
    if (intercept) {
      double s = 0.0;
      for (int i = 0; i < n; ++i) s = s + col[i];
      mean = s / dn;
    }
    r.ymean.push_back(mean);
    for (int i = 0; i < n; ++i) {
      r.yt[static_cast<std::size_t>(m) * n + i] =
          intercept ? col[i] - mean : col[i];
    }
  }
  // The inner product of column ja of a and column jb of b as one running sum over i, starting
  // from +0.0. P, the cross products G and the null deviance are all built from it, so they share
  // one order of additions.
  auto dot = [&](const Vec &a, int ja, const Vec &b, int jb) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
      s = s + a[static_cast<std::size_t>(ja) * n + i] *
                  b[static_cast<std::size_t>(jb) * n + i];
    }
    return s;
  };
  r.P.resize(static_cast<std::size_t>(p) * p);
  for (int l = 0; l < p; ++l) {
    for (int j = 0; j < p; ++j) {
      // The division by n happens once, after the sum. Both triangles are computed in full; they
      // agree because each product is the same whichever factor comes first.
      r.P[static_cast<std::size_t>(l) * p + j] = dot(r.xt, j, r.xt, l) / dn;
    }
  }
  for (int j = 0; j < p; ++j) r.diag.push_back(r.P[static_cast<std::size_t>(j) * p + j]);
  // G is x~'y~ before any division by n. Weighting by omega works on these undivided sums, and the
  // division comes last, so moving it earlier would change the rounding.
  Vec G(static_cast<std::size_t>(p) * q);
  for (int m = 0; m < q; ++m) {
    for (int j = 0; j < p; ++j) G[static_cast<std::size_t>(m) * p + j] = dot(r.xt, j, r.yt, m);
  }
  r.C.resize(static_cast<std::size_t>(p) * q);
  for (int k = 0; k < q; ++k) {
    for (int j = 0; j < p; ++j) {
      double s;
      // Without omega the sum over m is left out, not run with an identity matrix. The two differ
      // on extreme data: if some G has overflowed to infinity, multiplying it by an off-diagonal 0
      // gives NaN, which would spread to the other responses.
      if (omega == nullptr) {
        s = G[static_cast<std::size_t>(k) * p + j];
      } else {
        s = 0.0;
        for (int m = 0; m < q; ++m) {
          s = s + G[static_cast<std::size_t>(m) * p + j] *
                      (*omega)[static_cast<std::size_t>(k) * q + m];
        }
      }
      r.C[static_cast<std::size_t>(k) * p + j] = s / dn;
    }
  }
  // The null deviance is the sum over k and m of omega[m][k] * (y~'y~)[m][k], divided by n at the
  // end. Without omega just the diagonal terms enter, again with no multiplications by 0 or 1. It
  // is one running sum across all k, not a sum of subtotals.
  double d0 = 0.0;
  for (int k = 0; k < q; ++k) {
    if (omega == nullptr) {
      d0 = d0 + dot(r.yt, k, r.yt, k);
    } else {
      for (int m = 0; m < q; ++m) {
        d0 = d0 + (*omega)[static_cast<std::size_t>(k) * q + m] *
                      dot(r.yt, m, r.yt, k);
      }
    }
  }
  r.null_dev = d0 / dn;
  return r;
}

// ---- awkward data -----------------------------------------------------------

enum Kind {
  kNormal,
  kOffset,     // 1e8 plus small noise: the centring cancels
  kTiny,       // around 1e-160: squares fall to subnormals and below
  kHuge,       // around 1e160: squares overflow
  kConstant,   // one non-zero value
  kZero,       // all zero, with some negative zeros
  kDuplicate,  // a copy of the column before
  kSmallInts,  // many exact ties
};

// Column j takes kinds[j % kinds.size()], so a short list repeats across a wide matrix. The
// generator is seeded here and drawn from in column order, so the same arguments give the same
// data on every call.
Vec make_data(int n, int p, unsigned seed, const std::vector<Kind> &kinds) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  Vec x(static_cast<std::size_t>(n) * p);
  for (int j = 0; j < p; ++j) {
    const Kind kind = kinds[j % kinds.size()];
    double *col = &x[static_cast<std::size_t>(j) * n];
    for (int i = 0; i < n; ++i) {
      switch (kind) {
        case kNormal: col[i] = normal(rng); break;
        // Doubles near 1e8 are about 1.5e-8 apart, so noise of 1e-4 spans some 6700 steps. After
        // centring only about 13 significant bits are left, and a change in how the mean is
        // rounded shows at once.
        case kOffset: col[i] = 1e8 + 1e-4 * normal(rng); break;
        case kTiny: col[i] = 1e-160 * normal(rng); break;
        case kHuge: col[i] = 1e160 * normal(rng); break;
        case kConstant: col[i] = 0.1; break;
        case kZero: col[i] = i % 2 ? -0.0 : 0.0; break;
        case kDuplicate:
          // col[i - n] is the same row of the column before, already filled because columns are
          // made in order. The first column has none before it and gets ones.
          col[i] = j > 0 ? col[i - n] : 1.0;
          break;
        case kSmallInts:
          // Draws one of the integers -2 to 2, so sums of products are exact and zeros are common.
          col[i] = static_cast<double>(static_cast<int>(rng() % 5)) - 2.0;
          break;
      }
    }
  }
  return x;
}

// One shape of problem with the kinds of column to cycle through for x and for y. The dense, the
// residual and the sparse residual tests all run over the same list.
struct Case {
  std::string label;
  int n, p, q;
  std::vector<Kind> xkinds, ykinds;
};

std::vector<Case> cases() {
  // Nine kinds, so a matrix needs at least nine columns to hold them all, as every case that uses
  // this list for x does. With one observation each column is constant, and so is dropped under
  // every flag set that centres or scales.
  const std::vector<Kind> mixed = {kNormal,   kOffset,    kTiny,
                                   kHuge,     kConstant,  kZero,
                                   kDuplicate, kSmallInts, kNormal};
  return {
      {"normal 50 x 13", 50, 13, 3, {kNormal}, {kNormal}},
      {"mixed 40 x 27", 40, 27, 2, mixed, {kNormal, kOffset}},
      {"p > n", 7, 41, 5, mixed, {kNormal, kSmallInts, kConstant}},
      {"one observation", 1, 9, 2, mixed, {kNormal}},
      {"two observations", 2, 17, 1, mixed, {kOffset}},
      // More observations than one block of the dense product, and more
      // columns than one block of panels.
      {"blocks 300 x 150", 300, 150, 9, mixed, {kNormal, kTiny}},
      {"one column", 20, 1, 1, {kNormal}, {kNormal}},
      {"awkward y", 30, 8, 4, {kNormal}, {kHuge, kTiny, kZero, kOffset}},
  };
}

Vec spd(int q, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  Vec a(static_cast<std::size_t>(q) * q), o(static_cast<std::size_t>(q) * q);
  for (double &v : a) v = normal(rng);
  for (int k = 0; k < q; ++k) {
    for (int m = 0; m < q; ++m) {
      double s = m == k ? 1.0 : 0.0;
      for (int i = 0; i < q; ++i) s += a[i * q + m] * a[i * q + k] / q;
      o[static_cast<std::size_t>(k) * q + m] = s;
    }
  }
  // Copies the lower triangle over the upper, so that omega is symmetric bit for bit however the
  // sums were rounded.
  for (int k = 0; k < q; ++k) {
    for (int m = 0; m < k; ++m) o[static_cast<std::size_t>(k) * q + m] = o[static_cast<std::size_t>(m) * q + k];
  }
  return o;
}

// Stricter than ==: it tells -0.0 from 0.0, and it accepts a NaN against a NaN of the same bits,
// which == would reject. The overflowing columns need the latter, since their products can be
// infinite or NaN.
template <class T>
bool same_bits(const T *a, const T *b, std::size_t count) {
  return std::memcmp(a, b, count * sizeof(T)) == 0;
}

const kelvora::Poll kNoPoll;

// ---- the products -----------------------------------------------------------

TEST(DataProducts, MatchTheLiteralFormulasBitForBit) {
  unsigned seed = 1;
  for (const Case &c : cases()) {
    const Vec x = make_data(c.n, c.p, seed++, c.xkinds);
    const Vec y = make_data(c.n, c.q, seed++, c.ykinds);
    const Vec omega = spd(c.q, seed++);
    // Bit 0 is the intercept and bit 1 the standardizing, so 0 to 3 runs through all four
    // combinations.
    for (int flags = 0; flags < 4; ++flags) {
      const bool intercept = flags & 1, standardize = flags & 2;
      for (const Vec *om : {static_cast<const Vec *>(nullptr), &omega}) {
        const Products want = literal(c.n, c.p, c.q, x, y, om, intercept,
                                      standardize);
        for (bool wide : {true, false}) {
          const std::string at = c.label + (intercept ? " intercept" : "") +
                                 (standardize ? " standardize" : "") +
                                 (om ? " omega" : "") +
                                 (wide ? " wide" : " narrow");
          kelvora::Gram g;
          ASSERT_TRUE(kelvora::gram_make(&g, c.n, c.p, c.q)) << at;
          // Set after gram_make() and before gram_fill(), so that the fill and all the products
          // after it run under the same setting. Both settings are held to the one reference, and
          // hence to each other.
          g.wide = wide;
          kelvora::gram_fill(&g, x.data(), y.data(), intercept, standardize,
                             kNoPoll);
          // Filled with -1.0 so that an entry the product fails to write shows up as a mismatch
          // instead of passing as a zero.
          Vec P(static_cast<std::size_t>(c.p) * c.p, -1.0);
          Vec C(static_cast<std::size_t>(c.p) * c.q, -1.0);
          kelvora::gram_linear(&g, om ? om->data() : nullptr, C.data(),
                               kNoPoll);
          kelvora::gram_dense(&g, P.data(), kNoPoll);
          EXPECT_TRUE(same_bits(g.dropped, want.dropped.data(), c.p)) << at;
          EXPECT_TRUE(same_bits(g.xmean, want.xmean.data(), c.p)) << at;
          EXPECT_TRUE(same_bits(g.xscale, want.xscale.data(), c.p)) << at;
          EXPECT_TRUE(same_bits(g.ymean, want.ymean.data(), c.q)) << at;
          EXPECT_TRUE(same_bits(g.diag, want.diag.data(), c.p)) << at;
          EXPECT_TRUE(same_bits(P.data(), want.P.data(), P.size())) << at;
          EXPECT_TRUE(same_bits(C.data(), want.C.data(), C.size())) << at;
          // null_dev depends on omega, which gram_fill() is not given, so it can be checked only
          // once gram_linear() has run.
          EXPECT_TRUE(same_bits(&g.null_dev, &want.null_dev, 1)) << at;

          // Every column alone, and a batch with repeats in any order.
          Vec col(c.p);
          for (int l = 0; l < c.p; ++l) {
            kelvora::gram_column(&g, l, col.data(), kNoPoll);
            EXPECT_TRUE(same_bits(col.data(), &want.P[static_cast<std::size_t>(l) * c.p], c.p))
                << at << " column " << l;
          }
          std::vector<int> batch;
          // Steps of 7 from 3, wrapped at p, give columns out of order. With p = 9 the batch is 3,
          // 1, 8, 6, 4, 2, 0, 7, 5, 3, 1, which repeats 3 and 1; with p = 1 it is column 0 eleven
          // times.
          for (int b = 0; b < 11; ++b) batch.push_back((b * 7 + 3) % c.p);
          Vec cols(batch.size() * c.p);
          kelvora::gram_columns(&g, batch.data(), static_cast<int>(batch.size()),
                                cols.data(), kNoPoll);
          for (std::size_t b = 0; b < batch.size(); ++b) {
            EXPECT_TRUE(same_bits(&cols[b * c.p],
                                  &want.P[static_cast<std::size_t>(batch[b]) * c.p], c.p))
                << at << " batch entry " << b;
          }
          kelvora::gram_release(&g);
        }
      }
    }
  }
}

// A fit given sparsely, as the residual covariance takes it: every third
// coefficient or so, with an explicit zero among them.
void sparse_fit(std::mt19937 *rng, int p, int q, std::vector<int> *index,
                Vec *value) {
  std::normal_distribution<double> normal;
  // e is j + k * p for coefficient (j, k), so the indices come out ascending, grouped by response.
  // A small problem may draw none at all, and the residual is then y~ itself.
  for (int e = 0; e < p * q; ++e) {
    if ((*rng)() % 3 != 0) continue;
    index->push_back(e);
    // The index was pushed just above, so size() counts this entry: the 5th, 10th and so on are
    // stored as explicit zeros.
    value->push_back(index->size() % 5 == 0 ? 0.0 : normal(*rng));
  }
}

// residual_covariance() of the fit (index, value) on a filled gram, which
// must give want bit for bit.
void expect_covariance(const kelvora::Gram &g, const std::vector<int> &index,
                       const Vec &value, const Vec &want,
                       const std::string &at) {
  // The scratch starts at -1.0 and not zero, so that a sum which took its starting value from
  // unwritten scratch would come out wrong.
  Vec R(kelvora::residual_scratch(g.n, g.q), -1.0);
  Vec S(static_cast<std::size_t>(g.q) * g.q, -1.0);
  kelvora::residual_covariance(&g, index.data(), value.data(), index.size(),
                               R.data(), S.data(), kNoPoll);
  EXPECT_TRUE(same_bits(S.data(), want.data(), S.size())) << at;
}

// S = r'r / n for column-major r (n x q), each entry a chain over i.
Vec literal_covariance(const Vec &r, int n, int q) {
  Vec S(static_cast<std::size_t>(q) * q);
  for (int k = 0; k < q; ++k) {
    for (int m = 0; m < q; ++m) {
      double s = 0.0;
      for (int i = 0; i < n; ++i) {
        s = s + r[static_cast<std::size_t>(m) * n + i] *
                    r[static_cast<std::size_t>(k) * n + i];
      }
      S[static_cast<std::size_t>(k) * q + m] = s / n;
    }
  }
  return S;
}

// The residual covariance of a sparse fit against the literal chains of
// gram.h: r~ = y~ less each x~ B term in turn, S = r~'r~ / n.
TEST(DataProducts, ResidualCovarianceMatchesTheLiteralChains) {
  unsigned seed = 101;
  for (const Case &c : cases()) {
    const Vec x = make_data(c.n, c.p, seed++, c.xkinds);
    const Vec y = make_data(c.n, c.q, seed++, c.ykinds);
    std::mt19937 rng(seed++);
    std::vector<int> index;
    Vec value;
    sparse_fit(&rng, c.p, c.q, &index, &value);
    for (int flags = 0; flags < 4; ++flags) {
      const bool intercept = flags & 1, standardize = flags & 2;
      const Products want = literal(c.n, c.p, c.q, x, y, nullptr, intercept,
                                    standardize);
      Vec r = want.yt;
      for (std::size_t e = 0; e < index.size(); ++e) {
        // A zero coefficient takes no step at all. Subtracting its products could still turn a
        // residual of -0.0 into +0.0, which same_bits() tells apart.
        if (value[e] == 0.0) continue;
        // Undoes e = j + k * p: with p = 13, index 30 is variable 4 of response 2.
        const int j = index[e] % c.p, k = index[e] / c.p;
        for (int i = 0; i < c.n; ++i) {
          r[static_cast<std::size_t>(k) * c.n + i] =
              r[static_cast<std::size_t>(k) * c.n + i] -
              want.xt[static_cast<std::size_t>(j) * c.n + i] * value[e];
        }
      }
      const Vec S_want = literal_covariance(r, c.n, c.q);
      for (bool wide : {true, false}) {
        const std::string at = c.label + (intercept ? " intercept" : "") +
                               (standardize ? " standardize" : "") +
                               (wide ? " wide" : " narrow");
        kelvora::Gram g;
        ASSERT_TRUE(kelvora::gram_make(&g, c.n, c.p, c.q)) << at;
        g.wide = wide;
        kelvora::gram_fill(&g, x.data(), y.data(), intercept, standardize,
                           kNoPoll);
        expect_covariance(g, index, value, S_want, at);
        kelvora::gram_release(&g);
      }
    }
  }
}

// The same with x stored sparsely (its zeros left out, as a dgCMatrix
// keeps them): against the literal chains of the sparse form in gram.h,
// from the means and scales sparse_fill() forms.
TEST(DataProducts, SparseResidualCovarianceMatchesTheLiteralChains) {
  unsigned seed = 301;
  for (const Case &c : cases()) {
    Vec x = make_data(c.n, c.p, seed++, c.xkinds);
    const Vec y = make_data(c.n, c.q, seed++, c.ykinds);
    std::mt19937 rng(seed++);
    // Every other entry a zero, so that the columns are sparse.
    for (std::size_t e = 0; e < x.size(); ++e) {
      if (rng() % 2 == 0) x[e] = 0.0;
    }
    // Compressed columns: the entries of column j are at positions colptr[j] up to but not
    // including colptr[j + 1], with rows ascending. Starting from a single 0, colptr ends with p +
    // 1 values, and an empty column repeats the one before.
    std::vector<int> colptr(1, 0), row;
    Vec stored;
    for (int j = 0; j < c.p; ++j) {
      for (int i = 0; i < c.n; ++i) {
        const double v = x[static_cast<std::size_t>(j) * c.n + i];
        // True for -0.0 as well, so zeros of either sign are left out.
        if (v == 0.0) continue;
        row.push_back(i);
        stored.push_back(v);
      }
      colptr.push_back(static_cast<int>(row.size()));
    }
    kelvora::SparseX sx;
    // sx holds pointers into the vectors, so they are taken after the last push_back, which could
    // have moved the storage, and the vectors must outlive its use.
    sx.colptr = colptr.data();
    sx.row = row.data();
    sx.value = stored.data();
    sx.wvalue = stored.data();
    std::vector<int> index;
    Vec value;
    sparse_fit(&rng, c.p, c.q, &index, &value);
    for (int flags = 0; flags < 4; ++flags) {
      const bool intercept = flags & 1, standardize = flags & 2;
      const std::string at = c.label + (intercept ? " intercept" : "") +
                             (standardize ? " standardize" : "");
      kelvora::Gram g;
      ASSERT_TRUE(kelvora::gram_make(&g, c.n, c.p, c.q, false)) << at;
      kelvora::sparse_fill(&g, &sx, y.data(), intercept, standardize,
                           kNoPoll, nullptr);
      // Only the centred responses of this dense reference are used. The means and scales of x
      // come from g, so they are taken as given here and not tested.
      const Products want = literal(c.n, c.p, c.q, x, y, nullptr, intercept,
                                    standardize);
      Vec r = want.yt;
      for (int k = 0; k < c.q; ++k) {
        // Centring x would fill in its zeros, so the sparse form subtracts x * b at the stored
        // entries and gathers the means' part, the sum of xmean * b, to add back once per
        // response. With x = 4, mean 3, scale 2 and coefficient 0.5, b is 0.25: the residual loses
        // 1 and regains 0.75, a net 0.25, equal to (4 - 3) / 2 * 0.5.
        double shift = 0.0;
        for (std::size_t e = 0; e < index.size(); ++e) {
          if (index[e] / c.p != k || value[e] == 0.0) continue;
          const int j = index[e] % c.p;
          // The scale divides the coefficient and not the stored x, which rounds differently from
          // the dense form. That is why this test needs its own chains.
          const double b = standardize ? value[e] / g.xscale[j] : value[e];
          for (int t = colptr[j]; t < colptr[j + 1]; ++t) {
            double &ri = r[static_cast<std::size_t>(k) * c.n + row[t]];
            ri = ri - stored[t] * b;
          }
          shift = shift + g.xmean[j] * b;
        }
        // Testing intercept in the loop condition skips the whole pass without one: adding even a
        // shift of +0.0 would turn a residual of -0.0 into +0.0.
        for (int i = 0; intercept && i < c.n; ++i) {
          double &ri = r[static_cast<std::size_t>(k) * c.n + i];
          ri = ri + shift;
        }
      }
      const Vec S_want = literal_covariance(r, c.n, c.q);
      expect_covariance(g, index, value, S_want, at);
      kelvora::gram_release(&g);
    }
  }
}

// Checks the drop rule against a table written by hand, so it does not lean on literal(), which
// the other tests share.
TEST(DataProducts, DroppedColumnsFollowTheFlags) {
  // Constant, all-zero and ordinary columns under each flag set.
  const int n = 4;
  const Vec x = {3, 3, 3, 3, 0, -0.0, 0, 0, 1, 2, 3, 5};
  const Vec y = {1, 2, 3, 4};
  struct Want {
    bool intercept, standardize;
    unsigned char dropped[3];
  };
  // The constant column of threes survives only the last row, where it is neither centred nor
  // scaled. The zero column, with a -0.0 in it, is dropped in all four.
  const Want table[] = {{true, true, {1, 1, 0}},
                        {true, false, {1, 1, 0}},
                        {false, true, {1, 1, 0}},
                        {false, false, {0, 1, 0}}};
  for (const Want &w : table) {
    kelvora::Gram g;
    ASSERT_TRUE(kelvora::gram_make(&g, n, 3, 1));
    kelvora::gram_fill(&g, x.data(), y.data(), w.intercept, w.standardize,
                       kNoPoll);
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(g.dropped[j], w.dropped[j])
          << "column " << j << " intercept " << w.intercept
          << " standardize " << w.standardize;
    }
    // Without either, x~ is x itself: P[0][0] = 9 * 4 / 4.
    if (!w.intercept && !w.standardize) {
      EXPECT_EQ(g.diag[0], 9.0);
    }
    kelvora::gram_release(&g);
  }
}

// ---- storage, polls and interrupts ---------------------------------------------

TEST(DataProducts, StorageComesAllOrNothing) {
  kelvora::Gram g;
  // Under this setting gram_make() has to report failure and leave no allocation live, with no
  // call of gram_release() to help it.
  fail_malloc::arm(1);
  EXPECT_FALSE(kelvora::gram_make(&g, 10, 10, 2));
  EXPECT_EQ(fail_malloc::live(), 0);
  fail_malloc::disarm();
  EXPECT_FALSE(kelvora::gram_make(&g, 0, 10, 2));
  EXPECT_FALSE(kelvora::gram_make(&g, 10, 0, 2));
  EXPECT_FALSE(kelvora::gram_make(&g, 10, 10, 0));
  // Too large to address: refused before asking for memory.
  fail_malloc::arm(-1);
  // n * p alone is close to 2^62 here, and at 8 bytes each that is beyond 64 bits, so a size
  // computed without an overflow check could wrap to something small.
  EXPECT_FALSE(kelvora::gram_make(&g, 2147483647, 2147483647, 2147483647));
  EXPECT_FALSE(kelvora::gram_make(&g, 1, 2147483647 - 7, 1));
  EXPECT_EQ(fail_malloc::calls(), 0);
  fail_malloc::disarm();
  kelvora::gram_release(&g);  // nothing held: harmless
}

std::jmp_buf g_escape;
long long g_polls = 0;
// The poll number at which count_poll() jumps out. g_polls counts up from 0, so -1 is never
// reached and the polls are merely counted.
long long g_stop_after = -1;
void count_poll(void *) {
  ++g_polls;
  // The jump needs a setjmp(g_escape) in a function that has not yet returned, so g_stop_after may
  // be positive only inside such a block.
  if (g_polls == g_stop_after) std::longjmp(g_escape, 1);
}

TEST(DataProducts, PollInProportionToTheWorkAndSurviveAJumpOut) {
  const int n = 64, p = 200, q = 3;
  const Vec x = make_data(n, p, 5, {kNormal});
  const Vec y = make_data(n, q, 6, {kNormal});
  kelvora::Poll poll;
  poll.fn = count_poll;
  poll.every = 1 << 12;
  struct Step {
    const char *label;
    double terms;  // the work the step does, in products
  };
  // The fill must come first, since the other steps read the centred data it leaves in g. The
  // dense product is charged half of n * p * p, as P is symmetric and one triangle settles it.
  const Step steps[] = {{"fill", 4.0 * n * p},
                        {"linear", 1.0 * n * p * q},
                        {"dense", 0.5 * n * p * p},
                        {"column", 1.0 * n * p}};
  kelvora::Gram g;
  ASSERT_TRUE(kelvora::gram_make(&g, n, p, q));
  Vec P(static_cast<std::size_t>(p) * p), C(static_cast<std::size_t>(p) * q), col(p);
  for (const Step &s : steps) {
    g_polls = 0;
    g_stop_after = -1;
    const std::string name = s.label;
    if (name == "fill") kelvora::gram_fill(&g, x.data(), y.data(), true, true, poll);
    if (name == "linear") kelvora::gram_linear(&g, nullptr, C.data(), poll);
    if (name == "dense") kelvora::gram_dense(&g, P.data(), poll);
    if (name == "column") kelvora::gram_column(&g, 7, col.data(), poll);
    const double expected = s.terms / poll.every;
    // The count may be off by a factor of two either way. For the fill, 4 * 64 * 200 / 4096 is
    // 12.5, so 6 to 26 polls pass; for one column, 3.125 allows 1 to 7. The extra 1 above leaves
    // room for rounding when few polls are due.
    EXPECT_GE(g_polls, static_cast<long long>(expected / 2)) << s.label;
    EXPECT_LE(g_polls, static_cast<long long>(expected * 2) + 1) << s.label;
  }
  kelvora::gram_release(&g);

  // A poll that leaves by a long jump, as R's interrupt does, leaves the
  // storage to gram_release(), which frees all of it.
  fail_malloc::arm(-1);
  ASSERT_TRUE(kelvora::gram_make(&g, n, p, q));
  g_polls = 0;
  // The loop above demands at least 6 polls of this same fill, so the third falls inside
  // gram_fill() and gram_dense() is not reached.
  g_stop_after = 3;
  if (setjmp(g_escape) == 0) {
    kelvora::gram_fill(&g, x.data(), y.data(), true, true, poll);
    kelvora::gram_dense(&g, P.data(), poll);
    ADD_FAILURE() << "the poll did not stop the products";
  }
  kelvora::gram_release(&g);
  EXPECT_EQ(fail_malloc::live(), 0);
  fail_malloc::disarm();
}

// ---- back on the original scale -------------------------------------------------

TEST(OriginalScale, CoefficientsInterceptsAndPredictionsFollowTheFixedOrder) {
  const int p = 4, q = 3, m = 5;
  const Vec xmean = {1e8, -2.5, 0.1, 3.0};
  const Vec xscale = {1e-3, 2.0, 0.3, 7.0};
  const Vec ymean = {0.7, -1.0, 1e8};
  // Column 1 has no entry; an explicit zero in column 2 is skipped.
  const std::vector<int> index = {0, 2, 3, 8, 9, 11};
  const Vec value = {0.25, -1.5, 1e-9, 0.0, 3.0, -0.125};
  for (bool standardize : {true, false}) {
    for (bool intercept : {true, false}) {
      Vec coef(index.size()), a0(q);
      // The three calls form a chain: the rescaled coefficients feed the intercepts, and both feed
      // the predictions, so each stage is checked on the output of the one before.
      kelvora::original_scale(xscale.data(), standardize, p, index.data(),
                              value.data(), index.size(), coef.data());
      kelvora::intercepts(xmean.data(), ymean.data(), intercept, p, q,
                          index.data(), coef.data(), index.size(), a0.data());
      for (std::size_t e = 0; e < index.size(); ++e) {
        const double want = standardize ? value[e] / xscale[index[e] % p] : value[e];
        EXPECT_TRUE(same_bits(&coef[e], &want, 1)) << e;
      }
      for (int k = 0; k < q; ++k) {
        double s = 0.0;
        for (std::size_t e = 0; e < index.size(); ++e) {
          if (index[e] / p == k && coef[e] != 0.0) s = s + xmean[index[e] % p] * coef[e];
        }
        // Response 1 has no coefficients, so its intercept is its mean, -1.0. The products are
        // summed first and subtracted from the mean in one step; taking them off one by one would
        // round differently, most of all beside a mean of 1e8.
        const double want = intercept ? ymean[k] - s : 0.0;
        EXPECT_TRUE(same_bits(&a0[k], &want, 1)) << "a0 " << k;
      }
      const Vec newx = make_data(m, p, 9, {kNormal, kOffset, kSmallInts});
      Vec yhat(static_cast<std::size_t>(m) * q);
      kelvora::predict(newx.data(), m, p, q, index.data(), coef.data(),
                       index.size(), a0.data(), yhat.data(), kNoPoll);
      for (int k = 0; k < q; ++k) {
        for (int i = 0; i < m; ++i) {
          double s = 0.0;
          for (std::size_t e = 0; e < index.size(); ++e) {
            if (index[e] / p == k && coef[e] != 0.0) {
              s = s + newx[static_cast<std::size_t>(index[e] % p) * m + i] * coef[e];
            }
          }
          // The intercept is added last, to the finished sum. Starting the sum from a0[k] would be
          // the same formula with other rounding.
          const double want = a0[k] + s;
          EXPECT_TRUE(same_bits(&yhat[static_cast<std::size_t>(k) * m + i], &want, 1))
              << "yhat " << i << ", " << k;
        }
      }
    }
  }
}

}  // namespace
