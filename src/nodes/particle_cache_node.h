// @brief The particle cache node "POP::Cacher" (1300099) on the cache-node frame: its defaults,
// the buttons that link particle groups (1020) and a time window (1017), deletion on 1015, the
// frame statistics in 1008 and the content statistics of the cache folder in 1018. Each entry of
// the group list keeps a single mode bit (the flags pick the particle type), also outside a scene:
//
//   op->Message(MSG_DESCRIPTION_VALIDATE, &dv);   // flags kept in step with `entryFlags`
#pragma once

#include <vector>

#include "nodes/cache_nodes.h"

enum : LONG {
  ID_TOLUM_PARTICLE_CACHE = 1300099,
};

class C4D_Operator_ParticleCache_Object : public C4D_CacheNode {
 public:
  Bool Init(GeListNode* node) override;
  Bool Message(GeListNode* node, LONG type, void* data) override;

  // The mode bits of the group list's entries as last seen.
  std::vector<LONG> entryFlags;

 protected:
  LONG CacheDataBit() const override { return QUARN_GLOBAL::QUARN_TOLUM::kDataBitParticles; }
  LONG DeleteButton() const override;
  LONG FrameInfoParameter() const override;
  LONG ContentInfoParameter() const override;
  // The entry count, then each entry; a count below 0 or beyond the stream fails before sizing.
  Bool ReadKindData(HyperFile* hf) override;
  Bool WriteKindData(HyperFile* hf) const override;
  void CopyKindData(C4D_CacheNode& dest) const override;
  bool LinkButton(BaseObject* op, QUARN_GLOBAL::QUARN_TOLUM::TolumScene* scene, LONG button,
                  Bool fromNodeGroup) override;
  void WriteContentStatistics(BaseObject* op, QUARN_GLOBAL::QUARN_TOLUM::Cache_OperatorBase* cache) override;
};
