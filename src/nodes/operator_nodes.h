// @brief The operator host nodes: the nodes through which a user puts the engine's grid operators
// into a simulation. A node does no simulation work: it writes its defaults, answers its link
// buttons with a menu of fitting scene nodes (or creates one), hides what does not apply and
// gives the host an empty polygon object. The scene's factory makes the engine operator from the
// node's plug-in id:
//
//   "GOP::Advection"   `C4D_Operator_Advection_Object`    engine `GridAdvection`
//   "GOP::Cooling"     `C4D_Operator_Cooling_Object`      engine `GridCooling`
//   "GOP::Dissipation" `C4D_Operator_Dissipation_Object`  engine `GridDissipate`
//
// The settings nodes (settings_nodes.h) follow the same frame: `DescribeWithRules` and
// `RestrictCycleEntries` below.
#pragma once

#include <vector>

#include "host/modeling.h"
#include "nodebase/tolum_node.h"

// Parameters: the symbols of the description resources.
#include "description/tl_grid_advection.h"
#include "description/tl_grid_cooling.h"
#include "description/tl_grid_dissipate.h"

// Plug-in ids of the operator nodes.
enum : LONG {
  ID_TLGRIDADVECTION = 1300122,
  ID_TLGRIDCOOLING = 1300041,
  ID_TLGRIDDISSIPATE = 1300116,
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
