/*
 * Answers whether an input channel is held, and plays back a scripted list of pointer steps.
 * SetInputHeld and ReleaseAllInput change the table of held channels, which GetInputState reads
 * through IsHeld. The pointer script has its own mutex and shares no state with that table.
 */
#include "host/input.h"

#include <atomic>
#include <mutex>

namespace {

// Held channels as (device, channel) pairs in a small table of atomic slots: workers poll the
// Escape key constantly, so reading takes no lock; writers take one so that they never race for
// a slot.
constexpr int kSlots = 32;
std::atomic<ULLONG> g_slots[kSlots];  // 0 = free
// Counts the occupied slots, so that a poll with nothing held skips the scan.
std::atomic<LONG> g_heldCount{0};
std::atomic<Bool> g_available{true};
std::mutex g_writeMutex;

bool KnownDevice(LONG device) { return device == INPUT_DEVICE_KEYBOARD || device == INPUT_DEVICE_MOUSE; }

// Device in the upper half, channel in the lower: device 2, channel 5 gives 0x200000005. The ULONG
// casts keep a negative value from spreading its sign bits.
ULLONG Key(LONG device, LONG channel) { return (ULLONG(ULONG(device)) << 32) | ULONG(channel); }

bool IsHeld(ULLONG key) {
  if (g_heldCount.load(std::memory_order_acquire) == 0) return false;
  for (const auto& slot : g_slots)
    if (slot.load(std::memory_order_acquire) == key) return true;
  return false;
}

}  // namespace

Bool GetInputState(LONG device, LONG channel, InputState& res) {
  // On FALSE res is left as it was.
  if (!KnownDevice(device) || !g_available.load(std::memory_order_relaxed)) return FALSE;
  res.device = device;
  res.channel = channel;
  res.value = IsHeld(Key(device, channel)) ? 1 : 0;
  return TRUE;
}

namespace hostimpl {

Bool SetInputHeld(LONG device, LONG channel, Bool held) {
  if (!KnownDevice(device)) return FALSE;
  const ULLONG key = Key(device, channel);
  std::lock_guard lock(g_writeMutex);
  std::atomic<ULLONG>* free = nullptr;
  for (auto& slot : g_slots) {
    ULLONG v = slot.load(std::memory_order_relaxed);
    if (v == key) {
      if (!held) {
        slot.store(0, std::memory_order_release);
        g_heldCount.fetch_sub(1, std::memory_order_release);
      }
      return TRUE;
    }
    // The scan goes on past a free slot, because the key may sit further on and must not be stored
    // twice.
    if (v == 0 && !free) free = &slot;
  }
  if (!held) return TRUE;
  if (!free) return FALSE;
  // The key goes in before the count rises, so a reader that sees the new count finds it.
  free->store(key, std::memory_order_release);
  g_heldCount.fetch_add(1, std::memory_order_release);
  return TRUE;
}

void ReleaseAllInput() {
  std::lock_guard lock(g_writeMutex);
  for (auto& slot : g_slots) slot.store(0, std::memory_order_release);
  g_heldCount.store(0, std::memory_order_release);
}

// Held channels stay in the table meanwhile and show again afterwards.
void SetInputAvailable(Bool available) { g_available.store(available, std::memory_order_relaxed); }

}  // namespace hostimpl

namespace {
std::mutex g_pointerMutex;
std::vector<hostimpl::PointerStep> g_pointerSteps;
std::size_t g_pointerNext = 0;
hostimpl::PointerStep g_pointer{0, 0, FALSE};
}  // namespace

namespace hostimpl {

void ScriptPointer(std::vector<PointerStep> steps) {
  std::lock_guard lock(g_pointerMutex);
  g_pointerSteps = std::move(steps);
  g_pointerNext = 0;
}

Bool NextPointerStep(PointerStep& step) {
  std::lock_guard lock(g_pointerMutex);
  if (g_pointerNext >= g_pointerSteps.size()) {
    // Past the end, the last position handed out is repeated.
    step = {g_pointer.x, g_pointer.y, FALSE};
    return FALSE;
  }
  step = g_pointerSteps[g_pointerNext++];
  g_pointer = step;
  return TRUE;
}

}  // namespace hostimpl
