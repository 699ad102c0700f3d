/*
 * Pins the kernel shapes to hand-worked values inside the support, beyond it and with no support
 * at all. A helper turns a wanted q into a distance and evaluates it both from two points and from
 * squares, so a test can compare the two entries where they agree and where only the two-point one
 * is cut.
 */
#include "core/kernels.h"

#include <gtest/gtest.h>

#include <cmath>

namespace QUARN_GLOBAL {
namespace {

using V = Vec3D<double>;
constexpr double kPi = 3.14159265358979323846;

// Value at q = r^2 / h^2 through both entries, h = 1 unless given.
struct Eval {
  double fromPoints;
  double fromSquares;
};
Eval At(std::int32_t type, double q, double h = 1.0, double c = 0.0) {
  KernelBase<double> k;
  k.type = type;
  k.coefficient = c;
  // Scaling by h keeps q as asked: q = 0.5 with h = 2 gives r^2 = 2 over h^2 = 4.
  const double r = std::sqrt(q) * h;
  return Eval{k.Evaluate(V{1, 2, 3}, V{1 + r, 2, 3}, h), k.EvaluateSquared(r * r, r, h * h, h * h * h)};
}

TEST(KernelBase, ShapesInsideTheSupport) {
  // Type 10 cubes 1 - q^2, so q = 0.5 gives 0.75^3 = 0.421875.
  struct Case {
    std::int32_t type;
    double q, h, want;
  } cases[] = {
      {6, 0.25, 1.0, 0.75},
      {1, 0.0, 1.0, 1.5666814710608448},
      {1, 0.5, 2.0, 315.0 / (64.0 * kPi * 8.0) * 0.125},
      {2, 0.0, 1.0, 315.0 / (64.0 * kPi)},
      {2, 0.5, 2.0, 315.0 / (64.0 * kPi * 512.0) * 8.0},  // (h^2 - r^2)^3 = 2^3
      {3, 0.5, 1.0, 45.0 / (13.0 * kPi) * 0.5},
      {4, 0.5, 1.0, 15.0 / kPi * 0.125},
      {5, 0.5, 1.0, 15.0 * 0.125 / kPi},
      {0, 0.0, 1.0, 1.0 / std::pow(2.0 * kPi, 1.5)},
      {7, 0.5, 1.0, 1.0},
      {8, 0.5, 1.0, 1.0 - 2.44444 * 0.5 + 1.88888 * 0.25 - 0.44444 * 0.125},
      {10, 0.5, 1.0, 0.421875},
      {11, 0.5, 1.0, 0.125},
      {12, 0.25, 1.0, 0.25},
  };
  for (const Case& c : cases) {
    const Eval e = At(c.type, c.q, c.h);
    EXPECT_NEAR(e.fromPoints, c.want, 1e-12) << c.type;
    EXPECT_NEAR(e.fromSquares, c.want, 1e-12) << c.type;
  }
  // Type 9 from points is exp(c - c q) = exp(2 - 1); from squares c drops out, leaving exp(1 -
  // 0.5).
  EXPECT_NEAR(At(9, 0.5, 1.0, 2.0).fromPoints, std::exp(1.0), 1e-12);
  EXPECT_NEAR(At(9, 0.5, 1.0, 2.0).fromSquares, std::exp(0.5), 1e-12);
  EXPECT_NEAR(At(7, 0.0, 1.0).fromPoints, 1.0 / 0.00001 - 1.0, 1e-6);  // the distance floor
}

TEST(KernelBase, OutsideTheSupport) {
  // Type 2 sits exactly on the support, while types 13 and -1 are tried inside it, so their 0
  // comes from being unknown.
  struct Case {
    std::int32_t type;
    double q;
    double fromPoints;
    bool squaresCut;  // EvaluateSquared is 0 there too
  } cases[] = {
      {0, 1.5, 0.0, false}, {1, 1.5, 0.0, true},  {2, 1.0, 0.0, true},  {3, 1.5, 0.0, true},
      {4, 1.5, 0.0, true},  {5, 1.5, 0.0, false}, {6, 1.5, 0.0, true},  {7, 1.5, 0.0, true},
      {8, 1.5, 0.0, false}, {9, 1.5, 0.0, false}, {10, 1.5, 0.0, true}, {11, 1.5, 0.0, true},
      {12, 1.5, -1.0, false}, {13, 0.1, 0.0, true}, {-1, 0.1, 0.0, true},
  };
  for (const Case& c : cases) {
    const Eval e = At(c.type, c.q);
    EXPECT_EQ(e.fromPoints, c.fromPoints) << c.type;
    if (c.squaresCut) EXPECT_EQ(e.fromSquares, 0.0) << c.type;
    else EXPECT_NE(e.fromSquares, 0.0) << c.type;
  }
  EXPECT_NEAR(At(8, 1.0).fromSquares, 0.0, 1e-12);
  // Without the cut the polynomial comes back up past q = 1 and turns negative after q = 2.25.
  EXPECT_GT(At(8, 1.2).fromSquares, 0.0);
  // At q = 3 the terms are 1 - 7.33332 + 16.99992 - 11.99988 = -1.33328.
  EXPECT_LT(At(8, 3.0).fromSquares, 0.0);
  // Type 12 reports -1 outside in both forms.
  EXPECT_EQ(At(12, 1.5).fromSquares, -1.0);
}

TEST(KernelBase, ZeroSupportGivesNothing) {
  KernelBase<double> k;
  // Stops at 11 because type 12 answers -1, not 0, without a support.
  for (std::int32_t t = 0; t <= 11; ++t) {
    k.type = t;
    EXPECT_EQ(k.Evaluate(V{}, V{}, 0.0), 0.0) << t;
    EXPECT_EQ(k.EvaluateSquared(0.0, 0.0, 0.0, 0.0), 0.0) << t;
  }
}

}  // namespace
}  // namespace QUARN_GLOBAL
