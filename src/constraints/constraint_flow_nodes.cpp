/*
 * Gives the host objects of the two flow constraints their default settings and their reactions to
 * host messages. Init writes the defaults into the node's container and hands over to
 * InitConstraint. A button command on either object opens the same link menu, filled with solvers
 * from the scene of the node's document. The strain object also mirrors its own maximum into the
 * remap's input maximum at each validation, and GetDEnabling locks that mirrored field.
 */
#include "constraints/constraint_flow_nodes.h"

#include <vector>

#include "core/scene_queries.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

void CollectEnabledSolvers(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectSolvers(scene, list, out, true);
}

// The link menu of the container link, over the scene of the node's own document.
void RunContainerButton(GeListNode* node, void* data) {
  static const std::vector<LinkButtonRow> kRows = {
      {TLCSROTATION_SOURCE_LINK,
       TLCSROTATION_SOURCE,
       {CollectEnabledSolvers},
       {{1300002, "Gaseous Dynamics"}, {1300003, "Liquid Dynamics"}}},
  };
  // The table above names only the rotation symbols but also serves the strain object, so both
  // descriptions must give the link and its button the same ids; renumbering one alone stops the
  // build here.
  static_assert(LONG(TLCSROTATION_SOURCE_LINK) == LONG(TLCSSTRAIN_SOURCE_LINK) &&
                LONG(TLCSROTATION_SOURCE) == LONG(TLCSSTRAIN_SOURCE));
  RunLinkButton(GetSceneOfNode(node), dynamic_cast<BaseList2D*>(node), static_cast<const DescriptionCommand*>(data),
                kRows);
}

}  // namespace

// ---- "CS::Flow Rotation"

Bool C4D_Constraint_Rotation_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLong(TLCSROTATION_MODE, TLCSROTATION_MODE_VORTICITY);
    bc->SetBool(TLCSROTATION_ABSOLUTE, TRUE);
  }
  return InitConstraint(node);
}

Bool C4D_Constraint_Rotation_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND) RunContainerButton(node, data);
  return TRUE;
}

// ---- "CS::Strain"

Bool C4D_Constraint_Strain_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetReal(TLCSSTRAIN_MAXIMUM, 1.0);
    bc->SetLong(TLCSSTRAIN_MODE, TLCSSTRAIN_MODE_MEAN);
    bc->SetBool(TLCSSTRAIN_ABSOLUTE, TRUE);
  }
  return InitConstraint(node);
}

Bool C4D_Constraint_Strain_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND) {
    RunContainerButton(node, data);
  } else if (type == MSG_DESCRIPTION_VALIDATE) {
    if (BaseContainer* bc = NodeContainer(node)) bc->SetReal(TLCONSTRAINT_INPUT_MAX, bc->GetReal(TLCSSTRAIN_MAXIMUM));
  }
  return TRUE;
}

Bool C4D_Constraint_Strain_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                                                const BaseContainer* itemdesc) {
  // The next validation would overwrite a value typed here, so the field stays locked and
  // TLCSSTRAIN_MAXIMUM is the one to edit.
  if (id[0].id == TLCONSTRAINT_INPUT_MAX) return FALSE;
  return C4D_Constraint_Base_Object::GetDEnabling(node, id, t_data, flags, itemdesc);
}
