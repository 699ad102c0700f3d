// The frame driver: settings, frame bookkeeping, the domain, the reset decision and the substeps.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>
#include <string>

#include "core/frame_failures.h"
#include "core/grid_budget.h"
#include "core/scene.h"
#include "core/worker_threads.h"
#include "host/console.h"
#include "host/memory.h"
#include "particles/particle_iso_density.h"
#include "particles/particle_memory.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr const char* kStageNames[kStageCount] = {
    "Load Cache",
    "Start Simulation Stage",
    "Initialise Framework sub-stepping",
    "Volumes",
    "Calculate Bounds",
    "Emitters",
    "Advection",
    "Operators",
    "Fluid Dynamics",
    "Forces Emission",
    "Pressure",
    "FLIP",
    "Fluid Dynamics Post",
    "Channels",
    "Channels Advection",
    "Channels Operators",
    "Finish",
    "Save Cache",
    "Finish Framework sub-stepping",
    "Start Visual Stage",
    "Reconstruction",
    "Meshing",
    "Visual Stage Post",
    "Finish Visual Stage",
    "Update",
    "Process",
};

// Steps are single precision; a frame counts as covered when what is left is below what their
// rounding can leave over.
constexpr double kCoverTolerance = 1e-6;

// Truncation toward zero; out-of-range values clamp and NaN gives 0.
LONG TruncateToLong(double v) {
  if (!(v == v)) return 0;
  return LONG(std::clamp(std::trunc(v), double(INT32_MIN), double(INT32_MAX)));
}

// The line for settings whose domain no grid can measure, or nothing. A scale of 0 and settings
// that are no finite numbers leave no domain (UpdateDomainGrid) and are not refused.
std::string RefusedDomain(const BaseObject* root, double domainSize, double scale, double cellSize, bool rendering) {
  for (double v : {domainSize, scale, cellSize})
    if (!RealFits(v, -DBL_MAX, DBL_MAX)) return {};
  const LONG cellParameter = rendering ? kRootRenderCellSize : kRootCellSize;
  if (cellSize > double(FLT_MAX)) return ValueTooLargeLine(root, cellParameter, cellSize, "the domain's cells");
  if (scale == 0.0 || !(domainSize / scale * cellSize > kLargestCellExtent)) return {};
  // The divisor is named when it alone makes the cells too large.
  if (std::fabs(scale) < 1.0 && RealFits(domainSize * cellSize, -kLargestCellExtent, kLargestCellExtent))
    return ValueTooLargeLine(root, kRootScale, scale, "the domain's cells");
  return ValueTooLargeLine(root, kRootDomainSize, domainSize, "the domain's cells");
}

// A substep-count setting (count - 1) as the count: 1 to Scene::kMaxSubsteps.
LONG SubstepLimit(LONG setting) { return LONG(std::clamp(LLONG(setting) + 1, LLONG(1), LLONG(Scene::kMaxSubsteps))); }

}  // namespace

const char* StageName(LONG stage) { return stage >= 0 && stage < kStageCount ? kStageNames[stage] : ""; }

void Scene::SetStage(LONG stage) {
  stage_ = stage;
  StatusSetText(String("PipelineStage: ") + StageName(stage));
}

Scene::FrameSettings Scene::ReadSettings(bool rendering) {
  FrameSettings f;
  f.domainSize = handle_.GetDouble(kRootDomainSize, 0.0);
  f.scale = handle_.GetDouble(kRootScale, 0.0);
  f.cellSize = handle_.GetDouble(rendering ? kRootRenderCellSize : kRootCellSize, 0.0);
  f.mode = handle_.GetLong(kRootTimeStepMode, 0);
  f.stepLength = handle_.GetDouble(kRootStepLength, 0.0);
  f.substeps = handle_.GetLong(kRootSubsteps, 0);
  f.useDocumentRange = handle_.GetBool(kRootUseDocumentRange, false);
  f.startFrame = handle_.GetLong(kRootStartFrame, 0);
  f.endFrame = handle_.GetLong(kRootEndFrame, 0);
  f.threadLimit = handle_.GetLong(kRootThreadLimit, 0);
  f.minSubsteps = handle_.GetLong(kRootMinSubsteps, 0);
  f.cflNumber = handle_.GetDouble(kRootCflNumber, 0.0);
  f.timeScale = handle_.GetDouble(kRootTimeScale, 1.0);
  f.seed = handle_.GetDouble(kRootSeed, 1.0);
  return f;
}

bool Scene::ExecuteFrame(BaseThread* thread, bool rendering) {
  ClearChangeBits();
  substepLog_.clear();
  {
    std::lock_guard<std::mutex> lock(*failureLock_);
    failures_.clear();
  }
  const FrameSettings settings = ReadSettings(rendering);
  randomSeed_ = TruncateToLong(settings.seed);

  FrameController& fc = frameController_;
  fc.SetDocument(GetDocument());
  fc.Update(settings.startFrame, settings.endFrame, settings.useDocumentRange);
  fc.SetFrame(-1);
  if (fc.GetPreviousTime() != fc.GetTimeSeconds()) sceneState_ |= kSceneTimeChanged;

  const LONG cpus = GeGetCPUCount();
  threadCount_ =
      std::max(LONG(1), ClampWorkerCount(settings.threadLimit >= 1 ? std::min(cpus, settings.threadLimit) : cpus));
  rendering_ = rendering;

  SetStage(kStageStartSimulation);
  // Cells that large turn positions and grid sizes into infinities: the frame is not run.
  const std::string refused =
      RefusedDomain(GetRootObject(), settings.domainSize, settings.scale, settings.cellSize, rendering);
  if (!refused.empty()) {
    GePrint(String(refused.c_str()));
    NoteFailure(refused);
    return true;
  }
  const bool domainChanged = UpdateDomain(settings.domainSize, settings.scale, settings.cellSize);
  SyncWithHost(GetDocument());
  // An object the memory budget kept from being made leaves a scene that cannot run whole: the
  // frame ends here, and says why.
  if (FrameMemoryRefused()) return true;

  const LONG c = fc.GetCurrentFrame(), s = fc.GetStartFrame(), e = fc.GetEndFrame();
  bool reset = false, reevaluation = false;
  if (c < s) {
    ResetObjects(true);
    return true;
  }
  if (c == s) {
    if (domainChanged || fc.GetLastSimulatedFrame() > s) {
      ResetObjects(true);
      reset = true;
    }
  } else {
    if (c >= e) return true;
    if (domainChanged) {
      fc.Reset();
      ResetObjects(true);
      reset = true;
    } else if (fc.GetPreviousTime() == fc.GetTimeSeconds()) {
      reevaluation = true;
    }
  }

  LONG sample = 0, samples = 0;
  if (rendering) fc.GetMotionBlurSample(sample, samples);
  const double frameDuration = double(float(settings.timeScale)) * fc.GetInverseFps();
  if (!reevaluation && c > s) StartClock(c, s, frameDuration);
  SetTimeParameters(fc.GetRelativeFrame(), fc.GetTimeSeconds(), frameDuration, settings.mode, settings.cflNumber,
                    settings.stepLength, SubstepLimit(settings.substeps), SubstepLimit(settings.minSubsteps),
                    TruncateToLong(fc.GetFps()), sample, samples);
  StartSimulation();

  // Links released, caches saved and the time committed, however the frame ended.
  auto finish = [&](bool result) {
    SetStage(kStageFinishVisual);
    BroadcastStage();
    SaveCache();
    fc.Commit();
    return result;
  };

  if (!(settings.timeScale > 0.0)) return finish(true);

  if (reevaluation) {
    SetStage(kStageUpdate);
    BroadcastStage();
    if (!HasChanges()) {
      SetStage(kStageFinishVisual);
      BroadcastStage();
      return true;
    }
    if (ShouldStop(nullptr) || !RunSimulationPass(true)) return finish(false);
    RunVisualPass();
    return finish(true);
  }

  SetStage(kStageStartSimulation);
  BroadcastStage();
  if (!HasChanges() || ShouldStop(nullptr)) return finish(true);
  if (!reset && (c <= s || frameTime_.simulatedTime == 0.0)) ResetObjects(false);
  if (!RunSubsteps(c > s)) return finish(false);
  if (ShouldStop(nullptr)) return finish(false);
  StatusClear();
  RunVisualPass();
  return finish(true);
}

void Scene::StartClock(LONG frame, LONG start, double frameDuration) {
  if (clockFrame_ < start || clockFrame_ >= frame) {
    clock_ = 0.0;
    clockFrame_ = start;
  }
  for (; clockFrame_ < frame - 1; ++clockFrame_) clock_ += frameDuration;
  frameTime_.simulatedTime = clock_;
}

void Scene::DigestClock(StateDigest& digest) const {
  // The time within the frame is made anew by the next frame's start; a played frame's substeps
  // need not be the simulation's.
  digest.Add(clock_);
  digest.Add(clockFrame_);
  digest.Add(frameController_.GetLastSimulatedFrame());
}

bool Scene::RunSubsteps(bool pastStart) {
  FrameTimeRecord& ft = frameTime_;
  const double frame = ft.frameDuration;
  const LONG maxSubsteps = std::max(LONG(1), ft.substepCount);
  const LONG minSubsteps = std::max(LONG(1), ft.minimumSubsteps);
  const bool adaptive = timeStepMode_ == 0;
  const double largest = float(frame / double(minSubsteps));
  const double smallest = float(frame / double(std::max(maxSubsteps, minSubsteps)));
  const double fixedStep = float(ft.step);
  const double coverLimit = frame - std::abs(frame) * kCoverTolerance;

  ft.elapsed = 0.0;
  ft.remainingFraction = 1.0;
  if (adaptive) ft.substepCount = 0;
  ft.lastSubstep = 0;
  bool done = false;
  // 64-bit: a fixed count of up to kMaxSubsteps never wraps the index.
  for (LLONG i = 0; !done; ++i) {
    const bool first = ft.simulatedTime == 0.0;
    double dt = fixedStep;
    if (adaptive) {
      dt = first ? frame : ComputeTimeStep(1e-16);
      if (dt > largest)
        dt = largest;
      else if (dt < smallest)
        dt = smallest;
      else if (dt > frame)
        dt = frame;
      // A step that does not advance (NaN, or a limit that rounded to zero) ends the frame.
      if (!(dt > 0.0)) dt = frame - ft.elapsed;
      if (dt + ft.elapsed >= coverLimit) {
        dt = frame - ft.elapsed;
        done = true;
      } else if (1.5 * dt + ft.elapsed >= frame) {
        dt = (frame - ft.elapsed) * 0.5;  // the rest of the frame as two equal substeps
      }
      ft.step = dt;
      ft.stepFraction = dt != 0.0 && frame != 0.0 ? dt / frame : 0.0;
      ft.remainingFraction -= ft.stepFraction;
      if (ft.elapsed == 0.0 && done) {
        ft.substepNumber = 1;
        ft.substepCount = 1;
      } else {
        ft.substepCount += ft.elapsed == 0.0 ? 2 : 1;
        ft.substepNumber += 1;
      }
    } else {
      ft.substepNumber = LONG(i + 1);
      ft.remainingFraction = 1.0 - double(i + 1) * ft.stepFraction;
      done = i + 1 >= LLONG(maxSubsteps);
    }

    if (!std::isfinite(dt)) {
      // A time scale or step length too large for a double: the substep would never end.
      if (!toldEndlessSubstep_)
        GePrint("Tolum: frame " + LongToString(ft.frame) + " has a substep of no finite length (time scale " +
                RealToString(ft.frameDuration * ft.framesPerSecond) + "); such frames run nothing");
      toldEndlessSubstep_ = true;
      return true;
    }
    ft.elapsed += dt;
    const double speed = std::sqrt(GetSquaredSpeedBound());
    substepLog_.push_back({dt, halfCellSize_ != 0.0 ? dt * speed / halfCellSize_ : 0.0});
    StatusSetText(String("Substep: ") + LongToString(ft.substepNumber));
    if (first || ft.frame == 0) done = true;
    ft.lastSubstep = done;

    if (!RunSimulationPass(false)) return false;
    SetStage(kStageFinishSubstep);
    if (HasSceneState(kSceneTimeChanged) && pastStart) ft.simulatedTime += dt;
  }
  return true;
}

double Scene::ComputeTimeStep(double squaredSpeed) {
  const double cell = domain_.cellSize;
  const double frame = frameTime_.frameDuration;
  const double speed = std::sqrt(squaredSpeed);
  const double dt = std::min(frame, cell * cflNumber_ / speed);
  cflMeasure_ = halfCellSize_ != 0.0 ? dt * speed / halfCellSize_ : 0.0;
  return dt;
}

void Scene::SetTimeParameters(LONG frame, double time, double frameDuration, LONG mode, double cflNumber,
                              double stepLength, LONG substeps, LONG minSubsteps, LONG fps, LONG sampleIndex,
                              LONG samples) {
  FrameTimeRecord& ft = frameTime_;
  ft.frame = frame;
  ft.frameDuration = frameDuration;
  ft.framesPerSecond = fps;
  ft.substepNumber = 0;
  ft.substepCount = substeps;
  ft.minimumSubsteps = minSubsteps;
  cflNumber_ = cflNumber;
  ft.stepFraction = substeps != 0 ? 1.0 / double(substeps) : 0.0;
}

void Scene::NoteFailure(const std::string& line) {
  std::lock_guard<std::mutex> lock(*failureLock_);
  failures_.push_back({line, false});
}

void Scene::NoteMemoryFailure(const std::string& line) {
  std::lock_guard<std::mutex> lock(*failureLock_);
  failures_.push_back({line, true});
}

std::vector<std::string> Scene::GetFailures() const {
  std::lock_guard<std::mutex> lock(*failureLock_);
  std::vector<std::string> lines;
  lines.reserve(failures_.size());
  for (const Failure& f : failures_) lines.push_back(f.line);
  return lines;
}

std::vector<Scene::Failure> Scene::GetFailuresWithKinds() const {
  std::lock_guard<std::mutex> lock(*failureLock_);
  return failures_;
}

bool Scene::MemoryFailed() const {
  std::lock_guard<std::mutex> lock(*failureLock_);
  return std::any_of(failures_.begin(), failures_.end(), [](const Failure& f) { return f.memory; });
}

void Scene::UpdateDomainGrid(GridSpace& out, double domainSize, double scale, double cellSize) {
  // A scale of 0 (or a missing root object) leaves no domain rather than an infinite one.
  double edge = domainSize / scale * cellSize;
  if (!std::isfinite(edge)) edge = 0.0;
  float cell = float(cellSize);
  if (!std::isfinite(cell)) cell = 0.0f;
  out.Setup(VecInt3D(1, 1, 1), Vec3D<double>(edge, edge, edge), cell, Vec3D<double>(0.0, 0.0, 0.0));
}

bool Scene::UpdateDomain(double domainSize, double scale, double cellSize) {
  GridSpace placement;
  UpdateDomainGrid(placement, domainSize, scale, cellSize);
  if (domain_.HasPlacement(placement.resolution, placement.size, placement.cellSize, placement.origin)) {
    sceneState_ &= ~kSceneDomainChanged;
    return false;
  }
  domain_ = placement;
  sceneState_ |= kSceneDomainChanged;
  halfCellSize_ = double(domain_.halfCellSize);
  quarterCellSize_ = halfCellSize_ * 0.5;
  return true;
}

// ---- TolumScene

bool TolumScene::ExecuteFrame(BaseThread* thread, bool rendering) {
  executingThread_ = thread;
  gravity_ = handle_.GetVector(kRootGravity, Vec3D<double>(0.0, 0.0, 0.0));
  TakeParticleBudgetRefusals();  // another scene's, already said
  TakeGridBudgetRefusals();
  TakeBrokenOffWork();
  bool done = false;
  // A refused allocation thrown out of any pass (object creation included) ends the frame here,
  // said below, rather than the process.
  inFrame_ = true;
  updatedValueRanges_ = false;
  WatchFrameMemory(true);
  try {
    done = Scene::ExecuteFrame(thread, rendering);
  } catch (const std::bad_alloc&) {
    NoteBrokenOffWork();
  }
  WatchFrameMemory(false);
  inFrame_ = false;
  // Graph work of the pass before the frame that the budget cut short belongs to this frame.
  for (const std::string& line : TakeWorkCutBeforeFrame(GetRootObject())) NoteMemoryFailure(line);
  // Particles the memory account refused were silently not made: the frame is not what was asked.
  std::string ranOutFor;
  const std::size_t refused = TakeParticleBudgetRefusals(), brokenOff = TakeBrokenOffWork(&ranOutFor);
  // An owner that said its refusal (a cache's play) said the frame's one line.
  if ((refused > 0 || brokenOff > 0) && !MemoryFailed()) {
    const BaseObject* root = GetRootObject();
    const std::string name = root && !root->GetName().Std().empty() ? root->GetName().Std() : "a scene";
    // The budget's one line whenever the account refused; otherwise memory itself ran out.
    const std::string line = name + (refused > 0 ? ": the run's grids and particles reached the memory budget of " +
                                                       FormatBytes((long double)GeGetMemoryBudget()) +
                                                       "; particles beyond it were not made this frame"
                                                 : ": memory ran out" + (ranOutFor.empty() ? "" : " for " + ranOutFor) +
                                                       "; the frame was broken off");
    GePrint(String(line.c_str()));
    NoteMemoryFailure(line);
  }
  // Cells the account refused end the frame; the owner's own line says it when it had one.
  const GridBudgetRefusals grids = TakeGridBudgetRefusals();
  if (grids.count > 0 && GetFailures().empty()) {
    const BaseObject* root = GetRootObject();
    const std::string name = root && !root->GetName().Std().empty() ? root->GetName().Std() : "a scene";
    const bool grid = grids.cells > 0;
    const std::string what = grid ? "a grid of " + std::to_string(grids.cells) + " cells" : std::string("work arrays");
    const std::string line = name + ": " + what + " (" + FormatBytes((long double)grids.bytes) + ") " +
                             (grid ? "does" : "do") + " not fit in the memory budget of " +
                             FormatBytes((long double)GeGetMemoryBudget()) + " beside the " +
                             FormatBytes((long double)grids.held) + " the run's grids and particles hold; the frame ends here";
    GePrint(String(line.c_str()));
    NoteMemoryFailure(line);
  }
  return done;
}

double TolumScene::GetSquaredSpeedBound() const {
  double squaredSpeed = 0.0;
  for (const auto& [host, obj] : GetContainerConst(kCategorySolver)) {
    LONG type = obj->GetTypeId();
    if (type != kTypeFluidSolver && type != kTypeWaterSolver) continue;
    if (const auto* bound = dynamic_cast<const iSquaredSpeedBound*>(obj))
      squaredSpeed = std::max(squaredSpeed, bound->GetSquaredSpeedBound());
  }
  return squaredSpeed;
}

double TolumScene::ComputeTimeStep(double squaredSpeed) {
  return Scene::ComputeTimeStep(std::max(squaredSpeed, GetSquaredSpeedBound()));
}

void TolumScene::SetTimeParameters(LONG frame, double time, double frameDuration, LONG mode, double cflNumber,
                                   double stepLength, LONG substeps, LONG minSubsteps, LONG fps, LONG sampleIndex,
                                   LONG samples) {
  Scene::SetTimeParameters(frame, time, frameDuration, mode, cflNumber, stepLength, substeps, minSubsteps, fps,
                           sampleIndex, samples);
  timeStepMode_ = mode;
  const bool blurSample = sampleIndex > 0 && samples > 0;
  switch (mode) {
    case 0:
      frameTime_.step = frameDuration;
      break;
    case 1:
      frameTime_.step = substeps == 1 ? frameDuration : frameDuration / double(substeps);
      if (blurSample) frameTime_.step = frameDuration / double(samples) * double(sampleIndex);
      break;
    case 2:
      frameTime_.step = substeps == 1 ? stepLength : stepLength / double(substeps);
      if (blurSample) frameTime_.step *= double(sampleIndex) / double(samples);
      break;
    default:
      break;
  }
  if (world_) {
    world_->SetBroadphaseMode(handle_.GetLong(kRootRigidBroadphase, 0));
    world_->SetSolverIterations(handle_.GetLong(kRootRigidIterations, 0));
  }
  rigidSubsteps_ = handle_.GetLong(kRootRigidSubsteps, 0);
}

bool TolumScene::UpdateDomain(double domainSize, double scale, double cellSize) {
  const bool changed = Scene::UpdateDomain(domainSize, scale, cellSize);
  if (!isoDensity_) BuildIsoDensity();
  // Built when first asked for: most scenes (an empty root above all) never ask.
  if (isoDensity_ && (isoDensity_->ReadParameters(0) || changed)) isoDensity_->MarkStale();
  return changed;
}

void TolumScene::ResetObjects(bool all) {
  for (LONG c : kSceneCategories)
    for (const auto& [host, obj] : GetContainer(c))
      if (all || (obj->IsDirty() && obj->ResetOnChange())) obj->Reset();
  if (!all) return;
  frameTime_.simulatedTime = 0.0;
  clock_ = 0.0;
  clockFrame_ = frameController_.GetStartFrame();
  if (world_) world_->Reset();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
