#include "particles/particle_iso_density.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

bool ParticleIsoDensity::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  radiusSetting_ = handle_.GetDouble(kParamRadius, 2.5);
  // The root stores a switch here (true reads as 1); a negative count would divide by zero or
  // turn the weight negative, so it counts as 0.
  LONG n = handle_.GetLong(kParamNeighbourCount, 1);
  weight_ = 1.0 / (double(n < 0 ? 0 : n) + 1.0);
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
