// Parameter ids: a sequence of levels, each with id, data type and creator.
#pragma once

#include <vector>

#include "host/types.h"

struct DescLevel {
  LONG id = 0;
  LONG dtype = 0;
  LONG creator = 0;

  DescLevel() = default;
  DescLevel(LONG i) : id(i) {}
  DescLevel(LONG i, LONG t, LONG c) : id(i), dtype(t), creator(c) {}
  bool operator==(const DescLevel&) const = default;
};

class DescID {
 public:
  DescID() = default;
  DescID(LONG id) : levels_{DescLevel(id)} {}
  DescID(const DescLevel& a) : levels_{a} {}
  DescID(const DescLevel& a, const DescLevel& b) : levels_{a, b} {}

  LONG GetDepth() const { return LONG(levels_.size()); }
  // A level beyond the depth reads as id 0.
  const DescLevel& operator[](LONG i) const {
    static const DescLevel none;
    return i >= 0 && i < GetDepth() ? levels_[size_t(i)] : none;
  }
  void PushId(const DescLevel& l) { levels_.push_back(l); }
  bool operator==(const DescID&) const = default;

 private:
  std::vector<DescLevel> levels_;
};
