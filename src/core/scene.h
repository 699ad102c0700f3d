// @brief The scene of one scene root object: its engine objects in one container per category,
// the factory that makes them from host nodes, the synchronisation with the host tree, the lookups
// by which objects find each other, and the frame driver that steps all of it through the stages.
//
// Seams with the host side:
// - The scene hook owns one TolumScene per root object (`TolumScene(root)`) and, when the host
//   executes the document, calls `ExecuteFrame(thread, rendering)` on every enabled one
//   (`IsEnabled`); `IsRootObject(1300000, doc)` tells whether the root object is still there.
// - The scene reads its settings from the root object's parameters (`kRoot...` below) through its
//   parameter handle every frame; a root object without a parameter gives the default.
// - The rigid-body world implements `iPhysicsWorld` (core/physics_world.h) and installs its maker
//   at start; each scene builds one with itself and steps it at the start of stage 3.
//
//   TolumScene scene(root);                    // uses the installed factory
//   scene.ExecuteFrame(thread, false);         // brings the simulation to the document's frame
//   iBase* ch = scene.FindObject(op, kCategoryChannel, kDataBitScalar, kDataBitAny, kTypeAny);
//   std::vector<iBase*> stage;
//   scene.CollectStageObjects(5, stage, false);   // enabled, in stage 5, by RunsBefore
//
// Everything here runs on the thread that executes the scene, except the Execute calls of pool
// groups. Lookups only read, so workers may call them while no container changes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine_object.h"
#include "core/engine_object_map.h"
#include "core/evaluation_thread_data.h"
#include "core/frame_controller.h"
#include "core/grid_space.h"
#include "core/physics_world.h"
#include "core/state_digest.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class EngineFactory;
class ParticleIsoDensity;

// Every object of a scene points here: frame, durations and substep counters.
struct FrameTimeRecord {
  LONG frame = 0;                // relative to the start frame
  double frameDuration = 0.033;  // seconds of one frame times the time scale
  double simulatedTime = 0.0;    // since the last reset
  double step = 0.033;           // this substep's time step
  double elapsed = 0.0;          // stepped so far within the frame
  LONG framesPerSecond = 30;
  double stepFraction = 0.033;     // step / frame duration
  double remainingFraction = 1.0;  // part of the frame not yet stepped
  LONG substepNumber = 1;          // 1-based
  LONG substepCount = 1;           // fixed modes: the count; adaptive: the running count
  LONG minimumSubsteps = 0;
  UCHAR lastSubstep = 1;  // set while the frame's last substep runs
};

// The type of the scene root object; nodes of this system are all instances of it.
constexpr LONG kSceneRootType = 1300000;
// Host bases of outside plug-ins' nodes, made into plug-in constraints, operators and forces.
constexpr LONG kPluginConstraintId = 1300139;
constexpr LONG kPluginOperatorId = 1300140;
constexpr LONG kPluginForceId = 1300141;

// Root object parameters the scene reads every frame.
enum : LONG {
  kRootDomainSize = 1000,  // edge length = 1000 / 1001 * cell size
  kRootScale = 1001,
  kRootCellSize = 1002,
  kRootTimeStepMode = 1003,  // 0 adaptive, 1 fixed substep count, 2 fixed step length
  kRootStepLength = 1004,
  kRootSubsteps = 1005,  // substep count - 1 (the largest count in mode 0)
  kRootUseDocumentRange = 1006,
  kRootStartFrame = 1007,
  kRootEndFrame = 1008,
  kRootThreadLimit = 1009,  // below 1: every CPU
  kRootMinSubsteps = 1010,  // smallest substep count - 1
  kRootCflNumber = 1011,
  kRootGravity = 1012,
  kRootTimeScale = 1013,  // 0 or below: nothing is simulated
  kRootSeed = 1014,
  kRootRenderCellSize = 1015,
  kRootRigidIterations = 1300,
  kRootRigidSubsteps = 1301,
  kRootRigidBroadphase = 1302,
};

// Scene state bits.
constexpr ULONG kSceneDomainChanged = 2;  // the domain was rebuilt this frame
constexpr ULONG kSceneTimeChanged = 4;    // the frame advanced
constexpr ULONG kSceneBoundsEmpty = 8;    // no object gave the scene box this substep

// The stages of a frame; an object's stage mask has bit s for stage s.
enum : LONG {
  kStageLoadCache = 0,
  kStageStartSimulation = 1,
  kStageInitSubstep = 2,
  kStageVolumes = 3,
  kStageBounds = 4,
  kStageEmitters = 5,
  kStageAdvection = 6,
  kStageOperators = 7,
  kStageFluidDynamics = 8,
  kStageForcesEmission = 9,
  kStagePressure = 10,
  kStageFlip = 11,
  kStageFluidDynamicsPost = 12,
  kStageChannels = 13,
  kStageChannelsAdvection = 14,
  kStageChannelsOperators = 15,
  kStageFinish = 16,
  kStageSaveCache = 17,
  kStageFinishSubstep = 18,
  kStageStartVisual = 19,
  kStageReconstruction = 20,
  kStageMeshing = 21,
  kStageVisualPost = 22,
  kStageFinishVisual = 23,
  kStageUpdate = 24,
  kStageProcess = 25,
  kStageCount = 26,
};
// The name the status bar shows ("PipelineStage: " + name); empty outside 0 to 25.
const char* StageName(LONG stage);

// How a group of a stage runs.
enum : LONG {
  kModeSerial = 0,           // prepared, executed and finished one by one on the scene thread
  kModePool = 1,             // all prepared, executed by every pool worker, all finished
  kModeIterativeSerial = 2,  // per object and iteration, on the scene thread
  kModeIterativePool = 3,    // per object and iteration, on the pool
};

// Solvers whose fastest velocity limits the adaptive time step.
class iSquaredSpeedBound {
 public:
  virtual double GetSquaredSpeedBound() const = 0;

 protected:
  ~iSquaredSpeedBound() = default;
};

// A stage's objects cut into runs of one execution mode. Groups keep their storage between
// stages, so scheduling a stage allocates nothing once the pass has warmed up.
class Schedule {
 public:
  struct Group {
    LONG mode = kModeSerial;
    std::vector<iObject*> objects;
  };

  void Clear() { size_ = 0; }
  bool IsEmpty() const { return size_ == 0; }
  std::size_t GetSize() const { return size_; }
  Group& operator[](std::size_t i) { return groups_[i]; }
  const Group& operator[](std::size_t i) const { return groups_[i]; }
  Group& Back() { return groups_[size_ - 1]; }
  // A new empty group at the end.
  Group& Open(LONG mode);

 private:
  std::vector<Group> groups_;
  std::size_t size_ = 0;
};

class EvaluationPool;

// One substep an advancing frame ran: its step and the CFL measure of the fastest solver at that
// step (step x speed / half a cell).
struct SubstepRecord {
  double dt = 0.0;
  double cflMeasure = 0.0;
};

class Scene {
 public:
  // The largest substep count a setting can ask for: beyond it counters would leave 32 bits.
  static constexpr LONG kMaxSubsteps = 1 << 30;

  explicit Scene(BaseObject* root = nullptr);
  Scene(const Scene& other);
  Scene& operator=(const Scene&) = delete;

  // The step the CFL condition allows at this squared speed, at most the frame duration.
  virtual double ComputeTimeStep(double squaredSpeed);
  // The squared speed of the fastest solver; 0 without solvers.
  virtual double GetSquaredSpeedBound() const { return 0.0; }
  // Frame, duration, substep limits and the step of the fixed modes; `sampleIndex` of `samples`
  // is the motion-blur sample of a render (0 of 0 otherwise).
  virtual void SetTimeParameters(LONG frame, double time, double frameDuration, LONG mode, double cflNumber,
                                 double stepLength, LONG substeps, LONG minSubsteps, LONG fps, LONG sampleIndex,
                                 LONG samples);
  // Creates engine objects for new host nodes of the root's subtree and drops stale ones.
  virtual bool SyncWithHost(BaseDocument* doc) = 0;
  // Drops every object whose host node is gone or no longer below the root.
  virtual bool PurgeObjects(BaseDocument* doc) = 0;
  // The scene-wide work of the current stage (parameters, links, dirty state, releases).
  virtual void BroadcastStage() = 0;
  // Stage 0 "Load Cache".
  virtual bool StartSimulation() = 0;
  // Stages 2 to 16 of one substep; false when a break was requested.
  virtual bool RunSimulationPass(bool reevaluation) = 0;
  // Stages 19 to 22.
  virtual bool RunVisualPass() = 0;
  // Stage 17 "Save Cache".
  virtual bool SaveCache() = 0;
  // With `all` every object and the simulated time; else the dirty objects that reset on change.
  virtual void ResetObjects(bool all) = 0;
  virtual ~Scene();
  // Brings the simulation to the document's current frame: reset, re-evaluate or advance. False
  // when a break ended the frame early.
  virtual bool ExecuteFrame(BaseThread* thread, bool rendering);
  // Inserts `object` under its host object into the category's container; false for a null
  // object or host, for category 200 and for a host already there.
  virtual bool AddObject(LONG category, iBase* object) = 0;
  // In stages 1 and 24: whether any enabled object is dirty.
  virtual bool HasChanges() = 0;
  // Whether the executing thread, or the running control thread, asks for a break.
  virtual bool ShouldStop(C4DThread* control) = 0;
  // Rebuilds the domain from settings 1000, 1001 and the cell size; true when it changed.
  virtual bool UpdateDomain(double domainSize, double scale, double cellSize);

  BaseObject* GetRootObject() const { return handle_.GetObject(); }
  // The root object's document.
  BaseDocument* GetDocument() const;
  // The root object still lives in `doc` as a `type`; false without a document.
  bool IsRootObject(LONG type, BaseDocument* doc);
  // The root object's enabled switch.
  bool IsEnabled() { return handle_.IsEnabled(); }
  C4D_InterfaceHandler& GetHandle() { return handle_; }
  FrameTimeRecord& GetFrameTime() { return frameTime_; }
  const FrameTimeRecord& GetFrameTime() const { return frameTime_; }
  LONG GetStage() const { return stage_; }
  // Stores the stage and shows its name in the status bar.
  void SetStage(LONG stage);

  // The placement UpdateDomain would build; an edge or cell size that is not finite counts as 0.
  static void UpdateDomainGrid(GridSpace& out, double domainSize, double scale, double cellSize);
  void ClearChangeBits() { sceneState_ &= ~(kSceneDomainChanged | kSceneTimeChanged); }
  ULONG GetSceneState() const { return sceneState_; }
  bool HasSceneState(ULONG bits) const { return (sceneState_ & bits) == bits; }
  // Evaluation workers of a pass, 1 to 64; objects split their work by it.
  LONG GetThreadCount() const { return threadCount_; }
  LONG GetRandomSeed() const { return randomSeed_; }
  double GetCflMeasure() const { return cflMeasure_; }
  // The scene's own clock, a frame's time and the frames it counts from: what a played frame must
  // leave as simulating it did.
  void DigestClock(StateDigest& digest) const;
  // The substeps of the last frame that advanced (empty after a frame that ran none).
  const std::vector<SubstepRecord>& GetSubstepLog() const { return substepLog_; }
  // What objects could not do in the current frame, one console line each (a setting out of
  // range, a grid over the memory budget, an allocation that failed); cleared when a frame starts.
  // Any thread may note. A memory failure is one that memory refused (the system's or the budget's):
  // the frame may run another time as it is, where a scene's own failure needs the scene changed.
  void NoteFailure(const std::string& line);
  void NoteMemoryFailure(const std::string& line);
  std::vector<std::string> GetFailures() const;
  struct Failure {
    std::string line;
    bool memory = false;
  };
  std::vector<Failure> GetFailuresWithKinds() const;
  // Whether a memory failure was noted this frame: an owner that would say its refusal finds the
  // frame's one memory line said.
  bool MemoryFailed() const;
  LONG GetTimeStepMode() const { return timeStepMode_; }
  double GetCflNumber() const { return cflNumber_; }
  bool IsRendering() const { return rendering_; }
  FrameController& GetFrameController() { return frameController_; }
  const GridSpace& GetDomain() const { return domain_; }
  double GetHalfCellSize() const { return halfCellSize_; }
  double GetQuarterCellSize() const { return quarterCellSize_; }
  // Null until a body needs one (`RequirePhysicsWorld`), and when no world maker is installed.
  iPhysicsWorld* GetPhysicsWorld() const { return world_.get(); }
  // The scene's world, made through the installed maker at the first call with the root object's
  // settings (1300, 1302); a scene with nothing to simulate never pays for one.
  iPhysicsWorld* RequirePhysicsWorld();
  void SetPhysicsWorld(std::unique_ptr<iPhysicsWorld> world) { world_ = std::move(world); }

  // The kernels (type 57) of category 11: all enabled ones without a list, else those the list
  // links, in list order.
  static void CollectLinkedObjects(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out);

 protected:
  // Settings 1003 to 1014 (and the cell size) as read at the start of a frame.
  struct FrameSettings {
    double domainSize = 0.0;
    double scale = 0.0;
    double cellSize = 0.0;
    LONG mode = 0;
    double stepLength = 0.0;
    LONG substeps = 0;
    bool useDocumentRange = false;
    LONG startFrame = 0;
    LONG endFrame = 0;
    LONG threadLimit = 0;
    LONG minSubsteps = 0;
    double cflNumber = 0.0;
    double timeScale = 1.0;
    double seed = 1.0;
  };
  FrameSettings ReadSettings(bool rendering);
  // The substeps of one advancing frame (`pastStart`: after the start frame); false when a pass
  // was broken off.
  bool RunSubsteps(bool pastStart);
  // The time advancing frame `frame` starts from: every frame since `start` counted whole, so that
  // a frame after a played one finds the time the frames before would have left, whatever
  // substeps they ran.
  void StartClock(LONG frame, LONG start, double frameDuration);

  C4D_InterfaceHandler handle_;
  std::unique_ptr<iPhysicsWorld> world_;
  UCHAR flags_ = 1;
  bool rendering_ = false;
  ULONG sceneState_ = 1;
  LONG threadCount_ = 1;
  LONG randomSeed_ = 902891;
  double cflMeasure_ = 0.0;
  LONG timeStepMode_ = 0;
  double cflNumber_ = 1.0;
  LONG stage_ = 0;
  FrameController frameController_;
  bool toldEndlessSubstep_ = false;  // a substep that does not end was reported
  std::vector<SubstepRecord> substepLog_;
  std::unique_ptr<std::mutex> failureLock_ = std::make_unique<std::mutex>();
  std::vector<Failure> failures_;
  FrameTimeRecord frameTime_;
  double clock_ = 0.0;   // the time at the start of the frame after `clockFrame_`
  LONG clockFrame_ = 0;  // the last frame counted into `clock_`
  GridSpace domain_;
  double halfCellSize_ = 0.0;
  double quarterCellSize_ = 0.0;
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

  // Stores the executing thread and the gravity (1012), then runs the frame.
  bool ExecuteFrame(BaseThread* thread, bool rendering) override;
  // Raises the squared speed to the largest bound of the grid solvers first.
  double ComputeTimeStep(double squaredSpeed) override;
  // The largest bound of the grid solvers.
  double GetSquaredSpeedBound() const override;
  // Also stores the mode and the step of the fixed modes, and hands the rigid-body settings
  // (1300, 1302) to the world and 1301 to the rigid-body substep count.
  void SetTimeParameters(LONG frame, double time, double frameDuration, LONG mode, double cflNumber, double stepLength,
                         LONG substeps, LONG minSubsteps, LONG fps, LONG sampleIndex, LONG samples) override;
  // Also builds the iso-density object on the first call and runs it when its parameters or the
  // domain changed.
  bool UpdateDomain(double domainSize, double scale, double cellSize) override;
  void BroadcastStage() override;
  bool StartSimulation() override;
  bool RunSimulationPass(bool reevaluation) override;
  // Whether this frame's last substep updated the value ranges of the channels it touched (it does
  // only with a data-ready solver): a played frame clamps its channels as that update would.
  bool UpdatedValueRanges() const { return updatedValueRanges_; }
  // For tests that drive the stages by hand.
  void SetUpdatedValueRanges(bool on) { updatedValueRanges_ = on; }
  bool RunVisualPass() override;
  bool SaveCache() override;
  void ResetObjects(bool all) override;
  bool ShouldStop(C4DThread* control) override;

  // Runs the current stage's objects group by group; false when a break was requested.
  // `list` and `schedule` are the pass's, reused from stage to stage; `control` is the pass's pool.
  bool RunStage(std::vector<iBase*>& list, Schedule& schedule, EvaluationThreadData& serial, EvaluationPool* control,
                bool reevaluation);
  // Cuts the ordered objects into groups of one mode (dirty ones; on a re-evaluation only those
  // that run on unchanged frames); a run-alone object opens a group. False for an empty list.
  static bool BuildSchedule(Schedule& schedule, const std::vector<iBase*>& ordered, bool reevaluation);
  static void RunSerialGroup(const std::vector<iObject*>& group, EvaluationThreadData& serial);
  // Every worker executes every object of `jobs`; nothing when the pool did not start.
  static void RunPoolGroup(const std::vector<iObject*>& jobs, EvaluationPool* control);
  static bool RunIterativePoolGroup(const std::vector<iObject*>& group, EvaluationPool* control, bool withPrepare);
  // 2 when no object is enabled, else the data-ready bit (0 or 1) of the last enabled one.
  static int ExtendSceneBounds(EngineObjectMap& map, Vec3D<double>& min, Vec3D<double>& max);
  static void FitObjectsToBounds(EngineObjectMap& map, const Vec3D<double>& min, const Vec3D<double>& max);
  static void UpdateValueRanges(EngineObjectMap& map);
  static void SyncContainer(EngineObjectMap& map);
  static void ReleaseContainer(EngineObjectMap& map);

  const Vec3D<double>& GetGravity() const { return gravity_; }
  LONG GetRigidSubsteps() const { return rigidSubsteps_; }
  BaseThread* GetExecutingThread() const { return executingThread_; }

  // The factory: builds the class of `pluginId` for `host` and files it by its category. False
  // for a null host, a host that already has an enabled engine object, an unknown id, a failed
  // allocation, or when the insertion fails (the new object is then deleted).
  bool CreateObject(BaseObject* host, LONG pluginId);
  // Deletes every engine object and empties the containers.
  bool FreeObjects();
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
  // Reading, link resolution and derived values over categories 1 to 7, 10 and 11.
  void ReadAllParameters();
  // Stage 4: the scene box from the objects that follow it; false when it is not valid.
  bool CalculateBounds();
  // Stage 16: particle factories and value ranges; false when a break was requested.
  bool FinishSubstep(bool boundsValid, std::vector<iBase*>& list, Schedule& schedule, EvaluationThreadData& serial,
                     EvaluationPool* control);
  EvaluationThreadData SerialRecord() const;

  Vec3D<double> gravity_{0.0, -9.81, 0.0};
  LONG rigidSubsteps_ = 10;
  BaseThread* executingThread_ = nullptr;
  // Inside ExecuteFrame, which has taken earlier refusals: a refusal now cuts the frame.
  bool inFrame_ = false;
  bool updatedValueRanges_ = false;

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
