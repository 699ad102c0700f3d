/*
 * Drives open dialogs from a queue of scripted steps and logs what happened as lines of text.
 * Steps leave the queue strictly from the front, and only when the front step names the dialog's
 * current title, so a step for another window holds back those behind it. Each step is copied out
 * under the mutex and run with the mutex released, because running it writes to the log and calls
 * dialog handlers. A modal window drains its steps through RunDialogSteps, while
 * RunDialogStepsOnOpenWindows looks up the target window anew for each step.
 */
#include "host/dialog_script.h"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "host/base_container.h"
#include "host/base_document.h"
#include "host/base_object.h"
#include "host/description.h"
#include "host/ge_dialog.h"
#include "host/modeling.h"
#include "host/node_data.h"

namespace hostimpl {

namespace {

// Guards both queue and log. It is not recursive, so Note must not be called with it held.
std::mutex& Mutex() {
  static std::mutex m;
  return m;
}
std::deque<DialogStep>& Queue() {
  static std::deque<DialogStep> q;
  return q;
}
std::vector<std::string>& Log() {
  static std::vector<std::string> log;
  return log;
}

void Note(const std::string& line) {
  std::lock_guard lock(Mutex());
  Log().push_back(line);
}

// Copies out and removes the front step if its title matches; a null dialog takes whatever is
// first.
bool PopFor(const GeDialog* dialog, DialogStep& step) {
  std::lock_guard lock(Mutex());
  if (Queue().empty()) return false;
  const DialogStep& head = Queue().front();
  if (dialog != nullptr && head.dialog != dialog->state().title) return false;
  step = head;
  Queue().pop_front();
  return true;
}

GeDialog* OpenDialogTitled(const std::string& title) {
  for (GeDialog* d : OpenDialogs())
    if (d->state().title == title) return d;
  return nullptr;
}

bool Enabled(GeDialog& dialog, LONG id) {
  const GeDialog::Widget* w = dialog.state().Find(id);
  return w != nullptr && w->enabled;
}

// Searches depth first in layout order. The lambda receives itself as an argument because it
// cannot name itself to recurse.
HtmlViewerCustomGui* FirstViewer(GeDialog& dialog) {
  auto find = [&](auto&& self, const GeDialog::Widget& w) -> HtmlViewerCustomGui* {
    if (w.kind == "custom" && w.pluginid == CUSTOMGUI_HTMLVIEWER)
      return static_cast<HtmlViewerCustomGui*>(dialog.FindCustomGui(w.id, w.pluginid));
    for (const GeDialog::Widget& c : w.children)
      if (HtmlViewerCustomGui* v = self(self, c)) return v;
    return nullptr;
  };
  return find(find, dialog.state().root);
}

void RunSelect(GeDialog& dialog, const DialogStep& step, const std::string& who) {
  const std::string what = "select \"" + step.text + "\" in " + std::to_string(step.id);
  const GeDialog::Widget* w = dialog.state().Find(step.id);
  // The widget's kind and plugin id are checked before the static_cast, since FindCustomGui
  // matches on the gadget id alone.
  auto* tree = w && w->kind == "custom" && w->pluginid == CUSTOMGUI_TREEVIEW
                   ? static_cast<TreeViewCustomGui*>(dialog.FindCustomGui(step.id, CUSTOMGUI_TREEVIEW))
                   : nullptr;
  if (!tree || !w->enabled || !tree->functions) {
    Note(who + what + " refused: no such tree view or disabled");
    return;
  }
  // The row as the user sees it now.
  tree->Refresh();
  for (const TreeViewCustomGui::Row& row : tree->rows)
    if (row.name == step.text) {
      Note(who + what);
      tree->functions->Select(tree->root, tree->userdata, row.obj, 1);
      // Select may change the tree, so the rows are rebuilt. That invalidates row, and the loop
      // must end here.
      tree->Refresh();
      return;
    }
  Note(who + what + " refused: no such row");
}

// The dragged node: an object of the active document by name, else a new node of the registered
// type of that name (freed after the drop).
BaseList2D* DragSource(const std::string& name, std::unique_ptr<BaseList2D, void (*)(BaseList2D*)>& made) {
  if (BaseDocument* doc = GetActiveDocument())
    if (BaseObject* op = doc->SearchObject(String(name))) return op;
  for (const NodeType* t : RegisteredNodeTypes()) {
    if (t->name.Std() != name) continue;
    if (t->kind == NodeKind::Object) {
      made = {BaseObject::Alloc(t->id), [](BaseList2D* n) {
                auto* op = static_cast<BaseObject*>(n);
                BaseObject::Free(op);
              }};
    } else if (t->kind == NodeKind::Tag) {
      made = {BaseTag::Alloc(t->id), [](BaseList2D* n) {
                auto* tag = static_cast<BaseTag*>(n);
                BaseTag::Free(tag);
              }};
    } else {
      continue;
    }
    // A type whose Alloc returned null leaves made empty, and the search goes on to later types of
    // the same name.
    if (made) return made.get();
  }
  return nullptr;
}

void RunDrop(GeDialog& dialog, const DialogStep& step, const std::string& who) {
  const std::string what = "drop " + step.node + "." + step.parameter + " on " + std::to_string(step.id);
  // Starts with a deleter that does nothing. DragSource installs a freeing one only for a node it
  // allocates, so an object of the document is not freed here.
  std::unique_ptr<BaseList2D, void (*)(BaseList2D*)> made{nullptr, [](BaseList2D*) {}};
  BaseList2D* node = DragSource(step.node, made);
  if (!node) {
    Note(who + what + " refused: no object or type of that name");
    return;
  }
  DescPropertyDragData drag;
  if (!FindParameterBySymbol(node, step.parameter, &drag.did)) {
    Note(who + what + " refused: no such parameter");
    return;
  }
  if (!dialog.state().Find(step.id)) {
    Note(who + what + " refused: no such gadget");
    return;
  }
  Note(who + what);
  AtomArray nodes;
  nodes.Append(node);
  drag.arr = &nodes;
  BaseContainer msg(BFM_DRAGRECEIVE);
  msg.SetLong(BFM_DRAG_GADGET, step.id);
  msg.SetBool(BFM_DRAG_INSIDE_X, TRUE);
  msg.SetBool(BFM_DRAG_INSIDE_Y, TRUE);
  // The global drag pointer refers to this stack frame, so it must be cleared before the function
  // returns.
  SetDragObject(DRAGTYPE_DESCID, &drag);
  BaseContainer result;
  dialog.Message(msg, result);
  // The first message is the hover. Its handler may close the dialog, and then the finishing
  // message is not sent.
  if (dialog.IsOpen()) {
    msg.SetBool(BFM_DRAG_FINISHED, TRUE);
    dialog.Message(msg, result);
  }
  ClearDragObject();
}

void Run(GeDialog& dialog, const DialogStep& step) {
  const std::string who = step.dialog + ": ";
  switch (step.kind) {
    case DialogStep::Kind::Press:
    case DialogStep::Kind::Check: {
      const char* verb = step.kind == DialogStep::Kind::Press ? "press " : "check ";
      if (!Enabled(dialog, step.id)) {
        Note(who + verb + std::to_string(step.id) + " refused: no such gadget or disabled");
        return;
      }
      // The value is stored before Command runs, so the handler reads the new state.
      if (step.kind == DialogStep::Kind::Check) dialog.SetBool(step.id, step.value);
      Note(who + verb + std::to_string(step.id) +
           (step.kind == DialogStep::Kind::Check ? (step.value ? " on" : " off") : ""));
      BaseContainer msg;
      dialog.Command(step.id, msg);
      return;
    }
    case DialogStep::Kind::Tick: {
      const auto start = std::chrono::steady_clock::now();
      LONG ticks = 0;
      // Ticks at least once, then repeats until the awaited gadget is enabled, the dialog closes
      // or waitMs of real time has passed. With ms 20 and a gadget enabled during the third tick,
      // the log line ends in "tick 20 x 3".
      for (;;) {
        AdvanceGuiClock(step.ms);
        ++ticks;
        if (step.untilEnabled == 0 || !dialog.IsOpen() || Enabled(dialog, step.untilEnabled)) break;
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(step.waitMs)) {
          Note(who + "gadget " + std::to_string(step.untilEnabled) + " not enabled within " +
               std::to_string(step.waitMs) + " ms");
          break;
        }
        // Sleeping lets other threads make progress between ticks; the 1 ms floor keeps a zero
        // step from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(step.ms > 0 ? step.ms : 1));
      }
      Note(who + "tick " + std::to_string(step.ms) + (ticks > 1 ? " x " + std::to_string(ticks) : ""));
      return;
    }
    case DialogStep::Kind::Close:
      Note(who + "close");
      dialog.Close();
      return;
    case DialogStep::Kind::Select:
      RunSelect(dialog, step, who);
      return;
    case DialogStep::Kind::Drop:
      RunDrop(dialog, step, who);
      return;
    case DialogStep::Kind::Link: {
      HtmlViewerCustomGui* viewer = FirstViewer(dialog);
      if (!viewer) {
        Note(who + "link " + step.text + " refused: no HTML viewer");
        return;
      }
      // Noted before FollowLink so that this line precedes the one the viewer logs from SetUrl.
      Note(who + "link " + step.text);
      viewer->FollowLink(String(step.text));
      return;
    }
  }
}

}  // namespace

void QueueDialogSteps(const std::vector<DialogStep>& steps) {
  std::lock_guard lock(Mutex());
  Queue().insert(Queue().end(), steps.begin(), steps.end());
}

void ClearDialogSteps() {
  std::lock_guard lock(Mutex());
  Queue().clear();
  Log().clear();
}

std::size_t PendingDialogSteps() {
  std::lock_guard lock(Mutex());
  return Queue().size();
}

void NoteDialogEvent(const std::string& line) { Note(line); }

std::vector<std::string> DialogStepLog() {
  std::lock_guard lock(Mutex());
  return Log();
}

LONG RunDialogSteps(GeDialog& dialog) {
  LONG count = 0;
  DialogStep step;
  // IsOpen is tested first, so a step that closes the dialog leaves the later ones queued.
  while (dialog.IsOpen() && PopFor(&dialog, step)) {
    Run(dialog, step);
    ++count;
  }
  return count;
}

LONG RunDialogStepsOnOpenWindows() {
  LONG count = 0;
  for (;;) {
    std::string title;
    {
      // Only the title is read under this lock; it is released before OpenDialogTitled takes the
      // registry's mutex.
      std::lock_guard lock(Mutex());
      if (Queue().empty()) break;
      title = Queue().front().dialog;
    }
    GeDialog* dialog = OpenDialogTitled(title);
    if (dialog == nullptr) break;
    DialogStep step;
    // The queue may have changed since the title was read, so PopFor checks the match again.
    if (!PopFor(dialog, step)) break;
    Run(*dialog, step);
    ++count;
  }
  return count;
}

}  // namespace hostimpl
