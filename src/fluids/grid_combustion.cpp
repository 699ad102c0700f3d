/*
 * Burns fire or fuel cell by cell and turns it into heat, products and a divergence that stands
 * for gas expansion. ResolveLinks finds the channels; then, for a substep, Prepare picks the
 * iteration grid, derives the rates and sets the ready state, Execute works through one z slab per
 * worker, and Finish adds what could not be written during the pass. One cell index addresses the
 * temperature, fire, fuel and product grids alike, which is why Prepare compares their resolutions
 * first.
 */
#include "fluids/grid_combustion.h"

#include <algorithm>
#include <cmath>

#include "constraints/constraint.h"
#include "core/scene_queries.h"
#include "solvers/fluid_step_owner.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using Grid = GridChannelOperator::Grid;
using FireChannel = FireGridChannel<double, Grid>;
using FuelChannel = FuelGridChannel<double, Grid>;

// The ignition values of channels that are not fire or fuel channels: those channels' own defaults.
constexpr double kDefaultFireIgnition = 0.7;
constexpr double kDefaultFuelIgnition = 600.0;

ScalarChannelD* FindScalar(TolumScene* scene, BaseObject* op) {
  return dynamic_cast<ScalarChannelD*>(FindScalarChannel(scene, op));
}

Grid* SourceCells(ScalarChannelD* channel) {
  Grid* g = channel ? channel->GetSourceGrid(0) : nullptr;
  return g && g->HasCells() ? g : nullptr;
}

Grid* Cells(ScalarChannelD* channel) {
  Grid* g = channel ? channel->GetGrid(0) : nullptr;
  return g && g->HasCells() ? g : nullptr;
}

}  // namespace

GridCombustion::GridCombustion(BaseObject* host, TolumScene* scene) : GridChannelOperator(host, scene) {
  SetClassDefaults(1u << kOperatorStage, kPriority);
}

// A missing number reads as 0 and not as the member's initial value, so a node without a burn rate
// gets a burn step of 0. The curve pointers may be null, which Curve handles.
bool GridCombustion::ReadParameters(int flags) {
  SetClassDefaults(1u << kOperatorStage, kPriority);
  fuelRule_ = handle_.GetLong(kParamFuelRule, kFuelFixedRate);
  burnRate_ = handle_.GetDouble(kParamBurnRate, 0.0);
  mixtureRatio_ = handle_.GetDouble(kParamMixtureRatio, 0.0);
  flameTemperature_ = handle_.GetDouble(kParamFlameTemperature, 0.0);
  heatRelease_ = handle_.GetDouble(kParamHeatRelease, 0.0);
  productRate_ = handle_.GetDouble(kParamProductRate, 0.0);
  expansion_ = handle_.GetDouble(kParamExpansion, 0.0);
  temperatureCurve_ = handle_.GetSpline(kParamTemperatureCurve);
  productCurve_ = handle_.GetSpline(kParamProductCurve);
  return iObject::ReadParameters(flags);
}

// Clears the old pointers first, so an early false leaves no channel of the earlier links behind.
// A fuel link that is no scalar channel leaves fuel_ null, and Prepare then takes the fire rule.
bool GridCombustion::ResolveLinks(int flags) {
  product_ = temperature_ = fire_ = fuel_ = nullptr;
  solver_ = nullptr;
  constraints_.clear();
  if (!scene_) return false;
  BaseDocument* doc = scene_->GetDocument();
  BaseObject* temperature = handle_.GetObjectLink(kParamTemperature, doc);
  BaseObject* product = handle_.GetObjectLink(kParamProduct, doc);
  BaseObject* fire = handle_.GetObjectLink(kParamFire, doc);
  BaseObject* fuel = handle_.GetObjectLink(kParamFuel, doc);
  BaseObject* solver = handle_.GetObjectLink(kParamSolver, doc);
  if (!temperature || !fire) return false;
  temperature_ = FindScalar(scene_, temperature);
  fire_ = FindScalar(scene_, fire);
  if (!temperature_ || !fire_) return false;
  product_ = FindScalar(scene_, product);
  fuel_ = FindScalar(scene_, fuel);
  solver_ = FindSolverObject(scene_, solver);
  CollectConstraintList();
  return iObject::ResolveLinks(flags);
}

void GridCombustion::ReleaseLinks() {
  GridChannelOperator::ReleaseLinks();
  product_ = temperature_ = fire_ = fuel_ = nullptr;
  solver_ = nullptr;
}

void GridCombustion::Prepare(int flags) {
  // The early returns below leave the object not ready with iteration_ null, and Finish then adds
  // no expansion.
  SetState(kStateDataReady, false);
  iteration_ = T_ = F_ = U_ = P_ = D_ = nullptr;
  const double dt = frameTime_ ? frameTime_->step : 0.0;
  if (!SourceCells(fire_) || !SourceCells(temperature_) || dt == 0.0) return;
  T_ = Cells(temperature_);
  F_ = Cells(fire_);
  if (!T_ || !F_) return;

  one_ = 1.0;
  const auto* fire = dynamic_cast<const FireChannel*>(fire_);
  const double ignition = fire ? fire->GetCombustionValue(0) : kDefaultFireIgnition;
  const double top = T_->maxValue;
  // A range whose top is at or below the ignition value (0 above all) has no usable share.
  const double share = ignition / top;
  // The negated comparison also catches a share that is not a number. Ignition 700 over a top of
  // 1000 gives 0.7; 995 over 1000 is cut to 0.99, which keeps ignitionSpan_ at about 0.01 or more,
  // so it can divide.
  threshold_ = (top <= ignition || !(share <= kMaxThreshold)) ? kMaxThreshold : share;
  ignitionSpan_ = one_ - threshold_;
  burnStep_ = burnRate_ * dt;
  // The fixed rate multiplies the expansion by the burn rate, 10 x 0.2 = 2; the mixture rule uses
  // the expansion alone. The fire rule adds this factor as it is, the fuel rule scales it by the
  // amount burnt.
  expansionFactor_ = (fuelRule_ != kFuelFixedRate ? 1.0 : burnRate_) * expansion_;
  productStep_ = productRate_ * dt;
  temperatureSpan_ = T_->maxValue - T_->minValue;

  fuelMode_ = fuel_ != nullptr;
  U_ = fuelMode_ ? SourceCells(fuel_) ? Cells(fuel_) : nullptr : nullptr;
  // A linked fuel channel without cells has nothing to burn this substep.
  if (fuelMode_ && !U_) return;
  const auto* fuel = dynamic_cast<const FuelChannel*>(fuel_);
  fuelIgnition_ = fuel ? fuel->GetFuelValue() : kDefaultFuelIgnition;
  iteration_ = fuelMode_ ? U_ : F_;
  P_ = Cells(product_);

  // Every channel is addressed by the iteration grid's cell index.
  const VecInt3D res = iteration_->Resolution();
  const bool sameCells = T_->Resolution() == res && F_->Resolution() == res && (!P_ || P_->Resolution() == res);
  if (!sameCells) {
    if (!toldResolution_) GePrint(GetName() + ": the combustion channels differ in resolution; nothing burns");
    toldResolution_ = true;
    iteration_ = nullptr;
    return;
  }
  toldResolution_ = false;

  if (auto* owner = dynamic_cast<iFluidStepOwner*>(solver_))
    if (ScalarChannelD* source = owner->GetDivergenceSource()) D_ = Cells(source);
  // With equal placement, cell c is the same place in both grids, so a worker can add to D
  // directly and stay within its own slab.
  sameSource_ = D_ && Grid::SamePlacement(*D_, *iteration_);

  if (!SplitSlabs(*iteration_)) {
    iteration_ = nullptr;
    return;
  }
  if (kept_.size() < std::size_t(slabCount_)) kept_.resize(std::size_t(slabCount_));
  for (auto& list : kept_) list.clear();
  PrepareConstraints(constraints_, this);
  SetState(kStateDataReady, true);
}

Vec3D<double> GridCombustion::CellCentre(std::int32_t x, std::int32_t y, std::int32_t z) const {
  const GridSpace& s = iteration_->placement;
  return Vec3D<double>{s.origin.x + (x + 0.5) * s.spacing.x, s.origin.y + (y + 0.5) * s.spacing.y,
                       s.origin.z + (z + 0.5) * s.spacing.z};
}

double GridCombustion::Curve(const SplineData* curve, double t) { return curve ? curve->GetPoint(t).y : 0.0; }

void GridCombustion::Execute(EvaluationThreadData& data) {
  VecInt3D b, e;
  if (!SlabOf(data, b, e)) return;
  const double dt = frameTime_->step;
  std::vector<Expansion>& kept = kept_[std::size_t(data.threadIndex)];
  double* const T = T_->cells;
  double* const F = F_->cells;
  double* const U = U_ ? U_->cells : nullptr;
  double* const P = P_ ? P_->cells : nullptr;
  auto expand = [&](std::int64_t c, double amount) {
    if (!D_) return;
    if (sameSource_) D_->cells[c] += amount;
    else kept.push_back(Expansion{c, amount});
  };
  for (std::int32_t z = b.z; z < e.z; ++z)
    for (std::int32_t y = b.y; y < e.y; ++y) {
      std::int64_t c = iteration_->Index(b.x, y, z);
      for (std::int32_t x = b.x; x < e.x; ++x, ++c) {
        if (!constraints_.empty()) {
          // The walk ends at the first refusal; only a factor of exactly 0 holds the cell back.
          double v = dt;
          EvaluateConstraints(this, constraints_, CellCentre(x, y, z), v, data.threadIndex);
          if (v == 0.0) continue;
        }
        if (!fuelMode_) {
          const double f = F[c];
          // Written as a negation so that a fire value that is not a number is skipped.
          if (!(threshold_ < f && f <= one_)) continue;
          // Falls from near 1 just above the threshold to 0 at full fire: with threshold 0.7, a
          // value of 0.85 gives 1 - 0.15 / 0.3 = 0.5.
          const double t = one_ - (f - threshold_) / ignitionSpan_;
          T[c] = flameTemperature_ + Curve(temperatureCurve_, t) * temperatureSpan_;
          if (productStep_ > 0.0 && P) P[c] += Curve(productCurve_, t) * productRate_;
          expand(c, expansionFactor_);
          continue;
        }
        double& u = U[c];
        if (!(fuelIgnition_ <= T[c] && u > 0.0)) continue;
        // Set before the amount is known, so a hot cell with fuel is marked even when the mixture
        // leaves no room and nothing burns.
        F[c] = 1.0;
        double burnt = 0.0;
        if (fuelRule_ == kFuelFixedRate) {
          const double held = u;
          // With a step of 0.4, fuel 1.0 burns 0.4 and keeps 0.6, while fuel 0.1 would reach -0.3
          // and so burns just the 0.1 it held.
          u -= burnStep_;
          if (u < 0.0) {
            burnt = held;
            u = 0.0;
          } else {
            burnt = burnStep_;
          }
          if (P) P[c] += burnt * productStep_;
        } else {
          const double products = P ? P[c] : 0.0;
          // The clamp matters once fuel and products exceed the capacity: 2.0 + 1.5 gives 0 and
          // not -0.27, which would burn a negative amount.
          const double room = std::max(0.0, kMixtureCapacity - (u + products));
          // Fuel 1.0, ratio 0.19 and step 0.4 burn 0.076; dividing by the ratio then takes 0.4
          // from the fuel, and products grow by (0.4 + 0.076) x productStep_.
          burnt = std::min(room, u * mixtureRatio_) * burnStep_;
          // Nothing burnt leaves fuel and products as they are (a ratio of 0 would divide 0 by 0).
          if (burnt != 0.0) {
            if (P) P[c] += (1.0 / mixtureRatio_ + 1.0) * burnt * productStep_;
            u -= burnt / mixtureRatio_;
            if (u < 0.0) u = 0.0;
          }
        }
        T[c] += burnt * heatRelease_;
        expand(c, burnt * expansionFactor_);
      }
    }
}

void GridCombustion::Finish() {
  if (HasState(kStateDataReady) && D_ && !sameSource_) {
    // Slab by slab in visiting order: the adds reach every cell of D in the order one worker
    // would give them, whatever the worker count.
    const GridSpace& d = D_->placement;
    const std::int64_t nx = iteration_->nx, slice = iteration_->slice;
    for (std::int32_t n = 0; n < slabCount_; ++n)
      for (const Expansion& ex : kept_[std::size_t(n)]) {
        // Undoes the cell index: with nx 6 and slice 36, cell 86 is z 2, y 14 / 6 = 2 and x 86 % 6
        // = 2.
        const auto z = std::int32_t(ex.cell / slice), y = std::int32_t((ex.cell % slice) / nx),
                   x = std::int32_t(ex.cell % nx);
        const Vec3D<double> p = CellCentre(x, y, z);
        // The 0.5 turns a distance from the origin into an index counted between cell centres:
        // 0.25 at spacing 0.1 is 2.5, hence the centre of cell 2.
        D_->SplatLinear(ex.amount, (p.x - d.origin.x) * d.invSpacing.x - 0.5, (p.y - d.origin.y) * d.invSpacing.y - 0.5,
                        (p.z - d.origin.z) * d.invSpacing.z - 0.5, SPLAT_ADD);
      }
  }
  for (auto& list : kept_) list.clear();
  GridChannelOperator::Finish();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
