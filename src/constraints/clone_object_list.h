// @brief Owned copies of engine objects: a node that must not share state with the scene's own
// objects while its workers evaluate them (the cell emitter, the curl force) clones its list once
// per step and deletes the clones after.
//
//   CollectConstraints(scene, list, copies);
//   CloneObjectList(copies);   // copies now owned by the caller
//   ...
//   DeleteObjects(copies);
#pragma once

#include <vector>

#include "core/engine_base.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// Replaces every entry by a clone of the object it points to; null entries and failed clones
// are dropped.
void CloneObjectList(std::vector<iBase*>& list);
// Deletes every object of the list and empties it.
void DeleteObjects(std::vector<iBase*>& list);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
