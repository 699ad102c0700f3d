/*
 * Swaps a list of borrowed engine objects for owned clones and later frees them.
 */
#include "constraints/clone_object_list.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

void CloneObjectList(std::vector<iBase*>& list) {
  std::vector<iBase*> clones;
  clones.reserve(list.size());
  for (iBase* obj : list)
    if (obj)
      if (iBase* copy = obj->Clone()) clones.push_back(copy);
  // The former pointers are dropped here, but their objects are not deleted.
  list.swap(clones);
}

void DeleteObjects(std::vector<iBase*>& list) {
  for (iBase* obj : list) delete obj;
  list.clear();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
