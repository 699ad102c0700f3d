// @brief The scene of one scene root object: its engine objects in one container per category,
// the factory that makes them from host nodes, the synchronisation with the host tree, and the
// lookups by which objects find each other.
//
//   TolumScene scene(root);                    // uses the installed factory
//   scene.SyncWithHost(doc);                   // objects for new nodes, stale ones dropped
//   iBase* ch = scene.FindObject(op, kCategoryChannel, kDataBitScalar, kDataBitAny, kTypeAny);
//   std::vector<iBase*> stage;
//   scene.CollectStageObjects(5, stage, false);   // enabled, in stage 5, by RunsBefore
//
// Everything here runs on the thread that executes the scene. Lookups only read, so workers may
// call them while no container changes.
#pragma once

#include <memory>
#include <vector>

#include "core/engine_object.h"
#include "core/engine_object_map.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class EngineFactory;
class ParticleIsoDensity;

// Every object of a scene points here: frame, durations and substep counters.
struct FrameTimeRecord {
  LONG frame = 0;                  // relative to the start frame
  double frameDuration = 0.033;    // seconds of one frame times the time scale
  double simulatedTime = 0.0;      // since the last reset
  double step = 0.033;             // this substep's time step
  double elapsed = 0.0;            // stepped so far within the frame
  LONG framesPerSecond = 30;
  double stepFraction = 0.033;     // step / frame duration
  double remainingFraction = 1.0;  // part of the frame not yet stepped
  UCHAR substepNumber = 1;         // 1-based
  UCHAR substepCount = 1;
  UCHAR minimumSubsteps = 0;
  UCHAR lastSubstep = 1;           // set while the frame's last substep runs
};

// The type of the scene root object; nodes of this system are all instances of it.
constexpr LONG kSceneRootType = 1300000;
// Host bases of outside plug-ins' nodes, made into plug-in constraints, operators and forces.
constexpr LONG kPluginConstraintId = 1300139;
constexpr LONG kPluginOperatorId = 1300140;
constexpr LONG kPluginForceId = 1300141;

class Scene {
 public:
  explicit Scene(BaseObject* root = nullptr);
  Scene(const Scene& other);
  Scene& operator=(const Scene&) = delete;
  virtual ~Scene();

  // Creates engine objects for new host nodes of the root's subtree and drops stale ones.
  virtual bool SyncWithHost(BaseDocument* doc) = 0;
  // Drops every object whose host node is gone or no longer below the root.
  virtual bool PurgeObjects(BaseDocument* doc) = 0;
  // Inserts `object` under its host object into the category's container; false for a null
  // object or host, for category 200 and for a host already there.
  virtual bool AddObject(LONG category, iBase* object) = 0;
  // In stages 1 and 24: whether any enabled object is dirty.
  virtual bool HasChanges() = 0;

  BaseObject* GetRootObject() const { return handle_.GetObject(); }
  // The root object's document.
  BaseDocument* GetDocument() const;
  // The root object still lives in `doc` as a `type`; false without a document.
  bool IsRootObject(LONG type, BaseDocument* doc);
  // The root object's enabled switch.
  bool IsEnabled() { return handle_.IsEnabled(); }
  C4D_InterfaceHandler& GetHandle() { return handle_; }
  FrameTimeRecord& GetFrameTime() { return frameTime_; }
  LONG GetStage() const { return stage_; }

  // The kernels (type 57) of category 11: all enabled ones without a list, else those the list
  // links, in list order.
  static void CollectLinkedObjects(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out);

 protected:
  C4D_InterfaceHandler handle_;
  LONG stage_ = 0;
  FrameTimeRecord frameTime_;
};

class TolumScene : public Scene {
 public:
  // A container and whether the category asked for has one of its own (false for 9 and numbers
  // outside 1 to 11, which are served by category 2).
  struct ContainerEntry {
    EngineObjectMap* map;
    bool known;
  };

  TolumScene();
  explicit TolumScene(BaseObject* root);
  // Clones the objects of categories 1 to 5, 8, 10 and 11 into the new scene (categories 6 and 7
  // start empty) and builds a fresh iso-density object when the source had one.
  TolumScene(const TolumScene& other);
  ~TolumScene() override;

  bool SyncWithHost(BaseDocument* doc) override;
  bool PurgeObjects(BaseDocument* doc) override;
  bool AddObject(LONG category, iBase* object) override;
  bool HasChanges() override;

  // The factory: builds the class of `pluginId` for `host` and files it by its category. False
  // for a null host, a host that already has an enabled engine object, an unknown id, a failed
  // allocation, or when the insertion fails (the new object is then deleted).
  bool CreateObject(BaseObject* host, LONG pluginId);
  // Deletes every engine object and empties the containers.
  bool FreeObjects();
  void SetStage(LONG stage) { stage_ = stage; }
  // Null: the installed factory. Set before the first synchronisation.
  void SetFactory(const EngineFactory* factory) { factory_ = factory; }

  EngineObjectMap& GetContainer(LONG category) { return maps_[MapIndex(category)]; }
  const EngineObjectMap& GetContainerConst(LONG category) const { return maps_[MapIndex(category)]; }
  ContainerEntry GetContainerEntry(LONG category);

  // The enabled object of `host` in `category` (every category 1 to 11 but 9, in order, when
  // above 11) that has data-kind bits `bitA` and `bitB` (31: any) and type `typeId` (2000: any).
  iBase* FindObject(const BaseList2D* host, LONG category, LONG bitA, LONG bitB, LONG typeId) {
    return const_cast<iBase*>(FindObjectConst(host, category, bitA, bitB, typeId));
  }
  const iBase* FindObjectConst(const BaseList2D* host, LONG category, LONG bitA, LONG bitB, LONG typeId) const {
    // The common case stays inline: one category, often without conditions.
    if (category < 1 || category > kCategorySettings) return FindInEveryCategory(host, category, bitA, bitB, typeId);
    const iBase* obj = FindInContainer(host, maps_[MapIndex(category)]);
    if (!obj || (bitA == kDataBitAny && bitB == kDataBitAny && typeId == kTypeAny)) return obj;
    return PassesFilter(obj, bitA, bitB, typeId) ? obj : nullptr;
  }
  // The object stored under `host` when enabled, else null.
  static iBase* FindInContainer(const BaseList2D* host, const EngineObjectMap& map) {
    iBase* obj = map.Find(host);
    return obj && obj->IsEnabledState() ? obj : nullptr;
  }
  // Appends the enabled objects of `stage` (categories 1 to 8; with `visual` 1 to 7, 10 and 11)
  // and sorts the whole list by `iBase::RunsBefore`.
  void CollectStageObjects(LONG stage, std::vector<iBase*>& out, bool visual);
  // The meshes (type 95) whose data kinds are 31 or have bit 13.
  void CollectMeshesWithExtraData(const InExcludeData* list, std::vector<iBase*>& out, bool include);
  // The live particles of every particle group in category 6.
  ULONG CountParticles() const;
  static LONG CountGroupParticles(const ParticleGroup* group);

  // The scene's own particle iso-density object (built for the root), or null before it exists.
  ParticleIsoDensity* GetIsoDensity() const { return isoDensity_; }
  // Builds it when missing; false when memory is short.
  bool BuildIsoDensity();

 private:
  static int MapIndex(LONG category) {
    return category >= 1 && category <= 11 && category != kCategoryUnused ? int(category) - 1 : kCategoryGeometry - 1;
  }
  // The FindObject test: data-kind bits a and b (31: any) and type (2000: any).
  static bool PassesFilter(const iBase* obj, LONG bitA, LONG bitB, LONG typeId);
  // FindObject for categories outside 1 to 11: every category above 11, the geometry one below 1.
  const iBase* FindInEveryCategory(const BaseList2D* host, LONG category, LONG bitA, LONG bitB, LONG typeId) const;
  bool HasEnabledObject(const BaseList2D* host) const;
  bool Insert(int mapIndex, BaseObject* host, iBase* object);
  void RebuildCategoryIndex();
  void DeleteObject(iBase* object);

  EngineObjectMap maps_[11];  // category c at c - 1; the slot of 9 stays empty
  // Host object -> the containers holding it (bit c - 1 for category c) and the object of the
  // first of them, so a lookup in every category costs one probe when, as usual, one holds it.
  struct Held {
    iBase* first = nullptr;
    std::uint16_t mask = 0;
  };
  PointerTable<Held> categoryIndex_;
  ParticleIsoDensity* isoDensity_ = nullptr;
  const EngineFactory* factory_ = nullptr;
};

// The categories that hold objects, in walking order.
inline constexpr LONG kSceneCategories[] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11};

// Sorts by `iBase::RunsBefore` as less-than, stably: by insertion up to 32 objects, by merging
// beyond. Ends and keeps every object whatever the relation answers.
void SortByRunsBefore(std::vector<iBase*>& list);

// Appends the enabled objects of `category` (all when above 11) of type `typeId` (2000: any)
// whose data kinds k pass: k == exactMask, or (bitA != 31 and k has bitA and (bitB == 31 or k has
// bitB)), or (exactMask == 31 and bitA == 31). Without a list the containers are walked; with a
// list and `include` clear only objects whose host is not listed; with `include` set the listed
// hosts in list order (entries of another document or without an object are skipped).
void CollectObjects(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out, LONG category,
                    ULONG exactMask, LONG typeId, LONG bitA, bool include, LONG bitB);
// Enabled constraints (category 11, data kinds exactly 0x100) among the listed hosts.
void CollectConstraints(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out);
// Enabled channel pairs (category 10, type 98) among the listed hosts.
void CollectChannelPairs(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
