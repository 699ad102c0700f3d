#include "forces/force_nodes.h"

#include <algorithm>
#include <vector>

#include "core/scene_queries.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// The id of the node base's description, which force descriptions hide should it show as an
// element.
constexpr LONG kBaseDescription = 1299999;
// A dragged region never grows beyond this.
constexpr Real kRegionLimit = 1e20;

Bool DisplayOn(const BaseContainer* bc) { return bc->GetBool(TLFORCE_DISPLAY) && bc->GetBool(TLFORCE_FIELD); }

Real& Component(Vector& v, LONG axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

Vector Axis(LONG axis) { return Vector(axis == 0 ? 1 : 0, axis == 1 ? 1 : 0, axis == 2 ? 1 : 0); }

void RegionHandle(BaseObject* op, LONG axis, HandleInfo& info) {
  Vector region = op->GetDataInstance()->GetVector(TLFORCE_REGION);
  info.position = Axis(axis) * Component(region, axis);
  info.direction = Axis(axis);
  info.type = 0;
}

void DragRegion(BaseObject* op, LONG axis, const Vector& p) {
  BaseContainer* bc = op->GetDataInstance();
  Vector region = bc->GetVector(TLFORCE_REGION);
  // Also a position that is no number leaves an empty extent, never a negative one.
  const Real along = p * Axis(axis);
  Component(region, axis) = along > 0.0 ? std::min(along, kRegionLimit) : 0.0;
  bc->SetVector(TLFORCE_REGION, region);
}

// The scene of the scene root above `node` in the host's active document.
TolumScene* SceneInActiveDocument(GeListNode* node) {
  return FindSceneOfObject(dynamic_cast<BaseObject*>(node), GetActiveDocument());
}

// The scene of the scene root above `node` in its own document.
TolumScene* SceneOfNode(GeListNode* node) {
  auto* op = dynamic_cast<BaseObject*>(node);
  return op ? FindSceneOfObject(op, op->GetDocument()) : nullptr;
}

void CollectGridEmissionSettings(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectSceneObjects(scene, list, out, kCategoryEmission, kDataBitAny, kTypeGridEmissionSettings, kDataBitAny, true,
                      kDataBitAny);
}

}  // namespace

// ---- grid base

Bool C4D_Force_Base_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetBool(TLFORCE_DISPLAY, TRUE);
    bc->SetVector(TLFORCE_COLOR, Vector(1.0, 1.0, 0.05));
    bc->SetVector(TLFORCE_REGION, Vector(25.0, 25.0, 25.0));
    bc->SetBool(TLFORCE_FIELD, FALSE);
    bc->SetReal(TLFORCE_SPACING, 1.0);
    bc->SetLink(TLFORCE_PARTICLEGROUP, nullptr);
    bc->SetLong(TLFORCE_PARTICLETYPE, 2);
    bc->SetBool(TLFORCE_ONPARTICLES, FALSE);
    bc->SetBool(TLFORCE_WITHCONSTRAINTS, FALSE);
    bc->SetBool(TLFORCE_REALLENGTH, TRUE);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_Force_Base_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND) {
    const auto* cmd = static_cast<const DescriptionCommand*>(data);
    static const std::vector<LinkButtonRow> kRows = {
        {TLFORCE_PARTICLEGROUP_MENU,
         TLFORCE_PARTICLEGROUP,
         {CollectParticleGroups},
         {{ID_TLFORCE_PARTICLE_GROUP, "Particle Group"}}},
    };
    if (RunLinkButton(SceneOfNode(node), dynamic_cast<BaseList2D*>(node), cmd, kRows)) return TRUE;
  }
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_Force_Base_Object::IsInstanceOf(const GeListNode* node, LONG type) const {
  return type == ID_TLFORCE_DESCRIPTION_BASE || C4D_TolumNode::IsInstanceOf(node, type);
}

Bool C4D_Force_Base_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  HideDescriptionParameter(description, nullptr, TLBASE_GROUP, TRUE);
  HideDescriptionParameter(description, nullptr, kBaseDescription, TRUE);
  HideDescriptionParameter(description, nullptr, TLFORCE_WITHCONSTRAINTS, FALSE);
  HideDescriptionParameter(description, nullptr, TLFORCE_REALLENGTH, FALSE);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

Bool C4D_Force_Base_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                                         const BaseContainer* itemdesc) {
  const BaseContainer* bc = NodeContainer(node);
  switch (id[0].id) {
    case TLFORCE_REGION:
    case TLFORCE_SPACING:
    case TLFORCE_PARTICLETYPE:
    case TLFORCE_ONPARTICLES:
    case TLFORCE_WITHCONSTRAINTS:
    case TLFORCE_REALLENGTH:
      return bc && bc->GetBool(TLFORCE_FIELD);
    default:
      return C4D_TolumNode::GetDEnabling(node, id, t_data, flags, itemdesc);
  }
}

BaseObject* C4D_Force_Base_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  return PolygonObject::Alloc(0, 0);
}

LONG C4D_Force_Base_Object::GetHandleCount(BaseObject* op) { return op && DisplayOn(op->GetDataInstance()) ? 3 : 0; }

void C4D_Force_Base_Object::GetHandle(BaseObject* op, LONG i, HandleInfo& info) {
  if (op && i >= 0 && i < 3 && DisplayOn(op->GetDataInstance())) RegionHandle(op, i, info);
}

void C4D_Force_Base_Object::SetHandle(BaseObject* op, LONG i, Vector p, const HandleInfo& info) {
  if (op && i >= 0 && i < 3) DragRegion(op, i, p);
}

// ---- particle base

Bool C4D_ForceParticle_Base_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  for (LONG id : {TLFORCE_PARTICLEGROUP, TLFORCE_PARTICLEGROUP_MENU, TLFORCE_PARTICLETYPE})
    HideDescriptionParameter(description, nullptr, id, FALSE);
  HideDescriptionParameter(description, nullptr, TLFORCE_SPACING, TRUE);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_Force_Base_Object::GetDDescription(node, description, flags);
}

Bool C4D_ForceParticle_Base_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                                                 const BaseContainer* itemdesc) {
  const BaseContainer* bc = NodeContainer(node);
  const Bool field = bc && bc->GetBool(TLFORCE_FIELD);
  switch (id[0].id) {
    case TLFORCE_REGION:
    case TLFORCE_SPACING:
    case TLFORCE_PARTICLETYPE:
    case TLFORCE_WITHCONSTRAINTS:
    case TLFORCE_REALLENGTH: {
      auto* bl = dynamic_cast<BaseList2D*>(node);
      const BaseList2D* group = bl ? bc->GetLink(TLFORCE_PARTICLEGROUP, bl->GetDocument()) : nullptr;
      return field && group && group->GetType() == ID_TLFORCE_PARTICLE_GROUP;
    }
    case TLFORCE_PARTICLEGROUP:
    case TLFORCE_ONPARTICLES:
      return field;
    default:
      return C4D_Force_Base_Object::GetDEnabling(node, id, t_data, flags, itemdesc);
  }
}

LONG C4D_ForceParticle_Base_Object::GetHandleCount(BaseObject* op) {
  return op && DisplayOn(op->GetDataInstance()) ? 1 : 0;
}

void C4D_ForceParticle_Base_Object::GetHandle(BaseObject* op, LONG i, HandleInfo& info) {
  if (op && i == 0 && DisplayOn(op->GetDataInstance())) RegionHandle(op, 0, info);
}

void C4D_ForceParticle_Base_Object::SetHandle(BaseObject* op, LONG i, Vector p, const HandleInfo& info) {
  if (op && i == 0) DragRegion(op, 0, p);
}

// ---- dual base

Bool C4D_ForceDual_Base_Object::OnParticles(const GeListNode* node) {
  const BaseContainer* bc = NodeContainer(node);
  return bc && bc->GetBool(TLFORCE_ONPARTICLES);
}

Bool C4D_ForceDual_Base_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  HideDescriptionParameter(description, nullptr, TLFORCE_ONPARTICLES, FALSE);
  flags |= DESCFLAGS_DESC_LOADED;
  return OnParticles(node) ? C4D_ForceParticle_Base_Object::GetDDescription(node, description, flags)
                           : C4D_Force_Base_Object::GetDDescription(node, description, flags);
}

Bool C4D_ForceDual_Base_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                                             const BaseContainer* itemdesc) {
  return OnParticles(node) ? C4D_ForceParticle_Base_Object::GetDEnabling(node, id, t_data, flags, itemdesc)
                           : C4D_Force_Base_Object::GetDEnabling(node, id, t_data, flags, itemdesc);
}

LONG C4D_ForceDual_Base_Object::GetHandleCount(BaseObject* op) {
  return OnParticles(op) ? C4D_ForceParticle_Base_Object::GetHandleCount(op)
                         : C4D_Force_Base_Object::GetHandleCount(op);
}

void C4D_ForceDual_Base_Object::GetHandle(BaseObject* op, LONG i, HandleInfo& info) {
  if (OnParticles(op))
    C4D_ForceParticle_Base_Object::GetHandle(op, i, info);
  else
    C4D_Force_Base_Object::GetHandle(op, i, info);
}

void C4D_ForceDual_Base_Object::SetHandle(BaseObject* op, LONG i, Vector p, const HandleInfo& info) {
  if (OnParticles(op))
    C4D_ForceParticle_Base_Object::SetHandle(op, i, p, info);
  else
    C4D_Force_Base_Object::SetHandle(op, i, p, info);
}

// ---- "GF::External"

Bool C4D_Force_Gravity_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetVector(TLFORCEGRAVITY_DIRECTION, Vector(0.0, -9.81, 0.0));
    bc->SetReal(TLFORCEGRAVITY_STRENGTH, 1.0);
    bc->SetLink(TLFORCEGRAVITY_ALIGNMENT, nullptr);
    bc->SetLink(TLFORCEGRAVITY_SETTINGS, nullptr);
  }
  return C4D_Force_Base_Object::Init(node);
}

Bool C4D_Force_Gravity_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND) {
    static const std::vector<LinkButtonRow> kRows = {
        {TLFORCEGRAVITY_SETTINGS_LINK,
         TLFORCEGRAVITY_SETTINGS,
         {CollectGridEmissionSettings},
         {{1300024, "Emission Settings"}}},
        {TLFORCEGRAVITY_ALIGNMENT_LINK, TLFORCEGRAVITY_ALIGNMENT, {CollectAlignmentVectors}, {{1300010, "Alignment"}}},
    };
    RunLinkButton(SceneInActiveDocument(node), dynamic_cast<BaseList2D*>(node),
                  static_cast<const DescriptionCommand*>(data), kRows);
  }
  return C4D_Force_Base_Object::Message(node, type, data);
}

Bool C4D_Force_Gravity_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  const BaseContainer* bc = NodeContainer(node);
  HideDescriptionParameter(description, nullptr, TLFORCEGRAVITY_DIRECTION,
                           bc->GetLink(TLFORCEGRAVITY_ALIGNMENT, GetActiveDocument()) != nullptr);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_Force_Base_Object::GetDDescription(node, description, flags);
}

// ---- "DF::Buoyancy"

Bool C4D_Force_Buoyancy_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetVector(TLFORCEBUOYANCY_DIRECTION, Vector(0.0, 1.0, 0.0));
    bc->SetReal(TLFORCEBUOYANCY_TEMPERATURE_FACTOR, 0.0015);
    bc->SetReal(TLFORCEBUOYANCY_DENSITY_FACTOR, -0.008);
    for (LONG id :
         {TLFORCEBUOYANCY_TEMPERATURE, TLFORCEBUOYANCY_FUEL, TLFORCEBUOYANCY_DENSITY, TLFORCEBUOYANCY_DURATION})
      bc->SetLink(id, nullptr);
  }
  return C4D_ForceDual_Base_Object::Init(node);
}

Bool C4D_Force_Buoyancy_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND) {
    static const std::vector<LinkButtonRow> kRows = {
        {TLFORCEBUOYANCY_TEMPERATURE_LINK,
         TLFORCEBUOYANCY_TEMPERATURE,
         {CollectScalarGridChannels, CollectTemperatureChannels},
         {{1300027, "Scalar Channel"}, {1300112, "Temperature Channel"}}},
        {TLFORCEBUOYANCY_FUEL_LINK, TLFORCEBUOYANCY_FUEL, {CollectFuelChannels}, {{1300028, "Fuel Channel"}}},
        {TLFORCEBUOYANCY_DENSITY_LINK,
         TLFORCEBUOYANCY_DENSITY,
         {CollectScalarGridChannels},
         {{1300027, "Scalar Channel"}}},
        {TLFORCEBUOYANCY_DURATION_LINK, TLFORCEBUOYANCY_DURATION, {CollectDurations}, {{1028240, "Duration"}}},
    };
    RunLinkButton(SceneInActiveDocument(node), dynamic_cast<BaseList2D*>(node),
                  static_cast<const DescriptionCommand*>(data), kRows);
  }
  return C4D_ForceDual_Base_Object::Message(node, type, data);
}
