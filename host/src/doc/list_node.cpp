/*
 * Links nodes into sibling lists under a parent or list head, and gives each node an identity,
 * change counters, parameters and an icon. Constructing a node registers its identity in one
 * locked table shared by the process, and destroying it takes the identity out. Links and clone
 * translation store identities and look nodes up there, so they never hold pointers. Parameter
 * access asks the plug-in's node data first, then the name, then the container. Copying with links
 * takes three steps in order: Init, Record for each copied node, then Translate.
 */
#include "host/list_node.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "host/base_bitmap.h"
#include "host/description.h"
#include "host/messages.h"
#include "host/node_data.h"
#include "host/plugin_registration.h"
#include "host/render.h"
#include "node_access.h"

namespace {

// Identities of live nodes; links resolve through it, so a freed node reads null at once.
struct UidTable {
  // Lookups take it shared; registering, renaming and removing an identity take it exclusively.
  std::shared_mutex mutex;
  std::unordered_map<ULLONG, BaseList2D*> nodes;
  // Starts at 1 because 0 stands for "no node" in links and lookups.
  ULLONG next = 1;
};

// A function-local static is built on first use, so a node constructed during static
// initialisation still finds the table ready.
UidTable& Uids() {
  static UidTable t;
  return t;
}

// One increasing sequence for every dirty counter. 100000000 is skipped: engine objects store it
// as "never synchronised" and must see any real counter as a change.
ULONG NextDirtyStamp() {
  static std::atomic<ULONG> counter{0};
  for (;;) {
    ULONG v = ++counter;
    // The counter wraps to 0 after its largest value, and 0 is passed over as well.
    if (v != 0 && v != 100000000u) return v;
  }
}

int DirtyIndex(LONG bit) { return bit - 1; }  // flag 2 -> 0 ... flag 64 -> 5

}  // namespace

namespace hostimpl {

// The lock covers the lookup only. The caller has to make sure that the node outlives its use of
// the returned pointer.
BaseList2D* FindNodeByUid(ULLONG uid) {
  if (!uid) return nullptr;
  auto& t = Uids();
  std::shared_lock lock(t.mutex);
  auto it = t.nodes.find(uid);
  return it == t.nodes.end() ? nullptr : it->second;
}

void ListHead::ChildrenChanged() {
  if (owner_) NodeAccess::ChildrenChanged(owner_);
}

}  // namespace hostimpl

// ---- GeListNode ----

GeListNode::~GeListNode() {
  // Unlinks first, so the siblings and the parent no longer point here. The children are then cut
  // loose, not freed: each becomes a root of its own without siblings.
  Remove();
  for (GeListNode* c = down_; c;) {
    GeListNode* n = c->next_;
    c->up_ = c->pred_ = c->next_ = nullptr;
    c = n;
  }
}

// A top-level node hangs under a list head; callers see it as having no parent.
GeListNode* GeListNode::GetUp() const { return up_ && !up_->IsListHead() ? up_ : nullptr; }

// Climbs to the root of the tree. Only a list head there has an owner to report, so a loose tree
// gives null.
GeListNode* GeListNode::GetListOwner() const {
  const GeListNode* n = this;
  while (n->up_) n = n->up_;
  return n->IsListHead() ? n->ListOwner() : nullptr;
}

BaseDocument* GeListNode::GetDocument() const {
  GeListNode* owner = GetListOwner();
  return owner ? owner->GetDocument() : nullptr;
}

void GeListNode::NotifyParent() {
  if (up_) up_->ChildrenChanged();
}

// Expects this node to be unlinked and pred and next to be adjacent children of up. A missing
// neighbour means an end of the list, so the parent's first or last pointer is set instead: with A
// as the only child of P, Link(P, A, nullptr) sets A's next and P's last child.
void GeListNode::Link(GeListNode* up, GeListNode* pred, GeListNode* next) {
  up_ = up;
  pred_ = pred;
  next_ = next;
  if (pred) pred->next_ = this;
  else if (up) up->down_ = this;
  if (next) next->pred_ = this;
  else if (up) up->downLast_ = this;
  NotifyParent();
}

void GeListNode::Remove() {
  if (!up_ && !pred_ && !next_) return;
  // Kept aside because the fields are cleared before the parent is told, which lets it see the
  // finished list.
  GeListNode* up = up_;
  if (pred_) pred_->next_ = next_;
  else if (up_) up_->down_ = next_;
  if (next_) next_->pred_ = pred_;
  else if (up_) up_->downLast_ = pred_;
  up_ = pred_ = next_ = nullptr;
  if (up) up->ChildrenChanged();
}

namespace {
// A node may not be moved into its own subtree.
bool IsWithin(const GeListNode* node, const GeListNode* root) {
  // The walk starts at the node itself, so inserting a node next to or under itself is refused
  // too.
  for (const GeListNode* n = node; n; n = hostimpl::NodeAccess::RawUp(n))
    if (n == root) return true;
  return false;
}
}  // namespace

void GeListNode::InsertBefore(GeListNode* bl) {
  if (!bl || IsWithin(bl, this)) return;
  // Must come before bl's links are read. In A, B, C, moving B before C first makes A the
  // predecessor of C; read earlier, the predecessor would be B itself.
  Remove();
  Link(bl->up_, bl->pred_, bl);
}

void GeListNode::InsertAfter(GeListNode* bl) {
  if (!bl || IsWithin(bl, this)) return;
  Remove();
  Link(bl->up_, bl, bl->next_);
}

void GeListNode::InsertUnder(GeListNode* bl) {
  if (!bl || IsWithin(bl, this)) return;
  Remove();
  Link(bl, nullptr, bl->down_);
}

void GeListNode::InsertUnderLast(GeListNode* bl) {
  if (!bl || IsWithin(bl, this)) return;
  // If this node is already the last child, removing it first makes GetDownLast give the sibling
  // before it, not the node itself.
  Remove();
  Link(bl, bl->GetDownLast(), nullptr);
}

void GeListNode::SetNBit(LONG bit, Bool on) {
  if (bit < 0 || bit >= 64) return;
  // The one is widened before the shift, since bits up to 63 are valid.
  if (on) bits_ |= (ULLONG(1) << bit);
  else bits_ &= ~(ULLONG(1) << bit);
}

// ---- BaseList2D ----

BaseList2D::BaseList2D() {
  hostimpl::SetContainerOwner(data_, this);
  ULONG stamp = NextDirtyStamp();
  for (auto& d : dirty_) d = stamp;
  auto& t = Uids();
  // Held over both taking the number and registering it, so two threads cannot draw the same
  // identity.
  std::unique_lock lock(t.mutex);
  uid_ = t.next++;
  t.nodes.emplace(uid_, this);
}

// Fails when the identity is in use, even by this very node. On success the old identity is
// dropped, and links that still hold it resolve to null.
Bool hostimpl::NodeAccess::TakeIdentity(BaseList2D* node, ULLONG uid) {
  if (!node || !uid) return FALSE;
  auto& t = Uids();
  std::unique_lock lock(t.mutex);
  if (t.nodes.count(uid)) return FALSE;
  t.nodes.erase(node->uid_);
  node->uid_ = uid;
  t.nodes.emplace(uid, node);
  return TRUE;
}

BaseList2D::~BaseList2D() {
  BaseBitmap::Free(icon_);
  auto& t = Uids();
  std::unique_lock lock(t.mutex);
  t.nodes.erase(uid_);
}

void BaseList2D::GetIcon(IconData* dat) {
  if (!dat) return;
  *dat = IconData();
  if (!icon_) {
    icon_ = BaseBitmap::Alloc();
    if (icon_ && icon_->Init(32, 32, 32) != IMAGERESULT_OK) BaseBitmap::Free(icon_);
  }
  if (icon_) {
    // A fresh, transparent canvas every time: the node draws what it shows now.
    icon_->Clear(0, 0, 0);
    for (LONG y = 0; y < 32; ++y)
      for (LONG x = 0; x < 32; ++x) icon_->SetAlphaPixel(icon_->GetInternalChannel(), x, y, 0);
    IconData canvas{icon_, 0, 0, 32, 32, ICONDATAFLAGS_APPLYALPHA};
    GetCustomIconData request;
    request.dat = &canvas;
    Message(MSG_GETCUSTOMICON, &request);
    // Without this answer the canvas is ignored and the registered plug-in icon is used.
    if (request.filled) {
      *dat = canvas;
      return;
    }
  }
  // Also the choice for nodes without a node type and for kinds the switch does not name.
  LONG pluginType = PLUGINTYPE_OBJECT;
  if (nodeType_) {
    Bool known = FALSE;
    switch (hostimpl::NodeAccess::KindOf(this, &known)) {
      case hostimpl::NodeKind::Tag: pluginType = PLUGINTYPE_TAG; break;
      case hostimpl::NodeKind::VideoPost: pluginType = PLUGINTYPE_VIDEOPOST; break;
      case hostimpl::NodeKind::SceneHook: pluginType = PLUGINTYPE_SCENEHOOK; break;
      case hostimpl::NodeKind::Material: pluginType = PLUGINTYPE_MATERIAL; break;
      case hostimpl::NodeKind::Shader: pluginType = PLUGINTYPE_SHADER; break;
      default: break;
    }
  }
  const BasePlugin* plugin = FindPlugin(type_, pluginType);
  const BaseBitmap* icon = plugin ? plugin->GetIcon() : nullptr;
  // The result was reset at the start, so the caller gets an empty IconData here.
  if (!icon || icon->GetBw() <= 0 || icon->GetBh() <= 0) return;
  // The registered icon is the host's own copy; drawing only reads it.
  dat->bmp = const_cast<BaseBitmap*>(icon);
  dat->w = icon->GetBw();
  dat->h = icon->GetBh();
  dat->flags = icon->GetChannelCount() > 0 ? ICONDATAFLAGS_APPLYALPHA : 0;
}

Bool BaseList2D::IsInstanceOf(LONG type) const {
  if (type == type_) return TRUE;
  if (nodeType_) {
    Bool known = FALSE;
    switch (hostimpl::NodeAccess::KindOf(this, &known)) {
      case hostimpl::NodeKind::Object: if (type == Obase) return TRUE; break;
      case hostimpl::NodeKind::Tag: if (type == Tbase) return TRUE; break;
      case hostimpl::NodeKind::VideoPost: if (type == VPbase) return TRUE; break;
      case hostimpl::NodeKind::SceneHook: if (type == SHbase) return TRUE; break;
      case hostimpl::NodeKind::Material: if (type == Mbase) return TRUE; break;
      case hostimpl::NodeKind::Shader: if (type == Xbase) return TRUE; break;
      case hostimpl::NodeKind::GraphNode: if (type == hostimpl::ID_GVBASE) return TRUE; break;
    }
    for (LONG b : nodeType_->bases)
      if (b == type) return TRUE;
  }
  if (nodeData_ && nodeData_->IsInstanceOf(this, type)) return TRUE;
  // A plug-in class is also an instance of the description bases its description builds on.
  return nodeType_ && hostimpl::DescriptionIncludes(type_, type);
}

void BaseList2D::SetName(const String& name) {
  name_ = name;
  SetDirty(DIRTYFLAGS_DATA);
}

Bool BaseList2D::GetHostParameter(const DescID& id, GeData& t_data) const {
  if (id[0].id != ID_BASELIST_NAME) return FALSE;
  t_data = GeData(name_);
  return TRUE;
}

Bool BaseList2D::SetHostParameter(const DescID& id, const GeData& t_data) {
  if (id[0].id != ID_BASELIST_NAME) return FALSE;
  SetName(t_data.GetString());
  return TRUE;
}

Bool BaseList2D::GetParameter(const DescID& id, GeData& t_data, LONG flags) {
  if (nodeData_) {
    LONG f = flags;
    // The plug-in must both return TRUE and set the flag; otherwise the name and the container are
    // still tried.
    if (nodeData_->GetDParameter(this, id, t_data, f) && (f & DESCFLAGS_GET_PARAM_GET)) return TRUE;
  }
  if (GetHostParameter(id, t_data)) return TRUE;
  const GeData* d = data_.GetDataPointer(id[0].id);
  if (!d) {
    t_data.Free();
    return FALSE;
  }
  t_data = *d;
  return TRUE;
}

Bool BaseList2D::SetParameter(const DescID& id, const GeData& t_data, LONG flags) {
  if (nodeData_) {
    LONG f = flags;
    if (nodeData_->SetDParameter(this, id, t_data, f) && (f & DESCFLAGS_SET_PARAM_SET)) {
      // The plug-in took the value itself and the container is not touched, so the change is
      // marked here.
      SetDirty(DIRTYFLAGS_DATA);
      return TRUE;
    }
  }
  if (SetHostParameter(id, t_data)) return TRUE;
  // An empty id names no entry to store under.
  if (id.GetDepth() == 0) return FALSE;
  data_.SetData(id[0].id, t_data);
  return TRUE;
}

Bool BaseList2D::GetDescription(Description* description, LONG flags) {
  return hostimpl::BuildDescription(this, description, flags, [this](Description* d, LONG& f) {
    return nodeData_ ? nodeData_->GetDDescription(this, d, f) : hostimpl::DefaultGetDDescription(type_, d, f);
  });
}

Bool BaseList2D::Message(LONG type, void* data) {
  // Marked before the plug-in hears the message, so its handler already reads the new counter.
  if (type == MSG_UPDATE) SetDirty(DIRTYFLAGS_DATA);
  return nodeData_ ? nodeData_->Message(this, type, data) : TRUE;
}

Bool BaseList2D::MultiMessage(LONG route, LONG type, void* data) {
  if (route != MULTIMSG_ROUTE_DOWN) return Message(type, data);
  // Depth first, children before siblings, bounded by this node.
  GeListNode* n = GetDown();
  while (n) {
    // This node itself gets nothing on the way down; with children A (holding A1) and B the order
    // is A, A1, B. A handler must leave its node alive and linked, because the walk goes on from
    // it.
    if (auto* b = dynamic_cast<BaseList2D*>(n)) b->Message(type, data);
    if (n->GetDown()) {
      n = n->GetDown();
      continue;
    }
    while (n && n != this && !n->GetNext()) n = hostimpl::NodeAccess::RawUp(n);
    if (!n || n == this) break;
    n = n->GetNext();
  }
  return TRUE;
}

// Flags 2 and 4 together add the first two counters. The sum is meant for comparing with an
// earlier one, not for reading as a count.
ULONG BaseList2D::GetDirty(LONG flags) const {
  ULONG sum = 0;
  for (LONG bit = 1; bit <= 6; ++bit)
    if (flags & (1 << bit)) sum += dirty_[DirtyIndex(bit)];
  return sum;
}

void BaseList2D::SetDirty(LONG flags) {
  // Each flag draws its own stamp: if the last was 10, SetDirty(6) stores 11 and 12, and
  // GetDirty(6) then gives 23.
  for (LONG bit = 1; bit <= 6; ++bit)
    if (flags & (1 << bit)) dirty_[DirtyIndex(bit)] = NextDirtyStamp();
}

BaseList2D* BaseList2D::GetClone(LONG flags, AliasTrans* trans) const {
  return hostimpl::NodeAccess::Clone(this, flags, trans);
}

// ---- AliasTrans ----

Bool AliasTrans::Init(const BaseDocument* doc) {
  // Starting again forgets earlier pairs. With a null document Record ignores its calls, and
  // Translate has nothing to do.
  pairs_.clear();
  ready_ = doc != nullptr;
  return ready_;
}

void AliasTrans::Record(const BaseList2D* original, BaseList2D* copy) {
  if (ready_ && original && copy) pairs_.push_back({original->GetUniqueId(), copy->GetUniqueId()});
}

void AliasTrans::TranslateLink(BaseLink& link) const {
  // The first pair that matches wins. A link to a node that was not recorded keeps its old target.
  for (const Pair& p : pairs_)
    if (p.original == link.GetTargetId()) {
      link.SetTargetId(p.copy);
      return;
    }
}

namespace {

// Retargets the links of one value; TRUE when it changed.
bool TranslateValue(GeData& d, AliasTrans* trans) {
  if (BaseLink* l = d.GetBaseLink()) {
    ULLONG before = l->GetTargetId();
    trans->TranslateLink(*l);
    return l->GetTargetId() != before;
  }
  if (BaseContainer* c = d.GetContainer()) {
    bool changed = false;
    // Edits go to a copy, at any nesting depth, and are written back only if some link inside
    // really changed.
    BaseContainer copy = *c;
    for (LONG i = 0; copy.GetIndexData(i); ++i) {
      GeData v = *copy.GetIndexData(i);
      if (TranslateValue(v, trans)) {
        copy.SetData(copy.GetIndexId(i), v);
        changed = true;
      }
    }
    if (changed) *c = copy;
    return changed;
  }
  if (d.GetType() > DA_CONTAINER) {
    // TranslateLinks reports nothing that is used here, so a change is found by comparing with the
    // value from before.
    GeData before = d;
    if (CustomDataType* c = d.GetCustomDataType(d.GetType())) c->TranslateLinks(trans);
    return !(before == d);
  }
  return false;
}

}  // namespace

void AliasTrans::Translate(Bool connect_oldgoals) {
  // Call this after the last Record: a link to a node recorded later would find no pair and stay
  // on the original.
  for (const Pair& p : pairs_) {
    BaseList2D* node = hostimpl::FindNodeByUid(p.copy);
    // The copy was freed after it was recorded.
    if (!node) continue;
    BaseContainer* bc = node->GetDataInstance();
    for (LONG i = 0; bc->GetIndexData(i); ++i) {
      GeData v = *bc->GetIndexData(i);
      if (TranslateValue(v, this)) bc->SetData(bc->GetIndexId(i), v);
    }
  }
}

// ---- BaseLink ----

BaseList2D* BaseLink::GetLink(const BaseDocument* doc, LONG instanceof) const {
  if (!uid_) return nullptr;
  auto& t = Uids();
  // Held until return, so the node cannot leave the table during the checks. An IsInstanceOf of a
  // plug-in must therefore not create or free nodes, which needs this lock exclusively.
  std::shared_lock lock(t.mutex);
  auto it = t.nodes.find(uid_);
  if (it == t.nodes.end()) return nullptr;
  BaseList2D* node = it->second;
  // A null document or a zero type skips its check.
  if (doc && node->GetDocument() != doc) return nullptr;
  if (instanceof && !node->IsInstanceOf(instanceof)) return nullptr;
  return node;
}

void BaseLink::SetLink(BaseList2D* node) { uid_ = node ? node->GetUniqueId() : 0; }
