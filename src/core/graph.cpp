/*
 * Each call forwards to the held host curve, widening coordinates to double on the way; with no
 * curve each returns its fixed answer and touches nothing.
 */
#include "core/graph.h"

namespace QUARN_GLOBAL {

float iGraphC4D::Evaluate(float x, std::int32_t /*mode*/) {
  return spline_ ? float(spline_->GetPoint(double(x)).y) : 0.0f;
}

std::int32_t iGraphC4D::GetKnotCount() { return spline_ ? spline_->GetKnotCount() : -1; }

std::int32_t iGraphC4D::AddKnot(float x, float y) {
  return spline_ ? spline_->InsertKnot(double(x), double(y), 0) : -1;
}

bool iGraphC4D::DeleteKnot(std::uint8_t index) { return spline_ && spline_->DeleteKnot(LONG(index)); }

void iGraphC4D::Clear() {
  if (spline_) spline_->DeleteAllPoints();
}

}  // namespace QUARN_GLOBAL
