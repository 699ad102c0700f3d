/*
 * Collects what the enabled caches hold this frame and answers whether an object's state is among
 * it.
 */
#include "core/carried_state.h"

#include <algorithm>

#include "core/scene.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

bool HoldsState(const std::vector<HeldState>& held, const iBase* object, LONG type) {
  return object && std::any_of(held.begin(), held.end(), [&](const HeldState& h) {
           // A whole entry covers each particle type, but an entry for one type does not answer a
           // query for the whole object.
           return h.object == object && (h.particleType == HeldState::kWhole || h.particleType == type);
         });
}

std::vector<HeldState> HeldStatesOf(const TolumScene& scene) {
  std::vector<HeldState> held;
  for (const auto& [host, obj] : scene.GetContainerConst(kCategoryCache))
    if (const auto* holdings = dynamic_cast<const iFrameHoldings*>(obj); holdings && obj->IsEnabledState())
      held.insert(held.end(), holdings->GetHeldStates().begin(), holdings->GetHeldStates().end());
  return held;
}

bool iCarriedState::IsHeld(const std::vector<HeldState>& held) const {
  // The cast crosses to the object's iBase side; an object without one counts as not held.
  return HoldsState(held, dynamic_cast<const iBase*>(this));
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
