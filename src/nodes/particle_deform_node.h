// @brief "POP::Deform" (`C4D_Operator_ParticleDeform_Object`, engine `POP_Deform`): the host node
// of the deform operator. Its generator shows the live particles of one type of the linked group
// as the points of a polygon object without polygons, point i at particle i, in the node's local
// space; deformers placed under the node bend that cloud, and the engine reads the bent points
// back. Like "POP::Forces" it keeps a flag vector stored with the document.
//
//   op->GetCache(hh)   // one point per live particle of type 1005 of the group in 1000
#pragma once

#include <vector>

#include "nodebase/tolum_node.h"

#include "description/tl_particle_deform.h"

enum : LONG { ID_TLPARTICLEDEFORM = 1300166 };

class C4D_Operator_ParticleDeform_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // Message 20 syncs the flag vector with an in/exclude list under 1000, if any; the group
  // (1100), property (1102) and time-window (1101) buttons work in the node's own document.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The flags (a Long count, then the values) before the node base's data; a short or damaged
  // vector fails the read.
  Bool Read(GeListNode* node, HyperFile* hf, LONG level) override;
  Bool Write(GeListNode* node, HyperFile* hf) override;
  // The flags only.
  Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) override;
  // The point cloud, rebuilt when the cache is stale, the node changed, the scene's frame moved,
  // for an external render or while the render flag is set; an empty object without a scene or
  // particles.
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;

  std::vector<LONG> entryFlags;
};
