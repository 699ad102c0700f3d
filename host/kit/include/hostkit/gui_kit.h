// Playing the user of a dialog's gadgets, the GUI clock and the main thread's event pump.
//
//   dlg.Open(DLG_TYPE_ASYNC, 1026809);
//   hostkit::Click(dlg, 2002);              // Command(2002), when the button is enabled
//   hostkit::SetCheck(dlg, 2005, false);    // the value, then Command(2005)
//   hostkit::AdvanceTimers(100);            // dialog and user-area timers due in 100 ms fire
//   hostkit::PumpEvents();                  // events other threads posted reach the plug-ins
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "host/ge_dialog.h"
#include "host/ge_user_area.h"

class BaseList2D;

namespace hostkit {

// The dialog's gadget of that id (menu commands aside), or null.
const GeDialog::Widget* FindGadget(const GeDialog& dlg, LONG id);
// Whether the gadget exists and is enabled.
bool IsEnabled(const GeDialog& dlg, LONG id);
// The text the gadget shows; empty when there is none.
std::string GadgetText(const GeDialog& dlg, LONG id);
// A check box's value; false when there is none.
bool IsChecked(const GeDialog& dlg, LONG id);
// Presses a button or chooses a menu entry of the dialog: Command with the id. False (and no
// command) when the dialog is closed or the gadget missing, disabled or of another kind.
bool Click(GeDialog& dlg, LONG id);
// Sets a check box as a user does: its value, then Command. False as for Click.
bool SetCheck(GeDialog& dlg, LONG id, bool value);
// The dialog's first HTML viewer, or null.
HtmlViewerCustomGui* FindHtmlViewer(GeDialog& dlg);
// Follows a link in the dialog's first HTML viewer (loaded, then the link callback); false without
// a viewer or for an empty address.
bool FollowLink(GeDialog& dlg, const String& url);
// The hyperlink gadget of that id, or null.
HyperLinkCustomGui* FindHyperLink(GeDialog& dlg, LONG id);
// Types into a text field as a user does: its text, then Command. False as for Click.
bool TypeText(GeDialog& dlg, LONG id, const String& text);

// Drag and drop onto a dialog. Where the pointer is: over `gadget`, or beside it.
struct DragPoint {
  LONG gadget = 0;
  bool insideX = true, insideY = true;
};
// One BFM_DRAGRECEIVE (with BFM_DRAG_FINISHED when `finished`) while the host holds the drag
// object; answers Message.
LONG SendDrag(GeDialog& dlg, LONG type, void* object, const DragPoint& at, bool finished);
// A node's parameter (drag type DRAGTYPE_DESCID) dragged over a gadget, dropped on it; DragLeave
// tells the dialog the drag has left (BFM_DRAG_LOST, no object).
LONG DragParameterOver(GeDialog& dlg, BaseList2D* node, const DescID& param, LONG gadget);
LONG DropParameterOn(GeDialog& dlg, BaseList2D* node, const DescID& param, LONG gadget);
LONG DragLeave(GeDialog& dlg);
// A parameter's id by its symbol (DESCID 0 when the node's description has none).
DescID ParameterId(BaseList2D* node, const std::string& symbol);

// A click (channel BFM_INPUT_MOUSELEFT, ...RIGHT) or a key in a user area; answers InputEvent.
bool ClickUserArea(GeUserArea& area, LONG channel = BFM_INPUT_MOUSELEFT);
bool PressKey(GeUserArea& area, LONG key);
// What the user does while the next modal dialog is open (once, after InitValues).
void WhileNextModalOpen(std::function<void(GeDialog&)> act);

// Moves the GUI clock on; answers how many timers fired.
LONG AdvanceTimers(LONG ms);
// Delivers the core events other threads posted; answers how many.
std::size_t PumpEvents();

}  // namespace hostkit
