// @brief The gas solver (`FluidSolver`, engine type 42): the engine object of a gas container. It
// owns the container's staggered velocity field and advances it every substep: grid forces in
// stage 9, then the viscous step (when the container has viscosity), the wall condition, the
// pressure projection and the extrapolation into closed faces in stage 10. Its grid covers only
// the part of the container where something is, plus a margin (stage 4), and all its grid work
// runs on a pool of its own that lives from stage 5 to stage 11 of a substep; the scene thread
// blocks while a pass runs.
//
//   FluidSolver* gas = dynamic_cast<FluidSolver*>(scene.FindObject(container, kCategorySolver, ...));
//   VelocityChannel* velocity = gas->GetVelocityChannel();    // also FindSolverVelocityChannel
//   gas->SetWallVelocities(1.0);                              // free-slip border layers
//
// The operators it holds (boundary, forces, constraint, extrapolation, projection, viscosity, two
// fraction sets) read their parameters from the container and are never in a scene container.
#pragma once

#include <memory>

#include "channels/grid_extrapolation.h"
#include "core/carried_state.h"
#include "core/grid_exposure.h"
#include "core/scene.h"
#include "core/worker_threads.h"
#include "fluids/grid_viscosity.h"
#include "fluids/velocity_grid_emitter.h"
#include "geometry/volume_fractions.h"
#include "solvers/fluid_step_owner.h"
#include "solvers/grid_boundary.h"
#include "solvers/pressure_projection.h"
#include "solvers/velocity_constraint.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class FluidSolver : public iObject,
                    public iFluidStepOwner,
                    public iSquaredSpeedBound,
                    public iGridExposer,
                    public iSolverInterior,
                    public iCachedDomainHolder,
                    public iObjectGridSource,
                    public iCarriedState {
 public:
  using Pool = ScalarGridControlThread<ScalarGridThread<iObject>, MPdata>;

  enum : LONG {
    kParamDensityChannel = 1000,
    kParamDensity = 1001,
    kParamKeepPrevious = 1002,
    kParamForces = 1008,
    kParamMargin = 1009,
    kParamContainerSize = 1010,
    kParamPivot = 1028,
  };
  static constexpr LONG kPriority = 30;
  static constexpr ULONG kStageMask = (1u << kStageEmitters) | (1u << kStageForcesEmission) |
                                      (1u << kStagePressure) | (1u << kStageFlip);
  // The squared speed bound after a reset, and the least it ever is.
  static constexpr double kResetSpeedBound = 0.001;
  static constexpr double kLeastSpeedBound = 1e-8;

  FluidSolver(BaseObject* host, TolumScene* scene);
  // Every operator and field; a pool of its own, configured the same, when the source has one.
  FluidSolver(const FluidSolver& other);
  FluidSolver& operator=(const FluidSolver&) = delete;
  ~FluidSolver() override;

  void Reset() override;
  void FreeData(bool all) override;
  // Restricts the scene box to the container: the content plus the margin, at least one cell
  // wide. Fails (not data ready) on an empty box, a box outside the container or a zero step.
  void ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) override;
  void UpdateValueRange() override;
  bool FitToBounds(const Vec3D<double>& min, const Vec3D<double>& max) override;
  int GetTypeId() const override { return kTypeFluidSolver; }
  int GetCategory() const override { return kCategorySolver; }
  bool IsSerial() const override { return true; }
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Changed whenever the scene's time moved and time has been simulated, else unchanged.
  void SyncDirtyState() override;
  String GetName() const override;
  iBase* Clone() const override { return CloneAs(*this); }
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  virtual bool ApplyGridForces();
  virtual bool SolvePressure(bool withExtrapolation);
  virtual bool ApplyViscosity();
  virtual void StopThreads();
  virtual void CreateThreads();
  // Strictly inside the velocity grid's box shrunk by one scene cell on every side.
  bool IsInsideInterior(const Vec3D<double>& position) const override;
  // The gas sorts no particles.
  std::int32_t GetSortedGroupCount() const override { return 0; }

  // The border layers of the three face grids from the side mask: normal components 0 on closed
  // walls and copied outwards; on closed sides the tangential border layer becomes factor x the
  // layer inside it (1 free slip, 0 no slip).
  void SetWallVelocities(double factor);

  // A liquid's surface, which the second fraction set measures; none for a gas.
  const EGrid<double, double>* GetOfferedGrid() const override { return GetSurfaceGrid(); }

  VelocityChannel* GetVelocityChannel() override { return &velocity_; }
  GridBoundary* GetGridBoundary() override { return &boundary_; }
  Grid_VolumeFractions* GetSolidFractions() override { return &fractions_; }
  ScalarChannelD* GetDivergenceSource() override { return &divergence_; }
  double GetSquaredSpeedBound() const override { return speedBound_; }
  // A bound found elsewhere than in the grid (a played frame's particles), in the same form.
  void SetSquaredSpeedBound(double squared) { speedBound_ = std::max(squared, kLeastSpeedBound); }
  // The velocity's face grids ("u faces", "v faces", "w faces"), once they have cells.
  void ExposeGrids(GridVisitor& visitor) const override;
  // The velocity field: each step goes on from the last one's.
  bool CarriesState() const override { return true; }
  // The velocity's face grids and the speed bound the next frame's first step is measured by.
  void DigestKept(StateDigest& digest) const override;

  VelocityGridEmitter& GetGridForces() { return forces_; }
  VelocityConstrain& GetVelocityConstraint() { return constraint_; }
  GridExtrapolation& GetExtrapolation() { return extrapolation_; }
  Grid_Incompressibility& GetProjection() { return projection_; }
  Grid_Viscosity& GetViscosity() { return viscosity_; }
  Grid_VolumeFractions& GetViscosityFractions() { return viscosityFractions_; }
  // The grid cache hands a played frame's domain here; the bounds stage then takes it whole.
  GridDomain& GetCacheDomain() override { return cachedDomain_; }
  Pool* GetPool() const { return pool_.get(); }
  bool BoundsFailed() const { return boundsFailed_; }
  std::uint8_t GetSideMask() const { return sideMask_; }
  double GetMargin() const { return margin_; }
  bool KeepsPrevious() const { return keep_; }
  // The container box in simulation units, snapped to whole cells.
  const Vec3D<double>& GetBoxMinimum() const { return boxMin_; }
  const Vec3D<double>& GetBoxSize() const { return boxSize_; }
  // The nodes of the boundary's level set that lie in a solid, from the last marking; empty
  // (minimum above maximum) when none.
  const VecInt3D& GetSolidBoxMinimum() const { return solidMin_; }
  const VecInt3D& GetSolidBoxMaximum() const { return solidMax_; }

 private:
  // The container box from the parameters read: its minimum, and its maximum plus `slack`.
  void ContainerBox(double slack, Vec3D<double>& min, Vec3D<double>& max) const;
  void CloseFractionWalls();
  void RecordSolidBox();
  void RepointOperators();
  // The container's box in simulation units is finite (its size and pivot leave it a box).
  bool ContainerFits() const;
  // The divergence source onto the bounds, zeroed when it had no grid; false when it cannot be had.
  bool FitDivergenceSource(const Vec3D<double>& min, const Vec3D<double>& max);

  GridDomain cachedDomain_;
  VelocityChannel velocity_;
  Grid_VolumeFractions fractions_;
  GridBoundary boundary_;
  VelocityGridEmitter forces_;
  VelocityConstrain constraint_;
  GridExtrapolation extrapolation_;
  ScalarChannelD divergence_;
  Grid_Incompressibility projection_;
  Grid_Viscosity viscosity_;
  Grid_VolumeFractions viscosityFractions_;
  double speedBound_ = kResetSpeedBound;
  bool boundsFailed_ = false;
  std::unique_ptr<Pool> pool_;
  double margin_ = 0.0;
  std::uint8_t sideMask_ = GridBoundary::kAllSides;
  Vec3D<double> containerSize_{500.0, 500.0, 500.0};
  Vec3D<double> pivot_;
  Vec3D<double> boxSize_;
  Vec3D<double> boxMin_;
  bool keep_ = true;
  VecInt3D solidMin_, solidMax_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
