// Waiting on an atomic word: spin briefly (a hand-off is usually microseconds away), then yield,
// then sleep in the kernel so that a thread idle for long costs nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "host/types.h"

namespace hostimpl {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How long a waiter stays awake before it sleeps.
constexpr int kSpinRounds = 256;  // pause rounds before the first clock read
constexpr auto kAwakeTime = std::chrono::microseconds(200);

// Spins and yields until ready() or the awake time is over; answers ready().
template <class Ready>
bool SpinUntil(Ready&& ready) {
  for (int i = 0; i < kSpinRounds; ++i) {
    if (ready()) return true;
    CpuRelax();
  }
  const auto deadline = std::chrono::steady_clock::now() + kAwakeTime;
  for (int i = 0;; ++i) {
    for (int k = 0; k < 16; ++k) {
      if (ready()) return true;
      CpuRelax();
    }
    std::this_thread::yield();  // a preempted thread on this core gets its turn
    if ((i & 7) == 7 && std::chrono::steady_clock::now() >= deadline) return ready();
  }
}

}  // namespace hostimpl
