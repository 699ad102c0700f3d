#include "core/frame_failures.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

std::atomic<std::size_t> g_brokenOff{0};

std::mutex g_cutLock;
// A few lines at most: roots whose scene never runs a frame leave theirs behind.
constexpr std::size_t kMostCutLines = 64;
std::vector<std::pair<const BaseObject*, std::string>> g_cutBeforeFrame;

}  // namespace

void NoteBrokenOffWork() noexcept { g_brokenOff.fetch_add(1, std::memory_order_relaxed); }

std::size_t TakeBrokenOffWork() noexcept { return g_brokenOff.exchange(0, std::memory_order_relaxed); }

bool WorkBrokenOff() noexcept { return g_brokenOff.load(std::memory_order_relaxed) > 0; }

void NoteWorkCutBeforeFrame(const BaseObject* root, const std::string& line) {
  if (!root) return;
  std::lock_guard<std::mutex> hold(g_cutLock);
  if (g_cutBeforeFrame.size() == kMostCutLines) g_cutBeforeFrame.erase(g_cutBeforeFrame.begin());
  g_cutBeforeFrame.emplace_back(root, line);
}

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
