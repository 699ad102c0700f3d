// @brief The host node "Foam, Spray & Bubbles" (1300077): the foam generator's parameters and
// links, a create button beside each link, the mode-0 parameters hidden in source mode 1, and a
// fresh (empty) output while its engine object holds particles for the outside systems, so the
// host keeps evaluating it.
//
//   BaseObject* foam = BaseObject::Alloc(ID_TLFOAMSPRAYBUBBLES);
//   foam->GetDataInstance()->SetLink(TLFOAM_LIQUID, group);
#pragma once

#include "description/tl_foamspraybubbles.h"
#include "nodebase/tolum_node.h"

enum : LONG {
  ID_TLFOAMSPRAYBUBBLES = 1300077,
};

class C4D_FoamSpray_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The six link buttons, then the node base's answer.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // 2002 shows in source mode 1 only; 1057, 1058, 1108, 1109, 1116 and 1117 in mode 0 only.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
};
