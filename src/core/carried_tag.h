// @brief Host tags whose own state carries from frame to frame beside a scene they are no object of
// (a tag that moves its object with a container's flow). The scene hook's frame report lists each,
// under the name of the object it sits on, with the scene of the object it follows.
//
//   if (auto* c = dynamic_cast<const iCarriedTag*>(tag->GetNodeData()); c && c->CarriesState())
//     if (FindSceneOfObject(c->FollowedObject(tag, doc), doc) == scene) report(op, c->IsHeld(held));
#pragma once

#include "core/carried_state.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class iCarriedTag : public iCarriedState {
 public:
  // The scene object whose frames `tag` follows; null when none.
  virtual BaseObject* FollowedObject(const BaseTag* tag, BaseDocument* doc) const = 0;

 protected:
  ~iCarriedTag() = default;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
