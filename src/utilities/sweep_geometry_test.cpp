/*
 * Checks the small geometry routines on inputs whose results can be worked out by hand. The
 * degenerate cases (equal corners, a zero direction, a null view, a corner index out of range) are
 * pinned next to the ordinary ones. Only the facing test needs a host object, a view whose camera
 * is moved from one side of the quad to the other.
 */
#include "utilities/sweep_geometry.h"

#include <gtest/gtest.h>

#include "host/base_draw.h"

namespace {

void ExpectVector(const Vector& got, const Vector& want, const char* what) {
  EXPECT_NEAR(got.x, want.x, 1e-12) << what;
  EXPECT_NEAR(got.y, want.y, 1e-12) << what;
  EXPECT_NEAR(got.z, want.z, 1e-12) << what;
}

TEST(SweepGeometry, QuadNormalsOfQuadsTrianglesAndNothing) {
  ExpectVector(QuadNormal({0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}), {0, 0, 1}, "unit square");
  // Equal c and d take the edge formula: (1, 0, 0) cross (0, 1, 0).
  ExpectVector(QuadNormal({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 1, 0}), {0, 0, 1}, "triangle");
  ExpectVector(QuadNormal({2, 2, 2}, {2, 2, 2}, {2, 2, 2}, {2, 2, 2}), {0, 0, 0}, "four equal corners");
}

TEST(SweepGeometry, AQuadFacesAwayWhenTheCameraSeesItsBack) {
  BaseDraw view;
  const Vector a(0, 0, 0), b(1, 0, 0), c(1, 1, 0), d(0, 1, 0);
  hostimpl::ViewCamera camera;
  // The quad's normal is +z, so a camera at z = -10 looks along it and sees the back; at z = 10
  // the dot product turns negative.
  camera.mg.off = Vector(0, 0, -10);
  hostimpl::SetViewCamera(view, camera);
  EXPECT_TRUE(IsQuadFacingAway(&view, a, b, c, d));
  camera.mg.off = Vector(0, 0, 10);
  hostimpl::SetViewCamera(view, camera);
  EXPECT_FALSE(IsQuadFacingAway(&view, a, b, c, d));
  EXPECT_FALSE(IsQuadFacingAway(nullptr, a, b, c, d)) << "no view culls nothing";
}

TEST(SweepGeometry, FramesAroundADirectionAreMirrored) {
  // One direction for each branch: world z as the reference, world x for a direction along z, and
  // the identity for zero.
  const struct {
    Vector direction, x, y, z;
  } cases[] = {
      {{0, 2, 0}, {-1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
      {{0, 0, 5}, {0, -1, 0}, {0, 0, 1}, {1, 0, 0}},
      {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    const Matrix m = MirroredFrameFromDirection(c.direction);
    ExpectVector(m.off, {0, 0, 0}, "offset");
    ExpectVector(m.v1, c.x, "x axis");
    ExpectVector(m.v2, c.y, "y axis");
    ExpectVector(m.v3, c.z, "z axis");
  }
  const Matrix m = MirroredFrameFromDirection({1, 2, 3});
  EXPECT_NEAR(Dot(Cross(m.v1, m.v2), m.v3), -1.0, 1e-12) << "determinant -1";
}

TEST(SweepGeometry, MatricesBlendNumberByNumber) {
  const SweepTools tools;
  const Matrix m0(Vector(1, 2, 3), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1));
  const Matrix m1(Vector(3, 2, 1), Vector(0, 1, 0), Vector(-1, 0, 0), Vector(0, 0, 1));
  // Exact equality holds here and at 1.0 because these small whole numbers blend without rounding.
  EXPECT_EQ(tools.LerpMatrix(m0, m1, 0.0), m0);
  EXPECT_EQ(tools.LerpMatrix(m0, m1, 1.0), m1);
  const Matrix half = tools.LerpMatrix(m0, m1, 0.5);
  ExpectVector(half.off, {2, 2, 2}, "offset");
  ExpectVector(half.v1, {0.5, 0.5, 0}, "x axis not re-normalised");
}

TEST(SweepGeometry, RaysMeetBoxesOnlyInsideTheOpenRange) {
  const Vector box[2] = {Vector(0, 0, 0), Vector(1, 1, 1)};
  // Fills inverse and sign as RayBoxHit expects them. The rays below use 1e-9 rather than 0 so
  // that every inverse stays finite.
  auto ray = [](const Vector& o, const Vector& d) {
    BoxRay r;
    r.origin = o;
    r.direction = d;
    for (int i = 0; i < 3; ++i) {
      r.inverse[i] = 1.0 / d[i];
      r.sign[i] = r.inverse[i] < 0.0 ? 1 : 0;
    }
    return r;
  };
  // The ray enters in x at 1 and leaves at 2; the y and z intervals reach about half a billion
  // either way and decide nothing.
  EXPECT_TRUE(RayBoxHit(box, ray({-1, 0.5, 0.5}, {1, 1e-9, 1e-9}), 0.0f, 10.0f));
  // With the direction reversed x spans -2 to -1, which ends before t0.
  EXPECT_FALSE(RayBoxHit(box, ray({-1, 0.5, 0.5}, {-1, 1e-9, 1e-9}), 0.0f, 10.0f)) << "pointing away";
  EXPECT_FALSE(RayBoxHit(box, ray({-1, 0.5, 0.5}, {1, 1e-9, 1e-9}), 0.0f, 1.0f)) << "entry equal to t1";
  EXPECT_FALSE(RayBoxHit(box, ray({-1, 5, 0.5}, {1, 1e-9, 1e-9}), 0.0f, 10.0f)) << "passes above";
}

TEST(SweepGeometry, FaceCornersOutsideZeroToThreeAreCornerZero) {
  // The values differ from their indices, so returning the index instead of the entry would fail.
  const LONG corners[4] = {7, 8, 9, 10};
  SourceFace face;
  face.corners = corners;
  face.count = 4;
  EXPECT_EQ(face.GetCorner(3), 10);
  EXPECT_EQ(face.GetCorner(4), 7);
  EXPECT_EQ(face.GetCorner(-1), 7);
}

}  // namespace
