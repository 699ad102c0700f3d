/*
 * Builds a popup of linkable objects and creatable kinds, then turns the chosen id into a link.
 * ShowLinkMenu does the work: it numbers the objects, shows the menu, resolves the id by its
 * range, creates an object if asked, and stores the result in the node's container within one undo
 * group. The other menu functions only prepare its arguments, and RunLinkButton picks them from a
 * table of button rows. The creation helpers add undo steps but open no group, so their caller
 * must have one open.
 */
#include "nodebase/link_menu.h"

#include "core/engine_base.h"
#include "host/base_document.h"
#include "host/in_exclude_data.h"
#include "host/messages.h"
#include "host/popup_menu.h"
#include "nodebase/property_names.h"
#include "nodebase/tolum_node.h"

using QUARN_GLOBAL::QUARN_TOLUM::iBase;

namespace {

// Lowest and highest menu ids that stand for node kinds to create.
constexpr LONG kFirstHostKind = 1000;
// Offered objects are numbered from 900000, between the two limits, so host kinds run from 1000 to
// 899999.
constexpr LONG kFirstPluginKind = 1000000;

InExcludeData* ListOf(const BaseContainer* container, LONG id) {
  return static_cast<InExcludeData*>(container->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
}

// A list that is not there yet counts as holding nothing, so the object is still offered.
Bool IsLinked(const BaseContainer* container, LONG id, Bool inExclude, BaseDocument* doc, const BaseList2D* op) {
  if (!inExclude) return container->GetLink(id, doc, Obase) == op;
  const InExcludeData* list = ListOf(container, id);
  return list && list->GetObjectIndex(doc, op) >= 0;
}

// Stores `op` as the link, or adds it to the list (written back, so the node sees the change).
void Link(BaseContainer* container, LONG id, Bool inExclude, LONG entryFlags, BaseList2D* op) {
  if (!inExclude) {
    container->SetLink(id, op);
    return;
  }
  // Edits a copy, which starts empty when the container holds no list, so the first choice creates
  // the list.
  InExcludeData list;
  if (const InExcludeData* held = ListOf(container, id)) list = *held;
  list.InsertObject(op, entryFlags);
  container->SetData(id, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, list));
}

// An object "Cube" of type 5159 gives "Cube&i5159&"; the part from "&i" on is the host's markup
// for the icon of that id.
String EntryText(const BaseList2D* op) {
  return op->GetName() + String("&i") + LongToString(op->GetType()) + String("&");
}

}  // namespace

// Calls neither AddUndo nor EventAdd, so both are left to the caller. In list mode the check for a
// held list comes first, because Link would otherwise create one.
void SetObjectLinkParameter(BaseList2D* node, BaseList2D* object, LONG paramId, Bool listMode, LONG entryFlags) {
  if (!node) return;
  if (!listMode) {
    node->SetParameter(DescID(paramId), GeData(object));
    return;
  }
  BaseContainer* container = node->GetDataInstance();
  if (ListOf(container, paramId)) Link(container, paramId, TRUE, entryFlags, object);
}

BaseObject* CreateHostObject(BaseDocument* doc, BaseList2D* node, LONG pluginId, Bool insertAfter, ULONG value,
                             const String& name) {
  if (!doc) return nullptr;
  BaseObject* op = BaseObject::Alloc(pluginId);
  if (!op) return nullptr;
  if (value != CREATEHOSTOBJECT_NO_VALUE) {
    op->GetDataInstance()->SetLong(CREATEHOSTOBJECT_VALUE_ID, LONG(value));
    op->SetName(name);
  }
  auto* relative = dynamic_cast<BaseObject*>(node);
  // An object of another document cannot serve as parent or predecessor here. Dropping it leaves
  // both insert arguments null, which puts the new object at the top level.
  if (relative && relative->GetDocument() != doc) relative = nullptr;
  if (relative && insertAfter)
    doc->InsertObject(op, nullptr, relative);
  else
    doc->InsertObject(op, relative, nullptr);
  // The host expects the step for a new object after its insertion, unlike a change step, which
  // must come before the change.
  doc->AddUndo(UNDOTYPE_NEW, op);
  return op;
}

BaseObject* CreateHostObjectAtTop(BaseDocument* doc, LONG pluginId, LONG property, const String& name) {
  if (!doc) return nullptr;
  BaseObject* op = BaseObject::Alloc(pluginId);
  if (!op) return nullptr;
  if (property != -1) {
    op->GetDataInstance()->SetLong(CREATEHOSTOBJECT_VALUE_ID, property);
    op->SetName(name);
  }
  doc->InsertObject(op, nullptr, nullptr, TRUE);
  doc->AddUndo(UNDOTYPE_NEW, op);
  return op;
}

Bool ShowLinkMenu(Bool fromNodeGroup, const std::vector<iBase*>& candidates,
                  const std::vector<BaseList2D*>& hostObjects, BaseList2D* node, BaseContainer* container, LONG paramId,
                  const std::vector<LinkMenuEntry>& createEntries, Bool inExclude, LONG mode, LONG entryFlags,
                  Bool atTopLevel, Bool separateLists) {
  BaseDocument* doc = GetActiveDocument();
  if (!doc || !container) return FALSE;

  // Every offered object keeps the id of its place in the lists, shown or not.
  const LONG candidateCount = LONG(candidates.size());
  const LONG offered = candidateCount + LONG(hostObjects.size());
  // Maps a menu index back to its object. With 2 candidates and 3 host objects, index 1 is the
  // second candidate and index 3 is hostObjects[1].
  auto objectAt = [&](LONG index) -> BaseList2D* {
    if (index < candidateCount) {
      iBase* c = candidates[std::size_t(index)];
      return c ? c->GetHostObject() : nullptr;
    }
    return hostObjects[std::size_t(index - candidateCount)];
  };

  BaseContainer menu;
  LONG shown = 0;
  auto list = [&](LONG from, LONG to) {
    for (LONG i = from; i < to; ++i) {
      BaseList2D* op = objectAt(i);
      if (!op || op == node || IsLinked(container, paramId, inExclude, doc, op)) continue;
      menu.SetString(LINKMENU_FIRST_ID + i, EntryText(op));
      ++shown;
    }
  };
  if (separateLists) {
    list(0, candidateCount);
    // InsertData appends without looking for an equal id, so several separators can share id 0.
    menu.InsertData(0, GeData(String()));
    list(candidateCount, offered);
    menu.InsertData(0, GeData(String()));
  } else {
    list(0, offered);
    if (offered > 0) menu.InsertData(0, GeData(String()));
  }
  // `shown` leaves out hidden objects, so the second mode also offers creation when every
  // candidate is already linked.
  if (mode == LINKMENU_CREATE_ALWAYS || (mode == LINKMENU_CREATE_IF_NONE_SHOWN && shown == 0)) {
    BaseContainer create;
    create.SetString(POPUPMENU_TITLE, String("Create.."));
    for (const LinkMenuEntry& e : createEntries)
      create.InsertData(e.id, GeData(e.id == 0 ? String() : String(POPUPMENU_PLUGIN_ENTRY)));
    // The sub-menu takes the first id past the objects: with 5 offered it is 900005, which matches
    // none of the ranges tested below.
    menu.SetContainer(LINKMENU_FIRST_ID + offered, create);
  }

  LONG chosen = ShowPopupMenu(menu, LINKMENU_POPUP_FLAGS);
  InputState key;
  const Bool insertAfter = GetInputState(INPUT_DEVICE_KEYBOARD, LINKMENU_INSERT_AFTER_KEY, key) && key.value != 0;

  BaseList2D* target = nullptr;
  Bool created = FALSE;
  // The object range is tested first, and the index is resolved by the same function that filled
  // the menu, so hidden entries cannot shift the choice.
  if (chosen >= LINKMENU_FIRST_ID && chosen < LINKMENU_FIRST_ID + offered) {
    target = objectAt(chosen - LINKMENU_FIRST_ID);
  } else if (chosen >= kFirstHostKind && chosen < LINKMENU_FIRST_ID) {
    created = TRUE;
  } else if (chosen >= kFirstPluginKind) {
    created = TRUE;
  } else {
    return FALSE;  // cancelled, or the sub-menu's own entry
  }

  // The group must be open before anything is created, since the creation helpers record their
  // steps in it. If it cannot be opened, nothing has been changed yet.
  if (!doc->StartUndo()) return FALSE;
  if (created) {
    BaseObject* op = nullptr;
    if (chosen >= kFirstPluginKind) {
      // Property commands stand for a property node of their property.
      String name;
      const LONG property = GetChannelName(chosen, name);
      // A property of -1 leaves parameter 2001 and the name alone on both paths: the first tests
      // for -1, and as a 32-bit ULONG it is 4294967295, which equals CREATEHOSTOBJECT_NO_VALUE.
      op = atTopLevel ? CreateHostObjectAtTop(doc, chosen, property, name)
                      : CreateHostObject(doc, node, chosen, insertAfter, ULONG(property), name);
      if (op) op->Message(MSG_MENUPREPARE, doc);
    } else {
      op = atTopLevel ? CreateHostObjectAtTop(doc, chosen, -1, String())
                      : CreateHostObject(doc, node, chosen, insertAfter, CREATEHOSTOBJECT_NO_VALUE, String());
    }
    if (op && fromNodeGroup) op->MakeTag(Tmarker);
    target = op;
  }
  // The target is null when creation failed; the link then stays as it was, but the undo group is
  // still closed below.
  if (target) {
    // Recorded before Link so that the step holds the old container. The node may be null, as only
    // the container is required.
    if (node) doc->AddUndo(UNDOTYPE_CHANGE_SMALL, node);
    Link(container, paramId, inExclude, entryFlags, target);
  }
  doc->EndUndo();
  if (target) EventAdd();
  return TRUE;
}

Bool BuildLinkPopupEx(Bool fromNodeGroup, const std::vector<BaseList2D*>& candidates,
                      const std::vector<BaseList2D*>& extraEntries, BaseList2D* node, BaseContainer* container,
                      LONG linkId, const std::vector<LinkMenuEntry>& createEntries, Bool listMode, LONG createMode,
                      LONG entryFlags) {
  // Joins both lists into the host object list and passes no engine candidates, so numbering runs
  // on: with 2 candidates, the first extra entry is 900002.
  std::vector<BaseList2D*> offered(candidates);
  offered.insert(offered.end(), extraEntries.begin(), extraEntries.end());
  return ShowLinkMenu(fromNodeGroup, {}, offered, node, container, linkId, createEntries, listMode, createMode,
                      entryFlags);
}

Bool ShowNodeLinkMenu(Bool fromNodeGroup, const std::vector<iBase*>& candidates, BaseList2D* node, LONG paramId,
                      const std::vector<LinkMenuEntry>& createEntries, Bool inExclude, LONG mode, LONG entryFlags) {
  if (!node) return FALSE;
  // GetDataInstance gives the node's own container, not a copy, so the link is written straight
  // into the node.
  return ShowLinkMenu(fromNodeGroup, candidates, {}, node, node->GetDataInstance(), paramId, createEntries, inExclude,
                      mode, entryFlags);
}

LONG PressedButton(const DescriptionCommand* cmd) { return cmd ? cmd->id[0].id : 0; }

Bool FromNodeGroup(const DescriptionCommand* cmd) { return cmd && cmd->msg.GetId() == ID_TOLUM_NODE_GROUP; }

Bool RunLinkButton(QUARN_GLOBAL::QUARN_TOLUM::TolumScene* scene, BaseList2D* node, const DescriptionCommand* cmd,
                   const std::vector<LinkButtonRow>& rows) {
  if (!scene || !node || !cmd) return FALSE;
  const LONG button = PressedButton(cmd);
  for (const LinkButtonRow& row : rows) {
    if (row.button != button) continue;
    std::vector<iBase*> candidates;
    // Collectors append to one list without a check for duplicates, so an object found by two of
    // them is listed twice.
    for (SceneCollector collect : row.collectors) collect(scene, nullptr, candidates);
    ShowNodeLinkMenu(FromNodeGroup(cmd), candidates, node, row.link, row.createEntries, row.inExclude, row.mode,
                     row.entryFlags);
    // TRUE means that a row matched; the menu's own result is dropped, so a cancelled menu gives
    // TRUE as well.
    return TRUE;
  }
  return FALSE;
}

// Built on the first call and kept for the program's life, so the reference stays valid. The ids
// all lie above 1000000, so ShowLinkMenu treats them as plug-in kinds.
const std::vector<LinkMenuEntry>& ParticleForceCreateEntries() {
  static const std::vector<LinkMenuEntry> kEntries = {
      {1300055, "PF::Acceleration"}, {1300060, "PF::Coffee"},        {1300015, "Buoyancy"},
      {1300142, "DF::Curl"},         {1300161, "DF::Follow Spline"}, {1300089, "DF::TrigoWave"},
      {1300115, "DF::Vortex"}};
  return kEntries;
}
