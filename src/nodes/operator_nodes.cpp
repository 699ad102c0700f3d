/*
 * Gives the grid and mesh operators their editor side: default values, the menus behind their link
 * buttons, and the rules for which parameters are shown or enabled. A message goes with the node's
 * scene and a table of buttons to a shared helper, which opens the menu of a pressed button and
 * then hands the message to the node base. The rules are worked out from the node's container
 * whenever the host asks, so they follow its links and modes without stored state. Nothing is
 * simulated here, and the grid operators return an empty polygon object as their geometry.
 */
#include "nodes/operator_nodes.h"

#include "core/scene_queries.h"
#include "host/spline_data.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// A node that is not an object becomes null in the cast and is passed on as such.
TolumScene* SceneOf(GeListNode* node, BaseDocument* doc) {
  return FindSceneOfObject(dynamic_cast<BaseObject*>(node), doc);
}

// Null for a node that is not a BaseList2D, and also for one that has not been inserted into a
// document.
BaseDocument* DocumentOf(GeListNode* node) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  return bl ? bl->GetDocument() : nullptr;
}

// The button tables hold collectors with three parameters. Wrappers like this one fix the extra
// flags, so functions with longer signatures fit into the same table.
void CollectAllSolvers(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectSolvers(scene, list, out, true);
}

// Presses of `rows`' buttons open their menus over `scene`; every message then goes on to the
// node base.
Bool AnswerLinkButtons(C4D_TolumNode* self, GeListNode* node, LONG type, void* data, TolumScene* scene,
                       const std::vector<LinkButtonRow>& rows) {
  // The data is a DescriptionCommand only for this message type, so the cast must stay behind the
  // test.
  if (type == MSG_DESCRIPTION_COMMAND)
    RunLinkButton(scene, dynamic_cast<BaseList2D*>(node), static_cast<const DescriptionCommand*>(data), rows);
  // The qualified name calls the base version directly. A plain self->Message() would be
  // dispatched to the override that called this helper and recurse without end.
  return self->C4D_TolumNode::Message(node, type, data);
}

// Shared menu entries, each an id and its label. The tables inside the Message methods are built
// on the first call, when these constants already exist.
const LinkMenuEntry kScalarChannel{1300027, "Scalar Channel"};
const LinkMenuEntry kTemperatureChannel{1300112, "Temperature Channel"};
const LinkMenuEntry kFireChannel{1300029, "Fire Channel"};
const LinkMenuEntry kFuelChannel{1300028, "Fuel Channel"};
const LinkMenuEntry kVectorChannel{1300030, "Vector Channel"};
const LinkMenuEntry kDuration{1028240, "Duration"};
const LinkMenuEntry kVolume{1028106, "Volume"};
const LinkMenuEntry kMesh{1300143, "Mesh"};
const LinkMenuEntry kImplicitMesher{1300033, "Implicit Mesher"};
const std::vector<LinkMenuEntry> kSolverEntries = {{1300002, "Fluid Dynamics"}, {1300003, "Liquid Dynamics"}};

// Volumes without the multi-volumes, which have no grid of their own.
void CollectSingleVolumes(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectVolumes(scene, list, out, false, true);
}

void CollectMeshes(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectMeshesAndMultiMeshes(scene, list, out, false, false);
}

}  // namespace

// Cuts the choices of a cycle parameter down to those in `keep`, in the order of `keep`. It
// changes only the description, so a stored value that is no longer offered stays in the node. A
// null description or an id that is not described leaves everything as it is.
void RestrictCycleEntries(Description* description, AtomArray* objects, LONG id, const std::vector<LONG>& keep) {
  BaseContainer* element = description ? description->GetParameterI(DescID(id), objects) : nullptr;
  if (!element) return;
  const BaseContainer* entries = element->GetContainerInstance(DESC_CYCLE);
  // Copied because `entries` points into the element that is overwritten at the end. A parameter
  // without a cycle counts as having an empty one.
  const BaseContainer all = entries ? *entries : BaseContainer();
  BaseContainer kept;
  // Only entries the cycle already has are taken over: with choices 0, 1 and 2, keeping 1 and 5
  // leaves just 1. The labels come from the description, so they stay translated.
  for (LONG entry : keep)
    if (all.GetDataPointer(entry)) kept.SetString(entry, all.GetString(entry));
  element->SetContainer(DESC_CYCLE, kept);
}

// ---- "GOP::Advection"

Bool C4D_Operator_Advection_Object::Init(GeListNode* node) {
  // Without a container the defaults are skipped, and the result of the base's Init still decides
  // whether the node is usable.
  if (BaseContainer* bc = NodeContainer(node)) {
    // This default also makes the strength visible at first, since the description hides it for
    // the other schemes.
    bc->SetLong(TLGRIDADVECTION_SCHEME, TLGRIDADVECTION_SCHEME_MACCORMACK);
    bc->SetLong(TLGRIDADVECTION_TRACE, 0);
    bc->SetLong(TLGRIDADVECTION_INTERPOLATION, 0);
    bc->SetReal(TLGRIDADVECTION_STRENGTH, 1.0);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_Operator_Advection_Object::Message(GeListNode* node, LONG type, void* data) {
  // Each row names the button, the link parameter it serves, the collectors that search the scene
  // and the entries for its menu. The table is static, so it is built once and must not depend on
  // a particular node.
  static const std::vector<LinkButtonRow> kRows = {
      {TLGRIDADVECTION_CHANNEL_LINK,
       TLGRIDADVECTION_CHANNEL,
       {CollectScalarChannels, CollectVectorChannels},
       {kScalarChannel, kTemperatureChannel, kFireChannel, kFuelChannel, kVectorChannel}},
      {TLGRIDADVECTION_SOLVER_LINK,
       TLGRIDADVECTION_SOLVER,
       {CollectAllSolvers},
       kSolverEntries},
  };
  return AnswerLinkButtons(this, node, type, data, SceneOf(node, DocumentOf(node)), kRows);
}

Bool C4D_Operator_Advection_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  return DescribeWithRules(node, description, flags, [&](Description* d, AtomArray* objects, const BaseContainer& bc) {
    BaseDocument* doc = DocumentOf(node);
    // Only a solver without a channel narrows the schemes to two. As soon as a channel is linked
    // too, the full list is back, because the description is built afresh.
    if (bc.GetLink(TLGRIDADVECTION_SOLVER, doc) && !bc.GetLink(TLGRIDADVECTION_CHANNEL, doc))
      RestrictCycleEntries(d, objects, TLGRIDADVECTION_SCHEME,
                           {TLGRIDADVECTION_SCHEME_SEMILAGRANGIAN, TLGRIDADVECTION_SCHEME_MACCORMACK});
    // The strength matters to the MacCormack scheme alone. Hiding it keeps the stored number,
    // which shows again when the scheme is chosen again.
    HideDescriptionParameter(d, objects, TLGRIDADVECTION_STRENGTH,
                             bc.GetLong(TLGRIDADVECTION_SCHEME) != TLGRIDADVECTION_SCHEME_MACCORMACK);
  });
}

BaseObject* C4D_Operator_Advection_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  // An object with no points and no polygons: the node adds nothing to the view, yet its answer is
  // not the null that stands for a failed build.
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
  // Collectors and entries are separate lists and need not match in number: here two collectors
  // search the scene while the menu has five entries.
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

// ---- "GOP::Combustion"

Bool C4D_Operator_Combustion_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    // With the fixed rule the mixture ratio below is hidden, but it still gets a value, so
    // switching the rule later starts from 0.19 and not from an unset number.
    bc->SetLong(TLGRIDCOMBUSTION_FUEL_RULE, TLGRIDCOMBUSTION_FUEL_RULE_FIXED);
    bc->SetReal(TLGRIDCOMBUSTION_BURN_RATE, 1.0);
    bc->SetReal(TLGRIDCOMBUSTION_MIXTURE_RATIO, 0.19);
    bc->SetReal(TLGRIDCOMBUSTION_FLAME_TEMPERATURE, 500.0);
    bc->SetReal(TLGRIDCOMBUSTION_HEAT_RELEASE, 1000.0);
    bc->SetReal(TLGRIDCOMBUSTION_PRODUCT_RATE, 0.2);
    bc->SetReal(TLGRIDCOMBUSTION_EXPANSION, 0.2);
    SplineData curve;
    curve.MakeCubicSplineBezier(5);
    // One curve serves as the starting value of both parameters. They are set separately, so the
    // user can edit one without the other.
    const GeData preset(CUSTOMDATATYPE_SPLINE, curve);
    bc->SetData(TLGRIDCOMBUSTION_TEMPERATURE_CURVE, preset);
    bc->SetData(TLGRIDCOMBUSTION_PRODUCT_CURVE, preset);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_Operator_Combustion_Object::Message(GeListNode* node, LONG type, void* data) {
  // Only the solver row fills the last two fields; the other rows leave them at the defaults of
  // the struct.
  static const std::vector<LinkButtonRow> kRows = {
      {TLGRIDCOMBUSTION_TEMPERATURE_LINK,
       TLGRIDCOMBUSTION_TEMPERATURE,
       {CollectScalarGridChannels, CollectTemperatureChannels},
       {kScalarChannel, kTemperatureChannel}},
      {TLGRIDCOMBUSTION_FIRE_LINK, TLGRIDCOMBUSTION_FIRE, {CollectFireChannels}, {kFireChannel}},
      {TLGRIDCOMBUSTION_FUEL_LINK, TLGRIDCOMBUSTION_FUEL, {CollectFuelChannels}, {kFuelChannel}},
      {TLGRIDCOMBUSTION_PRODUCT_LINK, TLGRIDCOMBUSTION_PRODUCT, {CollectScalarGridChannels}, {kScalarChannel}},
      {TLGRIDCOMBUSTION_SOLVER_LINK,
       TLGRIDCOMBUSTION_SOLVER,
       {CollectAllSolvers},
       kSolverEntries,
       FALSE,
       LINKMENU_CREATE_IF_NONE_SHOWN},
  };
  return AnswerLinkButtons(this, node, type, data, SceneOf(node, GetActiveDocument()), kRows);
}

Bool C4D_Operator_Combustion_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  return DescribeWithRules(node, description, flags, [&](Description* d, AtomArray* objects, const BaseContainer& bc) {
    // The link is resolved in the node's own document, so a link whose target no longer exists
    // counts as no fuel.
    const bool fuel = bc.GetLink(TLGRIDCOMBUSTION_FUEL, DocumentOf(node)) != nullptr;
    // Needs the fuel as well as the rule: the rule keeps its value while it is hidden, and without
    // this test a leftover mixture rule would show the ratio with no fuel linked.
    const bool mixture = fuel && bc.GetLong(TLGRIDCOMBUSTION_FUEL_RULE) == TLGRIDCOMBUSTION_FUEL_RULE_MIXTURE;
    HideDescriptionParameter(d, objects, TLGRIDCOMBUSTION_FUEL_RULE, !fuel);
    HideDescriptionParameter(d, objects, TLGRIDCOMBUSTION_HEAT_RELEASE, !fuel);
    HideDescriptionParameter(d, objects, TLGRIDCOMBUSTION_MIXTURE_RATIO, !mixture);
    // The curves are the counterpart of the fuel parameters. Without fuel only the two curves
    // show; with fuel and the fixed rule, the rule and the heat release; with the mixture rule,
    // the ratio as well.
    HideDescriptionParameter(d, objects, TLGRIDCOMBUSTION_TEMPERATURE_CURVE, fuel);
    HideDescriptionParameter(d, objects, TLGRIDCOMBUSTION_PRODUCT_CURVE, fuel);
  });
}

BaseObject* C4D_Operator_Combustion_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  return PolygonObject::Alloc(0, 0);
}

// ---- "GOP::VariableDensity"

Bool C4D_Operator_VariableDensity_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetReal(TLGRIDVARDENSITY_STRENGTH, 0.5);
    bc->SetReal(TLGRIDVARDENSITY_REFERENCE, 1.184);
    bc->SetReal(TLGRIDVARDENSITY_SUBSTANCE_DENSITY, 8.314472);
    // The custom mode leaves the reference and the substance density enabled on a new node, see
    // GetDEnabling.
    bc->SetLong(TLGRIDVARDENSITY_MODE, TLGRIDVARDENSITY_MODE_CUSTOM);
  }
  return C4D_TolumNode::Init(node);
}

// Every message goes on to the node base too: without it the constraint button, the drops of
// node groups and the render state would be dead on this node alone.
Bool C4D_Operator_VariableDensity_Object::Message(GeListNode* node, LONG type, void* data) {
  static const std::vector<LinkButtonRow> kRows = {
      {TLGRIDVARDENSITY_TARGET_LINK,
       TLGRIDVARDENSITY_TARGET,
       {CollectScalarGridChannels, CollectVectorChannels},
       {kScalarChannel, kVectorChannel}},
      {TLGRIDVARDENSITY_TEMPERATURE_LINK,
       TLGRIDVARDENSITY_TEMPERATURE,
       {CollectScalarGridChannels, CollectTemperatureChannels},
       {kScalarChannel, kTemperatureChannel}},
      {TLGRIDVARDENSITY_SUBSTANCE_LINK,
       TLGRIDVARDENSITY_SUBSTANCE,
       {CollectScalarGridChannels},
       {kScalarChannel, kFireChannel, kFuelChannel}},
  };
  return AnswerLinkButtons(this, node, type, data, SceneOf(node, GetActiveDocument()), kRows);
}

Bool C4D_Operator_VariableDensity_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data,
                                                       LONG flags, const BaseContainer* itemdesc) {
  // Tests the first level of the id, which is where the parameters of this node are told apart.
  switch (id[0].id) {
    case TLGRIDVARDENSITY_REFERENCE:
    case TLGRIDVARDENSITY_SUBSTANCE_DENSITY: {
      const BaseContainer* bc = NodeContainer(node);
      // Both densities can be edited only in custom mode, and a node without a container has them
      // greyed out. The base is not asked for these two.
      return bc && bc->GetLong(TLGRIDVARDENSITY_MODE) == TLGRIDVARDENSITY_MODE_CUSTOM;
    }
    default:
      // Other ids must reach the base, or its own rules for enabling parameters would be lost on
      // this node.
      return C4D_TolumNode::GetDEnabling(node, id, t_data, flags, itemdesc);
  }
}

BaseObject* C4D_Operator_VariableDensity_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  return PolygonObject::Alloc(0, 0);
}

// ---- "MOP::Curvature"

Bool C4D_Operator_Curvature_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) bc->SetBool(TLMOPCURVATURE_SMOOTH, TRUE);
  return C4D_TolumNode::Init(node);
}

Bool C4D_Operator_Curvature_Object::Message(GeListNode* node, LONG type, void* data) {
  // The source may be a volume, an implicit mesher or a mesh, and a collector and a menu entry
  // stand for each. A further kind of source needs both.
  static const std::vector<LinkButtonRow> kRows = {
      {TLMOPCURVATURE_SOURCE_LINK,
       TLMOPCURVATURE_SOURCE,
       {CollectSingleVolumes, CollectImplicitMeshers, CollectMeshes},
       {kVolume, kMesh, kImplicitMesher}},
      {TLMOPCURVATURE_DURATION_LINK, TLMOPCURVATURE_DURATION, {CollectDurations}, {kDuration}},
  };
  return AnswerLinkButtons(this, node, type, data, SceneOf(node, DocumentOf(node)), kRows);
}

// ---- "MOP::Smoother"

Bool C4D_Operator_Smoothing_Object::Init(GeListNode* node) {
  // A new node makes one pass.
  if (BaseContainer* bc = NodeContainer(node)) bc->SetLong(TLMOPSMOOTHING_ITERATIONS, 1);
  return C4D_TolumNode::Init(node);
}

Bool C4D_Operator_Smoothing_Object::Message(GeListNode* node, LONG type, void* data) {
  // Unlike the curvature operator, this one neither collects meshes nor has an entry for them, so
  // its source is a volume or an implicit mesher.
  static const std::vector<LinkButtonRow> kRows = {
      {TLMOPSMOOTHING_SOURCE_LINK,
       TLMOPSMOOTHING_SOURCE,
       {CollectSingleVolumes, CollectImplicitMeshers},
       {kVolume, kImplicitMesher}},
      {TLMOPSMOOTHING_DURATION_LINK, TLMOPSMOOTHING_DURATION, {CollectDurations}, {kDuration}},
  };
  return AnswerLinkButtons(this, node, type, data, SceneOf(node, DocumentOf(node)), kRows);
}
