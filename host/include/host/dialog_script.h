// Dialog scripts: what a user would do in the host's windows, queued before it is needed. A modal
// dialog runs the steps meant for it while it is open and closes when they run out (the user closing
// the window); open windows run theirs when the host pumps (tolum after loading and after every
// frame, tests through hostkit).
//
//   hostimpl::QueueDialogSteps({{Kind::Check, "Quarn Installer", 1000, false},
//                               {Kind::Press, "Quarn Installer", 1002}});
//
// A step names its dialog by title; steps run strictly in queue order, so a step for a dialog that
// is not open waits, and so do the steps behind it. A step the dialog refuses (no such gadget, or a
// disabled one) is dropped with a log line, as a click on a greyed button does nothing.
#pragma once

#include <string>
#include <vector>

#include "host/types.h"

class GeDialog;

namespace hostimpl {

struct DialogStep {
  enum class Kind {
    Press,  // a button: Command(id)
    Check,  // a check box: set to value, then Command(id)
    Tick,   // the GUI clock moves on by ms, firing due timers; with untilEnabled, repeats (waiting ms of
            // real time between) until that gadget is enabled or waitMs of real time have passed
    Close,  // the window's close box
    Select,  // a click on the row named `text` of tree view `id` (its functions' Select)
    Drop,    // parameter `parameter` (a symbol) of `node` dragged over gadget `id` and dropped there;
             // `node` names an object of the active document, else a registered type by its name
    Link,    // the link `text` followed in the window's first HTML viewer
  };
  Kind kind = Kind::Press;
  std::string dialog;
  LONG id = 0;
  bool value = false;
  LONG ms = 0;
  LONG untilEnabled = 0;
  LONG waitMs = 0;
  std::string text;       // Select: the row's name; Link: the address
  std::string node;       // Drop
  std::string parameter;  // Drop
};

void QueueDialogSteps(const std::vector<DialogStep>& steps);
void ClearDialogSteps();
std::size_t PendingDialogSteps();
// One line per step run or dropped, e.g. "Quarn Installer: press 1002", and per page an HTML
// viewer shows, e.g. "Quarn Help: viewer 2003 shows help/EN/index.html".
std::vector<std::string> DialogStepLog();
// Adds a line to that log.
void NoteDialogEvent(const std::string& line);

// Runs the steps at the head of the queue that are meant for this open dialog; answers how many.
LONG RunDialogSteps(GeDialog& dialog);
// Runs the steps at the head of the queue while their dialog is open; answers how many.
LONG RunDialogStepsOnOpenWindows();

}  // namespace hostimpl
