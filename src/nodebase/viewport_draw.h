// Small primitives that force and constraint objects draw their gizmos and fields with. They draw
// through the view's current matrix and pen; nothing is kept between calls.
#pragma once

#include "host/base_draw.h"
#include "host/vector_math.h"

class BaseObject;

namespace QUARN_GLOBAL::QUARN_TOLUM {
class iObject;
class ParticleGroup;
}  // namespace QUARN_GLOBAL::QUARN_TOLUM

// An arrow along the frame's third axis from its origin: a shaft of length `length`, then a flat
// head in the plane of the third and second axes, `headHalfWidth` wide each side and five
// half-widths long.
void DrawArrow(const Matrix& frame, BaseDraw* bd, Real length, Real headHalfWidth);

// The twelve edges of the box [low, high] under m.
void DrawBox(const Vector& low, const Vector& high, BaseDraw* bd, const Matrix& m);

// Three orthogonal ellipses of a wire ellipsoid: the frame's axes scaled by radii. The frame is
// taken by value and changed inside only.
void DrawAxisCircles(Matrix frame, BaseDraw* bd, const Vector& radii);

// A frame whose third axis is the unit of v; the identity for a zero vector.
Matrix FrameFromDirection(const Vector& v);

// The field of a grid force in a box of half extents e around its host object: the force (a
// clone, never the scene's object) is read, linked and prepared (argument `kForceArgZero` with
// `prepare`, its constraints read and linked with it; `kForceArgOther` without, no constraints) and, once data-ready, evaluated at every lattice point of the box (step: spacing x the
// scene's cell size, both ends included, z outermost) through the host object's global matrix. A
// sample with a non-zero answer gets a line (or an arrow) along accumulator / substep - at its
// length with keepMagnitude, else half a cell long - and a handle; then the box. The pen is
// colour x opacity (limited to [0, 1]) in every case; the force is finished and its links released
// last. Answers whether the force was ready.
bool DrawForceField(QUARN_GLOBAL::QUARN_TOLUM::iObject* force, BaseObject* host, Real opacity, const Vector& halfExtents,
                    Real spacing, bool lines, bool prepare, const Vector& colour, BaseDraw* bd, BaseDrawHelp* bh,
                    bool keepMagnitude);

// The same at the particles of `type` in `group` within `radius` of the host object, then the
// three circles of the radius.
bool DrawParticleForceField(QUARN_GLOBAL::QUARN_TOLUM::iObject* force, QUARN_GLOBAL::QUARN_TOLUM::ParticleGroup* group,
                            LONG type, BaseObject* host, Real opacity, Real radius, bool lines, bool prepare,
                            const Vector& colour, BaseDraw* bd, BaseDrawHelp* bh, bool keepMagnitude);
