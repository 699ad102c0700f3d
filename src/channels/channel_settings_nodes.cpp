/*
 * Answers button presses on three host nodes by offering a menu of scene objects to link, and sets
 * up default parameters and the visible description fields. Each Message turns the description
 * command into a button id, finds the scene, fills a candidate list with the collectors for that
 * button and hands it to ShowMenu with the kinds the menu lists. A message that is no button
 * press, or a node without a scene, ends early with TRUE. The Init methods write their own
 * defaults first and then return what the node base's Init answers.
 */
#include "channels/channel_settings_nodes.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "core/object_collector.h"
#include "core/scene_queries.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "particles/property_objects.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// Null for a node that is no BaseList2D, a null node included, since dynamic_cast passes null
// through; the Init methods then skip their defaults.
BaseContainer* DataOf(GeListNode* node) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  return bl ? bl->GetDataInstance() : nullptr;
}

// The pressed button of a description command, or 0.
LONG CommandButton(LONG type, void* data) {
  // The cast alone reads nothing: data is read only once the type says it is a description command
  // and the pointer is not null.
  const auto* cmd = static_cast<const DescriptionCommand*>(data);
  return type == MSG_DESCRIPTION_COMMAND && cmd ? cmd->id[0].id : 0;
}

// Reads data unchecked, so it may be called only after CommandButton gave a nonzero id, which
// proves that data is a non-null command.
Bool CommandFromNodeGroup(void* data) { return static_cast<const DescriptionCommand*>(data)->msg.GetId() == ID_TOLUM_NODE_GROUP; }

// The scene of `op` through the scene hook of the active document.
TolumScene* SceneInActiveDocument(const BaseObject* op) { return FindSceneOfObject(op, GetActiveDocument()); }

void ShowMenu(void* data, const std::vector<iBase*>& candidates, BaseObject* op, LONG paramId,
              const std::vector<LinkMenuEntry>& kinds) {
  ShowNodeLinkMenu(CommandFromNodeGroup(data), candidates, op, paramId, kinds, FALSE, LINKMENU_CREATE_ALWAYS);
}

const std::vector<LinkMenuEntry> kFireFuelTemperature = {
    {1300029, "Fire Channel"}, {1300028, "Fuel Channel"}, {1300112, "Temperature Channel"}};

// Keeps the order: the entries of `first` come before the shared ones, so two own entries and the
// three shared ones give a menu of five.
std::vector<LinkMenuEntry> Entries(std::initializer_list<LinkMenuEntry> first, const std::vector<LinkMenuEntry>& rest) {
  std::vector<LinkMenuEntry> all(first);
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

}  // namespace

// ---- channel value

Bool C4D_ChannelValue_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = DataOf(node)) {
    bc->SetLink(TLCHANNELVALUE_SOURCE, nullptr);
    bc->SetReal(TLCHANNELVALUE_SCALAR, 1.0);
    bc->SetVector(TLCHANNELVALUE_VECTOR, Vector(1, 1, 1));
    bc->SetReal(TLCHANNELVALUE_KEPT_1003, 0.0);
    bc->SetLink(TLCHANNELVALUE_PROPERTY, nullptr);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_ChannelValue_Object::Message(GeListNode* node, LONG type, void* data) {
  auto* op = dynamic_cast<BaseObject*>(node);
  const LONG button = CommandButton(type, data);
  // The scene is looked up only for a press on a BaseObject; for other messages scene stays null
  // and the method ends here.
  TolumScene* scene = op && button ? SceneInActiveDocument(op) : nullptr;
  if (!scene) return TRUE;
  std::vector<iBase*> candidates;
  if (button == TLCHANNELVALUE_SOURCE_LINK) {
    CollectScalarChannels(scene, nullptr, candidates);
    CollectVectorChannels(scene, nullptr, candidates);
    CollectSolvers(scene, nullptr, candidates, true);
    ShowMenu(data, candidates, op, TLCHANNELVALUE_SOURCE,
             Entries({{1300002, "Fluid Dynamics"}, {1300003, "Liquid Dynamics"}, {1300027, "Scalar Channel"},
                      {1300030, "Vector Channel"}},
                     kFireFuelTemperature));
  } else if (button == TLCHANNELVALUE_PROPERTY_LINK) {
    std::vector<ParticlePropertyPopupEntry> kinds;
    // This menu has no fixed list of kinds: the helper gets the scene and both lists, and what it
    // puts in them decides the menu.
    BuildParticlePropertyPopup(scene, candidates, kinds);
    ShowMenu(data, candidates, op, TLCHANNELVALUE_PROPERTY, kinds);
  }
  return TRUE;
}

Bool C4D_ChannelValue_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  // Refused before anything is loaded, with flags unchanged, also while the host holds the
  // recursion lock.
  if (!bl || !description || (flags & DESCFLAGS_DESC_RECURSIONLOCK)) return FALSE;
  if (!description->LoadDescription(bl->GetType())) return FALSE;
  const BaseContainer* bc = bl->GetDataInstance();
  BaseDocument* doc = bl->GetDocument();
  // Without a linked property the three parameters below keep the visibility that the loaded
  // description gave them.
  if (const BaseList2D* property = bc->GetLink(TLCHANNELVALUE_PROPERTY, doc)) {
    HideDescriptionParameter(description, nullptr, TLCHANNELVALUE_SCALAR, !IsScalarPropertyObject(property));
    HideDescriptionParameter(description, nullptr, TLCHANNELVALUE_VECTOR, !IsVectorPropertyObject(property));
    HideDescriptionParameter(description, nullptr, TLCHANNELVALUE_STATE, property->GetType() != ID_TLPROPERTY_STATE);
  }
  // An empty link casts to null, so the container channel is hidden without a source as well as
  // for a source that is no fluid container.
  const auto* source = dynamic_cast<const BaseObject*>(bc->GetLink(TLCHANNELVALUE_SOURCE, doc));
  HideDescriptionParameter(description, nullptr, TLCHANNELVALUE_CONTAINER_CHANNEL, !source || !IsFluidContainer(source));
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

// ---- channel settings

Bool C4D_ChannelSettings_Object::Message(GeListNode* node, LONG type, void* data) {
  auto* op = dynamic_cast<BaseObject*>(node);
  const LONG button = CommandButton(type, data);
  TolumScene* scene = op && button ? SceneInActiveDocument(op) : nullptr;
  if (!scene) return TRUE;
  std::vector<iBase*> candidates;
  if (button == TLCHANNELSETTINGS_CHANNEL_LINK) {
    CollectScalarChannels(scene, nullptr, candidates);
    CollectSolvers(scene, nullptr, candidates, true);
    ShowMenu(data, candidates, op, TLCHANNELSETTINGS_CHANNEL,
             Entries({{1300002, "Fluid Dynamics"}, {1300003, "Liquid Dynamics"}, {1300027, "Scalar Channel"}},
                     kFireFuelTemperature));
  } else if (button == TLCHANNELSETTINGS_SETTINGS_LINK) {
    CollectSceneObjects(scene, nullptr, candidates, kCategoryEmission, 31, kTypeAny, kDataBitAny, true, kDataBitAny);
    ShowMenu(data, candidates, op, TLCHANNELSETTINGS_SETTINGS, {{ID_TLEMISSION_SETTINGS, "Emission Settings"}});
  }
  return TRUE;
}

// ---- diffusion

Bool C4D_GridDiffusion_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = DataOf(node)) {
    SplineData curve;
    curve.MakeLinearSplineLinear(2);
    bc->SetData(TLDIFFUSION_CURVE, GeData(CUSTOMDATATYPE_SPLINE, curve));
    bc->SetReal(TLDIFFUSION_RATE, 1.0);
    bc->SetLong(TLDIFFUSION_REPETITIONS, 1);
    bc->SetLong(TLDIFFUSION_MODE, TLDIFFUSION_MODE_SMOOTH);
    bc->SetLink(TLDIFFUSION_CHANNEL, nullptr);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_GridDiffusion_Object::Message(GeListNode* node, LONG type, void* data) {
  auto* op = dynamic_cast<BaseObject*>(node);
  // The scene comes from GetSceneOfNode here, not from the active document as in the two nodes
  // above, and one button is served.
  TolumScene* scene = op && CommandButton(type, data) == TLDIFFUSION_CHANNEL_LINK ? GetSceneOfNode(op) : nullptr;
  if (!scene) return TRUE;
  std::vector<iBase*> candidates;
  CollectScalarChannels(scene, nullptr, candidates);
  CollectVectorChannels(scene, nullptr, candidates);
  ShowMenu(data, candidates, op, TLDIFFUSION_CHANNEL,
           Entries({{1300027, "Scalar Channel"}, {1300030, "Vector Channel"}}, kFireFuelTemperature));
  return TRUE;
}
