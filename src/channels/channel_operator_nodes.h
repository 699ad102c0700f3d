// @brief The host objects of the channel operators: "COP::Math" (`C4D_ChannelOperator_Math_Object`,
// engine `ChannelOperator_Math`), "COP::Coffee" (`C4D_ChannelOperator_Coffee_Object`, engine
// `ChannelOperator_Coffee`) and "COP::Remap" (`C4D_ChannelOperator_Remap_Object`, which the scene
// builds no engine for; the gas renderer makes its own remap operators):
//
//   BaseObject* math = BaseObject::Alloc(1300056);     // mode add, constant 1, vector (1, 1, 1)
//   BaseObject* script = BaseObject::Alloc(1300059);   // intensity 1, the default cell script
//   BaseObject* remap = BaseObject::Alloc(1300063);    // a black-to-white gradient
#pragma once

#include "nodebase/tolum_node.h"

#include "description/tl_channelop_coffee.h"
#include "description/tl_channelop_math.h"
#include "description/tl_channelop_remap.h"
#include "description/tl_coffee_extension.h"

enum : LONG {
  ID_TLCHANNELOP_REMAP = 1300063,  // "COP::Remap"
};

class C4D_ChannelOperator_Math_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The operand button (1004) over the active document's scene, the drop check of the operand
  // (channels only), then the node base.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The constant real or the constant vector, whichever applies to the operand and the flag.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
};

class C4D_ChannelOperator_Coffee_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The script buttons (9000, 9001), then the node base.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
};

class C4D_ChannelOperator_Remap_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  Bool Message(GeListNode* node, LONG type, void* data) override;
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
};
