// A density-like scalar channel to a signed distance field: cells at or above the threshold are
// inside (negative), the rest outside, and a fast sweeper fills in the distances between. The
// owner drives the four iterations itself:
//
//   DensityToLevelset d;
//   d.levelset = &out; d.density = &in; d.threshold = 0.5;
//   while (d.NextIteration()) {
//     d.Prepare(0);
//     if (d.GetIterationIndex() == 2) d.Execute(record);    // the sweep brings its own threads
//     else for (each worker i) d.Execute(record with threadIndex i);
//     d.Finish();
//   }
//
// The threaded sweep gives each sweep order a private copy of the field and keeps the smallest
// value of every cell, so the result is the same for any number of sweeper threads.
#pragma once

#include <cstdint>
#include <vector>

#include "core/channel.h"
#include "core/engine_object.h"
#include "core/grid.h"
#include "core/worker_threads.h"

namespace QUARN_GLOBAL {

template <class T>
class FastSweeper {
 public:
  using GridType = EGrid<T, double>;
  static constexpr LONG kMaxThreads = 8;

  explicit FastSweeper(GridType* grid) : grid_(grid) {}

  // The eight sweep orders `repetitions` times: one after the other on the calling thread, or
  // each on a private copy of the field on up to eight "FastSweeper Thread" workers, reduced by
  // minimum. False when the threaded copies cannot be had.
  bool Sweep(bool threaded, std::int32_t repetitions);
  // One Gauss-Seidel sweep in the octant order of the signs; side 1 updates the cells not below
  // 0; other sides change nothing.
  void SweepOrder(std::int32_t dx, std::int32_t dy, std::int32_t dz, std::int32_t side) {
    if (grid_) SweepOrderOn(*grid_, dx, dy, dz, side);
  }
  static void SweepOrderOn(Grid<T>& grid, double h, std::int32_t dx, std::int32_t dy, std::int32_t dz,
                           std::int32_t side);
  void SweepOrderOn(Grid<T>& grid, std::int32_t dx, std::int32_t dy, std::int32_t dz, std::int32_t side) const {
    SweepOrderOn(grid, CellSize(), dx, dy, dz, side);
  }

  // Order k of the eight, as signs.
  static void OrderSigns(std::int32_t k, std::int32_t& dx, std::int32_t& dy, std::int32_t& dz);
  double CellSize() const { return grid_ ? double(grid_->placement.cellSize) : 0.0; }
  GridType* GetGrid() const { return grid_; }

 private:
  GridType* grid_;  // not owned
};

extern template class FastSweeper<double>;

namespace QUARN_TOLUM {

class DensityToLevelset : public iObject {
 public:
  using Channel = ChannelBase_Scalar<double, EGrid<double, double>>;
  static constexpr std::int32_t kMaxSlabs = 64;

  DensityToLevelset();
  DensityToLevelset(const DensityToLevelset& other);
  DensityToLevelset& operator=(const DensityToLevelset&) = delete;
  ~DensityToLevelset() override;

  bool IsSerial() const override { return GetIterationIndex() == 2; }
  bool IsIterative() const override { return true; }
  bool PrepareEachIteration() const override { return false; }
  bool RunsOnCachedFrame() const override { return false; }
  bool ResetOnChange() const override { return false; }
  bool NextIteration() override;
  void Reset() override {}
  void FreeData(bool all) override;
  void ReleaseLinks() override;
  iBase* Clone() const override { return CloneAs(*this); }

  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  std::int32_t GetSlabCount() const { return slabCount_; }
  const Grid<bool>* GetKnownGrid() const { return known_; }

  std::vector<iObject*> objects;  // owned; for the caller's pool
  Channel* levelset = nullptr;    // not owned; its initial value is the far value
  Channel* density = nullptr;     // not owned
  double threshold = 0.0001;
  bool signFlip = true;

 private:
  Grid<bool>* known_ = nullptr;  // owned
  VecInt3D slabBegin_[kMaxSlabs];
  VecInt3D slabEnd_[kMaxSlabs];
  std::int32_t slabCount_ = 0;
};

}  // namespace QUARN_TOLUM
}  // namespace QUARN_GLOBAL
