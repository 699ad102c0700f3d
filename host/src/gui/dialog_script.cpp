#include "host/dialog_script.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "host/base_container.h"
#include "host/ge_dialog.h"

namespace hostimpl {

namespace {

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
      for (;;) {
        AdvanceGuiClock(step.ms);
        ++ticks;
        if (step.untilEnabled == 0 || !dialog.IsOpen() || Enabled(dialog, step.untilEnabled)) break;
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(step.waitMs)) {
          Note(who + "gadget " + std::to_string(step.untilEnabled) + " not enabled within " +
               std::to_string(step.waitMs) + " ms");
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(step.ms > 0 ? step.ms : 1));
      }
      Note(who + "tick " + std::to_string(step.ms) + (ticks > 1 ? " x " + std::to_string(ticks) : ""));
      return;
    }
    case DialogStep::Kind::Close:
      Note(who + "close");
      dialog.Close();
      return;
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

std::vector<std::string> DialogStepLog() {
  std::lock_guard lock(Mutex());
  return Log();
}

LONG RunDialogSteps(GeDialog& dialog) {
  LONG count = 0;
  DialogStep step;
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
      std::lock_guard lock(Mutex());
      if (Queue().empty()) break;
      title = Queue().front().dialog;
    }
    GeDialog* dialog = OpenDialogTitled(title);
    if (dialog == nullptr) break;
    DialogStep step;
    if (!PopFor(dialog, step)) break;
    Run(*dialog, step);
    ++count;
  }
  return count;
}

}  // namespace hostimpl
