/*
 * Shows the elements of the active node group as a tree in a dialog and lets the user hide,
 * disable, rename, regroup and link them. The dialog pulls the element list from the group's store
 * in CollectData, and the tree callbacks then work on one row at a time. Each callback looks up
 * the active group afresh from the document passed as user data, so no group pointer is kept
 * between calls. Edits go into the group's per-element settings, keyed by element id. Only driver
 * mode is remembered from one menu call to the next, because linking takes two separate menu
 * choices.
 */
#include "nodes/node_styler.h"

#include "host/console.h"
#include "host/dialogs.h"
#include "host/input.h"
#include "host/messages.h"
#include "host/threads.h"
#include "nodebase/tolum_node.h"
#include "nodes/node_group.h"
#include "nodes/pipeline_viewer.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using Element = TreeView_Element<int>;

const Vector kParameterText(0.44, 0.67, 0.9);
const Vector kHiddenGroupText(0.5, 0.5, 0.5);
const Vector kHiddenParameterText(0.3, 0.3, 0.3);
const Vector kDriverBackground(0.3, 0.3, 0.0);
const Vector kDrivenBackground(0.0, 0.2, 0.0);
const Vector kParameterBackground(0.2, 0.2, 0.2);
const Vector kFlagFill(0.9, 0.2, 0.0);
// These are bit positions, not masks. MouseDown shifts them, so hidden is 1 << 1 = 2, disabled is
// 4 and untitled is 8, while TestFlag is given the position itself.
constexpr LONG kFlagHidden = 1, kFlagDisabled = 2, kFlagUntitled = 3;
constexpr LONG kUnmovableGroup = 7000;
constexpr LONG kLinkTypeDriver = 133;  // DA_LINK drives in/exclude lists too
constexpr LONG kInExcludeType = 1009290;

// The cast is unchecked and E does not test for null, so callers must check obj first. Record does
// accept null and passes it on, which is why callers test its result before they use E(obj).
Element* E(void* obj) { return static_cast<Element*>(obj); }
DescriptionElement* Record(void* obj) { return obj ? static_cast<DescriptionElement*>(E(obj)->data) : nullptr; }

// The active node group of the document handed as user data.
C4D_Group_Object* ActiveGroup(void* userdata, BaseObject** object = nullptr) {
  // Gives null when there is no document, no active object, or an active object of another type.
  // object is filled before the node data is cast, so callers must rely on the returned group and
  // not on object alone.
  auto* doc = static_cast<BaseDocument*>(userdata);
  BaseObject* op = doc ? doc->GetActiveObject() : nullptr;
  if (!op || op->GetType() != ID_TOLUM_NODE_GROUP) return nullptr;
  if (object) *object = op;
  return dynamic_cast<C4D_Group_Object*>(op->GetNodeData());
}

// The second flag column depends on the row: it means untitled on a group and disabled on a
// parameter. Zero means the column has no flag, and callers test for it, so no flag may use bit
// position 0.
LONG FlagBit(LONG col, const Element* e) {
  if (col == kColumnHide) return kFlagHidden;
  if (col == kColumnDabl) return e->kind == kRowGroup ? kFlagUntitled : kFlagDisabled;
  return 0;
}

// The status bar and the console get both lines of a refused group drop.
void ReportRefusedDrop(const DescriptionElement& t, const DescriptionElement& d) {
  const String mouse = "Mouse Group ID: " + LongToString(t.parent) + " / Mouse Element ID: " + LongToString(t.id);
  const String drag = "Drag Group ID: " + LongToString(d.parent) + " / Drag Element ID: " + LongToString(d.id);
  for (const String& line : {mouse, drag}) {
    GePrint(line);
    StatusSetText(line);
  }
}

// Callers that alter the group structure mark the description dirty before calling this, so the
// object is already flagged when it gets the message.
void Changed(BaseObject* group, LONG message) {
  group->Message(message);
  EventAdd();
}

}  // namespace

// The width of 16 for the flag columns must match GetHeaderColumnWidth, or headers and cells no
// longer line up.
LONG C4D_TreeView_NodeGroup::GetColumnWidth(void* root, void* userdata, void* obj, LONG col, TreeViewCanvas* area) {
  if (!ActiveGroup(userdata)) return 0;
  if (col == kColumnHide || col == kColumnDabl) return 16;
  return C4D_TreeView_ViewOnly::GetColumnWidth(root, userdata, obj, col, area);
}

LONG C4D_TreeView_NodeGroup::GetHeaderColumnWidth(void*, void* userdata, LONG col, TreeViewCanvas* area) {
  if (!area || !ActiveGroup(userdata)) return 0;
  return col == kColumnHide || col == kColumnDabl ? 16 : -1;
}

// A visible group row is left untouched and keeps the colour already in normal. Parameter rows are
// always set, with a darker grey when hidden.
void C4D_TreeView_NodeGroup::GetColors(void*, void* userdata, void* obj, GeData* normal, GeData*) {
  C4D_Group_Object* group = ActiveGroup(userdata);
  DescriptionElement* r = Record(obj);
  if (!group || !r || !normal) return;
  const bool hidden = group->TestFlag(r->id, kFlagHidden);
  if (E(obj)->kind == kRowGroup) {
    if (hidden) *normal = GeData(kHiddenGroupText);
  } else {
    *normal = GeData(hidden ? kHiddenParameterText : kParameterText);
  }
}

void C4D_TreeView_NodeGroup::GetBackgroundColor(void*, void* userdata, void* obj, LONG, GeData* col) {
  C4D_Group_Object* group = ActiveGroup(userdata);
  DescriptionElement* r = Record(obj);
  if (!group || !r || !col || E(obj)->kind == kRowGroup) return;
  // Driver is tested first, so an element carrying both marks shows the driver colour.
  if (group->HasLink(r->id, ELEMENT_LINK_DRIVER)) *col = GeData(kDriverBackground);
  else if (group->HasLink(r->id, ELEMENT_LINK_DRIVEN)) *col = GeData(kDrivenBackground);
  else *col = GeData(kParameterBackground);
}

void C4D_TreeView_NodeGroup::DrawCell(void* root, void* userdata, void* obj, LONG col, DrawInfo* info, const GeData&) {
  BaseObject* op = nullptr;
  C4D_Group_Object* group = ActiveGroup(userdata, &op);
  DescriptionElement* r = Record(obj);
  if (!root || !group || !r || !info || !info->frame) return;
  TreeViewCanvas& c = *info->frame;
  if (col == kColumnIcon) {
    DrawNodeIcon(c, *info, op);  // every row shows the group's own icon
  } else if (const LONG bit = FlagBit(col, E(obj))) {
    // Both ends are inclusive, hence the -1. With a width of 16 and xpos 0, x runs from 0 to 15
    // and the fill below spans 6 to 9, a small block in the middle.
    const LONG x1 = info->xpos, y1 = info->ypos, x2 = info->xpos + info->width - 1, y2 = info->ypos + info->height - 1;
    c.DrawSetPen(Vector(0.0));
    c.DrawLine(x1, y1, x1, y2);
    c.DrawLine(x2, y1, x2, y2);
    if (group->TestFlag(r->id, bit)) {
      c.DrawSetPen(kFlagFill);
      c.DrawRectangle(x1 + 6, y1 + 6, x2 - 6, y2 - 6);
    }
  }
  // Runs for every column, so the flag colour does not stay set as the pen after the cell is
  // drawn.
  c.DrawSetPen(COLOR_BG);
}

Bool C4D_TreeView_NodeGroup::DrawHeaderCell(void*, void* userdata, LONG col, DrawInfo* info) {
  if (!ActiveGroup(userdata)) return FALSE;
  if (col == kColumnTree) return DrawHeader(info, "Element", false, FONT_BOLD, 4);
  if (col == kColumnHide) return DrawHeader(info, "H", true, FONT_BOLD);
  if (col == kColumnDabl) return DrawHeader(info, "D", true, FONT_BOLD);
  return DrawHeader(info, String(), true, FONT_BOLD);
}

LONG C4D_TreeView_NodeGroup::GetDragType(void*, void* userdata, void* obj) {
  // The row kind doubles as the drag type, and AcceptDragObject compares it with kRowGroup.
  return obj && ActiveGroup(userdata) ? E(obj)->kind : 0;
}

LONG C4D_TreeView_NodeGroup::DragStart(void*, void* userdata, void* obj) {
  DescriptionElement* r = Record(obj);
  // Only group rows can be dragged. Groups with parent -1 and the one fixed group stay where they
  // are.
  if (!ActiveGroup(userdata) || !r || E(obj)->kind != kRowGroup || r->parent == -1 || r->id == kUnmovableGroup) return 0;
  StatusSetText("Group ID: " + LongToString(r->parent) + " / Element ID: " + LongToString(r->id));
  return 1;
}

LONG C4D_TreeView_NodeGroup::AcceptDragObject(void*, void* userdata, void* obj, LONG dragtype, void* dragobject, Bool&) {
  DescriptionElement* t = Record(obj);
  DescriptionElement* d = Record(dragobject);
  if (!ActiveGroup(userdata) || dragtype != kRowGroup || !t || !d || E(obj)->kind != kRowGroup) return INSERT_NONE;
  // The target must not already be the parent, and its id must not be above the dragged one.
  // Dragging group 20 with parent 5 is accepted on 10, but refused on 5 and on 25.
  if (t->id != d->parent && t->id <= d->id) return INSERT_UNDER;
  ReportRefusedDrop(*t, *d);
  return INSERT_NONE;
}

void C4D_TreeView_NodeGroup::InsertObject(void*, void* userdata, void* obj, LONG, void* dragobject, LONG mode, Bool) {
  BaseObject* op = nullptr;
  C4D_Group_Object* group = ActiveGroup(userdata, &op);
  DescriptionElement* t = Record(obj);
  DescriptionElement* d = Record(dragobject);
  if (!group || mode != INSERT_UNDER || !t || !d || E(obj)->kind != kRowGroup) return;
  // Only the parent override is stored; the tree rows themselves are not moved here. The dirty
  // description and the messages that follow make the change visible.
  group->GetElement(d->id).parentGroup = t->id;
  op->SetDirty(DIRTYFLAGS_DESCRIPTION);
  Changed(op, MSG_UPDATE);
}

Bool C4D_TreeView_NodeGroup::MouseDown(void* root, void* userdata, void* obj, LONG col, const BaseContainer&, Bool) {
  if (!root) return TRUE;
  BaseObject* op = nullptr;
  C4D_Group_Object* group = ActiveGroup(userdata, &op);
  DescriptionElement* r = Record(obj);
  // A click outside the flag columns gives bit 0 and returns FALSE below, which leaves it
  // unhandled here.
  const LONG bit = obj ? FlagBit(col, E(obj)) : 0;
  if (!group || !r || !bit) return FALSE;
  const LONG value = LONG(1) << bit;
  if (group->TestFlag(r->id, bit)) {
    // Clearing the last flag may leave an entry that holds nothing, and such an entry is dropped
    // so the settings list only elements that differ from their defaults.
    group->GetElement(r->id).flags &= ~value;
    // An element that drives, is driven or was moved keeps that without any flag.
    if (!group->IsCustomised(r->id) && !group->HasLink(r->id, 0) && !group->IsMoved(r->id))
      group->RemoveElement(r->id);
  } else {
    group->GetElement(r->id).flags |= value;
  }
  StopAllThreads();
  Changed(op, MSG_CHANGE);
  return TRUE;
}

Bool C4D_TreeView_NodeGroup::DoubleClick(void*, void* userdata, void* obj, LONG, const BaseContainer&) {
  BaseObject* op = nullptr;
  C4D_Group_Object* group = ActiveGroup(userdata, &op);
  DescriptionElement* r = Record(obj);
  if (!group || !r) return FALSE;
  InputState key;
  // With Control held, the double click moves the element to the tab level and never opens the
  // rename dialog.
  if (GetInputState(INPUT_DEVICE_KEYBOARD, INPUT_KEY_CONTROL, key) && key.value) {
    group->GetElement(r->id).parentGroup = ELEMENT_PARENT_TAB;
    op->SetDirty(DIRTYFLAGS_DESCRIPTION);
    Changed(op, MSG_UPDATE);
    return TRUE;
  }
  String name = E(obj)->name;
  if (RenameDialog(&name)) {
    ElementSettings& s = group->GetElement(r->id);
    // Both the long and the short name are overridden, so the new text appears whichever of them
    // is displayed.
    s.overrides.SetString(DESC_NAME, name);
    s.overrides.SetString(DESC_SHORT_NAME, name);
    Changed(op, MSG_CHANGE);
  }
  return TRUE;
}

void C4D_TreeView_NodeGroup::CreateContextMenu(void*, void* userdata, void* obj, LONG, BaseContainer* menu) {
  C4D_Group_Object* group = ActiveGroup(userdata);
  DescriptionElement* r = Record(obj);
  if (!group || !r || !menu || E(obj)->kind == kRowGroup) return;
  // These types hold no value, so they can neither drive nor be driven.
  if (r->dtype == DTYPE_BUTTON || r->dtype == DTYPE_SEPARATOR || r->dtype == DTYPE_STATICTEXT) return;
  *menu = BaseContainer();  // the host's own entries make no sense here
  const bool driver = group->HasLink(r->id, ELEMENT_LINK_DRIVER);
  const bool driven = group->HasLink(r->id, ELEMENT_LINK_DRIVEN);
  if (driverMode) {
    // A driven element needs the driver's type. The one exception is an in/exclude list, which a
    // link driver may also drive.
    const bool sameType = r->dtype == driverType || (r->dtype == kInExcludeType && driverType == kLinkTypeDriver);
    // The driver itself and other drivers get no linking entry, which leaves them with just the
    // entry that ends the mode.
    if (r->id != driverId && !driver && sameType) {
      if (driven) menu->SetString(kMenuRemoveDriven, "Remove Driven State");
      else menu->SetString(kMenuSetDriven, "Set Driven");
    }
    menu->SetString(kMenuEndDriverMode, "End Driver Mode");
  } else if (driven) {
    menu->SetString(kMenuRemoveDriven, "Remove Driven State");
  } else if (driver) {
    menu->SetString(kMenuRestartDriving, "Restart Driving");
    menu->SetString(kMenuRemoveDriver, "Remove Driver and associated driven");
  } else {
    menu->SetString(kMenuSetDriver, "Set Driver");
  }
}

Bool C4D_TreeView_NodeGroup::ContextMenuCall(LONG entry, void*, void* userdata, void* obj, LONG) {
  C4D_Group_Object* group = ActiveGroup(userdata);
  DescriptionElement* r = Record(obj);
  if (!group || !r) return FALSE;
  switch (entry) {
    case kMenuSetDriver:
      group->GetElement(r->id).links.SetLong(ELEMENT_LINK_DRIVER, 1);
      driverMode = true;
      driverId = r->id;
      driverType = r->dtype;
      break;
    case kMenuSetDriven:
      // The link is stored on both sides. With driver 5000 and driven 5001, element 5001 keeps
      // 5000 under ELEMENT_LINK_DRIVEN, and element 5000 keeps 1 under key 5001. Both must be
      // changed together, as the removal cases rely on them.
      group->GetElement(r->id).links.SetLong(ELEMENT_LINK_DRIVEN, driverId);
      group->GetElement(driverId).links.SetLong(r->id, 1);
      break;
    case kMenuRemoveDriver: {
      BaseContainer& links = group->GetElement(r->id).links;
      // The driven ids are copied out first, because the container also holds the driver mark,
      // which lies outside the range of driven ids. The links reference is not used once other
      // elements are fetched; the driver's entry is looked up again.
      std::vector<LONG> driven;
      for (LONG i = 0; i < links.GetCount(); ++i)
        if (links.GetIndexId(i) >= ELEMENT_LINK_FIRST_DRIVEN) driven.push_back(links.GetIndexId(i));
      for (LONG id : driven) group->GetElement(id).links = BaseContainer();
      group->GetElement(r->id).links = BaseContainer();
      break;
    }
    case kMenuRemoveDriven: {
      ElementSettings& s = group->GetElement(r->id);
      // The driver id must be read before the links are cleared. If none is stored, -1 is looked
      // up instead. The driver loses only this one key and keeps its driver mark, so it stays a
      // driver even with nothing left to drive.
      const LONG driver = s.links.GetLong(ELEMENT_LINK_DRIVEN, -1);
      s.links = BaseContainer();
      if (group->store.FindElement(driver)) group->GetElement(driver).links.RemoveData(r->id);
      break;
    }
    // Enters driver mode again for an existing driver, so more elements can be added without
    // touching its present links.
    case kMenuRestartDriving:
      driverMode = true;
      driverId = r->id;
      driverType = r->dtype;
      break;
    case kMenuEndDriverMode:
      driverMode = false;
      driverId = -1;
      break;
    default: break;
  }
  return TRUE;
}

// ---- dialog ----

Bool C4D_NodeGroupViewer_UI::CreateLayout() {
  LayoutTreeViewer(*this, "Node Styler", false);
  AddTreeView(2000);
  FinishTreeViewerLayout(*this);
  return TreeViewDialog::CreateLayout();
}

Bool C4D_NodeGroupViewer_UI::CoreMessage(LONG id, const BaseContainer& msg) {
  // Without a document there is nothing to rebuild, and the message counts as handled.
  if (id == EVMSG_DOCUMENTRECALCULATED || id == ID_NODE_STYLER || id == 604)
    return GetActiveDocument() ? UpdateTree() : TRUE;
  return GeDialog::CoreMessage(id, msg);
}

LONG C4D_NodeGroupViewer_UI::Message(const BaseContainer& msg, BaseContainer& result) {
  const LONG id = msg.GetId();
  // Activation, drawing and the start of an interaction are routed through CoreMessage under the
  // dialog's own id, so they refresh the tree the same way as a document change.
  if (id == BFM_ACTIVATE_WINDOW || id == BFM_DRAW || id == BFM_INTERACTSTART) CoreMessage(ID_NODE_STYLER, msg);
  return GeDialog::Message(msg, result);
}

Bool C4D_NodeGroupViewer_UI::CreateFunctions() {
  // Created once and then kept, since this object also holds the driver mode state, which a new
  // one would lose.
  if (!functions) functions = std::make_unique<C4D_TreeView_NodeGroup>();
  return functions != nullptr;
}

Bool C4D_NodeGroupViewer_UI::AddTreeView(LONG id) {
  settings = BaseContainer();
  return TreeViewDialog::AddTreeView(id);
}

LONG C4D_NodeGroupViewer_UI::SetupColumns(BaseContainer& layout) {
  layout.SetLong(kColumnTree, LV_TREE);
  layout.SetLong(kColumnIcon, LV_USER);
  layout.SetLong(kColumnHide, LV_USER);
  layout.SetLong(kColumnDabl, LV_USER);
  // Must equal the number of columns set above.
  return 4;
}

Bool C4D_NodeGroupViewer_UI::CollectData(std::vector<DescriptionElement>& list, LONG& count) {
  BaseDocument* doc = GetActiveDocument();
  BaseObject* op = doc ? doc->GetActiveObject() : nullptr;
  if (!op || op->GetType() != ID_TOLUM_NODE_GROUP) return FALSE;
  auto* group = dynamic_cast<C4D_Group_Object*>(op->GetNodeData());
  if (!group) return TRUE;
  // Until the group has pulled its values the list is not ready, so the call fails and leaves list
  // and count as they were.
  if (!group->store.valuesPulled) return FALSE;
  count = group->store.elementCount;
  list = group->store.elementList;
  return TRUE;
}

// ---- command ----

Bool C4D_NodeGroupViewer_Opener::Execute(BaseDocument*) {
  // An asynchronous dialog stays open while the user works in the scene, which the tree needs in
  // order to follow the active object.
  return dialog.Open(DLG_TYPE_ASYNC, ID_NODE_STYLER, -1, -1, 400, 700);
}

// Uses the same id as Execute, so a saved layout finds this dialog again.
Bool C4D_NodeGroupViewer_Opener::RestoreLayout(void* secret) { return dialog.RestoreLayout(ID_NODE_STYLER, 0, secret); }

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
