/*
 * Gives a new sand node its defaults and turns presses of its two link buttons into menus, handing
 * over to `C4D_TolumNode` at the end of both.
 */
#include "nodes/sand_node.h"

#include <vector>

#include "core/scene_queries.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// Fixes the last argument of `CollectSolvers`, which gives it the three-parameter form the button
// rows are filled with.
void CollectAllSolvers(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectSolvers(scene, list, out, true);
}

}  // namespace

Bool C4D_Sand_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetReal(TLGRIDSAND_FRICTION, 0.9);
    bc->SetReal(TLGRIDSAND_COHESION, 0.1);
    bc->SetReal(TLGRIDSAND_YIELD_SLOPE, 50.0);
    bc->SetReal(TLGRIDSAND_WALL_FRICTION, 0.9);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_Sand_Object::Message(GeListNode* node, LONG type, void* data) {
  // Built at the first message of whatever type, then shared by all sand nodes.
  static const std::vector<LinkButtonRow> kRows = {
      {TLGRIDSAND_SOLVER_LINK, TLGRIDSAND_SOLVER, {CollectAllSolvers}, {{1300003, "Liquid Dynamics"}}},
      {TLGRIDSAND_DENSITY_LINK,
       TLGRIDSAND_DENSITY,
       {CollectScalarChannels},
       {{1300027, "Scalar Channel"}, {1300029, "Fire Channel"}, {1300028, "Fuel Channel"},
        {1300112, "Temperature Channel"}}},
  };
  // Other messages skip the buttons, since `data` is a command only for this type.
  if (type == MSG_DESCRIPTION_COMMAND)
    RunLinkButton(FindSceneOfObject(dynamic_cast<BaseObject*>(node), GetActiveDocument()),
                  dynamic_cast<BaseList2D*>(node), static_cast<const DescriptionCommand*>(data), kRows);
  return C4D_TolumNode::Message(node, type, data);
}
