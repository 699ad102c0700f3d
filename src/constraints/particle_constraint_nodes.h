// @brief The host objects of the constraints that look at particles:
//
//   "CS::Distance To Particle"  C4D_Constraint_ParticleDistance_Object    (ParticleDistanceConstraint)
//   "CS::Particle Count"        C4D_Constraint_ParticleCount_Object       (ParticleCountConstraint)
//   "PCS::Attribute"            C4D_Constraint_Particle_Attribute_Object  (ParticleConstraint_Attribute)
//   "PCS::Property"             C4D_Constraint_Particle_Property_Object   (ParticleConstraint_Property)
//
// The first two draw their search radius around themselves; the per-particle two, on
// `C4D_Constraint_Particle_Base_Object`, draw their factor over the particles of the group linked in
// 8104, within the radius 8101.x, with the one handle of the particle forces.
//
//   BaseObject* count = BaseObject::Alloc(1300091);   // 0 to 5 particles within 1 cell
#pragma once

#include "constraints/constraint_nodes.h"

#include "description/tl_constraint_particle_collision.h"
#include "description/tl_constraint_particle_property.h"
#include "description/tl_constraint_particlecount.h"
#include "description/tl_constraint_particledistance.h"

enum : LONG {
  ID_TLCONSTRAINT_PARTICLEDISTANCE = 1300090,
  ID_TLCONSTRAINT_PARTICLECOUNT = 1300091,
  ID_TLPCONSTRAINT_ATTRIBUTE = 1300092,
  ID_TLPCONSTRAINT_PROPERTY = 1300093,
};

// What the count and distance objects share: the group button and drop check of link 1000, and
// the search radius drawn after the field.
class C4D_Constraint_ParticleNeighbour_Base_Object : public C4D_Constraint_Base_Object {
 public:
  // The group button (1002) over the scene's particle groups; a drop onto 1000 takes particle groups
  // only; the rest goes on to the node base.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The field, then (pass 0, visible, in a scene, display on) circles of the search radius in host
  // units around the object: 1. Without them 2; any other pass 1.
  LONG DrawNode(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;
};

class C4D_Constraint_ParticleCount_Object : public C4D_Constraint_ParticleNeighbour_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  // After an edit the minimum stays below the maximum; then the shared handling.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The clamps and the input minimum never show.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // The input maximum only while counts above the maximum are kept.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
};

class C4D_Constraint_ParticleDistance_Object : public C4D_Constraint_ParticleNeighbour_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  // The lower clamp and the input minimum are greyed out.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
};

class C4D_Constraint_Particle_Base_Object : public C4D_Constraint_Base_Object {
 public:
  // 8106 = 2, then the common constraint values.
  Bool InitParticleConstraint(GeListNode* node);
  // Shows the particle group link, its button and the particle type, hides the spacing.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // The group button 8105 over the object's scene; answers TRUE to every message.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The one handle of the particle forces: the display radius.
  LONG GetHandleCount(BaseObject* op) override;
  void GetHandle(BaseObject* op, LONG i, HandleInfo& info) override;
  void SetHandle(BaseObject* op, LONG i, Vector p, const HandleInfo& info) override;
  // The factor over the linked group's particles within the display radius: 1. Otherwise the pen
  // (colour times intensity) and 2; any pass other than 0: 1.
  LONG DrawNode(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;
};

class C4D_Constraint_Particle_Attribute_Object : public C4D_Constraint_Particle_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  // No remap curve, clamps or input range: the factor is 0 or 1.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
};

class C4D_Constraint_Particle_Property_Object : public C4D_Constraint_Particle_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  // The property button (1001) opens the property menu; everything else as the particle base.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The scalar range only for a scalar property node (the common input range then hides), the
  // state only for a state node; the vector never.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
};
