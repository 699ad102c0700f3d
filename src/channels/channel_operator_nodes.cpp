/*
 * Provides the host-side nodes for the channel operators: default parameters, reactions to
 * interface messages and the layout of the parameter description. Init writes defaults into the
 * node's container, and for the math node GetDDescription later reads that container to decide
 * which fields to show. The Init, Message and GetDDescription overrides do their own part first
 * and then end in the C4D_TolumNode version, except that a description which fails to load stops
 * at once.
 */
#include "channels/channel_operator_nodes.h"

#include <vector>

#include "channels/channel_nodes.h"
#include "channels/gradient_presets.h"
#include "core/coffee_gui.h"
#include "core/scene_queries.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "nodebase/script_commands.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// These are the same five types that the operand's link button offers below, so keep the two lists
// in step when adding one.
bool IsChannelType(LONG type) {
  switch (type) {
    case ID_TLCHANNEL_SCALAR:
    case ID_TLCHANNEL_VECTOR:
    case ID_TLCHANNEL_FIRE:
    case ID_TLCHANNEL_FUEL:
    case ID_TLCHANNEL_TEMPERATURE: return true;
    default: return false;
  }
}

// Matches the collector signature the link button row expects; it limits the search to the channel
// category and accepts any type within it.
void CollectChannels(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectSceneObjects(scene, list, out, kCategoryChannel, kDataBitAny, kTypeAny, kDataBitAny, true, kDataBitAny);
}

}  // namespace

// ---- "COP::Math"

Bool C4D_ChannelOperator_Math_Object::Init(GeListNode* node) {
  // Defaults are written only when the node has a container; the base Init runs either way and
  // decides the return value.
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLink(TLCHANNELOPMATH_OPERAND, nullptr);
    bc->SetLong(TLCHANNELOPMATH_MODE, TLCHANNELOPMATH_MODE_ADD);
    bc->SetReal(TLCHANNELOPMATH_CONSTANT, 1.0);
    bc->SetVector(TLCHANNELOPMATH_CONSTANT_VECTOR, Vector(1.0, 1.0, 1.0));
    bc->SetBool(TLCHANNELOPMATH_USE_VECTOR, FALSE);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_ChannelOperator_Math_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND) {
    // Being static, the table is built once, on the first command, and shared by all math nodes,
    // so it must hold nothing specific to one node.
    static const std::vector<LinkButtonRow> kRows = {
        {TLCHANNELOPMATH_OPERAND_LINK,
         TLCHANNELOPMATH_OPERAND,
         {CollectChannels},
         {{ID_TLCHANNEL_SCALAR, "Scalar Channel"},
          {ID_TLCHANNEL_FIRE, "Fire Channel"},
          {ID_TLCHANNEL_FUEL, "Fuel Channel"},
          {ID_TLCHANNEL_TEMPERATURE, "Temperature Channel"},
          {ID_TLCHANNEL_VECTOR, "Vector Channel"}}},
    };
    RunLinkButton(FindSceneOfObject(dynamic_cast<BaseObject*>(node), GetActiveDocument()),
                  dynamic_cast<BaseList2D*>(node), static_cast<const DescriptionCommand*>(data), kRows);
  } else if (type == MSG_DESCRIPTION_CHECKDRAGANDDROP && data) {
    auto* drop = static_cast<DescriptionCheckDragAndDrop*>(data);
    // Only the operand field filters what is dropped on it; drops checked for other fields are
    // accepted. An element that is null or not a BaseList2D is refused.
    if (drop->id[0].id == TLCHANNELOPMATH_OPERAND) {
      const auto* dropped = dynamic_cast<const BaseList2D*>(drop->element);
      drop->result = dropped && IsChannelType(dropped->GetType());
    } else {
      drop->result = TRUE;
    }
  }
  // The base class receives the message even after it was handled here.
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_ChannelOperator_Math_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  // Loading has to come first, because the hide calls below work on entries of the loaded
  // description.
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  const BaseContainer* bc = NodeContainer(node);
  auto* bl = dynamic_cast<BaseList2D*>(node);
  // Stays null without a container, a list node or a link, and the layout then follows the
  // no-operand case.
  const BaseList2D* operand = bc && bl ? bc->GetLink(TLCHANNELOPMATH_OPERAND, bl->GetDocument()) : nullptr;
  const Bool useVector = bc && bc->GetBool(TLCHANNELOPMATH_USE_VECTOR);
  const Bool vectorChannel = operand && operand->GetType() == ID_TLCHANNEL_VECTOR;
  // The two conditions are opposites, so exactly one constant field is visible. Without an operand
  // the use-vector flag decides; a vector channel shows the vector constant, and any other operand
  // shows the single number. For example, a linked fire channel hides the vector field even when
  // the flag is on.
  HideDescriptionParameter(description, nullptr, TLCHANNELOPMATH_CONSTANT, (!operand && useVector) || vectorChannel);
  HideDescriptionParameter(description, nullptr, TLCHANNELOPMATH_CONSTANT_VECTOR,
                           (operand && !vectorChannel) || (!operand && !useVector));
  HideDescriptionParameter(description, nullptr, TLBASE_GROUP, TRUE);
  // Tells the host that the description has been filled in.
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

// ---- "COP::Coffee"

Bool C4D_ChannelOperator_Coffee_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetReal(TLCHANNELOPCOFFEE_INTENSITY, 1.0);
    // A new node starts with the default script instead of an empty text field.
    bc->SetString(TLCOFFEE_SCRIPT, DefaultChannelOperatorScript());
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_ChannelOperator_Coffee_Object::Message(GeListNode* node, LONG type, void* data) {
  // The command data is passed on unchecked, so telling commands apart is left to
  // HandleScriptCommand.
  if (type == MSG_DESCRIPTION_COMMAND) HandleScriptCommand(data, dynamic_cast<BaseList2D*>(node));
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_ChannelOperator_Coffee_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  HideDescriptionParameter(description, nullptr, TLBASE_GROUP, TRUE);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

// ---- "COP::Remap"

Bool C4D_ChannelOperator_Remap_Object::Init(GeListNode* node) {
  // The gradient is set up in color mode with linear interpolation.
  if (BaseContainer* bc = NodeContainer(node))
    InitGradientParameter(*bc, TLCHANNELOPREMAP_GRADIENT, Gradient::MODE_COLOR, 0, Gradient::INTERPOLATION_LINEAR);
  return C4D_TolumNode::Init(node);
}

Bool C4D_ChannelOperator_Remap_Object::Message(GeListNode* node, LONG type, void* data) {
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_ChannelOperator_Remap_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  // Unlike the math and script nodes, this one leaves the base group as loaded and hides nothing
  // itself.
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}
