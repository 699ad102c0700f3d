// @brief The host objects of the flow constraints: "CS::Flow Rotation"
// (`C4D_Constraint_Rotation_Object`, RotationConstraint) and "CS::Strain"
// (`C4D_Constraint_Strain_Object`, StrainConstraint). Both link a fluid container (1000) through
// their button (1001) and answer every message themselves; the strain object keeps the remap's
// input maximum on its own maximum (1002):
//
//   BaseObject* strain = BaseObject::Alloc(ID_TLCONSTRAINT_STRAIN);   // shear at 1.0 gives 1
#pragma once

#include "constraints/constraint_nodes.h"

// Parameters: the symbols of the description resources.
#include "description/tl_constraint_rotation.h"
#include "description/tl_constraint_strain.h"

enum : LONG {
  ID_TLCONSTRAINT_STRAIN = 1300147,
  ID_TLCONSTRAINT_ROTATION = 1300148,
};

class C4D_Constraint_Rotation_Object : public C4D_Constraint_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  // The container button; answers every message itself.
  Bool Message(GeListNode* node, LONG type, void* data) override;
};

class C4D_Constraint_Strain_Object : public C4D_Constraint_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  // The container button, and after an edit the maximum copied into the remap's input maximum;
  // answers every message itself.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The input maximum follows the maximum and is never edited itself.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
};
