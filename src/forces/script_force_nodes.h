// @brief The host objects of the scripted forces: "GF::Coffee" (`C4D_Force_Coffee_Object`, grid base,
// engine `Force_Coffee`) and "PF::Coffee" (`C4D_ParticleForce_Coffee_Object`, particle base, engine
// `ParticleForce_Coffee`). Their script buttons (9000, 9001) work also outside a scene:
//
//   BaseObject* drag = BaseObject::Alloc(1300060);   // intensity 1, the default drag script
#pragma once

#include "forces/force_nodes.h"

#include "description/tl_coffee_extension.h"
#include "description/tl_force_coffee.h"
#include "description/tl_pforce_coffee.h"

enum : LONG {
  ID_TLFORCE_COFFEE = 13000141,
  ID_TLPFORCE_COFFEE = 1300060,
};

class C4D_Force_Coffee_Object : public C4D_Force_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  // The script buttons, the emission-settings (1002) and time-window (1004) buttons over the
  // active document's scene, then the grid base's.
  Bool Message(GeListNode* node, LONG type, void* data) override;
};

class C4D_ParticleForce_Coffee_Object : public C4D_ForceParticle_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  // The script buttons, the time-window button (1002) over the object's own scene, then the force
  // base's.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
};
