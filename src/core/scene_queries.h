// @brief The queries every node shares to find its partners: finders by host object, collectors
// over a scene or an object list of the node, dirty tests over object lists, and walkers that ask
// every scene of a document's scene map in turn.
//
// Engine objects keep no lists of each other between frames; they ask again each time:
//
//   iBase* ch = FindScalarChannel(scene, link);          // null when none (or disabled)
//   std::vector<iBase*> groups;
//   CollectParticleGroups(scene, list, groups);          // the listed groups, in list order
//   iBase* any = scene_walk::FindSolver(scenes, op);     // first scene that knows op
//
// Results are appended to, never cleared first. Categories above 11 mean all; bit 31 any bit;
// type 2000 any type.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "core/scene.h"
#include "core/solver_access.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// ---- Finders: thin forms of TolumScene::FindObject; null for a null scene.

inline iBase* FindInScene(TolumScene* scene, const BaseList2D* host, LONG category, LONG bitA = kDataBitAny,
                          LONG bitB = kDataBitAny, LONG typeId = kTypeAny) {
  return scene ? scene->FindObject(host, category, bitA, bitB, typeId) : nullptr;
}

inline iBase* FindScalarChannel(TolumScene* s, const BaseList2D* h) {
  return FindInScene(s, h, kCategoryChannel, kDataBitScalar);
}
inline iBase* FindVectorChannel(TolumScene* s, const BaseList2D* h) {
  return FindInScene(s, h, kCategoryChannel, kDataBitVector);
}
inline iBase* FindMeshObject(TolumScene* s, const BaseList2D* h) {
  return FindInScene(s, h, kCategoryGeometry, kDataBitMesh);
}
inline iBase* FindParticleGeometry(TolumScene* s, const BaseList2D* h) {
  return FindInScene(s, h, kCategoryGeometry, kDataBitParticles);
}
inline iBase* FindSolverObject(TolumScene* s, const BaseList2D* h) { return FindInScene(s, h, kCategorySolver); }
// The velocity channel / boundary held by the solver the scene made for the host object; null
// when there is no solver or it holds none.
VelocityChannel* FindSolverVelocityChannel(TolumScene* scene, const BaseList2D* host);
GridBoundary* FindSolverBoundary(TolumScene* scene, const BaseList2D* host);
inline iBase* FindParticleObject(TolumScene* s, const BaseList2D* h) { return FindInScene(s, h, kCategoryParticle); }
inline iBase* FindPropertyObject(TolumScene* s, const BaseList2D* h) {
  return FindInScene(s, h, kCategoryParticle, kDataBitProperty);
}
inline iBase* FindScalarPropertyObject(TolumScene* s, const BaseList2D* h) {
  return FindInScene(s, h, kCategoryParticle, kDataBitProperty, kDataBitScalar);
}
inline iBase* FindVectorPropertyObject(TolumScene* s, const BaseList2D* h) {
  return FindInScene(s, h, kCategoryParticle, kDataBitProperty, kDataBitVector);
}
inline iBase* FindBoolPropertyObject(TolumScene* s, const BaseList2D* h) {
  return FindInScene(s, h, kCategoryParticle, kDataBitProperty, kDataBitBool);
}
inline iBase* FindEmissionSettingsObject(TolumScene* s, const BaseList2D* h) {
  return FindInScene(s, h, kCategoryEmission);
}
inline iBase* FindSettingsObject(TolumScene* s, const BaseList2D* h) { return FindInScene(s, h, kCategorySettings); }
// The host object's `Mesh`; when it has none and `meshOnly` is false, its `MultiMesh`.
iBase* FindMeshOrMultiMesh(TolumScene* scene, const BaseList2D* host, bool meshOnly);

// ---- Entry flags: lists whose entries each carry one mode bit.

// Where an entry's flags differ from its stored value, the bit just switched on (tried in the
// order 2, 1, 4, 8) replaces them, else the flags are taken as they are; the result goes into both
// the entry and `stored`, which follows the entry count. A null list changes nothing.
void SyncInExcludeFlags(InExcludeData* list, std::vector<LONG>& stored);
// The stored flags in a document stream: a count, then one Long each. Reading grows the vector as
// values arrive, so a damaged count allocates no more than the stream holds; false on a short or
// damaged stream, `stored` then unchanged.
Bool ReadEntryFlags(HyperFile* hf, std::vector<LONG>& stored);
Bool WriteEntryFlags(HyperFile* hf, const std::vector<LONG>& stored);

// ---- Collectors: enabled objects; with a list, the listed hosts in list order.

// The general form (TolumScene's CollectObjects), arguments in the same order.
inline void CollectSceneObjects(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out, LONG category,
                                ULONG flags, LONG typeId, LONG bitA, bool include, LONG bitB) {
  CollectObjects(scene, list, out, category, flags, typeId, bitA, include, bitB);
}

void CollectParticleGroups(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out);
void CollectScalarChannels(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out);
void CollectVectorChannels(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out);
void CollectImplicitMeshers(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out);
// Enabled surface reconstructors (category 2, type 90); the grid sampler shader reads them.
void CollectSurfaceReconstructors(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out);
void CollectAlignmentVectors(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out);
void CollectDurations(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out);
void CollectScalarGridChannels(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out);
void CollectFuelChannels(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out);
void CollectFireChannels(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out);
void CollectTemperatureChannels(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out);
void CollectParticleEmissionSettings(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out);
void CollectParticleForces(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out);
// Category 6 objects with data-kind bit `bit` (31: all).
void CollectParticleObjectsWithBit(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out, LONG bit);
// With a list and `include` false, the solvers whose host is not listed.
void CollectSolvers(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out, bool include);

// Objects that stand for a group of members (multi-volumes, multi-meshes) expose them so that the
// collectors can put the members in their place.
class iMemberGroup {
 public:
  // The members in the group's own order.
  virtual void AppendMembers(std::vector<iBase*>& out) const = 0;
  // The number of members, and the member at `index` in that order (null below 0 or from the
  // count on). These copy the list; a group that keeps its members in order answers directly, so
  // that readers going by index pay nothing per lookup.
  virtual LONG CountMembers() const;
  virtual iBase* GetMember(LONG index) const;

 protected:
  ~iMemberGroup() = default;
};

// Volumes (data kind 0x4000). With `expand` or `drop`, each multi-volume (type 76) is then
// replaced by its members, or dropped when `drop` is set.
void CollectVolumes(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out, bool expand, bool drop);
// Meshes (type 95), then multi-meshes (type 96). With `expand`, each multi-mesh is then replaced
// by its members, or dropped when `drop` is set.
void CollectMeshesAndMultiMeshes(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out, bool expand,
                                 bool drop);

// ---- Dirty tests over object lists.

bool AnyObjectDirty(const std::vector<iBase*>& objects);
// MarkDirty without the marked bit.
void MarkObjectsDirty(const std::vector<iBase*>& objects);

// `container` maps anything to engine objects (a node's own map of linked objects).
template <class Map>
bool AnyDirtyWithExtraList(const Map& container, const std::vector<iBase*>& extra) {
  return iBase::AnyDirty(container) || AnyObjectDirty(extra);
}

template <class Map>
void MarkDirtyWithExtraList(const Map& container, const std::vector<iBase*>& extra) {
  iBase::MarkContainerDirty(container);
  MarkObjectsDirty(extra);
}

// ---- Walkers over a document's scenes, root object -> scene, in map order.

using TolumSceneMap = std::map<BaseObject*, std::unique_ptr<TolumScene>>;

namespace scene_walk {

// Every scene is asked, enabled or not; the first answer wins.
iBase* FindScalarChannel(const TolumSceneMap& scenes, const BaseList2D* host);
iBase* FindVectorChannel(const TolumSceneMap& scenes, const BaseList2D* host);
iBase* FindGeometryObject(const TolumSceneMap& scenes, const BaseList2D* host);
iBase* FindMeshObject(const TolumSceneMap& scenes, const BaseList2D* host);
iBase* FindParticleGeometryObject(const TolumSceneMap& scenes, const BaseList2D* host);
iBase* FindSolver(const TolumSceneMap& scenes, const BaseList2D* host);
// The members of the first solver found for the host object; null at once for an empty map.
VelocityChannel* FindSolverVelocityChannel(const TolumSceneMap& scenes, const BaseList2D* host);
GridBoundary* FindSolverBoundary(const TolumSceneMap& scenes, const BaseList2D* host);
iBase* FindParticleGroup(const TolumSceneMap& scenes, const BaseList2D* host);
iBase* FindScalarProperty(const TolumSceneMap& scenes, const BaseList2D* host);
iBase* FindVectorProperty(const TolumSceneMap& scenes, const BaseList2D* host);
// The constraints of every scene among the listed hosts, scene after scene.
void CollectLinkedObjects(const TolumSceneMap& scenes, const InExcludeData* list, std::vector<iBase*>& out);

// The scene of `root` when it is enabled, else null.
TolumScene* LookUpScene(const TolumSceneMap& scenes, const BaseObject* root);
// The enabled scene of the nearest scene root object above `op` (`op` itself is not tested).
TolumScene* FindScene(const TolumSceneMap& scenes, const BaseObject* op);
LONG CountActiveScenes(const TolumSceneMap& scenes);
// The first scene of the map, enabled or not, as long as some scene is enabled; else null.
TolumScene* FindFirstScene(const TolumSceneMap& scenes);

}  // namespace scene_walk

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
