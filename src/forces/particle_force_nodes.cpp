/*
 * Sets the default parameters of the particle-only forces' host objects, answers their link
 * buttons and loads the acceleration force's description. Each override does its own part and then
 * returns the result of a base method, so the base also sees button commands already handled here.
 * The flocking rules share one implementation that addresses parameters by the class's own
 * constants; the static_assert below ties three of these to the generated description ids.
 */
#include "forces/particle_force_nodes.h"

#include <vector>

#include "core/scene_queries.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

// ---- "PF::Acceleration"

Bool C4D_ParticleForce_Acceleration_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    // The minus sign sits in the strength, not in the direction: -9.81 times (0, 1, 0) gives (0,
    // -9.81, 0).
    bc->SetReal(TLPFORCEACCELERATION_STRENGTH, -9.81);
    bc->SetReal(TLPFORCEACCELERATION_BLEND, 1.0);
    bc->SetVector(TLPFORCEACCELERATION_DIRECTION, Vector(0.0, 1.0, 0.0));
    bc->SetLink(TLPFORCEACCELERATION_ALIGNMENT, nullptr);
    bc->SetLink(TLPFORCEACCELERATION_DURATION, nullptr);
  }
  return C4D_Force_Base_Object::Init(node);
}

Bool C4D_ParticleForce_Acceleration_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND) {
    // Built once, on the first command, and shared by all objects of the class, so a row must hold
    // nothing that belongs to one node.
    static const std::vector<LinkButtonRow> kRows = {
        {TLPFORCEACCELERATION_ALIGNMENT_LINK,
         TLPFORCEACCELERATION_ALIGNMENT,
         {CollectAlignmentVectors},
         {{1300010, "Alignment"}}},
        {TLPFORCEACCELERATION_DURATION_LINK,
         TLPFORCEACCELERATION_DURATION,
         {CollectDurations},
         {{1028240, "Duration"}}},
    };
    RunLinkButton(GetSceneOfNode(node), dynamic_cast<BaseList2D*>(node), static_cast<const DescriptionCommand*>(data),
                  kRows);
  }
  return C4D_Force_Base_Object::Message(node, type, data);
}

Bool C4D_ParticleForce_Acceleration_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  // The description must be loaded before a parameter in it can be hidden; on failure the loaded
  // flag stays unset.
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  auto* bl = dynamic_cast<BaseList2D*>(node);
  const BaseContainer* bc = NodeContainer(node);
  // A link that finds no object in this document counts as no alignment, so the direction stays
  // visible.
  const Bool aligned = bl && bc && bc->GetLink(TLPFORCEACCELERATION_ALIGNMENT, bl->GetDocument()) != nullptr;
  HideDescriptionParameter(description, nullptr, TLPFORCEACCELERATION_DIRECTION, aligned);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_ForceParticle_Base_Object::GetDDescription(node, description, flags);
}

// ---- "PF::Cohesion", "PF::Steering", "PF::Separation"

static_assert(TLPFORCECOHESION_STRENGTH == C4D_ParticleForce_Flocking_Object::kStrength &&
              TLPFORCEALIGNMENT_RADIUS == C4D_ParticleForce_Flocking_Object::kRadius &&
              TLPFORCESEPARATION_DURATION_LINK == C4D_ParticleForce_Flocking_Object::kDurationLink);

Bool C4D_ParticleForce_Flocking_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetReal(kStrength, -9.81);
    bc->SetReal(kRadius, 1.0);
    bc->SetLink(kDuration, nullptr);
  }
  return C4D_Force_Base_Object::Init(node);
}

Bool C4D_ParticleForce_Flocking_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND) {
    static const std::vector<LinkButtonRow> kRows = {
        {kDurationLink, kDuration, {CollectDurations}, {{1028240, "Duration"}}},
    };
    RunLinkButton(GetSceneOfNode(node), dynamic_cast<BaseList2D*>(node), static_cast<const DescriptionCommand*>(data),
                  kRows);
  }
  return C4D_Force_Base_Object::Message(node, type, data);
}
