/*
 * Moves lookup positions through a channel's staggered velocity. Setup binds the source and
 * decides whether a pair shares one amount; the const displace calls only read that state, and
 * leave positions alone while no source is bound.
 */
#include "rendering/velocity_displacer.h"

#include "core/velocity_grid.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

void VelocityGridDisplacer::Setup(RenderVelocityChannel* source, const BaseContainer* settings) {
  if (!source) {
    enabled_ = false;
    return;
  }
  source_ = source;
  enabled_ = true;
  // Without settings the amounts keep their earlier values, and a pair shares the first.
  if (!settings) {
    single_ = true;
    return;
  }
  firstAmount_ = static_cast<float>(settings->GetReal(kParamFirstAmount, 0.0));
  secondAmount_ = static_cast<float>(settings->GetReal(kParamSecondAmount, 0.0));
  // Compared after narrowing to float, so settings that differ only beyond float precision count
  // as equal.
  single_ = firstAmount_ == secondAmount_ || firstAmount_ == 0.0f || secondAmount_ == 0.0f;
}

void VelocityGridDisplacer::DisplaceBy(Vec3D<double>& position, double amount) const {
  if (!enabled_ || !source_) return;
  VelocityGrid::TraceBack(source_->GetStaggeredVelocity(), position, static_cast<float>(-amount), 0, false);
}

void VelocityGridDisplacer::DisplacePair(Vec3D<double>* pair) const {
  if (!enabled_ || !source_) return;
  DisplaceBy(pair[0], firstAmount_);
  if (single_) pair[1] = pair[0];
  else DisplaceBy(pair[1], secondAmount_);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
