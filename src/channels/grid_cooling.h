// @brief Two grid operators that lower channel values every substep (stage 15), weighted per cell
// by their constraints: `GridCooling` cools a temperature channel towards its lower bound (fourth
// power, exponential or linear) and lets a linked fire channel burn down while hot cells keep
// burning; `GridDissipate` removes a share of the value range per second from a scalar or vector
// channel. Both run on the scene's pool, one z slab of the interior per worker.
#pragma once

#include <cstdint>
#include <vector>

#include "core/channel.h"
#include "core/engine_object.h"
#include "core/grid.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// What both operators share: the constraint list, the worker slabs and the per-cell weight.
class GridChannelOperator : public iObject {
 public:
  enum : LONG { kParamConstraints = 2502 };
  static constexpr LONG kStage = 15;
  using Grid = EGrid<double, double>;

  GridChannelOperator(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  // The slab tables are not copied.
  GridChannelOperator(const GridChannelOperator& other) : iObject(other), constraints_(other.constraints_) {}

  int GetCategory() const override { return kCategoryOperator; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitGrid; }
  void ReleaseLinks() override;
  // Dirty whenever the scene's time advanced, else clean.
  void SyncDirtyState() override;
  void Finish() override;

 protected:
  // Splits the grid's interior among the scene's threads; false when nothing is left.
  bool SplitSlabs(const Grid& grid);
  // The slab of a worker, false when it has none.
  bool SlabOf(const EvaluationThreadData& data, VecInt3D& begin, VecInt3D& end) const;
  // 1.0, times every enabled constraint in order at the cell centre; a false answer ends the chain.
  double Weight(const Grid& grid, std::int32_t i, std::int32_t j, std::int32_t k, LONG thread);
  void CollectConstraintList();

  std::vector<iBase*> constraints_;
  VecInt3D slabBegin_[kMaxGridSlabs];
  VecInt3D slabEnd_[kMaxGridSlabs];
  std::int32_t slabCount_ = 0;
};

class GridCooling : public GridChannelOperator {
 public:
  enum : LONG { kParamTemperature = 1000, kParamFire = 1001, kParamRate = 1002, kParamMode = 1004 };
  enum : std::int32_t { kModeFourthPower = 0, kModeExponential = 1, kModeLinear = 2 };
  static constexpr LONG kPriority = 20;

  GridCooling(BaseObject* host, TolumScene* scene);
  GridCooling(const GridCooling& other) = default;

  int GetTypeId() const override { return kTypeGridCooling; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;

 private:
  void CoolRows(Grid& T, const VecInt3D& begin, const VecInt3D& end, double L, double dt) const;

  ScalarChannelD* temperature_ = nullptr;
  ScalarChannelD* fire_ = nullptr;
  double rate_ = 1.0;
  double inverseRange_ = 0.0;
  double amount_ = 0.0;
  std::int32_t mode_ = kModeExponential;
};

class GridDissipate : public GridChannelOperator {
 public:
  enum : LONG { kParamChannel = 1000, kParamRate = 1001 };
  static constexpr LONG kPriority = 21;

  GridDissipate(BaseObject* host, TolumScene* scene);
  GridDissipate(const GridDissipate& other) = default;

  int GetTypeId() const override { return kTypeGridDissipate; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;

 private:
  ScalarChannelD* scalar_ = nullptr;
  VectorChannelD* vector_ = nullptr;
  double rate_ = 1.0;
  double amount_ = 0.0;
  Vec3D<double> vectorAmount_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
