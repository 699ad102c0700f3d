// @brief The "MultiMesh" host node (`C4D_MultiMesh_Object`, engine `MultiMesh`): a "Mesh" node
// whose source is an object list (1050) of polygon objects and clone generators instead of one
// link. Each entry's flag bit k picks the k-th clone selection tag of a listed cloner.
//
//   BaseObject* clones = BaseObject::Alloc(1300144);
//   hostkit::AddToList(clones, TLMESHMULTI_OBJECTS, cloner, 1);   // the cloner's first selection
#pragma once

#include "geometry/geometry_nodes.h"

// Parameters besides the "Mesh" node's: the symbols of the description resource.
#include "description/tl_mesh_multi.h"

class C4D_MultiMesh_Object : public C4D_Mesh_Object {
 public:
  // The list's per-entry flag icons, one pair per selection tag.
  static constexpr LONG kFlagOnIcon = 1021338;
  static constexpr LONG kFlagOffIcon = 1018422;

  // An empty object list, then the "Mesh" node's values.
  Bool Init(GeListNode* node) override;
  // The link button of the object list; then, as every message, the "Mesh" node's handling.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The "Mesh" node's description without the source link, its button and the curvature button,
  // and one flag per clone selection tag of the listed cloners on the object list.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
};
