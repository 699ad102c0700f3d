// @brief Constraints that look at the particles of a linked group around the evaluated position,
// through the group's kd-tree of one particle type: the particle count constraint (a factor from
// how many lie within a radius, at most 72) and the particle distance constraint (a factor from
// the distance to the nearest one, relative to the radius).
//
//   ParticleCountConstraint c(op, scene);   // link 1000: a particle group; radius 1001 in cells
//   c.ReadParameters(0);
//   c.ResolveLinks(0);
//   c.Prepare(owner);                       // brings the group's tree up to date; ready for a radius above 0
//   double k = 1.0;
//   c.Evaluate(p, k, owner, thread);
#pragma once

#include "constraints/constraint.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleGroup;

// What the two share: the radius, the linked group and its particle type, and the tree they ask.
class ParticleNeighbourConstraint : public Constraint {
 public:
  enum : LONG {
    kParamGroup = 1000,
    kParamRadius = 1001,
    kParamParticleType = 1003,
  };

  using Constraint::Constraint;

  // The base reading, then the radius (1001 times the scene's cell size) and the particle type.
  bool ReadParameters(int flags) override;
  // True only when link 1000 holds a host object whose engine object is a particle group.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Brings the type's tree up to date (the scene's thread count, `capacity` neighbours); ready
  // while a group is linked and the radius is above 0.
  void PrepareTree(std::int32_t capacity);

  double GetRadius() const { return radius_; }
  ParticleGroup* GetGroup() const { return group_; }
  LONG GetParticleType() const { return type_; }
  // For owners without a host object.
  void SetSource(ParticleGroup* group, LONG type, double radius) {
    group_ = group;
    type_ = type;
    radius_ = radius;
  }

 protected:
  double radius_ = 1.0;
  ParticleGroup* group_ = nullptr;  // the scene's
  LONG type_ = 0;
};

class ParticleCountConstraint : public ParticleNeighbourConstraint {
 public:
  enum : LONG {
    kParamMaximum = 1004,
    kParamMinimum = 1005,
    kParamProportional = 1006,
    kParamAboveMaximum = 1007,
  };
  // A count above the maximum becomes the maximum, or the minimum; any other mode keeps it.
  enum : std::int32_t { kAboveKeep = 0, kAboveMaximum = 1, kAboveMinimum = 2 };
  // The most neighbours a query counts.
  static constexpr std::int32_t kCapacity = 72;

  using ParticleNeighbourConstraint::ParticleNeighbourConstraint;

  int GetTypeId() const override { return kTypeParticleCountConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  // The reciprocal range, then the tree.
  void Prepare(void* owner) override;
  // Not ready: true, value unchanged.
  bool Evaluate(const Vec3D<double>& position, double& value, void* owner, LONG thread) override;

  // The measure before the remap for n particles within the radius.
  double Measure(std::int32_t n) const;
  void SetCounting(std::int32_t minimum, std::int32_t maximum, std::int32_t aboveMaximum, bool proportional) {
    minimum_ = minimum;
    maximum_ = maximum;
    aboveMaximum_ = aboveMaximum;
    proportional_ = proportional;
    range_ = maximum - minimum;
  }

 private:
  std::int32_t minimum_ = 0;
  std::int32_t maximum_ = 0;
  std::int32_t aboveMaximum_ = kAboveMaximum;
  bool proportional_ = true;
  std::int32_t range_ = 0;
  double reciprocalRange_ = 100.0;
};

class ParticleDistanceConstraint : public ParticleNeighbourConstraint {
 public:
  static constexpr std::int32_t kCapacity = 2;

  using ParticleNeighbourConstraint::ParticleNeighbourConstraint;

  int GetTypeId() const override { return kTypeParticleDistanceConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
  // The distance when alone (radius + 1) and the reciprocal radius, then the tree.
  void Prepare(void* owner) override;
  // Not ready: true, value unchanged. With no particle within the radius the measure is
  // 1 + 1 / radius.
  bool Evaluate(const Vec3D<double>& position, double& value, void* owner, LONG thread) override;

 private:
  double alone_ = 2.0;
  double reciprocalRadius_ = 100.0;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
