/*
 * Gives two particle operators their editor behaviour: default parameters, link buttons, the
 * greying of one setting and a placeholder output object. Each Init fills the node's container and
 * then hands over to the C4D_TolumNode base. Each Message answers a button press first and then
 * passes the same message on to the base. A static table per class ties a button to the parameter
 * it fills, the collector of its candidates and the kinds of node it offers to create.
 */
#include "nodes/instant_operator_nodes.h"

#include <utility>
#include <vector>

#include "core/scene_queries.h"
#include "host/modeling.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

const LinkMenuEntry kParticleGroup{1300036, "Particle Group"};
const LinkMenuEntry kDuration{1028240, "Duration"};

// The cast of data is unchecked, so call this only for MSG_DESCRIPTION_COMMAND, as both Message
// methods do.
void AnswerButtons(GeListNode* node, void* data, const std::vector<LinkButtonRow>& rows) {
  RunLinkButton(GetSceneOfNode(node), dynamic_cast<BaseList2D*>(node), static_cast<const DescriptionCommand*>(data),
                rows);
}

}  // namespace

// ---- "PIOP::Spawn Particles"

Bool C4D_InstantOperator_Spawn::Init(GeListNode* node) {
  // A node without a container skips the defaults but still runs the base Init.
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetBool(TLIOPSPAWN_POSITIONBASED, FALSE);
    const std::pair<LONG, LONG> longs[] = {
        {TLIOPSPAWN_UNUSED_1000, 1000}, {TLIOPSPAWN_COUNT, 6}, {TLIOPSPAWN_UNUSED_1002, 15},
        {TLIOPSPAWN_AGE, 25},           {TLIOPSPAWN_TYPE, TLIOPSPAWN_TYPE_PASSIVE},
    };
    // Integers and reals go through separate tables because the container stores a type with each
    // value, and a reader asks for that type.
    for (const auto& [id, value] : longs) bc->SetLong(id, value);
    const std::pair<LONG, Real> reals[] = {
        {TLIOPSPAWN_COUNT_VARIATION, 0.3}, {TLIOPSPAWN_AGE_VARIATION, 0.5},
        {TLIOPSPAWN_ANGLE, 1.0471975511965976},  // a third of pi
        {TLIOPSPAWN_ANGLE_VARIATION, 0.7}, {TLIOPSPAWN_SPEED, 1.0},
        {TLIOPSPAWN_SPEED_VARIATION, 0.5},
    };
    for (const auto& [id, value] : reals) bc->SetReal(id, value);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_InstantOperator_Spawn::Message(GeListNode* node, LONG type, void* data) {
  static const std::vector<LinkButtonRow> kRows = {
      {TLIOPSPAWN_PARTICLEGROUP_LINK, TLIOPSPAWN_PARTICLEGROUP, {CollectParticleGroups}, {kParticleGroup}},
      {TLIOPSPAWN_DURATION_LINK, TLIOPSPAWN_DURATION, {CollectDurations}, {kDuration}},
  };
  if (type == MSG_DESCRIPTION_COMMAND) AnswerButtons(node, data, kRows);
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_InstantOperator_Spawn::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                                             const BaseContainer* itemdesc) {
  if (id[0].id == TLIOPSPAWN_TYPE) {
    auto* bl = dynamic_cast<BaseList2D*>(node);
    // The link is resolved in the node's own document, so a target that cannot be found there
    // disables the type just as an empty link does.
    return bl && bl->GetDataInstance()->GetLink(TLIOPSPAWN_PARTICLEGROUP, bl->GetDocument()) != nullptr;
  }
  return C4D_TolumNode::GetDEnabling(node, id, t_data, flags, itemdesc);
}

// ---- "PIOP::Repulsion"

Bool C4D_InstantOperator_Repulsion::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) bc->SetReal(TLIOPREPULSION_STRENGTH, 0.5);
  return C4D_TolumNode::Init(node);
}

Bool C4D_InstantOperator_Repulsion::Message(GeListNode* node, LONG type, void* data) {
  static const std::vector<LinkButtonRow> kRows = {
      {TLIOPREPULSION_DURATION_LINK, TLIOPREPULSION_DURATION, {CollectDurations}, {kDuration}},
  };
  if (type == MSG_DESCRIPTION_COMMAND) AnswerButtons(node, data, kRows);
  return C4D_TolumNode::Message(node, type, data);
}

BaseObject* C4D_InstantOperator_Repulsion::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  // The caller owns the result.
  return PolygonObject::Alloc(0, 0);
}
