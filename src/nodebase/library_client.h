// @brief The plug-in's own calls into its function library. They go through the host's library
// lookup like any other plug-in's would, so they work only once the library is installed and
// answer neutrally (FALSE, null, nothing appended, the vector unchanged) when it is missing, too
// small for the entry, or the entry is not offered:
//
//   BaseSceneHook* hook = doc->FindSceneHook(ID_TOLUM_SCENE_HOOK);
//   TolumScene* scene = tolumlib::FindScene(hook, op);
//   iBase* obj = tolumlib::FindNodeOfKind(scene, linked, tolumlib::kKindAny);
//   tolumlib::OpenLinkMenu(FALSE, {obj}, {}, op, 1000, FALSE, FALSE);
#pragma once

#include <vector>

#include "core/vec3d.h"
#include "nodebase/link_menu.h"

class BaseSceneHook;
class InExcludeData;

namespace QUARN_GLOBAL::QUARN_TOLUM {
class iBase;
class TolumScene;
}  // namespace QUARN_GLOBAL::QUARN_TOLUM

namespace tolumlib {

using QUARN_GLOBAL::QUARN_TOLUM::iBase;
using QUARN_GLOBAL::QUARN_TOLUM::TolumScene;

// Node kinds of FindNodeOfKind and CollectNodesOfKind.
enum : LONG {
  kKindParticleGroup = 0,  // particle groups and properties (collect: particle groups)
  kKindVolume = 1,
  kKindScalarChannel = 2,
  kKindVectorChannel = 3,
  kKindMesh = 4,  // collect: implicit meshers
  kKindAny = 5,   // find only: any category
};

// TRUE when the library is installed; refreshes the cached library address.
Bool IsInstalled();

// The link menu of the library (`ShowNodeLinkMenu` with menu mode 2 when `create` is set, else 0).
Bool OpenLinkMenu(Bool fromNodeGroup, const std::vector<iBase*>& candidates, const std::vector<LinkMenuEntry>& kinds,
                  BaseList2D* node, LONG paramId, Bool inExclude, Bool create);
// Per axis: times the scene domain's size / index extent, and back.
void ScaleIndexToWorld(TolumScene* scene, QUARN_GLOBAL::Vec3D<double>& v);
void ScaleWorldToIndex(TolumScene* scene, QUARN_GLOBAL::Vec3D<double>& v);
// The engine object of `host` in `scene` for a kind; null for kinds 6 and up.
iBase* FindNodeOfKind(TolumScene* scene, const BaseList2D* host, LONG kind);
// Appends the scene's objects of a kind (the listed ones with a list); nothing for kinds 5 and up.
void CollectNodesOfKind(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out, LONG kind);

// The scene hook's lookups, given the hook as the host node.
// The enabled scene of the nearest scene root object above `op`.
TolumScene* FindScene(BaseSceneHook* hook, const BaseObject* op);
// The constraints of every scene (among the listed hosts with a list).
void CollectLinkedObjects(BaseSceneHook* hook, const InExcludeData* list, std::vector<iBase*>& out);

}  // namespace tolumlib
