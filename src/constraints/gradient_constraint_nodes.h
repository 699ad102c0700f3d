// @brief The host object of the gradient constraint ("CS::Gradient"): a white-over-black ramp
// along the object's y axis, 100 units long, a length handle and a gizmo that shows the axis,
// the length and the sides that count:
//
//   BaseObject* ramp = BaseObject::Alloc(ID_TLCONSTRAINT_GRADIENT);
//   ramp->GetDataInstance()->SetLong(TLCSGRADIENT_MODE, TLCSGRADIENT_MODE_RADIAL);
#pragma once

#include "constraints/constraint_nodes.h"

#include "description/tl_constraint_gradient.h"

enum : LONG { ID_TLCONSTRAINT_GRADIENT = 1300022 };

class C4D_Constraint_Gradient_Object : public C4D_Constraint_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  // The remap curve never; the side switch not for the radial mode.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // The alignment button; the rest goes on to the node base.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The field handles, then the length handle while the display is on. With the field off the
  // length handle is the only one (index 0).
  LONG GetHandleCount(BaseObject* op) override;
  void GetHandle(BaseObject* op, LONG i, HandleInfo& info) override;
  void SetHandle(BaseObject* op, LONG i, Vector p, const HandleInfo& info) override;
  // The field, then the axis with its length and sides (or the radius), fainter as the intensity
  // falls.
  LONG DrawNode(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;
};

// A square outline around `centre` in the plane normal to `axis` (0 to 2), its corners `size`
// along the two other axes, in the view's current matrix.
void DrawAxisSquare(const Vector& centre, BaseDraw* bd, LONG axis, const Vector& size);
