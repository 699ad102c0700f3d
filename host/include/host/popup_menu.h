// Popup menus: a container of entries shown at the mouse; the answer is the chosen entry's id.
// Without a screen every request is logged and answered from a scripted queue; with nothing
// queued the menu is cancelled.
//
//   BaseContainer menu;
//   menu.SetString(900000, "Cube&i5159&");     // "&i<type>&" puts that type's icon beside the text
//   menu.InsertData(0, GeData(String()));       // a separator
//   BaseContainer sub;
//   sub.SetString(POPUPMENU_TITLE, "Create..");  // a sub-menu: entry 1 is its title
//   sub.SetString(1300036, "CMD");              // a plug-in, shown with its own name and icon
//   menu.SetContainer(900001, sub);
//   LONG chosen = ShowPopupMenu(menu, 136);     // 0: cancelled
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/base_container.h"

// The title entry of a sub-menu container.
constexpr LONG POPUPMENU_TITLE = 1;
// The text of an entry that stands for a registered plug-in.
constexpr const char* POPUPMENU_PLUGIN_ENTRY = "CMD";

// Shows `menu` at the mouse; the chosen entry's id, or 0 when the menu was cancelled. `flags` are
// only recorded.
LONG ShowPopupMenu(const BaseContainer& menu, LONG flags);

namespace hostimpl {

struct PopupRequest {
  BaseContainer menu;
  LONG flags = 0;
  bool queued = false;  // false: nothing was queued, the menu was cancelled
  LONG chosen = 0;
};

// One choosable entry of a menu.
struct PopupEntry {
  LONG id = 0;
  std::string text;  // a plug-in entry shows the plug-in's registered name
  LONG depth = 0;    // 0 at the top, 1 inside a sub-menu ...
};

// The choosable entries in the order they are shown: sub-menu entries in their place, titles and
// separators (id 0) left out.
std::vector<PopupEntry> PopupEntries(const BaseContainer& menu);

// Answers, consumed one per menu. An id is answered as it is (0 cancels); an entry position picks
// the n-th choosable entry of the menu shown (0 when it has fewer).
void PushPopupId(LONG id);
void PushPopupEntry(LONG position);
std::size_t PendingPopupAnswers();

std::vector<PopupRequest> PopupLog();
// Empties the log and the queue.
void ClearPopups();

}  // namespace hostimpl
