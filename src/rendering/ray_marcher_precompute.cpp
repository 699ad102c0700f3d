// The marcher's render-start work: render copies, settings, preprocessors, the fire level set and
// the per-light scattering maps, run on an evaluation pool of the host's thread count.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <utility>

#include "channels/density_to_levelset.h"
#include "channels/grid_extrapolation.h"
#include "constraints/constraint.h"
#include "core/evaluation_pool.h"
#include "core/grid.h"
#include "core/scene.h"
#include "core/worker_threads.h"
#include "host/in_exclude_data.h"
#include "host/memory.h"
#include "nodebase/library_client.h"
#include "nodebase/scene_hook.h"
#include "nodebase/tolum_node.h"
#include "rendering/ray_marcher.h"
#include "rendering/render_preprocessor.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

namespace {

// Material parameters the precomputation reads.
enum : LONG {
  kDensityLink = 2200,
  kColourLink = 2225,
  kTemperatureLink = 2551,
  kFireLink = 2552,
  kSolverLink = 2203,
  kRenderScale = 2150,
  // Takes effect only when the render also carries the preview flag; PrecomputeFrom then uses a
  // scale of 1.0 and ignores kRenderScale.
  kPreviewAtSimulation = 2151,
  kResampleMode = 2152,
  kCameraJitter = 2153,
  kCameraFine = 2154,
  kCameraCoarse = 2155,
  kInterpolation = 2156,
  kEarlyTermination = 2157,
  kLightExclude = 2158,
  kAveraging = 2159,
  kEmissionDensity = 2201,
  kColourCurve = 2227,
  kRawDensity = 2250,
  kDensityScale = 2251,
  kDensityCurve = 2252,
  kDensityBlurPasses = 2253,
  kDensityBlur = 2254,
  kNoiseOn = 2301,
  kNoiseSpace = 2302,
  kNoiseCurve = 2303,
  kNoiseSeed = 2304,
  kNoiseType = 2305,
  kNoiseScale = 2306,
  kNoiseAxisScale = 2307,
  kNoiseOctaves = 2308,
  kNoiseTime = 2309,
  kNoiseRepeat = 2310,
  kNoiseDetail = 2311,
  kNoiseRadius = 2312,
  kNoiseAbsolute = 2313,
  kNoiseLowClip = 2314,
  kNoiseHighClip = 2315,
  kNoiseBrightness = 2316,
  kNoiseContrast = 2317,
  kAmbient = 2350,
  kAbsorption = 2351,
  kScattering = 2352,
  kPhaseType = 2353,
  kPhaseG = 2354,
  kScatterMultiplier = 2355,
  kSecondG = 2356,
  kMsEnabled = 2400,
  // When set, msMode_ becomes 0.0 and SettingsUsable no longer checks the multiple-scattering
  // step; otherwise msMode_ is the fine step of the scattering maps in simulation units.
  kMsMeanDensity = 2401,
  kMsGridScale = 2402,
  kMsLambda = 2403,
  kMsAbsorption = 2405,
  kMsScattering = 2406,
  kMsTheta = 2407,
  kMsMinDepth = 2408,
  kMsStep = 2409,
  kMsWidthFactor = 2410,
  kMsKappa = 2411,
  kMsUseAbsorption = 2412,
  kMsUseCameraStep = 2413,
  kMsThetaFromG = 2414,
  // Read in three places, for msThetaG_, for msG0_ and for the last argument of the second phase
  // function, each time with the default 0.55. Keep the three defaults equal, or an unset
  // parameter would mean different values in different places.
  kMsG = 2415,
  kMsMultiplier = 2416,
  kMapJitter = 2450,
  kMapFine = 2451,
  kMapCoarse = 2452,
  kMapAbsorption = 2453,
  kMapTint = 2454,
  kMapScale = 2455,
  kGreyAbsorption = 2456,
  kMapBlurPasses = 2457,
  kMapBlur = 2458,
  kMapAveraging = 2460,
  kMapExtrapolation = 2463,
  kTintAfter = 2464,
  kShadowSwitch = 2500,
  kTransparencySwitch = 2501,
  kShadowTintStrength = 2502,
  kShadowJitter = 2503,
  kShadowFine = 2504,
  kShadowCoarse = 2505,
  kShadowTint = 2506,
  kLightShadowStrength = 2507,
  kLightShadowColour = 2508,
  kGIMultiplier = 2554,
  kEmissionSource = 2556,
  kEmissionMode = 2600,
  kEmissionCurve = 2602,
  kColourSystem = 2603,
  kWhite = 2604,
  kBlackbodyIntensity = 2605,
  kEmissionTemperatureScale = 2606,
  kGamma = 2607,
  kAdapt = 2608,
  kTemperatureThreshold = 2650,
  kTemperatureCurve = 2651,
  kTemperatureBlurPasses = 2652,
  kTemperatureBlur = 2653,
  kFireThreshold = 2700,
  kFireCurve = 2701,
  kFireBlurPasses = 2702,
  kFireBlur = 2703,
  kFireIntensity = 2750,
  kFireFalloff = 2752,
  kFireMode = 2753,
  kFireLightCurve = 2754,
  kFireTemperatureScale = 2755,
  kFireEmissionAbsorption = 2756,
  kFireStrength = 2757,
  kFireMapCurve = 2759,
  kFireDirectional = 2760,
  // First of six consecutive ids: ReadSettings adds 0 to 5 to it, so 2862 to 2867 are taken and no
  // other parameter may be placed among them.
  kFirstSwitch = 2862,
};

// Constraint list ids in the order of the marcher's lists.
constexpr LONG kListIds[12] = {2255, 2461, 2357, 2358, 2359, 2360, 2417, 2418, 2419, 2420, 2654, 2704};

Vec3D<double> ToVec(const Vector& v) { return Vec3D<double>{v.x, v.y, v.z}; }

// Null when the container holds no such list, which the callers test for. The static_cast relies
// on the type id passed to the lookup, so the two must be changed together.
const InExcludeData* ListOf(const BaseContainer& bc, LONG id) {
  return static_cast<const InExcludeData*>(bc.GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
}

// A null grid, a grid without cell storage and a grid of zero cells all count as having nothing,
// so callers need no null test of their own.
bool HasCells(const RenderGrid* g) { return g && g->cells && g->count > 0; }

// Compares the bits of the cells, not their values: +0 and -0 count as different. Only the cell
// counts are matched, not the resolutions, so it is meant for grids created alike. A missing
// channel or grid gives false, which sends callers down the path that treats the grids separately.
bool SameCells(RenderScalarChannel* a, RenderScalarChannel* b) {
  const RenderGrid* x = a ? a->GetGrid(0) : nullptr;
  const RenderGrid* y = b ? b->GetGrid(0) : nullptr;
  return x && y && x->cells && y->cells && x->count == y->count &&
         std::memcmp(x->cells, y->cells, std::size_t(x->count) * sizeof *x->cells) == 0;
}

}  // namespace

void CollectRenderLights(const InExcludeData* exclude, const VolumeData* vd, const BaseDocument* doc,
                         std::vector<RenderLight>& lights) {
  // Without volume data the vector is left as it was; lights are appended and earlier entries are
  // not cleared.
  if (!vd) return;
  for (LONG i = 0; i < vd->GetLightCount(); ++i) {
    const RayLight* l = vd->GetLight(i);
    if (!l) continue;
    bool take;
    // A light without a host object is treated differently in the two cases: with a non-empty
    // exclude list it is dropped, with an empty or missing list it is taken. A host object whose
    // deform mode is off removes its light in both. An index of -1 means the object is not in the
    // list.
    if (exclude && exclude->GetObjectCount() > 0)
      take = l->link && exclude->GetObjectIndex(doc, l->link) == -1 && l->link->GetDeformMode();
    else
      take = !l->link || l->link->GetDeformMode();
    if (take) lights.push_back(RenderLight{1.0, l});
  }
}

// Does nothing, not even logging, while volumeData_ is null. PrecomputeFrom clears that pointer
// first and sets it once setup has succeeded, so the log starts with "Precompute", and stays empty
// for a render without volume data.
void RayMarcher::Status(const char* text) {
  if (!volumeData_) return;
  statusLog_.emplace_back(text);
  volumeData_->StatusSetText(String(text));
}

bool RayMarcher::Precompute(const InitRenderStruct& irs, const BaseContainer& bc) {
  BaseDocument* doc = irs.doc;
  BaseSceneHook* hook = doc ? doc->FindSceneHook(ID_TOLUM_SCENE_HOOK) : nullptr;
  auto* data = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
  if (!data || data->GetScenes().empty()) return false;
  BaseList2D* links[4] = {bc.GetLink(kDensityLink, doc), bc.GetLink(kColourLink, doc),
                          bc.GetLink(kTemperatureLink, doc), bc.GetLink(kFireLink, doc)};
  // A colour link alone is not enough: colour is copied only alongside density, so one of density,
  // temperature or fire must be linked.
  if (!links[0] && !links[2] && !links[3]) return false;
  RenderSources src;
  src.hook = hook;
  // The first scene holding a linked density, temperature or fire channel wins. Every pass that
  // has a scene assigns all four channels anew, so channels of two scenes are never mixed; a
  // colour channel on its own does not end the search.
  for (const auto& [root, scene] : data->GetScenes()) {
    if (!scene) continue;
    auto scalar = [&](BaseList2D* link) {
      return link ? dynamic_cast<RenderScalarChannel*>(
                        scene->FindObject(link, kCategoryChannel, kDataBitScalar, kDataBitAny, kTypeAny))
                  : nullptr;
    };
    src.density = scalar(links[0]);
    src.temperature = scalar(links[2]);
    src.fire = scalar(links[3]);
    src.colour = links[1] ? dynamic_cast<RenderVectorChannel*>(
                                scene->FindObject(links[1], kCategoryChannel, kDataBitVector, kDataBitAny, kTypeAny))
                          : nullptr;
    if (src.density || src.temperature || src.fire) break;
  }
  // The linked gas solver's velocity moves the lookups; none when it simulates in no scene.
  if (BaseList2D* solver = bc.GetLink(kSolverLink, doc)) src.velocity = data->FindSolverVelocityChannel(solver);
  return PrecomputeFrom(irs, bc, src);
}

// Runs the jobs on the pool and blocks until they are done, so jobs may live on the caller's
// stack. The list is emptied after a run, successful or not, and can be filled again at once; it
// is left alone when there is no pool. False also means that the list was empty, which several
// callers ignore on purpose.
bool RayMarcher::RunJobs(std::vector<iObject*>& jobs) {
  if (!pool_ || jobs.empty()) return false;
  pool_->SetJobs(&jobs);
  const bool ok = pool_->StartAndWait() != FALSE;
  // The pool was given the address of the caller's vector, so it is taken back before that vector
  // can go out of scope.
  pool_->SetJobs(nullptr);
  jobs.clear();
  return ok;
}

namespace {

// Hands out planes 0..count - 1 to the pool's workers as they free up.
class PlaneJob : public iObject {
 public:
  // Keeps a reference to the work function, not a copy: the function must outlive the job.
  // RunPlanes meets this by waiting for the pool before it returns.
  PlaneJob(std::int32_t count, const std::function<void(std::int32_t)>& work) : count_(count), work_(work) {}
  void Execute(EvaluationThreadData&) override {
    // The atomic increment gives each index to one worker. Every worker ends on one index past the
    // range, so with 10 planes and 4 workers the counter stops at 14; that is harmless because
    // such indices are tested against count_ before use.
    for (std::int32_t k = next_.fetch_add(1); k < count_; k = next_.fetch_add(1)) work_(k);
  }

 private:
  const std::int32_t count_;
  const std::function<void(std::int32_t)>& work_;
  std::atomic<std::int32_t> next_{0};
};

}  // namespace

// Shares one counter between the pool run and the run on the calling thread, so no plane is done
// twice. A single plane skips the pool, and a count of zero or less calls nothing.
void RayMarcher::RunPlanes(std::int32_t count, const std::function<void(std::int32_t)>& work) {
  PlaneJob job(count, work);
  std::vector<iObject*> jobs{&job};
  if (count > 1 && RunJobs(jobs)) return;
  // Without a pool (or when it fails to start) the planes nobody took run here.
  EvaluationThreadData data;
  job.Execute(data);
}

// Needs placement_ to be set up already, since march steps are given in cells and stored as
// lengths: a coarse setting of 2.5 with a cell size of 0.5 becomes 1.25. Everything is read before
// the result is judged, so on false the members hold the settings but must not be rendered with.
bool RayMarcher::ReadSettings(const BaseContainer& bc, const InitRenderStruct& irs) {
  const double cell = placement_.cellSize;
  // Curves are copied and prepared for this render; a missing one fails the render.
  auto curve = [&](LONG id) -> const Gradient* {
    auto* g = static_cast<const Gradient*>(bc.GetCustomDataType(id, CUSTOMDATATYPE_GRADIENT));
    if (!g) return nullptr;
    // InitRender changes the gradient it is called on, so it works on a clone and the material's
    // own curve stays untouched.
    std::unique_ptr<Gradient> copy(static_cast<Gradient*>(g->Clone()));
    if (!copy || !copy->InitRender(&irs)) return nullptr;
    curves_.push_back(std::move(copy));
    // The vector owns the gradients through pointers, so the address handed out stays valid when
    // later curves make the vector grow.
    return curves_.back().get();
  };
  cameraSteps_ = MarchSteps{bc.GetReal(kCameraFine, 1.0) * cell, bc.GetReal(kCameraCoarse, 2.5) * cell,
                            bc.GetReal(kCameraJitter, 1.0)};
  densitySettings_.interpolation = bc.GetLong(kInterpolation, 0);
  earlyTermination_ = bc.GetBool(kEarlyTermination, TRUE);
  emissionDensity_ = bc.GetReal(kEmissionDensity, 0.02);
  const Gradient* colourCurve = curve(kColourCurve);
  densitySettings_.threshold = 0.0001;
  densitySettings_.raw = bc.GetBool(kRawDensity, TRUE);
  densitySettings_.valueScale = bc.GetReal(kDensityScale, 1.0);
  densitySettings_.curve = curve(kDensityCurve);
  NoiseSettings& n = densityNoise;
  n.enabled = bc.GetBool(kNoiseOn);
  // A scale of 0 makes the frequency infinite here, which SettingsUsable turns into a failed
  // render; the same holds for a zero component in the axis scale below.
  n.frequency = 1.0 / bc.GetReal(kNoiseScale, 1.0);
  n.timeFactor = bc.GetReal(kNoiseTime);
  // The parameter is a real number and the conversion truncates, so 3.9 gives 3 octaves.
  n.octaves = std::int32_t(bc.GetReal(kNoiseOctaves, 3.0));
  n.type = bc.GetLong(kNoiseType, 13);
  n.space = bc.GetLong(kNoiseSpace);
  const Vector axis = bc.GetVector(kNoiseAxisScale, Vector(1.0));
  n.axisScale = Vec3D<double>{1.0 / axis.x, 1.0 / axis.y, 1.0 / axis.z};
  n.absolute = bc.GetBool(kNoiseAbsolute);
  n.curve = const_cast<Gradient*>(curve(kNoiseCurve));
  n.seed = bc.GetLong(kNoiseSeed);
  n.contrast = bc.GetReal(kNoiseContrast, 1.0);
  n.brightness = bc.GetReal(kNoiseBrightness);
  n.lowClip = bc.GetReal(kNoiseLowClip);
  n.highClip = bc.GetReal(kNoiseHighClip, 1.0);
  n.repeat = bc.GetLong(kNoiseRepeat);
  n.sampleRadius = bc.GetReal(kNoiseRadius, 1.0);
  n.detailAttenuation = bc.GetReal(kNoiseDetail, 1.0);
  n.time = 0.0;
  // A copy: writing to densityNoise after this point does not reach the noise that density
  // sampling uses.
  densitySettings_.noise = n;
  ambient_ = ToVec(bc.GetVector(kAmbient));
  const double a = bc.GetReal(kAbsorption, 0.1), s = bc.GetReal(kScattering, 0.6);
  absorption_ = Vec3D<double>{a, a, a};
  greyAbsorption_ = bc.GetBool(kGreyAbsorption);
  scattering_ = Vec3D<double>{s, s, s};
  averaging_ = bc.GetBool(kAveraging, TRUE);
  g_ = bc.GetReal(kPhaseG, 0.6);
  g2_ = bc.GetReal(kSecondG);
  lobeWeight_ = 0.7f;
  scatterMultiplier_ = bc.GetReal(kScatterMultiplier, 1.0);
  msEnabled_ = bc.GetBool(kMsEnabled);
  msMode_ = bc.GetBool(kMsMeanDensity) ? 0.0 : bc.GetReal(kMapFine, 1.0) * cell;
  msGridScale_ = bc.GetReal(kMsGridScale, 0.5);
  msLambda_ = bc.GetReal(kMsLambda, 0.1);
  // By default the multiple-scattering grids share the absorption read above; their own parameter
  // counts only when the sharing switch is off.
  msAbsorption_ = bc.GetBool(kMsUseAbsorption, TRUE) ? a : bc.GetReal(kMsAbsorption, 0.1);
  msScattering_ = bc.GetReal(kMsScattering, 0.75);
  msThetaFromG_ = bc.GetBool(kMsThetaFromG, TRUE);
  msTheta_ = bc.GetReal(kMsTheta, 0.2);
  msThetaG_ = bc.GetReal(kMsG, 0.55);
  msMinDepth_ = bc.GetReal(kMsMinDepth, 0.01);
  msWidthFactor_ = bc.GetReal(kMsWidthFactor, 1.4);
  msKappa_ = bc.GetReal(kMsKappa, 1.0);
  msG0_ = bc.GetReal(kMsG, 0.55);
  msMultiplier_ = bc.GetReal(kMsMultiplier, 1.0);
  msStep_ = bc.GetBool(kMsUseCameraStep, TRUE) ? cameraSteps_.fine : bc.GetReal(kMsStep, 1.0);
  msJitter_ = cameraSteps_.jitter;
  mapSteps_ = MarchSteps{bc.GetReal(kMapFine, 1.0) * cell, bc.GetReal(kMapCoarse, 2.5) * cell,
                         bc.GetReal(kMapJitter, 1.0)};
  const double ma = bc.GetReal(kMapAbsorption, 0.1);
  mapAbsorption_ = Vec3D<double>{ma, ma, ma};
  mapTint_ = ToVec(bc.GetVector(kMapTint, Vector(1.0)));
  mapAveraging_ = bc.GetBool(kMapAveraging);
  tintAfter_ = bc.GetBool(kTintAfter);
  mapScale_ = bc.GetReal(kMapScale, 0.5);
  mapBlurPasses_ = bc.GetLong(kMapBlurPasses);
  mapBlur_ = bc.GetReal(kMapBlur, 0.7);
  shadowSwitch_ = bc.GetBool(kShadowSwitch, TRUE);
  transparencySwitch_ = bc.GetBool(kTransparencySwitch);
  shadowTintStrength_ = bc.GetReal(kShadowTintStrength, 0.1);
  shadowSteps_ = MarchSteps{bc.GetReal(kShadowFine, 2.0) * cell, bc.GetReal(kShadowCoarse, 5.0) * cell,
                            bc.GetReal(kShadowJitter, 1.0)};
  shadowTint_ = ToVec(bc.GetVector(kShadowTint));
  lightShadowStrength_ = bc.GetReal(kLightShadowStrength, 1.0);
  lightShadowColour_ = ToVec(bc.GetVector(kLightShadowColour));
  for (int i = 0; i < 6; ++i) switches_[i] = bc.GetBool(kFirstSwitch + i, TRUE);
  giMultiplier_ = bc.GetReal(kGIMultiplier, 5.0);
  emissionSource_ = bc.GetLong(kEmissionSource);
  emission_.mode = bc.GetLong(kEmissionMode);
  emission_.curve = curve(kEmissionCurve);
  // Only the address is taken here; the table is filled later in PrecomputeFrom, and only when
  // there is a temperature channel. The fire light below points at the same table. Both pointers
  // stay good because the marcher cannot be copied.
  emission_.table = &blackbody_;
  emission_.colorSystem = bc.GetLong(kColourSystem, 4);
  emission_.white = ToVec(bc.GetVector(kWhite, Vector(1.0)));
  emission_.intensity = bc.GetReal(kBlackbodyIntensity, 1.0);
  emission_.temperatureScale = bc.GetReal(kEmissionTemperatureScale, 1.0);
  emission_.gamma = bc.GetBool(kGamma, TRUE);
  emission_.adapt = bc.GetBool(kAdapt);
  temperatureSettings_.threshold = bc.GetReal(kTemperatureThreshold, 800.0);
  temperatureSettings_.curve = curve(kTemperatureCurve);
  fireSettings_.threshold = bc.GetReal(kFireThreshold, 0.6);
  fireSettings_.curve = curve(kFireCurve);
  fireLight_.intensity = bc.GetReal(kFireIntensity, 0.6);
  fireLight_.falloff = bc.GetReal(kFireFalloff, 100.0);
  fireLight_.mode = bc.GetLong(kFireMode);
  fireLight_.curve = curve(kFireLightCurve);
  fireLight_.table = &blackbody_;
  fireLight_.temperatureScale = bc.GetReal(kFireTemperatureScale, 2.0);
  fireLight_.emissionAbsorption = bc.GetReal(kFireEmissionAbsorption);
  fireLight_.strength = bc.GetReal(kFireStrength);
  fireLight_.directional = bc.GetBool(kFireDirectional);
  colourCurve_ = colourCurve;
  // All seven curves are required even when their feature is off: a missing noise curve fails the
  // render although noise is disabled. The curve lambda returns null both for an absent gradient
  // and for one that could not be prepared.
  return colourCurve_ && densitySettings_.curve && n.curve && emission_.curve && temperatureSettings_.curve &&
         fireSettings_.curve && fireLight_.curve && SettingsUsable();
}

// A step of zero, a vanishing fraction of a cell or NaN would keep a march from ever reaching its
// end, and a scale beyond the integer range makes no grid; such settings leave nothing to render.
bool RayMarcher::SettingsUsable() const {
  const double cell = placement_.cellSize;
  auto steps = [&](const MarchSteps& s) {
    // The smallest step is relative to the cell: with a cell size of 0.5, both steps must be at
    // least 0.00005. The jitter only has to be finite.
    return std::isfinite(s.fine) && std::isfinite(s.coarse) && std::isfinite(s.jitter) &&
           s.fine >= kMinStepCells * cell && s.coarse >= kMinStepCells * cell;
  };
  std::int32_t largest = 1;
  for (int a = 0; a < 3; ++a) largest = std::max(largest, placement_.resolution[a]);
  // Bounds the scaled longest axis below the largest 32-bit integer. With 1000 cells a scale of
  // 3000000 would ask for 3000000000 and is refused; zero, negative and NaN scales are refused as
  // well.
  auto scale = [&](double v) { return std::isfinite(v) && v > 0.0 && v * largest < 2147483647.0; };
  const NoiseSettings& n = densityNoise;
  if (!steps(cameraSteps_) || !steps(shadowSteps_) || !steps(mapSteps_) || !scale(mapScale_)) return false;
  if (!std::isfinite(n.frequency) || !std::isfinite(n.axisScale.x) || !std::isfinite(n.axisScale.y) ||
      !std::isfinite(n.axisScale.z))
    return false;
  // Multiple-scattering values are checked only when the feature is on, so a bad value left in a
  // switched-off section does not stop the render. Its step matters only when msMode_ is above 0.
  if (msEnabled_) {
    if (!scale(msGridScale_) || !std::isfinite(msMode_)) return false;
    if (msMode_ > 0.0 && !(std::isfinite(msStep_) && msStep_ >= kMinStepCells * cell && std::isfinite(msJitter_)))
      return false;
  }
  return true;
}

// Works in a fixed order: copy the channels, take the placement from them, read settings, then
// prepare and run the preprocessors, blur, build the level set and the empty-block table, compute
// the maps and finish them. Each stage reads what the one before left in the members, so moving
// one means checking what it reads.
bool RayMarcher::PrecomputeFrom(const InitRenderStruct& irs, const BaseContainer& bc, const RenderSources& src) {
  volumeData_ = nullptr;
  renderThread_ = irs.thread;
  const double scale = bc.GetBool(kPreviewAtSimulation, TRUE) && (irs.flags & INITRENDERFLAG_PREVIEWRENDER)
                           ? 1.0
                           : bc.GetReal(kRenderScale, 1.0);
  renderScale_ = scale;
  resampleMode_ = bc.GetLong(kResampleMode);
  // Kept within 1 to kMaxWorkers: a host reporting 96 processors gets 64 workers.
  poolThreads_ = std::clamp<std::int32_t>(std::int32_t(GeGetCPUCount()), 1, kMaxWorkers);
  pool_ = std::make_unique<EvaluationPool>();
  EvaluationThreadData record;
  record.parentThread = irs.thread;
  // The pool starts before the channels are copied because the colour conversion below already
  // runs on it.
  pool_->Start(record, poolThreads_);
  // Drops only the pool. Copies, preprocessors and curves made so far stay in the members until
  // Finish.
  auto fail = [this] {
    pool_.reset();
    return false;
  };
  auto copyScalar = [&](RenderScalarChannel* from, RenderScalarChannel*& to, RenderGridPreprocessor*& pre) {
    // A channel that is not linked or has no cells is no error: the copy stays null and later
    // stages leave that channel out. False is kept for a copy or a preprocessor that could not be
    // made.
    if (!from || !HasCells(from->GetSourceGrid(0))) return true;
    to = CopyRenderScalarChannel(*from, scale, resampleMode_);
    if (!to || !HasCells(to->GetSourceGrid(0))) return false;
    pre = new (std::nothrow) RenderGridPreprocessor(nullptr, nullptr);
    return pre != nullptr;
  };
  if (!copyScalar(src.density, density_, densityPre_)) return fail();
  // Colour without density is not copied.
  if (density_ && src.colour && HasCells(src.colour->GetSourceGrid(0))) {
    colour_ = CopyRenderVectorChannel(*src.colour, scale, resampleMode_);
    if (!colour_ || !HasCells(colour_->GetSourceGrid(0))) return fail();
    // Runs completely here, apart from the other preprocessors, and is a local object: RunJobs
    // waits for the pool, so it is still alive while the workers use it.
    ColorRenderGridPreprocessor convert(nullptr, nullptr);
    convert.SetSources(this, nullptr, colour_, nullptr);
    convert.SetRenderData(&irs);
    convert.Prepare(0);
    convert.PrepareExecute(0);
    std::vector<iObject*> jobs{&convert};
    RunJobs(jobs);
    convert.Finish();
  }
  if (!copyScalar(src.temperature, temperature_, temperaturePre_)) return fail();
  if (!copyScalar(src.fire, fire_, firePre_)) return fail();
  const RenderGrid* ref = ReferenceGrid();
  if (!HasCells(ref)) return fail();
  // Has to come before ReadSettings, which multiplies the steps by this cell size, and before
  // SettingsUsable, which checks scales against this resolution.
  placement_.Setup(ref->placement.resolution, ref->placement.size, ref->placement.cellSize, ref->placement.origin);
  displacer_.Setup(src.velocity, &bc);
  if (!ReadSettings(bc, irs)) return fail();
  for (int i = 0; i < 12; ++i) {
    const InExcludeData* list = ListOf(bc, kListIds[i]);
    if (list && src.hook) tolumlib::CollectLinkedObjects(src.hook, list, constraints_[i]);
  }
  // The table's range is that of the temperature copy as it stands now, before remapping and
  // blurring. Building it must follow ReadSettings, which supplies intensity, white, colour system
  // and the two flags.
  if (temperature_) {
    const RenderGrid* tg = temperature_->GetSourceGrid(0);
    blackbody_.minimum = tg->minValue;
    blackbody_.maximum = tg->maxValue;
    blackbody_.step = 5.0;
    blackbody_.Build(emission_.intensity, emission_.white, emission_.colorSystem, emission_.adapt, emission_.gamma);
  }
  if (!SetNoiseSeed(densityNoise.seed)) return fail();
  const std::int32_t t = densityNoise.type;
  // Must follow SetNoiseSeed, which replaces the host noise object: set up earlier, this
  // initialisation would go to the object that is thrown away.
  if (t == 3 || t == 8 || t == 15 || t == 25 || t == 30) hostNoise_->InitFbm(50, 0.77, 1.0);
  if (irs.vd) CollectRenderLights(ListOf(bc, kLightExclude), irs.vd, irs.doc, lights_);
  // A phase type the marcher does not know leaves nothing to render.
  const LONG phaseType = bc.GetLong(kPhaseType, 1);
  // The sign is tested before the cast, since a negative type would turn into a large unsigned
  // number.
  if (phaseType < 0 || !CreatePhaseFunction(&phase_, std::uint32_t(phaseType), lobeWeight_)) return fail();
  if (msEnabled_ && !CreatePhaseFunction(&secondPhase_, std::uint32_t(phaseType), float(bc.GetReal(kMsG, 0.55))))
    return fail();
  // Prepare, PrepareExecute and Execute return at once unless this is 1, so it is set just before
  // the first of them is called.
  prepared_ = 1;
  volumeData_ = irs.vd;
  Status("Precompute");
  Prepare(0);
  Status("Precompute MP");
  PrepareExecute(0);
  std::vector<iObject*> jobs;
  for (RenderGridPreprocessor* p : {densityPre_, temperaturePre_, firePre_})
    if (p) jobs.push_back(p);
  Status("Preprocessors");
  RunJobs(jobs);
  int which = 0;
  for (RenderGridPreprocessor** p : {&densityPre_, &temperaturePre_, &firePre_}) {
    if (*p) {
      // Bit 0 stands for density, bit 1 for temperature and bit 2 for fire, as HadPreprocessor
      // reads them; a render with density and fire ends up with 5. The counter also moves on for
      // absent preprocessors to keep the bits in place.
      preprocessorsRun_ |= 1u << which;
      (*p)->Finish();
      delete *p;
      *p = nullptr;
    }
    ++which;
  }
  const LONG blurIds[3][2] = {{kDensityBlur, kDensityBlurPasses},
                              {kTemperatureBlur, kTemperatureBlurPasses},
                              {kFireBlur, kFireBlurPasses}};
  RenderScalarChannel* copies[3] = {density_, temperature_, fire_};
  for (int i = 0; i < 3; ++i) {
    if (!copies[i]) continue;
    RenderGrid* g = copies[i]->GetGrid(0);
    // Blurs in place, after the remapping. Each channel has its own radius, 0.7 by default, and
    // its own number of passes.
    BlurGrid(irs.thread, g, g, bc.GetReal(blurIds[i][0], 0.7), bc.GetLong(blurIds[i][1]));
  }
  // Comes after the temperature has been remapped and blurred, since the surface is taken from the
  // final cells, and before the scattering maps, which look up distances in the level set.
  if (temperature_ && fireLight_.strength > 0.0 && density_) {
    Status("Fire Levelset");
    BuildFireLevelset();
  }
  // The table must describe the final density cells, so it follows the remapping and the blur: a
  // blur can spread density into a block that was empty before. It must precede the maps, whose
  // activity test already reads it.
  FindEmptyBlocks();
  Status("Scattering maps");
  // The marcher is itself the job: the workers enter Execute on the same object and share the
  // planes through its atomic counters. The list is empty at this point because RunJobs cleared
  // it.
  jobs.push_back(this);
  RunJobs(jobs);
  if (!density_) {
    pool_.reset();
    return true;
  }
  // The blurred levels are built from luminance grids that the pool run above has just filled. A
  // record without luminance fails the whole precomputation.
  if (msEnabled_ && msGrid_) {
    for (auto& r : msRecords_)
      if (!r->luminance || !BuildBlurPyramid(*r->luminance, msWidthFactor_, nullptr)) return fail();
  }
  const bool ok = PostProcessMaps(bc, irs.thread);
  // Compares the maps after blurring and extrapolation, so that the flags hold for the cells the
  // render will read. The pool goes last because the fire map's remapping still needs it.
  FindGreyMaps();
  pool_.reset();
  return ok;
}

// Marks each block of density cells as empty or occupied on the pool, then turns the marks into
// distances by growing the occupied blocks step by step on this thread. CellActive uses the result
// to dismiss map cells without a density lookup.
void RayMarcher::FindEmptyBlocks() {
  emptyGrid_ = nullptr;
  emptyBlocks_.clear();
  const RenderGrid* g = density_ ? density_->GetSourceGrid(0) : nullptr;
  if (!g || !g->cells || g->nx < 1 || g->ny < 1 || g->nz < 1) return;
  const std::int32_t B = kEmptyBlock;
  // Rounds up so that a partly filled block at the far side is counted: 20 cells along an axis
  // give 3 blocks.
  const std::int32_t bx = (g->nx + B - 1) / B, by = (g->ny + B - 1) / B, bz = (g->nz + B - 1) / B;
  emptyBlocks_.assign(std::size_t(bx) * std::size_t(by) * std::size_t(bz), 0);
  // -0 is not empty: a lookup of it may answer -0, and its bits count.
  auto zero = [](double v) { return v == 0.0 && !std::signbit(v); };
  // Each block is its own answer, so rows of blocks go to whichever worker is free.
  RunPlanes(by * bz, [&](std::int32_t line) {
    const std::int32_t jb = line % by, kb = line / by;
    std::size_t b = std::size_t(line) * std::size_t(bx);
    for (std::int32_t ib = 0; ib < bx; ++ib, ++b) {
      bool empty = true;
      // The upper bound is inclusive: block 0 checks cells 0 to 8, not 0 to 7, because a trilinear
      // lookup with base cell 7 also reads cell 8. The minimum stops the range at the last cell of
      // the grid.
      for (std::int32_t k = kb * B; empty && k <= std::min(kb * B + B, g->nz - 1); ++k)
        for (std::int32_t j = jb * B; empty && j <= std::min(jb * B + B, g->ny - 1); ++j) {
          const double* row = g->cells + g->Index(ib * B, j, k);
          const std::int32_t n = std::min(ib * B + B, g->nx - 1) - ib * B + 1;
          for (std::int32_t i = 0; empty && i < n; ++i) empty = zero(row[i]);
        }
      // Empty blocks start at 16, the value kept by those that no growth below reaches. Blocks are
      // separate bytes, so workers writing neighbouring blocks do not disturb each other.
      emptyBlocks_[b] = empty ? std::uint8_t(kEmptyReach + 1) : 0;
    }
  });
  // The occupied blocks grown by one block on every side, reach times: a block first covered by
  // the r-th growth has only empty blocks within r - 1 of it.
  std::vector<std::uint8_t> covered(emptyBlocks_.size()), grown(emptyBlocks_.size());
  for (std::size_t i = 0; i < covered.size(); ++i) covered[i] = emptyBlocks_[i] == 0;
  const std::int32_t dims[3] = {bx, by, bz};
  const std::int64_t strides[3] = {1, bx, std::int64_t(bx) * by};
  for (std::int32_t r = 1; r <= kEmptyReach; ++r) {
    // Growing along one axis after another covers the full cube around a block, diagonals
    // included, with three cheap sweeps in place of 26 neighbour tests.
    for (int a = 0; a < 3; ++a) {
      for (std::size_t i = 0; i < covered.size(); ++i) {
        // The position along the axis is recovered from the flat index so that the tests below
        // stop at the border; without them, the last block of one row would spread into the first
        // block of the next.
        const std::int32_t at = std::int32_t((std::int64_t(i) / strides[a]) % dims[a]);
        grown[i] = covered[i] || (at > 0 && covered[i - std::size_t(strides[a])]) ||
                   (at + 1 < dims[a] && covered[i + std::size_t(strides[a])]);
      }
      covered.swap(grown);
    }
    bool open = false;
    for (std::size_t i = 0; i < covered.size(); ++i) {
      // Only the first growth that covers a block sets its value, since later rounds have a larger
      // r, and occupied blocks keep 0. A block two away from the nearest occupied one gets 2: its
      // direct neighbours are empty, the next layer is not.
      if (covered[i] && emptyBlocks_[i] > r) emptyBlocks_[i] = std::uint8_t(r);
      open = open || !covered[i];
    }
    // Once every block is covered, further rounds could change nothing.
    if (!open) break;
  }
  emptyBlocksX_ = bx;
  emptyBlocksY_ = by;
  // Set last, so a non-null emptyGrid_ means that the table and its dimensions are complete.
  emptyGrid_ = g;
}

void RayMarcher::FindGreyMaps() {
  // Sized to match maps_, entry for entry. The fire entry is never flagged, because Prepare makes
  // no secondCopy for it and SameCells is false for a missing channel.
  greyMaps_.assign(maps_.size(), 0);
  for (std::size_t i = 0; i < maps_.size(); ++i)
    greyMaps_[i] = SameCells(maps_[i].map, maps_[i].firstCopy) && SameCells(maps_[i].map, maps_[i].secondCopy);
}

void RayMarcher::BuildFireLevelset() {
  const RenderGrid* tg = temperature_->GetSourceGrid(0);
  levelset_ = CreateRenderLevelsetChannel(tg->Resolution(), tg->placement.size, tg->placement.origin,
                                          tg->placement.cellSize);
  // A level set that cannot be created does not fail the render: the map pass then stores a fire
  // transmittance of 1 and a temperature of 0.
  if (!levelset_) return;
  levelset_->SetInitialValue(kLevelsetFar);
  levelset_->GetGrid(0)->FillCells(kLevelsetFar);
  levelsetFar_ = kLevelsetFar;
  DensityToLevelset convert;
  convert.levelset = levelset_;
  convert.density = temperature_;
  // The setting is lowered by the offset before it is compared with the grid's temperatures: the
  // default of 800 becomes 526.5.
  convert.threshold = temperatureSettings_.threshold - kKelvinOffset;
  std::vector<iObject*> jobs;
  // The converter works in several passes, each with its own Prepare, run and Finish, and each
  // pass must be complete before the next begins. The list is refilled every time because RunJobs
  // empties it.
  while (convert.NextIteration()) {
    convert.Prepare(0);
    // This pass is executed once on the calling thread, while the others are spread over the pool.
    if (convert.GetIterationIndex() == 2) {
      EvaluationThreadData record;
      record.parentThread = renderThread_;
      convert.Execute(record);
    } else {
      jobs.push_back(&convert);
      RunJobs(jobs);
    }
    convert.Finish();
  }
}

bool RayMarcher::PostProcessMaps(const BaseContainer& bc, BaseThread* thread) {
  const bool fireLight = fireLight_.strength > 0.0 && temperature_;
  // The fire entry is the last one and is treated separately below: three lights with fire make
  // four entries, of which three are blurred here.
  const std::size_t blurred = maps_.size() - (fireLight && !maps_.empty() ? 1 : 0);
  const std::int32_t passes = bc.GetLong(kMapExtrapolation, 1);
  for (std::size_t i = 0; i < blurred; ++i) {
    RenderScalarChannel* channels[3] = {maps_[i].map, maps_[i].firstCopy, maps_[i].secondCopy};
    // A grey light's three grids hold the same cells and come out of the same passes the same:
    // pass one, copy its cells.
    const bool grey = SameCells(channels[0], channels[1]) && SameCells(channels[0], channels[2]);
    for (RenderScalarChannel* c : channels) {
      if (!c) continue;
      // Blurring comes before extrapolation, so the layers carried outwards start from smoothed
      // light. The background of these maps is 0, meaning no light.
      BlurGridWithBackground(thread, c->GetGrid(0), c->GetGrid(0), mapBlur_, mapBlurPasses_, 0.0);
      if (passes != 0) ExtrapolateMap(*c, passes);
      // Grey implies that the first channel exists, so the loop has processed just that one when
      // it stops. Greyness is decided before the loop because the blur changes the first grid and
      // the comparison would then fail.
      if (grey) break;
    }
    if (grey)
      for (RenderScalarChannel* c : {channels[1], channels[2]})
        std::memcpy(c->GetGrid(0)->cells, channels[0]->GetGrid(0)->cells,
                    std::size_t(c->GetGrid(0)->count) * sizeof *c->GetGrid(0)->cells);
  }
  if (!fireLight || maps_.empty()) return true;
  Status("Blur fire map");
  ScatteringMapSet& F = maps_.back();
  RenderGrid* f1 = F.firstCopy ? F.firstCopy->GetGrid(0) : nullptr;
  RenderGrid* f0 = F.map ? F.map->GetGrid(0) : nullptr;
  // A fire entry that lacks a grid is left as it is and the render still goes on.
  if (!f0 || !f1) return true;
  // Turns the falloff distance from document units into cells: a falloff of 100 with an
  // extentOverSize of 0.01 and an invCellSize of 20 gives a radius of 20 cells.
  const double r = fireLight_.falloff * f1->placement.extentOverSize.x * f1->placement.invCellSize.x;
  // The fire maps use their own minimum as background instead of 0.
  BlurGridWithBackground(thread, f1, f1, r, 1, f1->minValue);
  BlurGridWithBackground(thread, f0, f0, r, 1, f0->minValue);
  auto* curve = static_cast<const Gradient*>(bc.GetCustomDataType(kFireMapCurve, CUSTOMDATATYPE_GRADIENT));
  BaseContainer& settings = remapSettings_[3];
  // The operators read the curve from this member container while they run, so it must not be a
  // local that ends before them.
  if (curve) settings.SetData(1000, GeData(CUSTOMDATATYPE_GRADIENT, *curve));
  RenderGridPreprocessor a(nullptr, nullptr), b(nullptr, nullptr);
  std::vector<iObject*> jobs;
  // Both fire grids go through the same curve, and the two jobs run together because each works on
  // its own channel. Their Finish calls wait until RunJobs has returned.
  for (auto [pre, channel] : {std::pair{&a, F.firstCopy}, std::pair{&b, F.map}}) {
    AddRemapOperator(pre->operators, &settings);
    pre->SetSources(this, channel, nullptr, nullptr);
    pre->Prepare(0);
    pre->PrepareExecute(0);
    jobs.push_back(pre);
  }
  RunJobs(jobs);
  a.Finish();
  b.Finish();
  return true;
}

// Carries the lit values into the cells around the computed region, `passes` layers deep, so that
// trilinear lookups at the rim of the smoke read light rather than the empty background.
void RayMarcher::ExtrapolateMap(RenderScalarChannel& map, std::int32_t passes) {
  using Pool = ScalarGridControlThread<ScalarGridThread<iObject>, MPdata>;
  const RenderGrid* g = map.GetGrid(0);
  // A map without cells is skipped.
  if (!HasCells(g)) return;
  GridExtrapolation extrapolation(nullptr, nullptr);
  extrapolation.SetActiveGrid(GridExtrapolation::kScalarGrid);
  extrapolation.SetLayers(passes);
  extrapolation.SetScalarChannel(&map);
  const LONG cpus = volumeData_ ? volumeData_->GetCPUCount() : 1;
  Pool pool;
  // If the thread set cannot be configured, the map keeps its blurred values without the extra
  // layers.
  if (!pool.Configure(nullptr, g->Resolution(), FALSE, {}, {}, std::clamp<LONG>(cpus, 1, kMaxWorkers), TRUE)) return;
  extrapolation.NextIteration();
  extrapolation.Prepare(0);
  extrapolation.SetIterationIndex(-1);
  pool.RunJobs(extrapolation);
  extrapolation.Finish();
  pool.End(TRUE);
}

void RayMarcher::Prepare(int) {
  // The pool and the host may call this at any time; before PrecomputeFrom has accepted the
  // settings there is nothing to prepare.
  if (prepared_ != 1) return;
  if (density_) {
    const RenderGrid* dg = density_->GetSourceGrid(0);
    const GridSpace& s = dg->placement;
    // A smaller map scale means larger cells: a density cell of 1 and a scale of 0.5 give map
    // cells of 2.
    const float cell = float(double(s.cellSize) / mapScale_);
    const VecInt3D res = ScaledResolution(s.resolution, mapScale_);
    const bool fireLight = fireLight_.strength > 0.0 && temperature_;
    // One entry per light in the order of lights_, then the fire entry. The map pass relies on
    // both: it pairs lights and maps by index and finds the fire through maps_.back().
    const std::size_t entries = lights_.size() + (fireLight ? 1 : 0);
    maps_.resize(entries);
    for (std::size_t i = 0; i < entries; ++i) {
      ScatteringMapSet& e = maps_[i];
      e.map = CreateRenderScalarChannel(res, s.size, s.origin, cell, kChannelKindDefault);
      // An entry without its grid stays empty; the map pass tests the channels before it writes to
      // them.
      if (!e.map) continue;
      e.map->SetValueRange(0.0, 1.0);
      e.map->GetGrid(0)->minValue = 0.0;
      e.map->GetGrid(0)->maxValue = 1.0;
      e.map->Reset();
      // For a light, map, firstCopy and secondCopy take the first, second and third colour
      // component. For the fire entry, map holds a transmittance and firstCopy a scaled
      // temperature, so a third grid is not needed.
      e.firstCopy = dynamic_cast<RenderScalarChannel*>(e.map->Clone());
      const bool fireEntry = fireLight && i + 1 == entries;
      if (!fireEntry) {
        e.secondCopy = dynamic_cast<RenderScalarChannel*>(e.map->Clone());
        continue;
      }
      if (e.firstCopy) {
        const RenderGrid* tg = temperature_->GetSourceGrid(0);
        // This grid stores temperatures, so it takes the temperature channel's range in place of
        // the 0 to 1 set above.
        e.firstCopy->SetValueRange(temperature_->GetMinimum(), temperature_->GetMaximum());
        e.firstCopy->GetGrid(0)->minValue = tg->minValue;
        e.firstCopy->GetGrid(0)->maxValue = tg->maxValue;
      }
      if (fireLight_.directional) {
        e.vectorGrid = VectorCellGrid::Create(res, s.size, cell, kChannelKindDefault, s.origin);
        // Cells the map pass does not work on keep this value; the others receive the level set's
        // direction.
        if (e.vectorGrid) e.vectorGrid->FillCells(Vec3D<double>{1.0, 1.0, 1.0});
      }
    }
    if (msEnabled_) SetupMultipleScattering();
    constraintMask_ = 0;
    for (int i = 0; i < 12; ++i) {
      if (constraints_[i].empty()) continue;
      // Bit i stands for list i: the density list sets 0x1, the temperature list, number 10, sets
      // 0x400 and the fire list, number 11, sets 0x800.
      constraintMask_ |= 1u << i;
      PrepareConstraints(constraints_[i], this);
    }
    if (densityPre_) {
      BaseContainer& settings = remapSettings_[0];
      if (densitySettings_.curve) settings.SetData(1000, GeData(CUSTOMDATATYPE_GRADIENT, *densitySettings_.curve));
      AddRemapOperator(densityPre_->operators, &settings);
      densityPre_->SetSources(this, density_, nullptr,
                              (constraintMask_ & 0x1) ? &constraints_[kListDensity] : nullptr);
      densityPre_->Prepare(0);
    }
  }
  const std::pair<RenderGridPreprocessor*, std::pair<RenderScalarChannel*, const ChannelSampleSettings*>> others[2] = {
      {temperaturePre_, {temperature_, &temperatureSettings_}}, {firePre_, {fire_, &fireSettings_}}};
  // These are 1 << kListTemperature and 1 << kListFire; reordering the constraint lists means
  // changing them too.
  const std::uint32_t bits[2] = {0x400, 0x800};
  const std::int32_t lists[2] = {kListTemperature, kListFire};
  for (int i = 0; i < 2; ++i) {
    RenderGridPreprocessor* pre = others[i].first;
    if (!pre) continue;
    BaseContainer& settings = remapSettings_[1 + i];
    if (others[i].second.second->curve)
      settings.SetData(1000, GeData(CUSTOMDATATYPE_GRADIENT, *others[i].second.second->curve));
    AddRemapOperator(pre->operators, &settings);
    pre->SetSources(this, others[i].second.first, nullptr, (constraintMask_ & bits[i]) ? &constraints_[lists[i]] : nullptr);
    pre->Prepare(0);
  }
}

void RayMarcher::PrepareExecute(int) {
  if (prepared_ != 1) return;
  // All map sets are created with one resolution, so the first one's plane count serves for all of
  // them.
  mapPlanes_ = !maps_.empty() && maps_.front().map ? std::max(maps_.front().map->GetGrid(0)->nz, 0) : 0;
  msPlanes_ = msEnabled_ && msGrid_ ? std::max(msGrid_->nz, 0) : 0;
  // Both counters must be back at 0 before the workers start: left at the end of an earlier run,
  // they would hand out no planes at all.
  mapNextPlane_.store(0);
  msNextPlane_.store(0);
  for (RenderGridPreprocessor* p : {densityPre_, temperaturePre_, firePre_})
    if (p) p->PrepareExecute(0);
}

// Each worker first helps with the maps and then moves on to the multiple-scattering grids. It
// does not wait for the others in between, so the second pass must not count on finished maps.
void RayMarcher::Execute(EvaluationThreadData& data) {
  if (prepared_ != 1) return;
  ComputeScatteringMaps(data);
  if (msEnabled_ && msGrid_) ComputeScatterGrids(data);
}

// A map cell is worked on when its centre or the centre of a face neighbour passes the density
// test. Testing density only (never the maps being written) keeps the result independent of
// which worker gets there first.
bool RayMarcher::CellActive(const Vec3D<double>& centre, std::int32_t emptyReach) const {
  const RenderGrid* dg = density_->GetSourceGrid(0);
  if (emptyReach > 0) {
    // Every lookup below has its base cell in an empty block: none passes.
    const Vec3D<double> c = LocalToSample(dg->placement, centre);
    std::int32_t i, j, k;
    double f;
    gridimpl::AxisRule0(c.x, dg->nx, i, f);
    gridimpl::AxisRule0(c.y, dg->ny, j, f);
    gridimpl::AxisRule0(c.z, dg->nz, k, f);
    // EmptyBlockOf takes the base cell of the lookup. Its block must have at least the requested
    // reach, since the neighbour tests below look one map cell further and could otherwise land in
    // an occupied block.
    if (emptyBlocks_[EmptyBlockOf(i, j, k)] >= emptyReach) return false;
  }
  const RenderGrid* mg = maps_.front().map->GetGrid(0);
  const Vec3D<double> h = mg->placement.cellSizeAxis;
  double v = 0.0;
  // Takes the position by value, because the displacement moves it and the undisplaced centre is
  // needed again for the neighbours.
  auto test = [&](Vec3D<double> q) {
    displacer_.Displace(q);
    return SampleDensity(q, *dg, densitySettings_, v);
  };
  if (test(centre)) return true;
  const Vec3D<double> c = LocalToSample(mg->placement, centre);
  for (int a = 0; a < 3; ++a)
    for (int sign : {-1, 1}) {
      // Neighbours beyond the map are left out. In sample coordinates cell i has its centre at i,
      // so on an axis of 10 cells the neighbours at -1 and 10 fail the limits -0.5 and 9.5; the
      // half cell of margin absorbs rounding.
      const double index = c[a] + sign;
      if (index < -0.5 || index >= double(mg->Resolution()[a]) - 0.5) continue;
      Vec3D<double> q = centre;
      q[a] += sign * h[a];
      if (test(q)) return true;
    }
  return false;
}

// Run by all workers at once. A worker writes only to cells in planes it has drawn from the shared
// counter, so the grids need no lock. Cells that fail the activity test keep the value they were
// prepared with.
void RayMarcher::ComputeScatteringMaps(const EvaluationThreadData& data) {
  if (!density_ || maps_.empty() || !maps_.front().map) return;
  const LONG w = data.threadIndex;
  const RenderGrid* mg = maps_.front().map->GetGrid(0);
  const GridSpace& ms = mg->placement;
  const bool fireLight = fireLight_.strength > 0.0 && temperature_;
  const std::size_t lightEntries = std::min(lights_.size(), maps_.size());
  const bool absorbs = mapAbsorption_.x != 0.0 || mapAbsorption_.y != 0.0 || mapAbsorption_.z != 0.0;
  const bool fireAbsorbs = mapAbsorption_.x > 0.0 && mapAbsorption_.y > 0.0 && mapAbsorption_.z > 0.0;
  // The reach a cell's block needs for its activity test to read only empty blocks: a neighbour
  // lies one map cell off, whose base cell moves at most ceil(cells) + 1 (rounding) density cells.
  std::int32_t emptyReach = 0;
  if (MaySkipEmpty(density_->GetSourceGrid(0))) {
    // Example: a map cell spanning 2 density cells gives ceil(2) + 1 = 3 cells, which round up to
    // 1 block, so the reach is 2: the block and its direct neighbours must be empty. When the span
    // needs 15 blocks or more, the reach stays 0 and every cell is tested by lookup.
    const Vec3D<double> cells = Mul(ms.cellSizeAxis, density_->GetSourceGrid(0)->placement.invCellSize);
    double most = 0.0;
    for (int a = 0; a < 3; ++a) most = std::max(most, std::ceil(cells[a]) + 1.0);
    const double blocks = std::ceil(most / kEmptyBlock);
    if (std::isfinite(most) && blocks < kEmptyReach) emptyReach = std::int32_t(blocks) + 1;
  }
  for (std::int32_t k = mapNextPlane_.fetch_add(1); k < mapPlanes_; k = mapNextPlane_.fetch_add(1)) {
    // The break test runs once per plane, so a cancelled render still finishes the rows of the
    // plane in hand; the remaining planes are left untouched.
    if (data.parentThread && data.parentThread->TestBreak()) return;
    for (std::int32_t j = 0; j < mg->ny; ++j)
      for (std::int32_t i = 0; i < mg->nx; ++i) {
        const Vec3D<double> centre = Mul(Vec3D<double>{i + 0.5, j + 0.5, k + 0.5}, ms.cellSizeAxis);
        if (!CellActive(centre, emptyReach)) continue;
        const Vec3D<double> world = LocalToWorld(ms, centre);
        const std::int64_t cell = mg->Index(i, j, k);
        for (std::size_t r = 0; r < lightEntries; ++r) {
          const RayLight* light = lights_[r].light;
          ScatteringMapSet& m = maps_[r];
          if (!light || !m.map || !m.firstCopy || !m.secondCopy) continue;
          Vector col, lv;
          const Vector at(world.x, world.y, world.z);
          volumeData_->IlluminateSurfacePoint(light, &col, &lv, at, Vector());
          // The scene's shadow is applied to the light's colour before the smoke's own absorption,
          // so the march starts from light that is already shadowed.
          if (shadowSwitch_) col = MulComponents(col, volumeData_->CalcShadow(light, at, RAYBIT_CURR_CUSTOM));
          Vec3D<double> value = ToVec(col);
          // With no map absorption the march would not dim the light, so the shadowed colour is
          // stored directly and the costly march is saved.
          if (absorbs) {
            const double d = Length(ToVec(light->pos) - world);
            RaySegment s;
            MakeRaySegment(s, world, world + ToVec(lv) * d);
            MarchResult out;
            MarchShadowRay(out, s, value, mapSteps_, w);
            value = out.colour * lights_[r].weight;
          }
          m.map->GetGrid(0)->cells[cell] = value.x;
          m.firstCopy->GetGrid(0)->cells[cell] = value.y;
          m.secondCopy->GetGrid(0)->cells[cell] = value.z;
        }
        if (!fireLight) continue;
        ScatteringMapSet& F = maps_.back();
        if (!F.map || !F.firstCopy) continue;
        // Without a level set these zeros stand: the cell gets a transmittance of 1, a temperature
        // of 0 and no direction.
        double D = 0.0, nT = 0.0, dist = 0.0;
        Vec3D<double> dir;
        if (levelset_ && levelset_->GetGrid(0)) {
          const RenderGrid* lg = levelset_->GetGrid(0);
          Vec3D<double> u = ToLocal(*lg, world);
          LevelsetDirection(levelset_, dir, u, dist, double(lg->placement.cellSize));
          // Displaced after the level set lookup, so the distance and direction belong to the
          // undisplaced position and only the temperature is read at the moved one.
          displacer_.Displace(u);
          double t = 0.0;
          SampleTemperature(u, *temperature_->GetSourceGrid(0), temperatureSettings_, t, nT);
          // Converts the distance from grid-local to document units, which the falloff and the
          // segment below are given in.
          D = dist * lg->placement.sizeOverExtent.x;
        }
        // The share of the falloff distance covered: 25 out of 100 gives 0.25, and anything beyond
        // 100 is held at 1, where the fire's light is gone.
        const double falloff = std::min(D / fireLight_.falloff, 1.0);
        double red = 1.0;
        if (dist > 0.0 && fireAbsorbs) {
          RaySegment s;
          // The gradient points towards growing distance, so going back along it by D leads from
          // the cell to the fire's surface.
          MakeRaySegment(s, world, world - dir * D);
          MarchResult out;
          MarchShadowRay(out, s, Vec3D<double>{1.0, 1.0, 1.0}, mapSteps_, w);
          // Smoke and distance both dim the fire: a transmittance of 0.8 at a falloff of 0.25
          // gives 0.6. Cells within the surface skip this and keep 1.
          red = out.transmittance.x * (1.0 - falloff);
        }
        F.map->GetGrid(0)->cells[cell] = red;
        F.firstCopy->GetGrid(0)->cells[cell] = nT * fireLight_.temperatureScale;
        if (fireLight_.directional && F.vectorGrid) F.vectorGrid->cells[cell] = dir;
      }
  }
}

void RayMarcher::LevelsetDirection(const RenderLevelsetChannel* levelset, Vec3D<double>& direction,
                                   Vec3D<double>& u, double& distance, double cellSize) {
  // Without a grid only the direction is reset; distance and u keep the caller's values, so both
  // must be initialised before the call.
  direction = Vec3D<double>{};
  const RenderGrid* g = levelset ? const_cast<RenderLevelsetChannel*>(levelset)->GetGrid(0) : nullptr;
  if (!g) return;
  const Vec3D<double> c = LocalToSample(g->placement, u);
  distance = g->SampleSmooth(c.x, c.y, c.z);
  const Vec3D<double> grad = g->InterpolateGradient(c.x, c.y, c.z);
  const double l = Length(grad);
  // Where the level set is flat there is no direction; the zero vector avoids a division by zero
  // and leaves u in place below.
  direction = l > 0.0 ? grad / l : Vec3D<double>{};
  // At a negative distance u moves along the gradient until about one cell remains: a distance of
  // -3 with a cell size of 1 shifts it by 2, to a distance of about -1. The distance returned is
  // still the one measured at the original u.
  if (distance < 0.0) u = u - direction * (distance + cellSize);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
