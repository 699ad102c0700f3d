#include "particles/small_matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;

Matrix3 Transposed(const Matrix3& m) { return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]}; }
Matrix3 Product(const Matrix3& a, const Matrix3& b) {
  Matrix3 out;
  MultiplyMatrix3(out, a, b);
  return out;
}
void ExpectNear(const Matrix3& got, const Matrix3& want, double tolerance, const char* what) {
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(got[std::size_t(i)], want[std::size_t(i)], tolerance) << what << " " << i;
}
void ExpectOrthonormal(const Matrix3& m, const char* what) {
  ExpectNear(Product(Transposed(m), m), {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-12, what);
}

const Matrix3 kCases[] = {
    {2, -1, 0.5, 4, 3, 1, -2, 0.25, 5},   // general
    {1, 2, 3, 2, 4, 6, 1, 0, 1},          // rank two
    {1, 2, 3, 2, 4, 6, 3, 6, 9},          // rank one
    {0, 0, 0, 0, 0, 0, 0, 0, 0},          // zero
    {0, 0, 3, 0, 2, 0, 1, 0, 0},          // permuted diagonal
    {1e6, 1e-6, 0, 0, 1e-6, 2, 3, 0, -7},  // wide scales
};

TEST(SmallMatrix, SingularValueDecompositionRebuildsTheMatrix) {
  for (const Matrix3& a : kCases) {
    Matrix3 u, v;
    std::array<double, 3> w;
    ASSERT_TRUE(SlSVDecomp(a, u, w, v)) << a[0] << " " << a[1];
    ExpectOrthonormal(u, "u");
    ExpectOrthonormal(v, "v");
    for (double s : w) EXPECT_GE(s, 0.0);
    const Matrix3 sigma = {w[0], 0, 0, 0, w[1], 0, 0, 0, w[2]};
    double scale = 0.0;
    for (double x : a) scale = std::max(scale, std::abs(x));
    ExpectNear(Product(Product(u, sigma), Transposed(v)), a, 1e-12 * std::max(scale, 1.0), "u w v^T");
  }
}

TEST(SmallMatrix, ClosedFormSymmetricEigenDecomposition) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> r(-3.0, 3.0);
  std::vector<Matrix3> cases = {
      {2, 0, 0, 0, -1, 0, 0, 0, 5},      // diagonal
      {2, 1, 1, 1, 2, 1, 1, 1, 2},       // identity plus rank one: 4, 1, 1
      {1, 0, 0, 0, 1, 0, 0, 0, 1},       // one triple value
      {3, 1, 0, 1, 3, 0, 0, 0, 3},       // 4, 3, 2 with a block
      {1, 1e-9, 0, 1e-9, 1, 0, 0, 0, 1},  // nearly triple
  };
  for (int i = 0; i < 4; ++i) {
    const double a = r(random), b = r(random), c = r(random), d = r(random), e = r(random), f = r(random);
    cases.push_back({a, b, c, b, d, e, c, e, f});
  }
  for (const Matrix3& a : cases) {
    std::array<double, 3> d;
    Matrix3 v;
    SlSymetricEigenDecompClosedForm(a, d, v);
    ExpectOrthonormal(v, "v");
    ExpectNear(Product(a, v), Product(v, {d[0], 0, 0, 0, d[1], 0, 0, 0, d[2]}), 1e-9, "a v = v d");
    // The same values as the iterative decomposition.
    std::array<double, 3> iterative;
    Matrix3 ignored;
    SlSymetricEigenDecomp(a, iterative, ignored);
    std::sort(iterative.begin(), iterative.end());
    std::array<double, 3> sorted = d;
    std::sort(sorted.begin(), sorted.end());
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(sorted[std::size_t(k)], iterative[std::size_t(k)], 1e-9);
  }
  std::array<double, 3> d;
  Matrix3 v;
  SlSymetricEigenDecompClosedForm({2, 1, 1, 1, 2, 1, 1, 1, 2}, d, v);
  EXPECT_NEAR(d[0], 4.0, 1e-12);
  EXPECT_NEAR(d[1], 1.0, 1e-12);
  EXPECT_NEAR(d[2], 1.0, 1e-12);
}

TEST(SmallMatrix, SymmetricTwoByTwo) {
  const Matrix2 cases[] = {{2, 0, 0, -1}, {2, 1, 1, 2}, {0, 3, 3, 0}, {1, -2, -2, 5}, {4, 0, 0, 4}};
  for (const Matrix2& a : cases) {
    std::array<double, 2> d;
    Matrix2 v;
    SlSymetricEigenDecomp2(a, d, v);
    for (int c = 0; c < 2; ++c) {
      const double x = v[std::size_t(c)], y = v[std::size_t(2 + c)];
      EXPECT_NEAR(x * x + y * y, 1.0, 1e-12);
      EXPECT_NEAR(a[0] * x + a[1] * y, d[std::size_t(c)] * x, 1e-12);
      EXPECT_NEAR(a[2] * x + a[3] * y, d[std::size_t(c)] * y, 1e-12);
    }
    EXPECT_NEAR(v[0] * v[1] + v[2] * v[3], 0.0, 1e-12);
  }
}

TEST(SmallMatrix, InversesProductsAndRowSwaps) {
  const Matrix3 a = {2, -1, 0.5, 4, 3, 1, -2, 0.25, 5};
  Matrix3 inverse;
  ASSERT_TRUE(InverseMatrix3(inverse, a));
  ExpectNear(Product(a, inverse), {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-14, "a a^-1");
  Matrix3 self = a;
  ASSERT_TRUE(InverseMatrix3(self, self));
  EXPECT_EQ(self, inverse);
  Matrix3 untouched = {9, 9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_FALSE(InverseMatrix3(untouched, {1, 2, 3, 2, 4, 6, 1, 0, 1}));
  EXPECT_EQ(untouched[0], 9.0);

  Matrix2 i2;
  ASSERT_TRUE(InverseMatrix2(i2, {4, 7, 2, 6}));
  EXPECT_NEAR(i2[0], 0.6, 1e-15);
  EXPECT_NEAR(i2[1], -0.7, 1e-15);
  EXPECT_NEAR(i2[2], -0.2, 1e-15);
  EXPECT_NEAR(i2[3], 0.4, 1e-15);
  EXPECT_FALSE(InverseMatrix2(i2, {1, 2, 2, 4}));

  Matrix3 p = a;
  MultiplyMatrix3InPlace(p, inverse);
  ExpectNear(p, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-14, "in place");
  Matrix2 q = {1, 2, 3, 4};
  MultiplyMatrix2InPlace(q, {0, 1, 1, 0});
  EXPECT_EQ(q, (Matrix2{2, 1, 4, 3}));

  Matrix3 s = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  SwapRows3(s, 0, 2);
  EXPECT_EQ(s, (Matrix3{7, 8, 9, 4, 5, 6, 1, 2, 3}));
  SwapRows3(s, 1, 3);  // out of range: nothing
  EXPECT_EQ(s, (Matrix3{7, 8, 9, 4, 5, 6, 1, 2, 3}));
}

}  // namespace
