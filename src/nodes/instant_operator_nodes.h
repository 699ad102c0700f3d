// @brief The host nodes of the instant operators, which act on particles at their collisions (the
// advection and the position-based fluid list them):
//
//   "PIOP::Spawn Particles"  `C4D_InstantOperator_Spawn`      engine `InstantOperator_Spawn`
//   "PIOP::Repulsion"        `C4D_InstantOperator_Repulsion`  engine `InstantOperator_Repulsion`
//
// They write their defaults, answer their link buttons in the node's own document and describe
// themselves from their own resources.
#pragma once

#include "nodebase/tolum_node.h"

// Parameters: the symbols of the description resources.
#include "description/tl_iop_repulsion.h"
#include "description/tl_iop_spawn.h"

// Plug-in ids of the instant operator nodes.
enum : LONG {
  ID_TLIOPSPAWN = 1300109,
  ID_TLIOPREPULSION = 1300110,
};

class C4D_InstantOperator_Spawn : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The target group (1011) and time-window (1013) buttons.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The particle type is the target group's: it takes effect only while one is linked.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
};

class C4D_InstantOperator_Repulsion : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The time-window button (1002).
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // A new empty polygon object every time.
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
};
