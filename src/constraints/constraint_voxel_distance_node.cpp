/*
 * Keeps the host parameters of the distance constraint consistent and shows them in the viewport.
 * The distance parameter is the source: Init, the validate message and a handle drag each copy it
 * into the remap's upper bound, which the description hides so that a user can't set the two
 * apart. The linked object decides which mode parameter is visible. The display and field switches
 * decide which handle indices exist, and GetHandle and SetHandle share one index test so that they
 * agree on what a given index means.
 */
#include "constraints/constraint_voxel_distance_node.h"

#include <algorithm>
#include <vector>

#include "core/object_collector.h"
#include "core/scene_queries.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "nodebase/viewport_draw.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// Used both to offer a new mesh in the link menu and to recognise a linked one in GetDDescription,
// so the two stay in step.
constexpr LONG kMeshNode = 1300143;
constexpr Real kHandleLimit = 1e20;

Bool DisplayOn(const BaseContainer* bc) { return bc->GetBool(TLCONSTRAINT_DISPLAY); }
Bool FieldOn(const BaseContainer* bc) { return DisplayOn(bc) && bc->GetBool(TLCONSTRAINT_FIELD); }

// Handle 3 follows the three field handles; without the field every index is the distance handle.
Bool IsDistanceHandle(const BaseContainer* bc, LONG i) { return DisplayOn(bc) && (!FieldOn(bc) || i == 3); }

// Has to follow each write of the distance here. With both at 250, a point 125 units away gives
// 0.5; a bound left at 100 would put the top of the factor at the wrong radius.
void CopyDistanceIntoRange(BaseContainer* bc) {
  bc->SetReal(TLCONSTRAINT_INPUT_MAX, bc->GetReal(TLCSDISTANCE_DISTANCE));
}

// Gives null for a node without a container as well as for an empty link, so callers have one case
// to test.
const BaseList2D* LinkedObject(const GeListNode* node) {
  const BaseContainer* bc = NodeContainer(node);
  auto* bl = dynamic_cast<const BaseList2D*>(node);
  return bc ? bc->GetLink(TLCSDISTANCE_OBJECT, bl ? bl->GetDocument() : nullptr) : nullptr;
}

void OpenObjectMenu(GeListNode* node, const DescriptionCommand* cmd) {
  auto* op = dynamic_cast<BaseObject*>(node);
  if (!op || !cmd || PressedButton(cmd) != TLCSDISTANCE_OBJECT_LINK) return;
  TolumScene* scene = GetSceneOfNode(op);
  if (!scene) return;
  std::vector<iBase*> meshes;
  CollectMeshesAndMultiMeshes(scene, nullptr, meshes, false, false);
  std::vector<BaseObject*> splines;
  if (BaseDocument* active = GetActiveDocument()) CollectHostObjectsOfType(active, splines, OBJECT_ISSPLINE, Ospline, nullptr);
  // A vector of BaseObject pointers does not convert to one of BaseList2D pointers, so the
  // elements are converted one by one.
  std::vector<BaseList2D*> hosts(splines.begin(), splines.end());
  std::vector<LinkMenuEntry> kinds;
  for (LONG id = Osplineprimitive_first; id <= Osplineprimitive_last; ++id) kinds.push_back({id, "Spline"});
  kinds.push_back({kMeshNode, "Mesh"});
  ShowLinkMenu(FromNodeGroup(cmd), meshes, hosts, op, op->GetDataInstance(), TLCSDISTANCE_OBJECT, kinds, FALSE,
               LINKMENU_CREATE_ALWAYS);
}

}  // namespace

Bool C4D_Constraint_VoxelDistance_Object::Init(GeListNode* node) {
  BaseContainer* bc = NodeContainer(node);
  if (bc) {
    bc->SetLink(TLCSDISTANCE_OBJECT, nullptr);
    bc->SetReal(TLCSDISTANCE_DISTANCE, 100.0);
    bc->SetLong(TLCSDISTANCE_MESHMODE, TLCSDISTANCE_MESHMODE_VERTEX);
    bc->SetLong(TLCSDISTANCE_SPLINEMODE, TLCSDISTANCE_SPLINEMODE_SEGMENT);
  }
  const Bool ok = InitConstraint(node);
  // The common defaults set the range to [0, 1]; it is the distance here from the start.
  if (bc) CopyDistanceIntoRange(bc);
  // The common setup's result is returned after the range is corrected, so the copy happens even
  // if that setup failed.
  return ok;
}

Bool C4D_Constraint_VoxelDistance_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND) {
    OpenObjectMenu(node, static_cast<const DescriptionCommand*>(data));
  } else if (type == MSG_DESCRIPTION_VALIDATE) {
    if (BaseContainer* bc = NodeContainer(node)) CopyDistanceIntoRange(bc);
  }
  return TRUE;
}

Bool C4D_Constraint_VoxelDistance_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  const BaseList2D* link = LinkedObject(node);
  const auto* object = dynamic_cast<const BaseObject*>(link);
  HideDescriptionParameter(description, nullptr, TLCSDISTANCE_MESHMODE, !link || link->GetType() != kMeshNode);
  // Tests the info flag and not a type id, so a generator that declares itself a spline shows the
  // mode too.
  HideDescriptionParameter(description, nullptr, TLCSDISTANCE_SPLINEMODE,
                           !object || !(object->GetInfo() & OBJECT_ISSPLINE));
  HideDescriptionParameter(description, nullptr, TLCONSTRAINT_INPUT_MAX, TRUE);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

LONG C4D_Constraint_VoxelDistance_Object::GetHandleCount(BaseObject* op) {
  if (!op || !DisplayOn(op->GetDataInstance())) return 0;
  return C4D_Constraint_Base_Object::GetHandleCount(op) + 1;
}

void C4D_Constraint_VoxelDistance_Object::GetHandle(BaseObject* op, LONG i, HandleInfo& info) {
  // Negative indices must stop here: with the field off, IsDistanceHandle accepts whatever index
  // it gets.
  if (!op || i < 0) return;
  const BaseContainer* bc = op->GetDataInstance();
  if (IsDistanceHandle(bc, i)) {
    info.position = Vector(bc->GetReal(TLCSDISTANCE_DISTANCE), 0.0, 0.0);
    info.direction = Vector(1.0, 0.0, 0.0);
    info.type = 0;
    return;
  }
  C4D_Constraint_Base_Object::GetHandle(op, i, info);
}

void C4D_Constraint_VoxelDistance_Object::SetHandle(BaseObject* op, LONG i, Vector p, const HandleInfo& info) {
  if (!op || i < 0) return;
  BaseContainer* bc = op->GetDataInstance();
  if (IsDistanceHandle(bc, i)) {
    // The dot product keeps only the part along x: (60, 5, 0) gives 60, and (-20, 5, 0) gives -20,
    // which becomes 0.
    const Real along = p * Vector(1.0, 0.0, 0.0);
    bc->SetReal(TLCSDISTANCE_DISTANCE, along > 0.0 ? std::min(along, kHandleLimit) : 0.0);
    CopyDistanceIntoRange(bc);
  }
  C4D_Constraint_Base_Object::SetHandle(op, i, p, info);
}

LONG C4D_Constraint_VoxelDistance_Object::DrawNode(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) {
  C4D_Constraint_Base_Object::DrawNode(op, drawpass, bd, bh);
  if (drawpass != DRAWPASS_OBJECT) return 1;
  if (!op || !bd) return 2;
  const BaseContainer* bc = op->GetDataInstance();
  if (op->GetEditorMode() == MODE_OFF || !DisplayOn(bc)) return 2;
  // DrawAxisCircles receives the object's matrix as an argument, so the view's own matrix is
  // identity meanwhile.
  bd->SetMatrix_Matrix(op, Matrix());
  const Real r = bc->GetReal(TLCSDISTANCE_DISTANCE);
  DrawAxisCircles(op->GetMg(), bd, Vector(r, r, r));
  bd->SetMatrix_Matrix(op, bh ? bh->GetMg() : Matrix());
  return 1;
}
