/*
 * Collects failures noted from different threads until the frame code asks for them. Each kind has
 * its own store: an atomic count plus a text buffer, a grid record, and a list of lines keyed by
 * root. Noting adds to a store, taking empties it, and the polling functions read only atomics
 * here, so they take none of these locks.
 */
#include "core/frame_failures.h"

#include "host/threads.h"
#include "particles/particle_memory.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

std::atomic<std::size_t> g_brokenOff{0};
// The host's count of thread Mains an exception ended, as last taken: each is work not done.
std::atomic<LONG> g_brokenMainsTaken{0};
std::mutex g_whatLock;
// Guarded by g_whatLock. An empty first byte means nothing has been named since the last take.
char g_what[192] = {};

std::mutex g_gridLock;
GridBudgetRefusals g_grids;
std::atomic<bool> g_gridRefused{false};
std::atomic<bool> g_watching{false};

std::mutex g_cutLock;
// A few lines at most: roots whose scene never runs a frame leave theirs behind.
constexpr std::size_t kMostCutLines = 64;
std::vector<std::pair<const BaseObject*, std::string>> g_cutBeforeFrame;

}  // namespace

void NoteBrokenOffWork() noexcept { g_brokenOff.fetch_add(1, std::memory_order_relaxed); }

// Only the first name is kept until a take, but each call raises the count. A text longer than the
// buffer is truncated by snprintf.
void NoteMemoryRanOut(const char* what, std::int64_t bytes) noexcept {
  {
    // Kept without allocating: memory has just run out. Sizes as FormatBytes gives them.
    std::lock_guard<std::mutex> hold(g_whatLock);
    if (g_what[0] == '\0') {
      static const char* const kUnits[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
      // A negative size becomes 0 here, so the loop is skipped and only the name is printed. 1536
      // bytes give "1.5 KB", 1023 stay "1023 bytes".
      long double shown = (long double)std::max<std::int64_t>(bytes, 0);
      std::size_t unit = 0;
      while (shown >= 1024.0L && unit + 1 < std::size(kUnits)) {
        shown /= 1024.0L;
        ++unit;
      }
      if (bytes < 0) std::snprintf(g_what, sizeof g_what, "%s", what);
      else if (unit == 0) std::snprintf(g_what, sizeof g_what, "%s (%lld bytes)", what, (long long)bytes);
      else std::snprintf(g_what, sizeof g_what, "%s (%.1Lf %s)", what, shown, kUnits[unit]);
    }
  }
  NoteBrokenOffWork();
}

std::size_t TakeBrokenOffWork(std::string* what) noexcept {
  // The host's count is not reset here, so new failures are the difference from the last one
  // taken: 3 taken and 5 now adds 2.
  const LONG mains = hostimpl::BrokenThreadMains();
  const LONG taken = g_brokenMainsTaken.exchange(mains, std::memory_order_relaxed);
  const std::size_t count = g_brokenOff.exchange(0, std::memory_order_relaxed) + std::size_t(mains - taken);
  std::lock_guard<std::mutex> hold(g_whatLock);
  if (what) {
    // Copying may allocate and throw inside a noexcept function, which would end the process. On
    // failure the name is lost but the count is still returned.
    try {
      *what = g_what;
    } catch (const std::bad_alloc&) {
      what->clear();
    }
  }
  g_what[0] = '\0';
  return count;
}

bool WorkBrokenOff() noexcept {
  return g_brokenOff.load(std::memory_order_relaxed) > 0 ||
         hostimpl::BrokenThreadMains() != g_brokenMainsTaken.load(std::memory_order_relaxed);
}

void NoteGridBudgetRefusal(std::int64_t cells, std::int64_t bytes, std::int64_t held) noexcept {
  std::lock_guard<std::mutex> hold(g_gridLock);
  // The figures describe the first refusal only; later ones just raise the count.
  if (g_grids.count++ == 0) {
    g_grids.cells = cells;
    g_grids.bytes = bytes;
    g_grids.held = held;
  }
  // Set under the lock, so flag and record change together with respect to a take.
  g_gridRefused.store(true, std::memory_order_relaxed);
}

GridBudgetRefusals TakeGridBudgetRefusals() noexcept {
  std::lock_guard<std::mutex> hold(g_gridLock);
  const GridBudgetRefusals taken = g_grids;
  g_grids = GridBudgetRefusals();
  g_gridRefused.store(false, std::memory_order_relaxed);
  return taken;
}

void WatchFrameMemory(bool on) noexcept { g_watching.store(on, std::memory_order_relaxed); }

// Unlike FrameMemoryRefused, this ignores the watch flag and broken-off work.
bool BudgetRefused() noexcept { return g_gridRefused.load(std::memory_order_relaxed) || ParticleBudgetRefused(); }

bool FrameMemoryRefused() noexcept {
  return g_watching.load(std::memory_order_relaxed) &&
         (g_gridRefused.load(std::memory_order_relaxed) || WorkBrokenOff() || ParticleBudgetRefused());
}

void NoteWorkCutBeforeFrame(const BaseObject* root, const std::string& line) {
  if (!root) return;
  std::lock_guard<std::mutex> hold(g_cutLock);
  // When full, the oldest line goes, whichever root it belongs to.
  if (g_cutBeforeFrame.size() == kMostCutLines) g_cutBeforeFrame.erase(g_cutBeforeFrame.begin());
  g_cutBeforeFrame.emplace_back(root, line);
}

// Returns the root's lines in the order noted and leaves other roots' lines in place. The pointer
// is only compared, never dereferenced.
std::vector<std::string> TakeWorkCutBeforeFrame(const BaseObject* root) {
  std::vector<std::string> lines;
  std::lock_guard<std::mutex> hold(g_cutLock);
  for (auto it = g_cutBeforeFrame.begin(); it != g_cutBeforeFrame.end();) {
    if (it->first != root) {
      ++it;
      continue;
    }
    lines.push_back(std::move(it->second));
    it = g_cutBeforeFrame.erase(it);
  }
  return lines;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
