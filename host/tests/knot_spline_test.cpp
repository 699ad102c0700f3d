// The shader library's spline through an array of vectors.
#include "host/knot_spline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(KnotSpline, PassesThroughItsKnotsAndClampsTheParameter) {
  const Vector knots[] = {Vector(0, 0, 0), Vector(1, 2, 0), Vector(3, 2, 1), Vector(4, 0, 1)};
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR((KnotSpline(i / 3.0, knots, 4) - knots[i]).GetLength(), 0.0, 1e-12) << i;
  // Uniform Catmull-Rom between the inner knots: the middle of span 1 is (9(b + c) - a - d) / 16.
  const Vector mid = (knots[1] * 9.0 + knots[2] * 9.0 - knots[0] - knots[3]) / 16.0;
  EXPECT_NEAR((KnotSpline(0.5, knots, 4) - mid).GetLength(), 0.0, 1e-12);
  EXPECT_EQ(KnotSpline(-1.0, knots, 4), KnotSpline(0.0, knots, 4));
  EXPECT_EQ(KnotSpline(7.0, knots, 4), KnotSpline(1.0, knots, 4));
  // Two knots: mirrored ends make a straight line.
  EXPECT_NEAR((KnotSpline(0.25, knots, 2) - Vector(0.25, 0.5, 0)).GetLength(), 0.0, 1e-12);

  struct Degenerate {
    const Vector* knots;
    LONG count;
    Real t;
    Vector want;
  } const cases[] = {
      {knots, 1, 0.7, knots[0]},
      {knots, 0, 0.5, Vector()},
      {nullptr, 4, 0.5, Vector()},
      {knots, -3, 0.5, Vector()},
      {knots, 4, std::numeric_limits<Real>::quiet_NaN(), knots[0]},
  };
  for (const Degenerate& c : cases) EXPECT_EQ(KnotSpline(c.t, c.knots, c.count), c.want) << c.count;
}

}  // namespace
