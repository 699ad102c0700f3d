/*
 * Forwards each call to a function pointer in the table that the host's library lookup returns. A
 * wrapper first asks for the table by entry number, then tests the pointer itself, and only then
 * calls through it. The two scene hook calls go one table deeper and also need the hook's own node
 * data. Nothing is kept between calls but the shared cache pointer.
 */
#include "nodebase/library_client.h"

#include "nodebase/scene_hook.h"
#include "nodebase/tolum_library.h"

namespace tolumlib {

namespace {

// The library found by the last lookup; every lookup refreshes it.
C4DLibrary* g_cache = nullptr;

// The library when it is installed and reaches beyond entry `entry`.
TolumLibrary* Library(int entry) {
  // The offset makes the lookup fail for a library too short to hold the entry, so a caller must
  // test the result before it reads the entry's pointer.
  return static_cast<TolumLibrary*>(CheckLib(ID_TOLUM_LIBRARY, TolumLibraryOffset(entry), &g_cache));
}

// The cast also gives null for a hook whose node data is of another type.
TolumHook* HookData(BaseSceneHook* hook) { return hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr; }

enum : int {
  kEntrySceneHook = 15,
  kEntryOpenLinkMenu = 16,
  kEntryScaleIndexToWorld = 17,
  kEntryScaleWorldToIndex = 18,
  kEntryFindNodeOfKind = 19,
  kEntryCollectNodesOfKind = 20,
};

}  // namespace

// Offset 0 asks for no particular entry, so TRUE does not promise that a given call is offered.
Bool IsInstalled() { return CheckLib(ID_TOLUM_LIBRARY, 0, &g_cache) != nullptr; }

Bool OpenLinkMenu(Bool fromNodeGroup, const std::vector<iBase*>& candidates, const std::vector<LinkMenuEntry>& kinds,
                  BaseList2D* node, LONG paramId, Bool inExclude, Bool create) {
  TolumLibrary* lib = Library(kEntryOpenLinkMenu);
  return lib && lib->OpenLinkMenu &&
         lib->OpenLinkMenu(fromNodeGroup, candidates, kinds, node, paramId, inExclude, create);
}

void ScaleIndexToWorld(TolumScene* scene, QUARN_GLOBAL::Vec3D<double>& v) {
  TolumLibrary* lib = Library(kEntryScaleIndexToWorld);
  // Nothing reports a skipped call, so the caller cannot tell an unscaled vector from a scaled
  // one.
  if (lib && lib->ScaleIndexToWorld) lib->ScaleIndexToWorld(scene, v);
}

void ScaleWorldToIndex(TolumScene* scene, QUARN_GLOBAL::Vec3D<double>& v) {
  TolumLibrary* lib = Library(kEntryScaleWorldToIndex);
  if (lib && lib->ScaleWorldToIndex) lib->ScaleWorldToIndex(scene, v);
}

iBase* FindNodeOfKind(TolumScene* scene, const BaseList2D* host, LONG kind) {
  TolumLibrary* lib = Library(kEntryFindNodeOfKind);
  return lib && lib->FindNodeOfKind ? lib->FindNodeOfKind(scene, host, kind) : nullptr;
}

void CollectNodesOfKind(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out, LONG kind) {
  TolumLibrary* lib = Library(kEntryCollectNodesOfKind);
  if (lib && lib->CollectNodesOfKind) lib->CollectNodesOfKind(scene, list, out, kind);
}

TolumScene* FindScene(BaseSceneHook* hook, const BaseObject* op) {
  TolumLibrary* lib = Library(kEntrySceneHook);
  TolumHook* data = HookData(hook);
  return lib && lib->sceneHook && lib->sceneHook->FindScene && data ? lib->sceneHook->FindScene(data, op) : nullptr;
}

void CollectLinkedObjects(BaseSceneHook* hook, const InExcludeData* list, std::vector<iBase*>& out) {
  TolumLibrary* lib = Library(kEntrySceneHook);
  TolumHook* data = HookData(hook);
  if (lib && lib->sceneHook && lib->sceneHook->CollectLinkedObjects && data)
    lib->sceneHook->CollectLinkedObjects(data, list, out);
}

}  // namespace tolumlib
