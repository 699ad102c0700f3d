// @brief Particle source readers: particles of one type of a `ParticleGroup` made from a host
// object that is no particle group of ours. `ReadParticlesFromSource` tries the readers in their
// fixed order; of them, the points of an object's current state are read here.
//
//   ParticleGroup group(nullptr, scene);
//   if (ReadParticlesFromSource(doc, fps, source, type, group, true, thread))
//     ...   // the group holds at least one particle
//
// Readers never set ids (the group numbers its particles) and emit into cell 0 of the type's
// factory; a reader that fails after emitting leaves those particles in the group.
#pragma once

#include "core/vec3d.h"
#include "host/host.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleGroup;

// The readers in order, stopping at the first that answers true; true only when one did and the
// group then holds a particle of any type.
bool ReadParticlesFromSource(BaseDocument* document, double frameRate, BaseObject* source, const LONG& particleType,
                             ParticleGroup& group, bool scale, BaseThread* thread);

// Every point of the current state (modelling command 245 in the active document) of a generator,
// point or polygon object, placed by the state's global matrix and, with `scale`, taken into the
// group's simulation space. False for other objects or a state without points; true once the
// points are read, also when the factory stopped taking particles.
bool ReadParticlesFromObjectPoints(BaseObject* source, const LONG& particleType, ParticleGroup& group, bool scale);

// Host units to the simulation units of the group's scene, per axis; (1, 1, 1) without a scene.
Vec3D<double> SourceScale(const ParticleGroup& group);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
