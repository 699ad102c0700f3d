// @brief The pressure projection (`Grid_Incompressibility`): makes the solver's staggered velocity
// divergence-free (or equal to a prescribed expansion) against partial solid faces, a constant or
// variable density and moving rigid bodies, and hands the pressure forces back to dynamic bodies.
//
// Six phases, each one pass on the solver's pool (`RunStepsOnPool`): 0 solids into the system,
// 1 divergence and coefficients, 2 mean removal (closed boxes only), 3 the linear solve
// (conjugate gradient on worker 0, or red-black Gauss-Seidel sweeps on every worker, repeated),
// 4 the pressure gradient, 5 the forces on bodies.
//
//   projection.SetOwner(solver);             // an iFluidStepOwner
//   projection.ReadParameters(0);
//   projection.ResolveLinks(0);
//   pool.RunStepsOnPool(projection);
//
// Every value is written by one worker, and the sums over the grid are taken per z layer and
// added in layer order, so the result is the same for any worker count.
#pragma once

#include <array>
#include <map>
#include <vector>

#include "core/channel.h"
#include "core/engine_object.h"
#include "solvers/cg_solver.h"
#include "solvers/fluid_step_owner.h"
#include "solvers/gauss_solver.h"
#include "solvers/owned_layers.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Duration;
class Mesh;
class VolumeBase;

class Grid_Incompressibility : public iObject {
 public:
  enum : LONG {
    kParamDensityChannel = 1000,
    kParamDensity = 1001,
    kParamLinearSolver = 1020,
    kParamTimeWindow = 1307,
    kParamRemoveMean = 1309,
  };
  enum : LONG { kConjugateGradient = 0, kGaussSeidel = 1 };
  static constexpr LONG kPhases = 6;

  Grid_Incompressibility();
  Grid_Incompressibility(BaseObject* host, TolumScene* scene);
  Grid_Incompressibility(const Grid_Incompressibility& other) = default;
  Grid_Incompressibility& operator=(const Grid_Incompressibility&) = delete;

  bool IsIterative() const override { return true; }
  // Phase 3 repeats while Gauss-Seidel wants another pass (two per sweep: red, black); arriving
  // at phase 2 takes the mean divergence, or skips the phase without mean removal.
  bool NextIteration() override;
  void Reset() override;
  void FreeData(bool all) override;
  bool ReadParameters(int flags) override;
  // Time window, density channel, the solid volumes without a static body; a dynamic body turns
  // Gauss-Seidel into conjugate gradient. False without the base, an owner or any solid.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void Prepare(int flags) override;
  // The current phase over the chunks of z layers the worker takes (an MPdata record); the
  // solve itself on worker 0 (conjugate gradient) or on the worker's slab (Gauss-Seidel).
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;
  iBase* Clone() const override { return CloneAs(*this); }

  // The phases; a liquid's projection replaces the four that only its liquid cells take part in.
  virtual void ComputeDivergence(const VecInt3D& lo, const VecInt3D& hi);
  virtual void ComputeMeanDivergence();
  virtual void RemoveMeanDivergence(const VecInt3D& lo, const VecInt3D& hi);
  virtual void ApplyPressureGradient(const VecInt3D& lo, const VecInt3D& hi);
  virtual void PrepareSolids(const VecInt3D& lo, const VecInt3D& hi);
  virtual void FinishSolids(const VecInt3D& lo, const VecInt3D& hi);

  void SetOwner(iObject* owner) { owner_ = owner; }
  iObject* GetOwner() const { return owner_; }
  LONG GetSolverChoice() const { return solverChoice_; }
  void SetSolverChoice(LONG choice) { solverChoice_ = choice; }
  double GetDensity() const { return density_; }
  void SetDensity(double density) { density_ = density; }
  bool RemovesMean() const { return removeMean_; }
  void SetRemoveMean(bool on) { removeMean_ = on; }
  void SetDensityChannel(ScalarChannelD* channel) { densityChannel_ = channel; }
  void SetTimeWindow(Duration* window) { timeWindow_ = window; }
  std::vector<VolumeBase*>& GetSolids() { return solids_; }
  Grid_CGSolver& GetCGSolver() { return cg_; }
  Grid_GaussSolver& GetGaussSolver() { return gauss_; }
  // Mean correction of the last phase 2 (0 when the sum was 0).
  double GetMeanCorrection() const { return meanCorrection_; }
  // The pressure of a cell index after the solve.
  double Pressure(std::int64_t cell) const;
  // Whether the first step made the chosen solver ready (its grids allocated).
  bool SolverReady() const;
  // Per volume: force and torque sums of each z layer.
  using ForceRecords = std::vector<std::array<double, 6>>;
  const std::map<VolumeBase*, ForceRecords>& GetBodyForces() const { return bodyForces_; }

 protected:
  // What one pass reads: the owner's grids and the scales of this step.
  struct View {
    VelocityChannel* velocity = nullptr;
    EGrid<double, double>* face[3] = {nullptr, nullptr, nullptr};
    const EGrid<float, double>* open[3] = {nullptr, nullptr, nullptr};
    const EGrid<float, double>* cellOpen = nullptr;
    const EGrid<double, double>* source = nullptr;
    const EGrid<double, double>* density = nullptr;
    VecInt3D cells;  // cell resolution
    double cs = 0.0;
    double dt = 0.0;
    double rho0 = 1.0;
    bool valid = false;
  };
  View MakeView() const;
  double FaceDensity(const View& v, std::int64_t a, std::int64_t b) const;
  double& Rhs(std::int64_t cell);
  // a at (row, row) and -a at (row, column) of the conjugate-gradient matrix: one open face
  // between two cells of the system.
  void AddFaceCoupling(std::size_t row, std::size_t column, double a) {
    cg_.GetMatrix().AddEntry(row, row, a);
    cg_.GetMatrix().AddEntry(row, column, -a);
  }
  static Vec3D<double> CellCentre(const GridSpace& s, LONG i, LONG j, LONG k) {
    return Vec3D<double>(s.scaledOrigin.x + (i + 0.5) * s.cellSizeAxis.x, s.scaledOrigin.y + (j + 0.5) * s.cellSizeAxis.y,
                         s.scaledOrigin.z + (k + 0.5) * s.cellSizeAxis.z);
  }
  bool TimeWindowActive() const;

  iObject* owner_ = nullptr;
  ScalarChannelD* densityChannel_ = nullptr;
  std::vector<VolumeBase*> solids_;
  Duration* timeWindow_ = nullptr;
  std::map<VolumeBase*, ForceRecords> bodyForces_;
  LONG solverChoice_ = kConjugateGradient;
  double tolerance_ = 0.01;
  double density_ = 0.0;
  bool removeMean_ = false;
  Grid_CGSolver cg_;
  Grid_GaussSolver gauss_;
  // Divergence sum and count of each z layer.
  std::vector<double> layerSums_;
  std::vector<std::int64_t> layerCounts_;
  double meanCorrection_ = 0.0;
  LayerChunks layers_;  // of the phase under way
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
