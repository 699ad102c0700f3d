/*
 * Gives the follow-spline operator its default parameters, its link menus, its drop check and the
 * rules that hide or grey out its fields. Init fills the node's container, and the description and
 * enabling callbacks read the current choices back from it, so no state is kept in the class
 * itself. Message sends a button press to one of three menu builders, depending on whether the
 * candidates come from the host document, the scene's vector properties or a fixed table of rows.
 * Whatever is not answered here passes on to C4D_TolumNode.
 */
#include "nodes/follow_spline_node.h"

#include <utility>
#include <vector>

#include "core/object_collector.h"
#include "core/scene_queries.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "nodes/operator_nodes.h"
#include "particles/particle_properties.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

constexpr LONG kSplineProfile = 5152;
constexpr LONG kParticleTracer = 1300155;

// One matching test is enough: the info flag covers objects that declare themselves splines, the
// type checks cover the spline object, what derives from it, and the profile. Null and elements
// that are not objects fail the cast and answer false.
bool IsSplineLike(const BaseList2D* element) {
  const auto* op = dynamic_cast<const BaseObject*>(element);
  if (!op) return false;
  return (op->GetInfo() & OBJECT_ISSPLINE) || op->GetType() == Ospline || op->IsInstanceOf(Ospline) ||
         op->IsInstanceOf(kSplineProfile);
}

void OpenSplineMenu(BaseObject* op, const DescriptionCommand* cmd) {
  std::vector<BaseObject*> splines;
  // Splines are host objects, so they are taken from the active document and not from the particle
  // scene. Without an active document the list stays empty and the menu offers only the kinds to
  // create.
  if (BaseDocument* active = GetActiveDocument()) CollectHostObjectsOfType(active, splines, OBJECT_ISSPLINE, Ospline, nullptr);
  std::vector<LinkMenuEntry> kinds;
  // The range includes both ends, so each primitive id gets an entry; they share one label and
  // differ by id.
  for (LONG id = Osplineprimitive_first; id <= Osplineprimitive_last; ++id) kinds.push_back({id, "Spline"});
  kinds.push_back({kParticleTracer, "Particle Tracer"});
  BuildLinkPopupEx(FromNodeGroup(cmd), std::vector<BaseList2D*>(splines.begin(), splines.end()), {}, op,
                   op->GetDataInstance(), TLPOPFOLLOWSPLINE_SPLINE, kinds, FALSE, LINKMENU_CREATE_ALWAYS, 0);
}

}  // namespace

Bool C4D_Operator_FollowSpline_Object::Init(GeListNode* node) {
  // Without a container the defaults are skipped, but the base Init still runs and decides the
  // result.
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetData(TLPOPFOLLOWSPLINE_GROUPS, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
    // Whole numbers and reals are kept in separate tables because SetLong and SetReal store
    // different types. A new default belongs in the table whose type its readers ask for.
    const std::pair<LONG, LONG> ints[] = {{1005, 4}, {1008, 2}, {1009, 1}, {1010, 0},
                                          {1014, 0}, {1020, 1}, {1027, 0}, {1031, 60}};
    for (const auto& [id, v] : ints) bc->SetLong(id, v);
    bc->SetBool(TLPOPFOLLOWSPLINE_OWNSPEED, FALSE);
    const std::pair<LONG, Real> reals[] = {
        {1004, 800.0}, {1006, 150.0}, {1007, 1.0}, {1011, 300.0}, {1012, 0.8}, {1013, 20.0},
        {1015, 1.0},   {1022, 0.0},   {1023, 6.283185307179586},  {1024, 1.0}, {1025, 0.0},
        {1026, 1.0},   {1028, 0.0},   {1029, 0.0}, {1030, 25.0},  {1032, 1.0}, {1033, 0.0}};
    for (const auto& [id, v] : reals) bc->SetReal(id, v);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_Operator_FollowSpline_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND) {
    const auto* cmd = static_cast<const DescriptionCommand*>(data);
    auto* op = dynamic_cast<BaseObject*>(node);
    TolumScene* scene = GetSceneOfNode(op);
    // A node outside a particle scene opens no menu at all, not even the spline menu; its press
    // goes straight to the base class.
    if (cmd && op && scene) {
      // Built at the first press and shared by all nodes of this class afterwards, so the rows
      // must not hold anything that belongs to one node or scene.
      static const std::vector<LinkButtonRow> kRows = {
          {TLPOPFOLLOWSPLINE_DURATION_LINK, TLPOPFOLLOWSPLINE_DURATION, {CollectDurations}, {{1028240, "Duration"}}},
          {TLPOPFOLLOWSPLINE_GROUPS_LINK,
           TLPOPFOLLOWSPLINE_GROUPS,
           {CollectParticleGroups},
           {{1300036, "Particle Group"}},
           TRUE,
           LINKMENU_CREATE_ALWAYS,
           0},
      };
      const LONG pressed = PressedButton(cmd);
      // Answered with TRUE at once, so the base class does not see this press. The other buttons
      // fall through to the base call at the end after their menu has run.
      if (pressed == TLPOPFOLLOWSPLINE_SPLINE_LINK) {
        OpenSplineMenu(op, cmd);
        return TRUE;
      }
      if (pressed == TLPOPFOLLOWSPLINE_PROPERTY_LINK) {
        std::vector<iBase*> candidates;
        std::vector<LinkMenuEntry> entries;
        BuildVectorPropertyPopup(scene, candidates, entries);
        ShowNodeLinkMenu(FromNodeGroup(cmd), candidates, op, TLPOPFOLLOWSPLINE_PROPERTY, entries, FALSE,
                         LINKMENU_CREATE_ALWAYS);
      } else {
        RunLinkButton(scene, op, cmd, kRows);
      }
    }
  } else if (type == MSG_DESCRIPTION_CHECKDRAGANDDROP && data) {
    auto* drop = static_cast<DescriptionCheckDragAndDrop*>(data);
    // The verdict is written for the spline field only; for other fields the result is left as it
    // came, for the base class to settle.
    if (drop->id[0].id == TLPOPFOLLOWSPLINE_SPLINE)
      drop->result = IsSplineLike(dynamic_cast<const BaseList2D*>(drop->element)) ? TRUE : FALSE;
  }
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_Operator_FollowSpline_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  return DescribeWithRules(node, description, flags, [](Description* d, AtomArray* objects, const BaseContainer& bc) {
    // The same comparison drives both calls with opposite sense, so exactly one of the vertex and
    // position fields is visible in any mode.
    const LONG mode = bc.GetLong(TLPOPFOLLOWSPLINE_MODE);
    HideDescriptionParameter(d, objects, TLPOPFOLLOWSPLINE_VERTEX, mode == TLPOPFOLLOWSPLINE_MODE_POSITION);
    HideDescriptionParameter(d, objects, TLPOPFOLLOWSPLINE_POSITION, mode != TLPOPFOLLOWSPLINE_MODE_POSITION);
  });
}

Bool C4D_Operator_FollowSpline_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data,
                                                    LONG flags, const BaseContainer* itemdesc) {
  const BaseContainer* bc = NodeContainer(node);
  if (!bc) return C4D_TolumNode::GetDEnabling(node, id, t_data, flags, itemdesc);
  const LONG mode = bc->GetLong(TLPOPFOLLOWSPLINE_MODE);
  const LONG travel = bc->GetLong(TLPOPFOLLOWSPLINE_TRAVELSPEED);
  switch (id[0].id) {
    case TLPOPFOLLOWSPLINE_SPEED: return !bc->GetBool(TLPOPFOLLOWSPLINE_OWNSPEED);
    // The segment choice applies to modes 2 and 3, the vertex only to mode 2, while the segment
    // number follows the segment choice alone. Likewise travel 1 enables the speed value and
    // travel 2 the steps, so those two are never enabled together.
    case TLPOPFOLLOWSPLINE_SEGMENT_CHOICE: return mode == 2 || mode == 3;
    case TLPOPFOLLOWSPLINE_SEGMENT: return bc->GetLong(TLPOPFOLLOWSPLINE_SEGMENT_CHOICE) == 2;
    case TLPOPFOLLOWSPLINE_VERTEX: return mode == 2;
    case TLPOPFOLLOWSPLINE_SPEEDVALUE: return travel == 1;
    case TLPOPFOLLOWSPLINE_STEPS: return travel == 2;
    default: return C4D_TolumNode::GetDEnabling(node, id, t_data, flags, itemdesc);
  }
}
