#include "particles/particle_emission_settings.h"

#include "particles/particle_factory.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// No settings object links a direction source yet (the alignment objects do not exist), so every
// vorticity-type particle points up.
Vec3D<double> EmissionVorticity(const ParticleEmissionSettings&, const Vec3D<double>&, std::int32_t) {
  return Vec3D<double>(0, 1, 0);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
