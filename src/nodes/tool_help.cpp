/*
 * Decides whether a point, given as an offset from the brush centre, lies under a circular or
 * elliptic brush, and weighs it by linear falloff. The circle tests compare with the radius and
 * square that SetRadius caches, while both ellipse tests go through EllipseValue, which works from
 * size and aspect and can first ask IsPointVisible. That answer comes from the picking buffer of
 * the last PrepareVisibility call, so it reflects the view and object as they were then.
 */
#include "nodes/tool_help.h"

#include <algorithm>
#include <cmath>

#include "host/base_draw.h"
#include "host/base_select.h"
#include "host/input.h"
#include "host/modeling.h"
#include "host/viewport_picking.h"

ToolHelp::ToolHelp(LONG mode, Real size, const Vector& vector, Real aspect)
    : selection(BaseSelect::Alloc()), mode(mode), vector(vector), aspect_(aspect), objects_(AtomArray::Alloc()) {
  SetRadius(size);
}

ToolHelp::~ToolHelp() {
  ViewportPicking::Free(picking_);
  AtomArray::Free(objects_);
  BaseSelect::Free(selection);
}

void ToolHelp::SetRadius(Real size) {
  size_ = size;
  radius_ = size * 0.5;
  squaredRadius_ = radius_ * radius_;
}

Bool ToolHelp::GetFalloff(Real x, Real y, Real& weight) const {
  const Real r2 = x * x + y * y;
  // The strict comparison lets nothing pass at radius 0, so the division below never has a zero
  // divisor; on failure the weight stays untouched.
  if (!(r2 < squaredRadius_)) return FALSE;
  weight = 1.0 - std::sqrt(r2) / radius_;
  return TRUE;
}

Bool ToolHelp::IsInside(Real x, Real y) const { return x * x + y * y < squaredRadius_; }

Bool ToolHelp::EllipseValue(Real x, Real y, const Vector& screen, LONG index, Real& e) const {
  if (visibilityTest_ && !IsPointVisible(screen, index)) return FALSE;
  // Size 4 and aspect 2 give half axes 2 and 4, so (0, 1) yields e = 1 / 16 and a weight of 0.75.
  const Real halfW = size_ * 0.5, halfH = size_ * aspect_ * 0.5;
  e = x * x / (halfW * halfW) + y * y / (halfH * halfH);
  // A brush without width or height (0 / 0) holds nothing, not a NaN weight.
  return e <= 1.0;
}

Bool ToolHelp::GetEllipseFalloff(Real x, Real y, Real& weight, const Vector& screen, LONG index) const {
  Real e = 0.0;
  if (!EllipseValue(x, y, screen, index, e)) return FALSE;
  weight = 1.0 - std::min(std::sqrt(e), 1.0);
  return TRUE;
}

Bool ToolHelp::IsInsideEllipse(Real x, Real y, const Vector& screen, LONG index) const {
  Real e = 0.0;
  return EllipseValue(x, y, screen, index, e);
}

void ToolHelp::PrepareVisibility(BaseDraw* bd, BaseObject* op, BaseObject* second) {
  if (!bd || !op) return;
  LONG left = 0, top = 0, right = 0, bottom = 0;
  bd->GetFrame(&left, &top, &right, &bottom);
  // Freed before the new Alloc: if that returns null, no buffer is left and IsPointVisible lets
  // every point through.
  ViewportPicking::Free(picking_);
  picking_ = ViewportPicking::Alloc();
  if (!picking_) return;
  Bool ok = FALSE;
  if (second && objects_) {
    objects_->Flush();
    objects_->Append(op);
    objects_->Append(second);
    ok = picking_->Init(right - left + 1, bottom - top + 1, bd, objects_, VIEWPORT_PICK_POINTS, TRUE, 0);
  } else {
    ok = picking_->Init(right - left + 1, bottom - top + 1, bd, op, VIEWPORT_PICK_POINTS, TRUE, 0);
  }
  if (ok) picked_ = op;
}

Bool ToolHelp::IsPointVisible(const Vector& screen, LONG index) const {
  if (!picking_) return TRUE;
  for (const ViewportPickEntry& e : picking_->GetPixelInfo(LONG(screen.x), LONG(screen.y)))
    if (e.op == picked_ && e.index == index) return TRUE;
  return FALSE;
}

void ToolHelp::ReadKeyState(Bool& first, Bool& second) {
  InputState state;
  // A Shift query that gets no answer ends the read, so Control is not asked either.
  if (!GetInputState(INPUT_DEVICE_KEYBOARD, INPUT_KEY_SHIFT, state)) return;
  if (state.value) second = TRUE;
  if (GetInputState(INPUT_DEVICE_KEYBOARD, INPUT_KEY_CONTROL, state) && state.value) first = TRUE;
}

void ToolHelp::ReadInputValue(const BaseContainer& input, Real& value) { value = input.GetReal(1, 1.0); }
