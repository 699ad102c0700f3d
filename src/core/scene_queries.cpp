/*
 * Looks up a scene's objects for a host, gathers them in batches, and runs the same lookups over a
 * whole map of scenes. The single-scene finders end in FindInScene and the single-scene collectors
 * in CollectObjects, with a fixed category and either a type or a data bit as the condition.
 * CollectVolumes and CollectMeshesAndMultiMeshes then rewrite the tail they appended, to swap
 * groups for their members. The scene_walk finders wrap single-scene lookups in a loop that stops
 * at the first non-null answer. Flag syncing and its stream functions work on a vector the caller
 * owns, so nothing is remembered here between calls.
 */
#include "core/scene_queries.h"

#include "host/hyperfile.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr ULONG kAnyMask = ULONG(kDataBitAny);

// Collectors of one type, no data condition.
void CollectType(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out, LONG category, LONG typeId) {
  // Mask and both bits stay open, so within the category the type alone decides. The `true` makes
  // a list select its hosts instead of excluding them.
  CollectObjects(scene, list, out, category, kAnyMask, typeId, kDataBitAny, true, kDataBitAny);
}

// Collectors of one data-kind bit (or objects reporting exactly 31).
void CollectBit(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out, LONG category, LONG bit) {
  CollectObjects(scene, list, out, category, kAnyMask, kTypeAny, bit, true, kDataBitAny);
}

// Puts members in place of each group of `typeId`, or drops the groups.
void ReplaceGroups(std::vector<iBase*>& out, std::size_t from, LONG typeId, bool drop) {
  // The first `from` entries are copied unexamined, so what the caller already had survives even
  // if it has the group type. With `from` 1, {x, volume, group of m1 and m2} becomes {x, volume,
  // m1, m2}.
  std::vector<iBase*> rebuilt(out.begin(), out.begin() + std::ptrdiff_t(from));
  for (std::size_t i = from; i < out.size(); ++i) {
    iBase* obj = out[i];
    if (obj->GetTypeId() != typeId) {
      rebuilt.push_back(obj);
      continue;
    }
    if (drop) continue;
    // An object that has the type but not the interface adds nothing and so disappears. Members go
    // straight into `rebuilt`, which is not scanned again, so a group inside a group stays as it
    // is.
    if (const auto* group = dynamic_cast<const iMemberGroup*>(obj)) group->AppendMembers(rebuilt);
  }
  out.swap(rebuilt);
}

// Empty map entries are skipped before `find` runs. The map is keyed by pointer, so "first"
// follows the root addresses, not the order of the roots in the document.
template <class Find>
iBase* FirstAnswer(const TolumSceneMap& scenes, Find find) {
  for (const auto& [root, scene] : scenes)
    if (scene)
      if (iBase* obj = find(scene.get())) return obj;
  return nullptr;
}

}  // namespace

iBase* FindMeshOrMultiMesh(TolumScene* scene, const BaseList2D* host, bool meshOnly) {
  iBase* mesh = FindInScene(scene, host, kCategoryGeometry, kDataBitMesh, kDataBitAny, kTypeMesh);
  if (mesh || meshOnly) return mesh;
  return FindInScene(scene, host, kCategoryGeometry, kDataBitMesh, kDataBitAny, kTypeMultiMesh);
}

void CollectParticleGroups(TolumScene* s, const InExcludeData* l, std::vector<iBase*>& out) {
  CollectType(s, l, out, kCategoryParticle, kTypeParticleGroup);
}
// Selects by data bit, so channels of several types can match, fuel and temperature among them;
// CollectScalarGridChannels keeps to one type.
void CollectScalarChannels(TolumScene* s, const InExcludeData* l, std::vector<iBase*>& out) {
  CollectBit(s, l, out, kCategoryChannel, kDataBitScalar);
}
void CollectVectorChannels(TolumScene* s, const InExcludeData* l, std::vector<iBase*>& out) {
  CollectBit(s, l, out, kCategoryChannel, kDataBitVector);
}
void CollectImplicitMeshers(TolumScene* s, const InExcludeData* l, std::vector<iBase*>& out) {
  CollectType(s, l, out, kCategoryGeometry, kTypeImplicitMesher);
}
void CollectSurfaceReconstructors(TolumScene* s, const InExcludeData* l, std::vector<iBase*>& out) {
  CollectType(s, l, out, kCategoryGeometry, kTypeSurfaceReconstructor);
}
void CollectAlignmentVectors(TolumScene* s, const InExcludeData* l, std::vector<iBase*>& out) {
  CollectType(s, l, out, kCategorySettings, kTypeAlignmentVector);
}
void CollectDurations(TolumScene* s, const InExcludeData* l, std::vector<iBase*>& out) {
  CollectType(s, l, out, kCategorySettings, kTypeDuration);
}
void CollectScalarGridChannels(TolumScene* s, const InExcludeData* l, std::vector<iBase*>& out) {
  CollectType(s, l, out, kCategoryChannel, kTypeScalarGridChannel);
}
void CollectFuelChannels(TolumScene* s, const InExcludeData* l, std::vector<iBase*>& out) {
  CollectType(s, l, out, kCategoryChannel, kTypeFuelGridChannel);
}
void CollectFireChannels(TolumScene* s, const InExcludeData* l, std::vector<iBase*>& out) {
  CollectType(s, l, out, kCategoryChannel, kTypeFireGridChannel);
}
void CollectTemperatureChannels(TolumScene* s, const InExcludeData* l, std::vector<iBase*>& out) {
  CollectType(s, l, out, kCategoryChannel, kTypeTemperatureGridChannel);
}
void CollectParticleEmissionSettings(TolumScene* s, const InExcludeData* l, std::vector<iBase*>& out) {
  CollectType(s, l, out, kCategoryEmission, kTypeParticleEmissionSettings);
}
void CollectParticleForces(TolumScene* s, const InExcludeData* l, std::vector<iBase*>& out) {
  CollectBit(s, l, out, kCategoryForce, kDataBitParticles);
}
void CollectParticleObjectsWithBit(TolumScene* s, const InExcludeData* l, std::vector<iBase*>& out, LONG bit) {
  CollectBit(s, l, out, kCategoryParticle, bit);
}
// Calls the general collector directly because CollectType and CollectBit fix `include` at true.
void CollectSolvers(TolumScene* s, const InExcludeData* l, std::vector<iBase*>& out, bool include) {
  CollectObjects(s, l, out, kCategorySolver, kAnyMask, kTypeAny, kDataBitAny, include, kDataBitAny);
}

void CollectVolumes(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out, bool expand, bool drop) {
  std::size_t from = out.size();
  CollectBit(scene, list, out, kCategoryGeometry, kDataBitVolume);
  // `drop` alone is enough to trigger the rewrite here, and it wins over `expand`, since
  // ReplaceGroups tests it before asking for members.
  if ((expand || drop) && out.size() > from) ReplaceGroups(out, from, kTypeMultiVolume, drop);
}

// Because of the two passes, list order holds only within each type: a list of multi-mesh, then
// mesh, yields the mesh first.
void CollectMeshesAndMultiMeshes(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out, bool expand,
                                 bool drop) {
  std::size_t from = out.size();
  CollectType(scene, list, out, kCategoryGeometry, kTypeMesh);
  CollectType(scene, list, out, kCategoryGeometry, kTypeMultiMesh);
  if (expand && out.size() > from) ReplaceGroups(out, from, kTypeMultiMesh, drop);
}

void SyncInExcludeFlags(InExcludeData* list, std::vector<LONG>& stored) {
  if (!list) return;
  // The order decides when several bits come on together: from 0 to 12, bit 4 is tried before 8
  // and wins.
  static constexpr LONG kBitOrder[] = {2, 1, 4, 8};
  const LONG count = list->GetObjectCount();
  // New entries start from a stored 0, so all their set bits count as just switched on: a new
  // entry with flags 3 becomes 2.
  stored.resize(std::size_t(count), 0);
  for (LONG i = 0; i < count; ++i) {
    const LONG now = list->GetFlags(i);
    LONG& last = stored[std::size_t(i)];
    if (now == last) continue;
    // Stands when no listed bit came on, as when one is only cleared: from 3 to 1 gives 1.
    LONG value = now;
    // From 1 to 5, bit 2 is not set and bit 1 was set before, so 4 is the new one and replaces the
    // whole value.
    for (LONG bit : kBitOrder)
      if ((now & bit) && !(last & bit)) {
        value = bit;
        break;
      }
    // `last` refers into `stored`, so it may change only after the loop has compared against the
    // old value. Entry and store then agree, and the next call skips this entry.
    last = value;
    list->SetFlags(i, value);
  }
}

// Reads the layout WriteEntryFlags produces. A count of 0 succeeds and leaves `stored` empty.
Bool ReadEntryFlags(HyperFile* hf, std::vector<LONG>& stored) {
  LONG count = 0;
  if (!hf || !hf->ReadLong(&count) || count < 0) return FALSE;
  std::vector<LONG> read;
  for (LONG i = 0; i < count; ++i) {
    LONG flag = 0;
    if (!hf->ReadLong(&flag)) return FALSE;
    read.push_back(flag);
  }
  stored = std::move(read);
  return TRUE;
}

// The count goes first so that the reader knows how many values follow: {2, 4} is written as 2, 2,
// 4. A failure midway leaves the values already written in the stream.
Bool WriteEntryFlags(HyperFile* hf, const std::vector<LONG>& stored) {
  if (!hf || !hf->WriteLong(LONG(stored.size()))) return FALSE;
  for (LONG flag : stored)
    if (!hf->WriteLong(flag)) return FALSE;
  return TRUE;
}

// The cast of a null pointer is null, so one test covers both a missing solver and one without
// grid access.
VelocityChannel* FindSolverVelocityChannel(TolumScene* scene, const BaseList2D* host) {
  auto* solver = dynamic_cast<iGridSolverAccess*>(FindSolverObject(scene, host));
  return solver ? solver->GetVelocityChannel() : nullptr;
}

GridBoundary* FindSolverBoundary(TolumScene* scene, const BaseList2D* host) {
  auto* solver = dynamic_cast<iGridSolverAccess*>(FindSolverObject(scene, host));
  return solver ? solver->GetGridBoundary() : nullptr;
}

bool AnyObjectDirty(const std::vector<iBase*>& objects) {
  for (const iBase* obj : objects)
    if (obj && obj->IsDirty()) return true;
  return false;
}

void MarkObjectsDirty(const std::vector<iBase*>& objects) {
  for (iBase* obj : objects)
    if (obj) obj->MarkDirty(false);
}

namespace scene_walk {

iBase* FindScalarChannel(const TolumSceneMap& scenes, const BaseList2D* host) {
  // The qualified name picks the single-scene finder, not this function of the same name.
  return FirstAnswer(scenes, [&](TolumScene* s) { return QUARN_TOLUM::FindScalarChannel(s, host); });
}
iBase* FindVectorChannel(const TolumSceneMap& scenes, const BaseList2D* host) {
  return FirstAnswer(scenes, [&](TolumScene* s) { return QUARN_TOLUM::FindVectorChannel(s, host); });
}
iBase* FindGeometryObject(const TolumSceneMap& scenes, const BaseList2D* host) {
  return FirstAnswer(scenes, [&](TolumScene* s) { return FindInScene(s, host, kCategoryGeometry); });
}
iBase* FindMeshObject(const TolumSceneMap& scenes, const BaseList2D* host) {
  return FirstAnswer(scenes, [&](TolumScene* s) { return QUARN_TOLUM::FindMeshObject(s, host); });
}
iBase* FindParticleGeometryObject(const TolumSceneMap& scenes, const BaseList2D* host) {
  return FirstAnswer(scenes, [&](TolumScene* s) { return FindParticleGeometry(s, host); });
}
iBase* FindSolver(const TolumSceneMap& scenes, const BaseList2D* host) {
  return FirstAnswer(scenes, [&](TolumScene* s) { return FindSolverObject(s, host); });
}
// Only the first solver found is asked; if it holds no channel, later scenes are not tried.
VelocityChannel* FindSolverVelocityChannel(const TolumSceneMap& scenes, const BaseList2D* host) {
  auto* solver = dynamic_cast<iGridSolverAccess*>(FindSolver(scenes, host));
  return solver ? solver->GetVelocityChannel() : nullptr;
}
GridBoundary* FindSolverBoundary(const TolumSceneMap& scenes, const BaseList2D* host) {
  auto* solver = dynamic_cast<iGridSolverAccess*>(FindSolver(scenes, host));
  return solver ? solver->GetGridBoundary() : nullptr;
}
// No type or data bit is required, so a particle property can be the answer as well as a group.
iBase* FindParticleGroup(const TolumSceneMap& scenes, const BaseList2D* host) {
  return FirstAnswer(scenes, [&](TolumScene* s) { return FindParticleObject(s, host); });
}
iBase* FindScalarProperty(const TolumSceneMap& scenes, const BaseList2D* host) {
  return FirstAnswer(scenes, [&](TolumScene* s) { return FindScalarPropertyObject(s, host); });
}
iBase* FindVectorProperty(const TolumSceneMap& scenes, const BaseList2D* host) {
  return FirstAnswer(scenes, [&](TolumScene* s) { return FindVectorPropertyObject(s, host); });
}

void CollectLinkedObjects(const TolumSceneMap& scenes, const InExcludeData* list, std::vector<iBase*>& out) {
  for (const auto& [root, scene] : scenes) CollectConstraints(scene.get(), list, out);
}

TolumScene* LookUpScene(const TolumSceneMap& scenes, const BaseObject* root) {
  // The cast only matches the map's non-const key type; the object is not changed.
  auto it = scenes.find(const_cast<BaseObject*>(root));
  if (it == scenes.end() || !it->second) return nullptr;
  return it->second->IsEnabled() ? it->second.get() : nullptr;
}

TolumScene* FindScene(const TolumSceneMap& scenes, const BaseObject* op) {
  if (!op) return nullptr;
  // The nearest root settles the answer: if its scene is disabled or not in the map, the result is
  // null and roots further up are not tried.
  for (const BaseObject* up = op->GetUp(); up; up = up->GetUp())
    if (up->GetType() == kSceneRootType) return LookUpScene(scenes, up);
  return nullptr;
}

LONG CountActiveScenes(const TolumSceneMap& scenes) {
  LONG n = 0;
  for (const auto& [root, scene] : scenes)
    if (scene && scene->IsEnabled()) ++n;
  return n;
}

TolumScene* FindFirstScene(const TolumSceneMap& scenes) {
  // A count of at least 1 also proves the map is not empty, which begin() below depends on.
  if (CountActiveScenes(scenes) < 1) return nullptr;
  return scenes.begin()->second.get();
}

}  // namespace scene_walk

// This and GetMember are built on AppendMembers alone, so a class that overrides only that one
// gets matching answers from all three. An override of either has to keep the same order.
LONG iMemberGroup::CountMembers() const {
  std::vector<iBase*> members;
  AppendMembers(members);
  return LONG(members.size());
}

iBase* iMemberGroup::GetMember(LONG index) const {
  std::vector<iBase*> members;
  AppendMembers(members);
  return index >= 0 && std::size_t(index) < members.size() ? members[std::size_t(index)] : nullptr;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
