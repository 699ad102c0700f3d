#include "forces/force_record.h"

#include "core/duration.h"
#include "core/scene.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

bool TimeWindowFactor(const Duration* window, double time, double& factor) {
  factor = 1.0;
  if (!window || !window->IsEnabledState()) return true;
  // Inside a window the envelope weights the force.
  if (!window->Factor(time, factor)) {
    factor = 0.0;
    return false;
  }
  return true;
}

void CollectForceConstraints(iBase& force, std::vector<iBase*>& out) {
  out.clear();
  if (TolumScene* scene = force.GetScene())
    CollectConstraints(scene, force.GetHandle().GetInExclude(kForceParamConstraints), out);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
