/*
 * Samples an object's falloff at the given points, one weight per point in the same order; without
 * an object or a falloff service the weights stay 0.
 */
#include "hostkit/falloff_kit.h"

#include "host/base_container.h"

namespace hostkit {

std::vector<Real> SampleFalloff(BaseObject* op, const std::vector<Vector>& points) {
  std::vector<Real> weights(points.size(), 0.0);
  FalloffService* falloff = op ? FalloffService::Alloc() : nullptr;
  if (!falloff) return weights;
  falloff->InitFalloff(op->GetDataInstance(), op->GetDocument(), op);
  falloff->PrepareSampling(op);
  for (std::size_t i = 0; i < points.size(); ++i) weights[i] = falloff->Sample(op, points[i]);
  falloff->FreeSampling();
  FalloffService::Free(falloff);
  return weights;
}

}  // namespace hostkit
