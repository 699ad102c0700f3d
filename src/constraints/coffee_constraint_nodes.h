// @brief The host object of the scripted constraint ("CS::Coffee"): script intensity 1 and the
// default script, which returns it; the script buttons check and edit the script against the
// globals the constraint declares.
//
//   BaseObject* script = BaseObject::Alloc(ID_TLCONSTRAINT_COFFEE);
#pragma once

#include "constraints/constraint_nodes.h"

#include "description/tl_coffee_extension.h"
#include "description/tl_constraint_coffee.h"

enum : LONG { ID_TLCONSTRAINT_COFFEE = 1300057 };

class C4D_Constraint_Coffee_Object : public C4D_Constraint_Base_Object {
 public:
  Bool Init(GeListNode* node) override;
  // The script buttons; answers every message itself.
  Bool Message(GeListNode* node, LONG type, void* data) override;
};
