/*
 * Checks the symmetric 3x3 eigen decomposition by how well its results satisfy the defining
 * equations. Residuals turns a result into two error figures, one for the eigenvector equation and
 * one for orthonormality, and the tests bound these for random, tiny and nearly degenerate
 * matrices. Diagonal input is held to exact results, and non-finite input to a single console
 * line.
 */
#include "particles/symmetric_eigen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "host/console.h"

namespace {

using QUARN_GLOBAL::QUARN_TOLUM::ComputeAnisotropyMatrix;
using QUARN_GLOBAL::QUARN_TOLUM::Matrix3;
using QUARN_GLOBAL::QUARN_TOLUM::SlSymetricEigenDecomp;

// Largest |A V - V D| and largest |V^T V - I|.
void Residuals(const Matrix3& a, const std::array<double, 3>& d, const Matrix3& v, double& eig, double& orth) {
  eig = orth = 0.0;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      // av is element (r, c) of A V, and vtv is the dot product of columns r and c of V.
      double av = 0.0, vtv = 0.0;
      for (int k = 0; k < 3; ++k) {
        av += a[3 * r + k] * v[3 * k + c];
        vtv += v[3 * k + r] * v[3 * k + c];
      }
      eig = std::max(eig, std::fabs(av - v[3 * r + c] * d[c]));
      orth = std::max(orth, std::fabs(vtv - (r == c ? 1.0 : 0.0)));
    }
}

TEST(SymmetricEigen, DiagonalGivesItsDiagonalAndTheIdentity) {
  const Matrix3 cases[] = {
      {3, 0, 0, 0, -1, 0, 0, 0, 2},
      {0, 0, 0, 0, 0, 0, 0, 0, 0},
      {1e-3, 0, 0, 0, 5e4, 0, 0, 0, 7},
  };
  for (const Matrix3& a : cases) {
    std::array<double, 3> d;
    Matrix3 v;
    SlSymetricEigenDecomp(a, d, v);
    for (int j = 0; j < 3; ++j) {
      // Exact equality is fair: with zeros off the diagonal neither the reflection nor a rotation
      // runs, so the values are copied. The diagonal sits at 0, 4 and 8.
      EXPECT_EQ(d[j], a[4 * j]);
      for (int r = 0; r < 3; ++r) EXPECT_EQ(v[3 * r + j], r == j ? 1.0 : 0.0);
    }
  }
}

TEST(SymmetricEigen, IdentityPlusRankOneIsOrthonormalAndSolves) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  for (int trial = 0; trial < 200; ++trial) {
    const double x[3] = {u(rng), u(rng), u(rng)};
    Matrix3 a;
    // Any vector at right angles to x keeps the value 1, and x itself is scaled by 1 + |x|^2. For
    // x = (1, 1, 1) the values are 1, 1 and 4.
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) a[3 * r + c] = (r == c ? 1.0 : 0.0) + x[r] * x[c];
    std::array<double, 3> d;
    Matrix3 v;
    SlSymetricEigenDecomp(a, d, v);
    double eig, orth;
    Residuals(a, d, v, eig, orth);
    EXPECT_LT(eig, 1e-12);
    EXPECT_LT(orth, 1e-12);
    // Two values stay 1, the third is 1 + |x|^2.
    std::sort(d.begin(), d.end());
    EXPECT_NEAR(d[0], 1.0, 1e-12);
    EXPECT_NEAR(d[1], 1.0, 1e-12);
    EXPECT_NEAR(d[2], 1.0 + x[0] * x[0] + x[1] * x[1] + x[2] * x[2], 1e-12);
  }
}

TEST(SymmetricEigen, GeneralSymmetricMatricesAndTheFrameName) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int trial = 0; trial < 500; ++trial) {
    Matrix3 a;
    // Both halves get the same draw, so a is exactly symmetric, as the routine requires.
    for (int r = 0; r < 3; ++r)
      for (int c = r; c < 3; ++c) a[3 * r + c] = a[3 * c + r] = u(rng);
    if (trial % 5 == 0) a[6] = a[2] = 0.0;  // tridiagonal already: no reflection
    std::array<double, 3> d, d2;
    Matrix3 v, v2;
    SlSymetricEigenDecomp(a, d, v);
    ComputeAnisotropyMatrix(a, d2, v2);
    // The frame name forwards to the same routine, so the results must agree to the last bit.
    EXPECT_EQ(d, d2);
    EXPECT_EQ(v, v2);
    double eig, orth;
    Residuals(a, d, v, eig, orth);
    EXPECT_LT(eig, 1e-14) << trial;
    EXPECT_LT(orth, 1e-12) << trial;
  }
}

TEST(SymmetricEigen, SmallAndNearlyDegenerateMatricesStayAccurate) {
  // Covariances of particle neighbourhoods: entries near h^2, two values apart by a millionth of
  // them. The residual stays at round-off of the entries, whatever their scale.
  const Matrix3 cases[] = {
      {0.0041475979276098677, -0.00047102893383988277, 0.0016689784416221269, -0.00047102893383988277,
       0.004569405630365805, 0.0010803262610226919, 0.0016689784416221269, 0.0010803262610226919,
       0.0010479939480816029},
      {1e-12, 3e-13, 0, 3e-13, 2e-12, 1e-13, 0, 1e-13, 5e-13},
      {2, 1e-9, 1e-9, 1e-9, 2, 1e-9, 1e-9, 1e-9, 2},
      {0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Matrix3& a : cases) {
    double scale = 0.0;
    for (double x : a) scale = std::max(scale, std::fabs(x));
    std::array<double, 3> d;
    Matrix3 v;
    SlSymetricEigenDecomp(a, d, v);
    double eig, orth;
    Residuals(a, d, v, eig, orth);
    // Less-or-equal is needed for the zero matrix, whose scale makes the bound 0.
    EXPECT_LE(eig, 1e-15 * scale);
    EXPECT_LT(orth, 1e-14);
  }
}

TEST(SymmetricEigen, NonFiniteInputEndsAfterTheIterationLimitWithOneLine) {
  // Lines logged by earlier tests would otherwise be counted below.
  hostimpl::ClearLogs();
  // With NaN the test for a negligible off-diagonal entry stays false, so the sweeps run to the
  // limit. The routine then returns at once instead of trying the remaining values, hence one line
  // and not several.
  const Matrix3 a = {1, NAN, 0.5, NAN, 2, 0.25, 0.5, 0.25, 3};
  std::array<double, 3> d;
  Matrix3 v;
  SlSymetricEigenDecomp(a, d, v);
  const auto lines = hostimpl::ConsoleLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "SlSymetricEigenDecomp:: Too many iterations in eigenTqli.");
}

}  // namespace
