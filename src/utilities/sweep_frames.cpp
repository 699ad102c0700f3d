/*
 * Carries a frame along a path point by point and works out how large the swept mesh will be.
 * PathFrames holds the state: Start seeds up_ at the first point of a run and Middle turns it
 * further at the later ones, so points must be visited in order without gaps, and Start called
 * again for each run. CountRuns adds up in 64 bits and narrows only totals that fit. The two
 * lookups, CurveValue and CutIndex, share nothing with the frames.
 */
#include "utilities/sweep_frames.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/vector_utils.h"
#include "host/spline_data.h"

namespace sweep {

Vector UnitOrZero(const Vector& v) {
  const Real length = v.GetLength();
  return length == 0.0 ? Vector() : v * (1.0 / length);
}

Real CurveValue(const SplineData& curve, Real x) { return curve.GetPoint(x).y; }

// Keeps the pointer, not a copy, so the points must outlive this object.
PathFrames::PathFrames(const Vector* points, LONG count, bool basisFrame, bool verticalCase)
    : points_(points), count_(count), basisFrame_(basisFrame), verticalCase_(verticalCase) {}

Matrix PathFrames::Start(LONG i) {
  // A run may start at the path's last point; it then looks back along the segment before it.
  Vector along;
  if (i + 1 < count_)
    along = points_[i] - points_[i + 1];
  else if (i > 0)
    along = points_[i - 1] - points_[i];
  const Vector z = UnitOrZero(along);
  Vector x, y;
  if (verticalCase_ && z.x == 0.0 && z.z == 0.0) {
    // Keeps x cross y equal to z: for z = (0, 1, 0), y is (0, 0, -1).
    x = Vector(1, 0, 0);
    y = Vector(0, 0, -z.y);
  } else if (basisFrame_) {
    QUARN_GLOBAL::Vec3D<double> a, b;
    QUARN_GLOBAL::OrthonormalBasis({z.x, z.y, z.z}, a, b);
    x = Vector(a.x, a.y, a.z);
    y = Vector(b.x, b.y, b.z);
  } else {
    x = UnitOrZero(Cross(Vector(0, 1, 0), z));
    y = UnitOrZero(Cross(z, x));
  }
  up_ = y;
  last_ = Matrix(points_[i], x, y, z);
  previous_ = last_;
  return last_;
}

Matrix PathFrames::Middle(LONG i, bool lastOfRun) {
  const Vector a = points_[i - 1] - points_[i];
  Vector z, up = up_;
  if (lastOfRun || i + 1 >= count_) {
    z = UnitOrZero(a);
  } else {
    const Vector b = points_[i + 1] - points_[i];
    z = UnitOrZero(a - b);
    const Real la = a.GetLength(), lb = b.GetLength();
    // A zero-length segment is straight; rounding must not push the cosine out of acos' range.
    if (la > 0.0 && lb > 0.0) {
      const Real theta = std::acos(std::clamp(Dot(a, b) / (la * lb), -1.0, 1.0));
      const Matrix bend = RotAxisToMatrix(Cross(a, b), (pi - theta) * 0.5);
      up = bend.TransformVector(up_);
      // The second half of the turn: at a right angle this ring's up is turned by pi / 4, while
      // up_ goes on turned by pi / 2.
      up_ = bend.TransformVector(up);
    }
  }
  previous_ = last_;
  last_ = Matrix(points_[i], UnitOrZero(Cross(up, z)), up, z);
  return last_;
}

// runLength must be positive, or the loop never advances. 10 rings in runs of 4, with 5 corners
// and caps, make runs of 4, 4 and 2: 50 + 6 points and 35 + 30 polygons.
bool CountRuns(LONG rings, LONG runLength, LONG corners, bool caps, SweepCounts& counts) {
  std::int64_t points = 0, polygons = 0;
  const std::int64_t n = corners;
  for (std::int64_t start = 0; start < rings; start += runLength) {
    const std::int64_t k = std::min<std::int64_t>(runLength, rings - start);
    if (n == 2) {
      points += 2 * k;
      polygons += k - 1;
      continue;
    }
    points += n * k;
    polygons += n * (k - 1);
    if (!caps) continue;
    if (n <= 4) {
      polygons += 2;
    } else {
      points += 2;
      polygons += 2 * n;
    }
    if (points > std::numeric_limits<LONG>::max() || polygons > std::numeric_limits<LONG>::max()) return false;
  }
  // Ribbons and uncapped runs skip the test inside the loop. counts stays untouched unless both
  // totals fit.
  if (points > std::numeric_limits<LONG>::max() || polygons > std::numeric_limits<LONG>::max()) return false;
  counts.points = LONG(points);
  counts.polygons = LONG(polygons);
  return true;
}

LONG CutIndex(const LineEntry* line, LONG count, Real fraction) {
  for (LONG i = 0; i < count; ++i)
    if (line[i].t > fraction) return i;
  return -1;
}

}  // namespace sweep
