/*
 * Gives every node its shared behaviour: default parameters, particles that travel with save, load
 * and copy, and links filled from a dropped node group or the constraint button. The host's calls
 * drive it, and Message hands each kind of event to a private method. A group drop takes two
 * events: CheckDrop accepts it and sets dropPending, then ResolveDrop replaces the linked group
 * with a fitting node from inside it. Both ask AcceptedTypes, which builds the node's description
 * through its own GetDDescription, so entries added by a derived class count. Read must mirror
 * Write: a count, then that many particles.
 */
#include "nodebase/tolum_node.h"

#include <algorithm>
#include <new>
#include <vector>

#include "host/host.h"
#include "host/plugin_registration.h"
#include "nodebase/library_client.h"

using QUARN_GLOBAL::QUARN_TOLUM::ParticleCell;
using QUARN_GLOBAL::QUARN_TOLUM::ParticleFactory;
using QUARN_GLOBAL::QUARN_TOLUM::TolumParticle;

namespace {

BaseList2D* AsNode(GeListNode* node) { return dynamic_cast<BaseList2D*>(node); }

// Depth first below `group`: first child, else next sibling, else the next sibling of the nearest
// ancestor below the group.
GeListNode* NextBelow(GeListNode* node, const GeListNode* group) {
  // For a group holding A and B, where A holds A1, the walk gives A, A1, B, then climbs to the
  // group and ends.
  if (node->GetDown()) return node->GetDown();
  // The group is tested before any sibling is taken, which keeps the walk from running on into the
  // nodes that follow the group itself.
  while (node != group) {
    if (node->GetNext()) return node->GetNext();
    node = node->GetUp();
    if (!node) return nullptr;
  }
  return nullptr;
}

// The callback returns false to end the walk early. The next node is found from `n` after the
// callback returns, so the callback must leave `n` in the tree.
template <class F>
void ForEachDescendant(GeListNode* group, F&& f) {
  for (GeListNode* n = group->GetDown(); n && n != group; n = NextBelow(n, group))
    if (!f(n)) return;
}

Bool IsNodeGroup(const GeListNode* node) {
  auto* bl = dynamic_cast<const BaseList2D*>(node);
  return bl && bl->GetType() == ID_TOLUM_NODE_GROUP;
}

// The accepted type ids of the target parameter, in the description's order; empty when the
// description, the element or its accept list is missing.
std::vector<LONG> AcceptedTypes(GeListNode* node, const DescID& target) {
  std::vector<LONG> types;
  Description desc;
  if (!BuildNodeDescription(node, &desc)) return types;
  // Only the first level of the id is used, so a target that names a part of a parameter reads the
  // accept list of the whole parameter.
  const BaseContainer* element = desc.GetParameterI(DescID(target[0].id));
  const BaseContainer* accept = element ? element->GetContainerInstance(DESC_ACCEPT) : nullptr;
  if (!accept) return types;
  for (LONG i = 0; i < accept->GetCount(); ++i) types.push_back(accept->GetIndexId(i));
  return types;
}

Bool HasDescendantOf(GeListNode* group, LONG type) {
  Bool found = FALSE;
  ForEachDescendant(group, [&](GeListNode* n) {
    auto* bl = AsNode(n);
    found = bl && bl->IsInstanceOf(type);
    return !found;
  });
  return found;
}

}  // namespace

C4D_TolumNode::C4D_TolumNode() : particles(nullptr, nullptr) {}

C4D_TolumNode::~C4D_TolumNode() = default;

// Overwrites whatever these ids already hold, so a derived class that wants another default for
// one of them must set it after calling this.
Bool C4D_TolumNode::Init(GeListNode* node) {
  if (BaseList2D* bl = AsNode(node)) {
    BaseContainer* bc = bl->GetDataInstance();
    bc->SetData(TLBASE_CONSTRAINTS, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
    bc->SetLong(TLBASE_STAGE, 0);
    bc->SetLong(TLBASE_PRIORITY, 0);
    bc->SetLong(TLBASE_ITERATIONS, 0);
    bc->SetBool(TLBASE_RUNALONE, TRUE);
  }
  rendering = FALSE;
  dropPending = FALSE;
  return TRUE;
}

void C4D_TolumNode::Free(GeListNode* node) { particles.FreeData(true); }

Bool C4D_TolumNode::Read(GeListNode* node, HyperFile* hf, LONG level) {
  if (level < TOLUM_PARTICLE_DISKLEVEL) return TRUE;
  LONG count = 0;
  // A missing or negative count fails before the particles are touched. Later failures have no
  // such guarantee.
  if (!hf || !hf->ReadLong(&count) || count < 0) return FALSE;
  // The stream is one flat list without cell information, so everything is loaded into the first
  // cell of factory 0.
  particles.ResizeCells(1);
  ParticleFactory* f = particles.GetFactory(0);
  ParticleCell& cell = f->cells.front();
  // The particles kept are read again, links included, so nothing may follow links into those
  // that go.
  while (cell.size() > std::size_t(count)) {
    if (TolumParticle* p = cell.back()) {
      p->DiscardProperties();
      delete p;
    }
    cell.pop_back();
  }
  // resize fills only the entries it adds and keeps the old ones, so the first cell's entry needs
  // its own reset.
  f->freeSlots.resize(f->cells.size(), 0);
  f->freeSlots.front() = 0;
  // New slots are made as their records come, so a damaged count cannot allocate more than the
  // stream holds.
  for (LONG i = 0; i < count; ++i) {
    // Existing objects are filled in place and keep their ids; only slots past the end get a new
    // object and the next id. With 5 objects and a count of 3, two are deleted above and none made
    // here; with a count of 7, two are made.
    if (std::size_t(i) == cell.size()) {
      TolumParticle* p = new (std::nothrow) TolumParticle();
      if (!p) return FALSE;
      p->id = std::int32_t(f->nextId++);
      cell.push_back(p);
    }
    TolumParticle* p = cell[std::size_t(i)];
    // A failure here leaves the earlier particles already overwritten, as nothing is rolled back.
    // A new particle is in the cell before it is read, so it is not leaked.
    if (!p || !p->Read(hf, level)) return FALSE;
  }
  return TRUE;
}

Bool C4D_TolumNode::Write(GeListNode* node, HyperFile* hf) {
  if (!hf) return FALSE;
  const ParticleFactory* f = particles.GetFactoryConst(0);
  // Without a factory a zero is still written, because Read expects a count at this disk level.
  // Reading that zero back empties the cell.
  const LONG count = f ? f->LiveCount() : 0;
  if (!hf->WriteLong(count)) return FALSE;
  // The live particles lead the cell; the objects kept for reuse trail it.
  for (LONG i = 0; i < count; ++i) {
    const TolumParticle* p = f->GetParticle(i);
    if (!p || !p->Write(hf, nullptr, true)) return FALSE;
  }
  return TRUE;
}

Bool C4D_TolumNode::Message(GeListNode* node, LONG type, void* data) {
  switch (type) {
    case MSG_MULTI_RENDERNOTIFICATION:
      if (auto* rn = static_cast<RenderNotificationData*>(data)) {
        // An external render changes the flag neither at its start nor at its end.
        if (rn->start && !rn->external)
          rendering = TRUE;
        else if (!rn->start && !rn->external)
          rendering = FALSE;
      }
      break;
    case MSG_DESCRIPTION_CHECKDRAGANDDROP:
      if (CheckDrop(node, data)) return TRUE;
      break;
    case MSG_DESCRIPTION_POSTSETPARAMETER:
      // The flag keeps ordinary parameter edits from being treated as drops.
      if (dropPending) ResolveDrop(node, data);
      break;
    case MSG_DESCRIPTION_COMMAND:
      if (auto* cmd = static_cast<DescriptionCommand*>(data); cmd && cmd->id[0].id == TLBASE_ADDCONSTRAINT)
        AddConstraint(node, data);
      break;
    default:
      break;
  }
  return TRUE;
}

Bool C4D_TolumNode::CheckDrop(GeListNode* node, void* data) {
  auto* dd = static_cast<DescriptionCheckDragAndDrop*>(data);
  if (!dd || !IsNodeGroup(dd->element)) return FALSE;
  Bool acceptable = FALSE;
  for (LONG type : AcceptedTypes(node, dd->id)) {
    // A group nested in the dragged one would match this entry, although what is wanted is a node
    // that the group contains.
    if (type == ID_TOLUM_NODE_GROUP) continue;
    if ((acceptable = HasDescendantOf(dd->element, type))) break;
  }
  dd->result = acceptable;
  if (!acceptable) return FALSE;
  dropPending = TRUE;
  return TRUE;
}

void C4D_TolumNode::ResolveDrop(GeListNode* node, void* data) {
  auto* ps = static_cast<DescriptionPostSetValue*>(data);
  BaseList2D* bl = AsNode(node);
  if (!ps || !ps->descid || !bl) return;
  const LONG id = (*ps->descid)[0].id;
  BaseList2D* group = bl->GetDataInstance()->GetLink(id, ps->doc);
  // This also clears a flag left by a drag that was accepted but never dropped: the next parameter
  // change finds no group in its link and ends the pending state.
  if (!group || !IsNodeGroup(group)) {
    dropPending = FALSE;
    return;
  }
  std::vector<BaseList2D*> matching;
  for (LONG type : AcceptedTypes(node, *ps->descid)) {
    // Obase is the base type of all objects, so matching on it would make every object in the
    // group a candidate.
    if (type == ID_TOLUM_NODE_GROUP || type == Obase) continue;
    ForEachDescendant(group, [&](GeListNode* n) {
      BaseList2D* d = AsNode(n);
      // A node can be an instance of two accepted types. Without the search it would be listed
      // twice, and a single fitting node would count as two and lead to the menu.
      if (d && d->IsInstanceOf(type) && std::find(matching.begin(), matching.end(), d) == matching.end())
        matching.push_back(d);
      return true;
    });
  }
  // With one match the link is set to it directly; with none the link is cleared, so the group
  // does not stay in it.
  if (matching.size() < 2) {
    bl->SetParameter(DescID(id), GeData(matching.empty() ? nullptr : matching.front()));
    dropPending = FALSE;
    return;
  }
  // Several candidates: the user picks one of their engine objects in this node's scene. Without
  // the scene the link keeps the group and the drop stays pending.
  BaseSceneHook* hook = ps->doc ? ps->doc->FindSceneHook(ID_TOLUM_SCENE_HOOK) : nullptr;
  QUARN_GLOBAL::QUARN_TOLUM::TolumScene* scene = tolumlib::FindScene(hook, dynamic_cast<BaseObject*>(bl));
  if (!hook || !scene) return;
  std::vector<QUARN_GLOBAL::QUARN_TOLUM::iBase*> candidates;
  // Nodes without an engine object in the scene are left out of the menu but stay in `matching`,
  // whose first entry is the fallback when OpenLinkMenu returns false. That entry is the first hit
  // in walk order for the earliest accepted type that has one.
  for (BaseList2D* d : matching)
    if (auto* obj = tolumlib::FindNodeOfKind(scene, d, tolumlib::kKindAny)) candidates.push_back(obj);
  if (!tolumlib::OpenLinkMenu(FALSE, candidates, {}, bl, id, FALSE, FALSE))
    bl->SetParameter(DescID(id), GeData(matching.front()));
  dropPending = FALSE;
}

void C4D_TolumNode::AddConstraint(GeListNode* node, void* data) {
  auto* cmd = static_cast<DescriptionCommand*>(data);
  BaseList2D* bl = AsNode(node);
  BaseDocument* doc = bl ? bl->GetDocument() : nullptr;
  BaseSceneHook* hook = doc ? doc->FindSceneHook(ID_TOLUM_SCENE_HOOK) : nullptr;
  if (!cmd || !hook) return;
  std::vector<QUARN_GLOBAL::QUARN_TOLUM::iBase*> candidates;
  tolumlib::CollectLinkedObjects(hook, nullptr, candidates);
  // The constraint classes of this plug-in: its registrations from the scene root object on.
  std::vector<LinkMenuEntry> kinds;
  for (BasePlugin* p = FindPlugin(ID_TOLUM_SCENE_ROOT, PLUGINTYPE_OBJECT); p; p = p->GetNext()) {
    if (p->GetPluginType() == PLUGINTYPE_OBJECT &&
        (p->IsInstanceOf(ID_TOLUM_CONSTRAINT_BASE) || p->IsInstanceOf(ID_TOLUM_CONSTRAINT_PLUGIN_BASE)))
      kinds.push_back({p->GetID(), p->GetName()});
  }
  // The stable sort keeps classes with equal labels in registration order.
  std::stable_sort(kinds.begin(), kinds.end(), [](const LinkMenuEntry& a, const LinkMenuEntry& b) {
    return a.label.Std() < b.label.Std();
  });
  tolumlib::OpenLinkMenu(cmd->msg.GetId() == ID_TOLUM_NODE_GROUP, candidates, kinds, bl, TLBASE_CONSTRAINTS, TRUE,
                         TRUE);
}

Bool C4D_TolumNode::CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) {
  // Copying onto itself must be skipped, since emptying the target would destroy the source. A
  // target of another class receives nothing, and the call still succeeds.
  if (auto* d = dynamic_cast<C4D_TolumNode*>(dest); d && d != this) {
    // An allocation failure becomes the FALSE the host expects instead of an exception passing
    // through it. The target's former particles may be gone by then.
    try {
      // The group's assignment appends: a node restored from an undo snapshot must end with the
      // snapshot's particles only.
      d->particles.ResizeCells(0);
      d->particles = particles;
    } catch (const std::bad_alloc&) {
      return FALSE;
    }
  }
  return TRUE;
}

Bool C4D_TolumNode::IsInstanceOf(const GeListNode* node, LONG type) const { return type == ID_TOLUM_SCENE_ROOT; }

// The description is chosen by the host node's type, so a derived class gets its own registered
// one without overriding this.
Bool C4D_TolumNode::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  BaseList2D* bl = AsNode(node);
  return bl && hostimpl::DefaultGetDDescription(bl->GetType(), description, flags);
}

// The new object passes to the host on return, so nothing here keeps or frees it.
BaseObject* C4D_TolumNode::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  if (op->CheckCache(hh) || op->IsDirty(DIRTYFLAGS_DATA)) return PolygonObject::Alloc(0, 0);
  return op->GetCache(hh);
}

// The cast is unchecked: everything below `stop` must be a BaseObject.
BaseObject* NextInTree(BaseObject* op, BaseObject* stop) {
  return op ? static_cast<BaseObject*>(NextBelow(op, stop)) : nullptr;
}

BaseContainer* NodeContainer(GeListNode* node) {
  BaseList2D* bl = AsNode(node);
  return bl ? bl->GetDataInstance() : nullptr;
}

const BaseContainer* NodeContainer(const GeListNode* node) {
  auto* bl = dynamic_cast<const BaseList2D*>(node);
  return bl ? bl->GetDataInstance() : nullptr;
}

void HideDescriptionParameter(Description* description, AtomArray* objects, LONG id, Bool hide) {
  if (!description) return;
  if (BaseContainer* bc = description->GetParameterI(DescID(id), objects)) bc->SetBool(DESC_HIDE, hide);
}

Bool LoadNodeDescription(GeListNode* node, Description* description, LONG flags) {
  BaseList2D* bl = AsNode(node);
  if (!bl || !description || (flags & DESCFLAGS_DESC_RECURSIONLOCK)) return FALSE;
  return (flags & DESCFLAGS_DESC_LOADED) || description->LoadDescription(bl->GetType());
}

// The callback runs the node's own GetDDescription when there is node data, so an override of that
// method must not call this function, or it would re-enter itself.
Bool BuildNodeDescription(GeListNode* node, Description* description) {
  BaseList2D* bl = AsNode(node);
  if (!bl || !description) return FALSE;
  NodeData* data = bl->GetNodeData();
  return hostimpl::BuildDescription(node, description, DESCFLAGS_DESC_NONE, [&](Description* d, LONG& flags) {
    return data ? data->GetDDescription(node, d, flags) : hostimpl::DefaultGetDDescription(bl->GetType(), d, flags);
  });
}
