// First, as in the library: the literal forms compiled here must not have
// their products and sums fused either.
#include "common/exact_fp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fail_malloc.h"
#include "literal_precision.h"
#include "precision/dense.h"
#include "precision/glasso.h"
#include "precision/spectrum.h"

// The graphical lasso, its factor and solves, held bit for bit to the
// literal forms, with the wide kernels on and off; a network's smallest
// eigenvalue against a dense reference; allocation failures and polls.

namespace {

using Vec = std::vector<double>;

bool same_bits(const Vec &a, const Vec &b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}
bool same_bits(const double *a, const double *b, std::size_t n) {
  return std::memcmp(a, b, n * sizeof(double)) == 0;
}

// The covariance (divisor n) of n draws of q variables, each the last one
// plus noise, so that neighbours correlate; n < q makes it singular.
Vec covariance(int q, int n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  Vec x(static_cast<std::size_t>(n) * q);
  for (int i = 0; i < n; ++i) {
    double prev = 0.0;
    for (int j = 0; j < q; ++j) {
      prev = 0.6 * prev + z(gen);
      x[static_cast<std::size_t>(j) * n + i] = prev;
    }
  }
  Vec S(static_cast<std::size_t>(q) * q);
  for (int j = 0; j < q; ++j)
    for (int k = 0; k < q; ++k) {
      double s = 0.0;
      for (int i = 0; i < n; ++i)
        s = s + x[static_cast<std::size_t>(j) * n + i] *
                    x[static_cast<std::size_t>(k) * n + i];
      S[static_cast<std::size_t>(k) * q + j] = s / n;
    }
  return S;
}

// rho * 1 off the diagonal, diag on it.
Vec penalty(int q, double rho, double diag) {
  Vec R(static_cast<std::size_t>(q) * q, rho);
  for (int j = 0; j < q; ++j) R[static_cast<std::size_t>(j) * q + j] = diag;
  return R;
}

const kelvora::Poll kNoPoll;

// ---- the factor and the solves ---------------------------------------------

TEST(PrecisionDense, FactorAndSolveMatchTheLiteralChainsOnBothKernels) {
  for (int q : {1, 2, 3, 5, 8, 17, 64}) {
    const Vec A = covariance(q, 3 * q + 2, 10 + q);
    Vec want(A.size()), got(A.size());
    ASSERT_TRUE(kelvora::cholesky_literal(A.data(), q, want.data()));
    for (bool wide : {false, true}) {
      kelvora::Pacer pace;
      std::fill(got.begin(), got.end(), 7.0);
      ASSERT_TRUE(kelvora::cholesky(A.data(), q, got.data(), wide, &pace));
      EXPECT_TRUE(same_bits(got, want)) << "q = " << q << ", wide " << wide;
      for (int n : {1, 3, 13}) {
        Vec Z(static_cast<std::size_t>(n) * q);
        for (std::size_t e = 0; e < Z.size(); ++e) Z[e] = std::sin(1.0 + e);
        Vec lit = Z;
        kelvora::solve_transpose_literal(want.data(), q, lit.data(), n);
        kelvora::solve_transpose(got.data(), q, Z.data(), n, wide, &pace);
        EXPECT_TRUE(same_bits(Z, lit)) << "q = " << q << ", n = " << n;
      }
    }
    // The inverse is symmetric bit for bit and inverts A.
    Vec X(A.size()), y(q);
    kelvora::Pacer pace;
    kelvora::inverse_from_factor(want.data(), q, X.data(), y.data(), &pace);
    for (int j = 0; j < q; ++j)
      for (int k = 0; k < q; ++k) {
        EXPECT_EQ(X[static_cast<std::size_t>(k) * q + j],
                  X[static_cast<std::size_t>(j) * q + k]);
        double s = 0.0;
        for (int l = 0; l < q; ++l)
          s += A[static_cast<std::size_t>(l) * q + j] *
               X[static_cast<std::size_t>(k) * q + l];
        EXPECT_NEAR(s, j == k ? 1.0 : 0.0, 1e-9) << j << ", " << k;
      }
  }
  // A matrix that is not positive definite is refused by both forms.
  const Vec bad = {1.0, 2.0, 2.0, 1.0};
  Vec L(4);
  kelvora::Pacer pace;
  EXPECT_FALSE(kelvora::cholesky_literal(bad.data(), 2, L.data()));
  EXPECT_FALSE(kelvora::cholesky(bad.data(), 2, L.data(), true, &pace));
  EXPECT_FALSE(kelvora::cholesky(bad.data(), 2, L.data(), false, &pace));
}

// ---- the fit ---------------------------------------------------------------

struct Fit {
  Vec W, B, Omega;
  kelvora::PrecisionOutcome out;
};

// A path of penalties from a cold start (or from a given W and Omega), each
// fit warm from the last, by the literal form or the fast one.
std::vector<Fit> run(int q, const Vec &S, const std::vector<Vec> &rhos,
                     const kelvora::PrecisionSettings &s, int form,
                     const Vec *W0 = nullptr, const Vec *O0 = nullptr) {
  kelvora::Precision p;
  EXPECT_TRUE(kelvora::precision_make(&p, q));
  p.allow_wide = form == 2;
  if (W0 != nullptr) {
    kelvora::precision_start_from(&p, W0->data(), O0->data());
  } else {
    kelvora::precision_start_cold(&p, S.data());
  }
  std::vector<Fit> fits;
  const std::size_t qq = static_cast<std::size_t>(q) * q;
  for (const Vec &rho : rhos) {
    Fit f;
    f.out = form == 0
                ? kelvora::precision_fit_literal(&p, S.data(), rho.data(), s)
                : kelvora::precision_fit(&p, S.data(), rho.data(), s, kNoPoll);
    f.W.assign(p.W, p.W + qq);
    f.B.assign(p.B, p.B + qq);
    f.Omega.assign(p.Omega, p.Omega + qq);
    fits.push_back(f);
  }
  kelvora::precision_release(&p);
  return fits;
}

void expect_same(const std::vector<Fit> &a, const std::vector<Fit> &b,
                 const std::string &label) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::string at = label + ", fit " + std::to_string(i);
    EXPECT_TRUE(same_bits(a[i].W, b[i].W)) << at;
    EXPECT_TRUE(same_bits(a[i].B, b[i].B)) << at;
    EXPECT_TRUE(same_bits(a[i].Omega, b[i].Omega)) << at;
    EXPECT_TRUE(same_bits(&a[i].out.gap, &b[i].out.gap, 1)) << at;
    EXPECT_TRUE(same_bits(&a[i].out.primal, &b[i].out.primal, 1)) << at;
    EXPECT_EQ(a[i].out.sweeps, b[i].out.sweeps) << at;
    EXPECT_EQ(a[i].out.inner, b[i].out.inner) << at;
    EXPECT_EQ(a[i].out.gaps, b[i].out.gaps) << at;
    EXPECT_EQ(a[i].out.converged, b[i].out.converged) << at;
    EXPECT_EQ(a[i].out.restarts, b[i].out.restarts) << at;
    EXPECT_EQ(a[i].out.diverged, b[i].out.diverged) << at;
  }
}

TEST(PrecisionFit, FastFormsMatchTheLiteralFitBitForBit) {
  struct Case {
    const char *label;
    int q, n;
    std::vector<double> rho;  // a path, off the diagonal
    double diag;              // the diagonal's penalty
    double tol;
    long long max_sweeps;
  };
  const Case cases[] = {
      {"one variable", 1, 5, {0.1}, 0.0, 1e-9, 100},
      {"two", 2, 6, {0.05, 0.0}, 0.0, 1e-12, 100},
      {"path down", 30, 90, {0.4, 0.15, 0.05, 0.01}, 0.0, 1e-9, 1000},
      {"path up", 30, 90, {0.01, 0.1, 0.3}, 0.0, 1e-7, 1000},
      {"diagonal penalised", 37, 120, {0.2, 0.05}, 0.05, 1e-10, 1000},
      {"singular, capped", 40, 12, {0.3, 0.02}, 0.0, 1e-9, 25},
      {"singular, steps of 10 and 4", 24, 10, {0.8, 0.08, 0.02}, 0.0, 1e-10,
       1000},
      {"a tol out of reach", 12, 50, {0.05}, 0.0, 1e-30, 40},
      {"lanes past the vector width", 71, 200, {0.1, 0.03}, 0.0, 1e-9, 1000},
  };
  for (const Case &c : cases) {
    const Vec S = covariance(c.q, c.n, 3 + c.q);
    std::vector<Vec> rhos;
    for (double r : c.rho) rhos.push_back(penalty(c.q, r, c.diag));
    kelvora::PrecisionSettings s;
    s.tol = c.tol;
    s.max_sweeps = c.max_sweeps;
    const auto literal = run(c.q, S, rhos, s, 0);
    expect_same(run(c.q, S, rhos, s, 1), literal, std::string(c.label) + ", plain");
    expect_same(run(c.q, S, rhos, s, 2), literal, std::string(c.label) + ", wide");
    // A warm start from an earlier fit's W and Omega.
    const auto warm_lit = run(c.q, S, rhos, s, 0, &literal.back().W,
                              &literal.back().Omega);
    expect_same(run(c.q, S, rhos, s, 2, &literal.back().W,
                    &literal.back().Omega),
                warm_lit, std::string(c.label) + ", warm");
  }
  // Infinite and zero penalties off the diagonal.
  const int q = 20;
  const Vec S = covariance(q, 60, 99);
  Vec rho = penalty(q, 0.1, 0.0);
  rho[1] = rho[q] = HUGE_VAL;
  rho[2 * q + 5] = rho[5 * q + 2] = 0.0;
  kelvora::PrecisionSettings s;
  const auto literal = run(q, S, {rho}, s, 0);
  expect_same(run(q, S, {rho}, s, 2), literal, "infinite and zero penalties");
  EXPECT_EQ(literal[0].Omega[1], 0.0);
  EXPECT_TRUE(literal[0].out.converged);
}

TEST(PrecisionFit, ADivergingStartRestartsOnceAndIsReported) {
  // W inside the box of rho = 2.5 about S = I, but indefinite, with the
  // first column's coefficients along its negative curvature; a NaN start;
  // and an indefinite S whose safe start is indefinite too.
  const Vec I = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const Vec bent = {1, 0, 0, 0, 1, 2, 0, 2, 1};
  const Vec pull = {1, -100, 100, -100, 1, 0, 100, 0, 1};
  const Vec lost(9, NAN);
  const Vec indefinite = {1, 0.9, 0.9, 0.9, 1, -0.9, 0.9, -0.9, 1};
  kelvora::PrecisionSettings s;
  struct Case {
    const char *label;
    const Vec *S, *W0, *O0;
    double rho;
    int restarts;
    bool converged;
  };
  const Case cases[] = {
      {"indefinite start", &I, &bent, &pull, 2.5, 1, true},
      {"NaN start", &I, &lost, &I, 0.1, 1, true},
      {"indefinite S", &indefinite, nullptr, nullptr, 0.1, 1, false},
  };
  for (const Case &c : cases) {
    const std::vector<Vec> rho = {penalty(3, c.rho, 0.0)};
    const auto lit = run(3, *c.S, rho, s, 0, c.W0, c.O0);
    const auto fast = run(3, *c.S, rho, s, 2, c.W0, c.O0);
    expect_same(fast, lit, c.label);
    EXPECT_EQ(fast[0].out.restarts, c.restarts) << c.label;
    EXPECT_EQ(fast[0].out.converged, c.converged) << c.label;
    EXPECT_EQ(fast[0].out.diverged, !c.converged) << c.label;
  }
}

TEST(PrecisionFit, TheSafeStartIsDefiniteExactlyWhereAFitCanBe) {
  struct Case {
    const char *label;
    int q, n;
    double rho, diag;
    bool definite;
  };
  const Case cases[] = {
      {"full rank, rho 0", 8, 40, 0.0, 0.0, true},
      {"singular, rho 0", 8, 5, 0.0, 0.0, false},
      {"singular, rho 0.01", 8, 5, 0.01, 0.0, true},
      {"singular, diagonal penalised", 8, 5, 0.0, 0.01, true},
  };
  kelvora::Precision p;
  ASSERT_TRUE(kelvora::precision_make(&p, 8));
  for (const Case &c : cases) {
    const Vec S = covariance(c.q, c.n, 21);
    const Vec rho = penalty(c.q, c.rho, c.diag);
    kelvora::Pacer pace;
    EXPECT_EQ(kelvora::precision_safe_start_definite(&p, S.data(), rho.data(),
                                                     &pace),
              c.definite)
        << c.label;
  }
  kelvora::precision_release(&p);
  // An indefinite S: not at a small penalty, and diagonal past its
  // off-diagonal entries.
  const Vec indefinite = {1, 0.9, 0.9, 0.9, 1, -0.9, 0.9, -0.9, 1};
  ASSERT_TRUE(kelvora::precision_make(&p, 3));
  for (double r : {0.1, 0.95}) {
    const Vec rho = penalty(3, r, 0.0);
    kelvora::Pacer pace;
    EXPECT_EQ(kelvora::precision_safe_start_definite(&p, indefinite.data(),
                                                     rho.data(), &pace),
              r > 0.9)
        << r;
  }
  kelvora::precision_release(&p);
}

TEST(PrecisionFit, TheGapCertifiesTheFitAndStopsIt) {
  const int q = 25;
  const Vec S = covariance(q, 100, 5);
  const Vec rho = penalty(q, 0.08, 0.0);
  for (double tol : {1e-5, 1e-9, 1e-12}) {
    kelvora::PrecisionSettings s;
    s.tol = tol;
    const auto fit = run(q, S, {rho}, s, 2);
    const kelvora::PrecisionOutcome &o = fit[0].out;
    EXPECT_TRUE(o.converged) << tol;
    EXPECT_LE(o.gap, tol * q) << tol;
    EXPECT_GT(o.gap, -1e-12) << tol;
    // Omega is symmetric bit for bit, and the dual point of the gap is W
    // clipped into the box, so W's own entries sit near it.
    for (int j = 0; j < q; ++j)
      for (int k = 0; k < q; ++k) {
        const std::size_t jk = static_cast<std::size_t>(k) * q + j,
                          kj = static_cast<std::size_t>(j) * q + k;
        EXPECT_EQ(fit[0].Omega[jk], fit[0].Omega[kj]);
        if (j != k) {
          EXPECT_LE(std::fabs(fit[0].W[jk] - S[jk]), 0.08 + 1e-3);
        }
      }
  }
  // One sweep, and no more, when the bound says so.
  kelvora::PrecisionSettings s;
  s.max_sweeps = 1;
  const auto capped = run(q, S, {rho}, s, 2);
  EXPECT_EQ(capped[0].out.sweeps, 1);
  EXPECT_FALSE(capped[0].out.converged);
  EXPECT_EQ(capped[0].out.gaps, 1);
}

// ---- a network's smallest eigenvalue ---------------------------------------

// The eigenvalues of a small symmetric matrix by cyclic Jacobi rotations.
double jacobi_smallest(Vec A, int n) {
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    for (int p = 0; p < n; ++p)
      for (int r = p + 1; r < n; ++r) off += A[p * n + r] * A[p * n + r];
    if (off < 1e-30) break;
    for (int p = 0; p < n; ++p)
      for (int r = p + 1; r < n; ++r) {
        const double apr = A[p * n + r];
        if (apr == 0.0) continue;
        const double theta = (A[r * n + r] - A[p * n + p]) / (2 * apr);
        const double t = (theta >= 0 ? 1.0 : -1.0) /
                         (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (int k = 0; k < n; ++k) {
          const double akp = A[k * n + p], akr = A[k * n + r];
          A[k * n + p] = c * akp - s * akr;
          A[k * n + r] = s * akp + c * akr;
        }
        for (int k = 0; k < n; ++k) {
          const double apk = A[p * n + k], ark = A[r * n + k];
          A[p * n + k] = c * apk - s * ark;
          A[r * n + k] = s * apk + c * ark;
        }
      }
  }
  double m = A[0];
  for (int k = 1; k < n; ++k) m = std::fmin(m, A[k * n + k]);
  return m;
}

// A network as sf_network() gives it, with random signed weights: the edge
// list (the first column's m entries, then the second's), its weights and
// the dense matrix of them.
struct TestNetwork {
  std::vector<int> edges;
  Vec w, dense;
  int m = 0;
};

TestNetwork make_network(int n_init, int n, std::mt19937_64 &gen) {
  std::vector<int> a, b;
  if (n_init == 1) {
    a.push_back(1);
    b.push_back(1);
  } else {
    for (int i = 1; i < n_init; ++i) {
      a.push_back(i + 1);
      b.push_back(i);
    }
    if (n_init > 2) {
      a.push_back(n_init);
      b.push_back(1);
    }
  }
  for (int j = n_init + 1; j <= n; ++j) {
    a.push_back(j);
    b.push_back(1 + static_cast<int>(gen() % (j - 1)));
  }
  TestNetwork g;
  g.m = static_cast<int>(a.size());
  g.edges = a;
  g.edges.insert(g.edges.end(), b.begin(), b.end());
  g.w.assign(g.m, 0.0);
  g.dense.assign(static_cast<std::size_t>(n) * n, 0.0);
  for (int r = 0; r < g.m; ++r) {
    g.w[r] = (gen() % 2 ? 0.3 : -0.3) * (1.0 + (gen() % 5) / 10.0);
    if (a[r] == b[r]) continue;
    g.dense[(a[r] - 1) * n + b[r] - 1] = g.w[r];
    g.dense[(b[r] - 1) * n + a[r] - 1] = g.w[r];
  }
  return g;
}

TEST(PrecisionSpectrum, SmallestEigenvalueOfATreeOnARing) {
  std::mt19937_64 gen(17);
  for (int n_init : {1, 2, 3, 4, 9}) {
    for (int n : {n_init, n_init + 1, 12, 40}) {
      if (n < n_init) continue;
      const TestNetwork g = make_network(n_init, n, gen);
      const int m = g.m;
      std::vector<int> edges = g.edges;
      Vec w = g.w, dense = g.dense;
      Vec u(n), f(n), pw(n);
      std::vector<int> parent(n);
      const double got = kelvora::sf_smallest_eigenvalue(
          n, n_init, edges.data(), m, w.data(), u.data(), f.data(),
          parent.data(), pw.data());
      const std::string at =
          "n_init " + std::to_string(n_init) + ", n " + std::to_string(n);
      EXPECT_NEAR(got, jacobi_smallest(dense, n), 1e-13) << at;
      // A - sigma I is positive definite just below the result, and not
      // just above it.
      for (double step : {-1e-14, 1e-12}) {
        Vec shifted = dense, L(dense.size());
        for (int k = 0; k < n; ++k) shifted[k * n + k] -= got + step;
        EXPECT_EQ(kelvora::cholesky_literal(shifted.data(), n, L.data()),
                  step < 0) << at << ", step " << step;
      }
    }
  }
}

// The factor in the network's order and the inverse from it, against the
// literal forms: the dense L D L' of Omega = A + d I eliminating node n - 1
// first, updating the lower triangle (row >= column) by t = l_i * A_k,e
// with l_i = A_i,e / u_e, and the recurrence for Z over every term, zeros
// included, the later-eliminated neighbours from the highest down.
TEST(PrecisionSpectrum, NetworkFactorAndInverseMatchTheLiteralForms) {
  std::mt19937_64 gen(29);
  kelvora::Pacer pace;
  for (int n_init : {1, 2, 3, 5}) {
    for (int n : {n_init, n_init + 1, 17, 33}) {
      if (n < n_init) continue;
      const TestNetwork g = make_network(n_init, n, gen);
      const std::size_t N = static_cast<std::size_t>(n);
      const double diagonal = 1.6;
      // Literal: A[i + k N] for i >= k holds the lower triangle.
      Vec A = g.dense, L(N * N, 0.0), u(N);
      for (std::size_t k = 0; k < N; ++k) A[k + k * N] = diagonal;
      for (int e = n - 1; e >= 0; --e) {
        u[e] = A[e + e * N];
        for (int i = 0; i < e; ++i) L[i + e * N] = A[e + i * N] / u[e];
        for (int k = 0; k < e; ++k)
          for (int i = k; i < e; ++i) {
            const double t = L[i + e * N] * A[e + k * N];
            A[i + k * N] = A[i + k * N] - t;
          }
      }
      Vec Z(N * N);
      for (int j = 0; j < n; ++j) {
        for (int k = 0; k <= j; ++k) {
          double s = 0.0;
          for (int r = j - 1; r >= 0; --r) {
            const double z = r <= k ? Z[r + k * N] : Z[k + r * N];
            const double t = L[r + j * N] * z;
            s = s + t;
          }
          Z[k + j * N] = k < j ? -s : 1.0 / u[j] - s;
        }
      }
      for (int j = 0; j < n; ++j)
        for (int k = 0; k < j; ++k) Z[j + k * N] = Z[k + j * N];

      std::vector<int> parent(N);
      Vec pw(N), fu(N), l(N), gm(N), f(N), z(N), z0(N), fZ(N * N);
      double closing = 0.0;
      kelvora::read_network(n, n_init, g.edges.data(), g.m, g.w.data(),
                            parent.data(), pw.data(), &closing, nullptr);
      ASSERT_TRUE(kelvora::sf_factor(n, n_init, parent.data(), pw.data(),
                                     closing, diagonal, fu.data(), l.data(),
                                     gm.data(), f.data(), &pace));
      kelvora::sf_inverse(n, n_init, parent.data(), fu.data(), l.data(),
                          gm.data(), fZ.data(), &pace);
      kelvora::sf_inverse_diagonal(n, n_init, parent.data(), fu.data(),
                                   l.data(), gm.data(), z.data(), z0.data(),
                                   &pace);
      const std::string at =
          "n_init " + std::to_string(n_init) + ", n " + std::to_string(n);
      EXPECT_TRUE(same_bits(fu, u)) << at;
      EXPECT_TRUE(same_bits(fZ, Z)) << at;
      Vec diag(N);
      for (std::size_t j = 0; j < N; ++j) diag[j] = Z[j + j * N];
      EXPECT_TRUE(same_bits(z, diag)) << at;
      // And it is the inverse.
      for (std::size_t j = 0; j < N; ++j)
        for (std::size_t k = 0; k < N; ++k) {
          double s = 0.0;
          for (std::size_t r = 0; r < N; ++r) {
            const double o = r == j ? diagonal : g.dense[j * N + r];
            s = s + o * Z[r + k * N];
          }
          EXPECT_NEAR(s, j == k ? 1.0 : 0.0, 1e-13) << at;
        }
      // A diagonal too small fails the factor.
      EXPECT_EQ(kelvora::sf_factor(n, n_init, parent.data(), pw.data(),
                                   closing, -1.0, fu.data(), l.data(),
                                   gm.data(), f.data(), &pace),
                false) << at;
    }
  }
}

// ---- storage and polls -----------------------------------------------------

TEST(PrecisionStorage, AllOrNothingAndRefusedWhenTooLarge) {
  kelvora::Precision p;
  fail_malloc::arm(1);
  EXPECT_FALSE(kelvora::precision_make(&p, 10));
  EXPECT_EQ(fail_malloc::live(), 0);
  fail_malloc::arm(-1);
  EXPECT_FALSE(kelvora::precision_make(&p, 0));
  EXPECT_FALSE(kelvora::precision_make(&p, 2147483647));
  EXPECT_EQ(fail_malloc::calls(), 0);
  ASSERT_TRUE(kelvora::precision_make(&p, 10));
  EXPECT_EQ(fail_malloc::calls(), 1);
  kelvora::precision_release(&p);
  kelvora::precision_release(&p);  // twice is harmless
  EXPECT_EQ(fail_malloc::live(), 0);
  fail_malloc::disarm();
}

std::jmp_buf g_escape;
long long g_polls = 0;
long long g_stop_after = -1;
void count_poll(void *) {
  ++g_polls;
  if (g_polls == g_stop_after) std::longjmp(g_escape, 1);
}

TEST(PrecisionStorage, PollInProportionToTheWorkAndSurviveAJumpOut) {
  const int q = 60;
  const Vec S = covariance(q, 200, 8);
  const Vec rho = penalty(q, 0.02, 0.0);
  kelvora::Poll poll;
  poll.fn = count_poll;
  poll.every = 1 << 12;
  // The work of a fit is at least its factors: two of q^3 / 6 per gap.
  kelvora::Precision p;
  ASSERT_TRUE(kelvora::precision_make(&p, q));
  kelvora::precision_start_cold(&p, S.data());
  g_polls = 0;
  kelvora::PrecisionSettings s;
  const kelvora::PrecisionOutcome o =
      kelvora::precision_fit(&p, S.data(), rho.data(), s, poll);
  const double factors = o.gaps * 2.0 * q * q * q / 6.0;
  const double sweeps = o.sweeps * 2.0 * q * q;
  EXPECT_GE(g_polls, static_cast<long long>((factors + sweeps) / poll.every / 2));
  EXPECT_LE(g_polls, static_cast<long long>(
                         (factors + sweeps + 3.0 * o.inner * q * q) /
                         poll.every) + 1);
  kelvora::precision_release(&p);

  // A jump out leaves everything to precision_release().
  fail_malloc::arm(-1);
  ASSERT_TRUE(kelvora::precision_make(&p, q));
  kelvora::precision_start_cold(&p, S.data());
  g_polls = 0;
  g_stop_after = 3;
  if (setjmp(g_escape) == 0) {
    kelvora::precision_fit(&p, S.data(), rho.data(), s, poll);
    ADD_FAILURE() << "the poll did not stop the fit";
  }
  kelvora::precision_release(&p);
  EXPECT_EQ(fail_malloc::live(), 0);
  fail_malloc::disarm();
  g_stop_after = -1;
}

}  // namespace
