// @brief The constraint classes the scene builds from host nodes. The grid value, channel average,
// obstacle fractions, volume, falloff, gradient, noise, scripted, particle count and distance,
// per-particle, flow rotation, strain and distance-to-object constraints measure, the plug-in
// constraint asks its outside node.
#pragma once

#include "constraints/constraint.h"
#include "constraints/constraint_coffee.h"
#include "constraints/constraint_falloff.h"
#include "constraints/constraint_flow.h"
#include "constraints/constraint_fractions.h"
#include "constraints/constraint_gradient.h"
#include "constraints/constraint_grid_value.h"
#include "constraints/constraint_noise.h"
#include "constraints/constraint_particle_count.h"
#include "constraints/constraint_per_particle.h"
#include "constraints/constraint_plugin.h"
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

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
