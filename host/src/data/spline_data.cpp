/*
 * Keeps a curve as knots sorted by x and evaluates y for a given x, along straight segments or a
 * monotone cubic. Inserting and replacing knots keep the order, which GetPoint needs for its
 * binary search. GetKnot is the range check behind SetKnot and DeleteKnot. The Make methods
 * replace the knots with a diagonal from (0, 0) to (1, 1) and set the mode.
 */
#include "host/spline_data.h"

#include <algorithm>
#include <cmath>

namespace {

// Slope of segment i, 0 for a segment without width.
Real Secant(const std::vector<CustomSplineKnot>& k, size_t i) {
  Real h = k[i + 1].vPos.x - k[i].vPos.x;
  return h > 0.0 ? (k[i + 1].vPos.y - k[i].vPos.y) / h : 0.0;
}

// Tangent at knot i of the monotone cubic (Fritsch-Butland weights): flat at a local extremum,
// so the curve stays between neighbouring knots.
Real Tangent(const std::vector<CustomSplineKnot>& k, size_t i) {
  const size_t n = k.size();
  if (i == 0) return Secant(k, 0);
  if (i + 1 == n) return Secant(k, n - 2);
  Real d0 = Secant(k, i - 1), d1 = Secant(k, i);
  if (d0 * d1 <= 0.0) return 0.0;
  Real h0 = k[i].vPos.x - k[i - 1].vPos.x, h1 = k[i + 1].vPos.x - k[i].vPos.x;
  // The weighted harmonic mean leans toward the flatter side. With widths 1 and 1 and slopes 1 and
  // 3 both weights are 3, giving 6 / (3 + 1) = 1.5, below the plain mean of 2.
  Real w0 = 2.0 * h1 + h0, w1 = h1 + 2.0 * h0;
  return (w0 + w1) / (w0 / d0 + w1 / d1);
}

}  // namespace

const CustomSplineKnot* SplineData::GetKnot(LONG index) const {
  return index >= 0 && index < LONG(knots_.size()) ? &knots_[size_t(index)] : nullptr;
}

LONG SplineData::InsertKnot(Real x, Real y, LONG flags) {
  // A knot whose x is already in use goes behind those sharing it.
  auto it = std::upper_bound(knots_.begin(), knots_.end(), x,
                             [](Real v, const CustomSplineKnot& k) { return v < k.vPos.x; });
  it = knots_.insert(it, CustomSplineKnot{Vector(x, y, 0.0), flags});
  return LONG(it - knots_.begin());
}

Bool SplineData::SetKnot(LONG index, const Vector& pos, LONG flags) {
  if (!GetKnot(index)) return FALSE;
  knots_[size_t(index)] = CustomSplineKnot{pos, flags};
  // The new x may pass other knots, so index can name a different knot afterwards.
  std::stable_sort(knots_.begin(), knots_.end(),
                   [](const CustomSplineKnot& a, const CustomSplineKnot& b) { return a.vPos.x < b.vPos.x; });
  return TRUE;
}

Bool SplineData::DeleteKnot(LONG index) {
  if (!GetKnot(index)) return FALSE;
  knots_.erase(knots_.begin() + index);
  return TRUE;
}

Vector SplineData::GetPoint(Real x) const {
  const size_t n = knots_.size();
  if (n == 0) return Vector(x, 0.0, 0.0);
  if (std::isnan(x) || x <= knots_.front().vPos.x) return Vector(x, knots_.front().vPos.y, 0.0);
  if (x >= knots_.back().vPos.x) return Vector(x, knots_.back().vPos.y, 0.0);
  // The checks above leave x strictly between the first and last knot, so i and i + 1 both exist.
  auto it = std::upper_bound(knots_.begin(), knots_.end(), x,
                             [](Real v, const CustomSplineKnot& k) { return v < k.vPos.x; });
  size_t i = size_t(it - knots_.begin()) - 1;
  const Vector& a = knots_[i].vPos;
  const Vector& b = knots_[i + 1].vPos;
  Real h = b.x - a.x;
  if (h <= 0.0) return Vector(x, b.y, 0.0);
  Real t = (x - a.x) / h;
  if (interpolation_ == LINEAR) return Vector(x, a.y + t * (b.y - a.y), 0.0);
  Real t2 = t * t, t3 = t2 * t;
  // Hermite form: the tangents are slopes per unit of x and need the factor h because t runs from
  // 0 to 1.
  Real y = (2 * t3 - 3 * t2 + 1) * a.y + (t3 - 2 * t2 + t) * h * Tangent(knots_, i) + (-2 * t3 + 3 * t2) * b.y +
           (t3 - t2) * h * Tangent(knots_, i + 1);
  return Vector(x, y, 0.0);
}

void SplineData::MakeLinearSplineLinear(LONG knots) {
  knots_.clear();
  // With fewer than two knots, knots - 1 below could be zero; three give 0, 0.5 and 1.
  knots = std::max<LONG>(knots, 2);
  for (LONG i = 0; i < knots; ++i) {
    Real v = Real(i) / Real(knots - 1);
    knots_.push_back(CustomSplineKnot{Vector(v, v, 0.0), 0});
  }
  interpolation_ = LINEAR;
}

void SplineData::MakeCubicSplineBezier(LONG knots) {
  MakeLinearSplineLinear(knots);
  interpolation_ = SMOOTH;
}

Bool SplineData::IsEqual(const CustomDataType& other) const {
  auto& o = static_cast<const SplineData&>(other);
  return knots_ == o.knots_ && interpolation_ == o.interpolation_;
}
