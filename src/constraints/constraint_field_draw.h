// @brief The viewport display of a constraint's field: the constraint evaluated on a lattice that
// fills a box around its host object, one handle per point where it lets a value through, more
// transparent as the factor falls, and the box outline.
//
//   iBase* clone = engine->Clone();                  // drawing never touches the scene's object
//   DrawConstraintField(static_cast<Constraint*>(clone), op, intensity, halfExtents, spacing,
//                       colour, bd, bh);
//   delete clone;
#pragma once

#include "constraints/constraint.h"
#include "host/base_draw.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleGroup;

// Sets the pen to colour x opacity (limited to [0, 1]); refreshes and prepares the constraint with
// the host object as owner and, once it is ready, draws the lattice (lattice step: spacing x the
// scene's cell size; a step not above 0 draws the box alone) and the box; finishes and releases
// the constraint last. Answers whether the constraint was ready.
bool DrawConstraintField(Constraint* constraint, BaseObject* host, Real opacity, const Vector& halfExtents,
                         Real spacing, const Vector& colour, BaseDraw* bd, BaseDrawHelp* bh);

// The per-particle display: the pen as above; the constraint refreshed and prepared with the host
// object as owner and, once it is ready, evaluated (`Constraint::EvaluateParticle`, thread 0) at
// every particle of `type` in `group` within `radius` (host units) of the host object, a handle
// drawn where it lets a value through, more transparent as the factor falls; then the three circles
// of the radius. Finishes and releases the constraint last. Answers whether it was ready.
bool DrawParticleConstraintField(Constraint* constraint, ParticleGroup* group, LONG type, BaseObject* host,
                                 Real opacity, Real radius, const Vector& colour, BaseDraw* bd, BaseDrawHelp* bh);

// Lattice points along one axis from -halfExtent to +halfExtent, both ends included: 0 for a
// negative extent, 1 for a zero extent or a step not above 0.
std::int64_t LatticeCount(Real halfExtent, Real step);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
