/*
 * Turns data carried by a single particle into a factor and multiplies it into the caller's value.
 * The attribute constraint needs only its bit number, while the property constraint depends on a
 * sequence: ReadParameters, ResolveLinks to sort the linked property into one of three slots, then
 * Prepare to fix the kind that Measure follows. Without a particle both leave the value as it is
 * and report success.
 */
#include "constraints/constraint_per_particle.h"

#include <algorithm>
#include <cmath>

#include "core/scene.h"
#include "particles/property_objects.h"
#include "particles/tolum_particle.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// An age of 1 with a birth of 4 gives 1 - 0.25 = 0.75; a particle with neither property reads 1 /
// 1 and gives 0.
double AgeFactor(const TolumParticle& particle) {
  const double age = particle.GetScalar(1.0, ParticlePropertyId::Age);
  const double birth = particle.GetScalar(1.0, ParticlePropertyId::Birth);
  const double ratio = age / birth;
  // A birth of 0 gives an infinite or undefined ratio: the particle counts as fully aged.
  return std::isnan(ratio) ? 0.0 : 1.0 - std::min(1.0, ratio);
}

// ---- attribute

bool ParticleConstraint_Attribute::ReadParameters(int flags) {
  if (!Constraint::ReadParameters(flags)) return false;
  bit_ = handle_.GetLong(kParamBit, 2);
  return true;
}

bool ParticleConstraint_Attribute::EvaluateParticle(const Vec3D<double>&, double& value, void*, LONG,
                                                    TolumParticle* particle) {
  if (!particle) return true;
  // The bit number modulo 32, negative numbers included; the flag word has 16 bits.
  const std::uint32_t word = particle->flags;
  // The unsigned conversion makes the mask work for negative numbers and keeps the shift below the
  // word's width: -20 selects bit 12, 33 selects bit 1.
  const double m = (word >> (std::uint32_t(bit_) & 31u)) & 1u ? 1.0 : 0.0;
  return MultiplyInto(m, value);
}

// ---- property

bool ParticleConstraint_Property::ReadParameters(int flags) {
  if (!Constraint::ReadParameters(flags)) return false;
  stateValue_ = handle_.GetBool(kParamState, true);
  return true;
}

bool ParticleConstraint_Property::ResolveLinks(int flags) {
  // The scene resolves links every frame without releasing them in between.
  scalarProperty_ = vectorProperty_ = stateProperty_ = nullptr;
  if (!iBase::ResolveLinks(flags)) return false;
  BaseObject* link = handle_.GetObjectLink(kParamProperty, nullptr);
  if (!link) return false;
  iBase* found = scene_ ? scene_->FindObject(link, kCategoryParticle, kDataBitProperty, kDataBitAny, kTypeAny) : nullptr;
  auto* property = dynamic_cast<iProperty*>(found);
  // Not a failure: the slots stay empty, Prepare then picks kKindNone and the measure is 1.0.
  if (!property) return true;
  if (property->HasDataFlag(kDataBitScalar)) {
    // Only the input range is replaced; flags and output range carry over. This has to come after
    // ReadParameters, which sets the common input range again.
    const RemapSettings& r = GetRemap();
    SetRemap(r.flags, handle_.GetDouble(kParamScalarMinimum, 0.0), handle_.GetDouble(kParamScalarMaximum, 1.0),
             r.outputLow, r.outputHigh);
    scalarProperty_ = property;
  } else if (property->HasDataFlag(kDataBitVector)) {
    vectorProperty_ = property;
  } else {
    stateProperty_ = property;
  }
  return true;
}

void ParticleConstraint_Property::ReleaseLinks() {
  scalarProperty_ = vectorProperty_ = stateProperty_ = nullptr;
  iBase::ReleaseLinks();
}

void ParticleConstraint_Property::Prepare(void*) {
  // SetSlots can fill more than one slot, in which case scalar wins over vector and vector over
  // state.
  kind_ = scalarProperty_ ? kKindScalar : vectorProperty_ ? kKindVector : stateProperty_ ? kKindState : kKindNone;
}

double ParticleConstraint_Property::Measure(const TolumParticle& q) const {
  // A slot released since Prepare reads as nothing linked.
  const iProperty* linked = kind_ == kKindScalar ? scalarProperty_ : kind_ == kKindVector ? vectorProperty_
                          : kind_ == kKindState  ? stateProperty_ : nullptr;
  // The kind may be older than the slots, as ReleaseLinks clears the slots but not kind_; this
  // check keeps the cases below from using a null pointer.
  if (!linked) return 1.0;
  switch (kind_) {
    case kKindScalar: {
      const std::int32_t id = scalarProperty_->propertyId;
      // The age is measured against the particle's birth value instead of being used raw, and it
      // is read without the property's owner.
      if (id == ParticlePropertyId::Age) return AgeFactor(q);
      return q.GetScalar(1.0, id, scalarProperty_->GetOwner());
    }
    case kKindVector: {
      Vec3D<double> v;
      q.GetVector(v, Vec3D<double>(1.0, 1.0, 1.0), vectorProperty_->propertyId, vectorProperty_->GetOwner());
      return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    }
    case kKindState:
      // An absent state reads as true, so it gives 1 when true is wanted and 0 when false is
      // wanted.
      return q.GetState(true, stateProperty_->propertyId, stateProperty_->GetOwner()) == stateValue_ ? 1.0 : 0.0;
    default:
      return 1.0;
  }
}

bool ParticleConstraint_Property::EvaluateParticle(const Vec3D<double>&, double& value, void*, LONG,
                                                   TolumParticle* particle) {
  if (!particle) return true;
  return MultiplyInto(Measure(*particle), value);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
