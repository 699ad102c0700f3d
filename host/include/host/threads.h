// Host threads: C4DThread on reused OS threads, the multiprocessing pool, the CPU count,
// thread identity and the reader-writer lock word.
//
// Every C4DThread runs on an OS thread taken from one host-wide cache of idle threads: starting a
// thread or a pool only hands work to a thread that is already there, and a new OS thread is made
// only when no idle one is left. Idle threads spin briefly, then sleep until they get work; the
// cache joins them all at process exit.
//
//   struct Job : C4DThread {
//     void Main() override { /* work; poll TestBreak() */ }
//     const CHAR* GetThreadName() override { return "Job"; }
//   } job;
//   job.Start();
//   job.Wait();
#pragma once

#include <atomic>

#include "host/types.h"

class C4DThread;
namespace hostimpl {
class ThreadCache;
}

// The host's handle of a thread. Each C4DThread owns one (`C4DThread::Get`); a handle made on its
// own stands for a thread the host did not start (the caller's own), which breaks only once it was
// asked to end.
class BaseThread {
 public:
  BaseThread() = default;
  BaseThread(const BaseThread&) = delete;
  BaseThread& operator=(const BaseThread&) = delete;

  // True when the thread was asked to end, when its own break test answers true, or, for a pool
  // worker, when the pool's parent thread breaks.
  Bool TestBreak();
  // Asks the thread to end; with wait, also waits until its Main has returned (never when called
  // from that very thread).
  void End(Bool wait = TRUE);
  Bool IsRunning() const { return running_.load(std::memory_order_acquire) != 0; }

 private:
  friend class C4DThread;
  friend class MPThreadPool;
  friend class hostimpl::ThreadCache;

  explicit BaseThread(C4DThread* owner) : owner_(owner) {}
  void WaitUntilStopped();

  C4DThread* owner_ = nullptr;
  std::atomic<BaseThread*> parent_{nullptr};  // the pool's parent while running as a pool worker
  std::atomic<ULONG> running_{0};  // also the word Wait sleeps on
  std::atomic<Bool> breakRequested_{false};
  std::atomic<void*> osThread_{nullptr};  // the cached OS thread the last start handed Main to
};

// The headless host runs every thread at the same priority; Start takes one all the same.
constexpr LONG THREADPRIORITY_NORMAL = 0;

class C4DThread {
 public:
  C4DThread();
  C4DThread(const C4DThread&) = delete;
  C4DThread& operator=(const C4DThread&) = delete;
  // Ends the thread and waits for it. A derived class whose Main may still run must end it in its
  // own destructor, before its members go.
  virtual ~C4DThread();

  // The thread's own break test; TestBreak combines it with end requests.
  virtual Bool TestDBreak() { return FALSE; }
  virtual void Main() = 0;
  virtual const CHAR* GetThreadName() = 0;

  // Runs Main asynchronously on a cached OS thread. False when the thread is still running or no
  // OS thread could be had. The priority is accepted and ignored.
  Bool Start(LONG priority = THREADPRIORITY_NORMAL);
  Bool IsRunning() const { return handle_.IsRunning(); }
  // Asks Main to end (TestBreak turns true); with wait, also waits until Main has returned.
  void End(Bool wait = TRUE) { handle_.End(wait); }
  // Waits until Main has returned, without asking it to end: spins briefly, then sleeps.
  void Wait() { handle_.WaitUntilStopped(); }
  Bool TestBreak() { return handle_.TestBreak(); }
  BaseThread* Get() { return &handle_; }

 private:
  BaseThread handle_;
};

// The multiprocessing pool: runs the Main of up to 64 workers concurrently, each on a cached OS
// thread of its own, except that Wait runs here the workers no OS thread has taken up yet (one
// descheduled or still waking) rather than wait for them, and those no OS thread was had for (the
// system refused one): a pool runs all its workers on whatever threads there are.
//
//   MPThreadPool pool;
//   if (pool.Init(parent, count, workers) == 1 && pool.Start()) pool.Wait();
class MPThreadPool {
 public:
  static constexpr LONG MAX_WORKERS = 64;

  MPThreadPool() = default;
  MPThreadPool(const MPThreadPool&) = delete;
  MPThreadPool& operator=(const MPThreadPool&) = delete;
  ~MPThreadPool();

  // Takes count workers (not owned); they must outlive every run. Answers 1 when accepted, 0 when
  // count is below 1 or above 64, the array or one of its first count entries is null, or the pool
  // is running. Callers clamp their counts. A pool that failed Init runs nothing. The parent
  // (may be null) is the thread whose break also breaks the workers.
  LONG Init(BaseThread* parent, LONG count, C4DThread** workers);
  // Starts every worker's Main. False when Init failed, a run is not yet waited for, or a worker is
  // still running on its own. A worker no OS thread could be had for runs in Wait.
  Bool Start();
  // Waits until every worker of the run has returned; at once when nothing runs. Workers that no
  // OS thread has taken up yet run on the waiting thread.
  void Wait();

 private:
  BaseThread* parent_ = nullptr;
  C4DThread* workers_[MAX_WORKERS] = {};
  LONG count_ = 0;
  LONG handed_ = 0;  // workers [0, handed_) went to OS threads; Wait runs the rest
  Bool started_ = FALSE;
};

// Processors the host offers, 1 to 64: the override when set, else the environment variable
// HOST_CPU_COUNT, else the hardware's count.
LONG GeGetCPUCount();
// A small positive number that names the calling OS thread for its life (never 0 or -1).
LONG GeGetCurrentThreadId();
// True on the thread that loaded the host.
Bool GeIsMainThread();
// Threads a table indexed by GeGetThreadSlot holds.
constexpr LONG GE_THREAD_SLOTS = 4097;
// The calling thread's own row in a table of per-thread state, for a loaded library, whose
// thread-local storage would be made on a thread's first touch, where no refusal can be said:
// 0 on the thread that loaded the host, 1 and up on each OS thread of the host's, never another
// thread's while the process lives; -1 on threads the host did not make.
LONG GeGetThreadSlot();
// Asks every running host thread except the caller's to end and waits until they have.
void StopAllThreads();

// The host's reader-writer lock word: one 32-bit word, free when zero, so zero-filled memory holds
// a free lock. A spin lock: meant for short holds. A waiting writer keeps new readers out.
class GeLockWord {
 public:
  GeLockWord() = default;
  GeLockWord(const GeLockWord&) = delete;
  GeLockWord& operator=(const GeLockWord&) = delete;

  void LockExclusive();
  void UnlockExclusive();
  void LockShared();
  void UnlockShared();

 private:
  std::atomic<ULONG> word_{0};
};
static_assert(sizeof(GeLockWord) == 4);

namespace hostimpl {

// The stack of each OS thread the host makes, whatever the stack limit (`ulimit -s`) is: a small
// limit would leave threads too little for the work, a large one takes address space from a cap.
constexpr unsigned long kHostThreadStack = 8ul << 20;

// Fixes the count GeGetCPUCount answers (clamped to 1..64); 0 or less removes the override.
void SetCPUCount(LONG count);
// OS threads the cache holds (running or idle).
LONG OsThreadCount();
// OS threads the system refused to make, since the host was loaded.
LONG RefusedThreadCount();
// Thread Mains ended by an exception (their work not done), since the host was loaded.
LONG BrokenThreadMains();

}  // namespace hostimpl
