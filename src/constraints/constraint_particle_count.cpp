/*
 * Turns the particles of a linked group that lie near a position into a factor, either from their
 * number or from the distance to the nearest one. ReadParameters and ResolveLinks fill the radius,
 * type and group; Prepare then derives the reciprocals and has the group bring its kd-tree up to
 * date. Evaluate works only in the ready state that Prepare sets, so a changed radius, range or
 * group needs another Prepare.
 */
#include "constraints/constraint_particle_count.h"

#include <algorithm>
#include <cmath>

#include "core/scene.h"
#include "host/in_exclude_data.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// ---- shared part

bool ParticleNeighbourConstraint::ReadParameters(int flags) {
  if (!Constraint::ReadParameters(flags)) return false;
  const GridSpace* domain = GetSceneSettings();
  // The radius is given in grid cells, so 4 with a cell size of 0.25 becomes 1.0; without scene
  // settings a cell counts as 1.
  const double cell = domain ? double(domain->cellSize) : 1.0;
  radius_ = handle_.GetDouble(kParamRadius, 0.0) * cell;
  type_ = handle_.GetLong(kParamParticleType, 0);
  return true;
}

bool ParticleNeighbourConstraint::ResolveLinks(int flags) {
  // An emptied link, or a group gone from the scene, must not leave the last group behind.
  group_ = nullptr;
  if (!iBase::ResolveLinks(flags)) return false;
  BaseList2D* link = handle_.GetObjectLink(kParamGroup, nullptr);
  // Documents may hold the link as a one-entry list.
  if (const InExcludeData* list = link ? nullptr : handle_.GetInExclude(kParamGroup); list && list->GetObjectCount() > 0)
    link = list->ObjectFromIndex(GetHostObject() ? GetHostObject()->GetDocument() : nullptr, 0);
  if (!link || !scene_) return false;
  group_ = dynamic_cast<ParticleGroup*>(scene_->FindObject(link, kCategoryParticle, kDataBitAny, kDataBitAny, kTypeAny));
  return group_ != nullptr;
}

void ParticleNeighbourConstraint::ReleaseLinks() {
  group_ = nullptr;
  iBase::ReleaseLinks();
}

void ParticleNeighbourConstraint::PrepareTree(std::int32_t capacity) {
  // A radius that is not above 0 (or no number) finds nothing to measure: neutral.
  const bool ready = group_ && radius_ > 0.0;
  if (ready) group_->BuildNeighbourTree(type_, scene_ ? std::int32_t(scene_->GetThreadCount()) : 1, false, capacity);
  // Written on both outcomes, so readiness left by an earlier Prepare is withdrawn when the group
  // or radius no longer allows a query.
  SetState(kStateDataReady, ready);
}

// ---- particle count

bool ParticleCountConstraint::ReadParameters(int flags) {
  if (!ParticleNeighbourConstraint::ReadParameters(flags)) return false;
  SetCounting(handle_.GetLong(kParamMinimum, 0), handle_.GetLong(kParamMaximum, 0),
              handle_.GetLong(kParamAboveMaximum, kAboveMaximum), handle_.GetBool(kParamProportional, true));
  return true;
}

void ParticleCountConstraint::Prepare(void*) {
  reciprocalRange_ = 1.0 / double(range_);
  PrepareTree(kCapacity);
}

double ParticleCountConstraint::Measure(std::int32_t n) const {
  if (n > maximum_) {
    if (aboveMaximum_ == kAboveMaximum) n = maximum_;
    else if (aboveMaximum_ == kAboveMinimum) n = minimum_;
  }
  n = std::max(n, minimum_);
  // Leaving here when n equals the minimum also keeps 0 times an infinite reciprocal, which is
  // NaN, out of the product below.
  if (n <= minimum_) return 0.0;
  // With an empty range the factor is infinite; the remap's upper clamp limits it.
  return proportional_ ? double(n - minimum_) * reciprocalRange_ : 1.0;
}

bool ParticleCountConstraint::Evaluate(const Vec3D<double>& position, double& value, void*, LONG) {
  if (!group_ || !HasState(kStateDataReady)) return true;
  const ParticleKdTree* tree = group_->GetNeighbourTree(type_);
  const std::int32_t n = tree ? tree->CountWithin(position, radius_ * radius_, kCapacity) : 0;
  return MultiplyInto(Measure(n), value);
}

// ---- particle distance

void ParticleDistanceConstraint::Prepare(void*) {
  // Lies beyond any distance found within the radius, so a lone position measures above 1: radius
  // 2 gives 3 / 2 = 1.5.
  alone_ = radius_ + 1.0;
  reciprocalRadius_ = 1.0 / radius_;
  PrepareTree(kCapacity);
}

bool ParticleDistanceConstraint::Evaluate(const Vec3D<double>& position, double& value, void*, LONG) {
  if (!group_ || !HasState(kStateDataReady)) return true;
  double d = alone_;
  ParticleKdTree::Result nearest{};
  if (const ParticleKdTree* tree = group_->GetNeighbourTree(type_);
      tree && tree->NearestWithin(position, radius_ * radius_, nearest))
    d = std::min(d, std::sqrt(nearest.distance2));
  return MultiplyInto(d * reciprocalRadius_, value);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
