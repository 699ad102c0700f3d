// @brief The constraint classes the scene builds from host nodes. The grid value, channel average,
// obstacle fractions, volume, falloff and distance-to-object constraints measure; the others are
// neutral under their own type ids for now (true, value unchanged): the scene files them, finds
// them and collects them by that id.
#pragma once

#include "constraints/constraint.h"
#include "constraints/constraint_falloff.h"
#include "constraints/constraint_fractions.h"
#include "constraints/constraint_grid_value.h"
#include "constraints/constraint_voxel_distance.h"
#include "constraints/constraint_volume.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// Answers true and leaves the value alone.
class NeutralConstraint : public Constraint {
 public:
  using Constraint::Constraint;
  iBase* Clone() const override { return CloneAs(*this); }
  bool Evaluate(const Vec3D<double>&, double&, void*, LONG) override { return true; }
};

class NoiseConstraint : public NeutralConstraint {
 public:
  using NeutralConstraint::NeutralConstraint;
  int GetTypeId() const override { return kTypeNoiseConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class GradientConstraint : public NeutralConstraint {
 public:
  using NeutralConstraint::NeutralConstraint;
  int GetTypeId() const override { return kTypeGradientConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class CoffeeConstraint : public NeutralConstraint {
 public:
  using NeutralConstraint::NeutralConstraint;
  int GetTypeId() const override { return kTypeCoffeeConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class ParticleDistanceConstraint : public NeutralConstraint {
 public:
  using NeutralConstraint::NeutralConstraint;
  int GetTypeId() const override { return kTypeParticleDistanceConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class ParticleCountConstraint : public NeutralConstraint {
 public:
  using NeutralConstraint::NeutralConstraint;
  int GetTypeId() const override { return kTypeParticleCountConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class ParticleConstraint_Attribute : public NeutralConstraint {
 public:
  using NeutralConstraint::NeutralConstraint;
  int GetTypeId() const override { return kTypeParticleConstraint_Attribute; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class ParticleConstraint_Property : public NeutralConstraint {
 public:
  using NeutralConstraint::NeutralConstraint;
  int GetTypeId() const override { return kTypeParticleConstraint_Property; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class PluginConstraint : public NeutralConstraint {
 public:
  using NeutralConstraint::NeutralConstraint;
  int GetTypeId() const override { return kTypePluginConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class StrainConstraint : public NeutralConstraint {
 public:
  using NeutralConstraint::NeutralConstraint;
  int GetTypeId() const override { return kTypeStrainConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class RotationConstraint : public NeutralConstraint {
 public:
  using NeutralConstraint::NeutralConstraint;
  int GetTypeId() const override { return kTypeRotationConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
