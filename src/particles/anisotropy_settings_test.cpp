/*
 * Runs the anisotropy pass over small made-up inputs and checks the matrices and scales it leaves.
 * A test builds a vector of points or velocities, gives its address to the settings, sets limits
 * and mode, calls Compute and reads the results at the input's own index. The settings do not own
 * the input, so the vector has to outlive them. The cases cover a flat neighbourhood, the
 * fallbacks to the identity, the velocity mode, passes that compute nothing and equality across
 * worker counts. The last test checks the 3x3 product by itself.
 */
#include "particles/anisotropy_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "particles/symmetric_eigen.h"

namespace {

using QUARN_GLOBAL::Vec3D;
using QUARN_GLOBAL::QUARN_TOLUM::AnisotropySettings;
using QUARN_GLOBAL::QUARN_TOLUM::Matrix3;
using QUARN_GLOBAL::QUARN_TOLUM::MultiplyMatrix3;

const Matrix3 kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// A flat sheet of points in the plane z = 0 on a 0.5 grid, plus a loner far away.
std::vector<Vec3D<double>> Sheet() {
  std::vector<Vec3D<double>> pts;
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 12; ++j) pts.push_back(Vec3D<double>(i * 0.5, j * 0.5, 0.0));
  // Added last, so grid point (i, j) keeps index 12 * i + j and the loner is number 144.
  pts.push_back(Vec3D<double>(100, 100, 100));
  return pts;
}

// Expands along the first row; entry (r, c) of the row-by-row matrix is m[3 * r + c].
double Det(const Matrix3& m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
}

TEST(ParticleAnisotropy, ASheetStretchesTheKernelAcrossItAndKeepsTheVolume) {
  const auto pts = Sheet();
  AnisotropySettings a(&pts);
  a.radius = 1.2;  // 21 neighbours inside the sheet, in a pattern as wide in x as in y
  // A radius of 1.2 is 2.4 grid steps, which admits squared offsets 0, 1, 2, 4 and 5: 1 + 4 + 4 +
  // 4 + 8 = 21 points. A lower cap would cut into the outer ring and could break the x/y symmetry
  // checked below.
  a.maximumNeighbours = 21;
  a.minimumNeighbours = 4;
  ASSERT_TRUE(a.Compute(2));
  ASSERT_EQ(a.matrices.size(), pts.size());
  // Index 78 is the point (3, 3), at least five steps from each edge, while the radius reaches
  // two.
  const Matrix3& m = a.matrices[6 * 12 + 6];  // well inside
  EXPECT_NEAR(Det(m), 1.0, 1e-9);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(m[3 * r + c], m[3 * c + r], 1e-12);
  // Across the sheet the inverse spread is largest: 1 / (spread / ratio) against 1 / spread.
  EXPECT_GT(m[8], m[0] * 2.0);
  EXPECT_NEAR(m[0], m[4], 1e-9);
  // All neighbours share z = 0, so x and z have no covariance and this entry vanishes.
  EXPECT_NEAR(m[2], 0.0, 1e-12);
  EXPECT_GT(a.scales[6 * 12 + 6], 1.0);
}

TEST(ParticleAnisotropy, TooFewNeighboursOrUnusableSettingsGiveTheIdentity) {
  struct Case {
    const char* what;
    std::vector<Vec3D<double>> pts;
    int maxN, minN;
    double radius;
  };
  // Thirty coincident points pass the minimum of 4, but their covariance is zero and gives no axis
  // to stretch along.
  const std::vector<Vec3D<double>> same(30, Vec3D<double>(1, 2, 3));
  const Case cases[] = {
      {"fewer than the minimum", Sheet(), 20, 19, 0.6},  // at most 5 within 0.6
      {"exactly the minimum", {{0, 0, 0}, {0.1, 0, 0}, {0, 0.1, 0}, {0, 0, 0.2}}, 10, 4, 1.0},
      {"equal limits", Sheet(), 10, 10, 1.2},
      {"minimum above maximum", Sheet(), 8, 12, 1.2},
      {"no spread at all", same, 20, 4, 1.0},
      {"no radius", Sheet(), 20, 4, 0.0},
  };
  for (const Case& c : cases) {
    AnisotropySettings a(&c.pts);
    a.maximumNeighbours = c.maxN;
    a.minimumNeighbours = c.minN;
    a.radius = c.radius;
    ASSERT_TRUE(a.Compute(3)) << c.what;
    for (std::size_t i = 0; i < c.pts.size(); ++i) {
      // Compared exactly, so a nearly round ellipsoid does not pass for the fallback. The sheet's
      // loner goes through the same check.
      EXPECT_EQ(a.matrices[i], kIdentity) << c.what << " " << i;
      EXPECT_EQ(a.scales[i], 1.0) << c.what;
    }
  }
}

TEST(ParticleAnisotropy, AVelocityStretchesAlongItself) {
  const std::vector<Vec3D<double>> v = {{2, 0, 0}, {0.001, 0, 0}, {0, 0, 0}, {0, 0.3, 0.4}, {1, 1, 1}};
  AnisotropySettings a(&v);
  a.mode = 1;
  a.maximumRatio = 8.0;  // stretch at most cbrt(8) - 1 = 1
  a.velocityScale = 2.0;
  ASSERT_TRUE(a.Compute(1));
  // |v| = 2: a = 1 + min(4, 1) = 2; first row dir / 4, scale 4.
  EXPECT_NEAR(a.matrices[0][0], 0.25, 1e-15);
  EXPECT_NEAR(a.scales[0], 4.0, 1e-14);
  EXPECT_EQ(a.matrices[1], kIdentity);  // at most 0.01 long
  EXPECT_EQ(a.matrices[2], kIdentity);
  // |v| = 0.5: a = 2; the rows are dir / a^2 and two perpendiculars times a.
  for (std::size_t i : {std::size_t(3), std::size_t(4)}) {
    const auto& m = a.matrices[i];
    const double len = std::sqrt(v[i].x * v[i].x + v[i].y * v[i].y + v[i].z * v[i].z);
    const double aa = 1.0 + std::min(len * 2.0, 1.0);
    const Vec3D<double> rows[3] = {{m[0], m[1], m[2]}, {m[3], m[4], m[5]}, {m[6], m[7], m[8]}};
    // Multiplying by a^2 undoes the shrink of the first row. With the other two rows a long, the
    // volume factor is a * a / a^2 = 1.
    EXPECT_NEAR(rows[0].x * aa * aa, v[i].x / len, 1e-12);
    for (int r = 1; r < 3; ++r) {
      EXPECT_NEAR(Dot(rows[r], rows[r]), aa * aa, 1e-12) << i;
      EXPECT_NEAR(Dot(rows[r], v[i]), 0.0, 1e-12) << i;
    }
    EXPECT_NEAR(Dot(rows[1], rows[2]), 0.0, 1e-12);
    EXPECT_DOUBLE_EQ(a.scales[i], aa * aa);
  }
  // A ratio below 1 or a negative factor makes no axis shorter than the sphere.
  a.maximumRatio = 0.0;
  a.velocityScale = -5.0;
  ASSERT_TRUE(a.Compute(1));
  // With the stretch held at 0, a is 1 and dir / a^2 is the direction (1, 0, 0) itself.
  EXPECT_EQ(a.matrices[0][0], 1.0);
  EXPECT_EQ(a.scales[0], 1.0);
}

TEST(ParticleAnisotropy, OtherModesAndMissingInputComputeNothing) {
  const auto pts = Sheet();
  AnisotropySettings a(&pts);
  a.mode = 2;
  // A marker value: an unknown mode has to report success without resizing or overwriting earlier
  // results.
  a.scales = {7.0};
  ASSERT_TRUE(a.Compute());
  EXPECT_EQ(a.scales, std::vector<double>{7.0});
  AnisotropySettings none(nullptr);
  ASSERT_TRUE(none.Compute());
  EXPECT_TRUE(none.matrices.empty());
}

TEST(ParticleAnisotropy, EveryWorkerCountGivesTheSameBits) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> u(0.0, 4.0);
  std::vector<Vec3D<double>> pts(3000);
  // Squeezing z makes a 4 x 4 x 1 slab with about 190 points per unit volume, so a ball of radius
  // 0.35 inside it holds roughly 34, well above the default minimum of 10. In mode 1 the same
  // vectors serve as velocities.
  for (auto& p : pts) p = Vec3D<double>(u(gen), u(gen), u(gen) * 0.25);
  for (int mode : {0, 1}) {
    std::vector<Matrix3> first;
    std::vector<double> firstScales;
    for (int workers : {1, 2, 3, 8}) {
      AnisotropySettings a(&pts);
      a.mode = mode;
      a.radius = 0.35;
      ASSERT_TRUE(a.Compute(workers));
      // The run with one worker comes first and becomes the reference for the others.
      if (first.empty()) {
        first = a.matrices;
        firstScales = a.scales;
        continue;
      }
      // Bytes are compared because == would let 0.0 and -0.0 pass as equal.
      ASSERT_EQ(0, std::memcmp(first.data(), a.matrices.data(), first.size() * sizeof(Matrix3))) << workers;
      ASSERT_EQ(firstScales, a.scales) << workers;
    }
    // Guards against an empty success: identities throughout would also agree between worker
    // counts.
    std::size_t stretched = 0;
    for (const auto& m : first) stretched += m != kIdentity;
    EXPECT_GT(stretched, pts.size() / 2) << mode;
  }
}

TEST(SymmetricEigen, MultiplyMatrix3IsTheRowByColumnProduct) {
  const Matrix3 a = {1, 2, 3, 4, 5, 6, 7, 8, 10};
  // As the right factor it moves columns: row (1, 2, 3) becomes (3, 1, 2). Swapped factors would
  // move rows instead and fail.
  const Matrix3 b = {0, 1, 0, 0, 0, 1, 1, 0, 0};  // a permutation: columns of a move
  Matrix3 out;
  MultiplyMatrix3(out, a, b);
  EXPECT_EQ(out, (Matrix3{3, 1, 2, 6, 4, 5, 10, 7, 8}));
  MultiplyMatrix3(out, a, kIdentity);
  EXPECT_EQ(out, a);
}

}  // namespace
