// @brief The sand step (`Grid_Sand`, "GOP::Sand"): turns the liquid of a liquid container into a
// granular material. After the liquid's pressure projection (stage 11, priority 0, before the
// grid's velocities go back to the particles) every liquid cell gets its strain rate D and the
// stress that would keep it rigid; a cell whose stress stays inside the friction yield condition
// is rigid, the others slide. Connected rigid cells move as one body, sliding cells lose speed to
// internal friction and faces at solid walls to wall friction.
//
//   link 1000  the liquid container          1002  friction a (0.9)     1004  yield slope (50)
//   link 1001  a scalar density channel      1003  cohesion d (0.1)     1005  wall friction (0.9)
//
// Phases, one pool pass each: 0 strain rate, stress and cell state; then on the calling thread
// the rigid regions (labelled, then moved as bodies); 2 sliding friction (only with sliding
// cells); 3 wall friction, as three passes (x, y, then z faces), so that every face reads the
// other axes' faces as the earlier axes left them whatever the slab split. Each pass writes only
// its own slab's cells or faces, and counts are kept per worker and summed in worker order: the
// result is the same for any worker count.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/channel.h"
#include "core/engine_object.h"
#include "core/grid.h"
#include "core/solver_access.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class WaterSolver;

class Grid_Sand : public iObject {
 public:
  enum : LONG {
    kParamSolver = 1000,
    kParamDensityChannel = 1001,
    kParamFriction = 1002,
    kParamCohesion = 1003,
    kParamYieldSlope = 1004,
    kParamWallFriction = 1005,
    kParamConstraints = 2502,
  };
  // Cell states.
  enum : std::int32_t { kSliding = 0, kNoSand = 2, kRigid = 3 };
  enum : LONG { kPhaseStress = 0, kPhaseRigid = 1, kPhaseSliding = 2, kPhaseWall = 3, kPhaseCount = 4 };
  static constexpr LONG kStage = 11;
  static constexpr LONG kPriority = 0;
  // The order of the six strain-rate and stress components.
  enum : int { kXX, kYY, kZZ, kXY, kXZ, kYZ };

  class SandPortData : public iBase::iPortData {
   public:
    enum : LONG { kVelocity = 0, kSolver = 1, kDensity = 2 };
    SandPortData() = default;
    // Clones of the scene's constraints: a copy starts without any.
    SandPortData(const SandPortData& other) : iPortData(other) {}
    SandPortData& operator=(const SandPortData& other);
    ~SandPortData() override { Clear(); }
    // Every port forgotten, every constraint finished and deleted.
    void Clear();

    std::vector<iBase*> constraints;  // owned
  };

  // A cell of a rigid region: its coordinates and linear index.
  struct RegionCell {
    std::int32_t x, y, z, index;
  };
  using Region = std::vector<RegionCell>;

  Grid_Sand(BaseObject* host, TolumScene* scene);
  Grid_Sand(const Grid_Sand& other);
  Grid_Sand& operator=(const Grid_Sand& other);
  ~Grid_Sand() override;

  // Phase 1 never reaches the pool: arriving there runs the rigid regions and moves on to 2, or
  // to 3 without sliding cells. Phase 3 is passed three times, once per face axis.
  bool NextIteration() override;
  // Every state back to "no sand", every strain rate and stress to 0.
  void Reset() override;
  void FreeData(bool all) override;
  int GetCategory() const override { return kCategoryOperator; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitGrid; }
  bool IsIterative() const override { return true; }
  bool ReadParameters(int flags) override;
  // The liquid solver of 1000 (its velocity), the channel of 1001 or the solver's density
  // channel. True also when nothing resolves.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Changed whenever simulated time moved on.
  void SyncDirtyState() override;
  iBase* Clone() const override { return CloneAs(*this); }
  // Not ready without a liquid solver with cells, or at simulation time 0. A gas container says
  // once that sand needs a liquid.
  void Prepare(int flags) override;
  // The worker slabs of the cell interior.
  void PrepareExecute(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  // The constraints finished and the regions freed; the grids stay for the next step.
  void Finish() override;

  double GetFriction() const { return friction_; }
  double GetYieldScale() const { return yieldScale_; }
  double GetWallFriction() const { return wallFriction_; }
  double GetCohesion() const { return cohesion_; }
  double GetDensity() const { return density_; }
  const SandPortData& GetPorts() const { return ports_; }
  // Those of the last step, kept until FreeData.
  const Grid<double>* GetStressGrid(int component) const {
    return component >= 0 && component < 6 ? stress_[std::size_t(component)].get() : nullptr;
  }
  const Grid<std::int32_t>* GetCellStates() const { return states_.get(); }
  // The region of every rigid cell (its index in GetRegions), -1 elsewhere.
  const Grid<std::int32_t>* GetRegionLabels() const { return labels_.get(); }
  const std::vector<Region>& GetRegions() const { return regions_; }
  std::int32_t GetRigidCellCount() const { return rigidCount_; }
  std::int32_t GetSlidingCellCount() const { return slidingCount_; }
  std::int32_t GetSlabCount() const { return slabCount_; }
  // Whether the last step ran the serial rigid work; the count of pool passes it asked for.
  bool RanRigidWork() const { return ranRigidWork_; }
  std::int32_t GetPassCount() const { return passCount_; }

  // The stress-and-state rule of one cell, from its strain rate (xx, yy, zz, xy, xz, yz), the
  // rigid stress scale s = -rho dx^2 / dt, the pressure and the constraint factor. Writes the
  // stress and answers the state.
  static std::int32_t ClassifyCell(const double D[6], double s, double p, double factor, double friction,
                                   double yieldScale, double cohesion, double stress[6]);

 private:
  using FaceGrid = EGrid<double, double>;
  using OpenGrid = EGrid<float, double>;

  // What the step reads of the solver, gathered once in Prepare.
  struct View {
    FaceGrid* face[3] = {nullptr, nullptr, nullptr};
    const OpenGrid* open[3] = {nullptr, nullptr, nullptr};
    const FaceGrid* surface = nullptr;
    const double* pressure = nullptr;  // per cell; none reads 0
    const FaceGrid* densityGrid = nullptr;  // on the solver's cells
    ScalarChannelD* densityChannel = nullptr;  // elsewhere: sampled at cell centres
    VecInt3D cells;
    Vec3D<double> origin;
    Vec3D<double> h;
    double dx = 0.0;
    double dt = 0.0;
    bool valid = false;
  };

  void CopyFields(const Grid_Sand& other);
  WaterSolver* Solver() const;
  View MakeView();
  bool HasOpenFractions() const { return view_.open[0] && view_.open[1] && view_.open[2]; }
  double CellDensity(std::int32_t i, std::int32_t j, std::int32_t k, std::int64_t c) const;
  Vec3D<double> CellCentre(std::int32_t i, std::int32_t j, std::int32_t k) const;

  void ComputeSandStress(const VecInt3D& start, const VecInt3D& end, LONG thread);
  void JoinRigidCells(const VecInt3D& start, const VecInt3D& end);
  void LabelRigidRegions();
  // A region's cells, given in cell order, put in the sweeps' order.
  void SweepOrder(Region& region);
  void ApplyRigidMotion();
  void ApplySlidingFriction(const VecInt3D& start, const VecInt3D& end);
  void ApplyWallFriction(int axis, const VecInt3D& start, const VecInt3D& end, bool lastSlab);
  void DeleteGrids();
  void TellNeedsLiquid();

  SandPortData ports_;
  double friction_ = 0.9;
  double yieldScale_ = 45.0;
  double wallFriction_ = 0.9;
  double cohesion_ = 0.1;
  double density_ = 1.0;
  VecInt3D slabStart_[kMaxGridSlabs];
  VecInt3D slabEnd_[kMaxGridSlabs];
  std::int32_t slabCount_ = 0;
  std::vector<Region> regions_;
  std::array<std::unique_ptr<Grid<double>>, 6> stress_;
  std::unique_ptr<Grid<std::int32_t>> states_;
  std::unique_ptr<Grid<std::int32_t>> labels_;
  std::vector<std::int32_t> sweep_;  // the sweep each cell of a region joins in
  std::vector<std::int64_t> bucket_[2];  // the search's cells of this sweep and of the next
  std::vector<std::int32_t> sweepStart_;  // where each sweep's cells start in the sweeps' order
  Region ordered_;
  std::int32_t rigidCount_ = 0;
  std::int32_t slidingCount_ = 0;
  // Per worker counts of phase 0.
  std::array<std::int32_t, kMaxGridSlabs> rigidPerWorker_{};
  std::array<std::int32_t, kMaxGridSlabs> slidingPerWorker_{};
  int wallAxis_ = 0;
  bool ranRigidWork_ = false;
  std::int32_t passCount_ = 0;
  bool toldGas_ = false;
  View view_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
