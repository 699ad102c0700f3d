// @brief The "GOP::VariableDensity" operator (`GridVariableDensity`, category 4, type 66): once
// per substep (stage 7) it adds a gas density for every interior cell to a target channel, from a
// temperature T and a substance fraction S:
//
//   d = rho0 * 294 / (T + 294) * (1 + S * (rhoS - rho0) / rho0),  at least 0.05 * rho0
//
// The target is usually the scalar channel a container links as its density; a cell-centred vector
// channel takes d in all three components, a velocity-type (staggered) channel half of d on each of
// the cell's six faces, so a face between two visited cells collects their mean.
//
// The result does not depend on the worker count. On a velocity-type target the w faces at a slab's
// lower border also take the lower slab's adds; each slab leaves the halves of its bottom layer
// to Finish, which adds them after the lower slab's, as a single worker would.
#pragma once

#include <vector>

#include "channels/grid_cooling.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class GridVariableDensity : public GridChannelOperator {
 public:
  enum : LONG {
    kParamTarget = 1000,
    kParamSubstance = 1001,
    kParamTemperature = 1002,
    kParamReferenceDensity = 1004,
    kParamSubstanceDensity = 1005,
  };
  static constexpr LONG kOperatorStage = 7;
  static constexpr LONG kPriority = 20;
  // Temperatures are offset by this before they scale the density.
  static constexpr double kTemperatureOffset = 294.0;
  // The density never falls below this share of the reference density.
  static constexpr double kFloorShare = 0.05;

  // The linked engine objects; at most one of the two targets is set.
  class GridVariableDensityPortData : public iBase::iPortData {
   public:
    iBase* substance = nullptr;
    iBase* temperature = nullptr;
    iBase* scalarTarget = nullptr;  // a channel with the scalar data kind
    iBase* otherTarget = nullptr;   // any other channel
  };

  GridVariableDensity(BaseObject* host, TolumScene* scene);
  GridVariableDensity(const GridVariableDensity& other) = default;

  int GetTypeId() const override { return kTypeGridVariableDensity; }
  iBase* Clone() const override { return CloneAs(*this); }
  // The base, then 1004 and 1005.
  bool ReadParameters(int flags) override;
  // False without link 1000, 1001 or 1002, or without a channel behind 1000.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Dirty with a dirty input, whenever time moved, and on a simulation's first frames; a dirty
  // operator marks its inputs dirty.
  void SyncDirtyState() override;
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  // Adds the deferred halves of a velocity-type target, then clears data ready.
  void Finish() override;

  // The density of a cell.
  double Density(double substance, double temperature) const { return Density(Ratio(), substance, temperature); }

  const GridVariableDensityPortData& GetPorts() const { return ports_; }
  double referenceDensity = 1.184;
  double substanceDensity = 8.314472;

 private:
  enum class TargetKind { None, Scalar, Vector, Velocity };

  void MarkInputsDirty();
  // (rhoS - rho0) / rho0.
  double Ratio() const { return (substanceDensity - referenceDensity) / referenceDensity; }
  double Density(double ratio, double substance, double temperature) const;

  GridVariableDensityPortData ports_;
  TargetKind kind_ = TargetKind::None;
  Grid* S_ = nullptr;
  Grid* T_ = nullptr;
  Grid* target_[3] = {nullptr, nullptr, nullptr};
  VecInt3D cells_;
  // Velocity-type targets: per slab above the first, the halves its bottom layer owes its low w faces.
  std::vector<double> deferred_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
