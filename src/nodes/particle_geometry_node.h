// @brief "Particle Geometry" (`C4D_Operator_Geometry_Object`, engine `POP_Geometry`): a generator
// that puts its first child on every particle the engine node placed. Its output is a null holding
// an empty null and, in record order, one object per placed particle at the placement the engine
// recorded for it (its world placement, whatever the generator's own matrix): a copy of the first
// child (1005 = 0), or an instance of it (1005 = 1; 2 also marks the instances render instances).
// Instances point at one copy of the first child kept under the root, beside a copy of the second
// child; a first child of the variant generator type (1300164) gives one copy of each of its
// children instead, and every particle gets the variant `ChooseVariantIndex` picks for its index.
// Each object's unique number is its particle's index; a tag 5636 on the first child is copied on.
//
//   op->GetCache(hh)   // after a frame of the scene: one cube per placed particle
#pragma once

#include <vector>

#include "nodebase/tolum_node.h"

#include "description/tl_pop_geometry.h"

enum : LONG { ID_TLPOPGEOMETRY = 1300163 };

class C4D_Operator_Geometry_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The particle-group (1001) and time-window (1003) buttons over the node's scene, answered here;
  // everything else goes to the node base.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // 1019 and 1020 are hidden while the variation is uniform (1018).
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // Without a child, scene or engine node: the node base's output. An empty polygon object while
  // 1017 holds the geometry back for renders, without placements or without a particle link. The
  // placements are built again when the linked group's host object, the engine node, the scene's
  // frame, the node or its children changed; otherwise the cache stays.
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;

  // TRUE when `linked` is present and its dirty count of matrix, data and cache differs from the
  // one stored for `slot` (which it then stores); else `current`.
  Bool TrackLinkDirty(const BaseContainer* bc, BaseObject* linked, BaseDocument* doc, Bool current, LONG slot);
  // The root of the placed objects for the sources (the children of the clone of `op`'s children),
  // owned by the caller.
  BaseObject* BuildParticleGeometry(BaseDocument* doc, BaseObject* op, const BaseContainer* bc,
                                    const AtomArray* sources);

  // The last dirty count seen of each linked object, by slot (0: the particle group).
  std::vector<ULONG> linkDirty;
};
