#include "emitters/particle_emitter_nodes.h"

#include <algorithm>
#include <vector>

#include "core/object_collector.h"
#include "core/scene_queries.h"
#include "emitters/emitter_nodes.h"
#include "emitters/grid_cell_emitter.h"
#include "host/gradient.h"
#include "host/memory.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

constexpr LONG kMeshNode = 1300143, kMultiMeshNode = 1300144;
// The gradient's interpolation setting of a new node.
constexpr LONG kGradientInterpolation = 4;

BaseDocument* DocumentOf(GeListNode* node) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  return bl ? bl->GetDocument() : nullptr;
}

TolumScene* SceneInActiveDocument(GeListNode* node) {
  return FindSceneOfObject(dynamic_cast<BaseObject*>(node), GetActiveDocument());
}

// Opens the menu of the pressed button among `rows` over `scene`; nothing for other messages.
void AnswerLinkButtons(GeListNode* node, LONG type, void* data, TolumScene* scene,
                       const std::vector<LinkButtonRow>& rows) {
  if (type == MSG_DESCRIPTION_COMMAND)
    RunLinkButton(scene, dynamic_cast<BaseList2D*>(node), static_cast<const DescriptionCommand*>(data), rows);
}

// The scene's property objects, as the property popup lists them.
void CollectPropertyObjects(TolumScene* scene, const InExcludeData*, std::vector<iBase*>& out) {
  std::vector<ParticlePropertyPopupEntry> kinds;
  BuildParticlePropertyPopup(scene, out, kinds);
}

void CollectMeshesUnexpanded(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectMeshesAndMultiMeshes(scene, list, out, false, false);
}

void CollectAllSolvers(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectSolvers(scene, list, out, true);
}

// "Container::Channel/Value" objects.
void CollectChannelValueObjects(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectSceneObjects(scene, list, out, kCategoryEmission, kDataBitAny, kTypeChannelValue, kDataBitAny, true,
                      kDataBitAny);
}

InExcludeData* ListOf(BaseContainer* bc, LONG id) {
  return bc ? static_cast<InExcludeData*>(bc->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST)) : nullptr;
}

void SetEmptyList(BaseContainer* bc, LONG id) {
  bc->SetData(id, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
}

// The node's own description, marked loaded, then the node base's answer.
template <class Rules>
Bool DescribeNode(C4D_TolumNode* self, GeListNode* node, Description* description, LONG& flags, Rules&& rules) {
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  rules(*NodeContainer(node));
  flags |= DESCFLAGS_DESC_LOADED;
  return self->C4D_TolumNode::GetDDescription(node, description, flags);
}

}  // namespace

void RemoveStaleListEntries(InExcludeData* list, const BaseDocument* doc) {
  if (!list) return;
  for (LONG i = 0; i < list->GetObjectCount();) {
    if (list->ObjectFromIndex(doc, i)) {
      ++i;
      continue;
    }
    // The entry that moves into this place is examined next.
    if (!list->DeleteObject(i)) return;
  }
}

void ApplyParticleBandRule(BaseContainer& bc) {
  const Real inside = std::clamp(-bc.GetReal(TLPGRIDEMITTER_OUTER_BAND), 0.0, 1.0);
  if (bc.GetReal(TLPGRIDEMITTER_INNER_BAND) < inside) bc.SetReal(TLPGRIDEMITTER_INNER_BAND, inside);
}

// ---- "Emitter::Particle In Volume"

Bool C4D_ParticleGridEmitter_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLong(TLPGRIDEMITTER_TYPE, TLPGRIDEMITTER_TYPE_LIQUID);
    SetEmptyList(bc, TLPGRIDEMITTER_PROPERTIES);
    SetEmptyList(bc, TLPGRIDEMITTER_SOLVERS);
    bc->SetBool(TLPGRIDEMITTER_CONSTRAINT_PER_POINT, TRUE);
    bc->SetReal(TLPGRIDEMITTER_INNER_BAND, 1.0);
    bc->SetReal(TLPGRIDEMITTER_OUTER_BAND, 0.0);
    bc->SetReal(TLPGRIDEMITTER_THRESHOLD, -3.0);
    bc->SetLong(TLPGRIDEMITTER_OUTER_EXPONENT, 1);
    bc->SetLong(TLPGRIDEMITTER_INNER_EXPONENT, 1);
    bc->SetReal(TLPGRIDEMITTER_CLOSENESS, 1.0);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_ParticleGridEmitter_Object::Message(GeListNode* node, LONG type, void* data) {
  BaseContainer* bc = NodeContainer(node);
  RemoveStaleListEntries(ListOf(bc, TLPGRIDEMITTER_PROPERTIES), DocumentOf(node));
  if (type == MSG_DESCRIPTION_COMMAND && data) {
    static const std::vector<LinkButtonRow> kRows = {
        {TLPGRIDEMITTER_VOLUME_LINK,
         TLPGRIDEMITTER_VOLUME,
         {CollectEmittingGeometry},
         {{1300034, "CSG"}, {1028106, "Volume"}}},
        {TLPGRIDEMITTER_GROUP_LINK, TLPGRIDEMITTER_GROUP, {CollectParticleGroups}, {{1300036, "Particle Group"}}},
        {TLPGRIDEMITTER_SETTINGS_LINK,
         TLPGRIDEMITTER_SETTINGS,
         {CollectParticleEmissionSettings},
         {{1300026, "Particle Emission Settings"}}},
        {TLPGRIDEMITTER_PROPERTIES_LINK,
         TLPGRIDEMITTER_PROPERTIES,
         {CollectPropertyObjects},
         ParticlePropertyPopupEntries(),
         TRUE},
    };
    AnswerLinkButtons(node, type, data, SceneInActiveDocument(node), kRows);
  } else if (type == MSG_DESCRIPTION_VALIDATE && data && bc) {
    ApplyParticleBandRule(*bc);
  }
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_ParticleGridEmitter_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  return DescribeNode(this, node, description, flags, [](const BaseContainer&) {});
}

BaseObject* C4D_ParticleGridEmitter_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  return PolygonObject::Alloc(0, 0);
}

// ---- "POP::PointData To Grid"

Bool C4D_ParticleToGridEmitter_Object::Init(GeListNode* node) {
  BaseContainer* bc = NodeContainer(node);
  if (!bc) return C4D_TolumNode::Init(node);
  bc->SetLong(TLPTOGRID_TYPE, TLPTOGRID_TYPE_PASSIVE);
  bc->SetBool(TLPTOGRID_PER_SECOND, FALSE);
  bc->SetReal(TLPTOGRID_WEIGHT, 1.0);
  bc->SetReal(TLPTOGRID_WEIGHT_B, 1.0);
  bc->SetLong(TLPTOGRID_FALLOFF, TLPTOGRID_FALLOFF_NONE);
  bc->SetBool(TLPTOGRID_KEPT_1009, FALSE);
  bc->SetLong(TLPTOGRID_CONSTRAINT_MODE, 0);
  Gradient* gradient = gNew(Gradient);
  if (!gradient) return FALSE;
  // White at the particle, black at the search radius.
  gradient->InsertKnot(GradientKnot{Vector(1.0), 1.0, 1.0, 0.5});
  gradient->InsertKnot(GradientKnot{Vector(0.0), 1.0, 0.0, 0.5});
  gradient->SetInterpolation(kGradientInterpolation);
  bc->SetData(TLPTOGRID_GRADIENT, GeData(CUSTOMDATATYPE_GRADIENT, *gradient));
  gDelete(gradient);
  SetEmptyList(bc, TLPTOGRID_TARGETS);
  return C4D_TolumNode::Init(node);
}

Bool C4D_ParticleToGridEmitter_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND && data) {
    static const std::vector<LinkButtonRow> kRows = {
        {TLPTOGRID_SOURCE_LINK,
         TLPTOGRID_SOURCE,
         {CollectParticleGroups, CollectMeshesUnexpanded},
         {{1300036, "Particle Group"}, {kMeshNode, "Mesh"}, {kMultiMeshNode, "MultiMesh"}}},
        {TLPTOGRID_DURATION_LINK, TLPTOGRID_DURATION, {CollectDurations}, {{1028240, "Duration"}}},
        {TLPTOGRID_TARGETS_LINK,
         TLPTOGRID_TARGETS,
         {CollectChannelValueObjects},
         {{1300013, "Container::Channel/Value"}},
         TRUE},
    };
    AnswerLinkButtons(node, type, data, SceneInActiveDocument(node), kRows);
  }
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_ParticleToGridEmitter_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  BaseDocument* doc = DocumentOf(node);
  return DescribeNode(this, node, description, flags, [&](const BaseContainer& bc) {
    HideDescriptionParameter(description, nullptr, TLPTOGRID_GRADIENT,
                             bc.GetLong(TLPTOGRID_FALLOFF) != TLPTOGRID_FALLOFF_GRADIENT);
    const BaseList2D* source = bc.GetLink(TLPTOGRID_SOURCE, doc);
    const LONG kind = source ? source->GetType() : 0;
    HideDescriptionParameter(description, nullptr, TLPTOGRID_TYPE, kind == kMeshNode || kind == kMultiMeshNode);
  });
}

BaseObject* C4D_ParticleToGridEmitter_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  return PolygonObject::Alloc(0, 0);
}

// ---- "Emitter::Cell Iterator"

Bool C4D_CellEmitter_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) SetEmptyList(bc, TLCELLITERATOR_OPERATORS);
  return C4D_TolumNode::Init(node);
}

Bool C4D_CellEmitter_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND && data) {
    static const std::vector<LinkButtonRow> kRows = {
        {TLCELLITERATOR_TARGET_LINK,
         TLCELLITERATOR_TARGET,
         {CollectScalarChannels, CollectVectorChannels, CollectAllSolvers},
         {{1300027, "Scalar Channel"},
          {1300029, "Fire Channel"},
          {1300028, "Fuel Channel"},
          {1300112, "Temperature Channel"},
          {1300030, "Vector Channel"},
          {1300002, "Gaseous Dynamics"},
          {1300003, "Liquid Dynamics"}}},
        {TLCELLITERATOR_OPERATORS_LINK,
         TLCELLITERATOR_OPERATORS,
         {CollectChannelOperators},
         {{1300059, "COP::Coffee"}, {1300056, "COP::Math"}},
         TRUE},
    };
    AnswerLinkButtons(node, type, data, GetSceneOfNode(node), kRows);
  }
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_CellEmitter_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  BaseDocument* doc = DocumentOf(node);
  return DescribeNode(this, node, description, flags, [&](const BaseContainer& bc) {
    const auto* target = dynamic_cast<const BaseObject*>(bc.GetLink(TLCELLITERATOR_TARGET, doc));
    HideDescriptionParameter(description, nullptr, TLCELLITERATOR_CONTAINER_CHANNEL,
                             !target || !IsFluidContainer(target));
  });
}

BaseObject* C4D_CellEmitter_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  return PolygonObject::Alloc(0, 0);
}
