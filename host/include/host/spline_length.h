// A spline's own points by parameter, and the spline length object that turns a fraction of a
// segment's length into that parameter and back: what deformers that cut or squeeze a spline's
// line ask of it.
//
//   SplineLengthData* len = SplineLengthData::Alloc();
//   const Vector* first = spline->GetPointR();          // segment 0 starts at the first point
//   if (len && len->Init(spline, 0, first)) {
//     const Real t = len->UniformToSpline(0.5);          // halfway along the segment's length
//     const Vector p = GetSplinePoint(spline, t, 0, first);
//   }
//   SplineLengthData::Free(len);
//
// A spline parameter runs from 0 to 1 over one segment, each span (the curve between neighbouring
// points, and on a closed segment back to its first) taking an equal share. A uniform parameter is
// the fraction of the segment's length along the polyline the host draws for it at level of detail
// 1: the value a line object's line table stores. Both are in the spline's own frame.
#pragma once

#include <new>
#include <vector>

#include "host/base_object.h"

// The point of segment `segment` at spline parameter t, the segment's points taken from `padr`
// (its first point; the spline's own when null). An open segment holds t to [0, 1], a closed one
// wraps it; t not a number counts as 0. (0, 0, 0) for a segment outside the spline's table or a
// spline without points.
Vector GetSplinePoint(const SplineObject* op, Real t, LONG segment = 0, const Vector* padr = nullptr);

class SplineLengthData {
 public:
  // nullptr when memory is short.
  static SplineLengthData* Alloc() { return new (std::nothrow) SplineLengthData(); }
  static void Free(SplineLengthData*& d) {
    delete d;
    d = nullptr;
  }

  // Measures segment `segment` of `op` with its points read from `padr` (as `GetSplinePoint`).
  // FALSE, and the object empty, without a spline, for a segment outside its table, a spline
  // without points or when memory is short.
  Bool Init(const SplineObject* op, LONG segment = 0, const Vector* padr = nullptr);
  // The segment's length, 0 while empty.
  Real GetLength() const { return length_; }
  // Uniform to spline parameter and back; an open segment holds the value to [0, 1], a closed one
  // wraps it, not a number counts as 0; 0 while empty.
  Real UniformToSpline(Real u) const;
  Real SplineToUniform(Real t) const;

 private:
  Real Fold(Real v) const;

  // Per polyline vertex: its uniform parameter (rising), its spline parameter i / (vertices - 1).
  std::vector<Real> uniform_;
  Real length_ = 0.0;
  Bool closed_ = FALSE;
};
