// @brief The small host objects through which other nodes meet the grid channels:
// "Container::Channel/Value" (`C4D_ChannelValue_Object`, engine `ChannelValue`), a value source
// for emitters and to-grid operators; "Container::Channel/Settings" (`C4D_ChannelSettings_Object`,
// engine `ChannelPair`), a channel paired with emission settings; and "GOP::Diffusor"
// (`C4D_GridDiffusion_Object`, engine `GridDiffusion`). Each offers link menus for its links:
//
//   DescriptionCommand press;
//   press.id = DescID(TLCHANNELVALUE_SOURCE_LINK);
//   valueNode->Message(MSG_DESCRIPTION_COMMAND, &press);   // channels and solvers of its scene
#pragma once

#include "nodebase/tolum_node.h"

// Parameters: the symbols of the description resources.
#include "description/tl_channelsettings.h"
#include "description/tl_channelvalue.h"
#include "description/tl_grid_diffusion.h"

// Host ids of these objects and of what their menus create.
enum : LONG {
  ID_TLCHANNELVALUE = 1300013,
  ID_TLCHANNELSETTINGS = 1300012,
  ID_TLGRIDDIFFUSION = 1300001,
  ID_TLPROPERTY_STATE = 13000391,
  ID_TLEMISSION_SETTINGS = 1300024,
};

class C4D_ChannelValue_Object : public C4D_TolumNode {
 public:
  // Value 1, vector (1, 1, 1), 1003 = 0, empty links; then the node base's values.
  Bool Init(GeListNode* node) override;
  // The link menus of the channel (1005) and the property (1006); answers TRUE to every message.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The constant that fits the linked property, the state switch for a state property, the
  // container channel for a fluid container.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
};

class C4D_ChannelSettings_Object : public C4D_TolumNode {
 public:
  // The link menus of the channel (1002) and the emission settings (1003); answers TRUE to every
  // message.
  Bool Message(GeListNode* node, LONG type, void* data) override;
};

class C4D_GridDiffusion_Object : public C4D_TolumNode {
 public:
  // A two-knot curve, rate 1, one repetition, smoothing, no channel; then the node base's values.
  Bool Init(GeListNode* node) override;
  // The link menu of the channel (1004); answers TRUE to every message.
  Bool Message(GeListNode* node, LONG type, void* data) override;
};
