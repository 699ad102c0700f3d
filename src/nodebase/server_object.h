// @brief The scene root object "Tolum Scene": the settings of one simulation, kept consistent
// while the user edits them, and the buttons that set up caching of the simulation.
//
// Every node of a simulation lies below one such object; the scene hook keeps one scene per root
// object, and the scene reads the settings below through its parameter handle every frame.
//
//   BaseObject* root = BaseObject::Alloc(ID_TOLUM_SCENE_ROOT);
//   doc->InsertObject(root, nullptr, nullptr);
//   TolumScene* scene = C4D_Server_Object::GetSceneOfRootObject(root);   // after the first pass
#pragma once

#include <vector>

#include "core/scene.h"
#include "nodebase/tolum_node.h"

// Parameters of the scene root object: the symbols of its description resource.
#include "description/tl_server.h"

class C4D_Server_Object : public C4D_TolumNode {
 public:
  // Core event the pipeline viewer listens for; posted when a root object goes.
  static constexpr LONG kPipelineViewerEvent = 1300129;
  // Held while a document loads, its root objects read nothing of their own.
  static constexpr LONG kSkipReadKey = 0xF011;
  // Above this ratio of scale to voxel size the user is asked first.
  static constexpr double kVoxelRatioLimit = 100000.0;

  C4D_Server_Object() = default;

  Bool Init(GeListNode* node) override;
  void Free(GeListNode* node) override;
  Bool Read(GeListNode* node, HyperFile* hf, LONG level) override;
  Bool Write(GeListNode* node, HyperFile* hf) override;
  Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) override;
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  Bool Message(GeListNode* node, LONG type, void* data) override;
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;

  // The enabled scene of `root` in its document's scene hook, or null.
  static QUARN_GLOBAL::QUARN_TOLUM::TolumScene* GetSceneOfRootObject(BaseObject* root);

  // The value 1001 had when it was last accepted.
  double lastScale = 1.0;
  // The value 1002 had when it was last accepted.
  double lastVoxelSize = 0.2;
  // The last value of 1503 that named an existing folder.
  String lastCacheFolder;
  // The mode bits of each cache-list entry after the last check.
  std::vector<LONG> cacheEntryModes;

 private:
  // Keeps the settings consistent after an edit; true when the objects below are to check too.
  bool Validate(BaseObject* op);
  void FillCacheList(BaseObject* op);
  Bool CreateCaches(BaseObject* op);
  void ChooseCacheFolder(BaseObject* op);
};
