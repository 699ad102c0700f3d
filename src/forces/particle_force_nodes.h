// @brief The host objects of the forces that act on particles only, on the particle base of
// force_nodes.h: "PF::Acceleration" (`C4D_ParticleForce_Acceleration_Object`, engine
// `ParticleForce_Acceleration`, plug-in id 1300055) and the three flocking rules, alike but for
// their rule: "PF::Cohesion" (1300157, `Force_Cohesion`), "PF::Steering" (1300158,
// `Force_Alignment`), "PF::Separation" (1300159, `Force_Separation`).
//
//   BaseObject* force = BaseObject::Alloc(1300055);   // -9.81 along its own y axis
//   BaseObject* rule = BaseObject::Alloc(1300157);    // strength -9.81 over one voxel
#pragma once

#include "forces/force_nodes.h"

#include "description/tl_pforce_acceleration.h"
#include "description/tl_pforce_alignment.h"
#include "description/tl_pforce_cohesion.h"
#include "description/tl_pforce_separation.h"

enum : LONG {
  ID_TLPFORCE_ACCELERATION = 1300055,
  ID_TLPFORCE_COHESION = 1300157,
  ID_TLPFORCE_ALIGNMENT = 1300158,
  ID_TLPFORCE_SEPARATION = 1300159,
};

class C4D_ParticleForce_Acceleration_Object : public C4D_ForceParticle_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  // The alignment (1004) and time-window (1006) buttons over the object's own scene, then the
  // force base's.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The direction is hidden while an alignment object is linked.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
};

// The three flocking rules share their parameters: strength 1000, time window 1001 with its
// button 1002, radius 1003 in voxels.
class C4D_ParticleForce_Flocking_Object : public C4D_ForceParticle_Base_Object {
 public:
  enum : LONG { kStrength = 1000, kDuration = 1001, kDurationLink = 1002, kRadius = 1003 };
  // Strength -9.81, radius 1.0, no time window.
  Bool Init(GeListNode* node) override;
  // The time-window button over the object's own scene, then the force base's.
  Bool Message(GeListNode* node, LONG type, void* data) override;
};

class C4D_ParticleForce_Cohesion_Object : public C4D_ParticleForce_Flocking_Object {};
class C4D_ParticleForce_Alignment_Object : public C4D_ParticleForce_Flocking_Object {};
class C4D_ParticleForce_Separation_Object : public C4D_ParticleForce_Flocking_Object {};
