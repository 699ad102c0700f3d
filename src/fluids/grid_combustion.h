// @brief The "GOP::Combustion" operator (`GridCombustion`, category 4, type 63): once per substep
// (stage 7) it turns fire or fuel into temperature, combustion products and gas expansion.
//
// Without a fuel channel a cell burns while its fire value lies above the ignition threshold and
// at most 1: its temperature is set from a curve over the fire value, products grow along a second
// curve. With a fuel channel a hot cell holding fuel burns part of it, at a fixed rate or limited
// by the mixture with the products, is marked burning in the fire channel and heats up. Either way
// the expansion goes into the divergence source of the linked fluid solver, which the pressure
// projection of the same substep turns into outward flow.
//
//   combustion.Prepare(0);                       // threshold, steps, slabs of the iteration grid
//   pool: combustion.Execute(worker record);     // one z slab of the interior per worker
//   combustion.Finish();                         // expansion into a differently placed source
//
// The result does not depend on the worker count: each worker writes only its slab's cells, and
// expansion bound for a divergence source of another placement (whose trilinear adds reach across
// slab borders) is kept per worker in visiting order and added after the pass, slab by slab.
#pragma once

#include <cstdint>
#include <vector>

#include "channels/grid_cooling.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class GridCombustion : public GridChannelOperator {
 public:
  enum : LONG {
    kParamBurnRate = 2,
    kParamMixtureRatio = 3,
    kParamFlameTemperature = 4,
    kParamHeatRelease = 5,
    kParamTemperatureCurve = 6,
    kParamProductRate = 7,
    kParamProductCurve = 8,
    kParamExpansion = 9,
    kParamSolver = 12,
    kParamTemperature = 1000,
    kParamFire = 1001,
    kParamFuel = 1002,
    kParamProduct = 1003,
    kParamFuelRule = 1004,
  };
  enum : std::int32_t { kFuelFixedRate = 0, kFuelMixture = 1 };
  static constexpr LONG kOperatorStage = 7;
  static constexpr LONG kPriority = 20;
  // Fuel and products together never exceed this in a cell under the mixture rule.
  static constexpr double kMixtureCapacity = 3.23;
  // The highest ignition threshold, as a share of the temperature range's top.
  static constexpr double kMaxThreshold = 0.99;

  GridCombustion(BaseObject* host, TolumScene* scene);
  GridCombustion(const GridCombustion& other) = default;

  int GetTypeId() const override { return kTypeGridCombustion; }
  iBase* Clone() const override { return CloneAs(*this); }
  // 1004, then 2, 3, 4, 5, 7, 9 (0 when absent) and the curves 6 and 8; then the base.
  bool ReadParameters(int flags) override;
  // False without a scalar channel behind 1000 or 1001; product, fuel and solver are optional.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  // Adds what the workers kept for a differently placed divergence source, then the base finish.
  void Finish() override;

  // Derived in Prepare.
  double GetThreshold() const { return threshold_; }
  const Grid* GetIterationGrid() const { return iteration_; }

 private:
  struct Expansion {
    std::int64_t cell;
    double amount;
  };

  // Centre of an iteration-grid cell.
  Vec3D<double> CellCentre(std::int32_t x, std::int32_t y, std::int32_t z) const;
  static double Curve(const SplineData* curve, double t);

  // Links.
  ScalarChannelD* product_ = nullptr;
  ScalarChannelD* temperature_ = nullptr;
  ScalarChannelD* fire_ = nullptr;
  ScalarChannelD* fuel_ = nullptr;
  iBase* solver_ = nullptr;
  // Parameters.
  std::int32_t fuelRule_ = kFuelFixedRate;
  double burnRate_ = 1.0;
  double mixtureRatio_ = 0.19;
  double flameTemperature_ = 500.0;
  double heatRelease_ = 1000.0;
  const SplineData* temperatureCurve_ = nullptr;  // the host's
  double productRate_ = 0.2;
  const SplineData* productCurve_ = nullptr;  // the host's
  double expansion_ = 0.2;
  // Derived per substep.
  double expansionFactor_ = 0.0;
  double burnStep_ = 0.0;
  double productStep_ = 0.0;
  double one_ = 1.0;
  double threshold_ = kMaxThreshold;
  double ignitionSpan_ = 0.0;
  double temperatureSpan_ = 0.0;
  double fuelIgnition_ = 0.0;
  bool fuelMode_ = false;
  Grid* iteration_ = nullptr;
  Grid* T_ = nullptr;
  Grid* F_ = nullptr;
  Grid* U_ = nullptr;
  Grid* P_ = nullptr;
  Grid* D_ = nullptr;
  bool sameSource_ = false;
  bool toldResolution_ = false;  // the resolution mismatch was reported
  std::vector<std::vector<Expansion>> kept_;  // per worker, in visiting order
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
