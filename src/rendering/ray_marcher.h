// The gas material's volume ray marcher. At render start Precompute copies the simulation's
// density, colour, temperature and fire channels, reads the material's settings, runs the render
// preprocessors and builds the fire level set, the per-light scattering maps and the
// multiple-scattering grids on an evaluation pool. Then every render thread may call MarchRay,
// MarchShadowRay and AccumulateLights at once; they only read (the jitter of a march is a hash of its segment,
// so a picture is the same bits for any number of render threads).
//
//   RayMarcher m(nullptr, nullptr);
//   if (!m.Precompute(irs, *material->GetDataInstance())) return;   // renders transparent
//   MarchResult r;
//   RaySegment s;
//   MakeRaySegment(s, a, b);
//   m.MarchRay(r, s, vd);                        // colour and transmittance of a..b
//   m.AccumulateLights(vd, s, extra);            // multiple scattering, when on
//   m.Finish();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/blackbody.h"
#include "core/channel.h"
#include "core/engine_object.h"
#include "core/evaluation_pool.h"
#include "core/grid_space.h"
#include "core/ray_segments.h"
#include "core/vec3d.h"
#include "host/base_container.h"
#include "host/c4d_noise.h"
#include "host/gradient.h"
#include "host/render.h"
#include "rendering/diffusion.h"
#include "rendering/phase_functions.h"
#include "rendering/render_channels.h"
#include "rendering/velocity_displacer.h"

class BaseSceneHook;
class InExcludeData;

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

class RenderGridPreprocessor;

// The density record's noise (material parameters 2301 to 2317).
struct NoiseSettings {
  bool enabled = false;           // 2301
  double frequency = 1.0;         // 1 / 2306
  double timeFactor = 0.0;        // 2309
  std::int32_t octaves = 1;       // 2308, truncated
  std::int32_t type = NOISE_DEFAULT;  // 2305
  std::int32_t space = 0;         // 2302: 0 simulation space, otherwise grid-local
  Vec3D<double> axisScale{1.0, 1.0, 1.0};  // 1 / 2307 per component
  bool absolute = false;          // 2313
  Gradient* curve = nullptr;      // 2303, not owned
  std::int32_t seed = 0;          // 2304
  double contrast = 1.0;          // 2317
  double brightness = 0.0;        // 2316
  double lowClip = 0.0;           // 2314
  double highClip = 1.0;          // 2315
  std::int32_t repeat = 0;        // 2310
  double sampleRadius = 0.25;     // 2312
  double detailAttenuation = 0.25;  // 2311
  double time = 0.0;              // never written: the noise is the same in every frame
};

// The curve's colour at x; without a curve, (x, x, x). Curves that map a number to a number use
// the first component.
Vec3D<double> CurveColor(const Gradient* curve, double x);

// A two-speed march: fine step, coarse step, jitter amount.
struct MarchSteps {
  double fine = 0.0;
  double coarse = 0.0;
  double jitter = 0.0;
};

struct ChannelSampleSettings {
  bool raw = false;                // no remapping
  double threshold = 0.0;
  std::int32_t interpolation = 0;  // 1 tricubic, otherwise trilinear
  double valueScale = 0.0;
  const Gradient* curve = nullptr;
  NoiseSettings noise;
};

struct EmissionColorSettings {
  const Gradient* curve = nullptr;  // 2602
  std::int32_t mode = 0;            // 0 blackbody, otherwise the curve
  const BlackbodyColorTable* table = nullptr;
  std::int32_t colorSystem = 0;
  Vec3D<double> white;
  double temperatureScale = 0.0;
  double intensity = 0.0;
  bool adapt = false;
  bool gamma = false;
};

struct FireLightSettings {
  const Gradient* curve = nullptr;  // 2754
  std::int32_t mode = 0;
  const BlackbodyColorTable* table = nullptr;
  double temperatureScale = 0.0;
  double intensity = 0.0;
  double falloff = 0.0;
  double strength = 0.0;
  double emissionAbsorption = 0.0;
  bool directional = false;
};

struct RenderLight {
  double weight = 1.0;
  const RayLight* light = nullptr;  // the host's
};

// Colour, transmittance and three values that stay 0.
struct MarchResult {
  Vec3D<double> colour;
  Vec3D<double> transmittance{1.0, 1.0, 1.0};
  double unused[3] = {0.0, 0.0, 0.0};
};

// Along a segment: path term, absorption depth, scattering depth.
struct DepthAccumulator {
  double path = 0.0;
  double absorption = 0.0;
  double scattering = 0.0;
};

// One render light's multiple-scattering grids; every member owned and possibly null.
struct ScatterLightRecord {
  ScatterLightRecord() = default;
  ScatterLightRecord(const ScatterLightRecord&) = delete;
  ScatterLightRecord& operator=(const ScatterLightRecord&) = delete;
  ~ScatterLightRecord();

  const RayLight* light = nullptr;
  RenderGrid* depth = nullptr;  // scattering optical depth towards the light
  RenderGrid* path = nullptr;   // path term towards the light
  BlurPyramid* luminance = nullptr;
};

// The simulation channels a render reads; none owned.
struct RenderSources {
  RenderScalarChannel* density = nullptr;
  RenderVectorChannel* colour = nullptr;
  RenderScalarChannel* temperature = nullptr;
  RenderScalarChannel* fire = nullptr;
  RenderVelocityChannel* velocity = nullptr;
  BaseSceneHook* hook = nullptr;  // where constraint lists find their engine objects
};

// Moves the segment's parameter on by `by`, stopping at its end (end flag set); answers the
// length moved. clearEnd clears the flag on a step that stays short of the end.
double StepAlong(RaySegment& s, double by, bool clearEnd);
// A march in simulation units along a world segment. Steps and optical depths are simulation
// lengths (a domain of 100 document units must look like a domain of 1); positions stay in the
// document. While the span lives the segment's parameter and length are simulation lengths; At
// gives the world position of the parameter. At scale 1 nothing changes.
class SimulationSpan {
 public:
  SimulationSpan(RaySegment& s, const GridSpace& placement);
  SimulationSpan(const SimulationSpan&) = delete;
  SimulationSpan& operator=(const SimulationSpan&) = delete;
  ~SimulationSpan();
  Vec3D<double> At() const { return s_.start + s_.direction * (s_.t * worldPerSimulation_); }
  // Simulation length of one world unit along the segment.
  double Scale() const { return scale_; }

 private:
  RaySegment& s_;
  double scale_, worldPerSimulation_, worldLength_;
};

// A reduced grid's resolution: each axis times the scale, truncated a hair away from zero.
VecInt3D ScaledResolution(const VecInt3D& res, double scale);

// The blurred luminance at grid-local position q (the levels share the base's origin) for spread
// width w, both in simulation units.
double SampleBlurPyramid(const BlurPyramid& pyramid, const Vec3D<double>& q, double w);

// Appends every light of the render that the exclude list and the lights' host objects allow.
void CollectRenderLights(const InExcludeData* exclude, const VolumeData* vd, const BaseDocument* doc,
                         std::vector<RenderLight>& lights);

class RayMarcher : public iObject {
 public:
  static constexpr std::int32_t kMaxWorkers = 64;
  static constexpr std::uint32_t kGeneratorSeed = 9229837;
  static constexpr double kKelvinOffset = 273.5;
  static constexpr double kLevelsetFar = 1000000.0;
  // The shortest step a march accepts, in cells.
  static constexpr double kMinStepCells = 1e-4;

  RayMarcher(BaseObject* host, TolumScene* scene);
  // The start-offset jitter of a march, in [0, 1): a hash of the segment's end points, so a ray
  // gets the same offset whichever render thread, worker or tile order traces it.
  static double JitterFraction(const RaySegment& seg);
  RayMarcher(const RayMarcher&) = delete;
  RayMarcher& operator=(const RayMarcher&) = delete;
  ~RayMarcher() override;

  // Stages of the precomputation on the evaluation pool; nothing unless prepared.
  void Prepare(int flags) override;
  void PrepareExecute(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  // Frees every render copy, map and grid, the phase functions and the constraint links.
  void Finish() override;

  // Finds the linked channels through the document's scene hook, then PrecomputeFrom. False (the
  // material renders nothing) when there is nothing to render or a setting cannot be had.
  virtual bool Precompute(const InitRenderStruct& irs, const BaseContainer& settings);
  virtual void MarchRay(MarchResult& out, RaySegment& segment, const VolumeData& vd);
  virtual void MarchShadowRay(MarchResult& out, RaySegment& segment, const Vec3D<double>& lightColour,
                              const MarchSteps& steps, LONG thread);
  // Adds the multiple-scattering light of every light to out's colour.
  virtual void AccumulateLights(const VolumeData& vd, RaySegment& segment, MarchResult& out);

  // Precompute with the channels already found.
  bool PrecomputeFrom(const InitRenderStruct& irs, const BaseContainer& settings, const RenderSources& sources);

  // Sampling helpers at a grid-local position.
  bool SampleDensity(const Vec3D<double>& q, const RenderGrid& grid, const ChannelSampleSettings& s,
                     double& value) const;
  bool SampleTemperature(const Vec3D<double>& q, const RenderGrid& grid, const ChannelSampleSettings& s,
                         double& temperature, double& normalised) const;
  static double NoiseFactor(const C4DNoise& noise, const NoiseSettings& settings, const Vec3D<double>& position);
  static Vec3D<double> BlackbodyColor(const EmissionColorSettings& s, double value);
  static Vec3D<double> BlackbodyColor(const FireLightSettings& s, double value);

  void ComputeScatteringMaps(const EvaluationThreadData& data);
  void ComputeScatterGrids(const EvaluationThreadData& data);
  void ScatterLight(const VolumeData& vd, RaySegment& segment, const ScatterLightRecord& r, MarchResult& out);
  enum class DepthMode { Path, View };
  void AccumulateDepth(RaySegment& segment, DepthAccumulator& d, DepthMode mode, LONG thread);
  // Distance and unit gradient of the level set at grid-local u; inside, u moves out past the surface.
  static void LevelsetDirection(const RenderLevelsetChannel* levelset, Vec3D<double>& direction, Vec3D<double>& u,
                                double& distance, double cellSize);

  // Replaces the host noise by one of the seed; false when it cannot be had.
  bool SetNoiseSeed(std::int32_t seed);
  const C4DNoise* GetHostNoise() const { return hostNoise_; }

  // What a caller may inspect after Precompute.
  bool IsPrepared() const { return prepared_ == 1; }
  const RenderScalarChannel* GetDensityCopy() const { return density_; }
  const RenderScalarChannel* GetTemperatureCopy() const { return temperature_; }
  const RenderScalarChannel* GetFireCopy() const { return fire_; }
  const RenderLevelsetChannel* GetFireLevelset() const { return levelset_; }
  const std::vector<ScatteringMapSet>& GetScatteringMaps() const { return maps_; }
  const std::vector<RenderLight>& GetLights() const { return lights_; }
  const RenderGrid* GetMultipleScatteringGrid() const { return msGrid_; }
  const std::vector<std::unique_ptr<ScatterLightRecord>>& GetScatterRecords() const { return msRecords_; }
  const MarchSteps& GetCameraSteps() const { return cameraSteps_; }
  const MarchSteps& GetShadowSteps() const { return shadowSteps_; }
  const MarchSteps& GetMapSteps() const { return mapSteps_; }
  const GridSpace& GetRenderPlacement() const { return placement_; }
  const VelocityGridDisplacer& GetDisplacer() const { return displacer_; }
  bool HadPreprocessor(int which) const { return (preprocessorsRun_ >> which) & 1; }
  double GetGIMultiplier() const { return giMultiplier_; }
  bool GetSwitch(int index) const { return index >= 0 && index < 6 && switches_[index]; }
  bool GetTransparencySwitch() const { return transparencySwitch_; }
  const std::vector<std::string>& GetStatusLog() const { return statusLog_; }

  NoiseSettings densityNoise;

 private:
  struct CurveSlot;
  bool ReadSettings(const BaseContainer& bc, const InitRenderStruct& irs);
  bool SettingsUsable() const;
  bool RunJobs(std::vector<iObject*>& jobs);
  // work(k) for every k in [0, count) on the pool; each plane must write only what it owns.
  void RunPlanes(std::int32_t count, const std::function<void(std::int32_t)>& work);
  void Status(const char* text);
  void BuildFireLevelset();
  bool PostProcessMaps(const BaseContainer& bc, BaseThread* thread);
  void ExtrapolateMap(RenderScalarChannel& map, std::int32_t passes);
  void SetupMultipleScattering();
  void FindGreyMaps();
  void FindEmptyBlocks();
  // SampleScalar for a trilinear lookup of emptyGrid_: 0 without reading the grid in an empty block.
  double SampleSkippingEmpty(const RenderGrid& grid, const Vec3D<double>& q) const;
  // Whether a march may step over empty blocks: a density sample there is then exactly what
  // no sample gives (no displacement, no other channel, a threshold of at least 0).
  bool MaySkipEmpty(const RenderGrid* density) const;
  // For a sample at sample coordinates c of emptyGrid_ on a march whose coordinates move by
  // perT per unit of its parameter: how far on every sample still lies in empty blocks (or beyond
  // the grid past them), keeping eps cells from any occupied block; negative when c's own block
  // is occupied.
  // lookup is the grid's trilinear value at c (0 in an empty block), what SampleSkippingEmpty gives.
  double EmptyAhead(const Vec3D<double>& c, const Vec3D<double>& perT, double eps, double& lookup) const;
  // SampleDensity from the grid's value v at q on.
  bool DensityFrom(double v, const Vec3D<double>& q, const RenderGrid& grid, const ChannelSampleSettings& s,
                   double& value) const;
  // emptyReach > 0: a cell whose block has at least that reach is inactive without a lookup.
  bool CellActive(const Vec3D<double>& q, std::int32_t emptyReach) const;
  // The index in emptyBlocks_ of the block holding density cell (i, j, k).
  std::size_t EmptyBlockOf(std::int32_t i, std::int32_t j, std::int32_t k) const {
    return (std::size_t(k / kEmptyBlock) * std::size_t(emptyBlocksY_) + std::size_t(j / kEmptyBlock)) *
               std::size_t(emptyBlocksX_) +
           std::size_t(i / kEmptyBlock);
  }
  double ScaleBy(std::uint32_t bit, std::int32_t list, double base, const Vec3D<double>& world, LONG thread) const;
  void ShadeSample(const VolumeData& vd, LONG cpu, const Vec3D<double>& p, const Vec3D<double>& q1,
                   const Vec3D<double>& q0, bool bd, double rho, bool bt, double temp, bool bf, double phi,
                   double delta, double rhoMax, double tMax, Vec3D<double>& colour, Vec3D<double>& trans,
                   Vec3D<double>& prevFactor, Vec3D<double>& prevContribution) const;
  // World to grid-local, and grid-local to the simulation space constraints and noise take.
  static Vec3D<double> ToLocal(const RenderGrid& g, const Vec3D<double>& p);
  static Vec3D<double> ToSimulation(const RenderGrid& g, const Vec3D<double>& q);
  static bool Inside(const RenderGrid& g, const Vec3D<double>& p);
  static bool InsideLocal(const RenderGrid& g, const Vec3D<double>& q);
  // The parameter range of a segment's line in which Inside can hold; false when it never does.
  static bool InsideSpan(const RenderGrid& g, const RaySegment& seg, double& tIn, double& tOut);
  const RenderGrid* ReferenceGrid() const;

  std::int32_t prepared_ = 0;
  bool earlyTermination_ = false;
  double giMultiplier_ = 0.0;
  double emissionDensity_ = 0.0;
  std::int32_t emissionSource_ = 0;
  bool switches_[6] = {};
  double renderScale_ = 1.0;
  std::int32_t resampleMode_ = 0;
  VelocityGridDisplacer displacer_;
  C4DNoise* hostNoise_ = nullptr;  // owned
  BlackbodyColorTable blackbody_;
  PhaseFunction* phase_ = nullptr;        // owned; single scattering
  PhaseFunction* secondPhase_ = nullptr;  // owned; multiple scattering
  RenderScalarChannel* density_ = nullptr;  // owned copies
  RenderVectorChannel* colour_ = nullptr;
  RenderScalarChannel* temperature_ = nullptr;
  RenderScalarChannel* fire_ = nullptr;
  RenderGridPreprocessor* densityPre_ = nullptr;  // owned during Precompute
  RenderGridPreprocessor* temperaturePre_ = nullptr;
  RenderGridPreprocessor* firePre_ = nullptr;
  std::uint32_t preprocessorsRun_ = 0;
  std::unique_ptr<EvaluationPool> pool_;  // during Precompute only
  const Gradient* colourCurve_ = nullptr;  // 2227
  ChannelSampleSettings densitySettings_;
  ChannelSampleSettings temperatureSettings_;
  ChannelSampleSettings fireSettings_;
  bool shadowSwitch_ = false;
  bool transparencySwitch_ = false;
  Vec3D<double> shadowTint_;
  double shadowTintStrength_ = 0.0;
  MarchSteps shadowSteps_;
  double lightShadowStrength_ = 0.0;
  Vec3D<double> lightShadowColour_;
  std::vector<ScatteringMapSet> maps_;
  // Per map set: its three grids hold the same cells (a grey light), so one lookup serves all three.
  std::vector<char> greyMaps_;
  // Blocks of kEmptyBlock^3 cells of the final density copy, each with the next cell along every
  // axis, that hold only +0: a trilinear lookup whose base cell lies in one reads only +0 corners,
  // so it is +0 whatever its weights, and most of a smoke's bounding box is such blocks. Per
  // block 0 when it holds density, else r >= 1: every block within r - 1 blocks along each axis
  // is empty too (up to kEmptyReach + 1), so a march can leap over the whole cube at once.
  static constexpr std::int32_t kEmptyBlock = 8;
  static constexpr std::int32_t kEmptyReach = 15;
  const RenderGrid* emptyGrid_ = nullptr;
  std::vector<std::uint8_t> emptyBlocks_;
  std::int32_t emptyBlocksX_ = 0, emptyBlocksY_ = 0;
  double mapScale_ = 0.0;
  std::int32_t mapBlurPasses_ = 0;
  double mapBlur_ = 0.0;
  Vec3D<double> mapTint_;
  Vec3D<double> mapAbsorption_;
  bool mapAveraging_ = false;
  bool tintAfter_ = false;
  MarchSteps mapSteps_;
  EmissionColorSettings emission_;
  RenderLevelsetChannel* levelset_ = nullptr;  // owned
  double levelsetFar_ = kLevelsetFar;
  FireLightSettings fireLight_;
  Vec3D<double> absorption_;
  Vec3D<double> scattering_;
  bool averaging_ = false;
  bool greyAbsorption_ = false;
  double scatterMultiplier_ = 0.0;
  double g_ = 0.0;
  double g2_ = 0.0;
  float lobeWeight_ = 0.7f;
  Vec3D<double> ambient_;
  MarchSteps cameraSteps_;
  GridSpace placement_;
  const VolumeData* volumeData_ = nullptr;
  std::vector<RenderLight> lights_;
  // The map and multiple-scattering passes hand out z planes to whichever worker is free: cells
  // are independent, so the bits do not depend on who takes which plane.
  std::atomic<std::int32_t> mapNextPlane_{0}, msNextPlane_{0};
  std::int32_t mapPlanes_ = 0, msPlanes_ = 0;
  BaseThread* renderThread_ = nullptr;
  std::int32_t poolThreads_ = 1;
  std::vector<std::string> statusLog_;

  // Multiple scattering.
  bool msEnabled_ = false;
  double msMode_ = 0.0;  // mu
  double msGridScale_ = 0.0;
  double msLambda_ = 0.0;
  double msAbsorption_ = 0.0;
  double msScattering_ = 0.0;
  bool msThetaFromG_ = false;
  double msTheta_ = 0.0, msThetaG_ = 0.0;
  double msMinDepth_ = 0.0;
  double msWidthFactor_ = 0.0;
  double msKappa_ = 0.0;
  double msG0_ = 0.0;
  double msMultiplier_ = 0.0;
  double msStep_ = 0.0;
  double msJitter_ = 0.0;
  RenderGrid* msGrid_ = nullptr;  // owned
  GridSpace msClip_;
  double msMean_ = 0.0;
  std::vector<std::unique_ptr<ScatterLightRecord>> msRecords_;

  // Constraint lists in the order 2255, 2461, 2357, 2358, 2359, 2360, 2417, 2418, 2419, 2420, 2654,
  // 2704; bit i of the mask is set when list i holds objects.
  std::uint32_t constraintMask_ = 0;
  std::vector<iBase*> constraints_[12];

  std::vector<std::unique_ptr<Gradient>> curves_;  // the prepared curves, owned
  // What remap operators read their curves from while they run: density, temperature, fire, fire map.
  BaseContainer remapSettings_[4];
};

// Constraint list indices.
enum : std::int32_t {
  kListDensity = 0,
  kListShadow,
  kListAbsorption,
  kListScattering,
  kListPhaseG,
  kListScatterMultiplier,
  kListMsScattering,
  kListMsDensity,
  kListMsG,
  kListMsMultiplier,
  kListTemperature,
  kListFire,
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
