// @brief What other nodes ask of an alignment-vector node (the settings node of type 58): the
// direction at a position. The alignment vectors implement it; a rigid body takes its initial
// velocity direction from one:
//
//   if (auto* dir = dynamic_cast<iDirectionSource*>(scene->FindObject(op, kCategorySettings, ...))) {
//     dir->InitRandom(1, 1);
//     Vec3D<double> d = dir->GetDirectionAt(p, 0);
//   }
#pragma once

#include "core/vec3d.h"
#include "host/types.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class iDirectionSource {
 public:
  // Worker `thread` reads with its own generator; `InitRandom` gives one per worker first.
  virtual Vec3D<double> GetDirectionAt(const Vec3D<double>& position, LONG thread) = 0;
  // `threads` generators, `fallback` when `threads` is below 1.
  virtual void InitRandom(LONG threads, LONG fallback) = 0;

 protected:
  ~iDirectionSource() = default;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
