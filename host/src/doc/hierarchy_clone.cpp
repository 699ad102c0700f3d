#include "host/hierarchy_clone.h"

#include <mutex>
#include <unordered_map>

#include "host/base_document.h"

namespace {

struct Stamp {
  ULLONG h = 1469598103934665603ull;
  void Mix(ULLONG v) { h = (h ^ v) * 1099511628211ull; }
};

// Everything below `op` that a copy of its children would show, in tree order.
void MixBelow(const BaseObject* op, Stamp& s) {
  for (const BaseObject* c = op->GetDown(); c; c = c->GetNext()) {
    s.Mix(c->GetUniqueId());
    for (LONG flag : {DIRTYFLAGS_DATA, DIRTYFLAGS_MATRIX, DIRTYFLAGS_CHILDREN}) s.Mix(c->GetDirty(flag));
    for (const BaseTag* t = c->GetFirstTag(); t; t = t->GetNext()) {
      s.Mix(t->GetUniqueId());
      s.Mix(t->GetDirty(DIRTYFLAGS_DATA));
    }
    MixBelow(c, s);
    s.Mix(0);  // closes the child's subtree, so moves between levels count
  }
}

// The stamp of each generator's children at its last call, by identity (identities are never
// reused, so an entry of a freed generator is never read again).
std::mutex stampLock;
std::unordered_map<ULLONG, ULLONG>& Stamps() {
  static std::unordered_map<ULLONG, ULLONG> stamps;
  return stamps;
}

}  // namespace

BaseObject* GetAndCheckHierarchyClone(HierarchyHelp* hh, BaseObject* op, LONG, Bool* dirty, AliasTrans* trans,
                                      Bool allchildren) {
  if (!op) return nullptr;
  op->SetBit(BIT_CHILDREN_ARE_INPUT);
  Stamp s;
  MixBelow(op, s);
  bool changed = false;
  {
    std::lock_guard lock(stampLock);
    auto [it, inserted] = Stamps().try_emplace(op->GetUniqueId(), s.h);
    changed = inserted || it->second != s.h;
    it->second = s.h;
  }
  const bool due = (dirty && *dirty) || changed || op->CheckCache(hh);
  if (!op->GetDown()) return nullptr;
  if (!due) {
    if (dirty) *dirty = FALSE;
    return op->GetCache(hh);
  }
  if (dirty) *dirty = TRUE;
  BaseObject* root = BaseObject::Alloc(Onull);
  if (!root) return nullptr;
  for (BaseObject* c = op->GetDown(); c; c = allchildren ? c->GetNext() : nullptr) {
    auto* copy = static_cast<BaseObject*>(c->GetClone(COPYFLAGS_NONE, trans));
    if (!copy) {
      BaseObject::Free(root);
      return nullptr;
    }
    copy->InsertUnderLast(root);
  }
  return root;
}
