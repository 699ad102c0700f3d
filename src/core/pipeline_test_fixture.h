// Test support for the frame driver and the stage pipeline: a document with a test root object
// (a plain node carrying the root's parameters), a scene over it, and recording probes whose
// category, stages, priority and behaviour come from their host node:
//
//   pipeline_fixture::Fixture f;
//   f.AddProbe("a", {.stageMask = 1u << 5, .behaviour = kPool | kAlwaysDirty});
//   f.Frame(0);
//   EXPECT_EQ(f.rec.Ops("a"), ...);
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/engine_factory.h"
#include "core/grid.h"
#include "core/scene.h"
#include "core/scene_test_fixture.h"
#include "hostkit/hostkit.h"

namespace pipeline_fixture {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

constexpr LONG kStageProbeNode = 1399100;

// Probe parameters besides those of scene_fixture::ProbeConfig.
constexpr LONG kParamBehaviour = 9010;
constexpr LONG kParamIterations = 9011;
constexpr LONG kParamBoundsMin = 9012;
constexpr LONG kParamBoundsMax = 9013;
constexpr LONG kParamSpeedBound = 9015;

// Behaviour bits.
enum : LONG {
  kPool = 0,
  kSerial = 1,
  kIterative = 2,
  kPrepareEach = 4,
  kCached = 8,        // runs on re-evaluated frames
  kAlwaysDirty = 16,  // dirty every frame, as simulation objects are
  kResetOnChange = 32,
  kNotReady = 64,      // Prepare clears data ready
  kExtends = 128,      // ExtendBounds adds the box 9012 .. 9013
  kNoFollow = 256,     // does not follow the scene bounds
  kPressEscape = 512,  // Execute holds Escape
  kEndThread = 1024,   // Execute asks the recorder's thread to end
  kSpeedBound = 2048,  // a solver whose squared-speed bound is 9015
  kGridInPrepare = 4096,  // Prepare makes a grid of 40 x 40 x 40 doubles (500 KB) and keeps it
};

struct ProbeSetup {
  LONG category = kCategoryOperator;
  LONG type = 0;
  ULONG stageMask = 0;
  LONG priority = 0;
  LONG behaviour = kAlwaysDirty;
  LONG iterations = 1;
};

// What the probes did, in order. Execute is logged once per run (by thread index 0); the indices
// of every worker go to `threads`.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;                               // "name:Op"
  std::map<std::string, std::multiset<LONG>> threads;            // Execute thread indices per name
  std::map<std::string, std::vector<FrameTimeRecord>> substeps;  // the record at each Execute
  std::map<std::string, std::vector<LONG>> stages;               // scene stage at each Execute
  BaseThread* breakThread = nullptr;                             // for kEndThread

  void Log(const std::string& name, const char* op) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(name + ":" + op);
  }
  // The ops of one probe, in order.
  std::vector<std::string> Ops(const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& e : events)
      if (e.compare(0, name.size() + 1, name + ":") == 0) out.push_back(e.substr(name.size() + 1));
    return out;
  }
  LONG Count(const std::string& event) { return LONG(std::count(events.begin(), events.end(), event)); }
  void Clear() {
    events.clear();
    threads.clear();
    substeps.clear();
    stages.clear();
  }
};

inline Recorder*& CurrentRecorder() {
  static Recorder* recorder = nullptr;
  return recorder;
}

class StageProbe : public iObject, public iSquaredSpeedBound {
 public:
  StageProbe(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
    category_ = handle_.GetLong(scene_fixture::kParamCategory, kCategoryOperator);
    type_ = handle_.GetLong(scene_fixture::kParamType, 0);
    behaviour_ = handle_.GetLong(kParamBehaviour, kAlwaysDirty);
    SetClassDefaults(ULONG(handle_.GetLong(scene_fixture::kParamStageMask, 0)),
                     handle_.GetLong(scene_fixture::kParamPriority, 0));
    SetIterationCount(handle_.GetLong(kParamIterations, 1));
    if (behaviour_ & kNoFollow) SetState(kStateFollowsSceneBounds, false);
    speedBound_ = handle_.GetDouble(kParamSpeedBound, 0.0);
  }
  int GetTypeId() const override { return type_; }
  int GetCategory() const override { return category_; }
  iBase* Clone() const override { return CloneAs(*this); }

  bool IsSerial() const override { return behaviour_ & kSerial; }
  bool IsIterative() const override { return behaviour_ & kIterative; }
  bool PrepareEachIteration() const override { return behaviour_ & kPrepareEach; }
  bool RunsOnCachedFrame() const override { return behaviour_ & kCached; }
  bool ResetOnChange() const override { return behaviour_ & kResetOnChange; }
  bool IsDirty() const override { return (behaviour_ & kAlwaysDirty) || iBase::IsDirty(); }
  double GetSquaredSpeedBound() const override { return speedBound_; }

  void Reset() override { Log("Reset"); }
  void FreeData(bool all) override {
    iBase::FreeData(all);
    Log("FreeData");
  }
  void ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) override {
    Log("ExtendBounds");
    if (!(behaviour_ & kExtends)) return;
    Vec3D<double> lo = handle_.GetVector(kParamBoundsMin, {}), hi = handle_.GetVector(kParamBoundsMax, {});
    for (int a = 0; a < 3; ++a) {
      min[a] = std::min(min[a], lo[a]);
      max[a] = std::max(max[a], hi[a]);
    }
  }
  void UpdateValueRange() override { Log("UpdateValueRange"); }
  bool FitToBounds(const Vec3D<double>& min, const Vec3D<double>& max) override {
    Log("FitToBounds");
    return true;
  }
  bool ReadParameters(int flags) override {
    Log("ReadParameters");
    return iObject::ReadParameters(flags);
  }
  bool ResolveLinks(int flags) override {
    Log("ResolveLinks");
    return iObject::ResolveLinks(flags);
  }
  bool UpdateDerived(int flags) override {
    Log("UpdateDerived");
    return true;
  }
  void ReleaseLinks() override {
    Log("ReleaseLinks");
    iObject::ReleaseLinks();
  }
  void SyncDirtyState() override {
    Log("SyncDirtyState");
    iObject::SyncDirtyState();
  }

  ~StageProbe() override { gDelete(grid_); }
  void Prepare(int flags) override {
    Log("Prepare");
    if (behaviour_ & kNotReady) SetState(kStateDataReady, false);
    if ((behaviour_ & kGridInPrepare) && !grid_)
      grid_ = EGrid<double, double>::Create(VecInt3D{40, 40, 40}, Vec3D<double>{4, 4, 4}, 0.1f, 60, Vec3D<double>());
  }
  void PrepareExecute(int flags) override { Log("PrepareExecute"); }
  void Execute(EvaluationThreadData& data) override {
    Recorder* rec = CurrentRecorder();
    if (!rec) return;
    {
      std::lock_guard<std::mutex> lock(rec->mutex);
      rec->threads[name_.Std()].insert(data.threadIndex);
      if (data.threadIndex == 0) {
        rec->events.push_back(name_.Std() + ":Execute");
        rec->substeps[name_.Std()].push_back(*GetFrameTime());
        rec->stages[name_.Std()].push_back(GetScene()->GetStage());
      }
    }
    if (behaviour_ & kPressEscape) hostimpl::SetInputHeld(INPUT_DEVICE_KEYBOARD, INPUT_KEY_ESCAPE, TRUE);
    if ((behaviour_ & kEndThread) && rec->breakThread) rec->breakThread->End(FALSE);
  }
  void Finish() override { Log("Finish"); }

 private:
  void Log(const char* op) {
    if (Recorder* rec = CurrentRecorder()) rec->Log(name_.Std(), op);
  }

  LONG category_ = 0;
  LONG type_ = 0;
  LONG behaviour_ = 0;
  double speedBound_ = 0.0;
  EGrid<double, double>* grid_ = nullptr;
};

inline constexpr EngineClassRow kStageProbeRows[] = {{kStageProbeNode, MakeEngineObject<StageProbe>}};

// A root with a document range of frames 0 to 100, domain 100 / 1 * 0.25, the adaptive mode and
// one substep at most unless a test sets more; documents run at 32 frames per second so that
// fractions of a frame are exact in binary.
struct Fixture {
  Fixture() : factory(kStageProbeRows) {
    scene_fixture::RegisterNodeType(kSceneRootType);
    scene_fixture::RegisterNodeType(kStageProbeNode);
    doc.doc()->SetFps(32);
    root = doc.Add(kSceneRootType, "root");
    SetRoot(kRootDomainSize, 100.0);
    SetRoot(kRootScale, 1.0);
    SetRoot(kRootCellSize, 0.25);
    SetRoot(kRootRenderCellSize, 0.25);
    SetRoot(kRootEndFrame, LONG(100));
    SetRoot(kRootCflNumber, 1.0);
    SetRoot(kRootTimeScale, 1.0);
    SetRoot(kRootGravity, Vector(0.0, -9.81, 0.0));
    CurrentRecorder() = &rec;
    hostimpl::ClearLogs();
    NewScene();
  }
  ~Fixture() {
    scene.reset();
    CurrentRecorder() = nullptr;
    hostimpl::SetCPUCount(0);
    hostimpl::ReleaseAllInput();
  }

  void NewScene() {
    scene = std::make_unique<TolumScene>(root);
    scene->SetFactory(&factory);
  }
  void SetRoot(LONG id, const GeData& value) { hostkit::SetParam(root, id, value); }

  BaseObject* AddProbe(const char* name, const ProbeSetup& setup, BaseObject* parent = nullptr) {
    BaseObject* op = doc.Add(kStageProbeNode, name, parent ? parent : root);
    scene_fixture::WriteConfig(
        op,
        {.category = setup.category, .type = setup.type, .stageMask = LONG(setup.stageMask), .priority = setup.priority});
    hostkit::SetParam(op, kParamBehaviour, GeData(setup.behaviour));
    hostkit::SetParam(op, kParamIterations, GeData(setup.iterations));
    return op;
  }

  // Executes the scene at `frame` of the document.
  bool Frame(LONG frame, BaseThread* thread = nullptr, bool rendering = false) {
    doc.doc()->SetTime(BaseTime(frame, doc.doc()->GetFps()));
    return scene->ExecuteFrame(thread, rendering);
  }
  double FrameDuration() const { return 1.0 / double(doc.doc()->GetFps()); }
  iBase* Obj(const BaseList2D* host) const {
    for (LONG c : kSceneCategories)
      if (iBase* obj = scene->GetContainer(c).Find(host)) return obj;
    return nullptr;
  }
  // Status lines since the last call.
  std::vector<std::string> TakeStatus() {
    std::vector<std::string> lines = hostimpl::StatusLines();
    hostimpl::ClearLogs();
    return lines;
  }

  hostkit::DocFixture doc;
  EngineFactory factory;
  Recorder rec;
  BaseObject* root = nullptr;
  std::unique_ptr<TolumScene> scene;
};

}  // namespace pipeline_fixture
