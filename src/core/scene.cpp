/*
 * Keeps the engine objects that belong to the nodes below a scene's root, one map per category
 * from host node to object, and gathers them for the frame's work. SyncWithHost drops objects
 * whose host is gone, then walks the subtree and has CreateObject build the absent ones through
 * the factory. The maps own their objects as raw pointers; categoryIndex_ repeats, for each host,
 * which maps hold it and the object of the lowest category, so it must change together with the
 * maps. The Collect functions and FindInEveryCategory hand out pointers without giving up
 * ownership.
 */
#include "core/scene.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <new>

#include "core/engine_factory.h"
#include "core/frame_failures.h"
#include "particles/particle_iso_density.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

bool HasBit(ULONG mask, LONG bit) { return bit >= 0 && bit < 32 && ((mask >> bit) & 1u); }

// Depth first below `root`, never leaving its subtree.
BaseObject* NextInSubtree(BaseObject* op, const BaseObject* root) {
  if (BaseObject* down = op->GetDown()) return down;
  // Without a child, climbs until a node has a next sibling; stopping at root keeps root's own
  // siblings out of the walk.
  while (op && op != root) {
    if (BaseObject* next = op->GetNext()) return next;
    op = op->GetUp();
  }
  return nullptr;
}

bool IsProperDescendant(const BaseObject* op, const BaseObject* root) {
  for (const BaseObject* up = op->GetUp(); up; up = up->GetUp())
    if (up == root) return true;
  return false;
}

// Moves x left only past objects it runs before, so equal ones keep their order here too.
void InsertionSort(iBase** first, iBase** last) {
  for (iBase** i = first + 1; i < last; ++i) {
    iBase* x = *i;
    iBase** j = i;
    for (; j > first && x->RunsBefore(**(j - 1)); --j) *j = *(j - 1);
    *j = x;
  }
}

// Takes from the right run only when it runs before the left: equal objects keep their order.
void Merge(iBase* const* left, iBase* const* mid, iBase* const* right, iBase** out) {
  iBase* const* a = left;
  iBase* const* b = mid;
  while (a < mid && b < right) *out++ = (*b)->RunsBefore(**a) ? *b++ : *a++;
  out = std::copy(a, mid, out);
  std::copy(b, right, out);
}

constexpr std::size_t kInsertionRun = 32;

}  // namespace

// Stable bottom-up merge sort: insertion-sorted runs of 32 are merged at doubling widths between
// the list and a buffer. For 70 objects the runs are 32, 32 and 6; width 32 makes 64 and 6, width
// 64 makes 70.
void SortByRunsBefore(std::vector<iBase*>& list) {
  std::size_t n = list.size();
  if (n < 2) return;
  iBase** data = list.data();
  for (std::size_t start = 0; start < n; start += kInsertionRun)
    InsertionSort(data + start, data + std::min(n, start + kInsertionRun));
  if (n <= kInsertionRun) return;
  std::vector<iBase*> buffer(n);
  iBase** from = data;
  iBase** to = buffer.data();
  for (std::size_t width = kInsertionRun; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      // Clamping to n lets a last run without a partner pass through Merge as a plain copy.
      std::size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
      Merge(from + lo, from + mid, from + hi, to + lo);
    }
    std::swap(from, to);
  }
  // An odd number of passes leaves the result in the buffer: 40 objects take one pass, while 70
  // take two and need no copy.
  if (from != data) std::copy(from, from + n, data);
}

// ---- Scene

Scene::Scene(BaseObject* root) : handle_(root) {}

// Builds the world on first use. Null means that no maker is installed, the maker gave nothing or
// memory ran out in Reset; world_ then stays empty, so a later call tries again.
iPhysicsWorld* Scene::RequirePhysicsWorld() {
  if (world_) return world_.get();
  PhysicsWorldMaker make = InstalledPhysicsWorldMaker();
  if (!make) return nullptr;
  world_.reset(make());
  if (world_) {
    world_->SetBroadphaseMode(handle_.GetLong(kRootRigidBroadphase, 0));
    world_->SetSolverIterations(handle_.GetLong(kRootRigidIterations, 0));
    try {
      world_->Reset();
    } catch (const std::bad_alloc&) {
      world_.reset();
      NoteMemoryRanOut("a rigid-body world", -1);
    }
  }
  return world_.get();
}

// Each scene owns its physics world, so the copy gets a clone, or none if the source has none; the
// root handle is simply copied.
Scene::Scene(const Scene& other)
    : handle_(other.handle_),
      world_(other.world_ ? other.world_->Clone() : nullptr),
      flags_(other.flags_),
      rendering_(other.rendering_),
      sceneState_(other.sceneState_),
      threadCount_(other.threadCount_),
      randomSeed_(other.randomSeed_),
      cflMeasure_(other.cflMeasure_),
      timeStepMode_(other.timeStepMode_),
      cflNumber_(other.cflNumber_),
      stage_(other.stage_),
      frameController_(other.frameController_),
      frameTime_(other.frameTime_),
      clock_(other.clock_),
      clockFrame_(other.clockFrame_),
      domain_(other.domain_),
      halfCellSize_(other.halfCellSize_),
      quarterCellSize_(other.quarterCellSize_) {}

Scene::~Scene() = default;

BaseDocument* Scene::GetDocument() const {
  BaseObject* root = GetRootObject();
  return root ? root->GetDocument() : nullptr;
}

bool Scene::IsRootObject(LONG type, BaseDocument* doc) { return doc && handle_.IsLinkedTo(type, doc); }

void Scene::CollectLinkedObjects(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectObjects(scene, list, out, kCategorySettings, kDataBitAny, kTypeKernel, kDataBitAny, true, kDataBitAny);
}

// ---- TolumScene

TolumScene::TolumScene() = default;

TolumScene::TolumScene(BaseObject* root) : Scene(root) {}

TolumScene::TolumScene(const TolumScene& other)
    : Scene(other),
      gravity_(other.gravity_),
      rigidSubsteps_(other.rigidSubsteps_),
      executingThread_(other.executingThread_),
      factory_(other.factory_) {
  // Clones, not shared pointers: each scene deletes what it holds.
  for (LONG c : {1, 2, 3, 4, 5, 8, 10, 11}) {
    // Categories 6, 7 and 9 are not in the list, so a copy starts without objects there.
    for (const auto& [host, obj] : other.maps_[c - 1]) {
      iBase* copy = obj->Clone();
      if (!copy) continue;
      // Binds the clone to this scene and keeps its host; an iObject's particle group has a
      // binding of its own and needs the same.
      copy->BindScene(copy->GetHostObject(), this);
      if (copy->IsObject()) {
        ParticleGroup& group = static_cast<iObject*>(copy)->GetParticleGroup();
        group.BindScene(group.GetHostObject(), this);
      }
      if (!Insert(c - 1, host, copy)) DeleteObject(copy);
    }
  }
  if (other.isoDensity_) BuildIsoDensity();
}

TolumScene::~TolumScene() {
  TakeWorkCutBeforeFrame(GetRootObject());  // no frame of this scene is to come
  DeleteObject(isoDensity_);
  isoDensity_ = nullptr;
  FreeObjects();
}

void TolumScene::DeleteObject(iBase* object) { delete object; }

bool TolumScene::HasEnabledObject(const BaseList2D* host) const {
  return FindInEveryCategory(host, kCategoryAll, kDataBitAny, kDataBitAny, kTypeAny) != nullptr;
}

// Ownership passes only on true. When the map refuses, the index stays as it was and the caller
// still has to delete the object.
bool TolumScene::Insert(int mapIndex, BaseObject* host, iBase* object) {
  if (!maps_[mapIndex].Insert(host, object)) return false;
  Held& held = categoryIndex_.At(host);
  // first follows the lowest map index: for a host in map 4, an insert into map 2 replaces it, and
  // the mask goes from 10000 to 10100 in binary.
  if (!held.mask || mapIndex < std::countr_zero(held.mask)) held.first = object;
  held.mask |= std::uint16_t(1u << mapIndex);
  return true;
}

void TolumScene::RebuildCategoryIndex() {
  categoryIndex_.Reset();
  for (int i = 0; i < 11; ++i)
    for (const auto& [host, obj] : maps_[i]) {
      Held& held = categoryIndex_.At(host);
      if (!held.mask) held.first = obj;
      held.mask |= std::uint16_t(1u << i);
    }
}

bool TolumScene::SyncWithHost(BaseDocument* doc) {
  // Stale objects go first: a node deleted since the last frame may have left its address to a
  // new node, which must get an object of its own instead of the stale one.
  PurgeObjects(doc);
  BaseObject* root = GetRootObject();
  // With the root gone the purge has already dropped its objects, and no subtree is left to walk.
  if (!root || !handle_.IsLinkedTo(0, nullptr)) return true;
  for (BaseObject* op = root->GetDown(); op; op = NextInSubtree(op, root)) {
    if (!op->IsInstanceOf(kSceneRootType) || !op->GetDeformMode()) continue;
    if (HasEnabledObject(op)) continue;
    // Outside plug-ins' nodes derive from these bases and become their plug-in classes.
    LONG id = op->GetType();
    if (op->IsInstanceOf(kPluginConstraintId))
      id = kPluginConstraintId;
    else if (op->IsInstanceOf(kPluginOperatorId))
      id = kPluginOperatorId;
    else if (op->IsInstanceOf(kPluginForceId))
      id = kPluginForceId;
    // The result is ignored, so a node that gets no object does not stop the walk.
    CreateObject(op, id);
  }
  return true;
}

bool TolumScene::PurgeObjects(BaseDocument* doc) {
  BaseObject* root = GetRootObject();
  bool rootAlive = root && handle_.IsLinkedTo(0, nullptr);
  std::size_t dropped = 0;
  for (LONG c : kSceneCategories) {
    dropped += maps_[c - 1].EraseIf([&](const EngineObjectMap::Entry& e) {
      iBase* obj = e.second;
      // The link check comes first: only a live host may be walked.
      bool keep = rootAlive && e.first == obj->GetHostObject() && obj->IsHostObject(0, nullptr) &&
                  IsProperDescendant(e.first, root);
      // Deleting inside the predicate relies on it being called once per entry and on the entry
      // being erased after true.
      if (!keep) DeleteObject(obj);
      return !keep;
    });
  }
  // The index may still point at deleted objects through first, so it has to be rebuilt before the
  // next lookup.
  if (dropped) RebuildCategoryIndex();
  return true;
}

bool TolumScene::AddObject(LONG category, iBase* object) {
  if (!object || category == 200) return false;
  return Insert(MapIndex(category), object->GetHostObject(), object);
}

bool TolumScene::HasChanges() {
  // Outside stages 1 and 24 the answer is false without a look at the objects.
  if (stage_ != 1 && stage_ != 24) return false;
  for (LONG c : kSceneCategories)
    for (const auto& [host, obj] : maps_[c - 1])
      if (obj->IsEnabledState() && obj->IsDirty()) return true;
  return false;
}

bool TolumScene::CreateObject(BaseObject* host, LONG pluginId) {
  if (!host || HasEnabledObject(host)) return false;
  const EngineFactory* factory = factory_ ? factory_ : InstalledEngineFactory();
  iBase* obj = factory ? factory->Create(pluginId, host, this) : nullptr;
  if (!obj) return false;
  if (AddObject(obj->GetCategory(), obj)) return true;
  DeleteObject(obj);
  return false;
}

bool TolumScene::FreeObjects() {
  for (EngineObjectMap& map : maps_) {
    for (const auto& [host, obj] : map) DeleteObject(obj);
    map.Clear();
  }
  categoryIndex_.Clear();
  return true;
}

TolumScene::ContainerEntry TolumScene::GetContainerEntry(LONG category) {
  bool known = category >= 1 && category <= 11 && category != kCategoryUnused;
  // The map pointer is filled in even for an unknown category; only the flag tells the two cases
  // apart.
  return {&maps_[MapIndex(category)], known};
}

bool TolumScene::PassesFilter(const iBase* obj, LONG bitA, LONG bitB, LONG typeId) {
  if (bitA != kDataBitAny || bitB != kDataBitAny) {
    ULONG mask = 0;
    obj->GetDataFlags(mask);
    if (bitA != kDataBitAny && !HasBit(mask, bitA)) return false;
    if (bitB != kDataBitAny && !HasBit(mask, bitB)) return false;
  }
  return typeId == kTypeAny || obj->GetTypeId() == typeId;
}

const iBase* TolumScene::FindInEveryCategory(const BaseList2D* host, LONG category, LONG bitA, LONG bitB,
                                             LONG typeId) const {
  if (!host) return nullptr;
  if (category <= kCategorySettings) {
    const iBase* obj = FindInContainer(host, maps_[MapIndex(category)]);
    return obj && PassesFilter(obj, bitA, bitB, typeId) ? obj : nullptr;
  }
  // Only the containers that hold the host, in category order; the first needs no probe.
  Held held = categoryIndex_.Find(host);
  if (!held.mask) return nullptr;
  bool anything = bitA == kDataBitAny && bitB == kDataBitAny && typeId == kTypeAny;
  const iBase* obj = held.first;
  // first covers the lowest bit, so rest starts without it, and each turn clears the next lowest.
  // Mask 10100 in binary tries first, then map 4, then returns null.
  for (std::uint16_t rest = held.mask & std::uint16_t(held.mask - 1);; rest &= std::uint16_t(rest - 1)) {
    if (obj && obj->IsEnabledState() && (anything || PassesFilter(obj, bitA, bitB, typeId))) return obj;
    if (!rest) return nullptr;
    obj = maps_[std::countr_zero(rest)].Find(host);
  }
}

void TolumScene::CollectStageObjects(LONG stage, std::vector<iBase*>& out, bool visual) {
  static constexpr LONG kSimulation[] = {1, 2, 3, 4, 5, 6, 7, 8};
  static constexpr LONG kVisual[] = {1, 2, 3, 4, 5, 6, 7, 10, 11};
  auto collect = [&](LONG c) {
    for (const auto& [host, obj] : maps_[c - 1])
      if (obj->IsEnabledState() && obj->RunsInStage(stage)) out.push_back(obj);
  };
  if (visual)
    for (LONG c : kVisual) collect(c);
  else
    for (LONG c : kSimulation) collect(c);
  // Sorts all of out, including what the caller already had in it. Objects added here that tie
  // stay in category order.
  SortByRunsBefore(out);
}

void TolumScene::CollectMeshesWithExtraData(const InExcludeData* list, std::vector<iBase*>& out, bool include) {
  CollectObjects(this, list, out, kCategoryGeometry, kDataBitAny, kTypeMesh, kDataBitExtraData, include, kDataBitAny);
}

ULONG TolumScene::CountParticles() const {
  ULONG total = 0;
  for (const auto& [host, obj] : maps_[kCategoryParticle - 1])
    if (obj->GetTypeId() == kTypeParticleGroup) {
      LONG n = CountGroupParticles(dynamic_cast<const ParticleGroup*>(obj));
      // A negative count would wrap to a huge unsigned number, so it adds 0.
      total += n > 0 ? ULONG(n) : 0u;
    }
  return total;
}

LONG TolumScene::CountGroupParticles(const ParticleGroup* group) {
  if (!group) return 0;
  LONG total = 0;
  for (LONG type = 0; type < ParticleGroup::kParticleTypes; ++type)
    if (const ParticleFactory* f = group->GetFactoryConst(type)) total += f->LiveCount();
  return total;
}

bool TolumScene::BuildIsoDensity() {
  if (isoDensity_) return true;
  try {
    // nothrow turns a failed allocation of the object itself into null; the catch covers a
    // bad_alloc thrown by its constructor.
    isoDensity_ = new (std::nothrow) ParticleIsoDensity(GetRootObject(), this);
  } catch (const std::bad_alloc&) {
    isoDensity_ = nullptr;
  }
  return isoDensity_ != nullptr;
}

// ---- Collections

void CollectObjects(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out, LONG category,
                    ULONG exactMask, LONG typeId, LONG bitA, bool include, LONG bitB) {
  if (!scene) return;
  auto qualifies = [&](const iBase* obj) {
    if (!obj->IsEnabledState()) return false;
    if (typeId != kTypeAny && obj->GetTypeId() != typeId) return false;
    if (exactMask == ULONG(kDataBitAny) && bitA == kDataBitAny) return true;
    ULONG k = 0;
    obj->GetDataFlags(k);
    // bitB matters only together with bitA. Without bitA the flags must equal exactMask in full,
    // so an object with one more flag is left out.
    return k == exactMask || (bitA != kDataBitAny && HasBit(k, bitA) && (bitB == kDataBitAny || HasBit(k, bitB)));
  };
  BaseDocument* doc = scene->GetDocument();
  // Results follow the list's order. A null list skips this branch even with include true, and the
  // walk below then returns all that qualify.
  if (list && include) {
    for (LONG i = 0; i < list->GetObjectCount(); ++i) {
      BaseList2D* node = list->ObjectFromIndex(doc, i);
      if (!node) continue;
      iBase* obj = scene->FindObject(node, category, kDataBitAny, kDataBitAny, kTypeAny);
      if (obj && qualifies(obj)) out.push_back(obj);
    }
    return;
  }
  // Resolved once, so excluding costs a search per object instead of a walk of the list.
  std::vector<const BaseList2D*> excluded;
  if (list) {
    for (LONG i = 0; i < list->GetObjectCount(); ++i)
      if (BaseList2D* node = list->ObjectFromIndex(doc, i)) excluded.push_back(node);
    // std::less gives a total order even for unrelated pointers, which plain < does not promise;
    // the binary search must use the same order.
    std::sort(excluded.begin(), excluded.end(), std::less<>());
  }
  auto walk = [&](LONG c) {
    for (const auto& [host, obj] : scene->GetContainerConst(c)) {
      if (!qualifies(obj)) continue;
      if (!excluded.empty() &&
          std::binary_search(excluded.begin(), excluded.end(), static_cast<const BaseList2D*>(host), std::less<>()))
        continue;
      out.push_back(obj);
    }
  };
  // A category above kCategorySettings means all of kSceneCategories, much as FindInEveryCategory
  // splits its search.
  if (category > kCategorySettings)
    for (LONG c : kSceneCategories) walk(c);
  else
    walk(category);
}

// Needs the constraint flag to be the only one set, since no single bit is passed as an
// alternative.
void CollectConstraints(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectObjects(scene, list, out, kCategorySettings, 1u << kDataBitConstraint, kTypeAny, kDataBitAny, true,
                 kDataBitAny);
}

void CollectChannelPairs(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectObjects(scene, list, out, kCategoryEmission, kDataBitAny, kTypeChannelPair, kDataBitAny, true, kDataBitAny);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
