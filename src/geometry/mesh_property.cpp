#include "geometry/mesh_property.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

MeshProperty& MeshProperty::operator=(const MeshProperty& other) {
  if (this == &other) return *this;
  iBaseParticle::operator=(other);
  value_ = other.value_;
  return *this;
}

MeshProperty& MeshProperty::operator=(MeshProperty&& other) noexcept {
  if (this == &other) return *this;
  // The containers move over; the source is left empty.
  SwapStores(other);
  other.ClearContainers();
  value_ = other.value_;
  return *this;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
