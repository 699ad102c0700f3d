/*
 * Sets up the scripted constraint's host node and passes description commands to the script
 * handler.
 */
#include "constraints/coffee_constraint_nodes.h"

#include "core/coffee_gui.h"
#include "nodebase/script_commands.h"

Bool C4D_Constraint_Coffee_Object::Init(GeListNode* node) {
  // Without a container the script defaults are skipped, yet InitConstraint still decides the
  // result.
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetReal(TLCSCOFFEE_INTENSITY, 1.0);
    bc->SetString(TLCOFFEE_SCRIPT, QUARN_GLOBAL::QUARN_TOLUM::DefaultConstraintScript());
  }
  return InitConstraint(node);
}

Bool C4D_Constraint_Coffee_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND) HandleScriptCommand(data, dynamic_cast<BaseList2D*>(node));
  return TRUE;
}
