// @brief Particle source readers: particles of one type of a `ParticleGroup` made from a host
// object that is no particle group of ours: a group of the host's particle system, the host's
// emitter, a spline, the points of an object's current state, the geometry of a running render, or
// an object of the outside particle library. `ReadParticlesFromSource` tries them in a fixed order.
//
//   ParticleGroup group(nullptr, scene);
//   if (ReadParticlesFromSource(doc, fps, source, type, group, true, thread))
//     ...   // the group holds at least one particle
//
// Readers never set ids (the group numbers its particles) and emit into cell 0 of the type's
// factory; a reader that fails after emitting leaves those particles in the group. With `scale`,
// positions, velocities and radii go from host units into the group's simulation space (radii by
// the x ratio); without it they are taken as they are. Ages are in frames at `frameRate`.
//
// What the outside library and the host's particle system hand over is not trusted: walks are
// capped, and a table of another version or size, a chain longer than its count (a loop) or a
// count that changes during the walk make the reader answer false.
#pragma once

#include "core/vec3d.h"
#include "host/host.h"
#include "host/render.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleGroup;

// The readers in order (particle-system group, host emitter, spline, object points, outside
// library), stopping at the first that answers true; true only when one did and the group then
// holds a particle of any type.
bool ReadParticlesFromSource(BaseDocument* document, double frameRate, BaseObject* source, const LONG& particleType,
                             ParticleGroup& group, bool scale, BaseThread* thread);

// Every live particle of a group object of the host's particle system: position, velocity, mass,
// age, radius, vorticity (rotation axis times angle) and colour. False without that system (as
// found at start of activity) or its hook in the document, for another kind of source, a broken
// walk, or when the factory takes no more particles.
bool ReadParticlesFromParticleGroupObject(BaseDocument* document, double frameRate, BaseObject* source,
                                          const LONG& particleType, ParticleGroup& group, bool scale);

// Every visible, live particle of the host's emitter: position, velocity and age. False for
// another source or an emitter without its particle tag; true once read, also when none qualified
// or the factory stopped taking particles.
bool ReadParticlesFromHostEmitter(BaseDocument* document, double frameRate, BaseObject* source,
                                  const LONG& particleType, ParticleGroup& group, bool scale);

// Every point of a spline's line (its control points when no line can be made), placed by the
// source's global matrix. False for objects that are no spline or a spline without points.
bool ReadParticlesFromSplinePoints(BaseDocument* document, BaseThread* thread, BaseObject* source,
                                   const LONG& particleType, ParticleGroup& group, bool scale);

// Every point of the current state (modelling command 245 in the active document) of a generator,
// point or polygon object, placed by the state's global matrix. False for other objects or a state
// without points; true once the points are read, also when the factory stopped taking particles.
bool ReadParticlesFromObjectPoints(BaseObject* source, const LONG& particleType, ParticleGroup& group, bool scale);

// Every point of the render object made of the source (or of its generated geometry) in the
// running render, with the render object's velocity and, with `normals`, the corner normals of the
// last polygon that names the point (a triangle's fourth corner names none). False for other
// objects or when the render holds no points of it.
bool ReadParticlesFromRenderGeometry(const VolumeData* render, BaseObject* source, const LONG& particleType,
                                     ParticleGroup& group, bool normals, bool scale);

// Every particle the outside library walks for an object of its type: position, velocity, mass,
// age, radius, birth, density and colour. Without the library (or its walk): true, nothing made.
// False for another source, a library of another version or size, a broken walk, or when the
// factory takes no more particles.
bool ReadParticlesFromExternalSystem(BaseDocument* document, double frameRate, BaseObject* source,
                                     const LONG& particleType, ParticleGroup& group, bool scale);

// Host units to the simulation units of the group's scene, per axis; (1, 1, 1) without a scene.
Vec3D<double> SourceScale(const ParticleGroup& group);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
