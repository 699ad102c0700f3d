/*
 * Keeps a tree of parameter entries, each with an id and a container of settings. The pool owns
 * the entries, raw pointers link them as parent, children and siblings, and byId finds them by the
 * first level of their id. SetParameter adds, updates or moves an entry, while GetFirst, GetNext
 * and GetDown walk the tree in layout order.
 */
#include "host/description.h"

#include "description_impl.h"
#include "host/list_node.h"
#include "host/memory.h"

// Destroys the entries, so any DescEntry or container pointer a caller still has dangles
// afterwards.
void Description::Impl::Clear() {
  pool.clear();
  byId.clear();
  first = last = nullptr;
}

DescEntry* Description::Impl::Find(LONG id) const {
  if (id == 0) return nullptr;
  auto it = byId.find(id);
  return it == byId.end() ? nullptr : it->second;
}

// Adds e at the end of the parent's children, or of the top level when parent is null.
void Description::Impl::Link(DescEntry* parent, DescEntry* e) {
  DescEntry*& head = parent ? parent->first : first;
  DescEntry*& tail = parent ? parent->last : last;
  e->parent = parent;
  e->prev = tail;
  e->next = nullptr;
  if (tail)
    tail->next = e;
  else
    head = e;
  tail = e;
}

// The children of e stay attached to it, so a move takes the whole subtree along.
void Description::Impl::Unlink(DescEntry* e) {
  DescEntry*& head = e->parent ? e->parent->first : first;
  DescEntry*& tail = e->parent ? e->parent->last : last;
  if (e->prev)
    e->prev->next = e->next;
  else
    head = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    tail = e->prev;
  e->parent = e->prev = e->next = nullptr;
}

DescEntry* Description::Impl::Append(DescEntry* parent, const DescID& id, const BaseContainer& bc) {
  pool.push_back(std::make_unique<DescEntry>());
  DescEntry* e = pool.back().get();
  e->id = id;
  e->bc = bc;
  Link(parent, e);
  // Id 0 is not indexed and Find never answers it, so setting it again adds another entry.
  if (id[0].id != 0) byId[id[0].id] = e;
  return e;
}

// Takes the first of a row of siblings. Each entry is appended before its children, which need the
// new parent to link to.
void Description::Impl::CopyChildren(const DescEntry* src, DescEntry* parent) {
  for (const DescEntry* c = src; c; c = c->next) {
    DescEntry* e = Append(parent, c->id, c->bc);
    CopyChildren(c->first, e);
  }
}

Description::Description() : p_(std::make_unique<Impl>()) {}

Description::Description(const Description& o) : p_(std::make_unique<Impl>()) { p_->CopyChildren(o.p_->first, nullptr); }

Description& Description::operator=(const Description& o) {
  if (this != &o) {
    // The copy is complete before the old tree goes, so an exception while copying leaves this
    // description unchanged.
    auto fresh = std::make_unique<Impl>();
    fresh->CopyChildren(o.p_->first, nullptr);
    p_ = std::move(fresh);
  }
  return *this;
}

Description::~Description() = default;

Description* Description::Alloc() { return gNew(Description); }

void Description::Free(Description*& d) { gDelete(d); }

void Description::FreeAll() { p_->Clear(); }

Bool Description::CopyTo(Description* dest) const {
  if (!dest) return FALSE;
  *dest = *this;
  return TRUE;
}

LONG Description::GetCount() const { return LONG(p_->pool.size()); }

BaseContainer* Description::GetParameterI(const DescID& id, AtomArray*) {
  // Only the first level of the id counts; deeper levels are ignored.
  DescEntry* e = p_->Find(id[0].id);
  return e ? &e->bc : nullptr;
}

const BaseContainer* Description::GetParameterI(const DescID& id, AtomArray*) const {
  DescEntry* e = p_->Find(id[0].id);
  return e ? &e->bc : nullptr;
}

Bool Description::SetParameter(const DescID& id, const BaseContainer& bc, const DescID& parent) {
  if (id.GetDepth() == 0) return FALSE;
  DescEntry* par = nullptr;
  // An empty parent id or DESCID_ROOT means the top level. Any other parent must already exist.
  if (parent.GetDepth() > 0 && parent[0].id != DESCID_ROOT) {
    par = p_->Find(parent[0].id);
    if (!par) return FALSE;
  }
  DescEntry* e = p_->Find(id[0].id);
  if (!e) {
    p_->Append(par, id, bc);
    return TRUE;
  }
  // An entry cannot move below itself. If A holds B, setting A with parent B climbs from B to A
  // and is refused before anything is changed.
  for (DescEntry* a = par; a; a = a->parent)
    if (a == e) return FALSE;
  e->id = id;
  e->bc = bc;
  // With the same parent the entry keeps its place; otherwise it goes last among its new siblings.
  if (e->parent != par) {
    p_->Unlink(e);
    p_->Link(par, e);
  }
  return TRUE;
}

DescEntry* Description::GetFirst(const AtomArray*) const { return p_->first; }

DescEntry* Description::GetNext(DescEntry* entry) const { return entry ? entry->next : nullptr; }

DescEntry* Description::GetDown(DescEntry* entry) const { return entry ? entry->first : nullptr; }

void Description::GetDescEntry(DescEntry* entry, const BaseContainer** bc, DescID* id) const {
  if (bc) *bc = entry ? &entry->bc : nullptr;
  if (id) *id = entry ? entry->id : DescID();
}

DescID Description::GetParentId(DescEntry* entry) const {
  if (!entry || !entry->parent) return DescID(DescLevel(DESCID_ROOT));
  return entry->parent->id;
}

namespace hostimpl {

Bool FindParameterBySymbol(BaseList2D* node, const std::string& symbol, DescID* id) {
  if (!node || symbol.empty()) return FALSE;
  // The description is local, so the id is copied out rather than pointed to.
  Description desc;
  if (!node->GetDescription(&desc, DESCFLAGS_DESC_NONE)) return FALSE;
  // Depth first in layout order: the first element of that symbol.
  auto walk = [&](auto&& self, DescEntry* e) -> bool {
    for (; e; e = e->next) {
      if (e->bc.GetString(DESC_IDENT).Std() == symbol) {
        if (id) *id = e->id;
        return true;
      }
      if (self(self, e->first)) return true;
    }
    return false;
  };
  return walk(walk, desc.GetFirst()) ? TRUE : FALSE;
}

}  // namespace hostimpl
