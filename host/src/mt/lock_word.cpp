#include "host/threads.h"

#include <thread>

#include "spin.h"

namespace {

constexpr ULONG kWriter = 0x80000000u;
constexpr ULONG kWriterWaiting = 0x40000000u;

// Short pauses first, then give the core away: the holder may be descheduled.
struct Backoff {
  int rounds = 0;
  void Pause() {
    if (++rounds < 64) {
      hostimpl::CpuRelax();
    } else {
      std::this_thread::yield();
    }
  }
};

}  // namespace

void GeLockWord::LockExclusive() {
  for (Backoff b;; b.Pause()) {
    ULONG v = word_.load(std::memory_order_relaxed);
    if ((v & ~kWriterWaiting) == 0) {
      if (word_.compare_exchange_weak(v, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
    } else if (!(v & kWriterWaiting)) {
      // Keeps new readers out so that a stream of readers cannot starve the writer.
      word_.fetch_or(kWriterWaiting, std::memory_order_relaxed);
    }
  }
}

void GeLockWord::UnlockExclusive() { word_.fetch_and(~kWriter, std::memory_order_release); }

void GeLockWord::LockShared() {
  for (Backoff b;; b.Pause()) {
    ULONG v = word_.load(std::memory_order_relaxed);
    if (!(v & (kWriter | kWriterWaiting)) &&
        word_.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
  }
}

void GeLockWord::UnlockShared() { word_.fetch_sub(1, std::memory_order_release); }
