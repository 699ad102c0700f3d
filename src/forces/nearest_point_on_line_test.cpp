/*
 * Checks NearestPointOnLine against hand-computed projections in its ray, segment and line modes,
 * for unknown modes and for a direction of zero length.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "forces/force_follow_spline.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;

// Origin (1, 0, 0), direction (2, 0, 0): the segment runs from x = 1 to x = 3.
TEST(NearestPointOnLine, ProjectsAsRaySegmentOrLine) {
  // t is measured in lengths of direction: for (7, 4, 0) it is 6 * 2 / 4 = 3. The segment clamps
  // that to 1, giving (3, 0, 0) and a distance of sqrt(16 + 16); ray and line keep 3.
  const V origin{1, 0, 0}, direction{2, 0, 0};
  const struct {
    V position;
    std::int32_t mode;
    double t;
    V point;
    double distance;
  } cases[] = {
      {{2, 1, 0}, kProjectSegment, 0.5, {2, 0, 0}, 1.0},
      {{2, 1, 0}, kProjectRay, 0.5, {2, 0, 0}, 1.0},
      {{2, 1, 0}, kProjectLine, 0.5, {2, 0, 0}, 1.0},
      {{-1, 0, 3}, kProjectRay, 0.0, {1, 0, 0}, std::sqrt(13.0)},
      {{-1, 0, 3}, kProjectSegment, 0.0, {1, 0, 0}, std::sqrt(13.0)},
      {{-1, 0, 3}, kProjectLine, -1.0, {-1, 0, 0}, 3.0},
      {{7, 4, 0}, kProjectRay, 3.0, {7, 0, 0}, 4.0},
      {{7, 4, 0}, kProjectSegment, 1.0, {3, 0, 0}, std::sqrt(32.0)},
      {{7, 4, 0}, kProjectLine, 3.0, {7, 0, 0}, 4.0},
      {{7, 4, 0}, 0, 3.0, {0, 0, 0}, 0.0},  // another mode: t alone
      {{-1, 0, 3}, 4, -1.0, {0, 0, 0}, 0.0},
  };
  // The point is compared exactly, while t and the distance allow for rounding.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " x " << c.position.x);
    const LineProjection p = NearestPointOnLine(origin, direction, c.position, c.mode);
    EXPECT_DOUBLE_EQ(p.t, c.t);
    EXPECT_EQ(p.point, c.point);
    EXPECT_DOUBLE_EQ(p.distance, c.distance);
  }
  // A line of no length is its origin.
  const LineProjection still = NearestPointOnLine(origin, V{}, V{1, 2, 0}, kProjectLine);
  // Dividing by the squared length would fail here, so t has to be 0; (1, 2, 0) is then 2 away
  // from the origin.
  EXPECT_EQ(still.t, 0.0);
  EXPECT_EQ(still.point, origin);
  EXPECT_DOUBLE_EQ(still.distance, 2.0);
}

}  // namespace
