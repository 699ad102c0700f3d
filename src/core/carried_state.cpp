#include "core/carried_state.h"

#include <algorithm>

namespace QUARN_GLOBAL::QUARN_TOLUM {

bool HoldsState(const std::vector<HeldState>& held, const iBase* object, LONG type) {
  return object && std::any_of(held.begin(), held.end(), [&](const HeldState& h) {
           return h.object == object && (h.particleType == HeldState::kWhole || h.particleType == type);
         });
}

bool iCarriedState::IsHeld(const std::vector<HeldState>& held) const {
  return HoldsState(held, dynamic_cast<const iBase*>(this));
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
