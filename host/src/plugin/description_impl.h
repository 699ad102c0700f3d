// The element tree behind `Description`, shared by the model and the registry that fills it.
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "host/description.h"

struct DescEntry {
  DescID id;
  BaseContainer bc;
  DescEntry* parent = nullptr;
  DescEntry* first = nullptr;
  DescEntry* last = nullptr;
  DescEntry* next = nullptr;
  DescEntry* prev = nullptr;
};

struct Description::Impl {
  std::vector<std::unique_ptr<DescEntry>> pool;
  DescEntry* first = nullptr;  // top level
  DescEntry* last = nullptr;
  // Elements by first-level id; id 0 is never listed.
  std::unordered_map<LONG, DescEntry*> byId;

  void Clear();
  DescEntry* Find(LONG id) const;
  // Appends a new element at the end of `parent` (nullptr: top level).
  DescEntry* Append(DescEntry* parent, const DescID& id, const BaseContainer& bc);
  void Unlink(DescEntry* e);
  void Link(DescEntry* parent, DescEntry* e);
  // Copies `src`'s tree below `parent`.
  void CopyChildren(const DescEntry* src, DescEntry* parent);
};

namespace hostimpl {
// The registry fills descriptions through this.
class DescriptionAccess {
 public:
  using Impl = Description::Impl;
};
}  // namespace hostimpl
