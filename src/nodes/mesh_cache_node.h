// @brief The mesh cache node "MOP::Cacher" (1300100) on the cache-node frame: its defaults, the
// buttons that link implicit meshers (1017) and a time window (1019), deletion on 1016, the frame
// statistics in 1015 and the content statistics of the cache folder in 1008 ("Meshers: ",
// "Max. Polygons: ", "Max. Points: ").
#pragma once

#include "nodes/cache_nodes.h"

enum : LONG {
  ID_TOLUM_MESH_CACHE = 1300100,
};

class C4D_Operator_MeshCache_Object : public C4D_CacheNode {
 public:
  Bool Init(GeListNode* node) override;

 protected:
  LONG CacheDataBit() const override { return QUARN_GLOBAL::QUARN_TOLUM::kDataBitMesh; }
  bool LinkButton(BaseObject* op, QUARN_GLOBAL::QUARN_TOLUM::TolumScene* scene, LONG button,
                  Bool fromNodeGroup) override;
  void WriteContentStatistics(BaseObject* op, QUARN_GLOBAL::QUARN_TOLUM::Cache_OperatorBase* cache) override;
};
