// Host-internal access to nodes: allocation, freeing, identity and the parts of nodes the
// execution and undo code change.
#pragma once

#include "host/base_document.h"
#include "host/node_data.h"

namespace hostimpl {

struct NodeAccess {
  // A node of a registered type and kind with its plug-in data initialised, or nullptr.
  static BaseList2D* Alloc(LONG type, NodeKind kind);
  // The host class of a type, without plug-in data.
  static BaseList2D* MakeNode(const NodeType& t);
  // Takes the node out of its list and frees it with everything it owns.
  static void Free(GeListNode* node);
  static BaseList2D* Clone(const BaseList2D* src, LONG flags, AliasTrans* trans);
  // Puts a node back into the state of a snapshot made by `Clone`.
  static void Restore(BaseList2D* node, const BaseList2D* snapshot);
  // Gives `node` the identity of a freed node it stands in for (an undone deletion), so that links
  // to that node resolve to it again. FALSE, nothing changed, while that identity is live.
  static Bool TakeIdentity(BaseList2D* node, ULLONG uid);

  static void ChildrenChanged(GeListNode* node) { node->ChildrenChanged(); }
  // The parent including list heads.
  static GeListNode* RawUp(const GeListNode* node) { return node->up_; }
  static NodeKind KindOf(const BaseList2D* node, Bool* known);
  static void SetType(BaseList2D* node, LONG type) { node->type_ = type; }
  static void SetSplineType(SplineObject* op, LONG type) { op->splineType_ = type; }

  static void InstallCache(BaseObject* op, BaseObject* cache);
  static void MarkBuilt(BaseObject* op);
  // Replaces the deformed copy (freeing the old one); `stamp` says what it was made from.
  static void InstallDeformCache(BaseObject* op, BaseObject* deformed, ULLONG stamp);
  static ULLONG DeformStamp(const BaseObject* op) { return op->deformStamp_; }
  // The document's settings of tool `id`; `made` tells whether they were made just now.
  static BaseContainer& ToolSettings(BaseDocument* doc, LONG id, Bool& made) {
    made = !doc->toolData_.count(id);
    return doc->toolData_[id];
  }
  static const std::vector<PriorityList::Entry>& Entries(const PriorityList& list) { return list.entries_; }
};

// Builds the generator's cache when it asks for a new one (nothing for other objects).
void BuildCache(BaseObject* op, HierarchyHelp& hh);

// The live node of an identity, or nullptr once it is freed.
BaseList2D* FindNodeByUid(ULLONG uid);

}  // namespace hostimpl
