/*
 * Supplies the gradient constraint's host object with its defaults, its parameter visibility, a
 * link button, a length handle and its viewport drawing. The mode parameter ties these together:
 * it picks the axis along which the handle moves, the shape drawn and whether the positive-only
 * switch is shown. Handle and drawing read the same length from the node's container, so a drag
 * shows in the next draw. The display switch turns off both the length handle and the drawing done
 * here.
 */
#include "constraints/gradient_constraint_nodes.h"

#include <algorithm>

#include "core/scene_queries.h"
#include "host/gradient.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"

namespace {

constexpr LONG kAlignment = 1300010;
constexpr Real kHandleLimit = 1e20;
// Half sizes of the two squares at the end of the axis.
constexpr Real kOuterSquare = 100.0, kInnerSquare = 70.0;

// Accepts a null container, and the two tests below inherit that because they ask this one first.
Bool DisplayOn(const BaseContainer* bc) { return bc && bc->GetBool(TLCONSTRAINT_DISPLAY); }
Bool FieldOn(const BaseContainer* bc) { return DisplayOn(bc) && bc->GetBool(TLCONSTRAINT_FIELD); }

// The length handle: index 3 beside the field handles, or any index while the field is off.
Bool IsLengthHandle(const BaseContainer* bc, LONG i) { return DisplayOn(bc) && (i == 3 || !FieldOn(bc)); }

// Any mode other than Y or Z gives x, so in radial mode the length handle sits on the x axis.
LONG AxisOfMode(LONG mode) { return mode == TLCSGRADIENT_MODE_Y ? 1 : mode == TLCSGRADIENT_MODE_Z ? 2 : 0; }

Vector UnitAxis(LONG axis) { return Vector(axis == 0 ? 1 : 0, axis == 1 ? 1 : 0, axis == 2 ? 1 : 0); }

// The comparison is false for a NaN too, which therefore gives 0.
Real Clamp01(Real v) { return v > 0.0 ? std::min(v, 1.0) : 0.0; }

}  // namespace

Bool C4D_Constraint_Gradient_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLong(TLCSGRADIENT_MODE, TLCSGRADIENT_MODE_Y);
    bc->SetReal(TLCSGRADIENT_LENGTH, 100.0);
    bc->SetBool(TLCSGRADIENT_POSITIVE_ONLY, FALSE);
    bc->SetBool(TLCSGRADIENT_SQUARED, FALSE);
    // The default ramp runs linearly from black at 0 to white at 1; the knots need not be inserted
    // in order of position.
    Gradient ramp;
    ramp.InsertKnot(GradientKnot{Vector(1.0, 1.0, 1.0), 1.0, 1.0, 0.5});
    ramp.InsertKnot(GradientKnot{Vector(0.0, 0.0, 0.0), 1.0, 0.0, 0.5});
    ramp.SetInterpolation(Gradient::INTERPOLATION_LINEAR);
    bc->SetData(TLCSGRADIENT_GRADIENT, GeData(CUSTOMDATATYPE_GRADIENT, ramp));
  }
  return InitConstraint(node);
}

Bool C4D_Constraint_Gradient_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  const BaseContainer* bc = NodeContainer(node);
  HideDescriptionParameter(description, nullptr, TLCONSTRAINT_USE_CURVE, TRUE);
  HideDescriptionParameter(description, nullptr, TLCONSTRAINT_CURVE, TRUE);
  // A radius has no negative side, so the switch would have no effect in radial mode.
  HideDescriptionParameter(description, nullptr, TLCSGRADIENT_POSITIVE_ONLY,
                           bc && bc->GetLong(TLCSGRADIENT_MODE) == TLCSGRADIENT_MODE_RADIAL);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

Bool C4D_Constraint_Gradient_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND) {
    // Built on the first command and reused for later ones.
    static const std::vector<LinkButtonRow> kRows = {
        {TLCSGRADIENT_ALIGNMENT_LINK,
         TLCSGRADIENT_ALIGNMENT,
         {QUARN_GLOBAL::QUARN_TOLUM::CollectAlignmentVectors},
         {{kAlignment, "Alignment"}}},
    };
    QUARN_GLOBAL::QUARN_TOLUM::TolumScene* scene =
        QUARN_GLOBAL::QUARN_TOLUM::FindSceneOfObject(dynamic_cast<BaseObject*>(node), GetActiveDocument());
    // A handled button ends the message here; other commands and message types go on to the base
    // node.
    if (RunLinkButton(scene, dynamic_cast<BaseList2D*>(node), static_cast<const DescriptionCommand*>(data), kRows))
      return TRUE;
  }
  return C4D_TolumNode::Message(node, type, data);
}

LONG C4D_Constraint_Gradient_Object::GetHandleCount(BaseObject* op) {
  if (!op) return 0;
  return C4D_Constraint_Base_Object::GetHandleCount(op) + (DisplayOn(op->GetDataInstance()) ? 1 : 0);
}

void C4D_Constraint_Gradient_Object::GetHandle(BaseObject* op, LONG i, HandleInfo& info) {
  if (!op) return;
  const BaseContainer* bc = op->GetDataInstance();
  if (IsLengthHandle(bc, i)) {
    const Vector axis = UnitAxis(AxisOfMode(bc->GetLong(TLCSGRADIENT_MODE)));
    // In mode Y with a length of 100 this is (0, 100, 0), in the object's own space.
    info.position = axis * bc->GetReal(TLCSGRADIENT_LENGTH);
    info.direction = axis;
    info.type = 0;
  }
  C4D_Constraint_Base_Object::GetHandle(op, i, info);
}

void C4D_Constraint_Gradient_Object::SetHandle(BaseObject* op, LONG i, Vector p, const HandleInfo& info) {
  if (!op) return;
  BaseContainer* bc = op->GetDataInstance();
  if (IsLengthHandle(bc, i)) {
    // The dot product drops movement across the axis: in mode Y a drag to (5, 60, 0) gives 60. A
    // drag past the origin gives a negative number, stored as 0.
    const Real along = p * UnitAxis(AxisOfMode(bc->GetLong(TLCSGRADIENT_MODE)));
    bc->SetReal(TLCSGRADIENT_LENGTH, along > 0.0 ? std::min(along, kHandleLimit) : 0.0);
  }
  C4D_Constraint_Base_Object::SetHandle(op, i, p, info);
}

LONG C4D_Constraint_Gradient_Object::DrawNode(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) {
  C4D_Constraint_Base_Object::DrawNode(op, drawpass, bd, bh);
  if (drawpass != DRAWPASS_OBJECT) return 1;
  if (!op || !bd) return 2;
  const BaseContainer* bc = op->GetDataInstance();
  if (op->GetEditorMode() == MODE_OFF || !DisplayOn(bc)) return 2;
  bd->SetMatrix_Matrix(op, op->GetMg());
  // Intensity 1 gives 0 and intensity 0 gives -255; 0.25 gives -191.25, cut to -191. Clamping
  // first keeps intensities outside 0 to 1 within that range.
  bd->SetTransparency(LONG(-255.0 * (1.0 - Clamp01(bc->GetReal(TLCONSTRAINT_INTENSITY)))));
  const Real length = bc->GetReal(TLCSGRADIENT_LENGTH);
  const LONG mode = bc->GetLong(TLCSGRADIENT_MODE);
  const Vector origin;
  if (mode >= TLCSGRADIENT_MODE_X && mode <= TLCSGRADIENT_MODE_Z) {
    // The mode serves directly as the axis index, which requires the X, Y and Z modes to be 0, 1
    // and 2.
    const Vector end = UnitAxis(mode) * length;
    bd->DrawLine(origin, end, 0);
    DrawAxisSquare(end, bd, mode, Vector(kOuterSquare));
    DrawAxisSquare(end, bd, mode, Vector(kInnerSquare));
    // The negative end gets only the inner square, so the two directions can be told apart.
    if (!bc->GetBool(TLCSGRADIENT_POSITIVE_ONLY)) {
      bd->DrawLine(origin, -end, 0);
      DrawAxisSquare(-end, bd, mode, Vector(kInnerSquare));
    }
  } else if (mode == TLCSGRADIENT_MODE_RADIAL) {
    bd->DrawCircle(Matrix(origin, Vector(length, 0, 0), Vector(0, length, 0), Vector(0, 0, length)));
    // Three spokes of half the length: a length of 100 draws each to 50.
    for (LONG axis = 0; axis < 3; ++axis) bd->DrawLine(origin, UnitAxis(axis) * (length * 0.5), 0);
  }
  // Transparency and matrix are state of the view, so both are set back for whatever is drawn
  // next.
  bd->SetTransparency(0);
  bd->SetMatrix_Matrix(op, bh ? bh->GetMg() : Matrix());
  return 1;
}

// The square lies across the given axis, and size holds half sizes by world component. For axis 1,
// a is 2 and b is 0, so size.z and size.x are used and size.y is not.
void DrawAxisSquare(const Vector& centre, BaseDraw* bd, LONG axis, const Vector& size) {
  if (!bd || axis < 0 || axis > 2) return;
  const LONG a = (axis + 1) % 3, b = (axis + 2) % 3;
  const Real sa = a == 0 ? size.x : a == 1 ? size.y : size.z;
  const Real sb = b == 0 ? size.x : b == 1 ? size.y : size.z;
  const Vector u = UnitAxis(a) * sa, v = UnitAxis(b) * sb;
  // The corners go round the square, so joining neighbours draws sides and not diagonals; the
  // modulo below closes the last side.
  const Vector corners[4] = {centre + u + v, centre - u + v, centre - u - v, centre + u - v};
  for (int k = 0; k < 4; ++k) bd->DrawLine(corners[k], corners[(k + 1) % 4], 0);
}
