// @brief What nodes that act on volumes read of one (the engine objects of data kind 0x4000): the
// signed-distance grid and the point tests on it, the centre of the source geometry's box and the
// volume's own port record, whose port 0 holds the engine object the volume was built from (a
// `Mesh` for mesh volumes).
//
//   if (auto* v = dynamic_cast<const iVolumeAccess*>(obj); v && v->GetDistanceGrid()) {
//     auto* mesh = static_cast<iBase*>(v->GetPorts().GetPort(0));
//     ...
//   }
//
// Every volume with a grid of its own implements it; a multi-volume has none and is read through
// its members (collect volumes expanded).
#pragma once

#include "core/engine_base.h"
#include "core/grid.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class iVolumeAccess {
 public:
  // The distance samples (cell corners), or null before a grid was built.
  virtual const EGrid<double, double>* GetDistanceGrid() const = 0;
  // Simulation space.
  virtual const Vec3D<double>& GetBoundsCenter() const = 0;
  virtual const iBase::iPortData& GetPorts() const = 0;
  // Whether the distance at the world position, less the iso offset, is negative in single
  // precision; false without a grid.
  virtual bool IsInside(const Vec3D<double>& p, float iso) const { return false; }
  // |distance| over the volume's distance range; 0 without a grid.
  virtual double GetNormalisedDistance(const Vec3D<double>& p) const { return 0.0; }

 protected:
  ~iVolumeAccess() = default;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
