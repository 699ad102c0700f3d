// The "Collision" tag: holds collision parameters for the strand dynamics and does nothing else.
#pragma once

#include "description/bx_collisiontag.h"
#include "host/node_data.h"
#include "host/types.h"
#include "host/vector_math.h"

class CollisionTag : public TagData {
 public:
  static constexpr LONG kPluginId = 1022986;

  static NodeData* Alloc();

  // Writes the seventeen defaults and clears the flag.
  Bool Init(GeListNode* node) override;
  Bool Message(GeListNode* node, LONG type, void* data) override;
  Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) override;
  LONG Execute(BaseTag* tag, BaseDocument* doc, BaseObject* op, BaseThread* bt, LONG priority, LONG flags) override;

 private:
  // Carried with the tag; nothing reads them.
  Real values_[6] = {};
  LONG flag_ = 0;
  Matrix matrix_;
};

// Registers the tag with its description and icon; nothing in the plug-in calls it.
Bool RegisterCollisionTag();
