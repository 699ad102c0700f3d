// @brief One scene container: host object -> engine object, in insertion order, with a lookup by
// host object that costs one hash probe.
//
// Entries iterate in the order they were added (stable while the map is unchanged; erasing keeps
// the order of the rest). Keys are compared by identity only and never dereferenced, so an entry
// whose host object was deleted is harmless until the scene purges it. The map does not own the
// engine objects; the scene does.
//
//   for (const auto& [host, obj] : scene.GetContainer(kCategoryChannel)) ...
//   iBase* obj = map.Find(host);
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "host/host.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class iBase;

class EngineObjectMap {
 public:
  using Entry = std::pair<BaseObject*, iBase*>;
  using const_iterator = std::vector<Entry>::const_iterator;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // The object stored under `host`, or null.
  iBase* Find(const BaseList2D* host) const {
    if (!host || slots_.empty()) return nullptr;
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Home(host);; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.key == host) return s.object;
      if (!s.key) return nullptr;
    }
  }
  bool Contains(const BaseList2D* host) const { return Find(host) != nullptr; }

  // False for a null host or object, or when `host` is already a key.
  bool Insert(BaseObject* host, iBase* object);
  // Drops every entry for which `erase(entry)` answers true (the caller deletes the object),
  // keeping the order of the rest. Answers the number dropped.
  template <class Pred>
  std::size_t EraseIf(Pred erase);
  void Clear();

 private:
  struct Slot {
    const BaseList2D* key = nullptr;
    iBase* object = nullptr;
  };

  std::size_t Home(const BaseList2D* key) const {
    // Fibonacci hashing of the address; the low bits are alignment and carry nothing.
    std::uint64_t h = (std::uint64_t(reinterpret_cast<std::uintptr_t>(key)) >> 4) * 0x9E3779B97F4A7C15ull;
    return std::size_t(h >> shift_);
  }
  void Place(const BaseList2D* key, iBase* object);
  void Rehash(std::size_t capacity);

  std::vector<Entry> entries_;
  std::vector<Slot> slots_;  // power of two, at most half full
  int shift_ = 64;
};

template <class Pred>
std::size_t EngineObjectMap::EraseIf(Pred erase) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (erase(entries_[i])) continue;
    entries_[kept++] = entries_[i];
  }
  std::size_t dropped = entries_.size() - kept;
  if (dropped) {
    entries_.resize(kept);
    Rehash(slots_.size());
  }
  return dropped;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
