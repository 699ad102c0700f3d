// The stage pipeline: broadcasts, the simulation and visual passes, schedules and group runners.
#include <algorithm>
#include <memory>

#include "core/evaluation_pool.h"
#include "core/frame_failures.h"
#include "core/scene.h"
#include "particles/particle_group.h"
#include "particles/particle_memory.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Categories the broadcasts walk: caches (8) have stages of their own, 9 holds nothing.
constexpr LONG kBroadcastCategories[] = {1, 2, 3, 4, 5, 6, 7, 10, 11};
// Categories whose objects make up and follow the scene box; the solvers (5) adjust it after.
constexpr LONG kBoundsCategories[] = {1, 2, 3, 4, 6, 7, 8};

constexpr double kHuge = 1.7976931348623157e308;

LONG ModeOf(bool iterative, bool serial) {
  if (iterative) return serial ? kModeIterativeSerial : kModeIterativePool;
  return serial ? kModeSerial : kModePool;
}

iObject* AsObject(iBase* obj) { return obj->IsObject() ? static_cast<iObject*>(obj) : nullptr; }

// Owns a pass's pool and ends its control thread when the pass is over.
struct PassPool {
  explicit PassPool(BaseThread* parent, LONG threads) : pool(new (std::nothrow) EvaluationPool()) {
    if (!pool) return;
    EvaluationThreadData record;
    record.parentThread = parent;
    pool->Start(record, threads);
  }
  ~PassPool() {
    if (pool && pool->IsRunning()) pool->End(TRUE);
  }
  std::unique_ptr<EvaluationPool> pool;
};

}  // namespace

Schedule::Group& Schedule::Open(LONG mode) {
  if (size_ == groups_.size()) groups_.emplace_back();
  Group& g = groups_[size_++];
  g.mode = mode;
  g.objects.clear();
  return g;
}

EvaluationThreadData TolumScene::SerialRecord() const {
  EvaluationThreadData record;
  record.parentThread = executingThread_;
  record.lastThread = TRUE;
  record.threadIndex = 0;
  return record;
}

// ---- Container walks

void TolumScene::SyncContainer(EngineObjectMap& map) {
  for (const auto& [host, obj] : map)
    if (!obj->HasState(kStateRefreshed)) obj->SyncDirtyState();
}

void TolumScene::ReleaseContainer(EngineObjectMap& map) {
  for (const auto& [host, obj] : map) obj->ReleaseLinks();
}

int TolumScene::ExtendSceneBounds(EngineObjectMap& map, Vec3D<double>& min, Vec3D<double>& max) {
  int result = 2;
  for (const auto& [host, obj] : map) {
    if (!obj->IsEnabledState()) continue;
    obj->ExtendBounds(min, max);
    result = obj->HasState(kStateDataReady) ? 1 : 0;
  }
  return result;
}

void TolumScene::FitObjectsToBounds(EngineObjectMap& map, const Vec3D<double>& min, const Vec3D<double>& max) {
  // After a grid the budget refused the frame is over: the others would only say it again.
  for (const auto& [host, obj] : map)
    if (obj->IsEnabledState() && !FrameMemoryRefused()) obj->FitToBounds(min, max);
}

void TolumScene::UpdateValueRanges(EngineObjectMap& map) {
  for (const auto& [host, obj] : map)
    if (obj->IsEnabledState() && obj->IsDirty()) obj->UpdateValueRange();
}

// ---- Broadcasts and cache stages

void TolumScene::ReadAllParameters() {
  auto each = [&](auto&& op) {
    for (LONG c : kBroadcastCategories)
      for (const auto& [host, obj] : GetContainer(c))
        if (obj->IsEnabledState()) op(obj);
  };
  each([](iBase* obj) { obj->ReadParameters(0); });
  each([](iBase* obj) { obj->ResolveLinks(0); });
  each([](iBase* obj) { obj->UpdateDerived(0); });
}

void TolumScene::BroadcastStage() {
  switch (stage_) {
    case kStageStartSimulation:
    case kStageUpdate: {
      ReadAllParameters();
      std::vector<iBase*> staged;
      for (LONG s = 0; s <= kStageVisualPost; ++s) CollectStageObjects(s, staged, true);
      staged.erase(std::unique(staged.begin(), staged.end()), staged.end());
      // Objects of several stages come more than once; the refreshed bit makes repeats harmless.
      for (iBase* obj : staged) obj->SyncDirtyState();
      // Objects in no stage.
      for (LONG c : kBroadcastCategories) SyncContainer(GetContainer(c));
      break;
    }
    case kStageInitSubstep: {
      std::vector<iBase*> meshes;
      CollectMeshesWithExtraData(nullptr, meshes, false);
      for (iBase* mesh : meshes)
        if (auto* pending = dynamic_cast<iRigidPendingRecords*>(mesh)) pending->ClearRigidPendingRecords();
      break;
    }
    case kStageFinishSubstep:
    case kStageFinishVisual:
      for (LONG c : kBroadcastCategories) ReleaseContainer(GetContainer(c));
      break;
    case kStageProcess:
      ReadAllParameters();
      break;
    default:
      break;
  }
}

bool TolumScene::StartSimulation() {
  SetStage(kStageLoadCache);
  EngineObjectMap& caches = GetContainer(kCategoryCache);
  for (const auto& [host, obj] : caches)
    if (obj->IsEnabledState()) obj->ReadParameters(0);
  for (const auto& [host, obj] : caches)
    if (obj->IsEnabledState()) obj->ResolveLinks(0);
  SyncContainer(caches);
  for (const auto& [host, obj] : caches)
    if (iObject* o = AsObject(obj); o && o->IsEnabledState()) o->Prepare(0);
  return true;
}

bool TolumScene::SaveCache() {
  SetStage(kStageSaveCache);
  EngineObjectMap& caches = GetContainer(kCategoryCache);
  EvaluationThreadData serial = SerialRecord();
  for (const auto& [host, obj] : caches)
    if (iObject* o = AsObject(obj); o && o->IsEnabledState()) o->Prepare(0);
  // A frame refused memory is given up: what it would write would only replace a recorded file
  // with less than the frame. An object that said its refusal (a play memory cut short) counts.
  const bool write = !FrameMemoryRefused() && !MemoryFailed();
  for (const auto& [host, obj] : caches)
    if (iObject* o = AsObject(obj); write && o && o->IsEnabledState()) o->Execute(serial);
  for (const auto& [host, obj] : caches)
    if (iObject* o = AsObject(obj)) o->Finish();
  ReleaseContainer(caches);
  return true;
}

// ---- Passes

bool TolumScene::RunSimulationPass(bool reevaluation) {
  PassPool pass(executingThread_, threadCount_);
  EvaluationPool* control = pass.pool.get();
  EvaluationThreadData serial = SerialRecord();
  std::vector<iBase*> list;
  Schedule schedule;
  bool boundsValid = true;
  // Rigid bodies and the substep broadcast only move on while time advances.
  const bool stepping = !reevaluation && frameTime_.simulatedTime > 0.0;
  bool ok = true;
  for (LONG s = kStageInitSubstep; s <= kStageFinish && ok; ++s) {
    SetStage(s);
    switch (s) {
      case kStageInitSubstep:
        if (stepping) BroadcastStage();
        break;
      case kStageVolumes:
        if (stepping && world_) {
          world_->BeforeStep();
          world_->StepSimulation(frameTime_.step, rigidSubsteps_, gravity_);
          world_->AfterStep();
        }
        ok = RunStage(list, schedule, serial, control, reevaluation);
        break;
      case kStageBounds:
        if (!reevaluation) boundsValid = CalculateBounds();
        break;
      case kStageFinish:
        if (!reevaluation) ok = FinishSubstep(boundsValid, list, schedule, serial, control);
        break;
      default:
        ok = RunStage(list, schedule, serial, control, reevaluation);
        break;
    }
  }
  return ok;
}

bool TolumScene::RunVisualPass() {
  PassPool pass(executingThread_, threadCount_);
  EvaluationThreadData serial = SerialRecord();
  std::vector<iBase*> list;
  Schedule schedule;
  for (LONG s = kStageStartVisual; s <= kStageVisualPost; ++s) {
    SetStage(s);
    if (!RunStage(list, schedule, serial, pass.pool.get(), false)) return false;
  }
  // Foam writes particles after the last substep took the groups' bounds: the next frame starts
  // from the bounds of the frame's end, which a played frame leaves as well.
  for (const auto& [host, obj] : GetContainer(kCategoryParticle))
    if (obj->GetTypeId() == kTypeParticleGroup) obj->UpdateValueRange();
  return true;
}

bool TolumScene::CalculateBounds() {
  Vec3D<double> min(kHuge, kHuge, kHuge), max(-kHuge, -kHuge, -kHuge);
  for (LONG c : kBoundsCategories)
    for (const auto& [host, obj] : GetContainer(c))
      if (obj->HasState(kStateEnabled | kStateFollowsSceneBounds)) obj->ExtendBounds(min, max);

  const bool untouched =
      (min.x == kHuge && min.y == kHuge && min.z == kHuge) || (max.x == -kHuge && max.y == -kHuge && max.z == -kHuge);
  // NaN counts as an inverted box.
  const bool inverted = !(min.x <= max.x && min.y <= max.y && min.z <= max.z);
  if (untouched || inverted) {
    sceneState_ |= kSceneBoundsEmpty;
    for (LONG c : {kCategoryChannel, kCategorySolver})
      for (const auto& [host, obj] : GetContainer(c))
        if (obj->HasState(kStateFollowsSceneBounds)) obj->FreeData(true);
    return false;
  }
  sceneState_ &= ~kSceneBoundsEmpty;
  EngineObjectMap& solvers = GetContainer(kCategorySolver);
  const int solverState = ExtendSceneBounds(solvers, min, max);
  FitObjectsToBounds(solvers, min, max);
  if (solverState == 1 || solverState == 2)
    for (LONG c : kBoundsCategories) FitObjectsToBounds(GetContainer(c), min, max);
  // Value ranges need a data-ready solver.
  return solverState == 1;
}

bool TolumScene::FinishSubstep(bool boundsValid, std::vector<iBase*>& list, Schedule& schedule,
                               EvaluationThreadData& serial, EvaluationPool* control) {
  for (const auto& [host, obj] : GetContainer(kCategoryParticle)) {
    if (obj->GetTypeId() != kTypeParticleGroup) continue;
    if (auto* group = dynamic_cast<ParticleGroup*>(obj)) group->UpdateFactoryFlags();
    if (ShouldStop(control)) break;
    obj->UpdateValueRange();
    if (ShouldStop(control)) break;
  }
  updatedValueRanges_ = boundsValid;
  if (!boundsValid) return true;
  for (const auto& [host, obj] : GetContainer(kCategoryChannel))
    if (obj->IsEnabledState() && obj->IsDirty()) obj->UpdateValueRange();
  bool stop = ShouldStop(control);
  UpdateValueRanges(GetContainer(kCategorySolver));
  stop = ShouldStop(control) || stop;
  // The stage's objects run only to end the pass through the stage's own break test.
  return stop ? RunStage(list, schedule, serial, control, false) : true;
}

// ---- Stages and groups

bool TolumScene::ShouldStop(C4DThread* control) {
  if (executingThread_ && executingThread_->TestBreak()) return true;
  if (!control || !control->IsRunning()) return false;
  return control->TestBreak();
}

bool TolumScene::BuildSchedule(Schedule& schedule, const std::vector<iBase*>& ordered, bool reevaluation) {
  if (ordered.empty()) return false;
  schedule.Clear();
  auto firstIt = std::find_if(ordered.begin(), ordered.end(), [](iBase* obj) { return obj != nullptr; });
  if (firstIt == ordered.end()) return true;
  // The first scheduled object always opens a group.
  bool prevIterative = !(*firstIt)->IsIterative();
  bool prevSerial = !(*firstIt)->IsSerial();
  for (iBase* obj : ordered) {
    if (!obj || !obj->IsDirty() || (reevaluation && !obj->RunsOnCachedFrame())) continue;
    // Settings objects have no stage work of their own.
    iObject* node = AsObject(obj);
    if (!node) continue;
    const bool iterative = node->IsIterative(), serial = node->IsSerial();
    if (iterative != prevIterative || serial != prevSerial || schedule.IsEmpty() || node->HasState(kStateRunAlone))
      schedule.Open(ModeOf(iterative, serial));
    schedule.Back().objects.push_back(node);
    prevIterative = iterative;
    prevSerial = serial;
  }
  return true;
}

bool TolumScene::RunStage(std::vector<iBase*>& list, Schedule& schedule, EvaluationThreadData& serial,
                          EvaluationPool* control, bool reevaluation) {
  list.clear();
  CollectStageObjects(stage_, list, false);
  if (!BuildSchedule(schedule, list, reevaluation)) return !ShouldStop(control);
  for (std::size_t g = 0; g < schedule.GetSize(); ++g) {
    const Schedule::Group& group = schedule[g];
    switch (group.mode) {
      case kModeSerial:
        RunSerialGroup(group.objects, serial);
        break;
      case kModePool:
        for (iObject* obj : group.objects)
          if (obj->IsEnabledState()) {
            obj->Prepare(0);
            obj->PrepareExecute(0);
          }
        if (!FrameMemoryRefused()) RunPoolGroup(group.objects, control);
        for (iObject* obj : group.objects) obj->Finish();
        break;
      case kModeIterativeSerial:
        for (iObject* obj : group.objects) {
          if (!obj->IsEnabledState() || !obj->NextIteration()) continue;
          do {
            obj->Prepare(0);
            obj->PrepareExecute(0);
            if (obj->HasState(kStateDataReady) && !FrameMemoryRefused()) obj->Execute(serial);
            obj->Finish();
          } while (obj->NextIteration());
        }
        break;
      case kModeIterativePool:
        RunIterativePoolGroup(group.objects, control, true);
        break;
      default:
        break;
    }
    if (control) control->SetJobs(nullptr);
    if (ShouldStop(control)) return false;
    // A frame the memory budget cut, or whose work a refused allocation broke off, is given up
    // whole: the stages after it would only add to the peak of a frame nobody keeps.
    if (FrameMemoryRefused()) return false;
  }
  return !ShouldStop(control);
}

void TolumScene::RunSerialGroup(const std::vector<iObject*>& group, EvaluationThreadData& serial) {
  for (iObject* obj : group)
    if (obj->IsEnabledState()) {
      obj->Prepare(0);
      obj->PrepareExecute(0);
      if (!FrameMemoryRefused()) obj->Execute(serial);
    }
  for (iObject* obj : group) obj->Finish();
}

void TolumScene::RunPoolGroup(const std::vector<iObject*>& jobs, EvaluationPool* control) {
  if (jobs.empty()) return;
  // No pool (its allocation was refused): the group's work cannot run, and the frame is no frame.
  if (!control || !control->IsReady()) {
    NoteBrokenOffWork();
    return;
  }
  control->SetJobs(&jobs);
  if (!control->StartAndWait()) NoteBrokenOffWork();
}

bool TolumScene::RunIterativePoolGroup(const std::vector<iObject*>& group, EvaluationPool* control, bool withPrepare) {
  std::vector<iObject*> one(1);
  for (iObject* obj : group) {
    if (!obj->IsEnabledState()) continue;
    if (control) control->SetJobs(nullptr);
    const bool eachIteration = obj->PrepareEachIteration();
    bool ready = true;
    if (!eachIteration) {
      if (withPrepare) obj->Prepare(0);
      obj->PrepareExecute(0);
      ready = obj->HasState(kStateDataReady);
    }
    if (ready) {
      one[0] = obj;
      while (obj->NextIteration()) {
        if (!eachIteration) {
          if (!FrameMemoryRefused()) RunPoolGroup(one, control);
          continue;
        }
        if (withPrepare) obj->Prepare(0);
        obj->PrepareExecute(0);
        if (!FrameMemoryRefused()) RunPoolGroup(one, control);
        obj->Finish();
      }
    }
    if (control) control->SetJobs(nullptr);
    if (!eachIteration) obj->Finish();
  }
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
