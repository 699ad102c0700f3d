// The "Sync Clones to Rigid-Bodies" effector: in a cloner's effector list it moves the clones to
// where the simulation's rigid bodies have taken them, through the multi-mesh its link names.
#pragma once

#include "host/mograph.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class TolumScene;

class C4D_MultiVolume_Effector : public EffectorData {
 public:
  enum : LONG { kParamStrength = EFFECTOR_STRENGTH, kParamNode = 1100 };

  // Full strength; false without a node or its container.
  Bool InitEffector(GeListNode* node) override;
  // Resolves the link; the library's answer for it, 0 without one.
  LONG InitPoints(BaseObject* op, BaseObject* gen, BaseDocument* doc, EffectorDataStruct* data, MoData* md,
                  BaseThread* thread) override;
  // The dynamic clone members' body transforms into the clone matrices. A link to a single mesh
  // has no clone members to write.
  void ModifyPoints(BaseObject* op, BaseObject* gen, BaseDocument* doc, EffectorDataStruct* data, MoData* md,
                    BaseThread* thread) override;

  // ModifyPoints once the linked node's scene is known.
  void Sync(TolumScene* scene, BaseObject* gen, const EffectorDataStruct* data, MoData* md) const;
  BaseList2D* GetLinkedNode() const { return linked_; }

 private:
  BaseList2D* linked_ = nullptr;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
