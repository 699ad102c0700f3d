#include "nodebase/viewport_draw.h"

#include <gtest/gtest.h>

#include <cmath>

#include "hostkit/draw_recorder.h"

namespace {

void ExpectNear(const Vector& a, const Vector& b) {
  EXPECT_NEAR(a.x, b.x, 1e-12);
  EXPECT_NEAR(a.y, b.y, 1e-12);
  EXPECT_NEAR(a.z, b.z, 1e-12);
}

TEST(ViewportDraw, ArrowIsAShaftAndAFlatHeadFiveHalfWidthsLong) {
  BaseDraw bd;
  const Matrix frame(Vector(1, 2, 3), Vector(1, 0, 0), Vector(0, 2, 0), Vector(0, 0, 4));
  DrawArrow(frame, &bd, 10.0, 0.5);
  const auto lines = hostkit::Drawn(bd, hostkit::DrawKind::Line);
  ASSERT_EQ(lines.size(), 4u);
  ExpectNear(lines[0].points[0], Vector(1, 2, 3));
  ExpectNear(lines[0].points[1], Vector(1, 2, 13));
  ExpectNear(lines[1].points[0], Vector(1, 1.5, 13));
  ExpectNear(lines[1].points[1], Vector(1, 2.5, 13));
  ExpectNear(lines[2].points[1], Vector(1, 2, 15.5));
  ExpectNear(lines[3].points[1], Vector(1, 2, 15.5));
  for (const auto& l : lines) EXPECT_EQ(l.flags, 1);
}

TEST(ViewportDraw, BoxHasTwelveEdgesUnderItsMatrix) {
  BaseDraw bd;
  Matrix m;
  m.off = Vector(10, 0, 0);
  DrawBox(Vector(-1, -2, -3), Vector(1, 2, 3), &bd, m);
  const auto lines = hostkit::Drawn(bd, hostkit::DrawKind::Line);
  ASSERT_EQ(lines.size(), 12u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.flags, 3);
    const Vector d = l.points[1] - l.points[0];
    // Every edge runs along one axis with the box's full extent on it.
    const int axes = (d.x != 0) + (d.y != 0) + (d.z != 0);
    EXPECT_EQ(axes, 1);
    EXPECT_DOUBLE_EQ(std::abs(d.x) + std::abs(d.y) + std::abs(d.z), d.x != 0 ? 2.0 : d.y != 0 ? 4.0 : 6.0);
    EXPECT_GE(l.points[0].x, 9.0);
  }
}

TEST(ViewportDraw, AxisCirclesSpanTheThreePlanesOfTheScaledFrame) {
  BaseDraw bd;
  DrawAxisCircles(Matrix(), &bd, Vector(1, 2, 3));
  const auto circles = hostkit::Drawn(bd, hostkit::DrawKind::Circle);
  ASSERT_EQ(circles.size(), 3u);
  ExpectNear(circles[0].frame.v1, Vector(1, 0, 0));
  ExpectNear(circles[0].frame.v2, Vector(0, 2, 0));
  ExpectNear(circles[1].frame.v1, Vector(1, 0, 0));
  ExpectNear(circles[1].frame.v2, Vector(0, 0, 3));
  ExpectNear(circles[2].frame.v1, Vector(0, 2, 0));
  ExpectNear(circles[2].frame.v2, Vector(0, 0, 3));
}

TEST(ViewportDraw, FrameFromDirectionIsOrthonormalAroundTheDirection) {
  const struct {
    Vector v;
  } cases[] = {{Vector(0, 5, 0)}, {Vector(3, 0, 0)}, {Vector(1, 2, 3)}, {Vector(0, -1e-9, 0)}};
  for (const auto& c : cases) {
    const Matrix m = FrameFromDirection(c.v);
    ExpectNear(m.v3, c.v.GetNormalized());
    EXPECT_NEAR(Dot(m.v1, m.v2), 0.0, 1e-12);
    EXPECT_NEAR(Dot(m.v1, m.v3), 0.0, 1e-12);
    EXPECT_NEAR(m.v1.GetLength(), 1.0, 1e-12);
    EXPECT_NEAR(m.v2.GetLength(), 1.0, 1e-12);
  }
  EXPECT_EQ(FrameFromDirection(Vector()), Matrix());
}

}  // namespace
