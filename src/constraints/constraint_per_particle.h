// @brief Constraints that judge one particle rather than a position: the attribute constraint
// passes or blocks a particle by one bit of its flag word, the property constraint turns one of its
// properties (a scalar, the length of a vector, or whether a state matches) into a factor. Both
// mean nothing without the particle: the per-position chain passes them unchanged.
//
//   ParticleConstraint_Attribute bit(op, scene);   // bit 1000 (2 by default)
//   bit.ReadParameters(0);
//   double k = 1.0;
//   EvaluateParticleConstraints(owner, {&bit}, p->position, k, thread, p);
#pragma once

#include "constraints/constraint.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class iProperty;

class ParticleConstraint_Attribute : public Constraint {
 public:
  static constexpr LONG kParamBit = 1000;

  using Constraint::Constraint;

  int GetTypeId() const override { return kTypeParticleConstraint_Attribute; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  bool UsesParticles() const override { return true; }
  bool Evaluate(const Vec3D<double>&, double&, void*, LONG) override { return true; }
  // 1 while bit (number mod 32) of the particle's flag word is set, else 0; bits 16 to 31 are
  // never set. Without a particle: true, value unchanged.
  bool EvaluateParticle(const Vec3D<double>& position, double& value, void* owner, LONG thread,
                        TolumParticle* particle) override;

  std::int32_t GetBit() const { return bit_; }
  void SetBit(std::int32_t bit) { bit_ = bit; }

 private:
  std::int32_t bit_ = 2;
};

class ParticleConstraint_Property : public Constraint {
 public:
  enum : LONG {
    kParamProperty = 1000,
    kParamScalarMinimum = 1002,
    kParamScalarMaximum = 1003,
    kParamState = 1005,
  };
  enum : std::int32_t { kKindNone = -1, kKindScalar = 0, kKindVector = 1, kKindState = 2 };

  using Constraint::Constraint;

  int GetTypeId() const override { return kTypeParticleConstraint_Property; }
  iBase* Clone() const override { return CloneAs(*this); }
  // The base reading, then the state that passes (1005).
  bool ReadParameters(int flags) override;
  // The linked property node's engine object into the slot of its kind (a scalar one also sets the
  // remap's input range from 1002 and 1003). False without a link; true with the slots empty when
  // the link is no property node.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Picks the kind from the filled slot.
  void Prepare(void* owner) override;
  bool UsesParticles() const override { return true; }
  bool Evaluate(const Vec3D<double>&, double&, void*, LONG) override { return true; }
  // Scalar: the property (for the age, 1 - min(1, age / birth)); vector: its length; state: 1
  // when it equals the state that passes. Absent properties read 1.0, (1, 1, 1) and true.
  bool EvaluateParticle(const Vec3D<double>& position, double& value, void* owner, LONG thread,
                        TolumParticle* particle) override;

  // The measure before the remap.
  double Measure(const TolumParticle& particle) const;
  std::int32_t GetKind() const { return kind_; }
  // For owners without a host object; Prepare picks the kind.
  void SetSlots(iProperty* scalar, iProperty* vector, iProperty* state) {
    scalarProperty_ = scalar;
    vectorProperty_ = vector;
    stateProperty_ = state;
  }
  void SetStateValue(bool v) { stateValue_ = v; }

 private:
  std::int32_t kind_ = kKindNone;
  // The scene's property objects; one slot at most is set.
  iProperty* scalarProperty_ = nullptr;
  iProperty* vectorProperty_ = nullptr;
  iProperty* stateProperty_ = nullptr;
  bool stateValue_ = true;
};

// 1 - min(1, s2 / s1) for the particle's scalar properties 2 (age) and 1, each 1.0 when absent.
double AgeFactor(const TolumParticle& particle);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
