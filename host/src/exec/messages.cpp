/*
 * Passes parameter edits to nodes and core events to plug-ins, and keeps logs and counters that
 * the host can read back. SpecialEventAdd logs an event, then delivers it at once on the main
 * thread or queues it until PumpCoreEvents runs there. Delivery visits the message plug-ins first
 * and DeliverCoreEvent last. Restart requests are only recorded, while document changes and
 * running states are relaxed atomics outside the event mutex.
 */
#include "host/messages.h"

#include "host/ge_dialog.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "host/list_node.h"
#include "host/plugin_registration.h"
#include "host/threads.h"

namespace {

struct EventLog {
  std::mutex mutex;
  std::vector<hostimpl::CoreEvent> events;
  std::deque<hostimpl::CoreEvent> pending;  // posted off the main thread, not yet delivered
  std::vector<hostimpl::RestartRequest> restarts;
};

EventLog& Events() {
  // Built on first use, so a call during static initialisation still finds a finished log.
  static EventLog log;
  return log;
}

std::atomic<Bool> g_animationRunning{FALSE};
std::atomic<LONG> g_documentChanges{0};
std::atomic<LONG> g_externalRenders{0};

}  // namespace

// Sends the three messages in this order even when SetParameter fails; the return value tells only
// whether the set succeeded. The message structures point at the caller's id.
Bool EditParameter(BaseList2D* node, const DescID& id, const GeData& value, BaseDocument* doc) {
  if (!node) return FALSE;
  const Bool set = node->SetParameter(id, value);
  DescriptionCheckUpdate update;
  update.descid = &id;
  update.doc = doc;
  node->Message(MSG_DESCRIPTION_CHECKUPDATE, &update);
  DescriptionPostSetValue changed;
  changed.doc = doc;
  changed.descid = &id;
  node->Message(MSG_DESCRIPTION_POSTSETPARAMETER, &changed);
  DescriptionValidate validate;
  validate.doc = doc;
  validate.descid = &id;
  node->Message(MSG_DESCRIPTION_VALIDATE, &validate);
  return set;
}

namespace {

void Deliver(LONG id, ULLONG p1, ULLONG p2) {
  BaseContainer bc(id);
  bc.SetData(1, GeData(LONG(p1)));
  bc.SetData(2, GeData(LONG(p2)));
  for (BasePlugin* p = GetFirstPlugin(); p; p = p->GetNext()) {
    if (p->GetPluginType() != PLUGINTYPE_MESSAGE) continue;
    // A FALSE from CoreMessage keeps the event from later plug-ins, but DeliverCoreEvent below
    // still gets it, with p1 and p2 as posted rather than cast to LONG.
    if (auto* m = dynamic_cast<MessageData*>(p->GetData()); m && !m->CoreMessage(id, bc)) break;
  }
  hostimpl::DeliverCoreEvent(id, p1, p2);
}

}  // namespace

void SpecialEventAdd(LONG id, ULLONG p1, ULLONG p2) {
  {
    EventLog& log = Events();
    std::lock_guard lock(log.mutex);
    log.events.push_back({id, p1, p2});
    // Plug-ins and dialogs live on the main thread: others only leave the event for it.
    if (!GeIsMainThread()) {
      log.pending.push_back({id, p1, p2});
      return;
    }
  }
  // The lock is released by now, so a handler may post another event without deadlocking on the
  // mutex.
  Deliver(id, p1, p2);
}

Bool RestartApplication(const String& param, LONG exitcode) {
  EventLog& log = Events();
  std::lock_guard lock(log.mutex);
  log.restarts.push_back({param.Std(), exitcode});
  return TRUE;
}

void EventAdd() { g_documentChanges.fetch_add(1, std::memory_order_relaxed); }

Bool CheckIsRunning(LONG type) {
  switch (type) {
    case CHECKISRUNNING_ANIMATIONRUNNING: return g_animationRunning.load(std::memory_order_relaxed);
    case CHECKISRUNNING_EXTERNALRENDERING: return g_externalRenders.load(std::memory_order_relaxed) > 0;
    default: return FALSE;
  }
}

namespace hostimpl {

std::vector<CoreEvent> CoreEvents() {
  EventLog& log = Events();
  std::lock_guard lock(log.mutex);
  return log.events;
}

void ClearCoreEvents() {
  EventLog& log = Events();
  std::lock_guard lock(log.mutex);
  log.events.clear();
  log.pending.clear();
}

std::size_t PumpCoreEvents() {
  if (!GeIsMainThread()) return 0;
  std::size_t delivered = 0;
  for (;;) {
    CoreEvent e;
    {
      EventLog& log = Events();
      std::lock_guard lock(log.mutex);
      if (log.pending.empty()) return delivered;
      e = log.pending.front();
      log.pending.pop_front();
    }
    // Delivered outside the lock; events posted meanwhile from other threads are picked up by the
    // same call, as the loop ends only on an empty queue.
    Deliver(e.id, e.p1, e.p2);
    ++delivered;
  }
}

std::size_t PendingCoreEvents() {
  EventLog& log = Events();
  std::lock_guard lock(log.mutex);
  return log.pending.size();
}

std::vector<RestartRequest> RestartRequests() {
  EventLog& log = Events();
  std::lock_guard lock(log.mutex);
  return log.restarts;
}

void ClearRestartRequests() {
  EventLog& log = Events();
  std::lock_guard lock(log.mutex);
  log.restarts.clear();
}

LONG DocumentChangeEvents() { return g_documentChanges.load(std::memory_order_relaxed); }
void ClearDocumentChangeEvents() { g_documentChanges.store(0, std::memory_order_relaxed); }

void SetAnimationRunning(Bool running) { g_animationRunning.store(running, std::memory_order_relaxed); }

void SetExternalRenderRunning(Bool running) {
  if (running) {
    g_externalRenders.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  LONG n = g_externalRenders.load(std::memory_order_relaxed);
  // A failed exchange reloads n, so the loop retries with the current count. It stops at zero, so
  // a surplus stop is ignored.
  while (n > 0 && !g_externalRenders.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
}

}  // namespace hostimpl
