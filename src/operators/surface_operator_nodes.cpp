/*
 * Gives five particle operator nodes their behaviour in the host: the values a new node starts
 * with, the link buttons, and which parameters are hidden or greyed out. The nodes compute nothing
 * here; what they know sits in the node's container, which Init fills and the other methods read
 * back. Messages pass through AnswerButtons with the rows of the class and then go on to the node
 * base. Descriptions pass through Describe, which loads the resource, applies the hiding rules and
 * then calls the base. GetDEnabling answers for a few ids itself and hands the rest to the base.
 */
#include "operators/surface_operator_nodes.h"

#include <vector>

#include "core/scene.h"
#include "core/scene_queries.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// Shared by each GroupRow, so the five nodes offer the same entry for their group link. The id has
// to stay the one under which the engine class ParticleGroup is registered.
const LinkMenuEntry kParticleGroup{1300036, "Particle Group"};

// Liquid containers only: a gas container cannot keep particles out of its solids.
void CollectLiquidSolvers(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectObjects(scene, list, out, kCategorySolver, ULONG(kDataBitAny), kTypeWaterSolver, kDataBitAny, true,
                 kDataBitAny);
}

LinkButtonRow GroupRow(LONG button, LONG link) { return {button, link, {CollectParticleGroups}, {kParticleGroup}}; }
// Sets the two trailing fields that GroupRow leaves at their defaults; the flag makes "Liquid
// Dynamics" a fallback entry for when the collector has no container to show.
LinkButtonRow LiquidRow(LONG button, LONG link) {
  return {button, link, {CollectLiquidSolvers}, {{1300003, "Liquid Dynamics"}}, FALSE, LINKMENU_CREATE_IF_NONE_SHOWN};
}

// A pressed button of `rows` over the scene of the node in the active document; every message then
// goes to the node base.
Bool AnswerButtons(GeListNode* node, LONG type, void* data, const std::vector<LinkButtonRow>& rows) {
  // The type is tested before `data` is touched, because the pointer holds a DescriptionCommand
  // only for this message.
  if (type == MSG_DESCRIPTION_COMMAND) {
    auto* op = dynamic_cast<BaseObject*>(node);
    // A node that is not a BaseObject, or for which no scene is found, ends with a null scene, and
    // the press then does nothing here. The lookup uses the active document, so a freshly
    // allocated node that is not yet inserted anywhere can be passed in too.
    if (TolumScene* scene = op ? FindSceneOfObject(op, GetActiveDocument()) : nullptr)
      RunLinkButton(scene, op, static_cast<const DescriptionCommand*>(data), rows);
  }
  return FALSE;
}

// The node's description with `rules` applied before the node base finishes it; FALSE without a
// node or description, when `flags` refuse loading, or when the resource cannot be loaded.
template <class Rules>
Bool Describe(C4D_TolumNode& self, GeListNode* node, Description* description, LONG& flags, Rules&& rules) {
  if (!node || !description || (flags & DESCFLAGS_DESC_RECURSIONLOCK)) return FALSE;
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  // Rules run after the resource is loaded, since they change parameters that must already exist
  // in the description. Without a container they are skipped and the description is still
  // delivered, with nothing hidden by them.
  if (const BaseContainer* bc = NodeContainer(node)) rules(description, *bc);
  flags |= DESCFLAGS_DESC_LOADED;
  // The qualified name makes this a direct call of the base version. A plain virtual call would
  // land in the override that called Describe and recurse without end.
  return self.C4D_TolumNode::GetDDescription(node, description, flags);
}

// Whether link `id` of the node resolves in the node's own document.
Bool LinkResolves(GeListNode* node, LONG id) {
  // Null from either lookup gives false, so callers need no checks of their own. A link that is
  // set but finds no object in that document counts the same as no link.
  auto* bl = dynamic_cast<BaseList2D*>(node);
  const BaseContainer* bc = NodeContainer(node);
  return bl && bc && bc->GetLink(id, bl->GetDocument()) != nullptr;
}

}  // namespace

// ---- "POP::Weak Spring"

Bool C4D_ParticleForce_Corrector_Object::Init(GeListNode* node) {
  // A node without a container skips the defaults but still goes through the base Init, whose
  // result is what the host gets. The other Init methods follow the same pattern.
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLink(TLPCORRECT_PARTICLEGROUP, nullptr);
    bc->SetLink(TLPCORRECT_SOLVER, nullptr);
    bc->SetReal(TLPCORRECT_STRENGTH, 5.0);
    bc->SetLong(TLPCORRECT_TYPE, TLPCORRECT_TYPE_LIQUID);
    bc->SetLink(TLPCORRECT_DURATION, nullptr);
    bc->SetReal(TLPCORRECT_RADIUS, 0.5);
    bc->SetLong(TLPCORRECT_REPETITIONS, 1);
    bc->SetBool(TLPCORRECT_MASSFALLBACK, FALSE);
    bc->SetBool(TLPCORRECT_SOFTREPULSION, FALSE);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_ParticleForce_Corrector_Object::Message(GeListNode* node, LONG type, void* data) {
  // Built on the first message and then shared by all nodes of this class, so a row may hold ids
  // and collectors but nothing that belongs to a single node.
  static const std::vector<LinkButtonRow> kRows = {
      GroupRow(TLPCORRECT_PARTICLEGROUP_LINK, TLPCORRECT_PARTICLEGROUP),
      LiquidRow(TLPCORRECT_SOLVER_LINK, TLPCORRECT_SOLVER),
      {TLPCORRECT_DURATION_LINK, TLPCORRECT_DURATION, {CollectDurations}, {{1028240, "Duration"}}},
  };
  AnswerButtons(node, type, data, kRows);
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_ParticleForce_Corrector_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data,
                                                      LONG flags, const BaseContainer* itemdesc) {
  // Only the first level of the id is compared. Greying out leaves the stored type alone, so it
  // applies again as soon as a group is linked.
  if (id[0].id == TLPCORRECT_TYPE) return LinkResolves(node, TLPCORRECT_PARTICLEGROUP);
  return C4D_TolumNode::GetDEnabling(node, id, t_data, flags, itemdesc);
}

// ---- "POP::Surface Tension"

Bool C4D_ParticleForce_SurfaceTension_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLink(TLPTENSION_PARTICLEGROUP, nullptr);
    bc->SetLink(TLPTENSION_SOLVER, nullptr);
    bc->SetReal(TLPTENSION_COEFFICIENT, 0.073);
    bc->SetReal(TLPTENSION_RADIUS, 2.5);
    bc->SetReal(TLPTENSION_DENSITY_MIN, 0.05);
    bc->SetReal(TLPTENSION_DENSITY_MAX, 0.7);
    bc->SetLong(TLPTENSION_METHOD, TLPTENSION_METHOD_COHESION);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_ParticleForce_SurfaceTension_Object::Message(GeListNode* node, LONG type, void* data) {
  static const std::vector<LinkButtonRow> kRows = {
      GroupRow(TLPTENSION_PARTICLEGROUP_LINK, TLPTENSION_PARTICLEGROUP),
      LiquidRow(TLPTENSION_SOLVER_LINK, TLPTENSION_SOLVER),
  };
  AnswerButtons(node, type, data, kRows);
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_ParticleForce_SurfaceTension_Object::GetDDescription(GeListNode* node, Description* description,
                                                              LONG& flags) {
  // No parameter here depends on another, so the rule is empty. The call is still needed: Describe
  // loads the resource and marks it as loaded in `flags` before the base sees it.
  return Describe(*this, node, description, flags, [](Description*, const BaseContainer&) {});
}

// ---- "POP::Surface Properties"

Bool C4D_ParticleSurface_Properties_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLink(TLPSURFPROP_PARTICLEGROUP, nullptr);
    bc->SetReal(TLPSURFPROP_NORMAL_RADIUS, 2.5);
    bc->SetReal(TLPSURFPROP_DENSITY_MIN, 0.05);
    bc->SetReal(TLPSURFPROP_DENSITY_MAX, 0.7);
    bc->SetBool(TLPSURFPROP_NORMALS, TRUE);
    // Together with the lines around it this decides the first look of the dialog: a curvature
    // mode is on, so the normals switch starts greyed out, and frames are off, so the frame radius
    // starts hidden.
    bc->SetLong(TLPSURFPROP_CURVATURE, TLPSURFPROP_CURVATURE_GRADIENT);
    bc->SetBool(TLPSURFPROP_FRAMES, FALSE);
    bc->SetLong(TLPSURFPROP_TYPE, TLPSURFPROP_TYPE_LIQUID);
    bc->SetLong(TLPSURFPROP_KERNEL, TLPSURFPROP_KERNEL_POLY6);
    bc->SetReal(TLPSURFPROP_CURVATURE_RADIUS, 2.5);
    bc->SetReal(TLPSURFPROP_FRAME_RADIUS, 2.5);
    // Not zero, so a new node starts with the common radius in force and its three own radii
    // greyed out. Those hold 2.5 as well, so setting this one to 0 unlocks them without changing
    // any radius until one is edited.
    bc->SetReal(TLPSURFPROP_RADIUS, 2.5);
    bc->SetReal(TLPSURFPROP_CURVATURE_SCALE, 1000.0);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_ParticleSurface_Properties_Object::Message(GeListNode* node, LONG type, void* data) {
  static const std::vector<LinkButtonRow> kRows = {
      GroupRow(TLPSURFPROP_PARTICLEGROUP_LINK, TLPSURFPROP_PARTICLEGROUP)};
  AnswerButtons(node, type, data, kRows);
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_ParticleSurface_Properties_Object::GetDDescription(GeListNode* node, Description* description,
                                                            LONG& flags) {
  return Describe(*this, node, description, flags, [](Description* d, const BaseContainer& bc) {
    const Bool noCurvature = bc.GetLong(TLPSURFPROP_CURVATURE) == TLPSURFPROP_CURVATURE_NONE;
    HideDescriptionParameter(d, nullptr, TLPSURFPROP_FRAME_RADIUS, !bc.GetBool(TLPSURFPROP_FRAMES));
    HideDescriptionParameter(d, nullptr, TLPSURFPROP_CURVATURE_RADIUS, noCurvature);
    HideDescriptionParameter(d, nullptr, TLPSURFPROP_CURVATURE_SCALE, noCurvature);
    // The normal radius and kernel stay visible while a curvature mode is chosen, even with the
    // normals switch off, because curvature needs normals. With no curvature and the switch on,
    // they are shown while the curvature radius and scale are hidden; with both off, all four are
    // hidden.
    const Bool noNormals = noCurvature && !bc.GetBool(TLPSURFPROP_NORMALS);
    HideDescriptionParameter(d, nullptr, TLPSURFPROP_NORMAL_RADIUS, noNormals);
    HideDescriptionParameter(d, nullptr, TLPSURFPROP_KERNEL, noNormals);
  });
}

Bool C4D_ParticleSurface_Properties_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data,
                                                         LONG flags, const BaseContainer* itemdesc) {
  // May be null; each case that reads it then answers "disabled" instead of dereferencing it.
  const BaseContainer* bc = NodeContainer(node);
  switch (id[0].id) {
    case TLPSURFPROP_NORMAL_RADIUS:
    case TLPSURFPROP_CURVATURE_RADIUS:
    case TLPSURFPROP_FRAME_RADIUS: return bc && bc->GetReal(TLPSURFPROP_RADIUS) == 0.0;
    case TLPSURFPROP_NORMALS: return bc && bc->GetLong(TLPSURFPROP_CURVATURE) == TLPSURFPROP_CURVATURE_NONE;
    case TLPSURFPROP_TYPE: return LinkResolves(node, TLPSURFPROP_PARTICLEGROUP);
    case TLPSURFPROP_CURVATURE_SCALE: {
      // A missing container is treated as "no curvature", which disables the scale. It is open for
      // just two modes; in the others a scale would have no effect on the result.
      const LONG mode = bc ? bc->GetLong(TLPSURFPROP_CURVATURE) : TLPSURFPROP_CURVATURE_NONE;
      return mode == TLPSURFPROP_CURVATURE_GRADIENT || mode == TLPSURFPROP_CURVATURE_VARIATION_SCALED;
    }
    default: return C4D_TolumNode::GetDEnabling(node, id, t_data, flags, itemdesc);
  }
}

// ---- "POP::Thin Sheet"

Bool C4D_ParticleSheet_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLink(TLPSHEET_PARTICLEGROUP, nullptr);
    bc->SetReal(TLPSHEET_FRAME_RADIUS, 4.0);
    bc->SetReal(TLPSHEET_FLATNESS, 0.05);
    bc->SetReal(TLPSHEET_GAP, 0.8);
    bc->SetReal(TLPSHEET_PAIR_RADIUS, 3.5);
    bc->SetReal(TLPSHEET_CHAIN_RADIUS, 2.0);
    bc->SetReal(TLPSHEET_DENSITY_MIN, 0.05);
    bc->SetReal(TLPSHEET_FRAME_DENSITY, 0.7);
    bc->SetReal(TLPSHEET_REMOVAL_DENSITY, 0.2);
    bc->SetReal(TLPSHEET_CLOSE_DISTANCE, 0.2);
    bc->SetBool(TLPSHEET_FRAMES, TRUE);
    // This node has a type but no GetDEnabling of its own, so whether the field is open without a
    // group is left to the node base.
    bc->SetLong(TLPSHEET_TYPE, TLPSHEET_TYPE_LIQUID);
    bc->SetBool(TLPSHEET_SEPARATING, TRUE);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_ParticleSheet_Object::Message(GeListNode* node, LONG type, void* data) {
  static const std::vector<LinkButtonRow> kRows = {GroupRow(TLPSHEET_PARTICLEGROUP_LINK, TLPSHEET_PARTICLEGROUP)};
  AnswerButtons(node, type, data, kRows);
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_ParticleSheet_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  // Empty rules as for surface tension: the sheet hides nothing, but its resource still has to be
  // loaded through Describe.
  return Describe(*this, node, description, flags, [](Description*, const BaseContainer&) {});
}

// ---- "POP::Volume Properties"

Bool C4D_ParticleVolumeProperties_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLink(TLPVOLPROP_PARTICLEGROUP, nullptr);
    // With no kernel object linked, the kernel type below is visible in a new node and is the one
    // in use.
    bc->SetLink(TLPVOLPROP_KERNEL, nullptr);
    bc->SetBool(TLPVOLPROP_POSITION, FALSE);
    bc->SetReal(TLPVOLPROP_RADIUS, 2.5);
    bc->SetLong(TLPVOLPROP_KERNELTYPE, 6);
    bc->SetBool(TLPVOLPROP_RELATIVEDENSITY, TRUE);
    bc->SetBool(TLPVOLPROP_DENSITY, TRUE);
    bc->SetLong(TLPVOLPROP_TYPE, TLPVOLPROP_TYPE_LIQUID);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_ParticleVolumeProperties_Object::Message(GeListNode* node, LONG type, void* data) {
  static const std::vector<LinkButtonRow> kRows = {
      GroupRow(TLPVOLPROP_PARTICLEGROUP_LINK, TLPVOLPROP_PARTICLEGROUP),
      {TLPVOLPROP_KERNEL_LINK, TLPVOLPROP_KERNEL, {Scene::CollectLinkedObjects}, {{1300066, "Falloff Kernel"}}},
  };
  AnswerButtons(node, type, data, kRows);
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_ParticleVolumeProperties_Object::GetDDescription(GeListNode* node, Description* description,
                                                          LONG& flags) {
  return Describe(*this, node, description, flags, [](Description* d, const BaseContainer& bc) {
    // The link is looked up in the active document, as the rule receives the container and not the
    // node. Hiding touches only the description: the stored kernel type survives and shows again
    // once the link is cleared.
    HideDescriptionParameter(d, nullptr, TLPVOLPROP_KERNELTYPE,
                             bc.GetLink(TLPVOLPROP_KERNEL, GetActiveDocument()) != nullptr);
  });
}

Bool C4D_ParticleVolumeProperties_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data,
                                                       LONG flags, const BaseContainer* itemdesc) {
  // Uses LinkResolves, so a group that has been deleted greys out the type just as an empty link
  // does.
  if (id[0].id == TLPVOLPROP_TYPE) return LinkResolves(node, TLPVOLPROP_PARTICLEGROUP);
  return C4D_TolumNode::GetDEnabling(node, id, t_data, flags, itemdesc);
}
