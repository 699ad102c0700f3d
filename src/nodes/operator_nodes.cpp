#include "nodes/operator_nodes.h"

#include "core/scene_queries.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

TolumScene* SceneOf(GeListNode* node, BaseDocument* doc) {
  return FindSceneOfObject(dynamic_cast<BaseObject*>(node), doc);
}

BaseDocument* DocumentOf(GeListNode* node) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  return bl ? bl->GetDocument() : nullptr;
}

void CollectAllSolvers(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectSolvers(scene, list, out, true);
}

// Presses of `rows`' buttons open their menus over `scene`; every message then goes on to the
// node base.
Bool AnswerLinkButtons(C4D_TolumNode* self, GeListNode* node, LONG type, void* data, TolumScene* scene,
                       const std::vector<LinkButtonRow>& rows) {
  if (type == MSG_DESCRIPTION_COMMAND)
    RunLinkButton(scene, dynamic_cast<BaseList2D*>(node), static_cast<const DescriptionCommand*>(data), rows);
  return self->C4D_TolumNode::Message(node, type, data);
}

const LinkMenuEntry kScalarChannel{1300027, "Scalar Channel"};
const LinkMenuEntry kTemperatureChannel{1300112, "Temperature Channel"};
const LinkMenuEntry kFireChannel{1300029, "Fire Channel"};
const LinkMenuEntry kFuelChannel{1300028, "Fuel Channel"};
const LinkMenuEntry kVectorChannel{1300030, "Vector Channel"};

}  // namespace

void RestrictCycleEntries(Description* description, AtomArray* objects, LONG id, const std::vector<LONG>& keep) {
  BaseContainer* element = description ? description->GetParameterI(DescID(id), objects) : nullptr;
  if (!element) return;
  const BaseContainer* entries = element->GetContainerInstance(DESC_CYCLE);
  const BaseContainer all = entries ? *entries : BaseContainer();
  BaseContainer kept;
  for (LONG entry : keep)
    if (all.GetDataPointer(entry)) kept.SetString(entry, all.GetString(entry));
  element->SetContainer(DESC_CYCLE, kept);
}

// ---- "GOP::Advection"

Bool C4D_Operator_Advection_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLong(TLGRIDADVECTION_SCHEME, TLGRIDADVECTION_SCHEME_MACCORMACK);
    bc->SetLong(TLGRIDADVECTION_TRACE, 0);
    bc->SetLong(TLGRIDADVECTION_INTERPOLATION, 0);
    bc->SetReal(TLGRIDADVECTION_STRENGTH, 1.0);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_Operator_Advection_Object::Message(GeListNode* node, LONG type, void* data) {
  static const std::vector<LinkButtonRow> kRows = {
      {TLGRIDADVECTION_CHANNEL_LINK,
       TLGRIDADVECTION_CHANNEL,
       {CollectScalarChannels, CollectVectorChannels},
       {kScalarChannel, kTemperatureChannel, kFireChannel, kFuelChannel, kVectorChannel}},
      {TLGRIDADVECTION_SOLVER_LINK,
       TLGRIDADVECTION_SOLVER,
       {CollectAllSolvers},
       {{1300002, "Fluid Dynamics"}, {1300003, "Liquid Dynamics"}}},
  };
  return AnswerLinkButtons(this, node, type, data, SceneOf(node, DocumentOf(node)), kRows);
}

Bool C4D_Operator_Advection_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  return DescribeWithRules(node, description, flags, [&](Description* d, AtomArray* objects, const BaseContainer& bc) {
    BaseDocument* doc = DocumentOf(node);
    if (bc.GetLink(TLGRIDADVECTION_SOLVER, doc) && !bc.GetLink(TLGRIDADVECTION_CHANNEL, doc))
      RestrictCycleEntries(d, objects, TLGRIDADVECTION_SCHEME,
                           {TLGRIDADVECTION_SCHEME_SEMILAGRANGIAN, TLGRIDADVECTION_SCHEME_MACCORMACK});
    HideDescriptionParameter(d, objects, TLGRIDADVECTION_STRENGTH,
                             bc.GetLong(TLGRIDADVECTION_SCHEME) != TLGRIDADVECTION_SCHEME_MACCORMACK);
  });
}

BaseObject* C4D_Operator_Advection_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  return PolygonObject::Alloc(0, 0);
}

// ---- "GOP::Cooling"

Bool C4D_Operator_Cooling_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetReal(TLGRIDCOOLING_RATE, 0.6);
    bc->SetLong(TLGRIDCOOLING_MODE, 0);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_Operator_Cooling_Object::Message(GeListNode* node, LONG type, void* data) {
  static const std::vector<LinkButtonRow> kRows = {
      {TLGRIDCOOLING_TEMPERATURE_LINK,
       TLGRIDCOOLING_TEMPERATURE,
       {CollectScalarGridChannels, CollectTemperatureChannels},
       {kScalarChannel, kTemperatureChannel}},
      {TLGRIDCOOLING_FIRE_LINK,
       TLGRIDCOOLING_FIRE,
       {CollectScalarChannels},
       {kScalarChannel, kFireChannel, kFuelChannel}},
  };
  return AnswerLinkButtons(this, node, type, data, SceneOf(node, GetActiveDocument()), kRows);
}

BaseObject* C4D_Operator_Cooling_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  return PolygonObject::Alloc(0, 0);
}

// ---- "GOP::Dissipation"

Bool C4D_Operator_Dissipation_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) bc->SetReal(TLGRIDDISSIPATE_RATE, 0.04);
  return C4D_TolumNode::Init(node);
}

Bool C4D_Operator_Dissipation_Object::Message(GeListNode* node, LONG type, void* data) {
  static const std::vector<LinkButtonRow> kRows = {
      {TLGRIDDISSIPATE_CHANNEL_LINK,
       TLGRIDDISSIPATE_CHANNEL,
       {CollectScalarGridChannels, CollectTemperatureChannels},
       {kScalarChannel, kTemperatureChannel, kFireChannel, kFuelChannel, kVectorChannel}},
  };
  return AnswerLinkButtons(this, node, type, data, SceneOf(node, GetActiveDocument()), kRows);
}

BaseObject* C4D_Operator_Dissipation_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  return PolygonObject::Alloc(0, 0);
}
