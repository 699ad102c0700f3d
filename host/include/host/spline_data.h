// Value curves (custom data 1009060): knots (x, y, flags) kept in x order and a curve through
// them, linear or smooth. `GetPoint(x)` answers the point of the curve at x; its y is the value.
//
//   SplineData curve;
//   curve.MakeLinearSplineLinear(2);   // (0, 0) .. (1, 1)
//   curve.GetPoint(0.25).y;            // 0.25
#pragma once

#include <vector>

#include "host/ge_data.h"

constexpr LONG CUSTOMDATATYPE_SPLINE = 1009060;

struct CustomSplineKnot {
  Vector vPos;
  LONG lFlagsSettings = 0;
  bool operator==(const CustomSplineKnot&) const = default;
};

class SplineData final : public CustomDataType {
 public:
  enum Interpolation : LONG { SMOOTH = 0, LINEAR = 1 };

  LONG GetKnotCount() const { return LONG(knots_.size()); }
  // nullptr for an index out of range.
  const CustomSplineKnot* GetKnot(LONG index) const;
  // Inserts a knot in x order; answers its index.
  LONG InsertKnot(Real x, Real y, LONG flags = 0);
  // Replaces a knot (the curve stays in x order); FALSE for an index out of range.
  Bool SetKnot(LONG index, const Vector& pos, LONG flags = 0);
  Bool DeleteKnot(LONG index);
  void DeleteAllPoints() { knots_.clear(); }

  LONG GetInterpolation() const { return interpolation_; }
  void SetInterpolation(LONG mode) { interpolation_ = mode == LINEAR ? LINEAR : SMOOTH; }

  // (x, y(x), 0). Before the first knot and after the last the curve is flat; without knots y is 0.
  // The smooth curve is a monotone cubic through the knots, so it never overshoots them.
  Vector GetPoint(Real x) const;

  // Presets: `knots` (at least 2) knots evenly spaced on the diagonal from (0, 0) to (1, 1), with
  // flags 0; the first makes the curve linear, the second smooth.
  void MakeLinearSplineLinear(LONG knots);
  void MakeCubicSplineBezier(LONG knots);

  LONG GetCustomType() const override { return CUSTOMDATATYPE_SPLINE; }
  CustomDataType* Clone() const override { return new SplineData(*this); }
  Bool IsEqual(const CustomDataType& other) const override;
  // Long interpolation, Long count, then per knot Vector position and Long flags.
  Bool Write(HyperFile* hf) const override;
  Bool Read(HyperFile* hf, LONG level) override;

 private:
  std::vector<CustomSplineKnot> knots_;
  LONG interpolation_ = SMOOTH;
};
