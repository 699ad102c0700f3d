/*
 * Drives a tree view as a user would, by calling its function table directly to select, open,
 * click, drag, delete or use the context menu. A caller finds the view with FindTreeView, turns a
 * name into a row with RowNamed and passes that row to an action. An action that goes through ends
 * with Refresh, so that the view can pick up what the callback changed.
 */
#include "hostkit/tree_view_kit.h"

namespace hostkit {

namespace {

// A non-null result also proves that tv.functions is set, so callers use it without another check.
void* RowObject(const TreeViewCustomGui& tv, int row) {
  if (!tv.functions || row < 0 || row >= int(tv.rows.size())) return nullptr;
  return tv.rows[std::size_t(row)].obj;
}

GeBaseGui* FindTreeIn(GeDialog& dlg, const GeDialog::Widget& w) {
  if (w.kind == "custom" && w.pluginid == CUSTOMGUI_TREEVIEW) return dlg.FindCustomGui(w.id, w.pluginid);
  for (const auto& c : w.children)
    if (GeBaseGui* g = FindTreeIn(dlg, c)) return g;
  return nullptr;
}

}  // namespace

TreeViewCustomGui* FindTreeView(GeDialog& dlg) {
  return static_cast<TreeViewCustomGui*>(FindTreeIn(dlg, dlg.state().root));
}

// The match is exact, and the first of several equal names wins.
int RowNamed(const TreeViewCustomGui& tv, const std::string& name) {
  for (std::size_t i = 0; i < tv.rows.size(); ++i)
    if (tv.rows[i].name == name) return int(i);
  return -1;
}

bool SelectRow(TreeViewCustomGui& tv, int row) {
  void* obj = RowObject(tv, row);
  if (!obj) return false;
  tv.functions->Select(tv.root, tv.userdata, obj, 0);
  tv.Refresh();
  return true;
}

bool OpenRow(TreeViewCustomGui& tv, int row, bool open) {
  void* obj = RowObject(tv, row);
  if (!obj) return false;
  tv.functions->Open(tv.root, tv.userdata, obj, open);
  tv.Refresh();
  return true;
}

bool DoubleClickRow(TreeViewCustomGui& tv, int row, LONG col) {
  void* obj = RowObject(tv, row);
  if (!obj) return false;
  // False means either no such row or a callback that did not handle the click.
  const Bool handled = tv.functions->DoubleClick(tv.root, tv.userdata, obj, col, BaseContainer());
  tv.Refresh();
  return handled;
}

bool MouseDownCell(TreeViewCustomGui& tv, int row, LONG col, bool rightButton) {
  void* obj = RowObject(tv, row);
  if (!obj) return false;
  const Bool handled = tv.functions->MouseDown(tv.root, tv.userdata, obj, col, BaseContainer(), rightButton);
  tv.Refresh();
  return handled;
}

LONG DragRow(TreeViewCustomGui& tv, int from, int onto) {
  void* dragged = RowObject(tv, from);
  void* target = RowObject(tv, onto);
  if (!dragged || !target) return INSERT_NONE;
  if (!tv.functions->DragStart(tv.root, tv.userdata, dragged)) {
    tv.Refresh();
    return INSERT_NONE;
  }
  const LONG type = tv.functions->GetDragType(tv.root, tv.userdata, dragged);
  if (type < 0) return INSERT_NONE;
  Bool copy = FALSE;
  // `copy` goes on to InsertObject as this call leaves it. INSERT_NONE means the target refuses,
  // and nothing is inserted.
  const LONG mode = tv.functions->AcceptDragObject(tv.root, tv.userdata, target, type, dragged, copy);
  if (mode != INSERT_NONE) tv.functions->InsertObject(tv.root, tv.userdata, target, type, dragged, mode, copy);
  tv.Refresh();
  return mode;
}

bool PressDelete(TreeViewCustomGui& tv) {
  if (!tv.functions) return false;
  // The true returned below says that the callback ran, not that something was deleted.
  tv.functions->DeletePressed(tv.root, tv.userdata);
  tv.Refresh();
  return true;
}

BaseContainer ContextMenu(TreeViewCustomGui& tv, int row, LONG col, LONG pick) {
  BaseContainer menu;
  void* obj = RowObject(tv, row);
  if (!obj) return menu;
  tv.functions->CreateContextMenu(tv.root, tv.userdata, obj, col, &menu);
  // A `pick` of 0 only builds the menu; another value is passed on without checking that the menu
  // holds it.
  if (pick != 0) tv.functions->ContextMenuCall(pick, tv.root, tv.userdata, obj, col);
  tv.Refresh();
  return menu;
}

LONG SendDialogMessage(GeDialog& dlg, LONG id) {
  BaseContainer result;
  return dlg.Message(BaseContainer(id), result);
}

}  // namespace hostkit
