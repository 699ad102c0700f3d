/*
 * Implements five settings nodes that hold parameters and links but show no geometry of their own.
 * `Init` fills the container and then runs the node base's `Init`. The description methods hide
 * rows according to the current values, and the two emission nodes also disable fields. Button
 * presses arrive through `Message`, which opens a link menu where one applies and then passes the
 * message on to the node base.
 */
#include "nodes/settings_nodes.h"

#include "core/scene_queries.h"
#include "host/spline_data.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "nodes/operator_nodes.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// Host objects the alignment's object button offers: those whose type info shares this bit.
constexpr LONG kAlignmentObjectInfo = 4;
// Knot flags of the kernel curve's ends.
constexpr LONG kKnotFlagsStart = 32;
// The first knot carries 32, the last 96 and the middle one 0.
constexpr LONG kKnotFlagsEnd = 96;

// A null node, or one that is no `BaseList2D`, has no document and gives null.
BaseDocument* DocumentOf(GeListNode* node) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  return bl ? bl->GetDocument() : nullptr;
}

// Whether link `id` of `node`'s container names an object of the node's document.
Bool Links(GeListNode* node, LONG id) {
  // The link is resolved, not just looked up: one whose target cannot be found in the document
  // counts as not linked, and so does a node without a container.
  const BaseContainer* bc = NodeContainer(node);
  return bc && bc->GetLink(id, DocumentOf(node)) != nullptr;
}

// Each call builds a new curve, so every container is filled from its own.
GeData NewCurve() {
  SplineData curve;
  curve.MakeLinearSplineLinear(4);
  return GeData(CUSTOMDATATYPE_SPLINE, curve);
}

// Objects of `op` and below, then of its followers, whose type info shares a bit with `mask`.
void CollectObjectsByInfo(BaseObject* op, LONG mask, std::vector<BaseList2D*>& out) {
  // The loop takes the followers and the recursion takes the children, so parents come before
  // children: A with child A1 and follower B gives A, A1, B. A null `op` ends a branch.
  for (; op; op = op->GetNext()) {
    if (op->GetInfo() & mask) out.push_back(op);
    CollectObjectsByInfo(op->GetDown(), mask, out);
  }
}

// Every message goes on to the node base after the buttons of `rows`, over the scene of the
// active document.
Bool AnswerButtonsInActiveDocument(C4D_TolumNode* self, GeListNode* node, LONG type, void* data,
                                   const std::vector<LinkButtonRow>& rows) {
  if (type == MSG_DESCRIPTION_COMMAND)
    RunLinkButton(FindSceneOfObject(dynamic_cast<BaseObject*>(node), GetActiveDocument()),
                  dynamic_cast<BaseList2D*>(node), static_cast<const DescriptionCommand*>(data), rows);
  // The qualified name calls the node base directly. A virtual call would land in the caller's own
  // `Message` again and never end.
  return self->C4D_TolumNode::Message(node, type, data);
}

// Shared by the button tables of both emission nodes.
const LinkMenuEntry kEmissionRate{1300011, "Emission Rate"};
const LinkMenuEntry kDuration{ID_TLDURATION_NODE, "Duration"};

}  // namespace

void CollectEmissionRates(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectSceneObjects(scene, list, out, kCategoryEmission, kDataBitAny, 0, kDataBitAny, true, kDataBitAny);
}

// ---- "Duration"

Bool C4D_Duration_Object::Init(GeListNode* node) {
  // The times exist twice, as reals and as frame counts. Both sets get values here, so switching
  // TLDURATION_IN_FRAMES finds the other one filled.
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetBool(TLDURATION_IN_FRAMES, FALSE);
    bc->SetReal(TLDURATION_START, 0.0);
    bc->SetReal(TLDURATION_LENGTH, 0.0);
    bc->SetReal(TLDURATION_GAP, 10.0);
    bc->SetLong(TLDURATION_START_FRAMES, 0);
    bc->SetLong(TLDURATION_LENGTH_FRAMES, 0);
    bc->SetLong(TLDURATION_GAP_FRAMES, 10);
    bc->SetLong(TLDURATION_REPEAT, 0);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_Duration_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  return DescribeWithRules(node, description, flags, [](Description* d, AtomArray* objects, const BaseContainer& bc) {
    // One of the two sets is visible at a time, and a gap shows only with a repeat. The defaults
    // show the real start and length; frames with a repeat of 2 show all three frame rows.
    const Bool frames = bc.GetBool(TLDURATION_IN_FRAMES);
    const Bool once = bc.GetLong(TLDURATION_REPEAT) == 0;
    HideDescriptionParameter(d, objects, TLDURATION_START, frames);
    HideDescriptionParameter(d, objects, TLDURATION_LENGTH, frames);
    HideDescriptionParameter(d, objects, TLDURATION_GAP, frames || once);
    HideDescriptionParameter(d, objects, TLDURATION_START_FRAMES, !frames);
    HideDescriptionParameter(d, objects, TLDURATION_LENGTH_FRAMES, !frames);
    HideDescriptionParameter(d, objects, TLDURATION_GAP_FRAMES, !frames || once);
    HideDescriptionParameter(d, objects, TLBASE_GROUP, TRUE);
  });
}

// An empty polygon object, with no points and no polygons, allocated anew on each call.
BaseObject* C4D_Duration_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  return PolygonObject::Alloc(0, 0);
}

// ---- "Alignment"

Bool C4D_AlignmentVector_Object::Init(GeListNode* node) {
  // The mode starts at X, which keeps the direction row hidden; its vector already holds (0, 1, 0)
  // when the user switches to the direction mode.
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLong(TLALIGNMENT_MODE, TLALIGNMENT_MODE_X);
    bc->SetBool(TLALIGNMENT_INVERT, FALSE);
    bc->SetVector(TLALIGNMENT_DIRECTION, Vector(0, 1, 0));
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_AlignmentVector_Object::Message(GeListNode* node, LONG type, void* data) {
  auto* op = dynamic_cast<BaseObject*>(node);
  // The cast is harmless for other message types because `cmd` is read only after the type test
  // below has passed; that test has to stay first in the condition.
  const auto* cmd = static_cast<const DescriptionCommand*>(data);
  BaseDocument* active = GetActiveDocument();
  // Two documents are involved: the node needs a scene in its own document, while the objects
  // offered come from the active one.
  if (type == MSG_DESCRIPTION_COMMAND && op && cmd && PressedButton(cmd) == TLALIGNMENT_OBJECT_LINK && active &&
      FindSceneOfObject(op, op->GetDocument())) {
    std::vector<BaseList2D*> objects;
    CollectObjectsByInfo(active->GetFirstObject(), kAlignmentObjectInfo, objects);
    ShowLinkMenu(FromNodeGroup(cmd), {}, objects, op, op->GetDataInstance(), TLALIGNMENT_OBJECT,
                 {{Onull, "Null-Object"}}, FALSE, LINKMENU_CREATE_ALWAYS);
  }
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_AlignmentVector_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  return DescribeWithRules(node, description, flags, [](Description* d, AtomArray* objects, const BaseContainer& bc) {
    // The vector row shows only in the direction mode; the node base's group stays hidden in all
    // modes.
    HideDescriptionParameter(d, objects, TLALIGNMENT_DIRECTION,
                             bc.GetLong(TLALIGNMENT_MODE) != TLALIGNMENT_MODE_DIRECTION);
    HideDescriptionParameter(d, objects, TLBASE_GROUP, TRUE);
  });
}

BaseObject* C4D_AlignmentVector_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  return PolygonObject::Alloc(0, 0);
}

// ---- "Falloff Kernel"

Bool C4D_Kernel_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLong(TLKERNEL_TYPE, 6);
    // The curve falls from 1 at 0 through 0.8 at 0.4 to 0 at 1, so most of the drop lies in the
    // outer part.
    SplineData curve;
    curve.InsertKnot(0.0, 1.0, kKnotFlagsStart);
    curve.InsertKnot(0.4, 0.8, 0);
    curve.InsertKnot(1.0, 0.0, kKnotFlagsEnd);
    bc->SetData(TLKERNEL_CURVE, GeData(CUSTOMDATATYPE_SPLINE, curve));
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_Kernel_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  return DescribeWithRules(node, description, flags, [](Description* d, AtomArray* objects, const BaseContainer& bc) {
    // The curve row appears only for the curve type, although `Init` fills the curve for every new
    // node.
    HideDescriptionParameter(d, objects, TLKERNEL_CURVE, bc.GetLong(TLKERNEL_TYPE) != TLKERNEL_TYPE_CURVE);
    HideDescriptionParameter(d, objects, TLBASE_GROUP, TRUE);
  });
}

BaseObject* C4D_Kernel_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  return PolygonObject::Alloc(0, 0);
}

// ---- "Settings::Grid Emission"

Bool C4D_Emission_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    // The scalar and the vector value are both set to one, so turning on TLEMISSION_USE_VECTOR
    // starts from the same amount in every component.
    bc->SetBool(TLEMISSION_INTERPOLATE, FALSE);
    bc->SetLong(TLEMISSION_WRITE_MODE, 0);
    bc->SetBool(TLEMISSION_PER_SUBSTEP, FALSE);
    bc->SetLong(TLEMISSION_WEIGHT_MODE, 0);
    bc->SetReal(TLEMISSION_VALUE, 1.0);
    bc->SetVector(TLEMISSION_VECTOR_VALUE, Vector(1, 1, 1));
    bc->SetBool(TLEMISSION_USE_VECTOR, FALSE);
    bc->SetData(TLEMISSION_WEIGHT_CURVE, NewCurve());
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_Emission_Object::Message(GeListNode* node, LONG type, void* data) {
  // Rate and cap offer the same objects and the same new node; they differ in the link that is
  // filled.
  static const std::vector<LinkButtonRow> kRows = {
      {TLEMISSION_RATE_LINK, TLEMISSION_RATE, {CollectEmissionRates}, {kEmissionRate}},
      {TLEMISSION_CAP_LINK, TLEMISSION_CAP, {CollectEmissionRates}, {kEmissionRate}},
      {TLEMISSION_DURATION_LINK, TLEMISSION_DURATION, {CollectDurations}, {kDuration}},
  };
  return AnswerButtonsInActiveDocument(this, node, type, data, kRows);
}

Bool C4D_Emission_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  // Looked up outside the rules because those receive the container but not the node, whose
  // document is needed to resolve the link.
  const Bool linked = Links(node, TLEMISSION_RATE);
  return DescribeWithRules(node, description, flags, [&](Description* d, AtomArray* objects, const BaseContainer& bc) {
    // A linked rate hides the switch and both values. Without a link, the switch leaves one of the
    // two visible: the vector when it is on, the scalar when it is off.
    const Bool byVector = bc.GetBool(TLEMISSION_USE_VECTOR);
    HideDescriptionParameter(d, objects, TLEMISSION_USE_VECTOR, linked);
    HideDescriptionParameter(d, objects, TLEMISSION_VALUE, linked || byVector);
    HideDescriptionParameter(d, objects, TLEMISSION_VECTOR_VALUE, linked || !byVector);
    HideDescriptionParameter(d, objects, TLBASE_GROUP, TRUE);
  });
}

Bool C4D_Emission_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                                       const BaseContainer* itemdesc) {
  const BaseContainer* bc = NodeContainer(node);
  // The weight curve can be edited only in weight mode 2. For this id the node base is not asked,
  // and a node without a container leaves it disabled.
  if (id[0].id == TLEMISSION_WEIGHT_CURVE) return bc && bc->GetLong(TLEMISSION_WEIGHT_MODE) == 2;
  return C4D_TolumNode::GetDEnabling(node, id, t_data, flags, itemdesc);
}

BaseObject* C4D_Emission_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  return PolygonObject::Alloc(0, 0);
}

// ---- "Settings::Particle Emission"

Bool C4D_ParticleEmissionSettings_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    // The rate value and the curve are filled even though a link may later disable them, so they
    // are there again once the link is removed.
    bc->SetReal(TLPEMISSION_RATE_VALUE, 1000.0);
    bc->SetBool(TLPEMISSION_PER_FRAME, FALSE);
    bc->SetReal(TLPEMISSION_SPEED, 1.0);
    bc->SetData(TLPEMISSION_CURVE, NewCurve());
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_ParticleEmissionSettings_Object::Message(GeListNode* node, LONG type, void* data) {
  // The alignment row offers a third kind of object, so this table shares only the rate and
  // duration entries with the grid emission node.
  static const std::vector<LinkButtonRow> kRows = {
      {TLPEMISSION_RATE_LINK, TLPEMISSION_RATE, {CollectEmissionRates}, {kEmissionRate}},
      {TLPEMISSION_ALIGNMENT_LINK,
       TLPEMISSION_ALIGNMENT,
       {CollectAlignmentVectors},
       {{ID_TLALIGNMENT_NODE, "Alignment"}}},
      {TLPEMISSION_DURATION_LINK, TLPEMISSION_DURATION, {CollectDurations}, {kDuration}},
  };
  return AnswerButtonsInActiveDocument(this, node, type, data, kRows);
}

Bool C4D_ParticleEmissionSettings_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data,
                                                       LONG flags, const BaseContainer* itemdesc) {
  // A linked duration disables the curve, and a linked rate disables the fixed rate value. The
  // node base decides for all other ids only, so its answer cannot enable or disable these two.
  switch (id[0].id) {
    case TLPEMISSION_CURVE:
      return !Links(node, TLPEMISSION_DURATION);
    case TLPEMISSION_RATE_VALUE:
      return !Links(node, TLPEMISSION_RATE);
    default:
      return C4D_TolumNode::GetDEnabling(node, id, t_data, flags, itemdesc);
  }
}
