#include <limits>
#include <new>

#include "particleio.h"

namespace particleio {

Attribute ParticleSet::attribute(int index) const {
  if (index < 0 || index >= attributeCount()) return {};
  return attributes_[index];
}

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
  try {
    Column column;
    const std::size_t values = std::size_t(count_) * valueCount(type);
    if (type == AttributeType::Int)
      zeroed ? column.i.assign(values, 0) : column.i.resize(values);
    else
      zeroed ? column.f.assign(values, 0.0f) : column.f.resize(values);
    Attribute a{std::string(name), type, valueCount(type), attributeCount()};
    attributes_.reserve(attributes_.size() + 1);
    columns_.reserve(columns_.size() + 1);
    attributes_.push_back(a);
    columns_.push_back(std::move(column));
    return a;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

int ParticleSet::addParticles(int n) { return grow(n, true); }

int detail::addUnsetParticles(ParticleSet& set, int n) { return set.grow(n, false); }

int ParticleSet::grow(int n, bool zeroed) {
  if (n < 0 || n > std::numeric_limits<int32_t>::max() - count_) return -1;
  const int first = count_;
  const std::size_t total = std::size_t(count_) + std::size_t(n);
  try {
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      const std::size_t values = total * attributes_[c].count;
      if (attributes_[c].type == AttributeType::Int)
        zeroed ? columns_[c].i.resize(values, 0) : columns_[c].i.resize(values);
      else
        zeroed ? columns_[c].f.resize(values, 0.0f) : columns_[c].f.resize(values);
    }
  } catch (const std::bad_alloc&) {
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      const std::size_t values = std::size_t(count_) * attributes_[c].count;
      if (attributes_[c].type == AttributeType::Int)
        columns_[c].i.resize(values);
      else
        columns_[c].f.resize(values);
    }
    return -1;
  }
  count_ = int(total);
  return first;
}

}  // namespace particleio
