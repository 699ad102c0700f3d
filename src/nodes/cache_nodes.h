// @brief The cache host nodes: the frame the grid, mesh and particle cache nodes share (their
// stored name and folder copies, description rules, folder choice, deletion and the statistics of
// the cache folder) and the grid cache node "GOP::Cacher" (1300098). The engine cache object
// reads the node's parameters and does all reading and writing of cache files; the node finds it
// through the scene of its root object:
//
//   op->Message(MSG_DESCRIPTION_COMMAND, &cmd);   // 1017 link objects, 1002 folder, 1016 delete
//   op->Message(MSG_DESCRIPTION_VALIDATE, &dv);   // 1015 frame statistics, 1008 content statistics
#pragma once

#include "caches/cache_operator_base.h"
#include "description/tl_cache.h"
#include "nodebase/tolum_node.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {
class TolumScene;
}

enum : LONG {
  ID_TOLUM_GRID_CACHE = 1300098,
};

// The display name of a grid kind: "Velocity U" ... "Pressure", "Boundary"; "Custom" otherwise.
String GetGridKindName(LONG kind);
// Bytes in the host's memory-size form: " B" up to 1024, then " KB", " MB", " GB" with two decimals.
String MemorySizeText(LLONG bytes);
// "Length: ", "Size: " and "Missing Frames: " lines of a frame range.
String FrameRangeText(const QUARN_GLOBAL::QUARN_TOLUM::CacheFrameRange& range);

class C4D_CacheNode : public C4D_TolumNode {
 public:
  // The stored copies, then the node base's data.
  Bool Read(GeListNode* node, HyperFile* hf, LONG level) override;
  Bool Write(GeListNode* node, HyperFile* hf) override;
  // Copies the stored copies only.
  Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) override;
  // Reading settings (2000) hidden while recording, writing settings (2001) while playing back.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // A new empty polygon object every time.
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
  // Buttons (18) and parameter changes (20); a declined deletion is answered TRUE at once.
  Bool Message(GeListNode* node, LONG type, void* data) override;

  String nameCopy;
  String folderCopy;

 protected:
  // The data-kind bit of the node's engine cache object.
  virtual LONG CacheDataBit() const = 0;
  virtual LONG DeleteButton() const { return TLCACHE_DELETE; }
  virtual LONG FrameInfoParameter() const { return TLCACHE_FRAMEINFO; }
  virtual LONG ContentInfoParameter() const { return TLCACHE_CONTENTINFO; }
  // Node data a kind stores after the copies, before the node base's; FALSE at the first failure.
  virtual Bool ReadKindData(HyperFile* hf) { return TRUE; }
  virtual Bool WriteKindData(HyperFile* hf) const { return TRUE; }
  virtual void CopyKindData(C4D_CacheNode& dest) const {}
  // The link buttons of the kind; true when `button` was one of them.
  virtual bool LinkButton(BaseObject* op, QUARN_GLOBAL::QUARN_TOLUM::TolumScene* scene, LONG button,
                          Bool fromNodeGroup) = 0;
  // The kind's content statistics from the folder scan of its cache object.
  virtual void WriteContentStatistics(BaseObject* op, QUARN_GLOBAL::QUARN_TOLUM::Cache_OperatorBase* cache) = 0;

 private:
  QUARN_GLOBAL::QUARN_TOLUM::Cache_OperatorBase* FindCache(QUARN_GLOBAL::QUARN_TOLUM::TolumScene* scene,
                                                           BaseObject* op) const;
  void ChooseFolder(BaseObject* op, QUARN_GLOBAL::QUARN_TOLUM::Cache_OperatorBase* cache);
  void SyncWithCache(BaseObject* op, QUARN_GLOBAL::QUARN_TOLUM::Cache_OperatorBase* cache);
};

class C4D_Operator_GridCache_Object : public C4D_CacheNode {
 public:
  Bool Init(GeListNode* node) override;

 protected:
  LONG CacheDataBit() const override { return QUARN_GLOBAL::QUARN_TOLUM::kDataBitGrid; }
  bool LinkButton(BaseObject* op, QUARN_GLOBAL::QUARN_TOLUM::TolumScene* scene, LONG button,
                  Bool fromNodeGroup) override;
  void WriteContentStatistics(BaseObject* op, QUARN_GLOBAL::QUARN_TOLUM::Cache_OperatorBase* cache) override;
};
