#include "particles/particle_emission_settings.h"

#include "particles/particle_factory.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// The settings read no direction source yet (their link to an alignment object comes with the
// particle emitters), so every vorticity-type particle takes the fallback direction: up.
Vec3D<double> EmissionVorticity(const ParticleEmissionSettings&, const Vec3D<double>&, std::int32_t) {
  return Vec3D<double>(0, 1, 0);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
