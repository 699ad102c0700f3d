// @brief Gauss-Seidel relaxation of the pressure equation on the grid itself (`Grid_GaussSolver`):
// six face coefficients per cell instead of a matrix, swept in place in red-black order.
//
// One sweep is two pool passes, red cells ((i + j + k) even) then black ones. A cell of one
// colour reads only cells of the other, so every worker may relax its slab while the others do
// theirs and the result is the same for any worker count:
//
//   gs.SetRequestedResolution(res);
//   gs.Prepare(0);                   // right-hand side and coefficients cleared
//   ... fill GetRhs() and GetCoefficients() ...
//   do {
//     do pool.RunOnce(gs); while (gs.AdvanceColour());   // red pass, black pass
//   } while (gs.NextIteration());                          // until converged or out of sweeps
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/engine_object.h"
#include "core/grid.h"
#include "core/worker_threads.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Grid_GaussSolver : public iObject {
 public:
  // Coefficients of the faces shared with the neighbours c - 1, c + 1, c - nx, c + nx, c - nx ny,
  // c + nx ny, in that order.
  struct GaussVoxel {
    double a[6];
  };

  Grid_GaussSolver();
  Grid_GaussSolver(BaseObject* host, TolumScene* scene);
  Grid_GaussSolver(const Grid_GaussSolver& other);
  Grid_GaussSolver& operator=(const Grid_GaussSolver& other);
  ~Grid_GaussSolver() override;

  // After the base advance: another sweep only while the largest change of the last one reached
  // the tolerance. Stopping early rewinds the counters, so the next solve has every sweep again.
  bool NextIteration() override;
  void Reset() override;
  // Right-hand side and coefficients go; the pressure stays for the next solve.
  void FreeData(bool all) override;
  bool ReadParameters(int flags) override;
  void ReleaseLinks() override;
  bool IsSerial() const override { return true; }
  bool IsIterative() const override { return true; }
  void Prepare(int flags) override;
  // The current colour over the worker's slab (an MPdata record).
  void Execute(EvaluationThreadData& data) override;
  void Finish() override { FreeData(false); }
  iBase* Clone() const override { return CloneAs(*this); }

  // One colour over cells [lo, hi) clipped to the interior.
  void Sweep(const VecInt3D& lo, const VecInt3D& hi, LONG threadIndex);
  // Red to black: true (the sweep goes on); black to red: false (the sweep is complete).
  bool AdvanceColour();
  int GetColour() const { return colour_; }
  // The largest change of the last sweep over all workers.
  double GetLargestChange() const;

  void SetOwner(iObject* owner) { owner_ = owner; }
  iObject* GetOwner() const { return owner_; }
  void SetRequestedResolution(const VecInt3D& res) { requested_ = res; }
  void SetClearOnReset(bool on) { clear_ = on; }
  // Sweep limit and tolerance as ReadParameters sets them from 1021 and 1022.
  void SetLimits(LONG sweepLimit, double tolerance);
  LONG GetSweepLimit() const { return sweepLimit_; }
  double GetTolerance() const { return tolerance_; }

  Grid<double>* GetRhs() const { return rhs_.get(); }
  Grid<double>* GetPressure() const { return pressure_.get(); }
  Grid<GaussVoxel>* GetCoefficients() const { return coefficients_.get(); }

 private:
  void CopyFields(const Grid_GaussSolver& other);

  iObject* owner_ = nullptr;
  std::unique_ptr<Grid<double>> rhs_;
  std::unique_ptr<Grid<double>> pressure_;
  std::unique_ptr<Grid<GaussVoxel>> coefficients_;
  std::vector<double> largestChanges_;  // one per worker
  LONG sweepLimit_ = 0;
  double tolerance_ = 0.01;
  bool clear_ = false;
  VecInt3D requested_;
  int colour_ = 0;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
