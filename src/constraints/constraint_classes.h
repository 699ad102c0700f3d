// @brief The constraint classes the scene builds from host nodes. The grid value, channel average,
// obstacle fractions, volume, falloff, particle count and distance, particle attribute and
// particle property constraints measure; the others are neutral under their own type ids for now
// (true, value unchanged): the scene files them, finds them and collects them by that id.
#pragma once

#include "constraints/constraint.h"
#include "constraints/constraint_falloff.h"
#include "constraints/constraint_fractions.h"
#include "constraints/constraint_grid_value.h"
#include "constraints/constraint_particle_count.h"
#include "constraints/constraint_per_particle.h"
#include "constraints/constraint_volume.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// Answers true and leaves the value alone.
class NeutralConstraint : public Constraint {
 public:
  using Constraint::Constraint;
  iBase* Clone() const override { return CloneAs(*this); }
  bool Evaluate(const Vec3D<double>&, double&, void*, LONG) override { return true; }
};

class VoxelDistanceConstraint : public NeutralConstraint {
 public:
  using NeutralConstraint::NeutralConstraint;
  int GetTypeId() const override { return kTypeVoxelDistanceConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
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
