#include "nodes/particle_operator_nodes.h"

#include <new>
#include <utility>

#include "core/object_collector.h"
#include "core/scene_queries.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "nodes/operator_nodes.h"
#include "particles/particle_properties.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

const LinkMenuEntry kParticleGroup{1300036, "Particle Group"};
const LinkMenuEntry kDuration{1028240, "Duration"};
const std::vector<LinkMenuEntry> kSolverEntries = {{1300002, "Fluid Dynamics"}, {1300003, "Liquid Dynamics"}};
// The flags of a group entry that moves the group's liquid particles.
constexpr LONG kLiquidEntryFlags = 2;

void EmptyList(BaseContainer* bc, LONG id) { bc->SetData(id, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData())); }

void CollectAllSolvers(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectSolvers(scene, list, out, true);
}

// Instant operators: settings objects whose only data kind is the instant-operator one.
void CollectInstantOperators(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectSceneObjects(scene, list, out, kCategorySettings, 1u << kDataBitInstantOperator, kTypeAny, kDataBitAny, true,
                      kDataBitAny);
}

// Solvers, channels and volumes as they are: a multi-volume is offered whole.
void CollectVolumesAsTheyAre(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectVolumes(scene, list, out, false, false);
}

// Builds the candidates and create entries of a property button.
using PropertyPopup = bool (*)(TolumScene*, std::vector<iBase*>&, std::vector<ParticlePropertyPopupEntry>&);

// The pressed button of `rows` opens its menu over `scene`; a press of `propertyButton` offers the
// properties `popup` lists for link `propertyLink`.
void AnswerButtons(GeListNode* node, void* data, TolumScene* scene, const std::vector<LinkButtonRow>& rows,
                   LONG propertyButton, LONG propertyLink, PropertyPopup popup) {
  const auto* cmd = static_cast<const DescriptionCommand*>(data);
  auto* bl = dynamic_cast<BaseList2D*>(node);
  if (!cmd || !scene || !bl) return;
  if (RunLinkButton(scene, bl, cmd, rows) || PressedButton(cmd) != propertyButton) return;
  std::vector<iBase*> candidates;
  std::vector<LinkMenuEntry> entries;
  popup(scene, candidates, entries);
  ShowNodeLinkMenu(FromNodeGroup(cmd), candidates, bl, propertyLink, entries, FALSE, LINKMENU_CREATE_ALWAYS);
}

}  // namespace

// ---- "POP::Advection"

Bool C4D_Operator_ParticleAdvection_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLong(TLPADVECTION_SOLVERS_MODE, TLPADVECTION_SOLVERS_MODE_INCLUDE);
    bc->SetLong(TLPADVECTION_VELOCITY, TLPADVECTION_VELOCITY_SOLVER);
    bc->SetLong(TLPADVECTION_ORDER, TLPADVECTION_ORDER_MIDPOINT);
    bc->SetLong(TLPADVECTION_INTEGRATOR, TLPADVECTION_INTEGRATOR_EXPLICIT);
    bc->SetLong(TLPADVECTION_COLLISION, TLPADVECTION_COLLISION_BOUNDARY);
    bc->SetLong(TLPADVECTION_SUBSTEPS, 1);
    bc->SetLong(TLPADVECTION_TYPE, TLPADVECTION_TYPE_LIQUID);
    bc->SetBool(TLPADVECTION_KILLINSOLIDS, TRUE);
    bc->SetReal(TLPADVECTION_OFFSET, 0.001);
    EmptyList(bc, TLPADVECTION_INSTANTOPERATORS);
    EmptyList(bc, TLPADVECTION_SOLVERS);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_Operator_ParticleAdvection_Object::Message(GeListNode* node, LONG type, void* data) {
  static const std::vector<LinkButtonRow> kRows = {
      {TLPADVECTION_PARTICLEGROUP_LINK, TLPADVECTION_PARTICLEGROUP, {CollectParticleGroups}, {kParticleGroup}},
      {TLPADVECTION_SOLVERS_LINK, TLPADVECTION_SOLVERS, {CollectAllSolvers}, kSolverEntries, TRUE},
      {TLPADVECTION_INSTANTOPERATORS_LINK,
       TLPADVECTION_INSTANTOPERATORS,
       {CollectInstantOperators},
       {{1300110, "PIOP::Repulsion"}, {1300109, "PIOP::Spawn Particles"}},
       TRUE},
  };
  if (type == MSG_DESCRIPTION_COMMAND)
    RunLinkButton(GetSceneOfNode(node), dynamic_cast<BaseList2D*>(node), static_cast<const DescriptionCommand*>(data),
                  kRows);
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_Operator_ParticleAdvection_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  return DescribeWithRules(node, description, flags, [](Description* d, AtomArray* objects, const BaseContainer& bc) {
    const LONG source = bc.GetLong(TLPADVECTION_VELOCITY);
    HideDescriptionParameter(d, objects, TLPADVECTION_ORDER,
                             source == TLPADVECTION_VELOCITY_NONE || source == TLPADVECTION_VELOCITY_BALLISTIC);
    HideDescriptionParameter(d, objects, TLPADVECTION_INTEGRATOR,
                             source == TLPADVECTION_VELOCITY_NONE || source == TLPADVECTION_VELOCITY_SOLVER);
  });
}

BaseObject* C4D_Operator_ParticleAdvection_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  return PolygonObject::Alloc(0, 0);
}

// ---- "POP::Grid To ParticleData"

Bool C4D_Operator_GridToParticles_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLong(TLGRIDTOPARTICLES_MODE, 1);
    bc->SetLong(TLGRIDTOPARTICLES_INTERPOLATION, TLGRIDTOPARTICLES_INTERPOLATION_LINEAR);
    EmptyList(bc, TLGRIDTOPARTICLES_GROUPS);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_Operator_GridToParticles_Object::Message(GeListNode* node, LONG type, void* data) {
  static const std::vector<LinkButtonRow> kRows = {
      {TLGRIDTOPARTICLES_GROUPS_LINK,
       TLGRIDTOPARTICLES_GROUPS,
       {CollectParticleGroups},
       {kParticleGroup},
       TRUE,
       LINKMENU_CREATE_ALWAYS,
       kLiquidEntryFlags},
      {TLGRIDTOPARTICLES_SOURCE_LINK,
       TLGRIDTOPARTICLES_SOURCE,
       {CollectScalarChannels, CollectVectorChannels, CollectAllSolvers, CollectVolumesAsTheyAre},
       {{1028106, "Volume"},
        {1300133, "MultiVolume"},
        kSolverEntries[0],
        kSolverEntries[1],
        {1300027, "Scalar Channel"},
        {1300030, "Vector Channel"},
        {1300029, "Fire Channel"},
        {1300028, "Fuel Channel"},
        {1300112, "Temperature Channel"}}},
      {TLGRIDTOPARTICLES_DURATION_LINK, TLGRIDTOPARTICLES_DURATION, {CollectDurations}, {kDuration}},
  };
  if (type == MSG_DESCRIPTION_COMMAND)
    AnswerButtons(node, data, FindSceneOfObject(dynamic_cast<BaseObject*>(node), GetActiveDocument()), kRows,
                  TLGRIDTOPARTICLES_PROPERTY_LINK, TLGRIDTOPARTICLES_PROPERTY, BuildParticlePropertyPopup);
  return C4D_TolumNode::Message(node, type, data);
}

// ---- "POP::Forces"

Bool C4D_Operator_ParticleForces_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLong(TLPARTICLEFORCES_RESERVED, 0);
    bc->SetLong(TLPARTICLEFORCES_MODE, TLPARTICLEFORCES_MODE_ADD);
    bc->SetBool(TLPARTICLEFORCES_VELOCITYCHANGE, TRUE);
    EmptyList(bc, TLPARTICLEFORCES_GROUPS);
    EmptyList(bc, TLPARTICLEFORCES_FORCES);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_Operator_ParticleForces_Object::Message(GeListNode* node, LONG type, void* data) {
  static const std::vector<LinkButtonRow> kRows = {
      {TLPARTICLEFORCES_GROUPS_LINK,
       TLPARTICLEFORCES_GROUPS,
       {CollectParticleGroups},
       {kParticleGroup},
       TRUE,
       LINKMENU_CREATE_ALWAYS,
       kLiquidEntryFlags},
      {TLPARTICLEFORCES_FORCES_LINK,
       TLPARTICLEFORCES_FORCES,
       {CollectParticleForces},
       ParticleForceCreateEntries(),
       TRUE},
      {TLPARTICLEFORCES_DURATION_LINK, TLPARTICLEFORCES_DURATION, {CollectDurations}, {kDuration}},
  };
  if (type == MSG_DESCRIPTION_VALIDATE) {
    if (BaseContainer* bc = NodeContainer(node))
      SyncInExcludeFlags(
          static_cast<InExcludeData*>(bc->GetCustomDataType(TLPARTICLEFORCES_GROUPS, CUSTOMDATATYPE_INEXCLUDE_LIST)),
          entryFlags);
  } else if (type == MSG_DESCRIPTION_COMMAND) {
    AnswerButtons(node, data, GetSceneOfNode(node), kRows, TLPARTICLEFORCES_TARGET_LINK, TLPARTICLEFORCES_TARGET,
                  BuildVectorPropertyPopup);
  }
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_Operator_ParticleForces_Object::Read(GeListNode* node, HyperFile* hf, LONG level) {
  return ReadEntryFlags(hf, entryFlags) && C4D_TolumNode::Read(node, hf, level);
}

Bool C4D_Operator_ParticleForces_Object::Write(GeListNode* node, HyperFile* hf) {
  return WriteEntryFlags(hf, entryFlags) && C4D_TolumNode::Write(node, hf);
}

Bool C4D_Operator_ParticleForces_Object::CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags,
                                                AliasTrans* trn) {
  auto* d = dynamic_cast<C4D_Operator_ParticleForces_Object*>(dest);
  if (!d) return FALSE;
  try {
    d->entryFlags = entryFlags;
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
  return C4D_TolumNode::CopyTo(dest, snode, dnode, flags, trn);
}

// ---- "POP::Property"

Bool C4D_Operator_Property_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLong(TLPOPPROPERTY_TYPE, TLPOPPROPERTY_TYPE_LIQUID);
    bc->SetLong(TLPOPPROPERTY_OPERATION, TLPOPPROPERTY_OPERATION_ADD);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_Operator_Property_Object::Message(GeListNode* node, LONG type, void* data) {
  static const std::vector<LinkButtonRow> kRows = {
      {TLPOPPROPERTY_PARTICLEGROUP_LINK, TLPOPPROPERTY_PARTICLEGROUP, {CollectParticleGroups}, {kParticleGroup}},
      {TLPOPPROPERTY_DURATION_LINK, TLPOPPROPERTY_DURATION, {CollectDurations}, {kDuration}},
  };
  if (type == MSG_DESCRIPTION_COMMAND) {
    // Both property buttons offer the same popup, each for its own link.
    const auto* cmd = static_cast<const DescriptionCommand*>(data);
    const bool source = cmd && PressedButton(cmd) == TLPOPPROPERTY_SOURCE_LINK;
    AnswerButtons(node, data, GetSceneOfNode(node), kRows, source ? TLPOPPROPERTY_SOURCE_LINK : TLPOPPROPERTY_TARGET_LINK,
                  source ? TLPOPPROPERTY_SOURCE : TLPOPPROPERTY_TARGET, BuildParticlePropertyPopup);
  }
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_Operator_Property_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  BaseDocument* doc = bl ? bl->GetDocument() : nullptr;
  return DescribeWithRules(node, description, flags, [doc](Description* d, AtomArray* objects, const BaseContainer& bc) {
    const bool sourced = bc.GetLink(TLPOPPROPERTY_SOURCE, doc) != nullptr;
    const LONG kind = bc.GetLong(TLPOPPROPERTY_VALUE_KIND);
    HideDescriptionParameter(d, objects, TLPOPPROPERTY_VALUE_REAL, sourced || kind != TLPOPPROPERTY_VALUE_KIND_REAL);
    HideDescriptionParameter(d, objects, TLPOPPROPERTY_VALUE_VECTOR,
                             sourced || kind != TLPOPPROPERTY_VALUE_KIND_VECTOR);
    HideDescriptionParameter(d, objects, TLPOPPROPERTY_VALUE_INTEGER,
                             sourced || kind != TLPOPPROPERTY_VALUE_KIND_INTEGER);
    HideDescriptionParameter(d, objects, TLPOPPROPERTY_VALUE_KIND, sourced);
  });
}

// ---- "POP::Boids"

Bool C4D_Operator_Flock_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLong(TLPOPFLOCK_FLOCK_TYPE, TLPOPFLOCK_TYPE_PASSIVE);
    bc->SetLong(TLPOPFLOCK_PREDATOR_TYPE, TLPOPFLOCK_TYPE_PASSIVE);
    const std::pair<LONG, Real> reals[] = {
        {TLPOPFLOCK_COHESION, 0.5},
        {TLPOPFLOCK_SEPARATION, 0.3},
        {TLPOPFLOCK_ALIGNMENT, 0.15},
        {TLPOPFLOCK_SEPARATION_RADIUS, 2.0},
        {TLPOPFLOCK_COHESION_RADIUS, 2.0},
        {TLPOPFLOCK_ALIGNMENT_RADIUS, 2.0},
        {TLPOPFLOCK_SPEED, 10.0},
        {TLPOPFLOCK_CHASE, 0.5},
        {TLPOPFLOCK_CHASE_RADIUS, 5.0},
        {TLPOPFLOCK_PREDATOR_SEPARATION, 0.3},
        {TLPOPFLOCK_PREDATOR_SEPARATION_RADIUS, 3.0},
        {TLPOPFLOCK_PREDATOR_SPEED, 10.0},
        {TLPOPFLOCK_FLIGHT, 0.8},
        {TLPOPFLOCK_FLIGHT_RADIUS, 3.0},
        {TLPOPFLOCK_CATCH_RADIUS, 0.5},
    };
    for (const auto& [id, value] : reals) bc->SetReal(id, value);
    bc->SetBool(TLPOPFLOCK_CATCH, TRUE);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_Operator_Flock_Object::Message(GeListNode* node, LONG type, void* data) {
  static const std::vector<LinkButtonRow> kRows = {
      {TLPOPFLOCK_FLOCK_LINK, TLPOPFLOCK_FLOCK, {CollectParticleGroups}, {kParticleGroup}},
      {TLPOPFLOCK_PREDATORS_LINK, TLPOPFLOCK_PREDATORS, {CollectParticleGroups}, {kParticleGroup}},
      {TLPOPFLOCK_DURATION_LINK, TLPOPFLOCK_DURATION, {CollectDurations}, {kDuration}},
  };
  if (type == MSG_DESCRIPTION_COMMAND)
    RunLinkButton(GetSceneOfNode(node), dynamic_cast<BaseList2D*>(node), static_cast<const DescriptionCommand*>(data),
                  kRows);
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_Operator_Flock_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  BaseDocument* doc = bl ? bl->GetDocument() : nullptr;
  return DescribeWithRules(node, description, flags, [doc](Description* d, AtomArray* objects, const BaseContainer& bc) {
    const bool hunted = bc.GetLink(TLPOPFLOCK_PREDATORS, doc) != nullptr;
    for (LONG id : {TLPOPFLOCK_FLIGHT_GROUP, TLPOPFLOCK_FLIGHT, TLPOPFLOCK_FLIGHT_RADIUS})
      HideDescriptionParameter(d, objects, id, !hunted);
  });
}

// ---- "POP::Particle Converter"

Bool C4D_Operator_ParticleConverter_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLong(TLPCONVERTER_SOURCE_TYPE, TLPCONVERTER_TYPE_PASSIVE);
    bc->SetLong(TLPCONVERTER_TARGET_TYPE, TLPCONVERTER_TYPE_VORTICITY);
    bc->SetBool(TLPCONVERTER_ONE_TO_ONE, FALSE);
    bc->SetBool(TLPCONVERTER_REMOVE_SOURCE, TRUE);
    bc->SetReal(TLPCONVERTER_VARIATION, 0.8);
    for (LONG id : {TLPCONVERTER_VELOCITY_VORTICITY, TLPCONVERTER_RESERVED_VORTICITY, TLPCONVERTER_VELOCITY_PASSIVE,
                    TLPCONVERTER_VELOCITY_LIQUID})
      bc->SetReal(id, 1.0);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_Operator_ParticleConverter_Object::Message(GeListNode* node, LONG type, void* data) {
  static const std::vector<LinkButtonRow> kRows = {
      {TLPCONVERTER_SOURCE_LINK, TLPCONVERTER_SOURCE, {CollectParticleGroups}, {kParticleGroup}},
      {TLPCONVERTER_TARGET_LINK, TLPCONVERTER_TARGET, {CollectParticleGroups}, {kParticleGroup}},
      {TLPCONVERTER_SETTINGS_LINK,
       TLPCONVERTER_SETTINGS,
       {CollectParticleEmissionSettings},
       {{1300026, "Particle Emission Settings"}}},
  };
  const auto* cmd = static_cast<const DescriptionCommand*>(data);
  auto* bl = dynamic_cast<BaseList2D*>(node);
  if (type == MSG_DESCRIPTION_COMMAND && cmd && bl) {
    TolumScene* scene = FindSceneOfObject(dynamic_cast<BaseObject*>(node), GetActiveDocument());
    if (scene && !RunLinkButton(scene, bl, cmd, kRows) && PressedButton(cmd) == TLPCONVERTER_PROPERTIES_LINK) {
      std::vector<iBase*> candidates;
      std::vector<LinkMenuEntry> entries;
      BuildParticlePropertyPopup(scene, candidates, entries);
      ShowNodeLinkMenu(FromNodeGroup(cmd), candidates, bl, TLPCONVERTER_PROPERTIES, entries, TRUE,
                       LINKMENU_CREATE_ALWAYS);
    }
  }
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_Operator_ParticleConverter_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  BaseDocument* doc = bl ? bl->GetDocument() : nullptr;
  return DescribeWithRules(node, description, flags, [doc](Description* d, AtomArray* objects, const BaseContainer& bc) {
    const LONG m = bc.GetLong(TLPCONVERTER_TARGET_TYPE);
    for (LONG id : {ID_TLPCONVERTER_RESERVED_GROUP_A, ID_TLPCONVERTER_RESERVED_GROUP_B})
      HideDescriptionParameter(d, objects, id, true);
    HideDescriptionParameter(d, objects, ID_TLPCONVERTER_PASSIVE_GROUP, m != TLPCONVERTER_TYPE_PASSIVE);
    HideDescriptionParameter(d, objects, ID_TLPCONVERTER_VORTICITY_GROUP, m != TLPCONVERTER_TYPE_VORTICITY);
    HideDescriptionParameter(d, objects, ID_TLPCONVERTER_LIQUID_GROUP, m != TLPCONVERTER_TYPE_LIQUID);
    for (LONG id : {ID_TLPCONVERTER_PROPERTIES_GROUP, TLPCONVERTER_PROPERTIES_LINK, TLPCONVERTER_PROPERTIES,
                    TLPCONVERTER_TARGET, TLPCONVERTER_TARGET_LINK})
      HideDescriptionParameter(d, objects, id, m == TLPCONVERTER_TYPE_REMOVE);
    // Reusing particles only means something for an outside target.
    const BaseList2D* target = bc.GetLink(TLPCONVERTER_TARGET, doc);
    if (target && !IsHostParticleType1027133(target) && !IsHostParticleType1001381(target))
      HideDescriptionParameter(d, objects, TLPCONVERTER_REUSE_OUTSIDE, true);
  });
}

BaseObject* C4D_Operator_ParticleConverter_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  return PolygonObject::Alloc(0, 0);
}
