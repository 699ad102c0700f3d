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
#include "plugin/tolum_node.h"

// Parameters of the scene root object.
enum : LONG {
  TLSERVER_DOMAIN = 1000,
  TLSERVER_SCALE = 1001,
  TLSERVER_VOXELSIZE = 1002,
  TLSERVER_TIMESTEPMODE = 1003,
  TLSERVER_STEPLENGTH = 1004,
  TLSERVER_SUBSTEPS = 1005,
  TLSERVER_DOCUMENTRANGE = 1006,
  TLSERVER_STARTFRAME = 1007,
  TLSERVER_ENDFRAME = 1008,
  TLSERVER_THREADS = 1009,
  TLSERVER_MINSUBSTEPS = 1010,
  TLSERVER_CFL = 1011,
  TLSERVER_GRAVITY = 1012,
  TLSERVER_TIMESCALE = 1013,
  TLSERVER_SEED = 1014,
  TLSERVER_RENDERVOXELSIZE = 1015,
  TLSERVER_RIGID_ITERATIONS = 1300,
  TLSERVER_RIGID_SUBSTEPS = 1301,
  TLSERVER_RIGID_BROADPHASE = 1302,
  TLSERVER_ISODENSITY = 1401,
  TLSERVER_ISODENSITY_VALUE = 1402,
  TLSERVER_CACHE_RENDERONLY = 1500,
  TLSERVER_CACHE_MODE = 1501,  // 0 play back, 1 record, 2 both
  TLSERVER_CACHE_CHOOSEFOLDER = 1502,
  TLSERVER_CACHE_FOLDER = 1503,
  TLSERVER_CACHE_NAME = 1504,
  TLSERVER_CACHE_TIMEWINDOW = 1505,
  TLSERVER_CACHE_FIXEDFRAME = 1506,
  TLSERVER_CACHE_FRAMEOFFSET = 1507,
  TLSERVER_CACHE_OPTION = 1508,
  TLSERVER_CACHE_PARTICLEFORMAT = 1509,
  TLSERVER_CACHE_GRIDFORMAT = 1510,
  TLSERVER_CACHE_NUMBERING = 1511,
  TLSERVER_CACHE_OTHERS = 1512,
  TLSERVER_CACHE_FOLDERCHOICE = 1513,
  TLSERVER_CACHE_REVERSE = 1514,
  TLSERVER_CACHE_LIST = 1515,
  TLSERVER_CACHE_FILLLIST = 1516,
  TLSERVER_CACHE_CREATE = 1517,
  TLSERVER_CACHE_LOADCOPY = 1518,
  TLSERVER_LOADCACHE_TEXT = 2002,
  TLSERVER_SAVECACHE_TEXT = 2003,
};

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
  void SyncInExcludeFlags(InExcludeData* list);
  void FillCacheList(BaseObject* op);
  Bool CreateCaches(BaseObject* op);
  void ChooseCacheFolder(BaseObject* op);
};
