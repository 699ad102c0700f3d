/*
 * Checks the geometric queries against small hand-computed cases with GoogleTest, each test
 * working on its own locals. Many cases come in pairs that differ in one input, one on each side
 * of the limit between hit and miss. EXPECT_NEAR is used where divisions or float roots may round.
 * In the cursor test the order of calls matters, as each Advance starts from the cell the last one
 * left.
 */
#include "utilities/geometric_queries.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(GeometricQueries, PlaneIntersectionsAndContainment) {
  float x = 0, y = 0, s = 0, t = 0;
  EXPECT_EQ(SegmentIntersection2D({0, 0}, {2, 2}, {0, 2}, {2, 0}, x, y, s, t), 1);
  EXPECT_EQ(x, 1.0f);
  EXPECT_EQ(s, 0.5f);
  EXPECT_EQ(SegmentIntersection2D({0, 0}, {1, 0}, {0, 1}, {1, 1}, x, y, s, t), 0) << "parallel";
  // Here t = 0.6 is in range and only s = 3 rejects the pair; LineIntersection2D gets the same
  // points below and accepts them.
  EXPECT_EQ(SegmentIntersection2D({0, 0}, {1, 1}, {3, 0}, {3, 5}, x, y, s, t), 0) << "lines cross beyond the ends";
  Real ls = 0, lt = 0, lx = 0, ly = 0;
  EXPECT_EQ(LineIntersection2D({0, 0}, {1, 1}, {3, 0}, {3, 5}, ls, lt, lx, ly), 1);
  EXPECT_EQ(lx, 3.0);
  EXPECT_EQ(LineIntersection2D({0, 0}, {1, 0}, {0, 1}, {1, 1}, ls, lt, lx, ly), 0);

  const struct {
    Point2D p;
    // The second point lies on the bottom edge of both shapes and pins down the strict
    // comparisons.
    LONG inTriangle, inQuad;
  } points[] = {{{0.25, 0.25}, 1, 1}, {{0.5, 0}, 0, 0}, {{2, 2}, 0, 0}};
  for (const auto& c : points) {
    EXPECT_EQ(PointInTriangle2D(c.p, {0, 0}, {1, 0}, {0, 1}), c.inTriangle) << c.p.x;
    EXPECT_EQ(PointInTriangle2D(c.p, {0, 0}, {0, 1}, {1, 0}), c.inTriangle) << "either winding";
    EXPECT_EQ(PointInQuad2D(c.p, {0, 0}, {1, 0}, {1, 1}, {0, 1}), c.inQuad) << c.p.x;
  }
  EXPECT_EQ(PointInTriangle2D({0, 0}, {0, 0}, {1, 1}, {2, 2}), 0) << "degenerate";
  Vector line;
  // The coefficients before scaling are (2, 0, 0), the line x = 0.
  LineThroughPoints2D({0, 0}, {0, 2}, line);
  EXPECT_EQ(line, Vector(1, 0, 0));
  LineThroughPoints2D({1, 1}, {1, 1}, line);
  EXPECT_EQ(line, Vector());
}

TEST(GeometricQueries, ClosestPoints) {
  Vector pa, pb;
  Real mua = 0, mub = 0;
  // The second line runs along z, and its point nearest the first is one unit before p3, so mub is
  // -1. This shows that the parameters are not clamped.
  ASSERT_EQ(ClosestPointsOfLines({0, 0, 0}, {1, 0, 0}, {0, 1, 1}, {0, 1, 2}, pa, pb, mua, mub), 1);
  EXPECT_EQ(pa, Vector(0, 0, 0));
  EXPECT_EQ(pb, Vector(0, 1, 0));
  EXPECT_EQ(ClosestPointsOfLines({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, pa, pb, mua, mub), 0) << "parallel";

  Vector q;
  EXPECT_EQ(ClosestPointOnSegment({0, 0, 0}, {2, 0, 0}, {1, 1, 0}, q), 1);
  EXPECT_EQ(q, Vector(1, 0, 0));
  EXPECT_EQ(ClosestPointOnSegment({0, 0, 0}, {2, 0, 0}, {5, 1, 0}, q), 0);
  EXPECT_EQ(q, Vector(2, 0, 0));
  EXPECT_EQ(ClosestPointOnSegment({3, 3, 3}, {3, 3, 3}, {5, 1, 0}, q), 0) << "zero length";
  EXPECT_EQ(q, Vector(3, 3, 3));
  Point2D q2;
  // Reaches the zero-length branch of the 3D function, which hands back a.
  EXPECT_EQ(ClosestPointOnSegment2D({1, 1}, {1, 1}, {0, 0}, q2), 0);
  EXPECT_EQ(q2.x, 1.0);
}

TEST(GeometricQueries, BoxesTrianglesAndSpheres) {
  EXPECT_EQ(BoxesOverlap({0, 0, 0}, {1, 1, 1}, {1, 0, 0}, {2, 1, 1}), 1) << "touching";
  EXPECT_EQ(BoxesOverlap({0, 0, 0}, {1, 1, 1}, {1.01, 0, 0}, {2, 1, 1}), 0);
  // Seen from a, the box lies on the side away from b, at 1 to 2 along a - b.
  EXPECT_EQ(LineHitsBox({-1, 0.5, 0.5}, {-2, 0.5, 0.5}, {0, 0, 0}, {1, 1, 1}), 1) << "the line, not the segment";
  // y = 3 is outside the box and the line never moves in y, so both y bounds become minus infinity
  // and the ranges cannot meet.
  EXPECT_EQ(LineHitsBox({-1, 3, 0.5}, {-2, 3, 0.5}, {0, 0, 0}, {1, 1, 1}), 0);

  Vector hit;
  Real t = 0;
  // The normal is (0, 0, 1), so dn = -2 and tt = -1 / -2 = 0.5.
  EXPECT_EQ(SegmentHitsTriangle({0.2, 0.2, 1}, {0, 0, -2}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, &hit, &t), 1);
  EXPECT_EQ(t, 0.5);
  EXPECT_EQ(SegmentHitsTriangle({0.2, 0.2, 1}, {0, 0, -0.5}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, nullptr, nullptr), 0)
      << "stops short";
  // The plane is reached at t = 2, which TRUE admits and the FALSE call below rejects.
  EXPECT_EQ(RayHitsTriangle({0.2, 0.2, 1}, {0, 0, -0.5}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, hit, TRUE), 1);
  EXPECT_NEAR(hit.z, 0.0, 1e-12);
  EXPECT_EQ(RayHitsTriangle({0.2, 0.2, 1}, {0, 0, -0.5}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, hit, FALSE), 0);

  Vector h1, h2;
  const float r = 1.0f;
  EXPECT_EQ(LineSphereHits({-5, 1, 0}, {5, 1, 0}, {0, 0, 0}, r, h1, h2), 1) << "tangent";
  EXPECT_EQ(h1, Vector(0, 1, 0));
  // The plus root gives x = 4, so this case needs the swap that puts the minus root into h1.
  EXPECT_EQ(LineSphereHits({-5, 0, 0}, {5, 0, 0}, {3, 0, 0}, r, h1, h2), 2);
  EXPECT_NEAR(h1.x, 2.0, 1e-5) << "nearer the origin first (float roots)";
  EXPECT_NEAR(h2.x, 4.0, 1e-5);
  EXPECT_EQ(LineSphereHits({-5, 3, 0}, {5, 3, 0}, {0, 0, 0}, r, h1, h2), 0);

  // No corner is inside the box; the bottom edge passes through its centre, so testing corners
  // alone would miss the overlap.
  EXPECT_EQ(TriangleBoxOverlap({0, 0, 0}, {1, 1, 1}, {-2, 0, 0}, {2, 0, 0}, {0, 2, 0}), 1);
  EXPECT_EQ(TriangleBoxOverlap({0, 0, 0}, {1, 1, 1}, {3, 3, 0}, {5, 3, 0}, {3, 5, 0}), 0) << "beside";
  // The triangle lies on x + y + z = 3.5 while the box corner (1,1,1) reaches only 3, so the plane
  // step alone separates them. At 2.9 below, the plane cuts in.
  EXPECT_EQ(TriangleBoxOverlap({0, 0, 0}, {1, 1, 1}, {3.5, 0, 0}, {0, 3.5, 0}, {0, 0, 3.5}), 0)
      << "beyond the corner, though its bounds overlap the box";
  EXPECT_EQ(TriangleBoxOverlap({0, 0, 0}, {1, 1, 1}, {2.9, 0, 0}, {0, 2.9, 0}, {0, 0, 2.9}), 1) << "cuts the corner";
  EXPECT_EQ(PlaneBoxOverlap({0, 0, 1}, -1.0, {1, 1, 1}), 1) << "touching face";
  EXPECT_EQ(PlaneBoxOverlap({0, 0, 1}, -1.5, {1, 1, 1}), 0);
}

TEST(GeometricQueries, WeightsInTheXZPlane) {
  EXPECT_EQ(IsOpposite({1, 0, 0}, {-1, 0, 0}), 1);
  EXPECT_EQ(IsOpposite({1, 0, 0}, {0, 1, 0}), 0);
  // A NaN product is not less than zero, so this passes only through the isnan check.
  EXPECT_EQ(IsOpposite({NAN, 0, 0}, {1, 0, 0}), 1);
  // The shared y of 5 would change a full 3D result, which shows that y is ignored.
  EXPECT_EQ(CrossXZ({1, 5, 0}, {0, 5, 1}), 1.0);
  EXPECT_EQ(DotXZ({1, 5, 2}, {3, 5, 4}), 11.0);
  EXPECT_NEAR(CotangentXZ({1, 0, 1}, {0, 0, 0}, {1, 0, 0}), 1.0, 1e-12) << "45 degrees";

  const Vector square[4] = {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}};
  Real w[4] = {};
  LONG count = 4;
  PolygonWeightsXZ({0.5, 0, 0.5}, square, count, w);
  for (Real wi : w) EXPECT_NEAR(wi, 0.25, 1e-6);
  count = 0;
  // The 7 is a marker: a count of 0 must return before any weight is written.
  Real untouched[1] = {7};
  PolygonWeightsXZ({0.5, 0, 0.5}, square, count, untouched);
  EXPECT_EQ(untouched[0], 7.0);

  Real wa = 0, wb = 0, wc = 0;
  EXPECT_EQ(BarycentricByArea({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.25, 0.25, 0}, wa, wb, wc), 1);
  EXPECT_NEAR(wa, 0.5, 1e-12);
  EXPECT_EQ(BarycentricByArea({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, 2, 0}, wa, wb, wc), 0);
}

TEST(GeometricQueries, TheGridCursorWalksRowsFromColumnOne) {
  GridCursor cursor;
  cursor.width = 3;
  cursor.height = 2;
  // The starting cell is missing because Advance moves before the first check, so a caller that
  // wants (0, 0) must sample before advancing.
  const std::pair<Real, Real> expected[] = {{1, 0}, {2, 0}, {1, 1}, {2, 1}};
  for (const auto& [x, y] : expected) {
    ASSERT_EQ(cursor.Advance(), 1);
    EXPECT_EQ(cursor.x, x);
    EXPECT_EQ(cursor.y, y);
  }
  EXPECT_EQ(cursor.Advance(), 0);
  EXPECT_EQ(cursor.x, 0.0);
  EXPECT_EQ(cursor.y, 0.0);
  GridCursorSample sample;
  cursor.x = 2;
  // The flipped axis goes back half a cell, 2 - 0.5, and the other goes forward, 0 + 0.5.
  cursor.SampleCentred(sample, TRUE, FALSE);
  EXPECT_EQ(sample.cellX, 1.5);
  EXPECT_EQ(sample.cellY, 0.5);
}

}  // namespace
