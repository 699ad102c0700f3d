/*
 * Answers popup menu calls from a queue filled beforehand, without showing anything. ShowPopupMenu
 * takes the oldest queued answer, turns a position into an id by way of the flattened menu, and
 * logs the request with its outcome. The queue and the log share one mutex; flattening works just
 * on the menu passed in and takes no lock, so ShowPopupMenu can call it while holding the mutex.
 */
#include "host/popup_menu.h"

#include <deque>
#include <mutex>

#include "host/plugin_registration.h"

namespace {

struct Answer {
  bool byPosition = false;
  LONG value = 0;
};

struct State {
  std::mutex mutex;
  std::deque<Answer> answers;
  std::vector<hostimpl::PopupRequest> log;
};

State& St() {
  static State s;
  return s;
}

// The registered name of a plug-in of any kind; the id as text when none is registered.
std::string PluginName(LONG id) {
  for (BasePlugin* p = GetFirstPlugin(); p; p = p->GetNext())
    if (p->GetID() == id) return p->GetName().Std();
  if (const hostimpl::NodeType* t = hostimpl::FindNodeType(id)) return t->name.Std();
  return std::to_string(id);
}

// Walks depth first, so entries come out in menu order. A submenu gives no entry of its own, just
// its contents at depth + 1.
void Flatten(const BaseContainer& menu, LONG depth, std::vector<hostimpl::PopupEntry>& out) {
  for (LONG i = 0; i < menu.GetCount(); ++i) {
    const LONG id = menu.GetIndexId(i);
    const GeData* d = menu.GetIndexData(i);
    if (!d) continue;
    if (const BaseContainer* sub = d->GetType() == DA_CONTAINER ? d->GetContainer() : nullptr) {
      Flatten(*sub, depth + 1, out);
      continue;
    }
    // Id 0 is left out at every depth, but the title id just inside a submenu; at depth 0 it
    // counts as an ordinary entry.
    if (id == 0 || (depth > 0 && id == POPUPMENU_TITLE)) continue;
    std::string text = d->GetString().Std();
    if (text == POPUPMENU_PLUGIN_ENTRY) text = PluginName(id);
    out.push_back({id, std::move(text), depth});
  }
}

}  // namespace

LONG ShowPopupMenu(const BaseContainer& menu, LONG flags) {
  State& s = St();
  std::lock_guard lock(s.mutex);
  hostimpl::PopupRequest req;
  req.menu = menu;
  req.flags = flags;
  if (!s.answers.empty()) {
    const Answer a = s.answers.front();
    s.answers.pop_front();
    req.queued = true;
    if (!a.byPosition) {
      req.chosen = a.value;
    } else {
      const std::vector<hostimpl::PopupEntry> entries = hostimpl::PopupEntries(menu);
      // Positions count flattened entries from 0: with ids 10, 20 and 30, position 1 chooses 20,
      // and position 3 leaves the default choice.
      if (a.value >= 0 && std::size_t(a.value) < entries.size()) req.chosen = entries[std::size_t(a.value)].id;
    }
  }
  // Taken out before req is moved into the log.
  const LONG chosen = req.chosen;
  s.log.push_back(std::move(req));
  return chosen;
}

namespace hostimpl {

std::vector<PopupEntry> PopupEntries(const BaseContainer& menu) {
  std::vector<PopupEntry> out;
  Flatten(menu, 0, out);
  return out;
}

void PushPopupId(LONG id) {
  std::lock_guard lock(St().mutex);
  St().answers.push_back({false, id});
}

void PushPopupEntry(LONG position) {
  std::lock_guard lock(St().mutex);
  St().answers.push_back({true, position});
}

std::size_t PendingPopupAnswers() {
  std::lock_guard lock(St().mutex);
  return St().answers.size();
}

std::vector<PopupRequest> PopupLog() {
  std::lock_guard lock(St().mutex);
  return St().log;
}

void ClearPopups() {
  State& s = St();
  std::lock_guard lock(s.mutex);
  s.answers.clear();
  s.log.clear();
}

}  // namespace hostimpl
