// @brief One scene container: host object -> engine object, in insertion order, with a lookup by
// host object that costs one hash probe.
//
// Entries iterate in the order they were added (stable while the map is unchanged; erasing keeps
// the order of the rest). Keys are compared by identity only and never dereferenced, so an entry
// whose host object was deleted is harmless until the scene purges it. The map does not own the
// engine objects, and only its scene changes it.
//
//   for (const auto& [host, obj] : scene.GetContainer(kCategoryChannel)) ...
//   iBase* obj = map.Find(host);
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "host/host.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class iBase;
class TolumScene;

// Open addressing by pointer identity (linear probing, at most three quarters full). Values are found or
// inserted; removal is by rebuilding, which the scene's purge does in one pass anyway.
template <class V>
class PointerTable {
 public:
  // The value stored under `key`, or V{}.
  V Find(const void* key) const {
    if (!key || slots_.empty()) return V{};
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Home(key);; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.key == key) return s.value;
      if (!s.key) return V{};
    }
  }
  // The value under `key`, inserted as V{} when absent. `key` must not be null.
  V& At(const void* key) {
    if ((count_ + 1) * 4 > slots_.size() * 3) Grow();
    std::size_t mask = slots_.size() - 1;
    std::size_t i = Home(key);
    for (; slots_[i].key; i = (i + 1) & mask)
      if (slots_[i].key == key) return slots_[i].value;
    ++count_;
    slots_[i].key = key;
    return slots_[i].value;
  }
  // Empties the table but keeps its room.
  void Reset() {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    count_ = 0;
  }
  void Clear() {
    slots_.clear();
    count_ = 0;
  }

 private:
  struct Slot {
    const void* key = nullptr;
    V value{};
  };

  std::size_t Home(const void* key) const {
    // Fibonacci hashing of the address; the low bits are alignment and carry nothing.
    std::uint64_t h = (std::uint64_t(reinterpret_cast<std::uintptr_t>(key)) >> 4) * 0x9E3779B97F4A7C15ull;
    return std::size_t(h >> (64 - std::countr_zero(slots_.size())));
  }
  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(std::max<std::size_t>(16, old.size() * 2), Slot{});
    count_ = 0;
    for (const Slot& s : old)
      if (s.key) At(s.key) = s.value;
  }

  std::vector<Slot> slots_;  // power of two
  std::size_t count_ = 0;
};

class EngineObjectMap {
 public:
  using Entry = std::pair<BaseObject*, iBase*>;
  using const_iterator = std::vector<Entry>::const_iterator;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // The object stored under `host`, or null.
  iBase* Find(const BaseList2D* host) const { return index_.Find(host); }
  bool Contains(const BaseList2D* host) const { return Find(host) != nullptr; }

 private:
  friend class TolumScene;

  // False for a null host or object, or when `host` is already a key.
  bool Insert(BaseObject* host, iBase* object) {
    if (!host || !object) return false;
    iBase*& slot = index_.At(host);
    if (slot) return false;
    slot = object;
    entries_.emplace_back(host, object);
    return true;
  }
  // Drops every entry for which `erase(entry)` answers true (the caller deletes the object),
  // keeping the order of the rest. Answers the number dropped.
  template <class Pred>
  std::size_t EraseIf(Pred erase) {
    auto kept = std::remove_if(entries_.begin(), entries_.end(), erase);
    std::size_t dropped = std::size_t(entries_.end() - kept);
    if (dropped) {
      entries_.erase(kept, entries_.end());
      index_.Reset();
      for (const Entry& e : entries_) index_.At(e.first) = e.second;
    }
    return dropped;
  }
  void Clear() {
    entries_.clear();
    index_.Clear();
  }

  std::vector<Entry> entries_;
  PointerTable<iBase*> index_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
