// A selection of element indices (points, polygons, clones ...), kept sorted and unique.
//
//   BaseSelect* sel = BaseSelect::Alloc();
//   sel->Select(3);
//   if (sel->IsSelected(3)) ...
//   BaseSelect::Free(sel);
//
//   LONG a, b;                             // walk it run by run
//   for (LONG seg = 0; sel->GetRange(seg, &a, &b); ++seg)
//     for (LONG i = a; i <= b; ++i) ...
#pragma once

#include <utility>
#include <vector>

#include "host/string_types.h"
#include "host/types.h"

// No selection holds more indices or an index above this: a range or a text names at most this many.
constexpr LONG BASESELECT_MAX_INDEX = 1000000;

class BaseSelect {
 public:
  static BaseSelect* Alloc() { return new BaseSelect(); }
  static void Free(BaseSelect*& sel) {
    delete sel;
    sel = nullptr;
  }
  // FALSE for a negative index.
  Bool Select(LONG index);
  Bool Deselect(LONG index);
  // Indices min .. max, both included.
  Bool SelectAll(LONG min, LONG max);
  void DeselectAll() {
    indices_.clear();
    ranges_.clear();
  }
  Bool IsSelected(LONG index) const;
  LONG GetCount() const { return LONG(indices_.size()); }
  // Adds every index of `other`.
  Bool Merge(const BaseSelect* other);
  // The selection as runs of consecutive indices ("segments"), in increasing order: how many, and
  // the first and last index (both included) of run `seg`; FALSE (a and b untouched) for a run
  // that does not exist.
  LONG GetSegments() const { return LONG(ranges_.size()); }
  Bool GetRange(LONG seg, LONG* a, LONG* b) const;
  // Parses "0, 2, 4-6" (spaces and commas between items, ranges low-high); FALSE with `why` on
  // anything else, an index below 0 or above BASESELECT_MAX_INDEX, leaving the set as it was.
  Bool FromString(const String& text, String* why = nullptr);

 private:
  void SyncRanges();

  std::vector<LONG> indices_;  // sorted, unique
  std::vector<std::pair<LONG, LONG>> ranges_;  // runs of indices_, kept with it
};
