/*
 * Keeps entries in insertion order beside a linear-probing slot array that can be rebuilt from
 * them.
 */
#include "core/engine_object_map.h"

#include <algorithm>
#include <bit>

namespace QUARN_GLOBAL::QUARN_TOLUM {

bool EngineObjectMap::Insert(BaseObject* host, iBase* object) {
  if (!host || !object || Contains(host)) return false;
  // At most half the slots fill: the ninth entry grows 16 to 32. Growing comes before the append,
  // or Rehash and Place would both add the new entry.
  if ((entries_.size() + 1) * 2 > slots_.size()) Rehash(std::max<std::size_t>(16, slots_.size() * 2));
  entries_.emplace_back(host, object);
  Place(host, object);
  return true;
}

void EngineObjectMap::Clear() {
  entries_.clear();
  slots_.clear();
  shift_ = 64;
}

void EngineObjectMap::Place(const BaseList2D* key, iBase* object) {
  std::size_t mask = slots_.size() - 1;
  std::size_t i = Home(key);
  while (slots_[i].key) i = (i + 1) & mask;
  slots_[i] = Slot{key, object};
}

void EngineObjectMap::Rehash(std::size_t capacity) {
  if (capacity == 0) {
    slots_.clear();
    shift_ = 64;
    return;
  }
  slots_.assign(capacity, Slot{});
  // 16 slots give a shift of 60.
  shift_ = 64 - std::countr_zero(capacity);
  for (const Entry& e : entries_) Place(e.first, e.second);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
