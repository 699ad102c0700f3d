#include "emitters/emitter_nodes.h"

#include <vector>

#include "core/scene_queries.h"
#include "description/tl_duration.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// The nodes the building buttons make, and their links.
constexpr LONG kChannelPair = 1300012;
constexpr LONG kPairChannel = 1000;
constexpr LONG kPairSettings = 1001;
constexpr LONG kGridEmissionSettings = 1300024;
constexpr LONG kDuration = 1028240;

// A new node of `type` as the first child of `parent` (after it with `after`), named `name` unless
// that is empty; null when it cannot be made.
BaseObject* MakeNode(BaseDocument* doc, BaseObject* parent, LONG type, const char* name, Bool after = FALSE) {
  BaseObject* op = CreateHostObject(doc, parent, type, after, CREATEHOSTOBJECT_NO_VALUE, String());
  if (op && name) op->SetName(String(name));
  return op;
}

// A channel pair in `emitter`'s list with a new grid emission settings node linked and below it;
// `first` runs on the pair before the settings are made. FALSE when a node could not be made.
template <class F>
Bool AddChannelPair(BaseDocument* doc, BaseObject* emitter, const char* pairName, const char* settingsName, F&& first) {
  BaseObject* pair = MakeNode(doc, emitter, kChannelPair, pairName);
  if (!pair) return FALSE;
  SetObjectLinkParameter(emitter, pair, TLGRIDEMITTER_PAIRS, TRUE, 0);
  first(pair);
  BaseObject* settings = MakeNode(doc, pair, kGridEmissionSettings, settingsName);
  if (!settings) {
    pair->Message(MSG_UPDATE);
    return FALSE;
  }
  SetObjectLinkParameter(pair, settings, kPairSettings, FALSE, 0);
  settings->Message(MSG_UPDATE);
  pair->Message(MSG_UPDATE);
  return TRUE;
}

void AddLoopWindow(BaseDocument* doc, BaseObject* emitter) {
  BaseObject* window = MakeNode(doc, emitter, kDuration, nullptr);
  if (!window) return;
  BaseContainer* bc = window->GetDataInstance();
  bc->SetReal(TLDURATION_LENGTH, 0.2);
  bc->SetLong(TLDURATION_REPEAT, 10);
  bc->SetReal(TLDURATION_GAP, 0.5);
  window->SetName(window->GetName() + String(" Loop"));
  window->Message(MSG_UPDATE);
}

void AddPressureEmitter(BaseDocument* doc, BaseObject* emitter, TolumScene* scene) {
  BaseObject* pressure = MakeNode(doc, emitter, ID_TLGRIDEMITTER, "Pressure Emitter", TRUE);
  if (!pressure) return;
  if (const GeData* volume = emitter->GetDataInstance()->GetDataPointer(TLGRIDEMITTER_SOURCE))
    pressure->GetDataInstance()->SetData(TLGRIDEMITTER_SOURCE, *volume);
  pressure->Message(MSG_UPDATE);
  AddChannelPair(doc, pressure, "Pressure Channel/Settings", "Pressure Emission Settings", [&](BaseObject* pair) {
    std::vector<iBase*> solvers;
    CollectSolvers(scene, nullptr, solvers, true);
    if (!solvers.empty() && solvers.front())
      SetObjectLinkParameter(pair, solvers.front()->GetHostObject(), kPairChannel, FALSE, 0);
  });
}

}  // namespace

void CollectEmittingGeometry(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectSceneObjects(scene, list, out, kCategoryGeometry, kDataBitAny, kTypeAny, kDataBitVolume, true, kDataBitAny);
}

// ---- "Emitter::Grid"

Bool C4D_GridEmitter_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node))
    bc->SetData(TLGRIDEMITTER_PAIRS, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
  return C4D_TolumNode::Init(node);
}

Bool C4D_GridEmitter_Object::Message(GeListNode* node, LONG type, void* data) {
  auto* op = dynamic_cast<BaseObject*>(node);
  const auto* cmd = static_cast<const DescriptionCommand*>(data);
  if (type == MSG_DESCRIPTION_COMMAND && op && cmd) {
    TolumScene* scene = FindSceneOfObject(op, GetActiveDocument());
    BaseDocument* doc = op->GetDocument();
    static const std::vector<LinkButtonRow> kRows = {
        {TLGRIDEMITTER_SOURCE_LINK,
         TLGRIDEMITTER_SOURCE,
         {CollectEmittingGeometry},
         {{1300034, "CSG"}, {1028106, "Volume"}}},
        {TLGRIDEMITTER_PAIRS_LINK,
         TLGRIDEMITTER_PAIRS,
         {CollectChannelPairs},
         {{kChannelPair, "Container::Channel/Settings"}},
         TRUE},
    };
    const LONG button = PressedButton(cmd);
    const Bool builds = button == TLGRIDEMITTER_NEW_PAIR || button == TLGRIDEMITTER_LOOP_WINDOW ||
                        button == TLGRIDEMITTER_PRESSURE_EMITTER;
    if (scene && doc && !RunLinkButton(scene, op, cmd, kRows) && builds) {
      // One undo step for everything a button makes.
      doc->StartUndo();
      if (button == TLGRIDEMITTER_NEW_PAIR)
        AddChannelPair(doc, op, nullptr, nullptr, [](BaseObject*) {});
      else if (button == TLGRIDEMITTER_LOOP_WINDOW)
        AddLoopWindow(doc, op);
      else
        AddPressureEmitter(doc, op, scene);
      doc->EndUndo();
    }
  }
  return C4D_TolumNode::Message(node, type, data);
}

BaseObject* C4D_GridEmitter_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  return PolygonObject::Alloc(0, 0);
}

// ---- "Value"

Bool C4D_EmissionRate_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLong(TLRATE_KIND, TLRATE_KIND_SCALAR);
    bc->SetReal(TLRATE_SCALAR, 1.0);
    bc->SetVector(TLRATE_VECTOR, Vector(1, 0, 0));
    bc->SetLong(TLRATE_INTEGER, 100);
  }
  return TRUE;
}

Bool C4D_EmissionRate_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  const LONG kind = NodeContainer(node)->GetLong(TLRATE_KIND);
  HideDescriptionParameter(description, nullptr, TLRATE_SCALAR, kind != TLRATE_KIND_SCALAR);
  HideDescriptionParameter(description, nullptr, TLRATE_VECTOR, kind != TLRATE_KIND_VECTOR);
  HideDescriptionParameter(description, nullptr, TLRATE_INTEGER, kind != TLRATE_KIND_INTEGER);
  HideDescriptionParameter(description, nullptr, TLBASE_GROUP, TRUE);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}
