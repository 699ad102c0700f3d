// @brief The ring frames of the sweeps and extrusions: where a run of path points starts, a frame
// across the first segment; at every later point a frame whose up vector is carried along the run
// and bent half way at each point, so that rings neither twist nor shear on a curved path.
#pragma once

#include "host/base_object.h"
#include "host/types.h"
#include "host/vector_math.h"

class SplineData;

namespace sweep {

// v / |v|, zero for zero.
Vector UnitOrZero(const Vector& v);

// The y of a value curve at x.
Real CurveValue(const SplineData& curve, Real x);

class PathFrames {
 public:
  // `points` holds `count` points. With `basisFrame` a run's first frame takes OrthonormalBasis of
  // its direction, else one built against world y; `verticalCase` gives a vertical first segment
  // the x axis (1, 0, 0) either way.
  PathFrames(const Vector* points, LONG count, bool basisFrame, bool verticalCase);

  // The frame at the first point of a run; the carried up vector starts as its y axis.
  Matrix Start(LONG i);
  // The frame at a later point; `lastOfRun` keeps the carried up vector as it is.
  Matrix Middle(LONG i, bool lastOfRun);
  // The frame built at the point before the last one asked for (untwisted, uncut).
  const Matrix& Previous() const { return previous_; }

 private:
  const Vector* points_;
  LONG count_;
  bool basisFrame_, verticalCase_;
  Vector up_;
  Matrix previous_, last_;
};

// Point and polygon counts of a sweep that builds `rings` rings of `corners` points, split into runs
// of `runLength` rings (the last may be shorter), with caps or without. FALSE when they do not fit a
// LONG.
struct SweepCounts {
  LONG points = 0, polygons = 0;
};
bool CountRuns(LONG rings, LONG runLength, LONG corners, bool caps, SweepCounts& counts);

// The first point whose line parameter exceeds `fraction`, or -1.
LONG CutIndex(const LineEntry* line, LONG count, Real fraction);

}  // namespace sweep
