/*
 * Replays a scripted mouse drag. ScriptDrag stores the steps and how they end, MouseDragStart
 * takes them over, MouseDrag hands out one step per call and MouseDragEnd resets the window. The
 * mutex covers the pending script, not the window's own drag state.
 */
#include "host/editor_window.h"

#include <mutex>
#include <utility>

namespace {

struct Script {
  std::vector<EditorWindow::Step> steps;
  Bool cancel = FALSE;
};

std::mutex& ScriptLock() {
  static std::mutex m;
  return m;
}
Script& Pending() {
  static Script s;
  return s;
}

}  // namespace

namespace hostimpl {
void ScriptDrag(std::vector<EditorWindow::Step> steps, Bool cancel) {
  std::lock_guard<std::mutex> lock(ScriptLock());
  Pending() = Script{std::move(steps), cancel};
}
}  // namespace hostimpl

void EditorWindow::MouseDragStart(LONG button, Real, Real, LONG flags) {
  std::lock_guard<std::mutex> lock(ScriptLock());
  steps_ = std::move(Pending().steps);
  cancel_ = Pending().cancel;
  // A script serves one drag; a start without a new one finishes at its first MouseDrag call.
  Pending() = Script{};
  next_ = 0;
  dragging_ = TRUE;
  flags_ = flags;
  button_ = button;
}

LONG EditorWindow::MouseDrag(Real* dx, Real* dy, BaseContainer* channels) {
  if (dx) *dx = 0.0;
  if (dy) *dy = 0.0;
  // The deltas are already zero here, so the closing call reports no movement.
  if (!dragging_ || next_ >= steps_.size()) return cancel_ ? MOUSEDRAGRESULT_ESCAPE : MOUSEDRAGRESULT_FINISHED;
  const Step& s = steps_[next_++];
  if (dx) *dx = s.dx;
  if (dy) *dy = s.dy;
  if (channels) channels->SetReal(BFM_INPUT_VALUE, s.pressure);
  return MOUSEDRAGRESULT_CONTINUE;
}

LONG EditorWindow::MouseDragEnd() {
  const Bool cancelled = dragging_ && cancel_;
  dragging_ = FALSE;
  steps_.clear();
  next_ = 0;
  return cancelled ? MOUSEDRAGRESULT_ESCAPE : MOUSEDRAGRESULT_FINISHED;
}
