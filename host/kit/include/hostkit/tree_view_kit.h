// Replays what a user does in a dialog's tree view: rows are addressed by their position in the
// flattened view of the last Refresh; every replay refreshes the view afterwards.
//
//   TreeViewCustomGui* tv = hostkit::FindTreeView(dlg);
//   hostkit::DragRow(*tv, hostkit::RowNamed(*tv, "a"), hostkit::RowNamed(*tv, "b"));  // the mode taken
#pragma once

#include <string>

#include "host/ge_dialog.h"

namespace hostkit {

// The dialog's first tree view, or null.
TreeViewCustomGui* FindTreeView(GeDialog& dlg);
// Position of the first row shown with that name, or -1.
int RowNamed(const TreeViewCustomGui& tv, const std::string& name);
// False when the row does not exist.
bool SelectRow(TreeViewCustomGui& tv, int row);
bool OpenRow(TreeViewCustomGui& tv, int row, bool open);
bool DoubleClickRow(TreeViewCustomGui& tv, int row, LONG col);
bool MouseDownCell(TreeViewCustomGui& tv, int row, LONG col, bool rightButton = false);
// DragStart (0 refuses), GetDragType (a negative type cannot be dragged), AcceptDragObject, and InsertObject
// with the accepted mode; answers that mode (0 refused).
LONG DragRow(TreeViewCustomGui& tv, int from, int onto);
// The delete key in the tree view; false without functions.
bool PressDelete(TreeViewCustomGui& tv);
// Asks for the row's context menu and, when `pick` is not 0, chooses that entry. The menu asked.
BaseContainer ContextMenu(TreeViewCustomGui& tv, int row, LONG col, LONG pick);
// Hands the dialog a message with that id; its answer.
LONG SendDialogMessage(GeDialog& dlg, LONG id);

}  // namespace hostkit
