// The "Dynamics" deformer: simulates the points of its parent's point object (not polygons) as
// strands and bends the object to them; it evaluates again whenever the document time moves.
#pragma once

#include "host/base_time.h"
#include "host/node_data.h"
#include "host/types.h"
#include "utilities/dynamics_owner.h"

class DynamicsDeformer : public ObjectData {
 public:
  static constexpr LONG kPluginId = 1022990;
  // Its blocks carry level 0, so a loaded deformer builds its system afresh.
  static constexpr LONG kDiskLevel = 0;

  static NodeData* Alloc();

  Bool Init(GeListNode* node) override;
  Bool Read(GeListNode* node, HyperFile* hf, LONG level) override;
  Bool Write(GeListNode* node, HyperFile* hf) override;
  Bool Message(GeListNode* node, LONG type, void* data) override;
  Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) override;
  // Fixed points as handles, in the handle pass only.
  LONG Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;
  // Always TRUE.
  Bool ModifyObject(BaseObject* mod, BaseDocument* doc, BaseObject* op, const Matrix& op_mg, const Matrix& mod_mg,
                    Real lod, LONG flags, BaseThread* thread) override;
  void CheckDirty(BaseObject* op, BaseDocument* doc) override;

  const DynamicsOwner& Owner() const { return owner_; }

 private:
  DynamicsOwner owner_;
  BaseTime lastTime_{0, 1};
};

// Registers the deformer with its description and icon; nothing in the plug-in calls it.
Bool RegisterDynamicsDeformer();
