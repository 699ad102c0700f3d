// A selection of element indices (points, polygons ...).
//
//   BaseSelect* sel = BaseSelect::Alloc();
//   sel->Select(3);
//   if (sel->IsSelected(3)) ...
//   BaseSelect::Free(sel);
#pragma once

#include <set>

#include "host/types.h"

class BaseSelect {
 public:
  static BaseSelect* Alloc() { return new BaseSelect(); }
  static void Free(BaseSelect*& sel) {
    delete sel;
    sel = nullptr;
  }
  // FALSE for a negative index.
  Bool Select(LONG i) {
    if (i < 0) return FALSE;
    indices_.insert(i);
    return TRUE;
  }
  Bool Deselect(LONG i) { return indices_.erase(i) ? TRUE : FALSE; }
  void DeselectAll() { indices_.clear(); }
  Bool IsSelected(LONG i) const { return indices_.count(i) ? TRUE : FALSE; }
  LONG GetCount() const { return LONG(indices_.size()); }

 private:
  BaseSelect() = default;
  std::set<LONG> indices_;
};
