// The view window a tool's mouse input comes from, and the drag the tool runs in it. The headless
// host has no mouse: a drag replays the steps a test or the command-line host scripted beforehand.
//
//   hostimpl::ScriptDrag({{2, 0, 1.0}, {0, 3, 0.5}});           // two moves, then the end
//   BaseContainer msg;
//   msg.SetLong(BFM_INPUT_CHANNEL, INPUT_MOUSE_LEFT);
//   msg.SetReal(BFM_INPUT_X, 100.0), msg.SetReal(BFM_INPUT_Y, 80.0);
//   tool->MouseInput(doc, settings, bd, win, msg);
//
//   // in the tool:
//   win->MouseDragStart(button, mx, my, MOUSEDRAGFLAGS_DONTHIDEMOUSE | MOUSEDRAGFLAGS_NOMOVE);
//   Real dx, dy;
//   BaseContainer channels;
//   while (win->MouseDrag(&dx, &dy, &channels) == MOUSEDRAGRESULT_CONTINUE) ...
//   if (win->MouseDragEnd() == MOUSEDRAGRESULT_ESCAPE) ...   // cancelled
#pragma once

#include <vector>

#include "host/base_container.h"
#include "host/input.h"
#include "host/types.h"

enum : LONG {
  MOUSEDRAGFLAGS_DONTHIDEMOUSE = 1,
  MOUSEDRAGFLAGS_NOMOVE = 2,
};

enum : LONG {
  MOUSEDRAGRESULT_ESCAPE = 1,
  MOUSEDRAGRESULT_FINISHED = 2,
  MOUSEDRAGRESULT_CONTINUE = 3,
};

class EditorWindow {
 public:
  // Takes the steps scripted so far; a drag without a script ends at once.
  void MouseDragStart(LONG button, Real mx, Real my, LONG flags);
  // CONTINUE with the next step's movement and pressure (channels entry BFM_INPUT_VALUE); after
  // the last step FINISHED, or ESCAPE when the script ends in a cancel. Zero movement otherwise.
  LONG MouseDrag(Real* dx, Real* dy, BaseContainer* channels);
  // How the drag ended: ESCAPE when cancelled, else FINISHED.
  LONG MouseDragEnd();

  LONG DragFlags() const { return flags_; }
  LONG DragButton() const { return button_; }

  struct Step {
    Real dx = 0.0, dy = 0.0;
    Real pressure = 1.0;
  };

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  Bool cancel_ = FALSE;
  Bool dragging_ = FALSE;
  LONG flags_ = 0;
  LONG button_ = 0;
};

namespace hostimpl {
// The steps of the next drag; with `cancel` it ends as if Escape was pressed after them.
void ScriptDrag(std::vector<EditorWindow::Step> steps, Bool cancel = FALSE);
}  // namespace hostimpl
