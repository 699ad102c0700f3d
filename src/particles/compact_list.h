// A list of plain values that costs one pointer while empty: size, capacity and items share one
// pooled block (particle_memory.h), made on the first item and given back when the list is
// cleared. Particle records hold their links, references and property entries in these.
//
//   CompactList<ParticleLink> links;    // 8 bytes, no block
//   links.push_back(ParticleLink{});    // one block of the 24-byte class
//   links = {a, b};
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "particles/particle_memory.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

template <class T>
class CompactList {
  static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= 8, "items are moved as bytes");

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  CompactList() = default;
  CompactList(std::initializer_list<T> items) { assign(items.begin(), items.end()); }
  CompactList(const CompactList& other) { assign(other.begin(), other.end()); }
  CompactList(CompactList&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  CompactList& operator=(const CompactList& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  CompactList& operator=(CompactList&& other) noexcept {
    if (this != &other) {
      clear();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  CompactList& operator=(std::initializer_list<T> items) {
    assign(items.begin(), items.end());
    return *this;
  }
  ~CompactList() { clear(); }

  bool empty() const { return !block_ || block_->size == 0; }
  std::size_t size() const { return block_ ? block_->size : 0; }
  std::size_t capacity() const { return block_ ? block_->capacity : 0; }
  T* data() { return block_ ? Items(block_) : nullptr; }
  const T* data() const { return block_ ? Items(block_) : nullptr; }
  T* begin() { return data(); }
  T* end() { return data() + size(); }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size() - 1]; }
  const T& back() const { return data()[size() - 1]; }

  // Gives the block back.
  void clear() {
    if (!block_) return;
    FreeParticleBlock(block_, BlockBytes(block_->capacity));
    block_ = nullptr;
  }

  // Replaces the items by [first, last), which may not lie in this list. Throws std::bad_alloc.
  void assign(const T* first, const T* last) {
    const std::size_t n = std::size_t(last - first);
    if (n == 0) {
      clear();
      return;
    }
    if (n > capacity()) Replace(n, 0);
    std::memcpy(static_cast<void*>(Items(block_)), first, n * sizeof(T));
    block_->size = std::uint32_t(n);
  }
  void assign(const std::vector<T>& items) { assign(items.data(), items.data() + items.size()); }
  std::vector<T> ToVector() const { return std::vector<T>(begin(), end()); }

  // Throws std::bad_alloc; earlier items stay.
  void push_back(const T& value) { insert(end(), value); }
  // New items are value-initialised (zero for plain records).
  void resize(std::size_t n) {
    if (n == 0) {
      clear();
      return;
    }
    const std::size_t old = size();
    if (n > capacity()) Replace(n, old);
    for (std::size_t i = old; i < n; ++i) new (Items(block_) + i) T();
    block_->size = std::uint32_t(n);
  }
  // Inserts before `pos`; answers the new item. Throws std::bad_alloc, leaving the list as it was.
  T* insert(T* pos, const T& value) {
    const std::size_t at = std::size_t(pos - begin());
    const std::size_t n = size();
    const T copy = value;  // `value` may live in this list
    if (n == capacity()) Replace(n + 1, n);
    T* items = Items(block_);
    std::memmove(static_cast<void*>(items + at + 1), items + at, (n - at) * sizeof(T));
    items[at] = copy;
    block_->size = std::uint32_t(n + 1);
    return items + at;
  }
  // Removes [first, last); an emptied list gives its block back.
  void erase(T* first, T* last) {
    if (first == last) return;
    const std::size_t n = size();
    const std::size_t tail = std::size_t(end() - last);
    std::memmove(static_cast<void*>(first), last, tail * sizeof(T));
    block_->size = std::uint32_t(n - std::size_t(last - first));
    if (block_->size == 0) clear();
  }
  void erase(T* pos) { erase(pos, pos + 1); }
  void swap(CompactList& other) noexcept { std::swap(block_, other.block_); }

  // Bytes of the block as the pool counts them; 0 without one.
  std::size_t HeldBytes() const { return block_ ? ParticleBlockFootprint(BlockBytes(block_->capacity)) : 0; }

 private:
  struct alignas(8) Header {
    std::uint32_t size;
    std::uint32_t capacity;
  };

  static T* Items(Header* h) { return reinterpret_cast<T*>(h + 1); }
  static const T* Items(const Header* h) { return reinterpret_cast<const T*>(h + 1); }
  static std::size_t BlockBytes(std::size_t capacity) { return sizeof(Header) + capacity * sizeof(T); }

  // Room for at least `need` items, keeping the first `keep`: small blocks fill their size class,
  // larger ones grow by half.
  void Replace(std::size_t need, std::size_t keep) {
    std::size_t cap = need;
    if (BlockBytes(need) <= kLargestPooledBlock) {
      cap = (ParticleBlockFootprint(BlockBytes(need)) - sizeof(Header)) / sizeof(T);
    } else {
      cap = std::max(need, capacity() + capacity() / 2);
    }
    if (cap > UINT32_MAX) throw std::bad_alloc();
    auto* fresh = static_cast<Header*>(AllocateParticleBlock(BlockBytes(cap)));
    if (!fresh) throw std::bad_alloc();
    fresh->capacity = std::uint32_t(cap);
    fresh->size = std::uint32_t(keep);
    if (keep) std::memcpy(static_cast<void*>(Items(fresh)), Items(block_), keep * sizeof(T));
    clear();
    block_ = fresh;
  }

  Header* block_ = nullptr;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
