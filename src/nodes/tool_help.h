// The brush geometry and input of the particle brush tool: a circular or elliptic brush with a
// linear falloff, the two modifier keys, and an optional test that a point is visible in the view.
//
//   ToolHelp help(0, 100.0, Vector(100.0), 1.0);
//   Real w = 0.0;
//   if (help.GetFalloff(dx, dy, w)) ...              // inside the circle, weight 1 at the centre
//   help.PrepareVisibility(bd, op, nullptr);         // then the elliptic tests skip hidden points
//   Bool first = FALSE, second = FALSE;
//   help.ReadKeyState(first, second);               // Control sets the first, Shift the second
#pragma once

#include "host/base_container.h"
#include "host/vector_math.h"

class AtomArray;
class BaseDraw;
class BaseObject;
class BaseSelect;
class ViewportPicking;

class ToolHelp {
 public:
  ToolHelp(LONG mode, Real size, const Vector& vector, Real aspect);
  virtual ~ToolHelp();
  ToolHelp(const ToolHelp&) = delete;
  ToolHelp& operator=(const ToolHelp&) = delete;

  void SetRadius(Real size);
  // Inside the circle of the brush's size: weight 1 - r / radius. The rim is outside.
  Bool GetFalloff(Real x, Real y, Real& weight) const;
  Bool IsInside(Real x, Real y) const;
  // Inside the ellipse of width size and height size x aspect (the rim is inside, weight 0); with
  // the visibility test on, also visible at `screen` as point `index`.
  virtual Bool GetEllipseFalloff(Real x, Real y, Real& weight, const Vector& screen, LONG index) const;
  Bool IsInsideEllipse(Real x, Real y, const Vector& screen, LONG index) const;

  // A picking buffer of the view's frame for `op` (and `second`, when given).
  void PrepareVisibility(BaseDraw* bd, BaseObject* op, BaseObject* second);
  // TRUE without a picking buffer; else whether the buffer shows point `index` of the picked
  // object at the pixel of `screen`.
  Bool IsPointVisible(const Vector& screen, LONG index) const;

  // Sets (never clears) `second` while Shift and `first` while Control is held.
  static void ReadKeyState(Bool& first, Bool& second);
  // Entry 1 of the input container, 1.0 when absent.
  static void ReadInputValue(const BaseContainer& input, Real& value);

  Real GetSize() const { return size_; }
  Real GetRadius() const { return radius_; }
  Real GetAspect() const { return aspect_; }
  void SetAspect(Real aspect) { aspect_ = aspect; }
  void SetVisibilityTest(Bool on) { visibilityTest_ = on ? 1 : 0; }

  BaseSelect* selection = nullptr;  // the owning tool's
  LONG mode = 0;                    // the owning tool's
  Vector vector;                    // the owning tool's

 private:
  // e of the ellipse test; FALSE when the point does not count (hidden).
  Bool EllipseValue(Real x, Real y, const Vector& screen, LONG index, Real& e) const;

  Real size_ = 0.0;
  Real squaredRadius_ = 0.0;
  Real radius_ = 0.0;
  Real aspect_ = 1.0;
  LONG visibilityTest_ = 0;
  AtomArray* objects_ = nullptr;
  BaseObject* picked_ = nullptr;
  ViewportPicking* picking_ = nullptr;
};
