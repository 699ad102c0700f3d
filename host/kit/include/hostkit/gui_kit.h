// Playing the user of a dialog's gadgets, the GUI clock and the main thread's event pump.
//
//   dlg.Open(DLG_TYPE_ASYNC, 1026809);
//   hostkit::Click(dlg, 2002);              // Command(2002), when the button is enabled
//   hostkit::SetCheck(dlg, 2005, false);    // the value, then Command(2005)
//   hostkit::AdvanceTimers(100);            // dialog and user-area timers due in 100 ms fire
//   hostkit::PumpEvents();                  // events other threads posted reach the plug-ins
#pragma once

#include <cstddef>
#include <string>

#include "host/ge_dialog.h"
#include "host/ge_user_area.h"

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

// Moves the GUI clock on; answers how many timers fired.
LONG AdvanceTimers(LONG ms);
// Delivers the core events other threads posted; answers how many.
std::size_t PumpEvents();

}  // namespace hostkit
