/*
 * Logs the flags of every DrawViews call in one list behind a lock, from which hostimpl code takes
 * a copy or clears it.
 */
#include "host/view_requests.h"

#include <mutex>

namespace {

std::mutex gLock;
std::vector<LONG> gRequests;

}  // namespace

void DrawViews(LONG flags) {
  std::lock_guard<std::mutex> hold(gLock);
  gRequests.push_back(flags);
}

namespace hostimpl {

std::vector<LONG> DrawViewsRequests() {
  std::lock_guard<std::mutex> hold(gLock);
  return gRequests;
}

void ClearDrawViewsRequests() {
  std::lock_guard<std::mutex> hold(gLock);
  gRequests.clear();
}

}  // namespace hostimpl
