#include "host/threads.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "spin.h"

namespace {

std::atomic<LONG> g_nextThreadId{1};
std::atomic<LONG> g_cpuOverride{0};

// Word values of an OS thread's state and of a running flag.
constexpr ULONG kIdle = 0;      // awake, no work
constexpr ULONG kSleeping = 1;  // asleep in the kernel: whoever changes the word must wake it
constexpr ULONG kWork = 2;      // work was handed over
constexpr ULONG kQuit = 3;

constexpr ULONG kRunning = 1;
constexpr ULONG kRunningWatched = 2;  // running, and someone sleeps until it stops
constexpr ULONG kSleeperBit = 0x80000000u;  // on a pool's remaining count: the waiter sleeps

}  // namespace

LONG GeGetCurrentThreadId() {
  thread_local const LONG id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
  return id;
}

namespace {
const LONG g_mainThreadId = GeGetCurrentThreadId();
}

Bool GeIsMainThread() { return GeGetCurrentThreadId() == g_mainThreadId; }

LONG GeGetCPUCount() {
  LONG n = g_cpuOverride.load(std::memory_order_relaxed);
  if (n > 0) return n;
  if (const char* env = std::getenv("HOST_CPU_COUNT")) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v > 0) return LONG(std::min(v, long(MPThreadPool::MAX_WORKERS)));
  }
  return std::clamp(LONG(std::thread::hardware_concurrency()), LONG(1), MPThreadPool::MAX_WORKERS);
}

namespace hostimpl {

void SetCPUCount(LONG count) {
  g_cpuOverride.store(count > 0 ? std::min(count, MPThreadPool::MAX_WORKERS) : 0, std::memory_order_relaxed);
}

// The host-wide cache of OS threads. Each OS thread runs one handed-over C4DThread at a time and
// returns to the idle list when its Main is done; new OS threads are made only when the idle list
// is empty, so the cache never holds more threads than were ever running at once.
class ThreadCache {
 public:
  static ThreadCache& Instance() {
    // Never destroyed: a thread started from a late destructor finds it still there (and refused).
    static ThreadCache* cache = new ThreadCache;
    return *cache;
  }

  // Hands every job to an OS thread. False when the cache is shut down or an OS thread could not
  // be made; then no job runs. Each job's running word is already set.
  bool Run(BaseThread* const* jobs, int n, std::atomic<ULONG>* group) {
    OsThread* picked[MPThreadPool::MAX_WORKERS];
    {
      std::lock_guard lock(mutex_);
      if (shutDown_) return false;
      while (int(idle_.size()) < n) {
        if (!Spawn()) return false;
      }
      for (int i = 0; i < n; ++i) {
        OsThread* t = idle_.back();
        idle_.pop_back();
        t->job = jobs[i];
        t->group = group;
        Link(jobs[i]);
        picked[i] = t;
      }
    }
    for (int i = 0; i < n; ++i) {
      if (picked[i]->state.exchange(kWork, std::memory_order_acq_rel) == kSleeping) picked[i]->state.notify_one();
    }
    return true;
  }

  LONG Count() {
    std::lock_guard lock(mutex_);
    return LONG(all_.size());
  }

  // Asks every running thread not on the calling OS thread to end, and waits until none is left.
  void StopAll() {
    const LONG self = GeGetCurrentThreadId();
    for (;;) {
      bool any = false;
      {
        std::lock_guard lock(mutex_);
        for (BaseThread* h = running_; h; h = h->nextRunning_) {
          if (h->osThreadId_.load(std::memory_order_relaxed) == self) continue;
          h->breakRequested_.store(true, std::memory_order_relaxed);
          any = true;
        }
      }
      if (!any) return;
      std::this_thread::yield();
    }
  }

  // Breaks the running threads, lets every OS thread finish its work and joins them all.
  void Shutdown() {
    {
      std::lock_guard lock(mutex_);
      shutDown_ = true;
    }
    // Exit called from inside a host thread: that thread cannot join itself, so leave them be.
    if (t_onCacheThread) return;
    StopAll();
    std::vector<std::unique_ptr<OsThread>> all;
    {
      // Unlink and the return to the idle list happen together, so with nothing running every
      // thread is idle.
      std::lock_guard lock(mutex_);
      all.swap(all_);
      idle_.clear();
    }
    for (auto& t : all) {
      if (t->state.exchange(kQuit, std::memory_order_acq_rel) == kSleeping) t->state.notify_one();
      t->thread.join();
    }
  }

 private:
  struct OsThread {
    std::atomic<ULONG> state{kIdle};
    BaseThread* job = nullptr;
    std::atomic<ULONG>* group = nullptr;
    std::thread thread;
  };

  bool Spawn() {
    auto t = std::make_unique<OsThread>();
    try {
      t->thread = std::thread(&ThreadCache::Loop, this, t.get());
    } catch (const std::system_error&) {
      return false;
    }
    idle_.push_back(t.get());
    all_.push_back(std::move(t));
    return true;
  }

  void Link(BaseThread* h) {
    h->prevRunning_ = nullptr;
    h->nextRunning_ = running_;
    if (running_) running_->prevRunning_ = h;
    running_ = h;
  }

  void Unlink(BaseThread* h) {
    if (h->prevRunning_) h->prevRunning_->nextRunning_ = h->nextRunning_; else running_ = h->nextRunning_;
    if (h->nextRunning_) h->nextRunning_->prevRunning_ = h->prevRunning_;
    h->prevRunning_ = h->nextRunning_ = nullptr;
  }

  static ULONG AwaitWork(OsThread* t) {
    auto woken = [t] { return t->state.load(std::memory_order_acquire) != kIdle; };
    if (!SpinUntil(woken)) {
      ULONG expected = kIdle;
      if (t->state.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel))
        t->state.wait(kSleeping, std::memory_order_acquire);
    }
    return t->state.load(std::memory_order_acquire);
  }

  void Loop(OsThread* t) {
    t_onCacheThread = true;
    const LONG self = GeGetCurrentThreadId();
    for (;;) {
      if (AwaitWork(t) == kQuit) return;
      BaseThread* h = t->job;
      std::atomic<ULONG>* group = t->group;
      t->job = nullptr;
      t->group = nullptr;
      t->state.store(kIdle, std::memory_order_relaxed);
      h->osThreadId_.store(self, std::memory_order_relaxed);
      try {
        h->owner_->Main();
      } catch (...) {
        // A thread's failure must not take the host down; the thread simply ends.
      }
      h->osThreadId_.store(0, std::memory_order_relaxed);
      {
        // Back on the idle list before anyone learns that the job ended, so that a caller who
        // starts again at once finds this thread instead of making another.
        std::lock_guard lock(mutex_);
        Unlink(h);
        idle_.push_back(t);
      }
      // After these stores the job (and its pool) may be gone: only their addresses are used to
      // wake sleepers.
      if (h->running_.exchange(0, std::memory_order_acq_rel) == kRunningWatched) h->running_.notify_all();
      if (group) {
        ULONG before = group->fetch_sub(1, std::memory_order_acq_rel);
        if (before == (kSleeperBit | 1)) group->notify_all();
      }
    }
  }

  static thread_local bool t_onCacheThread;

  std::mutex mutex_;
  std::vector<std::unique_ptr<OsThread>> all_;
  std::vector<OsThread*> idle_;  // the most recently idle last: its cache is warmest
  BaseThread* running_ = nullptr;
  bool shutDown_ = false;
};

thread_local bool ThreadCache::t_onCacheThread = false;

LONG OsThreadCount() { return ThreadCache::Instance().Count(); }

namespace {
// Joins the cache's threads when the host is unloaded or the process exits.
struct CacheJoiner {
  CacheJoiner() { ThreadCache::Instance(); }
  ~CacheJoiner() { ThreadCache::Instance().Shutdown(); }
} g_cacheJoiner;
}  // namespace

}  // namespace hostimpl

// ---------------------------------------------------------------------------------------------
// BaseThread and C4DThread

Bool BaseThread::TestBreak() {
  if (breakRequested_.load(std::memory_order_relaxed)) return TRUE;
  if (owner_ && owner_->TestDBreak()) return TRUE;
  return parent_ && parent_->TestBreak();
}

void BaseThread::End(Bool wait) {
  breakRequested_.store(true, std::memory_order_relaxed);
  if (wait) WaitUntilStopped();
}

void BaseThread::WaitUntilStopped() {
  // Main cannot wait for itself to return.
  if (osThreadId_.load(std::memory_order_relaxed) == GeGetCurrentThreadId()) return;
  if (hostimpl::SpinUntil([this] { return running_.load(std::memory_order_acquire) == 0; })) return;
  for (;;) {
    ULONG v = running_.load(std::memory_order_acquire);
    if (v == 0) return;
    if (v == kRunning && !running_.compare_exchange_strong(v, kRunningWatched, std::memory_order_acq_rel)) continue;
    running_.wait(kRunningWatched, std::memory_order_acquire);
  }
}

C4DThread::C4DThread() : handle_(this) {}

C4DThread::~C4DThread() { End(TRUE); }

Bool C4DThread::Start(LONG priority) {
  if (handle_.IsRunning()) return FALSE;
  handle_.breakRequested_.store(false, std::memory_order_relaxed);
  handle_.parent_ = nullptr;
  handle_.running_.store(kRunning, std::memory_order_release);
  BaseThread* job = &handle_;
  if (!hostimpl::ThreadCache::Instance().Run(&job, 1, nullptr)) {
    handle_.running_.store(0, std::memory_order_release);
    return FALSE;
  }
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// MPThreadPool

MPThreadPool::~MPThreadPool() { Wait(); }

LONG MPThreadPool::Init(BaseThread* parent, LONG count, C4DThread** workers) {
  if (started_) return 0;
  count_ = 0;
  if (count < 1 || count > MAX_WORKERS || !workers) return 0;
  for (LONG i = 0; i < count; ++i)
    if (!workers[i]) return 0;
  parent_ = parent;
  std::copy(workers, workers + count, workers_);
  count_ = count;
  return 1;
}

Bool MPThreadPool::Start() {
  if (count_ < 1 || started_) return FALSE;
  for (LONG i = 0; i < count_; ++i)
    if (workers_[i]->IsRunning()) return FALSE;
  BaseThread* jobs[MAX_WORKERS];
  for (LONG i = 0; i < count_; ++i) {
    BaseThread* h = workers_[i]->Get();
    h->breakRequested_.store(false, std::memory_order_relaxed);
    h->parent_ = parent_;
    h->running_.store(kRunning, std::memory_order_relaxed);
    jobs[i] = h;
  }
  remaining_.store(ULONG(count_), std::memory_order_release);
  if (!hostimpl::ThreadCache::Instance().Run(jobs, count_, &remaining_)) {
    for (LONG i = 0; i < count_; ++i) jobs[i]->running_.store(0, std::memory_order_release);
    remaining_.store(0, std::memory_order_release);
    return FALSE;
  }
  started_ = TRUE;
  return TRUE;
}

void MPThreadPool::Wait() {
  if (!started_) return;
  auto done = [this] { return (remaining_.load(std::memory_order_acquire) & ~kSleeperBit) == 0; };
  if (!hostimpl::SpinUntil(done)) {
    for (;;) {
      ULONG v = remaining_.load(std::memory_order_acquire);
      if ((v & ~kSleeperBit) == 0) break;
      if (!(v & kSleeperBit)) {
        if (!remaining_.compare_exchange_strong(v, v | kSleeperBit, std::memory_order_acq_rel)) continue;
        v |= kSleeperBit;
      }
      remaining_.wait(v, std::memory_order_acquire);
    }
  }
  remaining_.store(0, std::memory_order_relaxed);
  started_ = FALSE;
}

void StopAllThreads() { hostimpl::ThreadCache::Instance().StopAll(); }
