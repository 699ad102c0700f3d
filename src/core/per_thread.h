// State kept per thread without thread-local storage: the plug-in is a loaded library, whose
// thread-local storage the system makes on a thread's first touch and aborts the process when it
// cannot. Each host thread has a row of its own in a table here instead, its state made with
// new (nothrow) on its first use, where a refusal is a null the caller answers.
//
//   PerThread<std::vector<int>> g_scratch;       // a namespace-scope object, one per purpose
//   if (std::vector<int>* mine = g_scratch.Get()) ...; else ...;  // no row, or no memory
//
// The state lives as long as the process: a host thread keeps its row for life (the library is
// never unloaded, so the table stays where the state is found).
#pragma once

#include <atomic>
#include <new>

#include "host/threads.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

template <class T>
class PerThread {
 public:
  constexpr PerThread() = default;
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // The calling thread's state; null on a thread the host did not make, or when it could not be
  // made.
  T* Get() noexcept {
    const LONG row = GeGetThreadSlot();
    if (row < 0 || row >= GE_THREAD_SLOTS) return nullptr;
    // Only this thread writes its row.
    T* mine = rows_[row].load(std::memory_order_relaxed);
    if (!mine) {
      mine = new (std::nothrow) T();
      rows_[row].store(mine, std::memory_order_relaxed);
    }
    return mine;
  }

 private:
  std::atomic<T*> rows_[GE_THREAD_SLOTS] = {};
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
