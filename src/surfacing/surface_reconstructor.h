// @brief The surface reconstructor (`SurfaceReconstructor`, engine type 90): once a frame, in stage
// 20 ("Reconstruction"), the particles of one type of a particle group become an implicit grid over
// their bounding box, negative inside the liquid; the implicit mesher meshes it in stage 21.
//
// Prepare weighs the particles (constraints, density limit, the solver's level set), places the
// grid (the particles' box widened by a radius and five voxels) and builds the evaluator; Execute
// fills the grid's inner nodes in z slabs on the host pool; Finish keeps the result until the next
// frame's Finish:
//
//   const EGrid<double, double>* g = reconstructor->GetImplicitGrid();   // null until a frame ran
//   double v = reconstructor->SampleField(x, y, z);
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/carried_state.h"
#include "core/channel.h"
#include "core/engine_object.h"
#include "core/grid.h"
#include "core/grid_budget.h"
#include "core/worker_threads.h"
#include "particles/anisotropy_settings.h"
#include "particles/points_to_implicit_grid.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

template <class T>
class Kernel;

class SurfaceReconstructor : public iObject, public iCachedDomainHolder, public iObjectGridSource, public iCarriedState {
 public:
  using GridD = EGrid<double, double>;

  enum : LONG {
    kParamRenderOnly = 1000,
    kParamGroup = 1001,
    kParamParticleType = 1002,
    kParamContainer = 1003,
    kParamLevelSetDepth = 1004,
    kParamMethod = 1005,
    kParamNeighbourMinimum = 1006,
    kParamAnisotropyNeighbours = 1007,
    kParamRadiusScale = 1008,
    kParamRadiusFactor = 1009,
    kParamDensityLimit = 1010,
    kParamMassWeighting = 1012,
    kParamFilter = 1013,
    kParamAnisotropyRatio = 1014,
    kParamAnisotropyMode = 1015,
    kParamAnisotropyScale = 1016,
    kParamDivisor = 1017,
    kParamStored = 1018,
    kParamRefine = 1021,
    kParamLowThreshold = 1022,
    kParamHighThreshold = 1023,
    kParamKernel = 1024,
    kParamPositionSource = 1027,
    kParamConstraints = 2502,
  };
  static constexpr LONG kPriority = 6;
  static constexpr LONG kLeafSize = 16;
  static constexpr LONG kNeighbourLimit = 72;
  // Host plug-in ids of the liquid containers whose solvers give the level-set test.
  static constexpr LONG kLiquidContainer = 1300003;
  static constexpr LONG kViscousContainer = 1300004;

  // Which particles take part, and what decides it.
  struct WeightRecord {
    std::int32_t taking = 0;
    ParticleFactory* factory = nullptr;
    const GridD* surface = nullptr;
    double densityLimit = 0.0;
    double negativeDepth = 0.0;
  };

  SurfaceReconstructor(BaseObject* host, TolumScene* scene);
  // Parameters, links, placement, weights and the own particle group; no evaluator, and a grid of
  // its own when the source has one.
  SurfaceReconstructor(const SurfaceReconstructor& other);
  SurfaceReconstructor& operator=(const SurfaceReconstructor&) = delete;
  ~SurfaceReconstructor() override;

  int GetTypeId() const override { return kTypeSurfaceReconstructor; }
  int GetCategory() const override { return kCategoryGeometry; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitParticles; }
  bool IsSerial() const override { return true; }
  bool RunsOnCachedFrame() const override { return true; }
  iBase* Clone() const override { return CloneAs(*this); }

  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SyncDirtyState() override;
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  // The worker operation of the fill: the evaluator over the slab, or, during Execute's pass, over
  // z layers of the slab's x and y extent taken in turn from a shared counter (the far layers cost
  // little, so fixed slabs would leave workers idle).
  void Execute(MPdata& slab);

  // Smooth sample of the implicit grid at sample coordinates; 0 without grid.
  double SampleField(double x, double y, double z) const;
  // The result of the last finished frame; null before one, or after a frame that failed.
  GridD* GetImplicitGrid() const { return implicitGrid_; }
  const GridD* GetOfferedGrid() const override { return implicitGrid_; }
  GridDomain& GetCacheDomain() override { return cacheDomain_; }
  // A grid the grid cache played back (host allocator) replaces the implicit grid; null is ignored.
  void AdoptCachedGrid(GridD* grid);

  // The implicit grid is kept into the next frame, whose volumes and smoothers read it before its
  // reconstruction.
  bool CarriesState() const override { return implicitGrid_ != nullptr; }
  void DigestKept(StateDigest& digest) const override {
    if (implicitGrid_) digest.AddGrid(*implicitGrid_);
  }
  // Held by a grid cache's file of it, or by a file of the particles it is made from: a played frame
  // reconstructs it from them. Particles imported from a host object are not the scene's to hold.
  bool IsHeld(const std::vector<HeldState>& held) const override;

  // Prepare's steps, each usable on its own.
  void WeighParticles();
  // Decides one particle that the constraints left with weight w: its surface mark and the count.
  void ClassifyParticle(TolumParticle& particle, double w);
  // The particles' box widened by the margin, within the box of the liquid served (the linked
  // container's, else that of the liquids that move the source group) and its margin; particles
  // beyond it are counted, said once and left out. Also what the grid asks (GetGridRequest).
  void ComputeGridPlacement();

  ParticleGroup* GetSourceGroup() const { return sourceGroup_; }
  iBase* GetSolver() const { return solver_; }
  const WeightRecord& GetWeights() const { return weights_; }
  const PointsToImplicitGrid* GetEvaluator() const { return evaluator_; }
  const VecInt3D& GetResolution() const { return resolution_; }
  const GridRequest& GetGridRequest() const { return gridRequest_; }
  const Vec3D<double>& GetSize() const { return size_; }
  const Vec3D<double>& GetOrigin() const { return origin_; }
  float GetCellSize() const { return cellSize_; }
  const AnisotropySettings& GetAnisotropy() const { return anisotropy_; }
  LONG GetPositionProperty() const;

 private:
  // A frame is computed only when dirty and not played back from the grid cache.
  bool CanRun() const;
  // The resolution divisor must be positive and finite; otherwise no frame is ready.
  bool DivisorUsable() const;
  // The box of the liquid served and the name of (the first) container; false when none.
  bool FindServedBox(Vec3D<double>& lo, Vec3D<double>& hi, std::string& name) const;

  std::vector<iBase*> constraints_;
  ParticleGroup* sourceGroup_ = nullptr;
  iBase* solver_ = nullptr;
  Kernel<double>* kernel_ = nullptr;
  LONG particleType_ = 0;
  LONG method_ = 0;
  LONG positionSource_ = 0;
  bool renderOnly_ = false;
  double levelSetDepth_ = 0.0;
  double densityLimit_ = 0.0;
  double radiusScale_ = 0.0;
  double stored1018_ = 4.0;
  bool filter_ = false;
  double divisor_ = 1.0;
  float cellSize_ = 0.0f;
  Vec3D<double> spacing_;
  VecInt3D resolution_;
  Vec3D<double> size_;
  Vec3D<double> origin_;
  GridRequest gridRequest_;
  bool servedBox_ = false;
  bool massWeighting_ = false;
  bool refine_ = false;
  double lowThreshold_ = 0.0;
  double highThreshold_ = 1.05;
  LONG neighbourMinimum_ = 1;
  double radiusFactor_ = 3.0;
  AnisotropySettings anisotropy_;
  WeightRecord weights_;
  KdPointFilter filterRecord_;
  PointsToImplicitGrid* evaluator_ = nullptr;
  // The running pass's z layers from layerBegin_ on, one a chunk, handed out as workers finish.
  std::int32_t layerBegin_ = 0;
  ChunkQueue layers_;
  bool sharedLayers_ = false;
  GridD* implicitGrid_ = nullptr;
  // The scene's group whose particles of the type made the implicit grid; null for a grid played
  // back or made from particles imported from a host object.
  const ParticleGroup* madeFrom_ = nullptr;
  GridDomain cacheDomain_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
