// A seam for readers outside the engine (frame statistics, inspection): an engine object shows
// the particles it holds now, type by type. Particle groups show theirs; a reader sees any other
// object that implements `iParticleExposer` as well.
//
//   if (const auto* e = dynamic_cast<const iParticleExposer*>(obj)) e->ExposeParticles(visitor);
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/types.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleVisitor {
 public:
  // The live particles of one type in list order: ids, then positions and velocities as x, y, z
  // triples; read during the call only.
  virtual void Visit(LONG type, std::size_t count, const std::int32_t* ids, const double* positions,
                     const double* velocities) = 0;

 protected:
  ~ParticleVisitor() = default;
};

class iParticleExposer {
 public:
  // Every particle type the object holds, in a fixed order, also when it has no live particle.
  virtual void ExposeParticles(ParticleVisitor& visitor) const = 0;

 protected:
  ~iParticleExposer() = default;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
