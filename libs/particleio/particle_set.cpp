/*
 * Holds particles as one column of 4-byte values per attribute, with attributes_[c] describing
 * columns_[c]. New attributes go through add and new particles through grow, which calls room for
 * each column. With an account attached, add and room ask it before taking column memory; its
 * refusal is noted in refused_, the system's in ranOut_. grow sets count_ only after every column
 * has its new size, so shrink can restore the old state from it.
 */
#include <algorithm>
#include <limits>
#include <utility>
#include <new>

#include "particleio.h"

namespace particleio {

Attribute ParticleSet::attribute(int index) const {
  if (index < 0 || index >= attributeCount()) return {};
  return attributes_[index];
}

// A linear search that matches case exactly; add keeps names unique, so the first match is the
// only one.
Attribute ParticleSet::attribute(std::string_view name) const {
  for (const Attribute& a : attributes_)
    if (a.name == name) return a;
  return {};
}

Attribute ParticleSet::addAttribute(std::string_view name, AttributeType type) { return add(name, type, true); }

Attribute detail::addUnsetAttribute(ParticleSet& set, std::string_view name, AttributeType type) {
  return set.add(name, type, false);
}

Attribute ParticleSet::add(std::string_view name, AttributeType type, bool zeroed) {
  if (name.empty()) return {};
  if (Attribute existing = attribute(name); existing.valid()) return existing.type == type ? existing : Attribute{};
  const std::size_t values = std::size_t(count_) * valueCount(type);
  // Every column's values are 4 bytes.
  if (account_ && values > 0 && !(*account_)(int64_t(values * 4))) {
    refused_ = true;
    return {};
  }
  try {
    Column column;
    if (type == AttributeType::Int)
      zeroed ? column.i.assign(values, 0) : column.i.resize(values);
    else
      zeroed ? column.f.assign(values, 0.0f) : column.f.resize(values);
    Attribute a{std::string(name), type, valueCount(type), attributeCount()};
    // Both arrays get their room first, so neither push_back reallocates. Copying the name is then
    // the last step that can throw, and it happens before either array changes: attributes_ and
    // columns_ keep the same length.
    attributes_.reserve(attributes_.size() + 1);
    columns_.reserve(columns_.size() + 1);
    attributes_.push_back(a);
    columns_.push_back(std::move(column));
    if (account_) accounted_ += int64_t(values * 4);
    return a;
  } catch (const std::bad_alloc&) {
    if (account_ && values > 0) (*account_)(-int64_t(values * 4));
    ranOut_ = true;
    return {};
  }
}

bool ParticleSet::room(std::size_t c, std::size_t values) {
  Column& column = columns_[c];
  const bool ints = attributes_[c].type == AttributeType::Int;
  const std::size_t capacity = ints ? column.i.capacity() : column.f.capacity();
  if (values <= capacity) return true;
  // Grown by half at a time, not doubled: a set that ends at the limit then holds little unused room.
  const std::size_t wanted = std::max(values, capacity + capacity / 2);
  // The whole new block is asked for, since old and new exist together while reserve copies. With
  // capacity 100 and 101 values needed, wanted is 150: 600 bytes are asked for, 400 given back
  // afterwards, and accounted_ rises by 200.
  const int64_t more = int64_t(wanted * 4);
  if (account_ && !(*account_)(more)) {
    refused_ = true;
    return false;
  }
  try {
    ints ? column.i.reserve(wanted) : column.f.reserve(wanted);
  } catch (const std::bad_alloc&) {
    if (account_) (*account_)(-more);
    ranOut_ = true;
    return false;
  }
  // The old block is gone now.
  if (account_) {
    (*account_)(-int64_t(capacity * 4));
    accounted_ += more - int64_t(capacity * 4);
  }
  return true;
}

int ParticleSet::addParticles(int n) { return grow(n, true); }

int detail::addUnsetParticles(ParticleSet& set, int n) { return set.grow(n, false); }

int ParticleSet::grow(int n, bool zeroed) {
  // The bound is tested by subtraction, since count_ + n could overflow int.
  if (n < 0 || n > std::numeric_limits<int32_t>::max() - count_) return -1;
  const int first = count_;
  const std::size_t total = std::size_t(count_) + std::size_t(n);
  try {
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      const std::size_t values = total * attributes_[c].count;
      // Refused by the account or the system, each noted where it happened.
      if (!room(c, values)) {
        // Columns before c already have the longer size; this takes them back to count_ particles.
        shrink();
        return -1;
      }
      if (attributes_[c].type == AttributeType::Int)
        zeroed ? columns_[c].i.resize(values, 0) : columns_[c].i.resize(values);
      else
        zeroed ? columns_[c].f.resize(values, 0.0f) : columns_[c].f.resize(values);
    }
  } catch (const std::bad_alloc&) {
    ranOut_ = true;
    shrink();
    return -1;
  }
  count_ = int(total);
  return first;
}

// Making a vector smaller keeps its capacity, so that room stays counted in accounted_ and a later
// grow can reuse it.
void ParticleSet::shrink() {
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    const std::size_t values = std::size_t(count_) * attributes_[c].count;
    if (attributes_[c].type == AttributeType::Int)
      columns_[c].i.resize(values);
    else
      columns_[c].f.resize(values);
  }
}

void detail::truncateParticles(ParticleSet& set, int n) {
  if (n < 0 || n >= set.count_) return;
  for (std::size_t c = 0; c < set.columns_.size(); ++c) {
    const std::size_t values = std::size_t(n) * set.attributes_[c].count;
    if (set.attributes_[c].type == AttributeType::Int)
      set.columns_[c].i.resize(values);
    else
      set.columns_[c].f.resize(values);
  }
  set.count_ = n;
}

void detail::beginAccount(ParticleSet& set, const MemoryAccount* account) {
  // An account holding an empty function counts as no limit. Only the pointer is kept, so the
  // account must live until endAccount.
  set.account_ = account && *account ? account : nullptr;
  set.accounted_ = 0;
  set.refused_ = false;
  set.ranOut_ = false;
}

int64_t detail::endAccount(ParticleSet& set) {
  set.account_ = nullptr;
  return std::exchange(set.accounted_, 0);
}

bool detail::accountRefused(const ParticleSet& set) { return set.refused_; }

bool detail::memoryRanOut(const ParticleSet& set) { return set.ranOut_; }

}  // namespace particleio
