// A falloff sampled at points the way an effector samples it:
//
//   hostkit::SetParam(op, FALLOFF_SHAPE, GeData(FALLOFF_SHAPE_SPHERE));
//   std::vector<Real> w = hostkit::SampleFalloff(op, {Vector(0, 0, 0), Vector(60, 0, 0)});
#pragma once

#include <vector>

#include "host/falloff.h"

namespace hostkit {

// The falloff of `op`'s parameters (its defaults written where they lack) at each world position,
// prepared once for all of them. Zeros without an object.
std::vector<Real> SampleFalloff(BaseObject* op, const std::vector<Vector>& points);

}  // namespace hostkit
