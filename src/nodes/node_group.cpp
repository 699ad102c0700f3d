/*
 * Turns a group object into a control panel for the nodes below it, with the `store` member
 * holding the published entries and their state. Building the description registers the eligible
 * inner nodes, drops vanished ones, publishes the parameters of the rest and then fills the icon
 * choice and the viewer's list. Messages rely on that build: until `store.valuesPulled` is set,
 * buttons, edits and drop checks do not reach the inner nodes. Edits are pushed down through the
 * store, while a button that an inner node accepts clears the flag, so the next build pulls the
 * values again.
 */
#include "nodes/node_group.h"

#include "host/plugin_registration.h"
#include "nodes/preset_scene.h"

using QUARN_GLOBAL::C4D_Dynamic_Description_Interface;
using QUARN_GLOBAL::InnerNodeRecord;
using QUARN_GLOBAL::PUBLISH_BUILD;
using QUARN_GLOBAL::PUBLISH_ELEMENTLIST;
using QUARN_GLOBAL::PUBLISH_PUSH;

namespace {

// The node bit a group sets on the nodes it publishes.
constexpr LONG kMemberBit = 63;
// The fold bits of the host's four object managers, and the object bit a preset clears.
constexpr LONG kFoldBits[] = {14, 15, 16, 17};
constexpr LONG kPresetClearedBit = 64;
// A marker tag's parameter that keeps its object out of every group.
constexpr LONG kMarkerKeepOut = 1000;
constexpr LONG kNodeStylerCommand = 1300151;
// The node base's constraint group.
constexpr LONG kConstraintsGroup = 2000;

BaseObject* AsObject(GeListNode* node) { return dynamic_cast<BaseObject*>(node); }

// Moves the group's own constraint group into the node base's group, so that only published
// entries follow that group (the viewer lists what follows it).
void TuckConstraintGroup(Description* d) {
  DescID base, constraints;
  const BaseContainer* props = nullptr;
  // `GetNext` steps along siblings, so only top-level entries are looked at. If either group is
  // missing, nothing is moved.
  for (DescEntry* e = d->GetFirst(); e; e = d->GetNext(e)) {
    const BaseContainer* bc = nullptr;
    DescID id;
    d->GetDescEntry(e, &bc, &id);
    if (id[0].id == TLBASE_GROUP) base = id;
    if (id[0].id == kConstraintsGroup) {
      constraints = id;
      props = bc;
    }
  }
  // The properties are copied first, because `props` points into the description that this call
  // changes.
  if (base.GetDepth() && props) d->SetParameter(constraints, BaseContainer(*props), base);
}

// An object may carry several marker tags. With `keepOutOnly` the search goes on until one of them
// has the keep-out parameter set; otherwise the first tag already decides.
Bool HasMarker(const BaseObject* op, Bool keepOutOnly) {
  for (LONG nr = 0;; ++nr) {
    BaseTag* tag = op->GetTag(Tmarker, nr);
    if (!tag) return FALSE;
    if (!keepOutOnly || tag->GetDataInstance()->GetBool(kMarkerKeepOut)) return TRUE;
  }
}

// The node's own icon: what it answers to the icon request, else its registered one.
void FillNodeIcon(BaseList2D* node, GetCustomIconData& request) {
  // A separate request that draws into the same bitmap, so `own.filled` shows whether the node
  // answered by itself and the registered icon is needed only if it did not.
  GetCustomIconData own;
  own.dat = request.dat;
  node->Message(MSG_GETCUSTOMICON, &own);
  if (!own.filled && request.dat && request.dat->bmp) {
    const BasePlugin* p = FindPlugin(node->GetType(), PLUGINTYPE_OBJECT);
    if (const BaseBitmap* icon = p ? p->GetIcon() : nullptr) {
      BaseBitmap* scaled = BaseBitmap::Alloc();
      if (scaled && scaled->Init(request.dat->w, request.dat->h, 32) == IMAGERESULT_OK) {
        icon->ScaleIt(scaled, 256, TRUE, FALSE);
        scaled->CopyTo(request.dat->bmp);
      }
      BaseBitmap::Free(scaled);
    }
  }
  request.filled = TRUE;
}

}  // namespace

Bool C4D_Group_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    // Must be written even though it is FALSE: validation reads an absent value as TRUE and would
    // mark the inner nodes of a new group as those of a preset.
    bc->SetBool(TLGROUP_PRESET, FALSE);
    bc->SetBool(TLGROUP_NOMEMBERBIT, FALSE);
    bc->SetLong(TLGROUP_ICON, TLGROUP_ICON_OWN);
    bc->SetBool(TLGROUP_PORTS, TRUE);
    bc->SetBool(TLGROUP_NESTED, TRUE);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_Group_Object::Read(GeListNode* node, HyperFile* hf, LONG level) {
  // The store's data comes first, in the same order as in `Write`; the two must change together.
  // If the store fails, the node base's part is not read.
  return store.Read(node, hf, level) && C4D_TolumNode::Read(node, hf, level);
}

Bool C4D_Group_Object::Write(GeListNode* node, HyperFile* hf) {
  return store.Write(node, hf) && C4D_TolumNode::Write(node, hf);
}

Bool C4D_Group_Object::CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) {
  auto* group = dynamic_cast<C4D_Group_Object*>(dest);
  if (!group) return FALSE;
  store.CopyTo(&group->store, flags, trn);
  return C4D_TolumNode::CopyTo(dest, snode, dnode, flags, trn);
}

void C4D_Group_Object::RegisterInnerNodes(BaseObject* group) {
  const BaseContainer* bc = group->GetDataInstance();
  const Bool nested = bc->GetBool(TLGROUP_NESTED);
  const Bool noMemberBit = bc->GetBool(TLGROUP_NOMEMBERBIT);
  // Walks the whole tree below the group, not just its direct children. Kept-out nodes are skipped
  // before the bit is touched, so they keep whatever member bit they had.
  for (BaseObject* op = group->GetDown(); op; op = NextInTree(op, group)) {
    if (!op->IsInstanceOf(ID_TOLUM_SCENE_ROOT) || HasMarker(op, TRUE)) continue;
    // Skips only the nested group itself; the walk still goes down to its children, which are
    // registered with this group.
    if (!nested && op->GetType() == ID_TOLUM_NODE_GROUP) continue;
    if (store.AddNode(op)) op->SetNBit(kMemberBit, !noMemberBit && !HasMarker(op, FALSE));
  }
}

Bool C4D_Group_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  BaseObject* group = AsObject(node);
  if (!group || !description || (flags & DESCFLAGS_DESC_RECURSIONLOCK)) return FALSE;
  if (!description->LoadDescription(group->GetType())) return FALSE;
  TuckConstraintGroup(description);
  const BaseContainer* bc = group->GetDataInstance();
  // New nodes are registered and vanished ones purged before the build, so that it publishes
  // exactly the nodes now below the group.
  RegisterInnerNodes(group);
  store.PurgeNodes(group->GetDocument());
  store.Synchronise(group, description, PUBLISH_BUILD, nullptr, bc->GetBool(TLGROUP_PORTS));

  // The icon choice: the group's own icon, then one entry per type of inner node.
  if (BaseContainer* icon = description->GetParameterI(DescID(TLGROUP_ICON))) {
    const BaseContainer oldCycle = icon->GetContainer(DESC_CYCLE);
    const BaseContainer oldIcons = icon->GetContainer(DESC_CYCLEICONS);
    BaseContainer cycle, icons;
    if (const GeData* own = oldCycle.GetDataPointer(TLGROUP_ICON_OWN)) cycle.SetData(TLGROUP_ICON_OWN, *own);
    if (const GeData* own = oldIcons.GetDataPointer(TLGROUP_ICON_OWN)) icons.SetData(TLGROUP_ICON_OWN, *own);
    BaseDocument* doc = group->GetDocument();
    for (const InnerNodeRecord& r : store.records)
      if (BaseList2D* inner = r.link.GetLink(doc)) {
        // The entry is keyed by type, so a later node of the same type replaces the name: of "x"
        // and "y" with one type, "y" is shown, although `IconNode` picks the first.
        cycle.SetString(inner->GetType(), inner->GetName());
        icons.SetLong(inner->GetType(), inner->GetType());
      }
    icon->SetContainer(DESC_CYCLE, cycle);
    icon->SetContainer(DESC_CYCLEICONS, icons);
  }
  // Runs after the build because the viewer's list is made from the entries the description holds
  // by then.
  store.Synchronise(group, description, PUBLISH_ELEMENTLIST, nullptr, bc->GetBool(TLGROUP_PORTS));
  HideDescriptionParameter(description, nullptr, ID_TLGROUP_SETTINGS, bc->GetBool(TLGROUP_PRESET));
  flags |= DESCFLAGS_DESC_LOADED;
  return hostimpl::DefaultGetDDescription(group->GetType(), description, flags);
}

Bool C4D_Group_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                                    const BaseContainer* itemdesc) {
  // The store is asked only once values have been pulled; otherwise the node base decides.
  if (store.valuesPulled && store.TestFlag(id[0].id, 2)) return FALSE;
  return C4D_TolumNode::GetDEnabling(node, id, t_data, flags, itemdesc);
}

BaseList2D* C4D_Group_Object::IconNode(GeListNode* node) const {
  auto* group = dynamic_cast<BaseList2D*>(node);
  const LONG type = group ? group->GetDataInstance()->GetLong(TLGROUP_ICON) : 0;
  // A node that is no list object gives type 0, so `group` is not dereferenced when it is null.
  return type >= 1 ? store.FindInnerNode(group->GetDocument(), type) : nullptr;
}

void C4D_Group_Object::ForwardCommand(BaseObject* group, const DescriptionCommand& cmd) {
  BaseDocument* doc = group->GetDocument();
  Bool answered = FALSE;
  // By index: an inner node's answer may make the host rebuild this group's description.
  for (std::size_t i = 0; i < store.records.size(); ++i) {
    const LONG offset = store.records[i].offset;
    BaseList2D* inner = store.records[i].link.GetLink(doc);
    if (!inner) continue;
    DescriptionCommand forwarded;
    // Each node gets the id relative to its own offset. Pressing 73003 reaches the node at 70000
    // as 3003 and the node at 50000 as 23003, and each decides by its answer whether the button
    // was its own.
    forwarded.id = DescID(cmd.id[0].id - offset);
    forwarded.msg = cmd.msg;
    forwarded.msg.SetId(ID_TOLUM_NODE_GROUP);
    NodeData* data = inner->GetNodeData();
    const Bool ok = inner->IsInstanceOf(ID_TOLUM_SCENE_ROOT) && data
                        ? data->Message(inner, MSG_DESCRIPTION_COMMAND, &forwarded)
                        : inner->Message(MSG_DESCRIPTION_COMMAND, &forwarded);
    if (ok) {
      // The inner node may have changed its values: the next build pulls them again.
      store.valuesPulled = FALSE;
      answered = TRUE;
    }
  }
  // Without an answer no inner value is taken to have changed, so the threads keep running and the
  // group is not refreshed.
  if (!answered) return;
  StopAllThreads();
  group->Message(MSG_CHANGE);
}

Bool C4D_Group_Object::SaveAsPreset(GeListNode* node, void* data) {
  BaseList2D* typed = IconNode(node);
  if (SaveNodeGroupPreset(AsObject(node), typed ? typed->GetType() : ID_TOLUM_NODE_GROUP)) return TRUE;
  return C4D_TolumNode::Message(node, MSG_DESCRIPTION_COMMAND, data);
}

Bool C4D_Group_Object::Message(GeListNode* node, LONG type, void* data) {
  BaseObject* group = AsObject(node);
  const BaseContainer* bc = NodeContainer(node);
  if (!group || !bc) return C4D_TolumNode::Message(node, type, data);
  const Bool ports = bc->GetBool(TLGROUP_PORTS);
  switch (type) {
    case MSG_DESCRIPTION_COMMAND: {
      if (!store.valuesPulled || !data) break;
      const auto* cmd = static_cast<const DescriptionCommand*>(data);
      // Every branch returns, so control does not run on into the next case. A published button
      // counts as handled even if no inner node accepts it.
      switch (cmd->id[0].id) {
        case TLGROUP_RESET:
          store.Clear();
          group->Message(MSG_CHANGE);
          return TRUE;
        case TLGROUP_SAVEPRESET: return SaveAsPreset(node, data);
        default: ForwardCommand(group, *cmd); return TRUE;
      }
    }
    case MSG_DESCRIPTION_CHECKUPDATE:
      if (store.valuesPulled && data) {
        const auto* update = static_cast<const DescriptionCheckUpdate*>(data);
        // Until values have been pushed once, a null id makes the store push all of them;
        // afterwards only the edited entry is pushed.
        store.Synchronise(group, nullptr, PUBLISH_PUSH, store.valuesPushed ? update->descid : nullptr, ports);
      }
      break;
    case MSG_DESCRIPTION_VALIDATE:
      // Only saved presets are 1006 TRUE; groups stored before it existed count as presets.
      if (bc->GetBool(TLGROUP_PRESET, TRUE)) MarkInnerNodes(group);
      break;
    case MSG_EDIT:
      if (BasePlugin* p = FindPlugin(kNodeStylerCommand, PLUGINTYPE_COMMAND))
        if (auto* command = dynamic_cast<CommandData*>(p->GetData())) command->Execute(group->GetDocument());
      return TRUE;
    case MSG_DESCRIPTION_CHECKDRAGANDDROP: {
      if (!store.valuesPulled) break;
      BaseDocument* doc = group->GetDocument();
      // By index, as in `ForwardCommand`, because an inner node's answer may change the records.
      for (std::size_t i = 0; i < store.records.size(); ++i)
        if (BaseList2D* inner = store.records[i].link.GetLink(doc)) inner->Message(type, data);
      return TRUE;
    }
    case MSG_GETCUSTOMICON:
      if (data)
        if (BaseList2D* inner = IconNode(node)) {
          FillNodeIcon(inner, *static_cast<GetCustomIconData*>(data));
          return TRUE;
        }
      break;
    default: break;
  }
  return C4D_TolumNode::Message(node, type, data);
}

void MarkInnerNodes(BaseObject* group) {
  if (!group) return;
  // Covers objects at every depth, whether published or not; the group itself is left alone.
  for (BaseObject* op = group->GetDown(); op; op = NextInTree(op, group)) {
    for (LONG bit : kFoldBits) op->SetNBit(bit, TRUE);
    op->DelBit(kPresetClearedBit);
  }
}
