// @brief The level-set smoother (`LevelSetSmoother`, engine type 74): smooths, in place, the
// signed-distance grid of a linked volume or surface reconstructor. A number of Laplacian
// iterations, then a number of biharmonic (fourth-order) ones, each moving the level set along its
// normal by its Laplacian or bilaplacian in a narrow band, clamped between two bound grids that
// keep the surface within an inner and an outer offset of where it was at Prepare; every few
// iterations a fast-sweeping redistance makes it a signed distance again.
//
//   smoother.PrepareTarget(grid, kStageVolumes);   // work grids, bounds; data ready
//   smoother.SmoothLaplacian(15, smoother.GetLaplacianStep(), 50);
//   smoother.SmoothBiharmonic(250, smoother.GetBiharmonicStep(), 50);
//   smoother.FreeWorkGrids();
//
// Every pass writes only the cell it visits, from grids nobody writes in that pass, so the result
// is the same bits for any worker count; the redistance runs on the calling thread.
#pragma once

#include <cstdint>
#include <limits>

#include "core/engine_object.h"
#include "core/grid.h"
#include "core/worker_threads.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// A distance grid cell holding this has no distance.
constexpr double kUnsetDistance = std::numeric_limits<double>::max();

using SmootherFlags = Grid<std::int8_t>;

// A pass over one level-set grid φ.
class SmoothingGridProcessor : public ParallelGridProcessor {
 public:
  Grid<double>* phi = nullptr;
};

// Shifts φ by the added offset less the surface offset and places the bounds around it.
class AssignDistancesProcessor : public SmoothingGridProcessor {
 public:
  void ProcessRange(const VecInt3D& begin, const VecInt3D& end) override;

  Grid<double>* upper = nullptr;
  Grid<double>* lower = nullptr;
  double innerRadius = 0.0;
  double outerRadius = 0.0;
  double surfaceOffset = 0.0;
  double addedOffset = 0.0;
};

// The seven-point Laplacian of φ in the band |φ| <= band, on [1, n - 1).
class LaplacianProcessor : public SmoothingGridProcessor {
 public:
  void ProcessRange(const VecInt3D& begin, const VecInt3D& end) override;

  double h2 = 1.0;
  double band = 0.0;
  Grid<double>* laplacian = nullptr;
};

// The Laplacian of the Laplacian grid in the band, on [2, n - 2); a Laplacian never computed
// (the unset value) counts as 0.
class BiharmonicProcessor : public LaplacianProcessor {
 public:
  void ProcessRange(const VecInt3D& begin, const VecInt3D& end) override;

  Grid<double>* bilaplacian = nullptr;
};

// One explicit step φ ± |∇S| X Δt in the band on [2, n - 2), clamped to the bounds; X is the
// inherited Laplacian grid (the speed), S the snapshot of φ taken before the step.
class LaplacianStepProcessor : public LaplacianProcessor {
 public:
  void ProcessRange(const VecInt3D& begin, const VecInt3D& end) override;
  static double Combine(double old, double increment) { return old + increment; }

  Grid<double>* upper = nullptr;
  Grid<double>* lower = nullptr;
  Grid<double>* snapshot = nullptr;
  double timeStep = 0.0;
  double h = 1.0;
  // With sumChanges (one thread only): the sum of |X| over the cells the step changed.
  bool sumChanges = false;
  double changedSpeedSum = 0.0;

 protected:
  // +1: Combine adds; -1: the biharmonic step subtracts.
  double sign_ = 1.0;
};

class BiharmonicStepProcessor : public LaplacianStepProcessor {
 public:
  BiharmonicStepProcessor() { sign_ = -1.0; }
  static double Combine(double old, double increment) { return old - increment; }
};

// The three radii of the bounds from parameters 1006 to 1008 and the scene's cell size.
struct SmootherRadii {
  double inner = 0.0;
  double outer = 0.0;
  double surfaceOffset = 0.0;
};
SmootherRadii ComputeSmootherRadii(double position, double innerCells, double outerFactor, double sceneCell);

// Runs a smoothing processor over the runner's region in fixed z chunks that the workers take as
// they finish, then the border boxes on the calling thread. Without a ready pool the region is
// processed on the calling thread.
void RunSmoothingPass(GridProcessorRunner& runner, ParallelGridProcessor& processor);

void RunAssignDistancesPass(Grid<double>& target, Grid<double>* upper, Grid<double>* lower, double innerRadius,
                            double outerRadius, double surfaceOffset, double addedOffset, GridProcessorRunner& runner);
void RunLaplacianStepPass(double h, Grid<double>& phi, Grid<double>& speed, GridProcessorRunner& runner,
                          Grid<double>& upper, Grid<double>& lower, Grid<double>& snapshot, double timeStep);
void RunBiharmonicStepPass(double h, Grid<double>& phi, Grid<double>& speed, GridProcessorRunner& runner,
                           Grid<double>& upper, Grid<double>& lower, Grid<double>& snapshot, double timeStep);

// Fast-sweeping redistance of G on the calling thread: the interface pairs seed T, eight sweeps
// fill the interior, and T is copied back into G (cells no sweep reached hold the unset value).
void RedistanceLevelSet(Grid<double>& grid, Grid<double>& scratch, SmootherFlags& flags, double h);
void InitInterfacePair(Grid<double>& scratch, SmootherFlags& flags, std::int64_t i, std::int64_t j, double a, double b,
                       double h);
void EikonalUpdate(Grid<double>& scratch, SmootherFlags& flags, std::int64_t c, double h);

class LevelSetSmoother : public iObject {
 public:
  enum : LONG {
    kParamSource = 1001,
    kParamLaplacianIterations = 1002,
    kParamBiharmonicIterations = 1003,
    kParamRedistanceInterval = 1004,
    kParamBiharmonicStepFactor = 1005,
    kParamSurfacePosition = 1006,
    kParamInnerRadius = 1007,
    kParamOuterFactor = 1008,
  };
  static constexpr LONG kPriority = 30;
  // Bytes a target cell costs in work grids: five doubles and one flag byte.
  static constexpr std::int64_t kWorkBytesPerCell = 41;

  LevelSetSmoother();
  LevelSetSmoother(BaseObject* host, TolumScene* scene);
  // Parameters and links; no work grids and no target.
  LevelSetSmoother(const LevelSetSmoother& other);
  LevelSetSmoother& operator=(const LevelSetSmoother&) = delete;
  ~LevelSetSmoother() override;

  int GetTypeId() const override { return kTypeLevelSetSmoother; }
  int GetCategory() const override { return kCategoryOperator; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitScalar; }
  bool IsSerial() const override { return true; }
  bool RunsOnCachedFrame() const override { return true; }
  iBase* Clone() const override { return CloneAs(*this); }

  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SyncDirtyState() override;
  bool RunsBefore(const iBase& other) const override;
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  // Prepare's work on a given target: none, no cells, fewer than three cells along an axis or work
  // grids that cannot be had leave the node not ready (and no work grids); otherwise the bounds,
  // in stage 20 a redistance of bounds and target, the two steps, and data ready.
  void PrepareTarget(EGrid<double, double>* target, LONG stage);
  // False without a target; the grids made before a failing one stay (FreeWorkGrids frees them).
  bool AllocateWorkGrids();
  void FreeWorkGrids();
  bool SmoothLaplacian(LONG iterations, double step, LONG interval);
  bool SmoothBiharmonic(LONG iterations, double step, LONG interval);
  // The same loops with every pass on the calling thread; the biharmonic form answers the sum of
  // |bilaplacian| over the cells its steps changed.
  bool SmoothLaplacianSingle(LONG iterations, double step, LONG interval);
  double SmoothBiharmonicSingle(LONG iterations, double step, LONG interval);
  void RedistanceBoundsAndTarget();

  // Settings as ReadParameters leaves them.
  void SetIterations(LONG laplacian, LONG biharmonic, LONG interval, double biharmonicFactor);
  void SetRadii(const SmootherRadii& radii) { radii_ = radii; }

  iBase* GetVolumeSource() const { return volumeSource_; }
  iBase* GetReconstructorSource() const { return reconstructorSource_; }
  LONG GetLaplacianIterations() const { return laplacianIterations_; }
  LONG GetBiharmonicIterations() const { return biharmonicIterations_; }
  LONG GetRedistanceInterval() const { return redistanceInterval_; }
  double GetBiharmonicStepFactor() const { return biharmonicStepFactor_; }
  double GetLaplacianStep() const { return laplacianStep_; }
  double GetBiharmonicStep() const { return biharmonicStep_; }
  double GetCellSize() const { return cellSize_; }
  const SmootherRadii& GetRadii() const { return radii_; }
  EGrid<double, double>* GetTarget() const { return target_; }
  Grid<double>* GetLaplacianGrid() const { return laplacianGrid_; }
  Grid<double>* GetBilaplacianGrid() const { return bilaplacianGrid_; }
  Grid<double>* GetUpperBound() const { return upperBound_; }
  Grid<double>* GetLowerBound() const { return lowerBound_; }
  Grid<double>* GetSnapshot() const { return snapshot_; }
  SmootherFlags* GetFlagGrid() const { return flagGrid_; }

 private:
  bool RunLaplacianLoop(LONG iterations, double step, LONG interval, bool threaded);
  double RunBiharmonicLoop(LONG iterations, double step, LONG interval, bool threaded);
  // The runner over the target's interior; its pool may be missing (the passes then run here).
  void SetUpRunner(GridProcessorRunner& runner) const;
  void TakeSnapshot();

  iBase* volumeSource_ = nullptr;
  iBase* reconstructorSource_ = nullptr;
  LONG laplacianIterations_ = 15;
  LONG biharmonicIterations_ = 250;
  LONG redistanceInterval_ = 50;
  double biharmonicStepFactor_ = 1.0;
  double biharmonicStep_ = 0.0;
  double laplacianStep_ = 0.0;
  double cellSize_ = 0.0;
  VecInt3D resolution_;
  VecInt3D lastCell_;
  EGrid<double, double>* target_ = nullptr;
  SmootherRadii radii_;
  Grid<double>* bilaplacianGrid_ = nullptr;
  Grid<double>* laplacianGrid_ = nullptr;
  Grid<double>* upperBound_ = nullptr;
  Grid<double>* lowerBound_ = nullptr;
  Grid<double>* snapshot_ = nullptr;
  SmootherFlags* flagGrid_ = nullptr;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
