// @brief The constraint classes the scene builds from host nodes. Each is the base constraint under
// its own type id for now: the scene files it, finds it and collects it by that id.
#pragma once

#include "constraints/constraint.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class VoxelDistanceConstraint : public Constraint {
 public:
  using Constraint::Constraint;
  int GetTypeId() const override { return kTypeVoxelDistanceConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class VolumeConstraint : public Constraint {
 public:
  using Constraint::Constraint;
  int GetTypeId() const override { return kTypeVolumeConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class NoiseConstraint : public Constraint {
 public:
  using Constraint::Constraint;
  int GetTypeId() const override { return kTypeNoiseConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class GridValueConstraint : public Constraint {
 public:
  using Constraint::Constraint;
  int GetTypeId() const override { return kTypeGridValueConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class GradientConstraint : public Constraint {
 public:
  using Constraint::Constraint;
  int GetTypeId() const override { return kTypeGradientConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class ChannelAverageConstraint : public Constraint {
 public:
  using Constraint::Constraint;
  int GetTypeId() const override { return kTypeChannelAverageConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class CoffeeConstraint : public Constraint {
 public:
  using Constraint::Constraint;
  int GetTypeId() const override { return kTypeCoffeeConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class ParticleDistanceConstraint : public Constraint {
 public:
  using Constraint::Constraint;
  int GetTypeId() const override { return kTypeParticleDistanceConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class ParticleCountConstraint : public Constraint {
 public:
  using Constraint::Constraint;
  int GetTypeId() const override { return kTypeParticleCountConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class ParticleConstraint_Attribute : public Constraint {
 public:
  using Constraint::Constraint;
  int GetTypeId() const override { return kTypeParticleConstraint_Attribute; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class ParticleConstraint_Property : public Constraint {
 public:
  using Constraint::Constraint;
  int GetTypeId() const override { return kTypeParticleConstraint_Property; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class PluginConstraint : public Constraint {
 public:
  using Constraint::Constraint;
  int GetTypeId() const override { return kTypePluginConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class StrainConstraint : public Constraint {
 public:
  using Constraint::Constraint;
  int GetTypeId() const override { return kTypeStrainConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class RotationConstraint : public Constraint {
 public:
  using Constraint::Constraint;
  int GetTypeId() const override { return kTypeRotationConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class FractionsConstraint : public Constraint {
 public:
  using Constraint::Constraint;
  int GetTypeId() const override { return kTypeFractionsConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
};

class QuadricsConstraint : public Constraint {
 public:
  using Constraint::Constraint;
  int GetTypeId() const override { return kTypeQuadricsConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
