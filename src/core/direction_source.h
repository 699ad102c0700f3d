// @brief What other nodes ask of an alignment-vector node (the settings node of type 58): the
// direction at a position. The alignment vectors implement it; a rigid body takes its initial
// velocity direction from one:
//
//   if (auto* dir = dynamic_cast<iDirectionSource*>(scene->FindObject(op, kCategorySettings, ...))) {
//     Vec3D<double> d = dir->GetDirectionAt(p, particle.id);
//   }
#pragma once

#include <cstdint>

#include "core/vec3d.h"
#include "host/types.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class iDirectionSource {
 public:
  // Any worker may ask. `key` names what asks (a particle's id, 0 where nothing finer does): a
  // random direction depends on it, the position, the scene's seed, the frame and the substep
  // alone, never on which worker asks or in what order.
  virtual Vec3D<double> GetDirectionAt(const Vec3D<double>& position, std::int64_t key) = 0;

 protected:
  ~iDirectionSource() = default;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
