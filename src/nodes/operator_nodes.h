// @brief The operator host nodes: the nodes through which a user puts the engine's grid operators
// into a simulation. A node does no simulation work: it writes its defaults, answers its link
// buttons with a menu of fitting scene nodes (or creates one), hides what does not apply and
// gives the host an empty polygon object. The scene's factory makes the engine operator from the
// node's plug-in id:
//
//   "GOP::Advection"       `C4D_Operator_Advection_Object`        engine `GridAdvection`
//   "GOP::Combustion"      `C4D_Operator_Combustion_Object`       engine `GridCombustion`
//   "GOP::Cooling"         `C4D_Operator_Cooling_Object`          engine `GridCooling`
//   "GOP::Dissipation"     `C4D_Operator_Dissipation_Object`      engine `GridDissipate`
//   "GOP::VariableDensity" `C4D_Operator_VariableDensity_Object`  engine `GridVariableDensity`
//   "MOP::Curvature"       `C4D_Operator_Curvature_Object`        engine `MeshCurvatureOperator`
//   "MOP::Smoother"        `C4D_Operator_Smoothing_Object`        engine `MeshSmoothingOperator`
//
// The settings nodes (settings_nodes.h) follow the same frame: `DescribeWithRules` and
// `RestrictCycleEntries` below.
#pragma once

#include <vector>

#include "host/modeling.h"
#include "nodebase/tolum_node.h"

// Parameters: the symbols of the description resources.
#include "description/tl_grid_advection.h"
#include "description/tl_grid_combustion_fire.h"
#include "description/tl_grid_cooling.h"
#include "description/tl_grid_dissipate.h"
#include "description/tl_grid_variabledensity.h"
#include "description/tl_mop_curvature.h"
#include "description/tl_mop_smoothing.h"

// Plug-in ids of the operator nodes.
enum : LONG {
  ID_TLGRIDADVECTION = 1300122,
  ID_TLGRIDCOMBUSTION = 1300042,
  ID_TLGRIDCOOLING = 1300041,
  ID_TLGRIDDISSIPATE = 1300116,
  ID_TLGRIDVARIABLEDENSITY = 1300125,
  ID_TLMOPCURVATURE = 1300135,
  ID_TLMOPSMOOTHING = 1300136,
};

// Keeps only the entries `keep` of the drop-down parameter `id`, in that order (entries the
// drop-down lacks are left out). Nothing happens when the description has no such element.
void RestrictCycleEntries(Description* description, AtomArray* objects, LONG id, const std::vector<LONG>& keep);

// The description of a node with rules: fails (FALSE) on a missing node or description or when
// `flags` refuse loading; loads the description of the node's type, lets `rules(description,
// objects, container)` adjust it for the node, marks it loaded and ends in the node base's answer.
template <class Rules>
Bool DescribeWithRules(GeListNode* node, Description* description, LONG& flags, Rules&& rules) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  if (!bl || !description || (flags & DESCFLAGS_DESC_RECURSIONLOCK)) return FALSE;
  if (!description->LoadDescription(bl->GetType())) return FALSE;
  AtomArray* objects = AtomArray::Alloc();
  if (!objects) return FALSE;
  objects->Append(node);
  rules(description, objects, *bl->GetDataInstance());
  flags |= DESCFLAGS_DESC_LOADED;
  const Bool result = hostimpl::DefaultGetDDescription(bl->GetType(), description, flags);
  AtomArray::Free(objects);
  return result;
}

class C4D_Operator_Advection_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The channel (1001) and solver (1006) buttons, in the node's own document.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // A solver without a channel offers the first two schemes only; the correction strength shows
  // for scheme 1 only.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
};

class C4D_Operator_Cooling_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The temperature (1005) and fire (1006) buttons, in the active document.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
};

class C4D_Operator_Dissipation_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The channel button (1005), in the active document.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
};

class C4D_Operator_Combustion_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The temperature (13), fire (14), fuel (15), product (16) and solver (17) buttons, in the active
  // document; the solver menu offers to create one only when it lists none.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // A linked fuel channel selects the fuel rule: its settings show and the fire rule's curves hide.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
};

class C4D_Operator_VariableDensity_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The target (1007), temperature (1009) and substance (1008) buttons, in the active document.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The two densities are the user's only in the custom mode.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
};

// The mesh operators keep the node base's geometry.
class C4D_Operator_Curvature_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The mesh (1001) and time-window (1003) buttons, in the node's own document.
  Bool Message(GeListNode* node, LONG type, void* data) override;
};

class C4D_Operator_Smoothing_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The mesh (1001) and time-window (1003) buttons, in the node's own document.
  Bool Message(GeListNode* node, LONG type, void* data) override;
};
