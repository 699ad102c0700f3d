/*
 * Holds a particle emitter's settings and answers its questions for each step. ReadParameters
 * takes the plain values from the host and ResolveLinks the linked objects, which are borrowed and
 * dropped by ReleaseLinks. From these, WindowFactor gives the time window's say,
 * ParticlesPerSubstep the number to emit, and EmissionVorticity a direction.
 */
#include "particles/particle_emission_settings.h"

#include <cmath>
#include <limits>

#include "core/direction_source.h"
#include "core/duration.h"
#include "core/scene_queries.h"
#include "core/vector_utils.h"
#include "particles/emission_rate.h"
#include "particles/particle_factory.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

ParticleEmissionSettings::ParticleEmissionSettings(const ParticleEmissionSettings& other) : iEmissionSettings(other) {
  *this = other;
}

ParticleEmissionSettings& ParticleEmissionSettings::operator=(const ParticleEmissionSettings& other) {
  if (this == &other) return *this;
  iEmissionSettings::operator=(other);
  // The copy shares the link targets with the original; nothing linked is cloned.
  linked_ = other.linked_;
  valueObject_ = other.valueObject_;
  timeWindow = other.timeWindow;
  directionSource = other.directionSource;
  count = other.count;
  perSubstep = other.perSubstep;
  curve = other.curve;
  jitter = other.jitter;
  return *this;
}

ParticleEmissionSettings::~ParticleEmissionSettings() { curve = nullptr; }

bool ParticleEmissionSettings::ReadParameters(int flags) {
  if (!iEmissionSettings::ReadParameters(flags)) return false;
  jitter = handle_.GetDouble(kParamJitter, 0.0);
  perSubstep = handle_.GetBool(kParamPerSubstep, false);
  count = handle_.GetLong(kParamCount, 1);
  curve = handle_.GetSpline(kParamCurve);
  return true;
}

bool ParticleEmissionSettings::ResolveLinks(int flags) {
  // Cleared before anything can return, so a failed resolve or a lacking scene leaves no pointer
  // from an earlier one.
  linked_ = nullptr;
  valueObject_ = nullptr;
  directionSource = nullptr;
  timeWindow = nullptr;
  if (!iBase::ResolveLinks(flags)) return false;
  if (!scene_) return true;
  BaseDocument* doc = scene_->GetDocument();
  valueObject_ = FindEmissionSettingsObject(scene_, handle_.GetObjectLink(kParamValueObject, doc));
  // Both pointers name the same object, but linked_ stays null when that object is not an
  // iEmissionSettings, such as one of another class that only valueObject_ can hold.
  linked_ = dynamic_cast<iEmissionSettings*>(valueObject_);
  // Kept without a type check; EmissionVorticity does the cast when it needs a direction.
  directionSource = FindSettingsObject(scene_, handle_.GetObjectLink(kParamDirectionSource, doc));
  timeWindow = dynamic_cast<Duration*>(FindSettingsObject(scene_, handle_.GetObjectLink(kParamTimeWindow, doc)));
  return true;
}

void ParticleEmissionSettings::ReleaseLinks() {
  iEmissionSettings::ReleaseLinks();
  valueObject_ = nullptr;
  directionSource = nullptr;
  timeWindow = nullptr;
}

void ParticleEmissionSettings::SyncDirtyState() {
  iEmissionSettings::SyncDirtyState();
  // Without a value object the other links are not asked.
  if (IsDirty() || !valueObject_) return;
  if (valueObject_->IsDirty() || (directionSource && directionSource->IsDirty()) ||
      (timeWindow && timeWindow->IsDirty()))
    MarkDirty(false);
}

bool ParticleEmissionSettings::WindowFactor(double now, double& factor) const {
  // With no window, or a disabled one, the factor is left untouched, so the caller must set it
  // beforehand.
  if (!timeWindow || !timeWindow->IsEnabledState()) return true;
  return timeWindow->Factor(now, factor);
}

std::int32_t ParticleEmissionSettings::ParticlesPerSubstep(double step) const {
  std::int32_t n = count;
  if (const auto* rate = dynamic_cast<const EmissionRate*>(valueObject_)) n = rate->integer;
  else if (const auto* settings = dynamic_cast<const ParticleEmissionSettings*>(valueObject_)) n = settings->count;
  // A count per substep ignores the step length. Otherwise the count is a rate: 50 with a step of
  // 0.05 gives 2.5, cut to 2, and 10 gives 0.5, cut to 0. The lost fraction is not carried over to
  // the next call.
  if (perSubstep) return n;
  // A count that leaves the 32-bit range (or is not a number) must not reach the conversion.
  const double v = std::trunc(double(n) * step);
  // The negated comparison also catches NaN, which fails every ordering test; it gives 0, while
  // values at or below the minimum give the minimum.
  if (!(v > double(std::numeric_limits<std::int32_t>::min()))) return v != v ? 0 : std::numeric_limits<std::int32_t>::min();
  if (v >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

Vec3D<double> EmissionVorticity(const ParticleEmissionSettings& settings, const Vec3D<double>& position,
                                std::int32_t index) {
  auto* source = dynamic_cast<iDirectionSource*>(settings.directionSource);
  // The cast yields null both for no source and for an object that gives no directions, and the y
  // axis stands in.
  if (!source) return Vec3D<double>(0, 1, 0);
  // Normalised, so the length of the source's vector has no effect on the result.
  return Normalize(source->GetDirectionAt(position, index));
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
