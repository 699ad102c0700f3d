/*
 * Checks the segment clip, the cell walk, the segment record and the trilinear sampler against
 * fixed expected values. The inputs are small whole or half numbers, and Record passes the cell
 * counts as the grid's size too, so the expected results can be followed by hand.
 */
#include "core/ray_segments.h"

#include <gtest/gtest.h>

#include <cmath>

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {
namespace {

const Vec3D<double> kAll{1, 1, 1};

GridTraversal Record(const VecInt3D& res) {
  GridTraversal t;
  t.placement.Setup(res, Vec3D<double>{double(res.x), double(res.y), double(res.z)}, 1.0f, Vec3D<double>{});
  t.resolution = res;
  return t;
}

TEST(ClipSegmentToBox, ASegmentInAPlaneOfConstantXIsClippedOnYAndZOnly) {
  const Vec3D<double> lo{0, 0, 0}, hi{4, 4, 4};
  // In the first case y runs from -2 to 6, so t goes from 2/8 to 6/8; x and z do not move and are
  // only tested against the box.
  struct Case {
    const char* what;
    Vec3D<double> a, b;
    bool hit;
    Vec3D<double> a1, b1;
  } cases[] = {
      {"inside x, crossing y", {2, -2, 1}, {2, 6, 1}, true, {2, 0, 1}, {2, 4, 1}},
      {"outside x", {5, -2, 1}, {5, 6, 1}, false, {}, {}},
      {"below x", {-1, 1, 1}, {-1, 3, 3}, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vec3D<double> a = c.a, b = c.b;
    EXPECT_EQ(ClipSegmentToBox(a, b, lo, hi, kAll), c.hit);
    if (!c.hit) continue;
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(a[k], c.a1[k], 1e-12);
      EXPECT_NEAR(b[k], c.b1[k], 1e-12);
    }
  }
  // A masked-out axis is never clipped.
  Vec3D<double> a{-5, 1, 1}, b{9, 1, 1};
  // With x masked out, both ends stay outside 0 to 4 in x and the call still succeeds, since y and
  // z lie inside.
  EXPECT_TRUE(ClipSegmentToBox(a, b, lo, hi, Vec3D<double>{0, 1, 1}));
  EXPECT_EQ(a.x, -5.0);
}

TEST(ClipSegmentToGrid, AClippedStartNeverFloorsToN) {
  GridTraversal t = Record(VecInt3D{8, 8, 8});
  t.worldStart = Vec3D<double>{20, 3.5, 3.5};
  t.worldEnd = Vec3D<double>{-20, 3.5, 3.5};
  ASSERT_TRUE(ClipSegmentToGrid(t, kAll, true));
  EXPECT_LT(t.cellStart.x, 8.0);
  EXPECT_EQ(t.cellIndex.x, 7);
  EXPECT_EQ(t.step.x, -1);
  EXPECT_GT(t.cellEnd.x, 0.0);
  // The 1e-7 inset at both ends makes the length 8 - 2e-7, which is within the tolerance.
  EXPECT_NEAR(t.cellLength, 8.0, 1e-6);
  // Idle axes: never stepped.
  EXPECT_EQ(t.tMax.y, kIdleAxisTMax);
  // The literal catches a change of kIdleAxisTMax, which a comparison with the constant itself
  // lets through.
  EXPECT_EQ(t.tMax.z, 1.0099999904632568);
  EXPECT_EQ(t.tDelta.y, 0.0);
  // A backward step heads for the cell's lower boundary, 7, about one cell away, so tMax.x is
  // close to 1/8.
  EXPECT_NEAR(t.tMax.x, (t.cellStart.x - 7.0) / t.cellLength, 1e-9);

  GridTraversal empty = Record(VecInt3D{8, 0, 8});
  empty.worldEnd = Vec3D<double>{1, 1, 1};
  EXPECT_FALSE(ClipSegmentToGrid(empty, kAll, true));
  GridTraversal miss = Record(VecInt3D{8, 8, 8});
  miss.worldStart = Vec3D<double>{-3, -3, 20};
  miss.worldEnd = Vec3D<double>{-1, -2, 30};
  EXPECT_FALSE(ClipSegmentToGrid(miss, kAll, false));
}

TEST(GridTraversal, NextCellStepsToTheNearestBoundaryXFirstOnTiesAndStopsPastTheEnd) {
  GridTraversal t;
  // From the middle of cell (0, 0, 0) to the middle of (2, 2, 0): x and y boundaries tie at t = 0.25.
  SetupGridTraversal(t, Vec3D<double>{0.5, 0.5, 0.5}, Vec3D<double>{2.5, 2.5, 0.5});
  // The idle z axis's boundary lies just past the end, before x's next one.
  const VecInt3D expected[] = {{1, 0, 0}, {1, 1, 0}, {2, 1, 0}, {2, 2, 0}, {2, 2, 1}};
  const double ts[] = {0.25, 0.25, 0.75, 0.75, kIdleAxisTMax};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const VecInt3D before = t.cellIndex;
    ASSERT_TRUE(t.NextCell());
    EXPECT_EQ(t.cellIndex, expected[i]);
    EXPECT_EQ(t.cellIndexCopy, before);
    EXPECT_DOUBLE_EQ(t.counters[0], ts[i]);
  }
  EXPECT_FALSE(t.NextCell());  // t is past the end
  EXPECT_EQ(t.cellIndex, expected[4]);
  t.counters[0] = -0.5;
  EXPECT_FALSE(t.NextCell());
}

TEST(MakeRaySegment, DirectionLengthRatiosAndFlatAxes) {
  RaySegment s;
  MakeRaySegment(s, Vec3D<double>{1, 1, 1}, Vec3D<double>{3, 1, 5});
  EXPECT_DOUBLE_EQ(s.length, std::sqrt(20.0));
  EXPECT_DOUBLE_EQ(s.direction.x, 2 / std::sqrt(20.0));
  EXPECT_EQ(s.axisFlat[1], 1);
  EXPECT_EQ(s.ratios[0], 0.0);  // dy/dx
  EXPECT_EQ(s.ratios[1], 2.0);  // dz/dx
  EXPECT_EQ(s.ratios[2], 0.0);  // y flat
  EXPECT_EQ(s.ratios[4], 0.5);  // dx/dz
  // Reusing s shows that the direction and length of the earlier call do not survive.
  MakeRaySegment(s, Vec3D<double>{1, 1, 1}, Vec3D<double>{1, 1, 1});
  EXPECT_EQ(s.direction, (Vec3D<double>{}));
  EXPECT_EQ(s.length, 0.0);
}

TEST(SampleVectorGridTrilinear, ClampsToTheFirstAndLastLayer) {
  Grid<Vec3D<double>> g(VecInt3D{4, 3, 2}, 60);
  // Each cell stores its own indices, so a sample inside the grid returns the coordinates asked
  // for.
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 4; ++i) g.At(i, j, k) = Vec3D<double>{double(i), double(j), double(k)};
  struct Case {
    Vec3D<double> at, expected;
  } cases[] = {
      {{1.5, 0.25, 0.5}, {1.5, 0.25, 0.5}},
      {{-3, -1, -0.5}, {0, 0, 0}},
      {{7, 2.5, 9}, {3, 2, 1}},
  };
  for (const Case& c : cases) {
    const Vec3D<double> v = SampleVectorGridTrilinear(g, c.at.x, c.at.y, c.at.z);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(v[a], c.expected[a], 1e-12);
  }
  Grid<Vec3D<double>> thin(VecInt3D{1, 2, 1}, 60);
  thin.At(0, 0, 0) = Vec3D<double>{5, 5, 5};
  thin.At(0, 1, 0) = Vec3D<double>{7, 7, 7};
  // x and z have one layer, so 3.0 and 2.0 both read it; y = 0.5 lies halfway between 5 and 7.
  const Vec3D<double> v = SampleVectorGridTrilinear(thin, 3.0, 0.5, 2.0);
  EXPECT_NEAR(v.x, 6.0, 1e-12);
}

}  // namespace
}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
