/*
 * Pushes grid cells and particles along a fixed direction by an amount taken from the temperature,
 * density and fuel grids. Linking finds the channels; Prepare picks their current grids, scales
 * the direction by the substep and raises the data-ready state only if there is a temperature
 * grid. Execute then sends each record to the cell or the particle path, which differ in how they
 * read the grids and meet again in Add, where the constraints have their say.
 */
#include "forces/force_buoyancy.h"

#include <cmath>

#include "constraints/constraint.h"
#include "core/duration.h"
#include "core/grid_sampling.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

ScalarChannelD* FindScalarChannel(TolumScene* scene, BaseObject* op) {
  if (!op) return nullptr;
  return dynamic_cast<ScalarChannelD*>(scene->FindObject(op, kCategoryChannel, kDataBitScalar, kDataBitAny, kTypeAny));
}

// The channel's current grid when its source grid has cells.
const Force_Buoyancy::Grid* CurrentGrid(ScalarChannelD* channel) {
  if (!channel) return nullptr;
  const Force_Buoyancy::Grid* source = channel->GetSourceGrid(0);
  // Null stands for a channel that is missing or empty, and the density and fuel reads below count
  // it as 0.
  return source && source->HasCells() ? channel->GetGrid(0) : nullptr;
}

}  // namespace

bool Force_Buoyancy::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  direction_ = handle_.GetVector(kParamDirection, Vec3D<double>{});
  temperatureCoefficient_ = handle_.GetDouble(kParamTemperatureCoefficient, 0.0);
  densityCoefficient_ = handle_.GetDouble(kParamDensityCoefficient, 0.0);
  sampleByPosition_ = false;
  return true;
}

bool Force_Buoyancy::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  BaseDocument* doc = scene_->GetDocument();
  temperature_ = FindScalarChannel(scene_, handle_.GetObjectLink(kParamTemperature, doc));
  if (!temperature_) return false;
  density_ = FindScalarChannel(scene_, handle_.GetObjectLink(kParamDensity, doc));
  fuel_ = FindScalarChannel(scene_, handle_.GetObjectLink(kParamFuel, doc));
  window_ = dynamic_cast<Duration*>(FindSettingsObject(scene_, handle_.GetObjectLink(kParamTimeWindow, doc)));
  CollectForceConstraints(*this, constraints_, flags);
  return true;
}

void Force_Buoyancy::ReleaseLinks() {
  constraints_.clear();
  density_ = temperature_ = fuel_ = nullptr;
  window_ = nullptr;
  iObject::ReleaseLinks();
}

void Force_Buoyancy::Prepare(int flags) {
  const double dt = frameTime_ ? frameTime_->step : 0.0;
  // A missing frame time gives a step of 0, so this test also protects the use of frameTime_
  // below.
  if (!temperature_ || dt == 0.0) {
    SetState(kStateDataReady, false);
    return;
  }
  // Direction (0, 1, 0) with a substep of 0.04 gives (0, 0.02, 0).
  working_ = direction_ * (0.5 * dt);
  densityGrid_ = CurrentGrid(density_);
  temperatureGrid_ = CurrentGrid(temperature_);
  fuelGrid_ = CurrentGrid(fuel_);
  if (!TimeWindowFactor(window_, frameTime_->simulatedTime, windowFactor_)) {
    SetState(kStateDataReady, false);
    return;
  }
  PrepareConstraints(constraints_, this);
  // Both execute paths use the temperature grid without a null test and rely on this condition.
  SetState(kStateDataReady, temperatureGrid_ != nullptr);
}

void Force_Buoyancy::Execute(EvaluationThreadData& data) {
  ForceEvaluationRecord* r = AsForceRecord(data);
  if (!r || !HasState(kStateDataReady)) return;
  if (r->kind == ForceEvaluationRecord::kCell)
    ExecuteCell(*r);
  else
    ExecuteParticle(*r);
}

void Force_Buoyancy::Add(ForceEvaluationRecord& r, double b, double factor) {
  if (!constraints_.empty()) {
    EvaluateConstraints(this, constraints_, r.Position(), factor, r.threadIndex);
    // The constraints can change the factor, so it is tested after them.
    if (factor == 0.0 || std::isnan(factor)) return;
  }
  r.Accumulator() += working_ * (b * factor);
}

void Force_Buoyancy::ExecuteCell(ForceEvaluationRecord& r) {
  const std::int64_t c = r.cell.cellIndex;
  // A missing grid or an index outside it reads as 0.
  auto at = [c](const Grid* g) { return g && c >= 0 && c < g->count ? g->cells[c] : 0.0; };
  const double s = at(densityGrid_);
  const double t = at(temperatureGrid_) - temperatureGrid_->minValue;
  // Written as negations so that a NaN counts as not positive. Fuel is not part of the test: a
  // cell with fuel alone, at the minimum temperature, gets no push.
  if (!(s > 0.0) && !(t > 0.0)) return;
  const double factor = windowFactor_ * r.cell.weight;
  double b = temperatureCoefficient_ * t + densityCoefficient_ * s;
  if (fuelGrid_) b += densityCoefficient_ * at(fuelGrid_);
  Add(r, b, factor);
}

void Force_Buoyancy::ExecuteParticle(ForceEvaluationRecord& r) {
  if (!r.group) return;
  ParticleFactory* factory = r.group->GetFactory(r.particle.type);
  // The particle has to exist, although only the record's position is used afterwards.
  if (!factory || !factory->GetParticle(r.particle.index)) return;
  const double factor = windowFactor_ * r.particle.weight;
  // One grid's placement serves to sample all three, so the result relies on their layouts
  // matching.
  const GridSpace& placed = (densityGrid_ ? densityGrid_ : temperatureGrid_)->placement;
  // Subtracting 0.5 puts whole numbers at cell centres: with origin 0 and cell size 2, position 3
  // gives 1.5 - 0.5 = 1, the centre of cell 1.
  const Vec3D<double> q = Mul(r.particle.position - placed.scaledOrigin, placed.invCellSize) - Vec3D<double>{0.5, 0.5, 0.5};
  auto sample = [&q](const Grid* g) { return g ? g->SampleSmooth(q.x, q.y, q.z) : 0.0; };
  const double s = sample(densityGrid_);
  const double t = sample(temperatureGrid_) - temperatureGrid_->minValue;
  if (!(s > 0.0) && !(t > 0.0)) return;
  double b = temperatureCoefficient_ * t + densityCoefficient_ * s;
  if (fuelGrid_) b += densityCoefficient_ * sample(fuelGrid_);
  Add(r, b, factor);
}

void Force_Buoyancy::Finish() {
  FinishConstraints(constraints_);
  SetState(kStateDataReady, false);
  iObject::Finish();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
