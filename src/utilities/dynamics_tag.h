// The "Dynamics" tag: simulates the points of the spline it sits on as strands (one per segment)
// and writes them back at every evaluation.
#pragma once

#include "host/node_data.h"
#include "host/types.h"
#include "utilities/dynamics_owner.h"

class DynamicsTag : public TagData {
 public:
  static constexpr LONG kPluginId = 1022991;
  // Blocks of this level and above carry the strands' rest shapes.
  static constexpr LONG kDiskLevel = 2;

  static NodeData* Alloc();

  Bool Init(GeListNode* node) override;
  Bool Read(GeListNode* node, HyperFile* hf, LONG level) override;
  Bool Write(GeListNode* node, HyperFile* hf) override;
  Bool Message(GeListNode* node, LONG type, void* data) override;
  Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) override;
  Bool Draw(BaseTag* tag, BaseObject* op, BaseDraw* bd, BaseDrawHelp* bh) override;
  // Acts on a spline of two or more points while the tag is enabled; always OK.
  LONG Execute(BaseTag* tag, BaseDocument* doc, BaseObject* op, BaseThread* bt, LONG priority, LONG flags) override;

  const DynamicsOwner& Owner() const { return owner_; }

 private:
  DynamicsOwner owner_;
};

// Registers the tag with its description and icon; nothing in the plug-in calls it.
Bool RegisterDynamicsTag();
