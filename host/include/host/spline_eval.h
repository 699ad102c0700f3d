// The spline evaluation library (1019534): positions, frames and arc lengths along a spline's
// line object, in world space.
//
//   SplineEvaluator ev;
//   if (ev.Init(spline, spline->GetMg().v3) && ev.Exists()) {   // a spline: its line at 1.0
//     Vector p;
//     Matrix frame;                    // off = the point, v3 = the tangent
//     ev.GetPosition(0.5, 0, p);       // halfway along the length of segment 0
//     ev.GetFrame(0.5, 0, frame);
//     Real offset;
//     LONG segment;
//     ev.SplineToSegment(0.75, offset, segment);   // three quarters of the whole length
//   }
//
// An offset is the position parameter of the line table: the fraction of its segment's length,
// 0 at the first vertex and 1 at the last. Offsets outside [0, 1] wrap on a closed segment and
// are clamped on an open one. The evaluator keeps its own copy of the line object; the object it
// was made from may change or go away afterwards.
#pragma once

#include <vector>

#include "host/base_object.h"

constexpr LONG LIBRARY_SPLINE_EVALUATION = 1019534;

class SplineEvaluator {
 public:
  SplineEvaluator() = default;
  SplineEvaluator(const SplineEvaluator& other);
  SplineEvaluator& operator=(const SplineEvaluator& other);
  ~SplineEvaluator();

  static SplineEvaluator* Alloc() { return new SplineEvaluator(); }
  static void Free(SplineEvaluator*& ev) {
    delete ev;
    ev = nullptr;
  }

  // On a spline object (its line object at level of detail 1.0) or a line object, placed at the
  // object's global matrix. A line object without segment table is one segment. `up` orients the
  // frames (its direction only; another axis is taken where it runs along the tangent). FALSE for
  // any other object or a spline without points; the evaluator is then empty.
  Bool Init(BaseObject* op, const Vector& up = Vector(0.0, 1.0, 0.0));
  void Free();
  // TRUE after a successful `Init`: the spline has at least one vertex.
  Bool Exists() const { return line_ != nullptr; }

  // The interpolated spline (the line object at 1.0) it evaluates, in its own frame; nullptr when
  // empty. The evaluator owns it.
  const LineObject* GetLineObject() const { return line_; }
  LONG GetSegmentCount() const { return LONG(segments_.size()); }

  // FALSE, with the output unchanged, when empty, for a segment outside the table or an offset
  // that is not a number.
  Bool GetPosition(Real offset, LONG segment, Vector& p) const;
  // off: the position; v3: the unit tangent in the spline's direction; v1 = normalised up x v3,
  // v2 = v3 x v1. A segment without length keeps the tangent of the world z axis.
  Bool GetFrame(Real offset, LONG segment, Matrix& m) const;

  // Arc lengths in world units: of the whole spline and of one segment (0 outside the table).
  Real GetLength() const { return total_; }
  Real GetSegmentLength(LONG segment) const;
  // A position along the whole spline, the fraction of its length (clamped to [0, 1]), as an
  // offset in a segment. FALSE when empty or not a number.
  Bool SplineToSegment(Real position, Real& offset, LONG& segment) const;
  // The offset step that covers `distance` along the segment (0 for a segment without length).
  Real DistanceToOffset(Real distance, LONG segment) const;

 private:
  struct Seg {
    LONG first = 0;
    LONG cnt = 0;
    Bool closed = FALSE;
    Real length = 0.0;
  };
  // The chord [k, k + 1] (indices into the line) that holds the offset, and the fraction along it.
  Bool Locate(Real offset, LONG segment, LONG& k, Real& u) const;

  LineObject* line_ = nullptr;
  Matrix mg_;
  Vector up_{0.0, 1.0, 0.0};
  std::vector<Vector> world_;  // the line's points at its matrix
  std::vector<Seg> segments_;
  Real total_ = 0.0;
};
