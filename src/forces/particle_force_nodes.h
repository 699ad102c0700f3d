// @brief The host objects of the forces that act on particles only, on the particle base of
// force_nodes.h: "PF::Acceleration" (`C4D_ParticleForce_Acceleration_Object`, engine
// `ParticleForce_Acceleration`, plug-in id 1300055).
//
//   BaseObject* force = BaseObject::Alloc(1300055);   // -9.81 along its own y axis
#pragma once

#include "forces/force_nodes.h"

#include "description/tl_pforce_acceleration.h"

enum : LONG { ID_TLPFORCE_ACCELERATION = 1300055 };

class C4D_ParticleForce_Acceleration_Object : public C4D_ForceParticle_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  // The alignment (1004) and time-window (1006) buttons over the object's own scene, then the
  // force base's.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The direction is hidden while an alignment object is linked.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
};
