// @brief The channel a grid operator links under one of its parameters, as the scalar or the
// vector channel it is:
//
//   if (!FindLinkedChannel(*this, kParamChannel, scalar_, vector_)) return false;
#pragma once

#include "core/channel.h"
#include "core/scene.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// The category-1 object of the link's host object: a channel with the scalar data kind becomes
// scalar, any other vector. False (both null) without a scene, link or channel of either kind.
inline bool FindLinkedChannel(iBase& node, LONG param, ScalarChannelD*& scalar, VectorChannelD*& vector) {
  scalar = nullptr;
  vector = nullptr;
  TolumScene* scene = node.GetScene();
  if (!scene) return false;
  BaseObject* op = node.GetHandle().GetObjectLink(param, scene->GetDocument());
  iBase* channel = op ? scene->FindObject(op, kCategoryChannel, kDataBitAny, kDataBitAny, kTypeAny) : nullptr;
  if (!channel) return false;
  if (channel->HasDataFlag(kDataBitScalar))
    scalar = dynamic_cast<ScalarChannelD*>(channel);
  else
    vector = dynamic_cast<VectorChannelD*>(channel);
  return scalar || vector;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
