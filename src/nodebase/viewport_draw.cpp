#include "nodebase/viewport_draw.h"

#include <utility>

namespace {
// The host's plain line, and the line flag boxes use.
constexpr LONG kArrowLine = 1;
constexpr LONG kBoxLine = 3;
}  // namespace

void DrawArrow(const Matrix& frame, BaseDraw* bd, Real length, Real headHalfWidth) {
  if (!bd) return;
  const Vector d = frame.v3.GetNormalized();
  const Vector u = frame.v2.GetNormalized();
  const Vector o = frame.off;
  const Vector base = o + d * length;
  const Vector tip = o + d * (length + 5.0 * headHalfWidth);
  bd->DrawLine(o, base, kArrowLine);
  bd->DrawLine(base - u * headHalfWidth, base + u * headHalfWidth, kArrowLine);
  bd->DrawLine(base - u * headHalfWidth, tip, kArrowLine);
  bd->DrawLine(base + u * headHalfWidth, tip, kArrowLine);
}

void DrawBox(const Vector& low, const Vector& high, BaseDraw* bd, const Matrix& m) {
  if (!bd) return;
  const auto corner = [&](int i) {
    return m * Vector((i & 1) ? high.x : low.x, (i & 2) ? high.y : low.y, (i & 4) ? high.z : low.z);
  };
  // Corners around a face in drawing order; bit 2 picks the face.
  constexpr int kRing[4] = {0, 1, 3, 2};
  for (int face : {0, 4})
    for (int k = 0; k < 4; ++k) bd->DrawLine(corner(face | kRing[k]), corner(face | kRing[(k + 1) % 4]), kBoxLine);
  for (int k = 0; k < 4; ++k) bd->DrawLine(corner(kRing[k]), corner(4 | kRing[k]), kBoxLine);
}

void DrawAxisCircles(Matrix frame, BaseDraw* bd, const Vector& radii) {
  if (!bd) return;
  frame.v1 = frame.v1 * radii.x;
  frame.v2 = frame.v2 * radii.y;
  frame.v3 = frame.v3 * radii.z;
  bd->DrawCircle(frame);
  std::swap(frame.v2, frame.v3);
  bd->DrawCircle(frame);
  std::swap(frame.v1, frame.v3);
  bd->DrawCircle(frame);
}

Matrix FrameFromDirection(const Vector& v) {
  const Real len = v.GetLength();
  if (!(len > 0.0)) return Matrix();
  const Vector d = v * (1.0 / len);
  const Vector helper = (d.x != 0.0 || d.z != 0.0) ? Vector(0, 1, 0) : Vector(0, 0, 1);
  const Vector first = Cross(helper, d).GetNormalized();
  const Vector second = -Cross(first, d).GetNormalized();
  return Matrix(Vector(), first, second, d);
}
