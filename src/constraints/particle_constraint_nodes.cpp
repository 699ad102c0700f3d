/*
 * Connects the particle constraints to the host: default values, which parameters show, the link
 * menus and the viewport display. The count and distance objects share a base that draws the
 * common constraint field first and a search radius on top. The per-particle objects share another
 * base, which looks up the scene's own constraint and the linked particle group and draws the
 * constraint's effect on those particles. The link buttons and the displays all start from
 * GetSceneOfNode and do without their scene part when it gives none.
 */
#include "constraints/particle_constraint_nodes.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "constraints/constraint.h"
#include "constraints/constraint_field_draw.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "nodebase/link_menu.h"
#include "nodebase/particle_display_handle.h"
#include "nodebase/scene_hook.h"
#include "nodebase/viewport_draw.h"
#include "particles/particle_group.h"
#include "particles/property_objects.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// The host type of the state property node.
constexpr LONG kStatePropertyNode = 13000391;

// The only kind offered by the group menus; the drop check below tests for the same host type, so
// menu and drag and drop accept the same nodes.
const std::vector<LinkMenuEntry> kGroupKind = {{ParticleGroup::kHostType, "Particle Group"}};

// A NaN fails the comparison and comes out as 0.
Real Clamp01(Real v) { return v > 0.0 ? std::min(v, 1.0) : 0.0; }

// The product is limited per channel, so a strong intensity can shift the hue: colour (1, 0.5, 0)
// at intensity 2 becomes (2, 1, 0) and is drawn as (1, 1, 0). Without a stored intensity the pen
// is black.
void SetPenFromColour(BaseDraw* bd, const BaseContainer* bc) {
  const Vector pen = bc->GetVector(TLCONSTRAINT_COLOR) * bc->GetReal(TLCONSTRAINT_INTENSITY, 0.0);
  bd->SetPen(Vector(Clamp01(pen.x), Clamp01(pen.y), Clamp01(pen.z)));
}

// Null when the node is no BaseList2D, has no container or has nothing linked under the id; the
// link is resolved in the node's own document.
BaseList2D* LinkedObject(const GeListNode* node, LONG id) {
  auto* bl = dynamic_cast<const BaseList2D*>(node);
  const BaseContainer* bc = NodeContainer(node);
  return bl && bc ? bc->GetLink(id, bl->GetDocument()) : nullptr;
}

// The group menu of a link over the node's scene; FALSE when `button` was not pressed or there is
// no scene.
Bool RunGroupButton(GeListNode* node, LONG type, void* data, LONG button, LONG link) {
  // The cast alone reads nothing. What data points to depends on the message, so the type must be
  // compared before PressedButton looks at it.
  const auto* cmd = static_cast<const DescriptionCommand*>(data);
  if (type != MSG_DESCRIPTION_COMMAND || PressedButton(cmd) != button) return FALSE;
  TolumScene* scene = GetSceneOfNode(node);
  if (!scene) return FALSE;
  std::vector<iBase*> groups;
  CollectParticleGroups(scene, nullptr, groups);
  // The chosen group goes into the node's parameter `link`, which is how one helper serves both
  // the neighbour objects and the per-particle ones.
  ShowNodeLinkMenu(FromNodeGroup(cmd), groups, dynamic_cast<BaseList2D*>(node), link, kGroupKind, FALSE,
                   LINKMENU_CREATE_ALWAYS);
  return TRUE;
}

}  // namespace

// ---- count and distance

Bool C4D_Constraint_ParticleNeighbour_Base_Object::Message(GeListNode* node, LONG type, void* data) {
  // A button press without a scene makes this FALSE as well, and the message then carries on to
  // the node base.
  if (RunGroupButton(node, type, data, TLCSPCOUNT_PARTICLES_LINK, TLCSPCOUNT_PARTICLES)) return TRUE;
  if (type == MSG_DESCRIPTION_CHECKDRAGANDDROP) {
    auto* dd = static_cast<DescriptionCheckDragAndDrop*>(data);
    if (dd && dd->id[0].id == TLCSPCOUNT_PARTICLES) {
      auto* element = dynamic_cast<const BaseList2D*>(dd->element);
      // A dragged element that is no BaseList2D casts to null and is refused. The message is
      // answered with TRUE either way; the verdict is in dd->result.
      dd->result = element && element->GetType() == ParticleGroup::kHostType;
      return TRUE;
    }
  }
  return C4D_TolumNode::Message(node, type, data);
}

LONG C4D_Constraint_ParticleNeighbour_Base_Object::DrawNode(BaseObject* op, LONG drawpass, BaseDraw* bd,
                                                            BaseDrawHelp* bh) {
  // Runs for every pass, before the pass is tested, because the base may have work in passes where
  // the circles are not drawn. Its return value is not used.
  C4D_Constraint_Base_Object::DrawNode(op, drawpass, bd, bh);
  if (drawpass != DRAWPASS_OBJECT) return 1;
  if (!op || !bd) return 2;
  const BaseContainer* bc = op->GetDataInstance();
  TolumScene* scene = GetSceneOfNode(op);
  // These conditions concern the circles alone; the base has had its turn by now.
  if (op->GetEditorMode() == MODE_OFF || !scene || !bc->GetBool(TLCONSTRAINT_DISPLAY)) return 2;
  // The search radius in host units: cells of the scene's domain, back through its x scale.
  const QUARN_GLOBAL::GridSpace& domain = scene->GetDomain();
  // A radius of 2 cells with a cell size of 0.02 and a factor of 100 gives 2 * 0.02 * 100 = 4 host
  // units. The x factor serves all three axes, so the circles are equally large.
  const Real r = bc->GetReal(TLCSPCOUNT_RADIUS) * Real(domain.cellSize) * domain.sizeOverExtent.x;
  // DrawAxisCircles is handed the object's global matrix, so the view works in world space
  // meanwhile.
  bd->SetMatrix_Matrix(op, Matrix());
  DrawAxisCircles(op->GetMg(), bd, Vector(r, r, r));
  // Puts the draw matrix back to the helper's, or to the identity when there is no helper, so
  // later drawing is not left in world space by accident.
  bd->SetMatrix_Matrix(op, bh ? bh->GetMg() : Matrix());
  return 1;
}

Bool C4D_Constraint_ParticleCount_Object::Init(GeListNode* node) {
  // The specific values are written only if there is a container; the common ones and the return
  // value come from InitConstraint.
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetReal(TLCSPCOUNT_RADIUS, 1.0);
    bc->SetLong(TLCSPCOUNT_PARTICLETYPE, 2);
    bc->SetLong(TLCSPCOUNT_MINIMUM, 0);
    bc->SetLong(TLCSPCOUNT_MAXIMUM, 5);
    bc->SetBool(TLCSPCOUNT_PROPORTIONAL, TRUE);
    bc->SetLong(TLCSPCOUNT_ABOVE_MAXIMUM, TLCSPCOUNT_ABOVE_MAXIMUM_MAXIMUM);
    bc->SetLink(TLCSPCOUNT_PARTICLES, nullptr);
  }
  return InitConstraint(node);
}

Bool C4D_Constraint_ParticleCount_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_VALIDATE) {
    if (BaseContainer* bc = NodeContainer(node)) {
      const LONG maximum = bc->GetLong(TLCSPCOUNT_MAXIMUM);
      // The maximum wins and the minimum gives way: with a maximum of 5, a minimum of 7 or 5
      // becomes 4, while 4 stays.
      if (bc->GetLong(TLCSPCOUNT_MINIMUM) > maximum - 1) bc->SetLong(TLCSPCOUNT_MINIMUM, maximum - 1);
    }
  }
  return C4D_Constraint_ParticleNeighbour_Base_Object::Message(node, type, data);
}

Bool C4D_Constraint_ParticleCount_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  // Runs after LoadNodeDescription, as there is nothing to hide before the description is loaded.
  // The input maximum is left out because GetDEnabling decides about it.
  for (LONG id : {TLCONSTRAINT_CLAMP_LOW, TLCONSTRAINT_CLAMP_HIGH, TLCONSTRAINT_INPUT_MIN})
    HideDescriptionParameter(description, nullptr, id, TRUE);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

Bool C4D_Constraint_ParticleCount_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data,
                                                       LONG flags, const BaseContainer* itemdesc) {
  // Settled here without asking the constraint base, so no other setting can enable the field. A
  // node without a container leaves it disabled.
  if (id[0].id == TLCONSTRAINT_INPUT_MAX) {
    const BaseContainer* bc = NodeContainer(node);
    return bc && bc->GetLong(TLCSPCOUNT_ABOVE_MAXIMUM) == TLCSPCOUNT_ABOVE_MAXIMUM_KEEP;
  }
  return C4D_Constraint_Base_Object::GetDEnabling(node, id, t_data, flags, itemdesc);
}

Bool C4D_Constraint_ParticleDistance_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetReal(TLCSPDISTANCE_RADIUS, 10.0);
    bc->SetLong(TLCSPDISTANCE_PARTICLETYPE, 2);
    bc->SetLink(TLCSPDISTANCE_PARTICLES, nullptr);
  }
  return InitConstraint(node);
}

Bool C4D_Constraint_ParticleDistance_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data,
                                                          LONG flags, const BaseContainer* itemdesc) {
  // These two are refused before the base is asked; they stay visible, unlike in the count object,
  // which hides them.
  if (id[0].id == TLCONSTRAINT_CLAMP_LOW || id[0].id == TLCONSTRAINT_INPUT_MIN) return FALSE;
  return C4D_Constraint_Base_Object::GetDEnabling(node, id, t_data, flags, itemdesc);
}

// ---- per-particle base

Bool C4D_Constraint_Particle_Base_Object::InitParticleConstraint(GeListNode* node) {
  // Derived classes write their own values and then finish through this method, so the particle
  // type and the common values are set for each of them.
  if (BaseContainer* bc = NodeContainer(node)) bc->SetLong(TLCONSTRAINT_PARTICLETYPE, 2);
  return InitConstraint(node);
}

Bool C4D_Constraint_Particle_Base_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  // FALSE means not hidden: the per-particle objects show these three.
  for (LONG id : {TLCONSTRAINT_PARTICLEGROUP, TLCONSTRAINT_PARTICLEGROUP_MENU, TLCONSTRAINT_PARTICLETYPE})
    HideDescriptionParameter(description, nullptr, id, FALSE);
  HideDescriptionParameter(description, nullptr, TLCONSTRAINT_SPACING, TRUE);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

Bool C4D_Constraint_Particle_Base_Object::Message(GeListNode* node, LONG type, void* data) {
  RunGroupButton(node, type, data, TLCONSTRAINT_PARTICLEGROUP_MENU, TLCONSTRAINT_PARTICLEGROUP);
  return TRUE;
}

LONG C4D_Constraint_Particle_Base_Object::GetHandleCount(BaseObject* op) { return ParticleDisplayHandleCount(op); }

void C4D_Constraint_Particle_Base_Object::GetHandle(BaseObject* op, LONG i, HandleInfo& info) {
  GetParticleDisplayHandle(op, i, info);
}

void C4D_Constraint_Particle_Base_Object::SetHandle(BaseObject* op, LONG i, Vector p, const HandleInfo& info) {
  SetParticleDisplayHandle(op, i, p);
}

LONG C4D_Constraint_Particle_Base_Object::DrawNode(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) {
  // The common field display of C4D_Constraint_Base_Object is not called here; the particle
  // display takes its place.
  if (drawpass != DRAWPASS_OBJECT) return 1;
  if (!op || !bd) return 2;
  const BaseContainer* bc = op->GetDataInstance();
  TolumScene* scene = GetSceneOfNode(op);
  BaseList2D* groupNode = bc->GetLink(TLCONSTRAINT_PARTICLEGROUP, op->GetDocument());
  // The cheap tests come first and the scene is searched only when all of them hold. The group
  // link is fetched in the node's document and may be null.
  if (op->GetEditorMode() != MODE_OFF && scene && bc->GetBool(TLCONSTRAINT_DISPLAY) &&
      bc->GetBool(TLCONSTRAINT_FIELD) && groupNode) {
    // Two lookups by host node: this object leads to its constraint in the scene, the linked node
    // to its particle group. Either is null when the scene holds no matching object, and then
    // nothing is drawn over particles.
    iBase* engine = scene->FindObject(op, kCategorySettings, kDataBitConstraint, kDataBitAny, kTypeAny);
    auto* group = dynamic_cast<ParticleGroup*>(
        scene->FindObject(groupNode, kCategoryParticle, kDataBitAny, kDataBitAny, kTypeAny));
    if (engine && group) {
      // The display works on a copy: the scene's own constraint is never prepared or finished here.
      std::unique_ptr<iBase> clone(engine->Clone());
      // The unique_ptr frees the copy on every way out, also when it turns out to be no
      // Constraint.
      if (auto* constraint = dynamic_cast<Constraint*>(clone.get())) {
        // Only the x part of the extents is used, as the display radius.
        DrawParticleConstraintField(constraint, group, bc->GetLong(TLCONSTRAINT_PARTICLETYPE), op,
                                    bc->GetReal(TLCONSTRAINT_INTENSITY), bc->GetVector(TLCONSTRAINT_EXTENTS).x,
                                    bc->GetVector(TLCONSTRAINT_COLOR), bd, bh);
        return 1;
      }
    }
  }
  // Reached whenever no particles were drawn, whichever condition failed; the pen is set but
  // nothing is drawn with it here.
  SetPenFromColour(bd, bc);
  return 2;
}

// ---- "PCS::Attribute"

Bool C4D_Constraint_Particle_Attribute_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) bc->SetLong(TLPCSATTRIBUTE_BIT, 2);
  return InitParticleConstraint(node);
}

Bool C4D_Constraint_Particle_Attribute_Object::GetDDescription(GeListNode* node, Description* description,
                                                              LONG& flags) {
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  // All the remap settings go; the particle base called below then adds its own changes for the
  // group link, the particle type and the spacing.
  for (LONG id : {TLCONSTRAINT_CURVE, TLCONSTRAINT_USE_CURVE, TLCONSTRAINT_CLAMP_LOW, TLCONSTRAINT_CLAMP_HIGH,
                  TLCONSTRAINT_INPUT_MIN, TLCONSTRAINT_INPUT_MAX})
    HideDescriptionParameter(description, nullptr, id, TRUE);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_Constraint_Particle_Base_Object::GetDDescription(node, description, flags);
}

// ---- "PCS::Property"

Bool C4D_Constraint_Particle_Property_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    // The property starts unlinked, so the choice by property type in GetDDescription has no
    // effect until the user links one.
    bc->SetLink(TLPCSPROPERTY_PROPERTY, nullptr);
    bc->SetReal(TLPCSPROPERTY_SCALAR_MIN, 0.0);
    bc->SetReal(TLPCSPROPERTY_SCALAR_MAX, 1.0);
    bc->SetVector(TLPCSPROPERTY_VECTOR, Vector(1, 1, 1));
    bc->SetBool(TLPCSPROPERTY_STATE, TRUE);
  }
  return InitParticleConstraint(node);
}

Bool C4D_Constraint_Particle_Property_Object::Message(GeListNode* node, LONG type, void* data) {
  // As in RunGroupButton, the pointer is used only after the message type has been compared.
  const auto* cmd = static_cast<const DescriptionCommand*>(data);
  if (type == MSG_DESCRIPTION_COMMAND && PressedButton(cmd) == TLPCSPROPERTY_PROPERTY_LINK) {
    // Without a scene no menu opens and the press is handed to the particle base like any other
    // message.
    if (TolumScene* scene = GetSceneOfNode(node)) {
      std::vector<iBase*> candidates;
      std::vector<LinkMenuEntry> kinds;
      // One call fills both lists: the property objects to choose from and the kinds the menu
      // knows.
      BuildParticlePropertyPopup(scene, candidates, kinds);
      ShowNodeLinkMenu(FromNodeGroup(cmd), candidates, dynamic_cast<BaseList2D*>(node), TLPCSPROPERTY_PROPERTY, kinds,
                       FALSE, LINKMENU_CREATE_ALWAYS);
      return TRUE;
    }
  }
  return C4D_Constraint_Particle_Base_Object::Message(node, type, data);
}

Bool C4D_Constraint_Particle_Property_Object::GetDDescription(GeListNode* node, Description* description,
                                                             LONG& flags) {
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  // With no property linked, both ranges and the state keep the visibility they were loaded with.
  if (const BaseList2D* property = LinkedObject(node, TLPCSPROPERTY_PROPERTY)) {
    // The two ranges exclude each other: a scalar property shows its own minimum and maximum and
    // hides the common input range, any other property does the reverse.
    const Bool scalar = IsScalarPropertyObject(property);
    for (LONG id : {TLPCSPROPERTY_SCALAR_MIN, TLPCSPROPERTY_SCALAR_MAX})
      HideDescriptionParameter(description, nullptr, id, !scalar);
    for (LONG id : {TLCONSTRAINT_INPUT_MIN, TLCONSTRAINT_INPUT_MAX})
      HideDescriptionParameter(description, nullptr, id, scalar);
    // Decided by the host type alone, apart from the scalar test, since the state switch belongs
    // to one kind of node.
    HideDescriptionParameter(description, nullptr, TLPCSPROPERTY_STATE,
                             property->GetType() != kStatePropertyNode);
  }
  // Stands outside the branch so that the vector is hidden with or without a linked property.
  HideDescriptionParameter(description, nullptr, TLPCSPROPERTY_VECTOR, TRUE);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_Constraint_Particle_Base_Object::GetDDescription(node, description, flags);
}
