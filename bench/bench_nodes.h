// Node types the scene benchmarks register for their test nodes.
#pragma once

#include "core/scene.h"
#include "hostkit/hostkit.h"

namespace benchsupport {

// A host node type that counts as a scene node (an instance of the scene root's type).
inline void RegisterNodeType(LONG id) {
  if (hostimpl::FindNodeType(id)) return;
  hostimpl::NodeType t;
  t.id = id;
  t.name = "Bench " + LongToString(id);
  t.bases = {QUARN_GLOBAL::QUARN_TOLUM::kSceneRootType};
  hostimpl::RegisterNodeType(t);
}

}  // namespace benchsupport
