// @brief The root of every engine object (`iBase`), the port record base (`iBase::iPortData`),
// and the vocabulary the scene files objects by: state bits, categories, data-kind bits, type ids.
//
// An engine object belongs to one host node and one scene. The scene synchronises it once per
// frame, asks it to read its parameters and resolve its links, and finds it again by host node:
//
//   obj->SyncDirtyState();              // dirty when the host node changed since last frame
//   if (obj->ReadParameters(0)) ...     // stage mask and priority may come from 10001/10002
//   if (obj->IsDirty()) ...
//   obj->ReleaseLinks();                // end of frame: the next sync compares again
//
// Objects live on the host allocator (zero-filled), so `new (std::nothrow) T(...)` answers null
// when memory is short and members a constructor leaves alone read as zero.
#pragma once

#include <cstddef>
#include <map>
#include <new>

#include "core/interface_handler.h"
#include "core/vec3d.h"
#include "host/host.h"

namespace QUARN_GLOBAL {
struct GridSpace;
}

namespace QUARN_GLOBAL::QUARN_TOLUM {

class TolumScene;
struct FrameTimeRecord;
struct EvaluationThreadData;

// State word bits.
constexpr ULONG kStateDataReady = 1;
constexpr ULONG kStateEnabled = 2;
constexpr ULONG kStateForcedUpdate = 4;
constexpr ULONG kStateDirty = 8;
constexpr ULONG kStateRefreshed = 16;
constexpr ULONG kStateLoadedFromCache = 32;
constexpr ULONG kStateFollowsSceneBounds = 64;
constexpr ULONG kStateMarked = 128;
constexpr ULONG kStateRunAlone = 256;
constexpr ULONG kStateClassFlag = 1024;
// Data ready, enabled and follows scene bounds: every new object starts so.
constexpr ULONG kStateNew = kStateDataReady | kStateEnabled | kStateFollowsSceneBounds;

// The stored dirty counter of a new object; host counters never take this value, so the first
// synchronisation always sees a change.
constexpr ULONG kNewDirtyCounter = 100000000;

// Scene categories: one scene container each. 0 is never added to a scene; 9 is served by 2.
enum : LONG {
  kCategoryInternal = 0,
  kCategoryChannel = 1,
  kCategoryGeometry = 2,
  kCategoryEmitter = 3,
  kCategoryOperator = 4,
  kCategorySolver = 5,
  kCategoryParticle = 6,
  kCategoryForce = 7,
  kCategoryCache = 8,
  kCategoryUnused = 9,
  kCategoryEmission = 10,
  kCategorySettings = 11,
  // Any number above 11 asks every category 1 to 11 but 9, in that order.
  kCategoryAll = 12,
};

// Data-kind bits by number (`iBase::HasDataFlag`); the value is 1 << number.
enum : LONG {
  kDataBitScalar = 1,
  kDataBitVector = 2,
  kDataBitBool = 3,
  kDataBitGrid = 6,
  kDataBitParticles = 7,
  kDataBitConstraint = 8,
  kDataBitInstantOperator = 9,
  kDataBitProperty = 10,
  kDataBitMesh = 12,
  kDataBitExtraData = 13,
  kDataBitVolume = 14,
  // In a lookup: no condition.
  kDataBitAny = 31,
};

// In a lookup: any type. No class reports it.
constexpr LONG kTypeAny = 2000;

// Engine type ids (`iBase::GetTypeId`); 0 for bases and every class not listed.
enum : LONG {
  kTypeObjectVolume = 3,
  kTypeObjectGridEmitter = 4,
  kTypeGrid_CellEmitter = 5,
  kTypeObjectParticleMeshEmitter = 6,
  kTypeObjectParticleGridEmitter = 7,
  kTypeParticleToGridEmitter = 8,
  kTypeBullet_VelocityEmitter = 9,
  kTypeGridEmissionSettings = 10,
  kTypeParticleEmissionSettings = 11,
  kTypeConstraint = 15,
  kTypeChannelAverageConstraint = 17,
  kTypeGradientConstraint = 18,
  kTypeGridValueConstraint = 19,
  kTypeNoiseConstraint = 20,
  kTypeVolumeConstraint = 21,
  kTypeVoxelDistanceConstraint = 22,
  kTypeParticleDistanceConstraint = 23,
  kTypeParticleCountConstraint = 24,
  kTypeCoffeeConstraint = 25,
  kTypeParticleConstraint_Attribute = 26,
  kTypeParticleConstraint_Property = 27,
  kTypePluginConstraint = 28,
  kTypeStrainConstraint = 29,
  kTypeRotationConstraint = 30,
  kTypeFractionsConstraint = 31,
  kTypeQuadricsConstraint = 32,
  kTypeForce_Buoyancy = 33,
  kTypeForce_Coffee = 34,
  kTypeForce_Gravity = 35,
  kTypeForce_GridTurbulence = 36,
  kTypeForce_Swirling = 37,
  kTypeForce_TrigoWave = 38,
  kTypeForce_Vortex = 39,
  kTypeForce_Curl = 40,
  kTypeForce_FollowSpline = 41,
  kTypeFluidSolver = 42,
  kTypeWaterSolver = 43,
  kTypePositionBasedFluidDynamics = 45,
  kTypeChannel = 46,
  kTypeChannel_Dynamic = 47,
  kTypeScalarGridChannel = 49,
  kTypeVectorGridChannel = 50,
  kTypeVelocityGridChannel = 51,
  kTypeFuelGridChannel = 52,
  kTypeTemperatureGridChannel = 53,
  kTypeFireGridChannel = 54,
  kTypeLevelsetChannel = 55,
  kTypeDuration = 56,
  kTypeKernel = 57,
  kTypeAlignmentVector = 58,
  kTypeGridCacher = 59,
  kTypeParticleCacher = 60,
  kTypeMeshCacher = 61,
  kTypeGridCooling = 62,
  kTypeGridCombustion = 63,
  kTypeParticleConverter = 64,
  kTypeGridDissipate = 65,
  kTypeGridVariableDensity = 66,
  kTypeMeshCurvatureOperator = 67,
  kTypeMeshVertexNormalsOperator = 68,
  kTypePluginOperator = 70,
  kTypeParticleGroup = 72,
  kTypeProperty = 73,
  kTypeLevelSetSmoother = 74,
  kTypeMultiVolume = 76,
  kTypeVolumeBase = 77,
  kTypeVolumeMesh = 84,
  kTypeCSGoperatorGrid = 85,
  kTypeSurfaceReconstructor = 90,
  kTypeImplicitMesher = 91,
  kTypeMesh = 95,
  kTypeMultiMesh = 96,
  kTypeFoamSprayBubbles = 97,
  kTypeChannelPair = 98,
  kTypeChannelValue = 99,
  kTypeGridDiffusion = 100,
  kTypeGridBoundary = 101,
  kTypeParticleForce_Corrector = 102,
  kTypeParticleSheet = 103,
  kTypeParticleIsoDensity = 105,
  kTypeParticleAdvection = 106,
  kTypeParticleForces = 107,
  kTypePOP_Property = 108,
  kTypeGridToParticles = 109,
  kTypeParticleForce_Acceleration = 110,
  kTypeParticleForce_Coffee = 111,
  kTypePSurface_Properties = 112,
  kTypePluginForce = 113,
  kTypeChannelOperator_Math = 114,
  kTypeChannelOperator_Coffee = 115,
  kTypeChannelOperator_Remap = 116,
  kTypeInstantOperator_Spawn = 119,
  kTypeInstantOperator_Repulsion = 120,
  kTypeParticleTracer = 121,
  kTypePOP_Flock = 122,
  kTypeForce_Alignment = 123,
  kTypeForce_Cohesion = 124,
  kTypeForce_Separation = 125,
  kTypePop_FollowSpline = 126,
  kTypePOP_Geometry = 127,
  kTypePOP_Deform = 128,
};

// Parameters every engine object reads (`iBase::ReadParameters`).
enum : LONG {
  kParamStage = 10001,     // >= 1: the one stage the object runs in
  kParamPriority = 10002,  // the priority, or the offset to the class's own
  kParamRunAlone = 10003,
};

class iBase {
 public:
  // Host allocator: zero-filled, tracked, and null instead of an exception with std::nothrow.
  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* block) noexcept;

  // Port record of a node: port id to a pointer the node does not own.
  class iPortData {
   public:
    iPortData() = default;
    virtual ~iPortData() = default;

    // False for a null pointer; otherwise stores it under the id, replacing an earlier one.
    bool SetPort(LONG port, void* value);
    // The number removed (0 or 1).
    std::size_t RemovePort(LONG port);
    std::size_t GetPortCount() const { return ports_.size(); }
    bool HasNoPorts() const { return ports_.empty(); }
    void* GetPort(LONG port) const;

   private:
    std::map<LONG, void*> ports_;
  };

  // An empty handle, no scene.
  iBase();
  // Handle for `host`, named after it, bound to `scene` and its frame-time record.
  iBase(BaseObject* host, TolumScene* scene);
  // As `CopyFrom`, but the stored dirty counter becomes 0 so the copy syncs as changed.
  iBase(const iBase& other);
  // The `iBase` part as `CopyFrom` copies it.
  iBase& operator=(const iBase& other);

  virtual ~iBase();
  // Advances the iteration index; false (index back to -1) when the substep's iterations are done.
  virtual bool NextIteration();
  // Handle, state, stored counter, scene, stage mask, priority, iteration index and count, name
  // and tag. Overrides copy their own data beside it.
  virtual void CopyFrom(const iBase& other);
  virtual void Reset() {}
  // Clears data ready.
  virtual void FreeData(bool all);
  virtual void ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) {}
  virtual void UpdateValueRange() {}
  virtual bool FitToBounds(const Vec3D<double>& min, const Vec3D<double>& max) { return true; }
  virtual int GetTypeId() const { return 0; }
  virtual int GetCategory() const { return kCategoryInternal; }
  // ORs the object's data-kind bits into `mask`.
  virtual void GetDataFlags(ULONG& mask) const {}
  virtual bool IsSerial() const { return false; }
  virtual bool IsIterative() const { return false; }
  virtual bool PrepareEachIteration() const { return false; }
  // False: skipped in a pass that does not advance time.
  virtual bool RunsOnCachedFrame() const { return false; }
  virtual bool ResetOnChange() const { return false; }
  // Stage mask, priority and run-alone from 10001 to 10003. False without a host object; every
  // override calls this first and stops on false.
  virtual bool ReadParameters(int flags);
  virtual bool UpdateDerived(int flags) { return true; }
  // True when the host object is present.
  virtual bool ResolveLinks(int flags);
  // Clears refreshed: the next `SyncDirtyState` compares again.
  virtual void ReleaseLinks();
  // Once per frame: enabled from the host's switch, dirty from its data counter.
  virtual void SyncDirtyState();
  // The order inside a stage: smaller priority first. Overrides may answer false both ways (or
  // contradict each other), so the scene's sort tolerates any answers.
  virtual bool RunsBefore(const iBase& other) const;
  virtual bool IsDirty() const { return (state_ & kStateDirty) != 0; }
  virtual void SetForceUpdate(bool on);
  virtual String GetName() const { return name_; }
  virtual bool IsObject() const { return false; }
  // A new copy-constructed object of the same class; null when memory is short. Every concrete
  // class overrides it (`CloneAs`).
  virtual iBase* Clone() const;
  // True while the handle's link, resolved in `doc` for `type`, still gives its host object.
  virtual bool IsHostObject(LONG type, BaseDocument* doc);

  // False for 31 (any); else whether `GetDataFlags` reports bit number `bit`.
  bool HasDataFlag(LONG bit) const;
  // Sets dirty (and marked when `mark`), and decrements the stored counter so the next sync sees
  // a change; answers the new counter.
  ULONG MarkDirty(bool mark);
  // Over a map whose values are engine objects (`std::map<K, iBase*>`, a scene container ...).
  template <class Map>
  static void MarkContainerDirty(const Map& objects);
  template <class Map>
  static bool AnyDirty(const Map& objects);
  // The scene's domain placement; null without a scene.
  const GridSpace* GetSceneSettings() const;
  // Re-targets the handle and binds the scene and its frame-time record.
  void BindScene(BaseObject* host, TolumScene* scene);
  // False without a scene; else whether the scene's executing thread asks for a break.
  bool IsSceneStopping() const;
  void SetRepeat(LONG repeatIndex, LONG repeatCount);

  ULONG GetState() const { return state_; }
  bool HasState(ULONG bits) const { return (state_ & bits) == bits; }
  void SetState(ULONG bits, bool on) { state_ = on ? (state_ | bits) : (state_ & ~bits); }
  bool IsEnabledState() const { return (state_ & kStateEnabled) != 0; }
  ULONG GetStoredDirtyCount() const { return storedDirty_; }
  ULONG GetStageMask() const { return stageMask_; }
  bool RunsInStage(LONG stage) const { return stage >= 0 && stage < 32 && ((stageMask_ >> stage) & 1u); }
  LONG GetPriority() const { return priority_; }
  LONG GetIterationIndex() const { return iterationIndex_; }
  LONG GetIterationCount() const { return iterationCount_; }
  void SetIterationCount(LONG count);
  LONG GetTag() const { return tag_; }
  void SetTag(LONG tag) { tag_ = tag; }
  TolumScene* GetScene() const { return scene_; }
  FrameTimeRecord* GetFrameTime() const { return frameTime_; }
  C4D_InterfaceHandler& GetHandle() { return handle_; }
  BaseObject* GetHostObject() const { return handle_.GetObject(); }

 protected:
  // Each class's constructor sets its stage mask and priority here; `ReadParameters` returns to
  // them whenever parameter 10001 does not pick a stage.
  void SetClassDefaults(ULONG stageMask, LONG priority);

  template <class T>
  static iBase* CloneAs(const T& self);

  C4D_InterfaceHandler handle_;
  LONG repeatCounter_ = 0;
  LONG repeatIndex_ = -2;  // never reached until set
  LONG repeatCount_ = 0;
  String name_;
  LONG tag_ = -1;
  ULONG state_ = kStateNew;
  ULONG storedDirty_ = kNewDirtyCounter;
  ULONG stageMask_ = 0;
  LONG priority_ = 0;
  SWORD iterationIndex_ = -1;
  SWORD iterationCount_ = 1;
  TolumScene* scene_ = nullptr;
  FrameTimeRecord* frameTime_ = nullptr;
  ULONG classStageMask_ = 0;
  LONG classPriority_ = 0;
};

template <class Map>
void iBase::MarkContainerDirty(const Map& objects) {
  for (const auto& entry : objects)
    if (iBase* obj = entry.second) {
      obj->state_ |= kStateDirty;
      --obj->storedDirty_;
    }
}

template <class Map>
bool iBase::AnyDirty(const Map& objects) {
  for (const auto& entry : objects)
    if (entry.second && entry.second->IsDirty()) return true;
  return false;
}

template <class T>
iBase* iBase::CloneAs(const T& self) {
  try {
    return new (std::nothrow) T(self);
  } catch (const std::bad_alloc&) {
    return nullptr;  // a member's own allocation failed
  }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
