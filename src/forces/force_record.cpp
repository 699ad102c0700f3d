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

void CollectForceConstraints(iBase& force, std::vector<iBase*>& out, int argument) {
  out.clear();
  if (argument != kForceArgNone && argument != kForceArgZero) return;
  if (TolumScene* scene = force.GetScene())
    CollectConstraints(scene, force.GetHandle().GetInExclude(kForceParamConstraints), out);
  // Outside the scene's passes nobody else links them: links released with the last frame would
  // let every sample pass.
  if (argument == kForceArgZero)
    for (iBase* c : out) {
      c->ReadParameters(argument);
      c->ResolveLinks(argument);
    }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
