/*
 * Checks the sweeps on one right triangle in the plane z = 0, with inputs whose contact time or
 * depth can be worked out by hand. The sweeps read t as the limit to beat, so it is seeded before
 * they are called.
 */
#include "utilities/swept_sphere.h"

#include <gtest/gtest.h>

namespace {

// The triangle (0,0,0), (4,0,0), (0,4,0) with normal +z.
const CollisionTriangle kTri({0, 0, 0}, {4, 0, 0}, {0, 4, 0}, {0, 0, 1});

TEST(SweptSphere, AFallingSphereTouchesTheFaceWithItsNormal) {
  Vector n;
  float t = 1.0f;
  ASSERT_TRUE(kTri.SweepSphere({1, 1, 3}, {0, 0, -4}, 1.0f, n, t));
  EXPECT_FLOAT_EQ(t, 0.5f);
  EXPECT_EQ(n, Vector(0, 0, 1));
}

// Height 0.9 and radius 1 leave an overlap of 0.1, reported as -0.1 whether the sphere presses in
// or slides parallel.
TEST(SweptSphere, AnEmbeddedSphereReportsItsDepth) {
  for (const Vector v : {Vector(0, 0, -1), Vector(0.5, 0, 0)}) {
    Vector n;
    float t = 1.0f;
    ASSERT_TRUE(kTri.SweepSphere({1, 1, 0.9}, v, 1.0f, n, t));
    EXPECT_EQ(t, -0.1f);
    EXPECT_EQ(n, Vector(0, 0, 1));
  }
}

TEST(SweptSphere, EdgesAndCornersAreTouchedBesideTheFace) {
  struct Case {
    const char* what;
    Vector p, v;
    Vector normal;
  };
  // The centres start in the plane but outside the triangle, so the edges decide. The first case
  // solves 16t^2 - 24t + 8 = 0, whose roots are 0.5 and 1.
  const Case cases[] = {
      // Passes below edge a-b at height 0, 0.5 beside it: touches it at the side.
      {"edge", {2, -3, 0}, {0, 4, 0}, {0, -1, 0}},
      // Comes from beyond corner a along the diagonal.
      {"corner", {-3, -3, 0}, {4, 4, 0}, {-0.70710678118654746, -0.70710678118654746, 0}},
  };
  for (const Case& c : cases) {
    Vector n;
    float t = 1.0f;
    ASSERT_TRUE(kTri.SweepSphere(c.p, c.v, 1.0f, n, t)) << c.what;
    EXPECT_GT(t, 0.0f) << c.what;
    EXPECT_NEAR(n.x, c.normal.x, 1e-6) << c.what;
    EXPECT_NEAR(n.y, c.normal.y, 1e-6) << c.what;
    EXPECT_NEAR(n.z, c.normal.z, 1e-6) << c.what;
  }
}

TEST(SweptSphere, AZeroLengthEdgeIsItsCorner) {
  Vector n1, n2;
  float t1 = 1.0f, t2 = 1.0f;
  const Vector p(-3, 0.5, 0), v(4, 0, 0), corner(0, 0, 0);
  const Bool edge = SweepSphereEdge(p, v, 1.0f, corner, corner, n1, t1);
  const Bool vertex = SweepSphereVertex(p, v, 1.0f, corner, n2, t2);
  EXPECT_EQ(edge, vertex);
  EXPECT_EQ(t1, t2);
  EXPECT_EQ(n1, n2);
  // The path comes no nearer to the corner than sqrt(34), so the quadratic has no real root.
  float far = 1.0f;
  EXPECT_FALSE(SweepSphereEdge({-3, 5, 0}, {0, 0, 1}, 1.0f, corner, corner, n1, far)) << "far away, moving past";
}

TEST(SweptSphere, ALaterContactLeavesTheBestTimeAlone) {
  // Recognisable values show that a rejected contact writes neither the normal nor the time.
  Vector n(9, 9, 9);
  float t = 0.5f;
  EXPECT_FALSE(kTri.SweepSphere({1, 1, 3.8}, {0, 0, -4}, 1.0f, n, t));  // contact at 0.7
  EXPECT_EQ(t, 0.5f);
  EXPECT_EQ(n, Vector(9, 9, 9));
}

TEST(SweptSphere, MovingAwayOrSlidingPastNeverTouches) {
  Vector n;
  float t = 1.0f;
  // The overlap is 0.5, but a positive speed along the normal rules the contact out.
  EXPECT_FALSE(kTri.SweepSphere({1, 1, 0.5}, {0, 0, 4}, 1.0f, n, t)) << "away, though embedded";
  t = 1.0f;
  EXPECT_FALSE(kTri.SweepSphere({1, 1, 1.5}, {1, 0, 0}, 1.0f, n, t)) << "parallel, 0.5 above";
  Vector c;
  float tp = 1.0f;
  // The approach speed of 1e-9 is below the 1e-7 that counts as moving towards the plane.
  EXPECT_FALSE(SweepSpherePlane({0, 0, 1.5}, {1, 0, -1e-9}, 1.0f, {0, 0, 0}, {0, 0, 1}, c, tp))
      << "nearly parallel, not reaching";
}

TEST(SweptSphere, ClosestPointRegions) {
  const struct {
    Vector p;
    LONG region;
    Vector q;
  } cases[] = {
      {{1, 1, 2}, 0, {1, 1, 0}},
      {{-1, -1, 0}, 4, {0, 0, 0}},
      {{2, -1, 0}, 2, {2, 0, 0}},
  };
  for (const auto& c : cases) {
    Vector q;
    EXPECT_EQ(kTri.ClosestPoint(c.p, q), c.region);
    EXPECT_EQ(q, c.q);
  }
}

// The last row has no square term: the reciprocal becomes infinite, the candidates are NaN and
// minus infinity, and no root is reported.
TEST(SweptSphere, RootsOfTheQuadratic) {
  const struct {
    float a, b, c;
    bool found;
    float t;
  } cases[] = {{1, -3, 2, true, 1}, {1, 0, -4, true, 2}, {1, 3, 2, false, 0}, {1, 0, 1, false, 0}, {0, 1, 1, false, 0}};
  for (const auto& c : cases) {
    float t = -7.0f;
    EXPECT_EQ(SmallestNonNegativeRoot(c.a, c.b, c.c, t), c.found) << c.a << " " << c.b << " " << c.c;
    if (c.found) {
      EXPECT_EQ(t, c.t);
    }
  }
  Vector v(3, 4, 0), zero;
  EXPECT_EQ(NormalizeGetLength(v), 5.0f);
  EXPECT_NEAR(v.x, 0.6, 1e-7);
  EXPECT_EQ(NormalizeGetLength(zero), 0.0f);
}

}  // namespace
