/*
 * Gives the constraint nodes their host-side behaviour in Cinema 4D: default parameters, the
 * attribute panel, link buttons and drops, viewport handles and drawing. The parameter container
 * is the state these callbacks share: Init fills it, handles and validation rewrite it, and
 * drawing reads it again on each call. A node kind writes its own defaults and then calls
 * InitConstraint for the common ones. The falloff extends the base's handles and drawing, so its
 * own handle numbers begin after the base's. Field drawing crosses over to the scene, where it
 * finds the engine constraint and hands a clone of it to the field display.
 */
#include "constraints/constraint_nodes.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "constraints/constraint.h"
#include "constraints/constraint_field_draw.h"
#include "core/object_collector.h"
#include "core/scene_queries.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "nodebase/viewport_draw.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// A dragged size never grows beyond this.
constexpr Real kHandleLimit = 1e20;

// Kinds the links of the constraints take.
enum : LONG {
  // OfType compares these with GetType() for equality, so a value that differs from the registered
  // plugin id makes drops of that kind be refused.
  kGasContainer = 1300002,
  kLiquidContainer = 1300003,
  kViscousContainer = 1300004,
  kScalarChannel = 1300027,
  kFuelChannel = 1300028,
  kFireChannel = 1300029,
  kVectorChannel = 1300030,
  kCsgObject = 1300034,
  kTemperatureChannel = 1300112,
  kMultiVolume = 1300133,
  kVolumeObject = 1028106,
};

// Every field parameter that only means something while the field is shown.
constexpr LONG kFieldParameters[] = {TLCONSTRAINT_EXTENTS,      TLCONSTRAINT_SPACING,         TLCONSTRAINT_PARTICLETYPE,
                                     TLCONSTRAINT_ONPARTICLES, TLCONSTRAINT_WITHCONSTRAINTS, TLCONSTRAINT_REALLENGTH};

Bool DisplayOn(const BaseContainer* bc) { return bc->GetBool(TLCONSTRAINT_DISPLAY); }
// The field needs both switches: with the display off, a field that is switched on yields no
// handles and no field drawing. The container must exist, as neither test checks it for null.
Bool FieldOn(const BaseContainer* bc) { return DisplayOn(bc) && bc->GetBool(TLCONSTRAINT_FIELD); }

// Returns a reference so that the handle setters can write one component in place. An axis other
// than 0 or 1 selects z, so callers check the range first.
Real& Component(Vector& v, LONG axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

// Unit vector of the axis, for example (0, 1, 0) for 1. Outside 0 to 2 it is the zero vector,
// unlike Component, which falls back to z.
Vector Axis(LONG axis) { return Vector(axis == 0 ? 1 : 0, axis == 1 ? 1 : 0, axis == 2 ? 1 : 0); }

// The dragged position along `direction`, within [0, limit]; a position that is no number gives 0.
Real DraggedLength(const Vector& p, const Vector& direction, Real limit) {
  // The product of two vectors is their dot product, so this is the signed length along the axis.
  // A drag to (3, -4, 5) gives 5 along z and 0 along y, where the negative length is cut off.
  const Real along = p * direction;
  return along > 0.0 ? std::min(along, limit) : 0.0;
}

// Written as v > 0.0 so that a NaN fails the comparison and becomes 0. Otherwise -0.5 gives 0 and
// 2 gives 1.
Real Clamp01(Real v) { return v > 0.0 ? std::min(v, 1.0) : 0.0; }

// Null for a null node and for one that is not a BaseList2D, since the cast then fails.
BaseDocument* DocumentOf(const GeListNode* node) {
  auto* bl = dynamic_cast<const BaseList2D*>(node);
  return bl ? bl->GetDocument() : nullptr;
}

// The object linked under `id`, in the node's own document.
BaseList2D* LinkedObject(const GeListNode* node, LONG id) {
  const BaseContainer* bc = NodeContainer(node);
  return bc ? bc->GetLink(id, DocumentOf(node)) : nullptr;
}

// The scene of the scene root above `node` in the host's active document.
TolumScene* SceneInActiveDocument(GeListNode* node) {
  // The buttons look in the active document, while LinkedObject resolves links in the node's own.
  // A node that is not an object reaches the search as null.
  return FindSceneOfObject(dynamic_cast<BaseObject*>(node), GetActiveDocument());
}

// An exact match on the type id: derived kinds do not count and have to be listed themselves. A
// null node matches nothing.
Bool OfType(const GeListNode* node, std::initializer_list<LONG> types) {
  auto* bl = dynamic_cast<const BaseList2D*>(node);
  return bl && std::find(types.begin(), types.end(), bl->GetType()) != types.end();
}

// Answers a drop onto link `link`: only the kinds of `accepted` go in. FALSE when the drop aims at
// another parameter, which is left to the caller.
Bool CheckLinkDrop(void* data, LONG link, std::initializer_list<LONG> accepted) {
  auto* dd = static_cast<DescriptionCheckDragAndDrop*>(data);
  if (!dd || dd->id[0].id != link) return FALSE;
  // The verdict goes into result, while the return value only says that the drop was judged here.
  // A refused kind therefore also returns TRUE, and the caller must not pass the message on.
  dd->result = OfType(dd->element, accepted);
  return TRUE;
}

// Fixes the last argument so that the function has the three-parameter form the collector lists of
// the button rows take. CollectGeometryObjects does the same for geometry.
void CollectAllSolvers(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectSolvers(scene, list, out, true);
}

void CollectGeometryObjects(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectSceneObjects(scene, list, out, kCategoryGeometry, ULONG(kDataBitAny), kTypeAny, kDataBitAny, true,
                      kDataBitAny);
}

// TRUE means that a row handled the command. Callers that test it pass unhandled commands on to
// the parent class.
Bool RunButton(GeListNode* node, void* data, const std::vector<LinkButtonRow>& rows) {
  return RunLinkButton(SceneInActiveDocument(node), dynamic_cast<BaseList2D*>(node),
                       static_cast<const DescriptionCommand*>(data), rows);
}

// ---- the falloff shapes

LONG SizeHandleCount(LONG shape) { return shape == TLCSFALLOFF_SHAPE_SPHERE ? 1 : shape == TLCSFALLOFF_SHAPE_TORUS ? 2 : 3; }

}  // namespace

// ---- common base

Bool C4D_Constraint_Base_Object::InitConstraint(GeListNode* node) {
  // Shared defaults, written after the node kind's own, so a kind that sets one of these same
  // parameters in its Init would lose its value here. The input and output ranges both start at 0
  // to 1, which leaves a value within that range as it is.
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetBool(TLCONSTRAINT_INVERT, FALSE);
    bc->SetReal(TLCONSTRAINT_INTENSITY, 1.0);
    bc->SetReal(TLCONSTRAINT_INPUT_MIN, 0.0);
    bc->SetReal(TLCONSTRAINT_INPUT_MAX, 1.0);
    bc->SetReal(TLCONSTRAINT_OUTPUT_LOW, 0.0);
    bc->SetReal(TLCONSTRAINT_OUTPUT_HIGH, 1.0);
    bc->SetBool(TLCONSTRAINT_CLAMP_LOW, TRUE);
    bc->SetBool(TLCONSTRAINT_CLAMP_HIGH, TRUE);
    bc->SetBool(TLCONSTRAINT_USE_CURVE, FALSE);
    SplineData curve;
    curve.MakeLinearSplineLinear(2);
    bc->SetData(TLCONSTRAINT_CURVE, GeData(CUSTOMDATATYPE_SPLINE, curve));
    bc->SetBool(TLCONSTRAINT_DISPLAY, TRUE);
    bc->SetVector(TLCONSTRAINT_COLOR, Vector(1.0, 0.05, 0.05));
    bc->SetVector(TLCONSTRAINT_EXTENTS, Vector(25.0, 25.0, 25.0));
    bc->SetBool(TLCONSTRAINT_FIELD, FALSE);
    bc->SetReal(TLCONSTRAINT_SPACING, 1.0);
    bc->SetBool(TLCONSTRAINT_ONPARTICLES, FALSE);
    bc->SetBool(TLCONSTRAINT_WITHCONSTRAINTS, FALSE);
    bc->SetBool(TLCONSTRAINT_REALLENGTH, TRUE);
  }
  return C4D_TolumNode::Init(node);
}

// Answers to the common constraint id besides those the parent class knows, so that one query can
// recognise constraints of different kinds.
Bool C4D_Constraint_Base_Object::IsInstanceOf(const GeListNode* node, LONG type) const {
  return type == ID_TOLUM_CONSTRAINT_BASE || C4D_TolumNode::IsInstanceOf(node, type);
}

// Greys out the field parameters until the field is switched on. The test reads the field switch
// alone, so they can be edited while the display is off. A node without a container has them
// disabled.
Bool C4D_Constraint_Base_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                                              const BaseContainer* itemdesc) {
  const LONG param = id[0].id;
  if (std::find(std::begin(kFieldParameters), std::end(kFieldParameters), param) != std::end(kFieldParameters)) {
    const BaseContainer* bc = NodeContainer(node);
    return bc && bc->GetBool(TLCONSTRAINT_FIELD);
  }
  return C4D_TolumNode::GetDEnabling(node, id, t_data, flags, itemdesc);
}

// Constraints add no geometry to the scene. The host takes a null result as a failure to build, so
// an object with no points and no polygons is returned, and the host owns it.
BaseObject* C4D_Constraint_Base_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  return PolygonObject::Alloc(0, 0);
}

LONG C4D_Constraint_Base_Object::GetHandleCount(BaseObject* op) {
  return op && FieldOn(op->GetDataInstance()) ? 3 : 0;
}

// Each handle sits on its own axis at that component of the extents: with the default of 25,
// handle 1 is at (0, 25, 0). For an index out of range or a hidden field, info stays untouched.
void C4D_Constraint_Base_Object::GetHandle(BaseObject* op, LONG i, HandleInfo& info) {
  if (!op || i < 0 || i >= 3 || !FieldOn(op->GetDataInstance())) return;
  Vector extents = op->GetDataInstance()->GetVector(TLCONSTRAINT_EXTENTS);
  info.position = Axis(i) * Component(extents, i);
  info.direction = Axis(i);
  info.type = 0;
}

// Reads the whole vector, replaces one component and writes it back, so the other two extents
// survive the drag. Dragging handle 1 to (4, 30, 9) sets y to 30; dragging it below the centre
// sets y to 0.
void C4D_Constraint_Base_Object::SetHandle(BaseObject* op, LONG i, Vector p, const HandleInfo& info) {
  if (!op || i < 0 || i >= 3) return;
  BaseContainer* bc = op->GetDataInstance();
  if (!FieldOn(bc)) return;
  Vector extents = bc->GetVector(TLCONSTRAINT_EXTENTS);
  Component(extents, i) = DraggedLength(p, Axis(i), kHandleLimit);
  bc->SetVector(TLCONSTRAINT_EXTENTS, extents);
}

// Either draws the field and returns 1, or leaves the pen set for whatever is drawn next and
// returns 2. The field needs a visible object, a scene and both switches.
LONG C4D_Constraint_Base_Object::DrawNode(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) {
  if (drawpass != DRAWPASS_OBJECT) return 1;
  if (!op || !bd) return 2;
  const BaseContainer* bc = op->GetDataInstance();
  const Real intensity = bc->GetReal(TLCONSTRAINT_INTENSITY, 0.0);
  const Vector colour = bc->GetVector(TLCONSTRAINT_COLOR);
  TolumScene* scene = GetSceneOfNode(op);
  if (op->GetEditorMode() != MODE_OFF && scene && FieldOn(bc)) {
    iBase* engine = scene->FindObject(op, kCategorySettings, kDataBitConstraint, kDataBitAny, kTypeAny);
    if (!engine) return 2;
    // The display works on a copy: the scene's own constraint is never prepared or finished here.
    std::unique_ptr<iBase> clone(engine->Clone());
    // The clone may be of another engine class, hence the checked cast. The unique_ptr owns the
    // copy and frees it on every path out.
    auto* constraint = dynamic_cast<Constraint*>(clone.get());
    if (!constraint) return 2;
    DrawConstraintField(constraint, op, intensity, bc->GetVector(TLCONSTRAINT_EXTENTS),
                        bc->GetReal(TLCONSTRAINT_SPACING, 0.0), colour, bd, bh);
    return 1;
  }
  // Intensity dims the colour, and the clamp keeps each channel drawable. At intensity 4 the
  // default (1, 0.05, 0.05) becomes (4, 0.2, 0.2) and is drawn as (1, 0.2, 0.2).
  const Vector pen = colour * intensity;
  bd->SetPen(Vector(Clamp01(pen.x), Clamp01(pen.y), Clamp01(pen.z)));
  return 2;
}

// ---- "CS::Grid Value"

Bool C4D_Constraint_GridValue_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLink(TLCSGRIDVALUE_SOURCE, nullptr);
    // With the curve on as well, the result of the band test is what the curve maps: a measure
    // inside 0 to 1 reads the curve at 1, one outside reads it at 0. The band also equals the
    // default input range, so the two agree before the first validation.
    bc->SetLong(TLCSGRIDVALUE_MODE, TLCSGRIDVALUE_MODE_INSIDE);
    bc->SetReal(TLCSGRIDVALUE_LOWER, 0.0);
    bc->SetReal(TLCSGRIDVALUE_UPPER, 1.0);
    // Divides the speed of a vector source before the band test: a speed of 20 measures 2.
    bc->SetReal(TLCSGRIDVALUE_SPEED_SCALE, 10.0);
    bc->SetBool(TLCSGRIDVALUE_USE_CURVE, TRUE);
    SplineData curve;
    curve.MakeCubicSplineBezier(5);
    bc->SetData(TLCSGRIDVALUE_CURVE, GeData(CUSTOMDATATYPE_SPLINE, curve));
  }
  return InitConstraint(node);
}

Bool C4D_Constraint_GridValue_Object::Message(GeListNode* node, LONG type, void* data) {
  switch (type) {
    case MSG_DESCRIPTION_COMMAND: {
      // Built on the first command and kept for later ones. A row ties a button to the link it
      // fills, the collectors that find candidates, and the type labels.
      static const std::vector<LinkButtonRow> kRows = {
          {TLCSGRIDVALUE_SOURCE_LINK,
           TLCSGRIDVALUE_SOURCE,
           {CollectScalarChannels, CollectAllSolvers},
           {{kScalarChannel, "Scalar Channel"},
            {kFireChannel, "Fire Channel"},
            {kFuelChannel, "Fuel Channel"},
            {kTemperatureChannel, "Temperature Channel"},
            {kGasContainer, "Fluid Dynamics"},
            {kLiquidContainer, "Liquid Dynamics"}}},
      };
      if (RunButton(node, data, kRows)) return TRUE;
      break;
    }
    case MSG_DESCRIPTION_VALIDATE:
      // The band is the remap's input range.
      if (BaseContainer* bc = NodeContainer(node)) {
        // Copies one way, from the band to the input range: a band of 0.2 to 0.8 overwrites
        // whatever was there. The message then still goes on to the parent class.
        bc->SetReal(TLCONSTRAINT_INPUT_MIN, bc->GetReal(TLCSGRIDVALUE_LOWER));
        bc->SetReal(TLCONSTRAINT_INPUT_MAX, bc->GetReal(TLCSGRIDVALUE_UPPER));
      }
      break;
    case MSG_DESCRIPTION_CHECKDRAGANDDROP:
      if (CheckLinkDrop(data, TLCSGRIDVALUE_SOURCE,
                        {kGasContainer, kLiquidContainer, kVectorChannel, kScalarChannel, kTemperatureChannel,
                         kFireChannel, kFuelChannel}))
        return TRUE;
      break;
    default:
      break;
  }
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_Constraint_GridValue_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  // Loading has to come first, because the calls below change entries of the loaded description.
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  const BaseList2D* source = LinkedObject(node, TLCSGRIDVALUE_SOURCE);
  // The speed scale is shown just for sources measured by speed, a vector channel or a fluid
  // container. An empty link counts as not being one.
  const Bool speed =
      source && (source->GetType() == kVectorChannel || IsFluidContainer(dynamic_cast<const BaseObject*>(source)));
  HideDescriptionParameter(description, nullptr, TLCSGRIDVALUE_SPEED_SCALE, !speed);
  // The input range is overwritten from the band on validation, and this node has its own curve
  // parameters, so the common ones are hidden.
  for (LONG id : {TLCONSTRAINT_INPUT_MIN, TLCONSTRAINT_INPUT_MAX, TLCONSTRAINT_USE_CURVE, TLCONSTRAINT_CURVE})
    HideDescriptionParameter(description, nullptr, id, TRUE);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

// ---- "CS::Grid Channel Average"

Bool C4D_Constraint_GridChannelAverage_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLink(TLCSAVERAGE_CHANNEL, nullptr);
    // A mean of the positive cells below this counts as 0 before it is normalised. With a channel
    // range of -1 to 4, a mean of 0.25 becomes (0 + 1) / 4 = 0.25.
    bc->SetReal(TLCSAVERAGE_THRESHOLD, 0.5);
  }
  return InitConstraint(node);
}

Bool C4D_Constraint_GridChannelAverage_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND) {
    // The scene's scalar channels are offered as well, as the grid value's button does.
    static const std::vector<LinkButtonRow> kRows = {
        {TLCSAVERAGE_CHANNEL_LINK,
         TLCSAVERAGE_CHANNEL,
         {CollectScalarChannels},
         {{kScalarChannel, "Scalar Channel"},
          {kFireChannel, "Fire Channel"},
          {kFuelChannel, "Fuel Channel"},
          {kTemperatureChannel, "Temperature Channel"}}},
    };
    if (RunButton(node, data, kRows)) return TRUE;
  }
  return C4D_TolumNode::Message(node, type, data);
}

// Replaces the base drawing entirely, so neither a field nor a pen is set. The average gives the
// same factor at every position, so a field would have no variation to show.
LONG C4D_Constraint_GridChannelAverage_Object::DrawNode(BaseObject* op, LONG drawpass, BaseDraw* bd,
                                                        BaseDrawHelp* bh) {
  return 2;
}

// ---- "CS::Obstacle Fractions"

Bool C4D_Constraint_Fractions_Object::Init(GeListNode* node) {
  // The solver link is the one parameter this kind sets itself; the rest are the shared defaults.
  if (BaseContainer* bc = NodeContainer(node)) bc->SetLink(TLCSFRACTIONS_SOLVER, nullptr);
  return InitConstraint(node);
}

Bool C4D_Constraint_Fractions_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND) {
    static const std::vector<LinkButtonRow> kRows = {
        {TLCSFRACTIONS_SOLVER_LINK,
         TLCSFRACTIONS_SOLVER,
         {CollectAllSolvers},
         {{kGasContainer, "Gaseous Dynamics"}, {kLiquidContainer, "Liquid Dynamics"}}},
    };
    if (RunButton(node, data, kRows)) return TRUE;
  }
  return C4D_TolumNode::Message(node, type, data);
}

// ---- "CS::Volume"

Bool C4D_Constraint_Volume_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLink(TLCSVOLUME_SOURCE, nullptr);
    // Scaling by distance starts off, and the two-point linear curve prepared for it has no bends
    // until it is edited.
    bc->SetBool(TLCSVOLUME_SCALE_BY_DISTANCE, FALSE);
    bc->SetReal(TLCSVOLUME_ISO_OFFSET, 0.0);
    SplineData curve;
    curve.MakeLinearSplineLinear(2);
    bc->SetData(TLCSVOLUME_DISTANCE_CURVE, GeData(CUSTOMDATATYPE_SPLINE, curve));
  }
  return InitConstraint(node);
}

Bool C4D_Constraint_Volume_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND) {
    static const std::vector<LinkButtonRow> kRows = {
        {TLCSVOLUME_SOURCE_LINK,
         TLCSVOLUME_SOURCE,
         {CollectGeometryObjects},
         {{kCsgObject, "CSG"}, {kVolumeObject, "Volume"}, {kLiquidContainer, "Liquid Dynamics"}}},
    };
    RunButton(node, data, kRows);
  } else if (type == MSG_DESCRIPTION_CHECKDRAGANDDROP) {
    if (!CheckLinkDrop(data, TLCSVOLUME_SOURCE,
                       {kVolumeObject, kMultiVolume, kLiquidContainer, kViscousContainer, kCsgObject})) {
      // CheckLinkDrop also returns FALSE for null data, so the pointer is tested again. A drop on
      // any other parameter is accepted here.
      if (auto* dd = static_cast<DescriptionCheckDragAndDrop*>(data)) dd->result = TRUE;
    }
  }
  return TRUE;
}

Bool C4D_Constraint_Volume_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  const BaseList2D* source = LinkedObject(node, TLCSVOLUME_SOURCE);
  // The liquid's surface gives inside or outside only: no distance to scale by.
  const Bool hide = !source || IsLiquidContainer(source);
  // An empty link hides these as well. The casts give the braced list the single element type that
  // its deduction needs.
  for (LONG id : {LONG(TLCSVOLUME_SCALE_BY_DISTANCE), LONG(TLCONSTRAINT_CURVE), LONG(TLCONSTRAINT_USE_CURVE)})
    HideDescriptionParameter(description, nullptr, id, hide);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

// ---- "CS::Falloff"

Bool C4D_Constraint_Quadrics_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLong(TLCSFALLOFF_SHAPE, TLCSFALLOFF_SHAPE_SPHERE);
    // Size serves the shapes other than the sphere, which uses the radius. Read as a torus it
    // means a ring of 50 and a tube of 20, which already keeps the tube within the ring.
    bc->SetVector(TLCSFALLOFF_SIZE, Vector(50.0, 20.0, 50.0));
    bc->SetReal(TLCSFALLOFF_RADIUS, 20.0);
  }
  return InitConstraint(node);
}

Bool C4D_Constraint_Quadrics_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_VALIDATE) {
    BaseContainer* bc = NodeContainer(node);
    if (bc && bc->GetLong(TLCSFALLOFF_SHAPE) == TLCSFALLOFF_SHAPE_TORUS) {
      Vector size = bc->GetVector(TLCSFALLOFF_SIZE);
      // Keeps the tube no thicker than the ring radius, also after the ring was made smaller or
      // the shape was switched. A size of (15, 20, 50) becomes (15, 15, 50); z is left alone, as
      // the torus does not use it.
      if (size.y > size.x) {
        size.y = size.x;
        bc->SetVector(TLCSFALLOFF_SIZE, size);
      }
    }
  }
  return TRUE;
}

Bool C4D_Constraint_Quadrics_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  const BaseContainer* bc = NodeContainer(node);
  const Bool sphere = bc->GetLong(TLCSFALLOFF_SHAPE) == TLCSFALLOFF_SHAPE_SPHERE;
  // Exactly one of the two is visible, matching the parameter that the handles and the outline
  // read for the shape.
  HideDescriptionParameter(description, nullptr, TLCSFALLOFF_SIZE, sphere);
  HideDescriptionParameter(description, nullptr, TLCSFALLOFF_RADIUS, !sphere);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

// The base's field handles come first and the size handles follow. A torus has 5 handles with the
// field shown and 2 without it; hiding the display removes both groups.
LONG C4D_Constraint_Quadrics_Object::GetHandleCount(BaseObject* op) {
  if (!op || !DisplayOn(op->GetDataInstance())) return 0;
  return C4D_Constraint_Base_Object::GetHandleCount(op) + SizeHandleCount(op->GetDataInstance()->GetLong(TLCSFALLOFF_SHAPE));
}

void C4D_Constraint_Quadrics_Object::GetHandle(BaseObject* op, LONG i, HandleInfo& info) {
  if (!op || i < 0 || !DisplayOn(op->GetDataInstance())) return;
  const LONG common = C4D_Constraint_Base_Object::GetHandleCount(op);
  if (i < common) {
    C4D_Constraint_Base_Object::GetHandle(op, i, info);
    return;
  }
  const BaseContainer* bc = op->GetDataInstance();
  const LONG shape = bc->GetLong(TLCSFALLOFF_SHAPE);
  // Index within the size handles. With the field shown, handle 4 of a torus is 4 - 3 = 1, its
  // tube; without the field, the tube is handle 1. GetHandle and SetHandle must compute this
  // alike, or a drag would change another parameter than the one grabbed.
  const LONG k = i - common;
  if (k >= SizeHandleCount(shape)) return;
  // Placing the sphere's radius in x lets the position formula below serve every shape.
  Vector size = shape == TLCSFALLOFF_SHAPE_SPHERE ? Vector(bc->GetReal(TLCSFALLOFF_RADIUS), 0, 0)
                                                  : bc->GetVector(TLCSFALLOFF_SIZE);
  // The cylinder's handle stands at a.y, the height its falloff reaches.
  info.position = Axis(k) * Component(size, k);
  info.direction = Axis(k);
  info.type = 0;
}

void C4D_Constraint_Quadrics_Object::SetHandle(BaseObject* op, LONG i, Vector p, const HandleInfo& info) {
  if (!op || i < 0) return;
  BaseContainer* bc = op->GetDataInstance();
  const LONG common = C4D_Constraint_Base_Object::GetHandleCount(op);
  const LONG shape = bc->GetLong(TLCSFALLOFF_SHAPE);
  const LONG k = i - common;
  if (DisplayOn(bc) && k >= 0 && k < SizeHandleCount(shape)) {
    if (shape == TLCSFALLOFF_SHAPE_SPHERE) {
      bc->SetReal(TLCSFALLOFF_RADIUS, DraggedLength(p, Axis(0), kHandleLimit));
    } else {
      Vector size = bc->GetVector(TLCSFALLOFF_SIZE);
      // The tube cannot be dragged past the ring radius, the same rule that validation enforces. A
      // negative ring counts as 0, so the limit itself never drops below 0.
      const Real limit = shape == TLCSFALLOFF_SHAPE_TORUS && k == 1 ? std::max(size.x, 0.0) : kHandleLimit;
      Component(size, k) = DraggedLength(p, Axis(k), limit);
      bc->SetVector(TLCSFALLOFF_SIZE, size);
    }
  }
  // Called for size handles too, which the base turns away: with the field shown their index is 3
  // or more, and without the field it returns before writing.
  C4D_Constraint_Base_Object::SetHandle(op, i, p, info);
}

LONG C4D_Constraint_Quadrics_Object::DrawNode(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) {
  // Draws the field if it is on and otherwise leaves the pen that colours the outline below. Its
  // result is dropped because the outline has its own conditions.
  C4D_Constraint_Base_Object::DrawNode(op, drawpass, bd, bh);
  if (drawpass != DRAWPASS_OBJECT) return 1;
  if (!op || !bd) return 2;
  const BaseContainer* bc = op->GetDataInstance();
  if (op->GetEditorMode() == MODE_OFF || !DisplayOn(bc)) return 2;
  // Full intensity gives 0 and zero intensity gives -255; 0.5 gives -127, as the conversion cuts
  // off the fraction.
  bd->SetTransparency(LONG(-255.0 * (1.0 - Clamp01(bc->GetReal(TLCONSTRAINT_INTENSITY)))));
  const Matrix mg = op->GetMg();
  // The outline functions receive the object's global matrix and compute world positions from it,
  // so the drawing matrix has to be the identity. Otherwise the object's transform would apply
  // twice.
  bd->SetMatrix_Matrix(op, Matrix());
  const Vector a = bc->GetVector(TLCSFALLOFF_SIZE);
  switch (bc->GetLong(TLCSFALLOFF_SHAPE)) {
    case TLCSFALLOFF_SHAPE_ELLIPSOID:
      DrawAxisCircles(mg, bd, a);
      break;
    case TLCSFALLOFF_SHAPE_BOX:
      // Size holds half lengths measured from the centre: (50, 20, 50) draws a box 100 by 40 by
      // 100.
      DrawBox(-a, a, bd, mg);
      break;
    case TLCSFALLOFF_SHAPE_TORUS:
      DrawTorusOutline(mg, bd, a.x, a.y);
      break;
    case TLCSFALLOFF_SHAPE_CYLINDER:
      DrawCylinderOutline(mg, bd, a);
      break;
    // Takes the sphere and any unlisted shape value, drawn as an ellipsoid with three equal radii.
    default: {
      const Real r = bc->GetReal(TLCSFALLOFF_RADIUS);
      DrawAxisCircles(mg, bd, Vector(r, r, r));
      break;
    }
  }
  // Puts transparency and matrix back, so that later drawing does not inherit them. Without a
  // helper the matrix stays the identity.
  bd->SetTransparency(0);
  bd->SetMatrix_Matrix(op, bh ? bh->GetMg() : Matrix());
  return 1;
}

void DrawCylinderOutline(const Matrix& m, BaseDraw* bd, const Vector& a) {
  if (!bd) return;
  // The axes carry the object's own scale and are stretched by the half sizes, so the caps may be
  // elliptical. With a.y = 20 they stand 20 above and below the centre, and four lines join them.
  const Vector x = m.v1 * a.x, y = m.v2 * a.y, z = m.v3 * a.z;
  for (Real side : {-1.0, 1.0}) bd->DrawCircle(Matrix(m.off + y * side, x, z, y));
  for (const Vector& rim : {x, -x, z, -z}) bd->DrawLine(m.off + rim - y, m.off + rim + y, 0);
}

void DrawTorusOutline(const Matrix& m, BaseDraw* bd, Real ring, Real tube) {
  if (!bd) return;
  // Ring is the distance from the centre to the middle of the tube. A ring of 50 and a tube of 20
  // give rims of radius 70 and 30, and top and bottom circles of radius 50 at heights 20 and -20.
  const Vector x = m.v1, y = m.v2, z = m.v3;
  // Outer and inner rims, then the top and the bottom of the tube, all in the ring plane.
  for (Real r : {ring + tube, ring - tube}) bd->DrawCircle(Matrix(m.off, x * r, z * r, y));
  for (Real side : {-1.0, 1.0}) bd->DrawCircle(Matrix(m.off + y * (side * tube), x * ring, z * ring, y));
  // Four cross-sections of the tube.
  for (const Vector& d : {x, -x, z, -z}) bd->DrawCircle(Matrix(m.off + d * ring, d * tube, y * tube, Cross(d, y)));
}
