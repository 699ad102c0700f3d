// @brief The liquid solver (`WaterSolver`, engine type 43): the engine object of a liquid or a
// viscous liquid container. It is the gas solver (forces, wall condition, extrapolation, pool)
// plus the liquid particles of the container's particle groups, which carry the velocity from
// substep to substep. Each substep:
//
//   stage 7   the particles sorted into the cells, the surface level set built from them;
//   stage 8   particle velocities splatted onto the faces (first half of the FLIP transfer);
//   stage 9   grid forces and gravity (the gas solver's);
//   stage 10  wall condition, free-surface projection, extrapolation into air and solids;
//   stage 11  the grid's velocity change back onto the particles (second half).
//
//   WaterSolver* liquid = dynamic_cast<WaterSolver*>(scene.FindObject(container, kCategorySolver, ...));
//   const EGrid<double, double>* phi = liquid->GetSurfaceGrid();   // negative inside the liquid
//
// Without a particle group the solver never becomes ready and changes nothing.
#pragma once

#include <vector>

#include "fluids/fluid_solver.h"
#include "fluids/particle_levelset.h"
#include "particles/particle_sort.h"
#include "solvers/free_surface_projection.h"
#include "solvers/hybrid_flip.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleGroup;

class WaterSolver : public FluidSolver, public iFlipTransferOwner, public iParticleLevelsetOwner {
 public:
  enum : LONG {
    kParamGroups = 1201,
    kParamRefreshCached = 1216,
  };
  static constexpr std::int32_t kSurfaceGridId = 13;
  static constexpr double kFarOutside = 1.7976931348623157e308;
  static constexpr std::int32_t kFitCapacity = 8;
  static constexpr std::int32_t kStepCapacity = 16;
  static constexpr ULONG kLiquidStages = (1u << kStageOperators) | (1u << kStageFluidDynamics);

  WaterSolver(BaseObject* host, TolumScene* scene);
  // Groups, sort, transfer, surface, level-set builder, projection and the refresh flag.
  WaterSolver(const WaterSolver& other);
  WaterSolver& operator=(const WaterSolver&) = delete;
  ~WaterSolver() override;

  void Reset() override;
  void FreeData(bool all) override;
  // Whether a cache plays the groups' particles this frame; a played frame leaves the velocity
  // field of the last simulated step behind.
  void SyncDirtyState() override;
  // The gas solver's bound, while the velocity channel is ready.
  void UpdateValueRange() override;
  // The gas solver's fit, then the sort and the surface grid on its cells; false without groups.
  bool FitToBounds(const Vec3D<double>& min, const Vec3D<double>& max) override;
  int GetTypeId() const override { return kTypeWaterSolver; }
  bool ReadParameters(int flags) override;
  // The groups of list 1201 (every group of the scene without the list); false without one.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  String GetName() const override;
  iBase* Clone() const override { return CloneAs(*this); }
  // Stage 7 sorts the particles again before the level set is built.
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  // Wall condition, free-surface projection and extrapolation into air and solids, the constraint
  // before and after; nothing without a pool.
  bool SolvePressure(bool withExtrapolation) override;
  std::int32_t GetSortedGroupCount() const override {
    return sort_.sortedList ? std::int32_t(sort_.sortedList->size()) : 0;
  }
  // The velocity's faces, then "surface" with its count of liquid cells.
  void ExposeGrids(GridVisitor& visitor) const override;
  // Without a group the solver changes nothing. Its velocity field is held only by a grid cache of
  // it: one rebuilt from played particles is not the field the steps left.
  bool CarriesState() const override;
  // Also whether the next step takes its length from played particles.
  void DigestKept(StateDigest& digest) const override;

  // The surface level set: negative inside the liquid, cell-centred on the solver's cells.
  const EGrid<double, double>* GetSurfaceGrid() const override;
  EGrid<double, double>* GetSurfaceGrid() override;
  EGrid<double, double>* GetSurfaceSourceGrid();
  ParticleSort* GetParticleSort() override { return &sort_; }
  const ParticleSort* GetParticleSort() const override { return &sort_; }
  GridBoundary* GetGridBoundary() override { return FluidSolver::GetGridBoundary(); }

  const std::vector<ParticleGroup*>& GetParticleGroups() const { return groups_; }
  HybridFlip& GetFlipTransfer() { return flip_; }
  ParticleToLevelset& GetLevelsetBuilder() { return levelset_; }
  Grid_Incompressibility_FreeSurface& GetFreeSurfaceProjection() { return freeSurface_; }
  bool RefreshesCachedVelocities() const { return refreshCached_; }

 private:
  // The scalar channel of the surface: its own grid id, the largest double outside.
  class SurfaceChannel : public ScalarChannelD {
   public:
    SurfaceChannel(BaseObject* host, TolumScene* scene);
    SurfaceChannel(const SurfaceChannel& other) = default;
    iBase* Clone() const override { return CloneAs(*this); }
  };

  void RepointSteps();
  // The groups of list 1201 as the document now has them: the links are released between frames.
  std::vector<iBase*> ListedGroups() const;
  // A cached frame's particles take the grid velocity (the transfer's last phase alone, PIC).
  void RefreshCachedVelocities();
  // The field the next advection traces through, from the played particles: their velocities
  // splatted onto the faces, made free of divergence and extrapolated; the particles keep theirs.
  void RebuildFieldFromParticles();

  std::vector<ParticleGroup*> groups_;  // the scene's
  ParticleSort sort_;
  HybridFlip flip_;
  SurfaceChannel surface_;
  ParticleToLevelset levelset_;
  Grid_Incompressibility_FreeSurface freeSurface_;
  bool refreshCached_ = false;
  bool groupsPlayed_ = false;    // a particle cache plays a group this frame
  bool fieldFromCache_ = false;  // the particles were played since the field was last solved
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
