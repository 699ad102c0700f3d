// @brief `FoamSprayBubbles` (engine type 97, node 1300077): secondary diffuse particles of a FLIP
// liquid. In stage 22 it runs two iterations a step: iteration 0 emits foam, spray and bubbles
// (mode 0 on the implicit mesher's surface, mode 1 from the liquid particles), iteration 1 moves
// the diffuse particles between kinds by their depth; each Finish joins what the workers made,
// hands foam and spray over to the host's particle system or an outside one, and moves the
// particles living there between their foam and spray containers.
//
//   // every step, per iteration: Prepare -> PrepareExecute -> Execute on each worker -> Finish
//   const EGrid<double, double>* K = foam->GetCurvatureGrid();
//   foam->GetParticleGroup();   // unused: diffuse particles live in the output group's type 3
//
// Repeatable: every worker draws from its own generator (scene seed + 97 + index) and stages what
// it makes in lists of its own, joined after the pass in worker order; the seed and the worker
// count fix the particles, their order and their ids.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "core/carried_state.h"
#include "core/engine_object.h"
#include "core/grid.h"
#include "description/tl_foamspraybubbles.h"
#include "geometry/tri_mesh.h"
#include "particles/particle_kdtree.h"
#include "surfacing/curvature_grid.h"
#include "surfacing/polygon_value_distributor.h"

class BaseSceneHook;
struct OutsideParticleLibrary;
struct OutsideParticle;

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ImplicitMesher;
class SurfaceReconstructor;

// The host matrix whose axes are a = normalise(-d.z, 0, d.x) (x when d lies along y),
// normalise(a x d) and -d at `offset` (identity axes for d = 0), inverted: local space into a frame
// whose x-y plane is the plane through `offset` across d.
Matrix MatrixFromDirection(const Vec3D<double>& offset, const Vec3D<double>& d);

// Interpolation weights of p against a polygon of n vertices, from the x and z components only;
// a vertex that p coincides with gets 1e-5 before the normalisation.
void ComputePolygonWeightsXZ(const Vec3D<double>& p, const Vec3D<double>* vertices, std::int32_t n, double* weights);

// The trapped-air measure of a liquid particle at x moving with v (before its clamp): over the
// liquid particles within sqrt(h2), weights W = 1 - d^2 / h2 of (1 - v_ij . x_ij) |v_ij|, divided by
// the sum of the weights; velocities are scaled by `velocityScale`. `scratch` holds the neighbours.
double TrappedAirMeasure(const ParticleKdTree& tree, const ParticleFactory& liquid, const Vec3D<double>& x,
                         const Vec3D<double>& v, double h2, double velocityScale,
                         std::vector<ParticleKdTree::Result>& scratch);

// (min(I, hi) - min(I, lo)) / (hi - lo); equal bounds give a step: 0 below, 1 at or above.
double ClampPotential(double I, double lo, double hi);

class FoamSprayBubbles : public iObject, public iCarriedState {
 public:
  using GridD = EGrid<double, double>;

  static constexpr LONG kPriority = 40;
  static constexpr int kStageVisualPost = 22;
  static constexpr LONG kParamConstraints = 2502;
  static constexpr LONG kHostTag = 1311100;  // outside particles: the frame they were made in
  // Kinds (EmitFoamParticle) and their flag words.
  enum Kind : int { kBubble = 0, kFoam = 1, kSpray = 2 };
  static constexpr std::uint16_t kFlagsBubble = 0x1a13;
  static constexpr std::uint16_t kFlagsFoam = 0x1213;
  static constexpr std::uint16_t kFlagsSpray = 0x1613;
  static constexpr std::uint16_t kJustEmitted = 0x10;
  static constexpr std::uint16_t kSprayBit = 0x400;
  static constexpr std::uint16_t kBubbleBit = 0x800;

  FoamSprayBubbles(BaseObject* host, TolumScene* scene);
  // Parameters only: grids, mesh copy, distributor and held particles are rebuilt by the copy.
  FoamSprayBubbles(const FoamSprayBubbles& other);
  FoamSprayBubbles& operator=(const FoamSprayBubbles&) = delete;
  ~FoamSprayBubbles() override;

  int GetTypeId() const override { return kTypeFoamSprayBubbles; }
  int GetCategory() const override { return kCategoryOperator; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitParticles; }
  bool IsSerial() const override { return false; }
  bool IsIterative() const override { return true; }
  bool PrepareEachIteration() const override { return true; }
  iBase* Clone() const override { return CloneAs(*this); }

  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SyncDirtyState() override;
  bool RunsBefore(const iBase& other) const override;
  void Reset() override {
    iObject::Reset();
    handedOver_ = false;
    levelMadeAt_ = kNotMade;
  }
  // What a later frame goes on from: the level set where a later frame reads it as it is (the
  // liquid-particle mode when neither source is found, the transfers of particles living in the
  // host's or an outside system), and particles handed to those systems, which live on there. The
  // curvature grid, the mesh copy and the counts a frame evaluated again rolls back to are made anew
  // whenever the frame time moves, before anything reads them.
  bool CarriesState() const override { return handedOver_ || (L_ && LevelSetReadLater()); }
  // Held when this frame made the level set from its own sources: a played frame makes it anew from
  // them (whatever holds the sources answers for them). Particles handed over are held by nothing.
  bool IsHeld(const std::vector<HeldState>& held) const override;
  // Whether particles were handed over, and the level set where a later frame may read it.
  void DigestKept(StateDigest& digest) const override;
  // Whether a later frame may read the level set as this one left it (see CarriesState).
  bool LevelSetReadLater() const {
    return settings_.sourceMode == 1 || outsideFoam_ || outsideSpray_ || hostFoam_ || hostSpray_;
  }
  void Prepare(int flags) override;
  void PrepareExecute(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  // One diffuse particle of `kind`, life in seconds, staged on `thread` until the pass ends. With
  // `engine` it joins the own store whatever the links say (particles taken back from the outside
  // systems, which must not wait for a hand-over that has already run).
  void EmitFoamParticle(const Vec3D<double>& position, const Vec3D<double>& velocity, float life, int kind,
                        std::int32_t thread, bool engine = false);
  void EmitFromMeshSurface(std::int32_t thread);
  // One surface sample at W (normal n, curvature value): the constraint gate, then spray before
  // foam; the fluid velocity and its curl sampled at W, or given.
  void EmitSurfaceSample(const Vec3D<double>& W, const Vec3D<double>& n, double value, std::int32_t thread);
  void EmitSurfaceSampleWith(const Vec3D<double>& W, const Vec3D<double>& n, double value, const Vec3D<double>& V,
                             const Vec3D<double>& curl, std::int32_t thread);
  void EmitFromLiquidParticles(std::int32_t thread);
  void UpdateDiffuseParticles(std::int32_t thread);
  void ClassifyDiffuseParticles(std::int32_t thread);
  double TrappedAirPotential(const TolumParticle& p, std::int32_t thread);
  double WaveCrestPotential(const TolumParticle& p, const Vec3D<double>& normal, double curvature) const;
  double KineticEnergyPotential(const TolumParticle& p) const;
  std::int32_t DiffuseParticleCount(double kinetic, double waveCrest, double trappedAir) const;

  // What the workers staged, into their targets in worker order.
  void JoinStaged();
  void HandOverToHostSystem();
  void HandOverToOutsideSystem();
  void TransferHostSystemParticles(std::int32_t thread);
  void TransferOutsideParticles();
  void ClearHeldParticles();
  bool HasHeldParticles() const;
  void ClearCurvatureBorder();

  // Level set, curvature grid, mesh copy and distributor for this step; false when the sources
  // cannot be had. A frame evaluated again first takes back what its first evaluation made.
  bool PrepareSources(bool force);
  void PlaceCurvatureGrid(const GridD* R);
  // The per-vertex curvature of the mesh copy from the curvature grid, smoothed 1027 times; false
  // when it cannot be had.
  bool BuildDistributor();

  // Accessors for the host object and tests.
  const GridD* GetCurvatureGrid() const { return K_; }
  const GridD* GetLevelSet() const { return L_; }
  const PolygonValueDistributor_STL* GetDistributor() const { return distributor_.get(); }
  const TriMesh& GetMeshCopy() const { return meshCopy_; }
  TriMesh& GetMeshCopy() { return meshCopy_; }
  ParticleFactory& GetHeldFoam() { return heldA_; }
  ParticleFactory& GetHeldSpray() { return heldB_; }
  ParticleGroup* GetLiquidGroup() const { return liquid_; }
  ParticleGroup* GetOutputGroup() const { return output_; }
  // The type-3 store new diffuse particles join: the output group's, else the liquid group's.
  ParticleFactory* GetDiffuseFactory() const;
  double GetEmissionCellSize() const { return he_; }
  const VecInt3D& GetCurvatureResolution() const { return kRes_; }
  std::int32_t GetRecordedDiffuseCount() const { return diffuseCount_; }
  LONG GetRecordedHostCount() const { return hostCount_; }
  std::vector<std::mt19937>& GetGenerators() { return generators_; }
  // Triangles and liquid particles are cut into chunks of this many; each chunk draws from a stream
  // of its own, so that a sample's numbers do not depend on the worker that takes its chunk.
  // PrepareExecute gives every worker a run of whole chunks (`SplitChunkRuns`).
  static constexpr std::int32_t kChunk = 64;
  // For tests that drive the passes by hand: the ranges PrepareExecute would set.
  void SetRange(std::int32_t thread, std::int32_t begin, std::int32_t end);
  void SetTriangleRange(std::int32_t thread, std::int32_t begin, std::int32_t end);
  // Workers the staged lists are sized for (PrepareExecute sizes them to the scene's count).
  void SizeWorkers(std::int32_t workers);

  struct Settings {
    std::int32_t sourceMode = 0;
    double subdivision = 1.5;
    double spacing = 0.5;
    std::int32_t smoothing = 0;
    bool foamOn = true, foamToSpray = true;
    double depthFactor = 0.01;
    double foamCurvature = 0.3;
    double foamLife = 4.0, foamLifeVariation = 0.35;
    double foamSpeed2 = 1.0, foamSpeedVariation = 0.2;
    double foamVorticity2 = 0.25, foamVorticityVariation = 0.2;
    bool sprayOn = true, sprayToFoam = true, bubblesOn = false;
    double sprayMass = 0.3, sprayDrag = 0.3;
    double sprayCurvature = 0.3;
    double spraySpeed2 = 1.0, spraySpeedVariation = 0.2;
    double spraySecond2 = 0.25, spraySecondVariation = 0.2;
    double sprayLife = 20.0, sprayLifeVariation = 0.35;
    double sprayGain = 1.0, sprayGainVariation = 0.8;
    double sprayPush = 0.1, sprayPushVariation = 0.0;
    double sprayAngle = 0.0, sprayAngleVariation = 0.0;
    bool keepFluidSpeed = false;
    std::int32_t waveCrestCoefficient = 100000, trappedAirCoefficient = 10000;
    double waveCrestLow = 2.0, waveCrestHigh = 8.0;
    double trappedAirLow = 5.0, trappedAirHigh = 20.0;
    double kineticLow = 1.5, kineticHigh = 50.0;
  };
  Settings& GetSettings() { return settings_; }
  // The derived values ReadParameters sets from the settings and the scene: h_e, thresholds / h_e,
  // the push in cells, the velocity scale.
  void DeriveValues();

 private:
  // Which of the own store and the two held stores a staged particle goes to.
  enum Target : int { kOwn = 0, kHeldFoam = 1, kHeldSpray = 2 };
  struct alignas(64) Staged {
    std::vector<TolumParticle*> lists[3];
  };

  // The worker's draws from here on are those of `chunk` of the triangles (source 0) or the
  // liquid particles (source 1); its generator is seeded at the chunk's first draw.
  void StartChunk(std::int32_t thread, std::int32_t source, std::int32_t chunk);
  double Draw(std::int32_t thread);
  double VariationFactor(double a, std::int32_t thread);
  Vec3D<double> CellCoordinates(const Vec3D<double>& x) const;
  const GridSpace* Placement() const;
  bool Ready() const { return HasState(kStateDataReady) && IsDirty(); }
  // Whether the group the diffuse particles live in played them from a cache this frame.
  bool DiffusePlayed() const;
  void DestroyStaged();
  void UndoFrame();
  void SampleFluidVelocity(const Vec3D<double>& W, Vec3D<double>& V, Vec3D<double>& curl) const;
  // Host system: a new particle or an overwrite of index `n`.
  void WriteHostParticle(BaseObject* group, LONG n, bool create, const TolumParticle& q);
  void ReemitHostSystemParticle(int kind, LONG index, const Vec3D<double>& position);
  // Host particle `id` into the outside container, else a new particle of the host group, with
  // `velocity`; the source ends. False (nothing changed) when neither takes it.
  bool HandHostParticle(LONG id, BaseObject* outside, BaseObject* group, const Vector& velocity);
  // A new particle of a host group; false when the system makes none.
  bool CreateHostParticle(BaseObject* group, const Vector& position, const Vector& velocity, const BaseTime& life,
                          Real radius, Real mass);
  void EndOutside(const OutsideParticleLibrary& lib, OutsideParticle* p);

  Settings settings_;
  std::vector<iBase*> constraints_;
  ParticleGroup* liquid_ = nullptr;
  ParticleGroup* output_ = nullptr;
  iBase* solver_ = nullptr;
  ImplicitMesher* mesher_ = nullptr;
  SurfaceReconstructor* reconstructor_ = nullptr;
  BaseObject* outsideSpray_ = nullptr;  // link 1002
  BaseObject* outsideFoam_ = nullptr;   // link 1012
  BaseSceneHook* hostSystem_ = nullptr;
  BaseObject* hostSpray_ = nullptr;
  BaseObject* hostFoam_ = nullptr;

  double he_ = 0.0;
  double foamThreshold_ = 0.0;   // 1053 / h_e
  double sprayThreshold_ = 0.0;  // 1105 / h_e
  double pushLength_ = 0.0;      // 1114 x cell
  double cell_ = 0.0, cell2_ = 0.0;
  double velocityScale_ = 0.0;
  bool toldSubdivision_ = false;

  std::int32_t diffuseCount_ = 0;
  LONG hostCount_ = 0;
  bool handedOver_ = false;  // a particle went to the host's or an outside system since the start
  static constexpr LONG kNotMade = LONG(-2147483647 - 1);
  LONG levelMadeAt_ = kNotMade;  // the frame whose sources the level set was made from
  VecInt3D kRes_;
  Vec3D<double> kSize_, kOrigin_;
  std::int32_t levelKind_ = 14;

  std::int32_t triStart_[64] = {}, triEnd_[64] = {};
  std::int32_t partStart_[64] = {}, partEnd_[64] = {};
  TriMesh meshCopy_;
  std::vector<std::mt19937> generators_;
  struct alignas(64) DueSeed {
    std::uint32_t seed = 0;
    bool due = false;
  };
  std::vector<DueSeed> dueSeeds_;  // per worker: the seed of the chunk it started, until its first draw
  std::unique_ptr<PolygonValueDistributor_STL> distributor_;
  GridD* K_ = nullptr;
  GridD* L_ = nullptr;
  ParticleFactory heldA_;
  ParticleFactory heldB_;
  std::vector<Staged> staged_;
  std::vector<std::vector<ParticleKdTree::Result>> scratch_;  // per worker: trapped-air neighbours
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
